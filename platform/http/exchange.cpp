/*
 * Holds wake-up functions in a map under one mutex and runs them on cancellation: Cancel takes the
 * whole map in one swap, Remove takes a single entry, and a function added after cancellation runs
 * on the adding task.
 */
#include "platform/http/exchange.h"

#include <vector>

namespace http {

const base::Error& ErrCanceled() {
  static const base::Error& e = base::Sentinel(base::New("http: request canceled"));
  return e;
}

void Canceller::Cancel() {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    hooks.swap(hooks_);
  }
  // Outside the lock: a hook takes the locks of the call it wakes.
  for (auto& [id, fn] : hooks) fn();
}

bool Canceller::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

uint64_t Canceller::Add(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!cancelled_) {
      uint64_t id = ++next_;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids count from 1, so this 0 matches no entry and a later Remove(0) does nothing.
  return 0;
}

void Canceller::Remove(uint64_t id) {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto it = hooks_.find(id);
  if (it == hooks_.end()) return;
  fn = std::move(it->second);
  hooks_.erase(it);
}

}  // namespace http
