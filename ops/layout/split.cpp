// Split: each output takes the slab of the input that starts at its own
// offset along the axis, element by element through the value interfaces.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/element_move.h"
#include "ops/common/nn_axis.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "split";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

Tensor* output_at(Tensor& out0, Vector<Tensor*> const& outs, unsigned i) { return i == 0 ? &out0 : outs[i - 1]; }

}  // namespace

template <class T>
int split_va_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t, T const& starts);

template <class T>
int split_va_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t, T const& starts) {
  float a = 0;
  if (!trisk::ops_int::real_at_depth(axis_t, 0, a)) {
    OPLOG_ERROR("Split: the axis operand has no element");
    return 2;
  }
  // An axis outside -4..3 fails (status 2) with nothing written, instead of
  // splitting on no axis.
  const int axis = trisk::ops_int::nn_axis_rank4(trisk::ops_int::truncated_axis(a));
  if (axis < 0) return 2;
  const unsigned n = 1 + static_cast<unsigned>(outs.size());
  const dims4 ei = dims_of(in);
  if (!trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("Split: the input has no storage for its elements");
    return 2;
  }
  // Every output inside the input at its offset, before anything is written.
  for (unsigned i = 0; i < n; ++i) {
    Tensor const* o = output_at(out0, outs, i);
    float v = 0;
    if (o == nullptr || !trisk::ops_int::real_at_depth(starts, i, v)) {
      OPLOG_ERROR("Split: output %u has no start offset", i);
      return 2;
    }
    const dims4 eo = dims_of(*o);
    if (trisk::ops_int::count_of(eo) == 0) continue;
    const uint64_t off = trisk::conv_opt::to_u32(v);
    bool inside = trisk::ops_int::storage_covers_dims(*o);
    for (unsigned k = 0; k < 4; ++k) inside = inside && (k == unsigned(axis) ? off : 0) + eo[k] <= ei[k];
    if (!inside) {
      OPLOG_ERROR("Split: output %u (%ux%ux%ux%u) at offset %llu leaves the input %ux%ux%ux%u", i, eo[0], eo[1], eo[2],
                  eo[3], static_cast<unsigned long long>(off), ei[0], ei[1], ei[2], ei[3]);
      return 2;
    }
  }
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(in, in);
  for (unsigned i = 0; i < n; ++i) {
    Tensor& o = *output_at(out0, outs, i);
    float v = 0;
    trisk::ops_int::real_at_depth(starts, i, v);  // a start, truncated; negatives give 0
    unsigned off[4] = {0, 0, 0, 0};
    off[axis] = trisk::conv_opt::to_u32(v);
    trisk::ops_int::for_each_element(dims_of(o), [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      move(o, b, h, w, d, in, b + off[0], h + off[1], w + off[2], d + off[3]);
    });
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Split", &split_va_impl<Tensor>, 0x4>);
