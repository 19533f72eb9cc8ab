// The permanent-URL and custom-domain lists: row texts, rows that follow the store,
// "Copy URL", and the deletion with the text its alert shows.
#include "ViewModels/CustomDomainsModel.h"
#include "ViewModels/EndpointsModel.h"

#include "Await.h"
#include "StubbedStore.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

namespace {

// Reads one role from each row through index() and data(), the way a view does. Everything becomes
// text, so booleans compare as "true" and "false", and a role without a value as an empty string.
QStringList column(const QAbstractItemModel &model, int role)
{
    QStringList values;
    for (int row = 0; row < model.rowCount(); ++row)
        values.append(model.index(row, 0).data(role).toString());
    return values;
}

// Builds a record directly, for the static functions that need no store. The nameservers and the
// CNAME target are left at their defaults; instructions() sets them itself.
CustomDomain domain(const QString &type, const QString &status)
{
    CustomDomain d;
    d.domain = QStringLiteral("example.org");
    d.domainType = type;
    d.status = status;
    d.stage = QStringLiteral("dns");
    return d;
}

} // namespace

// Tests both list models over a store fed by a stub portal. A typical test registers a reply,
// awaits a refresh and reads the rows through their roles; the text, icon, colour and instruction
// functions are called directly. A later reply for the same route takes the place of the earlier
// one, which is how a test plays a changed list or a second answer to a deletion.
class ListModelsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StubbedStore> m_s;

private slots:
    // Qt Test calls init() and cleanup() around each test function and each data row, so replies,
    // recorded requests and the session never carry over. The models are locals of the tests and
    // are therefore gone before cleanup() destroys the store they refer to.
    void init() { m_s = std::make_unique<StubbedStore>(); }
    void cleanup() { m_s.reset(); }

    // Absent, zero and negative counts all give an empty text, and only 1 takes the singular.
    void connectionTexts_data()
    {
        QTest::addColumn<std::optional<qint64>>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << std::optional<qint64>() << QString();
        QTest::newRow("zero") << std::optional<qint64>(0) << QString();
        QTest::newRow("negative") << std::optional<qint64>(-3) << QString();
        QTest::newRow("one") << std::optional<qint64>(1) << QStringLiteral("1 active connection");
        QTest::newRow("two") << std::optional<qint64>(2) << QStringLiteral("2 active connections");
        // The value is above 4294967295, so passing it through a 32-bit integer would change it.
        // It also shows that the digits are not grouped.
        QTest::newRow("large") << std::optional<qint64>(12345678901) << QStringLiteral("12345678901 active connections");
    }
    void connectionTexts()
    {
        QFETCH(std::optional<qint64>, count);
        QFETCH(QString, text);
        QCOMPARE(EndpointsModel::connectionCountText(count), text);
    }

    void endpointRows()
    {
        m_s->portal.on("GET /v1/endpoints", 200, jsonList({
            endpointJson(3, "b.via.velmor.dev", R"({"connected":true,"connected_count":1})"),
            endpointJson(1, "quick-fox.velmor.dev", R"({"connected":false,"notes":"demo","ephemeral":true})"),
            endpointJson(2, "a.via.velmor.dev"),
        }));
        EndpointsModel model(*m_s->store);
        // The tester listens to the model's signals and checks at each change that row counts and
        // indexes agree with them. It must exist before the refresh to see the rows arrive.
        QAbstractItemModelTester tester(&model);
        QSignalSpy empty(&model, &StoreListModel::isEmptyChanged);
        QVERIFY(model.isEmpty());

        await(model.refresh());
        // Three rows arrive, but the list stops being empty once, so the signal is expected once.
        QCOMPARE(empty.count(), 1);
        // The store's order, temporary records included.
        QCOMPARE(column(model, EndpointsModel::HostnameRole),
                 (QStringList{"b.via.velmor.dev", "quick-fox.velmor.dev", "a.via.velmor.dev"}));
        // Only the first record carries a connection count. The third is given no extra fields at
        // all and must read as not connected, not temporary and without notes.
        QCOMPARE(column(model, EndpointsModel::ConnectionCountTextRole),
                 (QStringList{"1 active connection", "", ""}));
        QCOMPARE(column(model, EndpointsModel::ConnectionTooltipRole),
                 (QStringList{"Connected", "Not connected", "Not connected"}));
        QCOMPARE(column(model, EndpointsModel::ConnectedRole), (QStringList{"true", "false", "false"}));
        QCOMPARE(column(model, EndpointsModel::TemporaryRole), (QStringList{"false", "true", "false"}));
        QCOMPARE(column(model, EndpointsModel::NotesRole), (QStringList{"", "demo", ""}));
        QCOMPARE(EndpointsModel::temporaryWord(), QStringLiteral("temporary"));
    }

    // A refresh moves, inserts and removes rows instead of resetting the list, so the
    // rows of ids that stay keep their state.
    void rowsFollowTheStore()
    {
        m_s->portal.on("GET /v1/custom-domains", 200,
                       jsonList({domainJson(1, "a.test"), domainJson(2, "b.test"), domainJson(3, "c.test")}));
        CustomDomainsModel model(*m_s->store);
        QAbstractItemModelTester tester(&model);
        await(model.refresh());
        // Rows 0 and 2 are ids 1 and 3, the two that also appear in the next reply.
        model.toggleExpanded(0);
        model.toggleExpanded(2);

        // The spies start after the first load, so they count only what the next refresh does.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        m_s->portal.on("GET /v1/custom-domains", 200,
                       jsonList({domainJson(3, "c.test"), domainJson(4, "d.test"), domainJson(1, "a-renamed.test")}));
        await(model.refresh());
        QCOMPARE(column(model, CustomDomainsModel::DomainRole), (QStringList{"c.test", "d.test", "a-renamed.test"}));
        // The ids go from 1, 2, 3 to 3, 4, 1. Expansion follows the id: 3 and 1 stay open although
        // both moved and 1 has a new name, and the new 4 starts closed.
        QCOMPARE(column(model, CustomDomainsModel::ExpandedRole), (QStringList{"true", "false", "true"}));
        QCOMPARE(resets.count(), 0);
        // Only id 2 leaves the list. Carrying out a move as a removal plus an insertion would
        // raise this count and lose the view's state for that row.
        QCOMPARE(removed.count(), 1);

        // A removed id's state went with its row: listed again, it starts collapsed.
        m_s->portal.on("GET /v1/custom-domains", 200, jsonList({domainJson(2, "b.test"), domainJson(3, "c.test")}));
        await(model.refresh());
        QCOMPARE(column(model, CustomDomainsModel::ExpandedRole), (QStringList{"false", "true"}));

        m_s->portal.on("GET /v1/custom-domains", 200, "[]");
        // Created while the list still has two rows, so it sees just the change to empty, expected
        // once for both removals.
        QSignalSpy empty(&model, &StoreListModel::isEmptyChanged);
        await(model.refresh());
        QVERIFY(model.isEmpty());
        QCOMPARE(empty.count(), 1);
    }

    // The model must not rely on ids being unique. Both records with id 1 get a row of their own,
    // and when the next reply holds that id once, the surplus row must go while the rest is
    // reordered.
    void repeatedIds()
    {
        m_s->portal.on("GET /v1/endpoints", 200,
                       jsonList({endpointJson(1, "a"), endpointJson(2, "b"), endpointJson(1, "a2"), endpointJson(3, "c")}));
        EndpointsModel model(*m_s->store);
        QAbstractItemModelTester tester(&model);
        await(model.refresh());
        QCOMPARE(column(model, EndpointsModel::HostnameRole), (QStringList{"a", "b", "a2", "c"}));
        m_s->portal.on("GET /v1/endpoints", 200, jsonList({endpointJson(3, "c"), endpointJson(1, "a")}));
        await(model.refresh());
        QCOMPARE(column(model, EndpointsModel::HostnameRole), (QStringList{"c", "a"}));
    }

    void copyURL()
    {
        m_s->portal.on("GET /v1/endpoints", 200,
                       jsonList({endpointJson(1, "a.via.velmor.dev"), endpointJson(2, "quick-fox.velmor.dev", R"({"ephemeral":true})")}));
        EndpointsModel model(*m_s->store);
        await(model.refresh());
        QClipboard *clipboard = QGuiApplication::clipboard();
        // The clipboard first holds HTML as well as text, so the formats check below can tell a
        // full replacement from one that changes only the text. setMimeData() takes ownership of
        // the object, so it is not deleted here.
        auto *before = new QMimeData;
        before->setHtml(QStringLiteral("<b>old</b>"));
        before->setText(QStringLiteral("old"));
        clipboard->setMimeData(before);

        model.copyURL(0);
        QCOMPARE(clipboard->text(), QStringLiteral("https://a.via.velmor.dev"));
        QCOMPARE(clipboard->mimeData()->formats(), QStringList{"text/plain"});
        model.copyURL(1);
        QCOMPARE(clipboard->text(), QStringLiteral("https://quick-fox.velmor.dev"));
    }

    void deleteEndpoint()
    {
        m_s->portal.on("GET /v1/endpoints", 200, jsonList({endpointJson(1, "a"), endpointJson(2, "b")}));
        EndpointsModel model(*m_s->store);
        await(model.refresh());

        // Row 1 holds id 2. The model methods take rows while the portal's path takes the id,
        // hence /v1/endpoints/2 below.
        model.requestDelete(1);
        QCOMPARE(column(model, EndpointsModel::ConfirmingDeleteRole), (QStringList{"false", "true"}));
        model.cancelDelete(1);
        QVERIFY(!model.isConfirmingDelete(1));
        // Asking and then cancelling must not send anything; only confirmDelete() contacts the
        // portal.
        QVERIFY(m_s->portal.requests("DELETE /v1/endpoints/2").isEmpty());

        m_s->portal.on("DELETE /v1/endpoints/2", 409, R"({"error":"in use by a running tunnel"})");
        model.requestDelete(1);
        // After a refusal the confirmation is closed, the portal's own message is kept for that
        // row, and the row stays.
        await(model.confirmDelete(1));
        QVERIFY(!model.isConfirmingDelete(1));
        QCOMPARE(model.deleteError(1), std::optional<QString>(QStringLiteral("in use by a running tunnel")));
        QCOMPARE(model.rowCount(), 2);
        model.closeDeleteError(1);
        // A closed error reads as empty text through the role, which is what a view gets to see.
        QCOMPARE(model.index(1).data(EndpointsModel::DeleteErrorRole).toString(), QString());

        m_s->portal.on("DELETE /v1/endpoints/2", 500, R"({"error":"try later"})");
        // requestDelete() is not called this time: confirmDelete() sends the request whether or
        // not the row was asking for confirmation.
        await(model.confirmDelete(1));
        QCOMPARE(model.deleteError(1), std::optional<QString>(QStringLiteral("try later")));
        model.closeDeleteError(1);

        m_s->portal.on("DELETE /v1/endpoints/2", 204, {});
        await(model.confirmDelete(1));
        // The registered list reply still names both endpoints, so the row can only vanish because
        // the deleted record is dropped locally, not because the list was loaded again.
        QCOMPARE(column(model, EndpointsModel::HostnameRole), QStringList{"a"});
        QVERIFY(!model.deleteError(0));
    }

    // A failure that never reached the portal shows the screen's own text, not the
    // store's older one.
    void deletionWithoutClientShowsTheFallback()
    {
        m_s->portal.on("GET /v1/endpoints", 200, jsonList({endpointJson(1, "a")}));
        m_s->portal.on("GET /v1/custom-domains", 200, jsonList({domainJson(5, "corp.example")}));
        EndpointsModel endpoints(*m_s->store);
        CustomDomainsModel domains(*m_s->store);
        await(m_s->store->refreshAll());
        // Plants a message in the store's lastError(). Without it, the test could not tell the
        // screen's own text from a stale one.
        m_s->portal.on("GET /v1/endpoints", 500, R"({"error":"an older failure"})");
        await(endpoints.refresh());
        QCOMPARE(m_s->store->lastError(), std::optional<QString>(QStringLiteral("an older failure")));

        m_s->session->logout();
        // Counted after the logout, so the comparison below covers the two deletions alone.
        const qsizetype sent = m_s->portal.requests().size();
        await(endpoints.confirmDelete(0));
        await(domains.confirmDelete(0));
        QCOMPARE(m_s->portal.requests().size(), sent);
        QCOMPARE(endpoints.deleteError(0), std::optional<QString>(QStringLiteral("Could not delete this permanent URL.")));
        // The domain's name in the text shows that the loaded row is still there after the logout.
        QCOMPARE(domains.deleteError(0), std::optional<QString>(QStringLiteral("Could not delete corp.example.")));
    }

    void deleteDomain()
    {
        m_s->portal.on("GET /v1/custom-domains", 200, jsonList({domainJson(5, "corp.example"), domainJson(6, "b.test")}));
        CustomDomainsModel model(*m_s->store);
        await(model.refresh());
        model.toggleExpanded(0);
        QCOMPARE(model.index(0).data(CustomDomainsModel::DeleteTitleRole).toString(), QStringLiteral("Delete corp.example?"));

        m_s->portal.on("DELETE /v1/custom-domains/5", 409,
                       R"({"error":"domain is still used by a permanent URL"})");
        model.requestDelete(0);
        await(model.confirmDelete(0));
        QCOMPARE(model.deleteError(0), std::optional<QString>(QStringLiteral("domain is still used by a permanent URL")));
        // Confirming and failing must not disturb the expansion set before the request.
        QVERIFY(model.isExpanded(0)); // the row stays as it was

        m_s->portal.on("DELETE /v1/custom-domains/5", 204, {});
        await(model.confirmDelete(0));
        QCOMPARE(column(model, CustomDomainsModel::DomainRole), QStringList{"b.test"});
        // Row 0 is now b.test. It must not inherit the open state of the deleted domain, which
        // would happen if expansion were kept by row number.
        QVERIFY(!model.isExpanded(0));
    }

    // Only the exact type "single" gives "Single"; anything else, "Single" in capitals included,
    // is captioned as a zone. An unknown status is shown as received, with the same icon as a
    // pending one.
    void domainCaptionsAndIcons_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("icon");
        QTest::newRow("single active") << "single" << "active" << "Single \u00b7 Active" << "emblem-ok-symbolic";
        QTest::newRow("zone pending") << "zone" << "pending" << "Zone \u00b7 Awaiting DNS verification" << "alarm-symbolic";
        QTest::newRow("other type issuing") << "wildcard" << "issuing" << "Zone \u00b7 Issuing certificate\u2026" << "alarm-symbolic";
        QTest::newRow("Single in capitals") << "Single" << "error" << "Zone \u00b7 Error" << "dialog-warning-symbolic";
        QTest::newRow("unknown status") << "single" << "suspended" << "Single \u00b7 suspended" << "alarm-symbolic";
    }
    void domainCaptionsAndIcons()
    {
        QFETCH(QString, type);
        QFETCH(QString, status);
        QFETCH(QString, caption);
        QFETCH(QString, icon);
        QCOMPARE(CustomDomainsModel::caption(domain(type, status)), caption);
        QCOMPARE(CustomDomainsModel::statusIconName(status), icon);
    }

    // Compares which colour channel dominates instead of exact values, so a shade may be adjusted
    // without touching the test. "issuing" must share the pending colour exactly.
    void statusColours()
    {
        const QColor active = CustomDomainsModel::statusColor(QStringLiteral("active"));
        const QColor error = CustomDomainsModel::statusColor(QStringLiteral("error"));
        const QColor pending = CustomDomainsModel::statusColor(QStringLiteral("pending"));
        QVERIFY(active.green() > active.red() && error.red() > error.green() && pending.red() > pending.blue());
        QCOMPARE(CustomDomainsModel::statusColor(QStringLiteral("issuing")), pending);
        QCOMPARE(CustomDomainsModel::statusColor(QStringLiteral("")), pending);
    }

    void instructions()
    {
        using I = CustomDomainsModel::Instructions;
        const QString delegate = QStringLiteral("Delegate these nameservers at your registrar:");
        const QString cname = QStringLiteral("Point a CNAME record at:");
        CustomDomain zone = domain(QStringLiteral("zone"), QStringLiteral("active"));
        zone.nameservers = QStringList{"ns3.x", "ns1.x", "ns2.x"};
        zone.cnameTarget = QStringLiteral("ignored.for.zones");
        // The nameservers keep the order in which they were given, ns3 before ns1, and a zone
        // ignores its CNAME target.
        QCOMPARE(CustomDomainsModel::instructions(zone), std::optional<I>(I{delegate, {"ns3.x", "ns1.x", "ns2.x"}}));
        // For a zone, a list that is present but empty counts the same as no list: there is
        // nothing to delegate, so no instructions are given.
        zone.nameservers = QStringList();
        QCOMPARE(CustomDomainsModel::instructions(zone), std::nullopt);
        zone.nameservers.reset();
        QCOMPARE(CustomDomainsModel::instructions(zone), std::nullopt);

        CustomDomain single = domain(QStringLiteral("single"), QStringLiteral("pending"));
        single.nameservers = QStringList{"ns1.x"};
        // A single domain ignores nameservers, so without a CNAME target it has no instructions.
        QCOMPARE(CustomDomainsModel::instructions(single), std::nullopt);
        single.cnameTarget = QStringLiteral("edge.velmor.dev");
        QCOMPARE(CustomDomainsModel::instructions(single), std::optional<I>(I{cname, {"edge.velmor.dev"}}));
        single.cnameTarget = QString(); // present but empty still names the record
        QCOMPARE(CustomDomainsModel::instructions(single), std::optional<I>(I{cname, {""}}));
    }
};

// The clipboard test needs a QGuiApplication, so the variant of this macro without a GUI would not
// do here.
QTEST_MAIN(ListModelsTest)
#include "tst_listmodels.moc"
