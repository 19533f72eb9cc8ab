// The detail screen's texts that need no portal: the add-on row's control, caption and
// picker entries, the requested level's identity and label, the data-transfer section at
// the edges of the 64-bit range, and the form's word capitalisation.
#include "ViewModels/AddOnRow.h"
#include "ViewModels/DataTransferSectionModel.h"
#include "ViewModels/EndpointDetailScreenModel.h"
#include "ViewModels/PendingAddOnChange.h"

#include <QLocale>
#include <QTest>

#include <limits>

namespace {

// The two ends of the 64-bit range. They serve below as byte counts and chunk sizes whose sums and
// products no longer fit a qint64.
constexpr qint64 maxI64 = std::numeric_limits<qint64>::max();
constexpr qint64 minI64 = std::numeric_limits<qint64>::min();

// "0:0 1:5" → options 0 (Off, free) and 1 (On, $5); labels from a small table.
QList<AddOnOption> options(const QString &spec)
{
    // Values outside this table are named after their digits, so "3:1" would give an option
    // labelled "Level 3".
    static const QHash<qint64, QString> labels{{0, "Off"}, {1, "Basic"}, {2, "Pro"}};
    QList<AddOnOption> out;
    // An empty spec gives an empty list. A pair must contain its colon, because parts[1] is read
    // unconditionally.
    for (const QString &pair : spec.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(u':');
        const qint64 value = parts[0].toLongLong();
        out.append({value, labels.value(value, QStringLiteral("Level ") + parts[0]), parts[1].toDouble()});
    }
    // The options keep the order of the spec, and the rows depend on that: "0:0 1:5" and "1:5 0:0"
    // lead to different controls.
    return out;
}

// The value need not be among the options; some rows use that to ask for a level nobody offers.
// The value label is the fixed word "current", which no expected text contains, so a caption that
// picked it up would fail its row. Pending level and note keep their defaults unless a row sets
// them.
AddOn addOn(const QString &spec, qint64 value, bool free = false, bool adjustable = true)
{
    AddOn a;
    a.feature = QStringLiteral("logs");
    a.label = QStringLiteral("Request Logs");
    a.value = value;
    a.valueLabel = QStringLiteral("current");
    a.free = free;
    a.adjustable = adjustable;
    a.billingPeriod = QStringLiteral("monthly");
    a.options = options(spec);
    return a;
}

// Leaves the top-up quote, the automatic top-up flag and the period end at their defaults;
// transferTexts sets them where a text depends on them.
DataTransferStatus status(qint64 allowance, qint64 used, qint64 credit)
{
    DataTransferStatus s;
    s.allowanceBytes = allowance;
    s.usedBytes = used;
    s.creditBytes = credit;
    return s;
}

} // namespace

// Lets QTest keep an AddOn in a data column, which works through the meta-type system. The macro
// specialises a Qt template and must stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(AddOn)

class DetailTextsTest : public QObject {
    Q_OBJECT

private slots:
    // German writes a decimal comma, while the expected prices and sizes have a decimal point. A
    // text formatted through the default locale would therefore fail.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }

    // In these rows a toggle appears just for an adjustable add-on whose options are 0 and 1 in
    // that order. Other adjustable option lists give a picker, and an add-on that is not
    // adjustable gives plain text.
    void addOnRow_data()
    {
        QTest::addColumn<AddOn>("addOn");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("detail"); // "-" for none
        QTest::addColumn<QStringList>("entries");

        // While the switch is off, its caption advertises what switching on would cost, not the
        // free level it is at.
        QTest::newRow("switch off, on costs 5") << addOn("0:0 1:5", 0) << "toggle" << "$5.00/mo" << QStringList{"Off", "Basic — $5.00/mo"};
        // Level 2 matches neither option, so there is no price to show. The control still follows
        // from the options alone.
        QTest::newRow("switch at level 2 shows on") << addOn("0:0 1:5", 2) << "toggle" << "-" << QStringList{"Off", "Basic — $5.00/mo"};
        // A picker at its free level has no caption, unlike the switched-off toggle above.
        QTest::newRow("reversed levels are a picker") << addOn("1:5 0:0", 0) << "picker" << "-" << QStringList{"Basic — $5.00/mo", "Off"};
        QTest::newRow("three levels") << addOn("0:0 1:0 2:4", 2) << "picker" << "$4.00/mo" << QStringList{"Off", "Basic", "Pro — $4.00/mo"};
        QTest::newRow("single level") << addOn("1:3", 1) << "picker" << "$3.00/mo" << QStringList{"Basic — $3.00/mo"};
        // "Included" replaces the price of the current level only; the entries still show what the
        // options cost.
        QTest::newRow("free, priced options") << addOn("0:0 2:4", 2, true) << "picker" << "Included" << QStringList{"Off", "Pro — $4.00/mo"};
        // A current level priced 0 leaves the caption out. It shows neither "$0.00/mo" nor
        // "Included", which belongs to the free flag.
        QTest::newRow("level priced 0") << addOn("0:0 1:0 2:4", 1) << "picker" << "-" << QStringList{"Off", "Basic", "Pro — $4.00/mo"};
        QTest::newRow("level without option") << addOn("0:0 1:4", 7) << "toggle" << "-" << QStringList{"Off", "Basic — $4.00/mo"};
        QTest::newRow("not adjustable") << addOn("0:0 1:4", 1, false, false) << "text" << "$4.00/mo" << QStringList{"Off", "Basic — $4.00/mo"};

        // The caption joins price, pending change and note in that order: level 2 costs $10, and
        // pending level 1 is named by its option, "Basic".
        AddOn all = addOn("0:0 1:5 2:10", 2);
        all.pendingValue = 1;
        all.note = QStringLiteral("Billed per URL");
        QTest::newRow("all three parts") << all << "picker" << "$10.00/mo · Changes to Basic at renewal · Billed per URL"
                                         << QStringList{"Off", "Basic — $5.00/mo", "Pro — $10.00/mo"};
        AddOn once = addOn("0:0 1:5", 0);
        // The billing period changes the suffix from "/mo" to " once", in the caption as well as
        // in the entries.
        once.billingPeriod = QStringLiteral("one_time");
        once.pendingValue = 9; // no such option
        // The unknown pending level and the empty note drop out together with their separators,
        // leaving just the price.
        once.note = QString();
        QTest::newRow("one-time, unknown pending level, empty note") << once << "toggle" << "$5.00 once"
                                                                     << QStringList{"Off", "Basic — $5.00 once"};
        // Losing the control does not shorten the caption: price, pending change and note still
        // appear.
        AddOn fixed = addOn("0:0 1:4", 1, false, false);
        fixed.pendingValue = 0;
        fixed.note = QStringLiteral("Set by your plan");
        QTest::newRow("not adjustable keeps its caption") << fixed << "text" << "$4.00/mo · Changes to Off at renewal · Set by your plan"
                                                          << QStringList{"Off", "Basic — $4.00/mo"};
    }

    void addOnRow()
    {
        QFETCH(AddOn, addOn);
        QFETCH(QString, control);
        QFETCH(QString, detail);
        QFETCH(QStringList, entries);

        const AddOnRow::Control got = AddOnRow::control(addOn);
        // The control is compared as a word so that a failure prints readable names. Anything
        // other than text or toggle counts as "picker".
        QCOMPARE(QString::fromLatin1(got == AddOnRow::Control::text ? "text" : got == AddOnRow::Control::toggle ? "toggle" : "picker"), control);
        // The dash stands for an absent caption. A caption that is present but empty would not
        // match it.
        QCOMPARE(AddOnRow::detail(addOn).value_or(QStringLiteral("-")), detail);
        QStringList texts;
        for (const AddOnOption &o : addOn.options)
            texts.append(AddOnRow::entryText(addOn, o));
        QCOMPARE(texts, entries);
    }

    // The id is made of the feature and the new level. The label comes from the matching option,
    // or is the bare number when there is none.
    void pendingChange()
    {
        const PendingAddOnChange two{addOn("0:0 1:5 2:10", 0), 2};
        QCOMPARE(two.id(), QStringLiteral("logs-2"));
        QCOMPARE(two.newLabel(), QStringLiteral("Pro"));
        const PendingAddOnChange unknown{addOn("0:0 1:5", 0), 42};
        QCOMPARE(unknown.newLabel(), QStringLiteral("42"));
        // Current level and options differ from those of the first change, yet the id is the same.
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        QCOMPARE((PendingAddOnChange{addOn("0:0", 1), 2}).id(), two.id());
        QVERIFY((PendingAddOnChange{addOn("0:0", 0), 1}).id() != two.id());
    }

    // The expected progress is used / (allowance + credit), held between 0 and 1, and 0 when the
    // total is not positive. For example 100 / (300 + 100) = 0.25, while 900 / 100 = 9 is cut to
    // 1.
    void transferProgress_data()
    {
        QTest::addColumn<qint64>("allowance");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("credit");
        QTest::addColumn<double>("progress");

        // A total of 0 gives 0 even though 500 bytes were used, instead of a division by zero.
        QTest::newRow("nothing to use") << qint64(0) << qint64(500) << qint64(0) << 0.0;
        QTest::newRow("a quarter") << qint64(300) << qint64(100) << qint64(100) << 0.25;
        QTest::newRow("over the total") << qint64(100) << qint64(900) << qint64(0) << 1.0;
        QTest::newRow("negative total") << qint64(-10) << qint64(5) << qint64(0) << 0.0;
        // Allowance plus credit past the 64-bit range: still a share of their real sum.
        QTest::newRow("sum above the range") << maxI64 << maxI64 << maxI64 << 0.5;
        QTest::newRow("sum below the range") << minI64 << qint64(1) << minI64 << 0.0;
        // The total is 2^63, one more than a qint64 can hold.
        QTest::newRow("largest values, nothing used") << maxI64 << qint64(0) << qint64(1) << 0.0;
    }

    void transferProgress()
    {
        QFETCH(qint64, allowance);
        QFETCH(qint64, used);
        QFETCH(qint64, credit);
        QFETCH(double, progress);
        // QCOMPARE allows doubles a small relative difference. At 0 that tolerance vanishes, so
        // the rows expecting 0.0 need an exact zero.
        QCOMPARE(DataTransferTexts::progress(status(allowance, used, credit)), progress);
    }

    // One status is changed step by step, so the order matters: credit, flag and quote set for one
    // check still hold in the next, until the status is replaced.
    void transferTexts()
    {
        // Sizes are decimal: 10,000,000,000 bytes read as 10.00 GB.
        DataTransferStatus s = status(Q_INT64_C(10000000000), Q_INT64_C(1200000000), Q_INT64_C(5000000000));
        QCOMPARE(DataTransferTexts::usedText(s), QStringLiteral("1.20 GB used of 10.00 GB monthly allowance + 5.00 GB top-up credit."));
        // A negative credit counts as no credit, and its clause disappears from both sentences.
        s.creditBytes = -5;
        QCOMPARE(DataTransferTexts::usedText(s), QStringLiteral("1.20 GB used of 10.00 GB monthly allowance."));
        QCOMPARE(DataTransferTexts::exhaustedText(s),
                 QStringLiteral("This URL has used its 10.00 GB allowance. Traffic keeps flowing, but anything not covered "
                                "by a top-up is billed per GB after the month ends."));
        // Sizes below 1000 are shown in plain bytes.
        s.creditBytes = 999;
        s.autoTopup = true;
        QVERIFY(DataTransferTexts::exhaustedText(s).startsWith(
            u"This URL has used its 10.00 GB allowance and all 999 B of top-up credit. Traffic keeps flowing"));
        QVERIFY(DataTransferTexts::exhaustedText(s).endsWith(u"after the month ends.")); // no quote: no automatic top-up
        s.topup = TopupQuote{10, 5, 0.5};
        QVERIFY(DataTransferTexts::exhaustedText(s).endsWith(u". Auto top-up will buy the next 10 GB within the hour — traffic keeps flowing."));
        // The largest byte counts have a text too.
        s = status(maxI64, minI64, maxI64);
        // The lowest qint64 has no positive counterpart in the type, so its text cannot be made by
        // negating it first.
        QCOMPARE(DataTransferTexts::usedText(s),
                 QStringLiteral("-9223372036.85 GB used of 9223372036.85 GB monthly allowance + 9223372036.85 GB top-up credit."));

        // Noon UTC is still 5 January in zones less than twelve hours away. The locale passed in
        // decides the wording, not the German default.
        s.periodEnd = QDateTime(QDate(2026, 1, 5), QTime(12, 0), Qt::UTC);
        QCOMPARE(DataTransferTexts::resetDate(s, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("Jan 5"));
    }

    // The entries belong to 1, 2, 5 and 10 chunks, each with size and price multiplied; title and
    // action use 5 chunks. At 10 GB for $5 that is 50 GB for $25.00.
    void topUpChoices_data()
    {
        QTest::addColumn<qint64>("chunkGB");
        QTest::addColumn<double>("chunkPrice");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("title");  // with the third entry chosen
        QTest::addColumn<QString>("action");

        QTest::newRow("10 GB at $5") << qint64(10) << 5.0
                                     << QStringList{"10 GB — $5.00", "20 GB — $10.00", "50 GB — $25.00", "100 GB — $50.00"}
                                     << "Buy 50 GB of data transfer?" << "Top Up for $25.00";
        // The price is multiplied first and rounded last: 2 × 4.999 = 9.998 shows as $10.00, and
        // 10 × 4.999 as $49.99 rather than ten times $5.00.
        QTest::newRow("rounded price") << qint64(1) << 4.999
                                       // 5 × 4.999 is just below 24.995 as a double
                                       << QStringList{"1 GB — $5.00", "2 GB — $10.00", "5 GB — $24.99", "10 GB — $49.99"}
                                       << "Buy 5 GB of data transfer?" << "Top Up for $24.99";
        // n × chunk size past the 64-bit range is shown exactly.
        QTest::newRow("largest chunk") << maxI64 << 1.0
                                       << QStringList{"9223372036854775807 GB — $1.00", "18446744073709551614 GB — $2.00",
                                                      "46116860184273879035 GB — $5.00", "92233720368547758070 GB — $10.00"}
                                       << "Buy 46116860184273879035 GB of data transfer?" << "Top Up for $5.00";
        QTest::newRow("most negative chunk") << minI64 << 0.0
                                             << QStringList{"-9223372036854775808 GB — $0.00", "-18446744073709551616 GB — $0.00",
                                                            "-46116860184273879040 GB — $0.00", "-92233720368547758080 GB — $0.00"}
                                             << "Buy -46116860184273879040 GB of data transfer?" << "Top Up for $0.00";
    }

    void topUpChoices()
    {
        QFETCH(qint64, chunkGB);
        QFETCH(double, chunkPrice);
        QFETCH(QStringList, entries);
        QFETCH(QString, title);
        QFETCH(QString, action);
        const TopupQuote quote{chunkGB, chunkPrice, 0};
        QStringList got;
        // Comparing the whole list also fixes the offered sizes themselves, their number and their
        // order.
        for (qint64 n : DataTransferSectionModel::sizes)
            got.append(DataTransferTexts::sizeEntry(n, quote));
        QCOMPARE(got, entries);
        // The 5 is the number of chunks, not a position in the list of sizes.
        QCOMPARE(DataTransferTexts::confirmTitle(5, quote), title);
        QCOMPARE(DataTransferTexts::confirmAction(5, quote), action);
    }

    // Without a quote the chunk size and price count as 0, so the number of chunks makes no
    // difference.
    void topUpWithoutQuote()
    {
        QCOMPARE(DataTransferTexts::confirmTitle(2, std::nullopt), QStringLiteral("Buy 0 GB of data transfer?"));
        QCOMPARE(DataTransferTexts::confirmAction(2, std::nullopt), QStringLiteral("Top Up for $0.00"));
        QCOMPARE(DataTransferTexts::autoTopupCaption({10, 5, 0.5}),
                 QStringLiteral("Buy 10 GB ($5.00) whenever the allowance and credit run out. Applies to all your URLs."));
    }

    // Each word gets a capital first letter and lower-case rest. Tabs and line breaks separate
    // words too and are kept as they are.
    void capitalisedEventTypes()
    {
        QCOMPARE(DetailFormat::capitalized(QStringLiteral("connected")), QStringLiteral("Connected"));
        QCOMPARE(DetailFormat::capitalized(QStringLiteral("cert RENEWED\tby\nportal")), QStringLiteral("Cert Renewed\tBy\nPortal"));
        QCOMPARE(DetailFormat::capitalized(QString()), QString());
    }

    // The time is given as local time, so the expected hour does not depend on the machine's zone.
    // The locale passed in overrides the German default.
    void formDates()
    {
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QDateTime when(QDate(2025, 1, 5), QTime(15, 4, 5), Qt::LocalTime);
        QCOMPARE(DetailFormat::day(when, us), QStringLiteral("Jan 5, 2025"));
        QCOMPARE(DetailFormat::dateTime(when, us), QStringLiteral("Jan 5, 2025 at 3:04 PM"));
        QCOMPARE(DetailFormat::dateTimeWithSeconds(when, us), QStringLiteral("Jan 5, 2025 at 3:04:05 PM"));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The .moc include must follow
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(DetailTextsTest)
#include "tst_detailtexts.moc"
