// The sign-in callback listener: what the browser gets back and what the sign-in sees.
#include "Services/LoopbackCallbackServer.h"

#include "Await.h"
#include "Browser.h"

#include <QPointer>
#include <QTest>

#include <memory>

namespace {

// The complete body, with no newline after the last tag. It is 247 bytes (56 + 86 + 91 + 14 over
// its four lines), so a change of wording here also changes the Content-Length expected in both
// reply tests.
const QByteArray successPage =
    "<!DOCTYPE html><html><head><title>Velmor</title></head>\n"
    "<body style=\"font-family:-apple-system,sans-serif;text-align:center;margin-top:15vh\">\n"
    "<h2>You're signed in to Velmor</h2><p>You can close this window and return to the app.</p>\n"
    "</body></html>";

// Keeps a missing parameter apart from an empty one, which a plain QString comparison would blur:
// no value gives "<absent>", while "code=" gives "".
QString shown(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("<absent>");
}

} // namespace

class LoopbackTest : public QObject {
    Q_OBJECT

private slots:
    void exactReplyAndParameters()
    {
        LoopbackCallbackServer server;
        // The port is only known once start() returns, and the browser has to be pointed at that
        // number.
        const auto port = server.start();
        QVERIFY(port.ok());
        QVERIFY(port.value() != 0);

        auto wait = server.waitForCallback(300);
        Browser browser(port.value());
        QVERIFY(browser.connected());
        browser.send("GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

        // The reply is compared as one piece, so the order of the headers, the line ends and the
        // blank line before the body are all fixed by this test.
        QCOMPARE(browser.response(),
                 "HTTP/1.1 200 OK\r\n"
                 "Content-Type: text/html; charset=utf-8\r\n"
                 "Content-Length: 247\r\n"
                 "Connection: close\r\n"
                 "\r\n"
                 + successPage);
        const auto outcome = await(wait);
        QVERIFY(outcome.ok());
        QCOMPARE(shown(outcome.value().code), QStringLiteral("abc"));
        QCOMPARE(shown(outcome.value().state), QStringLiteral("xyz"));
        QVERIFY(!outcome.value().error && !outcome.value().errorDescription);
        // The wait is over: no further connection is taken.
        QVERIFY(!server.isListening());
    }

    void query_data()
    {
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorDescription");

        const QString absent = QStringLiteral("<absent>");
        // Only the query matters: POST, another path and HTTP/1.0 give the same result as the
        // usual request.
        QTest::newRow("other path and method") << QByteArray("POST /elsewhere?code=abc&state=xyz HTTP/1.0") << "abc" << "xyz" << absent << absent;
        // Both spellings of a blank are decoded: "User+denied%20it" becomes "User denied it".
        QTest::newRow("denied") << QByteArray("GET /callback?error=access_denied&error_description=User+denied%20it HTTP/1.1")
                                << absent << absent << "access_denied" << "User denied it";
        QTest::newRow("last repeat wins") << QByteArray("GET /callback?code=a&code=b HTTP/1.1") << "b" << absent << absent << absent;
        QTest::newRow("empty value") << QByteArray("GET /callback?code= HTTP/1.1") << "" << absent << absent << absent;
        QTest::newRow("name alone") << QByteArray("GET /callback?code HTTP/1.1") << "" << absent << absent << absent;
        // An equals sign at the front is skipped, so "=state" is read as the name "state" with no
        // value, and state is empty rather than absent.
        QTest::newRow("leading equals names") << QByteArray("GET /callback?=state HTTP/1.1") << absent << "" << absent << absent;
        // "&&code=a" splits into two empty pieces and "code=a"; the empty ones are dropped.
        QTest::newRow("empty pieces") << QByteArray("GET /callback?&&code=a HTTP/1.1") << "a" << absent << absent << absent;
        // One bad escape leaves the entire value as it came, so even the plus in "%zz+1" is not
        // turned into a blank.
        QTest::newRow("malformed escape kept") << QByteArray("GET /callback?code=%zz+1 HTTP/1.1") << "%zz+1" << absent << absent << absent;
        // A plus produced by an escape has to stay a plus. Decoding %2B first and replacing pluses
        // afterwards would give "a b".
        QTest::newRow("escaped plus") << QByteArray("GET /callback?code=a%2Bb HTTP/1.1") << "a+b" << absent << absent << absent;
        QTest::newRow("no query") << QByteArray("GET /callback HTTP/1.1") << absent << absent << absent << absent;
        // A run of blanks between the words of the request line counts as one separator.
        QTest::newRow("extra blanks") << QByteArray("GET   /callback?state=s   HTTP/1.1") << absent << "s" << absent << absent;
    }

    void query()
    {
        QFETCH(QByteArray, requestLine);
        QFETCH(QString, code);
        QFETCH(QString, state);
        QFETCH(QString, error);
        QFETCH(QString, errorDescription);

        LoopbackCallbackServer server;
        const quint16 port = server.start().value();
        auto wait = server.waitForCallback(300);
        Browser browser(port);
        QVERIFY(browser.connected());
        // The request line and a blank line are a complete request here; no Host header is needed.
        browser.send(requestLine + "\r\n\r\n");
        const QByteArray reply = browser.response();
        const auto outcome = await(wait);
        QVERIFY(outcome.ok());
        QCOMPARE(shown(outcome.value().code), code);
        QCOMPARE(shown(outcome.value().state), state);
        QCOMPARE(shown(outcome.value().error), error);
        QCOMPARE(shown(outcome.value().errorDescription), errorDescription);

        // The page depends on the error parameter alone. The "no query" row has neither code nor
        // error and still expects the success page; "denied" expects the other one, which is one
        // byte shorter.
        const bool failurePage = error != u"<absent>";
        QVERIFY(reply.contains(failurePage ? "<h2>Sign-in was not completed</h2>" : "<h2>You're signed in to Velmor</h2>"));
        QVERIFY(reply.contains(failurePage ? "Content-Length: 246\r\n" : "Content-Length: 247\r\n"));
    }

    void invalidRequests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // A request line of one word has no target to take a query from.
        QTest::newRow("one word") << QByteArray("GET\r\n\r\n");
        QTest::newRow("closed at once") << QByteArray();
        // The bytes FF and FE can't occur in UTF-8, so this request can't be read as text although
        // its line is well formed.
        QTest::newRow("not UTF-8") << QByteArray("GET /callback?code=\xff\xfe HTTP/1.1\r\n\r\n");
    }

    void invalidRequests()
    {
        QFETCH(QByteArray, bytes);
        LoopbackCallbackServer server;
        const quint16 port = server.start().value();
        auto wait = server.waitForCallback(300);
        Browser browser(port);
        QVERIFY(browser.connected());
        // The empty row sends nothing and closes its end, which is the only way the server can
        // learn that no request is coming. The other rows leave the connection open.
        browser.send(bytes, /*close=*/bytes.isEmpty());
        QCOMPARE(browser.response(), QByteArray()); // no reply
        const auto outcome = await(wait);
        QVERIFY(!outcome.ok());
        // The failure carries the listener kind together with the server's own error number, so a
        // caller can tell this case from a timeout without comparing texts.
        QVERIFY(outcome.failure().is(Failure::Kind::listener, qint64(LoopbackCallbackServer::ServerError::invalidRequest)));
        QCOMPARE(outcome.failure().message(), QStringLiteral("Received an unexpected response from the browser."));
    }

    void laterOfTwoEarlyOutcomesIsReturned()
    {
        LoopbackCallbackServer server;
        const quint16 port = server.start().value();
        Browser first(port), second(port);
        QVERIFY(first.connected() && second.connected());
        // Each reply is awaited before the next request goes out, which fixes the order of the two
        // outcomes. Nobody is waiting for a callback yet, so the server has to keep what it
        // received.
        first.send("GET /callback?code=one HTTP/1.1\r\n\r\n");
        QVERIFY(!first.response().isEmpty());
        second.send("GET /callback?code=two HTTP/1.1\r\n\r\n");
        QVERIFY(!second.response().isEmpty());

        // The wait starts after both outcomes are in. It returns the one kept last, "two", and
        // doesn't need another connection.
        const auto outcome = await(server.waitForCallback(300));
        QVERIFY(outcome.ok());
        QCOMPARE(shown(outcome.value().code), QStringLiteral("two"));
    }

    void connectionAcceptedBeforeTheEndStillGetsItsPage()
    {
        LoopbackCallbackServer server;
        const quint16 port = server.start().value();
        auto wait = server.waitForCallback(300);
        Browser first(port);
        QVERIFY(first.connected());
        Browser second(port);
        QVERIFY(second.connected());
        // Both must have been accepted before the first outcome closes the listener.
        QVERIFY(QTest::qWaitFor([&] {
            return server.activeConnection() && server.activeConnection()->peerPort() == second.localPort();
        }, 10000));
        // Ends the wait and closes the listener while the second connection is accepted but has
        // sent nothing. A browser that merely reports itself connected would not be enough for
        // this, as the system can complete a connection before the server accepts it; hence the
        // comparison of ports above.
        first.send("GET /callback?code=one HTTP/1.1\r\n\r\n");
        const auto outcome = await(wait);
        QCOMPARE(shown(outcome.value().code), QStringLiteral("one"));

        // The outcome has already been delivered, so this request can't change it, but its browser
        // still gets a page.
        second.send("GET /callback?code=two HTTP/1.1\r\n\r\n");
        QVERIFY(second.response().startsWith("HTTP/1.1 200 OK\r\n"));

        Browser late(port);
        QVERIFY(!late.connected());
    }

    void timesOut()
    {
        LoopbackCallbackServer server;
        const quint16 port = server.start().value();
        // A short limit through the argument; the sign-in passes 300.
        const auto outcome = await(server.waitForCallback(0.05));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure().message(), QStringLiteral("Timed out waiting for the browser to complete sign-in."));
        Browser late(port);
        QVERIFY(!late.connected());
    }

    // The sign-in's continuation holds the server while it waits, as OAuthLogin's does:
    // the program ending ends the wait, and the two no longer keep each other.
    void programEndEndsTheWait()
    {
        // The last reference may be dropped from within the server's own code, when its
        // continuation is destroyed. deleteLater() puts the deletion off until control is back in
        // the event loop, so the object isn't destroyed under a running method.
        std::shared_ptr<LoopbackCallbackServer> server(new LoopbackCallbackServer,
                                                       [](LoopbackCallbackServer *s) { s->deleteLater(); });
        const quint16 port = server->start().value();
        bool called = false;
        // The lambda's copy of the pointer closes a circle: the server keeps the pending wait, the
        // wait keeps the continuation, and the continuation keeps the server.
        QFuture<void> signIn = server->waitForCallback(300).then(
            [server, &called](Result<LoopbackCallbackServer::CallbackResult>) { called = true; });
        std::weak_ptr<LoopbackCallbackServer> watched = server;
        QPointer<LoopbackCallbackServer> object = server.get();
        server.reset();
        // The test's own pointer is gone, so the continuation's copy is what keeps the server
        // alive here.
        QVERIFY(!watched.expired());

        // Raises the application's signal by name, so its handlers run as they would at the end of
        // the program while the test itself goes on.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
        // The wait is cancelled rather than completed with a failure. A continuation that takes
        // the plain result is skipped for a cancelled future, so called stays false, and
        // destroying the lambda releases its server pointer.
        QVERIFY(signIn.isCanceled());
        QVERIFY(!called);
        QVERIFY(watched.expired());
        // The last reference is gone at once, but the object itself lives until the event loop
        // handles the deferred deletion.
        QTRY_VERIFY(!object);
        Browser late(port);
        QVERIFY(!late.connected());
    }

    void waitWithoutStart()
    {
        LoopbackCallbackServer server;
        // The failure has to arrive as the future's result: without a listening port no callback
        // could ever end this wait.
        const auto outcome = await(server.waitForCallback(300));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure().message(), QStringLiteral("Could not start the local sign-in listener."));
    }
};

QTEST_MAIN(LoopbackTest)
#include "tst_loopback.moc"
