/*
 * Turns JSON text into route switches and matches them to requests. ParseSwitch validates one
 * object, Add stores a switch, and Take picks one for a request and counts down its limited uses.
 * Delay and Stop work through the stop signal and not the list's mutex, so a held reply does not
 * block Add or Take.
 */
#include "testpeers/portal/switches.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "testpeers/portal/router.h"

namespace testportal {

base::Result<RouteSwitch> ParseSwitch(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return base::New("route switch: not JSON");
  }
  if (!j.is_object()) return base::New("route switch: not a JSON object");

  RouteSwitch s;
  for (const auto& [key, v] : j.items()) {
    if (key == "method" && v.is_string()) {
      s.method = v.get<std::string>();
    } else if (key == "path" && v.is_string()) {
      s.path = v.get<std::string>();
    } else if (key == "status" && v.is_number_integer()) {
      int status = v.get<int>();
      if (status < 100 || status > 599) return base::Errorf("route switch: status %d out of range", status);
      s.status = status;
    } else if (key == "body" && v.is_string()) {
      s.body = v.get<std::string>();
    } else if (key == "content_type" && v.is_string()) {
      s.contentType = v.get<std::string>();
    } else if (key == "delay_ms" && v.is_number_integer() && v.get<int64_t>() >= 0) {
      s.delay = std::chrono::milliseconds(v.get<int64_t>());
    } else if (key == "times" && v.is_number_integer() && v.get<int64_t>() >= 0) {
      s.times = v.get<int64_t>();
    } else {
      // A known member of the wrong type, or a negative delay_ms or times, also ends here, so a
      // mistake fails the parse instead of being ignored.
      return base::Errorf("route switch: bad or unknown member %q", key);
    }
  }
  if (!s.path.starts_with("/")) return base::New("route switch: \"path\" must start with /");
  if (!s.status && s.delay.count() == 0) return base::New("route switch: needs \"status\" or \"delay_ms\"");
  return s;
}

void Switchboard::Add(RouteSwitch s) {
  std::lock_guard lk(mu_);
  switches_.push_back(std::move(s));
}

void Switchboard::Clear() {
  std::lock_guard lk(mu_);
  switches_.clear();
}

std::optional<RouteSwitch> Switchboard::Take(std::string_view method, std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto it = switches_.rbegin(); it != switches_.rend(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!Router::Matches(it->path, path)) continue;
    // Copied first, because the erase below destroys the element.
    RouteSwitch found = *it;
    // With times 2, the first use leaves 1 and the second reaches 0 and erases the switch; times 0
    // skips the countdown. A reverse iterator's base() points one element past it, hence the
    // std::next.
    if (it->times > 0 && --it->times == 0) switches_.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

void Switchboard::Delay(std::chrono::milliseconds d) const {
  if (d.count() > 0) stop_.WaitFor(d);
}

void Switchboard::Stop() { stop_.Stop(); }

}  // namespace testportal
