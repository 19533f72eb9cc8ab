#pragma once

#include "Models/Account.h"
#include "Services/KeychainStore.h"
#include "Services/PortalClient.h"
#include "ViewModels/AccountStatus.h"

#include <QDateTime>
#include <QFuture>
#include <QJSValue>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

class AppConfig;

// Who is signed in at the current portal address: the API key kept in the keyring for
// that address, the account fetched with it and its status, the browser sign-in and
// the sign-out, and a fresh PortalClient for every portal action. Lives on the main
// thread; screens observe its properties and call its operations.
class Session : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one shared instance, made by the application")
    // The key itself stays in C++ (it goes to the REST client and to tunnels); screens
    // only need to know whether there is one.
    Q_PROPERTY(bool hasAPIKey READ hasAPIKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY isAuthenticatingChanged)
    Q_PROPERTY(QVariant lastError READ lastErrorValue NOTIFY lastErrorChanged)
    Q_PROPERTY(QVariant account READ accountValue NOTIFY accountChanged)
    Q_PROPERTY(AccountStatus accountStatus READ accountStatus NOTIFY accountStatusChanged)

public:
    using Clock = std::function<QDateTime()>;

    // Reads the key for the settings' current portal address; makes no request.
    explicit Session(AppConfig &config, QObject *parent = nullptr);
    Session(AppConfig &config, KeychainStore keychain, Clock clock, QObject *parent = nullptr);

    // The settings whose portal address the session follows.
    AppConfig &config() const { return m_config; }

    const std::optional<QString> &apiKey() const { return m_apiKey; }
    bool hasAPIKey() const { return m_apiKey.has_value(); }
    bool isAuthenticating() const { return m_isAuthenticating; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<Account> &account() const { return m_account; }
    AccountStatus accountStatus() const { return m_accountStatus; }
    std::optional<QDateTime> accountFetchedAt() const { return m_accountFetchedAt; }

    // A client for the current key and portal address; nothing without a key or when
    // the address does not parse.
    std::optional<PortalClient> makeClient() const;

    // The page of the portal's web application at `path` ("account/profile"), or
    // nothing when the portal address does not parse.
    Q_INVOKABLE QUrl portalPage(const QString &path) const;

    // Re-reads the key for the current portal address; resets the account if it changed.
    // Ends when the keyring has answered; an answer for an address that is no longer the
    // current one, or overtaken by a later reload, is dropped.
    QFuture<void> reloadForCurrentPortal();

    // The browser sign-in; one at a time. Failures end in lastError.
    QFuture<void> login();

    // Fetches the account; the outcome ends in account and accountStatus, and is dropped
    // if the key changed while the request ran.
    QFuture<void> refreshAccount();

    // Fetches unless signed in with a fetch less than maxAge seconds old.
    QFuture<void> refreshAccountIfStale(double maxAge);

    // The same three for QML: `done` (a function, or null) is called once they ended.
    Q_INVOKABLE void loginThen(const QJSValue &done);
    Q_INVOKABLE void refreshAccountThen(const QJSValue &done);
    Q_INVOKABLE void refreshAccountIfStaleThen(double maxAge, const QJSValue &done);

    // Forgets the key for the current portal address. When the keyring refuses to delete
    // it the session stays signed in, lastError says why and the result is false: the
    // key would otherwise come back at the next start.
    QFuture<bool> logout();

    // QML forms of the two: `done` (a function, or null) gets nothing, and the Boolean.
    Q_INVOKABLE void reloadForCurrentPortalThen(const QJSValue &done);
    Q_INVOKABLE void logoutThen(const QJSValue &done);

    static std::optional<QUrl> parsePortalURL(const QString &text);

signals:
    void apiKeyChanged();
    void isAuthenticatingChanged();
    void lastErrorChanged();
    void accountChanged();
    void accountStatusChanged();

private:
    QVariant lastErrorValue() const { return m_lastError ? QVariant(*m_lastError) : QVariant(); }
    QVariant accountValue() const { return m_account ? QVariant::fromValue(*m_account) : QVariant(); }

    void setApiKey(std::optional<QString> key);
    void setIsAuthenticating(bool value);
    void setLastError(std::optional<QString> text);
    void setAccount(std::optional<Account> account);
    void setAccountStatus(AccountStatus status);
    void resetAccount();

    AppConfig &m_config;
    KeychainStore m_keychain;
    Clock m_clock;

    std::optional<QString> m_apiKey;
    bool m_isAuthenticating = false;
    std::optional<QString> m_lastError;
    std::optional<Account> m_account;
    AccountStatus m_accountStatus = AccountStatus::signedOut();
    std::optional<QDateTime> m_accountFetchedAt;
    quint64 m_keyReads = 0; // reloads started; only the latest one's answer counts
};
