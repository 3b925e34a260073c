// BiasAdd: both forms through the exported interface against the element
// rule, the channel-count and output-dims refusals (status 2, nothing
// written).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/biasadd.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace biasadd_test {
namespace {

// An empty v leaves only the tag, dims and constant flag set, which is how an output is described
// to the runner.
OpTensor floats(std::vector<uint32_t> dims, std::vector<float> v, bool constant = false) {
  OpTensor t;
  t.tag = "ff";
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = constant;
  return t;
}

TEST(BiasAddGraphs, TheExampleInBothForms) {
  OpRunner runner;
  std::vector<float> x(12);
  // Halves plus small whole biases are exact in float, so the sums can be compared with EXPECT_EQ:
  // element 4 is 2.0 in channel 4 % 3 = 1, whose bias is 2, giving 4.0.
  for (unsigned i = 0; i < 12; ++i) x[i] = static_cast<float>(i) * 0.5f;
  const OpTensor in = floats({1, 2, 2, 3}, x), bias = floats({1, 1, 1, 3}, {1, 2, 3}, true);
  for (std::string sig : {"BiasAdd@t*3", "BiasAdd@ff*2.t"}) {
    // A fresh capture for each signature, made before its run, so a line logged by the first form
    // cannot satisfy the check on the second.
    zp_test::LogCapture cap(11);
    auto r = runner.run(sig, {in, bias}, floats({1, 2, 2, 3}, {}));
    EXPECT_TRUE(cap.contains("biasadd:19:biasadd execute... dims=1x2x2x3")) << sig;
    EXPECT_TRUE(cap.contains("biasadd:20:in=")) << sig;
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<float> got(12);
    std::memcpy(got.data(), r.elements.data(), 48);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(got[i], x[i] + static_cast<float>(i % 3 + 1)) << sig << " " << i;
  }
}

TEST(BiasAddGraphs, QuantizedThroughTheElementInterfaces) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 3, 5, 37};
  const uint32_t n = 2 * 3 * 5 * 37;
  std::mt19937 rng(4);
  OpTensor in;
  in.tag = "fH";
  in.dims = dims;
  // Input codes cover -300 to 355.35 and the bias reaches 370 either way, while the output covers
  // -640 to 670.7, so extreme sums can clamp at 0 or 65535.
  in.offset = 30000;
  in.step = 0.01f;
  std::vector<uint16_t> q(n);
  for (auto& v : q) v = static_cast<uint16_t>(rng());
  in.elements = bytes_of(q);
  std::vector<float> b(37);
  for (unsigned d = 0; d < 37; ++d) b[d] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 0.37f;
  OpTensor out = in;
  out.elements.clear();
  out.offset = 32000;
  out.step = 0.02f;
  auto r = runner.run("BiasAdd@t*3", {in, floats({1, 1, 1, 37}, b, true)}, out);
  ASSERT_EQ(r.status, 0);
  for (uint32_t i = 0; i < n; ++i) {
    // The subtraction is done in int32 because codes below 30000 give negative values. The sum
    // stays in single precision since the result has to match to the exact code.
    const float x = static_cast<float>(int32_t{q[i]} - in.offset) * in.step;
    const uint16_t want = static_cast<uint16_t>(fused_quantize(x + b[i % 37], 1.0f / out.step, out.offset, 0, 65535));
    uint16_t got;
    std::memcpy(&got, &r.elements[2 * i], 2);
    ASSERT_EQ(got, want) << i;
  }
}

TEST(BiasAddBodies, OtherChannelCountsOrOutputDimsGiveTwoAndWriteNothing) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 2, 2, 3});
  auto& bias = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& out = ts.make<PlainFloatTensor>({1, 2, 2, 3});
  EXPECT_EQ(biasadd_impl(out, in, bias), 2);
  // The casts take the call through the Tensor base type, so the refusal is checked there as well
  // as for the concrete type.
  EXPECT_EQ(biasadd_impl(static_cast<Tensor&>(out), static_cast<Tensor const&>(in), bias), 2);
  auto& bias3 = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& small = ts.make<PlainFloatTensor>({1, 2, 1, 3});
  EXPECT_EQ(biasadd_impl(small, in, bias3), 2);
  auto& crouton_out = ts.make<QUint8CroutonTensor>({1, 2, 1, 3});
  auto& crouton_in = ts.make<QUint8CroutonTensor>({1, 2, 2, 3});
  EXPECT_EQ(biasadd_impl(static_cast<Tensor&>(crouton_out), static_cast<Tensor const&>(crouton_in), bias3), 2)
      << "a layout tensor's dims cannot follow the input's";
  // out holds 12 floats, 48 bytes, but small only 24, hence the second bound on k. The accepted
  // call must stay after this loop because it overwrites out.
  for (Tensor* t : {static_cast<Tensor*>(&out), static_cast<Tensor*>(&small)}) {
    auto const* p = static_cast<uint8_t const*>(t->raw_data());
    for (unsigned k = 0; k < 48 && k < t->total_storage_bytes(); ++k) ASSERT_EQ(p[k], kCanary);
  }
  EXPECT_EQ(biasadd_impl(out, in, bias3), 0);
}

}  // namespace
}  // namespace biasadd_test
}  // namespace ops_int_test
