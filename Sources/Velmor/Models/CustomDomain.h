#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

class JsonReader;

// One of the user's own domains registered with the service.
struct CustomDomain {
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
    bool operator==(const CustomDomain &) const = default;
};

size_t qHash(const CustomDomain &domain, size_t seed = 0);

Q_DECLARE_METATYPE(CustomDomain)
