/*
 * Formats and parses with QLocale's default locale; a number too large for 64 bits is refused like
 * text that is no number.
 */
#include "Support/LocaleInteger.h"

#include <QLocale>

QString LocaleInteger::text(qint64 value) { return QLocale().toString(value); }

std::optional<qint64> LocaleInteger::parse(const QString &text)
{
    bool ok = false;
    const qint64 value = QLocale().toLongLong(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}
