#include "platform/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/os/browser.h"
#include "platform/os/task.h"

extern char** environ;

namespace os {

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

// The program's path: argv[0] itself when it holds a slash, else found on $PATH.
net::Result<std::string> Resolve(const std::string& name) {
  if (name.empty()) return net::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  std::string path = LookPath(name);
  if (path.empty()) return net::Errorf("exec: %q: executable file not found in $PATH", name);
  return path;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Our own ignored SIGPIPE and blocked signals would otherwise carry over.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
};

net::Result<pid_t> SpawnWith(const std::vector<std::string>& argv, SpawnSetup& s, short flags) {
  auto [path, err] = Resolve(argv.empty() ? std::string() : argv[0]);
  if (err) return err;
  posix_spawnattr_setflags(&s.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.fa, &s.attr, cargv.data(), environ);
  if (rc != 0) return net::Errorf("fork/exec %s: %w", path, net::SysError("posix_spawn", rc));
  return pid;
}

net::Error ExitResult(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return net::MakeError<ExitError>(status);
}

}  // namespace

std::string ExitError::Message() const {
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "signal: " + SignalName(WTERMSIG(status_));
  return "exit status unknown";
}

int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
int ExitError::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

struct Process::State {
  pid_t pid = 0;
  bool ownGroup = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool reaped = false;  // under mu; from then on pid may belong to someone else
  net::Error result;    // under mu, once reaped
};

net::Result<std::shared_ptr<Process>> Process::Start(const std::vector<std::string>& argv, ProcessOptions opts) {
  SpawnSetup s;
  short flags = 0;
  if (opts.ownProcessGroup) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  auto [pid, err] = SpawnWith(argv, s, flags);
  if (err) return err;

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->ownGroup = opts.ownProcessGroup;
  SpawnDetached("command-wait", [st, onExit = std::move(opts.onExit)] {
    // Wait without reaping first, so Signal never races a reaped (and recycled) pid:
    // the reap happens under the lock that Signal takes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    net::Error result;
    {
      std::lock_guard lk(st->mu);
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
      }
      result = r < 0 ? net::Errorf("wait: %w", net::SysError("waitpid", errno)) : ExitResult(status);
      st->reaped = true;
      st->result = result;
    }
    st->cv.notify_all();
    if (onExit) onExit(result);
  }, {64 * 1024});
  return std::shared_ptr<Process>(new Process(st));
}

pid_t Process::Pid() const { return st_->pid; }
bool Process::OwnGroup() const { return st_->ownGroup; }

net::Error Process::Signal(int sig) {
  std::lock_guard lk(st_->mu);
  if (st_->reaped) return net::New("os: process already finished");
  pid_t target = st_->ownGroup ? -st_->pid : st_->pid;
  if (::kill(target, sig) != 0) return net::SysError("kill", errno);
  return {};
}

net::Error Process::Kill() { return Signal(SIGKILL); }

net::Error Process::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->reaped; });
  return st_->result;
}

bool Process::Exited() const {
  std::lock_guard lk(st_->mu);
  return st_->reaped;
}

bool StdinIsForegroundTerminal() {
  if (!::isatty(0)) return false;
  pid_t fg = ::tcgetpgrp(0);
  return fg >= 0 && fg == ::getpgrp();
}

net::Result<std::string> Output(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return net::SysError("pipe", errno);
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  auto [pid, err] = SpawnWith(argv, s, 0);
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return err;
  }
  std::string out;
  net::Error readErr;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    readErr = net::SysError("read", errno);
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (readErr) return readErr;
  if (net::Error e = ExitResult(status)) return e;
  return out;
}

}  // namespace os
