// The whole browser sign-in against the test portal, with the test as the browser, ending
// with the API key in the real Secret Service under the portal address (run through
// scripts/with-keyring); sign-out, a second portal address and a denied sign-in.
#include "Models/AppConfig.h"
#include "Services/KeychainStore.h"
#include "Support/BuildSettings.h"
#include "ViewModels/Session.h"

#include "Await.h"
#include "FreshConfig.h"
#include "PortalBrowser.h"
#include "TestPortal.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

class PortalSignInTest : public QObject {
    Q_OBJECT

    TestPortal m_portal;   // at the root
    TestPortal m_prefixed; // below /portal
    TestPortal m_denying;  // refuses every sign-in
    PortalBrowser m_browser;
    QTemporaryDir m_dir;
    std::unique_ptr<AppConfig> m_config;
    const KeychainStore m_keyring{BuildSettings::bundleIdentifier()}; // where the app keeps its keys

    QStringList addresses() const
    {
        return {m_portal.url(), m_prefixed.url(), m_prefixed.url() + u'/', m_denying.url()};
    }

    // What the app does at launch: a session over the real keyring.
    std::unique_ptr<Session> launch() { return std::make_unique<Session>(*m_config); }

    // Signs in through the browser; the key, or nothing when the sign-in failed.
    std::optional<QString> signIn(Session &session)
    {
        const QFuture<void> login = session.login();
        if (!session.isAuthenticating())
            qWarning("login() did not start");
        if (!waitFor(login))
            return std::nullopt;
        return session.lastError() ? std::nullopt : session.apiKey();
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("needs a session bus with a Secret Service: run through scripts/with-keyring");
        QVERIFY2(m_portal.start(), qPrintable(m_portal.errorString()));
        QVERIFY2(m_prefixed.start({"--base-path", "/portal"}), qPrintable(m_prefixed.errorString()));
        QVERIFY2(m_denying.start({"--deny-sign-ins"}), qPrintable(m_denying.errorString()));
    }

    void init()
    {
        for (const QString &address : addresses())
            QVERIFY(m_keyring.remove(address).ok());
        m_config = freshConfig(m_dir);
        m_browser.forget();
    }

    void signInKeepsTheKeyForThatAddress_data()
    {
        QTest::addColumn<bool>("prefixed");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("bare address") << false << "";
        QTest::newRow("path prefix") << true << "";
        QTest::newRow("path prefix with slash") << true << "/";
    }

    void signInKeepsTheKeyForThatAddress()
    {
        QFETCH(bool, prefixed);
        QFETCH(QString, suffix);
        TestPortal &portal = prefixed ? m_prefixed : m_portal;
        const QByteArray prefix = prefixed ? "/portal" : "";
        const QString address = portal.url() + suffix;
        m_config->setPortalURL(address);

        const qsizetype mark = portal.requests().size();
        auto session = launch();
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        const auto key = signIn(*session);
        QVERIFY2(key, qPrintable(session->lastError().value_or(QStringLiteral("no key"))));
        QVERIFY(key->startsWith(QLatin1String("vk_test_")));
        QVERIFY(!session->isAuthenticating());
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());
        QCOMPARE(session->account()->email, QStringLiteral("robin@example.test"));

        // The browser went to the portal's page below the address's path and was sent
        // back to the app's loopback listener, which answered it.
        QCOMPARE(m_browser.opened.size(), 1);
        QCOMPARE(m_browser.opened.first().path().toUtf8(), prefix + "/oauth/authorize");
        QCOMPARE(m_browser.authorizeStatus, 302);
        QCOMPARE(m_browser.redirectedTo.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(m_browser.callbackPage.contains("You're signed in to Velmor"));

        // The app signed in as itself; the code went to the token endpoint once, and the
        // new key fetched the account.
        const auto pages = portal.requests("GET", prefix + "/oauth/authorize", mark);
        QCOMPARE(pages.size(), 1);
        QCOMPARE(QUrlQuery(QString::fromUtf8(pages.first().query)).queryItemValue(QStringLiteral("client_id")),
                 QStringLiteral("velmor-macos"));
        const auto exchanges = portal.requests("POST", prefix + "/oauth/token", mark);
        QCOMPARE(exchanges.size(), 1);
        QCOMPARE(QUrlQuery(QString::fromUtf8(exchanges.first().body)).queryItemValue(QStringLiteral("client_id")),
                 QStringLiteral("velmor-macos"));
        QVERIFY(!exchanges.first().headers.contains("authorization"));
        const auto fetches = portal.requests("GET", prefix + "/v1/account", mark);
        QVERIFY(!fetches.isEmpty());
        QCOMPARE(fetches.constLast().headers.value("authorization"), "Bearer " + key->toUtf8());

        // In the Secret Service under the address exactly as written, and found again
        // at the next launch.
        QCOMPARE(m_keyring.read(address), key);
        const QString twin = suffix.isEmpty() ? address + u'/' : address.chopped(1);
        QVERIFY(!m_keyring.read(twin));
        auto relaunched = launch();
        QCOMPARE(relaunched->apiKey(), key);
        QCOMPARE(relaunched->accountStatus(), AccountStatus::checking());
        await(relaunched->refreshAccount());
        QCOMPARE(relaunched->accountStatus(), AccountStatus::signedIn());

        // Signing out removes it for good.
        QVERIFY(await(relaunched->logout()));
        QVERIFY(!m_keyring.read(address));
        QCOMPARE(launch()->accountStatus(), AccountStatus::signedOut());
    }

    void eachPortalAddressKeepsItsOwnKey()
    {
        m_config->setPortalURL(m_portal.url());
        auto session = launch();
        const auto first = signIn(*session);
        QVERIFY(first);

        m_config->setPortalURL(m_prefixed.url());
        await(session->reloadForCurrentPortal());
        QVERIFY(!session->hasAPIKey());
        QCOMPARE(session->accountStatus(), AccountStatus::signedOut());
        const auto second = signIn(*session);
        QVERIFY(second);
        QVERIFY(*second != *first);
        // Each portal knows only the key it issued.
        QVERIFY(await(PortalClient(QUrl(m_prefixed.url()), *first).account()).failure().is(Failure::Kind::server, 401));

        m_config->setPortalURL(m_portal.url());
        await(session->reloadForCurrentPortal());
        QCOMPARE(session->apiKey(), first);
        await(session->refreshAccount());
        QCOMPARE(session->accountStatus(), AccountStatus::signedIn());

        // Signing out at one address leaves the other signed in.
        QVERIFY(await(session->logout()));
        QVERIFY(!m_keyring.read(m_portal.url()));
        QCOMPARE(m_keyring.read(m_prefixed.url()), second);
        m_config->setPortalURL(m_prefixed.url());
        await(session->reloadForCurrentPortal());
        QCOMPARE(session->apiKey(), second);
    }

    void deniedSignInSavesNothing_data()
    {
        QTest::addColumn<QString>("earlierKey");
        QTest::newRow("signed out") << "";
        QTest::newRow("with an earlier key") << "vk_test_earlier";
    }

    void deniedSignInSavesNothing()
    {
        QFETCH(QString, earlierKey);
        const QString address = m_denying.url();
        m_config->setPortalURL(address);
        if (!earlierKey.isEmpty())
            QVERIFY(m_keyring.save(address, earlierKey).ok());
        const std::optional<QString> before = earlierKey.isEmpty() ? std::nullopt : std::optional(earlierKey);

        auto session = launch();
        QVERIFY(!signIn(*session));
        QCOMPARE(session->lastError(), std::optional<QString>(QStringLiteral("Sign-in was denied: The user denied the request")));
        QVERIFY(!session->isAuthenticating());
        QCOMPARE(session->apiKey(), before);
        QCOMPARE(m_keyring.read(address), before);

        QCOMPARE(m_browser.authorizeStatus, 302);
        QCOMPARE(QUrlQuery(m_browser.redirectedTo).queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
        QVERIFY(m_browser.callbackPage.contains("Sign-in was not completed"));
        QVERIFY(m_denying.requests("POST", "/oauth/token").isEmpty());
    }
};

QTEST_MAIN(PortalSignInTest)
#include "tst_portalsignin.moc"
