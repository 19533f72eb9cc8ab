// The sidebar's account footer: its lines per account state, the running-tunnel count and
// which sign-out paths ask first.
#include "Support/Palette.h"
#include "ViewModels/AccountFooterModel.h"

#include "AccountScreens.h"

#include <QSignalSpy>

using Kind = TunnelStatus::Kind;
using Line = AccountFooterModel::SecondLine;
// Checks the footer model against a session and tunnels supplied by AccountScreens, with the
// portal's answers scripted per test. Each test first makes the session, then calls makeFooter(),
// and then either reads the texts or drives the sign-out calls while changing tunnel statuses
// underneath. The footer and the screens are shared by all tests but rebuilt around each one, so
// nothing carries over. The metatype declaration lets a list of statuses travel through a test
// data column.
Q_DECLARE_METATYPE(QList<TunnelStatus::Kind>)

class AccountFooterTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountScreens> s;
    // Watches objects owned by s through raw pointers, so it must be destroyed before s.
    std::unique_ptr<AccountFooterModel> footer;

    // Call this after makeSession() or sessionWithAccount(): it hands over the session pointer
    // that s holds at this moment, and a session made later would not reach the footer.
    void makeFooter()
    {
        footer = std::make_unique<AccountFooterModel>();
        footer->setSession(s->session.get());
        footer->setTunnels(s->tunnels.get());
    }

private slots:
    // Qt Test runs this before each data row too, so the tunnels added for one row are not counted
    // in the next.
    void init() { s = std::make_unique<AccountScreens>(); }
    void cleanup()
    {
        // The footer goes first because it still points at the session and tunnels inside s.
        footer.reset();
        s.reset();
    }

    // A stopped or failed tunnel does not count as running; the other four kinds do, even while no
    // connection is up. The message uses the singular for exactly 1 and the plural for 0 and 3.
    void runningCount_data()
    {
        QTest::addColumn<QList<Kind>>("statuses");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("message");
        QTest::newRow("no tunnels") << QList<Kind>{} << 0 << "0 running tunnels will be stopped.";
        QTest::newRow("stopped and failed") << QList<Kind>{Kind::stopped, Kind::failed} << 0
                                            << "0 running tunnels will be stopped.";
        // Each running kind is paired with a stopped tunnel, so a model that counted all tunnels
        // would give 2 here instead of 1.
        for (Kind k : {Kind::connecting, Kind::waitingForService, Kind::online, Kind::reconnecting})
            QTest::addRow("one %s", QMetaEnum::fromType<Kind>().valueToKey(int(k)))
                << QList<Kind>{k, Kind::stopped} << 1 << "1 running tunnel will be stopped.";
        QTest::newRow("three running, one failed")
            << QList<Kind>{Kind::online, Kind::connecting, Kind::reconnecting, Kind::failed} << 3
            << "3 running tunnels will be stopped.";
    }

    // The footer is made before any tunnel exists, so the count has to follow tunnels added later.
    // The "stopped and failed" row needs a change signal as well, although its count stays at 0.
    void runningCount()
    {
        QFETCH(QList<Kind>, statuses);
        QFETCH(int, count);
        QFETCH(QString, message);
        s->makeSession(QStringLiteral("vk_1"));
        makeFooter();
        QSignalSpy changed(footer.get(), &AccountFooterModel::runningTunnelsChanged);
        for (qsizetype i = 0; i < statuses.size(); ++i)
            AccountScreens::setStatus(s->addTunnel(QStringLiteral("t%1").arg(i)), statuses[i]);
        QCOMPARE(footer->runningTunnelCount(), count);
        QCOMPARE(footer->runningTunnelsMessage(), message);
        if (!statuses.isEmpty())
            QVERIFY(!changed.isEmpty()); // the dialog's message follows the tunnels
    }

    // A failed tunnel is not running, so requestSignOut() signs out at once. The key must be gone
    // from both the session and the store entry for this portal address.
    void signOutWithoutRunningTunnelsAsksNothing()
    {
        s->makeSession(QStringLiteral("vk_1"));
        TunnelProcess &failed = s->addTunnel(QStringLiteral("a"));
        AccountScreens::setStatus(failed, Kind::failed);
        makeFooter();
        footer->requestSignOut();
        QVERIFY(!footer->confirmSignOut());
        QVERIFY(!s->session->hasAPIKey());
        QVERIFY(!s->keyStored(s->config->portalURL()));
        QCOMPARE(failed.status().kind(), Kind::stopped); // stopAll ran first
    }

    // Takes one footer through three stages in order: question cancelled, question asked from the
    // popover, question accepted. Each stage starts from the state the previous one left, so they
    // can't be reordered.
    void signOutWhileTunnelsRunAsksFirst()
    {
        s->makeSession(QStringLiteral("vk_1"));
        TunnelProcess &online = s->addTunnel(QStringLiteral("a"));
        AccountScreens::setStatus(online, Kind::online);
        makeFooter();

        // Cancelled: nothing stops, still signed in.
        footer->requestSignOut();
        QVERIFY(footer->confirmSignOut());
        QVERIFY(s->session->hasAPIKey());
        footer->confirmSignOutDismissed();
        QVERIFY(!footer->confirmSignOut());
        QCOMPARE(online.status().kind(), Kind::online);
        QVERIFY(s->session->hasAPIKey());

        // From the popover: it closes first, then the same question.
        footer->setShowDetails(true);
        // Records whether the popover was still open at the moment the question's flag changed.
        // Connecting after the first question was dismissed keeps its two changes out of the list,
        // so exactly one false means a single change with the popover already closed.
        QList<bool> detailsWhenAsked;
        connect(footer.get(), &AccountFooterModel::confirmSignOutChanged, this,
                [&] { detailsWhenAsked << footer->showDetails(); });
        footer->signOutFromPopover();
        QCOMPARE(detailsWhenAsked, QList<bool>{false});
        QVERIFY(footer->confirmSignOut());

        // The tunnel stops while the question is open: the destructive button still signs out.
        AccountScreens::setStatus(online, Kind::stopped);
        QCOMPARE(footer->runningTunnelsMessage(), QStringLiteral("0 running tunnels will be stopped."));
        // Running again before the answer, so that accepting has a tunnel to stop and the final
        // stopped status proves something.
        AccountScreens::setStatus(online, Kind::reconnecting);
        footer->confirmSignOutAccepted();
        QVERIFY(!footer->confirmSignOut());
        QCOMPARE(online.status().kind(), Kind::stopped);
        QVERIFY(!s->session->hasAPIKey());
    }

    // The second line's kind travels as an int so that the column needs no metatype of its own.
    // The sign-out icon is expected while a key may still be good, which includes an unreachable
    // portal, but not for an expired session or without a key.
    void linesPerAccountState_data()
    {
        QTest::addColumn<int>("httpStatus"); // 0: no key at all
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("lineText");
        QTest::addColumn<bool>("signOutIcon");

        QTest::newRow("signed in, no plan") << 200 << annAccount << "Ann Lee" << int(Line::email)
                                            << "ann@example.org" << true;
        QTest::newRow("signed in with a plan")
            << 200 << QByteArray(R"({"id":7,"name":"Ann","email":"a@x.org","subscription":{"tier":"pro","label":"Pro","cancel_at_period_end":false}})")
            << "Ann" << int(Line::planBadge) << "Pro" << true;
        // The JSON escape makes this name a space, a tab and a space. It counts as no name, so the
        // e-mail address takes the first line and appears on the second as well.
        QTest::newRow("blank name") << 200 << QByteArray(R"({"id":7,"name":" \t ","email":"a@x.org"})") << "a@x.org"
                                    << int(Line::email) << "a@x.org" << true;
        QTest::newRow("expired") << 401 << QByteArray("{}") << "Session expired" << int(Line::expired)
                                 << "Session expired" << false;
        QTest::newRow("unreachable, no account") << 500 << QByteArray(R"({"error":"down"})") << "Portal unreachable"
                                                 << int(Line::unreachable) << "Portal unreachable" << true;
        // A blank second line is one space, not an empty string.
        QTest::newRow("signed out") << 0 << QByteArray() << "Not signed in" << int(Line::blank) << " " << false;
    }

    // Status 0 makes a session without a key; any other value is the portal's answer to the
    // account request. The session must exist before makeFooter() runs.
    void linesPerAccountState()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        QFETCH(int, line);
        QFETCH(QString, lineText);
        QFETCH(bool, signOutIcon);
        if (httpStatus == 0)
            s->makeSession();
        else
            s->sessionWithAccount(httpStatus, body);
        makeFooter();
        QCOMPARE(footer->nameText(), name);
        QCOMPARE(int(footer->secondLine()), line);
        QCOMPARE(footer->secondLineText(), lineText);
        QCOMPARE(footer->trailingAction() == AccountFooterModel::TrailingAction::signOut, signOutIcon);
        // A valid subscription and the plan badge must go together: a badge without one would have
        // nothing to show, and one without a badge would stay hidden.
        QCOMPARE(footer->subscription().isValid(), line == int(Line::planBadge));
        if (line == int(Line::expired))
            QCOMPARE(footer->secondLineColor(), Palette::red());
        if (line == int(Line::unreachable))
            QCOMPARE(footer->secondLineColor(), Palette::orange());
    }

    // A failed refresh must not discard what an earlier one fetched: after 200 and then 503 the
    // status is unreachable, yet name and e-mail stay. Without an earlier account the same status
    // puts its own text on both lines.
    void unreachableKeepsTheAccountFetchedEarlier()
    {
        s->sessionWithAccount(200, annAccount);
        makeFooter();
        s->portal->on("GET /v1/account", 503, R"({"error":"maintenance"})");
        await(s->session->refreshAccount());
        QCOMPARE(s->session->accountStatus().kind(), AccountStatus::Kind::unreachable);
        QCOMPARE(footer->nameText(), QStringLiteral("Ann Lee"));
        QCOMPARE(footer->secondLine(), Line::email);
    }

    // There is a key but no account answer yet, so the state is neither signed in nor signed out.
    void checkingShowsABlankSecondLine()
    {
        s->makeSession(QStringLiteral("vk_1"));
        makeFooter();
        QCOMPARE(footer->nameText(), QStringLiteral("Checking sign-in…"));
        QCOMPARE(footer->secondLineText(), QStringLiteral(" "));
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this source file and
// not in a header.
QTEST_MAIN(AccountFooterTest)
#include "tst_accountfooter.moc"
