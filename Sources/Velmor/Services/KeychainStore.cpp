/*
 * Stores, reads and deletes keys in the keyring through QtKeychain jobs, in a blocking and an
 * asynchronous form. KeychainStore adds its service name, converts between QString and UTF-8
 * bytes, and passes the call to its backend. The blocking calls keep the job on the stack and wait
 * in runToCompletion(); the later ones put it on the heap and answer through runLater(). Both
 * forms judge a finished job with the same outcome functions, so they agree on what counts as a
 * failure.
 */
#include "Services/KeychainStore.h"

#include <QEventLoop>
#include <QPromise>
#include <QStringDecoder>

#include <qt6keychain/keychain.h>

namespace {

// QtKeychain jobs are asynchronous; the store's contract is synchronous, so wait for
// the job in a local loop. The job may also finish before start() returns.
void runToCompletion(QKeychain::Job &job)
{
    // The callers keep the job on the stack, so it must not delete itself.
    job.setAutoDelete(false);
    // Without a keyring the job fails instead of writing the secret to a plain file.
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    // A quit() issued before exec() has no effect, so a job that finished inside start() would
    // leave this loop waiting forever without the flag. User input is held back meanwhile, but
    // timers and other events still run, so other code can be entered during the wait.
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

Failure keychainFailure(const QKeychain::Job &job)
{
    return KeychainStore::KeychainError{static_cast<qint32>(job.error()), job.errorString()}.failure();
}

// Starts a job on its own and ends the future with `outcome(job)` when it finishes; the
// job deletes itself afterwards.
template <class T, class Job, class Outcome> QFuture<T> runLater(Job *job, Outcome outcome)
{
    // QPromise can only be moved; sharing it lets the handler own it after this function returns.
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // Connected before start(), because the job may finish inside it. The local promise keeps the
    // shared state alive, so future() below still yields the result in that case.
    QObject::connect(job, &QKeychain::Job::finished, job, [promise, outcome, job] {
        promise->addResult(outcome(*job));
        promise->finish();
    });
    job->start();
    return promise->future();
}

// Separates three endings: no such item is a success holding an empty optional, any other error is
// a failure, and an item with zero bytes is a success holding an empty array.
Result<std::optional<QByteArray>> readOutcome(const QKeychain::ReadPasswordJob &job)
{
    if (job.error() == QKeychain::EntryNotFound)
        return std::optional<QByteArray>();
    if (job.error() != QKeychain::NoError)
        return keychainFailure(job);
    return std::optional<QByteArray>(job.binaryData());
}

Result<void> writeOutcome(const QKeychain::Job &job)
{
    if (job.error() != QKeychain::NoError)
        return keychainFailure(job);
    return {};
}

// An absent item is already in the wanted state, so EntryNotFound counts as success, unlike in
// writeOutcome().
Result<void> removeOutcome(const QKeychain::Job &job)
{
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        return keychainFailure(job);
    return {};
}

// Folds a failed read, an absent item and bytes that are not UTF-8 into "no key". An item with
// zero bytes still gives an empty string.
std::optional<QString> decodedKey(const Result<std::optional<QByteArray>> &stored)
{
    if (!stored.ok() || !stored.value())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    // decode() is lazy: the conversion to QString does the work. With "auto" here, hasError()
    // would be asked before any byte was decoded.
    QString text = utf8.decode(*stored.value());
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

// Overrides the later calls as well, so that they run as real asynchronous jobs instead of the
// base class's blocking defaults.
class SecretServiceBackend : public KeychainStore::Backend {
public:
    Result<std::optional<QByteArray>> read(const QString &service, const QString &account) override
    {
        QKeychain::ReadPasswordJob job(service);
        job.setKey(account);
        runToCompletion(job);
        return readOutcome(job);
    }

    Result<void> write(const QString &service, const QString &account, const QByteArray &value) override
    {
        QKeychain::WritePasswordJob job(service);
        job.setKey(account);
        job.setBinaryData(value);
        runToCompletion(job);
        return writeOutcome(job);
    }

    Result<void> remove(const QString &service, const QString &account) override
    {
        QKeychain::DeletePasswordJob job(service);
        job.setKey(account);
        runToCompletion(job);
        return removeOutcome(job);
    }

    QFuture<Result<std::optional<QByteArray>>> readLater(const QString &service, const QString &account) override
    {
        // On the heap because the job outlives this call; runLater() makes it delete itself.
        auto *job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return runLater<Result<std::optional<QByteArray>>>(job, readOutcome);
    }

    QFuture<Result<void>> writeLater(const QString &service, const QString &account, const QByteArray &value) override
    {
        auto *job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setBinaryData(value);
        return runLater<Result<void>>(job, writeOutcome);
    }

    QFuture<Result<void>> removeLater(const QString &service, const QString &account) override
    {
        auto *job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return runLater<Result<void>>(job, removeOutcome);
    }
};

} // namespace

// With an empty message and status 5 this gives "Keychain error 5".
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
    // Made on first use and shared by every store that takes the default backend.
    static const auto backend = std::make_shared<SecretServiceBackend>();
    return backend;
}

// The backend must not be null, since each call goes straight through it.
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
    return decodedKey(m_backend->read(m_service, account));
}

Result<void> KeychainStore::remove(const QString &account) const
{
    return m_backend->remove(m_service, account);
}

// The bytes are made before the call returns, so the caller's string need not outlive it.
QFuture<Result<void>> KeychainStore::saveAsync(const QString &account, const QString &value) const
{
    return m_backend->writeLater(m_service, account, value.toUtf8());
}

QFuture<std::optional<QString>> KeychainStore::readAsync(const QString &account) const
{
    // The continuation captures nothing, so the store may be gone when the read ends. A failed
    // read becomes "no key" here, just as in read().
    return m_backend->readLater(m_service, account).then([](const Result<std::optional<QByteArray>> &stored) {
        return decodedKey(stored);
    });
}

QFuture<Result<void>> KeychainStore::removeAsync(const QString &account) const
{
    return m_backend->removeLater(m_service, account);
}

// The default does the whole read before it returns; the future is already finished. A backend
// that can block should override it.
QFuture<Result<std::optional<QByteArray>>> KeychainStore::Backend::readLater(const QString &service, const QString &account)
{
    return QtFuture::makeReadyFuture(read(service, account));
}

QFuture<Result<void>> KeychainStore::Backend::writeLater(const QString &service, const QString &account,
                                                         const QByteArray &value)
{
    return QtFuture::makeReadyFuture(write(service, account, value));
}

QFuture<Result<void>> KeychainStore::Backend::removeLater(const QString &service, const QString &account)
{
    return QtFuture::makeReadyFuture(remove(service, account));
}
