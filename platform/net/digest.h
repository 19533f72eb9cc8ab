// Digests, keyed digests, random bytes and constant-time comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// SHA-256 and HMAC-SHA256.
std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// Cryptographically secure random bytes; aborts if the system source fails.
std::string RandomBytes(size_t n);
// Comparison whose time does not depend on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace net
