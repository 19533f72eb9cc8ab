// The test conduit against a small client made of the wire and platform pieces.
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/mux/errors.h"
#include "tests/testpeers/conduit/client.h"
#include "wire/mintproof.h"
#include "wire/proto.h"

namespace conduittest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Blocks until the conduit opens a stream. EXPECT lets the function return after a failure, so
// callers assert the stream before using it.
mux::StreamPtr Accept(mux::Session& s) {
  auto [stream, err] = s.AcceptStream();
  EXPECT_FALSE(err) << err.Message();
  return stream;
}

// Registers step by step instead of through Connect, so the reply headers can be checked before
// the session starts. The empty name makes the conduit pick one.
TEST(Conduit, UpgradeCarriesVisitorsByHostWithTheNoticeFirst) {
  TestConduit conduit;
  Control(*conduit, R"({"notice": {"severity": 2, "text": "traffic is inspected"}})");
  TestClient client(*conduit, conduit.clients.Issue("alice"));

  auto [up, err] = client.Register("");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(up.status, 101) << up.body;
  EXPECT_EQ(up.tlsGroup, "X25519MLKEM768");
  std::string host = up.header.Get("X-Assigned-Hostname");
  EXPECT_TRUE(std::regex_match(host, std::regex("[a-z0-9]{10}\\.tunnel\\.test"))) << host;
  EXPECT_FALSE(up.header.Has("X-Portal-URL"));
  EXPECT_FALSE(up.header.Has("X-Velmor-Dns-Verify"));
  auto [session, serr] = up.Start();
  ASSERT_FALSE(serr) << serr.Message();

  // Two pipelined requests, the Host in another case and with a port: routed by the
  // first, and both passed on untouched.
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string request = "GET /one HTTP/1.1\r\nHost: " + upper + ":8080\r\n\r\n" +
                              "GET /two HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
                               "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
  std::string got;
  // The visitor needs its own thread because Visit returns only at the conduit's close, which
  // waits for this test to answer. got is read after the join and not before.
  std::thread visitor([&] { got = Visit(conduit->VisitorAddr(), request); });
  mux::StreamPtr stream = Accept(*session);
  ASSERT_TRUE(stream);
  // Reading the length of both requests from one stream proves the second was not routed by its
  // own Host.
  Arrival a = ReadArrival(*stream, request.size());
  EXPECT_EQ(a.severity, 2);
  EXPECT_EQ(a.text, "traffic is inspected");
  EXPECT_EQ(a.bytes, request);
  base::WriteString(*stream, response);
  // Closing the stream is what lets the conduit close the visitor's connection and so ends Visit.
  stream->Close();
  visitor.join();
  EXPECT_EQ(got, response);

  json st = State(*conduit);
  ASSERT_EQ(st["tunnels"].size(), 1u);
  EXPECT_EQ(st["tunnels"][0]["hostname"], host);
  EXPECT_EQ(st["tunnels"][0]["client"], "alice");
  // Two requests count as one stream, since streams follow visitor connections and not requests.
  EXPECT_EQ(st["tunnels"][0]["streams"], 1);
  EXPECT_EQ(st["registrations"][0]["status"], 101);
}

// Sends a request in two parts with an interim answer between them, then half-closes, so each
// direction has to keep working on its own.
TEST(Conduit, RawBytesPassBothWaysWithContinueAndLargeBodies) {
  TestConduit conduit;
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  std::string host;
  mux::SessionPtr session = client.Connect("bulk.example.test", &host);
  ASSERT_TRUE(session);
  EXPECT_EQ(host, "bulk.example.test");

  // 3 << 20 is 3,145,728 bytes up and 5 << 20 is 5,242,880 down; at 16,384 bytes per buffer the
  // visitor needs at least 320 reads for the download.
  const std::string body = Pattern(3 << 20, 1);
  const std::string head = "PUT /upload HTTP/1.1\r\nHost: bulk.example.test\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string download = Pattern(5 << 20, 2);
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n";

  std::string gotInterim, gotFinal;
  std::thread visitor([&] {
    Visitor v(conduit->VisitorAddr());
    v.Send(head);
    gotInterim = v.Read(interim.size());  // only then the body, as a careful client does
    v.Send(body);
    v.CloseWrite();
    gotFinal = v.ReadAll();
  });
  mux::StreamPtr stream = Accept(*session);
  ASSERT_TRUE(stream);
  Arrival a = ReadArrival(*stream, head.size());
  // Without a configured notice the stream still begins with one, of severity 0 and no text.
  EXPECT_EQ(a.severity, 0);
  EXPECT_EQ(a.text, "");
  EXPECT_EQ(a.bytes, head);
  // This must come before reading the body: the visitor holds the body back until it has these 25
  // bytes, so the reverse order would leave both sides waiting.
  base::WriteString(*stream, interim);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes, which EXPECT_EQ would
  // do.
  EXPECT_TRUE(ReadN(*stream, body.size()) == body);
  // The visitor's half-close arrives as the end of the stream.
  uint8_t extra;
  EXPECT_TRUE(base::Is(stream->Read(base::Bytes(&extra, 1)).err, base::ErrEOF()));
  base::WriteString(*stream, final + download);
  stream->Close();
  visitor.join();
  EXPECT_EQ(gotInterim, interim);
  EXPECT_TRUE(gotFinal == final + download) << "got " << gotFinal.size() << " bytes";
}

TEST(Conduit, VisitorsWithoutATunnelGetAPage) {
  TestConduit conduit;
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  // A live tunnel is kept open, so the 404 shows that the conduit does not hand unknown hosts to
  // some tunnel it has.
  mux::SessionPtr session = client.Connect("live.test");
  ASSERT_TRUE(session);

  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"unknown host", "GET / HTTP/1.1\r\nHost: nobody.tunnel.test\r\n\r\n"},
      {"no host", "GET / HTTP/1.0\r\n\r\n"},
      {"host with markup", "GET / HTTP/1.1\r\nHost: <b>x</b>\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // No thread is needed, as the conduit answers these visitors itself and no stream opens.
    std::string got = Visit(conduit->VisitorAddr(), c.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << c.name << ": " << got;
    EXPECT_EQ(got.find("<b>"), std::string::npos) << c.name;
  }
  EXPECT_EQ(State(*conduit)["counters"]["unrouted"], 3);
}

TEST(Conduit, CoalescedReplySharesItsRecordWithTheFirstFrame) {
  TestConduit conduit;
  Control(*conduit, R"({"coalesce_first_frame": true})");
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  auto [up, err] = client.Register("first.test");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(up.status, 101);
  // One encrypted frame (length, ping header, tag) came in with the reply.
  EXPECT_EQ(up.bufferedAfterReply, 2u + 12u + 16u);
  auto [session, serr] = up.Start();
  ASSERT_FALSE(serr) << serr.Message();

  // Later frames decrypt only if that first one was read in order.
  std::string got;
  std::thread visitor([&] { got = Visit(conduit->VisitorAddr(), "GET / HTTP/1.1\r\nHost: first.test\r\n\r\n"); });
  mux::StreamPtr stream = Accept(*session);
  ASSERT_TRUE(stream);
  // Ten bytes are just GET / HTTP; the result goes unchecked because what matters here is that the
  // notice and the start of the request decrypt.
  ReadArrival(*stream, 10);
  base::WriteString(*stream, "HTTP/1.1 204 No Content\r\n\r\n");
  stream->Close();
  visitor.join();
  EXPECT_EQ(got, "HTTP/1.1 204 No Content\r\n\r\n");
}

// One conduit serves the cases in turn. An empty refuse object gives the plain 409, and each case
// sets its refusal anew because a registration uses it up.
TEST(Conduit, RefusalSwitches) {
  struct Case {
    const char* name;
    const char* control;
    int status;
    std::string registerError;  // empty: the header must be absent
    std::string portalURL;
    std::string body;
  } cases[] = {
      {"hostname in use", R"({"refuse": {}})", 409, "", "", ""},
      {"connection limit", R"({"refuse": {"status": 429, "portal_url": "https://portal.test/plan", "body": "limit of 1 reached"}})",
       429, "", "https://portal.test/plan", "limit of 1 reached"},
      {"conduit refusal", R"({"refuse": {"status": 403, "register_error": "suspended", "body": "account suspended"}})",
       403, "suspended", "", "account suspended"},
      {"middlebox", R"({"refuse": {"status": 403, "body": "<h1>blocked</h1>"}})", 403, "", "", "<h1>blocked</h1>"},
  };
  TestConduit conduit;
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control(*conduit, c.control);
    auto [up, err] = client.Register("");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(up.status, c.status);
    // Has is needed beside Get, which is compared with an empty string here even when the header
    // is missing.
    EXPECT_EQ(up.header.Has("X-Velmor-Register-Error"), !c.registerError.empty());
    EXPECT_EQ(up.header.Get("X-Velmor-Register-Error"), c.registerError);
    EXPECT_EQ(up.header.Get("X-Portal-URL"), c.portalURL);
    EXPECT_EQ(up.body, c.body);
    EXPECT_FALSE(up.header.Has("X-Velmor-Pub"));
    // One refusal only: the next registration goes through.
    auto [next, nerr] = client.Register("");
    ASSERT_FALSE(nerr) << nerr.Message();
    EXPECT_EQ(next.status, 101);
  }
}

TEST(Conduit, RefusesTheNextNThenAccepts) {
  TestConduit conduit;
  Control(*conduit, R"({"refuse": {"count": 2, "status": 503, "register_error": "busy"}})");
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  // The count of 2 covers the first two registrations; the third gets the same name, so the
  // refusals did not claim it.
  for (int want : {503, 503, 101}) {
    auto [up, err] = client.Register("again.test");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(up.status, want);
  }
  json counters = State(*conduit)["counters"];
  EXPECT_EQ(counters["refused"], 2);
  EXPECT_EQ(counters["accepted"], 1);
}

// The conduit answers 101 in each mode, so the difference shows only when Start checks the three
// headers.
TEST(Conduit, HandshakeSwitches) {
  struct Case {
    const char* mode;
    bool headers;
    std::string wantError;  // empty: the handshake checks out
  } cases[] = {
      {"normal", true, ""},
      {"none", false, "conduit did not return a signed encryption handshake"},
      {"wrong_key", true, "handshake signature"},
      {"other_name", true, "verify conduit certificate for \"conduit.test\""},
  };
  TestConduit conduit;
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Control(*conduit, std::string(R"({"handshake": ")") + c.mode + "\"}");
    auto [up, err] = client.Register("");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(up.status, 101);
    EXPECT_EQ(up.header.Has("X-Velmor-Pub"), c.headers);
    EXPECT_EQ(up.header.Has("X-Velmor-Pub-Sig"), c.headers);
    EXPECT_EQ(up.header.Has("X-Velmor-Chain"), c.headers);
    auto [session, serr] = up.Start();
    if (c.wantError.empty()) {
      EXPECT_FALSE(serr) << serr.Message();
    } else {
      ASSERT_TRUE(serr);
      EXPECT_NE(serr.Message().find(c.wantError), std::string::npos) << serr.Message();
    }
  }
}

TEST(Conduit, APIKeyIsCheckedWhenConfigured) {
  testconduit::Options opts;
  opts.apiKeys = {"vk_test_good"};
  TestConduit conduit(opts);
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  struct Case {
    std::string key;
    int status;
  } cases[] = {{"", 401}, {"vk_test_bad", 401}, {"vk_test_good", 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto [up, err] = client.Register("", c.key);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(up.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(up.header.Get("X-Velmor-Register-Error"), "invalid_api_key");
      EXPECT_EQ(up.body, "invalid API key");
    }
  }
  // The record tells whether a key came, never the key itself.
  std::string state = conduit->StateJSON();
  // Both keys that were tried begin with vk_test, so one search covers the refused and the
  // accepted one.
  EXPECT_EQ(state.find("vk_test"), std::string::npos);
  // Entry 1 is the second case, the wrong key: entries follow the order of registration, and a
  // refused key still counts as sent.
  EXPECT_EQ(json::parse(state)["registrations"][1]["api_key"], true);
}

TEST(Conduit, ReplyHeaderSwitches) {
  TestConduit conduit;
  Control(*conduit,
          R"({"dns_verify": true, "portal_url": "https://portal.test/connect?hostname=localhost", "assigned_hostname": "localhost"})");
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  auto [up, err] = client.Register("");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(up.status, 101);
  EXPECT_EQ(up.header.Get("X-Velmor-Dns-Verify"), "1");
  EXPECT_EQ(up.header.Get("X-Portal-URL"), "https://portal.test/connect?hostname=localhost");
  EXPECT_EQ(up.header.Get("X-Assigned-Hostname"), "localhost");
  auto [session, serr] = up.Start();
  ASSERT_FALSE(serr) << serr.Message();
  // The tunnel is reached by the name it was given.
  std::thread visitor([&] { Visit(conduit->VisitorAddr(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"); });
  mux::StreamPtr stream = Accept(*session);
  ASSERT_TRUE(stream);
  stream->Close();
  visitor.join();

  // An empty name sends no header at all.
  Control(*conduit, R"({"reset": true, "assigned_hostname": ""})");
  auto [bare, berr] = client.Register("");
  ASSERT_FALSE(berr) << berr.Message();
  EXPECT_EQ(bare.status, 101);
  EXPECT_FALSE(bare.header.Has("X-Assigned-Hostname"));
  EXPECT_FALSE(bare.header.Has("X-Velmor-Dns-Verify"));
}

TEST(Conduit, BadControlChangesNothing) {
  TestConduit conduit;
  std::string before = State(*conduit)["switches"].dump();
  // The first document has a valid switch ahead of an unknown one, so applying entries one at a
  // time would show in the state. Severity 256 is one above what eight bits hold.
  for (const char* body : {R"({"dns_verify": true, "bogus": 1})", R"({"handshake": "sloppy"})",
                           R"({"notice": {"severity": 256}})", R"({"refuse": {"status": "409"}})", "[]", "{"}) {
    // Calls the conduit directly because the Control helper fails the test on a refusal; a true
    // value here is an error.
    EXPECT_TRUE(conduit->Control(body)) << body;
  }
  EXPECT_EQ(State(*conduit)["switches"].dump(), before);
}

TEST(Conduit, DroppingSessionsEndsThemAndTheSameClientMayComeBack) {
  TestConduit conduit;
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  mux::SessionPtr session = client.Connect("drop.test");
  ASSERT_TRUE(session);
  Control(*conduit, R"({"drop_sessions": true})");
  // Waiting until the session has ended on this side keeps the checks below from racing with the
  // drop.
  session->Wait();
  EXPECT_TRUE(session->IsClosed());
  EXPECT_TRUE(Visit(conduit->VisitorAddr(), "GET / HTTP/1.1\r\nHost: drop.test\r\n\r\n").starts_with("HTTP/1.1 404"));

  mux::SessionPtr again = client.Connect("drop.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(State(*conduit)["counters"]["sessions_dropped"], 1);
}

TEST(Conduit, IgnoredPingsLetTheClientKeepAliveTimeOut) {
  TestConduit conduit;
  Control(*conduit, R"({"ignore_pings": true})");
  TestClient client(*conduit, conduit.clients.Issue("alice"));
  auto [up, err] = client.Register("quiet.test");
  ASSERT_FALSE(err) << err.Message();
  // Start is called by hand because Connect takes no session settings. The short limits make the
  // missing ping answers end the session soon.
  mux::Config cfg;
  cfg.keepAliveInterval = 50ms;
  cfg.connectionWriteTimeout = 300ms;
  cfg.logOutput = [](const std::string&) {};
  auto [session, serr] = up.Start(cfg);
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_TRUE(base::Is(session->Wait(), mux::ErrKeepAliveTimeout()));
  // More than one ping may go out before the timeout, so only a lower bound is fixed.
  EXPECT_GE(State(*conduit)["counters"]["pings_ignored"], 1);
}

TEST(Conduit, DeregisterReleasesOnlyForTheSameCertificate) {
  TestConduit conduit;
  TestClient owner(*conduit, conduit.clients.Issue("alice"));
  TestClient other(*conduit, conduit.clients.Issue("mallory"));
  mux::SessionPtr session = owner.Connect("keep.test");
  ASSERT_TRUE(session);

  auto [taken, terr] = other.Register("keep.test");
  ASSERT_FALSE(terr) << terr.Message();
  EXPECT_EQ(taken.status, 409);

  auto [s1, e1] = other.Deregister("keep.test");
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(s1, 403);
  // Still routed after the foreign attempt.
  std::thread visitor([&] { Visit(conduit->VisitorAddr(), "GET / HTTP/1.1\r\nHost: keep.test\r\n\r\n"); });
  mux::StreamPtr stream = Accept(*session);
  ASSERT_TRUE(stream);
  stream->Close();
  visitor.join();

  // Upper case must release the same tunnel; the record below shows the name as keep.test.
  auto [s2, e2] = owner.Deregister("KEEP.test");
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(s2, 200);
  // A release also ends the running session, and Wait returns once that has reached the client.
  session->Wait();
  EXPECT_TRUE(Visit(conduit->VisitorAddr(), "GET / HTTP/1.1\r\nHost: keep.test\r\n\r\n").starts_with("HTTP/1.1 404"));
  auto [s3, e3] = owner.Deregister("keep.test");
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_NE(s3, 200);

  // Released, the name is free for anyone.
  auto [mine, merr] = other.Register("keep.test");
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(mine.status, 101);

  json deletes = State(*conduit)["deletes"];
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(deletes[0]["client"], "mallory");
  EXPECT_EQ(deletes[0]["status"], 403);
  EXPECT_EQ(deletes[1]["hostname"], "keep.test");
  EXPECT_EQ(deletes[1]["status"], 200);
}

TEST(Conduit, MintTokenNeedsAFreshProofForThePresentedCertificate) {
  TestConduit conduit;
  net::Certificate alice = conduit.clients.Issue("alice");
  net::Certificate bob = conduit.clients.Issue("bob");
  TestClient client(*conduit, alice);
  auto now = std::chrono::system_clock::now();
  // Signs for the time given by the caller, so the same helper makes fresh and stale proofs. The
  // proof covers the first certificate of the chain.
  auto proof = [](const net::Certificate& c, std::chrono::system_clock::time_point at) {
    auto [p, err] = wire::NewMintProof(*c.key, c.chain.front().DER(), at);
    EXPECT_FALSE(err) << err.Message();
    return wire::MintTokenRequest{p.certPEM, p.seconds, p.signature};
  };
  // The time is moved by a second but the signature kept, so the proof is still recent and only
  // the signature can fail.
  wire::MintTokenRequest badSig = proof(alice, now);
  badSig.Timestamp += 1;  // signed for another second

  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"fresh proof", proof(alice, now).Marshal(), 200},
      {"bad signature", badSig.Marshal(), 401},
      {"stale", proof(alice, now - std::chrono::hours(1)).Marshal(), 401},
      {"another certificate", proof(bob, now).Marshal(), 403},
      {"not JSON", "token please", 400},
  };
  // bob's proof is itself valid but travels over alice's TLS connection, which gives 403 where a
  // bad or old proof gives 401.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, err] = client.Mint(c.body);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.first, c.status) << r.second;
    // Refusals must be JSON as well, or parse throws and the test fails.
    json reply = json::parse(r.second);
    if (c.status == 200) {
      ASSERT_TRUE(reply["token"].is_string());
      EXPECT_FALSE(reply["token"].get<std::string>().empty());
    } else {
      EXPECT_FALSE(reply.contains("token"));
    }
  }
  json counters = State(*conduit)["counters"];
  EXPECT_EQ(counters["mint_tokens"], 1);
  // The four refusals are the two 401s, the 403 and the 400; the broken body counts too.
  EXPECT_EQ(counters["mint_refused"], 4);
}

TEST(Conduit, ClientCertificateFromTheClientAuthorityIsRequired) {
  TestConduit conduit;
  // A second authority issues the same common name, so only the issuing CA can make the
  // difference.
  ClientAuthority stranger;
  TestClient foreign(*conduit, stranger.Issue("alice"));
  auto [up, err] = foreign.Register("");
  // Expects an error and not an HTTP status: the connection fails before a reply, and the empty
  // registration list confirms that no registration was handled.
  EXPECT_TRUE(err) << "status " << up.status;
  EXPECT_TRUE(State(*conduit)["registrations"].empty());
}

}  // namespace
}  // namespace conduittest
