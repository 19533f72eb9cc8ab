#pragma once

#include <QString>
#include <QUuid>

class JsonReader;

// The limit for one path prefix. `id` is a local identity only: fresh for every rule
// read or made, never sent to the portal.
struct RateLimitRule {
    QUuid id;
    QString pathPrefix;
    qint64 requestsPerSecond = 0;

    RateLimitRule() : id(QUuid::createUuid()) {}
    RateLimitRule(QString prefix, qint64 limit)
        : id(QUuid::createUuid()), pathPrefix(std::move(prefix)), requestsPerSecond(limit) {}
    RateLimitRule(QUuid ruleId, QString prefix, qint64 limit)
        : id(ruleId), pathPrefix(std::move(prefix)), requestsPerSecond(limit) {}

    static RateLimitRule read(JsonReader &reader);
    bool operator==(const RateLimitRule &) const = default;
};
