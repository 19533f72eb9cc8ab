/*
 * Puts base errors through formatting, wrapping and searching, with net errors mixed in to show
 * that the two layers fit together. An OpError and a deadline error from net are wrapped by
 * base::Errorf and must still be recognised by net::IsConnRefused and base::IsTimeout, so a change
 * to how base keeps causes can break the net predicates as well.
 */
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/net/conn.h"  // network errors wrap base ones

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct FormatCase {
  std::string got, want;
};

TEST(Sprintf, Verbs) {
  // Widths pad on the left unless a minus is given: %5d turns 7 into four spaces and 7, %-4s turns
  // ab into ab and two spaces. %[1]s names its argument by position, so one argument fills both
  // places, and %% consumes none.
  const FormatCase cases[] = {
      {base::Sprintf("server share: %d bytes, want %d", 1119, 1120), "server share: 1119 bytes, want 1120"},
      {base::Sprintf("verify conduit certificate for %q: x", "a\"b\n"), "verify conduit certificate for \"a\\\"b\\n\": x"},
      {base::Sprintf("%s|%v|%5d|%-4s|%05d", "x", 42, 7, "ab", -3), "x|42|    7|ab  |-0003"},
      {base::Sprintf("%.2f GB", 1.005e0 * 2), "2.01 GB"},
      {base::Sprintf("%x %X", 255, 255u), "ff FF"},
      {base::Sprintf("%[1]s and %[1]s", "again"), "again and again"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%d"), "%!d(MISSING)"},
      {base::Sprintf("%q", std::string("\xff\xc3\xa9")), "\"\\xff\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsEveryCauseAndKeepsIdentity) {
  base::Error refused = base::New("transport refused by network; try a lower rung");
  base::Error other = base::New("other");
  base::Error one = base::Errorf("dial: %w", refused);
  // Arguments are consumed in order, ws by %s and the two errors by the %w verbs, which gives this
  // error two direct causes.
  base::Error two = base::Errorf("%s transport unavailable (%w); then %w", "ws", one, other);
  EXPECT_EQ(two.Message(),
            "ws transport unavailable (dial: transport refused by network; try a lower rung); then other");
  EXPECT_TRUE(base::Is(two, refused));
  EXPECT_TRUE(base::Is(two, other));
  // %v prints but does not wrap.
  EXPECT_FALSE(base::Is(base::Errorf("x: %v", refused), refused));
  // Same text, different identity.
  EXPECT_FALSE(base::Is(one, base::New(refused.Message())));
  EXPECT_FALSE(base::Is(base::Error(), refused));
}

// Carries a field of its own, so finding it shows that the concrete object survives wrapping and
// not just its message.
struct LimitError : base::ErrorValue {
  explicit LimitError(std::string d) : detail(std::move(d)) {}
  std::string Message() const override { return detail; }
  std::string detail;
};

TEST(Errorf, AsFindsTypedCauseAndTimeouts) {
  base::Error typed = base::MakeError<LimitError>("limit");
  base::Error wrapped = base::Errorf("register: %w", base::Errorf("attempt: %w", typed));
  const LimitError* got = base::As<LimitError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->detail, "limit");
  EXPECT_EQ(base::As<LimitError>(base::New("plain")), nullptr);

  base::Error op = base::MakeError<net::OpError>("dial", "tcp", "127.0.0.1:1", base::SysError("connect", ECONNREFUSED));
  // The call name connect given to SysError does not appear; only the description of the errno
  // follows the address.
  EXPECT_EQ(op.Message(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_TRUE(net::IsConnRefused(base::Errorf("x: %w", op)));
  // A refused connection must not count as a timeout, or callers could not tell the two failures
  // apart.
  EXPECT_FALSE(base::IsTimeout(op));
  EXPECT_TRUE(base::IsTimeout(base::Errorf("read: %w", net::ErrDeadlineExceeded())));
  EXPECT_EQ(base::Errorf("a\nb: %w", typed).FirstLine(), "a");
}

}  // namespace
