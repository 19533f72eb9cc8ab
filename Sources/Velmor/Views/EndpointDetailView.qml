import QtQuick
import QtQuick.Controls

// Placeholder until its screen lands: the title only.
Pane {
    Label {
        text: "Permanent URL"
        font.pixelSize: 20
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
