/*
 * Fills a PaymentMethod from the id and type keys of one JSON object.
 */
#include "Models/PaymentMethod.h"

#include "Support/JsonReader.h"

PaymentMethod PaymentMethod::read(JsonReader &r)
{
    PaymentMethod p;
    p.id = r.integer("id");
    p.type = r.text("type");
    return p;
}
