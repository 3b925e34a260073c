/*
 * Answers a group of dispatcher messages, each through a handler that receives the call and
 * returns a status, 0 meaning success. Handlers that need provider objects take them from the
 * bundle carried by the call, and query handlers write their answer straight into the call's
 * output buffer. The handlers are local to the file and are reached only through the row numbers
 * registered at the end.
 */
#include "backend/provider/flat_rows.h"

#include <cstdint>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/state_tables.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "backend/transport/dispatch_tables.h"
#include "backend/transport/message_dispatch.h"
#include "engine/os/ormand_log.h"
#include "ormand_nn.h"
#include "pexil_build_id.h"
#include "platform/sedu_mem.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kReplyFailed = 1002;
constexpr uint64_t kNoProvider = 1100;
constexpr uint64_t kGrowSizeFailed = 13006;
// 0x2000000 bytes is 32 MiB, the minimum growth step requested when the first connection is made.
constexpr uint32_t kGrowSize = 0x2000000;

Bundle& bundleOf(FlatCall& call) { return *static_cast<Bundle*>(call.bundle); }

zelto::BinaryBuffer replyOver(FlatCall& call) { return zelto::BinaryBuffer(call.outputLen, call.output, 0); }

uint64_t deregisterOpPackages(FlatCall& call) {
  Bundle& b = bundleOf(call);
  // Packages are unloaded first and their validators dropped right after, within the same call.
  b.router->unloadOpPackages();
  // The unloaded packages' validators would be called into unmapped code by a
  // later graph's op check.
  if (b.opPackageState) b.opPackageState->removeLoadedPackageValidators();
  return 0;
}

uint64_t terminatePolling(FlatCall& call) {
  Bundle& b = bundleOf(call);
  LoadedGraphTable& lgt = getLoadedGraphTable();
  PollingContextTable::Map stopping;
  {
    DspLock lock(lgt.mutex());
    // Loaded graphs keep the default environment until they are freed.
    closeDefaultGraphEnvWhenUnused(*b.router, *b.graphEnvRegistry);
    // Swapping with the empty local map takes the contexts out of the table while the mutex is
    // held, so the loop below can stop them without touching the table.
    pollingContextTable().swap(stopping);
  }
  // A polling thread's execution takes the table's mutex: it is joined
  // without that mutex held.
  for (auto& [priority, context] : stopping)
    if (context) context->stop();
  return 0;
}

uint64_t buildId(FlatCall& call) {
  zelto::BinaryBuffer out = replyOver(call);
  // The null check comes first, so nothing is written when the caller gave no output buffer.
  if (!call.output || !out.writeString(getBuildId())) {
    OrmandLog::log(1, " <E> Failed to write skel build id\n");
    return kReplyFailed;
  }
  return 0;
}

uint64_t loadStatus(FlatCall& call) {
  bool additional = verifySharedObjectLoadStatus(1);
  if (additional) {
    OrmandLog::log(1, " <%c> ZELTO skel has an additional connection\n", 'E');
  } else {
    // Done only when there is no additional connection, so a further connection leaves the grow
    // size as it is.
    int rc = Sedu_mem_set_grow_size(kGrowSize, SIZE_MAX);
    if (rc != 0) {
      OrmandLog::log(1, " <%c> Failed set grow size for size %d retcode %d\n", 'E', static_cast<int>(kGrowSize), rc);
      call.noExitLog = true;
      return kGrowSizeFailed;
    }
  }
  uint8_t value = additional ? 1 : 0;
  zelto::BinaryBuffer out = replyOver(call);
  if (!call.output || !out.write(1, &value)) {
    OrmandLog::log(1, " <%c> Failed to write skel load status\n", 'E');
    return kReplyFailed;
  }
  return 0;
}

uint64_t preemption(FlatCall& call) {
  uint8_t scheme = 0;
  ormand_nn_device_preemption_support(call.handle, &scheme);
  // The reply field is four bytes wide, so the one-byte scheme is widened before it is written.
  uint32_t value = scheme;
  zelto::BinaryBuffer out = replyOver(call);
  if (!call.output || !out.write(4, &value)) {
    OrmandLog::log(1, " <%c> Failed to write preemption support status\n", 'E');
    return kReplyFailed;
  }
  OrmandLog::log(4, " <V> Preemption type on this device is %lu\n", static_cast<unsigned long>(scheme));
  return 0;
}

uint64_t l2tcmSize(FlatCall& call) {
  uint32_t size = 0;
  int rc = ormand_nn_device_query_l2tcm_size(call.handle, &size);
  if (rc != 0) {
    // The cast through int64_t keeps the sign, so a result of -1 is printed as
    // 18446744073709551615.
    OrmandLog::log(1, " <%c> ormand_nn_device_query_l2tcm_size failed with %llu\n", 'E',
                   static_cast<unsigned long long>(static_cast<int64_t>(rc)));
    // Whatever the query returned, the sender sees 1100; the original code survives only in the
    // log.
    return kNoProvider;
  }
  zelto::BinaryBuffer out = replyOver(call);
  if (!call.output || !out.write(4, &size)) {
    OrmandLog::log(1, " <%c> Failed to write l2tcm size\n", 'E');
    return kReplyFailed;
  }
  OrmandLog::log(4, " <V> Size of L2TCM on this device is %u\n", size);
  return 0;
}

// Message decoding and the reply status are left to the router's handler, which gets the raw
// message and its length.
uint64_t createEnv(FlatCall& call) {
  Bundle& b = bundleOf(call);
  return createEnvHandler(b.router, b.graphEnvRegistry, call.message, call.messageLen);
}

uint64_t destroyEnv(FlatCall& call) {
  Bundle& b = bundleOf(call);
  return destroyEnvHandler(b.router, b.graphEnvRegistry, call.message, call.messageLen);
}

}  // namespace

// The row numbers are the link between a message and its handler, so changing one redirects that
// message.
void installFlatRows() {
  setFlatHandler(13, &deregisterOpPackages);
  setFlatHandler(33, &terminatePolling);
  setFlatHandler(40, &buildId);
  setFlatHandler(41, &loadStatus);
  setFlatHandler(52, &createEnv);
  setFlatHandler(53, &destroyEnv);
  setFlatHandler(54, &preemption);
  setFlatHandler(63, &l2tcmSize);
}

}  // namespace zelto::pexil
