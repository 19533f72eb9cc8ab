/*
 * Writes stamped diagnostic lines to one process-wide writer, held in an atomic pointer that is
 * null while logging is off; the writer is not owned here and must outlive its use.
 */
#include "rivirivevi/diag.h"

#include <atomic>
#include <chrono>
#include <string>

#include "platform/os/timefmt.h"

namespace rivirivevi {

namespace {
std::atomic<base::Writer*> gDiag{nullptr};
}

void setDiagnostics(base::Writer* w) { gDiag.store(w); }
bool diagnosticsEnabled() { return gDiag.load() != nullptr; }

void diagLine(std::string_view text) {
  base::Writer* w = gDiag.load();
  // Tests the pointer loaded above, so a concurrent setDiagnostics(nullptr) cannot make it null
  // before the write.
  if (!w) return;
  std::string line = os::LogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  base::WriteString(*w, line);
}

void displayStreamMsg(uint8_t severity, std::string_view text) {
  if (severity == 0 || text.empty()) return;
  const char* name = severity == 1 ? "INFO" : severity == 2 ? "WARNING" : severity == 3 ? "ERROR" : "NOTICE";
  diag("[%s] %s", name, text);
}

}  // namespace rivirivevi
