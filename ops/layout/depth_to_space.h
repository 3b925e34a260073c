#pragma once
// Depth to space in both channel orders. DCR: output (b, oh, ow, od) takes
// input channel (dh bw + dw) OD + od; CRD: od bh bw + dh bw + dw, with dh =
// oh mod bh, dw = ow mod bw. The reference functions are also the fallback
// of the batch-to-space ops.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

// Block height and width from a block-size operand: elements (0, 0, 0, 0) and
// (0, 0, 0, 1) as real values, truncated toward zero (saturated to int32, NaN
// is 0). False when the operand holds fewer than two values along d.
bool depth_to_space_blocks(Tensor const& block, int32_t& bh, int32_t& bw);

// 0, or -1 after an error line with nothing written: a block below 1, an input
// depth the block does not divide, or an output the mapping would take past
// the input (fewer batches than the input, OH > H bh, OW > W bw, OD bh bw > D).
// Smaller outputs are filled for their own extents.
// Whether a depth-to-space output stays inside what the mapping reads and
// writes (batches at least the input's, OH <= H bh, OW <= W bw, OD bh bw <=
// D) with storage for both tensors; else an error line under `file`.
bool depth_to_space_output_fits(char const* file, Tensor const& out, Tensor const& in, int32_t bh, int32_t bw);

template <class T>
int depth_to_space_ref_impl(T& out, T const& in, Tensor const& block);
template <class T>
int depth_to_space_crd_ref_impl(T& out, T const& in, Tensor const& block);

// The 2 x 2 kernel paths (bh and bw from an int32 operand, elements 0 and 1).
template <class T>
int d2s_crd_opt_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block);
template <class T>
int d2s_dcr_opt_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& block);
template <class TOut, class TIn>
int d2s_crd_shortd_flatout_impl(TOut& out, TIn const& in, ConcreteTensor<Tdefs::Int32> const& block);
