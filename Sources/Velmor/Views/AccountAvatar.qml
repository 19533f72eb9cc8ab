import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Velmor.Core

// A circle in the accent colour with the account's initials, or a person symbol while no
// account has been fetched.
Item {
    id: avatar
    property var account
    property real size: 30
    readonly property string initials: AccountIndicators.avatarInitials(account)

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    Accessible.name: initials.length > 0 ? initials : "Account"

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.lighter(Theme.accent, 1.25) }
            GradientStop { position: 1.0; color: Theme.accent }
        }
    }

    Text {
        anchors.centerIn: parent
        visible: avatar.initials.length > 0
        text: avatar.initials
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: AccountIndicators.avatarInitialsSize(avatar.size)
        font.weight: Font.DemiBold
    }

    IconImage {
        anchors.centerIn: parent
        visible: avatar.initials.length === 0
        name: "avatar-default-symbolic"
        color: Qt.rgba(1, 1, 1, 0.9)
        sourceSize.width: AccountIndicators.avatarSymbolSize(avatar.size)
        sourceSize.height: AccountIndicators.avatarSymbolSize(avatar.size)
    }
}
