// Route switches: a test makes a route answer with a status and body of its choosing, or
// late, without touching the route itself. Set on the command line (--switch) or at run
// time (POST /__test/routes), as one JSON object:
//   {"method": "GET", "path": "/v1/endpoints/{id}", "status": 503, "body": "...",
//    "content_type": "text/plain", "delay_ms": 1500, "times": 1}
// Only "path" is required; "method" absent means any method; without "status" the route
// answers as usual once the delay has passed; "times" absent or 0 means until cleared.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/os/task.h"

namespace testportal {

struct RouteSwitch {
  std::string method;         // empty: any method
  std::string path;           // a router pattern, below the portal's base path
  std::optional<int> status;  // none: the route itself answers
  std::string body;           // sent as it stands
  std::string contentType;    // empty: application/json for a non-empty body
  std::chrono::milliseconds delay{0};
  int64_t times = 0;          // requests left; 0: unlimited
};

base::Result<RouteSwitch> ParseSwitch(std::string_view json);

class Switchboard {
 public:
  // A later switch for the same request wins over an earlier one.
  void Add(RouteSwitch s);
  void Clear();
  // The switch that applies to this request, counted as used once; none when no switch
  // matches.
  std::optional<RouteSwitch> Take(std::string_view method, std::string_view path);
  // Waits out a switch's delay; returns early once Stop was called, so a stopping portal
  // never waits for a held reply.
  void Delay(std::chrono::milliseconds d) const;
  void Stop();

 private:
  std::mutex mu_;
  std::vector<RouteSwitch> switches_;
  os::StopSignal stop_;
};

}  // namespace testportal
