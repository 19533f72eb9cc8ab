// The price confirmation: its price sentences, the confirm and payment steps, and the
// host's creation callback, over a store backed by a local portal.
#include "ViewModels/EndpointConfirmationModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QLocale>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>

namespace {

// The prices 5 and 2.5 return as "$5.00" and "$2.50/month" once the store has loaded this reply.
const QByteArray optionsReply = R"({"tunnel_base_domain":"velmor.dev","stable_hostname_price":5,"custom_domain_price":2.5})";

} // namespace

// init gives each test a new config, stub portal, session and store, and the test builds its own
// model over them with confirmation(). The model reaches its host through two callbacks that count
// into m_creates and m_cancels, so the tests read from these numbers whether the host was asked to
// create or to leave. What reached the portal is read from the stub's record.
class EndpointConfirmationTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The session is built on the config and the store on the session. Reverse destruction of the
    // members takes them down in the right order.
    std::unique_ptr<AppConfig> m_config;
    std::unique_ptr<HttpStub> m_portal;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;
    int m_creates = 0;
    int m_cancels = 0;
    std::optional<QPromise<void>> m_creation; // held open by a test, else onCreate ends at once

    // The model works on m_store, so a test keeps it in a local variable that ends before cleanup
    // resets the store.
    std::unique_ptr<EndpointConfirmationModel> confirmation(bool isCustomDomain = false)
    {
        return std::make_unique<EndpointConfirmationModel>(
            *m_store, QStringLiteral("app.via.velmor.dev"), isCustomDomain, [this] { ++m_cancels; },
            [this] {
                // Counted before the future is handed back, so a test can see the call while the
                // creation is still pending.
                ++m_creates;
                if (m_creation)
                    return m_creation->future();
                return QtFuture::makeReadyFuture();
            });
    }

    // The payment flag as the creation context reports it.
    void loadContext(const QByteArray &hasPaymentMethod)
    {
        // The replies have to be in place before the load starts. The payment flag is pasted into
        // the JSON unquoted, so it must be the word true or false.
        m_portal->on("GET /v1/endpoint-options", 200, optionsReply);
        m_portal->on("GET /v1/payment-methods", 200, R"({"has_payment_method":)" + hasPaymentMethod + "}");
        m_portal->on("GET /v1/endpoints", 200, "[]");
        m_portal->on("GET /v1/custom-domains", 200, "[]");
        await(m_store->loadEndpointCreationContext());
        // Forgets the load's own requests, so a later check of the record sees just what the model
        // caused.
        m_portal->clearRequests();
    }

private slots:
    void init()
    {
        // The order matters: the stub's address goes into the config first, because the key is
        // then filed under the slot of that portal URL.
        m_config = freshConfig(m_dir);
        m_portal = std::make_unique<HttpStub>();
        m_config->setPortalURL(m_portal->baseURL());
        auto keys = std::make_shared<FakeKeychain>();
        keys->items.insert(FakeKeychain::slot(QStringLiteral("dev.velmor.Velmor"), m_config->portalURL()), "vk_c");
        m_session = std::make_unique<Session>(*m_config, KeychainStore(QStringLiteral("dev.velmor.Velmor"), keys),
                                              Session::Clock());
        m_store = std::make_unique<PortalStore>(*m_session);
        // QTest runs the slots on one object, so counts and a held creation would otherwise carry
        // over into the next test.
        m_creates = m_cancels = 0;
        m_creation.reset();
    }
    void cleanup()
    {
        // The store goes before the session it is built on. Without this step the next init would
        // replace the config while the old session still existed.
        m_store.reset();
        m_session.reset();
    }

    void priceTexts_data()
    {
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<double>("hostnamePrice");
        QTest::addColumn<double>("domainPrice");
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("text");
        QTest::newRow("not loaded") << false << 0.0 << 0.0 << false
                                    << "Creating it is charged once, at the portal's current price.";
        // Without options the sentence names no amount, but it still tells whether a monthly
        // charge is added.
        QTest::newRow("not loaded, custom domain")
            << false << 0.0 << 0.0 << true
            << "Creating it is charged once, plus monthly for the custom domain, at the portal's current prices.";
        QTest::newRow("base domain") << true << 5.0 << 2.5 << false << "$5.00 one time to create";
        QTest::newRow("custom domain") << true << 5.0 << 2.5 << true
                                       << "$5.00 one time to create, plus $2.50/month for the custom domain";
        // Amounts are rounded to cents. As a double, 0.005 lies slightly above its decimal value,
        // so it becomes $0.01.
        QTest::newRow("rounded") << true << 4.999 << 0.005 << true
                                 << "$5.00 one time to create, plus $0.01/month for the custom domain";
        // A price of 0 is still spelled out, and large amounts get no thousands separators.
        QTest::newRow("free, large") << true << 0.0 << 1234567.5 << true
                                     << "$0.00 one time to create, plus $1234567.50/month for the custom domain";
    }
    void priceTexts()
    {
        QFETCH(bool, loaded);
        QFETCH(double, hostnamePrice);
        QFETCH(double, domainPrice);
        QFETCH(bool, custom);
        QFETCH(QString, text);
        // A decimal comma everywhere the program could pick it up from.
        const QLocale before;
        // Both Qt's default locale and the C library's are switched, since number formatting may
        // follow either. If de_DE.UTF-8 is not installed, setlocale changes nothing and the Qt
        // half alone takes effect.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_ALL, "de_DE.UTF-8");
        std::optional<EndpointOptions> options;
        if (loaded)
            options = EndpointOptions{QStringLiteral("velmor.dev"), hostnamePrice, domainPrice};
        // The text is fetched under the German locales but compared after they are restored. A
        // failing QCOMPARE returns at once and would otherwise leave them set for the tests that
        // follow.
        const QString got = EndpointConfirmationModel::priceText(options, custom);
        std::setlocale(LC_ALL, "C");
        QLocale::setDefault(before);
        QCOMPARE(got, text);
    }

    // The model exists before the options are loaded, so it must take the new price from the store
    // and announce it.
    void priceFollowsTheStore()
    {
        auto model = confirmation(true);
        QVERIFY(model->priceText().startsWith(QStringLiteral("Creating it is charged once")));
        QSignalSpy changes(model.get(), &EndpointConfirmationModel::priceTextChanged);
        loadContext("true");
        // At least one signal is required; the load may change the store in several steps.
        QVERIFY(changes.count() >= 1);
        QCOMPARE(model->priceText(), QStringLiteral("$5.00 one time to create, plus $2.50/month for the custom domain"));
    }

    // With a payment method on file, or with the payment status unknown, Continue goes
    // straight to the host; the host's creation keeps the model working until it ends.
    void continueGoesToTheHost_data()
    {
        QTest::addColumn<QByteArray>("hasPaymentMethod"); // empty: never fetched
        QTest::newRow("unknown") << QByteArray();
        QTest::newRow("on file") << QByteArray("true");
    }
    void continueGoesToTheHost()
    {
        QFETCH(QByteArray, hasPaymentMethod);
        if (!hasPaymentMethod.isEmpty())
            loadContext(hasPaymentMethod);
        auto model = confirmation();
        // Must be set before Continue is pressed, because the callback chooses between this future
        // and a finished one when it is called.
        m_creation.emplace();
        m_creation->start();
        const QFuture<void> done = model->continueTapped();
        // No event loop has run yet, so the host must have been called from within continueTapped
        // itself.
        QCOMPARE(m_creates, 1);
        QVERIFY(model->isWorking());
        model->continueTapped(); // a second press while working does nothing
        QCOMPARE(m_creates, 1);
        m_creation->finish();
        await(done);
        QVERIFY(!model->isWorking());
        QVERIFY(!model->needsPaymentMethod());
        // An unknown payment status is not looked up at this point either; creation goes ahead
        // without a request.
        QVERIFY(m_portal->requests().isEmpty());
    }

    void paymentStep()
    {
        loadContext("false");
        auto model = confirmation();
        // With a payment method known to be missing, Continue ends after opening the payment step,
        // without calling the host or the portal.
        await(model->continueTapped());
        QVERIFY(model->needsPaymentMethod());
        QVERIFY(!model->isWorking());
        QCOMPARE(m_creates, 0);
        QVERIFY(m_portal->requests().isEmpty());

        // A refusal shows the step's own text, not the portal's.
        m_portal->on("POST /v1/payment-methods", 500, R"({"error":"card processor down"})");
        await(model->activateTapped());
        QCOMPARE(model->errorMessage(), std::optional<QString>(QStringLiteral("Failed to add payment method. Please try again.")));
        QVERIFY(!model->isWorking());
        QVERIFY(model->needsPaymentMethod());
        QCOMPARE(m_creates, 0);

        // Going back closes the step and clears its error, so the next attempt starts without the
        // old text.
        model->back();
        QVERIFY(!model->needsPaymentMethod());
        QVERIFY(!model->errorMessage());

        await(model->continueTapped());
        QVERIFY(model->needsPaymentMethod());
        // Takes the place of the 500 reply registered earlier for the same route.
        m_portal->on("POST /v1/payment-methods", 201, R"({"id":3,"type":"test_mode"})");
        // An accepted payment method leads straight on to the creation; Continue is not pressed
        // again.
        await(model->activateTapped());
        QCOMPARE(m_creates, 1);
        QVERIFY(!model->isWorking());
        QVERIFY(!model->errorMessage());
        QCOMPARE(m_store->hasPaymentMethod(), std::optional<bool>(true));
        const auto posts = m_portal->requests("POST /v1/payment-methods");
        // One post for the refused attempt and one for the accepted one. Going back and continuing
        // sent none.
        QCOMPARE(posts.size(), 2);
        QVERIFY(posts.last().body.contains("\"test_mode\""));
    }

    void backIsRefusedWhileWorking()
    {
        loadContext("false");
        auto model = confirmation();
        await(model->continueTapped());
        // Keeps the portal's answer back, so the model stays working while Back is pressed.
        m_portal->hold("POST /v1/payment-methods", 201, R"({"id":3,"type":"test_mode"})");
        const QFuture<void> done = model->activateTapped();
        QVERIFY(model->isWorking());
        model->back();
        QVERIFY(model->needsPaymentMethod());
        // The request has to arrive before release() is called, otherwise there is no held reply
        // to let go.
        QTRY_COMPARE(m_portal->heldCount(), 1);
        m_portal->release();
        await(done);
        QCOMPARE(m_creates, 1);
    }

    // Cancel leaves at once; the host removing the model mid-creation loses nothing.
    void cancelWhileCreating()
    {
        auto model = confirmation();
        m_creation.emplace();
        m_creation->start();
        const QFuture<void> done = model->continueTapped();
        // Unlike Back, Cancel is accepted while the model is working.
        model->cancel();
        QCOMPARE(m_cancels, 1);
        // The model is destroyed with the creation still pending, yet the future it returned has
        // to finish, so its continuation must not depend on the model being alive.
        model.reset();
        m_creation->finish();
        QVERIFY(waitFor(done));
        QCOMPARE(m_creates, 1);
    }
};

QTEST_GUILESS_MAIN(EndpointConfirmationTest)
#include "tst_endpointconfirmation.moc"
