// A program started by a test with exactly the environment it is given, its standard
// output and error collected as they arrive, so a test can wait for a line and then act
// (as the browser, say) while the program keeps running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Child {
 public:
  // argv[0] is the program's path. stdinData: written to a pipe that is then closed;
  // none: standard input is /dev/null.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env,
                                      std::optional<std::string> stdinData = std::nullopt);
  // The same with standard input on stdinFD (a terminal, say), which stays the caller's.
  static std::unique_ptr<Child> StartWithInput(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env, int stdinFD);
  ~Child();  // kills the program if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard output holds needle; false when the program ended first or the
  // time ran out.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the end of the program and of both streams. The exit status, or -1 when a
  // signal ended it or it was killed after the time ran out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  pid_t Pid() const { return pid_; }

  std::string Out() const;
  std::string Err() const;

 private:
  Child() = default;
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env,
                                      const std::optional<std::string>& stdinData, int stdinFD);
  void drain(int fd, std::string* sink);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int openStreams_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
