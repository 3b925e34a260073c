#pragma once
// The graph's DMA descriptor ring and the op-local overlapped DMA object.
//
// Both build the engine's two descriptor formats, link every new descriptor
// behind the previous one and never stop the engine: a slot is reused only once
// the engine has marked it done. The one-descriptor cases are inline here; the
// splitting paths and the waits are in dma_manager.cpp.
//
// Waits return 0 when the descriptor is done and -1 when the engine reported its
// error state first: a copy the engine did not complete is never reported done.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/dma.h"
#include "zeltodsp_log.h"
#include "zp/types64.h"

class Graph;

namespace trisk {

// Sequence number of a queued descriptor; wraps modulo 2^32.
typedef uint32_t dma_id_t;

// One-dimensional descriptor (the first 16 bytes of a 32-byte slot).
struct PortableDMA {
  uint32_t next;  // link to the next descriptor, 0 when filled
  uint32_t ctrl;  // length | kind 0 << 24 | flag bits 26-30 | done << 31
  uint32_t src;
  uint32_t dst;
};

// Two-dimensional descriptor; also the slot type of both rings.
struct PortableDMA2D : PortableDMA {
  uint32_t mode;    // 9 near, 10 far | source bits 32-39 << 8 | dest bits 32-39 << 16 | flags 0-3 << 24
  uint32_t roi;     // width | rows bits 0-7 << 24
  uint32_t stride;  // rows bits 8-15 | source stride << 8
  uint32_t reserved;
};

static_assert(sizeof(PortableDMA) == 16);
static_assert(sizeof(PortableDMA2D) == 32);
// The descriptor types extend one another, so they and the records holding them
// are not standard layout; their layout is still plain (no virtual members),
// which g++ supports for offsetof.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PortableDMA2D, mode) == 16 && offsetof(PortableDMA2D, reserved) == 28);
#pragma GCC diagnostic pop

namespace dma {

constexpr uint32_t kDone = 0x80000000u;
constexpr uint32_t kKind2D = 0x01000000u;
constexpr uint32_t kFarCtrl = 0x30000000u;  // forced into word 1 of a far descriptor
constexpr uint32_t kMode = 9;
constexpr uint32_t kModeFar = 10;
constexpr uint32_t kMax1D = 0xFFFF00;     // longest chunk a split 1-D copy queues
constexpr uint32_t kMaxField = 0xFFFFFF;  // widths, lengths and strides are 24-bit
constexpr uint32_t kMaxRows = 0xFFFF;
// Bits 0-3 of word 1 are length bits in the one-dimensional format: a cache
// code there would lengthen the copy, so only bits 26-30 go in.
constexpr uint32_t kFlags1D = 0x7C000000;
constexpr uint32_t kFlags2D = 0x7C000000;
constexpr uint32_t kOverlapFlags = 0x700000F0;  // what an overlapped object keeps
constexpr uint32_t kOverlapCtrl = 0x70000000;   // what it puts into word 1
constexpr uint32_t kOverlapMax1D = 0xFFFFC0;

inline uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline bool is_done(const PortableDMA* d) { return (dmdesc_status_inline(d) & kDone) != 0; }
inline bool is_error_state(uint32_t dm0) { return (dm0 & 3) == 2; }
// Bits 32-39 of a 40-bit address.
inline uint32_t high_byte(uint64_t a) { return static_cast<uint32_t>(a >> 32) & 0xFF; }

// Words 1-7 of a two-dimensional descriptor of `rows` rows (at most 0xFFFF).
inline void fill_2d(PortableDMA2D* d, uint32_t dst, uint32_t src, uint32_t ctrl, uint32_t mode, uint32_t width,
                    uint32_t rows, uint32_t src_stride) {
  d->ctrl = ctrl;
  d->src = src;
  d->dst = dst;
  d->mode = mode;
  d->roi = (width & kMaxField) | (rows << 24);
  d->stride = (src_stride << 8) | (rows >> 8);
  d->reserved = 0;
}

// Words 1-3 of a one-dimensional descriptor.
inline void fill_1d(PortableDMA* d, uint32_t dst, uint32_t src, uint32_t ctrl) {
  d->ctrl = ctrl;
  d->src = src;
  d->dst = dst;
}

// Logs the engine's error state while waiting for `desc`.
void log_error_state(uint32_t dm0, const void* desc);

}  // namespace dma

// A byte range [lo, hi) a caller of the ring hands it.
struct DmaBounds {
  uint64_t lo, hi;
};

// The graph's ring of 256 descriptors (one per graph).
class DMA_Manager {
 public:
  explicit DMA_Manager(Graph* g);
  DMA_Manager(const DMA_Manager&) = delete;
  DMA_Manager& operator=(const DMA_Manager&) = delete;

  // Prepares the ring for a new execution.
  void reset();

  // Takes the slot of id `next` (waiting while it is busy), clears its link word
  // and makes the id the last one; the caller fills words 1-7 and calls link.
  PortableDMA* new_dma_desc();
  // Release barrier, dmlink behind the tail, and the descriptor becomes the tail.
  void link(PortableDMA* d);

  dma_id_t enqueue_memcpy(void* dst, const void* src, uint32_t len, uint32_t flags);
  dma_id_t do_memcpy_slowpath(void* dst, const void* src, uint32_t len, uint32_t flags);
  dma_id_t enqueue_far_memcpy(uint64_t dst, uint64_t src, uint32_t len, uint32_t flags);
  dma_id_t enqueue_memcpy2d(void* dst, const void* src, uint32_t width, uint32_t height, uint32_t dst_stride,
                            uint32_t src_stride, uint32_t flags);
  dma_id_t do_memcpy2d_slowpath(void* dst, const void* src, uint32_t width, uint32_t height, uint32_t dst_stride,
                                uint32_t src_stride, uint32_t flags);

  int wait_desc(PortableDMA* d);
  int wait_for(dma_id_t id);
  int wait_all();

  // Buffers a caller hands the ring for the copies that follow, under its own
  // key (a GPE run: its intermediate buffer and the tensors it was given). A
  // descriptor whose source or destination touches one of them must lie
  // inside one; else link refuses it before anything moves: it is never
  // queued, it reads as done, it is logged, and every wait of this execution
  // reports the failure. Only ranges someone handed over are checked: copies
  // of callers that hand none (pools, VTCM, checkpoints, doorbells, far
  // regions) go as they always went.
  void add_bounds(const void* key, const DmaBounds* ranges, size_t n);
  void remove_bounds(const void* key);

  // Ring slot of an id: its low 8 bits rotated left by 2.
  static constexpr uint32_t slot_of(dma_id_t id) { return ((id >> 6) & 3) | ((id & 0x3F) << 2); }
  PortableDMA2D* slot_desc(dma_id_t id) { return &ring[slot_of(id)]; }

  Graph* graph;
  uint32_t next;
  uint32_t last;
  uint32_t pending;
  PortableDMA* tail;
  uint8_t ring_dirty;
  uint8_t failed;       // a wait of this execution saw the engine's error state
  u64_a8 wait_cycles;   // the graph's DMA-wait cycle total: cycles spent polling
  alignas(128) PortableDMA2D ring[256];

 private:
  // False (the descriptor marked done, logged, `refused` set) when `d` runs
  // out of a buffer it was handed.
  bool admit(PortableDMA* d);
  struct KeyedBounds {
    const void* key;
    DmaBounds range;
  };
  std::atomic<uint32_t> bounded_{0};  // ranges held; 0: link checks nothing
  std::mutex bounds_mutex_;
  std::vector<KeyedBounds> bounds_;
  std::atomic<bool> refused_{false};  // a descriptor of this execution was refused

  void fill_1d_and_link(uint32_t dst, uint32_t src, uint32_t len, uint32_t flags);
  void fill_2d_and_link(PortableDMA2D* d, uint32_t dst, uint32_t src, uint32_t width, uint32_t rows,
                        uint32_t dst_stride, uint32_t src_stride, uint32_t flags);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(DMA_Manager, ring) % 128 == 0);
#pragma GCC diagnostic pop
static_assert(alignof(DMA_Manager) == 128);

inline PortableDMA* DMA_Manager::new_dma_desc() {
  dma_id_t id = next;
  PortableDMA2D* d = &ring[slot_of(id)];
  bool done = dma::is_done(d);
  ZLOG_DEBUG("portable_dma", "%s:892:new_dma_desc -> %X (done flag = %d)\n", id, done ? 1 : 0);
  if (!done) wait_desc(d);
  d->next = 0;
  last = id;
  next = id + 1;
  return d;
}

inline void DMA_Manager::link(PortableDMA* d) {
  if (bounded_.load(std::memory_order_acquire) != 0 && !admit(d)) return;
  dma_release_barrier_inline(d);
  dmlink(tail, d);
  tail = d;
}

inline void DMA_Manager::fill_1d_and_link(uint32_t dst, uint32_t src, uint32_t len, uint32_t flags) {
  PortableDMA* d = new_dma_desc();
  dma::fill_1d(d, dst, src, len | (flags & dma::kFlags1D));
  link(d);
}

inline void DMA_Manager::fill_2d_and_link(PortableDMA2D* d, uint32_t dst, uint32_t src, uint32_t width, uint32_t rows,
                                          uint32_t dst_stride, uint32_t src_stride, uint32_t flags) {
  dma::fill_2d(d, dst, src, (dst_stride & dma::kMaxField) | (flags & dma::kFlags2D) | dma::kKind2D,
               dma::kMode | ((flags & 0xF) << 24), width, rows, src_stride);
  link(d);
}

inline dma_id_t DMA_Manager::enqueue_memcpy(void* dst, const void* src, uint32_t len, uint32_t flags) {
  if (len > dma::kMax1D) return do_memcpy_slowpath(dst, src, len, flags);
  fill_1d_and_link(dma::addr32(dst), dma::addr32(src), len, flags);
  return last;
}

inline dma_id_t DMA_Manager::enqueue_memcpy2d(void* dst, const void* src, uint32_t width, uint32_t height,
                                              uint32_t dst_stride, uint32_t src_stride, uint32_t flags) {
  if (height <= dma::kMaxRows && width <= dma::kMaxField && dst_stride <= dma::kMaxField &&
      src_stride <= dma::kMaxField) {
    auto* d = static_cast<PortableDMA2D*>(new_dma_desc());
    fill_2d_and_link(d, dma::addr32(dst), dma::addr32(src), width, height, dst_stride, src_stride, flags);
    return last;
  }
  return do_memcpy2d_slowpath(dst, src, width, height, dst_stride, src_stride, flags);
}

// An op's own ring of 16 descriptors for one group of copies, on the op's stack.
// It waits for what it queued when it goes out of scope.
class alignas(128) OverlappedDMABase {
 public:
  explicit OverlappedDMABase(uint32_t f = 0) : count(0), tail(&ring[15]), flags(f & dma::kOverlapFlags), failed(0) {}
  ~OverlappedDMABase() { wait_all(); }
  OverlappedDMABase(const OverlappedDMABase&) = delete;
  OverlappedDMABase& operator=(const OverlappedDMABase&) = delete;

  // Copies on this object's ring; the object's flags (bits 28-30) go into word 1.
  void enqueue_memcpy2d(void* dst, const void* src, uint32_t width, uint32_t height, uint32_t dst_stride,
                        uint32_t src_stride);
  // One descriptor inline while the ring has not wrapped; longer copies split.
  void enqueue_memcpy(void* dst, const void* src, uint32_t len) {
    if (len - 1 < dma::kMaxField && count <= 15) {
      PortableDMA2D* d = &ring[slot_of(count)];
      d->next = 0;
      dma::fill_1d(d, dma::addr32(dst), dma::addr32(src), len | (flags & dma::kOverlapCtrl));
      link(d);
      return;
    }
    enqueue_memcpy_split(dst, src, len);
  }
  void enqueue_far_memcpy2d(uint64_t dst, uint64_t src, uint32_t width, uint32_t rows, uint32_t dst_stride,
                            uint32_t src_stride);
  // A far 1-D copy with its own flags (bits 28-30 go into word 1).
  void enqueue_far_memcpy(uint64_t dst, uint64_t src, uint32_t len, uint32_t flags);

  // Drains the object by waiting for `desc`; n is the ring size. 0 when done.
  int wait_inner(PortableDMA2D* ring_base, uint32_t n, PortableDMA2D* desc);
  // A descriptor already done (as a copy moved in its link is) ends the wait
  // inline: the same steps as wait_inner without a poll.
  int wait_all() {
    if (count == 0) return 0;
    // The descriptor of count - 1 is the one linked last: the tail.
    PortableDMA2D* last_desc = tail;
    if (failed == 0 && dma::is_done(last_desc)) {
      count = 0;
      tail = &ring[15];
      return 0;
    }
    return wait_inner(ring, 16, last_desc);
  }

  // Slot of the n-th descriptor since the last drain.
  static constexpr uint32_t slot_of(uint32_t n) { return ((n >> 2) & 3) | ((n & 3) << 2); }
  // The slot for the next descriptor (waiting for it once the ring has wrapped);
  // the caller fills it and calls link. Ops that write their own descriptors use these.
  PortableDMA2D* next_slot();
  void link(PortableDMA2D* d);

  uint32_t count;
  PortableDMA2D* tail;
  uint32_t flags;
  uint32_t failed;  // a wait since the last drain saw the engine's error state
  alignas(128) PortableDMA2D ring[16];

 private:
  void enqueue_memcpy_split(void* dst, const void* src, uint32_t len);
  void far_piece(uint64_t dst, uint64_t src, uint32_t ctrl_flags, uint32_t len);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(OverlappedDMABase, count) == 0);
static_assert(offsetof(OverlappedDMABase, tail) == 4);
static_assert(offsetof(OverlappedDMABase, flags) == 8);
static_assert(offsetof(OverlappedDMABase, ring) == 128);
#pragma GCC diagnostic pop

// An overlapped object in the caller's own frame at a 128-byte boundary it
// finds itself: a frame the compiler realigns for an alignas(128) local costs
// a one-descriptor copy about as much as the descriptor's own hand-off.
class OverlappedDMAOnStack {
 public:
  explicit OverlappedDMAOnStack(uint32_t flags = 0) : q_(*new (at_boundary()) OverlappedDMABase(flags)) {}
  ~OverlappedDMAOnStack() { q_.~OverlappedDMABase(); }
  OverlappedDMAOnStack(const OverlappedDMAOnStack&) = delete;
  OverlappedDMAOnStack& operator=(const OverlappedDMAOnStack&) = delete;
  OverlappedDMABase* operator->() { return &q_; }
  OverlappedDMABase& operator*() { return q_; }

 private:
  void* at_boundary() {
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw_) + 127) & ~uintptr_t{127});
  }
  unsigned char raw_[sizeof(OverlappedDMABase) + 127];
  OverlappedDMABase& q_;
};

inline void OverlappedDMABase::link(PortableDMA2D* d) {
  dma_release_barrier_inline(d);
  dmlink(tail, d);
  tail = d;
  ++count;
}

}  // namespace trisk
