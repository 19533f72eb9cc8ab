#include "platform/net/x509.h"

#include "platform/net/ossl.h"
#include "platform/base/format.h"

#include <arpa/inet.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/encoding/pem.h"

namespace net {

using namespace ossl;

struct X509Cert::Impl {
  X509Ptr x;
  std::string der;
};

namespace {

std::chrono::system_clock::time_point FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

KeyAlgorithm AlgorithmOf(const EVP_PKEY* k) {
  if (!k) return KeyAlgorithm::Other;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return KeyAlgorithm::RSA;
    case EVP_PKEY_EC: return KeyAlgorithm::ECDSA;
    case EVP_PKEY_ED25519: return KeyAlgorithm::Ed25519;
    case EVP_PKEY_DSA: return KeyAlgorithm::DSA;
    default: return KeyAlgorithm::Other;
  }
}

const char* AlgorithmName(KeyAlgorithm a) {
  switch (a) {
    case KeyAlgorithm::RSA: return "RSA";
    case KeyAlgorithm::ECDSA: return "ECDSA";
    case KeyAlgorithm::Ed25519: return "Ed25519";
    case KeyAlgorithm::DSA: return "DSA";
    case KeyAlgorithm::Other: break;
  }
  return "unknown";
}

const char* SchemeName(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::PKCS1v15SHA256: return "PKCS1v15SHA256";
    case SignatureScheme::ECDSASHA256: return "ECDSASHA256";
    case SignatureScheme::Ed25519: return "Ed25519";
    case SignatureScheme::RSAPSSSHA256: return "RSAPSSSHA256";
  }
  return "unknown";
}

KeyAlgorithm SchemeKey(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::PKCS1v15SHA256:
    case SignatureScheme::RSAPSSSHA256: return KeyAlgorithm::RSA;
    case SignatureScheme::ECDSASHA256: return KeyAlgorithm::ECDSA;
    case SignatureScheme::Ed25519: return KeyAlgorithm::Ed25519;
  }
  return KeyAlgorithm::Other;
}

// Sets the digest-signing context up for scheme: SHA-256 with the scheme's padding, or
// no digest at all for Ed25519, which signs the message itself.
bool InitDigestCtx(EVP_MD_CTX* md, EVP_PKEY* key, SignatureScheme scheme, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;
  const char* digest = scheme == SignatureScheme::Ed25519 ? nullptr : "SHA256";
  int ok = sign ? EVP_DigestSignInit_ex(md, &pctx, digest, nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(md, &pctx, digest, nullptr, nullptr, key, nullptr);
  if (ok != 1) return false;
  if (scheme == SignatureScheme::PKCS1v15SHA256) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  if (scheme == SignatureScheme::RSAPSSSHA256) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  return true;
}

Error SchemeMismatch(SignatureScheme scheme, KeyAlgorithm have) {
  return Errorf("x509: signature scheme %s needs an %s key, but the key is %s", SchemeName(scheme),
                AlgorithmName(SchemeKey(scheme)), AlgorithmName(have));
}

// Calls f with each subject alternative name of x of the given type, in order.
template <class F>
void ForEachSAN(X509* x, int type, F f) {
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == type) f(*g);
  }
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const unsigned char* d = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  if (n == 4) inet_ntop(AF_INET, d, buf, sizeof buf);
  else if (n == 16) inet_ntop(AF_INET6, d, buf, sizeof buf);
  else return {};
  return buf;
}

// What the verification callback saw: every failure with the certificate it concerned.
struct VerifyFailure {
  int code;
  int depth;
  std::chrono::system_clock::time_point notBefore, notAfter;
};
struct VerifyLog {
  std::vector<VerifyFailure> failures;
};

int CollectFailures(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* log = static_cast<VerifyLog*>(X509_STORE_CTX_get_app_data(ctx));
  VerifyFailure f{X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx), {}, {}};
  if (X509* cur = X509_STORE_CTX_get_current_cert(ctx)) {
    f.notBefore = FromASN1Time(X509_get0_notBefore(cur));
    f.notAfter = FromASN1Time(X509_get0_notAfter(cur));
  }
  log->failures.push_back(f);
  // Go on so that the most telling failure can be reported; any failure fails Verify.
  return 1;
}

bool IsTimeFailure(int code) {
  return code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID ||
         code == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD || code == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

bool IsUnknownAuthority(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- certificates --------------------------------------------------------------------

Result<X509Cert> X509Cert::ParseDER(std::string_view der) {
  ERR_clear_error();
  const unsigned char* p = U(der);
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return LibError("x509: malformed certificate");
  if (p != U(der) + der.size()) return New("x509: trailing data after the certificate");
  X509Cert c;
  c.impl_ = std::make_shared<const Impl>(Impl{std::move(x), std::string(der)});
  return c;
}

X509Cert X509Cert::FromNative(void* native) {
  X509Cert c;
  auto* x = static_cast<X509*>(native);
  if (!x) return c;
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return c;
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  X509_up_ref(x);
  c.impl_ = std::make_shared<const Impl>(Impl{X509Ptr(x), std::move(der)});
  return c;
}

const std::string& X509Cert::DER() const {
  static const std::string empty;
  return impl_ ? impl_->der : empty;
}

void* X509Cert::Native() const { return impl_ ? impl_->x.get() : nullptr; }

std::chrono::system_clock::time_point X509Cert::NotBefore() const {
  return impl_ ? FromASN1Time(X509_get0_notBefore(impl_->x.get())) : std::chrono::system_clock::time_point{};
}

std::chrono::system_clock::time_point X509Cert::NotAfter() const {
  return impl_ ? FromASN1Time(X509_get0_notAfter(impl_->x.get())) : std::chrono::system_clock::time_point{};
}

KeyAlgorithm X509Cert::PublicKeyAlgorithm() const {
  return impl_ ? AlgorithmOf(X509_get0_pubkey(impl_->x.get())) : KeyAlgorithm::Other;
}

std::string X509Cert::PublicKeyAlgorithmName() const {
  KeyAlgorithm a = PublicKeyAlgorithm();
  if (a != KeyAlgorithm::Other) return AlgorithmName(a);
  int nid = NID_undef;
  if (impl_) {
    ASN1_OBJECT* oid = nullptr;
    if (X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(impl_->x.get())) == 1)
      nid = OBJ_obj2nid(oid);
  }
  return std::to_string(nid);
}

std::vector<std::string> X509Cert::DNSNames() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  ForEachSAN(impl_->x.get(), GEN_DNS, [&](const GENERAL_NAME& g) {
    const ASN1_IA5STRING* s = g.d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  });
  return out;
}

std::vector<std::string> X509Cert::IPAddresses() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  ForEachSAN(impl_->x.get(), GEN_IPADD, [&](const GENERAL_NAME& g) {
    if (std::string ip = IPText(g.d.iPAddress); !ip.empty()) out.push_back(ip);
  });
  return out;
}

std::string X509Cert::CommonName() const {
  if (!impl_) return {};
  const X509_NAME* name = X509_get_subject_name(impl_->x.get());
  std::string cn;
  // When a subject repeats the attribute, the last one counts.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) continue;
    cn.assign(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
  }
  return cn;
}

Error X509Cert::CheckSignature(SignatureScheme scheme, std::string_view msg, std::string_view sig) const {
  if (!impl_) return New("x509: no certificate");
  EVP_PKEY* key = X509_get0_pubkey(impl_->x.get());
  KeyAlgorithm have = AlgorithmOf(key);
  if (have != SchemeKey(scheme)) return SchemeMismatch(scheme, have);
  ERR_clear_error();
  MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || !InitDigestCtx(md.get(), key, scheme, false)) return LibError("x509: verify");
  int ok = EVP_DigestVerify(md.get(), U(sig), sig.size(), U(msg), msg.size());
  ERR_clear_error();
  if (ok != 1) return Errorf("x509: %s verification failure", AlgorithmName(have));
  return {};
}

Error X509Cert::Verify(const VerifyOptions& opts) const {
  if (!impl_) return New("x509: no certificate");
  std::shared_ptr<const CertPool> roots = opts.roots;
  if (!roots) {
    auto sys = CertPool::System();
    if (sys.value->Empty()) return Errorf("x509: failed to load system roots and no roots provided: %w", sys.err);
    roots = sys.value;
  }
  ERR_clear_error();
  X509StackPtr trusted(sk_X509_new_null());
  X509StackPtr untrusted(sk_X509_new_null());
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!trusted || !untrusted || !store || !ctx) return LibError("x509: verify");
  for (const auto& c : roots->Certs()) {
    X509* x = static_cast<X509*>(c.Native());
    if (x && sk_X509_push(trusted.get(), x) > 0) X509_up_ref(x);
  }
  for (const auto& c : opts.intermediates) {
    X509* x = static_cast<X509*>(c.Native());
    if (x && sk_X509_push(untrusted.get(), x) > 0) X509_up_ref(x);
  }
  X509* leaf = impl_->x.get();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return LibError("x509: verify");
  X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Every certificate of the pool is an anchor, also when it is not self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (opts.now != std::chrono::system_clock::time_point{})
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(opts.now));
  if (opts.serverAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  else if (opts.clientAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);

  std::string host = opts.dnsName;
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool hostIsIP = !host.empty() && IsIP(host);
  if (hostIsIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else if (!host.empty()) {
    // Names come from the DNS SANs only; a wildcard stands for one whole label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }

  VerifyLog log;
  X509_STORE_CTX_set_app_data(ctx.get(), &log);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectFailures);
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1 && log.failures.empty()) {
    ERR_clear_error();
    return {};
  }
  if (log.failures.empty()) return LibError("x509: verify");
  ERR_clear_error();

  auto find = [&](auto pred) -> const VerifyFailure* {
    for (const auto& f : log.failures)
      if (pred(f)) return &f;
    return nullptr;
  };
  auto timeMessage = [&](const VerifyFailure& f) {
    auto now = opts.now != std::chrono::system_clock::time_point{} ? opts.now : std::chrono::system_clock::now();
    bool before = f.code == X509_V_ERR_CERT_NOT_YET_VALID || f.code == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    return Errorf("x509: certificate has expired or is not yet valid: current time %s is %s %s", RFC3339(now),
                  before ? "before" : "after", RFC3339(before ? f.notBefore : f.notAfter));
  };

  // The order a reader can act on: the leaf's dates, its names, its issuer, its usage.
  if (auto* f = find([](const VerifyFailure& f) { return f.depth == 0 && IsTimeFailure(f.code); }))
    return timeMessage(*f);
  if (find([](const VerifyFailure& f) {
        return f.code == X509_V_ERR_HOSTNAME_MISMATCH || f.code == X509_V_ERR_IP_ADDRESS_MISMATCH;
      })) {
    bool hasSAN = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
    if (!hasSAN && !hostIsIP && X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1)
      return New("x509: certificate relies on legacy Common Name field, use SANs instead");
    std::string valid;
    if (hostIsIP) {
      auto ips = IPAddresses();
      if (ips.empty())
        return Errorf("x509: cannot validate certificate for %s because it doesn't contain any IP SANs", host);
      valid = Join(ips, ", ");
    } else {
      valid = Join(DNSNames(), ", ");
    }
    if (valid.empty()) return Errorf("x509: certificate is not valid for any names, but wanted to match %s", host);
    return Errorf("x509: certificate is valid for %s, not %s", valid, host);
  }
  if (find([](const VerifyFailure& f) { return IsUnknownAuthority(f.code); }))
    return New("x509: certificate signed by unknown authority");
  if (auto* f = find([](const VerifyFailure& f) { return IsTimeFailure(f.code); })) return timeMessage(*f);
  if (auto* f = find([](const VerifyFailure& f) { return f.code != X509_V_ERR_INVALID_PURPOSE; }))
    return Errorf("x509: %s", X509_verify_cert_error_string(f->code));
  return New("x509: certificate specifies an incompatible key usage");
}

// --- private keys ----------------------------------------------------------------------

PrivateKey::PrivateKey(void* native) : pkey_(native) {}
PrivateKey::~PrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }
void* PrivateKey::Native() const { return pkey_; }
KeyAlgorithm PrivateKey::Algorithm() const { return AlgorithmOf(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::shared_ptr<const PrivateKey>> PrivateKey::ParsePEM(std::string_view pem) {
  size_t pos = 0;
  bool sawCert = false;
  while (auto block = encoding::DecodePEM(pem, pos)) {
    const std::string& t = block->type;
    if (t == "CERTIFICATE") sawCert = true;
    if (t != "PRIVATE KEY" && (t.size() < 12 || t.compare(t.size() - 12, 12, " PRIVATE KEY") != 0)) continue;
    if (t == "ENCRYPTED PRIVATE KEY" || t.find("ENCRYPTED") != std::string::npos)
      return New("x509: encrypted private keys are not supported");
    ERR_clear_error();
    const unsigned char* p = U(block->bytes);
    long n = static_cast<long>(block->bytes.size());
    EVP_PKEY* key = nullptr;
    if (t == "PRIVATE KEY") {
      PKCS8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
      if (info) key = EVP_PKCS82PKEY(info.get());
    } else if (t == "RSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
    } else if (t == "EC PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
    } else if (t == "DSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, n);
    } else {
      return Errorf("x509: unsupported private key type %q", t);
    }
    if (!key) return LibError("x509: failed to parse private key");
    ERR_clear_error();
    return std::shared_ptr<const PrivateKey>(std::make_shared<PrivateKey>(key));
  }
  if (sawCert) return New("x509: found a certificate rather than a key in the PEM for the private key");
  return New("x509: failed to find any PEM data in key input");
}

Result<std::string> PrivateKey::SignDigestSHA256(std::string_view digest) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  KeyAlgorithm a = Algorithm();
  if (a == KeyAlgorithm::Ed25519) return New("ed25519: cannot sign a pre-computed SHA-256 digest");
  if (a != KeyAlgorithm::RSA && a != KeyAlgorithm::ECDSA)
    return Errorf("x509: cannot sign a digest with a %s key", AlgorithmName(a));
  if (digest.size() != 32) return Errorf("x509: SHA-256 digest is %d bytes, want 32", digest.size());
  ERR_clear_error();
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (a == KeyAlgorithm::RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1))
    return LibError("x509: sign");
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, U(digest), digest.size()) != 1) return LibError("x509: sign");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(digest), digest.size()) != 1)
    return LibError("x509: sign");
  sig.resize(len);
  return sig;
}

Result<std::string> PrivateKey::Sign(SignatureScheme scheme, std::string_view msg) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  KeyAlgorithm a = Algorithm();
  if (a != SchemeKey(scheme)) return SchemeMismatch(scheme, a);
  ERR_clear_error();
  MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || !InitDigestCtx(md.get(), key, scheme, true)) return LibError("x509: sign");
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, U(msg), msg.size()) != 1) return LibError("x509: sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(msg), msg.size()) != 1)
    return LibError("x509: sign");
  sig.resize(len);
  return sig;
}

std::string PrivateKey::PEM() const {
  PKCS8Ptr info(EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(pkey_)));
  if (!info) {
    ERR_clear_error();
    return {};
  }
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_clear_free(buf, n);
  std::string pem = encoding::EncodePEM("PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

// --- pools -----------------------------------------------------------------------------

CertPool::CertPool() = default;
CertPool::~CertPool() = default;
CertPool::CertPool(const CertPool&) = default;

void CertPool::Add(const X509Cert& c) {
  if (!c.Valid()) return;
  for (const auto& have : certs_)
    if (have.DER() == c.DER()) return;
  certs_.push_back(c);
}

int CertPool::AppendPEM(std::string_view pem) {
  int added = 0;
  size_t pos = 0;
  while (auto block = encoding::DecodePEM(pem, pos)) {
    if (block->type != "CERTIFICATE") continue;
    auto c = X509Cert::ParseDER(block->bytes);
    if (c.err) continue;
    size_t before = certs_.size();
    Add(c.value);
    if (certs_.size() > before) added++;
  }
  return added;
}

namespace {

Error ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %w", path, SysError("open", errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Errorf("read %s: %w", path, SysError("read", errno));
  out = ss.str();
  return {};
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the files of dir, leaving out links to other files of the same directory (the
// hash names that point at the real files).
void AppendDirectory(CertPool& pool, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0) {
        target[len] = 0;
        std::string t = target;
        if (t.find('/') == std::string::npos) continue;
      }
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string data;
    if (!ReadFile(path, data)) pool.AppendPEM(data);
  }
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    std::string part = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) out.push_back(part);
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Result<std::shared_ptr<CertPool>> CertPool::System() {
  static std::mutex mu;
  static std::string cachedKey;
  static std::shared_ptr<const CertPool> cached;
  static Error cachedErr;

  const std::string envFile = Env("SSL_CERT_FILE"), envDir = Env("SSL_CERT_DIR");
  const std::string key = envFile + '\n' + envDir;
  std::lock_guard<std::mutex> lock(mu);
  if (!cached || cachedKey != key) {
    auto pool = std::make_shared<CertPool>();
    std::vector<std::string> files, dirs;
    if (!envFile.empty()) {
      files = {envFile};
    } else {
      files = {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
               "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
    }
    if (!envDir.empty()) dirs = Split(envDir, ':');
    else dirs = {X509_get_default_cert_dir(), "/etc/ssl/certs"};
    // The first bundle that holds certificates serves; the directories add to it.
    for (const auto& f : files) {
      std::string data;
      if (!ReadFile(f, data) && pool->AppendPEM(data) > 0) break;
    }
    std::vector<std::string> seenDirs;
    for (const auto& d : dirs) {
      char real[PATH_MAX];
      std::string canon = realpath(d.c_str(), real) ? real : d;
      if (std::find(seenDirs.begin(), seenDirs.end(), canon) != seenDirs.end()) continue;
      seenDirs.push_back(canon);
      AppendDirectory(*pool, d);
    }
    cachedErr = pool->Empty() ? Errorf("x509: no system root certificates in %s or %s", Join(files, ", "),
                                       Join(dirs, ", "))
                              : Error();
    cached = pool;
    cachedKey = key;
  }
  return {std::make_shared<CertPool>(*cached), cachedErr};
}

// --- key pairs -------------------------------------------------------------------------

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate out;
  std::vector<std::string> skipped;
  size_t pos = 0;
  while (auto block = encoding::DecodePEM(certPEM, pos)) {
    if (block->type != "CERTIFICATE") {
      skipped.push_back(block->type);
      continue;
    }
    auto c = X509Cert::ParseDER(block->bytes);
    if (c.err) return c.err;
    out.chain.push_back(c.value);
  }
  if (out.chain.empty()) {
    if (skipped.empty()) return New("tls: failed to find any PEM data in certificate input");
    return Errorf("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                  "the following types: [%s]",
                  Join(skipped, " "));
  }
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (key.err) return key.err;
  EVP_PKEY* pub = X509_get0_pubkey(static_cast<X509*>(out.chain[0].Native()));
  if (!pub || EVP_PKEY_eq(pub, static_cast<EVP_PKEY*>(key.value->Native())) != 1) {
    ERR_clear_error();
    return New("tls: private key does not match public key");
  }
  out.key = key.value;
  return out;
}

Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  std::string cert, key;
  if (Error e = ReadFile(certFile, cert)) return e;
  if (Error e = ReadFile(keyFile, key)) return e;
  auto pair = X509KeyPair(cert, key);
  OPENSSL_cleanse(key.data(), key.size());
  return pair;
}

// --- digests and random ------------------------------------------------------------

std::string SHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) abort();
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), md, &n)) abort();
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (RAND_bytes(p + done, chunk) != 1) abort();
    done += chunk;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace net
