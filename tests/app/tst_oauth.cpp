// Browser sign-in: the authorize address, the callback checks and the token exchange.
// The test registers itself as the browser and the portal is a local stub.
#include "Services/OAuthLogin.h"

#include "Await.h"
#include "Browser.h"
#include "HttpStub.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QTest>
#include <QUrlQuery>

// Plays all the parts around OAuthLogin::login. Qt's URL handler records the authorize address
// instead of starting a browser, redirect sends the callback request to the port named in that
// address, and an HttpStub answers the token request. A sign-in test calls login, takes the
// address with authorizeURL, sends the callback and awaits the future last, because the sign-in
// cannot end before its callback has arrived. The recorded addresses are shared state, so init
// empties them before each test and data row.
class FakeBrowser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Qt calls this slot by name through the meta-object system, so the name must match the "open"
    // string given to setUrlHandler.
    void open(const QUrl &url) { opened.append(url); }
};

namespace {

// Splits before decoding, so an encoded ampersand stays inside its value: "code=a%26b" gives code
// = "a&b". Only values are decoded, a plus sign stays a plus, and a repeated name keeps its last
// value.
QMap<QString, QString> formFields(const QByteArray &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        fields.insert(QString::fromUtf8(pair.left(eq)), QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1))));
    }
    return fields;
}

} // namespace

class OAuthTest : public QObject {
    Q_OBJECT

    FakeBrowser m_browser;

    // Waits for the authorize page to be opened; empty URL when it never is.
    QUrl authorizeURL()
    {
        // qWaitFor keeps the event loop running between checks, which lets the sign-in go on and
        // the handler be called.
        if (!QTest::qWaitFor([this] { return !m_browser.opened.isEmpty(); }, 10000))
            return {};
        // Taking the address out of the list lets a test with two sign-ins read each one's own
        // address in turn.
        return m_browser.opened.takeFirst();
    }

    // The browser follows the redirect with this query.
    static QByteArray redirect(const QUrl &authorize, const QByteArray &query)
    {
        // The port the sign-in listens on is known to the test only through redirect_uri, so it is
        // read from there.
        const QUrl redirectURI(QUrlQuery(authorize).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        Browser browser(redirectURI.port());
        if (!browser.connected())
            return {};
        // An empty query drops the question mark too, giving "GET /callback HTTP/1.1". The blank
        // line at the end completes the request.
        browser.send("GET /callback" + (query.isEmpty() ? QByteArray() : "?" + query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return browser.response();
    }

    static QByteArray stateOf(const QUrl &authorize)
    {
        return QUrlQuery(authorize).queryItemValue(QStringLiteral("state")).toLatin1();
    }

private slots:
    void initTestCase()
    {
        // Both schemes go to the same object, so neither kind of address reaches a real browser
        // during the run.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
    }
    void cleanupTestCase()
    {
        // The registration is process-wide and points at m_browser, so it has to end before the
        // test object is destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    void init() { m_browser.opened.clear(); }

    // The suffix is what the user's address ends with, the prefix what must precede the OAuth
    // paths. "/portal/" must lead to "/portal/oauth/token", without a doubled slash.
    void fullSignIn_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("prefix");
        QTest::newRow("bare address") << "" << QByteArray();
        QTest::newRow("trailing slash") << "/" << QByteArray();
        QTest::newRow("path prefix") << "/portal" << QByteArray("/portal");
        QTest::newRow("path prefix with slash") << "/portal/" << QByteArray("/portal");
    }

    void fullSignIn()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, prefix);
        HttpStub portal;
        portal.on("POST " + prefix + "/oauth/token", 200, R"({"access_token":"vk_live_123","token_type":"bearer"})");

        auto login = OAuthLogin::login(portal.baseURL() + suffix);
        const QUrl authorize = authorizeURL();
        QVERIFY(authorize.isValid());
        QCOMPARE(authorize.path().toLatin1(), prefix + "/oauth/authorize");

        // queryItems keeps the order of the address, so the comparison below catches an extra,
        // absent or moved parameter.
        const auto items = QUrlQuery(authorize).queryItems(QUrl::FullyDecoded);
        QStringList names;
        for (const auto &item : items)
            names.append(item.first);
        QCOMPARE(names, (QStringList{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                     "code_challenge_method", "state"}));
        const QUrlQuery query(authorize);
        QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), QStringLiteral("velmor-macos"));
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue(QStringLiteral("scope")), QStringLiteral("cli"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters with one padding
        // sign, so 43 without it.
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
        QCOMPARE(query.queryItemValue(QStringLiteral("state")).size(), 32);
        // The redirect address stands unencoded in the query.
        const QString redirectURI = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
        // Searches the encoded address itself, since reading the value through QUrlQuery would
        // hide any percent-encoding. The closing "&" holds because other parameters follow.
        QVERIFY(authorize.toEncoded().contains("redirect_uri=" + redirectURI.toLatin1() + "&"));
        QVERIFY(redirectURI.startsWith(QLatin1String("http://127.0.0.1:")));
        QVERIFY(redirectURI.endsWith(QLatin1String("/callback")));

        const QByteArray page = redirect(authorize, "code=the-code&state=" + stateOf(authorize));
        QVERIFY(page.contains("You're signed in to Velmor"));

        const auto result = await(login);
        // The message may be evaluated even when the check holds, so failure() is read only for a
        // failed result.
        QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.failure().message()));
        QCOMPARE(result.value().apiKey, QStringLiteral("vk_live_123"));

        const auto tokenRequests = portal.requests("POST " + prefix + "/oauth/token");
        QCOMPARE(tokenRequests.size(), 1);
        const auto &token = tokenRequests.first();
        QCOMPARE(token.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(!token.headers.contains("authorization"));
        const auto fields = formFields(token.body);
        // Exactly the five fields checked below; one more name would fail here.
        QCOMPARE(fields.keys().size(), 5);
        QCOMPARE(fields.value(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
        QCOMPARE(fields.value(QStringLiteral("code")), QStringLiteral("the-code"));
        QCOMPARE(fields.value(QStringLiteral("redirect_uri")), redirectURI);
        QCOMPARE(fields.value(QStringLiteral("client_id")), QStringLiteral("velmor-macos"));
        const QString verifier = fields.value(QStringLiteral("code_verifier"));
        QCOMPARE(verifier.size(), 43);
        // Ties the two requests together: hashing the verifier sent to the portal must give the
        // challenge that was in the authorize address.
        QCOMPARE(OAuthLogin::codeChallenge(verifier), query.queryItemValue(QStringLiteral("code_challenge")));
    }

    // Runs two sign-ins at once. Taking an address after each login call keeps the pairs apart,
    // and each callback then goes to the port in its own address.
    void freshValuesEachTime()
    {
        HttpStub portal;
        auto first = OAuthLogin::login(portal.baseURL());
        const QUrl a = authorizeURL();
        auto second = OAuthLogin::login(portal.baseURL());
        const QUrl b = authorizeURL();
        // If no address was opened at all, both states are empty and equal, so that fails here as
        // well.
        QVERIFY(stateOf(a) != stateOf(b));
        QVERIFY(QUrlQuery(a).queryItemValue(QStringLiteral("code_challenge")) != QUrlQuery(b).queryItemValue(QStringLiteral("code_challenge")));
        // An error callback ends a waiting sign-in even without a state, so neither future is left
        // pending.
        redirect(a, "error=x");
        redirect(b, "error=x");
        QVERIFY(!await(first).ok() && !await(second).ok());
    }

    void callbackChecks_data()
    {
        QTest::addColumn<QByteArray>("query"); // STATE stands for the right state
        QTest::addColumn<QString>("message");

        // Shows the order of the checks: error first, then state, then code. The wrong state here
        // must not hide the denial.
        QTest::newRow("denied beats a wrong state") << QByteArray("error=access_denied&state=wrong") << "Sign-in was denied: access_denied";
        // The description wins over the error code, and its plus sign is read as a space.
        QTest::newRow("denied with reason") << QByteArray("error=access_denied&error_description=Not+today&state=STATE") << "Sign-in was denied: Not today";
        QTest::newRow("no state") << QByteArray("code=c") << "Sign-in response did not match the original request.";
        QTest::newRow("wrong state") << QByteArray("code=c&state=wrong") << "Sign-in response did not match the original request.";
        QTest::newRow("no query") << QByteArray() << "Sign-in response did not match the original request.";
        QTest::newRow("no code") << QByteArray("state=STATE") << "Sign-in response was missing an authorization code.";
    }

    void callbackChecks()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, message);
        HttpStub portal;
        auto login = OAuthLogin::login(portal.baseURL());
        const QUrl authorize = authorizeURL();
        // The state exists only once login has opened its address, so it cannot be part of the
        // data rows. The match is case-sensitive and leaves the lower-case "state" alone.
        query.replace("STATE", stateOf(authorize));
        redirect(authorize, query);
        const auto result = await(login);
        QVERIFY(!result.ok());
        QCOMPARE(result.failure().kind(), Failure::Kind::login);
        QCOMPARE(result.failure().message(), message);
        QVERIFY(portal.requests().isEmpty()); // no code was exchanged
    }

    void tokenReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // "*decoding": a decoding failure

        QTest::newRow("error body verbatim") << 400 << QByteArray(R"({"error":"invalid_grant"})") << R"({"error":"invalid_grant"})";
        QTest::newRow("empty body") << 500 << QByteArray() << "";
        // The byte 0xff cannot occur in UTF-8, so the body cannot be shown as text and the status
        // is named instead.
        QTest::newRow("not UTF-8") << 400 << QByteArray("\xff\xfe") << "portal returned status 400";
        QTest::newRow("no access token") << 200 << QByteArray("{}") << "*decoding";
        QTest::newRow("empty access token") << 200 << QByteArray(R"({"access_token":""})") << "Portal did not return an API key";
        // The message column is not used for this row; tokenReplies returns before comparing it.
        QTest::newRow("empty code counts as a code") << 200 << QByteArray(R"({"access_token":"k"})") << "";
    }

    void tokenReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        HttpStub portal;
        portal.on("POST /oauth/token", status, body);
        auto login = OAuthLogin::login(portal.baseURL());
        const QUrl authorize = authorizeURL();
        // The branch hangs on the row's name: renamed, the row would send "code=c" and then be
        // expected to fail.
        const bool emptyCode = QByteArray(QTest::currentDataTag()).startsWith("empty code");
        redirect(authorize, (emptyCode ? "code=" : "code=c") + QByteArray("&state=") + stateOf(authorize));
        const auto result = await(login);
        if (emptyCode) {
            QVERIFY(result.ok());
            QCOMPARE(formFields(portal.requests().first().body).value(QStringLiteral("code")), QString());
            return;
        }
        QVERIFY(!result.ok());
        // Only the kind is compared for decoding failures, not their wording.
        if (message == u"*decoding")
            QCOMPARE(result.failure().kind(), Failure::Kind::decoding);
        else
            QCOMPARE(result.failure().message(), message);
    }

    void formValuesAreFullyEncoded()
    {
        HttpStub portal;
        portal.on("POST /oauth/token", 200, R"({"access_token":"k"})");
        auto login = OAuthLogin::login(portal.baseURL());
        const QUrl authorize = authorizeURL();
        // A code that would inject its own form fields if sent raw.
        redirect(authorize, "code=a%2Bb%26client_id%3Devil%20%C3%A9&state=" + stateOf(authorize));
        QVERIFY(await(login).ok());
        const QByteArray body = portal.requests().first().body;
        // The callback's code decodes to "a+b&client_id=evil é" and must be encoded again in full.
        // The final "&" shows that the value ends there.
        QVERIFY2(body.contains("code=a%2Bb%26client_id%3Devil%20%C3%A9&"), body.constData());
        QCOMPARE(formFields(body).value(QStringLiteral("client_id")), QStringLiteral("velmor-macos"));
    }

    void invalidPortalAddress_data()
    {
        QTest::addColumn<QString>("portal");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "https://bad host";
    }

    void invalidPortalAddress()
    {
        QFETCH(QString, portal);
        const auto result = await(OAuthLogin::login(portal));
        QVERIFY(!result.ok());
        QCOMPARE(result.failure().message(), QStringLiteral("Invalid portal URL"));
        // Lets queued events run, so an address opened late would be in the list before it is
        // checked.
        QTest::qWait(0);
        QVERIFY(m_browser.opened.isEmpty());
    }

    // fullSignIn uses codeChallenge itself to check the challenge; this known pair checks that
    // function independently.
    void challengeOfKnownVerifier()
    {
        // RFC 7636, appendix B.
        QCOMPARE(OAuthLogin::codeChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
                 QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }
};

// Q_OBJECT classes declared in a .cpp file need the moc output included at the end.
QTEST_MAIN(OAuthTest)
#include "tst_oauth.moc"
