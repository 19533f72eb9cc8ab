// The account the REST API serves at start-up, as the JSON the routes hand out. Tests
// rely on these values; the routes change a copy of them.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace testportal::fixtures {

// {"account": ..., "auto_topup": bool, "has_payment_method": bool,
//  "endpoint_options": ..., "custom_domains": [...],
//  "endpoints": [{"endpoint": ..., "add_ons": {"plan", "add_ons"}, "password": ...,
//                 "rate_limit": ..., "data_transfer": {period, bytes, "topup"},
//                 "connection_log": [...], "usage": [...]}],
//  "new_endpoint": what a created endpoint starts with, all but "endpoint"}
nlohmann::ordered_json V1Fixture();

// Ids given to what the API creates, and what it fills in.
inline constexpr int64_t kFirstNewEndpointID = 104;
inline constexpr int64_t kFirstNewDomainID = 203;
inline constexpr int64_t kFirstPaymentMethodID = 7001;
inline constexpr std::string_view kCNAMETarget = "edge.velmor.test";
inline constexpr std::string_view kNameservers[] = {"ns1.velmor.test", "ns2.velmor.test"};
// Limits the API checks.
inline constexpr int64_t kMaxTopupChunks = 100;
inline constexpr int64_t kMaxLogLimit = 100;
inline constexpr int64_t kDefaultLogLimit = 50;
inline constexpr size_t kMinPasswordLength = 8;
inline constexpr int64_t kMaxSessionHours = 8760;
inline constexpr size_t kMaxNotesLength = 500;

}  // namespace testportal::fixtures
