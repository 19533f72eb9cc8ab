/*
 * Holds the input of a form that registers a domain and sends it to the store. create() passes on
 * the trimmed domain and the type, and its continuation either asks for dismissal or fills the
 * error line. canCreate() is computed from the domain text and the creating flag, so the setters
 * of both compare it before and after their change.
 */
#include "ViewModels/NewCustomDomainSheetModel.h"

#include "Support/Async.h"
#include "ViewModels/HostnameChoice.h"
#include "ViewModels/PortalStore.h"
#include "ViewModels/StoreFailure.h"

namespace {

// These are the picker's values, the only ones setDomainType() accepts, and the chosen one goes to
// the store as it is. The default type in the class must equal one of them.
const QString zone = QStringLiteral("zone");
const QString single = QStringLiteral("single");

} // namespace

NewCustomDomainSheetModel::NewCustomDomainSheetModel(PortalStore &store, QObject *parent)
    : QObject(parent), m_store(&store)
{
}

void NewCustomDomainSheetModel::setDomain(const QString &domain)
{
    if (domain == m_domain)
        return;
    // Taken before the change so the signal goes out only on a flip: "" to "a" emits
    // canCreateChanged, "a" to "ab" does not, and neither does "" to a lone space.
    const bool could = canCreate();
    m_domain = domain;
    emit domainChanged();
    if (could != canCreate())
        emit canCreateChanged();
}

void NewCustomDomainSheetModel::setDomainType(const QString &type)
{
    // The type only changes the help text; an error line stays.
    if (type == m_domainType || (type != zone && type != single))
        return;
    m_domainType = type;
    emit domainTypeChanged();
}

QString NewCustomDomainSheetModel::helpText() const
{
    if (m_domainType == zone)
        return QStringLiteral(
            "DNS and a TLS certificate will be provisioned automatically once you delegate this domain's nameservers.");
    return QStringLiteral("A TLS certificate will be provisioned automatically once you point a CNAME record at the "
                          "address shown after registering.");
}

bool NewCustomDomainSheetModel::canCreate() const
{
    return !m_isCreating && !trimmedDomain().isEmpty();
}

QVariantList NewCustomDomainSheetModel::typeChoices()
{
    return {
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Zone \u2014 subdomains via nameserver delegation")},
                    {QStringLiteral("value"), zone}},
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Single \u2014 one hostname via a CNAME record")},
                    {QStringLiteral("value"), single}},
    };
}

QString NewCustomDomainSheetModel::placeholder()
{
    return QStringLiteral("tunnels.example.com");
}

QVariantMap NewCustomDomainSheetModel::texts()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Add Custom Domain")},
        {QStringLiteral("domain"), QStringLiteral("Domain")},
        {QStringLiteral("type"), QStringLiteral("Type")},
        {QStringLiteral("add"), QStringLiteral("Add Domain")},
    };
}

QString NewCustomDomainSheetModel::trimmedDomain() const
{
    return trimmedHorizontally(m_domain);
}

QString NewCustomDomainSheetModel::fallbackErrorText()
{
    return QStringLiteral("Could not register that domain.");
}

void NewCustomDomainSheetModel::setCreating(bool creating)
{
    if (creating == m_isCreating)
        return;
    const bool could = canCreate();
    m_isCreating = creating;
    emit isCreatingChanged();
    if (could != canCreate())
        emit canCreateChanged();
}

void NewCustomDomainSheetModel::setErrorMessage(const QString &text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

QFuture<void> NewCustomDomainSheetModel::create()
{
    // canCreate() is false while a request runs, so a second press gets a finished future and
    // sends nothing.
    if (!canCreate() || !m_store)
        return QtFuture::makeReadyFuture();
    setCreating(true);
    setErrorMessage(QString());
    // Set up before the request starts, so it is in place by the time the store can report a
    // failure.
    const auto failure = watchStoreFailure(*m_store);
    return Async::then(this, m_store->createCustomDomain(trimmedDomain(), m_domainType), [this, failure](const std::optional<CustomDomain> &created) {
        if (created)
            emit dismissRequested();
        else
            setErrorMessage(failure->text(fallbackErrorText()));
        // Runs last on both outcomes, which keeps the form locked until the result is handled. It
        // still uses this object after dismissRequested, so a handler of that signal must not
        // delete the model on the spot; deleteLater() is fine.
        setCreating(false);
    });
}
