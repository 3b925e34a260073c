#pragma once
// The MoE scatter: one or two experts' outputs, weighted by the router's
// top-k weights, added back into token order in a 16-bit crouton result.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::moe {

// A contribution's multiplier: |m| = mant / 2^(31 - shift), mant 0 for none.
struct Multiplier {
  int32_t mant;
  uint32_t shift;
};
Multiplier contribution_multiplier(float m);
// The rounded fractional product a * m / 2^31, saturated.
int32_t fracmul_rnd(int32_t a, int32_t m);

// The refmul variants' per-expert terms.
struct RefmulTerms {
  int32_t M, Zc, Dc;
};
RefmulTerms refmul_terms(float s_e, int32_t z_e, float s_w, int32_t z_w, float s_o);
// One lane's contribution for weight code w.
int32_t refmul_contribution(RefmulTerms const& r, int32_t x, int32_t w, int32_t z_e, int32_t z_w);

}  // namespace trisk::moe

#define ZP_MOE_SCATTER_ALL(NAME, T)                                                                               \
  GraphStatus NAME(T& result, Int32Tensor& arena, T const& acc, Tensor const& weights, Tensor const& layout,      \
                   Tensor const& down_out, Tensor const& row, Tensor const& count, trisk::OsS oss)
#define ZP_MOE_SCATTER_TOP(NAME, T)                                                                               \
  GraphStatus NAME(T& result, Int32Tensor& arena, Tensor const& weights, Tensor const& layout,                   \
                   Tensor const& down0, Tensor const& row0, Tensor const& count0, Tensor const& down1,           \
                   Tensor const& row1, Tensor const& count1, trisk::OsS oss)

ZP_MOE_SCATTER_ALL(moe_scatter_all_impl, QUint16CroutonTensor);
ZP_MOE_SCATTER_ALL(moe_scatter_all_tcm_impl, QUint16CroutonTensor_TCM);
ZP_MOE_SCATTER_ALL(moe_scatter_all_refmul_impl, QUint16CroutonTensor);
ZP_MOE_SCATTER_ALL(moe_scatter_all_tcm_refmul_impl, QUint16CroutonTensor_TCM);
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_impl, QUint16CroutonTensor);
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_tcm_impl, QUint16CroutonTensor_TCM);
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_refmul_impl, QUint16CroutonTensor);
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_tcm_refmul_impl, QUint16CroutonTensor_TCM);
