// The context-free message (type 2): every variant of the listed graphs is
// deleted and timed, then the context's entries in the per-context tables go.
#include "backend/loading/context_free.h"

#include <string>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/loading/load_rows.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/router/graph_env_ops.h"
#include "backend/transport/dsp_thread.h"
#include "backend/transport/payload_codecs.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint64_t kUnreadable = 1002, kNoProvider = 1100;
constexpr uint32_t kGraphFreeEvent = 4003;

// Hands out a borrowed pointer to the provider's bundle, or null after logging; freeContext turns
// that null into code 1100.
Bundle* bundleOrLog() {
  Bundle* b = PexilSingletonProviderInternal::getInstance()->getBundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

// Takes one variant out of the registry and the table (step 4.1); false when
// the registry did not hold it. The core graph is deleted by deleteVariant once
// the table lock is given up.
bool freeVariant(Bundle& b, LoadedGraphTable& table, const GraphVariantKey& key, uint64_t& handle, std::string& name,
                 uint32_t& envIndex, std::shared_ptr<LoadedGraph>& detached) {
  PexilSingletonProviderInternal& provider = *PexilSingletonProviderInternal::getInstance();
  {
    // freeContext already holds the table mutex when it calls this, so the lock order is table
    // first, registry ids second. Code that takes both must keep that order or risk a deadlock.
    DspLock idsLock(provider.graphIdTables.graphRegistryIdsMutex);
    auto& ids = *b.graphRegistryIds;
    auto found = ids.find(key);
    if (found == ids.end()) {
      OrmandLog::log(1, " <%c> Graph variant {ctx=%llu, graph=%llu, mc=%llu} missing from registry; skipping\n", 'E',
                     ull(key.contextId), ull(key.graphId), ull(key.multicoreContextId));
      // The registry has no entry, but the table entry is still detached, so the caller gets the
      // object while handle, name and envIndex keep the values it passed in.
      detached = table.detachLocked(key);
      return false;
    }
    handle = found->second;
    OrmandLog::log(4, " <%c> Graph[%lu]: context free requested\n", 'V', static_cast<unsigned long>(handle));
    // The environment index and the name live in the registry object, so they are copied out
    // before the remove below; deleteVariant and the log lines need them later.
    b.graphRegistry->visit(static_cast<uint32_t>(handle), [&](object::PexilGraph& pg) {
      envIndex = static_cast<uint32_t>(pg.settings().get<unsigned long>(2));
      name = pg.name();
    });
    OrmandLog::log(4, " <%c> Graph[%lu]: Removing from Graph Table\n", 'V', static_cast<unsigned long>(handle));
    eraseAsyncGraphTimeoutEntry(handle);
    b.graphRegistry->remove(static_cast<uint32_t>(handle));
    ids.erase(found);
  }
  detached = table.detachLocked(key);
  return true;
}

// Waits for a running execution of the variant, then deletes it; never under
// the table lock (the execution may wait for VTCM whose holder needs that lock).
void deleteVariant(Bundle& b, LoadedGraph& loaded, bool known, uint32_t envIndex) {
  // Stays in scope until the function returns, so the deletion and the release of the buffers
  // happen while this thread holds the use.
  LoadedGraph::Use use(loaded);
  loaded.markRemoved();
  // A variant the registry did not hold is only marked as removed; its core graph and its graph
  // environment are left alone.
  if (!known) return;
  gpe_delete(loaded.envHandle, reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(loaded.coreGraphHandle)));
  // No run reaches it any more: its buffers may be unmapped from now on.
  loaded.kept.release();
  OrmandLog::log(4, " <V> Calling close graph env during context free %d\n", static_cast<int>(envIndex));
  // Comes after gpe_delete, because the core graph is deleted through its environment handle and
  // the environment must not be left before that.
  leaveGraphEnvironment(*b.router, *b.graphEnvRegistry, envIndex);
}

uint64_t contextFreeRow(FlatCall& call) { return runTimedFree(call, &freeContext); }

// The initializer runs for its side effect during static initialization; the bool only gives it
// something to initialize.
const bool g_rowInstalled = [] {
  installContextFreeRow();
  return true;
}();

}  // namespace

// Works graph by graph: variants are detached under the table lock, then deleted and timed without
// it. A missing graph or a time that could not be recorded does not stop the loop, so the
// remaining graphs and the context's own entries are still handled.
uint64_t freeContext(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength, bool* profilingActive,
                     FreeProfileData* profile) {
  uint64_t contextId = 0;
  std::vector<uint64_t> graphIds;
  bool signalMap = false;
  if (!readContextFreePayload(payload, contextId, graphIds, signalMap)) {
    OrmandLog::log(1, " <%c> Unable to read out deleted graphs\n", 'E');
    return kUnreadable;
  }
  void* record = flatData;
  if (attachProfileToFree(&record, flatDataLength, profile) != 0) {
    OrmandLog::log(1, " <E> Failed to set deinit flat data\n");
    return kUnreadable;
  }
  *profilingActive = record != nullptr;
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  uint64_t result = 0;
  LoadedGraphTable& table = getLoadedGraphTable();
  // Keeps a detached variant between the two loops below. The shared pointer holds the graph alive
  // once the table no longer does.
  struct Variant {
    std::shared_ptr<LoadedGraph> loaded;
    bool known;
    uint64_t handle;
    std::string name;
    uint32_t envIndex;
  };
  for (uint64_t g : graphIds) {
    std::vector<Variant> variants;
    {
      DspLock lock(table.mutex());
      auto& entries = table.entriesLocked();
      // Relies on keys ordered by context, graph and then multicore context. For context 7 and
      // graph 3 the scan starts at {7,3,0}, takes {7,3,0} and {7,3,5} if present, and stops at
      // {7,4,0}.
      auto it = entries.lower_bound(GraphVariantKey{contextId, g, 0});
      while (it != entries.end() && it->first.contextId == contextId && it->first.graphId == g) {
        // A copy, because the key inside the map node must not be used once the entry is detached.
        const GraphVariantKey key = it->first;
        ++it;  // the entry goes below
        Variant v{nullptr, false, 0, {}, GraphEnvironmentTable::kNoSlot};
        v.known = freeVariant(*b, table, key, v.handle, v.name, v.envIndex, v.loaded);
        variants.push_back(std::move(v));
      }
    }
    // Counts variants the registry did not know as well, so a graph found only in the table gives
    // no warning and still has its VA entry cleared.
    const bool visited = !variants.empty();
    for (Variant& v : variants) {
      zelto::DspTimestamp start;
      start.setNow();
      deleteVariant(*b, *v.loaded, v.known, v.envIndex);
      if (!v.known) continue;
      const uint64_t handle = v.handle;
      const std::string& name = v.name;
      OrmandLog::log(4,
                     " <V> Deleted graph, graph name: %s, context id %llu, ZELTO graph id %llu, ormand graph id %llu in "
                     "graph info\n",
                     name.c_str(), ull(contextId), ull(g), ull(handle));
      zelto::DspTimestamp end;
      end.setNow();
      // The log prints the difference divided by 1000, while the profile event below gets it
      // undivided: 2500 is logged as 2 and recorded as 2500.
      OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', getProfileEventName(kGraphFreeEvent),
                     ull(end.since(start) / 1000));
      if (*profilingActive && zeltoProfileSetEventValue(profile, kFreeProfile, kGraphFreeEvent, end.since(start), 1,
                                                        nullptr, ~0ull, -1, -1) != 0)
        result = kUnreadable;
    }
    if (!visited) {
      OrmandLog::log(2, " <%c> Unable to delete graph %llu\n", 'W', ull(g));
      continue;
    }
    GraphVaMap& va = getGraphVaMap();
    DspLock vaLock(va.mutex());
    if (va.erase(GraphVaKey{contextId, g, 0}) != 0)
      OrmandLog::log(4, " <%c> Graph[%llu]: cached buffer info cleared from Graph VA Map\n", 'V', ull(g));
  }
  // The signal entry goes only when the payload asks for it. The bundle is fetched again here, and
  // a null one ends the call before the context VA map is touched.
  if (signalMap) {
    Bundle* again = bundleOrLog();
    if (!again) return kNoProvider;
    DspLock lock(again->contextSignalMap->mutex);
    auto& states = again->contextSignalMap->states;
    if (states.find(contextId) != states.end()) {
      again->contextSignalMap->eraseLocked(contextId);
      OrmandLog::log(4, " <%c> Context[%llu]: context data cleared from Context Signal Map\n", 'V', ull(contextId));
    }
  }
  ContextVaMap& contextVa = getContextVaMap();
  {
    DspLock lock(contextVa.mutex());
    const bool erased = contextVa.erase(contextId) != 0;
    contextVa.releaseStorageIfEmpty();
    if (erased)
      OrmandLog::log(4, " <%c> Context[%llu]: cached buffer info cleared from Context VA Map\n", 'V', ull(contextId));
    getReservedBufferContexts().remove(contextId);
    OrmandLog::log(4, " <%c> Number of existing graphs %lu\n", 'V', static_cast<unsigned long>(table.size()));
  }
  return result;
}

void installContextFreeRow() { setFlatHandler(2, &contextFreeRow); }

}  // namespace zelto::pexil
