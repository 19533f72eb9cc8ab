/*
 * Parses an ISO 8601 timestamp strictly from left to right and returns it in UTC, or nullopt at
 * the first deviation. Two small helpers share a cursor that each successful read moves forward,
 * so the fields must be read in textual order. The fraction is optional, the zone is mandatory,
 * and ranges are checked once the whole text has been consumed.
 */
#include "Support/InternetDate.h"

#include <QDate>
#include <QTime>

namespace {

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(QStringView text, qsizetype &pos, int count)
{
    // The length is checked first, so the loop never indexes past the end. On failure the cursor
    // stays where it was.
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    pos += count;
    return value;
}

bool expect(QStringView text, qsizetype &pos, char16_t c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::optional<QDateTime> iso8601withFractionalSeconds(QStringView text)
{
    qsizetype pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, u'-'))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, u'-'))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || !expect(text, pos, u'T'))
        return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, u':'))
        return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, u':'))
        return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second)
        return std::nullopt;

    int millis = 0;
    // Keeps milliseconds only: further digits are consumed but truncated, so ".1239" gives 123.
    // Shorter fractions are scaled up, ".5" to 500. A point without digits is rejected.
    if (pos < text.size() && text[pos] == u'.') {
        ++pos;
        int count = 0;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            if (count < 3)
                millis = millis * 10 + (text[pos].unicode() - u'0');
            ++count;
            ++pos;
        }
        if (count == 0)
            return std::nullopt;
        for (int i = count; i < 3; ++i)
            millis *= 10;
    }

    int offsetSeconds = 0;
    if (pos < text.size() && text[pos] == u'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        const int sign = text[pos] == u'-' ? -1 : 1;
        ++pos;
        const auto offHours = digits(text, pos, 2);
        if (!offHours || !expect(text, pos, u':'))
            return std::nullopt;
        const auto offMinutes = digits(text, pos, 2);
        if (!offMinutes || *offHours > 23 || *offMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (*offHours * 3600 + *offMinutes * 60);
    } else {
        return std::nullopt;
    }
    // Trailing characters, even a space, make the text invalid.
    if (pos != text.size())
        return std::nullopt;

    const QDate date(*year, *month, *day);
    // QDate rejects impossible days such as 30 February; a leap second, 60, is refused too.
    if (!date.isValid() || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const QTime time(*hour, *minute, *second, millis);
    const QDateTime asUtc(date, time, Qt::UTC);
    if (!asUtc.isValid())
        return std::nullopt;
    // The fields were read as if UTC, so the offset is subtracted: 12:00 at +02:00 has offset 7200
    // and becomes 10:00 UTC.
    return asUtc.addSecs(-offsetSeconds);
}
