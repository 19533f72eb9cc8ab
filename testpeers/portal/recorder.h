// The record of every request the portal got, in memory and as one JSON line per request
// in a file, so a test in another process can read what was sent.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/message.h"
#include "platform/base/error.h"

namespace testportal {

struct RecordedRequest {
  uint64_t seq = 0;  // from 1, in order of arrival
  std::string time;  // RFC 3339 with fraction
  std::string method;
  std::string path;   // decoded path
  std::string query;  // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string body;

  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // {"seq":1,"time":"...","method":"POST","path":"/x","query":"","headers":{"Name":"v"},
  //  "body":"..."}; repeated headers are joined with ", ".
  std::string JSON() const;
};

class Recorder {
 public:
  // Opens (truncating) the JSON-lines file; an empty path keeps the record in memory only.
  base::Error Open(const std::string& path);
  void Add(const http::Request& r, const std::string& body);
  std::vector<RecordedRequest> All() const;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedRequest> all_;
  std::ofstream file_;
};

}  // namespace testportal
