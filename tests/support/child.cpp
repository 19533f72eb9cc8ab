/*
 * Runs a program with posix_spawn and gathers what it prints through two pipes, each emptied by
 * its own thread. Both public starters end in start, which wires up descriptors 0 to 2, spawns,
 * feeds any input and only then launches the readers. These append to out_ and err_ under mu_ and
 * signal cv_, where WaitForOutput and Wait sleep. Progress is judged by openStreams_, which
 * reaches 0 once both pipes have ended.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/spawn.h"

namespace testsupport {

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                    std::optional<std::string> stdinData) {
  return start(args, env, stdinData, -1);
}

std::unique_ptr<Child> Child::StartWithInput(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env, int stdinFD) {
  return start(args, env, std::nullopt, stdinFD);
}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                    const std::optional<std::string>& stdinData, int stdinFD) {
  std::unique_ptr<Child> c(new Child());
  testspawn::Exec exec(args, env);

  int outp[2], errp[2], inp[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of the program; the dup2 copies on 0, 1 and 2
  // lack the flag and survive. A program that inherited inp[1] would hold its own input open and
  // never see it end.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return nullptr;
  if (stdinData && ::pipe2(inp, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinData) posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  else if (stdinFD >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFD, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  testspawn::DefaultSignals attr;
  int rc = ::posix_spawn(&c->pid_, exec.Path(), &fa, attr.Get(), exec.Argv(), exec.Envp());
  // The parent's write ends must go now that the program has its copies: while one is open, drain
  // never reads end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (stdinData) ::close(inp[0]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    if (stdinData) ::close(inp[1]);
    return nullptr;
  }
  if (stdinData) {
    // Small inputs fit the pipe; a program that stops reading just gets EPIPE here.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < stdinData->size()) {
      ssize_t n = ::write(inp[1], stdinData->data() + off, stdinData->size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(inp[1]);
  }
  // Set before the readers exist, so no lock is needed; each drain takes one off as it finishes.
  c->openStreams_ = 2;
  Child* self = c.get();
  c->readers_.emplace_back([self, fd = outp[0]] { self->drain(fd, &self->out_); });
  c->readers_.emplace_back([self, fd = errp[0]] { self->drain(fd, &self->err_); });
  return c;
}

void Child::drain(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after the read returns, so a quiet program doesn't block Out, Err or the
    // waiters.
    std::lock_guard lk(mu_);
    if (n <= 0) {
      --openStreams_;
      cv_.notify_all();
      break;
    }
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool Child::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait also succeeds when both streams end, so the text is searched once more, still under
  // the lock, to tell the two apart.
  return cv_.wait_for(lk, timeout, [&] { return out_.find(needle) != std::string::npos || openStreams_ == 0; }) &&
         out_.find(needle) != std::string::npos;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // The pid may be waited for only once; later calls get the stored status.
  if (reaped_) return status_;
  bool ended;
  {
    std::unique_lock lk(mu_);
    ended = cv_.wait_for(lk, timeout, [&] { return openStreams_ == 0; });
  }
  if (!ended) ::kill(pid_, SIGKILL);
  // Joined with mu_ released, because drain needs it to finish.
  for (auto& t : readers_) t.join();
  readers_.clear();
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return status_;
}

void Child::Signal(int sig) {
  // After reaping, the system may give the pid to an unrelated process.
  if (!reaped_) ::kill(pid_, sig);
}

std::string Child::Out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

}  // namespace testsupport
