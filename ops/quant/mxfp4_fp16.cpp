// Microscaling fp4 to float16. Every thread that enters the op takes its
// share of whole rows; a block's 16 codes are turned into float16 once and
// its 32 values looked up, so nothing outside the thread's blocks is read.
#include "ops/quant/mxfp4_fp16.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_walk.h"
#include "ops/common/e2m1_codes.h"
#include "ops/quant/cast_fp16_flat.h"

namespace trisk {
namespace {

constexpr char kLogFile[] = "mxfp4_fp16";

struct CodeValues {
  float v[16];
  constexpr CodeValues() : v() {
    for (unsigned c = 0; c < 16; ++c) v[c] = std::bit_cast<float>(e2m1::float_bits(c));
  }
};
constexpr CodeValues kCodeValues{};

template <class T>
uint8_t const* bytes_of(T const& t) {
  return static_cast<uint8_t const*>(const_cast<T&>(t).raw_data());
}

}  // namespace

void mxfp4_blocks_to_fp16(uint16_t* out, uint8_t const* codes, uint8_t const* scales, uint32_t first,
                          uint32_t count) {
  // Groups of up to 8 blocks: the 16 code values under each block's scale
  // narrowed together, then every value looked up.
  for (uint32_t g = first; g < first + count; g += 8) {
    const uint32_t n = std::min<uint32_t>(8, first + count - g);
    uint32_t prod[8 * 16];
    uint16_t lut[8 * 16];
    for (uint32_t j = 0; j < n; ++j) {
      // The E8M0 scale: the single whose pattern is s << 23 (0 for s = 0, +inf for 255).
      const float scale = std::bit_cast<float>(uint32_t{scales[g + j]} << 23);
      for (unsigned c = 0; c < 16; ++c) prod[16 * j + c] = std::bit_cast<uint32_t>(kCodeValues.v[c] * scale);
    }
    fp16_cast::f32_to_f16_vec(lut, prod, 16 * n);
    for (uint32_t j = 0; j < n; ++j) {
      uint8_t const* in = codes + 16 * uint64_t{g + j};
      uint16_t* o = out + 32 * uint64_t{g + j};
      uint16_t const* t = lut + 16 * j;
      for (unsigned m = 0; m < 16; ++m) {
        o[2 * m] = t[in[m] & 15];
        o[2 * m + 1] = t[in[m] >> 4];
      }
    }
  }
}

GraphStatus mxfp4_to_fp16(PlainFloat16Tensor_TCM& out, QuantUint8Tensor_TCM const& values,
                          QuantUint8Tensor_TCM const& scales, TensorShape<4> const& shape, OsS oss) {
  const uint32_t R = shape.dim(2), L = shape.dim(3);
  const uint64_t per_row = (uint64_t{L} + 31) / 32, blocks = per_row * R;
  // The output is not sized by the op: it and both inputs must hold every
  // block the shape names, else nothing is written.
  if (blocks > 0 && (uint64_t{out.total_storage_bytes()} < 64 * blocks ||
                     uint64_t{values.total_storage_bytes()} < 16 * blocks ||
                     uint64_t{scales.total_storage_bytes()} < blocks || out.raw_data() == nullptr ||
                     bytes_of(values) == nullptr || bytes_of(scales) == nullptr)) {
    OPLOG_ERROR("mxfp4_to_fp16: %u rows of %u values need %llu blocks; the output holds %u bytes, the codes %u, "
                "the scales %u",
                R, L, static_cast<unsigned long long>(blocks), out.total_storage_bytes(),
                values.total_storage_bytes(), scales.total_storage_bytes());
    return 7;
  }
  // Rows split by the activation ops' rule, so the rows left over by an even
  // split are converted too: every row by exactly one thread.
  const act_walk::Share rows = act_walk::split_units(R, act_walk::threads_of(oss), act_walk::index_of(oss));
  mxfp4_blocks_to_fp16(static_cast<uint16_t*>(out.raw_data()), bytes_of(values), bytes_of(scales),
                       static_cast<uint32_t>(per_row * rows.start), static_cast<uint32_t>(per_row * rows.count));
  return 0;
}

}  // namespace trisk

ZP_REGISTER_OPS(trisk::op<"q::mxfp4_to_fp16", &trisk::mxfp4_to_fp16, 0x4>);
