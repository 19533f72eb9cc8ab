// The menu-bar panel: account row, tunnel rows and their Start/Stop rule, the commands
// that stop every tunnel, and what each showing of the panel refreshes.
#include "Support/Palette.h"
#include "ViewModels/MenuBarContentModel.h"

#include "AccountScreens.h"

#include <QSignalSpy>

using Kind = TunnelStatus::Kind;
using Form = MenuBarContentModel::AccountForm;

class MenuBarContentTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountScreens> s;
    std::unique_ptr<MenuBarContentModel> panel;

    // Takes raw pointers from what s holds at the time of the call, so a session has to exist
    // already, and a test that makes another session must build the panel again. A second call
    // replaces the earlier panel.
    MenuBarContentModel &makePanel()
    {
        panel = std::make_unique<MenuBarContentModel>();
        panel->setSession(s->session.get());
        panel->setConfig(s->config.get());
        panel->setTunnels(s->tunnels.get());
        return *panel;
    }
    QVariant row(int i, MenuBarTunnelRows::Role role) const { return panel->rows()->index(i).data(role); }

private slots:
    void init() { s = std::make_unique<AccountScreens>(); }
    void cleanup()
    {
        // The panel holds raw pointers into s, so it has to go before s does.
        panel.reset();
        s.reset();
    }

    void rowPerStatus_data()
    {
        QTest::addColumn<Kind>("status");
        QTest::addColumn<QColor>("dot");
        QTest::addColumn<QString>("button");
        // "Start" is offered for the two statuses with no run in progress, stopped and failed. The
        // others offer "Stop", including those still waiting for a connection.
        QTest::newRow("stopped") << Kind::stopped << Palette::gray() << "Start";
        QTest::newRow("failed") << Kind::failed << Palette::red() << "Start";
        QTest::newRow("connecting") << Kind::connecting << Palette::orange() << "Stop";
        QTest::newRow("waiting for service") << Kind::waitingForService << Palette::orange() << "Stop";
        QTest::newRow("reconnecting") << Kind::reconnecting << Palette::orange() << "Stop";
        QTest::newRow("online") << Kind::online << Palette::green() << "Stop";
    }

    void rowPerStatus()
    {
        QFETCH(Kind, status);
        QFETCH(QColor, dot);
        QFETCH(QString, button);
        s->makeSession(QStringLiteral("vk_1"));
        TunnelProcess &process = s->addTunnel(QStringLiteral("web"));
        makePanel();
        // A row follows its process: every change of status redraws it.
        QSignalSpy redraw(panel->rows(), &QAbstractItemModel::dataChanged);
        // A new tunnel is already stopped, so setting that status at once would change nothing and
        // redraw nothing. For that row the process goes through online first; the other rows just
        // set the same status twice.
        AccountScreens::setStatus(process, status == Kind::stopped ? Kind::online : status);
        AccountScreens::setStatus(process, status);
        QVERIFY(!redraw.isEmpty());
        QCOMPARE(row(0, MenuBarTunnelRows::dotColorRole).value<QColor>(), dot);
        QCOMPARE(row(0, MenuBarTunnelRows::buttonTitleRole).toString(), button);

        // The button judges the status at the moment of the click.
        const bool running = button == u"Stop";
        s->config->setRiviriveviBinaryPath(s->fakeChild());
        panel->toggleTunnel(row(0, MenuBarTunnelRows::idRole).toString());
        if (running) {
            QCOMPARE(process.status().kind(), Kind::stopped);
        } else {
            // The status changes to connecting within the click itself; online comes later, from
            // the running child, and is therefore waited for.
            QCOMPARE(process.status().kind(), Kind::connecting);
            QTRY_COMPARE(process.status().kind(), Kind::online);
            QCOMPARE(row(0, MenuBarTunnelRows::dotColorRole).value<QColor>(), Palette::green());
            // Started with the session's key (in the environment) and the current portal.
            const QString child = s->fakeChild();
            // The child writes its key and arguments to files beside itself in its own time, so
            // the first read is repeated until the key is there.
            QTRY_COMPARE(AccountScreens::readFile(child + QStringLiteral(".key")), QByteArray("vk_1"));
            QVERIFY(AccountScreens::readFile(child + QStringLiteral(".args")).contains(s->config->portalURL().toUtf8()));
            s->tunnels->stopAll();
        }
    }

    void whatThePanelShows()
    {
        // No key: no rows, no "No tunnels yet", no "Sign Out".
        s->makeSession();
        makePanel();
        s->addTunnel(QStringLiteral("web"));
        // The tunnel exists, but without a key the panel shows neither its row nor the text for an
        // empty list. The key is judged before the number of tunnels.
        QVERIFY(!panel->showsTunnelRows());
        QVERIFY(!panel->showsNoTunnels());
        QVERIFY(!panel->showsSignOut());

        // A key and no tunnels.
        s->makeSession(QStringLiteral("vk_1"));
        // A new session leaves the tunnels alone, so "web" from the first part is still there and
        // has to be removed to get an empty list.
        s->tunnels->removeTunnel(s->tunnels->configs().first());
        makePanel();
        QVERIFY(!panel->showsTunnelRows());
        QVERIFY(panel->showsNoTunnels());
        QVERIFY(panel->showsSignOut());

        // Tunnels in the manager's order; a new one joins at once.
        s->addTunnel(QStringLiteral("api"));
        s->addTunnel(QStringLiteral("docs"));
        // The panel isn't rebuilt after the two additions, so it has to hear of them from the
        // manager.
        QVERIFY(panel->showsTunnelRows());
        QVERIFY(!panel->showsNoTunnels());
        QCOMPARE(panel->rows()->rowCount(), 2);
        QCOMPARE(row(0, MenuBarTunnelRows::nameRole).toString(), QStringLiteral("api"));
        QCOMPARE(row(1, MenuBarTunnelRows::nameRole).toString(), QStringLiteral("docs"));
    }

    void startWithoutKeyDoesNothing()
    {
        s->makeSession();
        TunnelProcess &process = s->addTunnel(QStringLiteral("web"));
        makePanel();
        panel->toggleTunnel(process.idText());
        QCOMPARE(process.status().kind(), Kind::stopped);
        // An empty log shows that no start was attempted at all; the stopped status alone would
        // also fit a start that failed early and was reset.
        QVERIFY(process.log().isEmpty());
    }

    void accountRow_data()
    {
        QTest::addColumn<int>("httpStatus"); // 0: no key
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Form>("form");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("signedOutText");
        QTest::newRow("signed in") << 200 << annAccount << Form::signedIn << "Ann Lee" << "" << "Not signed in";
        QTest::newRow("with a plan")
            << 200
            << QByteArray(R"({"id":7,"name":"Ann","email":"a@x.org","subscription":{"tier":"pro","label":"Pro","cancel_at_period_end":false}})")
            << Form::signedIn << "Ann" << "Pro plan" << "Not signed in";
        // A name made only of white space counts as missing, and the email address takes its
        // place.
        QTest::newRow("blank name") << 200 << QByteArray(R"({"id":7,"name":" \t","email":"a@x.org"})")
                                    << Form::signedIn << "a@x.org" << "" << "Not signed in";
        // A server error says nothing about the key, so the row keeps its signed-in form and shows
        // the trouble in place of the name.
        QTest::newRow("unreachable") << 500 << QByteArray(R"({"error":"x"})") << Form::signedIn
                                     << "Portal unreachable" << "" << "Not signed in";
        // A 401 means the key is no longer accepted: the form changes to signed out, with "Session
        // expired" as its text instead of "Not signed in".
        QTest::newRow("expired") << 401 << QByteArray("{}") << Form::signedOut << "Session expired" << ""
                                 << "Session expired";
        QTest::newRow("no key") << 0 << QByteArray() << Form::signedOut << "Not signed in" << "" << "Not signed in";
    }

    void accountRow()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(Form, form);
        QFETCH(QString, name);
        QFETCH(QString, plan);
        QFETCH(QString, signedOutText);
        // Zero is not an HTTP status; it picks a session without a key, for which no account reply
        // is set up.
        if (httpStatus == 0)
            s->makeSession();
        else
            s->sessionWithAccount(httpStatus, body);
        s->addTunnel(QStringLiteral("web"));
        makePanel();
        QCOMPARE(panel->accountForm(), form);
        QCOMPARE(panel->displayName(), name);
        QCOMPARE(panel->planLine(), plan);
        QCOMPARE(panel->signedOutText(), signedOutText);
        // An expired key is still a key: the tunnel rows stay.
        QCOMPARE(panel->showsTunnelRows(), httpStatus != 0);
        QCOMPARE(panel->signInTitle(), QStringLiteral("Sign In"));
        // Holds for every row of the table, the signed-in ones included: the form decides what is
        // displayed, not whether signing in is possible.
        QVERIFY(panel->signInEnabled());
    }

    void signOutAndQuitStopEveryTunnelFirst_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("sign out") << false;
        QTest::newRow("quit") << true;
    }

    void signOutAndQuitStopEveryTunnelFirst()
    {
        QFETCH(bool, quit);
        s->makeSession(QStringLiteral("vk_1"));
        s->config->setRiviriveviBinaryPath(s->fakeChild());
        TunnelProcess &a = s->addTunnel(QStringLiteral("a"));
        TunnelProcess &b = s->addTunnel(QStringLiteral("b"));
        makePanel();
        panel->toggleTunnel(a.idText());
        panel->toggleTunnel(b.idText());
        // Both have to be online first. Otherwise a tunnel found stopped later might never have
        // run.
        QTRY_VERIFY(a.status().kind() == Kind::online && b.status().kind() == Kind::online);

        QList<Kind> whenQuitting;
        // The slot runs while the signal is being emitted, so the list holds the statuses at the
        // moment of the quit request. Reading them after quit() returns would not show that the
        // tunnels were stopped beforehand.
        connect(panel.get(), &MenuBarContentModel::quitRequested, this,
                [&] { whenQuitting = {a.status().kind(), b.status().kind()}; });
        if (quit) {
            panel->quit();
            QCOMPARE(whenQuitting, (QList<Kind>{Kind::stopped, Kind::stopped}));
            QVERIFY(s->session->hasAPIKey()); // quitting keeps the key
        } else {
            panel->signOut();
            // Signing out stops the same tunnels but must not ask the program to end, so the slot
            // has not run.
            QVERIFY(whenQuitting.isEmpty());
            QCOMPARE(a.status().kind(), Kind::stopped);
            QCOMPARE(b.status().kind(), Kind::stopped);
            // Read without waiting: the key has to be gone by the time signOut() returns.
            QVERIFY(!s->session->hasAPIKey());
            QVERIFY(!panel->showsSignOut());
            QVERIFY(!panel->showsTunnelRows());
        }
        // Each child was told to stop: its log says so.
        for (TunnelProcess *p : {&a, &b})
            QVERIFY(std::any_of(p->log().cbegin(), p->log().cend(),
                                [](const TunnelLogEntry &e) { return e.message == u"Stopping tunnel…"; }));
    }

    void eachShowingReloadsTheKeyAndRefreshesAStaleAccount()
    {
        s->sessionWithAccount(200, annAccount);
        makePanel();
        panel->panelShown();
        // The reply that set up the account is not part of this count, so 0 means that showing the
        // panel asked for nothing.
        QCOMPARE(s->accountFetches(), 0); // fetched less than 60 seconds ago
        // Exactly the limit: at 60 seconds the account is already stale.
        s->now = s->now.addSecs(60);
        panel->panelShown();
        QTRY_COMPARE(s->accountFetches(), 1);

        // Another key in the keychain (signed in elsewhere): the session takes it at once.
        s->storeKey(s->config->portalURL(), QStringLiteral("vk_2"));
        panel->panelShown();
        // Checked with no wait in between, so panelShown() has to read the keychain before it
        // returns. Only the account fetch that follows is waited for.
        QCOMPARE(*s->session->apiKey(), QStringLiteral("vk_2"));
        // The clock has not moved since the last fetch, so age can't be the reason for this one;
        // the new key is.
        QTRY_COMPARE(s->accountFetches(), 2); // the reset account counts as stale

        // The key removed from the keychain: signed out, nothing fetched.
        s->keys->items.clear();
        // With no key left there is nothing to ask the portal with, so the count stays at 2
        // although the panel was shown again.
        panel->panelShown();
        QVERIFY(!s->session->hasAPIKey());
        QCOMPARE(panel->accountForm(), Form::signedOut);
        QCOMPARE(s->accountFetches(), 2);
    }

    void openVelmorAsksForTheMainWindow()
    {
        s->makeSession();
        makePanel();
        // The model only sends a request; opening the window is left to whoever is connected to
        // the signal.
        QSignalSpy open(panel.get(), &MenuBarContentModel::openMainWindowRequested);
        panel->openVelmor();
        QCOMPARE(open.size(), 1);
    }
};

QTEST_MAIN(MenuBarContentTest)
#include "tst_menubarcontent.moc"
