// Every fixed value the test portal hands out or checks, in one place, so tests and the
// routes agree on them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace testportal::fixtures {

// OAuth clients the authorize and token endpoints accept: the command line and the app.
inline constexpr std::array<std::string_view, 2> kOAuthClients = {"velmor-cli", "velmor-macos"};
inline constexpr std::string_view kOAuthScope = "cli";
// What a denied sign-in sends back to the redirect address.
inline constexpr std::string_view kDenyError = "access_denied";
inline constexpr std::string_view kDenyDescription = "The user denied the request";
// An authorization code is good for one exchange within this time.
inline constexpr auto kCodeLifetime = std::chrono::minutes(10);
// API keys issued by the token endpoint start with this.
inline constexpr std::string_view kIssuedKeyPrefix = "vk_test_";

// Client certificates: their subject and default lifetime.
inline constexpr std::string_view kClientCommonName = "velmor-client";
inline constexpr auto kDefaultCertLifetime = std::chrono::hours(24 * 30);

// Names the portal's own server certificate is valid for.
inline constexpr std::array<std::string_view, 1> kServerDNSNames = {"localhost"};
inline constexpr std::array<std::string_view, 2> kServerIPs = {"127.0.0.1", "::1"};
inline constexpr std::string_view kServerCAName = "Velmor Test Portal Server CA";
inline constexpr std::string_view kClientCAName = "Velmor Test Portal Client CA";
// Key-exchange groups the portal offers: the hybrid one for our client, X25519 for
// clients whose TLS library has no ML-KEM.
inline constexpr std::array<std::string_view, 2> kTLSGroups = {"X25519MLKEM768", "X25519"};

// Files in the state folder.
inline constexpr std::string_view kServerCAFile = "server-ca.pem";
inline constexpr std::string_view kClientCAFile = "client-ca.pem";
inline constexpr std::string_view kRequestsFile = "requests.jsonl";

// Request bodies beyond this are refused (413).
inline constexpr size_t kMaxBody = 1 << 20;

}  // namespace testportal::fixtures
