// Refused A16W16 ops, default biases of the default package's bias ops, the
// shared default scale constants and the zero index constant.
#include "backend/translate/op_checks.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/oppackage/op_package_manager.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace op_checks_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreRecorder;

// The tensor keeps a pointer into dims, which is why dims is taken by non-const reference: the
// vector must outlive the tensor and must not be resized while the tensor is in use.
ZeltoTensor t(uint32_t id, uint32_t type, uint32_t dataType, std::vector<uint32_t>& dims) {
  ZeltoTensor x{};
  x.version = 2;
  x.id = id;
  x.type = type;
  x.dataType = dataType;
  x.rank = static_cast<uint32_t>(dims.size());
  x.dimensions = dims.data();
  return x;
}

// The config points into both tensor vectors, so the same lifetime rule holds for them. An empty
// vector becomes a null pointer with count 0.
zelto::OpConfig op(const char* pkg, const char* type, std::vector<ZeltoTensor>& in, std::vector<ZeltoTensor>& out) {
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "n";
  c.packageName = pkg;
  c.typeName = type;
  c.numOfInputs = static_cast<uint32_t>(in.size());
  c.inputTensors = in.empty() ? nullptr : in.data();
  c.numOfOutputs = static_cast<uint32_t>(out.size());
  c.outputTensors = out.empty() ? nullptr : out.data();
  return c;
}

// Both inputs start as 16-bit fixed-point codes, 0x0416 and 0x0316. Architecture 72 is still
// refused and 73 is the first accepted. The op type must match a listed name in full, as Conv2dFoo
// passes on 69.
TEST(OpChecks, A16W16RefusedUpToV72) {
  std::vector<uint32_t> d = {1, 4};
  std::vector<ZeltoTensor> in = {t(1, 3, 0x0416, d), t(2, 4, 0x0316, d)}, out;
  zelto::OpConfig c = op("morv.nnops", "Conv2d", in, out);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(checkOpSupport("Conv2d", c, 69), 6005u);
  EXPECT_TRUE(log.contains(" <E> Op Conv2d does not support A16W16 for dsp arch v69\n"));
  EXPECT_EQ(checkOpSupport("Conv2d", c, 72), 6005u);
  EXPECT_EQ(checkOpSupport("Conv2d", c, 73), 0u);
  EXPECT_EQ(checkOpSupport("Conv2dFoo", c, 69), 0u);
  // An 8-bit second input is enough to lift the refusal, since the check needs 16 bits on both
  // sides.
  in[1].dataType = 0x0308;
  EXPECT_EQ(checkOpSupport("MatMul", c, 69), 0u);
  // The version is checked before the tensors count: the same 8-bit inputs that just passed are
  // now refused.
  c.version = 2;
  EXPECT_EQ(checkOpSupport("MatMul", c, 69), 6005u);
  EXPECT_TRUE(log.contains(" <E> Missing inputs or unsupported version in op config for MatMul\n"));
  c.version = 1;
  c.numOfInputs = 1;  // no weight to compare
  EXPECT_EQ(checkOpSupport("MatMul", c, 69), 6005u);
}

TEST(OpChecks, WhichOpsNeedADefaultBias) {
  std::vector<uint32_t> d = {1, 4};
  struct Case {
    const char* pkg;
    const char* type;
    std::vector<uint32_t> inputTypes;
    bool expect;
  };
  // A type 5 input in the bias position counts as missing, while a real constant there does not.
  // BboxTransform expects its bias one place later, so three real inputs are needed before one is
  // added. The op type matches as a substring (MyConv2dX) but the package name has to be equal
  // (morv.nnopsX fails).
  const std::vector<Case> cases = {
      {"morv.nnops", "FullyConnected", {3, 4}, true},  {"morv.nnops", "Conv2d", {3, 4, 5}, true},
      {"morv.nnops", "Conv2d", {3, 4, 4}, false},      {"morv.nnops", "BboxTransform", {3, 4}, false},
      {"morv.nnops", "BboxTransform", {3, 4, 4}, true}, {"my.pkg", "Conv2d", {3, 4}, false},
      {"morv.nnops", "Relu", {3, 4}, false},           {"morv.nnops", "MyConv2dX", {3, 4}, true},
      {"morv.nnopsX", "Conv2d", {3, 4}, false},
  };
  for (const Case& c : cases) {
    std::vector<ZeltoTensor> in, out;
    for (uint32_t type : c.inputTypes) in.push_back(t(1, type, 0x0232, d));
    EXPECT_EQ(needsDefaultBias(op(c.pkg, c.type, in, out)), c.expect) << c.pkg << " " << c.type;
  }
  EXPECT_TRUE(isBiasOpType("LayerNorm"));
  EXPECT_FALSE(isBiasOpType("conv2d"));
}

TEST(OpChecks, FullyConnectedBiasTakesTheWeightsFirstDimension) {
  // The two data types cover both bias types: float inputs give a float bias, and fixed-point
  // inputs give a kQInt32 one.
  for (uint32_t dataType : {0x0232u, 0x0408u}) {
    CoreRecorder core;
    object::PexilGraph g("g", 0x10, 0);
    std::vector<uint32_t> dd = {1, 64}, wd = {10, 64}, od = {1, 10};
    std::vector<ZeltoTensor> in = {t(1, 3, dataType, dd), t(2, 4, dataType, wd)}, out = {t(3, 1, dataType, od)};
    zelto::OpConfig c = op("morv.nnops", "FullyConnected", in, out);
    zelto::OpConfig work = c;
    std::vector<ZeltoTensor> scratch(2);
    ZeltoTensor* s = scratch.data();
    std::vector<InputDef> extra;
    ASSERT_EQ(appendDefaultBias(&CoreRecorder::appendConst, 1, g, extra, c, work, s), 0u);
    ASSERT_EQ(core.calls.size(), 1u);
    ASSERT_EQ(extra, (std::vector<InputDef>{{core.calls[0].id, 0}}));
    EXPECT_EQ(core.calls[0].as<uint32_t>(), std::vector<uint32_t>(10, 0));
    const auto& def = core.calls[0].outputs[0];
    // The bias has one dimension, stored in the last of the four sizes. Its length 10 comes from
    // the weight's first dimension, {10, 64}, not from the 64 input features.
    EXPECT_EQ(def.max_sizes[3], 10u);
    EXPECT_EQ(def.elementType, dataType == 0x0232 ? kFloat32 : kQInt32);
    EXPECT_EQ(def.stepsize, 1.0f);
    EXPECT_EQ(def.zero_offset, 0);
    EXPECT_EQ(g.constData().at(core.calls[0].id).name, "FullyConnected__synthetic_default_bias__");
    EXPECT_EQ(work.numOfInputs, 2u);
    // With no NULL input to drop, the working config keeps pointing at the caller's tensors and
    // the scratch array is left out.
    EXPECT_EQ(work.inputTensors, in.data());
  }
}

TEST(OpChecks, NullBiasIsDroppedAndReplaced) {
  CoreRecorder core;
  object::PexilGraph g("g", 0x10, 0);
  // An empty record under the NULL bias's id makes its removal from the graph observable below.
  g.tensorTable()[7] = std::make_unique<object::PexilTensor>();
  std::vector<uint32_t> dd = {1, 8, 8, 3}, wd = {3, 3, 3, 16}, bd = {16}, od = {1, 8, 8, 16};
  std::vector<ZeltoTensor> in = {t(5, 3, 0x0408, dd), t(6, 4, 0x0308, wd), t(7, 5, 0x0332, bd)},
                           out = {t(8, 1, 0x0408, od)};
  zelto::OpConfig c = op("morv.nnops", "Conv2d", in, out);
  zelto::OpConfig work = c;
  std::vector<ZeltoTensor> scratch(3);
  ZeltoTensor* s = scratch.data();
  std::vector<InputDef> extra;
  ASSERT_EQ(appendDefaultBias(&CoreRecorder::appendConst, 1, g, extra, c, work, s), 0u);
  EXPECT_EQ(g.findTensor(7), nullptr);
  EXPECT_EQ(work.numOfInputs, 2u);
  // Dropping the NULL input copies the remaining tensors into the scratch array and redirects the
  // working config there, so the caller's config keeps its three inputs. Scratch therefore needs
  // room for the inputs and must outlive the working config.
  EXPECT_EQ(work.inputTensors, scratch.data());
  EXPECT_EQ(scratch[1].id, 6u);
  // For Conv2d the bias length is the weight's last dimension, 16 of {3, 3, 3, 16}, unlike the
  // FullyConnected case.
  EXPECT_EQ(core.calls.at(0).outputs[0].max_sizes[3], 16u);
  EXPECT_EQ(extra.size(), 1u);
  EXPECT_EQ(c.numOfInputs, 3u);

  // A lone NULL input of a FullyConnected has no weight to size the bias.
  std::vector<ZeltoTensor> lone = {t(9, 5, 0x0232, bd)}, none;
  zelto::OpConfig fc = op("morv.nnops", "FullyConnected", lone, none);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(appendDefaultBias(&CoreRecorder::appendConst, 1, g, extra, fc, fc, s), 6004u);
  fc.version = 2;
  EXPECT_EQ(appendDefaultBias(&CoreRecorder::appendConst, 1, g, extra, fc, fc, s), 6004u);
  EXPECT_TRUE(log.contains(" <E> OptionalInputOp input tensors doesn't exist\n"));
  // Calls were recorded above, but a failFrom of 0 makes any further call fail, whatever its
  // index.
  core.failFrom = 0;
  zelto::OpConfig again = op("morv.nnops", "FullyConnected", in, out);
  EXPECT_NE(appendDefaultBias(&CoreRecorder::appendConst, 1, g, extra, again, again, s), 0u);
  EXPECT_TRUE(log.contains(" <E> Failed to allocate default bias tensor\n"));
}

TEST(OpChecks, DefaultScalesAreSharedPerGraphAndChannelCount) {
  CoreRecorder core;
  object::PexilGraph g("g", 0x10, 0);
  g.id = 31;
  zeltoOpPackageManager m;
  std::vector<InputDef> inputs;
  ASSERT_EQ(appendScaleOrDefaultInput(&CoreRecorder::appendConst, 1, g, 32, 0, inputs, &m), 0u);
  // The second request for 32 channels appends another input but reuses the constant, so one core
  // call serves both entries. A scale id of 0 asks for the default; a nonzero id such as 99 below
  // is used as it stands.
  ASSERT_EQ(appendScaleOrDefaultInput(&CoreRecorder::appendConst, 1, g, 32, 0, inputs, &m), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0].as<float>(), std::vector<float>(32, 1.0f));
  EXPECT_EQ(inputs, (std::vector<InputDef>{{core.calls[0].id, 0}, {core.calls[0].id, 0}}));
  ASSERT_EQ(appendScaleOrDefaultInput(&CoreRecorder::appendConst, 1, g, 32, 99, inputs, &m), 0u);
  EXPECT_EQ(inputs.back(), (InputDef{99, 0}));
  zp_test::OrmandLogCapture log(5);
  // A channel count of 0 is refused because the constant would hold no element; without a manager
  // there is nowhere to share the constant, which has its own status.
  EXPECT_EQ(appendDefaultScaleInput(&CoreRecorder::appendConst, 1, g, 0, inputs, &m), 7001u);
  EXPECT_TRUE(log.contains(" <E> Failed to construct default const axis quantization\n"));
  EXPECT_EQ(appendDefaultScaleInput(&CoreRecorder::appendConst, 1, g, 4, inputs, nullptr), 1002u);
}

TEST(OpChecks, ZeroIndexIsMadeOnce) {
  CoreRecorder core;
  object::PexilGraph g("g", 0x10, 0);
  InputDef index{};
  ASSERT_EQ(getZeroIndexConst(&CoreRecorder::appendConst, 1, g, index), 0u);
  // The definition filled by the first call is passed in again, and that is what prevents a second
  // constant.
  ASSERT_EQ(getZeroIndexConst(&CoreRecorder::appendConst, 1, g, index), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(index, (InputDef{core.calls[0].id, 0}));
  EXPECT_EQ(core.calls[0].as<int32_t>(), (std::vector<int32_t>{0}));
  EXPECT_EQ(core.calls[0].outputs[0].elementType, kInt32);
  core.failFrom = 0;
  // An empty definition on the same graph asks the core again, so reuse depends on the caller
  // keeping the filled definition and not on the graph.
  InputDef fresh{};
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(getZeroIndexConst(&CoreRecorder::appendConst, 1, g, fresh), 7004u);
  EXPECT_TRUE(log.contains(" <E> Failed to allocate zero const tensor\n"));
}

}  // namespace
}  // namespace op_checks_test
