/*
 * Parses X.509 certificates, reads their fields and checks signatures and chains, with OpenSSL
 * doing the decoding and cryptography. ParseDER and FromNative each build a const Impl holding the
 * native object beside its DER bytes, and the other methods only read it; a certificate without
 * one answers with empty values or an error. Verify builds a fresh OpenSSL context per call, lets
 * CollectFailures log the problems found along the chain, then turns that log into one error
 * chosen by a fixed priority.
 */
#include "platform/net/x509.h"

#include "platform/net/ossl.h"

#include <arpa/inet.h>

#include <ctime>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/net/keyalg.h"
#include "platform/os/timefmt.h"

namespace net {

using namespace ossl;
using namespace keyalg;

// Set once through a shared_ptr to const and not modified afterwards. The encoding is kept beside
// the parsed object so that DER can hand out a reference without encoding again.
struct X509Cert::Impl {
  X509Ptr x;
  std::string der;
};

namespace {

// ASN1_TIME_to_tm yields UTC fields, hence timegm rather than mktime, which would apply the local
// zone. A null or unreadable time becomes the epoch, so callers can't tell it from a real epoch
// date.
std::chrono::system_clock::time_point FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Calls f with each subject alternative name of x of the given type, in order.
template <class F>
void ForEachSAN(X509* x, int type, F f) {
  // The decoded list is a fresh copy owned here, so what f receives is valid only during the call.
  // It is null when the extension is absent or can't be decoded, and then f never runs.
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == type) f(*g);
  }
}

// The length alone selects the family: 4 bytes are IPv4, 16 are IPv6. Any other length gives an
// empty string, which IPAddresses leaves out.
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
  // 0 is the leaf; the number grows towards the root.
  int depth;
  // Copied out during the callback because the current certificate belongs to the context. Both
  // stay at the epoch when the failure has no current certificate.
  std::chrono::system_clock::time_point notBefore, notAfter;
};
struct VerifyLog {
  std::vector<VerifyFailure> failures;
};

// OpenSSL passes ok as 0 for a problem. Since the answer is 1 even then, X509_verify_cert can
// report success for a bad chain, and the caller must also look at the log.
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

// One missing issuer can surface under several of these codes, depending on where the chain stops;
// they all mean that it did not reach an anchor of the pool.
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

const Error& ErrUnknownAuthority() {
  static const Error& e = Sentinel(New("x509: certificate signed by unknown authority"));
  return e;
}

Result<X509Cert> X509Cert::ParseDER(std::string_view der) {
  ERR_clear_error();
  const unsigned char* p = U(der);
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return LibError("x509: malformed certificate");
  // d2i_X509 moves p past what it consumed. With a 900-byte certificate in a 901-byte input, p
  // stops one byte short of the end and the input is refused.
  if (p != U(der) + der.size()) return New("x509: trailing data after the certificate");
  X509Cert c;
  c.impl_ = std::make_shared<const Impl>(Impl{std::move(x), std::string(der)});
  return c;
}

// The caller keeps its own reference. Null, or an object that can't be encoded, gives an empty
// certificate.
X509Cert X509Cert::FromNative(void* native) {
  X509Cert c;
  auto* x = static_cast<X509*>(native);
  if (!x) return c;
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return c;
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  // X509Ptr takes over one reference, so one is added for it. This comes after the encoding has
  // succeeded, so the early returns have nothing to release.
  X509_up_ref(x);
  c.impl_ = std::make_shared<const Impl>(Impl{X509Ptr(x), std::move(der)});
  return c;
}

const std::string& X509Cert::DER() const {
  static const std::string empty;
  return impl_ ? impl_->der : empty;
}

// The pointer is borrowed: anyone keeping it beyond this certificate must add a reference, as
// Verify does for its stacks.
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

// Algorithms without a name of ours are given as OpenSSL's numeric NID. The OID is read from the
// key info without decoding the key, so this works for key types the library can't load. No
// certificate, or an unregistered OID, gives "0".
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

// Each search resumes after index i, starting from -1. An entry that can't be converted to UTF-8
// is skipped, so the previous value stands.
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
  // Checked before any cryptography, so a wrong key type is reported as such and not as a bad
  // signature.
  if (have != SchemeKey(scheme)) return SchemeMismatch(scheme, have);
  ERR_clear_error();
  MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || !InitDigestCtx(md.get(), key, scheme, false)) return LibError("x509: verify");
  int ok = EVP_DigestVerify(md.get(), U(sig), sig.size(), U(msg), msg.size());
  // A rejected signature can leave entries in the thread's error queue, which SSL_get_error
  // consults; a later TLS call could otherwise appear to have failed.
  ERR_clear_error();
  if (ok != 1) return Errorf("x509: %s verification failure", AlgorithmName(have));
  return {};
}

Error X509Cert::Verify(const VerifyOptions& opts) const {
  if (!impl_) return New("x509: no certificate");
  std::shared_ptr<const CertPool> roots = opts.roots;
  // Only a null pool selects the system store. A pool that is given but empty stays in use, and no
  // chain can then reach an anchor.
  if (!roots) {
    auto sys = CertPool::System();
    // A load error alone does not stop verification; an empty pool does.
    if (sys.value->Empty()) return Errorf("x509: failed to load system roots and no roots provided: %w", sys.err);
    roots = sys.value;
  }
  ERR_clear_error();
  // The context borrows the store and both stacks. It is declared last so that it is destroyed
  // first.
  X509StackPtr trusted(sk_X509_new_null());
  X509StackPtr untrusted(sk_X509_new_null());
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!trusted || !untrusted || !store || !ctx) return LibError("x509: verify");
  for (const auto& c : roots->Certs()) {
    X509* x = static_cast<X509*>(c.Native());
    if (x && sk_X509_push(trusted.get(), x) > 0) X509_up_ref(x);
  }
  // Intermediates may help to build a path but can't end one, which is why they go on a separate
  // stack.
  for (const auto& c : opts.intermediates) {
    X509* x = static_cast<X509*>(c.Native());
    if (x && sk_X509_push(untrusted.get(), x) > 0) X509_up_ref(x);
  }
  X509* leaf = impl_->x.get();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return LibError("x509: verify");
  // Makes the lookup of anchors use this stack instead of the store, which stays empty. It must
  // follow the init call, which resets the context.
  X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Every certificate of the pool is an anchor, also when it is not self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The epoch means unset, and the library then uses the current time.
  if (opts.now != std::chrono::system_clock::time_point{})
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(opts.now));
  // serverAuth wins when both are set; with neither, no purpose is set.
  if (opts.serverAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  else if (opts.clientAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);

  std::string host = opts.dnsName;
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1". The size test leaves "[]" as it
  // is. An empty name skips the name check altogether.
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
  // Verification stopped without a logged problem, for example when memory ran out. The reason is
  // taken from the error queue, so this precedes the clearing.
  if (log.failures.empty()) return LibError("x509: verify");
  ERR_clear_error();

  auto find = [&](auto pred) -> const VerifyFailure* {
    for (const auto& f : log.failures)
      if (pred(f)) return &f;
    return nullptr;
  };
  // The failure code selects which bound is quoted: not yet valid gives "before" and notBefore,
  // expired gives "after" and notAfter. Without opts.now the clock is read again here, slightly
  // later than during the check.
  auto timeMessage = [&](const VerifyFailure& f) {
    auto now = opts.now != std::chrono::system_clock::time_point{} ? opts.now : std::chrono::system_clock::now();
    bool before = f.code == X509_V_ERR_CERT_NOT_YET_VALID || f.code == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    return MakeError<CertificateExpiredError>(
        Sprintf("x509: certificate has expired or is not yet valid: current time %s is %s %s", os::RFC3339UTC(now),
                before ? "before" : "after", os::RFC3339UTC(before ? f.notBefore : f.notAfter)));
  };

  // The order a reader can act on: the leaf's dates, its names, its issuer, its usage.
  if (auto* f = find([](const VerifyFailure& f) { return f.depth == 0 && IsTimeFailure(f.code); }))
    return timeMessage(*f);
  if (find([](const VerifyFailure& f) {
        return f.code == X509_V_ERR_HOSTNAME_MISMATCH || f.code == X509_V_ERR_IP_ADDRESS_MISMATCH;
      })) {
    bool hasSAN = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
    // With flags 0, X509_check_host falls back to the subject's common name. A match therefore
    // means that the name is right but sits only there, which deserves its own message.
    if (!hasSAN && !hostIsIP && X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1)
      return New("x509: certificate relies on legacy Common Name field, use SANs instead");
    std::string valid;
    if (hostIsIP) {
      auto ips = IPAddresses();
      if (ips.empty())
        return Errorf("x509: cannot validate certificate for %s because it doesn't contain any IP SANs", host);
      valid = encoding::Join(ips, ", ");
    } else {
      valid = encoding::Join(DNSNames(), ", ");
    }
    // Reached for a host name when the certificate has no DNS SANs, for instance only IP ones.
    // With SANs a.test and b.test and host c.test, the next line gives "valid for a.test, b.test,
    // not c.test".
    if (valid.empty()) return Errorf("x509: certificate is not valid for any names, but wanted to match %s", host);
    return Errorf("x509: certificate is valid for %s, not %s", valid, host);
  }
  if (find([](const VerifyFailure& f) { return IsUnknownAuthority(f.code); }))
    return ErrUnknownAuthority();
  // The leaf's dates were handled above, so this concerns an issuer. An unknown authority takes
  // precedence over it.
  if (auto* f = find([](const VerifyFailure& f) { return IsTimeFailure(f.code); })) return timeMessage(*f);
  if (auto* f = find([](const VerifyFailure& f) { return f.code != X509_V_ERR_INVALID_PURPOSE; }))
    return Errorf("x509: %s", X509_verify_cert_error_string(f->code));
  // Left only when every logged failure is an invalid purpose.
  return New("x509: certificate specifies an incompatible key usage");
}

}  // namespace net
