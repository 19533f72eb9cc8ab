// The client against the server over loopback TCP and TLS, a CONNECT proxy, raw upgrade
// replies, time-outs and the server's graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/http/client.h"
#include "platform/http/reader.h"
#include "platform/http/server.h"
#include "platform/net/certgen.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"

namespace {

using namespace std::chrono_literals;

// Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
// Ignoring it lets such writes come back as errors the tests can check. Being a namespace-scope
// initializer, this runs before any test starts.
const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// One root, ca, signs both the server and the client certificate, and roots holds that root alone.
// otherCA is a second root that signed neither, for the test where verification must fail.
struct PKI {
  net::IssuedCert ca, server, client, otherCA;
  std::shared_ptr<net::CertPool> roots;
};

// Builds the certificates once, on first use; every later call returns the same object, so server
// and client settings refer to the same root. The root has to be issued before the server and
// client certificates because its key signs them.
const PKI& Pki() {
  static const PKI pki = [] {
    PKI p;
    net::CertRequest ca;
    ca.usage = net::CertUsage::CA;
    ca.commonName = "http test root";
    p.ca = net::IssueCert(ca).value;
    // The same request is reused with a new name. As no issuer is passed, the result is a root of
    // its own and not a child of ca.
    ca.commonName = "untrusted root";
    p.otherCA = net::IssueCert(ca).value;
    net::CertRequest srv;
    srv.commonName = "portal.test";
    srv.dnsNames = {"portal.test", "localhost"};
    srv.ipAddresses = {"127.0.0.1"};
    p.server = net::IssueCert(srv, &p.ca).value;
    net::CertRequest cli;
    cli.usage = net::CertUsage::Client;
    cli.commonName = "tunnel-client";
    p.client = net::IssueCert(cli, &p.ca).value;
    p.roots = std::make_shared<net::CertPool>();
    p.roots->Add(p.ca.cert);
    // The values above were taken without looking at their errors. Stopping here keeps a failed
    // issue from showing up later as a puzzling handshake failure.
    if (!p.ca.cert.Valid() || !p.server.cert.Valid() || !p.client.cert.Valid()) std::abort();
    return p;
  }();
  return pki;
}

// With requireClient the server demands a certificate and checks it against the same root that
// signed the test client's. Without it, clients need only trust the root.
net::TLSConfig ServerTLS(bool requireClient) {
  net::TLSConfig c;
  c.certificates = {Pki().server.AsCertificate()};
  c.minVersion = net::kTLS13;
  if (requireClient) {
    c.clientCAs = Pki().roots;
    c.requireClientCert = true;
  }
  return c;
}

// A handler's way to wait for the test and the other way round, without sleeping.
using Latch = os::StopSignal;

// Runs a real server on loopback for the length of a test. The constructor listens and starts
// Serve on its own task, and the destructor closes the server and joins that task. Tests declare
// the latches and flags their handlers capture before the TestServer, so these are destroyed after
// it.
class TestServer {
 public:
  explicit TestServer(http::HandlerFunc h, http::ServerOptions opts = {}) {
    // Port 0 lets the system pick a free port, so tests don't collide. The socket already listens
    // when the constructor returns, so a client may connect even before the task has reached
    // Serve.
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (ln.err) {
      ADD_FAILURE() << ln.err.Message();
      // A constructor can't return an error, so the failure is recorded and srv_ stays null, which
      // the destructor checks before using it.
      return;
    }
    port_ = ln.value->Port();
    // Must be read before the next line moves opts into the server.
    tls_ = opts.tls.has_value();
    srv_ = std::make_unique<http::Server>(std::move(h), std::move(opts));
    // Shared ownership lets the task's lambda hold the listener for as long as Serve is using it.
    std::shared_ptr<net::Listener> l = std::move(ln.value);
    task_ = os::Spawn("test-serve", [this, l] { serveErr_ = srv_->Serve(l); });
  }
  ~TestServer() {
    if (!srv_) return;
    // Close comes first because Serve runs until the server is closed or shut down; joining before
    // that would wait forever.
    srv_->Close();
    task_.Join();
  }
  std::string URL(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  http::Server& server() { return *srv_; }
  // Waits for Serve to return and gives its result.
  base::Error JoinServe() {
    // The task writes serveErr_ just before it ends, so it may be read only after the join. Call
    // this once the server is being shut down or closed, else it blocks.
    task_.Join();
    return serveErr_;
  }

 private:
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<http::Server> srv_;
  os::Task task_;
  base::Error serveErr_;
};

// Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a function
// returning a string can't do. After a read error the caller still gets the bytes that arrived.
std::string Body(http::Response& r) {
  std::string out;
  base::Error e = base::ReadAll(*r.body, out);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

// Hands out a long text a few KiB per read, like a file being uploaded.
class Pattern : public base::Reader {
 public:
  explicit Pattern(size_t n) : n_(n) {}
  // Gives at most 3000 bytes per call, so 300000 bytes take at least 100 reads. off_ carries the
  // alphabet across calls: the second full read starts at offset 3000, and 3000 % 26 is 10, so its
  // first letter is 'k'. A piece lost, repeated or swapped on the way would therefore break the
  // text.
  base::IOResult Read(base::Bytes p) override {
    if (off_ >= n_) return {0, base::ErrEOF()};
    size_t n = std::min({p.size(), n_ - off_, size_t(3000)});
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>('a' + (off_ + i) % 26);
    off_ += n;
    return {n, {}};
  }
  // The whole text at once, for comparison with what came back. It must use the same formula as
  // Read.
  static std::string Text(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

 private:
  size_t n_, off_ = 0;
};

net::ConnPtr Dial(const std::string& addr) {
  auto c = net::DialTCP(addr, 5000ms);
  EXPECT_FALSE(c.err) << c.err.Message();
  return c.value;
}

// Reads the whole request body, then reports in X- headers what the server parsed and sends the
// body back. The 201 differs from the default 200, so a test can tell that the handler's own
// status got through.
void EchoHandler(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  base::Error e = base::ReadAll(*r.body, body);
  // PlainError needs no http:: here: the compiler finds it through the namespace of its argument
  // w.
  if (e) return PlainError(w, e.Message(), 500);
  w.Headers().Set("X-Method", r.method);
  w.Headers().Set("X-Query", r.url.Query().Get("q"));
  w.Headers().Set("X-Length", std::to_string(r.contentLength));
  w.Headers().Set("X-Host", r.host);
  // Add keeps both values where Set would replace the first. The client must see two separate
  // cookies in this order.
  w.Headers().Add("Set-Cookie", "a=1");
  w.Headers().Add("Set-Cookie", "b=2");
  if (!r.transferEncoding.empty()) w.Headers().Set("X-Te", r.transferEncoding[0]);
  // All headers are set before this call, since it fixes the status and header of the reply.
  w.WriteHeader(201);
  w.WriteString(body);
}

TEST(ClientServer, Exchanges) {
  TestServer ts([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/forbidden") return http::PlainError(w, "nope", 403);
    EchoHandler(w, r);
  });
  http::Client client(http::ClientOptions{});

  // In a query '+' stands for a space and %26 for '&', so q must arrive as "a b&c". The server has
  // to split the query at '&' before decoding; the other way round the value would end at "a b".
  auto get = client.Get(ts.URL("/echo?q=a+b%26c"));
  ASSERT_FALSE(get.err) << get.err.Message();
  EXPECT_EQ(get.value.statusCode, 201);
  EXPECT_EQ(get.value.status, "201 Created");
  EXPECT_EQ(get.value.proto, "HTTP/1.1");
  EXPECT_EQ(get.value.header.Get("X-Method"), "GET");
  EXPECT_EQ(get.value.header.Get("X-Query"), "a b&c");
  EXPECT_EQ(get.value.header.Get("X-Host"), ts.Addr());
  EXPECT_EQ(get.value.header.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(get.value.contentLength, 0);
  EXPECT_EQ(Body(get.value), "");

  auto post = client.Post(ts.URL("/echo"), "application/json", "{\"hostname\":\"x\"}");
  ASSERT_FALSE(post.err) << post.err.Message();
  // The JSON text is 16 bytes long: two braces, ten for the quoted name, one colon and three for
  // the quoted x.
  EXPECT_EQ(post.value.header.Get("X-Length"), "16");
  EXPECT_EQ(Body(post.value), "{\"hostname\":\"x\"}");

  // A streamed body of unknown length goes up chunked; the long reply comes back chunked.
  auto req = http::NewRequest("PUT", ts.URL("/echo"));
  ASSERT_FALSE(req.err);
  req.value.SetBody(std::make_shared<Pattern>(300000), -1);
  auto put = client.Do(std::move(req.value));
  ASSERT_FALSE(put.err) << put.err.Message();
  EXPECT_EQ(put.value.header.Get("X-Te"), "chunked");
  // The handler sets no Content-Length and the reply is too long to be held back and measured, so
  // the client reports its length as unknown, -1.
  EXPECT_EQ(put.value.contentLength, -1);
  EXPECT_EQ(Body(put.value), Pattern::Text(300000));

  auto sized = http::NewRequest("POST", ts.URL("/echo"));
  // The same kind of reader with its size declared: the request now carries Content-Length, which
  // the handler reports in X-Length.
  sized.value.SetBody(std::make_shared<Pattern>(100000), 100000);
  auto sizedResp = client.Do(std::move(sized.value));
  ASSERT_FALSE(sizedResp.err) << sizedResp.err.Message();
  EXPECT_EQ(sizedResp.value.header.Get("X-Length"), "100000");
  EXPECT_EQ(Body(sizedResp.value).size(), 100000u);

  http::Values form;
  form.Set("grant_type", "authorization_code");
  auto pf = client.PostForm(ts.URL("/echo"), form);
  ASSERT_FALSE(pf.err);
  EXPECT_EQ(Body(pf.value), "grant_type=authorization_code");

  auto denied = client.Get(ts.URL("/forbidden"));
  ASSERT_FALSE(denied.err);
  EXPECT_EQ(denied.value.status, "403 Forbidden");
  EXPECT_EQ(denied.value.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // PlainError ends its text with a newline, so the body is one byte longer than the message.
  EXPECT_EQ(Body(denied.value), "nope\n");
}

TEST(ClientServer, EarlyAnswerToALargeUpload) {
  // The handler refuses without reading; the client still gets the answer, not a reset.
  TestServer ts([](http::ResponseWriter& w, http::Request&) { http::PlainError(w, "sign in first", 401); });
  auto req = http::NewRequest("POST", ts.URL("/upload"));
  // 4 << 20 is 4194304 bytes, meant to exceed what the sockets take in at once, so the client is
  // still sending when the answer arrives.
  req.value.SetBody(std::make_shared<Pattern>(4 << 20), 4 << 20);
  // The temporary client is destroyed at the end of this statement, while the body is read further
  // down. The response must therefore keep alive whatever its body needs.
  auto resp = http::Client().Do(std::move(req.value));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.statusCode, 401);
  // The next request would begin after the unread upload. The server announces that it closes the
  // connection rather than reading all of that.
  EXPECT_EQ(resp.value.header.Get("Connection"), "close");
  EXPECT_EQ(Body(resp.value), "sign in first\n");
}

TEST(ClientServer, ResponseBodyStreams) {
  Latch gotFirst;
  bool streamed = false;
  TestServer ts([&](http::ResponseWriter& w, http::Request&) {
    w.WriteString("first");
    w.Flush();
    streamed = gotFirst.WaitFor(20s);  // the client can only signal if "first" arrived alone
    w.WriteString("second");
  });
  auto resp = http::Client().Get(ts.URL("/"));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  uint8_t buf[5];
  // Blocks until exactly five bytes are there. If the server or the client held the reply back
  // until it was complete, this would wait out the handler's 20 seconds and streamed would end up
  // false.
  ASSERT_FALSE(base::ReadFull(*resp.value.body, buf).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "first");
  gotFirst.Stop();
  EXPECT_EQ(Body(resp.value), "second");
  // Reading streamed here is in order: the handler set it before it wrote "second", which the
  // client has already received.
  EXPECT_TRUE(streamed);
}

TEST(ClientServer, DialFailureNamesTheStep) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  // The address is noted while the listener is open. Closing the listener then leaves a port on
  // which nobody listens, so the dial should be refused at once and not time out.
  std::string addr = ln.value->Addr();
  ln.value->Close();
  auto resp = http::Client().Get("http://" + addr + "/x");
  ASSERT_TRUE(resp.err);
  EXPECT_TRUE(net::IsConnRefused(resp.err)) << resp.err.Message();
  // rfind with start position 0 can match only at the beginning, so comparing it with 0 is a
  // prefix test. The message must open with method and URL, followed by the step that failed.
  EXPECT_EQ(resp.err.Message().rfind("GET http://" + addr + "/x: dial tcp", 0), 0u) << resp.err.Message();

  auto bad = http::Client().Get("ftp://h/x");
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.Message().find("unsupported protocol scheme"), std::string::npos);
}

// Raw exchanges show the server's framing and connection handling as a peer sees them.
TEST(Server, KeepAliveAndFraming) {
  // Each path leads to another framing. /small ends while still buffered, so the server can count
  // it and send Content-Length: 5. /big outgrows the buffer and goes out chunked. /empty may have
  // no body. /declared states its length itself, so even the early Flush needs no chunks.
  TestServer ts([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/small") {
      w.WriteString("hello");
    } else if (r.url.path == "/big") {
      w.WriteString(std::string(10000, 'b'));
    } else if (r.url.path == "/empty") {
      w.WriteHeader(204);
    } else if (r.url.path == "/declared") {
      w.Headers().Set("Content-Length", "3");
      w.WriteString("abc");
      w.Flush();
    }
  });
  net::ConnPtr c = Dial(ts.Addr());
  ASSERT_TRUE(c);
  // Six requests go out in one write, before any reply is read, so the server must answer them in
  // order from what it has buffered. The /declared handler never reads its body; the server has to
  // skip those four bytes, or the next request line would begin with "skipGET".
  ASSERT_FALSE(base::WriteString(*c,
                                "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"
                                "HEAD /small HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"
                                "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"
                                "POST /declared HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nskip"
                                "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                   .err);
  // One reader serves all the replies, because it may read past the end of one into the next. A
  // new reader per reply would lose those bytes.
  base::BufferedReader br(*c);
  // An empty contentLength means the header must be absent. The method is kept because the reader
  // needs it: a reply to HEAD says Content-Length: 5 and yet has no body.
  struct Want {
    const char* method;
    int status;
    const char* contentLength;
    bool chunked;
    std::string body;
  };
  const Want wants[] = {
      {"GET", 200, "5", false, "hello"},
      {"HEAD", 200, "5", false, ""},
      {"GET", 200, "", true, std::string(10000, 'b')},
      {"GET", 204, "", false, ""},
      {"POST", 200, "3", false, "abc"},
      {"GET", 200, "5", false, "hello"},
  };
  for (const Want& want : wants) {
    auto r = http::ReadResponse(br, want.method);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.statusCode, want.status);
    EXPECT_EQ(r.value.header.Get("Content-Length"), want.contentLength);
    EXPECT_EQ(!r.value.transferEncoding.empty(), want.chunked);
    EXPECT_TRUE(r.value.header.Has("Date"));
    std::string body;
    // Reading the body to its end also moves br to the start of the next reply.
    ASSERT_FALSE(base::ReadAll(*r.value.body, body));
    EXPECT_EQ(body, want.body);
  }
  // The last request asked to close.
  auto end = http::ReadResponse(br, "GET");
  // Exactly end of input: the server closed between replies, with no stray bytes and no reset.
  EXPECT_EQ(end.err, base::ErrEOF()) << end.err.Message();

  // HTTP/1.0 gets a body that runs to the end of the connection when the length is unknown.
  net::ConnPtr old = Dial(ts.Addr());
  ASSERT_FALSE(base::WriteString(*old, "GET /big HTTP/1.0\r\n\r\n").err);
  base::BufferedReader obr(*old);
  auto r = http::ReadResponse(obr, "GET");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.value.close);
  std::string body;
  ASSERT_FALSE(base::ReadAll(*r.value.body, body));
  EXPECT_EQ(body.size(), 10000u);
}

// Each input must be turned down by the server itself with a fitting status. The handler answers
// "reached", so that word in a reply would show that a bad request got through.
TEST(Server, AnswersBadRequests) {
  http::ServerOptions opts;
  // Low enough that the header with 5000 x's is too large, while the other inputs stay well below
  // it.
  opts.maxHeaderBytes = 2048;
  TestServer ts([](http::ResponseWriter& w, http::Request&) { w.WriteString("reached"); }, opts);
  struct Case {
    std::string input;
    int status;
  };
  // The last case lists two different lengths in one Content-Length. Choosing either could
  // misplace the start of the next request, so the whole request is rejected.
  const Case cases[] = {
      {"\x16\x03\x01\x02\x05\x01\x02\x01\xfc\x03\x03 binary\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'x') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\n", 400},
  };
  // All at once: each connection ends only after the server's short wait for stray input.
  std::vector<net::ConnPtr> conns;
  for (const auto& c : cases) {
    conns.push_back(Dial(ts.Addr()));
    ASSERT_TRUE(conns.back());
    ASSERT_FALSE(base::WriteString(*conns.back(), c.input).err);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    const Case& c = cases[i];
    base::BufferedReader br(*conns[i]);
    auto r = http::ReadResponse(br, "GET");
    ASSERT_FALSE(r.err) << c.input << ": " << r.err.Message();
    EXPECT_EQ(r.value.statusCode, c.status) << c.input;
    std::string rest;
    base::ReadAll(*r.value.body, rest);
    EXPECT_EQ(rest.find("reached"), std::string::npos);
    uint8_t b;
    // Any error will do, since a closing server may cause an end of input or a reset; what matters
    // is that no further byte comes.
    EXPECT_TRUE(br.Read(base::Bytes(&b, 1)).err);  // and the connection is closed
  }
}

TEST(Server, ReadHeaderTimeoutClosesSlowClients) {
  http::ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  bool reached = false;
  TestServer ts([&](http::ResponseWriter&, http::Request&) { reached = true; }, opts);
  net::ConnPtr c = Dial(ts.Addr());
  ASSERT_FALSE(base::WriteString(*c, "GET / HTTP/1.1\r\nHost: h\r\n").err);  // never finished
  // A guard for the test itself. If the server never closed the connection, the read would end
  // with a time-out, which is not ErrEOF, and the test would fail instead of hanging.
  c->SetReadDeadline(net::After(20s));
  uint8_t b;
  base::IOResult r = c->Read(base::Bytes(&b, 1));
  // End of input on the very first read also shows that the server closed without sending any
  // reply.
  EXPECT_EQ(r.err, base::ErrEOF()) << r.err.Message();
  EXPECT_FALSE(reached);
}

// Only the header goes out first, and the body follows once the interim reply has been read.
// EchoHandler reads the body before it answers, so a server that stayed silent would leave both
// sides waiting.
TEST(Server, ExpectContinue) {
  TestServer ts(EchoHandler);
  net::ConnPtr c = Dial(ts.Addr());
  ASSERT_FALSE(
      base::WriteString(*c, "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n").err);
  base::BufferedReader br(*c);
  std::string line;
  ASSERT_FALSE(br.ReadUntil('\n', line));
  EXPECT_EQ(line, "HTTP/1.1 100 Continue\r\n");
  // The interim reply has no header fields, so the blank line comes right after its status line.
  // The final reply is read through the same br, which may have buffered part of it.
  ASSERT_FALSE(br.ReadUntil('\n', line));
  EXPECT_EQ(line, "\r\n");
  ASSERT_FALSE(base::WriteString(*c, "data").err);
  auto r = http::ReadResponse(br, "PUT");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.statusCode, 201);
  std::string body;
  ASSERT_FALSE(base::ReadAll(*r.value.body, body));
  EXPECT_EQ(body, "data");
}

TEST(TLS, ClientCertificateReachesTheHandler) {
  http::ServerOptions opts;
  opts.tls = ServerTLS(true);
  TestServer ts([](http::ResponseWriter& w, http::Request& r) {
    // Sends a plain 500 if the certificate didn't come through, so the test fails on the body
    // rather than on a null pointer.
    if (!r.tls || r.tls->peerCertificates.empty()) return http::PlainError(w, "no client certificate", 500);
    w.WriteString(r.tls->peerCertificates[0].CommonName());
  }, opts);

  http::ClientOptions co;
  co.tls.roots = Pki().roots;
  co.tls.certificates = {Pki().client.AsCertificate()};
  co.tls.minVersion = net::kTLS13;
  co.timeout = 20s;
  auto resp = http::Client(co).Get(ts.URL("/"));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(Body(resp.value), "tunnel-client");
  ASSERT_TRUE(resp.value.tls);
  EXPECT_EQ(resp.value.tls->version, net::kTLS13);

  // Without a certificate, or trusting another authority, there is no exchange.
  http::ClientOptions noCert = co;
  noCert.tls.certificates.clear();
  auto r1 = http::Client(noCert).Get(ts.URL("/"));
  // The error text is left open. In TLS 1.3 the client finishes its part of the handshake before
  // the server has judged its certificate, so the refusal may appear only in a later read or
  // write.
  EXPECT_TRUE(r1.err);
  http::ClientOptions wrongRoot = co;
  auto other = std::make_shared<net::CertPool>();
  other->Add(Pki().otherCA.cert);
  // This client still presents its valid certificate, so the only thing that can fail is its own
  // check of the server. That happens inside the handshake, hence the fixed text below.
  wrongRoot.tls.roots = other;
  auto r2 = http::Client(wrongRoot).Get(ts.URL("/"));
  ASSERT_TRUE(r2.err);
  EXPECT_NE(r2.err.Message().find("TLS handshake"), std::string::npos) << r2.err.Message();

  // Failed handshakes cost the server nothing but their connections.
  auto again = http::Client(co).Get(ts.URL("/"));
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(Body(again.value), "tunnel-client");
}

TEST(Client, ResponseHeaderTimeout) {
  // A server that accepts and never answers.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  std::shared_ptr<net::Listener> l = std::move(ln.value);
  Latch done;
  // The accepted connection lives in this task until done is signalled. If the task returned
  // earlier, the connection might close and the client would see an end of input, not a time-out.
  os::Task holder = os::Spawn("silent", [&] {
    auto c = l->Accept();
    done.Wait();
  });
  http::ClientOptions co;
  co.responseHeaderTimeout = 200ms;
  auto start = net::Clock::now();
  auto resp = http::Client(co).Get("http://" + l->Addr() + "/");
  auto took = net::Clock::now() - start;
  // The task is released and joined before the first fatal assertion, which would leave the test
  // while the task still used its locals. Closing the listener also frees Accept in case the
  // client never connected.
  done.Stop();
  l->Close();
  holder.Join();
  ASSERT_TRUE(resp.err);
  EXPECT_TRUE(base::IsTimeout(resp.err));
  EXPECT_NE(resp.err.Message().find("read response: timeout awaiting response headers"), std::string::npos)
      << resp.err.Message();
  // The lower bound shows that the client really waited its 200 ms. The upper one is wide so that
  // a busy machine doesn't fail the test.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

TEST(Client, OverallTimeoutCoversTheBody) {
  Latch release;
  TestServer ts([&](http::ResponseWriter& w, http::Request&) {
    w.WriteString("partial");
    w.Flush();
    release.WaitFor(30s);
  });
  http::ClientOptions co;
  co.timeout = 300ms;
  // The header and "partial" arrive well within the 300 ms, so Get itself succeeds. The limit
  // keeps running and strikes in ReadAll below, which must still hand over what came before it.
  auto resp = http::Client(co).Get(ts.URL("/"));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  std::string got;
  base::Error e = base::ReadAll(*resp.value.body, got);
  EXPECT_TRUE(base::IsTimeout(e)) << e.Message();
  EXPECT_EQ(got, "partial");
  // Lets the handler return now instead of sitting out its 30 seconds.
  release.Stop();
}

// Answers CONNECT for portal.test:443 by splicing to the TLS server, answers absolute-form
// requests itself, and refuses everything else with 407.
class TestProxy {
 public:
  explicit TestProxy(std::string upstream) : upstream_(std::move(upstream)) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(ln.err);
    ln_ = std::move(ln.value);
    accept_ = os::Spawn("test-proxy", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (c.err) return;
        std::lock_guard lk(mu_);
        // One task per connection, so an open tunnel doesn't keep the proxy from accepting others.
        // conn is captured by value to give the task its own hold on it.
        tasks_.push_back(os::Spawn("test-proxy-conn", [this, conn = c.value] { Handle(conn); }));
      }
    });
  }
  ~TestProxy() {
    // Closing the listener makes Accept fail, which ends the accept loop. Once that is joined, no
    // new entries can be added to tasks_.
    ln_->Close();
    accept_.Join();
    std::lock_guard lk(mu_);
    // A tunnel may be blocked in a copy for as long as both ends stay open. Closing the
    // connections ends those copies so the joins can finish.
    for (auto& c : conns_) c->Close();
    for (auto& t : tasks_) t.Join();
  }
  std::string Addr() const { return ln_->Addr(); }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Handle(net::ConnPtr c) {
    {
      std::lock_guard lk(mu_);
      conns_.push_back(c);
    }
    base::BufferedReader br(*c);
    auto req = http::ReadRequest(br);
    if (req.err) return;
    {
      std::lock_guard lk(mu_);
      // Recorded before any reply is sent, so once the client has its answer the entry is already
      // in seen_.
      seen_.push_back(req.value.method + " " + req.value.target + " " + req.value.header.Get("Proxy-Authorization"));
    }
    // The name is tied to upstream_ here and never looked up, so a test can use a host that
    // doesn't exist.
    if (req.value.method == "CONNECT" && req.value.target == "portal.test:443") {
      auto up = net::DialTCP(upstream_, 5000ms);
      if (up.err) return;
      {
        std::lock_guard lk(mu_);
        conns_.push_back(up.value);
      }
      base::WriteString(*c, "HTTP/1.1 200 Connection established\r\n\r\n");
      // Two copies run at once, one per direction. Whichever ends first closes the connection the
      // other one reads from, so both stop. The lambda captures locals by reference and so must be
      // joined before this block ends.
      os::Task back = os::Spawn("proxy-back", [&] {
        base::Copy(*c, *up.value);
        c->Close();
      });
      // Copies from br and not from the connection: the reader may already hold bytes that the
      // client sent right behind its CONNECT header.
      base::Copy(*up.value, br);
      up.value->Close();
      back.Join();
    } else if (req.value.method == "CONNECT") {
      base::WriteString(*c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    } else {
      std::string body = "proxied " + req.value.target;
      base::WriteString(*c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    c->Close();
  }

  std::string upstream_;
  std::unique_ptr<net::Listener> ln_;
  os::Task accept_;
  std::mutex mu_;
  std::vector<os::Task> tasks_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::string> seen_;
};

TEST(Client, ThroughProxy) {
  http::ServerOptions opts;
  opts.tls = ServerTLS(false);
  TestServer ts([](http::ResponseWriter& w, http::Request& r) { w.WriteString("origin saw " + r.host + r.url.path); },
                opts);
  TestProxy proxy(ts.Addr());

  http::ClientOptions co;
  co.tls.roots = Pki().roots;
  co.timeout = 20s;
  http::ProxyConfig pc;
  pc.httpsProxy = "http://user:secret@" + proxy.Addr();
  pc.httpProxy = pc.httpsProxy;
  co.proxy = pc;
  http::Client client(co);

  // The name is never resolved here: only the proxy knows where portal.test is.
  auto viaTunnel = client.Get("https://portal.test/api/v1/client-cert");
  ASSERT_FALSE(viaTunnel.err) << viaTunnel.err.Message();
  EXPECT_EQ(Body(viaTunnel.value), "origin saw portal.test/api/v1/client-cert");
  ASSERT_TRUE(viaTunnel.value.tls);

  // Plain HTTP needs no tunnel: the client sends the full URL as the request target and the proxy
  // answers itself.
  auto plain = client.Get("http://portal.test/plain?x=1");
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_EQ(Body(plain.value), "proxied http://portal.test/plain?x=1");

  auto refused = client.Get("https://denied.test/");
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.Message().find("407"), std::string::npos) << refused.err.Message();
  // The proxy URL contains a password, which must not leak into error messages.
  EXPECT_EQ(refused.err.Message().find("secret"), std::string::npos) << refused.err.Message();

  const std::string auth = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{"CONNECT portal.test:443 " + auth,
                                                     "GET http://portal.test/plain?x=1 " + auth,
                                                     "CONNECT denied.test:443 " + auth}));

  // Loopback stays direct even with a proxy configured.
  auto direct = client.Get(ts.URL("/direct"));
  ASSERT_FALSE(direct.err) << direct.err.Message();
  EXPECT_EQ(proxy.Seen().size(), 3u);
}

TEST(RawUpgrade, BytesAfterTheSwitchStayInTheReader) {
  TestServer ts([](http::ResponseWriter& w, http::Request& r) {
    if (!http::HeaderHasToken(r.header, "Upgrade", "tunnel")) return http::PlainError(w, "upgrade required", 426);
    std::string reg;
    // The body is read before Hijack, so what the hijacked connection hands over as buffered
    // starts after the registration body.
    base::ReadAll(*r.body, reg);
    auto h = w.Hijack();
    if (h.err) return;
    // The switch and the first tunnel bytes in one write, as a conduit may send them.
    base::WriteString(*h.value.conn,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n"
                     "X-Assigned-Hostname: a.test\r\nX-Registration: " + reg + "\r\n\r\nTUNNEL-HELLO");
    // If the extra bytes hadn't been read yet, buffered would lack them and the echo below would
    // return them instead. The client sees the same sequence either way.
    base::WriteString(*h.value.conn, h.value.buffered);  // what the client sent right behind
    base::Copy(*h.value.conn, *h.value.conn);
    h.value.conn->Close();
  });
  net::ConnPtr c = Dial(ts.Addr());
  std::string body = "{\"hostname\":\"\"}";
  // Content-Length is 15, the size of the JSON text. It alone marks where the request body ends
  // and the five bytes of "EARLY" begin.
  ASSERT_FALSE(base::WriteString(*c, "POST /api/register HTTP/1.1\r\nHost: " + ts.Addr() +
                                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) +
                                        "\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n\r\n" + body + "EARLY")
                   .err);
  base::BufferedReader br(*c, 4096);
  auto resp = http::ReadResponse(br, "POST");
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.statusCode, 101);
  EXPECT_EQ(resp.value.header.Get("X-Assigned-Hostname"), "a.test");
  EXPECT_EQ(resp.value.header.Get("X-Registration"), body);
  std::string none;
  // A 101 reply has no body. Its reader must report the end at once and leave the tunnel bytes in
  // br.
  ASSERT_FALSE(base::ReadAll(*resp.value.body, none, 4096));
  EXPECT_EQ(none, "");

  uint8_t buf[17];
  // Twelve bytes of greeting plus five of "EARLY" make 17. They are read through br, as the
  // greeting may have been buffered along with the header; reading from c would miss it.
  ASSERT_FALSE(base::ReadFull(br, buf).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 17), "TUNNEL-HELLOEARLY");
  ASSERT_FALSE(base::WriteString(*c, "ping").err);
  uint8_t pong[4];
  ASSERT_FALSE(base::ReadFull(br, pong).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pong), 4), "ping");
}

TEST(Shutdown, LetsInFlightRequestsFinish) {
  Latch entered, release;
  TestServer ts([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/slow") {
      entered.Stop();
      release.WaitFor(30s);
    }
    w.WriteString("done " + r.url.path);
  });

  // An idle kept-alive connection: it is closed at once.
  net::ConnPtr idle = Dial(ts.Addr());
  ASSERT_FALSE(base::WriteString(*idle, "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n").err);
  base::BufferedReader ibr(*idle);
  auto first = http::ReadResponse(ibr, "GET");
  ASSERT_FALSE(first.err);
  // Finishing this reply makes the connection idle and reusable, which is the state Shutdown has
  // to recognise.
  ASSERT_FALSE(http::DiscardBody(*first.value.body));

  base::Result<http::Response> slow;
  std::string slowBody;
  os::Task client = os::Spawn("slow-client", [&] {
    slow = http::Client().Get(ts.URL("/slow"));
    if (!slow.err) base::ReadAll(*slow.value.body, slowBody);
  });
  // Waits until the handler is running, so that Shutdown is sure to find a request in progress.
  entered.Wait();

  // Starts as an error so that the check below fails if Shutdown's result is never stored.
  base::Error shutdownErr = base::New("not returned");
  // Shutdown waits for the slow request, which this test releases only later, so it needs a task
  // of its own.
  os::Task stopper = os::Spawn("stopper", [&] { shutdownErr = ts.server().Shutdown(net::After(30s)); });

  idle->SetReadDeadline(net::After(20s));
  uint8_t b;
  EXPECT_EQ(ibr.Read(base::Bytes(&b, 1)).err, base::ErrEOF());
  // Serve returns as soon as the server stops accepting, here while the slow request is still
  // held.
  EXPECT_EQ(ts.JoinServe(), http::ErrServerClosed());
  EXPECT_TRUE(net::DialTCP(ts.Addr(), 5000ms).err);  // no longer accepting

  release.Stop();
  stopper.Join();
  client.Join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Message();
  ASSERT_FALSE(slow.err) << slow.err.Message();
  EXPECT_EQ(slowBody, "done /slow");
  // The slow reply's header was written after the shutdown began, so it can tell the client not to
  // reuse the connection.
  EXPECT_EQ(slow.value.header.Get("Connection"), "close");
}

TEST(Shutdown, DeadlineClosesWhatIsLeft) {
  Latch entered;
  base::Error handlerErr;
  TestServer ts([&](http::ResponseWriter& w, http::Request& r) {
    // Sends the 200 header before the handler blocks on the body. It promises ten bytes but only
    // one arrives, so the request can't finish before the deadline.
    w.Flush();
    entered.Stop();
    std::string body;
    handlerErr = base::ReadAll(*r.body, body);  // the rest of the body never comes
  });
  net::ConnPtr c = Dial(ts.Addr());
  ASSERT_FALSE(base::WriteString(*c, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nx").err);
  entered.Wait();
  base::Error err = ts.server().Shutdown(net::After(200ms));
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
  c->SetReadDeadline(net::After(20s));
  std::string rest;
  base::Error readErr = base::ReadAll(*c, rest);  // the header, then the end
  // Cutting the connection may show up as an end of input or a reset, and both are accepted. A
  // time-out would mean that it was left open.
  EXPECT_FALSE(base::IsTimeout(readErr)) << readErr.Message();
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
  EXPECT_EQ(ts.JoinServe(), http::ErrServerClosed());
  ts.server().Close();
}

}  // namespace
