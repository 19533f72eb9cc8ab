/*
 * Holds an endpoint's rate limit and its per-prefix rules. Equality also compares each rule's
 * local id, so two separate reads of the same non-empty rules are unequal.
 */
#pragma once

#include "Models/RateLimitRule.h"

#include <QList>

#include <optional>

class JsonReader;

// The reply to GET "/v1/endpoints/{id}/rate-limit".
struct RateLimitConfig {
    bool configured = false;
    std::optional<qint64> requestsPerSecond;
    std::optional<QList<RateLimitRule>> rules;

    static RateLimitConfig read(JsonReader &reader);
    bool operator==(const RateLimitConfig &) const = default;
};
