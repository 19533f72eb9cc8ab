// One tunnel's child, with a scripted stand-in for rivirivevi: its command line and
// environment, its output, its exit, and stopping it without killing it.
#include "ScriptedChildRun.h"
#include "Services/TunnelProcess.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Has a path as well as a host, and the command line must pass it on unchanged.
const QString portal = QStringLiteral("https://portal.test/base");
const QString onlineLine =
    QStringLiteral("out {\"event\":\"status\",\"state\":\"online\",\"url\":\"https:/" "/a.t\",\"hostname\":\"a.t\"}");

// Also a script command; exitThenErrorEvent() cuts off the first four characters, "out ", to get
// the bare JSON.
const QString errorLine =
    QStringLiteral("out {\"event\":\"error\",\"code\":\"reconnect_failed\",\"message\":\"gave up\",\"hint\":\"retry\"}");
// What errorLine must turn into: its message and hint, without the code. The log shows the two
// joined by a dash.
const TunnelStatus gaveUp = TunnelStatus::failed(QStringLiteral("gave up"), QStringLiteral("retry"));

TunnelConfig tunnel(TunnelKind kind = TunnelKind::port, const QString &target = QStringLiteral("3000"),
                    const QString &hostname = {})
{
    return {QUuid::createUuid(), QStringLiteral("T"), kind, target, hostname};
}

// qWaitFor keeps the event loop running, which the process needs in order to report output and
// exit. Only the kind is compared, and the result is false once the time is up.
bool waitStatus(const TunnelProcess &p, TunnelStatus::Kind kind, int ms = 10000)
{
    return QTest::qWaitFor([&] { return p.status().kind() == kind; }, ms);
}

// Counts entries whose whole message equals text. The log keeps the entries of earlier runs of the
// same object, so waiting for a second exit needs times = 2.
bool waitLog(const TunnelProcess &p, const QString &text, int times = 1, int ms = 10000)
{
    return QTest::qWaitFor([&] { return logTexts(p.log()).count(text) >= times; }, ms);
}

} // namespace

// Each test scripts a child, starts it through a TunnelProcess and watches status and log while
// the event loop runs. The log is newest first: first() is the latest entry and last() the oldest.
// All tests share m_dir, so each run and marker file needs a name of its own; data-driven tests
// use the row's tag for that.
class TunnelProcessTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // The hostname option stands between the target and the portal URL, and is left out when the
    // hostname is empty.
    void commandLineAndEnvironment_data()
    {
        QTest::addColumn<TunnelConfig>("config");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("port") << tunnel(TunnelKind::port, "3000")
                              << QStringList{"http", "3000", "--portal-url", portal, "--json"};
        QTest::newRow("port with hostname")
            << tunnel(TunnelKind::port, "8080", "app.velmor.dev")
            << QStringList{"http", "8080", "--hostname", "app.velmor.dev", "--portal-url", portal, "--json"};
        // The tilde and the trailing space must reach the child as typed, without expansion or
        // trimming.
        QTest::newRow("folder as typed") << tunnel(TunnelKind::folder, "~/My Site ")
                                         << QStringList{"files", "~/My Site ", "--portal-url", portal, "--json"};
        QTest::newRow("folder with hostname")
            << tunnel(TunnelKind::folder, "/srv/www", "docs.velmor.dev")
            << QStringList{"files", "/srv/www", "--hostname", "docs.velmor.dev", "--portal-url", portal, "--json"};
    }

    void commandLineAndEnvironment()
    {
        QFETCH(TunnelConfig, config);
        QFETCH(QStringList, arguments);
        // Set before the start so that there is an inherited key to replace. The marker shows that
        // other variables are passed on.
        qputenv("VELMOR_API_KEY", "inherited-key");
        qputenv("TUNNEL_TEST_MARKER", "kept as is");
        ScriptedChildRun run(m_dir, QTest::currentDataTag(), {"exit 0"});
        run.prepare();
        TunnelProcess p(config);
        p.start(run.binary(), portal, "vk_session_secret");
        QVERIFY(run.started());
        QCOMPARE(run.arguments(), arguments);

        // The application's environment, with only the key replaced.
        QStringList expected;
        // Read after the two qputenv calls, so it holds the marker and the inherited key; insert()
        // then overwrites that key.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELMOR_API_KEY", "vk_session_secret");
        for (const QString &k : env.keys())
            expected << k + u'=' + env.value(k);
        QStringList got = run.environment();
        // The order of environment entries carries no meaning, so both lists are sorted before
        // they are compared.
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);

        QVERIFY(waitLog(p, "rivirivevi exited"));
        // The oldest entry shows the full command line. The key travels in the environment only,
        // which is why the loop below can demand that no entry contains it.
        QCOMPARE(p.log().last().message, "Starting " + run.binary() + u' ' + arguments.join(u' '));
        for (const auto &e : p.log())
            QVERIFY(!e.message.contains("vk_session_secret"));
        qunsetenv("VELMOR_API_KEY");
        qunsetenv("TUNNEL_TEST_MARKER");
    }

    // A second start() while the first child is still connecting must be ignored. Otherwise two
    // children would serve one tunnel and only one of them could be stopped.
    void doubleStartLaunchesOneChild()
    {
        ScriptedChildRun run(m_dir, "double", {"wait", "exit 0"});
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        QCOMPARE(p.status(), TunnelStatus::connecting());
        const QStringList before = logTexts(p.log());
        p.start(run.binary(), portal, "k");
        QCOMPARE(logTexts(p.log()), before); // the second call logs nothing
        QVERIFY(run.started());
        const pid_t first = run.pid();
        p.stop();
        QVERIFY(waitLog(p, "rivirivevi exited"));
        QCOMPARE(run.pid(), first); // no second child rewrote the record
        // Counted at the end, so a second launch that came late would show up as well.
        QCOMPARE(logTexts(p.log()).filter(QRegularExpression("^Starting ")).size(), 1);
    }

    void launchFailureThenRetry_data()
    {
        QTest::addColumn<QString>("binary");
        QTest::newRow("missing") << m_dir.filePath("no-such-program");
        // Created without an execute permission, so the file exists but cannot be run. It outlives
        // this function because m_dir belongs to the test class.
        QFile plain(m_dir.filePath("not-executable"));
        plain.open(QIODevice::WriteOnly);
        plain.write("#!/bin/sh\n");
        QTest::newRow("not executable") << plain.fileName();
    }

    // Nothing waits between start() and the checks, so a failed launch must be in the log and the
    // status by the time start() returns. The same object must then be able to start a working
    // program.
    void launchFailureThenRetry()
    {
        QFETCH(QString, binary);
        TunnelProcess p(tunnel());
        p.start(binary, portal, "k");
        // Newest first: the failure is at 0 and the "Starting" line at 1.
        QCOMPARE(p.log().size(), 2);
        QVERIFY(p.log().at(1).message.startsWith("Starting " + binary + " http 3000"));
        QCOMPARE(p.log().at(1).level, TunnelLogLevel::info);
        const QString failure = p.log().at(0).message;
        // The prefix is 28 characters long, so a greater size means that a reason follows it.
        QVERIFY2(failure.startsWith("Could not start rivirivevi: ") && failure.size() > 28, qPrintable(failure));
        QCOMPARE(p.log().at(0).level, TunnelLogLevel::error);
        // The status repeats the logged text word for word and carries no hint.
        QCOMPARE(p.status(), TunnelStatus::failed(failure, std::nullopt));

        ScriptedChildRun run(m_dir, QStringLiteral("retry-") + QTest::currentDataTag(), {onlineLine, "wait", "exit 0"});
        run.prepare();
        p.start(run.binary(), portal, "k");
        QVERIFY(waitStatus(p, TunnelStatus::Kind::online));
        p.stop();
    }

    // Exit code 0 ends as stopped. Any other outcome here is a failure whose message names the
    // code, with the same text in log and status.
    void exitOnItsOwn_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("lastLog");
        QTest::addColumn<TunnelStatus>("status");
        QTest::newRow("status 0") << QStringList{"exit 0"} << "rivirivevi exited" << TunnelStatus::stopped();
        const QString code13 = "rivirivevi exited unexpectedly (code 13)";
        QTest::newRow("status 13") << QStringList{"exit 13"} << code13
                                   << TunnelStatus::failed(code13, std::nullopt);
    }

    void exitOnItsOwn()
    {
        QFETCH(QStringList, script);
        QFETCH(QString, lastLog);
        QFETCH(TunnelStatus, status);
        ScriptedChildRun run(m_dir, QTest::currentDataTag(), script);
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        // start() has already set the status to connecting, so the "status 0" row cannot pass on a
        // stopped status from before the launch.
        QVERIFY(QTest::qWaitFor([&] { return p.status() == status; }, 10000));
        QCOMPARE(p.log().first().message, lastLog);
    }

    // A fatal error event, and only then the exit: the event's message and hint stay, and
    // the exit adds nothing.
    void errorEventThenExit()
    {
        // The child holds back its exit until this file appears, which lets the test see the error
        // event handled first.
        const QString go = m_dir.filePath("error-first-go");
        ScriptedChildRun run(m_dir, "error-first", {errorLine, "waitfile " + go, "exit 14"});
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        QVERIFY(QTest::qWaitFor([&] { return p.status() == gaveUp; }, 10000));
        QCOMPARE(p.log().first().message, QStringLiteral(u"gave up — retry"));
        // Opening for writing creates the file, and its existence is the signal; the temporary
        // closes it at once.
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(QTest::qWaitFor([&] { return !run.alive(); }, 10000)); // reaped, so its exit was handled
        // The generic "exited unexpectedly (code 14)" must not replace the more useful message and
        // hint.
        QCOMPARE(p.status(), gaveUp);
        QCOMPARE(p.log().first().message, QStringLiteral(u"gave up — retry"));
    }

    // The exit is handled first and the error line (held back by a grandchild) after it.
    void exitThenErrorEvent()
    {
        const QString go = m_dir.filePath("exit-first-go");
        // The child exits with 14 straight away while the error line waits for the go file. mid(4)
        // removes "out ", because this command takes the bare text to print.
        ScriptedChildRun run(m_dir, "exit-first", {"after " + go + " " + errorLine.mid(4), "exit 14"});
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        const QString code14 = "rivirivevi exited unexpectedly (code 14)";
        // Until the event arrives the exit code is all that is known, so this status comes first.
        // Creating the file before this point would leave the order open.
        QVERIFY(QTest::qWaitFor([&] { return p.status() == TunnelStatus::failed(code14, std::nullopt); }, 10000));
        QFile(go).open(QIODevice::WriteOnly);
        QVERIFY(QTest::qWaitFor([&] { return p.status() == gaveUp; }, 10000));
        // The late event replaces the status, but the log keeps both entries, with the event as
        // the newer one.
        QCOMPARE(logTexts(p.log()).mid(0, 2), (QStringList{QStringLiteral(u"gave up — retry"), code14}));
    }

    // For a child ended by a signal, the number in the message is that of the signal: SIGKILL is
    // 9.
    void childKilledBySignal()
    {
        ScriptedChildRun run(m_dir, "killed", {"wait", "exit 0"});
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        QVERIFY(run.started());
        ::kill(run.pid(), SIGKILL);
        QVERIFY(waitStatus(p, TunnelStatus::Kind::failed));
        QCOMPARE(p.status().message(), "rivirivevi exited unexpectedly (code 9)");
    }

    void outputOfBothStreams()
    {
        // A line split over two writes, an empty line on each stream, invalid UTF-8 and an
        // unterminated last line.
        ScriptedChildRun run(m_dir, "streams",
                             {"raw 7b226576656e74223a22737461747573222c227374",
                              "sleep 50",
                              "raw 617465223a22636f6e6e656374696e67227d0a",
                              "out ", "err ", "err boom", "err   ", "raw 6f6bff0a", "raw 6c617374206c696e65", "exit 0"});
        run.prepare();
        TunnelProcess p(tunnel());
        p.start(run.binary(), portal, "k");
        // Starting, connecting, boom, blanks, ok, last line, exited: the two streams and
        // the exit report arrive in no particular order.
        QVERIFY(waitLog(p, "rivirivevi exited"));
        QVERIFY(waitLog(p, "last line"));
        QVERIFY(waitLog(p, "boom"));
        // The waits above cover three of the entries; this one covers the rest, whichever stream
        // they come from.
        QVERIFY(QTest::qWaitFor([&] { return p.log().size() >= 7; }, 10000));
        // Gives a surplus entry time to arrive before the exact count is checked.
        QTest::qWait(50);
        const QList<TunnelLogEntry> log = p.log();
        // Returns the level of the first entry with exactly this text, or nothing, so a missing
        // line fails the comparison just as a wrong level does.
        const auto find = [&](const QString &text) {
            for (const auto &e : log)
                if (e.message == text)
                    return std::optional<TunnelLogLevel>(e.level);
            return std::optional<TunnelLogLevel>();
        };
        // The status event arrives in two pieces that must be joined before parsing, and it is
        // logged as readable text and not as raw JSON.
        QCOMPARE(find(QStringLiteral(u"Connecting to portal…")), TunnelLogLevel::info);
        QCOMPARE(find("boom"), TunnelLogLevel::error);
        // "err " takes four characters of the script command and leaves a line of two spaces. Such
        // a line is kept as it is; only a truly empty one is dropped.
        QCOMPARE(find("  "), TunnelLogLevel::error);
        QCOMPARE(find(QStringLiteral(u"ok\uFFFD")), TunnelLogLevel::info);
        QCOMPARE(find("last line"), TunnelLogLevel::info);
        QVERIFY(!find(""));
        QCOMPARE(log.size(), 7); // nothing else
    }

    // stop() asks the child to end and lets go of it, so the object can run a new child while the
    // old one is still cleaning up. The old child's output and exit code must not leak into the
    // new run.
    void stopLeavesTheChildToExitOnItsOwn()
    {
        const QString cleanedUp = m_dir.filePath("first-cleaned-up");
        // If the pipe were left unread, the child would block during the flood and never reach the
        // touch, so the marker file proves that its output had somewhere to go.
        ScriptedChildRun first(m_dir, "first", {onlineLine, "wait", "flood 20000", "sleep 400", "touch " + cleanedUp, "exit 3"});
        first.prepare();
        TunnelProcess p(tunnel());
        p.start(first.binary(), portal, "k");
        QVERIFY(waitStatus(p, TunnelStatus::Kind::online));

        p.stop();
        // Checked without waiting: the status changes inside stop(), long before the child has
        // ended.
        QCOMPARE(p.status(), TunnelStatus::stopped());
        QCOMPARE(p.log().first().message, QStringLiteral(u"Stopping tunnel…"));

        // Started again at once: the earlier child's late exit neither ends nor changes the new run.
        ScriptedChildRun second(m_dir, "second", {onlineLine, "wait", "exit 0"});
        second.prepare();
        p.start(second.binary(), portal, "k");
        QVERIFY(waitStatus(p, TunnelStatus::Kind::online));
        // It wrote 2 MB after SIGTERM (more than a pipe holds) and still got to its end.
        QVERIFY(waitForFile(cleanedUp));
        // The second child is still waiting, so this entry can only be the first one's. It reads
        // plainly "exited" despite code 3, because the exit had been asked for.
        QVERIFY(waitLog(p, "rivirivevi exited"));
        QCOMPARE(p.status().kind(), TunnelStatus::Kind::online);
        QVERIFY(second.alive());
        QVERIFY(!logTexts(p.log()).join('\n').contains("xxxxxxxxxx")); // nothing read after the stop

        p.stop();
        // One entry for each of the two children.
        QVERIFY(waitLog(p, "rivirivevi exited", 2));
        QCOMPARE(p.status(), TunnelStatus::stopped()); // exit 3 of the first child changed nothing
    }

    // With no child to end, stop() only clears the failed status and logs nothing, so the entry
    // made by fail() remains the only one.
    void stopWhenIdle()
    {
        TunnelProcess p(tunnel());
        p.fail("Velmor CLI not found", QString("hint"));
        QCOMPARE(p.log().size(), 1);
        p.stop();
        QCOMPARE(p.status(), TunnelStatus::stopped());
        QCOMPARE(p.log().size(), 1);
    }

    void destroyingTheProcessKillsNoChild()
    {
        const QString gotTerm = m_dir.filePath("destroyed-got-term");
        ScriptedChildRun run(m_dir, "destroyed", {"wait", "touch " + gotTerm, "exit 0"});
        run.prepare();
        // Held by pointer so that it can be destroyed in the middle of the test, while the child
        // is running.
        auto p = std::make_unique<TunnelProcess>(tunnel());
        p->start(run.binary(), portal, "k");
        QVERIFY(run.started());
        p.reset();
        // Leaves time for a signal sent by the destructor to take effect before the child is
        // checked.
        QTest::qWait(200);
        QVERIFY(run.alive());
        ::kill(run.pid(), SIGTERM); // it still runs its own shutdown
        QVERIFY(waitForFile(gotTerm));
    }

    void quittingWaitsForStoppedChildren()
    {
        // The child ends at once on a second SIGTERM, as rivirivevi does while it deregisters:
        // the one the kernel sends when the application ends must not come before it is done.
        const QString done = m_dir.filePath("quit-done");
        ScriptedChildRun run(m_dir, "quit", {"wait", "unblock", "sleep 500", "touch " + done, "exit 0"});
        run.prepare();
        // The end of an application cannot be observed from inside it, so a separate host program
        // starts the child and quits.
        QProcess host;
        host.setWorkingDirectory(m_dir.path());
        host.start(QStringLiteral(TUNNEL_HOST_BIN), {"--quit", run.binary()});
        // The limit is far above the child's 500 ms shutdown, so waiting for it does not make this
        // fail.
        QVERIFY(host.waitForFinished(30000));
        QCOMPARE(host.exitCode(), 0);
        QVERIFY(QFile::exists(done)); // already there when the application ended
    }

    // SIGKILL gives the host no chance to run code of its own, so the child's SIGTERM has to come
    // from the kernel when its parent dies.
    void childGetsSigtermWhenTheApplicationDies()
    {
        const QString gotTerm = m_dir.filePath("orphan-got-term");
        ScriptedChildRun run(m_dir, "orphan", {"wait", "touch " + gotTerm, "exit 0"});
        run.prepare();
        QProcess host;
        host.start(QStringLiteral(TUNNEL_HOST_BIN), {run.binary()});
        QVERIFY(host.waitForStarted());
        // The child must be running before its parent is killed, or there would be nothing to
        // receive the signal.
        QVERIFY(run.started());
        ::kill(host.processId(), SIGKILL);
        QVERIFY(host.waitForFinished());
        QVERIFY(waitForFile(gotTerm));
    }
};

// Defines main(), so this file and the other test file must be built as separate programs. The
// QCoreApplication it creates provides the event loop that the waits above depend on.
QTEST_GUILESS_MAIN(TunnelProcessTest)
#include "tst_tunnelprocess.moc"
