#pragma once
// The dispatcher's process-wide tables: the polling contexts of the polling
// method, which message 33 stops, and (with the queue import) the multi-core
// contexts of messages 48 and 51.
#include <cstdint>
#include <map>
#include <memory>

namespace zelto::pexil {

// One priority's polling road; stop closes its queue and joins its thread.
class PollingContext {
 public:
  virtual ~PollingContext() = default;
  virtual void stop() = 0;
};

// Ordered by priority. Filled and stopped under the loaded-graph table's mutex.
using PollingContextTable = std::map<int32_t, std::unique_ptr<PollingContext>>;
PollingContextTable& pollingContextTable();

}  // namespace zelto::pexil
