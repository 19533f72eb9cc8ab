// What the end-to-end tests of the local targets (folder, started command, password gate)
// share: requests a visitor makes to the public hostname through the conduit, the JSON
// events among a started command's own output, and the orderly stop.
#pragma once

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/platform/http/support.h"

namespace e2e {

// The JSON events among output lines; other lines are a started command's own.
inline std::vector<json> JSONEvents(const std::vector<std::string>& lines) {
  std::vector<std::string> events;
  for (const auto& l : lines)
    if (!l.empty() && l[0] == '{') events.push_back(l);
  return Events(events);
}
inline std::vector<json> JSONEvents(Process& p) { return JSONEvents(p.OutLines()); }

// The request events among output lines, as "METHOD path status".
inline std::vector<std::string> Requests(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& e : JSONEvents(lines))
    if (Kind(e) == "request")
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
                    std::to_string(e["status"].get<int>()));
  return out;
}

// Waits until velmor has reported the request want ("METHOD path status").
inline bool WaitRequest(Process& p, const std::string& want, std::chrono::milliseconds timeout = 30s) {
  return p.WaitOutput(
      [&](const std::vector<std::string>& lines) {
        auto seen = Requests(lines);
        return std::find(seen.begin(), seen.end(), want) != seen.end();
      },
      timeout);
}

// A visitor's request to host, sent to the conduit's visitor address.
inline testhttp::reply Visitor(const Stack& stack, const std::string& host, const std::string& method,
                               const std::string& path, testhttp::headerList headers = {}, std::string body = "") {
  headers.emplace_back("Host", host);
  return testhttp::fetch(method, "http://" + stack.visitorAddr + path, headers, std::move(body));
}

// A visitor's exact bytes (paths a client library would tidy up), read until the
// conduit closes the connection or until `until` appears.
inline std::string RawVisit(const Stack& stack, const std::string& bytes, const std::string& until = "") {
  return testhttp::rawExchange(stack.visitorAddr, bytes, until);
}

// The end of a run: status 0 with "disconnected" as the last event and the hostname
// released at the conduit, after SIGTERM (or whatever else ended it first).
inline void ExpectOrderlyEnd(Stack& stack, Process& v, const std::string& hostname) {
  Process::Exit exit = v.Wait();
  EXPECT_TRUE(exit.exited) << Dump(v);
  EXPECT_EQ(exit.code, 0) << Dump(v);
  auto kinds = Kinds(JSONEvents(v));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "status:disconnected") << Dump(v);
  EXPECT_TRUE(Deregistered(stack, hostname)) << stack.State().dump();
}

}  // namespace e2e
