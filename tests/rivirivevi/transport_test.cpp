// The transport ladder and the upgrade registration against a conduit stand-in that
// answers each registration from a canned reply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/mux/errors.h"
#include "platform/net/tcp.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport.h"
#include "rivirivevi/classify.h"
#include "rivirivevi/diag.h"
#include "tests/platform/net/testpki.h"
#include "tests/rivirivevi/fakeconduit.h"
#include "tests/rivirivevi/tunneltestutil.h"
#include "wire/proto.h"
#include "wire/server.h"

using namespace rivirivevi;
using namespace std::chrono_literals;
using tunneltest::FakeConduit;
using tunneltest::Reply;

namespace {

// Reduces a ladder to its rung names, so that order and membership can be compared in a single
// assertion.
std::vector<std::string> names(const std::vector<const Dialer*>& rungs) {
  std::vector<std::string> out;
  for (const Dialer* d : rungs) out.emplace_back(d->Name());
  return out;
}

// An empty transport name yields the whole ladder in falling order of preference. A known name
// yields a list holding that rung alone, which leaves the walk nothing to fall back to.
TEST(Ladder, RungsInOrderOrTheForcedOneAlone) {
  struct tc {
    std::string transport;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{{"", {"upgrade", "h2", "sse", "meek"}},
                                     {"upgrade", {"upgrade"}},
                                     {"sse", {"sse"}},
                                     {"meek", {"meek"}}}) {
    auto [rungs, err] = ladderFor(c.transport);
    ASSERT_FALSE(err) << c.transport;
    EXPECT_EQ(names(rungs), c.want) << c.transport;
  }
}

// Names are matched exactly, case included, so "UPGRADE" is as unknown as "foo". The message lists
// the ladder in order; a new or renamed rung has to be changed here too.
TEST(Ladder, UnknownTransportNamesEveryRung) {
  for (std::string bad : {"foo", "UPGRADE", "h3"}) {
    auto [rungs, err] = ladderFor(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unknown transport \"" + bad + "\" (want one of: upgrade, h2, sse, meek)");
  }
}

// A configured serverName wins over the address. Without one the host part of the address is used:
// the port is cut off, the brackets of an IPv6 literal go ("[::1]:8443" gives "::1"), and an
// address that has no port is taken whole.
TEST(Ladder, ExpectedServerName) {
  struct tc {
    std::string addr, serverName, want;
  };
  for (const tc& c : std::vector<tc>{{"out.example.dev:443", "", "out.example.dev"},
                                     {"203.0.113.7:443", "conduit.example", "conduit.example"},
                                     {"[::1]:8443", "", "::1"},
                                     {"conduit-without-port", "", "conduit-without-port"}}) {
    net::TLSConfig cfg;
    cfg.serverName = c.serverName;
    EXPECT_EQ(expectedServerName(c.addr, cfg), c.want) << c.addr;
  }
}

// --- the ladder walk, with rungs that report what they are told --------------------------

// Session keys from a real exchange, so a scripted rung can hand out a working carrier.
wire::SessionKeys freshKeys() {
  auto [ks, err] = wire::NewClientKeyShare();
  EXPECT_FALSE(err);
  auto cert = testpki::Get().ecdsaLeaf.AsCertificate();
  auto [kx, kerr] = wire::AnswerClientShare(ks.clientPub, cert);
  EXPECT_FALSE(kerr);
  auto [keys, herr] = wire::CompleteClientHandshake(ks.share, ks.clientPub, kx.handshake.Pub, kx.handshake.Sig,
                                                    kx.handshake.Chain, testpki::Get().roots, "127.0.0.1");
  EXPECT_FALSE(herr) << herr.Message();
  // A structured binding is not moved implicitly on return, so without std::move the keys would be
  // copied.
  return std::move(keys);
}

// A rung that either fails with the given error or hands out one end of a socket pair with fresh
// keys. Dial is const in the interface, so what it records for the test (calls, peers) has to be
// mutable.
class scriptedRung : public Dialer {
 public:
  scriptedRung(std::string name, base::Error err) : name_(std::move(name)), err_(std::move(err)) {}
  base::Result<dialResult> Dial(const dialContext&, const dialParams& p) const override {
    // Counted before the error is looked at, so a rung that refuses still shows that it was tried.
    ++calls;
    if (err_) return err_;
    auto [a, b] = net::SocketPair();
    // Holds on to the far end, so the carrier still has a peer after Dial has returned.
    peers.push_back(b);
    dialResult r;
    r.carrier = a;
    // The rung's name goes into the portal URL and the requested hostname into the assigned one. A
    // test can thus tell whose result came back and that the parameters reached the rung.
    r.meta.portalURL = "https://portal.test/t/" + name_;
    r.meta.hostname = "assigned-" + p.hostname;
    r.meta.keys = freshKeys();
    r.meta.dnsVerify = true;
    return r;
  }
  std::string_view Name() const override { return name_; }

  mutable int calls = 0;
  mutable std::vector<net::ConnPtr> peers;

 private:
  std::string name_;
  base::Error err_;
};

// %w keeps errTransportRefused in the chain, where base::Is finds it, and puts the given text in
// front: refused("c") reads "c: transport refused by network; try a lower rung".
base::Error refused(const std::string& what) {
  return base::Errorf("%s: %w", what, errTransportRefused());
}

// The first rung reports a network refusal, so the second is dialled; it succeeds, so the third
// stays untouched. The calls counters 1, 1, 0 prove the path, and the URL ending in "h2" proves
// that the result is the second rung's.
TEST(Connect, WalksDownOnlyForNetworkRefusals) {
  tunneltest::DiagCapture diag;
  scriptedRung upgrade("upgrade", refused("upgrade refused: 403 Forbidden (HTTP 403)"));
  scriptedRung h2("h2", {});
  scriptedRung sse("sse", {});
  dialParams p;
  p.hostname = "app";
  // The second argument says whether the user forced the transport; here the ladder is walked
  // freely.
  auto [res, err] = connectVia({&upgrade, &h2, &sse}, false, p, mux::Config{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(upgrade.calls, 1);
  EXPECT_EQ(h2.calls, 1);
  EXPECT_EQ(sse.calls, 0);
  EXPECT_EQ(res.portalURL, "https://portal.test/t/h2");
  EXPECT_EQ(res.hostname, "assigned-app");
  EXPECT_TRUE(res.dnsVerify);
  ASSERT_TRUE(res.session);
  res.session->Close();
  // The diagnostic quotes the failed rung's complete error text and names the rung tried next, so
  // a change to either wording shows up here.
  EXPECT_TRUE(diag.Contains("upgrade transport unavailable (upgrade refused: 403 Forbidden (HTTP 403): transport "
                            "refused by network; try a lower rung); trying h2"));
  EXPECT_TRUE(diag.Contains("tunnel established via h2 transport"));
}

// A hostname that is taken is the conduit's own answer, not an obstacle on the way to it. The walk
// ends there and hands the error up unchanged, leaving h2 undialled.
TEST(Connect, ConduitRefusalStopsTheLadder) {
  scriptedRung upgrade("upgrade", errHostnameInUse());
  scriptedRung h2("h2", {});
  auto [res, err] = connectVia({&upgrade, &h2}, false, dialParams{}, mux::Config{});
  EXPECT_TRUE(base::Is(err, errHostnameInUse()));
  EXPECT_EQ(h2.calls, 0);
}

// When the rungs run out, the last one's error is returned, not the first one's. It still wraps
// errTransportRefused, and classifyFatal turns that into the code conduit_unreachable.
TEST(Connect, EveryRungRefusedGivesTheLastRefusal) {
  scriptedRung a("upgrade", refused("a")), b("h2", refused("b")), c("sse", refused("c"));
  auto [res, err] = connectVia({&a, &b, &c}, false, dialParams{}, mux::Config{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "c: transport refused by network; try a lower rung");
  EXPECT_TRUE(base::Is(err, errTransportRefused()));
  EXPECT_EQ(classifyFatal(err).code, "conduit_unreachable");
}

// Success on the first rung is the normal case and stays quiet. The "established via" line appears
// when the transport was forced, or, as in the walk above, when a lower rung had to be used.
TEST(Connect, FirstRungLogsNothingUnlessForced) {
  for (bool forced : {false, true}) {
    tunneltest::DiagCapture diag;
    scriptedRung sse("sse", {});
    auto [res, err] = connectVia({&sse}, forced, dialParams{}, mux::Config{});
    ASSERT_FALSE(err);
    res.session->Close();
    EXPECT_EQ(diag.Contains("tunnel established via sse transport"), forced);
  }
}

TEST(Connect, ForcedHTTPSRungWithNoServerFailsAsRefused) {
  // Nothing listens there: the rung fails as the network's refusal, not as a conduit error.
  auto [res, err] = connect("127.0.0.1:1", "", "", "h2", tunneltest::ClientTLS(), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errTransportRefused()));
}

// --- the upgrade registration ----------------------------------------------------------------

class Upgrade : public ::testing::Test {
 protected:
  // Runs one registration with the wait for the reply limited to two seconds, so a conduit that
  // fails to answer cannot stall the suite.
  base::Result<dialResult> reg(const std::string& hostname = "", const std::string& apiKey = "") {
    return registerUpgradeWithin(conduit.Addr(), hostname, apiKey, tunneltest::ClientTLS(), 2s);
  }
  // GoogleTest builds a new fixture for each test, so the recorded requests start out empty and a
  // canned reply does not carry over into the next test.
  FakeConduit conduit;
};

TEST_F(Upgrade, RequestIsTheRawUpgradeWithTheRegistrationBody) {
  auto [res, err] = reg("app.tunnel.test", "key-123");
  ASSERT_FALSE(err) << err.Message();
  res.carrier->Close();
  auto got = conduit.Requests();
  // Exactly one request: the registration neither probes first nor repeats itself.
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/register");
  EXPECT_EQ(r.host, conduit.Addr());
  EXPECT_EQ(r.Header("Upgrade"), "tunnel");
  EXPECT_EQ(r.Header("Connection"), "Upgrade");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto [body, uerr] = wire::RegisterRequest::Unmarshal(r.body);
  ASSERT_FALSE(uerr);
  EXPECT_EQ(body.Hostname, "app.tunnel.test");
  EXPECT_EQ(body.APIKey, "key-123");
  // The test holds no copy of the client's key share to compare with, so it pins the length alone.
  EXPECT_EQ(body.ClientPub.size(), 1624u);
}

// The two empty values are treated differently: the hostname key is sent with an empty string,
// while the api_key key is missing altogether. The raw body is searched because a parsed request
// could show both as empty strings and hide the difference.
TEST_F(Upgrade, EmptyHostnameIsSentAndEmptyKeyLeftOut) {
  auto [res, err] = reg();
  ASSERT_FALSE(err) << err.Message();
  res.carrier->Close();
  std::string body = conduit.Requests().at(0).body;
  EXPECT_NE(body.find("\"hostname\":\"\""), std::string::npos) << body;
  EXPECT_EQ(body.find("api_key"), std::string::npos) << body;
}

TEST_F(Upgrade, AcceptedReplyGivesTheConduitsValues) {
  Reply r;
  // One name is in lower case on purpose: header names have to be matched without regard to case.
  r.headers = {{"x-portal-url", "https://portal.test/t/abc"},
               {"X-Assigned-Hostname", "abc.tunnel.test"},
               {"X-Velmor-Dns-Verify", "1"}};
  conduit.SetReply(r);
  auto [res, err] = reg();
  ASSERT_FALSE(err) << err.Message();
  res.carrier->Close();
  EXPECT_EQ(res.meta.portalURL, "https://portal.test/t/abc");
  EXPECT_EQ(res.meta.hostname, "abc.tunnel.test");
  EXPECT_TRUE(res.meta.dnsVerify);
}

// The presence of the header is not enough. With an empty value dnsVerify stays false, just as if
// the conduit had not sent the header.
TEST_F(Upgrade, EmptyHeaderValuesCountAsAbsent) {
  Reply r;
  r.headers = {{"X-Velmor-Dns-Verify", ""}, {"X-Portal-URL", ""}};
  conduit.SetReply(r);
  auto [res, err] = reg();
  ASSERT_FALSE(err) << err.Message();
  res.carrier->Close();
  EXPECT_FALSE(res.meta.dnsVerify);
  EXPECT_EQ(res.meta.portalURL, "");
}

// One refusal and how it must surface. networkRefused mirrors whether the error wraps
// errTransportRefused, which is what connectVia looks at before it tries a lower rung.
struct refusalCase {
  std::string name;
  Reply reply;
  std::string want;     // the error's text
  bool networkRefused;  // the next rung would be tried
};

// The X-Velmor-Register-Error header decides who refused, not the status: 403 occurs in both
// groups. With the header the conduit has spoken, its trimmed body is quoted and the ladder ends.
// Without it something in between is assumed to have answered, its body is left out of the
// message, and a lower rung may be tried. A plain 200 belongs to the second group because it does
// not switch protocols.
TEST_F(Upgrade, RefusalsByTheConduitAndByTheNetwork) {
  auto reply = [](int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  std::vector<refusalCase> cases = {
      {"register error with body", reply(403, {{"X-Velmor-Register-Error", "1"}}, "  hostname not yours\n"),
       "register failed: 403 Forbidden (HTTP 403) — server said: hostname not yours", false},
      {"register error without body", reply(401, {{"X-Velmor-Register-Error", "auth"}}, ""),
       "register failed: 401 Unauthorized (HTTP 401) — server said: (no response body)", false},
      {"proxy refusal", reply(403, {}, "<html>blocked</html>"),
       "upgrade refused: 403 Forbidden (HTTP 403): transport refused by network; try a lower rung", true},
      {"plain 200 from a middlebox", reply(200, {}, "hi"),
       "upgrade refused: 200 OK (HTTP 200): transport refused by network; try a lower rung", true},
  };
  for (const auto& c : cases) {
    // All cases share one conduit; the canned reply is replaced before each registration.
    conduit.SetReply(c.reply);
    auto [res, err] = reg();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(base::Is(err, errTransportRefused()), c.networkRefused) << c.name;
  }
}

// Neither reply here sets X-Velmor-Register-Error: 409 and 429 are recognised by their status and
// become errors of their own kind. For 409 the body "taken" is dropped in favour of a fixed text.
TEST_F(Upgrade, HostnameInUseAndConnectionLimit) {
  conduit.SetReply([] {
    Reply r;
    r.status = 409;
    r.body = "taken";
    return r;
  }());
  auto [a, errInUse] = reg("app.tunnel.test");
  EXPECT_TRUE(base::Is(errInUse, errHostnameInUse()));
  EXPECT_EQ(errInUse.Message(), "hostname already in use by another client");

  conduit.SetReply([] {
    Reply r;
    r.status = 429;
    r.headers = {{"X-Portal-URL", "https://portal.test/billing"}};
    r.body = "\n 3 of 3 tunnels in use \n";
    return r;
  }());
  auto [b, errLimit] = reg();
  // The typed error carries the pieces apart: the body with its surrounding blanks and newlines
  // trimmed, and the portal link taken from the header.
  const auto* limit = base::As<concurrentLimitError>(errLimit);
  ASSERT_NE(limit, nullptr) << errLimit.Message();
  EXPECT_EQ(limit->detail, "3 of 3 tunnels in use");
  EXPECT_EQ(limit->portalURL, "https://portal.test/billing");
  // The limit has an exit status of its own, so a script can tell it from other failures.
  EXPECT_EQ(classifyFatal(errLimit).status, 11);
}

// The conduit accepts but leaves out its half of the key exchange. The client gives up instead of
// carrying on in the clear, and the error is not a network refusal, so no lower rung is tried
// either.
TEST_F(Upgrade, UnencryptedTunnelIsRefusedWithoutFallback) {
  Reply r;
  r.handshake = false;
  conduit.SetReply(r);
  auto [res, err] = reg();
  ASSERT_TRUE(err);
  // rfind with position 0 can match at the very start alone, which makes this a prefix check. The
  // text after the prefix is left open.
  EXPECT_EQ(err.Message().rfind("negotiate encryption: ", 0), 0u) << err.Message();
  EXPECT_FALSE(base::Is(err, errTransportRefused()));
}

// Two ways of not getting an HTTP reply: a banner from some other protocol, and a connection
// closed without an answer. Both fail while the reply is being read, and both count as the
// network's doing, so a lower rung gets its chance.
TEST_F(Upgrade, NoParsableReplyIsANetworkRefusal) {
  std::vector<Reply> replies(2);
  replies[0].raw = "SSH-2.0-OpenSSH_9.2\r\n";
  replies[1].hangUp = true;
  for (const Reply& r : replies) {
    conduit.SetReply(r);
    auto [res, err] = reg();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("read register response: ", 0), 0u) << err.Message();
    EXPECT_TRUE(base::Is(err, errTransportRefused())) << err.Message();
  }
}

// The conduit takes the request and stays silent. The error must be recognisable both as a timeout
// and as a network refusal, so that the ladder moves on instead of hanging.
TEST_F(Upgrade, ReplyThatNeverComesIsBoundedAndCountsAsRefused) {
  Reply r;
  r.silent = true;
  conduit.SetReply(r);
  auto start = std::chrono::steady_clock::now();
  // Called directly, not through reg(), to get a 300 ms limit in place of two seconds.
  auto [res, err] = registerUpgradeWithin(conduit.Addr(), "", "", tunneltest::ClientTLS(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
  EXPECT_TRUE(base::Is(err, errTransportRefused())) << err.Message();
  // Far above the 300 ms limit, so a slow machine passes, yet low enough to catch a wait that
  // ignores the limit.
  EXPECT_LT(took, 5s);
}

// Differs from the forced h2 case above: when the upgrade rung's TCP connection is refused, the
// error does not wrap errTransportRefused and the walk ends at once. classifyFatal still gives the
// same code as for a ladder that ran out of rungs.
TEST(UpgradeDial, UnreachableConduitStopsTheLadder) {
  // A port nobody listens on: the friendly refusal, and no lower rung.
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  // The address has to be read while the listener is open; it is needed after the close, both for
  // dialling and for the expected message.
  std::string addr = l->Addr();
  l->Close();
  auto [res, err] = connect(addr, "", "", "", tunneltest::ClientTLS(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("connection refused by " + addr, 0), 0u) << err.Message();
  EXPECT_FALSE(base::Is(err, errTransportRefused()));
  EXPECT_EQ(classifyFatal(err).code, "conduit_unreachable");
}

// --- the session over the upgrade carrier ----------------------------------------------------

// Reads what the conduit wrote on a stream: the notice, then the payload.
std::string readAll(net::Conn& c) {
  // Reads until the peer ends the stream, so the caller must be sure that the peer closes it. The
  // result of ReadAll is ignored, and whatever arrived before a failure is still returned.
  std::string out;
  base::ReadAll(c, out);
  return out;
}

// The first mux frame reaches the client together with the HTTP reply. Bytes read beyond the end
// of the reply must be passed on to the session; if they were dropped, AcceptStream would have no
// stream to return.
TEST_F(Upgrade, FirstFrameInTheReplysRecordIsNotLost) {
  Reply r;
  r.coalesceFirstFrame = true;
  conduit.SetReply(r);
  // The reply only leaves with the conduit's first frame, so open the stream meanwhile.
  auto opened = std::async(std::launch::async, [&]() -> std::string {
    mux::SessionPtr s = conduit.NextSession();
    if (!s) return "no session";
    auto [stream, err] = s->OpenStream();
    if (err) return err.Message();
    base::WriteString(*stream, "first bytes");
    stream->Close();
    return "";
  });
  auto [res, err] = connect(conduit.Addr(), "", "", "upgrade", tunneltest::ClientTLS(), "");
  ASSERT_FALSE(err) << err.Message();
  auto [stream, aerr] = res.session->AcceptStream();
  ASSERT_FALSE(aerr) << aerr.Message();
  // Waits for the conduit's side to finish and reports its error text, if any. After this the
  // payload is written and the stream closed, so the read below comes to an end.
  EXPECT_EQ(opened.get(), "");
  EXPECT_EQ(readAll(*stream), "first bytes");
  res.session->Close();
}

// The client's backlog holds 256 streams that have not been accepted. Number 257 is reset on its
// own, one accept frees a slot for another, and the session as a whole stays open throughout.
TEST_F(Upgrade, FullBacklogResetsTheNewStreamAndTheSessionGoesOn) {
  auto [res, err] = connect(conduit.Addr(), "", "", "", tunneltest::ClientTLS(), "");
  ASSERT_FALSE(err) << err.Message();
  mux::SessionPtr server = conduit.NextSession();
  ASSERT_TRUE(server);

  // 256 streams wait for the client's accept loop, which does not run.
  std::vector<mux::StreamPtr> waiting;
  for (int i = 0; i < 256; ++i) {
    auto [s, oerr] = server->OpenStream();
    ASSERT_FALSE(oerr) << i << ": " << oerr.Message();
    // Keeps a reference to each stream, so none of them goes away while the backlog is meant to be
    // full.
    waiting.push_back(s);
  }
  auto [overflow, oerr] = server->OpenStream();
  // The refusal comes back from OpenStream itself, not from a later read or write on the stream.
  EXPECT_TRUE(base::Is(oerr, mux::ErrStreamReset())) << oerr.Message();

  // Taking one makes room for the next.
  auto [taken, aerr] = res.session->AcceptStream();
  ASSERT_FALSE(aerr);
  auto [again, err2] = server->OpenStream();
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(res.session->IsClosed());
  res.session->Close();
}

}  // namespace
