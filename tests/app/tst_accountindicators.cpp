// The account's status text and colour, the plan badge and the avatar rules.
#include "Models/Account.h"
#include "Support/Palette.h"
#include "ViewModels/AccountIndicators.h"
#include "ViewModels/AccountStatus.h"

#include <QTest>

// Pins down how account data turns into what the user sees: a text and colour for each status, a
// tone, colour and tooltip for the plan badge, and initials for the avatar. The tests build their
// values directly and compare results, so no portal, session or event order is involved. Most are
// table-driven, with a _data function filling rows for the test of the same name. Where QML may
// pass an undefined value, an invalid QVariant takes its place.
class AccountIndicatorsTest : public QObject {
    Q_OBJECT

private slots:
    // The three unreachable rows differ in their error text alone: a short one, none, and 2000
    // characters. All must give the same short label, so the detail never leaks into the status
    // text.
    void statusTextAndColour_data()
    {
        QTest::addColumn<AccountStatus>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("signed out") << AccountStatus::signedOut() << "Not signed in"
                                    << Palette::withOpacity(Palette::gray(), 0.5);
        QTest::newRow("checking") << AccountStatus::checking() << QString::fromUtf8("Checking sign-in\u2026") << Palette::gray();
        QTest::newRow("signed in") << AccountStatus::signedIn() << "Signed in" << Palette::green();
        QTest::newRow("expired") << AccountStatus::expired() << "Session expired" << Palette::red();
        QTest::newRow("unreachable") << AccountStatus::unreachable(QStringLiteral("connection refused"))
                                     << "Portal unreachable" << Palette::orange();
        QTest::newRow("unreachable, no text") << AccountStatus::unreachable({}) << "Portal unreachable" << Palette::orange();
        QTest::newRow("unreachable, long text") << AccountStatus::unreachable(QString(2000, u'x'))
                                                << "Portal unreachable" << Palette::orange();
    }

    void statusTextAndColour()
    {
        QFETCH(AccountStatus, status);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        QCOMPARE(status.displayText(), text);
        QCOMPARE(status.displayColor(), colour);
    }

    // Guards against two statuses becoming indistinguishable by colour if the palette changes.
    void fiveStatusColoursStayApart()
    {
        const QList<AccountStatus> all{AccountStatus::signedOut(), AccountStatus::checking(), AccountStatus::signedIn(),
                                       AccountStatus::expired(), AccountStatus::unreachable({})};
        // Keyed by rgba(), which includes the alpha. With rgb() the set would hold 4 entries,
        // since signed out and checking differ in opacity alone.
        QSet<QRgb> colours;
        for (const auto &status : all)
            colours.insert(status.displayColor().rgba());
        QCOMPARE(colours.size(), 5);
        // "Not signed in" is the same gray as "Checking", only dimmer.
        QCOMPARE(AccountStatus::signedOut().displayColor().rgb(), AccountStatus::checking().displayColor().rgb());
        // The opacity is what separates these two: signed out is gray at 0.5, checking is the
        // undimmed gray.
        QVERIFY(AccountStatus::signedOut().displayColor().alphaF() < AccountStatus::checking().displayColor().alphaF());
    }

    // The rows fix an order of precedence. A status of exactly "past_due" gives red whatever the
    // tier, then a tier of exactly "developer" gives the secondary tone, and the rest get the
    // accent. Matching is case-sensitive, so "PAST_DUE" on a pro plan and the tier "Developer"
    // both end as accent.
    void badgeTone_data()
    {
        QTest::addColumn<QString>("tier");
        QTest::addColumn<QVariant>("status"); // invalid: absent
        QTest::addColumn<int>("tone");
        using Tone = AccountIndicators::BadgeTone;
        QTest::newRow("past due") << "pro" << QVariant("past_due") << int(Tone::red);
        // Both rules match here, and the payment problem must win over the muted developer tone.
        QTest::newRow("past due developer") << "developer" << QVariant("past_due") << int(Tone::red);
        QTest::newRow("past due in capitals") << "pro" << QVariant("PAST_DUE") << int(Tone::accent);
        QTest::newRow("developer active") << "developer" << QVariant("active") << int(Tone::secondary);
        QTest::newRow("developer, no status") << "developer" << QVariant() << int(Tone::secondary);
        QTest::newRow("Developer in capitals") << "Developer" << QVariant() << int(Tone::accent);
        QTest::newRow("pro, no status") << "pro" << QVariant() << int(Tone::accent);
        QTest::newRow("pro trialing") << "pro" << QVariant("trialing") << int(Tone::accent);
    }

    // Checks the tone and then the colour derived from it, so that the two can't drift apart.
    void badgeTone()
    {
        QFETCH(QString, tier);
        QFETCH(QVariant, status);
        QFETCH(int, tone);
        AccountSubscription subscription;
        subscription.tier = tier;
        subscription.label = QStringLiteral("Plan");
        // An absent status is left unset, which is a different input from an empty string.
        if (status.isValid())
            subscription.status = status.toString();
        QCOMPARE(int(AccountIndicators::badgeTone(subscription)), tone);
        // An arbitrary colour from the caller. The secondary tone must return it unchanged, while
        // red and accent must ignore it and come from the palette.
        const QColor secondary(10, 20, 30);
        const QColor expected = tone == int(AccountIndicators::BadgeTone::red)         ? Palette::red()
                                : tone == int(AccountIndicators::BadgeTone::secondary) ? secondary
                                                                                       : Palette::accent();
        QCOMPARE(AccountIndicators::badgeColor(subscription, secondary), expected);
    }

    // The tooltip is the label followed by "plan", and a billing note is appended after a dash
    // when there is one.
    void badgeTooltip()
    {
        AccountSubscription developer;
        developer.tier = QStringLiteral("developer");
        developer.label = QStringLiteral("Developer");
        QCOMPARE(AccountIndicators::badgeTooltip(developer), QStringLiteral("Developer plan"));

        AccountSubscription pastDue;
        pastDue.tier = QStringLiteral("pro");
        pastDue.label = QStringLiteral("Pro");
        pastDue.status = QStringLiteral("past_due");
        // The expected text takes the note from billingNote() itself, so this test fixes how the
        // parts are joined and not the note's wording. Dereferencing is valid because a past-due
        // subscription has a note.
        QCOMPARE(AccountIndicators::badgeTooltip(pastDue),
                 QStringLiteral("Pro plan \u2014 ") + *pastDue.billingNote());
    }

    // The badge is built before any account is fetched: QML hands it an undefined value.
    void badgeWithoutSubscription()
    {
        const QColor secondary(10, 20, 30);
        // Without a subscription the colour falls back to the caller's secondary colour, and both
        // texts are empty.
        QCOMPARE(AccountIndicators::badgeColorOf(QVariant(), secondary), secondary);
        QCOMPARE(AccountIndicators::badgeTooltipOf(QVariant()), QString());
        QCOMPARE(AccountIndicators::badgeLabelOf(QVariant()), QString());

        // The same entry points with a real subscription inside the variant, to show that the
        // fallback above is not simply what they return for everything.
        AccountSubscription pro;
        pro.tier = QStringLiteral("pro");
        pro.label = QStringLiteral("Pro");
        QCOMPARE(AccountIndicators::badgeLabelOf(QVariant::fromValue(pro)), QStringLiteral("Pro"));
        QCOMPARE(AccountIndicators::badgeColorOf(QVariant::fromValue(pro), secondary), Palette::accent());
    }

    // An empty result means no account, which the view shows as a symbol. An account that yields
    // no initials gives "?" instead, so the two cases stay distinct.
    void avatar_data()
    {
        QTest::addColumn<QVariant>("account");
        QTest::addColumn<QString>("initials");
        // Wraps the account in a QVariant, the form in which avatarInitials() takes it.
        auto account = [](const char *name, const char *email) {
            Account a;
            a.name = QString::fromUtf8(name);
            a.email = QString::fromUtf8(email);
            return QVariant::fromValue(a);
        };
        QTest::newRow("no account: the symbol") << QVariant() << "";
        QTest::newRow("two words") << account("Ann Lee", "ann@example.org") << "AL";
        // A single word gives one letter, raised to upper case: "ann" becomes "A".
        QTest::newRow("one word") << account("ann", "ann@example.org") << "A";
        // The name is not empty, but a lone dash between spaces is no word to take a letter from.
        QTest::newRow("no words") << account(" - ", "") << "?";
    }

    // The variant goes in as fetched, so the row without an account passes an invalid one.
    void avatar()
    {
        QFETCH(QVariant, account);
        QFETCH(QString, initials);
        QCOMPARE(AccountIndicators::avatarInitials(account), initials);
    }
};

QTEST_MAIN(AccountIndicatorsTest)
#include "tst_accountindicators.moc"
