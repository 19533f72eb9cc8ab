#pragma once

#include "Models/EndpointOptions.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class PortalStore;

// The price confirmation of a new permanent URL, shown by a creation sheet in place of
// its form: the confirm step with the price, and the payment step that adds the
// test-mode payment method when the account has none. It never creates the permanent
// URL: Continue (or Add & Activate) awaits the host's onCreate, which does. Its work is
// not cancelled when the host leaves it; results that arrive after the model is gone
// are dropped.
class EndpointConfirmationModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its creation sheet")
    Q_PROPERTY(QString hostname READ hostname CONSTANT)
    Q_PROPERTY(bool isCustomDomain READ isCustomDomain CONSTANT)
    Q_PROPERTY(bool needsPaymentMethod READ needsPaymentMethod NOTIFY needsPaymentMethodChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(QString priceText READ priceText NOTIFY priceTextChanged)
    // The fixed texts of both steps, by name.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    using CreateAction = std::function<QFuture<void>()>;
    using CancelAction = std::function<void()>;

    EndpointConfirmationModel(PortalStore &store, QString hostname, bool isCustomDomain, CancelAction onCancel,
                              CreateAction onCreate, QObject *parent = nullptr);

    QString hostname() const { return m_hostname; }
    bool isCustomDomain() const { return m_isCustomDomain; }
    bool needsPaymentMethod() const { return m_needsPaymentMethod; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString priceText() const;

    // The price sentence for options that may not have arrived yet.
    static QString priceText(const std::optional<EndpointOptions> &options, bool isCustomDomain);

    // Confirm step: on to onCreate, or to the payment step when the account is known to
    // have no payment method.
    Q_INVOKABLE QFuture<void> continueTapped();
    // Payment step: adds the test-mode payment method, then onCreate.
    Q_INVOKABLE QFuture<void> activateTapped();
    // Payment step: back to the confirm step.
    Q_INVOKABLE void back();
    // Leaves the confirmation; a running creation goes on.
    Q_INVOKABLE void cancel();

    static QString paymentFailureText();
    static QVariantMap texts();

signals:
    void needsPaymentMethodChanged();
    void isWorkingChanged();
    void errorMessageChanged();
    void priceTextChanged();

private:
    QVariant errorMessageValue() const { return m_errorMessage ? QVariant(*m_errorMessage) : QVariant(); }
    void setWorking(bool working);
    void setErrorMessage(std::optional<QString> text);
    void setNeedsPaymentMethod(bool needs);
    QFuture<void> create();

    PortalStore &m_store;
    QString m_hostname;
    bool m_isCustomDomain;
    CancelAction m_onCancel;
    CreateAction m_onCreate;
    bool m_needsPaymentMethod = false;
    bool m_isWorking = false;
    std::optional<QString> m_errorMessage;
};
