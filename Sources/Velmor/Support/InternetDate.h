#pragma once

#include <QDateTime>
#include <QStringView>

#include <optional>

// The portal's date rule: an ISO 8601 internet date and time ("2026-03-05T14:30:00Z",
// "2026-03-05T14:30:00.123+01:00"), with fractional seconds or without them. Anything
// else, a date without a time of day included, gives nothing. The result is in UTC;
// fractions finer than a millisecond are dropped.
std::optional<QDateTime> iso8601withFractionalSeconds(QStringView text);
