// The fixed-point layer normalization's column kernels on SSE lanes against
// their former element loops (kept here as the model), bit for bit: random
// and boundary codes, words and shifts, both saturations of every clamp, and
// rounding ties of the 16-bit form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ops/norm/layernorm_lanes.h"

namespace {

using trisk::ops_int::ln16_normalize_codes_lanes;
using trisk::ops_int::ln16_normalize_pair_lanes;
using trisk::ops_int::ln16_pair_takes_lanes;
using trisk::ops_int::ln16_normalize_slot_lanes;
using trisk::ops_int::ln8_normalize_column_lanes;

// The 8-bit column as the normalize computed it before the lanes.
void model8(uint8_t const* q, uint32_t a_word, uint32_t m_word, uint32_t e_word, int16_t const* g, int32_t const* beta,
            uint8_t* y) {
  const int32_t A = static_cast<int16_t>(a_word & 0xFFFFu);
  const int32_t M = static_cast<int32_t>(m_word & 0xFFFFu);
  const int32_t e = static_cast<int32_t>(e_word);
  int32_t p[32];
  for (unsigned k = 0; k < 32; ++k) p[k] = int32_t{static_cast<int16_t>(64 * int32_t{q[k]} + A)} * g[k];
  if (e >= 32) {
    for (unsigned k = 0; k < 32; ++k) p[k] = 0;
  } else if (e > 0) {
    for (unsigned k = 0; k < 32; ++k) p[k] = static_cast<int32_t>(static_cast<uint32_t>(p[k]) << e);
  } else if (e < 0) {
    const int r = e <= -31 ? 31 : -e;
    for (unsigned k = 0; k < 32; ++k) p[k] >>= r;
  }
  for (unsigned k = 0; k < 32; ++k) {
    const uint32_t lo = static_cast<uint32_t>(p[k]) & 0xFFFFu;
    const int32_t hi = p[k] >> 16;
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(hi) * static_cast<uint32_t>(M) +
                                     ((lo * static_cast<uint32_t>(M)) >> 16));
    v = v > INT32_MAX - 32 ? INT32_MAX : v + 32;
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(beta[k]) + static_cast<uint32_t>(v >> 6));
    y[k] = static_cast<uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
  }
}

// The 16-bit column as the normalize computed it before the lanes.
void model16(uint16_t const* q, int32_t A, uint32_t M, int32_t e, int16_t const* g, int32_t const* b, uint16_t* z) {
  const int sh = static_cast<int>(std::clamp<int64_t>(int64_t{30} - e, 0, 63));
  const int32_t m = static_cast<int32_t>(M & 0xFFFFu);
  for (unsigned ch = 0; ch < 32; ++ch) {
    const int64_t xs = int64_t{32768} * q[ch] + A;
    const int32_t x = xs > INT32_MAX ? INT32_MAX : xs < INT32_MIN ? INT32_MIN : static_cast<int32_t>(xs);
    const int64_t P = int64_t{x} * (int32_t{g[2 * ch]} * m);
    int64_t y = ((P >> sh) + 1) >> 1;
    y = y > INT32_MAX ? INT32_MAX : y < INT32_MIN ? INT32_MIN : y;
    const int64_t v = y + b[ch];
    z[ch] = static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
  }
}

// Words at and around the ends of their ranges, or random bits.
uint32_t pick(std::mt19937& rng, std::vector<uint32_t> const& edges) {
  return rng() % 3 == 0 ? edges[rng() % edges.size()] : static_cast<uint32_t>(rng());
}

const std::vector<uint32_t> kWordEdges = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u,
                                          0xFFFFFFFFu, 0xFFFF8000u, 64, 255, 256};
const std::vector<uint32_t> kShiftEdges = {0, 1, 2, 15, 16, 29, 30, 31, 32, 33, 62, 63, 64, 0x7FFFFFFF,
                                           0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, static_cast<uint32_t>(-30),
                                           static_cast<uint32_t>(-31), static_cast<uint32_t>(-32),
                                           static_cast<uint32_t>(-33), static_cast<uint32_t>(-40)};

TEST(LayernormLanes, EightBitColumnsEqualTheElementLoop) {
  std::mt19937 rng(117);
  const std::vector<uint32_t> code_edges = {0, 1, 127, 128, 254, 255};
  long saturated_low = 0, saturated_high = 0, inside = 0;
  for (int it = 0; it < 200000; ++it) {
    uint8_t q[32], want[32], got[32];
    int16_t g[32];
    int32_t beta[32];
    const int mode = it % 4;  // 1 and 2: small products, so results land inside 0..255
    for (unsigned k = 0; k < 32; ++k) {
      q[k] = static_cast<uint8_t>(rng() % 2 ? code_edges[rng() % code_edges.size()] : rng());
      g[k] = static_cast<int16_t>(mode ? static_cast<int32_t>(rng() % 65) - 32 : static_cast<int32_t>(pick(rng, kWordEdges)));
      beta[k] = mode ? static_cast<int32_t>(rng() % 600) - 170 : static_cast<int32_t>(pick(rng, kWordEdges));
    }
    const uint32_t a = mode ? static_cast<uint32_t>(-64 * static_cast<int32_t>(rng() % 256)) : pick(rng, kWordEdges);
    const uint32_t m = mode ? rng() % 4096 : pick(rng, kWordEdges);
    const uint32_t e = mode == 1 ? rng() % 8 : mode == 2 ? static_cast<uint32_t>(-static_cast<int32_t>(rng() % 8))
                                                         : pick(rng, kShiftEdges);
    model8(q, a, m, e, g, beta, want);
    ln8_normalize_column_lanes(q, a, m, e, g, beta, got);
    for (unsigned k = 0; k < 32; ++k) {
      ASSERT_EQ(want[k], got[k]) << "case " << it << " channel " << k << " q " << int(q[k]) << " A " << a << " M "
                                 << m << " e " << static_cast<int32_t>(e) << " g " << g[k] << " beta " << beta[k];
      (want[k] == 0 ? saturated_low : want[k] == 255 ? saturated_high : inside)++;
    }
  }
  // Both ends and the inside were reached.
  EXPECT_GT(saturated_low, 10000);
  EXPECT_GT(saturated_high, 10000);
  EXPECT_GT(inside, 10000);
}

TEST(LayernormLanes, SixteenBitColumnsEqualTheElementLoop) {
  std::mt19937 rng(1170);
  const std::vector<uint32_t> code_edges = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  long saturated_low = 0, saturated_high = 0, inside = 0, ties = 0;
  // 64 paired gamma halfwords, read from offset 0 or 1 (the column's parity);
  // exactly 64 + parity long, so that a read past g[62] would be seen.
  for (int it = 0; it < 200000; ++it) {
    const unsigned parity = it % 2;
    std::vector<int16_t> gbuf(63 + parity);
    uint16_t q[32], want[32], got[32];
    int32_t b[32];
    const int mode = (it / 2) % 4;  // 1: mid-range outputs; 2: tiny products (ties)
    for (auto& v : gbuf)
      v = static_cast<int16_t>(mode == 2 ? static_cast<int32_t>(rng() % 7) - 3
                               : mode == 1 ? static_cast<int32_t>(rng() % 2001) - 1000
                                           : static_cast<int32_t>(pick(rng, kWordEdges)));
    for (unsigned k = 0; k < 32; ++k) {
      q[k] = static_cast<uint16_t>(rng() % 2 ? code_edges[rng() % code_edges.size()] : rng());
      b[k] = mode ? static_cast<int32_t>(rng() % 70000) - 2000 : static_cast<int32_t>(pick(rng, kWordEdges));
    }
    const int32_t A = mode ? -static_cast<int32_t>(rng() % 0x7FFF8001u) : static_cast<int32_t>(pick(rng, kWordEdges));
    const uint32_t M = mode == 2 ? rng() % 4 : mode == 1 ? rng() % 65536 : pick(rng, kWordEdges);
    const int32_t e = mode == 2 ? 30 - static_cast<int32_t>(rng() % 5)
                      : mode == 1 ? static_cast<int32_t>(rng() % 40) - 30
                                  : static_cast<int32_t>(pick(rng, kShiftEdges));
    int16_t const* g = gbuf.data() + parity;
    model16(q, A, M, e, g, b, want);
    ln16_normalize_codes_lanes(q, A, M, e, g, b, got);
    // The same codes in a crouton slot: every 4 bytes, the other column's
    // halfwords between them, the buffer ending with the 32nd code.
    std::vector<uint8_t> slot(126);
    for (auto& v : slot) v = static_cast<uint8_t>(rng());
    for (unsigned k = 0; k < 32; ++k) std::memcpy(slot.data() + 4 * k, &q[k], 2);
    uint16_t got_slot[32];
    ln16_normalize_slot_lanes(slot.data(), A, M, e, g, b, got_slot);
    for (unsigned k = 0; k < 32; ++k) ASSERT_EQ(want[k], got_slot[k]) << "slot, case " << it << " channel " << k;
    const int sh = static_cast<int>(std::clamp<int64_t>(int64_t{30} - e, 0, 63));
    for (unsigned k = 0; k < 32; ++k) {
      ASSERT_EQ(want[k], got[k]) << "case " << it << " channel " << k << " q " << q[k] << " A " << A << " M " << M
                                 << " e " << e << " g " << g[2 * k] << " b " << b[k];
      (want[k] == 0 ? saturated_low : want[k] == 65535 ? saturated_high : inside)++;
      // A tie: the product's bits below the rounding position are exactly a half.
      const int64_t xs = std::clamp<int64_t>(int64_t{32768} * q[k] + A, INT32_MIN, INT32_MAX);
      const int64_t P = xs * (int32_t{g[2 * k]} * static_cast<int32_t>(M & 0xFFFF));
      if (P != 0 && sh < 62 && ((P >> sh) & 1) && (P & ((int64_t{1} << sh) - 1)) == 0) ++ties;
    }
  }
  EXPECT_GT(saturated_low, 10000);
  EXPECT_GT(saturated_high, 10000);
  EXPECT_GT(inside, 10000);
  EXPECT_GT(ties, 1000);
}

// Both columns of a crouton column pair at once, where the shortcut holds (sh
// >= 31, |b| < 2^30), against the element loop of each column: slots of
// exactly 128 bytes, gamma of exactly 64 halfwords, tails of the b range.
TEST(LayernormLanes, SixteenBitColumnPairsEqualTheElementLoop) {
  std::mt19937 rng(1171);
  const std::vector<uint32_t> code_edges = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  const std::vector<int32_t> b_edges = {-(1 << 30) + 1, (1 << 30) - 1, -65536, -65535, 0, 1, 65535, 65536, -1};
  long saturated_low = 0, saturated_high = 0, inside = 0, ties = 0;
  for (int it = 0; it < 100000; ++it) {
    // 1: mid-range outputs; 2: products of powers of two, where halves (ties)
    // below sh = 31 and 32 are common.
    const int mode = it % 4;
    std::vector<int16_t> g(64);
    std::vector<uint8_t> slot(128), got(128);
    for (auto& v : g)
      v = static_cast<int16_t>(mode == 2 ? static_cast<int32_t>(rng() % 5) - 2
                               : mode == 1 ? static_cast<int32_t>(rng() % 2001) - 1000
                                           : static_cast<int32_t>(pick(rng, kWordEdges)));
    uint16_t q[2][32];
    int32_t b[32];
    for (unsigned k = 0; k < 32; ++k) {
      for (auto& col : q) col[k] = static_cast<uint16_t>(rng() % 2 ? code_edges[rng() % code_edges.size()] : rng());
      b[k] = mode ? static_cast<int32_t>(rng() % 70000) - 2000
             : rng() % 2 ? b_edges[rng() % b_edges.size()]
                         : static_cast<int32_t>(rng() % (1u << 31)) - (1 << 30) + 1;
      std::memcpy(slot.data() + 4 * k, &q[0][k], 2);
      std::memcpy(slot.data() + 4 * k + 2, &q[1][k], 2);
    }
    int32_t A[2], e[2];
    uint32_t M[2];
    for (unsigned p = 0; p < 2; ++p) {
      A[p] = mode == 2 ? -static_cast<int32_t>(rng() % 8) * (1 << 17)
             : mode    ? -static_cast<int32_t>(rng() % 0x7FFF8001u)
                       : static_cast<int32_t>(pick(rng, kWordEdges));
      M[p] = mode == 2 ? 1u << (14 + rng() % 2) : mode == 1 ? rng() % 65536 : pick(rng, kWordEdges);
      const int32_t sh_edges[] = {-1, -2, -3, -31, -32, -33, -34, -40, INT32_MIN};
      e[p] = mode == 2 ? -1 - static_cast<int32_t>(rng() % 2)
             : mode == 1 ? -1 - static_cast<int32_t>(rng() % 20)
                         : sh_edges[rng() % 9];
    }
    ASSERT_TRUE(ln16_pair_takes_lanes(e[0], e[1], true));
    ln16_normalize_pair_lanes(slot.data(), got.data(), A[0], M[0], e[0], A[1], M[1], e[1], g.data(), b);
    for (unsigned p = 0; p < 2; ++p) {
      uint16_t want[32];
      model16(q[p], A[p], M[p], e[p], g.data() + p, b, want);
      const int sh = static_cast<int>(std::clamp<int64_t>(int64_t{30} - e[p], 0, 63));
      for (unsigned k = 0; k < 32; ++k) {
        uint16_t z;
        std::memcpy(&z, got.data() + 4 * k + 2 * p, 2);
        ASSERT_EQ(want[k], z) << "case " << it << " column " << p << " channel " << k << " q " << q[p][k] << " A "
                              << A[p] << " M " << M[p] << " e " << e[p] << " g " << g[2 * k + p] << " b " << b[k];
        (want[k] == 0 ? saturated_low : want[k] == 65535 ? saturated_high : inside)++;
        const int64_t xs = std::clamp<int64_t>(int64_t{32768} * q[p][k] + A[p], INT32_MIN, INT32_MAX);
        const int64_t P = xs * (int32_t{g[2 * k + p]} * static_cast<int32_t>(M[p] & 0xFFFF));
        if (P != 0 && sh < 62 && ((P >> sh) & 1) && (P & ((int64_t{1} << sh) - 1)) == 0) ++ties;
      }
    }
  }
  EXPECT_GT(saturated_low, 10000);
  EXPECT_GT(saturated_high, 10000);
  EXPECT_GT(inside, 10000);
  EXPECT_GT(ties, 1000);
  // Outside the shortcut: a shift below 31 or a wide b.
  EXPECT_FALSE(ln16_pair_takes_lanes(0, -1, true));
  EXPECT_FALSE(ln16_pair_takes_lanes(-1, 5, true));
  EXPECT_FALSE(ln16_pair_takes_lanes(-1, -1, false));
}

}  // namespace

namespace layernorm_lanes_rounding {

// y = sat32(floor(P / 2^(sh+1) + 1/2)) (ties up), exactly: on the i386 image a
// long double holds every int64 and the sum's <= 62 bits; then the int32
// clamps of y + b and the code clamp.
uint16_t exact16(uint16_t q, int32_t A, uint32_t M, int32_t e, int16_t g, int32_t b) {
  const int64_t x = std::clamp<int64_t>(int64_t{32768} * q + A, INT32_MIN, INT32_MAX);
  const int64_t P = x * (int64_t{g} * static_cast<int64_t>(M & 0xFFFF));
  const int sh = static_cast<int>(std::clamp<int64_t>(int64_t{30} - e, 0, 63));
  const long double r = std::floor(std::ldexp(static_cast<long double>(P), -(sh + 1)) + 0.5L);
  const int64_t y = r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : static_cast<int64_t>(r);
  const int64_t v = std::clamp<int64_t>(y + b, INT32_MIN, INT32_MAX);
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

struct Case {
  uint16_t q;
  int32_t A;
  uint32_t M;
  int32_t e;
  int16_t g;
  int32_t b;
  uint16_t want;  // worked by hand, beside the model
};

// The rounding step at its ties (P an odd multiple of 2^sh, both signs) and
// the int32 ends of x, y and y + b at the layer norm's limits.
TEST(LayernormLanes, SixteenBitRoundingAndSaturationTable) {
  static_assert(sizeof(long double) > sizeof(double), "the model needs the 64-bit mantissa");
  const Case cases[] = {
      {1, 0, 1u << 15, 0, 1, 0, 1},               // P = 2^30, sh 30: 1/2 rounds up to 1
      {1, 0, 1u << 15, 0, -1, 5, 5},              // -1/2 rounds up to 0
      {3, 0, 1u << 15, 0, 1, 0, 2},               // 3/2 -> 2
      {3, 0, 1u << 15, 0, -1, 10, 9},             // -3/2 -> -1
      {32768, 0, 1u << 15, -15, 1, 0, 1},         // P = 2^45 at sh 45: 1/2 -> 1
      {2, 0, 1u << 15, -1, 1, 7, 8},              // P = 2^31 at sh 31: 1/2 -> 1
      {2, 0, 1u << 15, -1, -1, 7, 7},             // -1/2 -> 0
      {1, 0, 1u << 15, -1, 1, 7, 7},              // a quarter -> 0
      {65535, INT32_MAX, 0xFFFF, 30, 32767, 0, 65535},        // x and y at INT32_MAX
      {65535, INT32_MAX, 0xFFFF, 30, 32767, INT32_MIN, 0},    // sat32(y) + b = -1: 0, not 65535
      {65535, INT32_MAX, 0xFFFF, 30, 32767, 1, 65535},        // y + b saturates, does not wrap
      {0, INT32_MIN, 0xFFFF, 30, 32767, INT32_MAX, 0},        // y = INT32_MIN, + INT32_MAX = -1
      {0, INT32_MIN, 0xFFFF, 30, 32767, 0, 0},
      {0, INT32_MIN, 0xFFFF, 30, -32768, 0, 65535},           // y = INT32_MAX (positive P)
      {0, INT32_MIN, 0xFFFF, -33, -32768, 300, 300},          // sh 63: y = 0
      {0, INT32_MIN, 0xFFFF, -32, -32768, 300, 300},          // sh 62: P = 2^62 - 2^46, y = 0
      {0, INT32_MIN, 0xFFFF, -31, -32768, 300, 301},          // sh 61: 1.5 - 2^-16 -> 1
  };
  for (Case const& c : cases) {
    const uint16_t model = exact16(c.q, c.A, c.M, c.e, c.g, c.b);
    EXPECT_EQ(model, c.want) << "q " << c.q << " e " << c.e << " b " << c.b;
    std::vector<int16_t> g(64, c.g);
    uint16_t q[32], z[32];
    int32_t b[32];
    for (unsigned k = 0; k < 32; ++k) q[k] = c.q, b[k] = c.b;
    ln16_normalize_codes_lanes(q, c.A, c.M, c.e, g.data(), b, z);
    EXPECT_EQ(z[0], model) << "q " << c.q << " A " << c.A << " M " << c.M << " e " << c.e << " g " << c.g << " b " << c.b;
    if (ln16_pair_takes_lanes(c.e, c.e, c.b > -(1 << 30) && c.b < (1 << 30))) {
      uint8_t slot[128], out[128];
      for (unsigned k = 0; k < 64; ++k) std::memcpy(slot + 2 * k, &c.q, 2);
      ln16_normalize_pair_lanes(slot, out, c.A, c.M, c.e, c.A, c.M, c.e, g.data(), b);
      uint16_t even, odd;
      std::memcpy(&even, out + 124, 2);
      std::memcpy(&odd, out + 126, 2);
      EXPECT_EQ(even, model);
      EXPECT_EQ(odd, model);
    }
  }
}

}  // namespace layernorm_lanes_rounding
