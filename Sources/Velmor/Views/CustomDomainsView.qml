import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The "Custom Domains" screen: the store's custom domains in its order, each expanding
// to the DNS record to create and its deletion; the toolbar registers one (the new
// custom-domain sheet) or refreshes.
Page {
    id: screen

    CustomDomainsModel {
        id: domains
        store: App.store
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8

            Label {
                text: domains.texts.title
                font.bold: true
                font.pixelSize: 15
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                text: domains.texts.add
                icon.name: "list-add-symbolic"
                display: AbstractButton.TextBesideIcon
                Accessible.name: text
                onClicked: newDomain.present()
            }
            ToolButton {
                text: domains.texts.refresh
                icon.name: "view-refresh-symbolic"
                display: AbstractButton.TextBesideIcon
                Accessible.name: text
                onClicked: domains.refresh()
            }
        }
    }

    NewCustomDomainSheet {
        id: newDomain
        sheetFactory: domains
    }

    ColumnLayout {
        visible: domains.isEmpty
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 440)
        spacing: 10

        IconImage {
            Layout.alignment: Qt.AlignHCenter
            name: domains.texts.emptyIcon
            sourceSize: Qt.size(48, 48)
            color: palette.placeholderText
            Accessible.role: Accessible.Graphic
            Accessible.name: "Network"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: domains.texts.emptyTitle
            font.bold: true
            font.pixelSize: 18
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            text: domains.texts.emptyDescription
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: palette.placeholderText
            Accessible.name: text
        }
    }

    ListView {
        id: list
        visible: !domains.isEmpty
        anchors.fill: parent
        anchors.margins: 8
        clip: true
        spacing: 2
        model: domains
        Accessible.role: Accessible.List
        Accessible.name: domains.texts.title
        ScrollBar.vertical: ScrollBar {}

        delegate: CustomDomainRow {
            width: ListView.view.width
            rows: domains
        }

        footer: Label {
            width: ListView.view.width
            topPadding: 10
            leftPadding: 6
            rightPadding: 6
            text: domains.texts.footer
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: palette.placeholderText
            Accessible.name: text
        }
    }
}
