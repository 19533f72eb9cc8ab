#include "testpeers/faultproxy/faultproxy.h"

#include <algorithm>
#include <thread>

#include "platform/base/format.h"
#include "platform/net/tcp.h"

namespace faultproxy {

using namespace std::chrono_literals;

struct Proxy::Relay {
  int id = 0;
  net::ConnPtr down, up;  // the client's connection, the target's
  uint64_t cutAt = 0;     // 0: never
  std::mutex mu;
  uint64_t relayed = 0;   // both directions, under mu
  bool cut = false;
  bool cutting = false;   // one direction took the cut and closes both: the other stops

  // Closes both sides; true for the call that did it.
  bool Cut() {
    {
      std::lock_guard lk(mu);
      if (cut) return false;
      cut = true;
    }
    down->Close();
    up->Close();
    return true;
  }
};

base::Result<std::unique_ptr<Proxy>> Proxy::Start(Options opts) {
  if (opts.target.empty()) return base::New("faultproxy: no target");
  if (opts.cutMax < opts.cutMin) return base::New("faultproxy: cut bounds out of order");
  auto ln = net::ListenTCP(opts.listen);
  if (ln.err) return ln.err;
  std::unique_ptr<Proxy> p(new Proxy(std::move(opts)));
  p->ln_ = std::move(ln.value);
  p->addr_ = p->ln_->Addr();
  p->accept_ = os::Spawn("proxy-accept", [raw = p.get()] { raw->acceptLoop(); });
  return p;
}

Proxy::~Proxy() {
  ln_->Close();
  accept_.Join();
  calm_ = true;
  std::set<std::shared_ptr<Relay>> live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  for (auto& r : live) r->Cut();
  relays_.Wait();
}

uint64_t Proxy::drawCutPoint() {
  if (opts_.cutAfter) return opts_.cutAfter;
  if (!opts_.cutMax) return 0;
  std::lock_guard lk(mu_);
  return std::uniform_int_distribution<uint64_t>(std::max<uint64_t>(opts_.cutMin, 1), opts_.cutMax)(rng_);
}

bool Proxy::takeCut() {
  for (int n = cuts_.load();;) {
    if (opts_.maxCuts && n >= opts_.maxCuts) return false;
    if (cuts_.compare_exchange_weak(n, n + 1)) return true;
  }
}

void Proxy::acceptLoop() {
  for (;;) {
    auto [c, err] = ln_->Accept();
    if (err) return;
    auto r = std::make_shared<Relay>();
    r->id = ++accepted_;
    r->down = std::move(c);
    r->cutAt = drawCutPoint();
    relays_.Spawn("proxy-relay", [this, r] { serve(r); });
  }
}

namespace {

// Sleeps so that a direction passing n more bytes keeps to rate bytes per second.
class Throttle {
 public:
  explicit Throttle(uint64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
  void Pass(size_t n) {
    if (!rate_) return;
    sent_ += n;
    auto due = start_ + std::chrono::microseconds(sent_ * 1'000'000 / rate_);
    std::this_thread::sleep_until(due);
  }

 private:
  uint64_t rate_;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void Proxy::serve(const std::shared_ptr<Relay>& r) {
  auto [up, err] = net::DialTCP(opts_.target, 5000ms);
  if (err) {
    if (opts_.log) opts_.log(base::Sprintf("connection %d: dial %s: %v", r->id, opts_.target, err));
    r->down->Close();
    return;
  }
  r->up = std::move(up);
  {
    std::lock_guard lk(mu_);
    live_.insert(r);
  }
  // One direction: read, wait, pass on; at the cut point only the bytes before it go out.
  auto pump = [this, r](net::Conn& from, net::Conn& to) {
    Throttle throttle(opts_.bytesPerSecond);
    uint8_t buf[16 * 1024];
    for (;;) {
      base::IOResult res = from.Read(buf);
      if (res.n == 0 && res.err) break;
      if (opts_.delay.count()) std::this_thread::sleep_for(opts_.delay);
      size_t pass = res.n;
      bool cutNow = false;
      uint64_t total = 0;
      {
        std::lock_guard lk(r->mu);
        if (r->cut) break;
        // The direction that took the cut closes both sides; passing on more here would
        // send bytes past the cut point, and taking it again would count one cut twice.
        if (r->cutting) return;
        if (r->cutAt && !calm_ && r->relayed + res.n >= r->cutAt) {
          if (takeCut()) {
            pass = r->relayed >= r->cutAt ? 0 : static_cast<size_t>(r->cutAt - r->relayed);
            cutNow = true;
            r->cutting = true;
          } else {
            r->cutAt = 0;  // out of cuts: this connection runs on untouched
          }
        }
        r->relayed += pass;
        total = r->relayed;
      }
      throttle.Pass(pass);
      const bool writeFailed = pass && base::WriteAll(to, base::ConstBytes(buf, pass)).err;
      // A cut that was taken is made and logged even when its last bytes found no reader.
      if (cutNow) {
        if (r->Cut() && opts_.log) opts_.log(base::Sprintf("connection %d: cut after %d bytes", r->id, total));
        return;
      }
      if (writeFailed || res.err) break;
    }
    // Our connections have no half-close: the end of either side ends the relay.
    to.Close();
    from.Close();
  };
  os::Task back = os::Spawn("proxy-back", [&] { pump(*r->up, *r->down); });
  pump(*r->down, *r->up);
  back.Join();
  r->down->Close();
  r->up->Close();
  std::lock_guard lk(mu_);
  live_.erase(r);
}

int Proxy::CutAll() {
  std::set<std::shared_ptr<Relay>> live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  int n = 0;
  for (auto& r : live) {
    if (!takeCut()) break;
    if (r->Cut()) {
      ++n;
      if (opts_.log) opts_.log(base::Sprintf("connection %d: cut on request", r->id));
    } else {
      cuts_--;
    }
  }
  return n;
}

}  // namespace faultproxy
