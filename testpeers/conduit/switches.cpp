/*
 * Turns a JSON control object into changes of the conduit's switches and writes the switches back
 * out as JSON. ApplySwitches goes through the keys and hands each value to a reader that checks
 * its type and range; the object readers start from defaults and fill a local value, which
 * replaces the old one only when complete. Everything lands in a copy that is committed at the
 * end. TakeOne later uses up the counted switches while requests are served. Nothing here locks,
 * so callers must guard a shared Switches themselves.
 */
#include "testpeers/conduit/switches.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/encoding/json.h"

namespace testconduit {

namespace {

using nlohmann::json;

// Read in both directions: ApplySwitches finds the mode for a name, HandshakeModeName the name for
// a mode. A new mode needs a row here and a mention in the "unknown mode" error text.
constexpr std::pair<HandshakeMode, std::string_view> kModes[] = {
    {HandshakeMode::Normal, "normal"},
    {HandshakeMode::None, "none"},
    {HandshakeMode::WrongKey, "wrong_key"},
    {HandshakeMode::OtherName, "other_name"},
};

// Like the other readers it returns an empty error on success. The readers below write their
// output only after the check has passed.
base::Error wantType(const json& v, json::value_t t, std::string_view key, std::string_view what) {
  if (v.type() != t) return base::Errorf("%s: want %s", key, what);
  return {};
}

base::Error readBool(const json& v, std::string_view key, bool& out) {
  if (base::Error e = wantType(v, json::value_t::boolean, key, "true or false")) return e;
  out = v.get<bool>();
  return {};
}

base::Error readString(const json& v, std::string_view key, std::string& out) {
  if (base::Error e = wantType(v, json::value_t::string, key, "a text")) return e;
  out = v.get<std::string>();
  return {};
}

// Accepts lo to hi inclusive. A number written with a fraction, such as 1.0, is refused because
// the parser stores it as floating point.
base::Error readInt(const json& v, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  if (!v.is_number_integer()) return base::Errorf("%s: want a whole number", key);
  // Values above the int64_t range are stored as unsigned and must be caught before the
  // conversion: 18446744073709551615 would turn into -1 and pass as "every one". The cast needs hi
  // to be non-negative, as it is in the calls here.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi))
    return base::Errorf("%s: want %d to %d", key, lo, hi);
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return base::Errorf("%s: want %d to %d", key, lo, hi);
  out = n;
  return {};
}

base::Error readRefusal(const json& v, Refusal& r) {
  if (v.is_null()) {
    // A default Refusal has count 0, so null switches refusing off.
    r = Refusal{};
    return {};
  }
  if (!v.is_object()) return base::New("refuse: want an object or null");
  Refusal next;
  // Naming the switch turns it on for one request unless count says otherwise. Keys left out take
  // their defaults, not the values set before: {"status": 503} gives count 1, status 503 and an
  // empty body.
  next.count = 1;
  for (const auto& [key, val] : v.items()) {
    int64_t n = 0;
    if (key == "count") {
      if (base::Error e = readInt(val, "refuse.count", -1, 1 << 30, n)) return e;
      next.count = static_cast<int>(n);
    } else if (key == "status") {
      if (base::Error e = readInt(val, "refuse.status", 200, 599, n)) return e;
      next.status = static_cast<int>(n);
    } else if (key == "body") {
      if (base::Error e = readString(val, "refuse.body", next.body)) return e;
    } else if (key == "register_error") {
      if (base::Error e = readString(val, "refuse.register_error", next.registerError)) return e;
    } else if (key == "portal_url") {
      if (base::Error e = readString(val, "refuse.portal_url", next.portalURL)) return e;
    } else {
      return base::Errorf("refuse: unknown key %q", key);
    }
  }
  r = next;
  return {};
}

// Serves both "send_errors" and "read_errors"; name goes into the error texts. chunks is true only
// for the former, so "after_taking" under "read_errors" ends as an unknown key.
base::Error readFailures(const json& v, std::string_view name, bool chunks, Failures& f) {
  if (v.is_null()) {
    f = Failures{};
    return {};
  }
  if (!v.is_object()) return base::Errorf("%s: want an object or null", name);
  Failures next;
  next.count = 1;
  for (const auto& [key, val] : v.items()) {
    int64_t n = 0;
    std::string full = std::string(name) + "." + key;
    if (key == "count") {
      if (base::Error e = readInt(val, full, -1, 1 << 30, n)) return e;
      next.count = static_cast<int>(n);
    } else if (key == "status") {
      if (base::Error e = readInt(val, full, 200, 599, n)) return e;
      next.status = static_cast<int>(n);
    } else if (key == "after_taking" && chunks) {
      if (base::Error e = readBool(val, full, next.afterTaking)) return e;
    } else {
      return base::Errorf("%s: unknown key %q", name, key);
    }
  }
  f = next;
  return {};
}

base::Error readCuts(const json& v, Cuts& c) {
  if (v.is_null()) {
    c = Cuts{};
    return {};
  }
  if (!v.is_object()) return base::New("drop_reads: want an object or null");
  Cuts next;
  next.count = 1;
  for (const auto& [key, val] : v.items()) {
    int64_t n = 0;
    if (key == "count") {
      if (base::Error e = readInt(val, "drop_reads.count", -1, 1 << 30, n)) return e;
      next.count = static_cast<int>(n);
    } else if (key == "after_bytes") {
      // The shift is done in int64_t because 1 << 40 does not fit a 32-bit int.
      if (base::Error e = readInt(val, "drop_reads.after_bytes", 0, int64_t(1) << 40, n)) return e;
      next.afterBytes = n;
    } else {
      return base::Errorf("drop_reads: unknown key %q", key);
    }
  }
  c = next;
  return {};
}

}  // namespace

// Changes count in place, so a shared switch needs its lock held around the call. A count of 2
// applies twice and then stops at 0; a negative count applies without ever being used up.
bool TakeOne(int& count) {
  if (count == 0) return false;
  if (count > 0) count--;
  return true;
}

std::string_view HandshakeModeName(HandshakeMode m) {
  for (const auto& [mode, name] : kModes)
    if (mode == m) return name;
  // Reached only by a value that has no row in kModes.
  return "normal";
}

base::Error ApplySwitches(std::string_view text, Switches& sw, ControlActions& actions) {
  json j;
  try {
    // The parser reports bad input by throwing; the catch turns that into an ordinary error, so
    // callers see only base::Error.
    j = json::parse(text);
  } catch (const json::exception& ex) {
    return base::Errorf("control: invalid JSON: %s", ex.what());
  }
  if (!j.is_object()) return base::New("control: want a JSON object");

  // Work on a copy so a bad key halfway through changes nothing.
  Switches next = sw;
  ControlActions act;
  // Handled before the loop because the loop's order is not the order of the text: the parser's
  // default object sorts its keys, and "refuse" would come before "reset" and be wiped by it.
  if (auto it = j.find("reset"); it != j.end()) {
    bool reset = false;
    if (base::Error e = readBool(*it, "reset", reset)) return e;
    if (reset) next = Switches{};
  }
  for (const auto& [key, v] : j.items()) {
    base::Error e;
    if (key == "reset") {
      continue;
    } else if (key == "refuse") {
      e = readRefusal(v, next.refuse);
    } else if (key == "handshake") {
      std::string name;
      // The assignment inside the condition keeps any error in e for the common check at the end
      // of the loop body; the lookup runs only when the value was a string.
      if (!(e = readString(v, key, name))) {
        bool found = false;
        for (const auto& [mode, modeName] : kModes)
          if (name == modeName) {
            next.handshake = mode;
            found = true;
          }
        if (!found) e = base::Errorf("handshake: unknown mode %q (want normal, none, wrong_key or other_name)", name);
      }
    } else if (key == "coalesce_first_frame") {
      e = readBool(v, key, next.coalesceFirstFrame);
    } else if (key == "ignore_pings") {
      e = readBool(v, key, next.ignorePings);
    } else if (key == "notice") {
      // Unlike "refuse", this changes the existing notice field by field: giving only "text" keeps
      // the severity set earlier.
      if (!v.is_object()) {
        e = base::New("notice: want an object");
      } else {
        for (const auto& [nk, nv] : v.items()) {
          int64_t sev = 0;
          if (nk == "severity") {
            // break leaves only the inner loop; the check after the chain then returns the error.
            if ((e = readInt(nv, "notice.severity", 0, 255, sev))) break;
            next.noticeSeverity = static_cast<uint8_t>(sev);
          } else if (nk == "text") {
            if ((e = readString(nv, "notice.text", next.noticeText))) break;
            if (next.noticeText.size() > 65535) e = base::New("notice.text: longer than 65535 bytes");
          } else {
            e = base::Errorf("notice: unknown key %q", nk);
          }
          if (e) break;
        }
      }
    } else if (key == "dns_verify") {
      e = readBool(v, key, next.dnsVerify);
    } else if (key == "assigned_hostname") {
      if (v.is_null()) {
        // null removes the override, whereas an empty text is a value of its own: Admit then sends
        // no header and routes by the requested or a temporary name.
        next.assignedHostname.reset();
      } else {
        std::string h;
        if (!(e = readString(v, key, h))) next.assignedHostname = h;
      }
    } else if (key == "portal_url") {
      e = readString(v, key, next.portalURL);
    } else if (key == "drop_sessions") {
      // Goes into act rather than the switches, since it happens once; the caller has to carry it
      // out.
      e = readBool(v, key, act.dropSessions);
    } else if (key == "strip_upgrade") {
      e = readBool(v, key, next.stripUpgrade);
    } else if (key == "no_http2") {
      e = readBool(v, key, next.noHTTP2);
    } else if (key == "h2_buffering") {
      e = readBool(v, key, next.h2Buffering);
    } else if (key == "block_h2_tunnel") {
      e = readBool(v, key, next.blockH2Tunnel);
    } else if (key == "block_event_streams") {
      e = readBool(v, key, next.blockEventStreams);
    } else if (key == "drop_reads") {
      e = readCuts(v, next.dropReads);
    } else if (key == "send_errors") {
      e = readFailures(v, key, true, next.sendErrors);
    } else if (key == "read_errors") {
      e = readFailures(v, key, false, next.readErrors);
    } else if (key == "silent_reads") {
      int64_t n = 0;
      if (!(e = readInt(v, key, -1, 1 << 30, n))) next.silentReads = static_cast<int>(n);
    } else {
      e = base::Errorf("control: unknown key %q", key);
    }
    // The first bad key ends the call before the commit below, so neither sw nor actions has been
    // touched.
    if (e) return e;
  }
  sw = std::move(next);
  // Replaces the caller's actions altogether, so a request without "drop_sessions" sets it to
  // false.
  actions = act;
  return {};
}

// Key names must match those ApplySwitches accepts, so that the output can be sent back as a
// control request. Nested objects are built first and inserted with Raw. "after_taking" is left
// out of "read_errors" because readFailures refuses it there, and "drop_sessions" is missing
// because it is not kept as state.
std::string SwitchesJSON(const Switches& sw) {
  encoding::JSONObject refuse;
  refuse.Int("count", sw.refuse.count)
      .Int("status", sw.refuse.status)
      .Str("body", sw.refuse.body)
      .Str("register_error", sw.refuse.registerError)
      .Str("portal_url", sw.refuse.portalURL);
  encoding::JSONObject notice;
  notice.Int("severity", sw.noticeSeverity).Str("text", sw.noticeText);
  encoding::JSONObject o;
  o.Raw("refuse", refuse.Done())
      .Str("handshake", HandshakeModeName(sw.handshake))
      .Bool("coalesce_first_frame", sw.coalesceFirstFrame)
      .Bool("ignore_pings", sw.ignorePings)
      .Raw("notice", notice.Done())
      .Bool("dns_verify", sw.dnsVerify);
  // An unset override is written as null, which keeps it distinct from an empty text when read
  // back.
  if (sw.assignedHostname) o.Str("assigned_hostname", *sw.assignedHostname);
  else o.Raw("assigned_hostname", "null");
  o.Str("portal_url", sw.portalURL);
  o.Bool("strip_upgrade", sw.stripUpgrade)
      .Bool("no_http2", sw.noHTTP2)
      .Bool("h2_buffering", sw.h2Buffering)
      .Bool("block_h2_tunnel", sw.blockH2Tunnel)
      .Bool("block_event_streams", sw.blockEventStreams)
      .Raw("drop_reads",
           encoding::JSONObject().Int("count", sw.dropReads.count).Int("after_bytes", sw.dropReads.afterBytes).Done())
      .Raw("send_errors", encoding::JSONObject()
                              .Int("count", sw.sendErrors.count)
                              .Int("status", sw.sendErrors.status)
                              .Bool("after_taking", sw.sendErrors.afterTaking)
                              .Done())
      .Raw("read_errors",
           encoding::JSONObject().Int("count", sw.readErrors.count).Int("status", sw.readErrors.status).Done())
      .Int("silent_reads", sw.silentReads);
  return o.Done();
}

}  // namespace testconduit
