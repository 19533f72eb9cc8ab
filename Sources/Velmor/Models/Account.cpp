/*
 * Fills an account from JSON and derives what is shown for the user. initials builds on
 * displayName, so it falls back to the e-mail in the same way when the name is blank.
 */
#include "Models/Account.h"

#include "Support/JsonReader.h"

#include <QTextBoundaryFinder>

namespace {

// The system's whitespace set: space separators (Zs, the no-break space included) and
// the horizontal tab. Line breaks are not part of it.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isNameSeparator(QChar c)
{
    // Tabs and no-break spaces are not separators, though isBlank trims them at the ends: a name
    // with a tab inside stays one part.
    return c == u' ' || c == u'.' || c == u'@' || c == u'_' || c == u'-';
}

QString firstCharacter(const QString &part)
{
    // Works by grapheme, so a surrogate pair or a letter with combining marks is not cut in half.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, part);
    const qsizetype end = finder.toNextBoundary();
    return part.left(end > 0 ? end : part.size());
}

} // namespace

Account Account::read(JsonReader &r)
{
    Account a;
    a.id = r.integer("id");
    a.name = r.text("name");
    a.email = r.text("email");
    a.subscription = r.optionalObject<AccountSubscription>("subscription");
    return a;
}

QString Account::displayName() const
{
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && isBlank(name[begin]))
        ++begin;
    while (end > begin && isBlank(name[end - 1]))
        --end;
    // A name made of blanks alone counts as missing. The e-mail is returned as it is, untrimmed.
    if (begin == end)
        return email;
    return name.mid(begin, end - begin);
}

QString Account::initials() const
{
    const QString display = displayName();
    QStringList parts;
    QString current;
    for (const QChar c : display) {
        if (isNameSeparator(c)) {
            if (!current.isEmpty())
                parts.append(current);
            current.clear();
            if (parts.size() == 2)
                break;
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty() && parts.size() < 2)
        parts.append(current);
    if (parts.isEmpty())
        return QStringLiteral("?");
    QString result;
    for (const QString &part : parts)
        result += firstCharacter(part).toUpper(); // Unicode default mapping, not the locale's
    return result;
}
