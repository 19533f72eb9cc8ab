#pragma once

#include <QColor>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Where the account of the current API key stands. `unreachable` carries the text of
// the failed fetch; two statuses are equal when their kinds and texts are.
class AccountStatus {
    Q_GADGET
    QML_ANONYMOUS
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(QString displayText READ displayText CONSTANT)
    Q_PROPERTY(QColor displayColor READ displayColor CONSTANT)

public:
    enum class Kind { signedOut, checking, signedIn, expired, unreachable };
    Q_ENUM(Kind)

    AccountStatus() = default;
    static AccountStatus signedOut() { return AccountStatus(Kind::signedOut, {}); }
    static AccountStatus checking() { return AccountStatus(Kind::checking, {}); }
    static AccountStatus signedIn() { return AccountStatus(Kind::signedIn, {}); }
    static AccountStatus expired() { return AccountStatus(Kind::expired, {}); }
    static AccountStatus unreachable(QString message) { return AccountStatus(Kind::unreachable, std::move(message)); }

    Kind kind() const { return m_kind; }
    // The failure's text for `unreachable`, else empty.
    QString message() const { return m_message; }

    // The one name and colour of each status wherever the application shows it. The
    // failure's text of `unreachable` is never part of it.
    QString displayText() const;
    QColor displayColor() const;

    bool operator==(const AccountStatus &other) const = default;

private:
    AccountStatus(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::signedOut;
    QString m_message;
};

Q_DECLARE_METATYPE(AccountStatus)
