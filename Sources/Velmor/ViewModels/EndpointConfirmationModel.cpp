/*
 * Runs the two-step confirmation ahead of a creation: it shows the price, checks for a payment
 * method and then calls the host's onCreate. Both action methods raise the working flag first, and
 * while it is up further taps and back() are ignored. They end in create(), which lowers the flag
 * once the host's future finishes, or stop earlier and lower it themselves. The store supplies the
 * prices and the payment status, is held by reference and must outlive this object.
 */
#include "ViewModels/EndpointConfirmationModel.h"

#include "Support/Async.h"
#include "Support/FixedNumber.h"
#include "ViewModels/PortalStore.h"

#include <QPointer>

EndpointConfirmationModel::EndpointConfirmationModel(PortalStore &store, QString hostname, bool isCustomDomain,
                                                     CancelAction onCancel, CreateAction onCreate, QObject *parent)
    : QObject(parent), m_store(store), m_hostname(std::move(hostname)), m_isCustomDomain(isCustomDomain),
      m_onCancel(std::move(onCancel)), m_onCreate(std::move(onCreate))
{
    // Options may arrive or change while the confirmation is open; priceText() reads them from the
    // store each time, so the signal is enough.
    connect(&store, &PortalStore::endpointOptionsChanged, this, &EndpointConfirmationModel::priceTextChanged);
}

QString EndpointConfirmationModel::priceText() const
{
    return priceText(m_store.endpointOptions(), m_isCustomDomain);
}

// Without options the sentence names no amounts. With prices of 5 and 2 a custom domain gives
// "$5.00 one time to create, plus $2.00/month for the custom domain".
QString EndpointConfirmationModel::priceText(const std::optional<EndpointOptions> &options, bool isCustomDomain)
{
    if (!options) {
        return isCustomDomain
            ? QStringLiteral("Creating it is charged once, plus monthly for the custom domain, at the portal's current prices.")
            : QStringLiteral("Creating it is charged once, at the portal's current price.");
    }
    QString text = u'$' + fixedTwoDecimals(options->stableHostnamePrice) + QStringLiteral(" one time to create");
    if (isCustomDomain)
        text += QStringLiteral(", plus $") + fixedTwoDecimals(options->customDomainPrice)
            + QStringLiteral("/month for the custom domain");
    return text;
}

QVariantMap EndpointConfirmationModel::texts()
{
    return {
        {QStringLiteral("confirmTitle"), QStringLiteral("Confirm Permanent URL")},
        {QStringLiteral("questionStart"), QStringLiteral("Create permanent URL ")},
        {QStringLiteral("questionEnd"), QStringLiteral("?")},
        {QStringLiteral("cancel"), QStringLiteral("Cancel")},
        {QStringLiteral("continue"), QStringLiteral("Continue")},
        {QStringLiteral("paymentTitle"), QStringLiteral("Add Payment Method")},
        {QStringLiteral("paymentExplanation"), QStringLiteral("No payment method on file. Select one to continue.")},
        {QStringLiteral("paymentCard"), QStringLiteral("To pay by card, add one from the portal's Payment Methods page.")},
        {QStringLiteral("back"), QStringLiteral("Back")},
        {QStringLiteral("activate"), QStringLiteral("Add & Activate")},
    };
}

QString EndpointConfirmationModel::paymentFailureText()
{
    return QStringLiteral("Failed to add payment method. Please try again.");
}

void EndpointConfirmationModel::setWorking(bool working)
{
    if (working == m_isWorking)
        return;
    m_isWorking = working;
    emit isWorkingChanged();
}

void EndpointConfirmationModel::setErrorMessage(std::optional<QString> text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

void EndpointConfirmationModel::setNeedsPaymentMethod(bool needs)
{
    if (needs == m_needsPaymentMethod)
        return;
    m_needsPaymentMethod = needs;
    emit needsPaymentMethodChanged();
}

// Expects the working flag to be up already and onCreate to be callable, as it is invoked
// unchecked. The continuation is not tied to this object and can run after it is gone, so it holds
// a QPointer instead of a bare this.
QFuture<void> EndpointConfirmationModel::create()
{
    QPointer<EndpointConfirmationModel> self(this);
    return m_onCreate().then([self] {
        if (self)
            self->setWorking(false);
    });
}

QFuture<void> EndpointConfirmationModel::continueTapped()
{
    if (m_isWorking)
        return QtFuture::makeReadyFuture();
    setErrorMessage(std::nullopt);
    setWorking(true);
    const std::optional<bool> known = m_store.hasPaymentMethod();
    // True only for a known "no": an empty optional does not equal false, so an unknown status
    // goes on to create().
    if (known == false) {
        // Nothing goes to the portal: the user first picks a payment method.
        setNeedsPaymentMethod(true);
        setWorking(false);
        return QtFuture::makeReadyFuture();
    }
    // An unknown payment status is taken as one on file; a refusal is the host's to show.
    return create();
}

QFuture<void> EndpointConfirmationModel::activateTapped()
{
    if (m_isWorking)
        return QtFuture::makeReadyFuture();
    setErrorMessage(std::nullopt);
    setWorking(true);
    QPointer<EndpointConfirmationModel> self(this);
    // The flag stays up from adding the payment method through the creation, leaving no gap in
    // which a second tap could start another. A failure keeps the payment step open with its
    // message, and the flag goes down so the user can try again.
    return Async::then(this, m_store.addTestModePaymentMethod(), [self](bool ok) -> QFuture<void> {
        if (!self)
            return QtFuture::makeReadyFuture();
        if (!ok) {
            self->setErrorMessage(paymentFailureText());
            self->setWorking(false);
            return QtFuture::makeReadyFuture();
        }
        return self->create();
    });
}

void EndpointConfirmationModel::back()
{
    if (m_isWorking)
        return;
    // Keeps a payment failure from showing on the confirm step.
    setErrorMessage(std::nullopt);
    setNeedsPaymentMethod(false);
}

// Unlike back(), this works while something is running. An empty onCancel makes it do nothing.
void EndpointConfirmationModel::cancel()
{
    if (m_onCancel)
        m_onCancel();
}
