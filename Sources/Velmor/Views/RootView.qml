import QtQuick
import Velmor.App
import Velmor.Core

// The sign-in screen while there is no key, the split view while there is one; every
// switch builds the chosen screen anew.
Item {
    id: root

    RootModel {
        id: model
        session: App.session
        store: App.store
    }

    Loader {
        anchors.fill: parent
        sourceComponent: model.showsSplitView ? splitView : loginView
    }

    Component {
        id: loginView
        LoginView {}
    }

    Component {
        id: splitView
        MainSplitView {
            model: root.model.splitModel
        }
    }

    property alias model: model
}
