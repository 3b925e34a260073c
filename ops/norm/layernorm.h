#pragma once
// The split layer normalization: per-token moments of the raw codes, the
// normalization values that fold rsqrt(var + epsilon) with the steps,
// gamma and beta laid out once for the vector lanes, and the normalize.
// 8-bit fixed point (layernorm_fixedpoint.cpp), 16-bit fixed point
// (layernorm_q16.cpp), the normalization values (layernorm_va_moments.cpp).
//
// The bodies check every flat row tensor against the tokens and channels they
// read or write, and the crouton output against the input's extents: a short
// one gets an error line and 255, and nothing is written.
#include <cstdint>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// The rows of a flat tensor: row k starts at element k * R, R its last
// extent (whatever its rank).
template <class E, class T>
struct FlatRows {
  E* base;
  uint32_t R;
  uint64_t storage;
  explicit FlatRows(T const& t)
      : base(static_cast<E*>(const_cast<T&>(t).raw_data())),
        R(last_extent(t)),
        storage(base == nullptr ? 0 : t.total_storage_elements()) {}
  static uint32_t last_extent(T const& t) {
    auto [dims, n] = t.get_dims();
    return n == 0 ? 1u : static_cast<uint32_t>(dims[n - 1]);
  }
  // Whether rows 0..rows-1 hold `span` elements each without overlapping and
  // inside the storage (one row: the storage alone).
  bool holds(unsigned rows, uint64_t span) const {
    if (span == 0) return true;
    return base != nullptr && (rows <= 1 || R >= span) && uint64_t{rows - 1} * R + span <= storage;
  }
  E* row(unsigned k) const { return base + size_t{k} * R; }
};

// The moments tensors of one call, first first, with their token count
// (the first tensor's last extent rounded up to 32).
template <class TM>
struct MomentSet {
  std::vector<FlatRows<int32_t, TM>> rows;
  uint32_t tokens = 0;
  unsigned bad = 0;
  enum Result { kOk, kMissing, kShort };
  // Reads `nrows` rows of every tensor: kMissing for a null tensor, kShort
  // (bad = its index) when a storage ends before the last row's tokens.
  Result gather(TM const& first, Vector<TM const*> const& more, unsigned nrows) {
    const uint32_t r0 = FlatRows<int32_t, TM>::last_extent(first);
    tokens = (r0 + 31) / 32 * 32;
    if (r0 == 0) return kOk;
    rows.emplace_back(first);
    for (TM const* m : more) {
      if (m == nullptr) return kMissing;
      rows.emplace_back(*m);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      auto const& r = rows[i];
      if (r.base == nullptr || uint64_t{nrows - 1} * r.R + tokens > r.storage) {
        bad = static_cast<unsigned>(i);
        return kShort;
      }
    }
    return kOk;
  }
  // A 32-bit row added with unsigned saturation.
  uint32_t sum32(unsigned k, uint32_t t) const {
    uint32_t s = 0;
    for (auto const& r : rows) {
      const uint32_t a = static_cast<uint32_t>(r.row(k)[t]);
      s = s + a < s ? 0xFFFFFFFFu : s + a;
    }
    return s;
  }
  // A 64-bit pair of rows: low words wrap, a carry of 1 goes to the high word.
  uint64_t sum64(unsigned lo, unsigned hi, uint32_t t) const {
    uint32_t l = 0, h = 0;
    for (auto const& r : rows) {
      const uint32_t a = static_cast<uint32_t>(r.row(lo)[t]);
      l += a;
      h += static_cast<uint32_t>(r.row(hi)[t]) + (l < a ? 1u : 0u);
    }
    return (uint64_t{h} << 32) | l;
  }
};

// Batch 0 of a crouton tensor by logical (h, w, d): the element's address, or
// null where its padded position lies outside the allocation.
template <class T>
struct CroutonAt {
  CroutonGrid<T> g;
  static constexpr unsigned es = sizeof(typename T::element_type);
  // Block-aligned: the 32 channels of a chunk at (h, w) lie together in one
  // block, es bytes apart (8-bit) or 4 (16-bit, two columns interleaved).
  bool aligned;
  explicit CroutonAt(T const& t) : g(t), aligned(g.starts_at_block_origin()) {}
  static constexpr unsigned stride = es == 1 ? 1 : 4;
  uint8_t* at(unsigned h, unsigned w, unsigned d) const {
    const uint32_t ph = h + g.pad[1], pw = w + g.pad[2], pd = d + g.pad[3];
    if (g.max_dims[0] == 0 || ph >= g.max_dims[1] || pw >= g.max_dims[2] || pd >= g.max_dims[3]) return nullptr;
    auto* blk = static_cast<uint8_t*>(*g.entry_padded(g.pad[0], ph, pw, pd));
    if (blk == nullptr) return nullptr;
    return blk + sarn::crouton_byte_offset(es, ph % T::layout::block_rows, pw % T::layout::block_cols, pd % 32);
  }
};

// The fixed-point normalization values of one token as the normalize ops
// read them: 8-bit A in both halves, M in the low half, e.
struct FixedNormval {
  uint32_t a_word, m_word, e_word;
};
FixedNormval fixed_normval_8(uint32_t S, uint32_t Q, int32_t N, float inv_n, float const f[4], float eps_q, float g);
// The 16-bit values: A, M, e as words.
FixedNormval fixed_normval_16(uint32_t S, uint64_t Q, int32_t N, float inv_n, float const f[4], float eps_q, float g);
// The four factors 2^(16k) / N^2 of the exact variance numerator's pieces.
void piece_factors(float inv_n, float f[4]);

}  // namespace trisk::ops_int

using LnScalarI = TensorSclrDT<DType::Int32>;
using LnScalarF = TensorSclrDT<DType::Float32>;

// Normalization values (layernorm_va_moments.cpp).
template <class TO>
GraphStatus layernorm_2d_quant_va_normvals_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N,
                                                      LnScalarF const& s_in, LnScalarF const& s_out,
                                                      LnScalarF const& s_gamma, TO const& moments,
                                                      Vector<TO const*> const& more);
template <class TO>
GraphStatus layernorm_2d_quant_va_normvals_reshaped_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N,
                                                               LnScalarF const& s_in, LnScalarF const& s_out,
                                                               LnScalarF const& s_gamma, TO const& moments,
                                                               Vector<TO const*> const& more);
template <class TO, class TS>
GraphStatus layernorm_q16_va_normvals_fixedpoint(TO& out, Tensor const& epsilon, LnScalarI const& N, TS const& s_in,
                                                 TS const& s_out, TS const& s_gamma, TO const& moments,
                                                 Vector<TO const*> const& more);
template <class TO, class TS>
GraphStatus rmsnorm_quant_16_normval(TO& out, Tensor const& epsilon, LnScalarI const& N, TS const& s_in,
                                     TO const& moments, Vector<TO const*> const& more);
template <class TO, class TM>
GraphStatus rmsnorm_quant_8_normval(TO& out, Tensor const& epsilon, LnScalarI const& N, TO const& s_in,
                                    TM const& moments, Vector<TM const*> const& more);

// 8-bit fixed point (layernorm_fixedpoint.cpp).
template <class TM, class TI>
GraphStatus layernorm_2d_moments_sarn_impl(TM& moments, TI const& in);
template <class TM, class TI>
GraphStatus layernorm_2d_reshaped_moments_sarn_impl(TM& moments, TI const& in);
GraphStatus layernorm_2d_adjust_gamma_fixedpoint(QuantInt16Tensor& out, QuantUint8Tensor const& gamma);
GraphStatus layernorm_2d_adjust_beta_fixedpoint(Int32Tensor& out, Tensor const& beta, LnScalarI const& output_offset,
                                                LnScalarF const& output_step);
template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_2d_qu8_normalize_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                                  TB const& beta);
template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_2d_qu8_normalize_reshaped_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                                           TB const& beta);

// 16-bit fixed point (layernorm_q16.cpp).
template <class TM, class TI>
GraphStatus layernorm_q16_2d_moments_sarn_impl(TM& moments, TI const& in);
template <class TM, class TI>
GraphStatus layernorm_q16_2d_reshaped_moments_sarn_impl(TM& moments, TI const& in);
template <class TG>
GraphStatus layernorm_2d_adjust_gamma_q16(QuantInt16Tensor& out, TG const& gamma);
template <class TG>
GraphStatus layernorm_2d_adjust_gamma_q16_flat(QuantInt16Tensor& out, TG const& gamma);
template <class TB, class TStep, class TOff>
GraphStatus layernorm_2d_adjust_beta_q16(Int32Tensor& out, TB const& beta, TOff const& output_offset,
                                         TStep const& output_step);
template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_q16_normalize_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                               TB const& beta);

// The float compat forms (layernorm_compat.cpp).
GraphStatus layernorm_2d_adjust_gamma(Int32Tensor& out, PlainFloatTensor const& gamma, LnScalarF const& s_out);
GraphStatus layernorm_2d_adjust_beta(Int32Tensor& out, PlainFloatTensor const& beta, LnScalarI const& offset_out,
                                     LnScalarF const& s_out);
template <class TO>
GraphStatus layernorm_2d_quant_va_normvals(TO& out, Tensor const& epsilon, LnScalarI const& N, LnScalarF const& s_in,
                                           LnScalarF const&, TO const& moments, Vector<TO const*> const& more);
template <class TO>
GraphStatus layernorm_q16_2d_va_normvals_reshaped_sarn(TO& out, Tensor const& epsilon, LnScalarI const& N,
                                                       LnScalarF const& s_in, LnScalarF const&, TO const& moments,
                                                       Vector<TO const*> const& more);
template <class TC, class TI>
GraphStatus layernorm_q16_2d_normalize(TC& out, TC const& in, TI const& normvals, TI const& gamma, TI const& beta);
template <class TC, class TI>
GraphStatus layernorm_q16_2d_normalize_reshaped(TC& out, TC const& in, TI const& normvals, TI const& gamma,
                                                TI const& beta);
