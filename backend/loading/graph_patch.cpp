// Graph patches (message 47 and the polling queue's packet 6) and auxiliary
// graphs (messages 55 and 56).
#include "backend/loading/graph_patch.h"

#include <map>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/transport/dsp_thread.h"
#include "backend/transport/shared_memory.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"
#include "ormand_nn.h"
#include "platform/fenro_mem.h"

namespace zelto::pexil {

namespace {

using ull = unsigned long long;

constexpr uint64_t kReplyFailed = 1002, kBadField = 1004, kNoProvider = 1010,
                   kExecuteFailed = 1100, kTooLarge = 6000, kNotLoaded = 6002, kDeserializeFailed = 6020;

PexilBinaryBuffer payloadOf(const void* message, uint32_t length) {
  if (!message || length < 8) return PexilBinaryBuffer(0, nullptr, 0);
  return PexilBinaryBuffer(length, const_cast<void*>(message), 8);
}

void* ptr(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(uint32_t(address))); }

// Whether [address, address + size) lies in the 32-bit address space the
// buffers are named in (a wider address would be cut by ptr()).
bool inAddressSpace(uint64_t address, uint64_t size) {
  return address <= 0xFFFFFFFFull && size <= 0x100000000ull - address;
}

// Whether the host memory a message names, [address, address + size), lies
// in one buffer mapped here; logged when not. These messages carry host
// addresses as plain words: one in no mapping is refused before anything
// reads or writes it, never used as given. The mapping found stays mapped
// until `used` is released (an unmap meanwhile is refused).
bool mappedOrLog(const char* what, uint64_t address, uint64_t size, SharedMemoryPins& used) {
  if (sharedMemoryPinMapped(address, size, used)) return true;
  OrmandLog::log(1, " <E> %s 0x%llx of %llu bytes lies in no buffer mapped here\n", what, ull(address), ull(size));
  return false;
}

Bundle* bundleOrLog() {
  Bundle* b = PexilSingletonProviderInternal::getInstance()->getBundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

uint64_t defaultEnv(Bundle& b) { return getDefaultGraphEnvHandle(*b.graphEnvRegistry); }

// The handles message 55 handed out: message 56 runs no other. Each keeps
// its pickle's mapping in use: the core may keep pointers into the pickle
// (weights it maps in place rather than copies) until the graph is consumed,
// so the host's unmap is refused (8003) from the load to the end of the run.
struct AuxHandles {
  ~AuxHandles() { mutex.destroy(); }
  zelto::DspMutex mutex;
  std::map<uint64_t, SharedMemoryPins> handles;
};
AuxHandles& auxHandles() {
  static AuxHandles h;
  return h;
}

}  // namespace

uint64_t applyBinaryPatch(const void* message, uint32_t length, void* output, uint32_t outputLength) {
  zelto::DspTimestamp t0;
  t0.setNow();
  PexilBinaryBuffer in = payloadOf(message, length);
  uint64_t graphId = 0, contextId = 0, address = 0, size = 0;
  // A field the message does not hold is refused rather than patched with 0.
  if (!in.read(8, &graphId) || !in.read(8, &contextId) || !in.read(8, &address) || !in.read(8, &size)) {
    OrmandLog::log(1, " <E> Failed to read graph patch fields\n");
    return kBadField;
  }
  std::shared_ptr<LoadedGraph> graph = getLoadedGraphTable().findFirst(contextId, graphId);
  if (!graph) {
    OrmandLog::log(1, " <E> Cannot apply this patch without createFromBin\n");
    return kNotLoaded;
  }
  if (size >> 32) {
    OrmandLog::log(1,
                   " <E> Graph apply patch does not accept far memory allocations! Size should be <= 4GB but got: "
                   "%llu\n",
                   ull(size));
    return kTooLarge;
  }
  if (!inAddressSpace(address, size)) {
    OrmandLog::log(1, " <E> Invalid graph patch VA/size\n");
    return kBadField;
  }
  ReservedBufferMapping mapping;
  mapping.graphId = graphId;
  mapping.contextId = contextId;
  uint64_t result = 0;
  if (getReservedBufferContexts().find(contextId) != nullptr) result = mapReservedBuffers(mapping);
  // After the context's reserved buffers are mapped (a patch may lie in
  // one), before the patch is read; a refused patch leaves the graph as it was.
  SharedMemoryPins used;
  if (result == 0 && !mappedOrLog("Graph patch", address, size, used)) result = kBadField;
  if (result == 0) {
    fenro_mem_cache_clean(ptr(address), uint32_t(size), FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA);
    // Under the graph's mutex: an execution of the same graph finishes first.
    LoadedGraph::Use use(*graph);
    OrmandNNGraph* core = reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(graph->coreGraphHandle));
    if (!use.live()) {
      OrmandLog::log(1, " <E> Cannot apply this patch without createFromBin\n");
      result = kNotLoaded;
    } else {
      zelto::DspTimestamp t1, t2;
      t1.setNow();
      const int rc = gpe_apply_graph_patch(graph->envHandle, core, ptr(address), size);
      t2.setNow();
      if (rc != 0) {
        OrmandLog::log(1, " <E> Graph failed to apply adapter in skel\n");
        result = uint64_t(int64_t(rc));
      } else {
        zelto::BinaryBuffer out(outputLength, output, 0);
        const uint64_t total = t2.since(t0), patch = t2.since(t1);
        if (!output || !out.write(8, &total))
          OrmandLog::log(1, " <E> Failed to write ZELTO Accelerator time for ApplyBinaryPatch\n");
        if (!output || !out.write(8, &patch))
          OrmandLog::log(1, " <E> Failed to write Accelerator time for ApplyBinaryPatch\n");
        uint64_t quant[2] = {0, 0}, recompile[2] = {0, 0};
        if (gpe_get_apply_graph_patch_profiling(graph->envHandle, core, quant, recompile) != 0)
          OrmandLog::log(1, " <E> gpe_get_apply_graph_patch_profiling failed\n");
        if (!output || !out.write(8, &quant[1]) || !out.write(8, &recompile[1]))
          OrmandLog::log(1, " <E> Failed to write detailed Accelerator time breakdown for ApplyBinaryPatch\n");
      }
    }
  }
  // Before the reserved buffers go: the patch may lie in one.
  used.release();
  releaseReservedBufferMapping(mapping);
  return result;
}

uint64_t deserializeAuxGraph(const void* message, uint32_t length, void* output, uint32_t outputLength) {
  PexilBinaryBuffer in = payloadOf(message, length);
  uint64_t size = 0, address = 0;
  if (!in.read(8, &size)) {
    OrmandLog::log(1, " <E> Failed to read pickle size for graph deserialization\n");
    return kBadField;
  }
  if (!in.read(8, &address)) {
    OrmandLog::log(1, " <E> Failed to read pickle VA for graph deserialization\n");
    return kBadField;
  }
  // A range past the 32-bit address space names no pickle.
  if (address == 0 || size == 0 || !inAddressSpace(address, size)) {
    OrmandLog::log(1, " <E> Invalid pickle VA/size for graph deserialization\n");
    return kBadField;
  }
  SharedMemoryPins used;
  if (!mappedOrLog("Pickle", address, size, used)) return kBadField;
  fenro_mem_cache_clean(ptr(address), uint32_t(size), FENRO_CACHE_CLEAN_INVALIDATE, FENRO_CACHE_DATA);
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  const uint64_t env = defaultEnv(*b);
  OrmandNNGraph* aux = nullptr;
  if (int rc = gpe_aux_graph_deserialize(env, ptr(address), size, &aux); rc != 0) {
    OrmandLog::log(1, " <E> gpe_aux_graph_deserialize failed (err=%d)\n", rc);
    return kDeserializeFailed;
  }
  const uint64_t handle = reinterpret_cast<uintptr_t>(aux);
  zelto::BinaryBuffer out(outputLength, output, 0);
  if (!output || !out.write(8, &handle)) {
    OrmandLog::log(1, " <E> Failed to write aux graph handle to output buffer\n");
    if (aux) gpe_delete_aux_graphs(env, nullptr, aux);
    return kReplyFailed;
  }
  {
    AuxHandles& h = auxHandles();
    DspLock lock(h.mutex);
    // The pickle stays in use while the graph lives (a refusal above gave it back).
    h.handles[handle] = std::move(used);
  }
  OrmandLog::log(4, " <V> Deserialized aux graph: ormNNAuxGraphHandle %llu\n", ull(handle));
  return 0;
}

uint64_t executeAuxGraph(zelto::BinaryBuffer& in) {
  uint64_t handle = 0, input = 0, inputSize = 0, output = 0, outputSize = 0;
  if (!in.read(8, &handle)) {
    OrmandLog::log(1, " <E> Failed to read aux graph handle\n");
    return kBadField;
  }
  if (!in.read(8, &input) || !in.read(8, &inputSize)) {
    OrmandLog::log(1, " <E> Failed to read aux input buffer VA/size\n");
    return kBadField;
  }
  if (!in.read(8, &output) || !in.read(8, &outputSize)) {
    OrmandLog::log(1, " <E> Failed to read aux output buffer VA/size\n");
    return kBadField;
  }
  uint32_t count = 0;
  std::vector<uint64_t> sizes;
  if (in.read(4, &count) && count != 0) {
    // Each size is read before the list grows: the count alone sizes nothing.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t s = 0;
      if (!in.read(8, &s)) {
        OrmandLog::log(1, " <E> Failed to read constpool size %u\n", i);
        return kBadField;
      }
      sizes.push_back(s);
    }
  }
  Bundle* b = bundleOrLog();
  if (!b) return kNoProvider;
  SharedMemoryPins used, pickle;
  {
    AuxHandles& h = auxHandles();
    DspLock lock(h.mutex);
    auto found = h.handles.find(handle);
    if (found == h.handles.end()) {
      OrmandLog::log(1, " <E> Aux graph handle %llu was not handed out\n", ull(handle));
      return kBadField;
    }
    // The core consumes what it runs, but keeps a plain graph it is given no
    // output for: such a request is refused, so a handle in the set is always
    // a live graph and one that ran is never run again.
    if (output == 0 || outputSize == 0) {
      OrmandLog::log(1, " <E> Aux graph %llu needs an output buffer\n", ull(handle));
      return kBadField;
    }
    if (!inAddressSpace(input, inputSize) || !inAddressSpace(output, outputSize)) {
      OrmandLog::log(1, " <E> Invalid aux buffer VA/size for aux graph %llu\n", ull(handle));
      return kBadField;
    }
    // No input (address 0, size 0) passes as none; the handle stays for a
    // request whose buffers are refused.
    if (((input != 0 || inputSize != 0) && !mappedOrLog("Aux input buffer", input, inputSize, used)) ||
        !mappedOrLog("Aux output buffer", output, outputSize, used))
      return kBadField;
    // The run consumes the graph: its pickle is given back once it returns.
    pickle = std::move(found->second);
    h.handles.erase(found);
  }
  if (int rc = gpe_aux_graph_execute(defaultEnv(*b), reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(handle)),
                                     ptr(input), inputSize, ptr(output), outputSize, sizes.empty() ? nullptr : &sizes);
      rc != 0) {
    OrmandLog::log(1, " <E> gpe_aux_graph_execute failed, ret=%d\n", rc);
    return kExecuteFailed;
  }
  OrmandLog::log(4, " <V> Auxiliary graph executed successfully\n");
  return 0;
}

namespace {

uint64_t patchRow(FlatCall& c) {
  const uint64_t r = applyBinaryPatch(c.message, c.messageLen, c.output, c.outputLen);
  if (r != 0) OrmandLog::log(1, " <E> Failed to Apply patch\n");
  return r;
}
uint64_t auxDeserializeRow(FlatCall& c) {
  const uint64_t r = deserializeAuxGraph(c.message, c.messageLen, c.output, c.outputLen);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to deserialize graph for binary section update\n", 'E');
  return r;
}
uint64_t auxExecuteRow(FlatCall& c) {
  const uint64_t r = executeAuxGraph(*c.input);
  if (r != 0) OrmandLog::log(1, " <%c> Failed to execute auxiliary graph\n", 'E');
  return r;
}

const bool g_rowsInstalled = [] {
  installGraphPatchRows();
  return true;
}();

}  // namespace

void installGraphPatchRows() {
  setFlatHandler(47, &patchRow);
  setFlatHandler(55, &auxDeserializeRow);
  setFlatHandler(56, &auxExecuteRow);
}

}  // namespace zelto::pexil
