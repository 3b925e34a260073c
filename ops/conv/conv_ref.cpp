// Extent checks of the reference convolutions: shapes come from the graph,
// so each op makes sure that what it reads and writes is there first.
#include "ops/conv/conv_ref.h"

#include "engine/graph/ops/op_log.h"

namespace trisk::conv_ref {

bool batches_cover(char const* file, dims4 const& in, unsigned batches) {
  if (in[0] >= batches) return true;
  zeltodsp_log(0, "%s:0::ERROR:input has %u batches, the output %u\n", file, in[0], batches);
  return false;
}

bool tensor_complete(char const* file, char const* what, Tensor const& t) {
  if (ops_int::holds_elements(t)) return true;
  const dims4 d = ops_int::dims_of(t);
  zeltodsp_log(0, "%s:0::ERROR:%s %ux%ux%ux%u has no storage for its elements\n", file, what, d[0], d[1], d[2], d[3]);
  return false;
}

bool filter_covers(char const* file, dims4 const& f, unsigned depth, unsigned out_depth) {
  if (f[2] >= depth && f[3] >= out_depth) return true;
  zeltodsp_log(0, "%s:0::ERROR:filter %ux%ux%ux%u does not cover depth %u to %u\n", file, f[0], f[1], f[2], f[3], depth,
               out_depth);
  return false;
}

bool channels_cover(char const* file, char const* what, Tensor const& t, unsigned n) {
  if (ops_int::holds_depth(t, n)) return true;
  const dims4 d = ops_int::dims_of(t);
  zeltodsp_log(0, "%s:0::ERROR:%s %ux%ux%ux%u holds fewer than %u channels\n", file, what, d[0], d[1], d[2], d[3], n);
  return false;
}

}  // namespace trisk::conv_ref
