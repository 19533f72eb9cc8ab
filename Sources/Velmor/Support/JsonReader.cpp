/*
 * Turns the bytes of a portal reply into checked values. parse() deals with the JSON syntax; after
 * that the typed reads go through required() or optional(), which look a key up, check its JSON
 * type and record a fault through fail(). Integers and dates get a further check in toInteger()
 * and toDate(). A non-empty shared error text is what makes failed() true, so no separate flag has
 * to be kept in step.
 */
#include "Support/JsonReader.h"

#include "Support/InternetDate.h"

#include <QJsonDocument>
#include <QJsonParseError>

Failure JsonReader::decodingFailure(const QString &detail)
{
    return Failure(Failure::Kind::decoding,
                   QStringLiteral("The portal's reply could not be read: %1").arg(detail));
}

Result<QJsonValue> JsonReader::parse(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return decodingFailure(QStringLiteral("not valid JSON (%1 at offset %2)")
                                   .arg(error.errorString())
                                   .arg(error.offset));
    // An array stays an array so that decodeList() can tell it from an object; decode() rejects it
    // later, when child() finds no object.
    if (document.isArray())
        return QJsonValue(document.array());
    return QJsonValue(document.object());
}

void JsonReader::fail(const QString &where, const QString &what)
{
    // A fault after the first is dropped, since it may only follow from placeholders. Both
    // arguments go in with one arg() call, so a "%2" inside the portal's own text stays as it is.
    if (!failed())
        *m_error = where.isEmpty() ? what : QStringLiteral("%1 (at %2)").arg(what, where);
}

// Builds the dotted path for messages: key "email" gives "email" at the top level and
// "items[2].email" inside the third element of a list "items".
QString JsonReader::path(const char *key) const
{
    const QString name = QString::fromLatin1(key);
    return m_path.isEmpty() ? name : m_path + u'.' + name;
}

static const char *typeName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Bool: return "a Boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "text";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    default: return "null";
    }
}

QJsonValue JsonReader::required(const char *key, const char *what, QJsonValue::Type type)
{
    if (failed())
        return {};
    const QJsonValue v = m_object.value(QLatin1String(key));
    if (v.isUndefined()) {
        // The key does not exist, so the place named is the enclosing object; the null and type
        // faults below name the key's own path.
        fail(m_path, QStringLiteral("required key \"%1\" is missing").arg(QLatin1String(key)));
        return {};
    }
    if (v.isNull()) {
        fail(path(key), QStringLiteral("required key \"%1\" is null").arg(QLatin1String(key)));
        return {};
    }
    if (v.type() != type) {
        fail(path(key), QStringLiteral("expected %1, found %2")
                            .arg(QLatin1String(what), QLatin1String(typeName(v.type()))));
        return {};
    }
    return v;
}

// Undefined means absent (missing or null); any other value has the asked type.
QJsonValue JsonReader::optional(const char *key, const char *what, QJsonValue::Type type)
{
    // After a fault an optional key reads as absent, so the callers return nullopt and need no
    // failed() test of their own.
    if (failed())
        return QJsonValue(QJsonValue::Undefined);
    const QJsonValue v = m_object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return QJsonValue(QJsonValue::Undefined);
    if (v.type() != type) {
        fail(path(key), QStringLiteral("expected %1, found %2")
                            .arg(QLatin1String(what), QLatin1String(typeName(v.type()))));
        return QJsonValue(QJsonValue::Undefined);
    }
    return v;
}

std::optional<qint64> JsonReader::toInteger(const QJsonValue &v, const char *key)
{
    // Qt keeps JSON integers that fit in 64 bits exactly; anything else is a double.
    // toInteger() answers only for whole numbers it can represent, so two different
    // fallbacks tell a real value from a refusal.
    const qint64 a = v.toInteger(0);
    // For 1.5 the answers are 0 and 1, which differ, so it is refused; for 7 both are 7, and for a
    // real 0 both are 0.
    const qint64 b = v.toInteger(1);
    if (a != b) {
        fail(path(key), QStringLiteral("expected a 64-bit integer, found %1").arg(v.toDouble()));
        return std::nullopt;
    }
    return a;
}

qint64 JsonReader::integer(const char *key)
{
    const QJsonValue v = required(key, "an integer", QJsonValue::Double);
    if (failed())
        return 0;
    return toInteger(v, key).value_or(0);
}

std::optional<qint64> JsonReader::optionalInteger(const char *key)
{
    const QJsonValue v = optional(key, "an integer", QJsonValue::Double);
    if (v.isUndefined())
        return std::nullopt;
    return toInteger(v, key);
}

double JsonReader::number(const char *key)
{
    // The null placeholder of a failed read becomes 0 here, just as it becomes false in boolean()
    // and an empty string in text().
    return required(key, "a number", QJsonValue::Double).toDouble();
}

bool JsonReader::boolean(const char *key)
{
    return required(key, "a Boolean", QJsonValue::Bool).toBool();
}

std::optional<bool> JsonReader::optionalBoolean(const char *key)
{
    const QJsonValue v = optional(key, "a Boolean", QJsonValue::Bool);
    if (v.isUndefined())
        return std::nullopt;
    return v.toBool();
}

QString JsonReader::text(const char *key)
{
    return required(key, "text", QJsonValue::String).toString();
}

std::optional<QString> JsonReader::optionalText(const char *key)
{
    const QJsonValue v = optional(key, "text", QJsonValue::String);
    if (v.isUndefined())
        return std::nullopt;
    return v.toString();
}

std::optional<QDateTime> JsonReader::toDate(const QJsonValue &v, const char *key)
{
    const QString s = v.toString();
    const auto parsed = iso8601withFractionalSeconds(s);
    if (!parsed)
        fail(path(key), QStringLiteral("Invalid date: %1").arg(s));
    return parsed;
}

QDateTime JsonReader::date(const char *key)
{
    const QJsonValue v = required(key, "a date as text", QJsonValue::String);
    if (failed())
        return {};
    return toDate(v, key).value_or(QDateTime());
}

std::optional<QDateTime> JsonReader::optionalDate(const char *key)
{
    const QJsonValue v = optional(key, "a date as text", QJsonValue::String);
    if (v.isUndefined())
        return std::nullopt;
    return toDate(v, key);
}

std::optional<QStringList> JsonReader::optionalTextList(const char *key)
{
    const QJsonValue v = optional(key, "an array", QJsonValue::Array);
    if (v.isUndefined())
        return std::nullopt;
    QStringList values;
    const QJsonArray array = v.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // One element that is not text rejects the whole list and names its index, as in
        // "tags[1]". An empty array gives an empty list, which differs from the nullopt of an
        // absent key.
        if (!array.at(i).isString()) {
            fail(path(key) + QStringLiteral("[%1]").arg(i), QStringLiteral("expected text"));
            return std::nullopt;
        }
        values.append(array.at(i).toString());
    }
    return values;
}
