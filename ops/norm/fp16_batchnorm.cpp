// Float16 inference batch normalization of a crouton in VTCM: out = in x
// scale_c + bias_c per channel (the product exact, the single-precision bias
// added before the one rounding), optionally followed by ReLU.
#include "ops/norm/fp16_batchnorm.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_batchnorm";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace h16 = trisk::ops_int::fp16;

// One lane: the exact product and the bias in single precision, one rounding.
inline uint16_t affine(uint16_t x, uint16_t s, float b) {
  const float r = h16::value(x) * h16::value(s) + b;
  if (std::isnan(r) && (h16::is_nan(x) || h16::is_nan(s))) return h16::nan_of(x, s);
  return h16::narrow(r);
}

// The 64 lanes of a channel block: the scale widened, its NaN (the result
// of every lane whose input is not NaN), the bias.
struct Lanes {
  float s[64], b[64];
  uint16_t nan[64];
  bool any_nan = false;
  void set(uint16_t const* sh, float const* bias) {
    any_nan = false;
    for (unsigned l = 0; l < 64; ++l) {
      s[l] = h16::value(sh[l]);
      b[l] = bias[l];
      nan[l] = h16::is_nan(sh[l]) ? uint16_t(sh[l] | h16::kQuietBit) : 0;
      any_nan = any_nan || nan[l] != 0;
    }
  }
};

// One 64-lane vector: the lanes of affine(), a NaN input made quiet, else a
// NaN scale's; the ReLU after the rounding.
template <bool Relu>
inline void block_row_of(uint16_t* o, uint16_t const* x, Lanes const& L) {
  for (unsigned l = 0; l < 64; ++l) {
    const uint16_t xv = x[l];
    uint16_t r = h16::narrow(h16::value(xv) * L.s[l] + L.b[l]);
    r = L.nan[l] != 0 ? L.nan[l] : r;
    r = h16::is_nan(xv) ? uint16_t(xv | h16::kQuietBit) : r;
    o[l] = Relu ? h16::relu(r) : r;
  }
}

}  // namespace

// Scalar: scale entry 0 and bias entry 0 for every channel; else scale
// entries 2c and 2c + 1 (even and odd columns) and bias c.
template <bool Scalar, class TC, class TS, class TB, bool Relu>
GraphStatus batch_norm_fp16(TC& out, TC const& in, TS const& scale, TB const& bias) {
  using namespace trisk::ops_int;
  const auto block_row = [](uint16_t* o, uint16_t const* x, Lanes const& L) { block_row_of<Relu>(o, x, L); };
  const CroutonGrid<TC> gi(in), go(out);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "batchnorm in.tile_strides: [%zu,%zu,%zu,%zu]\n", size_t{gi.per_batch},
             size_t{gi.row_blocks}, size_t{gi.depth_blocks}, size_t{1});
  const dims4 e = dims_of(in);
  const uint64_t ns = count_of(dims_of(scale)), nb = count_of(dims_of(bias));
  const bool params = storage_covers_dims(scale) && storage_covers_dims(bias) &&
                      (Scalar ? ns >= 1 && nb >= 1 : ns >= 2 * uint64_t{e[3]} && nb >= e[3]);
  if (!params || dims_of(out) != e || trisk::has_null_block(in) || trisk::has_null_block(out)) {
    OPLOG_ERROR("batchnorm: scale of %llu and bias of %llu values for depth %u, or the output's shape differs",
                static_cast<unsigned long long>(ns), static_cast<unsigned long long>(nb), e[3]);
    return 2;
  }
  auto const* sp = static_cast<uint16_t const*>(const_cast<TS&>(scale).raw_data());
  auto const* bp = static_cast<float const*>(const_cast<TB&>(bias).raw_data());
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return 0;
  // Per lane of a 64-lane vector of channel block c0: the scale entry 2c0 +
  // lane and the bias of its channel. Padding channels past the depth have
  // no entries: they take 0 rather than a read past the parameters.
  const auto lane_params = [&](unsigned c0, uint16_t* s, float* b) {
    for (unsigned l = 0; l < 64; ++l) {
      const unsigned c = c0 + l / 2;
      s[l] = Scalar ? sp[0] : c < e[3] ? sp[2 * c + l % 2] : 0;
      b[l] = Scalar ? bp[0] : c < e[3] ? bp[c] : 0.0f;
    }
  };
  uint16_t s[64];
  float b[64];
  Lanes lane;
  // Only the first batch is computed; the output's other batches are left.
  constexpr unsigned kBatches = 1;
  if (gi.starts_at_block_origin() && go.starts_at_block_origin()) {
    // Whole blocks, padding included.
    for (unsigned n = 0; n < kBatches; ++n) {
      prefetch_entries(gi.entry(n, 0, 0, 0), gi.per_batch);
      prefetch_entries(go.entry(n, 0, 0, 0), go.per_batch);
      for (unsigned d = 0; d < e[3]; d += 32) {
        lane_params(d, s, b);
        lane.set(s, b);
        for (unsigned h = 0; h < e[1]; h += 8)
          for (unsigned w = 0; w < e[2]; w += 4) {
            auto const* ib = static_cast<uint16_t const*>(*gi.entry(n, h, w, d));
            auto* ob = static_cast<uint16_t*>(*go.entry(n, h, w, d));
            for (unsigned v = 0; v < 16; ++v) block_row(ob + 64 * v, ib + 64 * v, lane);
          }
      }
    }
    return 0;
  }
  // Start offsets inside a block: element by element, each with the entry of
  // its own column parity in the block.
  for (unsigned n = 0; n < kBatches; ++n)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; d += 32) {
          lane_params(d, s, b);
          for (unsigned c = d; c < e[3] && c < d + 32; ++c) {
            const unsigned l = 2 * (c - d) + (w + gi.pad[2]) % 2;
            uint16_t x, r;
            std::memcpy(&x, element_at(in, n, h, w, c, nullptr), 2);
            r = affine(x, s[l], b[l]);
            if (Relu) r = h16::relu(r);
            std::memcpy(element_at(out, n, h, w, c, nullptr), &r, 2);
          }
        }
  return 0;
}

namespace {
using CT = F16CroutonTensor_TCM;
}  // namespace

template GraphStatus batch_norm_fp16<false, CT, PlainFloat16Tensor_TCM, PlainFloatTensor_TCM, false>(
    CT&, CT const&, PlainFloat16Tensor_TCM const&, PlainFloatTensor_TCM const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Batchnorm.fp16.tcm",
              &batch_norm_fp16<false, CT, PlainFloat16Tensor_TCM, PlainFloatTensor_TCM, false>>,
    trisk::op<"q::Batchnorm.fp16.relu.tcm",
              &batch_norm_fp16<false, CT, PlainFloat16Tensor_TCM, PlainFloatTensor_TCM, true>>,
    trisk::op<"q::Batchnorm.fp16.scalar.tcm", &batch_norm_fp16<true, CT, PlainFloat16Tensor, PlainFloatTensor, false>>);
