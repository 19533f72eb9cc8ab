/*
 * Chooses the control of an add-on row and composes its caption from up to three parts.
 * isSwitchLike() serves both: it picks the toggle and decides whether an add-on at level 0 quotes
 * a price.
 */
#include "ViewModels/AddOnRow.h"

#include <QStringList>

namespace AddOnRow {

bool isSwitchLike(const AddOn &addOn)
{
    // The size is tested first, which keeps both index reads in range. Levels 0, 1 pass; 1, 0 and
    // 0, 1, 2 do not.
    return addOn.options.size() == 2 && addOn.options[0].value == 0 && addOn.options[1].value == 1;
}

Control control(const AddOn &addOn)
{
    if (!addOn.adjustable)
        return Control::text;
    return isSwitchLike(addOn) ? Control::toggle : Control::picker;
}

namespace {

bool priced(const std::optional<AddOnOption> &option) { return option && option->price > 0; }

std::optional<QString> pricePart(const AddOn &addOn)
{
    if (addOn.free)
        return QStringLiteral("Included");
    if (addOn.value > 0 && priced(addOn.option(addOn.value)))
        return addOn.priceText(addOn.value);
    // What switching it on would cost.
    if (addOn.value == 0 && isSwitchLike(addOn) && priced(addOn.option(1)))
        return addOn.priceText(1);
    // No price part for a level that costs nothing, nor for a picker at 0: with levels 0, 5 and 10
    // there is no single price to quote.
    return std::nullopt;
}

} // namespace

std::optional<QString> detail(const AddOn &addOn)
{
    QStringList parts;
    if (auto price = pricePart(addOn))
        parts.append(*price);
    if (addOn.pendingValue) {
        // A pending level missing from the options has no label to show, so it is left out of the
        // caption.
        if (const auto pending = addOn.option(*addOn.pendingValue))
            parts.append(QStringLiteral("Changes to ") + pending->label + QStringLiteral(" at renewal"));
    }
    if (addOn.note && !addOn.note->isEmpty())
        parts.append(*addOn.note);
    // No parts gives nullopt, not an empty string, so a caller can tell that there is no caption.
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

QString entryText(const AddOn &addOn, const AddOnOption &option)
{
    if (option.price > 0)
        return option.label + QStringLiteral(" — ") + addOn.priceText(option.value);
    return option.label;
}

} // namespace AddOnRow
