// Owning handles and error conversion for the crypto library, for wire/ sources only;
// no public header includes this.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "platform/base/error.h"

static_assert(OPENSSL_VERSION_NUMBER >= 0x30500000L, "wire needs OpenSSL 3.5 (ML-KEM-768)");

namespace wire::ossl {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

// The library's reason for the most recent failure on this thread (its error queue is
// drained), or "<op> failed" when it left none.
base::Error LastError(std::string_view op);

}  // namespace wire::ossl
