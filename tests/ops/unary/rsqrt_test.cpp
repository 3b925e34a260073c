// RSqrt: every code against an integer model of the estimate, Newton step and
// final shift over a table of steps, closeness to the true reciprocal square
// root, the scale split, the float path with its warning, the log lines, and
// the four signatures through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/rsqrt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rsqrt_test {
namespace {

using trisk::rsqrt16::fixed_element;
using trisk::rsqrt16::float_element;
using trisk::rsqrt16::make_params;

// The table by its rule: 0 below 16, else round(256 / sqrt(i + 0.5)).
int estimate(int i) { return i < 16 ? 0 : static_cast<int>(std::lround(256.0 / std::sqrt(i + 0.5))); }

// The per-element steps, in plain integers.
uint16_t model(uint16_t x, int32_t off_in, int32_t off_out, int M, int S) {
  // The difference wraps to 16 bits, so a code below the offset counts as a large distance: 499
  // against 500 gives 65535.
  const int D = (x - off_in) & 0xFFFF;
  int z = 0;
  while (z < 16 && (D << z & 0x8000) == 0) ++z;
  // z is made even so that its square root, 2^(z/2), is a whole shift. D = 100 has 9 leading
  // zeros, z becomes 8 and Dn 25600. A nonzero D therefore lands in 16384 to 65535 and indexes the
  // table from 16 up; D = 0 gives index 0, estimate 0 and finally just the offset.
  z &= ~1;
  const int Dn = (D << z) & 0xFFFF;
  // S and z only enter as even amounts, so the halving is exact. For D = 100 and S = 10 the shift
  // is (42 - 8) / 2 = 17.
  const int sh = ((62 - 2 * S) - z) / 2;
  const int y0 = estimate(Dn >> 10);
  // Keeping 16 bits and reading them as signed yields the error of the estimate against 2^18. Dn =
  // 25600 has y0 = 51: 25600 * 51 * 51 / 256 = 260100, whose low bits are 63492, or -2044 as
  // signed.
  int t = static_cast<int>((int64_t{Dn} * y0 * y0 / 256) % 65536);
  if (t >= 32768) t -= 65536;
  // The Newton correction, rounded to nearest: (2 * 51 * -2044 + 32768) / 65536 is about -2.7,
  // floored to -3. Next, y1 = 51 * 16 + 3 = 819, close to the exact 819.2.
  const int64_t corr = std::clamp<int64_t>(static_cast<int64_t>(std::floor((2.0 * y0 * t + 32768) / 65536.0)),
                                           -32768, 32767);
  int y1 = static_cast<int>((y0 * 16 - corr) & 0xFFFF);
  // Only the low 32 bits of the product are kept. With M = 32000 it is 32000 * 819 = 26208000, and
  // shifting by 17 leaves w = 199.
  const uint64_t prod = static_cast<uint64_t>(M) * static_cast<uint64_t>(y1) & 0xFFFFFFFFu;
  const int64_t w = sh >= 32 ? 0 : static_cast<int64_t>(prod >> sh);
  // w carries one extra fraction bit, so the offset is doubled to match and the last shift rounds
  // half up: (199 + 1) >> 1 = 100. The sum is held to the int32_t range before that.
  const int64_t v = std::clamp<int64_t>(w + 2LL * off_out, INT32_MIN, INT32_MAX);
  return static_cast<uint16_t>(std::clamp<int64_t>((v + 1) >> 1, 0, 65535));
}

TEST(RSqrtSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/rsqrt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::RSqrt");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"RSqrt@fH*2", "RSqrt@FH*2", "RSqrt@cH*2", "RSqrt@CH*2"}));
}

TEST(RSqrtRule, TheTableAndTheScaleSplit) {
  // All 64 entries are compared, the full range of Dn >> 10.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(trisk::rsqrt16::kEstimate[i], estimate(i)) << i;
  // G is 1 / sqrt(step_in) times the reciprocal output step: 10 * 100. The split holds it as M /
  // 32768 * 2^S, here 32000 / 32768 * 1024 = 1000.
  auto p = make_params(0, 0.01f, 0, 100.0f);  // G = 1000
  EXPECT_EQ(p.M, 32000);
  EXPECT_EQ(p.L, 10);
  EXPECT_EQ(p.R, 0);
  EXPECT_EQ(p.S, 10);
  EXPECT_FALSE(p.float_path);
  p = make_params(0, 1.0f, 0, 0.75f);  // E = 126
  EXPECT_EQ(p.L, 0);
  EXPECT_EQ(p.R, 0);
  // In these cases S is L - R. A gain below 1/2 needs a negative S, which makes the final right
  // shift in model() longer.
  p = make_params(0, 1.0f, 0, 0x1p-5f);  // E = 122: L = 4, R = 8, S = -4
  EXPECT_EQ(p.L, 4);
  EXPECT_EQ(p.R, 8);
  EXPECT_EQ(p.S, -4);
  p = make_params(0, 0.0001f, 0, 1000.0f);  // G = 100,000, E = 143
  EXPECT_EQ(p.L, 17);
  EXPECT_TRUE(p.float_path);
}

TEST(RSqrtRule, EveryCodeAgainstTheModelAndCloseToTheTrueValue) {
  std::vector<float> steps = {1.0f, 0.5f, 0.01f, 0.3f};
  // The odd powers of two have irrational square roots, so the mantissa of the gain is not a plain
  // power of two. With the four steps above this makes 20 input steps, each run over 15 offset and
  // output pairs and all 65536 codes.
  for (int e = -17; e <= 13; e += 2) steps.push_back(std::ldexp(1.0f, e));
  unsigned checked = 0;
  for (float s : steps)
    for (int32_t off_in : {0, 7, 32768})
      for (auto [off_out, out_step] : {std::pair{0, 0.01f}, {100, 0.05f}, {3, 1.0f}, {0, 0.0001f}, {30000, 2.0f}}) {
        const auto p = make_params(off_in, s, off_out, 1.0f / out_step);
        for (uint32_t q = 0; q < 65536; ++q) {
          const uint16_t x = static_cast<uint16_t>(q);
          if (p.float_path) {
            // Two Newton steps from the bit estimate: close to the true value.
            if (int32_t(q) <= off_in) continue;
            const double want = 1.0 / std::sqrt((double(q) - off_in) * s) / out_step + off_out;
            // Results close to the top of the 16-bit range are left out, since the stored code
            // saturates there and the true value does not.
            if (want > 65000) continue;
            ASSERT_NEAR(float_element(p, x), want, 1e-4 * want + 1.0) << s << " " << q;
            continue;
          }
          const uint16_t got = fixed_element(p, x);
          // The model is given the M and S that make_params produced, so this equality tests the
          // element steps only. The comparison with the real reciprocal root below is what ties M
          // and S to the scales.
          ASSERT_EQ(got, model(x, off_in, off_out, p.M, p.S)) << "step " << s << " out " << out_step << " q " << q;
          // Where the result is well inside the range, about 10 bits of precision.
          const int D = (q - off_in) & 0xFFFF;
          if (D == 0) {
            ASSERT_EQ(got, off_out);
            continue;
          }
          const double real = 1.0 / std::sqrt(D * double(s)) / out_step;
          // At small results the rounding to whole codes outweighs the relative error, and near
          // 65535 saturation sets in, so closeness is asked only in between.
          if (real > 50 && real + off_out < 65000) {
            ASSERT_NEAR(got - off_out, real, real * 0.004 + 1.0) << s << " " << out_step << " " << q;
            ++checked;
          }
        }
      }
  // Guards against the range filter above quietly skipping nearly every code.
  EXPECT_GT(checked, 100000u);
}

// The float path's four steps in single precision, written out: xr from the
// signed difference, the estimate 0x5F375A86 - (bits >> 1) with h = xr / 2,
// two steps y (1.5 - h y y), then y / step_out rounded half away from zero,
// truncated, plus the offset, saturated. Every code above the zero point (the
// others carry no meaning) of two scale pairs with G past 2^16.
TEST(RSqrtRule, TheFloatPathStepByStep) {
  // The gains are 100 * 1000 = 1e5 and 1000 * 1000 = 1e6, both beyond 65536, so the fixed-point
  // path is not used.
  for (auto [off_in, s_in, off_out, s_out] : {std::tuple{1000, 0.0001f, 50, 0.001f}, {7, 1e-6f, 30000, 1e-3f}}) {
    Tensors ts;
    auto& in = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, off_in, s_in);
    auto& out = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, off_out, s_out);
    auto* x = static_cast<uint16_t*>(in.raw_data());
    for (uint32_t q = 0; q < 65536; ++q) x[q] = static_cast<uint16_t>(q);
    zp_test::LogCapture cap(1);
    ASSERT_EQ(rsqrt_flat_impl_16b(out, in), 0);
    ASSERT_TRUE(cap.contains("fallback to float")) << s_in;
    const float inv = out.interface_scale_recip();
    for (int32_t q = off_in + 1; q < 65536; ++q) {
      const float xr = static_cast<float>(q - off_in) * s_in;
      int32_t b;
      std::memcpy(&b, &xr, 4);
      const uint32_t e = 0x5F375A86u - static_cast<uint32_t>(b >> 1);
      float y;
      std::memcpy(&y, &e, 4);
      const float h = 0.5f * xr;
      // The results are compared for equality, so the grouping has to stay as written: h * y
      // first, then times y, all in single precision.
      y = y * (1.5f - h * y * y);
      y = y * (1.5f - h * y * y);
      const float v = y * inv;
      const float r = v + (v < 0 ? -0.5f : 0.5f);
      // A float of 2^31 or more cannot be cast to int32_t, so it is replaced by INT32_MAX first. n
      // is 64 bits wide so that adding the offset cannot overflow.
      const int64_t n = r >= 2147483648.0f ? INT32_MAX : static_cast<int64_t>(static_cast<int32_t>(r));
      const int64_t want = std::clamp<int64_t>(n + off_out, 0, 65535);
      ASSERT_EQ(static_cast<uint16_t const*>(out.raw_data())[q], want) << s_in << " q " << q;
    }
  }
}

TEST(RSqrtRule, ThePartsExamples) {
  auto p = make_params(0, 0.01f, 0, 1.0f / 0.01f);
  EXPECT_EQ(fixed_element(p, 100), 100);
  p = make_params(0, 0.001f, 10, 1.0f / 0.05f);
  // Code 1000 is 1.0, its reciprocal root 1.0 is 20 output steps of 0.05, and the offset 10 makes
  // 30.
  EXPECT_EQ(fixed_element(p, 1000), 30);
  p = make_params(500, 0.01f, 77, 1.0f / 0.01f);
  EXPECT_EQ(fixed_element(p, 500), 77);
  // Below the zero point: the unsigned difference, a large distance.
  EXPECT_EQ(fixed_element(p, 499), model(499, 500, 77, p.M, p.S));
  EXPECT_EQ(fixed_element(p, 499), 81);  // 77 + 1 / sqrt(655.35) / 0.01
}

TEST(RSqrtBodies, LogLinesTheFloatPathAndANonPositiveStep) {
  Tensors ts;
  zp_test::LogCapture cap(11);
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 3, 70}, 0, 0.0001f);
  auto* s = static_cast<uint16_t*>(in.raw_data());
  // The codes run from 1 to 20901, so none wraps and none equals the zero point 0.
  for (unsigned i = 0; i < 210; ++i) s[i] = static_cast<uint16_t>(100 * i + 1);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 3, 70}, 0, 0.001f);
  ASSERT_EQ(rsqrt_flat_impl_16b(out, in), 0);
  EXPECT_TRUE(cap.contains("rsqrt:187:Running rsqrt 16b flat sarn impl\n"));
  EXPECT_TRUE(cap.contains("rsqrt:202:WARNING:rsqrt_flat_impl_16b extremem quantization, fallback to float\n"));
  const auto p = make_params(0, 0.0001f, 0, 1.0f / 0.001f);
  for (unsigned i = 0; i < 210; ++i) ASSERT_EQ(at(out, 0, 0, i / 70, i % 70), float_element(p, s[i]));
  EXPECT_EQ(after_storage(out)[0], kCanary);
  // Step 0: K = 255 and the debug line; fixed point goes on.
  cap.clear();
  auto& z = ts.make<QuantUint16Tensor>({1, 1, 1, 5}, 0, 0.0f);
  auto& zo = ts.make<QuantUint16Tensor>({1, 1, 1, 5}, 0, 1.0f);
  ASSERT_EQ(rsqrt_flat_impl_16b(zo, z), 0);
  EXPECT_TRUE(cap.contains("rsqrt:58:You shouldn't be trying to take the reciprocal square root of <= 0...\n"));
  EXPECT_FALSE(cap.contains("WARNING"));
  // Croutons: every block, padding included, and their log lines.
  cap.clear();
  auto& ci = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 3, 0.02f);
  auto& co = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 9, 0.01f);
  std::mt19937 rng(1);
  void** ti = ci.blocktab_ptr();
  // Every 16-bit code of a block is filled, 1024 per block, because the body computes whole blocks
  // and the padding is compared as well.
  for (unsigned b = 0; b < ci.blocktab_len(); ++b)
    for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(ti[b])[k] = static_cast<uint16_t>(rng());
  ASSERT_EQ(rsqrt_tile_impl_16b(co, ci), 0);
  EXPECT_TRUE(cap.contains("rsqrt:230:Running rsqrt 16b sarn impl\n"));
  EXPECT_TRUE(cap.contains("rsqrt:247:RSqrt running sarn impl with blocktab\n"));
  const auto pc = make_params(3, 0.02f, 9, 1.0f / 0.01f);
  void** to = co.blocktab_ptr();
  for (unsigned b = 0; b < ci.blocktab_len(); ++b)
    for (unsigned k = 0; k < 1024; ++k)
      ASSERT_EQ(static_cast<uint16_t const*>(to[b])[k], fixed_element(pc, static_cast<uint16_t const*>(ti[b])[k]));
  cap.clear();
  auto& cf = ts.make<QUint16CroutonTensor>({1, 1, 4, 32}, 0, 0.0001f);
  auto& cfo = ts.make<QUint16CroutonTensor>({1, 1, 4, 32}, 0, 0.001f);
  ASSERT_EQ(rsqrt_tile_impl_16b(cfo, cf), 0);
  EXPECT_TRUE(cap.contains("rsqrt:240:WARNING:rsqrt_tile_impl_16b extremem quantization, fallback to float\n"));
  // The float fallback must not log the line of the fixed-point block loop.
  EXPECT_FALSE(cap.contains(":247:"));
}

TEST(RSqrtGraphs, FlatCroutonAndVtcmFromTheirSignatures) {
  OpRunner runner;
  // The gains are 1e4 and 1e5, so the first output step runs the fixed-point path and the second
  // the float path.
  for (float s_out : {0.01f, 0.001f}) {
    OpTensor in = tensor_of("fH", {2, 5, 7, 37}, 11, 100, 0.0001f);
    OpTensor out = out_of("fH", in.dims, 20, s_out);
    const auto p = make_params(in.offset, in.step, out.offset, 1.0f / s_out);
    for (std::string tag : {"fH", "FH", "cH", "CH"}) {
      in.tag = out.tag = tag;
      in.constant = is_crouton(tag);
      auto r = runner.run("RSqrt@" + tag + "*2", {in}, out);
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0);
      for (uint32_t k = 0; k < in.count(); ++k) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&y, &r.elements[2 * k], 2);
        ASSERT_EQ(y, p.float_path ? float_element(p, x) : fixed_element(p, x)) << tag << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace rsqrt_test
}  // namespace ops_int_test
