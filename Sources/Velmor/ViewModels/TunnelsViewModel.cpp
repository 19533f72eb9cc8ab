/*
 * Turns a tunnel manager's configurations and running processes into rows for a QML list, and
 * forwards the rows' actions back to the manager, the session and the desktop. The list model
 * rebuilds its rows from the manager's change signals, but makes none until the manager, the
 * session and the configuration are all set. Each row keeps its own copy of the configuration and
 * watches one process, reading status and log from it on demand and passing its signals on as
 * property changes. A proxy over the process's log and a capped copy of its recent requests feed
 * the row's two tabs.
 */
#include "ViewModels/TunnelsViewModel.h"

#include "Models/AppConfig.h"
#include "Services/TunnelProcess.h"
#include "Support/Palette.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QSet>

// An online tunnel shows its URL as the text and a failed one its message, so the text is live
// data in those two cases and a fixed phrase in the others, apart from the port inserted while
// waiting.
TunnelStatusLabel TunnelStatusLabel::of(const TunnelStatus &status)
{
    using Kind = TunnelStatus::Kind;
    switch (status.kind()) {
    case Kind::stopped:
        return {QStringLiteral("Stopped"), QStringLiteral("radio-symbolic"), Tone::secondary};
    case Kind::connecting:
        return {QStringLiteral("Connecting\u2026"), QStringLiteral("content-loading-symbolic"), Tone::orange};
    case Kind::waitingForService:
        // Port "3000" reads "Waiting for localhost:3000" followed by an ellipsis.
        return {QStringLiteral("Waiting for localhost:") + status.port() + u'\u2026',
                QStringLiteral("document-open-recent-symbolic"), Tone::orange};
    case Kind::online:
        return {status.url(), QStringLiteral("emblem-ok-symbolic"), Tone::green};
    case Kind::reconnecting:
        return {QStringLiteral("Reconnecting\u2026"), QStringLiteral("view-refresh-symbolic"), Tone::orange};
    case Kind::failed:
        return {status.message(), QStringLiteral("dialog-warning-symbolic"), Tone::red};
    }
    // Reached only for a kind outside the cases above. Text and icon are then empty, and the
    // zeroed tone equals Tone::secondary.
    return {};
}

QColor TunnelStatusLabel::color(Tone tone)
{
    switch (tone) {
    case Tone::secondary:
        return Palette::gray();
    case Tone::orange:
        return Palette::orange();
    case Tone::green:
        return Palette::green();
    case Tone::red:
        return Palette::red();
    }
    return Palette::gray();
}

QString tunnelLogTime(const QDateTime &timestamp)
{
    // The explicit pattern keeps the 24-hour form in all locales: five past two in the afternoon
    // starts "14:05".
    return QLocale().toString(timestamp.toLocalTime(), QStringLiteral("HH:mm:ss"));
}

QVariant TunnelLogLinesModel::data(const QModelIndex &index, int role) const
{
    // The source model has no such role, so the text is computed here from its timestamp; other
    // roles pass straight through.
    if (role == TimeTextRole)
        return tunnelLogTime(QIdentityProxyModel::data(index, TunnelLogModel::TimestampRole).toDateTime());
    return QIdentityProxyModel::data(index, role);
}

QHash<int, QByteArray> TunnelLogLinesModel::roleNames() const
{
    // Starting from the source's names keeps its own roles reachable from QML beside the added
    // one.
    QHash<int, QByteArray> names = QIdentityProxyModel::roleNames();
    names.insert(TimeTextRole, "timeText");
    return names;
}

RecentRequestsModel::RecentRequestsModel(TunnelProcess *process, QObject *parent)
    : QAbstractListModel(parent), m_process(process)
{
    if (process)
        connect(process, &TunnelProcess::recentRequestsChanged, this, &RecentRequestsModel::reload);
    // The signal reports only later changes, so requests already recorded have to be loaded here.
    reload();
}

void RecentRequestsModel::reload()
{
    // At most twenty short rows: rebuilt whole on every new request.
    const int before = count();
    beginResetModel();
    // first() must not be asked for more than the list holds, hence the minimum: 35 requests give
    // 20 rows, 7 give 7. A process that is null or already destroyed gives an empty list.
    m_rows = m_process ? m_process->recentRequests().first(std::min(limit, m_process->recentRequests().size()))
                       : QList<TunnelRequestLogEntry>();
    endResetModel();
    // Once the list is full the count stays at 20, so new requests refresh the rows through the
    // reset alone.
    if (count() != before)
        emit countChanged();
}

int RecentRequestsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant RecentRequestsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const TunnelRequestLogEntry &r = m_rows.at(index.row());
    switch (role) {
    case MethodRole:
        return r.method;
    case PathRole:
        return r.path;
    case StatusTextRole:
        return QString::number(r.status);
    case IsErrorRole:
        // 399 is not an error, 404 and 500 are.
        return r.status > 399;
    case DurationTextRole:
        return QString::number(r.durationMS) + QStringLiteral("ms");
    }
    return {};
}

QHash<int, QByteArray> RecentRequestsModel::roleNames() const
{
    return {{MethodRole, "method"}, {PathRole, "path"}, {StatusTextRole, "statusText"}, {IsErrorRole, "isError"},
            {DurationTextRole, "durationText"}};
}

// The last status starts as the process's current one, so a process that had already failed does
// not count as a new failure. The two child models exist even without a process and then stay
// empty, so QML can bind to them regardless.
TunnelRowModel::TunnelRowModel(TunnelManager &tunnels, Session &session, AppConfig &config, const TunnelConfig &tunnel,
                               TunnelProcess *process, QObject *parent)
    : QObject(parent), m_tunnels(tunnels), m_session(session), m_config(config), m_tunnel(tunnel), m_process(process),
      m_lastStatus(process ? process->status() : TunnelStatus()), m_logLines(new TunnelLogLinesModel(this)),
      m_requests(new RecentRequestsModel(process, this))
{
    if (!process)
        return;
    m_logLines->setSourceModel(process->logModel());
    connect(process, &TunnelProcess::statusChanged, this, &TunnelRowModel::statusDidChange);
    connect(process, &TunnelProcess::logChanged, this, [this] {
        emit logCountChanged();
        emit showsCopyChanged();
    });
}

TunnelStatus TunnelRowModel::status() const
{
    // The QPointer turns null when the process is destroyed, and the row then reads as a default
    // status instead of following a dangling pointer.
    return m_process ? m_process->status() : TunnelStatus();
}

TunnelStatusLabel TunnelRowModel::label() const
{
    return TunnelStatusLabel::of(status());
}

void TunnelRowModel::statusDidChange()
{
    const TunnelStatus now = status();
    // This must be compared before m_lastStatus is overwritten. A repeated signal with an equal
    // failure does not reopen a log the user has closed, while failing again after a different
    // status does.
    const bool failedAnew = now.kind() == TunnelStatus::Kind::failed && now != m_lastStatus;
    m_lastStatus = now;
    emit statusChanged();
    if (failedAnew) {
        // The failure's entries stand at the top of the log: show them at once.
        setLogTab(int(LogTab::log));
        setShowLog(true);
    }
}

QString TunnelRowModel::subtitle() const
{
    return m_tunnel.kind == TunnelKind::port ? QStringLiteral("Port ") + m_tunnel.target : m_tunnel.target;
}

QString TunnelRowModel::icon() const
{
    return m_tunnel.kind == TunnelKind::port ? QStringLiteral("network-workgroup-symbolic")
                                             : QStringLiteral("folder-symbolic");
}

bool TunnelRowModel::isOnline() const
{
    return status().kind() == TunnelStatus::Kind::online;
}

bool TunnelRowModel::isRunning() const
{
    return status().isRunning();
}

QString TunnelRowModel::toggleTitle() const
{
    return isRunning() ? QStringLiteral("Stop") : QStringLiteral("Start");
}

void TunnelRowModel::setShowLog(bool value)
{
    // Staying silent on an unchanged value lets a two-way QML binding settle.
    if (value == m_showLog)
        return;
    m_showLog = value;
    emit showLogChanged();
}

void TunnelRowModel::setLogTab(int tab)
{
    // The tab arrives from QML as a plain int, so values other than 0 (Log) and 1 (Requests) are
    // dropped before the cast to the enum.
    if ((tab != int(LogTab::log) && tab != int(LogTab::requests)) || tab == int(m_logTab))
        return;
    m_logTab = LogTab(tab);
    emit logTabChanged();
    emit showsCopyChanged();
}

QStringList TunnelRowModel::logTabs()
{
    return {QStringLiteral("Log"), QStringLiteral("Requests")};
}

int TunnelRowModel::logCount() const
{
    return m_process ? int(m_process->log().size()) : 0;
}

bool TunnelRowModel::showsCopy() const
{
    // Depends on both the tab and the log's size, which is why a tab switch and a log change each
    // emit showsCopyChanged.
    return m_logTab == LogTab::log && logCount() > 0;
}

QString TunnelRowModel::copyText(const QList<TunnelLogEntry> &newestFirst)
{
    QStringList lines;
    lines.reserve(newestFirst.size());
    // The input is newest first, so walking it backwards yields reading order: entries b, a come
    // out as a, then b.
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it)
        lines.append(tunnelLogTime(it->timestamp) + QStringLiteral("  ") + it->message);
    return lines.join(u'\n');
}

std::optional<QUrl> TunnelRowModel::openableURL(const QString &text)
{
    // Strict mode rejects malformed text instead of repairing it, and the host check drops
    // addresses that name no server.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt; // the child's text is never handed to another handler
    return url;
}

void TunnelRowModel::toggle()
{
    if (isRunning()) {
        // Stopping looks the process up in the manager by tunnel id, so nothing happens if the
        // manager no longer has one.
        if (TunnelProcess *process = m_tunnels.processes().value(m_tunnel.id))
            process->stop();
        return;
    }
    // Without an API key in the session, a click on Start does nothing.
    if (const auto &key = m_session.apiKey())
        m_tunnels.start(m_tunnel, m_config, *key);
}

void TunnelRowModel::remove()
{
    m_tunnels.removeTunnel(m_tunnel);
}

void TunnelRowModel::copyLog()
{
    // With no process the clipboard keeps what it held.
    if (!m_process)
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(copyText(m_process->log()));
}

void TunnelRowModel::openOnlineURL()
{
    if (!isOnline())
        return;
    if (const auto url = openableURL(status().url()))
        QDesktopServices::openUrl(*url);
}

TunnelsViewModel::TunnelsViewModel(QObject *parent) : QAbstractListModel(parent) {}

QVariantMap TunnelsViewModel::texts()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Tunnels")},
        {QStringLiteral("newTunnel"), QStringLiteral("New Tunnel")},
        {QStringLiteral("emptyTitle"), QStringLiteral("No Tunnels Yet")},
        {QStringLiteral("emptyDescription"),
         QStringLiteral("Create a tunnel to share a local port or folder on a public HTTPS URL.")},
        {QStringLiteral("more"), QStringLiteral("More")},
        {QStringLiteral("remove"), QStringLiteral("Remove")},
        {QStringLiteral("copy"), QStringLiteral("Copy")},
        {QStringLiteral("noLog"), QStringLiteral("No log output yet")},
        {QStringLiteral("noRequests"), QStringLiteral("No requests yet")},
    };
}

TunnelsViewModel::TunnelsViewModel(TunnelManager &tunnels, Session &session, AppConfig &config, QObject *parent)
    : QAbstractListModel(parent)
{
    // The manager goes last: until it is set, sync() returns early, so the rows are built once,
    // with all three objects present.
    setSession(&session);
    setConfig(&config);
    setTunnels(&tunnels);
}

void TunnelsViewModel::setTunnels(TunnelManager *tunnels)
{
    if (tunnels == m_tunnels)
        return;
    if (m_tunnels)
        disconnect(m_tunnels, nullptr, this, nullptr);
    // Rows hold a reference to the old manager, so they go before the pointer changes.
    clear();
    m_tunnels = tunnels;
    if (tunnels) {
        connect(tunnels, &TunnelManager::configsChanged, this, &TunnelsViewModel::sync);
        connect(tunnels, &TunnelManager::processesChanged, this, &TunnelsViewModel::sync);
        // Connected after sync, so that on a configuration change the rows are already updated
        // when readers of count are notified.
        connect(tunnels, &TunnelManager::configsChanged, this, &TunnelsViewModel::isEmptyChanged);
    }
    sync();
    emit sharedChanged();
    emit isEmptyChanged();
}

void TunnelsViewModel::setSession(Session *session)
{
    if (session == m_session)
        return;
    clear(); // rows hold the shared objects they were made with
    m_session = session;
    sync();
    emit sharedChanged();
}

void TunnelsViewModel::setConfig(AppConfig *config)
{
    if (config == m_config)
        return;
    clear();
    m_config = config;
    sync();
    emit sharedChanged();
}

bool TunnelsViewModel::isEmpty() const
{
    // Looks at the saved configurations, not the rows: a tunnel without a process makes no row,
    // yet the list does not count as empty.
    return !m_tunnels || m_tunnels->configs().isEmpty();
}

void TunnelsViewModel::clear()
{
    if (m_rows.isEmpty())
        return;
    beginResetModel();
    // Deletion is deferred because a view, or a row's own method further up the call stack, may
    // still be using the object.
    for (TunnelRowModel *row : std::as_const(m_rows))
        row->deleteLater();
    m_rows.clear();
    endResetModel();
}

// Brings the rows in line with the manager by removing and inserting single rows rather than
// resetting, so untouched rows keep their expansion and tab. The wanted list stores addresses, so
// the configurations must stay in place until this returns.
void TunnelsViewModel::sync()
{
    if (!m_tunnels || !m_session || !m_config)
        return;
    // The rows the list should show, in the manager's order.
    QList<const TunnelConfig *> wanted;
    for (const TunnelConfig &c : m_tunnels->configs())
        if (m_tunnels->processes().value(c.id))
            wanted.append(&c);

    // Rows whose tunnel left (or whose process was replaced) go first.
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        // Going from the end keeps the indexes still to be visited valid after a removal.
        TunnelRowModel *row = m_rows[i];
        const bool kept = std::any_of(wanted.cbegin(), wanted.cend(), [&](const TunnelConfig *c) {
            // The whole configuration is compared, not just the id, because a row's name and
            // subtitle are constant properties: an edited tunnel needs a new row. A different
            // process needs one too, since the row's connections and models are tied to the old
            // one.
            return *c == row->tunnel() && m_tunnels->processes().value(c->id) == row->process();
        });
        if (!kept) {
            beginRemoveRows({}, int(i), int(i));
            m_rows.removeAt(i);
            endRemoveRows();
            row->deleteLater();
        }
    }
    // Then the new ones, each at its place.
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        // With rows A, C and wanted A, B, C, A matches, B is inserted at 1, and C, now at 2,
        // matches in turn.
        if (i < m_rows.size() && m_rows[i]->tunnel().id == wanted[i]->id)
            continue;
        auto *row = new TunnelRowModel(*m_tunnels, *m_session, *m_config, *wanted[i],
                                       m_tunnels->processes().value(wanted[i]->id), this);
        beginInsertRows({}, int(i), int(i));
        m_rows.insert(i, row);
        endInsertRows();
    }
}

int TunnelsViewModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TunnelsViewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    TunnelRowModel *row = m_rows.at(index.row());
    if (role == RowRole)
        return QVariant::fromValue(row);
    if (role == IdRole)
        return row->tunnelID();
    return {};
}

QHash<int, QByteArray> TunnelsViewModel::roleNames() const
{
    return {{RowRole, "row"}, {IdRole, "tunnelID"}};
}

TunnelRowModel *TunnelsViewModel::row(int index) const
{
    // An index out of range gives null in QML. The row stays owned by this model, its parent.
    return index >= 0 && index < m_rows.size() ? m_rows.at(index) : nullptr;
}
