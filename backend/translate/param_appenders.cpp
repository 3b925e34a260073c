/*
 * Turns an op's parameters into the parameter inputs of its core node. appendInputParamsForOp
 * picks the appender: ops outside the default package go to appendInputParamsFromPackage, the
 * others to appendInputParamsByRow if they are known here. That function first looks for a
 * hand-written step function and otherwise walks a table row, sending one parameter after another
 * through appendMandatoryParam or appendOptionalParam and collecting the entries in paramInputs in
 * row order. Some rows first run a prepare step, which drops NULL optional inputs, pushes default
 * constants to extraInputs and points the working config at a shortened input list. A nonzero
 * result anywhere stops the op at once, and entries pushed before it stay in the vectors.
 */
#include "backend/translate/param_appenders.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/const_nodes.h"
#include "backend/translate/param_inputs.h"
#include "socinfo/api_enum_names.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

// The default package's op types that take their parameters their own way.
const char* const kAppenderOps[] = {
    "CreateSparse", "RandomNormalLike", "Reshape", "ChannelShuffle", "ElementWiseMux",
    "DepthWiseConv2d", "ElementWiseNeuron", "ElementWiseOr", "ElementWiseExp", "CumulativeSum",
    "ElementWiseFloor", "Relu1", "Lrn", "ScatterElements", "Gru",
    "LayerNorm", "Resize", "ElementWiseCeil", "ElementWiseUnary", "MatMul",
    "ElementWiseAtan", "PoolMax2d", "Argmax", "ElementWiseSubtract", "HardSwish",
    "GatherElements", "Split", "ElementWiseSin", "ElementWiseDivide", "Buffer",
    "RotaryEmbedding", "NonMaxSuppression", "ElementWiseSelect", "PoolAvg2d", "ElementWiseSign",
    "Conv2d", "ElementWiseNeg", "Sigmoid", "Logit", "ElementWiseMod",
    "ElementWisePower", "Argmin", "Squeeze", "OneHot", "RoiAlign",
    "ElementWiseMultiply", "ReduceSum", "SpaceToDepth", "Pad", "Softmax",
    "GatherNd", "TopK", "TransposeConv2d", "ElementWiseXor", "GroupNorm",
    "ElementWiseAsin", "LogSoftmax", "ElementWiseCos", "ReduceMax", "UnPack",
    "ElementWiseNot", "Gather", "Relu6", "Tile", "ElementWiseMaximum",
    "ElementWiseSquareRoot", "Transpose", "IsInf", "FullyConnected", "ScatterNd",
    "ExtractGlimpse", "MultiClassNms", "ReduceMin", "ReduceMean", "ExtractPatches",
    "ExpandDims", "Dequantize", "ElementWiseAdd", "ResizeBilinear", "Convert",
    "DepthToSpace", "L2Norm", "ElementWiseBinary", "PoolAvg3d", "ElementWiseLog",
    "ResizeNearestNeighbor", "IsNan", "Quantize", "Prelu", "Conv3d",
    "BatchToSpace", "ElementWiseRsqrt", "Concat", "ElementWiseLess", "Cast",
    "Lstm", "RandomUniformLike", "RmsNorm", "Stft", "Gelu",
    "HadamardTransform", "Nv12ToRgb", "Elu", "DetectionOutput", "ElementWiseSquaredDifference",
    "ElementWiseAnd", "GetSparseValues", "NonZero", "ElementWiseAbs", "Pack",
    "Relu", "ElementWiseGreater", "ElementWiseEqual", "ElementWiseRound", "InstanceNorm",
    "Tanh", "ElementWiseNotEqual", "ElementWiseFloorDiv", "ElementWiseMinimum", "TransposeConv3d",
    "ReluMinMax", "GetSparseIndices", "Batchnorm", "ElementWiseGreaterEqual", "ElementWiseLessEqual",
    "SpaceToBatch", "StridedSlice", "GridSample", "SparseToDense", "GroupQueryAttention",
};

// Data type codes as the parameter steps pass them on. The low byte drives widthOf: 0x32 gives
// four bytes per value and 0x08 gives one.
constexpr uint32_t U32 = 0x0132, I32 = 0x0032, F32 = 0x0232, B8 = 0x0508;
// Keeps a float as its raw bits so that float and integer defaults can share one uint32_t vector;
// f(1.0f) is 0x3F800000. A plain conversion would store the integer 1 instead.
constexpr uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

// Defaults read from the op's tensors just before the step.
enum class From { kNone, kRankOfInput0Minus1, kRankOfInput0, kRankOfInput1, kLastDimOfInput0 };

// One parameter of a table row. The rows fill it by position, so a new field belongs at the end
// with an initializer, or every row shifts its values into the wrong members.
struct Param {
  const char* name;
  // A mandatory parameter goes through appendMandatoryParam and its defaults are never read, which
  // is why such rows leave the list empty.
  bool mandatory;
  uint32_t dataType;
  // Each element holds one value's bits whatever the data type; the row step later packs them to
  // the width of dataType. The element count is also the count handed to appendOptionalParam, so
  // {0, 0, 0, 0} means an array of four.
  std::vector<uint32_t> defaults;  // the values of an optional parameter
  // Set for parameters that name axes. Their entry is passed through applyAxisParamShim together
  // with the first input, right after it was pushed.
  bool axisShim = false;
  // Null means that no line is logged; it has no effect on what is appended.
  const char* line = nullptr;      // wording of the line before the step
  // When set, the computed value overwrites defaults[0], so the row must still supply one
  // placeholder element, as {0} does for the Softmax axis.
  From from = From::kNone;
};

// The optional-input step some appenders run before their begin line.
struct Prepare {
  AppendConstNodeFn appendConstNode;
  uint32_t coreGraphId;
  object::PexilGraph& graph;
  // A working copy of the op's config from the prepare step's point of view: rewrite changes its
  // input pointer and count, and the parameter steps that follow read the changed config.
  OpConfig& workConfig;
  // Entries are appended in the order the core node takes them, so a gamma has to be pushed before
  // its beta.
  std::vector<InputDef>& extraInputs;
  // Storage for the shortened input list. Once rewrite has run, workConfig.inputTensors points
  // here, so it must live as long as the config is in use and have room for the inputs that are
  // kept.
  ZeltoTensor* scratch;
};
// Returns 0 on success; another value ends the op before any parameter is appended.
typedef uint64_t (*PrepareFn)(Prepare&);
uint64_t prepareLstm(Prepare& p);
uint64_t prepareGroupNorm(Prepare& p);
uint64_t prepareRmsNorm(Prepare& p);

// The recipe for one op type. Row order of params is the order of the node's parameter inputs, so
// reordering entries changes the node and not just the log.
struct Row {
  const char* type;
  std::vector<Param> params;
  // Logged after the last parameter whenever the row sets it, without looking at whether the op
  // carries the parameter concerned. It is used as the format string itself, so it must not
  // contain conversion specifiers.
  const char* closingWarning = nullptr;
  PrepareFn prepare = nullptr;
  // Only the wording of the begin line; GroupNorm is the row that uses another word.
  const char* beginWord = "begin";
};

constexpr const char* kOutputPadding = " <W> Output padding param cannot be set explicitly. Skipping param\n";

// The table is a function-local static, built on the first call and constant afterwards, so the
// Row pointers that findRow returns stay valid for the rest of the run. Float defaults appear
// either through f or directly as bits, for example 0x3A83126F for 0.001.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"Argmax", {{"axis", true, U32, {}, true, "adding mandatory param axis"}, {"keep_dims", false, B8, {0}}}},
      {"Argmin", {{"axis", true, U32, {}, true, "adding mandatory param axis"}, {"keep_dims", false, B8, {0}}}},
      {"BatchToSpace",
       {{"block_size", true, U32, {}, false, "adding mandatory param block_size"},
        {"crops", false, U32, {0, 0, 0, 0}, false, "adding array param crops"}}},
      {"Buffer",
       {{"buffer_size", true, U32, {}, false, "adding mandatory param buffer_size"},
        {"buffer_dim", true, U32, {}, false, "adding mandatory param buffer_dim"},
        {"stride", false, U32, {1}},
        {"mode", false, U32, {0}},
        {"buffer_padding", false, U32, {0}}}},
      {"Concat", {{"axis", false, U32, {0}, true, "adding hard-coded param axis"}}},
      {"Conv2d",
       {{"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"group", false, U32, {1}},
        {"dilation", false, U32, {1, 1}, false, "adding array param dilation"},
        {"reuse_sparse_indices", false, B8, {0}}}},
      {"Conv3d",
       {{"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"group", false, U32, {1}},
        {"dilation", false, U32, {1, 1, 1}, false, "adding array param dilation"},
        {"reuse_sparse_indicies", false, B8, {0}}}},
      {"Convert", {{"dynamic_input_data", false, B8, {0}}, {"dynamic_output_data", false, B8, {0}}}},
      {"CumulativeSum",
       {{"axis", true, U32, {}, true, "adding mandatory param axis"},
        {"exclusive", false, B8, {0}},
        {"reverse", false, B8, {0}}}},
      {"DepthToSpace",
       {{"block_size", true, U32, {}, false, "adding mandatory param block_size"}, {"mode", false, U32, {0}}}},
      {"DepthWiseConv2d",
       {{"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"dilation", false, U32, {1, 1}, false, "adding array param dilation"}}},
      {"DetectionOutput",
       {{"delta_scaling_factors", true, F32, {}, false, "adding mandatory param delta_scaling_factors"},
        {"confidence_threshold", true, F32, {}, false, "adding mandatory param confidence_threshold"},
        {"iou_threshold", true, F32, {}, false, "adding mandatory param iou_threshold"},
        {"nms_type", false, U32, {0}},
        {"background_class_idx", false, U32, {0}},
        {"use_bg_in_nms", false, B8, {0}},
        {"output_background", false, B8, {1}},
        {"share_location", false, B8, {1}},
        {"nms_eta", false, F32, {f(1.0f)}},
        {"detection_limit", false, I32, {0xFFFFFFFFu}}}},
      {"ElementWiseBinary", {{"operation", false, U32, {0}}}},
      {"ElementWiseUnary", {{"operation", false, U32, {0}}}},
      {"Elu", {{"alpha", false, F32, {f(1.0f)}}}},
      {"ExpandDims",
       {{"axis", false, U32, {0}, true},
        {"axes", false, I32, {0xFFFFFFFFu}, true, "set string type axes param"}}},
      {"ExtractGlimpse",
       {{"size", true, I32, {}, false, "adding mandatory param size"},
        {"centered", false, B8, {1}},
        {"normalized", false, B8, {1}},
        {"noise", false, I32, {0}}}},
      {"ExtractPatches",
       {{"size", true, U32, {}, false, "adding mandatory param size"},
        {"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"rate", true, U32, {}, false, "adding mandatory param rate"},
        {"padding", false, U32, {0}}}},
      {"FullyConnected", {{"keep_dims", false, B8, {0}}}},
      {"Gather", {{"axis", true, I32, {}, true, "adding mandatory param axis"}}},
      {"GatherElements", {{"axis", false, U32, {0}, true}}},
      {"GridSample", {{"align_corners", false, B8, {0}}, {"mode", false, U32, {0}}, {"padding_mode", false, U32, {0}}}},
      {"Gru", {{"direction", false, U32, {0}}, {"linear_before_reset", false, U32, {0}}, {"time_major", false, B8, {1}}}},
      {"HadamardTransform", {{"scale", false, F32, {f(1.0f)}}}},
      {"InstanceNorm",
       {{"epsilon", false, F32, {0x2B8CBCCCu}, false, "adding scalar param epsilon"},
        {"mode", false, U32, {0}, false, "adding scalar param mode"},
        {"region", false, U32, {0}, false, "adding scalar param region"}}},
      {"IsInf", {{"detect_negative", false, B8, {1}}, {"detect_positive", false, B8, {1}}}},
      {"LayerNorm",
       {{"epsilon", false, F32, {0x3A83126Fu}}, {"axes", true, U32, {}, true, "adding mandatory param axes"}}},
      {"LogSoftmax", {{"axis", true, U32, {}, true, "adding mandatory param axis"}, {"beta", false, F32, {f(1.0f)}}}},
      {"ChannelShuffle",
       {{"num_groups", true, U32, {}, false, "adding mandatory param num_groups"},
        {"axis", false, U32, {0}, true, "set axis param", From::kRankOfInput0Minus1}}},
      {"GatherNd",
       {{"batch_dims", false, U32, {0}},
        {"input_rank", false, U32, {0}, false, "adding PEXIL custom param input_rank", From::kRankOfInput0},
        {"indices_rank", false, U32, {0}, false, "adding PEXIL custom param indices_rank", From::kRankOfInput1}}},
      {"MatMul", {{"transpose_in0", false, B8, {0}}, {"transpose_in1", false, B8, {0}}}},
      {"MultiClassNms",
       {{"iou_threshold", true, F32, {}, false, "adding mandatory param iou_threshold"},
        {"score_threshold", false, F32, {f(0.0f)}},
        {"soft_nms_sigma", false, F32, {f(0.0f)}}}},
      {"NonMaxSuppression",
       {{"iou_threshold", true, F32, {}, false, "adding mandatory param iou_threshold"},
        {"score_threshold", false, F32, {f(0.0f)}},
        {"max_boxes_selected", false, U32, {0}},
        {"center_point_box", false, U32, {0}}}},
      {"Nv12ToRgb", {{"output_order", false, I32, {0}}}},
      {"Pack", {{"axis", true, U32, {}, true, "adding mandatory param axis"}}},
      {"PoolAvg2d",
       {{"filter_size", true, U32, {}, false, "adding mandatory param filter_size"},
        {"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"count_pad_for_edges", false, B8, {0}},
        {"rounding_mode", false, U32, {0}}}},
      {"PoolAvg3d",
       {{"filter_size", true, U32, {}, false, "adding mandatory param filter_size"},
        {"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"count_pad_for_edges", false, B8, {0}},
        {"rounding_mode", false, U32, {0}}}},
      {"PoolMax2d",
       {{"filter_size", true, U32, {}, false, "adding mandatory param filter_size"},
        {"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"rounding_mode", false, U32, {0}}}},
      {"RandomNormalLike", {{"mean", false, F32, {f(0.0f)}}, {"scale", false, F32, {f(1.0f)}}}},
      {"RandomUniformLike", {{"low", false, F32, {f(0.0f)}}, {"high", false, F32, {f(1.0f)}}}},
      {"ReduceMax", {{"axes", true, U32, {}, true, "adding mandatory param axes"}, {"keep_dims", false, B8, {0}}}},
      {"ReduceMean", {{"axes", true, U32, {}, true, "adding mandatory param axes"}, {"keep_dims", false, B8, {0}}}},
      {"ReduceMin", {{"axes", true, U32, {}, true, "adding mandatory param axes"}, {"keep_dims", false, B8, {0}}}},
      {"ReduceSum", {{"axes", true, U32, {}, true, "adding mandatory param axes"}, {"keep_dims", false, B8, {0}}}},
      {"ReluMinMax",
       {{"min_value", true, F32, {}, false, "adding mandatory param min_value"},
        {"max_value", true, F32, {}, false, "adding mandatory param max_value"}}},
      {"Resize",
       {{"exclude_outside", false, B8, {0}},
        {"transformation_mode", false, U32, {0}},
        {"interpolation_mode", false, U32, {0}},
        {"nearest_mode", false, U32, {0}},
        {"cubic_coeff", false, F32, {f(-0.75f)}}}},
      {"ResizeBilinear",
       {{"align_corners", false, B8, {0}}, {"half_pixel_centers", false, B8, {0}}, {"antialias", false, B8, {0}}}},
      {"ResizeNearestNeighbor", {{"align_corners", false, B8, {0}}, {"half_pixel_centers", false, B8, {0}}}},
      {"RoiAlign",
       {{"img_size_ratio", true, F32, {}, false, "adding mandatory param img_size_ratio"},
        {"num_samples_y", false, I32, {0xFFFFFFFFu}},
        {"num_samples_x", false, I32, {0xFFFFFFFFu}},
        {"aligned", false, B8, {0}},
        {"allow_invalid_roi", false, B8, {0}}}},
      {"RotaryEmbedding",
       {{"interleaved", false, B8, {0}},
        {"rotary_embedding_dim", false, U32, {0}, false, "set rotary_embedding_dim param", From::kLastDimOfInput0}}},
      {"ScatterElements", {{"axis", false, U32, {0}, true}, {"reduction", false, U32, {0}}}},
      {"ScatterNd",
       {{"reduction", false, U32, {0}},
        {"input_real_rank", false, U32, {0}, false, "adding PEXIL custom param input_real_rank", From::kRankOfInput0}}},
      {"Softmax",
       {{"beta", false, F32, {f(1.0f)}, false, "adding scalar param beta"},
        {"axis", false, U32, {0}, true, "adding mandatory param axis", From::kRankOfInput0Minus1}}},
      {"SpaceToBatch",
       {{"block_size", true, U32, {}, false, "adding mandatory param block_size"},
        {"pad_amount", false, U32, {0, 0, 0, 0}, false, "adding array param pad_amount"}}},
      {"SpaceToDepth",
       {{"block_size", true, U32, {}, false, "adding mandatory param block_size"}, {"mode", false, U32, {0}}}},
      {"Split",
       {{"axis", true, U32, {}, true, "adding mandatory param axis"},
        {"split_index", true, U32, {}, false, "adding mandatory param split_index"}}},
      {"Squeeze", {{"axes", false, I32, {0xFFFFFFFFu}, true, "set string type axes param"}}},
      {"StridedSlice",
       {{"ranges", true, I32, {}, false, "adding mandatory param ranges"},
        {"begin_mask", false, U32, {0}},
        {"end_mask", false, U32, {0}},
        {"shrink_axes", false, U32, {0}},
        {"new_axes_mask", false, U32, {0}}}},
      {"Tile", {{"multiples", true, U32, {}, false, "adding mandatory param multiples"}}},
      {"TopK", {{"k", true, U32, {}, false, "adding mandatory param k"}, {"largest", false, B8, {1}}}},
      {"Transpose", {{"perm", true, U32, {}, true, "adding mandatory param perm"}}},
      {"TransposeConv2d",
       {{"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"group", false, U32, {1}}},
       kOutputPadding},
      {"TransposeConv3d",
       {{"stride", true, U32, {}, false, "adding mandatory param stride"},
        {"pad_amount", true, U32, {}, false, "adding mandatory param pad_amount"},
        {"dilation", false, U32, {1, 1, 1}, false, "adding array param dilation"},
        {"group", false, U32, {1}}},
       kOutputPadding},
      {"UnPack", {{"axis", true, U32, {}, true, "adding mandatory param axis"}}},
      {"Lstm",
       {{"direction", false, U32, {0}},
        {"cell_clip_threshold", false, F32, {f(0.0f)}},
        {"output_clip_threshold", false, F32, {f(0.0f)}},
        {"time_major", false, B8, {1}},
        {"input_gate_qscale", false, F32, {f(0.0f)}},
        {"forget_gate_qscale", false, F32, {f(0.0f)}},
        {"cell_gate_qscale", false, F32, {f(0.0f)}},
        {"output_gate_qscale", false, F32, {f(0.0f)}},
        {"hidden_state_offset", false, F32, {f(0.0f)}},
        {"hidden_state_qscale", false, F32, {f(0.0f)}}},
       nullptr,
       &prepareLstm},
      {"GroupNorm",
       {{"epsilon", true, F32, {}, false, "adding mandatory param epsilon"},
        {"group", true, U32, {}, false, "adding mandatory param group"}},
       nullptr,
       &prepareGroupNorm,
       "begins"},
      {"RmsNorm",
       {{"epsilon", false, F32, {0x358637BDu}}, {"axes", true, U32, {}, true, "adding mandatory param axes"}},
       nullptr,
       &prepareRmsNorm},
      {"Lrn",
       {{"alpha", false, F32, {f(1.0f)}},
        {"beta", false, F32, {f(0.5f)}},
        {"bias", false, F32, {f(1.0f)}},
        {"radius", true, I32, {}, false, "adding mandatory param radius"},
        {"region", false, U32, {0}}}},
  };
  return r;
}

// The op types whose appender appends nothing.
const char* const kNoParamOps[] = {
    "Batchnorm", "Cast", "CreateSparse", "Dequantize", "ElementWiseAbs", "ElementWiseAdd", "ElementWiseAnd",
    "ElementWiseAsin", "ElementWiseAtan", "ElementWiseCeil", "ElementWiseCos", "ElementWiseDivide",
    "ElementWiseEqual", "ElementWiseExp", "ElementWiseFloor", "ElementWiseFloorDiv", "ElementWiseGreater",
    "ElementWiseGreaterEqual", "ElementWiseLess", "ElementWiseLessEqual", "ElementWiseLog", "ElementWiseMaximum",
    "ElementWiseMinimum", "ElementWiseMod", "ElementWiseMultiply", "ElementWiseMux", "ElementWiseNeg",
    "ElementWiseNot", "ElementWiseNotEqual", "ElementWiseOr", "ElementWisePower", "ElementWiseRound",
    "ElementWiseRsqrt", "ElementWiseSelect", "ElementWiseSign", "ElementWiseSin", "ElementWiseSquareRoot",
    "ElementWiseSquaredDifference", "ElementWiseSubtract", "ElementWiseXor", "Gelu", "GetSparseIndices",
    "GetSparseValues", "HardSwish", "IsNan", "Logit", "NonZero", "Prelu", "Quantize", "Relu", "Relu1", "Relu6",
    "Reshape", "Sigmoid", "SparseToDense", "Tanh",
};

// The default taken from the op's tensors; false when the op lacks them.
bool computedDefault(From from, const OpConfigView& v, uint32_t& value) {
  // Yields null both for a missing tensor array and for an index past the input count, so an op
  // with one input simply has no rank for input 1.
  auto input = [&](uint32_t i) -> const ZeltoTensor* {
    return (v.inputTensors && i < v.numOfInputs) ? opTensorAt(v.inputTensors, i) : nullptr;
  };
  // kRankOfInput1 is the one source that looks at the second input; the others read the first.
  const ZeltoTensor* t = input(from == From::kRankOfInput1 ? 1 : 0);
  if (!t) return false;
  switch (from) {
    case From::kRankOfInput0Minus1:
      // A scalar has no last axis, and 0 - 1 would wrap to 0xFFFFFFFF. For a rank 4 input the
      // result is axis 3.
      if (t->rank == 0) return false;
      value = t->rank - 1;
      return true;
    case From::kRankOfInput0:
    case From::kRankOfInput1:
      value = t->rank;
      return true;
    case From::kLastDimOfInput0:
      if (t->rank == 0 || !t->dimensions) return false;
      // The size of the innermost dimension: a first input shaped {1, 128, 64} gives 64.
      value = t->dimensions[t->rank - 1];
      return true;
    default:
      return false;
  }
}

// A null name matches nothing, not even another null, so lookups with a missing type name fall
// through to "not found" instead of reaching strcmp.
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Tells three cases apart: a shared empty row for types that take no parameters, the table row for
// types that do, and null for types described by neither. Callers rely on null meaning "no row",
// because an empty row still counts as a known op.
const Row* findRow(const char* type) {
  static const Row empty{"", {}};
  for (const char* n : kNoParamOps) {
    if (same(n, type)) return &empty;
  }
  for (const Row& r : rows()) {
    if (same(r.type, type)) return &r;
  }
  return nullptr;
}

// Bytes per value for a data type code. The low byte decides, 0x08 for one and 0x16 for two;
// 0x0226 also takes two although its low byte is 0x26, and everything else is treated as four
// bytes, so a wider type would need its own case.
uint32_t widthOf(uint32_t dataType) {
  if (dataType == B8 || (dataType & 0xFF) == 0x08) return 1;
  if ((dataType & 0xFF) == 0x16 || dataType == 0x0226) return 2;
  return 4;
}


// The tensor type that marks an optional input slot as present in the list but NULL. The prepare
// steps replace such slots with default constants.
constexpr uint32_t kNull = 5;

// Drops input k from the graph's tensor table; later inputs go with the rewrite.
void dropInput(Prepare& p, uint32_t k) { p.graph.eraseTensor(opTensorAt(p.workConfig.inputTensors, k)->id); }

// Keeps only the first n inputs by copying them to scratch and repointing the config, so the
// caller's own array is not modified. It has to be the last step: afterwards the slots past n are
// no longer reachable through the config, while dropInput and appendPresentBeta still need them.
// Without scratch it fails and changes nothing.
bool rewrite(Prepare& p, uint32_t n) {
  if (!p.scratch) return false;
  for (uint32_t i = 0; i < n; ++i) p.scratch[i] = *opTensorAt(p.workConfig.inputTensors, i);
  p.workConfig.inputTensors = p.scratch;
  p.workConfig.numOfInputs = n;
  return true;
}

// Creates a one-value-repeated constant of count elements and queues it as the next extra input.
// Nothing is pushed on failure, so extraInputs never holds an entry without a node behind it.
uint64_t addDefault(Prepare& p, uint32_t count, int32_t value, uint32_t dataType) {
  InputDef out{0, 0};
  const uint64_t r = appendDefaultOptionalInputs(p.appendConstNode, p.coreGraphId, &count, out, p.graph,
                                                 p.workConfig.inputTensors, value, dataType);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to create default optional tensor\n");
    return r;
  }
  p.extraInputs.push_back(out);
  return 0;
}

// Input 2 moved behind a default gamma: its producer follows the gamma in the extra inputs.
uint64_t appendPresentBeta(Prepare& p) {
  // The id is taken from input 2 of the config, so this must run before rewrite shortens the list,
  // and beta itself must not have been dropped from the graph, or the lookup below finds nothing.
  const uint32_t id = opTensorAt(p.workConfig.inputTensors, 2)->id;
  object::PexilTensor* beta = p.graph.findTensor(id);
  if (!beta) {
    OrmandLog::log(1, " <E> Failed to find tensor %d in graph %d during constructing graph nodes\n", id, p.graph.id);
    return 6000;
  }
  // A beta nothing produced has no output to name.
  if (!beta->hasInputDef()) {
    OrmandLog::log(1, " <E> Tensor %lu was never assigned an InputDef, unable to map param %s\n",
                   static_cast<unsigned long>(id), "beta");
    return 6000;
  }
  // Names beta by its producing node and output index, the same form in which an ordinary tensor
  // input is wired, so no constant is created for it.
  p.extraInputs.push_back({beta->getInputDef().nodeId, beta->getInputDef().outputIndex});
  return 0;
}

// Brings the optional last input, index 24, into the form the node needs. The rank of the first
// input decides: rank 2 drops that input, rank 3 keeps it or replaces it by a default, and any
// other rank is refused.
uint64_t prepareLstm(Prepare& p) {
  OrmandLog::log(4, " <V> Handling Optional Input Tensor begins\n");
  const uint32_t n = p.workConfig.numOfInputs;
  if (p.workConfig.version != 1 || !p.workConfig.inputTensors || n < 10 || n > 25) {
    OrmandLog::log(1, " <E> Invalid input tensors for Lstm\n");
    return 6004;
  }
  const uint32_t rank = p.workConfig.inputTensors[0].rank;
  if (rank == 2) {
    // For a rank 2 input the slot at index 24 is removed whether it is NULL or not; with fewer
    // than 25 inputs there is nothing to remove and the config stays as it is.
    if (n == 25) {
      dropInput(p, 24);
      if (!rewrite(p, 24)) return 6004;
    }
    return 0;
  }
  if (rank != 3) {
    OrmandLog::log(1, " <E> Invalid input rank %d for Lstm\n", rank);
    return 6004;
  }
  uint32_t keep = n;
  if (n == 25) {
    // A real tensor in the last slot is left alone, so the op keeps all 25 inputs and gets no
    // default.
    if (opTensorAt(p.workConfig.inputTensors, 24)->type != kNull) return 0;
    dropInput(p, 24);
    keep = 24;
  }
  // The default is a single B8 value of 1. With 25 inputs and a NULL last one, keep is 24, so this
  // extra input follows the 24 kept ones and takes the place of the NULL slot.
  if (uint64_t r = addDefault(p, 1, 1, B8); r != 0) return r;
  return rewrite(p, keep) ? 0 : 6004;
}

// Ensures that the node receives both a gamma and a beta after its first input. It accepts one
// input, where both defaults are needed, or three, where NULL slots are replaced; two inputs are
// refused.
uint64_t prepareGroupNorm(Prepare& p) {
  OrmandLog::log(4, " <V> Handling Optional Input Tensor begins\n");
  uint32_t n = p.workConfig.numOfInputs;
  if (p.workConfig.version != 1 || !p.workConfig.inputTensors || (n != 1 && n != 3)) {
    OrmandLog::log(1, " <E> Invalid input tensors for GroupNorm\n");
    return 6004;
  }
  const ZeltoTensor& first = p.workConfig.inputTensors[0];
  // The defaults are as long as the first input's last dimension.
  if (first.rank == 0 || !first.dimensions) {
    OrmandLog::log(1, " <E> Invalid input tensors for GroupNorm\n");
    return 6004;
  }
  // One value per channel in the innermost dimension: a first input of {1, 16, 16, 32} gives
  // defaults of 32 elements.
  const uint32_t length = first.dimensions[first.rank - 1];
  // A NULL gamma before a present beta: rewriting to two inputs would keep the
  // NULL gamma and lose the beta, so the beta moves behind the default gamma.
  if (n == 3 && opTensorAt(p.workConfig.inputTensors, 1)->type == kNull &&
      opTensorAt(p.workConfig.inputTensors, 2)->type != kNull) {
    // Only the NULL gamma leaves the graph's table. Beta also falls out of the shortened input
    // list, but its tensor must stay in the graph because appendPresentBeta looks up its producer
    // there.
    dropInput(p, 1);
    if (uint64_t r = addDefault(p, length, 1, F32); r != 0) return r;
    if (uint64_t r = appendPresentBeta(p); r != 0) return r;
    return rewrite(p, 1) ? 0 : 6004;
  }
  bool marked = false;
  // Pairs of input index and default value: gamma at index 1 is filled with 1, beta at index 2
  // with 0. Scaling by one and adding zero leave the result unchanged, and the order of the pairs
  // is the order in the extra inputs.
  const std::pair<uint32_t, int32_t> defaults[] = {{1, 1}, {2, 0}};
  for (const auto& [k, value] : defaults) {
    // With a single input there are no slots to inspect, so both defaults are added directly. With
    // three, n drops to 2 after a NULL gamma and is still above 1, so the beta slot is inspected
    // as well; the list itself is not shortened yet, which keeps index 2 readable.
    if (n > 1) {
      if (opTensorAt(p.workConfig.inputTensors, k)->type != kNull) continue;
      dropInput(p, k);
      --n;
      marked = true;
    }
    if (uint64_t r = addDefault(p, length, value, F32); r != 0) return r;
  }
  // The list is shortened only if a slot was dropped. A NULL beta alone leaves n at 2 and keeps
  // gamma; two NULL slots leave n at 1.
  if (marked && !rewrite(p, n)) return 6004;
  return 0;
}

// A default gamma or beta: N elements of `bytes` each, all `element`.
uint64_t rmsDefault(Prepare& p, uint32_t n, uint32_t dataType, uint32_t bytes, uint32_t element, bool quantized,
                    float scale, int32_t offset) {
  ZeltoTensor t{};
  t.version = kTensorVersion2;
  t.type = kTensorTypeStatic;
  t.dataType = dataType;
  // A quantized default carries a scale and offset that tell how its integers decode; for a float
  // default the encoding is marked undefined and the scale of 1 and offset of 0 are mere fillers.
  t.encodingDefinition = quantized ? 1 : kTensorUndefined;
  t.quantizationEncoding = quantized ? kEncodingScaleOffset : kTensorUndefined;
  t.quantization.scaleOffset = {quantized ? scale : 1.0f, quantized ? offset : 0};
  uint32_t dims[1] = {n};
  t.rank = 1;
  // dims is a local array, so the tensor description must not be kept beyond this call.
  t.dimensions = dims;
  t.memType = 0;
  t.sparseType = kTensorUndefined;
  std::vector<uint8_t> data(size_t{n} * bytes);
  // Copies the leading bytes of element, which on a little-endian host are the low ones; a
  // two-byte 0x3C00 is stored as 00 3C. With n of 0 the loop does not run and a null data pointer
  // is passed below.
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&data[size_t{i} * bytes], &element, bytes);
  InputDef out{0, 0};
  // Only src_id is filled in here; the output index stays 0, the constant node's first output.
  const uint64_t r = constructSubgraphConst(p.appendConstNode, p.coreGraphId, &out.src_id, &p.graph, &t,
                                            data.empty() ? nullptr : data.data());
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to create default optional tensor\n");
    return r;
  }
  p.extraInputs.push_back(out);
  return 0;
}

// Picks the stored form of 1.0 for the first input's data type. The half formats use their bit
// patterns, 0x3C00 and 0x3F80. The fixed-point ones use the largest integer with a scale of one
// over the range: 255 * 1/255 is 1, and with an offset, (127 + 128) * 1/255 is 1 too. Changing an
// integer, scale or offset alone breaks this balance.
uint64_t rmsGamma(Prepare& p, uint32_t n, uint32_t dt) {
  switch (dt) {
    case 0x0216: return rmsDefault(p, n, dt, 2, 0x3C00, false, 0, 0);
    case 0x0226: return rmsDefault(p, n, dt, 2, 0x3F80, false, 0, 0);
    case 0x0232: return rmsDefault(p, n, dt, 4, f(1.0f), false, 0, 0);
    case 0x0408: return rmsDefault(p, n, dt, 1, 255, true, std::bit_cast<float>(0x3B808081u), 0);
    case 0x0416: return rmsDefault(p, n, dt, 2, 65535, true, std::bit_cast<float>(0x37800080u), 0);
    case 0x0308: return rmsDefault(p, n, dt, 1, 127, true, std::bit_cast<float>(0x3B808081u), 128);
    case 0x0316: return rmsDefault(p, n, dt, 2, 32767, true, std::bit_cast<float>(0x37800080u), 32768);
    default: return addDefault(p, n, 1, dt);
  }
}

// Zero has all bits clear in each of the float formats, so one element value serves them. For
// every other input type beta is an 0x0408 constant of zeros, whatever dt is; with offset 0 the
// integer 0 decodes to 0 under any scale.
uint64_t rmsBeta(Prepare& p, uint32_t n, uint32_t dt) {
  if (dt == 0x0216 || dt == 0x0226) return rmsDefault(p, n, dt, 2, 0, false, 0, 0);
  if (dt == 0x0232) return rmsDefault(p, n, dt, 4, 0, false, 0, 0);
  return rmsDefault(p, n, 0x0408, 1, 0, true, 1e-4f / 255.0f, 0);
}

// Supplies a default gamma of ones and beta of zeros where the op gives none or a NULL slot. Their
// length depends on the axes parameter, so this step reads and validates it before the row appends
// it as a parameter.
uint64_t prepareRmsNorm(Prepare& p) {
  OrmandLog::log(4, " <V> Handling Optional Input Tensor begins\n");
  const uint32_t n = p.workConfig.numOfInputs;
  if (p.workConfig.version != 1 || !p.workConfig.inputTensors || n < 1 || n > 3) {
    OrmandLog::log(1, " <E> Invalid input tensors for RmsNorm\n");
    return 6004;
  }
  const ZeltoParam* axes = findParam(p.workConfig, "axes");
  if (!axes) {
    OrmandLog::log(1, " <E> RmsNorm: required param 'axes' not found\n");
    return 6000;
  }
  const ZeltoTensor& first = p.workConfig.inputTensors[0];
  // The axes are read from the parameter's data and index the first input.
  const ZeltoTensor& a = axes->tensorParam;
  // The first dimension of the axes tensor is the number of axes. A tensor without rank or
  // dimensions counts as no axes, which leaves the element product at 1.
  const uint32_t count = (a.rank > 0 && a.dimensions) ? a.dimensions[0] : 0;
  const auto* list = static_cast<const uint32_t*>(a.clientBufData);
  // The product is formed in 64 bits because count * 4 could wrap in 32 and let a huge count pass
  // against a small buffer. With no axes a null buffer is accepted.
  if (axes->paramType != ZeltoParam::kTensor || (count > 0 && (!list || uint64_t{count} * 4 > a.clientBufDataSize))) {
    OrmandLog::log(1, " <E> RmsNorm: invalid param 'axes'\n");
    return 6004;
  }
  // The default length is the product of the normalized dimensions: a first input of {2, 8, 512}
  // with axes {1, 2} gives 8 * 512 = 4096.
  uint64_t elements = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i] >= first.rank || !first.dimensions) {
      OrmandLog::log(1, " <E> RmsNorm: invalid param 'axes'\n");
      return 6004;
    }
    elements *= first.dimensions[list[i]];
    // Testing after each factor keeps the 64-bit product from overflowing, since it is at most
    // 0x3FFFFFFF before the next 32-bit factor. The limit also lets four bytes per element still
    // fit in 32 bits.
    if (elements > 0x3FFFFFFFu) {
      OrmandLog::log(1, " <E> RmsNorm: invalid param 'axes'\n");
      return 6004;
    }
  }
  const uint32_t N = static_cast<uint32_t>(elements);
  const uint32_t dt = first.dataType;
  // Slot tests go through the input count first, so a slot that was not passed is not NULL but
  // absent; the branches below handle absent and NULL separately, because only a NULL slot has to
  // be dropped.
  const bool null1 = n > 1 && opTensorAt(p.workConfig.inputTensors, 1)->type == kNull;
  const bool null2 = n > 2 && opTensorAt(p.workConfig.inputTensors, 2)->type == kNull;
  uint64_t r = 0;
  // Neither gamma nor beta is available: both defaults are created, gamma first. The list is cut
  // to one input only when a NULL slot was there to remove.
  if (n == 1 || (n == 2 && null1)) {
    if (n == 2) dropInput(p, 1);
    if ((r = rmsGamma(p, N, dt)) != 0 || (r = rmsBeta(p, N, dt)) != 0) return r;
    if (n == 2 && !rewrite(p, 1)) return 6004;
    return 0;
  }
  // Gamma is present and beta absent. The default beta simply follows the two inputs, so the list
  // needs no rewrite.
  if (n == 2) return rmsBeta(p, N, dt);
  if (!null1 && !null2) return 0;
  // The NULL beta is the last slot, so gamma can stay an ordinary input and only the tail is
  // replaced.
  if (!null1 && null2) {
    dropInput(p, 2);
    if ((r = rmsBeta(p, N, dt)) != 0) return r;
    return rewrite(p, 2) ? 0 : 6004;
  }
  // From here gamma is NULL. Everything after the first input has to move to the extra inputs,
  // because a default gamma placed there would otherwise come after a beta still in the input
  // list.
  dropInput(p, 1);
  if ((r = rmsGamma(p, N, dt)) != 0) return r;
  if (null2) {
    dropInput(p, 2);
    if ((r = rmsBeta(p, N, dt)) != 0) return r;
  } else if ((r = appendPresentBeta(p)) != 0) {
    return r;
  }
  return rewrite(p, 1) ? 0 : 6004;
}

// Declared ahead of its definition because hasParamRow needs findSpecial, while the step functions
// that findSpecial returns are written against the full Steps type further down.
struct Steps;
typedef uint64_t (*SpecialFn)(Steps&);
SpecialFn findSpecial(const char* type);

}  // namespace

// An exact, case-sensitive scan of the name list. Being listed does not mean that a recipe exists;
// hasParamRow checks that as well.
bool isAppenderOpType(const char* typeName) {
  for (const char* n : kAppenderOps) {
    if (same(n, typeName)) return true;
  }
  return false;
}

// True only for a listed type that also has a row or a hand-written step. Types without parameters
// pass too, since findRow gives them the empty row. A new op therefore has to be added to the name
// list as well as to a table.
bool hasParamRow(const char* typeName) {
  return isAppenderOpType(typeName) && (findRow(typeName) != nullptr || findSpecial(typeName) != nullptr);
}

// The package is tested before the type, so an op from another package that shares a name such as
// Conv2d does not get the table's parameters. A null result means a default-package op with no
// recipe, and callers have to test for it before calling through the pointer.
AppendInputParamsFn appendInputParamsForOp(const OpConfig& opConfig) {
  const OpConfigView v = readOpConfig(opConfig);
  if (std::string_view(v.packageName) != kDefaultOpPackageName) return &appendInputParamsFromPackage;
  return hasParamRow(v.typeName) ? &appendInputParamsByRow : nullptr;
}

namespace {

// One appender's steps over its op, as the rows run them.
struct Steps {
  AppendConstNodeFn appendConstNode;
  FixupAxisConstNodeFn fixupAxisConstNode;
  uint32_t coreGraphId;
  object::PexilGraph& graph;
  OpConfig& workConfig;
  std::vector<InputDef>& paramInputs;
  OpConfigView v;

  void line(const char* text) const { OrmandLog::log(4, " <V> Op %s %s\n", v.typeName, text); }
  // An entry whose src_id is 0 stands for a step that succeeded without yielding a node. It is not
  // an error, but it must not become an input, so it is left out and the result is still 0.
  uint64_t appendEntry(uint64_t r, const InputDef& entry) {
    if (r == 0 && entry.src_id != 0) paramInputs.push_back(entry);
    return r;
  }
  // Through appended the caller learns whether an entry was really pushed, which a result of 0
  // alone does not say. It must be known before shim, which acts on the last entry.
  uint64_t mandatory(const char* name, uint32_t dataType, bool* appended = nullptr) {
    InputDef entry{0, 0};
    const uint64_t r = appendMandatoryParam(appendConstNode, coreGraphId, workConfig, name, graph, dataType, entry,
                                            nullptr, nullptr);
    if (appended) *appended = r == 0 && entry.src_id != 0;
    return appendEntry(r, entry);
  }
  uint64_t optional(const char* name, uint32_t dataType, uint32_t value, bool* appended = nullptr) {
    InputDef entry{0, 0};
    const uint32_t width = widthOf(dataType);
    // Narrows a single default to its stored width, taking the low bytes on a little-endian host:
    // a B8 value of 1 becomes one byte 01, while U32 and F32 use all four bytes.
    uint8_t buffer[4] = {};
    std::memcpy(buffer, &value, width);
    const uint64_t r = appendOptionalParam(appendConstNode, coreGraphId, workConfig, name, graph, buffer, 1, dataType,
                                           entry, nullptr, nullptr);
    if (appended) *appended = r == 0 && entry.src_id != 0;
    return appendEntry(r, entry);
  }
  // Applies to whatever entry was pushed last, so call it directly after a step that reported
  // appended; with nothing pushed it would touch an older entry or read the end of an empty
  // vector. The first input is needed for sizing, and an op without one gets 6004.
  uint64_t shim(const char* name) {
    OrmandLog::log(4, " <V> Op %s shim added for param %s\n", v.typeName, name);
    if (v.numOfInputs == 0 || !v.inputTensors) {
      OrmandLog::log(1, " <E> Op %s::%s has no input to size axis param %s\n", v.packageName, v.typeName, name);
      return 6004;
    }
    return applyAxisParamShim(fixupAxisConstNode, coreGraphId, graph, paramInputs.back(), v.inputTensors[0]);
  }
};

// Appends six parameters in a fixed order, with defaults for alpha and beta that depend on the
// value of operation, which a table row cannot express.
uint64_t elementWiseNeuron(Steps& s) {
  s.line("adding mandatory scalar param operation");
  if (uint64_t r = s.mandatory("operation", U32); r != 0) return r;
  uint32_t operation = 0;
  // The value is read from the first parameter in the op's list, by position and not by name; with
  // no parameters it stays 0.
  if (s.v.params && s.v.numOfParams > 0) operation = static_cast<uint32_t>(s.v.params[0].scalarParam.value);
  s.line("checking optional scalar param alpha based on operation value");
  // Operation 0 defaults alpha to 1.0, operation 2 to 0.2 (the bits 0x3E4CCCCD), and the rest to
  // 0.0.
  const float alpha = operation == 0 ? 1.0f : operation == 2 ? std::bit_cast<float>(0x3E4CCCCDu) : 0.0f;
  OrmandLog::log(4, " <V> Op ElementWiseNeuron: operation %d, adding param alpha %f\n", operation,
                 static_cast<double>(alpha));
  if (uint64_t r = s.optional("alpha", F32, f(alpha)); r != 0) return r;
  s.line("checking optional scalar param beta based on operation value");
  // Operation 2 gets 0.5 here, which pairs with its alpha of 0.2; operation 7 gets 1.0.
  const float beta = operation == 2 ? 0.5f : operation == 7 ? 1.0f : 0.0f;
  OrmandLog::log(4, " <V> Op ElementWiseNeuron: operation %d, adding param beta %f\n", operation,
                 static_cast<double>(beta));
  if (uint64_t r = s.optional("beta", F32, f(beta)); r != 0) return r;
  s.line("adding scalar param min_value = None");
  // The log line says None, but the default handed over is an ordinary 0.0, with no separate mark
  // for an unset limit. The same goes for max_value.
  if (uint64_t r = s.optional("min_value", F32, f(0.0f)); r != 0) return r;
  s.line("adding scalar param max_value = None");
  if (uint64_t r = s.optional("max_value", F32, f(0.0f)); r != 0) return r;
  s.line("adding scalar param threshold = -1.0");
  return s.optional("threshold", F32, f(-1.0f));
}

// Takes the axes parameter if it can be appended and falls back to a single axis otherwise, so an
// op may give either one. Epsilon follows in both cases.
uint64_t l2Norm(Steps& s) {
  s.line("adding param axes");
  bool appended = false;
  // Any failure here leads to the fallback and not to an error. That works because a failed step
  // pushes nothing, so axis takes the very position axes would have had.
  uint64_t r = s.mandatory("axes", U32, &appended);
  if (r == 0) {
    if (appended && (r = s.shim("axes")) != 0) return r;
  } else {
    OrmandLog::log(4, " <V> Fail to find param axes\n");
    s.line("adding mandatory param axis");
    // The log calls axis mandatory, but it is optional in effect: an op with neither parameter
    // gets axis 0.
    if ((r = s.optional("axis", U32, 0, &appended)) != 0) return r;
    if (appended && (r = s.shim("axis")) != 0) return r;
  }
  s.line("adding scalar param epsilon");
  return s.optional("epsilon", F32, 0x2B8CBCCCu);
}

// Appends the head counts, do_rotary and scale. The default scale has to be computed from the head
// counts and the first input's shape, which is why this op has no table row.
uint64_t groupQueryAttention(Steps& s) {
  if (uint64_t r = s.mandatory("num_heads", U32); r != 0) return r;
  if (uint64_t r = s.mandatory("kv_num_heads", U32); r != 0) return r;
  if (uint64_t r = s.optional("do_rotary", U32, 0); r != 0) return r;
  // The default scale is 1 / sqrt(head size), the head size read from the first input.
  if (!findParam(s.workConfig, "scale")) {
    // The shape is required only when the op leaves scale out. If it gives its own, a missing
    // shape is tolerated and the value computed below is just an unused fallback.
    if (!s.v.inputTensors || s.v.numOfInputs == 0 || s.v.inputTensors[0].rank == 0 ||
        !s.v.inputTensors[0].dimensions) {
      OrmandLog::log(1, " <E> Op %s::%s lacks the tensor the default of param %s comes from\n", s.v.packageName,
                     s.v.typeName, "scale");
      return 6004;
    }
  }
  float scale = 1.0f;
  if (s.v.inputTensors && s.v.numOfInputs > 0 && s.v.inputTensors[0].rank > 0 && s.v.inputTensors[0].dimensions) {
    const ZeltoTensor& in0 = s.v.inputTensors[0];
    const uint32_t h = in0.dimensions[in0.rank - 1];
    uint32_t nh = 1, kvh = 1;
    // The head counts are looked up by name, so their position in the list does not matter; a
    // count that is not found stays 1.
    for (uint32_t i = 0; s.v.params && i < s.v.numOfParams; ++i) {
      if (same(s.v.params[i].name, "num_heads")) nh = static_cast<uint32_t>(s.v.params[i].scalarParam.value);
      if (same(s.v.params[i].name, "kv_num_heads")) kvh = static_cast<uint32_t>(s.v.params[i].scalarParam.value);
    }
    // Normally the last dimension is shared by num_heads heads: 512 with 8 heads gives a head size
    // of 64 and a scale of 0.125. If a fourth input exists with rank 0, the dimension is divided
    // by num_heads plus twice kv_num_heads: 1536 with 16 and 4 gives 1536 / 24 = 64 again.
    uint32_t d = nh;
    if (s.v.numOfInputs > 3 && opTensorAt(s.v.inputTensors, 3)->rank == 0) d = nh + 2u * kvh;
    // Integer division, guarded against a zero divisor. A dimension smaller than the divisor gives
    // 0, and the next line then uses 1.0 to avoid dividing by zero.
    const uint32_t head = d == 0 ? h : h / d;
    scale = head == 0 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(head));
  }
  return s.optional("scale", F32, f(scale));
}

// Logs which parameter could not get its default and returns the error code, so a step can write
// return lacking(...) in one statement.
uint64_t lacking(Steps& s, const char* param) {
  OrmandLog::log(1, " <E> Op %s::%s lacks the tensor the default of param %s comes from\n", s.v.packageName,
                 s.v.typeName, param);
  return 6004;
}

// The types of on_value and off_value follow the first output's data type, so an output is
// required even if the op gives both values itself.
uint64_t oneHot(Steps& s) {
  bool appended = false;
  s.line("adding mandatory param depth");
  if (uint64_t r = s.mandatory("depth", U32); r != 0) return r;
  s.line("adding mandatory param axis");
  if (uint64_t r = s.mandatory("axis", U32, &appended); r != 0) return r;
  if (appended) {
    if (uint64_t r = s.shim("axis"); r != 0) return r;
  }
  if (!s.v.outputTensors || s.v.numOfOutputs == 0) return lacking(s, "on_value");
  const uint32_t dt = s.v.outputTensors[0].dataType;
  // Outputs that are not fixed-point get their on and off values as F32, 1.0 and 0.0.
  if (!isFixedPointDatatype(dt)) {
    if (uint64_t r = s.optional("on_value", F32, f(1.0f)); r != 0) return r;
    return s.optional("off_value", F32, f(0.0f));
  }
  // For these three types the values are passed as stored integers in the output's own type, 1 for
  // on and 0 for off, with no scale applied; widthOf makes them one or two bytes. Other
  // fixed-point types log an error for each value, and the op goes on without them.
  const bool taken = dt == 0x0308 || dt == 0x0408 || dt == 0x0416;
  s.line("adding param on_value");
  if (!taken) {
    OrmandLog::log(1, " <E> OneHot failed to append param on_value\n");
  } else if (uint64_t r = s.optional("on_value", dt, 1); r != 0) {
    return r;
  }
  s.line("adding param off_value");
  if (!taken) {
    OrmandLog::log(1, " <E> OneHot failed to append param off_value\n");
  } else if (uint64_t r = s.optional("off_value", dt, 0); r != 0) {
    return r;
  }
  return 0;
}

// The default padding value depends on the first input's quantization, so scheme and pad_amount
// are appended first and the constant is worked out afterwards. The order of the three is the
// order of the node's inputs.
uint64_t pad(Steps& s) {
  s.line("adding scalar param scheme");
  if (uint64_t r = s.optional("scheme", U32, 0); r != 0) return r;
  s.line("adding mandatory param pad_amount");
  if (uint64_t r = s.mandatory("pad_amount", U32); r != 0) return r;
  if (!s.v.inputTensors || s.v.numOfInputs == 0) return lacking(s, "pad_constant_value");
  const ZeltoTensor& in0 = s.v.inputTensors[0];
  if (!isFixedPointDatatype(in0.dataType)) return s.optional("pad_constant_value", F32, f(0.0f));
  s.line("adding scalar param pad_constant_value");
  // The integer's own bits stand as the one FLOAT_32 value.
  const uint32_t value = 0u - static_cast<uint32_t>(in0.quantization.scaleOffset.offset);
  OrmandLog::log(4, " <V> Set pad_constant_value value to input's offset: %d\n", static_cast<int32_t>(value));
  return s.optional("pad_constant_value", F32, value);
}

// Derives the default frame_length from the input shapes. The shape is read even when the op gives
// frame_length itself, so it has to be present in either case.
uint64_t stft(Steps& s) {
  s.line("adding mandatory param frame_step");
  if (uint64_t r = s.mandatory("frame_step", U32); r != 0) return r;
  s.line("adding param frame_length");
  uint32_t length = 0;
  ZeltoTensor* in = s.v.inputTensors;
  // With exactly two inputs the second one's last dimension is the length: a shape of {400} gives
  // 400.
  if (in && s.v.numOfInputs == 2) {
    const ZeltoTensor& in1 = *opTensorAt(in, 1);
    if (in1.rank == 0 || !in1.dimensions) return lacking(s, "frame_length");
    length = in1.dimensions[in1.rank - 1];
  } else {
    if (!in || s.v.numOfInputs == 0 || in[0].rank < 2 || !in[0].dimensions) return lacking(s, "frame_length");
    // Without that second input the length is the first input's next-to-last dimension: {1, 16000,
    // 1} gives 16000. This is why rank 2 is the minimum here.
    length = in[0].dimensions[in[0].rank - 2];
  }
  OrmandLog::log(4, " <V> Set frame_length param as %d\n", length);
  if (uint64_t r = s.optional("frame_length", U32, length); r != 0) return r;
  return s.optional("onesided", B8, 1);
}

typedef uint64_t (*SpecialFn)(Steps&);
// Ties an op type to its hand-written step. An entry here takes precedence over a table row of the
// same name.
struct Special {
  const char* type;
  SpecialFn fn;
};
const Special kSpecials[] = {
    {"ElementWiseNeuron", &elementWiseNeuron},
    {"L2Norm", &l2Norm},
    {"GroupQueryAttention", &groupQueryAttention},
    {"OneHot", &oneHot},
    {"Pad", &pad},
    {"Stft", &stft},
};

// Returns null for types without a hand-written step, which sends the caller on to the table.
SpecialFn findSpecial(const char* type) {
  for (const Special& sp : kSpecials) {
    if (same(sp.type, type)) return sp.fn;
  }
  return nullptr;
}

}  // namespace

// The unnamed arguments are not used here. They keep the signature equal to that of
// appendInputParamsFromPackage, since appendInputParamsForOp returns either function through one
// pointer type.
uint64_t appendInputParamsByRow(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                uint32_t coreGraphId, object::PexilGraph& graph, zeltoOpPackageManager*,
                                OpConfig& workConfig, std::vector<InputDef>& paramInputs,
                                std::vector<InputDef>& extraInputs, ZeltoTensor* scratchInputs, std::vector<uint32_t>*,
                                std::vector<uint32_t>*) {
  // Read before a prepare step may change the input list. The steps below take only ranks,
  // dimensions and the first input from it, and prepare never replaces the first input.
  const OpConfigView v = readOpConfig(workConfig);
  if (SpecialFn special = findSpecial(v.typeName)) {
    OrmandLog::log(4, " <V> AppendInputParams_%s begin\n", v.typeName);
    Steps steps{appendConstNode, fixupAxisConstNode, coreGraphId, graph, workConfig, paramInputs, v};
    if (uint64_t r = special(steps); r != 0) return r;
    OrmandLog::log(4, " <V> AppendInputParams_%s complete\n", v.typeName);
    return 0;
  }
  const Row* row = findRow(v.typeName);
  // An unknown type counts as success with nothing appended; it is up to appendInputParamsForOp to
  // keep such ops from getting here.
  if (!row) return 0;
  const std::string type = v.typeName;
  if (row->prepare) {
    // Runs before any parameter is appended and works on the caller's config and extraInputs
    // directly, so its changes are visible to the loop below and to the caller.
    Prepare prep{appendConstNode, coreGraphId, graph, workConfig, extraInputs, scratchInputs};
    if (uint64_t r = row->prepare(prep); r != 0) return r;
  }
  OrmandLog::log(4, " <V> AppendInputParams_%s %s\n", type.c_str(), row->beginWord);
  for (const Param& p : row->params) {
    if (p.line) OrmandLog::log(4, " <V> Op %s %s\n", type.c_str(), p.line);
    InputDef entry{0, 0};
    uint64_t r;
    if (p.mandatory) {
      r = appendMandatoryParam(appendConstNode, coreGraphId, workConfig, p.name, graph, p.dataType, entry, nullptr,
                               nullptr);
    } else {
      const uint32_t width = widthOf(p.dataType);
      // A copy, because the row is shared and constant while a computed default has to overwrite
      // the first element for this op alone.
      std::vector<uint32_t> defaults = p.defaults;
      // The tensors are consulted only if the op does not give the parameter. An op with an
      // explicit axis therefore passes even if its input has no rank to derive one from.
      if (p.from != From::kNone && !findParam(workConfig, p.name) && !computedDefault(p.from, v, defaults[0])) {
        OrmandLog::log(1, " <E> Op %s::%s lacks the tensor the default of param %s comes from\n", v.packageName,
                       v.typeName, p.name);
        return 6004;
      }
      // Packs the defaults tightly at the width of the data type: the four U32 crops take 16
      // bytes, a single B8 flag takes one.
      std::vector<uint8_t> buffer(defaults.size() * width);
      for (size_t i = 0; i < defaults.size(); ++i) std::memcpy(&buffer[i * width], &defaults[i], width);
      r = appendOptionalParam(appendConstNode, coreGraphId, workConfig, p.name, graph, buffer.data(),
                              static_cast<uint32_t>(p.defaults.size()), p.dataType, entry, nullptr, nullptr);
    }
    if (r != 0) return r;
    // No node was made for this parameter, so there is nothing to push, and the shim must be
    // skipped too because back() would be the previous parameter's entry.
    if (entry.src_id == 0) continue;
    // Pushed before the shim runs, since the shim is given the element inside the vector and not
    // the local entry.
    paramInputs.push_back(entry);
    if (p.axisShim) {
      OrmandLog::log(4, " <V> Op %s shim added for param %s\n", type.c_str(), p.name);
      // The shim is sized by the first input; an op without one cannot take it.
      if (v.numOfInputs == 0 || !v.inputTensors) {
        OrmandLog::log(1, " <E> Op %s::%s has no input to size axis param %s\n", v.packageName, v.typeName, p.name);
        return 6004;
      }
      r = applyAxisParamShim(fixupAxisConstNode, coreGraphId, graph, paramInputs.back(), v.inputTensors[0]);
      if (r != 0) return r;
    }
  }
  // Comes after the whole loop, so it appears only if every parameter was appended without an
  // error.
  if (row->closingWarning) OrmandLog::log(2, row->closingWarning);
  OrmandLog::log(4, " <V> AppendInputParams_%s complete\n", type.c_str());
  return 0;
}

}  // namespace zelto::pexil
