// Small control messages: the log level, the op and architecture queries
// (17, 30, 31, 32), op-package registration (12), and the context-create
// abort, graph abort and deferred compiles (42, 36, 39).
#include "backend/loading/control_messages.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/dsp_lock.h"
#include "backend/oppackage/op_package_manager.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"
#include "ormand_nn.h"
#include "platform/crm.h"
#include "platform/optional.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint64_t kReplyFailed = 1002, kUnreadable = 1003, kFieldUnreadable = 1004, kNoProviderInfo = 1010,
                   kNoProvider = 1100, kPropertyFailed = 3101, kEmptyPackagePath = 4004, kNoOpPackages = 4005,
                   kGraphNotLoaded = 6002;
constexpr uint32_t kOpInfoField = 64, kOpInfoRecord = 3 * kOpInfoField;

Bundle* bundle() { return PexilSingletonProviderInternal::getInstance()->getBundle(); }

Bundle* bundleOrLog() {
  Bundle* b = bundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

OrmandNNGraph* coreGraph(uint32_t handle) { return reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(handle)); }

PexilBinaryBuffer payloadOf(const void* message, uint32_t length) {
  // A message shorter than its header holds no field.
  if (!message || length < 8) return PexilBinaryBuffer(0, nullptr, 0);
  return PexilBinaryBuffer(length, const_cast<void*>(message), 8);
}

// What the first variant of (context, graph) is run with, copied out under
// the table's lock.
struct GraphTarget {
  uint32_t coreGraph = 0;
  uint64_t env = 0;
  uint32_t coreId = 0;
  std::shared_ptr<LoadedGraph> loaded;
};

bool findGraph(uint64_t contextId, uint64_t graphId, GraphTarget& out) {
  LoadedGraphTable& table = getLoadedGraphTable();
  DspLock lock(table.mutex());
  std::shared_ptr<LoadedGraph> g = table.findFirstLocked(contextId, graphId);
  if (!g) return false;
  out.coreGraph = g->coreGraphHandle;
  out.env = g->envHandle;
  out.coreId = g->coreId;
  out.loaded = std::move(g);
  return true;
}

bool checkOpPackageManager() {
  Bundle* b = bundleOrLog();
  if (!b) return false;
  if (!b->router->hasOpPackageManager()) {
    OrmandLog::log(2, " <%c> op package manager doesn't exist!\n", 'W');
    return false;
  }
  return true;
}

uint64_t getOpPackageCount(uint32_t* count) {
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  std::set<OpInfo> copy;
  b->router->copyOpPackageInfo(copy);
  *count = static_cast<uint32_t>(copy.size());
  return 0;
}

void putText(uint8_t* field, const std::string& s) { std::memcpy(field, s.data(), std::min<size_t>(kOpInfoField, s.size())); }

}  // namespace

uint64_t setSkelLogLevel(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  uint32_t level = 0;
  uint64_t logHandle = 0;
  if (!in.read(4, &level) || !in.read(8, &logHandle)) {
    OrmandLog::log(1, " <E> Failed to read log level\n");
    return kFieldUnreadable;
  }
  OrmandLog::log(4, " <V> Setting skel side log for handle %lx\n", static_cast<unsigned long>(uint32_t(logHandle)));
  OrmandLog::setLevel(static_cast<int32_t>(level));
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  const uint64_t r = b->router->setLogLevel(static_cast<int32_t>(level), getDefaultGraphEnvHandle(*b->graphEnvRegistry));
  if (r != 0) return r;
  return b->router->setOpPackagesLogLevel(level);
}

uint64_t getPropertyOpNums(void* output, uint32_t outputLength) {
  uint32_t count = 0;
  uint64_t result;
  if (!checkOpPackageManager()) {
    OrmandLog::log(1, " <E> OpPackageManager is invalid, cannot get the number of ops!\n");
    result = kNoOpPackages;
  } else {
    result = getOpPackageCount(&count);
  }
  zelto::BinaryBuffer out(outputLength, output, 0);
  if (!output || !out.write(4, &count)) OrmandLog::log(1, " <E> Failed to write number of ops\n");
  return result;
}

uint64_t getPropertyOpInfo(void* output, uint32_t outputLength) {
  if (!output) {
    OrmandLog::log(1, " <E> nullptr exception while converting property data\n");
    return kPropertyFailed;
  }
  if (!checkOpPackageManager()) {
    OrmandLog::log(1, " <E> OpPackageManager is invalid, cannot get registered ops info!\n");
    return kNoOpPackages;
  }
  uint32_t count = 0;
  if (getOpPackageCount(&count) != 0) return kPropertyFailed;
  Bundle* b = bundleOrLog();
  if (!b) return kNoProviderInfo;
  std::set<OpInfo> copy;
  b->router->copyOpPackageInfo(copy);
  if (copy.size() != count) {
    OrmandLog::log(1, " <E> fail to read property ops info due to size not match\n");
    return kPropertyFailed;
  }
  // The records go only where the whole list fits.
  if (uint64_t(outputLength) < 8 + uint64_t(kOpInfoRecord) * copy.size()) {
    OrmandLog::log(1, " <E> Failed to write registered ops info: %u records need %llu bytes, output has %u\n",
                   count, ull(8 + uint64_t(kOpInfoRecord) * copy.size()), outputLength);
    return kReplyFailed;
  }
  uint8_t* at = static_cast<uint8_t*>(output) + 8;
  for (const OpInfo& info : copy) {
    putText(at, info.packageName);
    putText(at + kOpInfoField, info.typeName);
    putText(at + 2 * kOpInfoField, info.target);
    at += kOpInfoRecord;
  }
  return 0;
}

uint64_t getDspArchInfo(void* output, uint32_t outputLength) {
  auto query = ZP_PLATFORM_OPTIONAL(compute_resource_query_VTCM);
  unsigned int size = 0, availSize = 0;
  crm_vtcm_page_layout_t layout{}, avail{};
  if (!query || query(0, &size, &layout, &availSize, &avail) != 0) {
    OrmandLog::log(1, " <E> Failed to get VTCM info !\n");
    return kUnreadable;
  }
  uint32_t largest = 0;
  const uint32_t n = std::min<uint32_t>(layout.num_entries, CRM_VTCM_MAX_PAGE_ENTRIES);
  for (uint32_t i = 0; i < n; ++i) largest = std::max(largest, layout.entries[i].page_size);
  const uint64_t value = uint64_t(size) | (uint64_t(largest) << 32);
  zelto::BinaryBuffer out(outputLength, output, 8);
  if (!output || !out.write(8, &value)) {
    OrmandLog::log(1, " <E> Failed to write VTCM info to buffer !\n");
    return kReplyFailed;
  }
  return 0;
}

uint64_t registerOpPackage(zelto::BinaryBuffer& payload) {
  std::string path, provider;
  payload.readString(path);
  payload.readString(provider);
  if (path.empty()) {
    OrmandLog::log(1, " <E> null package path or interface provider passed\n");
    return kEmptyPackagePath;
  }
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  const uint64_t r = b->router->registerOpPackage(path.c_str(), provider.c_str(), nullptr, *b->opPackageState);
  if (r != 0) {
    OrmandLog::log(1, " <%c> ZeltoBackend_registerOpPackage failure\n", 'E');
    return r;
  }
  OrmandLog::log(4, " <%c> PEXIL Register OpPackage complete\n", 'V');
  return 0;
}

uint64_t abortContextCreate(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  uint64_t contextId = 0;
  if (!readContextIdPayload(in, contextId)) {
    OrmandLog::log(1, " <%c> Unable to read out contextId\n", 'E');
    return kUnreadable;
  }
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  ContextSignalMap& map = *b->contextSignalMap;
  DspLock lock(map.mutex);
  auto it = map.states.find(contextId);
  if (it == map.states.end()) {
    OrmandLog::log(4, " <%c> Context[%llu]: can't abort, context doesn't exist in the Context Signal Map\n", 'V',
                   ull(contextId));
  } else if (it->second.state == ContextSignalMap::kFinished) {
    OrmandLog::log(4, " <%c> Context[%llu]: can't abort, context create already completed\n", 'V', ull(contextId));
  } else {
    it->second.state = ContextSignalMap::kAbortRequested;
    if (it->second.coreGraphId != 0) {
      OrmandLog::log(4, " <%c> Context[%llu]: triggering init abort for graph %llu\n", 'V', ull(contextId),
                     ull(it->second.coreGraphId));
      ormand_nn_trigger_graph_init_abort(getDefaultGraphEnvHandle(*b->graphEnvRegistry),
                                         static_cast<uint32_t>(it->second.coreGraphId));
    }
  }
  return 0;
}

uint64_t abortGraph(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  GraphInfo info;
  if (!readGraphInfo(in, info)) {
    OrmandLog::log(1, " <%c> Failed to read out the graph from the binary.\n", 'E');
    return kUnreadable;
  }
  GraphTarget t;
  if (!findGraph(info.contextId, info.graphId, t)) {
    OrmandLog::log(1, " <%c> Unable to find graph %llu for execution\n", 'E', ull(info.graphId));
    return kGraphNotLoaded;
  }
  // Outside every lock of this layer, so that a running execution sees it.
  gpe_trigger_graph_abort(t.env, coreGraph(t.coreGraph));
  return 0;
}

uint64_t runDeferredCompiles(const void* message, uint32_t length) {
  PexilBinaryBuffer in = payloadOf(message, length);
  uint64_t contextId = 0, graphId = 0;
  if (!readContextGraphIdPayload(in, contextId, graphId)) {
    OrmandLog::log(1, " <%c> Failed to read out the graph from the binary.\n", 'E');
    return kUnreadable;
  }
  GraphTarget t;
  if (!findGraph(contextId, graphId, t)) {
    OrmandLog::log(1, " <%c> Unable to find graph %llu for execution\n", 'E', ull(graphId));
    return kGraphNotLoaded;
  }
  ReservedBufferMapping mapping;
  mapping.graphId = graphId;
  mapping.contextId = contextId;
  mapping.coreId = t.coreId;
  uint64_t result = 0;
  if (getReservedBufferContexts().find(contextId) != nullptr) result = mapReservedBuffers(mapping);
  if (result != 0) {
    OrmandLog::log(1, " <E> Unable to map NSW/SW buffers for deferred compiles, context %llu graph %llu\n",
                   ull(contextId), ull(graphId));
  } else {
    // Under the graph's mutex: an execution of the same graph runs first.
    LoadedGraph::Use use(*t.loaded);
    if (!use.live()) {
      OrmandLog::log(1, " <%c> Unable to find graph %llu for execution\n", 'E', ull(graphId));
      result = kGraphNotLoaded;
    } else if (int rc = ormand_nn_run_deferred_compiles(t.env, coreGraph(t.coreGraph)); rc != 0) {
      OrmandLog::log(1, " <%c> ormand_nn_run_deferred_compiles failed for graph %llu, rc %d\n", 'E', ull(graphId),
                     rc);
      result = kNoProvider;
    }
  }
  releaseReservedBufferMapping(mapping);
  return result;
}

namespace {

uint64_t logLevelRow(FlatCall& c) { return setSkelLogLevel(c.message, c.messageLen); }
uint64_t opNumsRow(FlatCall& c) { return getPropertyOpNums(c.output, c.outputLen); }
uint64_t opInfoRow(FlatCall& c) { return getPropertyOpInfo(c.output, c.outputLen); }
uint64_t archInfoRow(FlatCall& c) {
  const uint64_t r = getDspArchInfo(c.output, c.outputLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to get PEXIL info\n", 'E');
  return r;
}
uint64_t registerRow(FlatCall& c) { return registerOpPackage(*c.input); }
uint64_t createAbortRow(FlatCall& c) {
  const uint64_t r = abortContextCreate(c.message, c.messageLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to abort context create\n", 'E');
  return r;
}
uint64_t graphAbortRow(FlatCall& c) {
  const uint64_t r = abortGraph(c.message, c.messageLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to Abort graph\n", 'E');
  return r;
}
uint64_t deferredRow(FlatCall& c) {
  const uint64_t r = runDeferredCompiles(c.message, c.messageLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to run deferred compiles\n", 'E');
  return r;
}

const bool g_rowsInstalled = [] {
  installControlRows();
  return true;
}();

}  // namespace

void installControlRows() {
  setFlatHandler(12, &registerRow);
  setFlatHandler(17, &logLevelRow);
  setFlatHandler(30, &opNumsRow);
  setFlatHandler(31, &opInfoRow);
  setFlatHandler(32, &archInfoRow);
  setFlatHandler(36, &graphAbortRow);
  setFlatHandler(39, &deferredRow);
  setFlatHandler(42, &createAbortRow);
}

}  // namespace zelto::pexil
