/*
 * Derives what the account popover shows from the followed Session and keeps no copy of the
 * account. The getters read the session afresh and have an answer for a missing session or
 * account; accountChanged tells QML to read the account properties again. Actions go the other
 * way, as calls on the session or as a portal page opened through WebPage.
 */
#include "ViewModels/AccountDetailsPopoverModel.h"

#include "Support/Palette.h"
#include "Support/WebPage.h"
#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"

AccountDetailsPopoverModel::AccountDetailsPopoverModel(QObject *parent) : QObject(parent) {}

void AccountDetailsPopoverModel::setSession(Session *session)
{
    // This callback is the one source of accountChanged, so a property that came to depend on
    // another object would not refresh through it.
    if (m_session.follow(session, this, [this] { emit accountChanged(); }))
        emit sessionChanged();
}

namespace {

// A missing session counts as signed out, so the status checks below are false without a null test
// of their own.
AccountStatus::Kind statusKind(const Session *session)
{
    return session ? session->accountStatus().kind() : AccountStatus::Kind::signedOut;
}

} // namespace

QString AccountDetailsPopoverModel::title() const
{
    if (m_session && m_session->account())
        return m_session->account()->displayName();
    return QStringLiteral("Velmor account");
}

bool AccountDetailsPopoverModel::showsEmail() const
{
    return m_session && m_session->account() && m_session->account()->displayName() != m_session->account()->email;
}

QString AccountDetailsPopoverModel::email() const
{
    return m_session && m_session->account() ? m_session->account()->email : QString();
}

QString AccountDetailsPopoverModel::statusText() const
{
    return m_session ? m_session->accountStatus().displayText() : AccountStatus::signedOut().displayText();
}

QString AccountDetailsPopoverModel::unreachableMessage() const
{
    // The session is known to exist in the unreachable state: without one, statusKind() gives
    // signedOut.
    return showsUnreachableMessage() ? m_session->accountStatus().message() : QString();
}

bool AccountDetailsPopoverModel::showsUnreachableMessage() const
{
    return statusKind(m_session) == AccountStatus::Kind::unreachable;
}

bool AccountDetailsPopoverModel::showsExpiredExplanation() const
{
    return statusKind(m_session) == AccountStatus::Kind::expired;
}

QString AccountDetailsPopoverModel::expiredExplanation()
{
    return QStringLiteral("This computer's API key was revoked or no longer works. Sign in again to continue.");
}

// Guards the plan getters below: once it is true, session, account and subscription can all be
// dereferenced.
bool AccountDetailsPopoverModel::hasPlan() const
{
    return m_session && m_session->account() && m_session->account()->subscription;
}

QVariant AccountDetailsPopoverModel::subscription() const
{
    return hasPlan() ? QVariant::fromValue(*m_session->account()->subscription) : QVariant();
}

QString AccountDetailsPopoverModel::planLabel() const
{
    return hasPlan() ? m_session->account()->subscription->label : QString();
}

QString AccountDetailsPopoverModel::billingNote() const
{
    return hasPlan() ? m_session->account()->subscription->billingNote().value_or(QString()) : QString();
}

QColor AccountDetailsPopoverModel::billingNoteColor() const
{
    // Only the exact status "past_due" turns the note red; another status, or no plan, leaves it
    // gray.
    if (hasPlan() && m_session->account()->subscription->status == u"past_due")
        return Palette::red();
    return Palette::gray();
}

QString AccountDetailsPopoverModel::subscriptionLinkTitle() const
{
    if (!hasPlan())
        return {};
    // Only the "developer" tier is offered an upgrade; any other tier, an unknown one included,
    // gets the manage title.
    return m_session->account()->subscription->tier == u"developer" ? QStringLiteral("Upgrade Plan…")
                                                                     : QStringLiteral("Manage Subscription…");
}

bool AccountDetailsPopoverModel::showsSignInAgain() const
{
    return statusKind(m_session) == AccountStatus::Kind::expired;
}

bool AccountDetailsPopoverModel::isAuthenticating() const { return m_session && m_session->isAuthenticating(); }

void AccountDetailsPopoverModel::opened()
{
    if (m_session)
        m_session->refreshAccountIfStale(staleAfterSeconds);
}

void AccountDetailsPopoverModel::checkAgain()
{
    if (m_session)
        m_session->refreshAccount();
}

void AccountDetailsPopoverModel::openSubscriptionPage() { openPortalPage(QStringLiteral("account/subscription")); }

void AccountDetailsPopoverModel::openAccountPage() { openPortalPage(QStringLiteral("account/profile")); }

void AccountDetailsPopoverModel::openPortalPage(const QString &path)
{
    if (!m_session)
        return;
    const QUrl page = m_session->portalPage(path);
    // An empty address ends the request without a message; WebPage::open() still refuses one that
    // is not http or https.
    if (!page.isEmpty())
        WebPage::open(page);
}

void AccountDetailsPopoverModel::signInAgain()
{
    // While isAuthenticating() is true a repeated click does not call login() again.
    if (m_session && !m_session->isAuthenticating())
        m_session->login();
}
