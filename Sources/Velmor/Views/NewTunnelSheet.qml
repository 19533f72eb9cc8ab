import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The new-tunnel sheet: a modal dialog over the main window, made anew for each
// presentation. The form, or the price confirmation of a new permanent URL in its place.
Dialog {
    id: sheet
    // A hostname to start with in "Existing Permanent URL"; undefined from the tunnel list.
    property var preselectedHostname: undefined
    readonly property var texts: sheetModel.texts

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: 480
    padding: 24

    NewTunnelSheetModel {
        id: sheetModel
        tunnels: App.tunnels
        store: App.store
        session: App.session
        config: App.config
        preselectedHostname: sheet.preselectedHostname
        onDismissRequested: sheet.close()
    }

    onOpened: sheetModel.appear()

    FolderDialog {
        id: folderDialog
        title: sheet.texts.chooseFolder
        onAccepted: sheetModel.chooseFolder(selectedFolder)
    }

    contentItem: Item {
        implicitWidth: 480 - 48
        implicitHeight: sheetModel.confirmation ? confirmationLoader.implicitHeight : form.implicitHeight

        Loader {
            id: confirmationLoader
            anchors.left: parent.left
            anchors.right: parent.right
            active: sheetModel.confirmation !== null
            visible: active
            sourceComponent: EndpointConfirmationView {
                model: sheetModel.confirmation
            }
        }

        ColumnLayout {
            id: form
            anchors.left: parent.left
            anchors.right: parent.right
            visible: !sheetModel.confirmation
            spacing: 16

            // Return creates, unless a field that takes Return has the focus.
            Shortcut {
                sequences: ["Return", "Enter"]
                enabled: form.visible && sheetModel.canCreate && !sheetModel.isCreating
                onActivated: sheetModel.next()
            }

            Label {
                text: sheet.texts.title
                font.pixelSize: 20
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            RowLayout {
                spacing: 8
                Label {
                    text: sheet.texts.expose
                    Accessible.name: text
                }
                Repeater {
                    model: sheetModel.kindLabels
                    delegate: Button {
                        required property int index
                        required property string modelData
                        text: modelData
                        highlighted: sheetModel.kindIndex === index
                        flat: !highlighted
                        onClicked: sheetModel.kindIndex = index
                        Accessible.name: modelData
                    }
                }
            }

            RowLayout {
                visible: !sheetModel.isFolder
                spacing: 8
                Label {
                    text: sheet.texts.portLabel
                    Accessible.name: text
                }
                TextField {
                    Layout.preferredWidth: 100
                    text: sheetModel.port
                    placeholderText: sheet.texts.portPlaceholder
                    onTextEdited: sheetModel.port = text
                    Accessible.name: sheet.texts.portLabel
                }
            }

            RowLayout {
                visible: sheetModel.isFolder
                Layout.fillWidth: true
                spacing: 8
                Label {
                    text: sheet.texts.folderLabel
                    Accessible.name: text
                }
                TextField {
                    Layout.fillWidth: true
                    text: sheetModel.folderPath
                    placeholderText: sheet.texts.folderPlaceholder
                    onTextEdited: sheetModel.folderPath = text
                    Accessible.name: sheet.texts.folderLabel
                }
                Button {
                    text: sheet.texts.chooseFolder
                    onClicked: folderDialog.open()
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    text: sheet.texts.nameLabel
                    Accessible.name: text
                }
                TextField {
                    Layout.fillWidth: true
                    text: sheetModel.name
                    placeholderText: sheet.texts.namePlaceholder
                    onTextEdited: sheetModel.name = text
                    Accessible.name: sheet.texts.nameLabel
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: palette.mid
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8

                Label {
                    text: sheet.texts.publicURL
                    font.bold: true
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 0
                    Repeater {
                        model: sheetModel.urlModeLabels
                        delegate: Button {
                            required property int index
                            required property string modelData
                            text: modelData
                            highlighted: sheetModel.urlModeIndex === index
                            flat: !highlighted
                            onClicked: sheetModel.urlModeIndex = index
                            Accessible.name: modelData
                        }
                    }
                }
                ComboBox {
                    Layout.fillWidth: true
                    visible: sheetModel.showsExistingPicker
                    model: sheetModel.existingEntries
                    currentIndex: sheetModel.existingIndex
                    displayText: currentIndex < 0 ? (sheetModel.existingHostname ?? "") : currentText
                    onActivated: index => sheetModel.existingIndex = index
                    Accessible.name: sheet.texts.permanentURL
                }
                Loader {
                    Layout.fillWidth: true
                    active: sheetModel.showsHostnameField && sheetModel.newHostname !== null
                    visible: active
                    sourceComponent: HostnameField {
                        model: sheetModel.newHostname
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: sheetModel.urlModeCaption
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: palette.placeholderText
                    Accessible.name: text
                }
            }

            CheckBox {
                text: sheet.texts.startImmediately
                checked: sheetModel.startImmediately
                onToggled: sheetModel.startImmediately = checked
            }

            Label {
                Layout.fillWidth: true
                visible: sheetModel.errorMessage !== undefined
                text: sheetModel.errorMessage ?? ""
                color: Theme.red
                wrapMode: Text.Wrap
                Accessible.name: text
            }

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    text: sheet.texts.cancel
                    onClicked: sheetModel.cancel()
                }
                PrimaryButton {
                    text: sheet.texts.create
                    busy: sheetModel.isCreating
                    enabled: sheetModel.canCreate && !sheetModel.isCreating
                    onClicked: sheetModel.next()
                }
            }
        }
    }
}
