/*
 * Decodes one line of JSON into an event record, or rejects the line as a whole.
 * decodeRiviriveviEvent() checks the outer shape first, then pulls the optional fields through one
 * EventFields reader. That reader remembers a type mismatch, so its verdict is asked once, after
 * the last field has been read.
 */
#include "Services/RiviriveviEvent.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Reads optional fields: missing and null are absent, any other value must have the
// field's type or the whole line is not an event.
class EventFields {
public:
    explicit EventFields(const QJsonObject &o) : m_object(o) {}
    // Starts true and is not set back after a mismatch, so one bad field decides for the line,
    // whatever order the fields are read in.
    bool ok() const { return m_ok; }

    std::optional<QString> text(QLatin1String key)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isString()) {
            m_ok = false;
            return std::nullopt;
        }
        return v.toString();
    }

    std::optional<qint64> integer(QLatin1String key)
    {
        const QJsonValue v = m_object.value(key);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        // A whole number within 64 bits: toInteger answers with its fallback otherwise,
        // so two fallbacks tell a value from a refusal.
        const qint64 a = v.toInteger(0), b = v.toInteger(1);
        // For 200 or 3.0 both calls agree; for 2.5 or a text such as "200" they answer 0 and 1,
        // and the field is refused.
        if (!v.isDouble() || a != b) {
            m_ok = false;
            return std::nullopt;
        }
        return a;
    }

private:
    QJsonObject m_object;
    bool m_ok = true;
};

} // namespace

std::optional<RiviriveviEvent> decodeRiviriveviEvent(const QString &line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    const QJsonValue event = o.value(QLatin1String("event"));
    if (!event.isString())
        return std::nullopt;
    EventFields f(o);
    RiviriveviEvent e;
    e.event = event.toString();
    e.state = f.text(QLatin1String("state"));
    e.attempt = f.integer(QLatin1String("attempt"));
    e.hostname = f.text(QLatin1String("hostname"));
    e.url = f.text(QLatin1String("url"));
    e.forwardTo = f.text(QLatin1String("forward_to"));
    e.portalURL = f.text(QLatin1String("portal_url"));
    e.method = f.text(QLatin1String("method"));
    e.path = f.text(QLatin1String("path"));
    e.status = f.integer(QLatin1String("status"));
    e.durationMS = f.integer(QLatin1String("duration_ms"));
    e.remoteIP = f.text(QLatin1String("remote_ip"));
    e.code = f.text(QLatin1String("code"));
    e.message = f.text(QLatin1String("message"));
    e.hint = f.text(QLatin1String("hint"));
    // A partly filled event is dropped here: {"event":"x","status":"200"} yields nothing, while
    // "status":null leaves just that field empty.
    if (!f.ok())
        return std::nullopt;
    return e;
}

