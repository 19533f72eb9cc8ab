#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTest>

// A browser connection: sends `bytes` (closing its side when `close` is set) and
// collects everything until the server closes.
class Browser : public QObject {
    // Plain sockets driven by the event loop, so the server in the same thread keeps running.
public:
    explicit Browser(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { m_received += m_socket.readAll(); });
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] { m_closed = true; });
        connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { m_closed = true; });
    }
    bool connected()
    {
        (void)QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_closed; }, 10000);
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QByteArray &bytes, bool close = false)
    {
        m_socket.write(bytes);
        if (close)
            m_socket.disconnectFromHost();
    }
    quint16 localPort() const { return m_socket.localPort(); }
    QByteArray response()
    {
        (void)QTest::qWaitFor([this] { return m_closed; }, 10000);
        return m_received;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_closed = false;
};
