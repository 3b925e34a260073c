#include "platform/fenro_sarn.h"

#include <condition_variable>
#include <mutex>

#include "platform/device.h"

namespace {

struct Contexts {
  std::mutex m;
  std::condition_variable cv;
  unsigned locked = 0;
};

// Made when the library loads, before any thread can lock (a function-local
// static's fast path is a guard read the thread checker cannot see ordered);
// never destroyed: threads may unlock during exit.
Contexts* const g_contexts = new Contexts;

Contexts& contexts() { return *g_contexts; }

thread_local bool t_holds = false;

}  // namespace

extern "C" int fenro_sarn_lock(int mode) {
  if (mode != 1) return -1;
  if (t_holds) return 0;
  Contexts& c = contexts();
  std::unique_lock<std::mutex> lk(c.m);
  for (;;) {
    unsigned units = zp_platform::device().sarn_units;
    if (units == 0) return -1;
    if (c.locked < units) break;
    c.cv.wait(lk);
  }
  ++c.locked;
  t_holds = true;
  return 0;
}

extern "C" int fenro_sarn_unlock(void) {
  if (!t_holds) return -1;
  Contexts& c = contexts();
  {
    std::lock_guard<std::mutex> lk(c.m);
    --c.locked;
  }
  t_holds = false;
  c.cv.notify_one();
  return 0;
}

namespace zp_platform {

unsigned sarn_contexts_locked() {
  Contexts& c = contexts();
  std::lock_guard<std::mutex> lk(c.m);
  return c.locked;
}

}  // namespace zp_platform
