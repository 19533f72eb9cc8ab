// Private to the sources that use the crypto library (platform/net and wire's cipher
// suite): ownership wrappers, error texts and the name test. No public header includes it.
// Every source that uses the library includes this header first, so a build against
// the system's older headers fails here instead of at a missing function.
#pragma once

#include <openssl/opensslv.h>

static_assert(OPENSSL_VERSION_NUMBER >= 0x30500000L,
              "OpenSSL 3.5 or newer is required (ML-KEM and the X25519MLKEM768 group)");

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace net::ossl {

using namespace base;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void FreeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
inline void FreeExtKeyUsage(EXTENDED_KEY_USAGE* e) { EXTENDED_KEY_USAGE_free(e); }
inline void FreeOpenSSLString(char* s) { OPENSSL_free(s); }

using X509Ptr = Ptr<X509, X509_free>;
using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MDCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BIOPtr = Ptr<BIO, BIO_free_all>;
using StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using StorePtr = Ptr<X509_STORE, X509_STORE_free>;
using X509StackPtr = Ptr<STACK_OF(X509), FreeX509Stack>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, FreeGeneralNames>;
using ExtKeyUsagePtr = Ptr<EXTENDED_KEY_USAGE, FreeExtKeyUsage>;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using BNPtr = Ptr<BIGNUM, BN_free>;
using SSLCtxPtr = Ptr<SSL_CTX, SSL_CTX_free>;
using SSLPtr = Ptr<SSL, SSL_free>;
using PKCS8Ptr = Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using StrPtr = Ptr<char, FreeOpenSSLString>;
using CipherCtxPtr = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherPtr = Ptr<EVP_CIPHER, EVP_CIPHER_free>;

// The reasons queued by the library on this thread, oldest first and joined by ": ";
// empty when none. Clears the queue.
std::string TakeErrors();

// "prefix: reason" with the queued reasons, or just prefix when there are none.
Error LibError(std::string_view prefix);

// The library's reason for the most recent failure on this thread (its error queue is
// drained), or "<op> failed" when it left none.
Error LastError(std::string_view op);

// True for an IPv4 or IPv6 address in text form: certificates carry those as IP SANs,
// and TLS never sends them as a server name.
bool IsIP(const std::string& s);

inline const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace net::ossl
