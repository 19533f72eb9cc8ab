/*
 * Builds the account data as one JSON document: a literal is parsed, then a loop fills the
 * connection log of the first endpoint, which the literal leaves empty. Every call parses anew and
 * shares nothing but constants, so changes made to one result never show up in another. The
 * literal's ids are tied to the header: endpoints 101 to 103 and domains 201 and 202 end just
 * below kFirstNewEndpointID (104) and kFirstNewDomainID (203), so an entry added by hand needs
 * those constants raised too. The order of the endpoints matters as well, because the log is
 * attached by position and not by id.
 */
#include "testpeers/portal/fixtures_v1.h"

#include <cstdio>

namespace testportal::fixtures {

namespace {

// Three permanent URLs: 101 with add-ons, a rate limit, usage and a long connection log;
// 102 with a visitor password; 103 a temporary address whose allowance is used up.
// Dates come with and without fractions, and some optional members are null or missing,
// as the real portal sends them.
constexpr std::string_view kFixture = R"json({
  "account": {
    "id": 1001, "name": "Robin Quill", "email": "robin@example.test",
    "created_at": "2025-06-01T09:30:00Z",
    "subscription": {
      "tier": "pro", "label": "Pro", "status": "active",
      "current_period_end": "2026-04-01T00:00:00Z", "cancel_at_period_end": false,
      "pending_tier": null, "pending_tier_label": null
    }
  },
  "auto_topup": false,
  "has_payment_method": false,
  "endpoint_options": {"tunnel_base_domain": "velmor.test", "stable_hostname_price": 5, "custom_domain_price": 2.5},
  "endpoints": [
    {
      "endpoint": {
        "id": 101, "hostname": "shop.via.velmor.test", "notes": "Storefront preview", "ephemeral": false,
        "cert_cn": "shop.via.velmor.test", "created_at": "2026-01-10T08:00:00Z",
        "updated_at": "2026-02-01T12:30:00.250Z", "connected": true, "connected_count": 2
      },
      "add_ons": {"plan": "Pro", "add_ons": [
        {"feature": "password_protection", "label": "Password Protection", "value": 0, "value_label": "Off",
         "free": false, "adjustable": true, "billing_period": "monthly",
         "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 3}]},
        {"feature": "rate_limiting", "label": "Rate Limiting", "value": 1, "value_label": "On", "pending_value": null,
         "free": false, "adjustable": true, "billing_period": "monthly", "note": "Limits apply within a minute of saving",
         "options": [{"value": 0, "label": "Off", "price": 0}, {"value": 1, "label": "On", "price": 4.5}]},
        {"feature": "data_transfer", "label": "Data Transfer", "value": 1, "value_label": "100 GB", "pending_value": 2,
         "free": false, "adjustable": true, "billing_period": "monthly",
         "options": [{"value": 1, "label": "100 GB", "price": 0}, {"value": 2, "label": "500 GB", "price": 10},
                     {"value": 3, "label": "1 TB", "price": 18}]},
        {"feature": "stable_hostname", "label": "Permanent URL", "value": 1, "value_label": "Reserved",
         "free": false, "adjustable": false, "billing_period": "one_time",
         "options": [{"value": 1, "label": "Reserved", "price": 5}]}
      ]},
      "password": {"set": false},
      "rate_limit": {"configured": true, "requests_per_second": 20,
                     "rules": [{"path_prefix": "/api", "requests_per_second": 5}]},
      "data_transfer": {"period_start": "2026-03-01T00:00:00Z", "period_end": "2026-04-01T00:00:00Z",
                        "allowance_bytes": 100000000000, "used_bytes": 42500000000, "credit_bytes": 0,
                        "topup": {"chunk_gb": 10, "chunk_price": 5, "price_per_gb": 0.5}},
      "connection_log": [],
      "usage": [
        {"resource": "bandwidth_rx", "day": "2026-03-04T00:00:00Z", "amount": 1536000, "units": "bytes"},
        {"resource": "bandwidth_tx", "day": "2026-03-04T00:00:00Z", "amount": 48213.5, "units": "bytes"},
        {"resource": "feature:rate_limiting", "day": "2026-03-05T00:00:00.000Z", "amount": 120, "units": "requests"}
      ]
    },
    {
      "endpoint": {
        "id": 102, "hostname": "api.via.velmor.test", "notes": "", "ephemeral": false, "cert_cn": null,
        "created_at": "2026-01-12T09:15:00Z", "updated_at": "2026-01-12T09:15:00Z",
        "connected": false, "connected_count": 0
      },
      "add_ons": {"plan": "Pro", "add_ons": []},
      "password": {"set": true, "jwt_ttl_hours": 24},
      "rate_limit": {"configured": false},
      "data_transfer": {"period_start": "2026-03-01T00:00:00Z", "period_end": "2026-04-01T00:00:00Z",
                        "allowance_bytes": 100000000000, "used_bytes": 0, "credit_bytes": 0,
                        "topup": {"chunk_gb": 10, "chunk_price": 5, "price_per_gb": 0.5}},
      "connection_log": [],
      "usage": []
    },
    {
      "endpoint": {
        "id": 103, "hostname": "brisk-otter-7f3a.velmor.test", "notes": "", "ephemeral": true,
        "created_at": "2026-03-04T17:45:12.500Z", "updated_at": "2026-03-04T17:45:12.500Z"
      },
      "add_ons": {"plan": "Pro", "add_ons": []},
      "password": {"set": false},
      "rate_limit": {"configured": false},
      "data_transfer": {"period_start": "2026-03-01T00:00:00Z", "period_end": "2026-04-01T00:00:00Z",
                        "allowance_bytes": 1000000000, "used_bytes": 1000000000, "credit_bytes": 0,
                        "topup": null},
      "connection_log": [
        {"id": 4001, "event_type": "connected", "cn": "brisk-otter-7f3a.velmor.test", "created_at": "2026-03-04T17:45:13Z"}
      ],
      "usage": []
    }
  ],
  "new_endpoint": {
    "add_ons": {"plan": "Pro", "add_ons": []},
    "password": {"set": false},
    "rate_limit": {"configured": false},
    "data_transfer": {"period_start": "2026-03-01T00:00:00Z", "period_end": "2026-04-01T00:00:00Z",
                      "allowance_bytes": 100000000000, "used_bytes": 0, "credit_bytes": 0,
                      "topup": {"chunk_gb": 10, "chunk_price": 5, "price_per_gb": 0.5}},
    "connection_log": [],
    "usage": []
  },
  "custom_domains": [
    {"id": 201, "domain": "example.org", "domain_type": "single", "status": "active", "stage": "done",
     "status_msg": null, "cname_target": "edge.velmor.test",
     "created_at": "2026-02-01T10:00:00Z", "updated_at": "2026-02-01T10:05:00Z"},
    {"id": 202, "domain": "corp.example", "domain_type": "zone", "status": "pending", "stage": "dns",
     "nameservers": ["ns1.velmor.test", "ns2.velmor.test"],
     "created_at": "2026-03-01T08:00:00.000Z", "updated_at": "2026-03-01T08:00:00.000Z"}
  ]
})json";

// 101's log: more events than the app's limit of 20 asks for, newest first, ten minutes
// apart.
constexpr int kShopLogEvents = 25;

}  // namespace

// Takes no input, so repeated calls give equal documents. The ordered JSON type keeps members in
// the order in which the literal and the loop write them; nlohmann's plain json would sort them by
// key and so change the serialized text.
nlohmann::ordered_json V1Fixture() {
  // Malformed text makes parse throw, and nothing here catches it, so a slip in the literal shows
  // up at the first call and not when the program is built.
  auto data = nlohmann::ordered_json::parse(kFixture);
  // This must stay a reference, since the entries pushed below have to land inside data. Index 0
  // is endpoint 101. The non-const operator[] adds a missing key as null and push_back turns null
  // into an array, so a misspelled name would quietly create a new member and leave the real log
  // empty.
  auto& log = data["endpoints"][0]["connection_log"];
  for (int i = 0; i < kShopLogEvents; ++i) {
    // Minutes since midnight, counted back from 14:30: i = 0 gives 870, i = 1 gives 860 (14:20),
    // and the last entry, i = 24, gives 630 (10:30). The date is fixed in the format, so the count
    // must not go below zero; that holds for up to 88 events.
    int minutes = 14 * 60 + 30 - 10 * i;
    char at[32];
    // The text takes 24 characters and a terminator, which fits the 32-byte buffer. Zero padding
    // keeps the width constant, so comparing two of these times as strings also orders them by
    // time.
    std::snprintf(at, sizeof at, "2026-03-05T%02d:%02d:00.123Z", minutes / 60, minutes % 60);
    // Ids fall as the times do, from 5025 for the newest entry to 5001 for the oldest, clear of
    // the 4001 used in 103's log. Even steps are connects, so the log both starts and ends with
    // one. The outer braces become a JSON object because each inner pair begins with a string.
    log.push_back({{"id", 5000 + kShopLogEvents - i},
                   {"event_type", i % 2 == 0 ? "connected" : "disconnected"},
                   {"cn", "shop.via.velmor.test"},
                   {"created_at", at}});
  }
  return data;
}

}  // namespace testportal::fixtures
