#pragma once
// The backend's mutex, condition variable and one-bit event over the RTOS
// objects. Each wrapper owns one heap RTOS object; a null handle is an
// undefined object, whose operations log and return an error code instead of
// reaching the RTOS.
#include <cstdint>

#include "platform/fenro_cond.h"
#include "platform/fenro_mutex.h"
#include "platform/fenro_signal.h"

namespace zelto {

// Result of the mutex, condition-variable and thread wrappers for an undefined object.
constexpr uint32_t kDspUndefined = 0x7fffffff;

class DspMutex {
 public:
  DspMutex();
  ~DspMutex();
  DspMutex(const DspMutex&) = delete;
  DspMutex& operator=(const DspMutex&) = delete;

  uint32_t isValid();
  uint32_t lock();
  // 0 when taken, 1 when held elsewhere.
  uint32_t tryLock();
  uint32_t unlock();
  fenro_mutex* nativeHandle() { return m_mutex; }
  uint32_t destroy();

 private:
  fenro_mutex* m_mutex;
};

// Lifecycle: construct, init, use, destroy, destruct.
class DspCondVar {
 public:
  DspCondVar();
  ~DspCondVar();
  DspCondVar(const DspCondVar&) = delete;
  DspCondVar& operator=(const DspCondVar&) = delete;

  uint32_t init();
  // The mutex is locked by the caller.
  uint32_t wait(DspMutex& mutex);
  // Waits until pred() holds; pred is evaluated with the mutex held.
  template <typename Pred>
  uint32_t wait(DspMutex& mutex, Pred pred) {
    if (uint32_t r = mutex.isValid()) return r;
    while (!pred()) {
      uint32_t r = wait(mutex);
      if (r != 0) return r;
    }
    return 0;
  }
  uint32_t signal();
  uint32_t broadcast();
  uint32_t destroy();

 private:
  uint32_t undefined();
  fenro_cond* m_cond;
};

// Bit 0 of the RTOS signal as an auto-clearing event.
class DspSignal {
 public:
  DspSignal();
  ~DspSignal();
  DspSignal(const DspSignal&) = delete;
  DspSignal& operator=(const DspSignal&) = delete;

  int32_t init();
  int32_t wait();
  // Waits at most `duration` microseconds; 0 whether the event came or not.
  int32_t waitTimed(uint32_t duration);
  int32_t set();
  void destroy();

 private:
  int32_t undefined();
  // 16 bytes, as the RTOS object; the stand-in's record uses the first 8.
  struct alignas(8) Object {
    fenro_signal signal;
    uint32_t reserved[2];
  };
  static_assert(sizeof(Object) == 16);
  Object* m_signal;
};

}  // namespace zelto
