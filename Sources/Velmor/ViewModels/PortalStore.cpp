/*
 * Keeps the account's endpoints, custom domains, creation options and payment flag as last
 * reported by the portal, and runs the requests that change them. An operation first calls
 * beginOperation(), which clears the previous error and yields a client; without a client it
 * finishes at once with an empty or false result. Replies are applied through the setters, which
 * replace a whole value and then signal, while a failed list operation leaves the list alone and
 * puts its text in lastError. The methods ending in Then run the same operations for script
 * callers, with a callback.
 */
#include "ViewModels/PortalStore.h"

#include "Models/AppConfig.h"
#include "Support/Async.h"
#include "Support/BuildSettings.h"
#include "Support/QmlCallback.h"
#include "ViewModels/Session.h"

#include <QUrl>

#include <memory>

namespace {

// Takes any number of futures, not just two. The result finishes when all of them have, and
// carries no outcome, so callers learn of failures from lastError.
QFuture<void> whenBoth(QList<QFuture<void>> futures)
{
    return QtFuture::whenAll(futures.begin(), futures.end()).then([](const QList<QFuture<void>> &) {});
}

} // namespace

// The session is held by reference and must outlive the store. A new portal URL can change the
// result of tunnelBaseDomain(), which is computed on each call, so its change signal is forwarded.
PortalStore::PortalStore(Session &session, QObject *parent)
    : QObject(parent),
      m_session(session),
      m_endpointsModel(new RecordListModel(Endpoint::staticMetaObject, this)),
      m_customDomainsModel(new RecordListModel(CustomDomain::staticMetaObject, this))
{
    connect(&session.config(), &AppConfig::portalURLChanged, this, &PortalStore::tunnelBaseDomainChanged);
}

void PortalStore::setEndpoints(QList<Endpoint> endpoints)
{
    // The list model is updated before the signal, so a handler that reads either the list or the
    // model sees the same records.
    m_endpoints = std::move(endpoints);
    m_endpointsModel->setRecords(m_endpoints);
    emit endpointsChanged();
}

void PortalStore::setCustomDomains(QList<CustomDomain> domains)
{
    m_customDomains = std::move(domains);
    m_customDomainsModel->setRecords(m_customDomains);
    emit customDomainsChanged();
}

void PortalStore::setEndpointOptions(EndpointOptions options)
{
    m_endpointOptions = std::move(options);
    emit endpointOptionsChanged();
    // The options can carry their own base domain, which takes precedence in tunnelBaseDomain().
    emit tunnelBaseDomainChanged();
}

void PortalStore::setHasPaymentMethod(bool value)
{
    m_hasPaymentMethod = value;
    emit hasPaymentMethodChanged();
}

void PortalStore::setLastError(const QString &text)
{
    m_lastError = text;
    emit lastErrorChanged();
}

std::optional<PortalClient> PortalStore::beginOperation()
{
    // Each operation reports only its own failure: a screen that shows lastError right
    // after one never shows an older failure's text, also when no client can be made.
    if (m_lastError) {
        m_lastError.reset();
        emit lastErrorChanged();
    }
    return m_session.makeClient();
}

// The domain comes from the first source that has one: the loaded options, then the host of the
// portal URL, then the built-in value. A host "app.example.com" gives "example.com", and
// "portal.example.com" is returned whole.
QString PortalStore::tunnelBaseDomain() const
{
    if (m_endpointOptions && !m_endpointOptions->tunnelBaseDomain.isEmpty())
        return m_endpointOptions->tunnelBaseDomain;
    const QString portal = m_session.config().portalURL();
    if (const auto url = Session::parsePortalURL(portal)) {
        // QUrl lower-cases the host; the "app." test is on the host as written.
        QString host = url->host();
        // Finds the lower-cased host in the configured text to recover its capitals.
        // "APP.example.com" therefore keeps its prefix, since the test below is case-sensitive. If
        // the text does not contain the host in that spelling, QUrl's form is used.
        const qsizetype at = portal.indexOf(host, 0, Qt::CaseInsensitive);
        if (at >= 0)
            host = portal.mid(at, host.size());
        // A host without a dot, such as "localhost", is no base domain and falls through to the
        // built-in one.
        if (host.contains(u'.'))
            return host.startsWith(QLatin1String("app.")) ? host.mid(4) : host;
    }
    return BuildSettings::builtInTunnelBaseDomain();
}

QFuture<void> PortalStore::refreshAll()
{
    return whenBoth({refreshEndpoints(), refreshCustomDomains()});
}

QFuture<void> PortalStore::refreshEndpoints()
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture();
    return Async::then(this, client->endpoints(), [this](Result<QList<Endpoint>> outcome) {
        if (outcome.ok())
            setEndpoints(std::move(outcome).value());
        else
            setLastError(outcome.failure().message());
    });
}

QFuture<void> PortalStore::refreshCustomDomains()
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture();
    return Async::then(this, client->customDomains(), [this](Result<QList<CustomDomain>> outcome) {
        if (outcome.ok())
            setCustomDomains(std::move(outcome).value());
        else
            setLastError(outcome.failure().message());
    });
}

QFuture<std::optional<Endpoint>> PortalStore::createEndpoint(const QString &hostname, const QString &notes)
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(std::optional<Endpoint>());
    return Async::then(this, client->createEndpoint(hostname, notes), [this](Result<Endpoint> outcome) -> std::optional<Endpoint> {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return std::nullopt;
        }
        // The list is copied when the reply arrives, not when the request is sent, so changes made
        // in between are kept. The portal's record is appended, not one built from the arguments.
        QList<Endpoint> list = m_endpoints;
        list.append(outcome.value());
        setEndpoints(std::move(list));
        return outcome.value();
    });
}

QFuture<bool> PortalStore::deleteEndpoint(const Endpoint &endpoint)
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(false);
    // Captured by value: the endpoint is a reference, and the caller's record may be gone when the
    // reply comes, as with the temporary passed by deleteEndpointThen().
    const qint64 id = endpoint.id;
    return Async::then(this, client->deleteEndpoint(id), [this, id](Result<void> outcome) {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return false;
        }
        QList<Endpoint> list = m_endpoints;
        list.removeIf([id](const Endpoint &e) { return e.id == id; });
        setEndpoints(std::move(list));
        return true;
    });
}

QFuture<bool> PortalStore::updateEndpointNotes(const Endpoint &endpoint, const QString &notes)
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(false);
    const qint64 id = endpoint.id;
    return Async::then(this, client->updateEndpointNotes(id, notes), [this, id](Result<Endpoint> outcome) {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return false;
        }
        // Only the notes are taken from the reply; the other fields stay as listed. If the record
        // has left the list meanwhile, nothing is replaced or signalled, and the result is still
        // true because the portal accepted the change.
        for (qsizetype i = 0; i < m_endpoints.size(); ++i) {
            if (m_endpoints[i].id == id) {
                QList<Endpoint> list = m_endpoints;
                list[i].notes = outcome.value().notes; // what the portal kept, not what was sent
                setEndpoints(std::move(list));
                break;
            }
        }
        return true;
    });
}

QFuture<std::optional<CustomDomain>> PortalStore::createCustomDomain(const QString &domain, const QString &domainType)
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(std::optional<CustomDomain>());
    return Async::then(this, client->createCustomDomain(domain, domainType), [this](Result<CustomDomain> outcome) -> std::optional<CustomDomain> {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return std::nullopt;
        }
        QList<CustomDomain> list = m_customDomains;
        list.append(outcome.value());
        setCustomDomains(std::move(list));
        return outcome.value();
    });
}

QFuture<bool> PortalStore::deleteCustomDomain(const CustomDomain &domain)
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(false);
    const qint64 id = domain.id;
    return Async::then(this, client->deleteCustomDomain(id), [this, id](Result<void> outcome) {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return false;
        }
        QList<CustomDomain> list = m_customDomains;
        list.removeIf([id](const CustomDomain &d) { return d.id == id; });
        setCustomDomains(std::move(list));
        return true;
    });
}

// Starts four requests together; the returned future finishes after the last. Failures of the
// options and payment requests are not put in lastError, but those of the two list refreshes are.
QFuture<void> PortalStore::loadEndpointCreationContext()
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture();

    // The payment flag is applied only after the options result, whichever comes first.
    struct Order {
        bool optionsDone = false;
        std::optional<Result<PaymentMethodStatus>> payment;
    };
    // Shared by both reply handlers, which run after this function has returned.
    auto order = std::make_shared<Order>();
    // Called after each of the two replies, and acts only once both are in. If payment comes
    // first, the call returns because optionsDone is false, and the options handler's call applies
    // the flag; in the other order the payment handler's call does.
    auto applyPayment = [this, order] {
        if (!order->optionsDone || !order->payment)
            return;
        if (order->payment->ok())
            setHasPaymentMethod(order->payment->value().hasPaymentMethod);
        order->payment.reset();
    };

    QFuture<void> options = Async::then(this, client->endpointOptions(), [this, order, applyPayment](Result<EndpointOptions> outcome) {
        if (outcome.ok())
            setEndpointOptions(outcome.value());
        // Set on failure too, otherwise a failed options request would hold back the payment flag
        // for good.
        order->optionsDone = true;
        applyPayment();
    });
    QFuture<void> payment = Async::then(this, client->paymentMethodStatus(), [order, applyPayment](Result<PaymentMethodStatus> outcome) {
        order->payment = std::move(outcome);
        applyPayment();
    });
    return whenBoth({options, payment, refreshEndpoints(), refreshCustomDomains()});
}

QFuture<bool> PortalStore::addTestModePaymentMethod()
{
    const auto client = beginOperation();
    if (!client)
        return QtFuture::makeReadyFuture(false);
    return Async::then(this, client->addTestModePaymentMethod(), [this](Result<PaymentMethod> outcome) {
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            return false;
        }
        // The flag is set from the success alone, without asking for the payment status again.
        setHasPaymentMethod(true);
        return true;
    });
}

namespace {

// The record of that id in the list, or one that carries only the id (all an operation
// on an existing record sends).
template <class T> T recordWithID(const QList<T> &list, qint64 id)
{
    // The fallback suffices because deleteEndpoint(), updateEndpointNotes() and
    // deleteCustomDomain() read only the id. If one of them came to use another field, an unlisted
    // id would give it a default value.
    for (const T &record : list)
        if (record.id == id)
            return record;
    T record;
    record.id = id;
    return record;
}

} // namespace

// Like the other Then methods, this only starts the operation and passes its future on with the
// callback; state changes and signals come from the operation itself.
void PortalStore::refreshAllThen(const QJSValue &done)
{
    QmlCallback::then(this, refreshAll(), done);
}

void PortalStore::refreshEndpointsThen(const QJSValue &done)
{
    QmlCallback::then(this, refreshEndpoints(), done);
}

void PortalStore::refreshCustomDomainsThen(const QJSValue &done)
{
    QmlCallback::then(this, refreshCustomDomains(), done);
}

void PortalStore::createEndpointThen(const QString &hostname, const QString &notes, const QJSValue &done)
{
    QmlCallback::then(this, createEndpoint(hostname, notes), done);
}

void PortalStore::deleteEndpointThen(qint64 endpointID, const QJSValue &done)
{
    // Scripts pass just an id, which is looked up in the list as it stands at the call.
    QmlCallback::then(this, deleteEndpoint(recordWithID(m_endpoints, endpointID)), done);
}

void PortalStore::updateEndpointNotesThen(qint64 endpointID, const QString &notes, const QJSValue &done)
{
    QmlCallback::then(this, updateEndpointNotes(recordWithID(m_endpoints, endpointID), notes), done);
}

void PortalStore::createCustomDomainThen(const QString &domain, const QString &domainType, const QJSValue &done)
{
    QmlCallback::then(this, createCustomDomain(domain, domainType), done);
}

void PortalStore::deleteCustomDomainThen(qint64 domainID, const QJSValue &done)
{
    QmlCallback::then(this, deleteCustomDomain(recordWithID(m_customDomains, domainID)), done);
}

void PortalStore::loadEndpointCreationContextThen(const QJSValue &done)
{
    QmlCallback::then(this, loadEndpointCreationContext(), done);
}

void PortalStore::addTestModePaymentMethodThen(const QJSValue &done)
{
    QmlCallback::then(this, addTestModePaymentMethod(), done);
}
