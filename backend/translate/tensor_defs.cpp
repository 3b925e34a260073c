/*
 * Builds the output definition of an interface tensor in a fixed order: dimensions first, then the
 * element type, then zero offset and step size. The order matters because the quantization step
 * reads the element type already stored in the definition to decide whether to warn. The
 * converting overload runs the same path into a local definition and then replaces only the
 * element type. Problems in the helpers are logged and not returned, so a caller sees a failure
 * status only from that overload.
 */
#include "backend/translate/tensor_defs.h"

#include <cstring>

#include "engine/os/ormand_log.h"
#include "socinfo/api_enum_names.h"

namespace zelto::pexil {

namespace {

constexpr uint32_t kEncodingBwFloatBlock = 11;
constexpr uint32_t kDefinitionImplGenerated = 0;

// Reads the k-th 32-bit word of the raw quantization payload; memcpy avoids alignment and aliasing
// trouble with the byte storage.
uint32_t payloadWord(const ZeltoTensor& t, uint32_t k) {
  uint32_t w;
  std::memcpy(&w, t.quantization.raw + 4 * k, 4);
  return w;
}

// The payload holds a pointer as one 32-bit word, so it is widened through uintptr_t and a zero
// word becomes a null pointer.
template <typename T>
T* payloadPointer(const ZeltoTensor& t, uint32_t k) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(payloadWord(t, k)));
}

void setStep(OutputDefinition& out, float scale) {
  if (scale == 0.0f) {
    OrmandLog::log(4, " <V> Found zero scale. Filling with 1.0\n");
    out.stepsize = 1.0f;
  } else {
    out.stepsize = scale;
  }
}

}  // namespace

InputDef getTensorInputDef(const object::PexilTensor& tensor) {
  if (!tensor.hasInputDef()) return {};
  const object::InputDef d = tensor.getInputDef();
  return {d.nodeId, d.outputIndex};
}

InputDef makeSingleOutputInputDef(uint32_t nodeId) {
  OrmandLog::log(4, " <V> created InputDef for SingleOutput tensor (id: %d idx: %d)\n", nodeId, 0);
  return {nodeId, 0};
}

// Dimensions are padded with ones to at least rank 4. Sizes {5, 7} with outRank 4 become {1, 1, 5,
// 7}, or {5, 7, 1, 1} with padAtEnd. A null array leaves outDims untouched.
void padDims(uint32_t inRank, const uint32_t* inDims, uint32_t* outDims, uint32_t outRank, bool padAtEnd) {
  if (!inDims) {
    OrmandLog::log(1, " <E> inDims is NULL\n");
    return;
  }
  if (!outDims) {
    OrmandLog::log(1, " <E> outDims is NULL\n");
    return;
  }
  if (inRank > kMaxSupportedDims) {
    OrmandLog::log(1, " <E> inDims overflow, tensor rank (%u) > MAX_SUPPORTED_DIMS (%u)\n", inRank, kMaxSupportedDims);
    // Above the limit the first six sizes are copied as they stand, without padding, and outRank
    // is not consulted.
    for (uint32_t i = 0; i < kMaxSupportedDims; ++i) outDims[i] = inDims[i];
    return;
  }
  const uint32_t pad = (inRank < 4 ? 4 : inRank) - inRank;
  uint32_t count = outRank;
  if (outRank > kMaxSupportedDims) {
    OrmandLog::log(1, " <E> outDims overflow, outRank (%u) > MAX_SUPPORTED_DIMS (%u)\n", outRank, kMaxSupportedDims);
    count = kMaxSupportedDims;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (padAtEnd) {
      outDims[i] = i < inRank ? inDims[i] : 1;
    } else {
      // Entries past the tensor's padded rank are padding too, never a read past its dimensions.
      outDims[i] = (i < pad || i - pad >= inRank) ? 1 : inDims[i - pad];
    }
  }
}

void fillOutputDefDims(const ZeltoTensor& tensor, OutputDefinition& out, bool padAtEnd) {
  out.rank = tensor.rank < 4 ? 4 : tensor.rank;
  // A scalar may come with no dimension array, which padDims would refuse and leave the sizes
  // unset, so its four ones are written here.
  if (tensor.rank == 0 && tensor.dimensions == nullptr && tensor.type == kTensorTypeAppWrite) {
    OrmandLog::log(4, " <V> Handling 0D input tensor\n");
    for (uint32_t i = 0; i < out.rank; ++i) out.max_sizes[i] = 1;
    return;
  }
  padDims(tensor.rank, tensor.dimensions, out.max_sizes, out.rank, padAtEnd);
}

// Expects out.elementType to be set already. The float-block error returns leave zero offset and
// step size as they were and skip the checks after the switch.
void fillOutputDefQuantization(ZeltoTensor& tensor, OutputDefinition& out) {
  switch (tensor.quantizationEncoding) {
    case kEncodingScaleOffset:
      if (isFixedPointDatatype(tensor.dataType)) {
        // The sign is flipped in unsigned arithmetic, so even INT32_MIN negates without signed
        // overflow; an offset of -128 gives a zero offset of 128.
        out.zero_offset = static_cast<int32_t>(0u - static_cast<uint32_t>(tensor.quantization.scaleOffset.offset));
        setStep(out, tensor.quantization.scaleOffset.scale);
      } else {
        out.zero_offset = 0;
        out.stepsize = 1.0f;
      }
      break;
    case kEncodingBwScaleOffset:
      out.zero_offset = static_cast<int32_t>(0u - static_cast<uint32_t>(tensor.quantization.bwScaleOffset.offset));
      setStep(out, tensor.quantization.bwScaleOffset.scale);
      break;
    case kEncodingBwFloatBlock: {
      const uint32_t* blockSizes = payloadPointer<uint32_t>(tensor, 1);
      uint32_t* pairs = payloadPointer<uint32_t>(tensor, 2);  // (f32 scale, f32 offset) per block
      if (!pairs) {
        OrmandLog::log(1, " <E> floatScaleOffset is null\n");
        return;
      }
      if (!tensor.dimensions || !blockSizes) {
        OrmandLog::log(1, " <E> Invalid tensor dims or block size\n");
        return;
      }
      uint64_t blocks = 1;
      for (uint32_t d = 0; d < tensor.rank; ++d) {
        // A zero block size would divide by zero: refused like a missing one.
        if (blockSizes[d] == 0) {
          OrmandLog::log(1, " <E> Invalid tensor dims or block size\n");
          return;
        }
        // Blocks per dimension round up: size 10 with block size 4 gives (10 + 3) / 4 = 3. The
        // 64-bit sum cannot wrap, and rank 0 leaves one block.
        blocks *= (uint64_t{tensor.dimensions[d]} + blockSizes[d] - 1) / blockSizes[d];
      }
      // Toggling the top bit negates each float offset in the tensor's own payload, so a second
      // call on the same tensor restores the original signs.
      for (uint64_t b = 0; b < blocks; ++b) pairs[2 * b + 1] ^= 0x80000000u;
      out.zero_offset = 0;
      out.stepsize = 1.0f;
      break;
    }
    default:
      out.zero_offset = 0;
      out.stepsize = 1.0f;
      break;
  }
  // Comes after the switch so that it overrides whatever scale and offset the encoding supplied.
  if (tensor.encodingDefinition == kDefinitionImplGenerated) {
    out.zero_offset = 0;
    out.stepsize = -1.0f;
  }
  if (out.elementType == kDTypeNone) {
    const uint32_t size = computeTensorDataSize(tensor);
    if (size != 0) {
      OrmandLog::log(2, " <W> Unsupported datatype %d passed for Scalar/Tensor of datalen %d\n", tensor.dataType, size);
    }
  }
}

void createOutputDef(OutputDefinition& out, ZeltoTensor& tensor, bool padAtEnd) {
  fillOutputDefDims(tensor, out, padAtEnd);
  out.elementType = convertZeltoDataTypeToDType(tensor.dataType);
  fillOutputDefQuantization(tensor, out);
}

uint64_t createOutputDef(ZeltoTensor& tensor, uint32_t targetDataType, OutputDefinition& out) {
  // The unconverted definition reaches out before any check, so it is filled on every return,
  // including 6000. The same-type test comes first, so a fixed-point tensor asked for its own type
  // still returns 0.
  OutputDefinition def{};
  createOutputDef(def, tensor, false);
  out = def;
  if (targetDataType == tensor.dataType) {
    OrmandLog::log(4, " <V> Called createOutputDef (conversion) with the same dataType??\n");
    return 0;
  }
  if (isFixedPointDatatype(tensor.dataType)) {
    OrmandLog::log(1, " <E> createOutputDef (conversion) called on quantized dataType\n");
    return 6000;
  }
  out.elementType = convertZeltoDataTypeToDType(targetDataType);
  return 0;
}

}  // namespace zelto::pexil
