/*
 * Checks how command-line arguments become cliValues, how checkTunnelArgs then settles the API key
 * and password, and what the usage text says. Tests that expect success go through the fixture's
 * parsed(), which records a failure when parsing asks to exit. The rejection test calls parseArgs
 * itself, because there the outcome's exit, status and err are the point. The environment supplies
 * what the arguments leave out, so a test sets its variables before it parses or checks.
 */
#include "rivirivevi/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace rivirivevi {
namespace {

// Clears the variables that feed addresses and secrets before each test, so a test sees just the
// values it sets itself.
class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values left over in the shell would otherwise fill in an address, key or password and change
    // what the cases expect.
    for (const char* v : {"VELMOR_DOMAIN", "VELMOR_API_KEY", "VELMOR_PASSWORD"}) env.unset(v);
    // Points HOME at a path not expected to exist, so nothing saved under the real home can
    // influence a result.
    env.set("HOME", "/nonexistent-home-for-args-test");
  }
  // Parses args and hands back just the values. An unwanted exit is recorded along with its
  // message but does not stop the test, so later checks then run on whatever values the outcome
  // holds.
  cliValues parsed(const std::vector<std::string>& args) {
    argsOutcome o = parseArgs(args);
    EXPECT_FALSE(o.exit) << o.err;
    return o.values;
  }
  scopedEnv env;
};

TEST_F(ArgsTest, TheApplicationsFormIsAccepted) {
  // Set before parsing, because the conduit and portal defaults come from it: example.test would
  // give out.example.test:443 and an app.example.test portal.
  env.set("VELMOR_DOMAIN", "example.test");
  cliValues v = parsed({"http", "3000", "--hostname", "shop.example.test", "--portal-url",
                        "https://portal.example.test", "--json"});
  EXPECT_EQ(v.sub, subcommand::http);
  EXPECT_EQ(v.port, 3000);
  EXPECT_EQ(v.hostname, "shop.example.test");
  EXPECT_TRUE(v.json);
  // The explicit address wins over VELMOR_DOMAIN even though it comes after the port.
  EXPECT_EQ(v.portalURL, "https://portal.example.test");
  // No --conduit was given, so VELMOR_DOMAIN decides it: example.test becomes
  // out.example.test:443.
  EXPECT_EQ(v.conduit, "out.example.test:443");
  EXPECT_TRUE(v.flagWasSet("portal-url"));
  EXPECT_TRUE(v.flagWasSet("hostname"));
  // A value filled in from the environment does not count as set; flagWasSet reports just what was
  // on the command line.
  EXPECT_FALSE(v.flagWasSet("conduit"));
}

TEST_F(ArgsTest, ServiceDomainFillsOnlyWhatWasNotGiven) {
  struct tc {
    std::string domain;
    std::vector<std::string> args;
    std::string conduit, portal;
  } cases[] = {
      {"", {"http", "1"}, std::string(defaultConduit()), std::string(defaultPortalURL())},
      {"d.test", {"http", "1"}, "out.d.test:443", "https://app.d.test"},
      {"d.test", {"--conduit", "c.test:7000", "http", "1"}, "c.test:7000", "https://app.d.test"},
      {"d.test", {"http", "1", "-conduit=c.test:1"}, "c.test:1", "https://app.d.test"},
  };
  for (const tc& c : cases) {
    // The rows share one environment, so each sets or clears the variable itself instead of
    // relying on the row before. An empty domain stands for an absent variable.
    if (c.domain.empty()) env.unset("VELMOR_DOMAIN");
    else env.set("VELMOR_DOMAIN", c.domain);
    cliValues v = parsed(c.args);
    EXPECT_EQ(v.conduit, c.conduit) << c.args[0];
    EXPECT_EQ(v.portalURL, c.portal) << c.args[0];
    // Neither the default nor the address derived from the domain may look like one the user
    // typed.
    EXPECT_FALSE(v.flagWasSet("portal-url"));
  }
}

TEST_F(ArgsTest, EverythingAfterTheFirstDoubleDashBelongsToTheCommand) {
  // The first double dash is consumed and ends flag parsing. The --port after it and the second
  // double dash reach the command unchanged, while --json before it is still the program's own
  // flag.
  cliValues v = parsed({"--json", "--", "npm", "run", "dev", "--port", "3000", "--", "-x"});
  EXPECT_TRUE(v.json);
  EXPECT_EQ(v.sub, subcommand::command);
  EXPECT_EQ(v.command, (std::vector<std::string>{"npm", "run", "dev", "--port", "3000", "--", "-x"}));
}

// One dash or two are the same, and a repeated boolean takes its last value. A value given with =
// starts after the first one, so --hostname=a=b yields a=b. A string flag takes the next argument
// even if that begins with a dash, as -secret- does. Integers may carry a hexadecimal prefix and
// an underscore between digits: 0x1_0 is 16. Flags may also follow the subcommand and its operand.
TEST_F(ArgsTest, FlagForms) {
  struct tc {
    std::vector<std::string> args;
    // Each row looks at different fields, so it brings its own check instead of a full set of
    // expected values.
    std::function<void(const cliValues&)> check;
  } cases[] = {
      {{"-json", "files", "./dist"}, [](const cliValues& v) { EXPECT_TRUE(v.json); }},
      {{"--json", "--json=false", "files", "x"}, [](const cliValues& v) { EXPECT_FALSE(v.json); }},
      {{"--debug=1", "--no-color=T", "files", "x"},
       [](const cliValues& v) { EXPECT_TRUE(v.debug && v.noColor); }},
      {{"--hostname=a=b", "files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.hostname, "a=b"); }},
      {{"--password", "-secret-", "files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.passwordFlag, "-secret-"); }},
      {{"--reconnect-attempts", "0", "files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.reconnectAttempts, 0); }},
      {{"--reconnect-attempts=-3", "files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.reconnectAttempts, -3); }},
      {{"-reconnect-attempts=0x1_0", "files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.reconnectAttempts, 16); }},
      {{"files", "x"}, [](const cliValues& v) { EXPECT_EQ(v.reconnectAttempts, 10); }},
      {{"files", "./my dir/"}, [](const cliValues& v) { EXPECT_EQ(v.path, "./my dir/"); }},
      {{"http", "+8080"}, [](const cliValues& v) { EXPECT_EQ(v.port, 8080); }},
      {{"http", "--api-key", "k", "65535", "--debug"},
       [](const cliValues& v) { EXPECT_TRUE(v.port == 65535 && v.apiKeyFlag == "k" && v.debug); }},
      {{"--with-key", "auth", "login"}, [](const cliValues& v) { EXPECT_TRUE(v.sub == subcommand::auth && v.withKey); }},
      {{"auth", "login", "--with-key"}, [](const cliValues& v) { EXPECT_TRUE(v.withKey); }},
      // --version counts only before the subcommand.
      {{"http", "3000", "--version"}, [](const cliValues& v) { EXPECT_EQ(v.port, 3000); }},
      {{}, [](const cliValues& v) { EXPECT_EQ(v.sub, subcommand::none); }},
  };
  for (const tc& c : cases) {
    // Names the row's arguments in a failure, which would otherwise point just at a lambda in the
    // table.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(parsed(c.args));
  }
}

TEST_F(ArgsTest, IntegerFlagRejections) {
  // Letters, a doubled underscore, 08 and an empty value are refused as malformed. The long run of
  // nines is well formed but too large, which gets a reason of its own.
  for (auto [value, why] : {std::pair{"abc", "parse error"}, {"1__0", "parse error"}, {"08", "parse error"},
                            {"99999999999999999999", "value out of range"}, {"", "parse error"}}) {
    argsOutcome o = parseArgs({"--reconnect-attempts", value});
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 2);
    // Checks the first line of the message, line feed included, and leaves room for text after it.
    // The flag is named with one dash although it was typed with two.
    EXPECT_THAT(o.err, ::testing::StartsWith(std::string("invalid value \"") + value +
                                             "\" for flag -reconnect-attempts: " + why + "\n"));
  }
}

TEST_F(ArgsTest, TunnelChecksSettleKeyAndPassword) {
  env.set("VELMOR_API_KEY", "env-key");
  env.set("VELMOR_PASSWORD", "env-pw");
  // The flags as typed sit in apiKeyFlag and passwordFlag; checkTunnelArgs settles the final
  // apiKey and password. With neither flag given, both come from the environment.
  argsOutcome o = checkTunnelArgs(parsed({"http", "3000"}));
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.values.apiKey, "env-key");
  EXPECT_EQ(o.values.password, "env-pw");

  // The environment still holds env-key and env-pw, so this shows that the flags win over it.
  o = checkTunnelArgs(parsed({"--api-key", "flag-key", "--password", "flag-pw", "files", "."}));
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_EQ(o.values.apiKey, "flag-key");
  EXPECT_EQ(o.values.password, "flag-pw");

  // A certificate of its own needs no portal.
  o = checkTunnelArgs(parsed({"--portal-url", "", "--cert", "c.pem", "--", "make", "serve"}));
  // A --cert without a --key also passes this check.
  EXPECT_FALSE(o.exit) << o.err;
}

TEST_F(ArgsTest, UsageText) {
  // EXAMPLE, PORTAL and CONDUIT take the place of words that depend on the build; the same words
  // are swapped into the real text before the comparison.
  const std::string want =
      "Usage:\n"
      "  velmor http PORT               share a local server that's already running, e.g. velmor http 3000\n"
      "  velmor files PATH              share a folder, e.g. velmor files ./dist\n"
      "  velmor -- COMMAND [ARGS…]      start your dev server and share it, e.g. velmor -- npm run dev\n"
      "  velmor auth login              sign in through your browser, so you can use your permanent URLs\n"
      "  velmor auth login --with-key   sign in on a server with no browser, using an API key\n"
      "\n"
      "Without --hostname you get a temporary URL that changes each time you restart\n"
      "velmor. Sign in and pass --hostname to keep a permanent one.\n"
      "\n"
      "Flags:\n"
      "  --hostname string          your permanent URL, e.g. EXAMPLE (create it in the portal first; default: a "
      "temporary random URL)\n"
      "  --password string          ask visitors for this password before showing your app (temporary URLs "
      "only; default: $VELMOR_PASSWORD)\n"
      "  --api-key string           API key from the portal (default: the one \"velmor auth login\" saved, or "
      "$VELMOR_API_KEY)\n"
      "  --with-key                 with \"auth login\": read an API key from stdin (or a prompt) and save it, "
      "instead of signing in through a browser\n"
      "  --json                     print one JSON event per line instead of the live display (for scripts and "
      "AI agents)\n"
      "  --no-color                 disable colors (same as setting NO_COLOR)\n"
      "  --reconnect-attempts int   how many times to reconnect after losing the connection before giving up "
      "(exit code 14); 0 retries forever (default 10)\n"
      "  --debug                    print detailed diagnostic logs\n"
      "  --version                  print the velmor version and exit\n"
      "\n"
      "Advanced (self-hosted Velmor and troubleshooting):\n"
      "  --portal-url string        Velmor portal address; set automatically, only needed for a self-hosted "
      "Velmor (default PORTAL)\n"
      "  --conduit string           tunnel server to connect to (host:port); set automatically, only needed for "
      "a self-hosted Velmor (default CONDUIT)\n"
      "  --cert string              client certificate file (PEM) for a self-hosted Velmor; normally fetched "
      "automatically\n"
      "  --key string               private key file (PEM) for --cert\n"
      "  --cacert string            extra CA certificate (PEM) to trust, for a self-hosted tunnel server with a "
      "private certificate\n"
      "  --server-name string       TLS server name to expect, when --conduit is an IP address\n"
      "  --transport string         force one connection method (upgrade|h2|sse|meek) instead of trying each in "
      "turn; for troubleshooting restrictive networks\n";
  std::string got = usageText();
  // The service's addresses are settings of the build.
  auto replace = [&](std::string_view value, std::string_view with) {
    size_t at = got.find(value);
    // An assertion that fails here leaves just the lambda, so the test goes on and the final
    // comparison shows the difference too.
    ASSERT_NE(at, std::string::npos) << value;
    got.replace(at, value.size(), with);
  };
  // The search includes the surrounding "(default ...)", so it is the flag's default that is
  // replaced and not another mention of the same address.
  replace(" (default " + std::string(defaultPortalURL()) + ")", " (default PORTAL)");
  replace(" (default " + std::string(defaultConduit()) + ")", " (default CONDUIT)");
  // Finds the example word in the --hostname entry. The search starts at that entry because the
  // lines above it hold examples as well. The 5 is the length of "e.g. " with its blank, and the
  // word runs up to the next blank.
  size_t eg = got.find("e.g. ", got.find("--hostname string"));
  size_t end = got.find(' ', eg + 5);
  got.replace(eg + 5, end - eg - 5, "EXAMPLE");
  EXPECT_EQ(got, want);
  // Whatever addresses the build sets, the conduit must use port 443 and the portal must use
  // https.
  EXPECT_THAT(std::string(defaultConduit()), ::testing::EndsWith(":443"));
  EXPECT_THAT(std::string(defaultPortalURL()), ::testing::StartsWith("https://"));
}

}  // namespace
}  // namespace rivirivevi
