/*
 * Runs the built program as a child process and compares its exit status and both output streams,
 * byte for byte, with the expected text. The fixture makes a fresh home folder for each test and
 * supplies a minimal environment; runProgram starts the child with it, waits for the end and
 * returns what came back. The large table covers help, the parser's rejections, the subcommand
 * rules and the sequence of checks made before a tunnel opens. Two smaller tests cover the version
 * text and an API key taken from a saved configuration file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rivirivevi/args.h"
#include "rivirivevi/version.h"
#include "tests/support/child.h"

namespace {

namespace fs = std::filesystem;

// What one child left behind. The default value stands for a child that did not start, and since
// the tests expect 0, 1 or 2, its -1 fails their status comparison as well.
struct run {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out, err;
};

// Runs the program with exactly args and env (nothing inherited, standard input
// /dev/null) and collects both streams until it exits. A child that outlives the
// watchdog is killed and reported.
run runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // argv[0] is the program itself, so the first string of args becomes argv[1].
  std::vector<std::string> argv = {RIVIRIVEVI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = testsupport::Child::Start(argv, env);
  if (!child) {
    // ASSERT_ macros need a function returning void, so the failure is recorded here and the
    // caller goes on with a default run.
    ADD_FAILURE() << "cannot start " << RIVIRIVEVI_BIN;
    return {};
  }
  run r;
  // The limit matters when a check wrongly lets a command line through: the program would then
  // start a tunnel and might not end by itself. The streams are taken after the wait, when the
  // output is complete.
  r.status = child->Wait(std::chrono::seconds(30));
  if (r.status == -1) ADD_FAILURE() << "the program did not end in time or was killed";
  r.out = child->Out();
  r.err = child->Err();
  return r;
}

class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-cli-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array;
    // home is set afterwards, from the name that was really created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
  }
  void TearDown() override { fs::remove_all(home); }

  // A clean environment: a private HOME, so no real configuration file is read.
  std::map<std::string, std::string> baseEnv() const {
    // The child inherits nothing, so VELMOR_ variables set in the developer's shell can't change a
    // result. A test that wants one adds it to this map.
    return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  }
  fs::path home;
};

// One command line and its outcome. err is the whole of standard error, not a fragment, and there
// is no field for standard output because the table expects it to stay empty.
struct cliCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string err;
  int status;
};

TEST_F(CLITest, ArgumentErrorsHelpAndChecks) {
  // Taken from the program's own code, so rewording the help needs no change here. The error
  // messages in the table are spelled out in full, so rewording one of those does.
  const std::string kUsage = rivirivevi::usageText();
  const std::string needsSignIn =
      "--hostname needs you to be signed in: run `velmor auth login` first (or pass --api-key)\n";
  const std::string badTransport =
      "unknown transport \"carrier-pigeon\" (want one of: upgrade, h2, sse, meek)\n";
  const std::string portalRequired = "--portal-url is required unless --cert/--key are given\n";
  const std::string passwordForHost =
      "--password is for temporary URLs; for shop.example.test, turn on Password Protection on its page in the "
      "portal instead\n";
  // The key satisfies the sign-in check, which lets the row reach the password check behind it.
  // Both values come from the environment, with no flag given.
  const std::map<std::string, std::string> signedInWithPassword = {{"VELMOR_API_KEY", "vk_test"},
                                                                   {"VELMOR_PASSWORD", "hunter2"}};
  // Status 0 goes with help, 2 with a rejection by the flag parser and 1 with errors found after
  // parsing. The parser names a flag with one dash however it was typed, so --bogus is reported as
  // -bogus. Ordering rows break two rules at once and expect the earlier message: a bad transport
  // together with an empty portal URL must report the transport. A new check placed between two
  // others needs such a row on each side.
  const cliCase cases[] = {
      // Help and the parser's own rejections.
      {"help", {"-h"}, {}, kUsage, 0},
      {"help long", {"--help"}, {}, kUsage, 0},
      {"help after the port", {"http", "3000", "-help"}, {}, kUsage, 0},
      {"unknown flag", {"--bogus"}, {}, "flag provided but not defined: -bogus\n" + kUsage, 2},
      {"unknown flag after the port", {"http", "3000", "--bogus"}, {}, "flag provided but not defined: -bogus\n" + kUsage, 2},
      {"missing value", {"http", "3000", "--hostname"}, {}, "flag needs an argument: -hostname\n" + kUsage, 2},
      {"bad switch value", {"--json=maybe"}, {}, "invalid boolean value \"maybe\" for -json: parse error\n" + kUsage, 2},
      {"bad integer", {"--reconnect-attempts", "abc", "http", "1"}, {},
       "invalid value \"abc\" for flag -reconnect-attempts: parse error\n" + kUsage, 2},
      {"bad flag syntax", {"---json"}, {}, "bad flag syntax: ---json\n" + kUsage, 2},

      // Subcommands.
      {"no arguments", {}, {}, "no tunnel target: specify `http PORT`, `files PATH`, or `-- command`\n" + kUsage, 1},
      {"unknown subcommand", {"deploy"}, {},
       "unknown subcommand \"deploy\"; expected `http PORT`, `files PATH`, or `-- command`\n" + kUsage, 1},
      {"http without port", {"http"}, {}, "http: PORT argument required\nUsage: velmor [flags] http PORT\n", 1},
      {"http with only flags", {"http", "--json"}, {}, "http: PORT argument required\nUsage: velmor [flags] http PORT\n", 1},
      {"port 0", {"http", "0"}, {}, "http: invalid PORT \"0\" (expected 1-65535)\n", 1},
      {"port 65536", {"http", "65536"}, {}, "http: invalid PORT \"65536\" (expected 1-65535)\n", 1},
      {"port abc", {"http", "abc"}, {}, "http: invalid PORT \"abc\" (expected 1-65535)\n", 1},
      {"port with blank", {"http", " 80"}, {}, "http: invalid PORT \" 80\" (expected 1-65535)\n", 1},
      {"two ports", {"http", "3000", "3001"}, {}, "http: unexpected argument \"3001\"\n", 1},
      {"two ports around a flag", {"http", "3000", "--json", "3001"}, {}, "http: unexpected argument \"3001\"\n", 1},
      {"files without path", {"files"}, {}, "files: PATH argument required\nUsage: velmor [flags] files PATH\n", 1},
      {"files with two paths", {"files", "a", "b"}, {}, "files: unexpected argument \"b\"\n", 1},
      {"auth alone", {"auth"}, {}, "auth: expected `velmor auth login`\n", 1},
      {"auth logout", {"auth", "logout"}, {}, "auth: expected `velmor auth login`\n", 1},
      {"auth login extra", {"auth", "login", "now"}, {}, "auth: unexpected argument \"now\"\n", 1},

      // The "--" rules.
      {"subcommand before --", {"http", "3000", "--", "npm", "start"}, {},
       "unexpected argument \"http\" before --; put flags before -- and the command to run after it\n" + kUsage, 1},
      {"lone --", {"--json", "--"}, {}, "-- must be followed by a command to run\n" + kUsage, 1},
      {"-- then http", {"--", "http", "3000"}, {},
       "http is a Velmor subcommand, not a command to run; drop the -- and use `velmor http …`\n", 1},
      {"-- then auth", {"--", "auth", "login"}, {},
       "auth is a Velmor subcommand, not a command to run; drop the -- and use `velmor auth …`\n", 1},
      // The command's own flags are not ours (else --port would be an unknown flag).
      {"command flags", {"--json", "--transport", "carrier-pigeon", "--", "npm", "run", "dev", "--port", "3000"}, {},
       badTransport, 1},

      // The tunnel checks, each shown to come before the next.
      {"empty conduit first", {"--conduit", "", "--transport", "carrier-pigeon", "http", "3000"}, {},
       "missing required flag: --conduit\n" + kUsage, 1},
      {"no target before transport", {"--transport", "carrier-pigeon"}, {},
       "no tunnel target: specify `http PORT`, `files PATH`, or `-- command`\n" + kUsage, 1},
      {"transport before portal", {"http", "3000", "--transport", "carrier-pigeon", "--portal-url", ""}, {},
       badTransport, 1},
      {"portal before sign-in", {"http", "3000", "--portal-url", "", "--hostname", "shop.example.test"}, {},
       portalRequired, 1},
      {"sign-in before password", {"http", "3000", "--hostname", "shop.example.test"}, {{"VELMOR_PASSWORD", "x"}},
       needsSignIn, 1},
      {"password with hostname", {"http", "3000", "--hostname", "shop.example.test", "--api-key", "k", "--password", "p"},
       {}, passwordForHost, 1},
      {"password from the environment", {"files", ".", "--hostname", "shop.example.test"}, signedInWithPassword,
       passwordForHost, 1},
      // The application's form, stopped by the last check: every flag after the port was read,
      // and the messages stay plain text with --json.
      {"application form",
       {"http", "3000", "--hostname", "shop.example.test", "--portal-url", "https://portal.example.test", "--json"},
       signedInWithPassword, passwordForHost, 1},
      // An explicit empty --portal-url wins over VELMOR_DOMAIN.
      {"explicit portal beats domain", {"http", "3000", "--portal-url", ""}, {{"VELMOR_DOMAIN", "example.test"}},
       portalRequired, 1},
      {"port with plus sign", {"http", "+8080", "--hostname", "shop.example.test"}, {}, needsSignIn, 1},
      {"version after the port is ignored", {"http", "3000", "--version", "--hostname", "shop.example.test"}, {},
       needsSignIn, 1},
  };
  for (const cliCase& c : cases) {
    // Puts the row's name on failures raised inside runProgram too, which can't know which row it
    // serves.
    SCOPED_TRACE(c.name);
    auto env = baseEnv();
    // insert keeps keys that are already there, so a row can add variables but can't replace HOME
    // or PATH.
    env.insert(c.env.begin(), c.env.end());
    run r = runProgram(c.args, env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // This holds for the help rows too: the usage text goes to standard error, even with status 0.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CLITest, VersionPrintsOnStandardOutput) {
  const std::string want = "velmor " + std::string(rivirivevi::buildVersion()) + "\n";
  // The extra arguments would each lead elsewhere if they were acted on: port 0 is an error and x
  // is a command to run. Success shows that --version wins over both. The first list names its
  // type so that the braced lists after it can be converted to it.
  for (auto args : {std::vector<std::string>{"--version"}, {"-version", "http", "0"}, {"--version", "--", "x"}}) {
    run r = runProgram(args, baseEnv());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(CLITest, APIKeyFromTheConfigurationFile) {
  // The folder has to come first, because an output stream creates a file but not its parent
  // folders.
  fs::create_directories(home / ".velmor");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // child starts.
  std::ofstream(home / ".velmor" / "config.json") << R"({"api_key": "vk_saved", "created_at": "2024-03-05T14:07:09Z"})";
  // With the saved key the sign-in check passes and the password check is the one that stops.
  run r = runProgram({"http", "3000", "--hostname", "shop.example.test", "--password", "p"}, baseEnv());
  EXPECT_EQ(r.err,
            "--password is for temporary URLs; for shop.example.test, turn on Password Protection on its page in the "
            "portal instead\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
