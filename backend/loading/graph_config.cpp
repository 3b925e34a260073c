// Messages 3 and 4: new run-time settings for graphs already loaded; every
// variant is moved to the graph environment of its new priority.
#include "backend/loading/graph_config.h"

#include <algorithm>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_graph.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

// The last value answers more than a missing provider: both setters also return it when the
// environment switch fails, so a caller can't tell the two apart by number.
constexpr uint64_t kContextConfigFailed = 5000, kGraphConfigFailed = 6000, kNoProvider = 1100;

Bundle* bundleOrLog() {
  Bundle* b = PexilSingletonProviderInternal::getInstance()->getBundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

OrmandNNGraph* coreGraph(const LoadedGraph& g) {
  return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(g.coreGraphHandle));
}

// Both VTCM sizes are read back from the graph's setting 38, so a switch asks for the sizes the
// graph already has. Priority and the two thread counts are what the callers vary.
GraphEnvConfig environmentRequest(GraphPexilSettings& s, uint32_t priority, uint32_t sarn, uint32_t tolm) {
  GraphEnvConfig r;
  r.handle = 0;
  r.priority = priority;
  r.vtcmSize1 = static_cast<uint32_t>(s.get<unsigned long>(38));
  r.vtcmSize2 = static_cast<uint32_t>(s.get<unsigned long>(38));
  r.sarnThreads = sarn;
  r.tolmThreads = tolm;
  return r;
}

// The variants of (context, graph), in key order; the caller holds the table.
std::vector<std::pair<GraphVariantKey, std::shared_ptr<LoadedGraph>>> variantsLocked(LoadedGraphTable& table,
                                                                                    uint64_t contextId,
                                                                                    uint64_t graphId) {
  // The copied shared pointers keep each graph object alive once the caller drops the table's
  // lock, even if its entry is erased meanwhile.
  std::vector<std::pair<GraphVariantKey, std::shared_ptr<LoadedGraph>>> out;
  auto& entries = table.entriesLocked();
  // Third key part 0 sorts first, so the scan starts at the graph's lowest variant and ends at the
  // first foreign key. For context 7, graph 3 it starts at {7, 3, 0} and stops before {7, 4, 0}.
  for (auto it = entries.lower_bound(GraphVariantKey{contextId, graphId, 0});
       it != entries.end() && it->first.contextId == contextId && it->first.graphId == graphId; ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

// After a failed switch: a graph whose old environment was given up holds
// none, and its executions are refused until a switch succeeds. The caller
// holds the graph's mutex.
void forgetLostEnvironment(GraphPexilSettings& s, LoadedGraph& loaded) {
  // Setting 2 holds the graph's environment slot. If the failed switch left a real slot there, the
  // handle is kept.
  if (s.get<unsigned long>(2) == GraphEnvironmentTable::kNoSlot) loaded.envHandle = 0;
}

}  // namespace

// Applies one priority to each listed graph by setting the core graph's option, then switching
// environment. An early return undoes nothing: variants handled before it keep their new priority
// and environment.
uint64_t setContextConfig(zelto::BinaryBuffer& payload) {
  uint64_t contextId = 0;
  uint32_t priority = 0;
  std::vector<uint64_t> graphIds;
  if (!readContextConfigPayload(payload, contextId, priority, graphIds)) {
    OrmandLog::log(1, " <%c> Unable to read out context config.\n", 'E');
    return kContextConfigFailed;
  }
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  // An empty list is a success, but it is tested after the bundle, so a missing provider is still
  // reported.
  if (graphIds.empty()) return 0;
  PexilSingletonProviderInternal& provider = *PexilSingletonProviderInternal::getInstance();
  LoadedGraphTable& table = getLoadedGraphTable();
  // The converted value is only for the graph option; the environment request further down takes
  // the priority as the message gave it.
  const uint32_t optionValue = RouterOrmand::toEnvironmentPriority(priority);
  // Environment handles whose multi-core info was set during this call, since several variants can
  // end up in the same environment.
  std::vector<uint64_t> reestablished;
  uint64_t result = 0;
  for (uint64_t g : graphIds) {
    std::vector<std::pair<GraphVariantKey, std::shared_ptr<LoadedGraph>>> variants;
    {
      DspLock tableLock(table.mutex());
      variants = variantsLocked(table, contextId, g);
    }
    size_t configured = 0;
    for (auto& [key, loaded] : variants) {
      // The variant's mutex outside the table's: a running execution may wait
      // for VTCM whose holder needs the table to release it.
      LoadedGraph::Use use(*loaded);
      // A variant may have gone out of use between the copy and this lock. It is skipped and not
      // counted.
      if (!use.live()) continue;
      ++configured;
      // Taken inside the variant's mutex and held to the end of the iteration, so the registry
      // entry is looked up and switched under one hold. setGraphConfig takes the two in the same
      // order.
      DspLock idsLock(provider.graphIdTables.graphRegistryIdsMutex);
      auto found = b->graphRegistryIds->find(key);
      if (found == b->graphRegistryIds->end()) return kContextConfigFailed;
      object::PexilGraph* graph = b->graphRegistry->get(found->second);
      if (!graph) return kContextConfigFailed;
      const uint64_t defaultEnv = getDefaultGraphEnvHandle(*b->graphEnvRegistry);
      if (setGraphOptionNumber(defaultEnv, coreGraph(*loaded), "execution_priority", optionValue) != 0) {
        OrmandLog::log(1, " <%c> Aborting, setting execution priority to %d failed\n", 'E', int(priority));
        return kContextConfigFailed;
      }
      GraphPexilSettings& s = graph->settings();
      const GraphEnvConfig request =
          environmentRequest(s, priority, static_cast<uint32_t>(s.get<unsigned long long>(46)),
                             static_cast<uint32_t>(s.get<unsigned long long>(47)));
      const GraphEnvOpenResult moved = updateGraphEnvironment(*b->router, *b->graphEnvRegistry, s, request);
      if (moved.status != 0) {
        OrmandLog::log(1, " <E> Failed to switch graph environment with error %d\n", int(moved.status));
        forgetLostEnvironment(s, *loaded);
        return kNoProvider;
      }
      // The switch reports a slot, while executions need a handle, so the stored handle must be
      // replaced here or it would still name the former environment.
      loaded->envHandle = getGraphEnvHandle(*b->graphEnvRegistry, moved.slot);
      const unsigned long cores = s.get<unsigned long>(48);
      // With two variants of 2 cores both landing in one environment, the first sets the info and
      // the second finds the handle listed and skips the call.
      if (cores > 1 &&
          std::find(reestablished.begin(), reestablished.end(), loaded->envHandle) == reestablished.end()) {
        reestablished.push_back(loaded->envHandle);
        if (ormand_nn_set_mc_info(loaded->envHandle, 1, loaded->coreId, static_cast<uint32_t>(cores),
                                  static_cast<uint32_t>(loaded->multicoreContextId)) != 0) {
          OrmandLog::log(1, " <E> Failed to re-establish mc_info after env switch for graph %llu\n", ull(g));
          return kNoProvider;
        }
      }
      // Clears the failure of an earlier graph. If graph 5 is unknown and 6 is configured, the
      // list 5, 6 answers 0, but 6, 5 answers 5000.
      result = 0;
    }
    // A graph without variants is logged and passed over; it is the answer
    // only when no configured variant follows it.
    if (configured == 0) {
      OrmandLog::log(1, " <%c> Unable to find graph %llu\n", 'E', ull(g));
      result = kContextConfigFailed;
    }
  }
  return result;
}

// Handles a single graph. Each variant first gets its options on the core graph, then the
// environment switch, then the new release setting; the first failure ends the call with earlier
// changes left in place.
uint64_t setGraphConfig(zelto::BinaryBuffer& payload) {
  GraphInfo cfg;
  // Set before the read, so these two values stand wherever the reader doesn't write the field.
  cfg.priority = 100;
  cfg.tolmThreads = 1001;
  if (!readGraphConfigPayload(payload, cfg)) {
    OrmandLog::log(1, " <E> Unable to read out context config.\n");
    return kGraphConfigFailed;
  }
  PexilSingletonProviderInternal& provider = *PexilSingletonProviderInternal::getInstance();
  LoadedGraphTable& table = getLoadedGraphTable();
  std::vector<std::pair<GraphVariantKey, std::shared_ptr<LoadedGraph>>> variants;
  {
    DspLock tableLock(table.mutex());
    if (!bundleOrLog()) return kNoProvider;
    variants = variantsLocked(table, cfg.contextId, cfg.graphId);
  }
  // Fetched again because the check above kept no pointer and its lock is gone.
  Bundle* b = PexilSingletonProviderInternal::getInstance()->getBundle();
  if (!b) return kNoProvider;
  const uint64_t env = getDefaultGraphEnvHandle(*b->graphEnvRegistry);
  const uint32_t optionValue = RouterOrmand::toEnvironmentPriority(cfg.priority);
  // One narrowed value feeds both the graph option and the environment request, which keeps them
  // in agreement.
  const uint32_t sarn = static_cast<uint32_t>(cfg.sarnThreads);
  size_t configured = 0;
  for (auto& [key, loaded] : variants) {
    // As for message 3: the variant's mutex outside the table's.
    LoadedGraph::Use use(*loaded);
    if (!use.live()) continue;
    ++configured;
    OrmandNNGraph* core = coreGraph(*loaded);
    if (setGraphOptionNumber(env, core, "execution_priority", optionValue) != 0) {
      OrmandLog::log(1, " <E> Aborting, setting execution priority to %d failed\n", int(cfg.priority));
      return kGraphConfigFailed;
    }
    if (setGraphOptionNumber(env, core, "enable_trevo", cfg.trevoSwitch) != 0) {
      OrmandLog::log(1, " <E> Aborting, setting TREVO to %d failed\n", int(cfg.trevoSwitch));
      return kGraphConfigFailed;
    }
    if (setGraphOptionNumber(env, core, "sarn_threads", sarn) != 0) {
      OrmandLog::log(1, " <E> Aborting, setting number of sarn threads to %d failed\n", int(sarn));
      return kGraphConfigFailed;
    }
    // Only mode 2 touches these options; with another mode they stay as they were. The disable
    // option is switched on and off again before the allocator is set.
    if (cfg.slcMode == 2) {
      if (setGraphOptionNumber(env, core, "slc_disable_spillfill_caching", 1) != 0) {
        OrmandLog::log(1, " <E> Aborting, setting SLC Allocator to %d failed\n", int(cfg.slcMode));
        return kGraphConfigFailed;
      }
      if (setGraphOptionNumber(env, core, "slc_disable_spillfill_caching", 0) != 0) {
        OrmandLog::log(1, " <E> Aborting, setting SLC Allocator force disable off failed\n");
        return kGraphConfigFailed;
      }
      if (setGraphOptionNumber(env, core, "slc_allocate", cfg.slcMode) != 0) {
        OrmandLog::log(1, " <E> Aborting, setting SLC Allocator to %d failed\n", int(cfg.slcMode));
        return kGraphConfigFailed;
      }
    }
    // Only bit 0 counts: 3 sets the option, 2 does not. A clear bit leaves the option alone
    // instead of writing 0.
    if ((cfg.fp16Clamp & 1) && setGraphOptionNumber(env, core, "fp16_clamp_overflow", 1) != 0) {
      OrmandLog::log(1, " <E> Aborting, setting fp16_clamp_overflow failed\n");
      return kGraphConfigFailed;
    }
    DspLock idsLock(provider.graphIdTables.graphRegistryIdsMutex);
    auto found = b->graphRegistryIds->find(key);
    if (found == b->graphRegistryIds->end()) return kGraphConfigFailed;
    object::PexilGraph* graph = b->graphRegistry->get(found->second);
    if (!graph) return kGraphConfigFailed;
    GraphPexilSettings& s = graph->settings();
    // Unlike message 3, the thread counts come from the message, not from the graph's settings 46
    // and 47.
    const GraphEnvConfig request =
        environmentRequest(s, cfg.priority, sarn, static_cast<uint32_t>(cfg.tolmThreads));
    const GraphEnvOpenResult moved = updateGraphEnvironment(*b->router, *b->graphEnvRegistry, s, request);
    if (moved.status != 0) {
      OrmandLog::log(1, " <E> Failed to switch graph environment with error %d\n", int(moved.status));
      forgetLostEnvironment(s, *loaded);
      return kNoProvider;
    }
    loaded->envHandle = getGraphEnvHandle(*b->graphEnvRegistry, moved.slot);
    // Written under the variant's mutex and only after a successful switch, so a failed one leaves
    // the former value.
    loaded->vtcmRelease = cfg.vtcmRelease;
  }
  // Also reached when variants were found but none was still live.
  if (configured == 0) {
    OrmandLog::log(1, " <E> Unable to find graph %llu to set graph config\n", ull(cfg.graphId));
    return kGraphConfigFailed;
  }
  return 0;
}

namespace {

uint64_t contextConfigRow(FlatCall& call) { return setContextConfig(*call.input); }
uint64_t graphConfigRow(FlatCall& call) { return setGraphConfig(*call.input); }

// The variable exists for its initializer, which registers both handlers during static
// initialization, with no explicit call needed.
const bool g_rowsInstalled = [] {
  installGraphConfigRows();
  return true;
}();

}  // namespace

void installGraphConfigRows() {
  setFlatHandler(3, &contextConfigRow);
  setFlatHandler(4, &graphConfigRow);
}

}  // namespace zelto::pexil
