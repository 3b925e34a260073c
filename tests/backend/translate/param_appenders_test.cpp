// Choosing an op's parameter appender, and the default package's rows.
#include "backend/translate/param_appenders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "backend/translate/param_inputs.h"
#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace param_appenders_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// Every other field keeps its zero value, paramType included; axesParam below is the helper that
// builds a tensor parameter. The value is passed as raw bits, so a float would have to be given as
// its bit pattern.
ZeltoParam scalar(const char* name, uint32_t dataType, uint64_t value) {
  ZeltoParam p{};
  p.name = name;
  p.scalarParam.dataType = dataType;
  p.scalarParam.value = value;
  return p;
}

// The config borrows what it is given: params->data() and inputs must stay alive and unmoved until
// the appender has run, so a vector must not grow after this call. Version is set to 1 because the
// names are read as empty under another version, which would send the op to the generic appender.
zelto::OpConfig op(const char* pkg, const char* type, std::vector<ZeltoParam>* params = nullptr,
                   ZeltoTensor* inputs = nullptr, uint32_t numInputs = 0) {
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "n";
  c.packageName = pkg;
  c.typeName = type;
  // With no vector the count stays 0 and the pointer null, which is how the tests describe an op
  // that was given no parameters.
  if (params) {
    c.numOfParams = static_cast<uint32_t>(params->size());
    c.params = params->data();
  }
  c.numOfInputs = numInputs;
  c.inputTensors = inputs;
  return c;
}

// Selection has three outcomes: the row appender for a listed type of the default package, null
// for an unlisted type of that package, and the generic appender for another package. Null
// therefore means a type the default package does not know, not an unknown package.
TEST(ParamAppenders, Selection) {
  struct Case {
    const char* pkg;
    const char* type;
    AppendInputParamsFn expect;
  };
  // Both names are compared whole and by case. "conv2d" and "Conv2d " with its trailing space find
  // nothing in the default package, while "MORV.nnops" and "morv.nnopsx" count as other packages
  // and so get the generic appender instead of null.
  const Case cases[] = {
      {"morv.nnops", "Conv2d", &appendInputParamsByRow},
      {"morv.nnops", "ElementWiseAdd", &appendInputParamsByRow},
      {"morv.nnops", "NoSuchOp", nullptr},
      {"morv.nnops", "conv2d", nullptr},
      {"morv.nnops", "Conv2d ", nullptr},
      {"MORV.nnops", "Conv2d", &appendInputParamsFromPackage},
      {"morv.nnopsx", "Conv2d", &appendInputParamsFromPackage},
      {"my.pkg", "Foo", &appendInputParamsFromPackage},
  };
  for (const Case& c : cases) EXPECT_EQ(appendInputParamsForOp(op(c.pkg, c.type)), c.expect) << c.pkg << c.type;
  // Another version reads as empty names: the generic appender.
  zelto::OpConfig v2 = op("morv.nnops", "Conv2d");
  v2.version = 2;
  EXPECT_EQ(appendInputParamsForOp(v2), &appendInputParamsFromPackage);
  // This lookup takes the type name alone, with no package or version to consider.
  EXPECT_TRUE(isAppenderOpType("GroupQueryAttention"));
  EXPECT_FALSE(isAppenderOpType("Foo"));
}

// The table of the default package's appenders, name by name as the host
// writes them; a name one byte off selects nothing.
TEST(ParamAppenders, EveryListedOpTypeOfTheDefaultPackageHasAnAppender) {
  static const char* const kListed[] = {
      "CreateSparse", "RandomNormalLike", "Reshape", "ChannelShuffle", "ElementWiseMux", "DepthWiseConv2d",
      "ElementWiseNeuron", "ElementWiseOr", "ElementWiseExp", "CumulativeSum", "ElementWiseFloor", "Relu1",
      "Lrn", "ScatterElements", "Gru", "LayerNorm", "Resize", "ElementWiseCeil", "ElementWiseUnary", "MatMul",
      "ElementWiseAtan", "PoolMax2d", "Argmax", "ElementWiseSubtract", "HardSwish", "GatherElements", "Split",
      "ElementWiseSin", "ElementWiseDivide", "Buffer", "RotaryEmbedding", "NonMaxSuppression",
      "ElementWiseSelect", "PoolAvg2d", "ElementWiseSign", "Conv2d", "ElementWiseNeg", "Sigmoid", "Logit",
      "ElementWiseMod", "ElementWisePower", "Argmin", "Squeeze", "OneHot", "RoiAlign", "ElementWiseMultiply",
      "ReduceSum", "SpaceToDepth", "Pad", "Softmax", "GatherNd", "TopK", "TransposeConv2d", "ElementWiseXor",
      "GroupNorm", "ElementWiseAsin", "LogSoftmax", "ElementWiseCos", "ReduceMax", "UnPack", "ElementWiseNot",
      "Gather", "Relu6", "Tile", "ElementWiseMaximum", "ElementWiseSquareRoot", "Transpose", "IsInf",
      "FullyConnected", "ScatterNd", "ExtractGlimpse", "MultiClassNms", "ReduceMin", "ReduceMean",
      "ExtractPatches", "ExpandDims", "Dequantize", "ElementWiseAdd", "ResizeBilinear", "Convert",
      "DepthToSpace", "L2Norm", "ElementWiseBinary", "PoolAvg3d", "ElementWiseLog", "ResizeNearestNeighbor",
      "IsNan", "Quantize", "Prelu", "Conv3d", "BatchToSpace", "ElementWiseRsqrt", "Concat", "ElementWiseLess",
      "Cast", "Lstm", "RandomUniformLike", "RmsNorm", "Stft", "Gelu", "HadamardTransform", "Nv12ToRgb", "Elu",
      "DetectionOutput", "ElementWiseSquaredDifference", "ElementWiseAnd", "GetSparseValues", "NonZero",
      "ElementWiseAbs", "Pack", "Relu", "ElementWiseGreater", "ElementWiseEqual", "ElementWiseRound",
      "InstanceNorm", "Tanh", "ElementWiseNotEqual", "ElementWiseFloorDiv", "ElementWiseMinimum",
      "TransposeConv3d", "ReluMinMax", "GetSparseIndices", "Batchnorm", "ElementWiseGreaterEqual",
      "ElementWiseLessEqual", "SpaceToBatch", "StridedSlice", "GridSample", "SparseToDense",
      "GroupQueryAttention",
  };
  // Ties the list to its expected size, so dropping or adding a name here by accident stops the
  // build. Changing the set of op types means changing this number as well.
  static_assert(std::size(kListed) == 130);
  for (const char* t : kListed) {
    EXPECT_EQ(appendInputParamsForOp(op("morv.nnops", t)), &appendInputParamsByRow) << t;
    // Held in a named string because op() keeps the c_str() pointer, which has to stay valid while
    // the appender is chosen.
    const std::string longer = std::string(t) + "x";
    EXPECT_EQ(appendInputParamsForOp(op("morv.nnops", longer.c_str())), nullptr) << longer;
    const std::string shorter(t, std::strlen(t) - 1);
    // Cutting the last letter can produce another listed name: "Relu1" and "Relu6" both become
    // "Relu", which rightly has an appender. Such names are left out of the null check below.
    const bool listed = std::any_of(std::begin(kListed), std::end(kListed),
                                    [&](const char* n) { return shorter == n; });
    if (!listed) {
      EXPECT_EQ(appendInputParamsForOp(op("morv.nnops", shorter.c_str())), nullptr) << shorter;
    }
    // Another package takes the generic appender whatever the type.
    EXPECT_EQ(appendInputParamsForOp(op("pk", t)), &appendInputParamsFromPackage) << t;
  }
}

// The recorder argument is unnamed and unused; the callbacks are handed over as CoreRecorder
// functions with no object, so the test must have a recorder alive when it calls this. The config
// is taken by value, so changes the appender makes to its inputs do not reach the caller, and the
// extra inputs are dropped. Use Prep::run where those matter.
uint64_t run(CoreRecorder&, object::PexilGraph& g, zelto::OpConfig c, std::vector<InputDef>& params) {
  std::vector<InputDef> extra;
  ZeltoTensor* scratch = nullptr;
  return appendInputParamsByRow(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, nullptr, c, params, extra,
                                scratch, nullptr, nullptr);
}

TEST(ParamAppenders, AnOpWithoutParametersWritesItsLines) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  // A parameter is supplied on purpose: the op's row lists none, so "x" must neither become a
  // constant nor cause an error.
  std::vector<ZeltoParam> ignored = {scalar("x", 0x0132, 1)};
  zelto::OpConfig c = op("morv.nnops", "ElementWiseAdd", &ignored);
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(run(core, g, c, params), 0u);
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(core.calls.empty());
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_ElementWiseAdd begin\n"));
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_ElementWiseAdd complete\n"));
}

// The row decides the order of the constants, not the order the caller used. pad_amount is given
// before stride here, yet stride comes out first. "unknown" is dropped silently, which is why
// there are five constants and not six.
TEST(ParamAppenders, Conv2dTakesItsParametersInOrderWithDefaults) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  std::vector<ZeltoParam> given = {scalar("pad_amount", 0x0132, 3), scalar("stride", 0x0132, 2),
                                   scalar("unknown", 0x0132, 9)};
  zelto::OpConfig c = op("morv.nnops", "Conv2d", &given);
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(run(core, g, c, params), 0u);
  ASSERT_EQ(core.calls.size(), 5u);
  ASSERT_EQ(params.size(), 5u);
  // The parameter list refers to each constant by its node id and output 0, in the order in which
  // the constants were recorded.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(params[i], (InputDef{core.calls[i].id, 0}));
  EXPECT_EQ(core.calls[0].as<uint32_t>(), (std::vector<uint32_t>{2}));     // stride
  EXPECT_EQ(core.calls[1].as<uint32_t>(), (std::vector<uint32_t>{3}));     // pad_amount
  EXPECT_EQ(core.calls[2].as<uint32_t>(), (std::vector<uint32_t>{1}));     // group
  EXPECT_EQ(core.calls[3].as<uint32_t>(), (std::vector<uint32_t>{1, 1}));  // dilation
  EXPECT_EQ(core.calls[4].data, (std::vector<uint8_t>{0}));                // reuse_sparse_indices
  // Constants made for an absent array parameter get a name built from the op type and the
  // parameter name. The graph keeps them under the node id, which is what src_id holds.
  EXPECT_EQ(g.constData().at(params[3].src_id).name, "__Conv2d.dilation__synthetic_default__");
  EXPECT_TRUE(log.contains(" <V> Op Conv2d adding mandatory param stride\n"));
  EXPECT_TRUE(log.contains(" <V> Op Conv2d adding array param dilation\n"));
  EXPECT_TRUE(log.contains(" <V> AppendInputParams_Conv2d complete\n"));
}

// Argmax cannot run without an axis. The appender gives up with 6000 and leaves the parameter list
// empty, so the "complete" log line marks success and not just the end of the call.
TEST(ParamAppenders, MissingMandatoryStopsWithoutTheCompleteLine) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  zelto::OpConfig c = op("morv.nnops", "Argmax");
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(run(core, g, c, params), 6000u);
  EXPECT_TRUE(params.empty());
  EXPECT_FALSE(log.contains(" <V> AppendInputParams_Argmax complete\n"));
}

// At rank 2 the axis constant is followed by a fix-up node, and the op must read the fix-up's
// output. At rank 4 the op reads the constant directly. The "shim added" line is logged in both
// cases, so it does not tell whether a fix-up node is in use.
TEST(ParamAppenders, AxisShimFollowsTheFirstInputsRank) {
  for (uint32_t rank : {2u, 4u}) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<uint32_t> dims(rank, 3);
    ZeltoTensor input{};
    input.rank = rank;
    input.dimensions = dims.data();
    std::vector<ZeltoParam> given = {scalar("axis", 0x0132, 1)};
    zelto::OpConfig c = op("morv.nnops", "Argmax", &given, &input, 1);
    std::vector<InputDef> params;
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(run(core, g, c, params), 0u);
    EXPECT_TRUE(log.contains(" <V> Op Argmax shim added for param axis\n"));
    ASSERT_EQ(params.size(), 2u);
    if (rank == 2) {
      // Three recorded calls give two parameters: the axis constant feeds the fix-up, and the
      // fix-up stands in for it in the list. The third call belongs to the op's other parameter.
      ASSERT_EQ(core.calls.size(), 3u);
      EXPECT_EQ(core.calls[1].kind, CoreCall::kFixupAxis);
      EXPECT_EQ(core.calls[1].backfill, 2u);
      EXPECT_EQ(params[0], (InputDef{core.calls[1].id, 0}));
    } else {
      EXPECT_EQ(params[0], (InputDef{core.calls[0].id, 0}));
    }
    // No first input to size the shim by.
    zelto::OpConfig none = op("morv.nnops", "Argmax", &given);
    // The appender adds to the list it is given, so it is emptied before a second run. The result
    // is 6004 here, not the 6000 of an absent parameter: the axis is present, but there is no
    // input rank to adjust it by.
    params.clear();
    EXPECT_EQ(run(core, g, none, params), 6004u);
  }
}

}  // namespace
}  // namespace param_appenders_test

namespace param_appenders_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreRecorder;

// Works as run() does, without the unused recorder argument; a CoreRecorder must still be alive in
// the calling test. The config is again a copy, and no scratch array is passed.
uint64_t runRow(object::PexilGraph& g, zelto::OpConfig c, std::vector<InputDef>& params) {
  std::vector<InputDef> extra;
  return appendInputParamsByRow(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, nullptr, c, params, extra,
                                nullptr, nullptr, nullptr);
}

// Some defaults are not fixed numbers but come from the shape of the op's tensors. The op can then
// succeed with no parameters given, but not without its inputs.
TEST(ParamAppenders, DefaultsReadFromTheOpsTensors) {
  struct Case {
    const char* type;
    std::vector<uint32_t> dims0;
    size_t index;  // the defaulted entry among the constants
    uint32_t expect;
  };
  // Softmax defaults to the last axis, so rank 4 gives 4 - 1 = 3. RotaryEmbedding takes the last
  // dimension of {1, 32, 128, 64}, which is 64.
  const std::vector<Case> cases = {
      {"Softmax", {1, 8, 8, 5}, 1, 3},
      {"ScatterNd", {1, 2, 3, 4, 5}, 1, 5},
      {"RotaryEmbedding", {1, 32, 128, 64}, 1, 64},
      {"GatherNd", {2, 3}, 1, 2},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    // The case is const while the tensors need writable pointers, so the dimensions are copied
    // into locals that live through both runs.
    std::vector<uint32_t> d0 = c.dims0, d1 = {4};
    std::vector<ZeltoTensor> in(2);
    in[0].rank = static_cast<uint32_t>(d0.size());
    in[0].dimensions = d0.data();
    in[1].rank = 1;
    in[1].dimensions = d1.data();
    zelto::OpConfig cfg{};
    cfg.version = 1;
    cfg.packageName = "morv.nnops";
    cfg.typeName = c.type;
    cfg.numOfInputs = 2;
    cfg.inputTensors = in.data();
    std::vector<InputDef> params;
    ASSERT_EQ(runRow(g, cfg, params), 0u) << c.type;
    // Stops the case before the index below could read past the recorded calls.
    ASSERT_GT(core.calls.size(), c.index) << c.type;
    EXPECT_EQ(core.calls[c.index].as<uint32_t>(), (std::vector<uint32_t>{c.expect})) << c.type;
    // Without the tensor the default comes from, the op is refused.
    cfg.numOfInputs = 0;
    // The count and the pointer are cleared together, so the config describes an op with no
    // inputs. The refusal is 6004, the same code as for an axis that has no input to take its rank
    // from.
    cfg.inputTensors = nullptr;
    params.clear();
    EXPECT_EQ(runRow(g, cfg, params), 6004u) << c.type;
  }
}

// TopK must be given k, and without it returns 6000 with nothing appended. Its second parameter
// may be left out and then becomes a single byte of 1.
TEST(ParamAppenders, TopKAndTheOutputPaddingWarning) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  std::vector<ZeltoParam> given = {scalar("k", 0x0132, 5)};
  std::vector<InputDef> params;
  ASSERT_EQ(runRow(g, op("morv.nnops", "TopK", &given), params), 0u);
  ASSERT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(core.calls[1].data, (std::vector<uint8_t>{1}));
  params.clear();
  EXPECT_EQ(runRow(g, op("morv.nnops", "TopK"), params), 6000u);
  EXPECT_TRUE(params.empty());
  std::vector<ZeltoParam> conv = {scalar("stride", 0x0132, 1), scalar("pad_amount", 0x0132, 0)};
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(runRow(g, op("morv.nnops", "TransposeConv2d", &conv), params), 0u);
  // The op was given just stride and pad_amount, so the warning does not depend on the caller
  // having tried to set an output padding. The run still returns 0.
  EXPECT_TRUE(log.contains(" <W> Output padding param cannot be set explicitly. Skipping param\n"));
  EXPECT_EQ(appendInputParamsForOp(op("morv.nnops", "Reshape")), &appendInputParamsByRow);
  for (const char* t : {"RmsNorm", "Lstm", "GroupNorm", "OneHot"}) {
    EXPECT_EQ(appendInputParamsForOp(op("morv.nnops", t)), &appendInputParamsByRow) << t;
  }
}

}  // namespace
}  // namespace param_appenders_test

namespace param_appenders_test {
namespace {

// The defaults for alpha and beta depend on the value of the operation parameter, so that value
// has to be known before they are written. The three parameters after them come out the same for
// the operations tried here.
TEST(ParamAppenders, ElementWiseNeuronDefaultsFollowTheOperation) {
  struct Case {
    uint32_t operation;
    float alpha, beta;
  };
  // The first alpha is written as bits to pin the exact float nearest 0.2; the recorded constant
  // is compared for equality, not within a tolerance.
  const Case cases[] = {{2, std::bit_cast<float>(0x3E4CCCCDu), 0.5f}, {7, 0.0f, 1.0f}, {0, 1.0f, 0.0f}};
  for (const Case& c : cases) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<ZeltoParam> given = {scalar("operation", 0x0132, c.operation)};
    std::vector<InputDef> params;
    ASSERT_EQ(runRow(g, op("morv.nnops", "ElementWiseNeuron", &given), params), 0u);
    ASSERT_EQ(core.calls.size(), 6u);
    EXPECT_EQ(params.size(), 6u);
    EXPECT_EQ(core.calls[0].as<uint32_t>(), (std::vector<uint32_t>{c.operation}));
    // Listed in the order the constants follow the operation, so entry i is recorded as call i +
    // 1. For operation 2 the full sequence is 2, 0.2, 0.5, 0, 0, -1.
    const std::vector<float> rest = {c.alpha, c.beta, 0.0f, 0.0f, -1.0f};
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(core.calls[i + 1].as<float>(), (std::vector<float>{rest[i]}));
  }
}

// Neither axes nor axis is given. The failed search for axes is logged as a verbose line and is
// not an error; the op goes on with a default axis, which at rank 2 gets the same fix-up as
// Argmax's axis.
TEST(ParamAppenders, L2NormFallsBackToAxis) {
  CoreRecorder core;
  object::PexilGraph g("g", 1, 0);
  std::vector<uint32_t> dims = {4, 4};
  ZeltoTensor in{};
  in.rank = 2;
  in.dimensions = dims.data();
  std::vector<InputDef> params;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(runRow(g, op("morv.nnops", "L2Norm", nullptr, &in, 1), params), 0u);
  EXPECT_TRUE(log.contains(" <V> Fail to find param axes\n"));
  ASSERT_EQ(core.calls.size(), 3u);  // axis, its fix-up, epsilon
  EXPECT_EQ(core.calls[1].kind, zp_test::CoreCall::kFixupAxis);
  EXPECT_EQ(params.size(), 2u);
  // Epsilon is compared by its bits, which are those of the float nearest 1e-12, so a value that
  // merely rounds close to it would fail.
  EXPECT_EQ(core.calls[2].as<uint32_t>(), (std::vector<uint32_t>{0x2B8CBCCCu}));
}

// The default scale is 1 / sqrt(head size), and the head size depends on whether input 3 has a
// shape. With rank 2 it is 6144 / 32 heads = 192. With rank 0 the last dimension also has to cover
// two sets of 8 key/value heads, so it is 6144 / (32 + 2 * 8) = 128.
TEST(ParamAppenders, GroupQueryAttentionScaleFromTheHeadSize) {
  for (uint32_t rank3 : {0u, 2u}) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<uint32_t> d0 = {1, 16, 6144}, d3 = {2, 2};
    std::vector<ZeltoTensor> in(5);
    in[0].rank = 3;
    in[0].dimensions = d0.data();
    in[3].rank = rank3;
    in[3].dimensions = rank3 ? d3.data() : nullptr;
    std::vector<ZeltoParam> given = {scalar("num_heads", 0x0132, 32), scalar("kv_num_heads", 0x0132, 8)};
    std::vector<InputDef> params;
    ASSERT_EQ(runRow(g, op("morv.nnops", "GroupQueryAttention", &given, in.data(), 5), params), 0u);
    ASSERT_EQ(core.calls.size(), 4u);
    const float head = rank3 == 0 ? 128.0f : 192.0f;
    EXPECT_EQ(core.calls[3].as<float>(), (std::vector<float>{1.0f / std::sqrt(head)}));
  }
}

}  // namespace
}  // namespace param_appenders_test

namespace param_appenders_test {
namespace {

// The default on and off values are stored in the element format of the op's output. For 0x0232
// the bytes 00 00 80 3F are 1.0f in little-endian order; 0x0416 takes a two-byte 1 and 0x0308 a
// one-byte 1. For 0x0316 no value is written: the two parameters are skipped with an error line
// each, yet the run still returns 0.
TEST(ParamAppenders, OneHotValuesFollowTheOutputType) {
  struct Case {
    uint32_t dataType;
    size_t entries;
    std::vector<uint8_t> on, off;
  };
  const std::vector<Case> cases = {
      {0x0232, 4, {0, 0, 0x80, 0x3F}, {0, 0, 0, 0}},
      {0x0416, 4, {1, 0}, {0, 0}},
      {0x0308, 4, {1}, {0}},
      {0x0316, 2, {}, {}},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<uint32_t> dims = {1, 2, 3, 4};
    ZeltoTensor in{}, out{};
    in.rank = 4;
    in.dimensions = dims.data();
    out.dataType = c.dataType;
    std::vector<ZeltoParam> given = {scalar("depth", 0x0132, 5), scalar("axis", 0x0132, 3)};
    zelto::OpConfig cfg = op("morv.nnops", "OneHot", &given, &in, 1);
    // Attached by hand because op() has no argument for outputs, and the on and off values are
    // chosen from the output's type, not the input's.
    cfg.numOfOutputs = 1;
    cfg.outputTensors = &out;
    std::vector<InputDef> params;
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(runRow(g, cfg, params), 0u) << c.dataType;
    EXPECT_EQ(params.size(), c.entries) << c.dataType;
    // The first two recorded calls come from depth and axis; at rank 4 the axis needs no fix-up
    // node that would shift these positions.
    if (c.entries == 4) {
      EXPECT_EQ(core.calls[2].data, c.on);
      EXPECT_EQ(core.calls[3].data, c.off);
    } else {
      EXPECT_TRUE(log.contains(" <E> OneHot failed to append param on_value\n"));
      EXPECT_TRUE(log.contains(" <E> OneHot failed to append param off_value\n"));
    }
  }
}

TEST(ParamAppenders, PadConstantAndStftLength) {
  {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    ZeltoTensor in{};
    in.dataType = 0x0408;
    // The constant comes out as the offset with its sign turned: a stored -128 is logged and
    // written as 128.
    in.quantization.scaleOffset = {0.5f, -128};
    std::vector<ZeltoParam> given = {scalar("pad_amount", 0x0132, 0)};
    std::vector<InputDef> params;
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(runRow(g, op("morv.nnops", "Pad", &given, &in, 1), params), 0u);
    EXPECT_TRUE(log.contains(" <V> Set pad_constant_value value to input's offset: 128\n"));
    EXPECT_EQ(core.calls.at(2).as<int32_t>(), (std::vector<int32_t>{128}));
    // The tensor is changed in place and the offset of -128 is left as it was, so the 0.0f
    // expected below shows that the offset is not used for this type. The calls are cleared first
    // because position 2 has to count from the second run.
    in.dataType = 0x0232;
    core.calls.clear();
    params.clear();
    ASSERT_EQ(runRow(g, op("morv.nnops", "Pad", &given, &in, 1), params), 0u);
    EXPECT_EQ(core.calls.at(2).as<float>(), (std::vector<float>{0.0f}));
  }
  struct Case {
    std::vector<uint32_t> d0, d1;
    uint32_t inputs, expect;
  };
  // No frame length is given, so it is taken from the inputs. With one input it is dimension 1 of
  // {1, 512, 2}, which is 512. With a second input it is that tensor's own length, 400, which wins
  // over the 512.
  const std::vector<Case> cases = {{{1, 512, 2}, {}, 1, 512}, {{1, 512, 2}, {400}, 2, 400}};
  for (const Case& c : cases) {
    CoreRecorder core;
    object::PexilGraph g("g", 1, 0);
    std::vector<uint32_t> d0 = c.d0, d1 = c.d1;
    // Two tensors exist in both cases, but the count passed to op() decides whether the second one
    // belongs to the op.
    std::vector<ZeltoTensor> in(2);
    in[0].rank = static_cast<uint32_t>(d0.size());
    in[0].dimensions = d0.data();
    in[1].rank = static_cast<uint32_t>(d1.size());
    in[1].dimensions = d1.empty() ? nullptr : d1.data();
    std::vector<ZeltoParam> given = {scalar("frame_step", 0x0132, 128)};
    std::vector<InputDef> params;
    ASSERT_EQ(runRow(g, op("morv.nnops", "Stft", &given, in.data(), c.inputs), params), 0u);
    EXPECT_EQ(core.calls.at(1).as<uint32_t>(), (std::vector<uint32_t>{c.expect}));
    EXPECT_EQ(core.calls.at(2).data, (std::vector<uint8_t>{1}));
  }
}

}  // namespace
}  // namespace param_appenders_test

namespace param_appenders_test {
namespace {

// Owns what a config points to, so it must outlive the config. The input tensors share one
// dimensions buffer, so changing dims would change the shape of them together; copying a Prep
// would leave the copy's tensors pointing at the original's buffer.
struct Prep {
  object::PexilGraph g{"g", 1, 0};
  std::vector<uint32_t> dims;
  std::vector<ZeltoTensor> in;
  std::vector<ZeltoTensor> scratch;
  std::vector<InputDef> params, extra;

  Prep(uint32_t count, std::vector<uint32_t> d) : dims(std::move(d)), in(count), scratch(count) {
    for (uint32_t i = 0; i < count; ++i) {
      // Input i has id 100 + i, which the tests rely on when they look up a tensor: 101 is the
      // second input and 124 the twenty-fifth. Type 3 marks an ordinary input; tests set it to 5
      // for an input that is present in the list but null.
      in[i].id = 100 + i;
      in[i].type = 3;
      in[i].rank = static_cast<uint32_t>(dims.size());
      in[i].dimensions = dims.data();
      // The graph has to hold the inputs as well, since the appender may erase one from it or look
      // up its producer. No producer is set here; tests that need one call setInputDef.
      g.tensorTable()[in[i].id] = std::make_unique<object::PexilTensor>(in[i]);
    }
  }
  // The config is passed by reference so that tests can read back the input count and array after
  // the appender has changed them. Extra inputs and parameters stay in the members for the same
  // reason.
  uint64_t run(zelto::OpConfig& c) {
    return appendInputParamsByRow(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, g, nullptr, c, params,
                                  extra, scratch.data(), nullptr, nullptr);
  }
};

// At rank 3 the op needs its twenty-fifth input, so a null or absent one is replaced by a default
// in the extra inputs. At rank 2 it is not used: when given, it is dropped and no default is made.
// Rank 4 is refused, as are 9 and 26 inputs, and a refused config keeps its input count.
TEST(ParamAppenders, LstmOptionalInput) {
  struct Case {
    uint32_t count, rank;
    bool lastNull;
    uint64_t status;
    uint32_t kept;
    size_t extras;
  };
  const Case cases[] = {
      {25, 2, false, 0, 24, 0}, {24, 2, false, 0, 24, 0}, {25, 3, false, 0, 25, 0}, {25, 3, true, 0, 24, 1},
      {24, 3, false, 0, 24, 1}, {9, 3, false, 6004, 9, 0},  {26, 3, false, 6004, 26, 0}, {24, 4, false, 6004, 24, 0},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    Prep p(c.count, std::vector<uint32_t>(c.rank, 2));
    if (c.lastNull) p.in.back().type = 5;
    zelto::OpConfig cfg = op("morv.nnops", "Lstm", nullptr, p.in.data(), c.count);
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(p.run(cfg), c.status) << c.count << " " << c.rank;
    EXPECT_EQ(cfg.numOfInputs, c.kept) << c.count << " " << c.rank;
    EXPECT_EQ(p.extra.size(), c.extras) << c.count << " " << c.rank;
    if (c.status == 0) {
      EXPECT_EQ(p.params.size(), 10u);
    }
    // A dropped last input must also leave the graph's tensor table, whether it was null or just
    // not wanted at rank 2. Its id is 100 + 24.
    if (c.count == 25 && c.kept == 24) {
      EXPECT_EQ(p.g.findTensor(124), nullptr);
    }
    // The default for the last input is a single byte of 1. It is recorded first, ahead of the
    // constants for the ten parameters.
    if (c.extras) {
      EXPECT_EQ(core.calls.at(0).data, (std::vector<uint8_t>{1}));
    }
    if (c.rank == 4) {
      EXPECT_TRUE(log.contains(" <E> Invalid input rank 4 for Lstm\n"));
    }
  }
}

// Gamma defaults to ones and beta to zeros, and a default is made just for the input that is null
// or absent. Null inputs are taken out of the config, so kept is what remains. Two inputs are
// refused with 6004 and left as they were.
TEST(ParamAppenders, GroupNormDefaultsForAbsentInputs) {
  struct Case {
    uint32_t count;
    std::vector<uint32_t> nulls;
    uint64_t status;
    std::vector<float> defaults;
    uint32_t kept;
  };
  const std::vector<Case> cases = {
      {1, {}, 0, {1.0f, 0.0f}, 1}, {3, {}, 0, {}, 3}, {3, {2}, 0, {0.0f}, 2},
      {3, {1, 2}, 0, {1.0f, 0.0f}, 1}, {2, {}, 6004, {}, 2},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    Prep p(c.count, {1, 4, 4, 32});
    for (uint32_t k : c.nulls) p.in[k].type = 5;
    std::vector<ZeltoParam> given = {scalar("epsilon", 0x0232, 0), scalar("group", 0x0132, 4)};
    zelto::OpConfig cfg = op("morv.nnops", "GroupNorm", &given, p.in.data(), c.count);
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(p.run(cfg), c.status) << c.count;
    EXPECT_EQ(cfg.numOfInputs, c.kept);
    ASSERT_EQ(p.extra.size(), c.defaults.size());
    // Defaults are recorded before the parameters, so they start at call 0. Their length of 32 is
    // the last dimension of {1, 4, 4, 32}.
    for (size_t i = 0; i < c.defaults.size(); ++i) {
      EXPECT_EQ(core.calls.at(i).as<float>(), std::vector<float>(32, c.defaults[i]));
    }
    if (c.status == 0) {
      // GroupNorm's opening line says "begins" where ElementWiseAdd's says "begin"; the match runs
      // up to the newline, so the two are not interchangeable.
      EXPECT_TRUE(log.contains(" <V> AppendInputParams_GroupNorm begins\n"));
      EXPECT_EQ(p.params.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace param_appenders_test

namespace param_appenders_test {
namespace {

// A NULL gamma before a present beta: the default gamma takes gamma's place and
// the beta follows it, so the node reads data, gamma, beta in that order.
TEST(ParamAppenders, GroupNormKeepsAPresentBetaBehindTheDefaultGamma) {
  CoreRecorder core;
  Prep p(3, {1, 4, 4, 32});
  p.in[1].type = 5;
  p.g.tensorTable()[102]->setInputDef(61, 2);  // beta's producer
  std::vector<ZeltoParam> given = {scalar("epsilon", 0x0232, 0), scalar("group", 0x0132, 4)};
  zelto::OpConfig cfg = op("morv.nnops", "GroupNorm", &given, p.in.data(), 3);
  ASSERT_EQ(p.run(cfg), 0u);
  // Just the data input stays in the config. Beta moves to the extra inputs, because left in the
  // config it would come before the default gamma and be read in gamma's place. It stays in the
  // graph, while the null gamma is erased.
  EXPECT_EQ(cfg.numOfInputs, 1u);
  EXPECT_EQ(cfg.inputTensors[0].id, 100u);
  EXPECT_EQ(p.g.findTensor(101), nullptr);
  EXPECT_NE(p.g.findTensor(102), nullptr);
  ASSERT_EQ(p.extra.size(), 2u);
  EXPECT_EQ(core.calls.at(0).as<float>(), std::vector<float>(32, 1.0f));
  EXPECT_EQ(p.extra[0], (InputDef{core.calls.at(0).id, 0}));
  // Beta is named by its producer's node and output, the 61 and 2 set above, and no new constant
  // is made for it.
  EXPECT_EQ(p.extra[1], (InputDef{61, 2}));
  EXPECT_EQ(p.params.size(), 2u);

  // A beta the graph does not hold, or that nothing produced, has no output to name.
  for (bool inTable : {false, true}) {
    CoreRecorder again;
    Prep q(3, {1, 4, 4, 32});
    q.in[1].type = 5;
    // With the entry erased the lookup itself fails; otherwise the tensor is found but has no
    // producer. Both end in 6000, and the parameter list is still empty because the inputs are
    // settled first.
    if (!inTable) q.g.eraseTensor(102);
    zelto::OpConfig c2 = op("morv.nnops", "GroupNorm", &given, q.in.data(), 3);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(q.run(c2), 6000u) << inTable;
    if (!inTable) {
      EXPECT_TRUE(log.contains(" <E> Failed to find tensor 102 in graph " + std::to_string(q.g.id) +
                               " during constructing graph nodes\n"));
    }
    EXPECT_TRUE(q.params.empty());
  }
}

// The parameter points into both vectors, so they must outlive it and must not be resized. The
// shape is passed apart from the values so that a test can describe an empty list with {0}. The id
// is left at zero for the caller to set where the graph has to find the tensor.
ZeltoParam axesParam(std::vector<uint32_t>& list, std::vector<uint32_t>& shape) {
  ZeltoParam p{};
  p.paramType = ZeltoParam::kTensor;
  p.name = "axes";
  p.tensorParam.rank = 1;
  p.tensorParam.dimensions = shape.data();
  p.tensorParam.dataType = 0x0132;
  p.tensorParam.clientBufData = list.data();
  // The size is in bytes, four for each uint32_t entry.
  p.tensorParam.clientBufDataSize = static_cast<uint32_t>(list.size() * 4);
  return p;
}

// The defaults are stored in a format that follows the input type, with gamma standing for 1. As
// float16 that is 0x3C00, low byte first. As unsigned 8-bit it is 255 with a step of 1/255, whose
// bits are 0x3B808081. For 0x0308 gamma is signed with 127 as its element, while beta is still
// unsigned.
TEST(ParamAppenders, RmsNormDefaultsByInputType) {
  struct Case {
    uint32_t dataType;
    uint32_t gammaType, betaType;
    std::vector<uint8_t> gammaElement;
    float gammaStep;
  };
  const std::vector<Case> cases = {
      {0x0216, kFloat16, kFloat16, {0x00, 0x3C}, 1.0f},
      {0x0408, kQUInt8, kQUInt8, {255}, std::bit_cast<float>(0x3B808081u)},
      {0x0308, kQInt8, kQUInt8, {127}, std::bit_cast<float>(0x3B808081u)},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    Prep p(1, {1, 64, 8});
    p.in[0].dataType = c.dataType;
    // Axes are tensors of the graph: the parameter resolves to its producer.
    std::vector<uint32_t> list = {2}, shape = {1};
    std::vector<ZeltoParam> given = {axesParam(list, shape)};
    given[0].tensorParam.id = 200;
    p.g.tensorTable()[200] = std::make_unique<object::PexilTensor>();
    // An axes tensor needs a producer in the graph, because the parameter is passed on as that
    // node's output; node 2, output 0 is a stand-alone choice for the test.
    p.g.findTensor(200)->setInputDef(2, 0);
    zelto::OpConfig cfg = op("morv.nnops", "RmsNorm", &given, p.in.data(), 1);
    ASSERT_EQ(p.run(cfg), 0u) << c.dataType;
    ASSERT_EQ(p.extra.size(), 2u);
    const auto& gamma = core.calls.at(0);
    const auto& beta = core.calls.at(1);
    // Axis 2 of {1, 64, 8} has size 8, so gamma gets eight elements, held in the last of the four
    // sizes.
    EXPECT_EQ(gamma.outputs[0].max_sizes[3], 8u);
    EXPECT_EQ(gamma.outputs[0].elementType, c.gammaType);
    EXPECT_EQ(beta.outputs[0].elementType, c.betaType);
    EXPECT_EQ(std::vector<uint8_t>(gamma.data.begin(), gamma.data.begin() + c.gammaElement.size()), c.gammaElement);
    if (c.dataType != 0x0308) {
      EXPECT_EQ(gamma.outputs[0].stepsize, c.gammaStep);
    }
    EXPECT_EQ(std::vector<uint8_t>(beta.data.size(), 0), beta.data);
    EXPECT_EQ(cfg.numOfInputs, 1u);
  }
}

TEST(ParamAppenders, RmsNormInputsAndRefusals) {
  {
    // A null gamma, a present beta and an empty axes list are tried together. As with GroupNorm,
    // gamma gets a default and leaves the graph, and beta follows it through its producer, node
    // 44.
    CoreRecorder core;
    Prep p(3, {1, 8});
    p.in[1].type = 5;
    p.g.findTensor(102)->setInputDef(44, 0);
    std::vector<uint32_t> list = {}, shape = {0};
    std::vector<ZeltoParam> given = {axesParam(list, shape)};
    given[0].tensorParam.id = 200;
    p.g.tensorTable()[200] = std::make_unique<object::PexilTensor>();
    p.g.findTensor(200)->setInputDef(2, 0);
    zelto::OpConfig cfg = op("morv.nnops", "RmsNorm", &given, p.in.data(), 3);
    ASSERT_EQ(p.run(cfg), 0u);
    EXPECT_EQ(p.g.findTensor(101), nullptr);
    EXPECT_EQ(cfg.numOfInputs, 1u);
    ASSERT_EQ(p.extra.size(), 2u);
    EXPECT_EQ(p.extra[1], (InputDef{44, 0}));
    EXPECT_EQ(core.calls.at(0).outputs[0].max_sizes[3], 1u);  // no axis: one element
  }
  // No recorder is in scope from here on, so a refusal that came after the first constant was
  // written would call back without one.
  Prep p(1, {1, 8});
  zelto::OpConfig none = op("morv.nnops", "RmsNorm", nullptr, p.in.data(), 1);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(p.run(none), 6000u);
  EXPECT_TRUE(log.contains(" <E> RmsNorm: required param 'axes' not found\n"));
  Prep four(4, {1, 8});
  std::vector<uint32_t> list = {1}, shape = {1};
  // Axis 1 is valid for rank 2, so it is the count of four inputs that gets this op refused.
  std::vector<ZeltoParam> given = {axesParam(list, shape)};
  zelto::OpConfig many = op("morv.nnops", "RmsNorm", &given, four.in.data(), 4);
  EXPECT_EQ(four.run(many), 6004u);
  EXPECT_TRUE(log.contains(" <E> Invalid input tensors for RmsNorm\n"));
  // Axis 7 lies outside the rank of 2. That is reported as 6004, whereas leaving axes out
  // altogether gives 6000.
  std::vector<uint32_t> bad = {7};
  std::vector<ZeltoParam> outOfRange = {axesParam(bad, shape)};
  zelto::OpConfig c = op("morv.nnops", "RmsNorm", &outOfRange, p.in.data(), 1);
  EXPECT_EQ(p.run(c), 6004u);
}

}  // namespace
}  // namespace param_appenders_test
