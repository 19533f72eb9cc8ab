// Sending one resource: dates, content types, byte ranges and conditional requests, as
// a client sees them over loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/http/httptime.h"
#include "platform/http/mimetype.h"
#include "platform/http/servecontent.h"
#include "tests/platform/http/support.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Counts from the Unix epoch, which is the epoch of system_clock, so expected times can be written
// as plain numbers.
Time At(int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }

TEST(HTTPTime, FormatsAndParsesTheThreeForms) {
  // 1994-11-06 08:49:37 UTC
  const Time t = At(784111777);
  EXPECT_EQ(http::FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // HTTP dates have whole seconds; the fraction is cut off and not rounded up to :38.
  EXPECT_EQ(http::FormatHTTPTime(t + 900ms), "Sun, 06 Nov 1994 08:49:37 GMT");

  // The current form, the older one with a two-digit year, where 94 must become 1994, and the C
  // asctime form, whose one-digit day is padded with a space.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto p = http::ParseHTTPTime(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_EQ(http::ParseHTTPTime("Thu, 29 Feb 2024 00:00:00 GMT"), At(1709164800));
  // Apart from the first two, each string differs from a valid date in a single point: the zone,
  // the digits of the day, a day the month lacks, the hour, or text after the end.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Thu, 30 Feb 2023 00:00:00 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
    EXPECT_FALSE(http::ParseHTTPTime(bad)) << bad;
}

TEST(ContentType, ByExtensionAndBySniffing) {
  EXPECT_EQ(http::TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(http::TypeByExtension(".nope"), "");
  // Only the last dot counts, and only within the last path element: the dot in "dir.d" doesn't
  // give README an extension.
  EXPECT_EQ(http::ExtensionOf("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(http::ExtensionOf("/dir.d/README"), "");

  // Data with NUL bytes is built with an explicit length, since a plain literal would end at the
  // first NUL. One literal is split after \x18 because a hex escape takes in every hex digit that
  // follows, here the f.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>hi", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<p" must end the tag name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom", 24), "video/mp4"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"plain words, UTF-8 \xc3\xa9 too\n", "text/plain; charset=utf-8"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(http::DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

// All headers are parsed against a size of 100. ok is false for a malformed header, while
// noOverlap marks a well-formed one whose ranges all lie outside. "bytes=95-200" is clipped to the
// five bytes left, "bytes=-500" to the whole, and a range that lies outside is dropped as long as
// another one fits.
TEST(ContentRange, Parse) {
  struct Case {
    std::string header;
    bool ok, noOverlap;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  } cases[] = {
      {"", true, false, {}},
      {"bytes=0-9", true, false, {{0, 10}}},
      {"bytes=90-", true, false, {{90, 10}}},
      {"bytes=95-200", true, false, {{95, 5}}},
      {"bytes=-5", true, false, {{95, 5}}},
      {"bytes=-500", true, false, {{0, 100}}},
      {"bytes= 0-1 , 5-6", true, false, {{0, 2}, {5, 2}}},
      {"bytes=0-1,,5-6", true, false, {{0, 2}, {5, 2}}},
      {"bytes=100-", true, true, {}},
      {"bytes=-0", true, true, {}},
      {"bytes=100-200,0-0", true, false, {{0, 1}}},
      {"bytes=5-1", false, false, {}},
      {"bytes=x-1", false, false, {}},
      {"bytes=+1-2", false, false, {}},
      {"bytes=1", false, false, {}},
      {"items=0-1", false, false, {}},
  };
  for (const Case& c : cases) {
    http::ParsedRanges p = http::ParseRange(c.header, 100);
    EXPECT_EQ(p.ok, c.ok) << c.header;
    EXPECT_EQ(p.noOverlap, c.noOverlap) << c.header;
    // Copied into pairs so that gtest can compare the list with the expected one.
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : p.ranges) got.emplace_back(r.start, r.length);
    if (c.ok) {
      EXPECT_EQ(got, c.ranges) << c.header;
    }
  }
}

// 100 bytes "0123456789" ten times, modified at a fixed time.
class fixedContent : public http::ContentSource {
 public:
  explicit fixedContent(std::string data) : data_(std::move(data)) {}
  // A read that can't fill p returns what there is together with ErrEOF. With 100 bytes, ten
  // wanted at offset 97 give three bytes and the end; ten at offset 90 fill p and give no error.
  base::IOResult ReadAt(base::Bytes p, int64_t off) override {
    if (off >= static_cast<int64_t>(data_.size())) return {0, base::ErrEOF()};
    size_t n = std::min(p.size(), data_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), data_.data() + off, n);
    return {n, n < p.size() ? base::ErrEOF() : base::Error()};
  }

 private:
  std::string data_;
};

// A whole second, so the value survives the trip through an HTTP date and equality tests on it
// hold.
const Time kModified = At(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT

std::string Digits() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// gtest builds a new fixture for each test, so each has its own server. The path chooses the case:
// "/page" has no extension and HTML content, "/tagged" carries an entity tag, and other paths
// serve the 100 digits.
class ServeContentTest : public ::testing::Test {
 protected:
  testhttp::server srv{[](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.url.path;
    std::string data = Digits();
    if (name == "/page") data = "<!doctype html><title>x</title>";
    if (name == "/tagged") w.Headers().Set("ETag", "\"v1\"");
    // Local to the handler, so the source is usable only until ServeContent returns.
    fixedContent c(data);
    http::ServeContent(w, r, name, kModified, static_cast<int64_t>(data.size()), c);
  }};
  testhttp::reply get(const std::string& path, const testhttp::headerList& h = {}) {
    return testhttp::get(srv.base() + path, h);
  }
};

TEST_F(ServeContentTest, WholeResourceWithItsHeaders) {
  auto r = get("/data.txt");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Digits());
  EXPECT_EQ(r.header.Get("Content-Length"), "100");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");

  auto page = get("/page");  // no extension: sniffed
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");

  // HEAD must announce the same length as GET and yet send no body.
  auto head = testhttp::fetch("HEAD", srv.base() + "/data.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "100");
  EXPECT_EQ(head.body, "");
}

// The digit at offset i is i % 10, so the last three bytes, 97 to 99, read "789". A range beyond
// the end gives 416 with the real size, while one that can't be parsed is ignored and the whole is
// sent.
TEST_F(ServeContentTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/100", "0123456789"},
      {"bytes=-3", 206, "bytes 97-99/100", "789"},
      {"bytes=98-", 206, "bytes 98-99/100", "89"},
      {"bytes=200-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=oops", 200, "", Digits()},
      {"bytes=0-99,0-99", 200, "", Digits()},  // more than the whole: the whole
  };
  for (const Case& c : cases) {
    auto r = get("/data.txt", {{"Range", c.range}});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
}

TEST_F(ServeContentTest, MultipleRangesAsMultipart) {
  auto r = get("/data.txt", {{"Range", "bytes=0-2, 95-"}});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.status, 206);
  std::string ct = r.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // The server picks the boundary, so the test takes it from the header and builds the expected
  // body around it.
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  std::string b = ct.substr(prefix.size());
  // The length covers the part headers and boundaries as well as the eight bytes of data.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-2/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n012" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 95-99/100\r\nContent-Type: text/plain; charset=utf-8" +
                        "\r\n\r\n56789\r\n--" + b + "--\r\n");
}

TEST_F(ServeContentTest, ConditionalRequests) {
  // One second apart, the smallest step an HTTP date can show. The resource was modified exactly
  // at same, so "not modified since same" holds and "not modified since earlier" doesn't.
  const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT", earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string name;
    testhttp::headerList headers;
    int status;
    std::string body;
  } cases[] = {
      {"not modified since", {{"If-Modified-Since", same}}, 304, ""},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, Digits()},
      {"unparsable date is ignored", {{"If-Modified-Since", "soon"}}, 200, Digits()},
      {"unmodified since", {{"If-Unmodified-Since", same}}, 200, Digits()},
      {"modified after", {{"If-Unmodified-Since", earlier}}, 412, ""},
      {"if-range date matches", {{"Range", "bytes=0-1"}, {"If-Range", same}}, 206, "01"},
      {"if-range date differs", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, Digits()},
  };
  for (const Case& c : cases) {
    auto r = get("/data.txt", c.headers);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 304) {
      // A 304 refers to the copy the client already has, so it doesn't describe a body.
      EXPECT_EQ(r.header.Get("Content-Type"), "") << c.name;
    }
  }

  // Entity tags, when the handler set one.
  EXPECT_EQ(get("/tagged", {{"If-None-Match", "W/\"x\", \"v1\""}}).status, 304);
  // The tag in the request differs from "v1", so the client's copy is out of date and the whole is
  // sent.
  EXPECT_EQ(get("/tagged", {{"If-None-Match", "\"v2\""}}).status, 200);
  EXPECT_EQ(get("/tagged", {{"If-Match", "\"v2\""}}).status, 412);
  // The star matches any existing resource, whatever its tag.
  EXPECT_EQ(get("/tagged", {{"If-Match", "*"}}).status, 200);
  EXPECT_EQ(get("/tagged", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}).status, 206);
  // If-Range needs a strong match, because parts of two versions must not be joined. A weak tag
  // never gives one, so the whole is sent, although If-None-Match would accept it.
  EXPECT_EQ(get("/tagged", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}).status, 200);
}

}  // namespace
