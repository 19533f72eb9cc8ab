#pragma once

#include "Models/AppConfig.h"
#include "Models/TunnelConfig.h"
#include "Models/TunnelLogEntry.h"
#include "Models/TunnelRequestLogEntry.h"
#include "Models/TunnelStatus.h"

#include <QAbstractListModel>
#include <QColor>
#include <QDateTime>
#include <QIdentityProxyModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class Session;
class TunnelManager;
class TunnelProcess;

// How a status reads in a tunnel row: text, icon and colour.
struct TunnelStatusLabel {
    enum class Tone { secondary, orange, green, red };
    QString text;
    QString icon; // freedesktop icon name
    Tone tone;

    static TunnelStatusLabel of(const TunnelStatus &status);
    static QColor color(Tone tone);
    bool operator==(const TunnelStatusLabel &) const = default;
};

// "HH:mm:ss" in the user's time zone: the time of every log line, shown and copied.
QString tunnelLogTime(const QDateTime &timestamp);

// A tunnel's log for its row, newest first, with each line's time as text.
class TunnelLogLinesModel : public QIdentityProxyModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its tunnel row")
public:
    enum Role { TimeTextRole = Qt::UserRole + 100 };
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

// The newest requests of a tunnel, at most `limit`, newest first.
class RecentRequestsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its tunnel row")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { MethodRole = Qt::UserRole + 1, PathRole, StatusTextRole, IsErrorRole, DurationTextRole };
    static constexpr qsizetype limit = 20;

    explicit RecentRequestsModel(TunnelProcess *process, QObject *parent = nullptr);
    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void reload();
    QPointer<TunnelProcess> m_process;
    QList<TunnelRequestLogEntry> m_rows;
};

// One tunnel row of the tunnel list: the tunnel's header (icon, name, subtitle, live
// status and Start/Stop), the expanding detail with its Log and Requests tabs, and the
// row's actions. The expansion state lives as long as the row; a failure opens the Log
// tab.
class TunnelRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the tunnel list")
    Q_PROPERTY(QString tunnelID READ tunnelID CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(int statusTone READ statusTone NOTIFY statusChanged)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY statusChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY statusChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY statusChanged)
    Q_PROPERTY(QString toggleTitle READ toggleTitle NOTIFY statusChanged)
    Q_PROPERTY(bool showLog READ showLog WRITE setShowLog NOTIFY showLogChanged)
    Q_PROPERTY(int logTab READ logTab WRITE setLogTab NOTIFY logTabChanged)
    Q_PROPERTY(QStringList logTabs READ logTabs CONSTANT)
    Q_PROPERTY(bool showsCopy READ showsCopy NOTIFY showsCopyChanged)
    Q_PROPERTY(int logCount READ logCount NOTIFY logCountChanged)
    Q_PROPERTY(QAbstractItemModel *logLines READ logLines CONSTANT)
    Q_PROPERTY(QAbstractItemModel *requests READ requests CONSTANT)

public:
    enum class LogTab { log, requests };
    Q_ENUM(LogTab)

    TunnelRowModel(TunnelManager &tunnels, Session &session, AppConfig &config, const TunnelConfig &tunnel,
                   TunnelProcess *process, QObject *parent = nullptr);

    const TunnelConfig &tunnel() const { return m_tunnel; }
    TunnelProcess *process() const { return m_process; }
    QString tunnelID() const { return m_tunnel.idText(); }
    QString name() const { return m_tunnel.name; }
    QString subtitle() const;
    QString icon() const;
    QString statusText() const { return label().text; }
    QString statusIcon() const { return label().icon; }
    int statusTone() const { return int(label().tone); }
    QColor statusColor() const { return TunnelStatusLabel::color(label().tone); }
    bool isOnline() const;
    bool isRunning() const;
    QString toggleTitle() const;
    bool showLog() const { return m_showLog; }
    void setShowLog(bool value);
    int logTab() const { return int(m_logTab); }
    void setLogTab(int tab);
    static QStringList logTabs();
    bool showsCopy() const;
    int logCount() const;
    QAbstractItemModel *logLines() const { return m_logLines; }
    QAbstractItemModel *requests() const { return m_requests; }

    // The log, oldest first, one "time  message" line each, without a final line feed.
    static QString copyText(const QList<TunnelLogEntry> &newestFirst);
    // The address of an online URL text that may be opened: http or https only.
    static std::optional<QUrl> openableURL(const QString &text);

    // Start/Stop.
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void copyLog();
    Q_INVOKABLE void openOnlineURL();
    // A click on the header outside its controls.
    Q_INVOKABLE void toggleExpanded() { setShowLog(!m_showLog); }

signals:
    void statusChanged();
    void showLogChanged();
    void logTabChanged();
    void showsCopyChanged();
    void logCountChanged();

private:
    TunnelStatusLabel label() const;
    TunnelStatus status() const;
    void statusDidChange();

    TunnelManager &m_tunnels;
    Session &m_session;
    AppConfig &m_config;
    TunnelConfig m_tunnel;
    QPointer<TunnelProcess> m_process;
    TunnelStatus m_lastStatus;
    bool m_showLog = false;
    LogTab m_logTab = LogTab::log;
    TunnelLogLinesModel *m_logLines;
    RecentRequestsModel *m_requests;
};

// The tunnel list: one row per saved tunnel that has a process, in the manager's order.
// Rows keep their state while their tunnel stays in the list.
class TunnelsViewModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(TunnelManager *tunnels READ tunnels WRITE setTunnels NOTIFY sharedChanged)
    Q_PROPERTY(Session *session READ session WRITE setSession NOTIFY sharedChanged)
    Q_PROPERTY(AppConfig *config READ config WRITE setConfig NOTIFY sharedChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)
    Q_PROPERTY(int count READ count NOTIFY isEmptyChanged)
    // The screen's and its rows' fixed texts, by name.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    enum Role { RowRole = Qt::UserRole + 1, IdRole };

    explicit TunnelsViewModel(QObject *parent = nullptr);
    TunnelsViewModel(TunnelManager &tunnels, Session &session, AppConfig &config, QObject *parent = nullptr);

    TunnelManager *tunnels() const { return m_tunnels; }
    void setTunnels(TunnelManager *tunnels);
    Session *session() const { return m_session; }
    void setSession(Session *session);
    AppConfig *config() const { return m_config; }
    void setConfig(AppConfig *config);

    bool isEmpty() const;
    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    Q_INVOKABLE TunnelRowModel *row(int index) const;
    static QVariantMap texts();

signals:
    void isEmptyChanged();
    void sharedChanged();

private:
    void sync();
    void clear();

    QPointer<TunnelManager> m_tunnels;
    QPointer<Session> m_session;
    QPointer<AppConfig> m_config;
    QList<TunnelRowModel *> m_rows; // children of this object
};
