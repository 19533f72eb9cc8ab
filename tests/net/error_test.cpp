/*
 * Pins down the text and the identity of net errors. Sprintf results are compared with fixed
 * strings first, because Errorf takes the same style of format; the later tests build chains from
 * the inside out and question only the outermost error with Is, As and the predicates. A wrapper
 * that kept the text but dropped its causes would pass the Message checks and fail those searches.
 */
#include "platform/net/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct FormatCase {
  std::string got, want;
};

TEST(Sprintf, Verbs) {
  // The sign counts toward a zero-padded width, so %05d of -3 is -0003. A verb with no argument
  // left prints a MISSING marker. In the last row the lone byte ff is not UTF-8 and is escaped,
  // while the valid pair c3 a9 passes through.
  const FormatCase cases[] = {
      {net::Sprintf("server share: %d bytes, want %d", 1119, 1120), "server share: 1119 bytes, want 1120"},
      {net::Sprintf("verify conduit certificate for %q: x", "a\"b\n"), "verify conduit certificate for \"a\\\"b\\n\": x"},
      {net::Sprintf("%s|%v|%5d|%-4s|%05d", "x", 42, 7, "ab", -3), "x|42|    7|ab  |-0003"},
      {net::Sprintf("%.2f GB", 1.005e0 * 2), "2.01 GB"},
      {net::Sprintf("%x %X", 255, 255u), "ff FF"},
      {net::Sprintf("%[1]s and %[1]s", "again"), "again and again"},
      {net::Sprintf("100%%"), "100%"},
      {net::Sprintf("%d"), "%!d(MISSING)"},
      {net::Sprintf("%q", std::string("\xff\xc3\xa9")), "\"\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsEveryCauseAndKeepsIdentity) {
  net::Error refused = net::New("transport refused by network; try a lower rung");
  net::Error other = net::New("other");
  net::Error one = net::Errorf("dial: %w", refused);
  net::Error two = net::Errorf("%s transport unavailable (%w); then %w", "ws", one, other);
  EXPECT_EQ(two.Message(),
            "ws transport unavailable (dial: transport refused by network; try a lower rung); then other");
  // The search has to descend through one to reach refused, and must also try the second %w to
  // find other.
  EXPECT_TRUE(net::Is(two, refused));
  EXPECT_TRUE(net::Is(two, other));
  // %v prints but does not wrap.
  EXPECT_FALSE(net::Is(net::Errorf("x: %v", refused), refused));
  // Same text, different identity.
  EXPECT_FALSE(net::Is(one, net::New(refused.Message())));
  // A default-constructed Error holds no cause, so the search must end in false.
  EXPECT_FALSE(net::Is(net::Error(), refused));
}

struct LimitError : net::ErrorValue {
  explicit LimitError(std::string d) : detail(std::move(d)) {}
  std::string Message() const override { return detail; }
  std::string detail;
};

TEST(Errorf, AsFindsTypedCauseAndTimeouts) {
  net::Error typed = net::MakeError<LimitError>("limit");
  net::Error wrapped = net::Errorf("register: %w", net::Errorf("attempt: %w", typed));
  // As yields null when no cause has the type, hence the ASSERT before detail is read.
  const LimitError* got = net::As<LimitError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->detail, "limit");
  EXPECT_EQ(net::As<LimitError>(net::New("plain")), nullptr);

  net::Error op = net::MakeError<net::OpError>("dial", "tcp", "127.0.0.1:1", net::SysError("connect", ECONNREFUSED));
  EXPECT_EQ(op.Message(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_TRUE(net::IsConnRefused(net::Errorf("x: %w", op)));
  EXPECT_FALSE(net::IsTimeout(op));
  EXPECT_TRUE(net::IsTimeout(net::Errorf("read: %w", net::ErrDeadlineExceeded())));
  // The cut falls at the newline in the format, so the wrapped text after it goes too.
  EXPECT_EQ(net::Errorf("a\nb: %w", typed).FirstLine(), "a");
}

}  // namespace
