// The normalization kernels against references written here: batch norm with
// 64-bit products wrapped to 32 bits and floor divisions, moments as 64-bit
// sums, and the float kernels as single-precision steps in their order with
// floor(t + 0.5) taken in double precision.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "normalization_kernels.h"
#include "tests/kernels/crouton_fixture.h"

namespace kernels_test {
namespace normalization_test {
namespace {

// C++ division truncates toward zero, so one is taken off when a remainder is left and the signs
// differ: -3 / 2 gives -1, lowered here to -2, while -4 / 2 stays -2.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// Adding half the divisor before the floor sends ties toward plus infinity: v = -3, s = 1 gives
// floor(-2 / 2) = -1, and v = 3 gives 2. Zero is handled apart because s - 1 would wrap to a huge
// shift count.
int64_t shift_ref(int64_t v, unsigned s) { return s == 0 ? v : floor_div(v + (int64_t{1} << (s - 1)), int64_t{1} << s); }
int64_t wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The accumulator and the pre-shifted value wrap to 32 bits, while the Q15 product and the output
// saturate, so the steps cannot be merged or reordered. With x = 6, w = 1, b = 0, m = 0x4000, s1 =
// 1, s2 = 0: q = 6, p = floor(229376 / 65536) = 3, r = floor(4 / 2) = 2.
int64_t bn_ref(int64_t x, int64_t w, int64_t b, int64_t m, unsigned s1, unsigned s2, bool byte) {
  const int64_t a = wrap32(x * w + b);
  const int64_t q = wrap32(a * (int64_t{1} << s2));
  const int64_t p = clamp64(floor_div(2 * q * m + 32768, 65536), INT32_MIN, INT32_MAX);
  const int64_t r = shift_ref(p, s1);
  return byte ? clamp64(clamp64(r, -32768, 32767), 0, 255) : clamp64(r, 0, 65535);
}

// Parameters in the layout the kernels read, grouped by chunks of 32 channels: 64 weights per
// chunk (two per channel, for even and odd columns), 32 biases, and 32 scale words that the
// per-channel form uses.
struct BnParams {
  std::vector<int16_t> w;
  std::vector<int32_t> b;
  std::vector<uint32_t> scales;
};

// Rounds the depth up to whole chunks, so d = 45 gives 2 chunks with 128 weights, 64 biases and 64
// scale words. With extreme set, weights and biases take just the two ends of their type, which
// drives the 32-bit wraps.
BnParams bn_params(uint32_t d, uint32_t seed, bool extreme) {
  std::mt19937 rng(seed);
  const uint32_t chunks = (d + 31) / 32;
  BnParams p{std::vector<int16_t>(64 * chunks), std::vector<int32_t>(32 * chunks), std::vector<uint32_t>(32 * chunks)};
  for (auto& v : p.w) v = extreme ? (rng() & 1 ? 32767 : -32768) : int16_t(int32_t(rng() % 2001) - 1000);
  for (auto& v : p.b) v = extreme ? (rng() & 1 ? INT32_MAX : INT32_MIN) : int32_t(rng() % 2000001) - 1000000;
  // Multiplier in the high half, from 0x4000 to 0x7FFF, and a pre-shift of 0 to 3 in the low bits.
  // The common scale word mw is laid out the other way, with its multiplier in the low half.
  for (auto& v : p.scales) v = (0x4000 + rng() % 0x4000) << 16 | rng() % 4;
  return p;
}

enum class Bn { H, Pcq, B };

// Runs one kernel form on one shape and checks it against bn_ref. Pcq takes multiplier and
// pre-shift from p.scales and its final shift from s1_pcq, so mw reaches just the trace there; the
// other two forms ignore s1_pcq.
void run_bn(Bn kind, uint32_t h, uint32_t w, uint32_t d, uint32_t mw, bool extreme, uint32_t s1_pcq) {
  SCOPED_TRACE("kind " + std::to_string(int(kind)) + " " + std::to_string(h) + "x" + std::to_string(w) + "x" +
               std::to_string(d) + " mw " + std::to_string(mw) + (extreme ? " extreme" : ""));
  const uint32_t elem = kind == Bn::B ? 1 : 2;
  Crouton in(elem, 1, h, w, d, 3 + h + w + d), out(elem, 1, h, w, d, 4 + d);
  if (extreme)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < d; ++c) {
          if (elem == 2) in.set<uint16_t>(0, y, x, c, (x + c) & 1 ? 65535 : 0);
          else in.set<uint8_t>(0, y, x, c, (x + c) & 1 ? 255 : 0);
        }
  const BnParams p = bn_params(d, 7 + d, extreme);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c) {
        // A channel's two weights are chosen by column parity: channel 33 at x = 3 reads index 64
        // * 1 + 2 * 1 + 1 = 67. Biases are not paired.
        const int64_t wt = p.w[64 * (c / 32) + 2 * (c % 32) + (x & 1)], b = p.b[c];
        if (kind == Bn::B) {
          // Fields of mw: multiplier in bits 0 to 15, final shift in 16 to 23, pre-shift in 24 to
          // 31.
          out.expect<uint8_t>(0, y, x, c, uint8_t(bn_ref(in.get<uint8_t>(0, y, x, c), wt, b, mw & 0xFFFF, (mw >> 16) & 0xFF, mw >> 24, true)));
        } else if (kind == Bn::H) {
          out.expect<uint16_t>(0, y, x, c, uint16_t(bn_ref(in.get<uint16_t>(0, y, x, c), wt, b, mw & 0xFFFF, (mw >> 16) & 0xFF, mw >> 24, false)));
        } else {
          out.expect<uint16_t>(0, y, x, c, uint16_t(bn_ref(in.get<uint16_t>(0, y, x, c), wt, b, p.scales[c] >> 16, s1_pcq, p.scales[c] & 0xFF, false)));
        }
      }
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  if (kind == Bn::B) batchnorm_b_w1x1x1xd(&od, &id, 8, mw, p.w.data(), p.b.data());
  else if (kind == Bn::H) batchnorm_h_w1x1x1xd(&od, &id, mw, p.w.data(), p.b.data());
  else batchnorm_pcq_h_w1x1x1xd(&od, &id, s1_pcq, p.w.data(), p.b.data(), p.scales.data());
  EXPECT_CROUTON_OK(out, "output");
  EXPECT_CROUTON_OK(in, "input untouched");
}

TEST(BatchNorm, AllThreeFormsAgainstExactArithmetic) {
  const std::vector<std::array<uint32_t, 3>> shapes = {{8, 8, 32}, {3, 5, 45}, {11, 13, 70}, {1, 1, 1}};
  const std::vector<uint32_t> words = {0x4000 | 1u << 24, 0x5A5A | 3u << 16 | 2u << 24, 0x7FFF | 15u << 16,
                                       0x6000 | 20u << 16 | 6u << 24, 0x4321 | 0u << 16 | 0u << 24};
  for (const auto& s : shapes)
    for (uint32_t mw : words)
      for (bool extreme : {false, true}) {
        run_bn(Bn::H, s[0], s[1], s[2], mw, extreme, 0);
        run_bn(Bn::B, s[0], s[1], s[2], mw, extreme, 0);
        run_bn(Bn::Pcq, s[0], s[1], s[2], 0, extreme, (mw >> 16) & 0xFF);
      }
}

// One element through each form, worked by hand: Q15 ties round up, the
// final shift's halves round up, x w + b and the pre-shift wrap in 32 bits,
// the Q15 product saturates to 32 bits before the shift, and the output
// saturates at both ends (8-bit outputs through 16 bits first).
TEST(BatchNorm, OneElementTableOfTiesWrapsAndBothEnds) {
  struct Row {
    uint32_t x;
    int16_t w;
    int32_t b;
    uint32_t m, s1, s2;
    int64_t want16, want8;  // -1: the code does not fit that element size
  };
  // The row that wraps, traced: 65535 * 32767 + 2147483647 = 4294868992, less 2^32 is -98304;
  // halved by m it is -49152, which clamps to 0. Without the wrap it would end at 65535.
  const Row rows[] = {
      {1, 1, 0, 0x4000, 0, 0, 1, 1},                    // 0.5 rounds up in the Q15 product
      {0, 1, -1, 0x4000, 0, 0, 0, 0},                   // -0.5 rounds up to 0
      {6, 1, 0, 0x4000, 1, 0, 2, 2},                    // p = 3, 1.5 rounds up
      {10, 1, 0, 0x4000, 1, 0, 3, 3},                   // p = 5, 2.5 rounds up
      {0, 1, -7, 0x4000, 1, 0, 0, 0},                   // p = -3, -1.5 -> -1, then the low end
      {200, 1, 0, 0x4000, 0, 1, 200, 200},              // the pre-shift doubles, the product halves
      {255, 2, 0, 0x4000, 0, 0, 255, 255},
      {255, 2, 1, 0x4000, 0, 0, 256, 255},              // 255.5 -> 256: the 8-bit end
      {65535, 32767, 0, 0x7FFF, 0, 0, 65535, -1},       // the 16-bit high end
      {65535, -32768, 0, 0x7FFF, 0, 0, 0, -1},          // the low end
      {65535, 32767, INT32_MAX, 0x4000, 0, 0, 0, -1},   // x w + b wraps to -98304: 0, not 65535
      {1, 1, 0x40000000, 0x4000, 0, 2, 2, 2},           // the pre-shift wraps: (2^30 + 1) << 2 = 4
      {0, 0, INT32_MAX, 0xFFFF, 16, 0, 32768, 255},     // Q15 saturates to 2^31 - 1 before the shift
      {0, 0, INT32_MAX, 0xFFFF, 8, 0, 65535, 255},      // 8-bit: 2^23 saturates to 32767, then 255
      {0, 0, INT32_MAX, 0xFFFF, 24, 0, 128, 128},
      {0, 0, INT32_MIN, 0xFFFF, 16, 0, 0, 0},           // the negative end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("x " + std::to_string(r.x) + " w " + std::to_string(r.w) + " b " + std::to_string(r.b));
    const uint32_t mw = r.m | r.s1 << 16 | r.s2 << 24;
    std::vector<int16_t> w(64, 0);
    std::vector<int32_t> b(32, 0);
    w[0] = r.w;
    b[0] = r.b;
    // The same m and s2 repacked for the per-channel kernel, with the multiplier in the high half;
    // s1 goes in as an argument, so both 16-bit forms owe the same result.
    const std::vector<uint32_t> pcq(32, r.m << 16 | r.s2);
    // The exact model above agrees with every hand-worked row.
    if (r.want16 >= 0) {
      EXPECT_EQ(bn_ref(r.x, r.w, r.b, r.m, r.s1, r.s2, false), r.want16);
    }
    if (r.want8 >= 0) {
      EXPECT_EQ(bn_ref(r.x, r.w, r.b, r.m, r.s1, r.s2, true), r.want8);
    }
    for (uint32_t elem : {1u, 2u}) {
      const int64_t want = elem == 2 ? r.want16 : r.want8;
      if (want < 0 || (elem == 1 && r.x > 255)) continue;
      Crouton in(elem, 1, 1, 1, 1, 21), out(elem, 1, 1, 1, 1, 22);
      if (elem == 2) in.set<uint16_t>(0, 0, 0, 0, uint16_t(r.x));
      else in.set<uint8_t>(0, 0, 0, 0, uint8_t(r.x));
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      if (elem == 2) {
        batchnorm_h_w1x1x1xd(&od, &id, mw, w.data(), b.data());
        EXPECT_EQ(int64_t{out.get<uint16_t>(0, 0, 0, 0)}, want) << "scale word";
        batchnorm_pcq_h_w1x1x1xd(&od, &id, r.s1, w.data(), b.data(), pcq.data());
        EXPECT_EQ(int64_t{out.get<uint16_t>(0, 0, 0, 0)}, want) << "per channel";
      } else {
        batchnorm_b_w1x1x1xd(&od, &id, 8, mw, w.data(), b.data());
        EXPECT_EQ(int64_t{out.get<uint8_t>(0, 0, 0, 0)}, want) << "8-bit";
      }
    }
  }
}

// The pre-shift doubles x and the Q15 multiplier halves it: x = 65535 becomes 131070 and then
// 65535 again, with nothing to round and no saturation.
TEST(BatchNorm, UnitWeightIsTheIdentity) {
  // w = 1, b = 0, m = 0x4000, s2 = 1, s1 = 0.
  const uint32_t mw = 0x4000 | 1u << 24;
  for (uint32_t elem : {1u, 2u}) {
    Crouton in(elem, 1, 9, 7, 40, 12), out(elem, 1, 9, 7, 40, 13);
    std::vector<int16_t> w(128, 1);
    std::vector<int32_t> b(64, 0);
    for (uint32_t y = 0; y < 9; ++y)
      for (uint32_t x = 0; x < 7; ++x)
        for (uint32_t c = 0; c < 40; ++c) {
          if (elem == 2) out.expect<uint16_t>(0, y, x, c, in.get<uint16_t>(0, y, x, c));
          else out.expect<uint8_t>(0, y, x, c, in.get<uint8_t>(0, y, x, c));
        }
    const CroutonBatchDesc od = out.desc(), id = in.desc();
    if (elem == 2) batchnorm_h_w1x1x1xd(&od, &id, mw, w.data(), b.data());
    else batchnorm_b_w1x1x1xd(&od, &id, 8, mw, w.data(), b.data());
    EXPECT_CROUTON_OK(out, "identity, element size " << elem);
  }
}

// For each position the kernel yields the sum of the depth values and the sum of their squares,
// the latter split into low and high 32-bit words. Depths 1 to 33 cover every fill of one chunk
// and the step into a second.
TEST(LayerNormMoments, SumsAndSquaresOverDepth) {
  std::vector<uint32_t> depths;
  for (uint32_t d = 1; d <= 33; ++d) depths.push_back(d);
  depths.push_back(64);
  depths.push_back(100);
  for (uint32_t d : depths)
    for (bool all_max : {false, true}) {
      const uint32_t h = 5, w = 6, n = h * w - 3;  // the last positions are past n
      Crouton in(2, 1, h, w, d, 30 + d);
      if (all_max)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < d; ++c) in.set<uint16_t>(0, y, x, c, 65535);
      // Three arrays of h * w words lie end to end, at byte offsets 0, 120 and 240, with 64 bytes
      // behind them. Entries from n on get no expected value, so a store there shows as a
      // mismatch.
      CanaryBuffer out(3 * 4 * (h * w) + 64, 5 + d);
      int32_t* sums = reinterpret_cast<int32_t*>(out.data());
      uint32_t* lo = reinterpret_cast<uint32_t*>(out.data() + 4 * h * w);
      uint32_t* hi = reinterpret_cast<uint32_t*>(out.data() + 8 * h * w);
      for (uint32_t p = 0; p < n; ++p) {
        uint64_t s = 0, q = 0;
        for (uint32_t c = 0; c < d; ++c) {
          const uint64_t v = in.get<uint16_t>(0, p / w, p % w, c);
          s += v;
          q += v * v;
        }
        const uint32_t e[3] = {uint32_t(s), uint32_t(q), uint32_t(q >> 32)};
        // a picks the array and p the entry: a = 1, p = 2 lands at byte 4 * (30 + 2) = 128, which
        // is lo[2].
        for (uint32_t a = 0; a < 3; ++a) std::memcpy(out.expected() + 4 * (a * h * w + p), &e[a], 4);
        // 65535 squared is 4294836225, which fits in 32 bits, but twice that does not. From depth
        // 2 on the high word must be in use, so this confirms that the case exercises the carry.
        if (all_max && d >= 2) {
          EXPECT_NE(e[2], 0u) << "depth " << d;
        }
      }
      const CroutonBatchDesc id = in.desc();
      layernorm2d_reshaped_moments_h_crouton(sums, lo, hi, &id, int32_t(h), int32_t(n));
      EXPECT_MATCHES_REFERENCE(out, "depth " << d << (all_max ? " all 65535" : ""));
    }
}

// The sum is taken in double because single precision can round it up: 0.49999997f + 0.5f gives
// 1.0f, which would turn a 0 into a 1. The 64-bit integer leaves room for values such as 1e9
// before the clamp.
uint16_t round_ref(float t) { return uint16_t(clamp64(int64_t(std::floor(double(t) + 0.5)), 0, 65535)); }

// Works on the raw block layout instead of through Crouton. Each chunk of 32 channels has its own
// 2048-byte block. Lanes past the depth and rows past row_vectors / 2 get no expected value, so
// they have to stay as they were.
TEST(LayerNormNormalize, SinglePrecisionStepsPerRowAndColumnPair) {
  const SarnVector control{};
  for (int32_t depth : {1, 32, 45, 64})
    for (int32_t row_vectors : {16, 6, 2})
      for (int32_t row_step : {1, 2}) {
        const uint32_t chunks = uint32_t(depth + 31) / 32;
        std::vector<CanaryBuffer> in, out;
        for (uint32_t c = 0; c < chunks; ++c) {
          in.emplace_back(2048, 100 + c);
          out.emplace_back(2048, 200 + c);
        }
        std::vector<const uint8_t*> ip;
        std::vector<uint8_t*> op;
        for (uint32_t c = 0; c < chunks; ++c) {
          ip.push_back(in[c].data());
          op.push_back(out[c].data());
        }
        std::mt19937 rng(depth * 31 + row_vectors + row_step);
        std::uniform_real_distribution<float> um(0.f, 65535.f), ur(0.00001f, 0.01f), ug(-3.f, 3.f), ub(-100.f, 40000.f);
        std::vector<float> mean(40), rstd(40), gamma(depth), beta(depth);
        for (auto& v : mean) v = um(rng);
        for (auto& v : rstd) v = ur(rng);
        for (auto& v : gamma) v = ug(rng);
        for (auto& v : beta) v = ub(rng);
        // Statistics advance by 2 per row, one for each column pair; row step 2 skips every other
        // pair of entries.
        const uint32_t adv = row_step == 2 ? 4 : 2;
        for (uint32_t r = 0; r < uint32_t(row_vectors) / 2; ++r)
          for (uint32_t col = 0; col < 4; ++col)
            for (uint32_t ch = 0; ch < uint32_t(depth); ++ch) {
              // A row takes 256 bytes, a column pair 128, a channel 4 and a column within its pair
              // 2. Row 1, column 3, channel 33 is at 256 + 128 + 4 + 2 = 390 in the second block.
              const uint32_t off = 256 * r + 128 * (col / 2) + 4 * (ch % 32) + 2 * (col % 2);
              uint16_t x;
              std::memcpy(&x, in[ch / 32].data() + off, 2);
              const uint32_t i = adv * r + col / 2;
              const float f = float(x);
              const float g = gamma[ch] * rstd[i];
              const float t = (f - mean[i]) * g + beta[ch];
              const uint16_t e = round_ref(t);
              std::memcpy(out[ch / 32].expected() + off, &e, 2);
            }
        layernorm2d_normalize_h_crouton(op.data(), ip.data(), mean.data(), rstd.data(), gamma.data(), beta.data(),
                                        &control, depth, row_vectors, row_step);
        for (uint32_t c = 0; c < chunks; ++c)
          EXPECT_MATCHES_REFERENCE(out[c], "depth " << depth << " rows " << row_vectors << " step " << row_step << " chunk " << c);
      }
}

// The channel's factor is gamma x rstd, formed before it meets x - mean: for
// these values that order gives 23,394.5 (rounded up), the order
// (x - mean) rstd gamma 23,394.498.
TEST(LayerNormNormalize, GammaTimesRstdIsFormedFirst) {
  const uint16_t x = 12926;
  const float mean[2] = {53578.01171875f, 53578.01171875f}, rstd[2] = {0.008353372104465961f, 0.008353372104465961f};
  const float gamma = 2.363419532775879f, beta = 24197.072265625f;
  const float factor = gamma * rstd[0];
  const float t = (float(x) - mean[0]) * factor + beta;
  const float other = (float(x) - mean[0]) * rstd[0] * gamma + beta;
  // Confirm that these inputs tell the two orders apart on the host before the kernel is judged by
  // them.
  ASSERT_EQ(t, 23394.5f);
  ASSERT_LT(other, 23394.5f);
  CanaryBuffer in(2048, 1), out(2048, 2);
  std::memcpy(in.data(), &x, 2);
  const SarnVector control{};
  const uint8_t* ip = in.data();
  uint8_t* op = out.data();
  // Depth 1 and two row vectors give one row of four columns, whose two column pairs read mean[0]
  // and mean[1].
  layernorm2d_normalize_h_crouton(&op, &ip, mean, rstd, &gamma, &beta, &control, 1, 2, 1);
  uint16_t got;
  std::memcpy(&got, out.data(), 2);
  EXPECT_EQ(got, 23395);
}

TEST(LayerNormNormalize, HalvesRoundUpAndSaturate) {
  // (x - mean) gamma rstd + beta for x = 0, 1, 2, 65535 in the four columns.
  struct Case {
    float mean, beta;
    uint16_t x;
    uint16_t want;
  };
  // With gamma and rstd at 1, t is x - mean + beta: x = 2, beta = 0.5 gives 2.5, then floor(3.0) =
  // 3; x = 0, mean = 0.5 gives -0.5, then 0. 65535.5 rounds to 65536 and is clamped back.
  const std::vector<Case> cases = {{0.5f, 0.f, 0, 0},      {0.f, 0.5f, 65535, 65535}, {0.f, -0.5f, 1, 1},
                                   {0.f, 0.5f, 2, 3},      {0.f, -1.5f, 0, 0},        {0.f, -0.49f, 0, 0},
                                   {0.f, 0.49f, 0, 0},     {0.f, 1e9f, 3, 65535},     {0.f, -1e9f, 3, 0},
                                   {0.f, 0.f, 40000, 40000}};
  const SarnVector control{};
  for (const Case& c : cases) {
    CanaryBuffer in(2048, 1), out(2048, 2);
    std::memcpy(in.data(), &c.x, 2);
    std::memcpy(out.expected(), &c.want, 2);
    const uint8_t* ip = in.data();
    uint8_t* op = out.data();
    // One row vector pair, channel 0 only; the other lanes hold their canaries
    // only where depth excludes them, so compare just the first element.
    const float mean[2] = {c.mean, c.mean}, rstd[2] = {1.f, 1.f}, gamma = 1.f, beta = c.beta;
    layernorm2d_normalize_h_crouton(&op, &ip, mean, rstd, &gamma, &beta, &control, 1, 2, 1);
    uint16_t got;
    std::memcpy(&got, out.data(), 2);
    EXPECT_EQ(got, c.want) << "x " << c.x << " mean " << c.mean << " beta " << c.beta;
  }
}

TEST(InstanceNorm, ScaleAndShiftInSinglePrecision) {
  for (auto [h, w, d] : std::vector<std::array<uint32_t, 3>>{{8, 4, 32}, {5, 7, 50}, {1, 1, 1}}) {
    Crouton in(2, 1, h, w, d, 70 + d), out(2, 1, h, w, d, 71);
    std::mt19937 rng(d);
    std::uniform_real_distribution<float> us(-2.f, 2.f), ub(-1000.f, 70000.f);
    std::vector<float> scale(d), shift(d);
    for (auto& v : scale) v = us(rng);
    for (auto& v : shift) v = ub(rng);
    scale[0] = 1.f;
    shift[0] = -0.5f;  // x = 0 gives -0.5 -> 0
    // Pins the tie at channel 0. It has to precede the loop below, which reads the input to form
    // the expectations.
    in.set<uint16_t>(0, 0, 0, 0, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < d; ++c)
          out.expect<uint16_t>(0, y, x, c, round_ref(float(in.get<uint16_t>(0, y, x, c)) * scale[c] + shift[c]));
    const CroutonBatchDesc od = out.desc();
    // The input goes in as a bare block table, so the extents come from the output's descriptor
    // and both tensors need the same shape.
    instancenorm_apply_h_crouton(&od, in.table(), scale.data(), shift.data());
    EXPECT_CROUTON_OK(out, "output");
    EXPECT_CROUTON_OK(in, "input untouched");
  }
}

}  // namespace
}  // namespace normalization_test
}  // namespace kernels_test
