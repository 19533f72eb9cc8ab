/*
 * Cuts patterns and paths into segments with the same split and compares them one by one. Dispatch
 * walks the routes in the order they were added, and the first one that fits both path and method
 * handles the call. Handlers read the placeholder values through Call and answer through it.
 */
#include "testpeers/portal/router.h"

#include "platform/encoding/json.h"

namespace testportal {

std::string Call::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Call::JSON(int status, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.WriteString(json);
}

void Call::Error(int status, std::string_view message) {
  JSON(status, encoding::JSONObject().Str("error", message).Done());
}

std::vector<std::string> Router::split(std::string_view path) {
  std::vector<std::string> segs;
  size_t i = 0;
  // Runs of slashes count as one and those at the ends are ignored: "//v1/endpoints/" gives "v1"
  // and "endpoints", and "/" gives no segments.
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return segs;
}

bool Router::match(const entry& e, const std::vector<std::string>& segs,
                   std::map<std::string, std::string, std::less<>>& params) {
  if (e.segments.size() != segs.size()) return false;
  // Collected apart, so params stays untouched when a later segment does not fit.
  std::map<std::string, std::string, std::less<>> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = e.segments[i];
    // The size test leaves "{}" as literal text, since it has no name to store a value under.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') found[p.substr(1, p.size() - 2)] = segs[i];
    else if (p != segs[i]) return false;
  }
  params = std::move(found);
  return true;
}

bool Router::Matches(std::string_view pattern, std::string_view path) {
  entry e{{}, split(pattern), {}};
  std::map<std::string, std::string, std::less<>> params;
  return match(e, split(path), params);
}

void Router::Handle(std::string method, std::string pattern, Route route) {
  auto segs = split(pattern);
  // Placeholder names are part of the comparison, so "/x/{a}" and "/x/{b}" are separate routes and
  // the earlier one wins in Dispatch. A replaced route keeps its place.
  for (auto& e : routes_)
    if (e.method == method && e.segments == segs) {
      e.route = std::move(route);
      return;
    }
  routes_.push_back({std::move(method), std::move(segs), std::move(route)});
}

void Router::Dispatch(Call& c) const {
  auto segs = split(c.r.url.path);
  std::string allow;
  for (const auto& e : routes_) {
    std::map<std::string, std::string, std::less<>> params;
    if (!match(e, segs, params)) continue;
    if (e.method == c.r.method) {
      c.params = std::move(params);
      e.route(c);
      return;
    }
    // The path fits but the method does not; the search goes on, collecting methods such as "GET,
    // PUT" for the Allow header.
    allow += (allow.empty() ? "" : ", ") + e.method;
  }
  if (!allow.empty()) {
    c.w.Headers().Set("Allow", allow);
    c.Error(405, "method not allowed");
    return;
  }
  c.Error(404, "not found");
}

}  // namespace testportal
