// Fixed protocol labels shared byte for byte with the conduit. Changing any of them is a
// protocol version change: both peers must move together.
#pragma once

#include <string_view>

namespace wire {

// Opens the handshake transcript that the conduit signs.
inline constexpr std::string_view kTranscriptLabel = "velmor tunnel handshake v1\n";
// HKDF salt of the session-key derivation.
inline constexpr std::string_view kKDFSalt = "velmor tunnel kdf v1";
// HKDF info prefixes, one per direction; they differ only in the direction word.
inline constexpr std::string_view kClientToServerLabel = "velmor v1 c2s key ";
inline constexpr std::string_view kServerToClientLabel = "velmor v1 s2c key ";
// Opens the digest that a token-minting proof signs.
inline constexpr std::string_view kMintProofLabel = "velmor mint proof v1\n";
// Sent to the conduit's echo endpoint to check full-duplex HTTP/2 streaming.
inline constexpr std::string_view kH2ProbePayload = "velmor-h2-probe";

static_assert(kTranscriptLabel.size() == 27 && kTranscriptLabel.back() == '\n');
static_assert(kKDFSalt.size() == 20);
static_assert(kClientToServerLabel.size() == 18 && kClientToServerLabel.back() == ' ');
static_assert(kServerToClientLabel.size() == 18 && kServerToClientLabel.back() == ' ');
static_assert(kMintProofLabel.size() == 21 && kMintProofLabel.back() == '\n');
static_assert(kH2ProbePayload.size() == 15);

}  // namespace wire
