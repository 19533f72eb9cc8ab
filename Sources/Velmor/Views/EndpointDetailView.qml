import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The screen of one permanent URL: its form of sections while the store has the record,
// else the unavailable view; the toolbar; the purchase, password, rate-limit and
// new-tunnel sheets; the removal and delete confirmations. Everything it shows and every
// rule it follows comes from EndpointDetailScreenModel.
Page {
    id: view
    required property double endpointID
    // The record was deleted here: the list takes the screen off its stack.
    signal dismissed()

    readonly property EndpointDetailScreenModel screen: screenModel
    readonly property EndpointDetailModel model: screenModel.model
    readonly property color secondary: palette.placeholderText

    title: screen.title
    Accessible.name: screen.title

    EndpointDetailScreenModel {
        id: screenModel
        session: App.session
        store: App.store
        endpointID: view.endpointID
        onDismissRequested: {
            view.dismissed()
            if (view.StackView.view)
                view.StackView.view.pop()
        }
    }

    Component.onCompleted: screen.load()

    // --- building blocks ---------------------------------------------------------------

    // A section of the grouped form: a header, a framed body, an optional footer.
    component FormSection: ColumnLayout {
        id: section
        default property alias content: body.data
        property string header: ""
        property string footer: ""
        Layout.fillWidth: true
        spacing: 4

        Label {
            visible: section.header !== ""
            text: section.header
            font.bold: true
            color: view.secondary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Frame {
            Layout.fillWidth: true
            ColumnLayout {
                id: body
                width: parent.width
                spacing: 10
            }
        }
        Label {
            visible: section.footer !== ""
            Layout.fillWidth: true
            text: section.footer
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: view.secondary
            Accessible.name: text
        }
    }

    // A label on the leading side, its value on the trailing side.
    component LabeledRow: RowLayout {
        id: row
        property string label: ""
        default property alias value: trailing.data
        Layout.fillWidth: true
        spacing: 8
        Label {
            text: row.label
            Layout.fillWidth: true
            elide: Text.ElideRight
            Accessible.name: text
        }
        RowLayout {
            id: trailing
            spacing: 6
        }
    }

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: view.secondary
        Accessible.name: text
    }

    // The shape of the editing sheets: a window-modal dialog over the main window with a
    // fixed width, an inner margin of 24 and 16 between its elements.
    component Sheet: Popup {
        id: sheet
        default property alias content: column.data
        property int sheetWidth: 440
        property string name: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        padding: 24
        width: sheetWidth
        contentItem: ColumnLayout {
            id: column
            spacing: 16
            Accessible.role: Accessible.Dialog
            Accessible.name: sheet.name
        }
    }

    component SheetTitle: Label {
        font.pixelSize: 20
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component ErrorLine: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Theme.red
        Accessible.name: text
    }

    // A confirmation whose title always shows, with a destructive button and "Cancel".
    component Confirmation: Dialog {
        id: confirmation
        property string message: ""
        property string actionText: ""
        signal confirmed()
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        closePolicy: Popup.CloseOnEscape
        ColumnLayout {
            width: parent.width
            Accessible.role: Accessible.AlertMessage
            Accessible.name: confirmation.title
            Label {
                Layout.fillWidth: true
                text: confirmation.message
                wrapMode: Text.Wrap
                Accessible.name: text
            }
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                Accessible.name: text
            }
            Button {
                text: confirmation.actionText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                palette.buttonText: Theme.red
                Accessible.name: text
                onClicked: {
                    confirmation.confirmed()
                    confirmation.close()
                }
            }
        }
    }

    // --- toolbar ---------------------------------------------------------------------

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 6
            // The navigation bar above shows the title.
            Item { Layout.fillWidth: true }
            ToolButton {
                text: "Open in Browser"
                icon.name: "web-browser-symbolic"
                display: AbstractButton.IconOnly
                ToolTip.visible: hovered
                ToolTip.text: "Open this URL's page in the Velmor portal"
                Accessible.name: text
                onClicked: view.screen.openPortalPage()
            }
            ToolButton {
                text: "Refresh"
                icon.name: "view-refresh-symbolic"
                display: AbstractButton.IconOnly
                enabled: !view.screen.isLoading
                ToolTip.visible: hovered
                ToolTip.text: text
                Accessible.name: text
                onClicked: view.screen.refresh()
            }
        }
    }

    // --- the record is gone ------------------------------------------------------------

    ColumnLayout {
        anchors.centerIn: parent
        visible: !view.screen.hasEndpoint
        spacing: 8
        IconImage {
            Layout.alignment: Qt.AlignHCenter
            name: "network-workgroup-symbolic"
            sourceSize: Qt.size(48, 48)
            color: view.secondary
            Accessible.ignored: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Permanent URL Not Found"
            font.pixelSize: 18
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "It may have been deleted from another device."
            color: view.secondary
            Accessible.name: text
        }
    }

    // --- the form ----------------------------------------------------------------------

    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: view.screen.hasEndpoint
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth - 40
            x: 20
            spacing: 18

            Item { Layout.preferredHeight: 2 }

            // 1. The last failure.
            FormSection {
                visible: view.screen.hasError
                RowLayout {
                    Layout.fillWidth: true
                    IconImage {
                        name: "dialog-warning-symbolic"
                        sourceSize: Qt.size(16, 16)
                        color: Theme.red
                        Accessible.ignored: true
                    }
                    ErrorLine {
                        objectName: "detailError"
                        text: view.screen.errorMessage
                    }
                }
            }

            // 2. Sharing.
            FormSection {
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: "Share your app on this URL"
                            Accessible.name: text
                        }
                        Caption { text: view.screen.shareCaption }
                    }
                    Button {
                        visible: !view.screen.isTemporary
                        text: "Start Sharing…"
                        Accessible.name: text
                        onClicked: view.screen.startSharing()
                    }
                }
            }

            // 3. Details.
            FormSection {
                header: "Details"
                LabeledRow {
                    label: "Hostname"
                    Label {
                        text: view.screen.hostname
                        font.family: "monospace"
                        Accessible.name: text
                    }
                    Label {
                        visible: view.screen.isTemporary
                        text: "temporary"
                        font.pixelSize: 11
                        color: Theme.orange
                        Accessible.name: text
                    }
                    ToolButton {
                        text: "Copy URL"
                        icon.name: "edit-copy-symbolic"
                        display: AbstractButton.IconOnly
                        flat: true
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        Accessible.name: text
                        onClicked: view.screen.copyURL()
                    }
                }
                LabeledRow {
                    label: "Active Connections"
                    Label {
                        text: view.screen.activeConnections
                        color: view.screen.hasActiveConnections ? Theme.green : palette.windowText
                        Accessible.name: text
                    }
                }
                LabeledRow {
                    label: "Created"
                    Label { text: view.screen.createdText; Accessible.name: text }
                }
                LabeledRow {
                    label: "Updated"
                    Label { text: view.screen.updatedText; Accessible.name: text }
                }
                Caption {
                    visible: view.screen.showsCustomDomainNote
                    text: "This URL is served over a custom domain. Nameserver delegation, TLS status and deletion are managed under Custom Domains."
                }
            }

            // 4. Add-ons.
            FormSection {
                header: "Add-ons"
                footer: view.screen.addOnsFooter
                visible: true
                BusyIndicator {
                    visible: view.screen.addOnsLoading
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                    Accessible.name: "Loading add-ons"
                }
                Repeater {
                    model: view.screen.addOnRows
                    delegate: AddOnRow {}
                }
            }

            // 5. Data transfer.
            DataTransferSection {
                visible: view.screen.showsTransfer
            }

            // 6. Password protection.
            FormSection {
                header: "Password Protection"
                visible: view.screen.showsPassword
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: view.screen.passwordIsSet
                          ? "A password is set. Visitors must enter it before accessing this URL."
                          : "No password set. Set one to require visitors to authenticate before accessing this URL."
                    Accessible.name: text
                }
                LabeledRow {
                    visible: view.screen.passwordIsSet
                    label: "Session duration"
                    Label { text: view.screen.sessionDuration; Accessible.name: text }
                }
                RowLayout {
                    Button {
                        visible: view.screen.passwordIsSet
                        text: "Change Password…"
                        Accessible.name: text
                        onClicked: view.screen.openPasswordSheet("change")
                    }
                    Button {
                        visible: view.screen.passwordIsSet
                        text: "Remove Password"
                        palette.buttonText: Theme.red
                        Accessible.name: text
                        onClicked: view.screen.removePassword()
                    }
                    Button {
                        visible: !view.screen.passwordIsSet
                        text: "Set Password…"
                        Accessible.name: text
                        onClicked: view.screen.openPasswordSheet("set")
                    }
                }
            }

            // 7. Rate limiting.
            FormSection {
                header: "Rate Limiting"
                visible: view.screen.showsRateLimit
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: view.screen.rateLimitConfigured
                          ? "Incoming requests to this URL are rate limited at the edge."
                          : "Limit how many requests per second this URL accepts. Set an overall limit and optionally add rules that match specific path prefixes with their own limits."
                    Accessible.name: text
                }
                LabeledRow {
                    visible: view.screen.rateLimitConfigured
                    label: "Overall limit"
                    Label { text: view.screen.overallLimit; Accessible.name: text }
                }
                Repeater {
                    model: view.screen.rateLimitConfigured ? view.screen.rateLimitRules : null
                    delegate: RowLayout {
                        required property string prefix
                        required property string limit
                        Layout.fillWidth: true
                        Label {
                            text: prefix
                            font.family: "monospace"
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        Label { text: limit; Accessible.name: text }
                    }
                }
                RowLayout {
                    Button {
                        visible: view.screen.rateLimitConfigured
                        text: "Edit Rate Limits…"
                        Accessible.name: text
                        onClicked: view.screen.openRateLimitEditor()
                    }
                    Button {
                        visible: view.screen.rateLimitConfigured
                        text: "Remove Rate Limiting"
                        palette.buttonText: Theme.red
                        Accessible.name: text
                        onClicked: view.screen.removeRateLimit()
                    }
                    Button {
                        visible: !view.screen.rateLimitConfigured
                        text: "Configure Rate Limits…"
                        Accessible.name: text
                        onClicked: view.screen.openRateLimitEditor()
                    }
                }
            }

            // 8. Logs.
            FormSection {
                header: "Logs"
                visible: view.screen.showsLogs
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: "Search this URL's request logs in the portal."
                        Accessible.name: text
                    }
                    Button {
                        text: "View Logs in Browser"
                        Accessible.name: text
                        onClicked: view.screen.openPortalPage()
                    }
                }
            }

            // 9. Usage.
            FormSection {
                header: "Usage"
                visible: view.screen.usageRows.count > 0
                Repeater {
                    model: view.screen.usageRows
                    delegate: LabeledRow {
                        required property string dayAndResource
                        required property string amount
                        label: dayAndResource
                        Label {
                            text: amount
                            Accessible.name: text
                        }
                    }
                }
            }

            // 10. Connection log.
            FormSection {
                header: "Connection Log"
                Label {
                    visible: view.screen.eventRows.count === 0
                    text: "No connection events recorded yet."
                    color: view.secondary
                    Accessible.name: text
                }
                Repeater {
                    model: view.screen.eventRows
                    delegate: RowLayout {
                        required property string time
                        required property string type
                        required property bool connected
                        required property string cn
                        Layout.fillWidth: true
                        Label {
                            text: time
                            Accessible.name: text
                        }
                        Label {
                            text: type
                            color: connected ? Theme.green : view.secondary
                            Accessible.name: text
                        }
                        Item { Layout.fillWidth: true }
                        Label {
                            text: cn
                            font.family: "monospace"
                            font.pixelSize: 11
                            color: view.secondary
                            Accessible.name: text
                        }
                    }
                }
            }

            // 11. Notes.
            FormSection {
                header: "Notes"
                ScrollView {
                    Layout.fillWidth: true
                    Layout.minimumHeight: 60
                    Layout.preferredHeight: Math.max(60, notesArea.implicitHeight)
                    TextArea {
                        id: notesArea
                        text: view.screen.notes
                        wrapMode: TextEdit.Wrap
                        Accessible.name: "Notes"
                        onTextChanged: if (text !== view.screen.notes) view.screen.notes = text
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    Label {
                        visible: view.screen.notesSaved
                        text: "✓ Saved"
                        color: view.secondary
                        Accessible.name: "Saved"
                    }
                    Button {
                        text: "Save"
                        enabled: view.screen.canSaveNotes
                        Accessible.name: text
                        onClicked: view.screen.saveNotes()
                    }
                }
            }

            // 12. Danger zone.
            FormSection {
                header: "Danger Zone"
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Deleting this URL is permanent; the name becomes available to others."
                        color: view.secondary
                        Accessible.name: text
                    }
                    Button {
                        text: "Delete Permanent URL"
                        palette.buttonText: Theme.red
                        Accessible.name: text
                        onClicked: view.screen.askDelete()
                    }
                }
            }

            Item { Layout.preferredHeight: 12 }
        }
    }

    // --- one add-on --------------------------------------------------------------------

    // The control never keeps a level of its own: after a choice it shows the record's
    // level again until the model has re-read the add-ons.
    component AddOnRow: RowLayout {
        id: addOnRow
        required property string feature
        required property string label
        required property string detail
        required property bool hasDetail
        required property string control
        required property string valueLabel
        required property bool switchOn
        required property var entries
        required property var entryValues
        required property int currentIndex
        Layout.fillWidth: true

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: addOnRow.label
                Accessible.name: text
            }
            Caption {
                visible: addOnRow.hasDetail
                text: addOnRow.detail
            }
        }
        Label {
            visible: addOnRow.control === "text"
            text: addOnRow.valueLabel
            color: view.secondary
            Accessible.name: text
        }
        Switch {
            id: toggle
            visible: addOnRow.control === "toggle"
            checked: addOnRow.switchOn
            Accessible.name: addOnRow.label
            onToggled: {
                view.screen.request(addOnRow.feature, checked ? 1 : 0)
                checked = Qt.binding(() => addOnRow.switchOn)
            }
        }
        ComboBox {
            visible: addOnRow.control === "picker"
            model: addOnRow.entries
            currentIndex: addOnRow.currentIndex
            implicitContentWidthPolicy: ComboBox.WidestText
            Accessible.name: addOnRow.label
            onActivated: (index) => {
                view.screen.request(addOnRow.feature, addOnRow.entryValues[index])
                currentIndex = Qt.binding(() => addOnRow.currentIndex)
            }
        }
    }

    // --- data transfer -----------------------------------------------------------------

    component DataTransferSection: ColumnLayout {
        id: transfer
        readonly property DataTransferSectionModel section: view.screen.transferSection
        Layout.fillWidth: true
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Data transfer this month"
                font.bold: true
                color: view.secondary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Label {
                text: transfer.section.resetText
                font.pixelSize: 11
                color: view.secondary
                Accessible.name: text
            }
        }
        Frame {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 10
                RowLayout {
                    visible: transfer.section.exhausted
                    Layout.fillWidth: true
                    IconImage {
                        name: "dialog-warning-symbolic"
                        sourceSize: Qt.size(16, 16)
                        color: Theme.orange
                        Accessible.ignored: true
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: transfer.section.exhaustedText
                        color: Theme.orange
                        Accessible.name: text
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ProgressBar {
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: transfer.section.progress
                        Accessible.name: "Data transfer used"
                    }
                    Caption { text: transfer.section.usedText }
                }
                RowLayout {
                    visible: transfer.section.hasQuote
                    ComboBox {
                        model: transfer.section.sizeEntries
                        currentIndex: transfer.section.sizeIndex
                        implicitContentWidthPolicy: ComboBox.WidestText
                        Accessible.name: "Top-up size"
                        onActivated: (index) => transfer.section.sizeIndex = index
                    }
                    Button {
                        text: "Top Up…"
                        enabled: !transfer.section.isWorking
                        Accessible.name: text
                        onClicked: transfer.section.askTopUp()
                    }
                }
                RowLayout {
                    visible: transfer.section.hasQuote
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: "Auto top-up"; Accessible.name: text }
                        Caption { text: transfer.section.autoTopupCaption }
                    }
                    Switch {
                        checked: transfer.section.autoTopup
                        Accessible.name: "Auto top-up"
                        onToggled: {
                            transfer.section.setAutoTopup(checked)
                            checked = Qt.binding(() => transfer.section.autoTopup)
                        }
                    }
                }
                Caption {
                    visible: transfer.section.hasQuote
                    text: "Top-ups are charged to your payment method when bought. Credit never expires and is only used once this URL's monthly allowance runs out."
                }
            }
        }

        Confirmation {
            title: transfer.section.confirmTitle
            message: "Charged to your payment method now. Credit never expires."
            actionText: transfer.section.confirmAction
            visible: transfer.section.confirmTopUp
            onConfirmed: transfer.section.topUp()
            onClosed: transfer.section.confirmTopUp = false
        }
    }

    // --- confirmations -----------------------------------------------------------------

    Confirmation {
        title: view.screen.removalTitle
        message: view.screen.removalMessage
        actionText: view.screen.removalButton
        visible: view.screen.removalShown
        onConfirmed: view.screen.confirmRemoval()
        onClosed: view.screen.cancelRemoval()
    }

    Confirmation {
        title: "Delete this permanent URL?"
        message: "Deleting this URL is permanent; the name becomes available to others."
        actionText: "Delete Permanent URL"
        visible: view.screen.confirmDelete
        onConfirmed: view.screen.deleteEndpoint()
        onClosed: view.screen.cancelDelete()
    }

    // --- the purchase sheet --------------------------------------------------------------

    Sheet {
        id: purchase
        readonly property AddOnPurchaseSheetModel sheet: view.screen.purchaseSheet
        name: sheet && sheet.needsPaymentMethod ? "Add Payment Method" : "Enable Add-on"
        sheetWidth: 440
        visible: sheet !== null
        onClosed: if (sheet) sheet.cancel()

        ColumnLayout {
            visible: purchase.sheet && !purchase.sheet.needsPaymentMethod
            Layout.fillWidth: true
            spacing: 16
            SheetTitle { text: "Enable Add-on" }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: purchase.sheet ? purchase.sheet.question : ""
                Accessible.name: text.replace(/<[^>]*>/g, "")
            }
            Caption { text: purchase.sheet ? purchase.sheet.priceText : ""; font.pixelSize: 13 }
            Caption {
                visible: purchase.sheet && purchase.sheet.note !== ""
                text: purchase.sheet ? purchase.sheet.note : ""
                font.pixelSize: 13
            }
            ErrorLine {
                visible: purchase.sheet && purchase.sheet.hasError
                text: purchase.sheet ? purchase.sheet.errorMessage : ""
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    text: "Cancel"
                    Accessible.name: text
                    onClicked: purchase.sheet.cancel()
                }
                PrimaryButton {
                    text: "Enable"
                    busy: purchase.sheet ? purchase.sheet.isWorking : false
                    enabled: !busy
                    onClicked: purchase.sheet.continueTapped()
                }
            }
        }

        ColumnLayout {
            visible: purchase.sheet && purchase.sheet.needsPaymentMethod
            Layout.fillWidth: true
            spacing: 16
            SheetTitle { text: "Add Payment Method" }
            Caption { text: "No payment method on file. Select one to continue."; font.pixelSize: 13 }
            TestModePaymentOption {
                Layout.fillWidth: true
            }
            Caption { text: "To pay by card, add one from the portal's Payment Methods page." }
            ErrorLine {
                visible: purchase.sheet && purchase.sheet.hasError
                text: purchase.sheet ? purchase.sheet.errorMessage : ""
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    text: "Back"
                    enabled: purchase.sheet && !purchase.sheet.isWorking
                    Accessible.name: text
                    onClicked: purchase.sheet.back()
                }
                PrimaryButton {
                    text: "Add & Activate"
                    busy: purchase.sheet ? purchase.sheet.isWorking : false
                    enabled: !busy
                    onClicked: purchase.sheet.activateTapped()
                }
            }
        }

        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: purchase.visible && purchase.sheet && !purchase.sheet.isWorking
            onActivated: purchase.sheet.needsPaymentMethod ? purchase.sheet.activateTapped() : purchase.sheet.continueTapped()
        }
    }

    // --- the password sheet --------------------------------------------------------------

    Sheet {
        id: passwordSheet
        readonly property PasswordSheetModel sheet: view.screen.passwordSheet
        name: sheet ? sheet.title : ""
        sheetWidth: 420
        visible: sheet !== null
        onClosed: view.screen.closePasswordSheet()
        onOpened: passwordField.forceActiveFocus()

        SheetTitle { text: passwordSheet.sheet ? passwordSheet.sheet.title : "" }
        Caption { text: passwordSheet.sheet ? passwordSheet.sheet.explanation : ""; font.pixelSize: 13 }
        LabeledRow {
            label: "Password"
            TextField {
                id: passwordField
                Layout.preferredWidth: 220
                echoMode: TextInput.Password
                placeholderText: "At least 8 characters"
                text: passwordSheet.sheet ? passwordSheet.sheet.password : ""
                Accessible.name: "Password"
                Accessible.passwordEdit: true
                onTextEdited: passwordSheet.sheet.password = text
                onAccepted: passwordSheet.sheet.save()
            }
        }
        LabeledRow {
            label: "Session duration (hours)"
            TextField {
                Layout.preferredWidth: 80
                placeholderText: "24"
                text: passwordSheet.sheet ? passwordSheet.sheet.hoursText : ""
                Accessible.name: "Session duration (hours)"
                onTextEdited: passwordSheet.sheet.hoursText = text
                onAccepted: passwordSheet.sheet.save()
            }
        }
        ErrorLine {
            visible: passwordSheet.sheet && passwordSheet.sheet.hasError
            text: passwordSheet.sheet ? passwordSheet.sheet.errorMessage : ""
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: passwordSheet.sheet ? passwordSheet.sheet.secondaryButton : ""
                Accessible.name: text
                onClicked: view.screen.closePasswordSheet()
            }
            PrimaryButton {
                text: passwordSheet.sheet ? passwordSheet.sheet.title : ""
                busy: passwordSheet.sheet ? passwordSheet.sheet.isSaving : false
                enabled: !busy
                onClicked: passwordSheet.sheet.save()
            }
        }
    }

    // --- the rate-limit sheet ------------------------------------------------------------

    Sheet {
        id: rateSheet
        readonly property RateLimitSheetModel sheet: view.screen.rateLimitSheet
        name: "Rate Limiting"
        sheetWidth: 520
        visible: sheet !== null
        onClosed: view.screen.closeRateLimitEditor()

        SheetTitle { text: "Rate Limiting" }
        Caption {
            font.pixelSize: 13
            text: "Requests are limited per second using a token bucket at the edge. Set the overall limit to 0 to apply path rules only. A path rule matches any request whose path starts with the given prefix; the most specific match wins."
        }
        LabeledRow {
            label: "Overall limit (requests / second)"
            TextField {
                Layout.preferredWidth: 100
                placeholderText: "0"
                text: rateSheet.sheet ? rateSheet.sheet.overallText : ""
                Accessible.name: "Overall limit (requests / second)"
                onTextEdited: rateSheet.sheet.overallText = text
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                text: "Path rules"
                font.weight: Font.Medium
                Accessible.name: text
            }
            Repeater {
                model: rateSheet.sheet
                delegate: RowLayout {
                    required property int index
                    required property string pathPrefix
                    required property string limitText
                    Layout.fillWidth: true
                    TextField {
                        Layout.fillWidth: true
                        placeholderText: "/api"
                        font.family: "monospace"
                        text: pathPrefix
                        Accessible.name: "Path prefix " + (index + 1)
                        onTextEdited: rateSheet.sheet.setPathPrefix(index, text)
                    }
                    TextField {
                        Layout.preferredWidth: 80
                        placeholderText: "10"
                        text: limitText
                        Accessible.name: "Requests per second " + (index + 1)
                        onTextEdited: rateSheet.sheet.setLimitText(index, text)
                    }
                    Label {
                        text: "req/s"
                        color: view.secondary
                        Accessible.name: text
                    }
                    ToolButton {
                        text: "Remove rule"
                        icon.name: "list-remove-symbolic"
                        display: AbstractButton.IconOnly
                        ToolTip.visible: hovered
                        ToolTip.text: text
                        Accessible.name: text + " " + (index + 1)
                        onClicked: rateSheet.sheet.removeRule(index)
                    }
                }
            }
            Button {
                text: "Add Path Rule"
                enabled: rateSheet.sheet ? rateSheet.sheet.canAddRule : false
                Accessible.name: text
                onClicked: rateSheet.sheet.addRule()
            }
        }
        ErrorLine {
            visible: rateSheet.sheet && rateSheet.sheet.hasError
            text: rateSheet.sheet ? rateSheet.sheet.errorMessage : ""
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                text: "Cancel"
                Accessible.name: text
                onClicked: view.screen.closeRateLimitEditor()
            }
            PrimaryButton {
                text: "Save"
                busy: rateSheet.sheet ? rateSheet.sheet.isSaving : false
                enabled: !busy
                onClicked: rateSheet.sheet.save()
            }
        }
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: rateSheet.visible && rateSheet.sheet && !rateSheet.sheet.isSaving
            onActivated: rateSheet.sheet.save()
        }
    }

    // --- the new-tunnel sheet, with this hostname chosen ----------------------------------

    Loader {
        active: view.screen.showNewTunnel
        sourceComponent: NewTunnelSheet {
            preselectedHostname: view.screen.newTunnelHostname !== "" ? view.screen.newTunnelHostname : undefined
            Component.onCompleted: open()
            onClosed: view.screen.closeNewTunnel()
        }
    }
}
