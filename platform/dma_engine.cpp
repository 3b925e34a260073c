// The DMA engine stand-in: one host thread that walks the linked descriptors in
// order and really moves their bytes (see platform/dma.h for the formats and the
// address rules).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "platform/dma.h"
#include "platform/test_dma.h"

static_assert(sizeof(void*) == 4, "descriptor addresses are host pointers only in the 32-bit image");

namespace {

constexpr uint32_t kDone = 0x80000000u;
constexpr uint64_t k4G = 1ull << 32;
constexpr uint64_t k1T = 1ull << 40;
constexpr uint64_t kZeroPage = 4096;
constexpr uint64_t kFree = UINT64_MAX;  // no step budget: the engine runs freely

struct FarRegion {
  uint64_t base = 0;
  uint8_t* host = nullptr;
  uint32_t size = 0;
};
using FarMap = std::array<FarRegion, 16>;

// Host address of the 40-bit range [addr, addr + len), len > 0; null when the
// engine cannot reach all of it.
uint8_t* reach(uint64_t addr, uint64_t len, const FarMap& far) {
  uint64_t end = addr + len;
  if (end <= k4G) {
    if (addr < kZeroPage) return nullptr;
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
  }
  if (addr < k4G) return nullptr;  // runs over the end of the 32-bit space
  for (const FarRegion& r : far) {
    if (r.size != 0 && addr >= r.base && end <= r.base + r.size) return r.host + (addr - r.base);
  }
  return nullptr;
}

// n bytes from src to dst. Disjoint ranges (every copy the engine's users
// make) take memcpy: the host's memmove runs at half its speed on megabytes
// whose source and destination share a page offset. Overlapping ranges keep
// memmove's result.
void move_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if (d - s >= n && s - d >= n) {
    std::memcpy(dst, src, n);
  } else {
    std::memmove(dst, src, n);
  }
}

// Executes one descriptor (its words copied out of the chain); 0 or a dm0 cause.
uint32_t execute(const uint32_t* w, const FarMap& far) {
  switch ((w[1] >> 24) & 3) {
    case 0: {
      uint32_t len = w[1] & 0xFFFFFF;
      if (len == 0) return 0;
      uint8_t* src = reach(w[2], len, far);
      uint8_t* dst = reach(w[3], len, far);
      if (!src || !dst) return DM0_CAUSE_UNREACHABLE;
      move_bytes(dst, src, len);
      return 0;
    }
    case 1: {
      uint32_t mode = w[4] & 0xF;
      uint64_t src_hi = 0, dst_hi = 0;
      if (mode == 10) {
        src_hi = (w[4] >> 8) & 0xFF;
        dst_hi = (w[4] >> 16) & 0xFF;
      } else if (mode != 9) {
        return DM0_CAUSE_BAD_MODE;
      }
      uint64_t width = w[5] & 0xFFFFFF;
      uint64_t rows = (w[5] >> 24) | ((w[6] & 0xFF) << 8);
      uint64_t src_stride = w[6] >> 8;
      uint64_t dst_stride = w[1] & 0xFFFFFF;
      if (width == 0 || rows == 0) return 0;
      // Strides are not negative, so the rows lie within [first row, last row end].
      uint8_t* src = reach(src_hi << 32 | w[2], (rows - 1) * src_stride + width, far);
      uint8_t* dst = reach(dst_hi << 32 | w[3], (rows - 1) * dst_stride + width, far);
      if (!src || !dst) return DM0_CAUSE_UNREACHABLE;
      for (uint64_t r = 0; r < rows; ++r) move_bytes(dst + r * dst_stride, src + r * src_stride, width);
      return 0;
    }
    default:
      return DM0_CAUSE_BAD_KIND;
  }
}

// Host address of the near range [addr, addr + len), len > 0, or null: what
// reach() answers for a range of the 32-bit space, without the far map.
uint8_t* reach_near(uint64_t addr, uint64_t len) {
  if (addr < kZeroPage || addr + len > k4G) return nullptr;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
}

// What a thread counts of its own: the copies it moved in the link while the
// engine was idle. Only that thread writes its lane (plain stores, no locked
// instruction); the test counters read all lanes under the engine's lock.
using Lane = zp_dma_lane_t;

uint32_t lane_count(const Lane* l) { return __atomic_load_n(&l->completed, __ATOMIC_RELAXED); }
void set_lane_count(Lane* l, uint32_t n) { __atomic_store_n(&l->completed, n, __ATOMIC_RELAXED); }

// The idle flag and the start record's count, as links read them.
bool idle_road() { return __atomic_load_n(&zp_dma_road.idle, __ATOMIC_ACQUIRE) != 0; }
uint32_t starts_relaxed() { return __atomic_load_n(&zp_dma_road.starts, __ATOMIC_RELAXED); }
void set_starts(uint32_t n) { __atomic_store_n(&zp_dma_road.starts, n, __ATOMIC_RELEASE); }

class Engine {
 public:
  Engine() : log_(kStartedRecords) {
    pthread_key_create(&lane_key_, &Engine::lane_exit);
    self_ = this;
  }

  // The lock-free link: true when `desc` was executed and marked done; false
  // (nothing done) for what the locked link decides: a long copy, a far or
  // unknown descriptor, a range the engine cannot reach.
  //
  // The device's engine queue belongs to the hardware thread: a link to an
  // idle engine starts the copy at once. Here the linking thread moves it
  // without the lock or a locked instruction when nothing is queued or in
  // execution anywhere and the engine runs freely (zp_dma_road.idle, published under
  // the lock). A link made after another thread's (ordered with it) sees that
  // link's state, so it never overtakes a queued descriptor; links made at the
  // same time on two threads have no order to keep.
  //
  // Laid out so that only the descriptor and the lane stay live across the
  // copy: on this 32-bit target each further value is a spill and a reload
  // around the call, which a 1 KiB copy feels.
  static bool link_idle(uint32_t* tail, uint32_t* desc) {
#if defined(ZP_RACE_CHECK_MARKS)
    (void)tail, (void)desc;
    return false;
#else
    if (!idle_road()) return false;
    Lane* const lane = zp_dma_lane;
    if (lane == nullptr) return false;
    const uint32_t ctrl = desc[1];
    // One-dimensional and shorter than 64 KiB, in one test.
    if ((ctrl & 0x03FF0000u) != 0) return link_idle_2d(lane, tail, desc);
    // Both ranges inside the 32-bit space, above the zero page (a zero length
    // that fails it still ends in the locked link).
    const uint32_t room = static_cast<uint32_t>(k4G - kZeroPage) - (ctrl & 0xFFFF);
    if (desc[2] - static_cast<uint32_t>(kZeroPage) > room || desc[3] - static_cast<uint32_t>(kZeroPage) > room)
      return false;
    if (tail) tail[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(desc));
    if (starts_relaxed() < kStartedRecords) record_start_1d(desc);
    // The words are read again (word by word: the caller has just stored them
    // one by one, and a wider load would wait for those stores to drain).
    const uint32_t len = word(desc, 1) & 0xFFFF;
    if (len != 0) move_bytes(reinterpret_cast<uint8_t*>(uintptr_t{word(desc, 3)}),
                             reinterpret_cast<const uint8_t*>(uintptr_t{word(desc, 2)}), len);
    complete_idle(lane, desc);
    return true;
#endif
  }

  // Word i of a linked descriptor, read where it is used (not kept in a register).
  static uint32_t word(const uint32_t* desc, int i) { return __atomic_load_n(&desc[i], __ATOMIC_RELAXED); }

  __attribute__((noinline)) static void record_start_1d(const uint32_t* desc) {
    self_->record_start(desc[1], desc[2], desc[3], 0, 0, 0, 0);
  }

  __attribute__((noinline)) static bool link_idle_2d(Lane* lane, uint32_t* tail, uint32_t* desc) {
    const uint32_t ctrl = desc[1];
    const uint32_t w[7] = {ctrl, desc[2], desc[3], desc[4], desc[5], desc[6], desc[7]};
    // A 1-D copy of 64 KiB or more, an unknown kind or mode, a far copy: locked.
    if (((ctrl >> 24) & 3) != 1 || (w[3] & 0xF) != 9) return false;
    const uint64_t width = w[4] & 0xFFFFFF, rows = (w[4] >> 24) | ((w[5] & 0xFF) << 8);
    const uint64_t src_stride = w[5] >> 8, dst_stride = ctrl & 0xFFFFFF;
    if (width * rows > kInlineBytes) return false;
    uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    if (width != 0 && rows != 0) {
      src = reach_near(w[1], (rows - 1) * src_stride + width);
      dst = reach_near(w[2], (rows - 1) * dst_stride + width);
      if (!src || !dst) return false;
    }
    if (tail) tail[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(desc));
    self_->record_start(w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    if (src) {
      for (uint64_t r = 0; r < rows; ++r) move_bytes(dst + r * dst_stride, src + r * src_stride, width);
    }
    complete_idle(lane, desc);
    return true;
  }

  // The done bit after the bytes, counted in the lane. Word 1 is read again
  // here, as the engine thread's read-modify-write does: nobody else writes
  // the word of a linked descriptor.
  static void complete_idle(Lane* l, uint32_t* desc) {
    __atomic_store_n(&desc[1], desc[1] | kDone, __ATOMIC_RELEASE);
    const uint32_t n = lane_count(l) + 1;
    set_lane_count(l, n);
    if (n == 0) carry();
  }

  // A lane's 32-bit count wrapped: its 2^32 go to the engine's total.
  __attribute__((noinline)) static void carry();

  __attribute__((noinline)) void link_locked(uint32_t* tail, uint32_t* desc) {
    std::unique_lock<std::mutex> g(m_, std::defer_lock);
    lock_soon(g);
    if (tail) tail[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(desc));
    if (!started_) {
      check_processors();
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    if (!zp_dma_lane) adopt_lane();
    if (error_cause_ != 0) return;  // halted: later links are ignored
    // A short descriptor that would start at once is moved by the linking
    // thread while it holds the lock: no clock read, no hand-over, no thread
    // switch. Link order stays: nothing is queued or in execution before it.
    // Paced engines and long copies go through the queue as before, except
    // on a single processor, where no hand-off could overlap the caller.
    if (queue_.empty() && !executing_ && free_running() &&
        (short_copy(desc) || one_cpu_.load(std::memory_order_relaxed))) {
      uint32_t w[8];
      const bool inject = begin(desc, w);
      finish(desc, inject ? uint32_t{DM0_CAUSE_INJECTED} : execute(w, far_));
      return;
    }
    queue_.push_back(desc);
    linked_at_.push_back(Clock::now());
    held_polls_ = 0;
    refresh();
    links_.fetch_add(1, std::memory_order_release);
    // An engine thread that is awake (running or spinning) sees the queue.
    if (sleeping_) work_.notify_one();
  }

 public:
  // The status word. A poller runs the next queued descriptor itself when
  // the engine thread is not in the middle of one: a waiter then never sleeps
  // for a copy it can do, and a run needs no thread switch. Order is kept (one
  // descriptor at a time, queue order). Paced engines (a step budget, a delay)
  // leave every descriptor to the engine thread, as their tests expect. While
  // the engine thread copies, the caller sleeps until it completes a
  // descriptor or stops (or a short while passed).
  uint32_t poll() {
    std::unique_lock<std::mutex> lk(m_, std::defer_lock);
    lock_soon(lk);
    if (held()) {
      ++held_polls_;
      polled_.notify_all();
    }
    if (error_cause_ == 0 && !executing_ && !queue_.empty() && free_running()) {
      step(lk);
    } else if (error_cause_ == 0 && (executing_ || !queue_.empty())) {
      const uint64_t seen = completed_;
      // A copy the engine thread is making is short: wait for it awake first
      // (not when both share one processor: the spin would only delay it).
      if (free_running() && !one_cpu_.load(std::memory_order_relaxed)) {
        lk.unlock();
        const auto until = Clock::now() + kSpin;
        while (completed_seen_.load(std::memory_order_acquire) == seen && Clock::now() < until) pause();
        lk.lock();
      }
      quiet_.wait_for(lk, std::chrono::microseconds(200), [&] {
        return completed_ != seen || error_cause_ != 0 || (!executing_ && queue_.empty());
      });
    }
    if (error_cause_ != 0) return DM0_STATE_ERROR | error_cause_ << DM0_CAUSE_SHIFT;
    return (executing_ || !queue_.empty()) ? DM0_STATE_RUNNING : DM0_STATE_IDLE;
  }

  uint32_t status(const void* desc) {
#if !defined(ZP_RACE_CHECK_MARKS)
    // The done bit is set by a release read-modify-write after the bytes
    // moved: an acquire load orders them for this thread, without the lock.
    return __atomic_load_n(&static_cast<const uint32_t*>(desc)[1], __ATOMIC_ACQUIRE);
#else
    // The race checkers do not take a plain acquire load as ordering.
    std::unique_lock<std::mutex> g(m_, std::defer_lock);
    lock_soon(g);
    return static_cast<const uint32_t*>(desc)[1];
#endif
  }

  int far_map(uint64_t base, void* host, uint32_t size) {
    if (base < k4G || size == 0 || base + size > k1T || !host) return -1;
    std::lock_guard<std::mutex> g(m_);
    FarRegion* free_slot = nullptr;
    for (FarRegion& r : far_) {
      if (r.size == 0) {
        if (!free_slot) free_slot = &r;
      } else if (base < r.base + r.size && r.base < base + size) {
        return -1;
      }
    }
    if (!free_slot) return -1;
    *free_slot = FarRegion{base, static_cast<uint8_t*>(host), size};
    return 0;
  }

  int far_unmap(uint64_t base) {
    std::lock_guard<std::mutex> g(m_);
    for (FarRegion& r : far_) {
      if (r.size != 0 && r.base == base) {
        r = FarRegion{};
        return 0;
      }
    }
    return -1;
  }

  void reset() {
    std::unique_lock<std::mutex> lk(m_);
    quiet_.wait(lk, [&] { return !executing_; });
    queue_.clear();
    linked_at_.clear();
    error_cause_ = 0;
    error_desc_ = nullptr;
    budget_ = kFree;
    delay_us_ = 0;
    fail_after_ = -1;
    completed_ = 0;
    for (Lane* l : lanes_) set_lane_count(l, 0);
    held_polls_ = 0;
    __atomic_store_n(&zp_dma_road.starts, 0, __ATOMIC_RELAXED);
    far_ = FarMap{};
    refresh();
    quiet_.notify_all();
  }

  void set_delay(uint32_t us) {
    std::lock_guard<std::mutex> g(m_);
    delay_us_ = us;
    refresh();
  }

  void fail_after(uint32_t n) {
    std::lock_guard<std::mutex> g(m_);
    fail_after_ = n;
    refresh();
  }

  void set_budget(uint64_t b, bool add) {
    std::lock_guard<std::mutex> g(m_);
    budget_ = add && budget_ != kFree ? budget_ + b : b;
    held_polls_ = 0;
    refresh();
    work_.notify_one();
    quiet_.notify_all();
  }

  void wait_quiet() {
    std::unique_lock<std::mutex> lk(m_);
    quiet_.wait(lk, [&] { return !executing_ && (queue_.empty() || budget_ == 0 || error_cause_ != 0); });
  }

  uint32_t wait_polled(uint32_t polls) {
    std::unique_lock<std::mutex> lk(m_);
    // Bounded only so that a broken op fails its test instead of hanging it.
    polled_.wait_for(lk, std::chrono::seconds(60), [&] { return held() && held_polls_ >= polls; });
    return static_cast<uint32_t>(queue_.size());
  }

  uint64_t completed() {
    std::lock_guard<std::mutex> g(m_);
    uint64_t n = completed_;
    for (Lane* l : lanes_) n += lane_count(l);
    return n;
  }

  uint32_t queued() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<uint32_t>(queue_.size());
  }

  uint32_t started(uint32_t* out, uint32_t max) {
    std::lock_guard<std::mutex> g(m_);
    const uint32_t n = __atomic_load_n(&zp_dma_road.starts, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < n && i < max; ++i) {
      for (int k = 0; k < 7; ++k) out[7 * i + k] = __atomic_load_n(&log_[i][k], __ATOMIC_RELAXED);
    }
    return n;
  }

  const void* error_desc() {
    std::lock_guard<std::mutex> g(m_);
    return error_desc_;
  }

 private:
  // Starts the front descriptor and completes it (lk held on entry and
  // exit, released during the copy); by the engine thread or a poller.
  void step(std::unique_lock<std::mutex>& lk) {
    uint32_t* desc = queue_.front();
    queue_.pop_front();
    linked_at_.pop_front();
    uint32_t w[8];
    const bool inject = begin(desc, w);
    uint32_t delay = delay_us_;
    FarMap far = far_;
    executing_ = true;
    refresh();
    lk.unlock();

    if (delay) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    uint32_t cause = inject ? uint32_t{DM0_CAUSE_INJECTED} : execute(w, far);

    lk.lock();
    executing_ = false;
    finish(desc, cause);
  }

  // Starts `desc` (lock held): its words copied out into w, the budget, the
  // start record and the fault injection counted; true when it is to fail.
  bool begin(const uint32_t* desc, uint32_t* w) {
    if (budget_ != kFree) --budget_;
    held_polls_ = 0;
    // Words 4-7 exist only in a two-dimensional descriptor.
    w[0] = desc[0], w[1] = desc[1], w[2] = desc[2], w[3] = desc[3];
    w[4] = w[5] = w[6] = w[7] = 0;
    if (((w[1] >> 24) & 3) == 1) std::memcpy(w + 4, desc + 4, 16);
    record_start(w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    bool inject = fail_after_ == 0;
    if (fail_after_ >= 0) --fail_after_;
    return inject;
  }

  // Completes `desc` with `cause` (lock held): done bit, or the error state.
  void finish(uint32_t* desc, uint32_t cause) {
    held_polls_ = 0;
    if (cause == 0) {
      __atomic_fetch_or(&desc[1], kDone, __ATOMIC_RELEASE);
      ++completed_;
    } else {
      error_cause_ = cause;
      error_desc_ = desc;
      queue_.clear();
      linked_at_.clear();
    }
    refresh();
    completed_seen_.fetch_add(1, std::memory_order_release);
    quiet_.notify_all();
    // A sleeping engine thread may have skipped work while a poller copied.
    if (sleeping_ && !queue_.empty()) work_.notify_one();
  }

  bool free_running() const { return budget_ == kFree && delay_us_ == 0; }

  // Publishes whether a link may move its copy without the lock (lock held):
  // the engine thread runs, nothing is queued or in execution, no error, no
  // pacing, no pending fault.
  void refresh() {
    const bool ok = started_ && queue_.empty() && !executing_ && error_cause_ == 0 && free_running() &&
                    fail_after_ < 0;
    __atomic_store_n(&zp_dma_road.idle, uint32_t{ok}, __ATOMIC_RELEASE);
  }

  // Appends words 1-7 of a started descriptor to the start record (the first
  // kStartedRecords). Under the lock, or by a lock-free link: single plain
  // stores, so that links of two threads at the same moment may share a
  // record, never tear the log's count.
  void record_start(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7) {
    const uint32_t i = starts_relaxed();
    if (i >= kStartedRecords) return;
    uint32_t* r = log_[i].data();
    __atomic_store_n(&r[0], w1, __ATOMIC_RELAXED);
    __atomic_store_n(&r[1], w2, __ATOMIC_RELAXED);
    __atomic_store_n(&r[2], w3, __ATOMIC_RELAXED);
    __atomic_store_n(&r[3], w4, __ATOMIC_RELAXED);
    __atomic_store_n(&r[4], w5, __ATOMIC_RELAXED);
    __atomic_store_n(&r[5], w6, __ATOMIC_RELAXED);
    __atomic_store_n(&r[6], w7, __ATOMIC_RELAXED);
    set_starts(i + 1);
  }

  // Gives the calling thread a lane (lock held): a retired one or a new one,
  // handed back when the thread ends.
  void adopt_lane() {
    Lane* l = free_lanes_;
    if (l) {
      free_lanes_ = l->next_free;
    } else {
      l = new Lane{};
      lanes_.push_back(l);
    }
    zp_dma_lane = l;
    pthread_setspecific(lane_key_, l);
  }
  static void lane_exit(void* p);
  void retire(Lane* l) {
    std::lock_guard<std::mutex> g(m_);
    completed_ += lane_count(l);
    set_lane_count(l, 0);
    l->next_free = free_lanes_;
    free_lanes_ = l;
  }
  // At most kInlineBytes moved (an unknown kind counts as short: it fails at once).
  static bool short_copy(const uint32_t* desc) {
    const uint32_t ctrl = desc[1];
    if (((ctrl >> 24) & 3) != 1) return (ctrl & 0xFFFFFF) <= kInlineBytes;
    const uint64_t width = desc[5] & 0xFFFFFF, rows = (desc[5] >> 24) | ((desc[6] & 0xFF) << 8);
    return width * rows <= kInlineBytes;
  }
  // Nothing can move until a test lets the engine go: descriptors linked, the
  // step budget spent, none in execution.
  bool held() const { return error_cause_ == 0 && !executing_ && !queue_.empty() && budget_ == 0; }
  bool runnable() const { return !queue_.empty() && !executing_ && budget_ > 0 && error_cause_ == 0; }
  static void pause() { __builtin_ia32_pause(); }
  // Spinning, never blocking on the lock: a blocked engine thread would make
  // every unlock of a linking or polling thread a wake-up call.
  // On a single processor the holder is not running while this one spins: block.
  void relock(std::unique_lock<std::mutex>& lk) {
    if (one_cpu_.load(std::memory_order_relaxed)) return lk.lock();
    while (!lk.try_lock()) pause();
  }

  // Whether this process may run on one processor only (a pinned run): then
  // the engine thread never spins, since every spin takes the processor from
  // the thread it waits for. Read when the engine thread starts and wakes.
  void check_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const bool one = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
    one_cpu_.store(one, std::memory_order_relaxed);
  }

  // The lock as a linking or polling thread takes it: the engine thread holds
  // it only between its looks, so a short spin first spares the caller a
  // sleep on the lock (and the engine thread's unlock a wake-up call).
  static void lock_soon(std::unique_lock<std::mutex>& lk) {
    for (int i = 0; i < 256; ++i) {
      if (lk.try_lock()) return;
      pause();
    }
    lk.lock();
  }

  // The engine thread. A free-running engine leaves a descriptor to the
  // poller waiting for it for kGrace (the poller then copies it on its own
  // processor, no thread switch) and takes those nobody waits for; after its
  // last work it stays awake for kSpin, so that back-to-back runs link
  // without waking it; then it sleeps until a link.
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    auto active = Clock::now();
    for (;;) {
      const bool one_cpu = one_cpu_.load(std::memory_order_relaxed);
      if (runnable()) {
        const auto due = linked_at_.front() + kGrace;
        if (free_running() && Clock::now() < due && one_cpu) {
          // Asleep until the descriptor falls due: the poller has the processor.
          work_.wait_until(lk, due);
          continue;
        }
        if (free_running() && Clock::now() < due) {
          // Unlocked: a poller takes the descriptor meanwhile, or it falls due.
          const uint64_t ended = completed_seen_.load(std::memory_order_acquire);
          lk.unlock();
          while (Clock::now() < due && completed_seen_.load(std::memory_order_acquire) == ended) pause();
          // A descriptor left to a poller is work too: the engine stays awake
          // for the next link (a poller's copy may outlast the grace).
          active = Clock::now();
          relock(lk);
          continue;
        }
        step(lk);
        active = Clock::now();
        continue;
      }
      if (!one_cpu && Clock::now() - active < kSpin) {
        const uint64_t seen = links_.load(std::memory_order_acquire);
        lk.unlock();
        const auto until = active + kSpin;
        while (links_.load(std::memory_order_acquire) == seen && Clock::now() < until) pause();
        // Links keep it awake, whoever copies them.
        if (links_.load(std::memory_order_relaxed) != seen) active = Clock::now();
        relock(lk);
        continue;
      }
      sleeping_ = true;
      work_.wait(lk, [&] { return runnable(); });
      sleeping_ = false;
      lk.unlock();
      check_processors();
      lk.lock();
      active = Clock::now();
    }
  }

  using Clock = std::chrono::steady_clock;
  static constexpr auto kGrace = std::chrono::microseconds(20);
  static constexpr auto kSpin = std::chrono::microseconds(50);
  // Copies up to this size cost less than handing them to the engine thread.
  static constexpr uint64_t kInlineBytes = 64 * 1024;

  std::mutex m_;
  std::condition_variable work_;   // the engine waits here for descriptors
  std::condition_variable quiet_;  // tests and reset wait here for the engine
  std::condition_variable polled_;  // tests wait here for a poller of the held engine
  std::deque<uint32_t*> queue_;    // linked, not yet started
  std::deque<Clock::time_point> linked_at_;  // when each queued descriptor was linked
  bool sleeping_ = false;                    // the engine thread waits on work_
  std::atomic<uint64_t> completed_seen_{0};  // descriptors ended, read without the lock
  std::atomic<uint64_t> links_{0};           // descriptors linked, likewise
  std::atomic<bool> one_cpu_{false};         // the process may run on one processor only
  bool started_ = false;
  bool executing_ = false;
  uint32_t error_cause_ = 0;  // non-zero: the error state
  const void* error_desc_ = nullptr;
  uint64_t budget_ = kFree;
  uint32_t delay_us_ = 0;
  int64_t fail_after_ = -1;
  uint64_t completed_ = 0;  // by the locked road and by threads that ended; lanes hold the rest
  uint32_t held_polls_ = 0;  // polls of the held engine since its chain last changed
  static constexpr size_t kStartedRecords = ZP_DMA_START_RECORDS;
  std::vector<std::array<uint32_t, 7>> log_;  // words 1-7 of each started descriptor
  // One engine per process: the two words a lock-free link reads (the idle
  // flag and the records in log_) are zp_dma_road, reached without the
  // engine pointer.
  static inline Engine* self_ = nullptr;  // the engine, once made
  std::vector<Lane*> lanes_;                  // every lane handed out, never freed
  Lane* free_lanes_ = nullptr;                // lanes of threads that ended
  pthread_key_t lane_key_;
  FarMap far_{};
};

// Set at first use; read without the guard of a local static.
std::atomic<Engine*> g_engine{nullptr};

__attribute__((noinline)) Engine& make_engine() {
  static Engine* e = new Engine;  // never destroyed: its thread runs until exit
  g_engine.store(e, std::memory_order_release);
  return *e;
}

inline Engine& engine() {
  Engine* e = g_engine.load(std::memory_order_acquire);
  return __builtin_expect(e != nullptr, 1) ? *e : make_engine();
}

void Engine::carry() {
  Engine& e = *self_;
  std::lock_guard<std::mutex> g(e.m_);
  e.completed_ += uint64_t{1} << 32;
}

void Engine::lane_exit(void* p) {
  zp_dma_lane = nullptr;
  engine().retire(static_cast<Lane*>(p));
}

}  // namespace

// The words the idle road reads, inline in callers too (dmlink_inline).
zp_dma_road_t zp_dma_road = {0, 0};
// The calling thread's lane, null until its first link takes the lock. The
// default model: the library is opened with dlopen, and one initial-exec
// variable puts the module's whole thread-local block (the unit stand-in's
// arrays) in static TLS, which a dlopen cannot allocate.
__thread zp_dma_lane_t* zp_dma_lane = nullptr;

extern "C" void zp_dma_lane_carry(void) { Engine::carry(); }

extern "C" void dmlink(void* tail, void* desc) {
  // The lock-free link needs no engine pointer: its flag is set only once the
  // engine exists.
  if (Engine::link_idle(static_cast<uint32_t*>(tail), static_cast<uint32_t*>(desc))) return;
  engine().link_locked(static_cast<uint32_t*>(tail), static_cast<uint32_t*>(desc));
}

extern "C" uint32_t dmpoll(void) { return engine().poll(); }

extern "C" void dma_release_barrier(const void*) { std::atomic_thread_fence(std::memory_order_release); }

extern "C" uint32_t dmdesc_status(const void* desc) { return engine().status(desc); }

extern "C" int dma_far_map(uint64_t base, void* host, uint32_t size) { return engine().far_map(base, host, size); }

extern "C" int dma_far_unmap(uint64_t base) { return engine().far_unmap(base); }

extern "C" void zp_test_dma_reset(void) { engine().reset(); }
extern "C" void zp_test_dma_set_delay_us(uint32_t us) { engine().set_delay(us); }
extern "C" void zp_test_dma_fail_after(uint32_t n) { engine().fail_after(n); }
extern "C" void zp_test_dma_pause(void) { engine().set_budget(0, false); }
extern "C" void zp_test_dma_step(uint32_t n) { engine().set_budget(n, true); }
extern "C" void zp_test_dma_resume(void) { engine().set_budget(kFree, false); }
extern "C" void zp_test_dma_wait_quiet(void) { engine().wait_quiet(); }
extern "C" uint32_t zp_test_dma_wait_polled(uint32_t polls) { return engine().wait_polled(polls); }
extern "C" uint64_t zp_test_dma_completed(void) { return engine().completed(); }
extern "C" uint32_t zp_test_dma_queued(void) { return engine().queued(); }
extern "C" uint32_t zp_test_dma_started(uint32_t* words, uint32_t max) { return engine().started(words, max); }
extern "C" const void* zp_test_dma_error_desc(void) { return engine().error_desc(); }
