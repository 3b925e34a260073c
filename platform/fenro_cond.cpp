#include "platform/fenro_cond.h"

#include <pthread.h>

#include <climits>

#include "platform/fenro_mutex_word.h"

// Like the mutexes: in the object, a sequence word that every signal bumps
// and the count of threads in a wait, so a signal nobody waits for makes no
// kernel call. The race checkers' build keeps a host condition on the heap.

static_assert(sizeof(fenro_cond) == 16, "the RTOS condition object is 16 bytes");

namespace {
constexpr uint32_t kMagic = 0x434f4e44u;

bool live(const fenro_cond* c) { return c && c->magic == kMagic; }

#if !defined(ZP_RACE_CHECK_MARKS)
uint32_t* sequence(fenro_cond* c) { return &c->reserved[0]; }
uint32_t* waiters(fenro_cond* c) { return &c->reserved[1]; }

int notify(fenro_cond* c, int n) {
  // Both words change by locked instructions, which have one order: a waiter
  // counted before this bump is woken; one counted after it reads the new
  // sequence and waits for the next signal.
  __atomic_add_fetch(sequence(c), 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(waiters(c), __ATOMIC_SEQ_CST) != 0) zp_platform::word_wake(sequence(c), n);
  return 0;
}
#else
pthread_cond_t* host(fenro_cond* c) { return static_cast<pthread_cond_t*>(c->impl); }
#endif
}  // namespace

extern "C" int fenro_cond_init(fenro_cond* c) {
  if (!c || c->magic == kMagic) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  c->impl = nullptr;
  __atomic_store_n(sequence(c), 0, __ATOMIC_RELEASE);
  __atomic_store_n(waiters(c), 0, __ATOMIC_RELEASE);
#else
  auto* p = new pthread_cond_t;
  pthread_cond_init(p, nullptr);
  c->impl = p;
#endif
  c->magic = kMagic;
  return 0;
}

extern "C" int fenro_cond_wait(fenro_cond* c, fenro_mutex* m) {
  if (!live(c) || !zp_platform::mutex_live(m)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  __atomic_add_fetch(waiters(c), 1, __ATOMIC_SEQ_CST);
  const uint32_t seen = __atomic_load_n(sequence(c), __ATOMIC_SEQ_CST);
  zp_platform::word_unlock(zp_platform::mutex_word(m));
  // Returns at once when a signal came after `seen` was read.
  zp_platform::word_sleep(sequence(c), seen);
  __atomic_sub_fetch(waiters(c), 1, __ATOMIC_SEQ_CST);
  zp_platform::word_lock(zp_platform::mutex_word(m));
  return 0;
#else
  return pthread_cond_wait(host(c), static_cast<pthread_mutex_t*>(m->impl));
#endif
}

extern "C" int fenro_cond_signal(fenro_cond* c) {
  if (!live(c)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  return notify(c, 1);
#else
  return pthread_cond_signal(host(c));
#endif
}

extern "C" int fenro_cond_broadcast(fenro_cond* c) {
  if (!live(c)) return -1;
#if !defined(ZP_RACE_CHECK_MARKS)
  return notify(c, INT_MAX);
#else
  return pthread_cond_broadcast(host(c));
#endif
}

extern "C" int fenro_cond_destroy(fenro_cond* c) {
  if (!live(c)) return -1;
#if defined(ZP_RACE_CHECK_MARKS)
  pthread_cond_destroy(host(c));
  delete host(c);
#endif
  c->impl = nullptr;
  c->magic = 0;
  return 0;
}
