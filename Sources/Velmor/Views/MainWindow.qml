import QtQuick
import QtQuick.Controls
import Velmor.App

// The main window; never smaller than 760 × 480.
ApplicationWindow {
    id: window
    objectName: "main"
    title: "Velmor"
    width: 960
    height: 620
    minimumWidth: 760
    minimumHeight: 480

    RootView {
        anchors.fill: parent
    }
}
