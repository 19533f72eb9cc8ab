/*
 * Runs an HTTP listener on the loopback address and turns the browser's redirect into a
 * CallbackResult. start() must succeed before waitForCallback(), or the wait fails at once.
 * accept() hands each connection to receiveRequest(), which gathers bytes up to the first line
 * break, parses the target, answers with a small page and passes the outcome to deliver(). An
 * outcome ends the running wait, or is kept in m_pendingCallback for a wait that comes later. A
 * running wait that ends, by outcome, timeout or application exit, stops the timer and closes the
 * listener.
 */
#include "Services/LoopbackCallbackServer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cctype>
#include <cmath>

namespace {

// Bounds what one connection may buffer; a request line still unfinished at this size is judged as
// it stands.
constexpr qsizetype maxRequestBytes = 65536;

// The heading goes into the HTML unescaped, so pass fixed text, as the one caller does.
QByteArray page(const char *heading)
{
    return QByteArray("<!DOCTYPE html><html><head><title>Velmor</title></head>\n"
                      "<body style=\"font-family:-apple-system,sans-serif;text-align:center;margin-top:15vh\">\n"
                      "<h2>")
        + heading
        + "</h2><p>You can close this window and return to the app.</p>\n"
          "</body></html>";
}

QByteArray reply(const QByteArray &body)
{
    // Content-Length counts the bytes of the body, so it must be taken from the encoded array and
    // not from a QString.
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: "
        + QByteArray::number(body.size())
        + "\r\n"
          "Connection: close\r\n"
          "\r\n"
        + body;
}

// Percent-decodes; nothing when an escape is malformed or the bytes are not UTF-8.
std::optional<QString> percentDecoded(const QString &text)
{
    const QByteArray raw = text.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%')
            continue;
        // fromPercentEncoding() does not report bad escapes, so they are checked first. In "a%4"
        // the sign is at 1 and 1 + 2 reaches the size, 3, so the text is refused. The cast keeps
        // bytes above 127 within the range isxdigit() accepts.
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
            return std::nullopt;
        i += 2;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    // UTF-8 can be checked only after unescaping: "%C3%A9" becomes one valid letter, while "%FF"
    // is a proper escape but not UTF-8.
    QString decoded = utf8.decode(QByteArray::fromPercentEncoding(raw));
    if (utf8.hasError())
        return std::nullopt;
    return decoded;
}

// The parameters of a request target's query; the last of a repeated name wins.
LoopbackCallbackServer::CallbackResult parseTarget(const QString &target)
{
    LoopbackCallbackServer::CallbackResult result;
    const qsizetype mark = target.indexOf(u'?');
    if (mark < 0)
        return result;
    const QStringList pieces = target.mid(mark + 1).split(u'&', Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        // Split at the first "=" after a non-empty name: "=x" names "x" with no value.
        qsizetype start = 0;
        while (start < piece.size() && piece[start] == u'=')
            ++start;
        // A piece made of "=" signs alone has no name.
        if (start == piece.size())
            continue;
        const qsizetype equals = piece.indexOf(u'=', start);
        // For "code=ab=c" equals is 4, so the name is "code" and the value "ab=c". Without an "="
        // the length -1 takes the whole rest as the name, and the value stays empty.
        const QString rawName = piece.mid(start, equals < 0 ? -1 : equals - start);
        const QString rawValue = equals < 0 ? QString() : piece.mid(equals + 1);

        const QString name = percentDecoded(rawName).value_or(rawName);
        QString plusAsSpace = rawValue;
        // Done before percent-decoding so that an escaped plus survives: "a+b%2Bc" becomes "a
        // b+c".
        plusAsSpace.replace(u'+', u' ');
        // A value that cannot be decoded is kept as received, with its plus signs: "a+%zz" stays
        // "a+%zz".
        const QString value = percentDecoded(plusAsSpace).value_or(rawValue);

        if (name == u"code")
            result.code = value;
        else if (name == u"state")
            result.state = value;
        else if (name == u"error")
            result.error = value;
        else if (name == u"error_description")
            result.errorDescription = value;
    }
    return result;
}

} // namespace

QString LoopbackCallbackServer::errorDescription(ServerError error)
{
    switch (error) {
    case ServerError::bindFailed:
        return QStringLiteral("Could not start the local sign-in listener.");
    case ServerError::timedOut:
        return QStringLiteral("Timed out waiting for the browser to complete sign-in.");
    case ServerError::invalidRequest:
        return QStringLiteral("Received an unexpected response from the browser.");
    }
    return {};
}

Failure LoopbackCallbackServer::failure(ServerError error)
{
    return Failure(Failure::Kind::listener, errorDescription(error), static_cast<qint64>(error));
}

LoopbackCallbackServer::LoopbackCallbackServer(QObject *parent) : QObject(parent)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] { finishWait(failure(ServerError::timedOut)); });
}

LoopbackCallbackServer::~LoopbackCallbackServer() = default;

Result<quint16> LoopbackCallbackServer::start()
{
    auto listener = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, which the caller learns from the return value.
    if (!listener->listen(QHostAddress::LocalHost, 0))
        return Failure(Failure::Kind::listener, listener->errorString(),
                       static_cast<qint64>(ServerError::bindFailed));
    const quint16 port = listener->serverPort();
    if (port == 0)
        return failure(ServerError::bindFailed);
    connect(listener.get(), &QTcpServer::newConnection, this, &LoopbackCallbackServer::accept);
    // Kept only once it listens, so a failed start leaves m_listener as it was.
    m_listener = std::move(listener);
    return port;
}

bool LoopbackCallbackServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

// Stops new connections only. Sockets already accepted belong to this object and finish their
// reply, and m_listener stays set, so a stored outcome can still be collected.
void LoopbackCallbackServer::cancelListener()
{
    if (m_listener)
        m_listener->close();
}

// Returns at once; the future ends later from the event loop, or is already finished when there is
// no listener or an outcome is waiting.
QFuture<Result<LoopbackCallbackServer::CallbackResult>> LoopbackCallbackServer::waitForCallback(double timeoutSeconds)
{
    auto promise = std::make_shared<QPromise<Result<CallbackResult>>>();
    promise->start();
    QFuture<Result<CallbackResult>> future = promise->future();

    if (!m_listener) {
        promise->addResult(failure(ServerError::bindFailed));
        promise->finish();
        return future;
    }
    // Set before the pending check, because finishWait() takes the waiter from this member.
    m_callbackContinuation = promise;
    // The browser may have answered between start() and this call.
    if (m_pendingCallback) {
        Result<CallbackResult> outcome = std::move(*m_pendingCallback);
        m_pendingCallback.reset();
        finishWait(std::move(outcome));
        return future;
    }
    const double ms = std::floor(std::max(0.0, timeoutSeconds) * 1000.0);
    // The timer takes an int of milliseconds, so the cap, about 23 days, keeps the cast in range.
    // 1.2345 seconds becomes 1234 ms, and a negative timeout becomes 0.
    m_timeout.start(static_cast<int>(std::min(ms, 2'000'000'000.0)));
    // The sign-in that waits holds this server until the wait ends, so a program that ends
    // first ends the wait too; else the two would keep each other.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LoopbackCallbackServer::abandonWait, Qt::UniqueConnection);
    return future;
}

// Ends the wait without a result: the future is cancelled, so its holder must check for that
// before asking for a value.
void LoopbackCallbackServer::abandonWait()
{
    m_timeout.stop();
    cancelListener();
    if (auto waiter = std::exchange(m_callbackContinuation, nullptr)) {
        waiter->future().cancel();
        waiter->finish();
    }
}

void LoopbackCallbackServer::finishWait(Result<CallbackResult> outcome)
{
    m_timeout.stop();
    cancelListener();
    // The member is cleared before the promise finishes, since a continuation may run inside
    // finish() and call back into this object. It also makes a second call harmless to the
    // promise, which takes one outcome.
    if (auto waiter = std::exchange(m_callbackContinuation, nullptr)) {
        waiter->addResult(std::move(outcome));
        waiter->finish();
    }
}

void LoopbackCallbackServer::deliver(Result<CallbackResult> outcome)
{
    if (m_callbackContinuation)
        finishWait(std::move(outcome));
    else
        m_pendingCallback = std::move(outcome); // a later outcome replaces an unread one
}

void LoopbackCallbackServer::accept()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket *socket = m_listener ? m_listener->nextPendingConnection() : nullptr) {
        // A socket starts as a child of the listener and would be deleted with it; here it moves
        // to this object.
        socket->setParent(this);
        m_activeConnection = socket;
        receiveRequest(socket);
    }
}

// Follows one connection to its single outcome. The handlers share a Pending record, which lives
// as long as one of them does. "handled" stops a request from being judged twice and "delivered"
// stops its outcome from being passed on twice; the two differ while the page is being sent.
void LoopbackCallbackServer::receiveRequest(QTcpSocket *socket)
{
    struct Pending {
        QByteArray bytes;
        bool handled = false;   // the request was judged
        bool delivered = false; // its outcome went to deliver()
    };
    auto pending = std::make_shared<Pending>();

    auto finish = [this, socket, pending](Result<CallbackResult> outcome) {
        if (pending->delivered)
            return;
        pending->delivered = true;
        // Deferred, because this runs inside one of the socket's own signals.
        socket->deleteLater();
        deliver(std::move(outcome));
    };

    auto answer = [socket, pending, finish] {
        if (pending->handled)
            return;
        // Set before anything touches the socket: abort() below can emit disconnected, which calls
        // this function again.
        pending->handled = true;
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(pending->bytes);
        const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        const QStringList parts = lines.isEmpty() ? QStringList()
                                                  : lines.first().split(u' ', Qt::SkipEmptyParts);
        // The request line needs at least a method and a target: "GET /cb?code=a HTTP/1.1" splits
        // into three parts and parts[1] is "/cb?code=a". The method itself is not checked.
        if (pending->bytes.isEmpty() || utf8.hasError() || parts.size() < 2) {
            socket->abort(); // no reply to something that is not a request
            finish(failure(ServerError::invalidRequest));
            return;
        }
        const CallbackResult result = parseTarget(parts.at(1));
        const QByteArray body = page(result.error ? "Sign-in was not completed" : "You're signed in to Velmor");
        // The outcome goes on once the page has gone out, or could not be sent.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [finish, result] { finish(result); });
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(reply(body));
            // Closes only after the written bytes have gone out, so disconnected marks the end of
            // the reply.
            socket->disconnectFromHost();
        }
        // When this runs from the disconnected signal itself, the handler connected above is not
        // called for that emission, so the outcome is passed on here. If both paths run,
        // "delivered" lets the first one through.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            finish(result);
    };

    connect(socket, &QTcpSocket::readyRead, this, [socket, pending, answer] {
        if (pending->handled) {
            socket->readAll(); // one request per connection; the rest is not read
            return;
        }
        // Reads no more than the room left: with 65000 bytes held, at most 536 more.
        pending->bytes += socket->read(maxRequestBytes - pending->bytes.size());
        // Only the request line matters; it is complete at its first line break.
        if (pending->bytes.contains("\r\n") || pending->bytes.size() >= maxRequestBytes)
            answer();
    });
    // The browser closed its side: what it sent, possibly nothing, is the request.
    connect(socket, &QTcpSocket::disconnected, this, answer);
    connect(socket, &QTcpSocket::errorOccurred, this,
            [socket, pending, answer, finish](QAbstractSocket::SocketError error) {
                // Once the request is judged, an error while sending the page does not replace its
                // outcome; the disconnected handler still delivers it.
                if (pending->handled)
                    return;
                // The browser closing its side is a normal end of input, so the bytes received so
                // far are judged as the request.
                if (error == QAbstractSocket::RemoteHostClosedError) {
                    answer();
                    return;
                }
                // Marked before abort(), whose disconnected signal would otherwise reach answer()
                // and report an invalid request in place of the transport error.
                pending->handled = true;
                // Copied before abort(), while it still describes this error.
                const QString message = socket->errorString();
                socket->abort();
                finish(Failure(Failure::Kind::transport, message, error));
            });
}
