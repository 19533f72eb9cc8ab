#pragma once

#include "Models/AppConfig.h"
#include "Services/TunnelProcess.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The shared objects behind the account screens (settings, session over an in-memory
// keyring and a stub portal with a settable clock, tunnel manager over its own store)
// and ways to put a tunnel into any status without a network.
struct AccountScreens {
    static inline const QString service = QStringLiteral("dev.velmor.Velmor");

    QTemporaryDir dir;
    std::unique_ptr<AppConfig> config;
    std::shared_ptr<FakeKeychain> keys = std::make_shared<FakeKeychain>();
    std::unique_ptr<HttpStub> portal = std::make_unique<HttpStub>();
    QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
    std::unique_ptr<Session> session;
    std::unique_ptr<TunnelManager> tunnels;

    AccountScreens()
    {
        config = freshConfig(dir);
        config->setPortalURL(portal->baseURL());
        const QString store = dir.filePath(QStringLiteral("tunnels.ini"));
        QFile::remove(store);
        tunnels = std::make_unique<TunnelManager>(std::make_unique<QSettings>(store, QSettings::IniFormat));
    }

    void storeKey(const QString &portalURL, const QString &key)
    {
        keys->items.insert(FakeKeychain::slot(service, portalURL), key.toUtf8());
    }
    bool keyStored(const QString &portalURL) const
    {
        return keys->items.contains(FakeKeychain::slot(service, portalURL));
    }

    // A session over the current keyring; with a key when `key` is not empty.
    Session &makeSession(const QString &key = {})
    {
        if (!key.isEmpty())
            storeKey(config->portalURL(), key);
        session = std::make_unique<Session>(*config, KeychainStore(service, keys), [this] { return now; });
        return *session;
    }

    // A session whose account was fetched with this reply (status 200: signed in; 401:
    // expired; another: unreachable).
    Session &sessionWithAccount(int status, const QByteArray &body, const QString &key = QStringLiteral("vk_1"))
    {
        portal->on("GET /v1/account", status, body);
        makeSession(key);
        await(session->refreshAccount());
        portal->clearRequests();
        return *session;
    }

    int accountFetches() const { return int(portal->requests("GET /v1/account").size()); }

    TunnelProcess &addTunnel(const QString &name, const QString &target = QStringLiteral("8080"))
    {
        TunnelConfig tunnel;
        tunnel.id = QUuid::createUuid();
        tunnel.name = name;
        tunnel.kind = TunnelKind::port;
        tunnel.target = target;
        tunnels->addTunnel(tunnel);
        return *tunnels->process(tunnel.id);
    }

    // The status the child's events give, as if a child had printed them.
    static void setStatus(TunnelProcess &process, TunnelStatus::Kind kind)
    {
        switch (kind) {
        case TunnelStatus::Kind::stopped:
            process.handleOutputLines({QString::fromUtf8(R"({"event":"status","state":"disconnected"})")});
            break;
        case TunnelStatus::Kind::connecting:
            process.handleOutputLines({QString::fromUtf8(R"({"event":"status","state":"connecting"})")});
            break;
        case TunnelStatus::Kind::waitingForService:
            process.handleOutputLines({QString::fromUtf8(R"({"event":"status","state":"waiting_for_service"})")});
            break;
        case TunnelStatus::Kind::online:
            process.handleOutputLines(
                {QString::fromUtf8(R"({"event":"status","state":"online","url":"https://a.example"})")});
            break;
        case TunnelStatus::Kind::reconnecting:
            process.handleOutputLines({QString::fromUtf8(R"({"event":"status","state":"reconnecting","attempt":2})")});
            break;
        case TunnelStatus::Kind::failed:
            process.fail(QStringLiteral("broken"), std::nullopt);
            break;
        }
        QCOMPARE_EQ(process.status().kind(), kind);
    }

    // A stand-in for rivirivevi: records its arguments and API key, reports online and
    // stays until it is told to stop.
    QString fakeChild()
    {
        const QString path = dir.filePath(QStringLiteral("fake-rivirivevi"));
        QFile script(path);
        if (!script.exists()) {
            script.open(QIODevice::WriteOnly);
            script.write("#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" > \"$0.args\"\n"
                         "printf '%s' \"$VELMOR_API_KEY\" > \"$0.key\"\n"
                         "echo '{\"event\":\"status\",\"state\":\"online\",\"url\":\"https://t.example\"}'\n"
                         "trap 'exit 0' TERM\n"
                         "while :; do sleep 0.05; done\n");
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return path;
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }
};

inline const QByteArray annAccount = R"({"id":7,"name":"Ann Lee","email":"ann@example.org"})";
