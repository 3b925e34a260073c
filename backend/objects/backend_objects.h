#pragma once
// The backend objects the provider's registries own. Their contents come with
// the code that builds and uses them; here they have their identity and the
// synchronisation members the registries rely on.
#include <cstdint>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil::object {

// A waiter of the signal manager.
class SignalEntry {
 public:
  SignalEntry() { cond.init(); }
  ~SignalEntry() {
    mutex.destroy();
    cond.destroy();
  }
  SignalEntry(const SignalEntry&) = delete;
  SignalEntry& operator=(const SignalEntry&) = delete;

  DspMutex mutex;
  DspCondVar cond;
};

// A pending asynchronous execution signal.
class PexilSignal {
 public:
  PexilSignal() {
    cond[0].init();
    cond[1].init();
    event.init();
  }
  ~PexilSignal() {
    for (auto& m : mutex) m.destroy();
    cond[0].destroy();
    cond[1].destroy();
  }
  PexilSignal(const PexilSignal&) = delete;
  PexilSignal& operator=(const PexilSignal&) = delete;

  DspMutex mutex[4];
  DspCondVar cond[2];
  DspSignal event;
};

}  // namespace zelto::pexil::object
