// The account popover: header, status blocks, plan card with its billing note, the portal
// links (opened only as web pages) and the refresh when it opens.
#include "Support/Palette.h"
#include "ViewModels/AccountDetailsPopoverModel.h"

#include "AccountScreens.h"

#include <QDesktopServices>

// Stands in for the user's browser: every address the application asks the desktop to open.
class OpenedPages : public QObject {
    Q_OBJECT
public:
    // In the order of the calls, duplicates included.
    QList<QUrl> opened;
public slots:
    // Must stay a slot with this name and a QUrl parameter: QDesktopServices finds it by the
    // string "open" at run time, so the compiler would not notice a rename.
    void open(const QUrl &url) { opened << url; }
};

// Runs the popover model on a session whose account answers are scripted, with page openings
// diverted into a recorder. Each test prepares the session first and then calls makePopover().
class AccountPopoverTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountScreens> s;
    // Holds a raw pointer to the session in s, so it is released before s.
    std::unique_ptr<AccountDetailsPopoverModel> popover;
    // One recorder for the whole run, because the URL handlers registered in initTestCase() keep
    // pointing at it. Its list is emptied before each test.
    OpenedPages browser;

    // The session must already exist, since its pointer is taken here.
    AccountDetailsPopoverModel &makePopover()
    {
        popover = std::make_unique<AccountDetailsPopoverModel>();
        popover->setSession(s->session.get());
        return *popover;
    }

private slots:
    // URL handlers apply to the whole process, so registering them once is enough. "file" is
    // included so that a local address opened by mistake lands in the recorder and fails a test
    // instead of launching something on the desktop.
    void initTestCase()
    {
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
    }
    void init()
    {
        s = std::make_unique<AccountScreens>();
        // The recorder outlives the tests, so pages from the previous row would otherwise be
        // counted in this one.
        browser.opened.clear();
    }
    void cleanup()
    {
        popover.reset();
        s.reset();
    }

    // A developer plan offers an upgrade and a pro plan offers management. Of the two notes, the
    // failed payment is red and the coming end is not.
    void planAndLinks_data()
    {
        QTest::addColumn<QByteArray>("subscription"); // JSON, empty for none
        QTest::addColumn<QString>("linkTitle");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("noteRed");
        QTest::newRow("no plan") << QByteArray() << "" << "" << false;
        QTest::newRow("developer") << QByteArray(R"({"tier":"developer","label":"Developer","cancel_at_period_end":false})") << "Upgrade Plan…"
                                   << "" << false;
        QTest::newRow("pro, ending") << QByteArray(R"({"tier":"pro","label":"Pro","status":"active","cancel_at_period_end":true})")
                                     << "Manage Subscription…" << "Ends at period end" << false;
        QTest::newRow("pro, past due") << QByteArray(R"({"tier":"pro","label":"Pro","status":"past_due","cancel_at_period_end":false})")
                                       << "Manage Subscription…"
                                       << "Payment failed \u2014 update your payment method" << true;
    }

    void planAndLinks()
    {
        QFETCH(QByteArray, subscription);
        QFETCH(QString, linkTitle);
        QFETCH(QString, note);
        QFETCH(bool, noteRed);
        // Left without its closing brace so that a subscription can be spliced in. With no plan,
        // adding "}" completes the object; with one, the subscription member goes in before that
        // brace.
        QByteArray account = R"({"id":7,"name":"Ann Lee","email":"ann@example.org")";
        if (!subscription.isEmpty())
            account += R"(,"subscription":)" + subscription;
        s->sessionWithAccount(200, account + "}");
        makePopover();
        QCOMPARE(popover->hasPlan(), !subscription.isEmpty());
        QCOMPARE(popover->subscriptionLinkTitle(), linkTitle);
        QCOMPARE(popover->billingNote(), note);
        QCOMPARE(popover->billingNoteColor() == Palette::red(), noteRed);

        // Both pages open even in the row without a plan, where the link title is empty. Comparing
        // the complete list also checks their order and that nothing else was opened.
        popover->openSubscriptionPage();
        popover->openAccountPage();
        const QString portal = s->config->portalURL();
        QCOMPARE(browser.opened, (QList<QUrl>{QUrl(portal + QStringLiteral("/account/subscription")),
                                              QUrl(portal + QStringLiteral("/account/profile"))}));
    }

    // Without an account the title is a generic one. A name of blanks is replaced by the e-mail
    // address, and the separate e-mail line is then hidden so that the address doesn't appear
    // twice.
    void headerAndStatusBlocks_data()
    {
        QTest::addColumn<int>("httpStatus"); // 0: no key
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("showsEmail");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("unreachableMessage");
        QTest::addColumn<bool>("expired"); // explanation and "Sign In Again"

        QTest::newRow("named account") << 200 << annAccount << "Ann Lee" << true << "Signed in" << "" << false;
        QTest::newRow("blank name: e-mail once")
            << 200 << QByteArray(R"({"id":7,"name":"  ","email":"a@x.org"})") << "a@x.org" << false << "Signed in"
            << "" << false;
        QTest::newRow("expired") << 401 << QByteArray("{}") << "Velmor account" << false << "Session expired" << ""
                                 << true;
        // The message shown is the error text from the portal's JSON body, while the status text
        // stays general.
        QTest::newRow("unreachable") << 500 << QByteArray(R"({"error":"maintenance window"})") << "Velmor account"
                                     << false << "Portal unreachable" << "maintenance window" << false;
        QTest::newRow("signed out") << 0 << QByteArray() << "Velmor account" << false << "Not signed in" << ""
                                    << false;
    }

    // The explanation of an expired session and the offer to sign in again share one expected
    // value, because they must appear together.
    void headerAndStatusBlocks()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(QString, title);
        QFETCH(bool, showsEmail);
        QFETCH(QString, statusText);
        QFETCH(QString, unreachableMessage);
        QFETCH(bool, expired);
        if (httpStatus == 0)
            s->makeSession();
        else
            s->sessionWithAccount(httpStatus, body);
        makePopover();
        QCOMPARE(popover->title(), title);
        QCOMPARE(popover->showsEmail(), showsEmail);
        QCOMPARE(popover->statusText(), statusText);
        QCOMPARE(popover->showsUnreachableMessage(), !unreachableMessage.isEmpty());
        QCOMPARE(popover->unreachableMessage(), unreachableMessage);
        QCOMPARE(popover->showsExpiredExplanation(), expired);
        QCOMPARE(popover->showsSignInAgain(), expired);
    }

    // Moves the fake clock in s->now instead of waiting. An account fetched 59 seconds ago is
    // fresh and one fetched 60 seconds ago is stale, so the first fetch comes on the third
    // opening.
    void openingRefreshesOnlyAStaleAccount()
    {
        s->sessionWithAccount(200, annAccount);
        makePopover();
        popover->opened();
        QCOMPARE(s->accountFetches(), 0); // fetched just now
        s->now = s->now.addSecs(59);
        popover->opened();
        QCOMPARE(s->accountFetches(), 0);
        s->now = s->now.addSecs(1);
        popover->opened();
        // Fetches are asynchronous, so the count is polled from here on.
        QTRY_COMPARE(s->accountFetches(), 1);

        // Not signed in: every opening fetches, and "Check again" always does.
        s->portal->on("GET /v1/account", 500, R"({"error":"down"})");
        s->now = s->now.addSecs(61);
        popover->opened();
        // Waits for the status and not the count, because the next opening must find the session
        // already unreachable. That opening fetches again although the clock hasn't moved, which
        // brings the count to 3.
        QTRY_COMPARE(s->session->accountStatus().kind(), AccountStatus::Kind::unreachable);
        popover->opened();
        QTRY_COMPARE(s->accountFetches(), 3);
        popover->checkAgain();
        QTRY_COMPARE(s->accountFetches(), 4);
    }

    // The address is changed after the popover was made, so the check has to apply to the setting
    // as it is when a link is used. One address has a scheme other than the web's and the other
    // has none.
    void portalPagesOnlyOpenAsWebPages()
    {
        s->sessionWithAccount(200, annAccount);
        makePopover();
        for (const QString &portal : {QStringLiteral("file:///etc"), QStringLiteral("not a url at all")}) {
            s->config->setPortalURL(portal);
            popover->openAccountPage();
            popover->openSubscriptionPage();
        }
        QVERIFY(browser.opened.isEmpty());
    }
};

QTEST_MAIN(AccountPopoverTest)
#include "tst_accountpopover.moc"
