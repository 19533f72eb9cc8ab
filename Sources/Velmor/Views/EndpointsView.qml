import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The "Permanent URLs" screen: the store's permanent URLs in its order, each opening its
// detail screen; the toolbar adds one (the new permanent-URL sheet) or refreshes.
Page {
    id: screen

    EndpointsModel {
        id: endpoints
        store: App.store
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8

            ToolButton {
                visible: stack.depth > 1
                icon.name: "go-previous-symbolic"
                Accessible.name: "Back"
                ToolTip.visible: hovered
                ToolTip.text: "Back"
                onClicked: stack.pop()
            }
            Label {
                text: stack.depth > 1 ? stack.currentItem.title ?? "" : endpoints.texts.title
                font.bold: true
                font.pixelSize: 15
                elide: Text.ElideRight
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                visible: stack.depth === 1
                text: endpoints.texts.add
                icon.name: "list-add-symbolic"
                display: AbstractButton.TextBesideIcon
                Accessible.name: text
                onClicked: newEndpoint.present()
            }
            ToolButton {
                visible: stack.depth === 1
                text: endpoints.texts.refresh
                icon.name: "view-refresh-symbolic"
                display: AbstractButton.TextBesideIcon
                Accessible.name: text
                onClicked: endpoints.refresh()
            }
        }
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: listPage
    }

    // The detail screen of one permanent URL, pushed above the list.
    Component {
        id: detailPage
        EndpointDetailView {}
    }

    function openDetail(endpointId) {
        stack.push(detailPage, { endpointID: endpointId })
    }

    NewEndpointSheet {
        id: newEndpoint
        sheetFactory: endpoints
        // The sheet has closed by now: the new permanent URL's detail screen replaces
        // whatever was pushed, directly above the list.
        onCreated: endpointId => {
            stack.pop(null)
            screen.openDetail(endpointId)
        }
    }

    Component {
        id: listPage

        Item {
            ColumnLayout {
                visible: endpoints.isEmpty
                anchors.centerIn: parent
                width: Math.min(parent.width - 80, 440)
                spacing: 10

                IconImage {
                    Layout.alignment: Qt.AlignHCenter
                    name: endpoints.texts.emptyIcon
                    sourceSize: Qt.size(48, 48)
                    color: palette.placeholderText
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Globe"
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: endpoints.texts.emptyTitle
                    font.bold: true
                    font.pixelSize: 18
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    Layout.fillWidth: true
                    text: endpoints.texts.emptyDescription
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: palette.placeholderText
                    Accessible.name: text
                }
            }

            ListView {
                id: list
                visible: !endpoints.isEmpty
                anchors.fill: parent
                clip: true
                model: endpoints
                Accessible.role: Accessible.List
                Accessible.name: endpoints.texts.title
                ScrollBar.vertical: ScrollBar {}

                delegate: EndpointRow {
                    width: ListView.view.width
                    rows: endpoints
                    onOpen: id => screen.openDetail(id)
                }
            }
        }
    }
}
