import QtQuick
import QtQuick.Controls

// A status's colour as a small circle with a hairline border; its text is the tooltip and
// what a screen reader says.
Item {
    id: dot
    required property var status
    property real size: 8

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Indicator
    Accessible.name: status.displayText

    Rectangle {
        anchors.centerIn: parent
        width: dot.size
        height: dot.size
        radius: width / 2
        color: dot.status.displayColor
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.1)
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: status.displayText
    ToolTip.delay: 500
}
