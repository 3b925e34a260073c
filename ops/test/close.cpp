// The verification ops' registrations (one record for the whole family, in
// the order test graph producers know them) and what their test functions
// share. The test functions live in the family's files beside this one.
#include "ops/test/close.h"

#include "engine/graph/ops/op_registration.h"
#include "ops/test/close_steps.h"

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

// Op flag word of the comparison tests (the normality tests have 0).
constexpr uint32_t kCompareFlags = 6;

// Package "test" for nearly all; the package field changes nothing registered.
template <trisk::fixed_string Name, auto F, trisk::fixed_string Package = "test", uint32_t Flags = kCompareFlags>
using test_op = trisk::op_impl<Name, "", trisk::TypicalOp<F, Flags>, nullptr, false, Package>;

}  // namespace

template <class T, class R>
using steps_op = test_op<"q::Close_Steps_Quant", &v::close_steps_quant<T, R>>;
template <class T, class R>
using steps_5d_op = test_op<"q::Close_Steps_Quant", &v::close_steps_5D_quant<T, R>>;

ZP_REGISTER_OPS(
    test_op<"q::Close", &v::close_with_epsilon_wrapper>,           // "Close@t*3"
    test_op<"q::Close", &v::close_with_epsilon_fraction_wrapper>,  // "Close@t*4"
    test_op<"q::Close", &v::close_default_epsilon_wrapper>,        // "Close@t*2"
    test_op<"q::Close", &v::close_with_abs_rel_tolerance>,         // "Close@t*5"
    test_op<"q::Close_NaN", &v::close_with_nan_allowed>,           // "Close_NaN@t*2"
    test_op<"q::RandomUniform_Uniformity_test", &v::random_uniform_uniformity_test,
            "core">,                                                      // "RandomUniform_Uniformity_test@t*3"
    test_op<"q::Normality_Test", &v::normality_test, "test", 0>,          // "Normality_Test@t*3"
    test_op<"q::Normality_Test_u16", &v::normality_test_u16, "test", 0>,  // "Normality_Test_u16@t*3"
    test_op<"q::Close_mse", &v::close_mse_imp>,                           // "Close_mse@t*2"
    test_op<"q::Close_cap", &v::close_with_epsilon_capref>,               // "Close_cap@t*3"
    steps_5d_op<QuantUint8Tensor_5D, QuantUint8Tensor_5D>,                // "Close_Steps_Quant@f5B*2.t"
    steps_5d_op<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>,            // "Close_Steps_Quant@F5B.f5B.t"
    steps_5d_op<QuantUint16Tensor_5D, QuantUint16Tensor_5D>,              // "Close_Steps_Quant@f5H*2.t"
    steps_5d_op<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>,          // "Close_Steps_Quant@F5H.f5H.t"
    steps_op<QuantUint8Tensor, QuantUint8Tensor>,                         // "Close_Steps_Quant@fB*2.t"
    // The VTCM twin gets an op class of its own: the operand check
    // of the main-memory class refuses a VTCM tensor, and reading
    // one through the other's class would be reading an object of
    // another type. It prints the main-memory instance's text.
    steps_op<QuantUint8Tensor_TCM, QuantUint8Tensor>,        // "Close_Steps_Quant@FB.fB.t"
    steps_op<QuantUint16Tensor, QuantUint16Tensor>,          // "Close_Steps_Quant@fH*2.t"
    steps_op<QuantUint16Tensor_TCM, QuantUint16Tensor>,      // "Close_Steps_Quant@FH.fH.t"
    steps_op<QUint8CroutonTensor, QUint8CroutonTensor>,      // "Close_Steps_Quant@cB*2.t"
    steps_op<QUint8CroutonTensor, QuantUint8Tensor>,         // "Close_Steps_Quant@cB.fB.t"
    steps_op<QUint8CroutonTensor_TCM, QUint8CroutonTensor>,  // "Close_Steps_Quant@CB.cB.t"
    steps_op<QUint8CroutonTensor_TCM, QuantUint8Tensor>,     // "Close_Steps_Quant@CB.fB.t"
    steps_op<QUint16CroutonTensor, QUint16CroutonTensor>,    // "Close_Steps_Quant@cH*2.t"
    steps_op<QUint16CroutonTensor, QuantUint16Tensor>,       // "Close_Steps_Quant@cH.fH.t"
    steps_op<QUint16CroutonTensor_TCM, QuantUint16Tensor>,   // "Close_Steps_Quant@CH.fH.t"
    steps_op<QuantInt8Tensor, QuantInt8Tensor>,              // "Close_Steps_Quant@fb*2.t"
    steps_op<QuantInt16Tensor, QuantInt16Tensor>,            // "Close_Steps_Quant@fh*2.t"
    steps_op<QuantInt32Tensor, QuantInt32Tensor>,            // "Close_Steps_Quant@fs*2.t"
    steps_op<QuantInt32Tensor, Int32Tensor>,                 // "Close_Steps_Quant@fs.fi.t"
    steps_op<Int32CroutonTensor_TCM, Int32Tensor>,           // "Close_Steps_Quant@Ci.fi.t"
    test_op<"q::Close_Steps_Quant", &v::close_steps_quant<Int32CroutonTensor, Int32Tensor>,
            "core">,                                                 // "Close_Steps_Quant@ci.fi.t"
    steps_op<Int32Tensor_TCM, Int32Tensor>,                          // "Close_Steps_Quant@Fi.fi.t"
    test_op<"q::SNR_Threshold", &v::snr_threshold_default_wrapper>,  // "SNR_Threshold@t*2"
    test_op<"q::SNR_Threshold", &v::snr_threshold_wrapper>,          // "SNR_Threshold@t*3"
    test_op<"q::SNR_Threshold_Epsilon", &v::snr_threshold_epsilon_default_wrapper,
            "core">,  // "SNR_Threshold_Epsilon@t*2"
    test_op<"q::SNR_Threshold_Epsilon", &v::snr_threshold_epsilon_wrapper,
            "core">,                                                             // "SNR_Threshold_Epsilon@t*3"
    test_op<"q::Bit_Exact", &v::bit_exact_default_wrapper>,                      // "Bit_Exact@t*2"
    test_op<"q::Bit_Exact", &v::bit_exact_wrapper>,                              // "Bit_Exact@t*3"
    test_op<"q::Bit_Exact_NaN", &v::bit_exact_default_nan_wrapper>,              // "Bit_Exact_NaN@t*2"
    test_op<"q::Bit_Exact_NaN", &v::bit_exact_nan_wrapper>,                      // "Bit_Exact_NaN@t*3"
    test_op<"q::Close_Steps_Plain", &v::close_steps_plain>,                      // "Close_Steps_Plain@t*3"
    test_op<"q::SNR_Threshold_Depth", &v::snr_threshold_depth_default_wrapper>,  // "SNR_Threshold_Depth@t*2"
    test_op<"q::SNR_Threshold_Depth", &v::snr_threshold_depth_wrapper>,          // "SNR_Threshold_Depth@t*3"
    test_op<"q::Normality_Test_fp16", &v::normality_test_fp16, "test", 0>);      // "Normality_Test_fp16@t*3"
