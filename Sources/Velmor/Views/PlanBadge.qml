import QtQuick
import QtQuick.Controls
import Velmor.Core

// The plan's name in a tinted capsule: red when past due, dimmed for "developer", else
// the accent colour. The tooltip adds the billing note.
Item {
    id: badge
    required property var subscription
    readonly property color tint: AccountIndicators.badgeColorOf(subscription, palette.placeholderText)

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(badge.tint.r, badge.tint.g, badge.tint.b, 0.15)
    }

    Label {
        id: label
        anchors.centerIn: parent
        text: AccountIndicators.badgeLabelOf(badge.subscription)
        textFormat: Text.PlainText
        font.pixelSize: 10
        font.weight: Font.DemiBold
        color: badge.tint
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: AccountIndicators.badgeTooltipOf(subscription)
    ToolTip.delay: 500
}
