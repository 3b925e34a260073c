// Einsum "nkctv,nkvw->nctw": the parser's rules, the contraction against a
// double reference with loops of its own (ties to even, saturation, k = v = 1),
// the label messages, a mismatch refused before any read, the forms that
// store the zero value, and every row through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/einsum.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace einsum_test {
namespace {

using trisk::einsum::einsum_parse_equation;

// Quantization of one operand: a stored code c stands for the real value (c - z) * s.
struct Q {
  int32_t z;
  float s;
};

// The arrays are dense with the last label running fastest: a is [N,K,C,T,V], b is [N,K,V,W] and
// the result is [N,C,T,W]. n is shared by both inputs and kept, while k and v are summed away.
std::vector<uint8_t> reference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b, uint32_t N, uint32_t K,
                               uint32_t C, uint32_t T, uint32_t V, uint32_t W, Q qa, Q qb, Q qo) {
  std::vector<uint8_t> r(N * C * T * W);
  for (uint32_t n = 0; n < N; ++n)
    for (uint32_t c = 0; c < C; ++c)
      for (uint32_t t = 0; t < T; ++t)
        for (uint32_t w = 0; w < W; ++w) {
          double sum = 0;
          for (uint32_t k = 0; k < K; ++k)
            for (uint32_t v = 0; v < V; ++v) {
              // Code minus offset times step is worked out in single precision and then widened.
              // The product and the running sum are doubles, so the order of k and v hardly
              // matters to the result.
              const double x = static_cast<float>(int(a[(((n * K + k) * C + c) * T + t) * V + v]) - qa.z) * qa.s;
              const double y = static_cast<float>(int(b[((n * K + k) * V + v) * W + w]) - qb.z) * qb.s;
              sum += x * y;
            }
          // The offset is added inside the fma, before the one rounding, so a tie is judged with
          // the offset included: 2.5 with offset 1 becomes 3.5 and gives 4, where rounding first
          // would give 2 + 1 = 3. nearbyint takes ties to even under the default rounding mode.
          const float q = std::nearbyint(std::fma(static_cast<float>(sum), 1.0f / qo.s, float(qo.z)));
          // The clamp has to come before the cast, because converting a float outside the byte
          // range to uint8_t is undefined.
          r[((n * C + c) * T + t) * W + w] = static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
        }
  return r;
}

TEST(EinsumSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with a length, so the string is built from both.
    if (std::string(rec->short_path, rec->short_path_len) != "matmul/einsum.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Einsum");
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  // Whole sets are compared, so a missing row fails as well as an extra one, and the order of
  // registration does not matter. If no record had the path above, the set would be empty and fail
  // here.
  EXPECT_EQ(got, (std::set<std::string>{"Einsum@fB.f5B.fB", "Einsum@fB*3", "Einsum@t*3"}));
}

TEST(EinsumParse, TheSplitRules) {
  auto l = einsum_parse_equation("nkctv,nkvw->nctw");
  EXPECT_EQ(l.in0, "nkctv");
  EXPECT_EQ(l.in1, "nkvw");
  EXPECT_EQ(l.out, "nctw");
  // Without an arrow the second input takes the rest of the text and the output stays empty.
  l = einsum_parse_equation("nkctv,nkvw");
  EXPECT_EQ(l.in1, "nkvw");
  EXPECT_EQ(l.out, "");
  // Nothing between the comma and the arrow is still a valid split, with an empty second input.
  l = einsum_parse_equation("ab,->");
  EXPECT_EQ(l.in0, "ab");
  EXPECT_EQ(l.in1, "");
  EXPECT_EQ(l.out, "");
}

struct Shape {
  uint32_t N, K, C, T, V, W;
};

TEST(EinsumContraction, AgreesWithTheDoubleReference) {
  // The first shape has one element per operand. The second has K = V = 1, so each of its 2 * 3 *
  // 2 * 4 = 48 outputs is a single product, while the last sums K * V = 10 terms per output.
  const std::vector<Shape> shapes = {{1, 1, 1, 1, 1, 1}, {2, 1, 3, 2, 1, 4}, {1, 3, 2, 2, 4, 3}, {2, 2, 1, 3, 5, 2}};
  const std::vector<std::vector<Q>> quants = {
      {{128, 0.05f}, {120, 0.1f}, {128, 0.02f}},  // wide results: saturation both ways
      {{0, 1.0f}, {0, 1.0f}, {0, 64.0f}},         // sums on half steps: ties to even
      {{77, 0.003f}, {200, 0.7f}, {40, 0.011f}},
  };
  for (auto const& s : shapes)
    for (auto const& q : quants) {
      Tensors ts;
      auto& out = ts.make<QuantUint8Tensor>({s.N, s.C, s.T, s.W}, q[2].z, q[2].s);
      auto& a = ts.make<QuantUint8Tensor_5D>({s.N, s.K, s.C, s.T, s.V}, q[0].z, q[0].s);
      auto& b = ts.make<QuantUint8Tensor>({s.N, s.K, s.V, s.W}, q[1].z, q[1].s);
      const uint32_t na = s.N * s.K * s.C * s.T * s.V, nb = s.N * s.K * s.V * s.W;
      std::vector<uint8_t> va = noise(na, na), vb = noise(nb, nb + 1);
      // Only the set with zero offsets comes here. With b fixed at 32 below, a sum is 32 times a
      // sum of codes, so on the output step of 64 an odd code sum is a tie: 5 gives 160 / 64 = 2.5
      // and stores 2, 7 gives 224 / 64 = 3.5 and stores 4.
      if (q[0].z == 0)
        for (auto& x : va) x &= 0x0F;  // small codes: sums land on halves of 64
      if (q[1].z == 0)
        for (auto& x : vb) x = 32;
      std::memcpy(a.raw_data(), va.data(), na);
      std::memcpy(b.raw_data(), vb.data(), nb);
      ASSERT_EQ(einsum_impl(out, a, b), 0);
      const auto want = reference(va, vb, s.N, s.K, s.C, s.T, s.V, s.W, q[0], q[1], q[2]);
      std::vector<uint8_t> got(want.size());
      std::memcpy(got.data(), out.raw_data(), got.size());
      EXPECT_EQ(got, want) << s.N << s.K << s.C << s.T << s.V << s.W << " z " << q[0].z;
      // The 256 bytes after the last element must still hold the canary, so a wide store that runs
      // over the end of the output is caught.
      auto const* after = static_cast<uint8_t const*>(out.raw_data()) + want.size();
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], kCanary);
    }
}

TEST(EinsumContraction, TheEdgeValues) {
  Tensors ts;
  // k = v = 1: the product of two elements; 2 * 1.25 = 2.5 on step 1 -> 2, 3.5 -> 4.
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& a = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 1}, 0, 1.0f);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 0.25f);
  static_cast<uint8_t*>(a.raw_data())[0] = 2;
  const uint8_t bv[4] = {5, 7, 255, 0};
  std::memcpy(b.raw_data(), bv, 4);
  ASSERT_EQ(einsum_impl(out, a, b), 0);
  auto const* y = static_cast<uint8_t const*>(out.raw_data());
  // The first two values tell the rounding modes apart: half up would store 3 for 2.5, and
  // truncation would store 3 for 3.5.
  EXPECT_EQ(y[0], 2);    // 2.5
  EXPECT_EQ(y[1], 4);    // 3.5
  EXPECT_EQ(y[2], 128);  // 127.5 -> to even
  EXPECT_EQ(y[3], 0);
  // The first input at its zero offset: every element the output's offset.
  auto& o2 = ts.make<QuantUint8Tensor>({1, 2, 2, 3}, 99, 0.1f);
  auto& a2 = ts.make<QuantUint8Tensor_5D>({1, 3, 2, 2, 2}, 17, 0.5f);
  auto& b2 = ts.make<QuantUint8Tensor>({1, 3, 2, 3}, 0, 9.0f);
  // 24 and 18 are the full element counts of the two inputs. Code 17 is a2's offset, so each left
  // factor is 0 and b2's large values, 200 * 9 = 1800, drop out of the sum.
  std::memset(a2.raw_data(), 17, 24);
  std::memset(b2.raw_data(), 200, 18);
  ASSERT_EQ(einsum_impl(o2, a2, b2), 0);
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t const*>(o2.raw_data())[i], 99);
}

TEST(EinsumContraction, AMismatchedExtentIsLoggedAndRefusedBeforeAnyRead) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 2});
  auto& a = ts.make<QuantUint8Tensor_5D>({1, 3, 2, 2, 2});
  auto& b = ts.make<QuantUint8Tensor>({1, 2, 2, 2});  // k = 2 against 3
  EXPECT_EQ(einsum_impl(out, a, b), -1);
  EXPECT_TRUE(cap.contains("einsum:99::ERROR:the same label should correspond to the same dimension"));
  for (unsigned i = 0; i < 8; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
  // k is the one label in conflict, since n and v agree in both inputs, so the message must come
  // once and not once per element.
  unsigned n99 = 0;
  for (auto const& m : cap.messages()) n99 += m.text.find(":99::") != std::string::npos;
  EXPECT_EQ(n99, 1u);
}

TEST(EinsumForms, TheFourDimensionalFormStoresTheZeroValueAndLogsTheLabelCount) {
  zp_test::LogCapture cap;
  Tensors ts;
  // Offset 300 does not fit a byte. The stored value has to saturate to 255, where a plain
  // narrowing would wrap to 300 - 256 = 44.
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 2}, 300, 0.5f);
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 2, 3});
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 2});
  // The call succeeds although it logs an error: the first input has four dimensions against the
  // five labels of "nkctv". The inputs are left unfilled because the result must not depend on
  // them.
  ASSERT_EQ(einsum_impl(out, a, b), 0);
  EXPECT_TRUE(cap.contains("einsum:91::ERROR:input tensor's label counts should be equal to the tensor's dimension"));
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], 255);
  auto& o2 = ts.make<QuantUint8Tensor>({1, 2, 3, 2}, 7, 0.5f);
  ASSERT_EQ(einsum_impl(o2, a, b), 0);
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t const*>(o2.raw_data())[i], 7);
  // The output has 1 * 2 * 3 * 2 = 12 elements, so index 12 is the first byte past it.
  EXPECT_EQ(static_cast<uint8_t const*>(o2.raw_data())[12], kCanary);
}

TEST(EinsumGraphs, EveryRowRunsThroughTheExportedInterface) {
  OpRunner runner;
  // 5-D: N = 1, K = 2, C = 1, T = 2, V = 1, W = 2.
  const std::vector<uint8_t> va = {1, 2, 3, 4}, vb = {1, 2, 3, 4};
  auto r = runner.run("Einsum@fB.f5B.fB", {tensor("f5B", {1, 2, 1, 2, 1}, va), tensor("fB", {1, 2, 1, 2}, vb)},
                      result("fB", {1, 1, 2, 2}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // (t, w): sum over k of a[k, t] * b[k, w].
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{1 * 1 + 3 * 3, 1 * 2 + 3 * 4, 2 * 1 + 4 * 3, 2 * 2 + 4 * 4}));
  // The same bytes as before, now with a four-dimensional first input and an output offset of 9. A
  // real contraction would start with 10 + 9 = 19, so four nines show that the inputs play no
  // part.
  r = runner.run("Einsum@fB*3", {tensor("fB", {1, 2, 1, 2}, va), tensor("fB", {1, 2, 1, 2}, vb)},
                 result("fB", {1, 1, 2, 2}, 9));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{9, 9, 9, 9}));
  r = runner.run("Einsum@t*3", {tensor("ff", {1, 2, 1, 2}, bytes_of(std::vector<float>{1, 2, 3, 4})),
                                tensor("ff", {1, 2, 1, 2}, bytes_of(std::vector<float>{1, 2, 3, 4}))},
                 result("ff", {1, 1, 2, 2}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace einsum_test
}  // namespace ops_int_test
