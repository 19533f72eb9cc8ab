// RFC 3339 times read into the wall clock.
#include <gtest/gtest.h>

#include "platform/os/timefmt.h"

namespace {

// Found by fuzzing the configuration file: a year the clock cannot hold overflowed.
TEST(RFC3339, TimesOutsideTheClocksRangeAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1013-12-19T04:00:00Z", false},
      {"0000-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59.999999999-23:59", false},
      {"1678-01-01T00:00:00Z", true},
      {"2261-12-31T23:59:59Z", true},
      {"1970-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) EXPECT_EQ(os::ParseRFC3339(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
