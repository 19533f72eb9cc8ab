// Writing HTTP/1.1 messages.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/net/conn.h"

namespace http {

// The request line, "Host" (req.host or the URL's), the header fields, the framing
// ("Content-Length", or "Transfer-Encoding: chunked" when contentLength is -1, and
// "Content-Length: 0" for a POST, PUT or PATCH without a body), "Connection: close" when
// req.close is set, then the body. absoluteTarget puts the whole URL on the request line,
// as a plain-HTTP proxy expects. A header name or value that could split the message is
// refused before anything is written.
base::Error WriteRequest(base::Writer& w, const Request& req, bool absoluteTarget = false);

// The header block alone, as WriteRequest would send it.
base::Result<std::string> RequestHead(const Request& req, bool absoluteTarget = false);

// Appends data as one chunk of chunked coding: its size in hex, CRLF, data, CRLF. An
// empty data would read as the last chunk.
void AppendChunk(std::string& out, std::string_view data);

// Frames writes in chunked coding; Close writes the last chunk (no trailer).
class ChunkedWriter : public base::Writer {
 public:
  explicit ChunkedWriter(base::Writer& w) : w_(w) {}
  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close();

 private:
  base::Writer& w_;
};

}  // namespace http
