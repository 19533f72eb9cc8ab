#pragma once

#include <QColor>

// The named colours of the application, one shade each, chosen to stay apart on light
// and dark backgrounds. Screens get them through the view models, never as literals.
namespace Palette {

inline QColor gray() { return QColor(0x8a, 0x8a, 0x8e); }
inline QColor green() { return QColor(0x2f, 0xb3, 0x44); }
inline QColor red() { return QColor(0xe5, 0x48, 0x3d); }
inline QColor orange() { return QColor(0xf0, 0x8c, 0x00); }
inline QColor accent() { return QColor(0x2f, 0x6f, 0xeb); }

inline QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

} // namespace Palette
