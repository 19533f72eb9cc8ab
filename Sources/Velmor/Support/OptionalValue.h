#pragma once

#include <QVariant>

#include <optional>

// An optional as QML sees it: the value, or an invalid QVariant (undefined in QML).
template <class T> QVariant optionalValue(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}
