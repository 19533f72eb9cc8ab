// The HTTPS registration and its release against a scripted conduit: what the request
// carries, how each reply is read, and that no refusal lets the ladder go on.
#include <gtest/gtest.h>

#include "platform/net/certgen.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport_https.h"
#include "tests/rivirivevi/fakehttpsconduit.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace fakehttps {
namespace {

using rivirivevi::dialContext;

// The conduit's signing identity: a CA and a certificate for kServerName under it.
constexpr const char* kServerName = "conduit.test";

// The CA has to be issued first because it signs the leaf. The client settings then trust this CA
// alone and expect the leaf's name, so a handshake passes only against a certificate made here.
struct Identity {
  Identity() {
    net::CertRequest caReq;
    caReq.usage = net::CertUsage::CA;
    caReq.commonName = "test conduit CA";
    ca = net::IssueCert(caReq).value;
    net::CertRequest leafReq;
    leafReq.commonName = kServerName;
    leafReq.dnsNames = {kServerName};
    leaf = net::IssueCert(leafReq, &ca).value;
    auto pool = std::make_shared<net::CertPool>();
    pool->Add(ca.cert);
    tls.roots = pool;
    tls.serverName = kServerName;
  }
  // The registration reply for the request's client share.
  wire::TunnelRegisterResponse Answer(const Seen& s, std::string sid, std::string hostname) const {
    // The handshake answers the share the client sent in this very request, so a reply cannot be
    // prepared ahead. Handlers that accept a registration have to call this with the request they
    // received.
    auto req = wire::RegisterRequest::Unmarshal(s.body).value;
    // The CA certificate is attached to the leaf as its chain, and the client checks it against
    // the roots set above.
    auto kx = wire::AnswerClientShare(req.ClientPub, leaf.AsCertificate({ca.cert})).value;
    return wire::NewTunnelRegisterResponse(std::move(sid), std::move(hostname), kx.handshake);
  }

  net::IssuedCert ca, leaf;
  net::TLSConfig tls;
};

class Register : public ::testing::Test {
 protected:
  // The defaults suit most tests. The rung is a parameter because it appears at the start of the
  // error messages, and an empty token stands for having none.
  base::Result<rivirivevi::tunnelRegistration> reg(std::string_view rung = "h2", const std::string& token = "tok") {
    return rivirivevi::registerTunnel(dialContext{}, *client_, fake_.BaseURL(), rung, "127.0.0.1:443", "app.test",
                                      "key-1", id_.tls, token);
  }
  // Answers every registration with status, headers and body.
  void reply(int status, std::string body, http::Header header = {}) {
    // Everything is captured by copy, since the handler runs after the arguments are gone. A later
    // call replaces the reply, which lets one test go through many.
    fake_.Handle("POST", "/api/tunnel/register", [=](http::ResponseWriter& w, http::Request&, const Seen&) {
      for (const auto& f : header.Fields()) w.Headers().Add(f.name, f.value);
      w.WriteHeader(status);
      w.WriteString(body);
    });
  }

  FakeConduit fake_;
  // Initialised from fake_, so it must stay declared after it.
  std::shared_ptr<http::Transport> client_ = fake_.Client();
  Identity id_;
};

TEST_F(Register, AcceptedRegistrationCarriesTheRequestAndReadsTheReply) {
  // The assigned hostname, portal address and DNS flag come in headers, while the session id and
  // handshake come in the JSON body. The result has to join both.
  fake_.Handle("POST", "/api/tunnel/register", [this](http::ResponseWriter& w, http::Request&, const Seen& s) {
    w.Headers().Set("X-Portal-URL", "https://portal.test/t/1");
    w.Headers().Set("X-Assigned-Hostname", "assigned.test");
    w.Headers().Set("X-Velmor-Dns-Verify", "yes");
    // No hostname in the JSON: the header's counts.
    w.WriteString(id_.Answer(s, "sid-1", "").Marshal());
  });
  auto [r, err] = reg();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.sid, "sid-1");
  EXPECT_EQ(r.meta.hostname, "assigned.test");
  EXPECT_EQ(r.meta.portalURL, "https://portal.test/t/1");
  EXPECT_TRUE(r.meta.dnsVerify);
  // Both directions have keys only once the client has completed the handshake with the conduit's
  // answer.
  EXPECT_TRUE(r.meta.keys.send && r.meta.keys.recv);

  auto seen = fake_.Requests("/api/tunnel/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok");
  auto body = wire::RegisterRequest::Unmarshal(seen[0].body).value;
  EXPECT_EQ(body.Hostname, "app.test");
  EXPECT_EQ(body.APIKey, "key-1");
  EXPECT_EQ(body.ClientPub.size(), 1624u);
}

TEST_F(Register, JSONHostnameWinsAndNoTokenMeansNoAuthorization) {
  fake_.Handle("POST", "/api/tunnel/register", [this](http::ResponseWriter& w, http::Request&, const Seen& s) {
    // Both places name a host here, and the one in the JSON must win. The header is only a
    // fallback for an empty JSON field.
    w.Headers().Set("X-Assigned-Hostname", "header.test");
    w.WriteString(id_.Answer(s, "sid-2", "json.test").Marshal());
  });
  auto [r, err] = reg("sse", "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.meta.hostname, "json.test");
  EXPECT_FALSE(r.meta.dnsVerify);
  // Without a token the header must be absent altogether, not sent as a bare "Bearer ".
  EXPECT_FALSE(fake_.Requests("/api/tunnel/register")[0].header.Has("Authorization"));
}

TEST_F(Register, RefusalsAndBadRepliesStopTheLadder) {
  http::Header portal;
  portal.Set("X-Portal-URL", "https://portal.test/plan");
  // The 409 text leaves out the server's words, and the 429 text trims them and adds the portal
  // link. Other statuses name the rung and the status and quote the trimmed body, or a fixed note
  // when it is empty. In the last case the cut falls inside the run of 70000 letters, so the
  // string is never closed and the JSON is invalid.
  struct Case {
    int status;
    std::string body;
    http::Header header;
    std::string want;
  } cases[] = {
      {409, "taken", {}, "hostname already in use by another client"},
      {429, "  too many tunnels \n", portal, "too many tunnels\nManage your plan or raise the limit at: https://portal.test/plan"},
      {401, "invalid API key\n", {}, "h2 register failed: 401 Unauthorized (HTTP 401) — server said: invalid API key"},
      {500, "", {}, "h2 register failed: 500 Internal Server Error (HTTP 500) — server said: (no response body)"},
      {200, R"({"hostname":"x.test","server_pub":"AAAA"})", {}, "h2 register: invalid response"},
      {200, "not json", {}, "h2 register: invalid response"},
      // Cut at 65536 bytes, a reply no longer parses.
      {200, R"({"sid":"s","hostname":")" + std::string(70000, 'a') + R"("})", {}, "h2 register: invalid response"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body, c.header);
    auto [r, err] = reg();
    ASSERT_TRUE(err) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(err.Message(), c.want);
    // This is the error that would let the ladder try the next rung, so none of these replies may
    // match it, not even those with an unreadable body.
    EXPECT_FALSE(base::Is(err, rivirivevi::errTransportRefused())) << c.want;
  }
  // With an empty body the status alone must decide the error, so callers can test for it without
  // comparing text.
  reply(409, "");
  EXPECT_TRUE(base::Is(reg().err, rivirivevi::errHostnameInUse()));
  reply(429, "", portal);
  base::Error refused = reg().err;
  // Callers that need the portal address or the server's words get them as separate fields, not by
  // taking the message apart.
  auto* limit = base::As<rivirivevi::concurrentLimitError>(refused);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->portalURL, "https://portal.test/plan");
  EXPECT_EQ(limit->detail, "");
}

TEST_F(Register, ReplyWithoutHandshakeIsTheUnencryptedRefusal) {
  // This reply is well-formed JSON with a session id and hostname, so it passes the parsing that
  // the bad replies above fail. It stops at the next step, where the empty handshake fields leave
  // nothing to agree keys with.
  reply(200, wire::TunnelRegisterResponse{"sid", "h.test", "", "", ""}.Marshal());
  auto [r, err] = reg("meek");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("meek negotiate encryption: ")) << err.Message();
  EXPECT_FALSE(base::Is(err, rivirivevi::errTransportRefused()));
}

TEST_F(Register, TransportFailureNamesTheRung) {
  auto [r, err] = rivirivevi::registerTunnel(dialContext{}, *client_, "http://127.0.0.1:1", "sse", "127.0.0.1:1", "",
                                             "", id_.tls, "");
  ASSERT_TRUE(err);
  // Only the start is compared, because the rest is the connection error's own text.
  EXPECT_TRUE(err.Message().starts_with("sse register: ")) << err.Message();
}

TEST_F(Register, ReleaseSendsTheSidQueryEncoded) {
  // The release gets a 404 here, and the single request counted below shows that it is not tried
  // again.
  fake_.Handle("DELETE", "/api/tunnel/register",
               [](http::ResponseWriter& w, http::Request&, const Seen&) { http::PlainError(w, "gone", 404); });
  // Plus, slash, equals and space all have a meaning in a query or are not allowed in one. Sent
  // raw, the plus would come back as a space and the conduit would look for another session.
  const std::string sid = "a+b/c= d";
  rivirivevi::releaseTunnel(*client_, fake_.BaseURL(), sid);
  auto seen = fake_.Requests("/api/tunnel/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].query.Get("sid"), sid);
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
  // Nothing listening: ignored.
  rivirivevi::releaseTunnel(*client_, "http://127.0.0.1:1", sid);
}

}  // namespace
}  // namespace fakehttps
