// Float16 matmuls: the flat matmul with bias against a model of the vector
// unit's order written here (64-element steps of even plus odd products,
// lanes summed pairwise, bias added in single precision, the test's own
// rounding to half); the 2-bit lookup-table matmul against a double model of
// the weights b0 - 2·b1 with values chosen so that every step is exact; the
// table generation sliced over real threads; refused operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/matmul/fp16_matmul.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_matmul_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

uint16_t half_of(double v) { return round16(v); }

// ---- flat matmul ----

// The dot of one row and one weight row in the vector unit's order.
float dot_model(uint16_t const* a, uint16_t const* b, uint32_t K) {
  float lane[32] = {};
  for (uint32_t s = 0; s * 64 < K; ++s)
    for (uint32_t l = 0; l < 32; ++l) {
      float pair = 0.0f;
      const uint32_t e = s * 64 + 2 * l, o = e + 1;
      const float pe = e < K ? float(value16(a[e])) * float(value16(b[e])) : 0.0f;
      const float po = o < K ? float(value16(a[o])) * float(value16(b[o])) : 0.0f;
      pair = pe + po;
      lane[l] = lane[l] + pair;
    }
  // Rotations by 1, 2, 4, 8, 16 leave lane 0 the pairwise total.
  for (uint32_t span = 1; span < 32; span *= 2)
    for (uint32_t i = 0; i + span < 32; i += 2 * span) lane[i] = lane[i] + lane[i + span];
  return lane[0];
}

std::vector<uint16_t> matmul_model(uint32_t B, uint32_t rows, uint32_t K, uint32_t N, uint32_t b_rows,
                                   std::vector<uint16_t> const& a, std::vector<uint16_t> const& b,
                                   std::vector<uint16_t> const& bias) {
  std::vector<uint16_t> out;
  for (uint32_t n = 0; n < B; ++n)
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t j = 0; j < N; ++j) {
        const float d = dot_model(a.data() + (uint64_t{n} * rows + r) * K, b.data() + (uint64_t{n} * b_rows + j) * K, K);
        out.push_back(half_of(double(float(value16(bias[j])) + d)));
      }
  return out;
}

// Finite halves of moderate size, so that the sums round but stay finite.
std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = uint16_t(0x2C00 + rng() % 0x1400) | uint16_t((rng() & 1) << 15);
  return v;
}

TEST(Fp16MatmulSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const char* const rows[] = {
      "q::MatMul_bias_flat.fp16 MatMul_bias_flat.fp16@fe*4",
      "q::MatMul_bias_flat.fp16.tcm MatMul_bias_flat.fp16.tcm@Fe*4",
      "q::MatMul_LUT_w2_gen_lut.fp16.tcm MatMul_LUT_w2_gen_lut.fp16.tcm@Fe*2.t",
      "q::MatMul_LUT_w2_lookup.fp16.tcm MatMul_LUT_w2_lookup.fp16.tcm@Fe*2.FB.Fe*2.t.Fe",
      "q::MatMul_LUT_w2_lookup_partial.fp16.tcm MatMul_LUT_w2_lookup_partial.fp16.tcm@Fe*2.FB.Fe*2.t.Fe.ni*2",
  };
  EXPECT_EQ(registered_in("matmul/fp16_matmul.cpp"), row_set(rows));
}

TEST(Fp16MatmulGraphs, BiasOnlyAndAHundredDeepRowsMatchTheModel) {
  OpRunner runner;
  struct Case {
    uint32_t K, N, b_rows;
  };
  // K = 100: one whole step and a 36-element remainder; b may hold more rows than N.
  for (Case c : {Case{100, 5, 5}, Case{100, 3, 7}, Case{64, 4, 4}, Case{1, 2, 2}, Case{200, 33, 33}}) {
    for (const char* sig : {"MatMul_bias_flat.fp16@fe*4", "MatMul_bias_flat.fp16.tcm@Fe*4"}) {
      const std::string tag = std::string(sig).find(".tcm") != std::string::npos ? "Fe" : "fe";
      const uint32_t B = 2, H = 2, W = 3;
      const auto a = moderate(B * H * W * c.K, c.K + 1), b = moderate(B * c.b_rows * c.K, c.K + 2);
      const auto bias = moderate(c.N, 3);
      auto r = runner.run(sig,
                          {halves_t(tag, {B, H, W, c.K}, a), halves_t(tag, {B, 1, c.b_rows, c.K}, b),
                           halves_t(tag, {1, 1, 1, c.N}, bias)},
                          out_t(tag, {B, H, W, c.N}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(decode(r.elements), matmul_model(B, H * W, c.K, c.N, c.b_rows, a, b, bias)) << sig << " K " << c.K;
    }
  }
}

// Depth 0: every output is its column's bias (called directly: the graph
// writer makes no tensors of depth 0).
TEST(Fp16MatmulBody, DepthZeroGivesTheBias) {
  Tensors ts;
  auto& a = ts.make<PlainFloat16Tensor>({1, 2, 3, 0});
  auto& b = ts.make<PlainFloat16Tensor>({1, 1, 4, 0});
  auto& bias = ts.make<PlainFloat16Tensor>({1, 1, 1, 4});
  auto& out = ts.make<PlainFloat16Tensor>({1, 2, 3, 4});
  const uint16_t bv[4] = {0x3C00, 0xC500, 0x0001, 0x7BFF};
  std::memcpy(bias.raw_data(), bv, 8);
  ASSERT_EQ(matmul_bias_f16_impl_flat(out, a, b, bias), 0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(o[i], bv[i % 4]) << i;
}

TEST(Fp16MatmulBody, MismatchedShapesAreRefusedWithNothingWritten) {
  struct Case {
    std::vector<uint32_t> a, b, bias, out;
    const char* line;
  };
  const Case cases[] = {
      {{2, 1, 3, 8}, {1, 1, 4, 8}, {1, 1, 1, 4}, {2, 1, 3, 4}, "invalid matrix shapes"},
      {{1, 1, 3, 8}, {1, 1, 4, 9}, {1, 1, 1, 4}, {1, 1, 3, 4}, "invalid matrix shapes"},
      // b holds fewer rows than the N columns read.
      {{1, 1, 3, 8}, {1, 1, 3, 8}, {1, 1, 1, 4}, {1, 1, 3, 4}, "invalid matrix shapes"},
      {{1, 1, 3, 8}, {1, 1, 4, 8}, {1, 1, 1, 4}, {1, 1, 2, 4}, "invalid matrix shapes"},
      {{1, 1, 3, 8}, {1, 1, 4, 8}, {1, 1, 2, 2}, {1, 1, 3, 4}, "invalid bias dimension 1x1x2x2"},
      {{1, 1, 3, 8}, {1, 1, 4, 8}, {1, 1, 1, 5}, {1, 1, 3, 4}, "invalid bias dimension 1x1x1x5"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    auto& a = ts.make<PlainFloat16Tensor>(c.a);
    auto& b = ts.make<PlainFloat16Tensor>(c.b);
    auto& bias = ts.make<PlainFloat16Tensor>(c.bias);
    auto& out = ts.make<PlainFloat16Tensor>(c.out);
    zp_test::LogCapture log(0);
    EXPECT_EQ(matmul_bias_f16_impl_flat(out, a, b, bias), 2) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_TRUE(untouched(out)) << c.line;
  }
}

// ---- lookup-table matmul ----

// Activations, scales, offsets and bias of few bits, so that every table
// entry, group sum, raw sum and product is exact in single precision and
// the model's one rounding is the op's.
struct Lut {
  uint32_t K, N, Gs, pitch = 128;
  std::vector<uint16_t> x, scales, offsets, bias;
  std::vector<uint8_t> w;  // rows of `pitch` bytes
  uint32_t rows() const { return K / 4; }
  uint32_t groups() const { return K / Gs; }
  Lut(uint32_t k, uint32_t n, uint32_t gs, uint32_t seed) : K(k), N(n), Gs(gs) {
    std::mt19937 rng(seed);
    auto small = [&](int range, double unit) { return half_of((int(rng() % (2 * range + 1)) - range) * unit); };
    for (uint32_t i = 0; i < K; ++i) x.push_back(small(16, 0.25));
    for (uint32_t i = 0; i < groups() * N; ++i) {
      scales.push_back(half_of(std::ldexp(1.0, int(rng() % 5) - 2) * ((rng() & 1) ? -1 : 1)));
      offsets.push_back(small(8, 0.25));
    }
    for (uint32_t j = 0; j < N; ++j) bias.push_back(small(64, 0.5));
    w.resize(size_t{rows()} * pitch);
    for (auto& b : w) b = uint8_t(rng());
  }
  // The weight of input k in column j: b0 - 2·b1 of its code.
  int weight(uint32_t k, uint32_t j) const {
    const uint8_t byte = w[size_t{k / 4} * pitch + j];
    const int b0 = (byte >> (k % 4)) & 1, b1 = (byte >> (4 + k % 4)) & 1;
    return b0 - 2 * b1;
  }
  // Column j over weight rows [r0, r1), with or without the bias.
  double column(uint32_t j, uint32_t r0, uint32_t r1, bool with_bias) const {
    double acc = with_bias ? value16(bias[j]) : 0.0;
    const uint32_t R = Gs / 4;
    for (uint32_t q = r0 / R; q * R < r1; ++q) {
      double raw = 0.0, sum = 0.0;
      for (uint32_t r = std::max(q * R, r0); r < std::min(q * R + R, r1); ++r)
        for (uint32_t k = 4 * r; k < 4 * r + 4; ++k) {
          raw += weight(k, j) * value16(x[k]);
          sum += value16(x[k]);
        }
      acc += value16(scales[q * N + j]) * (raw - value16(offsets[q * N + j]) * sum);
    }
    return acc;
  }
  std::vector<uint16_t> model(uint32_t r0, uint32_t r1, bool with_bias) const {
    std::vector<uint16_t> out;
    for (uint32_t j = 0; j < std::min(N, 128u); ++j) out.push_back(half_of(column(j, r0, r1, with_bias)));
    return out;
  }
  std::vector<OpTensor> inputs() const {
    OpTensor wt{"FB", {1, 1, rows(), pitch}, 0, 1.0f, w, true};
    OpTensor params{"ff", {1, 1, 1, 3}, 0, 1.0f, bytes_of(std::vector<float>{0.0f, 0.0f, float(Gs)}), true};
    return {halves_t("Fe", {1, 1, 1, K}, x), wt, halves_t("Fe", {1, 1, groups(), N}, scales),
            halves_t("Fe", {1, 1, groups(), N}, offsets), params, halves_t("Fe", {1, 1, 1, N}, bias)};
  }
};

OpTensor ni_t(int32_t v) { return OpTensor{"ni", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{v}), true}; }

constexpr char kGenSig[] = "MatMul_LUT_w2_gen_lut.fp16.tcm@Fe*2.t";
constexpr char kLookupSig[] = "MatMul_LUT_w2_lookup.fp16.tcm@Fe*2.FB.Fe*2.t.Fe";
constexpr char kPartialSig[] = "MatMul_LUT_w2_lookup_partial.fp16.tcm@Fe*2.FB.Fe*2.t.Fe.ni*2";

// gen_lut, then the lookup on its tables; inputs: x, W, scales, offsets,
// params, bias (then start and count for the partial op).
OpRunner::Result run_lut(OpRunner& runner, Lut const& L, int start = -1, int count = 0) {
  std::vector<OpTensor> in = L.inputs();
  std::vector<ChainOp> ops;
  ops.push_back({kGenSig, {0, 4}, out_t("Fe", {1, 1, L.K / 16, 64})});
  if (start < 0) {
    ops.push_back({kLookupSig, {output_of(0), 1, 2, 3, 4, 5}, out_t("Fe", {1, 1, 1, L.N})});
  } else {
    in.push_back(ni_t(start));
    in.push_back(ni_t(count));
    ops.push_back({kPartialSig, {output_of(0), 1, 2, 3, 4, 5, 6, 7}, out_t("Fe", {1, 1, 1, L.N})});
  }
  return runner.run_chain(in, ops);
}

TEST(Fp16LutMatmulGraphs, GenerateAndLookupMatchTheDoubleModel) {
  OpRunner runner;
  struct Case {
    uint32_t K, N, Gs;
  };
  // Gs = 32 over K = 96: 24 weight rows in three groups of eight.
  for (Case c : {Case{96, 8, 32}, Case{64, 128, 16}, Case{128, 40, 64}, Case{16, 3, 16}, Case{192, 100, 32}}) {
    const Lut L(c.K, c.N, c.Gs, c.K + c.N);
    auto r = run_lut(runner, L);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), L.model(0, L.rows(), true)) << "K " << c.K << " N " << c.N << " Gs " << c.Gs;
  }
}

// Full-precision activations, where the stated rounding points show: each
// table entry (k0 + k1) + (k2 + k3) in single precision rounded to float16;
// per scale group S_q, the sum of its subgroups' entry 15 in single precision
// rounded to float16; raw_j the entries T[low] - 2 T[high] row by row; acc_j =
// bias_j, then acc_j += scale (raw_j - offset S_q) per group; one rounding.
TEST(Fp16LutMatmulGraphs, TheTablesAndGroupSumsRoundToHalfWhereStated) {
  OpRunner runner;
  struct Case {
    uint32_t K, N, Gs;
  };
  for (Case c : {Case{96, 8, 32}, Case{128, 40, 64}, Case{64, 17, 16}}) {
    Lut L(c.K, c.N, c.Gs, 100 + c.K);
    std::mt19937 rng(c.K * 7 + c.N);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (auto& h : L.x) h = half_of(u(rng));
    for (auto& h : L.offsets) h = half_of(u(rng));
    for (auto& h : L.scales) h = half_of(u(rng) / 3);
    auto r = run_lut(runner, L);
    ASSERT_EQ(r.status, 0);
    auto f = [](uint16_t h) { return float(value16(h)); };
    // Table of subgroup t (inputs 4t .. 4t + 3), entry e.
    auto entry = [&](uint32_t t, uint32_t e) {
      float k[4];
      for (uint32_t i = 0; i < 4; ++i) k[i] = (e >> i & 1) ? f(L.x[4 * t + i]) : 0.0f;
      return f(half_of(double((k[0] + k[1]) + (k[2] + k[3]))));
    };
    const uint32_t R = c.Gs / 4;
    std::vector<uint16_t> want;
    for (uint32_t j = 0; j < std::min(c.N, 128u); ++j) {
      float acc = f(L.bias[j]);
      for (uint32_t q = 0; q < L.groups(); ++q) {
        float sum = 0.0f, raw = 0.0f;
        for (uint32_t t = q * R; t < q * R + R; ++t) sum += entry(t, 15);
        const float Sq = f(half_of(double(sum)));
        for (uint32_t t = q * R; t < q * R + R; ++t) {
          const uint8_t byte = L.w[size_t{t} * L.pitch + j];
          raw += entry(t, byte & 15) - 2.0f * entry(t, byte >> 4);
        }
        acc += f(L.scales[q * c.N + j]) * (raw - f(L.offsets[q * c.N + j]) * Sq);
      }
      want.push_back(half_of(double(acc)));
    }
    EXPECT_EQ(decode(r.elements), want) << "K " << c.K << " N " << c.N << " Gs " << c.Gs;
  }
}

// The codes alone: 0x10 in row r gives -2 times input 4r, 0x11 minus it,
// 0x01 plus it (unit scale, zero offsets and bias).
TEST(Fp16LutMatmulGraphs, TheTwoBitCodesWeighTheirInput) {
  OpRunner runner;
  Lut L(32, 4, 16, 5);
  std::fill(L.w.begin(), L.w.end(), 0);
  std::fill(L.scales.begin(), L.scales.end(), uint16_t(0x3C00));
  std::fill(L.offsets.begin(), L.offsets.end(), uint16_t(0));
  std::fill(L.bias.begin(), L.bias.end(), uint16_t(0));
  for (uint32_t i = 0; i < L.K; ++i) L.x[i] = half_of(1.0 + i);
  const uint32_t r = 5;  // input 20, value 21
  L.w[r * L.pitch + 0] = 0x10;
  L.w[r * L.pitch + 1] = 0x11;
  L.w[r * L.pitch + 2] = 0x01;
  L.w[r * L.pitch + 3] = 0x00;
  auto res = run_lut(runner, L);
  ASSERT_EQ(res.status, 0);
  EXPECT_EQ(decode(res.elements), (std::vector<uint16_t>{half_of(-42), half_of(-21), half_of(21), 0}));
}

// Start 0 takes the bias, start 8 does not: the two halves of 16 rows add up
// to the one call over all of them.
TEST(Fp16LutMatmulGraphs, PartialsSplitTheRowsAndCountTheBiasOnce) {
  OpRunner runner;
  const Lut L(64, 24, 32, 9);
  auto full = run_lut(runner, L);
  auto first = run_lut(runner, L, 0, 8);
  auto second = run_lut(runner, L, 8, 8);
  ASSERT_EQ(full.status, 0);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  const auto f = decode(full.elements), a = decode(first.elements), b = decode(second.elements);
  EXPECT_EQ(a, L.model(0, 8, true));
  EXPECT_EQ(b, L.model(8, 16, false));
  EXPECT_EQ(f, L.model(0, 16, true));
  // Each part rounded on its own: their sum within one unit of the whole.
  for (uint32_t j = 0; j < L.N; ++j) {
    int e = 0;
    std::frexp(value16(f[j]), &e);
    EXPECT_NEAR(value16(a[j]) + value16(b[j]), value16(f[j]), std::ldexp(1.0, e - 11)) << j;
  }
  // Rows past the weights are refused.
  EXPECT_EQ(run_lut(runner, L, 8, 9).status, 7);
  EXPECT_EQ(run_lut(runner, L, 0, 17).status, 7);
}

struct LutTensors {
  Tensors ts;
  PlainFloat16Tensor_TCM *out, *table, *scales, *offsets, *bias;
  QuantUint8Tensor_TCM* w;
  PlainFloatTensor* params;
  LutTensors(Lut const& L, uint32_t out_n, uint32_t table_rows, uint32_t w_rows, uint32_t w_pitch,
             uint32_t scale_rows, float gs) {
    out = &ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, out_n});
    table = &ts.make<PlainFloat16Tensor_TCM>({1, 1, table_rows, 64});
    w = &ts.make<QuantUint8Tensor_TCM>({1, 1, w_rows, w_pitch});
    scales = &ts.make<PlainFloat16Tensor_TCM>({1, 1, scale_rows, L.N});
    offsets = &ts.make<PlainFloat16Tensor_TCM>({1, 1, scale_rows, L.N});
    bias = &ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, L.N});
    params = &ts.make<PlainFloatTensor>({1, 1, 1, 3});
    static_cast<float*>(params->raw_data())[2] = gs;
    auto& x = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, L.K});
    std::memcpy(x.raw_data(), L.x.data(), L.K * 2);
    if (table_rows >= L.K / 16)
      EXPECT_EQ(matmul_lut_w2_gen_lut_impl(*table, x, *params, trisk::OsS(1)), 0);
    else
      std::memset(table->raw_data(), 0, table->total_storage_bytes());
    std::memset(w->raw_data(), 0, w->total_storage_bytes());
    for (uint32_t r = 0; r < std::min(w_rows, L.rows()); ++r)
      std::memcpy(static_cast<uint8_t*>(w->raw_data()) + r * w_pitch, L.w.data() + r * L.pitch,
                  std::min(w_pitch, L.pitch));
    std::memcpy(scales->raw_data(), L.scales.data(), 2 * std::min<size_t>(L.scales.size(), size_t{scale_rows} * L.N));
    std::memcpy(offsets->raw_data(), L.offsets.data(),
                2 * std::min<size_t>(L.offsets.size(), size_t{scale_rows} * L.N));
    std::memcpy(bias->raw_data(), L.bias.data(), 2 * L.N);
  }
  GraphStatus lookup(uint32_t rows) {
    return matmul_lut_w2_lookup_impl(*out, *table, *w, *scales, *offsets, *params, *bias, rows);
  }
};

// Columns 128 and up are not written; the lanes past N of a narrow lookup
// read nothing past its operands (the sanitizer build watches).
TEST(Fp16LutMatmulBody, OnlyTheFirst128ColumnsAreWritten) {
  for (uint32_t N : {130u, 5u}) {
    const Lut L(32, N, 16, N);
    LutTensors t(L, N, 2, 8, 128, 2, 16.0f);
    ASSERT_EQ(t.lookup(8), 0);
    auto const* o = static_cast<uint16_t const*>(t.out->raw_data());
    const auto want = L.model(0, 8, true);
    for (uint32_t j = 0; j < want.size(); ++j) EXPECT_EQ(o[j], want[j]) << j;
    auto const* bytes = reinterpret_cast<uint8_t const*>(o);
    for (uint32_t k = 2 * std::min(N, 128u); k < 2 * N; ++k) EXPECT_EQ(bytes[k], kCanary) << k;
  }
}

TEST(Fp16LutMatmulBody, UnfitGroupSizesAndOperandsGiveSevenWithNothingWritten) {
  const Lut L(64, 8, 16, 3);
  struct Case {
    const char* what;
    uint32_t table_rows, w_rows, w_pitch, scale_rows;
    float gs;
    uint32_t rows;
  };
  const Case cases[] = {
      {"group size 24", 4, 16, 128, 4, 24.0f, 16}, {"group size 0", 4, 16, 128, 4, 0.0f, 16},
      {"group size 128", 4, 16, 128, 4, 128.0f, 16}, {"weight pitch 64", 4, 16, 64, 4, 16.0f, 16},
      {"weights short of the rows", 4, 12, 128, 4, 16.0f, 16}, {"scales short of the groups", 4, 16, 128, 3, 16.0f, 16},
      {"tables short of the rows", 3, 16, 128, 4, 16.0f, 16},
  };
  for (auto const& c : cases) {
    LutTensors t(L, L.N, c.table_rows, c.w_rows, c.w_pitch, c.scale_rows, c.gs);
    EXPECT_EQ(t.lookup(c.rows), 7) << c.what;
    EXPECT_TRUE(untouched(*t.out)) << c.what;
  }
}

// An empty row range inside a group reads no group and writes zeros.
TEST(Fp16LutMatmulBody, AnEmptyPartialRangeWritesZeros) {
  const Lut L(32, 8, 32, 4);
  LutTensors t(L, L.N, 2, 8, 128, 0, 32.0f);
  ASSERT_EQ(matmul_lut_w2_lookup_partial_impl(*t.out, *t.table, *t.w, *t.scales, *t.offsets, *t.params, 4, 0), 0);
  auto const* o = static_cast<uint16_t const*>(t.out->raw_data());
  for (uint32_t j = 0; j < L.N; ++j) EXPECT_EQ(o[j], 0) << j;
}

// Slices on 1, 3 and 12 threads at once (at most 10 share the groups) write
// the tables one thread writes, byte for byte.
TEST(Fp16LutMatmulBody, TableSlicesOnRealThreadsEqualOneThread) {
  Tensors ts;
  const uint32_t G = 37;
  auto& x = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 16 * G});
  const auto xv = noise(16 * G, 4);
  std::memcpy(x.raw_data(), xv.data(), xv.size() * 2);
  auto& ignored = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& one = ts.make<PlainFloat16Tensor_TCM>({1, 1, G, 64});
  ASSERT_EQ(matmul_lut_w2_gen_lut_impl(one, x, ignored, trisk::OsS(1)), 0);
  // Each entry is the sum of its subgroup's inputs for the bits it has.
  auto const* t = static_cast<uint16_t const*>(one.raw_data());
  for (uint32_t g = 0; g < G; ++g)
    for (uint32_t s = 0; s < 4; ++s)
      for (uint32_t e = 0; e < 16; ++e) {
        float v[4];
        for (uint32_t k = 0; k < 4; ++k) v[k] = ((e >> k) & 1) ? float(value16(xv[16 * g + 4 * s + k])) : 0.0f;
        const float sum = (v[0] + v[1]) + (v[2] + v[3]);
        const uint16_t want = std::isnan(sum) ? uint16_t(0x7E00) : half_of(double(sum));
        const uint16_t got = t[g * 64 + 2 * e + 32 * (s % 2) + s / 2];
        if (std::isnan(sum))
          EXPECT_TRUE(nan16(got));
        else
          EXPECT_EQ(got, want) << g << " " << s << " " << e;
      }
  for (uint32_t n : {1u, 3u, 12u}) {
    auto& out = ts.make<PlainFloat16Tensor_TCM>({1, 1, G, 64});
    std::vector<std::thread> th;
    std::vector<GraphStatus> st(n, 1);
    for (uint32_t k = 0; k < n; ++k)
      th.emplace_back([&, k] { st[k] = matmul_lut_w2_gen_lut_impl(out, x, ignored, trisk::OsS((k << 16) | n)); });
    for (auto& h : th) h.join();
    for (auto s : st) EXPECT_EQ(s, 0);
    EXPECT_EQ(std::memcmp(out.raw_data(), one.raw_data(), G * 64 * 2), 0) << n;
  }
}

}  // namespace
}  // namespace fp16_matmul_test
}  // namespace ops_int_test
