import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The sheet that registers a custom domain: the domain, its type and the help text for
// that type; "Add Domain" (Return) creates it and closes the sheet, a failure shows its
// text in red and keeps the input.
Dialog {
    id: sheet
    property CustomDomainsModel sheetFactory
    property NewCustomDomainSheetModel model: null

    // Every presentation starts from an empty form.
    function present() {
        model = sheetFactory.makeNewDomainSheet()
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 440
    padding: 24
    closePolicy: Popup.CloseOnEscape
    onOpened: domainField.forceActiveFocus()
    onClosed: model = null

    Connections {
        target: sheet.model
        function onDismissRequested() { sheet.close() }
    }

    contentItem: ColumnLayout {
        spacing: 16
        enabled: sheet.model !== null

        Label {
            text: sheet.model ? sheet.model.texts.title : ""
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        RowLayout {
            spacing: 8
            Label {
                text: sheet.model ? sheet.model.texts.domain : ""
                Accessible.ignored: true
            }
            TextField {
                id: domainField
                Layout.fillWidth: true
                placeholderText: sheet.model ? sheet.model.placeholder : ""
                text: sheet.model ? sheet.model.domain : ""
                Accessible.name: sheet.model ? sheet.model.texts.domain : ""
                onTextEdited: sheet.model.domain = text
                onAccepted: sheet.model.create()
            }
        }

        RowLayout {
            spacing: 8
            Label {
                text: sheet.model ? sheet.model.texts.type : ""
                Layout.alignment: Qt.AlignTop
                topPadding: 6
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 0
                Repeater {
                    model: sheet.model ? sheet.model.typeChoices : []
                    delegate: RadioButton {
                        required property var modelData
                        text: modelData.label
                        checked: sheet.model && sheet.model.domainType === modelData.value
                        Accessible.name: text
                        onClicked: sheet.model.domainType = modelData.value
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: sheet.model ? sheet.model.helpText : ""
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: palette.placeholderText
            Accessible.name: text
        }

        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: sheet.model ? sheet.model.errorMessage : ""
            wrapMode: Text.WordWrap
            color: sheet.sheetFactory ? sheet.sheetFactory.colors.red : "red"
            Accessible.name: text
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: "Cancel"
                Accessible.name: text
                onClicked: sheet.close()
            }
            PrimaryButton {
                enabled: sheet.model !== null && sheet.model.canCreate
                busy: sheet.model !== null && sheet.model.isCreating
                text: sheet.model ? sheet.model.texts.add : ""
                onClicked: sheet.model.create()
            }
        }
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.opened && !domainField.activeFocus
        onActivated: if (sheet.model) sheet.model.create()
    }
}
