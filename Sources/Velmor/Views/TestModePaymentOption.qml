import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The one payment method on offer, shown as already chosen: not a control.
Rectangle {
    id: card
    TestModePaymentOptionModel { id: texts }

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08)
    border.color: Theme.accent
    border.width: 1
    Accessible.role: Accessible.StaticText
    Accessible.name: texts.title + ", " + texts.detail

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10

        Rectangle {
            // A filled check mark in the accent colour.
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            radius: 9
            color: Theme.accent
            Label {
                anchors.centerIn: parent
                text: "\u2713"
                color: "white"
                font.bold: true
                font.pixelSize: 12
            }
        }
        ColumnLayout {
            spacing: 2
            Label {
                text: texts.title
                font.weight: Font.Medium
                Accessible.name: text
            }
            Label {
                text: texts.detail
                font.pixelSize: 11
                color: palette.placeholderText
                Accessible.name: text
            }
        }
        Item { Layout.fillWidth: true }
    }
}
