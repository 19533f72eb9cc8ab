#pragma once

#include <QString>

#include <optional>

// Whole numbers in the integer fields, shown and read in the user's locale (QLocale's
// default), thousands grouping included: "1,000" in US English, "1.000" in German.
namespace LocaleInteger {
QString text(qint64 value);
// Surrounding blanks are ignored; nothing when the text is not a number.
std::optional<qint64> parse(const QString &text);
}
