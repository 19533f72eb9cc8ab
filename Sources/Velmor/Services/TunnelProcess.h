#pragma once

#include "Models/TunnelConfig.h"
#include "Models/TunnelLogEntry.h"
#include "Models/TunnelRequestLogEntry.h"
#include "Models/TunnelStatus.h"
#include "Services/RiviriveviEvent.h"
#include "Services/TunnelEntryModels.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class QProcess;

// Runs one tunnel's rivirivevi child and publishes what it reports: a status, a log and
// the recent visitor requests. Main thread only. At most one child is current; a stopped
// child is left to deregister its hostname and exit on its own, and nothing here ever
// kills a child (destroying this object included). Each child gets SIGTERM from the
// kernel should the application die, so none outlives it unsupervised.
class TunnelProcess : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the tunnel manager")
    Q_PROPERTY(QString id READ idText CONSTANT)
    Q_PROPERTY(TunnelConfig config READ config CONSTANT)
    Q_PROPERTY(TunnelStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY statusChanged)
    Q_PROPERTY(QList<TunnelLogEntry> log READ log NOTIFY logChanged)
    Q_PROPERTY(QList<TunnelRequestLogEntry> recentRequests READ recentRequests NOTIFY recentRequestsChanged)
    Q_PROPERTY(TunnelLogModel *logModel READ logModel CONSTANT)
    Q_PROPERTY(TunnelRequestModel *requestModel READ requestModel CONSTANT)

public:
    static constexpr qsizetype logCap = 500;
    static constexpr qsizetype requestCap = 200;

    explicit TunnelProcess(const TunnelConfig &config, QObject *parent = nullptr);
    ~TunnelProcess() override;

    QUuid id() const { return m_config.id; }
    QString idText() const { return m_config.idText(); }
    const TunnelConfig &config() const { return m_config; }
    const TunnelStatus &status() const { return m_status; }
    bool isRunning() const { return m_status.isRunning(); }
    // Newest first.
    const QList<TunnelLogEntry> &log() const { return m_log->entries(); }
    const QList<TunnelRequestLogEntry> &recentRequests() const { return m_requests->entries(); }
    TunnelLogModel *logModel() const { return m_log; }
    TunnelRequestModel *requestModel() const { return m_requests; }

    // Launches the child unless one is current. The key goes only into the child's
    // environment ("VELMOR_API_KEY"), never into its command line or the log.
    Q_INVOKABLE void start(const QString &binaryPath, const QString &portalURL, const QString &apiKey);
    // Sends the current child SIGTERM and forgets it; the tunnel is stopped at once.
    Q_INVOKABLE void stop();
    // Marks the tunnel failed without touching any child (no executable was found).
    void fail(const QString &message, const std::optional<QString> &hint);

    // Waits, at most msecs, for the children that stop() signalled to exit; true when none
    // is left. For the application's last moments: the kernel's SIGTERM at its death
    // would be a second signal to a child still releasing its hostname, and rivirivevi
    // ends at once on a second signal.
    static bool waitForStoppedChildren(int msecs);

    // The child's command line: subcommand, target, the hostname flag when there is a
    // hostname, the portal address and "--json".
    QStringList arguments(const QString &portalURL) const;

    // Where the readers deliver, on the main thread: complete lines of the child's
    // standard output (events, decoded by the reader) and of its standard error
    // (diagnostics), in order. handleOutputLines decodes here first.
    void handleDecodedLines(const QList<TunnelOutputLine> &lines);
    void handleOutputLines(const QStringList &lines);
    void handleErrorLines(const QStringList &lines);

signals:
    void statusChanged();
    void logChanged();
    void recentRequestsChanged();
    // After any of the three above.
    void changed();

private:
    struct Run;
    class Batch;

    void handleLine(const TunnelOutputLine &line, Batch &batch);
    void handleTermination(const QProcess *child, int status);
    void appendLog(const QString &message, TunnelLogLevel level);
    void setStatus(const TunnelStatus &status);

    TunnelConfig m_config;
    TunnelStatus m_status;
    TunnelLogModel *m_log;
    TunnelRequestModel *m_requests;
    QPointer<QProcess> m_child;   // the current child; parentless, it deletes itself once reaped
    std::shared_ptr<Run> m_run;   // the readers of the current child's two pipes
};
