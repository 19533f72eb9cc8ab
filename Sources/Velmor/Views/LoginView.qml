import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The sign-in screen: logo, name, the last failure in red, the browser sign-in, and the
// portal address under "Advanced" (collapsed each time the screen is built).
Pane {
    id: login
    property bool showAdvanced: false

    LoginModel {
        id: model
        session: App.session
        config: App.config
    }

    // Return signs in, except while the portal field takes it.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !portalField.activeFocus
        onActivated: model.signIn()
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 520)
        spacing: 20

        Image {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            source: model.logoSource
            sourceSize: Qt.size(128, 128)
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "Velmor logo"
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: model.title
            font.pixelSize: 28
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: model.tagline
            color: palette.placeholderText
            Accessible.name: text
        }

        Label {
            objectName: "signInError"
            visible: model.showsError
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 360
            text: model.errorText
            textFormat: Text.PlainText
            color: Theme.red
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.name: text
        }

        PrimaryButton {
            Layout.alignment: Qt.AlignHCenter
            Layout.minimumWidth: 200
            Layout.preferredHeight: 36
            enabled: model.canSignIn
            busy: model.isSigningIn
            busyName: model.signingInLabel
            text: model.signInLabel
            onClicked: model.signIn()
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 280
            spacing: 0

            ToolButton {
                id: advanced
                text: model.advancedLabel
                icon.name: login.showAdvanced ? "pan-down-symbolic" : "pan-end-symbolic"
                checkable: true
                checked: login.showAdvanced
                onToggled: login.showAdvanced = checked
                Accessible.name: text
            }

            ColumnLayout {
                visible: login.showAdvanced
                Layout.topMargin: 8
                spacing: 6

                Label {
                    text: model.portalCaption
                    font.pixelSize: 11
                    color: palette.placeholderText
                    Accessible.name: text
                }

                TextField {
                    id: portalField
                    Layout.preferredWidth: 280
                    placeholderText: model.portalPlaceholder
                    text: App.config.portalURL
                    // Every keystroke is the setting; Return re-reads the keyring.
                    onTextEdited: App.config.portalURL = text
                    onAccepted: model.submitPortal()
                    Accessible.name: model.portalCaption
                }
            }
        }
    }
}
