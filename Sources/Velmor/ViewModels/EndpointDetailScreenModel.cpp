/*
 * Turns the detail model's values and the store's matching endpoint record into the texts, rows
 * and flags the screen binds to, and routes the user's changes back out. A model or store signal
 * either rebuilds a row list or is passed on, so that bound properties are read again. An add-on
 * change enters at request() and goes straight to the model, to the purchase sheet or to a pending
 * removal; the first two paths end in followUp() when they succeed. load() gives the model its
 * client and endpoint id, so it has to come before any change.
 */
#include "ViewModels/EndpointDetailScreenModel.h"

#include "Support/Async.h"
#include "ViewModels/AddOnPurchaseSheetModel.h"
#include "ViewModels/AddOnRow.h"
#include "ViewModels/DataTransferSectionModel.h"
#include "ViewModels/EndpointDetailModel.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/RateLimitSheetModel.h"
#include "ViewModels/RowListModel.h"
#include "ViewModels/Session.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>

namespace {

// These keys must equal the feature strings in the loaded add-ons; otherwise the matching section
// stays hidden and no follow-up sheet opens.
const QString passwordFeature = QStringLiteral("password_protection");
const QString rateLimitFeature = QStringLiteral("rate_limiting");
const QString logsFeature = QStringLiteral("logs");
const QString customDomainFeature = QStringLiteral("custom_domain");
constexpr qint64 defaultSessionHours = 24;

// A missing option counts as unpriced, so raising an add-on to a level without an option does not
// lead to the purchase sheet.
bool priced(const std::optional<AddOnOption> &option) { return option && option->price > 0; }

QString controlName(AddOnRow::Control control)
{
    switch (control) {
    case AddOnRow::Control::text:
        return QStringLiteral("text");
    case AddOnRow::Control::toggle:
        return QStringLiteral("toggle");
    case AddOnRow::Control::picker:
        return QStringLiteral("picker");
    }
    return {};
}

// The map's keys must match the role names given to m_addOnRows in the constructor.
QVariantMap addOnRow(const AddOn &addOn)
{
    QStringList entries;
    QVariantList values;
    int current = -1;
    for (const AddOnOption &option : addOn.options) {
        // Keeps the position of the first match, not its value. With option values 0, 1, 5 and a
        // current value of 5 the index is 2; with a current value of 3 it stays -1, so no entry is
        // selected.
        if (current < 0 && option.value == addOn.value)
            current = static_cast<int>(entries.size());
        entries.append(AddOnRow::entryText(addOn, option));
        values.append(option.value);
    }
    // The optional is split into a text and a flag, so the form can tell a missing detail from an
    // empty one.
    const auto detail = AddOnRow::detail(addOn);
    return {
        {QStringLiteral("feature"), addOn.feature},
        {QStringLiteral("label"), addOn.label},
        {QStringLiteral("detail"), detail.value_or(QString())},
        {QStringLiteral("hasDetail"), detail.has_value()},
        {QStringLiteral("control"), controlName(AddOnRow::control(addOn))},
        {QStringLiteral("valueLabel"), addOn.valueLabel},
        {QStringLiteral("switchOn"), addOn.value > 0},
        {QStringLiteral("entries"), entries},
        {QStringLiteral("entryValues"), values},
        {QStringLiteral("currentIndex"), current},
    };
}

} // namespace

namespace DetailFormat {

// The conversion to local time has to come before the date is taken, as the day can differ: 23:30
// UTC on January 5 is already January 6 in a zone one hour ahead.
QString day(const QDateTime &when, const QLocale &locale)
{
    return locale.toString(when.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

QString dateTime(const QDateTime &when, const QLocale &locale)
{
    return day(when, locale) + QStringLiteral(" at ") + locale.toString(when.toLocalTime().time(), QLocale::ShortFormat);
}

QString dateTimeWithSeconds(const QDateTime &when, const QLocale &locale)
{
    // The locale's long time form, without its zone name.
    static const QRegularExpression zone(QStringLiteral("\\s*t+\\s*"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    // In a time format, t stands for the zone, and the bare QTime formatted below carries none.
    // "h:mm:ss AP t" becomes "h:mm:ss AP", as the match takes the space along with the letter.
    format.replace(zone, QString());
    return day(when, locale) + QStringLiteral(" at ") + locale.toString(when.toLocalTime().time(), format.trimmed());
}

// Words are split at spaces, tabs and line ends, so an underscore starts no new word: "client_LOST
// now" becomes "Client_lost Now".
QString capitalized(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool wordStart = true;
    for (QChar c : text) {
        const bool separator = c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
        out += separator ? c : (wordStart ? c.toUpper() : c.toLower());
        wordStart = separator;
    }
    return out;
}

} // namespace DetailFormat

// Delegating first means the child models and connections exist before the setters run. Nothing is
// fetched here; that waits for load().
EndpointDetailScreenModel::EndpointDetailScreenModel(Session &session, PortalStore &store, qint64 endpointID, QObject *parent)
    : EndpointDetailScreenModel(parent)
{
    setSession(&session);
    setStore(&store);
    setEndpointID(endpointID);
}

// m_model is handed to m_transferSection, so it must stay declared ahead of it in the class, since
// members are initialised in declaration order. The role names listed for the row lists are the
// keys that the rebuild methods fill in.
EndpointDetailScreenModel::EndpointDetailScreenModel(QObject *parent)
    : QObject(parent)
    , m_model(new EndpointDetailModel(this))
    , m_transferSection(new DataTransferSectionModel(m_model, this))
    , m_addOnRows(new RowListModel("feature",
                                   {"feature", "label", "detail", "hasDetail", "control", "valueLabel", "switchOn", "entries",
                                    "entryValues", "currentIndex"},
                                   this))
    , m_rateLimitRules(new RowListModel("id", {"id", "prefix", "limit"}, this))
    , m_usageRows(new RowListModel("id", {"id", "dayAndResource", "amount"}, this))
    , m_eventRows(new RowListModel("id", {"id", "time", "type", "connected", "cn"}, this))
{
    // canSaveNotes compares the typed text with the stored record but notifies through
    // notesChanged, so a changed record has to raise that signal too.
    connect(this, &EndpointDetailScreenModel::endpointChanged, this, &EndpointDetailScreenModel::notesChanged);
    connect(m_model, &EndpointDetailModel::isLoadingChanged, this, &EndpointDetailScreenModel::isLoadingChanged);
    // addOnsLoading also depends on the loading flag but notifies through addOnsChanged; without
    // this connection it would go stale when a reload starts or ends.
    connect(m_model, &EndpointDetailModel::isLoadingChanged, this, &EndpointDetailScreenModel::addOnsChanged);
    connect(m_model, &EndpointDetailModel::errorMessageChanged, this, &EndpointDetailScreenModel::errorMessageChanged);
    // The rows are rebuilt before the signal goes out, so a listener finds rows and flags that
    // come from the same add-ons.
    connect(m_model, &EndpointDetailModel::addOnsChanged, this, [this] {
        rebuildAddOnRows();
        emit addOnsChanged();
    });
    connect(m_model, &EndpointDetailModel::transferChanged, this, &EndpointDetailScreenModel::transferChanged);
    connect(m_model, &EndpointDetailModel::passwordChanged, this, &EndpointDetailScreenModel::passwordChanged);
    connect(m_model, &EndpointDetailModel::rateLimitChanged, this, [this] {
        rebuildRateLimitRules();
        emit rateLimitChanged();
    });
    connect(m_model, &EndpointDetailModel::usageChanged, this, &EndpointDetailScreenModel::rebuildUsageRows);
    connect(m_model, &EndpointDetailModel::eventsChanged, this, &EndpointDetailScreenModel::rebuildEventRows);
}

EndpointDetailScreenModel::~EndpointDetailScreenModel() = default;

void EndpointDetailScreenModel::setSession(Session *session)
{
    if (m_session == session)
        return;
    m_session = session;
    emit sessionChanged();
}

void EndpointDetailScreenModel::setStore(PortalStore *store)
{
    if (m_store == store)
        return;
    // Without this, the previous store would keep raising endpointChanged here. On the first call
    // the connection is empty and nothing happens.
    disconnect(m_storeWatch);
    m_store = store;
    if (store)
        m_storeWatch = connect(store, &PortalStore::endpointsChanged, this, &EndpointDetailScreenModel::endpointChanged);
    emit storeChanged();
    emit endpointChanged();
}

// Updates this object only; the inner model keeps its own id until load() copies the new one over.
void EndpointDetailScreenModel::setEndpointID(qint64 id)
{
    if (m_endpointID == id)
        return;
    m_endpointID = id;
    emit endpointChanged();
}

bool EndpointDetailScreenModel::isLoading() const { return m_model->isLoading(); }
QString EndpointDetailScreenModel::errorMessage() const { return m_model->errorMessage().value_or(QString()); }
bool EndpointDetailScreenModel::hasError() const { return m_model->errorMessage().has_value(); }

// Searches the store's list on each call and returns a copy, so a changed or removed record shows
// at once. A returned value also proves that m_store was set, which deleteEndpoint() and
// saveNotes() rely on.
std::optional<Endpoint> EndpointDetailScreenModel::endpoint() const
{
    if (!m_store)
        return std::nullopt;
    for (const Endpoint &e : m_store->endpoints())
        if (e.id == m_endpointID)
            return e;
    return std::nullopt;
}

QString EndpointDetailScreenModel::title() const
{
    const auto e = endpoint();
    return e ? e->hostname : QStringLiteral("Permanent URL");
}

QString EndpointDetailScreenModel::hostname() const
{
    const auto e = endpoint();
    return e ? e->hostname : QString();
}

bool EndpointDetailScreenModel::isTemporary() const
{
    const auto e = endpoint();
    return e && e->ephemeral;
}

QString EndpointDetailScreenModel::shareCaption() const
{
    const auto e = endpoint();
    if (!e)
        return {};
    if (e->ephemeral)
        return QStringLiteral(
            "This URL is randomly generated and changes when you restart velmor. Make it permanent under Add-ons to keep it.");
    return QStringLiteral("Start a tunnel from a local port or folder on ") + e->hostname + u'.';
}

bool EndpointDetailScreenModel::hasActiveConnections() const
{
    const auto e = endpoint();
    return e && e->connectedCount && *e->connectedCount >= 1;
}

// The count can be read unchecked because hasActiveConnections() has just found both the record
// and its count. Zero and an unknown count both show the dash.
QString EndpointDetailScreenModel::activeConnections() const
{
    return hasActiveConnections() ? QString::number(*endpoint()->connectedCount) : QStringLiteral("—");
}

QString EndpointDetailScreenModel::createdText() const
{
    const auto e = endpoint();
    return e ? DetailFormat::dateTime(e->createdAt, QLocale()) : QString();
}

QString EndpointDetailScreenModel::updatedText() const
{
    const auto e = endpoint();
    return e ? DetailFormat::dateTime(e->updatedAt, QLocale()) : QString();
}

bool EndpointDetailScreenModel::showsCustomDomainNote() const { return m_model->addOn(customDomainFeature).has_value(); }

// While add-ons are held this is false, so a later reload leaves the old rows on display instead
// of reporting a first load.
bool EndpointDetailScreenModel::addOnsLoading() const { return !m_model->addOns() && m_model->isLoading(); }

QString EndpointDetailScreenModel::addOnsFooter() const
{
    const auto &addOns = m_model->addOns();
    if (!addOns || addOns->plan.isEmpty())
        return {};
    return QStringLiteral("Prices include what your ") + addOns->plan + QStringLiteral(" plan covers on this URL.");
}

bool EndpointDetailScreenModel::showsTransfer() const { return m_model->transfer().has_value(); }

namespace {
// An add-on that is not listed counts as off, just like one at level 0.
bool isOn(const std::optional<AddOn> &addOn) { return addOn && addOn->value >= 1; }
} // namespace

bool EndpointDetailScreenModel::showsPassword() const { return isOn(m_model->addOn(passwordFeature)); }
bool EndpointDetailScreenModel::showsRateLimit() const { return isOn(m_model->addOn(rateLimitFeature)); }
bool EndpointDetailScreenModel::showsLogs() const { return isOn(m_model->addOn(logsFeature)); }

bool EndpointDetailScreenModel::passwordIsSet() const { return m_model->password() && m_model->password()->set; }

// Reads "24h" when no status is loaded or the status holds no hours.
QString EndpointDetailScreenModel::sessionDuration() const
{
    const auto &status = m_model->password();
    const qint64 hours = status ? status->jwtTTLHours.value_or(defaultSessionHours) : defaultSessionHours;
    return QString::number(hours) + u'h';
}

bool EndpointDetailScreenModel::rateLimitConfigured() const { return m_model->rateLimit() && m_model->rateLimit()->configured; }

// A missing configuration, a missing rate and a rate of 0 all end up below 1 and mean no overall
// limit. A rate of 50 gives "50 req/s".
QString EndpointDetailScreenModel::overallLimit() const
{
    const auto &config = m_model->rateLimit();
    const qint64 overall = config ? config->requestsPerSecond.value_or(0) : 0;
    if (overall < 1)
        return QStringLiteral("None — path rules only");
    return QString::number(overall) + QStringLiteral(" req/s");
}

void EndpointDetailScreenModel::rebuildAddOnRows()
{
    QList<QVariantMap> rows;
    if (const auto &addOns = m_model->addOns())
        for (const AddOn &a : addOns->addOns)
            rows.append(addOnRow(a));
    m_addOnRows->setRows(std::move(rows));
}

// The configuration and its rule list are each optional; if either is missing, the rows are
// emptied. The rule's UUID is the row id, so two rules with the same prefix and limit stay
// distinct.
void EndpointDetailScreenModel::rebuildRateLimitRules()
{
    QList<QVariantMap> rows;
    const auto &config = m_model->rateLimit();
    if (config && config->rules)
        for (const RateLimitRule &rule : *config->rules)
            rows.append({{QStringLiteral("id"), rule.id.toString(QUuid::WithoutBraces)},
                         {QStringLiteral("prefix"), rule.pathPrefix},
                         {QStringLiteral("limit"), QString::number(rule.requestsPerSecond) + QStringLiteral(" req/s")}});
    m_rateLimitRules->setRows(std::move(rows));
}

void EndpointDetailScreenModel::rebuildUsageRows()
{
    QList<QVariantMap> rows;
    const QLocale locale;
    // Takes the first 30 entries in the order the model holds them, without sorting; a shorter
    // list is used whole.
    for (const DailyUsage &u : m_model->usage().mid(0, maxUsageRows))
        rows.append({{QStringLiteral("id"), u.id()},
                     {QStringLiteral("dayAndResource"), DetailFormat::day(u.day, locale) + QStringLiteral(" · ") + u.resourceLabel()},
                     {QStringLiteral("amount"), u.amountText()}});
    m_usageRows->setRows(std::move(rows));
}

void EndpointDetailScreenModel::rebuildEventRows()
{
    QList<QVariantMap> rows;
    const QLocale locale;
    // The connected flag is tested on the raw, case-sensitive event type, while the shown type is
    // capitalised: "connected" sets the flag and reads "Connected".
    for (const ConnectionEvent &e : m_model->events())
        rows.append({{QStringLiteral("id"), e.id},
                     {QStringLiteral("time"), DetailFormat::dateTimeWithSeconds(e.createdAt, locale)},
                     {QStringLiteral("type"), DetailFormat::capitalized(e.eventType)},
                     {QStringLiteral("connected"), e.eventType == u"connected"},
                     {QStringLiteral("cn"), e.cn}});
    m_eventRows->setRows(std::move(rows));
}

// The early return keeps the saved mark when an editor writes back the text it was just given; a
// real edit clears it.
void EndpointDetailScreenModel::setNotes(const QString &text)
{
    if (m_notes == text)
        return;
    m_notes = text;
    emit notesChanged();
    setNotesSaved(false);
}

void EndpointDetailScreenModel::setNotesSaved(bool saved)
{
    if (m_notesSaved == saved)
        return;
    m_notesSaved = saved;
    emit notesSavedChanged();
}

// Turns false again once the text equals the stored notes, for example after typing a letter and
// deleting it.
bool EndpointDetailScreenModel::canSaveNotes() const
{
    const auto e = endpoint();
    return e && m_notes != e->notes;
}

// The client and id must be in place before reload(), which works with them. The record's notes
// replace the typed text, so an unsaved edit is dropped. Without a session the model gets no
// client.
QFuture<void> EndpointDetailScreenModel::load()
{
    m_model->setClient(m_session ? m_session->makeClient() : std::nullopt);
    m_model->setEndpointID(m_endpointID);
    const auto e = endpoint();
    setNotes(e ? e->notes : QString());
    return m_model->reload();
}

// The model's reload is chained behind the list's refresh. Without a store a ready future takes
// its place, so the reload still runs. Unlike load(), this keeps the client and the typed notes.
QFuture<void> EndpointDetailScreenModel::refresh()
{
    QFuture<void> list = m_store ? m_store->refreshEndpoints() : QtFuture::makeReadyFuture();
    return Async::then(this, list, [this] { return m_model->reload(); });
}

// Looks the add-on up again by key, so the change starts from the level held now, which may differ
// from the one the row was drawn with. An unknown feature is ignored.
void EndpointDetailScreenModel::request(const QString &feature, qint64 newValue)
{
    if (const auto addOn = m_model->addOn(feature))
        request(*addOn, newValue);
}

// Compares the new level with the current one. Going from 0 to 1 where level 1 has a price opens
// the purchase sheet; going back from 1 to 0 asks for confirmation, unless the add-on is flagged
// free. Choosing the same level does nothing, and whatever is left, such as turning on an unpriced
// level, is sent at once.
QFuture<void> EndpointDetailScreenModel::request(const AddOn &addOn, qint64 newValue)
{
    const PendingAddOnChange change{addOn, newValue};
    if (newValue == addOn.value)
        return QtFuture::makeReadyFuture();
    if (addOn.value < newValue && priced(addOn.option(newValue))) {
        openPurchase(change);
        return QtFuture::makeReadyFuture();
    }
    // The price checked is that of the level being left, not of the one chosen, so stepping down
    // from a paid level to an unpriced one still asks first.
    if (newValue < addOn.value && priced(addOn.option(addOn.value)) && !addOn.free) {
        setRemoval(change);
        return QtFuture::makeReadyFuture();
    }
    // The change is captured by value because addOn is a reference that may no longer be valid
    // when the request ends.
    return Async::then(this, m_model->setAddOn(addOn.feature, newValue), [this, change](bool ok) {
        if (ok)
            followUp(change);
    });
}

// Turning something off needs no next step. The password sheet opens only while no password is
// set, whereas the rate-limit editor opens whenever that add-on is set to 1 or more.
void EndpointDetailScreenModel::followUp(const PendingAddOnChange &change)
{
    if (change.newValue < 1)
        return;
    if (change.addOn.feature == passwordFeature) {
        if (!passwordIsSet())
            openPasswordSheet(QStringLiteral("set"));
    } else if (change.addOn.feature == rateLimitFeature) {
        openRateLimitEditor();
    }
}

void EndpointDetailScreenModel::openPurchase(const PendingAddOnChange &change)
{
    // Asking again for the change already on show keeps the open sheet and its state; a different
    // change replaces it.
    if (m_purchaseSheet && m_purchaseSheet->change().id() == change.id())
        return;
    closePurchase();
    auto *sheet = new AddOnPurchaseSheetModel(change, m_model, this);
    connect(sheet, &AddOnPurchaseSheetModel::finished, this, [this, sheet](bool ok) {
        // This sheet may have been closed while its request ran, and another may be open by now.
        // So the current sheet is closed only if it is this one, while the follow-up runs in both
        // cases on success.
        const PendingAddOnChange done = sheet->change();
        if (m_purchaseSheet == sheet)
            closePurchase();
        if (ok)
            followUp(done);
    });
    m_purchaseSheet = sheet;
    emit purchaseChanged();
}

void EndpointDetailScreenModel::closePurchase()
{
    AddOnPurchaseSheetModel *sheet = m_purchaseSheet;
    if (!sheet)
        return;
    // The pointer is cleared and announced before the object is given up, so bindings let go of it
    // first. Deletion is deferred with deleteLater() because this can run inside one of the
    // sheet's own signals.
    m_purchaseSheet = nullptr;
    emit purchaseChanged();
    // A change still running after "Cancel" reports its success; keep the sheet's object
    // until then.
    if (sheet->isWorking())
        connect(sheet, &AddOnPurchaseSheetModel::isWorkingChanged, sheet, [sheet] {
            if (!sheet->isWorking())
                sheet->deleteLater();
        });
    else
        sheet->deleteLater();
}

void EndpointDetailScreenModel::setRemoval(std::optional<PendingAddOnChange> change)
{
    m_removal = std::move(change);
    emit removalChanged();
}

// Names the level being left, not the target: label "Logs" with value label "On" gives "Remove
// Logs (On)?".
QString EndpointDetailScreenModel::removalTitle() const
{
    if (!m_removal)
        return {};
    return QStringLiteral("Remove ") + m_removal->addOn.label + QStringLiteral(" (") + m_removal->addOn.valueLabel
        + QStringLiteral(")?");
}

QString EndpointDetailScreenModel::removalMessage() const
{
    if (!m_removal)
        return {};
    if (m_removal->newValue < 1)
        return QStringLiteral(
            "It turns off now. The current month is already paid for, so turning it back on before then won’t charge again.");
    return QStringLiteral("This will change the setting to ") + m_removal->newLabel()
        + QStringLiteral(". The change takes effect when it next renews; until then it keeps the current setting.");
}

// Uses the same test as removalMessage(), so button and text agree: from 5 to 0 reads "Turn Off",
// from 5 to 1 reads "Change".
QString EndpointDetailScreenModel::removalButton() const
{
    if (!m_removal)
        return {};
    return m_removal->newValue < 1 ? QStringLiteral("Turn Off") : QStringLiteral("Change");
}

QFuture<void> EndpointDetailScreenModel::confirmRemoval()
{
    if (!m_removal)
        return QtFuture::makeReadyFuture();
    // Copied first because setRemoval() empties m_removal. Clearing it before sending also means a
    // second confirmation finds nothing pending and sends nothing.
    const PendingAddOnChange change = *m_removal;
    setRemoval(std::nullopt);
    // No step follows a removal; a failure shows in the error row.
    return m_model->setAddOn(change.addOn.feature, change.newValue).then([](bool) {});
}

void EndpointDetailScreenModel::cancelRemoval() { setRemoval(std::nullopt); }

// Any mode other than "change" opens the sheet for setting a password. A sheet still open is
// closed first, so this object holds at most one.
void EndpointDetailScreenModel::openPasswordSheet(const QString &mode)
{
    closePasswordSheet();
    const auto &status = m_model->password();
    const qint64 hours = status ? status->jwtTTLHours.value_or(defaultSessionHours) : defaultSessionHours;
    auto *sheet = new PasswordSheetModel(mode == u"change" ? PasswordSheetModel::Mode::change : PasswordSheetModel::Mode::set,
                                         hours, m_model, this);
    connect(sheet, &PasswordSheetModel::dismissRequested, this, &EndpointDetailScreenModel::closePasswordSheet);
    m_passwordSheet = sheet;
    emit passwordSheetChanged();
}

// Also runs as the slot for the sheet's own dismissRequested, so the sheet is still on the call
// stack and must not be deleted directly.
void EndpointDetailScreenModel::closePasswordSheet()
{
    if (PasswordSheetModel *sheet = m_passwordSheet) {
        m_passwordSheet = nullptr;
        emit passwordSheetChanged();
        sheet->deleteLater();
    }
}

// The new sheet starts from the rate limit held at this moment, which may be absent if none has
// been loaded.
void EndpointDetailScreenModel::openRateLimitEditor()
{
    closeRateLimitEditor();
    auto *sheet = new RateLimitSheetModel(m_model->rateLimit(), m_model, this);
    connect(sheet, &RateLimitSheetModel::dismissRequested, this, &EndpointDetailScreenModel::closeRateLimitEditor);
    m_rateLimitSheet = sheet;
    emit rateLimitSheetChanged();
}

void EndpointDetailScreenModel::closeRateLimitEditor()
{
    if (RateLimitSheetModel *sheet = m_rateLimitSheet) {
        m_rateLimitSheet = nullptr;
        emit rateLimitSheetChanged();
        sheet->deleteLater();
    }
}

QFuture<void> EndpointDetailScreenModel::removePassword() { return m_model->removePassword(); }
QFuture<void> EndpointDetailScreenModel::removeRateLimit() { return m_model->removeRateLimit(); }

// The hostname is set before the signal because both properties notify through it. There is no
// early return when already shown, so a different hostname still reaches the form.
void EndpointDetailScreenModel::startSharing()
{
    const auto e = endpoint();
    m_newTunnelHostname = e ? std::optional(e->hostname) : std::nullopt;
    m_showNewTunnel = true;
    emit showNewTunnelChanged();
}

// The hostname is left as it was; the next startSharing() overwrites it.
void EndpointDetailScreenModel::closeNewTunnel()
{
    if (!m_showNewTunnel)
        return;
    m_showNewTunnel = false;
    emit showNewTunnelChanged();
}

void EndpointDetailScreenModel::askDelete()
{
    if (m_confirmDelete)
        return;
    m_confirmDelete = true;
    emit confirmDeleteChanged();
}

void EndpointDetailScreenModel::cancelDelete()
{
    if (!m_confirmDelete)
        return;
    m_confirmDelete = false;
    emit confirmDeleteChanged();
}

// The confirmation closes first, even if the record has already gone and there is nothing to
// delete.
QFuture<void> EndpointDetailScreenModel::deleteEndpoint()
{
    cancelDelete();
    const auto e = endpoint();
    if (!e)
        return QtFuture::makeReadyFuture();
    return Async::then(this, m_store->deleteEndpoint(*e), [this](bool ok) {
        if (ok) {
            emit dismissRequested();
            return;
        }
        // The store may have been destroyed while the request ran, so the pointer is checked
        // again. Its error text is moved to the detail model, because that is where this screen's
        // errorMessage reads from.
        const std::optional<QString> text = m_store ? m_store->lastError() : std::nullopt;
        m_model->setErrorMessage(text.value_or(QStringLiteral("Could not delete this permanent URL.")));
    });
}

// Sends the text as it stands now. Success sets the saved mark, which the next edit clears;
// failure leaves it off.
QFuture<void> EndpointDetailScreenModel::saveNotes()
{
    const auto e = endpoint();
    if (!e)
        return QtFuture::makeReadyFuture();
    return Async::then(this, m_store->updateEndpointNotes(*e, m_notes), [this](bool ok) { setNotesSaved(ok); });
}

QUrl EndpointDetailScreenModel::portalPageURL() const
{
    if (!m_session)
        return {};
    return m_session->portalPage(QStringLiteral("endpoints/") + QString::number(m_endpointID));
}

// An invalid URL, such as the empty one returned without a session, and any scheme other than http
// or https are dropped silently.
void EndpointDetailScreenModel::openPortalPage() const
{
    const QUrl url = portalPageURL();
    if (url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http"))
        QDesktopServices::openUrl(url);
}

QString EndpointDetailScreenModel::shareURL() const
{
    const auto e = endpoint();
    return e ? QStringLiteral("https://") + e->hostname : QString();
}

// Without an application object there is no clipboard to ask for. Without a record the clipboard
// keeps its content instead of being overwritten with an empty text.
void EndpointDetailScreenModel::copyURL() const
{
    if (auto *clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr; clipboard && hasEndpoint())
        clipboard->setText(shareURL());
}
