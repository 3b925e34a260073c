// Float16 RMS normalization of crouton tensors in one pass per position:
// per column the squares times 1/D accumulated lane by lane over the channel
// chunks, the lanes summed by the rotate-and-add tree, epsilon added, the
// two-step inverse root, then every channel times its weight times the root.
// The weight holds each channel twice (entries 2c, 2c + 1), matching the two
// interleaved columns of a crouton vector. qf32 steps run in single
// precision in the stated order (ops/common/fp16_arith.h).
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"
#include "ops/common/welford.h"

namespace {

constexpr char kLogFile[] = "fp16_rms_norm";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace lanes = trisk::ops_int::fp16_lanes;

template <class T>
bool has_blocks(T const& t) {
  auto* tab = t.blocktab_ptr();
  const unsigned n = t.blocktab_len();
  if (n != 0 && tab == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (tab[i] == nullptr) return false;
  return true;
}

// The 32 lanes after rotations by 1, 2, 4, 8 and 16 lanes, each adding the
// rotated vector: every lane holds the total, each in its own order.
void rotate_add(float* v) {
  float t[32];
  for (unsigned r = 1; r < 32; r *= 2) {
    for (unsigned i = 0; i < 32; ++i) t[i] = v[i] + v[(i + r) & 31];
    for (unsigned i = 0; i < 32; ++i) v[i] = t[i];
  }
}

}  // namespace

template <class TC, class TW>
GraphStatus rmsnorm_fp16(TC& out, TC const& in, TW const& weight, Tensor const& eps) {
  const dims4 d = dims_of(in);
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "%s, dims=%zdx%zdx%zdx%zd\n",
             trisk::ops_int::joined_text<"GraphStatus rmsnorm_fp16(TensorType &, const TensorType &, const "
                                         "WeightType &, const Tensor &) [TensorType = ",
                                         trisk::ops_int::tensor_type_text<TC>, "; WeightType = ",
                                         trisk::ops_int::tensor_type_text<TW>, "]">(),
             zd(d[0]), zd(d[1]), zd(d[2]), zd(d[3]));
  const uint32_t D = d[3], n = (D + 31) / 32;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "normalization_depths: %d\n", static_cast<int>(n));
  if (trisk::ops_int::count_of(d) == 0) return 0;
  trisk::ops_int::CroutonGrid<TC> gi(in), go(out);
  // The weight and the output are checked, not trusted: the weight must hold
  // the duplicated vector of every chunk, the output the input's blocks.
  if (!trisk::ops_int::holds_elements(weight) || trisk::ops_int::count_of(dims_of(weight)) < uint64_t{n} * 64) {
    OPLOG_ERROR("rmsnorm_fp16: a weight of %llu elements, %u needed",
                static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(weight))), n * 64);
    return 2;
  }
  bool same = dims_of(out) == d && has_blocks(out) && has_blocks(in) && gi.pad[3] % 32 == 0;
  for (unsigned i = 0; i < 4; ++i) same = same && gi.max_dims[i] == go.max_dims[i] && gi.pad[i] == go.pad[i];
  if (!same) {
    OPLOG_ERROR("rmsnorm_fp16: the output's shape or blocks do not match the input's");
    return 2;
  }
  float e = 0.0f;
  if (!trisk::ops_int::scalar_value(eps, &e)) {
    OPLOG_ERROR("rmsnorm_fp16: epsilon holds no element");
    return 2;
  }
  const float inv_d = 1.0f / static_cast<float>(D);
  uint16_t const* wv = static_cast<uint16_t const*>(const_cast<TW&>(weight).raw_data());
  const unsigned masked = D % 32;
  const uint32_t c0 = gi.pad[3] / 32, w_first = gi.pad[2] / 4 * 4, w_end = gi.pad[2] + d[2];
  trisk::ops_int::prefetch_entries(gi.entry_padded(gi.pad[0], gi.pad[1], 0, 0), gi.row_blocks);
  auto at = [](void* blk, uint32_t ph, uint32_t pw, uint32_t l) {
    return static_cast<uint16_t*>(blk) + TC::layout::offset_in_block(ph, pw, l);
  };
  // Elements between channels d and d + 1 of a column.
  constexpr uint32_t kStep = TC::layout::depth_step;
  for (uint32_t b = 0; b < d[0]; ++b) {
    const uint32_t pb = b + gi.pad[0];
    for (uint32_t wg = w_first; wg < w_end; wg += 4)
      for (uint32_t h = 0; h < d[1]; ++h) {
        const uint32_t ph = h + gi.pad[1];
        float root[4][32];
        for (uint32_t c = 0; c < 4; ++c) {
          const uint32_t pw = wg + c;
          float acc[32] = {};
          for (uint32_t j = 0; j < n; ++j) {
            uint16_t const* v = at(*gi.entry_padded(pb, ph, pw, (c0 + j) * 32), ph, pw, 0);
            const unsigned count = (j + 1 == n && masked != 0) ? masked : 32;
            for (unsigned l = 0; l < 32; ++l) {
              const float x = l < count ? lanes::widen(v[kStep * l]) : 0.0f;
              acc[l] += (x * x) * inv_d;
            }
          }
          rotate_add(acc);
          for (unsigned l = 0; l < 32; ++l) root[c][l] = trisk::ops_int::welford::rsqrt_two_step(acc[l] + e);
        }
        for (uint32_t j = 0; j < n; ++j)
          for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t pw = wg + c;
            uint16_t const* src = at(*gi.entry_padded(pb, ph, pw, (c0 + j) * 32), ph, pw, 0);
            uint16_t* dst = at(*go.entry_padded(pb, ph, pw, (c0 + j) * 32), ph, pw, 0);
            uint16_t const* wj = wv + 64 * j + (pw % 2);
            for (unsigned l = 0; l < 32; ++l) {
              const float p = lanes::widen(src[kStep * l]) * lanes::widen(wj[2 * l]);
              dst[kStep * l] = lanes::narrow(p * root[c][l]);
            }
          }
      }
  }
  return 0;
}

namespace {
using CE = F16CroutonTensor;
using CET = F16CroutonTensor_TCM;
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
}  // namespace

template GraphStatus rmsnorm_fp16<CE, FE>(CE&, CE const&, FE const&, Tensor const&);
template GraphStatus rmsnorm_fp16<CET, FET>(CET&, CET const&, FET const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::rmsnorm_fp16.tcm", &rmsnorm_fp16<CET, FET>>,
                trisk::op<"q::rmsnorm_fp16", &rmsnorm_fp16<CE, FE>>);
