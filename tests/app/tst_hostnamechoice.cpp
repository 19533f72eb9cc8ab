// HostnameChoice's label rule and resolution, and the hostname field over a store.
#include "ViewModels/HostnameChoice.h"
#include "ViewModels/HostnameFieldModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FakeKeychain.h"
#include "FreshConfig.h"
#include "HttpStub.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The expected messages are spelled out here rather than read from HostnameChoice, so a changed
// wording there fails the rows below. subdomainText is expected when no custom domain is chosen,
// hostText when one is.
const QString base = QStringLiteral("velmor.dev");
const QString subdomainText = QStringLiteral("Subdomain may only contain lowercase letters, numbers, and hyphens.");
const QString hostText = QStringLiteral("Host may only contain lowercase letters, numbers, and hyphens.");
const QString emptyText = QStringLiteral("Please enter a subdomain.");

// Gives one JSON object without list brackets; field() joins several with commas and adds the
// brackets. The name and status go in unescaped, so they must not contain a quote or a backslash.
QByteArray domain(qint64 id, const QByteArray &name, const QByteArray &status)
{
    // The id is a bare number, while the quotes around the name and the status sit at the ends of
    // the neighbouring raw strings. Moving a split point easily leaves a quote unpaired.
    return R"({"id":)" + QByteArray::number(id) + R"(,"domain":")" + name + R"(","domain_type":"zone","status":")"
        + status + R"(","stage":"","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
}

} // namespace

// Tests the hostname logic first as a plain value (label rule, resolution, equality) and then
// through HostnameFieldModel, whose domain list comes from a PortalStore that talks to a stub
// server. Qt Test calls a slot once for each row of the slot with the same name plus "_data". The
// slots share no state, so they can be run singly or reordered.
class HostnameChoiceTest : public QObject {
    Q_OBJECT

private slots:
    // Together the rows pin the rule: lowercase ASCII letters, digits and hyphens, at least one
    // character, and no hyphen in front. Hyphens at the end or doubled are accepted.
    void labels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("valid");
        QTest::newRow("letters") << "myapp" << true;
        QTest::newRow("starts with a digit") << "1app" << true;
        QTest::newRow("trailing hyphen") << "app-" << true;
        QTest::newRow("double hyphen") << "my--app" << true;
        // Length alone does not reject a label, at least up to 100 characters.
        QTest::newRow("100 letters") << QString(100, u'a') << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading hyphen") << "-app" << false;
        QTest::newRow("upper case") << "MyApp" << false;
        QTest::newRow("dot") << "my.app" << false;
        QTest::newRow("underscore") << "my_app" << false;
        QTest::newRow("space inside") << "my app" << false;
        // This row and the next guard against Unicode-aware checks: QChar::isLetter accepts the
        // accented letter and QChar::isDigit the full-width one, yet neither is ASCII.
        QTest::newRow("accented") << QStringLiteral("caf\u00e9") << false;
        QTest::newRow("full-width digit") << QStringLiteral("\uff11app") << false;
        // A character beyond U+FFFF is held as two UTF-16 units in a QString, so a check that
        // walks unit by unit meets two surrogates here, not a letter.
        QTest::newRow("astral letter") << QStringLiteral("a\U0001D41A") << false;
    }
    void labels()
    {
        QFETCH(QString, label);
        QFETCH(bool, valid);
        QCOMPARE(HostnameChoice::isValidLabel(label), valid);
    }

    // A row with a hostname expects success and its error column is not compared; a row with an
    // empty hostname expects failure with exactly that error.
    void resolve_data()
    {
        QTest::addColumn<QVariant>("customDomain"); // invalid: none
        QTest::addColumn<QString>("subdomain");
        QTest::addColumn<QString>("hostname"); // empty: failure
        QTest::addColumn<QString>("error");
        const QVariant none;
        const QVariant custom(QStringLiteral("Example.ORG"));
        QTest::newRow("base") << none << "app" << "app.via.velmor.dev" << "";
        QTest::newRow("base, spaces and tabs around") << none << " \tapp \t" << "app.via.velmor.dev" << "";
        // U+00A0 and U+2003 are space separators too, so trimming has to cover more than the ASCII
        // space and tab.
        QTest::newRow("base, no-break space around") << none << QStringLiteral("\u00a0app\u2003") << "app.via.velmor.dev" << "";
        QTest::newRow("base, empty") << none << "" << "" << emptyText;
        QTest::newRow("base, only spaces") << none << "   " << "" << emptyText;
        QTest::newRow("base, upper case") << none << "App" << "" << subdomainText;
        // Line breaks are deliberately outside the trimming: "app\n" keeps its break and fails the
        // label rule. QString::trimmed() would strip it and turn this row into a success.
        QTest::newRow("base, line break at the end") << none << "app\n" << "" << subdomainText;
        // A lone line break survives trimming, so the text is not empty and gets the label message
        // instead of emptyText.
        QTest::newRow("base, only a line break") << none << "\n" << "" << subdomainText;
        QTest::newRow("base, 100 letters") << none << QString(100, u'x') << QString(100, u'x') + ".via.velmor.dev" << "";
        QTest::newRow("custom, label") << custom << "www" << "www.Example.ORG" << "";
        // With a custom domain an empty subdomain is valid and gives the domain itself, with no
        // dot in front; without one it is an error.
        QTest::newRow("custom, empty is the bare domain") << custom << "" << "Example.ORG" << "";
        QTest::newRow("custom, only spaces is the bare domain") << custom << " \t " << "Example.ORG" << "";
        QTest::newRow("custom, upper case") << custom << "WWW" << "" << hostText;
        QTest::newRow("custom, line break") << custom << "www\r\n" << "" << hostText;
        QTest::newRow("custom, hyphen first") << custom << "-www" << "" << hostText;
    }
    void resolve()
    {
        QFETCH(QVariant, customDomain);
        QFETCH(QString, subdomain);
        QFETCH(QString, hostname);
        QFETCH(QString, error);
        HostnameChoice choice;
        // Assigning toString() for an invalid variant would set an empty custom domain, which is a
        // different choice from having none.
        if (customDomain.isValid())
            choice.customDomain = customDomain.toString();
        choice.subdomain = subdomain;
        const HostnameResolution result = choice.resolve(base);
        // QCOMPARE leaves the function on a mismatch, so the branch below only asks for the
        // hostname or the error that the row expects.
        QCOMPARE(result.ok(), !hostname.isEmpty());
        if (result.ok())
            QCOMPARE(result.hostname(), hostname);
        else
            QCOMPARE(result.error().message, error);
        QCOMPARE(choice.subdomain, subdomain); // resolving trims a copy only
    }

    // Only the subdomain is trimmed and checked. The base goes in after ".via." with its spaces
    // and capitals intact.
    void baseDomainIsUsedAsItStands()
    {
        const HostnameChoice choice{std::nullopt, QStringLiteral("a")};
        QCOMPARE(choice.resolve(QStringLiteral(" Odd.Base ")).hostname(), QStringLiteral("a.via. Odd.Base "));
    }

    void equality()
    {
        const HostnameChoice plain{std::nullopt, QStringLiteral("a")};
        // The extra parentheses keep the commas inside the braces from being taken as macro
        // argument separators.
        QVERIFY(plain == (HostnameChoice{std::nullopt, QStringLiteral("a")}));
        QVERIFY(plain != (HostnameChoice{QString(), QStringLiteral("a")})); // absent differs from an empty text
        QVERIFY(plain != (HostnameChoice{std::nullopt, QStringLiteral("A")}));
    }

    // The field over a store whose lists come from a local portal.
    void field()
    {
        // Locals are destroyed in reverse order, so the field goes before the store, the store
        // before the session, and the directory last.
        QTemporaryDir dir;
        auto config = freshConfig(dir);
        HttpStub portal;
        config->setPortalURL(portal.baseURL());
        auto keys = std::make_shared<FakeKeychain>();
        // The slot is built from the portal address, so the address must be set first. The service
        // name must also match the one given to the KeychainStore below, or the key lies in
        // another slot.
        keys->items.insert(FakeKeychain::slot(QStringLiteral("dev.velmor.Velmor"), config->portalURL()), "vk_field");
        Session session(*config, KeychainStore(QStringLiteral("dev.velmor.Velmor"), keys), Session::Clock());
        PortalStore store(session);
        HostnameFieldModel field(store);

        // Nothing has been loaded yet, so the field must already work from the store's own base
        // domain.
        const QString fallback = store.tunnelBaseDomain();
        QCOMPARE(field.domainEntries(), QStringList{fallback + " (Velmor)"});
        QCOMPARE(field.domainIndex(), 0);
        QCOMPARE(field.placeholder(), QStringLiteral("my-app"));
        QCOMPARE(field.suffix(), ".via." + fallback);
        QVERIFY(!field.customDomainSelected());

        // Only the exact status "active" is shown without a suffix; "error" and the capitalised
        // "Active" both come out as "(pending)" in the entries.
        portal.on("GET /v1/custom-domains", 200,
                  "[" + domain(1, "a.org", "active") + "," + domain(2, "b.org", "pending") + "," + domain(3, "c.org", "error")
                      + "," + domain(4, "d.org", "Active") + "]");
        portal.on("GET /v1/endpoints", 200, "[]");
        portal.on("GET /v1/endpoint-options", 200,
                  R"({"tunnel_base_domain":"tunnels.example","stable_hostname_price":5,"custom_domain_price":2.5})");
        portal.on("GET /v1/payment-methods", 200, R"({"has_payment_method":true})");
        QSignalSpy entries(&field, &HostnameFieldModel::domainEntriesChanged);
        QSignalSpy suffixes(&field, &HostnameFieldModel::suffixChanged);
        await(store.loadEndpointCreationContext());
        // The counts are lower bounds, so additional notifications during loading do not fail the
        // test.
        QVERIFY(entries.count() >= 2);
        QVERIFY(suffixes.count() >= 1);
        QCOMPARE(field.domainEntries(), (QStringList{"tunnels.example (Velmor)", "a.org", "b.org (pending)",
                                                     "c.org (pending)", "d.org (pending)"}));
        QCOMPARE(field.suffix(), QStringLiteral(".via.tunnels.example"));

        field.setSubdomain(QStringLiteral(" Typed "));
        // Entry 0 is the base domain, so entry 3 is the third custom domain, c.org. Its "error"
        // status does not stop it from being chosen.
        field.setDomainIndex(3);
        // The field keeps the typed text raw, spaces and capital included; trimming and checking
        // belong to HostnameChoice::resolve().
        QCOMPARE(field.choice(), (HostnameChoice{QStringLiteral("c.org"), QStringLiteral(" Typed ")}));
        QCOMPARE(field.placeholder(), QStringLiteral("optional"));
        QCOMPARE(field.suffix(), QStringLiteral(".c.org"));
        QVERIFY(field.customDomainSelected());

        field.setDomainIndex(0);
        QCOMPARE(field.choice(), (HostnameChoice{std::nullopt, QStringLiteral(" Typed ")}));
        QCOMPARE(field.suffix(), QStringLiteral(".via.tunnels.example"));

        // A chosen domain that leaves the store's list stays chosen, with no entry shown.
        field.setDomainIndex(1);
        portal.on("GET /v1/custom-domains", 200, "[" + domain(2, "b.org", "pending") + "]");
        await(store.refreshCustomDomains());
        // The choice is held by name, not by position. Entry 1 is now b.org, so a kept index would
        // silently switch the user to another domain.
        QCOMPARE(field.domainIndex(), -1);
        QCOMPARE(field.choice().customDomain, std::optional<QString>(QStringLiteral("a.org")));
        QCOMPARE(field.suffix(), QStringLiteral(".a.org"));
    }
};

QTEST_GUILESS_MAIN(HostnameChoiceTest)
#include "tst_hostnamechoice.moc"
