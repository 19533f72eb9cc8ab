/*
 * Turns a refused portal reply into an error and moves it into and out of the general Failure
 * type. failure() passes on the status and the portal's raw text beside the wording shown to the
 * user. from() rebuilds the error from code and detail, not from that wording.
 */
#include "Services/PortalError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

PortalError PortalError::fromReply(qint64 status, const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonValue error = document.object().value(QLatin1String("error"));
        if (error.isString() && !error.toString().isEmpty())
            return server(status, error.toString());
    }
    if (!body.isEmpty()) {
        // Stateless makes a sequence cut off at the end an error too, instead of keeping it for a
        // next call.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(body);
        if (!utf8.hasError())
            return server(status, text);
    }
    return server(status, QStringLiteral("request failed"));
}

std::optional<PortalError> PortalError::from(const Failure &failure)
{
    if (failure.kind() != Failure::Kind::server)
        return std::nullopt;
    return server(failure.code(), failure.detail());
}

QString PortalError::errorDescription() const
{
    if (status == 402 && message.startsWith(QLatin1String("a payment method is required")))
        return QStringLiteral("A payment method is required before creating a permanent URL. "
                              "Add one from the portal's Payment Methods page.");
    return message;
}

Failure PortalError::failure() const
{
    return Failure(Failure::Kind::server, errorDescription(), status, message);
}
