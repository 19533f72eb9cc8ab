#pragma once

#include "Models/AddOn.h"

#include <QString>

// A requested add-on level, waiting in the purchase sheet or the removal confirmation
// (or handed to the step after a change): the add-on as it was when the user asked, and
// the level asked for.
struct PendingAddOnChange {
    AddOn addOn;
    qint64 newValue = 0;

    // "logs-2": one sheet per add-on and level.
    QString id() const { return addOn.feature + u'-' + QString::number(newValue); }
    // The label of the requested level's option, else the level in decimal.
    QString newLabel() const
    {
        const auto found = addOn.option(newValue);
        return found ? found->label : QString::number(newValue);
    }

    bool operator==(const PendingAddOnChange &) const = default;
};
