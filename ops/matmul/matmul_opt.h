#pragma once
// The quantized fully connected layer on the vector unit: weight and bias
// preparation on constant data, the matmuls that write raw accumulators, and
// the rescale of those accumulators to 8- or 16-bit outputs.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::matmul_opt {

// Matmuls: output, activations, repacked weights [T, G, 32, 4], weight sums.
template <class TO, class TA, class TW, class TS>
GraphStatus matmul_qu8xqx8_32_sarn_wrapper(TO& out, TA const& act, TW const& w, TS const& ws);
template <class TO, class TA, class TW, class TS>
GraphStatus matmul_qu16xqx8_64_sarn_wrapper(TO& out, TA const& act, TW const& w, TS const& ws);

// Padding records [before, after] per dimension.
template <class TO, class TW>
GraphStatus gen_weight_paddings(TO& out, TW const& w);
template <class TO, class TW>
GraphStatus gen_gemmsumA_paddings(TO& out, TW const& w);
template <class TO, class TB>
GraphStatus gen_bias_paddings(TO& out, TB const& bias);

template <class T>
GraphStatus repack_matmul_weights(T& out, T const& in);

// -zx times the column sums of the weights.
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec(TO& out, TW const& w, Tensor const& offset);
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec_alt(TO& out, TW const& w, Tensor const& offset);
template <class TO, class TW>
GraphStatus matmul_SARN_compute_in_offset_vec_i64(TO& out, TW const& w, Tensor const& offset);

template <class TO, class TS, class TB>
GraphStatus matmul_add_bias_to_weight_sum_impl(TO& out, TS const& sums, TB const& bias);
template <class TO, class TS, class TB>
GraphStatus matmul_add_bias_to_weight_sum_i64_impl(TO& out, TS const& sums, TB const& bias);

template <class TO, class TI>
GraphStatus rescale_matmul_wrapper(TO& out, TI const& in);
template <class TO, class TI, class TM, class TF>
GraphStatus rescale_per_channel_matmul_wrapper(TO& out, TI const& in, TM const& multipliers, TF const& reference);
template <class TO, class TI>
GraphStatus rescale_matmul_i64_wrapper(TO& out, TI const& in);

}  // namespace trisk::matmul_opt
