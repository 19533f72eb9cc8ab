/*
 * Value type for a permanent URL, shared by C++ and QML. QML reads the plain members directly and
 * the optional ones through QVariant getters.
 */
#pragma once

#include "Support/OptionalValue.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class JsonReader;

// One permanent URL (a reserved hostname); its operations live under "/v1/endpoints/{id}".
struct Endpoint {
    // The macro ends in a private section, so the public label below is needed even in a struct.
    Q_GADGET
    QML_VALUE_TYPE(endpoint)
    Q_PROPERTY(qint64 id MEMBER id)
    Q_PROPERTY(QString hostname MEMBER hostname)
    Q_PROPERTY(QString notes MEMBER notes)
    Q_PROPERTY(bool ephemeral MEMBER ephemeral)
    Q_PROPERTY(QVariant certCN READ certCNValue)
    Q_PROPERTY(QDateTime createdAt MEMBER createdAt)
    Q_PROPERTY(QDateTime updatedAt MEMBER updatedAt)
    Q_PROPERTY(QVariant connected READ connectedValue)
    Q_PROPERTY(QVariant connectedCount READ connectedCountValue)

public:
    qint64 id = 0;
    QString hostname;
    QString notes;
    bool ephemeral = false;
    std::optional<QString> certCN;
    QDateTime createdAt;
    QDateTime updatedAt;
    // Unset is distinct from false: the reply gave no connection state. The same goes for an unset
    // count and zero.
    std::optional<bool> connected;
    std::optional<qint64> connectedCount;

    static Endpoint read(JsonReader &reader);
    // For QML: absent values read as undefined.
    QVariant certCNValue() const { return optionalValue(certCN); }
    QVariant connectedValue() const { return optionalValue(connected); }
    QVariant connectedCountValue() const { return optionalValue(connectedCount); }
    // Includes the timestamps and connection state, so two readings of one endpoint can differ.
    bool operator==(const Endpoint &) const = default;
};

Q_DECLARE_METATYPE(Endpoint)
