/*
 * Wires a settings file, a fake keyring and a local HTTP stub into a session and its portal store,
 * so a suite can script replies on portal and drive store. The JSON helpers below build the bodies
 * for those replies: one record with defaults, or a list of records. The stub starts listening
 * when it is constructed, which is why its address is known by the time the constructor body runs.
 */
#pragma once

#include "Models/AppConfig.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

// A signed-in session and its portal store over a local stub portal, for the view-model
// suites; each test builds a fresh one.
struct StubbedStore {
    // The order of the members matters: config is built from dir, and destruction runs backwards,
    // so store and session go before the config, keyring and stub they were built over.
    QTemporaryDir dir;
    std::unique_ptr<AppConfig> config = freshConfig(dir);
    std::shared_ptr<FakeKeychain> keys = std::make_shared<FakeKeychain>();
    HttpStub portal;
    std::unique_ptr<Session> session;
    std::unique_ptr<PortalStore> store;

    StubbedStore()
    {
        config->setPortalURL(portal.baseURL());
        // The key must be in place under the configured address before the session is created;
        // setting the address first makes both use the stub's.
        keys->items.insert(FakeKeychain::slot(QStringLiteral("dev.velmor.Velmor"), config->portalURL()), "vk_lists");
        session = std::make_unique<Session>(*config, KeychainStore(QStringLiteral("dev.velmor.Velmor"), keys),
                                            Session::Clock());
        store = std::make_unique<PortalStore>(*session);
    }
};

// Records as the portal sends them; members of `extra` (a JSON object's text) are added
// or replace the defaults.
inline QByteArray recordJson(QJsonObject record, const QByteArray &extra)
{
    // Text that is not a JSON object yields an empty object, so a typo in extra silently leaves
    // the defaults.
    const QJsonObject more = QJsonDocument::fromJson(extra.isEmpty() ? QByteArray("{}") : extra).object();
    for (auto it = more.begin(); it != more.end(); ++it)
        record.insert(it.key(), it.value());
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// For example, an extra of {"notes":"x"} changes only the notes and keeps the other defaults.
inline QByteArray endpointJson(qint64 id, const QString &host, const QByteArray &extra = "")
{
    return recordJson({{"id", id}, {"hostname", host}, {"notes", ""}, {"ephemeral", false},
                       {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                      extra);
}

inline QByteArray domainJson(qint64 id, const QString &name, const QByteArray &extra = "")
{
    return recordJson({{"id", id}, {"domain", name}, {"domain_type", "zone"}, {"status", "pending"},
                       {"stage", "dns"}, {"created_at", "2026-01-01T00:00:00Z"},
                       {"updated_at", "2026-01-01T00:00:00Z"}},
                      extra);
}

inline QByteArray jsonList(const QList<QByteArray> &items)
{
    // The items must already be JSON text; an empty list gives "[]".
    return "[" + items.join(',') + "]";
}
