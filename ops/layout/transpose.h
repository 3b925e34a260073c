#pragma once
// Transposes: the references that read the permutation at run time (rank 4
// over any tensor or crouton, rank 5 over flat 5-D types), the two crouton
// axis swaps of the vector kernels, and the plan-driven forms over flat
// tensors (whole, sliced, or out of one crouton block).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

// Words of the control tensor: the 21-word plan, then the output dims.
constexpr unsigned kTransposePlanWords = 21;
constexpr unsigned kTransposeCtlWords = 25;

template <class T>
int transposeImpl(T& out, T const& in, Tensor const& perm);
template <class T>
int transposeImpl_5D(T& out, T const& in, Tensor const& perm);
template <class T>
int transpose_2D_impl(T& out, T const& in, Tensor const& perm);
template <class T>
int transpose_ctl_impl(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& ctl, Tensor const& perm);
template <class T>
int transpose_ctl_impl_v1(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& ctl, Tensor const& perm,
                          trisk::OsS os);
template <class TOut, class TIn>
int single_crouton_transpose(TOut& out, TIn const& in, ConcreteTensor<Tdefs::Int32> const& ctl);

// The slice of a plan's run that slice i of n does: the level and its index
// range [start, end). False when the plan is not split (the whole plan runs
// in slice 0).
struct TransposeSlice {
  int level;
  int32_t start, end;
};
bool transpose_slice_of(int32_t const* plan, uint32_t n, uint32_t i, TransposeSlice& s);

// Whether a plan moves only bytes inside [0, in_bytes) of its input and
// [0, out_bytes) of its output when started at the given byte offsets, and
// names element sizes the engine moves; else an error line. Plans of an
// unknown strategy or plane count pass: the engine refuses them itself.
bool transpose_plan_fits(int32_t const* plan, int64_t in_base, uint64_t in_bytes, int64_t out_base,
                         uint64_t out_bytes);
