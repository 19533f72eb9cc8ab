// PortalStore: its lists, the creation context and lastError, over a local stub.
#include "Models/AppConfig.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Builds one endpoint as the portal's JSON; callers add the brackets and commas of a list
// themselves. The texts are spliced in unescaped, so a quote or backslash in host or notes would
// break the reply. endpoint(1, "a") gives id 1, hostname "a" and empty notes.
QByteArray endpoint(qint64 id, const QByteArray &host, const QByteArray &notes = "")
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"hostname":")" + host + R"(","notes":")" + notes
        + R"(","ephemeral":false,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
}

// The same for a custom domain; only id and name vary, and name is likewise not escaped.
QByteArray domain(qint64 id, const QByteArray &name)
{
    return R"({"id":)" + QByteArray::number(id) + R"(,"domain":")" + name
        + R"(","domain_type":"zone","status":"active","stage":"done","nameservers":["ns1"],)"
          R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
}

// Keeps list order and duplicates, so comparing the result checks order and count as well as
// names.
QStringList hostnames(const QList<Endpoint> &list)
{
    QStringList names;
    for (const Endpoint &e : list)
        names.append(e.hostname);
    return names;
}

// Used both for the slot a key is put in and for the KeychainStore that looks it up; if the two
// differed, the session would start without its key.
const QString service = QStringLiteral("dev.velmor.Velmor");
// The portal's wording and, below, the sentence lastError must hold instead. Other refusals in
// these tests reach lastError with the portal's own text.
const QByteArray paymentRefusal = R"({"error":"a payment method is required for permanent URLs"})";
const QString paymentSentence = QStringLiteral(
    "A payment method is required before creating a permanent URL. Add one from the portal's Payment Methods page.");

} // namespace

// Each test runs against its own config, fake keychain and stub from init(). Session and store
// don't exist until the test calls signIn(), so nothing may touch m_store before that.
class PortalStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    // Shared with the KeychainStore inside the session, so a test can add or clear keys behind the
    // session's back.
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<HttpStub> m_portal;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;

    // Builds session and store over the current config. The key has to be in the keychain first,
    // under the portal address init() has set, for the session to start with it. This sends no
    // request itself, which the tests that count requests rely on.
    void signIn(bool withKey = true)
    {
        if (withKey)
            m_keys->items.insert(FakeKeychain::slot(service, m_config->portalURL()), "vk_store");
        m_session = std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), Session::Clock());
        m_store = std::make_unique<PortalStore>(*m_session);
    }

private slots:
    // Qt Test runs this before each test function and again for each data row, so no stubbed reply
    // or recorded request carries over.
    void init()
    {
        m_config = freshConfig(m_dir);
        m_keys = std::make_shared<FakeKeychain>();
        m_portal = std::make_unique<HttpStub>();
        m_config->setPortalURL(m_portal->baseURL());
    }
    void cleanup()
    {
        // The store was built over the session and the session over the config, so they go in
        // reverse order, before the next init() replaces the config. This also runs when a failed
        // check has left the test early.
        m_store.reset();
        m_session.reset();
    }

    // No reply is registered on the stub: without a key each call has to end by itself, report
    // failure where it returns a result, and send nothing. lastErrorChanged stays silent too, as
    // there was no error to clear.
    void withoutKeyNothingHappens()
    {
        signIn(false);
        QSignalSpy errors(m_store.get(), &PortalStore::lastErrorChanged);
        await(m_store->refreshAll());
        await(m_store->loadEndpointCreationContext());
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("h"), QString())));
        QVERIFY(!await(m_store->createCustomDomain(QStringLiteral("d"), QStringLiteral("zone"))));
        QVERIFY(!await(m_store->deleteEndpoint(Endpoint{})));
        QVERIFY(!await(m_store->updateEndpointNotes(Endpoint{}, QString())));
        QVERIFY(!await(m_store->deleteCustomDomain(CustomDomain{})));
        QVERIFY(!await(m_store->addTestModePaymentMethod()));
        QVERIFY(m_portal->requests().isEmpty());
        QCOMPARE(errors.count(), 0);
        QVERIFY(!m_store->endpointOptions() && !m_store->hasPaymentMethod());
    }

    // The two lists are independent. The first round fills both; in the second the endpoints
    // change from a to b and c while the failing domains request leaves example.org in place and
    // puts its error text in lastError.
    void refreshAllWithOneFailure()
    {
        signIn();
        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(1, "a") + "]");
        m_portal->on("GET /v1/custom-domains", 200, "[" + domain(5, "example.org") + "]");
        await(m_store->refreshAll());
        QCOMPARE(m_store->customDomains().size(), 1);

        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(2, "b") + "," + endpoint(3, "c") + "]");
        m_portal->on("GET /v1/custom-domains", 500, R"({"error":"database unavailable"})");
        await(m_store->refreshAll());
        QCOMPARE(hostnames(m_store->endpoints()), (QStringList{"b", "c"}));
        QCOMPARE(m_store->customDomains().first().domain, QStringLiteral("example.org"));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("database unavailable")));
    }

    void undecodableListKeepsTheOldOne()
    {
        signIn();
        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(1, "a") + "]");
        await(m_store->refreshEndpoints());
        // The second element has only an id, which makes the whole reply unusable: b is well
        // formed but must not appear either.
        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(2, "b") + R"(,{"id":3}])");
        await(m_store->refreshEndpoints());
        QCOMPARE(hostnames(m_store->endpoints()), QStringList{"a"});
        QVERIFY(m_store->lastError());
    }

    void createEndpoint()
    {
        signIn();
        // No list reply is registered, so the new entry can only come from the POST reply itself.
        // The two refusals further down must leave the list at one entry.
        m_portal->on("POST /v1/endpoints", 201, endpoint(9, "new.via.velmor.dev", "n"));
        const auto created = await(m_store->createEndpoint(QStringLiteral("new.via.velmor.dev"), QStringLiteral("n")));
        QVERIFY(created);
        QCOMPARE(created->id, 9);
        QCOMPARE(hostnames(m_store->endpoints()), QStringList{"new.via.velmor.dev"});

        // Each failure replaces the text of the one before.
        m_portal->on("POST /v1/endpoints", 409, R"({"error":"hostname taken"})");
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("hostname taken")));
        m_portal->on("POST /v1/endpoints", 402, paymentRefusal);
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        QCOMPARE(m_store->lastError(), std::optional<QString>(paymentSentence));
        QCOMPARE(m_store->endpoints().size(), 1);
    }

    void deleteEndpoint()
    {
        signIn();
        // Two elements share id 1, to show that removal goes by id and doesn't stop at the first
        // match: deleting a also drops a-again and leaves b.
        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(1, "a") + "," + endpoint(2, "b") + "," + endpoint(1, "a-again") + "]");
        await(m_store->refreshEndpoints());
        m_portal->on("DELETE /v1/endpoints/1", 204, {});
        m_portal->on("DELETE /v1/endpoints/77", 204, {});

        QVERIFY(await(m_store->deleteEndpoint(m_store->endpoints().first())));
        QCOMPARE(hostnames(m_store->endpoints()), QStringList{"b"}); // every element with that id

        // An endpoint the store doesn't list is still deleted at the portal and counts as success;
        // the local list just stays as it is.
        Endpoint notListed;
        notListed.id = 77;
        QVERIFY(await(m_store->deleteEndpoint(notListed)));
        QCOMPARE(m_portal->requests("DELETE /v1/endpoints/77").size(), 1);
        QCOMPARE(hostnames(m_store->endpoints()), QStringList{"b"});

        // A refused delete must keep the entry, even when the portal says it doesn't exist.
        m_portal->on("DELETE /v1/endpoints/2", 404, R"({"error":"not found"})");
        QVERIFY(!await(m_store->deleteEndpoint(m_store->endpoints().first())));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("not found")));
        QCOMPARE(m_store->endpoints().size(), 1);
    }

    void updateNotesTakesThePortalsText()
    {
        signIn();
        m_portal->on("GET /v1/endpoints", 200, "[" + endpoint(1, "a", "old") + "," + endpoint(2, "b") + "]");
        await(m_store->refreshEndpoints());
        // The portal trims what it stores; its hostname in the reply is not taken over.
        m_portal->on("PATCH /v1/endpoints/1", 200, endpoint(1, "renamed", "new"));
        QVERIFY(await(m_store->updateEndpointNotes(m_store->endpoints().first(), QStringLiteral("  new  "))));
        QCOMPARE(m_store->endpoints().first().notes, QStringLiteral("new"));
        QCOMPARE(m_store->endpoints().first().hostname, QStringLiteral("a"));
        // The text goes out with its spaces, so the trimmed "new" in the list is the portal's
        // answer and not something the store worked out.
        QCOMPARE(QJsonDocument::fromJson(m_portal->requests("PATCH /v1/endpoints/1").first().body).object().value(QStringLiteral("notes")).toString(),
                 QStringLiteral("  new  "));

        // Notes for an endpoint that isn't listed are saved at the portal, but nothing is added to
        // the list and endpointsChanged isn't emitted. The spy is made after the refresh so that
        // it doesn't count that change.
        Endpoint missing;
        missing.id = 5;
        m_portal->on("PATCH /v1/endpoints/5", 200, endpoint(5, "z", "x"));
        QSignalSpy changes(m_store.get(), &PortalStore::endpointsChanged);
        QVERIFY(await(m_store->updateEndpointNotes(missing, QStringLiteral("x"))));
        QCOMPARE(changes.count(), 0);
    }

    void customDomains()
    {
        signIn();
        m_portal->on("POST /v1/custom-domains", 201, domain(4, "example.org"));
        const auto created = await(m_store->createCustomDomain(QStringLiteral("example.org"), QStringLiteral("zone")));
        QVERIFY(created);
        QCOMPARE(m_store->customDomains().size(), 1);
        const auto body = QJsonDocument::fromJson(m_portal->requests().last().body).object();
        QCOMPARE(body.value(QStringLiteral("domain_type")).toString(), QStringLiteral("zone"));

        m_portal->on("POST /v1/custom-domains", 422, R"({"error":"domain already registered"})");
        QVERIFY(!await(m_store->createCustomDomain(QStringLiteral("example.org"), QStringLiteral("zone"))));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("domain already registered")));

        // Deletes with the value createCustomDomain returned, which shows that it carries the
        // portal's id 4.
        m_portal->on("DELETE /v1/custom-domains/4", 204, {});
        QVERIFY(await(m_store->deleteCustomDomain(*created)));
        QVERIFY(m_store->customDomains().isEmpty());
    }

    void creationContextFailuresAreQuiet()
    {
        signIn();
        m_portal->on("GET /v1/endpoint-options", 500, R"({"error":"options down"})");
        m_portal->on("GET /v1/payment-methods", 200, R"({"has_payment_method":false})");
        m_portal->on("GET /v1/endpoints", 200, "[]");
        m_portal->on("GET /v1/custom-domains", 200, "[]");
        // Sends four requests: options, payment status and the two lists. Failed options don't
        // reach lastError and don't stop the other three.
        await(m_store->loadEndpointCreationContext());
        QVERIFY(!m_store->endpointOptions());
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(false));
        QVERIFY(!m_store->lastError());
        QCOMPARE(m_portal->requests().size(), 4);

        // A list failure during the load does reach lastError.
        m_portal->on("GET /v1/custom-domains", 500, R"({"error":"domains down"})");
        // The options reply is still the 500 from above, so three of the four now fail, and only
        // the domains text may show up.
        m_portal->on("GET /v1/payment-methods", 500, {});
        await(m_store->loadEndpointCreationContext());
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("domains down")));
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(false)); // kept
    }

    // Every operation starts from a clear lastError, so its caller never reads an older
    // failure as its own: after a success, and when no client can be made.
    void lastErrorIsOnlyTheCurrentOperations()
    {
        signIn();
        m_portal->on("POST /v1/endpoints", 409, R"({"error":"hostname taken"})");
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        QCOMPARE(m_store->lastError(), std::optional<QString>(QStringLiteral("hostname taken")));
        m_portal->on("GET /v1/endpoints", 200, "[]");
        // Made while an error is set, so its single signal is the refresh clearing that error.
        QSignalSpy errors(m_store.get(), &PortalStore::lastErrorChanged);
        await(m_store->refreshEndpoints());
        QVERIFY(!m_store->lastError());
        QCOMPARE(errors.count(), 1);

        // Sets an error again, so that the next call, made without a key, has something to clear.
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        m_keys->items.clear();
        m_session->reloadForCurrentPortal(); // signed out: no client from now on
        QVERIFY(!await(m_store->createEndpoint(QStringLiteral("x"), QString())));
        QVERIFY(!m_store->lastError());
        QVERIFY(!await(m_store->addTestModePaymentMethod()));
        QVERIFY(!m_store->lastError());
    }

    void paymentFlagWaitsForTheOptions()
    {
        signIn();
        // The options reply is held back while the other three can be answered at once. The
        // payment flag must not be published before the options are in.
        m_portal->hold("GET /v1/endpoint-options", 200, R"({"tunnel_base_domain":"tunnels.example","stable_hostname_price":12,"custom_domain_price":3})");
        m_portal->on("GET /v1/payment-methods", 200, R"({"has_payment_method":true})");
        m_portal->on("GET /v1/endpoints", 200, "[]");
        m_portal->on("GET /v1/custom-domains", 200, "[]");
        // Keep the future and await it only after release(); waiting here would be waiting for a
        // reply that is still held.
        auto load = m_store->loadEndpointCreationContext();
        // Both conditions are needed: the payment request has arrived and the options request is
        // really being held. Otherwise the check below could pass merely because nothing had
        // happened yet.
        QVERIFY(QTest::qWaitFor([&] { return m_portal->requests("GET /v1/payment-methods").size() == 1 && m_portal->heldCount() == 1; }, 10000));
        QTest::qWait(20); // give the payment reply every chance to be applied early
        QVERIFY(!m_store->hasPaymentMethod());
        m_portal->release();
        await(load);
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(true));
        QCOMPARE(m_store->endpointOptions()->stableHostnamePrice, 12.0);
        QCOMPARE(m_store->tunnelBaseDomain(), QStringLiteral("tunnels.example"));
    }

    void testModePaymentMethod()
    {
        signIn();
        m_portal->on("POST /v1/payment-methods", 201, R"({"id":1,"type":"test_mode"})");
        QVERIFY(await(m_store->addTestModePaymentMethod()));
        // The flag is set from the successful POST alone.
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(true));
        QCOMPARE(m_portal->requests().size(), 1); // no status fetch afterwards

        // A 201 without an id doesn't count as success: the call fails and sets lastError.
        m_portal->on("POST /v1/payment-methods", 201, R"({"type":"test_mode"})");
        QVERIFY(!await(m_store->addTestModePaymentMethod()));
        QVERIFY(m_store->lastError());
    }

    void tunnelBaseDomain_data()
    {
        QTest::addColumn<QString>("portal");
        // The dash stands apart from the empty string, which means options were loaded but name no
        // domain.
        QTest::addColumn<QString>("optionsDomain"); // "-": no options
        QTest::addColumn<QString>("domain");

        QTest::newRow("app. removed") << "https://app.velmor.dev" << "-" << "velmor.dev";
        QTest::newRow("other label kept") << "https://portal.example.com" << "-" << "portal.example.com";
        // The prefix match is case-sensitive and the capitals survive. QUrl::host() would give the
        // host in lower case.
        QTest::newRow("App. in capitals kept") << "https://App.example.com" << "-" << "App.example.com";
        // A host without a dot, an address that can't be parsed and one without a host all fall
        // back to velmor.dev.
        QTest::newRow("bare machine name") << "https://portalbox" << "-" << "velmor.dev";
        QTest::newRow("IPv4 host") << "http://10.0.0.5:8080" << "-" << "10.0.0.5";
        QTest::newRow("unparsable") << "https://bad host" << "-" << "velmor.dev";
        QTest::newRow("no host") << "file:///tmp/x" << "-" << "velmor.dev";
        // Taking "app." off leaves nothing, and that empty result stands, with no fallback to
        // velmor.dev.
        QTest::newRow("host is app.") << "https://app./" << "-" << "";
        QTest::newRow("options win") << "https://app.velmor.dev" << "edge.example" << "edge.example";
        // An empty domain in the options counts as none, so the host decides: app.staging.example
        // becomes staging.example.
        QTest::newRow("empty options domain") << "https://app.staging.example" << "" << "staging.example";
    }

    void tunnelBaseDomain()
    {
        QFETCH(QString, portal);
        QFETCH(QString, optionsDomain);
        QFETCH(QString, domain);
        signIn();
        // The options have to be loaded while the config still points at the stub; the row's
        // address is set only afterwards. The "options win" row thus also shows that loaded
        // options outlast a change of address.
        if (optionsDomain != u"-") {
            m_portal->on("GET /v1/endpoint-options", 200,
                         R"({"tunnel_base_domain":")" + optionsDomain.toLatin1() + R"(","stable_hostname_price":1,"custom_domain_price":1})");
            await(m_store->loadEndpointCreationContext());
            QVERIFY(m_store->endpointOptions());
        }
        // Made after the options load, so it counts only what the new address causes: exactly one
        // signal.
        QSignalSpy changed(m_store.get(), &PortalStore::tunnelBaseDomainChanged);
        m_config->setPortalURL(portal);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_store->tunnelBaseDomain(), domain);
    }
};

QTEST_MAIN(PortalStoreTest)
#include "tst_portalstore.moc"
