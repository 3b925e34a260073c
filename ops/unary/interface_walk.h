#pragma once
// The slow path the 16-bit unary ops share: element by element through the
// tensors' interfaces at x's coordinates, each value read as a double and
// written back as the float the op's rule gives.
#include "engine/graph/ops/op_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"

namespace trisk::unary_iface {

// kLogFile is the caller's log tag; f(double) gives the float to store.
template <class T, class F>
GraphStatus each_value(char const* kLogFile, T& out, T const& x, F f) {
  auto [dims, n] = x.get_dims();
  trisk::ops_int::dims4 e = {1, 1, 1, 1};
  for (unsigned i = 0; i < n && i < 4; ++i) e[i] = dims[i];
  if (n == 0 || e[0] == 0) return 0;
  // out is written at x's coordinates: it must have them.
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e) || out.rank() < n || n > 4) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return trisk::fp16_walk::kTileRefused;
  }
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[8] = {long(b), long(h), long(w), long(d), 0, 0, 0, 0};
    trisk::InterfaceRef ri{}, ro{};
    void const* px = x.element_addr(n, idx, &ri);
    void* po = out.element_addr(n, idx, &ro);
    ro.write_float(po, f(ri.read_float(px)));
  });
  return 0;
}

}  // namespace trisk::unary_iface
