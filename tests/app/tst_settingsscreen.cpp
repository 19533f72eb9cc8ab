// The settings screen: which executable a tunnel start would use, the portal submit, the
// account line and sign-out.
#include "Support/Palette.h"
#include "ViewModels/SettingsModel.h"

#include "AccountScreens.h"

#include <QDir>

// Drives SettingsModel on top of a fixture that owns the config, the session and the tunnels. The
// lookup tests control PATH and the configured path, then ask the model to resolve the executable
// again. The account tests submit a portal or sign out and check the effect on tunnels, keys and
// the account line together. The model has to be created after the session and destroyed before
// the fixture.
class SettingsScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountScreens> s;
    // Is handed plain pointers into the fixture, so it must not outlive it.
    std::unique_ptr<SettingsModel> settings;
    // PATH as it was at the start. Tests overwrite it for the whole process, and cleanup() puts it
    // back.
    QByteArray m_path;

    // Call this after the fixture has made its session: the pointers are taken as they are now,
    // and a session made later would not reach the model.
    void makeSettings()
    {
        settings = std::make_unique<SettingsModel>();
        settings->setConfig(s->config.get());
        settings->setSession(s->session.get());
        settings->setTunnels(s->tunnels.get());
    }
    // Creates a small script with the owner's execute bit set, since a plain file would not count
    // as an executable. Returns its full path in the fixture's directory.
    QString executable(const QString &name)
    {
        const QString path = s->dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return path;
    }

private slots:
    void initTestCase() { m_path = qgetenv("PATH"); }
    void init() { s = std::make_unique<AccountScreens>(); }
    // Runs after every test and data row, also after a failed one. The model goes first because it
    // points into the fixture.
    void cleanup()
    {
        settings.reset();
        s.reset();
        qputenv("PATH", m_path);
    }

    // The temporary directory is not known when the table is built, so "$exe" and "$path" stand
    // for paths that the test fills in. A configured path wins if it exists; otherwise PATH is
    // searched, as if nothing had been configured.
    void executableLine_data()
    {
        QTest::addColumn<QString>("configured"); // "$exe": an executable that exists
        QTest::addColumn<bool>("onPath");        // a "velmor" on the only PATH directory
        QTest::addColumn<QString>("expected");   // "$exe", "$path" or "" for none found
        QTest::newRow("configured path that exists") << "$exe" << true << "$exe";
        QTest::newRow("configured path missing, found on PATH") << "/nowhere/rivirivevi" << true << "$path";
        QTest::newRow("configured path missing, none anywhere") << "/nowhere/rivirivevi" << false << "";
        QTest::newRow("no configured path, found on PATH") << "" << true << "$path";
        QTest::newRow("no configured path, none anywhere") << "" << false << "";
    }

    void executableLine()
    {
        QFETCH(QString, configured);
        QFETCH(bool, onPath);
        QFETCH(QString, expected);
        // The fixed install places must not decide this test.
        for (const char *fixed : {"/usr/local/bin/velmor", "/usr/local/bin/rivirivevi", "/opt/homebrew/bin/velmor",
                                  "/opt/homebrew/bin/rivirivevi"})
            if (QFileInfo(QString::fromLatin1(fixed)).isExecutable())
                QSKIP("an executable is installed in a fixed place");
        // Lies outside the bin directory that becomes PATH, so it can be found only through the
        // configured path.
        const QString exe = executable(QStringLiteral("my-rivirivevi"));
        QDir(s->dir.path()).mkpath(QStringLiteral("bin"));
        const QString pathDir = s->dir.filePath(QStringLiteral("bin"));
        const QString onPathExe = pathDir + QStringLiteral("/velmor");
        // The script is made in the fixture's directory and then moved into bin. Without this step
        // bin stays empty and the search on PATH finds nothing.
        if (onPath)
            QFile::rename(executable(QStringLiteral("velmor")), onPathExe);
        qputenv("PATH", pathDir.toLocal8Bit());
        s->config->setRiviriveviBinaryPath(configured == u"$exe" ? exe : configured);
        s->makeSession();
        makeSettings();

        QVERIFY(!settings->binaryFound()); // nothing looked up before the screen shows
        settings->refreshResolvedBinary();
        // Example: a configured path that is missing, with onPath true, expects "$path", so the
        // line must read "Using: " followed by the full path of bin/velmor.
        const QString want = expected == u"$exe" ? exe : expected == u"$path" ? onPathExe : QString();
        QCOMPARE(settings->resolvedBinary(), want);
        if (want.isEmpty()) {
            QCOMPARE(settings->binaryStatusText(), QStringLiteral("No rivirivevi/velmor binary found."));
            QCOMPARE(settings->binaryStatusColor(), Palette::red());
        } else {
            QCOMPARE(settings->binaryStatusText(), QStringLiteral("Using: ") + want);
            QVERIFY(settings->binaryStatusColor() != Palette::red());
        }

        // Searched afresh on "Re-check": an executable installed meanwhile is found.
        if (want.isEmpty()) {
            // Moves an executable into the directory that PATH already names, so a fresh search is
            // all it takes to find it.
            QFile::rename(executable(QStringLiteral("velmor")), onPathExe);
            settings->refreshResolvedBinary();
            QCOMPARE(settings->resolvedBinary(), onPathExe);
        }
    }

    void editingThePathDoesNotChangeTheLineUntilRecheck()
    {
        qputenv("PATH", "/nonexistent");
        const QString exe = executable(QStringLiteral("my-rivirivevi"));
        s->makeSession();
        makeSettings();
        settings->refreshResolvedBinary();
        QVERIFY(!settings->binaryFound());
        // The path is valid at once, but the model keeps its last result until it is asked again.
        // The line therefore describes the last lookup and not the text being typed.
        s->config->setRiviriveviBinaryPath(exe);
        QVERIFY(!settings->binaryFound());
        settings->refreshResolvedBinary();
        QCOMPARE(settings->resolvedBinary(), exe);
    }

    void portalSubmitStopsTunnelsAndSwitchesKeys()
    {
        // Kept for the end of the test, when the config already holds another address.
        const QString oldPortal = s->config->portalURL();
        s->sessionWithAccount(200, annAccount, QStringLiteral("vk_old"));
        TunnelProcess &online = s->addTunnel(QStringLiteral("web"));
        AccountScreens::setStatus(online, TunnelStatus::Kind::online);
        makeSettings();
        QCOMPARE(settings->accountLine(), QStringLiteral("Signed in as ann@example.org"));

        // The same address again: tunnels stop again and the account is fetched again.
        settings->submitPortal();
        QCOMPARE(online.status().kind(), TunnelStatus::Kind::stopped);
        QCOMPARE(*s->session->apiKey(), QStringLiteral("vk_old"));
        // Polls, because the fetch is still running when submitPortal() returns.
        QTRY_COMPARE(s->accountFetches(), 1);

        // Another portal with a key of its own: the session switches to it.
        HttpStub other;
        other.on("GET /v1/account", 200, R"({"id":8,"name":"Bo","email":"bo@example.org"})");
        s->storeKey(other.baseURL(), QStringLiteral("vk_other"));
        // The first submit left the tunnel stopped, so it is set to another state to make the
        // second stop visible.
        AccountScreens::setStatus(online, TunnelStatus::Kind::connecting);
        s->config->setPortalURL(other.baseURL());
        QCOMPARE(*s->session->apiKey(), QStringLiteral("vk_old")); // typing alone changes nothing
        QCOMPARE(online.status().kind(), TunnelStatus::Kind::connecting);
        settings->submitPortal();
        QCOMPARE(online.status().kind(), TunnelStatus::Kind::stopped);
        // The key has switched by the time submitPortal() returns, while the account line follows
        // once the new portal has replied.
        QCOMPARE(*s->session->apiKey(), QStringLiteral("vk_other"));
        QTRY_COMPARE(settings->accountLine(), QStringLiteral("Signed in as bo@example.org"));
        // The new portal must be asked with its own key; vk_old must not be sent there.
        QCOMPARE(other.requests("GET /v1/account").first().headers.value("authorization"),
                 QByteArray("Bearer vk_other"));

        // A portal without a stored key signs the window out; the old key stays stored.
        s->config->setPortalURL(QStringLiteral("https://elsewhere.example"));
        settings->submitPortal();
        QVERIFY(!s->session->hasAPIKey());
        QVERIFY(s->keyStored(oldPortal));
        QCOMPARE(settings->accountLine(), QStringLiteral("Not signed in"));
    }

    // A 401 leaves the rejected key in place, so signing out still has work to do: it stops the
    // tunnels and deletes the key from both the session and the keyring.
    void signOutStopsTunnelsEvenWhenExpired()
    {
        s->sessionWithAccount(401, "{}");
        TunnelProcess &running = s->addTunnel(QStringLiteral("web"));
        // Reconnecting and not online, to show that a tunnel between connections is stopped as
        // well.
        AccountScreens::setStatus(running, TunnelStatus::Kind::reconnecting);
        makeSettings();
        QCOMPARE(settings->accountLine(), QStringLiteral("Session expired"));
        settings->signOut();
        QCOMPARE(running.status().kind(), TunnelStatus::Kind::stopped);
        QVERIFY(!s->session->hasAPIKey());
        QVERIFY(!s->keyStored(s->config->portalURL()));
    }

    // A key is stored but no account has been fetched, so the line must claim neither signed in
    // nor signed out, and there is no plan to show yet.
    void accountLineWhileChecking()
    {
        s->makeSession(QStringLiteral("vk_1"));
        makeSettings();
        QCOMPARE(settings->accountLine(), QStringLiteral("Checking sign-in…"));
        QVERIFY(!settings->hasPlan());
    }
};

QTEST_MAIN(SettingsScreenTest)
#include "tst_settingsscreen.moc"
