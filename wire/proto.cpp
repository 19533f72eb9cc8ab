/*
 * Converts the tunnel's control records to and from their wire forms. JSON records are written
 * field by field and read back through one object parser and typed readers, where the first error
 * ends the parse and no partial record is returned. The stream notice is binary instead, a
 * three-byte header followed by its text, and is read from a stream in two steps because the
 * header gives the text's length.
 */
#include "wire/proto.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/encoding/json.h"

namespace wire {

namespace {

using nlohmann::json;

base::Result<json> parseObject(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which must be tested
  // before any other use.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::New("invalid JSON");
  // A lookup in an array or a number finds no key, so without this test [] would pass as a record
  // with all fields empty.
  if (!doc.is_object()) return base::New("invalid JSON: not an object");
  return doc;
}

// A missing or null key leaves the field empty; any other type than text rejects the record.
base::Error readString(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("invalid JSON: %q is not a string", key);
  out = it->get_ref<const std::string&>();
  return {};
}

base::Error readInt64(const json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too. This branch therefore takes negatives such as -5, while 5 goes on to the range check
  // below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  // 9223372036854775807 still fits; one more would turn negative in the cast, so it is rejected,
  // as are fractions and numbers too large for 64 bits, which parse as floating point.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  return base::Errorf("invalid JSON: %q is not a 64-bit integer", key);
}

}  // namespace

std::string RegisterRequest::Marshal() const {
  encoding::JSONObject o;
  o.Str("hostname", Hostname);
  if (!APIKey.empty()) o.Str("api_key", APIKey);
  if (!ClientPub.empty()) o.Str("client_pub", ClientPub);
  return o.Done();
}

base::Result<RegisterRequest> RegisterRequest::Unmarshal(std::string_view text) {
  auto [doc, err] = parseObject(text);
  if (err) return err;
  RegisterRequest r;
  if (base::Error e = readString(doc, "hostname", r.Hostname)) return e;
  if (base::Error e = readString(doc, "api_key", r.APIKey)) return e;
  if (base::Error e = readString(doc, "client_pub", r.ClientPub)) return e;
  return r;
}

std::string TunnelRegisterResponse::Marshal() const {
  encoding::JSONObject o;
  o.Str("sid", SID);
  o.Str("hostname", Hostname);
  if (!ServerPub.empty()) o.Str("server_pub", ServerPub);
  if (!ServerSig.empty()) o.Str("server_sig", ServerSig);
  if (!ServerChain.empty()) o.Str("server_chain", ServerChain);
  return o.Done();
}

base::Result<TunnelRegisterResponse> TunnelRegisterResponse::Unmarshal(std::string_view text) {
  auto [doc, err] = parseObject(text);
  if (err) return err;
  TunnelRegisterResponse r;
  if (base::Error e = readString(doc, "sid", r.SID)) return e;
  if (base::Error e = readString(doc, "hostname", r.Hostname)) return e;
  if (base::Error e = readString(doc, "server_pub", r.ServerPub)) return e;
  if (base::Error e = readString(doc, "server_sig", r.ServerSig)) return e;
  if (base::Error e = readString(doc, "server_chain", r.ServerChain)) return e;
  return r;
}

std::string MintTokenRequest::Marshal() const {
  return encoding::JSONObject().Str("cert_pem", CertPEM).Int("ts", Timestamp).Str("sig", Signature).Done();
}

base::Result<MintTokenRequest> MintTokenRequest::Unmarshal(std::string_view text) {
  auto [doc, err] = parseObject(text);
  if (err) return err;
  MintTokenRequest r;
  if (base::Error e = readString(doc, "cert_pem", r.CertPEM)) return e;
  if (base::Error e = readInt64(doc, "ts", r.Timestamp)) return e;
  if (base::Error e = readString(doc, "sig", r.Signature)) return e;
  return r;
}

base::Result<std::string> StreamMsg::Marshal() const {
  // The length field has two bytes, so a text of 65536 bytes would be announced as 0 and its bytes
  // taken for whatever follows the notice.
  if (Text.size() > 0xFFFF) return base::Errorf("stream message: text of %d bytes, at most 65535", Text.size());
  std::string out;
  out.reserve(3 + Text.size());
  out.push_back(static_cast<char>(Severity));
  // High byte first: a text of 300 bytes gives 0x01 then 0x2C, which the reader joins again as 256
  // + 44.
  out.push_back(static_cast<char>(Text.size() >> 8));
  out.push_back(static_cast<char>(Text.size() & 0xFF));
  out.append(Text);
  return out;
}

base::Result<StreamMsg> ReadStreamMsg(base::Reader& r) {
  uint8_t hdr[3];
  base::IOResult res = base::ReadFull(r, base::Bytes(hdr, 3));
  if (res.err) return res.err;
  StreamMsg msg;
  msg.Severity = hdr[0];
  size_t len = (size_t(hdr[1]) << 8) | hdr[2];
  // An empty text ends the notice at its header, so nothing more is read from the stream.
  if (len > 0) {
    msg.Text.resize(len);
    res = base::ReadFull(r, base::Bytes(reinterpret_cast<uint8_t*>(msg.Text.data()), len));
    // The header promised a text: ending here is not a clean end of stream.
    if (res.err) return res.err == base::ErrEOF() ? base::ErrUnexpectedEOF() : res.err;
  }
  return msg;
}

}  // namespace wire
