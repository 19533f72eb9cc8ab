// The two built-in pages, byte for byte: the folder listing and the password page, for
// data with markup, quotes, links that could run script, non-ASCII text and empty parts.
#include <gtest/gtest.h>

#include <map>

#include "platform/os/file.h"
#include "rivirivevi/templates.h"

namespace {

constexpr std::string_view kGolden = "tests/rivirivevi/testdata/pages.golden";

// The golden file holds one page per case, each after a line "=== NAME". The product's
// web site is a build setting, so the file says "@WEBSITE@" where the link goes.
std::map<std::string, std::string> GoldenPages() {
  auto f = os::ReadFile(std::string(kGolden));
  EXPECT_FALSE(f.err) << f.err.Message();
  std::map<std::string, std::string> pages;
  std::string* page = nullptr;
  size_t pos = 0;
  const std::string& text = f.value;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string::npos ? text.size() : eol + 1;
    std::string_view line(text.data() + pos, next - pos);
    if (line.starts_with("=== ")) {
      page = &pages[std::string(line.substr(4, line.size() - 5))];
    } else if (page) {
      page->append(line);
    }
    pos = next;
  }
  for (auto& [name, p] : pages) {
    for (size_t at; (at = p.find("@WEBSITE@")) != std::string::npos;) p.replace(at, 9, VELMOR_WEBSITE_URL);
  }
  return pages;
}

// Where a page first departs from its golden copy, with a little of both around it.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + "\n got: " + got.substr(from, 120) + "\nwant: " + want.substr(from, 120);
}

rivirivevi::dirEntry Entry(std::string name, std::string href, bool isDir, std::string size, std::string mod) {
  rivirivevi::dirEntry e;
  e.Name = std::move(name);
  e.Href = std::move(href);
  e.IsDir = isDir;
  e.Size = std::move(size);
  e.Mod = std::move(mod);
  return e;
}

rivirivevi::dirListData Listing(std::string path, bool showParent, std::vector<rivirivevi::dirEntry> entries) {
  rivirivevi::dirListData d;
  d.Path = std::move(path);
  d.ShowParent = showParent;
  d.Entries = std::move(entries);
  return d;
}

const std::string kDash = "\xe2\x80\x94";

TEST(Pages, DirListingIsByteForByte) {
  struct Case {
    std::string name;
    rivirivevi::dirListData data;
  } cases[] = {
      {"dir-empty-root", Listing("/", false, {})},
      {"dir-empty-sub", Listing("/empty", true, {})},
      {"dir-plain",
       Listing("/docs", true,
               {Entry("sub/", "sub/", true, kDash, "2023-11-14 22:13"),
                Entry("readme.txt", "readme.txt", false, "1.5 KiB", "2023-11-14 22:13")})},
      // Markup, quotes and ampersands in every value; a path that is not a link even
      // when it reads like one.
      {"dir-markup",
       Listing("/<b>&\"q\"'s'/javascript:alert(1)", true,
               {Entry("<x>&'q'\".txt", "%3Cx%3E&%27q%27%22.txt", false, "<1 B>", "\"now\" & 'then'"),
                Entry("a\"b/", "a%22b/", true, kDash, "")})},
      // Links that would run script or open data lose their address; safe schemes,
      // relative paths with a colon and absolute paths stay.
      {"dir-hrefs",
       Listing("/links", false,
               {Entry("javascript:alert(1)", "javascript:alert(1)", false, "1 B", "m"),
                Entry("JavaScript", " JavaScript:alert(1)", false, "1 B", "m"),
                Entry("data", "data:text/html,<script>x</script>", false, "1 B", "m"),
                Entry("vb", "VBScript:msgbox", false, "1 B", "m"),
                Entry("https", "https://example.com/a?b=1&c", false, "1 B", "m"),
                Entry("http", "HTTP://example.com/", false, "1 B", "m"),
                Entry("mail", "mailto:a@b.c", false, "1 B", "m"),
                Entry("a:b.txt", "./a:b.txt", false, "1 B", "m"),
                Entry("dir", "dir/x:y", true, kDash, "m"),
                Entry("query", "x?y:z", false, "1 B", "m"),
                Entry("frag", "#top:1", false, "1 B", "m"),
                Entry("empty", "", false, "", "")})},
      // UTF-8 passes through untouched; a NUL byte becomes U+FFFD.
      {"dir-unicode",
       Listing("/\xe6\x97\xa5\xe6\x9c\xac", true,
               {Entry("na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt", "na%C3%AFve-%E6%97%A5%E6%9C%AC.txt", false, "7 B",
                      "2023-11-14 22:13"),
                Entry(std::string("nul\0byte", 8), std::string("nul\0byte", 8), false, "1 B", "m")})},
  };
  auto golden = GoldenPages();
  for (const Case& c : cases) {
    ASSERT_TRUE(golden.count(c.name)) << c.name;
    std::string got = rivirivevi::renderDirPage(c.data);
    EXPECT_TRUE(got == golden[c.name]) << c.name << " " << FirstDifference(got, golden[c.name]);
  }
}

TEST(Pages, PasswordPageIsByteForByte) {
  struct Case {
    std::string name, action, next, error;
  } cases[] = {
      {"pw-first-visit", "/__velmor/login", "/", ""},
      {"pw-wrong", "/__velmor/login", "/some/path?q=1&x=<y>", "That password isn't right."},
      {"pw-too-many", "/__velmor/login", "/a\"b'c", "Too many wrong passwords. Wait a minute and try again."},
      {"pw-markup", "/__velmor/login", "/\"><script>alert(1)</script>",
       "<b>bold</b> & \"quoted\" 'single' \xe6\x97\xa5\xe6\x9c\xac"},
      // The form's action is a link too.
      {"pw-unsafe-action", "javascript:alert(1)", "javascript:alert(2)", "x"},
      {"pw-https-action", "https://example.com/login?a=1&b=2", "/", ""},
  };
  auto golden = GoldenPages();
  for (const Case& c : cases) {
    ASSERT_TRUE(golden.count(c.name)) << c.name;
    std::string got = rivirivevi::renderPasswordPage(c.action, c.next, c.error);
    EXPECT_TRUE(got == golden[c.name]) << c.name << " " << FirstDifference(got, golden[c.name]);
  }
}

// Every value is escaped, in text and in attributes alike, on both pages.
TEST(Pages, EscapesEveryValue) {
  const std::string x = "<script>alert('1')</script> & \"q\"";
  const std::string esc = "&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt; &amp; &#34;q&#34;";

  std::string pw = rivirivevi::renderPasswordPage("/__velmor/login", x, x);
  EXPECT_NE(pw.find("<input type=\"hidden\" name=\"next\" value=\"" + esc + "\">"), std::string::npos);
  EXPECT_NE(pw.find("<p class=\"error\" role=\"alert\">" + esc + "</p>"), std::string::npos);
  EXPECT_EQ(pw.find("<script>"), std::string::npos);

  std::string dir = rivirivevi::renderDirPage(Listing(x, true, {Entry(x, "a.txt", false, x, x)}));
  for (const std::string& part : {"<title>Index of " + esc + "</title>", "<span class=\"path\">" + esc + "</span>",
                                  "<a href=\"a.txt\">" + esc + "</a>", "<td class=\"size\">" + esc + "</td>",
                                  "<td class=\"mod\">" + esc + "</td>"})
    EXPECT_NE(dir.find(part), std::string::npos) << part;
  EXPECT_EQ(dir.find("<script>"), std::string::npos);
}

TEST(Pages, LinksNeverRunScript) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"javascript:alert(1)", "#ZgotmplZ"},
      {" JavaScript:alert(1)", "#ZgotmplZ"},
      {"\vhttp://a", "#ZgotmplZ"},  // only blanks, tabs and line ends are skipped in front
      {"data:text/html,x", "#ZgotmplZ"},
      {"https://example.com/a?b=1&c", "https://example.com/a?b=1&amp;c"},
      {"\n HTTPS://a", "\n HTTPS://a"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"./a:b.txt", "./a:b.txt"},
      {"dir/x:y", "dir/x:y"},
      {"?q=a:b", "?q=a:b"},
      {"#x:y", "#x:y"},
      {"/__velmor/login", "/__velmor/login"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rivirivevi::linkAttr(c.url), c.want) << c.url;
    std::string dir = rivirivevi::renderDirPage(Listing("/", false, {Entry("n", c.url, false, "1 B", "m")}));
    EXPECT_NE(dir.find("<a href=\"" + c.want + "\">n</a>"), std::string::npos) << c.url;
    std::string pw = rivirivevi::renderPasswordPage(c.url, "/", "");
    EXPECT_NE(pw.find("<form method=\"post\" action=\"" + c.want + "\">"), std::string::npos) << c.url;
  }
  // Outside a link the same text is just text.
  std::string dir = rivirivevi::renderDirPage(Listing("/", false, {Entry("javascript:alert(1)", "x", false, "", "")}));
  EXPECT_NE(dir.find("<a href=\"x\">javascript:alert(1)</a>"), std::string::npos);
  std::string pw = rivirivevi::renderPasswordPage("/__velmor/login", "javascript:alert(1)", "");
  EXPECT_NE(pw.find("value=\"javascript:alert(1)\""), std::string::npos);
}

}  // namespace
