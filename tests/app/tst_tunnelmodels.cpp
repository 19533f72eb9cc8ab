// Tunnel definitions: their stored form, and the equality and running rule of the
// statuses and entries.
#include "Models/TunnelConfig.h"
#include "Models/TunnelLogEntry.h"
#include "Models/TunnelRequestLogEntry.h"
#include "Models/TunnelStatus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Parsing ignores letter case and QUuid compares by value, so this lower-case text equals the
// upper-case ids in the JSON below. Each decoding row that is expected to succeed has to carry
// this same UUID.
const QUuid someId = QUuid::fromString(QStringLiteral("6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b"));

// Malformed JSON yields a null document and then an empty object, so a typo in a test row looks
// just like a rejected tunnel. Rows that expect a rejection should therefore be well-formed apart
// from the one thing they test.
std::optional<TunnelConfig> decode(const QByteArray &json)
{
    return TunnelConfig::fromJson(QJsonDocument::fromJson(json).object());
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table, and the slot of
// the same name without the suffix runs once per row, reading its columns with QFETCH by name and
// type.
class TunnelModelsTest : public QObject {
    Q_OBJECT

private slots:
    // The raw strings are what gets stored, so changing one would make tunnels already saved
    // unreadable. The lookup is exact: "Port" gives no kind.
    void kindRawValues()
    {
        QCOMPARE(rawValue(TunnelKind::port), QStringLiteral("port"));
        QCOMPARE(rawValue(TunnelKind::folder), QStringLiteral("folder"));
        QCOMPARE(tunnelKind(QStringLiteral("folder")), TunnelKind::folder);
        QCOMPARE(tunnelKind(QStringLiteral("Port")), std::nullopt);
        // Adding a kind or moving port from the front of the list fails here.
        QCOMPARE(std::size(allTunnelKinds), size_t(2));
        QCOMPARE(allTunnelKinds[0], TunnelKind::port);
    }

    void encodesFiveKeysWithUpperCaseId()
    {
        const TunnelConfig c{someId, QStringLiteral("Blog"), TunnelKind::folder, QStringLiteral("~/Sites/blog"),
                             QStringLiteral("blog.velmor.dev")};
        const QJsonObject o = c.toJson();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in
        // field order.
        QCOMPARE(o.keys(), (QStringList{"hostname", "id", "kind", "name", "target"}));
        // QUuid's own toString() gives lower case, so the encoder has to convert to upper case and
        // leave out the braces.
        QCOMPARE(o.value("id").toString(), QStringLiteral("6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B"));
        QCOMPARE(o.value("kind").toString(), QStringLiteral("folder"));
        QCOMPARE(TunnelConfig::fromJson(o), c);
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        const QByteArray id = R"("id":"6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B")";
        // Puts the valid id in front of the given members, so that a failing row fails because of
        // those members and not because of the id.
        const auto rec = [&](const QByteArray &rest) { return "{" + id + "," + rest + "}"; };
        QTest::newRow("port, temporary URL")
            << rec(R"("name":"Web","kind":"port","target":"3000","hostname":"")") << true;
        QTest::newRow("lower-case id") << QByteArray(R"({"id":"6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b",)"
                                                     R"("name":"Web","kind":"port","target":"3000","hostname":""})")
                                       << true;
        QTest::newRow("sixth key ignored")
            << rec(R"("name":"Web","kind":"port","target":"3000","hostname":"","color":"red")") << true;
        QTest::newRow("kind in other case") << rec(R"("name":"Web","kind":"Port","target":"3000","hostname":"")")
                                            << false;
        QTest::newRow("unknown kind") << rec(R"("name":"Web","kind":"ssh","target":"3000","hostname":"")") << false;
        // An empty hostname is valid, as in the first row, but the key itself must be there.
        QTest::newRow("no hostname") << rec(R"("name":"Web","kind":"port","target":"3000")") << false;
        QTest::newRow("null name") << rec(R"("name":null,"kind":"port","target":"3000","hostname":"")") << false;
        // 3000 without quotes is refused and not converted to "3000".
        QTest::newRow("target as number") << rec(R"("name":"Web","kind":"port","target":3000,"hostname":"")")
                                          << false;
        QTest::newRow("id not a UUID")
            << QByteArray(R"({"id":"nope","name":"Web","kind":"port","target":"3000","hostname":""})") << false;
        // QUuid::fromString accepts braces, so the decoder needs a stricter check than a
        // successful parse.
        QTest::newRow("id in braces")
            << QByteArray(R"({"id":"{6F1C2B8E-3D4A-4E5F-9A0B-1C2D3E4F5A6B}","name":"Web","kind":"port",)"
                          R"("target":"3000","hostname":""})")
            << false;
    }

    // After the first comparison a rejected row has nothing left to check. Rows that decode share
    // one set of expectations, so a new one must also use kind port and target 3000.
    void decoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        const auto c = decode(json);
        QCOMPARE(c.has_value(), decodes);
        if (!c)
            return;
        QCOMPARE(c->id, someId);
        QCOMPARE(c->kind, TunnelKind::port);
        QCOMPARE(c->target, QStringLiteral("3000"));
        // Written back: the same five keys and values, nothing else.
        const QJsonObject again = c->toJson();
        // For the row with a sixth key this shows that "color" is dropped and not carried through.
        QCOMPARE(again.size(), 5);
        QCOMPARE(again.value("hostname").toString(), QString());
        QCOMPARE(TunnelConfig::fromJson(again), c);
    }

    // Each step starts again from a copy of a and changes a single field, so an inequality can
    // only come from that field.
    void configEquality()
    {
        const TunnelConfig a{someId, "A", TunnelKind::port, "3000", ""};
        TunnelConfig b = a;
        QVERIFY(a == b);
        b.hostname = "x.velmor.dev";
        QVERIFY(a != b);
        b = a;
        b.id = QUuid::createUuid();
        QVERIFY(a != b);
        b = a;
        b.kind = TunnelKind::folder;
        QVERIFY(a != b);
    }

    void statusEquality_data()
    {
        QTest::addColumn<TunnelStatus>("a");
        QTest::addColumn<TunnelStatus>("b");
        QTest::addColumn<bool>("equal");
        // QString() inside the optional still counts as a hint that is present, so it differs from
        // std::nullopt.
        QTest::newRow("failed: no hint vs empty hint")
            << TunnelStatus::failed("m", std::nullopt) << TunnelStatus::failed("m", QString()) << false;
        QTest::newRow("failed: same hint") << TunnelStatus::failed("m", "h") << TunnelStatus::failed("m", "h") << true;
        QTest::newRow("failed: other message")
            << TunnelStatus::failed("m", std::nullopt) << TunnelStatus::failed("n", std::nullopt) << false;
        QTest::newRow("reconnecting: other attempt")
            << TunnelStatus::reconnecting(1) << TunnelStatus::reconnecting(2) << false;
        QTest::newRow("stopped vs connecting") << TunnelStatus::stopped() << TunnelStatus::connecting() << false;
        QTest::newRow("online: same") << TunnelStatus::online("u", "h", "f") << TunnelStatus::online("u", "h", "f")
                                      << true;
        QTest::newRow("online: other forward")
            << TunnelStatus::online("u", "h", "f") << TunnelStatus::online("u", "h", "g") << false;
        QTest::newRow("waiting: other port")
            << TunnelStatus::waitingForService("3000") << TunnelStatus::waitingForService("3001") << false;
        // Payload fields of other cases never make two cases equal.
        QTest::newRow("waiting vs stopped") << TunnelStatus::waitingForService("") << TunnelStatus::stopped() << false;
    }

    void statusEquality()
    {
        QFETCH(TunnelStatus, a);
        QFETCH(TunnelStatus, b);
        QFETCH(bool, equal);
        // Comparing the result with the expected flag lets one body cover equal and unequal rows.
        QCOMPARE(a == b, equal);
    }

    // Only stopped and failed count as not running; waiting for the local service and reconnecting
    // do.
    void running_data()
    {
        QTest::addColumn<TunnelStatus>("status");
        QTest::addColumn<bool>("running");
        QTest::newRow("stopped") << TunnelStatus::stopped() << false;
        QTest::newRow("connecting") << TunnelStatus::connecting() << true;
        QTest::newRow("waiting") << TunnelStatus::waitingForService("3000") << true;
        QTest::newRow("online") << TunnelStatus::online("https://a", "a", "localhost:3000") << true;
        // The attempt number plays no part, not even when it is 0.
        QTest::newRow("reconnecting") << TunnelStatus::reconnecting(0) << true;
        QTest::newRow("failed") << TunnelStatus::failed("anything", "hint") << false;
    }

    void running()
    {
        QFETCH(TunnelStatus, status);
        QFETCH(bool, running);
        QCOMPARE(status.isRunning(), running);
    }

    // Log lines can repeat word for word, so make() has to give each entry something of its own
    // beyond level and text. For request entries a different id alone is enough to make two
    // otherwise identical ones unequal.
    void entriesFromIdenticalLinesDiffer()
    {
        const auto a = TunnelLogEntry::make(TunnelLogLevel::info, "same");
        const auto b = TunnelLogEntry::make(TunnelLogLevel::info, "same");
        QVERIFY(a != b);
        QVERIFY(a == a);
        TunnelRequestLogEntry r{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), "GET", "/", 200, 3};
        TunnelRequestLogEntry s = r;
        QVERIFY(r == s);
        s.id = QUuid::createUuid();
        QVERIFY(r != s);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TunnelModelsTest)
#include "tst_tunnelmodels.moc"
