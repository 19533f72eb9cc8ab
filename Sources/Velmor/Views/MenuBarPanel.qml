import QtQuick
import QtQuick.Controls
import Velmor.App
import Velmor.Core

// The small frameless window that the tray icon opens, with the menu-bar panel in it.
// It goes away when another window takes the focus, as a menu does.
Window {
    id: panel
    objectName: "menuBarPanel"
    title: "Velmor"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: content.width
    height: content.implicitHeight
    color: content.palette.window

    property bool wasActive: false

    MenuBarContentModel {
        id: model
        session: App.session
        config: App.config
        tunnels: App.tunnels
        onOpenMainWindowRequested: {
            panel.hide()
            App.openMainWindow()
        }
        onQuitRequested: App.quit()
    }

    MenuBarContentView {
        id: content
        model: model
    }

    // Each showing reads the keychain again and refreshes a stale account.
    onVisibleChanged: {
        wasActive = false
        if (visible)
            model.panelShown()
    }
    onActiveChanged: {
        if (active)
            wasActive = true
        else if (wasActive)
            hide()
    }
}
