// The URL parser: absolute URLs and references, request targets and query strings.
#include <string>

#include "fuzz/support.h"
#include "platform/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = http::ParseURL(text);
  if (!u.err) {
    // What we print we can read back.
    std::string printed = u.value.String();
    auto again = http::ParseURL(printed);
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(again.value.String() == printed);
    (void)u.value.Query();
  }
  auto t = http::ParseRequestURI(text);
  if (!t.err) (void)t.value.String();
  (void)http::ParseQuery(text);
  (void)http::PathUnescape(text);
  (void)http::QueryUnescape(text);
  return 0;
}
