// A TCP relay on loopback that misbehaves on purpose: it delays and throttles what it
// passes on, and cuts connections after a given number of bytes or at a random point
// within bounds. The random points come from a seed, so a run can be repeated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "platform/os/taskgroup.h"

namespace faultproxy {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string target;                         // host:port every connection is relayed to
  std::chrono::milliseconds delay{0};         // added before each chunk is passed on
  uint64_t bytesPerSecond = 0;                // per direction of a connection; 0: no limit
  // Cut point of a connection, in bytes relayed (both directions together): a fixed
  // count, or drawn uniformly from [cutMin, cutMax]. Zero: never cut.
  uint64_t cutAfter = 0;
  uint64_t cutMin = 0, cutMax = 0;
  int maxCuts = 0;                            // cuts in all; after that relays are clean. 0: no limit
  uint64_t seed = 1;
  std::function<void(const std::string&)> log;  // one line per event; empty: none
};

class Proxy {
 public:
  static base::Result<std::unique_ptr<Proxy>> Start(Options opts);
  // Cuts every connection and waits for the relays.
  ~Proxy();

  std::string Addr() const { return addr_; }
  // Cuts every live connection now (counted against maxCuts like any other cut).
  int CutAll();
  int Cuts() const { return cuts_.load(); }
  int Connections() const { return accepted_.load(); }
  // Connections being relayed now.
  int Live() {
    std::lock_guard lk(mu_);
    return static_cast<int>(live_.size());
  }
  // While calm, no connection is cut; a cut point passed meanwhile cuts at the next
  // chunk once calm ends.
  void SetCalm(bool calm) { calm_ = calm; }

  struct Relay;

 private:
  explicit Proxy(Options opts) : opts_(std::move(opts)), rng_(opts_.seed) {}
  void acceptLoop();
  void serve(const std::shared_ptr<Relay>& r);
  bool takeCut();
  uint64_t drawCutPoint();

  Options opts_;
  std::shared_ptr<net::Listener> ln_;
  std::string addr_;
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::set<std::shared_ptr<Relay>> live_;
  std::atomic<int> cuts_{0}, accepted_{0};
  std::atomic<bool> calm_{false};
  os::TaskGroup relays_;
  os::Task accept_;
};

}  // namespace faultproxy
