#include "rivirivevi/requestlog.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/task.h"
#include "platform/os/taskgroup.h"
#include "rivirivevi/ui.h"

namespace rivirivevi {

namespace {

// Bytes per read of a copy direction. A full read makes one multiplexer frame of the
// largest size.
constexpr size_t kCopyBuffer = 64 * 1024;
// What a direction starts with; it grows to kCopyBuffer at the first read that fills it.
// Most requests and many answers fit, and an idle connection holds two of them.
constexpr size_t kFirstCopyBuffer = 2 * 1024;
// The reporting task leaves after this long without records, and a new one starts with
// the next record.
constexpr auto kReporterIdle = std::chrono::milliseconds(500);
// A reporter woken from idle lets the records of a burst gather this long first, so that
// busy tunnels wake it once per batch rather than once per exchange.
constexpr auto kReportGather = std::chrono::milliseconds(2);
// Records waiting for a display that has fallen behind; later ones are dropped.
constexpr size_t kMaxWaitingReports = 4096;

}  // namespace

// --- reporting ---------------------------------------------------------------------------

namespace {

// Hands the records of every stream to their sinks on one task of its own, in the order
// they came. It runs while there are records and leaves when there have been none for a
// while.
class reporter {
 public:
  using sinkPtr = std::shared_ptr<const requestSink>;

  // Never destroyed, since a process may end while its last records are reported.
  static reporter& get() {
    static auto* r = new reporter;
    struct atExit {
      ~atExit() { r->finish(); }  // a process that returns from main: a test
    };
    static atExit waiter;
    return *r;
  }

  void post(sinkPtr to, reqEvent e) {
    bool start = false, wake = false;
    {
      std::lock_guard lk(mu_);
      if (waiting_.size() >= kMaxWaitingReports) return;
      waiting_.push_back({std::move(to), std::move(e)});
      if (!running_) running_ = start = true;
      else wake = std::exchange(idle_, false);
    }
    if (start) tasks_.Spawn("report-requests", [this] { run(); });
    else if (wake) cv_.notify_one();
  }

  void finish() {
    {
      std::lock_guard lk(mu_);
      finishing_ = true;
    }
    cv_.notify_one();
    tasks_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::lock_guard lk(mu_);
    finishing_ = false;
  }

 private:
  struct item {
    sinkPtr to;
    reqEvent e;
  };

  void run() {
    std::vector<item> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      if (waiting_.empty()) {
        idle_ = true;
        const bool more =
            cv_.wait_for(lk, kReporterIdle, [&] { return !waiting_.empty() || finishing_; }) && !waiting_.empty();
        idle_ = false;
        if (!more) {
          running_ = false;
          return;
        }
        if (!finishing_) {
          lk.unlock();
          std::this_thread::sleep_for(kReportGather);
          lk.lock();
        }
      }
      batch.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
      waiting_.clear();
      lk.unlock();
      for (item& it : batch) {
        try {
          (*it.to)(it.e);
        } catch (...) {
          // A failing display loses that record, nothing else.
        }
      }
      batch.clear();  // lets go of the sinks before waiting again
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> waiting_;
  bool running_ = false;  // a task is on it
  bool idle_ = false;     // and waits for records
  bool finishing_ = false;  // the program ends: leave once nothing waits
  os::TaskGroup tasks_;
};

// Copies src into dst until end of input or the first failure. Each chunk goes to scan
// too: before dst gets it when first, else once it has reached dst.
template <bool scanFirst, class F>
void copyScanning(base::Reader& src, base::Writer& dst, F&& scan) {
  // Small until a read fills it: most visitor connections carry small requests and
  // replies, and a thousand idle ones should not each hold two full-size buffers.
  size_t size = kFirstCopyBuffer;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    base::IOResult r = src.Read(base::Bytes(buf.get(), size));
    if (r.n > 0) {
      base::ConstBytes chunk(buf.get(), r.n);
      if constexpr (scanFirst) scan(chunk);
      if (base::WriteAll(dst, chunk).err) return;
      if constexpr (!scanFirst) scan(chunk);
    }
    if (r.err || r.n == 0) return;
    if (r.n == size && size < kCopyBuffer) {
      size = kCopyBuffer;
      buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    }
  }
}

}  // namespace

// --- the proxy ---------------------------------------------------------------------------

void finishReports() { reporter::get().finish(); }

void snoopProxy(net::Conn& visitor, net::Conn& local, requestSink sink) {
  if (!sink) {
    sink = [](const reqEvent& e) { display().request(e.ts, e.method, e.path, e.status, e.duration, e.remoteIP); };
  }
  auto to = std::make_shared<const requestSink>(std::move(sink));
  exchangeScanner scan([to](reqEvent e) { reporter::get().post(to, std::move(e)); });

  // A request is parsed before the target gets it, so that its record is there by the
  // time the answer is parsed on the other task.
  os::Task upstream = os::Spawn("copy-to-service", [&] {
    copyScanning<true>(visitor, local, [&](base::ConstBytes c) { scan.fromVisitor(c); });
    local.Close();
  });
  // The calling task carries the other direction itself.
  copyScanning<false>(local, visitor, [&](base::ConstBytes c) { scan.fromTarget(c); });
  visitor.Close();
  upstream.Join();
}

}  // namespace rivirivevi
