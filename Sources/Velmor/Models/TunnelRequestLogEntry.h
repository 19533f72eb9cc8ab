/*
 * Describes one request seen by a tunnel as a value that QML can read property by property.
 */
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

// One visitor request the child reported; the timestamp is when its line was handled.
struct TunnelRequestLogEntry {
    // The macro leaves private access in force, so the fields need the "public:" that follows the
    // properties.
    Q_GADGET
    QML_VALUE_TYPE(tunnelRequestLogEntry)
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QDateTime timestamp MEMBER timestamp)
    Q_PROPERTY(QString method MEMBER method)
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(qint64 status MEMBER status)
    Q_PROPERTY(qint64 durationMS MEMBER durationMS)

public:
    // Not generated here: a default-made entry has a null id and an invalid timestamp until its
    // creator fills them.
    QUuid id;
    QDateTime timestamp;
    QString method;
    QString path;
    qint64 status = 0;
    qint64 durationMS = 0;

    bool operator==(const TunnelRequestLogEntry &) const = default;
};

Q_DECLARE_METATYPE(TunnelRequestLogEntry)
