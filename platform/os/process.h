// Programs started by this one: a started command that shares the terminal's standard
// streams and can be signalled as a whole process group, and short tool runs whose
// output is collected.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace os {

// How a program ended other than with status 0: "exit status 3", "signal: killed".
class ExitError : public base::ErrorValue {
 public:
  explicit ExitError(int waitStatus) : status_(waitStatus) {}
  std::string Message() const override;
  // The exit status, or -1 when a signal ended the program.
  int ExitCode() const;
  // The signal that ended the program, or 0.
  int Signal() const;

 private:
  int status_;
};

struct ProcessOptions {
  // A process group of its own (with the program as its leader), so that Signal reaches
  // everything the program starts in turn, as a wrapper such as "npm run dev" does.
  bool ownProcessGroup = true;
  // Called once, on the task that waits for the program, when it has ended: none for
  // status 0, else an ExitError.
  std::function<void(const base::Error& exit)> onExit;
};

class Process {
 public:
  // Starts argv[0] with the arguments after it; a name without a slash is looked up in
  // the absolute folders of $PATH. Standard input, output and error are this process's;
  // signal dispositions and the signal mask are the defaults, whatever this process has
  // set for itself. A task of its own waits for the end.
  static base::Result<std::shared_ptr<Process>> Start(const std::vector<std::string>& argv, ProcessOptions opts = {});

  pid_t Pid() const;
  bool OwnGroup() const;
  // Sends sig to the program's process group; without a group of its own, to the program
  // and every process it started in turn (found by their parents, children before their
  // parents), so a server under a wrapper goes too. Once the program has ended and been
  // reaped nothing is sent, so a recycled process id is never hit.
  base::Error Signal(int sig);
  // SIGKILL, as Signal.
  base::Error Kill();
  // Blocks until the program has ended; its result as onExit gets it. Any number of
  // tasks may wait.
  base::Error Wait() const;
  bool Exited() const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Whether standard input is a terminal and this process's group is its foreground group.
// A program started in a group of its own would then be stopped by the terminal as soon as
// it reads from it or changes its modes.
bool StdinIsForegroundTerminal();

// Runs argv (looked up as Process::Start does) with standard input and error on
// /dev/null and returns everything it wrote to standard output. A status other than 0 is
// an ExitError; a program that cannot be found reads
// `exec: "NAME": executable file not found in $PATH`.
base::Result<std::string> Output(const std::vector<std::string>& argv);

}  // namespace os
