import QtQuick
import QtQuick.Controls

// Placeholder until the account footer lands: its place at the bottom of the sidebar.
Pane {
    implicitHeight: 48
}
