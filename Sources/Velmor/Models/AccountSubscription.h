#pragma once

#include "Support/OptionalValue.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class JsonReader;

// The account's plan, inside the reply to GET "/v1/account".
struct AccountSubscription {
    Q_GADGET
    QML_VALUE_TYPE(accountSubscription)
    Q_PROPERTY(QString tier MEMBER tier)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(QVariant status READ statusValue)
    Q_PROPERTY(QVariant currentPeriodEnd READ currentPeriodEndValue)
    Q_PROPERTY(bool cancelAtPeriodEnd MEMBER cancelAtPeriodEnd)
    Q_PROPERTY(QVariant pendingTier READ pendingTierValue)
    Q_PROPERTY(QVariant pendingTierLabel READ pendingTierLabelValue)
    Q_PROPERTY(QVariant billingNote READ billingNoteValue)

public:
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
    // For QML: absent values read as undefined.
    QVariant statusValue() const { return optionalValue(status); }
    QVariant currentPeriodEndValue() const { return optionalValue(currentPeriodEnd); }
    QVariant pendingTierValue() const { return optionalValue(pendingTier); }
    QVariant pendingTierLabelValue() const { return optionalValue(pendingTierLabel); }
    QVariant billingNoteValue() const { return optionalValue(billingNote()); }
    bool operator==(const AccountSubscription &) const = default;
};

Q_DECLARE_METATYPE(AccountSubscription)
