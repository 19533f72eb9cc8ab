/*
 * Reads an add-on with its priced levels and looks up the price of one; priceText relies on option
 * for the lookup.
 */
#include "Models/AddOn.h"

#include "Support/FixedNumber.h"
#include "Support/JsonReader.h"

AddOn AddOn::read(JsonReader &r)
{
    AddOn a;
    a.feature = r.text("feature");
    a.label = r.text("label");
    a.value = r.integer("value");
    a.valueLabel = r.text("value_label");
    a.pendingValue = r.optionalInteger("pending_value");
    a.free = r.boolean("free");
    a.adjustable = r.boolean("adjustable");
    a.billingPeriod = r.text("billing_period");
    a.note = r.optionalText("note");
    a.options = r.list<AddOnOption>("options");
    return a;
}

std::optional<AddOnOption> AddOn::option(qint64 level) const
{
    // Returns a copy, so the result stays valid if the list changes.
    for (const AddOnOption &o : options)
        if (o.value == level)
            return o;
    return std::nullopt;
}

QString AddOn::priceText(qint64 level) const
{
    const auto found = option(level);
    const double price = found ? found->price : 0.0;
    // Every billing period other than "one_time", an empty one included, is written as monthly: a
    // price of 5 gives "$5.00/mo".
    return u'$' + fixedTwoDecimals(price)
        + (billingPeriod == u"one_time" ? QStringLiteral(" once") : QStringLiteral("/mo"));
}
