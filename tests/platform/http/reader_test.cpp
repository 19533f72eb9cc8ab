// The HTTP/1.x message reader over plain byte streams.
#include <gtest/gtest.h>

#include <random>

#include "platform/http/reader.h"
#include "platform/http/writer.h"
#include "tests/support/bytes.h"

namespace {

using testbytes::Trickle;

// Returns what was read even when the read fails. Without err a failure counts against the test; a
// caller that expects one passes err and checks it itself.
std::string ReadBody(base::Reader& body, base::Error* err = nullptr) {
  std::string out;
  base::Error e = base::ReadAll(body, out);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.Message();
  return out;
}

// Drains what follows the last message, including bytes that br has already buffered, so a test
// can tell exactly where the reader stopped.
std::string Rest(base::BufferedReader& br) {
  std::string out;
  base::ReadAll(br, out);
  return out;
}

// The messages share one stream, and each body is read from the same br as the headers. A body has
// to be read to its end before the next ReadRequest, and a framing that is off by one byte shows
// up as a broken next message.
TEST(ReadRequest, PipelinedRequestsWithEveryFraming) {
  std::string stream =
      "GET /a?x=1 HTTP/1.1\r\nHost: example.test\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n\r\n"
      "POST /upload HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n"
      "\r\n"  // a stray line end between messages
      "OPTIONS * HTTP/1.0\r\n\r\n"
      "GET http://other.test:81/abs?q HTTP/1.1\r\nHost: ignored\r\n\r\n"
      "CONNECT tunnel.test:443 HTTP/1.1\r\nHost: tunnel.test:443\r\n\r\n";
  // Step 1 splits every line end and chunk size across reads, 3 cuts at shifting places, and 4096
  // fills the buffer as far as it goes.
  for (size_t step : {1, 3, 4096}) {
    Trickle src(stream, step);
    base::BufferedReader br(src, 64);  // smaller than some headers: lines span refills

    auto r1 = http::ReadRequest(br);
    ASSERT_FALSE(r1.err) << r1.err.Message();
    EXPECT_EQ(r1.value.method, "GET");
    EXPECT_EQ(r1.value.target, "/a?x=1");
    EXPECT_EQ(r1.value.url.RequestURI(), "/a?x=1");
    EXPECT_EQ(r1.value.host, "example.test");
    // Host is taken out of the fields and kept only in host, so it cannot appear twice with
    // different values.
    EXPECT_FALSE(r1.value.header.Has("Host"));
    EXPECT_EQ(r1.value.header.Get("x-forwarded-for"), "1.2.3.4, 5.6.7.8");
    // A request with neither framing header has no body; unlike a response, it never runs until
    // the connection closes.
    EXPECT_EQ(r1.value.contentLength, 0);
    EXPECT_FALSE(r1.value.close);
    EXPECT_EQ(ReadBody(*r1.value.body), "");

    auto r2 = http::ReadRequest(br);
    ASSERT_FALSE(r2.err) << r2.err.Message();
    EXPECT_EQ(r2.value.contentLength, 5);
    EXPECT_EQ(ReadBody(*r2.value.body), "hello");

    auto r3 = http::ReadRequest(br);
    ASSERT_FALSE(r3.err) << r3.err.Message();
    // -1 means that the length is unknown beforehand. The chunks of 4 and 5 bytes join to
    // "Wikipedia"; the ";ext=1" behind the first size is ignored.
    EXPECT_EQ(r3.value.contentLength, -1);
    EXPECT_EQ(r3.value.transferEncoding, std::vector<std::string>{"chunked"});
    EXPECT_EQ(ReadBody(*r3.value.body), "Wikipedia");

    // Getting here takes two skips: reading the chunked body also consumed its trailer, and the
    // stray line end before OPTIONS is passed over.
    auto r4 = http::ReadRequest(br);
    ASSERT_FALSE(r4.err) << r4.err.Message();
    EXPECT_EQ(r4.value.method, "OPTIONS");
    EXPECT_EQ(r4.value.url.RequestURI(), "*");
    EXPECT_EQ(r4.value.protoMinor, 0);
    EXPECT_TRUE(r4.value.close);  // HTTP/1.0 without keep-alive

    auto r5 = http::ReadRequest(br);
    ASSERT_FALSE(r5.err) << r5.err.Message();
    // A target in absolute form is split: the path and query remain as the request URI, and its
    // authority wins over the Host field, which says "ignored".
    EXPECT_EQ(r5.value.url.RequestURI(), "/abs?q");
    EXPECT_EQ(r5.value.host, "other.test:81");

    auto r6 = http::ReadRequest(br);
    ASSERT_FALSE(r6.err) << r6.err.Message();
    EXPECT_EQ(r6.value.method, "CONNECT");
    EXPECT_EQ(r6.value.host, "tunnel.test:443");

    // A stream that ends between two messages gives ErrEOF, which callers can tell from the
    // ErrUnexpectedEOF of a message cut short.
    auto end = http::ReadRequest(br);
    EXPECT_EQ(end.err, base::ErrEOF()) << end.err.Message();
  }
}

TEST(ReadRequest, UnreadBodyCanBeSkipped) {
  Trickle src(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  base::BufferedReader br(src);
  for (const char* want : {"/a", "/b", "/c"}) {
    auto r = http::ReadRequest(br);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.target, want);
    // Skipping has to consume the body exactly. If the ten digits of the first one stayed behind,
    // the next ReadRequest would take "0123456789POST" for a method.
    EXPECT_FALSE(http::DiscardBody(*r.value.body));
  }
}

TEST(ReadRequest, HeaderDetails) {
  // The Connection line ends in a bare line feed, which is accepted as a line end just like CR LF.
  Trickle src(
      "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: first\r\n  second\r\nX-Empty:\r\nx-lower:  padded \t\r\n"
      "Connection: keep-alive, close\n\r\n");
  base::BufferedReader br(src);
  auto r = http::ReadRequest(br);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The line break and the two spaces of the continuation line become a single space.
  EXPECT_EQ(r.value.header.Get("X-Folded"), "first second");
  // Has is needed here, because an empty value and a missing field would look alike through Get.
  EXPECT_TRUE(r.value.header.Has("X-Empty"));
  EXPECT_EQ(r.value.header.Get("X-Lower"), "padded");
  // Index 2 because Host is no longer among the fields, which leaves X-Folded, X-Empty and
  // X-Lower. The name is stored in canonical case although it arrived as "x-lower".
  EXPECT_EQ(r.value.header.Fields()[2].name, "X-Lower");
  EXPECT_TRUE(r.value.close);
}

TEST(ReadRequest, BothFramingsMeansChunkedAndNoReuse) {
  Trickle src(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\n\r\n");
  base::BufferedReader br(src);
  auto r = http::ReadRequest(br);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Chunked framing wins: by the Content-Length of 3 the body would have been "2\r\n".
  EXPECT_EQ(ReadBody(*r.value.body), "ok");
  // Two framings that disagree leave doubt about where the message ends, so the connection is not
  // reused, and Content-Length is removed so that code passing the header on does not repeat the
  // conflict.
  EXPECT_TRUE(r.value.close);
  EXPECT_FALSE(r.value.header.Has("Content-Length"));
}

TEST(ReadRequest, RejectsMalformed) {
  using Kind = http::BadMessageError::Kind;
  struct Case {
    std::string input;
    Kind kind;
  };
  // Most inputs carry no Host, but that alone is no error for this reader, as the accepted request
  // at the end of the test shows. The length of twenty nines exceeds 64 bits and has to be
  // refused, not wrapped. The last input shows that the tolerance for blank lines before a request
  // has a limit.
  const Case cases[] = {
      {"GET /\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1 extra\r\n\r\n", Kind::Malformed},
      {"GET  / HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"G(T / HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/2.0\r\n\r\n", Kind::Malformed},
      {"GET / FTP/1.1\r\n\r\n", Kind::Malformed},
      {"GET relative HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nName : x\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\n continuation-first\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Kind::Malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Kind::Malformed},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", Kind::UnsupportedEncoding},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Kind::UnsupportedEncoding},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::Malformed},
      {"CONNECT user@h:1 HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"CONNECT h:1/path HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"\r\n\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", Kind::Malformed},
  };
  for (const auto& c : cases) {
    Trickle src(c.input);
    base::BufferedReader br(src);
    auto r = http::ReadRequest(br);
    ASSERT_TRUE(r.err) << c.input;
    // As yields null for an error of another type, so an input that failed merely because the
    // stream ended would not pass.
    const auto* bad = base::As<http::BadMessageError>(r.err);
    ASSERT_NE(bad, nullptr) << c.input << " -> " << r.err.Message();
    EXPECT_EQ(bad->kind(), c.kind) << c.input;
  }
  // Agreeing repeated lengths are one length.
  Trickle same("POST / HTTP/1.1\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok");
  base::BufferedReader br(same);
  auto r = http::ReadRequest(br);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadBody(*r.value.body), "ok");
}

TEST(ReadRequest, OversizedHeaderIsBounded) {
  // The limit covers the header as a whole. Each line of manyFields is about 19 bytes, far below
  // 1024, but the hundred together come to 1890.
  http::ReadLimits lim{1024};
  const std::string longLine = "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
  manyFields += "\r\n";
  // A header line that never ends: must fail without reading the whole stream.
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'x');
  for (const std::string& in : {longLine, manyFields, endless}) {
    Trickle src(in, 512);
    base::BufferedReader br(src);
    auto r = http::ReadRequest(br, lim);
    ASSERT_TRUE(r.err);
    const auto* bad = base::As<http::BadMessageError>(r.err);
    ASSERT_NE(bad, nullptr) << r.err.Message();
    EXPECT_EQ(bad->kind(), http::BadMessageError::Kind::HeaderTooLarge);
    // Rest also returns what br still holds, so consumed counts just the bytes the reader took
    // out. The bound is 9216 bytes, and of the three inputs only the endless one, over a mebibyte
    // long, is larger than that.
    size_t consumed = in.size() - Rest(br).size();
    EXPECT_LT(consumed, 1024u + 8192u) << "read too far past the limit";
  }
}

TEST(ReadRequest, TruncatedStreams) {
  struct Case {
    std::string input;
    bool headerFails;  // else the body fails
  };
  // The body cases stop inside the counted data, inside a chunk, right after a chunk's data and
  // before the blank line that ends the trailer. In the last one the zero chunk has arrived, yet
  // the body is still incomplete.
  const Case cases[] = {
      {"GET / HT", true},
      {"GET / HTTP/1.1\r\nHost: h\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n", false},
  };
  for (const auto& c : cases) {
    Trickle src(c.input);
    base::BufferedReader br(src);
    auto r = http::ReadRequest(br);
    if (c.headerFails) {
      // Plain ErrEOF would be wrong here, since some bytes of a message had already arrived.
      EXPECT_EQ(r.err, base::ErrUnexpectedEOF()) << c.input << ": " << r.err.Message();
      continue;
    }
    ASSERT_FALSE(r.err) << c.input;
    base::Error e;
    ReadBody(*r.value.body, &e);
    EXPECT_EQ(e, base::ErrUnexpectedEOF()) << c.input << ": " << e.Message();
  }
}

TEST(ReadRequest, BadChunkedBodies) {
  // In order: a size that is not hexadecimal, an empty size line, a size of 17 hex digits that
  // does not fit in 64 bits, data followed by "XY" where the line end belongs, and a trailer line
  // without a colon.
  for (const char* chunks : {"zz\r\n", "\r\n", "1234567890abcdef0\r\n", "2\r\nabXY0\r\n\r\n",
                             "1\r\na\r\n0\r\nbad trailer\r\n\r\n"}) {
    Trickle src(std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + chunks);
    base::BufferedReader br(src);
    auto r = http::ReadRequest(br);
    // The header is fine in each case; chunks are decoded only as the body is read, so the error
    // appears there.
    ASSERT_FALSE(r.err);
    base::Error e;
    ReadBody(*r.value.body, &e);
    EXPECT_NE(base::As<http::BadMessageError>(e), nullptr) << chunks << ": " << e.Message();
  }
}

TEST(ReadResponse, FramingByMethodAndStatus) {
  struct Case {
    const char* name;
    std::string method;
    std::string input;  // one response, then "NEXT"
    int status;
    std::string body;
  };
  // The lengths given for HEAD, 204 and 304 describe no bytes on the wire; honouring the 10 would
  // swallow "NEXT". The CONNECT reply has no length and would otherwise run until close. The
  // interim 100 and 103 are skipped, so the caller gets the 201.
  const Case cases[] = {
      {"content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", 200, "abc"},
      {"chunked with trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\nExpires: never\r\n\r\nNEXT",
       200, "abcd"},
      {"head with length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\nNEXT", 200, ""},
      {"head chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nNEXT", 200, ""},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\nNEXT", 204, ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\nNEXT", 304, ""},
      {"interim then final", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokNEXT",
       201, "ok"},
      {"connect 200", "CONNECT", "HTTP/1.1 200 Connection established\r\n\r\nNEXT", 200, ""},
      {"zero length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT", 200, ""},
  };
  for (const auto& c : cases) {
    Trickle src(c.input);
    base::BufferedReader br(src);
    // The request's method has to be passed in, because the same header means a body after GET and
    // none after HEAD.
    auto r = http::ReadResponse(br, c.method);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.value.statusCode, c.status) << c.name;
    EXPECT_EQ(ReadBody(*r.value.body), c.body) << c.name;
    // "NEXT" still being whole proves that the body ended on the right byte, which the body text
    // alone would not show.
    EXPECT_EQ(Rest(br), "NEXT") << c.name;
  }
}

TEST(ReadResponse, SwitchingProtocolsLeavesTunnelBytes) {
  // The length 19 is given because the string begins with a zero byte, at which a plain C string
  // would end.
  std::string tunnel("\x00\x01\x00\x02 tunnel bytes \xff", 19);
  // The Content-Length of 5 has no effect on a 101; taken at its word, it would cost the tunnel
  // its first five bytes.
  std::string in = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n"
                   "X-Velmor-Pub: abc\r\nContent-Length: 5\r\n\r\n" + tunnel;
  Trickle src(in, 4096);  // the reply and the tunnel bytes arrive in one read
  base::BufferedReader br(src);
  auto r = http::ReadResponse(br, "POST");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.statusCode, 101);
  EXPECT_EQ(r.value.header.Get("x-velmor-pub"), "abc");
  std::string limited;
  EXPECT_FALSE(base::ReadAll(*r.value.body, limited, 4096));
  EXPECT_EQ(limited, "");
  // All 19 bytes are already in br, so whoever takes over the connection has to drain br before
  // reading from the connection itself.
  EXPECT_EQ(br.Buffered(), tunnel.size());
  EXPECT_EQ(Rest(br), tunnel);
}

TEST(ReadResponse, ReadUntilClose) {
  // No length, an HTTP/1.0 reply without one, and a transfer coding that does not end in chunked
  // all leave the close as the only end mark. A request with the same gzip coding is refused
  // instead, since its sender still waits for an answer.
  for (const char* in : {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of the rest",
                         "HTTP/1.0 200 OK\r\n\r\nall of the rest",
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nall of the rest"}) {
    Trickle src(in);
    base::BufferedReader br(src);
    auto r = http::ReadResponse(br, "GET");
    ASSERT_FALSE(r.err) << in;
    // The end of the connection marks the end of the body, so no further message can follow on it.
    EXPECT_TRUE(r.value.close);
    EXPECT_EQ(r.value.contentLength, -1);
    EXPECT_EQ(ReadBody(*r.value.body), "all of the rest") << in;
  }
}

TEST(ReadResponse, StatusLines) {
  struct Case {
    std::string line;
    int code;
    std::string status;
  };
  // A missing or empty reason is filled in from the code, while one that was sent is kept, even if
  // it is not the usual text, as for 429.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden", 403, "403 Forbidden"},
      {"HTTP/1.1 403", 403, "403 Forbidden"},
      {"HTTP/1.1 403 ", 403, "403 Forbidden"},
      {"HTTP/1.1 429 Slow down please", 429, "429 Slow down please"},
      {"HTTP/1.0 599 Custom", 599, "599 Custom"},
  };
  for (const auto& c : cases) {
    Trickle src(c.line + "\r\nContent-Length: 0\r\n\r\n");
    base::BufferedReader br(src);
    auto r = http::ReadResponse(br, "GET");
    ASSERT_FALSE(r.err) << c.line << ": " << r.err.Message();
    EXPECT_EQ(r.value.statusCode, c.code);
    EXPECT_EQ(r.value.status, c.status);
  }
  // A code needs exactly three digits and a value of at least 100, so "20", "2000" and "099" all
  // fail. "HTTP/2" fails for lacking a minor version.
  for (const char* bad : {"HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 abc OK", "HTTP/1.1", "HTTP/2 200 OK",
                          "SSH-2.0-OpenSSH_9.2", "HTTP/1.1 099 Low"}) {
    Trickle src(std::string(bad) + "\r\n\r\n");
    base::BufferedReader br(src);
    auto r = http::ReadResponse(br, "GET");
    EXPECT_NE(base::As<http::BadMessageError>(r.err), nullptr) << bad << ": " << r.err.Message();
  }
}

TEST(MessageReader, GarbageNeverCrashesNorRunsAway) {
  // Random bytes, and valid messages with random bytes flipped, through both readers.
  std::mt19937 rng(12345);
  const std::string seeds[] = {
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
  };
  // Every third round, 1000 in all, uses up to 299 random bytes, possibly none. The other 2000
  // overwrite one to four bytes of a valid message, which gets further into the parser than pure
  // noise.
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    if (i % 3 == 0) {
      in.resize(rng() % 300);
      for (char& c : in) c = static_cast<char>(rng());
    } else {
      in = seeds[rng() % 3];
      for (int k = 0, n = 1 + rng() % 4; k < n; ++k) in[rng() % in.size()] = static_cast<char>(rng());
    }
    for (int which = 0; which < 2; ++which) {
      // Pieces of 1 to 7 bytes and buffers of 16 to 79 vary where lines and chunks are split.
      Trickle src(in, 1 + rng() % 7);
      base::BufferedReader br(src, 16 + rng() % 64);
      http::ReadLimits lim{256};
      if (which == 0) {
        auto r = http::ReadRequest(br, lim);
        // The body is drained because its decoder runs only while it is read. The result is not
        // checked: an error is as good as success, and the test asks only that the call returns.
        if (!r.err) http::DiscardBody(*r.value.body);
      } else {
        auto r = http::ReadResponse(br, "GET", lim);
        if (!r.err) http::DiscardBody(*r.value.body);
      }
    }
  }
}

TEST(WriteRequest, WireFormAndRoundTrip) {
  auto req = http::NewRequest("DELETE", "https://conduit.test:443/api/register");
  ASSERT_FALSE(req.err);
  req.value.header.Set("Content-Type", "application/json");
  // The JSON text is 16 bytes long, which is the Content-Length expected below.
  req.value.SetBody("{\"hostname\":\"x\"}");
  auto head = http::RequestHead(req.value);
  ASSERT_FALSE(head.err);
  // The port 443 stays in Host because the URL spelled it out, although it is the default for
  // https.
  EXPECT_EQ(head.value,
            "DELETE /api/register HTTP/1.1\r\nHost: conduit.test:443\r\nContent-Type: application/json\r\n"
            "Content-Length: 16\r\n\r\n");

  auto post = http::NewRequest("POST", "http://h/p?q=1");
  ASSERT_FALSE(post.err);
  // Asking to close adds the Connection field. The POST has no body and still says
  // "Content-Length: 0", so the receiver need not guess.
  post.value.close = true;
  EXPECT_EQ(http::RequestHead(post.value).value,
            "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // With true as second argument the request line carries the whole URL, the form a forward proxy
  // expects. The first 26 characters reach just past "HTTP/1".
  EXPECT_EQ(http::RequestHead(post.value, true).value.substr(0, 26), "POST http://h/p?q=1 HTTP/1");

  // A streamed body of unknown length goes chunked and reads back whole.
  auto chunked = http::NewRequest("PUT", "http://h/up");
  ASSERT_FALSE(chunked.err);
  // The source hands out at most 777 bytes at a time, which does not divide 10000, so the chunks
  // cannot all be of one size that happens to fit.
  chunked.value.SetBody(std::make_shared<Trickle>(std::string(10000, 'z'), 777), -1);
  // Collects all output in memory and reports each write as complete, so an error from
  // WriteRequest comes from the request and not from the sink.
  struct Sink : base::Writer {
    std::string s;
    base::IOResult Write(base::ConstBytes p) override {
      s.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {p.size(), {}};
    }
  } sink;
  ASSERT_FALSE(http::WriteRequest(sink, chunked.value));
  Trickle back(sink.s, 100);
  base::BufferedReader br(back);
  auto parsed = http::ReadRequest(br);
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  EXPECT_EQ(parsed.value.method, "PUT");
  EXPECT_EQ(ReadBody(*parsed.value.body), std::string(10000, 'z'));

  // A header that would split the message is refused; so is a body shorter than declared.
  auto evil = http::NewRequest("GET", "http://h/");
  // Written out as it stands, this value would end its line and make "Injected: 1" a header field
  // of its own.
  evil.value.header.Set("X", "a\r\nInjected: 1");
  EXPECT_TRUE(http::RequestHead(evil.value).err);
  auto shortBody = http::NewRequest("POST", "http://h/");
  // The source ends after 3 of the 10 declared bytes. Reporting success would leave the receiver
  // waiting for the other 7, or taking them from the next message.
  shortBody.value.SetBody(std::make_shared<Trickle>("abc"), 10);
  Sink s2;
  EXPECT_TRUE(http::WriteRequest(s2, shortBody.value));
}

}  // namespace
