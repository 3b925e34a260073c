// The one-input quantized ops refuse operands they cannot serve without
// reading or writing outside storage: outputs smaller than the input, records
// shorter than the words they read, slope tensors without an element. Each
// refusal returns its status with an error line and leaves the output alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu.h"
#include "ops/unary/prelu_opt.h"
#include "ops/quant/quantize_fp16.h"
#include "ops/unary/relu.h"
#include "ops/quant/requantize_opt.h"
#include "ops/quant/round.h"
#include "ops/unary/rsqrt.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace unary_quant_refusals_test {
namespace {

// True only when the whole storage still holds the kCanary byte, so one stored byte of any other
// value is enough to fail a case. The check does not stop at the elements but covers all the
// storage the tensor owns.
template <class T>
bool untouched(T& t) {
  // An indirect layout has no single run of bytes to scan: its storage is reached through a table
  // of block pointers, with 2048 bytes checked behind each. The choice is made at compile time, so
  // a tensor type needs only the accessors of its own branch.
  if constexpr (T::layout::is_indirect) {
    for (unsigned j = 0; j < t.blocktab_len(); ++j)
      for (unsigned k = 0; k < 2048; ++k)
        if (static_cast<uint8_t const*>(t.blocktab_ptr()[j])[k] != kCanary) return false;
  } else {
    for (unsigned k = 0; k < t.total_storage_bytes(); ++k)
      if (static_cast<uint8_t const*>(t.raw_data())[k] != kCanary) return false;
  }
  return true;
}

// Builds a table of refusals first and runs it in one loop at the end. Each case is set up so that
// a single operand is at fault and the others fit, so the status can be put down to that operand.
TEST(UnaryQuantRefusals, SmallOutputsShortRecordsAndEmptySlopes) {
  zp_test::LogCapture cap;
  Tensors ts;
  // run and clean are separate callables because the order matters: the op has to run before the
  // output is inspected.
  struct Case {
    std::string name;
    std::function<int()> run;
    std::function<bool()> clean;
    int status;
  };
  // The lambdas capture by reference and run after the blocks below have closed. That works
  // because they refer to tensors kept by ts, not to block-local objects, so ts has to outlive the
  // final loop.
  std::vector<Case> cases;
  {
    auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 40});
    // One depth element short: 1x2x3x39 holds 234 elements against the 240 of the input.
    auto& out = ts.make<QuantInt32Tensor>({1, 2, 3, 39});
    cases.push_back({"u8 to qi32", [&] { return requantize_qu8_qi32_flat(out, in); }, [&] { return untouched(out); }, -1});
  }
  {
    auto& in = ts.make<QuantInt16Tensor>({1, 2, 3, 40}, 0, 0.1f);
    // Half the element count of the input, 120 against 240.
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 20}, 0, 1.0f);
    cases.push_back({"s16 to u8", [&] { return requantize_qi16_qu8(out, in); }, [&] { return untouched(out); }, -1});
  }
  {
    auto& in = ts.make<QInt16CroutonTensor>({1, 9, 9, 40});
    auto& out = ts.make<QUint8CroutonTensor>({1, 8, 9, 40});
    auto& par = ts.make<Int32Tensor>({1, 1, 1, 3});
    // Three 32-bit words make 12 bytes. This record is long enough and filled, which leaves the
    // output height of 8 against 9 as the only fault.
    std::memset(par.raw_data(), 0, 12);
    cases.push_back({"slice, small output",
                     [&] { return requantize_qi16_qu8_slice(out, in, par, trisk::OsS(1)); }, [&] { return untouched(out); }, -1});
    // Here the output has the dims of the input, so the refusal can only come from par2 being one
    // word shorter than par.
    auto& out2 = ts.make<QUint8CroutonTensor>({1, 9, 9, 40});
    auto& par2 = ts.make<Int32Tensor>({1, 1, 1, 2});
    cases.push_back({"slice, two parameter words",
                     [&] { return requantize_qi16_qu8_slice(out2, in, par2, trisk::OsS(1)); }, [&] { return untouched(out2); }, -1});
  }
  {
    auto& in = ts.make<QUint8CroutonTensor>({2, 9, 9, 40});
    // Only the batch count differs, 1 against 2; height, width and depth agree. A size check that
    // skipped the batch would let this through.
    auto& out = ts.make<Int32CroutonTensor>({1, 9, 9, 40});
    cases.push_back({"u8 crouton to i32", [&] { return requantize_qu8_int32(out, in); }, [&] { return untouched(out); }, -1});
  }
  {
    auto& in = ts.make<QuantUint16Tensor>({1, 2, 3, 40});
    auto& out = ts.make<QuantUint16Tensor>({1, 2, 3, 10});
    cases.push_back({"rsqrt", [&] { return rsqrt_flat_impl_16b(out, in); }, [&] { return untouched(out); }, -1});
    auto& cin = ts.make<QUint16CroutonTensor>({1, 9, 5, 40});
    auto& cout = ts.make<QUint16CroutonTensor>({1, 8, 5, 40});
    cases.push_back({"rsqrt crouton", [&] { return rsqrt_tile_impl_16b(cout, cin); }, [&] { return untouched(cout); }, -1});
    // Shares out with the rsqrt case above. That is sound only while rsqrt leaves it alone: if it
    // wrote there, this case would fail its clean check as well.
    cases.push_back({"round", [&] { return round_impl(out, in); }, [&] { return untouched(out); }, -1});
  }
  {
    auto& in = ts.make<PlainFloat16Tensor>({1, 2, 3, 40});
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 30});
    cases.push_back({"half to u8", [&] { return quantize_hf_to_u8_flat(out, in); }, [&] { return untouched(out); }, -1});
    auto& cin = ts.make<F16CroutonTensor>({1, 9, 9, 40});
    auto& cout = ts.make<QUint8CroutonTensor>({1, 9, 8, 40});
    cases.push_back({"half crouton to u8", [&] { return quantize_hf_to_u8_crouton(cout, cin); }, [&] { return untouched(cout); }, -1});
    // Runs on the same pair as the case before it, so both must refuse without a write for this
    // one to pass.
    cases.push_back({"half fallback to u8", [&] { return quant_uint8_fp16_op_fallback(cout, cin); }, [&] { return untouched(cout); }, -1});
  }
  {
    auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 40});
    // Input, output and the 40 slopes agree in depth, which leaves the 11-word record as the only
    // short operand.
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 40});
    auto& alpha = ts.make<QuantUint8Tensor>({1, 1, 1, 40});
    auto& rec = ts.make<Int32Tensor>({1, 1, 1, 11});
    cases.push_back({"prelu record of 11 words", [&] { return prelu_opt_impl(out, in, alpha, rec, false); },
                     [&] { return untouched(out); }, -1});
    auto& in16 = ts.make<QuantUint16Tensor>({1, 2, 3, 40});
    auto& out16 = ts.make<QuantUint16Tensor>({1, 2, 3, 40});
    auto& a16 = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
    auto& rec8 = ts.make<Int32Tensor>({1, 1, 1, 8});
    cases.push_back({"16-bit prelu record of 8 words", [&] { return prelu_16b_opt_impl(out16, in16, a16, rec8); },
                     [&] { return untouched(out16); }, -1});
    // A depth of 0 makes the element count 0, so there is no slope to read, not even a shared one.
    // The output is out16 again, still expected to be untouched from the case above.
    auto& empty = ts.make<PlainFloatTensor>({1, 1, 1, 0});
    cases.push_back({"prelu without slopes", [&] { return prelu_impl<QuantUint16Tensor, Tensor>(out16, in16, empty); },
                     [&] { return untouched(out16); }, -1});
    auto& lo = ts.make<PlainFloatTensor>({1, 1, 1, 0});
    // The upper bound is a real element with a value, so the missing lower bound is what gets
    // refused.
    auto& hi = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(hi.raw_data()) = 1.0f;
    cases.push_back({"clip without a lower bound", [&] { return relu_minmax_impl<QuantUint8Tensor, Tensor>(out, in, lo, hi); },
                     [&] { return untouched(out); }, -1});
  }
  for (auto& c : cases) {
    // Clearing the log for each case makes sure the error line found below was written by this
    // case and not by an earlier one.
    cap.clear();
    EXPECT_EQ(c.run(), c.status) << c.name;
    EXPECT_TRUE(c.clean()) << c.name;
    bool error = false;
    // Any captured message with the error marker counts; the wording is not compared, so messages
    // can be reworded without touching this test.
    for (auto const& m : cap.messages()) error = error || m.text.find("::ERROR:") != std::string::npos;
    EXPECT_TRUE(error) << c.name;
  }
}

}  // namespace
}  // namespace unary_quant_refusals_test
}  // namespace ops_int_test
