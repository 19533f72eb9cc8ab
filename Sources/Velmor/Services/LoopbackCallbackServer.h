#pragma once

#include "Support/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <optional>

class QTcpServer;

// Receives the browser's redirect at the end of the browser sign-in: listens on
// 127.0.0.1 at a port the system picks, answers each request with a short page and hands
// the query's "code", "state", "error" and "error_description" to the one waiter. It
// judges nothing: the sign-in checks what arrives. One server serves one attempt.
class LoopbackCallbackServer : public QObject {
    Q_OBJECT

public:
    enum class ServerError { bindFailed, timedOut, invalidRequest };
    static QString errorDescription(ServerError error);
    static Failure failure(ServerError error);

    struct CallbackResult {
        std::optional<QString> code;
        std::optional<QString> state;
        std::optional<QString> error;
        std::optional<QString> errorDescription;
    };

    explicit LoopbackCallbackServer(QObject *parent = nullptr);
    ~LoopbackCallbackServer() override;

    // Binds the listener; the port it got. QTcpServer binds synchronously, so there is
    // no readiness to wait for.
    Result<quint16> start();

    // The first outcome after start(): the parameters of one well-formed request, that
    // request's failure, or timedOut once `timeoutSeconds` pass. The listener is closed
    // on every way out.
    QFuture<Result<CallbackResult>> waitForCallback(double timeoutSeconds);

    // For an owner that gives up between start() and waitForCallback().
    void cancelListener();
    bool isListening() const;
    // The connection accepted last, while it is open.
    QTcpSocket *activeConnection() const { return m_activeConnection; }

private:
    void accept();
    void receiveRequest(QTcpSocket *socket);
    void deliver(Result<CallbackResult> outcome);
    void finishWait(Result<CallbackResult> outcome);
    void abandonWait();

    std::unique_ptr<QTcpServer> m_listener;
    QPointer<QTcpSocket> m_activeConnection;
    std::optional<Result<CallbackResult>> m_pendingCallback;
    std::shared_ptr<QPromise<Result<CallbackResult>>> m_callbackContinuation;
    QTimer m_timeout;
};
