#pragma once

#include "FakeKeychain.h"

#include "Models/AppConfig.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

// What the tests of the tunnel screens share: a child that stays up until it is stopped
// (enough for "started"), a tunnel manager over its own settings file and a session over
// a fake keyring.

// The idle child's path, written into dir.
inline QString writeIdleChild(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("child.sh"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the idle child");
    script.write("#!/bin/sh\nexec sleep 30\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A manager without saved tunnels.
inline std::unique_ptr<TunnelManager> freshTunnelManager(const QTemporaryDir &dir)
{
    const QString saved = dir.filePath(QStringLiteral("tunnels.ini"));
    QFile::remove(saved);
    return std::make_unique<TunnelManager>(std::make_unique<QSettings>(saved, QSettings::IniFormat));
}

// A session for the config's portal address, with a key in the keyring or without one.
inline std::unique_ptr<Session> fakeSession(AppConfig &config, const std::shared_ptr<FakeKeychain> &keys, bool withKey)
{
    const QString service = QStringLiteral("dev.velmor.Velmor");
    keys->items.clear();
    if (withKey)
        keys->items.insert(FakeKeychain::slot(service, config.portalURL()), "vk_tunnels");
    return std::make_unique<Session>(config, KeychainStore(service, keys), Session::Clock());
}
