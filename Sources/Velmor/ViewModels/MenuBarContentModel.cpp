/*
 * Turns a session, a config and a tunnel manager into what a menu-bar panel shows, and its clicks
 * into calls on them. A tunnel update rebuilds the row list and then emits contentChanged. A
 * session update emits accountChanged and contentChanged, because the tunnel and sign-out flags
 * depend on the API key as well. The account getters compute their answer from the session at each
 * read, so they need these signals to reach the view. The session, config and manager may each be
 * missing, and the code checks for that before using them.
 */
#include "ViewModels/MenuBarContentModel.h"

#include "Models/AppConfig.h"
#include "Services/TunnelProcess.h"
#include "Support/Palette.h"
#include "ViewModels/AccountViewSupport.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

int MenuBarTunnelRows::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant MenuBarTunnelRows::data(const QModelIndex &index, int role) const
{
    // Rejects an index from another model, out of range or with a parent, so at() below gets a row
    // that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case idRole:
        return uuidText(row.id);
    case nameRole:
    case Qt::DisplayRole:
        return row.name;
    case dotColorRole:
        return row.dot;
    case statusNameRole:
        return row.statusName;
    case buttonTitleRole:
        return row.button;
    default:
        return {};
    }
}

QHash<int, QByteArray> MenuBarTunnelRows::roleNames() const
{
    return {{idRole, "tunnelId"}, {nameRole, "name"}, {dotColorRole, "dotColor"},
            {statusNameRole, "statusName"}, {buttonTitleRole, "buttonTitle"}};
}

// Builds the new list in full before touching the model, then compares it with the rows shown. A
// null manager gives an empty list, which resets the model only if it had rows.
void MenuBarTunnelRows::update(const TunnelManager *tunnels)
{
    QList<Row> rows;
    if (tunnels) {
        for (const TunnelConfig &config : tunnels->configs()) {
            // A saved tunnel without a process has no row.
            const TunnelProcess *process = tunnels->process(config.id);
            if (!process)
                continue;
            const TunnelStatus &status = process->status();
            rows.append({config.id, config.name, dotColor(status), statusName(status), buttonTitle(status)});
        }
    }
    // Ids are compared position by position, so order counts: [A, B] turning into [B, A] has equal
    // sizes but differs at i = 0 and resets. A renamed or restarted A keeps its id and only
    // announces new data.
    bool sameTunnels = rows.size() == m_rows.size();
    for (qsizetype i = 0; sameTunnels && i < rows.size(); ++i)
        sameTunnels = rows[i].id == m_rows[i].id;
    if (!sameTunnels) {
        // The swap must happen between these two calls, as views drop their old indexes at the
        // first and read the new rows at the second.
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    m_rows = std::move(rows);
    // With no rows the last index would be index(-1), which is invalid, so nothing is announced.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size()) - 1));
}

QColor MenuBarTunnelRows::dotColor(const TunnelStatus &status)
{
    switch (status.kind()) {
    case TunnelStatus::Kind::online:
        return Palette::green();
    case TunnelStatus::Kind::failed:
        return Palette::red();
    case TunnelStatus::Kind::stopped:
        return Palette::gray();
    // These three kinds are all on the way to being online and share the orange returned below.
    case TunnelStatus::Kind::connecting:
    case TunnelStatus::Kind::waitingForService:
    case TunnelStatus::Kind::reconnecting:
        break;
    }
    return Palette::orange();
}

QString MenuBarTunnelRows::statusName(const TunnelStatus &status)
{
    switch (status.kind()) {
    case TunnelStatus::Kind::stopped:
        return QStringLiteral("Stopped");
    case TunnelStatus::Kind::connecting:
        return QStringLiteral("Connecting");
    case TunnelStatus::Kind::waitingForService:
        return QStringLiteral("Waiting for the local server");
    case TunnelStatus::Kind::online:
        return QStringLiteral("Online");
    case TunnelStatus::Kind::reconnecting:
        return QStringLiteral("Reconnecting");
    case TunnelStatus::Kind::failed:
        break;
    }
    return QStringLiteral("Failed");
}

QString MenuBarTunnelRows::buttonTitle(const TunnelStatus &status)
{
    // Uses the same isRunning() test as toggleTunnel(), so title and click agree for a given
    // status.
    return status.isRunning() ? QStringLiteral("Stop") : QStringLiteral("Start");
}

MenuBarContentModel::MenuBarContentModel(QObject *parent) : QObject(parent), m_rows(new MenuBarTunnelRows(this)) {}

void MenuBarContentModel::setSession(Session *session)
{
    if (m_session.follow(session, this, [this] {
            emit accountChanged();
            emit contentChanged();
        }))
        emit sessionChanged();
}

void MenuBarContentModel::setConfig(AppConfig *config)
{
    if (m_config == config)
        return;
    // The guarded pointer turns null if the config is destroyed; toggleTunnel() checks it before a
    // start.
    m_config = config;
    emit configChanged();
}

void MenuBarContentModel::setTunnels(TunnelManager *tunnels)
{
    if (m_tunnels.follow(tunnels, this, [this] { tunnelsUpdated(); }))
        emit tunnelsChanged();
}

void MenuBarContentModel::tunnelsUpdated()
{
    // The rows come first, so a handler of contentChanged already finds them up to date.
    m_rows->update(m_tunnels);
    emit contentChanged();
}

MenuBarContentModel::AccountForm MenuBarContentModel::accountForm() const
{
    // A key is not enough here: with an expired status the form is signedOut, while showsSignOut()
    // and the tunnel flags look at the key alone and can stay true.
    if (m_session && m_session->hasAPIKey() && m_session->accountStatus().kind() != AccountStatus::Kind::expired)
        return AccountForm::signedIn;
    return AccountForm::signedOut;
}

QString MenuBarContentModel::displayName() const
{
    if (!m_session)
        return {};
    // Until an account is present, the status text stands in for the name.
    if (const auto &account = m_session->account())
        return account->displayName();
    return m_session->accountStatus().displayText();
}

QString MenuBarContentModel::planLine() const
{
    if (!m_session || !m_session->account() || !m_session->account()->subscription)
        return {};
    return m_session->account()->subscription->label + QStringLiteral(" plan");
}

QString MenuBarContentModel::signedOutText() const
{
    if (m_session && m_session->accountStatus().kind() == AccountStatus::Kind::expired)
        return QStringLiteral("Session expired");
    return QStringLiteral("Not signed in");
}

QString MenuBarContentModel::signInTitle() const
{
    return m_session && m_session->isAuthenticating() ? QStringLiteral("Signing In…") : QStringLiteral("Sign In");
}

bool MenuBarContentModel::signInEnabled() const { return m_session && !m_session->isAuthenticating(); }

bool MenuBarContentModel::showsTunnelRows() const
{
    // Counts saved tunnels, not rows, so it can be true while a tunnel still lacks a process.
    // Without a key both this and showsNoTunnels() are false; with one, exactly one of them is
    // true.
    return m_session && m_session->hasAPIKey() && m_tunnels && !m_tunnels->configs().isEmpty();
}

bool MenuBarContentModel::showsNoTunnels() const
{
    return m_session && m_session->hasAPIKey() && (!m_tunnels || m_tunnels->configs().isEmpty());
}

bool MenuBarContentModel::showsSignOut() const { return m_session && m_session->hasAPIKey(); }

void MenuBarContentModel::panelShown()
{
    if (!m_session)
        return;
    // The reload goes first so that the staleness check works on the session as just reloaded.
    m_session->reloadForCurrentPortal();
    m_session->refreshAccountIfStale(staleAfterSeconds);
}

void MenuBarContentModel::toggleTunnel(const QString &id)
{
    if (!m_tunnels)
        return;
    const QUuid uuid(id);
    TunnelProcess *process = m_tunnels->process(uuid);
    // Stopping needs neither key nor config, so a running tunnel can still be stopped after
    // sign-in is lost. Only the start below needs both.
    if (process && process->status().isRunning()) {
        process->stop();
        return;
    }
    if (!m_session || !m_session->apiKey() || !m_config)
        return;
    // The config is looked up again by id at the click; an id that matches no saved tunnel starts
    // nothing.
    for (const TunnelConfig &config : m_tunnels->configs()) {
        if (config.id == uuid) {
            m_tunnels->start(config, *m_config, *m_session->apiKey());
            return;
        }
    }
}

void MenuBarContentModel::signIn()
{
    // The same condition as signInEnabled(), so a second call during a login does not begin
    // another.
    if (m_session && !m_session->isAuthenticating())
        m_session->login();
}

void MenuBarContentModel::openVelmor() { emit openMainWindowRequested(); }

void MenuBarContentModel::signOut()
{
    if (m_tunnels)
        m_tunnels->stopAll();
    if (m_session)
        m_session->logout();
}

void MenuBarContentModel::quit()
{
    if (m_tunnels)
        m_tunnels->stopAll();
    emit quitRequested();
}
