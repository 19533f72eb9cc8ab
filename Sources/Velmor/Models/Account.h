#pragma once

#include "Models/AccountSubscription.h"
#include "Support/OptionalValue.h"

#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class JsonReader;

// The signed-in user's account: the reply to GET "/v1/account".
struct Account {
    Q_GADGET
    QML_VALUE_TYPE(account)
    Q_PROPERTY(qint64 id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString email MEMBER email)
    Q_PROPERTY(QVariant subscription READ subscriptionValue)
    Q_PROPERTY(QString displayName READ displayName)
    Q_PROPERTY(QString initials READ initials)

public:
    qint64 id = 0;
    QString name;
    QString email;
    std::optional<AccountSubscription> subscription;

    // The name without surrounding blanks (space separators and tabs), else the e-mail.
    QString displayName() const;
    // Up to two upper-cased first characters of the display name's parts, else "?".
    QString initials() const;

    static Account read(JsonReader &reader);
    // For QML: absent values read as undefined.
    QVariant subscriptionValue() const { return optionalValue(subscription); }
    bool operator==(const Account &) const = default;
};

Q_DECLARE_METATYPE(Account)
