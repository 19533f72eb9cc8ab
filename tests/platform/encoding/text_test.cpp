#include "platform/encoding/text.h"

#include <gtest/gtest.h>

namespace {

TEST(HTMLEscape, EscapesEveryValue) {
  EXPECT_EQ(encoding::HTMLEscape("<script>alert('1')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt; &amp; &#34;q&#34;");
  // Already escaped text is escaped again: the value is data, never markup.
  EXPECT_EQ(encoding::HTMLEscape("&amp;"), "&amp;amp;");
  // UTF-8 and every other byte pass through; only NUL, which browsers drop or mangle,
  // is replaced.
  EXPECT_EQ(encoding::HTMLEscape(std::string("na\xc3\xafve\t\x01\x7f\0end", 13)),
            "na\xc3\xafve\t\x01\x7f\xef\xbf\xbd" "end");
  EXPECT_EQ(encoding::HTMLEscape(""), "");
}

}  // namespace
