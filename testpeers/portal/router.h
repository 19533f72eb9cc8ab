// A small router for the test portal: routes by method and path pattern, where a segment
// "{name}" matches any one segment and is handed to the handler by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"

namespace testportal {

// One request as a route sees it: the body is already read (and recorded).
struct Call {
  http::ResponseWriter& w;
  http::Request& r;
  const std::string& body;
  std::map<std::string, std::string, std::less<>> params;  // from "{name}" segments

  std::string Param(std::string_view name) const;
  // Answers with a JSON body (already encoded).
  void JSON(int status, std::string_view json);
  // Answers {"error": message}.
  void Error(int status, std::string_view message);
};

using Route = std::function<void(Call&)>;

class Router {
 public:
  // pattern: "/api/v1/client-cert", "/v1/endpoints/{id}". A later route with the same
  // method and pattern replaces an earlier one.
  void Handle(std::string method, std::string pattern, Route route);

  // Finds the route for c.r; 404 when no pattern matches the path, 405 (with "Allow")
  // when one matches for other methods only.
  void Dispatch(Call& c) const;

  // Whether path fits pattern, with the same "{name}" rule as the routes.
  static bool Matches(std::string_view pattern, std::string_view path);

 private:
  struct entry {
    std::string method;
    std::vector<std::string> segments;
    Route route;
  };
  static std::vector<std::string> split(std::string_view path);
  static bool match(const entry& e, const std::vector<std::string>& segs,
                    std::map<std::string, std::string, std::less<>>& params);
  std::vector<entry> routes_;
};

}  // namespace testportal
