import QtQuick
import QtQuick.Controls
import Velmor.App
import Velmor.Core

// Placeholder until its screen lands: the permanent URL's hostname only.
Pane {
    id: detail
    required property var endpointID
    readonly property string title: lookup.store ? lookup.hostnameFor(endpointID) : ""

    EndpointsModel {
        id: lookup
        store: App.store
    }

    Label {
        text: detail.title
        font.pixelSize: 20
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
