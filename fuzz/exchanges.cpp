// The exchange scanner of request inspection, on what visitors and services send: any
// bytes, cut anywhere. Where the reads cut the streams must not change what is found, and
// no interim answer is ever reported.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "rivirivevi/exchanges.h"

namespace {

struct found {
  std::string method, path;
  int status;
  bool operator==(const found&) const = default;
};

// Feeds the visitor's bytes and then the service's, piece bytes at a time; interleaved:
// a piece of each in turn instead.
std::vector<found> scan(std::string_view visitor, std::string_view service, size_t piece, bool interleaved) {
  std::vector<found> out;
  rivirivevi::exchangeScanner s([&](rivirivevi::reqEvent e) {
    FUZZ_CHECK(e.status == 101 || (e.status >= 200 && e.status <= 999));
    out.push_back({std::move(e.method), std::move(e.path), e.status});
  });
  auto feed = [&](std::string_view& rest, bool fromVisitor) {
    std::string_view p = rest.substr(0, piece);
    rest.remove_prefix(p.size());
    if (fromVisitor) s.fromVisitor(base::AsBytes(p));
    else s.fromTarget(base::AsBytes(p));
  };
  if (interleaved) {
    while (!visitor.empty() || !service.empty()) {
      if (!visitor.empty()) feed(visitor, true);
      if (!service.empty()) feed(service, false);
    }
  } else {
    while (!visitor.empty()) feed(visitor, true);
    while (!service.empty()) feed(service, false);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte for the piece size, two for where the visitor's bytes end.
  if (size < 3) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t split = (data[1] | size_t(data[2]) << 8) % (rest.size() + 1);
  std::string_view visitor = rest.substr(0, split), service = rest.substr(split);
  FUZZ_CHECK(scan(visitor, service, piece, false) == scan(visitor, service, rest.size() + 1, false));
  scan(visitor, service, piece, true);
  return 0;
}
