// The configuration file of the command line. A file that decodes encodes to one that
// decodes to the same values.
#include "fuzz/support.h"
#include "rivirivevi/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = rivirivevi::decodeVelmorAuthConfig(text);
  if (cfg.err) return 0;
  std::string again = rivirivevi::encodeVelmorAuthConfig(cfg.value);
  auto back = rivirivevi::decodeVelmorAuthConfig(again);
  FUZZ_CHECK(!back.err);
  FUZZ_CHECK(back.value.APIKey == cfg.value.APIKey);
  FUZZ_CHECK(rivirivevi::encodeVelmorAuthConfig(back.value) == again);
  return 0;
}
