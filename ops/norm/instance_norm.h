#pragma once
// Instance normalization: the one-op float form, and the tiled pipeline that
// keeps the moments exact (64-bit sums of the raw codes and of their squares,
// moments [B, T, 4, C]) until one multiplier a and addend b per (batch,
// channel) are formed (parameters [B, 1, 2, C], out = a · q + b). The group
// collect sums the moments of each group of channels back into each channel.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TI, class TG>
GraphStatus instancenorm_impl(TO& out, TI const& in, TG const& gamma, TG const& beta, PlainFloatTensor const& epsilon);

template <class TI, class TM = Int32Tensor>
GraphStatus instnorm_ref_tile_reduce(TM& moments, TI const& in);
template <class TI, class TM = Int32Tensor>
GraphStatus instnorm_q8_tile_reduce(TM& moments, TI const& in);
template <class TI, class TM = Int32Tensor>
GraphStatus instnorm_q16_tile_reduce(TM& moments, TI const& in);

template <class TM>
GraphStatus instnorm_partial_sum(TM& out, TM const& first, Vector<TM const*> const& rest);

template <class TP, class TM, class TF, class TI>
GraphStatus instnorm_param_reduce(TP& params, TM const& moments, TP const& gamma, TP const& beta,
                                  PlainFloatTensor const& epsilon, TF const& out_step, TI const& out_offset,
                                  TF const& in_step, TensorSclrDT<DType::Int32> const& N,
                                  TensorSclrDT<DType::Int32> const& flag);

template <class TC, class TP = PlainFloatTensor>
GraphStatus instnorm_apply(TC& out, TC const& in, TP const& params);
template <class TC, class TP = PlainFloatTensor>
GraphStatus instnorm_q8_apply(TC& out, TC const& in, TP const& params);
template <class TC, class TP = PlainFloatTensor>
GraphStatus instnorm_q16_apply(TC& out, TC const& in, TP const& params);

template <class TM>
GraphStatus GroupNorm_group_collect(TM& out, TM const& in, TensorSclrDT<DType::Int32> const& num_groups,
                                    TensorSclrDT<DType::Int32> const& group_size);

namespace trisk::ops_int {

// A 64-bit count as a float: its leading 24 significant bits, rounded half up
// at the 25th.
float u64_to_float_half_up(uint64_t v);

}  // namespace trisk::ops_int
