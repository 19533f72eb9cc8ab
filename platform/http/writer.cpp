/*
 * Turns a Request into HTTP/1.1 bytes on a base::Writer. WriteRequest has RequestHead build and
 * check the whole header block in memory, then sends the body by contentLength: a positive length
 * goes through CopyN, a negative one through ChunkedWriter, and zero sends none. RequestHead picks
 * the framing field by the same tests, so the two must change together or the peer misreads where
 * the body ends.
 */
#include "platform/http/writer.h"

#include <cstdio>
#include <vector>

#include "platform/base/format.h"

namespace http {

namespace {

using base::Error;

bool MethodMayHaveBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Exactly n bytes of r, reporting a short body as an error.
Error CopyN(base::Writer& w, base::Reader& r, int64_t n) {
  std::vector<uint8_t> buf(32 * 1024);
  int64_t done = 0;
  while (done < n) {
    // Capped at what is still owed, so bytes past n stay unread in r: for n = 40000 the first read
    // asks for 32768 and, if that is filled, the second for 7232.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - done));
    base::IOResult rr = r.Read(base::Bytes(buf.data(), want));
    if (rr.n > 0) {
      base::IOResult wr = base::WriteAll(w, base::ConstBytes(buf.data(), rr.n));
      if (wr.err) return wr.err;
      done += static_cast<int64_t>(rr.n);
    }
    // Checked before rr.err, so an EOF that arrives with the final bytes still counts as success.
    if (done >= n) break;
    // A read of no bytes without an error is taken as the end too, or the loop could spin.
    if (rr.err || rr.n == 0) {
      if (rr.err && !(rr.err == base::ErrEOF())) return rr.err;
      return base::Errorf("http: request body ended after %d of its %d bytes", done, n);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> RequestHead(const Request& req, bool absoluteTarget) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidHeaderName(method)) return base::Errorf("invalid method %q", method);
  std::string host = req.host.empty() ? req.url.HostPort() : req.host;
  if (host.empty()) return base::New("http: no Host in request URL");
  if (!ValidHeaderValue(host) || host.find(' ') != std::string::npos)
    return base::Errorf("invalid Host header %q", host);
  std::string target;
  if (absoluteTarget) {
    URL u = req.url;
    u.fragment.clear();
    u.hasUser = u.hasPassword = false;
    target = u.String();
  } else {
    target = req.url.RequestURI();
  }
  if (target.find_first_of(" \r\n") != std::string::npos) return base::Errorf("invalid request target %q", target);

  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const Header::Field& f : req.header.Fields()) {
    if (!ValidHeaderName(f.name)) return base::Errorf("invalid header field name %q", f.name);
    if (!ValidHeaderValue(f.value)) return base::Errorf("invalid header field value for %q", f.name);
    // Left out because this function derives them from the host and contentLength; a copy from the
    // fields could contradict the framing below.
    if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding") continue;
    head += f.name + ": " + f.value + "\r\n";
  }
  bool hasBody = req.body && req.contentLength != 0;
  if (hasBody && req.contentLength < 0) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (hasBody) {
    head += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  } else if (MethodMayHaveBody(method)) {
    head += "Content-Length: 0\r\n";
  }
  if (req.close && !req.header.Has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

Error WriteRequest(base::Writer& w, const Request& req, bool absoluteTarget) {
  auto head = RequestHead(req, absoluteTarget);
  if (head.err) return head.err;
  if (base::IOResult r = base::WriteString(w, head.value); r.err) return r.err;
  if (!req.body || req.contentLength == 0) return {};
  if (req.contentLength > 0) return CopyN(w, *req.body, req.contentLength);
  ChunkedWriter cw(w);
  base::CopyResult c = base::Copy(cw, *req.body);
  // Returning before Close leaves out the last chunk, so the peer can't take a cut-off body for a
  // complete one.
  if (c.err) return c.err;
  return cw.Close();
}

void AppendChunk(std::string& out, std::string_view data) {
  // A 64-bit size needs at most 16 hex digits, plus CRLF and the terminating zero: 19 bytes.
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<size_t>(n));
  out.append(data);
  out += "\r\n";
}

base::IOResult ChunkedWriter::Write(base::ConstBytes p) {
  if (p.empty()) return {0, {}};  // an empty chunk would end the body
  std::string frame;
  frame.reserve(p.size() + 24);
  AppendChunk(frame, std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  base::IOResult r = base::WriteString(w_, frame);
  // r.n counts framing bytes as well, so it can't be passed on as a count of p.
  if (r.err) return {0, r.err};
  return {p.size(), {}};
}

Error ChunkedWriter::Close() { return base::WriteString(w_, "0\r\n\r\n").err; }

}  // namespace http
