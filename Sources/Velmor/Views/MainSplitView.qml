import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The sidebar with its four items and the account footer, and the selected item's screen.
SplitView {
    id: split
    required property MainSplitModel model

    orientation: Qt.Horizontal

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                split.model.applicationBecameActive()
        }
    }

    Pane {
        id: sidebar
        SplitView.minimumWidth: 200
        SplitView.preferredWidth: 220
        padding: 0

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            ListView {
                id: list
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                Accessible.role: Accessible.List
                Accessible.name: "Sidebar"
                model: SidebarModel {}
                currentIndex: split.model.selection
                delegate: ItemDelegate {
                    required property int item
                    required property string title
                    required property string iconName
                    width: ListView.view.width
                    text: title
                    icon.name: iconName
                    highlighted: split.model.selection === item
                    Accessible.role: Accessible.ListItem
                    Accessible.name: title
                    Accessible.selected: highlighted
                    onClicked: split.model.selection = item
                }
            }

            AccountFooterView {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }

    Loader {
        id: detail
        SplitView.fillWidth: true
        source: split.model.detailScreen
    }
}
