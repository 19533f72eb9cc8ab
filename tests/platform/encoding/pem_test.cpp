/*
 * Exercises the PEM writer and the decoder that walks a text block by block. DecodePEM takes the
 * position by reference and moves it past the block it returns, so repeated calls with the same
 * variable yield successive blocks until none is left. The cases cover surrounding text, malformed
 * blocks that must be passed over, and where the position ends up.
 */
#include "platform/encoding/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using encoding::DecodePEM;
using encoding::EncodePEM;
using encoding::PEMBlock;

// Collects blocks until the decoder returns nothing; the loop ends only because each success moves
// pos forward.
std::vector<PEMBlock> All(std::string_view text) {
  std::vector<PEMBlock> out;
  size_t pos = 0;
  while (auto b = DecodePEM(text, pos)) out.push_back(*b);
  return out;
}

TEST(PEM, EncodeWrapsAt64AndDecodesBack) {
  std::string der(100, '\0');
  // The product wraps in a char, which gives varied bytes, some above 7f. The 100 bytes encode to
  // 136 characters, so the body has lines of 64, 64 and 8.
  for (size_t i = 0; i < der.size(); i++) der[i] = static_cast<char>(i * 7);
  std::string pem = EncodePEM("CERTIFICATE", der);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  // The BEGIN line takes 28 characters with its newline, so the first body line ends at 28 + 64 =
  // 92.
  EXPECT_EQ(pem.substr(28 + 64, 1), "\n");
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  EXPECT_EQ(EncodePEM("X", ""), "-----BEGIN X-----\n-----END X-----\n");

  auto blocks = All("text before\n" + pem + "between\n" + EncodePEM("PRIVATE KEY", "k") + "after");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].bytes, der);
  EXPECT_EQ(blocks[1].type, "PRIVATE KEY");
  EXPECT_EQ(blocks[1].bytes, "k");
}

TEST(PEM, DecodeWalksBlocksLikeTheUsualDecoder) {
  const std::string good = "-----BEGIN GOOD-----\nZm9v\n-----END GOOD-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> types;  // blocks found, in order
  };
  // A malformed block must not hide what follows: where good is appended, the scan has to resume
  // and still find it. The END line must name the same type and carry nothing after its dashes,
  // though the last row shows that its newline may be absent.
  const Case cases[] = {
      {"crlf", "-----BEGIN A-----\r\nZm9v\r\nYmFy\r\n-----END A-----\r\n", {"A"}},
      {"headers skipped", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nZm9v\n-----END A-----\n", {"A"}},
      {"empty block", "-----BEGIN E-----\n-----END E-----\n", {"E"}},
      {"bad base64 is not a block", "-----BEGIN BAD-----\nZm9v!\n-----END BAD-----\n" + good, {"GOOD"}},
      {"end names another type", "-----BEGIN A-----\nZm9v\n-----END B-----\n" + good, {"GOOD"}},
      {"text after END on its line", "-----BEGIN A-----\nZm9v\n-----END A----- x\n" + good, {"GOOD"}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\nZm9v\n-----END A-----\n", {}},
      {"type line without dashes", "-----BEGIN A\nZm9v\n-----END A-----\n" + good, {"GOOD"}},
      {"no END line", "-----BEGIN A-----\nZm9v\n", {}},
      {"BEGIN line alone", "-----BEGIN A-----", {}},
      {"spaces and tabs in the body", "-----BEGIN A-----\n Zm 9v\t\n-----END A-----", {"A"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& b : All(c.text)) got.push_back(b.type);
    EXPECT_EQ(got, c.types) << c.name;
  }
}

TEST(PEM, PositionMovesPastEachBlockOnly) {
  std::string text = "lead\n" + EncodePEM("A", "1") + EncodePEM("B", "22") + "tail";
  size_t pos = 0;
  auto a = DecodePEM(text, pos);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, "1");
  EXPECT_EQ(text.substr(pos, 16), "-----BEGIN B----");
  auto b = DecodePEM(text, pos);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, "22");
  EXPECT_EQ(text.substr(pos), "tail");
  EXPECT_FALSE(DecodePEM(text, pos));
  // A failed search leaves the position alone, so the caller can still read the unparsed tail.
  EXPECT_EQ(text.substr(pos), "tail");
  // A position past the end must yield no block; string_view::substr would throw for such a start.
  size_t beyond = text.size() + 5;
  EXPECT_FALSE(DecodePEM(text, beyond));
}

}  // namespace
