#include "backend/translate/param_appenders.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/oppackage/op_package_manager.h"
#include "backend/translate/param_inputs.h"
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

constexpr uint32_t U32 = 0x0132, I32 = 0x0032, F32 = 0x0232, B8 = 0x0508;
constexpr uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

struct Param {
  const char* name;
  bool mandatory;
  uint32_t dataType;
  std::vector<uint32_t> defaults;  // the values of an optional parameter
  bool axisShim = false;
  const char* line = nullptr;      // wording of the line before the step
};

struct Row {
  const char* type;
  std::vector<Param> params;
};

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
    "GetSparseValues", "HardSwish", "IsNan", "Logit",
};

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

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

uint32_t widthOf(uint32_t dataType) {
  if (dataType == B8 || (dataType & 0xFF) == 0x08) return 1;
  if ((dataType & 0xFF) == 0x16 || dataType == 0x0226) return 2;
  return 4;
}

}  // namespace

bool isAppenderOpType(const char* typeName) {
  for (const char* n : kAppenderOps) {
    if (same(n, typeName)) return true;
  }
  return false;
}

bool hasParamRow(const char* typeName) { return isAppenderOpType(typeName) && findRow(typeName) != nullptr; }

AppendInputParamsFn appendInputParamsForOp(const OpConfig& opConfig) {
  const OpConfigView v = readOpConfig(opConfig);
  if (std::string_view(v.packageName) != kDefaultOpPackageName) return &appendInputParamsFromPackage;
  return hasParamRow(v.typeName) ? &appendInputParamsByRow : nullptr;
}

uint64_t appendInputParamsByRow(AppendConstNodeFn appendConstNode, FixupAxisConstNodeFn fixupAxisConstNode,
                                uint32_t coreGraphId, object::PexilGraph& graph, zeltoOpPackageManager*,
                                OpConfig& workConfig, std::vector<InputDef>& paramInputs,
                                std::vector<InputDef>&, ZeltoTensor*, std::vector<uint32_t>*,
                                std::vector<uint32_t>*) {
  const OpConfigView v = readOpConfig(workConfig);
  const Row* row = findRow(v.typeName);
  if (!row) return 0;
  const std::string type = v.typeName;
  OrmandLog::log(4, " <V> AppendInputParams_%s begin\n", type.c_str());
  for (const Param& p : row->params) {
    if (p.line) OrmandLog::log(4, " <V> Op %s %s\n", type.c_str(), p.line);
    InputDef entry{0, 0};
    uint64_t r;
    if (p.mandatory) {
      r = appendMandatoryParam(appendConstNode, coreGraphId, workConfig, p.name, graph, p.dataType, entry, nullptr,
                               nullptr);
    } else {
      const uint32_t width = widthOf(p.dataType);
      std::vector<uint8_t> buffer(p.defaults.size() * width);
      for (size_t i = 0; i < p.defaults.size(); ++i) std::memcpy(&buffer[i * width], &p.defaults[i], width);
      r = appendOptionalParam(appendConstNode, coreGraphId, workConfig, p.name, graph, buffer.data(),
                              static_cast<uint32_t>(p.defaults.size()), p.dataType, entry, nullptr, nullptr);
    }
    if (r != 0) return r;
    if (entry.src_id == 0) continue;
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
  OrmandLog::log(4, " <V> AppendInputParams_%s complete\n", type.c_str());
  return 0;
}

}  // namespace zelto::pexil
