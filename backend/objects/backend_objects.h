#pragma once
// The backend objects the provider's registries own. Their contents come with
// the code that builds and uses them; here they have their identity and the
// synchronisation members the registries rely on.
#include <cstdint>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_signal.h"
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

}  // namespace zelto::pexil::object
