import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmor.Core

// The menu-bar panel's content: the account row, one row per tunnel, and the commands.
Pane {
    id: content
    required property MenuBarContentModel model

    width: 260
    padding: 12

    // A frameless window: a hairline keeps the panel apart from what lies under it.
    background: Rectangle {
        color: content.palette.window
        border.color: content.palette.mid
    }

    ColumnLayout {
        width: parent.width
        spacing: 8

        Label {
            text: "Velmor"
            font.bold: true
            font.pixelSize: 15
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        // Account row, form A: signed in with a working key.
        RowLayout {
            visible: content.model.showsAccount
            Layout.fillWidth: true
            spacing: 8

            AccountAvatar {
                account: content.model.session.account
                size: 22
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                RowLayout {
                    spacing: 4
                    Label {
                        text: content.model.displayName
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.maximumWidth: 190
                        Accessible.name: text
                    }
                    AccountStatusDot {
                        status: content.model.session.accountStatus
                        size: 7
                    }
                }
                Label {
                    visible: content.model.planLine !== ""
                    text: content.model.planLine
                    font.pixelSize: 11
                    color: content.palette.placeholderText
                    Accessible.name: text
                }
            }
        }

        // Account row, form B: no key, or the key no longer works.
        RowLayout {
            visible: !content.model.showsAccount
            Layout.fillWidth: true

            AccountStatusDot {
                status: content.model.session.accountStatus
                size: 7
            }
            Label {
                text: content.model.signedOutText
                color: content.palette.placeholderText
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Button {
                text: content.model.signInTitle
                enabled: content.model.signInEnabled
                font.pixelSize: 11
                padding: 4
                Accessible.name: text
                onClicked: content.model.signIn()
            }
        }

        MenuSeparator {
            visible: content.model.showsTunnelRows
            Layout.fillWidth: true
            padding: 0
        }

        Repeater {
            model: content.model.showsTunnelRows ? content.model.rows : null
            delegate: RowLayout {
                id: row
                required property string tunnelId
                required property string name
                required property color dotColor
                required property string statusName
                required property string buttonTitle
                Layout.fillWidth: true
                Accessible.role: Accessible.Row
                Accessible.name: name

                Rectangle {
                    width: 7
                    height: 7
                    radius: 3.5
                    color: row.dotColor
                    Accessible.role: Accessible.Indicator
                    Accessible.name: row.statusName
                }
                Label {
                    text: row.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                // Borderless, in the caption size.
                ToolButton {
                    text: row.buttonTitle
                    font.pixelSize: 11
                    padding: 2
                    Accessible.name: text
                    Accessible.description: row.name
                    onClicked: content.model.toggleTunnel(row.tunnelId)
                }
            }
        }

        Label {
            visible: content.model.showsNoTunnels
            text: "No tunnels yet"
            color: content.palette.placeholderText
            Accessible.name: text
        }

        MenuSeparator {
            Layout.fillWidth: true
            padding: 0
        }

        Button {
            text: "Open Velmor"
            Layout.fillWidth: true
            Accessible.name: text
            onClicked: content.model.openVelmor()
        }
        Button {
            visible: content.model.showsSignOut
            text: "Sign Out"
            Layout.fillWidth: true
            Accessible.name: text
            onClicked: content.model.signOut()
        }
        Button {
            text: "Quit Velmor"
            Layout.fillWidth: true
            Accessible.name: text
            onClicked: content.model.quit()
        }
    }
}
