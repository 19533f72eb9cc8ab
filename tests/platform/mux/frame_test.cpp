#include "platform/mux/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MuxFrame, HeaderLayoutIsBigEndian) {
  struct Case {
    mux::Header h;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // A SYN window update for stream 2.
      {{0, 1, mux::kFlagSYN, 2, 0}, {0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      // Data with FIN|RST on a large id and length.
      {{0, 0, mux::kFlagFIN | mux::kFlagRST, 0x01020304, 0x00040000},
       {0, 0, 0, 0x0c, 1, 2, 3, 4, 0, 4, 0, 0}},
      // A ping answer echoing a value with every byte set.
      {{0, 2, mux::kFlagACK, 0, 0xA1B2C3D4}, {0, 2, 0, 2, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
      // Fields a peer may send that we reject: kept raw by the decoder.
      {{7, 9, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
       {7, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    mux::HeaderBytes b = mux::EncodeHeader(c.h);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), c.bytes);
    mux::Header d = mux::DecodeHeader(c.bytes.data());
    EXPECT_EQ(d.version, c.h.version);
    EXPECT_EQ(d.type, c.h.type);
    EXPECT_EQ(d.flags, c.h.flags);
    EXPECT_EQ(d.streamID, c.h.streamID);
    EXPECT_EQ(d.length, c.h.length);
  }
}

}  // namespace
