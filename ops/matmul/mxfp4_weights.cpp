// Mxfp4 weights to per-channel quantized int8 weights in the shuffled block
// layout: integer ratios per block and output channel and one shift per
// block set each weight's scale. Slices convert disjoint block ranges; the
// kernels take whole pairs or groups, the last slice's odd tail goes through
// the conversion routines below.
#include "ops/matmul/mxfp4_weights.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/weight_expand.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/e2m1_codes.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "mxfp4_weights";

using trisk::e2m1::kTwiceValue;

struct Tables {
  uint8_t biased[32];  // 64 + 8 v, twice
  uint8_t twice[32];   // 2 v, twice
  constexpr Tables() : biased(), twice() {
    for (unsigned c = 0; c < 32; ++c) {
      biased[c] = static_cast<uint8_t>(64 + 4 * kTwiceValue[c % 16]);
      twice[c] = static_cast<uint8_t>(kTwiceValue[c % 16]);
    }
  }
};
constexpr Tables kTables{};

// Byte of the 8-bit ratio group for block j (0..3) of a group of four.
constexpr unsigned kGroupByte[4] = {0, 2, 1, 3};

// (p + 2^(s-1)) >> s, the addition only for s > 0; shifts past 62 (outside
// the 0..7 the tables hold) give 0 as the kernels' narrowing does.
int8_t narrow(int32_t p, uint32_t s) {
  if (s > 62) return 0;
  const int64_t v = s == 0 ? p : (int64_t{p} + (int64_t{1} << (s - 1))) >> s;
  return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

uint8_t code_of(uint8_t const* codes, uint32_t b, uint32_t j) {
  const uint8_t byte = codes[1024 * (b / 2) + j];
  return (b & 1) ? byte >> 4 : byte & 15;
}

// One block b of the 16-bit form (ratios and shifts as halfwords).
void convert_block16(int8_t* out, uint8_t const* codes, uint16_t const* table, int32_t k, uint32_t b) {
  const uint32_t s = table[k + b];
  for (uint32_t j = 0; j < 1024; ++j) {
    const int32_t m = table[64 * (b / 2) + 2 * ((j % 128) / 4) + (b & 1)];
    const int32_t t = kTables.biased[code_of(codes, b, j)];
    const int32_t p = static_cast<int16_t>((t * 256 * m) / 65536 - m / 4);
    out[1024 * b + j] = narrow(p, s);
  }
}

// One block b of the 8-bit form.
void convert_block8(int8_t* out, uint8_t const* codes, uint8_t const* table, int32_t k, uint32_t b) {
  const uint32_t s = table[k + b];
  for (uint32_t j = 0; j < 1024; ++j) {
    const int32_t m = table[128 * (b / 4) + 4 * ((j % 128) / 4) + kGroupByte[b % 4]];
    const int32_t p = static_cast<int16_t>(int32_t{static_cast<int8_t>(kTables.twice[code_of(codes, b, j)])} * m);
    out[1024 * b + j] = narrow(p, s);
  }
}

struct Range {
  uint32_t first, count;
};

// Pair form: ceil(B / n) rounded up to even blocks a slice, the last slice
// the rest; ranges past B are cut to it.
Range pair_range(uint32_t B, trisk::OsS oss) {
  const uint32_t n = std::max(oss.slice_count(), 1u), i = std::min(oss.slice_number(), n - 1);
  uint32_t per = (B + n - 1) / n;
  per += per & 1;
  const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{per} * i, B));
  const uint32_t count = i == n - 1 ? B - first : std::min(per, B - first);
  return {first, count};
}

// Four-block and 8-bit forms: floor(ceil(B / 4) / n) groups of four a
// slice, the last slice the rest.
Range group_range(uint32_t B, trisk::OsS oss) {
  const uint32_t n = std::max(oss.slice_count(), 1u), i = std::min(oss.slice_number(), n - 1);
  const uint32_t per = (B + 3) / 4 / n * 4;
  const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{per} * i, B));
  const uint32_t count = i == n - 1 ? B - first : std::min(per, B - first);
  return {first, count};
}

uint32_t blocks_of(Tensor const& w) {
  const trisk::ops_int::dims4 d = trisk::ops_int::dims_of(w);
  return ((d[3] + 31) / 32) * ((d[2] + 31) / 32);
}

// What every slice checks before converting anything: the tensors hold the
// blocks, codes, ratios and shifts that all slices together read.
bool operands_hold(Tensor const& out, Tensor const& codes, Tensor const& ratios, unsigned ratio_bytes,
                   uint64_t ratio_need, uint64_t shift_need, int32_t k, uint32_t B) {
  using trisk::conv_opt::bytes_from_origin;
  if (bytes_from_origin(out) < 1024ull * B || bytes_from_origin(codes) < 1024ull * ((B + 1) / 2) ||
      bytes_from_origin(ratios) < ratio_bytes * std::max(ratio_need, shift_need)) {
    OPLOG_ERROR("decompress_convert_mxfp4_weights_to_pc_quant: operands do not hold %u blocks (shift offset %d)",
                unsigned(B), int(k));
    return false;
  }
  return true;
}

bool shift_offset(Int32Tensor const& params, int32_t* k) {
  if (trisk::conv_opt::bytes_from_origin(params) < 8) {
    OPLOG_ERROR("decompress_convert_mxfp4_weights_to_pc_quant: the parameters hold no shift offset");
    return false;
  }
  *k = reinterpret_cast<int32_t const*>(trisk::conv_opt::origin(params))[1];
  if (*k < 0) {
    OPLOG_ERROR("decompress_convert_mxfp4_weights_to_pc_quant: shift offset %d", int(*k));
    return false;
  }
  return true;
}

}  // namespace

template <class TW, class TR, int Form>
GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_impl(TW& out, TW const& compressed, TR const& ratios,
                                                                Int32Tensor const& params, trisk::OsS oss) {
  int32_t k;
  if (!shift_offset(params, &k)) return 255;
  const uint32_t B = blocks_of(out);
  if (B == 0) return 0;
  // The pair kernel reads both ratio halves (and both shifts) of its last pair.
  const uint64_t ratio_need = Form == 0 || B % 2 == 0 ? 64ull * ((B + 1) / 2) : 32ull * (B - 1) + 63;
  const uint64_t shift_need = uint64_t(k) + B + (Form == 0 ? (B & 1) : 0);
  if (!operands_hold(out, compressed, ratios, 2, ratio_need, shift_need, k, B)) return 255;
  auto* dst = reinterpret_cast<int8_t*>(trisk::conv_opt::origin(out));
  auto const* codes = trisk::conv_opt::origin(compressed);
  auto const* table = reinterpret_cast<uint16_t const*>(trisk::conv_opt::origin(ratios));
  const Range r = Form == 0 ? pair_range(B, oss) : group_range(B, oss);
  if (r.count == 0) return 0;
  const bool last = oss.slice_number() + 1 >= std::max(oss.slice_count(), 1u);
  if (Form == 0) {
    decompress_mxfp4_shffl_weights_to_int8_pcq(dst + 1024 * r.first, codes + 512 * r.first, table + 32 * r.first,
                                               table + k + r.first, kTables.biased, int32_t(r.count));
  } else if (!(last && (B & 1))) {
    decompress_mxfp4_shffl_weights_to_int8_pcq_4x(dst + 1024 * r.first, codes + 512 * r.first, table + 32 * r.first,
                                                  table + k + r.first, kTables.biased, int32_t(r.count));
  } else {
    for (uint32_t b = r.first; b < r.first + r.count; ++b) convert_block16(dst, codes, table, k, b);
  }
  return 0;
}

template <class TW, class TR>
GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl(TW& out, TW const& compressed,
                                                                        TR const& ratios, Int32Tensor const& params,
                                                                        trisk::OsS oss) {
  int32_t k;
  if (!shift_offset(params, &k)) return 255;
  const uint32_t B = blocks_of(out);
  if (B == 0) return 0;
  const uint32_t rem = B % 4;
  const uint64_t ratio_need = 128ull * (B / 4) + (rem == 0 ? 0 : 124 + (rem == 1 ? 0 : 2) + 1);
  if (!operands_hold(out, compressed, ratios, 1, ratio_need, uint64_t(k) + B, k, B)) return 255;
  auto* dst = reinterpret_cast<int8_t*>(trisk::conv_opt::origin(out));
  auto const* codes = trisk::conv_opt::origin(compressed);
  auto const* table = trisk::conv_opt::origin(ratios);
  const Range r = group_range(B, oss);
  if (r.count == 0) return 0;
  const bool last = oss.slice_number() + 1 >= std::max(oss.slice_count(), 1u);
  if (!(last && rem != 0)) {
    decompress_mxfp4_shffl_weights_to_int8_pcq_sg8bit(dst + 1024 * r.first, codes + 512 * r.first,
                                                      table + 32 * r.first, table + k + r.first, kTables.twice,
                                                      int32_t(r.count));
  } else {
    for (uint32_t b = r.first; b < r.first + r.count; ++b) convert_block8(dst, codes, table, k, b);
  }
  return 0;
}

template GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 0>(
    ShflSWeightsTensor&, ShflSWeightsTensor const&, QuantInt16Tensor const&, Int32Tensor const&, trisk::OsS);
template GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 1>(
    ShflSWeightsTensor&, ShflSWeightsTensor const&, QuantInt16Tensor const&, Int32Tensor const&, trisk::OsS);
template GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl<ShflSWeightsTensor, QuantInt8Tensor>(
    ShflSWeightsTensor&, ShflSWeightsTensor const&, QuantInt8Tensor const&, Int32Tensor const&, trisk::OsS);

ZP_REGISTER_OPS(
    trisk::op_twin<"q::decompress_convert_mxfp4_weights_to_pc_quant",
                   &decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor_TCM, QuantInt16Tensor_TCM, 0>>,
    trisk::op<"q::decompress_convert_mxfp4_weights_to_pc_quant",
              &decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 0>>,
    trisk::op<"q::decompress_convert_mxfp4_weights_to_pc_quant^010",
              &decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor_TCM, QuantInt16Tensor_TCM, 1>>,
    trisk::op<"q::decompress_convert_mxfp4_weights_to_pc_quant",
              &decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl<ShflSWeightsTensor_TCM, QuantInt8Tensor_TCM>>);
