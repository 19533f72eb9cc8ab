// Every REST operation against a local stub: method, address, body, headers, the decoded
// reply, and the failure texts.
#include "Services/PortalClient.h"
#include "Services/PortalError.h"

#include "Await.h"
#include "HttpStub.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>

namespace {

// The two timestamps differ on purpose of coverage: one has no fraction of a second, the other has
// ".250", so each use of this reply puts both forms through the decoder. The same text serves as a
// bare object and as an array element.
const QByteArray endpointReply =
    R"({"id":42,"hostname":"shop.via.velmor.dev","notes":"kept","ephemeral":false,"cert_cn":"cn-1",)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00.250Z","connected":true,"connected_count":3})";
// Used bare for the create reply and inside brackets for the list reply, so both decode the same
// object.
const QByteArray domainReply =
    R"({"id":9,"domain":"example.org","domain_type":"single","status":"pending","stage":"dns","cname_target":"edge.velmor.dev",)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
// The figures agree with each other: 100000000000 allowed, less 5 used, plus 0 credit, leaves
// 99999999995. The text stands alone as the data-transfer reply and is nested under
// "data_transfer" in the top-up reply.
const QByteArray transferReply =
    R"({"period_start":"2026-03-01T00:00:00Z","period_end":"2026-04-01T00:00:00Z","allowance_bytes":100000000000,)"
    R"("used_bytes":5,"credit_bytes":0,"remaining_bytes":99999999995,"exhausted":false,"auto_topup":true,)"
    R"("topup":{"chunk_gb":10,"chunk_price":5,"price_per_gb":0.5}})";

// One operation: how to call it, what must go out, what comes back, and what the
// caller must then hold. `check` returns an empty text when the result is right.
struct Operation {
    // Becomes the test's row name, so it has to tell the rows apart; the two setRateLimit rows
    // differ only by their suffix.
    const char *name;
    QByteArray method;
    // Path and query exactly as they appear on the request line, percent-encoding included. Joined
    // to the method it is also the stub's route key.
    QByteArray target;
    QByteArray expectedBody; // JSON, or empty for none
    int status;
    // Operations that hand back no value can be given a reply that is not JSON, such as "ignored"
    // for setAutoTopup; the call must still succeed.
    QByteArray reply;
    // Makes the call and waits for its result, so the stub has already recorded the request when
    // this returns.
    std::function<QString(const PortalClient &)> run;
};

// The "failed: " prefix keeps the text non-empty even if the failure has no message of its own; an
// empty text would count as success in operations().
template <class T> QString failureOf(const Result<T> &r)
{
    return r.ok() ? QString() : QStringLiteral("failed: ") + r.failure().message();
}

// Turns a condition into the empty-or-problem text that `run` returns. The condition is evaluated
// before the call, so a lambda must first return on a failed result and only then read r.value()
// in the argument.
QString expect(bool condition, const char *what)
{
    return condition ? QString() : QString::fromLatin1(what);
}

// Builds the whole table anew on each call. operations_data() and operations() each build one and
// match entries by position, so the order must not depend on anything that changes between calls.
QList<Operation> operationTable()
{
    // Captured by value in the setRateLimit lambda, because the lambda is run after this local
    // list is gone.
    QList<RateLimitRule> rules{{QStringLiteral("/api"), 5}, {QStringLiteral("/static"), 50}};
    return {
        {"account", "GET", "/v1/account", {}, 200,
         R"({"id":1,"name":"Ann","email":"ann@example.org","subscription":{"tier":"pro","label":"Pro","cancel_at_period_end":false}})",
         [](const PortalClient &c) {
             // The fixture carries a subscription object, which the check reads through; a reply
             // without one would need a check of its own.
             const auto r = await(c.account());
             if (!r.ok()) return failureOf(r);
             return expect(r.value().email == u"ann@example.org" && r.value().subscription->label == u"Pro", "account fields");
         }},
        {"setAutoTopup", "PATCH", "/v1/account", R"({"auto_topup":false})", 200, "ignored",
         [](const PortalClient &c) { return failureOf(await(c.setAutoTopup(false))); }},
        {"endpoints", "GET", "/v1/endpoints", {}, 200, "[" + endpointReply + "," + endpointReply + "]",
         [](const PortalClient &c) {
             // The same object appears twice, both times with id 42. A size of 2 shows that the
             // list is passed on as received, with no merging of equal ids.
             const auto r = await(c.endpoints());
             if (!r.ok()) return failureOf(r);
             return expect(r.value().size() == 2 && r.value().first().connectedCount == 3, "two endpoints");
         }},
        {"createEndpoint", "POST", "/v1/endpoints", R"({"hostname":"shop.via.velmor.dev","notes":""})", 201, endpointReply,
         [](const PortalClient &c) {
             // The notes argument is a null QString, yet the expected body holds "notes":"". The
             // member must be sent as an empty string, neither left out nor written as null.
             const auto r = await(c.createEndpoint(QStringLiteral("shop.via.velmor.dev"), QString()));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().id == 42, "created endpoint");
         }},
        {"updateEndpointNotes", "PATCH", "/v1/endpoints/42", R"({"notes":"kept "})", 200, endpointReply,
         [](const PortalClient &c) {
             // The argument ends in a space and the expected body keeps it, so the client does no
             // trimming. The reply says "kept" without the space, which proves that the returned
             // notes come from the reply and are not an echo of the argument.
             const auto r = await(c.updateEndpointNotes(42, QStringLiteral("kept ")));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().notes == u"kept", "returned notes");
         }},
        {"deleteEndpoint", "DELETE", "/v1/endpoints/42", {}, 204, {},
         [](const PortalClient &c) { return failureOf(await(c.deleteEndpoint(42))); }},
        {"endpointAddOns", "GET", "/v1/endpoints/42/add-ons", {}, 200,
         R"({"plan":"pro","has_payment_method":false,"add_ons":[{"feature":"rate_limiting","label":"Rate Limiting","value":0,)"
         R"("value_label":"Off","free":false,"adjustable":true,"billing_period":"monthly","options":[{"value":0,"label":"Off","price":0},)"
         R"({"value":1,"label":"On","price":4.5}]}]})",
         [](const PortalClient &c) {
             // Option 1 has the price 4.5 and the billing period is "monthly", which must read
             // "$4.50/mo": two decimals and a short period suffix.
             const auto r = await(c.endpointAddOns(42));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().addOns.first().priceText(1) == u"$4.50/mo", "add-on price");
         }},
        {"setAddOn", "PUT", "/v1/endpoints/42/entitlements/rate_limiting", R"({"value":1})", 200, {},
         [](const PortalClient &c) { return failureOf(await(c.setAddOn(42, QStringLiteral("rate_limiting"), 1))); }},
        {"passwordStatus", "GET", "/v1/endpoints/42/password", {}, 200, R"({"set":true,"jwt_ttl_hours":168})",
         [](const PortalClient &c) {
             // Both members are checked with values other than false and zero, so a field that was
             // never filled in would show.
             const auto r = await(c.passwordStatus(42));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().set && r.value().jwtTTLHours == 168, "password status");
         }},
        {"setPassword", "PUT", "/v1/endpoints/42/password", R"({"password":"s3cret \"x\"","jwt_ttl_hours":0})", 204, {},
         [](const PortalClient &c) { return failureOf(await(c.setPassword(42, QStringLiteral("s3cret \"x\""), 0))); }},
        {"removePassword", "DELETE", "/v1/endpoints/42/password", {}, 204, {},
         [](const PortalClient &c) { return failureOf(await(c.removePassword(42))); }},
        {"rateLimit", "GET", "/v1/endpoints/42/rate-limit", {}, 200,
         R"({"configured":true,"requests_per_second":20,"rules":[{"path_prefix":"/api","requests_per_second":5}]})",
         [](const PortalClient &c) {
             // Here the rules are read from a reply; the setRateLimit rows cover the same member
             // names, path_prefix and requests_per_second, on the way out.
             const auto r = await(c.rateLimit(42));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().rules->first().pathPrefix == u"/api", "rules");
         }},
        {"setRateLimit", "PUT", "/v1/endpoints/42/rate-limit",
         R"({"requests_per_second":0,"rules":[{"path_prefix":"/api","requests_per_second":5},{"path_prefix":"/static","requests_per_second":50}]})",
         204, {}, [rules](const PortalClient &c) { return failureOf(await(c.setRateLimit(42, 0, rules))); }},
        {"setRateLimit without rules", "PUT", "/v1/endpoints/42/rate-limit", R"({"requests_per_second":7,"rules":[]})", 204, {},
         [](const PortalClient &c) { return failureOf(await(c.setRateLimit(42, 7, {}))); }},
        {"removeRateLimit", "DELETE", "/v1/endpoints/42/rate-limit", {}, 204, {},
         [](const PortalClient &c) { return failureOf(await(c.removeRateLimit(42))); }},
        {"dataTransfer", "GET", "/v1/endpoints/42/data-transfer", {}, 200, transferReply,
         [](const PortalClient &c) {
             // 100000000000 does not fit in 32 bits, so a narrower type anywhere on the way from
             // JSON to the field would change it and fail here. The second half checks that the
             // nested "topup" object is decoded too.
             const auto r = await(c.dataTransfer(42));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().allowanceBytes == Q_INT64_C(100000000000) && r.value().topup->chunkGB == 10, "transfer");
         }},
        {"topUp", "POST", "/v1/endpoints/42/data-transfer/topups", R"({"chunks":2})", 200,
         R"({"data_transfer":)" + transferReply + R"(,"charged":10})",
         [](const PortalClient &c) {
             // The reply wraps the transfer status in "data_transfer" beside a "charged" amount.
             // The caller gets the inner status directly, which is why remainingBytes is read
             // straight from the value.
             const auto r = await(c.topUp(42, 2));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().remainingBytes == Q_INT64_C(99999999995), "status after top-up");
         }},
        {"connectionLog", "GET", "/v1/endpoints/42/connection-log?limit=20", {}, 200,
         R"([{"id":5,"event_type":"connected","cn":"client-1","created_at":"2026-03-05T14:30:00.123Z"}])",
         [](const PortalClient &c) {
             // The limit travels in the query as "limit=20". It is an upper bound only: the stub
             // answers with one event, and one is what the caller must get.
             const auto r = await(c.connectionLog(42, 20));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().size() == 1 && r.value().first().cn == u"client-1", "events");
         }},
        {"usage", "GET", "/v1/endpoints/42/usage", {}, 200,
         R"([{"resource":"bandwidth_rx","day":"2026-03-05T00:00:00Z","amount":1536,"units":"bytes"}])",
         [](const PortalClient &c) {
             // 1536 bytes must read "1.54 KB": units of 1000 give 1.536, rounded to two decimals.
             // Units of 1024 would give 1.50 and fail.
             const auto r = await(c.usage(42));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().first().amountText() == u"1.54 KB", "usage");
         }},
        {"endpointOptions", "GET", "/v1/endpoint-options", {}, 200,
         R"({"tunnel_base_domain":"velmor.dev","stable_hostname_price":12,"custom_domain_price":2.5})",
         [](const PortalClient &c) {
             // 2.5 has an exact binary form, so comparing the double with == is sound here. A
             // price such as 0.1 would rest on both sides rounding alike.
             const auto r = await(c.endpointOptions());
             if (!r.ok()) return failureOf(r);
             return expect(r.value().customDomainPrice == 2.5, "options");
         }},
        {"paymentMethodStatus", "GET", "/v1/payment-methods", {}, 200, R"({"has_payment_method":true})",
         [](const PortalClient &c) {
             // The fixture says true, so a flag left at false would be noticed.
             const auto r = await(c.paymentMethodStatus());
             if (!r.ok()) return failureOf(r);
             return expect(r.value().hasPaymentMethod, "payment status");
         }},
        {"addTestModePaymentMethod", "POST", "/v1/payment-methods", R"({"type":"test_mode"})", 201, R"({"id":3,"type":"test_mode"})",
         [](const PortalClient &c) { return failureOf(await(c.addTestModePaymentMethod())); }},
        {"customDomains", "GET", "/v1/custom-domains", {}, 200, "[" + domainReply + "]",
         [](const PortalClient &c) {
             const auto r = await(c.customDomains());
             if (!r.ok()) return failureOf(r);
             return expect(r.value().first().cnameTarget == QStringLiteral("edge.velmor.dev"), "domains");
         }},
        {"createCustomDomain", "POST", "/v1/custom-domains", R"({"domain":"example.org","domain_type":"single"})", 201, domainReply,
         [](const PortalClient &c) {
             // The domain and its type are sent under the names "domain" and "domain_type"; the id
             // 9 can only come from the reply, since the caller never supplies one.
             const auto r = await(c.createCustomDomain(QStringLiteral("example.org"), QStringLiteral("single")));
             if (!r.ok()) return failureOf(r);
             return expect(r.value().id == 9, "created domain");
         }},
        {"deleteCustomDomain", "DELETE", "/v1/custom-domains/9", {}, 200, R"({"deleted":true})",
         [](const PortalClient &c) { return failureOf(await(c.deleteCustomDomain(9))); }},
    };
}

} // namespace

// Each test starts its own HttpStub, registers the replies it needs, points a PortalClient at the
// stub's base URL, waits for the result and then reads what the stub recorded. No state is kept in
// the class, so the tests can run alone or in any order. Methods ending in _data supply the rows
// for the test of the same name.
class PortalClientTest : public QObject {
    Q_OBJECT

private slots:
    // A row carries only a position in the table. The test looks the operation up again, so
    // nothing but an int has to pass through Qt Test's data columns.
    void operations_data()
    {
        QTest::addColumn<int>("index");
        const auto all = operationTable();
        for (int i = 0; i < all.size(); ++i)
            QTest::newRow(all[i].name) << i;
    }

    // Runs one table entry from call to reply: first the result as the caller sees it, then the
    // single request as the stub saw it.
    void operations()
    {
        QFETCH(int, index);
        // Taken as a copy, because at() refers into a temporary list that is destroyed at the end
        // of this statement.
        const Operation op = operationTable().at(index);
        HttpStub portal;
        // The key is the method, one space and the target with its query, for example "GET
        // /v1/endpoints/42/connection-log?limit=20".
        portal.on(op.method + ' ' + op.target, op.status, op.reply);
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("vk_test_key"));

        // The call has to finish before the recorded requests are read, and its own problem text
        // is reported first because it says more than a mismatch in the request would.
        const QString problem = op.run(client);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        QCOMPARE(portal.requests().size(), 1); // exactly one request, no retry
        const HttpStub::Request &sent = portal.requests().first();
        QCOMPARE(sent.method, op.method);
        QCOMPARE(sent.target, op.target);
        // Header names are looked up in lower case, whatever case the client wrote them in. The
        // bearer value must be the key given to the constructor.
        QCOMPARE(sent.headers.value("authorization"), QByteArray("Bearer vk_test_key"));
        QCOMPARE(sent.headers.value("accept"), QByteArray("application/json"));
        // GET and DELETE entries expect no body. They must then also send no content type, since
        // that header would describe content that is not there.
        if (op.expectedBody.isEmpty()) {
            QVERIFY(sent.body.isEmpty());
            QVERIFY(!sent.headers.contains("content-type"));
        } else {
            QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
            // Comparing parsed documents makes member order and white space irrelevant, so a body
            // may be built in any order as long as its content is the same.
            QCOMPARE(QJsonDocument::fromJson(sent.body), QJsonDocument::fromJson(op.expectedBody));
            // Parsing hides how a number was written, so the raw text is searched:
            // "requests_per_second":7 passes and 7.0 does not. For this to work, no expected body
            // may contain ".0" inside a string, such as a version or an IP address.
            QVERIFY2(!sent.body.contains(".0"), sent.body.constData()); // integers stay integers
        }
    }

    // The suffix is appended to the stub's base URL; the prefix is what must then stand before
    // "/v1" in the request. A trailing slash must vanish, otherwise the target would begin with
    // "//v1" or "/api//v1".
    void addresses_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("prefix");
        QTest::newRow("bare") << "" << QByteArray();
        QTest::newRow("trailing slash") << "/" << QByteArray();
        QTest::newRow("prefix") << "/api" << QByteArray("/api");
        QTest::newRow("prefix with slash") << "/api/" << QByteArray("/api");
    }

    // Uses an operation with a query, so joining the base path must leave "?limit=20" intact. With
    // the suffix "/api/" the target is "/api/v1/endpoints/42/connection-log?limit=20".
    void addresses()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, prefix);
        HttpStub portal;
        portal.on("GET " + prefix + "/v1/endpoints/42/connection-log?limit=20", 200, "[]");
        const PortalClient client(QUrl(portal.baseURL() + suffix), QStringLiteral("k"));
        QVERIFY(await(client.connectionLog(42, 20)).ok());
        QCOMPARE(portal.requests().first().target, prefix + "/v1/endpoints/42/connection-log?limit=20");
    }

    void pathSegments_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("feature");
        QTest::addColumn<QByteArray>("target");
        // Ids are written as plain decimals and are not range-checked by the client: -5 and 0 both
        // go out and are left to the portal to judge.
        QTest::newRow("negative id") << Q_INT64_C(-5) << "logs" << QByteArray("/v1/endpoints/-5/entitlements/logs");
        QTest::newRow("zero id") << Q_INT64_C(0) << "logs" << QByteArray("/v1/endpoints/0/entitlements/logs");
        // Each of these characters would change the meaning of the address if sent as it is: "/"
        // would start a new segment, "?" a query and "#" a fragment, which is not sent at all.
        // Encoded, the key stays one segment.
        QTest::newRow("slash and query in key") << Q_INT64_C(1) << "a/b?c#d" << QByteArray("/v1/endpoints/1/entitlements/a%2Fb%3Fc%23d");
        // The percent sign must itself become %25; left alone, it could be taken for the start of
        // an escape.
        QTest::newRow("space and percent") << Q_INT64_C(1) << "a b%" << QByteArray("/v1/endpoints/1/entitlements/a%20b%25");
    }

    void pathSegments()
    {
        QFETCH(qint64, id);
        QFETCH(QString, feature);
        QFETCH(QByteArray, target);
        HttpStub portal;
        // The empty reply is enough for success, because setAddOn returns no value to decode.
        portal.on("PUT " + target, 200, {});
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        QVERIFY(await(client.setAddOn(id, feature, 2)).ok());
        QCOMPARE(portal.requests().first().target, target);
    }

    // Percent-encoding cannot help with these keys: dots are ordinary characters in a path, and an
    // empty key has nothing to encode. The client must refuse them itself.
    void dotSegmentKeysAreNotSent_data()
    {
        QTest::addColumn<QString>("feature");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot-dot") << "..";
    }

    void dotSegmentKeysAreNotSent()
    {
        QFETCH(QString, feature);
        HttpStub portal;
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        // Sent, "/v1/endpoints/1/entitlements/.." would be read as the endpoint itself.
        QVERIFY(!await(client.setAddOn(1, feature, 0)).ok());
        // A failed result alone could also come from the stub, which has no routes here. The empty
        // request list shows that the refusal happened before anything was sent.
        QVERIFY(portal.requests().isEmpty());
    }

    // `message` is the text held in PortalError, `shown` the text of the Failure as a whole. A
    // non-empty string under "error" is used; otherwise the body as received; and "request failed"
    // when the body is empty or not valid text.
    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");

        const QString paymentSentence = QStringLiteral(
            "A payment method is required before creating a permanent URL. Add one from the portal's Payment Methods page.");
        QTest::newRow("401 with message") << 401 << QByteArray(R"({"error":"invalid api key"})") << "invalid api key" << "invalid api key";
        // An empty "error" counts as no error text, so the whole body is shown instead of a blank
        // message. The next three rows do the same for a missing, null and numeric "error".
        QTest::newRow("500 empty error") << 500 << QByteArray(R"({"error":""})") << R"({"error":""})" << R"({"error":""})";
        QTest::newRow("500 without error") << 500 << QByteArray(R"({"detail":"x"})") << R"({"detail":"x"})" << R"({"detail":"x"})";
        QTest::newRow("500 null error") << 500 << QByteArray(R"({"error":null})") << R"({"error":null})" << R"({"error":null})";
        QTest::newRow("500 numeric error") << 500 << QByteArray(R"({"error":3})") << R"({"error":3})" << R"({"error":3})";
        // The body is not trimmed: the final newline must still be there.
        QTest::newRow("502 page") << 502 << QByteArray("<html> bad gateway </html>\n") << "<html> bad gateway </html>\n" << "<html> bad gateway </html>\n";
        QTest::newRow("503 empty") << 503 << QByteArray() << "request failed" << "request failed";
        // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a valid second byte, so the body
        // cannot be read as text and is treated like an empty one.
        QTest::newRow("503 not UTF-8") << 503 << QByteArray("\xc3\x28") << "request failed" << "request failed";
        // The only row where the two texts differ: PortalError keeps the portal's words, while the
        // shown text is replaced by the fuller sentence.
        QTest::newRow("402 payment") << 402 << QByteArray(R"({"error":"a payment method is required to continue"})")
                                     << "a payment method is required to continue" << paymentSentence;
        // The wording is matched with its case: a capital "A" is enough to leave the portal's text
        // as it is.
        QTest::newRow("402 capitalised") << 402 << QByteArray(R"({"error":"A payment method is required"})")
                                         << "A payment method is required" << "A payment method is required";
        // The right words with another status are not replaced either; the status must be 402.
        QTest::newRow("403 payment words") << 403 << QByteArray(R"({"error":"a payment method is required"})")
                                           << "a payment method is required" << "a payment method is required";
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        HttpStub portal;
        portal.on("POST /v1/endpoints", status, body);
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        const auto result = await(client.createEndpoint(QStringLiteral("h"), QStringLiteral("n")));
        QVERIFY(!result.ok());
        // Recovers the portal's status and message from the general Failure. It is tested before
        // use because it can come back empty.
        const auto error = PortalError::from(result.failure());
        QVERIFY(error);
        QCOMPARE(error->status, status);
        QCOMPARE(error->message, message);
        QCOMPARE(result.failure().message(), shown);
        // Repeats the single-request rule for failures: even a 502 or 503 must not make the client
        // send the POST again.
        QCOMPARE(portal.requests().size(), 1);
    }

    // Whether a successful reply's body matters depends on the operation. Deletes ignore it, be it
    // absent or not JSON, while account() needs an object and fails on an empty body.
    void bodiesOfSuccess()
    {
        HttpStub portal;
        portal.on("DELETE /v1/endpoints/1", 204, {});
        portal.on("DELETE /v1/endpoints/2", 200, "whatever, not JSON");
        portal.on("GET /v1/account", 200, {});
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        QVERIFY(await(client.deleteEndpoint(1)).ok());
        QVERIFY(await(client.deleteEndpoint(2)).ok());
        const auto empty = await(client.account());
        QVERIFY(!empty.ok());
        // The status was 200, so this is not a refusal by the portal; the kind must say that the
        // reply could not be decoded.
        QCOMPARE(empty.failure().kind(), Failure::Kind::decoding);
    }

    void keyStaysOnItsHost()
    {
        HttpStub portal;
        HttpStub elsewhere;
        // This stub would give a valid account. If the client followed the redirect, the call
        // would succeed and the checks below would fail.
        elsewhere.on("GET /v1/account", 200, R"({"id":1,"name":"","email":""})");
        // Same address, another host name: a different origin.
        portal.on("GET /v1/account", HttpStub::Reply{302, {}, {{"Location", QStringLiteral("http://localhost:%1/v1/account").arg(elsewhere.port()).toLatin1()}}, false});
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("secret-key"));
        const auto result = await(client.account());
        QVERIFY(!result.ok());
        // Proves that no request reached the other host at all, and so that the key did not
        // either.
        QVERIFY(elsewhere.requests().isEmpty());
    }

    void sameOriginRedirectIsFollowed()
    {
        HttpStub portal;
        // The target is a path without a host, so it resolves to the same stub. The two routes
        // differ only in the trailing slash, which lets the stub tell the first request from the
        // followed one.
        portal.on("GET /v1/account", HttpStub::Reply{308, {}, {{"Location", "/v1/account/"}}, false});
        portal.on("GET /v1/account/", 200, R"({"id":1,"name":"","email":""})");
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        QVERIFY(await(client.account()).ok());
        const auto followed = portal.requests("GET /v1/account/");
        QVERIFY(!followed.isEmpty());
        // The second request must carry the key again, or a portal that redirects within itself
        // would refuse it.
        QCOMPARE(followed.first().headers.value("authorization"), QByteArray("Bearer k"));
    }

    void transportFailure()
    {
        // The inner block starts a stub just to learn a port the system has handed out, then
        // destroys it. Connecting to that port afterwards should find no listener.
        quint16 closedPort = 0;
        {
            HttpStub gone;
            closedPort = gone.port();
        }
        const PortalClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)), QStringLiteral("k"));
        const auto result = await(client.account());
        QVERIFY(!result.ok());
        // With no HTTP reply there is no status to report, so the failure is of the transport
        // kind, and it must still have a text to show.
        QCOMPARE(result.failure().kind(), Failure::Kind::transport);
        QVERIFY(!result.failure().message().isEmpty());
    }

    void concurrentOperations()
    {
        HttpStub portal;
        portal.on("GET /v1/endpoints", 200, "[]");
        portal.on("GET /v1/custom-domains", 200, "[]");
        const PortalClient client(QUrl(portal.baseURL()), QStringLiteral("k"));
        // Both calls are started before either is awaited, so one client has two requests open
        // together. Each result must reach its own future, whichever reply arrives first.
        auto a = client.endpoints();
        auto b = client.customDomains();
        QVERIFY(await(a).ok() && await(b).ok());
    }
};

// Supplies main() with an application object and its event loop, which the network calls need. The
// .moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(PortalClientTest)
#include "tst_portalclient.moc"
