#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

namespace TunnelLogLevels {
Q_NAMESPACE
QML_NAMED_ELEMENT(TunnelLogLevel)
// error entries are drawn in red.
enum class TunnelLogLevel { info, error };
Q_ENUM_NS(TunnelLogLevel)
} // namespace TunnelLogLevels
using TunnelLogLevel = TunnelLogLevels::TunnelLogLevel;

// One line of a tunnel's log; the timestamp is when the application made it. Equality
// takes in the id and the time, so two entries of the same text are never equal.
struct TunnelLogEntry {
    Q_GADGET
    QML_VALUE_TYPE(tunnelLogEntry)
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QDateTime timestamp MEMBER timestamp)
    Q_PROPERTY(TunnelLogLevels::TunnelLogLevel level MEMBER level)
    Q_PROPERTY(QString message MEMBER message)

public:
    QUuid id;
    QDateTime timestamp;
    TunnelLogLevel level = TunnelLogLevel::info;
    QString message;

    static TunnelLogEntry make(TunnelLogLevel level, const QString &message)
    {
        return {QUuid::createUuid(), QDateTime::currentDateTimeUtc(), level, message};
    }
    bool operator==(const TunnelLogEntry &) const = default;
};

Q_DECLARE_METATYPE(TunnelLogEntry)
