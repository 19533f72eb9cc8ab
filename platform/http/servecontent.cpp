/*
 * Answers a request for one resource of known size held behind a random-access reader.
 * ServeContent first lets the conditional headers settle the reply as a 304 or 412, then fixes the
 * content type, parses whatever Range value survived, and sends the whole, one part or a multipart
 * body through CopyRange. The precondition checks read "Etag" from the reply's own header, so a
 * handler must set it before calling ServeContent. Nothing is kept between requests.
 * Content-Length is worked out before the status is written, so the bytes sent afterwards have to
 * add up to it.
 */
#include "platform/http/servecontent.h"

#include <algorithm>
#include <vector>

#include "platform/http/httptime.h"
#include "platform/http/mimetype.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"

namespace http {

namespace {

using Time = std::chrono::system_clock::time_point;

// For the header checks, none means the header is absent or does not apply, yes that its condition
// holds, and no that it fails. ScanList returns only yes (matched) or no.
enum class Cond { none, yes, no };

bool IsZeroTime(Time t) { return t == Time{}; }

// Rounds toward the past, also before 1970: half a second before the epoch gives -1, not 0.
int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// --- entity tags --------------------------------------------------------------------

// One entity tag at the head of s ("xyz" or W/"xyz"): the tag with its quotes and the
// rest after it; an empty tag when s does not start with one.
struct ETag {
  // Both views point into the scanned string, which has to outlive the ETag.
  std::string_view tag;
  bool weak = false;
  std::string_view rest;
};

// For W/"a", "b" the result is weak with tag "a" (quotes kept) and a rest that starts at the
// comma. An empty tag is the only sign of failure.
ETag ScanETag(std::string_view s) {
  s = TrimOWS(s);
  ETag e;
  if (s.substr(0, 2) == "W/") {
    e.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s[0] != '"') return {};
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      e.tag = s.substr(0, i + 1);
      e.rest = s.substr(i + 1);
      return e;
    }
    // etagc: "!" and "#" through "~", and bytes from 0x80 on.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Without an "Etag" on the reply, b is empty and scans to an empty tag, which cannot equal the
// non-empty a.tag.
bool StrongMatch(const ETag& a, std::string_view b) {
  ETag eb = ScanETag(b);
  return !a.weak && !eb.weak && !a.tag.empty() && a.tag == eb.tag;
}

bool WeakMatch(const ETag& a, std::string_view b) {
  ETag eb = ScanETag(b);
  return !a.tag.empty() && a.tag == eb.tag;
}

// Walks a comma-separated list of tags (or "*"); fn returns true to stop with a match.
template <class F>
Cond ScanList(std::string_view list, F fn) {
  // Each pass drops a comma, consumes a tag or returns, so the loop ends; empty list entries are
  // skipped.
  for (;;) {
    list = TrimOWS(list);
    if (list.empty()) return Cond::no;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The star is passed on without quotes, so it cannot be confused with a real tag, whose quotes
    // are kept.
    if (list.front() == '*') return fn(ETag{"*", false, {}}) ? Cond::yes : Cond::no;
    ETag e = ScanETag(list);
    if (e.tag.empty()) return Cond::no;  // a malformed list matches nothing
    if (fn(e)) return Cond::yes;
    list = e.rest;
  }
}

// A star matches even when the handler has set no "Etag".
Cond CheckIfMatch(const Header& own, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::none;
  std::string etag = own.Get("Etag");
  return ScanList(im, [&](const ETag& e) { return e.tag == "*" || StrongMatch(e, etag); });
}

// An unreadable date or an unknown modtime counts as no condition. With both sides cut to seconds,
// a file changed at 10:00:00.7 still passes for a header saying 10:00:00.
Cond CheckIfUnmodifiedSince(const Request& r, Time modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::none;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::yes : Cond::no;
}

Cond CheckIfNoneMatch(const Header& own, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::none;
  std::string etag = own.Get("Etag");
  // The condition holds when nothing matches; a match means "not modified".
  Cond matched = ScanList(inm, [&](const ETag& e) { return e.tag == "*" || WeakMatch(e, etag); });
  return matched == Cond::yes ? Cond::no : Cond::yes;
}

Cond CheckIfModifiedSince(const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::none;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::none;
  // Last-Modified carries whole seconds, so that is the precision of the comparison.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::no : Cond::yes;
}

// Unlike the other date checks, an unreadable date or unknown modtime gives no here, which drops
// the range and sends the whole. A weak tag fails too.
Cond CheckIfRange(const Header& own, const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::none;
  ETag e = ScanETag(ir);
  if (!e.tag.empty()) return StrongMatch(e, own.Get("Etag")) ? Cond::yes : Cond::no;
  // A date must be exactly the resource's modification time.
  if (IsZeroTime(modtime)) return Cond::no;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::no;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::yes : Cond::no;
}

void WriteNotModified(ResponseWriter& w) {
  // A 304 describes the representation the client already has; no entity fields.
  Header& h = w.Headers();
  h.Del("Content-Type");
  // The connection writer in server.cpp removes this field for other statuses without a body but
  // leaves it on a 304, so it has to go here.
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// True when the preconditions settled the reply; rangeHeader is the Range value to use.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time modtime, std::string& rangeHeader) {
  // If-Unmodified-Since is consulted only when there is no If-Match; a tag that matches therefore
  // overrides a date that would fail.
  Cond c = CheckIfMatch(w.Headers(), r);
  if (c == Cond::none) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::no) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w.Headers(), r)) {
    case Cond::no:
      if (r.method == "GET" || r.method == "HEAD") WriteNotModified(w);
      else w.WriteHeader(412);
      return true;
    // Only a request without If-None-Match gets here. If its tags differ, the resource is sent
    // even when the date looks unchanged.
    case Cond::none:
      if (CheckIfModifiedSince(r, modtime) == Cond::no) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::yes:
      break;
  }
  rangeHeader = r.header.Get("Range");
  // The client's partial copy belongs to another state of the resource, so it gets the whole
  // instead of a piece that would not fit.
  if (!rangeHeader.empty() && CheckIfRange(w.Headers(), r, modtime) == Cond::no) rangeHeader.clear();
  return false;
}

// --- sending -------------------------------------------------------------------------

constexpr size_t kCopyBuffer = 32 * 1024;

// Writes length bytes of content from start; false when reading or writing failed.
bool CopyRange(ResponseWriter& w, ContentSource& content, int64_t start, int64_t length) {
  std::vector<uint8_t> buf(kCopyBuffer);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    base::IOResult rr = content.ReadAt(base::Bytes(buf.data(), want), start);
    // Bytes are used before the error is looked at, because the last read may return data together
    // with ErrEOF.
    if (rr.n > 0) {
      if (w.Write(base::ConstBytes(buf.data(), rr.n)).err) return false;
      start += static_cast<int64_t>(rr.n);
      length -= static_cast<int64_t>(rr.n);
    }
    // An error after the final byte is still success; a source that ends early is a failure.
    if (rr.err || rr.n == 0) return length == 0;
  }
  return true;
}

// The end position is inclusive: start 0 and length 100 of 1000 give "bytes 0-99/1000". The length
// must be at least 1, which ParseRange ensures.
std::string ContentRange(const ByteRange& br, int64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
         std::to_string(size);
}

std::string HexRandom(size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw = net::RandomBytes(n), out;
  // Unsigned, so that the shift gives an index from 0 to 15 for high bytes too.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// One malformed range rejects the whole header, even after good ones, while a range past the end
// is merely skipped. Every range returned is non-empty and lies within the resource.
ParsedRanges ParseRange(std::string_view value, int64_t size) {
  ParsedRanges out;
  if (value.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return {false, false, {}};
  std::string_view rest = value.substr(kUnit.size());
  bool skipped = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimOWS(rest.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {false, false, {}};
      std::string_view a = TrimOWS(spec.substr(0, dash)), b = TrimOWS(spec.substr(dash + 1));
      ByteRange br;
      if (a.empty()) {
        // The last n bytes.
        int64_t n;
        if (!ParseDecimal(b, n)) return {false, false, {}};
        if (n == 0 || size == 0) {
          skipped = true;
        } else {
          // With size 1000, "bytes=-200" gives start 800 and length 200; asking for the last 5000
          // gives all 1000.
          n = std::min(n, size);
          br.start = size - n;
          br.length = n;
          out.ranges.push_back(br);
        }
      } else {
        int64_t first;
        if (!ParseDecimal(a, first)) return {false, false, {}};
        // Stays -1 for an open range such as "500-", which then runs to the last byte.
        int64_t last = -1;
        if (!b.empty() && (!ParseDecimal(b, last) || last < first)) return {false, false, {}};
        if (first >= size) {
          skipped = true;
        } else {
          // With size 1000, "900-1999" is cut to last 999, so the length is 100.
          if (last < 0 || last >= size) last = size - 1;
          br.start = first;
          br.length = last - first + 1;
          out.ranges.push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // One usable range is enough to avoid a 416: of "0-9,5000-" with size 1000, the first is served.
  if (out.ranges.empty() && skipped) out.noOverlap = true;
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, int64_t size,
                  ContentSource& content) {
  // The second test also catches times within the first second after the epoch. Resetting modtime
  // below makes the later date checks treat it as unknown.
  if (!IsZeroTime(modtime) && UnixSeconds(modtime) != 0)
    w.Headers().Set("Last-Modified", FormatHTTPTime(modtime));
  else
    modtime = Time{};

  std::string rangeHeader;
  // Runs after Last-Modified is set, so that a 304 without an "Etag" can still carry it.
  if (CheckPreconditions(w, r, modtime, rangeHeader)) return;

  std::string ctype;
  if (w.Headers().Has("Content-Type")) {
    ctype = w.Headers().Get("Content-Type");
  } else {
    ctype = TypeByExtension(ExtensionOf(name));
    if (ctype.empty()) {
      std::string head(static_cast<size_t>(std::min<int64_t>(size, kSniffLength)), '\0');
      size_t got = 0;
      // A source may return less than asked, so reading goes on until the sample is full; after an
      // error the type is judged from what arrived.
      while (got < head.size()) {
        base::IOResult rr = content.ReadAt(
            base::Bytes(reinterpret_cast<uint8_t*>(head.data()) + got, head.size() - got), static_cast<int64_t>(got));
        got += rr.n;
        if (rr.err || rr.n == 0) break;
      }
      head.resize(got);
      ctype = DetectContentType(head);
    }
    w.Headers().Set("Content-Type", ctype);
  }

  int code = 200;
  ParsedRanges pr = ParseRange(rangeHeader, size);
  if (pr.noOverlap) {
    w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(w, "invalid range: failed to overlap", 416);
    return;
  }
  std::vector<ByteRange> ranges = pr.ok ? pr.ranges : std::vector<ByteRange>{};
  // For size 1000, "0-799,500-999" asks for 800 + 500 = 1300 and gets a plain 200; a sum of
  // exactly 1000 is still served as ranges.
  int64_t asked = 0;
  for (const ByteRange& br : ranges) asked += br.length;
  // Overlapping ranges that add up to more than the whole are a way to make a server
  // send far more than the resource; the whole resource answers them.
  if (asked > size) ranges.clear();

  w.Headers().Set("Accept-Ranges", "bytes");
  bool head = r.method == "HEAD";
  if (ranges.size() == 1) {
    code = 206;
    w.Headers().Set("Content-Range", ContentRange(ranges[0], size));
    w.Headers().Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(code);
    if (!head) CopyRange(w, content, ranges[0].start, ranges[0].length);
    return;
  }
  if (ranges.size() > 1) {
    std::string boundary = HexRandom(30);
    std::vector<std::string> partHeads;
    int64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before each later boundary ends the previous part's data, which has none of
      // its own. The part heads are built ahead because their sizes count toward Content-Length.
      std::string ph = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) +
                       "\r\nContent-Type: " + ctype + "\r\n\r\n";
      total += static_cast<int64_t>(ph.size()) + ranges[i].length;
      partHeads.push_back(std::move(ph));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(closing.size());
    // Replaces the resource's own type, which the part heads already carry from ctype.
    w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Headers().Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (head) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (w.WriteString(partHeads[i]).err) return;
      // After a failed part the rest is useless to the client. The body falls short of its
      // declared length, and the writer in server.cpp then closes the connection.
      if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
    }
    w.WriteString(closing);
    return;
  }
  // With a Content-Encoding set, no length is declared here and the framing is left to the writer.
  if (w.Headers().Get("Content-Encoding").empty()) w.Headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(code);
  if (!head) CopyRange(w, content, 0, size);
}

}  // namespace http
