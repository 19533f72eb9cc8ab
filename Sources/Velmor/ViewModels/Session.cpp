/*
 * Keeps the API key, the account and its status in step for the configured portal while keyring
 * and network answers arrive asynchronously. A key comes from the keyring or from a sign-in, and
 * each change of it is followed by resetAccount(), which drops what belonged to the old one. Late
 * answers are checked on arrival: keyring reads against a counter and the address, account fetches
 * against the key they were sent with. Sign-in and sign-out change the session only after the
 * keyring has accepted the change.
 */
#include "ViewModels/Session.h"

#include "Models/AppConfig.h"
#include "Services/OAuthLogin.h"
#include "Support/Async.h"
#include "Support/BuildSettings.h"
#include "Support/QmlCallback.h"

#include <QPromise>
#include <QThread>

#include <memory>

Session::Session(AppConfig &config, QObject *parent)
    : Session(config, KeychainStore(BuildSettings::bundleIdentifier()), {}, parent)
{
}

// An empty clock is replaced by the current UTC time; a supplied one decides how old a fetched
// account counts as.
Session::Session(AppConfig &config, KeychainStore keychain, Clock clock, QObject *parent)
    : QObject(parent),
      m_config(config),
      m_keychain(std::move(keychain)),
      m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    // With a key present the status starts as checking, although the account is only fetched once
    // a refresh is called.
    m_apiKey = m_keychain.read(m_config.portalURL());
    m_accountStatus = m_apiKey ? AccountStatus::checking() : AccountStatus::signedOut();
}

std::optional<QUrl> Session::parsePortalURL(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Strict mode rejects malformed text, where the default mode would try to repair it.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Like the setters below, this signals without comparing, so storing an equal value still notifies
// observers.
void Session::setApiKey(std::optional<QString> key)
{
    m_apiKey = std::move(key);
    emit apiKeyChanged();
}

void Session::setIsAuthenticating(bool value)
{
    m_isAuthenticating = value;
    emit isAuthenticatingChanged();
}

void Session::setLastError(std::optional<QString> text)
{
    m_lastError = std::move(text);
    emit lastErrorChanged();
}

void Session::setAccount(std::optional<Account> account)
{
    m_account = std::move(account);
    emit accountChanged();
}

void Session::setAccountStatus(AccountStatus status)
{
    m_accountStatus = std::move(status);
    emit accountStatusChanged();
}

// Call this after the key has been set, because the new status depends on whether there is one.
void Session::resetAccount()
{
    setAccount(std::nullopt);
    m_accountFetchedAt.reset();
    setAccountStatus(m_apiKey ? AccountStatus::checking() : AccountStatus::signedOut());
}

std::optional<PortalClient> Session::makeClient() const
{
    if (!m_apiKey)
        return std::nullopt;
    const auto url = parsePortalURL(m_config.portalURL());
    if (!url)
        return std::nullopt;
    return PortalClient(*url, *m_apiKey);
}

QUrl Session::portalPage(const QString &path) const
{
    const auto parsed = parsePortalURL(m_config.portalURL());
    if (!parsed)
        return {};
    QUrl url = *parsed;
    QString base = url.path();
    // A portal path "/x" becomes "/x/" and then "/x/account/profile"; without the slash the two
    // parts would run together. An empty path becomes "/".
    if (!base.endsWith(u'/'))
        base += u'/';
    url.setPath(base + path);
    return url;
}

QFuture<void> Session::reloadForCurrentPortal()
{
    Q_ASSERT(thread() == QThread::currentThread());
    const QString portal = m_config.portalURL();
    const quint64 read = ++m_keyReads;
    return Async::then(this, m_keychain.readAsync(portal), [this, portal, read](std::optional<QString> key) {
        // The counter drops a read overtaken by a later reload, sign-in or sign-out. The address
        // test also catches an edit that has not started a reload.
        if (read != m_keyReads || portal != m_config.portalURL())
            return;
        // An unchanged key keeps the account already fetched and emits nothing.
        if (key == m_apiKey)
            return;
        setApiKey(std::move(key));
        resetAccount();
    });
}

QFuture<void> Session::login()
{
    Q_ASSERT(thread() == QThread::currentThread());
    // A second call gets a finished future and does not wait for the sign-in under way.
    if (m_isAuthenticating)
        return QtFuture::makeReadyFuture();
    setIsAuthenticating(true);
    setLastError(std::nullopt);

    // A QPromise cannot be copied, so the nested callbacks share one. Its future spans the browser
    // step, the keyring save and the first account fetch.
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> future = done->future();

    Async::then(this, OAuthLogin::login(m_config.portalURL()), [this, done](Result<OAuthLogin::Result> outcome) {
        // Each branch ends through this. The flag falls before the promise finishes, so whoever
        // waits on the future can start another sign-in.
        auto end = [this, done] {
            setIsAuthenticating(false);
            done->finish();
        };
        if (!outcome.ok()) {
            setLastError(outcome.failure().message());
            end();
            return;
        }
        // The address current now: the user may have edited it during the sign-in.
        const QString portal = m_config.portalURL();
        const QString key = outcome.value().apiKey;
        // The session takes the key only once it is stored; a failed save leaves the previous key
        // and account in place.
        Async::then(this, m_keychain.saveAsync(portal, key), [this, key, end](Result<void> saved) {
            if (!saved.ok()) {
                setLastError(saved.failure().message());
                end();
                return;
            }
            ++m_keyReads; // a reload still under way read the keyring before this key
            setApiKey(key);
            resetAccount();
            // The sign-in ends whatever the fetch brings, since its outcome is recorded in
            // accountStatus and not in lastError.
            Async::then(this, refreshAccount(), end);
        });
    });
    return future;
}

QFuture<void> Session::refreshAccount()
{
    Q_ASSERT(thread() == QThread::currentThread());
    const auto client = makeClient();
    // Without a key or a usable address nothing can be fetched, so an account shown so far is
    // dropped.
    if (!client) {
        resetAccount();
        return QtFuture::makeReadyFuture();
    }
    const QString key = client->apiKey();
    // An account already loaded keeps its status during a refresh, and an expired one stays
    // expired until the answer comes.
    if (!m_account && m_accountStatus.kind() != AccountStatus::Kind::expired)
        setAccountStatus(AccountStatus::checking());

    return Async::then(this, client->account(), [this, key](Result<Account> outcome) {
        if (!m_apiKey || *m_apiKey != key)
            return; // an answer about a key that is no longer ours
        if (outcome.ok()) {
            setAccount(outcome.value());
            setAccountStatus(AccountStatus::signedIn());
            m_accountFetchedAt = m_clock();
        } else if (outcome.failure().is(Failure::Kind::server, 401)) {
            // Here and in the branch below, the account and its fetch time stay. As the status is
            // no longer signedIn, refreshAccountIfStale() then fetches whatever the age.
            setAccountStatus(AccountStatus::expired());
        } else {
            setAccountStatus(AccountStatus::unreachable(outcome.failure().message()));
        }
    });
}

QFuture<void> Session::refreshAccountIfStale(double maxAge)
{
    if (m_accountStatus.kind() == AccountStatus::Kind::signedIn && m_accountFetchedAt) {
        // Milliseconds become fractional seconds: 59500 gives 59.5, which is fresh for a maxAge of
        // 60, while exactly 60.0 fetches again.
        const double age = static_cast<double>(m_accountFetchedAt->msecsTo(m_clock())) / 1000.0;
        if (age < maxAge)
            return QtFuture::makeReadyFuture();
    }
    return refreshAccount();
}

QFuture<bool> Session::logout()
{
    Q_ASSERT(thread() == QThread::currentThread());
    return Async::then(this, m_keychain.removeAsync(m_config.portalURL()), [this](Result<void> removed) {
        if (!removed.ok()) {
            setLastError(removed.failure().message());
            return false;
        }
        // A reload still under way may have read the key before its removal; raising the counter
        // drops that answer, which would otherwise sign the session in again.
        ++m_keyReads;
        setApiKey(std::nullopt);
        resetAccount();
        return true;
    });
}

// This and the four methods below pass the operation's future to QmlCallback, so an early exit,
// such as a login() already running, also counts as ended.
void Session::reloadForCurrentPortalThen(const QJSValue &done)
{
    QmlCallback::then(this, reloadForCurrentPortal(), done);
}

void Session::logoutThen(const QJSValue &done)
{
    QmlCallback::then(this, logout(), done);
}

void Session::loginThen(const QJSValue &done)
{
    QmlCallback::then(this, login(), done);
}

void Session::refreshAccountThen(const QJSValue &done)
{
    QmlCallback::then(this, refreshAccount(), done);
}

void Session::refreshAccountIfStaleThen(double maxAge, const QJSValue &done)
{
    QmlCallback::then(this, refreshAccountIfStale(maxAge), done);
}
