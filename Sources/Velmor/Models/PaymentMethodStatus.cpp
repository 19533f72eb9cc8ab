/*
 * Wraps one boolean JSON key in a PaymentMethodStatus by aggregate initialisation.
 */
#include "Models/PaymentMethodStatus.h"

#include "Support/JsonReader.h"

PaymentMethodStatus PaymentMethodStatus::read(JsonReader &r)
{
    return PaymentMethodStatus{r.boolean("has_payment_method")};
}
