/*
 * Keeps tunnel definitions in a list and their process objects in a hash, matched by id, and
 * stores the definitions as one JSON array in QSettings. Construction loads both; adding and
 * removing change both and save, while starting and stopping leave the stored data alone.
 * Processes enter the hash through registerProcess() and leave it through forget(), so ownership
 * and signal forwarding are handled in those two places.
 */
#include "ViewModels/TunnelManager.h"

#include "Models/AppConfig.h"
#include "Services/RiviriveviBinaryLocator.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QWindow>

TunnelManager::TunnelManager(QObject *parent) : TunnelManager(std::make_unique<QSettings>(), parent) {}

TunnelManager::TunnelManager(std::unique_ptr<QSettings> settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    load();
    // Connected after the application's own handlers, so tunnels stopped while quitting
    // are waited for too. The windows go first, so the wait is out of sight.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [] {
            // An application without a GUI has no windows to hide and goes straight to the wait.
            if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
                for (QWindow *w : QGuiApplication::topLevelWindows())
                    w->hide();
                // The wait below blocks the event loop, so the hiding is processed now, before up
                // to 16 seconds pass.
                QCoreApplication::processEvents();
            }
            TunnelProcess::waitForStoppedChildren(quitGraceMs);
        });
}

// The processes go with this object; none of them signals its child.
TunnelManager::~TunnelManager() = default;

int TunnelManager::runningCount() const
{
    int n = 0;
    for (const TunnelProcess *p : m_processes)
        n += p->isRunning() ? 1 : 0;
    return n;
}

void TunnelManager::load()
{
    const QVariant stored = m_settings->value(QLatin1String(defaultsKey));
    if (!stored.isValid())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray());
    if (!document.isArray())
        return; // unreadable as a whole: an empty list, overwritten by the next save
    QList<TunnelConfig> loaded;
    for (const QJsonValue &element : document.array()) {
        if (auto config = TunnelConfig::fromJson(element))
            loaded.append(*config);
        else
            m_unreadable.append(element);
    }
    // Elements that could not be read are already kept in m_unreadable, so leaving here does not
    // lose them.
    if (loaded.isEmpty())
        return;
    m_configs = loaded;
    emit configsChanged();
    for (const TunnelConfig &config : std::as_const(m_configs))
        registerProcess(std::make_unique<TunnelProcess>(config), config.id);
}

void TunnelManager::save()
{
    QJsonArray array;
    for (const TunnelConfig &config : std::as_const(m_configs))
        array.append(config.toJson());
    // Unreadable elements go to the end: a stored A, x, B with x unreadable is written back as A,
    // B, x.
    for (const QJsonValue &element : std::as_const(m_unreadable))
        array.append(element);
    m_settings->setValue(QLatin1String(defaultsKey), QJsonDocument(array).toJson(QJsonDocument::Compact));
    m_settings->sync();
}

TunnelProcess *TunnelManager::registerProcess(std::unique_ptr<TunnelProcess> process, const QUuid &id)
{
    forget(id); // a later process under the same id takes its place
    TunnelProcess *p = process.release();
    // From here the Qt parent owns the process, so the released pointer is not leaked.
    p->setParent(this);
    m_processes.insert(id, p);
    connect(p, &TunnelProcess::changed, this, &TunnelManager::changed);
    emit processesChanged();
    emit changed();
    return p;
}

// Drops the process under id, if any: no more forwarding, and it is destroyed (its
// child, if one still runs, is left alone).
void TunnelManager::forget(const QUuid &id)
{
    // The entry leaves the hash before the object is deleted, so a lookup can't return a dying
    // process. No signal is sent here; both callers emit processesChanged themselves.
    TunnelProcess *p = m_processes.take(id);
    if (!p)
        return;
    disconnect(p, nullptr, this, nullptr);
    delete p;
}

void TunnelManager::addTunnel(const TunnelConfig &config)
{
    m_configs.append(config);
    emit configsChanged();
    registerProcess(std::make_unique<TunnelProcess>(config), config.id);
    save();
}

void TunnelManager::removeTunnel(const TunnelConfig &config)
{
    // Copied because config may refer to an element of m_configs, which removeIf() below destroys
    // or overwrites.
    const QUuid id = config.id;
    // Stopping comes before forget(), since deleting the process object would leave its child
    // running.
    if (TunnelProcess *p = m_processes.value(id))
        p->stop();
    if (m_processes.contains(id)) {
        forget(id);
        emit processesChanged();
    }
    if (m_configs.removeIf([&](const TunnelConfig &c) { return c.id == id; }) > 0)
        emit configsChanged();
    emit changed();
    save();
}

void TunnelManager::start(const TunnelConfig &config, const AppConfig &settings, const QString &apiKey)
{
    // A known id reuses its process, built from the definition given back then; the other fields
    // of config count just when a process has to be made. One made here is not added to m_configs
    // or saved.
    TunnelProcess *p = m_processes.value(config.id);
    if (!p)
        p = registerProcess(std::make_unique<TunnelProcess>(config), config.id);
    // Resolved on each start, so a changed path applies from the next one. A failed lookup is
    // reported on the tunnel's own process.
    if (const auto binary = RiviriveviBinaryLocator::resolve(settings.riviriveviBinaryPath()))
        p->start(*binary, settings.portalURL(), apiKey);
    else
        p->fail(QString::fromUtf8(notFoundMessage), QString::fromUtf8(notFoundHint));
}

void TunnelManager::start(const TunnelConfig &config, AppConfig *settings, const QString &apiKey)
{
    // Null settings make the call do nothing, not even register a process.
    if (settings)
        start(config, *settings, apiKey);
}

void TunnelManager::stopAll()
{
    // The processes stay registered, so the same tunnels can be started again.
    for (TunnelProcess *p : std::as_const(m_processes))
        p->stop();
}

QVariantList TunnelManager::configsForQml() const
{
    QVariantList list;
    for (const TunnelConfig &c : m_configs)
        list.append(QVariant::fromValue(c));
    return list;
}

QVariantMap TunnelManager::processesForQml() const
{
    QVariantMap map;
    // Ids become text because a QVariantMap has string keys. The map is a snapshot of pointers
    // still owned here, to be read again after processesChanged.
    for (auto it = m_processes.cbegin(); it != m_processes.cend(); ++it)
        map.insert(uuidText(it.key()), QVariant::fromValue(static_cast<QObject *>(it.value())));
    return map;
}
