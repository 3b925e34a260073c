#include "backend/objects/pexil_graph.h"

#include <algorithm>
#include <unordered_set>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/graph_setting_types.h"
#include "backend/objects/priority.h"
#include "backend/objects/zelto_tensor.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

PexilGraphWaitPool::PexilGraphWaitPool(uint32_t capacity) : m_capacity(capacity) {
  m_cond.init();
  m_entries.reserve(capacity);
}

PexilGraphWaitPool::~PexilGraphWaitPool() {
  {
    DspLock lock(m_mutex);
    m_entries.clear();
    m_wakeCount = m_count;
    m_cond.broadcast();
  }
  m_cond.destroy();
  m_mutex.destroy();
}

PexilGraph::PexilGraph(std::string_view name, uint32_t coreHandle, uint32_t depth)
    : m_graphKeys(1), m_graphName(name), m_coreHandle(coreHandle) {
  if (depth != 0) {
    m_graphKeys.setDepth(depth);
    m_waitPool = std::make_unique<PexilGraphWaitPool>(depth);
  }
  initSettings();
}

// Both mutexes go first, then the attachment; the members follow in reverse
// order, the wait pool waking its waiters on the way.
PexilGraph::~PexilGraph() {
  m_mutex.destroy();
  m_keyMutex.destroy();
  m_attachment.reset();
}

namespace {

constexpr uint32_t kKeepLevel = 2;
constexpr size_t kFinalized = 0;
constexpr size_t kFromBinary = 5;
constexpr size_t kEnabled = 6;
constexpr size_t kLoad = 7;
constexpr size_t kNuq = 18;
constexpr size_t kSetting20 = 20;
constexpr size_t kPriority = 28;

}  // namespace

std::vector<uint64_t> listLiveKeys(const StaticRecyclingKeyManager<unsigned long long, void>& keys) {
  const auto& released = keys.releasedKeys();
  std::unordered_set<uint64_t> gone(released.begin(), released.end());
  std::vector<uint64_t> out;
  for (uint64_t k = keys.firstKey(); k < keys.nextKey(); ++k)
    if (!gone.count(k)) out.push_back(k);
  return out;
}

void PexilGraph::initSettings() {
  // Index, default and keep level of every entry with a default; the type is
  // the setting's own.
  struct Default {
    uint8_t index;
    uint64_t value;
    uint32_t level;
  };
  static constexpr Default kDefaults[] = {
      {0, 0, 2},  {1, 0, 2},  {2, 0, 2},  {3, 0, 2},  {4, 0, 2},  {5, 0, 2},        {6, 1, 2},  {7, 0, 2},
      {8, 0, 2},  {9, 0, 0},  {10, 0, 0}, {11, 0, 2}, {12, 0, 2}, {13, 1, 2},       {14, 0, 2}, {15, 0, 2},
      {16, 0, 2}, {17, 0, 2}, {18, 0, 2}, {19, 0, 2}, {20, 0, 2}, {21, 0, 2},       {24, 0, 1}, {25, 0, 1},
      {28, 100, 1}, {32, 0, 2}, {33, 0, 2}, {37, 0, 1}, {38, 4194304, 0}, {39, 0, 0}, {40, 0, 0}, {46, 0, 1},
      {47, 1001, 0}, {48, 1, 0}, {49, 0, 0}, {50, 0, 2}, {55, 0, 1}, {56, 0, 1},    {62, 0, 1},
  };
  auto& s = m_graphSettings;
  const uint32_t D = DEFAULT;
  for (const Default& d : kDefaults) {
    switch (graphSettingType(d.index)) {
      case GraphSettingType::kBool: s.set(d.index, d.value != 0, D, d.level); break;
      case GraphSettingType::kUnsignedLong: s.set(d.index, static_cast<unsigned long>(d.value), D, d.level); break;
      case GraphSettingType::kUnsignedLongLong:
        s.set(d.index, static_cast<unsigned long long>(d.value), D, d.level);
        break;
      case GraphSettingType::kNone:
      case GraphSettingType::kUnknown:
        break;
    }
  }
}

bool PexilGraph::isEnabled() const { return m_graphSettings.get<bool>(kEnabled); }
void PexilGraph::setEnabled(bool on) { m_graphSettings.set(kEnabled, on, OVERRIDE, kKeepLevel); }
bool PexilGraph::isLoadSet() const { return m_graphSettings.get<bool>(kLoad); }
bool PexilGraph::isFromBinary() const { return m_graphSettings.get<bool>(kFromBinary); }
bool PexilGraph::isFinalized() const { return m_graphSettings.get<bool>(kFinalized); }

void PexilGraph::setLoad(bool on) {
  if (on && !isEnabled()) {
    m_graphSettings.set(kLoad, false, OVERRIDE, kKeepLevel);
    OrmandLog::log(2, " <W> Graph is not enabled. Unable to set load to true, setting it to false\n");
    return;
  }
  m_graphSettings.set(kLoad, on, OVERRIDE, kKeepLevel);
}

unsigned long PexilGraph::getPriority() const {
  return toValidPriority(m_graphSettings.get<unsigned long>(kPriority));
}
void PexilGraph::setPriority(unsigned long priority) {
  m_graphSettings.set(kPriority, priority, OVERRIDE, kKeepLevel);
}
bool PexilGraph::getSetting20() const { return m_graphSettings.get<bool>(kSetting20); }
void PexilGraph::setSetting20(bool on) { m_graphSettings.set(kSetting20, on, OVERRIDE, kKeepLevel); }

void PexilGraph::recordConstData(uint32_t id, uint32_t dataSize, uint8_t, const char* name, uint32_t nameLength) {
  std::string n = nameLength ? std::string(name, nameLength) : std::string();
  ConstDataRecord& r = m_constData[id];
  r.dataSize = dataSize;
  r.name = std::move(n);
}

std::vector<uint32_t> PexilGraph::getClientDefinedConstNodeIds() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, rec] : m_constData) {
    const bool hasName = !rec.name.empty();
    const bool notSynth = !(rec.name.size() >= 2 && rec.name[0] == '_' && rec.name[1] == '_');
    const bool tracked = hasName && notSynth;
    OrmandLog::log(4, " <V> constNodeId=0x%lx  dataSize=%lu  name='%s'  hasName=%d  notSynth=%d  tracked=%d\n",
                   static_cast<unsigned long>(id), static_cast<unsigned long>(rec.dataSize), rec.name.c_str(),
                   int(hasName), int(notSynth), int(tracked));
    if (tracked) ids.push_back(id);
  }
  OrmandLog::log(4, " <V> getClientDefinedConstNodeIds: returning %zu IDs for graph '%s'\n", ids.size(),
                 m_graphName.c_str());
  return ids;
}

void PexilGraph::recordNodeName(uint32_t id, const char* name, uint32_t length) {
  m_nodeNames[id].assign(name ? name : "", name ? length : 0);
}

void PexilGraph::generateKey(GraphScopedKey& out) {
  DspLock lock(m_keyMutex);
  out = GraphScopedKey{m_graphHandle, 0, m_graphKeys.generateKey()};
}

void PexilGraph::releaseKey(const GraphScopedKey& key) {
  DspLock lock(m_keyMutex);
  m_graphKeys.releaseKey(key.key);
}

std::vector<GraphScopedKey> PexilGraph::listKeys() {
  DspLock lock(m_keyMutex);
  std::vector<GraphScopedKey> out;
  for (uint64_t k : listLiveKeys(m_graphKeys)) out.push_back(GraphScopedKey{m_graphHandle, 0, k});
  return out;
}

void PexilGraph::replaceSavingPrevious(uint32_t coreHandle) {
  m_previousCoreHandle = m_coreHandle;
  m_coreHandle = coreHandle;
}

void PexilGraph::restorePrevious() {
  m_coreHandle = m_previousCoreHandle;
  m_previousCoreHandle = 0;
}

void PexilGraph::markInvalid() {
  m_invalidState = 1;
  m_graphName.clear();
}

void PexilGraph::setup(std::string_view name, uint32_t coreHandle, uint64_t value64, uint32_t graphHandle,
                       uint32_t deviceId, uint32_t coreId, uint32_t pdId, uint64_t graphId, int32_t value32) {
  m_graphName.assign(name);
  m_setupValue64 = value64;
  if (coreHandle != 0) m_pexilId = graphId;
  m_coreHandle = coreHandle;
  m_graphHandle = graphHandle;
  m_setupValue32 = value32;
  m_deviceKey = PexilDeviceKey{deviceId, coreId, pdId};
}

uint64_t PexilGraph::checkAddNode(uint32_t handle) const {
  if (isInvalid()) {
    OrmandLog::log(1, " <%c> graph %zu is invalid\n", 'E', size_t(handle));
    return 1007;
  }
  if (isFinalized()) {
    OrmandLog::log(1, " <%c> Unable to add node, a finalized graph cannot be modified\n", 'E');
    return 1100;
  }
  return 0;
}

uint64_t PexilGraph::checkFinalize() const {
  if (isInvalid()) {
    OrmandLog::log(1, " <%c> graph %zu is invalid\n", 'E', size_t(m_graphHandle));
    return 1007;
  }
  if (nodeCount() == 0) {
    OrmandLog::log(1, " <%c> Graph has zero node. Unable to finalize\n", 'E');
    return 6022;
  }
  if (isFinalized()) {
    OrmandLog::log(1, " <%c> Graph %llu was finalized already, skipping finalize\n", 'E',
                   static_cast<unsigned long long>(m_pexilId));
    return 1000;
  }
  return 0;
}

uint64_t PexilGraph::checkExecute(const void* inputs, uint32_t numInputs, const void* outputs,
                                  uint32_t numOutputs) const {
  if ((inputs == nullptr || numInputs == 0) && !m_inputTensors.empty()) {
    OrmandLog::log(1, " <%c> No inputs provided. Unable to execute.\n", 'E');
    return 6000;
  }
  if (outputs == nullptr || numOutputs == 0) {
    OrmandLog::log(1, " <%c> No outputs provided. Unable to execute.\n", 'E');
    return 6000;
  }
  if (!isFinalized()) {
    OrmandLog::log(1, " <%c> Graph %llu was not Finalized\n", 'E', static_cast<unsigned long long>(m_pexilId));
    return 6023;
  }
  if (isInvalid()) {
    OrmandLog::log(1, " <%c> Graph %llu is invalid\n", 'E', static_cast<unsigned long long>(m_pexilId));
    return 1007;
  }
  return 0;
}

bool PexilGraph::hasQuantParamsHash() const {
  return (m_quantParamsHash & 1) != 0 || (m_quantParamsHash & ~uint64_t(2)) == kNuqQuantParamsHash;
}

void PexilGraph::setNoneQuantParamsHash() {
  OrmandLog::log(4, " <V> Setting Graph %s quant params hash from %llu to none hash %llu\n", m_graphName.c_str(),
                 static_cast<unsigned long long>(m_quantParamsHash),
                 static_cast<unsigned long long>(kNoneQuantParamsHash));
  m_quantParamsHash = kNoneQuantParamsHash;
}

uint64_t PexilGraph::setNuqQuantParamsHash(bool force) {
  if (m_graphSettings.get<bool>(kNuq)) {
    m_quantParamsHash = kNuqQuantParamsHash;
    return 0;
  }
  if (force) {
    OrmandLog::log(2, " <W> Graph %s - it's not NUQ graph but force to set NUQ quant params hash.\n",
                   m_graphName.c_str());
    m_quantParamsHash = kNuqQuantParamsHash;
    return 0;
  }
  OrmandLog::log(1, " <E> Graph %s - it's not NUQ graph but trying to set NUQ quant params hash!\n",
                 m_graphName.c_str());
  return 1100;
}

uint64_t PexilGraph::totalIoDataSize() const {
  uint64_t total = 0;
  for (const PexilTensor* t : m_inputTensors) total += computeTensorDataSize64(t->descriptor());
  for (const PexilTensor* t : m_outputTensors) total += computeTensorDataSize64(t->descriptor());
  return total;
}

PexilTensor* PexilGraph::findTensor(uint32_t id) {
  auto it = m_tensors.find(id);
  return it == m_tensors.end() ? nullptr : it->second.get();
}

void PexilGraph::eraseTensor(uint32_t id) { m_tensors.erase(id); }


}  // namespace zelto::pexil::object
