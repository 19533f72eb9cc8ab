// The HTTP/1.1 response reader, as the client runs it, after requests of different
// methods (HEAD and CONNECT replies have no body).
#include "fuzz/support.h"
#include "platform/http/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
  const char* method = kMethods[data[0] & 3];
  fuzz::InputConn conn(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 1 + (data[0] >> 2) * 16);
  base::BufferedReader br(conn, 4096);
  http::ReadLimits limits;
  limits.maxHeaderBytes = 8192;
  for (int i = 0; i < 4; ++i) {
    auto resp = http::ReadResponse(br, method, limits);
    if (resp.err) break;
    if (resp.value.body) {
      std::string body = fuzz::Drain(*resp.value.body);
      if (resp.value.contentLength >= 0) FUZZ_CHECK(body.size() <= static_cast<size_t>(resp.value.contentLength));
    }
  }
  return 0;
}
