/*
 * Supplies the footer's account row and runs its sign-in and sign-out. secondLine() picks one case
 * from the session's status and account, and the text and colour getters both switch on it, so
 * they agree. Sign-out passes through requestSignOut(), which goes straight to
 * stopTunnelsAndSignOut() or, while tunnels run, first raises confirmSignOut. The session and the
 * tunnel manager are followed separately, each with its own change signals.
 */
#include "ViewModels/AccountFooterModel.h"

#include "Support/Palette.h"
#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

AccountFooterModel::AccountFooterModel(QObject *parent) : QObject(parent) {}

QColor AccountFooterModel::destructiveColor() { return Palette::red(); }

void AccountFooterModel::setSession(Session *session)
{
    if (m_session.follow(session, this, [this] { emit accountChanged(); }))
        emit sessionChanged();
}

void AccountFooterModel::setTunnels(TunnelManager *tunnels)
{
    if (m_tunnels.follow(tunnels, this, [this] { emit runningTunnelsChanged(); }))
        emit tunnelsChanged();
}

QString AccountFooterModel::nameText() const
{
    if (!m_session)
        return {};
    // The account's name wins even when the status is expired or unreachable; the status text
    // fills in when there is no account.
    if (const auto &account = m_session->account())
        return account->displayName();
    return m_session->accountStatus().displayText();
}

AccountFooterModel::SecondLine AccountFooterModel::secondLine() const
{
    if (!m_session)
        return SecondLine::blank;
    const AccountStatus::Kind status = m_session->accountStatus().kind();
    const auto &account = m_session->account();
    // The order of these tests decides. Expired comes first, so it hides the plan and the e-mail
    // even if an account is still held. Unreachable counts only without an account: with one that
    // has a subscription, an unreachable portal still gives planBadge.
    if (status == AccountStatus::Kind::expired)
        return SecondLine::expired;
    if (status == AccountStatus::Kind::unreachable && !account)
        return SecondLine::unreachable;
    if (account && account->subscription)
        return SecondLine::planBadge;
    if (account)
        return SecondLine::email;
    return SecondLine::blank;
}

QString AccountFooterModel::secondLineText() const
{
    switch (secondLine()) {
    case SecondLine::expired:
        return QStringLiteral("Session expired");
    case SecondLine::unreachable:
        return QStringLiteral("Portal unreachable");
    case SecondLine::email:
        // No null test is needed: secondLine() gives email or planBadge only when the account, and
        // for planBadge its subscription, exists.
        return m_session->account()->email;
    case SecondLine::planBadge:
        return m_session->account()->subscription->label;
    case SecondLine::blank:
        break;
    }
    // Keeps the footer's height while there is nothing to say.
    return QStringLiteral(" ");
}

QColor AccountFooterModel::secondLineColor() const
{
    switch (secondLine()) {
    case SecondLine::expired:
        return Palette::red();
    case SecondLine::unreachable:
        return Palette::orange();
    default:
        return Palette::gray();
    }
}

QVariant AccountFooterModel::subscription() const
{
    if (!m_session || !m_session->account() || !m_session->account()->subscription)
        return {};
    return QVariant::fromValue(*m_session->account()->subscription);
}

AccountFooterModel::TrailingAction AccountFooterModel::trailingAction() const
{
    // Holding an API key is not enough: with the expired status the row offers sign-in, although
    // the key is still there.
    if (m_session && m_session->hasAPIKey() && m_session->accountStatus().kind() != AccountStatus::Kind::expired)
        return TrailingAction::signOut;
    return TrailingAction::signIn;
}

bool AccountFooterModel::isAuthenticating() const { return m_session && m_session->isAuthenticating(); }

int AccountFooterModel::runningTunnelCount() const
{
    return m_tunnels ? m_tunnels->runningCount() : 0;
}

QString AccountFooterModel::runningTunnelsMessage() const { return runningTunnelsMessage(runningTunnelCount()); }

QString AccountFooterModel::runningTunnelsMessage(int count)
{
    // Only 1 takes the singular. If the count falls to 0 while the dialog is open, the text
    // becomes "0 running tunnels will be stopped."
    if (count == 1)
        return QStringLiteral("1 running tunnel will be stopped.");
    return QString::number(count) + QStringLiteral(" running tunnels will be stopped.");
}

void AccountFooterModel::setShowDetails(bool show)
{
    if (m_showDetails == show)
        return;
    m_showDetails = show;
    emit showDetailsChanged();
}

void AccountFooterModel::setConfirmSignOut(bool value)
{
    if (m_confirmSignOut == value)
        return;
    m_confirmSignOut = value;
    emit confirmSignOutChanged();
}

void AccountFooterModel::requestSignOut()
{
    // The count is taken once, here; the dialog's message follows the tunnels afterwards.
    if (runningTunnelCount() < 1)
        stopTunnelsAndSignOut();
    else
        setConfirmSignOut(true);
}

void AccountFooterModel::signOutFromPopover()
{
    // The details are closed first, so this path does not leave them open together with the
    // confirmation.
    setShowDetails(false);
    requestSignOut();
}

void AccountFooterModel::confirmSignOutAccepted()
{
    setConfirmSignOut(false);
    stopTunnelsAndSignOut();
}

void AccountFooterModel::confirmSignOutDismissed() { setConfirmSignOut(false); }

void AccountFooterModel::stopTunnelsAndSignOut()
{
    // The tunnels are asked to stop before the session is asked to log out. Either object may be
    // unset, and the other is still handled.
    if (m_tunnels)
        m_tunnels->stopAll();
    if (m_session)
        m_session->logout();
}

void AccountFooterModel::signIn()
{
    if (m_session && !m_session->isAuthenticating())
        m_session->login();
}
