import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts

// One custom domain: a header with its status that expands the row when clicked, then
// the DNS record to create (selectable values) and "Delete Domain…".
ColumnLayout {
    id: row
    required property int index
    required property string domain
    required property string caption
    required property string statusIcon
    required property color statusColor
    required property bool expanded
    required property string instructionsTitle
    required property var instructionValues
    required property string deleteTitle
    required property bool confirmingDelete
    required property string deleteError
    property CustomDomainsModel rows

    spacing: 0

    Rectangle {
        id: header
        Layout.fillWidth: true
        implicitHeight: headerRow.implicitHeight + 8
        radius: 6
        color: hover.hovered ? Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.06) : "transparent"
        Accessible.role: Accessible.ListItem
        Accessible.name: row.domain
        Accessible.description: row.caption
        Accessible.onPressAction: row.rows.toggleExpanded(row.index)

        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: row.rows.toggleExpanded(row.index)
        }

        RowLayout {
            id: headerRow
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            anchors.topMargin: 4
            anchors.bottomMargin: 4

            IconImage {
                name: row.statusIcon
                color: row.statusColor
                sourceSize: Qt.size(16, 16)
                Accessible.role: Accessible.Graphic
                Accessible.name: row.caption
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    text: row.domain
                    font.weight: Font.Medium
                    Accessible.name: text
                }
                Label {
                    text: row.caption
                    font.pixelSize: 11
                    color: palette.placeholderText
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    Accessible.name: text
                }
            }
        }
    }

    ColumnLayout {
        visible: row.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 28
        Layout.topMargin: 6
        Layout.bottomMargin: 6
        spacing: 8

        ColumnLayout {
            visible: row.instructionsTitle.length > 0
            spacing: 4
            Label {
                text: row.instructionsTitle
                font.pixelSize: 11
                color: palette.placeholderText
                Accessible.name: text
            }
            Repeater {
                model: row.instructionValues
                delegate: Rectangle {
                    required property string modelData
                    implicitWidth: value.implicitWidth + 12
                    implicitHeight: value.implicitHeight + 4
                    radius: 4
                    color: Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.08)
                    // Selectable for the system's copy command; there is no copy button.
                    TextEdit {
                        id: value
                        anchors.centerIn: parent
                        text: modelData
                        readOnly: true
                        selectByMouse: true
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: palette.text
                        selectionColor: palette.highlight
                        selectedTextColor: palette.highlightedText
                        Accessible.role: Accessible.EditableText
                        Accessible.name: text
                        Accessible.readOnly: true
                    }
                }
            }
        }

        Button {
            text: row.rows.texts.deleteMenu
            flat: true
            palette.buttonText: row.rows.colors.red
            Accessible.name: text
            onClicked: row.rows.requestDelete(row.index)
        }
    }

    ConfirmDeletionDialog {
        shown: row.confirmingDelete
        title: row.deleteTitle
        message: row.rows.texts.deleteMessage
        destructiveText: row.rows.texts.deleteButton
        destructiveColor: row.rows.colors.red
        onConfirmed: row.rows.confirmDelete(row.index)
        onDismissed: row.rows.cancelDelete(row.index)
    }

    DeletionAlert {
        shown: row.deleteError.length > 0
        title: row.rows.texts.deleteErrorTitle
        message: row.deleteError
        onDismissed: row.rows.closeDeleteError(row.index)
    }
}
