// RMS normalization of 8-bit croutons: the centred squares of a token summed
// into 32 bits (saturating), four rows of 8 columns per vector of sums, and
// the normalize y = (q - offset) · (gamma' · r) + beta' through half precision
// to a 16-bit integer (ties to even), saturated to 0..255.
//
// Refusals (error line, 255, nothing written) as in rms_norm.cpp.
#include <algorithm>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/norm/rms_norm.h"
#include "ops/norm/rms_norm_common.h"

namespace trisk::ops_int {

// Sums the squared distances of 8-bit codes per token and, in a second op, scales the codes by a
// float value per token, rounding the result through half precision. Both ops find a token's word
// with the same index function, which keeps the sums and the values aligned. The values have to be
// computed from the sums between the two calls, and gamma' and beta' must be ready by then. Unlike
// the 16-bit form, a sum takes one 32-bit word and the values arrive as a float tensor.
float round_to_half(float y) {
  // frexp gives no usable exponent for NaN or infinity, and returning zero unchanged keeps its
  // sign.
  if (!(y == y) || std::isinf(y) || y == 0.0f) return y;
  int ex;
  std::frexp(y, &ex);  // |y| in [2^(ex-1), 2^ex)
  // 11 significant bits, none below 2^-24 (the subnormal halves).
  const int q = std::max(ex - 11, -24);
  // Scales so that the last kept bit is worth 1, rounds, and scales back. For 2049, ex is 12 and q
  // is 1: 1024.5 goes to the even 1024, giving 2048. Ties go to even under the default rounding
  // mode, which nearbyint follows.
  const float r = std::ldexp(std::nearbyint(std::ldexp(y, -q)), q);
  // Rounding can carry past the largest half: 65519 becomes 65504, but 65520 becomes 65536 and
  // therefore infinity, with the sign of y.
  return std::fabs(r) > 65504.0f ? std::copysign(INFINITY, r) : r;
}

}  // namespace trisk::ops_int

namespace {

constexpr char kLogFile[] = "rms_norm_qu8";
using namespace trisk::ops_int;

// The word of (b, h, w) among the sums and the values.
uint64_t token8(dims4 const& d, unsigned b, unsigned h, unsigned w) {
  // With 6 rows and 10 columns there are 2 blocks of 2 vectors; row 5, column 9 lands at (1 · 2 +
  // 1) · 32 + 8 + 1 = 105. The result stays below tokens8 for positions inside the extents.
  const uint32_t blocks = rms_ceil_div(d[2], 8), vecs = rms_ceil_div(d[1], 4);
  return ((uint64_t{b} * blocks + w / 8) * vecs + h / 4) * 32 + 8 * (h % 4) + w % 8;
}

uint64_t tokens8(dims4 const& d) { return uint64_t{d[0]} * rms_ceil_div(d[2], 8) * rms_ceil_div(d[1], 4) * 32; }

}  // namespace

template <class TS, class TI>
GraphStatus rms_norm_depth_q8_compute_partial_sum_of_squares_sarn(TS& sums, TI const& in) {
  const dims4 d = dims_of(in);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:37:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, __PRETTY_FUNCTION__, zd(d[0]),
                 zd(d[1]), zd(d[2]), zd(d[3]));
  CroutonGrid<TI> grid(in);
  prefetch_entries(grid.table, grid.per_batch);
  if (!rms_input_there(in, kLogFile)) return 255;
  const uint64_t tokens = tokens8(d);
  if (tokens == 0) return 0;
  const FlatRows<int32_t, TS> s(sums);
  if (!rms_rows_hold(s, 1, tokens, "sums", kLogFile)) return 255;
  // Words of rows past H and columns past W stay zero.
  for (uint64_t t = 0; t < tokens; ++t) s.base[t] = 0;
  const uint32_t off = static_cast<uint32_t>(in.interface_offset()) & 0xFFu;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w) {
        uint64_t q2 = 0;
        for (unsigned c = 0; c < d[3]; ++c) {
          const uint32_t q = rms_code<uint8_t>(in, b, h, w, c);
          const uint32_t a = q > off ? q - off : off - q;
          // The distance is at most 255, so the 32-bit product is at most 65025 and cannot
          // overflow.
          q2 += a * a;
        }
        // The sum saturates from 66052 channels at full distance, since 66051 · 65025 = 4294966275
        // still fits. The word is an unsigned bit pattern: a saturated sum reads as -1 when taken
        // as int32_t.
        s.base[token8(d, b, h, w)] = static_cast<int32_t>(static_cast<uint32_t>(std::min<uint64_t>(q2, 0xFFFFFFFFu)));
      }
  return 0;
}

template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q8_apply(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta) {
  const dims4 d = dims_of(in);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:145:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, __PRETTY_FUNCTION__, zd(d[0]),
                 zd(d[1]), zd(d[2]), zd(d[3]));
  if (!rms_input_there(in, kLogFile)) return 255;
  const uint64_t tokens = tokens8(d);
  if (tokens == 0 || d[3] == 0) return 0;
  // All three tensors are checked before the output is touched; the values need a word for padding
  // tokens too.
  const FlatRows<float, TN> nv(normvals);
  const FlatRows<float, TG> gm(gamma);
  const FlatRows<float, TB> bt(beta);
  if (!rms_rows_hold(nv, 1, tokens, "normalization values", kLogFile) ||
      !rms_rows_hold(gm, 1, d[3], "gamma'", kLogFile) || !rms_rows_hold(bt, 1, d[3], "beta'", kLogFile))
    return 255;
  if (!rms_output_covers(out, d, kLogFile)) return 255;
  const int64_t off = in.interface_offset();
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w) {
        const float r = nv.base[token8(d, b, h, w)];
        for (unsigned c = 0; c < d[3]; ++c) {
          const float x = static_cast<float>(int64_t{rms_code<uint8_t>(in, b, h, w, c)} - off);
          const float gr = gm.base[c] * r;
          // The step through half precision can change the code: 101.49 becomes 101.5 and then
          // rounds to 102, where rounding directly would give 101.
          const float y = round_to_half(x * gr + bt.base[c]);
          // To a 16-bit integer (NaN: 0), then to the code range.
          const float i = !(y == y) ? 0.0f : std::clamp(std::nearbyint(y), -32768.0f, 32767.0f);
          auto* p = static_cast<uint8_t*>(element_at(out, b, h, w, c, nullptr));
          // The value is already whole, so the cast drops no fraction. Negative results give 0,
          // and infinity, held at 32767 above, gives 255.
          if (p != nullptr) *p = static_cast<uint8_t>(std::clamp(i, 0.0f, 255.0f));
        }
      }
  return 0;
}

template GraphStatus rms_norm_depth_q8_compute_partial_sum_of_squares_sarn(Int32Tensor&, QUint8CroutonTensor const&);
template GraphStatus rmsnorm_q8_apply(QUint8CroutonTensor&, QUint8CroutonTensor const&, PlainFloatTensor const&,
                                      PlainFloatTensor const&, PlainFloatTensor const&);

// Each op is registered twice, and the .tcm name takes the _TCM tensor types for every operand.
ZP_REGISTER_OPS(
    trisk::op<"q::rmsnorm_8_compute_mean_squared",
              &rms_norm_depth_q8_compute_partial_sum_of_squares_sarn<Int32Tensor, QUint8CroutonTensor>>,
    trisk::op<"q::rmsnorm_8_compute_mean_squared.tcm",
              &rms_norm_depth_q8_compute_partial_sum_of_squares_sarn<Int32Tensor_TCM, QUint8CroutonTensor_TCM>>,
    trisk::op<"q::rmsnorm_8_normalize", &rmsnorm_q8_apply<QUint8CroutonTensor, PlainFloatTensor, PlainFloatTensor,
                                                          PlainFloatTensor>>,
    trisk::op<"q::rmsnorm_8_normalize.tcm", &rmsnorm_q8_apply<QUint8CroutonTensor_TCM, PlainFloatTensor_TCM,
                                                              PlainFloatTensor_TCM, PlainFloatTensor_TCM>>);
