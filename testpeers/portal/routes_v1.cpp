// The REST API under /v1/ that the desktop application uses: the account, permanent URLs
// with their add-ons and settings, payment methods and custom domains. Every call needs a
// known bearer key; changes go to the portal's copy of the fixture and show in later
// replies. Request bodies are checked strictly (JSON content type, exactly the expected
// members with their types), so a client that leaves a member out or adds one is told.
#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/encoding/text.h"
#include "testpeers/portal/fixtures_v1.h"
#include "testpeers/portal/routes.h"

namespace testportal {

namespace {

using json = nlohmann::ordered_json;

// These texts go out with status 402 while no payment method is on file.
constexpr std::string_view kPaymentRequiredToCreate = "a payment method is required to create a permanent URL";
constexpr std::string_view kPaymentRequiredToBuyAddOn = "a payment method is required to buy this add-on";
constexpr std::string_view kPaymentRequiredToTopUp = "a payment method is required to buy a top-up";

// The API's data: the fixture as the routes have changed it.
struct V1Store {
  // Held by the wrapper in addV1Routes for a whole handler call. Handlers therefore use the data
  // without locking, and pointers into it stay good until the handler itself adds to or erases
  // from that list.
  std::mutex mu;
  json data = fixtures::V1Fixture();
  // The counters only go up, so the ID of a deleted item is not given out again.
  int64_t nextEndpointID = fixtures::kFirstNewEndpointID;
  int64_t nextDomainID = fixtures::kFirstNewDomainID;
  int64_t nextPaymentMethodID = fixtures::kFirstPaymentMethodID;
};

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds are the remainder of the same instant that gives the seconds, so the two
  // parts belong together: 5 seconds and 6 milliseconds print as "05.006Z".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // gmtime_r fills the local tm, while plain gmtime would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return out;
}

void reply(Call& c, int status, const json& j) {
  // Written compactly, and invalid UTF-8 is replaced by U+FFFD; the default handler would throw
  // out of the route instead.
  c.JSON(status, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void noContent(Call& c) { c.w.WriteHeader(204); }

std::optional<int64_t> parseInt(std::string_view s) {
  // 20 characters are enough for a sign and the 19 digits of the largest int64_t.
  if (s.empty() || s.size() > 20) return std::nullopt;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a last digit of 7 gives exactly INT64_MAX and passes, while 8 lowers the bound to
    // 922337203685477579 and is refused. The most negative int64_t is refused too, because the
    // digits are built up as a positive number.
    if (n > (INT64_MAX - (ch - '0')) / 10) return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return neg ? -n : n;
}

// Lower-case DNS name of at least two labels.
bool isDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t labels = 0, start = 0;
  // The "<=" gives a trailing dot one more round with an empty label, so "a.example." is refused.
  // Without a trailing dot, start ends up past the size and the loop stops.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    ++labels;
    start = end + 1;
  }
  // "example" has one label and fails; "a.example" has two and passes.
  return labels >= 2;
}

// The request's JSON object when it carries exactly `members`; otherwise answers the
// problem itself and gives none.
std::optional<json> objectBody(Call& c, std::initializer_list<std::string_view> members) {
  std::string type = c.r.header.Get("Content-Type");
  // Parameters after ";" and blanks around the type are ignored, so "application/json;
  // charset=utf-8" is accepted.
  if (encoding::TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
    c.Error(415, "Content-Type must be application/json");
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which the next check turns into
  // a 400.
  json body = json::parse(c.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    c.Error(400, "request body must be a JSON object");
    return std::nullopt;
  }
  // Extra members are looked for before missing ones, so a misspelt "note" is reported by that
  // name and not as a missing "notes".
  for (const auto& [key, value] : body.items()) {
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      c.Error(400, "unexpected member \"" + key + "\"");
      return std::nullopt;
    }
  }
  for (std::string_view m : members) {
    if (!body.contains(m)) {
      c.Error(400, "missing member \"" + std::string(m) + "\"");
      return std::nullopt;
    }
  }
  return body;
}

// Member checks that answer 400 themselves.
bool wrongType(Call& c, std::string_view member, std::string_view type) {
  // Returns false so that a member check can answer and fail in one statement. A caller that gets
  // false must not answer again.
  c.Error(400, "\"" + std::string(member) + "\" must be " + std::string(type));
  return false;
}
bool stringMember(Call& c, const json& body, std::string_view m, std::string& out) {
  // at() throws when the member is absent, so these checks may only be used once objectBody or
  // contains has shown that it is there.
  const json& v = body.at(m);
  if (!v.is_string()) return wrongType(c, m, "a string");
  out = v.get<std::string>();
  return true;
}
bool intMember(Call& c, const json& body, std::string_view m, int64_t& out) {
  const json& v = body.at(m);
  // The parser keeps non-negative integers as unsigned, and one above INT64_MAX would change its
  // value in the conversion below. A number written as 2.0 is a float and is refused as well.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
    return wrongType(c, m, "an integer");
  out = v.get<int64_t>();
  return true;
}
bool boolMember(Call& c, const json& body, std::string_view m, bool& out) {
  const json& v = body.at(m);
  if (!v.is_boolean()) return wrongType(c, m, "true or false");
  out = v.get<bool>();
  return true;
}

// A body of one integer member.
bool intBody(Call& c, std::string_view member, int64_t& out) {
  // Whichever step fails has already answered, so on false the caller just returns.
  auto body = objectBody(c, {member});
  return body && intMember(c, *body, member, out);
}

// Endpoint entries keep their record under "endpoint", which nested selects; custom domains are
// the record themselves. Text that is no number gives null like an unknown ID, so both end as 404.
// The result points into the list and is good only until the list grows or shrinks.
json* findByID(json& list, std::string_view idText, bool nested) {
  auto id = parseInt(idText);
  if (!id) return nullptr;
  for (auto& item : list) {
    const json& rec = nested ? item["endpoint"] : item;
    if (rec["id"].get<int64_t>() == *id) return &item;
  }
  return nullptr;
}

void eraseItem(json& list, const json* item) {
  // Items are compared by address, not by value, so the pointer must come from this same list. The
  // loop ends right after the erase, because its iterator is no longer valid then.
  for (auto it = list.begin(); it != list.end(); ++it)
    if (&*it == item) return void(list.erase(it));
}

// The endpoint entry of the path's {id}, or a 404 already answered.
json* endpointEntry(Call& c, V1Store& s) {
  json* e = findByID(s.data["endpoints"], c.Param("id"), true);
  if (!e) c.Error(404, "endpoint not found");
  return e;
}

// Works out the figures that are not stored. With an allowance of 100, a credit of 20 and 130
// used, the sum is -10, so remaining is held at 0 and exhausted is true. The automatic top-up flag
// is passed in because it belongs to the account, not to the entry.
json transferStatus(const json& entry, bool autoTopup) {
  const json& t = entry["data_transfer"];
  int64_t allowance = t["allowance_bytes"], used = t["used_bytes"], credit = t["credit_bytes"];
  int64_t remaining = std::max<int64_t>(0, allowance + credit - used);
  return {{"period_start", t["period_start"]},   {"period_end", t["period_end"]},
          {"allowance_bytes", allowance},         {"used_bytes", used},
          {"credit_bytes", credit},               {"remaining_bytes", remaining},
          {"exhausted", remaining == 0},          {"auto_topup", autoTopup},
          {"topup", t["topup"]}};
}

using V1Handler = std::function<void(Call&, V1Store&)>;

// Handlers of what an endpoint entry keeps as one member (its password, rate limit,
// usage): answer it as it stands, or put it back to `cleared`.
V1Handler answerMember(std::string member) {
  // The name is copied into the lambda, which lives on in the router after this function returns.
  return [member](Call& c, V1Store& s) {
    if (json* e = endpointEntry(c, s)) reply(c, 200, (*e)[member]);
  };
}
V1Handler resetMember(std::string member, json cleared) {
  // The member is replaced as a whole, so values from an earlier PUT, such as the session hours,
  // do not survive a reset.
  return [member, cleared](Call& c, V1Store& s) {
    if (json* e = endpointEntry(c, s)) {
      (*e)[member] = cleared;
      noContent(c);
    }
  };
}

// --- account and payment methods -----------------------------------------------------

void getAccount(Call& c, V1Store& s) { reply(c, 200, s.data["account"]); }

void patchAccount(Call& c, V1Store& s) {
  auto body = objectBody(c, {"auto_topup"});
  bool on = false;
  if (!body || !boolMember(c, *body, "auto_topup", on)) return;
  // Kept at the top level of the data, where the data transfer routes read it.
  s.data["auto_topup"] = on;
  reply(c, 200, {{"auto_topup", on}});
}

void getPaymentMethods(Call& c, V1Store& s) {
  reply(c, 200, {{"has_payment_method", s.data["has_payment_method"]}});
}

void addPaymentMethod(Call& c, V1Store& s) {
  auto body = objectBody(c, {"type"});
  std::string type;
  if (!body || !stringMember(c, *body, "type", type)) return;
  if (type != "test_mode") return c.Error(400, "only test_mode payment methods can be added here");
  // From here on the 402 checks in createEndpoint, setAddOn and topUp pass; no route sets it back
  // to false.
  s.data["has_payment_method"] = true;
  // The ID is taken only after the type has been accepted, so a refused request uses none up.
  reply(c, 201, {{"id", s.nextPaymentMethodID++}, {"type", type}});
}

void getEndpointOptions(Call& c, V1Store& s) { reply(c, 200, s.data["endpoint_options"]); }

// --- permanent URLs --------------------------------------------------------------------

void listEndpoints(Call& c, V1Store& s) {
  // Started as an array so that an empty list is sent as "[]" and not as null. Only the "endpoint"
  // record of each entry is listed; the rest of an entry has its own routes.
  json out = json::array();
  for (const auto& e : s.data["endpoints"]) out.push_back(e["endpoint"]);
  reply(c, 200, out);
}

// Checks run from the request itself to the stored data: members, hostname, notes, name conflict,
// and payment last. A taken hostname therefore gives 409 even when no payment method is on file.
void createEndpoint(Call& c, V1Store& s) {
  auto body = objectBody(c, {"hostname", "notes"});
  std::string hostname, notes;
  if (!body || !stringMember(c, *body, "hostname", hostname) || !stringMember(c, *body, "notes", notes)) return;
  if (!isDomainName(hostname)) return c.Error(400, "\"" + hostname + "\" is not a valid hostname");
  // Trimmed before the length check, so surrounding blanks do not count towards the limit.
  notes = std::string(encoding::TrimSpace(notes));
  if (notes.size() > fixtures::kMaxNotesLength) return c.Error(400, "notes are too long");
  for (const auto& e : s.data["endpoints"])
    if (e["endpoint"]["hostname"] == hostname) return c.Error(409, "hostname " + hostname + " is already taken");
  if (!s.data["has_payment_method"].get<bool>()) return c.Error(402, kPaymentRequiredToCreate);

  std::string now = utcNow();
  json record = {{"id", s.nextEndpointID++}, {"hostname", hostname}, {"notes", notes},
                 {"ephemeral", false},       {"cert_cn", nullptr},   {"created_at", now},
                 {"updated_at", now},        {"connected", false},   {"connected_count", 0}};
  // A copy of the template supplies the members the other endpoint routes expect, such as add-ons,
  // and only its "endpoint" part is replaced. The template itself stays as it was for the next
  // call.
  json entry = s.data["new_endpoint"];
  entry["endpoint"] = record;
  // The entry is moved, but it holds its own copy of record, so the reply can still use record.
  s.data["endpoints"].push_back(std::move(entry));
  reply(c, 201, record);
}

void updateEndpoint(Call& c, V1Store& s) {
  // The entry is looked up before the body is checked, so an unknown ID gives 404 whatever was
  // sent. The pointer stays good because nothing below changes the list itself.
  json* e = endpointEntry(c, s);
  if (!e) return;
  auto body = objectBody(c, {"notes"});
  std::string notes;
  if (!body || !stringMember(c, *body, "notes", notes)) return;
  // Kept as the portal stores it: without surrounding blanks.
  notes = std::string(encoding::TrimSpace(notes));
  if (notes.size() > fixtures::kMaxNotesLength) return c.Error(400, "notes are too long");
  (*e)["endpoint"]["notes"] = notes;
  (*e)["endpoint"]["updated_at"] = utcNow();
  reply(c, 200, (*e)["endpoint"]);
}

void deleteEndpoint(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  // The pointer e must not be used after this, since its item is gone.
  eraseItem(s.data["endpoints"], e);
  noContent(c);
}

void getAddOns(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  const json& a = (*e)["add_ons"];
  // Joins two sources: the plan and add-ons come from the endpoint, the payment flag from the
  // account.
  reply(c, 200, {{"plan", a["plan"]}, {"has_payment_method", s.data["has_payment_method"]}, {"add_ons", a["add_ons"]}});
}

// Narrows down in steps, each with its own answer: 404 for an unknown feature, 409 for one that
// cannot be adjusted, 400 for a level it does not offer and 402 for a paid level without a payment
// method. Nothing is changed until all of them have passed.
void setAddOn(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  int64_t value = 0;
  if (!intBody(c, "value", value)) return;
  std::string feature = c.Param("feature");
  for (auto& addOn : (*e)["add_ons"]["add_ons"]) {
    if (addOn["feature"] != feature) continue;
    std::string label = addOn["label"];
    if (!addOn["adjustable"].get<bool>()) return c.Error(409, label + " cannot be changed");
    for (const auto& option : addOn["options"]) {
      if (option["value"].get<int64_t>() != value) continue;
      // Only a change to a level with a price counts as buying. Choosing the current level again,
      // or moving to one that costs nothing, works without a payment method.
      bool buying = value != addOn["value"].get<int64_t>() && option["price"].get<double>() > 0;
      if (buying && !s.data["has_payment_method"].get<bool>()) return c.Error(402, kPaymentRequiredToBuyAddOn);
      // The new level applies at once, so a pending change is cleared along with it. The label is
      // copied from the option to keep it in step with the value.
      addOn["value"] = value;
      addOn["value_label"] = option["label"];
      addOn["pending_value"] = nullptr;
      return noContent(c);
    }
    // The feature was found but no option had this value, so there is no point in looking at the
    // other add-ons.
    return c.Error(400, label + " has no level " + std::to_string(value));
  }
  c.Error(404, "no add-on \"" + feature + "\" on this endpoint");
}

void setPassword(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  auto body = objectBody(c, {"password", "jwt_ttl_hours"});
  std::string password;
  int64_t hours = 0;
  if (!body || !stringMember(c, *body, "password", password) || !intMember(c, *body, "jwt_ttl_hours", hours)) return;
  // The length is counted in bytes, so a letter outside ASCII counts more than once. The number in
  // the message is written out and has to be changed together with the constant.
  if (password.size() < fixtures::kMinPasswordLength) return c.Error(400, "password must be at least 8 characters");
  if (hours < 1 || hours > fixtures::kMaxSessionHours)
    return c.Error(400, "jwt_ttl_hours must be between 1 and 8760");
  // Only whether one is set is kept; the password itself is not stored.
  (*e)["password"] = {{"set", true}, {"jwt_ttl_hours", hours}};
  noContent(c);
}

void setRateLimit(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  auto body = objectBody(c, {"requests_per_second", "rules"});
  int64_t overall = 0;
  if (!body || !intMember(c, *body, "requests_per_second", overall)) return;
  // Zero is accepted for the overall rate, while each rule below needs at least 1.
  if (overall < 0) return c.Error(400, "requests_per_second must not be negative");
  const json& rules = body->at("rules");
  if (!rules.is_array()) return c.Error(400, "\"rules\" must be an array");
  // The rules are collected here first and stored only when all have passed, so one bad rule
  // leaves the previous rate limit in place.
  json kept = json::array();
  for (const auto& rule : rules) {
    // Two members, with both names present, means exactly these two. It also makes sure that the
    // at() calls in the member checks below find what they ask for.
    if (!rule.is_object() || rule.size() != 2 || !rule.contains("path_prefix") || !rule.contains("requests_per_second"))
      return c.Error(400, "each rule must be {\"path_prefix\", \"requests_per_second\"}");
    std::string prefix;
    int64_t rate = 0;
    if (!stringMember(c, rule, "path_prefix", prefix) || !intMember(c, rule, "requests_per_second", rate)) return;
    if (!prefix.starts_with("/")) return c.Error(400, "path_prefix must start with /");
    if (rate < 1) return c.Error(400, "a rule's requests_per_second must be at least 1");
    kept.push_back({{"path_prefix", prefix}, {"requests_per_second", rate}});
  }
  (*e)["rate_limit"] = {{"configured", true}, {"requests_per_second", overall}, {"rules", kept}};
  noContent(c);
}

void getDataTransfer(Call& c, V1Store& s) {
  // Worked out at the time of the call, so a top-up or a changed account setting shows in the next
  // reply.
  if (json* e = endpointEntry(c, s)) reply(c, 200, transferStatus(*e, s.data["auto_topup"]));
}

void topUp(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  int64_t chunks = 0;
  if (!intBody(c, "chunks", chunks)) return;
  if (chunks < 1 || chunks > fixtures::kMaxTopupChunks) return c.Error(400, "chunks must be between 1 and 100");
  json& transfer = (*e)["data_transfer"];
  const json& quote = transfer["topup"];
  // An endpoint without top-ups has something other than an object here. This comes before the
  // payment check, so such an endpoint gives 409 even when no payment method is on file.
  if (!quote.is_object()) return c.Error(409, "top-ups are not offered for this endpoint");
  if (!s.data["has_payment_method"].get<bool>()) return c.Error(402, kPaymentRequiredToTopUp);
  // Gigabytes are decimal here: 3 chunks of 10 GB add 30,000,000,000 bytes. The credit adds up
  // over repeated top-ups, and the used bytes are left alone.
  transfer["credit_bytes"] = transfer["credit_bytes"].get<int64_t>() + chunks * quote["chunk_gb"].get<int64_t>() * 1'000'000'000;
  // The status is worked out after the credit was added, so the reply already shows the new
  // remainder. The charge is the chunk count times the price: 3 chunks at 2.5 give 7.5.
  reply(c, 201, {{"data_transfer", transferStatus(*e, s.data["auto_topup"])},
                 {"charged", static_cast<double>(chunks) * quote["chunk_price"].get<double>()}});
}

void getConnectionLog(Call& c, V1Store& s) {
  json* e = endpointEntry(c, s);
  if (!e) return;
  int64_t limit = fixtures::kDefaultLogLimit;
  http::Values q = c.r.url.Query();
  // Has separates a missing limit, which takes the default, from an empty "limit=", which parseInt
  // refuses and which ends as 400.
  if (q.Has("limit")) {
    auto n = parseInt(q.Get("limit"));
    if (!n || *n < 1 || *n > fixtures::kMaxLogLimit) return c.Error(400, "limit must be between 1 and 100");
    limit = *n;
  }
  const json& log = (*e)["connection_log"];
  json out = json::array();
  // Takes entries from the front in stored order: a limit of 2 on five entries gives the first
  // two, and a limit above the size gives them all.
  for (size_t i = 0; i < log.size() && static_cast<int64_t>(i) < limit; ++i) out.push_back(log[i]);
  reply(c, 200, out);
}

// --- custom domains --------------------------------------------------------------------

void listDomains(Call& c, V1Store& s) { reply(c, 200, s.data["custom_domains"]); }

void createDomain(Call& c, V1Store& s) {
  auto body = objectBody(c, {"domain", "domain_type"});
  std::string domain, type;
  if (!body || !stringMember(c, *body, "domain", domain) || !stringMember(c, *body, "domain_type", type)) return;
  if (type != "zone" && type != "single") return c.Error(400, "domain_type must be \"zone\" or \"single\"");
  if (!isDomainName(domain)) return c.Error(400, "\"" + domain + "\" is not a valid domain name");
  // Checked against the whole list before an ID is taken, so a duplicate gives 409 and leaves the
  // counter alone.
  for (const auto& d : s.data["custom_domains"])
    if (d["domain"] == domain) return c.Error(409, domain + " is already registered");

  std::string now = utcNow();
  json record = {{"id", s.nextDomainID++}, {"domain", domain}, {"domain_type", type},
                 {"status", "pending"},     {"stage", "dns"},    {"status_msg", nullptr}};
  // A record carries either "cname_target" or "nameservers", depending on its type, and not both.
  if (type == "single") {
    record["cname_target"] = fixtures::kCNAMETarget;
  } else {
    json ns = json::array();
    for (auto n : fixtures::kNameservers) ns.push_back(n);
    record["nameservers"] = ns;
  }
  // Added last on purpose of order: this JSON type keeps members as they were inserted, so the
  // timestamps come after the DNS details in the reply.
  record["created_at"] = now;
  record["updated_at"] = now;
  s.data["custom_domains"].push_back(record);
  reply(c, 201, record);
}

void deleteDomain(Call& c, V1Store& s) {
  // Must be a reference: findByID and eraseItem have to work on the stored list, and erasing from
  // a copy would change nothing.
  auto& list = s.data["custom_domains"];
  json* d = findByID(list, c.Param("id"), false);
  if (!d) return c.Error(404, "custom domain not found");
  eraseItem(list, d);
  noContent(c);
}

}  // namespace

void addV1Routes(Router& router, PortalState& state) {
  // Each call makes a fresh store from the fixture. The routes share it and keep it alive for as
  // long as the router holds them.
  auto store = std::make_shared<V1Store>();
  auto handle = [&](std::string method, std::string pattern, V1Handler h) {
    // The handler and the store are copied into the route because this function's locals are gone
    // when requests arrive. The state is only referred to, so it has to outlive the router.
    router.Handle(std::move(method), std::move(pattern), [&state, store, h](Call& c) {
      // The key is checked before the lock, so a call without a known key neither waits for the
      // store nor reaches a handler.
      if (!state.KnownAPIKey(BearerKey(c.r))) return c.Error(401, "invalid API key");
      // Held until the handler has written its reply, so calls to these routes run one at a time
      // and each sees the finished changes of the one before.
      std::lock_guard lk(store->mu);
      h(c, *store);
    });
  };
  handle("GET", "/v1/account", getAccount);
  handle("PATCH", "/v1/account", patchAccount);
  handle("GET", "/v1/payment-methods", getPaymentMethods);
  handle("POST", "/v1/payment-methods", addPaymentMethod);
  handle("GET", "/v1/endpoint-options", getEndpointOptions);

  handle("GET", "/v1/endpoints", listEndpoints);
  handle("POST", "/v1/endpoints", createEndpoint);
  handle("PATCH", "/v1/endpoints/{id}", updateEndpoint);
  handle("DELETE", "/v1/endpoints/{id}", deleteEndpoint);
  handle("GET", "/v1/endpoints/{id}/add-ons", getAddOns);
  // setAddOn asks for "feature" and endpointEntry for "id" by these names. Renaming a placeholder
  // here alone would give them an empty value and so a 404.
  handle("PUT", "/v1/endpoints/{id}/entitlements/{feature}", setAddOn);
  handle("GET", "/v1/endpoints/{id}/password", answerMember("password"));
  handle("PUT", "/v1/endpoints/{id}/password", setPassword);
  handle("DELETE", "/v1/endpoints/{id}/password", resetMember("password", {{"set", false}}));
  handle("GET", "/v1/endpoints/{id}/rate-limit", answerMember("rate_limit"));
  handle("PUT", "/v1/endpoints/{id}/rate-limit", setRateLimit);
  handle("DELETE", "/v1/endpoints/{id}/rate-limit", resetMember("rate_limit", {{"configured", false}}));
  handle("GET", "/v1/endpoints/{id}/data-transfer", getDataTransfer);
  handle("POST", "/v1/endpoints/{id}/data-transfer/topups", topUp);
  handle("GET", "/v1/endpoints/{id}/connection-log", getConnectionLog);
  handle("GET", "/v1/endpoints/{id}/usage", answerMember("usage"));

  handle("GET", "/v1/custom-domains", listDomains);
  handle("POST", "/v1/custom-domains", createDomain);
  handle("DELETE", "/v1/custom-domains/{id}", deleteDomain);
}

}  // namespace testportal
