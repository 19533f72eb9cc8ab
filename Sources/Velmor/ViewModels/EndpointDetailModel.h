#pragma once

#include "Models/AddOn.h"
#include "Models/ConnectionEvent.h"
#include "Models/DailyUsage.h"
#include "Models/DataTransferStatus.h"
#include "Models/EndpointAddOns.h"
#include "Models/PasswordStatus.h"
#include "Models/RateLimitConfig.h"
#include "Models/RateLimitRule.h"
#include "Services/PortalClient.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// What the detail screen of one permanent URL shows beyond its Endpoint record (add-ons,
// visitor password, rate limits, data transfer, usage, connection log) and every change
// made to them. Talks to the portal through its own client, not the portal store. Lives
// on the main thread: requests run on the network thread and every result is applied
// back here, so no field needs a lock.
//
// Changes share one frame: without a client nothing happens (false); otherwise the error
// is cleared, the one request is sent, and a failure leaves its text in errorMessage and
// changes nothing else, while a success re-reads what the change affects. Failed re-reads
// keep the old values silently.
class EndpointDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its detail screen")
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)

public:
    static constexpr qint64 connectionLogLimit = 20;
    static const QString addOnsLoadFailedText;

    explicit EndpointDetailModel(QObject *parent = nullptr);

    const std::optional<EndpointAddOns> &addOns() const { return m_addOns; }
    const std::optional<PasswordStatus> &password() const { return m_password; }
    const std::optional<RateLimitConfig> &rateLimit() const { return m_rateLimit; }
    const std::optional<DataTransferStatus> &transfer() const { return m_transfer; }
    const QList<DailyUsage> &usage() const { return m_usage; }
    const QList<ConnectionEvent> &events() const { return m_events; }
    bool isLoading() const { return m_runningReloads > 0; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // The sheets take a failure's text over into their own error line and clear it here.
    void setErrorMessage(std::optional<QString> text);
    Q_INVOKABLE void clearErrorMessage() { setErrorMessage(std::nullopt); }

    const std::optional<PortalClient> &client() const { return m_client; }
    void setClient(std::optional<PortalClient> client) { m_client = std::move(client); }
    qint64 endpointID() const { return m_endpointID; }
    void setEndpointID(qint64 id) { m_endpointID = id; }

    // The first add-on with that feature key.
    std::optional<AddOn> addOn(const QString &feature) const;

    // The add-ons, data transfer, usage and connection log side by side, then the
    // password and rate limit the add-on levels call for. Only the most recently started
    // reload applies its results; isLoading stays true until every running one has ended.
    QFuture<void> reload();

    QFuture<bool> setAddOn(const QString &feature, qint64 value);
    QFuture<bool> addTestModePaymentMethod();
    QFuture<bool> setPassword(const QString &password, qint64 sessionHours);
    QFuture<void> removePassword();
    QFuture<bool> setRateLimit(qint64 requestsPerSecond, const QList<RateLimitRule> &rules);
    QFuture<void> removeRateLimit();
    QFuture<bool> topUp(qint64 chunks);
    QFuture<void> setAutoTopup(bool enabled);

signals:
    void addOnsChanged();
    void passwordChanged();
    void rateLimitChanged();
    void transferChanged();
    void usageChanged();
    void eventsChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    bool hasError() const { return m_errorMessage.has_value(); }

    void setAddOns(std::optional<EndpointAddOns> value);
    void setPasswordStatus(std::optional<PasswordStatus> value);
    void setRateLimitConfig(std::optional<RateLimitConfig> value);
    void setTransfer(std::optional<DataTransferStatus> value);
    void setUsage(QList<DailyUsage> value);
    void setEvents(QList<ConnectionEvent> value);
    void endReload();

    // Password and rate limit as the current add-on levels call for; `current` says
    // whether the results may still be applied (a newer reload has not started).
    QFuture<void> reloadConfigs(std::function<bool()> current = {});
    // Re-reads after a successful change; a failure keeps the value.
    QFuture<void> rereadAddOns();
    QFuture<void> rereadTransfer();

    // The frame of every change: no client → `noClient`; otherwise the error is cleared,
    // `call` is sent and, on success, `after` runs (its future decides when the change
    // ends). The result says whether the change was made.
    template <class T, class Call, class After>
    QFuture<bool> change(Call call, After after);

    std::optional<EndpointAddOns> m_addOns;
    std::optional<PasswordStatus> m_password;
    std::optional<RateLimitConfig> m_rateLimit;
    std::optional<DataTransferStatus> m_transfer;
    QList<DailyUsage> m_usage;
    QList<ConnectionEvent> m_events;
    std::optional<QString> m_errorMessage;
    std::optional<PortalClient> m_client;
    qint64 m_endpointID = 0;

    quint64 m_reloadGeneration = 0; // of the most recently started reload
    int m_runningReloads = 0;
};
