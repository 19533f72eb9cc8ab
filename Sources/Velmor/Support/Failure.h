#pragma once

#include <QString>
#include <QtGlobal>

// A failed operation as a value: what kind of step failed, a code for classification
// and the text the user sees. The typed errors of the services (PortalError,
// KeychainStore::KeychainError, OAuthLogin::LoginError, LoopbackCallbackServer::ServerError)
// turn into one of these; callers that must tell cases apart look at kind() and code().
class Failure {
public:
    enum class Kind {
        transport,      // network, TLS or time-out; code = QNetworkReply::NetworkError
        cancelled,      // the caller gave up while the request was in flight
        server,         // HTTP status outside 200-299; code = status, detail = the portal's message
        decoding,       // a reply that is not the expected JSON
        serialization,  // a request body that could not be written
        keychain,       // code = QKeychain::Error
        login,          // code = OAuthLogin::LoginError::Case
        listener,       // code = LoopbackCallbackServer::ServerError
        other,
    };

    Failure(Kind kind, QString message, qint64 code = 0, QString detail = {})
        : m_kind(kind), m_code(code), m_message(std::move(message)), m_detail(std::move(detail)) {}

    Kind kind() const { return m_kind; }
    qint64 code() const { return m_code; }
    // The user-facing text.
    const QString &message() const { return m_message; }
    // Kind-specific extra: the portal's own message, a login error's payload.
    const QString &detail() const { return m_detail; }

    bool is(Kind kind, qint64 code) const { return m_kind == kind && m_code == code; }

private:
    Kind m_kind;
    qint64 m_code;
    QString m_message;
    QString m_detail;
};
