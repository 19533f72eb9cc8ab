/*
 * Agrees on keys with a peer through X25519 and ML-KEM-768 together, then carries a byte stream as
 * numbered AES-256-GCM frames. The client makes a share, the server answers it with
 * serverShareFor, and CompleteClientHandshake checks chain and signature before it combines the
 * secrets. Both ends feed the two secrets and the transcript to deriveSessionKeys, which gives one
 * cipher per direction. SecureConn then seals each write into frames by one of three routes,
 * chosen by its carrier, and opens frames one at a time inside its read buffer. The frame counters
 * do not travel, so both ends must process the same frames in the same order.
 */
#include "wire/crypto.h"

#include "platform/net/ossl.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "platform/net/digest.h"
#include "wire/internal.h"
#include "wire/labels.h"

namespace wire {

namespace ossl = net::ossl;

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Asks twice: a null buffer yields the length, the second call fills the string. On failure err is
// set and the result is empty; on success err is left alone, so a caller can use one error
// variable for several keys.
std::string rawPublicKey(EVP_PKEY* key, base::Error& err, std::string_view op) {
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) {
    err = ossl::LastError(op);
    return {};
  }
  std::string out(len, '\0');
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<uint8_t*>(out.data()), &len) != 1) {
    err = ossl::LastError(op);
    return {};
  }
  out.resize(len);
  return out;
}

// Works for both key kinds because the library picks the algorithm by name. A null key is its only
// sign of failure.
base::Result<ossl::PKeyPtr> generate(const char* algorithm) {
  ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
  if (!key) return ossl::LastError("key generation");
  return key;
}

base::Result<ossl::PKeyPtr> parseX25519(std::string_view pub) {
  ossl::PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(pub), pub.size()));
  if (!key) return ossl::LastError("x25519 public key");
  return key;
}

// X25519 agreement; the library refuses a result of all zeros (a low-order point).
base::Result<std::string> x25519(EVP_PKEY* priv, EVP_PKEY* peer) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  size_t len = 0;
  // The peer can be set only after derive_init, and the call with a null output just reports the
  // secret's length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return base::Errorf("ecdh: %w", ossl::LastError("x25519"));
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<uint8_t*>(secret.data()), &len) != 1)
    return base::Errorf("ecdh: %w", ossl::LastError("x25519"));
  secret.resize(len);
  return secret;
}

// The first four bytes stay zero and the counter fills the other eight, highest byte first.
// Counter 258 gives 1 in nonce[10] and 2 in nonce[11]. Sender and receiver must lay it out alike
// or no tag will match.
void putNonce(uint8_t nonce[GCM::kNonceSize], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

// One shared value for every way Open can fail, so a caller learns nothing about whether the
// length, the library or the tag was the cause.
const base::Error& errOpen() {
  static const base::Error& e = base::Sentinel(base::New("message authentication failed"));
  return e;
}

const base::Error& errShortWrite() {
  static const base::Error& e = base::Sentinel(base::New("short write"));
  return e;
}

}  // namespace

// --- AES-256-GCM ---------------------------------------------------------------------

struct GCM::Impl {
  // Each context is keyed for one direction of work, so sealing never has to set up the key again
  // after an opening.
  ossl::CipherCtxPtr enc;
  ossl::CipherCtxPtr dec;
};

GCM::GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
GCM::~GCM() = default;

// Sets up both contexts with the same key. The size is checked first because the library gets a
// bare pointer and reads 32 bytes from it whatever the string holds. The allocations are checked
// together with the fetch below, so a null from either ends as the same error.
base::Result<std::unique_ptr<GCM>> newGCM(std::string_view key) {
  if (key.size() != GCM::kKeySize) return base::Errorf("aes-256-gcm: invalid key size %d", key.size());
  ossl::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  auto impl = std::make_unique<GCM::Impl>();
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  // The key schedule runs once here; each frame only sets its nonce.
  if (!cipher || !impl->enc || !impl->dec ||
      EVP_EncryptInit_ex2(impl->enc.get(), cipher.get(), u8(key), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(impl->dec.get(), cipher.get(), u8(key), nullptr, nullptr) != 1)
    return base::Errorf("aes-256-gcm: %w", ossl::LastError("cipher setup"));
  return std::make_unique<GCM>(std::move(impl));
}

// Passing no cipher and no key keeps the ones newGCM installed and changes just the nonce, which
// must be new for every call under this key. With 10 bytes in first and 5 in second, the
// ciphertext fills out[0, 15) and the tag out[15, 31).
base::Error GCM::Seal(uint8_t* out, Nonce nonce, base::ConstBytes first, base::ConstBytes second) const {
  // The context holds the state of the message in progress, so two calls at once would mix their
  // messages.
  std::lock_guard lk(mu_);
  EVP_CIPHER_CTX* c = impl_->enc.get();
  // len1 stays 0 when first is empty, which puts second at the start of out.
  int len1 = 0, len2 = 0, fin = 0;
  // GCM is a stream mode: each update puts out exactly what it takes in.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!first.empty() && EVP_EncryptUpdate(c, out, &len1, first.data(), static_cast<int>(first.size())) != 1) ||
      (!second.empty() &&
       EVP_EncryptUpdate(c, out + len1, &len2, second.data(), static_cast<int>(second.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + len1 + len2, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + first.size() + second.size()) != 1)
    return base::Errorf("seal: %w", ossl::LastError("aes-256-gcm"));
  return {};
}

base::Error GCM::Open(uint8_t* out, Nonce nonce, base::ConstBytes sealed) const {
  if (sealed.size() < kTagSize) return errOpen();
  std::lock_guard lk(mu_);
  EVP_CIPHER_CTX* c = impl_->dec.get();
  // Cannot wrap, given the length check above. A sealed input of exactly 16 bytes gives 0 and
  // opens to an empty plaintext.
  size_t ctLen = sealed.size() - kTagSize;
  // The tag is copied first: out may overlap it when decrypting in place.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + ctLen, kTagSize);
  int len = 0, fin = 0;
  // The tag must be set before the final call, since that call is what compares it. Until then the
  // bytes in out are unauthenticated, and the caller must not use them if this fails.
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
            (ctLen == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(ctLen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c, out + len, &fin) == 1;
  // A failed step can leave entries in the thread's OpenSSL error queue, where a later, unrelated
  // LastError could pick them up.
  ERR_clear_error();
  return ok ? base::Error() : errOpen();
}

// --- key shares ----------------------------------------------------------------------

struct ClientKeyShare::Impl {
  ossl::PKeyPtr ecdh;   // X25519 private key
  ossl::PKeyPtr mlkem;  // ML-KEM-768 decapsulation key
};

// A share made this way has no keys and Valid() is false until a real one is moved in. These
// members are defined here because they need the complete Impl.
ClientKeyShare::ClientKeyShare() = default;
ClientKeyShare::ClientKeyShare(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientKeyShare::~ClientKeyShare() = default;
ClientKeyShare::ClientKeyShare(ClientKeyShare&&) noexcept = default;
ClientKeyShare& ClientKeyShare::operator=(ClientKeyShare&&) noexcept = default;

const base::Error& errNoPostQuantumShare() {
  static const base::Error& e = base::Sentinel(base::New("peer offered no post-quantum (ML-KEM-768) key share"));
  return e;
}

// Nothing is handed out until both keys exist and both public halves were read, so a failure
// leaves no half-filled share.
base::Result<NewClientKeyShareResult> NewClientKeyShare() {
  auto impl = std::make_unique<ClientKeyShare::Impl>();
  auto [ecdh, err] = generate("X25519");
  if (err) return base::Errorf("x25519 key: %w", err);
  auto [mlkem, err2] = generate("ML-KEM-768");
  if (err2) return base::Errorf("ml-kem key: %w", err2);
  base::Error perr;
  std::string pub = rawPublicKey(ecdh.get(), perr, "x25519 public key");
  if (perr) return base::Errorf("x25519 key: %w", perr);
  std::string encaps = rawPublicKey(mlkem.get(), perr, "ml-kem public key");
  if (perr) return base::Errorf("ml-kem key: %w", perr);
  // The receiver cuts the joined keys at byte 32 without any length field, so each half must have
  // exactly its fixed size.
  if (pub.size() != kX25519KeySize || encaps.size() != kMLKEMEncapsKeySize)
    return base::Errorf("key share: unexpected key sizes %d and %d", pub.size(), encaps.size());
  impl->ecdh = std::move(ecdh);
  impl->mlkem = std::move(mlkem);
  NewClientKeyShareResult out;
  out.share = ClientKeyShare(std::move(impl));
  out.clientPub = encoding::Base64Encode(pub + encaps);
  return out;
}

// Splits the server's share into its X25519 key and ML-KEM ciphertext and runs each through the
// matching private key. It does not authenticate the share; CompleteClientHandshake checks the
// signature before calling it.
base::Result<SharedSecrets> clientSharedSecrets(const ClientKeyShare& share, std::string_view serverPub) {
  // True for a default-made share and for one that was moved from; both would give a null pointer
  // below.
  if (!share.Valid()) return base::New("key share: not initialised");
  auto [raw, err] = encoding::Base64Decode(serverPub);
  if (err) return base::Errorf("decode server share: %w", err);
  // A bare 32-byte X25519 key gets its own error, ahead of the general size check, so callers can
  // tell a peer without ML-KEM from a malformed share.
  if (raw.size() == kX25519KeySize) return errNoPostQuantumShare();
  if (raw.size() != kServerShareSize)
    return base::Errorf("server share: %d bytes, want %d", raw.size(), kServerShareSize);

  std::string_view peer = std::string_view(raw).substr(0, kX25519KeySize);
  std::string_view ct = std::string_view(raw).substr(kX25519KeySize);

  auto [peerKey, perr] = parseX25519(peer);
  if (perr) return base::Errorf("parse server x25519 key: %w", perr);
  auto [x, xerr] = x25519(share.impl()->ecdh.get(), peerKey.get());
  if (xerr) return xerr;  // already "ecdh: ..."

  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, share.impl()->mlkem.get(), nullptr));
  size_t len = 0;
  // ML-KEM does not report an altered ciphertext of the right length: decapsulation succeeds with
  // a different secret. Such a mismatch would show up later, as frames that fail to open.
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, u8(ct), ct.size()) != 1)
    return base::Errorf("ml-kem decapsulate: %w", ossl::LastError("decapsulate"));
  std::string k(len, '\0');
  if (EVP_PKEY_decapsulate(ctx.get(), reinterpret_cast<uint8_t*>(k.data()), &len, u8(ct), ct.size()) != 1)
    return base::Errorf("ml-kem decapsulate: %w", ossl::LastError("decapsulate"));
  k.resize(len);
  return SharedSecrets{std::move(k), std::move(x)};
}

// The server's half of the exchange. It needs a fresh X25519 key, which is freed on return, but no
// ML-KEM key of its own: encapsulating to the client's key yields both the secret and the
// ciphertext to send. The answer is 32 + 1088 = 1120 bytes before base64, in the order
// clientSharedSecrets splits it.
base::Result<ServerShare> serverShareFor(std::string_view clientPub) {
  auto [raw, err] = encoding::Base64Decode(clientPub);
  if (err) return base::Errorf("decode client share: %w", err);
  if (raw.size() != kClientShareSize)
    return base::Errorf("client share: %d bytes, want %d", raw.size(), kClientShareSize);
  std::string_view peer = std::string_view(raw).substr(0, kX25519KeySize);
  std::string_view encaps = std::string_view(raw).substr(kX25519KeySize);

  auto [ecdh, gerr] = generate("X25519");
  if (gerr) return base::Errorf("x25519 key: %w", gerr);
  base::Error perr;
  std::string pub = rawPublicKey(ecdh.get(), perr, "x25519 public key");
  if (perr) return base::Errorf("x25519 key: %w", perr);
  auto [peerKey, pkerr] = parseX25519(peer);
  if (pkerr) return base::Errorf("parse client x25519 key: %w", pkerr);
  auto [x, xerr] = x25519(ecdh.get(), peerKey.get());
  if (xerr) return xerr;

  ossl::PKeyPtr ek(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-KEM-768", nullptr, u8(encaps), encaps.size()));
  if (!ek) return base::Errorf("parse client ml-kem key: %w", ossl::LastError("ml-kem public key"));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ek.get(), nullptr));
  size_t ctLen = 0, kLen = 0;
  // With null outputs this reports both lengths, so that the ciphertext and the secret can be
  // sized before the real call.
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_encapsulate(ctx.get(), nullptr, &ctLen, nullptr, &kLen) != 1)
    return base::Errorf("ml-kem encapsulate: %w", ossl::LastError("encapsulate"));
  std::string ct(ctLen, '\0'), k(kLen, '\0');
  if (EVP_PKEY_encapsulate(ctx.get(), reinterpret_cast<uint8_t*>(ct.data()), &ctLen,
                           reinterpret_cast<uint8_t*>(k.data()), &kLen) != 1)
    return base::Errorf("ml-kem encapsulate: %w", ossl::LastError("encapsulate"));
  ct.resize(ctLen);
  k.resize(kLen);
  return ServerShare{encoding::Base64Encode(pub + ct), SharedSecrets{std::move(k), std::move(x)}};
}

// --- handshake -----------------------------------------------------------------------

std::string ServerHandshake::HeaderLines() const {
  // A handshake with just some values missing is still written out, with empty header values;
  // CompleteClientHandshake refuses it.
  if (Absent()) return {};
  return base::Sprintf("%s: %s\r\n%s: %s\r\n%s: %s\r\n", kHeaderPub, Pub, kHeaderPubSig, Sig, kHeaderChain, Chain);
}

// The certificate's key type alone fixes the scheme, so the peer has no say in it. No value means
// the key type is unsupported and the handshake must fail.
std::optional<net::SignatureScheme> handshakeScheme(net::KeyAlgorithm alg) {
  switch (alg) {
    case net::KeyAlgorithm::RSA: return net::SignatureScheme::PKCS1v15SHA256;
    case net::KeyAlgorithm::ECDSA: return net::SignatureScheme::ECDSASHA256;
    case net::KeyAlgorithm::Ed25519: return net::SignatureScheme::Ed25519;
    default: return std::nullopt;
  }
}

// The line feed marks where the client share ends. Base64 text has none, so moving characters from
// one share to the other cannot give the same transcript.
std::string HandshakeTranscript(std::string_view clientPub, std::string_view serverPub) {
  std::string t;
  t.reserve(kTranscriptLabel.size() + clientPub.size() + 1 + serverPub.size());
  t.append(kTranscriptLabel);
  t.append(clientPub);
  t.push_back('\n');
  t.append(serverPub);
  return t;
}

base::Result<SessionKeys> CompleteClientHandshake(const ClientKeyShare& share, std::string_view clientPub,
                                                 std::string_view serverPub, std::string_view serverSig,
                                                 std::string_view serverChain,
                                                 std::shared_ptr<const net::CertPool> roots,
                                                 const std::string& serverName) {
  // One missing value is enough to refuse; there is no fallback to an unencrypted tunnel.
  if (serverPub.empty() || serverSig.empty() || serverChain.empty())
    return base::New("conduit did not return a signed encryption handshake (refusing an unencrypted tunnel)");

  auto [chainPEM, err] = encoding::Base64Decode(serverChain);
  if (err) return base::Errorf("decode chain: %w", err);
  auto [sig, serr] = encoding::Base64Decode(serverSig);
  if (serr) return base::Errorf("decode signature: %w", serr);

  std::vector<net::X509Cert> certs;
  size_t pos = 0;
  // Blocks of other types are skipped, and the order of the certificates is kept because the first
  // one is taken as the leaf.
  while (auto block = encoding::DecodePEM(chainPEM, pos)) {
    if (block->type != "CERTIFICATE") continue;
    auto [cert, perr] = net::X509Cert::ParseDER(block->bytes);
    if (perr) return base::Errorf("parse chain: %w", perr);
    certs.push_back(std::move(cert));
  }
  // front() below needs at least one element.
  if (certs.empty()) return base::New("empty certificate chain");

  const net::X509Cert& leaf = certs.front();
  net::X509Cert::VerifyOptions opts;
  opts.dnsName = serverName;
  opts.roots = std::move(roots);
  // Everything after the leaf may help build the path, but trust has to come from the roots.
  opts.intermediates.assign(certs.begin() + 1, certs.end());
  opts.serverAuth = true;
  if (base::Error verr = leaf.Verify(opts))
    return base::Errorf("verify conduit certificate for %q: %w", serverName, verr);

  std::optional<net::SignatureScheme> scheme = handshakeScheme(leaf.PublicKeyAlgorithm());
  if (!scheme) return base::Errorf("unsupported conduit key type %v", leaf.PublicKeyAlgorithmName());
  // The signature also covers the client's own share, which is fresh for each attempt, so an
  // answer recorded from another exchange does not verify here.
  if (base::Error cerr = leaf.CheckSignature(*scheme, HandshakeTranscript(clientPub, serverPub), sig))
    return base::Errorf("handshake signature: %w", cerr);

  // Only a signed share is decoded: a forged one never reaches the key exchange.
  auto [secrets, kerr] = clientSharedSecrets(share, serverPub);
  if (kerr) return kerr;
  return deriveSessionKeys(secrets.mlkem, secrets.x25519, clientPub, true, serverPub);
}

// --- session keys --------------------------------------------------------------------

std::string hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  // HKDF: the first HMAC condenses the input into prk, then each round adds 32 bytes of output. A
  // length of 32 takes one round; 42 would take two, with the last 22 bytes cut off. The round
  // number is a single byte, so length must not exceed 255 * 32 = 8160.
  std::string prk = net::HMACSHA256(salt, ikm);
  std::string out, t;
  for (unsigned i = 1; out.size() < length; i++) {
    // t is empty in the first round and afterwards holds the previous block, which chains the
    // rounds.
    std::string msg = t;
    msg.append(info);
    msg.push_back(static_cast<char>(i));
    t = net::HMACSHA256(prk, msg);
    out.append(t);
  }
  out.resize(length);
  return out;
}

// Both ends must join the secrets in this order, ML-KEM first, and use the same share texts. The
// hash in each info string ties the keys to this exchange, and the two labels keep the directions
// apart, so equal counters in both directions never meet under one key.
base::Result<SessionKeys> deriveSessionKeys(std::string_view mlkemSecret, std::string_view x25519Secret,
                                           std::string_view clientPub, bool isClient,
                                           std::string_view serverPub) {
  std::string ikm(mlkemSecret);
  ikm.append(x25519Secret);
  std::string h = net::SHA256(HandshakeTranscript(clientPub, serverPub));
  std::string c2sInfo = std::string(kClientToServerLabel) + h;
  std::string s2cInfo = std::string(kServerToClientLabel) + h;
  std::string c2s = hkdfSHA256(ikm, kKDFSalt, c2sInfo, GCM::kKeySize);
  std::string s2c = hkdfSHA256(ikm, kKDFSalt, s2cInfo, GCM::kKeySize);

  auto [c2sAEAD, err] = newGCM(c2s);
  if (err) return err;
  auto [s2cAEAD, err2] = newGCM(s2c);
  if (err2) return err2;
  SessionKeys keys;
  // The client sends with the client-to-server key and the server receives with it. Swapping the
  // role on one side would make every frame fail to open.
  keys.send = std::move(isClient ? c2sAEAD : s2cAEAD);
  keys.recv = std::move(isClient ? s2cAEAD : c2sAEAD);
  return keys;
}

// --- SecureConn ----------------------------------------------------------------------

SecureConn::SecureConn(net::ConnPtr carrier, SessionKeys keys, bool batched)
    : WrappedConn(std::move(carrier)),
      keys_(std::move(keys)),
      batched_(batched),
      sink_(dynamic_cast<WriteBehindConn*>(&Inner())) {}

std::shared_ptr<SecureConn> NewSecureConn(net::ConnPtr carrier, SessionKeys keys, bool batched) {
  return std::make_shared<SecureConn>(std::move(carrier), std::move(keys), batched);
}

namespace {

// The plaintext of the frame that carries a+b's bytes [done, done + n): what is left of a,
// then the start of b. Only a frame that reaches past a takes from b, which then starts
// where a ended.
std::pair<base::ConstBytes, base::ConstBytes> framePieces(base::ConstBytes a, base::ConstBytes b, size_t done,
                                                          size_t n) {
  // Say a and b hold 10000 bytes each. At done 0 with n 16384, a gives 10000 and b its first 6384;
  // at done 16384 with n 3616, a gives none and b continues at 16384 - 10000 = 6384.
  const size_t inA = done < a.size() ? std::min(n, a.size() - done) : 0;
  base::ConstBytes first = inA ? a.subspan(done, inA) : base::ConstBytes();
  // The offset is worked out only when b is needed; for a frame that ends inside a, the unsigned
  // subtraction would wrap.
  base::ConstBytes second = n > inA ? b.subspan(done + inA - a.size(), n - inA) : base::ConstBytes();
  return {first, second};
}

// Rounds the frame count up and adds 18 bytes per frame: 20000 bytes make two frames and 20036
// bytes on the wire. Zero bytes make no frame at all.
size_t sealedSize(size_t plaintext) {
  const size_t frames = (plaintext + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
  return plaintext + frames * (2 + GCM::kTagSize);
}

}  // namespace

// The caller must hold writeMu_ and give room for sealedSize(a.size() + b.size()) bytes. at moves
// on only after a frame is sealed, so after a failure out[0, at) still holds whole frames and the
// count returned matches them.
base::IOResult SecureConn::sealFrames(uint8_t* out, base::ConstBytes a, base::ConstBytes b, size_t& at) {
  const size_t size = a.size() + b.size();
  size_t done = 0;
  at = 0;
  while (done < size) {
    size_t n = std::min(size - done, kMaxFramePlaintext);
    auto [first, second] = framePieces(a, b, done, n);
    size_t sealedLen = n + GCM::kTagSize;
    uint8_t nonce[GCM::kNonceSize];
    // The counter moves before the carrier write: a frame that may have reached the peer
    // must never be sealed again under the same nonce.
    putNonce(nonce, sendNonce_++);
    // The length covers ciphertext and tag but not these two bytes. A full frame has 16384 + 16 =
    // 16400, sent as 0x40 0x10.
    out[at] = static_cast<uint8_t>(sealedLen >> 8);
    out[at + 1] = static_cast<uint8_t>(sealedLen);
    if (base::Error err = keys_.send->Seal(out + at + 2, GCM::Nonce(nonce), first, second)) return {done, err};
    at += 2 + sealedLen;
    done += n;
  }
  return {done, {}};
}

base::IOResult SecureConn::writeBatched(base::ConstBytes a, base::ConstBytes b) {
  const size_t size = a.size() + b.size();
  frame_.resize(sealedSize(size));
  size_t at = 0;
  // A failed seal leaves the frames before it unsent: nothing has gone out yet.
  if (base::Error err = sealFrames(frame_.data(), a, b, at).err) return {0, err};
  base::IOResult w = Inner().Write(frame_);
  if (!w.err && w.n == frame_.size()) return {size, {}};
  // Count the input of the frames the carrier took whole.
  size_t carried = 0, wire = 0;
  // Suppose 20000 bytes were written and the carrier took 17000. The first frame needs 16402 and
  // counts; the second would end at 20036, so 16384 is reported.
  while (carried < size) {
    size_t n = std::min(size - carried, kMaxFramePlaintext);
    if (wire + 2 + n + GCM::kTagSize > w.n) break;
    wire += 2 + n + GCM::kTagSize;
    carried += n;
  }
  return {carried, w.err ? w.err : errShortWrite()};
}

// Success means the frames were queued, not that they reached the peer; a carrier failure is
// answered by a later write. Each successful Reserve needs its Commit, even for 0 bytes, because
// the queue holds back until then.
base::IOResult SecureConn::writeInPlace(base::ConstBytes a, base::ConstBytes b) {
  auto [out, err] = sink_->Reserve(sealedSize(a.size() + b.size()));
  if (err) return {0, err};
  size_t at = 0;
  base::IOResult sealed = sealFrames(out, a, b, at);
  // The frames sealed before a failure go out; the counter has moved past the failed one.
  sink_->Commit(at);
  return sealed;
}

base::IOResult SecureConn::WriteJoined(base::ConstBytes a, base::ConstBytes b) {
  // Held across the whole write, so counters reach the carrier in rising order. It also keeps
  // writes from overlapping, which WriteBehindConn requires.
  std::lock_guard lk(writeMu_);
  // A lending carrier takes precedence over batched_, since it joins queued frames by itself.
  if (sink_) return writeInPlace(a, b);
  return batched_ ? writeBatched(a, b) : writeFrames(a, b);
}

// Seals and sends one frame at a time, so 20000 bytes become carrier writes of 16402 and 3634
// bytes. The count returned grows only once the carrier has taken a frame whole.
base::IOResult SecureConn::writeFrames(base::ConstBytes a, base::ConstBytes b) {
  const size_t size = a.size() + b.size();
  size_t done = 0;
  while (done < size) {
    size_t n = std::min(size - done, kMaxFramePlaintext);
    auto [first, second] = framePieces(a, b, done, n);
    frame_.resize(sealedSize(n));
    size_t at = 0;
    if (base::Error err = sealFrames(frame_.data(), first, second, at).err) return {done, err};
    // One carrier write per frame: the HTTP carriers turn each write into one request.
    base::IOResult w = Inner().Write(frame_);
    if (w.err) return {done, w.err};
    if (w.n != frame_.size()) return {done, errShortWrite()};
    done += n;
  }
  return {done, {}};
}

// Gives out at most the rest of one frame, even if p has room for more. A smaller p leaves the
// remainder for the next call, and no new frame is opened before that is used up.
base::IOResult SecureConn::Read(base::Bytes p) {
  std::lock_guard lk(readMu_);
  if (readPos_ == readEnd_) {
    if (base::Error err = readFrame()) return {0, err};
  }
  size_t n = std::min(p.size(), readEnd_ - readPos_);
  // Skipped for zero bytes, when p may have no storage behind it.
  if (n) std::memcpy(p.data(), inBuf_.data() + readPos_, n);
  readPos_ += n;
  return {n, {}};
}

namespace {

// Carrier bytes asked for per read, beyond what the current frame needs.
constexpr size_t kCarrierRead = 64 * 1024;

}  // namespace

// A carrier error is held in inErr_ while the bytes before it can still satisfy a request, and
// comes out once they cannot. Call it only when no plaintext is waiting: it may shift or
// reallocate the buffer, which makes pointers and old positions into it invalid.
base::Error SecureConn::fill(size_t n) {
  while (inEnd_ - inPos_ < n) {
    if (inErr_) return std::exchange(inErr_, base::Error());
    // Compacts when the frame cannot fit behind inPos_, or when under 16 KB is free at the end,
    // which would make for small carrier reads.
    if (inBuf_.size() - inPos_ < n || inBuf_.size() - inEnd_ < kCarrierRead / 4) {
      // Move the unread rest to the front, and make room for a whole frame.
      if (inPos_ > 0) std::memmove(inBuf_.data(), inBuf_.data() + inPos_, inEnd_ - inPos_);
      inEnd_ -= inPos_;
      // Both mark the same place when readFrame calls this, so they move to the front together.
      inPos_ = nextFrame_ = 0;
      // The largest request is 2 + 65535 = 65537 bytes, one more than the usual 64 KB, so the
      // buffer must be able to grow.
      if (inBuf_.size() < std::max(n, kCarrierRead)) inBuf_.resize(std::max(n, kCarrierRead));
    }
    base::IOResult r = Inner().Read(base::Bytes(inBuf_.data() + inEnd_, inBuf_.size() - inEnd_));
    // Counted before the error is looked at, because a read can bring bytes and an error together.
    inEnd_ += r.n;
    if (r.err) inErr_ = r.err;
    // A carrier that makes no progress without an error has ended.
    else if (r.n == 0) inErr_ = base::ErrEOF();
  }
  return {};
}

// Steps to the next frame, waits for its length and then its body, and opens it where it lies. The
// caller must hold readMu_ and have used up the previous plaintext, which may be overwritten here.
base::Error SecureConn::readFrame() {
  // The frame before this one has been handed out in full.
  inPos_ = nextFrame_;
  // Cleared first, so that after any failure below Read finds no plaintext to hand out.
  readPos_ = readEnd_ = 0;
  if (base::Error err = fill(2)) {
    // An end between two frames is a clean end of stream; after a single length byte it is a
    // truncated one.
    if (err == base::ErrEOF() && inEnd_ > inPos_) return base::ErrUnexpectedEOF();
    return err;
  }
  const uint8_t* hdr = inBuf_.data() + inPos_;
  size_t sealedLen = (size_t(hdr[0]) << 8) | hdr[1];
  // A stream that ends inside a frame did not end cleanly.
  if (base::Error err = fill(2 + sealedLen)) return err == base::ErrEOF() ? base::ErrUnexpectedEOF() : err;
  uint8_t nonce[GCM::kNonceSize];
  // Uses the receiver's own count, so a frame that was dropped, repeated or reordered on the way
  // meets the wrong nonce and fails its tag.
  putNonce(nonce, recvNonce_++);
  // Taken only now because the second fill may have moved the frame or replaced the buffer.
  uint8_t* sealed = inBuf_.data() + inPos_ + 2;
  nextFrame_ = inPos_ + 2 + sealedLen;
  // Decrypted in place; the plaintext is the sealed length less the tag.
  if (base::Error err = keys_.recv->Open(sealed, GCM::Nonce(nonce), base::ConstBytes(sealed, sealedLen)))
    return base::Errorf("decrypt tunnel frame: %w", err);
  readPos_ = inPos_ + 2;
  // Cannot wrap, since Open has refused anything shorter than a tag. A length of 16400 leaves
  // 16384 bytes; a length of 16 leaves none.
  readEnd_ = readPos_ + sealedLen - GCM::kTagSize;
  return {};
}

}  // namespace wire
