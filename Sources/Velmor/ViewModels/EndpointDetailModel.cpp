/*
 * Holds what the detail screen shows of one endpoint and keeps it in step with the portal.
 * reload() starts four reads together, applies them in one go when all have ended, and then reads
 * the password and rate-limit configurations, which depend on the add-on levels just stored. Edits
 * go through change(), which sends one request and, on success, refreshes the parts that request
 * affects. Continuations write through the setters, whose signals drive the screen, and without a
 * client the operations finish at once.
 */
#include "ViewModels/EndpointDetailModel.h"

#include "Support/Async.h"

#include <algorithm>
#include <memory>

namespace {

// Compared exactly with AddOn::feature; an add-on under any other spelling counts as absent.
const QString passwordFeature = QStringLiteral("password_protection");
const QString rateLimitFeature = QStringLiteral("rate_limiting");
const QString dataTransferFeature = QStringLiteral("data_transfer");

QFuture<void> done() { return QtFuture::makeReadyFuture(); }

// Folds the two ways of having no value, a read that never delivered and one that failed, into an
// empty optional.
template <class T> std::optional<T> valueOf(std::optional<Result<T>> outcome)
{
    if (!outcome || !outcome->ok())
        return std::nullopt;
    return std::move(*outcome).value();
}

// Latest day first; on one day the greater resource key first; otherwise as sent.
void sortUsage(QList<DailyUsage> &usage)
{
    std::stable_sort(usage.begin(), usage.end(), [](const DailyUsage &a, const DailyUsage &b) {
        if (a.day != b.day)
            return a.day > b.day;
        return a.resource > b.resource;
    });
}

} // namespace

const QString EndpointDetailModel::addOnsLoadFailedText = QStringLiteral(
    "Couldn't load this URL's add-ons. Check that the portal is reachable and up to date.");

EndpointDetailModel::EndpointDetailModel(QObject *parent) : QObject(parent) {}

void EndpointDetailModel::setErrorMessage(std::optional<QString> text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

// Signals even when the value is equal to the old one, unlike setErrorMessage; the setters below
// do the same.
void EndpointDetailModel::setAddOns(std::optional<EndpointAddOns> value)
{
    m_addOns = std::move(value);
    emit addOnsChanged();
}

void EndpointDetailModel::setPasswordStatus(std::optional<PasswordStatus> value)
{
    m_password = std::move(value);
    emit passwordChanged();
}

void EndpointDetailModel::setRateLimitConfig(std::optional<RateLimitConfig> value)
{
    m_rateLimit = std::move(value);
    emit rateLimitChanged();
}

void EndpointDetailModel::setTransfer(std::optional<DataTransferStatus> value)
{
    m_transfer = std::move(value);
    emit transferChanged();
}

void EndpointDetailModel::setUsage(QList<DailyUsage> value)
{
    m_usage = std::move(value);
    emit usageChanged();
}

void EndpointDetailModel::setEvents(QList<ConnectionEvent> value)
{
    m_events = std::move(value);
    emit eventsChanged();
}

// Empty both when the add-ons have not been loaded and when the feature is not listed;
// reloadConfigs() treats the two alike.
std::optional<AddOn> EndpointDetailModel::addOn(const QString &feature) const
{
    if (!m_addOns)
        return std::nullopt;
    for (const AddOn &a : m_addOns->addOns)
        if (a.feature == feature)
            return a;
    return std::nullopt;
}

QFuture<void> EndpointDetailModel::reload()
{
    if (!m_client)
        return done();
    // Client and id are copied so that all reads of this reload, including later steps, address
    // the same endpoint.
    const PortalClient client = *m_client;
    const qint64 id = m_endpointID;
    const quint64 generation = ++m_reloadGeneration;
    // Reloads may overlap, and the signal marks only the first start and the last end: two
    // overlapping ones count 1, 2, 1, 0 and signal twice.
    if (m_runningReloads++ == 0)
        emit isLoadingChanged();

    // Filled on this thread as each read ends; absent when it failed or was cancelled.
    struct Reads {
        std::optional<Result<EndpointAddOns>> addOns;
        std::optional<Result<DataTransferStatus>> transfer;
        std::optional<Result<QList<DailyUsage>>> usage;
        std::optional<Result<QList<ConnectionEvent>>> events;
    };
    // Shared by the callbacks, which run after this function has returned.
    auto reads = std::make_shared<Reads>();
    QList<QFuture<void>> all{
        Async::then(this, client.endpointAddOns(id), [reads](Result<EndpointAddOns> r) { reads->addOns.emplace(std::move(r)); }),
        Async::then(this, client.dataTransfer(id), [reads](Result<DataTransferStatus> r) { reads->transfer.emplace(std::move(r)); }),
        Async::then(this, client.usage(id), [reads](Result<QList<DailyUsage>> r) { reads->usage.emplace(std::move(r)); }),
        Async::then(this, client.connectionLog(id, connectionLogLimit), [reads](Result<QList<ConnectionEvent>> r) { reads->events.emplace(std::move(r)); }),
    };
    // A reload that a newer one has overtaken applies nothing: its replies may be older
    // than what the newer one shows.
    const auto current = [this, generation] { return generation == m_reloadGeneration; };

    QFuture<void> applied = Async::then(this, QtFuture::whenAll(all.begin(), all.end()),
        [this, reads, current](const QList<QFuture<void>> &) -> QFuture<void> {
            if (!current())
                return done();
            // A failed read keeps add-ons that are already shown and reports an error only when
            // there are none. They are stored before reloadConfigs() runs, since that decides by
            // their levels.
            if (auto addOns = valueOf(std::move(reads->addOns)))
                setAddOns(std::move(addOns));
            else if (!m_addOns)
                setErrorMessage(addOnsLoadFailedText);
            // Transfer, usage and events, in contrast, are emptied when their read failed, without
            // a message.
            setTransfer(valueOf(std::move(reads->transfer)));
            QList<DailyUsage> usage = valueOf(std::move(reads->usage)).value_or(QList<DailyUsage>());
            sortUsage(usage);
            setUsage(std::move(usage));
            setEvents(valueOf(std::move(reads->events)).value_or(QList<ConnectionEvent>()));
            // The check goes along, so a reload overtaken during the configuration reads stops
            // applying results there too.
            return reloadConfigs(current);
        });
    // An ending by cancellation has to lower the count as well, or loading would never be seen to
    // end. An overtaken reload also comes through here.
    return Async::onCanceled(this, Async::then(this, applied, [this] { endReload(); }), [this] { endReload(); });
}

void EndpointDetailModel::endReload()
{
    if (--m_runningReloads == 0)
        emit isLoadingChanged();
}

QFuture<void> EndpointDetailModel::reloadConfigs(std::function<bool()> current)
{
    if (!m_client)
        return done();
    const PortalClient client = *m_client;
    const qint64 id = m_endpointID;
    // After an edit no check is passed, and results are then applied unconditionally.
    const auto mayApply = [current] { return !current || current(); };

    // One read after the other, each deciding on the add-on levels as they are then.
    const auto passwordStep = [this, client, id, mayApply]() -> QFuture<void> {
        const auto on = addOn(passwordFeature);
        // A missing add-on or a level of 0 means there is nothing to read: the stored status is
        // cleared without a request.
        if (!on || on->value <= 0) {
            if (mayApply())
                setPasswordStatus(std::nullopt);
            return done();
        }
        return Async::then(this, client.passwordStatus(id), [this, mayApply](Result<PasswordStatus> r) {
            // A failed read clears the status too, so an outdated one does not stay on screen.
            if (mayApply())
                setPasswordStatus(r.ok() ? std::optional(r.value()) : std::nullopt);
        });
    };
    const auto rateLimitStep = [this, client, id, mayApply]() -> QFuture<void> {
        const auto on = addOn(rateLimitFeature);
        if (!on || on->value <= 0) {
            if (mayApply())
                setRateLimitConfig(std::nullopt);
            return done();
        }
        return Async::then(this, client.rateLimit(id), [this, mayApply](Result<RateLimitConfig> r) {
            if (mayApply())
                setRateLimitConfig(r.ok() ? std::optional(r.value()) : std::nullopt);
        });
    };
    // rateLimitStep is handed over uncalled, so it looks up its add-on only after the password
    // read has ended.
    return Async::then(this, passwordStep(), rateLimitStep);
}

// A failed read leaves the shown add-ons alone and sets no message.
QFuture<void> EndpointDetailModel::rereadAddOns()
{
    if (!m_client)
        return done();
    return Async::then(this, m_client->endpointAddOns(m_endpointID), [this](Result<EndpointAddOns> r) {
        if (r.ok())
            setAddOns(std::move(r).value());
    });
}

// Unlike reload(), a failed read here keeps the status already shown.
QFuture<void> EndpointDetailModel::rereadTransfer()
{
    if (!m_client)
        return done();
    return Async::then(this, m_client->dataTransfer(m_endpointID), [this](Result<DataTransferStatus> r) {
        if (r.ok())
            setTransfer(std::move(r).value());
    });
}

// The common path of the edits: call sends the request, and after receives the successful outcome
// and returns the future of its follow-up work. The result is true once that work has finished,
// even if its re-reads failed, because those swallow their failures. A refused request sets the
// error message and gives false without running after; with no client it is false and an earlier
// message stays.
template <class T, class Call, class After>
QFuture<bool> EndpointDetailModel::change(Call call, After after)
{
    if (!m_client)
        return QtFuture::makeReadyFuture(false);
    const PortalClient client = *m_client;
    const qint64 id = m_endpointID;
    setErrorMessage(std::nullopt);
    return Async::then(this, call(client, id), [this, after](Result<T> outcome) -> QFuture<bool> {
        if (!outcome.ok()) {
            setErrorMessage(outcome.failure().message());
            return QtFuture::makeReadyFuture(false);
        }
        return after(std::move(outcome)).then([] { return true; });
    });
}

// The order matters: the add-ons are read again first because reloadConfigs() goes by their
// levels. If rate_limiting is set to 0 and the re-read reports 0, the stored limit is cleared
// without a request. Only data_transfer also needs a new transfer status.
QFuture<bool> EndpointDetailModel::setAddOn(const QString &feature, qint64 value)
{
    return change<void>(
        [feature, value](const PortalClient &c, qint64 id) { return c.setAddOn(id, feature, value); },
        [this, feature](Result<void>) {
            QFuture<void> reread = Async::then(this, rereadAddOns(), [this, feature] {
                return feature == dataTransferFeature ? rereadTransfer() : done();
            });
            return Async::then(this, reread, [this] { return reloadConfigs(); });
        });
}

QFuture<bool> EndpointDetailModel::addTestModePaymentMethod()
{
    return change<PaymentMethod>([](const PortalClient &c, qint64) { return c.addTestModePaymentMethod(); },
                                 [this](Result<PaymentMethod>) {
                                     // The flag is changed on a copy of the loaded add-ons, which
                                     // saves a read and still signals through the setter. With
                                     // none loaded there is nothing to update.
                                     if (m_addOns) {
                                         EndpointAddOns updated = *m_addOns;
                                         updated.hasPaymentMethod = true;
                                         setAddOns(std::move(updated));
                                     }
                                     return done();
                                 });
}

// The status shown afterwards comes from the portal's reply to a new read, not from the arguments.
QFuture<bool> EndpointDetailModel::setPassword(const QString &password, qint64 sessionHours)
{
    return change<void>(
        [password, sessionHours](const PortalClient &c, qint64 id) { return c.setPassword(id, password, sessionHours); },
        [this](Result<void>) { return reloadConfigs(); });
}

QFuture<void> EndpointDetailModel::removePassword()
{
    return change<void>([](const PortalClient &c, qint64 id) { return c.removePassword(id); },
                        [this](Result<void>) { return reloadConfigs(); })
        .then([](bool) {});
}

QFuture<bool> EndpointDetailModel::setRateLimit(qint64 requestsPerSecond, const QList<RateLimitRule> &rules)
{
    return change<void>(
        [requestsPerSecond, rules](const PortalClient &c, qint64 id) { return c.setRateLimit(id, requestsPerSecond, rules); },
        [this](Result<void>) { return reloadConfigs(); });
}

QFuture<void> EndpointDetailModel::removeRateLimit()
{
    return change<void>([](const PortalClient &c, qint64 id) { return c.removeRateLimit(id); },
                        [this](Result<void>) { return reloadConfigs(); })
        .then([](bool) {});
}

// The reply already carries the new status, so it is stored without another read. The bool tells
// the caller whether the purchase went through.
QFuture<bool> EndpointDetailModel::topUp(qint64 chunks)
{
    return change<DataTransferStatus>([chunks](const PortalClient &c, qint64 id) { return c.topUp(id, chunks); },
                                      [this](Result<DataTransferStatus> r) {
                                          setTransfer(std::move(r).value());
                                          return done();
                                      });
}

// The request takes no endpoint id and its reply has no status, so the transfer status is read
// again to pick up the new setting.
QFuture<void> EndpointDetailModel::setAutoTopup(bool enabled)
{
    return change<void>([enabled](const PortalClient &c, qint64) { return c.setAutoTopup(enabled); },
                        [this](Result<void>) { return rereadTransfer(); })
        .then([](bool) {});
}
