#include "backend/transport/message_dispatch.h"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>

#include "backend/transport/dsp_thread.h"
#include "backend/transport/memory_messages.h"
#include "backend/transport/multicore_context.h"
#include "engine/os/ormand_log.h"
#include "platform/fenro_mem.h"

namespace {

constexpr uint64_t kNotSupported = 1000;
constexpr uint64_t kReplyFailed = 1002;
constexpr uint64_t kDecodeFailed = 1004;
constexpr uint64_t kNoProvider = 1100;
constexpr uint32_t kFirstType = 2;
constexpr uint32_t kLastType = 63;

std::atomic<ProviderStartFn> g_providerStart{nullptr};
std::array<std::atomic<FlatHandler>, kLastType + 1> g_handlers{};

const char* const kNames[kLastType + 1] = {
    nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_FREE",
    "FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_SET_CONFIG",
    "FlatDataType_t::FLAT_DATA_TYPE_GRAPH_SET_CONFIG",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_OPPACKAGE_REGISTER",
    "FlatDataType_t::FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER",
    "FlatDataType_t::FLAT_DATA_TYPE_LOAD_CONTEXT",
    "FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_BIN",
    nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_LOG_LEVEL",
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_PERF_SETTING",
    "FlatDataType_t::FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT",
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_PROPERTY_OP_NUMS",
    "FlatDataType_t::FLAT_DATA_TYPE_PROPERTY_OP_INFO",
    "FlatDataType_t::FLAT_DATA_TYPE_DSP_ARCH_INFO",
    "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_TERMINATE_POLLING",
    "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_ASYNC_EXECUTE_SETUP",
    "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_TERMINATE_ASYNC_EXECUTE_SETUP",
    "FlatDataType_t::FLAT_DATA_TYPE_GRAPH_ABORT",
    "FlatDataType_t::FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC",
    "FlatDataType_t::FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR",
    "FlatDataType_t::FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES",
    "FlatDataType_t::FLAT_DATA_TYPE_BUILDID",
    "FlatDataType_t::FLAT_DATA_TYPE_SKEL_LOAD_STATUS",
    "FlatDataType_t::FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT",
    "FlatDataType_t::FLAT_DATA_TYPE_GET_DSP_MEM_USAGE",
    "FlatDataType_t::FLAT_DATA_TYPE_START_TAVRIK_MARKER",
    "FlatDataType_t::FLAT_DATA_TYPE_END_TAVRIK_MARKER",
    "FlatDataType_t::FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD",
    nullptr, nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_CHECK_ABORT_STATUS",
    nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_CREATE_ENV",
    "FlatDataType_t::FLAT_DATA_TYPE_DESTROY_ENV",
    "FlatDataType_t::FLAT_DATA_TYPE_QUERY_PREEMPTION",
    "FlatDataType_t::FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE",
    "FlatDataType_t::FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE",
    nullptr, nullptr, nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_OBJECT_CACHE_BUNDLE",
    "FlatDataType_t::FLAT_DATA_TYPE_PEXIL_REMOVE_DEVICE_CACHE",
    nullptr,
    "FlatDataType_t::FLAT_DATA_TYPE_QUERY_L2TCM_SIZE",
};

// The types whose rows are the dispatcher's own.
bool isRefused(uint32_t type) {
  return (type >= 5 && type <= 11) || type == 16 || (type >= 18 && type <= 22) || (type >= 25 && type <= 29) ||
         type == 58 || type == 62;
}

uint64_t connectionCheck() {
  OrmandLog::log(4, " <%c> Skel connection succeeded, VANTU alive for current device\n", 'V');
  return 0;
}

// The extension loader of this build carries nothing out.
uint64_t extensionLoad(PexilBinaryBuffer& in) {
  uint32_t arch = 0;
  if (!in.read(4, &arch)) {
    OrmandLog::log(1, " <%c> Failed to read dspArch from PEXIL extension load buffer\n", 'E');
    return kDecodeFailed;
  }
  return kNotSupported;
}

// Items are read one by one: no list is sized from the host's count.
uint64_t extensionDmaHandles(PexilBinaryBuffer& in) {
  uint64_t contextId = 0, graphId = 0;
  uint32_t count = 0;
  if (!in.read(8, &contextId) || !in.read(8, &graphId) || !in.read(4, &count)) {
    OrmandLog::log(1, " <%c> Failed to read contextId/graphId/numItems from extension zaduza buffer\n", 'E');
    return kDecodeFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t item = 0;
    if (!in.read(8, &item)) {
      OrmandLog::log(1, " <%c> Failed to read dmaHandle item %u\n", 'E', i);
      return kDecodeFailed;
    }
  }
  return kNotSupported;
}

// Null when the provider has no Bundle, after the line of types 60 and 61.
bool providerReady(void* bundle) {
  if (bundle) return true;
  OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return false;
}

constexpr uint32_t kBundleBytes = 128;

uint64_t objectCacheBundle(void* bundle) {
  // The object-cache loader takes its own copy of the Bundle and answers 1000.
  uint8_t copy[kBundleBytes];
  std::memcpy(copy, bundle, sizeof copy);
  (void)copy;
  return kNotSupported;
}

uint64_t removeDeviceCache(PexilBinaryBuffer& in) {
  uint64_t header = 0;
  uint32_t count = 0;
  if (!in.read(8, &header) || !in.read(4, &count)) {
    OrmandLog::log(1, " <%c> Failed to read device remove cache header\n", 'E');
    return kDecodeFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t contextId = 0;
    if (!in.read(8, &contextId)) {
      OrmandLog::log(1, " <%c> Failed to read contextId %u in device remove cache\n", 'E', i);
      return kDecodeFailed;
    }
  }
  return 0;
}

// A reply field at the start of the output; false when it does not fit.
bool writeReply(const FlatCall& call, uint64_t n, const void* value) {
  zelto::BinaryBuffer out(call.outputLen, call.output, 0);
  return call.output && out.write(n, value);
}

uint64_t memoryUsage(const FlatCall& call) {
  uint64_t used = getDspHeapUsage() + getMappedSharedMemoryBytes();
  if (!writeReply(call, 8, &used)) {
    OrmandLog::log(1, " <E> Failed to write DSP heap usage\n");
    return kReplyFailed;
  }
  return 0;
}

uint64_t memoryCheckStart(const FlatCall& call) {
  MemoryCheckMarkerResult marker{};
  startMemoryCheckMarker(marker);
  if (marker.status != 0) return marker.status;
  if (!writeReply(call, 2, &marker.handle)) {
    OrmandLog::log(1, " <E> Failed to write Tavrik handle\n");
    return kReplyFailed;
  }
  return 0;
}

uint64_t memoryCheckEnd(PexilBinaryBuffer& in) {
  uint16_t handle = 0;
  if (!in.read(2, &handle)) {
    OrmandLog::log(1, " <E> Failed to read Tavrik handle\n");
    return kDecodeFailed;
  }
  return endMemoryCheckMarker(handle);
}

uint64_t physicalAddress(const FlatCall& call) {
  int32_t fd = -1;
  if (!call.input->read(4, &fd)) {
    OrmandLog::log(1, " <E> Failed to read fd from buffer in\n");
    return kDecodeFailed;
  }
  uint64_t physical = getPhysicalAddressFromFd(fd);
  if (!writeReply(call, 8, &physical)) {
    OrmandLog::log(1, " <E> Failed to write physical addr to bufferOut\n");
    return kReplyFailed;
  }
  return 0;
}

struct RowResult {
  uint64_t result;
  bool exitLog;
};

RowResult runRow(uint32_t type, FlatCall& call) {
  if (FlatHandler h = g_handlers[type].load()) {
    uint64_t r = h(call);
    return {r, !call.noExitLog};
  }
  switch (type) {
    case 43:
      return {memoryUsage(call), true};
    case 44:
      return {memoryCheckStart(call), true};
    case 45:
      return {memoryCheckEnd(*call.input), true};
    case 46:
      return {physicalAddress(call), true};
    case 48:
      return {openMulticoreContext(*call.input), true};
    case 49:
      return {connectionCheck(), true};
    case 51:
      return {closeMulticoreContext(*call.input), true};
    case 57:
      return {extensionLoad(*call.input), true};
    case 59:
      return {extensionDmaHandles(*call.input), true};
    case 60:
      if (!providerReady(call.bundle)) return {kNoProvider, false};
      return {objectCacheBundle(call.bundle), true};
    case 61: {
      uint64_t r = removeDeviceCache(*call.input);
      if (r != 0) return {r, true};
      if (!providerReady(call.bundle)) return {kNoProvider, false};
      return {0, true};
    }
    default:
      // Refused rows, and the rows whose handler has not been installed.
      return {kNotSupported, true};
  }
}

}  // namespace

void setProviderStart(ProviderStartFn fn) { g_providerStart.store(fn); }

void setFlatHandler(uint32_t type, FlatHandler handler) {
  if (type >= kFirstType && type <= kLastType && !isRefused(type)) g_handlers[type].store(handler);
}

const char* flatDataTypeName(uint32_t type) {
  if (type > kLastType || !kNames[type]) return "unknown";
  return kNames[type];
}

namespace FlatMessage {

uint32_t getType(const zelto::BinaryBuffer& buffer) {
  const uint8_t* base = static_cast<const uint8_t*>(buffer.getBufferBase());
  if (!base || buffer.getBufferSize() < 8) return 0xFFFFFFFFu;
  uint32_t type;
  std::memcpy(&type, base + 4, sizeof type);
  return type;
}

void setHeader(zelto::BinaryBuffer& buffer, uint32_t type) {
  uint8_t* base = static_cast<uint8_t*>(buffer.getBufferBase());
  if (!base || buffer.getBufferSize() < 8) return;
  uint32_t length = static_cast<uint32_t>(buffer.getBufferSize());
  std::memcpy(base, &length, sizeof length);
  std::memcpy(base + 4, &type, sizeof type);
}

}  // namespace FlatMessage

uint64_t TransportDspCallBack(uint64_t handle, const void* input, uint32_t inputLen, void* inout, uint32_t inoutLen,
                              void* output, uint32_t outputLen) {
  ProviderStartFn start = g_providerStart.load();
  void* bundle = start ? start() : nullptr;
  if (!bundle) {
    OrmandLog::log(1, " <%c> Provider initialization failed on skel\n", 'E');
    return kNoProvider;
  }
  if (input) {
    int err = fenro_mem_cache_clean(const_cast<void*>(input), inputLen, 1, 1);
    if (err != 0) OrmandLog::log(2, " <W> Cache flush invalidate for inputsConst failed with err %d.\n", err);
  }
  if (inout) {
    int err = fenro_mem_cache_clean(inout, inoutLen, 1, 1);
    if (err != 0) OrmandLog::log(2, " <W> Cache flush invalidate for inouts failed with err %d.\n", err);
  }
  zelto::DspTimestamp startTime;
  startTime.setNow();
  OrmandLog::log(5, " <%c> TransportDspCallBack inout (%llu B) input (%llu B) output (%llu B)\n", 'D',
                 static_cast<unsigned long long>(inoutLen), static_cast<unsigned long long>(inputLen),
                 static_cast<unsigned long long>(outputLen));

  if (!input || inputLen < 8) {
    OrmandLog::log(1, " <E> Failed to properly decode RPC header\n");
    OrmandLog::log(4, " <%c> RPC %s exits with %d\n", 'V', "unknown", static_cast<int>(kDecodeFailed));
    return kDecodeFailed;
  }
  PexilBinaryBuffer cursor(inputLen, const_cast<void*>(input), 8);
  uint32_t type = FlatMessage::getType(cursor);
  RowResult row{kNotSupported, true};
  if (type < kFirstType || type > kLastType) {
    OrmandLog::log(2, " <%c> RPC cmd unsupported: %lu\n", 'W', static_cast<unsigned long>(type));
  } else {
    FlatCall call{handle, &cursor, input, inputLen, inout, inoutLen, output, outputLen, bundle, false};
    // A handler's exception is answered here: through the remote-call
    // boundary it would end the process.
    try {
      row = runRow(type, call);
    } catch (const std::exception& e) {
      OrmandLog::log(1, " <E> RPC %s failed with exception: %s\n", flatDataTypeName(type), e.what());
      row = {kReplyFailed, true};
    } catch (...) {
      OrmandLog::log(1, " <E> RPC %s failed with exception: %s\n", flatDataTypeName(type), "unknown");
      row = {kReplyFailed, true};
    }
  }
  if (row.exitLog)
    OrmandLog::log(4, " <%c> RPC %s exits with %d\n", 'V', flatDataTypeName(type), static_cast<int>(row.result));
  return row.result;
}
