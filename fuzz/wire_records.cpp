// The wire's JSON records and the stream notice. A record that decodes encodes to a
// form that decodes to the same record.
#include <string>

#include "fuzz/support.h"
#include "wire/proto.h"

namespace {

// Input that doesn't decode is simply dropped. Once it has decoded, the encoded form must decode
// too, and same, which the caller supplies, compares the record's fields before and after the
// trip.
template <class T, class Eq>
void roundTrip(std::string_view text, Eq same) {
  auto r = T::Unmarshal(text);
  if (r.err) return;
  std::string again = r.value.Marshal();
  auto back = T::Unmarshal(again);
  FUZZ_CHECK(!back.err);
  FUZZ_CHECK(same(r.value, back.value));
  // Encoding must also settle after one pass: the second text equals the first byte for byte,
  // which the field comparison alone would not show.
  FUZZ_CHECK(back.value.Marshal() == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the record and the rest is its text. For the stream notice the same byte
  // also sets the second InputConn argument, from 1 to 64: 11 gives case 3 and 1 + 11 / 4 = 3.
  switch (data[0] % 4) {
    case 0:
      roundTrip<wire::RegisterRequest>(text, [](const auto& a, const auto& b) {
        return a.Hostname == b.Hostname && a.APIKey == b.APIKey && a.ClientPub == b.ClientPub;
      });
      break;
    case 1:
      roundTrip<wire::TunnelRegisterResponse>(text, [](const auto& a, const auto& b) {
        return a.SID == b.SID && a.Hostname == b.Hostname && a.ServerPub == b.ServerPub &&
               a.ServerSig == b.ServerSig && a.ServerChain == b.ServerChain;
      });
      break;
    case 2:
      roundTrip<wire::MintTokenRequest>(text, [](const auto& a, const auto& b) {
        return a.CertPEM == b.CertPEM && a.Timestamp == b.Timestamp && a.Signature == b.Signature;
      });
      break;
    default: {
      fuzz::InputConn conn(text, 1 + data[0] / 4);
      auto msg = wire::ReadStreamMsg(conn);
      if (!msg.err) {
        auto wireForm = msg.value.Marshal();
        FUZZ_CHECK(!wireForm.err);
        // Only a prefix is compared, as input may continue after the notice.
        FUZZ_CHECK(text.substr(0, wireForm.value.size()) == wireForm.value);
      }
      break;
    }
  }
  return 0;
}
