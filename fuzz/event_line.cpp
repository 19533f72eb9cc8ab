// The application's strict decoder of the child's JSON event lines.
#include <cstdlib>

#include "Services/RiviriveviEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (auto e = decodeRiviriveviEvent(line)) {
    // A decoded event always names itself.
    if (e->event.isNull()) std::abort();
  }
  return 0;
}
