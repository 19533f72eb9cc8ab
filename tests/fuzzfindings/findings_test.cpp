// Faults the fuzz targets found (their inputs are in fuzz/corpus as regression inputs).
#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "platform/os/timefmt.h"

namespace {

// A URL prints to a text that reads back as the same URL.
TEST(FuzzFindings, URLsPrintToWhatReadsBackTheSame) {
  for (const char* text : {"http:////tps://uos?.test:8444b[::=1", "////x", "http://h//p", "//h/p", "file:///etc"}) {
    auto u = http::ParseURL(text);
    ASSERT_FALSE(u.err) << text;
    auto again = http::ParseURL(u.value.String());
    ASSERT_FALSE(again.err) << u.value.String();
    EXPECT_EQ(again.value.host, u.value.host) << text;
    EXPECT_EQ(again.value.path, u.value.path) << text;
    EXPECT_EQ(again.value.String(), u.value.String()) << text;
  }
}

// Years the clock cannot hold are refused instead of overflowing.
TEST(FuzzFindings, TimesOutsideTheClocksRangeAreRefused) {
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
