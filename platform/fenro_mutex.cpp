#include "platform/fenro_mutex.h"

#include <pthread.h>

// The RTOS object is 16 bytes, a host mutex is larger: init puts one on the
// heap and the object holds its address.

static_assert(sizeof(fenro_mutex) == 16, "the RTOS mutex object is 16 bytes");

namespace {
constexpr uint32_t kMagic = 0x4d555458u;

pthread_mutex_t* host(fenro_mutex* m) {
  return m && m->magic == kMagic ? static_cast<pthread_mutex_t*>(m->impl) : nullptr;
}
}  // namespace

extern "C" int fenro_mutex_init(fenro_mutex* m) {
  if (!m || m->magic == kMagic) return -1;
  auto* p = new pthread_mutex_t;
  pthread_mutex_init(p, nullptr);
  m->impl = p;
  m->magic = kMagic;
  return 0;
}

extern "C" int fenro_mutex_lock(fenro_mutex* m) {
  pthread_mutex_t* p = host(m);
  return p ? pthread_mutex_lock(p) : -1;
}

extern "C" int fenro_mutex_try_lock(fenro_mutex* m) {
  pthread_mutex_t* p = host(m);
  if (!p) return -1;
  return pthread_mutex_trylock(p) == 0 ? 0 : 1;
}

extern "C" int fenro_mutex_unlock(fenro_mutex* m) {
  pthread_mutex_t* p = host(m);
  return p ? pthread_mutex_unlock(p) : -1;
}

extern "C" int fenro_mutex_destroy(fenro_mutex* m) {
  pthread_mutex_t* p = host(m);
  if (!p) return -1;
  pthread_mutex_destroy(p);
  delete p;
  m->impl = nullptr;
  m->magic = 0;
  return 0;
}
