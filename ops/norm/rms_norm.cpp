// RMS normalization of 16-bit croutons: the centred squares summed exactly in
// 64 bits per token, gamma' = gamma / s_out and beta' = beta / s_out +
// offset_out in single precision, and the normalize y = (q - offset) · (gamma'
// · r) + beta', its codes min(65535, trunc(max(0, y))).
//
// The bodies refuse (error line, 255, nothing written) a 16-bit crouton input
// above 8 rows (a block row holds a 4-column block's tokens), sum, value,
// gamma' and beta' tensors shorter than the tokens or channels read or
// written, and outputs that do not cover the input's extents.
#include "ops/norm/rms_norm.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/norm/rms_norm_common.h"

namespace {

// Turns the 16-bit codes of a token into a sum of squares, and in a later step scales the same
// codes by a value that belongs to that token. The sums leave as two rows of 32-bit words, while
// the normalize step takes one word per token holding the bits of a float, so a stage between them
// has to convert one into the other. The two adjust routines must also run before the normalize,
// which reads their results as gamma' and beta'. The tensors carry all data between the steps, so
// the token index computed by the sums and by the normalize must stay the same.
constexpr char kLogFile[] = "rms_norm";
using namespace trisk::ops_int;

// Σ |q - offset|² of one token over its channels, the offset as a 16-bit lane.
uint64_t token_squares(Tensor const& in, unsigned b, unsigned h, unsigned w, unsigned D, uint32_t off) {
  // One squared difference is at most 65535 · 65535 = 4294836225, which fits 32 bits, but two of
  // them do not, hence the 64-bit sum. With D a 32-bit count it cannot overflow.
  uint64_t s = 0;
  for (unsigned d = 0; d < D; ++d) {
    const uint32_t q = rms_code<uint16_t>(in, b, h, w, d);
    // The larger value comes first because the subtraction is unsigned: q = 3 and off = 10 give 7,
    // not a wrapped value.
    const uint32_t a = q > off ? q - off : off - q;
    s += uint64_t{a} * a;
  }
  return s;
}

// Splits a sum over the two rows at index t, the low word in row 0 and the high word in row 1. Two
// channels at distance 65535 give 0x1FFFC0002, stored as 0xFFFC0002 and 1. The words are bit
// patterns, so a low word may look negative as int32_t.
template <class TS>
void put64(FlatRows<int32_t, TS> const& s, uint64_t t, uint64_t Q) {
  s.row(0)[t] = static_cast<int32_t>(static_cast<uint32_t>(Q));
  s.row(1)[t] = static_cast<int32_t>(static_cast<uint32_t>(Q >> 32));
}

bool at_most_8_rows(dims4 const& d) {
  // A block has 32 words, indexed 4 · h + w mod 4. Row 7 ends at word 31; row 8 would start at
  // word 32, which belongs to the next block.
  if (d[1] <= 8) return true;
  OPLOG_ERROR("a 16-bit crouton input of %u rows: at most 8 fit one block row", d[1]);
  return false;
}

}  // namespace

template <class TS, class TI>
GraphStatus rms_norm_depth_q16_compute_norm_sarn(TS& sums, TI const& in) {
  const dims4 d = dims_of(in);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:49:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, __PRETTY_FUNCTION__, zd(d[0]),
                 zd(d[1]), zd(d[2]), zd(d[3]));
  // The grid serves the prefetch alone; the codes themselves are read through rms_code.
  CroutonGrid<TI> grid(in);
  prefetch_entries(grid.table, grid.per_batch);
  if (!at_most_8_rows(d) || !rms_input_there(in, kLogFile)) return 255;
  const uint32_t blocks = rms_ceil_div(d[2], 4);
  // Partial blocks count in full: 6 columns make 2 blocks, so 64 words per batch whatever the
  // number of rows.
  const uint64_t tokens = uint64_t{d[0]} * blocks * 32;
  if (tokens == 0) return 0;
  const FlatRows<int32_t, TS> s(sums);
  if (!rms_rows_hold(s, 2, tokens, "sums", kLogFile)) return 255;
  // Reduced to 16 bits so that its distance to a code stays within 65535, the bound token_squares
  // builds on.
  const uint32_t off = static_cast<uint32_t>(in.interface_offset()) & 0xFFFFu;
  for (unsigned b = 0; b < d[0]; ++b)
    for (uint32_t k = 0; k < blocks; ++k)
      for (unsigned t = 0; t < 32; ++t) {
        // The inverse of the token order: word 5 of block 1 is row 1, column 5. All 32 words are
        // written, with 0 for positions past the last row or column, so nothing stale is left in
        // the sums.
        const unsigned h = t / 4, w = 4 * k + t % 4;
        put64(s, (uint64_t{b} * blocks + k) * 32 + t, h < d[1] && w < d[2] ? token_squares(in, b, h, w, d[3], off) : 0);
      }
  return 0;
}

template <class TS, class TI>
GraphStatus rms_norm_depth_q16_compute_norm_sarn_wide(TS& sums, TI const& in) {
  const dims4 d = dims_of(in);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:141:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, __PRETTY_FUNCTION__, zd(d[0]),
                 zd(d[1]), zd(d[2]), zd(d[3]));
  CroutonGrid<TI> grid(in);
  prefetch_entries(grid.table, grid.per_batch);
  // There is no row limit in this form, because the row is part of the token index instead of
  // being packed into the 32 words.
  if (!rms_input_there(in, kLogFile)) return 255;
  const uint32_t blocks = rms_ceil_div(d[2], 32);
  const uint64_t tokens = uint64_t{d[0]} * blocks * d[1] * 32;
  if (tokens == 0) return 0;
  const FlatRows<int32_t, TS> s(sums);
  if (!rms_rows_hold(s, 2, tokens, "sums", kLogFile)) return 255;
  const uint32_t off = static_cast<uint32_t>(in.interface_offset()) & 0xFFFFu;
  for (unsigned b = 0; b < d[0]; ++b)
    for (uint32_t k = 0; k < blocks; ++k)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned t = 0; t < 32; ++t) {
          const unsigned w = 32 * k + t;
          // With 2 rows and 40 columns there are 2 blocks; row 1, column 35 is block 1, word 3,
          // and lands at (1 · 2 + 1) · 32 + 3 = 99 of 128.
          put64(s, ((uint64_t{b} * blocks + k) * d[1] + h) * 32 + t,
                w < d[2] ? token_squares(in, b, h, w, d[3], off) : 0);
        }
  return 0;
}

template <class TStep>
GraphStatus rmsnorm_gamma_adjust(PlainFloatTensor& out, PlainFloatTensor const& gamma, TStep const& output_step) {
  const dims4 g = dims_of(gamma), o = dims_of(out);
  if (!holds_elements(gamma) || !holds_depth(output_step, 1)) {
    OPLOG_ERROR("gamma or the output step has no elements to read");
    return 255;
  }
  // The output may be larger than gamma; the loop follows gamma's extents and leaves the rest of
  // the output as it was.
  if (!covers(o, g) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, g);
    return 255;
  }
  // Only the first element of the step is used, read through its interface, so a quantized or
  // scalar tensor gives its real value. A gamma of 0.5 with a step of 0.25 becomes 2.
  const float s_out = rms_first_real(output_step);
  for_each_element(g, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    const float v = *static_cast<float const*>(element_at(gamma, b, h, w, c, nullptr));
    *static_cast<float*>(element_at(out, b, h, w, c, nullptr)) = v / s_out;
  });
  return 0;
}

template <class TStep, class TOff>
GraphStatus rmsnorm_beta_adjust(PlainFloatTensor& out, PlainFloatTensor const& beta, TStep const& output_step,
                                TOff const& output_offset) {
  const dims4 g = dims_of(beta), o = dims_of(out);
  if (!holds_elements(beta) || !holds_depth(output_step, 1) || !holds_depth(output_offset, 1)) {
    OPLOG_ERROR("beta, the output step or the output offset has no elements to read");
    return 255;
  }
  if (!covers(o, g) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, g);
    return 255;
  }
  // Adding the output offset here lets the normalize produce output codes directly, with no
  // separate requantization. A beta of 0.5, a step of 0.25 and an offset of 128 give 130.
  const float s_out = rms_first_real(output_step), off = rms_first_real(output_offset);
  for_each_element(g, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    const float v = *static_cast<float const*>(element_at(beta, b, h, w, c, nullptr));
    *static_cast<float*>(element_at(out, b, h, w, c, nullptr)) = v / s_out + off;
  });
  return 0;
}

namespace {

// The walk of the 16-bit normalizes: f(b, h, w, token) for every position of
// the input, the token its index in the values.
template <bool Wide, class F>
void each_token(dims4 const& d, F&& f) {
  // Both index formulas repeat those of the sum routines and must change together with them.
  // Columns past the width are skipped, though their words still count in the index. The narrow
  // formula needs at most 8 rows, which normalize16 checks before the walk.
  const uint32_t cols = Wide ? 32 : 4, blocks = rms_ceil_div(d[2], cols);
  for (unsigned b = 0; b < d[0]; ++b)
    for (uint32_t k = 0; k < blocks; ++k)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned c = 0; c < cols && cols * k + c < d[2]; ++c) {
          const uint64_t t = Wide ? ((uint64_t{b} * blocks + k) * d[1] + h) * 32 + c
                                  : (uint64_t{b} * blocks + k) * 32 + 4 * h + c;
          f(b, h, cols * k + c, t);
        }
}

template <bool Wide>
uint64_t token_count(dims4 const& d) {
  // Equals the token total of the matching sum routine, padding words included, so the check on
  // the values covers the largest index each_token can produce.
  return Wide ? uint64_t{d[0]} * rms_ceil_div(d[2], 32) * d[1] * 32 : uint64_t{d[0]} * rms_ceil_div(d[2], 4) * 32;
}

// The checks and the loop of the three 16-bit-input normalizes; code(y) the
// output code of y.
template <bool Wide, class E, class TO, class TC, class TG, class TN, class TB, class Code>
GraphStatus normalize16(TO& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta, Code code) {
  const dims4 d = dims_of(in);
  if (!Wide && !at_most_8_rows(d)) return 255;
  if (!rms_input_there(in, kLogFile)) return 255;
  const uint64_t tokens = token_count<Wide>(d);
  // An empty input succeeds before the other tensors are looked at, so their sizes do not matter
  // in that case.
  if (tokens == 0 || d[3] == 0) return 0;
  const FlatRows<int32_t, TN> nv(normvals);
  const FlatRows<float, TG> gm(gamma);
  const FlatRows<float, TB> bt(beta);
  if (!rms_rows_hold(nv, 1, tokens, "normalization values", kLogFile) || !rms_rows_hold(gm, 1, d[3], "gamma'", kLogFile) ||
      !rms_rows_hold(bt, 1, d[3], "beta'", kLogFile))
    return 255;
  // This is the last check, and it must stay ahead of the loop: from there on the output is
  // modified.
  if (!rms_output_covers(out, d, kLogFile)) return 255;
  const int64_t off = in.interface_offset();
  each_token<Wide>(d, [&](unsigned b, unsigned h, unsigned w, uint64_t t) {
    // The values tensor is typed as int32_t but its words are the bits of floats, so they are
    // reinterpreted, not converted.
    const float r = bits_float(static_cast<uint32_t>(nv.base[t]));
    for (unsigned c = 0; c < d[3]; ++c) {
      // The subtraction is done in 64-bit integers, so codes below the offset give a proper
      // negative number before the conversion to float.
      const float x = static_cast<float>(int64_t{rms_code<uint16_t>(in, b, h, w, c)} - off);
      // gamma' and r are multiplied first, then x. Regrouping the product could change the float
      // rounding and, after truncation, the output code.
      const float gr = gm.base[c] * r;
      const float y = x * gr + bt.base[c];
      auto* p = static_cast<E*>(element_at(out, b, h, w, c, nullptr));
      if (p != nullptr) *p = code(y);
    }
  });
  return 0;
}

uint16_t code16(float y) {
  // The argument order matters: std::max returns its first argument when the comparison with NaN
  // is false. Swapped, NaN would reach the integer cast, which is undefined for it.
  const float v = std::max(0.0f, y);  // NaN: 0
  // The upper bound is tested before the cast because converting an out-of-range float is
  // undefined. In range the fraction is dropped, so 12.9 gives 12.
  return v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
}

}  // namespace

template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_normalize(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta) {
  return normalize16<false, uint16_t>(out, in, gamma, normvals, beta, code16);
}

template <class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_normalize_wide(TC& out, TC const& in, TG const& gamma, TN const& normvals, TB const& beta) {
  return normalize16<true, uint16_t>(out, in, gamma, normvals, beta, code16);
}

template <class TO, class TC, class TG, class TN, class TB>
GraphStatus rmsnorm_q16_in_q8_out_normalize(TO& out, TC const& in, TG const& gamma, TN const& normvals,
                                            TB const& beta) {
  // Truncates to 16 bits first and then saturates: 254.9 gives 254, and 300.7 gives 300, then 255.
  return normalize16<false, uint8_t>(out, in, gamma, normvals, beta,
                                     [](float y) { return static_cast<uint8_t>(std::min<uint16_t>(code16(y), 255)); });
}

// The header only declares these templates, so other source files depend on the instantiations
// made here for the types they use.
template GraphStatus rms_norm_depth_q16_compute_norm_sarn(Int32Tensor&, QUint16CroutonTensor const&);
template GraphStatus rms_norm_depth_q16_compute_norm_sarn_wide(Int32Tensor&, QUint16H1WideCroutonTensor const&);
template GraphStatus rmsnorm_gamma_adjust(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&);
template GraphStatus rmsnorm_beta_adjust(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&,
                                         Int32Tensor const&);
template GraphStatus rmsnorm_q16_normalize(QUint16CroutonTensor&, QUint16CroutonTensor const&, PlainFloatTensor const&,
                                           Int32Tensor const&, PlainFloatTensor const&);
template GraphStatus rmsnorm_q16_normalize_wide(QUint16H1WideCroutonTensor&, QUint16H1WideCroutonTensor const&,
                                                PlainFloatTensor const&, Int32Tensor const&, PlainFloatTensor const&);
template GraphStatus rmsnorm_q16_in_q8_out_normalize(QUint8CroutonTensor&, QUint16CroutonTensor const&,
                                                     PlainFloatTensor const&, Int32Tensor const&,
                                                     PlainFloatTensor const&);

using ScF = TensorSclrDT<DType::Float32>;
using ScI = TensorSclrDT<DType::Int32>;
#define ZP_RMS16_NORM(name, fn, C, F, I) trisk::op<name, &fn<C, F, I, F>>
// Narrow and wide forms share an op name and differ in their tensor types, as do the 16-bit and
// 8-bit outputs of the normalize.
ZP_REGISTER_OPS(
    trisk::op<"q::rmsnorm_16_compute_mean_squared",
              &rms_norm_depth_q16_compute_norm_sarn<Int32Tensor, QUint16CroutonTensor>>,
    trisk::op<"q::rmsnorm_16_compute_mean_squared.tcm",
              &rms_norm_depth_q16_compute_norm_sarn<Int32Tensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::rmsnorm_16_compute_mean_squared.tcm",
              &rms_norm_depth_q16_compute_norm_sarn_wide<Int32Tensor_TCM, QUint16H1WideCroutonTensor_TCM>>,
    trisk::op<"q::rmsnorm_16_compute_mean_squared",
              &rms_norm_depth_q16_compute_norm_sarn_wide<Int32Tensor, QUint16H1WideCroutonTensor>>,
    trisk::op<"q::rmsnorm_16_gamma_adjust", &rmsnorm_gamma_adjust<PlainFloatTensor>>,
    trisk::op<"q::rmsnorm_16_gamma_adjust", &rmsnorm_gamma_adjust<ScF>>,
    trisk::op<"q::rmsnorm_16_beta_adjust", &rmsnorm_beta_adjust<PlainFloatTensor, Int32Tensor>>,
    trisk::op<"q::rmsnorm_16_beta_adjust", &rmsnorm_beta_adjust<ScF, ScI>>,
    ZP_RMS16_NORM("q::rmsnorm_16_normalize", rmsnorm_q16_normalize, QUint16CroutonTensor, PlainFloatTensor,
                  Int32Tensor),
    ZP_RMS16_NORM("q::rmsnorm_16_normalize.tcm", rmsnorm_q16_normalize, QUint16CroutonTensor_TCM,
                  PlainFloatTensor_TCM, Int32Tensor_TCM),
    ZP_RMS16_NORM("q::rmsnorm_16_normalize.tcm", rmsnorm_q16_normalize_wide, QUint16H1WideCroutonTensor_TCM,
                  PlainFloatTensor_TCM, Int32Tensor_TCM),
    ZP_RMS16_NORM("q::rmsnorm_16_normalize", rmsnorm_q16_normalize_wide, QUint16H1WideCroutonTensor,
                  PlainFloatTensor, Int32Tensor),
    trisk::op<"q::rmsnorm_16_normalize",
              &rmsnorm_q16_in_q8_out_normalize<QUint8CroutonTensor, QUint16CroutonTensor, PlainFloatTensor,
                                               Int32Tensor, PlainFloatTensor>>,
    trisk::op<"q::rmsnorm_16_normalize.tcm",
              &rmsnorm_q16_in_q8_out_normalize<QUint8CroutonTensor_TCM, QUint16CroutonTensor_TCM,
                                               PlainFloatTensor_TCM, Int32Tensor_TCM, PlainFloatTensor_TCM>>);
#undef ZP_RMS16_NORM
