#pragma once

#include "Services/LoopbackCallbackServer.h"
#include "Support/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QUrl>

// Browser sign-in: an OAuth 2.0 authorization-code flow with PKCE (S256) and a
// loopback redirect, ending in the user's API key. Nothing is kept between calls.
class OAuthLogin {
public:
    static constexpr const char *clientID = "velmor-macos";
    static constexpr const char *scope = "cli";
    static constexpr double callbackTimeoutSeconds = 300;

    struct Result {
        QString apiKey;
    };

    struct LoginError {
        enum class Case { denied, exchangeFailed, stateMismatch, missingCode };
        Case kind;
        QString payload;

        QString errorDescription() const;
        Failure failure() const;
    };

    // Starts the callback listener, opens the authorize page with QDesktopServices and
    // waits for the browser, then trades the code for the key. Call from the main thread.
    static QFuture<::Result<OAuthLogin::Result>> login(const QString &portalURL);

    // base64url (no padding) of SHA-256 over the verifier's UTF-8 bytes.
    static QString codeChallenge(const QString &verifier);

private:
    static QUrl buildAuthorizeURL(const QUrl &base, const QString &redirectURI, const QString &state,
                                  const QString &challenge);
    static QFuture<::Result<QString>> exchangeCodeForAPIKey(const QUrl &base, const QString &redirectURI,
                                                            const QString &code, const QString &verifier);
};
