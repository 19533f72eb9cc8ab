// TLS over any Conn, on the crypto library behind x509.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/result.h"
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

  // Server side (test peers and our loopback servers).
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
  // Sends close_notify and stops writing, keeping the read side open.
  virtual Error CloseWrite() = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Wraps an established connection. The handshake runs on the first Handshake, Read or Write.
TLSConnPtr TLSClient(ConnPtr raw, const TLSConfig& cfg, const std::string& dialAddr = "");
TLSConnPtr TLSServer(ConnPtr raw, const TLSConfig& cfg);

// Dials TCP and completes the handshake, both within timeout.
Result<TLSConnPtr> DialTLS(const std::string& addr, const TLSConfig& cfg, std::chrono::milliseconds timeout);

}  // namespace net
