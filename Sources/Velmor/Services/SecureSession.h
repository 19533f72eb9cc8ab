#pragma once

#include "Support/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QNetworkRequest>
#include <QUrl>

class QNetworkAccessManager;
class QThread;

// What came back for one request that reached a server.
struct HttpResponse {
    int status = 0;
    QByteArray body;
};

// The application's one HTTP session: every portal call and the sign-in's token
// exchange go through it. It runs on a network thread of its own, so callers on any
// thread are served and replies are read off the main thread.
//
// Requests require TLS 1.3 and follow a redirect only to the same scheme, host and port,
// so the bearer key never leaves for another host. Trust comes from the default
// QSslConfiguration at the moment of each request (tests add their own CA there).
class SecureSession {
public:
    static SecureSession &shared();

    // A request to `url` with the session's policies and a 60-second allowance for
    // silence.
    static QNetworkRequest prepare(const QUrl &url);

    // Sends one request, exactly once. A transport failure (no connection, TLS, time-out,
    // refused redirect) is a Failure of kind transport; any HTTP status is a response.
    QFuture<Result<HttpResponse>> perform(QNetworkRequest request, QByteArray method,
                                          QByteArray body = {});

    SecureSession(const SecureSession &) = delete;
    SecureSession &operator=(const SecureSession &) = delete;

private:
    SecureSession();
    void shutDown();

    QThread *m_thread;
    QNetworkAccessManager *m_manager;
};
