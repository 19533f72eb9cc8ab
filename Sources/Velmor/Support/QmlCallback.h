#pragma once

#include "Support/Async.h"

#include <QFuture>
#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QVariant>

#include <optional>
#include <type_traits>

// The QML form of an asynchronous operation: QML cannot wait on a QFuture, so it passes a
// function that is called on the main thread when the operation has ended, with its
// result (nothing for void, null for an absent optional, else the value). Anything that
// is not a function (null, undefined) means the caller does not wait.
namespace QmlCallback {

template <class T> QJSValue toScriptValue(QObject *context, const T &value)
{
    if constexpr (std::is_same_v<T, bool>)
        return QJSValue(value);
    else if constexpr (std::is_same_v<T, QString>)
        return QJSValue(value);
    else {
        QJSEngine *engine = qjsEngine(context);
        return engine ? engine->toScriptValue(value) : QJSValue();
    }
}

template <class T> QJSValue toScriptValue(QObject *context, const std::optional<T> &value)
{
    return value ? toScriptValue(context, *value) : QJSValue(QJSValue::NullValue);
}

template <class T> void then(QObject *context, QFuture<T> future, QJSValue done)
{
    if (!done.isCallable())
        return;
    if constexpr (std::is_void_v<T>) {
        Async::then(context, future, [done]() mutable { done.call(); });
    } else {
        Async::then(context, future, [context, done](T value) mutable { done.call({toScriptValue(context, value)}); });
    }
}

} // namespace QmlCallback
