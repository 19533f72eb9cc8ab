import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The question before a deletion: a title that is always shown, a message, one
// destructive button and "Cancel". Shown while `shown` is true; `dismissed` comes
// whenever it closes, after `confirmed` when the destructive button closed it.
Dialog {
    id: dialog
    property bool shown: false
    property string message
    property string destructiveText
    property color destructiveColor: "red"

    signal confirmed()
    signal dismissed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(parent ? parent.width - 80 : 420, 420)

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: dismissed()

    contentItem: Label {
        text: dialog.message
        wrapMode: Text.WordWrap
        Accessible.name: text
    }

    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: dialog.destructiveText
            palette.buttonText: dialog.destructiveColor
            Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: {
                dialog.confirmed()
                dialog.close()
            }
        }
        onRejected: dialog.close()
    }
}
