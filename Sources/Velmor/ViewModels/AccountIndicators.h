#pragma once

#include "Models/Account.h"
#include "Models/AccountSubscription.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// The rules of the plan badge and the initials avatar, for the QML components
// PlanBadge and AccountAvatar (the status dot reads AccountStatus itself).
class AccountIndicators : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum class BadgeTone { accent, secondary, red };
    Q_ENUM(BadgeTone)

    using QObject::QObject;

    // Red for a past-due plan, else secondary for the "developer" tier, else accent;
    // both comparisons exact.
    static BadgeTone badgeTone(const AccountSubscription &subscription);
    // The badge's colour: its tone, with the caller's secondary text colour for that tone.
    static QColor badgeColor(const AccountSubscription &subscription, const QColor &secondary);
    // label + " plan", and " — " + the billing note when there is one.
    static QString badgeTooltip(const AccountSubscription &subscription);

    // The QML forms take the subscription as a variant: a badge is built before there is
    // an account, and converting an undefined value to the record would read nothing.
    // Without a subscription: the secondary colour, and empty texts.
    Q_INVOKABLE static QColor badgeColorOf(const QVariant &subscription, const QColor &secondary);
    Q_INVOKABLE static QString badgeTooltipOf(const QVariant &subscription);
    Q_INVOKABLE static QString badgeLabelOf(const QVariant &subscription);

    // The avatar's letters: the account's initials; empty when there is no account,
    // where the avatar shows the person symbol instead.
    Q_INVOKABLE static QString avatarInitials(const QVariant &account);
    // The letters are 0.4 of the diameter, the symbol 0.45.
    Q_INVOKABLE static double avatarInitialsSize(double diameter) { return diameter * 0.4; }
    Q_INVOKABLE static double avatarSymbolSize(double diameter) { return diameter * 0.45; }
};
