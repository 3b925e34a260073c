// Layer normalization of 4, 8 or 16 channels in one pass: the 32 positions of
// every block (padding rows and columns too) reduced by a pairwise tree over
// their channels, then normalized with the first vector of gamma and beta.
#include "engine/graph/ops/op_registration.h"
#include "ops/norm/fp16_layernorm.h"
#include "ops/norm/fp16_layernorm_walks.h"

// Statistics and normalize happen per vector, with no statistics tensor between them: two columns
// are widened, each column's channels are reduced to mean and M2, and the vector is rewritten at
// once. Everything is validated before the first store.
template <unsigned K>
GraphStatus fp16_layernorm_short_depth(F16CroutonTensor_TCM& out, F16CroutonTensor_TCM const& in,
                                       PlainFloatTensor_TCM const& gamma, PlainFloatTensor_TCM const& beta,
                                       Tensor const& eps) {
  using namespace trisk::fp16_ln;
  constexpr unsigned D = 1u << K;
  float e = 0.0f;
  if (!first_value(eps, e)) {
    OPLOG_ERROR("fp16_layernorm_short_depth_%u: epsilon holds no element", D);
    return kRefused;
  }
  const unsigned depth = dims_of(in)[3];
  if (depth != D) {
    OPLOG_ERROR("fp16_layernorm_short_depth_%u: input depth %u", D, depth);
    return kRefused;
  }
  words<PlainFloatTensor_TCM> gt(gamma), bt(beta);
  // 32 values are required even for 4 channels, because the loops below run over all 32 lanes of a
  // vector.
  if (!gt.holds(32) || !bt.holds(32)) {
    OPLOG_ERROR("fp16_layernorm_short_depth_%u: gamma or beta holds fewer than 32 values", D);
    return kRefused;
  }
  const unsigned n = in.blocktab_len();
  // Blocks are paired by table index alone, so both tables must list the same positions in the
  // same order. Null entries are refused up front as every block is dereferenced.
  if (out.blocktab_len() < n || trisk::has_null_block(in) || trisk::has_null_block(out)) {
    OPLOG_ERROR("fp16_layernorm_short_depth_%u: the output's blocks do not match the input's", D);
    return kRefused;
  }
  const float inv_d = 1.0f / static_cast<float>(D);
  float const* gv = reinterpret_cast<float const*>(gt.raw());
  float const* bv = reinterpret_cast<float const*>(bt.raw());
  auto const* const* src = reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr());
  auto* const* dst = reinterpret_cast<uint16_t* const*>(out.blocktab_ptr());
  for (unsigned i = 0; i < n; ++i) {
    uint16_t const* x = src[i];
    uint16_t* y = dst[i];
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned v = 0; v < 2; ++v) {
        // A block is 8 rows of two 64-half vectors; row 3, vector 1 starts at half 448.
        uint16_t const* xv = x + r * 128 + v * 64;
        uint16_t* yv = y + r * 128 + v * 64;
        float cols[2][32];
        split_columns(xv, cols[0], cols[1]);
        float m[64], sc[64];
        for (unsigned c = 0; c < 2; ++c) {
          float const* xs = cols[c];
          float mean[D / 2], m2[D / 2];
          for (unsigned k = 0; k < D / 2; ++k) {
            const float a = xs[2 * k], b = xs[2 * k + 1];
            const float d = b - a;
            // The first tree level is written out: for a = 1, b = 3 the mean is 2 and M2 = 2 * (3
            // - 2) = 2, the sum of both squared deviations.
            mean[k] = a + d * 0.5f;
            m2[k] = d * (b - mean[k]);
          }
          // Merging two groups of n channels weighs the squared mean difference by n / 2, hence 1,
          // 2, 4 as groups grow from 2 to 8. For channels 1, 3, 5, 7 the pairs give means 2 and 6
          // with M2 of 2 each, and the merge gives mean 4 and M2 = 2 + 2 + 16 * 1 = 20.
          float w2 = 1.0f;
          for (unsigned groups = D / 2; groups > 1; groups /= 2, w2 *= 2.0f)
            for (unsigned k = 0; k < groups / 2; ++k) {
              float ma = mean[2 * k], qa = m2[2 * k];
              trisk::ops_int::welford::merge(ma, qa, mean[2 * k + 1], m2[2 * k + 1], 0.5f, w2);
              // Writing in place is fine in ascending order: slot k is never above 2k, so no
              // unread pair is overwritten.
              mean[k] = ma;
              m2[k] = qa;
            }
          const float inv = trisk::ops_int::welford::rsqrt_three_step(m2[0] * inv_d + e);
          for (unsigned l = 0; l < 32; ++l) {
            // Mean and scale are laid out like the halves, column c of lane l at 2 l + c, so the
            // last loop runs straight through the vector.
            m[2 * l + c] = mean[0];
            sc[2 * l + c] = gv[l] * inv;
          }
        }
        // Adjacent halves are the two columns of one channel, so k = 10 and 11 both take beta 5.
        for (unsigned k = 0; k < 64; ++k) yv[k] = trisk::ops_int::fp16::narrow((widen(xv[k]) - m[k]) * sc[k] + bv[k / 2]);
      }
  }
  return 0;
}

#define ZP_LN_SHORT(K)                                                                                        \
  template GraphStatus fp16_layernorm_short_depth<K>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&,          \
                                                     PlainFloatTensor_TCM const&, PlainFloatTensor_TCM const&,     \
                                                     Tensor const&)
ZP_LN_SHORT(2);
ZP_LN_SHORT(3);
ZP_LN_SHORT(4);
#undef ZP_LN_SHORT

// The op name carries the channel count, the template argument its base-2 logarithm.
ZP_REGISTER_OPS(trisk::op<"q::fp16_layernorm_short_depth_4.tcm", &fp16_layernorm_short_depth<2>, 0x4>,
                trisk::op<"q::fp16_layernorm_short_depth_8.tcm", &fp16_layernorm_short_depth<3>, 0x4>,
                trisk::op<"q::fp16_layernorm_short_depth_16.tcm", &fp16_layernorm_short_depth<4>, 0x4>);
