/*
 * Resolves a graph option through a fixed table that pairs it with a context entry and a device
 * entry, then searches the three stores. getConsolidatedGraphSetting picks the value type and
 * hands over to the matching consolidateGraphSetting instance. An option without a row is refused
 * through the status, while a listed option for which no store reports OVERRIDE or DEFAULT comes
 * back with status 0 and found false.
 */
#include "backend/objects/graph_settings.h"

#include <initializer_list>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/graph_setting_types.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kC = kNoContextCounterpart;
constexpr uint32_t kD = kNoDeviceCounterpart;

struct CounterpartRow {
  size_t option;
  uint32_t contextEntry;
  uint32_t deviceEntry;
};

// The row {24, 16, kD} pairs graph option 24 with context entry 16 and no device entry. Options
// 38, 39 and 40 share device entry 10.
constexpr CounterpartRow kCounterparts[] = {
    {8, kC, kD},   {23, kC, 3},   {24, 16, kD},  {25, kC, kD},  {26, kC, 6},   {27, kC, 5},   {28, 17, kD},
    {29, kC, 4},   {30, kC, kD},  {31, kC, kD},  {32, kC, kD},  {33, kC, kD},  {34, kC, 7},   {35, kC, 8},
    {36, kC, 9},   {37, kC, kD},  {38, kC, 10},  {39, kC, 10},  {40, kC, 10},  {41, 18, kD},  {42, kC, kD},
    {43, kC, kD},  {44, kC, kD},  {45, kC, kD},  {46, kC, kD},  {47, kC, kD},  {48, kC, kD},  {49, kC, kD},
    {50, kC, kD},  {51, kC, kD},  {52, kC, kD},  {53, kC, kD},  {54, 27, kD},  {55, kC, kD},  {56, kC, kD},
    {57, kC, kD},  {58, kC, kD},  {59, kC, kD},  {60, kC, kD},  {61, 32, kD},  {62, kC, kD},  {63, kC, kD},
    {64, kC, kD},  {65, kC, kD},
};
static_assert(sizeof(kCounterparts) / sizeof(kCounterparts[0]) == 44);

// Evaluated at compile time, so a row whose option is unknown to graphSettingType stops the build.
constexpr bool everyOptionHasAType() {
  for (const CounterpartRow& r : kCounterparts)
    if (graphSettingType(r.option) == GraphSettingType::kUnknown) return false;
  return true;
}
static_assert(everyOptionHasAType());

}  // namespace

const std::map<size_t, GraphSettingCounterpart>& graphSettingCounterparts() {
  static const std::map<size_t, GraphSettingCounterpart> table = [] {
    std::map<size_t, GraphSettingCounterpart> t;
    for (const CounterpartRow& r : kCounterparts) t.emplace(r.option, GraphSettingCounterpart{r.contextEntry, r.deviceEntry});
    return t;
  }();
  return table;
}

template <typename T>
ConsolidatedGraphSetting consolidateGraphSetting(const GraphSettingSources& s, size_t option) {
  ConsolidatedGraphSetting result;
  const auto& table = graphSettingCounterparts();
  auto it = table.find(option);
  if (it == table.end()) {
    OrmandLog::log(1, " <E> Unexpected GraphPexilSettings option when consolidate graph setting %lu\n",
                   static_cast<unsigned long>(option));
    result.status = kGraphOptionRefused;
    return result;
  }
  const uint32_t c = it->second.contextEntry;
  const uint32_t d = it->second.deviceEntry;

  auto take = [&](T value) {
    result.found = true;
    result.value = value;
  };
  // Status and value of the context entry are read under the context mutex.
  auto fromContext = [&](uint32_t wanted) {
    // The marker 36 for "no counterpart" fails this test, so the store is not asked for an entry
    // that stands for none; 13 is caught the same way for the device.
    if (c > 35) return false;
    DspLock lock(s.contextMutex);
    if (s.context.getStatus(c) != wanted) return false;
    take(s.context.get<T>(c));
    return true;
  };
  auto fromGraph = [&](uint32_t wanted) {
    if (option > 66 || s.graph.getStatus(option) != wanted) return false;
    take(s.graph.get<T>(option));
    return true;
  };
  auto fromDevice = [&](uint32_t wanted) {
    if (d > 12 || s.device.getStatus(d) != wanted) return false;
    take(s.device.get<T>(d));
    return true;
  };

  // The search through the stores runs for OVERRIDE first and then for DEFAULT. For option 23 with
  // DEFAULT in the graph and OVERRIDE in device entry 3, the first pass takes the device value;
  // were both DEFAULT, the second pass would stop at the graph.
  for (uint32_t wanted : {uint32_t(OVERRIDE), uint32_t(DEFAULT)})
    if (fromGraph(wanted) || fromContext(wanted) || fromDevice(wanted)) break;
  return result;
}

// The template body is defined in this source file, so a further value type needs its own
// instantiation here to link.
template ConsolidatedGraphSetting consolidateGraphSetting<bool>(const GraphSettingSources&, size_t);
template ConsolidatedGraphSetting consolidateGraphSetting<unsigned long>(const GraphSettingSources&, size_t);
template ConsolidatedGraphSetting consolidateGraphSetting<unsigned long long>(const GraphSettingSources&, size_t);

// graphSettingType also knows options that have no row, so the table is checked first: option 5 is
// a bool there but has no counterparts, and is refused with 6000.
ConsolidatedGraphSetting getConsolidatedGraphSetting(const GraphSettingSources& sources, size_t option) {
  // The options are the settings with counterparts; their types are the graph settings'.
  const GraphSettingType type =
      graphSettingCounterparts().count(option) ? graphSettingType(option) : GraphSettingType::kUnknown;
  switch (type) {
    case GraphSettingType::kBool: return consolidateGraphSetting<bool>(sources, option);
    case GraphSettingType::kUnsignedLong: return consolidateGraphSetting<unsigned long>(sources, option);
    case GraphSettingType::kUnsignedLongLong: return consolidateGraphSetting<unsigned long long>(sources, option);
    case GraphSettingType::kNone: return {};
    case GraphSettingType::kUnknown: break;
  }
  OrmandLog::log(1, " <E> unexpected GraphPexilSettings option %lu\n", static_cast<unsigned long>(option));
  ConsolidatedGraphSetting refused;
  refused.status = kGraphOptionRefused;
  return refused;
}

// The bool is copied out before the lock is released.
bool getContextSettingLocked(const ContextPexilSettings& context, DspMutex& contextMutex, size_t index) {
  DspLock lock(contextMutex);
  return context.get<bool>(index);
}

}  // namespace zelto::pexil
