#pragma once
// Futex-based synchronisation in plain 32-bit words: a lock, a counting
// semaphore, a bounded pipe of 16-byte items and a reusable barrier.
//
// Each operation settles the uncontended case in a few atomic instructions and
// sleeps in the RTOS futex calls only under contention. The primitives have no
// init or destroy calls: their creators write the initial words directly
// (mutex 0, semaphore count, pipe fields, barrier word = total). They may be
// copied only while nobody uses them.
#include <stdint.h>

#include "zp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 free, 1 locked, 2 locked with possible sleepers. Not recursive, no owner:
// any thread may unlock.
typedef uint32_t nn_mutex;

// Bits 0-15: units available (must stay below 65,536); bits 16-31: sleepers.
typedef uint32_t nn_sem;

// Bounded ring of 16-byte items. Create with items 0, read_idx 0, space =
// capacity, writer_lock 0, write_idx 0, recv_lock 0, buffer = capacity * 16
// bytes, capacity > 0 and below 65,536.
typedef struct __attribute__((aligned(8))) nn_pipe {
  nn_sem items;          // filled slots; pairs with read_idx for one 64-bit update
  uint32_t read_idx;     // slot of the next item to receive
  nn_sem space;          // free slots; pairs with writer_lock for one 64-bit update
  nn_mutex writer_lock;  // serialises senders
  uint32_t write_idx;    // slot of the next item to send
  nn_mutex recv_lock;    // serialises the receivers' claim of a slot; 0 when idle
  void* buffer;          // capacity * 16 bytes
  int32_t capacity;      // number of slots
} nn_pipe;

// A barrier's state. word: bits 0-15 the arrivals still expected in this cycle,
// bits 16-31 the generation. total: participants per cycle. spin: non-zero makes
// waiters poll instead of sleeping. Start with word = total.
typedef struct nn_barrier_state {
  uint32_t word;
  uint16_t total;
  int16_t spin;
} nn_barrier_state;

// A barrier normally points `state` at its own `own`; it may instead point at a
// state held elsewhere, and then only `state` is read.
typedef struct nn_barrier {
  nn_barrier_state own;
  nn_barrier_state* state;
} nn_barrier;

ZP_EXPORT void nn_mutex_lock_fastpath(nn_mutex* m);
ZP_EXPORT void nn_mutex_unlock_fastpath(nn_mutex* m);
// 0 when the lock was taken, 1 when it was busy; never waits.
ZP_EXPORT int nn_mutex_trylock_fastpath(nn_mutex* m);
ZP_EXPORT void nn_mutex_lock_slowpath(nn_mutex* m);
ZP_EXPORT void nn_mutex_unlock_slowpath(nn_mutex* m);

// Adds n units and returns (b << 32) | a unchanged, so a caller can end in this
// call and still return a value. The _withret name is the same operation.
ZP_EXPORT uint64_t nn_sem_add_fastpath(nn_sem* s, uint32_t n, uint32_t a, uint32_t b);
ZP_EXPORT uint64_t nn_sem_add_fastpath_withret(nn_sem* s, uint32_t n, uint32_t a, uint32_t b);
ZP_EXPORT void nn_sem_add_slowpath(nn_sem* s, uint32_t n);
// Returns when n units were taken (sleeps as needed).
ZP_EXPORT void nn_sem_sub_fastpath(nn_sem* s, uint32_t n);
// n <= 0 does nothing.
ZP_EXPORT void nn_sem_sub_slowpath(nn_sem* s, int32_t n);

// Returns when all n items (16 bytes each) are in the pipe; n = 0 returns at once.
// Items of one sender are received in the order sent.
ZP_EXPORT void nn_pipe_send_multi_fastpath(nn_pipe* p, const void* items, uint32_t n);
ZP_EXPORT void nn_pipe_send_multi_slowpath(nn_pipe* p, const void* items, uint32_t n);
// Returns with one item copied to `item` (16 bytes); each item goes to exactly
// one receiver.
ZP_EXPORT void nn_pipe_recv_fastpath(nn_pipe* p, void* item);
ZP_EXPORT void nn_pipe_recv_slowpath(nn_pipe* p, void* item);

// 1 when the record or its state pointer is null (nothing done), else 0 once
// every participant of the cycle has arrived.
ZP_EXPORT int nn_barrier_wait(nn_barrier* b);

// Pauses the calling hardware thread briefly; changes no state.
ZP_EXPORT void nn_os_cpu_powernap(void);

#ifdef __cplusplus
}

// Holds an nn_mutex for a scope.
class NnMutexGuard {
 public:
  explicit NnMutexGuard(nn_mutex& m) : m_(m) { nn_mutex_lock_fastpath(&m_); }
  ~NnMutexGuard() { nn_mutex_unlock_fastpath(&m_); }
  NnMutexGuard(const NnMutexGuard&) = delete;
  NnMutexGuard& operator=(const NnMutexGuard&) = delete;

 private:
  nn_mutex& m_;
};

// Lock of a VTCM context group.
template <bool Futex>
class VtcmCtxMutex;

template <>
class VtcmCtxMutex<true> {
 public:
  void lock() { nn_mutex_lock_fastpath(&m_); }
  void unlock() { nn_mutex_unlock_fastpath(&m_); }

 private:
  nn_mutex m_ = 0;
};
#endif
