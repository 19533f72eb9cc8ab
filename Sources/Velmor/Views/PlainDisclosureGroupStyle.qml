import QtQuick

// A disclosure group in the application's plain style: the whole label toggles
// `expanded`, no indicator of its own, the content directly under the label (no spacing)
// and only while expanded (made when shown, dropped when collapsed). The owner keeps
// `expanded`; setting it from outside works the same as a tap.
Column {
    id: group
    property bool expanded: false
    property Component label
    property Component content
    // What a screen reader calls the toggle.
    property string accessibleName: ""

    spacing: 0

    Item {
        id: header
        width: group.width > 0 ? group.width : labelLoader.implicitWidth
        height: labelLoader.implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: group.accessibleName
        Accessible.checkable: true
        Accessible.checked: group.expanded
        Accessible.onPressAction: group.toggle()

        Loader {
            id: labelLoader
            width: parent.width
            sourceComponent: group.label
        }

        // Blank space inside the label takes the tap too.
        TapHandler {
            onTapped: group.toggle()
        }
    }

    Loader {
        width: group.width
        active: group.expanded
        visible: active
        sourceComponent: group.content
    }

    function toggle() {
        expanded = !expanded
    }
}
