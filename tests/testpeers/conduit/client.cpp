/*
 * Plays the client and the visitor against an in-process conduit, in steps a test can look at one
 * by one. Registration writes a raw HTTP request over TLS and leaves the connection, its reader
 * and the key share in an Upgrade; starting that Upgrade checks the handshake and stacks
 * buffering, encryption and multiplexing on the same connection. From the other side a plain
 * socket sends a request, which arrives on a stream of the session behind a notice. Failed setup
 * throws; failed exchanges return an error or record a test failure.
 */
#include "tests/testpeers/conduit/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/base/format.h"
#include "platform/http/reader.h"
#include "platform/os/signal.h"
#include "wire/conn.h"
#include "wire/proto.h"
#include "wire/tlspolicy.h"

namespace conduittest {

namespace {

// Every conduit test writes to sockets whose peer may be gone.
const bool kBrokenPipeIgnored = (os::IgnoreBrokenPipe(), true);

constexpr auto kDialTimeout = std::chrono::seconds(10);

// Sends one raw request on a fresh TLS connection and reads the reply and its body.
base::Result<std::pair<int, std::string>> exchange(const std::string& addr, const net::TLSConfig& tls,
                                                  const std::string& method, const std::string& path,
                                                  const std::string& body) {
  auto [conn, err] = net::DialTLS(addr, tls, kDialTimeout);
  if (err) return err;
  // The deadline covers the write and both reads, so a conduit that stops answering gives an error
  // here instead of holding the test.
  conn->SetDeadline(net::After(std::chrono::seconds(20)));
  std::string req = base::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                                 "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                 method, path, addr, body.size()) +
                    body;
  if (base::Error e = base::WriteString(*conn, req).err) return e;
  base::BufferedReader br(*conn, 4096);
  auto [resp, rerr] = http::ReadResponse(br, method);
  if (rerr) return rerr;
  std::string text;
  if (base::Error e = base::ReadAll(*resp.body, text, 1 << 20)) return e;
  conn->Close();
  return std::pair<int, std::string>{resp.statusCode, text};
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "conduit-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw on file system errors; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Each authority has its own CA key, so a certificate from one does not check against the pool of
// another, even with the same common name.
ClientAuthority::ClientAuthority() {
  (void)kBrokenPipeIgnored;
  net::CertRequest req;
  req.usage = net::CertUsage::CA;
  req.commonName = "Conduit Test Client CA";
  auto [c, err] = net::IssueCert(req);
  if (err) throw std::runtime_error("client CA: " + err.Message());
  ca = c;
}

net::Certificate ClientAuthority::Issue(const std::string& commonName) const {
  net::CertRequest req;
  req.usage = net::CertUsage::Client;
  req.commonName = commonName;
  auto [c, err] = net::IssueCert(req, &ca);
  if (err) throw std::runtime_error("client certificate: " + err.Message());
  return c.AsCertificate();
}

std::shared_ptr<const net::CertPool> ClientAuthority::Pool() const {
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(ca.cert);
  return pool;
}

// Whatever the caller put in stateDir and clientCAs is replaced. The members clients and dir are
// declared before conduit, so they exist when it starts and outlive it on destruction.
TestConduit::TestConduit(testconduit::Options opts) {
  opts.stateDir = dir.path() + "/state";
  opts.clientCAs = clients.Pool();
  auto [c, err] = testconduit::Conduit::Start(std::move(opts));
  if (err) throw std::runtime_error("start conduit: " + err.Message());
  conduit = std::move(c);
}

// Call it once: a successful check moves the reader and the keys into the new connection stack.
// When the check fails it returns before the reader is touched.
base::Result<mux::SessionPtr> Upgrade::Start(mux::Config cfg) {
  auto [keys, err] = wire::CompleteClientHandshake(share, clientPub, header.Get(wire::kHeaderPub),
                                                   header.Get(wire::kHeaderPubSig), header.Get(wire::kHeaderChain),
                                                   roots, serverName);
  if (err) return err;
  // The reader may already hold the first tunnel bytes; the carrier must read through it.
  auto carrier = wire::NewBufferedConn(conn, std::move(reader));
  auto secure = wire::NewSecureConn(carrier, std::move(keys));
  return mux::Client(secure, cfg);
}

// Keeps a reference, so the conduit must outlive the client.
TestClient::TestClient(testconduit::Conduit& conduit, net::Certificate cert)
    : conduit_(conduit), cert_(std::move(cert)) {}

net::TLSConfig TestClient::TLS() const {
  net::TLSConfig cfg;
  cfg.roots = conduit_.Roots();
  cfg.serverName = conduit_.ServerName();
  cfg.certificates = {cert_};
  wire::ApplyTLSPolicy(cfg);
  return cfg;
}

// An HTTP refusal is not an error here: it comes back as an Upgrade with its status and body. An
// error means that the dial, the key share, the write or the reading failed.
base::Result<Upgrade> TestClient::Register(const std::string& hostname, const std::string& apiKey) {
  auto [conn, err] = net::DialTLS(conduit_.TunnelAddr(), TLS(), kDialTimeout);
  if (err) return err;
  auto [ks, kerr] = wire::NewClientKeyShare();
  if (kerr) return kerr;
  Upgrade up;
  up.conn = conn;
  up.share = std::move(ks.share);
  up.clientPub = ks.clientPub;
  up.roots = conduit_.Roots();
  up.serverName = conduit_.ServerName();
  up.tlsGroup = conn->State().group;

  wire::RegisterRequest req{hostname, apiKey, up.clientPub};
  std::string body = req.Marshal();
  std::string head = base::Sprintf("POST /api/register HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                                  "Content-Length: %d\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n\r\n",
                                  conduit_.TunnelAddr(), body.size());
  if (base::Error e = base::WriteString(*conn, head + body).err) return e;
  // The reader takes up to 4096 bytes at a time and may run past the reply head, so it has to stay
  // with the Upgrade.
  up.reader = std::make_unique<base::BufferedReader>(*conn, 4096);
  auto [resp, rerr] = http::ReadResponse(*up.reader, "POST");
  if (rerr) return rerr;
  up.status = resp.statusCode;
  up.header = resp.header;
  if (up.status == 101) {
    // A 101 has no body, so what is left in the reader now already belongs to the tunnel.
    up.bufferedAfterReply = up.reader->Buffered();
  } else {
    if (base::Error e = base::ReadAll(*resp.body, up.body, 1 << 20)) return e;
    conn->Close();
  }
  return up;
}

// Failures are recorded with ADD_FAILURE because gtest's ASSERT macros need a void function; the
// caller must check the pointer itself.
mux::SessionPtr TestClient::Connect(const std::string& hostname, std::string* assigned) {
  auto [up, err] = Register(hostname);
  if (err) {
    ADD_FAILURE() << "register: " << err.Message();
    return nullptr;
  }
  if (up.status != 101) {
    ADD_FAILURE() << "register: status " << up.status << ": " << up.body;
    return nullptr;
  }
  if (assigned) *assigned = up.header.Get("X-Assigned-Hostname");
  auto [session, serr] = up.Start();
  if (serr) ADD_FAILURE() << "start session: " << serr.Message();
  return session;
}

base::Result<int> TestClient::Deregister(const std::string& hostname) {
  wire::RegisterRequest req;
  req.Hostname = hostname;
  auto [r, err] = exchange(conduit_.TunnelAddr(), TLS(), "DELETE", "/api/register", req.Marshal());
  if (err) return err;
  return r.first;
}

base::Result<std::pair<int, std::string>> TestClient::Mint(const std::string& body) {
  return exchange(conduit_.TunnelAddr(), TLS(), "POST", "/api/tunnel/mint-token", body);
}

Visitor::Visitor(const std::string& addr) {
  std::string host, port;
  if (!net::SplitHostPort(addr, host, port)) throw std::runtime_error("visitor address " + addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("visitor connect");
  timeval tv{30, 0};  // a hung conduit fails the test instead of holding it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Visitor::~Visitor() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of SIGPIPE.
void Visitor::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "visitor send failed";
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Visitor::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

std::string Visitor::Read(size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes behind the first n stay in the socket
    // for a later ReadAll.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string Visitor::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string Visit(const std::string& addr, const std::string& request) {
  // Blocks until the conduit closes, so when the same test must answer the request, Visit needs
  // its own thread.
  Visitor v(addr);
  v.Send(request);
  return v.ReadAll();
}

nlohmann::json State(testconduit::Conduit& c) { return nlohmann::json::parse(c.StateJSON()); }

void Control(testconduit::Conduit& c, const std::string& body) {
  base::Error e = c.Control(body);
  ASSERT_FALSE(e) << e.Message();
}

Arrival ReadArrival(net::Conn& stream, size_t n) {
  Arrival a;
  // The notice precedes the visitor's bytes on the stream, so it must be taken off first; if that
  // fails the Arrival stays empty.
  auto [msg, err] = wire::ReadStreamMsg(stream);
  if (err) {
    ADD_FAILURE() << "stream notice: " << err.Message();
    return a;
  }
  a.severity = msg.Severity;
  a.text = msg.Text;
  a.bytes = ReadN(stream, n);
  return a;
}

}  // namespace conduittest
