// Width-changing requantization: truncation to 32 bits, the fixed-point
// derivation of signed 16 to unsigned 8 bits against an integer model of its
// steps over every input, the crouton form split over two threads and over
// batches, the aligned-start rule of the 8-bit crouton to 32-bit crouton form,
// and every op built from its signature into a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/requantize_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace requantize_opt_test {
namespace {

using trisk::requant_opt::s16_u8_params;

// The steps of the fixed-point derivation, written out from their rules.
struct Model {
  // False when the step ratio lies outside 1/2048 to 0.5, both ends included; the other fields are
  // then zero and mean nothing, so callers check this first.
  bool ok;
  // An element becomes (x m / 2^15 + T) / 2^sh, rounded after the product and again after the
  // shift. Both m and T already carry the factor 2^sh, so the three values are valid only as a
  // set.
  int32_t m, sh, T;
};
// Picks the shift from the exponent of the ratio, lowers it until the offset fits, then scales m
// and T by it. For ratio 0.1 and z_out 128: the exponent gives sh = 2, m = lround(0.1 * 2^17) =
// 13107 and T = 128 * 4 = 512.
Model model_params(float s_in, float s_out, int32_t z_out) {
  const float ratio = s_in / s_out;
  if (ratio > 0.5f || ratio < 1.0f / 2048.0f) return {false, 0, 0, 0};
  int ex;
  // The factor just under 1 moves an exact power of two into the binade below. Ratio 0.5 then
  // gives ex = -1, biased = 125 and sh = 0; without the factor biased would be 126 and the shift
  // would start at -1.
  std::frexp(static_cast<double>(ratio * 0.99993896484375f), &ex);  // value = f 2^ex, f in [0.5, 1)
  const int biased = ex - 1 + 127;
  // The shift starts at 7 or less and drops until z_out * 2^sh fits in 16 bits. With z_out 300 and
  // a start of 7, 38400 does not fit and 19200 does, so sh ends at 6. Any offset from 0 to 255
  // fits even at 7, since 255 * 128 = 32640.
  int sh = std::min(7, 125 - biased);
  while (sh > 0 && (z_out * (1 << sh) > 32767 || z_out * (1 << sh) < -32768)) --sh;
  // This must come after the loop above: m has to carry the same power of two that the final shift
  // removes, so it can only be scaled once sh is settled.
  const double mm = static_cast<double>(ratio) * std::ldexp(1.0, 15 + sh);
  long m = std::lround(mm);
  m = std::clamp(m, -32768L, 32767L);
  return {true, static_cast<int32_t>(m), sh, z_out * (1 << sh)};
}
// There is no input offset in this rule; the tensors compared with it are made with offset 0. With
// m = 13107, sh = 2 and T = 512, x = 100 gives a product of 40, a sum of 552, and (552 + 2) >> 2 =
// 138, which is 100 * 0.1 + 128.
uint8_t model_element(int32_t x, Model const& p) {
  int64_t prod = (2LL * x * p.m + 32768) >> 16;
  // The product leaves the 16-bit range in one corner: x = -32768 with m = -32768 gives 32768,
  // which becomes 32767.
  prod = std::clamp<int64_t>(prod, -32768, 32767);
  int64_t v = std::clamp<int64_t>(prod + p.T, -32768, 32767);
  // The rounding term is added in 64 bits, after the last 16-bit saturation, so a sum of 32767 at
  // sh = 7 still rounds up to 256 and is then cut to 255. A zero shift has to skip this step,
  // because 1 << (sh - 1) would shift by -1.
  if (p.sh > 0) v = (v + (1 << (p.sh - 1))) >> p.sh;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

TEST(RequantizeOptSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, whereas the names and signatures below are
    // read from an offset up to their terminating zero byte.
    if (std::string(rec->short_path, rec->short_path_len) != "quant/requantize_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // The low byte of the code depends on the form of the op: signatures containing "slice" must
      // have 0x52 and the others 0x42.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, sig.find("slice") != std::string::npos ? 0x52u : 0x42u) << sig;
      got.insert({rec->names + rec->impls[i].name_off, sig});
    }
  }
  // The comparison works in both directions: a signature that is no longer registered fails it,
  // and so does a new one that is not listed here. Adding an op to that source file means adding
  // its pair to this set.
  const std::set<std::pair<std::string, std::string>> want = {
      {"q::Requantize_qu8_to_qi32", "Requantize_qu8_to_qi32@fs.fB"},
      {"q::Requantize_qu8_to_qi32", "Requantize_qu8_to_qi32@Fs.FB"},
      {"q::Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8@fB.fh"},
      {"q::Requantize_qi16_to_qu8", "Requantize_qi16_to_qu8@FB.Fh"},
      {"q::requantize_qi16_qu8_slice", "requantize_qi16_qu8_slice@cB.ch.fi"},
      {"q::requantize_qi16_qu8_slice", "requantize_qi16_qu8_slice@CB.Ch.fi"},
      {"q::Requantize_qu8_to_int32", "Requantize_qu8_to_int32@ci.cB"},
      {"q::Requantize_qu8_to_int32", "Requantize_qu8_to_int32@Ci.CB"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@fi.fh"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@Fi.Fh"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@fi.fH"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@Fi.FH"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@fs.fh"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@Fs.Fh"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@fs.fH"},
      {"q::Requantize_q16_to_int32", "Requantize_q16_to_int32@Fs.FH"}};
  EXPECT_EQ(got, want);
}

TEST(RequantizeOptTruncating, EqualScalesCopyNegativeProductsTruncateAndSignednessMatters) {
  Tensors ts;
  // Equal scales and offsets: every code comes back, though the product is truncated.
  for (float s : {0.1f, 0.3f, 1.0f / 3.0f, 0.0078125f, 7.7f}) {
    // The width of 256 lets one row hold every 8-bit code exactly once.
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 17, s);
    auto& out = ts.make<QuantInt32Tensor>({1, 1, 1, 256}, 17, s);
    for (unsigned i = 0; i < 256; ++i) at(in, 0, 0, 0, i) = static_cast<uint8_t>(i);
    ASSERT_EQ(requantize_qu8_qi32_flat(out, in), 0);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(at(out, 0, 0, 0, i), int32_t(i)) << s;
  }
  // (q - z) k = -2.7 gives -2, then z_out; 2.7 gives 2.
  struct Case {
    uint8_t q;
    int32_t z_in, z_out;
    float s_in, s_out;
    int32_t want;
  };
  // The offset is added after truncation, so the first row gives -2 + 100 = 98 where rounding down
  // would give 97. In the third, -255 * 0.5 = -127.5 becomes -127, then -132. In the last, 255 /
  // 1e-7 is about 2.55e9, above the 32-bit range, and must saturate rather than wrap.
  for (Case c : std::vector<Case>{{7, 10, 100, 0.9f, 1.0f, 98}, {13, 10, 100, 0.9f, 1.0f, 102},
                                  {0, 255, -5, 1.0f, 2.0f, -132}, {255, 0, 0, 1.0f, 1e-7f, 2147483647}}) {
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, c.z_in, c.s_in);
    auto& out = ts.make<QuantInt32Tensor>({1, 1, 1, 1}, c.z_out, c.s_out);
    at(in, 0, 0, 0, 0) = c.q;
    ASSERT_EQ(requantize_qu8_qi32_flat(out, in), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), c.want) << int(c.q);
  }
  // -1 as a signed 16-bit code stays -1; the same bits unsigned are 65535.
  auto& s16 = ts.make<QuantInt16Tensor>({1, 1, 1, 3}, 0, 1.0f);
  auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 0, 1.0f);
  // The plain 32-bit outputs are made without a step or offset, so with an input step of 1 and
  // offset 0 the codes should come through unchanged, apart from how their sign bit is read.
  auto& o1 = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& o2 = ts.make<Int32Tensor>({1, 1, 1, 3});
  const int16_t v[3] = {-1, -32768, 12345};
  std::memcpy(s16.raw_data(), v, 6);
  std::memcpy(u16.raw_data(), v, 6);
  ASSERT_EQ(requantize_q16_int32(o1, s16), 0);
  ASSERT_EQ(requantize_q16_int32(o2, u16), 0);
  EXPECT_EQ(at(o1, 0, 0, 0, 0), -1);
  EXPECT_EQ(at(o1, 0, 0, 0, 1), -32768);
  EXPECT_EQ(at(o2, 0, 0, 0, 0), 65535);
  EXPECT_EQ(at(o2, 0, 0, 0, 1), 32768);
  EXPECT_EQ(at(o2, 0, 0, 0, 2), 12345);
  // Quantized 32-bit output of 16-bit input: ratio and offset.
  auto& qi = ts.make<QuantInt16Tensor>({1, 1, 1, 2}, -3, 0.25f);
  auto& qo = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 1000, 0.1f);
  const int16_t w[2] = {-14, 8};  // (-11) 2.5 = -27.5 -> -27; 11 2.5 = 27.5 -> 27
  std::memcpy(qi.raw_data(), w, 4);
  ASSERT_EQ(requantize_q16_int32(qo, qi), 0);
  // 1000 - 27; rounding the negative product down instead of towards zero would give 972.
  EXPECT_EQ(at(qo, 0, 0, 0, 0), 973);
  EXPECT_EQ(at(qo, 0, 0, 0, 1), 1027);
}

TEST(RequantizeOptFixedPoint, RatioHalfIsFeasibleAndTheNextFloatAboveFails) {
  auto p = s16_u8_params(0.5f, 1.0f, 0);
  ASSERT_TRUE(p.feasible);
  EXPECT_EQ(p.m, 16384);
  EXPECT_EQ(p.sh, 0);
  EXPECT_EQ(trisk::requant_opt::s16_u8_element(1, p.m, p.sh, p.T), 1);  // 0.5 rounds up
  EXPECT_EQ(trisk::requant_opt::s16_u8_element(0, p.m, p.sh, p.T), 0);
  zp_test::LogCapture cap;
  Tensors ts;
  // Two ratios one rounding step above 0.5, one of 1/4096 below the lower limit, an infinite one
  // from a zero output step, and a NaN. The NaN needs its own case because it compares false with
  // both limits, so a plain "too large or too small" test would let it through.
  for (auto [s_in, s_out] : {std::pair{std::nextafter(0.5f, 1.0f), 1.0f}, {0.5f, std::nextafter(1.0f, 0.0f)},
                             {1.0f, 4096.0f}, {1.0f, 0.0f}, {std::nanf(""), 1.0f}}) {
    // Clearing the log on each round makes the message checked below come from this round's call
    // and not from an earlier one.
    cap.clear();
    auto& in = ts.make<QuantInt16Tensor>({1, 2, 3, 5}, 0, s_in);
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 5}, 3, s_out);
    EXPECT_EQ(requantize_qi16_qu8(out, in), 7) << s_in << " " << s_out;
    EXPECT_TRUE(cap.contains("requantize_opt:209::ERROR:Requantize_qi16_to_qu8 got infeasible scaling parameters!"));
    auto const* b = static_cast<uint8_t const*>(out.raw_data());
    // A refused conversion must not touch its output. The scan also covers 256 bytes past the
    // storage, so it relies on the test tensors being followed by at least that much canary fill.
    for (unsigned k = 0; k < out.total_storage_bytes() + 256; ++k) ASSERT_EQ(b[k], kCanary);
  }
}

TEST(RequantizeOptFixedPoint, EveryInputAgainstTheIntegerModelOverRatiosAndOffsets) {
  Tensors ts;
  for (float ratio : {0.5f, 0.4999f, 0.25f, 0.2f, 0.1f, 0.0625f, 0.01f, 0.003f, 0x1p-11f, 0x1.000002p-11f}) {
    // s_out = 1: the ratio is the input step exactly.
    auto& in = ts.make<QuantInt16Tensor>({1, 1, 256, 256}, 0, ratio);
    auto* src = static_cast<int16_t*>(in.raw_data());
    for (int32_t i = 0; i < 65536; ++i) src[i] = static_cast<int16_t>(i - 32768);
    // The last three offsets are not 8-bit codes. They saturate much of the output, and some lower
    // the shift: at ratio 2^-11, where it starts at 7, 300 brings it to 6 and 5000 brings it to 2.
    for (int32_t z_out : {0, 1, 128, 255, 300, -7, 5000}) {
      const Model mp = model_params(ratio, 1.0f, z_out);
      ASSERT_TRUE(mp.ok);
      const auto p = s16_u8_params(ratio, 1.0f, z_out);
      // The derived parameters are compared before any element, so a failure here points to the
      // derivation and a later one to the arithmetic.
      ASSERT_EQ(p.m, mp.m) << ratio;
      ASSERT_EQ(p.sh, mp.sh) << ratio << " " << z_out;
      ASSERT_EQ(p.T, mp.T);
      auto& out = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, z_out, 1.0f);
      ASSERT_EQ(requantize_qi16_qu8(out, in), 0);
      auto const* q = static_cast<uint8_t const*>(out.raw_data());
      for (int32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(q[i], model_element(i - 32768, mp)) << "ratio " << ratio << " z " << z_out << " x " << i - 32768;
        // Close to floor(x ratio + z + 0.5) where nothing saturates.
        if (z_out >= 0 && z_out <= 255 && mp.sh > 0) {
          const double real = std::floor((i - 32768) * static_cast<double>(ratio) + z_out + 0.5);
          if (real >= 1 && real <= 254 && std::abs((i - 32768) * ratio) < 4000) {
            // Rounding twice can land one code away from rounding once, hence the tolerance. For
            // ratio 0.1, z_out 128 and x = 4, the product 1.6 rounds to 2, and (2 + 512 + 2) >> 2
            // = 129, while floor(0.4 + 128.5) is 128.
            ASSERT_LE(std::abs(q[i] - real), 1.0) << ratio << " " << i - 32768;
          }
        }
      }
    }
  }
}

// The flat conversion as it was first written, one element through the
// scalar rule at a time: the reference the lanes must equal byte for byte.
int32_t clamp_ref(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
void scalar_flat(uint8_t* dst, int16_t const* src, uint32_t n, int32_t m_, int32_t sh_, int32_t T_) {
  // Out-of-range parameters are clamped, not refused: an m of 40000 acts as 32767 and a shift of
  // -1 as 0. The lanes have to do the same for any 32-bit words, not just for values the
  // derivation can produce.
  const int32_t m = clamp_ref(m_, -32768, 32767), T = clamp_ref(T_, -32768, 32767), sh = clamp_ref(sh_, 0, 31);
  const int32_t rnd = sh == 0 ? 0 : 1 << (sh - 1);
  for (uint32_t i = 0; i < n; ++i) {
    // This is the model's product rule with a factor of two divided out. It fits in 32 bits, since
    // the largest product is 2^30 and the rounding term adds only 2^14.
    const int32_t p = clamp_ref((int32_t{src[i]} * m + 0x4000) >> 15, -32768, 32767);
    const int32_t v = clamp_ref(p + T, -32768, 32767);
    dst[i] = static_cast<uint8_t>(clamp_ref((v + rnd) >> sh, 0, 255));
  }
}

TEST(RequantizeOptFixedPoint, FlatLanesEqualTheScalarRuleOverRandomAndBoundaryParameters) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x5116, 400);
  std::mt19937 rng(plan.seed);
  const int32_t kMin = INT32_MIN, kMax = INT32_MAX;
  const std::vector<int32_t> ms = {kMin, -32769, -32768, -32767, -16384, -1, 0, 1, 2, 8192, 16384, 16385, 32767,
                                   32768, kMax};
  const std::vector<int32_t> shs = {kMin, -1, 0, 1, 2, 6, 7, 8, 14, 15, 16, 17, 30, 31, 32, kMax};
  const std::vector<int32_t> Ts = {kMin, -32769, -32768, -32767, -256, -1, 0, 1, 127, 128, 255, 256, 32767, 32768, kMax};
  // Both ends, zero, and codes around the points where a product or a sum
  // saturates or rounds half way (odd x against m = 2^14, x = -32768 against
  // m = -32768).
  std::vector<int16_t> edge = {-32768, -32767, -32766, -16385, -16384, -16383, -2, -1, 0, 1, 2, 3,
                               16383, 16384, 16385, 32765, 32766, 32767};
  while (edge.size() % 16 != 5) edge.push_back(static_cast<int16_t>(rng()));  // a tail past the lanes
  // Sized after the padding loop: the 18 fixed codes grow to 21, which is one group of 16 and a
  // tail of 5.
  std::vector<uint8_t> got(edge.size()), want(edge.size());
  for (int32_t m : ms)
    for (int32_t sh : shs)
      for (int32_t T : Ts) {
        scalar_flat(want.data(), edge.data(), static_cast<uint32_t>(edge.size()), m, sh, T);
        trisk::requant_opt::s16_u8_flat(got.data(), edge.data(), static_cast<uint32_t>(edge.size()), m, sh, T);
        ASSERT_EQ(got, want) << "m " << m << " sh " << sh << " T " << T;
      }
  // Random parameters over the whole words and over their 16-bit and shift
  // ranges, lengths with every tail, unaligned starts; no byte past n changes.
  auto pick = [&](std::vector<int32_t> const& b, int32_t lo, int32_t hi) {
    switch (rng() % 3) {
      case 0: return b[rng() % b.size()];
      case 1: return static_cast<int32_t>(rng());
      default: return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    }
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    const int32_t m = pick(ms, -32768, 32767), sh = pick(shs, 0, 31), T = pick(Ts, -32768, 32767);
    // A quarter of the runs take 0 to 16 elements, so empty input and inputs with no full group of
    // 16 come up often; the others go up to 699.
    const uint32_t n = rng() % 4 == 0 ? rng() % 17 : rng() % 700;
    const uint32_t at_in = rng() % 8, at_out = rng() % 16;
    std::vector<int16_t> src(n + at_in);
    // The 18 is the number of fixed codes at the front of edge, so one draw in eight is a boundary
    // code. It has to follow if that list changes length.
    for (auto& x : src) x = rng() % 8 == 0 ? edge[rng() % 18] : static_cast<int16_t>(rng());
    // Both buffers begin as canary, and the reference writes only its n bytes. Comparing the whole
    // buffers therefore also catches a stray write in front of the unaligned start or in the 32
    // bytes behind the end.
    std::vector<uint8_t> g(n + at_out + 32, kCanary), w(n + at_out + 32, kCanary);
    scalar_flat(w.data() + at_out, src.data() + at_in, n, m, sh, T);
    trisk::requant_opt::s16_u8_flat(g.data() + at_out, src.data() + at_in, n, m, sh, T);
    ASSERT_EQ(g, w) << "m " << m << " sh " << sh << " T " << T << " n " << n;
  }
  // Through the op: random steps and offsets of feasible ratios, element
  // counts with tails.
  Tensors ts;
  for (uint64_t it = 0; it < plan.scaled(40); ++it) {
    SCOPED_TRACE(::testing::Message() << "op iteration " << it << " seed " << plan.seed);
    // Ratios run from 2^-12 up to 0.5. Draws with the smallest exponent fall below 2^-11, are
    // infeasible, and are skipped further down.
    const float ratio = std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng), -static_cast<int>(rng() % 11) - 2);
    // A quarter of the offsets range over -35000 to 35000. The extremes do not fit in 16 bits even
    // unshifted, so the saturation of the offset is reached through the op as well.
    const int32_t z_out = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 70001) - 35000 : static_cast<int32_t>(rng() % 256);
    const uint32_t n = 1 + rng() % 3000;
    auto& in = ts.make<QuantInt16Tensor>({1, 1, 1, n}, 0, ratio);
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, n}, z_out, 1.0f);
    auto* src = static_cast<int16_t*>(in.raw_data());
    for (uint32_t i = 0; i < n; ++i) src[i] = static_cast<int16_t>(rng());
    const auto p = s16_u8_params(ratio, 1.0f, z_out);
    if (!p.feasible) continue;
    ASSERT_EQ(requantize_qi16_qu8(out, in), 0);
    std::vector<uint8_t> w(n);
    scalar_flat(w.data(), src, n, p.m, p.sh, p.T);
    ASSERT_EQ(std::memcmp(out.raw_data(), w.data(), n), 0) << ratio << " " << z_out << " " << n;
  }
}

// A signed 16-bit crouton tensor of dims d with noise codes, and the 8-bit
// result of the model with the parameters p at element (b, h, w, c).
void fill_noise(QInt16CroutonTensor& t, std::vector<uint32_t> const& d, unsigned seed) {
  // The codes depend only on the seed and the visiting order, and are written by logical index, so
  // only elements inside d are set, whatever the block layout.
  std::mt19937 rng(seed);
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) at(t, b, h, w, c) = static_cast<int16_t>(rng());
}

void set_params(Int32Tensor& p, Model const& m) {
  auto* w = static_cast<int32_t*>(p.raw_data());
  // The slice op takes its parameters as three words in this order. A fourth word, where the
  // tensor has one, is left as it was made.
  w[0] = m.m;
  w[1] = m.sh;
  w[2] = m.T;
}

TEST(RequantizeOptCrouton, TwoSlicesOnTwoThreadsEqualOneWholeConversionOverBatches) {
  Tensors ts;
  // Five depth blocks (odd: the middle block belongs to both halves), two batches.
  const std::vector<uint32_t> d = {2, 11, 13, 150};
  auto& in = ts.make<QInt16CroutonTensor>(d, 0, 0.05f);
  fill_noise(in, d, 5);
  auto& par = ts.make<Int32Tensor>({1, 1, 1, 4});
  const Model mp = model_params(0.05f, 1.0f, 77);
  set_params(par, mp);
  auto& whole = ts.make<QUint8CroutonTensor>(d, 77, 1.0f);
  auto& split = ts.make<QUint8CroutonTensor>(d, 77, 1.0f);
  auto& lower = ts.make<QUint8CroutonTensor>(d, 77, 1.0f);
  // The last operand holds the number of slices in its low 16 bits and the slice index from bit 16
  // up: 1 is the whole tensor, 2 is the first of two halves, and 2 | 1 << 16 is the second.
  ASSERT_EQ(requantize_qi16_qu8_slice(whole, in, par, trisk::OsS(1)), 0);
  // Both threads write the same output without a lock, which works only because the slices cover
  // separate blocks. Their statuses are not looked at here; the element comparison after the joins
  // shows whether both halves were written.
  std::thread t0([&] { requantize_qi16_qu8_slice(split, in, par, trisk::OsS(2)); });
  std::thread t1([&] { requantize_qi16_qu8_slice(split, in, par, trisk::OsS(2 | 1u << 16)); });
  t0.join();
  t1.join();
  // Each half also runs alone into its own tensor. The shared output cannot reveal an overlap,
  // because both slices would write the same bytes there.
  ASSERT_EQ(requantize_qi16_qu8_slice(lower, in, par, trisk::OsS(2)), 0);
  auto& upper = ts.make<QUint8CroutonTensor>(d, 77, 1.0f);
  ASSERT_EQ(requantize_qi16_qu8_slice(upper, in, par, trisk::OsS(2 | 1u << 16)), 0);
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) {
          const uint8_t want = model_element(at(in, b, h, w, c), mp);
          ASSERT_EQ(at(whole, b, h, w, c), want) << b << " " << h << " " << w << " " << c;
          ASSERT_EQ(at(split, b, h, w, c), want);
          // Slice 0 alone: depth blocks 0 to 2 of every batch; slice 1 alone
          // blocks 3 and 4: the halves share no block.
          if (c < 96) {
            // Five depth blocks split as three and two, so the first half ends at channel 3 * 32 =
            // 96.
            ASSERT_EQ(at(lower, b, h, w, c), want);
            ASSERT_EQ(at(upper, b, h, w, c), kCanary);
          } else {
            ASSERT_EQ(at(lower, b, h, w, c), kCanary);
            ASSERT_EQ(at(upper, b, h, w, c), want);
          }
        }
}

TEST(RequantizeOptCrouton, EightBitToThirtyTwoBitRejectsAnUnalignedStartAndConvertsEveryBatch) {
  zp_test::LogCapture cap(1);
  PaddedCroutons pc;
  // The pad of 4 in width starts the data in the middle of an 8-wide block, which the op has to
  // refuse with status 7.
  auto& bad = pc.make<QUint8CroutonTensor>({1, 8, 8, 32}, {0, 0, 4, 0}, 3, 0.5f);
  auto& out = pc.make<Int32CroutonTensor>({1, 8, 8, 32});
  // A copy of the 2048 bytes behind the first block table entry, compared after the call to show
  // that the refusal wrote nothing there.
  std::vector<uint8_t> before(static_cast<uint8_t const*>(*out.blocktab_ptr()),
                              static_cast<uint8_t const*>(*out.blocktab_ptr()) + 2048);
  EXPECT_EQ(requantize_qu8_int32(out, bad), 7);
  EXPECT_TRUE(cap.contains("requantize_opt:72:WARNING:Oops: implementation is unaligned..."));
  EXPECT_EQ(std::memcmp(before.data(), *out.blocktab_ptr(), 2048), 0);
  // The same refusal for the other two directions: a height pad of 3 is not a multiple of 8, and a
  // depth pad of 5 is not a multiple of 32.
  for (std::array<uint8_t, 4> pad : {std::array<uint8_t, 4>{0, 3, 0, 0}, {0, 0, 0, 5}}) {
    auto& b2 = pc.make<QUint8CroutonTensor>({1, 8, 8, 32}, pad, 3, 0.5f);
    EXPECT_EQ(requantize_qu8_int32(out, b2), 7);
  }
  cap.clear();
  {
    zp_test::LogCapture quiet(0);
    EXPECT_EQ(requantize_qu8_int32(out, bad), 7);  // the status whatever the level
    EXPECT_FALSE(quiet.contains("unaligned"));
  }
  // Aligned: pads of whole blocks; two batches, a width of 11 (a partial
  // column block) and 40 channels.
  const std::array<uint32_t, 4> d = {2, 9, 11, 40};
  for (std::array<uint8_t, 4> pad : {std::array<uint8_t, 4>{0, 0, 0, 0}, {0, 8, 8, 32}}) {
    auto& in = pc.make<QUint8CroutonTensor>(d, pad, 130, 0.3f);
    auto& o = pc.make<Int32CroutonTensor>(d);
    ASSERT_EQ(requantize_qu8_int32(o, in), 0);
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c) {
            const int32_t q = at(in, b, h, w, c);
            // The expected factor is the input step plus 1e-7f, and the cast drops the fraction
            // towards zero. Code 127 gives -3 * 0.3 = -0.9 and so 0, not -1. The output has no
            // step or offset to apply.
            const float y = static_cast<float>(q - 130) * (0.3f + 1e-7f);
            ASSERT_EQ(at(o, b, h, w, c), static_cast<int32_t>(y)) << b << " " << h << " " << w << " " << c;
          }
  }
}

TEST(RequantizeOptGraphs, EachOpFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  // Truncating 8-bit to 32-bit.
  {
    OpTensor in = tensor_of("fB", {1, 3, 5, 7}, 1, 20, 0.3f);
    for (std::string t : {"", "F"}) {
      OpTensor i2 = in;
      i2.tag = t.empty() ? "fB" : "FB";
      // After the @ comes the output type, then a dot and the input types, so the tags of the
      // tensors passed in must agree with the signature text.
      auto r = runner.run("Requantize_qu8_to_qi32@" + std::string(t.empty() ? "fs" : "Fs") + "." + i2.tag, {i2},
                          out_of(t.empty() ? "fs" : "Fs", in.dims, 5, 0.1f));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      for (uint32_t k = 0; k < in.count(); ++k) {
        int32_t got;
        // The elements are held as raw bytes, so each 32-bit result is copied out rather than read
        // through a cast pointer.
        std::memcpy(&got, &r.elements[4 * k], 4);
        // The small constant is added to the ratio, not to the product, and the output offset is
        // added after truncation. Code 30 gives 10 * 3 = 30, then 35.
        const float y = static_cast<float>(int16_t(in.elements[k] - 20)) * (0.3f / 0.1f + 1e-7f);
        ASSERT_EQ(got, static_cast<int32_t>(y) + 5);
      }
    }
  }
  // 16-bit to 32-bit, four type pairs.
  for (auto [o, i] : {std::pair{"fi", "fh"}, {"fi", "fH"}, {"fs", "fh"}, {"Fs", "FH"}}) {
    OpTensor in = tensor_of(i, {1, 2, 3, 9}, 2, 11, 0.5f);
    // A type ending in s has an output step and offset; one ending in i has neither, so its factor
    // is the input step alone and nothing is added at the end.
    const bool quant = std::string(o).back() == 's';
    OpTensor out = quant ? out_of(o, in.dims, -4, 0.25f) : out_of(o, in.dims);
    auto r = runner.run(std::string("Requantize_q16_to_int32@") + o + "." + i, {in}, out);
    ASSERT_EQ(r.load, 0) << o << i;
    ASSERT_EQ(r.status, 0);
    for (uint32_t k = 0; k < in.count(); ++k) {
      uint16_t u;
      std::memcpy(&u, &in.elements[2 * k], 2);
      // A lower-case h means the 16 bits are signed and an upper-case H unsigned, so the bytes ff
      // ff stand for -1 or 65535.
      const int32_t q = std::string(i).back() == 'h' ? int32_t(int16_t(u)) : int32_t(u);
      const float kf = quant ? 0.5f / 0.25f + 1e-7f : 0.5f + 1e-7f;
      int32_t got;
      std::memcpy(&got, &r.elements[4 * k], 4);
      // For code 8, the plain output gives -3 * 0.5 = -1.5 and so -1, while the quantized one
      // gives -3 * 2 = -6, and -10 with its offset.
      ASSERT_EQ(got, static_cast<int32_t>(static_cast<float>(q - 11) * kf) + (quant ? -4 : 0)) << o << i << k;
    }
  }
  // Signed 16 to unsigned 8, feasible and infeasible.
  for (std::string t : {"f", "F"}) {
    OpTensor in = tensor_of(t + "h", {1, 4, 4, 10}, 3, 0, 0.01f);
    auto r = runner.run("Requantize_qi16_to_qu8@" + t + "B." + t + "h", {in}, out_of(t + "B", in.dims, 128, 1.0f));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const Model mp = model_params(0.01f, 1.0f, 128);
    for (uint32_t k = 0; k < in.count(); ++k) {
      int16_t x;
      std::memcpy(&x, &in.elements[2 * k], 2);
      ASSERT_EQ(r.elements[k], model_element(x, mp));
    }
    // Equal steps make the ratio 1, above the limit of 0.5, so the graph builds its op as before
    // but the run reports status 7 in the low byte.
    auto bad = runner.run("Requantize_qi16_to_qu8@" + t + "B." + t + "h", {in}, out_of(t + "B", in.dims, 0, 0.01f));
    EXPECT_EQ(low_byte(bad.status), 7u);
  }
  // The crouton forms, run once: every depth block of every batch.
  {
    OpTensor in = tensor_of("ch", {2, 5, 9, 100}, 4, 0, 0.02f);
    OpTensor par = tensor_of("fi", {1, 1, 1, 3}, 0);
    par.constant = true;
    // Ratio 0.02 with offset 40 gives sh = 4, m = 10486 and T = 640. The words go into the
    // constant tensor in the order m, sh, T, and the same model then supplies the expected codes.
    const Model mp = model_params(0.02f, 1.0f, 40);
    std::memcpy(par.elements.data(), &mp.m, 4);
    std::memcpy(par.elements.data() + 4, &mp.sh, 4);
    std::memcpy(par.elements.data() + 8, &mp.T, 4);
    for (std::string t : {"c", "C"}) {
      in.tag = t + "h";
      auto r = runner.run("requantize_qi16_qu8_slice@" + t + "B." + t + "h.fi", {in, par},
                          out_of(t + "B", in.dims, 40, 1.0f));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      for (uint32_t k = 0; k < in.count(); ++k) {
        int16_t x;
        std::memcpy(&x, &in.elements[2 * k], 2);
        ASSERT_EQ(r.elements[k], model_element(x, mp)) << t << " " << k;
      }
    }
  }
  {
    // None of the three inner sizes fills its last block: 9 and 10 go just past 8, and 33 channels
    // leave a single one in the second depth block.
    OpTensor in = tensor_of("cB", {2, 9, 10, 33}, 6, 100, 0.7f);
    for (std::string t : {"c", "C"}) {
      in.tag = t + "B";
      auto r = runner.run("Requantize_qu8_to_int32@" + t + "i." + t + "B", {in}, out_of(t + "i", in.dims));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      for (uint32_t k = 0; k < in.count(); ++k) {
        int32_t got;
        std::memcpy(&got, &r.elements[4 * k], 4);
        ASSERT_EQ(got, static_cast<int32_t>(static_cast<float>(in.elements[k] - 100) * (0.7f + 1e-7f)));
      }
    }
  }
}

}  // namespace
}  // namespace requantize_opt_test
}  // namespace ops_int_test
