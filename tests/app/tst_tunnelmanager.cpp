// The tunnel manager over its own settings file, with the scripted stand-in for
// rivirivevi; and the places searched for the executable.
#include "FreshConfig.h"
#include "ScriptedChildRun.h"
#include "Services/RiviriveviBinaryLocator.h"
#include "ViewModels/TunnelManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Each call makes a new id, so two configs are different tunnels even with the same name and
// target. Keep the returned value to look the tunnel up later.
TunnelConfig tunnel(const QString &name, TunnelKind kind = TunnelKind::port, const QString &target = "3000")
{
    return {QUuid::createUuid(), name, kind, target, {}};
}

const QString onlineLine = QStringLiteral("out {\"event\":\"status\",\"state\":\"online\",\"url\":\"https:/" "/a.t\"}");

// With executable set to false the file exists but has no execute permission, which is the case
// the locator has to pass over. The parent directory must exist already, as opening the file does
// not create it.
void makeExecutable(const QString &path, bool executable = true)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    f.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                : QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

// The tests share one directory, and with it one settings file, which is deleted before each test.
// Managers write that file while stored() and store() go through QSettings objects of their own,
// so the checks see what was saved and not what a manager holds in memory. Child scripts and
// marker files live in the same directory and need different names for that reason.
class TunnelManagerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString settingsFile() const { return m_dir.filePath("tunnels.ini"); }
    // Every call makes a new object and gives it to the caller, so a manager can own its settings.
    // QSettings objects in one process that name the same file see each other's changes at once,
    // which lets a test read while a manager is alive.
    std::unique_ptr<QSettings> settings() const
    {
        return std::make_unique<QSettings>(settingsFile(), QSettings::IniFormat);
    }
    // A missing or unparsable value gives an empty array here, so a test that cares about the
    // difference has to read the raw value.
    QJsonArray stored() const
    {
        return QJsonDocument::fromJson(settings()->value("savedTunnels").toByteArray()).array();
    }
    void store(const QJsonArray &array) const
    {
        settings()->setValue("savedTunnels", QJsonDocument(array).toJson());
    }

private slots:
    void init() { QFile::remove(settingsFile()); }

    void persistsAcrossARestart()
    {
        const TunnelConfig a = tunnel("Web"), b = tunnel("Site", TunnelKind::folder, "/srv/site");
        {
            // The inner scope destroys the first manager before the second is made, as a restart
            // would.
            TunnelManager m(settings());
            QSignalSpy configs(&m, &TunnelManager::configsChanged);
            m.addTunnel(a);
            m.addTunnel(b);
            QCOMPARE(configs.size(), 2);
            QCOMPARE(m.processes().size(), 2);
        }
        const QJsonArray saved = stored();
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved.at(0).toObject(), a.toJson());
        QCOMPARE(saved.at(1).toObject().value("id").toString(), b.idText());

        TunnelManager again(settings());
        // The order of adding is kept as well as the contents.
        QCOMPARE(again.configs(), (QList<TunnelConfig>{a, b}));
        for (const TunnelConfig &c : again.configs()) {
            TunnelProcess *p = again.process(c.id);
            QVERIFY(p);
            // Only the configs are saved; status and log start afresh with each manager.
            QCOMPARE(p->status(), TunnelStatus::stopped());
            QVERIFY(p->log().isEmpty());
        }
        // Looking up by the id's text must give the very same object as looking up by the id, not
        // a second process.
        QCOMPARE(again.processFor(a.idText()), again.process(a.id));
    }

    void unreadableElementsAreKept()
    {
        const TunnelConfig good1 = tunnel("One"), good2 = tunnel("Two");
        QJsonObject noTarget = tunnel("Bad").toJson();
        // Two ways of being unreadable: this element lacks a required field, while the next has a
        // kind the program does not know and an extra field. Both must survive a save unaltered,
        // including that extra field.
        noTarget.remove("target");
        QJsonObject newer = tunnel("Newer").toJson();
        newer.insert("kind", "ssh");
        newer.insert("port", 22);
        store({good1.toJson(), noTarget, good2.toJson(), newer, "hand edit"});

        TunnelManager m(settings());
        QCOMPARE(m.configs(), (QList<TunnelConfig>{good1, good2}));
        QCOMPARE(m.processes().size(), 2);

        const TunnelConfig added = tunnel("Three");
        m.addTunnel(added);
        // A save writes the readable tunnels first, in list order, and then the elements it could
        // not read in their former order. The bad element that sat between One and Two therefore
        // moves behind Three.
        QCOMPARE(stored(), (QJsonArray{good1.toJson(), good2.toJson(), added.toJson(), noTarget, newer, "hand edit"}));
        m.removeTunnel(good1);
        QCOMPARE(stored(), (QJsonArray{good2.toJson(), added.toJson(), noTarget, newer, "hand edit"}));
    }

    void unreadableValueIsAnEmptyList()
    {
        settings()->setValue("savedTunnels", QByteArray("not json"));
        TunnelManager m(settings());
        QVERIFY(m.configs().isEmpty());
        QCOMPARE(settings()->value("savedTunnels").toByteArray(), QByteArray("not json")); // untouched until a save
        const TunnelConfig t = tunnel("New");
        m.addTunnel(t);
        // The first save replaces the unreadable text as a whole; unlike single array elements,
        // nothing of it is carried over.
        QCOMPARE(stored(), QJsonArray{t.toJson()});
    }

    void removingARunningTunnel()
    {
        QTemporaryDir configDir;
        auto config = freshConfig(configDir);
        config->setRiviriveviBinaryPath(ScriptedChildRun::binary());
        const QString gotTerm = m_dir.filePath("removed-got-term");
        // The marker file is touched only after the wait and the sleep, so it appears only if the
        // child is left to run its script to the end. Killing it at once would leave no file.
        ScriptedChildRun run(m_dir, "removed", {onlineLine, "wait", "sleep 200", "touch " + gotTerm, "exit 0"});
        run.prepare();

        TunnelManager m(settings());
        const TunnelConfig keep = tunnel("Keep"), gone = tunnel("Gone");
        m.addTunnel(keep);
        m.addTunnel(gone);
        m.start(gone, *config, "k");
        TunnelProcess *p = m.process(gone.id);
        QVERIFY(QTest::qWaitFor([&] { return p->status().kind() == TunnelStatus::Kind::online; }, 10000));
        QCOMPARE(m.runningCount(), 1);

        QStringList lastLog;
        // Copies the log while the process object is still there. After the removal the manager no
        // longer hands the object out, so p is not used again below.
        connect(p, &TunnelProcess::logChanged, this, [&] { lastLog = logTexts(p->log()); });
        // Created after the tunnel came online, so it does not count the changes made by starting.
        QSignalSpy changed(&m, &TunnelManager::changed);
        m.removeTunnel(gone);
        QCOMPARE(lastLog.value(0), QStringLiteral(u"Stopping tunnel…"));
        QCOMPARE(m.configs(), QList<TunnelConfig>{keep});
        QVERIFY(!m.process(gone.id));
        QCOMPARE(stored(), QJsonArray{keep.toJson()});
        QVERIFY(changed.size() >= 1);
        QCOMPARE(m.runningCount(), 0);
        QVERIFY(waitForFile(gotTerm)); // signalled, then left to finish on its own
    }

    void startsFromAConfigOutsideTheList()
    {
        QTemporaryDir configDir;
        auto config = freshConfig(configDir);
        config->setRiviriveviBinaryPath(ScriptedChildRun::binary());
        ScriptedChildRun run(m_dir, "outside", {"exit 0"});
        run.prepare();
        TunnelManager m(settings());
        const TunnelConfig t = tunnel("Unsaved");
        // Starting makes a process for a config the manager has not seen, but does not add it to
        // the list or write the settings.
        m.start(t, *config, "k");
        QVERIFY(m.process(t.id));
        QVERIFY(m.configs().isEmpty());
        QVERIFY(!settings()->contains("savedTunnels"));
        QVERIFY(run.started());
    }

    void noExecutableAnywhere()
    {
        QTemporaryDir configDir, emptyPath;
        auto config = freshConfig(configDir);
        // A configured path that does not exist must not end the search by itself, so PATH is
        // pointed at an empty directory as well. The fixed places such as /usr/local/bin are still
        // searched; the test needs a machine without the program there.
        config->setRiviriveviBinaryPath(m_dir.filePath("missing/rivirivevi"));
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(emptyPath.path()));
        TunnelManager m(settings());
        const TunnelConfig t = tunnel("Web");
        m.addTunnel(t);
        m.start(t, *config, "k");
        TunnelProcess *p = m.process(t.id);
        const TunnelStatus notFound =
            TunnelStatus::failed("Velmor CLI not found",
                                 QString("Set a custom path in Settings, or install it from the portal's download page."));
        QCOMPARE(p->status(), notFound);
        // Only the message is logged; the advice on what to do is kept in the status as its hint.
        QCOMPARE(logTexts(p->log()), QStringList{"Velmor CLI not found"});
        QCOMPARE(p->log().first().level, TunnelLogLevel::error);
        // A second start searches again and logs again, even though the resulting status equals
        // the one before.
        m.start(t, *config, "k");
        QCOMPARE(p->status(), notFound);
        QCOMPARE(p->log().size(), 2);
        // The variable belongs to the whole test process, so later tests would otherwise search
        // the empty directory.
        qputenv("PATH", savedPath);
    }

    void stopAllStopsRunningAndFailed()
    {
        QTemporaryDir configDir;
        auto config = freshConfig(configDir);
        config->setRiviriveviBinaryPath(ScriptedChildRun::binary());
        ScriptedChildRun run(m_dir, "stopall", {onlineLine, "wait", "exit 0"});
        run.prepare();
        TunnelManager m(settings());
        const TunnelConfig running = tunnel("Running"), failed = tunnel("Failed");
        m.addTunnel(running);
        m.addTunnel(failed);
        // Puts the tunnel in the failed state directly, with no child behind it, so stopAll has
        // nothing to signal for it.
        m.process(failed.id)->fail("broken", std::nullopt);
        m.start(running, *config, "k");
        QVERIFY(QTest::qWaitFor([&] { return m.process(running.id)->isRunning(); }, 10000));
        // Taken after both tunnels were added, to show that stopping does not alter the saved
        // list.
        const QByteArray before = settings()->value("savedTunnels").toByteArray();

        m.stopAll();
        for (const TunnelConfig &c : {running, failed})
            QCOMPARE(m.process(c.id)->status(), TunnelStatus::stopped());
        // Only the tunnel with a child logs that it is stopping; the failed one goes to stopped
        // without a new entry.
        QCOMPARE(logTexts(m.process(running.id)->log()).count(QStringLiteral(u"Stopping tunnel…")), 1);
        QCOMPARE(logTexts(m.process(failed.id)->log()), QStringList{"broken"});
        QCOMPARE(settings()->value("savedTunnels").toByteArray(), before);
        // The status turns to stopped at once, but the child ends later. Its exit line is waited
        // for here, while the manager and the process object still exist.
        QVERIFY(QTest::qWaitFor([&] { return logTexts(m.process(running.id)->log()).contains("rivirivevi exited"); }, 10000));
    }

    void changesOfAnyTunnelAreForwarded()
    {
        TunnelManager m(settings());
        const TunnelConfig a = tunnel("A");
        m.addTunnel(a);
        QSignalSpy changed(&m, &TunnelManager::changed);
        // A plain line changes only the log and the request below changes only the request list;
        // the manager passes on one signal for either.
        m.process(a.id)->handleOutputLines({"hello"});
        QCOMPARE(changed.size(), 1);
        m.process(a.id)->handleOutputLines({"{\"event\":\"request\"}"});
        QCOMPARE(changed.size(), 2);
    }

    void locatorOrder()
    {
        // The PATH value mixes two absolute directories with empty, relative and dotted entries.
        // Only /first and /second remain, and the trailing slash of the latter does not lead to a
        // double one.
        const QStringList got = RiviriveviBinaryLocator::candidates("/custom/velmor", "/app/bin",
                                                                    "/first::/second/:relative:./dot:");
        // The order decides which program wins: the configured path, the application's folder, the
        // fixed places and then PATH. The fixed places try velmor in both directories before
        // rivirivevi, while PATH tries both names in one directory before going on to the next.
        QCOMPARE(got, (QStringList{"/custom/velmor", "/app/bin/rivirivevi", "/usr/local/bin/velmor",
                                   "/opt/homebrew/bin/velmor", "/usr/local/bin/rivirivevi",
                                   "/opt/homebrew/bin/rivirivevi", "/first/velmor", "/first/rivirivevi",
                                   "/second/velmor", "/second/rivirivevi"}));
        // Empty arguments add no candidates, which leaves two names in each of the two fixed
        // directories.
        QCOMPARE(RiviriveviBinaryLocator::candidates("", "", "").size(), 4);
    }

    void locatorLooksBesideTheRunningProgram()
    {
        // An application folder holding the program and a rivirivevi, as in the build tree.
        QTemporaryDir app;
        // The program is copied so that the folder it runs from is one the test controls and can
        // hold a rivirivevi next to it.
        QVERIFY(QFile::copy(TUNNEL_HOST_BIN, app.filePath("Velmor")));
        makeExecutable(app.filePath("rivirivevi"));
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty PATH in the child's environment keeps an installed copy from being found by
        // that route.
        env.insert("PATH", "");
        host.setProcessEnvironment(env);
        host.start(app.filePath("Velmor"), {"--locate"});
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.readAllStandardOutput().trimmed(), QFile::encodeName(app.filePath("rivirivevi")));
    }

    void locatorFindsTheFirstExecutable()
    {
        QTemporaryDir root;
        QDir(root.path()).mkpath("app");
        QDir(root.path()).mkpath("p1/velmor"); // a directory is not an executable
        QDir(root.path()).mkpath("p2");
        QDir(root.path()).mkpath("cwd");
        makeExecutable(root.filePath("p1/rivirivevi"), false);
        makeExecutable(root.filePath("p2/rivirivevi"));
        // A decoy that would be found if an empty or relative PATH entry were taken to mean the
        // current folder.
        makeExecutable(root.filePath("cwd/velmor"));
        const QString path = root.filePath("p1") + ":" + root.filePath("p2");
        // Joins the two steps of the search, listing and choosing, with explicit arguments, so the
        // process's real PATH plays no part until the end of the test.
        const auto find = [&](const QString &configured, const QString &app, const QString &pathValue) {
            return RiviriveviBinaryLocator::firstExecutable(
                RiviriveviBinaryLocator::candidates(configured, app, pathValue));
        };
        // Only on PATH: the first directory's entries are not executable files.
        QCOMPARE(find("", root.filePath("app"), path), root.filePath("p2/rivirivevi"));
        // A configured path that does not exist is passed over; the application's folder comes next.
        makeExecutable(root.filePath("app/rivirivevi"));
        QCOMPARE(find(root.filePath("nothing-here"), root.filePath("app"), path), root.filePath("app/rivirivevi"));
        // A configured path that can be run wins over the application's folder, which by now holds
        // an executable too.
        QCOMPARE(find(root.filePath("p2/rivirivevi"), root.filePath("app"), path), root.filePath("p2/rivirivevi"));
        // Empty and relative PATH entries never pick up what the current folder holds.
        QDir::setCurrent(root.filePath("cwd"));
        // With the bad entries dropped only the fixed places are left, so the empty result also
        // relies on neither of them holding the program.
        QCOMPARE(find("", "", ":.:velmor-dir:"), std::nullopt);

        // The whole search, through the process's own PATH.
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(path));
        // resolve takes only the configured path and reads PATH itself, so the variable has to be
        // set before this call.
        QCOMPARE(RiviriveviBinaryLocator::resolve(""), root.filePath("p2/rivirivevi"));
        qputenv("PATH", savedPath);
        // The current folder lies inside root, which is deleted when the test returns; moving out
        // first leaves later tests with a folder that exists.
        QDir::setCurrent(QDir::tempPath());
    }
};

QTEST_GUILESS_MAIN(TunnelManagerTest)
#include "tst_tunnelmanager.moc"
