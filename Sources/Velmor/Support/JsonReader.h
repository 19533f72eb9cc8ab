#pragma once

#include "Support/Result.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Strict reader of one JSON object of a portal reply. Keys match exactly. A required
// key that is missing, null or of another JSON type fails the whole reply; an optional
// key reads as absent when missing or null, but a value of another type still fails.
// Integers must be whole numbers within 64 bits. Unlisted keys are ignored.
//
// The first failure is kept and shared with nested readers; later reads return
// placeholders, so a record's read function simply reads every field in turn and
// decode() reports the first fault.
//
// Each record type T offers `static T read(JsonReader &)`.
class JsonReader {
public:
    qint64 integer(const char *key);
    std::optional<qint64> optionalInteger(const char *key);
    double number(const char *key);
    bool boolean(const char *key);
    std::optional<bool> optionalBoolean(const char *key);
    QString text(const char *key);
    std::optional<QString> optionalText(const char *key);
    QDateTime date(const char *key);
    std::optional<QDateTime> optionalDate(const char *key);
    std::optional<QStringList> optionalTextList(const char *key);

    template <class T> T object(const char *key)
    {
        const QJsonValue v = required(key, "an object", QJsonValue::Object);
        return child<T>(v, path(key));
    }
    template <class T> std::optional<T> optionalObject(const char *key)
    {
        const QJsonValue v = optional(key, "an object", QJsonValue::Object);
        if (v.isUndefined())
            return std::nullopt;
        return child<T>(v, path(key));
    }
    template <class T> QList<T> list(const char *key)
    {
        const QJsonValue v = required(key, "an array", QJsonValue::Array);
        return elements<T>(v.toArray(), path(key));
    }
    template <class T> std::optional<QList<T>> optionalList(const char *key)
    {
        const QJsonValue v = optional(key, "an array", QJsonValue::Array);
        if (v.isUndefined())
            return std::nullopt;
        return elements<T>(v.toArray(), path(key));
    }

    // A whole reply that is one object.
    template <class T> static Result<T> decode(const QByteArray &json)
    {
        const auto document = parse(json);
        if (!document.ok())
            return document.failure();
        auto error = std::make_shared<QString>();
        JsonReader reader(document.value(), QString(), error);
        T value = reader.template child<T>(document.value(), QString());
        if (!error->isEmpty())
            return decodingFailure(*error);
        return value;
    }

    // A whole reply that is an array of objects; one bad element rejects the list.
    template <class T> static Result<QList<T>> decodeList(const QByteArray &json)
    {
        const auto document = parse(json);
        if (!document.ok())
            return document.failure();
        if (!document.value().isArray())
            return decodingFailure(QStringLiteral("expected an array at the top level"));
        auto error = std::make_shared<QString>();
        JsonReader reader(document.value(), QString(), error);
        QList<T> values = reader.template elements<T>(document.value().toArray(), QString());
        if (!error->isEmpty())
            return decodingFailure(*error);
        return values;
    }

    static Failure decodingFailure(const QString &detail);

private:
    JsonReader(QJsonValue value, QString path, std::shared_ptr<QString> error)
        : m_object(value.toObject()), m_path(std::move(path)), m_error(std::move(error))
    {
    }

    static Result<QJsonValue> parse(const QByteArray &json);

    bool failed() const { return !m_error->isEmpty(); }
    void fail(const QString &where, const QString &what);
    QString path(const char *key) const;
    QJsonValue required(const char *key, const char *what, QJsonValue::Type type);
    QJsonValue optional(const char *key, const char *what, QJsonValue::Type type);
    std::optional<qint64> toInteger(const QJsonValue &v, const char *key);
    std::optional<QDateTime> toDate(const QJsonValue &v, const char *key);

    template <class T> T child(const QJsonValue &v, const QString &where)
    {
        if (!failed() && !v.isObject())
            fail(where, QStringLiteral("expected an object"));
        JsonReader nested(v, where, m_error);
        return T::read(nested);
    }
    template <class T> QList<T> elements(const QJsonArray &array, const QString &where)
    {
        QList<T> values;
        values.reserve(array.size());
        for (qsizetype i = 0; i < array.size() && !failed(); ++i)
            values.append(child<T>(array.at(i), where + QStringLiteral("[%1]").arg(i)));
        if (failed())
            values.clear();
        return values;
    }

    QJsonObject m_object;
    QString m_path;
    std::shared_ptr<QString> m_error;
};
