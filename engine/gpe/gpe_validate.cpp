// Checking a GPE blob before it is loaded, and listing where its subgraph
// pickles and their weights lie.
#include <cstring>
#include <stdexcept>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"
#include "engine/os/blob_framing.h"

namespace {

using namespace trisk::gpe;

uint32_t weight_info(uint8_t const* at, uint64_t left, uint32_t& offset, uint32_t& size,
                     std::vector<uint64_t>& chunk_offsets, std::vector<uint64_t>& chunk_sizes) {
  try {
    return ZELTO_getWeightOffset(offset, size, at, left, chunk_offsets, chunk_sizes);
  } catch (std::exception const& e) {
    GPE_LOGE("%s", e.what());
    return 2;
  }
}

}  // namespace

namespace trisk::gpe {

int validate_program(uint64_t env, const void* context, const void* buffer, int32_t length, PickleCheck check) {
  uint32_t magic = 0;
  if (buffer && length >= 4) std::memcpy(&magic, buffer, 4);
  // A negative length is no length: as an unsigned one it would span the address space.
  if (!buffer || length < 4 || magic != kGpeBlobMagic)
    return check(env, context, buffer, length > 0 ? static_cast<uint32_t>(length) : 0);

  auto const* b = static_cast<uint8_t const*>(buffer);
  const uint64_t size = static_cast<uint64_t>(length);
  {
    // A scratch program of its own, outside the registry: no live program is
    // touched by a check.
    GPEProgram scratch(0xFFFFFFFFu);
    GpeDeserializer reader(b, b + size);
    if (reader.deserialize(scratch) != 0) {
      GPE_LOGE("gpe_validate_pickle: GPE blob deserialization failed");
      return -1;
    }
  }
  GpeBlobTools lister(b, b + size);
  std::vector<uint64_t> offsets;
  if (readBarrelRecords(lister, offsets, nullptr) != 0) {
    GPE_LOGE("gpe_validate_pickle: GPE header deserialization failed");
    return -1;
  }
  if (offsets.empty()) {
    GPE_LOGE("No pickle offsets found");
    return -1;
  }
  // The leading parts lie back to back from the first offset; every one must
  // lie inside the blob.
  uint64_t pos = static_cast<uint32_t>(offsets.front());
  for (size_t i = 0; i < offsets.size(); ++i) {
    uint32_t wt_offset = 0, wt_size = 0;
    std::vector<uint64_t> co, cs;
    if (pos >= size || weight_info(b + pos, size - pos, wt_offset, wt_size, co, cs) != 0) {
      GPE_LOGE("gpe_validate_pickle: failed to get weight offset for sub-pickle %zu", i);
      return -1;
    }
    if (wt_offset > size - pos) {
      GPE_LOGE("gpe_validate_pickle: sub-pickle %zu (offset %llu, %u bytes) runs past the %llu-byte blob", i,
               static_cast<unsigned long long>(pos), wt_offset, static_cast<unsigned long long>(size));
      return -1;
    }
    if (int r = check(env, context, b + pos, wt_offset)) return r;
    pos += wt_offset;
  }
  return 0;
}

}  // namespace trisk::gpe

extern "C" int gpe_validate_pickle(uint64_t env, const void* context, const void* buffer, int32_t length) {
  GPE_LOGV("gpe_validate_pickle called: length=%zu", static_cast<size_t>(length));
  return validate_program(env, context, buffer, length, &ormand_nn_validate_pickle);
}

int Zelto_gpe_getWeightOffset(const void* blob, std::vector<GpeWeightOffsetRecord>& records) {
  GPE_LOGV("Zelto_gpe_getWeightOffset called");
  if (!blob) return -1;
  GpeBlobTools lister(blob, nullptr);
  std::vector<uint64_t> offsets;
  if (readBarrelRecords(lister, offsets, nullptr) != 0) return -1;
  records.clear();
  records.reserve(offsets.size());
  for (uint64_t off : offsets) {
    GpeWeightOffsetRecord r{};
    r.pickle = static_cast<uint8_t const*>(blob) + static_cast<uint32_t>(off);
    if (weight_info(r.pickle, kNoBlobSize, r.weight_offset, r.weight_size, r.chunk_offsets, r.chunk_sizes) != 0)
      return -1;
    records.push_back(std::move(r));
  }
  return 0;
}
