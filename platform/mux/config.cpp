/*
 * Checks a session's Config and writes its log lines. VerifyConfig returns the first rule broken
 * and leaves cfg as it is; Log stamps a line and hands it to cfg.logOutput if set, else to
 * standard error.
 */
#include "platform/mux/config.h"

#include <chrono>

#include "platform/base/format.h"
#include "platform/mux/log.h"
#include "platform/os/stdio.h"
#include "platform/os/timefmt.h"

namespace mux {

base::Error VerifyConfig(const Config& cfg) {
  if (cfg.acceptBacklog <= 0) return base::New("mux: accept backlog must be positive");
  // The interval matters only with keep-alive on, so zero passes when it is off.
  if (cfg.enableKeepAlive && cfg.keepAliveInterval <= net::Clock::duration::zero())
    return base::New("mux: keep-alive interval must be positive");
  if (cfg.connectionWriteTimeout <= net::Clock::duration::zero())
    return base::New("mux: connection write timeout must be positive");
  if (cfg.maxStreamWindowSize < kInitialWindow)
    return base::Errorf("mux: maximum stream window must be at least %d", kInitialWindow);
  // Zero is allowed here, unlike for the write timeout: ScheduleCloseTimeout, for one, then sets
  // no deadline.
  if (cfg.streamCloseTimeout < net::Clock::duration::zero() ||
      cfg.streamOpenTimeout < net::Clock::duration::zero())
    return base::New("mux: stream timeouts must not be negative");
  return {};
}

namespace detail {

void Log(const Config& cfg, std::string_view level, std::string_view message) {
  std::string line = base::Sprintf("%s [%s] mux: %s", os::LogStamp(std::chrono::system_clock::now()),
                                  level, message);
  if (cfg.logOutput) {
    cfg.logOutput(line);
    return;
  }
  line.push_back('\n');
  os::Stderr().WriteString(line);
}

}  // namespace detail

}  // namespace mux
