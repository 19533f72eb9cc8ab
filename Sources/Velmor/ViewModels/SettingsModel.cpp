/*
 * Backs a settings screen with a configuration, a session and a tunnel manager that are handed in
 * from outside, any of which may be missing. Account values are read through the session on each
 * call, while the executable lookup is stored, so its text, colour and found flag change together
 * on one signal. Actions that replace or end the sign-in stop the tunnels first and then turn to
 * the session.
 */
#include "ViewModels/SettingsModel.h"

#include "Models/AppConfig.h"
#include "Services/RiviriveviBinaryLocator.h"
#include "Support/Palette.h"
#include "Support/WebPage.h"
#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

SettingsModel::SettingsModel(QObject *parent) : QObject(parent) {}

QColor SettingsModel::destructiveColor() { return Palette::red(); }

void SettingsModel::setConfig(AppConfig *config)
{
    if (m_config == config)
        return;
    m_config = config;
    emit configChanged();
}

void SettingsModel::setSession(Session *session)
{
    // The lambda turns news from the followed session into accountChanged, the signal behind
    // accountLine, hasPlan and subscription. sessionChanged goes out just when follow() returns
    // true.
    if (m_session.follow(session, this, [this] { emit accountChanged(); }))
        emit sessionChanged();
}

void SettingsModel::setTunnels(TunnelManager *tunnels)
{
    if (m_tunnels == tunnels)
        return;
    m_tunnels = tunnels;
    emit tunnelsChanged();
}

QString SettingsModel::binaryStatusText() const
{
    return m_resolvedBinary ? QStringLiteral("Using: ") + *m_resolvedBinary : noBinaryText();
}

QString SettingsModel::noBinaryText() { return QStringLiteral("No rivirivevi/velmor binary found."); }

QColor SettingsModel::binaryStatusColor() const { return m_resolvedBinary ? Palette::gray() : Palette::red(); }

QString SettingsModel::accountLine() const
{
    if (!m_session)
        return {};
    if (const auto &account = m_session->account())
        return QStringLiteral("Signed in as ") + account->email;
    return m_session->accountStatus().displayText();
}

bool SettingsModel::hasPlan() const
{
    // Each link is tested before the next is dereferenced; subscription() relies on this and
    // dereferences without checks of its own.
    return m_session && m_session->account() && m_session->account()->subscription;
}

QVariant SettingsModel::subscription() const
{
    return hasPlan() ? QVariant::fromValue(*m_session->account()->subscription) : QVariant();
}

void SettingsModel::refreshResolvedBinary()
{
    std::optional<QString> found;
    // Without a config, found stays empty, so the assignment below also clears the result of an
    // earlier lookup.
    if (m_config)
        found = RiviriveviBinaryLocator::resolve(m_config->riviriveviBinaryPath());
    // Announced every time: the same text after "Re-check" still means "looked again".
    m_resolvedBinary = found;
    emit resolvedBinaryChanged();
}

void SettingsModel::submitPortal()
{
    // Tunnels run against the old portal with its key: they stop before the session switches.
    if (m_tunnels)
        m_tunnels->stopAll();
    if (!m_session)
        return;
    // The reload comes first so that the account is requested for the new portal, not the old one.
    m_session->reloadForCurrentPortal();
    m_session->refreshAccount();
}

void SettingsModel::openAccountSettings()
{
    if (!m_session)
        return;
    const QUrl page = m_session->portalPage(QStringLiteral("account/profile"));
    if (!page.isEmpty())
        WebPage::open(page);
}

void SettingsModel::signOut()
{
    if (m_tunnels)
        m_tunnels->stopAll();
    if (m_session)
        m_session->logout();
}
