// The tunnel list's models: the status label of each status, the rows over the manager's
// tunnels with their Log and Requests tabs, the copied log and the URL that may be opened.
#include "Models/AppConfig.h"
#include "Services/TunnelProcess.h"
#include "ViewModels/Session.h"
#include "ViewModels/TunnelManager.h"
#include "ViewModels/TunnelsViewModel.h"

#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "IdleTunnels.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Tone = TunnelStatusLabel::Tone;
// addColumn<Tone>() and QFETCH carry the value in a QVariant, which needs the type declared. The
// macro specialises a template of the global namespace, so it stays outside the anonymous one.
Q_DECLARE_METATYPE(Tone)

namespace {

// Each call makes a new id, so tunnels that share a name are still distinct. The last field, the
// host name, stays empty.
TunnelConfig tunnel(const QString &name, TunnelKind kind, const QString &target)
{
    return TunnelConfig{QUuid::createUuid(), name, kind, target, QString()};
}

// The duration is twice n, which ties a row's duration to its path: request 25 is /r25 with 50 ms.
// Each arg() fills the lowest marker left, so the calls must keep the order path, status,
// duration.
QString requestLine(int n, int status)
{
    return QStringLiteral(R"({"event":"request","method":"GET","path":"/r%1","status":%2,"duration_ms":%3})")
        .arg(n)
        .arg(status)
        .arg(n * 2);
}

// Reads one role from the top row to the bottom one, so a comparison with the result checks the
// order as well as the values.
QStringList column(const QAbstractItemModel &model, int role)
{
    QStringList values;
    for (int i = 0; i < model.rowCount(); ++i)
        values.append(model.data(model.index(i, 0), role).toString());
    return values;
}

} // namespace

// Config, keychain, session and manager are made anew for each test function and each data row,
// while the temporary directory is shared by the whole run. The view models are locals of the
// tests, so they are gone before cleanup() takes down the manager and session they were built on.
class TunnelsViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<TunnelManager> m_tunnels;

    // The assignment destroys the session before it, so a view model that is to use the new
    // session has to be made after this call, as toggle() does.
    void signIn(bool withKey) { m_session = fakeSession(*m_config, m_keys, withKey); }

private slots:
    void init()
    {
        // The order matters: signIn() dereferences m_config and passes m_keys on, so both must be
        // set before it runs.
        m_config = freshConfig(m_dir);
        m_config->setPortalURL(QStringLiteral("https://127.0.0.1:9"));
        m_config->setRiviriveviBinaryPath(writeIdleChild(m_dir));
        m_keys = std::make_shared<FakeKeychain>();
        signIn(true);
        m_tunnels = freshTunnelManager(m_dir);
    }
    void cleanup()
    {
        // Runs after a failed test too, so a tunnel that was left running is stopped here while
        // its manager still exists. The session goes before the next init() replaces the config it
        // was made from.
        m_tunnels->stopAll();
        m_tunnels.reset();
        m_session.reset();
    }

    void statusLabels_data()
    {
        QTest::addColumn<TunnelStatus>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<Tone>("tone");
        QTest::addColumn<bool>("running");
        // The values of a row follow the order of the columns above. Of the six statuses only
        // stopped and failed count as not running; connecting, waiting and reconnecting do,
        // although no URL is up yet.
        QTest::newRow("stopped") << TunnelStatus::stopped() << "Stopped" << "radio-symbolic" << Tone::secondary << false;
        QTest::newRow("connecting") << TunnelStatus::connecting() << QStringLiteral("Connecting\u2026")
                                    << "content-loading-symbolic" << Tone::orange << true;
        // The status holds only the port, "3000"; the label puts "localhost:" in front of it.
        QTest::newRow("waiting") << TunnelStatus::waitingForService(QStringLiteral("3000"))
                                 << QStringLiteral("Waiting for localhost:3000\u2026") << "document-open-recent-symbolic"
                                 << Tone::orange << true;
        // The three texts differ, so the row shows that the label takes the URL and not the host
        // name or the local address.
        QTest::newRow("online") << TunnelStatus::online(QStringLiteral("https://a.via.velmor.dev"), QStringLiteral("a"),
                                                        QStringLiteral("localhost:3000"))
                                << "https://a.via.velmor.dev" << "emblem-ok-symbolic" << Tone::green << true;
        // The attempt number, 7 here, does not appear in the label.
        QTest::newRow("reconnecting") << TunnelStatus::reconnecting(7) << QStringLiteral("Reconnecting\u2026")
                                      << "view-refresh-symbolic" << Tone::orange << true;
        QTest::newRow("failed, hint not shown")
            << TunnelStatus::failed(QStringLiteral("bad key"), QStringLiteral("sign in again")) << "bad key"
            << "dialog-warning-symbolic" << Tone::red << false;
    }
    void statusLabels()
    {
        QFETCH(TunnelStatus, status);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        QFETCH(Tone, tone);
        QFETCH(bool, running);
        // The parentheses around the expected label keep the commas inside its braces from
        // splitting the macro's arguments.
        QCOMPARE(TunnelStatusLabel::of(status), (TunnelStatusLabel{text, icon, tone}));
        QCOMPARE(status.isRunning(), running);
    }

    void openableURLs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://a.via.velmor.dev" << true;
        QTest::newRow("http with port") << "http://127.0.0.1:8080/x" << true;
        // The scheme is matched whatever its case, as URL schemes are case-insensitive.
        QTest::newRow("upper-case scheme") << "HTTPS://a.via.velmor.dev" << true;
        // From here on nothing may open: other schemes are refused even when the URL is well
        // formed, and so is a web address that lacks its scheme or host, or has a space in the
        // host.
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("other scheme") << "smb://host/share" << false;
        QTest::newRow("no scheme") << "a.via.velmor.dev" << false;
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces") << "https://a b" << false;
    }
    void openableURLs()
    {
        QFETCH(QString, text);
        QFETCH(bool, opens);
        QCOMPARE(TunnelRowModel::openableURL(text).has_value(), opens);
    }

    void copyText()
    {
        // Newest first, as the process keeps it; local time is UTC in this test.
        const QList<TunnelLogEntry> log{
            {QUuid::createUuid(), QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9), Qt::UTC), TunnelLogLevel::error,
             QStringLiteral("second\nwith a break")},
            {QUuid::createUuid(), QDateTime(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC), TunnelLogLevel::info,
             QStringLiteral("first")},
        };
        // The list is reversed to oldest first, with two spaces between time and message. The
        // level is left out, a break inside a message is kept as it is, and no break follows the
        // last entry.
        QCOMPARE(TunnelRowModel::copyText(log), QStringLiteral("09:00:00  first\n14:05:09  second\nwith a break"));
        QCOMPARE(TunnelRowModel::copyText({}), QString());
    }

    void listFollowsTheManager()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        QVERIFY(list.isEmpty());
        QCOMPARE(list.count(), 0);
        // The spy starts while the list is empty, so the first tunnel added has to be announced.
        // The check below asks for at least one signal, not an exact number.
        QSignalSpy emptiness(&list, &TunnelsViewModel::isEmptyChanged);

        const TunnelConfig web = tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080"));
        const TunnelConfig site = tunnel(QStringLiteral("Site"), TunnelKind::folder, QStringLiteral("/srv/my site"));
        m_tunnels->addTunnel(web);
        QVERIFY(!list.isEmpty());
        QVERIFY(!emptiness.isEmpty());
        TunnelRowModel *first = list.row(0);
        QCOMPARE(first->name(), QStringLiteral("Web"));
        QCOMPARE(first->subtitle(), QStringLiteral("Port 8080"));
        QCOMPARE(first->icon(), QStringLiteral("network-workgroup-symbolic"));
        QCOMPARE(first->statusText(), QStringLiteral("Stopped"));
        QCOMPARE(first->toggleTitle(), QStringLiteral("Start"));
        // Changes the row from its collapsed default, so that the checks after the next addition
        // can tell a kept row from one that was rebuilt.
        first->setShowLog(true);

        m_tunnels->addTunnel(site);
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.row(0), first); // the row and its state stay
        QVERIFY(first->showLog());
        QCOMPARE(list.row(1)->subtitle(), QStringLiteral("/srv/my site"));
        QCOMPARE(list.row(1)->icon(), QStringLiteral("folder-symbolic"));
        QCOMPARE(list.data(list.index(1), TunnelsViewModel::IdRole).toString(), site.idText());

        // Removing the first tunnel moves Site from row 1 to row 0. The pointer first is not used
        // after this, since its tunnel is gone.
        m_tunnels->removeTunnel(web);
        QCOMPARE(list.count(), 1);
        QCOMPARE(list.row(0)->name(), QStringLiteral("Site"));
        m_tunnels->removeTunnel(site);
        QVERIFY(list.isEmpty());
    }

    // Start and Stop through the row, by the running rule; nothing without a key.
    void toggle()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        m_tunnels->addTunnel(tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080")));
        TunnelRowModel *row = list.row(0);
        // The process belongs to the tunnel and not to one view model, so this pointer also serves
        // the two further lists made below.
        TunnelProcess *process = row->process();
        QSignalSpy statuses(row, &TunnelRowModel::statusChanged);
        row->toggle();
        QVERIFY(process->isRunning());
        QVERIFY(!statuses.isEmpty());
        QCOMPARE(row->toggleTitle(), QStringLiteral("Stop"));

        // Reconnecting still counts as running, so the button stays at Stop and the next toggle()
        // stops the tunnel instead of starting it again.
        process->handleOutputLines({QStringLiteral(R"({"event":"status","state":"reconnecting","attempt":2})")});
        QCOMPARE(row->statusText(), QStringLiteral("Reconnecting\u2026"));
        QCOMPARE(row->toggleTitle(), QStringLiteral("Stop"));
        row->toggle();
        QCOMPARE(row->statusText(), QStringLiteral("Stopped"));
        QCOMPARE(row->toggleTitle(), QStringLiteral("Start"));

        signIn(false);
        TunnelsViewModel signedOut(*m_tunnels, *m_session, *m_config);
        // The tunnel is stopped, so this toggle asks for a start; with no key in the session the
        // status stays exactly stopped, not failed.
        signedOut.row(0)->toggle();
        QCOMPARE(process->status(), TunnelStatus::stopped());

        // A failed tunnel starts again; its earlier entries stay below the new ones.
        signIn(true);
        TunnelsViewModel again(*m_tunnels, *m_session, *m_config);
        process->fail(QStringLiteral("went wrong"), std::nullopt);
        // Counted after the failure, so that only entries added by the new start can make the log
        // longer. A start that cleared the log first would not pass this unless it wrote more than
        // was there.
        const qsizetype before = process->log().size();
        QCOMPARE(again.row(0)->toggleTitle(), QStringLiteral("Start"));
        again.row(0)->toggle();
        QVERIFY(process->isRunning());
        QVERIFY(process->log().size() > before);
        process->stop();
    }

    void failureOpensTheLog()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        m_tunnels->addTunnel(tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080")));
        TunnelRowModel *row = list.row(0);
        TunnelProcess *process = row->process();
        QVERIFY(!row->showLog());
        // Leaves the Log tab on purpose, so that the failure has to switch the tab back as well as
        // open the row.
        row->setLogTab(int(TunnelRowModel::LogTab::requests));

        process->handleOutputLines({QStringLiteral(R"({"event":"status","state":"connecting"})")});
        QVERIFY(!row->showLog()); // only a failure opens it
        // An error event puts the tunnel into the failed status, and its message becomes the
        // status text.
        process->handleOutputLines({QStringLiteral(R"({"event":"error","message":"bad key"})")});
        QVERIFY(row->showLog());
        QCOMPARE(row->logTab(), int(TunnelRowModel::LogTab::log));
        QCOMPARE(row->statusText(), QStringLiteral("bad key"));

        // Collapsed by the user, it opens again at the next, different failure.
        row->toggleExpanded();
        process->fail(QStringLiteral("Velmor CLI not found"), std::nullopt);
        QVERIFY(row->showLog());

        // A row made for a tunnel that has already failed starts collapsed.
        TunnelsViewModel later(*m_tunnels, *m_session, *m_config);
        QVERIFY(!later.row(0)->showLog());
    }

    void requestsTab()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        m_tunnels->addTunnel(tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080")));
        TunnelRowModel *row = list.row(0);
        TunnelProcess *process = row->process();
        QCOMPARE(row->requests()->rowCount(), 0);
        // Five more requests than the tab shows. Number 24 gets status 404 and number 23 gets 399,
        // one on each side of the error rule checked below.
        for (int n = 1; n <= 25; ++n)
            process->handleOutputLines({requestLine(n, n == 24 ? 404 : n == 23 ? 399 : 200)});
        QAbstractItemModel *requests = row->requests();
        QCOMPARE(requests->rowCount(), 20);
        QStringList paths;
        // Newest first and cut at 20: /r25 down to /r6, with /r1 to /r5 left out.
        for (int n = 25; n >= 6; --n)
            paths.append(QStringLiteral("/r%1").arg(n));
        QCOMPARE(column(*requests, RecentRequestsModel::PathRole), paths);
        QCOMPARE(requests->data(requests->index(0, 0), RecentRequestsModel::MethodRole).toString(), QStringLiteral("GET"));
        QCOMPARE(requests->data(requests->index(0, 0), RecentRequestsModel::DurationTextRole).toString(),
                 QStringLiteral("50ms"));
        // Row i holds request 25 - i, so row 1 is number 24 with its 404 and row 2 is number 23
        // with 399, which is not yet an error.
        QCOMPARE(requests->data(requests->index(1, 0), RecentRequestsModel::StatusTextRole).toString(),
                 QStringLiteral("404"));
        QVERIFY(requests->data(requests->index(1, 0), RecentRequestsModel::IsErrorRole).toBool());
        QVERIFY(!requests->data(requests->index(2, 0), RecentRequestsModel::IsErrorRole).toBool()); // 399
    }

    void logTabAndCopy()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        m_tunnels->addTunnel(tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080")));
        TunnelRowModel *row = list.row(0);
        TunnelProcess *process = row->process();
        QVERIFY(!row->showsCopy()); // empty log
        // Each of the two status events leaves one line in the log, which is what makes the copy
        // button appear.
        process->handleOutputLines({QStringLiteral(R"({"event":"status","state":"connecting"})"),
                                    QStringLiteral(R"({"event":"status","state":"disconnected"})")});
        QVERIFY(row->showsCopy());
        row->setLogTab(int(TunnelRowModel::LogTab::requests));
        // Copying needs both a log that is not empty and the Log tab in front; the log itself has
        // not changed here.
        QVERIFY(!row->showsCopy());
        row->setLogTab(int(TunnelRowModel::LogTab::log));

        QAbstractItemModel *lines = row->logLines();
        QCOMPARE(lines->rowCount(), 2);
        // The entries carry the time of the run, so only the form of the clock text can be
        // checked.
        const QRegularExpression clock(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY(clock.match(lines->data(lines->index(0, 0), TunnelLogLinesModel::TimeTextRole).toString()).hasMatch());

        row->copyLog();
        // split() keeps empty parts, so a size of 2 also shows that no line break trails the text.
        // Connecting comes first because the copy runs from oldest to newest.
        const QStringList copied = QGuiApplication::clipboard()->text().split(u'\n');
        QCOMPARE(copied.size(), 2);
        QVERIFY(copied[0].endsWith(QStringLiteral("  Connecting to portal\u2026")));
        QVERIFY(copied[1].endsWith(QStringLiteral("  Disconnected")));
        for (const QString &line : copied)
            QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  ")).match(line).hasMatch());
    }

    void removeStopsTheTunnel()
    {
        TunnelsViewModel list(*m_tunnels, *m_session, *m_config);
        m_tunnels->addTunnel(tunnel(QStringLiteral("Web"), TunnelKind::port, QStringLiteral("8080")));
        // Removing the tunnel may delete its process. A QPointer turns null when that happens, so
        // the last check can accept either a deleted process or one that has stopped.
        QPointer<TunnelProcess> process = list.row(0)->process();
        list.row(0)->toggle();
        QVERIFY(process->isRunning());
        list.row(0)->remove();
        QCOMPARE(list.count(), 0);
        QVERIFY(m_tunnels->configs().isEmpty());
        QVERIFY(!process || !process->isRunning());
    }
};

// The clipboard needs a QGuiApplication, which this macro creates when the test is built with Qt
// GUI. The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TunnelsViewTest)
#include "tst_tunnelsview.moc"
