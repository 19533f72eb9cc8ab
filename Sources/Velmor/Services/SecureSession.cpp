/*
 * Sends HTTP requests on a dedicated thread and hands each outcome back as a future. prepare()
 * builds a request with the time-out, redirect and TLS settings; perform() queues the sending onto
 * the manager's thread, where the reply's finished signal fulfils the promise. shutDown() runs
 * when the application object is destroyed and leaves the session object in place without a
 * manager, so a later perform() answers with a failure.
 */
#include "Services/SecureSession.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QPromise>
#include <QSslConfiguration>
#include <QThread>

#include <memory>

namespace {

constexpr int requestTimeoutMs = 60'000;

// The system's proxies for the portal, but never for the loopback interface (the
// sign-in callback, local test portals).
class PortalProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        const QString host = query.peerHostName();
        const QHostAddress address(host);
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            || (!address.isNull() && address.isLoopback()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return systemProxyForQuery(query);
    }
};

SecureSession *sharedInstance = nullptr;

} // namespace

SecureSession &SecureSession::shared()
{
    // Made once, even when two threads ask at the same moment; torn down with the
    // application object so the network thread never outlives Qt.
    static SecureSession *instance = [] {
        sharedInstance = new SecureSession();
        return sharedInstance;
    }();
    return *instance;
}

SecureSession::SecureSession() : m_thread(new QThread), m_manager(new QNetworkAccessManager)
{
    m_thread->setObjectName(QStringLiteral("portal-network"));
    // The manager takes ownership of the factory. It is configured before moveToThread() because
    // afterwards it belongs to the network thread; it has no parent, since an object with one
    // cannot be moved.
    m_manager->setProxyFactory(new PortalProxyFactory);
    m_manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    m_manager->moveToThread(m_thread);
    m_thread->start();
    // A post routine is a plain function, so the lambda captures nothing and reaches the session
    // through sharedInstance.
    qAddPostRoutine([] {
        if (sharedInstance)
            sharedInstance->shutDown();
    });
}

void SecureSession::shutDown()
{
    if (!m_thread)
        return;
    // The manager is deleted on its own thread while this call waits. It must come before quit():
    // once the event loop has ended, the queued call would not run and the wait would not return.
    QMetaObject::invokeMethod(m_manager, [manager = m_manager] { delete manager; },
                              Qt::BlockingQueuedConnection);
    m_manager = nullptr;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

QNetworkRequest SecureSession::prepare(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    request.setSslConfiguration(tls);
    return request;
}

QFuture<Result<HttpResponse>> SecureSession::perform(QNetworkRequest request, QByteArray method,
                                                     QByteArray body)
{
    // QPromise can only be moved, but finishWith is copied into the nested lambdas, so they share
    // one promise.
    auto promise = std::make_shared<QPromise<Result<HttpResponse>>>();
    promise->start();
    QFuture<Result<HttpResponse>> future = promise->future();

    auto finishWith = [promise](Result<HttpResponse> result) {
        promise->addResult(std::move(result));
        promise->finish();
    };

    if (!m_manager) {
        finishWith(Failure(Failure::Kind::transport,
                           QStringLiteral("The network session has already been shut down."),
                           QNetworkReply::OperationCanceledError));
        return future;
    }

    QMetaObject::invokeMethod(
        m_manager,
        [manager = m_manager, request = std::move(request), method = std::move(method),
         body = std::move(body), finishWith]() mutable {
            QNetworkReply *reply = nullptr;
            // A body given with GET is not sent; a DELETE that has one takes the custom route, as
            // deleteResource() accepts none.
            if (method == "GET")
                reply = manager->get(request);
            else if (method == "DELETE" && body.isEmpty())
                reply = manager->deleteResource(request);
            else
                reply = manager->sendCustomRequest(request, method, body);

            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, finishWith] {
                reply->deleteLater();
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                const QNetworkReply::NetworkError error = reply->error();
                // error() is also set for statuses such as 404, so it cannot mark a failure alone:
                // a 404 becomes an HttpResponse with its body. A refused redirect does carry a
                // status, for example 302, and has to be named here.
                const bool transportFailure =
                    !status.isValid() || error == QNetworkReply::InsecureRedirectError
                    || error == QNetworkReply::TooManyRedirectsError
                    || error == QNetworkReply::OperationCanceledError
                    || error == QNetworkReply::TimeoutError;
                if (transportFailure) {
                    // Nothing here aborts a reply, so a cancellation is the transfer
                    // time-out firing after 60 seconds without data.
                    const bool timedOut = error == QNetworkReply::OperationCanceledError
                        || error == QNetworkReply::TimeoutError;
                    finishWith(Failure(Failure::Kind::transport,
                                       timedOut ? QStringLiteral("The request timed out.")
                                                : reply->errorString(),
                                       error));
                    return;
                }
                finishWith(HttpResponse{status.toInt(), reply->readAll()});
            });
        },
        Qt::QueuedConnection);
    return future;
}
