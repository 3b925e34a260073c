#include "platform/fenro_cond.h"

#include <pthread.h>

// Like the mutexes: the host condition variable lives on the heap.

static_assert(sizeof(fenro_cond) == 16, "the RTOS condition object is 16 bytes");

namespace {
constexpr uint32_t kMagic = 0x434f4e44u;
constexpr uint32_t kMutexMagic = 0x4d555458u;  // fenro_mutex.cpp

pthread_cond_t* host(fenro_cond* c) {
  return c && c->magic == kMagic ? static_cast<pthread_cond_t*>(c->impl) : nullptr;
}
}  // namespace

extern "C" int fenro_cond_init(fenro_cond* c) {
  if (!c || c->magic == kMagic) return -1;
  auto* p = new pthread_cond_t;
  pthread_cond_init(p, nullptr);
  c->impl = p;
  c->magic = kMagic;
  return 0;
}

extern "C" int fenro_cond_wait(fenro_cond* c, fenro_mutex* m) {
  pthread_cond_t* p = host(c);
  if (!p || !m || m->magic != kMutexMagic) return -1;
  return pthread_cond_wait(p, static_cast<pthread_mutex_t*>(m->impl));
}

extern "C" int fenro_cond_signal(fenro_cond* c) {
  pthread_cond_t* p = host(c);
  return p ? pthread_cond_signal(p) : -1;
}

extern "C" int fenro_cond_broadcast(fenro_cond* c) {
  pthread_cond_t* p = host(c);
  return p ? pthread_cond_broadcast(p) : -1;
}

extern "C" int fenro_cond_destroy(fenro_cond* c) {
  pthread_cond_t* p = host(c);
  if (!p) return -1;
  pthread_cond_destroy(p);
  delete p;
  c->impl = nullptr;
  c->magic = 0;
  return 0;
}
