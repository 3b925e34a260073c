// Softplus, reference form: each element read as a float, the formula with
// expf and logf, the result written through the output's value interface.
#include "ops/unary/softplus.h"

#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "softplus";

// Extent i of x (1 past its rank), asked at each loop test.
unsigned extent(Tensor const& x, unsigned i) { return i < x.rank() ? x.dim(i) : 1u; }

}  // namespace

template <class T>
GraphStatus softplus_ref_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold) {
  using namespace trisk::ops_int;
  float b, t;
  if (!trisk::softplus::operands(beta, threshold, &b, &t, kLogFile)) return -1;
  // The output's dims stay as they are; it must hold every element of x's
  // (refused rather than written past its storage).
  if (!covers(dims_of(out), dims_of(x)) || !storage_covers_dims(out) || !holds_elements(x)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), dims_of(x));
    return -1;
  }
  for (unsigned b0 = 0; b0 < extent(x, 0); ++b0)
    for (unsigned h = 0; h < extent(x, 1); ++h)
      for (unsigned w = 0; w < extent(x, 2); ++w)
        for (unsigned d = 0; d < extent(x, 3); ++d) {
          trisk::InterfaceRef rx, ro;
          void const* px = element_at(x, b0, h, w, d, &rx);
          void* po = element_at(out, b0, h, w, d, &ro);
          const float v = rx.read_float(px);
          const float p = b * v;
          // A negative or NaN threshold never cuts.
          const float y = t >= 0.0f && p > t ? v : std::log(std::exp(p) + 1.0f) / b;
          ro.write_float(po, y);
        }
  return 0;
}

template GraphStatus softplus_ref_impl<Tensor>(Tensor&, Tensor const&, Tensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Softplus.ref", &softplus_ref_impl<Tensor>>);
