#pragma once

class JsonReader;

// Whether the account has a payment method: the reply to GET "/v1/payment-methods".
struct PaymentMethodStatus {
    bool hasPaymentMethod = false;

    static PaymentMethodStatus read(JsonReader &reader);
};
