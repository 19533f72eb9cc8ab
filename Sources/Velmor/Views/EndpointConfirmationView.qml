import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The price confirmation of a new permanent URL, in place of its sheet's form: the
// confirm step, or the payment step while the account has no payment method. The host
// sheet sizes and pads it.
ColumnLayout {
    id: view
    required property EndpointConfirmationModel model
    readonly property var texts: model.texts
    spacing: 16

    // Return runs the step's primary action unless one is running.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !view.model.isWorking && view.visible
        onActivated: view.model.needsPaymentMethod ? view.model.activateTapped() : view.model.continueTapped()
    }

    ColumnLayout {
        visible: !view.model.needsPaymentMethod
        Layout.fillWidth: true
        spacing: 16

        Label {
            text: view.texts.confirmTitle
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            TextEdit {
                // Selectable, so the hostname can be copied.
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.RichText
                color: palette.text
                text: view.texts.questionStart + "<b><tt>" + view.escaped(view.model.hostname) + "</tt></b>"
                      + view.texts.questionEnd
                Accessible.role: Accessible.StaticText
                Accessible.name: view.texts.questionStart + view.model.hostname + view.texts.questionEnd
            }
            Label {
                Layout.fillWidth: true
                text: view.model.priceText
                wrapMode: Text.Wrap
                color: palette.placeholderText
                Accessible.name: text
            }
        }
        Label {
            Layout.fillWidth: true
            visible: view.model.errorMessage !== undefined
            text: view.model.errorMessage ?? ""
            color: Theme.red
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: view.texts.cancel
                onClicked: view.model.cancel()
            }
            PrimaryButton {
                text: view.texts["continue"]
                busy: view.model.isWorking
                enabled: !view.model.isWorking
                onClicked: view.model.continueTapped()
            }
        }
    }

    ColumnLayout {
        visible: view.model.needsPaymentMethod
        Layout.fillWidth: true
        spacing: 16

        Label {
            text: view.texts.paymentTitle
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            text: view.texts.paymentExplanation
            wrapMode: Text.Wrap
            color: palette.placeholderText
            Accessible.name: text
        }
        TestModePaymentOption {
            Layout.fillWidth: true
        }
        Label {
            Layout.fillWidth: true
            text: view.texts.paymentCard
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: palette.placeholderText
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            visible: view.model.errorMessage !== undefined
            text: view.model.errorMessage ?? ""
            color: Theme.red
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: view.texts.back
                enabled: !view.model.isWorking
                onClicked: view.model.back()
            }
            PrimaryButton {
                text: view.texts.activate
                busy: view.model.isWorking
                enabled: !view.model.isWorking
                onClicked: view.model.activateTapped()
            }
        }
    }

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
}
