// Duplicate: every output takes the input's extents and a copy of its
// elements through the value interfaces; no outputs at all is allowed.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "vararg";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

}  // namespace

int duplicate_impl(Vector<Tensor*> const& outs, Tensor const& in);

int duplicate_impl(Vector<Tensor*> const& outs, Tensor const& in) {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:23:Vararg test... out_rest @%p\n", kLogFile, static_cast<void const*>(&outs));
    zeltodsp_log(11, "%s:24:Vararg test... n variable outputs=%zd\n", kLogFile, static_cast<ssize_t>(outs.size()));
  }
  const dims4 ei = dims_of(in);
  // Layout tensors keep their extents: an output that cannot take the
  // input's is refused, before any output is written.
  for (Tensor* o : outs) {
    if (o != nullptr) o->set_dims(in);
    if (o == nullptr || dims_of(*o) != ei || !trisk::ops_int::storage_covers_dims(*o)) {
      OPLOG_ERROR("Duplicate: an output cannot take the input's %ux%ux%ux%u elements", ei[0], ei[1], ei[2], ei[3]);
      return 2;
    }
  }
  if (!outs.empty() && !trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("Duplicate: the input has no storage for its elements");
    return 2;
  }
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(in, in);
  for (Tensor* o : outs)
    trisk::ops_int::for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      move(*o, b, h, w, d, in, b, h, w, d);
    });
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Duplicate", &duplicate_impl, 0x4>);
