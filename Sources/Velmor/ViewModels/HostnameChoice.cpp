/*
 * Turns a typed label and a domain choice into a full hostname or an error text. The label is
 * trimmed before it is validated, so blanks around it are forgiven while blanks inside it are
 * rejected. An empty label is accepted only with a custom domain.
 */
#include "ViewModels/HostnameChoice.h"

#include <QList>

namespace {

bool isLowerAlnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// The Unicode space category includes the no-break space but not line breaks, so a trailing
// newline survives trimming and then fails isValidLabel.
bool isHorizontalSpace(char32_t c) { return c == U'\t' || QChar::category(c) == QChar::Separator_Space; }

} // namespace

QString trimmedHorizontally(const QString &text)
{
    const auto scalars = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = scalars.size();
    while (begin < end && isHorizontalSpace(scalars[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(scalars[end - 1]))
        --end;
    // For text made only of blanks, begin has reached end and the result is empty.
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(scalars.constData()) + begin, end - begin);
}

bool HostnameChoice::isValidLabel(const QString &label)
{
    const auto scalars = label.toUcs4();
    // The first character has the stricter test: "a-1" passes, "-a1" does not.
    if (scalars.isEmpty() || !isLowerAlnum(scalars.first()))
        return false;
    for (char32_t c : scalars)
        if (!isLowerAlnum(c) && c != U'-')
            return false;
    return true;
}

HostnameResolution HostnameChoice::resolve(const QString &baseDomain) const
{
    const QString label = trimmedHorizontally(subdomain);
    if (customDomain) {
        if (label.isEmpty())
            return *customDomain; // the custom domain itself, served at its root
        if (isValidLabel(label))
            return label + u'.' + *customDomain;
        return HostnameError{QStringLiteral("Host may only contain lowercase letters, numbers, and hyphens.")};
    }
    if (label.isEmpty())
        return HostnameError{QStringLiteral("Please enter a subdomain.")};
    // Label "demo" with base "base" gives "demo.via.base".
    if (isValidLabel(label))
        return label + QStringLiteral(".via.") + baseDomain;
    return HostnameError{QStringLiteral("Subdomain may only contain lowercase letters, numbers, and hyphens.")};
}
