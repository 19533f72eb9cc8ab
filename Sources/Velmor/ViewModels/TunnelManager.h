#pragma once

#include "Models/TunnelConfig.h"
#include "Services/TunnelProcess.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AppConfig;
class QSettings;

// The user's tunnels: the saved definitions, in the order they were added, and one
// TunnelProcess each. The only way the screens add, remove, start and stop tunnels; any
// change of any tunnel is re-announced as changed(). Main thread only. Saved tunnels are
// loaded at creation and never started on their own.
class TunnelManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one shared instance, made by the application")
    Q_PROPERTY(QVariantList configs READ configsForQml NOTIFY configsChanged)
    Q_PROPERTY(QVariantMap processes READ processesForQml NOTIFY processesChanged)
    Q_PROPERTY(int runningCount READ runningCount NOTIFY changed)

public:
    static constexpr const char *defaultsKey = "savedTunnels";
    static constexpr const char *notFoundMessage = "Velmor CLI not found";
    static constexpr const char *notFoundHint = "Set a custom path in Settings, or install it from the portal's download page.";
    // How long a quitting application waits for stopped tunnels to release their
    // hostnames (rivirivevi takes up to about 10 s to deregister and 5 s to stop its servers).
    static constexpr int quitGraceMs = 16000;

    // Over the application's default QSettings.
    explicit TunnelManager(QObject *parent = nullptr);
    // Over the given store (a test's own file).
    explicit TunnelManager(std::unique_ptr<QSettings> settings, QObject *parent = nullptr);
    ~TunnelManager() override;

    const QList<TunnelConfig> &configs() const { return m_configs; }
    const QHash<QUuid, TunnelProcess *> &processes() const { return m_processes; }
    Q_INVOKABLE TunnelProcess *process(const QUuid &id) const { return m_processes.value(id); }
    Q_INVOKABLE TunnelProcess *processFor(const QString &id) const { return process(QUuid::fromString(id)); }
    // How many tunnels count as running.
    int runningCount() const;

    Q_INVOKABLE void addTunnel(const TunnelConfig &config);
    // Only the id is used.
    Q_INVOKABLE void removeTunnel(const TunnelConfig &config);
    void start(const TunnelConfig &config, const AppConfig &settings, const QString &apiKey);
    Q_INVOKABLE void start(const TunnelConfig &config, AppConfig *settings, const QString &apiKey);
    Q_INVOKABLE void stopAll();

signals:
    void configsChanged();
    void processesChanged();
    // Any change of the lists or of any tunnel's status, log or requests.
    void changed();

private:
    void load();
    void save();
    TunnelProcess *registerProcess(std::unique_ptr<TunnelProcess> process, const QUuid &id);
    void forget(const QUuid &id);
    QVariantList configsForQml() const;
    QVariantMap processesForQml() const;

    std::unique_ptr<QSettings> m_settings;
    QList<TunnelConfig> m_configs;
    QHash<QUuid, TunnelProcess *> m_processes; // owned: children of this object
    // Stored elements this version cannot read (a newer version's record, a hand edit):
    // written back unchanged on every save, so they are never lost.
    QJsonArray m_unreadable;
};
