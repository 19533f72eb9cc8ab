/*
 * Keeps values in a hash whose key comes from slot() in read, write and remove alike, so a test
 * that fills or inspects items directly must build its keys with slot() too. The two flags are
 * checked before the hash is touched, so a refused call leaves the items as they were.
 */
#pragma once

#include "Services/KeychainStore.h"

#include <QHash>

// An in-memory keyring whose calls can be made to fail, for the session's tests.
class FakeKeychain : public KeychainStore::Backend {
public:
    QHash<QString, QByteArray> items; // "service\naccount" -> value
    bool failWrites = false;
    bool failRemoves = false;

    static QString slot(const QString &service, const QString &account) { return service + u'\n' + account; }

    Result<std::optional<QByteArray>> read(const QString &service, const QString &account) override
    {
        const auto it = items.constFind(slot(service, account));
        // A missing item is a successful read without a value, not an error.
        if (it == items.constEnd())
            return std::optional<QByteArray>();
        return std::optional<QByteArray>(*it);
    }
    Result<void> write(const QString &service, const QString &account, const QByteArray &value) override
    {
        if (failWrites)
            return KeychainStore::KeychainError{5, QStringLiteral("The keyring is locked.")}.failure();
        items.insert(slot(service, account), value);
        return {};
    }
    Result<void> remove(const QString &service, const QString &account) override
    {
        if (failRemoves)
            return KeychainStore::KeychainError{2, QStringLiteral("Could not delete the item.")}.failure();
        // Removing an item that is not there succeeds as well.
        items.remove(slot(service, account));
        return {};
    }
};
