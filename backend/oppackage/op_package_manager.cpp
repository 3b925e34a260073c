#include "backend/oppackage/op_package_manager.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "backend/oppackage/param_maps.h"
#include "engine/os/ormand_log.h"
#include "socinfo/os_utils.h"

namespace zelto::pexil {

namespace {

constexpr OpPackageVersion kCoreApiVersion{2, 40, 0};
constexpr OpPackageVersion kBackendApiVersion{5, 51, 0};

constexpr const char* kDefaultOpTypes[] = {
    "Argmax", "Argmin", "BatchToSpace", "Batchnorm", "Buffer", "Cast", "ChannelShuffle", "Concat", "Conv2d",
    "Conv3d", "Convert", "CreateSparse", "CumulativeSum", "DepthToSpace", "DepthWiseConv2d", "Dequantize",
    "DetectionOutput", "ElementWiseAbs", "ElementWiseAdd", "ElementWiseAnd", "ElementWiseAsin", "ElementWiseAtan",
    "ElementWiseBinary", "ElementWiseCeil", "ElementWiseCos", "ElementWiseDivide", "ElementWiseEqual",
    "ElementWiseExp", "ElementWiseFloor", "ElementWiseFloorDiv", "ElementWiseGreater", "ElementWiseGreaterEqual",
    "ElementWiseLess", "ElementWiseLessEqual", "ElementWiseLog", "ElementWiseMaximum", "ElementWiseMinimum",
    "ElementWiseMod", "ElementWiseMultiply", "ElementWiseMux", "ElementWiseNeg", "ElementWiseNeuron",
    "ElementWiseNot", "ElementWiseNotEqual", "ElementWiseOr", "ElementWisePower", "ElementWiseRound",
    "ElementWiseRsqrt", "ElementWiseSelect", "ElementWiseSign", "ElementWiseSin", "ElementWiseSquareRoot",
    "ElementWiseSquaredDifference", "ElementWiseSubtract", "ElementWiseUnary", "ElementWiseXor", "Elu",
    "ExpandDims", "ExtractGlimpse", "ExtractPatches", "FullyConnected", "Gather", "GatherElements", "GatherNd",
    "Gelu", "GetSparseIndices", "GetSparseValues", "GridSample", "GroupNorm", "GroupQueryAttention", "Gru",
    "HadamardTransform", "HardSwish", "InstanceNorm", "IsInf", "IsNan", "L2Norm", "LayerNorm", "LogSoftmax",
    "Logit", "Lrn", "Lstm", "MatMul", "MultiClassNms", "NonMaxSuppression", "NonZero", "Nv12ToRgb", "OneHot",
    "Pack", "Pad", "PoolAvg2d", "PoolAvg3d", "PoolMax2d", "Prelu", "Quantize", "RandomNormalLike",
    "RandomUniformLike", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceSum", "Relu", "Relu1", "Relu6",
    "ReluMinMax", "Reshape", "Resize", "ResizeBilinear", "ResizeNearestNeighbor", "RmsNorm", "RoiAlign",
    "RotaryEmbedding", "ScatterElements", "ScatterNd", "Sigmoid", "Softmax", "SpaceToBatch", "SpaceToDepth",
    "SparseToDense", "Split", "Squeeze", "Stft", "StridedSlice", "Tanh", "Tile", "TopK", "Transpose",
    "TransposeConv2d", "TransposeConv3d", "UnPack"};
static_assert(sizeof(kDefaultOpTypes) / sizeof(kDefaultOpTypes[0]) == 130);

const char* shown(const char* s) { return s ? s : ""; }

bool is14(const OpPackageInterface* t) { return t && t->major == 1 && t->minor == 4; }

// Newer than this system: core above 2.40, or backend 5.52 and later.
bool isNewer(const OpPackageVersion* v) {
  if (!v) return false;
  const OpPackageVersion& core = v[0];
  const OpPackageVersion& backend = v[1];
  if (core.major > kCoreApiVersion.major) return true;
  if (core.major == kCoreApiVersion.major && core.minor > kCoreApiVersion.minor) return true;
  if (backend.major > kBackendApiVersion.major) return true;
  if (backend.major == kBackendApiVersion.major && backend.minor >= 52) return true;
  return false;
}

bool sameVersion(const OpPackageVersion& a, const OpPackageVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

bool isExact(const OpPackageVersion* v) {
  return v && sameVersion(v[0], kCoreApiVersion) && sameVersion(v[1], kBackendApiVersion);
}

// Defaults compare as 32-bit floats: NaN equals nothing, +0 equals -0.
bool sameDefault(const OpConfigParam* a, const OpConfigParam* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->paramType != 0 || b->paramType != 0) return false;
  if (a->dataType != b->dataType) return false;
  float fa, fb;
  std::memcpy(&fa, a->value.bytes, sizeof fa);
  std::memcpy(&fb, b->value.bytes, sizeof fb);
  return fa == fb;
}

bool sameOrder(const std::vector<ParamOrderEntry>& a, const std::vector<ParamOrderEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].mandatory != b[i].mandatory) return false;
    if (!a[i].mandatory && !sameDefault(a[i].defaultValue, b[i].defaultValue)) return false;
  }
  return true;
}

// The default package name through the core's function; false (logged) on failure.
bool defaultName(OpPackageDefaultNameFn fn, std::string& out) {
  char buffer[kOpPackageNameCapacity] = {};
  int r = fn(buffer, kOpPackageNameCapacity);
  if (r != 0) {
    OrmandLog::log(1, " <E> zeltoOpPackageManager: failed to get default op package name, err = %d\n", r);
    return false;
  }
  buffer[kOpPackageNameCapacity - 1] = '\0';
  out = buffer;
  return true;
}

}  // namespace

// ---- interface entries ----

OpPackageInitFn getInit(const OpPackageInterface* t) { return is14(t) ? t->init : nullptr; }
OpPackageTerminateFn getTerminate(const OpPackageInterface* t) { return is14(t) ? t->terminate : nullptr; }
OpPackageGetInfoFn getGetInfo(const OpPackageInterface* t) { return is14(t) ? t->getInfo : nullptr; }
OpPackageValidateFn getValidateOpConfig(const OpPackageInterface* t) {
  return is14(t) ? t->validateOpConfig : nullptr;
}
OpPackageLogInitializeFn getLogInitialize(const OpPackageInterface* t) {
  return is14(t) ? t->logInitialize : nullptr;
}
OpPackageLogSetLevelFn getLogSetLevel(const OpPackageInterface* t) { return is14(t) ? t->logSetLevel : nullptr; }
OpPackageLogTerminateFn getLogTerminate(const OpPackageInterface* t) {
  return is14(t) ? t->logTerminate : nullptr;
}

bool parseOpPackageTarget(uint32_t& out, const char** target) {
  if (!target) return false;
  if (!*target) {
    *target = "DEFAULT";
    return true;
  }
  if (std::strcmp(*target, "CPU") == 0) {
    out = 1;
    return true;
  }
  if (std::strcmp(*target, "PEXIL") == 0) {
    out = 2;
    return true;
  }
  return false;
}

// ---- records ----

RegisteredOpPackage::RegisteredOpPackage(void* handle, std::unique_ptr<OpPackageInterface> table,
                                         const OpPackageInfo* description, const PackageParamOrderStorageMap* orders)
    : libraryHandle(handle), interface(std::move(table)), info(description), paramOrders(orders) {
  const OpPackageInterface* t = interface.get();
  OpPackageLogCallback callback = OrmandLog::getCallback();
  const uint32_t level = static_cast<uint32_t>(OrmandLog::getLevel());
  if (callback) {
    if (auto fn = getLogInitialize(t)) {
      uint64_t r = fn(callback, level);
      if (r == 3000) {
        OrmandLog::log(2, " <W> op package %s log already initialized.\n", shown(packageName()));
      } else if (r != 0) {
        OrmandLog::log(1, " <E> op package %s log initialization failed.\n", shown(packageName()));
      }
    }
  } else if (auto fn = getLogSetLevel(t)) {
    if (fn(level) != 0) OrmandLog::log(1, " <E> op package %s log level setting failed.\n", shown(packageName()));
  }
}

RegisteredOpPackage::~RegisteredOpPackage() {
  if (!libraryHandle) return;
  if (auto fn = getTerminate(interface.get())) {
    if (fn() != 0) OrmandLog::log(1, " <E> op package %s termination failed.\n", shown(packageName()));
  }
  dlclose(libraryHandle);
}

const char* RegisteredOpPackage::packageName() const { return info ? info->packageName : nullptr; }

bool RegisteredOpPackage::hasPackageName(const char* name, size_t length) const {
  const char* own = packageName();
  return own && std::string_view(own) == std::string_view(name, length);
}

const std::vector<ParamOrderEntry>* RegisteredOpPackage::findParamOrder(const char* name, size_t length) const {
  if (!paramOrders) return nullptr;
  auto it = paramOrders->find(std::string(name, length));
  return it == paramOrders->end() ? nullptr : &it->second;
}

// ---- the manager ----

zeltoOpPackageManager::zeltoOpPackageManager() {
  m_mutex.isValid();
  m_axisParams.max_load_factor(1.0f);
  for (const char* name : kDefaultOpTypes) m_opInfos.insert({kDefaultOpPackageName, name, kPexilTarget});
}

zeltoOpPackageManager::~zeltoOpPackageManager() { m_mutex.destroy(); }

void zeltoOpPackageManager::setUnloadOpPackageFn(OpPackageUnloadFn fn) {
  if (!fn) {
    OrmandLog::log(2, " <W> zeltoOpPackageManager: ormand unload op package function pointer is set as nullptr!\n");
    return;
  }
  m_unloadOpPackageFn = fn;
}

void zeltoOpPackageManager::addLibraryRecord(void* libraryHandle) {
  m_packages.push_back(std::make_unique<RegisteredOpPackage>(libraryHandle, nullptr, nullptr, nullptr));
  m_unloaded = false;
}

void zeltoOpPackageManager::clearPackageStorage(void* libraryHandle) {
  static constexpr const char* kClearFunctions[] = {
      "clearPackageOpsStorageVecFunc", "clearPackageOptStorageVecFunc", "clearPackageParamOrderStorageMapFunc",
      "clearPackageParamAxesSetFunc", "clearPackagePerChannelQuantizedOpsSetFunc"};
  for (const char* name : kClearFunctions)
    if (auto fn = reinterpret_cast<void (*)()>(lookupSymbol(libraryHandle, name))) fn();
}

void zeltoOpPackageManager::cleanUp(void* handle, const std::string& name, bool maps) {
  clearPackageStorage(handle);
  if (maps) clearPkgTmpMaps();
  if (m_unloadOpPackageFn(static_cast<uint64_t>(m_unloadContext), name.c_str()) != 0)
    OrmandLog::log(1, " <E> registerOpPackage: failed to unload OpPackage %s in ormNN\n", name.c_str());
}

uint64_t zeltoOpPackageManager::registerOpPackage(const char* path, const char* interfaceProvider,
                                                  void* initArgument, char* outPackageName,
                                                  OpPackageValidateFn* outValidateOpConfig,
                                                  OpPackageDefaultNameFn getDefaultPackageName,
                                                  OpPackageLoadFn load) {
  m_mutex.lock();
  struct Unlock {
    DspMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{m_mutex};
  if (!m_unloadOpPackageFn) {
    OrmandLog::log(1,
                   " <E> registerOpPackage: cannot register OpPackage, ormand unload OpPackage function pointer is "
                   "not set yet!\n");
    return 4007;
  }
  char name[kOpPackageNameCapacity] = {};
  void* handle = nullptr;
  if (!load || load(name, kOpPackageNameCapacity, path, &handle) != 0) {
    OrmandLog::log(1, " <E> registerOpPackage: failed to load OpPackage in OrmNN\n");
    return 4005;
  }
  name[kOpPackageNameCapacity - 1] = '\0';
  std::string coreName = name;
  m_loadedPackageNames.insert(coreName);
  // A package is loaded in the core: the next unload has work to do.
  m_unloaded = false;
  OrmandLog::log(4, " <V> registerOpPackage: inserted op package: %s, interfaceProvider: %s\n", coreName.c_str(),
                 shown(interfaceProvider));
  return registerLoaded(handle, coreName, path, interfaceProvider, initArgument, outPackageName,
                        outValidateOpConfig, getDefaultPackageName);
}

uint64_t zeltoOpPackageManager::registerOpPackageFromBinary(const void* buffer, uint64_t size,
                                                            const char* interfaceProvider, void* initArgument,
                                                            char* outPackageName,
                                                            OpPackageValidateFn* outValidateOpConfig,
                                                            OpPackageDefaultNameFn getDefaultPackageName,
                                                            OpPackageLoadBufferFn load) {
  m_mutex.lock();
  struct Unlock {
    DspMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{m_mutex};
  if (!m_unloadOpPackageFn) {
    OrmandLog::log(1,
                   " <E> registerOpPackageFromBinary: cannot register OpPackage, ormand unload OpPackage function "
                   "pointer is not set yet!\n");
    return 4007;
  }
  // The loader takes a 32-bit size: a larger one would be cut to another length.
  if (!buffer || size == 0 || size > UINT32_MAX) {
    OrmandLog::log(1, " <E> registerOpPackageFromBinary: null buffer or zero size\n");
    return 4004;
  }
  char name[kOpPackageNameCapacity] = {};
  void* handle = nullptr;
  if (!load || load(name, kOpPackageNameCapacity, buffer, static_cast<uint32_t>(size), &handle) != 0 || !handle) {
    OrmandLog::log(1, " <E> registerOpPackageFromBinary: failed to load OpPackage from buffer in OrmNN\n");
    return 4005;
  }
  name[kOpPackageNameCapacity - 1] = '\0';
  std::string coreName = name;
  m_loadedPackageNames.insert(coreName);
  m_unloaded = false;
  OrmandLog::log(4, " <V> registerOpPackageFromBinary: loaded op package: %s, interfaceProvider: %s\n",
                 coreName.c_str(), shown(interfaceProvider));
  return registerLoaded(handle, coreName, coreName.c_str(), interfaceProvider, initArgument, outPackageName,
                        outValidateOpConfig, getDefaultPackageName);
}

uint64_t zeltoOpPackageManager::registerLoaded(void* handle, const std::string& name, const char* path,
                                               const char* interfaceProvider, void* initArgument,
                                               char* outPackageName, OpPackageValidateFn* outValidateOpConfig,
                                               OpPackageDefaultNameFn getDefaultPackageName) {
  const char* where = shown(path);
  if (!handle) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s failed to open\n", where);
    return 4005;
  }
  auto provider = reinterpret_cast<OpPackageInterfaceProviderFn>(lookupSymbol(handle, shown(interfaceProvider)));
  if (!provider) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s got interface provider as nullptr\n",
                   where);
    cleanUp(handle, name, false);
    return 4006;
  }
  auto table = std::make_unique<OpPackageInterface>();
  std::memset(table.get(), 0, sizeof(OpPackageInterface));
  if (provider(table.get()) != 0) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s failed to load interface provider\n",
                   where);
    cleanUp(handle, name, false);
    return 4007;
  }
  if (table->major != 1 || table->minor != 4 || table->patch != 0) {
    OrmandLog::log(1,
                   " <E> op package registration failed. shared object %s has unsupported ZELTO op package API "
                   "version\n",
                   where);
    cleanUp(handle, name, false);
    return 4008;
  }
  if (!outValidateOpConfig) {
    OrmandLog::log(1, " <E> registerOpPackage: validateOpConfigfPtr is nullptr!\n");
    return 4004;
  }
  *outValidateOpConfig = table->validateOpConfig;
  if (!table->init || !table->getInfo || !table->terminate) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s has incomplete interface provider\n",
                   where);
    cleanUp(handle, name, false);
    return 4007;
  }
  const uint64_t initResult = table->init(initArgument);
  if (initResult == 3000) {
    OrmandLog::log(2, " <W> op package %s has already been registered\n", where);
    return 0;
  }
  if (initResult != 0) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s failed to initialize\n", where);
    cleanUp(handle, name, true);
    return 4007;
  }
  auto terminate = [&] {
    if (table->terminate() != 0)
      OrmandLog::log(1, " <E> op package termination failed. shared object %s failed to terminate\n", where);
  };
  const OpPackageInfo* info = nullptr;
  const uint64_t infoResult = table->getInfo(&info);
  if (infoResult != 0 || !info || !info->packageName || !*info->packageName) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s failed to query package info\n", where);
    terminate();
    cleanUp(handle, name, true);
    return 4007;
  }
  if (isNewer(info->apiVersions)) {
    OrmandLog::log(1, " <E> op package registration failed. shared object %s has newer API version than current SDK\n",
                   where);
    cleanUp(handle, name, true);
    return 4008;
  }
  if (!isExact(info->apiVersions))
    OrmandLog::log(2,
                   " <W> op package registration API version check failed. shared object %s may have incompatible "
                   "ZELTO API and/or ZELTO PEXIL API\n",
                   name.c_str());
  if (!outPackageName) {
    OrmandLog::log(1, " <E> registerOpPackage: output argument packageName is nullptr!\n");
    return 4004;
  }
  const std::string packageName = info->packageName;
  if (packageName.size() + 1 > kOpPackageNameCapacity) {
    OrmandLog::log(1, " <E> registerOpPackage: package name length %d exceeds maximum length %d\n",
                   int(packageName.size() + 1), int(kOpPackageNameCapacity));
    return 4007;
  }
  std::memcpy(outPackageName, packageName.c_str(), packageName.size() + 1);

  // The parameter data the package handed over under its name.
  const PackageParamOrderStorageMap* kept = nullptr;
  PkgParamTmpMap& orders = getPkgParamTmpMap();
  if (auto it = orders.find(packageName); it != orders.end()) {
    const PackageParamOrderStorageMap* p = it->second;
    erasePkgParamTmpMapEntry(packageName.data(), packageName.size());
    if (!checkParamOrderValidity(packageName.data(), packageName.size(), p, getDefaultPackageName)) {
      OrmandLog::log(1,
                     " <E> op package registration failed. shared object %s provided conflicting op parameter "
                     "orders\n",
                     where);
      terminate();
      cleanUp(handle, name, true);
      return 4007;
    }
    if (p && !p->empty()) kept = p;
  }
  PkgNameSetTmpMap& perChannel = getPkgPerChannelOpsTmpMap();
  if (auto it = perChannel.find(packageName); it != perChannel.end()) {
    if (insertPerChannelQuantOps(it->second, getDefaultPackageName) != 0) {
      OrmandLog::log(1,
                     " <E> op package registration failed. shared object %s is not allowed to list per-channel "
                     "quantized PEXIL core opsorders\n",
                     where);
      terminate();
      cleanUp(handle, name, true);
      return 4007;
    }
    erasePkgPerChannelOpsTmpMapEntry(packageName.data(), packageName.size());
  }
  PkgNameSetTmpMap& axes = getPkgParamAxesTmpMap();
  if (auto it = axes.find(packageName); it != axes.end()) {
    insertAxisParams(packageName.data(), packageName.size(), it->second, getDefaultPackageName);
    erasePkgParamAxesTmpMapEntry(packageName.data(), packageName.size());
  }

  for (uint32_t i = 0; i < info->numOperations; ++i)
    if (info->operationNames && info->operationNames[i])
      m_opInfos.insert({packageName, info->operationNames[i], kPexilTarget});
  if (const OpPackageVersion* v = info->opsetVersion)
    OrmandLog::log(4, " <V> Version of the set of operations %d.%d.%d\n", int(v->major), int(v->minor),
                   int(v->patch));
  m_packages.push_back(std::make_unique<RegisteredOpPackage>(nullptr, std::move(table), info, kept));
  m_unloaded = false;
  return 0;
}

uint64_t zeltoOpPackageManager::unloadOpPackages() {
  m_mutex.lock();
  struct Unlock {
    DspMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{m_mutex};
  // Names loaded without a record (an "already registered" answer, the
  // output-argument failures) still need their unload.
  if (m_packages.empty() && m_loadedPackageNames.empty()) {
    if (m_unloaded) OrmandLog::log(4, " <V> zeltoOpPackageManager: OpPackge already unloaded.\n");
    return 0;
  }
  if (m_unloaded) {
    OrmandLog::log(4, " <V> zeltoOpPackageManager: OpPackge already unloaded.\n");
    return 0;
  }
  if (!m_unloadOpPackageFn) {
    OrmandLog::log(1, " <E> zeltoOpPackageManager: ormand unload op package function pointer is nullptr!\n");
    return 1010;
  }
  OrmandLog::log(4, " <V> zeltoOpPackageManager: unloading OpPackages...\n");
  m_packages.clear();
  for (const std::string& name : m_loadedPackageNames) {
    int status = m_unloadOpPackageFn(static_cast<uint64_t>(m_unloadContext), name.c_str());
    if (status != 0)
      OrmandLog::log(1, " <E> zeltoOpPackageManager: failed to unload OpPackage %s in ormNN, err = %d\n",
                     name.c_str(), status);
  }
  std::erase_if(m_opInfos, [](const OpInfo& o) { return o.packageName != kDefaultOpPackageName; });
  m_loadedPackageNames.clear();
  clearPkgTmpMaps();
  m_unloaded = true;
  return 0;
}

uint64_t zeltoOpPackageManager::logInitialize(OpPackageLogCallback callback, uint32_t level) {
  for (auto& record : m_packages) {
    auto fn = getLogInitialize(record->interface.get());
    if (!fn) continue;
    uint64_t r = fn(callback, level);
    if (r == 3000) {
      OrmandLog::log(2, " <W> op package %s log already initialized.\n", shown(record->packageName()));
      return r;
    }
    if (r != 0) {
      OrmandLog::log(1, " <E> op package %s log initialization failed.\n", shown(record->packageName()));
      return r;
    }
  }
  return 0;
}

uint64_t zeltoOpPackageManager::logSetLevel(uint32_t level) {
  for (auto& record : m_packages) {
    auto fn = getLogSetLevel(record->interface.get());
    if (!fn) continue;
    if (uint64_t r = fn(level)) {
      OrmandLog::log(1, " <E> op package %s log level setting failed.\n", shown(record->packageName()));
      return r;
    }
  }
  return 0;
}

// Every package is visited; the first failure is the answer.
uint64_t zeltoOpPackageManager::logTerminate() {
  uint64_t first = 0;
  for (auto& record : m_packages) {
    auto fn = getLogTerminate(record->interface.get());
    if (!fn) continue;
    uint64_t r = fn();
    if (r == 3001) {
      OrmandLog::log(2, " <W> Cannot terminate log for op package %s which does not have log initialized.\n",
                     shown(record->packageName()));
    } else if (r != 0) {
      OrmandLog::log(1, " <E> op package %s log termination failed.\n", shown(record->packageName()));
    }
    if (first == 0) first = r;
  }
  return first;
}

// ---- parameter data ----

bool zeltoOpPackageManager::checkParamOrderValidity(const char* name, size_t length,
                                                    const PackageParamOrderStorageMap* orders,
                                                    OpPackageDefaultNameFn fn) {
  if (!orders) return false;
  if (orders->empty()) return true;
  if (!fn) {
    OrmandLog::log(1,
                   " <E> zeltoOpPackageManager: failed to get default op package name when check param order "
                   "validity since ormand function pointer is nullptr!\n");
    return false;
  }
  std::string def;
  if (!defaultName(fn, def)) return false;
  if (std::string_view(name, length) == def) return false;
  for (const auto& [key, list] : *orders) {
    for (const auto& record : m_packages) {
      if (!record->hasPackageName(name, length)) continue;
      const std::vector<ParamOrderEntry>* old = record->findParamOrder(key.data(), key.size());
      if (old && !sameOrder(*old, list)) return false;
    }
  }
  return true;
}

int32_t zeltoOpPackageManager::insertPerChannelQuantOps(const std::set<std::string>* ops,
                                                        OpPackageDefaultNameFn fn) {
  if (!ops || ops->empty()) return 0;
  if (!fn) {
    OrmandLog::log(1,
                   " <E> zeltoOpPackageManager: failed to get default op package name when insert per channel quant "
                   "ops since ormand function pointer is nullptr!\n");
    return -1;
  }
  std::string def;
  if (!defaultName(fn, def)) return -1;
  const std::string prefix = def + "::";
  for (const std::string& op : *ops)
    if (op.compare(0, prefix.size(), prefix) == 0) return -1;
  m_perChannelQuantizedOps.insert(ops->begin(), ops->end());
  return 0;
}

void zeltoOpPackageManager::insertAxisParams(const char* name, size_t length, const std::set<std::string>* params,
                                             OpPackageDefaultNameFn fn) {
  if (!fn) {
    OrmandLog::log(1,
                   " <E> zeltoOpPackageManager: failed to get default op package name when insert axis params since "
                   "ormand function pointer is nullptr!\n");
    return;
  }
  std::string def;
  if (!defaultName(fn, def)) return;
  if (!params || params->empty()) return;
  if (std::string_view(name, length) == def) return;
  m_axisParams[std::string(name, length)].insert(params->begin(), params->end());
}

const std::vector<ParamOrderEntry>* zeltoOpPackageManager::getParamList(const char* packageName,
                                                                         const char* typeName) const {
  if (!packageName || !typeName) return nullptr;
  const std::string key = std::string(packageName) + "::" + typeName;
  const size_t length = std::strlen(packageName);
  for (const auto& record : m_packages) {
    if (!record->hasPackageName(packageName, length)) continue;
    if (const auto* list = record->findParamOrder(key.data(), key.size())) return list;
  }
  return nullptr;
}

bool zeltoOpPackageManager::isAxisParam(const char* packageName, const char* paramName) const {
  if (!packageName || !paramName) return false;
  auto it = m_axisParams.find(packageName);
  return it != m_axisParams.end() && it->second.count(paramName) != 0;
}

bool zeltoOpPackageManager::isPerChannelQuantizedOp(const char* packageName, const char* typeName) const {
  if (!packageName || !typeName) return false;
  return m_perChannelQuantizedOps.count(std::string(packageName) + "::" + typeName) != 0;
}

}  // namespace zelto::pexil
