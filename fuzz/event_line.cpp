// The application's decoder of the child's JSON event lines. It is private to the file
// that reads the child's output, so that file is compiled in here as it is.
#include "Services/TunnelProcess.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (auto e = decodeEvent(line)) {
    // A decoded event always names itself.
    if (e->event.isNull()) std::abort();
  }
  return 0;
}
