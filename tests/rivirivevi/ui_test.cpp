/*
 * Pins the exact text that the user interface writes, in JSON mode and in terminal mode, down to
 * where one write ends and the next begins. The fixture builds a ui around a recording writer, a
 * fixed clock and an exit callback that throws; each test then reports events to the ui and
 * compares what was recorded. The remaining tests need no ui: they check the colour decision, the
 * text helpers, two error messages and the diagnostic log, which is installed globally and has to
 * be removed again.
 */
#include "rivirivevi/diag.h"
#include "rivirivevi/displaytext.h"
#include "rivirivevi/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <vector>

#include "platform/base/format.h"
#include "platform/os/stdio.h"
#include "platform/os/task.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport.h"
#include "tests/support/testenv.h"

namespace rivirivevi {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Stores each Write as an entry of its own, so a test can check not just the text but also that a
// line left in a single write. The lock allows writes from other tasks.
class capture : public base::Writer {
 public:
  base::IOResult Write(base::ConstBytes p) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& w : writes_) all += w;
    return all;
  }
  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    writes_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Thrown by the fixture's exit callback in place of ending the process, which takes control out of
// fatal and back into the test.
struct exited {
  int status;
};

// 2024-03-05 14:07:09 UTC.
const os::WallTime kT0 = sys_days(year{2024} / 3 / 5) + 14h + 7min + 9s;

class UITest : public ::testing::Test {
 protected:
  // The ui prints local time, so the zone is fixed here; otherwise the expected 14:07:09 would
  // depend on the machine.
  void SetUp() override { env.set("TZ", "UTC"); }

  // The ui writes to the fixture's own out, so text from several ui objects in one test adds up
  // until out.reset().
  std::unique_ptr<ui> make(bool json, bool tty, bool color, int width = 100) {
    uiConfig cfg;
    cfg.jsonMode = json;
    cfg.tty = tty;
    cfg.color = color;
    cfg.width = width;
    cfg.out = &out;
    cfg.now = [] { return kT0; };
    cfg.exit = [](int status) { throw exited{status}; };
    return std::make_unique<ui>(std::move(cfg));
  }

  // Runs fn, which is expected to end in the exit callback, and returns the status given there. If
  // fn comes back normally, the test is marked as failed and -1 is returned.
  int exitStatusOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const exited& e) {
      return e.status;
    }
    ADD_FAILURE() << "fatal returned";
    return -1;
  }

  scopedEnv env;
  capture out;
};

onlineInfo tunnel(bool temporary, bool signedIn, bool gated, std::string portal, std::string endpoints) {
  // The fields are filled by position, so this list must follow the order in which onlineInfo
  // declares them.
  return {"bright-fox.velmor.dev", "https://bright-fox.velmor.dev", "localhost:3000", std::move(portal),
          temporary, signedIn, gated, std::move(endpoints)};
}

// --- JSON mode -------------------------------------------------------------------------

TEST_F(UITest, JSONEventsHaveTheirKeysInOrderOneWritePerLine) {
  // Twelve calls give ten lines: stopSpinner and dnsVerifyTimedOut write nothing in JSON mode.
  // Comparing the list of writes, not the joined text, also proves that each line goes out in one
  // piece.
  auto u = make(true, false, false);
  u->waitingForService(3000);
  u->stopSpinner();
  u->connecting();
  u->verifyingDNS();
  u->dnsVerifyTimedOut();
  u->online(tunnel(true, true, true, "https://app.velmor.dev/t/1", "https://app.velmor.dev/endpoints"));
  // The stamp is the request's own time, two seconds before the clock, so it reads 14:07:07. The
  // duration is cut, not rounded (1,999,999 ns gives 1), the method keeps its lower case, and an
  // empty remote address leaves its key out.
  u->request(kT0 - 2s, "get", "/a", 404, 1'999'999ns, "");
  u->request(kT0, "POST", "/b", 201, 2500ms, "203.0.113.9");
  u->reconnecting(2);
  u->reconnectFailed(2, "Can't reach Velmor");
  // A reconnect is reported as state "online" again. The portal link is empty and two of the flags
  // are false, so their keys are missing from the line.
  u->reconnected(tunnel(false, true, false, "", ""));
  u->disconnected("bright-fox.velmor.dev");

  const std::string ts = R"("ts":"2024-03-05T14:07:09Z")";
  const std::vector<std::string> want = {
      "{" + ts + R"(,"event":"status","state":"waiting_for_service"})" "\n",
      "{" + ts + R"(,"event":"status","state":"connecting"})" "\n",
      "{" + ts + R"(,"event":"status","state":"verifying_dns"})" "\n",
      "{" + ts +
          R"(,"event":"status","state":"online","hostname":"bright-fox.velmor.dev","url":"https://bright-fox.velmor.dev","forward_to":"localhost:3000","portal_url":"https://app.velmor.dev/t/1","temporary":true,"password_protected":true})"
          "\n",
      R"({"ts":"2024-03-05T14:07:07Z","event":"request","method":"get","path":"/a","status":404,"duration_ms":1})"
      "\n",
      "{" + ts + R"(,"event":"request","method":"POST","path":"/b","status":201,"duration_ms":2500,"remote_ip":"203.0.113.9"})" "\n",
      "{" + ts + R"(,"event":"status","state":"reconnecting","attempt":2})" "\n",
      "{" + ts + R"(,"event":"reconnect_attempt_failed","attempt":2,"reason":"Can't reach Velmor"})" "\n",
      "{" + ts +
          R"(,"event":"status","state":"online","hostname":"bright-fox.velmor.dev","url":"https://bright-fox.velmor.dev","forward_to":"localhost:3000"})"
          "\n",
      "{" + ts + R"(,"event":"status","state":"disconnected"})" "\n",
  };
  EXPECT_EQ(out.writes(), want);
}

TEST_F(UITest, JSONTextsAreEscapedForHTMLAndInvalidUTF8) {
  auto u = make(true, false, false);
  u->request(kT0, "GET", "/q?a=<b>&c=\"d\"\\\xff\n", 200, 0ns, "");
  EXPECT_EQ(out.text(),
            R"({"ts":"2024-03-05T14:07:09Z","event":"request","method":"GET","path":"/q?a=\u003cb\u003e\u0026c=\"d\"\\\ufffd\n","status":200,"duration_ms":0})"
            "\n");
}

// In a POSIX TZ value the sign is reversed: "XYZ-05:30" lies east of UTC, so 14:07:09 becomes
// 19:37:09+05:30, and "ABC+03" lies west and gives 11:07:09-03:00. A zero offset is written as Z.
TEST_F(UITest, JSONTimestampsAreLocalTimeWithTheirOffset) {
  struct tc {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2024-03-05T14:07:09Z"},
      {"XYZ-05:30", "2024-03-05T19:37:09+05:30"},
      {"ABC+03", "2024-03-05T11:07:09-03:00"},
  };
  for (const tc& c : cases) {
    env.set("TZ", c.tz);
    out.reset();
    auto u = make(true, false, false);
    u->connecting();
    EXPECT_THAT(out.text(), ::testing::StartsWith(std::string(R"({"ts":")") + c.want + "\"")) << c.tz;
  }
}

TEST_F(UITest, JSONErrorIsTheLastLine) {
  auto u = make(true, false, false);
  u->connecting();
  // The exit callback throws, so the ui outlives its own fatal and the calls below can still reach
  // it.
  int status = exitStatusOf([&] { u->fatal("config", "no client certificate available", "", 1); });
  EXPECT_EQ(status, 1);
  // Reports from other tasks after the final one are dropped.
  u->request(kT0, "GET", "/late", 200, 1ms, "");
  u->disconnected("x");
  auto w = out.writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1],
            R"({"ts":"2024-03-05T14:07:09Z","event":"error","code":"config","message":"no client certificate available"})"
            "\n");
}

TEST_F(UITest, ConcurrentJSONLinesNeverInterleaveOnAPipe) {
  // Six tasks write 50 lines each through one ui. A pipe does not keep writes of this size whole
  // by itself, so the ui has to let one line finish before the next begins.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to read while the others write: the lines add up to about 6 MB, far more than a pipe
  // holds, and the writers would otherwise block for good.
  os::Task reader = os::Spawn("reader", [&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Zero means that the write end has been closed and everything has been read.
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    os::FDWriter w(fds[1]);
    uiConfig cfg;
    cfg.jsonMode = true;
    cfg.out = &w;
    cfg.now = [] { return kT0; };
    ui u(std::move(cfg));
    // Lines far longer than the pipe's atomic write size.
    const std::string path = "/" + std::string(20000, 'p');
    std::vector<os::Task> tasks;
    for (int t = 0; t < 6; ++t)
      tasks.push_back(os::Spawn("req", [&] {
        for (int i = 0; i < 50; ++i) u.request(kT0, "GET", path, 200, 1ms, "");
      }));
    for (auto& t : tasks) t.Join();
  }
  ::close(fds[1]);
  // Works because the write end was closed just before; joining earlier would wait for a reader
  // that sees no end.
  reader.Join();
  ::close(fds[0]);
  size_t lines = 0, start = 0;
  const std::string want = R"({"ts":"2024-03-05T14:07:09Z","event":"request","method":"GET","path":"/)" +
                           std::string(20000, 'p') + R"(","status":200,"duration_ms":1})";
  // Cuts the output at each newline and compares every line in full, so a single foreign byte
  // inside one is noticed.
  for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    ASSERT_EQ(received.substr(start, nl - start), want) << "line " << lines;
  EXPECT_EQ(lines, 300u);
  // After the last newline nothing may be left over, which rules out an unfinished line at the
  // end.
  EXPECT_EQ(start, received.size());
}

// --- terminal mode -----------------------------------------------------------------------

TEST_F(UITest, PipeOutputIsWholeLinesWithoutColourOrSpinner) {
  // Without a terminal there is nothing to redraw: each state becomes a finished line, and no
  // cursor codes appear. Unlike in JSON mode, the method is shown in upper case, and a reconnect
  // prints one line instead of the whole online block.
  auto u = make(false, false, false);
  u->waitingForService(3000);
  u->stopSpinner();
  u->connecting();
  u->verifyingDNS();
  u->dnsVerifyTimedOut();
  u->online(tunnel(true, true, false, "https://app.velmor.dev/connect?hostname=bright-fox.velmor.dev",
                   "https://app.velmor.dev/endpoints"));
  u->request(kT0, "get", "/", 200, 87ms, "203.0.113.9");
  u->reconnecting(1);
  u->reconnectFailed(1, "Can't reach Velmor");
  u->reconnected(tunnel(true, true, false, "", ""));
  u->disconnected("bright-fox.velmor.dev");

  // "─── Requests " takes 13 columns and 47 dashes follow, which makes 60, the rule's greatest
  // length.
  const std::string rule = "─── Requests " + [] {
    std::string r;
    for (int i = 0; i < 47; ++i) r += "─";
    return r;
  }();
  const std::string want =
      "  Nothing is listening on localhost:3000 yet\n"
      "  Waiting for it to start…\n"
      "  Connecting…\n"
      "  Verifying DNS…\n"
      "  ⚠ DNS hasn't finished propagating yet — continuing anyway\n"
      "  Velmor   ● Online\n"
      "\n"
      "  Forwarding   https://bright-fox.velmor.dev  →  localhost:3000\n"
      "  Portal       app.velmor.dev/connect?hostname=bright-fox.velmor.dev\n"
      "\n"
      "  Temporary URL — it changes every time you restart velmor.\n"
      "  Keep a permanent URL: create one at https://app.velmor.dev/endpoints, then pass --hostname\n"
      "\n"
      "  Press Ctrl+C to stop\n"
      "\n"
      "  " + rule + "\n"
      "  waiting for traffic…\n"
      "  14:07:09   GET   /" + std::string(67, ' ') + "  200    87ms\n"
      "  ⟳ Reconnecting… (attempt 1)\n"
      "  ✗ Attempt 1 failed — Can't reach Velmor\n"
      "  ● Reconnected\n"
      "  ✓ Disconnected — bright-fox released\n";
  EXPECT_EQ(out.text(), want);
}

// The advice depends on three things. A temporary URL with a signed-in user points to the
// endpoints page, or just says "create one" if no link is known; a user who is not signed in is
// told to log in; a permanent URL gets no advice. The portal link is empty in each case, so no
// Portal line may appear.
TEST_F(UITest, OnlineBlockKeepLineAndPassword) {
  struct tc {
    bool temporary, signedIn, gated;
    std::string endpoints;
    std::vector<std::string> present, absent;
  } cases[] = {
      {true, true, false, "https://p/endpoints",
       {"Keep a permanent URL: create one at https://p/endpoints, then pass --hostname\n"},
       {"Password"}},
      {true, true, false, "", {"Keep a permanent URL: create one, then pass --hostname\n"}, {}},
      {true, false, false, "https://p/endpoints", {"Keep a permanent URL: velmor auth login\n"}, {}},
      {false, true, true, "https://p/endpoints",
       {"  Password     on — visitors must enter it first\n"},
       {"Temporary URL", "Keep a permanent URL"}},
  };
  for (const tc& c : cases) {
    out.reset();
    auto u = make(false, false, false);
    u->online(tunnel(c.temporary, c.signedIn, c.gated, "", c.endpoints));
    std::string got = out.text();
    for (auto& p : c.present) EXPECT_THAT(got, ::testing::HasSubstr(p));
    for (auto& a : c.absent) EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr(a)));
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Portal")));
  }
}

TEST_F(UITest, ForcedColourOnAPipeKeepsTheReconnectingLinePlain) {
  // Colour and terminal control are separate settings: with colour forced on a pipe the colour
  // codes appear, while the line-erasing sequence and the spinner stay away.
  auto u = make(false, false, true);
  u->connecting();
  u->reconnecting(3);
  u->reconnectFailed(3, "x");
  u->request(kT0, "GET", "/", 404, 1ms, "");
  // The latency's leading blanks sit inside the colour codes: the text is padded first and
  // coloured afterwards, so the invisible codes do not upset the columns.
  EXPECT_EQ(out.text(),
            "  Connecting…\n"
            "  ⟳ Reconnecting… (attempt 3)\n"
            "  \x1b[31m✗ Attempt 3 failed — x\x1b[0m\n"
            "  \x1b[90m14:07:09\x1b[0m   GET   /" + std::string(67, ' ') +
                "  \x1b[33m404\x1b[0m   \x1b[90m  1ms\x1b[0m\n");
}

TEST_F(UITest, TerminalSpinnerPlaceholderAndTransientLines) {
  auto u = make(false, true, false, 80);
  u->connecting();
  u->stopSpinner();
  std::string spin = out.text();
  // How many spinner frames are drawn depends on timing, so just the first frame and the final
  // erasing of the line are checked.
  EXPECT_THAT(spin, ::testing::StartsWith("\x1b[2K\r  ⠋ Connecting…"));
  EXPECT_THAT(spin, ::testing::EndsWith("\x1b[2K\r"));

  out.reset();
  u->online(tunnel(false, true, false, "", ""));
  // The placeholder has no newline after it, which leaves the cursor on its line so that the first
  // request can erase it. The second request finds nothing to erase and starts plainly.
  EXPECT_THAT(out.text(), ::testing::EndsWith("\n  waiting for traffic…"));
  out.reset();
  u->request(kT0, "GET", "/", 200, 5ms, "");
  u->request(kT0, "GET", "/", 200, 5ms, "");
  auto w = out.writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], ::testing::StartsWith("\x1b[2K\r  14:07:09   GET"));  // the placeholder goes
  EXPECT_THAT(w[1], ::testing::StartsWith("  14:07:09   GET"));

  out.reset();
  u->reconnecting(1);
  u->reconnectFailed(1, "gone");
  u->reconnecting(2);
  u->reconnected(tunnel(false, true, false, "", ""));
  // On a terminal the "Reconnecting…" line is left open. The outcome erases it (\x1b[2K clears the
  // line, \r returns to its start) and takes its place, so an attempt leaves one line behind, not
  // two.
  EXPECT_EQ(out.text(),
            "  ⟳ Reconnecting… (attempt 1)"
            "\x1b[2K\r  ✗ Attempt 1 failed — gone\n"
            "  ⟳ Reconnecting… (attempt 2)"
            "\x1b[2K\r  ● Reconnected\n");
}

TEST_F(UITest, TerminalFatalStopsTheSpinnerAndPrintsHint) {
  auto u = make(false, true, true, 80);
  u->connecting();
  // Goes through the classification of errors: the 401 in the text selects the message, the hint
  // and exit status 12.
  int status = exitStatusOf([&] { u->fatalFromError(base::New("HTTP 401 Unauthorized")); });
  EXPECT_EQ(status, 12);
  EXPECT_THAT(out.text(),
              ::testing::EndsWith("\x1b[2K\r  \x1b[31m✗ Authentication failed — check your API key\x1b[0m\n"
                                  "    \x1b[90mRun `velmor auth login`, or set a valid key with -api-key or "
                                  "VELMOR_API_KEY\x1b[0m\n"));
  out.reset();
  // After the fatal message the terminal stays quiet as well, just as in JSON mode.
  u->request(kT0, "GET", "/", 200, 5ms, "");
  EXPECT_EQ(out.text(), "");
}

TEST_F(UITest, RequestLineFitsTheWidth) {
  const std::string longPath = [] {
    std::string p = "/";
    for (int i = 0; p.size() < 100; ++i) p += static_cast<char>('a' + i % 26);
    return p;
  }();
  // With time and latency shown, the path gets P = width - 28 - M columns, where M is the method's
  // width but at least 4: 80 - 28 - 4 = 48. If P falls below 10 the latency goes and frees 8
  // columns; if it is still below 10 the time goes and frees 11. At width 30 that is -2, then 6,
  // then 17.
  struct tc {
    int width;
    std::string method, path;
    int status;
    milliseconds latency;
    std::string want;
  } cases[] = {
      // M=4, latency and time shown, P=48: exactly 80 columns.
      {80, "GET", "/api/users", 200, 87ms,
       "  14:07:09   GET   /api/users" + std::string(38, ' ') + "  200    87ms"},
      // Latency hidden (8 < 10), time shown, P=16.
      {40, "GET", "/api/users", 200, 87ms, "  14:07:09   GET   /api/users        200"},
      // Neither, P=17.
      {30, "GET", "/api/users", 200, 87ms, "  GET   /api/users         200"},
      // A long method widens its column and narrows the path's (P=45).
      {80, "OPTIONS", "/", 204, 999ms, "  14:07:09   OPTIONS  /" + std::string(44, ' ') + "  204   999ms"},
      // 100 characters into 48: 23, "…", the last 24.
      {80, "get", longPath, 500, 1000ms,
       "  14:07:09   GET   " + longPath.substr(0, 23) + "…" + longPath.substr(76) + "  500    1.0s"},
      {80, "GET", "/", 101, 12345ms, "  14:07:09   GET   /" + std::string(47, ' ') + "  101   12.3s"},
      // Very narrow: the path column never drops below 6.
      {10, "GET", "/abcdefgh", 302, 1ms, "  GET   /a…fgh  302"},
  };
  for (const tc& c : cases) {
    auto u = make(false, false, false, c.width);
    std::string got = u->formatRequestLine(kT0, c.method, c.path, c.status, c.latency);
    EXPECT_EQ(got, c.want) << c.width << " " << c.method;
    if (c.width >= 38) {
      EXPECT_EQ(runeCount(got), static_cast<size_t>(c.width)) << c.width;
    }
  }
}

TEST_F(UITest, StatusColourFollowsTheHundreds) {
  // At width 30 the latency is hidden, so the status ends the line and can be checked there.
  // Statuses outside 200 to 503 in the table stay uncoloured, and 99 is padded to three columns.
  auto u = make(false, false, true, 30);
  struct tc {
    int status;
    std::string want;
  } cases[] = {{200, "\x1b[32m200\x1b[0m"}, {304, "\x1b[36m304\x1b[0m"}, {404, "\x1b[33m404\x1b[0m"},
               {503, "\x1b[31m503\x1b[0m"}, {101, "101"},  {99, " 99"}};
  for (const tc& c : cases)
    EXPECT_THAT(u->formatRequestLine(kT0, "GET", "/", c.status, 1ms), ::testing::EndsWith("  " + c.want))
        << c.status;
}

// The label "  Portal       " takes 15 columns, which leaves 65 of 80 for the link. Its 120
// characters without the scheme are cut to 32 at the front, "…", and 32 at the end. At width 200
// there is room for all of it.
TEST_F(UITest, PortalLinkAndRuleFollowTheWidth) {
  std::string link = "https://";
  for (int i = 0; i < 120; ++i) link += static_cast<char>('a' + i % 26);
  const std::string bare = link.substr(8);
  auto u80 = make(false, false, false, 80);
  std::string shown = u80->portalHuman(link);
  EXPECT_EQ(runeCount(shown), 65u);
  EXPECT_EQ(shown, bare.substr(0, 32) + "…" + bare.substr(120 - 32));
  EXPECT_EQ(make(false, false, false, 200)->portalHuman(link), bare);
  EXPECT_EQ(make(false, false, false, 19)->portalHuman(link), bare);  // too narrow to shorten
  EXPECT_EQ(u80->portalHuman("http://app.velmor.dev/x"), "app.velmor.dev/x");

  // The rule is two columns shorter than the width, at most 60 and at least the 13 of its title:
  // 62 gives 60, 40 gives 38, and 5 still gives 13.
  struct tc {
    int width;
    size_t len;
  } rules[] = {{62, 60}, {200, 60}, {40, 38}, {15, 13}, {5, 13}};
  for (const tc& c : rules) EXPECT_EQ(runeCount(make(false, false, false, c.width)->requestsRule()), c.len);
}

// The order of precedence is --no-color or NO_COLOR, then FORCE_COLOR, then TERM=dumb, then
// whether the output is a terminal. For the two COLOR variables being set is what counts, even to
// an empty value.
TEST(ColorRule, FirstMatchWins) {
  struct tc {
    bool noColor;
    const char *NO_COLOR, *FORCE_COLOR, *TERM;
    bool tty, want;
  } cases[] = {
      {false, nullptr, nullptr, nullptr, false, false},  // a pipe
      {false, nullptr, nullptr, nullptr, true, true},    // a terminal
      {false, nullptr, "1", nullptr, false, true},       // forced on a pipe
      {false, "", nullptr, nullptr, true, false},        // NO_COLOR with an empty value
      {false, "", "1", nullptr, true, false},            // NO_COLOR beats FORCE_COLOR
      {true, nullptr, "1", nullptr, true, false},        // --no-color too
      {false, nullptr, nullptr, "dumb", true, false},
      {false, nullptr, "", "dumb", false, true},         // FORCE_COLOR beats TERM=dumb
      {false, nullptr, nullptr, "xterm-256color", true, true},
  };
  for (const tc& c : cases) {
    scopedEnv env;
    // Each variable is either set or removed in every case, so the environment in which the tests
    // run cannot influence the result.
    for (auto [name, value] : {std::pair{"NO_COLOR", c.NO_COLOR}, {"FORCE_COLOR", c.FORCE_COLOR}, {"TERM", c.TERM}}) {
      if (value) env.set(name, value);
      else env.unset(name);
    }
    EXPECT_EQ(colorEnabled(c.noColor, c.tty), c.want)
        << c.noColor << " " << (c.NO_COLOR ? c.NO_COLOR : "-") << " " << (c.FORCE_COLOR ? c.FORCE_COLOR : "-")
        << " " << (c.TERM ? c.TERM : "-") << " " << c.tty;
  }
}

TEST(Terminal, APipeHasNoSize) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(termSize(fds[1]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Helpers, TextForms) {
  EXPECT_EQ(shortID("bright-fox.velmor.dev"), "bright-fox");
  EXPECT_EQ(shortID("localhost"), "localhost");
  // The part before the first dot is empty here, so the whole name is kept instead of an empty
  // one.
  EXPECT_EQ(shortID(".hidden.example"), ".hidden.example");
  EXPECT_EQ(hostOf("https://app.velmor.dev/t/1"), "app.velmor.dev");
  EXPECT_EQ(hostOf("http://app.velmor.dev"), "app.velmor.dev");
  EXPECT_EQ(hostOf(""), "");
  EXPECT_EQ(firstLine("  boom \r\nsecond"), "boom");
  // A no-break space counts as blank and is trimmed along with tabs and ordinary spaces.
  EXPECT_EQ(firstLine("\u00a0only\t"), "only");
  // One nanosecond short of a second stays in milliseconds and is cut, not rounded, so "1000ms"
  // does not appear.
  EXPECT_EQ(formatLatency(999'999'999ns), "999ms");
  EXPECT_EQ(formatLatency(1s), "1.0s");
  EXPECT_EQ(formatLatency(12345ms), "12.3s");
  EXPECT_EQ(formatLatency(0ns), "0ms");
  // Widths count characters: "→é" is two characters in five bytes, so a width of 4 adds two
  // blanks.
  EXPECT_EQ(padRight("→é", 4), "→é  ");
  EXPECT_EQ(leftPad("→é", 4), "  →é");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  // A byte that is not valid UTF-8 counts as one character.
  EXPECT_EQ(runeCount("a\xff→"), 3u);
}

// A detail text is used as the message just as it came. Without one, a general sentence takes its
// place and the portal link follows on a second line.
TEST(ConcurrentLimitError, MessageRule) {
  EXPECT_EQ(concurrentLimitError("", "limit of 2 reached").Message(), "limit of 2 reached");
  EXPECT_EQ(concurrentLimitError("https://app.velmor.dev/plan", "").Message(),
            "connection limit reached: your account is already running the maximum number of concurrent "
            "tunnels allowed by your current plan\nManage your plan or raise the limit at: "
            "https://app.velmor.dev/plan");
}

// An empty name is accepted, as it stands for the whole ladder. The check is case-sensitive and
// words its error just as ladderFor does.
TEST(Transport, NamesAreCheckedAgainstTheLadder) {
  for (std::string_view ok : {"", "upgrade", "h2", "sse", "meek"}) EXPECT_FALSE(checkTransportName(ok)) << ok;
  EXPECT_EQ(checkTransportName("H2").Message(), "unknown transport \"H2\" (want one of: upgrade, h2, sse, meek)");
}

// --- diagnostic log ------------------------------------------------------------------

TEST(Diagnostics, StreamNoticesAreTimestampedLinesOnlyWhenEnabled) {
  // Six notices are sent while the log is installed and four lines come out: severity 0 and an
  // empty text are dropped. The seventh comes after the log has been removed and must leave no
  // trace.
  capture log;
  setDiagnostics(&log);
  displayStreamMsg(2, "slow down");
  displayStreamMsg(1, "hello");
  displayStreamMsg(3, "bad");
  displayStreamMsg(9, "odd");
  displayStreamMsg(0, "ignored");
  displayStreamMsg(2, "");
  setDiagnostics(nullptr);
  displayStreamMsg(2, "discarded");
  auto w = log.writes();
  ASSERT_EQ(w.size(), 4u);
  // The stamps come from the real clock, so their shape is checked and not their value. The
  // pattern accepts texts of lower-case letters and blanks, which the notices above keep to.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[A-Z]+\] [a-z ]+\n$)");
  for (auto& line : w) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_THAT(w[0], ::testing::EndsWith(" [WARNING] slow down\n"));
  EXPECT_THAT(w[1], ::testing::EndsWith(" [INFO] hello\n"));
  EXPECT_THAT(w[2], ::testing::EndsWith(" [ERROR] bad\n"));
  EXPECT_THAT(w[3], ::testing::EndsWith(" [NOTICE] odd\n"));
}

}  // namespace
}  // namespace rivirivevi
