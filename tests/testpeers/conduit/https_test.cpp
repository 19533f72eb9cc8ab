// The test conduit's HTTPS side against a client made of wire and platform pieces: the
// JSON registration and its release, the tunnel token, upstream chunks taken once at their
// offset, downstream resumed from "ack" on polls and event streams, and the switches that
// refuse a transport the way a middlebox would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "platform/mux/frame.h"
#include "tests/testpeers/conduit/client.h"
#include "testpeers/conduit/carrier.h"
#include "wire/conn.h"
#include "wire/mintproof.h"
#include "wire/proto.h"

namespace conduittest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A status of 0 means no reply came; body then holds the error text. proto is the major HTTP
// version, 2 for HTTP/2 and 1 for HTTP/1.1.
struct Reply {
  int status = 0;
  int proto = 0;
  http::Header header;
  std::string body;
};

// One client certificate speaking HTTPS to the conduit's tunnel address.
class HTTPSClient {
 public:
  // The client is built first because the transport takes its TLS settings. One transport serves
  // the requests made with Do; Mint opens a raw connection with the same certificate.
  HTTPSClient(TestConduit& c, const std::string& commonName)
      : client_(*c, c.clients.Issue(commonName)), base_("https://" + c->TunnelAddr()) {
    http::TransportOptions o;
    o.tls = client_.TLS();
    o.responseHeaderTimeout = 10s;
    transport_ = std::make_shared<http::Transport>(o);
  }

  Reply Do(const std::string& method, const std::string& target, std::string body = "",
           const std::string& authorization = "", net::Deadline deadline = {}) {
    Reply out;
    auto req = http::NewRequest(method, base_ + target, std::move(body)).value;
    if (!authorization.empty()) req.header.Set("Authorization", authorization);
    auto [resp, err] = transport_->Do(std::move(req), http::CallOptions{deadline, nullptr});
    if (err) {
      out.body = err.Message();
      return out;
    }
    out.status = resp.statusCode;
    out.proto = resp.protoMajor;
    out.header = resp.header;
    // Reads to the end of the body, so an endless reply such as an event stream has to be opened
    // through transport() instead.
    base::ReadAll(*resp.body, out.body);
    resp.body->Close();
    return out;
  }

  struct Registration {
    Reply reply;
    wire::TunnelRegisterResponse json;
    wire::SessionKeys keys;
  };
  // POST /api/tunnel/register; on 200 the handshake is checked and the keys kept.
  Registration Register(const std::string& hostname, const std::string& authorization = "") {
    Registration r;
    auto ks = wire::NewClientKeyShare().value;
    wire::RegisterRequest req{hostname, "", ks.clientPub};
    r.reply = Do("POST", "/api/tunnel/register", req.Marshal(), authorization);
    // A refusal returns with only reply filled in, so look at its status before using json or
    // keys.
    if (r.reply.status != 200) return r;
    auto [j, jerr] = wire::TunnelRegisterResponse::Unmarshal(r.reply.body);
    EXPECT_FALSE(jerr) << r.reply.body;
    r.json = j;
    // Here the handshake comes from JSON fields, not from headers, but the check is the same one
    // Upgrade::Start makes.
    auto [keys, kerr] = wire::CompleteClientHandshake(ks.share, ks.clientPub, j.ServerPub, j.ServerSig, j.ServerChain,
                                                      client_.TLS().roots, client_.TLS().serverName);
    EXPECT_FALSE(kerr) << kerr.Message();
    r.keys = std::move(keys);
    return r;
  }

  // Proves possession of the client's own key for the current time; without a token in the reply
  // the get throws and fails the test.
  std::string Mint() {
    const net::Certificate& c = client_.cert();
    auto p = wire::NewMintProof(*c.key, c.chain.front().DER(), std::chrono::system_clock::now()).value;
    auto [r, err] = client_.Mint(wire::MintTokenRequest{p.certPEM, p.seconds, p.signature}.Marshal());
    EXPECT_FALSE(err);
    return json::parse(r.second)["token"].get<std::string>();
  }

  http::Transport& transport() { return *transport_; }
  const std::string& base() const { return base_; }
  TestClient& raw() { return client_; }

 private:
  TestClient client_;
  std::string base_;
  std::shared_ptr<http::Transport> transport_;
};

// Escapes the sid for a query string, where a plus or an ampersand would otherwise be read as
// something else.
std::string q(const std::string& sid) { return http::QueryEscape(sid); }

// Both ends of the encrypted frames on the test's side: writes become the chunks to post,
// what polls and streams bring is fed back for reading.
struct Frames : net::Conn {
  std::string written;
  std::shared_ptr<wire::ByteQueue> incoming = wire::NewByteQueue();
  base::IOResult Read(base::Bytes p) override { return incoming->Read(p); }
  base::IOResult Write(base::ConstBytes p) override {
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  base::Error Close() override {
    incoming->Close();
    return {};
  }
  std::string LocalAddr() const override { return "test"; }
  std::string RemoteAddr() const override { return "test"; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// A ping request as the client's multiplexer would send it, encrypted.
std::string pingFrame(wire::SecureConn& secure, Frames& frames, uint32_t value) {
  // Clearing first makes the result exactly one frame, whose length the tests use for offsets.
  frames.written.clear();
  // A ping goes on stream 0 and has no payload: SYN marks the request and the value sits in the
  // length field, where the answer brings it back.
  mux::HeaderBytes h = mux::EncodeHeader(mux::FrameType::Ping, mux::kFlagSYN, 0, value);
  secure.Write(base::ConstBytes(h.data(), h.size()));
  return frames.written;
}

// The conduit's answer to that ping, decrypted from what came downstream.
mux::Header readFrame(wire::SecureConn& secure) {
  uint8_t h[mux::kHeaderSize];
  EXPECT_FALSE(base::ReadFull(secure, base::Bytes(h, sizeof h)).err);
  return mux::DecodeHeader(h);
}

TEST(HTTPSConduit, RegistrationAnswersASidWithAHandshakeThatChecks) {
  TestConduit conduit;
  Control(*conduit, R"({"portal_url": "https://portal.test/t", "dns_verify": true})");
  HTTPSClient alice(conduit, "alice");
  // The mixed-case name must come back in lower case from the reply, the header and the state.
  auto r = alice.Register("App.Test");
  ASSERT_EQ(r.reply.status, 200) << r.reply.body;
  EXPECT_EQ(r.reply.proto, 2);
  EXPECT_FALSE(r.json.SID.empty());
  EXPECT_EQ(r.json.Hostname, "app.test");
  EXPECT_EQ(r.reply.header.Get("X-Assigned-Hostname"), "app.test");
  EXPECT_EQ(r.reply.header.Get("X-Portal-URL"), "https://portal.test/t");
  EXPECT_FALSE(r.reply.header.Get("X-Velmor-Dns-Verify").empty());
  EXPECT_TRUE(r.keys.send && r.keys.recv);

  json st = State(*conduit);
  ASSERT_EQ(st["https_sessions"].size(), 1u);
  EXPECT_EQ(st["https_sessions"][0]["state"], "registered");
  EXPECT_EQ(st["https_sessions"][0]["hostname"], "app.test");
  EXPECT_EQ(st["registrations"][0]["transport"], "https");
  EXPECT_EQ(st["registrations"][0]["status"], 200);

  // Without the handshake the reply carries only the sid and the name.
  Control(*conduit, R"({"handshake": "none"})");
  // Goes through Do, since Register would check the handshake and record its absence as a failure.
  auto bare = alice.Do("POST", "/api/tunnel/register",
                       wire::RegisterRequest{"", "", wire::NewClientKeyShare().value.clientPub}.Marshal());
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto j = wire::TunnelRegisterResponse::Unmarshal(bare.body).value;
  EXPECT_FALSE(j.SID.empty());
  EXPECT_TRUE(j.Handshake().Absent());
}

TEST(HTTPSConduit, ATunnelTokenMustBeOneMintedForThisCertificate) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  HTTPSClient bob(conduit, "bob");
  const std::string token = alice.Mint();
  struct Case {
    HTTPSClient* who;
    std::string authorization;
    int status;
  } cases[] = {
      {&alice, "Bearer " + token, 200},
      {&alice, "", 200},
      {&bob, "Bearer " + token, 401},
      {&alice, "Bearer vt_made_up", 401},
      {&alice, "Basic " + token, 401},
  };
  // The empty name lets both accepted cases register without a clash. The second shows that the
  // certificate alone is enough, the last that the right token under another scheme is not.
  for (const auto& c : cases) {
    auto r = c.who->Register("", c.authorization);
    EXPECT_EQ(r.reply.status, c.status) << c.authorization << ": " << r.reply.body;
  }
  EXPECT_EQ(State(*conduit)["counters"]["refused"], 3);
}

TEST(HTTPSConduit, ReleaseBySidGivesTheNameBack) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  HTTPSClient bob(conduit, "bob");
  auto r = alice.Register("held.test");
  ASSERT_EQ(r.reply.status, 200);
  EXPECT_EQ(bob.Register("held.test").reply.status, 409);

  const std::string release = "/api/tunnel/register?sid=" + q(r.json.SID);
  // A sid of another certificate gets the same 404 as an unknown one.
  EXPECT_EQ(bob.Do("DELETE", release).status, 404);  // not bob's to give back
  EXPECT_EQ(alice.Do("DELETE", release).status, 200);
  // A sid can be released once; the counter below stays at 1 over three DELETE requests.
  EXPECT_EQ(alice.Do("DELETE", release).status, 404);
  EXPECT_EQ(State(*conduit)["https_sessions"][0]["state"], "released");
  EXPECT_EQ(State(*conduit)["counters"]["sids_released"], 1);
  EXPECT_EQ(bob.Register("held.test").reply.status, 200);
  // A released sid carries nothing any more.
  EXPECT_EQ(alice.Do("GET", "/api/tunnel/poll?sid=" + q(r.json.SID) + "&ack=0").status, 404);
}

TEST(HTTPSConduit, ChunksAreTakenOnceAndPollsResumeFromTheAck) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  auto r = alice.Register("poll.test");
  ASSERT_EQ(r.reply.status, 200);
  // The test keeps its own pointer: it reads what the secure connection writes and feeds the
  // downstream bytes in.
  auto frames = std::make_shared<Frames>();
  auto secure = wire::NewSecureConn(frames, std::move(r.keys));
  const std::string ping = pingFrame(*secure, *frames, 7);
  const std::string sid = q(r.json.SID);
  // off is the position of the chunk in the whole upstream, and ack tells how many downstream
  // bytes have arrived; 0 acknowledges nothing.
  auto send = [&](uint64_t off, std::string chunk, uint64_t ack = 0) {
    return alice.Do("POST", "/api/tunnel/send?sid=" + sid + "&off=" + std::to_string(off) + "&ack=" + std::to_string(ack),
                    std::move(chunk));
  };

  // A retry that overlaps what was taken, a chunk past a gap, then the rest.
  EXPECT_EQ(send(0, ping.substr(0, 5)).status, 204);
  // Bytes 0 to 4 are in already, so this takes 5 to 9 and counts 5 as repeated. The next chunk, at
  // 20, would leave 10 to 19 missing and gets 409.
  EXPECT_EQ(send(0, ping.substr(0, 10)).status, 204);
  EXPECT_EQ(send(20, ping.substr(20)).status, 409);
  EXPECT_EQ(send(10, ping.substr(10)).status, 204);

  // The answer comes downstream, and again from the same ack until it is acknowledged.
  Reply first = alice.Do("GET", "/api/tunnel/poll?sid=" + sid + "&ack=0");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_FALSE(first.body.empty());
  Reply again = alice.Do("GET", "/api/tunnel/poll?sid=" + sid + "&ack=0");
  EXPECT_EQ(again.body, first.body);
  // Only one of the two equal bodies is fed in, because the secure connection expects each frame
  // once and in order.
  base::WriteString(*frames->incoming, first.body);
  mux::Header answer = readFrame(*secure);
  EXPECT_EQ(answer.type, static_cast<uint8_t>(mux::FrameType::Ping));
  EXPECT_EQ(answer.flags, mux::kFlagACK);
  EXPECT_EQ(answer.length, 7u);

  // An empty chunk at the end offset carries just the ack, which is one more than the bytes
  // received.
  EXPECT_EQ(send(ping.size(), "", first.body.size() + 1).status, 400);  // acks what never came
  json s = State(*conduit)["https_sessions"][0];
  EXPECT_EQ(s["carrier"], "meek");
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["up_bytes"], ping.size());
  EXPECT_EQ(s["repeated_bytes"], 5);
  EXPECT_EQ(State(*conduit)["counters"]["offset_gaps"], 1);
  EXPECT_EQ(State(*conduit)["tunnels"][0]["transport"], "meek");
  // The session is the polling carrier's: no event stream for it.
  EXPECT_EQ(alice.Do("GET", "/api/tunnel/stream?sid=" + sid + "&ack=0").status, 409);
}

TEST(HTTPSConduit, EventStreamResumesFromTheAckOfANewStream) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  auto r = alice.Register("");
  ASSERT_EQ(r.reply.status, 200);
  auto frames = std::make_shared<Frames>();
  auto secure = wire::NewSecureConn(frames, std::move(r.keys));
  const std::string sid = q(r.json.SID);

  // The reply header of a stream comes once its carrier runs.
  auto open = [&](uint64_t ack) -> http::Response {
    auto req = http::NewRequest("GET", alice.base() + "/api/tunnel/stream?sid=" + sid + "&ack=" + std::to_string(ack))
                   .value;
    auto [resp, err] = alice.transport().Do(std::move(req), http::CallOptions{net::After(10s), nullptr});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.header.Get("Content-Type"), "text/event-stream");
    return std::move(resp);
  };
  // Returns the first data event. Read-ahead bytes are lost with the local reader, so call it once
  // per response.
  auto firstData = [](http::Response& resp) {
    if (!resp.body) return std::string();
    base::BufferedReader br(*resp.body);
    std::string line;
    // Other lines are skipped until an error ends the stream. From data: QUJD and its newline, 11
    // characters, substr(6, 4) takes QUJD, which decodes to ABC.
    while (!br.ReadUntil('\n', line))
      if (line.starts_with("data: ")) return encoding::Base64Decode(line.substr(6, line.size() - 7)).value;
    return std::string();
  };
  http::Response first = open(0);
  const std::string ping = pingFrame(*secure, *frames, 9);
  Reply sent = alice.Do("POST", "/api/tunnel/send?sid=" + sid + "&off=0&ack=0", ping);
  EXPECT_EQ(sent.status, 204) << sent.body;
  const std::string data = firstData(first);
  ASSERT_FALSE(data.empty());

  // A new stream from ack 0 brings the same bytes again.
  http::Response second = open(0);
  EXPECT_EQ(firstData(second), data);
  first.body->Close();
  second.body->Close();
  base::WriteString(*frames->incoming, data);
  mux::Header answer = readFrame(*secure);
  EXPECT_EQ(answer.flags, mux::kFlagACK);
  EXPECT_EQ(answer.length, 9u);
  // The carrier is fixed once it is in use: after an event stream a poll gets 409, the reverse of
  // the polling test.
  EXPECT_EQ(alice.Do("GET", "/api/tunnel/poll?sid=" + sid + "&ack=0").status, 409);
  EXPECT_GE(State(*conduit)["counters"]["event_streams"], 2);
}

TEST(HTTPSConduit, CarrierRequestsNeedAKnownSidAndCounts) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  HTTPSClient bob(conduit, "bob");
  auto r = alice.Register("");
  ASSERT_EQ(r.reply.status, 200);
  const std::string sid = q(r.json.SID);
  struct Case {
    HTTPSClient* who;
    std::string method, target;
    int status;
  } cases[] = {
      {&alice, "GET", "/api/tunnel/poll?sid=nope&ack=0", 404},
      {&bob, "GET", "/api/tunnel/poll?sid=" + sid + "&ack=0", 404},
      {&alice, "GET", "/api/tunnel/poll?sid=" + sid + "&ack=x", 400},
      {&alice, "POST", "/api/tunnel/send?sid=" + sid + "&ack=0", 400},
      {&alice, "GET", "/api/tunnel/stream?sid=" + sid, 400},
      {&alice, "POST", "/api/tunnel/h2?sid=nope", 404},
  };
  // 404 answers a sid that is unknown or belongs to another certificate; 400 answers a known sid
  // with a missing or unreadable off or ack.
  for (const auto& c : cases) EXPECT_EQ(c.who->Do(c.method, c.target).status, c.status) << c.target;
}

TEST(HTTPSConduit, MiddleboxSwitches) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  auto r = alice.Register("");
  ASSERT_EQ(r.reply.status, 200);
  const std::string sid = q(r.json.SID);

  EXPECT_EQ(alice.Do("GET", "/api/tunnel/transports").proto, 2);
  Control(*conduit, R"({"no_http2": true})");
  // A new client is used because the choice between HTTP/2 and HTTP/1.1 is settled when a
  // connection is made, and alice may still hold an older one.
  EXPECT_EQ(HTTPSClient(conduit, "carol").Do("GET", "/api/tunnel/transports").proto, 1);
  Control(*conduit, R"({"no_http2": false, "block_event_streams": true, "block_h2_tunnel": true})");
  EXPECT_EQ(alice.Do("GET", "/api/tunnel/stream?sid=" + sid + "&ack=0").status, 403);
  EXPECT_EQ(alice.Do("POST", "/api/tunnel/h2?sid=" + sid).status, 403);

  // Reads answered 503 twice, then the poll goes through.
  Control(*conduit, R"({"read_errors": {"count": 2}})");
  const std::string poll = "/api/tunnel/poll?sid=" + sid + "&ack=0";
  EXPECT_EQ(alice.Do("GET", poll).status, 503);
  EXPECT_EQ(alice.Do("GET", poll).status, 503);
  // A silent poll says nothing; the client's own limit ends the wait.
  Control(*conduit, R"({"silent_reads": 1})");
  // A deadline of 300 ms ends the silent poll, and Do reports a call without a reply as status 0.
  EXPECT_EQ(alice.Do("GET", poll, "", "", net::After(300ms)).status, 0);

  // The upgrade answered like a proxy that does not pass it.
  Control(*conduit, R"({"strip_upgrade": true})");
  auto [up, err] = alice.raw().Register("");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(up.status, 403);
  // The missing header sets this 403 apart from a refusal that gives the conduit's own reason.
  EXPECT_FALSE(up.header.Has("X-Velmor-Register-Error"));
}

TEST(HTTPSConduit, EchoStreamsUnlessBodiesAreBuffered) {
  TestConduit conduit;
  HTTPSClient alice(conduit, "alice");
  auto echo = [&](std::chrono::milliseconds wait) {
    auto req = http::NewRequest("POST", alice.base() + "/api/tunnel/echo").value;
    // Open leaves the request body unfinished while the reply is awaited, so the echo works only
    // if nobody holds the body back until its end.
    auto [ex, err] = alice.transport().Open(std::move(req), http::CallOptions{net::After(wait), nullptr});
    EXPECT_FALSE(err) << err.Message();
    auto [resp, rerr] = ex->AwaitResponse();
    if (rerr) return std::string("no reply: ") + rerr.Message();
    base::WriteString(ex->Body(), "probe bytes");
    // probe bytes is 11 characters, and ReadFull waits for just that many because the reply does
    // not end.
    std::string got(11, '\0');
    base::IOResult n = base::ReadFull(*resp.body, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    // The request body was never finished, so the exchange is cancelled to let both sides go.
    ex->Cancel();
    return n.err ? "no echo: " + n.err.Message() : got;
  };
  EXPECT_EQ(echo(5s), "probe bytes");
  Control(*conduit, R"({"h2_buffering": true})");
  // This call has to run into its deadline, so it gets 300 ms where the working echo may take up
  // to 5 s.
  EXPECT_TRUE(echo(300ms).starts_with("no reply: "));
}

TEST(HTTPCarrier, TakesEachByteOnceAndKeepsWhatWasNotAcknowledged) {
  testconduit::HTTPCarrier c;
  // After abc the next offset is 3. cdef at 2 repeats c and adds def, moving it to 6; x at 9 would
  // leave a gap and is refused, while an empty chunk at 6 is fine.
  struct Take {
    uint64_t off;
    std::string chunk;
    bool ok;
    uint64_t fresh, repeated;
  } takes[] = {
      {0, "abc", true, 3, 0}, {0, "abc", true, 0, 3}, {2, "cdef", true, 3, 1}, {9, "x", false, 0, 0}, {6, "", true, 0, 0},
  };
  for (const auto& t : takes) {
    auto got = c.Take(t.off, t.chunk);
    EXPECT_EQ(got.ok, t.ok) << t.off << " " << t.chunk;
    EXPECT_EQ(got.fresh, t.fresh) << t.off << " " << t.chunk;
    EXPECT_EQ(got.repeated, t.repeated) << t.off << " " << t.chunk;
  }
  EXPECT_EQ(ReadN(c, 6), "abcdef");

  base::WriteString(c, "hello world");
  uint64_t r1 = c.Attach(), pos = 0;
  std::string out;
  // At most 5 bytes are asked for, so the 11 written give hello.
  EXPECT_EQ(c.Wait(r1, pos, 0ms, 5, out), testconduit::HTTPCarrier::Next::Data);
  EXPECT_EQ(out, "hello");
  // Acknowledging 3 leaves lo world to send; 12 is refused, since only 11 bytes were written.
  EXPECT_TRUE(c.Ack(3));
  EXPECT_FALSE(c.Ack(12));
  uint64_t r2 = c.Attach();
  // Attaching r2 retires r1, even with data still waiting for it.
  EXPECT_EQ(c.Wait(r1, pos, 0ms, 5, out), testconduit::HTTPCarrier::Next::Superseded);
  pos = 0;  // a reader behind the ack starts at what the client lacks
  EXPECT_EQ(c.Wait(r2, pos, 0ms, 100, out), testconduit::HTTPCarrier::Next::Data);
  // pos is raised from 0 to the ack of 3 and names where out begins, not where it ends; the caller
  // moves it on, as the next step does to 3 + 8 = 11.
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(out, "lo world");
  pos = 11;
  // At 11 there is nothing left, so the wait runs out after 10 ms. The same position gives Closed
  // once the carrier is closed.
  EXPECT_EQ(c.Wait(r2, pos, 10ms, 100, out), testconduit::HTTPCarrier::Next::Idle);
  c.Close();
  EXPECT_EQ(c.Wait(r2, pos, 0ms, 100, out), testconduit::HTTPCarrier::Next::Closed);
  pos = 3;  // what is left goes out before the end
  EXPECT_EQ(c.Wait(r2, pos, 0ms, 100, out), testconduit::HTTPCarrier::Next::Data);
  // Closing stops new writes but keeps the bytes already written.
  EXPECT_TRUE(c.Write(base::AsBytes("late")).err);
}

}  // namespace
}  // namespace conduittest
