/*
 * Reads a prefix and a limit, then uses the two-argument constructor, which gives the rule a fresh
 * id.
 */
#include "Models/RateLimitRule.h"

#include "Support/JsonReader.h"

RateLimitRule RateLimitRule::read(JsonReader &r)
{
    QString prefix = r.text("path_prefix");
    const qint64 limit = r.integer("requests_per_second");
    return RateLimitRule(std::move(prefix), limit);
}
