/*
 * Converts a TunnelConfig to and from its stored JSON object. Writing goes through rawValue() and
 * uuidText(); reading reverses them with tunnelKind() and parseUuid(). Reading is all or nothing,
 * so one bad field rejects the whole tunnel. An id stored in lower case is written back in upper
 * case, because just the parsed QUuid is kept.
 */
#include "Models/TunnelConfig.h"

#include <QJsonObject>
#include <QJsonValue>

QString rawValue(TunnelKind kind)
{
    return kind == TunnelKind::folder ? QStringLiteral("folder") : QStringLiteral("port");
}

std::optional<TunnelKind> tunnelKind(const QString &rawValue)
{
    if (rawValue == u"port")
        return TunnelKind::port;
    if (rawValue == u"folder")
        return TunnelKind::folder;
    return std::nullopt;
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString TunnelConfig::idText() const
{
    return uuidText(id);
}

QJsonObject TunnelConfig::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), idText()},
        {QStringLiteral("name"), name},
        {QStringLiteral("kind"), rawValue(kind)},
        {QStringLiteral("target"), target},
        {QStringLiteral("hostname"), hostname},
    };
}

// A UUID in its canonical 8-4-4-4-12 form, either case. QUuid alone would also take
// braces, which the stored form never has.
static std::optional<QUuid> parseUuid(const QString &text)
{
    // 32 hexadecimal digits and 4 hyphens make 36 characters; the braced form has 38 and is turned
    // away here.
    if (text.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    // fromString() returns a null id for malformed text, so a genuine all-zero UUID is told apart
    // from a failure by its text.
    if (id.isNull() && text != u"00000000-0000-0000-0000-000000000000")
        return std::nullopt;
    return id;
}

std::optional<TunnelConfig> TunnelConfig::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    // This order fixes the indexes used below: texts[0] is the id, texts[2] the kind.
    const char *const keys[] = {"id", "name", "kind", "target", "hostname"};
    QString texts[5];
    for (int i = 0; i < 5; ++i) {
        const QJsonValue v = o.value(QLatin1String(keys[i]));
        // A missing key gives an undefined value, which is not a string either.
        if (!v.isString())
            return std::nullopt;
        texts[i] = v.toString();
    }
    const auto id = parseUuid(texts[0]);
    const auto kind = tunnelKind(texts[2]);
    if (!id || !kind)
        return std::nullopt;
    return TunnelConfig{*id, texts[1], *kind, texts[3], texts[4]};
}
