// `velmor files DIR` from the outside: a visitor of the public hostname gets the folder's
// listing and files through the conduit and the tunnel, and nothing from outside it.
#include <gtest/gtest.h>

#include "tests/e2e/targets.h"
#include "tests/rivirivevi/sharefixture.h"

namespace e2e {
namespace {

TEST(Files, AFolderThroughTheTunnel) {
  testshare::shareFixture share;
  Stack stack;
  auto v = stack.StartVelmor({"files", share.root()});
  auto online = WaitEvent(*v, "status:online");
  ASSERT_TRUE(online) << Dump(*v);
  const std::string host = (*online)["hostname"];
  EXPECT_EQ((*online)["forward_to"].get<std::string>().rfind("localhost:", 0), 0u) << online->dump();
  EXPECT_TRUE(v->WaitErr("serving files from " + share.root() + " on 127.0.0.1:")) << Dump(*v);
  auto visit = [&](const std::string& method, const std::string& path, const testhttp::headerList& h = {}) {
    return Visitor(stack, host, method, path, h);
  };

  // The listing: odd names shown as they are and linked encoded, the dotfile included.
  auto listing = visit("GET", "/");
  ASSERT_FALSE(listing.err) << listing.err.Message();
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
  struct entry {
    std::string href, name, content;
  } entries[] = {
      {"with%20space%20%231.txt", "with space #1.txt", "spaced"},
      {"./a:b.txt", "a:b.txt", "colon"},
      {"na%C3%AFve-%E6%97%A5%E6%9C%AC.txt", "na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.txt", "unicode"},
      {".hidden", ".hidden", "dot"},
  };
  for (const entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(listing.body.find("<a href=\"" + e.href + "\">" + e.name + "</a>"), std::string::npos) << listing.body;
    // A visitor following the link gets the file.
    std::string path = "/" + (e.href.rfind("./", 0) == 0 ? e.href.substr(2) : e.href);
    auto file = visit("GET", path);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, e.content);
  }

  // Canonical forms, the query kept.
  struct redirect {
    std::string path, location;
  } redirects[] = {{"/A", "A/"}, {"/sized?sort=name", "sized/?sort=name"}, {"/c.txt/", "../c.txt"}};
  for (const redirect& r : redirects) {
    auto got = visit("GET", r.path);
    EXPECT_EQ(got.status, 301) << r.path;
    EXPECT_EQ(got.header.Get("Location"), r.location) << r.path;
  }

  // Ranges, a condition on the modification time, HEAD.
  const std::string data = testshare::dataPattern(2000);
  auto one = visit("GET", "/data.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header.Get("Content-Range"), "bytes 100-199/2000");
  EXPECT_EQ(one.body, data.substr(100, 100));
  auto multi = visit("GET", "/data.bin", {{"Range", "bytes=0-9,1990-"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  const std::vector<std::string> parts = {
      "Content-Range: bytes 0-9/2000\r\n", "\r\n\r\n" + data.substr(0, 10) + "\r\n--",
      "Content-Range: bytes 1990-1999/2000\r\n", "\r\n\r\n" + data.substr(1990) + "\r\n--"};
  for (const std::string& part : parts) EXPECT_NE(multi.body.find(part), std::string::npos) << part;
  auto notModified = visit("GET", "/data.bin", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  auto head = visit("HEAD", "/data.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "2000");
  EXPECT_EQ(head.body, "");

  // Links that lead out and paths that climb: refused, never the outside file.
  for (const std::string target : {"/escape-link", "/abs-link", "/A/up/secret.txt", "/../outside/secret.txt",
                                   "/%2e%2e/outside/secret.txt"}) {
    std::string resp =
        RawVisit(stack, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.find(testshare::kSecret), std::string::npos) << target;
    bool refused = resp.rfind("HTTP/1.1 404 ", 0) == 0 || resp.rfind("HTTP/1.1 403 ", 0) == 0;
    EXPECT_TRUE(refused) << target << ": " << resp.substr(0, resp.find("\r\n"));
  }

  // Every exchange is reported.
  for (const std::string want : {"GET / 200", "GET /A 301", "GET /data.bin 206", "GET /data.bin 304",
                                 "HEAD /data.bin 200", "GET /escape-link 403"})
    EXPECT_TRUE(WaitRequest(*v, want, 10s)) << want << "\n" << Dump(*v);

  v->Signal(SIGTERM);
  ExpectOrderlyEnd(stack, *v, host);
}

}  // namespace
}  // namespace e2e
