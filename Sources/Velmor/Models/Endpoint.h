#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

class JsonReader;

// One permanent URL (a reserved hostname); its operations live under "/v1/endpoints/{id}".
struct Endpoint {
    qint64 id = 0;
    QString hostname;
    QString notes;
    bool ephemeral = false;
    std::optional<QString> certCN;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<bool> connected;
    std::optional<qint64> connectedCount;

    static Endpoint read(JsonReader &reader);
    bool operator==(const Endpoint &) const = default;
};

Q_DECLARE_METATYPE(Endpoint)
