#pragma once

#include "Models/Account.h"
#include "Models/ConnectionEvent.h"
#include "Models/CustomDomain.h"
#include "Models/DailyUsage.h"
#include "Models/DataTransferStatus.h"
#include "Models/Endpoint.h"
#include "Models/EndpointAddOns.h"
#include "Models/EndpointOptions.h"
#include "Models/PasswordStatus.h"
#include "Models/PaymentMethod.h"
#include "Models/PaymentMethodStatus.h"
#include "Models/RateLimitConfig.h"
#include "Models/RateLimitRule.h"
#include "Support/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <optional>

struct HttpResponse;

// The REST client of the portal: one immutable value of the portal address and the API
// key, built per portal action. Every operation sends exactly one request with the
// bearer key and yields its decoded reply or the first failure: a PortalError for a
// status outside 200-299, else the transport or decoding failure. Futures finish on the
// network thread; callers with observable state continue on their own thread.
class PortalClient {
public:
    PortalClient(QUrl baseURL, QString apiKey);

    const QUrl &baseURL() const { return m_baseURL; }
    const QString &apiKey() const { return m_apiKey; }

    QFuture<Result<Account>> account() const;
    QFuture<Result<void>> setAutoTopup(bool enabled) const;

    QFuture<Result<QList<Endpoint>>> endpoints() const;
    QFuture<Result<Endpoint>> createEndpoint(const QString &hostname, const QString &notes) const;
    QFuture<Result<Endpoint>> updateEndpointNotes(qint64 id, const QString &notes) const;
    QFuture<Result<void>> deleteEndpoint(qint64 id) const;

    QFuture<Result<EndpointAddOns>> endpointAddOns(qint64 id) const;
    QFuture<Result<void>> setAddOn(qint64 endpointID, const QString &feature, qint64 value) const;

    QFuture<Result<PasswordStatus>> passwordStatus(qint64 endpointID) const;
    QFuture<Result<void>> setPassword(qint64 endpointID, const QString &password, qint64 sessionHours) const;
    QFuture<Result<void>> removePassword(qint64 endpointID) const;

    QFuture<Result<RateLimitConfig>> rateLimit(qint64 endpointID) const;
    QFuture<Result<void>> setRateLimit(qint64 endpointID, qint64 requestsPerSecond,
                                       const QList<RateLimitRule> &rules) const;
    QFuture<Result<void>> removeRateLimit(qint64 endpointID) const;

    QFuture<Result<DataTransferStatus>> dataTransfer(qint64 endpointID) const;
    // The status after the purchase: the "data_transfer" member of the reply.
    QFuture<Result<DataTransferStatus>> topUp(qint64 endpointID, qint64 chunks) const;

    QFuture<Result<QList<ConnectionEvent>>> connectionLog(qint64 endpointID, qint64 limit) const;
    QFuture<Result<QList<DailyUsage>>> usage(qint64 endpointID) const;

    QFuture<Result<EndpointOptions>> endpointOptions() const;
    QFuture<Result<PaymentMethodStatus>> paymentMethodStatus() const;
    QFuture<Result<PaymentMethod>> addTestModePaymentMethod() const;

    QFuture<Result<QList<CustomDomain>>> customDomains() const;
    QFuture<Result<CustomDomain>> createCustomDomain(const QString &domain, const QString &domainType) const;
    QFuture<Result<void>> deleteCustomDomain(qint64 id) const;

    // The request address of a path such as "/v1/endpoints/42/connection-log?limit=20":
    // the path is appended below the portal address's own path (a trailing "/" is not
    // doubled) and the text after "?" is the query.
    QUrl url(const QString &path) const;

    // One path segment, percent-encoded so that no "/", "?" or "#" of a portal-supplied
    // key can change which resource is addressed. Nothing for "", "." and "..", which no
    // encoding keeps from being read as the current or parent resource.
    static std::optional<QString> pathSegment(const QString &text);

private:
    QNetworkRequest request(const QString &path) const;
    template <class T> QFuture<Result<T>> get(const QString &path) const;
    template <class T> QFuture<Result<QList<T>>> getList(const QString &path) const;
    template <class T>
    QFuture<Result<T>> send(const QByteArray &method, const QString &path, const QJsonObject &body) const;
    QFuture<Result<void>> sendNoContent(const QByteArray &method, const QString &path,
                                        const std::optional<QJsonObject> &body) const;

    static std::optional<Failure> checkStatus(const HttpResponse &response);
    template <class T, class Decode>
    static QFuture<Result<T>> afterStatus(QFuture<Result<HttpResponse>> reply, Decode decode);

    QUrl m_baseURL;
    QString m_apiKey;
};
