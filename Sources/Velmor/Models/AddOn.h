#pragma once

#include "Models/AddOnOption.h"

#include <QList>
#include <QString>

#include <optional>

class JsonReader;

// One feature of a permanent URL that can be switched on or set to a level. Its
// `feature` key is its identity.
struct AddOn {
    QString feature;
    QString label;
    qint64 value = 0;
    QString valueLabel;
    std::optional<qint64> pendingValue;
    bool free = false;
    bool adjustable = false;
    QString billingPeriod; // "one_time" or a monthly period
    std::optional<QString> note;
    QList<AddOnOption> options;

    // The first option at that level, if any.
    std::optional<AddOnOption> option(qint64 level) const;
    // "$5.00/mo", "$12.50 once"; a level without an option costs $0.00.
    QString priceText(qint64 level) const;

    static AddOn read(JsonReader &reader);
    bool operator==(const AddOn &) const = default;
};
