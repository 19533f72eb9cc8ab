// The multiplexer's own warnings: always written (no debug switch), one line each,
// "2006/01/02 15:04:05 [WARN] mux: ...".
#pragma once

#include <string_view>

#include "platform/mux/config.h"

namespace mux::detail {

void Log(const Config& cfg, std::string_view level, std::string_view message);
inline void Warn(const Config& cfg, std::string_view message) { Log(cfg, "WARN", message); }
inline void LogError(const Config& cfg, std::string_view message) { Log(cfg, "ERR", message); }

}  // namespace mux::detail
