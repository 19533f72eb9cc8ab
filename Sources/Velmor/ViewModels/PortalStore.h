#pragma once

#include "Models/CustomDomain.h"
#include "Models/Endpoint.h"
#include "Models/EndpointOptions.h"
#include "Services/PortalClient.h"
#include "ViewModels/RecordListModel.h"

#include <QFuture>
#include <QJSValue>
#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariant>

#include <optional>

class Session;

// The shared, observable copy of the user's permanent URLs and custom domains, with the
// creation context of a permanent URL and the operations that change them. Lives on the
// main thread. Every operation first clears lastError and takes a fresh client from the
// session; without one it ends at once with its empty result and touches nothing else. A
// failure leaves its text in lastError and never changes a list.
class PortalStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one shared instance, made by the application")
    Q_PROPERTY(QList<Endpoint> endpoints READ endpoints NOTIFY endpointsChanged)
    Q_PROPERTY(QList<CustomDomain> customDomains READ customDomains NOTIFY customDomainsChanged)
    Q_PROPERTY(QVariant endpointOptions READ endpointOptionsValue NOTIFY endpointOptionsChanged)
    Q_PROPERTY(QVariant hasPaymentMethod READ hasPaymentMethodValue NOTIFY hasPaymentMethodChanged)
    Q_PROPERTY(QVariant lastError READ lastErrorValue NOTIFY lastErrorChanged)
    Q_PROPERTY(QString tunnelBaseDomain READ tunnelBaseDomain NOTIFY tunnelBaseDomainChanged)
    // The two lists for QML list views, in the store's order (roles: the record's fields
    // and "record").
    Q_PROPERTY(RecordListModel *endpointsModel READ endpointsModel CONSTANT)
    Q_PROPERTY(RecordListModel *customDomainsModel READ customDomainsModel CONSTANT)

public:
    explicit PortalStore(Session &session, QObject *parent = nullptr);

    const QList<Endpoint> &endpoints() const { return m_endpoints; }
    const QList<CustomDomain> &customDomains() const { return m_customDomains; }
    const std::optional<EndpointOptions> &endpointOptions() const { return m_endpointOptions; }
    std::optional<bool> hasPaymentMethod() const { return m_hasPaymentMethod; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    // The domain new hostnames are formed under: the options' base domain, else the
    // portal's host without a leading "app.", else the built-in domain.
    QString tunnelBaseDomain() const;

    RecordListModel *endpointsModel() const { return m_endpointsModel; }
    RecordListModel *customDomainsModel() const { return m_customDomainsModel; }

    QFuture<void> refreshAll();
    QFuture<void> refreshEndpoints();
    QFuture<void> refreshCustomDomains();
    QFuture<std::optional<Endpoint>> createEndpoint(const QString &hostname, const QString &notes);
    QFuture<bool> deleteEndpoint(const Endpoint &endpoint);
    QFuture<bool> updateEndpointNotes(const Endpoint &endpoint, const QString &notes);
    QFuture<std::optional<CustomDomain>> createCustomDomain(const QString &domain, const QString &domainType);
    QFuture<bool> deleteCustomDomain(const CustomDomain &domain);
    // Options and payment status (failures kept quiet) and both lists, all at once.
    QFuture<void> loadEndpointCreationContext();
    QFuture<bool> addTestModePaymentMethod();

    // The same operations for QML: `done` (a function, or null) is called when the
    // operation has ended, with its result: nothing; the new record or null; a Boolean.
    // Records are named by their id.
    Q_INVOKABLE void refreshAllThen(const QJSValue &done);
    Q_INVOKABLE void refreshEndpointsThen(const QJSValue &done);
    Q_INVOKABLE void refreshCustomDomainsThen(const QJSValue &done);
    Q_INVOKABLE void createEndpointThen(const QString &hostname, const QString &notes, const QJSValue &done);
    Q_INVOKABLE void deleteEndpointThen(qint64 endpointID, const QJSValue &done);
    Q_INVOKABLE void updateEndpointNotesThen(qint64 endpointID, const QString &notes, const QJSValue &done);
    Q_INVOKABLE void createCustomDomainThen(const QString &domain, const QString &domainType, const QJSValue &done);
    Q_INVOKABLE void deleteCustomDomainThen(qint64 domainID, const QJSValue &done);
    Q_INVOKABLE void loadEndpointCreationContextThen(const QJSValue &done);
    Q_INVOKABLE void addTestModePaymentMethodThen(const QJSValue &done);

signals:
    void endpointsChanged();
    void customDomainsChanged();
    void endpointOptionsChanged();
    void hasPaymentMethodChanged();
    void lastErrorChanged();
    void tunnelBaseDomainChanged();

private:
    QVariant endpointOptionsValue() const
    {
        return m_endpointOptions ? QVariant::fromValue(*m_endpointOptions) : QVariant();
    }
    QVariant hasPaymentMethodValue() const { return m_hasPaymentMethod ? QVariant(*m_hasPaymentMethod) : QVariant(); }
    QVariant lastErrorValue() const { return m_lastError ? QVariant(*m_lastError) : QVariant(); }

    void setEndpoints(QList<Endpoint> endpoints);
    void setCustomDomains(QList<CustomDomain> domains);
    void setEndpointOptions(EndpointOptions options);
    void setHasPaymentMethod(bool value);
    void setLastError(const QString &text);
    std::optional<PortalClient> beginOperation();

    Session &m_session;
    RecordListModel *m_endpointsModel;
    RecordListModel *m_customDomainsModel;
    QList<Endpoint> m_endpoints;
    QList<CustomDomain> m_customDomains;
    std::optional<EndpointOptions> m_endpointOptions;
    std::optional<bool> m_hasPaymentMethod;
    std::optional<QString> m_lastError;
};
