/*
 * Reads one usage row and turns it into an identifier, a label and an amount text for display.
 */
#include "Models/DailyUsage.h"

#include "Support/ByteFormat.h"
#include "Support/FeatureNames.h"
#include "Support/FixedNumber.h"
#include "Support/JsonReader.h"

#include <cmath>

DailyUsage DailyUsage::read(JsonReader &r)
{
    DailyUsage u;
    u.resource = r.text("resource");
    u.day = r.date("day");
    u.amount = r.number("amount");
    u.units = r.text("units");
    return u;
}

QString DailyUsage::id() const
{
    // Milliseconds are divided as a double to keep fractions: 90500 becomes 90.5. Rows with equal
    // resource and day share an id.
    return resource + u'-' + shortestDouble(static_cast<double>(day.toMSecsSinceEpoch()) / 1000.0);
}

QString DailyUsage::resourceLabel() const
{
    if (resource == u"bandwidth_rx")
        return QStringLiteral("Received");
    if (resource == u"bandwidth_tx")
        return QStringLiteral("Sent");
    static const QString featurePrefix = QStringLiteral("feature:");
    // Only the part after the prefix is looked up, so "feature:abc" asks for "abc"; other names
    // are looked up whole.
    if (resource.startsWith(featurePrefix))
        return FeatureNames::label(resource.mid(featurePrefix.size()));
    return FeatureNames::label(resource);
}

QString DailyUsage::amountText() const
{
    const bool bytes = units == u"bytes";
    // 2^63 as a double; a truncated amount below it (and at least -2^63) fits in 64 bits.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(amount))
        return bytes ? QStringLiteral("\u2014") : QStringLiteral("\u2014 ") + units;
    // Cuts toward zero, so 3.9 counts as 3.
    const double whole = std::trunc(amount);
    // The bounds differ because -2^63 fits in qint64 while 2^63 does not. Converting a double
    // outside them would be undefined behaviour; 1e19 bytes is instead written as "10000000000.00
    // GB".
    if (whole >= limit || whole < -limit) {
        // Too large for a count; still say roughly how much rather than stop.
        if (bytes)
            return fixedTwoDecimals(whole / 1'000'000'000.0) + QStringLiteral(" GB");
        return QString::number(whole, 'f', 0) + u' ' + units;
    }
    const auto count = static_cast<qint64>(whole);
    if (bytes)
        return ByteFormat::string(count);
    return QString::number(count) + u' ' + units;
}
