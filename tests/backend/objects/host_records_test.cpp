/*
 * Checks the plain records the host passes in and the objects built around them: reading an
 * operation config, stepping through tensor descriptors, a tensor's defaults and type predicates,
 * and a graph's tables keyed by id. The tests share no state; each builds its own records and
 * changes single fields to see which of them decides the answer.
 */
#include "backend/objects/host_records.h"

#include <gtest/gtest.h>

#include "backend/objects/pexil_graph.h"

namespace host_records_test {
namespace {

using zelto::OpConfig;
using zelto::OpConfigView;
using zelto::ZeltoTensor;
using zelto::opTensorAt;
using zelto::readOpConfig;
using zelto::tensorHasDynamicDimensions;
constexpr uint32_t kUndefined = zelto::kTensorUndefined;

TEST(HostRecords, OnlyVersion1IsRead) {
  ZeltoTensor ts[2] = {};
  OpConfig c{1, "n", nullptr, "Conv2d", 0, nullptr, 2, ts, 0, nullptr};
  OpConfigView v = readOpConfig(c);
  // A null package name reads as an empty string, so users of the view can compare it without a
  // null check.
  EXPECT_STREQ(v.packageName, "");
  EXPECT_STREQ(v.typeName, "Conv2d");
  EXPECT_EQ(v.numOfInputs, 2u);
  c.version = 2;
  v = readOpConfig(c);
  // The fields of c are still filled in; the version alone makes the whole view come back empty.
  EXPECT_STREQ(v.typeName, "");
  EXPECT_EQ(v.numOfInputs, 0u);
  EXPECT_EQ(v.inputTensors, nullptr);
}

TEST(HostRecords, DescriptorArraysStepByTheVersion2Size) {
  ZeltoTensor ts[3] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    ts[i].version = zelto::kTensorVersion1;
    ts[i].id = 10 + i;
  }
  EXPECT_EQ(opTensorAt(ts, 2)->id, 12u);
  // The elements are marked version 1, yet the step stays 92 bytes, so index 2 lies at byte 184.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(opTensorAt(ts, 1)) - reinterpret_cast<uint8_t*>(ts), 92);
}

TEST(HostRecords, DefaultTensorAndDynamicDimensions) {
  zelto::pexil::object::PexilTensor t;
  const ZeltoTensor& d = t.descriptor();
  EXPECT_EQ(d.version, 2u);
  EXPECT_STREQ(d.name, "defaultTensor");
  EXPECT_EQ(d.type, kUndefined);
  EXPECT_EQ(d.dataType, kUndefined);
  EXPECT_EQ(d.sparseType, kUndefined);
  EXPECT_FALSE(t.hasInputDef());
  EXPECT_THROW(t.getInputDef(), std::bad_optional_access);
  uint8_t dyn[2] = {0, 1};
  // The descriptor keeps this raw pointer, which is why the later write to dyn[1] takes effect
  // without setting it again.
  t.descriptor().isDynamicDimensions = dyn;
  t.descriptor().rank = 2;
  t.descriptor().type = 1;
  EXPECT_TRUE(tensorHasDynamicDimensions(t.descriptor()));
  // Same flags as before, so the type alone turns the answer to false; the next check does the
  // reverse, with type 0 and no flag set.
  t.descriptor().type = 3;
  EXPECT_FALSE(tensorHasDynamicDimensions(t.descriptor()));
  t.descriptor().type = 0;
  dyn[1] = 0;
  EXPECT_FALSE(tensorHasDynamicDimensions(t.descriptor()));
  for (uint32_t type : {6u, 7u, 8u}) {
    t.descriptor().type = type;
    EXPECT_TRUE(t.isUpdateableType());
  }
  t.descriptor().type = 9;
  EXPECT_FALSE(t.isUpdateableType());
}

TEST(HostRecords, GraphTensorTableAndConstData) {
  zelto::pexil::object::PexilGraph g("g", 0, 0);
  g.tensorTable()[4] = std::make_unique<zelto::pexil::object::PexilTensor>();
  EXPECT_NE(g.findTensor(4), nullptr);
  // Erasing an id that isn't in the table does nothing.
  g.eraseTensor(5);
  g.eraseTensor(4);
  EXPECT_EQ(g.findTensor(4), nullptr);
  g.recordConstData(1, 8, 0, "a", 1);
  // A second record under id 1 replaces the first, both size and name.
  g.recordConstData(1, 16, 0, "b", 1);
  EXPECT_EQ(g.constData().at(1).dataSize, 16u);
  EXPECT_EQ(g.constData().at(1).name, "b");
  EXPECT_EQ(g.values.value8, -1);
}

}  // namespace
}  // namespace host_records_test
