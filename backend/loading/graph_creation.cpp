/*
 * Turns a load message into a running core graph, files it in the tables later messages search,
 * and takes it down again. loadContext reads the message and fills a GraphCreateRequest,
 * namedRangesHeld checks and pins the buffers it names, and createGraphFromBinary does the rest:
 * options, a graph id, an environment, the argument list, deserializeWithFallback and then the
 * tables. namedRangesHeld must run before createGraphFromBinary, because it also records the
 * message bounds that decide what is copied. The LoadedGraphTable mutex guards joining an
 * environment and the whole filing phase, but it is not held while the core deserializes.
 * destroyGraph works in two phases: it unfiles the variants under that mutex, then waits for
 * running executions and deletes the core graphs.
 */
#include "backend/loading/graph_creation.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/res_buf_codecs.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "backend/transport/shared_memory.h"
#include "engine/gpe/gpe_format.h"
#include "engine/graph/graph_registry.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"
#include "platform/sedu_mem.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kNotSupported = 1000;
constexpr uint64_t kUnreadable = 1003;
constexpr uint64_t kNoProvider = 1100;
// Also the answer when an abortable load names a context that has no entry in the Context Signal
// Map.
constexpr uint64_t kNotLoading = 5000;
constexpr uint64_t kBadContext = 5005;
constexpr uint64_t kContextAborted = 5012;
constexpr uint64_t kGraphNotFound = 6002;
// The general creation failure. createGraphFromBinary answers with this code even when the core
// gave its own error number; that number goes to the log only.
constexpr uint64_t kCreateFailed = 6020;
constexpr size_t kPatchValueBytes = 159;

using ull = unsigned long long;

Bundle* bundle() { return PexilSingletonProviderInternal::getInstance()->getBundle(); }

// Null means the provider has not been initialized or is gone. Callers here answer kNoProvider
// then, after undoing whatever they had already built.
Bundle* bundleOrLog() {
  Bundle* b = bundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

// The core graph pointer is stored as a 32-bit word in LoadedGraph and in the graph registry, and
// destroyGraph casts the word back to a pointer. This relies on pointers that fit in 32 bits.
uint32_t handleWord(OrmandNNGraph* g) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g)); }

std::string decimal(uint64_t v) { return std::to_string(v); }

DeserializationArg makeArg(uint32_t tag, uint64_t address, uint64_t length) {
  DeserializationArg a{};
  a.tag = tag;
  a.reserved = 0;
  a.iov.address = address;
  a.iov.length = length;
  return a;
}

// Releases the graph's use of its environment; the caller holds the LoadedGraphTable mutex.
void releaseEnvLocked(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t envIndex) {
  leaveGraphEnvironment(router, table, envIndex);
}

// For failures in the argument builders, which run without the LoadedGraphTable mutex, so it is
// taken here. The environment was joined before the builders started, and createGraphFromBinary
// returns their error code without a further release.
void releaseEnvAfterError(RouterOrmand& router, GraphEnvironmentTable& table, uint32_t envIndex) {
  DspLock lock(getLoadedGraphTable().mutex());
  releaseEnvLocked(router, table, envIndex);
  OrmandLog::log(4, " <V> Calling close graph env due to error while adding graph %d\n", static_cast<int>(envIndex));
}

// The weights entries of both builders.
uint64_t appendWeights(const GraphCreateRequest& r, bool logPlain, RouterOrmand& router, GraphEnvironmentTable& table,
                       uint32_t envIndex, std::vector<DeserializationArg>& args) {
  const uint64_t s = r.sharedWeightsCount;
  const uint64_t n = r.weights.size();
  // Without shared weights the position picks the tag: the first range goes in as the params
  // weights, later ones as plain weights. This path returns early, so the replaceable range is
  // handed over only together with shared weights.
  if (s == 0) {
    for (size_t i = 0; i < r.weights.size(); ++i) {
      const AddressRange& w = r.weights[i];
      if (logPlain)
        OrmandLog::log(4, " <%c> Weights VA %d = {0x%llx, %llx}\n", 'V', static_cast<int>(i), ull(w.address),
                       ull(w.size));
      args.push_back(makeArg(i == 0 ? ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS : ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS,
                             w.address, w.size));
    }
    return 0;
  }
  // The array holds the shared ranges first, then optionally one near and one far non-shared
  // range. With s = 2, sizes 2, 3 and 4 pass, while 1 and 5 are refused. The check also keeps the
  // indexing below within the vector.
  if (n < s || n > s + 2) {
    OrmandLog::log(1, " <%c> Weights VA array has the wrong size. Expected %llu <= size <= %llu. Actual size: %llu\n",
                   'E', ull(s), ull(s + 2), ull(n));
    releaseEnvAfterError(router, table, envIndex);
    return kCreateFailed;
  }
  for (uint64_t i = 0; i < s; ++i) {
    const AddressRange& w = r.weights[i];
    OrmandLog::log(4, " <%c> Shared weights VA = {0x%llx, %llx}\n", 'V', ull(w.address), ull(w.size));
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, w.address, w.size));
  }
  // Index s is the near range and index s + 1 the far one, so a far range can only be given
  // together with a near one. With s = 2 and n = 3 there is just the near range, at index 2.
  if (n > s) {
    const AddressRange& w = r.weights[s];
    OrmandLog::log(4, " <%c> Non-shared weights, NEAR region, VA = {0x%llx, %llx}\n", 'V', ull(w.address),
                   ull(w.size));
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, w.address, w.size));
  }
  if (n > s + 1) {
    const AddressRange& w = r.weights[s + 1];
    OrmandLog::log(4, " <%c> Non-shared weights, FAR region, VA = {0x%llx, %llx}\n", 'V', ull(w.address),
                   ull(w.size));
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS, w.address, w.size));
  }
  const AddressRange& rw = r.replaceableWeights;
  if (rw.address != 0 && rw.size != 0) {
    OrmandLog::log(4, " <%c> Replacable weights, NEAR region, VA = {0x%llx, %llx}\n", 'V', ull(rw.address),
                   ull(rw.size));
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, rw.address, rw.size));
  }
  return 0;
}

// An address of 0 means the host shares no spill-fill buffer. buildInitGraphOptions tests the same
// field for deser_share_spill_fill, so the option and this argument appear together or not at all;
// keep the two conditions equal.
void appendCoreSpillFill(const GraphCreateRequest& r, std::vector<DeserializationArg>& args) {
  if (r.coreSpillFill.address == 0) return;
  OrmandLog::log(4, " <%c> Core Spill Fill Buffer VA = {0x%llx, %llx}\n", 'V', ull(r.coreSpillFill.address),
                 ull(r.coreSpillFill.size));
  args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_SPILL_FILL, r.coreSpillFill.address, r.coreSpillFill.size));
}

// One call of the GPE layer with the views of the current option list.
int deserializeOnce(const GraphCreateRequest& r, uint64_t env, uint32_t requestedId,
                    const std::vector<InitGraphOption>& options, const std::vector<DeserializationArg>& args,
                    OrmandNNGraph*& coreGraph) {
  // The views point into the strings of the option list without copying them, so the list must not
  // change until the call below has returned. They are rebuilt on each attempt because
  // deserializeWithFallback edits the list in between.
  std::vector<optionpair> views;
  views.reserve(options.size());
  const ull graphId = r.info->graphId;
  for (const InitGraphOption& o : options) {
    views.push_back(optionpair{o.name.data(), static_cast<uint32_t>(o.name.size()), o.value.data(),
                               static_cast<uint32_t>(o.value.size())});
    OrmandLog::log(4, " <V> Deserialization: Graph %llu with init graph option: %.*s = %.*s\n", graphId,
                   static_cast<int>(o.name.size()), o.name.data(), static_cast<int>(o.value.size()), o.value.data());
  }
  for (const DeserializationArg& a : args)
    OrmandLog::log(4, " <V> Deserialization: Graph %llu with deser arg: tag=%u val=0x%llx len=%llu\n", graphId, a.tag,
                   ull(a.iov.address), ull(a.iov.length));
  // Cleared first, so that a graph left from an earlier attempt cannot be mistaken for the result
  // of this one.
  coreGraph = nullptr;
  return gpe_deserialize_graph(env, &coreGraph, requestedId, r.blob, static_cast<int32_t>(r.blobLength),
                               views.data(), static_cast<uint32_t>(views.size()), args.data(),
                               static_cast<int32_t>(args.size()),
                               reinterpret_cast<void*>(static_cast<uintptr_t>(r.intermediateBuffer)));
}

bool startsWithMeasure(const std::string& s) { return s.compare(0, 7, "measure") == 0 && s.size() >= 7; }

// The graph's measured patch value (159 bytes, terminating zero included).
std::string readPatchBack(uint64_t env, OrmandNNGraph* coreGraph) {
  // The zeroed buffer makes a missing graph read as the empty string. The last byte is forced to
  // zero afterwards, so the text has at most 158 characters whatever the query wrote.
  char buffer[kPatchValueBytes] = {};
  if (coreGraph) gpe_get_option(env, coreGraph, "concurrent_deserialize_patch", buffer, kPatchValueBytes);
  buffer[kPatchValueBytes - 1] = '\0';
  return std::string(buffer);
}

// Replaces the value in place when the option is already listed, so a second attempt does not pass
// the same name twice with different values. An unknown name is appended.
void setOption(std::vector<InitGraphOption>& options, const char* name, const std::string& value) {
  for (InitGraphOption& o : options)
    if (o.name == name) {
      o.value = value;
      return;
    }
  options.push_back({name, value});
}

}  // namespace

uint64_t getDefaultGraphEnvHandle(GraphEnvironmentTable& table) { return table.getDefaultGraphEnvHandle(); }

uint64_t getGraphEnvHandle(GraphEnvironmentTable& table, uint32_t index) { return table.getGraphEnvHandle(index); }

// The division drops the remainder: a difference of 2500 is logged as 2 ms and one of 999 as 0 ms.
// The profile record in createGraphFromBinary takes the undivided difference instead.
void logElapsedTime(const zelto::DspTimestamp& end, const zelto::DspTimestamp& start, const char* displayName) {
  OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', displayName, ull(end.since(start) / 1000));
}

// Last chance to stop an abortable load before the core starts on it. The state test and the
// storing of the graph id share one hold of the map's mutex, so an abort requested under that
// mutex comes either before the test, and is seen here, or after the id can be found.
uint64_t checkContextAbortBeforeGraph(uint64_t contextId, uint64_t coreGraphId) {
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  ContextSignalMap& csm = *b->contextSignalMap;
  DspLock lock(csm.mutex);
  auto it = csm.states.find(contextId);
  if (it == csm.states.end()) {
    OrmandLog::log(1, " <%c> Context[%llu]: context doesn't exist in the Context Signal Map\n", 'E', ull(contextId));
    return kNotLoading;
  }
  if (it->second.state == ContextSignalMap::kAbortRequested) {
    OrmandLog::log(4, " <%c> Context[%llu]: aborted before deserializing graph %lu\n", 'V', ull(contextId),
                   static_cast<unsigned long>(coreGraphId));
    return kContextAborted;
  }
  // Tells whoever handles an abort which core graph is being deserialized. createGraphFromBinary
  // sets it back to 0 after the deserialization has returned.
  it->second.coreGraphId = coreGraphId;
  return 0;
}

// The core takes option values as text, so 5 is sent as "5". A refusal is logged and the core's
// status handed back unchanged; the caller decides whether it matters.
int setGraphOptionNumber(uint64_t environment, OrmandNNGraph* coreGraph, const char* name, uint32_t value) {
  const std::string text = decimal(value);
  int status = gpe_set_option(environment, coreGraph, name, text.c_str());
  if (status != 0) OrmandLog::log(1, " <%c> Graph failed to set %s to %s\n", 'E', name, text.c_str());
  return status;
}

// Each record is preceded by its own graph id, so records of one graph need not be adjacent. Ids
// 7, 9, 7 give two records under 7, in message order, and one under 9. The map is added to, not
// cleared.
void readReservedBufferRecordLists(ReservedRecordLists& map, uint64_t count, zelto::BinaryBuffer& payload) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t graphId = 0;
    payload.read(8, &graphId);
    NswVaResBufMapInfo record;
    readNswVaResBufMapInfo(payload, record);
    map[graphId].push_back(record);
  }
}

// Translates the graph's settings into the core's name and value texts. It touches neither the id
// registry nor an environment, and createGraphFromBinary runs it ahead of both, so a refused
// combination has nothing to undo.
uint64_t buildInitGraphOptions(const GraphCreateRequest& r, std::vector<InitGraphOption>& options) {
  const GraphInfo& g = *r.info;
  options.clear();
  options.push_back({"vtcm_total_size", decimal(g.vtcmTotalSize)});
  options.push_back({"vtcm_offset", decimal(g.vtcmOffset)});
  // A VTCM total size of 0 selects the ordinary thread setup with the resolved thread count. A
  // nonzero size selects PGE, which excludes the three ways of sharing memory tested below.
  if (g.vtcmTotalSize == 0) {
    options.push_back({"sarn_threads", decimal(g.sarnThreads)});
  } else {
    if (r.coreSpillFill.address != 0) {
      OrmandLog::log(1, " <E> PGE is not compatible with shared spill/fill buffers\n");
      return kNotSupported;
    }
    if (r.vtcmBackup.size != 0) {
      OrmandLog::log(1, " <E> PGE is not compatible with VTCM backup sharing\n");
      return kNotSupported;
    }
    if (r.vtcmContextGroup >= 0) {
      OrmandLog::log(1, " <E> PGE is not compatible with VTCM context sharing\n");
      return kNotSupported;
    }
    // Under PGE the thread count from the graph info is not used: both thread options are sent as
    // -1 and the tolm type as bg.
    options.push_back({"sarn_threads", "-1"});
    options.push_back({"tolm_type", "bg"});
    options.push_back({"tolm_bg_threads", "-1"});
  }
  options.push_back({"execution_priority", decimal(RouterOrmand::toEnvironmentPriority(g.priority))});
  // Only the lowest bit of these flag words counts: 1 and 3 switch the option on, 0 and 2 leave it
  // out.
  if (g.trevoCompression & 1) options.push_back({"enable_trevo", "1.0"});
  if (g.trevoWeightCompression & 1) options.push_back({"trevo_weight_compression", "1.0"});
  if (r.coreSpillFill.address != 0) options.push_back({"deser_share_spill_fill", "1"});
  // The value 1 is left unsaid, and loadContext starts with 1 for that reason: no option is sent
  // unless the graph info differs.
  if (g.ioDmaBypass != 1) options.push_back({"io_dma_bypass", decimal(g.ioDmaBypass)});
  // Modes other than 1 and 2 add no option, which leaves the core's own setting in force.
  if (g.slcMode == 1) {
    options.push_back({"slc_disable_spillfill_caching", "0"});
    options.push_back({"slc_allocate", "1.0"});
  } else if (g.slcMode == 2) {
    options.push_back({"slc_disable_spillfill_caching", "1"});
  }
  if (g.kompraD != 0) options.push_back({"enable_komprad", decimal(g.kompraD)});
  if (g.deferredCompiles & 1) {
    options.push_back({"deferred_compiles", "1"});
    OrmandLog::log(4, " <V> Setting deferred_compiles=1 for graph %llu via initOptions\n", ull(g.graphId));
  }
  if (g.fp16Clamp & 1) options.push_back({"fp16_clamp_overflow", "1"});
  if (r.numCores > 1 && r.nearMemory) options.push_back({"mc_use_near_mem", "1"});
  if (r.abortable) options.push_back({"vtcm_request_timeout", decimal(g.vtcmRequestTimeout)});
  // A negative group means no VTCM context sharing, while group 0 is a real group and is sent.
  // With PGE this point is reached only with a negative group, since the others were refused
  // above.
  if (r.vtcmContextGroup >= 0) options.push_back({"vtcm_ctx_grp", decimal(static_cast<uint32_t>(r.vtcmContextGroup))});
  return 0;
}

// Argument list for a graph on one core. When appendWeights refuses the array it has already left
// the environment, so its code is passed on without another release; a second one would take away
// a use that belongs to some other graph.
uint64_t buildSingleCoreArgs(const GraphCreateRequest& r, RouterOrmand& router, GraphEnvironmentTable& table,
                             uint32_t envIndex, std::vector<DeserializationArg>& args) {
  if (uint64_t rc = appendWeights(r, true, router, table, envIndex, args)) return rc;
  appendCoreSpillFill(r, args);
  if (r.vtcmBackup.address != 0)
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, r.vtcmBackup.address, r.vtcmBackup.size));
  return 0;
}

// Argument list for one core's share of a graph spread over several. Both error paths leave the
// environment before returning, so the caller must not release it again.
uint64_t addNNGraphMultiCore(const GraphCreateRequest& r, uint64_t envHandle, RouterOrmand& router,
                             GraphEnvironmentTable& table, uint32_t envIndex, std::vector<DeserializationArg>& args) {
  // The core id and the core count are set on the environment itself, not passed as arguments, so
  // this has to happen before the graph is deserialized in it.
  int rc = ormand_nn_set_mc_info(envHandle, 1, r.coreId, r.numCores, static_cast<uint32_t>(r.multicoreContextId));
  if (rc != 0) {
    OrmandLog::log(1, " <E> Could not set multicore info for CoreID: %d, ContextID: %d with error %d \n",
                   static_cast<int>(r.coreId), static_cast<int>(r.multicoreContextId), rc);
    releaseEnvAfterError(router, table, envIndex);
    return kBadContext;
  }
  args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_MC_METADATA,
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.multicoreMetadata.address)),
                         r.multicoreMetadata.length));
  if (uint64_t e = appendWeights(r, false, router, table, envIndex, args)) return e;
  appendCoreSpillFill(r, args);
  if (r.multicoreSpillFill.address != 0) {
    OrmandLog::log(4, " <%c> MultiCore Spill Fill Buffer VA = {0x%llx, %llx}\n", 'V', ull(r.multicoreSpillFill.address),
                   ull(r.multicoreSpillFill.size));
    args.push_back(makeArg(ORMAND_NN_ARG_TAG_IOVEC_MC_SHARED_BUF, r.multicoreSpillFill.address,
                           r.multicoreSpillFill.size));
  }
  return 0;
}

// Makes at most one kind of special attempt and then falls back to a plain sequential pass.
// Matching versions come first, then an extra size, then a patch value; the first that applies
// excludes the others. On success coreGraph is set and 0 returned. The option list is changed on
// the way, and r.patch may come back with a measured value.
uint64_t deserializeWithFallback(const GraphCreateRequest& r, uint64_t env, uint32_t requestedId,
                                 std::vector<InitGraphOption>& options, const std::vector<DeserializationArg>& args,
                                 OrmandNNGraph*& coreGraph) {
  const char* name = r.info->name.c_str();
  int rc = 0;
  // Both conditions are needed: the core can report success without giving a graph, and it can
  // leave a graph behind together with an error.
  auto ok = [&] { return rc == 0 && coreGraph != nullptr; };
  coreGraph = nullptr;
  if (r.concurrentSelected && r.versionsMatch) {
    OrmandLog::log(4, " <V> Attempting concurrent deserialization for graph '%s' (version matched)\n", name);
    if (r.extraSizeKb != 0)
      OrmandLog::log(4, " <V> Ignoring extra size %u KB since context binary and runtime versions match\n",
                     r.extraSizeKb);
    options.push_back({"concurrent_deserialize_enable", "1.0"});
    rc = deserializeOnce(r, env, requestedId, options, args, coreGraph);
    if (ok()) {
      OrmandLog::log(4, " <V> Concurrent deserialization succeeded for graph '%s'\n", name);
      return 0;
    }
    OrmandLog::log(2,
                   " <W> Concurrent deserialization failed for graph '%s' with error %d, falling back to sequential "
                   "deserialization\n",
                   name, rc);
  } else if (r.extraSizeKb != 0 && r.concurrentSelected) {
    OrmandLog::log(4,
                   " <V> Attempting concurrent deserialization for graph '%s' (version not matched) with extra size %u "
                   "KB\n",
                   name, r.extraSizeKb);
    options.push_back({"concurrent_deserialize_enable", "1"});
    options.push_back({"concurrent_deserialize_extra_size_kb", decimal(r.extraSizeKb)});
    rc = deserializeOnce(r, env, requestedId, options, args, coreGraph);
    if (ok()) {
      OrmandLog::log(4, " <V> Concurrent deserialization with extra size succeeded for graph '%s'\n", name);
      return 0;
    }
    OrmandLog::log(2,
                   " <W> Concurrent deserialization with extra size failed for graph '%s' with error %d, falling back "
                   "to sequential deserialization\n",
                   name, rc);
  } else if (r.patch && !r.patch->empty()) {
    // A reference, not a copy: what is read back below lands in the request's own patch string,
    // where the caller can pick it up.
    std::string& patch = *r.patch;
    // The patch is used with or without concurrent loading; the flag only decides whether the
    // enable option goes along with it.
    if (r.concurrentSelected) {
      options.push_back({"concurrent_deserialize_enable", "1"});
      OrmandLog::log(4,
                     " <V> Attempting concurrent deserialization for graph '%s' (version not matched) with "
                     "concurrent_deserialize_patch '%s'\n",
                     name, patch.c_str());
    } else {
      OrmandLog::log(4,
                     " <V> Attempting sequential deserialization for graph '%s' (version not matched) with "
                     "concurrent_deserialize_patch set to '%s'\n",
                     name, patch.c_str());
    }
    options.push_back({"concurrent_deserialize_patch", patch});
    rc = deserializeOnce(r, env, requestedId, options, args, coreGraph);
    // Read back whatever the pass gave: a failed pass without a graph reads
    // as the empty patch.
    if (startsWithMeasure(patch)) {
      patch = readPatchBack(env, coreGraph);
      // A value that still starts with "measure" means that the measurement needs another pass
      // with the updated text. A first pass without a graph reads back as the empty string and
      // does not get in here, so the delete below has a graph to work on.
      if (startsWithMeasure(patch)) {
        OrmandLog::log(2, " <W> Failed to measure CD patch values. Trying again with %s.\n", patch.c_str());
        setOption(options, "concurrent_deserialize_patch", patch);
        // The first pass's graph goes before the second takes the same id.
        gpe_delete(env, coreGraph);
        coreGraph = nullptr;
        rc = deserializeOnce(r, env, requestedId, options, args, coreGraph);
        if (ok()) patch = readPatchBack(env, coreGraph);
        if (startsWithMeasure(patch))
          OrmandLog::log(1, " <E> Measuring Concurrent Deserialization patch failed for graph: %s\n", name);
      }
    }
    // The pass itself decides the result, not the measurement: a graph that loaded is kept even if
    // its patch value could not be measured.
    if (ok()) return 0;
  }
  // A failed attempt may still have produced a graph. It has to go before the sequential pass,
  // which asks for the same graph id.
  if (coreGraph) {
    gpe_delete(env, coreGraph);
    coreGraph = nullptr;
  }
  // Without these two options the next pass is sequential. A patch option stays in the list, so a
  // graph that needs a patch gets it on the fallback as well.
  std::erase_if(options, [](const InitGraphOption& o) {
    return o.name == "concurrent_deserialize_enable" || o.name == "concurrent_deserialize_extra_size_kb";
  });
  OrmandLog::log(4, " <V> Using sequential deserialization for graph '%s'\n", name);
  rc = deserializeOnce(r, env, requestedId, options, args, coreGraph);
  if (ok()) {
    OrmandLog::log(4, " <V> Sequential deserialization succeeded for graph '%s'\n", name);
    return 0;
  }
  // The code is sign-extended, so a negative number from the core, such as -1, stays nonzero in 64
  // bits.
  OrmandLog::log(1, " <E> Sequential deserialization failed for graph '%s' with error %d\n", name, rc);
  // A call that reported success without a graph is still a failure.
  return rc != 0 ? static_cast<uint64_t>(static_cast<int64_t>(rc)) : kCreateFailed;
}

namespace {

// The intermediate buffer a GPE program blob asks for, read within the blob's
// length; 0 for a blob that is no program (a plain graph uses none).
uint64_t intermediateBytes(const void* blob, uint64_t length) {
  if (!blob || length == 0) return 0;
  trisk::gpe::GpeBlobTools reader(blob, static_cast<const uint8_t*>(blob) + length);
  uint32_t size[2] = {0, 0};
  if (trisk::gpe::gpe_read_buffer_size(reader, size) != 0) return 0;
  // The size comes as two 32-bit halves, low half first: {16, 1} gives 0x100000010, which is 4 GiB
  // plus 16 bytes.
  return uint64_t{size[0]} | uint64_t{size[1]} << 32;
}

// Whether [address, address + size) lies in [base, base + length).
bool inSpan(uint64_t address, uint64_t size, uint64_t base, uint64_t length) {
  // Compares by subtraction, so address + size is never formed and huge values from a message
  // cannot wrap round to a small end. With base 1000 and length 100, address 1090 fits with size
  // 10 and fails with size 11. The first test keeps the subtraction from going below zero.
  return address >= base && address - base <= length && size <= length - (address - base);
}

// The graph's own copy of what it is made from inside the load message: the
// pickle and the weights ranges that lie in the message. The core may map
// weights in place rather than copy them, and the message is freed or reused
// once answered; so the core is handed the copy (kept by the graph) instead.
// One copy of the span that covers them all, bounded by the message's length,
// at the same offset within a 4 KiB page as in the message (the alignment of
// what the core maps in place stays as the host laid it out). False after the
// log line when the copy cannot be had.
bool keepMessageBytes(GraphCreateRequest& r) {
  const uint64_t base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.message));
  const uint64_t blob = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r.blob));
  // True without a copy when no message is recorded or the blob lies elsewhere; the request then
  // keeps its addresses as they are.
  if (!r.message || !r.blob || !inSpan(blob, r.blobLength, base, r.messageLength)) return true;
  uint64_t from = blob, to = blob + r.blobLength;
  auto cover = [&](const AddressRange& w) {
    // Ranges outside the message are left out: they are the host's own mappings, which
    // namedRangesHeld has pinned, and counting them could stretch the copied span far beyond the
    // message.
    if (w.address == 0 || !inSpan(w.address, w.size, base, r.messageLength)) return;
    from = std::min(from, w.address);
    to = std::max(to, w.address + w.size);
  };
  for (const AddressRange& w : r.weights) cover(w);
  cover(r.replaceableWeights);
  constexpr uint64_t kPage = 4096;
  const uint64_t lead = from % kPage;
  r.messageBytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(to - from + lead)]);
  if (!r.messageBytes) {
    OrmandLog::log(1, " <E> No memory for the %llu bytes graph %llu is made from\n", ull(to - from),
                   ull(r.info ? r.info->graphId : 0));
    return false;
  }
  uint8_t* copy = r.messageBytes.get() + lead;
  std::memcpy(copy, reinterpret_cast<const void*>(static_cast<uintptr_t>(from)), static_cast<size_t>(to - from));
  const uint64_t moved = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy));
  auto retarget = [&](AddressRange& w) {
    // Moves an address by the distance between the old span and the copy: with from = 1000 and
    // moved = 5000, 1200 becomes 5200. The test must match the one in cover, or an address would
    // be moved whose bytes were not copied.
    if (w.address != 0 && inSpan(w.address, w.size, base, r.messageLength)) w.address = w.address - from + moved;
  };
  for (AddressRange& w : r.weights) retarget(w);
  retarget(r.replaceableWeights);
  r.blob = copy + (blob - from);
  return true;
}

}  // namespace

// Refuses a request whose ranges lie in memory that is not held, and pins the rest in r.kept.
// Address 0 stands for a buffer that was not given and passes. It has to see the addresses as the
// host sent them, so it runs before keepMessageBytes redirects them to the copy.
bool namedRangesHeld(GraphCreateRequest& r, const void* message, uint64_t messageLength) {
  const uint64_t base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message));
  r.message = message;
  // Without a message the length is 0 too, so keepMessageBytes copies nothing.
  r.messageLength = message ? messageLength : 0;
  // Weights may be the message's own bytes (a pickle's tail), read while it
  // is loaded; the buffers a run writes never are (the message is gone then).
  auto held = [&](const char* what, uint64_t address, uint64_t size, bool inMessageToo) {
    if (address == 0) return true;
    const bool inMessage = inMessageToo && message && inSpan(address, size, base, messageLength);
    // The range's mapping (or reservation) stays in use while the graph
    // lives: the host cannot unmap it from under a run.
    // In a reservation, the reservation is kept, not what is mapped into it
    // around each use (that mapping goes when the use ends).
    if (inMessage || sharedMemoryPinReservation(address, size, r.kept) ||
        sharedMemoryPinMapped(address, size, r.kept))
      return true;
    OrmandLog::log(1, " <E> %s 0x%llx of %llu bytes for graph %llu lies in no buffer mapped here\n", what,
                   ull(address), ull(size), ull(r.info ? r.info->graphId : 0));
    return false;
  };
  for (const AddressRange& w : r.weights)
    if (!held("Weights VA", w.address, w.size, true)) return false;
  // A program's intermediate tensors go at this address, as long as the
  // program says; a plain graph (or a program without them) uses none.
  const uint64_t intermediate = r.intermediateBuffer != 0 ? intermediateBytes(r.blob, r.blobLength) : 0;
  // The weights may also lie in the message; the four buffers marked false must be in mapped or
  // reserved memory. The chain stops at the first range that fails, and held has logged which one
  // it was.
  return held("Replaceable weights VA", r.replaceableWeights.address, r.replaceableWeights.size, true) &&
         held("Core spill-fill buffer", r.coreSpillFill.address, r.coreSpillFill.size, false) &&
         held("Multi-core spill-fill buffer", r.multicoreSpillFill.address, r.multicoreSpillFill.size, false) &&
         held("VTCM backup buffer", r.vtcmBackup.address, r.vtcmBackup.size, false) &&
         (intermediate == 0 || held("GPE intermediate buffer", r.intermediateBuffer, intermediate, false));
}

// Creates one graph variant and files it, or answers an error code. Takes the request by reference
// and changes it: addresses move to the copied bytes, and on filing the pins and the copy pass to
// the LoadedGraph. A request is therefore good for one call.
uint64_t createGraphFromBinary(GraphCreateRequest& r) {
  zelto::DspTimestamp start;
  start.setNow();
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  if (!keepMessageBytes(r)) return kCreateFailed;
  GraphInfo& g = *r.info;
  RouterOrmand& router = *b->router;
  GraphEnvironmentTable& envTable = *b->graphEnvRegistry;
  LoadedGraphTable& lgt = getLoadedGraphTable();
  PexilSingletonProviderInternal& provider = *PexilSingletonProviderInternal::getInstance();

  // Done before the options and the environment request are built, because both take the thread
  // count from g and should agree on it.
  router.resolveSarnThreadCount(g.sarnThreads);
  std::vector<InitGraphOption> options;
  if (uint64_t rc = buildInitGraphOptions(r, options)) return rc;

  // The id is reserved in the default environment, ahead of joining the graph's own one, because
  // the abort check below records it and every deserialization attempt asks for it.
  const uint32_t requestedId = ormand_nn_get_avail_id(getDefaultGraphEnvHandle(envTable), 1);
  // The id reserved above goes back on every way out but the last: a refused
  // binary used to leave its reservation (two registry entries) for the
  // process's life, with no handle to reach it. A graph stored under the id
  // stays; one the undo deleted has taken its entry with it.
  struct ReservedId {
    uint32_t id;
    bool kept = false;
    ~ReservedId() {
      if (!kept && id != 0) trisk::graph_registry_release_reserved(id);
    }
  } reservation{requestedId};
  if (r.abortable)
    if (uint64_t rc = checkContextAbortBeforeGraph(g.contextId, requestedId)) return rc;

  GraphEnvConfig envRequest;
  envRequest.handle = 0;
  envRequest.priority = g.priority;
  envRequest.vtcmSize1 = 0;
  envRequest.vtcmSize2 = 0;
  envRequest.sarnThreads = static_cast<uint32_t>(g.sarnThreads);
  envRequest.tolmThreads = static_cast<uint32_t>(g.tolmThreads);
  GraphEnvOpenResult joined;
  {
    // Held only while joining. Deserialization runs after the lock is gone, so other messages can
    // use the table meanwhile; this is why the duplicate check comes later, under the second hold.
    DspLock lock(lgt.mutex());
    joined = joinGraphEnvironment(router, envTable, envRequest);
  }
  OrmandLog::log(4, " <V> Added to graph env when adding graph %d\n", static_cast<int>(joined.slot));
  if (joined.status != 0) {
    OrmandLog::log(1, " <E> Failed to create new graph environment with error %d\n", static_cast<int>(joined.status));
    return kCreateFailed;
  }
  const uint32_t envIndex = joined.slot;
  const uint64_t env = getGraphEnvHandle(envTable, envIndex);

  std::vector<DeserializationArg> args;
  // An error from either builder is returned directly, not through undo: the builder has left the
  // environment by then and no core graph exists yet.
  if (r.numCores > 1) {
    if (uint64_t rc = addNNGraphMultiCore(r, env, router, envTable, envIndex, args)) {
      OrmandLog::log(1, " <E> addNNGraphMultiCore failed with error %d \n", static_cast<int>(rc));
      return rc;
    }
  } else if (uint64_t rc = buildSingleCoreArgs(r, router, envTable, envIndex, args)) {
    return rc;
  }

  OrmandNNGraph* core = nullptr;
  const uint64_t status = deserializeWithFallback(r, env, requestedId, options, args, core);
  // One graph id can be loaded several times under different multicore context ids. Each is a
  // variant of its own, and destroyGraph removes them together.
  const GraphVariantKey key{g.contextId, g.graphId, r.multicoreContextId};

  // What creation made so far goes again: the registry entry, the table
  // entry, the core graph and the environment use.
  // From the table insert on, the caller holds the LoadedGraphTable mutex.
  auto undoLocked = [&](const char* closeText, bool tableEntry, uint32_t backendHandle) {
    if (backendHandle != 0) b->graphRegistry->remove(backendHandle);
    // The core graph goes before the table entry. The entry owns the copied message bytes and the
    // pins, and the core may still have weights mapped in them.
    if (core) gpe_delete(env, core);
    if (tableEntry) lgt.eraseLocked(key);
    releaseEnvLocked(router, envTable, envIndex);
    OrmandLog::log(4, closeText, static_cast<int>(envIndex));
    return kCreateFailed;
  };
  // For failures before tableLock is taken further down. After that point undoLocked is the one to
  // call, since the mutex is already held.
  auto undo = [&](const char* closeText, bool tableEntry, uint32_t backendHandle) {
    DspLock lock(lgt.mutex());
    return undoLocked(closeText, tableEntry, backendHandle);
  };
  constexpr const char* kCloseOnError = " <V> Calling close graph env due to error while adding graph %d\n";

  // A provider gone mid-creation (here and before the compression query)
  // takes the graph and its environment use with it: left in place they
  // belonged to no table a later message could reach.
  if (r.abortable) {
    // The provider is looked up again because deserialization may take long and ran without a
    // lock.
    Bundle* again = bundleOrLog();
    if (!again) {
      undo(kCloseOnError, false, 0);
      return kNoProvider;
    }
    DspLock lock(again->contextSignalMap->mutex);
    again->contextSignalMap->states[g.contextId].coreGraphId = 0;
  }

  if (status != 0 || !core) {
    OrmandLog::log(1, " <E> Failed to create graph %llu from binary, err code: %d\n", ull(g.graphId),
                   static_cast<int>(status));
    return undo(kCloseOnError, false, 0);
  }

  // The answer is only logged and does not affect the result. The low 32 bits tell about
  // activations and the high 32 bits about weights: 0x100000000 is logged as 0 and 1.
  if ((g.trevoCompression & 1) || (g.trevoWeightCompression & 1)) {
    if (!bundleOrLog()) {
      undo(kCloseOnError, false, 0);
      return kNoProvider;
    }
    const uint64_t words = router.queryCompressionEnabled(core, env);
    OrmandLog::log(4, " <%c> Compression status for TREVO activations: %d, TREVO Weights: %d, for graph %llu\n", 'V',
                   (words & 0xFFFFFFFFull) != 0 ? 1 : 0, (words >> 32) != 0 ? 1 : 0, ull(g.graphId));
  }

  zelto::DspTimestamp end;
  end.setNow();
  logElapsedTime(end, start, getProfileEventName(r.event));
  // A load that was to be profiled fails as a whole when its time cannot be recorded, and the
  // finished graph is deleted again.
  if (r.profilingActive &&
      zeltoProfileSetEventValue(r.profile, kLoadProfile, r.event, end.since(start), 1, nullptr, ~0ull, -1, -1) != 0)
    return undo(kCloseOnError, false, 0);

  // Held to the end: a removal never finds the graph filed in some tables
  // and not yet in the others.
  DspLock tableLock(lgt.mutex());
  {
    // Check and insert happen under one hold of the mutex, so two loads of the same variant cannot
    // both pass. The entry found belongs to the earlier graph and must stay; only the new core
    // graph and its environment use are dropped.
    if (lgt.findLocked(key)) {
      OrmandLog::log(1, " <%c> Context id %llu and Graph %llu already exists\n", 'E', ull(g.contextId),
                     ull(g.graphId));
      gpe_delete(env, core);
      releaseEnvLocked(router, envTable, envIndex);
      OrmandLog::log(4, kCloseOnError, static_cast<int>(envIndex));
      return kCreateFailed;
    }
    // The slot counts come from the message: none may exceed what the blob could describe.
    if (g.numInputs > r.blobLength || g.numOutputs > r.blobLength) {
      OrmandLog::log(1, " <E> Graph %llu claims %u inputs and %u outputs, more than its %llu bytes hold\n",
                     ull(g.graphId), g.numInputs, g.numOutputs, ull(r.blobLength));
      gpe_delete(env, core);
      releaseEnvLocked(router, envTable, envIndex);
      OrmandLog::log(4, kCloseOnError, static_cast<int>(envIndex));
      return kCreateFailed;
    }
    auto loaded = std::make_shared<LoadedGraph>(handleWord(core), env, g.numInputs, g.numOutputs);
    loaded->priority = g.priority;
    loaded->vtcmRelease = g.vtcmRelease;
    loaded->coreId = r.coreId;
    loaded->multicoreContextId = r.multicoreContextId;
    // From here the table entry owns the pins and the copied bytes, which must last as long as the
    // core graph that reads them. Until now they belonged to the request.
    loaded->kept = std::move(r.kept);
    loaded->messageBytes = std::move(r.messageBytes);
    lgt.insertLocked(key, std::move(loaded));
  }

  auto& graphs = *b->graphRegistry;
  uint32_t handle = 0;
  // A nonzero registry handle asks for that exact slot; with 0 the registry picks one.
  if (g.registryHandle != 0) {
    const uint32_t wanted = static_cast<uint32_t>(g.registryHandle);
    if (graphs.contains(wanted)) {
      OrmandLog::log(1, " <%c> Graph registry slot %llu already occupied during cache deserialize\n", 'E',
                     ull(g.registryHandle));
      // The handle is passed as 0 because the occupied slot belongs to another graph: giving the
      // wanted number would remove that graph from the registry.
      return undoLocked(" <V> Calling close graph env due to occupied slot %d\n", true, 0);
    }
    handle = graphs.addWithHandle(wanted, g.name, handleWord(core), 0u);
  } else {
    handle = graphs.add(g.name, handleWord(core), 0u);
  }
  // No key left (or a handle the registry cannot take): nothing may stay behind.
  if (handle == 0) return undoLocked(kCloseOnError, true, 0);

  if (gpe_set_retention_mode(env, core, 1) != 0) {
    OrmandLog::log(1, " <%c> Failed to set retention mode for graph %llu\n", 'E', ull(g.graphId));
    // The refused graph goes again: kept, it would answer a retry with
    // "already exists" although the host was told it failed.
    return undoLocked(kCloseOnError, true, handle);
  }

  AsyncGraphTimeoutMap& timeouts = getAsyncGraphTimeoutMap();
  // undoLocked has no step for this map, and nothing below returns an error. A failure path added
  // after this insert would also have to call eraseAsyncGraphTimeoutEntry.
  if (!timeouts.insert(handle)) {
    OrmandLog::log(1, " <%c> Graph[%lu]: Already available in Graph Table\n", 'E', static_cast<unsigned long>(handle));
    return undoLocked(kCloseOnError, true, handle);
  }
  OrmandLog::log(4, " <%c> Graph[%lu]: Adding to Graph Table\n", 'V', static_cast<unsigned long>(handle));

  {
    DspLock lock(provider.graphRegistry.registryMutex());
    graphs.visit(handle, [&](object::PexilGraph& pg) {
      pg.setGraphHandle(handle);
      pg.contextId = g.contextId;
      if (g.registryHandle != 0) {
        pg.graphId = g.graphId;
        pg.settings().set(0, true, OVERRIDE);
      }
    });
  }
  // Context id 0 gets no registry entry. Other ids get one with their first graph, and later
  // graphs of the same context find it there.
  if (g.contextId != 0) {
    DspLock lock(provider.contextRegistry.registryMutex());
    auto& contexts = *b->contextRegistry;
    if (!contexts.contains(static_cast<uint32_t>(g.contextId)))
      contexts.addWithHandle(static_cast<uint32_t>(g.contextId));
  }
  {
    DspLock lock(provider.graphRegistry.registryMutex());
    graphs.visit(handle, [&](object::PexilGraph& pg) {
      // destroyGraph reads setting 2 back, as the same type, to learn which environment to delete
      // the graph in and to leave.
      pg.settings().set(2, static_cast<unsigned long>(envIndex), OVERRIDE);
      pg.settings().set(48, static_cast<unsigned long>(r.numCores), OVERRIDE);
    });
  }
  {
    // destroyGraph finds the handle of a variant through this map; a variant that is not in it is
    // reported there as missing and its core graph is not deleted.
    DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
    (*b->graphRegistryIds)[key] = handle;
  }
  gpe_set_graph_name(core, g.name);

  OrmandLog::log(4,
                 " <V> Deserialized and added graph, graph name: %s, context id %llu, ZELTO graph id %llu, ormand "
                 "graph id %llu in graph info, ormand graph id %llu in runtime, ormNNGraphHandle %llu\n",
                 g.name.c_str(), ull(g.contextId), ull(handle), ull(g.graphId), ull(requestedId),
                 ull(handleWord(core)));
  OrmandLog::log(4, " <%c> Number of existing graphs: %lu\n", 'V', static_cast<unsigned long>(lgt.entriesLocked().size()));
  // Set only once no failure can follow, so that an earlier return still gives the reserved id
  // back.
  reservation.kept = true;
  return 0;
}

// Handles a message that carries one graph. The reads follow the layout of the message: near
// weights, far weights, graph info, blob, intermediate address. Each read moves the position for
// the next, so their order cannot be changed.
uint64_t loadContext(zelto::BinaryBuffer& payload, void* profileFlatData, uint32_t profileLength,
                     bool* profilingActive, LoadProfileData* profile) {
  uint64_t ignored = 0;
  AddressRange weights, far;
  if (!readWeightsRegion(payload, ignored, weights.address, weights.size)) {
    OrmandLog::log(1, " <%c> Failed to read weights virtual address from binary\n", 'E');
    return kUnreadable;
  }
  if (!readWeightsRegion(payload, ignored, far.address, far.size)) {
    OrmandLog::log(1, " <%c> Failed to read far weights virtual address from binary\n", 'E');
    return kUnreadable;
  }
  GraphInfo info;
  // Starting values, set before the graph info is read into the same object.
  info.priority = 100;
  info.sarnThreads = 0;
  info.tolmThreads = 1001;
  info.ioDmaBypass = 1;
  if (!readGraphInfo(payload, info)) {
    OrmandLog::log(1, " <E> Failed to read out the graph from the binary.\n");
    return kUnreadable;
  }
  const void* blob = nullptr;
  uint64_t blobLength = 0;
  if (!readTaggedBlobWithId(payload, &blob, &blobLength, info.contextId)) {
    OrmandLog::log(1, " <%c> Failed to read out the graph from the binary.\n", 'E');
    return kUnreadable;
  }
  if (!blob) {
    OrmandLog::log(1, " <E> Failed to read binary for graph %llu\n", ull(info.graphId));
    return kUnreadable;
  }
  uint64_t intermediate = 0;
  if (!payload.read(8, &intermediate)) {
    OrmandLog::log(1, " <E> Could not read GPE intermediate buffer VA\n");
    return kUnreadable;
  }
  void* record = profileFlatData;
  // Works on a local copy of the pointer. Whether it is null after this call, not before, decides
  // if the load counts as profiled. A nonzero code ends the load before any graph is made.
  if (uint32_t rc = attachProfileToLoad(&record, profileLength, profile)) {
    OrmandLog::log(1, " <E> Fail to set finalize flat data\n");
    return rc;
  }
  *profilingActive = record != nullptr;

  // The request points at info and at the blob inside the payload, so both must outlive the call
  // below. What has to last longer is copied or pinned for the graph.
  GraphCreateRequest r;
  r.blobLength = blobLength;
  r.blob = blob;
  r.info = &info;
  r.profilingActive = *profilingActive;
  r.profile = profile;
  r.event = 2003;
  // The near range is pushed even if its address is 0. With no shared weights counted,
  // appendWeights goes by position, so a far range must stay at index 1 to get the plain weights
  // tag.
  r.weights.push_back(weights);
  if (far.address != 0) r.weights.push_back(far);
  r.intermediateBuffer = intermediate;
  // The weights regions are host addresses the core reads as given: one in
  // no mapping (nor in this message) is refused before the graph is made.
  if (!namedRangesHeld(r, payload.getBufferBase(), payload.getBufferSize())) return kUnreadable;
  uint64_t status = createGraphFromBinary(r);
  // Memory shortage is a common cause of a failed load, so the heap use is logged along with it.
  // The status itself goes back unchanged.
  if (status != 0) {
    Sedu_mem_stats_t stats{};
    Sedu_mem_get_stats(&stats);
    OrmandLog::log(1, " <%c> Failed to prepare graph %d. %u bytes of memory on DSP allocated\n", 'E',
                   static_cast<int>(info.graphId), static_cast<uint32_t>(stats.heap_used));
  }
  return status;
}

void eraseAsyncGraphTimeoutEntry(uint64_t handle) { getAsyncGraphTimeoutMap().erase(handle); }

// Removes all variants of a graph in a context. The list of retired entries carries what the
// second phase needs, so waiting for a running execution happens without the table mutex and does
// not block other graphs.
uint64_t destroyGraph(uint64_t graphId, uint64_t contextId) {
  LoadedGraphTable &lgt = getLoadedGraphTable();
  struct Retired {
    std::shared_ptr<LoadedGraph> loaded;
    bool known;
    uint64_t env;
    uint32_t envIndex;
  };
  std::vector<Retired> retired;
  bool found = false;
  Bundle *b = bundleOrLog();
  if (!b)
    return kNoProvider;
  {
    DspLock lock(lgt.mutex());
    PexilSingletonProviderInternal &provider =
        *PexilSingletonProviderInternal::getInstance();
    auto &entries = lgt.entriesLocked();
    // Multicore context id 0 is the smallest, so the search lands on the first variant, and the
    // loop ends where the context or graph id changes. With keys (1,5,0), (1,5,3) and (1,6,0),
    // destroying graph 5 of context 1 takes the first two.
    auto it = entries.lower_bound(GraphVariantKey{contextId, graphId, 0});
    while (it != entries.end() && it->first.contextId == contextId &&
           it->first.graphId == graphId) {
      // The key is copied and the iterator moved on first, because detachLocked below takes the
      // current entry out of the table.
      const GraphVariantKey key = it->first;
      ++it;
      uint32_t handle = 0;
      uint32_t envIndex = GraphEnvironmentTable::kNoSlot;
      bool known = false;
      {
        DspLock idsLock(provider.graphIdTables.graphRegistryIdsMutex);
        auto &ids = *b->graphRegistryIds;
        auto found_id = ids.find(key);
        if (found_id == ids.end()) {
          OrmandLog::log(1,
                         " <%c> Graph variant {ctx=%llu, graph=%llu, mc=%llu} "
                         "missing from registry; skipping\n",
                         'E', ull(key.contextId), ull(key.graphId),
                         ull(key.multicoreContextId));
        } else {
          known = true;
          handle = found_id->second;
          // A handle without a backend object keeps the default environment's
          // index.
          b->graphRegistry->visit(handle, [&](object::PexilGraph &pg) {
            envIndex =
                static_cast<uint32_t>(pg.settings().get<unsigned long>(2));
          });
          OrmandLog::log(4, " <%c> Graph[%lu]: Removing from Graph Table\n",
                         'V', static_cast<unsigned long>(handle));
          // Takes back what creation filed: the timeout entry, the backend object and the id
          // entry. The environment index was read just before, while the backend object that
          // stores it still existed.
          eraseAsyncGraphTimeoutEntry(handle);
          b->graphRegistry->remove(handle);
          ids.erase(found_id);
        }
      }
      const uint64_t env =
          known ? getGraphEnvHandle(*b->graphEnvRegistry, envIndex) : 0;
      // The shared pointer leaves the table but keeps the LoadedGraph alive, with its pins and
      // copied bytes, until the second phase is through with it.
      retired.push_back(Retired{lgt.detachLocked(key), known, env, envIndex});
      found = found || known;
    }
  }
  // Out of the table, no execution finds these any more; one still running
  // finishes first, one that found the graph before sees it removed.
  for (Retired &r : retired) {
    // Held to the end of this pass, so no run can be inside the graph while it is marked and
    // deleted.
    LoadedGraph::Use use(*r.loaded);
    r.loaded->markRemoved();
    if (!r.known)
      continue;
    // Turns the word made by handleWord back into the pointer. This comes before the pins are
    // released, as the core graph may refer to those buffers until it is gone.
    gpe_delete(r.env, reinterpret_cast<OrmandNNGraph *>(
                          static_cast<uintptr_t>(r.loaded->coreGraphHandle)));
    // No run reaches it any more: its buffers may be unmapped from now on.
    r.loaded->kept.release();
    OrmandLog::log(4,
                   " <V> Calling close graph env while destroying graph %d\n",
                   static_cast<int>(r.envIndex));
    leaveGraphEnvironment(*b->router, *b->graphEnvRegistry, r.envIndex);
  }
  // Reached with false when no variant matched or none of the matches had an entry in the id map.
  // One registered variant is enough for success.
  if (!found) {
    OrmandLog::log(
        1, " <%c> Unable to find graph %llu in graphRegistryIds to destroy\n",
        'E', ull(graphId));
    return kGraphNotFound;
  }
  return 0;
}

} // namespace zelto::pexil
