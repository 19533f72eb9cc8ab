// Pieces shared by the tests that start programs with posix_spawn.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <map>
#include <string>
#include <vector>

namespace testspawn {

// A null-terminated argv and envp for posix_spawn, owning the strings they point into.
// The environment is exactly env: nothing is inherited from the test.
class Exec {
 public:
  Exec(std::vector<std::string> args, const std::map<std::string, std::string>& env) : args_(std::move(args)) {
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (const auto& [k, v] : env) envs_.push_back(k + "=" + v);
    for (auto& e : envs_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  const char* Path() const { return argv_[0]; }
  char* const* Argv() const { return argv_.data(); }
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, envs_;
  std::vector<char*> argv_, envp_;
};

// Spawn attributes that give the child default signal dispositions and an empty mask:
// tests may run with signals blocked or ignored, the program must not inherit that.
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attr_); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;

  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace testspawn
