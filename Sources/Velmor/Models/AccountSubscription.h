#pragma once

#include <QDateTime>
#include <QLocale>
#include <QMetaType>
#include <QString>

#include <optional>

class JsonReader;

// The account's plan, inside the reply to GET "/v1/account".
struct AccountSubscription {
    QString tier;
    QString label;
    std::optional<QString> status;
    std::optional<QDateTime> currentPeriodEnd;
    bool cancelAtPeriodEnd = false;
    std::optional<QString> pendingTier;
    std::optional<QString> pendingTierLabel;

    // One-line billing remark for the plan badge, or nothing. Dates are written in the
    // given locale's abbreviated style, in the local time zone.
    std::optional<QString> billingNote(const QLocale &locale = QLocale()) const;

    // currentPeriodEnd as a date alone, abbreviated in the locale ("Mar 5, 2026").
    static QString abbreviatedDate(const QDateTime &instant, const QLocale &locale);

    static AccountSubscription read(JsonReader &reader);
    bool operator==(const AccountSubscription &) const = default;
};

Q_DECLARE_METATYPE(AccountSubscription)
