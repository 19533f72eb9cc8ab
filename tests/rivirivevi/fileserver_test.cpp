// The file server of `files PATH` over loopback, against a fresh fixture folder.
#include <gtest/gtest.h>

#include <regex>

#include "rivirivevi/fileserver.h"
#include "tests/rivirivevi/sharefixture.h"
#include "tests/platform/http/support.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;

TEST(FileServerHelpers, HumanSize) {
  // The unit is picked before rounding, so 1048575 bytes, just under 1024 KiB, print as 1024.0 KiB
  // and not as 1.0 MiB. Bytes have no decimals. The largest 64-bit value is one byte short of 8
  // EiB and rounds up to it.
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},         {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},     {5368709120, "5.0 GiB"},
               {INT64_MAX, "8.0 EiB"}};
  for (const Case& c : cases) EXPECT_EQ(rivirivevi::humanSize(c.n), c.want) << c.n;
}

TEST(FileServerHelpers, EntryHrefAndCleanPath) {
  // A colon in the first segment would make a browser take the text before it for a URL scheme,
  // hence the "./" in front. Characters that would end the path or start an escape, such as ?, #
  // and %, are encoded, while & and = may stay. Non-ASCII names are encoded byte by byte, and a
  // folder's final slash is kept.
  struct Href {
    std::string name, want;
  } hrefs[] = {
      {"plain.txt", "plain.txt"},
      {"with space #1.txt", "with%20space%20%231.txt"},
      {"a:b.txt", "./a:b.txt"},
      {"dir:x/", "./dir:x/"},
      {"q?&=+$,;@.txt", "q%3F&=+$,;@.txt"},
      {"na\xc3\xafve.txt", "na%C3%AFve.txt"},
      {"100%.txt", "100%25.txt"},
      {"back\\slash", "back%5Cslash"},
  };
  for (const Href& h : hrefs) EXPECT_EQ(rivirivevi::entryHref(h.name), h.want) << h.name;

  // The result starts with a slash and has no slash at the end, except for the root itself. A ".."
  // at the root is dropped, so "/../../etc" becomes "/etc" and can't climb higher.
  struct Clean {
    std::string in, want;
  } cleans[] = {{"/", "/"},     {"", "/"},           {"/a/b/", "/a/b"},    {"//a///b", "/a/b"},
                {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/../../etc", "/etc"}, {"/a/..", "/"}};
  for (const Clean& c : cleans) EXPECT_EQ(rivirivevi::cleanURLPath(c.in), c.want) << c.in;

  scopedEnv env;
  // Listing times are local, so the zone has to be fixed first. 1700000000 is 22:13:20 in UTC; the
  // seconds are cut off, not rounded.
  env.set("TZ", "UTC");
  EXPECT_EQ(rivirivevi::listingTime(std::chrono::system_clock::from_time_t(1700000000)), "2023-11-14 22:13");
}

// The cells of one table row as they stand in the page, with HTML entities left undecoded.
struct row {
  std::string kind, icon, href, name, size, mod;
};

// The listing's rows, in page order.
std::vector<row> Rows(const std::string& html) {
  // Spells out the markup of a whole row, so a row that differs in the slightest is skipped and
  // shows up as a missing entry. Cells are matched up to the next "<", which relies on names being
  // escaped. The pattern is static because compiling a regex on each call is slow.
  static const std::regex re(
      "<tr class=\"(dir|file|dir parent)\"><td class=\"name\"><span class=\"icon\">([^<]*)</span>"
      "<a href=\"([^\"]*)\">([^<]*)</a></td><td class=\"size\">([^<]*)</td><td class=\"mod\">([^<]*)</td></tr>");
  std::vector<row> out;
  // A default-constructed iterator marks the end. Group 0 is the whole row, so the fields start at
  // group 1.
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
  return out;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "UTC");
    auto started = rivirivevi::startFileServer(share_.root());
    ASSERT_FALSE(started.err) << started.err.Message();
    srv_ = started.value;
    // The port is known only once the server has started, so the base address is put together
    // here.
    base_ = "http://127.0.0.1:" + std::to_string(srv_.port);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there may be no server to stop. The deadline
    // keeps a stuck connection from hanging the test run.
    if (srv_.server) srv_.server->Shutdown(net::After(5s));
  }
  testhttp::reply get(const std::string& path, const testhttp::headerList& h = {}) {
    return testhttp::get(base_ + path, h);
  }
  // The exact request line, for paths a client library would tidy up first.
  std::string raw(const std::string& target) {
    // Asking the server to close the connection gives the exchange a clear end.
    return testhttp::rawExchange("127.0.0.1:" + std::to_string(srv_.port),
                                 "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  scopedEnv env_;
  // Declared before srv_ and so destroyed after it: the fixture object outlives the server that
  // reads its folder.
  testshare::shareFixture share_;
  rivirivevi::startedFileServer srv_;
  std::string base_;
};

TEST_F(FileServerTest, ListsTheRootFoldersFirstInByteOrder) {
  auto r = get("/");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Index of /</title>"), std::string::npos);

  std::vector<std::string> names, hrefs;
  // Names and links are compared separately because they are escaped differently. The order goes
  // by the raw bytes within folders and then within files: "." sorts before "<", which sorts
  // before "B", and lower case follows upper case.
  for (const row& x : Rows(r.body)) {
    names.push_back(x.name);
    hrefs.push_back(x.href);
  }
  // Links are entries too: listed by their own kind, so a link to a folder is a file.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "A/", "b/", "idxdir/", "site/", "sized/", ".hidden", "&lt;x&gt;&amp;&#39;q&#39;.txt", "B.txt",
                       "a:b.txt", "abs-link", "blob", "c.txt", "data.bin", "dir-link", "escape-link", "inside-link",
                       "na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt", "page", "sneaky-link", "with space #1.txt"}));
  // Two escapes are at work: <, > and the quotes are percent-encoded for the URL, while the &
  // stays valid there and is then escaped for HTML.
  EXPECT_EQ(hrefs[6], "%3Cx%3E&amp;%27q%27.txt");
  EXPECT_EQ(hrefs[8], "./a:b.txt");
  EXPECT_EQ(hrefs[16], "na%C3%AFve-%E6%97%A5%E6%9C%AC.txt");
  EXPECT_EQ(hrefs[19], "with%20space%20%231.txt");

  std::vector<row> rows = Rows(r.body);
  // The row numbers follow the list of names above, so an entry added to the fixture shifts them:
  // row 7 is B.txt and row 13 is dir-link.
  EXPECT_EQ(rows[0].kind, "dir");
  EXPECT_EQ(rows[0].icon, "\xe2\x96\xb8");
  EXPECT_EQ(rows[0].size, "\xe2\x80\x94");
  EXPECT_EQ(rows[7].kind, "file");
  EXPECT_EQ(rows[7].icon, "\xc2\xb7");
  EXPECT_EQ(rows[7].size, "1 B");
  EXPECT_EQ(rows[7].mod, "2023-11-14 22:13");
  EXPECT_EQ(rows[13].kind, "file");  // dir-link
  EXPECT_EQ(r.body.find("dir parent"), std::string::npos);  // no "../" at the root
}

TEST_F(FileServerTest, DeeperListingHasParentRowAndSizes) {
  auto r = get("/sized/");
  ASSERT_FALSE(r.err) << r.err.Message();
  std::vector<row> rows = Rows(r.body);
  // Four files and the parent row. This has to stop the test on a mismatch, since the rows are
  // indexed below.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].kind, "dir parent");
  EXPECT_EQ(rows[0].href, "../");
  EXPECT_EQ(rows[0].size, "");
  std::vector<std::string> sizes;
  // Starts at 1 to leave out the parent row, which has no size.
  for (size_t i = 1; i < rows.size(); ++i) sizes.push_back(rows[i].name + "=" + rows[i].size);
  EXPECT_EQ(sizes, (std::vector<std::string>{"k1023.bin=1023 B", "k1024.bin=1.0 KiB", "k1536.bin=1.5 KiB",
                                             "zero.bin=0 B"}));
  EXPECT_NE(r.body.find("<title>Index of /sized</title>"), std::string::npos);
}

TEST_F(FileServerTest, RedirectsToTheCanonicalForm) {
  // The targets are relative, so they also hold behind a prefix or another host name. From /A,
  // "A/" leads to /A/; from /A/inner.txt/, "../inner.txt" leads to /A/inner.txt. The query is
  // carried over unchanged. Folders gain a slash and files lose it, so that relative links in a
  // page resolve correctly.
  struct Case {
    std::string path, location;
  } cases[] = {
      {"/A", "A/"},
      {"/sized?sort=name&x=%20", "sized/?sort=name&x=%20"},
      {"/dir-link", "dir-link/"},  // a link to a folder, once followed, is a folder
      {"/A/inner.txt/", "../inner.txt"},
      {"/c.txt/?v=2", "../c.txt?v=2"},
      {"/with%20space%20%231.txt/", "../with%20space%20%231.txt"},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.Message();
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
  }
}

TEST_F(FileServerTest, IndexPagesAndFiles) {
  auto site = get("/site/");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "<h1>site</h1>");
  EXPECT_EQ(site.header.Get("Content-Type"), "text/html; charset=utf-8");

  // An index.html that is a folder is no index page.
  auto idx = get("/idxdir/");
  EXPECT_EQ(idx.status, 200);
  // Finding an entry's link in the body shows that a listing was sent.
  EXPECT_NE(idx.body.find(">other.txt</a>"), std::string::npos);

  // A name without a known extension gets its type from its content: page starts like HTML, blob
  // holds control bytes, and an empty file counts as text. The length 11 is given because the
  // blob's text begins with a zero byte, where a plain C string would already end.
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/c.txt", "text/plain; charset=utf-8", "c content"},
      {"/inside-link", "text/plain; charset=utf-8", "c content"},  // sniffed: the link has no extension
      {"/page", "text/html; charset=utf-8", "<!DOCTYPE html><title>sniffed</title>"},
      {"/blob", "application/octet-stream", std::string("\x00\x01\x02\x03 binary", 11)},
      {"/with%20space%20%231.txt", "text/plain; charset=utf-8", "spaced"},
      {"/na%C3%AFve-%E6%97%A5%E6%9C%AC.txt", "text/plain; charset=utf-8", "unicode"},
      {"/.hidden", "text/plain; charset=utf-8", "dot"},
      {"/sized/zero.bin", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.Message();
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << c.path;
  }
}

TEST_F(FileServerTest, RangesConditionsAndHead) {
  // The same pattern the fixture is expected to have put in data.bin, made again here so that
  // slices of it can be compared.
  const std::string data = testshare::dataPattern(2000);

  auto one = get("/data.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header.Get("Content-Range"), "bytes 100-199/2000");
  // Both ends of a range are inclusive, so 100-199 is 100 bytes.
  EXPECT_EQ(one.body, data.substr(100, 100));

  auto multi = get("/data.bin", {{"Range", "bytes=0-9,1990-"}});
  EXPECT_EQ(multi.status, 206);
  // The boundary is chosen by the server, so just the start of the value is compared.
  EXPECT_EQ(multi.header.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-9/2000\r\n"), std::string::npos);
  // The blank line before and the line break with dashes after pin the part to exactly ten bytes.
  // The open range 1990- below gives the last ten of the 2000.
  EXPECT_NE(multi.body.find("\r\n\r\n" + data.substr(0, 10) + "\r\n--"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 1990-1999/2000\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("\r\n\r\n" + data.substr(1990) + "\r\n--"), std::string::npos);

  auto full = get("/data.bin");
  ASSERT_EQ(full.status, 200);
  // Sends the server's own date back, so the file counts as unchanged. The next request names a
  // time one second before the file's 22:13:20 and must get the full answer.
  auto notModified = get("/data.bin", {{"If-Modified-Since", full.header.Get("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(get("/data.bin", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status, 200);
  // The file changed after this date, so the precondition fails.
  EXPECT_EQ(get("/data.bin", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status, 412);

  auto head = testhttp::fetch("HEAD", base_ + "/data.bin");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length a GET would have, but sends no body.
  EXPECT_EQ(head.header.Get("Content-Length"), "2000");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, NothingOutsideTheShare) {
  // Links that lead out, however they do it, and paths that try to climb.
  for (const std::string target :
       {"/escape-link", "/abs-link", "/sneaky-link/secret.txt", "/A/up/secret.txt", "/dir-link/up/secret.txt",
        "/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/A/..%2f..%2foutside/secret.txt",
        "/..%5c..%5coutside/secret.txt", "/c.txt%00.html"}) {
    std::string resp = raw(target);
    // Searches the entire response, so a leak in a header would be caught as well.
    EXPECT_EQ(resp.find(testshare::kSecret), std::string::npos) << target;
    // rfind from position 0 tests how the response starts. Either refusal will do, since a path
    // may be cut down to a missing name or stopped at a link, but a redirect or a success fails.
    bool refused = resp.rfind("HTTP/1.1 404 ", 0) == 0 || resp.rfind("HTTP/1.1 403 ", 0) == 0;
    EXPECT_TRUE(refused) << target << ": " << resp.substr(0, resp.find("\r\n"));
  }
  auto link = get("/escape-link");
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(link.body, "403 Forbidden\n");
  // The secret really is there: the refusal is the server's, not a broken fixture.
  EXPECT_EQ(get("/A/inner.txt").body, "inner");
}

TEST_F(FileServerTest, ErrorBodies) {
  auto missing = get("/no/such/file");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/c.txt/more").status, 404);  // a file is no folder

  // The permission bits don't stop root, so the rest can't be tested there. The skip comes this
  // late so that the checks above still run.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  // With mode 0 the file still exists but can't be opened, which must give 403 and not the 404 of
  // a missing one.
  ASSERT_EQ(::chmod((share_.root() + "/B.txt").c_str(), 0), 0);
  auto denied = get("/B.txt");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "403 Forbidden\n");
}

}  // namespace
