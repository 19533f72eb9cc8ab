/*
 * Picks the largest decimal unit that the magnitude reaches, so negative sizes scale alike, and
 * rounds afterwards: 999999 stays below the MB threshold and gives "1000.00 KB".
 */
#include "Support/ByteFormat.h"

#include "Support/FixedNumber.h"

#include <cmath>

QString ByteFormat::string(qint64 bytes)
{
    const double n = static_cast<double>(bytes);
    const double m = std::fabs(n);
    if (m >= 1'000'000'000.0)
        return fixedTwoDecimals(n / 1'000'000'000.0) + QStringLiteral(" GB");
    if (m >= 1'000'000.0)
        return fixedTwoDecimals(n / 1'000'000.0) + QStringLiteral(" MB");
    if (m >= 1000.0)
        return fixedTwoDecimals(n / 1000.0) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}
