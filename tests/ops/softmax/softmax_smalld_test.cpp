// Small-depth crouton softmax from a lookup table: a table written here from
// beta and the steps, graphs through the exported interface against a model
// of the rule (both sum arrangements) and an exact softmax; refused depths,
// start offsets and short tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/softmax/softmax_smalld.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace softmax_smalld_test {
namespace {

// The table's layout: T_hi[j] at byte 4 j, T_lo[j] at byte 4 j + 2, M at 64.
std::vector<uint8_t> write_table(double scale, int16_t M) {
  // The 16 pairs fill bytes 0 to 63 and M bytes 64 and 65; the rest stays zero and brings the
  // table to the 128 bytes the op asks for.
  std::vector<uint8_t> b(128, 0);
  // 1.0 would be 32768, one more than int16_t holds, so it is stored as 32767.
  auto q15 = [](double v) { return int16_t(std::min(32767.0, std::floor(v * 32768.0 + 0.5))); };
  for (int j = 0; j < 16; ++j) {
    // A distance splits into its high and low four bits, and the product of the two entries is the
    // exponential of the whole: 37 = 2 × 16 + 5 uses T_hi[2] and T_lo[5]. Thirty-two entries thus
    // cover distances 0 to 255.
    const int16_t hi = q15(std::exp(-scale * 16 * j)), lo = q15(std::exp(-scale * j));
    std::memcpy(&b[4 * j], &hi, 2);
    std::memcpy(&b[4 * j + 2], &lo, 2);
  }
  std::memcpy(&b[64], &M, 2);
  return b;
}

int16_t half(std::vector<uint8_t> const& t, unsigned at) {
  int16_t v;
  std::memcpy(&v, &t[at], 2);
  return v;
}

// Q15 product, rounded and saturated to 16 bits. The operands are 64-bit because one caller passes
// a factor of up to 65535.
int32_t qm(int64_t x, int64_t y) { return int32_t(std::clamp<int64_t>((x * y * 2 + 32768) >> 16, -32768, 32767)); }

// The rule for one row.
std::vector<uint8_t> model(std::vector<uint8_t> const& x, std::vector<uint8_t> const& table) {
  const size_t d = x.size();
  const uint8_t mx = *std::max_element(x.begin(), x.end());
  std::vector<int32_t> e(d);
  int64_t S = 0;
  for (size_t k = 0; k < d; ++k) {
    const int delta = mx - x[k];
    S += e[k] = qm(half(table, 4 * (delta >> 4)), half(table, 4 * (delta & 15) + 2));
  }
  const int64_t V = d <= 4 ? S / 2 : S;  // depths 3 and 4 normalize the halved sum
  // lead becomes the position of the highest set bit of V, so V = 2^lead × (1 + f) with f below 1.
  int lead = 0;
  while ((V >> (lead + 1)) != 0) ++lead;
  // Adding back the halving makes t the exponent of the full sum in both arrangements.
  const int t = lead + (d <= 4 ? 1 : 0);
  // Only the fraction f is kept, in 16 bits; its top two bits choose one of four quadratic pieces.
  const int64_t f16 = ((V << 16) >> lead) & 0xFFFF;
  const int g = int(f16 >> 14);
  static const int64_t c2[] = {11794, 6555, 3945, 2530}, c1[] = {32086, 27318, 22353, 18222},
                       c0[] = {32769, 32232, 31054, 29548};
  const int64_t f15 = f16 >> 1;
  // y approximates 1 / (1 + f) in Q15: at f = 0 it is 32769, near 1.0.
  const int64_t y = c0[g] - (((c1[g] - ((2 * c2[g] * f15 + 16384) >> 15)) * f15 + 16384) >> 15);
  // Doubling y gives a 16-bit fraction; the cap is needed because 2 × 32769 would exceed 65535.
  // Folding M in here leaves one multiplication per element.
  const int32_t F = qm(std::min<int64_t>(65535, 2 * y), half(table, 64));
  std::vector<uint8_t> out(d);
  for (size_t k = 0; k < d; ++k) {
    const int64_t p = qm(e[k], F);
    // F covers only the mantissa of the sum, so its power of two is taken out here. The last step
    // drops five bits with rounding and saturates to a byte.
    const int64_t v = t >= 14 ? p >> (t - 14) : p << (14 - t);
    out[k] = uint8_t(std::clamp<int64_t>((v + 16) >> 5, 0, 255));
  }
  return out;
}

OpTensor table_tensor(std::vector<uint8_t> bytes) {
  OpTensor t;
  t.tag = "fi";
  // The size has to be read before the bytes are moved away below. The dims count 32-bit elements,
  // so 128 bytes give 32.
  t.dims = {1, 1, 1, uint32_t(bytes.size() / 4)};
  t.constant = true;
  t.elements = std::move(bytes);
  return t;
}

// DERIVED from the implementation's operand types.
TEST(SoftmaxSmalldSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::vector<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with a length, which is used rather than relying on a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "softmax/softmax_smalld.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Softmax_Crouton_smalld");
      // Only the low 12 bits of the code are compared.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x52u);
      got.push_back(rec->sigs + rec->impls[i].sig_off);
    }
  }
  // Comparing whole vectors fixes the order of the signatures and excludes extra ones.
  EXPECT_EQ(got, (std::vector<std::string>{"Softmax_Crouton_smalld@cB*2.fi", "Softmax_Crouton_smalld@CB*2.fi"}));
}

TEST(SoftmaxSmalldGraph, BothArrangementsMatchTheRuleAndAnExactSoftmax) {
  OpRunner runner;
  std::mt19937 rng(41);
  const double scale = 0.06;
  const auto table = write_table(scale, 8160);  // p M / 32: 255 at p = 1
  struct Shape {
    uint32_t b, h, w, d;
  };
  for (std::string tag : {"cB", "CB"}) {
    // Depths 3 and 4 take the halved sum, 5, 7 and 16 the full one; 3 and 16 are the limits next
    // to the refused 2 and 17.
    for (Shape s : {Shape{1, 24, 8, 3}, Shape{2, 5, 11, 4}, Shape{1, 9, 3, 5}, Shape{2, 13, 9, 16}, Shape{1, 8, 8, 7}}) {
      OpTensor in;
      in.tag = tag;
      in.dims = {s.b, s.h, s.w, s.d};
      in.constant = true;
      in.elements.resize(in.count());
      // About a third of the elements become 250, so rows often hold ties and high maxima.
      for (auto& v : in.elements) v = uint8_t(rng() % 3 == 0 ? 250 : rng());
      OpTensor out = in;
      out.elements.clear();
      out.step = 1.0f / 256;
      const auto r = runner.run("Softmax_Crouton_smalld@" + tag + "*2.fi", {in, table_tensor(table)}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0) << tag << " d " << s.d;
      for (uint32_t row = 0; row < in.count() / s.d; ++row) {
        const std::vector<uint8_t> x(in.elements.begin() + row * s.d, in.elements.begin() + (row + 1) * s.d);
        const auto want = model(x, table);
        const uint8_t mx = *std::max_element(x.begin(), x.end());
        double sum = 0;
        for (uint8_t v : x) sum += std::exp(-scale * (mx - v));
        for (uint32_t k = 0; k < s.d; ++k) {
          ASSERT_EQ(r.elements[row * s.d + k], want[k]) << tag << " d " << s.d << " row " << row << " k " << k;
          // The match with the model is exact, while the distance to the true softmax may be three
          // output codes, for the rounding of table, reciprocal and shifts.
          ASSERT_NEAR(r.elements[row * s.d + k], 255.0 * std::exp(-scale * (mx - x[k])) / sum, 3.0) << s.d;
        }
      }
    }
  }
}

TEST(SoftmaxSmalldGraph, EqualValuesTakeTheTablesFirstProduct) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 6});
  auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 6});
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 32});
  const auto table = write_table(0.1, 8160);
  std::memcpy(t.raw_data(), table.data(), 128);
  // Each position has its own value, constant along the depth, so all distances are 0 and the 64
  // rows must come out alike.
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned d = 0; d < 6; ++d) at(in, 0, h, w, d) = uint8_t(h * 8 + w);
  ASSERT_EQ(softmax_small_d_crouton_impl(out, in, t), 0);
  // e = T_hi[0] (x) T_lo[0] for all: one sixth each.
  EXPECT_EQ(trisk::smalld::qmul(32767, 32767), 32766);
  // Any repeated value would do in place of 9. The sum is 6 × 32766 = 196596, so lead is 17, and
  // the output is 43 against the exact 42.5.
  const auto want = model(std::vector<uint8_t>(6, 9), table);
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned d = 0; d < 6; ++d) ASSERT_EQ(at(out, 0, h, w, d), want[d]);
  EXPECT_NEAR(want[0], 255.0 / 6, 1.0);
}

TEST(SoftmaxSmalldRefusals, DepthStartOffsetAndShortTablesLeaveTheOutput) {
  OpRunner runner;
  const auto table = write_table(0.05, 8160);
  for (uint32_t d : {2u, 17u, 1u}) {
    OpTensor in;
    in.tag = "cB";
    in.dims = {1, 3, 5, d};
    in.constant = true;
    in.elements.assign(in.count(), 7);
    OpTensor out = in;
    out.elements.clear();
    zp_test::LogCapture log(0);
    const auto r = runner.run("Softmax_Crouton_smalld@cB*2.fi", {in, table_tensor(table)}, out);
    EXPECT_NE(r.status, 0) << d;
    EXPECT_TRUE(log.contains("softmax_smalld:550::ERROR:bad depth for small_d")) << d;
  }
  {
    OpTensor in;
    in.tag = "cB";
    in.dims = {1, 3, 5, 4};
    // Only the input starts at an offset; the output's padding is cleared so that it is not the
    // cause.
    in.pad = {0, 1, 0, 0};
    in.constant = true;
    in.elements.assign(in.count(), 7);
    OpTensor out = in;
    out.pad = {};
    out.elements.clear();
    zp_test::LogCapture log(0);
    const auto r = runner.run("Softmax_Crouton_smalld@cB*2.fi", {in, table_tensor(table)}, out);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(log.contains("softmax_smalld:572::ERROR:Fatal error in softmax_small_d_crouton_layout function"));
  }
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 4});
  auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 4});
  // 31 elements of four bytes, one element short.
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 31});
  zp_test::LogCapture log(0);
  EXPECT_EQ(softmax_small_d_crouton_impl(out, in, t), 255);
  EXPECT_TRUE(log.contains("softmax: a small-depth table of 124 bytes, 128 needed"));
  auto const* p = static_cast<uint8_t const*>(out.blocktab_ptr()[0]);
  // The scan covers 2048 bytes of the first block, more than the 8 × 8 × 4 elements, so a stray
  // write beside them would show too.
  for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(p[i], kCanary);
}

}  // namespace
}  // namespace softmax_smalld_test
}  // namespace ops_int_test
