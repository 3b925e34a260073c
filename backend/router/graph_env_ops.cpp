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

bool slotInUse(GraphEnvironmentTable& table, uint32_t slot) {
  return slot < GraphEnvironmentTable::kSlots && table.slot(slot).refCount.load() != 0;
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
  const uint32_t slot = acquireGraphEnvironment(table, request);
  if (table.getGraphEnvHandle(slot) == 0) {
    if (uint64_t status = openGraphEnvironmentHandle(router, table, slot, request.priority)) {
      releaseGraphEnvironment(router, table, slot);
      OrmandLog::log(1, " <E> Failed to open graph environment during add to graph env\n");
      return {status, kNoSlot};
    }
  }
  OrmandLog::log(4, " <V> Registered to graph env, envId %lu \n", static_cast<unsigned long>(slot));
  return {0, slot};
}

GraphEnvOpenResult updateGraphEnvironment(RouterOrmand& router, GraphEnvironmentTable& table,
                                          GraphPexilSettings& graph, const GraphEnvConfig& request) {
  const uint32_t current = static_cast<uint32_t>(graph.get<unsigned long>(2));
  DspLock lock(table.tableMutex());
  std::optional<GraphEnvConfig> record = getGraphEnvironmentSlot(table, current);
  if (record && record->priority == request.priority) return {0, current};
  releaseGraphEnvironment(router, table, current);
  const uint32_t next = acquireGraphEnvironment(table, request);
  if (table.getGraphEnvHandle(next) == 0) {
    if (uint64_t status = openGraphEnvironmentHandle(router, table, next, request.priority)) {
      releaseGraphEnvironment(router, table, next);
      graph.set(2, 0ul, OVERRIDE);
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
  const uint64_t handle = table.getDefaultGraphEnvHandle();
  if (handle != 0) {
    router.destroyGraphEnvironment(handle);
    OrmandLog::log(4, " <V> Closed default graph env %llu\n", static_cast<unsigned long long>(handle));
  }
  table.unsetDefaultGraphEnvironment();
  OrmandLog::log(4, " <V> Destroyed default graph env\n");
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
  const uint32_t slot = findGraphEnvironment(*table, envRequest(priority));
  if (slot == kNoSlot) {
    OrmandLog::log(1, " <%c> [MC_ENV][TESK][DESTROY][MISS] priority=%u graphEnvId=0\n", 'E', priority);
    return kEnvDecodeFailed;
  }
  closeGraphEnvironment(*router, *table, slot);
  return 0;
}

}  // namespace zelto::pexil
