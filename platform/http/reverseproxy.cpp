#include "platform/http/reverseproxy.h"

#include <mutex>
#include <vector>

#include "platform/http/reader.h"
#include "platform/http/writer.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"

namespace http {

namespace {

constexpr std::string_view kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection",  "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

std::string UpgradeType(const Header& h) {
  if (!HeaderHasToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

// Copies one direction of an upgraded connection until either side ends, then closes
// both connections so the other direction ends too.
void Pump(base::Writer& dst, base::Reader& src, net::Conn& a, net::Conn& b) {
  base::Copy(dst, src);
  a.Close();
  b.Close();
}

void DefaultError(ResponseWriter& w, Request&, const base::Error&) { w.WriteHeader(502); }

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  for (const std::string& v : h.Values("Connection")) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      std::string token = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (std::string_view name = TrimOWS(token); !name.empty()) h.Del(name);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  for (std::string_view name : kHopByHop) h.Del(name);
}

ReverseProxy::ReverseProxy(Options opts) : opts_(std::move(opts)) {
  if (!opts_.errorHandler) opts_.errorHandler = DefaultError;
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  Request out;
  out.method = r.method;
  out.url.scheme = "http";
  std::string host, port;
  if (net::SplitHostPort(opts_.target, host, port)) {
    out.url.host = host;
    out.url.port = port;
  } else {
    out.url.host = opts_.target;
  }
  out.url.path = r.url.path;
  out.url.rawPath = r.url.rawPath;
  out.url.rawQuery = r.url.rawQuery;
  out.url.forceQuery = r.url.forceQuery;
  out.host = r.host;
  out.header = r.header;
  RemoveHopByHopHeaders(out.header);
  std::string upgrade = UpgradeType(r.header);
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  if (r.contentLength != 0 && r.body) out.SetBody(r.body, r.contentLength);
  if (opts_.rewrite) opts_.rewrite(out);

  auto dialed = net::DialTCP(opts_.target, opts_.dialTimeout);
  if (dialed.err) {
    opts_.errorHandler(w, r, dialed.err);
    return;
  }
  net::ConnPtr conn = std::move(dialed.value);

  // The body goes out on a task of its own while the reply is read, so a target that
  // answers before it has read the whole body (or never reads it) is still heard.
  struct Sent {
    std::mutex mu;
    base::Error err;
  };
  auto sent = std::make_shared<Sent>();
  os::Task writer;
  if (out.body) {
    writer = os::Spawn("proxy-body", [&out, conn, sent] {
      base::Error e = WriteRequest(*conn, out);
      std::lock_guard lk(sent->mu);
      sent->err = e;
    });
  } else if (base::Error e = WriteRequest(*conn, out)) {
    conn->Close();
    opts_.errorHandler(w, r, e);
    return;
  }
  struct Finish {
    net::ConnPtr conn;
    os::Task& writer;
    ~Finish() {
      conn->Close();
      if (writer.Joinable()) writer.Join();
    }
  } finish{conn, writer};

  base::BufferedReader br(*conn, 32 * 1024);
  auto [resp, readErr] = ReadResponse(br, out.method);
  if (readErr) {
    conn->Close();
    if (writer.Joinable()) writer.Join();
    base::Error cause = readErr;
    {
      std::lock_guard lk(sent->mu);
      if (sent->err) cause = sent->err;  // the write broke first: that is the story
    }
    opts_.errorHandler(w, r, cause);
    return;
  }

  if (resp.statusCode == 101) {
    if (upgrade.empty() || !HeaderHasToken(resp.header, "Connection", "upgrade")) {
      opts_.errorHandler(w, r, base::New("backend switched protocols without being asked to"));
      return;
    }
    auto hj = w.Hijack();
    if (hj.err) {
      opts_.errorHandler(w, r, hj.err);
      return;
    }
    net::ConnPtr client = hj.value.conn;
    std::string head = "HTTP/1.1 " + resp.status + "\r\n";
    for (const auto& f : resp.header.Fields()) head += f.name + ": " + f.value + "\r\n";
    head += "\r\n";
    if (base::WriteString(*client, head).err) {
      client->Close();
      return;
    }
    if (!hj.value.buffered.empty() && base::WriteString(*conn, hj.value.buffered).err) {
      client->Close();
      return;
    }
    // Visitor to target on a task of its own, target to visitor here (br may already
    // hold the target's first bytes).
    os::Task up = os::Spawn("proxy-upgrade", [client, conn] { Pump(*conn, *client, *conn, *client); });
    Pump(*client, br, *client, *conn);
    up.Join();
    return;
  }

  Header h = resp.header;
  RemoveHopByHopHeaders(h);
  for (const auto& f : h.Fields()) w.Headers().Add(f.name, f.value);
  w.WriteHeader(resp.statusCode);
  // Flushed after every read, so streamed replies (event streams, long polls) reach the
  // visitor as the target sends them.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    base::IOResult rr = resp.body->Read(base::Bytes(buf.data(), buf.size()));
    if (rr.n > 0) {
      if (w.Write(base::ConstBytes(buf.data(), rr.n)).err) return;
      if (w.Flush()) return;
    }
    if (rr.err == base::ErrEOF()) break;
    if (rr.err) {
      // Cut by the target: the visitor must see it cut, not as a whole, shorter reply.
      w.Abort();
      return;
    }
    if (rr.n == 0) break;
  }
  resp.body->Close();
}

}  // namespace http
