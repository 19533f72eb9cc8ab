// Records that the client and the conduit exchange outside the encrypted frames: the
// registration request and reply, the token-minting request and the stream notice. JSON
// records are compact objects with their keys in the order declared here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "wire/crypto.h"

namespace wire {

// Body of both registrations and, with the hostname alone, of the deregistration.
struct RegisterRequest {
  std::string Hostname;   // "hostname", always written; empty asks for a temporary one
  std::string APIKey;     // "api_key", left out when empty
  std::string ClientPub;  // "client_pub", left out when empty

  std::string Marshal() const;
  static base::Result<RegisterRequest> Unmarshal(std::string_view json);
};

// The conduit's 200 reply to the HTTPS registration.
struct TunnelRegisterResponse {
  std::string SID;          // "sid"
  std::string Hostname;     // "hostname"
  std::string ServerPub;    // "server_pub", left out when empty
  std::string ServerSig;    // "server_sig", left out when empty
  std::string ServerChain;  // "server_chain", left out when empty

  ServerHandshake Handshake() const { return {ServerPub, ServerSig, ServerChain}; }
  std::string Marshal() const;
  static base::Result<TunnelRegisterResponse> Unmarshal(std::string_view json);
};

// Asks the conduit for a tunnel token with a proof of the client certificate's key.
struct MintTokenRequest {
  std::string CertPEM;    // "cert_pem": the leaf as one CERTIFICATE block
  int64_t Timestamp = 0;  // "ts": Unix seconds, a JSON number
  std::string Signature;  // "sig": padded base64

  std::string Marshal() const;
  static base::Result<MintTokenRequest> Unmarshal(std::string_view json);
};

// Severity values of a stream notice.
inline constexpr uint8_t kSeverityNone = 0;
inline constexpr uint8_t kSeverityInfo = 1;
inline constexpr uint8_t kSeverityWarning = 2;
inline constexpr uint8_t kSeverityError = 3;

// The conduit's notice at the head of every stream: a severity byte, a 16-bit
// big-endian length and that many bytes of UTF-8 text.
struct StreamMsg {
  uint8_t Severity = kSeverityNone;
  std::string Text;

  // The wire form; fails for a text longer than 65535 bytes.
  base::Result<std::string> Marshal() const;
};

// Reads one notice. A stream that ends before the notice is complete gives an
// unexpected-end error (plain end of stream when it ends before the first byte).
base::Result<StreamMsg> ReadStreamMsg(base::Reader& r);

}  // namespace wire
