#include "nn_futex.h"

#include <algorithm>

#include "engine/os/sync_atomic.h"
#include "platform/fenro_futex.h"
#include "platform/fenro_thread.h"

using namespace nn_sync;

namespace {

constexpr uint32_t kSemCountMask = 0xFFFF;
constexpr uint32_t kSemSleeper = 0x10000;

volatile int* futex_word(uint32_t* w) { return reinterpret_cast<volatile int*>(w); }

void futex_wait(uint32_t* w, uint32_t expected) { fenro_futex_wait(futex_word(w), static_cast<int>(expected)); }
void futex_wake(uint32_t* w, uint32_t n) { fenro_futex_wake(futex_word(w), static_cast<int>(n)); }

// The mutex's contended ends, out of line: a call into the RTOS goes through
// the procedure table, whose base register the uncontended paths then need
// not set up.
__attribute__((noinline)) void lock_contended(nn_mutex* m) {
  // Every contender marks the word 2, so the holder's unlock always wakes one;
  // the winner leaves 2 behind, which costs at most one spare wake-up.
  while (nn_word_exchange(m, 2) != 0) futex_wait(m, 2);
}

__attribute__((noinline)) void wake_one(nn_mutex* m) { futex_wake(m, 1); }

}  // namespace

// ---- mutex ----

extern "C" void nn_mutex_lock_fastpath(nn_mutex* m) {
  uint32_t expected = 0;
  if (!nn_word_cas(m, expected, 1)) lock_contended(m);
  NN_HAPPENS_AFTER(m);
}

extern "C" void nn_mutex_lock_slowpath(nn_mutex* m) {
  lock_contended(m);
  NN_HAPPENS_AFTER(m);
}

extern "C" void nn_mutex_unlock_fastpath(nn_mutex* m) {
  NN_HAPPENS_BEFORE(m);
  // One exchange answers both cases: a locked exchange is cheaper than a
  // compare-exchange, and the old value says whether anyone may sleep.
  if (nn_word_exchange(m, 0) > 1) wake_one(m);
}

extern "C" void nn_mutex_unlock_slowpath(nn_mutex* m) {
  NN_HAPPENS_BEFORE(m);
  if (nn_word_exchange(m, 0) > 1) wake_one(m);
}

extern "C" int nn_mutex_trylock_fastpath(nn_mutex* m) {
  uint32_t expected = 0;
  if (!nn_word_cas(m, expected, 1)) return 1;
  NN_HAPPENS_AFTER(m);
  return 0;
}

// ---- semaphore ----

extern "C" uint64_t nn_sem_add_fastpath(nn_sem* s, uint32_t n, uint32_t a, uint32_t b) {
  NN_HAPPENS_BEFORE(s);
  uint32_t old = nn_word_load(s);
  for (;;) {
    if (old >> 16) {
      nn_sem_add_slowpath(s, n);
      break;
    }
    if (nn_word_cas(s, old, old + n)) break;
  }
  return pair(a, b);
}

extern "C" uint64_t nn_sem_add_fastpath_withret(nn_sem* s, uint32_t n, uint32_t a, uint32_t b) {
  return nn_sem_add_fastpath(s, n, a, b);
}

extern "C" void nn_sem_add_slowpath(nn_sem* s, uint32_t n) {
  NN_HAPPENS_BEFORE(s);
  // Several sleepers are woken at once to save futex calls when many queue;
  // each one re-checks the count.
  if (nn_word_add_fetch(s, n) >> 16) futex_wake(s, std::max<uint32_t>(n, 4));
}

extern "C" void nn_sem_sub_fastpath(nn_sem* s, uint32_t n) {
  uint32_t old = nn_word_load(s);
  for (;;) {
    if ((old & kSemCountMask) < (n & kSemCountMask)) {
      nn_sem_sub_slowpath(s, static_cast<int32_t>(n));
      return;
    }
    if (nn_word_cas(s, old, old - n)) break;
  }
  NN_HAPPENS_AFTER(s);
}

extern "C" void nn_sem_sub_slowpath(nn_sem* s, int32_t n) {
  if (n <= 0) return;
  uint32_t owed = static_cast<uint32_t>(n);
  while (owed > 0) {
    uint32_t v = nn_word_load(s);
    if (v & kSemCountMask) {
      uint32_t take = std::min(owed, v & kSemCountMask);
      if (nn_word_cas(s, v, v - take)) owed -= take;
      continue;
    }
    // Nothing there: sleep as a registered sleeper, so adders know to wake us.
    if (!nn_word_cas(s, v, v + kSemSleeper)) continue;
    uint32_t cur = v + kSemSleeper;
    futex_wait(s, cur);
    cur = nn_word_load(s);
    for (;;) {
      if ((cur & kSemCountMask) == 0) {
        futex_wait(s, cur);
        cur = nn_word_load(s);
        continue;
      }
      // Take one unit and stop being a sleeper in one step.
      if (nn_word_cas(s, cur, cur - kSemSleeper - 1)) break;
    }
    --owed;
  }
  NN_HAPPENS_AFTER(s);
}

// ---- barrier ----

extern "C" int nn_barrier_wait(nn_barrier* b) {
  if (!b || !b->state) return 1;
  nn_barrier_state* st = b->state;
  uint32_t* w = &st->word;
  NN_HAPPENS_BEFORE(w);
  uint32_t old = nn_word_load(w);
  for (;;) {
    uint32_t total = __atomic_load_n(&st->total, __ATOMIC_RELAXED);
    if ((old & 0xFFFF) == 1) {
      // Last arrival: next generation, and the count back to total.
      uint32_t next = (((old >> 16) + 1) << 16) | total;
      if (nn_word_cas(w, old, next)) {
        futex_wake(w, total);
        break;
      }
      continue;
    }
    if (!nn_word_cas(w, old, old - 1)) continue;
    uint32_t gen = old >> 16;
    uint32_t cur = old - 1;
    bool spin = __atomic_load_n(&st->spin, __ATOMIC_RELAXED) != 0;
    // Spinning waiters give their processor up every 16th pause, so that a
    // last arrival sharing it is not starved.
    unsigned spins = 0;
    while ((cur >> 16) == gen) {
      if (!spin) {
        futex_wait(w, cur);
      } else if (++spins % 16 == 0) {
        fenro_thread_yield();
      } else {
        pause255();
      }
      cur = nn_word_load(w);
    }
    break;
  }
  NN_HAPPENS_AFTER(w);
  return 0;
}

extern "C" void nn_os_cpu_powernap(void) {
  pause255();
  pause255();
}
