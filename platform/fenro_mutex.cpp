#include "platform/fenro_mutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fenro_mutex_word.h"

// The RTOS object is 16 bytes. The mutex is one futex word in it (0 free,
// 1 held, 2 held with possible sleepers): taking it free is one locked
// exchange, giving it back one more, and the kernel is called only under
// contention. The race checkers' build keeps a host mutex on the heap: they
// do not see ordering through atomic instructions.

static_assert(sizeof(fenro_mutex) == 16, "the RTOS mutex object is 16 bytes");

namespace {
constexpr uint32_t kMagic = 0x4d555458u;

bool live(const fenro_mutex* m) { return m && m->magic == kMagic; }

#if defined(ZP_RACE_CHECK_MARKS)
pthread_mutex_t* host(fenro_mutex* m) { return static_cast<pthread_mutex_t*>(m->impl); }
#endif
}  // namespace

namespace zp_platform {

bool mutex_live(const fenro_mutex* m) { return live(m); }

// Not the RTOS futex calls of fenro_futex.cpp: what those are asked is
// counted for the futex tests, and these are the mutexes' own.
void word_sleep(uint32_t* word, uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void word_wake(uint32_t* word, int n) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0); }

}  // namespace zp_platform

namespace {
// The contended ends, out of line: the uncontended paths then need no base
// register for calls through the procedure table.
__attribute__((noinline)) void lock_contended(uint32_t* w) {
  // Every contender marks the word 2, so the holder's unlock always wakes one.
  while (__atomic_exchange_n(w, 2, __ATOMIC_ACQUIRE) != 0) zp_platform::word_sleep(w, 2);
}

__attribute__((noinline)) void wake_one(uint32_t* w) { zp_platform::word_wake(w, 1); }

inline void lock_inline(uint32_t* w) {
  uint32_t free_word = 0;
  if (!__atomic_compare_exchange_n(w, &free_word, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) lock_contended(w);
}

inline void unlock_inline(uint32_t* w) {
  if (__atomic_exchange_n(w, 0, __ATOMIC_RELEASE) > 1) wake_one(w);
}
}  // namespace

namespace zp_platform {
void word_lock(uint32_t* w) { lock_inline(w); }
void word_unlock(uint32_t* w) { unlock_inline(w); }
}  // namespace zp_platform

using zp_platform::mutex_word;

extern "C" int fenro_mutex_init(fenro_mutex* m) {
  if (!m || m->magic == kMagic) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  m->impl = nullptr;
  __atomic_store_n(mutex_word(m), 0, __ATOMIC_RELEASE);
#else
  auto* p = new pthread_mutex_t;
  pthread_mutex_init(p, nullptr);
  m->impl = p;
#endif
  m->magic = kMagic;
  return 0;
}

extern "C" int fenro_mutex_lock(fenro_mutex* m) {
  if (!live(m)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  lock_inline(mutex_word(m));
  return 0;
#else
  return pthread_mutex_lock(host(m));
#endif
}

extern "C" int fenro_mutex_try_lock(fenro_mutex* m) {
  if (!live(m)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  uint32_t free_word = 0;
  return __atomic_compare_exchange_n(mutex_word(m), &free_word, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? 0 : 1;
#else
  return pthread_mutex_trylock(host(m)) == 0 ? 0 : 1;
#endif
}

extern "C" int fenro_mutex_unlock(fenro_mutex* m) {
  if (!live(m)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  unlock_inline(mutex_word(m));
  return 0;
#else
  return pthread_mutex_unlock(host(m));
#endif
}

extern "C" int fenro_mutex_destroy(fenro_mutex* m) {
  if (!live(m)) return -1;
#if defined(ZP_RACE_CHECK_MARKS)
  pthread_mutex_destroy(host(m));
  delete host(m);
#endif
  m->impl = nullptr;
  m->magic = 0;
  return 0;
}
