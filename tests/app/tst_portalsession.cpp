// Session and PortalStore against the test portal over HTTPS: the account status it
// leads to (signed in, expired, unreachable once it is gone), and the store's lists and
// lastError texts from its data, its refusals and switched routes.
#include "Models/AppConfig.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "TestPortal.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Must be the same where signIn() plants the key and where the session's KeychainStore looks for
// it; otherwise the session would start without a key.
const QString service = QStringLiteral("dev.velmor.Velmor.tests");
// Given to the portal at start as the key it accepts, and to the session by default, so a plain
// signIn() matches.
const QString apiKey = QStringLiteral("vk_test_fixture");
const QString paymentSentence = QStringLiteral(
    "A payment method is required before creating a permanent URL. Add one from the portal's Payment Methods page.");

// Keeps the order of the list, so comparing the result checks the sequence as well as the members.
// Works for any item type with an `id`, here endpoints and custom domains.
template <class T> QList<qint64> idsOf(const QList<T> &list)
{
    QList<qint64> ids;
    for (const T &item : list)
        ids.append(item.id);
    return ids;
}

} // namespace

// init() gives each test and each data row a fresh config and keychain; the test then calls
// signIn(), which starts the portal and builds the session and store on it; cleanup() takes them
// down again. Tests change the portal's behaviour with switches and compare what Session and
// PortalStore report afterwards.
class PortalSessionTest : public QObject {
    Q_OBJECT

    TestPortal m_portal;
    QTemporaryDir m_dir;
    // Declared before the session, which is built on *m_config. Members are destroyed in reverse
    // order, so the config outlives it.
    std::unique_ptr<AppConfig> m_config;
    // Shared with the session's KeychainStore, so the test can put a key in place before the
    // session is created.
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<Session> m_session;
    // Declared last and so destroyed first, because it is built on *m_session.
    std::unique_ptr<PortalStore> m_store;

    // A fresh portal (its fixture data untouched) and a session holding `key` for it.
    bool signIn(const QString &key = apiKey)
    {
        // The store goes before the session it was built on, and both go before the portal is
        // started again.
        m_store.reset();
        m_session.reset();
        if (!m_portal.start({QStringLiteral("--api-key"), apiKey})) {
            qWarning("%s", qPrintable(m_portal.errorString()));
            return false;
        }
        // The address is known only once the portal has started. It has to be in the config, and
        // the key in the slot for that same address, before the session is constructed.
        m_config->setPortalURL(m_portal.url());
        m_keys->items.insert(FakeKeychain::slot(service, m_portal.url()), key.toUtf8());
        m_session = std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), Session::Clock());
        m_store = std::make_unique<PortalStore>(*m_session);
        return true;
    }
    // Makes the portal answer one route with a fixed reply in place of its own, until
    // clearSwitches() is called or the portal is started anew.
    bool addSwitch(const QByteArray &method, const QString &path, int status, const QString &body,
                   const QString &contentType = {})
    {
        return m_portal.addSwitch({{"method", QString::fromLatin1(method)}, {"path", path}, {"status", status},
                                   {"body", body}, {"content_type", contentType}});
    }

private slots:
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
    }
    // Qt Test runs this after every row, also after a failed check, so no portal is left running.
    // The store and session are dropped first, while the portal still answers.
    void cleanup()
    {
        m_store.reset();
        m_session.reset();
        m_portal.stop();
    }

    void accountStatus_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status"); // of a switched reply; 0: the portal's own
        QTest::addColumn<QString>("body");
        QTest::addColumn<AccountStatus>("expected");

        QTest::newRow("issued key") << apiKey << 0 << "" << AccountStatus::signedIn();
        // No switch is set here: the portal itself refuses the key, because it was started with
        // another one.
        QTest::newRow("unknown key") << "vk_test_revoked" << 0 << "" << AccountStatus::expired();
        QTest::newRow("switched 401") << apiKey << 401 << R"({"error":"key expired"})" << AccountStatus::expired();
        // Only a 401 means an expired key. Other refusals count as unreachable and carry the text
        // to show, which for the 402 below is the replaced payment sentence.
        QTest::newRow("switched 500") << apiKey << 500 << R"({"error":"maintenance"})"
                                      << AccountStatus::unreachable(QStringLiteral("maintenance"));
        QTest::newRow("switched 402") << apiKey << 402 << R"({"error":"a payment method is required to continue"})"
                                      << AccountStatus::unreachable(paymentSentence);
    }

    void accountStatus()
    {
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(AccountStatus, expected);
        QVERIFY(signIn(key));
        // Status 0 leaves the portal's own reply in place.
        if (status)
            QVERIFY(addSwitch("GET", QStringLiteral("/v1/account"), status, body));
        // A session with a stored key has not asked the portal yet, so it reports neither signed
        // in nor expired until the first refresh is done.
        QCOMPARE(m_session->accountStatus(), AccountStatus::checking());

        await(m_session->refreshAccount());
        QCOMPARE(m_session->accountStatus(), expected);
        QCOMPARE(m_session->apiKey(), std::optional<QString>(key)); // kept in every case
        // In a new session an account is present exactly when the fetch succeeded; there is no
        // earlier one to fall back on.
        QCOMPARE(bool(m_session->account()), expected == AccountStatus::signedIn());
        if (m_session->account())
            QCOMPARE(m_session->account()->displayName(), QStringLiteral("Robin Quill"));
        // A failed account check is told through the status alone and must not also leave an error
        // text.
        QVERIFY(!m_session->lastError());
    }

    // Takes one session through success, a 401, success again and a lost portal. The account from
    // the first fetch (id 1001) must survive each failure, so the user's details stay available
    // while the status changes.
    void failedFetchesKeepTheAccount()
    {
        QVERIFY(signIn());
        await(m_session->refreshAccount());
        QCOMPARE(m_session->accountStatus(), AccountStatus::signedIn());

        QVERIFY(addSwitch("GET", QStringLiteral("/v1/account"), 401, R"({"error":"invalid API key"})"));
        await(m_session->refreshAccount());
        QCOMPARE(m_session->accountStatus(), AccountStatus::expired());
        QCOMPARE(m_session->account()->id, 1001);

        // With the switch gone the same session and key recover by a plain refresh, with no new
        // sign-in.
        QVERIFY(m_portal.clearSwitches());
        await(m_session->refreshAccount());
        QCOMPARE(m_session->accountStatus(), AccountStatus::signedIn());

        // Once the portal is gone.
        m_portal.stop();
        await(m_session->refreshAccount());
        // Only the kind is compared, because the message comes from the network layer and its
        // wording can vary.
        QCOMPARE(m_session->accountStatus().kind(), AccountStatus::Kind::unreachable);
        QVERIFY(!m_session->accountStatus().message().isEmpty());
        QCOMPARE(m_session->account()->id, 1001);
        QVERIFY(m_session->hasAPIKey());
    }

    void signOutDropsTheFetchInFlight()
    {
        QVERIFY(signIn());
        // With no status given, the portal sends its own reply, one second late. That leaves time
        // to sign out while the request is open.
        QVERIFY(m_portal.addSwitch({{"path", "/v1/account"}, {"delay_ms", 1000}}));
        const QFuture<void> fetch = m_session->refreshAccount();
        QVERIFY(await(m_session->logout()));
        // The future must still finish after the sign-out. Waiting for it also makes sure that the
        // late reply has had its chance to alter the session before the checks.
        await(fetch);
        QCOMPARE(m_portal.requests("GET", "/v1/account").size(), 1); // it was answered, and dropped
        // The reply was a valid account; had it been applied, the status would be signed in again.
        QCOMPARE(m_session->accountStatus(), AccountStatus::signedOut());
        QVERIFY(!m_session->account());
        QVERIFY(!m_session->hasAPIKey());
    }

    // One long sequence in which each step relies on the portal's state after the one before, so
    // the ids and their order matter: endpoints start at 101 to 103 and domains at 201 and 202.
    void storeFollowsThePortal()
    {
        QVERIFY(signIn());
        await(m_store->loadEndpointCreationContext());
        QCOMPARE(idsOf(m_store->endpoints()), (QList<qint64>{101, 102, 103}));
        QCOMPARE(idsOf(m_store->customDomains()), (QList<qint64>{201, 202}));
        QCOMPARE(m_store->endpointOptions()->stableHostnamePrice, 5.0);
        QCOMPARE(m_store->tunnelBaseDomain(), QStringLiteral("velmor.test"));
        // The optional holds a known "no"; an empty one would mean that the status was never
        // loaded.
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(false));
        QVERIFY(!m_store->lastError());

        // The portal refuses a permanent URL until there is a payment method.
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("launch.via.velmor.test"), QStringLiteral("x"))));
        QCOMPARE(m_store->lastError(), std::optional<QString>(paymentSentence));
        // The refused creation must not leave an entry behind in the store's list.
        QCOMPARE(m_store->endpoints().size(), 3);
        QVERIFY(await(m_store->addTestModePaymentMethod()));
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(true));

        // The same call as before, which now succeeds because of the payment method. The portal
        // gives the next id, 104, and the store appends it.
        const auto created = await(m_store->createEndpoint(QStringLiteral("launch.via.velmor.test"), QStringLiteral("x")));
        QVERIFY(created);
        QCOMPARE(idsOf(m_store->endpoints()), (QList<qint64>{101, 102, 103, 104}));
        // The notes go in with spaces at both ends and must be stored without them.
        QVERIFY(await(m_store->updateEndpointNotes(*created, QStringLiteral("  Launch week  "))));
        QCOMPARE(m_store->endpoints().constLast().notes, QStringLiteral("Launch week"));
        QVERIFY(await(m_store->deleteEndpoint(m_store->endpoints().first())));

        const auto domain = await(m_store->createCustomDomain(QStringLiteral("shop.example.net"), QStringLiteral("single")));
        QVERIFY(domain);
        // The fixture already holds this domain, so the portal refuses it and its own text becomes
        // lastError.
        QVERIFY(!await(m_store->createCustomDomain(QStringLiteral("example.org"), QStringLiteral("zone"))));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("example.org is already registered")));
        QVERIFY(await(m_store->deleteCustomDomain(m_store->customDomains().first())));

        // What the store shows is what the portal now holds (the notes update changed
        // only the notes of the store's copy; the portal also moved its updated_at).
        const QList<CustomDomain> domains = m_store->customDomains();
        // 201 was deleted and 203 created, leaving 202 and 203. This copy is taken before
        // refreshAll(), so the comparison at the end sets the store's own bookkeeping against
        // freshly loaded data.
        QCOMPARE(idsOf(domains), (QList<qint64>{202, 203}));
        await(m_store->refreshAll());
        QCOMPARE(idsOf(m_store->endpoints()), (QList<qint64>{102, 103, 104}));
        QCOMPARE(m_store->endpoints().constLast().notes, QStringLiteral("Launch week"));
        QCOMPARE(m_store->customDomains(), domains);
    }

    // The row name decides which store call the test makes, so it must match one of the names
    // compared there. "{id}" in a path stands for any id.
    void switchedFailuresLeaveTheirText_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("lastError");

        QTest::newRow("refreshEndpoints") << QByteArray("GET") << "/v1/endpoints" << 500
                                          << R"({"error":"database unavailable"})" << "" << "database unavailable";
        QTest::newRow("refreshCustomDomains") << QByteArray("GET") << "/v1/custom-domains" << 503 << "" << ""
                                              << "request failed";
        // A plain-text body is shown as it came, with its final newline.
        QTest::newRow("deleteEndpoint") << QByteArray("DELETE") << "/v1/endpoints/{id}" << 502 << "Bad gateway\n"
                                        << "text/plain" << "Bad gateway\n";
        QTest::newRow("updateEndpointNotes") << QByteArray("PATCH") << "/v1/endpoints/{id}" << 409
                                             << R"({"error":"notes are locked"})" << "" << "notes are locked";
        QTest::newRow("createEndpoint") << QByteArray("POST") << "/v1/endpoints" << 402
                                        << R"({"error":"a payment method is required for this hostname"})" << ""
                                        << paymentSentence;
        // An empty "error" gives way to the whole body, so the detail is not lost.
        QTest::newRow("createCustomDomain") << QByteArray("POST") << "/v1/custom-domains" << 422
                                            << R"({"error":"","detail":"bad"})" << "" << R"({"error":"","detail":"bad"})";
        QTest::newRow("deleteCustomDomain") << QByteArray("DELETE") << "/v1/custom-domains/{id}" << 500
                                            << R"({"error":"try again later"})" << "" << "try again later";
        QTest::newRow("addTestModePaymentMethod") << QByteArray("POST") << "/v1/payment-methods" << 400
                                                  << R"({"error":"card declined"})" << "" << "card declined";
    }

    void switchedFailuresLeaveTheirText()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, contentType);
        QFETCH(QString, lastError);
        QVERIFY(signIn());
        // Fills the lists before the switch is set, so there is something to delete or update and
        // something that a failure could wrongly change.
        await(m_store->refreshAll());
        const QList<Endpoint> endpoints = m_store->endpoints();
        const QList<CustomDomain> domains = m_store->customDomains();
        QVERIFY(addSwitch(method, path, status, body, contentType));

        const QString operation = QString::fromLatin1(QTest::currentDataTag());
        bool reportedFailure = false;
        if (operation == u"refreshEndpoints") {
            await(m_store->refreshEndpoints());
            // The refresh calls return no outcome, so the flag is simply set; for them lastError
            // below is the real check.
            reportedFailure = true;
        } else if (operation == u"refreshCustomDomains") {
            await(m_store->refreshCustomDomains());
            reportedFailure = true;
        } else if (operation == u"deleteEndpoint") {
            reportedFailure = !await(m_store->deleteEndpoint(endpoints.first()));
        } else if (operation == u"updateEndpointNotes") {
            reportedFailure = !await(m_store->updateEndpointNotes(endpoints.first(), QStringLiteral("new")));
        } else if (operation == u"createEndpoint") {
            reportedFailure = !await(m_store->createEndpoint(QStringLiteral("new.via.velmor.test"), QString()));
        } else if (operation == u"createCustomDomain") {
            reportedFailure = !await(m_store->createCustomDomain(QStringLiteral("new.example"), QStringLiteral("zone")));
        } else if (operation == u"deleteCustomDomain") {
            reportedFailure = !await(m_store->deleteCustomDomain(domains.first()));
        } else if (operation == u"addTestModePaymentMethod") {
            reportedFailure = !await(m_store->addTestModePaymentMethod());
        } else {
            QFAIL("no such store operation");
        }
        QVERIFY(reportedFailure);
        QCOMPARE(m_store->lastError(), std::optional<QString>(lastError));
        // After a failure both lists must equal the copies taken before the switch: nothing
        // emptied, removed or edited ahead of the portal's answer.
        QCOMPARE(m_store->endpoints(), endpoints);
        QCOMPARE(m_store->customDomains(), domains);
        // Tests for an empty optional, not for false: refreshAll() does not load the payment
        // status, and the failed call must not set it.
        QVERIFY(!m_store->hasPaymentMethod());
    }

    // Of the parts loaded together only the options fail. The payment status and the endpoints
    // must still arrive, and no error text may appear.
    void creationContextFailuresAreQuiet()
    {
        QVERIFY(signIn());
        QVERIFY(addSwitch("GET", QStringLiteral("/v1/endpoint-options"), 500, R"({"error":"options offline"})"));
        await(m_store->loadEndpointCreationContext());
        QVERIFY(!m_store->endpointOptions());
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(false));
        QCOMPARE(m_store->endpoints().size(), 3);
        QVERIFY(!m_store->lastError());
        // Without options the portal's own host names the base domain.
        QCOMPARE(m_store->tunnelBaseDomain(), QStringLiteral("127.0.0.1"));
    }

    void listsArriveAsTheyComplete()
    {
        QVERIFY(signIn());
        // Far beyond what a loopback reply takes, so the order is certain.
        QVERIFY(m_portal.addSwitch({{"path", "/v1/endpoints"}, {"delay_ms", 3000}}));
        // Set up before the refresh starts, so no change signal can be missed.
        QSignalSpy endpointsArrived(m_store.get(), &PortalStore::endpointsChanged);
        // Started but not awaited; the domains are fetched while this request is still held back
        // by the portal.
        const QFuture<void> slow = m_store->refreshEndpoints();
        await(m_store->refreshCustomDomains());
        QCOMPARE(m_store->customDomains().size(), 2);
        // No signal yet shows that the domains were delivered without waiting for the endpoints.
        QCOMPARE(endpointsArrived.size(), 0);
        await(slow);
        QCOMPARE(m_store->endpoints().size(), 3);
    }
};

// The session and store need a running event loop for their replies, which the application made by
// this macro provides.
QTEST_MAIN(PortalSessionTest)
#include "tst_portalsession.moc"
