// The HTTP/1.1 request reader, as the server runs it: pipelined requests, each body read
// to its end before the next request.
#include <cstdio>

#include "fuzz/support.h"
#include "platform/http/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read size, so requests straddle reads in different places.
  fuzz::InputConn conn(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 1 + data[0] % 64 * 16);
  base::BufferedReader br(conn, 4096);
  http::ReadLimits limits;
  limits.maxHeaderBytes = 8192;
  for (int i = 0; i < 8; ++i) {
    auto req = http::ReadRequest(br, limits);
    if (req.err) break;
    if (req.value.body) {
      std::string body = fuzz::Drain(*req.value.body);
      // A declared length is what the body gives, never more.
      if (req.value.contentLength >= 0) FUZZ_CHECK(body.size() <= static_cast<size_t>(req.value.contentLength));
    }
  }
  return 0;
}
