/*
 * Converts a frame header to and from its 12 wire bytes by shifting, so neither the host's byte
 * order nor the buffer's alignment matters.
 */
#include "platform/mux/frame.h"

namespace mux {

namespace {

void Put16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Bytes are widened to unsigned before the shift: a promoted int would overflow at 24 bits for
// values from 0x80.
uint32_t Get32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

}  // namespace

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = h.type;
  Put16(&b[2], h.flags);
  Put32(&b[4], h.streamID);
  Put32(&b[8], h.length);
  return b;
}

// Reads 12 bytes without a length or value check; the caller supplies them and judges version and
// type.
Header DecodeHeader(const uint8_t* b) {
  return Header{b[0], b[1], Get16(b + 2), Get32(b + 4), Get32(b + 8)};
}

}  // namespace mux
