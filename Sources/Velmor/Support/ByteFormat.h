#pragma once

#include <QString>

// Decimal byte sizes: "1.54 KB", "2500.00 GB", "999 B". Units are powers of 1000 and are
// chosen on the magnitude before rounding.
namespace ByteFormat {
QString string(qint64 bytes);
}
