#pragma once

#include "Support/OptionalValue.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class JsonReader;

// One of the user's own domains registered with the service.
struct CustomDomain {
    Q_GADGET
    QML_VALUE_TYPE(customDomain)
    Q_PROPERTY(qint64 id MEMBER id)
    Q_PROPERTY(QString domain MEMBER domain)
    Q_PROPERTY(QString domainType MEMBER domainType)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QString stage MEMBER stage)
    Q_PROPERTY(QVariant statusMsg READ statusMsgValue)
    Q_PROPERTY(QVariant cnameTarget READ cnameTargetValue)
    Q_PROPERTY(QVariant nameservers READ nameserversValue)
    Q_PROPERTY(QDateTime createdAt MEMBER createdAt)
    Q_PROPERTY(QDateTime updatedAt MEMBER updatedAt)
    Q_PROPERTY(QString statusDescription READ statusDescription)

public:
    qint64 id = 0;
    QString domain;
    QString domainType; // "zone" or "single"
    QString status;     // "pending", "issuing", "active", "error" or another text
    QString stage;
    std::optional<QString> statusMsg;
    std::optional<QString> cnameTarget;
    std::optional<QStringList> nameservers;
    QDateTime createdAt;
    QDateTime updatedAt;

    // One line that tells the user where the domain stands.
    QString statusDescription() const;

    static CustomDomain read(JsonReader &reader);
    // For QML: absent values read as undefined.
    QVariant statusMsgValue() const { return optionalValue(statusMsg); }
    QVariant cnameTargetValue() const { return optionalValue(cnameTarget); }
    QVariant nameserversValue() const { return optionalValue(nameservers); }
    bool operator==(const CustomDomain &) const = default;
};

size_t qHash(const CustomDomain &domain, size_t seed = 0);

Q_DECLARE_METATYPE(CustomDomain)
