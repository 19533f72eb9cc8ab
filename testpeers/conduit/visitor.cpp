// The visitor side: a connection is routed by the Host of its first request and then
// carried raw, both ways, on one stream of that tunnel. Nothing past the first request's
// header is looked at, so pipelining, 100 Continue, upgrades and any body pass as sent.
#include <atomic>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/header.h"
#include "platform/os/task.h"
#include "testpeers/conduit/core.h"
#include "wire/proto.h"

namespace testconduit {

namespace {

constexpr size_t kMaxVisitorHead = 64 * 1024;
constexpr auto kVisitorHeadTimeout = std::chrono::seconds(30);

// The Host field of a request header block (without its port), or empty.
std::string hostOf(std::string_view head) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t end = head.find('\n', pos + 1);
    std::string_view line = head.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        http::CanonicalHeaderKey(encoding::TrimSpace(line.substr(0, colon))) != "Host")
      continue;
    std::string_view value = encoding::TrimSpace(line.substr(colon + 1));
    if (!value.empty() && value.front() == '[') {
      size_t close = value.find(']');
      return close == std::string_view::npos ? std::string() : std::string(value.substr(1, close - 1));
    }
    if (size_t c = value.rfind(':'); c != std::string_view::npos) value = value.substr(0, c);
    return std::string(value);
  }
  return {};
}

void replyPage(net::Conn& c, int status, std::string_view reason, std::string_view title, const std::string& text) {
  std::string body = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                     "</title></head>\n<body><h1>" + std::string(title) + "</h1>\n<p>" + encoding::HTMLEscape(text) +
                     "</p></body></html>\n";
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                  status, reason, body.size());
  base::WriteString(c, head + body);
}

// Reads up to the end of the first request's header block; what came with it is kept.
base::Error readHead(net::Conn& c, std::string& buf, size_t& headEnd) {
  uint8_t chunk[4096];
  for (;;) {
    if (size_t at = buf.find("\r\n\r\n"); at != std::string::npos) {
      headEnd = at + 4;
      return {};
    }
    if (size_t at = buf.find("\n\n"); at != std::string::npos) {
      headEnd = at + 2;
      return {};
    }
    if (buf.size() > kMaxVisitorHead) return base::New("request header too large");
    base::IOResult r = c.Read(base::Bytes(chunk, sizeof chunk));
    buf.append(reinterpret_cast<char*>(chunk), r.n);
    if (r.err) return r.err;
  }
}

}  // namespace

void Conduit::Core::ServeVisitor(net::ConnPtr conn) {
  struct Leave {
    Conduit::Core& c;
    net::ConnPtr conn;
    ~Leave() {
      conn->Close();
      {
        std::lock_guard lk(c.mu);
        c.visitors.erase(conn);
      }
      c.LeaveTask();
    }
  } leave{*this, conn};

  conn->SetReadDeadline(net::After(kVisitorHeadTimeout));
  std::string buf;
  size_t headEnd = 0;
  if (base::Error e = readHead(*conn, buf, headEnd)) {
    if (buf.size() > kMaxVisitorHead) replyPage(*conn, 431, "Request Header Fields Too Large", "Bad request", e.Message());
    return;
  }
  conn->SetReadDeadline({});
  std::string rawHost = hostOf(std::string_view(buf).substr(0, headEnd));
  std::string host = NormalizeHostname(rawHost);

  std::shared_ptr<Tunnel> t = host.empty() ? nullptr : LookupOrWait(host);
  if (!t) {
    {
      std::lock_guard lk(mu);
      counters.unrouted++;
    }
    replyPage(*conn, 404, "Not Found", "Tunnel not found", "No tunnel is registered for " + rawHost + ".");
    return;
  }
  auto [stream, oerr] = t->session->OpenStream();
  if (oerr) {
    {
      std::lock_guard lk(mu);
      counters.unrouted++;
    }
    Log(base::Sprintf("visitor for %s: open stream: %v", host, oerr));
    replyPage(*conn, 502, "Bad Gateway", "Tunnel unavailable", "The tunnel for " + rawHost + " is not answering.");
    return;
  }
  wire::StreamMsg notice;
  {
    std::lock_guard lk(mu);
    counters.streams++;
    t->streams++;
    notice.Severity = sw.noticeSeverity;
    notice.Text = sw.noticeText;
  }
  auto [head, merr] = notice.Marshal();
  if (merr) {
    stream->Reset();
    return;
  }
  // The notice goes first, then every byte the visitor has sent so far.
  head += buf;
  if (base::WriteString(*stream, head).err) {
    stream->Reset();
    return;
  }

  // Tunnel to visitor on a task of its own; visitor to tunnel here. The stream's end
  // closes the visitor connection; the visitor's end half-closes the stream so the
  // response can still come back. A broken side resets the stream.
  auto towardVisitorFailed = std::make_shared<std::atomic<bool>>(false);
  auto towardVisitorDone = std::make_shared<std::atomic<bool>>(false);
  os::Task back = os::Spawn("visitor-back", [stream, conn, towardVisitorFailed, towardVisitorDone] {
    base::CopyResult r = base::Copy(*conn, *stream);
    if (r.err) {
      towardVisitorFailed->store(true);
      stream->Reset();
    }
    towardVisitorDone->store(true);
    conn->Close();
  });
  base::CopyResult up = base::Copy(*stream, *conn);
  if (!up.err) stream->Close();
  else if (!towardVisitorDone->load()) stream->Reset();
  else if (!towardVisitorFailed->load()) stream->Close();
  back.Join();
}

}  // namespace testconduit
