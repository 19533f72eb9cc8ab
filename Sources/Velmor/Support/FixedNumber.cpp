#include "Support/FixedNumber.h"

#include <charconv>

QString fixedTwoDecimals(double value)
{
    // The largest double has 309 integer digits, so sign, point and two decimals still fit.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (result.ec != std::errc())
        return QStringLiteral("nan");
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString shortestDouble(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    bool plainDigits = true;
    for (const QChar c : text)
        if (!(c.isDigit() || c == u'-'))
            plainDigits = false;
    // Only bare integers get the suffix: "90" becomes "90.0", while "1e+20" and "inf" contain
    // other characters and stay unchanged.
    if (plainDigits)
        text += QStringLiteral(".0");
    return text;
}
