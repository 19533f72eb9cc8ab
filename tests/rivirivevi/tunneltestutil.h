// Helpers of the tunnel tests.
#pragma once

#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "rivirivevi/diag.h"

namespace tunneltest {

// Collects the diagnostic log while it lives.
class DiagCapture : public base::Writer {
 public:
  // The log target is a single global one, and the destructor clears it instead of restoring an
  // earlier one. Two captures must therefore not overlap in time.
  DiagCapture() { rivirivevi::setDiagnostics(this); }
  ~DiagCapture() override { rivirivevi::setDiagnostics(nullptr); }
  base::IOResult Write(base::ConstBytes p) override {
    // Tasks may log while the test reads, hence the lock here and in Text.
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tunneltest
