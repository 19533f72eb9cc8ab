#pragma once

#include "Support/Failure.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A portal reply with a status outside 200-299. `message` is the portal's own text: the
// reply's non-empty "error" member, else the whole non-empty UTF-8 body, else
// "request failed".
struct PortalError {
    qint64 status = 0;
    QString message;

    static PortalError server(qint64 status, QString message) { return PortalError{status, std::move(message)}; }
    // The error for a reply with this status and body.
    static PortalError fromReply(qint64 status, const QByteArray &body);
    // The PortalError a failure carries, if it is one.
    static std::optional<PortalError> from(const Failure &failure);

    // What the user sees: the message, except for the payment-method refusal.
    QString errorDescription() const;
    Failure failure() const;

    bool operator==(const PortalError &) const = default;
};
