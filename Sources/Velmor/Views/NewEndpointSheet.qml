import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The sheet that creates a permanent URL: the hostname field and the notes; "Add
// Permanent URL" (Return) shows the price confirmation in the same sheet, whose
// confirming creates it, closes the sheet and hands the new id to the presenter.
Dialog {
    id: sheet
    property EndpointsModel sheetFactory
    property NewEndpointSheetModel model: null

    signal created(var endpointId)

    // Every presentation starts from an empty form and loads what creation needs.
    function present() {
        model = sheetFactory.makeNewEndpointSheet()
        open()
        model.loadCreationContext()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 440
    padding: 24
    closePolicy: Popup.CloseOnEscape
    // The model goes once the close has run its course: a creation closes the sheet and
    // then hands over the new id through the same model.
    onClosed: Qt.callLater(() => { if (!sheet.visible) sheet.model = null })

    Connections {
        target: sheet.model
        function onDismissRequested() { sheet.close() }
        function onCreated(endpointId) { sheet.created(endpointId) }
    }

    // The form, or the price confirmation in its place, in the same sheet.
    contentItem: Loader {
        sourceComponent: !sheet.model ? null : sheet.model.confirmation ? confirmation : form
    }

    Component {
        id: confirmation
        EndpointConfirmationView {
            model: sheet.model.confirmation
        }
    }

    Component {
        id: form

        ColumnLayout {
            spacing: 16

            Shortcut {
                sequences: ["Return", "Enter"]
                enabled: !notesField.activeFocus
                onActivated: sheet.model.next()
            }

            Label {
                text: sheet.model.texts.title
                font.pixelSize: 20
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    text: sheet.model.texts.hostname
                    font.weight: Font.Medium
                    Accessible.ignored: true
                }
                HostnameField {
                    Layout.fillWidth: true
                    model: sheet.model.hostnameField
                }
            }

            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    text: sheet.model.texts.notes + " <font color=\"" + palette.placeholderText + "\">"
                          + sheet.model.texts.optional + "</font>"
                    textFormat: Text.StyledText
                    font.weight: Font.Medium
                    Accessible.ignored: true
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 60
                    radius: 6
                    color: palette.base
                    border.width: 1
                    border.color: Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.12)
                    ScrollView {
                        anchors.fill: parent
                        anchors.margins: 4
                        TextArea {
                            id: notesField
                            text: sheet.model.notes
                            placeholderText: sheet.model.notesPlaceholder
                            wrapMode: TextEdit.Wrap
                            background: null
                            Accessible.name: sheet.model.texts.notes
                            onTextChanged: if (sheet.model) sheet.model.notes = text
                        }
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                visible: text.length > 0
                text: sheet.model.errorMessage
                wrapMode: Text.WordWrap
                color: sheet.sheetFactory.colors.red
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
                    text: sheet.model.texts.add
                    onClicked: sheet.model.next()
                }
            }
        }
    }
}
