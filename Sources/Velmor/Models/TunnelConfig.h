#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QJsonObject;
class QJsonValue;

// What a tunnel publishes: a local HTTP server on a port, or a folder of files.
namespace TunnelKinds {
Q_NAMESPACE
QML_NAMED_ELEMENT(TunnelKind)
enum class TunnelKind { port, folder };
Q_ENUM_NS(TunnelKind)
} // namespace TunnelKinds
using TunnelKind = TunnelKinds::TunnelKind;

// "port" / "folder"; the identity of a kind is its raw value.
QString rawValue(TunnelKind kind);
// Exactly "port" or "folder" (case-sensitive); nothing for any other text.
std::optional<TunnelKind> tunnelKind(const QString &rawValue);
// Every kind, in the order port, folder.
inline constexpr TunnelKind allTunnelKinds[] = {TunnelKind::port, TunnelKind::folder};

// One saved tunnel. Stored as a JSON object of exactly five keys, the id in upper-case
// canonical form; decoding needs all five with their JSON types.
struct TunnelConfig {
    Q_GADGET
    QML_VALUE_TYPE(tunnelConfig)
    Q_PROPERTY(QString id READ idText)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(TunnelKinds::TunnelKind kind MEMBER kind)
    Q_PROPERTY(QString kindRawValue READ kindRawValue)
    Q_PROPERTY(QString target MEMBER target)
    Q_PROPERTY(QString hostname MEMBER hostname)

public:
    QUuid id;
    QString name;
    TunnelKind kind = TunnelKind::port;
    QString target;   // the port number as text, or the folder path as typed
    QString hostname; // empty: a temporary public URL

    // "8-4-4-4-12" upper-case hexadecimal, without braces.
    QString idText() const;
    QString kindRawValue() const { return rawValue(kind); }

    QJsonObject toJson() const;
    // Nothing when a key is missing, null or of another JSON type, when the id does not
    // parse or the kind is unknown. Other keys are ignored.
    static std::optional<TunnelConfig> fromJson(const QJsonValue &value);

    bool operator==(const TunnelConfig &) const = default;
};

// The canonical text form of a UUID used everywhere in tunnel supervision.
QString uuidText(const QUuid &id);

Q_DECLARE_METATYPE(TunnelConfig)
