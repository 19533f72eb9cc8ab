#pragma once

#include "ViewModels/PendingAddOnChange.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class EndpointDetailModel;

// The sheet that confirms a priced add-on level: the question and the price, then, when
// the account has no payment method on file, the test-mode payment step, and finally the
// change through the model. It never closes itself: `finished` tells the screen.
class AddOnPurchaseSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("opened by the detail screen")
    Q_PROPERTY(QString question READ questionMarkup CONSTANT)
    Q_PROPERTY(QString priceText READ priceText CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(bool needsPaymentMethod READ needsPaymentMethod NOTIFY needsPaymentMethodChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QString errorMessage READ errorText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)

public:
    AddOnPurchaseSheetModel(PendingAddOnChange change, EndpointDetailModel *model, QObject *parent = nullptr);

    const PendingAddOnChange &change() const { return m_change; }
    // The question as plain text, and with the add-on's name and the level in bold.
    QString question() const;
    QString questionMarkup() const;
    QString priceText() const;
    QString note() const { return m_change.addOn.note.value_or(QString()); }
    bool needsPaymentMethod() const { return m_needsPaymentMethod; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // "Enable": the payment step when the add-on list says there is no payment method,
    // else the change.
    Q_INVOKABLE QFuture<void> continueTapped();
    // "Add & Activate": the test-mode payment method, then the change.
    Q_INVOKABLE QFuture<void> activateTapped();
    // "Back" from the payment step.
    Q_INVOKABLE void back();
    // "Cancel": a running change still completes and still reports success.
    Q_INVOKABLE void cancel() { emit finished(false); }

signals:
    void needsPaymentMethodChanged();
    void isWorkingChanged();
    void errorMessageChanged();
    // true once the change was made, false when the user cancelled.
    void finished(bool ok);

private:
    QString errorText() const { return m_errorMessage.value_or(QString()); }
    bool hasError() const { return m_errorMessage.has_value(); }
    void setError(std::optional<QString> text);
    void setWorking(bool working);
    void setNeedsPaymentMethod(bool needed);
    QFuture<void> apply();

    PendingAddOnChange m_change;
    QPointer<EndpointDetailModel> m_model;
    bool m_needsPaymentMethod = false;
    bool m_isWorking = false;
    std::optional<QString> m_errorMessage;
};
