/*
 * Parses HTTP/1.x requests and responses from a buffered stream and hands out bodies that go on
 * reading from that same stream. A message's head is read line by line against one byte budget,
 * then its headers decide which body class frames the rest. The bodies hold a reference to the
 * stream and take no more than their framing allows, which leaves the next message in place.
 * Syntax problems are reported as BadMessageError, while stream errors pass through, with an end
 * in mid-message turned into ErrUnexpectedEOF. The body classes are private to this file, so the
 * framing queries at its end are how other code can tell them apart.
 */
#include "platform/http/reader.h"

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"
#include "platform/encoding/text.h"

namespace http {

namespace {

using base::Error;
using base::ErrEOF;
using base::ErrUnexpectedEOF;

Error Bad(std::string msg) {
  return base::MakeError<BadMessageError>(BadMessageError::Kind::Malformed, std::move(msg));
}
Error TooLarge(std::string msg) {
  return base::MakeError<BadMessageError>(BadMessageError::Kind::HeaderTooLarge, std::move(msg));
}

// Removes one "\n" and then one "\r", so a bare "\n" also ends a line, and "a\r\r\n" keeps its
// first "\r".
std::string_view StripEOL(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads header lines against a shared byte budget.
class LineReader {
 public:
  // The budget covers all lines read through one LineReader. ReadRequest and ReadResponse use the
  // same object for the start line and the fields, so the limit applies to their sum.
  LineReader(base::BufferedReader& br, size_t budget) : br_(br), budget_(budget) {}

  // One line without its line ending. first: an end of stream before any byte is ErrEOF.
  Error Next(std::string& line, bool first) {
    Error e = br_.ReadUntil('\n', raw_, budget_);
    // Checked before e, so that a line over the budget is reported as HeaderTooLarge whatever
    // error came with it.
    if (raw_.size() > budget_) return TooLarge("header too large");
    if (e) {
      // An end of stream is clean just where a message might have started; later it means the
      // message was cut off.
      if (e == ErrEOF() && !first) return ErrUnexpectedEOF();
      return e;
    }
    // The raw size is charged, line ending included, so empty lines use up budget too.
    budget_ -= raw_.size();
    line.assign(StripEOL(raw_));
    return {};
  }

 private:
  base::BufferedReader& br_;
  size_t budget_;
  std::string raw_;
};

// Header fields up to the empty line. Folded continuation lines are joined with a blank.
Error ReadFields(LineReader& lr, Header& h) {
  std::string line;
  // Fields are collected here first because a continuation line may still extend the last one. It
  // also means that h is left untouched when a later line fails.
  std::vector<Header::Field> fields;
  for (;;) {
    if (Error e = lr.Next(line, false)) return e;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation needs a field to continue. After "X-A: one", the line "  two" makes the
      // value "one two".
      if (fields.empty()) return Bad(base::Sprintf("malformed header line %q", line));
      std::string_view more = TrimOWS(line);
      if (!more.empty()) {
        if (!fields.back().value.empty()) fields.back().value += ' ';
        fields.back().value += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Bad(base::Sprintf("malformed header line %q", line));
    // The name is checked exactly as received, without trimming, whereas the value below loses its
    // surrounding blanks.
    std::string_view name = std::string_view(line).substr(0, colon);
    if (!ValidHeaderName(name)) return Bad(base::Sprintf("invalid header field name %q", name));
    std::string_view value = TrimOWS(std::string_view(line).substr(colon + 1));
    if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos)
      return Bad(base::Sprintf("invalid header field value for %q", name));
    fields.push_back({std::string(name), std::string(value)});
  }
  for (auto& f : fields) h.Add(f.name, f.value);
  return {};
}

bool ParseVersion(std::string_view proto, int& major, int& minor) {
  // Accepts exactly eight characters, as in "HTTP/1.1", with the digits at positions 5 and 7.
  // "HTTP/1.10" is refused for its length, and the outputs are set just on success.
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.') return false;
  if (proto[5] < '0' || proto[5] > '9' || proto[7] < '0' || proto[7] > '9') return false;
  major = proto[5] - '0';
  minor = proto[7] - '0';
  return true;
}

// The Content-Length of h: -1 when absent. Repeated values must all agree.
Error ContentLength(const Header& h, int64_t& out) {
  out = -1;
  for (const std::string& v : h.Values("Content-Length")) {
    std::string_view rest = v;
    // Values may be repeated as separate fields or within one: "5, 5" gives 5, "5, 6" is an error.
    // With do-while even an empty value reaches ParseDecimal once instead of passing as absent.
    do {
      size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      int64_t n;
      if (!ParseDecimal(item, n)) return Bad(base::Sprintf("bad Content-Length %q", v));
      if (out >= 0 && n != out) return Bad("conflicting Content-Length values");
      out = n;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    } while (!rest.empty());
  }
  return {};
}

// Lists the codings lower-cased and in the order they were applied, with empty items dropped.
// ReadResponse relies on the order, since it looks at the last one.
std::vector<std::string> TransferCodings(const Header& h) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values("Transfer-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (!item.empty()) {
        out.push_back(encoding::ToLower(item));
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

// HTTP/1.0 closes unless keep-alive is asked for; later versions stay open unless close is.
bool WantsClose(int major, int minor, const Header& h) {
  if (major == 1 && minor == 0) return !HeaderHasToken(h, "Connection", "keep-alive");
  return HeaderHasToken(h, "Connection", "close");
}

// --- bodies -------------------------------------------------------------------------

// Exactly n bytes of the stream.
class LengthBody : public Body {
 public:
  LengthBody(base::BufferedReader& br, int64_t n) : br_(br), left_(n) {}
  base::IOResult Read(base::Bytes p) override {
    if (err_) return {0, err_};
    if (left_ == 0) return {0, ErrEOF()};
    if (p.empty()) return {0, {}};
    // Never asks for more than what is left, because bytes past the body belong to the next
    // message.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), left_));
    base::IOResult r = br_.Read(p.first(want));
    left_ -= static_cast<int64_t>(r.n);
    if (r.err) {
      // A plain ErrEOF would tell the caller that the body is complete, so an end of the stream
      // becomes ErrUnexpectedEOF. Bytes that came with an error are delivered first without it;
      // the next Read returns the stored error.
      err_ = r.err == ErrEOF() ? ErrUnexpectedEOF() : r.err;
      return {r.n, r.n > 0 ? Error() : err_};
    }
    return r;
  }
  // A failed body reports -1, so that its remaining count is not taken as something still to be
  // read.
  int64_t Left() const { return err_ ? -1 : left_; }

 private:
  base::BufferedReader& br_;
  int64_t left_;
  Error err_;
};

// Everything up to the end of the stream.
class UntilCloseBody : public Body {
 public:
  explicit UntilCloseBody(base::BufferedReader& br) : br_(br) {}
  base::IOResult Read(base::Bytes p) override { return br_.Read(p); }

 private:
  base::BufferedReader& br_;
};

// Decodes the chunked coding. left_ counts the data still due in the current chunk, and 0 means
// that a size line comes next. err_ is sticky and also marks the normal end, as ErrEOF, so that no
// Read after the last chunk touches the stream again.
class ChunkedBody : public Body {
 public:
  ChunkedBody(base::BufferedReader& br, size_t maxTrailer) : br_(br), maxTrailer_(maxTrailer) {}

  base::IOResult Read(base::Bytes p) override {
    if (err_) return {0, err_};
    if (p.empty()) return {0, {}};
    if (left_ == 0) {
      if (Error e = NextChunk()) {
        err_ = e;
        return {0, e};
      }
      if (left_ == 0) return {0, err_};  // last chunk: err_ is ErrEOF now
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), left_));
    base::IOResult r = br_.Read(p.first(want));
    left_ -= r.n;
    if (r.err) {
      err_ = r.err == ErrEOF() ? ErrUnexpectedEOF() : r.err;
      return {r.n, r.n > 0 ? Error() : err_};
    }
    // The line end is consumed together with the chunk's last byte, so NextChunk starts right at a
    // size line. If it is missing or wrong, this Read still returns its data and the next one
    // reports the error.
    if (left_ == 0) {
      // The chunk's data ends in CRLF.
      uint8_t crlf[2];
      base::IOResult c = base::ReadFull(br_, crlf);
      if (c.err) err_ = c.err == ErrEOF() ? ErrUnexpectedEOF() : c.err;
      else if (crlf[0] != '\r' || crlf[1] != '\n') err_ = Bad("malformed chunked encoding");
    }
    return r;
  }

 private:
  // Reads a size line and sets left_. For the last chunk it also consumes the trailer and sets
  // err_ to ErrEOF, which leaves the stream at the start of whatever follows the message.
  Error NextChunk() {
    std::string line;
    Error e = br_.ReadUntil('\n', line, kMaxSizeLine);
    // The limit includes the line end and any chunk extension, and is tested before e for the same
    // reason as in LineReader.
    if (line.size() > kMaxSizeLine) return Bad("chunk size line too long");
    if (e) return e == ErrEOF() ? ErrUnexpectedEOF() : e;
    uint64_t n = 0;
    if (Error pe = ParseChunkSize(line, n)) return pe;
    left_ = n;
    if (n == 0) {
      // Trailer fields, then the empty line; they are read and dropped.
      LineReader lr(br_, maxTrailer_);
      Header trailer;
      if (Error te = ReadFields(lr, trailer)) return te;
      err_ = ErrEOF();
    }
    return {};
  }

  static constexpr size_t kMaxSizeLine = 4096;
  base::BufferedReader& br_;
  size_t maxTrailer_;
  uint64_t left_ = 0;
  Error err_;
};

}  // namespace

// The returned body refers to br. The head is parsed completely, and its framing checked, before a
// body is created, so an error leaves no body behind.
base::Result<Request> ReadRequest(base::BufferedReader& br, const ReadLimits& limits) {
  LineReader lr(br, limits.maxHeaderBytes);
  std::string line;
  // Tolerate a few stray line ends between messages (some clients send CRLF after a body).
  for (int blank = 0;; ++blank) {
    if (Error e = lr.Next(line, blank == 0)) return e;
    if (!line.empty()) break;
    // Four empty lines are skipped and the fifth is an error. They share the header budget with
    // the rest of the head.
    if (blank >= 4) return Bad("malformed HTTP request");
  }
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  // Exactly two spaces are required, so "GET /a b HTTP/1.1" is refused rather than split by
  // guesswork.
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
    return Bad(base::Sprintf("malformed HTTP request %q", line));
  Request req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  if (!ValidHeaderName(req.method)) return Bad(base::Sprintf("invalid method %q", req.method));
  if (!ParseVersion(req.proto, req.protoMajor, req.protoMinor) || req.protoMajor != 1)
    return Bad(base::Sprintf("malformed HTTP version %q", req.proto));

  // "example.com:443" has no scheme, so one is put in front for ParseURL and cleared again
  // afterwards. Anything beyond host and port, such as a path, user or query, is refused.
  if (req.method == "CONNECT" && !req.target.empty() && req.target[0] != '/') {
    // Authority form: "host:port".
    auto u = ParseURL("http://" + req.target);
    if (u.err || !u.value.path.empty() || u.value.hasUser || !u.value.rawQuery.empty())
      return Bad(base::Sprintf("malformed CONNECT target %q", req.target));
    req.url = std::move(u.value);
    req.url.scheme.clear();
  } else {
    auto u = ParseRequestURI(req.target);
    if (u.err) return Bad(u.err.Message());
    req.url = std::move(u.value);
  }

  if (Error e = ReadFields(lr, req.header)) return e;

  // Counted before Del removes them: with two Host fields it would be unclear which host is meant.
  if (req.header.Values("Host").size() > 1) return Bad("too many Host headers");
  // A host in the request target takes precedence over the Host header, which is used just when
  // the target names none.
  req.host = req.url.HostPort();
  if (req.host.empty()) req.host = req.header.Get("Host");
  req.header.Del("Host");
  req.close = WantsClose(req.protoMajor, req.protoMinor, req.header);

  req.transferEncoding = TransferCodings(req.header);
  int64_t cl;
  // Runs even when a transfer coding is present, so a malformed or conflicting Content-Length
  // fails the request either way.
  if (Error e = ContentLength(req.header, cl)) return e;
  if (!req.transferEncoding.empty()) {
    if (req.protoMinor == 0) return Bad("transfer encoding in an HTTP/1.0 request");
    // The body's end can be found just when chunked is the sole coding. "gzip, chunked" is refused
    // here, although ReadResponse accepts it.
    if (req.transferEncoding.size() != 1 || req.transferEncoding[0] != "chunked")
      return base::MakeError<BadMessageError>(BadMessageError::Kind::UnsupportedEncoding,
                                             base::Sprintf("unsupported transfer encoding %q",
                                                          req.header.Get("Transfer-Encoding")));
    // Both framings at once is how requests are smuggled: honour the chunked coding and
    // do not reuse the connection.
    if (cl >= 0) {
      req.header.Del("Content-Length");
      req.close = true;
    }
    req.contentLength = -1;
    req.body = std::make_shared<ChunkedBody>(br, limits.maxHeaderBytes);
  } else if (cl > 0) {
    req.contentLength = cl;
    req.body = std::make_shared<LengthBody>(br, cl);
  } else {
    // Content-Length 0 and no length at all both mean no body; a request is not read until close,
    // since the client would then be waiting for its answer on an open connection.
    req.contentLength = 0;
    req.body = std::shared_ptr<base::Reader>(EmptyBody());
  }
  return req;
}

base::Result<Response> ReadResponse(base::BufferedReader& br, std::string_view requestMethod,
                                   const ReadLimits& limits) {
  for (int interim = 0;; ++interim) {
    // The final answer must be among the first 17 heads. Each head gets a fresh LineReader and so
    // a full budget, which makes this count the bound on the total.
    if (interim > 16) return Bad("too many interim responses");
    LineReader lr(br, limits.maxHeaderBytes);
    std::string line;
    // Once an interim answer has arrived, an end of stream is unexpected, because the final one is
    // still owed.
    if (Error e = lr.Next(line, interim == 0)) return e;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return Bad(base::Sprintf("malformed HTTP response %q", line));
    Response resp;
    resp.proto = line.substr(0, sp);
    if (!ParseVersion(resp.proto, resp.protoMajor, resp.protoMinor) || resp.protoMajor != 1)
      return Bad(base::Sprintf("malformed HTTP version %q", resp.proto));
    std::string_view status = std::string_view(line).substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    std::string_view code = status.substr(0, 3);
    // The code is three digits, the first not 0, followed by a space or the end of the line: "200"
    // and "200 OK" pass, "2000" does not.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (status.size() > 3 && status[3] != ' ') || code[0] == '0')
      return Bad(base::Sprintf("malformed HTTP status code %q", status.substr(0, status.find(' '))));
    resp.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    std::string_view reason = status.size() > 4 ? status.substr(4) : std::string_view();
    // When the server sends no reason phrase, StatusText supplies one for the code.
    resp.status = std::string(code) + " " + std::string(reason.empty() ? StatusText(resp.statusCode) : reason);
    if (Error e = ReadFields(lr, resp.header)) return e;

    int sc = resp.statusCode;
    // Interim answers have no body, so the next head starts right after the empty line. 101 is
    // kept as a result, since the bytes after it belong to the new protocol.
    if (sc >= 100 && sc < 200 && sc != 101) continue;  // an interim answer; the final one follows

    resp.close = WantsClose(resp.protoMajor, resp.protoMinor, resp.header);
    resp.transferEncoding = TransferCodings(resp.header);
    int64_t cl;
    if (Error e = ContentLength(resp.header, cl)) return e;

    bool noBody = requestMethod == "HEAD" || sc == 101 || sc == 204 || sc == 304 ||
                  (requestMethod == "CONNECT" && sc >= 200 && sc < 300);
    if (noBody) {
      // An answer to HEAD keeps the length it announces (-1 if none) although no body follows; in
      // the other cases the length is 0.
      resp.contentLength = requestMethod == "HEAD" ? cl : 0;
      resp.body = EmptyBody();
      return resp;
    }
    // Chunked must come last for the chunks to mark the body's end. After "gzip, chunked" the body
    // still yields gzip data, and transferEncoding still lists both.
    bool chunked = !resp.transferEncoding.empty() && resp.transferEncoding.back() == "chunked" &&
                   resp.protoMinor >= 1;
    if (chunked) {
      resp.header.Del("Content-Length");
      resp.contentLength = -1;
      resp.body = std::make_unique<ChunkedBody>(br, limits.maxHeaderBytes);
    } else if (resp.transferEncoding.empty() && cl >= 0) {
      resp.contentLength = cl;
      resp.body = cl == 0 ? EmptyBody() : BodyPtr(std::make_unique<LengthBody>(br, cl));
    } else {
      // No usable length: the body runs to the end of the connection.
      resp.contentLength = -1;
      resp.close = true;
      resp.body = std::make_unique<UntilCloseBody>(br);
    }
    return resp;
  }
}

// Parses hexadecimal digits up to an optional ";": "1A;x=y" gives 1 * 16 + 10 = 26. size is
// written just on success.
Error ParseChunkSize(std::string_view line, uint64_t& size) {
  std::string_view s = StripEOL(line);
  s = TrimOWS(s.substr(0, s.find(';')));
  if (s.empty()) return Bad("invalid chunk size");
  // Fifteen hex digits stay below 2^60, so the sum cannot overflow. Leading zeros count towards
  // the fifteen.
  if (s.size() > 15) return Bad("chunk size too large");
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Setting bit 0x20 turns "A" to "F" into lower case, so one range test covers both cases.
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return Bad(base::Sprintf("invalid byte %q in chunk size", std::string(1, c)));
    n = n * 16 + static_cast<uint64_t>(d);
  }
  size = n;
  return {};
}

// Goes by the object's dynamic type. A null pointer, an empty body and a reader of some other
// class, such as a wrapper around one of these, all give None.
Framing BodyFraming(const base::Reader* body) {
  if (dynamic_cast<const LengthBody*>(body)) return Framing::Length;
  if (dynamic_cast<const ChunkedBody*>(body)) return Framing::Chunked;
  if (dynamic_cast<const UntilCloseBody*>(body)) return Framing::UntilClose;
  return Framing::None;
}

int64_t FixedLengthLeft(const base::Reader& body) {
  const auto* fixed = dynamic_cast<const LengthBody*>(&body);
  return fixed ? fixed->Left() : -1;
}

// A read that yields neither bytes nor an error also ends the loop, as success, so that it cannot
// spin on a reader making no progress.
Error DiscardBody(base::Reader& body) {
  uint8_t buf[4096];
  for (;;) {
    base::IOResult r = body.Read(buf);
    if (r.err) return r.err == ErrEOF() ? Error() : r.err;
    if (r.n == 0) return {};
  }
}

}  // namespace http
