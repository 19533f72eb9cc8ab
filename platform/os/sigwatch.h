// Catching termination signals for a while. The handler only writes the signal's number
// to a pipe; one relay task reads it and calls the watches' callbacks, so callbacks may
// take locks and wake other tasks. A signal that no watch covers has its default action
// (the process ends at once), as it had before the first watch.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace os {

class SignalWatch {
 public:
  // From now on each delivery of one of signals calls onSignal(signal number) on the relay
  // task. onSignal must return soon: deliveries to every watch wait for it.
  SignalWatch(std::vector<int> signals, std::function<void(int)> onSignal);
  // After it returns onSignal is never called again, and a signal no other watch covers
  // has its default action again.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace os
