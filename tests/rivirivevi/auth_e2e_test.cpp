// `velmor auth login` as a user runs it: the real program against the test portal process,
// with this test as the browser. The program trusts the portal through SSL_CERT_FILE.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "platform/net/x509.h"
#include "tests/support/child.h"
#include "tests/support/portalproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::PortalProcess;

// Gives the permission bits alone. The struct starts zeroed, so a path that cannot be examined
// yields 0, which matches neither 0600 nor 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Reads the whole file; one that cannot be opened gives an empty string instead of an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Keeps the program's home, its PATH folder and the portal's state below one temporary folder. The
// usual order is startPortal, login, printedURL, browse, then Wait: login needs the portal's
// address, and the program cannot finish until browse has delivered the callback.
class AuthLoginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("velmor-auth-e2e");
    home = dir + "/home";
    bin = dir + "/bin";  // the program's whole PATH: no browser opener unless a test adds one
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  void TearDown() override {
    // The portal goes before the folder is removed, because its state lives in there.
    portal.reset();
    fs::remove_all(dir);
  }

  void startPortal(std::vector<std::string> args = {}) {
    // Added after the caller's own arguments, so every portal of a test keeps its state in the
    // same place.
    args.insert(args.end(), {"--state-dir", dir + "/portal"});
    portal = PortalProcess::Start(args);
    ASSERT_TRUE(portal);
  }
  std::map<std::string, std::string> env() const {
    // With no portal started the certificate path is a placeholder, which is enough for the
    // --with-key tests, since they contact no portal.
    return {{"HOME", home}, {"PATH", bin}, {"SSL_CERT_FILE", portal ? portal->serverCA : "/nonexistent"}};
  }
  // Starts the program and returns without waiting for it to end, so the test can act while it
  // runs and ask for the exit status later. When input is given, the program reads it as its
  // standard input.
  std::unique_ptr<Child> run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {RIVIRIVEVI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = Child::Start(argv, env(), std::move(input));
    EXPECT_TRUE(c);
    return c;
  }
  // Needs a running portal, since it reads the portal's address.
  std::unique_ptr<Child> login() { return run({"--portal-url", portal->url, "auth", "login"}); }

  // The address the program printed for the user to visit.
  static std::string printedURL(Child& c) {
    if (!c.WaitForOutput("\n\n  ") || !c.WaitForOutput("\n\n", 20s)) return {};
    std::string out = c.Out();
    // The address follows a blank line and an indent of two blanks; the 4 skips those two line
    // feeds and two blanks.
    size_t at = out.find("\n\n  ") + 4;
    size_t end = out.find('\n', at);
    // Without a line end the address may have arrived only in part, so nothing is returned rather
    // than a shortened address.
    if (end == std::string::npos) return {};
    return out.substr(at, end - at);
  }

  // Plays the browser: opens the authorize page and follows its redirect, letting edit
  // change the callback address first. Returns the callback's status and page.
  std::pair<int, std::string> browse(const std::string& url,
                                     const std::function<std::string(std::string)>& edit = nullptr) {
    auto resp = portalClient().Get(url);
    // Without a redirect there is no callback to visit. The empty result has status 0, so a
    // caller's status check fails as well.
    if (resp.err || resp.value.statusCode != 302) {
      ADD_FAILURE() << "authorize: " << resp.err.Message() << " " << resp.value.statusCode;
      return {};
    }
    // The client hands back the 302 itself, which is what lets edit change the address before it
    // is visited.
    std::string location = resp.value.header.Get("Location");
    if (edit) location = edit(location);
    // The callback is answered by the program's own listener and not by the portal, so a plain
    // client without the portal's certificate serves here.
    auto cb = http::Client(http::ClientOptions{{}, 20s, {}, {}}).Get(location);
    if (cb.err) {
      ADD_FAILURE() << "callback: " << cb.err.Message();
      return {};
    }
    std::string body;
    base::ReadAll(*cb.value.body, body);
    return {cb.value.statusCode, body};
  }

  fs::path configFile() const { return fs::path(home) / ".velmor/config.json"; }

  // Builds a client whose trusted roots are the ones in the portal's CA file, so it can only be
  // used while portal is set.
  http::Client portalClient() const {
    http::ClientOptions o;
    auto pool = std::make_shared<net::CertPool>();
    pool->AppendPEM(readFile(portal->serverCA));
    o.tls.roots = pool;
    // This is the only key exchange group the client offers, so a portal that did not support it
    // would fail the handshake.
    o.tls.groups = {"X25519MLKEM768"};
    o.timeout = 20s;
    return http::Client(o);
  }

  std::string dir, home, bin;
  std::unique_ptr<PortalProcess> portal;
};

TEST_F(AuthLoginE2E, BrowserSignInWritesTheConfigurationFile) {
  startPortal();
  auto c = login();
  std::string url = printedURL(*c);
  ASSERT_TRUE(url.starts_with(portal->url + "/oauth/authorize?")) << c->Out() << c->Err();
  auto [status, page] = browse(url);
  EXPECT_EQ(status, 200);
  EXPECT_NE(page.find("You're logged in to the Velmor CLI"), std::string::npos);
  // The files and the full output are checked after the exit, when the exchange and the saving are
  // over.
  ASSERT_EQ(c->Wait(), 0) << c->Err();
  // Compares just the end, because the address printed before it differs from run to run.
  EXPECT_TRUE(c->Out().ends_with("\n\nLogged in. API key saved to " + configFile().string() + "\n")) << c->Out();
  EXPECT_EQ(c->Err(), "");

  // The file holds a secret, so it and its folder are open to the owner alone. A leftover .tmp
  // file would be a second copy of the key.
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_EQ(modeOf(configFile().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(configFile().string() + ".tmp"));
  auto cfg = nlohmann::json::parse(readFile(configFile()));
  EXPECT_EQ(cfg.value("portal_url", ""), portal->url);
  std::string key = cfg.value("api_key", "");
  EXPECT_TRUE(key.starts_with("vk_test_")) << key;

  // Taken before the certificate request below, so that the count covers the sign-in alone: the
  // browser's authorize request, then the program's token request.
  auto recorded = portal->Requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1]["path"], "/oauth/token");
  EXPECT_NE(recorded[1]["body"].get<std::string>().find("client_id=velmor-cli"), std::string::npos);

  // The saved key is the one the portal issued: it gets a client certificate.
  auto req = http::NewRequest("POST", portal->url + "/api/v1/client-cert");
  req.value.header.Set("Authorization", "Bearer " + key);
  auto cert = portalClient().Do(std::move(req.value));
  ASSERT_FALSE(cert.err) << cert.err.Message();
  EXPECT_EQ(cert.value.statusCode, 200);
}

// In the first case the portal itself refuses and the redirect is followed unchanged. In the
// second the portal agrees, but edit cuts the address before "state=" and puts in a forged value,
// so the refusal has to come from the program.
TEST_F(AuthLoginE2E, RefusedSignInsFailWithTheirReason) {
  struct tc {
    std::string name;
    std::vector<std::string> portalArgs;
    std::function<std::string(std::string)> edit;
    int browserStatus;
    std::string stderrText;
  } cases[] = {
      {"denied by the portal", {"--deny-sign-ins"}, nullptr, 200,
       "auth login failed: authorization denied: access_denied (The user denied the request)\n"},
      {"callback with a forged state", {},
       [](std::string loc) { return loc.substr(0, loc.find("state=")) + "state=forged"; }, 400,
       "auth login failed: callback state mismatch\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The old portal must be gone before the next starts, as both use the same state folder. The
    // assignment in startPortal would drop the old one only after the new one had started.
    portal.reset();
    startPortal(k.portalArgs);
    auto c = login();
    std::string url = printedURL(*c);
    ASSERT_FALSE(url.empty()) << c->Out() << c->Err();
    auto [status, page] = browse(url, k.edit);
    // A denial still shows the browser a normal page with status 200, while a forged state gets
    // 400. The program exits with 1 in both cases.
    EXPECT_EQ(status, k.browserStatus) << page;
    EXPECT_EQ(c->Wait(), 1);
    EXPECT_EQ(c->Err(), k.stderrText);
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

TEST_F(AuthLoginE2E, OpensTheBrowserWithTheAddressAsOneArgument) {
  startPortal();
  // The opener reports its arguments through a FIFO, so the test waits for it without
  // polling the disk.
  std::string fifo = dir + "/opener.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes the argument count and the first argument on separate lines, so an address split by a
  // shell would show up as another count or a shortened second line. The temporary stream closes
  // at the end of the statement, so the script is complete before it runs.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " << fifo << "\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  // Opening a FIFO for reading would normally block until a writer appears, and the writer is
  // started further down. O_NONBLOCK returns at once and leaves a reader in place for the script.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // The script needs a shell; the program itself still sees only our bin folder first.
  auto e = env();
  // Our folder comes first, so the test's xdg-open is found before an installed one.
  e["PATH"] = bin + ":/usr/bin:/bin";
  std::vector<std::string> argv = {RIVIRIVEVI_BIN, "--portal-url", portal->url, "auth", "login"};
  auto c = Child::Start(argv, e);
  ASSERT_TRUE(c);
  std::string url = printedURL(*c);
  ASSERT_FALSE(url.empty());

  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits a second at most, so the deadline is looked at again even if the opener never runs.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero bytes can also mean that no writer has opened the FIFO yet, so it ends the
    // loop only once something has arrived.
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else if (n == 0 && !got.empty()) break;  // the writer is done
  }
  ::close(fd);
  EXPECT_EQ(got, "1\n" + url + "\n");

  // The opener just reports the address, so the test still has to visit it before the program can
  // finish.
  browse(url);
  EXPECT_EQ(c->Wait(), 0) << c->Err();
}

TEST_F(AuthLoginE2E, WithKeyFromAPipe) {
  // No portal is running, yet the sign-in succeeds: the key is stored without being tried against
  // the portal.
  auto ok = run({"--portal-url", "https://portal.example", "--with-key", "auth", "login"}, "vk_piped_123\n");
  ASSERT_EQ(ok->Wait(), 0) << ok->Err();
  // Standard input is no terminal: no prompt.
  EXPECT_EQ(ok->Out(), "Logged in. API key saved to " + configFile().string() + "\n");
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_FALSE(fs::exists(configFile().string() + ".tmp"));
  auto cfg = nlohmann::json::parse(readFile(configFile()));
  EXPECT_EQ(cfg.value("api_key", ""), "vk_piped_123");
  EXPECT_EQ(cfg.value("portal_url", ""), "https://portal.example");

  // Runs over the same home as before, so the last check shows that a refused key leaves the saved
  // one in place.
  auto bad = run({"--portal-url", "https://portal.example", "--with-key", "auth", "login"}, "vk piped\n");
  EXPECT_EQ(bad->Wait(), 1);
  EXPECT_EQ(bad->Err(), "auth login failed: that doesn't look like an API key (it contains spaces)\n");
  EXPECT_EQ(nlohmann::json::parse(readFile(configFile())).value("api_key", ""), "vk_piped_123");
}

TEST_F(AuthLoginE2E, WithKeyAtATerminalPromptsWithoutEchoingTheKey) {
  // The program gets the slave end as its standard input, and the test types at the master end.
  // Whatever the terminal echoes can be read back from master.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv = {RIVIRIVEVI_BIN, "--portal-url", "https://portal.example", "--with-key", "auth",
                                   "login"};
  auto c = Child::StartWithInput(argv, env(), slave);
  ASSERT_TRUE(c);
  // The prompt comes once echo is off; only then does the key go in.
  ASSERT_TRUE(c->WaitForOutput("press Enter: ")) << c->Err();
  const std::string key = "vk_typed_secret";
  ASSERT_EQ(::write(master, (key + "\n").data(), key.size() + 1), static_cast<ssize_t>(key.size() + 1));
  EXPECT_EQ(c->Wait(), 0) << c->Err();
  // The result follows the prompt on the same line, because the line end typed with the key
  // belongs to the terminal and not to the program's output.
  EXPECT_EQ(c->Out(), "Paste your API key (from the API Keys page) and press Enter: Logged in. API key saved to " +
                          configFile().string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(readFile(configFile())).value("api_key", ""), key);

  // What the terminal showed: the line end, never the key.
  std::string shown;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The program has exited, so a timeout of zero is enough: what was echoed is already waiting,
    // and an empty terminal ends the loop.
    if (::poll(&p, 1, 0) <= 0) break;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(shown.find(key), std::string::npos) << shown;
  struct termios t {};
  // The test kept its own slave descriptor open, which lets it read the terminal's settings after
  // the program is gone.
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);  // and echo is back
  ::close(master);
  ::close(slave);
}

}  // namespace
