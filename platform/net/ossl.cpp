#include "platform/net/ossl.h"

#include <arpa/inet.h>

#include "platform/base/format.h"
#include "platform/net/threadstate.h"
#include "platform/os/task.h"

namespace net::ossl {

namespace {
// Every source that uses the library uses this file too, so this runs in every program
// that does: each task frees its library state before it counts as ended.
const bool kReleasedAtTaskEnd = (os::AtTaskEnd(&ReleaseThreadState), true);
}  // namespace

std::string TakeErrors() {
  std::string out;
  std::string last;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long e; (e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    const char* reason = ERR_reason_error_string(e);
    std::string text = reason ? reason : Sprintf("error %x", static_cast<uint64_t>(e));
    if ((flags & ERR_TXT_STRING) && data && *data) text += Sprintf(" (%s)", data);
    if (text == last) continue;  // the library often queues one reason at every level
    if (!out.empty()) out += ": ";
    out += text;
    last = text;
  }
  return out;
}

Error LibError(std::string_view prefix) {
  std::string why = TakeErrors();
  if (why.empty()) return New(std::string(prefix));
  return New(std::string(prefix) + ": " + why);
}

Error LastError(std::string_view op) {
  // The last entry is the most specific; earlier ones are usually its context.
  unsigned long code = 0, e;
  while ((e = ERR_get_error()) != 0) code = e;
  if (code == 0) return New(std::string(op) + " failed");
  if (const char* reason = ERR_reason_error_string(code)) return New(reason);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return New(buf);
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace net::ossl
