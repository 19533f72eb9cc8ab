// TLS over any Conn, on the crypto library behind x509.h. One task may Read while
// another Writes; Close from any task wakes both. Deadlines are the underlying
// connection's, and bound the handshake too. The peer's certificate is checked with
// X509Cert::Verify (server authentication for a server, client authentication for a
// client). Failures read "tls: " and the library's reason, or "tls: failed to verify
// certificate: %w"; errors of the stream stay wrapped ("tls: handshake: %w"), so
// IsTimeout and Is keep working. After close_notify Read returns ErrEOF; a stream that
// ends between records without it does too, one that ends inside a record gives
// ErrUnexpectedEOF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/x509.h"

namespace net {

constexpr uint16_t kTLS12 = 0x0303;
constexpr uint16_t kTLS13 = 0x0304;

struct TLSConfig {
  std::shared_ptr<const CertPool> roots;  // null: the system trust store
  // Name the peer certificate must be valid for, and the SNI sent; empty: the host of
  // the address dialled.
  std::string serverName;
  std::vector<Certificate> certificates;  // a client presents the first
  uint16_t minVersion = kTLS12;
  // Key-exchange groups by their TLS names ("X25519MLKEM768"); empty: the library's.
  std::vector<std::string> groups;
  std::vector<std::string> nextProtos;    // ALPN, e.g. {"h2", "http/1.1"}

  // Server side (test peers and our loopback servers). The server presents the first
  // of certificates. A client certificate is asked for when clientCAs is set or one is
  // required, and checked against clientCAs (the system store when that is null).
  // ALPN follows the server's order of nextProtos; without a protocol in common the
  // handshake fails, except that an HTTP/1.1 client may reach an h2 server without one.
  std::shared_ptr<const CertPool> clientCAs;
  bool requireClientCert = false;
};

struct TLSState {
  uint16_t version = 0;
  std::string group;           // negotiated key-exchange group name
  std::string alpn;            // negotiated protocol, empty when none
  std::string serverName;      // SNI the client sent (server side)
  std::vector<X509Cert> peerCertificates;  // leaf first
};

class TLSConn : public Conn {
 public:
  // Performs the handshake if it has not run yet; bounded by the connection's deadlines.
  virtual Error Handshake() = 0;
  virtual TLSState State() const = 0;
  // Sends close_notify and stops writing, keeping the read side open. Later Writes fail
  // with "tls: protocol is shutdown".
  virtual Error CloseWrite() = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Wraps an established connection. The handshake runs on the first Handshake, Read or Write.
// A client checks the server for cfg.serverName, else for the host of dialAddr; an IP
// address is matched against IP SANs and not sent as SNI. Close sends close_notify
// (within 5 s) unless a Write is still running.
TLSConnPtr TLSClient(ConnPtr raw, const TLSConfig& cfg, const std::string& dialAddr = "");
TLSConnPtr TLSServer(ConnPtr raw, const TLSConfig& cfg);

// Dials TCP and completes the handshake, both within timeout.
Result<TLSConnPtr> DialTLS(const std::string& addr, const TLSConfig& cfg, std::chrono::milliseconds timeout);

}  // namespace net
