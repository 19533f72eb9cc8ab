// Strict decoding of the portal's records and their display texts.
#include "Models/Account.h"
#include "Models/ConnectionEvent.h"
#include "Models/CustomDomain.h"
#include "Models/DailyUsage.h"
#include "Models/DataTransferStatus.h"
#include "Models/Endpoint.h"
#include "Models/EndpointAddOns.h"
#include "Models/EndpointOptions.h"
#include "Models/PasswordStatus.h"
#include "Models/PaymentMethod.h"
#include "Models/PaymentMethodStatus.h"
#include "Models/RateLimitConfig.h"
#include "Models/TopupResult.h"
#include "Support/ByteFormat.h"
#include "Support/InternetDate.h"
#include "Support/JsonReader.h"

#include <QTest>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

// A complete subscription with both pending fields null. It is a bare JSON object, so callers
// place it after a "subscription" key. The period end in it is the instant that accountValues
// checks.
const QByteArray subscriptionJson =
    R"({"tier":"pro","label":"Pro","status":"active","current_period_end":"2026-03-05T12:00:00Z",)"
    R"("cancel_at_period_end":false,"pending_tier":null,"pending_tier_label":null})";

// Wraps the given members in braces without checking or escaping them, so a row can leave out,
// mistype or null a single member and keep the rest of the object valid.
QByteArray accountWith(const QByteArray &fields)
{
    return "{" + fields + "}";
}

// The argument is placed in the middle of the object, so it must bring its own trailing comma, as
// in "notes":"x", or be empty to leave the key out. The optional fields are absent on purpose:
// endpointOptionalFields relies on that.
QByteArray endpointJson(const QByteArray &notesField)
{
    return R"({"id":7,"hostname":"a.via.velmor.dev",)" + notesField
        + R"("ephemeral":false,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00.5Z"})";
}

// Here the extra text follows the last member, so it must start with a comma, the reverse of
// endpointJson. Without extra text the object has no "options" and must be rejected.
QByteArray addOnJson(const QByteArray &extra)
{
    return R"({"feature":"logs","label":"Logs","value":1,"value_label":"On","free":false,"adjustable":true,)"
           R"("billing_period":"monthly")"
        + extra + "}";
}

// A key with its value rather than a whole object, meant to be appended to the extra text of
// addOnJson.
const QByteArray optionsJson = R"("options":[{"value":0,"label":"Off","price":0},{"value":1,"label":"On","price":5}])";

// The extra text must start with a comma. "auto_topup" is left out because it is required: each
// row that should decode has to add it. The figures agree with each other: 10 allowed less 3 used
// leaves 7.
QByteArray dataTransferJson(const QByteArray &extra)
{
    return R"({"period_start":"2026-03-01T00:00:00Z","period_end":"2026-04-01T00:00:00Z","allowance_bytes":10,)"
           R"("used_bytes":3,"credit_bytes":0,"remaining_bytes":7,"exhausted":false)"
        + extra + "}";
}

// Sets just the two fields that the display name and initials are tested with; the id and the
// subscription keep their defaults.
Account account(const QString &name, const QString &email)
{
    Account a;
    a.name = name;
    a.email = email;
    return a;
}

} // namespace

// Qt Test runs the private slots and feeds each function the rows of its "_data" namesake, one
// call per row. Expected absence or rejection is written as a marker in the row (-1, -2 or "-"),
// so a marker must never be a value that a row could really expect.
class RecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, and the settings hold for the whole process.
    // billingNoteFollowsLocale depends on the German default, so changing it here changes the text
    // expected there.
    void initTestCase()
    {
        // Every formatted number below must ignore both of these.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // The C library keeps its own locale, separate from QLocale. Under a German one,
        // printf-style formatting would write 1,54 where the tests expect 1.54.
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }

    // The error column holds a part of the expected message, not all of it, so the wording around
    // it may change without breaking a row.
    void accountDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error"); // empty: must decode

        QTest::newRow("complete") << accountWith(R"("id":1,"name":"A","email":"a@x","subscription":)" + subscriptionJson) << "";
        QTest::newRow("no subscription") << accountWith(R"("id":1,"name":"A","email":"a@x")") << "";
        QTest::newRow("null subscription") << accountWith(R"("id":1,"name":"A","email":"a@x","subscription":null)") << "";
        QTest::newRow("largest id") << accountWith(R"("id":9223372036854775807,"name":"","email":"")") << "";
        // A number counts as an integer by its value, not its spelling: 1.0 is accepted as 1,
        // while 1.5 below is refused.
        QTest::newRow("id written 1.0") << accountWith(R"("id":1.0,"name":"","email":"")") << "";
        QTest::newRow("name missing") << accountWith(R"("id":1,"email":"a@x")") << "\"name\" is missing";
        QTest::newRow("name null") << accountWith(R"("id":1,"name":null,"email":"a@x")") << "\"name\" is null";
        QTest::newRow("name a number") << accountWith(R"("id":1,"name":5,"email":"a@x")") << "expected text";
        QTest::newRow("id as text") << accountWith(R"("id":"1","name":"","email":"")") << "expected an integer";
        QTest::newRow("id with fraction") << accountWith(R"("id":1.5,"name":"","email":"")") << "64-bit integer";
        // This is one more than the largest id accepted above. As doubles both numbers round to
        // 2^63, so a reader that goes through double could not accept one and refuse the other.
        QTest::newRow("id beyond 64 bits") << accountWith(R"("id":9223372036854775808,"name":"","email":"")") << "64-bit integer";
        // The subscription as a whole may be missing, but once it is there its own required fields
        // are enforced. Status and period end are missing here too, yet the error names the cancel
        // flag because those two are optional.
        QTest::newRow("subscription without cancel flag")
            << accountWith(R"("id":1,"name":"","email":"","subscription":{"tier":"pro","label":"Pro"})")
            << "\"cancel_at_period_end\" is missing";
        // Optional means that the key may be missing or null. An empty string is a present value,
        // so it has to parse as a date and fails.
        QTest::newRow("unreadable period end")
            << accountWith(R"("id":1,"name":"","email":"","subscription":{"tier":"pro","label":"Pro","cancel_at_period_end":true,"current_period_end":""})")
            << "Invalid date: ";
        // A wrong type in an optional field is an error and is not treated as absence.
        QTest::newRow("optional of another type")
            << accountWith(R"("id":1,"name":"","email":"","subscription":{"tier":"pro","label":"Pro","cancel_at_period_end":true,"status":5})")
            << "expected text";
        QTest::newRow("subscription an array") << accountWith(R"("id":1,"name":"","email":"","subscription":[])") << "expected an object";
        // The text breaks off after the colon, so it fails as JSON before any field is looked at.
        QTest::newRow("not JSON") << QByteArray("{\"id\":") << "not valid JSON";
        QTest::newRow("array instead of object") << QByteArray("[]") << "expected an object";
    }

    // The same slot serves both outcomes: an empty error text asks for a successful decode, any
    // other text for a failure of the decoding kind whose message contains it.
    void accountDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        const Result<Account> result = JsonReader::decode<Account>(json);
        if (error.isEmpty()) {
            // QVERIFY2 can evaluate its message even when the check passes, so failure() is asked
            // for only when there is one.
            QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.failure().message()));
        } else {
            // A failed check returns from the slot, so the lines below read failure() only on a
            // result that has one.
            QVERIFY(!result.ok());
            QCOMPARE(result.failure().kind(), Failure::Kind::decoding);
            QVERIFY2(result.failure().message().contains(error), qPrintable(result.failure().message()));
        }
    }

    // Checks the decoded values, where accountDecoding checks only acceptance and messages.
    void accountValues()
    {
        const auto result = JsonReader::decode<Account>(
            accountWith(R"("id":9223372036854775807,"name":"Ann","email":"a@x","extra":{"deep":[1,2]},"subscription":)"
                        + subscriptionJson));
        QVERIFY(result.ok());
        const Account &a = result.value();
        // Exact equality shows that the id kept all 63 bits. A detour through double would turn
        // ...807 into ...808, which does not fit in qint64.
        QCOMPARE(a.id, std::numeric_limits<qint64>::max());
        QVERIFY(a.subscription);
        QCOMPARE(a.subscription->status, std::optional<QString>(QStringLiteral("active")));
        // 2026-03-05T12:00:00Z is 1772712000 seconds after the epoch, times 1000 for milliseconds.
        QCOMPARE(a.subscription->currentPeriodEnd->toMSecsSinceEpoch(), Q_INT64_C(1772712000000));
        // The JSON carries this key with null, which must give an empty optional and not an empty
        // string: billingNote treats an empty label as a planned change.
        QVERIFY(!a.subscription->pendingTierLabel);

        // Unlisted keys change nothing.
        const auto plain = JsonReader::decode<Account>(
            accountWith(R"("id":9223372036854775807,"name":"Ann","email":"a@x","subscription":)" + subscriptionJson));
        QVERIFY(plain.ok());
        // Both texts have the same listed fields and differ only in the nested "extra" object, so
        // equality shows that it left no trace in the record.
        QCOMPARE(a, plain.value());
    }

    // The accepted form is date, "T", time and a zone, with optional fraction digits. As -1 marks
    // rejection, the rows can expect only instants from 1970 onward.
    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("msecs"); // -1: rejected

        QTest::newRow("whole seconds, Z") << "2026-03-05T14:30:00Z" << Q_INT64_C(1772721000000);
        QTest::newRow("milliseconds") << "2026-03-05T14:30:00.123Z" << Q_INT64_C(1772721000123);
        // Fraction digits count from the left: .5 is 500 ms, not 5 ms.
        QTest::newRow("one fraction digit") << "2026-03-05T14:30:00.5Z" << Q_INT64_C(1772721000500);
        // More than three fraction digits are accepted, though the result holds milliseconds only:
        // .123456 gives 123.
        QTest::newRow("microseconds dropped") << "2026-03-05T14:30:00.123456Z" << Q_INT64_C(1772721000123);
        // 15:30 at +01:00 and 09:30 at -05:00 are both 14:30 UTC, so these two rows expect the
        // same number as the first one. An offset applied with the wrong sign would be hours away.
        QTest::newRow("offset") << "2026-03-05T15:30:00+01:00" << Q_INT64_C(1772721000000);
        QTest::newRow("negative offset") << "2026-03-05T09:30:00-05:00" << Q_INT64_C(1772721000000);
        QTest::newRow("date alone") << "2026-03-05" << Q_INT64_C(-1);
        QTest::newRow("empty") << "" << Q_INT64_C(-1);
        // Without a zone the text names no definite instant, so it is refused and not read as
        // local time or UTC.
        QTest::newRow("no zone") << "2026-03-05T14:30:00" << Q_INT64_C(-1);
        QTest::newRow("space for T") << "2026-03-05 14:30:00Z" << Q_INT64_C(-1);
        // A day outside the month is refused, not carried over to March 2.
        QTest::newRow("no such day") << "2026-02-30T00:00:00Z" << Q_INT64_C(-1);
        QTest::newRow("dot without digits") << "2026-03-05T14:30:00.Z" << Q_INT64_C(-1);
        QTest::newRow("trailing text") << "2026-03-05T14:30:00Zx" << Q_INT64_C(-1);
    }

    void dates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, msecs);
        const auto parsed = iso8601withFractionalSeconds(text);
        if (msecs < 0) {
            QVERIFY(!parsed);
        } else {
            QVERIFY(parsed);
            QCOMPARE(parsed->toMSecsSinceEpoch(), msecs);
        }
    }

    // A number where a date is expected must fail as a type mismatch. The "Invalid date" message
    // is kept for text that was read but could not be parsed.
    void dateOfAnotherType()
    {
        const auto result = JsonReader::decode<ConnectionEvent>(R"({"id":1,"event_type":"connected","cn":"c","created_at":17})");
        QVERIFY(!result.ok());
        QVERIFY(!result.failure().message().contains(QLatin1String("Invalid date")));
    }

    // A list decodes completely or not at all: one bad element rejects the good ones beside it, so
    // a caller never gets a shortened list.
    void lists_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("count"); // -1: rejected

        QTest::newRow("empty") << QByteArray("[]") << 0;
        QTest::newRow("two") << "[" + endpointJson(R"("notes":"",)") + "," + endpointJson(R"("notes":"x",)") + "]" << 2;
        // "notes" is required and may not be null, but may be empty. The sound element comes first
        // here and second in the next row, so the position of the bad one must not matter.
        QTest::newRow("one lacks notes") << "[" + endpointJson(R"("notes":"",)") + "," + endpointJson("") + "]" << -1;
        QTest::newRow("one has null notes") << "[" + endpointJson(R"("notes":null,)") + "," + endpointJson(R"("notes":"",)") + "]" << -1;
        QTest::newRow("element not an object") << "[" + endpointJson(R"("notes":"",)") + ",3]" << -1;
        // A single valid record is not taken for a list of one.
        QTest::newRow("object instead of list") << endpointJson(R"("notes":"",)") << -1;
    }

    void lists()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, count);
        const auto result = JsonReader::decodeList<Endpoint>(json);
        if (count < 0) {
            QVERIFY(!result.ok());
        } else {
            QVERIFY(result.ok());
            QCOMPARE(result.value().size(), count);
        }
    }

    void endpointOptionalFields()
    {
        const auto result = JsonReader::decode<Endpoint>(endpointJson(R"("notes":"n",)"));
        QVERIFY(result.ok());
        QVERIFY(!result.value().certCN && !result.value().connected && !result.value().connectedCount);
        // The fixture's updated_at ends in ".5Z", hence the 500 at the end. Fractions must survive
        // record decoding too, not just the date parser.
        QCOMPARE(result.value().updatedAt.toMSecsSinceEpoch(), Q_INT64_C(1767312000500));

        QByteArray withoutEphemeral = endpointJson(R"("notes":"n",)");
        // The trailing comma is removed along with the member. Were it left behind, the decode
        // would fail on broken JSON and prove nothing about the required field.
        withoutEphemeral.replace(R"("ephemeral":false,)", "");
        QVERIFY(!JsonReader::decode<Endpoint>(withoutEphemeral).ok());
    }

    // An empty list and no list are different results: [] gives a present list of size 0, while a
    // missing key or null gives no list. One element that is not text rejects the whole record.
    void customDomainNameservers_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<int>("count"); // -1: absent, -2: rejected

        QTest::newRow("empty list") << QByteArray(R"("nameservers":[],)") << 0;
        QTest::newRow("two") << QByteArray(R"("nameservers":["a","b"],)") << 2;
        QTest::newRow("missing") << QByteArray() << -1;
        QTest::newRow("null") << QByteArray(R"("nameservers":null,)") << -1;
        QTest::newRow("not text") << QByteArray(R"("nameservers":["a",1],)") << -2;
    }

    void customDomainNameservers()
    {
        QFETCH(QByteArray, field);
        QFETCH(int, count);
        // The field is spliced in before created_at, so each row that supplies one ends it with a
        // comma.
        const QByteArray json = R"({"id":3,"domain":"example.org","domain_type":"zone","status":"pending","stage":"dns",)" + field
            + R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
        const auto result = JsonReader::decode<CustomDomain>(json);
        // This must come first, because a rejected result has no value for the checks below to
        // read.
        if (count == -2) {
            QVERIFY(!result.ok());
            return;
        }
        QVERIFY(result.ok());
        if (count == -1)
            QVERIFY(!result.value().nameservers);
        else
            QCOMPARE(result.value().nameservers->size(), count);
    }

    // The kind column picks the record type to decode into, so replies of different types share
    // one table. Both texts are built from the helpers at the top, with one required or optional
    // part varied per row.
    void addOnAndDataTransferReplies_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");

        QTest::newRow("add-on without note, null pending")
            << QByteArray("addons") << R"({"plan":"pro","has_payment_method":true,"add_ons":[)" + addOnJson(R"(,"pending_value":null,)" + optionsJson) + "]}" << true;
        // addOnJson leaves "options" out. The missing list rejects the add-on, and with it the
        // whole reply.
        QTest::newRow("add-on without options")
            << QByteArray("addons") << R"({"plan":"pro","has_payment_method":true,"add_ons":[)" + addOnJson("") + "]}" << false;
        QTest::newRow("transfer with null top-up") << QByteArray("transfer") << dataTransferJson(R"(,"auto_topup":true,"topup":null)") << true;
        QTest::newRow("transfer without top-up") << QByteArray("transfer") << dataTransferJson(R"(,"auto_topup":true)") << true;
        // "auto_topup" is required while "topup" is not: the row above has the first without the
        // second and decodes.
        QTest::newRow("transfer without auto top-up") << QByteArray("transfer") << dataTransferJson("") << false;
        QTest::newRow("top-up reply") << QByteArray("topup") << R"({"data_transfer":)" + dataTransferJson(R"(,"auto_topup":false,"topup":{"chunk_gb":10,"chunk_price":5,"price_per_gb":0.5})") + "}" << true;
        QTest::newRow("top-up reply without status") << QByteArray("topup") << QByteArray(R"({"charged":5})") << false;
        // Prices written without a decimal point must still decode into the floating-point fields,
        // 12 as 12.0.
        QTest::newRow("options with integer prices") << QByteArray("options") << QByteArray(R"({"tunnel_base_domain":"","stable_hostname_price":12,"custom_domain_price":3})") << true;
        QTest::newRow("payment status missing") << QByteArray("payment") << QByteArray("{}") << false;
        QTest::newRow("payment method without id") << QByteArray("method") << QByteArray(R"({"type":"test_mode"})") << false;
        QTest::newRow("password with hours") << QByteArray("password") << QByteArray(R"({"set":true,"jwt_ttl_hours":24})") << true;
        // Numbers in quotes are not converted: 24 decodes in the row above, "24" does not.
        QTest::newRow("password with text hours") << QByteArray("password") << QByteArray(R"({"set":true,"jwt_ttl_hours":"24"})") << false;
    }

    // Each branch decodes into its own type and records only whether that worked; the comparison
    // at the end judges the outcome for all of them.
    void addOnAndDataTransferReplies()
    {
        QFETCH(QByteArray, kind);
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        bool decoded = false;
        if (kind == "addons") {
            const auto r = JsonReader::decode<EndpointAddOns>(json);
            decoded = r.ok();
            // The value is read only when the row expects success and decoding succeeded. A failed
            // decode then shows up in the final comparison and not as access to a missing value.
            // first() also needs a non-empty list, which the accepted row has.
            if (ok && decoded)
                QVERIFY(!r.value().addOns.first().note && !r.value().addOns.first().pendingValue);
        } else if (kind == "transfer") {
            const auto r = JsonReader::decode<DataTransferStatus>(json);
            decoded = r.ok();
            if (ok && decoded)
                QVERIFY(!r.value().topup);
        } else if (kind == "topup") {
            const auto r = JsonReader::decode<TopupResult>(json);
            decoded = r.ok();
            // The top-up is optional and is dereferenced here, so an accepted row of this kind
            // must include one.
            if (ok && decoded)
                QCOMPARE(r.value().dataTransfer.topup->chunkGB, 10);
        } else if (kind == "options") {
            const auto r = JsonReader::decode<EndpointOptions>(json);
            decoded = r.ok();
            if (decoded)
                QCOMPARE(r.value(), (EndpointOptions{QString(), 12.0, 3.0}));
        } else if (kind == "payment") {
            decoded = JsonReader::decode<PaymentMethodStatus>(json).ok();
        } else if (kind == "method") {
            decoded = JsonReader::decode<PaymentMethod>(json).ok();
        } else if (kind == "password") {
            decoded = JsonReader::decode<PasswordStatus>(json).ok();
        }
        QCOMPARE(decoded, ok);
    }

    // A rule gets a fresh id each time it is decoded, and comparing configurations takes those ids
    // into account. Code that compares two fetched configurations therefore sees a difference
    // whenever they contain rules.
    void rateLimitRuleIdentity()
    {
        const QByteArray withRules = R"({"configured":true,"requests_per_second":10,"rules":[{"path_prefix":"/api","requests_per_second":2}]})";
        const auto a = JsonReader::decode<RateLimitConfig>(withRules);
        const auto b = JsonReader::decode<RateLimitConfig>(withRules);
        QVERIFY(a.ok() && b.ok());
        QCOMPARE(a.value().rules->first().pathPrefix, b.value().rules->first().pathPrefix);
        QVERIFY(a.value().rules->first().id != b.value().rules->first().id);
        // Same text, same path prefix, yet unequal because of the ids.
        QVERIFY(!(a.value() == b.value()));

        const QByteArray emptyRules = R"({"configured":true,"rules":[]})";
        // With no rules there are no ids to differ, so two decodes of the same text are equal.
        QCOMPARE(JsonReader::decode<RateLimitConfig>(emptyRules).value(), JsonReader::decode<RateLimitConfig>(emptyRules).value());

        const auto bare = JsonReader::decode<RateLimitConfig>(R"({"configured":false})");
        QVERIFY(bare.ok() && !bare.value().requestsPerSecond && !bare.value().rules);
    }

    // An empty array is a successful reply with no records, not a failure.
    void emptyArrays()
    {
        QVERIFY(JsonReader::decodeList<DailyUsage>("[]").value().isEmpty());
        QVERIFY(JsonReader::decodeList<ConnectionEvent>("[]").value().isEmpty());
    }

    // The display name is the trimmed name or, if nothing is left of it, the e-mail address. The
    // initials come from the first two parts of that same text, or are "?" when it has none.
    void displayNameAndInitials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("initials");

        // Only the outer blanks are removed; the run of three spaces inside stays in the display
        // name but adds no empty part to the initials.
        QTest::newRow("padded words") << "  alpha   beta " << "" << "alpha   beta" << "AB";
        QTest::newRow("no-break space trimmed") << "\u00A0alpha\t" << "" << "alpha" << "A";
        QTest::newRow("blanks only") << " \t " << "x.y@z" << "x.y@z" << "XY";
        QTest::newRow("all empty") << "" << "" << "" << "?";
        // Only the name is trimmed. The address is shown with its blanks, which the initials skip.
        QTest::newRow("e-mail kept as stored") << "" << " a@b " << " a@b " << "AB";
        QTest::newRow("one word") << "alpha" << "" << "alpha" << "A";
        QTest::newRow("third part ignored") << "alpha-beta gamma" << "" << "alpha-beta gamma" << "AB";
        QTest::newRow("low line") << "alpha_beta" << "" << "alpha_beta" << "AB";
        QTest::newRow("full stop") << "alpha.beta" << "" << "alpha.beta" << "AB";
        QTest::newRow("separators only") << "..." << "" << "..." << "?";
        // "@" separates parts as well, so with a one-word local part the second initial comes from
        // the domain: sam and example give SE.
        QTest::newRow("one-word local part") << "" << "sam@example.com" << "sam@example.com" << "SE";
        QTest::newRow("accents") << "élan vital" << "" << "élan vital" << "ÉV";
        // The upper case of one letter may be longer than the letter: ß becomes SS. Two characters
        // here still stand for a single initial.
        QTest::newRow("sharp s") << "ßen" << "" << "ßen" << "SS";
        QTest::newRow("digit") << "7 seas" << "" << "7 seas" << "7S";
        // A line break does not separate parts, so this is one word and gives one initial.
        QTest::newRow("line break joins") << "ann\nbo" << "" << "ann\nbo" << "A";
        // The accent is a code point of its own after the e. The initial takes the whole visible
        // character, so the accent is not lost.
        QTest::newRow("combining mark stays") << "e\u0301mile zola" << "" << "e\u0301mile zola" << "E\u0301Z";
        // This emoji takes two UTF-16 units in a QString. Taking only the first unit would leave
        // half a character.
        QTest::newRow("emoji") << "\U0001F600 smile" << "" << "\U0001F600 smile" << "\U0001F600S";
    }

    void displayNameAndInitials()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, displayName);
        QFETCH(QString, initials);
        const Account a = account(name, email);
        QCOMPARE(a.displayName(), displayName);
        QCOMPARE(a.initials(), initials);
    }

    // The rows fix the order in which the cases win: past due, then cancellation, then a planned
    // change, then renewal. Absence of the pending label is written "-" because an empty label is
    // a case of its own; for the status an empty text is enough.
    void billingNote_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QString>("status"); // empty: absent
        QTest::addColumn<bool>("hasDate");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("pendingTier");
        QTest::addColumn<QString>("pendingLabel"); // "-": absent
        QTest::addColumn<QString>("note");         // "-": absent

        const QString none = QStringLiteral("-");
        QTest::newRow("past due beats cancel") << "pro" << "past_due" << true << true << "" << none << "Payment failed \u2014 update your payment method";
        QTest::newRow("past due, developer") << "developer" << "past_due" << false << false << "" << none << "Payment failed \u2014 update your payment method";
        // Status is compared exactly, so PAST_DUE is not a failed payment and the note falls
        // through to renewal.
        QTest::newRow("status in capitals") << "pro" << "PAST_DUE" << true << false << "" << none << "Renews Mar 5, 2026";
        QTest::newRow("cancel with date") << "pro" << "" << true << true << "" << none << "Ends Mar 5, 2026";
        QTest::newRow("cancel without date") << "pro" << "" << false << true << "" << none << "Ends at period end";
        QTest::newRow("change with date") << "pro" << "" << true << false << "team" << "Team" << "Changes to Team on Mar 5, 2026";
        // A planned change is announced for the developer tier too; that tier is left out of the
        // renewal note only, as the "developer" row shows.
        QTest::newRow("change without date") << "developer" << "" << false << false << "" << "Team" << "Changes to Team";
        // A label that is present but empty still counts as a change, which leaves two spaces in
        // the text.
        QTest::newRow("empty pending label") << "pro" << "" << true << false << "" << "" << "Changes to  on Mar 5, 2026";
        // The label, not the tier, decides whether a change is announced.
        QTest::newRow("pending tier alone") << "pro" << "" << true << false << "team" << none << "Renews Mar 5, 2026";
        QTest::newRow("developer") << "developer" << "" << true << false << "" << none << none;
        QTest::newRow("Developer in capitals renews") << "Developer" << "" << true << false << "" << none << "Renews Mar 5, 2026";
        QTest::newRow("no date") << "pro" << "" << false << false << "" << none << none;
    }

    void billingNote()
    {
        QFETCH(QString, tier);
        QFETCH(QString, status);
        QFETCH(bool, hasDate);
        QFETCH(bool, cancel);
        QFETCH(QString, pendingTier);
        QFETCH(QString, pendingLabel);
        QFETCH(QString, note);

        AccountSubscription s;
        s.tier = tier;
        s.label = QStringLiteral("Plan");
        if (!status.isEmpty())
            s.status = status;
        // Noon UTC is still March 5 in zones from -12:00 to +11:59, so the expected day holds
        // there whether or not the date is converted to local time.
        if (hasDate)
            s.currentPeriodEnd = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
        s.cancelAtPeriodEnd = cancel;
        if (!pendingTier.isEmpty())
            s.pendingTier = pendingTier;
        if (pendingLabel != u"-")
            s.pendingTierLabel = pendingLabel;

        // The locale is passed explicitly because the default is German here, which would change
        // the date's wording.
        const auto result = s.billingNote(QLocale(QLocale::English, QLocale::UnitedStates));
        if (note == u"-")
            QVERIFY2(!result, qPrintable(result.value_or(QString())));
        else
            QCOMPARE(result.value_or(QStringLiteral("(absent)")), note);
    }

    // Only the date follows the locale; the words around it stay English, as in "Renews 5. März
    // 2026".
    void billingNoteFollowsLocale()
    {
        const QDateTime end(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
        QCOMPARE(AccountSubscription::abbreviatedDate(end, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("5. März 2026"));
        AccountSubscription s;
        s.tier = QStringLiteral("pro");
        s.currentPeriodEnd = end;
        // The default locale (German here) applies when none is given.
        QCOMPARE(s.billingNote().value_or(QString()), QStringLiteral("Renews 5. März 2026"));
    }

    // The stage matters only while the status is pending, and there only an exact "tls" changes
    // the text; other stages read as waiting for DNS. Statuses without a text of their own are
    // shown as they are.
    void statusDescription_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("message"); // "-": absent
        QTest::addColumn<QString>("text");

        QTest::newRow("pending tls") << "pending" << "tls" << "-" << "Verifying certificate\u2026";
        QTest::newRow("pending dns") << "pending" << "dns" << "-" << "Awaiting DNS verification";
        QTest::newRow("pending TLS in capitals") << "pending" << "TLS" << "-" << "Awaiting DNS verification";
        QTest::newRow("issuing") << "issuing" << "tls" << "-" << "Issuing certificate\u2026";
        QTest::newRow("active") << "active" << "" << "-" << "Active";
        QTest::newRow("error without message") << "error" << "" << "-" << "Error";
        // An empty message falls back to "Error", but one made of blanks is shown unchanged, as
        // the next row fixes: the test is for emptiness, without trimming.
        QTest::newRow("error with empty message") << "error" << "" << "" << "Error";
        QTest::newRow("error with blank message") << "error" << "" << "  " << "  ";
        QTest::newRow("error with message") << "error" << "" << "CAA record forbids issuance" << "CAA record forbids issuance";
        QTest::newRow("other status") << "suspended" << "tls" << "-" << "suspended";
        QTest::newRow("empty status") << "" << "" << "-" << "";
    }

    void statusDescription()
    {
        QFETCH(QString, status);
        QFETCH(QString, stage);
        QFETCH(QString, message);
        QFETCH(QString, text);
        CustomDomain d;
        d.status = status;
        d.stage = stage;
        if (message != u"-")
            d.statusMsg = message;
        QCOMPARE(d.statusDescription(), text);
    }

    // Units step by 1000, not 1024: 1536 bytes are 1.54 KB. Below 1000 the count is shown whole,
    // above it with two decimals.
    void byteFormat_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << Q_INT64_C(0) << "0 B";
        QTest::newRow("999") << Q_INT64_C(999) << "999 B";
        QTest::newRow("1000") << Q_INT64_C(1000) << "1.00 KB";
        QTest::newRow("1536") << Q_INT64_C(1536) << "1.54 KB";
        // The unit is chosen from the byte count before rounding. 999999 is below a million, so it
        // stays in KB, and 999.999 then rounds to 1000.00.
        QTest::newRow("999999") << Q_INT64_C(999999) << "1000.00 KB";
        QTest::newRow("1000000") << Q_INT64_C(1000000) << "1.00 MB";
        QTest::newRow("1234567") << Q_INT64_C(1234567) << "1.23 MB";
        QTest::newRow("999999999") << Q_INT64_C(999999999) << "1000.00 MB";
        QTest::newRow("1000000000") << Q_INT64_C(1000000000) << "1.00 GB";
        // GB is the largest unit, so larger amounts grow in digits and do not move to a further
        // unit.
        QTest::newRow("2.5e12") << Q_INT64_C(2500000000000) << "2500.00 GB";
        QTest::newRow("-42") << Q_INT64_C(-42) << "-42 B";
        QTest::newRow("-1500") << Q_INT64_C(-1500) << "-1.50 KB";
        // The smallest qint64 has no positive counterpart, so choosing the unit by negating the
        // value would overflow. Divided by 1e9 it gives -9223372036.85.
        QTest::newRow("int64 min") << std::numeric_limits<qint64>::min() << "-9223372036.85 GB";
    }

    void byteFormat()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ByteFormat::string(bytes), text);
    }

    void priceText_data()
    {
        QTest::addColumn<QString>("period");
        QTest::addColumn<qint64>("level");
        QTest::addColumn<QString>("text");
        // Options: level 1 at 5, level 2 at 9.999, level 3 at 12.5, level 4 at 1.005.
        QTest::newRow("monthly") << "monthly" << Q_INT64_C(1) << "$5.00/mo";
        QTest::newRow("rounds up") << "monthly" << Q_INT64_C(2) << "$10.00/mo";
        QTest::newRow("one time") << "one_time" << Q_INT64_C(3) << "$12.50 once";
        // 1.005 has no exact binary form and is stored slightly below it, so two decimals give
        // 1.00 and not 1.01.
        QTest::newRow("exact binary value rounds down") << "monthly" << Q_INT64_C(4) << "$1.00/mo";
        // A level without an option is priced at zero and is no error; the billing period still
        // picks the ending.
        QTest::newRow("no such level") << "monthly" << Q_INT64_C(9) << "$0.00/mo";
        QTest::newRow("no such level, one time") << "one_time" << Q_INT64_C(9) << "$0.00 once";
        // Only the exact text "one_time" gives "once"; other spellings, and an empty period, read
        // as monthly.
        QTest::newRow("One_Time is monthly") << "One_Time" << Q_INT64_C(3) << "$12.50/mo";
        QTest::newRow("empty period is monthly") << "" << Q_INT64_C(1) << "$5.00/mo";
    }

    void priceText()
    {
        QFETCH(QString, period);
        QFETCH(qint64, level);
        QFETCH(QString, text);
        AddOn a;
        a.billingPeriod = period;
        a.options = {{1, QStringLiteral("On"), 5}, {2, QStringLiteral("Big"), 9.999},
                     {3, QStringLiteral("Once"), 12.5}, {4, QStringLiteral("Odd"), 1.005}};
        QCOMPARE(a.priceText(level), text);
    }

    // With two options of the same value the earlier one wins, so the order of the list matters. A
    // value that is not listed gives an empty result.
    void optionFindsFirst()
    {
        AddOn a;
        a.options = {{0, QStringLiteral("Off"), 0}, {1, QStringLiteral("first"), 1}, {1, QStringLiteral("second"), 2}};
        QCOMPARE(a.option(1)->label, QStringLiteral("first"));
        QVERIFY(!a.option(7));
    }

    // The "feature:" prefix is cut off before the name is looked up, and "google_sso" shows that a
    // key without the prefix is looked up too. Names without a label come back as they are, in the
    // case they had.
    void resourceLabel_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("label");
        QTest::newRow("received") << "bandwidth_rx" << "Received";
        QTest::newRow("sent") << "bandwidth_tx" << "Sent";
        QTest::newRow("feature") << "feature:rate_limiting" << "Rate Limiting";
        QTest::newRow("permanent URL") << "feature:stable_hostname" << "Permanent URL";
        QTest::newRow("unknown feature") << "feature:teleport" << "teleport";
        QTest::newRow("bare prefix") << "feature:" << "";
        QTest::newRow("bare key") << "google_sso" << "Google SSO";
        QTest::newRow("capitals unchanged") << "Bandwidth_RX" << "Bandwidth_RX";
    }

    void resourceLabel()
    {
        QFETCH(QString, resource);
        QFETCH(QString, label);
        DailyUsage u;
        u.resource = resource;
        QCOMPARE(u.resourceLabel(), label);
    }

    // The amount loses its fraction before it is formatted. Only the exact unit "bytes" goes
    // through the byte format; other units are appended after a space.
    void amountText_data()
    {
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("units");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes truncated") << 1536.9 << "bytes" << "1.54 KB";
        // Rounding would give 1000 and so "1.00 KB"; cutting the fraction keeps it at 999 B.
        QTest::newRow("bytes below a kilobyte") << 999.9 << "bytes" << "999 B";
        QTest::newRow("requests") << 12.7 << "requests" << "12 requests";
        // The fraction is cut toward zero, so -3.5 becomes -3, where rounding down would give -4.
        QTest::newRow("negative toward zero") << -3.5 << "requests" << "-3 requests";
        QTest::newRow("empty units") << 4.0 << "" << "4 ";
        QTest::newRow("Bytes is not bytes") << 2048.0 << "Bytes" << "2048 Bytes";
    }

    void amountText()
    {
        QFETCH(double, amount);
        QFETCH(QString, units);
        QFETCH(QString, text);
        DailyUsage u;
        u.amount = amount;
        u.units = units;
        QCOMPARE(u.amountText(), text);
    }

    // Converting NaN, an infinity or 1e30 to a 64-bit integer is undefined in C++, so such amounts
    // need handling before the cast. The test asks only that some text comes back and leaves its
    // wording open.
    void amountTextOutsideRange()
    {
        for (double amount : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e30}) {
            for (const char *units : {"bytes", "requests"}) {
                DailyUsage u;
                u.amount = amount;
                u.units = QString::fromLatin1(units);
                QVERIFY(!u.amountText().isEmpty());
            }
        }
    }

    // The id joins the resource and the day in seconds since the epoch, with a decimal part even
    // for whole seconds: 90000 ms gives 90.0. Half a second later gives 90.5, so records of one
    // resource at different instants stay distinct.
    void usageIdentity()
    {
        DailyUsage u;
        u.resource = QStringLiteral("bandwidth_rx");
        u.day = QDateTime::fromMSecsSinceEpoch(90'000, Qt::UTC);
        QCOMPARE(u.id(), QStringLiteral("bandwidth_rx-90.0"));
        DailyUsage later = u;
        later.day = later.day.addMSecs(500);
        QCOMPARE(later.id(), QStringLiteral("bandwidth_rx-90.5"));
        QVERIFY(u.id() != later.id());
    }
};

// Generates main(), which creates the application object and runs the slots. The moc output is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RecordsTest)
#include "tst_records.moc"
