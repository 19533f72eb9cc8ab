import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The account area at the bottom of the sidebar, with the account popover beside it and
// the question before a sign-out that would stop running tunnels.
Pane {
    id: footer
    padding: 0

    AccountFooterModel {
        id: model
        session: App.session
        tunnels: App.tunnels
    }

    // The bar material: a shade apart from the sidebar's list.
    background: Rectangle {
        color: footer.palette.alternateBase
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MenuSeparator {
            Layout.fillWidth: true
            padding: 0
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 8

            AbstractButton {
                id: summary
                Layout.fillWidth: true
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Account details"
                Accessible.role: Accessible.Button
                Accessible.name: "Account details"
                Accessible.description: model.nameText
                onClicked: model.toggleDetails()

                contentItem: RowLayout {
                    spacing: 10
                    AccountAvatar {
                        account: App.session.account
                        size: 30
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        RowLayout {
                            spacing: 5
                            Label {
                                text: model.nameText
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.maximumWidth: summary.width - 60
                                Accessible.name: text
                            }
                            AccountStatusDot {
                                status: App.session.accountStatus
                                size: 8
                            }
                        }
                        Loader {
                            active: model.showsPlanBadge
                            visible: active
                            sourceComponent: PlanBadge {
                                subscription: model.subscription
                            }
                        }
                        Label {
                            visible: !model.showsPlanBadge
                            text: model.secondLineText
                            font.pixelSize: 11
                            color: model.secondLineColor
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            Layout.maximumWidth: summary.width - 40
                            Accessible.name: text
                        }
                    }
                    Item { Layout.fillWidth: true }
                }
            }

            ToolButton {
                visible: model.showsSignOutIcon
                icon.name: "system-log-out-symbolic"
                icon.color: footer.palette.placeholderText
                display: AbstractButton.IconOnly
                text: "Sign Out"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Sign Out"
                Accessible.name: "Sign Out"
                onClicked: model.requestSignOut()
            }

            Button {
                visible: !model.showsSignOutIcon
                enabled: !model.isAuthenticating
                highlighted: true
                text: "Sign In"
                padding: 4
                font.pixelSize: 11
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Sign in to Velmor in your browser"
                Accessible.name: "Sign In"
                contentItem: Item {
                    implicitWidth: Math.max(signInLabel.implicitWidth, 16)
                    implicitHeight: Math.max(signInLabel.implicitHeight, 16)
                    Label {
                        id: signInLabel
                        anchors.centerIn: parent
                        visible: !model.isAuthenticating
                        text: "Sign In"
                        font: parent.parent.font
                        color: footer.palette.highlightedText
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: model.isAuthenticating
                        running: visible
                        width: 16
                        height: 16
                    }
                }
                onClicked: model.signIn()
            }
        }
    }

    AccountDetailsPopover {
        id: popover
        parent: summary
        x: summary.width + 8
        y: Math.min(0, summary.height - height)
    }

    Connections {
        target: model
        function onShowDetailsChanged() {
            if (model.showDetails)
                popover.open()
            else
                popover.close()
        }
    }

    Dialog {
        id: confirmation
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 360
        visible: model.confirmSignOut
        title: "Sign out of Velmor?"
        closePolicy: Popup.CloseOnEscape
        onClosed: model.confirmSignOutDismissed()

        contentItem: Label {
            text: model.runningTunnelsMessage
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                Accessible.name: text
            }
            Button {
                text: "Stop Tunnels and Sign Out"
                palette.buttonText: model.destructiveColor
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                Accessible.name: text
                onClicked: model.confirmSignOutAccepted()
            }
            onRejected: model.confirmSignOutDismissed()
        }
    }

    component AccountDetailsPopover: Popup {
        id: details
        width: 300
        padding: 16
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        onOpened: detailsModel.opened()
        onClosed: model.showDetails = false

        AccountDetailsPopoverModel {
            id: detailsModel
            session: App.session
        }

        contentItem: ColumnLayout {
            spacing: 14

            RowLayout {
                spacing: 12
                AccountAvatar {
                    account: App.session.account
                    size: 44
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        text: detailsModel.title
                        font.bold: true
                        font.pixelSize: 15
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    TextEdit {
                        visible: detailsModel.showsEmail
                        text: detailsModel.email
                        readOnly: true
                        selectByMouse: true
                        color: details.palette.placeholderText
                        font.pixelSize: 13
                        Accessible.name: text
                    }
                }
            }

            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                AccountStatusDot {
                    status: App.session.accountStatus
                    size: 8
                }
                Label {
                    text: detailsModel.statusText
                    Accessible.name: text
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    icon.name: "view-refresh-symbolic"
                    display: AbstractButton.IconOnly
                    text: "Check again"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Check again"
                    Accessible.name: "Check again"
                    onClicked: detailsModel.checkAgain()
                }
            }

            Label {
                visible: detailsModel.showsUnreachableMessage
                text: detailsModel.unreachableMessage
                font.pixelSize: 11
                color: details.palette.placeholderText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            Label {
                visible: detailsModel.showsExpiredExplanation
                text: detailsModel.expiredExplanation
                font.pixelSize: 11
                color: details.palette.placeholderText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }

            // The plan card.
            Rectangle {
                visible: detailsModel.hasPlan
                Layout.fillWidth: true
                implicitHeight: plan.implicitHeight + 20
                radius: 8
                color: Qt.rgba(details.palette.mid.r, details.palette.mid.g, details.palette.mid.b, 0.25)

                ColumnLayout {
                    id: plan
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 4
                    Label {
                        text: "Plan"
                        font.pixelSize: 11
                        color: details.palette.placeholderText
                        Accessible.name: text
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: detailsModel.planLabel
                            font.pixelSize: 17
                            font.weight: Font.DemiBold
                            Accessible.name: text
                        }
                        Item { Layout.fillWidth: true }
                        Loader {
                            active: detailsModel.hasPlan
                            sourceComponent: PlanBadge {
                                subscription: detailsModel.subscription
                            }
                        }
                    }
                    Label {
                        visible: detailsModel.billingNote !== ""
                        text: detailsModel.billingNote
                        font.pixelSize: 11
                        color: detailsModel.billingNoteColor
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
            }

            MenuSeparator {
                Layout.fillWidth: true
                padding: 0
            }

            ColumnLayout {
                spacing: 8
                LinkButton {
                    visible: detailsModel.hasPlan
                    text: detailsModel.subscriptionLinkTitle
                    onClicked: detailsModel.openSubscriptionPage()
                }
                LinkButton {
                    text: "Manage Account…"
                    onClicked: detailsModel.openAccountPage()
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Button {
                    visible: detailsModel.showsSignInAgain
                    enabled: !detailsModel.isAuthenticating
                    highlighted: true
                    text: "Sign In Again"
                    Accessible.name: text
                    onClicked: detailsModel.signInAgain()
                }
                Item { Layout.fillWidth: true }
                Button {
                    text: "Sign Out"
                    palette.buttonText: model.destructiveColor
                    Accessible.name: text
                    onClicked: model.signOutFromPopover()
                }
            }
        }
    }

    // A borderless button drawn as a link in the accent colour.
    component LinkButton: AbstractButton {
        id: link
        hoverEnabled: true
        Accessible.role: Accessible.Link
        Accessible.name: text
        contentItem: Label {
            text: link.text
            color: link.palette.highlight
            font.underline: link.hovered
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }
}
