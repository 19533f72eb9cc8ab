/*
 * Wraps the crypto library's SHA-256, HMAC, random source and comparison for use on strings.
 * Digests come back as 32 raw bytes, not hex, and a library failure aborts the process, so callers
 * have no error to check.
 */
#include "platform/net/digest.h"

#include "platform/net/ossl.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace net {

using namespace ossl;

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
    // RAND_bytes takes an int count, so 3 GiB is drawn in three rounds of 1 << 30.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (RAND_bytes(p + done, chunk) != 1) abort();
    done += chunk;
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace net
