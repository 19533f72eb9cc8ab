/*
 * Signs the user in through the browser and ends with an API key. login() makes a verifier and a
 * state, starts the loopback listener, builds the redirect address from its port and opens the
 * authorize page. The callback is checked for an error, the state and a code, in that order, and
 * the code then goes with the verifier to the token endpoint. One promise, shared by the chained
 * continuations, carries the outcome, so each way out has to finish it exactly once.
 */
#include "Services/OAuthLogin.h"

#include "Services/SecureSession.h"
#include "Support/JsonReader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QPromise>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <memory>

namespace {

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Base64 packs three bytes into four characters and the padding is dropped, so 32 bytes become 43
// characters and 24 bytes become 32.
QString randomToken(int byteCount)
{
    QByteArray bytes(byteCount, Qt::Uninitialized);
    // The system source (getrandom); it never reports failure to us.
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return base64url(bytes);
}

// The portal address with one more path below it ("https://p/x" + "oauth/token").
QUrl below(const QUrl &base, const QString &relative)
{
    QUrl url = base;
    QString path = url.path();
    // Without the separator a base path of "/x" would turn into "/xoauth/token".
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + relative);
    return url;
}

// A query value: ":" and "/" stay literal as in any URL query, but the delimiters
// "&", "=", "+" and "#" are always escaped.
QByteArray queryValue(const QString &value)
{
    return QUrl::toPercentEncoding(value, ":/@!$'()*,;?");
}

// application/x-www-form-urlencoded: everything but the unreserved characters escaped.
QByteArray formValue(const QString &value)
{
    return QUrl::toPercentEncoding(value);
}

// The only member of the token reply that is read; the sign-in keeps no refresh token or expiry.
struct TokenResponse {
    QString accessToken;
    static TokenResponse read(JsonReader &r) { return TokenResponse{r.text("access_token")}; }
};

using LoginResult = ::Result<OAuthLogin::Result>;
using Callback = LoopbackCallbackServer::CallbackResult;

} // namespace

QString OAuthLogin::LoginError::errorDescription() const
{
    switch (kind) {
    case Case::denied:
        return QStringLiteral("Sign-in was denied: ") + payload;
    case Case::exchangeFailed:
        return payload;
    case Case::stateMismatch:
        return QStringLiteral("Sign-in response did not match the original request.");
    case Case::missingCode:
        return QStringLiteral("Sign-in response was missing an authorization code.");
    }
    return payload;
}

// The numeric kind and the bare payload travel beside the display text, so a receiver can tell the
// cases apart without parsing the message.
Failure OAuthLogin::LoginError::failure() const
{
    return Failure(Failure::Kind::login, errorDescription(), static_cast<qint64>(kind), payload);
}

QString OAuthLogin::codeChallenge(const QString &verifier)
{
    return base64url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QUrl OAuthLogin::buildAuthorizeURL(const QUrl &base, const QString &redirectURI, const QString &state,
                                   const QString &challenge)
{
    QUrl url = below(base, QStringLiteral("oauth/authorize"));
    const QList<std::pair<const char *, QString>> items = {
        {"client_id", QString::fromLatin1(clientID)},
        {"redirect_uri", redirectURI},
        {"response_type", QStringLiteral("code")},
        {"scope", QString::fromLatin1(scope)},
        {"code_challenge", challenge},
        {"code_challenge_method", QStringLiteral("S256")},
        {"state", state},
    };
    QByteArray query;
    for (const auto &[name, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += name;
        query += '=';
        query += queryValue(value);
    }
    // The text is already percent-encoded, hence the strict parse. A rejected query leaves the URL
    // invalid, which login() tests before it opens the browser.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// Trades the one-time code for the key. The redirect address has to equal the one sent to the
// authorize page, and the verifier has to be the one whose hash was sent there, or an OAuth server
// refuses the exchange.
QFuture<::Result<QString>> OAuthLogin::exchangeCodeForAPIKey(const QUrl &base, const QString &redirectURI,
                                                             const QString &code, const QString &verifier)
{
    QNetworkRequest request = SecureSession::prepare(below(base, QStringLiteral("oauth/token")));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    const QByteArray body = "grant_type=authorization_code"
                            "&code=" + formValue(code)
        + "&redirect_uri=" + formValue(redirectURI)
        + "&client_id=" + formValue(QString::fromLatin1(clientID))
        + "&code_verifier=" + formValue(verifier);

    return SecureSession::shared()
        .perform(std::move(request), "POST", body)
        .then([](::Result<HttpResponse> response) -> ::Result<QString> {
            if (!response.ok())
                return response.failure();
            const HttpResponse &reply = response.value();
            if (reply.status >= 200 && reply.status <= 299) {
                const auto token = JsonReader::decode<TokenResponse>(reply.body);
                if (!token.ok())
                    return token.failure();
                // A 2xx reply with an empty token counts as a failure, so a successful result
                // holds a non-empty key.
                if (token.value().accessToken.isEmpty())
                    return LoginError{LoginError::Case::exchangeFailed,
                                      QStringLiteral("Portal did not return an API key")}
                        .failure();
                return token.value().accessToken;
            }
            QStringDecoder utf8(QStringDecoder::Utf8);
            // The decoder converts lazily, when its result becomes a QString. Naming the type here
            // makes that happen before hasError() is asked.
            const QString text = utf8.decode(reply.body);
            // A readable error body becomes the message itself; one that is not UTF-8 is replaced
            // by its status, as in "portal returned status 502".
            if (!utf8.hasError())
                return LoginError{LoginError::Case::exchangeFailed, text}.failure();
            return LoginError{LoginError::Case::exchangeFailed,
                              QStringLiteral("portal returned status ") + QString::number(reply.status)}
                .failure();
        });
}

QFuture<LoginResult> OAuthLogin::login(const QString &portalURL)
{
    // QPromise can only be moved, while the continuations below copy finishWith, so the copies
    // share one promise through this pointer and keep it alive until the last is gone.
    auto promise = std::make_shared<QPromise<LoginResult>>();
    promise->start();
    QFuture<LoginResult> future = promise->future();
    auto finishWith = [promise](LoginResult result) {
        promise->addResult(std::move(result));
        promise->finish();
    };
    const auto invalidPortal = LoginError{LoginError::Case::exchangeFailed, QStringLiteral("Invalid portal URL")};

    const QUrl base(portalURL, QUrl::StrictMode);
    if (portalURL.isEmpty() || !base.isValid()) {
        finishWith(invalidPortal.failure());
        return future;
    }

    // The verifier stays in this process until the token request; the browser sees only its hash.
    // The state is separate because it does travel through the browser and comes back for
    // comparison.
    const QString verifier = randomToken(32);
    const QString challenge = codeChallenge(verifier);
    const QString state = randomToken(24);

    // Released with deleteLater: the last reference may drop inside one of its own slots.
    std::shared_ptr<LoopbackCallbackServer> server(new LoopbackCallbackServer,
                                                   [](LoopbackCallbackServer *s) { s->deleteLater(); });
    // This has to come before the redirect address is built, because the port is known only once
    // the listener is bound.
    const auto port = server->start();
    if (!port.ok()) {
        finishWith(port.failure());
        return future;
    }
    const QString redirectURI = QStringLiteral("http://127.0.0.1:%1/callback").arg(port.value());
    const QUrl authorize = buildAuthorizeURL(base, redirectURI, state, challenge);
    if (!authorize.isValid()) {
        // waitForCallback() closes the listener on its own, but this path never reaches it.
        server->cancelListener();
        finishWith(invalidPortal.failure());
        return future;
    }

    // Runs on the application object's thread. The listener is already bound, so even a quick
    // redirect finds its port open.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [authorize] { QDesktopServices::openUrl(authorize); });

    server->waitForCallback(callbackTimeoutSeconds)
        .then([server, base, redirectURI, state, verifier, finishWith](::Result<Callback> outcome) {
            if (!outcome.ok()) {
                finishWith(outcome.failure());
                return;
            }
            const Callback &callback = outcome.value();
            // An OAuth error redirect carries no code, so it is handled first. With error
            // "access_denied" and no description the message reads "Sign-in was denied:
            // access_denied".
            if (callback.error) {
                finishWith(LoginError{LoginError::Case::denied, callback.errorDescription.value_or(*callback.error)}
                               .failure());
                return;
            }
            // An absent state is treated like a wrong one, and no code is exchanged before this
            // comparison has passed.
            if (!callback.state || *callback.state != state) {
                finishWith(LoginError{LoginError::Case::stateMismatch, {}}.failure());
                return;
            }
            if (!callback.code) {
                finishWith(LoginError{LoginError::Case::missingCode, {}}.failure());
                return;
            }
            exchangeCodeForAPIKey(base, redirectURI, *callback.code, verifier)
                .then([finishWith](::Result<QString> key) {
                    if (!key.ok())
                        finishWith(key.failure());
                    else
                        finishWith(OAuthLogin::Result{key.value()});
                });
        });
    return future;
}
