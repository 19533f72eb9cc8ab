// The new permanent-URL sheet: the hostname checked before the confirmation, the
// creation inside it, and what the form shows after a failure.
#include "ViewModels/NewEndpointSheetModel.h"

#include "Await.h"
#include "StubbedStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

// Hostnames under the first domain choice build on tunnel_base_domain with "via" in front: the
// label "shop" becomes "shop.via.velmor.dev".
const QByteArray options = R"({"tunnel_base_domain":"velmor.dev","stable_hostname_price":5,"custom_domain_price":2.5})";

} // namespace

// Follows the sheet through its two stages. next() checks the hostname and either sets an error or
// opens a confirmation object; that object's cancel() or continueTapped() then ends it. Since the
// confirmation exists only between those calls, tests fetch it anew from the sheet after each
// next().
class NewEndpointSheetTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StubbedStore> m_s;

    // The sheet once the creation context has loaded: options, an unknown payment
    // status (so Continue creates at once), no permanent URLs, one custom domain.
    std::unique_ptr<NewEndpointSheetModel> loadedSheet()
    {
        // The four answers must be in place before the context is loaded. Once the load is
        // awaited, the hostname field has two domains to pick from: index 0 is the base domain and
        // index 1 is "corp.example".
        m_s->portal.on("GET /v1/endpoint-options", 200, options);
        m_s->portal.on("GET /v1/payment-methods", 500, R"({"error":"billing is down"})");
        m_s->portal.on("GET /v1/endpoints", 200, "[]");
        m_s->portal.on("GET /v1/custom-domains", 200, jsonList({domainJson(7, "corp.example")}));
        auto sheet = std::make_unique<NewEndpointSheetModel>(*m_s->store);
        await(sheet->loadCreationContext());
        return sheet;
    }

private slots:
    void init() { m_s = std::make_unique<StubbedStore>(); }
    void cleanup() { m_s.reset(); }

    void hostnameIsCheckedFirst()
    {
        auto sheet = loadedSheet();
        HostnameFieldModel &field = *sheet->hostnameField();
        sheet->next();
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Please enter a subdomain."));
        QVERIFY(!sheet->confirmation());

        // Typing leaves the error; picking another domain clears it.
        field.setSubdomain(QStringLiteral("Shop"));
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Please enter a subdomain."));
        // The label is not lower-cased for the user: the capital in "Shop" makes it invalid. The
        // same text fails under either domain, but the message says "Subdomain" for index 0 and
        // "Host" for index 1.
        sheet->next();
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Subdomain may only contain lowercase letters, numbers, and hyphens."));
        field.setDomainIndex(1);
        QCOMPARE(sheet->errorMessage(), QString());
        sheet->next();
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Host may only contain lowercase letters, numbers, and hyphens."));
        field.setDomainIndex(0);
        QCOMPARE(sheet->errorMessage(), QString());
        // A failed check stops before the confirmation, so no creation can have been sent.
        QVERIFY(m_s->portal.requests("POST /v1/endpoints").isEmpty());
    }

    void confirmationAndItsCancel()
    {
        auto sheet = loadedSheet();
        QSignalSpy confirmations(sheet.get(), &NewEndpointSheetModel::confirmationChanged);
        sheet->hostnameField()->setSubdomain(QStringLiteral("  shop\t"));
        sheet->setNotes(QStringLiteral("demo"));
        sheet->next();
        QVERIFY(sheet->confirmation());
        // The tab and spaces are trimmed only in the hostname that is built. The field itself
        // keeps the text as typed, which the checks after cancel() confirm.
        QCOMPARE(sheet->confirmation()->hostname(), QStringLiteral("shop.via.velmor.dev"));
        QVERIFY(!sheet->confirmation()->isCustomDomain());

        sheet->confirmation()->cancel();
        QVERIFY(!sheet->confirmation());
        // One signal when the confirmation opens and one when cancel() removes it.
        QCOMPARE(confirmations.count(), 2);
        QCOMPARE(sheet->hostnameField()->subdomain(), QStringLiteral("  shop\t"));
        QCOMPARE(sheet->notes(), QStringLiteral("demo"));
        QCOMPARE(sheet->errorMessage(), QString());

        // Under a custom domain, a blank label is the domain's root.
        sheet->hostnameField()->setDomainIndex(1);
        // The blank label that index 0 refuses with "Please enter a subdomain." is valid here, and
        // the hostname is then the bare domain with no leading dot.
        sheet->hostnameField()->setSubdomain(QString());
        sheet->next();
        QCOMPARE(sheet->confirmation()->hostname(), QStringLiteral("corp.example"));
        QVERIFY(sheet->confirmation()->isCustomDomain());
    }

    void createsAndHandsOverTheRecord()
    {
        auto sheet = loadedSheet();
        m_s->portal.on("POST /v1/endpoints", 201, endpointJson(41, "shop.via.velmor.dev", R"({"notes":"  demo "})"));
        // One list takes both signals so that their order can be compared. The second entry also
        // records the store's size at that moment: "listed 1" shows the new record is already in
        // the store when created is emitted, so a receiver can look it up by its id.
        QStringList events;
        connect(sheet.get(), &NewEndpointSheetModel::dismissRequested, this, [&] { events.append("dismiss"); });
        connect(sheet.get(), &NewEndpointSheetModel::created, this, [&](qint64 id) {
            events.append(QStringLiteral("created %1, listed %2").arg(id).arg(m_s->store->endpoints().size()));
        });
        sheet->hostnameField()->setSubdomain(QStringLiteral("shop"));
        sheet->setNotes(QStringLiteral("  demo "));
        sheet->next();
        await(sheet->confirmation()->continueTapped());

        QCOMPARE(events, (QStringList{"dismiss", "created 41, listed 1"}));
        const auto body = QJsonDocument::fromJson(m_s->portal.requests("POST /v1/endpoints").last().body).object();
        // The notes go out with their spaces, unlike the label, and the hostname is sent in full.
        QCOMPARE(body, (QJsonObject{{"hostname", "shop.via.velmor.dev"}, {"notes", "  demo "}}));
    }

    void failuresReturnToTheForm()
    {
        auto sheet = loadedSheet();
        QSignalSpy created(sheet.get(), &NewEndpointSheetModel::created);
        sheet->hostnameField()->setSubdomain(QStringLiteral("taken"));
        sheet->setNotes(QStringLiteral("n"));
        m_s->portal.on("POST /v1/endpoints", 409, R"({"error":"hostname taken.via.velmor.dev is already taken"})");
        sheet->next();
        await(sheet->confirmation()->continueTapped());
        // A refusal closes the confirmation too, so the message appears on the form and the next
        // attempt needs another next().
        QVERIFY(!sheet->confirmation());
        QCOMPARE(sheet->errorMessage(), QStringLiteral("hostname taken.via.velmor.dev is already taken"));
        QCOMPARE(sheet->hostnameField()->subdomain(), QStringLiteral("taken"));
        QCOMPARE(sheet->notes(), QStringLiteral("n"));

        // The next press starts clean; a changed label can succeed.
        sheet->hostnameField()->setSubdomain(QStringLiteral("free"));
        sheet->next();
        QCOMPARE(sheet->errorMessage(), QString());
        // Replaces the 409 registered for the same route; next() sends nothing, so setting this
        // after it is early enough.
        m_s->portal.on("POST /v1/endpoints", 201, endpointJson(42, "free.via.velmor.dev"));
        await(sheet->confirmation()->continueTapped());
        QCOMPARE(created.count(), 1);

        // Without a client nothing is sent and the store's older text is not shown.
        m_s->session->logout();
        const qsizetype sent = m_s->portal.requests().size();
        // Checking the label needs no client, so a confirmation still opens after logout. The
        // failure comes from continueTapped(), with the sheet's own text in place of the earlier
        // "already taken" message.
        sheet->next();
        await(sheet->confirmation()->continueTapped());
        QCOMPARE(m_s->portal.requests().size(), sent);
        QCOMPARE(sheet->errorMessage(), QStringLiteral("Could not create that permanent URL."));
    }
};

QTEST_MAIN(NewEndpointSheetTest)
#include "tst_newendpointsheet.moc"
