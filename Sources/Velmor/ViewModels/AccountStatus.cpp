/*
 * Turns the status kind into a fixed text and a palette colour through two parallel switches, so a
 * new kind needs a case in both.
 */
#include "ViewModels/AccountStatus.h"

#include "Support/Palette.h"

QString AccountStatus::displayText() const
{
    switch (m_kind) {
    case Kind::signedOut:
        return QStringLiteral("Not signed in");
    case Kind::checking:
        return QStringLiteral("Checking sign-in\u2026");
    case Kind::signedIn:
        return QStringLiteral("Signed in");
    case Kind::expired:
        return QStringLiteral("Session expired");
    case Kind::unreachable:
        return QStringLiteral("Portal unreachable");
    }
    // Reached only when no case matches; without a default label, a compiler can warn about a kind
    // that was added but not handled.
    return {};
}

QColor AccountStatus::displayColor() const
{
    switch (m_kind) {
    case Kind::signedOut:
        // Half opacity sets signed out apart from checking, which uses the same gray in full.
        return Palette::withOpacity(Palette::gray(), 0.5);
    case Kind::checking:
        return Palette::gray();
    case Kind::signedIn:
        return Palette::green();
    case Kind::expired:
        return Palette::red();
    case Kind::unreachable:
        return Palette::orange();
    }
    return Palette::gray();
}
