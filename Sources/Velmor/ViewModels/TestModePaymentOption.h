#pragma once

#include <QObject>
#include <QString>

// The card of the one payment method on offer, shown as already chosen in the payment
// steps of the price confirmation and of the add-on purchase. Texts only; no state.
class TestModePaymentOption : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)

public:
    using QObject::QObject;

    static QString title() { return QStringLiteral("Test Mode (Free)"); }
    static QString detail() { return QStringLiteral("No charge \u2014 for development and testing"); }
};
