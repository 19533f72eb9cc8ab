// A tunnel run from the outside: the JSON events in order, reconnection after the conduit
// drops the session, the orderly shutdown with the release at the conduit, and the exit
// status of every way a run can end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "platform/net/certgen.h"
#include "platform/net/x509.h"
#include "platform/os/file.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The tests start the client as a separate process against a Stack and judge it from outside: by
// its JSON events, by its diagnostic output and by how the process ended. Each phase is reached by
// waiting for an event or a diagnostic line, because a signal or a conduit switch means something
// different before and after "online". Full event lists are compared only after Wait has returned,
// when no more output can follow. What the conduit itself still holds is asked through
// Deregistered.
std::vector<json> eventsOf(Process& p) { return Events(p.OutLines()); }

TEST(Lifecycle, WholeRunInOrder) {
  Stack stack;
  // The port is chosen before anything listens on it, so the client can start without a service
  // and LocalService can take the same number later.
  int port = FreePort();
  auto v = stack.StartVelmor({"http", std::to_string(port)});

  // Nothing listens yet: the run waits for the service.
  ASSERT_TRUE(WaitEvent(*v, "status:waiting_for_service")) << Dump(*v);
  LocalService svc(OkHandler, "127.0.0.1:" + std::to_string(port));
  auto online = WaitEvent(*v, "status:online");
  ASSERT_TRUE(online) << Dump(*v);
  const std::string hostname = (*online)["hostname"];
  // The lists are compared in order, so a moved field fails just as a missing or an extra one
  // does.
  EXPECT_EQ(Keys(*online), (std::vector<std::string>{"ts", "event", "state", "hostname", "url", "forward_to",
                                                     "portal_url", "temporary"}));
  EXPECT_EQ((*online)["url"], "https://" + hostname);
  EXPECT_EQ((*online)["forward_to"], "localhost:" + std::to_string(port));
  EXPECT_EQ((*online)["portal_url"], stack.portalURL + "/connect?hostname=" + hostname);
  EXPECT_EQ((*online)["temporary"], true);

  VisitResult r = Get(stack.visitorAddr, hostname, "/hello?x=1");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // The visitor may have its answer before the client has printed the line, so the event is waited
  // for instead of read at once.
  auto req = WaitEvent(*v, "request");
  ASSERT_TRUE(req) << Dump(*v);
  EXPECT_EQ(Keys(*req), (std::vector<std::string>{"ts", "event", "method", "path", "status", "duration_ms"}));
  EXPECT_EQ((*req)["method"], "GET");
  EXPECT_EQ((*req)["path"], "/hello?x=1");
  EXPECT_EQ((*req)["status"], 200);
  // A local answer can take less than a millisecond, so 0 is a valid duration.
  EXPECT_GE((*req)["duration_ms"].get<int64_t>(), 0);

  // The conduit drops the session and refuses the first attempt to come back.
  stack.Control(R"({"refuse":{"count":1,"status":503,"register_error":"maintenance","body":"down for maintenance"},
                    "drop_sessions":true})");
  // The number counts from the start of the process: the first "online" is already there, so 2
  // means the one after the drop.
  ASSERT_TRUE(WaitEvents(*v, "status:online", 2)) << Dump(*v);
  r = Get(stack.visitorAddr, hostname, "/again");
  EXPECT_EQ(r.status, 200) << r.err;
  ASSERT_TRUE(WaitEvents(*v, "request", 2)) << Dump(*v);

  v->Signal(SIGTERM);
  // Wait comes before the events are read, so that the closing "disconnected" is among them.
  Process::Exit exit = v->Wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0) << Dump(*v);

  auto events = eventsOf(*v);
  // One refusal gives exactly one failed round: attempt 1 is announced and refused (events 4 and
  // 5), attempt 2 is announced and succeeds (events 6 and 7).
  EXPECT_EQ(Kinds(events),
            (std::vector<std::string>{"status:waiting_for_service", "status:connecting", "status:online", "request",
                                      "status:reconnecting", "reconnect_attempt_failed", "status:reconnecting",
                                      "status:online", "request", "status:disconnected"}))
      << Dump(*v);
  // Stops the test when the list is too short. The comparison above only records a failure, and
  // the indexes up to 8 below would then run past the end.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(Keys(events[0]), (std::vector<std::string>{"ts", "event", "state"}));
  EXPECT_EQ(events[4]["attempt"], 1);
  EXPECT_EQ(Keys(events[5]), (std::vector<std::string>{"ts", "event", "attempt", "reason"}));
  EXPECT_EQ(events[5]["attempt"], 1);
  // The reason is built from the HTTP status and the body. The register_error value "maintenance"
  // does not appear in it.
  EXPECT_EQ(events[5]["reason"], "register failed: 503 Service Unavailable (HTTP 503) — server said: down for maintenance");
  EXPECT_EQ(events[6]["attempt"], 2);
  // The same public address after the reconnection.
  for (const char* key : {"hostname", "url", "forward_to", "portal_url", "temporary"})
    EXPECT_EQ(events[7][key], events[2][key]) << key;
  EXPECT_EQ(events[8]["path"], "/again");
  // Asked after the process has ended, so the release must have been made before the exit and not
  // left to a later timeout.
  EXPECT_TRUE(Deregistered(stack, hostname)) << stack.State().dump();
}

TEST(Lifecycle, WaitsForDNSWhenTheConduitAsks) {
  // "localhost" resolves to the conduit's own address, so the wait ends at the first check.
  Stack stack({"--dns-verify", "--assigned-hostname", "localhost"});
  LocalService svc(OkHandler);
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port())});
  ASSERT_TRUE(WaitEvent(*v, "status:online")) << Dump(*v);
  EXPECT_EQ(Get(stack.visitorAddr, "localhost", "/").status, 200);
  v->Signal(SIGINT);
  Process::Exit exit = v->Wait();
  EXPECT_EQ(exit.code, 0) << Dump(*v);
  auto events = eventsOf(*v);
  // Compared with a plain run, "verifying_dns" stands between "connecting" and "online": the
  // address is not announced until the name resolves.
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"status:connecting", "status:verifying_dns", "status:online",
                                                     "request", "status:disconnected"}));
  EXPECT_EQ(events[2]["hostname"], "localhost");
  EXPECT_TRUE(Deregistered(stack, "localhost"));
}

TEST(Lifecycle, StreamNoticeGoesToTheDiagnosticLogOnly) {
  Stack stack({"--notice-severity", "2", "--notice-text", "bandwidth nearly used up"});
  LocalService svc(OkHandler);  // a notice reaching it would not parse as a request
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port())});
  auto online = WaitEvent(*v, "status:online");
  ASSERT_TRUE(online) << Dump(*v);
  VisitResult r = Get(stack.visitorAddr, (*online)["hostname"], "/");
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(r.body, "ok");
  // The notice is awaited while the client still runs, so the signal below cannot end the run
  // before it was logged.
  EXPECT_TRUE(v->WaitErr("[WARNING] bandwidth nearly used up")) << Dump(*v);
  v->Signal(SIGTERM);
  EXPECT_EQ(v->Wait().code, 0);
  // Checked after the exit over the whole output, so a late line cannot slip past.
  for (const auto& l : v->OutLines()) EXPECT_EQ(l.find("bandwidth"), std::string::npos) << l;
}

TEST(Lifecycle, SignalWhileWaitingForTheServiceExits130) {
  Stack stack;
  // Both signals use the same stack, but each round has its own process and its own unused port.
  for (int sig : {SIGTERM, SIGINT}) {
    auto v = stack.StartVelmor({"http", std::to_string(FreePort())});
    ASSERT_TRUE(WaitEvent(*v, "status:waiting_for_service")) << Dump(*v);
    v->Signal(sig);
    Process::Exit exit = v->Wait();
    EXPECT_TRUE(exit.exited);
    // The client ends by itself with a status here, it is not killed. SIGTERM gives 130 as well,
    // the same as SIGINT.
    EXPECT_EQ(exit.code, 130) << Dump(*v);
    // The one line is the "waiting_for_service" event already seen, so no "disconnected" is
    // printed for a tunnel that never existed.
    EXPECT_EQ(v->OutLines().size(), 1u) << Dump(*v);  // no further output
  }
}

TEST(Lifecycle, SignalBeforeOnlineEndsTheProcessByTheSignal) {
  Stack stack;
  LocalService svc(OkHandler);
  // A conduit that takes connections but never answers holds the run before "online".
  stack.PauseConduit();
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port())});
  // With the conduit paused no further event will come, so the progress is read from the
  // diagnostic output: the certificate is there and the connection to the conduit is next.
  ASSERT_TRUE(v->WaitErr("cert received from portal")) << Dump(*v);
  v->Signal(SIGTERM);
  Process::Exit exit = v->Wait();
  stack.ResumeConduit();
  // The signal itself ended the process, so there is no exit status to compare. This differs from
  // the wait for the service, where the same signal leads to 130.
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGTERM);
  // Written as a loop because the signal may arrive before or after the "connecting" line is out.
  // An empty list passes too.
  for (const auto& k : Kinds(eventsOf(*v))) EXPECT_EQ(k, "status:connecting");
}

TEST(Lifecycle, SecondSignalDuringShutdownExits130) {
  Stack stack;
  LocalService svc(OkHandler);
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port())});
  ASSERT_TRUE(WaitEvent(*v, "status:online")) << Dump(*v);
  // The release at the conduit then hangs, so the second Ctrl+C finds the shutdown running.
  stack.PauseConduit();
  v->Signal(SIGINT);
  // The second signal must wait for this line. Two equal signals sent back to back can merge into
  // one while the first is pending, and the shutdown would then see a single Ctrl+C.
  ASSERT_TRUE(v->WaitErr("shutting down, deregistering")) << Dump(*v);
  v->Signal(SIGINT);
  Process::Exit exit = v->Wait(4s);  // sooner than the release's own 5 s bound
  stack.ResumeConduit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 130) << Dump(*v);
  EXPECT_TRUE(v->WaitErr("forced exit"));
  // A forced exit skips the closing event, so "online" stays the last one.
  EXPECT_EQ(Kinds(eventsOf(*v)).back(), "status:online");
}

TEST(Lifecycle, GivesUpWith14WhenAttemptsRunOut) {
  Stack stack;
  LocalService svc(OkHandler);
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--reconnect-attempts", "2"});
  ASSERT_TRUE(WaitEvent(*v, "status:online")) << Dump(*v);
  // With a count of -1 the refusals do not run out, so both attempts allowed by the command line
  // fail.
  stack.Control(R"({"refuse":{"count":-1,"status":503,"register_error":"x","body":"closed"},"drop_sessions":true})");
  Process::Exit exit = v->Wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 14) << Dump(*v);
  auto events = eventsOf(*v);
  // The limit of 2 counts attempts to reconnect, not the first connection: two pairs of
  // "reconnecting" and "reconnect_attempt_failed", then the error in place of a "disconnected".
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"status:connecting", "status:online", "status:reconnecting",
                                                     "reconnect_attempt_failed", "status:reconnecting",
                                                     "reconnect_attempt_failed", "error:reconnect_failed"}))
      << Dump(*v);
  const json& err = events.back();
  EXPECT_EQ(err["message"], "Connection lost — gave up after 2 attempts");
  // The hint carries the reason of the last failed attempt, in the same wording as the "reason"
  // field of a failed attempt.
  EXPECT_EQ(err["hint"], "Last error: register failed: 503 Service Unavailable (HTTP 503) — server said: closed");
  EXPECT_EQ(events[5]["attempt"], 2);
}

TEST(Lifecycle, SignalDuringBackoffShutsDownAtOnce) {
  Stack stack;
  LocalService svc(OkHandler);
  // With 0 the refusals do not make the client give up: it is still trying when the signal comes,
  // and the run ends with 0 instead of 14.
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--reconnect-attempts", "0"});
  auto online = WaitEvent(*v, "status:online");
  ASSERT_TRUE(online) << Dump(*v);
  stack.Control(R"({"refuse":{"count":-1,"status":503,"register_error":"x"},"drop_sessions":true})");
  // A failed attempt has just been reported, so the client is in the pause before its next one
  // when the signal arrives.
  ASSERT_TRUE(WaitEvent(*v, "reconnect_attempt_failed")) << Dump(*v);
  v->Signal(SIGTERM);
  Process::Exit exit = v->Wait(10s);
  EXPECT_EQ(exit.code, 0) << Dump(*v);
  EXPECT_EQ(Kinds(eventsOf(*v)).back(), "status:disconnected");
  // The session was dropped before the signal, yet the hostname must still be released at the
  // conduit.
  EXPECT_TRUE(Deregistered(stack, (*online)["hostname"]));
}

// --- the first connection refused ---------------------------------------------------------

struct refusal {
  // Shown by SCOPED_TRACE, so a failure in the shared loop names its case.
  std::string name;
  std::string switches;           // applied to the conduit first
  std::vector<std::string> args;  // after "http PORT"
  // Expected fields of the error event. An empty message means that only its beginning is checked,
  // an empty hint that the event must have no "hint" field at all.
  std::string code, message, hint;
  // The exit status of the client, not the HTTP status in the switches: a refusal with 429 ends
  // with 11, one with 409 with 1.
  int status;
};

TEST(Lifecycle, FirstConnectionRefusalsEndWithTheirStatus) {
  Stack stack;
  LocalService svc(OkHandler);
  // A port that was just free and gets no listener, so a connection to it fails while the stack's
  // own conduit stays up.
  std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  // The reply's body is not used alike: for the connection limit it becomes part of the message,
  // for the bad key it is left out, and a missing one is spelled out as "(no response body)". The
  // limit's hint takes the host from portal_url but puts its own path after it.
  std::vector<refusal> cases = {
      {"hostname taken", R"({"refuse":{"status":409}})", {}, "internal",
       "hostname already in use by another client", "", 1},
      {"connection limit", R"({"refuse":{"status":429,"body":"3 of 3 tunnels in use","portal_url":"https://portal.example/acct"}})",
       {}, "endpoint_limit", "Can't open endpoint — 3 of 3 tunnels in use",
       "Free up an endpoint or upgrade at portal.example/endpoints", 11},
      {"bad key", R"({"refuse":{"status":401,"register_error":"auth","body":"invalid API key"}})", {}, "auth_failed",
       "Authentication failed — check your API key",
       "Run `velmor auth login`, or set a valid key with -api-key or VELMOR_API_KEY", 12},
      {"upgrade stripped on the way", R"({"refuse":{"status":403}})", {"--transport", "upgrade"},
       "conduit_unreachable", "Can't reach Velmor", "Check your connection and try again", 13},
      {"conduit away", "{}", {"--conduit", closed}, "conduit_unreachable", "Can't reach Velmor",
       "Check your connection and try again", 13},
      {"conduit's own refusal", R"({"refuse":{"status":503,"register_error":"x"}})", {}, "internal",
       "register failed: 503 Service Unavailable (HTTP 503) — server said: (no response body)", "", 1},
      {"unencrypted tunnel", R"({"handshake":"none"})", {}, "internal", "", "", 1},
      {"handshake for another name", R"({"handshake":"other_name"})", {}, "internal", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one conduit, so the switches of the case before are cleared first.
    stack.Control(R"({"reset":true})");
    stack.Control(c.switches);
    std::vector<std::string> args = {"http", std::to_string(svc.Port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto v = stack.StartVelmor(args);
    Process::Exit exit = v->Wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.status) << Dump(*v);
    auto events = eventsOf(*v);
    // No "reconnecting" may appear: a refused first connection ends the run without another
    // attempt. The check is fatal because the last event is read next.
    ASSERT_EQ(Kinds(events), (std::vector<std::string>{"status:connecting", "error:" + c.code})) << Dump(*v);
    const json& err = events.back();
    if (c.message.empty()) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix. The
      // rest of the text is left open.
      EXPECT_EQ(err["message"].get<std::string>().rfind("negotiate encryption: ", 0), 0u) << err.dump();
    } else {
      EXPECT_EQ(err["message"], c.message);
    }
    if (c.hint.empty()) {
      // A hint that does not exist must be left out of the event, not sent as an empty string.
      EXPECT_EQ(Keys(err), (std::vector<std::string>{"ts", "event", "code", "message"}));
    } else {
      EXPECT_EQ(err["hint"], c.hint);
    }
  }
}

// --- the client certificate at start-up ---------------------------------------------------

TEST(Lifecycle, ExpiringCertificateFileIsRenewedFromThePortal) {
  Stack stack;
  LocalService svc(OkHandler);
  TempDir dir;
  const std::string certFile = dir.Path() + "/client.pem", keyFile = dir.Path() + "/client.key";
  // A certificate with six days left: inside the renewal window.
  net::CertRequest req;
  req.usage = net::CertUsage::Client;
  req.commonName = "old client";
  // Six days are 144 hours. The check at the end asks for more than seven days, so the old
  // certificate could not meet it.
  req.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 6);
  auto [old, err] = net::IssueCert(req);
  ASSERT_FALSE(err) << err.Message();
  // OverwriteFile returns an error value, so false is success.
  ASSERT_FALSE(os::OverwriteFile(certFile, old.CertPEM(), 0640));
  ASSERT_FALSE(os::OverwriteFile(keyFile, old.KeyPEM(), 0600));
  ::chmod(certFile.c_str(), 0640);

  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--cert", certFile, "--key", keyFile});
  // Online at a conduit that only takes the portal's certificates: the renewed one is used.
  ASSERT_TRUE(WaitEvent(*v, "status:online")) << v->Err();
  EXPECT_TRUE(v->WaitErr("cert refreshed and saved"));
  v->Signal(SIGTERM);
  EXPECT_EQ(v->Wait().code, 0);

  // Read only after the client has exited, so the files are in their final state.
  auto certPEM = os::ReadFile(certFile).value, keyPEM = os::ReadFile(keyFile).value;
  EXPECT_NE(certPEM, old.CertPEM());
  auto [pair, perr] = net::X509KeyPair(certPEM, keyPEM);
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_GT(pair.chain.at(0).NotAfter(), std::chrono::system_clock::now() + std::chrono::hours(24 * 7));
  struct stat st {};
  ASSERT_EQ(::stat(certFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode
}

TEST(Lifecycle, CertificateWithoutKeyAndNoPortalIsAConfigError) {
  Stack stack;
  LocalService svc(OkHandler);
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--portal-url", "", "--cert", "/nonexistent.pem"});
  Process::Exit exit = v->Wait();
  EXPECT_EQ(exit.code, 1) << Dump(*v);
  auto events = eventsOf(*v);
  // The error is the only event: the run ends before "connecting", without trying the conduit.
  ASSERT_EQ(Kinds(events), std::vector<std::string>{"error:config"}) << Dump(*v);
  EXPECT_EQ(events[0]["message"], "no client certificate available: --portal-url is \"\" and no --cert/--key were given");
  EXPECT_EQ(events[0]["hint"], "pass --cert/--key (a pre-provisioned certificate), or drop --portal-url \"\" so the "
                               "client fetches one from the portal");
}

}  // namespace
}  // namespace e2e
