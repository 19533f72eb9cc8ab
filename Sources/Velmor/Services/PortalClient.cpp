/*
 * Turns each portal operation into an HTTP request and its reply into a typed result. The public
 * methods choose a verb, a path and a JSON body and pass them to get, getList, send or
 * sendNoContent. These build the request through request() and url(), hand it to the shared
 * session and let afterStatus() sort out the reply. The methods are const and change no member, so
 * calls don't depend on one another's order.
 */
#include "Services/PortalClient.h"

#include "Models/TopupResult.h"
#include "Services/PortalError.h"
#include "Services/SecureSession.h"
#include "Support/JsonReader.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Every path about a single endpoint starts here: 42 gives "/v1/endpoints/42", to which callers
// append parts such as "/password". A number needs no escaping.
QString endpointPath(qint64 id)
{
    return QStringLiteral("/v1/endpoints/") + QString::number(id);
}

QByteArray compact(const QJsonObject &body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

PortalClient::PortalClient(QUrl baseURL, QString apiKey)
    : m_baseURL(std::move(baseURL)), m_apiKey(std::move(apiKey))
{
}

std::optional<QString> PortalClient::pathSegment(const QString &text)
{
    if (text.isEmpty() || text == u"." || text == u"..")
        return std::nullopt;
    // A feature named "a/b" becomes "a%2Fb" and stays one segment. The encoded form is pure ASCII,
    // so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QUrl PortalClient::url(const QString &path) const
{
    // The first "?" splits path from query, so a literal one inside a segment has to arrive as
    // "%3F".
    const qsizetype mark = path.indexOf(u'?');
    QString pathPart = mark < 0 ? path : path.left(mark);
    const QString query = mark < 0 ? QString() : path.mid(mark + 1);
    // The separator is added to the base path below; keeping this one too would give "x//v1".
    if (pathPart.startsWith(u'/'))
        pathPart.remove(0, 1);

    QUrl address = m_baseURL;
    // Read encoded here and set in tolerant mode below, so existing escapes survive. Setting it as
    // decoded text would turn the "%2F" from pathSegment() into "%252F" and address another
    // resource.
    QString basePath = address.path(QUrl::FullyEncoded);
    if (!basePath.endsWith(u'/'))
        basePath += u'/';
    address.setPath(basePath + pathPart, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        // Tried on a copy, so that a query QUrl rejects leaves the address as it was, without that
        // query.
        QUrl withQuery = address;
        withQuery.setQuery(query, QUrl::TolerantMode);
        if (withQuery.isValid())
            address = withQuery;
    }
    return address;
}

// Shared by every operation, so the key and the Accept header are set in one place. Content-Type
// is left to the callers that send a body.
QNetworkRequest PortalClient::request(const QString &path) const
{
    QNetworkRequest request = SecureSession::prepare(url(path));
    request.setRawHeader("Authorization", "Bearer " + m_apiKey.toUtf8());
    request.setRawHeader("Accept", "application/json");
    return request;
}

// Nothing means success. Both ends are included: 200 and 299 pass, 199 and 300 become a
// PortalError built from the status and the body.
std::optional<Failure> PortalClient::checkStatus(const HttpResponse &response)
{
    if (response.status >= 200 && response.status <= 299)
        return std::nullopt;
    return PortalError::fromReply(response.status, response.body).failure();
}

// The reply's outcome: a transport failure, a PortalError for its status, or what
// `decode` makes of its body.
template <class T, class Decode>
QFuture<Result<T>> PortalClient::afterStatus(QFuture<Result<HttpResponse>> reply, Decode decode)
{
    // The continuation may run after afterStatus() has returned, so the decoder is captured by
    // copy. The order matters: there is a response to look at only if the transport succeeded, and
    // an error body must not be decoded as a T.
    return reply.then([decode](Result<HttpResponse> response) -> Result<T> {
        if (!response.ok())
            return response.failure();
        if (auto failure = checkStatus(response.value()))
            return *failure;
        return decode(response.value().body);
    });
}

// T is named explicitly because it appears only in the result; the decoder's type is deduced from
// the function passed.
template <class T> QFuture<Result<T>> PortalClient::get(const QString &path) const
{
    return afterStatus<T>(SecureSession::shared().perform(request(path), "GET"), &JsonReader::decode<T>);
}

template <class T> QFuture<Result<QList<T>>> PortalClient::getList(const QString &path) const
{
    return afterStatus<QList<T>>(SecureSession::shared().perform(request(path), "GET"),
                                 &JsonReader::decodeList<T>);
}

// For operations that send a JSON object and expect one back. Where the reply's body is of no
// interest, sendNoContent() is used instead.
template <class T>
QFuture<Result<T>> PortalClient::send(const QByteArray &method, const QString &path,
                                      const QJsonObject &body) const
{
    QNetworkRequest r = request(path);
    r.setRawHeader("Content-Type", "application/json");
    return afterStatus<T>(SecureSession::shared().perform(std::move(r), method, compact(body)),
                          &JsonReader::decode<T>);
}

// An absent body differs from an empty object: std::nullopt sends no bytes and no Content-Type,
// while an empty object would send "{}".
QFuture<Result<void>> PortalClient::sendNoContent(const QByteArray &method, const QString &path,
                                                  const std::optional<QJsonObject> &body) const
{
    QNetworkRequest r = request(path);
    QByteArray bytes;
    if (body) {
        r.setRawHeader("Content-Type", "application/json");
        bytes = compact(*body);
    }
    // The reply's body is ignored, so a 204 without content succeeds just like a 200 with some.
    return afterStatus<void>(SecureSession::shared().perform(std::move(r), method, bytes),
                             [](const QByteArray &) { return Result<void>(); });
}

QFuture<Result<Account>> PortalClient::account() const
{
    return get<Account>(QStringLiteral("/v1/account"));
}

// Only the changed member is sent, and the reply is not read back; a caller that wants the new
// account state has to call account().
QFuture<Result<void>> PortalClient::setAutoTopup(bool enabled) const
{
    return sendNoContent("PATCH", QStringLiteral("/v1/account"), QJsonObject{{QStringLiteral("auto_topup"), enabled}});
}

QFuture<Result<QList<Endpoint>>> PortalClient::endpoints() const
{
    return getList<Endpoint>(QStringLiteral("/v1/endpoints"));
}

QFuture<Result<Endpoint>> PortalClient::createEndpoint(const QString &hostname, const QString &notes) const
{
    return send<Endpoint>("POST", QStringLiteral("/v1/endpoints"),
                          {{QStringLiteral("hostname"), hostname}, {QStringLiteral("notes"), notes}});
}

QFuture<Result<Endpoint>> PortalClient::updateEndpointNotes(qint64 id, const QString &notes) const
{
    return send<Endpoint>("PATCH", endpointPath(id), {{QStringLiteral("notes"), notes}});
}

QFuture<Result<void>> PortalClient::deleteEndpoint(qint64 id) const
{
    return sendNoContent("DELETE", endpointPath(id), std::nullopt);
}

QFuture<Result<EndpointAddOns>> PortalClient::endpointAddOns(qint64 id) const
{
    return get<EndpointAddOns>(endpointPath(id) + QStringLiteral("/add-ons"));
}

// The feature name is the one piece of free text that goes into a path here, so it has to pass
// through pathSegment() first.
QFuture<Result<void>> PortalClient::setAddOn(qint64 endpointID, const QString &feature, qint64 value) const
{
    const auto segment = pathSegment(feature);
    // A name that cannot form a segment yields an already finished future with a failure. No
    // request is sent, and the caller handles it like any other failed call.
    if (!segment)
        return QtFuture::makeReadyFuture(Result<void>(Failure(
            Failure::Kind::other, QStringLiteral("The add-on \"%1\" cannot be changed from here.").arg(feature))));
    return sendNoContent("PUT", endpointPath(endpointID) + QStringLiteral("/entitlements/") + *segment,
                         QJsonObject{{QStringLiteral("value"), value}});
}

QFuture<Result<PasswordStatus>> PortalClient::passwordStatus(qint64 endpointID) const
{
    return get<PasswordStatus>(endpointPath(endpointID) + QStringLiteral("/password"));
}

QFuture<Result<void>> PortalClient::setPassword(qint64 endpointID, const QString &password,
                                                qint64 sessionHours) const
{
    // The session length is a whole number of hours and goes out under the key "jwt_ttl_hours".
    return sendNoContent("PUT", endpointPath(endpointID) + QStringLiteral("/password"),
                         QJsonObject{{QStringLiteral("password"), password},
                                     {QStringLiteral("jwt_ttl_hours"), sessionHours}});
}

QFuture<Result<void>> PortalClient::removePassword(qint64 endpointID) const
{
    return sendNoContent("DELETE", endpointPath(endpointID) + QStringLiteral("/password"), std::nullopt);
}

QFuture<Result<RateLimitConfig>> PortalClient::rateLimit(qint64 endpointID) const
{
    return get<RateLimitConfig>(endpointPath(endpointID) + QStringLiteral("/rate-limit"));
}

QFuture<Result<void>> PortalClient::setRateLimit(qint64 endpointID, qint64 requestsPerSecond,
                                                 const QList<RateLimitRule> &rules) const
{
    // The rules keep the order of the list, and an empty list is sent as "rules": [] rather than
    // left out. Prefixes travel inside the JSON, so their slashes need no escaping.
    QJsonArray ruleObjects;
    for (const RateLimitRule &rule : rules)
        ruleObjects.append(QJsonObject{{QStringLiteral("path_prefix"), rule.pathPrefix},
                                       {QStringLiteral("requests_per_second"), rule.requestsPerSecond}});
    return sendNoContent("PUT", endpointPath(endpointID) + QStringLiteral("/rate-limit"),
                         QJsonObject{{QStringLiteral("requests_per_second"), requestsPerSecond},
                                     {QStringLiteral("rules"), ruleObjects}});
}

QFuture<Result<void>> PortalClient::removeRateLimit(qint64 endpointID) const
{
    return sendNoContent("DELETE", endpointPath(endpointID) + QStringLiteral("/rate-limit"), std::nullopt);
}

QFuture<Result<DataTransferStatus>> PortalClient::dataTransfer(qint64 endpointID) const
{
    return get<DataTransferStatus>(endpointPath(endpointID) + QStringLiteral("/data-transfer"));
}

// The reply is decoded as a TopupResult and then narrowed to the transfer status inside it. The
// failure is passed on by hand because the two Result types differ.
QFuture<Result<DataTransferStatus>> PortalClient::topUp(qint64 endpointID, qint64 chunks) const
{
    return send<TopupResult>("POST", endpointPath(endpointID) + QStringLiteral("/data-transfer/topups"),
                             {{QStringLiteral("chunks"), chunks}})
        .then([](Result<TopupResult> result) -> Result<DataTransferStatus> {
            if (!result.ok())
                return result.failure();
            return result.value().dataTransfer;
        });
}

QFuture<Result<QList<ConnectionEvent>>> PortalClient::connectionLog(qint64 endpointID, qint64 limit) const
{
    // url() splits this at the "?", so a limit of 20 ends up as the query "limit=20".
    return getList<ConnectionEvent>(endpointPath(endpointID) + QStringLiteral("/connection-log?limit=")
                                    + QString::number(limit));
}

QFuture<Result<QList<DailyUsage>>> PortalClient::usage(qint64 endpointID) const
{
    return getList<DailyUsage>(endpointPath(endpointID) + QStringLiteral("/usage"));
}

QFuture<Result<EndpointOptions>> PortalClient::endpointOptions() const
{
    return get<EndpointOptions>(QStringLiteral("/v1/endpoint-options"));
}

QFuture<Result<PaymentMethodStatus>> PortalClient::paymentMethodStatus() const
{
    return get<PaymentMethodStatus>(QStringLiteral("/v1/payment-methods"));
}

QFuture<Result<PaymentMethod>> PortalClient::addTestModePaymentMethod() const
{
    // The type is fixed, so this method cannot register any other kind of payment method.
    return send<PaymentMethod>("POST", QStringLiteral("/v1/payment-methods"),
                               {{QStringLiteral("type"), QStringLiteral("test_mode")}});
}

QFuture<Result<QList<CustomDomain>>> PortalClient::customDomains() const
{
    return getList<CustomDomain>(QStringLiteral("/v1/custom-domains"));
}

QFuture<Result<CustomDomain>> PortalClient::createCustomDomain(const QString &domain,
                                                               const QString &domainType) const
{
    // Both texts go into the JSON body, where the serializer does the quoting, so neither needs
    // pathSegment().
    return send<CustomDomain>("POST", QStringLiteral("/v1/custom-domains"),
                              {{QStringLiteral("domain"), domain}, {QStringLiteral("domain_type"), domainType}});
}

QFuture<Result<void>> PortalClient::deleteCustomDomain(qint64 id) const
{
    // The domain is addressed by its numeric id, not its name, so nothing has to be escaped.
    return sendNoContent("DELETE", QStringLiteral("/v1/custom-domains/") + QString::number(id), std::nullopt);
}
