#pragma once

#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// The account popover of the sidebar footer: the account's details, its status, plan and
// billing note, the portal links and the bottom row. Its "Sign Out" belongs to the footer
// (AccountFooterModel::signOutFromPopover), so that it asks first while tunnels run.
class AccountDetailsPopoverModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sessionChanged)

    Q_PROPERTY(QString title READ title NOTIFY accountChanged)
    // The e-mail under the title, only when the title is not already the e-mail.
    Q_PROPERTY(bool showsEmail READ showsEmail NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY accountChanged)
    // The failure's own text, shown while the portal is unreachable; else empty.
    Q_PROPERTY(QString unreachableMessage READ unreachableMessage NOTIFY accountChanged)
    Q_PROPERTY(bool showsUnreachableMessage READ showsUnreachableMessage NOTIFY accountChanged)
    Q_PROPERTY(bool showsExpiredExplanation READ showsExpiredExplanation NOTIFY accountChanged)
    Q_PROPERTY(QString expiredExplanation READ expiredExplanation CONSTANT)

    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY accountChanged)
    Q_PROPERTY(QVariant subscription READ subscription NOTIFY accountChanged)
    Q_PROPERTY(QString planLabel READ planLabel NOTIFY accountChanged)
    Q_PROPERTY(QString billingNote READ billingNote NOTIFY accountChanged)
    Q_PROPERTY(QColor billingNoteColor READ billingNoteColor NOTIFY accountChanged)
    // "Upgrade Plan…" or "Manage Subscription…"; empty without a plan.
    Q_PROPERTY(QString subscriptionLinkTitle READ subscriptionLinkTitle NOTIFY accountChanged)

    Q_PROPERTY(bool showsSignInAgain READ showsSignInAgain NOTIFY accountChanged)
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY accountChanged)

public:
    static constexpr double staleAfterSeconds = 60;

    explicit AccountDetailsPopoverModel(QObject *parent = nullptr);

    Session *session() const { return m_session; }
    void setSession(Session *session);

    QString title() const;
    bool showsEmail() const;
    QString email() const;
    QString statusText() const;
    QString unreachableMessage() const;
    bool showsUnreachableMessage() const;
    bool showsExpiredExplanation() const;
    static QString expiredExplanation();

    bool hasPlan() const;
    QVariant subscription() const;
    QString planLabel() const;
    QString billingNote() const;
    QColor billingNoteColor() const;
    QString subscriptionLinkTitle() const;

    bool showsSignInAgain() const;
    bool isAuthenticating() const;

    // The popover opened: the account is fetched unless it is fresh.
    Q_INVOKABLE void opened();
    // "Check again".
    Q_INVOKABLE void checkAgain();
    // "Upgrade Plan…" / "Manage Subscription…" and "Manage Account…": the portal's page
    // in the user's browser; nothing when the portal address does not parse.
    Q_INVOKABLE void openSubscriptionPage();
    Q_INVOKABLE void openAccountPage();
    // "Sign In Again".
    Q_INVOKABLE void signInAgain();

signals:
    void sessionChanged();
    void accountChanged();

private:
    void openPortalPage(const QString &path);

    AccountViewSupport::Followed<Session> m_session;
};
