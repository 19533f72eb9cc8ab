// The end-to-end harness: real processes on loopback. The test portal and the test
// conduit run as programs, velmor runs as a program with --json, a local service and the
// visitors run inside the test. A test looks only at what a user or the desktop
// application would see: JSON lines, the exit status, the bytes a visitor got, and the
// conduit's own record of what happened (GET /state).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/conn.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "tests/support/bytes.h"

namespace e2e {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A started program with its standard output and error collected as they arrive.
class Process {
 public:
  // argv[0] is the program's path; env is the whole environment.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);

  // Complete lines of standard output so far.
  std::vector<std::string> OutLines() const;
  std::string Err() const;
  // Waits until a line of standard output satisfies pred and returns it; none when the
  // program's output ended or the time ran out first.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = 30s);
  // Waits until the lines of standard output so far satisfy pred (called with the lock
  // held: it must not call back into this object); false when the output ended first.
  bool WaitOutput(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = 30s);
  // Waits until standard error holds needle.
  bool WaitErr(const std::string& needle, std::chrono::milliseconds timeout = 30s);

  struct Exit {
    bool exited = false;  // by exit(), with code
    int code = -1;
    int signal = 0;       // the signal that ended it
  };
  // Waits for the end of the program and of its output; a program still running after
  // timeout is killed and reported as such (signal SIGKILL).
  Exit Wait(std::chrono::milliseconds timeout = 60s);

 private:
  void drain(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_ = 0;
  // Set once the program is gone: a child it left behind may hold its pipes open for good.
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> readers_;
};

// The JSON events of velmor's output lines.
std::vector<json> Events(const std::vector<std::string>& lines);
// "status:online", "request", "reconnect_attempt_failed", "error:auth_failed".
std::string Kind(const json& ev);
std::vector<std::string> Kinds(const std::vector<json>& events);
// The keys of an event, in their order.
std::vector<std::string> Keys(const json& ev);

// velmor's output and diagnostics, for failure messages.
std::string Dump(Process& p);

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The test portal and the test conduit, as programs, wired to each other: the conduit
// accepts the client certificates the portal issues.
class Stack {
 public:
  // conduitArgs are extra flags of test_conduit (switches at start).
  explicit Stack(std::vector<std::string> conduitArgs = {});
  ~Stack();

  static constexpr const char* kAPIKey = "e2e-key";

  std::string portalURL, conduitAddr, visitorAddr, controlAddr, conduitCA, portalCA;

  // POST /control with a switches object; fails the test on anything but 200.
  void Control(const std::string& switchesJSON);
  // GET /state of the conduit.
  json State();

  // velmor with --json, --debug, the stack's addresses and the API key in the
  // environment, then args (the subcommand first; flags after it override the stack's).
  std::unique_ptr<Process> StartVelmor(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extraEnv = {});
  // Stops and restarts the conduit process (SIGSTOP / SIGCONT).
  void PauseConduit();
  void ResumeConduit();

 private:
  TempDir dir_;
  std::unique_ptr<Process> portal_, conduit_;
};

// Whether the conduit got the release of hostname (DELETE /api/register).
bool Deregistered(Stack& stack, const std::string& hostname);

// --- the local service and the visitors ------------------------------------------------

// A TCP server on loopback whose every connection runs handler on a task of its own.
class LocalService {
 public:
  using Handler = std::function<void(net::Conn&)>;
  explicit LocalService(Handler h, const std::string& addr = "127.0.0.1:0");
  ~LocalService();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::shared_ptr<net::Listener> listener_;
  int port_ = 0;
  Handler handler_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<os::Task> tasks_;
  os::Task acceptTask_;
};

// Answers every request of a connection with 200 and "ok" until the visitor stops.
void OkHandler(net::Conn& c);

// Waits for the first event of that kind (see Kind) on velmor's output.
std::optional<json> WaitEvent(Process& p, const std::string& kind, std::chrono::milliseconds timeout = 30s);
// Waits until velmor has written n events of that kind.
bool WaitEvents(Process& p, const std::string& kind, int n, std::chrono::milliseconds timeout = 30s);

// One GET through the conduit with the Host header set to host.
struct VisitResult {
  int status = 0;
  std::string body;
  std::string err;  // empty on success
};
VisitResult Get(const std::string& visitorAddr, const std::string& host, const std::string& path);

// A port nobody listens on a moment ago.
int FreePort();

// A visitor's connection to the conduit's visitor address.
net::ConnPtr Visit(const std::string& visitorAddr);

// A reader that keeps a copy of every byte it passes on.
class TeeReader : public base::Reader {
 public:
  explicit TeeReader(base::Reader& src) : src_(src) {}
  base::IOResult Read(base::Bytes p) override;
  std::string Seen() const { return seen_; }

 private:
  base::Reader& src_;
  std::string seen_;
};

using testbytes::Pattern;
using testbytes::ReadN;

}  // namespace e2e
