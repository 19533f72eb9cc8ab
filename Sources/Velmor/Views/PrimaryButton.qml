import QtQuick
import QtQuick.Controls
import Velmor.Core

// The prominent button of a screen or sheet: accent fill, white bold text, and a small
// spinner in place of the text while `busy`. Its accessible name stays its text.
Button {
    id: button
    property bool busy: false
    // What a screen reader says of the spinner.
    property string busyName: "Working"

    implicitHeight: 34
    leftPadding: 18
    rightPadding: 18
    Accessible.name: text

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Label {
            id: label
            anchors.centerIn: parent
            visible: !button.busy
            text: button.text
            font.bold: true
            color: "white"
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: button.busy
            running: visible
            width: 20
            height: 20
            palette.dark: "white"
            Accessible.name: button.busyName
        }
    }

    background: Rectangle {
        implicitWidth: 120
        radius: 6
        color: Theme.accent
        opacity: button.enabled ? (button.down ? 0.8 : 1.0) : 0.45
    }
}
