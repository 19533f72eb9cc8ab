/*
 * Reads a RateLimitConfig, keeping the limit and the rules optional, so that no list stays
 * distinct from an empty list.
 */
#include "Models/RateLimitConfig.h"

#include "Support/JsonReader.h"

RateLimitConfig RateLimitConfig::read(JsonReader &r)
{
    RateLimitConfig c;
    c.configured = r.boolean("configured");
    c.requestsPerSecond = r.optionalInteger("requests_per_second");
    c.rules = r.optionalList<RateLimitRule>("rules");
    return c;
}
