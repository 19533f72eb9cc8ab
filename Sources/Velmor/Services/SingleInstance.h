#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running application per user: the first instance listens on a local socket named
// after the application's identifier and the user; a later start asks it to activate.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket's name for this application and the current user.
    static QString serverName(const QString &bundleIdentifier);

    // Asks the instance listening on `name` to activate. True only when it answered that
    // it did; false when nothing listens, it refuses or it does not answer in time.
    static bool activateRunning(const QString &name, int timeoutMs = 3000);

    explicit SingleInstance(QString name, QObject *parent = nullptr);

    // Starts answering activation requests; replaces a socket file left by an instance
    // that is gone. False when the socket cannot be made.
    bool listen();
    QString errorString() const { return m_server.errorString(); }

signals:
    // A later start asked this instance to come forward. Handlers run before the answer
    // goes out.
    void activationRequested();

private:
    void answer(class QLocalSocket *socket);

    QString m_name;
    QLocalServer m_server;
};
