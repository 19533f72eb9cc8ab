// The multiplexer's frame reader, as the tunnel client runs it: a session over a
// connection that delivers the input, every stream the peer opens accepted and read to
// its end, then the session closed.
#include <chrono>
#include <vector>

#include "fuzz/support.h"
#include "platform/mux/session.h"
#include "platform/os/taskgroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzz::InputConn>(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 1 + data[0] * 7);
  mux::Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptBacklog = 8;
  cfg.streamCloseTimeout = std::chrono::milliseconds(1);
  cfg.connectionWriteTimeout = std::chrono::milliseconds(200);
  cfg.logOutput = [](const std::string&) {};
  auto s = mux::Client(conn, cfg);
  if (s.err) return 0;
  {
    os::TaskGroup readers;
    for (int i = 0; i < 16; ++i) {
      auto st = s.value->AcceptStream();
      if (st.err) break;
      readers.Spawn("fuzz-stream", [stream = st.value] {
        fuzz::Drain(*stream, 1 << 20);
        stream->Close();
      });
    }
    s.value->Wait();
    s.value->Close();
  }
  return 0;
}
