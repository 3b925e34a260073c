// The 8-bit crouton softmax row with its exponentials from a table made per
// call, against its former form computing each one (kept here as the model,
// with its reciprocal and output steps): random and tie-heavy bytes, depths
// with partial chunks, folds from small to large, every row pair of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/include/softmax.h"

namespace kernels_test {
namespace softmax_b_table_test {
namespace {

namespace model {

constexpr uint16_t kC2[4] = {4300, 5119, 6087, 7230};
constexpr uint16_t kC1[4] = {22652, 21816, 19857, 16404};
constexpr uint16_t kC0[4] = {32769, 32876, 33371, 34675};

int64_t shift_by(int64_t v, int32_t s) {
  return s >= 0 ? (s > 63 ? (v < 0 ? -1 : 0) : v >> s) : static_cast<int64_t>(static_cast<uint64_t>(v) << (-s > 63 ? 63 : -s));
}
int32_t sat16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }

uint32_t exp_e3(uint32_t t, int32_t s_k) {
  const int64_t n = std::min<int64_t>(15, shift_by(t, s_k));
  const uint32_t frac = s_k <= 0 ? 0 : s_k >= 16 ? (t >> (s_k - 16)) & 0xFFFF : (t << (16 - s_k)) & 0xFFFF;
  const uint32_t g = 65535 - frac;
  const uint32_t s = g >> 14;
  const int32_t acc = sat16((int64_t{kC2[s]} * g + int64_t{kC1[s]} * 32768) >> 16);
  const int32_t e = sat16((int64_t{acc} * g + int64_t{kC0[s]} * 32768) >> 16);
  return static_cast<uint32_t>(e) >> n;
}

struct Reciprocal {
  bool empty;
  int32_t y;
  int32_t shift;
};

Reciprocal reciprocal(uint32_t S, int32_t M, int32_t s_o, int32_t d) {
  if (S == 0) return {true, 0, 0};
  int64_t sum = S, m = M;
  int32_t c;
  if (s_o > 19 && d <= 4096) {
    sum <<= 4;
    m = (int64_t{M} >> (s_o - 16)) << 4;
    c = 7;
  } else {
    c = 31 - s_o;
  }
  const uint32_t sp = static_cast<uint32_t>((sum * m) >> 16);
  if (sp == 0) return {true, 0, 0};
  const int32_t e_s = 15 - __builtin_clz(sp);
  int64_t y = 32768;
  const int64_t two = int64_t{1} << (16 + e_s);
  for (int i = 0; i < 5; ++i) y += shift_by((((two - ((int64_t{sp} * y) >> 16)) * y) >> 16), e_s);
  return {false, static_cast<int32_t>(y), e_s + c};
}

uint8_t out_b(uint32_t e, Reciprocal const& r) {
  if (r.empty) return 0;
  const int64_t x = (int64_t{e} * r.y) >> 16;
  const int64_t v = (shift_by(x, std::min(r.shift, 15)) + 1) >> 1;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Row pair v of one column block: 8 positions, each over d channels.
void row(std::vector<std::vector<uint8_t>>& out, std::vector<std::vector<uint8_t>> const& in, int32_t m8, int32_t s_k,
         int32_t M, int32_t s_o, int32_t d, uint32_t v) {
  const uint32_t chunks = (uint32_t(d) + 31) / 32;
  for (uint32_t c = 0; c < 8; ++c) {
    const uint32_t at = 128 * v + 32 * c;
    uint32_t mx = 0;
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t l = 0; l < std::min<uint32_t>(32, uint32_t(d) - 32 * k); ++l) mx = std::max<uint32_t>(mx, in[k][at + l]);
    std::vector<uint32_t> e(32 * chunks, 0);
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t l = 0; l < std::min<uint32_t>(32, uint32_t(d) - 32 * k); ++l)
        e[32 * k + l] = exp_e3(((mx - in[k][at + l]) * uint32_t(m8)) & 0xFFFF, s_k);
    uint32_t S = 0;
    for (uint32_t x : e) S += x;
    const Reciprocal r = reciprocal(S, M, s_o, d);
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t l = 0; l < 32; ++l) out[k][at + l] = out_b(e[32 * k + l], r);
  }
}

}  // namespace model

// The table the rows take their exponentials from, entry for entry against
// the element form: every shift from below 1 to past 15 (the lanes' range
// and the scalar fallback on both sides), multipliers at the 16-bit wrap and
// random ones.
TEST(SoftmaxBTable, ExponentTableEqualsTheElementFormAtEveryShift) {
  std::mt19937 rng(4242);
  std::vector<int32_t> ms = {0, 1, 2, 77, 128, 255, 256, 4097, 32768, 65535, 65536, -1, INT32_MIN, INT32_MAX};
  for (int i = 0; i < 24; ++i) ms.push_back(static_cast<int32_t>(rng()));
  uint16_t table[256];
  for (int32_t s_k = -3; s_k <= 20; ++s_k)
    for (int32_t m8 : ms) {
      sarn::softmax_b_e3_table(table, m8, s_k);
      for (uint32_t t = 0; t < 256; ++t)
        ASSERT_EQ(table[t], model::exp_e3((t * static_cast<uint32_t>(m8)) & 0xFFFF, s_k))
            << "distance " << t << " m8 " << m8 << " s_k " << s_k;
    }
}

TEST(SoftmaxBTable, RowsEqualTheFormerForm) {
  std::mt19937 rng(1176);
  struct Words {
    int32_t m8, s_k, M, s_o;
  } const words[] = {{77, 6, 0x7FFF, 23}, {255, 8, 0x4000, 16}, {1, 0, 0x5555, 20}, {3000, 12, 0x6000, 25},
                     {40000, 17, 0x7000, 19}, {12, 3, 0x4001, 30}};
  for (int32_t d : {1, 5, 31, 32, 33, 64, 100, 256, 768})
    for (auto const& w : words)
      for (bool ties : {false, true}) {
        const uint32_t chunks = (uint32_t(d) + 31) / 32;
        std::vector<std::vector<uint8_t>> in(chunks, std::vector<uint8_t>(2048)), got(in), want(in);
        for (auto& b : in)
          for (auto& x : b) x = uint8_t(ties ? (rng() % 2) * 255 : rng());
        for (uint32_t k = 0; k < chunks; ++k) std::fill(got[k].begin(), got[k].end(), 0xA5), want[k] = got[k];
        std::vector<const uint8_t*> ip(chunks);
        std::vector<uint8_t*> op(chunks);
        for (uint32_t k = 0; k < chunks; ++k) ip[k] = in[k].data(), op[k] = got[k].data();
        std::vector<uint8_t> scratch(512 * chunks);
        for (uint32_t v = 0; v < 16; v += 2) {
          softmax_b_approx_crouton_v79(op.data(), ip.data(), w.m8, w.s_k, w.M, w.s_o, d, int32_t(v), scratch.data());
          model::row(want, in, w.m8, w.s_k, w.M, w.s_o, d, v);
        }
        for (uint32_t k = 0; k < chunks; ++k) ASSERT_EQ(got[k], want[k]) << "d " << d << " m8 " << w.m8 << " chunk " << k;
      }
}

// The output step on lanes (y >= 0, 0 <= sh <= 15) at both ends of its clamp
// and between, and the rounding halves: rows against the same former form,
// counting outputs of 0, of 255 and between.
TEST(SoftmaxBTable, OutputLanesReachBothClampsLikeTheFormerForm) {
  std::mt19937 rng(1178);
  long zeros = 0, tops = 0, between = 0;
  struct Words {
    int32_t m8, s_k, M, s_o;
  } const words[] = {{77, 6, 0x7FFF, 23}, {77, 6, 0x7FFF, 30}, {5, 2, 0x7FFF, 31}, {200, 8, 0x4000, 26},
                     {1, 0, 0x4000, 20}, {77, 6, 0x7FFF, 16}};
  for (int32_t d : {32, 33, 96})
    for (auto const& w : words)
      for (int fill = 0; fill < 3; ++fill) {
        const uint32_t chunks = (uint32_t(d) + 31) / 32;
        std::vector<std::vector<uint8_t>> in(chunks, std::vector<uint8_t>(2048)), got(in), want(in);
        for (auto& b : in)
          for (auto& x : b) x = uint8_t(fill == 0 ? rng() : fill == 1 ? 250 + rng() % 6 : (rng() % 8 == 0) * 255);
        for (uint32_t k = 0; k < chunks; ++k) std::fill(got[k].begin(), got[k].end(), 0xA5), want[k] = got[k];
        std::vector<const uint8_t*> ip(chunks);
        std::vector<uint8_t*> op(chunks);
        for (uint32_t k = 0; k < chunks; ++k) ip[k] = in[k].data(), op[k] = got[k].data();
        std::vector<uint8_t> scratch(512 * chunks);
        for (uint32_t v = 0; v < 16; v += 2) {
          softmax_b_approx_crouton_v79(op.data(), ip.data(), w.m8, w.s_k, w.M, w.s_o, d, int32_t(v), scratch.data());
          model::row(want, in, w.m8, w.s_k, w.M, w.s_o, d, v);
        }
        for (uint32_t k = 0; k < chunks; ++k) {
          ASSERT_EQ(got[k], want[k]) << "d " << d << " s_o " << w.s_o << " fill " << fill << " chunk " << k;
          for (uint8_t x : want[k]) {
            if (x == 0xA5) continue;  // the fill of bytes no row writes (or an output of 165)
            (x == 0 ? zeros : x == 255 ? tops : between)++;
          }
        }
      }
  EXPECT_GT(zeros, 1000);
  EXPECT_GT(tops, 1000);
  EXPECT_GT(between, 1000);
}

}  // namespace
}  // namespace softmax_b_table_test
}  // namespace kernels_test
