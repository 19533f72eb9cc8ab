/*
 * Collects the bytes of each connection until a whole request is there, records it, then looks up
 * its scripted reply by method and target. The reply is either written at once or parked until
 * release() sends it. Everything runs from socket signals, so the test's thread must keep its
 * event loop turning for requests to be served.
 */
#include "HttpStub.h"

#include <QHostAddress>

HttpStub::HttpStub(QObject *parent) : QObject(parent)
{
    // Port 0 lets the system pick a free port, which port() and baseURL() report afterwards.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("HttpStub: cannot listen on 127.0.0.1");
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            // One buffer per connection, kept alive by the lambda that captures it, so a request
            // split over several readyRead signals is pieced together.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Serve every complete request in the buffer.
                for (;;) {
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QList<QByteArray> lines = buffer->left(end).split('\n');
                    Request request;
                    // Splitting at the line feed leaves a carriage return on the line, which
                    // trimmed() drops; value() gives an empty part when the request line is too
                    // short.
                    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                    request.method = first.value(0);
                    request.target = first.value(1);
                    qsizetype length = 0;
                    for (qsizetype i = 1; i < lines.size(); ++i) {
                        const QByteArray line = lines[i].trimmed();
                        const qsizetype colon = line.indexOf(':');
                        if (colon < 0)
                            continue;
                        // Names are lowered so that tests can look them up in one spelling; a
                        // repeated header keeps its last value.
                        const QByteArray name = line.left(colon).trimmed().toLower();
                        request.headers.insert(name, line.mid(colon + 1).trimmed());
                        if (name == "content-length")
                            length = line.mid(colon + 1).trimmed().toLongLong();
                    }
                    // The 4 is the blank line's "\r\n\r\n". With end at 50 and a length of 10, the
                    // request is complete at 64 bytes; until then nothing is consumed and the
                    // headers are parsed again on the next signal.
                    if (buffer->size() < end + 4 + length)
                        return;
                    request.body = buffer->mid(end + 4, length);
                    buffer->remove(0, end + 4 + length);
                    m_requests.append(request);

                    const QByteArray key = request.method + ' ' + request.target;
                    const auto route = m_routes.constFind(key);
                    // The key includes the query, so a route for "GET /a" does not answer "GET
                    // /a?x=1". The reply is copied here, so a later on() does not change one that
                    // is already held.
                    Reply reply = route != m_routes.constEnd()
                        ? *route
                        : Reply{404, R"({"error":"no such route in the test stub"})", {}, false};
                    if (reply.held)
                        m_held.append(Held{socket, reply});
                    else
                        respond(socket, reply);
                }
            });
        }
    });
}

void HttpStub::on(const QByteArray &methodAndTarget, Reply reply)
{
    m_routes.insert(methodAndTarget, std::move(reply));
}

void HttpStub::release()
{
    // The list is emptied before anything is sent, so each held reply goes out at most once.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &h : held)
        if (h.socket)
            respond(h.socket, h.reply);
}

QList<HttpStub::Request> HttpStub::requests(const QByteArray &methodAndTarget) const
{
    QList<Request> found;
    for (const Request &r : m_requests)
        if (r.method + ' ' + r.target == methodAndTarget)
            found.append(r);
    return found;
}

void HttpStub::respond(QTcpSocket *socket, const Reply &reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Stub\r\n";
    bool hasType = false;
    for (const auto &[name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
        hasType = hasType || name.toLower() == "content-type";
    }
    if (!hasType && !reply.body.isEmpty())
        out += "Content-Type: application/json\r\n";
    // The length is sent even for an empty body, because the connection stays open and the client
    // needs it to find the end of the reply.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    socket->write(out);
}
