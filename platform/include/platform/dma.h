#pragma once
// The DSP's user-mode DMA engine: the instructions the engine uses to drive it,
// and how this stand-in reaches memory.
//
// The engine walks a chain of descriptors in link order on its own thread and
// moves the bytes each one names. Descriptor words (32-bit, little-endian):
//   word 0  next-descriptor link (written by dmlink)
//   word 1  bits 0-23 length (1-D) or destination stride (2-D); bits 24-25 kind
//           (0 one-dimensional, 1 two-dimensional); bits 26-30 cache and ordering
//           hints (ignored here); bit 31 done, set by the engine
//   word 2  source address, word 3 destination address (bits 0-31)
//   2-D only: word 4 bits 0-3 mode (9 near, 10 far), bits 8-15 source address
//           bits 32-39 and bits 16-23 destination address bits 32-39 (far mode);
//           word 5 bits 0-23 row width, bits 24-31 row count bits 0-7;
//           word 6 bits 0-7 row count bits 8-15, bits 8-31 source stride
//
// Addresses. This is a 32-bit image: a 32-bit descriptor address is the host
// pointer of the same value. The zero page is never reachable. A 40-bit address
// with bits 32-39 non-zero is reachable only inside a far region registered with
// dma_far_map, which maps the region's 40-bit base to host memory; a transfer
// must lie inside one region (or inside the 32-bit space) as a whole.
//
// A descriptor the engine cannot execute (unknown kind, unknown 2-D mode, an
// address range it cannot reach, or a fault a test injected) puts the engine in
// its error state: that descriptor is not marked done, the rest of the chain is
// dropped and later links are ignored. The state is sticky, as on the device;
// only the test control (test_dma.h) clears it.
//
// One engine serves the whole process; chains linked from several threads are
// executed in the order their descriptors were linked (links made at the same
// moment on two threads have no order between them). A short copy linked to an
// idle engine is moved within dmlink, by the linking thread, as the device's
// per-thread engine queue starts it at once.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// dm0, the engine status word that dmpoll returns.
enum {
  DM0_STATE_MASK = 0x3,
  DM0_STATE_IDLE = 0,
  DM0_STATE_RUNNING = 1,
  DM0_STATE_ERROR = 2,
  // Bits 4-7: why the engine stopped, in the error state.
  DM0_CAUSE_SHIFT = 4,
  DM0_CAUSE_MASK = 0xF0,
  DM0_CAUSE_BAD_KIND = 1,
  DM0_CAUSE_BAD_MODE = 2,
  DM0_CAUSE_UNREACHABLE = 3,
  DM0_CAUSE_INJECTED = 4,
};

// Appends `desc` to the engine's chain behind `tail` (the descriptor linked
// before it; its link word receives desc's address). A null tail links nothing
// in front. The engine starts on `desc` when it reaches it.
void dmlink(void* tail, void* desc);

// The engine status word (dm0). While the engine runs, it first waits (briefly)
// for the engine to complete a descriptor, as polling loops call it.
uint32_t dmpoll(void);

// Release barrier on a filled descriptor, issued before it is linked.
void dma_release_barrier(const void* desc);

// Word 1 of a descriptor, as the engine last wrote it. On the device this is a
// plain load of descriptor memory; here the engine runs on a host thread, so the
// load goes through the stand-in to be ordered with the engine's done-bit write
// (and the bytes it moved before it).
uint32_t dmdesc_status(const void* desc);

// The two above as callers compile them in, as the device's own instructions
// would be: the barrier is a release fence, and the load of word 1 an acquire
// load (the stand-in writes the done bit with release order after the bytes).
// The race checkers' build keeps the calls, whose ordering they can see.
static inline void dma_release_barrier_inline(const void* desc) {
#if defined(ZP_RACE_CHECK_MARKS)
  dma_release_barrier(desc);
#else
  (void)desc;
  __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}
static inline uint32_t dmdesc_status_inline(const void* desc) {
#if defined(ZP_RACE_CHECK_MARKS)
  return dmdesc_status(desc);
#else
  return __atomic_load_n(&((const uint32_t*)desc)[1], __ATOMIC_ACQUIRE);
#endif
}

// The idle road, as callers compile it in (dmlink_inline). The engine
// publishes under its lock, with release order, whether a link may move a
// short copy at once (nothing queued or in execution, no error state, no step
// budget or delay, no pending injected fault), and counts the start records it
// has written; each thread counts the copies it moved on that road in a lane of
// its own, given by its first dmlink.
typedef struct zp_dma_road {
  uint32_t idle;    // non-zero: a link may move its copy without the lock
  uint32_t starts;  // start records written (the test control reads them)
} zp_dma_road_t;
typedef struct zp_dma_lane {
  uint32_t completed;  // copies this thread moved on the idle road (wraps: carry)
  struct zp_dma_lane* next_free;
} zp_dma_lane_t;
extern zp_dma_road_t zp_dma_road;
// __thread, not thread_local: no wrapper call to read it.
extern __thread zp_dma_lane_t* zp_dma_lane;
enum { ZP_DMA_START_RECORDS = 4096 };
// A lane's 32-bit count wrapped: its 2^32 go to the engine's total.
void zp_dma_lane_carry(void);

// The idle road's copy of a short range: blocks of four 16-byte vectors,
// the last block ending at the range's end (over the one before it when the
// length is no multiple of 64), with no call; under 64 bytes and above 4 KiB,
// memcpy. The loop keeps three values (the source, the end, the distance to
// the destination), so that the caller's own values stay in registers. The
// two ranges are disjoint.
typedef unsigned char zp_dma_v16 __attribute__((vector_size(16), aligned(1), may_alias));
static inline __attribute__((always_inline)) void zp_dma_move64(const unsigned char* s, uintptr_t to_dst) {
  const zp_dma_v16 a = *(const zp_dma_v16*)s, b = *(const zp_dma_v16*)(s + 16), c = *(const zp_dma_v16*)(s + 32),
                   e = *(const zp_dma_v16*)(s + 48);
  unsigned char* const d = (unsigned char*)((uintptr_t)s + to_dst);
  *(zp_dma_v16*)d = a;
  *(zp_dma_v16*)(d + 16) = b;
  *(zp_dma_v16*)(d + 32) = c;
  *(zp_dma_v16*)(d + 48) = e;
}
static inline __attribute__((always_inline)) void zp_dma_move_short(uint32_t dst, uint32_t src, uint32_t len) {
  const unsigned char* s = (const unsigned char*)(uintptr_t)src;
  if (len < 64 || len > 4096) {
    __builtin_memcpy((void*)(uintptr_t)dst, s, len);
    return;
  }
  const uintptr_t to_dst = (uintptr_t)dst - (uintptr_t)src;
  const unsigned char* const last = s + len - 64;
  for (; s < last; s += 64) zp_dma_move64(s, to_dst);
  zp_dma_move64(last, to_dst);
}

// The idle road of dmlink_inline_1d for a caller that has not stored desc's
// words: a 1-D copy (word 1 ctrl, source src, destination dst) of 1 byte up
// to 64 KiB between disjoint ranges of the 32-bit space above the zero page,
// linked to the idle engine by a thread that has linked before. Returns 1 when
// it moved the copy: tail's link word holds desc (a null tail links nothing),
// word 1 of desc holds ctrl with the done bit, stored (release) after the
// bytes, and the copy is counted. Returns 0, having written nothing, for
// dmlink: the caller then stores the words and links desc there. The race
// checkers' build always returns 0.
static inline __attribute__((always_inline)) int dmlink_idle_1d(void* tail, void* desc, uint32_t ctrl, uint32_t src,
                                                                uint32_t dst) {
#if !defined(ZP_RACE_CHECK_MARKS)
  uint32_t* const d = (uint32_t*)desc;
  const uint32_t len = ctrl & 0xFFFF;
  // Kind 0 and under 64 KiB in one test; both ranges above the zero page and
  // at or below 2^32; disjoint.
  const uint32_t room = (uint32_t)(0u - 4096u) - len;
  if ((ctrl & 0x03FF0000u) == 0 && len != 0 && src - 4096u <= room && dst - 4096u <= room && dst - src >= len &&
      src - dst >= len && __builtin_expect(__atomic_load_n(&zp_dma_road.idle, __ATOMIC_ACQUIRE) != 0, 1) &&
      __atomic_load_n(&zp_dma_road.starts, __ATOMIC_RELAXED) >= ZP_DMA_START_RECORDS) {
    zp_dma_lane_t* const lane = zp_dma_lane;
    if (__builtin_expect(lane != 0, 1)) {
      if (tail) ((uint32_t*)tail)[0] = (uint32_t)(uintptr_t)desc;
      zp_dma_move_short(dst, src, len);
      __atomic_store_n(&d[1], ctrl | 0x80000000u, __ATOMIC_RELEASE);
      const uint32_t n = __atomic_load_n(&lane->completed, __ATOMIC_RELAXED) + 1;
      __atomic_store_n(&lane->completed, n, __ATOMIC_RELAXED);
      if (__builtin_expect(n == 0, 0)) zp_dma_lane_carry();
      return 1;
    }
  }
#else
  (void)tail, (void)desc, (void)ctrl, (void)src, (void)dst;
#endif
  return 0;
}

// dmlink as the device's one instruction: a 1-D copy of 1 byte up to 64 KiB
// between disjoint ranges of the 32-bit space above the zero page, linked to
// the idle engine by a thread that has linked before, is moved here, and its
// done bit set (release) after the bytes. Everything else (a busy engine, long,
// 2-D or overlapping copies, the paced and error modes, the start record's
// first entries, a thread's first link, the race checkers' build) is dmlink's.
// Link order is dmlink's: the flag is clear while anything is queued or runs.
// dmlink_inline_1d is the same for a caller that passes words 1-3 it has just
// stored in desc (ctrl, src, dst): they need not be read back.
static inline __attribute__((always_inline)) void dmlink_inline_1d(void* tail, void* desc, uint32_t ctrl,
                                                                   uint32_t src, uint32_t dst) {
  if (!dmlink_idle_1d(tail, desc, ctrl, src, dst)) dmlink(tail, desc);
}
static inline __attribute__((always_inline)) void dmlink_inline(void* tail, void* desc) {
  const uint32_t* const d = (const uint32_t*)desc;
  dmlink_inline_1d(tail, desc, d[1], d[2], d[3]);
}

// Maps the far (40-bit) range [base, base + size) to host memory at `host`.
// base must have a non-zero byte in bits 32-39, the range must end at or below
// 2^40 and overlap no other far region. Returns 0, or -1 when refused.
int dma_far_map(uint64_t base, void* host, uint32_t size);
// Removes the far region starting at base; -1 when there is none.
int dma_far_unmap(uint64_t base);

#ifdef __cplusplus
}
#endif
