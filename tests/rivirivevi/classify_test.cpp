// Fatal failures and reconnection attempts: the code, message, hint and exit status the
// user and the supervising application see, decided by an error's identity and type.
#include "rivirivevi/classify.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/net/conn.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport.h"

namespace rivirivevi {
namespace {

using namespace std::chrono_literals;

TEST(Classify, CodesMessagesHintsAndStatuses) {
  // Leading blanks and a second line are there to be dropped: the report must say just "too many".
  // The error is also wrapped in the first row, so its type has to be found through the chain.
  base::Error limit = base::MakeError<concurrentLimitError>("https://app.velmor.dev/billing", "  too many\nsecond");
  // Reused in two rows to fix the order of the checks. Wrapped plainly it is unreachable, status
  // 13; with "(unauthorized)" in the surrounding text it becomes auth_failed, status 12, so the
  // authentication check comes before the one for connectivity.
  base::Error refusedTCP =
      base::MakeError<net::OpError>("dial", "tcp", "127.0.0.1:9", base::SysError("connect", ECONNREFUSED));
  struct tc {
    base::Error err;
    fatalReport want;
  } cases[] = {
      {base::Errorf("register: %w", limit),
       {"endpoint_limit", "Can't open endpoint — too many",
        "Free up an endpoint or upgrade at app.velmor.dev/endpoints", 11}},
      {base::MakeError<concurrentLimitError>("", ""),
       {"endpoint_limit", "Can't open endpoint — account limit reached", "Free up an endpoint or upgrade", 11}},
      // The type decides before any wording does.
      {base::MakeError<concurrentLimitError>("", "HTTP 401"),
       {"endpoint_limit", "Can't open endpoint — HTTP 401", "Free up an endpoint or upgrade", 11}},
      {base::Errorf("provision cert from portal: %w", base::New("invalid API key")),
       {"auth_failed", "Authentication failed — check your API key",
        "Run `velmor auth login`, or set a valid key with -api-key or VELMOR_API_KEY", 12}},
      {base::New("HTTP 401 Unauthorized"), {"auth_failed", "", "", 12}},
      {base::New("portal returned Status 401"), {"auth_failed", "", "", 12}},
      {base::Errorf("request: %w (unauthorized)", refusedTCP), {"auth_failed", "", "", 12}},
      {base::Errorf("sse transport: %w: %w", base::New("event stream answered 403"), errTransportRefused()),
       {"conduit_unreachable", "Can't reach Velmor", "Check your connection and try again", 13}},
      {base::Errorf("request: %w", refusedTCP), {"conduit_unreachable", "", "", 13}},
      {base::Errorf("mint token: %w", net::ErrDeadlineExceeded()), {"conduit_unreachable", "", "", 13}},
      {base::New("couldn't reach out.velmor.dev:443 within 10s — check that outbound TCP on 443 isn't blocked"),
       {"conduit_unreachable", "", "", 13}},
      {base::New("connection refused by 10.0.0.1:443 — the conduit isn't accepting connections"),
       {"conduit_unreachable", "", "", 13}},
      {base::New("lookup out.velmor.dev: no such host"), {"conduit_unreachable", "", "", 13}},
      {base::Errorf("register: %w", errHostnameInUse()),
       {"internal", "register: hostname already in use by another client", "", 1}},
      {base::New("  decode chain: bad block\nmore detail"), {"internal", "decode chain: bad block", "", 1}},
  };
  for (const tc& c : cases) {
    fatalReport got = classifyFatal(c.err);
    EXPECT_EQ(got.code, c.want.code) << c.err.Message();
    EXPECT_EQ(got.status, c.want.status) << c.err.Message();
    // An empty expected message means the row does not care about it, not that it must be empty.
    // Code and status are compared for every row.
    if (!c.want.message.empty()) {
      EXPECT_EQ(got.message, c.want.message) << c.err.Message();
    }
    // For "internal" an empty hint is a real expectation, since such failures have no advice to
    // give. In other rows it just skips the comparison.
    if (!c.want.hint.empty() || c.want.code == "internal") {
      EXPECT_EQ(got.hint, c.want.hint) << c.err.Message();
    }
  }
}

// A port that accepts and closes at once: what a TLS or HTTP client meets at a closed
// middlebox or a service that is going away.
class slammingListener {
 public:
  slammingListener() {
    auto [ln, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Message();
    // The listener must be in its member before the task starts, because the loop reaches it
    // through this.
    ln_ = std::move(ln);
    task_ = os::Spawn("slam", [this] {
      for (;;) {
        auto [conn, aerr] = ln_->Accept();
        // The way out of the loop: once the destructor closes the listener, the pending Accept
        // returns an error and the task ends.
        if (aerr) return;
        conn->Close();
      }
    });
  }
  ~slammingListener() {
    // Closing has to come before joining. The other way round, the task would stay blocked in
    // Accept and Join would never return.
    ln_->Close();
    task_.Join();
  }
  std::string addr() const { return ln_->Addr(); }

 private:
  std::unique_ptr<net::Listener> ln_;
  os::Task task_;
};

TEST(Classify, FailedDialsAndClientCallsAreUnreachable) {
  // Declared before the transport and the client, so it is still accepting while they are in use
  // and is torn down after them.
  slammingListener slam;
  const std::string https = "https://" + slam.addr() + "/tunnel/register";
  net::TLSConfig tls;
  tls.serverName = "conduit.test";
  http::TransportOptions topts;
  topts.tls = tls;
  http::Transport transport(topts);
  http::ClientOptions copts;
  copts.tls = tls;
  http::Client client(copts);
  struct tc {
    std::string name;
    // The calls run while the table is being initialised, so all five failures have happened
    // before the loop looks at the first. A cut connection may show as an end of stream or as a
    // reset, which is why the checks below ask for the classification and not for a certain text.
    base::Error err;
  } cases[] = {
      {"sse register over the transport", base::Errorf("sse register: %w", transport.Post(https, "application/json", "{}").err)},
      {"portal request over the client", base::Errorf("request: %w", client.Get(https).err)},
      {"plain HTTP cut before the reply", client.Get("http://" + slam.addr() + "/").err},
      {"TLS dial", net::DialTLS(slam.addr(), tls, 5s).err},
      {"conduit dial", base::Errorf("connect: %w", dialConduitWithin(slam.addr(), tls, 5s).err)},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    // Checked apart from classifyFatal so that a failure shows whether the error was not
    // recognised or a different category claimed it first.
    EXPECT_TRUE(isUnreachableError(c.err)) << c.err.Message();
    fatalReport got = classifyFatal(c.err);
    EXPECT_EQ(got.code, "conduit_unreachable") << c.err.Message();
    EXPECT_EQ(got.status, 13);
  }
}

TEST(Classify, AuthRefusalsByIdentity) {
  struct tc {
    base::Error err;
    bool auth;
  } cases[] = {
      {base::Errorf("provision cert from portal: %w", errInvalidAPIKey()), true},
      // The mark decides, whatever the text says.
      {refusedOn401(401, base::New("h2 stream refused")), true},
      {base::Errorf("register: %w", refusedOn401(401, base::New("mint failed"))), true},
      {refusedOn401(403, base::New("h2 stream refused")), false},
      {base::New("invalid API key, said the proxy"), true},
  };
  // The mark depends on the status passed to refusedOn401: with 401 "h2 stream refused" counts as
  // an authentication failure, with 403 the same text does not. The last row has no mark and is
  // accepted for its wording.
  for (const tc& c : cases) EXPECT_EQ(isAuthError(c.err), c.auth) << c.err.Message();
  // Marking must leave the text as it was, so the user reads the original message with nothing
  // added.
  EXPECT_EQ(refusedOn401(401, base::New("stream status 401")).Message(), "stream status 401");
}

TEST(Classify, ReconnectFailureReasons) {
  // These are the short reasons for a reconnection attempt, without the "Can't open endpoint" lead
  // of the fatal report. A limit without detail gets the stock phrase; otherwise the first line of
  // the detail is used.
  EXPECT_EQ(reconnectFailureReason(base::MakeError<concurrentLimitError>("https://p", "")), "account limit reached");
  EXPECT_EQ(reconnectFailureReason(base::MakeError<concurrentLimitError>("", "plan max 1\nmore")), "plan max 1");
  EXPECT_EQ(reconnectFailureReason(base::New("status 401 from conduit")),
            "authentication failed — check your API key");
  // With no special category the error's own text is used, cut at the first line break so that the
  // reason stays on one line.
  EXPECT_EQ(reconnectFailureReason(base::New("dial tcp: i/o timeout\nx")), "dial tcp: i/o timeout");
}

}  // namespace
}  // namespace rivirivevi
