#pragma once
// The router: the backend's way to the engine core. An interface chain
// declares the capabilities, an implementation chain supplies each one in its
// working or refusing form, and RouterOrmand closes it with the DSP backend's
// own operations. Only five slots are virtual (platform information, the
// restart handler, the two destructors and an init hook).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/context/context_group_registry.h"
#include "backend/objects/mem_registry.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_device_key.h"
#include "backend/objects/platform_info.h"
#include "backend/objects/profile_records.h"
#include "backend/objects/zelto_tensor.h"
#include "backend/oppackage/op_package_manager.h"
#include "backend/oppackage/op_validator_registry.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/objects/settings_store.h"
#include "backend/router/router_profiling.h"
#include "backend/objects/host_records.h"
#include "backend/translate/core_fns.h"
#include "backend/translate/datatype_map.h"
#include "backend/translate/op_node_builder.h"
#include "backend/transport/dsp_sync.h"
#include "backend/transport/dsp_thread.h"
#include "ormand_nn.h"
#include "pexil_perf_infrastructure.h"
#include "zp/types64.h"

struct traceevent;
struct opinfo;
struct ormand_nn_output;

class OrmandNNGraph;
class ContextBinaryInfo;

namespace zelto::pexil {

class GraphEnvironmentTable;
class Router;
class ContextRegistry;
class PexilGraphRegistry;
class ExecuteProfileData;
struct ProfileObject;
namespace object {
class PexilContext;
class PexilGraph;
class PexilTensor;
struct InitOptionView;
}  // namespace object

// A device's slot for the performance interface: the record is made on first use.
struct DevicePerfInfrastructure {
  uint32_t word0;
  ZeltoPexilPerfInfrastructure table;
};
static_assert(sizeof(DevicePerfInfrastructure) == 4 + 4 * sizeof(void*));
// The two calls the router makes into the performance interface, which the
// provider (above the router) implements and hooks in when it is linked.
struct PerfInterfaceHooks {
  uint64_t (*getTable)(ZeltoPexilPerfInfrastructure* table) = nullptr;
  uint64_t (*setPowerDeviceInstance)(uint32_t powerConfigId, const PexilDeviceKey* deviceKey,
                                     uint32_t coreType) = nullptr;
};
PerfInterfaceHooks& perfInterfaceHooks();
struct PerfInfrastructureOwner {
  PerfInfrastructureOwner() = default;
  ~PerfInfrastructureOwner() { mutex.destroy(); }
  PerfInfrastructureOwner(const PerfInfrastructureOwner&) = delete;
  PerfInfrastructureOwner& operator=(const PerfInfrastructureOwner&) = delete;
  DspMutex mutex;
  std::unique_ptr<DevicePerfInfrastructure> slot;
};

// The provider's subsystem-restart handler entry.
typedef uint64_t (*SsrHandlerFn)(uint64_t error, const PexilDeviceKey* key);

struct DeviceConfigRegistry;
// An inference the platform still holds for a multi-core graph.
struct SsrPendingRecord {
  uint64_t inferenceId;
  bool suffix;
};
// Graph id to its pending inferences.
using SsrPendingTable = std::map<uint64_t, std::vector<SsrPendingRecord>>;

class RouterBase {};

template <class R>
class RouterTop : public RouterBase {};

}  // namespace zelto::pexil

template <class B>
class OpPackageRegistration : public B {};
template <class B>
class PerCoreSpillFillSharing : public B {};
template <class B>
class DeviceValidateConfig : public B {};
template <class B>
class Fp16ClampOverflow : public B {};

namespace zelto::pexil {

using RouterInterfaceChain =
    Fp16ClampOverflow<DeviceValidateConfig<PerCoreSpillFillSharing<OpPackageRegistration<RouterTop<Router>>>>>;

class Router : public RouterInterfaceChain {
 public:
  Router();
  virtual uint64_t initPlatformInfo() = 0;              // slot 0
  virtual uint64_t setSsrHandler(SsrHandlerFn fn) = 0;  // slot 1
  virtual ~Router();                                    // slots 2 and 3
  virtual uint64_t initHook() { return 0; }             // slot 4
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  zeltoOpPackageManager& opPackageManager() { return m_opPackageManager; }
  const PlatformInfo& platformInfo() const { return m_platformInfo; }

 protected:
  PlatformInfo m_platformInfo;
  bool m_flag = true;
  zeltoOpPackageManager m_opPackageManager;
  uint32_t m_value = 0x7fffffff;
  bool m_flag2 = false;
};

template <class Final>
class RouterImplTop : public Router {};

}  // namespace zelto::pexil

template <class B>
class OpPackageRegistrationImplCommon : public B {};
template <class B>
class PerCoreSpillFillSharingImplUnsupported : public B {};
template <class B>
class Fp16ClampOverflowImplUnsupported : public B {};
template <class B>
class DeviceValidateConfigImplCommon : public B {};

class RouterOrmand;
using RouterImplChain = DeviceValidateConfigImplCommon<Fp16ClampOverflowImplUnsupported<
    PerCoreSpillFillSharingImplUnsupported<OpPackageRegistrationImplCommon<zelto::pexil::RouterImplTop<RouterOrmand>>>>>;

// A graph custom configuration: an option type and its value.
struct GraphCustomConfig {
  uint32_t option;
  float value;
};

// The boolean of a monolithic-LSTM or precision-compensation configuration (third word).
struct GraphBoolConfig {
  uint32_t word0;
  uint32_t word1;
  uint8_t value;
};

struct GraphEnvResult {
  uint64_t status;
  uint64_t handle;
};

// The answer to a binary-section generator request.
struct BinarySectionGeneratorResult {
  uint64_t status;
  uint32_t generator;
  uint32_t coreHandle;
};

namespace zelto::pexil {

// A deserialization argument: tag 2 a spill-fill buffer, tag 8 a VTCM backup
// buffer; the region is the buffer's address and length.
using GraphDeserArg = ormand_nn_tagged_arg;
inline constexpr uint32_t kDeserArgSpillFill = 2;
inline constexpr uint32_t kDeserArgVtcmBackup = 8;

// The context configuration of concurrent resource sharing (custom type 12).
struct ConcurrentSharingConfig {
  uint32_t option;
  uint32_t gap;
  u64_a8 groupId;
  u64_a8 spillFillSize;
};
static_assert(offsetof(ConcurrentSharingConfig, groupId) == 8);
static_assert(offsetof(ConcurrentSharingConfig, spillFillSize) == 16);
static_assert(sizeof(ConcurrentSharingConfig) == 24);

// A graph init option with its own copies of the texts.
struct OwnedInitOptionView {
  std::unique_ptr<char[]> name;
  std::unique_ptr<char[]> value;
  uint32_t nameSize = 0;   // the text's length plus 1
  uint32_t valueSize = 0;  // likewise
};
OwnedInitOptionView makeGraphInitOptionView(const char* name, const char* value);

// Empties a local copy of a memory descriptor record: its second list, its
// three shared owners last to first, then its first list.
void destroyMemDescriptorRecord(MemDescriptorRecord& record);

// Version triple of a context blob or of the API a binary was made with.
struct BlobVersion {
  uint32_t major = 0, minor = 0, patch = 0;
};

// A custom configuration of a context (option type first, then its value).
struct ContextCustomConfig {
  uint32_t option;
  uint32_t value;
};

}  // namespace zelto::pexil

// Node ids of a tensor's encoding constants, 0 where the encoding has none.
struct QuantEncodingNodes {
  uint32_t scaleId = 0;
  uint32_t blockSizeId = 0;   // block
  uint32_t blockScaleId = 0;  // blockwise expansion
  uint32_t paramId = 0;       // blockwise expansion, vector
};

class RouterOrmand final : public RouterImplChain {
 public:
  RouterOrmand();
  ~RouterOrmand() override;

  uint64_t initPlatformInfo() override;
  uint64_t setSsrHandler(zelto::pexil::SsrHandlerFn fn) override;

  // ---- op-info queries ----
  uint64_t copyOpPackageInfo(std::set<zelto::pexil::OpInfo>& out);
  void getOpInfoList(std::vector<zelto::pexil::OpInfo>& out);

  // ---- op packages ----
  uint64_t initOpPackagesLog(OpPackageLogCallback callback, uint32_t level);
  uint64_t setOpPackagesLogLevel(uint32_t level);
  uint64_t terminateOpPackagesLog();
  uint64_t unloadOpPackages();
  // Forgets the default constants made for the graph of `graphKey`.
  uint64_t clearDefaultConsts(uint32_t graphKey);
  uint64_t registerOpPackage(const char* path, const char* interfaceProvider, void* initArgument,
                             zelto::pexil::OpValidatorRegistry& validators);
  // The target record's first word: 1 is the CPU target.
  uint64_t registerOpPackageForTarget(zelto::DspMutex& mutex, const char* path, const char* interfaceProvider,
                                      const uint32_t* target, zelto::pexil::OpValidatorRegistry& validators);
  uint64_t getDefaultOpPackageName(char* buffer, uint32_t size);
  uint64_t loadOpPackage(char* name, uint32_t size, const char* path, void** handle);
  uint64_t unloadOpPackage(const char* name, uint64_t handle);
  uint64_t clearOpPackageMaps();

  // ---- graph environments, options and logging ----
  GraphEnvResult createGraphEnvironment(uint32_t priority);
  uint64_t setGraphEnvThreadCount(uint64_t env, uint32_t kind, uint32_t count);
  void destroyGraphEnvironment(uint64_t env);
  int64_t setGraphOption(OrmandNNGraph* graph, const char* name, const char* value, uint64_t env);
  // The core's id of a graph; 0 when the core does not know it.
  uint64_t getIdFromGraph(OrmandNNGraph* graph, uint64_t env);
  // This runtime has no binary-section generator: the pending answer (4003).
  BinarySectionGeneratorResult createBinarySectionGenerator(const std::string& graphName, uint32_t coreHandle,
                                                            const std::string& fileName, uint64_t env);
  uint64_t switchGraphEnvironment(GraphPexilSettings& graph, zelto::pexil::GraphEnvironmentTable& table);
  uint64_t setLogLevel(int32_t level, uint64_t env);
  static void coreLogCallback(int level, const char* format, va_list args);
  static int32_t toCoreLogLevel(int32_t apiLevel);
  static int32_t toBackendLogLevel(int32_t coreLevel);
  static uint32_t toEnvironmentPriority(uint32_t apiPriority);
  void resolveSarnThreadCount(uint64_t& count);
  bool applyActivationCompressionConfig(GraphPexilSettings& graph, const GraphCustomConfig& config);
  bool applySlcAllocationConfig(GraphPexilSettings& graph, const GraphCustomConfig& config);
  bool applyCachedWeightsConfig(GraphPexilSettings& graph, const GraphCustomConfig& config);
  bool applyUnhandledConfigA(GraphPexilSettings&, const GraphCustomConfig&) { return false; }
  bool applyUnhandledConfigB(GraphPexilSettings&, const GraphCustomConfig&) { return false; }
  void setMonolithicLstm(GraphPexilSettings& graph, const GraphBoolConfig& config);
  void setPrecisionCompensation(GraphPexilSettings& graph, const GraphBoolConfig& config);
  uint64_t startup(std::unordered_map<uint32_t, zelto::pexil::PexilFeatureRecord>& features);
  static void buildOptionNameTable(std::unordered_map<uint32_t, std::string>& out);
  bool supportsByteVtcm(const zelto::pexil::PexilFeatureRecord& record);
  uint64_t supports64BitUdma(uint8_t& out);
  bool isKompraSupported(const zelto::pexil::object::PexilDevice& device,
                         const zelto::pexil::PexilFeatureRecord& record);

  // ---- fixed answers ----
  bool alwaysTrueCapability() const { return true; }
  bool hasOpPackageManager() const { return true; }
  uint64_t cleanupAsyncThreads() { return 0; }
  uint64_t ssrRecoverUnsupported() { return 1000; }
  // ---- subsystem restart: this platform reports no restarted state ----
  uint64_t checkVantuState(const zelto::PexilDeviceKey& key);
  zelto::pexil::SsrPendingTable getInternalPendingSignals(const std::vector<zelto::PexilDeviceKey>& mcList);
  uint64_t abortMulticore(zelto::pexil::object::PexilGraph& graph, const std::vector<uint64_t>& inferenceIds,
                          const std::vector<bool>& suffixFlags);
  uint64_t terminatePlatformForSsr(const zelto::PexilDeviceKey& key, bool flag);
  uint64_t reinitPlatformForSsr(zelto::pexil::DeviceConfigRegistry& registry, const zelto::PexilDeviceKey& key,
                                bool flag);
  void noOp(const zelto::PexilDeviceKey&, uint64_t) {}
  uint32_t getDefaultMinArch() const { return 0; }
  // ---- power and performance: forwarders to the perf-message builders ----
  bool isPerfApiSupported() const { return true; }
  static bool isArchNotV68V69V73V89(uint32_t arch) { return arch != 68 && arch != 69 && arch != 73 && arch != 89; }
  static bool isArchAboveV84(uint32_t arch) { return arch > 84; }
  static bool isArchV81(uint32_t arch) { return arch == 81; }
  // The power client is the device key's device and core.
  uint64_t destroyPowerConfigId(const zelto::PexilDeviceKey& client, uint32_t id);
  uint64_t setRpcPollingTime(const zelto::PexilDeviceKey& client, uint32_t time, zelto::PexilDeviceKey* failedKey);
  uint64_t setRpcControlLatency(const zelto::PexilDeviceKey& client, uint32_t latency,
                                zelto::PexilDeviceKey* failedKey);
  uint64_t setPowerConfig(const zelto::PexilDeviceKey& client, const std::vector<std::array<uint32_t, 18>>& records,
                          zelto::PexilDeviceKey* failedKey);
  uint64_t setMemoryConfig(const zelto::PexilDeviceKey& client, const std::vector<std::array<uint32_t, 4>>& records,
                           zelto::PexilDeviceKey* failedKey);
  // Binds power config 0 to a device whose setting 6 is 68, once.
  uint64_t registerDefaultPowerConfig(const std::set<uint32_t>& registeredIds,
                                      const zelto::pexil::object::PexilDevice& device,
                                      const zelto::PexilDeviceKey* binding);
  // The owner's record of the performance interface, made on first use.
  uint64_t getDevicePerfInfrastructure(zelto::pexil::PerfInfrastructureOwner& owner,
                                       zelto::pexil::DevicePerfInfrastructure** out);
  // 1100 when the core refuses the item (or has no perf items).
  uint64_t getPerfItem(OrmandNNGraph* graph, uint64_t* value, uint64_t env);
  uint64_t setPerfItem(OrmandNNGraph* graph, uint32_t item, uint64_t env);
  // ---- device configurations ----
  // Words 1 and 3 of the record become device settings 6 and 10.
  uint64_t applyDeviceConfig(zelto::pexil::object::PexilDevice& device, const uint32_t* record);
  // 0 for the options ignored on a real target, 14001 for the others.
  uint64_t validateDeviceConfig(const uint32_t* option);
  uint64_t setVtcmRequestTimeout(zelto::pexil::object::PexilGraph& graph, int32_t timeout, uint64_t env);
  uint64_t triggerGraphAbort(zelto::pexil::object::PexilGraph& graph, uint64_t env);
  // ---- refusals: each logs its line and answers 1000 ----
  uint64_t reserveBufferVa(uint64_t result[2]);
  uint64_t unreserveBufferVa();
  uint64_t shareSpillFillBuffer();
  uint64_t shareVtcmBackupBuffer();
  uint64_t shareVtcmContext();
  uint64_t multicoreUnavailable();
  uint64_t dynamicPartitioningUnsupported();
  bool dynamicPartitioningAvailable();
  static void initPendingResult(uint32_t out[4]);
  static bool isArchNotV68OrV69(uint32_t arch) { return arch != 68 && arch != 69; }
  static bool isArchV85(uint32_t arch) { return arch == 85; }
  uint64_t noOpSuccess() { return 0; }
  // The compression status of a loaded graph: activations in the low half,
  // weights in the high half; 0 on any failure.
  uint64_t queryCompressionEnabled(OrmandNNGraph* graph, uint64_t env);
  uint64_t tryUnLoadPrepare();
  uint64_t tryLoadPrepare();
  bool isPrepareLoaded();
  uint64_t updatableTensorsUnsupported();
  uint64_t nonRpcGraphPrepareUnsupported();
  uint64_t createMicroscalingBlockScalesNode();
  uint64_t weightSharingUnavailable();
  uint64_t referenceWeightSharingUnavailable();
  uint64_t getPerformanceEstimates();
  uint64_t onDevicePrepareUnsupported();
  uint64_t setFileIoStream();
  uint64_t prepareExecutionEnvironment();
  uint64_t releaseExecutionEnvironment();
  bool supportsSubgraphs();
  uint64_t mapSubgraphs();
  void unmapSubgraphs();
  void setConfigOptionRsmDpAcquireCmdBlob();
  uint64_t setOpValidatorSocModel();
  void* getNativeOpValidator();
  uint64_t validateOpConfig();
  static bool isFeatureValueSupported(const zelto::pexil::PexilFeatureRecord& record, uint32_t feature,
                                      uint32_t value);
  static bool isVtcmSizeBelowDevice(const zelto::pexil::PexilFeatureRecord& record, uint32_t feature,
                                    uint32_t value, uint32_t flag);
  static uint64_t copyFeatureValues(zelto::pexil::PexilFeatureRecord& out, const zelto::pexil::PexilFeatureRecord* a,
                                    const zelto::pexil::PexilFeatureRecord& b);
  template <class X, class Y>
  static Y passThroughValue(X, Y y) {
    return y;
  }
  static uint64_t passThroughCode(uint64_t code) { return code; }

  // ---- graphs from a loaded context binary ----
  // `mode` goes to the option application as its caller mode (1: init
  // options); `device` is the one the options are consolidated against.
  uint64_t createGraphsFromBinary(zelto::pexil::GraphEnvironmentTable& table, uint32_t mode,
                                  const zelto::pexil::object::PexilDevice& device,
                                  zelto::pexil::object::PexilContext& context, bool recordTiming,
                                  zelto::pexil::LoadProfileData* profile);

  // ---- context groups ----
  uint64_t applyConcurrentSharingConfig(zelto::pexil::object::PexilContext& context,
                                        zelto::pexil::object::PexilDevice& device, uint32_t flags,
                                        const zelto::pexil::ConcurrentSharingConfig* config);
  uint64_t queryPreemptionType(uint32_t& type);
  uint64_t registerContextGroup(zelto::pexil::object::PexilContext& context,
                                zelto::pexil::PexilGraphRegistry& graphs, zelto::pexil::ContextRegistry& contexts);
  uint64_t releaseContextGroupBuffers(uint64_t contextId, zelto::pexil::object::PexilContext& context);
  uint64_t removeContextFromGroup(zelto::pexil::ContextGroupRegistry& registry, uint32_t groupId,
                                  const zelto::PexilDeviceKey& key, uint32_t contextId);
  uint64_t queryMaxVtcmPageSize();
  uint64_t getMaxVtcmPageSize() const { return m_maxSinglePageVtcm; }
  uint32_t getMaxVtcmPageSize32() const { return m_maxSinglePageVtcm; }
  // The page size as a byte size.
  uint64_t maxVtcmPageBytes() const { return uint64_t{m_maxSinglePageVtcm} << 20; }

  // ---- context-group shared buffers ----
  uint64_t acquireGroupBuffer(zelto::pexil::ContextGroupRegistry& registry, uint32_t groupId,
                              const zelto::PexilDeviceKey& key, uint32_t contextId, uint32_t tag,
                              zelto::pexil::object::PexilGraph& graph, const char* optionName,
                              const char* optionValue, uint64_t alignmentMiB, std::vector<zelto::pexil::GraphDeserArg>& deserArgs);
  void* allocateGroupBuffer(size_t size);
  void freeGroupBuffer(void* buffer);

  // ---- memory handles ----
  uint64_t validateExternalMemDescriptor(const zelto::pexil::PexilMemDescriptor* info,
                                         zelto::pexil::object::PexilContext& context);
  uint64_t registerMemHandles(const zelto::pexil::ZeltoMemDescriptor* descriptors, uint32_t count, uint32_t* handles,
                              uint32_t reserved, zelto::pexil::object::PexilContext& context);
  uint64_t deregisterMemHandles(const uint32_t* handles, uint32_t count, uint32_t reserved,
                                zelto::pexil::ContextRegistry& contexts);
  uint64_t cleanupMemHandles(const std::vector<uint32_t>& handles);

  // ---- graph construction, context-binary serialization and deletion ----
  uint64_t graphCreate(uint64_t env, zelto::pexil::object::PexilGraph& graph,
                       const std::vector<zelto::pexil::object::InitOptionView>& options);
  uint64_t graphApiRecorderCreate(uint64_t env, zelto::pexil::object::PexilGraph& graph, const char* path);
  uint64_t validateTensor(const zelto::ZeltoTensor& tensor);
  static zelto::pexil::InputDef getInputDefinition(uint32_t tensorType, uint32_t constNodeId, uint32_t graphInputIndex);
  // The core's output definitions of the graph's inputs (outputs), one per
  // tensor into `defs`, which the caller sizes; the core's result.
  static uint64_t getDefsForInputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs);
  static uint64_t getDefsForOutputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs);
  // Graphs built op by op: the router passes the core's node-building
  // functions (engine/api, `coreBuildFns`) in `fns`.
  static zelto::pexil::CoreBuildFns coreBuildFns();
  uint64_t addNode(const zelto::pexil::CoreBuildFns& fns, zelto::pexil::object::PexilGraph& graph,
                   const zelto::OpConfig& config, uint32_t* nodeId, uint32_t dspArch);
  uint64_t createConstNode(zelto::pexil::AppendConstNodeFn appendConstNode, zelto::pexil::object::PexilGraph& graph,
                           const zelto::ZeltoTensor& tensor, const void* data, uint32_t* nodeId);
  // The constant nodes of the tensor's encoding, their ids in `nodes` by role.
  uint64_t createQuantEncodingConstNodes(zelto::pexil::AppendConstNodeFn appendConstNode,
                                         zelto::pexil::object::PexilGraph& graph, QuantEncodingNodes& nodes,
                                         const zelto::ZeltoTensor& tensor);
  uint64_t prepareGraphsForBinary(const std::vector<zelto::pexil::object::PexilGraph*>& graphs,
                                  const zelto::pexil::object::PexilDevice& device,
                                  zelto::pexil::object::PexilContext& context, uint64_t env);
  uint64_t getSerializedGraphSize(zelto::pexil::object::PexilGraph& graph, std::vector<uint64_t>& sizes, uint64_t env);
  uint64_t serializeGraph(zelto::pexil::object::PexilGraph& graph, void* buffer, uint64_t size, uint64_t env);
  uint64_t getContextBlob(const void* binary, uint64_t size, const uint8_t** blob, uint64_t* blobSize,
                          zelto::pexil::BlobVersion* version);
  uint64_t setContextBlob(ContextBinaryInfo& info, const void* buffer, uint64_t size);
  uint64_t allocateContextBlobBuffer(bool zeroFill, uint64_t size, std::unique_ptr<uint8_t[]>& buffer);
  uint64_t getContextBlobVersion(zelto::pexil::BlobVersion* version, uint8_t* flag);
  uint64_t checkContextConfigBeforeCreate(uint32_t option);
  uint64_t applyPexilContextCustomConfig(zelto::pexil::object::PexilContext& context, const zelto::pexil::ContextCustomConfig* config);
  uint64_t checkSharedWeightsConfig(size_t sharedWeightsBuffers);
  uint64_t deleteCoreGraph(zelto::pexil::object::PexilGraph& graph, uint64_t env);
  uint64_t deleteCoreGraphEntry(zelto::pexil::object::PexilGraph& graph, uint64_t env) {
    return deleteCoreGraph(graph, env);
  }
  uint64_t recordDeinitTime(const zelto::DspTimestamp& start, const zelto::DspTimestamp& end, bool record,
                            zelto::pexil::FreeProfileData* profile);

  // ---- profiling collectors: count, then fill; an empty result when either step fails ----
  struct RunInfo {
    std::vector<zelto::pexil::RunInfoRecord> runEvents;
    std::vector<zelto::pexil::RunEventRecord> yields;
  };
  struct OpTraceInfo {
    uint32_t coreValue = 0;
    uint32_t traceFnAddress = 0;
    uint32_t referenceAddress = 0;
    std::vector<traceevent> entries;
  };
  static RunInfo getRunInfo(OrmandNNGraph* graph, bool includeFlag, uint64_t environment);
  static RunInfo getRunInfo(OrmandNNGraph* graph, uint64_t environment) { return getRunInfo(graph, false, environment); }
  static OpTraceInfo getOpTraceInfo(OrmandNNGraph* graph, uint64_t environment);
  static std::vector<opinfo> getOpInfo(OrmandNNGraph* graph, uint64_t environment);
  // Empty on this target: the core keeps its info log for prepare time.
  static std::vector<zelto::pexil::InfoLogEntry> getInfoLog(OrmandNNGraph* graph, uint64_t environment);

  // Before a direct execution: resets the handle's profile and attaches the
  // holder to the caller's execute record (the holders write into a record,
  // not into the handle); `level` is 1, or 2 / 7001 from the handle's object.
  static uint64_t prepareExecuteProfiling(zelto::pexil::ProfileObject* handle, zelto::pexil::ExecuteProfileData* holder,
                                          void* record, uint32_t recordLength, uint32_t& level);
  static uint64_t recordExecuteEvent(zelto::pexil::ExecuteProfileData* profile, uint64_t value);

  // ---- direct execution, for callers in the backend's own process ----
  // Runs the graph's batch sequences over the caller's tensors, then turns the
  // run's profiling data into events. Defined with the execute road, whose
  // sequence executor it shares (backend_loading).
  uint64_t executeGraphNonRpc(const zelto::pexil::object::PexilGraph& graph, uint64_t sequences,
                              const zelto::ZeltoTensor* inputs, uint32_t numInputs, const zelto::ZeltoTensor* outputs,
                              uint32_t numOutputs, zelto::pexil::ProfileObject* handle,
                              zelto::pexil::ExecuteProfileData* profile, uint32_t level, uint64_t environment);

  // Members.
  uint32_t maxSinglePageVtcmSize() const { return m_maxSinglePageVtcm; }
  zelto::pexil::ContextGroupRegistry& spillFillGroups() { return m_spillFillGroups; }
  zelto::pexil::ContextGroupRegistry& vtcmBackupGroups() { return m_vtcmBackupGroups; }
  // Tests stand in for the compute resource manager's answer.
  void setVtcmQuery(zelto::pexil::VtcmQueryFn query) { m_vtcmQuery = query; }
  zelto::pexil::MemRegistry& memHandleRegistry() { return m_memHandles; }
  zelto::pexil::ExternalBufferRegistry& bufferRangeRegistry() { return m_bufferRanges; }
  zelto::DspMutex& routerMutex() { return m_routerMutex; }

 private:
  zelto::pexil::ContextGroupRegistry m_spillFillGroups;
  zelto::pexil::ContextGroupRegistry m_vtcmBackupGroups;
  uint32_t m_maxSinglePageVtcm = 0;
  zelto::pexil::VtcmQueryFn m_vtcmQuery = nullptr;
  zelto::DspMutex m_routerMutex;
  std::once_flag m_vtcmQueryOnce;
  zelto::pexil::MemRegistry m_memHandles;
  zelto::pexil::ExternalBufferRegistry m_bufferRanges;
};
