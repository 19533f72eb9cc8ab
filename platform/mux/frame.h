// The multiplexer's frame header: 12 bytes in front of every frame, all fields
// big-endian. Data frames are followed by `length` payload bytes; for the other types
// `length` carries the value itself (window increment, ping value, go-away reason).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;

// Every stream starts with this window in both directions; a SYN or ACK may add to it.
inline constexpr uint32_t kInitialWindow = 262144;

enum class FrameType : uint8_t {
  Data = 0,
  WindowUpdate = 1,
  Ping = 2,
  GoAway = 3,
};

inline constexpr uint16_t kFlagSYN = 0x1;  // opens a stream; also marks a ping request
inline constexpr uint16_t kFlagACK = 0x2;  // accepts a stream or answers a ping
inline constexpr uint16_t kFlagFIN = 0x4;  // half-close: no more data from the sender
inline constexpr uint16_t kFlagRST = 0x8;  // abort the stream

enum class GoAwayReason : uint32_t {
  Normal = 0,
  ProtocolError = 1,
  InternalError = 2,
};

// Fields as they are on the wire; `type` stays raw so a bad value can be reported.
struct Header {
  uint8_t version = kVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes EncodeHeader(const Header& h);
inline HeaderBytes EncodeHeader(FrameType type, uint16_t flags, uint32_t streamID, uint32_t length) {
  return EncodeHeader(Header{kVersion, static_cast<uint8_t>(type), flags, streamID, length});
}
Header DecodeHeader(const uint8_t* b);

}  // namespace mux
