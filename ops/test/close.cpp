// The verification ops' registrations (one record for the whole family, in
// the order test graph producers know them) and what their test functions
// share. The test functions live in the family's files beside this one.
#include "ops/test/close.h"

#include "engine/graph/ops/op_registration.h"

namespace trisk::verify {

bool read_param(Tensor const& t, float& value) {
  const Tensor::dims_ref d = t.get_dims();
  for (unsigned k = 0; k < d.second; ++k) {
    if (d.first[k] == 0) {
      // Element [0,0,0,0] of an empty tensor is not there to read.
      zeltodsp_log(0, "%s:35::ERROR:parameter tensor is empty\n", kCloseLog);
      return false;
    }
  }
  const long idx[4] = {0, 0, 0, 0};
  InterfaceRef ref{};
  void const* p = t.element_addr(4, idx, &ref);
  value = ref.read_float(p);
  return true;
}

}  // namespace trisk::verify

namespace {

namespace v = trisk::verify;

// Op flag word of the comparison tests.
constexpr uint32_t kCompareFlags = 6;

// Package "test" for nearly all; the package field changes nothing registered.
template <trisk::fixed_string Name, auto F, trisk::fixed_string Package = "test", uint32_t Flags = kCompareFlags>
using test_op = trisk::op_impl<Name, "", trisk::TypicalOp<F, Flags>, nullptr, false, Package>;

}  // namespace

ZP_REGISTER_OPS(test_op<"q::Close", &v::close_with_epsilon_wrapper>,           // "Close@t*3"
                test_op<"q::Close", &v::close_with_epsilon_fraction_wrapper>,  // "Close@t*4"
                test_op<"q::Close", &v::close_default_epsilon_wrapper>,        // "Close@t*2"
                test_op<"q::Close", &v::close_with_abs_rel_tolerance>,         // "Close@t*5"
                test_op<"q::Close_NaN", &v::close_with_nan_allowed>,           // "Close_NaN@t*2"
                test_op<"q::Close_mse", &v::close_mse_imp>,                    // "Close_mse@t*2"
                test_op<"q::Close_cap", &v::close_with_epsilon_capref>,        // "Close_cap@t*3"
                test_op<"q::Bit_Exact", &v::bit_exact_default_wrapper>,        // "Bit_Exact@t*2"
                test_op<"q::Bit_Exact", &v::bit_exact_wrapper>,                // "Bit_Exact@t*3"
                test_op<"q::Bit_Exact_NaN", &v::bit_exact_default_nan_wrapper>,  // "Bit_Exact_NaN@t*2"
                test_op<"q::Bit_Exact_NaN", &v::bit_exact_nan_wrapper>);         // "Bit_Exact_NaN@t*3"
