import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.App
import Velmor.Core

// The settings screen: the portal address, the rivirivevi executable and the account.
Pane {
    id: screen

    SettingsModel {
        id: model
        config: App.config
        session: App.session
        tunnels: App.tunnels
    }

    // Each showing looks the executable up again.
    Component.onCompleted: model.refreshResolvedBinary()

    ColumnLayout {
        width: 480
        height: 400
        spacing: 12

        GroupBox {
            title: "Portal"
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: title

            ColumnLayout {
                anchors.fill: parent
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: "Portal URL"
                        Accessible.ignored: true
                    }
                    TextField {
                        id: portalField
                        Layout.fillWidth: true
                        text: model.config ? model.config.portalURL : ""
                        selectByMouse: true
                        Accessible.name: "Portal URL"
                        // Every keystroke is kept; only Return stops tunnels and switches keys.
                        onTextEdited: model.config.portalURL = text
                        onAccepted: model.submitPortal()
                    }
                }
                Label {
                    text: "Change this only if you use a self-hosted Velmor deployment."
                    font.pixelSize: 11
                    color: screen.palette.placeholderText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Accessible.name: text
                }
            }
        }

        GroupBox {
            title: "Velmor CLI"
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: title

            ColumnLayout {
                anchors.fill: parent
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: "Custom binary path (optional)"
                        Accessible.ignored: true
                    }
                    TextField {
                        Layout.fillWidth: true
                        text: model.config ? model.config.riviriveviBinaryPath : ""
                        selectByMouse: true
                        Accessible.name: "Custom binary path (optional)"
                        onTextEdited: model.config.riviriveviBinaryPath = text
                    }
                }
                Label {
                    text: model.binaryStatusText
                    font.pixelSize: 11
                    color: model.binaryStatusColor
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                Button {
                    text: "Re-check"
                    Accessible.name: text
                    onClicked: model.refreshResolvedBinary()
                }
            }
        }

        GroupBox {
            title: "Account"
            Layout.fillWidth: true
            Accessible.role: Accessible.Grouping
            Accessible.name: title

            ColumnLayout {
                anchors.fill: parent
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    AccountStatusDot {
                        status: App.session.accountStatus
                        size: 8
                    }
                    Label {
                        text: model.accountLine
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Loader {
                        active: model.hasPlan
                        visible: active
                        sourceComponent: PlanBadge {
                            subscription: model.subscription
                        }
                    }
                }
                RowLayout {
                    Button {
                        text: "Manage Account…"
                        Accessible.name: text
                        onClicked: model.openAccountSettings()
                    }
                    Button {
                        text: "Sign Out"
                        palette.buttonText: model.destructiveColor
                        Accessible.name: text
                        onClicked: model.signOut()
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
