/*
 * Derives the plan badge's tone, colour, tooltip and label and the avatar's letters from account
 * records. The typed functions hold the rules; the QVariant forms test whether the variant
 * converts, answer with a neutral value when it does not, and otherwise pass the extracted record
 * on.
 */
#include "ViewModels/AccountIndicators.h"

#include "Support/Palette.h"

AccountIndicators::BadgeTone AccountIndicators::badgeTone(const AccountSubscription &subscription)
{
    // The status is optional, so it is tested before it is read. This check comes first: a
    // past-due "developer" plan is red, not secondary.
    if (subscription.status && *subscription.status == u"past_due")
        return BadgeTone::red;
    if (subscription.tier == u"developer")
        return BadgeTone::secondary;
    return BadgeTone::accent;
}

QColor AccountIndicators::badgeColor(const AccountSubscription &subscription, const QColor &secondary)
{
    switch (badgeTone(subscription)) {
    case BadgeTone::red:
        return Palette::red();
    case BadgeTone::secondary:
        return secondary;
    // Accent leaves the switch for the shared return below, so that the function returns a colour
    // on every path.
    case BadgeTone::accent:
        break;
    }
    return Palette::accent();
}

QString AccountIndicators::badgeTooltip(const AccountSubscription &subscription)
{
    const QString plan = subscription.label + QStringLiteral(" plan");
    if (const auto note = subscription.billingNote())
        return plan + QStringLiteral(" \u2014 ") + *note;
    return plan;
}

QColor AccountIndicators::badgeColorOf(const QVariant &subscription, const QColor &secondary)
{
    // value() on a variant that cannot convert yields a default-constructed record, which would be
    // coloured as if it were a real plan.
    if (!subscription.canConvert<AccountSubscription>())
        return secondary;
    return badgeColor(subscription.value<AccountSubscription>(), secondary);
}

QString AccountIndicators::badgeTooltipOf(const QVariant &subscription)
{
    if (!subscription.canConvert<AccountSubscription>())
        return {};
    return badgeTooltip(subscription.value<AccountSubscription>());
}

QString AccountIndicators::badgeLabelOf(const QVariant &subscription)
{
    if (!subscription.canConvert<AccountSubscription>())
        return {};
    return subscription.value<AccountSubscription>().label;
}

QString AccountIndicators::avatarInitials(const QVariant &account)
{
    if (!account.canConvert<Account>())
        return {};
    return account.value<Account>().initials();
}
