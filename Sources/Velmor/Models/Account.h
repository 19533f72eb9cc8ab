#pragma once

#include "Models/AccountSubscription.h"

#include <QMetaType>
#include <QString>

#include <optional>

class JsonReader;

// The signed-in user's account: the reply to GET "/v1/account".
struct Account {
    qint64 id = 0;
    QString name;
    QString email;
    std::optional<AccountSubscription> subscription;

    // The name without surrounding blanks (space separators and tabs), else the e-mail.
    QString displayName() const;
    // Up to two upper-cased first characters of the display name's parts, else "?".
    QString initials() const;

    static Account read(JsonReader &reader);
    bool operator==(const Account &) const = default;
};

Q_DECLARE_METATYPE(Account)
