#include "platform/net/tls.h"

#include "platform/net/ossl.h"
#include "platform/base/format.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/net/tcp.h"

namespace net {

using namespace ossl;

namespace {

// Several full records per read of the stream when the peer sends fast: fewer system calls.
constexpr size_t kRawReadSize = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;  // four full records per round through the lock
constexpr size_t kRecordPlaintext = 16 * 1024;
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

// The session's output buffer: the library's records are appended straight to a vector
// the connection then sends, which spares the copy a memory buffer's read would cost.
BIO_METHOD* OutputSinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    if (!m) return m;
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t n, size_t* written) -> int {
      auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
      try {
        // Appended, not resized and then copied: every sent byte passes here, and a
        // resize would zero it first.
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + n);
      } catch (...) {
        return 0;
      }
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_WPENDING:
          return static_cast<long>(static_cast<std::vector<uint8_t>*>(BIO_get_data(b))->size());
        default:
          return 0;
      }
    });
    return m;
  }();
  return method;
}

Error LibFailure(const std::string& why, const char* fallback) {
  return Errorf("tls: %s", why.empty() ? fallback : why);
}

// One TLS session over a byte stream, through memory buffers: the library only ever sees
// bytes we hand it, so no call into it blocks and its lock (sslMu_) is never held while a
// task waits on the stream. One task may read while another writes.
//
// Records leave in the order the library made them: whoever takes output from the
// library takes a ticket under sslMu_ and writes its bytes when its number comes up.
class TLSConnImpl : public TLSConn {
  // Records taken from the library, waiting for their turn on the stream.
  struct OutBuf {
    std::vector<uint8_t> data;  // keeps its storage, which moves between buffers
    size_t len = 0;
  };

 public:
  TLSConnImpl(ConnPtr raw, const TLSConfig& cfg, bool client, std::string name)
      : raw_(std::move(raw)), cfg_(cfg), client_(client), name_(std::move(name)), rawBuf_(kRawReadSize) {
    initErr_ = Init();
  }

  Error Handshake() override {
    std::lock_guard<std::mutex> l(handshakeMu_);
    if (!handshakeDone_) {
      handshakeErr_ = RunHandshake();
      handshakeDone_ = true;
      if (!handshakeErr_) handshakeOK_.store(true, std::memory_order_release);
    }
    return handshakeErr_;
  }

  IOResult Read(Bytes p) override {
    if (!handshakeOK_.load(std::memory_order_acquire))
      if (Error e = Handshake()) return {0, e};
    if (p.empty()) return {0, {}};
    std::lock_guard<std::mutex> serial(readMu_);
    if (readErr_) return {0, readErr_};
    size_t got = 0;
    for (;;) {
      size_t n = 0;
      int rc, code;
      std::string why;
      uint64_t ticket = 0;
      {
        std::lock_guard<std::mutex> l(sslMu_);
        if (closed_) return {got, got ? Error() : ErrClosed()};
        ERR_clear_error();
        rc = SSL_read_ex(ssl_.get(), p.data() + got, p.size() - got, &n);
        code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (rc != 1) why = TakeErrors();
        TakeOutput(readOut_, ticket);
      }
      // Replies to the peer's post-handshake messages; a failure here is the writer's.
      Flush(readOut_, ticket);
      if (rc == 1) {
        // One record per call of the library: take the records already here as well,
        // but never wait for more once there is something to return.
        got += n;
        if (got < p.size()) continue;
        return {got, {}};
      }
      if (code == SSL_ERROR_ZERO_RETURN) {
        readErr_ = ErrEOF();
        return {got, got ? Error() : readErr_};
      }
      if (code != SSL_ERROR_WANT_READ) {
        readErr_ = LibFailure(why, "read failed");
        return {got, got ? Error() : readErr_};
      }
      if (got > 0) return {got, {}};
      IOResult r = RawRead();
      if (r.n > 0) {
        Feed(r.n);
        continue;
      }
      Error e = r.err ? r.err : ErrEOF();
      if (e == ErrEOF()) {
        // The stream ended without close_notify: an end between records, a
        // truncation inside one.
        std::lock_guard<std::mutex> l(sslMu_);
        bool partial = SSL_has_pending(ssl_.get()) || BIO_ctrl_pending(rbio_) > 0;
        readErr_ = partial ? ErrUnexpectedEOF() : ErrEOF();
        return {0, readErr_};
      }
      // A time-out leaves the session usable once the deadline moves.
      if (!IsTimeout(e)) readErr_ = e;
      return {0, e};
    }
  }

  IOResult Write(ConstBytes p) override {
    if (!handshakeOK_.load(std::memory_order_acquire))
      if (Error e = Handshake()) return {0, e};
    std::lock_guard<std::mutex> serial(writeMu_);
    activeWrites_++;
    struct Done {
      std::atomic<int>& n;
      ~Done() { n--; }
    } done{activeWrites_};
    if (Error e = StickyWriteError()) return {0, e};
    size_t sent = 0;
    while (sent < p.size()) {
      // A rest shorter than one record rides with the chunk before it: the same number of
      // records, one send instead of two, and the peer woken once.
      size_t chunk = p.size() - sent;
      if (chunk >= kWriteChunk + kRecordPlaintext) chunk = kWriteChunk;
      size_t n = 0;
      int rc;
      std::string why;
      uint64_t ticket = 0;
      {
        std::lock_guard<std::mutex> l(sslMu_);
        if (closed_) return {sent, ErrClosed()};
        if (closeNotifySent_) return {sent, New("tls: protocol is shutdown")};
        ERR_clear_error();
        rc = SSL_write_ex(ssl_.get(), p.data() + sent, chunk, &n);
        if (rc != 1) why = TakeErrors();
        TakeOutput(writeOut_, ticket);
      }
      if (Error e = Flush(writeOut_, ticket)) return {sent, e};
      if (rc != 1) return {sent, LibFailure(why, "write failed")};
      sent += n;
    }
    return {sent, {}};
  }

  Error Close() override {
    OutBuf out;
    uint64_t ticket = 0;
    bool notify = false;
    {
      std::lock_guard<std::mutex> l(sslMu_);
      if (closed_) return ErrClosed();
      closed_ = true;
      // A Write still running means Close is being used to break it: no alert then,
      // since sending one would wait behind that Write.
      notify = ssl_ && SSL_is_init_finished(ssl_.get()) && !closeNotifySent_ && activeWrites_ == 0;
      if (notify) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
        closeNotifySent_ = true;
        TakeOutput(out, ticket);
      }
    }
    Error alertErr;
    if (notify && out.len) {
      raw_->SetWriteDeadline(After(kCloseNotifyTimeout));
      alertErr = Flush(out, ticket);
    }
    if (Error e = raw_->Close()) return e;
    if (alertErr) return Errorf("tls: failed to send close_notify (the connection was closed anyway): %w", alertErr);
    return {};
  }

  Error CloseWrite() override {
    {
      std::lock_guard<std::mutex> l(handshakeMu_);
      if (!handshakeDone_ || handshakeErr_) return New("tls: CloseWrite called before handshake complete");
    }
    std::lock_guard<std::mutex> serial(writeMu_);
    OutBuf out;
    uint64_t ticket = 0;
    {
      std::lock_guard<std::mutex> l(sslMu_);
      if (closed_) return ErrClosed();
      if (closeNotifySent_) return {};
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      closeNotifySent_ = true;
      TakeOutput(out, ticket);
    }
    raw_->SetWriteDeadline(After(kCloseNotifyTimeout));
    Error e = Flush(out, ticket);
    // Nothing more is written on this session.
    raw_->SetWriteDeadline(Clock::now());
    return e;
  }

  TLSState State() const override {
    TLSState st;
    std::lock_guard<std::mutex> l(sslMu_);
    if (!ssl_ || !SSL_is_init_finished(ssl_.get())) return st;
    SSL* s = ssl_.get();
    st.version = static_cast<uint16_t>(SSL_version(s));
    if (const char* g = SSL_get0_group_name(s)) st.group = g;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(s, &alpn, &alpnLen);
    if (alpn) st.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st.serverName = sni;
    X509* leaf = SSL_get0_peer_certificate(s);
    if (leaf) st.peerCertificates.push_back(X509Cert::FromNative(leaf));
    // The client's list starts with the leaf; the server's holds only the rest.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s);
    for (int i = 0; chain && i < sk_X509_num(chain); i++) {
      X509* x = sk_X509_value(chain, i);
      if (x == leaf || (leaf && X509_cmp(x, leaf) == 0)) continue;
      st.peerCertificates.push_back(X509Cert::FromNative(x));
    }
    return st;
  }

  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(Deadline t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return raw_->SetWriteDeadline(t); }

 private:
  Error Init() {
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(client_ ? TLS_client_method() : TLS_server_method()));
    if (!ctx_) return LibError("tls: create context");
    SSL_CTX* c = ctx_.get();
    uint16_t minVersion = cfg_.minVersion ? cfg_.minVersion : kTLS12;
    if (SSL_CTX_set_min_proto_version(c, minVersion) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
      return LibError(Sprintf("tls: unsupported minimum version %x", minVersion));
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    // Every session has a context of its own, so there is nothing to resume.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (!client_) SSL_CTX_set_num_tickets(c, 0);

    if (!cfg_.groups.empty()) {
      std::string list;
      for (const auto& g : cfg_.groups) {
        if (g.empty() || g.find(':') != std::string::npos) return Errorf("tls: invalid key-exchange group %q", g);
        if (!list.empty()) list += ':';
        list += g;
      }
      if (SSL_CTX_set1_groups_list(c, list.c_str()) != 1)
        return LibError(Sprintf("tls: unsupported key-exchange groups %q", list));
    }

    std::string alpn;
    for (const auto& proto : cfg_.nextProtos) {
      if (proto.empty() || proto.size() > 255) return Errorf("tls: invalid application protocol %q", proto);
      alpn += static_cast<char>(proto.size());
      alpn += proto;
    }
    if (client_ && !alpn.empty()) {
      // Unlike the library's other calls, this one returns 0 on success.
      if (SSL_CTX_set_alpn_protos(c, U(alpn), static_cast<unsigned int>(alpn.size())) != 0)
        return LibError("tls: application protocols");
    }
    if (!client_ && !cfg_.nextProtos.empty()) SSL_CTX_set_alpn_select_cb(c, SelectProtocol, this);

    if (!cfg_.certificates.empty()) {
      const Certificate& cert = cfg_.certificates.front();
      if (cert.chain.empty() || !cert.chain[0].Valid() || !cert.key)
        return New("tls: the certificate has no leaf or no key");
      if (SSL_CTX_use_certificate(c, static_cast<X509*>(cert.chain[0].Native())) != 1)
        return LibError("tls: load certificate");
      for (size_t i = 1; i < cert.chain.size(); i++)
        if (SSL_CTX_add1_chain_cert(c, static_cast<X509*>(cert.chain[i].Native())) != 1)
          return LibError("tls: load certificate chain");
      if (SSL_CTX_use_PrivateKey(c, static_cast<EVP_PKEY*>(cert.key->Native())) != 1 ||
          SSL_CTX_check_private_key(c) != 1)
        return LibError("tls: load private key");
    } else if (!client_) {
      return New("tls: no certificates configured");
    }

    if (client_) {
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(c, VerifyPeer, this);
    } else if (cfg_.requireClientCert || cfg_.clientCAs) {
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (cfg_.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
      SSL_CTX_set_cert_verify_callback(c, VerifyPeer, this);
      if (cfg_.clientCAs) {
        // Tell clients which authorities we accept.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& ca : cfg_.clientCAs->Certs())
          if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(static_cast<X509*>(ca.Native()))))
            if (sk_X509_NAME_push(names, n) <= 0) X509_NAME_free(n);
        SSL_CTX_set_client_CA_list(c, names);
      }
    }

    ssl_.reset(SSL_new(c));
    if (!ssl_) return LibError("tls: create session");
    rbio_ = BIO_new(BIO_s_mem());
    BIO* wbio = OutputSinkMethod() ? BIO_new(OutputSinkMethod()) : nullptr;
    if (!rbio_ || !wbio) {
      BIO_free(rbio_);
      BIO_free(wbio);
      rbio_ = nullptr;
      return LibError("tls: create buffers");
    }
    // An empty input buffer means "more to come", never the end of the stream.
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_data(wbio, &output_);
    SSL_set_bio(ssl_.get(), rbio_, wbio);
    if (client_) {
      if (name_.empty()) return New("tls: no server name to verify: set serverName or dial by name");
      SSL_set_connect_state(ssl_.get());
      // IP addresses are checked against IP SANs and never sent as a server name.
      if (!IsIP(name_) && SSL_set_tlsext_host_name(ssl_.get(), name_.c_str()) != 1)
        return LibError(Sprintf("tls: invalid server name %q", name_));
    } else {
      SSL_set_accept_state(ssl_.get());
    }
    ERR_clear_error();
    return {};
  }

  Error RunHandshake() {
    if (initErr_) return initErr_;
    for (;;) {
      int rc, code;
      std::string why;
      OutBuf out;
      uint64_t ticket = 0;
      {
        std::lock_guard<std::mutex> l(sslMu_);
        if (closed_) return ErrClosed();
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (rc != 1) why = TakeErrors();
        TakeOutput(out, ticket);
      }
      // On failure this carries our alert to the peer.
      Error flushErr = Flush(out, ticket);
      if (rc == 1) return flushErr ? Errorf("tls: handshake: %w", flushErr) : Error();
      if (code != SSL_ERROR_WANT_READ) {
        std::lock_guard<std::mutex> l(sslMu_);
        if (verifyErr_) return Errorf("tls: failed to verify certificate: %w", verifyErr_);
        return LibFailure(why, "handshake failed");
      }
      if (flushErr) return Errorf("tls: handshake: %w", flushErr);
      IOResult r = RawRead();
      if (r.n > 0) {
        Feed(r.n);
        continue;
      }
      return Errorf("tls: handshake: %w", r.err ? r.err : ErrEOF());
    }
  }

  // A stream may hand over its last bytes together with its error: the error is kept
  // for the next read, after those bytes have been used.
  IOResult RawRead() {
    if (pendingRawErr_) return {0, std::exchange(pendingRawErr_, Error())};
    IOResult r = raw_->Read(rawBuf_);
    if (r.n > 0 && r.err) pendingRawErr_ = std::exchange(r.err, Error());
    return r;
  }

  void Feed(size_t n) {
    std::lock_guard<std::mutex> l(sslMu_);
    BIO_write(rbio_, rawBuf_.data(), static_cast<int>(n));
  }

  // Under sslMu_: moves what the library wrote into out and numbers it. The storage is
  // swapped, not copied, and kept from call to call, so a busy connection allocates
  // nothing per record.
  void TakeOutput(OutBuf& out, uint64_t& ticket) {
    out.len = 0;
    if (output_.empty()) return;
    out.data.swap(output_);
    output_.clear();
    out.len = out.data.size();
    ticket = nextTicket_++;
  }

  // Writes out when its ticket comes up. A failed write breaks the record stream, so it
  // stays the answer for every later write.
  Error Flush(const OutBuf& out, uint64_t ticket) {
    if (out.len == 0) return {};
    std::unique_lock<std::mutex> l(outMu_);
    outCv_.wait(l, [&] { return serving_ == ticket; });
    Error err = writeErr_;
    l.unlock();
    if (!err) err = WriteAll(*raw_, ConstBytes(out.data.data(), out.len)).err;
    l.lock();
    if (err && !writeErr_) writeErr_ = err;
    serving_++;
    outCv_.notify_all();
    return err;
  }

  Error StickyWriteError() {
    std::lock_guard<std::mutex> l(outMu_);
    return writeErr_;
  }

  // Runs inside the handshake, under sslMu_: checks the peer's chain with the same rules
  // as X509Cert::Verify and keeps the reason for the handshake's error.
  static int VerifyPeer(X509_STORE_CTX* sctx, void* arg) {
    auto* self = static_cast<TLSConnImpl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
    X509Cert::VerifyOptions o;
    for (int i = 0; sent && i < sk_X509_num(sent); i++)
      if (X509* x = sk_X509_value(sent, i); x != leaf) o.intermediates.push_back(X509Cert::FromNative(x));
    if (self->client_) {
      o.dnsName = self->name_;
      o.roots = self->cfg_.roots;
    } else {
      // Without clientCAs the system's roots decide; a client is never taken unchecked.
      o.roots = self->cfg_.clientCAs;
      o.serverAuth = false;
      o.clientAuth = true;
    }
    Error e = leaf ? X509Cert::FromNative(leaf).Verify(o) : New("tls: no peer certificate");
    if (e) {
      self->verifyErr_ = e;
      // The code picks the alert the peer reads: unknown CA, expired, or bad certificate.
      int code = Is(e, ErrUnknownAuthority())          ? X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
                 : As<CertificateExpiredError>(e) != nullptr ? X509_V_ERR_CERT_HAS_EXPIRED
                                                             : X509_V_ERR_CERT_REJECTED;
      X509_STORE_CTX_set_error(sctx, code);
      return 0;
    }
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }

  // The server's preference decides. With no protocol in common the handshake fails,
  // except that an HTTP/1.1 client may reach an h2 server as if it had offered none.
  static int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                            unsigned int inLen, void* arg) {
    auto* self = static_cast<TLSConnImpl*>(arg);
    bool http11Fallback = false;
    for (const auto& mine : self->cfg_.nextProtos) {
      for (unsigned int i = 0; i < inLen;) {
        unsigned int len = in[i];
        if (i + 1 + len > inLen) break;
        std::string_view theirs(reinterpret_cast<const char*>(in + i + 1), len);
        if (theirs == mine) {
          *out = in + i + 1;
          *outLen = static_cast<unsigned char>(len);
          return SSL_TLSEXT_ERR_OK;
        }
        if (mine == "h2" && theirs == "http/1.1") http11Fallback = true;
        i += 1 + len;
      }
    }
    return http11Fallback ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  const ConnPtr raw_;
  const TLSConfig cfg_;
  const bool client_;
  const std::string name_;  // the name the server must prove (client side)
  Error initErr_;

  // Guards the session, its buffers and the fields up to nextTicket_.
  mutable std::mutex sslMu_;
  std::vector<uint8_t> output_;  // what the library wrote and nobody took yet; outlives ssl_
  SSLCtxPtr ctx_;
  SSLPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  bool closed_ = false;
  bool closeNotifySent_ = false;
  Error verifyErr_;
  uint64_t nextTicket_ = 0;

  std::mutex handshakeMu_;
  bool handshakeDone_ = false;
  Error handshakeErr_;
  std::atomic<bool> handshakeOK_{false};  // done and good: Read and Write skip the lock

  // One Read at a time; it alone reads the stream once the handshake is over, so the
  // buffer below is the handshake's, then the reader's.
  std::mutex readMu_;
  Error readErr_;
  std::vector<uint8_t> rawBuf_;
  Error pendingRawErr_;
  OutBuf readOut_;  // the reader's replies to post-handshake messages

  std::mutex writeMu_;  // one Write at a time
  std::atomic<int> activeWrites_{0};
  OutBuf writeOut_;

  std::mutex outMu_;  // guards serving_ and writeErr_
  std::condition_variable outCv_;
  uint64_t serving_ = 0;
  Error writeErr_;
};

}  // namespace

TLSConnPtr TLSClient(ConnPtr raw, const TLSConfig& cfg, const std::string& dialAddr) {
  std::string name = cfg.serverName;
  if (name.empty() && !dialAddr.empty()) {
    std::string host, port;
    name = SplitHostPort(dialAddr, host, port) ? host : dialAddr;
  }
  return std::make_shared<TLSConnImpl>(std::move(raw), cfg, true, std::move(name));
}

TLSConnPtr TLSServer(ConnPtr raw, const TLSConfig& cfg) {
  return std::make_shared<TLSConnImpl>(std::move(raw), cfg, false, std::string());
}

Result<TLSConnPtr> DialTLS(const std::string& addr, const TLSConfig& cfg, std::chrono::milliseconds timeout) {
  Deadline deadline = timeout.count() > 0 ? After(timeout) : Deadline{};
  auto raw = DialTCPDeadline(addr, deadline);
  if (raw.err) return CallFailed("tls dial", raw.err);
  TLSConnPtr conn = TLSClient(raw.value, cfg, addr);
  raw.value->SetDeadline(deadline);
  if (Error e = conn->Handshake()) {
    conn->Close();
    return CallFailed("tls dial", e);
  }
  raw.value->SetDeadline({});
  return conn;
}

}  // namespace net
