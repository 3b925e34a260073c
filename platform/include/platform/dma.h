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

// Maps the far (40-bit) range [base, base + size) to host memory at `host`.
// base must have a non-zero byte in bits 32-39, the range must end at or below
// 2^40 and overlap no other far region. Returns 0, or -1 when refused.
int dma_far_map(uint64_t base, void* host, uint32_t size);
// Removes the far region starting at base; -1 when there is none.
int dma_far_unmap(uint64_t base);

#ifdef __cplusplus
}
#endif
