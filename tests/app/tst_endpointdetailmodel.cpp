// EndpointDetailModel against the test portal over HTTPS: what a reload reads and keeps
// when one of its reads fails, each change with the request it sends and the reads that
// follow it (from the portal's record), overlapping reloads, and a slow read.
#include "ViewModels/EndpointDetailModel.h"

#include "Await.h"
#include "TestPortal.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

// Both the portal's arguments and the model's client use this key. It has to be defined before
// portalArguments, which copies it during start-up.
const QString apiKey = QStringLiteral("vk_test_detail");
const QStringList portalArguments{QStringLiteral("--api-key"), apiKey};
constexpr qint64 shop = 101; // the fixture's URL with add-ons, rate limit, usage and log
// The complete text the model has to show when the portal refuses an add-on for lack of a payment
// method.
const QString paymentSentence = QStringLiteral(
    "A payment method is required before creating a permanent URL. Add one from the portal's Payment Methods page.");
constexpr int slowMs = 4000; // a held reply; conditions are met long before it ends

// Failure and delay switches name paths by this {id} pattern, while the portal's record holds the
// real path with 101 in it.
const QByteArray addOnsPath = "/v1/endpoints/{id}/add-ons";
const QByteArray transferPath = "/v1/endpoints/{id}/data-transfer";
const QByteArray usagePath = "/v1/endpoints/{id}/usage";
const QByteArray logPath = "/v1/endpoints/{id}/connection-log";

// "GET /v1/endpoints/101/add-ons", with "?query" when there is one.
QStringList describe(const QList<TestPortal::Request> &requests)
{
    QStringList out;
    for (const TestPortal::Request &r : requests)
        out.append(QString::fromUtf8(r.method + ' ' + r.path + (r.query.isEmpty() ? QByteArray() : '?' + r.query)));
    return out;
}

// Tied to the id in shop: the expected requests and the direct portal calls are about the same
// endpoint.
QString ep(const char *rest) { return QStringLiteral("/v1/endpoints/101") + QString::fromLatin1(rest); }

} // namespace

// Each test starts the portal and gets a model that has read nothing yet. The tests steer the
// portal with switches that fail or delay chosen reads, call the model, and compare its values
// with the portal's own record of requests. Some changes are made at the portal directly, so that
// the model's state and the portal's differ until the next read.
class EndpointDetailModelTest : public QObject {
    Q_OBJECT

    TestPortal m_portal;
    std::unique_ptr<EndpointDetailModel> m_model;
    // Index in the portal's record of the first request that sentSinceMark has not returned yet.
    qsizetype m_mark = 0;

    // Setting the client and the id sends nothing by itself: after it, reloadFillsEverything
    // counts just the five requests of the reload.
    std::unique_ptr<EndpointDetailModel> makeModel(qint64 id = shop)
    {
        auto model = std::make_unique<EndpointDetailModel>();
        model->setClient(PortalClient(QUrl(m_portal.url()), apiKey));
        model->setEndpointID(id);
        return model;
    }
    // What reached the portal since the last call.
    QStringList sentSinceMark()
    {
        // One snapshot serves both the result and the new mark. A request arriving in between is
        // neither lost nor repeated; it shows up in the next call.
        const QList<TestPortal::Request> all = m_portal.requests();
        const QStringList out = describe(all.mid(m_mark));
        m_mark = all.size();
        return out;
    }
    // The switch has no count, so it keeps failing matching requests until clearSwitches;
    // failedRereadsKeepTheOldValues relies on that across two changes. Without a body just the
    // status is set. The result tells whether the portal took the switch.
    bool fail(const QByteArray &method, const QByteArray &path, int status = 503, const QByteArray &body = {})
    {
        QJsonObject s{{"method", QString::fromLatin1(method)}, {"path", QString::fromLatin1(path)}, {"status", status}};
        if (!body.isEmpty())
            s.insert("body", QString::fromUtf8(body));
        return m_portal.addSwitch(s);
    }
    // Without a body only the timing changes and the portal's usual answer follows. With one, that
    // text is sent as a 200 reply. By default one request is held, so a second read of the same
    // path is answered without delay.
    bool hold(const QByteArray &path, const QByteArray &body = {}, int times = 1)
    {
        QJsonObject s{{"method", "GET"}, {"path", QString::fromLatin1(path)}, {"delay_ms", slowMs}, {"times", times}};
        if (!body.isEmpty()) {
            s.insert("status", 200);
            s.insert("body", QString::fromUtf8(body));
        }
        return m_portal.addSwitch(s);
    }
    // Goes to the portal without involving the model, and returns the HTTP status, 201 on success.
    int addPaymentMethod() { return m_portal.call("POST", QStringLiteral("/v1/payment-methods"), apiKey, {{"type", "test_mode"}}); }
    // Changes a level behind the model's back, so the model keeps the old one until it reads
    // again. Returns the HTTP status, 204 on success.
    int setAtPortal(const char *feature, qint64 value)
    {
        return m_portal.call("PUT", ep("/entitlements/") + QString::fromLatin1(feature), apiKey, {{"value", value}});
    }

private slots:
    void init()
    {
        // The tests count on an empty record and the fixture's initial levels at this point, which
        // is also why the mark goes back to 0.
        QVERIFY2(m_portal.start(portalArguments), qPrintable(m_portal.errorString()));
        m_model = makeModel();
        m_mark = 0;
    }
    void cleanup() { m_model.reset(); }

    void withoutClientNothingHappens()
    {
        EndpointDetailModel model;
        model.setEndpointID(shop);
        model.setErrorMessage(QStringLiteral("earlier failure"));
        // Watches for the loading flag even flickering, which a check of its final value would
        // miss.
        QSignalSpy loading(&model, &EndpointDetailModel::isLoadingChanged);
        await(model.reload());
        QVERIFY(loading.isEmpty());
        QVERIFY(!model.addOns());

        // Changes report false and leave the earlier text.
        QCOMPARE(await(model.setAddOn(QStringLiteral("logs"), 1)), false);
        QCOMPARE(await(model.setPassword(QStringLiteral("long enough"), 24)), false);
        QCOMPARE(await(model.topUp(1)), false);
        // This one has no result to compare. That it did nothing shows in the kept text and the
        // empty record below.
        await(model.removeRateLimit());
        QCOMPARE(model.errorMessage(), QStringLiteral("earlier failure"));
        // With no client the model has nowhere to send to, so neither the reload nor the changes
        // may reach the portal.
        QVERIFY(m_portal.requests().isEmpty());
    }

    void reloadFillsEverything()
    {
        await(m_model->reload());
        QVERIFY(!m_model->errorMessage());
        QVERIFY(m_model->addOns());
        QCOMPARE(m_model->addOns()->plan, QStringLiteral("Pro"));
        QCOMPARE(m_model->addOns()->addOns.size(), 4);
        QCOMPARE(m_model->addOn(QStringLiteral("rate_limiting"))->value, 1);
        // Asking for a feature that is not in the list gives an empty result, not a default
        // add-on.
        QVERIFY(!m_model->addOn(QStringLiteral("logs")));
        QVERIFY(m_model->transfer());
        QCOMPARE(m_model->transfer()->usedBytes, Q_INT64_C(42500000000));
        // The log read asks for limit=20 and gets a full page, newest entry first.
        QCOMPARE(m_model->events().size(), 20);
        QCOMPARE(m_model->events().first().id, 5025);
        // Latest day first; on 4 March "bandwidth_tx" before "bandwidth_rx".
        QStringList usage;
        // The ids start with the kind of usage, so comparing prefixes checks the order without
        // depending on the rest of the id.
        for (const DailyUsage &u : m_model->usage())
            usage.append(u.id());
        QCOMPARE(usage.size(), 3);
        QVERIFY(usage[0].startsWith(u"feature:rate_limiting-"));
        QVERIFY(usage[1].startsWith(u"bandwidth_tx-"));
        QVERIFY(usage[2].startsWith(u"bandwidth_rx-"));
        // Password protection is off: no password read; rate limiting is on.
        QVERIFY(!m_model->password());
        QVERIFY(m_model->rateLimit());
        QCOMPARE(m_model->rateLimit()->requestsPerSecond, 20);

        QStringList sent = sentSinceMark();
        QCOMPARE(sent.size(), 5);
        // The four reads in any order, then the configuration read.
        QCOMPARE(sent.last(), QStringLiteral("GET /v1/endpoints/101/rate-limit"));
        // The four reads start together and may arrive in any order, so they are sorted before the
        // comparison. The configuration read is taken off first because its place at the end is
        // fixed.
        sent.removeLast();
        sent.sort();
        QCOMPARE(sent, (QStringList{"GET /v1/endpoints/101/add-ons", "GET /v1/endpoints/101/connection-log?limit=20",
                                    "GET /v1/endpoints/101/data-transfer", "GET /v1/endpoints/101/usage"}));
    }

    // One row for each of the four reads that a reload starts together.
    void firstReloadWithOneReadFailing_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("add-ons") << addOnsPath;
        QTest::newRow("data transfer") << transferPath;
        QTest::newRow("usage") << usagePath;
        QTest::newRow("connection log") << logPath;
    }

    void firstReloadWithOneReadFailing()
    {
        QFETCH(QByteArray, path);
        QVERIFY(fail("GET", path));
        await(m_model->reload());

        // The failed section must be empty and the other three filled, so each check compares its
        // state with whether its own path was the failing one.
        const bool addOnsFailed = path == addOnsPath;
        QCOMPARE(m_model->addOns().has_value(), !addOnsFailed);
        QCOMPARE(m_model->transfer().has_value(), path != transferPath);
        QCOMPARE(m_model->usage().isEmpty(), path == usagePath);
        QCOMPARE(m_model->events().isEmpty(), path == logPath);
        // Only a missing add-on list has a message; without add-ons there is nothing to
        // base the password and rate-limit reads on.
        QCOMPARE(m_model->errorMessage(), addOnsFailed ? std::optional(EndpointDetailModel::addOnsLoadFailedText) : std::nullopt);
        QCOMPARE(m_model->rateLimit().has_value(), !addOnsFailed);
        QCOMPARE(sentSinceMark().contains(u"GET /v1/endpoints/101/rate-limit"), !addOnsFailed);
        // A failed read must still end the loading state.
        QVERIFY(!m_model->isLoading());
    }

    void laterReloadKeepsTheAddOns()
    {
        await(m_model->reload());
        QVERIFY(m_model->transfer());
        // Drops the first reload's requests, so that the rate-limit read found below belongs to
        // the second one.
        sentSinceMark();

        QVERIFY(fail("GET", addOnsPath));
        QVERIFY(fail("GET", transferPath));
        await(m_model->reload());
        // The same failure gave a message on a first load. Here a list is still on hand, so the
        // user is shown that and no error.
        QVERIFY(!m_model->errorMessage());
        QCOMPARE(m_model->addOns()->addOns.size(), 4);
        QVERIFY(!m_model->transfer()); // a failed read in a reload clears it
        // The configuration follows the add-on levels that were kept.
        QVERIFY(sentSinceMark().contains(u"GET /v1/endpoints/101/rate-limit"));
        QVERIFY(m_model->rateLimit());
    }

    // Password and rate limit are read only when their add-on is on. Both are on here, so the
    // reads are really attempted and their failure leaves the two values empty without a message.
    void failedConfigurationReadsLeaveNothing()
    {
        // The portal refuses to raise a level without a payment method, so this has to come before
        // the next call.
        QCOMPARE(addPaymentMethod(), 201);
        QCOMPARE(setAtPortal("password_protection", 1), 204);
        QVERIFY(fail("GET", "/v1/endpoints/{id}/password"));
        QVERIFY(fail("GET", "/v1/endpoints/{id}/rate-limit"));
        await(m_model->reload());
        QVERIFY(!m_model->password());
        QVERIFY(!m_model->rateLimit());
        QVERIFY(!m_model->errorMessage());
    }

    // Each change: what goes out, and what is read after it, in order.
    void changes_data()
    {
        // Position of the change in the list of calls in changes(). Rows and list have to keep the
        // same order.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("rereads");

        const QString addOns = QStringLiteral("GET ") + ep("/add-ons");
        const QString password = QStringLiteral("GET ") + ep("/password");
        const QString rateLimit = QStringLiteral("GET ") + ep("/rate-limit");
        const QString transfer = QStringLiteral("GET ") + ep("/data-transfer");

        // After an add-on change the list is read first, since it decides which configuration is
        // read next. Here both features are on, so password and rate limit follow.
        QTest::newRow("switch password protection on")
            << 0 << "PUT " + ep("/entitlements/password_protection") << QByteArray(R"({"value":1})")
            << QStringList{addOns, password, rateLimit};
        // Only this add-on affects the transfer status, which is therefore read as well. Password
        // protection is off in this row, so no password read follows.
        QTest::newRow("data-transfer level") << 1 << "PUT " + ep("/entitlements/data_transfer") << QByteArray(R"({"value":2})")
                                             << QStringList{addOns, transfer, rateLimit};
        // Once the new list shows rate limiting off, there is no configuration left to read.
        QTest::newRow("switch rate limiting off") << 2 << "PUT " + ep("/entitlements/rate_limiting")
                                                  << QByteArray(R"({"value":0})") << QStringList{addOns};
        // Nothing is read afterwards; the model notes the payment method in the list it already
        // has.
        QTest::newRow("test-mode payment method") << 3 << QStringLiteral("POST /v1/payment-methods")
                                                  << QByteArray(R"({"type":"test_mode"})") << QStringList{};
        // Non-ASCII characters must reach the portal intact. The configuration reads that follow
        // depend on the add-on levels, so with password protection off just the rate limit is
        // read.
        QTest::newRow("set password") << 4 << "PUT " + ep("/password")
                                      << QByteArray(R"({"password":"pässwörd 🐙","jwt_ttl_hours":48})") << QStringList{rateLimit};
        QTest::newRow("remove password") << 5 << "DELETE " + ep("/password") << QByteArray() << QStringList{rateLimit};
        QTest::newRow("set rate limit")
            << 6 << "PUT " + ep("/rate-limit")
            << QByteArray(R"({"requests_per_second":0,"rules":[{"path_prefix":"/api","requests_per_second":5},{"path_prefix":"/static","requests_per_second":50}]})")
            << QStringList{rateLimit};
        QTest::newRow("remove rate limit") << 7 << "DELETE " + ep("/rate-limit") << QByteArray() << QStringList{rateLimit};
        // No read follows, so the credit checked below has to come from the reply to the purchase.
        QTest::newRow("top up") << 8 << "POST " + ep("/data-transfer/topups") << QByteArray(R"({"chunks":2})") << QStringList{};
        QTest::newRow("automatic top-up") << 9 << QStringLiteral("PATCH /v1/account") << QByteArray(R"({"auto_topup":true})")
                                          << QStringList{transfer};
    }

    void changes()
    {
        QFETCH(int, which);
        QFETCH(QString, request);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, rereads);

        // Needed for the rows that raise a level; it must be in place before the reload so that
        // the model knows of it.
        QCOMPARE(addPaymentMethod(), 201);
        await(m_model->reload());
        m_model->setErrorMessage(QStringLiteral("stale"));
        // Position the change's own request will have in the record, used below to get at its
        // body.
        const qsizetype before = m_portal.requests().size();
        sentSinceMark();

        // Changes without a result are followed by a step that returns true, so the whole list
        // shares the type QFuture<bool>.
        const QList<std::function<QFuture<bool>(EndpointDetailModel &)>> runs{
            [](EndpointDetailModel &m) { return m.setAddOn(QStringLiteral("password_protection"), 1); },
            [](EndpointDetailModel &m) { return m.setAddOn(QStringLiteral("data_transfer"), 2); },
            [](EndpointDetailModel &m) { return m.setAddOn(QStringLiteral("rate_limiting"), 0); },
            [](EndpointDetailModel &m) { return m.addTestModePaymentMethod(); },
            [](EndpointDetailModel &m) { return m.setPassword(QStringLiteral("pässwörd 🐙"), 48); },
            [](EndpointDetailModel &m) { return m.removePassword().then([] { return true; }); },
            [](EndpointDetailModel &m) {
                return m.setRateLimit(0, {{QStringLiteral("/api"), 5}, {QStringLiteral("/static"), 50}});
            },
            [](EndpointDetailModel &m) { return m.removeRateLimit().then([] { return true; }); },
            [](EndpointDetailModel &m) { return m.topUp(2); },
            [](EndpointDetailModel &m) { return m.setAutoTopup(true).then([] { return true; }); },
        };
        QCOMPARE(await(runs.at(which)(*m_model)), true);
        QVERIFY(!m_model->errorMessage()); // cleared when the change started

        const QStringList sent = sentSinceMark();
        // value(0) gives an empty string if nothing was sent, so that case fails the comparison
        // instead of reading past the end.
        QCOMPARE(sent.value(0), request);
        QCOMPARE(sent.mid(1), rereads);
        const QByteArray sentBody = m_portal.requests().at(before).body;
        // Both sides are parsed, so key order and spacing do not matter. Two empty bodies parse to
        // equal null documents, which covers the DELETE rows.
        QCOMPARE(QJsonDocument::fromJson(sentBody), QJsonDocument::fromJson(body));

        // What the model shows afterwards.
        switch (which) {
        case 0:
            QCOMPARE(m_model->addOn(QStringLiteral("password_protection"))->value, 1);
            // Switching the feature on does not set a password: its configuration is there but
            // says that none is set.
            QVERIFY(m_model->password() && !m_model->password()->set);
            break;
        case 1:
            QCOMPARE(m_model->addOn(QStringLiteral("data_transfer"))->valueLabel, QStringLiteral("500 GB"));
            break;
        case 2:
            // The old configuration must go when the feature is switched off, although no read
            // reports it gone.
            QVERIFY(!m_model->rateLimit());
            break;
        case 3:
            QVERIFY(m_model->addOns()->hasPaymentMethod);
            break;
        case 6:
            QCOMPARE(m_model->rateLimit()->rules->size(), 2);
            break;
        case 7:
            // Removing the limit leaves the add-on on, so a configuration is still there, marked
            // as not configured.
            QVERIFY(!m_model->rateLimit()->configured);
            break;
        case 8:
            // Two chunks were bought, and the credit then stands at 20,000,000,000 bytes.
            QCOMPARE(m_model->transfer()->creditBytes, Q_INT64_C(20000000000));
            break;
        case 9:
            QVERIFY(m_model->transfer()->autoTopup);
            break;
        }
    }

    void refusedChangeKeepsItsTextUntilTheNextChange()
    {
        await(m_model->reload());
        // A copy taken before the refused change, to show that the list is left exactly as it was.
        const std::optional<EndpointAddOns> addOns = m_model->addOns();
        sentSinceMark();

        // No payment method: the portal refuses the purchase, and nothing is re-read.
        QCOMPARE(await(m_model->setAddOn(QStringLiteral("password_protection"), 1)), false);
        QCOMPARE(m_model->errorMessage(), paymentSentence);
        QCOMPARE(sentSinceMark(), QStringList{"PUT /v1/endpoints/101/entitlements/password_protection"});
        QCOMPARE(m_model->addOns(), addOns);

        // Two reloads succeed in between, yet the text stays: a reload does not clear the message
        // of a failed change.
        await(m_model->reload());
        await(m_model->reload());
        QCOMPARE(m_model->errorMessage(), paymentSentence);

        // Without a client nothing starts, so the text stays.
        EndpointDetailModel &model = *m_model;
        // Taking the client away makes the next change end before it starts, and the message is
        // cleared only when a change starts.
        model.setClient(std::nullopt);
        QCOMPARE(await(model.topUp(1)), false);
        QVERIFY(model.errorMessage());

        model.setClient(PortalClient(QUrl(m_portal.url()), apiKey));
        // The error text in the portal's reply is shown word for word, replacing the earlier
        // message.
        QVERIFY(fail("PATCH", "/v1/account", 500, R"({"error":"maintenance window"})"));
        await(model.setAutoTopup(true));
        QCOMPARE(model.errorMessage(), QStringLiteral("maintenance window"));
        // Rate limiting is already at level 1, and the portal accepts this without a payment
        // method. The successful change clears the message.
        QCOMPARE(await(model.setAddOn(QStringLiteral("rate_limiting"), 1)), true);
        QVERIFY(!model.errorMessage());
    }

    void failedRereadsKeepTheOldValues()
    {
        QCOMPARE(addPaymentMethod(), 201);
        await(m_model->reload());
        // Kept as a copy, because the model's own value is what the following changes might alter.
        const DataTransferStatus before = *m_model->transfer();

        QVERIFY(fail("GET", transferPath));
        // The change itself is saved and only the read after it fails. The old status then stays,
        // whereas a failed read in a reload clears it.
        await(m_model->setAutoTopup(true));
        QCOMPARE(m_model->transfer(), before); // saved, but not seen yet
        QVERIFY(!m_model->errorMessage());

        QVERIFY(fail("GET", addOnsPath));
        // The result reports that the change was saved, not that it was read back. The model
        // therefore still shows level 1 after level 3 was accepted.
        QCOMPARE(await(m_model->setAddOn(QStringLiteral("data_transfer"), 3)), true);
        QCOMPARE(m_model->transfer(), before);
        QCOMPARE(m_model->addOn(QStringLiteral("data_transfer"))->value, 1);

        // Any other add-on leaves the transfer status unread.
        sentSinceMark();
        // Lets the reads succeed again, so the model can see the new rate-limit level.
        QVERIFY(m_portal.clearSwitches());
        QCOMPARE(await(m_model->setAddOn(QStringLiteral("rate_limiting"), 0)), true);
        QVERIFY(!sentSinceMark().contains(u"GET /v1/endpoints/101/data-transfer"));
    }

    // No reload has run, so there is no list in which to note the payment method. The call must
    // still succeed and must not make up a list.
    void paymentMethodWithoutAddOnsChangesNothing()
    {
        QCOMPARE(await(m_model->addTestModePaymentMethod()), true);
        QVERIFY(!m_model->addOns());
        QCOMPARE(sentSinceMark(), QStringList{"POST /v1/payment-methods"});
    }

    void slowReadKeepsLoadingAndTheOthersRunAlongside()
    {
        // Only the add-ons are held, so whatever else is missing from the model during the wait is
        // being kept back by the model itself.
        QVERIFY(hold(addOnsPath));
        QSignalSpy loading(m_model.get(), &EndpointDetailModel::isLoadingChanged);
        const QFuture<void> reload = m_model->reload();
        // Loading is reported as soon as reload() returns, before any reply.
        QVERIFY(m_model->isLoading());
        // The other three reads reach the portal while the add-ons are held...
        QTRY_COMPARE_WITH_TIMEOUT(m_portal.requests().size(), 4, slowMs / 2);
        // ...and none of their results shows before all four are in (the three answered
        // replies have had time to come back).
        QTest::qWait(200);
        QVERIFY(!reload.isFinished());
        QVERIFY(m_model->isLoading());
        QVERIFY(!m_model->transfer());
        QVERIFY(m_model->events().isEmpty());

        await(reload);
        QVERIFY(!m_model->isLoading());
        QVERIFY(m_model->transfer());
        // Two signals: true at the start and false at the end, with none for the individual reads.
        QCOMPARE(loading.size(), 2);
    }

    void overlappingReloadsApplyOnlyTheLatest()
    {
        // The first reload's add-ons come late and from before a change at the portal.
        const QByteArray stale = R"({"plan":"Stale","has_payment_method":false,"add_ons":[]})";
        QVERIFY(hold(addOnsPath, stale));
        QSignalSpy loading(m_model.get(), &EndpointDetailModel::isLoadingChanged);
        const QFuture<void> older = m_model->reload();
        // The older request must have reached the portal before the second reload starts.
        // Otherwise the newer one could use up the single hold and receive the stale reply.
        QTRY_VERIFY_WITH_TIMEOUT(!m_portal.requests("GET", "/v1/endpoints/101/add-ons").isEmpty(), slowMs / 2);

        const QFuture<void> newer = m_model->reload();
        // The hold is spent, so the newer reload gets the portal's real list and finishes while
        // the older one is still waiting.
        await(newer);
        QVERIFY(!older.isFinished());
        QCOMPARE(m_model->addOns()->plan, QStringLiteral("Pro"));
        QVERIFY(m_model->isLoading()); // the older one still runs

        await(older);
        // The stale reply has arrived by now. Had it been applied, the plan would read "Stale" and
        // the list would be empty.
        QCOMPARE(m_model->addOns()->plan, QStringLiteral("Pro"));
        QCOMPARE(m_model->addOns()->addOns.size(), 4);
        QVERIFY(m_model->rateLimit()); // the stale empty list did not clear it either
        QVERIFY(!m_model->isLoading());
        QCOMPARE(loading.size(), 2); // true once, false once
        // The overtaken reload made no configuration reads of its own.
        QCOMPARE(m_portal.requests("GET", "/v1/endpoints/101/rate-limit").size(), 1);
    }

    // The opposite order to the test above: here the older reload ends first, while the newer one
    // is still running. It must not apply its results even for the time being.
    void overtakenReloadThatFinishesFirstAppliesNothing()
    {
        await(m_model->reload());
        // The model holds level 1 and the portal now has 0, so the level shows whether a reload's
        // results were applied.
        QCOMPARE(setAtPortal("rate_limiting", 0), 204);
        // The older reload waits a little on its usage; its other reads are in before the
        // newer one starts, whose add-ons and transfer status come last.
        QVERIFY(m_portal.addSwitch({{"method", "GET"}, {"path", QString::fromLatin1(usagePath)}, {"delay_ms", 1000}, {"times", 1}}));
        // The record already holds the first reload's requests, so the older reload's four are
        // counted from here.
        const qsizetype from = m_portal.requests().size();
        const QFuture<void> older = m_model->reload();
        // The holds below must not be added until the older reload's four requests are in, or they
        // would catch those instead of the newer reload's.
        QTRY_COMPARE_WITH_TIMEOUT(m_portal.requests().size() - from, 4, slowMs / 2);
        QVERIFY(hold(addOnsPath));
        QVERIFY(hold(transferPath));
        const QFuture<void> newer = m_model->reload();

        // The older reload ends after about one second, well before the four seconds for which the
        // newer one is held.
        await(older);
        QVERIFY(!newer.isFinished());
        QVERIFY(m_model->isLoading());
        // The older reload's newer-looking add-ons were not applied.
        QCOMPARE(m_model->addOn(QStringLiteral("rate_limiting"))->value, 1);
        // Now the portal's level 0 appears, and with rate limiting off its configuration is
        // dropped.
        await(newer);
        QCOMPARE(m_model->addOn(QStringLiteral("rate_limiting"))->value, 0);
        QVERIFY(!m_model->rateLimit());
        QVERIFY(!m_model->isLoading());
    }
};

QTEST_GUILESS_MAIN(EndpointDetailModelTest)
#include "tst_endpointdetailmodel.moc"
