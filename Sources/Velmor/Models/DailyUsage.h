#pragma once

#include <QDateTime>
#include <QString>

class JsonReader;

// One row of the reply to GET "/v1/endpoints/{id}/usage".
struct DailyUsage {
    QString resource; // "bandwidth_rx", "bandwidth_tx", "feature:<key>" or another name
    QDateTime day;
    double amount = 0;
    QString units; // "bytes" marks a byte count

    // resource, "-", and the day's seconds since 1970 ("bandwidth_rx-90.5").
    QString id() const;
    QString resourceLabel() const;
    QString amountText() const;

    static DailyUsage read(JsonReader &reader);
    bool operator==(const DailyUsage &) const = default;
};
