#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The card of the one payment method on offer, shown as already chosen in the payment
// steps of the price confirmation and of the add-on purchase. Texts only; no state.
class TestModePaymentOptionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)

public:
    explicit TestModePaymentOptionModel(QObject *parent = nullptr) : QObject(parent) {}

    static QString title() { return QStringLiteral("Test Mode (Free)"); }
    static QString detail() { return QStringLiteral("No charge \u2014 for development and testing"); }
};
