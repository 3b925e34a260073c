#include "backend/router/graph_env_ops.h"

#include <cstring>

#include "backend/objects/dsp_lock.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kNoSlot = GraphEnvironmentTable::kNoSlot;
constexpr uint32_t kSarnKind = 0;
constexpr uint32_t kTolmKind = 1;

// Refused in the environment's present state: a join of a closing one, the
// host's destroy of one whose references are all its graphs'.
constexpr uint64_t kEnvRefused = 1100;

bool slotInUse(GraphEnvironmentTable& table, uint32_t slot) {
  return slot < GraphEnvironmentTable::kSlots && table.slot(slot).refCount.load() != 0;
}

// The caller holds the table mutex. True, after the refusal's line, when the
// slot is closing: nothing joins it any more.
bool closingRefusesJoin(GraphEnvironmentTable& table, uint32_t slot) {
  uint32_t graphs = 0;
  {
    DspLock lock(table.slotMutex());
    if (!slotInUse(table, slot) || !table.slot(slot).closing) return false;
    graphs = table.slot(slot).graphCount.load();
  }
  OrmandLog::log(1, " <E> Graph env %lu is closing, %lu loaded graph(s) still use it: nothing joins it\n",
                 static_cast<unsigned long>(slot), static_cast<unsigned long>(graphs));
  return true;
}

// A loaded graph's reference among the slot's; the caller holds the table mutex.
void countGraph(GraphEnvironmentTable& table, uint32_t slot) {
  DspLock lock(table.slotMutex());
  if (slotInUse(table, slot)) table.slot(slot).graphCount.fetch_add(1);
}

void uncountGraph(GraphEnvironmentTable& table, uint32_t slot) {
  DspLock lock(table.slotMutex());
  if (slot < GraphEnvironmentTable::kSlots && table.slot(slot).graphCount.load() != 0)
    table.slot(slot).graphCount.fetch_sub(1);
}

// addToGraphEnvironment under the table mutex; `graph` counts the new
// reference as a loaded graph's.
GraphEnvOpenResult addLocked(RouterOrmand& router, GraphEnvironmentTable& table, const GraphEnvConfig& request,
                             bool graph) {
  if (closingRefusesJoin(table, GraphEnvironmentTable::slotOfPriority(request.priority))) return {kEnvRefused, kNoSlot};
  const uint32_t slot = acquireGraphEnvironment(table, request);
  if (graph) countGraph(table, slot);
  if (table.getGraphEnvHandle(slot) == 0) {
    if (uint64_t status = openGraphEnvironmentHandle(router, table, slot, request.priority)) {
      if (graph) uncountGraph(table, slot);
      releaseGraphEnvironment(router, table, slot);
      OrmandLog::log(1, " <E> Failed to open graph environment during add to graph env\n");
      return {status, kNoSlot};
    }
  }
  OrmandLog::log(4, " <V> Registered to graph env, envId %lu \n", static_cast<unsigned long>(slot));
  return {0, slot};
}

void closeDefaultGraphEnvLocked(RouterOrmand& router, GraphEnvironmentTable& table) {
  const uint64_t handle = table.getDefaultGraphEnvHandle();
  if (handle != 0) {
    router.destroyGraphEnvironment(handle);
    OrmandLog::log(4, " <V> Closed default graph env %llu\n", static_cast<unsigned long long>(handle));
  }
  table.unsetDefaultGraphEnvironment();
  OrmandLog::log(4, " <V> Destroyed default graph env\n");
}

}  // namespace

uint32_t acquireGraphEnvironment(GraphEnvironmentTable& table, const GraphEnvConfig& request) {
  DspLock lock(table.slotMutex());
  const uint32_t slot = GraphEnvironmentTable::slotOfPriority(request.priority);
  if (slotInUse(table, slot)) {
    table.slot(slot).refCount.fetch_add(1);
    OrmandLog::log(4, " <V> Added 1 to registered graph env %lu\n", static_cast<unsigned long>(slot));
    return slot;
  }
  return table.registerGraphEnvironment(request);
}

uint32_t findGraphEnvironment(GraphEnvironmentTable& table, const GraphEnvConfig& request) {
  DspLock lock(table.slotMutex());
  const uint32_t slot = GraphEnvironmentTable::slotOfPriority(request.priority);
  return slotInUse(table, slot) ? slot : kNoSlot;
}

std::optional<GraphEnvConfig> getGraphEnvironmentSlot(GraphEnvironmentTable& table, uint32_t slot) {
  DspLock lock(table.slotMutex());
  if (!slotInUse(table, slot)) return std::nullopt;
  const GraphEnvSlot& s = table.slot(slot);
  return GraphEnvConfig{s.handle, s.priority, s.vtcmSize1, s.vtcmSize2, s.sarnThreads, s.tolmThreads};
}

void setGraphEnvHandle(GraphEnvironmentTable& table, uint32_t slot, uint64_t handle) {
  DspLock lock(table.slotMutex());
  if (!slotInUse(table, slot)) return;
  table.slot(slot).handle = handle;
  OrmandLog::log(4, " <V> Set graph environment %lu remote handle\n", static_cast<unsigned long>(slot));
}

void setDefaultGraphEnvHandle(GraphEnvironmentTable& table, uint64_t handle) {
  DspLock lock(table.slotMutex());
  if (!slotInUse(table, table.defaultSlot())) {
    GraphEnvConfig def;
    def.handle = 0;
    def.priority = GraphEnvironmentTable::kDefaultPriority;
    def.vtcmSize1 = GraphEnvironmentTable::kDefaultVtcmSize;
    def.vtcmSize2 = GraphEnvironmentTable::kDefaultVtcmSize;
    def.sarnThreads = 0;
    def.tolmThreads = 1001;
    table.setDefaultSlot(table.registerGraphEnvironment(def));
    OrmandLog::log(4, " <V> Create and register default graph environment, graphEnvId %lu\n",
                   static_cast<unsigned long>(table.defaultSlot()));
  }
  table.slot(table.defaultSlot()).handle = handle;
  OrmandLog::log(4, " <V> Set default graph environment %llu remoteHandle %llu\n",
                 static_cast<unsigned long long>(table.defaultSlot()), static_cast<unsigned long long>(handle));
}

void releaseGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot) {
  const uint64_t handle = table.getGraphEnvHandle(slot);
  const bool freed = table.deregisterGraphEnvironment(slot);
  if (handle != 0 && freed) {
    router.destroyGraphEnvironment(handle);
    OrmandLog::log(4, " <V> Closed graph env, envId %lu\n", static_cast<unsigned long>(slot));
  }
}

uint64_t openGraphEnvironmentHandle(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot,
                                    uint32_t priority) {
  GraphEnvResult env = router.createGraphEnvironment(priority);
  if (env.status != 0) {
    OrmandLog::log(1, " <E> Failed to open graph enviornment handle, envId %lu\n", static_cast<unsigned long>(slot));
    return env.status;
  }
  if (env.handle != 0) {
    setGraphEnvHandle(table, slot, env.handle);
    uint64_t r = router.setGraphEnvThreadCount(env.handle, kSarnKind, 1001);
    if (r == 0) r = router.setGraphEnvThreadCount(env.handle, kTolmKind, 1001);
    if (r != 0) {
      OrmandLog::log(1, " <E> Failed to set graph environment num threads with err: %d, envId %lu\n",
                     static_cast<int>(r), static_cast<unsigned long>(slot));
      return r;
    }
  }
  OrmandLog::log(4, " <V> Successfully opened graph env handle, envId %lu\n", static_cast<unsigned long>(slot));
  return 0;
}

void closeGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot) {
  DspLock lock(table.tableMutex());
  releaseGraphEnvironment(router, table, slot);
}

GraphEnvOpenResult addToGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                         const GraphEnvConfig& request) {
  DspLock lock(table.tableMutex());
  return addLocked(router, table, request, false);
}

GraphEnvOpenResult joinGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                        const GraphEnvConfig& request) {
  DspLock lock(table.tableMutex());
  return addLocked(router, table, request, true);
}

void leaveGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t slot) {
  DspLock lock(table.tableMutex());
  uncountGraph(table, slot);
  releaseGraphEnvironment(router, table, slot);
}

GraphEnvOpenResult updateGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                          GraphPexilSettings& graph, const GraphEnvConfig& request) {
  const uint32_t current = static_cast<uint32_t>(graph.get<unsigned long>(2));
  DspLock lock(table.tableMutex());
  std::optional<GraphEnvConfig> record = getGraphEnvironmentSlot(table, current);
  if (record && record->priority == request.priority) return {0, current};
  // A closing environment takes nobody: the graph stays where it is.
  if (closingRefusesJoin(table, GraphEnvironmentTable::slotOfPriority(request.priority))) return {kEnvRefused, kNoSlot};
  uncountGraph(table, current);
  releaseGraphEnvironment(router, table, current);
  const uint32_t next = acquireGraphEnvironment(table, request);
  countGraph(table, next);
  if (table.getGraphEnvHandle(next) == 0) {
    if (uint64_t status = openGraphEnvironmentHandle(router, table, next, request.priority)) {
      uncountGraph(table, next);
      releaseGraphEnvironment(router, table, next);
      // The graph holds no environment now. Index 0 would name the default
      // slot, whose reference its removal would then give back without
      // having taken it (closing that environment under other graphs when
      // slot 0 is not the default): 1001, no environment, instead.
      graph.set(2, static_cast<unsigned long>(kNoSlot), OVERRIDE);
      OrmandLog::log(1, " <E> Failed to open graph env during switch graph env\n");
      return {status, kNoSlot};
    }
  }
  OrmandLog::log(4, " <V> Switched from graph env id %lu to id %lu\n", static_cast<unsigned long>(current),
                 static_cast<unsigned long>(next));
  graph.set(2, static_cast<unsigned long>(next), OVERRIDE);
  return {0, next};
}

uint64_t openDefaultGraphEnv(RouterOrmand& router, GraphEnvironmentTable& table) {
  DspLock lock(table.tableMutex());
  if (table.getDefaultGraphEnvHandle() != 0) return 0;
  GraphEnvResult env = router.createGraphEnvironment(GraphEnvironmentTable::kDefaultPriority);
  setDefaultGraphEnvHandle(table, env.handle);
  OrmandLog::log(4, " <V> Opened default graph env, envRemoteHandle %llu\n",
                 static_cast<unsigned long long>(env.handle));
  return env.status;
}

void closeDefaultGraphEnv(RouterOrmand& router, GraphEnvironmentTable& table) {
  DspLock lock(table.tableMutex());
  closeDefaultGraphEnvLocked(router, table);
}

void closeDefaultGraphEnvWhenUnused(RouterOrmand& router, GraphEnvironmentTable& table) {
  DspLock lock(table.tableMutex());
  uint64_t handle = 0;
  uint32_t graphs = 0;
  {
    DspLock slotLock(table.slotMutex());
    const uint32_t d = table.defaultSlot();
    if (slotInUse(table, d) && table.slot(d).graphCount.load() != 0) {
      GraphEnvSlot& s = table.slot(d);
      graphs = s.graphCount.load();
      handle = s.handle;
      if (!s.closing) {
        // The provider's and the host's references go now, as a close takes
        // them; the graphs' go as they are freed.
        s.closing = true;
        s.refCount.store(graphs);
      }
    }
  }
  if (graphs == 0) {
    closeDefaultGraphEnvLocked(router, table);
    return;
  }
  OrmandLog::log(2, " <W> Default graph env %llu is in use by %lu loaded graph(s): it closes when the last is freed\n",
                 static_cast<unsigned long long>(handle), static_cast<unsigned long>(graphs));
}

uint64_t openExistingGraphEnvironments(RouterOrmand& router, GraphEnvironmentTable& table) {
  DspLock lock(table.tableMutex());
  for (uint32_t slot = 0; slot < GraphEnvironmentTable::kSlots; ++slot) {
    if (!slotInUse(table, slot)) continue;
    uint32_t priority;
    {
      DspLock slotLock(table.slotMutex());
      if (table.slot(slot).handle != 0) continue;
      priority = table.slot(slot).priority;
    }
    if (uint64_t status = openGraphEnvironmentHandle(router, table, slot, priority)) {
      OrmandLog::log(1, " <E> Failed to open graph environment during open existing graph env\n");
      return status;
    }
    OrmandLog::log(4, " <V> Successfully opened graph environment, envId %llu\n", static_cast<unsigned long long>(slot));
  }
  return 0;
}

namespace {

constexpr uint64_t kEnvDecodeFailed = 1004;
constexpr uint64_t kEnvFailed = 1100;

// The priority word at offset 8; false (after its line) when the message is shorter.
bool envPriority(const void* message, uint32_t length, uint32_t* priority) {
  if (!message || length < 12) {
    OrmandLog::log(1, " <%c> Failed to read priority from graph env message of %u bytes\n", 'E', length);
    return false;
  }
  std::memcpy(priority, static_cast<const uint8_t*>(message) + 8, sizeof *priority);
  return true;
}

GraphEnvConfig envRequest(uint32_t priority) {
  GraphEnvConfig r;
  r.handle = 0;
  r.priority = priority;
  r.vtcmSize1 = 0;
  r.vtcmSize2 = 0;
  r.sarnThreads = 0;
  r.tolmThreads = 0;
  return r;
}

}  // namespace

uint64_t createEnvHandler(RouterOrmand* router, GraphEnvironmentTable* table, const void* message, uint32_t length) {
  uint32_t priority = 0;
  if (!envPriority(message, length, &priority)) return kEnvDecodeFailed;
  if (!router || !table) {
    OrmandLog::log(1, " <%c> Provider initialization failed on skel\n", 'E');
    return kEnvFailed;
  }
  GraphEnvOpenResult r = addToGraphEnvironment(*router, *table, envRequest(priority));
  if (r.status != 0) {
    OrmandLog::log(1, " <%c> [MC_ENV][DSP][CREATE][FAIL] priority=%u err=%d\n", 'E', priority,
                   static_cast<int>(r.status));
    return kEnvFailed;
  }
  return 0;
}

uint64_t destroyEnvHandler(RouterOrmand* router, GraphEnvironmentTable* table, const void* message, uint32_t length) {
  uint32_t priority = 0;
  if (!envPriority(message, length, &priority)) return kEnvDecodeFailed;
  if (!router || !table) {
    OrmandLog::log(1, " <%c> Provider initialization failed on skel\n", 'E');
    return kEnvFailed;
  }
  // Under the table mutex from the look-up to the release: no graph joins or
  // leaves between the count's check and the close.
  DspLock lock(table->tableMutex());
  const uint32_t slot = findGraphEnvironment(*table, envRequest(priority));
  if (slot == kNoSlot) {
    OrmandLog::log(1, " <%c> [MC_ENV][TESK][DESTROY][MISS] priority=%u graphEnvId=0\n", 'E', priority);
    return kEnvDecodeFailed;
  }
  uint32_t refs = 0, graphs = 0, base = 0;
  {
    DspLock slotLock(table->slotMutex());
    const GraphEnvSlot& s = table->slot(slot);
    refs = s.refCount.load();
    graphs = s.graphCount.load();
    base = slot == table->defaultSlot() && !s.closing ? 1 : 0;  // the provider's own
  }
  // Only the host's references are the host's to give back: the graphs'
  // would close the environment under them.
  if (graphs != 0 && refs <= graphs + base) {
    OrmandLog::log(1, " <%c> Graph env %lu is in use by %lu loaded graph(s): not closed\n", 'E',
                   static_cast<unsigned long>(slot), static_cast<unsigned long>(graphs));
    return kEnvRefused;
  }
  releaseGraphEnvironment(*router, *table, slot);
  return 0;
}

}  // namespace zelto::pexil
