#include "backend/router/router.h"

#include <cstring>

#include "backend/objects/dsp_lock.h"
#include "backend/objects/platform_info.h"
#include "engine/os/ormand_log.h"
#include "ormand_nn.h"

namespace zelto::pexil {

Router::Router() = default;
Router::~Router() = default;

}  // namespace zelto::pexil

using zelto::DspLock;
using zelto::pexil::OpInfo;
using zelto::pexil::PexilFeatureRecord;

// ---- construction and the virtual slots ----

RouterOrmand::RouterOrmand() {
  m_routerMutex.isValid();
  m_opPackageManager.setUnloadContext(0);
  OrmandLog::log(4, " <V> Setting ormand unload op package function pointer to %p\n",
                 reinterpret_cast<void*>(&ormand_nn_unload_op_pkg));
  m_opPackageManager.setUnloadOpPackageFn(&ormand_nn_unload_op_pkg);
}

// Members go in reverse order: the buffer ranges, the memory handles, the
// router mutex, then the manager and the platform information with the base.
RouterOrmand::~RouterOrmand() { m_routerMutex.destroy(); }

uint64_t RouterOrmand::initPlatformInfo() { return zelto::pexil::initPlatformInfo(m_platformInfo); }

uint64_t RouterOrmand::setSsrHandler(zelto::pexil::SsrHandlerFn) { return 0; }

uint64_t RouterOrmand::checkVantuState(const zelto::PexilDeviceKey&) {
  OrmandLog::log(1, " <E> VANTU state / connection check not supported\n");
  return 1000;
}

zelto::pexil::SsrPendingTable RouterOrmand::getInternalPendingSignals(const std::vector<zelto::PexilDeviceKey>&) {
  return {};
}

uint64_t RouterOrmand::abortMulticore(zelto::pexil::object::PexilGraph&, const std::vector<uint64_t>&,
                                      const std::vector<bool>&) {
  OrmandLog::log(1, " <E> Multicore Abort currently not supported\n");
  return 1000;
}

uint64_t RouterOrmand::terminatePlatformForSsr(const zelto::PexilDeviceKey&, bool) {
  OrmandLog::log(1, " <E> platform termination for SSR not supported\n");
  return 1000;
}

uint64_t RouterOrmand::reinitPlatformForSsr(zelto::pexil::DeviceConfigRegistry&, const zelto::PexilDeviceKey&, bool) {
  OrmandLog::log(1, " <E> platform reinit for SSR not supported\n");
  return 1000;
}

// ---- op-info queries ----

uint64_t RouterOrmand::copyOpPackageInfo(std::set<OpInfo>& out) {
  std::set<OpInfo>& own = m_opPackageManager.getOpInfoSet();
  if (&out != &own) out = own;
  return 0;
}

void RouterOrmand::getOpInfoList(std::vector<OpInfo>& out) {
  const std::set<OpInfo> copy = m_opPackageManager.getOpInfoSet();
  for (const OpInfo& info : copy) out.push_back(info);
}

// ---- op packages ----

uint64_t RouterOrmand::initOpPackagesLog(OpPackageLogCallback callback, uint32_t level) {
  return m_opPackageManager.logInitialize(callback, level);
}
uint64_t RouterOrmand::setOpPackagesLogLevel(uint32_t level) { return m_opPackageManager.logSetLevel(level); }
uint64_t RouterOrmand::terminateOpPackagesLog() { return m_opPackageManager.logTerminate(); }
uint64_t RouterOrmand::unloadOpPackages() { return m_opPackageManager.unloadOpPackages(); }
uint64_t RouterOrmand::clearDefaultConsts(uint32_t graphKey) {
  m_opPackageManager.defaultConstCache().erase(graphKey);
  return 0;
}

namespace {

int loadThroughCore(char* name, uint32_t size, const char* path, void** handle) {
  return ormand_nn_load_op_pkg_handle_out(name, size, path, handle);
}

}  // namespace

uint64_t RouterOrmand::registerOpPackage(const char* path, const char* interfaceProvider, void* initArgument,
                                         zelto::pexil::OpValidatorRegistry& validators) {
  OrmandLog::log(4, " <V> RouterOrmand registering OpPackage\n");
  char name[zelto::pexil::kOpPackageNameCapacity];
  std::memset(name, 0, sizeof name);
  OpPackageValidateFn validator = nullptr;
  uint64_t r = m_opPackageManager.registerOpPackage(path, interfaceProvider, initArgument, name, &validator,
                                                    &ormand_nn_get_default_pkg_name, &loadThroughCore);
  if (r != 0) {
    OrmandLog::log(1, " <E> RouterOrmand registerOpPackage failed, err = %d\n", static_cast<int>(r));
    return r;
  }
  // A package that answered "already registered" leaves the name empty; its
  // validator then goes under the empty name.
  validators.registerOpValidator(name, validator);
  return 0;
}

uint64_t RouterOrmand::registerOpPackageForTarget(zelto::DspMutex& mutex, const char* path,
                                                  const char* interfaceProvider, const uint32_t* target,
                                                  zelto::pexil::OpValidatorRegistry& validators) {
  if (target && target[0] == 1) {
    OrmandLog::log(1, " <E> RouterOrmand Op pacakge target CPU is unsupported on this platform\n");
    return 4003;
  }
  DspLock lock(mutex);
  uint64_t r = registerOpPackage(path, interfaceProvider, nullptr, validators);
  if (r != 0)
    OrmandLog::log(1, " <%c> RouterOrmand Failed to register op package packagePath %s, interfaceProvider %s, err = %d\n",
                   'E', path ? path : "", interfaceProvider ? interfaceProvider : "", static_cast<int>(r));
  return r;
}

uint64_t RouterOrmand::getDefaultOpPackageName(char* buffer, uint32_t size) {
  OrmandLog::log(4, " <V> RouterOrmand getting default OpPackage name in OrmNN\n");
  if (ormand_nn_get_default_pkg_name(buffer, size) != 0) {
    OrmandLog::log(1, " <E> RouterOrmand failed to get default OpPackage name\n");
    return 4005;
  }
  return 0;
}

uint64_t RouterOrmand::loadOpPackage(char* name, uint32_t size, const char* path, void** handle) {
  OrmandLog::log(4, " <V> RouterOrmand loading OpPackage in OrmNN\n");
  if (ormand_nn_load_op_pkg_handle_out(name, size, path, handle) != 0) {
    OrmandLog::log(1, " <E> RouterOrmand failed to load and register OpPackage %s\n", path ? path : "");
    return 4005;
  }
  return 0;
}

uint64_t RouterOrmand::unloadOpPackage(const char* name, uint64_t handle) {
  OrmandLog::log(4, " <V> RouterOrmand unloading OpPackage in OrmNN\n");
  if (ormand_nn_unload_op_pkg(handle, name) != 0) {
    OrmandLog::log(1, " <E> RouterOrmand failed to unload OpPackage %s\n", name ? name : "");
    return 4002;
  }
  return 0;
}

uint64_t RouterOrmand::clearOpPackageMaps() {
  OrmandLog::log(4, " <V> RouterOrmand clearing all OpPackage maps in OrmNN\n");
  if (ormand_nn_clear_pkg_ops_in_op_maps() != 0) {
    OrmandLog::log(1, " <E> RouterOrmand failed to clear all OpPackage maps\n");
    return 4002;
  }
  return 0;
}

// ---- fixed answers ----

void RouterOrmand::initPendingResult(uint32_t out[4]) {
  out[0] = 4003;
  out[1] = 0;
  out[2] = 0xFFFFFFFFu;
  out[3] = 0;
}

uint64_t RouterOrmand::tryLoadPrepare() {
  OrmandLog::log(4, " <V> RouterOrmand tryLoadPrepare Disabled\n");
  return 0;
}
uint64_t RouterOrmand::tryUnLoadPrepare() {
  OrmandLog::log(4, " <V> RouterOrmand tryUnLoadPrepare Disabled\n");
  return 0;
}
bool RouterOrmand::isPrepareLoaded() {
  OrmandLog::log(4, " <V> RouterOrmand isPrepareLoaded\n");
  return true;
}
uint64_t RouterOrmand::updatableTensorsUnsupported() {
  OrmandLog::log(4, " <V> Updatable tensors not supported.\n");
  return 0;
}
uint64_t RouterOrmand::nonRpcGraphPrepareUnsupported() {
  OrmandLog::log(1, " <E> NonRPC cannot construct graph as it does not support graph prepare\n");
  return 1000;
}
uint64_t RouterOrmand::createMicroscalingBlockScalesNode() {
  OrmandLog::log(4, " <V> Router.Ormand does not support createMicroscalingBlockScalesNode\n");
  return 4003;
}
uint64_t RouterOrmand::weightSharingUnavailable() {
  OrmandLog::log(1, " <E> Weight sharing is unavailable\n");
  return 1000;
}
uint64_t RouterOrmand::referenceWeightSharingUnavailable() {
  OrmandLog::log(1, " <E> Reference Weight sharing is unavailable\n");
  return 1000;
}
uint64_t RouterOrmand::getPerformanceEstimates() {
  OrmandLog::log(1, " <%c> Performance Estimates not supported.\n", 'E');
  return 0;
}
uint64_t RouterOrmand::onDevicePrepareUnsupported() {
  OrmandLog::log(1, " <E> On device prepare for non-rpc usecase is not supported.\n");
  return 1000;
}
uint64_t RouterOrmand::setFileIoStream() {
  OrmandLog::log(1, " <E> Setting file I/O stream is not supported on this platform.\n");
  return 1000;
}
uint64_t RouterOrmand::prepareExecutionEnvironment() {
  OrmandLog::log(1, " <E> ZeltoGraph Prepare Execution Environment is not supported\n");
  return 1000;
}
uint64_t RouterOrmand::releaseExecutionEnvironment() {
  OrmandLog::log(1, " <E> ZeltoGraph Release Execution Environment is not supported\n");
  return 1000;
}
bool RouterOrmand::supportsSubgraphs() {
  OrmandLog::log(1, " <E> Ormand does not support subgraphs\n");
  return false;
}
uint64_t RouterOrmand::mapSubgraphs() {
  OrmandLog::log(1, " <E> Ormand does not support subgraphs. Cannot map ZELTO and Ormand Graphs\n");
  return 1000;
}
void RouterOrmand::unmapSubgraphs() {
  OrmandLog::log(1, " <E> Ormand does not support subgraphs. Cannot unmap ZELTO and Ormand Graphs\n");
}
void RouterOrmand::setConfigOptionRsmDpAcquireCmdBlob() {
  OrmandLog::log(1, " <E> Not supported: router::setConfigOptionRsmDpAcquireCmdBlob\n");
}
uint64_t RouterOrmand::setOpValidatorSocModel() {
  OrmandLog::log(4, " <V> RouterOrmand set opvalidator socModel disabled\n");
  return 0;
}
void* RouterOrmand::getNativeOpValidator() {
  OrmandLog::log(4, " <V> RouterOrmand getNativeOpValidator disabled\n");
  return nullptr;
}
uint64_t RouterOrmand::validateOpConfig() {
  OrmandLog::log(4, " <V> RouterOrmand validateOpConfig disabled\n");
  return 4003;
}

bool RouterOrmand::isFeatureValueSupported(const PexilFeatureRecord& record, uint32_t feature, uint32_t value) {
  if (feature >= PexilFeatureRecord::kNumFeatures) return false;
  if (feature == 2 && (record.getSocModel() == 72 || record.getSocModel() == 114)) return true;
  return value <= record.entries[feature].value;
}

bool RouterOrmand::isVtcmSizeBelowDevice(const PexilFeatureRecord& record, uint32_t feature, uint32_t value,
                                         uint32_t flag) {
  return feature == 1 && flag == 0 && value < record.entries[1].value;
}

uint64_t RouterOrmand::copyFeatureValues(PexilFeatureRecord& out, const PexilFeatureRecord* a,
                                         const PexilFeatureRecord& b) {
  if (a) {
    for (uint32_t i = 0; i < PexilFeatureRecord::kNumFeatures; ++i) out.setValue(i, a->entries[i].value);
  } else {
    for (uint32_t i : {0u, 1u, 2u, 6u}) out.setValue(i, b.entries[i].value);
  }
  return 0;
}
