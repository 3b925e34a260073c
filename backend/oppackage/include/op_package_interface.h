#pragma once
// What the backend and separately built op packages share: the package's
// interface table and description record, the op configuration a validator
// checks, and the hand-over maps through which a package gives its parameter
// orders, axis parameters and per-channel quantized ops. Packages read and
// fill these containers in place, so both sides need the same library layouts.
#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zp/export.h"

// The backend's log callback, as packages receive it.
typedef void (*OpPackageLogCallback)(const char* format, int32_t level, uint64_t timestamp, va_list args);

struct OpPackageVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
};

// One parameter of an op configuration. A default of a parameter order is read
// for its type (0 = scalar) and, for a scalar, its data type and value.
struct OpConfigParam {
  uint32_t paramType;
  const char* name;
  uint32_t dataType;
  uint32_t reserved;
  union {
    float floatValue;
    int32_t int32Value;
    uint8_t bytes[8];
  } value;
};

// The interface's op configuration: a version word and the version-1 body.
struct OpConfig {
  uint32_t version;
  const char* name;
  const char* packageName;
  const char* typeName;
  uint32_t numOfParams;
  const OpConfigParam* params;
  uint32_t numOfInputs;
  const void* inputs;
  uint32_t numOfOutputs;
  const void* outputs;
};

typedef uint64_t (*OpPackageInitFn)(void* argument);
typedef uint64_t (*OpPackageTerminateFn)();
struct OpPackageInfo;
typedef uint64_t (*OpPackageGetInfoFn)(const OpPackageInfo** info);
typedef uint64_t (*OpPackageValidateFn)(OpConfig config);
typedef uint64_t (*OpPackageLogInitializeFn)(OpPackageLogCallback callback, uint32_t level);
typedef uint64_t (*OpPackageLogSetLevelFn)(uint32_t level);
typedef uint64_t (*OpPackageLogTerminateFn)();

// The table a package's interface provider fills: the interface version, then
// its entries. Entries 7 and 8 are the package's own.
struct OpPackageInterface {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  OpPackageInitFn init;
  OpPackageTerminateFn terminate;
  OpPackageGetInfoFn getInfo;
  OpPackageValidateFn validateOpConfig;
  void* entry7;
  void* entry8;
  OpPackageLogInitializeFn logInitialize;
  OpPackageLogSetLevelFn logSetLevel;
  OpPackageLogTerminateFn logTerminate;
};

// The interface provider: fills the zeroed table; non-zero on failure.
typedef uint64_t (*OpPackageInterfaceProviderFn)(OpPackageInterface* table);

// The package's description; the backend reads only the named words.
struct OpPackageInfo {
  const char* packageName;
  const char* const* operationNames;
  const void* word2;
  uint32_t numOperations;
  const void* word4;
  const void* word5;
  const void* word6;
  const OpPackageVersion* apiVersions;  // core API, then backend API
  const void* word8;
  const OpPackageVersion* opsetVersion;  // may be null
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OpPackageInterface) == 48, "twelve 32-bit words");
static_assert(sizeof(OpPackageInfo) == 40, "ten 32-bit words");
static_assert(__builtin_offsetof(OpPackageInfo, apiVersions) == 28);
static_assert(__builtin_offsetof(OpPackageInfo, opsetVersion) == 36);
static_assert(sizeof(OpConfig) == 40, "version word and version-1 body");
#endif

// One parameter of an op's parameter order.
struct ParamOrderEntry {
  std::string name;
  bool mandatory;
  const OpConfigParam* defaultValue;  // null: no default
};

// Full op name ("pkg::Op") to the op's parameters in appending order.
typedef std::unordered_map<std::string, std::vector<ParamOrderEntry>> PackageParamOrderStorageMap;

typedef std::unordered_map<std::string, PackageParamOrderStorageMap*> PkgParamTmpMap;
typedef std::unordered_map<std::string, std::set<std::string>*> PkgNameSetTmpMap;

// The hand-over maps, keyed by package name. The values point into the
// package's memory; the backend never frees them.
ZP_EXPORT PkgParamTmpMap& getPkgParamTmpMap();
ZP_EXPORT PkgNameSetTmpMap& getPkgParamAxesTmpMap();
ZP_EXPORT PkgNameSetTmpMap& getPkgPerChannelOpsTmpMap();
