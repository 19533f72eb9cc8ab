// Session: the key per portal address, sign-in and sign-out, and the account status.
#include "Models/AppConfig.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"
#include "SignInBrowser.h"

#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Drives Session against a local HTTP stub, a fake keyring and a clock the tests can set. A
// typical test stores a key, scripts the portal's reply, creates the session and then awaits one
// of its operations. Where the order of events matters, the stub holds a reply back until the test
// has changed or checked something, and then releases it. The config, keyring and clock are shared
// with the session, so a test can change them under a live one.
const QByteArray accountReply = R"({"id":7,"name":"Ann Lee","email":"ann@example.org"})";
const QString service = QStringLiteral("dev.velmor.Velmor");

} // namespace

// A keyring that answers reads only when the test says so.
struct SlowKeychain : FakeKeychain {
    // Reads in the order they were asked for, each with the slot it was about. Entries are never
    // removed, so an index stays valid for the whole test. QPromise cannot be copied, hence the
    // shared pointer, and destroying one unfinished would cancel its future.
    QList<std::pair<std::shared_ptr<QPromise<Result<std::optional<QByteArray>>>>, QString>> pending;
    QFuture<Result<std::optional<QByteArray>>> readLater(const QString &service, const QString &account) override
    {
        auto promise = std::make_shared<QPromise<Result<std::optional<QByteArray>>>>();
        promise->start();
        pending.append({promise, slot(service, account)});
        return promise->future();
    }
    void answer(int i)
    {
        const auto &[promise, key] = pending[i];
        // The item is looked up when the answer is given, not when the read was asked for, so a
        // test can change the keyring in between. A missing item is a successful read holding an
        // empty optional, not an error.
        const auto it = items.constFind(key);
        promise->addResult(it == items.constEnd() ? std::optional<QByteArray>() : std::optional<QByteArray>(*it));
        promise->finish();
    }
};

class SessionTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The session works on this same object, so setting another portal address here reaches a
    // session that already exists.
    std::unique_ptr<AppConfig> m_config;
    // Shared with the store inside the session. Tests use it to plant keys, to look at what was
    // really kept and to make writes or removals fail.
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<HttpStub> m_portal;
    // Read through a lambda on each use, so moving it forward ages an account that was fetched
    // earlier.
    QDateTime m_now;

    // Store the key and set the portal address before calling this: the new session reports a
    // stored key at once, without a reload.
    std::unique_ptr<Session> makeSession()
    {
        return std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), [this] { return m_now; });
    }
    // Writes straight into the fake keyring, without the session noticing. The address text itself
    // is part of the slot, so the same address with a trailing slash is a different entry.
    void storeKey(const QString &portal, const QByteArray &key) { m_keys->items.insert(FakeKeychain::slot(service, portal), key); }
    // Reads the keyring and not the session, to tell a key that was persisted from one merely held
    // in memory.
    std::optional<QByteArray> storedKey(const QString &portal) const
    {
        const auto it = m_keys->items.constFind(FakeKeychain::slot(service, portal));
        return it == m_keys->items.constEnd() ? std::nullopt : std::optional<QByteArray>(*it);
    }

private slots:
    // Qt Test runs this before every test function and every data row, so no keys, scripted
    // replies or recorded requests carry over. Sessions are local to the tests and are gone before
    // the config they refer to is replaced.
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
        m_portal = std::make_unique<HttpStub>();
        m_config->setPortalURL(m_portal->baseURL());
        m_now = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
    }

    void startsSignedOutWithoutKey()
    {
        auto session = makeSession();
        QVERIFY(!session->hasAPIKey());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        QVERIFY(!session->makeClient());
        // With no key there is nothing to ask with: the refresh still finishes, but sends no
        // request and leaves the status alone.
        await(session->refreshAccount());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        QVERIFY(m_portal->requests().isEmpty());
    }

    // Only 401 means that the key is no longer accepted. Other failures, including a 200 whose
    // body cannot be used, count as unreachable and carry a text for the user.
    void accountOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message"); // for unreachable; "*" = any non-empty text

        QTest::newRow("signed in") << 200 << accountReply << int(AccountStatus::Kind::signedIn) << "";
        QTest::newRow("expired") << 401 << QByteArray(R"({"error":"key revoked"})") << int(AccountStatus::Kind::expired) << "";
        // The text comes from the "error" field of the reply; the 403 row below has no body and
        // gets a general text instead.
        QTest::newRow("server error") << 500 << QByteArray(R"({"error":"maintenance"})") << int(AccountStatus::Kind::unreachable) << "maintenance";
        QTest::newRow("forbidden") << 403 << QByteArray() << int(AccountStatus::Kind::unreachable) << "request failed";
        // Valid JSON, but without the name and email that the full reply has. The exact wording of
        // the message is left open by the "*".
        QTest::newRow("undecodable") << 200 << QByteArray(R"({"id":7})") << int(AccountStatus::Kind::unreachable) << "*";
    }

    void accountOutcome()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, message);
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", status, body);
        auto session = makeSession();
        // A stored key alone proves nothing about the account, so the status is "checking" until a
        // reply arrives.
        QCOMPARE(session->accountStatus(), AccountStatus::checking());
        QVERIFY(m_portal->requests().isEmpty()); // nothing fetched at creation

        await(session->refreshAccount());
        QCOMPARE(int(session->accountStatus().kind()), kind);
        if (message == u"*")
            QVERIFY(!session->accountStatus().message().isEmpty());
        else
            QCOMPARE(session->accountStatus().message(), message);
        QCOMPARE(m_portal->requests().first().headers.value("authorization"), QByteArray("Bearer vk_1"));
        if (kind == int(AccountStatus::Kind::signedIn)) {
            QCOMPARE(session->account()->displayName(), QStringLiteral("Ann Lee"));
            // The fetch time is taken from the injected clock, which is what makes the staleness
            // tests exact.
            QCOMPARE(session->accountFetchedAt(), std::optional<QDateTime>(m_now));
        } else {
            QVERIFY(!session->account());
            QVERIFY(session->hasAPIKey()); // expired and unreachable keep the key
        }
        // A failed fetch is reported through the status and its message; lastError stays empty in
        // every row.
        QVERIFY(!session->lastError());
    }

    void unreachablePortal()
    {
        // The inner scope destroys the stub, so its port was valid a moment ago but nothing
        // listens there any more and the connection fails.
        quint16 closed;
        {
            HttpStub gone;
            closed = gone.port();
        }
        const QString portal = QStringLiteral("http://127.0.0.1:%1").arg(closed);
        m_config->setPortalURL(portal);
        storeKey(portal, "vk_1");
        auto session = makeSession();
        await(session->refreshAccount());
        QCOMPARE(session->accountStatus().kind(), AccountStatus::Kind::unreachable);
        QVERIFY(!session->accountStatus().message().isEmpty());
    }

    void shownAccountKeepsItsStatusWhileFetching()
    {
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        await(session->refreshAccount());

        // Replaces the 200 scripted above, so the second fetch fails while an account is already
        // shown.
        m_portal->hold("GET /v1/account", 500, R"({"error":"down"})");
        // Created after the first refresh, so it counts just the changes of the second one. Going
        // from signed in to unreachable directly is 1 signal; a detour through "checking" would
        // make it 2.
        QSignalSpy statuses(session.get(), &Session::accountStatusChanged);
        auto pending = session->refreshAccount();
        // Waits until the request has reached the stub. Without this the next check could run
        // before the fetch was under way and would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return m_portal->heldCount() == 1; }, 10000));
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());
        m_portal->release();
        await(pending);
        QCOMPARE(statuses.count(), 1); // straight to the new status, never "checking"
        QCOMPARE(session->accountStatus(), AccountStatus::unreachable(QStringLiteral("down")));
        QCOMPARE(session->account()->id, 7); // the shown account stays
    }

    // Counterpart of the test above for a rejected key: the expired notice must not flicker away
    // during a retry, yet a good reply must still clear it.
    void expiredStaysExpiredWhileFetching()
    {
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", 401, {});
        auto session = makeSession();
        await(session->refreshAccount());
        QCOMPARE(session->accountStatus(), AccountStatus::expired());

        m_portal->hold("GET /v1/account", 200, accountReply);
        auto pending = session->refreshAccount();
        QVERIFY(QTest::qWaitFor([&] { return m_portal->heldCount() == 1; }, 10000));
        QCOMPARE(session->accountStatus(), AccountStatus::expired());
        m_portal->release();
        await(pending);
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());
    }

    // The reply is a valid 200 in both rows. What makes it unusable is that the key it was
    // requested with is no longer the session's key when it arrives.
    void replyForAnOldKeyIsDropped_data()
    {
        QTest::addColumn<bool>("signOut"); // else the keyring now holds another key
        QTest::newRow("signed out meanwhile") << true;
        QTest::newRow("key replaced meanwhile") << false;
    }

    void replyForAnOldKeyIsDropped()
    {
        QFETCH(bool, signOut);
        storeKey(m_config->portalURL(), "vk_old");
        m_portal->hold("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        // This request leaves with vk_old and stays in flight while the key is removed or replaced
        // below.
        auto pending = session->refreshAccount();
        QVERIFY(QTest::qWaitFor([&] { return m_portal->heldCount() == 1; }, 10000));
        if (signOut) {
            QVERIFY(await(session->logout()));
        } else {
            storeKey(m_config->portalURL(), "vk_new");
            // The new key is put into the keyring behind the session's back, so a reload is needed
            // before the session uses it.
            await(session->reloadForCurrentPortal());
        }
        m_portal->release();
        await(pending);
        QVERIFY(!session->account());
        // After a replacement the status is "checking", since no reply obtained with vk_new has
        // been seen yet. Signed in would mean that the old key's account had been credited to the
        // new one.
        QCOMPARE(session->accountStatus(), signOut ? AccountStatus::signedOut() : AccountStatus::checking());
        QCOMPARE(session->apiKey(), signOut ? std::nullopt : std::optional<QString>(QStringLiteral("vk_new")));
    }

    // The limit used below is 60 seconds and is inclusive: an age of exactly 60 s fetches again.
    void staleness_data()
    {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("fetches");
        QTest::newRow("59 s") << 59 << false;
        // Guards against rounding: 59.999 s rounded to whole seconds would be 60 and would fetch
        // too early.
        QTest::newRow("59.999 s") << -59999 << false; // negative: milliseconds
        QTest::newRow("60 s") << 60 << true;
        QTest::newRow("an hour") << 3600 << true;
    }

    void staleness()
    {
        QFETCH(int, ageSeconds);
        QFETCH(bool, fetches);
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        await(session->refreshAccount());
        // Forgets the first fetch, so the count below is 0 or 1 for the second call alone.
        m_portal->clearRequests();

        // For the row with -59999 this adds 59999 ms; for the others it adds the value as seconds.
        m_now = ageSeconds < 0 ? m_now.addMSecs(-ageSeconds) : m_now.addSecs(ageSeconds);
        await(session->refreshAccountIfStale(60));
        QCOMPARE(m_portal->requests().size(), fetches ? 1 : 0);
    }

    // A recent attempt does not hold back the next one unless it succeeded; otherwise a portal
    // that has recovered would go unnoticed until the limit had passed.
    void stalenessOnlyCountsSignedIn()
    {
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", 500, {});
        auto session = makeSession();
        await(session->refreshAccountIfStale(60)); // no fetch time yet
        QCOMPARE(m_portal->requests().size(), 1);
        await(session->refreshAccountIfStale(60)); // unreachable: always asks again
        QCOMPARE(m_portal->requests().size(), 2);
    }

    void reloadForCurrentPortal()
    {
        storeKey(m_config->portalURL(), "vk_1");
        auto session = makeSession();
        QSignalSpy keys(session.get(), &Session::apiKeyChanged);
        QSignalSpy statuses(session.get(), &Session::accountStatusChanged);
        QSignalSpy accounts(session.get(), &Session::accountChanged);
        await(session->reloadForCurrentPortal());
        // Reloading the same key is silent. Counts cannot be negative, so a sum of 0 means that
        // none of the three signals was sent.
        QCOMPARE(keys.count() + statuses.count() + accounts.count(), 0);

        m_config->setPortalURL(QStringLiteral("https://other.example"));
        // No key is stored for this address, so the session must let go of vk_1 and not carry it
        // over to another portal.
        await(session->reloadForCurrentPortal());
        QVERIFY(!session->hasAPIKey());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());

        storeKey(QStringLiteral("https://other.example"), "vk_other");
        await(session->reloadForCurrentPortal());
        QCOMPARE(session->apiKey(), std::optional<QString>(QStringLiteral("vk_other")));
        QCOMPARE(session->accountStatus(), AccountStatus::checking());
    }

    // Answers keyring reads out of order, to show that a reload takes effect only if no later
    // reload has been started since.
    void reloadAnswerOvertakenIsDropped()
    {
        auto keys = std::make_shared<SlowKeychain>();
        const QString first = QStringLiteral("https://first.example");
        const QString second = QStringLiteral("https://second.example");
        keys->items.insert(FakeKeychain::slot(service, first), "vk_first");
        // An address without a key, so the session starts signed out. Creating it queues no slow
        // read: index 0 below is the first reload.
        m_config->setPortalURL(QStringLiteral("https://none.example"));
        Session session(*m_config, KeychainStore(service, keys), [this] { return m_now; });

        m_config->setPortalURL(first);
        auto early = session.reloadForCurrentPortal();
        m_config->setPortalURL(second);
        auto late = session.reloadForCurrentPortal();
        keys->answer(1); // second: no key
        // This read does find vk_first. Accepting it would pair the key of the first portal with
        // the address of the second.
        keys->answer(0); // first, answering last: about an address no longer current
        await(early);
        await(late);
        QVERIFY(!session.hasAPIKey());

        // The same address read twice: only the later answer counts.
        keys->items.insert(FakeKeychain::slot(service, second), "vk_second");
        // These two reads get indexes 2 and 3, after the two already answered above.
        auto a = session.reloadForCurrentPortal();
        auto b = session.reloadForCurrentPortal();
        keys->answer(3);
        await(b);
        QCOMPARE(session.apiKey(), std::optional<QString>(QStringLiteral("vk_second")));
        // Removed before the older read is answered, so that read reports "no key" and would sign
        // the session out if it were accepted.
        keys->items.remove(FakeKeychain::slot(service, second));
        keys->answer(2); // now reads "no key", but it was overtaken
        await(a);
        QCOMPARE(session.apiKey(), std::optional<QString>(QStringLiteral("vk_second")));
    }

    void unparsablePortalAddress()
    {
        // The space makes the host invalid. The keyring goes by the address text and not by a
        // parsed URL, so a key can still be stored and found for it.
        m_config->setPortalURL(QStringLiteral("https://bad host"));
        storeKey(m_config->portalURL(), "vk_1");
        auto session = makeSession();
        QVERIFY(session->hasAPIKey());
        QVERIFY(!session->makeClient());
        QVERIFY(!session->portalPage(QStringLiteral("account/profile")).isValid());
        await(session->refreshAccount());
        // Without a client the refresh ends with no outcome, so the status stays where it was at
        // creation.
        QCOMPARE(session->accountStatus(), AccountStatus::checking());
        QVERIFY(!session->account());
    }

    void portalPage_data()
    {
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("page");
        QTest::newRow("bare") << "https://app.velmor.dev" << "account/profile" << "https://app.velmor.dev/account/profile";
        QTest::newRow("trailing slash") << "https://app.velmor.dev/" << "account/profile" << "https://app.velmor.dev/account/profile";
        QTest::newRow("prefix") << "https://host.example/portal" << "endpoints/42" << "https://host.example/portal/endpoints/42";
    }

    void portalPage()
    {
        QFETCH(QString, portal);
        QFETCH(QString, path);
        QFETCH(QString, page);
        m_config->setPortalURL(portal);
        auto session = makeSession(); // no key needed
        QCOMPARE(session->portalPage(path).toString(), page);
    }

    // Signing in and fetching the account are separate steps. A 401 in the second one gives an
    // expired status, but the new key is kept and lastError stays empty.
    void signIn_data()
    {
        QTest::addColumn<int>("accountStatus");
        QTest::addColumn<int>("expected");
        QTest::newRow("account fetched") << 200 << int(AccountStatus::Kind::signedIn);
        QTest::newRow("account answers 401") << 401 << int(AccountStatus::Kind::expired);
    }

    void signIn()
    {
        QFETCH(int, accountStatus);
        QFETCH(int, expected);
        SignInBrowser browser;
        m_portal->on("POST /oauth/token", 200, R"({"access_token":"vk_fresh"})");
        m_portal->on("GET /v1/account", accountStatus, accountStatus == 200 ? accountReply : QByteArray());
        auto session = makeSession();
        QSignalSpy authenticating(session.get(), &Session::isAuthenticatingChanged);

        auto done = session->login();
        // Already true when login() returns, before any event is processed, so the interface can
        // block a second click at once.
        QVERIFY(session->isAuthenticating());
        await(done);
        QVERIFY(!session->isAuthenticating());
        // One change to true and one back to false.
        QCOMPARE(authenticating.count(), 2);
        QCOMPARE(browser.opened, 1);
        QCOMPARE(session->apiKey(), std::optional<QString>(QStringLiteral("vk_fresh")));
        // The key must reach the keyring as well as the session, or it would be lost at the next
        // start.
        QCOMPARE(storedKey(m_config->portalURL()), std::optional<QByteArray>("vk_fresh"));
        QCOMPARE(int(session->accountStatus().kind()), expected);
        QVERIFY(!session->lastError());
        QCOMPARE(m_portal->requests("GET /v1/account").first().headers.value("authorization"), QByteArray("Bearer vk_fresh"));
    }

    void oneSignInAtATime()
    {
        SignInBrowser browser;
        m_portal->on("POST /oauth/token", 200, R"({"access_token":"vk_fresh"})");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        auto first = session->login();
        // The spies are created after the first login() has begun, so its own change to
        // "authenticating" is not counted.
        QSignalSpy authenticating(session.get(), &Session::isAuthenticatingChanged);
        QSignalSpy errors(session.get(), &Session::lastErrorChanged);
        auto second = session->login();
        // The second call gives up immediately: its future is already finished, and it raises
        // neither a signal nor an error.
        QVERIFY(second.isFinished());
        QCOMPARE(authenticating.count() + errors.count(), 0);
        await(first);
        QCOMPARE(browser.opened, 1);
    }

    void failedSignInKeepsTheEarlierKey()
    {
        SignInBrowser browser;
        browser.deny = true;
        storeKey(m_config->portalURL(), "vk_old");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        // Fetches the account first, so there is a signed-in state that the denied attempt could
        // damage.
        await(session->refreshAccount());

        await(session->login());
        QCOMPARE(session->lastError(), std::optional<QString>(QStringLiteral("Sign-in was denied: access_denied")));
        QCOMPARE(session->apiKey(), std::optional<QString>(QStringLiteral("vk_old")));
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());
        QVERIFY(session->account());

        // The next attempt clears the old text as it starts.
        browser.deny = false;
        m_portal->on("POST /oauth/token", 200, R"({"access_token":"vk_new"})");
        auto again = session->login();
        // Checked before awaiting: the old text is gone as soon as login() returns, not just after
        // success.
        QVERIFY(!session->lastError());
        await(again);
        QVERIFY(!session->lastError());
    }

    void signInWithUnparsablePortal()
    {
        SignInBrowser browser;
        // An empty address fails before the browser is opened, so the user is not sent to a page
        // that cannot work.
        m_config->setPortalURL(QString());
        auto session = makeSession();
        await(session->login());
        QCOMPARE(session->lastError(), std::optional<QString>(QStringLiteral("Invalid portal URL")));
        QCOMPARE(browser.opened, 0);
        QVERIFY(!session->isAuthenticating());
    }

    // A key that cannot be stored is not used for the running session either. Otherwise the user
    // would appear signed in now and be signed out after a restart.
    void keyringRefusesTheNewKey()
    {
        SignInBrowser browser;
        m_keys->failWrites = true;
        m_portal->on("POST /oauth/token", 200, R"({"access_token":"vk_fresh"})");
        auto session = makeSession();
        await(session->login());
        QCOMPARE(session->lastError(), std::optional<QString>(QStringLiteral("The keyring is locked.")));
        QVERIFY(!session->hasAPIKey());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        QVERIFY(m_portal->requests("GET /v1/account").isEmpty());
    }

    void keyGoesToTheAddressCurrentAtTheEnd()
    {
        SignInBrowser browser;
        // Holding the token reply leaves time to edit the address in the middle of the sign-in.
        m_portal->hold("POST /oauth/token", 200, R"({"access_token":"vk_fresh"})");
        auto session = makeSession();
        const QString original = m_config->portalURL();
        auto done = session->login();
        QVERIFY(QTest::qWaitFor([&] { return m_portal->heldCount() == 1; }, 10000));
        // The added slash still leads to the same stub but names another keyring entry, so the
        // test can tell which address the key was filed under.
        const QString edited = original + u'/';
        m_config->setPortalURL(edited);
        m_portal->release();
        await(done);
        QCOMPARE(storedKey(edited), std::optional<QByteArray>("vk_fresh"));
        QVERIFY(!storedKey(original));
    }

    void signOut()
    {
        storeKey(m_config->portalURL(), "vk_1");
        // A key for another portal, to show that signing out removes just the entry of the current
        // one.
        storeKey(QStringLiteral("https://other.example"), "vk_2");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        await(session->refreshAccount());

        // The awaited value tells whether the key was really deleted.
        QVERIFY(await(session->logout()));
        QVERIFY(!session->hasAPIKey());
        QVERIFY(!session->account());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        QVERIFY(!storedKey(m_config->portalURL()));
        QCOMPARE(storedKey(QStringLiteral("https://other.example")), std::optional<QByteArray>("vk_2"));
        // A restart finds no key.
        QVERIFY(!makeSession()->hasAPIKey());
    }

    void signOutThatCannotDeleteIsNotDone()
    {
        storeKey(m_config->portalURL(), "vk_1");
        m_portal->on("GET /v1/account", 200, accountReply);
        auto session = makeSession();
        await(session->refreshAccount());
        // Set after the refresh, so the session is fully signed in when the removal fails.
        m_keys->failRemoves = true;

        QVERIFY(!await(session->logout()));
        QCOMPARE(session->lastError(), std::optional<QString>(QStringLiteral("Could not delete the item.")));
        // Nothing is cleared when the deletion fails: a session that looked signed out would come
        // back signed in at the next start.
        QCOMPARE(session->apiKey(), std::optional<QString>(QStringLiteral("vk_1")));
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());
        // What a restart would find agrees with what the screen shows.
        QVERIFY(makeSession()->hasAPIKey());
    }

    // Equality covers the message as well as the kind, so a new failure text counts as a different
    // status. An empty message does not make two different kinds equal.
    void statusEquality()
    {
        QVERIFY(AccountStatus::unreachable(QStringLiteral("a")) != AccountStatus::unreachable(QStringLiteral("b")));
        QVERIFY(AccountStatus::unreachable(QString()) != AccountStatus::signedOut());
        QCOMPARE(AccountStatus::unreachable(QStringLiteral("a")), AccountStatus::unreachable(QStringLiteral("a")));
    }
};

QTEST_MAIN(SessionTest)
#include "tst_session.moc"
