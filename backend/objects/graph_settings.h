#pragma once
// The effective value of a graph option. For 44 graph options the graph's own
// store, the store of the context that holds the graph and the store of the
// device the context runs on are consulted: an OVERRIDE at any level beats
// every DEFAULT, and among equals the graph comes before its context and the
// context before its device.
#include <cstddef>
#include <cstdint>
#include <map>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/settings_store.h"
#include "backend/transport/dsp_sync.h"

namespace zelto::pexil {

// Result of a graph option that is not one of the consolidated ones.
inline constexpr uint64_t kGraphOptionRefused = 6000;
// Counterpart entries that stand for "none at this level".
inline constexpr uint32_t kNoContextCounterpart = 36;
inline constexpr uint32_t kNoDeviceCounterpart = 13;

struct GraphSettingCounterpart {
  uint32_t contextEntry;  // kNoContextCounterpart: none
  uint32_t deviceEntry;   // kNoDeviceCounterpart: none
};

// Graph option -> its context and device entries; built once, on first use.
const std::map<size_t, GraphSettingCounterpart>& graphSettingCounterparts();

// What consolidation reads of a graph, its context and its device. The
// context's code holds the context mutex around every access to the context's
// store, and so does consolidation (the mutex before the store's own lock).
struct GraphSettingSources {
  const GraphPexilSettings& graph;
  const ContextPexilSettings& context;
  DspMutex& contextMutex;
  const DevicePexilSettings& device;
};

// The view of a graph, the context that holds it and the device it runs on.
inline GraphSettingSources graphSettingSources(const object::PexilGraph& graph, object::PexilContext& context,
                                               const object::PexilDevice& device) {
  return {graph.settings(), context.settings(), context.mutex(), device.settings()};
}

struct ConsolidatedGraphSetting {
  uint64_t status = 0;  // 0 or kGraphOptionRefused
  bool found = false;
  SettingValue value;   // holds the option's type when found
};

// For options whose value type is T (bool, unsigned long, unsigned long long).
template <typename T>
ConsolidatedGraphSetting consolidateGraphSetting(const GraphSettingSources& sources, size_t option);

extern template ConsolidatedGraphSetting consolidateGraphSetting<bool>(const GraphSettingSources&, size_t);
extern template ConsolidatedGraphSetting consolidateGraphSetting<unsigned long>(const GraphSettingSources&, size_t);
extern template ConsolidatedGraphSetting consolidateGraphSetting<unsigned long long>(const GraphSettingSources&,
                                                                                    size_t);

// Any graph option: by its value type; option 65 has none and is never found.
ConsolidatedGraphSetting getConsolidatedGraphSetting(const GraphSettingSources& sources, size_t option);

// A bool entry of a context's store, read while holding the context's mutex.
bool getContextSettingLocked(const ContextPexilSettings& context, DspMutex& contextMutex, size_t index);

}  // namespace zelto::pexil
