#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "socinfo/api_enum_names.h"

namespace api_enum_names_test {
namespace {

using namespace zelto;

constexpr uint32_t U = 0x7FFFFFFF;

// The data-type table: code, name, short names, element size, whole bytes,
// bits, kept by toValidDataType, the predicate that is true.
struct DataTypeRow {
  uint32_t code;
  const char* name;
  std::vector<const char*> shortNames;
  float size;
  uint32_t bytes;
  uint32_t bits;
  bool kept;
  const char* predicate;
};

const std::vector<DataTypeRow>& dataTypeRows() {
  static const std::vector<DataTypeRow> rows = {
    {0x0002, "ZELTO_DATATYPE_INT_2", {"int2"}, 0.25, 1, 2, false, "signed integer"},
    {0x0004, "ZELTO_DATATYPE_INT_4", {"int4"}, 0.5, 1, 4, false, "signed integer"},
    {0x0008, "ZELTO_DATATYPE_INT_8", {"int8"}, 1, 1, 8, true, "signed integer"},
    {0x0016, "ZELTO_DATATYPE_INT_16", {"int16"}, 2, 2, 16, true, "signed integer"},
    {0x0032, "ZELTO_DATATYPE_INT_32", {"int32", "int"}, 4, 4, 32, true, "signed integer"},
    {0x0064, "ZELTO_DATATYPE_INT_64", {"int64"}, 8, 8, 64, true, "signed integer"},
    {0x0102, "ZELTO_DATATYPE_UINT_2", {"uint2"}, 0.25, 1, 2, false, "unsigned integer"},
    {0x0104, "ZELTO_DATATYPE_UINT_4", {"uint4"}, 0.5, 1, 4, false, "unsigned integer"},
    {0x0108, "ZELTO_DATATYPE_UINT_8", {"uint8"}, 1, 1, 8, true, "unsigned integer"},
    {0x0116, "ZELTO_DATATYPE_UINT_16", {"uint16"}, 2, 2, 16, true, "unsigned integer"},
    {0x0132, "ZELTO_DATATYPE_UINT_32", {"uint32", "uint"}, 4, 4, 32, true, "unsigned integer"},
    {0x0164, "ZELTO_DATATYPE_UINT_64", {"uint64"}, 8, 8, 64, true, "unsigned integer"},
    {0x0204, "ZELTO_DATATYPE_FLOAT_4", {"float4", "float4e2m1"}, 0.5, 1, 4, false, "none"},
    {0x0208, "ZELTO_DATATYPE_FLOAT_8", {"float8"}, 1, 1, 8, false, "none"},
    {0x0216, "ZELTO_DATATYPE_FLOAT_16", {"float16"}, 2, 2, 16, true, "float"},
    {0x0226, "ZELTO_DATATYPE_BFLOAT_16", {"bfloat16", "bfloat"}, 2, 2, 16, true, "float"},
    {0x0232, "ZELTO_DATATYPE_FLOAT_32", {"float32", "float"}, 4, 4, 32, true, "float"},
    {0x0264, "ZELTO_DATATYPE_FLOAT_64", {"float64", "double"}, 8, 8, 64, true, "float"},
    {0x0302, "ZELTO_DATATYPE_SFIXED_POINT_2", {"sfixed2"}, 0.25, 1, 2, false, "signed fixed point"},
    {0x0304, "ZELTO_DATATYPE_SFIXED_POINT_4", {"sfixed4"}, 0.5, 1, 4, true, "signed fixed point"},
    {0x0308, "ZELTO_DATATYPE_SFIXED_POINT_8", {"sfixed8"}, 1, 1, 8, true, "signed fixed point"},
    {0x0316, "ZELTO_DATATYPE_SFIXED_POINT_16", {"sfixed16"}, 2, 2, 16, true, "signed fixed point"},
    {0x0332, "ZELTO_DATATYPE_SFIXED_POINT_32", {"sfixed32"}, 4, 4, 32, true, "signed fixed point"},
    {0x0402, "ZELTO_DATATYPE_UFIXED_POINT_2", {"ufixed2"}, 0.25, 1, 2, false, "unsigned fixed point"},
    {0x0404, "ZELTO_DATATYPE_UFIXED_POINT_4", {"ufixed4"}, 0.5, 1, 4, true, "unsigned fixed point"},
    {0x0408, "ZELTO_DATATYPE_UFIXED_POINT_8", {"ufixed8"}, 1, 1, 8, true, "unsigned fixed point"},
    {0x0416, "ZELTO_DATATYPE_UFIXED_POINT_16", {"ufixed16"}, 2, 2, 16, true, "unsigned fixed point"},
    {0x0432, "ZELTO_DATATYPE_UFIXED_POINT_32", {"ufixed32"}, 4, 4, 32, true, "unsigned fixed point"},
    {0x0508, "ZELTO_DATATYPE_BOOL_8", {"bool"}, 1, 1, 8, true, "none"},
    {0x0608, "ZELTO_DATATYPE_STRING", {"string"}, 0, 0, 0, true, "none"},
    {0x7FFFFFFF, "ZELTO_DATATYPE_UNDEFINED", {}, 0, 0, 0, true, "none"},

  };
  return rows;
}

std::string predicatesOf(uint32_t code) {
  std::string p;
  if (isSignedIntegerDatatype(code)) p += "signed integer;";
  if (isUnsignedIntegerDatatype(code)) p += "unsigned integer;";
  if (isFloatDatatype(code)) p += "float;";
  if (isSignedFixedPointDatatype(code)) p += "signed fixed point;";
  if (isUnsignedFixedPointDatatype(code)) p += "unsigned fixed point;";
  return p;
}

TEST(DataTypes, EveryRowOfTheTable) {
  for (const DataTypeRow& r : dataTypeRows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(getDataTypeElementSize(r.code), r.size);
    EXPECT_EQ(getDataTypeByteSize(r.code), r.bytes);
    EXPECT_EQ(getDataTypeBitWidth(r.code), r.bits);
    EXPECT_EQ(toValidDataType(r.code), r.kept ? r.code : U);
    EXPECT_STREQ(dataTypeToString(r.code), r.name);
    std::string predicate = r.predicate;
    EXPECT_EQ(predicatesOf(r.code), predicate == "none" ? "" : predicate + ";");
    bool integer = predicate == "signed integer" || predicate == "unsigned integer";
    bool fixed = predicate == "signed fixed point" || predicate == "unsigned fixed point";
    EXPECT_EQ(isIntegerDatatype(r.code), integer);
    EXPECT_EQ(isFixedPointDatatype(r.code), fixed);
    if (r.code != U) {
      EXPECT_EQ(dataTypeFromString(r.name), r.code);
    }
    for (const char* s : r.shortNames) EXPECT_EQ(dataTypeFromString(s), r.code) << s;
  }
}

TEST(DataTypes, KeptSetHas22Codes) {
  int kept = 0;
  for (uint32_t code = 0; code < 0x800; ++code) kept += toValidDataType(code) == code;
  EXPECT_EQ(kept, 22);
}

TEST(DataTypes, CodesOutsideTheTableAreNoType) {
  // A width code the category does not list, a category above 6, a shifted code.
  for (uint32_t code : {0x0202u, 0x0364u, 0x0464u, 0x0502u, 0x0516u, 0x0604u, 0x0708u, 0x0000u, 0x0010u,
                        0x10008u, 0xFFFFFFFFu, 0x7FFFFFFEu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(getDataTypeElementSize(code), 0.0f);
    EXPECT_EQ(getDataTypeByteSize(code), 0u);
    EXPECT_EQ(getDataTypeBitWidth(code), 0u);
    EXPECT_EQ(getDataTypeDataSize(code, 100), 0u);
    EXPECT_STREQ(dataTypeToString(code), "UNKNOWN");
    EXPECT_EQ(toValidDataType(code), U);
    EXPECT_EQ(predicatesOf(code), "");
  }
}

TEST(DataTypes, NamesThatAreNotAccepted) {
  for (const char* name : {"ZELTO_DATATYPE_UNDEFINED", "INT8", "int8 ", " int8", "", "Float", "int 8", "UNKNOWN"})
    EXPECT_EQ(dataTypeFromString(name), U) << "'" << name << "'";
}

// Sizes of tensor data are exact in integer arithmetic for any element count;
// a float product rounds below the true size above 2^24 elements.
TEST(DataTypes, DataSizeIsExactForAnyElementCount) {
  EXPECT_EQ(getDataTypeDataSize(0x0004, 3), 2u);
  EXPECT_EQ(getDataTypeDataSize(0x0004, 15), 8u);
  EXPECT_EQ(getDataTypeDataSize(0x0002, 5), 2u);
  EXPECT_EQ(getDataTypeDataSize(0x0032, 0), 0u);
  EXPECT_EQ(getDataTypeDataSize(0x0608, 1000), 0u);
  EXPECT_EQ(getDataTypeDataSize(U, 1000), 0u);
  const uint64_t big = (1ull << 24) + 1;
  EXPECT_EQ(getDataTypeDataSize(0x0008, big), big);
  EXPECT_LT(static_cast<uint64_t>(std::ceil(static_cast<float>(big) * getDataTypeElementSize(0x0008))), big);
  EXPECT_EQ(getDataTypeDataSize(0x0104, 0xFFFFFFFFull), 0x80000000ull);
  EXPECT_EQ(getDataTypeDataSize(0x0064, 0xFFFFFFFFull), 0xFFFFFFFFull * 8);
  EXPECT_EQ(getDataTypeDataSize(0x0302, (1ull << 62) + 1), (1ull << 60) + 1);
  EXPECT_EQ(getDataTypeDataSize(0x0064, UINT64_MAX), UINT64_MAX);  // saturates
}

TEST(Validators, KeptSets) {
  struct Case {
    uint32_t (*fn)(uint32_t);
    const char* name;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {toValidDefinition, "definition", {0, 1}},
      {toValidTensorMemType, "memory type", {0, 1}},
      {toValidSparseLayoutType, "sparse layout", {0}},
      {toValidQuantizationEncoding, "quantization encoding", {0, 1, 2, 3, 8}},
      {toValidQuantizationEncodingMapping, "mapping", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    for (uint32_t v = 0; v < 64; ++v) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), v) != c.kept.end();
      EXPECT_EQ(c.fn(v), kept ? v : U) << c.name << " " << v;
    }
    EXPECT_EQ(c.fn(U), U) << c.name;
    EXPECT_EQ(c.fn(0xFFFFFFFFu), U) << c.name;
  }
}

TEST(Names, Properties) {
  struct Group {
    uint32_t first;
    std::vector<const char*> names;  // from `first` upwards; null: no name
  };
  const Group groups[] = {
      {1, {"ZELTO_PROPERTY_GROUP_CORE"}},
      {101,
       {"ZELTO_PROPERTY_GROUP_BACKEND", nullptr, nullptr, nullptr, "ZELTO_PROPERTY_BACKEND_SUPPORT_OP_PACKAGE",
        "ZELTO_PROPERTY_BACKEND_SUPPORT_PLATFORM_OPTIONS", "ZELTO_PROPERTY_BACKEND_SUPPORT_COMPOSITION"}},
      {201,
       {"ZELTO_PROPERTY_GROUP_CONTEXT", "ZELTO_PROPERTY_CONTEXT_SUPPORT_CACHING", nullptr, nullptr,
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION", "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_ENABLE_GRAPHS",
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_MEMORY_LIMIT_HINT",
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_PERSISTENT_BINARY",
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_CONFIG_BINARY_COMPATIBILITY_TYPE",
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_VALIDATE_BINARY",
        "ZELTO_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_SIGNALS"}},
      {301,
       {"ZELTO_PROPERTY_GROUP_GRAPH",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_CONFIG",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_SIGNALS",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_ASYNC_EXECUTION",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_NULL_INPUTS",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_PRIORITY_CONTROL",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_FINALIZE_SIGNAL",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_SIGNAL",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_ASYNC_SIGNAL",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_CONTINUOUS_PROFILING",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_BATCH_MULTIPLE",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_EXECUTE_PER_API_PROFILING",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_SUBGRAPH",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_PROFILING_STATE",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_SET_PROFILING_NUM_EXECUTIONS",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_BIND_MEM_HANDLES",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_POPULATE_CLIENT_BUFS",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_FINALIZE_DESERIALIZED_GRAPH",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_CUSTOM_PROPERTY",
        "ZELTO_PROPERTY_GRAPH_SUPPORT_EARLY_TERMINATION",
        nullptr,
        nullptr,
        "ZELTO_PROPERTY_GRAPH_SUPPORT_GRAPH_VALIDATION"}},
      {401,
       {"ZELTO_PROPERTY_GROUP_OP_PACKAGE", "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_VALIDATION",
        "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_OP_IMPLS", "ZELTO_PROPERTY_OP_PACKAGE_SUPPORTS_DUPLICATE_NAMES"}},
      {501,
       {"ZELTO_PROPERTY_GROUP_TENSOR", "ZELTO_PROPERTY_TENSOR_SUPPORT_MEMHANDLE_TYPE",
        "ZELTO_PROPERTY_TENSOR_SUPPORT_CONTEXT_TENSORS", "ZELTO_PROPERTY_TENSOR_SUPPORT_DYNAMIC_DIMENSIONS",
        "ZELTO_PROPERTY_TENSOR_SUPPORT_SPARSITY"}},
      {1001, {"ZELTO_PROPERTY_GROUP_ERROR", "ZELTO_PROPERTY_ERROR_GET_VERBOSE_MESSAGE"}},
      {1101,
       {"ZELTO_PROPERTY_GROUP_MEMORY", "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_ION",
        "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_CUSTOM", "ZELTO_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_DMA_BUF"}},
      {1201,
       {"ZELTO_PROPERTY_GROUP_SIGNAL", "ZELTO_PROPERTY_SIGNAL_SUPPORT_ABORT", "ZELTO_PROPERTY_SIGNAL_SUPPORT_TIMEOUT"}},
      {1301, {"ZELTO_PROPERTY_GROUP_LOG", "ZELTO_PROPERTY_LOG_SUPPORTS_DEFAULT_STREAM"}},
      {1401,
       {"ZELTO_PROPERTY_GROUP_PROFILE", "ZELTO_PROPERTY_PROFILE_SUPPORT_CUSTOM_CONFIG",
        "ZELTO_PROPERTY_PROFILE_SUPPORT_MAX_EVENTS_CONFIG", "ZELTO_PROPERTY_PROFILE_SUPPORTS_EXTENDED_EVENT",
        "ZELTO_PROPERTY_PROFILE_SUPPORT_OPTRACE_CONFIG"}},
      {1501, {"ZELTO_PROPERTY_GROUP_DEVICE", "ZELTO_PROPERTY_DEVICE_SUPPORT_INFRASTRUCTURE"}},
      {2001, {"ZELTO_PROPERTY_GROUP_CUSTOM"}},
  };
  std::map<uint32_t, const char*> named;
  for (const Group& g : groups)
    for (size_t i = 0; i < g.names.size(); ++i)
      if (g.names[i]) named[g.first + static_cast<uint32_t>(i)] = g.names[i];
  for (uint32_t key = 0; key <= 2100; ++key) {
    auto it = named.find(key);
    EXPECT_STREQ(propertyToString(key), it == named.end() ? "UNKNOWN" : it->second) << key;
  }
  EXPECT_STREQ(propertyToString(U), "UNKNOWN");
}

TEST(Names, Priorities) {
  const std::pair<uint32_t, const char*> priorities[] = {
      {0, "ZELTO_PRIORITY_LOW"},         {50, "ZELTO_PRIORITY_NORMAL_LOW"},    {100, "ZELTO_PRIORITY_NORMAL"},
      {150, "ZELTO_PRIORITY_NORMAL_HIGH"}, {200, "ZELTO_PRIORITY_HIGH"},       {300, "ZELTO_PRIORITY_HIGH_PLUS"},
      {400, "ZELTO_PRIORITY_CRITICAL"},  {500, "ZELTO_PRIORITY_CRITICAL_PLUS"}, {U, "ZELTO_PRIORITY_UNDEFINED"},
  };
  for (const auto& [value, name] : priorities) {
    EXPECT_STREQ(priorityToString(value), name);
    EXPECT_EQ(priorityFromString(name), value) << name;
  }
  EXPECT_EQ(priorityFromString("ZELTO_PRIORITY_DEFAULT"), 100u);
  EXPECT_EQ(priorityFromString(""), 100u);
  EXPECT_EQ(priorityFromString("ZELTO_PRIORITY_low"), 100u);
  EXPECT_STREQ(priorityToString(250), "UNKNOWN");
  EXPECT_STREQ(priorityToString(1), "UNKNOWN");
}

// An enumeration with both conversions: every value with a name, the values
// that have none, the names the way back accepts and its answer otherwise.
struct Enumeration {
  const char* label;
  const char* (*toString)(const uint32_t&);
  uint32_t (*fromString)(const char*);
  std::vector<std::pair<uint32_t, const char*>> named;  // value to name
  std::vector<uint32_t> backFrom;                        // values whose name converts back
  uint32_t otherName;                                    // answer for any other text
  std::vector<uint32_t> unnamed;
  const char* fallback;
};

const char* kTensorTypeNames[] = {
    "ZELTO_TENSOR_TYPE_APP_WRITE",           "ZELTO_TENSOR_TYPE_APP_READ",
    "ZELTO_TENSOR_TYPE_APP_READWRITE",       "ZELTO_TENSOR_TYPE_NATIVE",
    "ZELTO_TENSOR_TYPE_STATIC",              "ZELTO_TENSOR_TYPE_NULL",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_STATIC",   "ZELTO_TENSOR_TYPE_UPDATEABLE_NATIVE",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_WRITE", "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_READ",
    "ZELTO_TENSOR_TYPE_UPDATEABLE_APP_READWRITE", "ZELTO_TENSOR_TYPE_OPTIONAL_APP_WRITE",
    "ZELTO_TENSOR_TYPE_OPTIONAL_APP_READ",   "ZELTO_TENSOR_TYPE_OPTIONAL_APP_READWRITE",
};

const char* kDataFormatNames[] = {
    "ZELTO_TENSOR_DATA_FORMAT_FLAT_BUFFER",
    "ZELTO_TENSOR_DATA_FORMAT_SPARSE",
    nullptr,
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

const char* kEncodingNames[] = {
    "ZELTO_QUANTIZATION_ENCODING_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BW_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET",
    "ZELTO_QUANTIZATION_ENCODING_BLOCK",
    "ZELTO_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION",
    "ZELTO_QUANTIZATION_ENCODING_VECTOR",
    nullptr,
    "ZELTO_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_BLOCK_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_BLOCKWISE_EXPANSION_MAPPED",
    "ZELTO_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK",
    "ZELTO_QUANTIZATION_ENCODING_MICROSCALING",
};

template <size_t N>
std::vector<std::pair<uint32_t, const char*>> indexed(const char* const (&names)[N]) {
  std::vector<std::pair<uint32_t, const char*>> out;
  for (size_t i = 0; i < N; ++i)
    if (names[i]) out.emplace_back(static_cast<uint32_t>(i), names[i]);
  return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t v = from; v <= to; ++v) out.push_back(v);
  return out;
}

std::vector<uint32_t> without(std::vector<uint32_t> v, uint32_t gap) {
  v.erase(std::remove(v.begin(), v.end(), gap), v.end());
  return v;
}

TEST(Names, EnumerationsWithBothConversions) {
  auto types = indexed(kTensorTypeNames);
  types.emplace_back(U, "ZELTO_TENSOR_TYPE_UNDEFINED");
  auto encodings = indexed(kEncodingNames);
  encodings.emplace_back(U, "ZELTO_QUANTIZATION_ENCODING_UNDEFINED");
  const Enumeration enums[] = {
      {"tensor version", tensorVersionToString, tensorVersionFromString,
       {{1, "ZELTO_TENSOR_VERSION_1"}, {2, "ZELTO_TENSOR_VERSION_2"}, {U, "ZELTO_TENSOR_VERSION_UNDEFINED"}},
       {1, 2}, U, {0, 3}, "UNKNOWN"},
      {"tensor type", tensorTypeToString, tensorTypeFromString, types, range(0, 10), U, {14, 100}, "UNKNOWN"},
      {"tensor memory type", tensorMemTypeToString, tensorMemTypeFromString,
       {{0, "ZELTO_TENSORMEMTYPE_RAW"}, {1, "ZELTO_TENSORMEMTYPE_MEMHANDLE"}, {U, "ZELTO_TENSORMEMTYPE_UNDEFINED"}},
       {0, 1}, U, {2, 3}, "UNKNOWN"},
      {"tensor data format", tensorDataFormatToString, tensorDataFormatFromString, indexed(kDataFormatNames),
       without(range(0, 36), 2), 0, {2, 37, U}, "UNKNOWN"},
      {"system context graph-information version", systemContextGraphInfoVersionToString,
       systemContextGraphInfoVersionFromString,
       {{1, "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1"},
        {2, "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2"},
        {3, "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3"},
        {U, "ZELTO_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED"}},
       {1, 2, 3}, U, {0, 4}, "UNKNOWN"},
      {"encoding definition", definitionToString, definitionFromString,
       {{0, "ZELTO_DEFINITION_IMPL_GENERATED"}, {1, "ZELTO_DEFINITION_DEFINED"}, {U, "ZELTO_DEFINITION_UNDEFINED"}},
       {0, 1}, U, {2}, "UNKNOWN"},
      {"quantization encoding", quantizationEncodingToString, quantizationEncodingFromString, encodings,
       without(range(0, 12), 7), U, {7, 13}, "UNKNOWN"},
      {"quantization-encoding mapping", quantizationEncodingMappingToString, quantizationEncodingMappingFromString,
       {{0, "ZELTO_QUANTIZATION_ENCODING_MAPPING_STANDARD_SYMMETRIC"},
        {1, "ZELTO_QUANTIZATION_ENCODING_MAPPING_ASYMMETRIC_PLUS_ONE"},
        {2, "ZELTO_QUANTIZATION_ENCODING_MAPPING_LINEAR_SYMMETRIC_EXCLUDE_ZERO"},
        {U, "ZELTO_QUANTIZATION_ENCODING_MAPPING_UNDEFINED"}},
       {0, 1, 2}, U, {3}, "UNKNOWN"},
      {"float encoding", floatEncodingToString, floatEncodingFromString,
       {{0, "ZELTO_FLOAT_ENCODING_MXFP8_E5M2"},
        {1, "ZELTO_FLOAT_ENCODING_MXFP8_E4M3"},
        {2, "ZELTO_FLOAT_ENCODING_MXFP6_E3M2"},
        {3, "ZELTO_FLOAT_ENCODING_MXFP6_E2M3"},
        {4, "ZELTO_FLOAT_ENCODING_MXFP4_E2M1"},
        {U, "ZELTO_FLOAT_ENCODING_UNDEFINED"}},
       {0, 1, 2, 3, 4}, U, {5}, "UNKNOWN"},
  };
  for (const Enumeration& e : enums) {
    SCOPED_TRACE(e.label);
    for (const auto& [value, name] : e.named) {
      EXPECT_STREQ(e.toString(value), name) << value;
      bool back = std::find(e.backFrom.begin(), e.backFrom.end(), value) != e.backFrom.end();
      EXPECT_EQ(e.fromString(name), back ? value : e.otherName) << name;
    }
    for (uint32_t value : e.unnamed) EXPECT_STREQ(e.toString(value), e.fallback) << value;
    for (const char* text : {"", "UNKNOWN", "garbage", "zelto_tensor_version_1"})
      EXPECT_EQ(e.fromString(text), e.otherName) << text;
  }
  // Names accepted only on the way back.
  EXPECT_EQ(tensorMemTypeFromString("ZELTO_TENSORMEMTYPE_RETRIEVE_RAW"), 2u);
  EXPECT_EQ(tensorTypeFromString("ZELTO_TENSOR_TYPE_OPTIONAL_APP_READ"), U);
}

TEST(Names, EnumerationsWithoutAWayBack) {
  struct Case {
    const char* (*toString)(const uint32_t&);
    std::vector<std::pair<uint32_t, const char*>> named;
    std::vector<uint32_t> unnamed;
    const char* fallback;
  };
  const Case cases[] = {
      {sparseLayoutTypeToString,
       {{0, "ZELTO_SPARSE_LAYOUT_HYBRID_COO"}, {U, "ZELTO_SPARSE_LAYOUT_UNDEFINED"}},
       {1, 2},
       "UNKNOWN"},
      {devicePlatformInfoVersionToString, {{1, "ZELTO_DEVICE_PLATFORM_INFO_VERSION_1"}}, {0, 2, U}, "UNKNOWN"},
      {deviceHardwareDeviceInfoVersionToString,
       {{1, "ZELTO_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1"}},
       {0, 2, U},
       "UNKOWN"},
      {deviceCoreInfoVersionToString, {{1, "ZELTO_DEVICE_CORE_INFO_VERSION_1"}}, {0, 2, U}, "UNKNOWN"},
      {systemContextBinaryInfoVersionToString,
       {{1, "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1"},
        {2, "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2"},
        {3, "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3"},
        {U, "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_UNDEFINED"}},
       {0, 4},
       "UNKNOWN"},
  };
  for (const Case& c : cases) {
    for (const auto& [value, name] : c.named) EXPECT_STREQ(c.toString(value), name);
    for (uint32_t value : c.unnamed) EXPECT_STREQ(c.toString(value), c.fallback) << value;
  }
}

// Names are static: the same pointer at every call.
TEST(Names, AreStatic) {
  EXPECT_EQ(dataTypeToString(0x0008), dataTypeToString(0x0008));
  EXPECT_EQ(tensorTypeToString(3), tensorTypeToString(3));
}

}  // namespace
}  // namespace api_enum_names_test
