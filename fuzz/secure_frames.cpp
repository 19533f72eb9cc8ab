// The encrypted frame reader. Random bytes almost never authenticate, so the input can
// also be a list of plaintext chunks that a real sender frames, followed by a place to
// flip a bit and a length to cut at: the reader then sees valid, damaged, reordered
// (a chunk frame re-sent) and truncated frames.
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "wire/crypto.h"
#include "wire/internal.h"

namespace {

const std::string kSecret(32, '\x11');

wire::SessionKeys keys(bool client) {
  auto k = wire::deriveSessionKeys(kSecret, kSecret, "CLIENT-SHARE", client, "SERVER-SHARE");
  FUZZ_CHECK(!k.err);
  return std::move(k.value);
}

// Collects what a SecureConn writes.
class Capture : public fuzz::InputConn {
 public:
  Capture() : fuzz::InputConn({}) {}
  base::IOResult Write(base::ConstBytes p) override {
    bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string wireBytes;
  std::string sent;
  if (data[0] & 1) {
    wireBytes.assign(in);
  } else {
    // [len16][chunk]... then the rest: 4 bytes of damage position and cut.
    auto cap = std::make_shared<Capture>();
    wire::SecureConn sender(cap, keys(false));
    size_t pos = 0;
    while (pos + 2 <= in.size()) {
      size_t n = (static_cast<uint8_t>(in[pos]) << 8 | static_cast<uint8_t>(in[pos + 1])) % 20000;
      pos += 2;
      if (n > in.size() - pos) break;
      std::string_view chunk = in.substr(pos, n);
      pos += n;
      FUZZ_CHECK(sender.Write(base::AsBytes(chunk)).n == chunk.size());
      sent.append(chunk);
    }
    wireBytes = cap->bytes;
    std::string_view tail = in.substr(pos);
    if ((data[0] & 2) && tail.size() >= 2 && !wireBytes.empty()) {
      size_t at = (static_cast<uint8_t>(tail[0]) << 8 | static_cast<uint8_t>(tail[1])) % wireBytes.size();
      wireBytes[at] ^= static_cast<char>(1 << (data[0] >> 2 & 7));
      sent.clear();  // damaged: what the reader hands out is checked only for safety
    }
    if (tail.size() >= 4 && !wireBytes.empty()) {
      wireBytes.resize((static_cast<uint8_t>(tail[2]) << 8 | static_cast<uint8_t>(tail[3])) % (wireBytes.size() + 1));
    }
  }
  auto conn = std::make_shared<fuzz::InputConn>(wireBytes, 1 + (data[0] >> 5) * 997);
  wire::SecureConn reader(conn, keys(true));
  std::string got;
  uint8_t buf[1500];
  for (;;) {
    base::IOResult r = reader.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  // Whatever was read is a prefix of what was sent: no byte invented, none reordered.
  if (!(data[0] & 1) && !sent.empty()) FUZZ_CHECK(sent.compare(0, got.size(), got) == 0);
  return 0;
}
