import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// Where a new permanent URL lives and its label; writes only the sheet's choice.
ColumnLayout {
    id: field
    required property HostnameFieldModel model
    spacing: 6

    ComboBox {
        id: domainPicker
        Layout.fillWidth: true
        model: field.model.domainEntries
        currentIndex: field.model.domainIndex
        displayText: currentIndex < 0 ? "" : currentText
        onActivated: index => field.model.domainIndex = index
        Accessible.name: "Domain"
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        TextField {
            id: label
            Layout.fillWidth: true
            text: field.model.subdomain
            placeholderText: field.model.placeholder
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            onTextEdited: field.model.subdomain = text
            Accessible.name: "Subdomain"
        }
        Label {
            text: field.model.suffix
            font.family: "monospace"
            color: palette.placeholderText
            elide: Text.ElideNone
            wrapMode: Text.NoWrap
            Layout.preferredWidth: implicitWidth
            Accessible.name: text
        }
    }

    Label {
        visible: field.model.customDomainSelected
        text: field.model.rootCaption
        font.pixelSize: 11
        color: palette.placeholderText
        Accessible.name: text
    }
    Label {
        text: field.model.moreDomainsCaption
        font.pixelSize: 11
        color: palette.placeholderText
        Accessible.name: text
    }
}
