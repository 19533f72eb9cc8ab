// Sending one resource the way browsers and download tools expect: the content type from
// the name or the first bytes, "Last-Modified" and the conditional requests answered from
// it, single and multiple byte ranges, and no body for HEAD.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/http/server.h"
#include "platform/net/conn.h"

namespace http {

// Random-access content: fills p from offset off, returning fewer bytes only at the end
// (then with ErrEOF) or on a failure.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual base::IOResult ReadAt(base::Bytes p, int64_t off) = 0;
};

// Answers r with the size bytes of content, whatever the method:
// - "Content-Type": the handler's own if set, else by the extension of name, else by
//   sniffing the first 512 bytes;
// - "Last-Modified" from modtime (left out when modtime is zero or the Unix epoch), and
//   If-Match / If-Unmodified-Since (412), If-None-Match / If-Modified-Since (304) and
//   If-Range judged on it and on an "ETag" the handler may have set;
// - "Range": one range answers 206 with "Content-Range", several a
//   "multipart/byteranges" body; ranges that all lie past the end answer 416 with
//   "Content-Range: bytes */SIZE"; a malformed header, or ranges that together ask for
//   more than the whole, are answered with the whole;
// - "Accept-Ranges: bytes" and "Content-Length"; a body only when the method is not HEAD.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, int64_t size, ContentSource& content);

// One byte range of a resource.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a "Range" value against a resource of size bytes. ok false: the header is
// malformed and must be ignored. noOverlap: the header was valid but no range lies within
// the resource (answer 416). An empty value gives ok and no ranges.
struct ParsedRanges {
  bool ok = true;
  bool noOverlap = false;
  std::vector<ByteRange> ranges;
};
ParsedRanges ParseRange(std::string_view value, int64_t size);

}  // namespace http
