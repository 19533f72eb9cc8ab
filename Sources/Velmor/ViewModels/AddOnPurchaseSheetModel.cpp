/*
 * Builds the texts of the purchase question and drives its asynchronous steps. continueTapped()
 * either shows the payment step or calls apply(); activateTapped() adds the payment method first
 * and calls apply() only if that worked. The working flag keeps either button from starting a
 * second run while one is pending, and the setters emit only when a value really changes.
 */
#include "ViewModels/AddOnPurchaseSheetModel.h"

#include "Support/Async.h"
#include "Support/FixedNumber.h"
#include "ViewModels/AddOnRow.h"
#include "ViewModels/EndpointDetailModel.h"

AddOnPurchaseSheetModel::AddOnPurchaseSheetModel(PendingAddOnChange change, EndpointDetailModel *model, QObject *parent)
    : QObject(parent), m_change(std::move(change)), m_model(model)
{
}

QString AddOnPurchaseSheetModel::question() const
{
    if (AddOnRow::isSwitchLike(m_change.addOn))
        return QStringLiteral("Enable ") + m_change.addOn.label + QStringLiteral(" for this URL?");
    return QStringLiteral("Enable ") + m_change.addOn.label + QStringLiteral(" at ") + m_change.newLabel()
        + QStringLiteral(" for this URL?");
}

QString AddOnPurchaseSheetModel::questionMarkup() const
{
    // The label and the level are data, so they are escaped before the tags go round them; a "<"
    // in a name then shows as a character instead of being read as markup.
    const auto bold = [](const QString &text) { return QStringLiteral("<b>") + text.toHtmlEscaped() + QStringLiteral("</b>"); };
    if (AddOnRow::isSwitchLike(m_change.addOn))
        return QStringLiteral("Enable ") + bold(m_change.addOn.label) + QStringLiteral(" for this URL?");
    return QStringLiteral("Enable ") + bold(m_change.addOn.label) + QStringLiteral(" at ") + bold(m_change.newLabel())
        + QStringLiteral(" for this URL?");
}

QString AddOnPurchaseSheetModel::priceText() const
{
    const auto option = m_change.addOn.option(m_change.newValue);
    // A level that is not among the add-on's options counts as a price of 0.0.
    const QString price = u'$' + fixedTwoDecimals(option ? option->price : 0.0);
    if (m_change.addOn.billingPeriod == u"one_time")
        return QStringLiteral("Price: ") + price + QStringLiteral(", charged once.");
    return QStringLiteral("Price: ") + price
        + QStringLiteral("/mo. Charged a month up front, then monthly. Raising an existing add-on charges only the prorated difference.");
}

void AddOnPurchaseSheetModel::setError(std::optional<QString> text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = std::move(text);
    emit errorMessageChanged();
}

void AddOnPurchaseSheetModel::setWorking(bool working)
{
    if (m_isWorking == working)
        return;
    m_isWorking = working;
    emit isWorkingChanged();
}

void AddOnPurchaseSheetModel::setNeedsPaymentMethod(bool needed)
{
    if (m_needsPaymentMethod == needed)
        return;
    m_needsPaymentMethod = needed;
    emit needsPaymentMethodChanged();
}

QFuture<void> AddOnPurchaseSheetModel::continueTapped()
{
    // m_model is a QPointer and turns null when the detail model is destroyed; the tap then does
    // nothing.
    if (m_isWorking || !m_model)
        return QtFuture::makeReadyFuture();
    // Only a loaded list that reports no payment method leads to the payment step. While there is
    // no list, the change is tried directly.
    if (m_model->addOns() && !m_model->addOns()->hasPaymentMethod) {
        setNeedsPaymentMethod(true);
        return QtFuture::makeReadyFuture();
    }
    return apply();
}

QFuture<void> AddOnPurchaseSheetModel::activateTapped()
{
    if (m_isWorking || !m_model)
        return QtFuture::makeReadyFuture();
    setWorking(true);
    return Async::then(this, m_model->addTestModePaymentMethod(), [this](bool ok) -> QFuture<void> {
        // Lowered before apply(), which raises it again for its own request, so isWorking changes
        // twice between the two steps.
        setWorking(false);
        if (ok)
            return apply();
        // The model keeps the failure's own text for the screen's error row.
        setError(QStringLiteral("Failed to add payment method. Please try again."));
        return QtFuture::makeReadyFuture();
    });
}

void AddOnPurchaseSheetModel::back()
{
    // The payment step stays in place while a request runs.
    if (m_isWorking)
        return;
    setError(std::nullopt);
    setNeedsPaymentMethod(false);
}

QFuture<void> AddOnPurchaseSheetModel::apply()
{
    // Clears the text of an earlier failed try, so that a retry does not run with the old error
    // still showing.
    setError(std::nullopt);
    setWorking(true);
    return Async::then(this, m_model->setAddOn(m_change.addOn.feature, m_change.newValue), [this](bool ok) {
        if (ok) {
            emit finished(true);
        } else if (m_model) {
            // The text is copied before the model's own is cleared; the other way round, only the
            // "Could not enable" fallback would be left to show.
            setError(m_model->errorMessage().value_or(QStringLiteral("Could not enable ") + m_change.addOn.label + u'.'));
            // Shown here; the screen's error row must not repeat it.
            m_model->clearErrorMessage();
        }
        // Reached after success and failure alike, and also when the detail model has gone. On
        // success, finished(true) goes out while isWorking is still true.
        setWorking(false);
    });
}
