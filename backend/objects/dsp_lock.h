#pragma once
// Scoped holder of a zelto::DspMutex: unlocks on every path, exceptions included.
#include "backend/transport/dsp_sync.h"

namespace zelto {

class DspLock {
 public:
  explicit DspLock(DspMutex& m) : m_(m) { m_.lock(); }
  ~DspLock() { m_.unlock(); }
  DspLock(const DspLock&) = delete;
  DspLock& operator=(const DspLock&) = delete;

 private:
  DspMutex& m_;
};

}  // namespace zelto
