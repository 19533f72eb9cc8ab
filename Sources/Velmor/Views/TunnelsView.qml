import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The tunnel list: one row per saved tunnel with its live status, Start/Stop and removal,
// expanding to the tunnel's log and recent requests; "New Tunnel" opens the sheet.
Pane {
    id: screen
    readonly property var texts: list.texts
    property bool showNewTunnel: false

    TunnelsViewModel {
        id: list
        tunnels: App.tunnels
        session: App.session
        config: App.config
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            Label {
                text: screen.texts.title
                font.pixelSize: 20
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Button {
                text: screen.texts.newTunnel
                icon.name: "list-add-symbolic"
                onClicked: screen.showNewTunnel = true
            }
        }

        Item {
            // No tunnels: the whole height says how to begin.
            visible: list.isEmpty
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 420)
                spacing: 8
                IconImage {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "network-transmit-receive-symbolic"
                    sourceSize: Qt.size(48, 48)
                    color: palette.placeholderText
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.texts.emptyTitle
                    font.pixelSize: 18
                    font.bold: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.texts.emptyDescription
                    color: palette.placeholderText
                    Accessible.name: text
                }
            }
        }

        ListView {
            visible: !list.isEmpty
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: list
            Accessible.role: Accessible.List
            Accessible.name: screen.texts.title
            delegate: TunnelRow {
                required property TunnelRowModel row
                width: ListView.view.width
                model: row
                texts: screen.texts
            }
        }
    }

    Loader {
        // A new sheet, with its state from the start, at each presentation.
        active: screen.showNewTunnel
        sourceComponent: NewTunnelSheet {
            Component.onCompleted: open()
            onClosed: screen.showNewTunnel = false
        }
    }

    component TunnelRow: ColumnLayout {
        id: rowView
        property TunnelRowModel model
        property var texts
        spacing: 0

        Rectangle {
            id: header
            Layout.fillWidth: true
            implicitHeight: headerRow.implicitHeight + 8
            radius: 6
            color: hover.hovered ? Qt.rgba(palette.text.r, palette.text.g, palette.text.b, 0.06) : "transparent"

            HoverHandler {
                id: hover
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: rowView.model.toggleExpanded()
            }

            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.leftMargin: 6
                anchors.rightMargin: 6
                anchors.topMargin: 4
                anchors.bottomMargin: 4

                IconImage {
                    name: rowView.model.icon
                    sourceSize: Qt.size(18, 18)
                    color: palette.placeholderText
                }
                ColumnLayout {
                    spacing: 2
                    Label {
                        text: rowView.model.name
                        font.weight: Font.Medium
                        Accessible.name: text
                    }
                    Label {
                        text: rowView.model.subtitle
                        font.pixelSize: 11
                        color: palette.placeholderText
                        Accessible.name: text
                    }
                }
                Item { Layout.fillWidth: true }

                // The status; online, it opens the URL in the browser.
                AbstractButton {
                    id: status
                    Layout.maximumWidth: 360
                    enabled: rowView.model.isOnline
                    hoverEnabled: true
                    onClicked: rowView.model.openOnlineURL()
                    Accessible.role: rowView.model.isOnline ? Accessible.Button : Accessible.StaticText
                    Accessible.name: rowView.model.statusText
                    contentItem: RowLayout {
                        spacing: 4
                        IconImage {
                            name: rowView.model.statusIcon
                            sourceSize: Qt.size(14, 14)
                            color: rowView.model.statusColor
                        }
                        Label {
                            Layout.fillWidth: true
                            text: rowView.model.statusText
                            color: rowView.model.statusColor
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.underline: rowView.model.isOnline && status.hovered
                        }
                    }
                    background: null
                }

                Button {
                    text: rowView.model.toggleTitle
                    onClicked: rowView.model.toggle()
                }
                ToolButton {
                    id: more
                    Layout.preferredWidth: 24
                    icon.name: "view-more-horizontal-symbolic"
                    display: AbstractButton.IconOnly
                    text: rowView.texts.more
                    Accessible.name: rowView.texts.more
                    onClicked: menu.popup(more, 0, more.height)
                    Menu {
                        id: menu
                        MenuItem {
                            text: rowView.texts.remove
                            Accessible.name: text
                            onTriggered: rowView.model.remove()
                        }
                    }
                }
            }
        }

        ColumnLayout {
            // The detail: Log and Requests.
            visible: rowView.model.showLog
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.topMargin: 4
            Layout.bottomMargin: 6
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                RowLayout {
                    Layout.maximumWidth: 200
                    spacing: 0
                    Repeater {
                        model: rowView.model.logTabs
                        delegate: Button {
                            required property int index
                            required property string modelData
                            text: modelData
                            highlighted: rowView.model.logTab === index
                            flat: !highlighted
                            onClicked: rowView.model.logTab = index
                            Accessible.name: modelData
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                Button {
                    visible: rowView.model.showsCopy
                    text: rowView.texts.copy
                    flat: true
                    font.pixelSize: 11
                    palette.buttonText: Theme.accent
                    onClicked: rowView.model.copyLog()
                }
            }

            // Log tab.
            Label {
                visible: rowView.model.logTab === 0 && rowView.model.logCount === 0
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                text: rowView.texts.noLog
                font.pixelSize: 11
                color: palette.placeholderText
                Accessible.name: text
            }
            ListView {
                id: logList
                visible: rowView.model.logTab === 0 && rowView.model.logCount > 0
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, 220)
                clip: true
                spacing: 3
                model: rowView.model.logLines
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: RowLayout {
                    required property string timeText
                    required property string message
                    required property bool isError
                    width: logList.width - 12
                    spacing: 8
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: timeText
                        font.family: "monospace"
                        font.pixelSize: 10
                        color: palette.placeholderText
                    }
                    TextEdit {
                        Layout.fillWidth: true
                        Layout.maximumHeight: logMetrics.lineSpacing * 3
                        clip: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        text: message
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: isError ? Theme.red : palette.text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                FontMetrics {
                    id: logMetrics
                    font.family: "monospace"
                    font.pixelSize: 11
                }
            }

            // Requests tab: the newest twenty, no scrolling.
            Label {
                visible: rowView.model.logTab === 1 && rowView.model.requests.count === 0
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                text: rowView.texts.noRequests
                font.pixelSize: 11
                color: palette.placeholderText
                Accessible.name: text
            }
            ColumnLayout {
                visible: rowView.model.logTab === 1 && rowView.model.requests.count > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                spacing: 2
                Repeater {
                    model: rowView.model.requests
                    delegate: RowLayout {
                        required property string method
                        required property string path
                        required property string statusText
                        required property bool isError
                        required property string durationText
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.preferredWidth: 44
                            text: method
                            font.family: "monospace"
                            font.pixelSize: 11
                            Accessible.name: text
                        }
                        Label {
                            Layout.fillWidth: true
                            text: path
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.family: "monospace"
                            font.pixelSize: 11
                            Accessible.name: text
                        }
                        Label {
                            text: statusText
                            font.family: "monospace"
                            font.pixelSize: 11
                            color: isError ? Theme.red : palette.placeholderText
                            Accessible.name: text
                        }
                        Label {
                            text: durationText
                            font.family: "monospace"
                            font.pixelSize: 11
                            color: palette.placeholderText
                            Accessible.name: text
                        }
                    }
                }
            }
        }
    }
}
