#pragma once

#include <QDateTime>
#include <QString>

class JsonReader;

// One entry of the reply to GET "/v1/endpoints/{id}/connection-log?limit=N".
struct ConnectionEvent {
    qint64 id = 0;
    QString eventType;
    QString cn;
    QDateTime createdAt;

    static ConnectionEvent read(JsonReader &reader);
    bool operator==(const ConnectionEvent &) const = default;
};
