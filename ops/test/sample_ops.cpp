// Test ops that compute on float tensors: the sample graphs of the tests and
// of the main job use them between the graph's input and output ops until the
// arithmetic ops exist. They are not part of the library proper; they go into
// its test build only (see the folder's CMakeLists.txt).
//
//   SampleAdd    out = a + b, elementwise          "SampleAdd@ff*3"
//   SampleMul    out = a * b, elementwise          "SampleMul@ff*3"
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/test/sample_ops.h"

namespace {

template <bool Add>
GraphStatus sample_arith(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b) {
  const unsigned n = out.total_storage_elements();
  if (a.total_storage_elements() != n || b.total_storage_elements() != n) return zp_sample_ops::kBadOperand;
  float* o = static_cast<float*>(out.raw_data());
  auto const* x = static_cast<float const*>(const_cast<PlainFloatTensor&>(a).raw_data());
  auto const* y = static_cast<float const*>(const_cast<PlainFloatTensor&>(b).raw_data());
  if (!o || !x || !y) return zp_sample_ops::kBadOperand;
  for (unsigned i = 0; i < n; ++i) o[i] = Add ? x[i] + y[i] : x[i] * y[i];
  return 0;
}

static_assert(trisk::op_type_signature<"SampleAdd", decltype(sample_arith<true>)>.view() == "SampleAdd@ff*3");

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::SampleAdd", &sample_arith<true>>, trisk::op<"q::SampleMul", &sample_arith<false>>);
