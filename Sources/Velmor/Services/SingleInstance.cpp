/*
 * Lets a second start hand over to the application already running, through a one-line exchange on
 * a local socket. A later start has to try activateRunning() before listen(), because listen()
 * removes a name that is in use and takes it over. On the listening side a connection has one line
 * read, gets an answer if that line is the known request, and is then closed.
 */
#include "Services/SingleInstance.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <unistd.h>

namespace {
const QByteArray activateRequest = "activate\n";
const QByteArray acceptedReply = "activated\n";
} // namespace

QString SingleInstance::serverName(const QString &bundleIdentifier)
{
    // The uid keeps users apart on a shared machine; QLocalServer puts the name in the
    // temporary folder, so it stays a plain file name.
    return bundleIdentifier + QStringLiteral("-") + QString::number(::getuid());
}

bool SingleInstance::activateRunning(const QString &name, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(activateRequest);
    // All steps share one time budget: with 3000 ms, a connection that took 1000 leaves 2000 here.
    // The floor of 1 matters because -1 would wait without limit.
    if (!socket.waitForBytesWritten(int(qMax<qint64>(1, timeoutMs - clock.elapsed()))))
        return false;
    QByteArray reply;
    while (!reply.contains('\n')) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || (!socket.bytesAvailable() && !socket.waitForReadyRead(int(left))))
            return false;
        reply += socket.readAll();
    }
    return reply == acceptedReply;
}

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket *socket = m_server.nextPendingConnection())
            answer(socket);
    });
}

bool SingleInstance::listen()
{
    if (m_server.listen(m_name))
        return true;
    if (m_server.serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // Whoever held the name did not answer the activation request a moment ago.
    QLocalServer::removeServer(m_name);
    return m_server.listen(m_name);
}

void SingleInstance::answer(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > 64)
                socket->disconnectFromServer();
            return;
        }
        const QByteArray line = socket->readLine(64);
        if (line == activateRequest) {
            emit activationRequested();
            socket->write(acceptedReply);
        }
        // Closing waits until the pending answer has been written.
        socket->disconnectFromServer();
    });
}
