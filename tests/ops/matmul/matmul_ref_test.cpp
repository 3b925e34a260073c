// Reference matmuls and grouped weight expansion: the single-precision fma
// chains against independent models (float16 against native half
// arithmetic), the shapes they refuse with nothing written, and each
// signature run through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/matmul/matmul.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Each test builds operands in a Tensors holder, calls an op directly or through OpRunner, and
// rebuilds the expected result with scalar loops that it compares exactly, not within a tolerance.
// The fma_model helper reproduces the rounding of the accumulation, so the loops add terms in
// index order, starting from the bias or from zero. Fresh output tensors are expected to hold
// kCanary, which lets untouched show that a refused call wrote nothing. Inputs come from fixed
// seeds or literals, so a failure repeats on the next run.
GraphStatus zero_group_weights_impl(Tensor& out, Tensor const& in, Tensor const& groups);

namespace ops_int_test {
namespace matmul_ref_test {
namespace {

// Gives the raw storage as an array of the tensor's element type. Indices are storage positions
// and no offset or step is applied, so a quantized tensor yields its codes, not real values.
template <class T>
typename T::element_type* el(T& t) {
  return static_cast<typename T::element_type*>(t.raw_data());
}
// Scans the tensor's own bytes and the 64 after them, so a write just past the end is caught as
// well as one inside. It means something only for a tensor that nothing has filled since it was
// made.
template <class T>
bool untouched(T& t) {
  auto const* b = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_bytes() + 64; ++i)
    if (b[i] != kCanary) return false;
  return true;
}

// a w + acc with one rounding: the product of two floats of at most 24 bits
// and the sum are exact in long double before the one rounding to float.
float fma_model(float a, float w, float acc) {
  // Casting a alone is enough: w and acc are then promoted too, so the product is not rounded to
  // float before the addition.
  return static_cast<float>(static_cast<long double>(a) * w + acc);
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  // The draw is reduced to 0..20000 and made signed before 10000 is subtracted, since an unsigned
  // subtraction would wrap for the lower half. Values run from about -10.03 to 10.03, and dividing
  // by 997 gives fractions that rarely fit a float exactly, so a wrong rounding order shows up.
  for (auto& f : v) f = static_cast<float>(static_cast<int32_t>(rng() % 20001) - 10000) / 997.0f;
  return v;
}

PlainFloatTensor& floats(Tensors& ts, std::vector<uint32_t> d, std::vector<float> const& v) {
  auto& t = ts.make<PlainFloatTensor>(d);
  // An empty vector comes from the cases with K = 0. Its data() may be null, which memcpy must not
  // be given even for zero bytes.
  if (!v.empty()) std::memcpy(t.raw_data(), v.data(), v.size() * 4);
  return t;
}

TEST(ReferenceMatmul, MatMulRowsAgainstTheFirstWeightMatrix) {
  Tensors ts;
  zp_test::LogCapture cap;
  struct Case {
    std::vector<uint32_t> a, w;
    int status;
  };
  // In order: one batch; two batches with two weight matrices; zero columns, where each output
  // must be 0 because the sum is empty; and 4 activation columns against 3 weight columns, refused
  // with status 2.
  for (Case c : {Case{{1, 1, 3, 4}, {1, 1, 5, 4}, 0}, Case{{2, 1, 3, 4}, {2, 1, 5, 4}, 0},
                 Case{{1, 1, 3, 0}, {1, 1, 5, 0}, 0}, Case{{1, 1, 3, 4}, {1, 1, 5, 3}, 2}}) {
    // All leading dimensions fold into one row count, so {2, 1, 3, 4} gives 6 rows of K = 4. N is
    // fixed at 5 because each weight shape here has 5 rows.
    const uint32_t rows = c.a[0] * c.a[1] * c.a[2], K = c.a[3], N = 5;
    const auto av = random_floats(rows * K, 1), wv = random_floats(c.w[0] * 5 * c.w[3], 2);
    auto& a = floats(ts, c.a, av);
    auto& w = floats(ts, c.w, wv);
    auto& o = ts.make<PlainFloatTensor>({c.a[0], c.a[1], c.a[2], N});
    auto& g = ts.make<PlainFloatTensor>({c.a[0], c.a[1], c.a[2], N});
    // Dropping earlier log lines makes the later contains check speak for this case alone.
    cap.clear();
    ASSERT_EQ(matmul_impl(o, a, w), c.status);
    // Here the template argument is spelled out as Tensor instead of being deduced from the
    // operands. Both outputs are held to the same model values, so the two instantiations must
    // agree.
    ASSERT_EQ(matmul_impl<Tensor>(g, a, w), c.status);
    if (c.status != 0) {
      EXPECT_TRUE(untouched(o));
      EXPECT_TRUE(cap.contains("matmul:54::ERROR:invalid matrix shapes\n"));
      continue;
    }
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t n = 0; n < N; ++n) {
        float acc = 0.0f;
        // The weight index has no batch term. With two batches, row 3 opens the second batch yet
        // still reads wv[n * K + k] from the first matrix, though wv holds 40 values and the
        // second matrix differs.
        for (uint32_t k = 0; k < K; ++k) acc = fma_model(av[r * K + k], wv[n * K + k], acc);
        ASSERT_EQ(el(o)[r * N + n], acc) << r << " " << n;
        ASSERT_EQ(el(g)[r * N + n], acc) << r << " " << n;
      }
    EXPECT_EQ(after_storage(o)[0], kCanary);
  }
  // An output that cannot hold the rows, weights with fewer rows than columns.
  auto& a = floats(ts, {2, 1, 3, 4}, random_floats(24, 3));
  auto& w = floats(ts, {1, 1, 5, 4}, random_floats(20, 4));
  // The activations have 2 * 3 = 6 rows, and this output has room for 3. The input shapes agree
  // with each other, so the status is 255 and not the 2 of mismatched inputs.
  auto& small = ts.make<PlainFloatTensor>({1, 1, 3, 5});
  EXPECT_EQ(matmul_impl(small, a, w), 255);
  EXPECT_TRUE(untouched(small));
  // Six output columns are asked for, but the weights have only 5 rows to produce them.
  auto& wide = ts.make<PlainFloatTensor>({2, 1, 3, 6});
  EXPECT_EQ(matmul_impl(wide, a, w), 255);
  EXPECT_TRUE(untouched(wide));
}

TEST(ReferenceMatmul, MatMulBiasUsesEachBatchsWeights) {
  Tensors ts;
  zp_test::LogCapture cap;
  const uint32_t N = 5;
  struct Case {
    std::vector<uint32_t> a, w, b;
    int status;
    char const* line;
  };
  // The second case has K = 0, so the result is the bias itself. The third has two activation
  // batches but one weight matrix, and the fourth a bias of 6 for 5 outputs; each refusal must log
  // its own line.
  for (Case c : {Case{{2, 1, 3, 4}, {2, 1, 5, 4}, {1, 1, 1, 5}, 0, ""},
                 Case{{1, 1, 2, 0}, {1, 1, 5, 0}, {1, 1, 1, 5}, 0, ""},
                 Case{{2, 1, 3, 4}, {1, 1, 5, 4}, {1, 1, 1, 5}, 2, "matmul:91::ERROR:invalid matrix shapes\n"},
                 Case{{1, 1, 3, 4}, {1, 1, 5, 4}, {1, 1, 1, 6}, 2, "matmul:95::ERROR:invalid bias dimension 1x1x1x6\n"}}) {
    // per is the number of rows in one batch, used below to turn a flat row number back into a
    // batch number.
    const uint32_t rows = c.a[0] * c.a[1] * c.a[2], K = c.a[3], per = c.a[1] * c.a[2];
    const auto av = random_floats(rows * K, 5), wv = random_floats(c.w[0] * N * K, 6), bv = random_floats(c.b[3], 7);
    auto& a = floats(ts, c.a, av);
    auto& w = floats(ts, c.w, wv);
    auto& b = floats(ts, c.b, bv);
    auto& o = ts.make<PlainFloatTensor>({c.a[0], c.a[1], c.a[2], N});
    auto& g = ts.make<PlainFloatTensor>({c.a[0], c.a[1], c.a[2], N});
    cap.clear();
    ASSERT_EQ(matmul_bias_impl(o, a, w, b), c.status);
    // The extra parentheses keep the commas of the template argument list from being read as
    // separators between macro arguments.
    ASSERT_EQ((matmul_bias_impl<Tensor, Tensor, Tensor>(g, a, w, b)), c.status);
    if (c.status != 0) {
      EXPECT_TRUE(untouched(o));
      EXPECT_TRUE(untouched(g));
      EXPECT_TRUE(cap.contains(c.line)) << c.line;
      continue;
    }
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t n = 0; n < N; ++n) {
        float acc = bv[n];
        // Here the batch does select the weights. With per = 3, N = 5 and K = 4, row 4 belongs to
        // batch 1, so its column 0 starts at wv[(1 * 5 + 0) * 4] = wv[20], the first value of the
        // second matrix.
        for (uint32_t k = 0; k < K; ++k) acc = fma_model(av[r * K + k], wv[((r / per) * N + n) * K + k], acc);
        ASSERT_EQ(el(o)[r * N + n], acc) << r << " " << n;
        ASSERT_EQ(el(g)[r * N + n], acc) << r << " " << n;
      }
  }
}

// Copies out the bit pattern so that results are compared as bits; a comparison of values would
// take -0 and +0 as equal.
uint16_t half_bits(_Float16 h) {
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}

TEST(ReferenceMatmul, Float16AgainstNativeHalfArithmetic) {
  Tensors ts;
  std::mt19937 rng(9);
  // Rows 0 and 1 hold ordinary values, row 2 is for overflow and row 3 for NaN. K and N are odd,
  // so no even vector width divides them and leftover elements are exercised too.
  const uint32_t R = 4, K = 37, N = 9;
  auto& a = ts.make<PlainFloat16Tensor>({1, 1, R, K});
  auto& w = ts.make<PlainFloat16Tensor>({1, 1, N, K});
  auto& b = ts.make<PlainFloat16Tensor>({1, 1, 1, N});
  auto& o = ts.make<PlainFloat16Tensor>({1, 1, R, N});
  // Returns the values after rounding to half precision, the same ones copied into the tensor, so
  // the model starts from identical inputs. The scales give about +-13 for a, +-29 for w and +-500
  // for the bias.
  auto fill = [&](PlainFloat16Tensor& t, unsigned n, float scale) {
    std::vector<_Float16> v(n);
    for (auto& h : v) h = static_cast<_Float16>(static_cast<float>(int32_t(rng() % 2001) - 1000) * scale);
    std::memcpy(t.raw_data(), v.data(), 2 * n);
    return v;
  };
  const auto av = fill(a, R * K, 0.013f), wv = fill(w, N * K, 0.029f), bv = fill(b, N, 0.5f);
  // One row that overflows half precision, one NaN.
  std::vector<_Float16> big(K, static_cast<_Float16>(60000.0f));
  // Only the tensor is changed here and just below; av keeps the old values, which is why the
  // model loop substitutes big and nan by row and column.
  std::memcpy(static_cast<uint16_t*>(a.raw_data()) + 2 * K, big.data(), 2 * K);
  const uint16_t nan = 0x7E00;
  std::memcpy(static_cast<uint16_t*>(a.raw_data()) + 3 * K, &nan, 2);
  ASSERT_EQ(matmul_bias_impl(o, a, w, b), 0);
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t n = 0; n < N; ++n) {
      // The sum is kept in single precision and rounded to half once at the end. 60000 fits a
      // half, but its products with weights up to 29 do not, so a model that accumulated in halves
      // would reach infinity too early.
      float acc = static_cast<float>(bv[n]);
      for (uint32_t k = 0; k < K; ++k) {
        const _Float16 x = r == 2 ? big[k] : (r == 3 && k == 0) ? std::bit_cast<_Float16>(nan) : av[r * K + k];
        acc = fma_model(static_cast<float>(x), static_cast<float>(wv[n * K + k]), acc);
      }
      const uint16_t want = half_bits(static_cast<_Float16>(acc));
      const uint16_t got = static_cast<uint16_t const*>(o.raw_data())[r * N + n];
      // The payload and sign of a NaN result are left open: an exponent of all ones with a nonzero
      // fraction is accepted.
      if (r == 3) {
        ASSERT_EQ(got & 0x7C00, 0x7C00);
        ASSERT_NE(got & 0x3FF, 0);
      } else {
        ASSERT_EQ(got, want) << r << " " << n;
      }
    }
}

TEST(ReferenceMatmul, QuantizedSixteenByEight) {
  Tensors ts;
  std::mt19937 rng(4);
  const uint32_t R = 3, K = 50, N = 7;
  const int32_t za = 30000, zw = 120, zo = 1000;
  const float sa = 0.01f, sw = 0.02f, so = 0.05f;
  auto& a = ts.make<QuantUint16Tensor>({1, 1, R, K}, za, sa);
  auto& w = ts.make<QuantUint8Tensor>({1, 1, N, K}, zw, sw);
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, N});
  auto& o = ts.make<QuantUint16Tensor>({1, 1, R, N}, zo, so);
  // Row 0 sits at the zero point, so its integer sum is 0 whatever the weights are and the output
  // depends on the bias alone. The other rows take random 16-bit codes.
  for (uint32_t i = 0; i < R * K; ++i) el(a)[i] = i < K ? uint16_t(za) : uint16_t(rng());
  for (uint32_t i = 0; i < N * K; ++i) el(w)[i] = uint8_t(rng());
  // The first two biases are far beyond the output range on either side and force both clamps. The
  // rest stay small, from -2.22 at n = 2 to 8.14 at n = 6.
  for (uint32_t n = 0; n < N; ++n) el(b)[n] = n == 0 ? -1.0e6f : n == 1 ? 1.0e6f : float(int(n) * 7 - 20) * 0.37f;
  ASSERT_EQ((matmul_bias_impl<QuantUint16Tensor, QuantUint8Tensor, Tensor>(o, a, w, b)), 0);
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t n = 0; n < N; ++n) {
      int64_t acc = 0;
      for (uint32_t k = 0; k < K; ++k) acc += int64_t{el(a)[r * K + k] - za} * (el(w)[n * K + k] - zw);
      // The integer sum is exact until its conversion to float, then scaled by sa * sw and added
      // to the bias in one rounding.
      const float v = fma_model(sa * sw, static_cast<float>(acc), el(b)[n]);
      // Multiplies by the reciprocal of the step, as a division could round differently. In row 0
      // at n = 2 the bias -2.22 becomes -2.22 * 20 + 1000 = 955.6, which rounds to code 956.
      const float q = std::nearbyint(fma_model(v, 1.0f / so, float(zo)));
      // The clamp has to come before the cast, because converting a float outside the range of
      // uint16_t is undefined.
      const uint16_t want = static_cast<uint16_t>(q < 0 ? 0 : q > 65535 ? 65535 : q);
      ASSERT_EQ(el(o)[r * N + n], want) << r << " " << n;
      if (r == 0) {
        ASSERT_EQ(el(o)[n], n == 0 ? 0 : n == 1 ? 65535 : want);  // the bias alone, clamped
      }
    }
}

// The integer dot products at their extremes: every product at +-65535 * 255
// (offsets 0 and 65535 against 0 and 255), over K around the 128-term runs the
// sums are formed in and up to 1,000, against 64-bit sums in the test; the
// output step large enough that no result saturates.
TEST(ReferenceMatmul, QuantizedSixteenByEightAtTheProductExtremes) {
  struct Case {
    uint32_t K;
    int32_t za, zw;
    uint16_t x;
    uint8_t w;
  };
  // One product reaches 65535 * 255 = 16,711,425. 128 of them make 2,139,062,400, which still fits
  // a signed 32-bit sum, while 129 make 2,155,773,825, which does not. Swapping the offsets flips
  // the sign: the cases with K = 129, 255 and 300 go negative, and K = 256 multiplies two negative
  // factors.
  const Case cases[] = {{1, 0, 0, 65535, 255},     {127, 0, 0, 65535, 255}, {128, 0, 0, 65535, 255},
                        {129, 0, 255, 65535, 0},   {255, 65535, 0, 0, 255}, {256, 65535, 255, 0, 0},
                        {300, 0, 255, 65535, 0},   {1000, 0, 0, 65535, 255}};
  std::mt19937 rng(11);
  for (auto const& c : cases) {
    Tensors ts;
    const uint32_t R = 2, N = 3;
    // With unit input steps, the largest sum, 1000 * 16,711,425, divided by 1.0e6 is about 16,711.
    // Added to the offset 32768 it stays well inside 16 bits, so the expected value below needs no
    // clamp.
    const float sa = 1.0f, sw = 1.0f, so = 1.0e6f;
    auto& a = ts.make<QuantUint16Tensor>({1, 1, R, c.K}, c.za, sa);
    auto& w = ts.make<QuantUint8Tensor>({1, 1, N, c.K}, c.zw, sw);
    auto& b = ts.make<PlainFloatTensor>({1, 1, 1, N});
    auto& o = ts.make<QuantUint16Tensor>({1, 1, R, N}, 32768, so);
    // Row 0 all at the extreme; row 1 random but for every 7th term.
    for (uint32_t k = 0; k < c.K; ++k) {
      el(a)[k] = c.x;
      el(a)[c.K + k] = k % 7 == 0 ? c.x : uint16_t(rng());
    }
    // Every fifth weight is random, so sums are not just a multiple of one product and a misplaced
    // or dropped term can change the result.
    for (uint32_t i = 0; i < N * c.K; ++i) el(w)[i] = i % 5 == 4 ? uint8_t(rng()) : c.w;
    for (uint32_t n = 0; n < N; ++n) el(b)[n] = 0.0f;
    ASSERT_EQ((matmul_bias_impl<QuantUint16Tensor, QuantUint8Tensor, Tensor>(o, a, w, b)), 0);
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t n = 0; n < N; ++n) {
        int64_t acc = 0;
        for (uint32_t k = 0; k < c.K; ++k)
          acc += (int64_t{el(a)[r * c.K + k]} - c.za) * (int64_t{el(w)[n * c.K + k]} - c.zw);
        const float v = fma_model(sa * sw, static_cast<float>(acc), 0.0f);
        const float q = std::nearbyint(fma_model(v, 1.0f / so, 32768.0f));
        ASSERT_EQ(el(o)[r * N + n], static_cast<uint16_t>(q)) << "K " << c.K << " row " << r << " col " << n;
      }
  }
}

TEST(ReferenceMatmul, BatchMatMulAndItsRefusals) {
  Tensors ts;
  const uint32_t a0 = 2, a1 = 3, M = 4, K = 5, N = 6;
  const auto av = random_floats(a0 * a1 * M * K, 11), bv = random_floats(a0 * a1 * K * N, 12);
  auto& a = floats(ts, {a0, a1, M, K}, av);
  auto& b = floats(ts, {a0, a1, K, N}, bv);
  auto& o = ts.make<PlainFloatTensor>({a0, a1, M, N});
  auto& g = ts.make<PlainFloatTensor>({a0, a1, M, N});
  ASSERT_EQ(batch_matmul(o, a, b), 0);
  ASSERT_EQ(batch_matmul<Tensor>(g, a, b), 0);
  for (uint32_t i = 0; i < a0 * a1; ++i)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t n = 0; n < N; ++n) {
        float acc = 0.0f;
        // The second operand is stored as K rows of N, so k steps down a column, unlike the
        // weights of the other matmuls, where k runs along a row. Each of the 6 matrix pairs uses
        // its own slice of both inputs.
        for (uint32_t k = 0; k < K; ++k) acc = fma_model(av[(i * M + m) * K + k], bv[(i * K + k) * N + n], acc);
        ASSERT_EQ(el(o)[(i * M + m) * N + n], acc);
        ASSERT_EQ(el(g)[(i * M + m) * N + n], acc);
      }
  zp_test::LogCapture cap;
  // The first output is one column too narrow; the second has room for 2 * 2 = 4 matrices where 6
  // are produced.
  for (std::vector<uint32_t> od : {std::vector<uint32_t>{a0, a1, M, N - 1}, {a0, a1 - 1, M, N}}) {
    auto& s = ts.make<PlainFloatTensor>(od);
    EXPECT_EQ(batch_matmul(s, a, b), 255);
    EXPECT_TRUE(untouched(s));
  }
  // The second operand has 4 rows against the 5 columns of a, so the inner dimensions disagree
  // although the output shape is right.
  auto& shortb = floats(ts, {a0, a1, K - 1, N}, random_floats(a0 * a1 * (K - 1) * N, 1));
  auto& s2 = ts.make<PlainFloatTensor>({a0, a1, M, N});
  EXPECT_EQ(batch_matmul(s2, a, shortb), 255);
  EXPECT_TRUE(untouched(s2));
}

TEST(ReferenceMatmul, EachSignatureThroughTheInterface) {
  OpRunner runner;
  auto ff = [](std::vector<uint32_t> d, std::vector<float> const& v, bool c) {
    return OpTensor{"ff", d, 0, 1.0f, bytes_of(v), c};
  };
  const auto av = random_floats(12, 1), wv = random_floats(20, 2), bv = random_floats(5, 3);
  // Computed once and compared as bytes with the output of both MatMul signatures, so the match
  // must be bit for bit.
  std::vector<float> want(15);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t n = 0; n < 5; ++n) {
      float acc = 0.0f;
      for (uint32_t k = 0; k < 4; ++k) acc = fma_model(av[r * 4 + k], wv[n * 4 + k], acc);
      want[r * 5 + n] = acc;
    }
  OpTensor out{"ff", {1, 1, 3, 5}, 0, 1.0f, {}, false};
  for (std::string sig : {"MatMul@ff*3", "MatMul@t*3"}) {
    auto r = runner.run(sig, {ff({1, 1, 3, 4}, av, false), ff({1, 1, 5, 4}, wv, true)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, bytes_of(want)) << sig;
  }
  for (std::string sig : {"MatMul_bias@ff*4", "MatMul_bias.const@ff*4", "MatMul_bias@t*4", "MatMul_bias.const@t*4"}) {
    auto r = runner.run(sig, {ff({1, 1, 3, 4}, av, false), ff({1, 1, 5, 4}, wv, true), ff({1, 1, 1, 5}, bv, true)},
                        out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    auto got = r.elements;
    std::vector<float> g(15);
    std::memcpy(g.data(), got.data(), 60);
    // i / 5 is the row and i % 5 the column: i = 7 is row 1, column 2, with bias bv[2].
    for (uint32_t i = 0; i < 15; ++i) {
      float acc = bv[i % 5];
      for (uint32_t k = 0; k < 4; ++k) acc = fma_model(av[i / 5 * 4 + k], wv[i % 5 * 4 + k], acc);
      ASSERT_EQ(g[i], acc) << sig << " " << i;
    }
  }
  for (std::string sig : {"Batch_MatMul@ff*3", "Batch_MatMul@t*3"}) {
    // The same 20 values are now declared as 4 rows of 5, so the model reads wv[k * 5 + column] in
    // place of wv[column * 4 + k].
    auto r = runner.run(sig, {ff({1, 1, 3, 4}, av, false), ff({1, 1, 4, 5}, wv, true)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<float> g(15);
    std::memcpy(g.data(), r.elements.data(), 60);
    for (uint32_t i = 0; i < 15; ++i) {
      float acc = 0.0f;
      for (uint32_t k = 0; k < 4; ++k) acc = fma_model(av[i / 5 * 4 + k], wv[k * 5 + i % 5], acc);
      ASSERT_EQ(g[i], acc) << sig << " " << i;
    }
  }
  // Float16: 4 + bias; the quantized form with activations at their zero point: the bias.
  std::vector<uint16_t> h1(4, 0x3C00), hw(20, 0x3C00), hb = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500};
  auto r = runner.run("MatMul_bias@fe*4",
                      {OpTensor{"fe", {1, 1, 1, 4}, 0, 1.0f, bytes_of(h1), false},
                       OpTensor{"fe", {1, 1, 5, 4}, 0, 1.0f, bytes_of(hw), true},
                       OpTensor{"fe", {1, 1, 1, 5}, 0, 1.0f, bytes_of(hb), true}},
                      OpTensor{"fe", {1, 1, 1, 5}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>{0x4500, 0x4600, 0x4700, 0x4800, 0x4880}));  // 5, 6, 7, 8, 9
  std::vector<uint16_t> q(4, 100);
  std::vector<uint8_t> qw(20, 7);
  r = runner.run("MatMul_bias@fH*2.fB.t",
                 {OpTensor{"fH", {1, 1, 1, 4}, 100, 0.5f, bytes_of(q), false},
                  OpTensor{"fB", {1, 1, 5, 4}, 3, 0.25f, qw, true}, ff({1, 1, 1, 5}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, true)},
                 OpTensor{"fH", {1, 1, 1, 5}, 10, 0.5f, {}, false});
  ASSERT_EQ(r.status, 0);
  // All activation codes equal the offset 100, so the weights drop out. Bias 1.0 becomes 1.0 / 0.5
  // + 10 = 12, and 5.0 becomes 20.
  EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>{12, 14, 16, 18, 20}));
}

// ---- Grouped weights --------------------------------------------------------------

template <class T>
T& filled(Tensors& ts, std::vector<uint32_t> d, std::vector<float> const& v, int32_t off = 0, float step = 1.0f) {
  auto& t = ts.make<T>(d, off, step);
  for (size_t i = 0; i < v.size(); ++i) {
    using E = typename T::element_type;
    // Stores the value as a raw code, with neither offset nor step applied; for integer element
    // types the cast drops any fraction.
    el(t)[i] = static_cast<E>(v[i]);
  }
  return t;
}

TEST(GroupedWeights, BlockDiagonalExpansion) {
  Tensors ts;
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = float(i + 1);
  struct Case {
    std::vector<uint32_t> idims, odims;
    float groups;
    std::vector<float> want;  // [input row][output channel]
  };
  // The input reads as rows {1, 2, 3, 4} and {5, 6, 7, 8}. With 2 groups, the 7 at row 1, channel
  // 2 belongs to group 1, whose rows start at 2, so it lands at row 3, channel 2, index 14. Output
  // rows divided by input rows give the number of blocks.
  const std::vector<Case> cases = {
      // Channels 0, 1 take rows 0..1, channels 2, 3 rows 2..3.
      {{1, 1, 2, 4}, {1, 1, 4, 4}, 2.0f, {1, 2, 0, 0, 5, 6, 0, 0, 0, 0, 3, 4, 0, 0, 7, 8}},
      // 2.9 acts as 2.
      {{1, 1, 2, 4}, {1, 1, 4, 4}, 2.9f, {1, 2, 0, 0, 5, 6, 0, 0, 0, 0, 3, 4, 0, 0, 7, 8}},
      // G = 1 with i2 = o2: the input itself.
      {{1, 1, 2, 4}, {1, 1, 2, 4}, 1.0f, {1, 2, 3, 4, 5, 6, 7, 8}},
      // G = 4 over two blocks: group g uses block g mod 2.
      {{1, 1, 2, 4}, {1, 1, 4, 4}, 4.0f, {1, 0, 3, 0, 5, 0, 7, 0, 0, 2, 0, 4, 0, 6, 0, 8}},
      // G smaller than R: all zero.
      {{1, 1, 1, 4}, {1, 1, 4, 4}, 2.0f, std::vector<float>(16, 0.0f)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.groups);
    auto& i = filled<PlainFloatTensor>(ts, c.idims, in);
    auto& g = filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, {c.groups});
    auto& o = ts.make<PlainFloatTensor>(c.odims);
    ASSERT_EQ(zero_group_weights_impl(o, i, g), 0);
    EXPECT_EQ(std::vector<float>(el(o), el(o) + c.want.size()), c.want);
    EXPECT_EQ(after_storage(o)[0], kCanary);
  }
  // A quantized output holds its own zero code outside the groups.
  auto& i = filled<PlainFloatTensor>(ts, {1, 1, 2, 4}, in);
  auto& g = filled<QuantInt32Tensor>(ts, {1, 1, 1, 1}, {2});
  auto& q = ts.make<QuantUint8Tensor>({1, 1, 4, 4}, 7, 0.5f);
  ASSERT_EQ(zero_group_weights_impl(q, i, g), 0);
  // Codes are value / 0.5 + 7: input 1 becomes 9 and 8 becomes 23, while a position outside the
  // groups holds 7, the code of zero.
  EXPECT_EQ(std::vector<int>(el(q), el(q) + 16),
            (std::vector<int>{9, 11, 7, 7, 17, 19, 7, 7, 7, 7, 13, 15, 7, 7, 21, 23}));
}

TEST(GroupedWeights, CountsThatWouldDivideByZeroAreRefused) {
  Tensors ts;
  zp_test::LogCapture cap;
  struct Case {
    std::vector<uint32_t> idims, odims;
    float groups;
  };
  // Besides counts of zero, below zero and NaN, this covers an input without rows and one with 8
  // rows for 4 output rows, where integer division gives 0 blocks. The last two differ from the
  // output in the first dimension (2 against 1) or in channels (2 against 4).
  for (Case c : {Case{{1, 1, 2, 4}, {1, 1, 4, 4}, 0.0f}, Case{{1, 1, 2, 4}, {1, 1, 4, 4}, -3.0f},
                 Case{{1, 1, 2, 4}, {1, 1, 4, 4}, NAN}, Case{{1, 1, 0, 4}, {1, 1, 4, 4}, 2.0f},
                 Case{{1, 1, 8, 4}, {1, 1, 4, 4}, 2.0f},
                 // Grouped weights wider than the dense ones.
                 Case{{2, 1, 2, 4}, {1, 1, 4, 4}, 2.0f}, Case{{1, 1, 2, 2}, {1, 1, 4, 4}, 2.0f}}) {
    SCOPED_TRACE(c.groups);
    auto& i = ts.make<PlainFloatTensor>(c.idims);
    std::memset(i.raw_data(), 0, i.total_storage_bytes());
    auto& g = filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, {c.groups});
    auto& o = ts.make<PlainFloatTensor>(c.odims);
    cap.clear();
    EXPECT_EQ(zero_group_weights_impl(o, i, g), 255);
    EXPECT_TRUE(untouched(o));
    // Only the tag at the front of the message is checked, so the wording may differ between the
    // refusals.
    EXPECT_TRUE(cap.contains("grouped_conv:")) << c.groups;
  }
}

TEST(GroupedWeights, ThroughTheInterface) {
  OpRunner runner;
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = float(i + 1);
  // Repeats the first case of BlockDiagonalExpansion, so both routes to the op are held to the
  // same 16 values.
  auto r = runner.run("zero_group_weights@t*3",
                      {OpTensor{"ff", {1, 1, 2, 4}, 0, 1.0f, bytes_of(in), true},
                       OpTensor{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{2.0f}), true}},
                      OpTensor{"ff", {1, 1, 4, 4}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{1, 2, 0, 0, 5, 6, 0, 0, 0, 0, 3, 4, 0, 0, 7, 8}));
}

}  // namespace
}  // namespace matmul_ref_test
}  // namespace ops_int_test
