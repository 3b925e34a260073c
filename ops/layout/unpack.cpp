// UnPack: output i takes slice i of the input along the axis, dropping that
// axis, element by element through the value interfaces.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/nn_axis.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "unpack";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

}  // namespace

template <class T>
int unpack_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t);

template <class T>
int unpack_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t) {
  float a = 0;
  if (!trisk::ops_int::real_at_depth(axis_t, 0, a)) {
    OPLOG_ERROR("UnPack: the axis operand has no element");
    return 2;
  }
  // The axis is not normalised; one outside 0..3 (which would copy nothing)
  // is refused.
  const int64_t axis = trisk::ops_int::truncated_axis(a);
  if (axis < 0 || axis > 3) {
    OPLOG_ERROR("UnPack: axis %lld is not 0 to 3", static_cast<long long>(axis));
    return 2;
  }
  const unsigned ax = static_cast<unsigned>(axis), n = 1 + static_cast<unsigned>(outs.size());
  const dims4 ei = dims_of(in);
  if (n > ei[ax] || !trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("UnPack: %u outputs for %u slices", n, ei[ax]);
    return 2;
  }
  auto out_at = [&](unsigned i) -> Tensor* { return i == 0 ? &out0 : outs[i - 1]; };
  // Each output's slice inside the input, before anything is written.
  for (unsigned i = 0; i < n; ++i) {
    Tensor const* o = out_at(i);
    if (o == nullptr) {
      OPLOG_ERROR("UnPack: output %u is missing", i);
      return 2;
    }
    const dims4 eo = dims_of(*o);
    if (trisk::ops_int::count_of(eo) == 0) continue;
    const dims4 last = trisk::ops_int::insert_at(ax, eo[1] - 1, eo[2] - 1, eo[3] - 1, i);
    bool inside = trisk::ops_int::storage_covers_dims(*o);
    for (unsigned k = 0; k < 4; ++k) inside = inside && last[k] < ei[k];
    if (!inside) {
      OPLOG_ERROR("UnPack: output %u (%ux%ux%ux%u) is not within slice %u of the input %ux%ux%ux%u", i, eo[0], eo[1],
                  eo[2], eo[3], i, ei[0], ei[1], ei[2], ei[3]);
      return 2;
    }
  }
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(in, in);
  for (unsigned i = 0; i < n; ++i) {
    Tensor& o = *out_at(i);
    const dims4 eo = dims_of(o);
    if (eo[0] == 0) continue;
    for (unsigned x = 0; x < eo[1]; ++x)
      for (unsigned y = 0; y < eo[2]; ++y)
        for (unsigned z = 0; z < eo[3]; ++z) {
          // Input coordinates of output element (0, x, y, z) of slice i.
          const dims4 s = trisk::ops_int::insert_at(ax, x, y, z, i);
          move(o, 0, x, y, z, in, s[0], s[1], s[2], s[3]);
        }
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::UnPack", &unpack_impl<Tensor>, 0x4>);
