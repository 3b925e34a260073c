// Average pooling 2-D: the scale word, the reference placements, the crouton
// dispatch against the padded reference, refusals and the partial-sum
// accumulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "ops/pool/avgpool.h"
#include "tests/ops/common/op_tensors.h"
#include "float16.h"
#include "float16.h"
#include "tests/support/log_capture.h"

template <bool Same, class T>
GraphStatus avgpool_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride);
template <class T, int Variant>
GraphStatus avgpool_pad_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride,
                             TensorShape<4> const& before_pad, TensorShape<4> const& start,
                             TensorShape<4> const& total);
template <class TOut, class TIn>
GraphStatus avgpool_reduce(TOut& out, TIn const& partials, TensorSclrDT<DType::Float32> const& scale,
                           TensorSclrDT<DType::Int32> const& s1, TensorSclrDT<DType::Int32> const& s2);

namespace avgpool_test {
namespace {

using ops_int_test::at;
using trisk::avgpool_detail::encode_scale;

struct Pool : ::testing::Test {
  ops_int_test::Tensors ts;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(3);
  std::vector<std::unique_ptr<Tensor>> owned;

  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = DType::Int32;
    def.max_sizes[0] = a, def.max_sizes[1] = b, def.max_sizes[2] = c, def.max_sizes[3] = d;
    auto s = std::make_unique<TensorShape<4>>(nullptr, def, *g);
    TensorShape<4>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  ~Pool() override {
    owned.clear();
    g.reset();
  }
};

// ---- the scale word ----

// M x 2^(L - R - 15) must be m with its mantissa rounded (half up) to 14
// fraction bits, and L the clamped pre-shift.
void expect_encoding(float m, int limit, int base) {
  const uint32_t w = encode_scale(m, limit, base);
  const uint32_t M = w & 0xFFFF, R = (w >> 16) & 0xFF, L = w >> 24;
  int ex = 0;
  const double frac = std::frexp(double(m), &ex);  // m = frac 2^ex, frac in [0.5, 1)
  double mant = std::floor(frac * 32768.0 + 0.5);  // 15 significant bits, half up
  if (mant == 32768.0) mant = 16384.0, ++ex;
  const int e = ex - 1 + 127;  // biased exponent of the rounded value
  ASSERT_EQ(M, uint32_t(mant)) << m;
  EXPECT_GE(M, 0x4000u);
  EXPECT_LE(M, 0x7FFFu);
  EXPECT_EQ(std::ldexp(double(M), int(L) - int(R) - 15), std::ldexp(mant, ex - 15)) << m;
  int l = e > 126 ? e - 126 : e == 126 ? 0 : std::min(std::max(e - base, 0), limit);
  EXPECT_EQ(int(L), l) << m << " limit " << limit << " base " << base;
  if (e <= 126) EXPECT_EQ(int(R), l + 126 - e) << m;
  else EXPECT_EQ(R, 0u);
}

TEST(AvgPoolScale, EveryLimitAndBaseAgainstAnExactComputation) {
  struct LB {
    int limit, base;
  };
  std::vector<LB> lbs = {{3, 119}, {2, 119}, {16, 111}};
  for (uint32_t area : {4u, 9u, 40000u, (1u << 23) - 1}) {
    lbs.push_back({__builtin_clz(area) - 9, 95});
    lbs.push_back({__builtin_clz(area) - 9, 111});
  }
  for (uint32_t area : {4u, 9u, 1000u, (1u << 15) - 1}) {
    lbs.push_back({__builtin_clz(area) - 17, 95});
    lbs.push_back({__builtin_clz(area) - 17, 111});
  }
  const float ms[] = {1.0f,          0.25f,       1.0f / 256,  1.0f / 64 / 4, 8.0f,     31.99f / 4, 0.7f,
                      0.5f,          0.49999997f, 1.9999999f,  1e-3f,         1e-6f,    3.0f / 9,   1.0f / 40000,
                      1.0f / 4.0e6f, 0.99993896f, 0.12345678f, 36.0f / 9,     255.0f / 7};
  for (auto lb : lbs)
    for (float m : ms) expect_encoding(m, lb.limit, lb.base);
}

TEST(AvgPoolScale, ZeroPointWordHoldsBothOffsets) {
  EXPECT_EQ(trisk::avgpool_detail::zero_point_word(0x1234, 0xAB), 0x123400ABu);
  EXPECT_EQ(trisk::avgpool_detail::zero_point_word(-1, 70000), 0xFFFF1170u);
}

// ---- same and valid placement ----

TEST_F(Pool, SamePlacementDividesCornersByFourEdgesBySixInteriorByNine) {
  auto& in = ts.make<PlainFloatTensor>({1, 4, 5, 2});
  auto& out = ts.make<PlainFloatTensor>({1, 4, 5, 2});
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 2; ++d) at(in, 0, h, w, d) = float(h * 10 + w + d * 100);
  ASSERT_EQ((avgpool_impl<true, PlainFloatTensor>(out, in, shape(1, 3, 3, 1), shape(1, 1, 1, 1))), 0);
  auto expect = [&](unsigned y, unsigned x, unsigned d) {
    float s = 0;
    unsigned n = 0;
    for (int r = int(y) - 1; r <= int(y) + 1; ++r)
      for (int c = int(x) - 1; c <= int(x) + 1; ++c)
        if (r >= 0 && r < 4 && c >= 0 && c < 5) s += at(in, 0, r, c, d), ++n;
    return s / float(n);
  };
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 5; ++x)
      for (unsigned d = 0; d < 2; ++d) EXPECT_FLOAT_EQ(at(out, 0, y, x, d), expect(y, x, d)) << y << x << d;
  EXPECT_FLOAT_EQ(at(out, 0, 0, 0, 0), (0 + 1 + 10 + 11) / 4.0f);
  EXPECT_FLOAT_EQ(at(out, 0, 0, 2, 0), (1 + 2 + 3 + 11 + 12 + 13) / 6.0f);
}

TEST_F(Pool, ValidPlacementWithALargerOutputAveragesTheInRangePart) {
  auto& in = ts.make<PlainFloatTensor>({1, 3, 3, 1});
  auto& out = ts.make<PlainFloatTensor>({1, 2, 2, 1});
  for (unsigned i = 0; i < 9; ++i) at(in, 0, i / 3, i % 3, 0) = float(i);
  ASSERT_EQ((avgpool_impl<false, PlainFloatTensor>(out, in, shape(1, 2, 2, 1), shape(1, 2, 2, 1))), 0);
  EXPECT_FLOAT_EQ(at(out, 0, 0, 0, 0), (0 + 1 + 3 + 4) / 4.0f);
  EXPECT_FLOAT_EQ(at(out, 0, 0, 1, 0), (2 + 5) / 2.0f);
  EXPECT_FLOAT_EQ(at(out, 0, 1, 0, 0), (6 + 7) / 2.0f);
  EXPECT_FLOAT_EQ(at(out, 0, 1, 1, 0), 8.0f);
}

TEST_F(Pool, ZeroStrideOrOutputReadingBeyondTheInputIsRefusedAndWritesNothing) {
  auto& in = ts.make<PlainFloatTensor>({1, 3, 3, 2});
  auto& out = ts.make<PlainFloatTensor>({1, 3, 3, 2});
  auto& deep = ts.make<PlainFloatTensor>({1, 3, 3, 3});
  std::vector<uint8_t> before(static_cast<uint8_t*>(out.raw_data()),
                              static_cast<uint8_t*>(out.raw_data()) + out.total_storage_bytes());
  zp_test::LogCapture log(0);
  EXPECT_EQ((avgpool_impl<true, PlainFloatTensor>(out, in, shape(1, 3, 3, 1), shape(1, 0, 1, 1))), -1);
  EXPECT_EQ((avgpool_impl<false, PlainFloatTensor>(out, in, shape(1, 3, 3, 1), shape(1, 1, 0, 1))), -1);
  EXPECT_EQ((avgpool_impl<false, Tensor>(out, in, shape(1, 3, 3, 1), shape(1, 0, 0, 1))), -1);
  EXPECT_EQ(std::memcmp(before.data(), out.raw_data(), before.size()), 0);
  EXPECT_EQ((avgpool_impl<false, PlainFloatTensor>(deep, in, shape(1, 1, 1, 1), shape(1, 1, 1, 1))), -1);
  EXPECT_TRUE(log.contains("zero stride"));
}

// ---- padded pooling of croutons ----

struct Case {
  std::string what;
  std::vector<uint32_t> in_dims;
  uint32_t wh, ww, sh, sw;
  uint32_t bp1, bp2, so1, so2;
  uint32_t total_h, total_w;
  float in_step, out_step;
  int warn;  // 0: a kernel, else the warning line (-1: reference without a line)
};

template <class T, int V>
void run_case(Pool& p, Case const& c) {
  SCOPED_TRACE(c.what);
  constexpr bool b8 = T::element_size == 1;
  const uint32_t B = c.in_dims[0], D = c.in_dims[3];
  auto& in = p.ts.make<T>(c.in_dims, b8 ? 17 : 3000, c.in_step);
  uint32_t seed = 12345;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < c.in_dims[1]; ++h)
      for (uint32_t w = 0; w < c.in_dims[2]; ++w)
        for (uint32_t d = 0; d < D; ++d) {
          seed = seed * 1103515245u + 12345u;
          at(in, b, h, w, d) = static_cast<typename T::element_type>((seed >> 8) % (b8 ? 256 : 65536));
        }
  const uint32_t oh = (c.total_h - c.wh) / c.sh + 1, ow = (c.total_w - c.ww) / c.sw + 1;
  auto& out = p.ts.make<T>({B, oh, ow, D}, b8 ? 100 : 20000, c.out_step);
  auto& ref = p.ts.make<T>({B, oh, ow, D}, b8 ? 100 : 20000, c.out_step);
  auto& win = p.shape(1, c.wh, c.ww, 1);
  auto& str = p.shape(1, c.sh, c.sw, 1);
  auto& bp = p.shape(0, c.bp1, c.bp2, 0);
  auto& so = p.shape(0, c.so1, c.so2, 0);
  auto& tot = p.shape(B, c.total_h, c.total_w, D);
  {
    zp_test::LogCapture log(1);
    ASSERT_EQ((avgpool_pad_impl<T, V>(out, in, win, str, bp, so, tot)), 0);
    const bool any_ref = log.contains("avgpool pad execute...");
    if (c.warn == 0) {
      EXPECT_FALSE(any_ref) << "expected a kernel";
    } else {
      EXPECT_TRUE(any_ref) << "expected the reference";
      if (c.warn > 0) EXPECT_TRUE(log.contains("avgpool:" + std::to_string(c.warn) + ":WARNING:")) << c.warn;
      else EXPECT_FALSE(log.contains(":350:WARNING:"));
    }
  }
  {
    zp_test::LogCapture quiet(0);
    ASSERT_EQ(avgpool_pad_ref_base(ref, in, win, str, bp, so, tot), 0);
  }
  int worst = 0;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t d = 0; d < D; ++d) worst = std::max(worst, std::abs(int(at(out, b, y, x, d)) - int(at(ref, b, y, x, d))));
  // 16-bit codes carry more bits than the 15-bit multiplier resolves.
  EXPECT_LE(worst, b8 ? 1 : 2);
}

TEST_F(Pool, EveryDispatchRowOfThe8BitTablePicksItsKernelOrLine) {
  const std::vector<Case> cases = {
      {"3x3 s1 sliced", {2, 12, 13, 40}, 3, 3, 1, 1, 1, 1, 0, 0, 14, 15, 1.0f, 1.0f, 0},
      {"3x3 s1 ratio 1/64", {1, 9, 9, 32}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 11, 1.0f, 64.0f, 0},
      {"3x3 s1 ratio below 1/64", {1, 9, 9, 32}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 11, 1.0f, 64.01f, 350},
      {"3x3 s1 ratio 32", {1, 9, 9, 32}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 11, 32.0f, 1.0f, 350},
      {"global", {2, 7, 6, 33}, 7, 6, 1, 1, 0, 0, 0, 0, 7, 6, 0.5f, 1.0f, 0},
      {"global 200x200", {1, 200, 200, 32}, 200, 200, 1, 1, 0, 0, 0, 0, 200, 200, 1.0f, 1.0f, 0},
      {"3x3 s2 aligned", {2, 16, 16, 32}, 3, 3, 2, 2, 0, 0, 0, 0, 16, 16, 1.0f, 2.0f, 0},
      {"3x3 s2 offset 1", {1, 16, 16, 64}, 3, 3, 2, 2, 1, 1, 0, 0, 17, 17, 1.0f, 1.0f, 0},
      {"3x3 s2 column offset 1", {1, 16, 16, 32}, 3, 3, 2, 2, 0, 1, 0, 0, 16, 17, 1.0f, 1.0f, 0},
      {"2x2 s2", {2, 10, 11, 32}, 2, 2, 2, 2, 0, 0, 0, 0, 10, 11, 1.0f, 1.0f, 0},
      {"5x5 s2 offset 1", {1, 17, 17, 32}, 5, 5, 2, 2, 1, 1, 0, 0, 19, 19, 1.0f, 1.0f, 0},
      {"5x5 s2 offset 2", {1, 17, 17, 32}, 5, 5, 2, 2, 2, 2, 0, 0, 21, 21, 1.0f, 1.0f, 0},
      {"5x5 s1", {1, 9, 9, 32}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 13, 1.0f, 1.0f, 0},
      {"5x5 s1 width 5", {1, 9, 5, 32}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 9, 1.0f, 1.0f, -1},
      {"blocks 4x4", {2, 16, 16, 32}, 4, 4, 4, 4, 0, 0, 0, 0, 16, 16, 1.0f, 1.0f, 0},
      {"blocks 2x8", {1, 16, 16, 40}, 2, 8, 2, 8, 0, 0, 0, 0, 16, 16, 1.0f, 0.5f, 0},
      {"blocks 12x12 past the 16-bit sum", {1, 24, 24, 32}, 12, 12, 12, 12, 0, 0, 0, 0, 24, 24, 1.0f, 1.0f, 328},
      {"8x8 plain op", {1, 16, 16, 32}, 8, 8, 1, 1, 0, 0, 0, 0, 16, 16, 1.0f, 1.0f, 350},
      {"otherwise", {1, 9, 9, 32}, 4, 3, 1, 2, 0, 0, 0, 0, 9, 9, 1.0f, 1.0f, 350},
  };
  for (auto const& c : cases) run_case<QUint8CroutonTensor, 0>(*this, c);
  run_case<QUint8CroutonTensor, 1>(*this, {"8x8 ^010", {1, 16, 16, 32}, 8, 8, 1, 1, 0, 0, 0, 0, 16, 16, 1.0f, 1.0f, 0});
  run_case<QUint8CroutonTensor_TCM, 1>(
      *this, {"blocks ^010", {1, 16, 16, 32}, 4, 4, 4, 4, 0, 0, 0, 0, 16, 16, 1.0f, 1.0f, 0});
}

TEST_F(Pool, EveryDispatchRowOfThe16BitTablePicksItsKernelOrLine) {
  const std::vector<Case> cases = {
      {"3x3 s1 sliced", {2, 9, 10, 40}, 3, 3, 1, 1, 1, 1, 0, 0, 11, 12, 1.0f, 1.0f, 0},
      {"global", {1, 5, 7, 32}, 5, 7, 1, 1, 0, 0, 0, 0, 5, 7, 1.0f, 1.0f, 0},
      {"global 200x200", {1, 200, 200, 32}, 200, 200, 1, 1, 0, 0, 0, 0, 200, 200, 1.0f, 1.0f, 177},
      {"3x3 s2 aligned", {1, 16, 16, 32}, 3, 3, 2, 2, 0, 0, 0, 0, 16, 16, 1.0f, 1.0f, 0},
      {"3x3 s2 offset 1", {1, 16, 16, 32}, 3, 3, 2, 2, 1, 1, 0, 0, 17, 17, 1.0f, 1.0f, 350},
      {"2x2 s2", {2, 8, 8, 32}, 2, 2, 2, 2, 0, 0, 0, 0, 8, 8, 1.0f, 1.0f, 0},
      {"blocks", {1, 12, 12, 32}, 3, 3, 3, 3, 0, 0, 0, 0, 12, 12, 1.0f, 1.0f, 0},
      {"5x5 s1", {1, 9, 9, 32}, 5, 5, 1, 1, 2, 2, 0, 0, 13, 13, 1.0f, 1.0f, 350},
  };
  for (auto const& c : cases) run_case<QUint16CroutonTensor, 0>(*this, c);
}

int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The pooling kernels' integer arithmetic for windows of the minimum count:
// sum of (q - z) << L; 8-bit y = sat16((2 sum M + 2^15) >> 16), 16-bit
// y = sat32((sum M + 2^14) >> 15); x = sat(y + (o << R)); out = (x + 2^(R-1)) >> R.
template <class T>
void expect_integer_model(Pool& p, float in_step, float out_step, int32_t zi, int32_t zo) {
  constexpr bool b8 = T::element_size == 1;
  SCOPED_TRACE(b8 ? "8-bit" : "16-bit");
  auto& in = p.ts.make<T>({2, 8, 12, 33}, zi, in_step);
  auto& out = p.ts.make<T>({2, 4, 6, 33}, zo, out_step);
  uint32_t seed = 99;
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 8; ++h)
      for (unsigned w = 0; w < 12; ++w)
        for (unsigned d = 0; d < 33; ++d) {
          seed = seed * 1664525u + 1013904223u;
          at(in, b, h, w, d) = static_cast<typename T::element_type>((seed >> 9) % (b8 ? 256 : 65536));
        }
  zp_test::LogCapture log(1);
  ASSERT_EQ((avgpool_pad_impl<T, 0>(out, in, p.shape(1, 2, 2, 1), p.shape(1, 2, 2, 1), p.shape(0, 0, 0, 0),
                                    p.shape(0, 0, 0, 0), p.shape(2, 8, 12, 33))),
            0);
  ASSERT_FALSE(log.contains("WARNING"));
  const uint32_t mw = encode_scale(in_step / out_step / 4, 3, 119);
  const int64_t M = mw & 0xFFFF, R = (mw >> 16) & 0xFF, L = mw >> 24;
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned y = 0; y < 4; ++y)
      for (unsigned x = 0; x < 6; ++x)
        for (unsigned d = 0; d < 33; ++d) {
          int64_t sum = 0;
          for (unsigned i = 0; i < 4; ++i) sum += (int64_t(at(in, b, 2 * y + i / 2, 2 * x + i % 2, d)) - zi) << L;
          int64_t v;
          if (b8) {
            const int64_t y16 = sat((2 * int64_t(int16_t(sum)) * M + 0x8000) >> 16, -32768, 32767);
            v = sat(y16 + (int64_t{zo} << R), -32768, 32767);
          } else {
            const int64_t y32 = sat((sum * M + 0x4000) >> 15, INT32_MIN, INT32_MAX);
            v = sat(y32 + (int64_t{zo} << R), INT32_MIN, INT32_MAX);
          }
          const int64_t q = sat(R == 0 ? v : (v + (int64_t{1} << (R - 1))) >> R, 0, b8 ? 255 : 65535);
          ASSERT_EQ(int64_t(at(out, b, y, x, d)), q) << b << " " << y << " " << x << " " << d;
        }
}

TEST_F(Pool, TwoByTwoKernelResultsEqualTheKernelsIntegerArithmetic) {
  expect_integer_model<QUint8CroutonTensor>(*this, 0.75f, 1.0f, 17, 100);
  expect_integer_model<QUint8CroutonTensor>(*this, 1.0f, 20.0f, 0, 3);
  expect_integer_model<QUint16CroutonTensor>(*this, 0.5f, 1.0f, 3000, 20000);
  expect_integer_model<QUint16CroutonTensor_TCM>(*this, 2.0f, 3.0f, 0, 100);
}

TEST_F(Pool, PaddedRefusalsLeaveTheOutputUntouched) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& out = ts.make<QUint8CroutonTensor>({1, 4, 4, 32});
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) at(out, 0, y, x, 0) = 0x5A;
  zp_test::LogCapture log(0);
  auto& w3 = shape(1, 3, 3, 1);
  auto& zero = shape(0, 0, 0, 0);
  // Zero stride; a window beyond the region (out_h would wrap); batches and
  // depths beyond the input; an output too small for the pooled extent.
  EXPECT_EQ((avgpool_pad_impl<QUint8CroutonTensor, 0>(out, in, w3, shape(1, 0, 2, 1), zero, zero, shape(1, 8, 8, 32))), -1);
  EXPECT_EQ((avgpool_pad_impl<QUint8CroutonTensor, 0>(out, in, w3, shape(1, 2, 2, 1), zero, zero, shape(1, 2, 8, 32))), -1);
  EXPECT_EQ((avgpool_pad_impl<QUint8CroutonTensor, 0>(out, in, w3, shape(1, 2, 2, 1), zero, shape(1, 0, 0, 0),
                                                      shape(1, 8, 8, 32))),
            -1);
  EXPECT_EQ((avgpool_pad_impl<QUint8CroutonTensor, 0>(out, in, w3, shape(1, 2, 2, 1), zero, zero, shape(1, 8, 8, 33))), -1);
  EXPECT_EQ((avgpool_pad_impl<QUint8CroutonTensor, 0>(out, in, w3, shape(1, 1, 1, 1), zero, zero, shape(1, 8, 8, 32))), -1);
  EXPECT_EQ(avgpool_pad_ref_base<Tensor>(out, in, w3, shape(1, 1, 1, 1), zero, zero, shape(1, 8, 8, 32)), -1)
      << "a layout tensor cannot take the pooled dims";
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) EXPECT_EQ(at(out, 0, y, x, 0), 0x5A);
}

TEST_F(Pool, AWindowWithNoInputPositionStoresRealZero) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 4, 4, 32}, 0, 1.0f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 3, 3, 32}, 77, 0.5f);
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 4; ++w) at(in, 0, h, w, 0) = 10;
  // Rows and columns 0-1 of the region are padding: output (0, *) and (*, 0) see none of the input.
  zp_test::LogCapture quiet(0);
  ASSERT_EQ(avgpool_pad_ref_base(out, in, shape(1, 2, 2, 1), shape(1, 2, 2, 1), shape(0, 2, 2, 0), shape(0, 0, 0, 0),
                                 shape(1, 6, 6, 32)),
            0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 77);
  EXPECT_EQ(at(out, 0, 0, 2, 0), 77);
  EXPECT_EQ(at(out, 0, 1, 1, 0), 77 + 20);
}

TEST_F(Pool, TotalSizeTenWindowThreeStrideTwoGivesFourRows) {
  auto& in = ts.make<PlainFloatTensor>({1, 10, 3, 1});
  auto& out = ts.make<PlainFloatTensor>({1, 4, 1, 1});
  for (unsigned h = 0; h < 10; ++h)
    for (unsigned w = 0; w < 3; ++w) at(in, 0, h, w, 0) = float(h);
  zp_test::LogCapture quiet(0);
  EXPECT_EQ(avgpool_pad_ref_base<Tensor>(out, in, shape(1, 3, 3, 1), shape(1, 2, 2, 1), shape(0, 0, 0, 0),
                                         shape(0, 0, 0, 0), shape(1, 10, 3, 1)),
            0);
  for (unsigned y = 0; y < 4; ++y) EXPECT_FLOAT_EQ(at(out, 0, y, 0, 0), float(2 * y + 1)) << y;
  EXPECT_EQ(out.dim(1), 4u);
}

// ---- accumulate partials ----

float away(int32_t v) {
  const double d = double(v);
  const float f = static_cast<float>(d);
  if (std::fabs(d) < 16777216.0) return f;
  // ties away from zero: compare the two neighbours
  const float lo = std::nextafter(f, 0.0f), hi = std::nextafter(f, f * 2);
  float best = f;
  for (float c : {lo, f, hi}) {
    const double e1 = std::fabs(double(c) - d), e0 = std::fabs(double(best) - d);
    if (e1 < e0 || (e1 == e0 && std::fabs(c) > std::fabs(best))) best = c;
  }
  return best;
}

TEST_F(Pool, AccumulatePartialsBitExact) {
  const unsigned B = 2, N = 3, W = 2, D = 40;
  auto& part = ts.make<Int32Tensor>({B, N, W, D});
  auto& out = ts.make<QUint8CroutonTensor>({B, 1, 1, D}, 9, 1.0f);
  auto& out16 = ts.make<QUint16CroutonTensor>({B, 1, 1, D}, 300, 1.0f);
  int32_t* p = static_cast<int32_t*>(part.raw_data());
  for (unsigned i = 0; i < B * N * W * D; ++i) p[i] = int32_t(i * 37 % 91) - 40;
  p[0] = 16777217 * 2 + 1;  // above 2^24
  TensorSclrDT<DType::Float32> sf(nullptr, 0.0625f);
  TensorSclrDT<DType::Int32> s1(nullptr, 3), s2(nullptr, -5);
  ASSERT_EQ((avgpool_reduce<QUint8CroutonTensor, Int32Tensor>(out, part, sf, s1, s2)), 0);
  ASSERT_EQ((avgpool_reduce<QUint16CroutonTensor, Int32Tensor>(out16, part, sf, s1, s2)), 0);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned c = 0; c < D; ++c) {
      uint32_t acc = 15;  // k = -(3 * -5)
      for (unsigned n = 0; n < N; ++n) acc += uint32_t(p[(b * N + n) * W * D + c]);
      for (int bits : {8, 16}) {
        const float off = bits == 8 ? 9.0f : 300.0f;
        float v = away(int32_t(acc)) * 0.0625f + (off + 524288.0f + 0.5f);
        v = std::min(std::max(v, 524288.0f), 524288.0f + (bits == 8 ? 255.0f : 65535.0f));
        const int want = int(std::floor(v)) - 524288;
        if (bits == 8) EXPECT_EQ(int(at(out, b, 0, 0, c)), want) << b << " " << c;
        else EXPECT_EQ(int(at(out16, b, 0, 0, c)), want) << b << " " << c;
      }
    }
}

TEST_F(Pool, AccumulatePartialsWithNoRowsGivesTheRoundedCorrection) {
  auto& part = ts.make<Int32Tensor>({1, 0, 1, 32});
  auto& out = ts.make<QUint8CroutonTensor>({1, 1, 1, 32}, 10, 1.0f);
  // k = -(2.5 truncated... the product 7 * 3 = 21 gives k = -21; -21 * 0.5 + 10 = -0.5 -> rounds up to 0 (ties up).
  TensorSclrDT<DType::Float32> sf(nullptr, 0.5f);
  TensorSclrDT<DType::Int32> s1(nullptr, 7), s2(nullptr, 3);
  ASSERT_EQ((avgpool_reduce<QUint8CroutonTensor, Int32Tensor>(out, part, sf, s1, s2)), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 0);
  TensorSclrDT<DType::Int32> s3(nullptr, -7);
  ASSERT_EQ((avgpool_reduce<QUint8CroutonTensor, Int32Tensor>(out, part, sf, s3, s2)), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 31), 21);  // 10.5 + 10 = 20.5 + 0.5 -> 21
  auto& small = ts.make<QUint8CroutonTensor>({1, 1, 1, 16});
  EXPECT_EQ((avgpool_reduce<QUint8CroutonTensor, Int32Tensor>(small, part, sf, s1, s2)), -1);
}

// ---- registrations ----

TEST(AvgPoolRegistration, TheSeventeenSignaturesWithTheirTwinMarks) {
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  const std::vector<std::string> sigs = {
      "AvgPool_same@t*2.s4*2", "AvgPool_valid@t*2.s4*2", "AvgPool_same@ff*2.s4*2", "AvgPool_valid@ff*2.s4*2",
      "AvgPool_with_pad@t*2.s4*5", "AvgPool_with_pad@cB*2.s4*5", "AvgPool_with_pad^010@cB*2.s4*5",
      "AvgPool_with_pad.tcm@CB*2.s4*5", "AvgPool_with_pad.tcm^010@CB*2.s4*5", "AvgPool_with_pad@cH*2.s4*5",
      "AvgPool_with_pad.tcm@CH*2.s4*5",
      // derived (the texts are damaged); tensor placements assumed
      "AvgPool.AccumPartials.tcm@CB.Fi.nf.ni*2", "AvgPool.AccumPartials.tcm@CH.Fi.nf.ni*2",
      "AvgPool.AccumPartials@cB.fi.nf.ni*2", "AvgPool.AccumPartials@cH.fi.nf.ni*2",
      "AvgPool.AccumPartials.tcm@CB.fi.nf.ni*2", "AvgPool.AccumPartials.tcm@CH.fi.nf.ni*2"};
  const uint32_t codes[] = {0x62, 0x62, 0x62, 0x62, 0x92, 0x92, 0x92, 0x92, 0x92,
                            0x92, 0x92, 0x72, 0x72, 0x72, 0x72, 0x72, 0x72};
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto it = ops.find(sigs[i]);
    ASSERT_NE(it, ops.end()) << sigs[i];
    EXPECT_EQ(it->second.fn.code, codes[i]) << sigs[i];
  }
}

}  // namespace
}  // namespace avgpool_test
// ---- every signature in a serialized graph, through the exported interface ----

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"

namespace avgpool_test {
namespace {

using ops_int_test::OpRunner;
using ops_int_test::OpTensor;
using ops_int_test::shape4;

OpTensor tensor(std::string tag, std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  return t;
}

// 2x2 windows at stride 2 over a 1 x 4 x 4 x 32 input of small integers.
struct Plane {
  std::vector<uint32_t> dims = {1, 4, 4, 32};
  uint32_t value(uint32_t h, uint32_t w, uint32_t d) const { return (h * 4 + w) * 4 + d % 8; }
  float avg(uint32_t y, uint32_t x, uint32_t d) const {
    return (value(2 * y, 2 * x, d) + value(2 * y, 2 * x + 1, d) + value(2 * y + 1, 2 * x, d) +
            value(2 * y + 1, 2 * x + 1, d)) /
           4.0f;
  }
  template <class E>
  std::vector<uint8_t> input() const {
    std::vector<E> v;
    for (uint32_t h = 0; h < 4; ++h)
      for (uint32_t w = 0; w < 4; ++w)
        for (uint32_t d = 0; d < 32; ++d) v.push_back(static_cast<E>(value(h, w, d)));
    return ops_int_test::bytes_of(v);
  }
  template <class E>
  std::vector<uint8_t> expected() const {
    std::vector<E> v;
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t d = 0; d < 32; ++d) {
          const float a = avg(y, x, d);
          v.push_back(std::is_floating_point_v<E> ? static_cast<E>(a) : static_cast<E>(std::nearbyint(a)));
        }
    return ops_int_test::bytes_of(v);
  }
};

TEST(AvgPoolInterface, EveryPoolingSignatureRunsFromASerializedGraph) {
  OpRunner runner;
  const Plane p;
  struct Sig {
    std::string sig, tag;
    bool padded;
  };
  const std::vector<Sig> sigs = {
      {"AvgPool_same@t*2.s4*2", "ff", false},         {"AvgPool_valid@t*2.s4*2", "ff", false},
      {"AvgPool_same@ff*2.s4*2", "ff", false},        {"AvgPool_valid@ff*2.s4*2", "ff", false},
      {"AvgPool_with_pad@t*2.s4*5", "ff", true},      {"AvgPool_with_pad@cB*2.s4*5", "cB", true},
      {"AvgPool_with_pad^010@cB*2.s4*5", "cB", true}, {"AvgPool_with_pad.tcm@CB*2.s4*5", "CB", true},
      {"AvgPool_with_pad.tcm^010@CB*2.s4*5", "CB", true}, {"AvgPool_with_pad@cH*2.s4*5", "cH", true},
      {"AvgPool_with_pad.tcm@CH*2.s4*5", "CH", true},
  };
  for (auto const& s : sigs) {
    SCOPED_TRACE(s.sig);
    const unsigned es = ops_int_test::element_bytes(s.tag);
    OpTensor in = tensor(s.tag, p.dims);
    in.elements = s.tag == "ff" ? p.input<float>() : es == 1 ? p.input<uint8_t>() : p.input<uint16_t>();
    in.constant = ops_int_test::is_crouton(s.tag);
    std::vector<OpTensor> ins = {in, shape4({1, 2, 2, 1}), shape4({1, 2, 2, 1})};
    if (s.padded) {
      ins.push_back(shape4({0, 0, 0, 0}));
      ins.push_back(shape4({0, 0, 0, 0}));
      ins.push_back(shape4({1, 4, 4, 32}));
    }
    OpTensor out = tensor(s.tag, {1, 2, 2, 32});
    auto r = runner.run(s.sig, ins, out);
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    if (r.load != 0 || r.status != 0) continue;
    EXPECT_EQ(r.elements, s.tag == "ff" ? p.expected<float>() : es == 1 ? p.expected<uint8_t>() : p.expected<uint16_t>());
  }
}

TEST(AvgPoolInterface, EveryAccumulateSignatureRunsFromASerializedGraph) {
  OpRunner runner;
  const std::vector<std::pair<std::string, std::string>> sigs = {
      {"AvgPool.AccumPartials.tcm@CB.Fi.nf.ni*2", "CB"}, {"AvgPool.AccumPartials.tcm@CH.Fi.nf.ni*2", "CH"},
      {"AvgPool.AccumPartials@cB.fi.nf.ni*2", "cB"},     {"AvgPool.AccumPartials@cH.fi.nf.ni*2", "cH"},
      {"AvgPool.AccumPartials.tcm@CB.fi.nf.ni*2", "CB"}, {"AvgPool.AccumPartials.tcm@CH.fi.nf.ni*2", "CH"}};
  for (auto const& [sig, tag] : sigs) {
    SCOPED_TRACE(sig);
    const bool tcm_in = sig.find(".Fi.") != std::string::npos;
    std::vector<int32_t> part(2 * 3 * 32);  // 1 x 2 x 3 x 32: rows 0 and 1 of column 0 are summed
    for (size_t i = 0; i < part.size(); ++i) part[i] = int32_t(i % 32) * 16 + int32_t(i / 96) * 32;
    OpTensor in = tensor(tcm_in ? "Fi" : "fi", {1, 2, 3, 32});
    in.elements = ops_int_test::bytes_of(part);
    auto r = runner.run(sig, {in, ops_int_test::nf(0.0625f), ops_int_test::ni(4), ops_int_test::ni(4)},
                        tensor(tag, {1, 1, 1, 32}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    if (r.load != 0 || r.status != 0) continue;
    const unsigned es = ops_int_test::element_bytes(tag);
    for (unsigned c = 0; c < 32; ++c) {
      // (c*16 + c*16 + 32 - 16) / 16 + 0.5, floored
      const uint32_t want = (2 * c * 16 + 32 - 16) / 16;
      uint32_t got = es == 1 ? r.elements[c] : uint32_t(r.elements[2 * c]) | uint32_t(r.elements[2 * c + 1]) << 8;
      EXPECT_EQ(got, want) << c;
    }
  }
}

TEST(AvgPoolInterface, Every3dSignatureRunsFromASerializedGraph) {
  OpRunner runner;
  const Plane p;
  const std::vector<std::pair<std::string, std::string>> sigs = {{"AvgPool3d_valid@t*2.s4*2.t", "ff"},
                                                                 {"AvgPool3d_with_pad@t*2.s4*5", "ff"},
                                                                 {"AvgPool3d_with_pad@fB*2.s4*5", "fB"},
                                                                 {"AvgPool3d_with_pad@fH*2.s4*5", "fH"},
                                                                 {"AvgPool3d_with_pad@fe*2.s4*5", "fe"}};
  for (auto const& [sig, tag] : sigs) {
    SCOPED_TRACE(sig);
    // Dimensions 1 and 2 pooled 2x2 at stride 2 (dimension 0 window 1).
    OpTensor in = tensor(tag, p.dims);
    if (tag == "ff") in.elements = p.input<float>();
    else if (tag == "fB") in.elements = p.input<uint8_t>();
    else if (tag == "fH") in.elements = p.input<uint16_t>();
    else {
      std::vector<uint16_t> h;
      for (float f : [&] {
             std::vector<float> v;
             auto b = p.input<float>();
             v.resize(b.size() / 4);
             std::memcpy(v.data(), b.data(), b.size());
             return v;
           }())
        h.push_back(Float16(f).bits());
      in.elements = ops_int_test::bytes_of(h);
    }
    std::vector<OpTensor> ins = {in, shape4({1, 2, 2, 1}), shape4({1, 2, 2, 1})};
    if (sig.find("valid") != std::string::npos) {
      ins.push_back(in);
    } else {
      ins.push_back(shape4({0, 0, 0, 0}));
      ins.push_back(shape4({0, 0, 0, 0}));
      ins.push_back(shape4({1, 4, 4, 32}));
    }
    auto r = runner.run(sig, ins, tensor(tag, {1, 2, 2, 32}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    if (r.load != 0 || r.status != 0) continue;
    std::vector<uint8_t> want;
    if (tag == "ff") want = p.expected<float>();
    else if (tag == "fB") want = p.expected<uint8_t>();
    else if (tag == "fH") want = p.expected<uint16_t>();
    else {
      std::vector<uint16_t> h;
      for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
          for (uint32_t d = 0; d < 32; ++d) h.push_back(Float16(p.avg(y, x, d)).bits());
      want = ops_int_test::bytes_of(h);
    }
    EXPECT_EQ(r.elements, want);
  }
}

}  // namespace
}  // namespace avgpool_test
