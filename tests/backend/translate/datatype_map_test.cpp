// The datatype map of the interface's codes, the datatype check and the input
// definition a tensor starts with, by tensor type.
#include "backend/translate/datatype_map.h"

#include <gtest/gtest.h>

#include "tests/support/ormand_log_capture.h"

namespace datatype_map_test {
namespace {

using namespace zelto::pexil;

TEST(DatatypeMap, EveryListedCodeAndTheUnlisted) {
  struct Case {
    uint32_t code, dtype;
    const char* line;  // verbose line, if any
  };
  // Several codes share one result, for example 0x0108, 0x0204 and 0x0508 all give kQUInt8, so the
  // map cannot be inverted. A result of 0 stands for a code without a counterpart. The two
  // unsigned 32-bit codes land on signed types, and those two conversions are the ones that log a
  // line.
  const Case cases[] = {
      {0x0008, kQInt8, nullptr},   {0x0016, kQInt16, nullptr},  {0x0032, kInt32, nullptr},
      {0x0064, kInt64, nullptr},   {0x0108, kQUInt8, nullptr},  {0x0116, kQUInt16, nullptr},
      {0x0132, kInt32, " <V> zelto_uint_32 to pexil_int32\n"},  {0x0204, kQUInt8, nullptr},
      {0x0208, kQUInt8, nullptr},  {0x0216, kFloat16, nullptr}, {0x0226, kBFloat16, nullptr},
      {0x0232, kFloat32, nullptr}, {0x0308, kQInt8, nullptr},   {0x0316, kQInt16, nullptr},
      {0x0332, kQInt32, nullptr},  {0x0408, kQUInt8, nullptr},  {0x0416, kQUInt16, nullptr},
      {0x0432, kQInt32, " <V> zelto_quint_32 to pexil_qint32\n"}, {0x0508, kQUInt8, nullptr},
      // Narrow integers, 64-bit unsigned and float, strings, undefined, unknown categories.
      {0x0002, 0, nullptr}, {0x0004, 0, nullptr}, {0x0102, 0, nullptr}, {0x0104, 0, nullptr},
      {0x0302, 0, nullptr}, {0x0304, 0, nullptr}, {0x0402, 0, nullptr}, {0x0404, 0, nullptr},
      {0x0164, 0, nullptr}, {0x0264, 0, nullptr}, {0x0608, 0, nullptr}, {0x7FFFFFFF, 0, nullptr},
      {0x0708, 0, nullptr}, {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh capture per code keeps the line count below tied to this one conversion.
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(convertZeltoDataTypeToDType(c.code), c.dtype) << std::hex << c.code;
    const auto texts = log.texts();
    if (c.line) {
      ASSERT_EQ(texts.size(), 1u) << std::hex << c.code;
      EXPECT_EQ(texts[0], c.line);
    } else {
      EXPECT_TRUE(texts.empty()) << std::hex << c.code;
    }
  }
}

TEST(DatatypeMap, ValidateRefusesWhatTheMapCannotHold) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(validateTensorDataType(0x0232), 0u);
  EXPECT_EQ(validateTensorDataType(0x0508), 0u);
  EXPECT_TRUE(log.texts().empty());
  for (uint32_t code : {0x0164u, 0x0264u, 0x0304u, 0x7FFFFFFFu}) {
    // The capture is shared by the whole loop, so it is emptied first; otherwise the second code
    // would find two lines and the size check would stop the test.
    log.clear();
    EXPECT_EQ(validateTensorDataType(code), 7004u);
    ASSERT_EQ(log.texts().size(), 1u);
    // The code is printed in decimal, so 0x0164 appears in the message as 356.
    EXPECT_EQ(log.texts()[0], " <E> tensor datatype " + std::to_string(code) + " not supported\n");
  }
}

TEST(DatatypeMap, InputDefinitionByTensorType) {
  // The two values differ from each other and from the fixed ids 0, 2 and 4, so a result shows
  // which argument it came from. Type 4 must give {77, 0}, with the constant's id as source; type
  // 0 must give {2, 3}, with the input index as output index of source 2.
  constexpr uint32_t kConst = 77, kInput = 3;
  const char* warning = " <W> Attempt to initialize ormand input definition for UNDEFINED tensor\n";
  struct Case {
    uint32_t type;
    InputDef def;
    bool warns;
  };
  const Case cases[] = {
      {0, {2, kInput}, false},  {2, {2, kInput}, false},  {8, {2, kInput}, false}, {10, {2, kInput}, false},
      {1, {0, 0}, false},       {3, {0, 0}, false},       {7, {0, 0}, false},      {9, {0, 0}, false},
      {4, {kConst, 0}, false},  {6, {kConst, 0}, false},  {5, {4, 0}, false},      {11, {0, 0}, true},
      {12, {0, 0}, true},       {13, {0, 0}, true},       {0x7FFFFFFF, {0, 0}, true}, {14, {0, 0}, true},
  };
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(getOrmandInputDefinition(c.type, kConst, kInput), c.def) << c.type;
    // Counting the exact line also proves that the known types stay silent and that an undefined
    // type warns once, not repeatedly.
    EXPECT_EQ(log.count(warning), c.warns ? 1u : 0u) << c.type;
  }
}

}  // namespace
}  // namespace datatype_map_test
