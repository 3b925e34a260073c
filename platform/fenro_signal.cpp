#include "platform/fenro_signal.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>

#include "platform/test_clock.h"
#include "platform/test_signal.h"

// All signal objects share one lock and one condition: signals are few and
// rarely used, and the shared lock lets the test view see every waiter at once.
// A waiter's deadline is kept in the clock it began under (virtual or real).

namespace {

constexpr uint32_t kMagic = 0x5349474eu;
constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

struct Waiter {
  const fenro_signal* signal;
  uint32_t mask;
  bool virtual_clock;
  uint64_t deadline_us;  // in the waiter's clock; kForever = none
};

uint64_t real_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Now in the waiter's clock. A virtual wait whose clock was switched off ends,
// so that no thread stays behind on a stopped clock.
uint64_t now_us(const Waiter& w) {
  if (!w.virtual_clock) return real_now_us();
  return zp_platform::clock_is_virtual() ? zp_platform::clock_now_us() : kForever;
}

struct Hub {
  std::mutex mutex;
  std::condition_variable changed;  // bits or the clock changed
  std::condition_variable entered;  // a wait began (for the test view)
  std::list<Waiter*> waiters;
  uint64_t begun = 0;

  static bool idle(const Waiter& w) {
    if (w.signal->bits & w.mask) return false;
    return w.deadline_us == kForever || now_us(w) < w.deadline_us;
  }
};

Hub& hub() {
  static Hub* h = new Hub;  // never destroyed: threads may wait during exit
  return *h;
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return b > kForever - a ? kForever : a + b; }

// 0 with the set bits of the mask in *got, or FENRO_SIGNAL_TIMEOUT with 0.
int wait(fenro_signal* signal, uint32_t mask, uint64_t timeout_us, uint32_t* got) {
  Hub& h = hub();
  std::unique_lock<std::mutex> lk(h.mutex);
  Waiter w{signal, mask, zp_platform::clock_is_virtual(), kForever};
  if (timeout_us != kForever) w.deadline_us = add_saturating(now_us(w), timeout_us);
  auto self = h.waiters.insert(h.waiters.end(), &w);
  ++h.begun;
  h.entered.notify_all();
  int status = 0;
  for (;;) {
    if (signal->bits & mask) break;
    if (w.deadline_us == kForever) {
      h.changed.wait(lk);
      continue;
    }
    uint64_t now = now_us(w);
    if (now >= w.deadline_us) {
      status = FENRO_SIGNAL_TIMEOUT;
      break;
    }
    if (w.virtual_clock) {
      h.changed.wait(lk);
    } else {
      // In slices, so a far deadline never overflows the host clock's arithmetic.
      uint64_t slice = w.deadline_us - now;
      if (slice > 3600000000ull) slice = 3600000000ull;
      h.changed.wait_for(lk, std::chrono::microseconds(slice));
    }
  }
  *got = status == 0 ? signal->bits & mask : 0;
  h.waiters.erase(self);
  return status;
}

}  // namespace

extern "C" void fenro_signal_init(fenro_signal* signal) {
  std::lock_guard<std::mutex> g(hub().mutex);
  signal->bits = 0;
  signal->magic = kMagic;
}

extern "C" void fenro_signal_destroy(fenro_signal* signal) {
  std::lock_guard<std::mutex> g(hub().mutex);
  signal->bits = 0;
  signal->magic = 0;
}

extern "C" void fenro_signal_set(fenro_signal* signal, uint32_t mask) {
  Hub& h = hub();
  std::lock_guard<std::mutex> g(h.mutex);
  signal->bits |= mask;
  h.changed.notify_all();
}

extern "C" void fenro_signal_clear(fenro_signal* signal, uint32_t mask) {
  std::lock_guard<std::mutex> g(hub().mutex);
  signal->bits &= ~mask;
}

extern "C" uint32_t fenro_signal_wait(fenro_signal* signal, uint32_t mask) {
  uint32_t got = 0;
  wait(signal, mask, kForever, &got);
  return got;
}

extern "C" int fenro_signal_wait_timed(fenro_signal* signal, uint32_t mask, uint64_t timeout_us, uint32_t* received) {
  if (timeout_us == kForever) --timeout_us;  // still a timed wait, however long
  uint32_t got = 0;
  int status = wait(signal, mask, timeout_us, &got);
  if (received) *received = got;
  return status;
}

namespace zp_platform {

uint64_t signal_waits_begun() {
  std::lock_guard<std::mutex> g(hub().mutex);
  return hub().begun;
}

bool signal_await_idle(uint64_t begun, unsigned idle) {
  Hub& h = hub();
  std::unique_lock<std::mutex> lk(h.mutex);
  auto reached = [&] {
    if (h.begun < begun) return false;
    unsigned n = 0;
    for (const Waiter* w : h.waiters) n += Hub::idle(*w) ? 1 : 0;
    return n >= idle;
  };
  // Polled as well: a virtual deadline may pass without any waiter moving.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    h.entered.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}

void signal_clock_changed() {
  Hub& h = hub();
  std::lock_guard<std::mutex> g(h.mutex);
  h.changed.notify_all();
}

}  // namespace zp_platform
