#include "socinfo/api_enum_names.h"

#include <cstring>

namespace zelto {

namespace {

constexpr const char* kUnknown = "UNKNOWN";

template <class T, size_t N>
constexpr size_t countOf(const T (&)[N]) {
  return N;
}

// ---- data types

enum Category : uint32_t {
  kSignedInt = 0,
  kUnsignedInt = 1,
  kFloat = 2,
  kSignedFixed = 3,
  kUnsignedFixed = 4,
  kBool = 5,
  kString = 6,
};

struct DataType {
  uint32_t code;
  const char* name;
  const char* shortNames[2];
  uint8_t bits;  // 0 for the string
  bool kept;     // may be held by a stored tensor record
};

constexpr DataType kDataTypes[] = {
    {0x0002, "ZELTO_DATATYPE_INT_2", {"int2"}, 2, false},
    {0x0004, "ZELTO_DATATYPE_INT_4", {"int4"}, 4, false},
    {0x0008, "ZELTO_DATATYPE_INT_8", {"int8"}, 8, true},
    {0x0016, "ZELTO_DATATYPE_INT_16", {"int16"}, 16, true},
    {0x0032, "ZELTO_DATATYPE_INT_32", {"int32", "int"}, 32, true},
    {0x0064, "ZELTO_DATATYPE_INT_64", {"int64"}, 64, true},
    {0x0102, "ZELTO_DATATYPE_UINT_2", {"uint2"}, 2, false},
    {0x0104, "ZELTO_DATATYPE_UINT_4", {"uint4"}, 4, false},
    {0x0108, "ZELTO_DATATYPE_UINT_8", {"uint8"}, 8, true},
    {0x0116, "ZELTO_DATATYPE_UINT_16", {"uint16"}, 16, true},
    {0x0132, "ZELTO_DATATYPE_UINT_32", {"uint32", "uint"}, 32, true},
    {0x0164, "ZELTO_DATATYPE_UINT_64", {"uint64"}, 64, true},
    {0x0204, "ZELTO_DATATYPE_FLOAT_4", {"float4", "float4e2m1"}, 4, false},
    {0x0208, "ZELTO_DATATYPE_FLOAT_8", {"float8"}, 8, false},
    {0x0216, "ZELTO_DATATYPE_FLOAT_16", {"float16"}, 16, true},
    {0x0226, "ZELTO_DATATYPE_BFLOAT_16", {"bfloat16", "bfloat"}, 16, true},
    {0x0232, "ZELTO_DATATYPE_FLOAT_32", {"float32", "float"}, 32, true},
    {0x0264, "ZELTO_DATATYPE_FLOAT_64", {"float64", "double"}, 64, true},
    {0x0302, "ZELTO_DATATYPE_SFIXED_POINT_2", {"sfixed2"}, 2, false},
    {0x0304, "ZELTO_DATATYPE_SFIXED_POINT_4", {"sfixed4"}, 4, true},
    {0x0308, "ZELTO_DATATYPE_SFIXED_POINT_8", {"sfixed8"}, 8, true},
    {0x0316, "ZELTO_DATATYPE_SFIXED_POINT_16", {"sfixed16"}, 16, true},
    {0x0332, "ZELTO_DATATYPE_SFIXED_POINT_32", {"sfixed32"}, 32, true},
    {0x0402, "ZELTO_DATATYPE_UFIXED_POINT_2", {"ufixed2"}, 2, false},
    {0x0404, "ZELTO_DATATYPE_UFIXED_POINT_4", {"ufixed4"}, 4, true},
    {0x0408, "ZELTO_DATATYPE_UFIXED_POINT_8", {"ufixed8"}, 8, true},
    {0x0416, "ZELTO_DATATYPE_UFIXED_POINT_16", {"ufixed16"}, 16, true},
    {0x0432, "ZELTO_DATATYPE_UFIXED_POINT_32", {"ufixed32"}, 32, true},
    {0x0508, "ZELTO_DATATYPE_BOOL_8", {"bool"}, 8, true},
    {0x0608, "ZELTO_DATATYPE_STRING", {"string"}, 0, true},
};

const DataType* findDataType(uint32_t code) {
  for (const DataType& t : kDataTypes)
    if (t.code == code) return &t;
  return nullptr;
}

bool isOfCategory(uint32_t code, Category category) {
  return (code >> 8) == category && findDataType(code) != nullptr;
}

// ---- named values

struct Named {
  uint32_t value;
  const char* name;
};

template <size_t N>
const char* nameOf(const Named (&table)[N], uint32_t value, const char* fallback = kUnknown) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  return fallback;
}

template <size_t N>
uint32_t valueOf(const Named (&table)[N], const char* name, uint32_t fallback) {
  for (const Named& n : table)
    if (std::strcmp(n.name, name) == 0) return n.value;
  return fallback;
}

// Names indexed by value; "UNKNOWN" marks a value without a name.
template <size_t N>
const char* indexedName(const char* const (&names)[N], uint32_t value) {
  return value < N ? names[value] : kUnknown;
}

// The value whose name is `name` among the first `count` entries (gaps excluded).
template <size_t N>
uint32_t indexedValue(const char* const (&names)[N], size_t count, const char* name, uint32_t fallback) {
  for (size_t i = 0; i < count && i < N; ++i)
    if (names[i] != kUnknown && std::strcmp(names[i], name) == 0) return static_cast<uint32_t>(i);
  return fallback;
}

constexpr Named kProperties[] = {
    {1, "ZELTO_PROPERTY_GROUP_CORE"},
    {101, "ZELTO_PROPERTY_GROUP_BACKEND"},
    {105, "ZELTO_PROPERTY_BACKEND_SUPPORT_OP_PACKAGE"},
    {106, "ZELTO_PROPERTY_BACKEND_SUPPORT_PLATFORM_OPTIONS"},
    {107, "ZELTO_PROPERTY_BACKEND_SUPPORT_COMPOSITION"},
    {201, "ZELTO_PROPERTY_GROUP_CONTEXT"},
    {202, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CACHING"},
    {205, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION"},
    {206, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_ENABLE_GRAPHS"},
    {207, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_MEMORY_LIMIT_HINT"},
    {208, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_PERSISTENT_BINARY"},
    {209, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_BINARY_COMPATIBILITY_TYPE"},
    {210, "ZELTO_PROPERTY_CONTEXT_SUPPORT_VALIDATE_BINARY"},
    {211, "ZELTO_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_SIGNALS"},
    {301, "ZELTO_PROPERTY_GROUP_GRAPH"},
    {302, "ZELTO_PROPERTY_GRAPH_SUPPORT_CONFIG"},
    {303, "ZELTO_PROPERTY_GRAPH_SUPPORT_SIGNALS"},
    {304, "ZELTO_PROPERTY_GRAPH_SUPPORT_ASYNC_EXECUTION"},
    {305, "ZELTO_PROPERTY_GRAPH_SUPPORT_NULL_INPUTS"},
    {306, "ZELTO_PROPERTY_GRAPH_SUPPORT_PRIORITY_CONTROL"},
    {307, "ZELTO_PROPERTY_GRAPH_SUPPORT_FINALIZE_SIGNAL"},
    {308, "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_SIGNAL"},
    {309, "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_ASYNC_SIGNAL"},
    {310, "ZELTO_PROPERTY_GRAPH_SUPPORT_CONTINUOUS_PROFILING"},
    {311, "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE"},
    {312, "ZELTO_PROPERTY_GRAPH_SUPPORT_BATCH_MULTIPLE"},
    {313, "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_PER_API_PROFILING"},
    {314, "ZELTO_PROPERTY_GRAPH_SUPPORT_SUBGRAPH"},
    {315, "ZELTO_PROPERTY_GRAPH_SUPPORT_PROFILING_STATE"},
    {316, "ZELTO_PROPERTY_GRAPH_SUPPORT_SET_PROFILING_NUM_EXECUTIONS"},
    {317, "ZELTO_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_BIND_MEM_HANDLES"},
    {318, "ZELTO_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_POPULATE_CLIENT_BUFS"},
    {319, "ZELTO_PROPERTY_GRAPH_SUPPORT_FINALIZE_DESERIALIZED_GRAPH"},
    {320, "ZELTO_PROPERTY_GRAPH_SUPPORT_CUSTOM_PROPERTY"},
    {321, "ZELTO_PROPERTY_GRAPH_SUPPORT_EARLY_TERMINATION"},
    {324, "ZELTO_PROPERTY_GRAPH_SUPPORT_GRAPH_VALIDATION"},
    {401, "ZELTO_PROPERTY_GROUP_OP_PACKAGE"},
    {402, "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_VALIDATION"},
    {403, "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_OP_IMPLS"},
    {404, "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_DUPLICATE_NAMES"},
    {501, "ZELTO_PROPERTY_GROUP_TENSOR"},
    {502, "ZELTO_PROPERTY_TENSOR_SUPPORT_MEMHANDLE_TYPE"},
    {503, "ZELTO_PROPERTY_TENSOR_SUPPORT_CONTEXT_TENSORS"},
    {504, "ZELTO_PROPERTY_TENSOR_SUPPORT_DYNAMIC_DIMENSIONS"},
    {505, "ZELTO_PROPERTY_TENSOR_SUPPORT_SPARSITY"},
    {1001, "ZELTO_PROPERTY_GROUP_ERROR"},
    {1002, "ZELTO_PROPERTY_ERROR_GET_VERBOSE_MESSAGE"},
    {1101, "ZELTO_PROPERTY_GROUP_MEMORY"},
    {1102, "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_ION"},
    {1103, "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_CUSTOM"},
    {1104, "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_DMA_BUF"},
    {1201, "ZELTO_PROPERTY_GROUP_SIGNAL"},
    {1202, "ZELTO_PROPERTY_SIGNAL_SUPPORT_ABORT"},
    {1203, "ZELTO_PROPERTY_SIGNAL_SUPPORT_TIMEOUT"},
    {1301, "ZELTO_PROPERTY_GROUP_LOG"},
    {1302, "ZELTO_PROPERTY_LOG_SUPPORTS_DEFAULT_STREAM"},
    {1401, "ZELTO_PROPERTY_GROUP_PROFILE"},
    {1402, "ZELTO_PROPERTY_PROFILE_SUPPORT_CUSTOM_CONFIG"},
    {1403, "ZELTO_PROPERTY_PROFILE_SUPPORT_MAX_EVENTS_CONFIG"},
    {1404, "ZELTO_PROPERTY_PROFILE_SUPPORTS_EXTENDED_EVENT"},
    {1405, "ZELTO_PROPERTY_PROFILE_SUPPORT_OPTRACE_CONFIG"},
    {1501, "ZELTO_PROPERTY_GROUP_DEVICE"},
    {1502, "ZELTO_PROPERTY_DEVICE_SUPPORT_INFRASTRUCTURE"},
    {2001, "ZELTO_PROPERTY_GROUP_CUSTOM"},
};

constexpr uint32_t kPriorityNormal = 100;
constexpr Named kPriorities[] = {
    {0, "ZELTO_PRIORITY_LOW"},
    {50, "ZELTO_PRIORITY_NORMAL_LOW"},
    {100, "ZELTO_PRIORITY_NORMAL"},
    {150, "ZELTO_PRIORITY_NORMAL_HIGH"},
    {200, "ZELTO_PRIORITY_HIGH"},
    {300, "ZELTO_PRIORITY_HIGH_PLUS"},
    {400, "ZELTO_PRIORITY_CRITICAL"},
    {500, "ZELTO_PRIORITY_CRITICAL_PLUS"},
    {kEnumUndefined, "ZELTO_PRIORITY_UNDEFINED"},
};

constexpr Named kTensorVersions[] = {
    {1, "ZELTO_TENSOR_VERSION_1"},
    {2, "ZELTO_TENSOR_VERSION_2"},
};
constexpr const char* kTensorVersionUndefined = "ZELTO_TENSOR_VERSION_UNDEFINED";

constexpr const char* kTensorTypes[] = {
    "ZELTO_TENSOR_TYPE_APP_WRITE",
    "ZELTO_TENSOR_TYPE_APP_READ",
    "ZELTO_TENSOR_TYPE_APP_READWRITE",
    "ZELTO_TENSOR_TYPE_NATIVE",
    "ZELTO_TENSOR_TYPE_STATIC",
    "ZELTO_TENSOR_TYPE_NULL",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_STATIC",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_NATIVE",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_WRITE",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_READ",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_READWRITE",
    "ZELTO_TENSOR_TYPE_OPTIONAL_APP_WRITE",
    "ZELTO_TENSOR_TYPE_OPTIONAL_APP_READ",
    "ZELTO_TENSOR_TYPE_OPTIONAL_APP_READWRITE",
};
constexpr size_t kTensorTypesFromString = 11;  // the optional types have no way back
constexpr const char* kTensorTypeUndefined = "ZELTO_TENSOR_TYPE_UNDEFINED";

constexpr const char* kTensorMemTypes[] = {
    "ZELTO_TENSORMEMTYPE_RAW",
    "ZELTO_TENSORMEMTYPE_MEMHANDLE",
    "ZELTO_TENSORMEMTYPE_RETRIEVE_RAW",
};
constexpr size_t kTensorMemTypesToString = 2;  // retrieve-raw has no name of its own
constexpr const char* kTensorMemTypeUndefined = "ZELTO_TENSORMEMTYPE_UNDEFINED";

constexpr const char* kTensorDataFormats[] = {
    "ZELTO_TENSOR_DATA_FORMAT_FLAT_BUFFER",
    "ZELTO_TENSOR_DATA_FORMAT_SPARSE",
    kUnknown,
    "ZELTO_TENSOR_DATA_FORMAT_MX",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_RGBA8888",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV12",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV12_Y",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV12_UV",
    "ZELTO_TENSOR_DATA_FORMAT_TOLM_WEIGHT_LAYOUT",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV124R",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV124R_Y",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_NV124R_UV",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P010",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P010_Y",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P010_UV",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P016",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P016_Y",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_P016_UV",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TP10",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TP10_Y",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TP10_UV",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TBAYER10_1X1",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TBAYER10_2X2",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TBAYER10_3X3",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_TBAYER10_4X4",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_10BPS_1X1",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_10BPS_2X2",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_10BPS_4X4",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_12BPS_1X1",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_12BPS_2X2",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_12BPS_4X4",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_14BPS_1X1",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_14BPS_2X2",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_14BPS_4X4",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_16BPS_1X1",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_16BPS_2X2",
    "ZELTO_TENSOR_DATA_FORMAT_KOMPRA_BAYER16_16BPS_4X4",
};
static_assert(countOf(kTensorDataFormats) == 37);

constexpr Named kSparseLayouts[] = {
    {0, "ZELTO_SPARSE_LAYOUT_HYBRID_COO"},
    {kEnumUndefined, "ZELTO_SPARSE_LAYOUT_UNDEFINED"},
};

constexpr const char* kSystemContextBinaryInfoVersions[] = {
    "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1",
    "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2",
    "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3",
};
constexpr const char* kSystemContextGraphInfoVersions[] = {
    "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1",
    "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2",
    "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3",
};

constexpr Named kDefinitions[] = {
    {0, "ZELTO_DEFINITION_IMPL_GENERATED"},
    {1, "ZELTO_DEFINITION_DEFINED"},
};

constexpr const char* kQuantizationEncodings[] = {
    "ZELTO_QUANTIZATION_ENCODING_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BW_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BLOCK",
    "ZELTO_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION",
    "ZELTO_QUANTIZATION_ENCODING_VECTOR",
    kUnknown,
    "ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_BLOCK_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_BLOCKWISE_EXPANSION_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK",
    "ZELTO_QUANTIZATION_ENCODING_MICROSCALING",
};

constexpr const char* kQuantizationEncodingMappings[] = {
    "ZELTO_QUANTIZATION_ENCODING_MAPPING_STANDARD_SYMMETRIC",
    "ZELTO_QUANTIZATION_ENCODING_MAPPING_ASYMMETRIC_PLUS_ONE",
    "ZELTO_QUANTIZATION_ENCODING_MAPPING_LINEAR_SYMMETRIC_EXCLUDE_ZERO",
};

constexpr const char* kFloatEncodings[] = {
    "ZELTO_FLOAT_ENCODING_MXFP8_E5M2", "ZELTO_FLOAT_ENCODING_MXFP8_E4M3", "ZELTO_FLOAT_ENCODING_MXFP6_E3M2",
    "ZELTO_FLOAT_ENCODING_MXFP6_E2M3", "ZELTO_FLOAT_ENCODING_MXFP4_E2M1",
};

// Name of an indexed enumeration that also names its undefined member.
template <size_t N>
const char* indexedNameOrUndefined(const char* const (&names)[N], uint32_t value, const char* undefined) {
  return value == kEnumUndefined ? undefined : indexedName(names, value);
}

// The one-based system-context versions.
template <size_t N>
const char* versionName(const char* const (&names)[N], uint32_t version, const char* undefined) {
  if (version == kEnumUndefined) return undefined;
  return version >= 1 && version <= N ? names[version - 1] : kUnknown;
}

}  // namespace

// ---- data types

float getDataTypeElementSize(uint32_t dataType) {
  const DataType* t = findDataType(dataType);
  return t ? static_cast<float>(t->bits) / 8.0f : 0.0f;
}

uint32_t getDataTypeByteSize(uint32_t dataType) {
  const DataType* t = findDataType(dataType);
  if (!t) return 0;
  return t->bits != 0 && t->bits < 8 ? 1 : t->bits / 8u;
}

uint32_t getDataTypeBitWidth(uint32_t dataType) {
  const DataType* t = findDataType(dataType);
  return t ? t->bits : 0;
}

uint64_t getDataTypeDataSize(uint32_t dataType, uint64_t elementCount) {
  const uint64_t bits = getDataTypeBitWidth(dataType);
  // ceil(bits * count / 8) without forming bits * count.
  uint64_t whole = 0;
  if (__builtin_mul_overflow(elementCount / 8, bits, &whole)) return UINT64_MAX;
  const uint64_t rest = (elementCount % 8 * bits + 7) / 8;
  uint64_t bytes = 0;
  if (__builtin_add_overflow(whole, rest, &bytes)) return UINT64_MAX;
  return bytes;
}

bool isSignedIntegerDatatype(uint32_t dataType) { return isOfCategory(dataType, kSignedInt); }
bool isUnsignedIntegerDatatype(uint32_t dataType) { return isOfCategory(dataType, kUnsignedInt); }
bool isIntegerDatatype(uint32_t dataType) {
  return isSignedIntegerDatatype(dataType) || isUnsignedIntegerDatatype(dataType);
}
bool isFloatDatatype(uint32_t dataType) {
  // The 4- and 8-bit float codes belong to no predicate.
  return isOfCategory(dataType, kFloat) && getDataTypeBitWidth(dataType) >= 16;
}
bool isSignedFixedPointDatatype(uint32_t dataType) { return isOfCategory(dataType, kSignedFixed); }
bool isUnsignedFixedPointDatatype(uint32_t dataType) { return isOfCategory(dataType, kUnsignedFixed); }
bool isFixedPointDatatype(uint32_t dataType) {
  return isSignedFixedPointDatatype(dataType) || isUnsignedFixedPointDatatype(dataType);
}

const char* dataTypeToString(uint32_t dataType) {
  if (dataType == kEnumUndefined) return "ZELTO_DATATYPE_UNDEFINED";
  const DataType* t = findDataType(dataType);
  return t ? t->name : kUnknown;
}

uint32_t dataTypeFromString(const std::string& name) {
  for (const DataType& t : kDataTypes) {
    if (name == t.name) return t.code;
    for (const char* shortName : t.shortNames)
      if (shortName && name == shortName) return t.code;
  }
  return kEnumUndefined;
}

// ---- validators

uint32_t toValidDataType(uint32_t dataType) {
  const DataType* t = findDataType(dataType);
  return t && t->kept ? dataType : kEnumUndefined;
}

uint32_t toValidDefinition(uint32_t definition) { return definition <= 1 ? definition : kEnumUndefined; }

uint32_t toValidTensorMemType(uint32_t memType) { return memType <= 1 ? memType : kEnumUndefined; }

uint32_t toValidSparseLayoutType(uint32_t layoutType) { return layoutType == 0 ? layoutType : kEnumUndefined; }

uint32_t toValidQuantizationEncoding(uint32_t encoding) {
  return encoding <= 3 || encoding == 8 ? encoding : kEnumUndefined;
}

uint32_t toValidQuantizationEncodingMapping(uint32_t mapping) { return mapping <= 2 ? mapping : kEnumUndefined; }

// ---- names

const char* propertyToString(uint32_t property) { return nameOf(kProperties, property); }

const char* priorityToString(uint32_t priority) { return nameOf(kPriorities, priority); }

uint32_t priorityFromString(const std::string& name) {
  if (name == "ZELTO_PRIORITY_DEFAULT") return kPriorityNormal;
  return valueOf(kPriorities, name.c_str(), kPriorityNormal);
}

const char* tensorVersionToString(const uint32_t& version) {
  return version == kEnumUndefined ? kTensorVersionUndefined : nameOf(kTensorVersions, version);
}
uint32_t tensorVersionFromString(const char* name) { return valueOf(kTensorVersions, name, kEnumUndefined); }

const char* tensorTypeToString(const uint32_t& type) {
  return indexedNameOrUndefined(kTensorTypes, type, kTensorTypeUndefined);
}
uint32_t tensorTypeFromString(const char* name) {
  return indexedValue(kTensorTypes, kTensorTypesFromString, name, kEnumUndefined);
}

const char* tensorMemTypeToString(const uint32_t& memType) {
  if (memType == kEnumUndefined) return kTensorMemTypeUndefined;
  return memType < kTensorMemTypesToString ? kTensorMemTypes[memType] : kUnknown;
}
uint32_t tensorMemTypeFromString(const char* name) {
  return indexedValue(kTensorMemTypes, countOf(kTensorMemTypes), name, kEnumUndefined);
}

const char* tensorDataFormatToString(const uint32_t& format) { return indexedName(kTensorDataFormats, format); }
uint32_t tensorDataFormatFromString(const char* name) {
  return indexedValue(kTensorDataFormats, countOf(kTensorDataFormats), name, 0);
}

const char* sparseLayoutTypeToString(const uint32_t& layoutType) { return nameOf(kSparseLayouts, layoutType); }

const char* devicePlatformInfoVersionToString(const uint32_t& version) {
  return version == 1 ? "ZELTO_DEVICE_PLATFORM_INFO_VERSION_1" : kUnknown;
}

const char* deviceHardwareDeviceInfoVersionToString(const uint32_t& version) {
  return version == 1 ? "ZELTO_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1" : "UNKOWN";
}

const char* deviceCoreInfoVersionToString(const uint32_t& version) {
  return version == 1 ? "ZELTO_DEVICE_CORE_INFO_VERSION_1" : kUnknown;
}

const char* systemContextBinaryInfoVersionToString(const uint32_t& version) {
  return versionName(kSystemContextBinaryInfoVersions, version, "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_UNDEFINED");
}

const char* systemContextGraphInfoVersionToString(const uint32_t& version) {
  return versionName(kSystemContextGraphInfoVersions, version, "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED");
}
uint32_t systemContextGraphInfoVersionFromString(const char* name) {
  uint32_t index = indexedValue(kSystemContextGraphInfoVersions, countOf(kSystemContextGraphInfoVersions), name,
                                kEnumUndefined);
  return index == kEnumUndefined ? kEnumUndefined : index + 1;
}

const char* definitionToString(const uint32_t& definition) {
  return definition == kEnumUndefined ? "ZELTO_DEFINITION_UNDEFINED" : nameOf(kDefinitions, definition);
}
uint32_t definitionFromString(const char* name) { return valueOf(kDefinitions, name, kEnumUndefined); }

const char* quantizationEncodingToString(const uint32_t& encoding) {
  return indexedNameOrUndefined(kQuantizationEncodings, encoding, "ZELTO_QUANTIZATION_ENCODING_UNDEFINED");
}
uint32_t quantizationEncodingFromString(const char* name) {
  return indexedValue(kQuantizationEncodings, countOf(kQuantizationEncodings), name, kEnumUndefined);
}

const char* quantizationEncodingMappingToString(const uint32_t& mapping) {
  return indexedNameOrUndefined(kQuantizationEncodingMappings, mapping,
                                "ZELTO_QUANTIZATION_ENCODING_MAPPING_UNDEFINED");
}
uint32_t quantizationEncodingMappingFromString(const char* name) {
  return indexedValue(kQuantizationEncodingMappings, countOf(kQuantizationEncodingMappings), name, kEnumUndefined);
}

const char* floatEncodingToString(const uint32_t& encoding) {
  return indexedNameOrUndefined(kFloatEncodings, encoding, "ZELTO_FLOAT_ENCODING_UNDEFINED");
}
uint32_t floatEncodingFromString(const char* name) {
  return indexedValue(kFloatEncodings, countOf(kFloatEncodings), name, kEnumUndefined);
}

}  // namespace zelto
