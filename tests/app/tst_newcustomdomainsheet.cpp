// The new custom-domain sheet: its enable rule, what it sends, and what it shows after.
#include "ViewModels/NewCustomDomainSheetModel.h"

#include "Await.h"
#include "StubbedStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

// Runs the sheet model against a store whose portal is a local stub, checking both what the sheet
// shows and which requests the portal recorded. Qt Test calls init() and cleanup() around each
// test and each data row, so recorded requests never carry over. create() returns a future: most
// tests await it, while those that look at the state in between first tell the portal to hold its
// answer, then release it. An answer has to be registered before the create() that needs it.
class NewCustomDomainSheetTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StubbedStore> m_s;

    // Reads the latest recorded request, so at least one must have arrived: last() may not be
    // called on an empty list. A body that is not a JSON object gives an empty object, which then
    // fails the comparison.
    QJsonObject lastBody() const
    {
        return QJsonDocument::fromJson(m_s->portal.requests().last().body).object();
    }

private slots:
    void init() { m_s = std::make_unique<StubbedStore>(); }
    void cleanup() { m_s.reset(); }

    void startsEmptyAsAZone()
    {
        NewCustomDomainSheetModel sheet(*m_s->store);
        QCOMPARE(sheet.domain(), QString());
        QCOMPARE(sheet.domainType(), QStringLiteral("zone"));
        QVERIFY(!sheet.canCreate() && !sheet.isCreating());
        QCOMPARE(sheet.errorMessage(), QString());
        // The order matters as well as the number: the zone choice comes first and the single one
        // second, each a map with its text under "label" or its key under "value".
        QCOMPARE(sheet.typeChoices().size(), 2);
        QCOMPARE(sheet.typeChoices()[0].toMap()[QStringLiteral("label")].toString(),
                 QStringLiteral("Zone \u2014 subdomains via nameserver delegation"));
        QCOMPARE(sheet.typeChoices()[1].toMap()[QStringLiteral("value")].toString(), QStringLiteral("single"));
    }

    void enableRule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        // Spaces and tabs alone count as nothing typed, so "\t \t" is as empty as "". A line break
        // is not stripped, and no domain syntax is checked here, which is why "x" passes.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces") << "   " << false;
        QTest::newRow("tabs and spaces") << "\t \t" << false;
        QTest::newRow("a domain") << "dev.example.com" << true;
        QTest::newRow("one letter") << "x" << true;
        QTest::newRow("a line break is kept") << "\n" << true;
    }
    void enableRule()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        NewCustomDomainSheetModel sheet(*m_s->store);
        sheet.setDomain(typed);
        QCOMPARE(sheet.canCreate(), enabled);
        if (!enabled) {
            // create() has to apply the enable rule itself, since a key press can reach it without
            // the button. Awaiting it first makes the empty request list meaningful.
            await(sheet.create()); // Return on a disabled button
            QVERIFY(m_s->portal.requests().isEmpty());
        }
    }

    void helpTextFollowsTheType()
    {
        NewCustomDomainSheetModel sheet(*m_s->store);
        const QString zoneHelp = sheet.helpText();
        QVERIFY(zoneHelp.contains(QStringLiteral("nameservers")));
        QSignalSpy changes(&sheet, &NewCustomDomainSheetModel::domainTypeChanged);
        sheet.setDomainType(QStringLiteral("single"));
        QVERIFY(sheet.helpText().contains(QStringLiteral("CNAME")));
        sheet.setDomainType(QStringLiteral("wildcard"));
        QCOMPARE(sheet.domainType(), QStringLiteral("single"));
        sheet.setDomainType(QStringLiteral("zone"));
        QCOMPARE(sheet.helpText(), zoneHelp);
        // Three calls but two signals: "single" and "zone" each change the type, while the unknown
        // "wildcard" is ignored without a signal.
        QCOMPARE(changes.count(), 2);
    }

    void createsWhatWasTyped()
    {
        m_s->portal.hold("POST /v1/custom-domains", 201,
                         domainJson(9, "Dev.Example.COM", R"({"domain_type":"single","cname_target":"edge.x"})"));
        NewCustomDomainSheetModel sheet(*m_s->store);
        QSignalSpy dismissed(&sheet, &NewCustomDomainSheetModel::dismissRequested);
        sheet.setDomain(QStringLiteral(" \tDev.Example.COM  "));
        sheet.setDomainType(QStringLiteral("single"));

        // The future is kept, not awaited, because the portal holds its answer until release() and
        // waiting here could not end.
        const QFuture<void> created = sheet.create();
        QVERIFY(sheet.isCreating() && !sheet.canCreate());
        await(sheet.create()); // a second press while it runs sends nothing
        // The request reaches the stub through the event loop, so the test waits for it before
        // lastBody() reads it.
        QTRY_COMPARE(m_s->portal.heldCount(), 1);
        // The spaces and tab around the domain are gone, but its letter case is sent as typed.
        QCOMPARE(lastBody(), (QJsonObject{{"domain", "Dev.Example.COM"}, {"domain_type", "single"}}));
        QCOMPARE(dismissed.count(), 0);

        m_s->portal.release();
        await(created);
        QCOMPARE(dismissed.count(), 1);
        QVERIFY(!sheet.isCreating());
        QCOMPARE(sheet.errorMessage(), QString());
        QCOMPARE(m_s->store->customDomains().size(), 1);
        QCOMPARE(m_s->portal.requests("POST /v1/custom-domains").size(), 1);
    }

    void failures()
    {
        NewCustomDomainSheetModel sheet(*m_s->store);
        QSignalSpy dismissed(&sheet, &NewCustomDomainSheetModel::dismissRequested);
        sheet.setDomain(QStringLiteral("example.org"));
        sheet.setDomainType(QStringLiteral("single"));

        // The sheet shows the text of the answer's "error" field and keeps both inputs, so the
        // user can correct them and try again at once.
        m_s->portal.on("POST /v1/custom-domains", 409, R"({"error":"domain already registered"})");
        await(sheet.create());
        QCOMPARE(sheet.errorMessage(), QStringLiteral("domain already registered"));
        QCOMPARE(sheet.domain(), QStringLiteral("example.org"));
        QCOMPARE(sheet.domainType(), QStringLiteral("single"));
        QVERIFY(sheet.canCreate());

        // A new attempt removes the old line as soon as it starts.
        m_s->portal.hold("POST /v1/custom-domains", 422, R"({"error":"not a valid domain"})");
        const QFuture<void> second = sheet.create();
        QCOMPARE(sheet.errorMessage(), QString());
        QTRY_COMPARE(m_s->portal.heldCount(), 1);
        m_s->portal.release();
        await(second);
        QCOMPARE(sheet.errorMessage(), QStringLiteral("not a valid domain"));
        // Only a new attempt clears the message; changing the type does not.
        sheet.setDomainType(QStringLiteral("zone"));
        QCOMPARE(sheet.errorMessage(), QStringLiteral("not a valid domain"));

        // Without a client nothing is sent and the store's older text is not shown.
        m_s->session->logout();
        // Counted after logout(), so that the comparison covers nothing but what create() sends.
        const qsizetype sent = m_s->portal.requests().size();
        await(sheet.create());
        QCOMPARE(m_s->portal.requests().size(), sent);
        QCOMPARE(sheet.errorMessage(), QStringLiteral("Could not register that domain."));
        QCOMPARE(dismissed.count(), 0);
    }
};

QTEST_MAIN(NewCustomDomainSheetTest)
#include "tst_newcustomdomainsheet.moc"
