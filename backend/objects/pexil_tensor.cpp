/*
 * Copies an API tensor descriptor into an object that owns the dimensions, name and flags it
 * points at, and computes tensor byte sizes. The copying constructor first takes the descriptor as
 * it stands, then replaces pointers one by one with pointers into its own lists. Quantization
 * takes one of two paths by tensor type: graph inputs and outputs get owned arrays that the
 * descriptor points at, while types 6 to 9 get flattened lists of scales and metadata beside the
 * descriptor. Caller arrays pass through one checked append, so a missing array becomes an empty
 * list and a warning. Setters must refresh the descriptor whenever they change a list or string it
 * points into.
 */
#include "backend/objects/pexil_tensor.h"

#include <cstring>
#include <initializer_list>

#include "engine/os/ormand_log.h"
#include "socinfo/api_enum_names.h"

namespace zelto {

// True when at least one of the first `rank` flags is non-zero. The version is tested before the
// flags pointer is read, and tensors other than graph inputs and outputs count as static whatever
// their flags hold.
bool tensorHasDynamicDimensions(const ZeltoTensor& d) {
  if (d.version != kTensorVersion2 || (d.type != kTensorTypeAppWrite && d.type != kTensorTypeAppRead)) return false;
  if (!d.isDynamicDimensions || d.rank == 0) return false;
  for (uint32_t i = 0; i < d.rank; ++i)
    if (d.isDynamicDimensions[i] != 0) return true;
  return false;
}

// The element count saturates at UINT64_MAX instead of wrapping, so an oversized shape can't pass
// for a small one. A dimension of 0 still brings the count to 0, even after saturation. Rank 0 or
// missing dimensions give 0, not the size of one element.
uint64_t computeTensorDataSize64(const ZeltoTensor& d) {
  if (d.rank == 0 || !d.dimensions) return 0;
  uint64_t count = 1;
  for (uint32_t i = 0; i < d.rank; ++i)
    if (__builtin_mul_overflow(count, uint64_t(d.dimensions[i]), &count)) count = UINT64_MAX;
  return getDataTypeDataSize(d.dataType, count);
}

// Clamps instead of truncating: a size of 4294967296 bytes gives 4294967295, where a plain cast
// would give 0.
uint32_t computeTensorDataSize(const ZeltoTensor& d) {
  const uint64_t size = computeTensorDataSize64(d);
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

}  // namespace zelto

namespace zelto::pexil::object {

namespace {

const char kDefaultName[] = "defaultTensor";

// Appends `count` elements of a caller's array. The descriptor gives no array
// lengths; what can be told is a missing array and one that would run past the
// end of the address space: those are taken as empty, with a warning. False
// then.
template <typename T, typename S>
bool appendArray(std::vector<T>& out, const S* src, uint64_t count, const char* what) {
  if (count == 0) return true;
  if (!src) {
    OrmandLog::log(2, " <W> Null %s array of %llu entries passed in PEXIL tensor constructor, taken as empty\n",
                   what, static_cast<unsigned long long>(count));
    return false;
  }
  // Dividing the remaining address range by the element size avoids computing `count * sizeof(S)`,
  // which could wrap for a huge count and slip past the check.
  const uint64_t room = (uint64_t(UINTPTR_MAX) - reinterpret_cast<uintptr_t>(src)) / sizeof(S);
  if (count > room) {
    OrmandLog::log(2, " <W> %s array of %llu entries passed in PEXIL tensor constructor exceeds the address space, "
                   "taken as empty\n", what, static_cast<unsigned long long>(count));
    return false;
  }
  out.insert(out.end(), src, src + count);
  return true;
}

// The scales of `count` scale-offset pairs.
void appendPairScales(std::vector<float>& out, const ZeltoScaleOffset* pairs, uint64_t count) {
  // The pairs pass through a checked copy first, so `out` is unchanged when the array is refused.
  std::vector<ZeltoScaleOffset> copy;
  if (!appendArray(copy, pairs, count, "scale-offset")) return;
  out.reserve(out.size() + copy.size());
  for (const ZeltoScaleOffset& p : copy) out.push_back(p.scale);
}

bool recordPresent(const void* record, const char* what) {
  if (record) return true;
  OrmandLog::log(2, " <W> Null %s record passed in PEXIL tensor constructor\n", what);
  return false;
}

// Quotient of a dimension by its block size in single precision, rounded half
// up; a block size of 0 gives 0 blocks. The half is added in double precision,
// where the sum is exact: in single precision it would itself round (to even)
// for quotients from 2^23 on.
uint32_t blocksAlong(uint32_t dim, uint32_t blockSize) {
  // Dimension 10 with block size 4 gives 2.5, then 3.0, so 3 blocks; dimension 9 gives 2.25, then
  // 2.75, so 2.
  if (blockSize == 0) return 0;
  const float quotient = static_cast<float>(dim) / static_cast<float>(blockSize);
  const double rounded = static_cast<double>(quotient) + 0.5;
  // Converting a double outside the uint32_t range is undefined, hence the clamp. It is reachable:
  // dimension 4294967295 with block size 1 becomes 4294967296.0 as a float.
  return rounded >= 4294967296.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
}

}  // namespace

// The descriptor's name points at the static default, not at `m_name`, which stays empty;
// getName() therefore returns an empty string here.
PexilTensor::PexilTensor() {
  m_descriptor.version = kTensorVersion2;
  m_descriptor.name = kDefaultName;
  m_descriptor.type = kTensorUndefined;
  m_descriptor.dataType = kTensorUndefined;
  m_descriptor.encodingDefinition = kTensorUndefined;
  m_descriptor.quantizationEncoding = kTensorUndefined;
  m_descriptor.memType = kTensorUndefined;
  m_descriptor.sparseType = kTensorUndefined;
  initSettings(false);
}

PexilTensor::PexilTensor(const ZeltoTensor& source) {
  std::memcpy(&m_descriptor, &source, sizeof m_descriptor);
  ZeltoTensor& d = m_descriptor;

  // A refused array also resets the rank, so later steps that use `d.rank` agree with the empty
  // list. The dimensions must be in place before the quantization is built, because block counts
  // are derived from `m_currentDims`.
  if (!appendArray(m_preparedDims, source.dimensions, source.rank, "dimensions")) d.rank = 0;
  m_currentDims = m_preparedDims;
  d.dimensions = m_currentDims.empty() ? nullptr : m_currentDims.data();

  if (source.name) {
    m_name = source.name;
    d.name = m_name.c_str();
  }

  if (d.type == kTensorTypeAppWrite || d.type == kTensorTypeAppRead) copyOwnedQuantization();
  if (d.type >= 6 && d.type <= 9) buildDerivedQuantization();

  if (d.version == kTensorVersion2 && source.isDynamicDimensions) {
    appendArray(m_dynamicDims, source.isDynamicDimensions, d.rank, "dynamic-dimension");
    d.isDynamicDimensions = m_dynamicDims.empty() ? nullptr : m_dynamicDims.data();
  }

  initSettings(tensorHasDynamicDimensions(d));
}

// Graph inputs and outputs keep their per-axis arrays; the descriptor then
// points at the copies. A missing array leaves the encoding with none.
void PexilTensor::copyOwnedQuantization() {
  ZeltoQuantizationPayload& q = m_descriptor.quantization;
  if (m_descriptor.quantizationEncoding == kEncodingAxisScaleOffset) {
    auto& a = q.axisScaleOffset;
    if (!appendArray(m_scaleOffsets, a.scaleOffsets, a.numScaleOffsets, "scale-offset")) a.numScaleOffsets = 0;
    a.scaleOffsets = m_scaleOffsets.empty() ? nullptr : m_scaleOffsets.data();
  } else if (m_descriptor.quantizationEncoding == kEncodingBwAxisScaleOffset) {
    auto& b = q.bwAxisScaleOffset;
    const bool scalesOk = appendArray(m_bwScales, b.scales, b.numElements, "bitwidth scale");
    const bool offsetsOk = appendArray(m_bwOffsets, b.offsets, b.numElements, "bitwidth offset");
    // Both arrays share one element count, so losing either drops both; otherwise the count would
    // not match one of the lists.
    if (!scalesOk || !offsetsOk) {
      m_bwScales.clear();
      m_bwOffsets.clear();
      b.numElements = 0;
    }
    b.scales = m_bwScales.empty() ? nullptr : m_bwScales.data();
    b.offsets = m_bwOffsets.empty() ? nullptr : m_bwOffsets.data();
  }
}

// The lists are cleared first because the builder appends, and a second run would otherwise double
// them. The builder reads through the descriptor's quantization pointers, which must still be
// valid at this call.
void PexilTensor::rebuildUpdateableQuantization() {
  if (m_descriptor.type < 6 || m_descriptor.type > 9) return;
  m_scales.clear();
  m_blockScales8.clear();
  m_blockScales16.clear();
  m_quantMetadata.clear();
  buildDerivedQuantization();
}

void PexilTensor::buildDerivedQuantization() {
  const ZeltoQuantizationPayload& q = m_descriptor.quantization;
  switch (m_descriptor.quantizationEncoding) {
    case kEncodingAxisScaleOffset:
      appendPairScales(m_scales, q.axisScaleOffset.scaleOffsets, q.axisScaleOffset.numScaleOffsets);
      break;
    case kEncodingBwAxisScaleOffset:
      appendArray(m_scales, q.bwAxisScaleOffset.scales, q.bwAxisScaleOffset.numElements, "bitwidth scale");
      break;
    // One scale is taken per block, the block count being the product over the dimensions.
    // Dimensions {8, 6} with block sizes {4, 3} give 2 * 2 = 4 scales. With no dimensions the
    // product stays 1 and one scale is read.
    case kEncodingBlock: {
      std::vector<uint32_t> blockSizes;
      if (!appendArray(blockSizes, q.block.blockSizes, m_currentDims.size(), "block size")) break;
      uint64_t blocks = 1;
      for (size_t i = 0; i < blockSizes.size(); ++i) {
        // A saturated count exceeds what appendArray accepts for any address, so the overflow ends
        // as an empty scale list with a warning.
        if (__builtin_mul_overflow(blocks, uint64_t(blocksAlong(m_currentDims[i], blockSizes[i])), &blocks))
          blocks = UINT64_MAX;
      }
      // A dimension smaller than half its block size also gives 0 here: 1 / 4 + 0.5 is 0.75, which
      // truncates to 0. The block sizes are still recorded as metadata below.
      if (blocks == 0)
        OrmandLog::log(2, " <W> Invalid block size (= 0) passed in PEXIL tensor constructor!\n");
      else
        appendPairScales(m_scales, q.block.scaleOffsets, blocks);
      m_quantMetadata.insert(m_quantMetadata.end(), blockSizes.begin(), blockSizes.end());
      break;
    }
    case kEncodingBlockwiseExpansion: {
      const ZeltoBlockwiseExpansion* e = q.blockwiseExpansion;
      if (!recordPresent(e, "blockwise expansion")) break;
      // The last dimension sets the number of scales, and each of its entries has
      // `numBlocksPerAxis` block scales: a last dimension of 64 with 4 blocks gives 64 scales and
      // 256 block scales.
      const uint64_t n = m_currentDims.empty() ? 0 : m_currentDims.back();
      appendPairScales(m_scales, e->scaleOffsets, n);
      // Widening before the multiplication keeps the product of two 32-bit values exact.
      const uint64_t m = uint64_t(e->numBlocksPerAxis) * n;
      if (e->blockScaleStorageType == 0) {
        appendArray(m_blockScales8, static_cast<const uint8_t*>(e->blockScales), m, "block scale");
      } else if (e->blockScaleStorageType == 1) {
        appendArray(m_blockScales16, static_cast<const uint16_t*>(e->blockScales), m, "block scale");
      } else if (e->blockScaleStorageType == kTensorUndefined) {
        OrmandLog::log(2, " <W> Undefined block scale storage type in PEXIL tensor constructor\n");
      } else {
        OrmandLog::log(2, " <W> Unrecognized block scale storage type %u in PEXIL tensor constructor\n",
                       e->blockScaleStorageType);
      }
      // Metadata is written even when the storage type was not recognised, so its three entries
      // keep their positions while both block scale lists stay empty.
      m_quantMetadata.push_back(e->numBlocksPerAxis);
      m_quantMetadata.push_back(e->word12);
      m_quantMetadata.push_back(e->blockScaleStorageType);
      break;
    }
    case kEncodingVector: {
      const ZeltoVectorEncoding* v = q.vector;
      if (!recordPresent(v, "vector encoding")) break;
      appendArray(m_scales, v->scales, v->numScales, "vector scale");
      m_quantMetadata.push_back(v->word20);
      m_quantMetadata.push_back(v->word24);
      m_quantMetadata.push_back(v->byte28);
      m_quantMetadata.push_back(v->byte29);
      m_quantMetadata.push_back(v->byte30);
      break;
    }
    // Other encodings leave the derived lists empty.
    default:
      break;
  }
}

bool PexilTensor::isUpdateableType() const {
  return m_descriptor.type == 6 || m_descriptor.type == 7 || m_descriptor.type == 8;
}

void PexilTensor::initSettings(bool dynamic) {
  constexpr uint32_t kKeep = TensorPexilSettings::kKeepScope;
  for (size_t i : {0u, 1u, 3u, 4u}) m_settings.set<unsigned long>(i, 0, OVERRIDE, kKeep);
  m_settings.set<bool>(5, dynamic, OVERRIDE, kKeep);
  for (size_t i : {6u, 7u, 8u}) m_settings.set<bool>(i, false, OVERRIDE, kKeep);
}

void PexilTensor::setDimensions(const uint32_t* dims, size_t count) {
  // `m_preparedDims` is filled before `m_currentDims` changes, so `dims` may be the descriptor's
  // own pointer, but must not point into `m_preparedDims`. Scales derived from the old dimensions
  // stay until rebuildUpdateableQuantization() runs.
  m_preparedDims.assign(dims, dims + count);
  m_currentDims = m_preparedDims;
  m_descriptor.dimensions = m_currentDims.empty() ? nullptr : m_currentDims.data();
}

void PexilTensor::setDynamicDimensions(const uint8_t* flags, size_t count) {
  // `flags` must not point into `m_dynamicDims`, which is where the descriptor's pointer leads
  // once flags are owned. The pointer is set again afterwards because the assignment may
  // reallocate.
  m_dynamicDims.assign(flags, flags + count);
  m_descriptor.isDynamicDimensions = m_dynamicDims.empty() ? nullptr : m_dynamicDims.data();
}

// The descriptor keeps naming the object's own copy when it did before.
void PexilTensor::setName(const std::string& name) {
  // The comparison has to come before the assignment, which may move the string's buffer and leave
  // the old pointer dangling.
  const bool named = m_descriptor.name == m_name.c_str();
  m_name = name;
  if (named) m_descriptor.name = m_name.c_str();
}

}  // namespace zelto::pexil::object
