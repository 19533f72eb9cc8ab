#pragma once

#include "Support/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

// Keeps the API keys in the user's keyring (the Secret Service), one item per portal
// address: service = the store's service, account = the portal address exactly as
// written, value = the key. Never falls back to a plaintext file. Calls are
// synchronous and belong to the main thread.
class KeychainStore {
public:
    // A failed keyring call: the backend's code and its own message.
    struct KeychainError {
        qint32 status = 0;
        QString systemMessage;

        // The keyring's message, else "Keychain error " and the status.
        QString errorDescription() const;
        Failure failure() const;
    };

    // Where items live; the Secret Service in the application, a stand-in in tests.
    class Backend {
    public:
        virtual ~Backend() = default;
        // Nothing (not an error) when there is no such item.
        virtual Result<std::optional<QByteArray>> read(const QString &service, const QString &account) = 0;
        // Replaces any earlier item of that service and account.
        virtual Result<void> write(const QString &service, const QString &account, const QByteArray &value) = 0;
        // Removing an item that does not exist succeeds.
        virtual Result<void> remove(const QString &service, const QString &account) = 0;

        // The same, ending later on the calling thread; by default the synchronous call.
        virtual QFuture<Result<std::optional<QByteArray>>> readLater(const QString &service, const QString &account);
        virtual QFuture<Result<void>> writeLater(const QString &service, const QString &account, const QByteArray &value);
        virtual QFuture<Result<void>> removeLater(const QString &service, const QString &account);
    };

    static std::shared_ptr<Backend> secretService();

    explicit KeychainStore(QString service, std::shared_ptr<Backend> backend = secretService());

    const QString &service() const { return m_service; }

    Result<void> save(const QString &account, const QString &value) const;
    // The key stored for the address; nothing when there is none or the keyring fails
    // (a locked or missing keyring counts as signed out).
    std::optional<QString> read(const QString &account) const;
    // Deletes the item. Unlike a read, a failure is reported: a key that stays in the
    // keyring would sign the user in again at the next start.
    Result<void> remove(const QString &account) const;

    // The asynchronous forms of the three, with the same outcomes.
    QFuture<Result<void>> saveAsync(const QString &account, const QString &value) const;
    QFuture<std::optional<QString>> readAsync(const QString &account) const;
    QFuture<Result<void>> removeAsync(const QString &account) const;

private:
    QString m_service;
    std::shared_ptr<Backend> m_backend;
};
