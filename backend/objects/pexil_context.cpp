#include "backend/objects/pexil_context.h"

#include <algorithm>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_registries.h"
#include "backend/objects/priority.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

namespace {

constexpr uint32_t kKeepLevel = 2;

std::vector<ExtSharedWeightsEntry>& emptyWeightsList() {
  static std::vector<ExtSharedWeightsEntry> list;
  return list;
}

}  // namespace

void PexilContext::LoadState::clear() {
  for (auto& v : plain) v.clear();
  for (auto& v : nested) std::vector<uint64_t>().swap(v);
  nested.clear();
  ownedA.reset();
  tailA.clear();
  tailB.clear();
  flag = false;
  value = 0;
}

PexilContext::PexilContext() {
  m_handleResources.max_load_factor(1.0f);
  m_mutex.isValid();
  resetToDefaults();
}

// The per-load state goes first, then the context mutex; the members follow
// in reverse order.
PexilContext::~PexilContext() {
  m_loadState.clear();
  m_mutex.destroy();
}

template <typename T>
T PexilContext::getSetting(size_t index) {
  DspLock lock(m_mutex);
  return m_settings.get<T>(index);
}

template <typename T>
void PexilContext::setSetting(size_t index, T value) {
  DspLock lock(m_mutex);
  m_settings.set<T>(index, value, OVERRIDE, kKeepLevel);
}

void PexilContext::setSettingU64(size_t index, uint64_t value, uint32_t status) {
  DspLock lock(m_mutex);
  m_settings.set<unsigned long long>(index, value, status, kKeepLevel);
}

void PexilContext::setGroupJoinKey(const PexilDeviceKey& key) {
  DspLock lock(m_mutex);
  m_groupJoinKey = key;
}

std::optional<PexilDeviceKey> PexilContext::groupJoinKey() {
  DspLock lock(m_mutex);
  return m_groupJoinKey;
}

template bool PexilContext::getSetting<bool>(size_t);
template long PexilContext::getSetting<long>(size_t);
template unsigned long PexilContext::getSetting<unsigned long>(size_t);
template unsigned long long PexilContext::getSetting<unsigned long long>(size_t);
template void PexilContext::setSetting<bool>(size_t, bool);
template void PexilContext::setSetting<long>(size_t, long);
template void PexilContext::setSetting<unsigned long>(size_t, unsigned long);
template void PexilContext::setSetting<unsigned long long>(size_t, unsigned long long);

void PexilContext::resetToDefaults() {
  auto def = [this](size_t index, auto value) {
    DspLock lock(m_mutex);
    m_settings.set(index, value, DEFAULT, kKeepLevel);
  };
  using u64 = unsigned long long;
  def(0, false);
  def(16, false);
  def(1, false);
  def(25, 0ul);
  def(17, 100ul);
  def(18, false);
  def(19, u64(0));
  def(21, false);
  def(20, u64(0));
  def(22, false);
  def(2, u64(0));
  def(24, false);
  def(11, -1l);
  def(23, false);
  def(3, false);
  def(26, false);
  def(4, false);
  def(27, false);
  def(5, false);
  def(6, false);
  def(28, false);
  def(31, false);
  // The LoRA preload state goes; the tracked ids and names stay.
  m_loraPreloadBufferGroups.clear();
  m_preloadGroupOfGraph.clear();
  for (auto& s : m_preloadGroupMembers) std::unordered_set<uint32_t>().swap(s);
  m_preloadGroupMembers.clear();
  m_trackedGraphNameById.clear();
  def(8, u64(0));
  def(9, false);
  def(32, false);
  def(33, false);
  def(34, 0ul);
  def(10, false);
  def(15, 1ul);
  def(35, false);
  m_groupSlot = 0;
  setApiVersion(0, 0, 0);
}

bool PexilContext::tryClaim() {
  uint32_t state = m_claimState.load();
  for (;;) {
    if (state != 0) return state == 2;
    if (m_claimState.compare_exchange_weak(state, 1)) break;
  }
  m_claimedHere.store(true);
  return false;
}

uint64_t PexilContext::checkCanAddGraph(uint64_t contextHandle) {
  if (isInvalid()) {
    OrmandLog::log(1, " <E> context %llu is invalid\n", static_cast<unsigned long long>(contextHandle));
    return 1007;
  }
  if (getSetting<bool>(0)) {
    OrmandLog::log(1, " <E> Unable to add graph, a deserialized context cannot be modified\n");
    return 1100;
  }
  return 0;
}

void PexilContext::addGraph(uint32_t graph) {
  DspLock lock(m_mutex);
  m_graphHandles.insert(graph);
}

void PexilContext::removeGraph(uint32_t graph) {
  DspLock lock(m_mutex);
  m_graphHandles.erase(graph);
}

std::set<uint32_t> PexilContext::snapshotGraphMap() {
  DspLock lock(m_mutex);
  return m_graphHandles;
}

void PexilContext::setGraphMap(const std::set<uint32_t>& graphs) {
  DspLock lock(m_mutex);
  if (&graphs != &m_graphHandles) m_graphHandles = graphs;
}

size_t PexilContext::getNumGraphs() {
  DspLock lock(m_mutex);
  return m_graphHandles.size();
}

void PexilContext::setDeviceKeys(const std::vector<PexilDeviceKey>& keys) {
  DspLock lock(m_mutex);
  if (&keys != &m_deviceKeys) m_deviceKeys = keys;
}

std::vector<PexilDeviceKey> PexilContext::getDeviceKeys() {
  DspLock lock(m_mutex);
  return m_deviceKeys;
}

bool PexilContext::hasDeviceKey(const PexilDeviceKey& key) const {
  return std::find(m_deviceKeys.begin(), m_deviceKeys.end(), key) != m_deviceKeys.end();
}

void PexilContext::clearDeviceKeys() {
  DspLock lock(m_mutex);
  m_deviceKeys.clear();
}

void PexilContext::addGraphRecord(const ContextGraphRecord& record) {
  DspLock lock(m_mutex);
  m_graphRecords.push_back(record);
}

void PexilContext::clearGraphRecords() {
  DspLock lock(m_mutex);
  m_graphRecords.clear();
}

std::vector<ContextGraphRecord>& PexilContext::getGraphRecords() {
  DspLock lock(m_mutex);
  return m_graphRecords;
}

std::optional<ContextGraphRecord> PexilContext::findGraphRecord(uint64_t graphHandle) {
  DspLock lock(m_mutex);
  for (const auto& r : m_graphRecords)
    if (r.graphHandle == graphHandle) return r;
  return std::nullopt;
}

uint32_t PexilContext::setGraphRecordRange(uint64_t a, uint64_t b, uint64_t graphHandle) {
  DspLock lock(m_mutex);
  for (auto& r : m_graphRecords) {
    if (r.graphHandle != graphHandle) continue;
    r.rangeA = a;
    r.rangeB = b;
    return 0;
  }
  OrmandLog::log(1, " <E> unable to find graph %d\n", static_cast<int>(graphHandle));
  return kNoSuchGraphRecord;
}

uint32_t PexilContext::setGraphRecordBlock(const uint8_t (&block)[49], uint64_t graphHandle) {
  DspLock lock(m_mutex);
  for (auto& r : m_graphRecords) {
    if (r.graphHandle != graphHandle) continue;
    std::copy(std::begin(block), std::end(block), r.block);
    return 0;
  }
  OrmandLog::log(1, " <E> unable to find graph %d\n", static_cast<int>(graphHandle));
  return kNoSuchGraphRecord;
}

void PexilContext::addMemHandles(uint32_t count, const uint32_t* handles) {
  DspLock lock(m_mutex);
  for (uint32_t i = 0; i < count; ++i) {
    OrmandLog::log(4, " <V> Adding MemHandle: contextId 0x%x adding handle %p\n", unsigned(m_handle),
                   reinterpret_cast<void*>(uintptr_t(handles[i])));
    m_memHandles.push_back(handles[i]);
  }
}

bool PexilContext::removeMemHandle(uint32_t handle) {
  DspLock lock(m_mutex);
  OrmandLog::log(4, " <V> Deleting MemHandle: contextId 0x%x deleting handle %p\n", unsigned(m_handle),
                 reinterpret_cast<void*>(uintptr_t(handle)));
  auto it = std::find(m_memHandles.begin(), m_memHandles.end(), handle);
  if (it == m_memHandles.end()) return false;
  m_memHandles.erase(it);
  return true;
}

std::vector<uint32_t>& PexilContext::getMemHandles() {
  DspLock lock(m_mutex);
  return m_memHandles;
}

void PexilContext::setApiVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  DspLock lock(m_mutex);
  m_apiVersion = {major, minor, patch};
}

void PexilContext::updateApiVersionSetting() {
  ApiVersion v;
  {
    DspLock lock(m_mutex);
    v = m_apiVersion;
  }
  if (v == ApiVersion{}) OrmandLog::log(2, " <W> API version is not set, found empty version info.\n");
  const bool is55 = v == ApiVersion{5, 51, 0};
  DspLock lock(m_mutex);
  m_settings.set(33, is55, OVERRIDE, kKeepLevel);
}

void PexilContext::setCFBCallbackInfo(const ContextCallbackSet& info) {
  DspLock lock(m_mutex);
  m_CFBCallbackInfoObj = info;
}

void PexilContext::addExtSharedWeights(uint64_t value) {
  DspLock lock(m_mutex);
  if (!m_CFBCallbackInfoObj) {
    OrmandLog::log(2, " <W> m_CFBCallbackInfoObj is not initialized, skipping addExtSharedWeights\n");
    return;
  }
  ExtSharedWeightsEntry e;
  e.value = value;
  m_CFBCallbackInfoObj->weights.push_back(e);
}

std::vector<ExtSharedWeightsEntry>& PexilContext::getExtSharedWeights() {
  DspLock lock(m_mutex);
  if (!m_CFBCallbackInfoObj) {
    OrmandLog::log(2, " <W> m_CFBCallbackInfoObj is not initialized, return emptyList\n");
    return emptyWeightsList();
  }
  return m_CFBCallbackInfoObj->weights;
}

std::vector<ExtSharedWeightsEntry>& PexilContext::getExtSharedWeightsForUpdate() {
  DspLock lock(m_mutex);
  if (!m_CFBCallbackInfoObj) {
    OrmandLog::log(2, " <W> m_CFBCallbackInfoObj is not initialized, return emptyList\n");
    emptyWeightsList().clear();
    return emptyWeightsList();
  }
  return m_CFBCallbackInfoObj->weights;
}

void PexilContext::setVaReservationForExtSharedWeights(bool on) {
  if (!m_CFBCallbackInfoObj) {
    OrmandLog::log(2, " <W> m_CFBCallbackInfoObj is not initialized, skipping setVaReservationForExtSharedWeights\n");
    return;
  }
  m_CFBCallbackInfoObj->vaReservation = on;
}

bool PexilContext::isVaReservationForExtSharedWeights() const {
  return m_CFBCallbackInfoObj && m_CFBCallbackInfoObj->vaReservation;
}

unsigned long PexilContext::getPriority() { return toValidPriority(getSetting<unsigned long>(17)); }

void PexilContext::setPriority(unsigned long priority) { setSetting<unsigned long>(17, priority); }

void PexilContext::setStateEntry(uint64_t key, const StateEntry& entry) {
  DspLock lock(m_mutex);
  m_stateMap[key] = entry;
}

StateEntry PexilContext::getStateEntry(uint64_t key) {
  DspLock lock(m_mutex);
  auto it = m_stateMap.find(key);
  return it == m_stateMap.end() ? StateEntry{} : it->second;
}

uint64_t PexilContext::getStateValue(uint64_t key) {
  DspLock lock(m_mutex);
  auto it = m_stateMap.find(key);
  return it == m_stateMap.end() ? 0 : it->second.value2;
}

uint64_t PexilContext::getMaxStateValue() {
  DspLock lock(m_mutex);
  uint64_t m = 0;
  for (const auto& kv : m_stateMap) m = std::max(m, kv.second.value2);
  return m;
}

std::unordered_map<uint64_t, StateEntry>& PexilContext::getStateMap() {
  DspLock lock(m_mutex);
  return m_stateMap;
}

std::unordered_map<uint64_t, HandleResourceEntry>& PexilContext::getHandleResources() {
  DspLock lock(m_mutex);
  return m_handleResources;
}

HandleResourceEntry& PexilContext::getHandleResource(uint64_t key) {
  DspLock lock(m_mutex);
  return m_handleResources[key];
}

void PexilContext::setPair(uint64_t key, uint64_t a, uint64_t b) {
  DspLock lock(m_mutex);
  m_pairMap[key] = {a, b};
}

std::pair<uint64_t, uint64_t> PexilContext::getPair(uint64_t key) {
  DspLock lock(m_mutex);
  auto it = m_pairMap.find(key);
  return it == m_pairMap.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
}

void PexilContext::setFlag(uint64_t key, bool flag) {
  DspLock lock(m_mutex);
  m_flagMap[key] = flag;
}

bool PexilContext::getFlag(uint64_t key) {
  DspLock lock(m_mutex);
  auto it = m_flagMap.find(key);
  return it != m_flagMap.end() && it->second;
}

void PexilContext::setMapValue(uint32_t map, uint64_t key, uint64_t value) {
  if (map < 1 || map > 5) return;
  DspLock lock(m_mutex);
  m_valueMaps[map - 1][key] = value;
}

uint64_t PexilContext::getMapValue(uint32_t map, uint64_t key) {
  if (map < 1 || map > 5) return 0;
  DspLock lock(m_mutex);
  auto& m = m_valueMaps[map - 1];
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void PexilContext::addListRecord(uint32_t key, KeyedListRecord&& record) {
  DspLock lock(m_mutex);
  m_recordListMap[key].push_back(std::move(record));
}

std::vector<KeyedListRecord> PexilContext::getListRecords(uint32_t key) {
  DspLock lock(m_mutex);
  auto it = m_recordListMap.find(key);
  return it == m_recordListMap.end() ? std::vector<KeyedListRecord>{} : it->second;
}

uint64_t PexilContext::getListRecordTotal(uint32_t key) {
  DspLock lock(m_mutex);
  auto it = m_recordListMap.find(key);
  if (it == m_recordListMap.end()) return 0;
  uint64_t sum = 0;
  for (const auto& r : it->second) sum += r.words[3];
  return sum;
}

void PexilContext::clearRecordListMap() {
  DspLock lock(m_mutex);
  m_recordListMap.clear();
}

void PexilContext::setKeyedValue(uint32_t key, uint64_t value) {
  DspLock lock(m_mutex);
  m_keyedValues[key] = value;
}

uint64_t PexilContext::getKeyedValue(uint32_t key) {
  DspLock lock(m_mutex);
  auto it = m_keyedValues.find(key);
  return it == m_keyedValues.end() ? 0 : it->second;
}

uint32_t PexilContext::setKeyedBuffer(uint32_t key, size_t size) {
  if (key == 0) return 0;
  DspLock lock(m_mutex);
  if (size == 0) {
    m_keyedBuffers.erase(key);
  } else {
    std::vector<uint8_t> fresh(size, 0);
    m_keyedBuffers[key].swap(fresh);
  }
  return 1;
}

const uint8_t* PexilContext::getKeyedBuffer(uint32_t key) {
  if (key == 0) return nullptr;
  DspLock lock(m_mutex);
  auto it = m_keyedBuffers.find(key);
  return it == m_keyedBuffers.end() ? nullptr : it->second.data();
}

size_t PexilContext::getKeyedBufferSize(uint32_t key) {
  if (key == 0) return 0;
  DspLock lock(m_mutex);
  auto it = m_keyedBuffers.find(key);
  return it == m_keyedBuffers.end() ? 0 : it->second.size();
}

void PexilContext::eraseKeyedBuffer(uint32_t key) {
  if (key == 0) return;
  DspLock lock(m_mutex);
  m_keyedBuffers.erase(key);
}

void PexilContext::clearKeyedBuffers() {
  DspLock lock(m_mutex);
  m_keyedBuffers.clear();
}

void PexilContext::setKeyTriple(uint32_t key, uint32_t a, uint32_t b, uint32_t c) {
  DspLock lock(m_mutex);
  auto it = m_keyTriples.try_emplace(key, std::array<uint32_t, 3>{~0u, ~0u, ~0u}).first;
  it->second = {a, b, c};
}

std::optional<std::array<uint32_t, 3>> PexilContext::getKeyTriple(uint32_t key) {
  DspLock lock(m_mutex);
  auto it = m_keyTriples.find(key);
  if (it == m_keyTriples.end()) return std::nullopt;
  return it->second;
}

void PexilContext::clearKeyTriples() {
  DspLock lock(m_mutex);
  m_keyTriples.clear();
}

void PexilContext::setKeyValue(uint32_t key, uint64_t value) {
  DspLock lock(m_mutex);
  m_keyValues[key] = value;
}

uint64_t PexilContext::getKeyValue(uint32_t key) {
  DspLock lock(m_mutex);
  auto it = m_keyValues.find(key);
  return it == m_keyValues.end() ? 0 : it->second;
}

void PexilContext::clearKeyValues() {
  DspLock lock(m_mutex);
  m_keyValues.clear();
}

void PexilContext::setValue32A(uint32_t v) {
  DspLock lock(m_mutex);
  m_value32A = v;
}

uint32_t PexilContext::getValue32A() {
  DspLock lock(m_mutex);
  return m_value32A;
}

void PexilContext::setOption(uint32_t value) {
  DspLock lock(m_mutex);
  m_optionSet.set = true;
  m_optionSet.value = value;
}

bool PexilContext::hasOption() {
  DspLock lock(m_mutex);
  return m_optionSet.set;
}

uint32_t PexilContext::getOptionValue() {
  DspLock lock(m_mutex);
  return m_optionSet.value;
}

void PexilContext::applyOption() {
  DspLock lock(m_mutex);
  if (m_optionSet.value != 0) m_optionApplied = true;
}

bool PexilContext::isOptionApplied() {
  DspLock lock(m_mutex);
  return m_optionApplied;
}

void PexilContext::raiseMaxValue(uint64_t v) {
  uint64_t cur = m_maxValue.load();
  while (v > cur && !m_maxValue.compare_exchange_weak(cur, v)) {
  }
}

bool PexilContext::exchangeSharedBuffersFlag(bool flag) {
  DspLock lock(m_mutex);
  return std::exchange(m_sharedBuffersFlag, flag);
}

bool PexilContext::isSharedResourceEnabled() {
  DspLock lock(m_mutex);
  return m_sharedResourceEnabled;
}

void PexilContext::setSharedResourceEnabled(bool on) {
  if (getSetting<unsigned long long>(20) != 0)
    OrmandLog::log(2, " <W> Memory limit hint is enabled while trying to enable sharedResource, may lead to failure\n");
  DspLock lock(m_mutex);
  m_sharedResourceEnabled = on;
}

#define ZP_LOCKED_SCALAR(Name, Type, field) \
  void PexilContext::set##Name(Type v) {     \
    DspLock lock(m_mutex);                   \
    field = v;                               \
  }                                          \
  Type PexilContext::get##Name() {           \
    DspLock lock(m_mutex);                   \
    return field;                            \
  }
ZP_LOCKED_SCALAR(Value64A, uint64_t, m_value64A)
ZP_LOCKED_SCALAR(Value64B, uint64_t, m_value64B)
ZP_LOCKED_SCALAR(UserValue, uint32_t, m_userValue)
ZP_LOCKED_SCALAR(UserValue2, uint32_t, m_userValue2)
ZP_LOCKED_SCALAR(UserValue64, uint64_t, m_userValue64)
#undef ZP_LOCKED_SCALAR

void PexilContext::setPairValue(uint32_t a, uint32_t b) {
  DspLock lock(m_mutex);
  m_pair[0] = a;
  m_pair[1] = b;
}

std::pair<uint32_t, uint32_t> PexilContext::getPairValue() {
  DspLock lock(m_mutex);
  return {m_pair[0], m_pair[1]};
}

void PexilContext::setUserPtrA(void* p) {
  DspLock lock(m_mutex);
  m_userPtrA = p;
}

void PexilContext::setUserPtrB(void* p) {
  DspLock lock(m_mutex);
  m_userPtrB = p;
}

void PexilContext::setWindow(uint32_t a, uint32_t b, bool flag, uint64_t value) {
  m_window.a = a;
  m_window.b = b;
  m_window.flag = flag;
  m_window.value = value;
}

void PexilContext::appendKeyedValues(uint64_t key, uint64_t first, uint64_t second) {
  m_keyedListsA[key].push_back(second);
  m_keyedListsB[key].push_back(first);
}

void PexilContext::addListId(uint32_t id) {
  DspLock lock(m_mutex);
  m_idList.push_back(id);
}

void PexilContext::clearListIds() {
  DspLock lock(m_mutex);
  m_idList.clear();
}

void PexilContext::addListName(std::string_view name) {
  DspLock lock(m_mutex);
  m_nameList.emplace_back(name);
}

std::vector<std::string>& PexilContext::getListNames() {
  DspLock lock(m_mutex);
  return m_nameList;
}

void PexilContext::addNamedRecord(std::string_view name, uint64_t a, uint64_t b, bool f0, bool f1, bool f2) {
  DspLock lock(m_mutex);
  m_namedRecords.emplace_back(std::string(name), a, b, f0, f1, f2);
}

std::vector<NamedFlagsRecord>& PexilContext::getNamedRecords() {
  DspLock lock(m_mutex);
  return m_namedRecords;
}

void PexilContext::clearNamedRecords() {
  DspLock lock(m_mutex);
  m_namedRecords.clear();
}

void PexilContext::addQuadRecord(uint32_t a, uint64_t b, uint32_t c, uint64_t d) {
  DspLock lock(m_mutex);
  m_quadRecords.push_back({a, b, c, d});
}

std::vector<QuadValueRecord>& PexilContext::getQuadRecords() {
  DspLock lock(m_mutex);
  return m_quadRecords;
}

void PexilContext::clearQuadRecords() {
  DspLock lock(m_mutex);
  m_quadRecords.clear();
}

void PexilContext::addSelectedGraphName(std::string_view name) {
  DspLock lock(m_mutex);
  m_selectedGraphNames.emplace_back(name);
}

std::vector<std::string>& PexilContext::getSelectedGraphNames() {
  DspLock lock(m_mutex);
  return m_selectedGraphNames;
}

void PexilContext::clearSelectedGraphNames() {
  DspLock lock(m_mutex);
  m_selectedGraphNames.clear();
}

void PexilContext::computeLoadedGraphTotal(PexilGraphRegistry& graphs) {
  DspLock lock(m_mutex);
  uint32_t sum = 0;
  for (const auto& r : m_graphRecords) {
    graphs.visit(uint32_t(r.graphHandle), [&](PexilGraph& g) {
      if (&g == r.graph && g.isFromBinary()) sum += g.loadedSize();
    });
  }
  m_fixedBase = m_fixedPartA + m_fixedPartB;
  m_loadedTotal = m_fixedBase + sum;
}

// The records and names are copied under the context mutex and each graph is
// resolved by its handle, so a graph deleted meanwhile is skipped, never read.
template <typename F>
void PexilContext::walkLoadSwitch(PexilGraphRegistry& graphs, bool flagged, F&& apply) {
  std::vector<ContextGraphRecord> records;
  std::vector<std::string> names;
  {
    DspLock lock(m_mutex);
    records = m_graphRecords;
    names = m_selectedGraphNames;
  }
  for (const auto& r : records) {
    graphs.visit(uint32_t(r.graphHandle), [&](PexilGraph& g) {
      if (&g != r.graph || g.isFromBinary() != flagged) return;
      const bool selected = std::find(names.begin(), names.end(), g.name()) != names.end();
      apply(g, selected);
    });
  }
}

void PexilContext::setLoadForFlaggedGraphs(PexilGraphRegistry& graphs) {
  computeLoadedGraphTotal(graphs);
  walkLoadSwitch(graphs, true, [](PexilGraph& g, bool selected) {
    if (selected) g.setSetting20(true);
    g.setLoad(true);
  });
}

void PexilContext::clearLoadForUnflaggedGraphs(PexilGraphRegistry& graphs) {
  computeLoadedGraphTotal(graphs);
  walkLoadSwitch(graphs, false, [](PexilGraph& g, bool selected) {
    if (selected) g.setSetting20(false);
    g.setLoad(false);
  });
}

}  // namespace zelto::pexil::object
