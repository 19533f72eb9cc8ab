#include "Services/KeychainStore.h"

#include <QEventLoop>
#include <QStringDecoder>

#include <qt6keychain/keychain.h>

namespace {

// QtKeychain jobs are asynchronous; the store's contract is synchronous, so wait for
// the job in a local loop. The job may also finish before start() returns.
void runToCompletion(QKeychain::Job &job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

Failure keychainFailure(const QKeychain::Job &job)
{
    return KeychainStore::KeychainError{static_cast<qint32>(job.error()), job.errorString()}.failure();
}

class SecretServiceBackend : public KeychainStore::Backend {
public:
    Result<std::optional<QByteArray>> read(const QString &service, const QString &account) override
    {
        QKeychain::ReadPasswordJob job(service);
        job.setKey(account);
        runToCompletion(job);
        if (job.error() == QKeychain::EntryNotFound)
            return std::optional<QByteArray>();
        if (job.error() != QKeychain::NoError)
            return keychainFailure(job);
        return std::optional<QByteArray>(job.binaryData());
    }

    Result<void> write(const QString &service, const QString &account, const QByteArray &value) override
    {
        QKeychain::WritePasswordJob job(service);
        job.setKey(account);
        job.setBinaryData(value);
        runToCompletion(job);
        if (job.error() != QKeychain::NoError)
            return keychainFailure(job);
        return {};
    }

    Result<void> remove(const QString &service, const QString &account) override
    {
        QKeychain::DeletePasswordJob job(service);
        job.setKey(account);
        runToCompletion(job);
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
            return keychainFailure(job);
        return {};
    }
};

} // namespace

QString KeychainStore::KeychainError::errorDescription() const
{
    if (!systemMessage.isEmpty())
        return systemMessage;
    return QStringLiteral("Keychain error ") + QString::number(status);
}

Failure KeychainStore::KeychainError::failure() const
{
    return Failure(Failure::Kind::keychain, errorDescription(), status);
}

std::shared_ptr<KeychainStore::Backend> KeychainStore::secretService()
{
    static const auto backend = std::make_shared<SecretServiceBackend>();
    return backend;
}

KeychainStore::KeychainStore(QString service, std::shared_ptr<Backend> backend)
    : m_service(std::move(service)), m_backend(std::move(backend))
{
}

Result<void> KeychainStore::save(const QString &account, const QString &value) const
{
    // A replacing write: deleting first would lose the old key if the write then failed.
    return m_backend->write(m_service, account, value.toUtf8());
}

std::optional<QString> KeychainStore::read(const QString &account) const
{
    const auto stored = m_backend->read(m_service, account);
    if (!stored.ok() || !stored.value())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(*stored.value());
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

Result<void> KeychainStore::remove(const QString &account) const
{
    return m_backend->remove(m_service, account);
}
