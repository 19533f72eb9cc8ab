/*
 * Builds an EndpointOptions from one JSON object, mapping three snake_case keys to members and
 * returning it by value.
 */
#include "Models/EndpointOptions.h"

#include "Support/JsonReader.h"

EndpointOptions EndpointOptions::read(JsonReader &r)
{
    EndpointOptions o;
    o.tunnelBaseDomain = r.text("tunnel_base_domain");
    o.stableHostnamePrice = r.number("stable_hostname_price");
    o.customDomainPrice = r.number("custom_domain_price");
    return o;
}
