#pragma once

#include "Models/AddOn.h"

#include <QString>

#include <optional>

// What one row of the "Add-ons" section shows for an add-on: its control and the caption
// under its name. The row keeps no level of its own; it always draws the record's.
namespace AddOnRow {

enum class Control {
    text,   // not adjustable: the current level's label
    toggle, // levels exactly 0 then 1
    picker, // any other set of levels
};

// Options in list order are exactly 0, then 1.
bool isSwitchLike(const AddOn &addOn);
Control control(const AddOn &addOn);
// "Included" or the price, a change due at renewal and the portal's note, joined by " · ".
std::optional<QString> detail(const AddOn &addOn);
// A picker entry: the option's label, with " — " and the price when it costs something.
QString entryText(const AddOn &addOn, const AddOnOption &option);

} // namespace AddOnRow
