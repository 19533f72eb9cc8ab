/*
 * Turns requests into records and appends them, under one mutex, to a vector and to the JSON-lines
 * file if one is open. Add builds the record before taking the lock but numbers it inside, so
 * sequence numbers, vector order and file order agree. Readers get a copy from All and can go
 * through it without the lock. Open does not write out earlier records, so it belongs before the
 * first Add.
 */
#include "testpeers/portal/recorder.h"

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/encoding/text.h"
#include "platform/os/timefmt.h"

namespace testportal {

namespace {

using encoding::EqualFold;

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return v;
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return true;
  return false;
}

std::string RecordedRequest::JSON() const {
  encoding::JSONObject h;
  std::vector<std::string> done;
  for (const auto& [n, v] : headers) {
    // Each distinct name is written once, at its first position, with its values joined: "a" and
    // "b" become "a, b". Names are compared exactly here, while Header ignores case.
    bool seen = false;
    for (const auto& d : done) seen = seen || d == n;
    if (seen) continue;
    std::string joined;
    for (const auto& [n2, v2] : headers)
      if (n2 == n) joined += (joined.empty() ? "" : ", ") + v2;
    h.Str(n, joined);
    done.push_back(n);
  }
  return encoding::JSONObject()
      .Uint("seq", seq)
      .Str("time", time)
      .Str("method", method)
      .Str("path", path)
      .Str("query", query)
      .Raw("headers", h.Done())
      .Str("body", body)
      .Done();
}

base::Error Recorder::Open(const std::string& path) {
  std::lock_guard lk(mu_);
  if (path.empty()) return {};
  file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file_) return base::Errorf("open %s: cannot write", path);
  return {};
}

void Recorder::Add(const http::Request& r, const std::string& body) {
  RecordedRequest rec;
  rec.time = os::RFC3339Nano(std::chrono::system_clock::now());
  rec.method = r.method;
  rec.path = r.url.path;
  rec.query = r.url.rawQuery;
  // The Host header is not among the fields; put it back so tests see what was sent.
  if (!r.host.empty()) rec.headers.emplace_back("Host", r.host);
  for (const auto& f : r.header.Fields()) rec.headers.emplace_back(f.name, f.value);
  rec.body = body;
  std::lock_guard lk(mu_);
  rec.seq = all_.size() + 1;
  if (file_.is_open()) {
    file_ << rec.JSON() << '\n';
    // Without a flush per line, the newest records could sit in the stream buffer where another
    // process cannot see them.
    file_.flush();
  }
  all_.push_back(std::move(rec));
}

std::vector<RecordedRequest> Recorder::All() const {
  std::lock_guard lk(mu_);
  return all_;
}

}  // namespace testportal
