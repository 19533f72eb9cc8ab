// The control endpoint: POST /control applies a switches object, GET /state tells what
// the conduit has seen. Plain HTTP, on loopback only.
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "testpeers/conduit/carrier.h"
#include "testpeers/conduit/core.h"

namespace testconduit {

namespace {

// Whole seconds, with the fraction cut off: 12.9 seconds after the epoch gives 12.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void reply(http::ResponseWriter& w, int status, const std::string& json) {
  // Headers are set before WriteHeader, which sends the status. With no-store, a test that polls
  // the state does not get an old answer from a cache.
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.WriteString(json);
  w.WriteString("\n");
}

}  // namespace

base::Error Conduit::Core::Control(std::string_view json) {
  // ApplySwitches changes sw under mu and only notes in act what else is to be done. Those actions
  // run after the lock is released, and not at all when the switches are refused.
  ControlActions act;
  {
    std::lock_guard lk(mu);
    if (base::Error e = ApplySwitches(json, sw, act)) return e;
  }
  if (act.dropSessions) {
    int n = DropSessions();
    Log(base::Sprintf("control: dropped %d sessions", n));
  }
  return {};
}

void Conduit::Core::HandleControl(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.url.path;
  if (path == "/control" && r.method == "POST") {
    std::string body;
    // ReadAll returns an error, so true means failure here, and the reply is 400. A request with
    // no body goes on to Control with an empty string.
    if (r.body && base::ReadAll(*r.body, body, kMaxRequestBody)) {
      reply(w, 400, encoding::JSONObject().Str("error", "cannot read the request body").Done());
      return;
    }
    if (base::Error e = Control(body)) {
      reply(w, 400, encoding::JSONObject().Str("error", e.Message()).Done());
      return;
    }
    std::string switches;
    {
      // Locks again after Control has returned, so the reply shows the switches in force now,
      // which may include a change by another request in between.
      std::lock_guard lk(mu);
      switches = SwitchesJSON(sw);
    }
    reply(w, 200, encoding::JSONObject().Raw("switches", switches).Done());
    return;
  }
  if (path == "/state" && (r.method == "GET" || r.method == "HEAD")) {
    reply(w, 200, StateJSON());
    return;
  }
  // Reached only when the path is known but the method does not fit, as with GET on /control; the
  // reply names the methods that do.
  if (path == "/control" || path == "/state") {
    w.Headers().Set("Allow", path == "/control" ? "POST" : "GET, HEAD");
    reply(w, 405, encoding::JSONObject().Str("error", "method not allowed").Done());
    return;
  }
  reply(w, 404, encoding::JSONObject().Str("error", "not found").Done());
}

std::string Conduit::Core::StateJSON() const {
  using nlohmann::ordered_json;
  // Held until the text is built, so lists, counters and switches all show the same moment.
  // Nothing called from here may lock mu again.
  std::lock_guard lk(mu);
  ordered_json tunnelsJ = ordered_json::array();
  for (const auto& [name, t] : tunnels) {
    tunnelsJ.push_back({{"hostname", t->hostname},
                        {"client", t->owner.commonName},
                        {"client_fingerprint", t->owner.fingerprint},
                        {"transport", t->transport},
                        {"streams", t->streams},
                        {"since", unixSeconds(t->since)}});
  }
  // A name can stand here without a live tunnel, because a reservation is kept until it is
  // released.
  ordered_json reservationsJ = ordered_json::array();
  for (const auto& [name, owner] : reservations)
    reservationsJ.push_back({{"hostname", name}, {"client", owner.commonName}, {"client_fingerprint", owner.fingerprint}});
  ordered_json registrationsJ = ordered_json::array();
  // Listed in the order recorded, with refused registrations told apart by their status; api_key
  // is only a yes or no, not the key.
  for (const auto& rec : registrations)
    registrationsJ.push_back({{"transport", rec.transport},
                              {"requested", rec.requested},
                              {"hostname", rec.hostname},
                              {"client", rec.client},
                              {"api_key", rec.apiKey},
                              {"status", rec.status}});
  // The sessions map is sorted by sid, so this second map puts them in order of id. Its plain
  // pointers are good only while mu is held. The sid itself is left out of the answer.
  std::map<uint64_t, const HTTPSession*> byID;
  for (const auto& [sid, sess] : sessions) byID[sess->id] = sess.get();
  ordered_json sessionsJ = ordered_json::array();
  for (const auto& [id, sess] : byID) {
    // The byte totals come from the carrier object and are 0 while there is none, as for a session
    // that is registered but has not started.
    sessionsJ.push_back({{"id", id},
                         {"hostname", sess->admission.hostname},
                         {"client", sess->owner.commonName},
                         {"carrier", sess->carrier},
                         {"state", HTTPSessionStateName(sess->state)},
                         {"streams", sess->streams},
                         {"polls", sess->polls},
                         {"chunks", sess->chunks},
                         {"repeated_bytes", sess->repeatedBytes},
                         {"up_bytes", sess->http ? sess->http->UpTotal() : 0},
                         {"down_bytes", sess->http ? sess->http->DownTotal() : 0}});
  }
  ordered_json deletesJ = ordered_json::array();
  for (const auto& d : deletes) deletesJ.push_back({{"hostname", d.hostname}, {"client", d.client}, {"status", d.status}});
  const auto& c = counters;
  ordered_json countersJ = {{"registrations", c.registrations}, {"accepted", c.accepted},
                            {"refused", c.refused},             {"deletes", c.deletes},
                            {"released", c.released},           {"visitors", c.visitors},
                            {"streams", c.streams},             {"unrouted", c.unrouted},
                            {"pings_ignored", c.pingsIgnored},  {"sessions_dropped", c.sessionsDropped},
                            {"mint_tokens", c.mintTokens},      {"mint_refused", c.mintRefused},
                            {"sids_released", c.sidsReleased},  {"chunks", c.chunks},
                            {"chunk_bytes", c.chunkBytes},      {"repeated_bytes", c.repeatedBytes},
                            {"offset_gaps", c.offsetGaps},      {"event_streams", c.eventStreams},
                            {"polls", c.polls},                 {"reads_cut", c.readsCut},
                            {"requests_failed", c.requestsFailed}, {"silent_reads", c.silentReads}};
  // SwitchesJSON returns text, which is parsed again so that it nests as an object and not as a
  // quoted string.
  ordered_json state = {{"tunnels", tunnelsJ},
                        {"reservations", reservationsJ},
                        {"registrations", registrationsJ},
                        {"https_sessions", sessionsJ},
                        {"deletes", deletesJ},
                        {"counters", countersJ},
                        {"switches", ordered_json::parse(SwitchesJSON(sw))}};
  // The indent of -1 gives a single line. Names in the state can come from clients, and with the
  // replace handler bytes that are not valid UTF-8 become U+FFFD, where the default handler would
  // throw.
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace testconduit
