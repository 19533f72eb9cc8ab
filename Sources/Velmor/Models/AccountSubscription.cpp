/*
 * Reads the plan from JSON and words its billing remark. billingNote picks one message by priority
 * and uses abbreviatedDate for the period end, if there is one.
 */
#include "Models/AccountSubscription.h"

#include "Support/JsonReader.h"

#include <QRegularExpression>

AccountSubscription AccountSubscription::read(JsonReader &r)
{
    AccountSubscription s;
    s.tier = r.text("tier");
    s.label = r.text("label");
    s.status = r.optionalText("status");
    s.currentPeriodEnd = r.optionalDate("current_period_end");
    s.cancelAtPeriodEnd = r.boolean("cancel_at_period_end");
    s.pendingTier = r.optionalText("pending_tier");
    s.pendingTierLabel = r.optionalText("pending_tier_label");
    return s;
}

QString AccountSubscription::abbreviatedDate(const QDateTime &instant, const QLocale &locale)
{
    // Qt has no "medium" date style; derive it from the locale's long form by dropping
    // the weekday and abbreviating the month ("dddd, MMMM d, yyyy" -> "MMM d, yyyy").
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("dddd[,\\s]*"));
    // Removes the weekday with the commas and spaces after it. A weekday at the end leaves its
    // comma behind: "d MMMM yyyy, dddd" becomes "d MMM yyyy,", which the loop below trims.
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    format = format.trimmed();
    while (format.endsWith(u','))
        format = format.chopped(1).trimmed();
    // Converted to local time before the date is taken, as an instant late in the UTC day may
    // already be the next day here.
    return locale.toString(instant.toLocalTime().date(), format);
}

std::optional<QString> AccountSubscription::billingNote(const QLocale &locale) const
{
    std::optional<QString> date;
    if (currentPeriodEnd)
        date = abbreviatedDate(*currentPeriodEnd, locale);

    // The order of the checks is the priority: a failed payment hides a cancellation, which hides
    // a pending change, which hides the renewal.
    if (status && *status == u"past_due")
        return QStringLiteral("Payment failed \u2014 update your payment method");
    if (cancelAtPeriodEnd)
        return date ? QStringLiteral("Ends ") + *date : QStringLiteral("Ends at period end");
    if (pendingTierLabel) {
        if (date)
            return QStringLiteral("Changes to ") + *pendingTierLabel + QStringLiteral(" on ") + *date;
        return QStringLiteral("Changes to ") + *pendingTierLabel;
    }
    // This tier gets no renewal line even with a period end, but the earlier remarks still apply
    // to it.
    if (tier == u"developer")
        return std::nullopt;
    if (!date)
        return std::nullopt;
    return QStringLiteral("Renews ") + *date;
}
