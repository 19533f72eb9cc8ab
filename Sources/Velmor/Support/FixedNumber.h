#pragma once

#include <QString>

// "%.2f" as the C library writes it in the "C" locale: exactly two decimals, rounded
// from the double's exact value, "." as decimal point, no grouping. Independent of
// both QLocale and the process's LC_NUMERIC.
QString fixedTwoDecimals(double value);

// The shortest decimal text that reads back as the same double, always with a fraction
// part ("90.0", "90.5").
QString shortestDouble(double value);
