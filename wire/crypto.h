// The tunnel's own encryption layer: the signed hybrid key exchange (X25519 plus
// ML-KEM-768) that authenticates the conduit, the per-direction session keys, and
// SecureConn, which carries every byte in numbered AES-256-GCM frames over any carrier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/wrappedconn.h"
#include "platform/net/x509.h"
#include "wire/conn.h"

namespace wire {

// Reply headers of the upgrade registration that carry the conduit's handshake.
inline constexpr std::string_view kHeaderPub = "X-Velmor-Pub";
inline constexpr std::string_view kHeaderPubSig = "X-Velmor-Pub-Sig";
inline constexpr std::string_view kHeaderChain = "X-Velmor-Chain";

// Sizes of the key shares before base64.
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kMLKEMEncapsKeySize = 1184;
inline constexpr size_t kMLKEMCiphertextSize = 1088;
inline constexpr size_t kClientShareSize = kX25519KeySize + kMLKEMEncapsKeySize;   // 1216
inline constexpr size_t kServerShareSize = kX25519KeySize + kMLKEMCiphertextSize;  // 1120

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data. Safe for use
// from several tasks; each call is serialised internally.
class GCM {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  using Nonce = std::span<const uint8_t, kNonceSize>;

  ~GCM();
  GCM(const GCM&) = delete;
  GCM& operator=(const GCM&) = delete;

  // Writes the ciphertext of plaintext followed by the tag to out, which must have room
  // for plaintext.size() + kTagSize bytes. out may equal plaintext.data(). Fails only
  // when the crypto library does.
  base::Error Seal(uint8_t* out, Nonce nonce, base::ConstBytes plaintext) const {
    return Seal(out, nonce, plaintext, {});
  }
  // The same for the plaintext first followed by second, without joining them.
  base::Error Seal(uint8_t* out, Nonce nonce, base::ConstBytes first, base::ConstBytes second) const;
  // Writes the plaintext of sealed (ciphertext then tag) to out, which must have room for
  // sealed.size() - kTagSize bytes (out may equal sealed.data()); fails when the tag does
  // not authenticate, also for input shorter than a tag. On failure out holds garbage.
  base::Error Open(uint8_t* out, Nonce nonce, base::ConstBytes sealed) const;

  struct Impl;
  explicit GCM(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
};

// One cipher per direction; made only by the key derivation.
struct SessionKeys {
  std::unique_ptr<GCM> send;
  std::unique_ptr<GCM> recv;
};

// The client's secret half of one exchange. Made fresh for every registration attempt
// and dropped when the handshake has been checked; never reused.
class ClientKeyShare {
 public:
  ClientKeyShare();
  ~ClientKeyShare();
  ClientKeyShare(ClientKeyShare&&) noexcept;
  ClientKeyShare& operator=(ClientKeyShare&&) noexcept;
  bool Valid() const { return impl_ != nullptr; }

  // The two private keys; complete only inside the library.
  struct Impl;
  explicit ClientKeyShare(std::unique_ptr<Impl> impl);
  const Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct NewClientKeyShareResult {
  ClientKeyShare share;
  // Standard padded base64 of the X25519 public key and the ML-KEM-768 encapsulation key:
  // always 1624 characters. Sent as "client_pub" and signed back by the conduit.
  std::string clientPub;
};

// A fresh ephemeral share from the system's secure random source.
base::Result<NewClientKeyShareResult> NewClientKeyShare();

// The conduit's three handshake values exactly as they travel.
struct ServerHandshake {
  std::string Pub;    // base64 of the X25519 key and the ML-KEM-768 ciphertext
  std::string Sig;    // base64 of the signature over the transcript
  std::string Chain;  // base64 of the PEM chain, leaf first

  // All three empty: the conduit sent no handshake at all.
  bool Absent() const { return Pub.empty() && Sig.empty() && Chain.empty(); }
  // The upgrade reply's three header lines, CRLF-terminated, in the order Pub, Pub-Sig,
  // Chain; empty for an absent handshake.
  std::string HeaderLines() const;
};

// The bytes the conduit signs and the keys are bound to: the transcript label, the client
// share text as sent, a line feed, the server share text as received. Built from the
// base64 texts, never from decoded bytes, so both sides hash exactly what travelled.
std::string HandshakeTranscript(std::string_view clientPub, std::string_view serverPub);

// Checks the conduit's signed handshake and derives the session keys in the client role.
// roots null means the system trust store; serverName is the name the conduit's
// certificate must be valid for (a DNS name or an IP address).
base::Result<SessionKeys> CompleteClientHandshake(const ClientKeyShare& share, std::string_view clientPub,
                                                 std::string_view serverPub, std::string_view serverSig,
                                                 std::string_view serverChain,
                                                 std::shared_ptr<const net::CertPool> roots,
                                                 const std::string& serverName);

// Plaintext bytes per sent frame, so a frame on the wire is at most 2 + 16400 bytes.
inline constexpr size_t kMaxFramePlaintext = 16384;

// A connection whose bytes travel as frames of a 16-bit big-endian length followed by
// AES-256-GCM output, the nonce being four zero bytes and the direction's frame counter.
// One reader and one writer may work at once. After any error the connection is
// unusable: the counters have moved past a frame the peer may or may not have seen.
class SecureConn : public net::WrappedConn {
 public:
  // batched: the frames of one Write go to the carrier in a single write (still whole
  // frames, in order), for carriers that turn each write into a request of its own.
  SecureConn(net::ConnPtr carrier, SessionKeys keys, bool batched = false);

  // Returns how many input bytes went out in complete frames; on a carrier failure that
  // count excludes the frame in error. Each frame is a single carrier write, or part of
  // the one write of all of them when batched; a lending carrier gets them all at once.
  base::IOResult Write(base::ConstBytes p) override { return WriteJoined(p, {}); }
  // The frames of a followed by b; a frame may hold the end of a and the start of b.
  base::IOResult WriteJoined(base::ConstBytes a, base::ConstBytes b) override;
  // Hands out the current frame's plaintext, reading a new frame only when none is left.
  // A frame with an empty plaintext makes this Read return 0 bytes and no error, which
  // callers take as the end of the stream.
  base::IOResult Read(base::Bytes p) override;

 private:
  base::Error readFrame();

  // Seals the frames of a followed by b into out (room for all of them), setting at to
  // the bytes written; on failure, the input of the frames sealed before it.
  base::IOResult sealFrames(uint8_t* out, base::ConstBytes a, base::ConstBytes b, size_t& at);
  // All frames in one carrier write.
  base::IOResult writeBatched(base::ConstBytes a, base::ConstBytes b);
  // One carrier write per frame.
  base::IOResult writeFrames(base::ConstBytes a, base::ConstBytes b);
  // The frames of a and b sealed straight into the carrier's send queue, queued together.
  base::IOResult writeInPlace(base::ConstBytes a, base::ConstBytes b);

  SessionKeys keys_;
  const bool batched_;
  // A carrier that lends its send queue: each Write's frames are sealed straight into it
  // and queued at once, which the carrier sends together (batched or not).
  WriteBehindConn* const sink_;

  std::mutex writeMu_;  // guards sendNonce_ and frame_, keeps one Write's frames together
  uint64_t sendNonce_ = 0;
  std::vector<uint8_t> frame_;

  // Makes at least n bytes from inPos_ on available in inBuf_, reading the carrier for as
  // much as it has; the carrier's error otherwise (end of stream stays end of stream only
  // when nothing at all was there).
  base::Error fill(size_t n);

  std::mutex readMu_;  // guards recvNonce_ and the read buffer; never held with writeMu_
  uint64_t recvNonce_ = 0;
  // Bytes from the carrier, read in large pieces: one carrier read usually brings several
  // frames. Each frame is decrypted in place when its turn comes, never before.
  std::vector<uint8_t> inBuf_;
  size_t inPos_ = 0;      // start of the current frame
  size_t nextFrame_ = 0;  // start of the frame after it
  size_t inEnd_ = 0;      // end of the bytes read
  base::Error inErr_;  // the carrier's error behind the bytes read, returned once
  size_t readPos_ = 0;  // inBuf_[readPos_, readEnd_): plaintext not yet handed out
  size_t readEnd_ = 0;
};

std::shared_ptr<SecureConn> NewSecureConn(net::ConnPtr carrier, SessionKeys keys, bool batched = false);

}  // namespace wire
