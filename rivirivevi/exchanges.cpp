/*
 * Follows the two directions of a visitor stream and turns answered requests into records. A
 * framer per direction collects a head, hands it to requestHead or responseHead, and uses the
 * framing they return to skip the body. requestHead queues a pending record; responseHead takes
 * the oldest one, since HTTP/1.x answers come in request order, and emits the pair. The two sides
 * share the queue under a mutex, and the response side can switch off request parsing through an
 * atomic flag.
 */
#include "rivirivevi/exchanges.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/encoding/text.h"
#include "platform/http/reader.h"

namespace rivirivevi {

std::string clientIP(const http::Request& req) {
  std::string fwd = req.header.Get("X-Forwarded-For");
  if (fwd.empty()) return req.header.Get("X-Real-Ip");
  std::string_view v = fwd;
  // With a list such as "a, b" the part before the comma is kept; without a comma the whole value
  // is.
  return std::string(encoding::TrimSpace(v.substr(0, v.find(','))));
}

// --- framing -----------------------------------------------------------------------------

namespace detail {

void framer::stop() {
  st_ = st::off;
  // The swap gives the buffer's memory back, where clear() could keep a large head's capacity.
  std::string().swap(line_);
}

bool framer::takeLine(base::ConstBytes p, size_t& i, size_t max) {
  const auto* from = p.data() + i;
  const auto* nl = static_cast<const uint8_t*>(std::memchr(from, '\n', p.size() - i));
  const size_t end = nl ? static_cast<size_t>(nl - p.data()) + 1 : p.size();
  // The limit covers all of line_, so for a head or trailer it bounds the sum of the lines, not
  // each one. False means either an unfinished line, with i at the end of p, or a stopped framer;
  // both end the loop in feed.
  if (line_.size() + (end - i) > max) {
    stop();
    return false;
  }
  line_.append(reinterpret_cast<const char*>(from), end - i);
  i = end;
  return nl != nullptr;
}

// Valid only just after takeLine returned true, with lineStart_ at the start of that line.
bool framer::lastLineEmpty() const {
  const size_t len = line_.size() - lineStart_;  // with its "\n"
  return len == 1 || (len == 2 && line_[lineStart_] == '\r');
}

void framer::feed(base::ConstBytes p) {
  size_t i = 0;
  while (i < p.size() && st_ != st::off) {
    switch (st_) {
      case st::head: {
        if (!takeLine(p, i, kMaxHead)) break;
        if (!lastLineEmpty()) {
          sawLine_ = true;
        } else if (!sawLine_) {
          // Line ends between messages: a request reader skips a few.
          if (++blanks_ > 4) {
            // Four stray empty lines are accepted before a start line; the fifth stops the
            // direction.
            stop();
            break;
          }
        } else {
          // The handler gets a view into line_, so the buffer is cleared only after it returns.
          const next n = onHead_(line_);
          line_.clear();
          sawLine_ = false;
          blanks_ = 0;
          lineStart_ = 0;
          switch (n.how) {
            case framing::none: break;
            case framing::length:
              // A body of zero bytes leaves the state at head, where the next message starts.
              if (n.length > 0) {
                left_ = n.length;
                st_ = st::length;
              }
              break;
            case framing::chunked: st_ = st::chunkSize; break;
            case framing::end: stop(); break;
          }
          break;
        }
        lineStart_ = line_.size();
        break;
      }
      case st::length:
      case st::chunkData: {
        // A body may span many chunks: with 10 bytes left and 4 at hand, 6 remain for the next
        // call.
        const uint64_t take = std::min<uint64_t>(left_, p.size() - i);
        left_ -= take;
        i += static_cast<size_t>(take);
        if (left_ == 0) st_ = st_ == st::length ? st::head : st::chunkCR;
        break;
      }
      case st::chunkCR:
      case st::chunkLF:
        // The two line end bytes after chunk data have a state each, so they may arrive in
        // different calls.
        if (p[i++] != (st_ == st::chunkCR ? '\r' : '\n')) stop();
        else st_ = st_ == st::chunkCR ? st::chunkLF : st::chunkSize;
        break;
      case st::chunkSize: {
        if (!takeLine(p, i, kMaxSizeLine)) break;
        uint64_t n = 0;
        if (http::ParseChunkSize(line_, n)) {
          stop();
          break;
        }
        // The buffer is reused for the next size line or the trailer; lineStart_ is still 0 since
        // the head ended.
        line_.clear();
        left_ = n;
        // Size 0 marks the last chunk, after which the trailer follows instead of data.
        st_ = n > 0 ? st::chunkData : st::trailer;
        break;
      }
      case st::trailer:
        // Trailer fields up to the empty line, dropped.
        if (!takeLine(p, i, kMaxHead)) break;
        if (lastLineEmpty()) {
          line_.clear();
          lineStart_ = 0;
          st_ = st::head;
        } else {
          lineStart_ = line_.size();
        }
        break;
      case st::off: break;
    }
  }
}

}  // namespace detail

// --- pairing -----------------------------------------------------------------------------

namespace {

using detail::framer;

// Translates the parsed message's framing for the framer. The body reader is only asked about its
// framing and never read, as its source holds the head alone.
framer::next bodyNext(const base::Reader* body) {
  switch (http::BodyFraming(body)) {
    case http::Framing::None: return {};
    case http::Framing::Length: return {framer::framing::length, static_cast<uint64_t>(http::FixedLengthLeft(*body))};
    case http::Framing::Chunked: return {framer::framing::chunked};
    case http::Framing::UntilClose: break;
  }
  return {framer::framing::end};
}

// An interim answer (1xx other than 101) from the status line at the start of head.
bool interimResponse(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  if (status.size() < 3 || status[0] != '1' || !std::isdigit(static_cast<unsigned char>(status[1])) ||
      !std::isdigit(static_cast<unsigned char>(status[2])))
    return false;
  // 101 is a final answer and must use up its request's record; 100 or 103 must not.
  return status.substr(0, 3) != "101";
}

}  // namespace

// The handlers capture this, so the scanner must stay at its address; its mutex already rules out
// copying and moving.
exchangeScanner::exchangeScanner(std::function<void(reqEvent)> emit)
    : emit_(std::move(emit)),
      requests_([this](std::string_view head) { return requestHead(head); }),
      responses_([this](std::string_view head) { return responseHead(head); }) {}

void exchangeScanner::fromVisitor(base::ConstBytes chunk) {
  if (requests_.stopped()) return;
  // The response side only raises the flag, and this side stops its own framer, because a framer
  // has no lock. Relaxed order is enough, as the flag guards no other data.
  if (requestsOff_.load(std::memory_order_relaxed)) {
    requests_.stop();
    return;
  }
  requests_.feed(chunk);
}

void exchangeScanner::fromTarget(base::ConstBytes chunk) {
  if (responses_.stopped()) return;
  responses_.feed(chunk);
  // Nothing more will be paired, so the requests need no parsing either.
  if (responses_.stopped()) requestsOff_.store(true, std::memory_order_relaxed);
}

framer::next exchangeScanner::requestHead(std::string_view head) {
  http::BodyPtr src = http::StringBody(std::string(head));
  base::BufferedReader br(*src);
  auto req = http::ReadRequest(br);
  if (req.err) return {framer::framing::end};
  pendReq rec{
      .start = std::chrono::system_clock::now(),
      .startMono = std::chrono::steady_clock::now(),
      .method = req.value.method,
      .path = req.value.url.RequestURI(),
      .remoteIP = clientIP(req.value),
  };
  {
    std::lock_guard lk(mu_);
    // A visitor far ahead of its answers: its later requests go unrecorded.
    if (pending_.size() >= kPending) return {framer::framing::end};
    pending_.push_back(std::move(rec));
  }
  return bodyNext(req.value.body.get());
}

framer::next exchangeScanner::responseHead(std::string_view head) {
  if (interimResponse(head)) return {};
  std::string method;
  {
    std::lock_guard lk(mu_);
    // The request of every answer was recorded before the target saw it: an answer with
    // no record waiting is not one to a request we parsed.
    if (pending_.empty()) return {framer::framing::end};
    // Copied, not referenced, since the other side may grow the vector once the lock is released.
    // The parser needs the method because an answer to HEAD has no body whatever its length header
    // says.
    method = pending_.front().method;
  }
  http::BodyPtr src = http::StringBody(std::string(head));
  base::BufferedReader br(*src);
  auto resp = http::ReadResponse(br, method);
  if (resp.err) return {framer::framing::end};
  pendReq rec;
  {
    std::lock_guard lk(mu_);
    // Still the record whose method was read above: the request side only appends, and only this
    // side removes. It is taken after a successful parse.
    rec = std::move(pending_.front());
    pending_.erase(pending_.begin());
  }
  const int status = resp.value.statusCode;
  // Called outside the lock, so a slow receiver does not hold up requestHead.
  emit_(reqEvent{
      .ts = rec.start,
      .method = std::move(rec.method),
      .path = std::move(rec.path),
      .status = status,
      .duration =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - rec.startMono),
      .remoteIP = std::move(rec.remoteIP),
  });
  // Tested after the record is emitted, so the switching exchange itself is still shown.
  if (status == 101) return {framer::framing::end};  // the stream has switched protocols
  return bodyNext(resp.value.body.get());
}

}  // namespace rivirivevi
