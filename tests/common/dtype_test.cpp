/*
 * Checks the lookups from a type code to its name and to a packed info word. One table pins exact
 * results for the listed codes, a second test covers codes outside it, and a third takes the words
 * apart and compares their fields with the names.
 */
#include "dtype.h"

#include <gtest/gtest.h>

#include <string>

namespace dtype_test {
namespace {

struct Row {
  uint32_t code;
  const char* name;
  uint32_t info;
};

// Info words hold flags, code and byte size from high to low: 0x060A02 is flags 06, code 10, size
// 2. Codes 0, 11, 254 and 255 have names but an all-zero word.
constexpr Row kTable[] = {
    {0, "UNKNOWN", 0x000000},   {1, "QUInt8", 0x010101},   {2, "QUInt16", 0x010202},
    {3, "QInt16", 0x050302},    {4, "Float32", 0x060404},  {5, "Int32", 0x040504},
    {6, "QInt32", 0x050604},    {7, "QInt8", 0x050701},    {8, "Float16", 0x060802},
    {9, "Int64", 0x040908},     {10, "BFloat16", 0x060A02}, {11, "Bad_DType", 0x000000},
    {254, "Bad_DType", 0x000000}, {255, "Multi", 0x000000},
};

TEST(DType, NamesAndInfoWordsOfEveryRow) {
  for (const Row& r : kTable) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(DType_name(static_cast<DType>(r.code)), r.name);
    EXPECT_EQ(DType_info(static_cast<DType>(r.code)), r.info);
  }
}

TEST(DType, OtherCodesReadAsUnnamedOneByteQuantized) {
  // 0x10A has the low byte of BFloat16 (10), so a lookup that cut the code to eight bits would
  // fail here.
  for (uint32_t code : {12u, 13u, 100u, 200u, 253u, 256u, 0x10Au, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(DType_name(static_cast<DType>(code)), "UNKNOWN");
    EXPECT_EQ(DType_info(static_cast<DType>(code)), 0x010101u);
  }
}

TEST(DType, InfoWordFieldsFollowTheTypes) {
  // Stops at 10 because the named codes beyond it have zero words, which would fail the code-field
  // check.
  for (uint32_t code = 1; code <= 10; ++code) {
    SCOPED_TRACE(code);
    uint32_t info = DType_info(static_cast<DType>(code));
    std::string name = DType_name(static_cast<DType>(code));
    EXPECT_EQ((info >> 8) & 0xFF, code);
    EXPECT_EQ(info >> 24, 0u);
    EXPECT_EQ((info & DTYPE_FLAG_QUANTIZED) != 0, name[0] == 'Q');
    EXPECT_EQ((info & DTYPE_FLAG_FLOAT) != 0, name.find("Float") != std::string::npos);
    EXPECT_EQ((info & DTYPE_FLAG_SIGNED) != 0, name != "QUInt8" && name != "QUInt16");
  }
  EXPECT_EQ(dtype_info_size(DType_info(DType::Int64)), 8u);
  EXPECT_EQ(dtype_info_size(DType_info(DType::BFloat16)), 2u);
}

TEST(DType, EnumeratorsCarryTheirCodes) {
  static_assert(sizeof(DType) == 4);
  EXPECT_STREQ(DType_name(DType::QInt8), "QInt8");
  EXPECT_STREQ(DType_name(DType::Float16), "Float16");
  EXPECT_STREQ(DType_name(DType::Bad_DType), "Bad_DType");
  EXPECT_STREQ(DType_name(DType::Multi), "Multi");
  EXPECT_EQ(static_cast<uint32_t>(DType::BFloat16), 10u);
}

}  // namespace
}  // namespace dtype_test
