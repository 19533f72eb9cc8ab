#pragma once

#include <QString>

class JsonReader;

// The payment method just created: the reply to POST "/v1/payment-methods". Only its
// arrival matters to callers.
struct PaymentMethod {
    qint64 id = 0;
    QString type;

    static PaymentMethod read(JsonReader &reader);
};
