/*
 * Builds an EndpointAddOns from one JSON object, leaving the nested entries to the reader's
 * list<AddOn>().
 */
#include "Models/EndpointAddOns.h"

#include "Support/JsonReader.h"

EndpointAddOns EndpointAddOns::read(JsonReader &r)
{
    EndpointAddOns a;
    a.plan = r.text("plan");
    a.hasPaymentMethod = r.boolean("has_payment_method");
    a.addOns = r.list<AddOn>("add_ons");
    return a;
}
