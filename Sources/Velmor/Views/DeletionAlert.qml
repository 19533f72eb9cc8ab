import QtQuick
import QtQuick.Controls

// A failed deletion: its title, the failure's text and one "OK". Shown while `shown` is
// true; `dismissed` comes however it closes.
Dialog {
    id: alert
    property bool shown: false
    property string message

    signal dismissed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(parent ? parent.width - 80 : 420, 420)
    standardButtons: Dialog.Ok

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: dismissed()

    contentItem: Label {
        text: alert.message
        wrapMode: Text.WordWrap
        Accessible.name: text
    }
}
