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

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/int/crouton_grid.h"
#include "ops/int/op_util.h"

namespace trisk::ops_int {

// The rows of a flat tensor: row k starts at element k * R, R its last extent.
template <class E, class T>
struct FlatRows {
  E* base;
  uint32_t R;
  uint64_t storage;
  explicit FlatRows(T const& t)
      : base(static_cast<E*>(const_cast<T&>(t).raw_data())),
        R(dims_of(t)[3]),
        storage(base == nullptr ? 0 : t.total_storage_elements()) {}
  // Whether rows 0..rows-1 hold `span` elements each without overlapping and
  // inside the storage.
  bool holds(unsigned rows, uint64_t span) const {
    if (span == 0) return true;
    return base != nullptr && R >= span && uint64_t{rows - 1} * R + span <= storage;
  }
  E* row(unsigned k) const { return base + uint64_t{k} * R; }
};

// Batch 0 of a crouton tensor by logical (h, w, d): the element's address, or
// null where its padded position lies outside the allocation.
template <class T>
struct CroutonAt {
  CroutonGrid<T> g;
  static constexpr unsigned es = sizeof(typename T::element_type);
  explicit CroutonAt(T const& t) : g(t) {}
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
