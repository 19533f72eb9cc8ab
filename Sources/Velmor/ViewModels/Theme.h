/*
 * Exposes the palette to QML as a singleton whose properties forward to the matching Palette
 * functions. No shade is stored here, so colours are edited in Palette; being CONSTANT, the
 * properties have no signal to tell bindings of a change at run time.
 */
#pragma once

#include "Support/Palette.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// The named colours for QML (Theme.red, Theme.accent, ...), the same shades C++ uses.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor gray READ gray CONSTANT)
    Q_PROPERTY(QColor green READ green CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)

public:
    using QObject::QObject;
    static QColor gray() { return Palette::gray(); }
    static QColor green() { return Palette::green(); }
    static QColor red() { return Palette::red(); }
    static QColor orange() { return Palette::orange(); }
    static QColor accent() { return Palette::accent(); }
};
