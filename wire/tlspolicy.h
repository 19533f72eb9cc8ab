// The TLS policy of every connection the tunnel client opens, to the portal and to the
// conduit: TLS 1.3 only, with the hybrid post-quantum group as the only key exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/net/tls.h"

namespace wire {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11EC;  // 4588
inline constexpr std::string_view kGroupNameX25519MLKEM768 = "X25519MLKEM768";

// Sets the minimum version to TLS 1.3 and the groups to a fresh copy of the allowed list,
// so a caller that edits its configuration never changes the policy.
void ApplyTLSPolicy(net::TLSConfig& config);

}  // namespace wire
