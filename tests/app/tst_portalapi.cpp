// PortalClient against the test portal over HTTPS: every operation under a portal address
// with and without a path, what went out (from the portal's record), the decoded replies
// of its fixture, the changes it keeps, and the failure texts its refusals and route
// switches produce.
#include "Services/PortalClient.h"

#include "Await.h"
#include "TestPortal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <type_traits>

namespace {

// Checks PortalClient from both ends: the value or failure it returns and the request the portal
// recorded. everyOperation runs each entry of operations() against each entry of addressForms,
// with one portal per address form that initTestCase starts and the whole run shares. Those
// portals keep their changes, so the order of the table matters. Tests that switch replies use the
// first of these portals, and cleanup removes their switches. The tests that follow a series of
// changes start m_fresh again and so begin with known data.
const QString apiKey = QStringLiteral("vk_test_fixture");
const QStringList portalArguments{QStringLiteral("--api-key"), apiKey};
// Shown in place of the portal's own words when it refuses with 402 for want of a payment method.
// The original words stay in the failure's detail().
const QString paymentSentence = QStringLiteral(
    "A payment method is required before creating a permanent URL. Add one from the portal's Payment Methods page.");

// Fixed to UTC so that comparing with a decoded time does not depend on the time zone of the
// machine.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// What is wrong with an operation's outcome: its failure, or `what` when `right` does
// not hold for its value. Empty when all is well.
template <class T, class Check> QString verdict(const Result<T> &result, Check right, const char *what)
{
    // The failure is handled first, since value() may be read only from a successful result.
    if (!result.ok())
        return QStringLiteral("failed: ") + result.failure().message();
    return right(result.value()) ? QString() : QString::fromLatin1(what);
}
// For operations that return no value: success is all there is to check.
QString verdict(const Result<void> &result)
{
    return result.ok() ? QString() : QStringLiteral("failed: ") + result.failure().message();
}

// The failure of an operation that must fail.
template <class T> Failure failureOf(const QFuture<Result<T>> &future)
{
    const Result<T> result = await(future);
    if (result.ok())
        return Failure(Failure::Kind::other, QStringLiteral("<succeeded>"));
    return result.failure();
}

// A failed result gives an empty list, which then differs from the ids a caller expects.
template <class T> QList<qint64> idsOf(const Result<QList<T>> &result)
{
    QList<qint64> ids;
    if (result.ok())
        for (const T &item : result.value())
            ids.append(item.id);
    return ids;
}

// One operation: how to call it, what the portal must have got, and whether the account
// needs a payment method first.
struct Operation {
    const char *name;
    // Method, path, query and body are compared with the portal's record of the request, not with
    // anything the client reports.
    QByteArray method;
    QByteArray path; // below the portal address
    QByteArray query;
    QByteArray body; // expected JSON; empty: none
    bool needsPayment;
    // Makes the call, waits for it and returns the verdict: empty text when the outcome is right.
    std::function<QString(const PortalClient &)> run;
};

// Built anew on each call. The data function stores indexes and everyOperation looks them up in a
// second build, so the list must come out in the same order each time.
QList<Operation> operations()
{
    // Captured by value in the setRateLimit entry, because that function runs after this local is
    // gone.
    const QList<RateLimitRule> rules{{QStringLiteral("/api"), 5}, {QStringLiteral("/static"), 50}};
    // Within one portal the entries run from top to bottom. Those that read fixture values come
    // before those that change them: the list of three endpoints before createEndpoint and
    // deleteEndpoint, the allowance before topUp. Endpoint 103 is deleted early, so later entries
    // use 101 and 102.
    return {
        {"account", "GET", "/v1/account", {}, {}, false,
         [](const PortalClient &c) {
             // The subscription is tested for presence before its members are read; && stops at
             // the first condition that does not hold.
             return verdict(await(c.account()), [](const Account &a) {
                 return a.id == 1001 && a.displayName() == u"Robin Quill" && a.email == u"robin@example.test"
                     && a.subscription && a.subscription->label == u"Pro" && a.subscription->status == u"active"
                     && a.subscription->currentPeriodEnd == utc(2026, 4, 1) && !a.subscription->pendingTierLabel;
             }, "the fixture's account and subscription");
         }},
        {"setAutoTopup", "PATCH", "/v1/account", {}, R"({"auto_topup":true})", false,
         [](const PortalClient &c) { return verdict(await(c.setAutoTopup(true))); }},
        {"endpoints", "GET", "/v1/endpoints", {}, {}, false,
         [](const PortalClient &c) {
             // The size is checked first, which keeps the indexes below in range. The update time
             // includes 250 ms, so a decoder that drops fractions fails.
             return verdict(await(c.endpoints()), [](const QList<Endpoint> &list) {
                 return list.size() == 3 && list[0].id == 101 && list[0].connected == true && list[0].connectedCount == 2
                     && list[0].updatedAt == utc(2026, 2, 1, 12, 30, 0, 250) && list[1].notes.isEmpty() && !list[1].certCN
                     && list[2].ephemeral && !list[2].connected && !list[2].connectedCount;
             }, "the three fixture endpoints");
         }},
        {"createEndpoint", "POST", "/v1/endpoints", {}, R"({"hostname":"new.via.velmor.test","notes":""})", true,
         [](const PortalClient &c) {
             // The fixture's endpoints end at 103, so the first one created on this portal gets
             // 104.
             return verdict(await(c.createEndpoint(QStringLiteral("new.via.velmor.test"), QString())), [](const Endpoint &e) {
                 return e.id == 104 && e.hostname == u"new.via.velmor.test" && e.notes.isEmpty() && !e.ephemeral;
             }, "the created endpoint");
         }},
        {"updateEndpointNotes", "PATCH", "/v1/endpoints/101", {}, R"({"notes":"  Launch week  "})", false,
         [](const PortalClient &c) {
             // The request must carry the notes with their spaces, as the expected body shows,
             // while the reply has them trimmed. The trimming is the portal's work, not the
             // client's.
             return verdict(await(c.updateEndpointNotes(101, QStringLiteral("  Launch week  "))),
                            [](const Endpoint &e) { return e.id == 101 && e.notes == u"Launch week"; },
                            "the notes as the portal keeps them");
         }},
        {"deleteEndpoint", "DELETE", "/v1/endpoints/103", {}, {}, false,
         [](const PortalClient &c) { return verdict(await(c.deleteEndpoint(103))); }},
        {"endpointAddOns", "GET", "/v1/endpoints/101/add-ons", {}, {}, false,
         [](const PortalClient &c) {
             // Reading by index makes the order part of the check. The prices cover both a monthly
             // charge and a single one.
             return verdict(await(c.endpointAddOns(101)), [](const EndpointAddOns &a) {
                 return a.plan == u"Pro" && a.addOns.size() == 4 && a.addOns[0].feature == u"password_protection"
                     && a.addOns[1].note && a.addOns[1].priceText(1) == u"$4.50/mo" && a.addOns[2].pendingValue == 2
                     && a.addOns[3].priceText(1) == u"$5.00 once" && !a.addOns[3].adjustable;
             }, "the four add-ons in the portal's order");
         }},
        {"setAddOn", "PUT", "/v1/endpoints/101/entitlements/password_protection", {}, R"({"value":0})", false,
         [](const PortalClient &c) { return verdict(await(c.setAddOn(101, QStringLiteral("password_protection"), 0))); }},
        {"passwordStatus", "GET", "/v1/endpoints/102/password", {}, {}, false,
         [](const PortalClient &c) {
             // Reads the fixture's 24 hours, which the setPassword entry further down replaces
             // with 48.
             return verdict(await(c.passwordStatus(102)),
                            [](const PasswordStatus &p) { return p.set && p.jwtTTLHours == 24; }, "a set password");
         }},
        {"setPassword", "PUT", "/v1/endpoints/102/password", {}, R"({"password":"correct \"horse\"","jwt_ttl_hours":48})", false,
         [](const PortalClient &c) { return verdict(await(c.setPassword(102, QStringLiteral("correct \"horse\""), 48))); }},
        {"removePassword", "DELETE", "/v1/endpoints/102/password", {}, {}, false,
         [](const PortalClient &c) { return verdict(await(c.removePassword(102))); }},
        {"rateLimit", "GET", "/v1/endpoints/101/rate-limit", {}, {}, false,
         [](const PortalClient &c) {
             return verdict(await(c.rateLimit(101)), [](const RateLimitConfig &r) {
                 return r.configured && r.requestsPerSecond == 20 && r.rules && r.rules->size() == 1
                     && r.rules->first().pathPrefix == u"/api" && r.rules->first().requestsPerSecond == 5;
             }, "the fixture's limit and rule");
         }},
        {"setRateLimit", "PUT", "/v1/endpoints/101/rate-limit", {},
         R"({"requests_per_second":0,"rules":[{"path_prefix":"/api","requests_per_second":5},{"path_prefix":"/static","requests_per_second":50}]})",
         false, [rules](const PortalClient &c) { return verdict(await(c.setRateLimit(101, 0, rules))); }},
        {"setRateLimit without rules", "PUT", "/v1/endpoints/101/rate-limit", {}, R"({"requests_per_second":7,"rules":[]})", false,
         [](const PortalClient &c) { return verdict(await(c.setRateLimit(101, 7, {}))); }},
        {"removeRateLimit", "DELETE", "/v1/endpoints/101/rate-limit", {}, {}, false,
         [](const PortalClient &c) { return verdict(await(c.removeRateLimit(101))); }},
        {"dataTransfer", "GET", "/v1/endpoints/101/data-transfer", {}, {}, false,
         [](const PortalClient &c) {
             // The remaining bytes are checked by the sum: 100 GB allowance plus credit less 42.5
             // GB used. With no credit bought yet that is 57.5 GB.
             return verdict(await(c.dataTransfer(101)), [](const DataTransferStatus &t) {
                 return t.periodStart == utc(2026, 3, 1) && t.allowanceBytes == Q_INT64_C(100000000000)
                     && t.usedBytes == Q_INT64_C(42500000000) && t.remainingBytes == t.allowanceBytes + t.creditBytes - t.usedBytes
                     && !t.exhausted && t.topup && t.topup->chunkGB == 10 && t.topup->pricePerGB == 0.5;
             }, "the fixture's allowance and quote");
         }},
        {"topUp", "POST", "/v1/endpoints/101/data-transfer/topups", {}, R"({"chunks":2})", true,
         [](const PortalClient &c) {
             // Two chunks of 10 GB add 20,000,000,000 bytes of credit, so 100 + 20 - 42.5 = 77.5
             // GB remain.
             return verdict(await(c.topUp(101, 2)), [](const DataTransferStatus &t) {
                 return t.creditBytes == Q_INT64_C(20000000000) && t.remainingBytes == Q_INT64_C(77500000000);
             }, "the status after buying 20 GB");
         }},
        {"connectionLog", "GET", "/v1/endpoints/101/connection-log", "limit=20", {}, false,
         [](const PortalClient &c) {
             // The newest event comes first: 20 entries from 5025 downwards end at 5006.
             return verdict(await(c.connectionLog(101, 20)), [](const QList<ConnectionEvent> &log) {
                 return log.size() == 20 && log[0].id == 5025 && log[0].eventType == u"connected"
                     && log[0].createdAt == utc(2026, 3, 5, 14, 30, 0, 123) && log[19].id == 5006;
             }, "the newest 20 of 25 events");
         }},
        {"usage", "GET", "/v1/endpoints/101/usage", {}, {}, false,
         [](const PortalClient &c) {
             // The unit follows the resource: bytes are scaled to "1.54 MB", while rate limiting
             // counts requests.
             return verdict(await(c.usage(101)), [](const QList<DailyUsage> &rows) {
                 return rows.size() == 3 && rows[0].resourceLabel() == u"Received" && rows[0].amountText() == u"1.54 MB"
                     && rows[2].resourceLabel() == u"Rate Limiting" && rows[2].amountText() == u"120 requests";
             }, "the three usage rows");
         }},
        {"endpointOptions", "GET", "/v1/endpoint-options", {}, {}, false,
         [](const PortalClient &c) {
             // Comparing these prices with == is exact, as 5 and 2.5 have exact binary forms.
             return verdict(await(c.endpointOptions()), [](const EndpointOptions &o) {
                 return o.tunnelBaseDomain == u"velmor.test" && o.stableHostnamePrice == 5 && o.customDomainPrice == 2.5;
             }, "the fixture's options");
         }},
        {"paymentMethodStatus", "GET", "/v1/payment-methods", {}, {}, false,
         [](const PortalClient &c) { return verdict(await(c.paymentMethodStatus()), [](const PaymentMethodStatus &) { return true; }, ""); }},
        {"addTestModePaymentMethod", "POST", "/v1/payment-methods", {}, R"({"type":"test_mode"})", false,
         [](const PortalClient &c) {
             // The id has only a lower bound, because entries with needsPayment add methods to the
             // same portal and their number depends on which rows were run.
             return verdict(await(c.addTestModePaymentMethod()),
                            [](const PaymentMethod &m) { return m.type == u"test_mode" && m.id >= 7001; }, "a test-mode method");
         }},
        {"customDomains", "GET", "/v1/custom-domains", {}, {}, false,
         [](const PortalClient &c) {
             // The two domains differ in what they carry: the active one has a CNAME target and no
             // nameservers, the pending one has nameservers to set up.
             return verdict(await(c.customDomains()), [](const QList<CustomDomain> &list) {
                 return list.size() == 2 && list[0].statusDescription() == u"Active" && !list[0].statusMsg
                     && list[0].cnameTarget == u"edge.velmor.test" && !list[0].nameservers
                     && list[1].statusDescription() == u"Awaiting DNS verification"
                     && list[1].nameservers == QStringList{"ns1.velmor.test", "ns2.velmor.test"};
             }, "the two fixture domains");
         }},
        {"createCustomDomain", "POST", "/v1/custom-domains", {}, R"({"domain":"shop.example.net","domain_type":"single"})", false,
         [](const PortalClient &c) {
             // A single domain is pointed at the portal by CNAME. Its id follows the fixture's 201
             // and 202.
             return verdict(await(c.createCustomDomain(QStringLiteral("shop.example.net"), QStringLiteral("single"))),
                            [](const CustomDomain &d) {
                                return d.id == 203 && d.status == u"pending" && d.cnameTarget == u"edge.velmor.test";
                            }, "the registered domain");
         }},
        {"deleteCustomDomain", "DELETE", "/v1/custom-domains/202", {}, {}, false,
         [](const PortalClient &c) { return verdict(await(c.deleteCustomDomain(202))); }},
    };
}

// The ways a portal address can be written; each gets a portal of its own, since the
// operations change its data.
struct AddressForm {
    const char *name;
    // Added to the portal's start arguments, so the portal itself serves under the path.
    QStringList arguments;
    QString suffix; // after the portal's own address
    QByteArray prefix; // in front of every path the portal gets
};

// The last two forms expect the same request paths: with or without the final slash, an account
// call must arrive at "/portal/v1/account".
const QList<AddressForm> addressForms{
    {"bare address", {}, {}, {}},
    {"path prefix", {"--base-path", "/portal"}, {}, "/portal"},
    {"path prefix with slash", {"--base-path", "/portal"}, "/", "/portal"},
};

} // namespace

class PortalApiTest : public QObject {
    Q_OBJECT

    std::vector<std::unique_ptr<TestPortal>> m_portals; // one per address form
    TestPortal m_fresh; // for the tests that follow changes from the fixture on

    // Needs initTestCase to have filled m_portals. Qt Test runs no test and no cleanup after
    // initTestCase has failed, so the list is not empty here.
    TestPortal &switched() { return *m_portals.front(); }

    // Returns a bool because QVERIFY cannot be used in a function with a result. Callers wrap the
    // call in QVERIFY, which ends the test when the portal does not start.
    bool startFresh()
    {
        if (m_fresh.start(portalArguments))
            return true;
        qWarning("%s", qPrintable(m_fresh.errorString()));
        return false;
    }
    // Takes the portal's address at the moment of the call, so it belongs after the start of
    // m_fresh.
    PortalClient freshClient() const { return PortalClient(QUrl(m_fresh.url()), apiKey); }
    // Goes straight to the portal, past the client under test, and returns the HTTP status: 201
    // when the method was created. The call needs the API key like any other.
    int addPaymentMethod(TestPortal &portal)
    {
        return portal.call("POST", QStringLiteral("/v1/payment-methods"), apiKey, {{"type", "test_mode"}});
    }

private slots:
    void initTestCase()
    {
        // The portals are stored in the order of addressForms, so one index serves both lists in
        // everyOperation.
        for (const AddressForm &form : addressForms) {
            auto portal = std::make_unique<TestPortal>();
            QVERIFY2(portal->start(portalArguments + form.arguments), qPrintable(portal->errorString()));
            m_portals.push_back(std::move(portal));
        }
    }
    // Runs after each test and each data row, failed ones included. A switch left unused by a
    // failed test would otherwise answer a request of the next one.
    void cleanup() { QVERIFY(switched().clearSwitches()); }

    void everyOperation_data()
    {
        QTest::addColumn<int>("form");
        QTest::addColumn<int>("operation");
        const QList<Operation> table = operations();
        // The form is the outer loop, so one portal goes through the whole table before the next
        // begins. Rows carry indexes, and their names read like "path prefix: account".
        for (int f = 0; f < addressForms.size(); ++f)
            for (int o = 0; o < table.size(); ++o)
                QTest::addRow("%s: %s", addressForms[f].name, table[o].name) << f << o;
    }

    void everyOperation()
    {
        QFETCH(int, form);
        QFETCH(int, operation);
        const Operation op = operations().at(operation);
        TestPortal &portal = *m_portals.at(form);
        // Without a payment method the portal refuses these operations with 402. Adding another
        // one each time does no harm to the later checks.
        if (op.needsPayment)
            QCOMPARE(addPaymentMethod(portal), 201);

        const PortalClient client(QUrl(portal.url() + addressForms[form].suffix), apiKey);
        const QString problem = op.run(client);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // The last request is the operation's own, because the payment call above was recorded
        // before it.
        const TestPortal::Request sent = portal.requests().constLast();
        QCOMPARE(sent.method, op.method);
        QCOMPARE(sent.path, addressForms[form].prefix + op.path);
        QCOMPARE(sent.query, op.query);
        QCOMPARE(sent.headers.value("authorization"), "Bearer " + apiKey.toUtf8());
        QCOMPARE(sent.headers.value("accept"), QByteArray("application/json"));
        // A request without a body must not announce a content type either.
        if (op.body.isEmpty()) {
            QVERIFY(sent.body.isEmpty());
            QVERIFY(!sent.headers.contains("content-type"));
        } else {
            QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
            const QJsonDocument body = QJsonDocument::fromJson(sent.body);
            // Comparing parsed documents leaves the order of members free. A body that is not JSON
            // parses to a null document and so fails here.
            QCOMPARE(body, QJsonDocument::fromJson(op.body));
            // Compact: nothing beyond what the shortest form of the same JSON takes.
            QCOMPARE(sent.body.size(), body.toJson(QJsonDocument::Compact).size());
        }
    }

    void unknownKeyIsRefused()
    {
        const PortalClient client(QUrl(switched().url()), apiKey);
        // The ids are noted beforehand instead of being written out, because the rows of
        // everyOperation may already have changed this portal's domains.
        const QList<qint64> domains = idsOf(await(client.customDomains()));
        const PortalClient stranger(QUrl(switched().url()), QStringLiteral("vk_test_unknown"));
        // Both calls finish before the loop body first runs: one that reads and one that would
        // change data.
        for (const Failure &failure : {failureOf(stranger.account()),
                                       failureOf(stranger.createCustomDomain(QStringLiteral("x.example"), QStringLiteral("zone")))}) {
            QVERIFY(failure.is(Failure::Kind::server, 401));
            QCOMPARE(failure.message(), QStringLiteral("invalid API key"));
        }
        // The refused creation changed nothing.
        QCOMPARE(idsOf(await(client.customDomains())), domains);
    }

    void untrustedPortalGetsNoKey()
    {
        // A portal of its own, since the shared ones are started with the default trust setting.
        TestPortal stranger;
        QVERIFY2(stranger.start(portalArguments, TestPortal::Trust::no), qPrintable(stranger.errorString()));
        const Failure failure = failureOf(PortalClient(QUrl(stranger.url()), apiKey).account());
        QCOMPARE(failure.kind(), Failure::Kind::transport);
        // An empty record means the connection ended before any HTTP request, so the Authorization
        // header with the key was not sent.
        QVERIFY(stranger.requests().isEmpty());
    }

    void errorTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("message");

        // The text is the "error" member when that is a string with content. The next two rows
        // break one condition each and get the whole body instead.
        QTest::newRow("error member") << 500 << R"({"error":"maintenance window"})" << "" << "maintenance window";
        QTest::newRow("empty error member") << 500 << R"({"error":""})" << "" << R"({"error":""})";
        QTest::newRow("error member not text") << 500 << R"({"error":42,"code":7})" << "" << R"({"error":42,"code":7})";
        // A body that is not JSON is passed on unchanged, down to the final line break.
        QTest::newRow("plain-text page") << 502 << "<html><body>Bad gateway</body></html>\n" << "text/html"
                                         << "<html><body>Bad gateway</body></html>\n";
        QTest::newRow("empty body") << 503 << "" << "" << "request failed";
        // The payment sentence needs both the status 402 and the lower-case words "a payment
        // method is required". Each of the next two rows lacks one of them and keeps the portal's
        // text.
        QTest::newRow("payment refusal") << 402 << R"({"error":"a payment method is required to renew"})" << ""
                                         << paymentSentence;
        QTest::newRow("payment words capitalised") << 402 << R"({"error":"A payment method is required"})" << ""
                                                   << "A payment method is required";
        QTest::newRow("payment words on 403") << 403 << R"({"error":"a payment method is required"})" << ""
                                              << "a payment method is required";
    }

    void errorTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, contentType);
        QFETCH(QString, message);
        // The switch answers one request only, which lets the test end by checking that the route
        // works again.
        QVERIFY(switched().addSwitch({{"method", "GET"}, {"path", "/v1/account"}, {"status", status}, {"body", body},
                                      {"content_type", contentType}, {"times", 1}}));
        const PortalClient client(QUrl(switched().url()), apiKey);
        const Failure failure = failureOf(client.account());
        QVERIFY(failure.is(Failure::Kind::server, status));
        QCOMPARE(failure.message(), message);
        // Used up: the next call gets the portal's own reply.
        QVERIFY(await(client.account()).ok());
    }

    void switchedSuccesses()
    {
        const PortalClient client(QUrl(switched().url()), apiKey);

        // A successful reply without the promised JSON is a decoding failure.
        QVERIFY(switched().addSwitch({{"method", "GET"}, {"path", "/v1/endpoint-options"}, {"status", 200}, {"times", 1}}));
        // The switch sets a status but no body, so the client has nothing to decode into options.
        QCOMPARE(failureOf(client.endpointOptions()).kind(), Failure::Kind::decoding);

        // An operation without a result takes any successful body; here the route never
        // ran, so the domain is still there.
        QVERIFY(switched().addSwitch({{"method", "DELETE"}, {"path", "/v1/custom-domains/{id}"}, {"status", 200},
                                      {"body", "deleted"}, {"content_type", "text/plain"}, {"times", 1}}));
        // Domain 201 is used because everyOperation deletes only 202 from this portal.
        QVERIFY(await(client.deleteCustomDomain(201)).ok());
        QVERIFY(idsOf(await(client.customDomains())).contains(201));

        // A delay alone holds the route's own reply back.
        QVERIFY(switched().addSwitch({{"path", "/v1/account"}, {"delay_ms", 200}, {"times", 1}}));
        // The switch names neither a status nor a body, so the delayed answer still holds the real
        // account.
        const auto account = await(client.account());
        QVERIFY(account.ok());
        QCOMPARE(account.value().id, 1001);
    }

    void switchFromTheCommandLine()
    {
        // Starts m_fresh directly, as startFresh takes no further arguments. The cleanup function
        // does not reach this portal; the switch ends by its own "times".
        QVERIFY(m_fresh.start(portalArguments + QStringList{
            "--switch", R"({"method":"GET","path":"/v1/endpoint-options","status":503,"times":1})"}));
        const PortalClient client = freshClient();
        QVERIFY(failureOf(client.endpointOptions()).is(Failure::Kind::server, 503));
        QVERIFY(await(client.endpointOptions()).ok());
    }

    // Each step builds on the one before: refusal, payment method, creation, name conflict, new
    // notes, deletion.
    void permanentURLLifecycle()
    {
        QVERIFY(startFresh());
        const PortalClient client = freshClient();

        // Must come before any payment method is added, which is why the test needs a newly
        // started portal.
        const Failure refused = failureOf(client.createEndpoint(QStringLiteral("launch.via.velmor.test"), QString()));
        QVERIFY(refused.is(Failure::Kind::server, 402));
        QCOMPARE(refused.message(), paymentSentence);
        QCOMPARE(refused.detail(), QStringLiteral("a payment method is required to create a permanent URL"));

        QCOMPARE(await(client.paymentMethodStatus()).value().hasPaymentMethod, false);
        QVERIFY(await(client.addTestModePaymentMethod()).ok());
        QCOMPARE(await(client.paymentMethodStatus()).value().hasPaymentMethod, true);
        // The add-ons reply repeats whether the account can pay, so it must follow the change too.
        QCOMPARE(await(client.endpointAddOns(101)).value().hasPaymentMethod, true);

        const auto created = await(client.createEndpoint(QStringLiteral("launch.via.velmor.test"), QStringLiteral("  first notes ")));
        QVERIFY(created.ok());
        QCOMPARE(created.value().notes, QStringLiteral("first notes"));
        QVERIFY(created.value().createdAt.isValid());
        // The new endpoint is listed last as 104, so the refused attempt above used up no id.
        QCOMPARE(idsOf(await(client.endpoints())), (QList<qint64>{101, 102, 103, 104}));
        // With a payment method in place, the same request now gets as far as the check for a
        // taken name.
        QCOMPARE(failureOf(client.createEndpoint(QStringLiteral("launch.via.velmor.test"), QString())).message(),
                 QStringLiteral("hostname launch.via.velmor.test is already taken"));

        QCOMPARE(await(client.updateEndpointNotes(104, QStringLiteral(" second "))).value().notes, QStringLiteral("second"));
        // Reads the list again to show that the portal kept the notes and did not merely echo
        // them.
        QCOMPARE(await(client.endpoints()).value().constLast().notes, QStringLiteral("second"));

        QVERIFY(await(client.deleteEndpoint(104)).ok());
        QCOMPARE(idsOf(await(client.endpoints())), (QList<qint64>{101, 102, 103}));
        // Deleting twice is an error, not a silent success, and the routes below a deleted
        // endpoint answer in the same way.
        for (const Failure &gone : {failureOf(client.deleteEndpoint(104)), failureOf(client.endpointAddOns(104))}) {
            QVERIFY(gone.is(Failure::Kind::server, 404));
            QCOMPARE(gone.message(), QStringLiteral("endpoint not found"));
        }
    }

    void endpointSettings()
    {
        QVERIFY(startFresh());
        const PortalClient client = freshClient();

        QVERIFY(await(client.setPassword(101, QStringLiteral("correct horse"), 12)).ok());
        QCOMPARE(await(client.passwordStatus(101)).value(), (PasswordStatus{true, 12}));
        // "short" has 5 characters, below the minimum of 8.
        QCOMPARE(failureOf(client.setPassword(101, QStringLiteral("short"), 12)).message(),
                 QStringLiteral("password must be at least 8 characters"));
        QVERIFY(await(client.removePassword(101)).ok());
        QCOMPARE(await(client.passwordStatus(101)).value(), (PasswordStatus{false, std::nullopt}));

        // The limit 0 must come back as a stored zero, not as no limit. The rules are given as
        // "/b" before "/a" to show that their order is kept and not sorted.
        QVERIFY(await(client.setRateLimit(102, 0, {{QStringLiteral("/b"), 9}, {QStringLiteral("/a"), 3}})).ok());
        const auto limit = await(client.rateLimit(102)).value();
        QVERIFY(limit.configured);
        QCOMPARE(limit.requestsPerSecond, std::optional<qint64>(0));
        QCOMPARE(limit.rules->size(), 2);
        QCOMPARE(limit.rules->at(0).pathPrefix, QStringLiteral("/b"));
        QCOMPARE(limit.rules->at(1).requestsPerSecond, 3);
        QVERIFY(await(client.removeRateLimit(102)).ok());
        // After removal the limit and the rules are absent altogether, unlike the stored zero
        // above.
        const auto cleared = await(client.rateLimit(102)).value();
        QVERIFY(!cleared.configured && !cleared.requestsPerSecond && !cleared.rules);

        // Turning an add-on off works without a payment method. Index 1 is rate limiting in the
        // portal's order.
        QVERIFY(await(client.setAddOn(101, QStringLiteral("rate_limiting"), 0)).ok());
        QCOMPARE(await(client.endpointAddOns(101)).value().addOns.at(1).valueLabel, QStringLiteral("Off"));
        // Buying the priced level back needs a payment method; the fixed level never changes.
        QCOMPARE(failureOf(client.setAddOn(101, QStringLiteral("rate_limiting"), 1)).message(), paymentSentence);
        QCOMPARE(failureOf(client.setAddOn(101, QStringLiteral("stable_hostname"), 1)).message(),
                 QStringLiteral("Permanent URL cannot be changed"));

        // Automatic top-up belongs to the account, so every endpoint reports it.
        QVERIFY(await(client.setAutoTopup(true)).ok());
        // Set through the account, read through endpoint 102.
        QVERIFY(await(client.dataTransfer(102)).value().autoTopup);

        // Has to run before the payment method is added below, as does the refused add-on change
        // above.
        QCOMPARE(failureOf(client.topUp(101, 3)).message(), paymentSentence);
        QCOMPARE(addPaymentMethod(m_fresh), 201);
        const auto bought = await(client.topUp(101, 3));
        QVERIFY(bought.ok());
        // Three chunks of 10 GB, and 100 + 30 - 42.5 = 87.5 GB remaining. The refused purchase
        // left no credit behind, or the sum would be higher.
        QCOMPARE(bought.value().creditBytes, Q_INT64_C(30000000000));
        QCOMPARE(bought.value().remainingBytes, Q_INT64_C(87500000000));
        QCOMPARE(await(client.dataTransfer(101)).value(), bought.value());

        // Endpoint 103 has no top-up quote, so buying fails there for a reason of its own although
        // the account can pay by now.
        const auto exhausted = await(client.dataTransfer(103)).value();
        QVERIFY(exhausted.exhausted && exhausted.remainingBytes == 0 && !exhausted.topup);
        QCOMPARE(failureOf(client.topUp(103, 1)).message(), QStringLiteral("top-ups are not offered for this endpoint"));
    }

    void customDomainLifecycle()
    {
        QVERIFY(startFresh());
        const PortalClient client = freshClient();

        // A zone domain gets nameservers to delegate to, unlike the single type in the operations
        // table.
        const auto zone = await(client.createCustomDomain(QStringLiteral("shop.example.net"), QStringLiteral("zone")));
        QVERIFY(zone.ok());
        QCOMPARE(zone.value().nameservers, std::optional<QStringList>({"ns1.velmor.test", "ns2.velmor.test"}));
        QCOMPARE(zone.value().statusDescription(), QStringLiteral("Awaiting DNS verification"));
        // The listed entry must equal the creation reply in full, so both routes describe the
        // domain alike.
        QCOMPARE(await(client.customDomains()).value().constLast(), zone.value());

        QCOMPARE(failureOf(client.createCustomDomain(QStringLiteral("example.org"), QStringLiteral("single"))).message(),
                 QStringLiteral("example.org is already registered"));
        // The name is not registered yet, so the refusal comes from the type alone.
        QCOMPARE(failureOf(client.createCustomDomain(QStringLiteral("other.example"), QStringLiteral("cname"))).message(),
                 QStringLiteral(R"(domain_type must be "zone" or "single")"));

        QVERIFY(await(client.deleteCustomDomain(zone.value().id)).ok());
        // Only the fixture's two domains are left, which also shows that the two refused
        // registrations stored nothing.
        QCOMPARE(idsOf(await(client.customDomains())), (QList<qint64>{201, 202}));
        QCOMPARE(failureOf(client.deleteCustomDomain(zone.value().id)).message(), QStringLiteral("custom domain not found"));
    }
};

// QTEST_MAIN creates the application object, whose event loop the asynchronous client calls depend
// on.
QTEST_MAIN(PortalApiTest)
#include "tst_portalapi.moc"
