// test_conduit as the end-to-end tests and the dev stack run it: flags, the ready line,
// the control endpoint and a clean exit on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "platform/net/x509.h"
#include "platform/os/file.h"
#include "tests/testpeers/conduit/client.h"

// Starts the real test_conduit binary as a child process and checks it from outside, through its
// standard output, its HTTP control endpoint and its exit status. A Program object owns the child
// and the read end of its output pipe; a test reads the first line, then ends the child with a
// signal or waits for it to exit by itself. One test follows a good start through to shutdown, the
// other runs command lines that must fail before a ready line appears.
extern char** environ;

namespace conduittest {
namespace {

using nlohmann::json;

// The program with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), TEST_CONDUIT_BIN);
    std::vector<char*> argv;
    // The pointers go into the strings of args, so they are taken only after the insert above,
    // which moves the elements.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, TEST_CONDUIT_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn test_conduit");
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The first line on standard output; empty when the program ends first or takes
  // longer than 30 s.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      // A timeout gives 0 and an error a negative value. When the child has exited, poll reports
      // the hang-up as ready and the read below returns 0, so that also ends in an empty string.
      if (::poll(&p, 1, 30000) <= 0) return {};
      if (::read(out_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }

  // Needs a child that has not been reaped yet, because Wait clears pid_.
  int Signal(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal a process id the system may
    // have given to another process.
    pid_ = -1;
    // Death by a signal maps to 128 plus its number as in a shell: an unhandled SIGTERM (15) gives
    // 143, so it can't pass for a clean exit 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(TestConduitProgram, ReadyLineControlAndCleanExit) {
  TempDir dir;
  ClientAuthority clients;
  const std::string caFile = dir.path() + "/client-ca.pem";
  ASSERT_FALSE(os::WriteFileExclusive(caFile, clients.ca.CertPEM(), 0644));

  // Both rounds use the same state folder, so the SIGINT round starts where the SIGTERM round has
  // already run.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program p({"--state-dir", dir.path() + "/state", "--client-ca", caFile, "--quiet", "--dns-verify",
               "--notice-severity=1", "--notice-text", "hello"});
    std::string line = p.ReadLine();
    ASSERT_FALSE(line.empty());
    // ordered_json keeps the keys in the order they were written, so the comparison below also
    // fixes their order; plain json would sort them and put ca_file first.
    nlohmann::ordered_json ready = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [k, v] : ready.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tunnel_addr", "visitor_addr", "control_addr", "ca_file", "server_name"}));
    EXPECT_EQ(ready["server_name"], "conduit.test");
    EXPECT_EQ(ready["ca_file"], dir.path() + "/state/ca.pem");
    auto [pem, rerr] = os::ReadFile(ready["ca_file"]);
    ASSERT_FALSE(rerr);
    net::CertPool pool;
    EXPECT_EQ(pool.AppendPEM(pem), 1);

    http::Client web;
    std::string control = "http://" + ready["control_addr"].get<std::string>();
    auto [st, serr] = web.Get(control + "/state");
    ASSERT_FALSE(serr) << serr.Message();
    std::string body;
    base::ReadAll(*st.body, body);
    json state = json::parse(body);
    EXPECT_EQ(state["switches"]["dns_verify"], true);
    EXPECT_EQ(state["switches"]["notice"]["text"], "hello");

    auto [bad, berr] = web.Post(control + "/control", "application/json", R"({"no_such_switch": true})");
    ASSERT_FALSE(berr) << berr.Message();
    EXPECT_EQ(bad.statusCode, 400);
    auto [good, gerr] = web.Post(control + "/control", "application/json", R"({"ignore_pings": true})");
    ASSERT_FALSE(gerr) << gerr.Message();
    EXPECT_EQ(good.statusCode, 200);

    EXPECT_EQ(p.Signal(sig), 0);
  }
}

// Status 2 stands for a command line that can't be accepted, 1 for a failure to start with a
// well-formed one. The unknown flag and the bad switch name a client CA "x" and still expect 2, so
// flags are judged before that file matters. Only the last case uses the real CA file, which
// leaves the listen address as its one problem.
TEST(TestConduitProgram, BadCommandLines) {
  TempDir dir;
  ClientAuthority clients;
  const std::string caFile = dir.path() + "/client-ca.pem";
  ASSERT_FALSE(os::WriteFileExclusive(caFile, clients.ca.CertPEM(), 0644));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no state folder", {"--client-ca", "/nonexistent"}, 2},
      {"unknown flag", {"--state-dir", dir.path(), "--client-ca", "x", "--frobnicate"}, 2},
      {"bad switch", {"--state-dir", dir.path(), "--client-ca", "x", "--handshake", "sloppy"}, 2},
      {"missing client CA file", {"--state-dir", dir.path(), "--client-ca", dir.path() + "/none.pem"}, 1},
      {"control beyond loopback", {"--state-dir", dir.path(), "--client-ca", caFile, "--control-listen", "0.0.0.0:0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.args);
    EXPECT_EQ(p.ReadLine(), "");
    EXPECT_EQ(p.Wait(), c.status);
  }
}

}  // namespace
}  // namespace conduittest
