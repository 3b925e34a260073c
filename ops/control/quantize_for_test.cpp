// The test quantizer: each input value through the first output's interface,
// and the value read back from there through the second's.
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/control/random_uniform_like.h"

namespace {
constexpr char kLogFile[] = "quantize_for_test";
}  // namespace

GraphStatus quant_for_test_impl(Tensor& out, Tensor& round_trip, Tensor const& in) {
  using namespace trisk::ops_int;
  out.set_dims(in);
  round_trip.set_dims(in);
  const dims4 e = dims_of(in);
  // Outputs of fixed extents must still hold the input's elements.
  if (!covers(dims_of(out), e) || !covers(dims_of(round_trip), e) || !holds_elements(in) ||
      !storage_covers_dims(out) || !storage_covers_dims(round_trip)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri, ro, rt;
    void const* pi = element_at(in, b, h, w, d, &ri);
    void* po = element_at(out, b, h, w, d, &ro);
    ro.write_float(po, ri.read_float(pi));
    void* pt = element_at(round_trip, b, h, w, d, &rt);
    rt.write_float(pt, ro.read_float(po));
  });
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::QuantizeForTest", &quant_for_test_impl>);
