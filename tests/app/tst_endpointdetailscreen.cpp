// The detail screen's view models against the test portal over HTTPS: where each add-on
// request goes (nowhere, the purchase sheet, the removal confirmation or straight to the
// portal with the step after it), the purchase sheet with its payment step, the password
// and rate-limit sheets, the form's record, notes and deletion.
#include "Models/AppConfig.h"
#include "ViewModels/EndpointDetailScreenModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "TestPortal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The key is filed under this service name and the portal's URL, so init() must use the same name
// for the fake keychain's slot and for the KeychainStore, or the session finds no key.
const QString service = QStringLiteral("dev.velmor.Velmor.tests");
// The portal is started with this key and the keychain holds it too, so the app's requests and the
// tests' direct calls are both accepted.
const QString apiKey = QStringLiteral("vk_test_screen");
constexpr qint64 shop = 101;

// "0:0 1:5" → levels 0 and 1 priced $0 and $5.
QList<AddOnOption> options(const QString &spec)
{
    // Each pair is split at its colon and both halves are read unchecked, so a pair without a
    // colon would index past the end. "1:-2" becomes level 1, labelled "L1", priced -2; an empty
    // spec gives an empty list.
    QList<AddOnOption> out;
    for (const QString &pair : spec.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(u':');
        out.append({parts[0].toLongLong(), QStringLiteral("L") + parts[0], parts[1].toDouble()});
    }
    return out;
}

// Builds an add-on by hand so that a test can give request() levels and prices the portal does not
// hold. The value need not appear in `spec`: 7 with "0:0 1:4" stands for a current level that has
// no listed price.
AddOn addOn(const QString &feature, qint64 value, const QString &spec, bool free = false)
{
    AddOn a;
    a.feature = feature;
    a.label = feature;
    a.value = value;
    a.valueLabel = QStringLiteral("L") + QString::number(value);
    a.free = free;
    a.adjustable = true;
    a.billingPeriod = QStringLiteral("monthly");
    a.options = options(spec);
    return a;
}

// Parsing and reprinting drops the sender's spacing and puts the keys in QJsonObject's sorted
// order. Expected strings must therefore list keys alphabetically, "requests_per_second" before
// "rules". A body that is not JSON comes out empty.
QByteArray bodyOf(const TestPortal::Request &r) { return QJsonDocument::fromJson(r.body).toJson(QJsonDocument::Compact); }

} // namespace

// QTest needs this to carry an AddOn in a data column and fetch it again. It has to stand at
// global scope, ahead of the first use in addColumn.
Q_DECLARE_METATYPE(AddOn)

class EndpointDetailScreenTest : public QObject {
    Q_OBJECT

    TestPortal m_portal;
    // The members from here on are declared in the order they are built, each from earlier ones,
    // so destruction in reverse order takes the screen down before the store, session and config
    // beneath it.
    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    std::shared_ptr<FakeKeychain> m_keys;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<PortalStore> m_store;
    std::unique_ptr<EndpointDetailScreenModel> m_screen;

    // Usable only once open() has built a screen, since m_screen is dereferenced unchecked. The
    // reference ends when m_screen is replaced.
    EndpointDetailModel &model() { return *m_screen->model(); }
    // Registers the method directly with the portal, bypassing the app's own models, and returns
    // the HTTP status for the caller to compare with 201.
    int addPaymentMethod() { return m_portal.call("POST", QStringLiteral("/v1/payment-methods"), apiKey, {{"type", "test_mode"}}); }
    // The path is fixed to endpoint 101, so the count only means something for tests on the `shop`
    // screen.
    QList<TestPortal::Request> puts(const char *feature)
    {
        return m_portal.requests("PUT", QByteArray("/v1/endpoints/101/entitlements/") + feature);
    }
    // Makes the portal answer one matching request with `status` and this error, after which it
    // answers normally again, so a test can fail a step and then repeat it successfully. `path`
    // may be a template such as "/v1/endpoints/{id}". `error` is pasted into JSON as it is and
    // must hold no quotes or backslashes.
    bool fail(const QByteArray &method, const QString &path, int status, const QString &error)
    {
        return m_portal.addSwitch({{"method", QString::fromLatin1(method)}, {"path", path}, {"status", status},
                                   {"body", QStringLiteral(R"({"error":"%1"})").arg(error)}, {"times", 1}});
    }
    // Opens the screen of `id` as the list does: the store's list first, then the screen.
    void open(qint64 id = shop)
    {
        // The screen takes its record from the store's list. Without this refresh it would open
        // like the unknown id 999, with no endpoint and the fallback title.
        await(m_store->refreshEndpoints());
        m_screen = std::make_unique<EndpointDetailScreenModel>(*m_session, *m_store, id);
        await(m_screen->load());
    }

private slots:
    // Dates and numbers follow the default locale. The expected "Jan 10, 2026" and the typed
    // "8,760" and "1,000" hold only for US English, whatever machine runs the tests.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // QTest runs this before each test function and again before each data row, so no row inherits
    // the models of the one before.
    void init()
    {
        QVERIFY2(m_portal.start({QStringLiteral("--api-key"), apiKey}), qPrintable(m_portal.errorString()));
        m_config = freshConfig(m_dir);
        // The address is known only after start(), and the keychain slot below is derived from it,
        // so this order must stay.
        m_config->setPortalURL(m_portal.url());
        m_keys = std::make_shared<FakeKeychain>();
        // The key goes in before the session is built, so that the session starts signed in.
        m_keys->items.insert(FakeKeychain::slot(service, m_portal.url()), apiKey.toUtf8());
        m_session = std::make_unique<Session>(*m_config, KeychainStore(service, m_keys), Session::Clock());
        m_store = std::make_unique<PortalStore>(*m_session);
    }
    // Goes in the reverse order of construction, because the screen is built on the store and
    // session, and both of those on what init() made earlier. The config and keychain stay until
    // the next init() replaces them, when no session is left that was built on them.
    void cleanup()
    {
        m_screen.reset();
        m_store.reset();
        m_session.reset();
    }

    // The rows pin down two rules. A raise opens the purchase sheet when the target level costs
    // more than 0, even for a free add-on and whether or not a payment method exists. A reduction
    // asks for confirmation when the current level costs more than 0 and the add-on is not free.
    // Other changes go straight to the portal.
    void requestRules_data()
    {
        QTest::addColumn<AddOn>("addOn");
        QTest::addColumn<qint64>("newValue");
        QTest::addColumn<bool>("paymentMethod");
        QTest::addColumn<QString>("outcome"); // none, purchase, removal, change, refused
        QTest::addColumn<QString>("followUp"); // "", password, rateLimit

        const QString pp = QStringLiteral("password_protection");
        const QString rl = QStringLiteral("rate_limiting");
        const QString dt = QStringLiteral("data_transfer");
        QTest::newRow("same level") << addOn(pp, 0, "0:0 1:5") << qint64(0) << true << "none" << "";
        QTest::newRow("raise to a priced level") << addOn(pp, 0, "0:0 1:5") << qint64(1) << false << "purchase" << "";
        QTest::newRow("raise to a priced level, method on file") << addOn(pp, 0, "0:0 1:5") << qint64(1) << true << "purchase" << "";
        QTest::newRow("raise free add-on to a priced level") << addOn(pp, 0, "0:0 1:5", true) << qint64(1) << true << "purchase" << "";
        // Level 1 costs 0, so there is nothing to buy and the PUT goes out at once. No password
        // exists yet, which is why the password sheet follows.
        QTest::newRow("raise to a level priced 0") << addOn(pp, 0, "0:0 1:0") << qint64(1) << true << "change" << "password";
        // A price of -2 counts as no price: the test is for more than 0, not for anything other
        // than 0.
        QTest::newRow("raise to a level priced below 0") << addOn(rl, 0, "0:0 1:-2") << qint64(1) << true << "change" << "rateLimit";
        // The same change as two rows up, but with no payment method registered. The app sends it
        // anyway and the portal is the one that says no.
        QTest::newRow("portal refuses a raise") << addOn(pp, 0, "0:0 1:0") << qint64(1) << false << "refused" << "";
        // Level 5 is not among "1:0 2:10", so there is no price to ask about. The request is sent
        // and the portal's refusal becomes the screen's error.
        QTest::newRow("raise to an unlisted level") << addOn(dt, 1, "1:0 2:10") << qint64(5) << true << "refused" << "";
        QTest::newRow("lower a priced level to off") << addOn(rl, 1, "0:0 1:4.5") << qint64(0) << true << "removal" << "";
        QTest::newRow("lower a priced level to another") << addOn(dt, 3, "1:0 2:10 3:18") << qint64(2) << true << "removal" << "";
        // Level 1 is listed at 4.5, but the free flag outweighs the price, so nothing paid for is
        // lost and no confirmation appears. The new value is 0, so no sheet follows either.
        QTest::newRow("lower a free add-on") << addOn(rl, 1, "0:0 1:4.5", true) << qint64(0) << true << "change" << "";
        QTest::newRow("lower from a level priced 0") << addOn(dt, 2, "1:0 2:0") << qint64(1) << true << "change" << "";
        // The current level 7 has no listed price, so no confirmation is due. Although this is a
        // reduction, the rate limit sheet follows, because the add-on is still on at level 1.
        QTest::newRow("lower from an unlisted level") << addOn(rl, 7, "0:0 1:4") << qint64(1) << true << "change" << "rateLimit";
    }

    void requestRules()
    {
        QFETCH(AddOn, addOn);
        QFETCH(qint64, newValue);
        QFETCH(bool, paymentMethod);
        QFETCH(QString, outcome);
        QFETCH(QString, followUp);
        if (paymentMethod)
            QCOMPARE(addPaymentMethod(), 201);
        // The payment method is registered before this, so the screen loads with it already on
        // file.
        open();
        const QByteArray path = "/v1/endpoints/101/entitlements/" + addOn.feature.toUtf8();

        // For a purchase or a removal the future finishes with only the sheet or the confirmation
        // open; the empty request list below proves that nothing was sent.
        await(m_screen->request(addOn, newValue));
        const QList<TestPortal::Request> sent = m_portal.requests("PUT", path);
        // A refused change was sent just like an accepted one. The two differ only in the error
        // and in the step that follows.
        const bool sentAtOnce = outcome == u"change" || outcome == u"refused";
        QCOMPARE(sent.size(), sentAtOnce ? 1 : 0);
        if (sentAtOnce)
            QCOMPARE(bodyOf(sent.first()), QByteArray(R"({"value":)" + QByteArray::number(newValue) + "}"));
        // Every outcome is checked in every row, so a row also fails when a second sheet or an
        // error turns up beside the expected result.
        QCOMPARE(m_screen->purchaseSheet() != nullptr, outcome == u"purchase");
        if (m_screen->purchaseSheet())
            QCOMPARE(m_screen->purchaseSheet()->change(), (PendingAddOnChange{addOn, newValue}));
        // The confirmation is only a flag on the screen here; the change itself waits for
        // confirmRemoval().
        QCOMPARE(m_screen->removalShown(), outcome == u"removal");
        QCOMPARE(m_screen->hasError(), outcome == u"refused");
        QCOMPARE(m_screen->passwordSheet() != nullptr, followUp == u"password");
        if (m_screen->passwordSheet())
            QCOMPARE(m_screen->passwordSheet()->mode(), PasswordSheetModel::Mode::set);
        QCOMPARE(m_screen->rateLimitSheet() != nullptr, followUp == u"rateLimit");
    }

    // Makes the same request as the "raise to a level priced 0" row, with a password already on
    // record. That record alone decides that no sheet opens.
    void switchedOnWithAPasswordSetOpensNoSheet()
    {
        QCOMPARE(addPaymentMethod(), 201);
        // The portal takes a password while the add-on is still off. It has to be there before
        // open(), so that the screen's first load picks it up.
        QCOMPARE(m_portal.call("PUT", QStringLiteral("/v1/endpoints/101/password"), apiKey,
                               {{"password", "already set"}, {"jwt_ttl_hours", 12}}), 204);
        open();
        await(m_screen->request(addOn(QStringLiteral("password_protection"), 0, "0:0 1:0"), 1));
        QVERIFY(m_screen->passwordIsSet());
        // Built from the jwt_ttl_hours of 12 sent above, so it also shows that the existing record
        // was read and not replaced by the sheet's default of 24.
        QCOMPARE(m_screen->sessionDuration(), QStringLiteral("12h"));
        QVERIFY(!m_screen->passwordSheet());
    }

    void removalConfirmation()
    {
        open();
        // A copy, so it keeps the value from before the change and can be requested a second time
        // further down, whatever the model holds by then.
        const AddOn rateLimiting = *model().addOn(QStringLiteral("rate_limiting"));
        // Not awaited: the confirmation is set before request() returns, so its texts can be read
        // on the next line.
        m_screen->request(rateLimiting, 0);
        QCOMPARE(m_screen->removalTitle(), QStringLiteral("Remove Rate Limiting (On)?"));
        QCOMPARE(m_screen->removalButton(), QStringLiteral("Turn Off"));
        QVERIFY(m_screen->removalMessage().startsWith(u"It turns off now. The current month is already paid for, so turning it back on before then won’t charge again."));
        m_screen->cancelRemoval();
        QVERIFY(!m_screen->removalShown());
        QVERIFY(puts("rate_limiting").isEmpty());

        // Three levels are needed to lower the add-on without turning it off. Going from 3 to 2
        // gives the "Change" wording that waits for renewal, whereas going to 0 gives "Turn Off"
        // with immediate effect.
        AddOn levels = addOn(QStringLiteral("data_transfer"), 3, "1:0 2:10 3:18");
        levels.label = QStringLiteral("Data Transfer");
        levels.valueLabel = QStringLiteral("1 TB");
        // Index 1 is level 2, the target of the request, so this label is the one that must appear
        // in the message.
        levels.options[1].label = QStringLiteral("500 GB");
        m_screen->request(levels, 2);
        QCOMPARE(m_screen->removalTitle(), QStringLiteral("Remove Data Transfer (1 TB)?"));
        QCOMPARE(m_screen->removalButton(), QStringLiteral("Change"));
        QCOMPARE(m_screen->removalMessage(), QStringLiteral("This will change the setting to 500 GB. The change takes effect when it "
                                                            "next renews; until then it keeps the current setting."));

        // Confirming turns it off at the portal; no step follows a removal.
        m_screen->request(rateLimiting, 0);
        // The earlier request for `levels` was never confirmed or cancelled. The newer request
        // took its place, so only rate limiting is changed here.
        await(m_screen->confirmRemoval());
        QVERIFY(!m_screen->removalShown());
        QCOMPARE(puts("rate_limiting").size(), 1);
        QCOMPARE(model().addOn(QStringLiteral("rate_limiting"))->value, 0);
        // The section follows the add-on's value, so turning the add-on off hides it.
        QVERIFY(!m_screen->showsRateLimit());
        QVERIFY(!m_screen->rateLimitSheet());
    }

    void purchaseWithThePaymentStep()
    {
        open();
        const AddOn pp = *model().addOn(QStringLiteral("password_protection"));
        // The sheet is created before request() returns, so it can be fetched at once without
        // awaiting.
        m_screen->request(pp, 1);
        AddOnPurchaseSheetModel *sheet = m_screen->purchaseSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->question(), QStringLiteral("Enable Password Protection for this URL?"));
        QCOMPARE(sheet->questionMarkup(), QStringLiteral("Enable <b>Password Protection</b> for this URL?"));
        QVERIFY(sheet->priceText().startsWith(u"Price: $3.00/mo. Charged a month up front, then monthly."));

        // No method on file: the payment step, and nothing sent.
        await(sheet->continueTapped());
        // Continuing without a payment method only switches the sheet to its second step. back()
        // returns to the question, and continuing again leads to the same step.
        QVERIFY(sheet->needsPaymentMethod());
        QVERIFY(puts("password_protection").isEmpty());
        sheet->back();
        QVERIFY(!sheet->needsPaymentMethod());
        await(sheet->continueTapped());

        // Adding the method fails once: the sheet's fixed text, the model keeps the portal's.
        QVERIFY(fail("POST", QStringLiteral("/v1/payment-methods"), 503, QStringLiteral("billing is down")));
        await(sheet->activateTapped());
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Failed to add payment method. Please try again."));
        // The two texts differ on purpose: the sheet shows its own wording, while the portal's
        // reason stays readable in the model.
        QCOMPARE(model().errorMessage(), QStringLiteral("billing is down"));
        QVERIFY(sheet->needsPaymentMethod());

        // One tap does two things in order: it adds the method, then sends the change that was
        // waiting for it. On success the screen drops the sheet, so `sheet` must not be used after
        // this line.
        await(sheet->activateTapped());
        QVERIFY(!m_screen->purchaseSheet()); // closed on success
        // One refused attempt and one accepted. The single PUT checked next shows that the failed
        // attempt did not send the change.
        QCOMPARE(m_portal.requests("POST", "/v1/payment-methods").size(), 2);
        QCOMPARE(puts("password_protection").size(), 1);
        QCOMPARE(model().addOn(QStringLiteral("password_protection"))->value, 1);
        QVERIFY(m_screen->showsPassword());
        // The step after it: the first password.
        QVERIFY(m_screen->passwordSheet());
        QCOMPARE(m_screen->passwordSheet()->title(), QStringLiteral("Set Password"));
        QCOMPARE(m_screen->passwordSheet()->secondaryButton(), QStringLiteral("Skip for Now"));
    }

    void purchaseRefusedOrCancelled()
    {
        QCOMPARE(addPaymentMethod(), 201);
        open();
        AddOn dt = *model().addOn(QStringLiteral("data_transfer"));
        // Raises from level 1 to level 3. The question names the target's label, "1 TB", because
        // this add-on has more levels than on and off.
        m_screen->request(dt, 3);
        AddOnPurchaseSheetModel *sheet = m_screen->purchaseSheet();
        QVERIFY(sheet);
        QCOMPARE(sheet->question(), QStringLiteral("Enable Data Transfer at 1 TB for this URL?"));

        QVERIFY(fail("PUT", QStringLiteral("/v1/endpoints/{id}/entitlements/{feature}"), 409, QStringLiteral("try again later")));
        await(sheet->continueTapped());
        QCOMPARE(sheet->errorMessage(), QStringLiteral("try again later"));
        // The sheet takes over the portal's message and the model's copy is cleared; otherwise the
        // screen behind would show the same error.
        QVERIFY(!model().errorMessage()); // not shown twice
        // A refusal leaves the same sheet object open, so the pointer is still good for cancel()
        // below.
        QCOMPARE(m_screen->purchaseSheet(), sheet);
        QCOMPARE(model().addOn(QStringLiteral("data_transfer"))->value, 1); // the row still shows the old level

        sheet->cancel();
        QVERIFY(!m_screen->purchaseSheet());
        // Still the one refused request: cancelling sends nothing.
        QCOMPARE(puts("data_transfer").size(), 1);

        // Cancelled while the change runs: it still completes, and its success still
        // reaches the screen, which opens what follows it.
        QCOMPARE(m_portal.call("PUT", QStringLiteral("/v1/endpoints/101/entitlements/rate_limiting"), apiKey, {{"value", 0}}), 204);
        await(m_screen->refresh());
        m_screen->request(*model().addOn(QStringLiteral("rate_limiting")), 1);
        sheet = m_screen->purchaseSheet();
        QVERIFY(sheet);
        // The future is kept and not awaited, so that cancel() lands while the request is under
        // way. After the cancel only `running` is used, not `sheet`.
        const QFuture<void> running = sheet->continueTapped();
        sheet->cancel();
        QVERIFY(!m_screen->purchaseSheet());
        await(running);
        QCOMPARE(model().addOn(QStringLiteral("rate_limiting"))->value, 1);
        // The follow-up belongs to the screen and not to the purchase sheet, which is why it opens
        // although that sheet is already gone.
        QVERIFY(m_screen->rateLimitSheet());
    }

    void passwordSheet_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hours");
        QTest::addColumn<QString>("error"); // empty: sent

        const QString tooShort = QStringLiteral("Password must be at least 8 characters.");
        const QString badHours = QStringLiteral("Session duration must be between 1 and 8760 hours.");
        QTest::newRow("seven characters") << "1234567" << "24" << tooShort;
        QTest::newRow("eight characters") << "12345678" << "24" << "";
        QTest::newRow("seven and a space") << "1234567 " << "24" << "";
        // Six characters as a reader sees them (two accented letters, two emoji, a, b) but ten
        // UTF-16 units, so a check on QString's size would wrongly let it pass.
        QTest::newRow("accents and emoji count once each") << "e\u0301e\u0301🐙🐙ab" << "24" << tooShort;
        // The same start with two more letters: eight visible characters in twelve units, exactly
        // at the limit.
        QTest::newRow("eight with several code units") << "e\u0301e\u0301🐙🐙abcd" << "24" << "";
        // Both fields are wrong, and only the password's error is expected because it is checked
        // first.
        QTest::newRow("short password before bad hours") << "12345" << "0" << tooShort;
        QTest::newRow("no hours") << "long enough" << "0" << badHours;
        QTest::newRow("negative hours") << "long enough" << "-3" << badHours;
        // The top of the range is 365 × 24 = 8760, so 8761 is the first value refused; the grouped
        // row below covers the limit itself.
        QTest::newRow("one past a year") << "long enough" << "8761" << badHours;
        QTest::newRow("one hour") << "long enough" << "1" << "";
        QTest::newRow("a year, grouped") << "long enough" << "8,760" << "";
        // Text that is not a number leaves the last good value in place, so this row sends 24 and
        // raises no error.
        QTest::newRow("text that does not parse keeps 24") << "long enough" << "soon" << "";
    }

    void passwordSheet()
    {
        QFETCH(QString, password);
        QFETCH(QString, hours);
        QFETCH(QString, error);
        QCOMPARE(addPaymentMethod(), 201);
        // Switches the add-on on at the portal before the screen loads. The payment method must
        // come first, as the portal refuses a raise without one.
        QCOMPARE(m_portal.call("PUT", QStringLiteral("/v1/endpoints/101/entitlements/password_protection"), apiKey, {{"value", 1}}), 204);
        open();
        m_screen->openPasswordSheet(QStringLiteral("set"));
        PasswordSheetModel *sheet = m_screen->passwordSheet();
        QCOMPARE(sheet->hoursText(), QStringLiteral("24"));
        sheet->setPassword(password);
        sheet->setHoursText(hours);
        // Attached before save(), because a successful save emits the signal while it runs.
        QSignalSpy dismissed(sheet, &PasswordSheetModel::dismissRequested);
        // Read now, because the screen lets go of the sheet once the save succeeds. Only the spy
        // and this copy are used afterwards.
        const qint64 sentHours = sheet->hours();
        await(sheet->save());

        const QList<TestPortal::Request> sent = m_portal.requests("PUT", "/v1/endpoints/101/password");
        if (!error.isEmpty()) {
            QCOMPARE(sheet->errorMessage(), error);
            // Bad input is stopped in the sheet: no request leaves and the sheet stays open.
            QVERIFY(sent.isEmpty());
            QVERIFY(dismissed.isEmpty());
            return;
        }
        QCOMPARE(sent.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(sent.first().body).object();
        // The row "seven and a space" depends on this: its space counts towards the eight
        // characters and must reach the portal.
        QCOMPARE(body.value("password").toString(), password); // as typed, untrimmed
        QCOMPARE(body.value("jwt_ttl_hours").toInteger(), sentHours);
        QCOMPARE(dismissed.size(), 1); // and the screen let go of the sheet
        QVERIFY(!m_screen->passwordSheet());
        QVERIFY(m_screen->passwordIsSet());
    }

    void passwordChangeAndRemoval()
    {
        QCOMPARE(m_portal.call("PUT", QStringLiteral("/v1/endpoints/101/password"), apiKey,
                               {{"password", "already set"}, {"jwt_ttl_hours", 36}}), 204);
        open();
        QVERIFY(!m_screen->showsPassword()); // the add-on is off
        // The method is added after the screen has loaded. That is enough here, since a level
        // priced 0 is sent without asking the app about payment and only the portal checks for a
        // method.
        QCOMPARE(addPaymentMethod(), 201);
        await(m_screen->request(addOn(QStringLiteral("password_protection"), 0, "0:0 1:0"), 1));
        QVERIFY(m_screen->showsPassword());
        QCOMPARE(m_screen->sessionDuration(), QStringLiteral("36h"));

        m_screen->openPasswordSheet(QStringLiteral("change"));
        PasswordSheetModel *sheet = m_screen->passwordSheet();
        QCOMPARE(sheet->title(), QStringLiteral("Change Password"));
        QCOMPARE(sheet->secondaryButton(), QStringLiteral("Cancel"));
        // When changing a password the sheet starts from the duration on record, 36, and not from
        // the 24 of a first password.
        QCOMPARE(sheet->hours(), 36);
        // A refusal shows in the sheet only.
        QVERIFY(fail("PUT", QStringLiteral("/v1/endpoints/{id}/password"), 400, QStringLiteral("too common")));
        sheet->setPassword(QStringLiteral("password"));
        await(sheet->save());
        QCOMPARE(sheet->errorMessage(), QStringLiteral("too common"));
        QVERIFY(!m_screen->hasError());
        // The sheet stays open after the refusal, and the removal below works from the screen
        // without it.
        QCOMPARE(m_screen->passwordSheet(), sheet);

        await(m_screen->removePassword());
        QVERIFY(!m_screen->passwordIsSet());
        QCOMPARE(m_portal.requests("DELETE", "/v1/endpoints/101/password").size(), 1);
    }

    void rateLimitSheetLimits()
    {
        open();
        QCOMPARE(m_screen->overallLimit(), QStringLiteral("20 req/s"));
        QCOMPARE(m_screen->rateLimitRules()->count(), 1);
        QCOMPARE(m_screen->rateLimitRules()->value(0, "prefix"), QVariant(QStringLiteral("/api")));
        QCOMPARE(m_screen->rateLimitRules()->value(0, "limit"), QVariant(QStringLiteral("5 req/s")));

        m_screen->openRateLimitEditor();
        RateLimitSheetModel *sheet = m_screen->rateLimitSheet();
        QCOMPARE(sheet->overall(), 20);
        QCOMPARE(sheet->ruleCount(), 1);
        // Fills up from the one rule the portal supplied to 49, one short of the limit, so both
        // sides of the boundary at 50 are checked.
        while (sheet->ruleCount() < 49)
            sheet->addRule();
        QVERIFY(sheet->canAddRule());
        sheet->addRule();
        QCOMPARE(sheet->ruleCount(), 50);
        QVERIFY(!sheet->canAddRule());
        // At the limit addRule() does nothing, so the count stays at 50 even if it is called while
        // the button is disabled.
        sheet->addRule();
        QCOMPARE(sheet->ruleCount(), 50);
        QCOMPARE(sheet->rules().last().pathPrefix, QStringLiteral("/"));
        QCOMPARE(sheet->rules().last().requestsPerSecond, 10);

        // Rows with the same prefix: removing one leaves the other.
        sheet->removeRule(49);
        QCOMPARE(sheet->ruleCount(), 49);
        QCOMPARE(sheet->rules().at(48).pathPrefix, QStringLiteral("/"));
        QVERIFY(sheet->canAddRule());
    }

    void rateLimitSheetSendsWhatWasTyped()
    {
        open();
        m_screen->openRateLimitEditor();
        RateLimitSheetModel *sheet = m_screen->rateLimitSheet();
        sheet->setOverallText(QStringLiteral("1,000"));
        QCOMPARE(sheet->overallText(), QStringLiteral("1,000"));
        // Text that does not parse is ignored and the overall limit stays at the 1000 typed before
        // it.
        sheet->setOverallText(QStringLiteral("lots"));
        QCOMPARE(sheet->overall(), 1000);
        sheet->setPathPrefix(0, QStringLiteral("  /api  "));
        sheet->addRule();
        // Of these characters the leading no-break space and tab are dropped on saving but the
        // trailing newline is kept, as the expected body shows.
        sheet->setPathPrefix(1, QStringLiteral("\u00a0\t/static\n"));
        sheet->setLimitText(1, QStringLiteral("-5"));
        sheet->addRule();
        // Spaces alone shrink to an empty prefix. The rule is still sent, not dropped, and its 0
        // goes along unchecked by the sheet.
        sheet->setPathPrefix(2, QStringLiteral("   "));
        sheet->setLimitText(2, QStringLiteral("0"));

        // The portal refuses the negative limit; the body shows what was sent.
        await(sheet->save());
        const QList<TestPortal::Request> sent = m_portal.requests("PUT", "/v1/endpoints/101/rate-limit");
        QCOMPARE(sent.size(), 1);
        // Inside the raw string literal, \n is a backslash and an n, which is how JSON writes the
        // newline that was kept.
        QCOMPARE(bodyOf(sent.first()),
                 QByteArray(R"({"requests_per_second":1000,"rules":[{"path_prefix":"/api","requests_per_second":5},)"
                            R"({"path_prefix":"/static\n","requests_per_second":-5},{"path_prefix":"","requests_per_second":0}]})"));
        QCOMPARE(sheet->errorMessage(), QStringLiteral("a rule's requests_per_second must be at least 1"));
        QVERIFY(!m_screen->hasError());
        QCOMPARE(m_screen->rateLimitSheet(), sheet); // still open, edits kept
        // Trimming applies to the request only; the row keeps the text as typed, so a refused save
        // alters nothing in the editor.
        QCOMPARE(sheet->rules().at(0).pathPrefix, QStringLiteral("  /api  "));

        // Two path rules the portal takes.
        sheet->setPathPrefix(1, QStringLiteral("/static"));
        sheet->setLimitText(1, QStringLiteral("50"));
        // Removed last and by position, so the indexes 0 and 1 used above still mean the same
        // rows.
        sheet->removeRule(2);
        QSignalSpy dismissed(sheet, &RateLimitSheetModel::dismissRequested);
        await(sheet->save());
        QCOMPARE(dismissed.size(), 1);
        QVERIFY(!m_screen->rateLimitSheet());
        QCOMPARE(m_screen->overallLimit(), QStringLiteral("1000 req/s"));
        QCOMPARE(m_screen->rateLimitRules()->count(), 2);
        QCOMPARE(m_screen->rateLimitRules()->value(1, "prefix"), QVariant(QStringLiteral("/static")));
    }

    void rateLimitSheetFromNothing()
    {
        QCOMPARE(m_portal.call("DELETE", QStringLiteral("/v1/endpoints/101/rate-limit"), apiKey), 204);
        open();
        QVERIFY(!m_screen->rateLimitConfigured());
        // Built directly on the model and not opened through the screen, so the screen holds no
        // sheet to close when it saves. With no configuration the sheet starts at 0 and without
        // rules.
        RateLimitSheetModel fresh(std::nullopt, m_screen->model());
        QCOMPARE(fresh.overall(), 0);
        QCOMPARE(fresh.ruleCount(), 0);
        await(fresh.save());
        // value(0) yields an empty request if none was sent, so the comparison fails cleanly where
        // first() would run off an empty list.
        QCOMPARE(bodyOf(m_portal.requests("PUT", "/v1/endpoints/101/rate-limit").value(0)),
                 QByteArray(R"({"requests_per_second":0,"rules":[]})"));
        QVERIFY(m_screen->rateLimitConfigured());
        // An overall limit of 0 is shown as no limit of its own, not as "0 req/s".
        QCOMPARE(m_screen->overallLimit(), QStringLiteral("None — path rules only"));

        // A configuration with more rules than the add button reaches is kept whole.
        RateLimitConfig many{true, 3, QList<RateLimitRule>()};
        // 51 rules is one more than addRule() can reach. The limit holds for adding only, so
        // saving must not cut the list to 50.
        for (int i = 0; i < 51; ++i)
            many.rules->append(RateLimitRule(QStringLiteral("/r%1").arg(i), 1));
        RateLimitSheetModel big(many, m_screen->model());
        QVERIFY(!big.canAddRule());
        await(big.save());
        // last() picks the newest PUT, because the save from the empty sheet has already left one
        // on the same path.
        const QJsonArray rules = QJsonDocument::fromJson(m_portal.requests("PUT", "/v1/endpoints/101/rate-limit").last().body)
                                     .object().value("rules").toArray();
        QCOMPARE(rules.size(), 51);
    }

    void formFollowsTheRecordAndTheModel()
    {
        open();
        QCOMPARE(m_screen->title(), QStringLiteral("shop.via.velmor.test"));
        QCOMPARE(m_screen->shareCaption(), QStringLiteral("Start a tunnel from a local port or folder on shop.via.velmor.test."));
        QCOMPARE(m_screen->activeConnections(), QStringLiteral("2"));
        QVERIFY(m_screen->hasActiveConnections());
        QCOMPARE(m_screen->createdText(), QStringLiteral("Jan 10, 2026 at 8:00 AM"));
        QCOMPARE(m_screen->addOnsFooter(), QStringLiteral("Prices include what your Pro plan covers on this URL."));
        QVERIFY(!m_screen->showsCustomDomainNote());
        QVERIFY(m_screen->showsTransfer() && m_screen->showsRateLimit() && !m_screen->showsPassword() && !m_screen->showsLogs());
        // The row numbers used below depend on the order in which the portal lists its four
        // add-ons.
        QCOMPARE(m_screen->addOnRows()->count(), 4);
        QCOMPARE(m_screen->addOnRows()->value(0, "control"), QVariant(QStringLiteral("toggle")));
        QCOMPARE(m_screen->addOnRows()->value(2, "detail"), QVariant(QStringLiteral("Changes to 500 GB at renewal")));
        QCOMPARE(m_screen->addOnRows()->value(2, "currentIndex"), QVariant(0));
        QCOMPARE(m_screen->usageRows()->count(), 3);
        QCOMPARE(m_screen->usageRows()->value(0, "dayAndResource"), QVariant(QStringLiteral("Mar 5, 2026 · Rate Limiting")));
        QCOMPARE(m_screen->eventRows()->count(), 20);
        QCOMPARE(m_screen->eventRows()->value(0, "time"), QVariant(QStringLiteral("Mar 5, 2026 at 2:30:00 PM")));
        QCOMPARE(m_screen->eventRows()->value(0, "type"), QVariant(QStringLiteral("Connected")));
        QCOMPARE(m_screen->eventRows()->value(1, "connected"), QVariant(false));
        QCOMPARE(m_screen->transferSection()->resetText(), QStringLiteral("resets Apr 1"));
        QCOMPARE(m_screen->portalPageURL(), QUrl(m_portal.url() + QStringLiteral("/endpoints/101")));

        // The temporary URL: its own caption, no connection count, no sharing button.
        m_screen = std::make_unique<EndpointDetailScreenModel>(*m_session, *m_store, 103);
        await(m_screen->load());
        QVERIFY(m_screen->isTemporary());
        QVERIFY(m_screen->shareCaption().startsWith(u"This URL is randomly generated and changes when you restart velmor."));
        QCOMPARE(m_screen->activeConnections(), QStringLiteral("—"));
        QVERIFY(m_screen->transferSection()->exhausted());
        QVERIFY(!m_screen->transferSection()->hasQuote());
        QVERIFY(m_screen->addOnsFooter().startsWith(u"Prices include"));

        // A record that is not in the store.
        m_screen = std::make_unique<EndpointDetailScreenModel>(*m_session, *m_store, 999);
        await(m_screen->load());
        QVERIFY(!m_screen->hasEndpoint());
        QCOMPARE(m_screen->title(), QStringLiteral("Permanent URL"));
        QVERIFY(m_screen->notes().isEmpty());
        QVERIFY(m_screen->hasError()); // the portal has no add-ons for it
    }

    void firstLoadFailure()
    {
        // Has to be in place before open(), because the screen's first load is what asks for the
        // add-ons. The list request uses another path and still succeeds.
        QVERIFY(fail("GET", QStringLiteral("/v1/endpoints/{id}/add-ons"), 502, QStringLiteral("bad gateway")));
        open();
        QVERIFY(m_screen->hasError());
        QCOMPARE(m_screen->errorMessage(), EndpointDetailModel::addOnsLoadFailedText);
        QCOMPARE(m_screen->addOnRows()->count(), 0);
        // The loading state must end on failure too, or the screen would keep waiting beside its
        // error.
        QVERIFY(!m_screen->addOnsLoading());
        QVERIFY(m_screen->addOnsFooter().isEmpty());
    }

    void notes()
    {
        open();
        QCOMPARE(m_screen->notes(), QStringLiteral("Storefront preview"));
        // Saving is offered only while the editor's text differs from the stored notes, and right
        // after loading they are equal.
        QVERIFY(!m_screen->canSaveNotes());
        m_screen->setNotes(QStringLiteral("  Launch week  "));
        QVERIFY(m_screen->canSaveNotes());
        await(m_screen->saveNotes());
        QVERIFY(m_screen->notesSaved());
        // The portal keeps the text trimmed, so the editor's text still differs.
        QCOMPARE(m_store->endpoints().first().notes, QStringLiteral("Launch week"));
        // The editor holds "  Launch week  " and the store "Launch week". The comparison is exact,
        // so saving stays available even though the save succeeded.
        QVERIFY(m_screen->canSaveNotes());
        m_screen->setNotes(QStringLiteral("Launch week"));
        // Any new text withdraws the "saved" mark; here the text also matches the store, so there
        // is nothing to save.
        QVERIFY(!m_screen->notesSaved());
        QVERIFY(!m_screen->canSaveNotes());

        QVERIFY(fail("PATCH", QStringLiteral("/v1/endpoints/{id}"), 500, QStringLiteral("nope")));
        m_screen->setNotes(QStringLiteral("other"));
        await(m_screen->saveNotes());
        QVERIFY(!m_screen->notesSaved());
        // After a failed save the store keeps the old notes, so the edit still counts as unsaved
        // and can be sent again.
        QVERIFY(m_screen->canSaveNotes());
    }

    void deletion()
    {
        open();
        QSignalSpy dismissed(m_screen.get(), &EndpointDetailScreenModel::dismissRequested);
        m_screen->askDelete();
        QVERIFY(m_screen->confirmDelete());

        QVERIFY(fail("DELETE", QStringLiteral("/v1/endpoints/{id}"), 409, QStringLiteral("a tunnel is live on it")));
        await(m_screen->deleteEndpoint());
        // The confirmation closes on failure as well, leaving the error on the screen itself.
        QVERIFY(!m_screen->confirmDelete());
        QCOMPARE(m_screen->errorMessage(), QStringLiteral("a tunnel is live on it"));
        QVERIFY(dismissed.isEmpty());

        // The failure was set for one request, so this repeat is really carried out, and only now
        // is the screen asked to close.
        await(m_screen->deleteEndpoint());
        QCOMPARE(dismissed.size(), 1);
        QVERIFY(!m_screen->hasEndpoint());
        QCOMPARE(m_screen->title(), QStringLiteral("Permanent URL"));
        // Gone: the action does nothing.
        await(m_screen->deleteEndpoint());
        // The refused and the successful request make two; the third call found no record and sent
        // nothing.
        QCOMPARE(m_portal.requests("DELETE", "/v1/endpoints/101").size(), 2);
    }

    void deletionWithoutClientShowsTheFallback()
    {
        open();
        // Emptying the keychain alone changes nothing for the running session; the reload that
        // follows makes it look again and find no key.
        m_keys->items.clear();
        m_session->reloadForCurrentPortal(); // signed out
        await(m_screen->deleteEndpoint());
        // No request could be made, so there is no message from the portal and the screen falls
        // back on its own text.
        QCOMPARE(m_screen->errorMessage(), QStringLiteral("Could not delete this permanent URL."));
    }

    void startSharingTakesTheHostname()
    {
        open();
        m_screen->startSharing();
        QVERIFY(m_screen->showNewTunnel());
        QCOMPARE(m_screen->newTunnelHostname(), QStringLiteral("shop.via.velmor.test"));
        // Closing is the caller's part: the flag stays set until this call.
        m_screen->closeNewTunnel();
        QVERIFY(!m_screen->showNewTunnel());
    }

    void topUpAndAutomaticTopUp()
    {
        QCOMPARE(addPaymentMethod(), 201);
        open();
        // The section belongs to the screen and stays the same object while its figures change, so
        // this pointer serves the whole test.
        DataTransferSectionModel *section = m_screen->transferSection();
        QCOMPARE(section->sizeEntries().value(2), QStringLiteral("50 GB — $25.00"));
        section->setSizeIndex(2);
        section->askTopUp();
        QCOMPARE(section->confirmTitle(), QStringLiteral("Buy 50 GB of data transfer?"));
        QCOMPARE(section->confirmAction(), QStringLiteral("Top Up for $25.00"));
        await(section->topUp());
        QVERIFY(!section->confirmTopUp());
        // The portal counts in chunks of 10 GB, so the 50 GB entry is sent as 5.
        QCOMPARE(bodyOf(m_portal.requests("POST", "/v1/endpoints/101/data-transfer/topups").value(0)), QByteArray(R"({"chunks":5})"));
        QCOMPARE(section->usedText(), QStringLiteral("42.50 GB used of 100.00 GB monthly allowance + 50.00 GB top-up credit."));
        // The purchase brings in a new status, and the picker must not jump back to its first
        // entry when that arrives.
        QCOMPARE(section->sizeIndex(), 2); // kept across the new status

        QVERIFY(!section->autoTopup());
        await(section->setAutoTopup(true));
        QVERIFY(section->autoTopup());
        // A refused change leaves the switch where the portal's value is.
        QVERIFY(fail("PATCH", QStringLiteral("/v1/account"), 500, QStringLiteral("maintenance window")));
        await(section->setAutoTopup(false));
        // The section shows the portal's value and not the last tap, so after the refusal it is
        // still on.
        QVERIFY(section->autoTopup());
        QCOMPARE(m_screen->errorMessage(), QStringLiteral("maintenance window"));
    }
};

// The view models need an event loop for networking and futures but no windows, so a core
// application is enough.
QTEST_GUILESS_MAIN(EndpointDetailScreenTest)
#include "tst_endpointdetailscreen.moc"
