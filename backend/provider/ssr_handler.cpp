/*
 * Recovers the backend from a restart reported as status 1007. One thread claims the recovery by
 * setting ssrInProgress, finds the device keys that restarted and the multi-core keys that group
 * them, marks the affected graphs, contexts and devices, then terminates and reinitializes the
 * platform for those keys. A thread that arrives while the claim is held does no recovery of its
 * own; unless recovery is unsupported, it waits on ssrCondVar until the flag clears. Router and
 * platform work goes through SsrRouterOps, while the context, graph and device registries come
 * from the Bundle and are walked under the mutexes in SsrLocks.
 */
#include "backend/provider/ssr_handler.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_signal.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;
using ul = unsigned long;

bool contains(const SsrKeyList& list, const PexilDeviceKey& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Bit 16 of the core id: the platform's multi-core mark.
bool flagOf(const PexilDeviceKey& key) { return (key.coreId >> 16) & 1u; }

// 0 ranks 0, 1007 ranks 1, 1011 ranks 2; other statuses have none.
int rankOf(uint64_t status) {
  if (status == 0) return 0;
  if (status == kSsrStatus) return 1;
  if (status == kSsrFailed) return 2;
  return -1;
}

// Does nothing for a graph without pending records. Otherwise ids and flags are filled in step, so
// flags[i] belongs to ids[i], and go to the router in one call. invalidateMultiCore calls this
// with the context and graph registry mutexes held, so abortMulticore runs under both. A failed
// abort is only logged; invalidation carries on.
void abortPending(SsrRouterOps& ops, object::PexilGraph& graph, const SsrPendingTable& pending) {
  auto it = pending.find(graph.pexilId());
  if (it == pending.end()) return;
  std::vector<uint64_t> ids;
  std::vector<bool> flags;
  for (const SsrPendingRecord& r : it->second) {
    ids.push_back(r.inferenceId);
    flags.push_back(r.suffix);
    OrmandLog::log(4, " <%c> aborting graph pexilId %lu inferenceId %lu suffix %d\n", 'V', ul(graph.pexilId()),
                   ul(r.inferenceId), r.suffix ? 1 : 0);
  }
  const uint64_t status = ops.abortMulticore(graph, ids, flags);
  if (status != 0)
    OrmandLog::log(1, " <%c> could not abort graph %lu w/ err %d\n", 'E', ul(graph.pexilId()), int(status));
  else
    OrmandLog::log(4, " <%c> graphAbortPexilMCSignal_ssr success for graph %lu (%zu inferences)\n", 'V',
                   ul(graph.pexilId()), ids.size());
}

void invalidateMultiCore(const Bundle& b, SsrRouterOps& ops, const SsrLocks& locks, const PexilDeviceKey& m,
                         const SsrPendingTable& pending) {
  OrmandLog::log(4,
                 " <%c> Multi-Core SSR in progress: invalidate all graphs and contextsassociated with deviceId %u "
                 "coreId %u pdId %u\n",
                 'V', m.deviceId, m.coreId, m.pdId);
  // Held for the whole walk, with the graph registry mutex nested inside it for one graph at a
  // time. Code that needs both mutexes must take them in this order.
  DspLock contexts(locks.contextRegistryMutex);
  for (uint32_t handle : b.contextRegistry->getHandles()) {
    object::PexilContext* context = b.contextRegistry->get(handle);
    if (!context) {
      OrmandLog::log(2, " <%c> context %llu does not exist in the registry\n", 'W', ull(handle));
      continue;
    }
    // An already invalid context is skipped together with its graphs, so whatever marks contexts
    // invalid beforehand also prevents the wake-ups and aborts below.
    if (context->isInvalid() || !context->hasDeviceKey(m)) continue;
    context->markInvalid();
    for (uint32_t graphHandle : context->snapshotGraphMap()) {
      DspLock graphs(locks.graphRegistryMutex);
      object::PexilGraph* graph = b.graphRegistry->get(graphHandle);
      if (!graph) {
        OrmandLog::log(2, " <%c> Graph %llu does not exist in the registry\n", 'W', ull(graphHandle));
        continue;
      }
      if (graph->isInvalid() || !(graph->deviceKey() == m)) continue;
      graph->markInvalid();
      if (object::PexilExecutionTracker* tracker = graph->executionTracker()) {
        DspLock tracked(tracker->mutex);
        // Counts all issued executions as finished, then wakes the threads blocked on the tracker:
        // with 7 issued and 5 finished, finished becomes 7. Both happen under the tracker's mutex,
        // so a woken thread sees the new count. The mutex is released before the abort call.
        tracker->finished = tracker->issued;
        tracker->cond.broadcast();
      }
      graph->setMultiCoreRestart();
      abortPending(ops, *graph, pending);
    }
  }
}

void invalidateSingleCore(const Bundle& b, const SsrLocks& locks, const PexilDeviceKey& d) {
  OrmandLog::log(4,
                 " <%c> Single-Core SSR in progress: invalidate all graphs and contextsassociated with deviceId %u "
                 "coreId %u pdId %u\n",
                 'V', d.deviceId, d.coreId, d.pdId);
  {
    // Scoped so that the graph mutex is released before the context mutex is taken. Holding it
    // across both walks would reverse the order used in invalidateMultiCore and could deadlock.
    DspLock graphs(locks.graphRegistryMutex);
    for (uint32_t handle : b.graphRegistry->getHandles()) {
      object::PexilGraph* graph = b.graphRegistry->get(handle);
      if (!graph) {
        OrmandLog::log(2, " <%c> Graph %llu does not exist in the registry\n", 'W', ull(handle));
        continue;
      }
      if (!graph->isInvalid() && graph->deviceKey() == d) graph->markInvalid();
    }
  }
  DspLock contexts(locks.contextRegistryMutex);
  for (uint32_t handle : b.contextRegistry->getHandles()) {
    object::PexilContext* context = b.contextRegistry->get(handle);
    if (!context) {
      OrmandLog::log(2, " <%c> context %llu does not exist in the registry\n", 'W', ull(handle));
      continue;
    }
    if (!context->isInvalid() && context->hasDeviceKey(d)) context->markInvalid();
  }
}

// Marks a device when at least one of its keys is in the list; a device with several keys does not
// need all of them to match.
void markDevices(const Bundle& b, const SsrLocks& locks, const SsrKeyList& list) {
  if (list.empty()) return;
  DspLock devices(locks.deviceRegistryMutex);
  for (uint32_t handle : b.deviceRegistry->getHandles()) {
    object::PexilDevice* device = b.deviceRegistry->get(handle);
    if (!device) continue;
    SsrKeyList keys;
    device->appendDeviceKeysTo(keys);
    if (std::any_of(keys.begin(), keys.end(), [&](const PexilDeviceKey& k) { return contains(list, k); }))
      device->markRestartDead();
  }
}

// The single-core keys of the last grouping that leads to `m`.
SsrKeyList groupOf(DeviceConfigRegistry& registry, const PexilDeviceKey& m) {
  // The keys are returned as a copy, so the registry mutex is free again before recover calls the
  // platform. No matching grouping gives an empty list, which recover treats as having no failed
  // member.
  DspLock lock(registry.mutex);
  SsrKeyList out;
  for (const auto& [keys, multicore] : registry.multicoreGroups)
    if (multicore == m) out = keys;
  return out;
}

// Multi-core keys are terminated first, then each single-core key is terminated and reinitialized,
// and multi-core keys are reinitialized last, once the keys they group have been dealt with. Each
// key keeps only its latest status: 0 from terminate followed by 1011 from reinit leaves 1011.
uint64_t recover(const Bundle& b, SsrRouterOps& ops, const SsrKeyList& scList, const SsrKeyList& mcList) {
  std::map<PexilDeviceKey, uint64_t, PexilDeviceKeyLess> statuses;
  SsrKeyList failed;
  for (const PexilDeviceKey& m : mcList) {
    const uint64_t s = ops.terminatePlatformForSsr(m, flagOf(m));
    statuses[m] = s;
    if (s != 0)
      OrmandLog::log(1, " <%c> SSR failed to terminate platform for MC device config {%llu,%llu,%llu}, err %llu\n",
                     'E', ull(m.deviceId), ull(m.coreId), ull(m.pdId), ull(s));
  }
  for (const PexilDeviceKey& d : scList) {
    uint64_t s = ops.terminatePlatformForSsr(d, flagOf(d));
    statuses[d] = s;
    if (s != 0) {
      ops.noOp(d, kSsrFailed);
      OrmandLog::log(1, " <%c> SSR failed to terminate platform for SC device config {%llu,%llu,%llu}, err %llu\n",
                     'E', ull(d.deviceId), ull(d.coreId), ull(d.pdId), ull(s));
      failed.push_back(d);
      continue;
    }
    s = ops.reinitPlatformForSsr(*b.deviceConfigRegistry, d, flagOf(d));
    statuses[d] = s;
    if (s != 0) {
      ops.noOp(d, kSsrFailed);
      OrmandLog::log(1, " <%c> SSR failed to reinit platform for SC device config {%llu,%llu,%llu}, err %llu\n", 'E',
                     ull(d.deviceId), ull(d.coreId), ull(d.pdId), ull(s));
      failed.push_back(d);
    } else {
      ops.noOp(d, kSsrStatus);
    }
  }
  for (const PexilDeviceKey& m : mcList) {
    // Only keys from scList enter `failed`. A multi-core key can be among them, because the
    // snapshot scanned by checkForSSR includes the multi-core keys as well.
    if (contains(failed, m)) {
      OrmandLog::log(4, " <%c> Failed to terminate MC device config {%d, %d, %d}, skip recovery\n", 'V',
                     int(m.deviceId), int(m.coreId), int(m.pdId));
      continue;
    }
    const SsrKeyList group = groupOf(*b.deviceConfigRegistry, m);
    // One failed member is enough to skip the multi-core key: if A and B are grouped under M and B
    // failed, M is not reinitialized and keeps its terminate status.
    auto bad = std::find_if(group.begin(), group.end(), [&](const PexilDeviceKey& k) { return contains(failed, k); });
    if (bad != group.end()) {
      OrmandLog::log(4,
                     " <%c> Failed to terminate SC device config {%d, %d, %d} related to MC device config {%d, %d, "
                     "%d}, skip recovery\n",
                     'V', int(bad->deviceId), int(bad->coreId), int(bad->pdId), int(m.deviceId), int(m.coreId),
                     int(m.pdId));
      continue;
    }
    const uint64_t s = ops.reinitPlatformForSsr(*b.deviceConfigRegistry, m, flagOf(m));
    statuses[m] = s;
    if (s != 0)
      OrmandLog::log(1, " <%c> SSR failed to reinit platform for MC device config {%llu,%llu,%llu}, err %llu\n", 'E',
                     ull(m.deviceId), ull(m.coreId), ull(m.pdId), ull(s));
  }
  // Only the ranked statuses decide: one outside the ranking is reported and
  // leaves the worst rank as it is.
  int worst = 0;
  for (const auto& [k, s] : statuses) {
    const int rank = rankOf(s);
    if (rank < 0) {
      OrmandLog::log(1, " <%c> Device config {%llu,%llu,%llu} returned non-SSR err code %llu\n", 'E', ull(k.deviceId),
                     ull(k.coreId), ull(k.pdId), ull(s));
      continue;
    }
    worst = std::max(worst, rank);
  }
  // Success is reported as 1007, not 0. Statuses {0, 0} give rank 0 and return 1007; {0, 1007}
  // give rank 1 and {0, 1011} rank 2, and both return 1011.
  if (worst == 0) {
    OrmandLog::log(4, " <%c> SSR successfully recovered Vantu sessions!\n", 'V');
    return kSsrStatus;
  }
  OrmandLog::log(1, " <%c> Failed SSR\n", 'E');
  OrmandLog::log(1, " <%c> SSR failed to recover Vantu sessions!\n", 'E');
  return kSsrFailed;
}

// Must follow every checkForSSR that returned true, or later callers find the flag still set. The
// flag is cleared under the mutex that the waiters' predicate is tested with, so no wake-up is
// lost. Without recovery support nobody waits, so there is no broadcast.
void releaseClaim(const Bundle& b, SsrRouterOps& ops) {
  const bool waiters = ops.ssrRecoverUnsupported() == 0;
  DspLock lock(*b.ssrMutex);
  *b.ssrInProgress = false;
  // Under the mutex, so the thread checker sees the hand-off.
  if (waiters) b.ssrCondVar->broadcast();
}

}  // namespace

// True means the caller now owns the claim and both lists are filled; false means another thread
// owned it and the lists are untouched. ssrMutex stays locked during the scan, and the device
// configuration mutex is taken inside it.
bool checkForSSR(const Bundle& b, SsrRouterOps& ops, SsrKeyList& scList, SsrKeyList& mcList) {
  DspLock lock(*b.ssrMutex);
  const bool wasInProgress = *b.ssrInProgress;
  *b.ssrInProgress = true;
  if (wasInProgress) {
    OrmandLog::log(2, " <%c> SSR is already in progress by another thread\n", 'W');
    if (ops.ssrRecoverUnsupported() == 0) b.ssrCondVar->wait(*b.ssrMutex, [&] { return !*b.ssrInProgress; });
    return false;
  }
  std::set<PexilDeviceKey, PexilDeviceKeyLess> keys;
  snapshotRegistryKeys(keys, *b.deviceConfigRegistry);
  for (const PexilDeviceKey& k : keys) {
    if (ops.checkVantuState(k) != kSsrStatus) continue;
    scList.push_back(k);
    OrmandLog::log(4, " <%c> SSR detected on SC device config {%d,%d,%d}\n", 'V', int(k.deviceId), int(k.coreId),
                   int(k.pdId));
  }
  if (!scList.empty()) {
    DspLock registry(b.deviceConfigRegistry->mutex);
    for (const PexilDeviceKey& sc : scList)
      for (const auto& [group, multicore] : b.deviceConfigRegistry->multicoreGroups)
        if (contains(group, sc)) mcList.push_back(multicore);
    // Two restarted cores of one group add the same multi-core key twice. Sorting puts equal keys
    // side by side, which std::unique needs to drop the repeats.
    std::sort(mcList.begin(), mcList.end(), PexilDeviceKeyLess{});
    mcList.erase(std::unique(mcList.begin(), mcList.end()), mcList.end());
  }
  return true;
}

// Appends to what the table already holds, so a graph with registered and internal signals gets
// both sets of records in a single abort.
void collectInternalPendingSignals(SsrRouterOps& ops, const SsrKeyList& mcList, SsrPendingTable& table) {
  for (const auto& [graphId, records] : ops.getInternalPendingSignals(mcList)) {
    for (const SsrPendingRecord& r : records) {
      table[graphId].push_back(r);
      OrmandLog::log(4, " <%c> collectInternalPendingSignals: internal signal for graph pexilId %lu inferenceId %lu\n",
                     'V', ul(graphId), ul(r.inferenceId));
    }
  }
}

void invalidateGraphContextHandles(const Bundle& b, SsrRouterOps& ops, const SsrLocks& locks,
                                   const SsrKeyList& scList, const SsrKeyList& mcList) {
  // Has to be complete before the first invalidateMultiCore call, which aborts from it. It stays
  // empty when no multi-core key is affected, as the single-core pass aborts nothing.
  SsrPendingTable pending;
  if (!mcList.empty()) {
    b.signalRegistry->forEach([&](uint64_t, object::PexilSignal& signal) {
      if (object::PexilGraph* graph = signal.getAssociatedHandle())
        pending[graph->pexilId()].push_back(SsrPendingRecord{signal.inferenceId(), signal.getStateFlag() != 0});
    });
    collectInternalPendingSignals(ops, mcList, pending);
    for (const PexilDeviceKey& m : mcList) invalidateMultiCore(b, ops, locks, m, pending);
  }
  // Runs after the multi-core pass on purpose: it marks graphs and contexts invalid without waking
  // trackers or aborting inferences, and the multi-core pass would then skip them.
  for (const PexilDeviceKey& d : scList) invalidateSingleCore(b, locks, d);
  markDevices(b, locks, scList);
  markDevices(b, locks, mcList);
}

uint64_t ssrHandler(const Bundle& b, uint64_t status, const PexilDeviceKey* key, SsrRouterOps& ops,
                    const SsrLocks& locks) {
  OrmandLog::log(4, " <%c> SSR Handler Entry\n", 'V');
  if (status != kSsrStatus) {
    OrmandLog::log(4, " <%c> SSR not encountered\n", 'V');
    return status;
  }
  SsrKeyList scList, mcList;
  if (!checkForSSR(b, ops, scList, mcList)) {
    OrmandLog::log(4, " <V> SSR handled in a separate thread\n");
    // Returned whether or not this thread waited; it does not carry the result of the other
    // thread's recovery.
    return kSsrStatus;
  }
  // The claim was won but no key reports a restart, for example because an earlier claimant has
  // already recovered it.
  if (scList.empty()) {
    OrmandLog::log(4, " <V> SSR handled in a separate thread\n");
    // Threads that met the same restart are waiting for this claim.
    releaseClaim(b, ops);
    return kSsrStatus;
  }
  // A caller without a key still gets the recovery; its line shows zeros.
  const PexilDeviceKey caller = key ? *key : PexilDeviceKey{0, 0, 0};
  OrmandLog::log(1,
                 " <%c> SSR detected on device config {%d,%d,%d}. Thread will handle cleanup for all impacted "
                 "sessions\n",
                 'E', int(caller.deviceId), int(caller.coreId), int(caller.pdId));
  invalidateGraphContextHandles(b, ops, locks, scList, mcList);
  const uint64_t result = recover(b, ops, scList, mcList);
  // Released only after recovery, so waiting threads do not resume while the platform is being
  // rebuilt.
  releaseClaim(b, ops);
  return result;
}

// The registry mutexes come from the process-wide provider, so the Bundle must be built from that
// same provider; with another one, the locks would not guard the registries being walked. The
// router pointer must not be null.
uint64_t ssrHandler(Bundle bundle, uint64_t status, const PexilDeviceKey* key) {
  PexilSingletonProviderInternal& p = *PexilSingletonProviderInternal::getInstance();
  RouterSsrOps ops(*bundle.router);
  return ssrHandler(bundle, status, key, ops,
                    SsrLocks{p.contextRegistry.registryMutex(), p.graphRegistry.registryMutex(), p.deviceRegistry.registryMutex()});
}

}  // namespace zelto::pexil
