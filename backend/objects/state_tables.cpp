/*
 * Keeps the shared tables consistent while handlers look up, add and remove entries concurrently.
 * Graph and inference lookups copy a shared pointer out under the table mutex, so the result
 * outlives its entry. Erasing nests two locks, the table's and then the entry's own, to set the
 * removed mark before the entry goes. The Locked methods rely on the caller's lock, and their
 * plain counterparts take it and delegate.
 */
#include "backend/objects/state_tables.h"

#include <exception>

#include "backend/objects/dsp_lock.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

LoadedGraph::LoadedGraph(uint32_t coreGraphHandle_, uint64_t envHandle_, uint32_t inputCount, uint32_t outputCount)
    : coreGraphHandle(coreGraphHandle_), envHandle(envHandle_) {
  // Words and records of one direction get equal lengths, so one index fits both; the words start
  // at zero.
  inputRecordWords.resize(inputCount);
  inputRecords.resize(inputCount);
  outputRecordWords.resize(outputCount);
  outputRecords.resize(outputCount);
}

LoadedGraph::~LoadedGraph() {
  inputRecordWords.clear();
  inputRecords.clear();
  outputRecordWords.clear();
  outputRecords.clear();
  // Destructors are noexcept by default, so an exception escaping here would end the process
  // anyway; the catch makes that explicit.
  try {
    mutex.destroy();
  } catch (...) {
    std::terminate();
  }
}

LoadedGraphTable::~LoadedGraphTable() { m_mutex.destroy(); }

bool LoadedGraphTable::insertLocked(const GraphVariantKey& key, std::shared_ptr<LoadedGraph> graph) {
  // On a duplicate key the passed reference is dropped, so a caller that moved in its only one
  // loses the graph.
  return m_map.emplace(key, std::move(graph)).second;
}

std::shared_ptr<LoadedGraph> LoadedGraphTable::findLocked(const GraphVariantKey& key) const {
  auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : it->second;
}

std::shared_ptr<LoadedGraph> LoadedGraphTable::findFirstLocked(uint64_t contextId, uint64_t graphId,
                                                               GraphVariantKey* keyOut) const {
  // Zero is the lowest multi-core id, so the search lands on the pair's first variant. With only
  // (5,2,7) filed, looking for (5,2) finds it; looking for (5,1) lands there too, and the graph id
  // test rejects it.
  auto it = m_map.lower_bound(GraphVariantKey{contextId, graphId, 0});
  if (it == m_map.end() || it->first.contextId != contextId || it->first.graphId != graphId) return nullptr;
  if (keyOut) *keyOut = it->first;
  return it->second;
}

bool LoadedGraphTable::eraseLocked(const GraphVariantKey& key) {
  auto it = m_map.find(key);
  if (it == m_map.end()) return false;
  {
    // Waits for whoever holds the graph's mutex. The inner scope unlocks it before the map erase,
    // which may drop the last reference and destroy that mutex.
    LoadedGraph::Use use(*it->second);
    it->second->markRemoved();
  }
  m_map.erase(it);
  return true;
}

std::shared_ptr<LoadedGraph> LoadedGraphTable::detachLocked(const GraphVariantKey& key) {
  auto it = m_map.find(key);
  if (it == m_map.end()) return nullptr;
  // No mark is set here, so live() stays true for other holders until the caller marks the graph.
  std::shared_ptr<LoadedGraph> graph = std::move(it->second);
  m_map.erase(it);
  return graph;
}

bool LoadedGraphTable::insert(const GraphVariantKey& key, std::shared_ptr<LoadedGraph> graph) {
  DspLock lock(m_mutex);
  return insertLocked(key, std::move(graph));
}

std::shared_ptr<LoadedGraph> LoadedGraphTable::find(const GraphVariantKey& key) {
  DspLock lock(m_mutex);
  return findLocked(key);
}

std::shared_ptr<LoadedGraph> LoadedGraphTable::findFirst(uint64_t contextId, uint64_t graphId,
                                                         GraphVariantKey* keyOut) {
  DspLock lock(m_mutex);
  return findFirstLocked(contextId, graphId, keyOut);
}

bool LoadedGraphTable::erase(const GraphVariantKey& key) {
  DspLock lock(m_mutex);
  return eraseLocked(key);
}

size_t LoadedGraphTable::size() {
  DspLock lock(m_mutex);
  return m_map.size();
}

AsyncInferenceState::AsyncInferenceState() {
  abortRequests.max_load_factor(1.0f);
  finished.max_load_factor(1.0f);
}

void AsyncInferenceState::recordFinished(uint64_t inferenceId, bool suffix, bool aborted) {
  const uint64_t serial = m_nextSerial++;
  // A repeated id returns before the order is touched: the first record keeps its place, and the
  // serial just taken is skipped.
  if (!finished.try_emplace(inferenceId, InferenceRecord{suffix, true, aborted, serial}).second) return;
  m_finishOrder.emplace_back(inferenceId, serial);
  // Matching serials tells a reused id apart: if id 7 finished as serial 1, was erased and
  // finished again as serial 5, (7,1) is stale and popping it leaves the new record alone.
  auto live = [this](const std::pair<uint64_t, uint64_t>& e) {
    auto it = finished.find(e.first);
    return it != finished.end() && it->second.serial == e.second;
  };
  // Records erased since (their ids started again) leave their entries
  // behind: swept once the order holds twice the records kept.
  if (m_finishOrder.size() > 2 * kFinishedKept)
    std::erase_if(m_finishOrder, [&](const std::pair<uint64_t, uint64_t>& e) { return !live(e); });
  // With 1025 records, stale entries are popped until a live one takes its record along, leaving
  // 1024.
  while (finished.size() > kFinishedKept && !m_finishOrder.empty()) {
    if (live(m_finishOrder.front())) finished.erase(m_finishOrder.front().first);
    m_finishOrder.pop_front();
  }
}

AsyncInferenceState::~AsyncInferenceState() {
  try {
    mutex.destroy();
  } catch (...) {
    std::terminate();
  }
}

AsyncGraphTimeoutMap::~AsyncGraphTimeoutMap() {
  try {
    m_mutex.destroy();
  } catch (...) {
    std::terminate();
  }
}

bool AsyncGraphTimeoutMap::insert(uint64_t graphHandle) {
  DspLock lock(m_mutex);
  if (m_map.find(graphHandle) != m_map.end()) return false;
  m_map.emplace(graphHandle, std::make_shared<AsyncInferenceState>());
  return true;
}

std::shared_ptr<AsyncInferenceState> AsyncGraphTimeoutMap::find(uint64_t graphHandle) {
  DspLock lock(m_mutex);
  auto it = m_map.find(graphHandle);
  return it == m_map.end() ? nullptr : it->second;
}

bool AsyncGraphTimeoutMap::erase(uint64_t graphHandle) {
  DspLock lock(m_mutex);
  auto it = m_map.find(graphHandle);
  if (it == m_map.end()) return false;
  {
    // Unlocked before the erase, since the entry may own the last reference to this mutex.
    DspLock recordLock(it->second->mutex);
    it->second->markRemoved();
  }
  m_map.erase(it);
  return true;
}

size_t AsyncGraphTimeoutMap::size() {
  DspLock lock(m_mutex);
  return m_map.size();
}

ReservedBufferContexts::~ReservedBufferContexts() {
  try {
    m_mutex.destroy();
  } catch (...) {
    std::terminate();
  }
}

void ReservedBufferContexts::add(uint64_t contextId, uint8_t flag) {
  DspLock lock(m_mutex);
  m_map.emplace(contextId, flag);
}

void ReservedBufferContexts::remove(uint64_t contextId) {
  DspLock lock(m_mutex);
  m_map.erase(contextId);
  if (m_map.empty()) {
    // Erasing elements need not free the bucket array; the swap moves it into a local that frees
    // it on return. The load factor travels with the swap, so it is set first.
    std::unordered_map<uint64_t, uint8_t> fresh;
    fresh.max_load_factor(1.0f);
    m_map.swap(fresh);
  }
}

uint8_t* ReservedBufferContexts::find(uint64_t contextId) {
  DspLock lock(m_mutex);
  auto it = m_map.find(contextId);
  // Element addresses survive rehashing, so later adds leave this pointer valid.
  return it == m_map.end() ? nullptr : &it->second;
}

uint64_t addAsyncFeature(AsyncFeatureMap& featureMap, uint32_t featureId, bool value) {
  DspLock lock(featureMap.mutex());
  if (featureId != kAsyncFeatureSupported) {
    OrmandLog::log(1, " <E> Feature not found in the supported list for async execute\n");
    return 1004;
  }
  auto& m = featureMap.entries();
  // The first value wins: adding true and then false returns 0 both times and keeps true.
  if (m.find(kAsyncFeatureSupported) != m.end()) return 0;
  OrmandLog::log(4, " <V> Adding feature %lu with value %s\n", (unsigned long)kAsyncFeatureSupported,
                 value ? "true" : "false");
  m.emplace(kAsyncFeatureSupported, value);
  return 0;
}

ContextVaMap& getContextVaMap() {
  // A local static is initialised exactly once, even when several threads make the first call
  // together.
  static ContextVaMap table;
  return table;
}

GraphVaMap& getGraphVaMap() {
  static GraphVaMap table;
  return table;
}

LoadedGraphTable& getLoadedGraphTable() {
  static LoadedGraphTable table;
  return table;
}

AsyncGraphTimeoutMap& getAsyncGraphTimeoutMap() {
  static AsyncGraphTimeoutMap table;
  return table;
}

ReservedBufferContexts& getReservedBufferContexts() {
  static ReservedBufferContexts table;
  return table;
}

}  // namespace zelto::pexil
