#pragma once

#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// The account area at the bottom of the sidebar: who is signed in and how the account
// stands, its one trailing action, the account popover's visibility and the sign-out
// that asks first while tunnels run. Every sign-out of the footer and of its popover
// goes through requestSignOut().
class AccountFooterModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(TunnelManager *tunnels READ tunnels WRITE setTunnels NOTIFY tunnelsChanged)

    Q_PROPERTY(QString nameText READ nameText NOTIFY accountChanged)
    Q_PROPERTY(SecondLine secondLine READ secondLine NOTIFY accountChanged)
    // The text of the second line when it is text (expired, unreachable, e-mail, blank).
    Q_PROPERTY(QString secondLineText READ secondLineText NOTIFY accountChanged)
    Q_PROPERTY(QColor secondLineColor READ secondLineColor NOTIFY accountChanged)
    // The account's AccountSubscription, or nothing; for the plan badge.
    Q_PROPERTY(QVariant subscription READ subscription NOTIFY accountChanged)
    Q_PROPERTY(TrailingAction trailingAction READ trailingAction NOTIFY accountChanged)
    Q_PROPERTY(bool showsSignOutIcon READ showsSignOutIcon NOTIFY accountChanged)
    Q_PROPERTY(bool showsPlanBadge READ showsPlanBadge NOTIFY accountChanged)
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY accountChanged)

    Q_PROPERTY(int runningTunnelCount READ runningTunnelCount NOTIFY runningTunnelsChanged)
    Q_PROPERTY(QString runningTunnelsMessage READ runningTunnelsMessage NOTIFY runningTunnelsChanged)

    Q_PROPERTY(bool showDetails READ showDetails WRITE setShowDetails NOTIFY showDetailsChanged)
    Q_PROPERTY(bool confirmSignOut READ confirmSignOut NOTIFY confirmSignOutChanged)
    // The colour of the sign-out buttons.
    Q_PROPERTY(QColor destructiveColor READ destructiveColor CONSTANT)

public:
    enum class SecondLine { expired, unreachable, planBadge, email, blank };
    Q_ENUM(SecondLine)
    enum class TrailingAction { signOut, signIn };
    Q_ENUM(TrailingAction)

    static QColor destructiveColor();

    explicit AccountFooterModel(QObject *parent = nullptr);

    Session *session() const { return m_session; }
    void setSession(Session *session);
    TunnelManager *tunnels() const { return m_tunnels; }
    void setTunnels(TunnelManager *tunnels);

    QString nameText() const;
    SecondLine secondLine() const;
    QString secondLineText() const;
    QColor secondLineColor() const;
    QVariant subscription() const;
    TrailingAction trailingAction() const;
    bool showsSignOutIcon() const { return trailingAction() == TrailingAction::signOut; }
    bool showsPlanBadge() const { return secondLine() == SecondLine::planBadge; }
    bool isAuthenticating() const;

    int runningTunnelCount() const;
    QString runningTunnelsMessage() const;
    static QString runningTunnelsMessage(int count);

    bool showDetails() const { return m_showDetails; }
    void setShowDetails(bool show);
    bool confirmSignOut() const { return m_confirmSignOut; }

    // The summary button.
    Q_INVOKABLE void toggleDetails() { setShowDetails(!m_showDetails); }
    // The sign-out icon: at once with no tunnel running, else the confirmation.
    Q_INVOKABLE void requestSignOut();
    // The popover's "Sign Out": the popover closes first, then requestSignOut().
    Q_INVOKABLE void signOutFromPopover();
    // "Stop Tunnels and Sign Out".
    Q_INVOKABLE void confirmSignOutAccepted();
    // "Cancel", or the dialog dismissed.
    Q_INVOKABLE void confirmSignOutDismissed();
    // The trailing "Sign In" button.
    Q_INVOKABLE void signIn();

signals:
    void sessionChanged();
    void tunnelsChanged();
    void accountChanged();
    void runningTunnelsChanged();
    void showDetailsChanged();
    void confirmSignOutChanged();

private:
    void stopTunnelsAndSignOut();
    void setConfirmSignOut(bool value);

    AccountViewSupport::Followed<Session> m_session;
    AccountViewSupport::Followed<TunnelManager> m_tunnels;
    bool m_showDetails = false;
    bool m_confirmSignOut = false;
};
