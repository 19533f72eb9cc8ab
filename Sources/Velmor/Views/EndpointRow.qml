import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One permanent URL in the list: live dot, hostname with the temporary marker, notes,
// the connection count; its context menu copies the URL or deletes it after a
// confirmation, and a failed deletion shows an alert.
Rectangle {
    id: row
    required property int index
    required property var endpointId
    required property string hostname
    required property string notes
    required property bool temporary
    required property bool connected
    required property string connectionTooltip
    required property string connectionCountText
    required property bool confirmingDelete
    required property string deleteError
    property EndpointsModel rows

    signal open(var endpointId)

    implicitHeight: content.implicitHeight + 2 * 10
    color: hover.hovered ? Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.06) : "transparent"
    Accessible.role: Accessible.ListItem
    Accessible.name: hostname
    Accessible.onPressAction: row.open(row.endpointId)

    HoverHandler { id: hover }
    // A click opens the detail screen; the secondary button opens the context menu.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton)
                menu.popup()
            else
                row.open(row.endpointId)
        }
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8

        Rectangle {
            Layout.preferredWidth: 8
            Layout.preferredHeight: 8
            radius: 4
            color: row.connected ? row.rows.colors.green : palette.placeholderText
            Accessible.role: Accessible.Indicator
            Accessible.name: row.connectionTooltip
            HoverHandler { id: dotHover }
            ToolTip.visible: dotHover.hovered
            ToolTip.text: row.connectionTooltip
        }

        Column {
            spacing: 2
            Layout.fillWidth: true

            Row {
                spacing: 6
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.hostname
                    font.family: "monospace"
                    font.weight: Font.Medium
                    Accessible.name: text
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.temporary
                    text: row.rows.texts.temporary
                    font.pixelSize: 11
                    color: row.rows.colors.orange
                    Accessible.name: text
                    Accessible.description: row.rows.texts.temporaryTooltip
                    HoverHandler { id: temporaryHover }
                    ToolTip.visible: temporaryHover.hovered
                    ToolTip.text: row.rows.texts.temporaryTooltip
                }
            }
            Label {
                visible: row.notes.length > 0
                width: parent.width
                text: row.notes
                font.pixelSize: 11
                color: palette.placeholderText
                elide: Text.ElideRight
                Accessible.name: text
            }
        }

        Label {
            visible: row.connectionCountText.length > 0
            text: row.connectionCountText
            font.pixelSize: 11
            color: row.rows.colors.green
            Accessible.name: text
        }
    }

    Menu {
        id: menu
        MenuItem {
            text: row.rows.texts.copyURL
            Accessible.name: text
            onTriggered: row.rows.copyURL(row.index)
        }
        MenuSeparator {}
        MenuItem {
            text: row.rows.texts.deleteMenu
            Accessible.name: text
            palette.windowText: row.rows.colors.red
            onTriggered: row.rows.requestDelete(row.index)
        }
    }

    ConfirmDeletionDialog {
        shown: row.confirmingDelete
        title: row.rows.texts.deleteTitle
        message: row.rows.texts.deleteMessage
        destructiveText: row.rows.texts.deleteButton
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
