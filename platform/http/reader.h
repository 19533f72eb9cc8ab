// Reading HTTP/1.x messages from a byte stream, with the standard body framing:
// Content-Length, chunked coding (trailers read and dropped), read-until-close for a
// response without either, and no body for responses to HEAD, for 1xx, 204 and 304, and
// for a 2xx answer to CONNECT.
//
// The reader takes from the BufferedReader exactly the bytes of the message: what
// follows (a pipelined request, tunnel bytes behind a 101) stays in it. A message's body
// reads from the same BufferedReader, so it must be read to its end, or DiscardBody'd,
// before the next message is read; the BufferedReader must outlive the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"

namespace http {

struct ReadLimits {
  // Bound on the start line plus header fields (and on a chunked body's trailer).
  size_t maxHeaderBytes = 1 << 20;
};

// A message that is not valid HTTP/1.x. Server-side, this is answered with 400 (or 431
// for an over-long header, 501 for an unknown transfer coding); I/O errors, including
// ErrEOF for a stream that ends before the first byte, are returned unwrapped.
class BadMessageError : public base::ErrorValue {
 public:
  enum class Kind { Malformed, HeaderTooLarge, UnsupportedEncoding };
  BadMessageError(Kind kind, std::string msg) : kind_(kind), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string msg_;
};

// One request. Its Host header moves into req.host; target, url, proto, header,
// contentLength (-1 for chunked), transferEncoding and close are filled, and body reads
// the request's body from br (empty when it has none).
base::Result<Request> ReadRequest(base::BufferedReader& br, const ReadLimits& limits = {});

// One response to a request made with requestMethod. Interim 1xx responses other than
// 101 are skipped, so the result is the final answer (or the 101).
base::Result<Response> ReadResponse(base::BufferedReader& br, std::string_view requestMethod,
                                   const ReadLimits& limits = {});

// Reads what is left of a body and drops it. Returns the first read error, not ErrEOF.
base::Error DiscardBody(base::Reader& body);

// What a body framed by Content-Length has still to deliver, for a reader that follows
// the framing itself (see BodyFraming); -1 for every other body, and for one that has
// failed.
int64_t FixedLengthLeft(const base::Reader& body);

// How a body returned by ReadRequest or ReadResponse is framed, for a reader that follows
// the framing in bytes it sees itself.
enum class Framing { None, Length, Chunked, UntilClose };
Framing BodyFraming(const base::Reader* body);

// The size of a chunk from its size line (line end included or not, extensions
// allowed); a BadMessageError when the line is not a valid size.
base::Error ParseChunkSize(std::string_view line, uint64_t& size);

}  // namespace http
