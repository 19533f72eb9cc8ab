/*
 * Runs a form in two steps, with m_confirmation as the state: null means the form, set means the
 * confirmation. next() resolves the hostname choice and builds the confirmation, whose callbacks
 * lead to leaveConfirmation() or create(). A failed creation returns to the form with an error
 * line.
 */
#include "ViewModels/NewEndpointSheetModel.h"

#include "Support/Async.h"
#include "ViewModels/StoreFailure.h"

// The store is kept as a plain reference, here and for the field, so it must outlive the sheet.
NewEndpointSheetModel::NewEndpointSheetModel(PortalStore &store, QObject *parent)
    : QObject(parent), m_store(store), m_field(store)
{
    // Picking another domain clears the error line; typing the label does not.
    connect(&m_field, &HostnameFieldModel::choiceChanged, this, [this] {
        // The signal also comes for label edits, so the domain is compared with the one seen last;
        // only a difference clears the error.
        if (m_field.choice().customDomain == m_shownDomain)
            return;
        m_shownDomain = m_field.choice().customDomain;
        setErrorMessage(QString());
    });
}

void NewEndpointSheetModel::setNotes(const QString &notes)
{
    if (notes == m_notes)
        return;
    m_notes = notes;
    emit notesChanged();
}

void NewEndpointSheetModel::setErrorMessage(const QString &text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

std::optional<QString> NewEndpointSheetModel::confirming() const
{
    return m_confirmation ? std::optional<QString>(m_confirmation->hostname()) : std::nullopt;
}

QString NewEndpointSheetModel::notesPlaceholder()
{
    return QStringLiteral("What is this URL for?");
}

QVariantMap NewEndpointSheetModel::texts()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Add Permanent URL")},
        {QStringLiteral("hostname"), QStringLiteral("Hostname")},
        {QStringLiteral("notes"), QStringLiteral("Notes")},
        {QStringLiteral("optional"), QStringLiteral("(optional)")},
        {QStringLiteral("add"), QStringLiteral("Add Permanent URL")},
    };
}

QString NewEndpointSheetModel::fallbackErrorText()
{
    return QStringLiteral("Could not create that permanent URL.");
}

QFuture<void> NewEndpointSheetModel::loadCreationContext()
{
    return m_store.loadEndpointCreationContext();
}

void NewEndpointSheetModel::next()
{
    setErrorMessage(QString());
    const HostnameChoice choice = m_field.choice();
    const HostnameResolution resolved = choice.resolve(m_store.tunnelBaseDomain());
    if (!resolved.ok()) {
        setErrorMessage(resolved.error().message);
        return;
    }
    const QString hostname = resolved.hostname();
    // Drops any earlier confirmation before the pointer is overwritten.
    leaveConfirmation();
    // The hostname is captured by value, so later edits of the field cannot change what gets
    // created. The notes are read only when create() runs.
    m_confirmation = new EndpointConfirmationModel(
        m_store, hostname, choice.customDomain.has_value(), [this] { leaveConfirmation(); },
        [this, hostname] { return create(hostname); }, this);
    emit confirmationChanged();
}

void NewEndpointSheetModel::leaveConfirmation()
{
    if (!m_confirmation)
        return;
    // The confirmation may be the caller (its Cancel) or still awaiting the creation.
    m_confirmation->deleteLater();
    // Cleared before the signal, so handlers already see the form while the old object waits for
    // the event loop.
    m_confirmation = nullptr;
    emit confirmationChanged();
}

QFuture<void> NewEndpointSheetModel::create(const QString &hostname)
{
    const auto failure = watchStoreFailure(m_store);
    return Async::then(this, m_store.createEndpoint(hostname, m_notes), [this, failure](const std::optional<Endpoint> &record) {
        if (record) {
            emit dismissRequested();
            // Still uses this object after dismissRequested, so the presenter must not delete the
            // sheet inside that handler.
            emit created(record->id);
            return;
        }
        // The message is set before the form returns, so the form appears with its reason.
        setErrorMessage(failure->text(fallbackErrorText()));
        leaveConfirmation();
    });
}
