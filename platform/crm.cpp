#include "platform/crm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/device.h"
#include "platform/optional.h"
#include "platform/test_crm.h"

static_assert(sizeof(crm_mcwgt_master_t) == 40 && offsetof(crm_mcwgt_master_t, address) == 16);
static_assert(sizeof(crm_mcwgt_slave_t) == 32);
static_assert(sizeof(crm_vtcm_page_t) == 8 && offsetof(crm_vtcm_page_layout_t, entries) == 8);

#if defined(ZP_RACE_CHECK_MARKS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define ZP_UNTRACKED_MEMORY(addr, size) VALGRIND_HG_DISABLE_CHECKING(addr, size)
#else
#define ZP_UNTRACKED_MEMORY(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

constexpr uint32_t kL2tcmBytes = 128 * 1024;
constexpr uint32_t kGrain = 256;           // reservations are whole multiples of this
constexpr uint32_t kMinPage = 4096;
constexpr uint32_t kMaxRegionAlign = 16u << 20;

using Clock = std::chrono::steady_clock;

struct Ctx {
  unsigned id = 0;
  uint32_t size = 0;
  bool cached = false;
  bool tolm = false;
  crm_release_callback_t cb = nullptr;
  void* cb_arg = nullptr;
  bool tolm_locked = false;
  bool release_requested = false;  // asked to give VTCM back since it last took it
  bool cancel = false;             // a pending cached acquire is to end
  bool dead = false;               // released while a thread waited on it
};

struct Callback {
  crm_release_callback_t cb;
  unsigned context;
  void* arg;
};

struct Region {
  void* mem = nullptr;
  uint32_t size = 0;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct Manager {
  std::mutex m;
  std::condition_variable cv;  // the holder, the queue or a cancel changed
  std::map<unsigned, std::shared_ptr<Ctx>> ctxs;
  unsigned next_id = 1;
  unsigned holder = 0;
  std::deque<unsigned> queue;  // contexts waiting for VTCM, first come first served

  std::unique_ptr<void, FreeDeleter> vtcm;
  uint32_t vtcm_size = 0;
  std::unique_ptr<void, FreeDeleter> l2tcm;
  std::map<std::pair<uint64_t, uint32_t>, Region> mc_regions;  // (queue id, mcid)

  std::vector<crm_vtcm_page_t> layout;  // empty: the default
  uint32_t caps = CRM_CAP_ORDERED_YIELD;
  int caps_result = 0;

  // Release callbacks run on a thread of the manager, started when one is due
  // and ending when none is left.
  std::deque<Callback> callbacks;
  bool notifier_running = false;
  bool callback_running = false;
  unsigned running_context = 0;  // the context of the callback running
  std::thread::id notifier_id;
  std::thread notifier;
  std::condition_variable idle_cv;
  unsigned delivered = 0;

  // test control
  // Looked up by the call's name without making a string per call.
  std::map<std::string, int, std::less<>> fail_next;
  std::map<std::string, unsigned, std::less<>> calls;
  compute_res_attr_t last_attr{};
  uint32_t last_cached_timeout = 0;
  int last_cancel = 0;
};

Manager& mgr() {
  static Manager* m = new Manager;  // never destroyed: callers may run during exit
  return *m;
}

// The call's counter: a node of `calls`, which only grows (a reset zeroes the
// counts), so each call site looks its name up once.
unsigned* call_counter(Manager& g, const char* fn) {
  const std::string_view name(fn);
  auto c = g.calls.find(name);
  if (c == g.calls.end()) c = g.calls.emplace(std::string(name), 0u).first;
  return &c->second;
}

// Counts the call; true (with *result) when a test asked this call to fail.
bool injected(Manager& g, const char* fn, unsigned* counter, int* result) {
  ++*counter;
  if (g.fail_next.empty()) return false;
  auto it = g.fail_next.find(std::string_view(fn));
  if (it == g.fail_next.end()) return false;
  *result = it->second;
  g.fail_next.erase(it);
  return true;
}

bool injected(Manager& g, const char* fn, int* result) { return injected(g, fn, call_counter(g, fn), result); }

// The counter is found under the manager's lock, once per call site.
#define CRM_ENTER(fn)                                            \
  Manager& g = mgr();                                            \
  std::unique_lock<std::mutex> lk(g.m);                          \
  static unsigned* const crm_counter_ = call_counter(g, fn);     \
  if (int inj_; injected(g, fn, crm_counter_, &inj_)) return inj_

std::vector<crm_vtcm_page_t> layout_of(Manager& g) {
  if (!g.layout.empty()) return g.layout;
  return {{zp_platform::device().vtcm_bytes, 1}};
}

uint32_t largest_page(const std::vector<crm_vtcm_page_t>& l) {
  uint32_t m = 0;
  for (auto& p : l) m = std::max(m, p.page_size);
  return m;
}

uint32_t region_align(uint32_t largest) {
  uint32_t a = kMinPage;
  while (a < largest && a < kMaxRegionAlign && (largest % (a * 2)) == 0) a *= 2;
  return a;
}

// The VTCM region, (re)made at the device's size while no reservation lives.
void* vtcm_region(Manager& g) {
  uint32_t want = zp_platform::device().vtcm_bytes;
  if (g.vtcm && (g.vtcm_size == want || !g.ctxs.empty())) return g.vtcm.get();
  uint32_t align = region_align(largest_page(layout_of(g)));
  size_t bytes = (static_cast<size_t>(want) + align - 1) / align * align;
  g.vtcm.reset(std::aligned_alloc(align, bytes));
  if (g.vtcm) std::memset(g.vtcm.get(), 0, want);
  g.vtcm_size = g.vtcm ? want : 0;
  return g.vtcm.get();
}

// The L2TCM holds the cores' doorbells, which other cores and the DMA engine
// write while a core polls them: the race checkers are told not to track it.
void* l2tcm_region(Manager& g) {
  if (!g.l2tcm) {
    g.l2tcm.reset(std::aligned_alloc(kL2tcmBytes, kL2tcmBytes));
    if (g.l2tcm) {
      std::memset(g.l2tcm.get(), 0, kL2tcmBytes);
      ZP_UNTRACKED_MEMORY(g.l2tcm.get(), kL2tcmBytes);
    }
  }
  return g.l2tcm.get();
}

void fill_layout(crm_vtcm_page_layout_t* out, const std::vector<crm_vtcm_page_t>& pages) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  uint32_t n = 0;
  uint64_t bytes = 0;
  for (auto& p : pages) {
    if (n == CRM_VTCM_MAX_PAGE_ENTRIES) break;
    out->entries[n++] = p;
    bytes += static_cast<uint64_t>(p.page_size) * p.num_pages;
  }
  out->num_entries = n;
  out->block_size = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

std::shared_ptr<Ctx> find(Manager& g, unsigned id) {
  auto it = g.ctxs.find(id);
  return it == g.ctxs.end() ? nullptr : it->second;
}

// The context for a call that never lets go of the lock: the map keeps it
// alive meanwhile, so no reference is counted.
Ctx* find_held(Manager& g, unsigned id) {
  auto it = g.ctxs.find(id);
  return it == g.ctxs.end() ? nullptr : it->second.get();
}

void notifier_main() {
  Manager& g = mgr();
  std::unique_lock<std::mutex> lk(g.m);
  while (!g.callbacks.empty()) {
    Callback c = g.callbacks.front();
    g.callbacks.pop_front();
    g.callback_running = true;
    g.running_context = c.context;
    g.notifier_id = std::this_thread::get_id();
    lk.unlock();
    c.cb(c.context, c.arg);
    lk.lock();
    g.callback_running = false;
    g.running_context = 0;
    ++g.delivered;
    g.idle_cv.notify_all();
  }
  g.notifier_running = false;
  g.idle_cv.notify_all();
}

// Under the lock.
void queue_callback(Manager& g, const Callback& c) {
  g.callbacks.push_back(c);
  if (g.notifier_running) return;
  if (g.notifier.joinable()) g.notifier.join();  // it has ended: notifier_running is clear
  g.notifier_running = true;
  g.notifier = std::thread(notifier_main);
}

// Under the lock: the holder is asked once to give VTCM back.
void request_release(Manager& g) {
  auto h = find(g, g.holder);
  if (!h || h->release_requested) return;
  h->release_requested = true;
  if (h->cb) queue_callback(g, {h->cb, h->id, h->cb_arg});
}

// Under the lock: drops the release callbacks queued for `context` and not yet begun.
void drop_callbacks(Manager& g, unsigned context) {
  g.callbacks.erase(std::remove_if(g.callbacks.begin(), g.callbacks.end(),
                                   [&](Callback const& cb) { return cb.context == context; }),
                    g.callbacks.end());
}

// Under the lock.
void give_up(Manager& g, Ctx& c) {
  if (g.holder != c.id) return;
  g.holder = 0;
  c.release_requested = false;
  // Giving VTCM up answers the request: a callback still queued for it would
  // reach the client after it was served and make it yield once more.
  drop_callbacks(g, c.id);
  c.tolm_locked = false;
  // Only the queued wait on cv, and each of them is in the queue.
  if (!g.queue.empty()) g.cv.notify_all();
}

void dequeue(Manager& g, unsigned id) {
  auto it = std::find(g.queue.begin(), g.queue.end(), id);
  if (it != g.queue.end()) g.queue.erase(it);
  // A request withdrawn by every waiter is over: the next waiter asks again.
  if (g.queue.empty())
    if (auto h = find(g, g.holder)) h->release_requested = false;
  g.cv.notify_all();  // the next one may be at the front now
}

// Under the lock: true when the context holds VTCM without waiting (it held
// it, or it was free with no one queued ahead; no waiter is then to be woken).
bool taken_at_once(Manager& g, Ctx& c) {
  if (g.holder == c.id) return true;
  c.cancel = false;
  if (g.holder != 0 || !g.queue.empty() || c.dead) return false;
  g.holder = c.id;
  return true;
}

// Under the lock: waits in the queue until the context holds VTCM. A client
// that asks for VTCM has the holder asked to give it back; one that yielded
// (`ask_holder` false) waits its turn behind the clients it yielded to without
// asking them for it: were it to ask, two clients would hand VTCM back and
// forth, each yielding as soon as it got it, and neither would finish.
int obtain(Manager& g, std::unique_lock<std::mutex>& lk, const std::shared_ptr<Ctx>& c, uint32_t timeout_us,
           bool ask_holder = true) {
  if (taken_at_once(g, *c)) return 0;
  g.queue.push_back(c->id);
  const bool limited = timeout_us != 0;
  // The clock is read for a limited wait only, and once: a context that gets
  // VTCM at once (no holder, no one queued ahead) never waits.
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  for (;;) {
    if (c->dead) {
      dequeue(g, c->id);
      return CRM_ERR_BAD_ARG;
    }
    if (c->cancel) {
      c->cancel = false;
      dequeue(g, c->id);
      return CRM_ERR_CANCELLED;
    }
    if (g.holder == 0 && g.queue.front() == c->id) {
      g.queue.pop_front();
      g.holder = c->id;
      g.cv.notify_all();
      return 0;
    }
    if (timed_out) {
      dequeue(g, c->id);
      return CRM_ERR_TIMEOUT;
    }
    if (g.holder != 0 && ask_holder) request_release(g);
    if (!limited) {
      g.cv.wait(lk);
    } else {
      if (!deadline) deadline = Clock::now() + std::chrono::microseconds(timeout_us);
      timed_out = g.cv.wait_until(lk, *deadline) == std::cv_status::timeout;
    }
  }
}

// Reservations and weight regions are whole grains.
uint64_t in_grains(uint32_t bytes) { return (uint64_t{bytes} + kGrain - 1) / kGrain * kGrain; }

bool valid_page(uint32_t page, uint32_t largest) {
  return page >= kMinPage && page <= largest && (page & (page - 1)) == 0;
}

}  // namespace

extern "C" int compute_resource_query_VTCM(unsigned int, unsigned int* total_size,
                                           crm_vtcm_page_layout_t* total_layout, unsigned int* avail_size,
                                           crm_vtcm_page_layout_t* avail_layout) {
  CRM_ENTER("compute_resource_query_VTCM");
  auto layout = layout_of(g);
  crm_vtcm_page_layout_t all;
  fill_layout(&all, layout);
  if (total_layout) *total_layout = all;
  if (total_size) *total_size = all.block_size;
  const uint32_t total = all.block_size;
  const bool free_now = g.holder == 0;
  if (avail_size) *avail_size = free_now ? total : 0;
  fill_layout(avail_layout, free_now ? layout : std::vector<crm_vtcm_page_t>{});
  return 0;
}

extern "C" int compute_resource_attr_init_v2(compute_res_attr_t* attr, unsigned int a, unsigned int b) {
  CRM_ENTER("compute_resource_attr_init_v2");
  if (!attr) return CRM_ERR_BAD_ARG;
  std::memset(attr, 0, sizeof *attr);
  attr->initialised = 2;
  attr->init_a = a;
  attr->init_b = b;
  return 0;
}

extern "C" int compute_resource_attr_init(compute_res_attr_t* attr) {
  CRM_ENTER("compute_resource_attr_init");
  if (!attr) return CRM_ERR_BAD_ARG;
  std::memset(attr, 0, sizeof *attr);
  attr->initialised = 1;
  return 0;
}

extern "C" int compute_resource_attr_set_cache_mode(compute_res_attr_t* attr, unsigned int mode) {
  CRM_ENTER("compute_resource_attr_set_cache_mode");
  if (!attr || !attr->initialised || mode > 1) return CRM_ERR_BAD_ARG;
  attr->cache_mode = mode;
  return 0;
}

extern "C" int compute_resource_attr_set_vtcm_param_v2(compute_res_attr_t* attr, unsigned int size,
                                                       unsigned int page_size, unsigned int min_size) {
  CRM_ENTER("compute_resource_attr_set_vtcm_param_v2");
  if (!attr || !attr->initialised) return CRM_ERR_BAD_ARG;
  uint32_t largest = largest_page(layout_of(g));
  if (size == 0 || size > zp_platform::device().vtcm_bytes || !valid_page(page_size, largest)) return CRM_ERR_BAD_ARG;
  attr->vtcm_size = size;
  attr->vtcm_page_size = page_size;
  attr->vtcm_min_size = min_size;
  return 0;
}

extern "C" int compute_resource_attr_set_tolm_param(compute_res_attr_t* attr, unsigned int tolm) {
  CRM_ENTER("compute_resource_attr_set_tolm_param");
  if (!attr || !attr->initialised) return CRM_ERR_BAD_ARG;
  attr->tolm = tolm != 0;
  return 0;
}

extern "C" int compute_resource_attr_set_release_callback(compute_res_attr_t* attr, crm_release_callback_t cb,
                                                          void* arg) {
  CRM_ENTER("compute_resource_attr_set_release_callback");
  if (!attr || !attr->initialised) return CRM_ERR_BAD_ARG;
  attr->release_cb = cb;
  attr->release_arg = arg;
  return 0;
}

extern "C" int crm_set_mcqid(compute_res_attr_t* attr, uint64_t queue_id) {
  CRM_ENTER("crm_set_mcqid");
  if (!attr || !attr->initialised) return CRM_ERR_BAD_ARG;
  attr->mcqid = queue_id;
  attr->has_mcqid = 1;
  return 0;
}

extern "C" int crm_set_l2tcm(compute_res_attr_t* attr, unsigned int size, unsigned int a, unsigned int b,
                             unsigned int c, unsigned int d) {
  CRM_ENTER("crm_set_l2tcm");
  if (!attr || !attr->initialised || size > kL2tcmBytes) return CRM_ERR_BAD_ARG;
  const uint32_t v[5] = {size, a, b, c, d};
  std::memcpy(attr->l2tcm, v, sizeof v);
  attr->has_l2tcm = 1;
  return 0;
}

extern "C" int crm_set_mcwgt_master_params(compute_res_attr_t* attr, unsigned int n, crm_mcwgt_master_t* records) {
  CRM_ENTER("crm_set_mcwgt_master_params");
  if (!attr || !attr->initialised || (n != 0 && !records)) return CRM_ERR_BAD_ARG;
  attr->num_masters = n;
  attr->masters = records;
  return 0;
}

extern "C" int crm_set_mcwgt_slave_params(compute_res_attr_t* attr, unsigned int n, crm_mcwgt_slave_t* records) {
  CRM_ENTER("crm_set_mcwgt_slave_params");
  if (!attr || !attr->initialised || (n != 0 && !records)) return CRM_ERR_BAD_ARG;
  attr->num_slaves = n;
  attr->slaves = records;
  return 0;
}

extern "C" unsigned int compute_resource_acquire(compute_res_attr_t* attr, unsigned int timeout_us) {
  Manager& g = mgr();
  std::unique_lock<std::mutex> lk(g.m);
  if (attr) g.last_attr = *attr;
  if (int inj; injected(g, "compute_resource_acquire", &inj)) return 0;
  if (!attr || !attr->initialised || attr->vtcm_size == 0) return 0;
  void* vtcm = vtcm_region(g);
  const uint32_t size = std::min<uint64_t>(in_grains(attr->vtcm_size), g.vtcm_size);
  if (!vtcm || attr->vtcm_size > g.vtcm_size) return 0;

  // Multi-core regions: a region of a queue is shared by every core naming it.
  const uint64_t queue_id = attr->has_mcqid ? attr->mcqid : 0;
  for (uint32_t i = 0; i < attr->num_masters; ++i) {
    if (in_grains(attr->masters[i].size) > SIZE_MAX) return 0;
    auto it = g.mc_regions.find({queue_id, attr->masters[i].mcid});
    if (it != g.mc_regions.end() && it->second.size < attr->masters[i].size) return 0;
  }
  void* l2tcm = nullptr;
  if (attr->has_l2tcm && attr->l2tcm[0] != 0 && !(l2tcm = l2tcm_region(g))) return 0;
  // The regions exist before the reservation does: one the heap refuses
  // refuses the whole request.
  for (uint32_t i = 0; i < attr->num_masters; ++i) {
    crm_mcwgt_master_t const& r = attr->masters[i];
    Region& reg = g.mc_regions[{queue_id, r.mcid}];
    if (reg.mem) continue;
    const size_t bytes = std::max<size_t>(in_grains(r.size), kGrain);
    reg.mem = std::aligned_alloc(kGrain, bytes);
    if (!reg.mem) {
      g.mc_regions.erase({queue_id, r.mcid});
      return 0;
    }
    std::memset(reg.mem, 0, bytes);
    reg.size = r.size;
  }

  auto c = std::make_shared<Ctx>();
  c->id = g.next_id++;
  if (g.next_id == 0) g.next_id = 1;
  c->size = size;
  c->cached = attr->cache_mode == 1;
  c->tolm = attr->tolm != 0;
  c->cb = attr->release_cb;
  c->cb_arg = attr->release_arg;
  g.ctxs[c->id] = c;
  if (!c->cached && obtain(g, lk, c, timeout_us) != 0) {
    g.ctxs.erase(c->id);
    return 0;
  }

  for (uint32_t i = 0; i < attr->num_masters; ++i) {
    crm_mcwgt_master_t& r = attr->masters[i];
    r.address = reinterpret_cast<uintptr_t>(g.mc_regions[{queue_id, r.mcid}].mem);
  }
  attr->granted_context = c->id;
  attr->granted_vtcm = vtcm;
  attr->granted_vtcm_size = size;
  attr->granted_l2tcm = l2tcm;
  attr->granted_l2tcm_size = l2tcm ? attr->l2tcm[0] : 0;
  return c->id;
}

extern "C" int compute_resource_attr_get_vtcm_ptr_v2(compute_res_attr_t* attr, void** base, unsigned int* size) {
  CRM_ENTER("compute_resource_attr_get_vtcm_ptr_v2");
  if (!attr || attr->granted_context == 0 || !base || !size) return CRM_ERR_BAD_ARG;
  *base = attr->granted_vtcm;
  *size = attr->granted_vtcm_size;
  return 0;
}

extern "C" int crm_get_l2tcm_ptr(compute_res_attr_t* attr, void** ptr, unsigned int* size) {
  CRM_ENTER("crm_get_l2tcm_ptr");
  if (!attr || attr->granted_context == 0 || !ptr || !size) return CRM_ERR_BAD_ARG;
  *ptr = attr->granted_l2tcm;
  *size = attr->granted_l2tcm_size;
  return 0;
}

extern "C" int compute_resource_release(unsigned int context) {
  CRM_ENTER("compute_resource_release");
  auto c = find(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  give_up(g, *c);
  c->dead = true;  // a thread waiting on it gives up
  g.ctxs.erase(context);
  g.cv.notify_all();
  // No release callback reaches a client after its release: the queued ones
  // are dropped and a running one is waited for (unless this is it).
  drop_callbacks(g, context);
  if (std::this_thread::get_id() != g.notifier_id) {
    g.idle_cv.wait(lk, [&] { return !(g.callback_running && g.running_context == context); });
  }
  return 0;
}

extern "C" int compute_resource_acquire_cached(unsigned int context, unsigned int timeout_us) {
  CRM_ENTER("compute_resource_acquire_cached");
  g.last_cached_timeout = timeout_us;
  Ctx* held = find_held(g, context);
  if (!held) return CRM_ERR_BAD_ARG;
  if (taken_at_once(g, *held)) return 0;
  return obtain(g, lk, g.ctxs[context], timeout_us);  // a reference kept across the wait
}

extern "C" int crm_acquire_cached_cancel(unsigned int context, int value) {
  CRM_ENTER("crm_acquire_cached_cancel");
  g.last_cancel = value;
  auto c = find(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  if (std::find(g.queue.begin(), g.queue.end(), context) != g.queue.end()) {
    c->cancel = true;
    g.cv.notify_all();
  }
  return 0;
}

extern "C" int compute_resource_yield_cached(unsigned int context, unsigned int timeout_us) {
  CRM_ENTER("compute_resource_yield_cached");
  g.last_cached_timeout = timeout_us;
  auto c = find(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  if (g.holder != context) return CRM_ERR_NOT_HELD;
  if (g.queue.empty()) return 0;
  give_up(g, *c);
  return obtain(g, lk, c, timeout_us, false);  // behind the clients that waited
}

extern "C" int compute_resource_release_cached(unsigned int context) {
  CRM_ENTER("compute_resource_release_cached");
  Ctx* c = find_held(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  if (g.holder != context) return CRM_ERR_NOT_HELD;
  give_up(g, *c);
  return 0;
}

extern "C" int compute_resource_check_release_request(unsigned int context) {
  CRM_ENTER("compute_resource_check_release_request");
  return context != 0 && g.holder == context && !g.queue.empty() ? 1 : 0;
}

extern "C" int crm_query_capability(unsigned int id, unsigned int* caps) {
  CRM_ENTER("crm_query_capability");
  if (id != CRM_CAPABILITY_QUERY_ID || !caps) return CRM_ERR_BAD_ARG;
  if (g.caps_result != 0) return g.caps_result;
  *caps = g.caps;
  return 0;
}

extern "C" int compute_resource_tolm_lock(unsigned int context) {
  CRM_ENTER("compute_resource_tolm_lock");
  Ctx* c = find_held(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  if (g.holder != context) return CRM_ERR_NOT_HELD;
  if (!c->tolm || c->tolm_locked) return CRM_ERR_NO_TOLM;
  c->tolm_locked = true;
  return 0;
}

extern "C" int compute_resource_tolm_unlock(unsigned int context) {
  CRM_ENTER("compute_resource_tolm_unlock");
  Ctx* c = find_held(g, context);
  if (!c) return CRM_ERR_BAD_ARG;
  if (!c->tolm_locked) return CRM_ERR_NO_TOLM;
  c->tolm_locked = false;
  return 0;
}

ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_query_VTCM);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_init_v2);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_init);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_set_cache_mode);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_set_vtcm_param_v2);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_set_tolm_param);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_set_release_callback);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_set_mcqid);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_set_l2tcm);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_set_mcwgt_master_params);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_set_mcwgt_slave_params);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_acquire);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_attr_get_vtcm_ptr_v2);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_get_l2tcm_ptr);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_release);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_acquire_cached);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_acquire_cached_cancel);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_yield_cached);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_release_cached);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_check_release_request);
ZP_PLATFORM_REGISTER_OPTIONAL(crm_query_capability);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_tolm_lock);
ZP_PLATFORM_REGISTER_OPTIONAL(compute_resource_tolm_unlock);

namespace zp_platform {

void crm_wait_callbacks_idle() {
  Manager& g = mgr();
  std::unique_lock<std::mutex> lk(g.m);
  g.idle_cv.wait(lk, [&] { return !g.notifier_running; });
  if (g.notifier.joinable()) g.notifier.join();  // it has left its loop; joining under the lock is safe
}

void crm_reset() {
  crm_wait_callbacks_idle();
  Manager& g = mgr();
  std::lock_guard<std::mutex> lk(g.m);
  for (auto& [id, c] : g.ctxs) c->dead = true;
  g.ctxs.clear();
  g.holder = 0;
  g.queue.clear();
  g.cv.notify_all();
  for (auto& [key, r] : g.mc_regions) std::free(r.mem);
  g.mc_regions.clear();
  g.layout.clear();
  g.caps = CRM_CAP_ORDERED_YIELD;
  g.caps_result = 0;
  g.fail_next.clear();
  for (auto& c : g.calls) c.second = 0;
  g.last_attr = {};
  g.last_cached_timeout = 0;
  g.last_cancel = 0;
  g.delivered = 0;
  g.next_id = 1;
  if (g.l2tcm) std::memset(g.l2tcm.get(), 0, kL2tcmBytes);
}


// Runs f on the manager under its lock.
template <typename F>
auto locked(F f) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> lk(g.m);
  return f(g);
}

void crm_set_total_layout(const std::vector<crm_vtcm_page_t>& pages) {
  locked([&](Manager& g) {
    g.layout.assign(pages.begin(), pages.begin() + std::min<size_t>(pages.size(), CRM_VTCM_MAX_PAGE_ENTRIES));
  });
}

void crm_set_capabilities(uint32_t caps, int result) {
  locked([&](Manager& g) {
    g.caps = caps;
    g.caps_result = result;
  });
}

void crm_fail_next(const char* fn, int result) {
  locked([&](Manager& g) { g.fail_next[fn] = result; });
}

unsigned crm_calls(const char* fn) {
  return locked([&](Manager& g) {
    auto it = g.calls.find(fn);
    return it == g.calls.end() ? 0u : it->second;
  });
}

compute_res_attr_t crm_last_acquire_attr() {
  return locked([](Manager& g) { return g.last_attr; });
}
uint32_t crm_last_cached_timeout() {
  return locked([](Manager& g) { return g.last_cached_timeout; });
}
int crm_last_cancel_value() {
  return locked([](Manager& g) { return g.last_cancel; });
}
unsigned crm_holder() {
  return locked([](Manager& g) { return g.holder; });
}
size_t crm_contexts() {
  return locked([](Manager& g) { return g.ctxs.size(); });
}
size_t crm_waiters() {
  return locked([](Manager& g) { return g.queue.size(); });
}
bool crm_tolm_locked(unsigned context) {
  return locked([&](Manager& g) {
    auto c = find(g, context);
    return c && c->tolm_locked;
  });
}
void* crm_vtcm_base() {
  return locked([](Manager& g) { return vtcm_region(g); });
}
void* crm_l2tcm_base() {
  return locked([](Manager& g) { return l2tcm_region(g); });
}
unsigned crm_callbacks_delivered() {
  return locked([](Manager& g) { return g.delivered; });
}

}  // namespace zp_platform
