/*
 * Wraps the RTOS mutex, condition variable and signal, each in zeroed heap room taken by the
 * constructor. The mutex is ready once constructed, whereas the condition variable and the signal
 * need init() before use. Operations test the handle first and return an error code when it is
 * null.
 */
#include "backend/transport/dsp_sync.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/os/ormand_log.h"

namespace zelto {

namespace {

// Zeroed heap room for one RTOS object; a failed allocation throws as new does.
template <typename T>
T* zeroed() {
  // Memory from calloc, so it must be released with std::free, as the wrappers do.
  void* p = std::calloc(1, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

DspMutex::DspMutex() : m_mutex(zeroed<fenro_mutex>()) { fenro_mutex_init(m_mutex); }

DspMutex::~DspMutex() { destroy(); }

// Returns 0 for a usable mutex and an error code otherwise, so the callers below can pass a
// nonzero result straight on.
uint32_t DspMutex::isValid() {
  if (m_mutex) return 0;
  OrmandLog::log(1, " <E> exits with %u, undefined m_mutex handle object\n", kDspUndefined);
  return kDspUndefined;
}

uint32_t DspMutex::lock() {
  if (uint32_t r = isValid()) return r;
  fenro_mutex_lock(m_mutex);
  return 0;
}

uint32_t DspMutex::tryLock() {
  if (uint32_t r = isValid()) return r;
  return fenro_mutex_try_lock(m_mutex) == 0 ? 0 : 1;
}

uint32_t DspMutex::unlock() {
  if (uint32_t r = isValid()) return r;
  fenro_mutex_unlock(m_mutex);
  return 0;
}

// Clearing the handle makes a second call harmless, including the destructor's after an explicit
// destroy(); later operations then report an undefined object.
uint32_t DspMutex::destroy() {
  if (m_mutex) {
    fenro_mutex_destroy(m_mutex);
    std::free(m_mutex);
    m_mutex = nullptr;
  }
  return 0;
}

DspCondVar::DspCondVar() : m_cond(zeroed<fenro_cond>()) {}

// Frees the room only: destroy() is the RTOS release.
DspCondVar::~DspCondVar() { std::free(m_cond); }

uint32_t DspCondVar::undefined() {
  OrmandLog::log(1, " <E> exits with %u, undefined condition variable object\n", kDspUndefined);
  return kDspUndefined;
}

uint32_t DspCondVar::init() {
  if (!m_cond) return undefined();
  fenro_cond_init(m_cond);
  return 0;
}

// The RTOS releases the mutex while the thread sleeps and takes it again before returning, so
// guarded state may have changed and must be tested again, as the predicate overload does in its
// loop.
uint32_t DspCondVar::wait(DspMutex& mutex) {
  if (!m_cond) return undefined();
  fenro_cond_wait(m_cond, mutex.nativeHandle());
  return 0;
}

uint32_t DspCondVar::signal() {
  if (!m_cond) return undefined();
  fenro_cond_signal(m_cond);
  return 0;
}

uint32_t DspCondVar::broadcast() {
  if (!m_cond) return undefined();
  fenro_cond_broadcast(m_cond);
  return 0;
}

// The handle stays set here, because the destructor still has to free the room.
uint32_t DspCondVar::destroy() {
  if (!m_cond) return undefined();
  fenro_cond_destroy(m_cond);
  return 0;
}

DspSignal::DspSignal() : m_signal(zeroed<Object>()) {}

DspSignal::~DspSignal() { destroy(); }

int32_t DspSignal::undefined() {
  OrmandLog::log(1, " <E> exits with %u, undefined signal handle object\n", 0xffffffffu);
  return -1;
}

int32_t DspSignal::init() {
  if (!m_signal) return undefined();
  fenro_signal_init(&m_signal->signal);
  return 0;
}

int32_t DspSignal::wait() {
  if (!m_signal) return undefined();
  // Waiting does not reset the bit, so it is cleared afterwards; otherwise the next wait would
  // return at once. Several set() calls before one wait merge into a single event.
  fenro_signal_wait(&m_signal->signal, 1);
  fenro_signal_clear(&m_signal->signal, 1);
  return 0;
}

int32_t DspSignal::waitTimed(uint32_t duration) {
  if (!m_signal) return undefined();
  uint32_t got = 0;
  // `got` is not passed on, so a caller that must know whether the event came has to check its own
  // state.
  fenro_signal_wait_timed(&m_signal->signal, 1, static_cast<uint64_t>(duration), &got);
  fenro_signal_clear(&m_signal->signal, 1);
  return 0;
}

int32_t DspSignal::set() {
  if (!m_signal) return undefined();
  fenro_signal_set(&m_signal->signal, 1);
  return 0;
}

void DspSignal::destroy() {
  if (!m_signal) return;
  fenro_signal_destroy(&m_signal->signal);
  std::free(m_signal);
  m_signal = nullptr;
}

}  // namespace zelto
