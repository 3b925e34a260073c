// Float16 crouton masked softmax: per (b, h, w) over depth, the maximum of
// the taking-part elements, 2^((x - M) beta log2 e) from the bits of the
// argument, the sum in 32 lanes per column, 1 / S from the inverse square
// root of S^2, and a second pass over the stored halves.
#include "ops/softmax/fp16_masked_softmax.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/log_exp_bits.h"
#include "ops/common/op_util.h"
#include "ops/common/softmax_fast_kernels.h"

namespace {

// Normalizes each depth row of a blocked half-precision tensor over the elements its mask admits.
// The operator entry checks that input, output and mask have equal extents and complete block
// tables, folds beta into a base-2 scale, and calls masked_softmax_fp_row for each row of each
// block. That kernel handles four columns at once and uses the output blocks as its own storage:
// exponentials go there first, then are multiplied by the reciprocal of their sum. VERSION changes
// only how excluded elements are cleared.
constexpr char kLogFile[] = "fp16_masked_softmax";

#define ZP_MSF_SIG(T, V)                                                                                  \
  "int masked_softmax_fp_crouton_impl(OutTtype &, const InTtype &, const MaskTtype &, const Tensor &) "   \
  "[OutTtype = ConcreteTensor<Tdefs::" T ">, InTtype = ConcreteTensor<Tdefs::" T                          \
  ">, MaskTtype = ConcreteTensor<Tdefs::" T ">, VERSION = " V "]"
template <class T, int V>
constexpr char const* sig_text() {
  constexpr bool tcm = std::is_same_v<T, F16CroutonTensor_TCM>;
  if constexpr (V == 0)
    return tcm ? ZP_MSF_SIG("F16Crouton_TCM", "0") : ZP_MSF_SIG("F16Crouton", "0");
  else
    return tcm ? ZP_MSF_SIG("F16Crouton_TCM", "1") : ZP_MSF_SIG("F16Crouton", "1");
}
#undef ZP_MSF_SIG

// Halfword of (row vector pair, column, depth) inside a 8 x 4 x 32 block.
inline uint32_t at(uint32_t row_vec, uint32_t col, uint32_t c) {
  // A row takes two 64-halfword vectors, one per column pair, with the two columns of a pair
  // interleaved. Row 1 (row_vec 2), column 3, depth 5 is 128 + 64 + 10 + 1 = 203, and the last
  // index, row 7, column 3, depth 31, is 1023.
  return row_vec * 64 + (col / 2) * 64 + c * 2 + (col % 2);
}

inline uint16_t* block(void* const* pos, uint32_t k) { return static_cast<uint16_t*>(pos[k]); }

}  // namespace

namespace trisk::fp16_masked_softmax {

float exp2_term(float t) { return trisk::ops_int::exp_term(trisk::ops_int::exp2_linear(t)); }

// Squaring first makes the inverse square root a reciprocal: s = 4 gives s2 = 16, whose inverse
// root is 0.25. The result is approximate, so a normalized row adds up to nearly 1, not exactly 1.
float reciprocal(float s) {
  const float s2 = s * s;
  return trisk::ops_int::rsqrt_step(s2, trisk::ops_int::rsqrt_estimate(s2, trisk::ops_int::kRsqrtMagicSoftmax));
}

float lane_sum(float const (&lanes)[32]) {
  float v[32];
  std::memcpy(v, lanes, sizeof v);
  for (unsigned s = 16; s > 0; s >>= 1)
    for (unsigned i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  return v[0];
}

}  // namespace trisk::fp16_masked_softmax

// The three position pointers must each be followed by ceil(d / 32) depth-block entries, and those
// blocks must be whole: padding lanes are read and written as well.
template <int VERSION>
void masked_softmax_fp_row(void* const* out_pos, void* const* in_pos, void* const* mask_pos, float scale, uint32_t d,
                           uint32_t row_vec) {
  namespace fm = trisk::fp16_masked_softmax;
  // A depth of 70 gives 3 blocks and a tail of 6, so lanes 6 .. 31 of the last block are padding.
  const uint32_t nblk = (d + 31) / 32, tail = d % 32;
  const float ninf = -INFINITY;
  // Compares the mask's bits, not its value, so a mask of -0.0 (0x8000) excludes the element.
  // Excluded elements read as -infinity and cannot win the maximum.
  auto x_of = [&](uint32_t k, uint32_t col, uint32_t c) {
    const uint32_t i = at(row_vec, col, c);
    return block(mask_pos, k)[i] == 0 ? static_cast<float>(Float16::from_bits(block(in_pos, k)[i])) : ninf;
  };
  // The tail test is needed because a depth that is a multiple of 32 has tail 0, and c >= 0 would
  // then mark the whole last block as padding.
  auto past_depth = [&](uint32_t k, uint32_t c) { return k + 1 == nblk && tail != 0 && c >= tail; };
  // All four columns are computed whatever the width. With a width of 6, the block at column 4
  // also gets its two padding columns written.
  for (uint32_t col = 0; col < 4; ++col) {
    // The maximum: lanes past the depth keep the running value.
    float run[32];
    for (auto& r : run) r = ninf;
    for (uint32_t k = 0; k < nblk; ++k)
      for (uint32_t c = 0; c < 32; ++c) {
        const float v = past_depth(k, c) ? run[c] : x_of(k, col, c);
        // NaN fails this comparison and never becomes the maximum.
        if (v > run[c]) run[c] = v;
      }
    float m = ninf;
    for (float r : run)
      if (r > m) m = r;
    float acc[32] = {};
    for (uint32_t k = 0; k < nblk; ++k)
      for (uint32_t c = 0; c < 32; ++c) {
        const uint32_t i = at(row_vec, col, c);
        // If the mask excludes the whole row, m stays -infinity and the argument is NaN. exp2_term
        // still returns a finite value, which the mask then clears, so the sum is 0, its
        // reciprocal is finite and the row comes out as zeros.
        float e = fm::exp2_term((x_of(k, col, c) - m) * scale);
        const bool part = block(mask_pos, k)[i] == 0;
        // Both forms give +0 for an excluded element and leave the others unchanged. The
        // multiplication relies on e being finite, as infinity times 0 would be NaN.
        if constexpr (VERSION == 0) {
          e = e * (part ? 1.0f : 0.0f);
        } else {
          e = trisk::ops_int::bits_float(trisk::ops_int::float_bits(e) & (part ? 0xFFFFFFFFu : 0u));
        }
        // Padding may hold a mask code of 0, so it must be cleared apart from the mask or it would
        // add to the sum.
        if (past_depth(k, c)) e = 0.0f;
        // The sum takes the single-precision term, while the output block keeps its half-precision
        // rounding.
        acc[c] += e;
        block(out_pos, k)[i] = Float16(e).bits();
      }
    const float r = fm::reciprocal(fm::lane_sum(acc));
    for (uint32_t k = 0; k < nblk; ++k)
      for (uint32_t c = 0; c < 32; ++c) {
        // Scales the stored halves, so each output is rounded twice. A term too small for a half
        // was stored as 0 and stays 0, though the sum counted it.
        uint16_t& y = block(out_pos, k)[at(row_vec, col, c)];
        y = Float16(static_cast<float>(Float16::from_bits(y)) * r).bits();
      }
  }
}

namespace {

// Rows, columns and depths count from the block table's start: each table
// must reach the input's extents and hold every block there.
template <class T>
bool reaches(T const& t, trisk::ops_int::dims4 const& e) {
  const trisk::ops_int::CroutonGrid<T> g(t);
  for (unsigned i = 0; i < 4; ++i)
    if (g.max_dims[i] < e[i]) return false;
  return trisk::ops_int::storage_covers_dims(t);
}

}  // namespace

template <class OutTtype, class InTtype, class MaskTtype, int VERSION>
GraphStatus masked_softmax_fp_crouton_impl(OutTtype& out, InTtype const& in, MaskTtype const& mask,
                                           Tensor const& beta_t) {
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:217:crouton fp16 maskedsoftmax (%s)\n", kLogFile, sig_text<InTtype, VERSION>());
  float beta = 0.0f;
  if (!trisk::softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("masked softmax: beta has no element");
    return 255;
  }
  const auto e = trisk::ops_int::dims_of(in);
  if (trisk::ops_int::dims_of(out) != e || trisk::ops_int::dims_of(mask) != e || !reaches(in, e) ||
      !reaches(out, e) || !reaches(mask, e)) {
    OPLOG_ERROR("masked softmax: the output or mask does not match the input's %ux%ux%ux%u blocks", e[0], e[1], e[2],
                e[3]);
    return 255;
  }
  // An empty tensor succeeds, but only after its blocks have passed the checks above.
  if (trisk::ops_int::count_of(e) == 0) return 0;
  // Turns base e into base 2: e^(beta x) = 2^(beta x log2 e). With beta = 1 and x - M = -1 the
  // argument is -1.442695, and 2 to that power is about 0.368.
  const float scale = beta * 1.442695f;
  const trisk::ops_int::CroutonGrid<InTtype> gi(in);
  const trisk::ops_int::CroutonGrid<OutTtype> go(out);
  const trisk::ops_int::CroutonGrid<MaskTtype> gm(mask);
  for (uint32_t b = 0; b < e[0]; ++b) {
    trisk::ops_int::prefetch_entries(gi.entry_padded(b, 0, 0, 0), gi.per_batch);
    trisk::ops_int::prefetch_entries(go.entry_padded(b, 0, 0, 0), go.per_batch);
    for (uint32_t h0 = 0; h0 < e[1]; h0 += 8) {
      // The last block may hold fewer rows: a height of 10 leaves 2 at h0 = 8. Unlike padding
      // columns, padding rows are not written.
      const uint32_t rows = e[1] - h0 < 8 ? e[1] - h0 : 8;
      for (uint32_t w0 = 0; w0 < e[2]; w0 += 4)
        for (uint32_t r = 0; r < rows; ++r)
          masked_softmax_fp_row<VERSION>(go.entry_padded(b, h0, w0, 0), gi.entry_padded(b, h0, w0, 0),
                                         gm.entry_padded(b, h0, w0, 0), scale, e[3], 2 * r);
    }
  }
  return 0;
}

// The header only declares the template, so these lines provide both versions to other callers.
template void masked_softmax_fp_row<0>(void* const*, void* const*, void* const*, float, uint32_t, uint32_t);
template void masked_softmax_fp_row<1>(void* const*, void* const*, void* const*, float, uint32_t, uint32_t);

namespace {

using C = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using trisk::op_class_for_t;
using trisk::op_impl;

template <trisk::fixed_string Name, auto F>
using plain = op_impl<Name, "", op_class_for_t<F, 0>>;
// The plain twin of a "^010" name carries the entry flag.
template <trisk::fixed_string Name, auto F>
using twin = op_impl<Name, "", op_class_for_t<F, 0>, nullptr, true>;

}  // namespace

// The plain names get VERSION 0 and the "^010" names VERSION 1, each for TCM and main-memory
// blocks.
ZP_REGISTER_OPS(twin<"q::MaskedSoftmax.fp16.crouton", &masked_softmax_fp_crouton_impl<CT, CT, CT, 0>>,
                twin<"q::MaskedSoftmax.fp16.crouton", &masked_softmax_fp_crouton_impl<C, C, C, 0>>,
                plain<"q::MaskedSoftmax.fp16.crouton^010", &masked_softmax_fp_crouton_impl<CT, CT, CT, 1>>,
                plain<"q::MaskedSoftmax.fp16.crouton^010", &masked_softmax_fp_crouton_impl<C, C, C, 1>>);
