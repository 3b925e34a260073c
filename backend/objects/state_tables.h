#pragma once
// Process-wide tables the message handlers share, each with its own mutex and
// built on first use by its accessor: the reserved-buffer VA maps, the loaded
// graphs, the asynchronous inference records and the reserved-buffer contexts.
//
// Loaded graphs and asynchronous inference records are held by shared
// ownership: a road that found one keeps it alive after the table mutex is
// released, and removal marks it removed under its own mutex, so a user that
// takes that mutex again sees the mark and leaves it alone.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "backend/transport/dsp_sync.h"
#include "backend/transport/shared_memory.h"
#include "ormand_nn.h"

namespace zelto::pexil {

// A reserved buffer of a context binary. All three kinds share the layout.
class VaResBufMapInfo {
 public:
  virtual ~VaResBufMapInfo() = default;

  uint64_t firstValue = 0;
  uint32_t secondValue = 1;
  std::vector<uint64_t> addresses;  // the first is the reserved address that is mapped
  uint64_t size = 0;
  int32_t fd = -1;
  uint64_t thirdValue = 0;
  uint32_t mapMode = 255;
  uint8_t flags[2] = {0, 0};
};

// One non-shared-weights buffer of a graph.
class NswVaResBufMapInfo : public VaResBufMapInfo {};
// One shared-weights buffer of a context.
class SwVaResBufMapInfo : public VaResBufMapInfo {};

struct GraphVaKey {
  uint64_t contextId;
  uint64_t graphId;
  uint8_t kind;
  bool operator<(const GraphVaKey& o) const {
    return std::tie(contextId, graphId, kind) < std::tie(o.contextId, o.graphId, o.kind);
  }
};

// The reserved-buffer VA maps change only through their own methods, each
// under mutex(), so that filled() follows them: an execution of a context
// without such records reads that word and leaves the mutex alone.
template <typename Map>
class VaRecordMap {
 public:
  using Key = typename Map::key_type;
  using Records = typename Map::mapped_type;

  ~VaRecordMap() { m_mutex.destroy(); }
  DspMutex& mutex() { return m_mutex; }
  // Without the mutex: false when no key is filed. A caller that saw a record
  // filed before its call sees true.
  bool filled() const { return m_filled.load(std::memory_order_acquire); }

  // Under mutex().
  const Map& entries() const { return m_map; }
  // The key's list, filed empty when absent.
  Records& recordsFor(const Key& key) {
    Records& r = m_map[key];
    note();
    return r;
  }
  size_t erase(const Key& key) {
    const size_t n = m_map.erase(key);
    note();
    return n;
  }
  template <typename Pred>
  size_t eraseIf(Pred pred) {
    const size_t n = std::erase_if(m_map, pred);
    note();
    return n;
  }
  void clear() {
    m_map.clear();
    note();
  }

 protected:
  void note() { m_filled.store(!m_map.empty(), std::memory_order_release); }
  Map m_map;

 private:
  std::atomic<bool> m_filled{false};
  DspMutex m_mutex;
};

// The mutex goes first at exit, then every record.
class ContextVaMap : public VaRecordMap<std::unordered_map<uint64_t, std::vector<SwVaResBufMapInfo>>> {
 public:
  ContextVaMap() { m_map.max_load_factor(1.0f); }
  // Under mutex(): an emptied table gives its storage back.
  void releaseStorageIfEmpty() {
    if (!m_map.empty()) return;
    std::unordered_map<uint64_t, std::vector<SwVaResBufMapInfo>> fresh;
    fresh.max_load_factor(1.0f);
    m_map.swap(fresh);
  }
};

class GraphVaMap : public VaRecordMap<std::map<GraphVaKey, std::vector<NswVaResBufMapInfo>>> {};

struct GraphVariantKey {
  uint64_t contextId;
  uint64_t graphId;
  uint64_t multicoreContextId;
  bool operator<(const GraphVariantKey& o) const {
    return std::tie(contextId, graphId, multicoreContextId) <
           std::tie(o.contextId, o.graphId, o.multicoreContextId);
  }
  bool operator==(const GraphVariantKey& o) const = default;
};

class LoadedGraph {
 public:
  LoadedGraph(uint32_t coreGraphHandle, uint64_t envHandle, uint32_t inputCount, uint32_t outputCount);
  ~LoadedGraph();
  LoadedGraph(const LoadedGraph&) = delete;
  LoadedGraph& operator=(const LoadedGraph&) = delete;

  uint32_t coreGraphHandle;
  uint64_t envHandle;
  uint32_t priority = 100;
  uint8_t vtcmRelease = 0;
  uint32_t coreId = 0;
  uint64_t multicoreContextId = 0;
  DspMutex mutex;
  std::vector<uint32_t> inputRecordWords;
  std::vector<ormand_nn_tensordef> inputRecords;
  std::vector<uint32_t> outputRecordWords;
  std::vector<ormand_nn_tensordef> outputRecords;
  // The host buffers the graph keeps using (its weights, spill-fill, backup
  // and intermediate buffers, the reservations of its reserved buffers): not
  // unmapped while the graph lives. Released once it is deleted.
  SharedMemoryPins kept;
  // The graph's own copy of the load message's bytes it was made from (its
  // pickle, weights sent inside the message): the core may point into them
  // (weights mapped in place) while the graph lives, and the message itself
  // is freed or reused once answered. Freed with this, after the core graph.
  std::unique_ptr<uint8_t[]> messageBytes;

  // Under mutex: set once the graph has left LoadedGraphTable.
  bool removed() const { return m_removed; }
  void markRemoved() { m_removed = true; }

  // Holds the graph's mutex for a scope; live() is false once it was removed.
  class Use {
   public:
    explicit Use(LoadedGraph& g) : m_g(g) { m_g.mutex.lock(); }
    ~Use() { m_g.mutex.unlock(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool live() const { return !m_g.m_removed; }

   private:
    LoadedGraph& m_g;
  };

 private:
  bool m_removed = false;
};

class LoadedGraphTable {
 public:
  ~LoadedGraphTable();
  DspMutex& mutex() { return m_mutex; }

  // The caller holds mutex() for these.
  // False, and nothing changed, when the key is present.
  bool insertLocked(const GraphVariantKey& key, std::shared_ptr<LoadedGraph> graph);
  std::shared_ptr<LoadedGraph> findLocked(const GraphVariantKey& key) const;
  // The first variant of (context id, graph id), any multi-core context id.
  std::shared_ptr<LoadedGraph> findFirstLocked(uint64_t contextId, uint64_t graphId,
                                               GraphVariantKey* keyOut = nullptr) const;
  // Marks the graph removed under its own mutex, then drops the entry; a user
  // still holding the graph keeps it alive. False when the key is absent.
  bool eraseLocked(const GraphVariantKey& key);
  // Drops the entry without waiting for its users: a remover that would wait
  // under mutex() for a running execution can deadlock with it (the execution
  // may wait for VTCM whose holder waits for mutex()). The caller marks the
  // graph removed under its own mutex once mutex() is given up. Null when absent.
  std::shared_ptr<LoadedGraph> detachLocked(const GraphVariantKey& key);
  std::map<GraphVariantKey, std::shared_ptr<LoadedGraph>>& entriesLocked() { return m_map; }

  // The same, each under mutex().
  bool insert(const GraphVariantKey& key, std::shared_ptr<LoadedGraph> graph);
  std::shared_ptr<LoadedGraph> find(const GraphVariantKey& key);
  std::shared_ptr<LoadedGraph> findFirst(uint64_t contextId, uint64_t graphId, GraphVariantKey* keyOut = nullptr);
  bool erase(const GraphVariantKey& key);
  size_t size();

 private:
  std::map<GraphVariantKey, std::shared_ptr<LoadedGraph>> m_map;
  DspMutex m_mutex;
};

struct InferenceRecord {
  bool uidSuffix;
  bool flag;
  // Finish records: whether the execution ended aborted, and the record's
  // place in the order of finishes (for the table's bound).
  bool aborted = false;
  uint64_t serial = 0;
};

// Per backend graph handle: the tracked inference and its abort and finish tables.
class AsyncInferenceState {
 public:
  AsyncInferenceState();
  ~AsyncInferenceState();
  AsyncInferenceState(const AsyncInferenceState&) = delete;
  AsyncInferenceState& operator=(const AsyncInferenceState&) = delete;

  uint64_t currentInferenceId = 0;
  std::unordered_map<uint64_t, InferenceRecord> abortRequests;
  std::unordered_map<uint64_t, InferenceRecord> finished;
  DspMutex mutex;

  // The finish records kept per graph: a host that runs for long names ever
  // new inference ids, and a record would otherwise stay until its id starts
  // again.
  static constexpr size_t kFinishedKept = 1024;
  // Under mutex: inserts the finish record of an execution (one already held
  // for the id stays) and drops the oldest beyond kFinishedKept.
  void recordFinished(uint64_t inferenceId, bool suffix, bool aborted);

  // Under mutex: set once the graph's entry has been erased.
  bool removed() const { return m_removed; }
  void markRemoved() { m_removed = true; }

 private:
  bool m_removed = false;
  // Finish order, oldest first: (id, serial); an entry whose record has been
  // erased or replaced since is passed over.
  std::deque<std::pair<uint64_t, uint64_t>> m_finishOrder;
  uint64_t m_nextSerial = 1;
};

class AsyncGraphTimeoutMap {
 public:
  AsyncGraphTimeoutMap() { m_map.max_load_factor(1.0f); }
  ~AsyncGraphTimeoutMap();
  DspMutex& mutex() { return m_mutex; }

  // Files an empty record for the handle unless one exists; true when filed.
  bool insert(uint64_t graphHandle);
  std::shared_ptr<AsyncInferenceState> find(uint64_t graphHandle);
  // Marks the record removed under its mutex and drops the entry.
  bool erase(uint64_t graphHandle);
  size_t size();

 private:
  std::unordered_map<uint64_t, std::shared_ptr<AsyncInferenceState>> m_map;
  DspMutex m_mutex;
};

class ReservedBufferContexts {
 public:
  ReservedBufferContexts() { m_map.max_load_factor(1.0f); }
  ~ReservedBufferContexts();
  DspMutex& mutex() { return m_mutex; }
  // Under the mutex: files the context; an existing entry keeps its flag.
  void add(uint64_t contextId, uint8_t flag);
  // Under the mutex: the entry's flag, or null; valid until the entry goes.
  uint8_t* find(uint64_t contextId);
  // Under the mutex: erases the context (absent is no error); an emptied
  // table gives its storage back.
  void remove(uint64_t contextId);
  // Under mutex().
  std::unordered_map<uint64_t, uint8_t>& entries() { return m_map; }

 private:
  std::unordered_map<uint64_t, uint8_t> m_map;
  DspMutex m_mutex;
};

// Features an asynchronous execution may carry, by id.
class AsyncFeatureMap {
 public:
  ~AsyncFeatureMap() { m_mutex.destroy(); }
  DspMutex& mutex() { return m_mutex; }
  // Under mutex().
  std::map<uint32_t, bool>& entries() { return m_map; }

 private:
  std::map<uint32_t, bool> m_map;
  DspMutex m_mutex;
};

constexpr uint32_t kAsyncFeatureSupported = 6;

// 0 when feature 6 is (or already was) filed; 1004 for any other feature.
uint64_t addAsyncFeature(AsyncFeatureMap& featureMap, uint32_t featureId, bool value);

ContextVaMap& getContextVaMap();
GraphVaMap& getGraphVaMap();
LoadedGraphTable& getLoadedGraphTable();
AsyncGraphTimeoutMap& getAsyncGraphTimeoutMap();
ReservedBufferContexts& getReservedBufferContexts();

}  // namespace zelto::pexil
