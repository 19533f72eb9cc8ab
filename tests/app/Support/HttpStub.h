#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

// A small HTTP/1.1 server on 127.0.0.1 for tests: scripted replies per "METHOD target",
// every request recorded, keep-alive as QNetworkAccessManager expects, and replies that
// can be held back until the test releases them.
class HttpStub : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path with its query, as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        bool held = false;
    };

    explicit HttpStub(QObject *parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    // Replies to "METHOD target" (e.g. "GET /v1/account"); later calls replace earlier ones.
    void on(const QByteArray &methodAndTarget, Reply reply);
    void on(const QByteArray &methodAndTarget, int status, const QByteArray &body)
    {
        on(methodAndTarget, Reply{status, body, {}, false});
    }
    // Like on(), but the reply waits for release().
    void hold(const QByteArray &methodAndTarget, int status, const QByteArray &body)
    {
        on(methodAndTarget, Reply{status, body, {}, true});
    }
    // Sends every held reply.
    void release();
    int heldCount() const { return m_held.size(); }

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requests(const QByteArray &methodAndTarget) const;
    void clearRequests() { m_requests.clear(); }

private:
    struct Held {
        QPointer<QTcpSocket> socket;
        Reply reply;
    };
    void respond(QTcpSocket *socket, const Reply &reply);

    QTcpServer m_server;
    QHash<QByteArray, Reply> m_routes;
    QList<Request> m_requests;
    QList<Held> m_held;
};
