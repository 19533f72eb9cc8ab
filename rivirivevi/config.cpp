/*
 * Finds, reads and writes the JSON configuration in the user's home directory, and picks the API
 * key for a run. Loading goes from path to file text to decoding; saving goes from path to folder,
 * encoded text, temporary file and rename. Each stops at its first failing step and returns that
 * error, whereas resolveAPIKey turns a failed load into an empty key.
 */
#include "rivirivevi/config.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/os/env.h"
#include "platform/os/file.h"

namespace rivirivevi {

base::Result<std::string> velmorConfigPath() {
  auto [home, err] = os::UserHomeDir();
  if (err) return base::Errorf("determine home directory: %w", err);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.velmor/config.json";
}

std::string encodeVelmorAuthConfig(const velmorAuthConfig& cfg) {
  std::string out = "{\n  \"api_key\": ";
  // Values pass through the JSON string writer, so a quote or backslash in a key cannot break the
  // hand-built text around it.
  encoding::AppendJSONString(out, cfg.APIKey);
  out += ",\n  \"portal_url\": ";
  encoding::AppendJSONString(out, cfg.PortalURL);
  out += ",\n  \"created_at\": ";
  encoding::AppendJSONString(out, os::RFC3339Nano(cfg.CreatedAt));
  out += "\n}";
  return out;
}

base::Result<velmorAuthConfig> decodeVelmorAuthConfig(std::string_view text) {
  nlohmann::json j;
  try {
    // The parser throws on malformed or empty text; the exception is turned into an error here, so
    // callers deal with a Result alone.
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  velmorAuthConfig cfg;
  // The text "null" counts as an empty configuration, not as a failure.
  if (j.is_null()) return cfg;
  if (!j.is_object()) return base::Errorf("cannot read a %s as the configuration", j.type_name());
  // A null value leaves a field as it is; any other type than text spoils the file.
  auto field = [&](const char* key, std::string& dst) -> base::Error {
    // Keys are looked up by name, so unknown ones in the file are ignored.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("%q: want a string, got %s", key, it->type_name());
    dst = it->get<std::string>();
    return {};
  };
  if (base::Error e = field("api_key", cfg.APIKey)) return e;
  if (base::Error e = field("portal_url", cfg.PortalURL)) return e;
  std::string created;
  if (base::Error e = field("created_at", created)) return e;
  // An absent or null time keeps the default. The test looks at the JSON again because "created"
  // is empty both for those and for an empty string, which must still go through the time parser.
  if (j.contains("created_at") && !j["created_at"].is_null()) {
    auto t = os::ParseRFC3339(created);
    if (!t) return base::Errorf("\"created_at\": %q is not an RFC 3339 time", created);
    cfg.CreatedAt = *t;
  }
  return cfg;
}

base::Result<velmorAuthConfig> loadVelmorAuthConfig() {
  auto [path, err] = velmorConfigPath();
  if (err) return err;
  auto [data, rerr] = os::ReadFile(path);
  if (rerr) return rerr;
  auto [cfg, perr] = decodeVelmorAuthConfig(data);
  if (perr) return base::Errorf("parse %s: %w", path, perr);
  return cfg;
}

base::Result<std::string> saveVelmorAuthConfig(const velmorAuthConfig& cfg) {
  auto [path, err] = velmorConfigPath();
  if (err) return err;
  std::string dir = os::Dir(path);
  if (base::Error e = os::MkdirAll(dir, 0700)) return base::Errorf("create %s: %w", dir, e);
  std::string data = encodeVelmorAuthConfig(cfg);
  // The key is a secret: the temporary file is always a new 0600 file (never an earlier
  // file's mode, never through a planted link), and only the rename replaces the old one.
  std::string tmp = path + ".tmp";
  if (base::Error e = os::WriteFileExclusive(tmp, data, 0600)) return base::Errorf("write %s: %w", tmp, e);
  if (base::Error e = os::Rename(tmp, path)) {
    // The temporary file holds the key, so it is not left behind when the rename fails.
    os::Remove(tmp);
    return base::Errorf("save %s: %w", path, e);
  }
  return path;
}

std::string resolveAPIKey(std::string_view flagValue) {
  if (!flagValue.empty()) return std::string(flagValue);
  // A variable set to the empty string counts as unset and falls through to the file.
  if (std::string env = os::Getenv("VELMOR_API_KEY"); !env.empty()) return env;
  auto [cfg, err] = loadVelmorAuthConfig();
  if (err) return "";
  return cfg.APIKey;
}

}  // namespace rivirivevi
