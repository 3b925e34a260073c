#pragma once
// The backend's bookkeeping around op packages: registering a package that the
// host names by path (the core loads it; the manager talks to it through its
// interface table), one record per registered package, the op list reported
// to the host, the parameter data packages hand over, log forwarding, and
// unloading every package on request.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/oppackage/default_const_cache.h"
#include "backend/transport/dsp_sync.h"
#include "op_package_interface.h"

namespace zelto::pexil {

inline constexpr const char* kDefaultOpPackageName = "morv.nnops";
inline constexpr const char* kPexilTarget = "PEXIL";
inline constexpr uint32_t kOpPackageNameCapacity = 256;

struct OpInfo {
  std::string packageName;
  std::string typeName;
  std::string target;
  auto operator<=>(const OpInfo&) const = default;
};

// The core's functions the manager is handed (shapes of ormand_nn_*).
typedef int (*OpPackageLoadFn)(char* name, uint32_t size, const char* path, void** handle);
typedef int (*OpPackageLoadBufferFn)(char* name, uint32_t size, const void* image, uint32_t length, void** handle);
typedef int (*OpPackageDefaultNameFn)(char* buffer, uint32_t size);
// Called with the unload context in the low and 0 in the high word of the first argument.
typedef int (*OpPackageUnloadFn)(uint64_t context, const char* name);

// One registered package.
class RegisteredOpPackage {
 public:
  // Applies the backend's current log settings to the package.
  RegisteredOpPackage(void* libraryHandle, std::unique_ptr<OpPackageInterface> interface,
                      const OpPackageInfo* info, const PackageParamOrderStorageMap* paramOrders);
  // Terminates and closes only a library of its own.
  ~RegisteredOpPackage();
  RegisteredOpPackage(const RegisteredOpPackage&) = delete;
  RegisteredOpPackage& operator=(const RegisteredOpPackage&) = delete;

  const std::vector<ParamOrderEntry>* findParamOrder(const char* name, size_t length) const;
  // The info's package name, or null.
  const char* packageName() const;
  bool hasPackageName(const char* name, size_t length) const;

  void* libraryHandle;
  std::unique_ptr<OpPackageInterface> interface;
  const OpPackageInfo* info;
  const PackageParamOrderStorageMap* paramOrders;
};

class zeltoOpPackageManager {
 public:
  zeltoOpPackageManager();
  ~zeltoOpPackageManager();
  zeltoOpPackageManager(const zeltoOpPackageManager&) = delete;
  zeltoOpPackageManager& operator=(const zeltoOpPackageManager&) = delete;

  uint64_t registerOpPackage(const char* path, const char* interfaceProvider, void* initArgument,
                             char* outPackageName, OpPackageValidateFn* outValidateOpConfig,
                             OpPackageDefaultNameFn getDefaultPackageName, OpPackageLoadFn load);
  // The package's shared object from memory; a size beyond 32 bits is refused with 4004.
  uint64_t registerOpPackageFromBinary(const void* buffer, uint64_t size, const char* interfaceProvider,
                                       void* initArgument, char* outPackageName,
                                       OpPackageValidateFn* outValidateOpConfig,
                                       OpPackageDefaultNameFn getDefaultPackageName, OpPackageLoadBufferFn load);
  uint64_t unloadOpPackages();
  uint64_t logInitialize(OpPackageLogCallback callback, uint32_t level);
  uint64_t logSetLevel(uint32_t level);
  uint64_t logTerminate();

  void setUnloadContext(uint32_t value) { m_unloadContext = value; }
  void setUnloadOpPackageFn(OpPackageUnloadFn fn);
  void addLibraryRecord(void* libraryHandle);
  static void clearPackageStorage(void* libraryHandle);

  // Parameter data of the packages.
  bool checkParamOrderValidity(const char* name, size_t length, const PackageParamOrderStorageMap* orders,
                               OpPackageDefaultNameFn fn);
  int32_t insertPerChannelQuantOps(const std::set<std::string>* ops, OpPackageDefaultNameFn fn);
  void insertAxisParams(const char* name, size_t length, const std::set<std::string>* params,
                        OpPackageDefaultNameFn fn);
  const std::vector<ParamOrderEntry>* getParamList(const char* packageName, const char* typeName) const;
  bool isAxisParam(const char* packageName, const char* paramName) const;
  bool isPerChannelQuantizedOp(const char* packageName, const char* typeName) const;

  std::set<OpInfo>& getOpInfoSet() { return m_opInfos; }

  // Inspection.
  size_t packageCount() const { return m_packages.size(); }
  const std::set<std::string>& loadedPackageNames() const { return m_loadedPackageNames; }
  bool unloaded() const { return m_unloaded; }
  DspMutex& mutex() { return m_mutex; }
  DefaultConstCache& defaultConstCache() { return m_defaultConstCache; }

 private:
  uint64_t registerLoaded(void* handle, const std::string& name, const char* path, const char* interfaceProvider,
                          void* initArgument, char* outPackageName, OpPackageValidateFn* outValidateOpConfig,
                          OpPackageDefaultNameFn getDefaultPackageName);
  void cleanUp(void* handle, const std::string& name, bool maps);

  DspMutex m_mutex;
  DefaultConstCache m_defaultConstCache{m_mutex};
  bool m_unloaded = false;
  std::vector<std::unique_ptr<RegisteredOpPackage>> m_packages;
  std::set<std::string> m_loadedPackageNames;
  std::unordered_map<std::string, std::set<std::string>> m_axisParams;
  std::set<std::string> m_perChannelQuantizedOps;
  std::set<OpInfo> m_opInfos;
  uint32_t m_unloadContext = 0;
  OpPackageUnloadFn m_unloadOpPackageFn = nullptr;
};

// Entries of a table of version 1.4 (any patch); null otherwise.
OpPackageInitFn getInit(const OpPackageInterface* t);
OpPackageTerminateFn getTerminate(const OpPackageInterface* t);
OpPackageGetInfoFn getGetInfo(const OpPackageInterface* t);
OpPackageValidateFn getValidateOpConfig(const OpPackageInterface* t);
OpPackageLogInitializeFn getLogInitialize(const OpPackageInterface* t);
OpPackageLogSetLevelFn getLogSetLevel(const OpPackageInterface* t);
OpPackageLogTerminateFn getLogTerminate(const OpPackageInterface* t);

// A null target becomes "DEFAULT" (out untouched); "CPU" 1, "PEXIL" 2; others false.
bool parseOpPackageTarget(uint32_t& out, const char** target);

}  // namespace zelto::pexil
