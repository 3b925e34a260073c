// Every row of the default package's parameter lists, against the list
// written out here: the parameters in their order, the mandatory ones taken
// from the op config and the others given their stated defaults (values and
// element widths), and the op types that take no parameters at all.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "backend/translate/param_appenders.h"
#include "backend/translate/param_inputs.h"
#include "tests/backend/translate/core_recorder.h"

namespace param_rows_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreRecorder;

// These type words do two jobs here: bytes_of() packs kB8 values one byte each and the other three
// at four bytes, and given() picks 0.25 for kF32 and 7 for the rest.
constexpr uint32_t kU32 = 0x0132, kI32 = 0x0032, kF32 = 0x0232, kB8 = 0x0508;
// Floats are kept as their bit patterns, so one uint32_t vector can hold the defaults of every
// type and the comparison is exact to the bit. For example, fbits(1.0f) is 0x3F800000.
constexpr uint32_t fbits(float v) { return std::bit_cast<uint32_t>(v); }

// One parameter of a row: mandatory ones are given the value 7 (0.25 for
// floats) in the op config; the others are left out and take `values`.
struct P {
  // M() and O() fill this struct by position, so the order of the fields must stay in step with
  // them.
  const char* name;
  bool mandatory;
  uint32_t type;
  // Left empty for a mandatory parameter, whose expected value comes from given() instead. For the
  // others it holds one word per element, whatever the element's width, so a flag's 0 or 1 also
  // takes a full word here.
  std::vector<uint32_t> values = {};
};

// The order of `params` is itself part of what is tested: entry i is compared with the i-th
// constant appended. LayerNorm and Lrn have a mandatory parameter after an optional one, so the
// two kinds cannot be grouped.
struct Row {
  const char* type;
  std::vector<P> params;
};

P M(const char* name, uint32_t type) { return {name, true, type}; }
// The list has one entry per element, so its length is checked along with its values: {1, 1} for
// Conv2d's dilation means eight bytes, {1, 1, 1} for Conv3d's means twelve.
P O(const char* name, uint32_t type, std::vector<uint32_t> values) { return {name, false, type, std::move(values)}; }

// -1 as the two's complement word that a kI32 default holds in the unsigned `values` list.
const uint32_t kMinus1 = 0xFFFFFFFFu;

// The rows as the lists state them. Defaults read from the op's tensors are
// for a first input of dims (1, 2, 3, 5) and a second input of rank 2.
const std::vector<Row>& rows() {
  // Some expected defaults match the tensors built in run(), and have to change with them:
  // GatherNd's ranks 4 and 2 are those of the two inputs, RotaryEmbedding's 5 is the last
  // dimension of the first input, and the axis 3 of Softmax and ChannelShuffle is the last axis at
  // rank 4. Constants such as 0x2B8CBCCC are float bit patterns written out directly, to pin the
  // exact value rather than a rounded decimal.
  static const std::vector<Row> r = {
      {"Argmax", {M("axis", kU32), O("keep_dims", kB8, {0})}},
      {"Argmin", {M("axis", kU32), O("keep_dims", kB8, {0})}},
      {"BatchToSpace", {M("block_size", kU32), O("crops", kU32, {0, 0, 0, 0})}},
      {"Buffer",
       {M("buffer_size", kU32), M("buffer_dim", kU32), O("stride", kU32, {1}), O("mode", kU32, {0}),
        O("buffer_padding", kU32, {0})}},
      {"ChannelShuffle", {M("num_groups", kU32), O("axis", kU32, {3})}},
      {"Concat", {O("axis", kU32, {0})}},
      {"Conv2d",
       {M("stride", kU32), M("pad_amount", kU32), O("group", kU32, {1}), O("dilation", kU32, {1, 1}),
        O("reuse_sparse_indices", kB8, {0})}},
      {"Conv3d",
       {M("stride", kU32), M("pad_amount", kU32), O("group", kU32, {1}), O("dilation", kU32, {1, 1, 1}),
        O("reuse_sparse_indicies", kB8, {0})}},
      {"Convert", {O("dynamic_input_data", kB8, {0}), O("dynamic_output_data", kB8, {0})}},
      {"CumulativeSum", {M("axis", kU32), O("exclusive", kB8, {0}), O("reverse", kB8, {0})}},
      {"DepthToSpace", {M("block_size", kU32), O("mode", kU32, {0})}},
      {"DepthWiseConv2d", {M("stride", kU32), M("pad_amount", kU32), O("dilation", kU32, {1, 1})}},
      {"DetectionOutput",
       {M("delta_scaling_factors", kF32), M("confidence_threshold", kF32), M("iou_threshold", kF32),
        O("nms_type", kU32, {0}), O("background_class_idx", kU32, {0}), O("use_bg_in_nms", kB8, {0}),
        O("output_background", kB8, {1}), O("share_location", kB8, {1}), O("nms_eta", kF32, {fbits(1.0f)}),
        O("detection_limit", kI32, {kMinus1})}},
      {"ElementWiseBinary", {O("operation", kU32, {0})}},
      {"ElementWiseUnary", {O("operation", kU32, {0})}},
      {"Elu", {O("alpha", kF32, {fbits(1.0f)})}},
      {"ExpandDims", {O("axis", kU32, {0}), O("axes", kI32, {kMinus1})}},
      {"ExtractGlimpse", {M("size", kI32), O("centered", kB8, {1}), O("normalized", kB8, {1}), O("noise", kI32, {0})}},
      {"ExtractPatches", {M("size", kU32), M("stride", kU32), M("rate", kU32), O("padding", kU32, {0})}},
      {"FullyConnected", {O("keep_dims", kB8, {0})}},
      {"Gather", {M("axis", kI32)}},
      {"GatherElements", {O("axis", kU32, {0})}},
      {"GatherNd", {O("batch_dims", kU32, {0}), O("input_rank", kU32, {4}), O("indices_rank", kU32, {2})}},
      {"GridSample", {O("align_corners", kB8, {0}), O("mode", kU32, {0}), O("padding_mode", kU32, {0})}},
      {"Gru", {O("direction", kU32, {0}), O("linear_before_reset", kU32, {0}), O("time_major", kB8, {1})}},
      {"HadamardTransform", {O("scale", kF32, {fbits(1.0f)})}},
      {"InstanceNorm", {O("epsilon", kF32, {0x2B8CBCCCu}), O("mode", kU32, {0}), O("region", kU32, {0})}},
      {"IsInf", {O("detect_negative", kB8, {1}), O("detect_positive", kB8, {1})}},
      {"LayerNorm", {O("epsilon", kF32, {0x3A83126Fu}), M("axes", kU32)}},
      {"LogSoftmax", {M("axis", kU32), O("beta", kF32, {fbits(1.0f)})}},
      {"Lrn",
       {O("alpha", kF32, {fbits(1.0f)}), O("beta", kF32, {fbits(0.5f)}), O("bias", kF32, {fbits(1.0f)}),
        M("radius", kI32), O("region", kU32, {0})}},
      {"MatMul", {O("transpose_in0", kB8, {0}), O("transpose_in1", kB8, {0})}},
      {"MultiClassNms", {M("iou_threshold", kF32), O("score_threshold", kF32, {0}), O("soft_nms_sigma", kF32, {0})}},
      {"NonMaxSuppression",
       {M("iou_threshold", kF32), O("score_threshold", kF32, {0}), O("max_boxes_selected", kU32, {0}),
        O("center_point_box", kU32, {0})}},
      {"Nv12ToRgb", {O("output_order", kI32, {0})}},
      {"Pack", {M("axis", kU32)}},
      {"PoolAvg2d",
       {M("filter_size", kU32), M("stride", kU32), M("pad_amount", kU32), O("count_pad_for_edges", kB8, {0}),
        O("rounding_mode", kU32, {0})}},
      {"PoolAvg3d",
       {M("filter_size", kU32), M("stride", kU32), M("pad_amount", kU32), O("count_pad_for_edges", kB8, {0}),
        O("rounding_mode", kU32, {0})}},
      {"PoolMax2d", {M("filter_size", kU32), M("stride", kU32), M("pad_amount", kU32), O("rounding_mode", kU32, {0})}},
      {"RandomNormalLike", {O("mean", kF32, {0}), O("scale", kF32, {fbits(1.0f)})}},
      {"RandomUniformLike", {O("low", kF32, {0}), O("high", kF32, {fbits(1.0f)})}},
      {"ReduceMax", {M("axes", kU32), O("keep_dims", kB8, {0})}},
      {"ReduceMean", {M("axes", kU32), O("keep_dims", kB8, {0})}},
      {"ReduceMin", {M("axes", kU32), O("keep_dims", kB8, {0})}},
      {"ReduceSum", {M("axes", kU32), O("keep_dims", kB8, {0})}},
      {"ReluMinMax", {M("min_value", kF32), M("max_value", kF32)}},
      {"Resize",
       {O("exclude_outside", kB8, {0}), O("transformation_mode", kU32, {0}), O("interpolation_mode", kU32, {0}),
        O("nearest_mode", kU32, {0}), O("cubic_coeff", kF32, {fbits(-0.75f)})}},
      {"ResizeBilinear", {O("align_corners", kB8, {0}), O("half_pixel_centers", kB8, {0}), O("antialias", kB8, {0})}},
      {"ResizeNearestNeighbor", {O("align_corners", kB8, {0}), O("half_pixel_centers", kB8, {0})}},
      {"RoiAlign",
       {M("img_size_ratio", kF32), O("num_samples_y", kI32, {kMinus1}), O("num_samples_x", kI32, {kMinus1}),
        O("aligned", kB8, {0}), O("allow_invalid_roi", kB8, {0})}},
      {"RotaryEmbedding", {O("interleaved", kB8, {0}), O("rotary_embedding_dim", kU32, {5})}},
      {"ScatterElements", {O("axis", kU32, {0}), O("reduction", kU32, {0})}},
      {"ScatterNd", {O("reduction", kU32, {0}), O("input_real_rank", kU32, {4})}},
      {"Softmax", {O("beta", kF32, {fbits(1.0f)}), O("axis", kU32, {3})}},
      {"SpaceToBatch", {M("block_size", kU32), O("pad_amount", kU32, {0, 0, 0, 0})}},
      {"SpaceToDepth", {M("block_size", kU32), O("mode", kU32, {0})}},
      {"Split", {M("axis", kU32), M("split_index", kU32)}},
      {"Squeeze", {O("axes", kI32, {kMinus1})}},
      {"StridedSlice",
       {M("ranges", kI32), O("begin_mask", kU32, {0}), O("end_mask", kU32, {0}), O("shrink_axes", kU32, {0}),
        O("new_axes_mask", kU32, {0})}},
      {"Tile", {M("multiples", kU32)}},
      {"TopK", {M("k", kU32), O("largest", kB8, {1})}},
      {"Transpose", {M("perm", kU32)}},
      {"TransposeConv2d", {M("stride", kU32), M("pad_amount", kU32), O("group", kU32, {1})}},
      {"TransposeConv3d",
       {M("stride", kU32), M("pad_amount", kU32), O("dilation", kU32, {1, 1, 1}), O("group", kU32, {1})}},
      {"UnPack", {M("axis", kU32)}},
  };
  // The table is built on the first call and lives until the program ends, so the references and
  // name pointers taken from it stay valid throughout the tests.
  return r;
}

// Makes a config entry holding one scalar. The name pointer is stored as it is, so the string has
// to outlive the entry; the callers pass string literals.
ZeltoParam given(const char* name, uint32_t type) {
  ZeltoParam p{};
  p.name = name;
  p.scalarParam.dataType = type;
  // The value is written as a raw 32-bit word whatever the type, so 0.25 goes in as 0x3E800000.
  // Neither 7 nor 0.25 occurs as a default in the table, so a default wrongly used in place of a
  // given value would show.
  p.scalarParam.value = type == kF32 ? fbits(0.25f) : 7u;
  return p;
}

// Turns the expected words into the bytes the constant should hold, which makes a wrong element
// width fail as surely as a wrong value. A kB8 default {0} becomes one byte; BatchToSpace's crops
// {0, 0, 0, 0} become sixteen.
std::vector<uint8_t> bytes_of(P const& p) {
  std::vector<uint8_t> b;
  if (p.type == kB8) {
    for (uint32_t v : p.values) b.push_back(static_cast<uint8_t>(v));
    return b;
  }
  b.resize(p.values.size() * 4);
  // An empty vector may return a null data pointer, which memcpy must not be given even for a size
  // of zero.
  if (!b.empty()) std::memcpy(b.data(), p.values.data(), b.size());
  return b;
}

// Holds what one run leaves behind. Use a fresh one for each run, since the checks compare whole
// lists and counts from the start.
struct Appended {
  uint64_t status = 0;
  // run() hands over the recorder's static functions and not this object, yet the tests read the
  // calls from here, so it has to exist before the run starts.
  CoreRecorder core;
  object::PexilGraph graph{"g", 1, 0};
  std::vector<InputDef> params;
};

// The row run with the mandatory parameters given and two rank-4-or-less inputs.
void run(char const* type, std::vector<ZeltoParam>& config_params, Appended& a) {
  // The second input is there for rows that read it, such as GatherNd, whose indices_rank default
  // is 2. Both inputs are passed to every op type, including those that would normally take one.
  static uint32_t d0[] = {1, 2, 3, 5}, d1[] = {4, 4};
  ZeltoTensor in[2]{};
  in[0].rank = 4;
  in[0].dimensions = d0;
  in[1].rank = 2;
  in[1].dimensions = d1;
  zelto::OpConfig c{};
  c.version = 1;
  c.name = "n";
  c.packageName = "morv.nnops";
  c.typeName = type;
  c.numOfParams = static_cast<uint32_t>(config_params.size());
  // An op without given parameters is passed as a null pointer with a count of zero. This happens
  // for rows with no mandatory parameter, such as Concat, and for Gather once its single mandatory
  // one is left out.
  c.params = config_params.empty() ? nullptr : config_params.data();
  c.numOfInputs = 2;
  c.inputTensors = in;
  // A second output list that the call requires; the tests do not look at it, so it is dropped on
  // return.
  std::vector<InputDef> extra;
  a.status = appendInputParamsByRow(&CoreRecorder::appendConst, &CoreRecorder::fixupAxis, 1, a.graph, nullptr, c,
                                    a.params, extra, nullptr, nullptr, nullptr);
}

// Runs each row once with all its mandatory parameters and checks every constant, then once more
// for each mandatory parameter with just that one missing.
TEST(ParamRows, EveryListedRowAppendsItsParametersInOrderWithTheStatedDefaults) {
  for (Row const& row : rows()) {
    SCOPED_TRACE(row.type);
    std::vector<ZeltoParam> cfg;
    // Given in reverse order: the row's order, not the config's, decides.
    for (auto it = row.params.rbegin(); it != row.params.rend(); ++it)
      if (it->mandatory) cfg.push_back(given(it->name, it->type));
    Appended a;
    run(row.type, cfg, a);
    // An ASSERT ends the whole test, so a failure here also leaves the later rows unchecked. It
    // has to come first, since the loop below indexes both lists by the row's positions.
    ASSERT_EQ(a.status, 0u);
    // A first input of rank 4 needs no axis shim: one constant per parameter.
    ASSERT_EQ(a.params.size(), row.params.size());
    ASSERT_EQ(a.core.calls.size(), row.params.size());
    for (size_t i = 0; i < row.params.size(); ++i) {
      P const& p = row.params[i];
      SCOPED_TRACE(p.name);
      // Ties the op's input to the constant made for it: the i-th parameter must refer to the id
      // that the i-th recorded call produced.
      EXPECT_EQ(a.params[i].src_id, a.core.calls[i].id);
      if (p.mandatory) {
        const uint32_t v = p.type == kF32 ? fbits(0.25f) : 7u;
        // Reading the constant as one 32-bit word works because the mandatory parameters in the
        // table are all of four-byte types; none is kB8.
        EXPECT_EQ(a.core.calls[i].as<uint32_t>(), (std::vector<uint32_t>{v}));
      } else {
        EXPECT_EQ(a.core.calls[i].data, bytes_of(p));
        // A default must also be registered in the graph under the id the parameter refers to. The
        // ASSERT guards the dereference of `rec` just below.
        auto rec = a.graph.constData().find(a.params[i].src_id);
        ASSERT_NE(rec, a.graph.constData().end());
        // The name is built from the op type and the parameter, so Elu's alpha becomes
        // "__Elu.alpha__synthetic_default__". Changing the scheme breaks this for every optional
        // parameter.
        EXPECT_EQ(rec->second.name, std::string("__") + row.type + "." + p.name + "__synthetic_default__");
      }
    }
    // Each mandatory parameter, left out, stops the row with 6000.
    for (P const& p : row.params) {
      // Leaving out an optional parameter is what the first run already covers, so just the
      // mandatory ones are tried here.
      if (!p.mandatory) continue;
      std::vector<ZeltoParam> short_cfg;
      // The entry to drop is found by its address in the row, not by its name, so exactly one is
      // left out and the remaining mandatory ones are all given.
      for (P const& q : row.params)
        if (q.mandatory && &q != &p) short_cfg.push_back(given(q.name, q.type));
      Appended b;
      run(row.type, short_cfg, b);
      // Only the status is checked. A row such as Lrn reaches its missing radius after three
      // optional parameters, so this test says nothing about what was appended before the stop.
      EXPECT_EQ(b.status, 6000u) << "without " << p.name;
    }
  }
}

// These op types must succeed with an empty result, not fail as unknown types, even when the
// config holds parameters.
TEST(ParamRows, OpTypesWithoutParametersAppendNothingWhateverTheirConfigCarries) {
  const char* const types[] = {
      "Batchnorm", "Cast", "CreateSparse", "Dequantize", "ElementWiseAbs", "ElementWiseAdd", "ElementWiseAnd",
      "ElementWiseAsin", "ElementWiseAtan", "ElementWiseCeil", "ElementWiseCos", "ElementWiseDivide",
      "ElementWiseEqual", "ElementWiseExp", "ElementWiseFloor", "ElementWiseFloorDiv", "ElementWiseGreater",
      "ElementWiseGreaterEqual", "ElementWiseLess", "ElementWiseLessEqual", "ElementWiseLog", "ElementWiseMaximum",
      "ElementWiseMinimum", "ElementWiseMod", "ElementWiseMultiply", "ElementWiseMux", "ElementWiseNeg",
      "ElementWiseNot", "ElementWiseNotEqual", "ElementWiseOr", "ElementWisePower", "ElementWiseRound",
      "ElementWiseRsqrt", "ElementWiseSelect", "ElementWiseSign", "ElementWiseSin", "ElementWiseSquareRoot",
      "ElementWiseSquaredDifference", "ElementWiseSubtract", "ElementWiseXor", "Gelu", "GetSparseIndices",
      "GetSparseValues", "HardSwish", "IsNan", "Logit", "NonZero", "Prelu", "Quantize", "Relu", "Relu1", "Relu6",
      "Reshape", "Sigmoid", "SparseToDense", "Tanh"};
  for (const char* t : types) {
    // The names are ones that other rows do use: "operation" belongs to ElementWiseBinary and
    // ElementWiseUnary, "alpha" to Elu and Lrn. An op type matched to the wrong row would
    // therefore pick one up or append defaults.
    std::vector<ZeltoParam> cfg = {given("axis", kU32), given("operation", kU32), given("alpha", kF32)};
    Appended a;
    run(t, cfg, a);
    EXPECT_EQ(a.status, 0u) << t;
    EXPECT_TRUE(a.params.empty()) << t;
    EXPECT_TRUE(a.core.calls.empty()) << t;
  }
}

// A flag under another row's name is not this row's: Conv3d's default stands.
TEST(ParamRows, Conv3dReadsItsOwnFlagName) {
  // Conv3d's row spells its flag "reuse_sparse_indicies", while the name given here is the one in
  // Conv2d's row. The two mandatory parameters are supplied so that the run gets as far as the
  // flag.
  std::vector<ZeltoParam> cfg = {given("stride", kU32), given("pad_amount", kU32), given("reuse_sparse_indices", kB8)};
  // Set to 1 because the default is 0: were the given flag taken, the last constant would differ.
  cfg.back().scalarParam.value = 1;
  Appended a;
  run("Conv3d", cfg, a);
  ASSERT_EQ(a.status, 0u);
  // Stride, pad_amount, group, dilation and the flag make five constants, which puts the flag at
  // index 4.
  ASSERT_EQ(a.core.calls.size(), 5u);
  EXPECT_EQ(a.core.calls[4].data, (std::vector<uint8_t>{0}));
}

}  // namespace
}  // namespace param_rows_test
