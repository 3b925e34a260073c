// The depthwise kernels against the fallback arithmetic written here: taps
// packed into overlapping 10-bit groups by the test, the accumulator in
// wrapping 32 bits, the signed 7-bit shift, the Q15 multiply on the 64-bit
// product and the saturated rounding add. Every entry at every origin code it
// serves; codes outside a kernel's list leave the output untouched.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "depthwise_kernels.h"
#include "layout_convert.h"
#include "tests/kernels/crouton_fixture.h"

namespace kernels_test {
namespace depthwise_test {
namespace {

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// Taps t[chunk][ky][kx][k] packed in the depthwise weight layout.
struct Weights {
  uint32_t k, chunks, groups;
  std::vector<int32_t> taps;  // ((chunk x K + ky) x K + kx) x 32 + lane
  std::vector<uint8_t> packed;

  int32_t t(uint32_t chunk, uint32_t ky, uint32_t kx, uint32_t lane) const {
    return taps[((chunk * k + ky) * k + kx) * 32 + lane];
  }
};

Weights make_weights(uint32_t k, uint32_t d, uint32_t seed) {
  Weights w{k, (d + 31) / 32, k <= 3 ? 1u : k / 2, {}, {}};
  std::mt19937 rng(seed);
  w.taps.resize(size_t(w.chunks) * k * k * 32);
  for (auto& t : w.taps) {
    const uint32_t pick = rng() % 8;
    t = pick == 0 ? -255 : pick == 1 ? 255 : int32_t(rng() % 511) - 255;
  }
  w.packed.assign(size_t(w.chunks) * k * w.groups * 128, 0);
  for (uint32_t c = 0; c < w.chunks; ++c)
    for (uint32_t ky = 0; ky < k; ++ky)
      for (uint32_t g = 0; g < w.groups; ++g)
        for (uint32_t lane = 0; lane < 32; ++lane) {
          uint8_t* e = &w.packed[128 * ((c * k + ky) * w.groups + g) + 4 * lane];
          for (uint32_t p = 0; p < 3; ++p) {
            const uint32_t kx = 2 * g + p;
            // column 2g of a later group is counted in the group before; columns
            // past the filter are 0
            if ((g >= 1 && p == 0) || kx >= k) continue;
            const uint32_t v = uint32_t(w.t(c, ky, kx, lane)) & 0x3FF;
            e[p] = uint8_t(v);
            e[3] |= uint8_t((v >> 8) << (2 * p));
          }
        }
  return w;
}

struct Params {
  std::vector<int32_t> words;  // 64 per chunk: scales, biases
};

// vector_table: every channel's shift in [0, 32) and multiplier in
// [-32767, 32767], as the table builder writes them (the kernels' vector
// requantization), the ends of both ranges among them.
Params make_params(uint32_t d, uint32_t seed, bool extreme, bool vector_table = false) {
  std::mt19937 rng(seed);
  const uint32_t chunks = (d + 31) / 32;
  Params p{std::vector<int32_t>(64 * chunks)};
  for (uint32_t c = 0; c < chunks; ++c)
    for (uint32_t k = 0; k < 32; ++k) {
      int32_t s = int32_t(rng() % 12) - 4;  // -4..7
      int32_t m = 0x4000 + int32_t(rng() % 0x4000);
      if (extreme) {
        const uint32_t pick = k % 6;
        s = pick == 0 ? 32 : pick == 1 ? -40 : pick == 2 ? 0 : pick == 3 ? 20 : pick == 4 ? -1 : 63;
        m = pick % 2 ? -32768 : 32767;
      }
      if (vector_table) {
        s = k % 8 == 0 ? 31 : k % 8 == 1 ? 0 : int32_t(rng() % 32);
        m = k % 8 == 2 ? 32767 : k % 8 == 3 ? -32767 : int32_t(rng() % 65535) - 32767;
      }
      p.words[64 * c + k] = int32_t(uint32_t(uint16_t(int16_t(m))) << 16 | (uint32_t(s) & 0x7F));
      p.words[64 * c + 32 + k] = extreme ? (k % 3 == 0 ? INT32_MAX - 100 : k % 3 == 1 ? INT32_MIN + 5 : 0)
                                         : int32_t(rng() % 200001) - 100000;
    }
  return p;
}

int64_t requant_ref(int64_t acc, int32_t word, uint32_t r, bool wide) {
  int64_t s = word & 0x7F;
  if (s >= 64) s -= 128;
  const int64_t m = int16_t(uint16_t(uint32_t(word) >> 16));
  int64_t t;
  if (s >= 32) t = 0;
  else if (s >= 0) t = int32_t(uint32_t(uint64_t(acc) << s));
  else if (s > -32) t = acc >> -s;
  else t = acc < 0 ? -1 : 0;
  int64_t p = clamp64((m * t) >> 15, INT32_MIN, INT32_MAX);
  if (r > 0) p = clamp64(p + (int64_t{1} << (r - 1)), INT32_MIN, INT32_MAX) >> r;
  return clamp64(p, 0, wide ? 65535 : 255);
}

struct Entry {
  const char* name;
  bool wide, sm2x2;
  uint32_t k, stride;
  std::vector<std::pair<uint32_t, uint32_t>> codes;  // (code passed, origin read)
  std::vector<uint32_t> refused;                        // codes that write nothing
  std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, const uint8_t*, const int32_t*, uint32_t, uint32_t)> run;
};

#define DW6(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const uint8_t* w, const int32_t* p, uint32_t r, uint32_t c) { f(o, i, w, p, r, c); }
#define DW5(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const uint8_t* w, const int32_t* p, uint32_t r, uint32_t) { f(o, i, w, p, r); }

std::vector<Entry> entries() {
  return {
      {"dwconvbbb3x3t_stride1", false, false, 3, 1, {{0, 0}, {54, 54}, {63, 63}, {9, 63}}, {}, DW6(dwconvbbb3x3t_stride1)},
      {"dwconvbbb3x3t_stride2", false, false, 3, 2, {{0, 0}, {63, 63}, {7, 7}, {56, 56}, {9, 0}}, {}, DW6(dwconvbbb3x3t_stride2)},
      {"dwconvbbb5x5t_stride1_00", false, true, 5, 1, {{0, 0}}, {}, DW5(dwconvbbb5x5t_stride1_00)},
      {"dwconvbbb5x5t_stride2_00", false, true, 5, 2, {{0, 0}}, {}, DW5(dwconvbbb5x5t_stride2_00)},
      {"dwconvbbb7x7wt_stride2_00", false, true, 7, 2, {{0, 0}},  {},
       [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const uint8_t* w, const int32_t* p, uint32_t r, uint32_t) {
         dwconvbbb7x7wt_stride2_00(o, i, w, p, r, 8);
       }},
      {"dwconvhbh3x3t_stride1", true, false, 3, 1, {{31, 31}, {0, 0}, {26, 26}, {5, 0}}, {}, DW6(dwconvhbh3x3t_stride1)},
      {"dwconvhbh3x3t_stride2", true, false, 3, 2, {{0, 0}, {31, 31}, {5, 31}}, {}, DW6(dwconvhbh3x3t_stride2)},
      {"dwconvhbh5x5t_stride1_22", true, false, 5, 1, {{26, 26}}, {}, DW5(dwconvhbh5x5t_stride1_22)},
      {"dwconvhbh5x5t_stride2", true, false, 5, 2, {{26, 26}, {31, 31}}, {0, 21, 27}, DW6(dwconvhbh5x5t_stride2)},
      {"dwconvhbh7x7t_stride2_33", true, false, 7, 2, {{21, 21}}, {}, DW5(dwconvhbh7x7t_stride2_33)},
      {"dwconvhbh2x2t_stride2", true, false, 2, 2, {{0, 0}}, {31, 1, 26}, DW6(dwconvhbh2x2t_stride2)},
  };
#undef DW5
#undef DW6
}

void run_entry(const Entry& e, uint32_t code, uint32_t origin, uint32_t h, uint32_t w, uint32_t d, bool extreme,
               uint32_t shift_word, bool vector_table = false) {
  SCOPED_TRACE(std::string(e.name) + " code " + std::to_string(code) + " " + std::to_string(h) + "x" +
               std::to_string(w) + "x" + std::to_string(d) + (extreme ? " extreme" : "") + " shift " +
               std::to_string(shift_word));
  const uint32_t elem = e.wide ? 2 : 1;
  const uint32_t r0 = e.wide ? origin / 4 : origin / 8, c0 = e.wide ? origin % 4 : origin % 8;
  Crouton in(elem, 1, h, w, d, 7 + h * w + d, r0, c0);
  if (extreme)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < d; ++c) {
          if (e.wide) in.set<uint16_t>(0, y, x, c, 65535);
          else in.set<uint8_t>(0, y, x, c, 255);
        }
  const uint32_t oh = (h - e.k) / e.stride + 1, ow = (w - e.k) / e.stride + 1;
  Crouton out(elem, 1, oh, ow, d, 9 + d);
  const Weights wt = make_weights(e.k, d, 3 + d + e.k);
  const Params pr = make_params(d, 5 + d + (vector_table ? 1000 + shift_word : 0), extreme, vector_table);
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t c = 0; c < d; ++c) {
        int64_t acc = pr.words[64 * (c / 32) + 32 + c % 32];
        for (uint32_t ky = 0; ky < e.k; ++ky)
          for (uint32_t kx = 0; kx < e.k; ++kx) {
            const uint32_t iy = y * e.stride + ky, ix = x * e.stride + kx;
            if (iy >= h || ix >= w) continue;
            const int64_t v = e.wide ? in.get<uint16_t>(0, iy, ix, c) : in.get<uint8_t>(0, iy, ix, c);
            acc = int32_t(uint32_t(uint64_t(acc + wt.t(c / 32, ky, kx, c % 32) * v)));
          }
        const int64_t v = requant_ref(acc, pr.words[64 * (c / 32) + c % 32], shift_word & 31, e.wide);
        if (e.wide) out.expect<uint16_t>(0, y, x, c, uint16_t(v));
        else out.expect<uint8_t>(0, y, x, c, uint8_t(v));
      }
  CroutonBatchDesc od = out.desc(), id = in.desc();
  // The 8-bit 5x5 and 7x7 kernels read the spatial-major 2x2 form.
  Crouton sm(1, 1, h, w, d, 1);
  CroutonBatchDesc sd = sm.desc();
  if (e.sm2x2) {
    crouton_cm_to_sm2x2(&sd, &id, 0);
    id = sd;
  }
  e.run(&od, &id, wt.packed.data(), pr.words.data(), shift_word, code);
  EXPECT_CROUTON_OK(out, "output");
  EXPECT_CROUTON_OK(in, "input untouched");
}

TEST(Depthwise, EveryEntryAndOriginAgainstTheFallbackArithmetic) {
  for (const Entry& e : entries())
    for (auto [code, origin] : e.codes)
      for (auto [h, w] : std::vector<std::pair<uint32_t, uint32_t>>{{9, 11}, {e.k, e.k}, {16, 13}})
        for (uint32_t d : {32u, 45u}) {
          run_entry(e, code, origin, h, w, d, false, 0x25);  // r = 5, other bits ignored
          run_entry(e, code, origin, h, w, d, false, 0);     // r = 0: no rounding add
        }
}

TEST(Depthwise, SaturationAtTheShiftMultiplierAndRoundingSteps) {
  // All-maximum inputs, taps of -255 and 255, biases near the 32-bit limits,
  // multipliers -32768 and 32767 with shifts 32, -40, 0, 20, -1 and 63 (-65).
  for (const Entry& e : entries())
    for (uint32_t shift : {0u, 1u, 31u}) run_entry(e, e.codes[0].first, e.codes[0].second, e.k + 3, e.k + 2, 40, true, shift);
}

TEST(Depthwise, TablesOfTheBuildersRangesAtEveryRoundingShift) {
  // Shifts 0..31 and multipliers of both signs on every lane, biases up to
  // +-100000 or at the 32-bit limits (all-maximum inputs), rounding shifts
  // 0, 1, 5 and 31; depths that end inside a group of eight channels.
  for (const Entry& e : entries())
    for (auto [code, origin] : e.codes)
      for (uint32_t d : {16u, 21u, 32u, 45u})
        for (uint32_t r : {0u, 1u, 5u, 31u}) {
          run_entry(e, code, origin, 10, 12, d, false, r, true);
          run_entry(e, code, origin, e.k + 3, e.k + 2, d, true, r, true);
        }
}

TEST(Depthwise, TapExtremesReadBack) {
  // -255: low byte 0x01, high field 3; 255: 0xFF, high field 0.
  const int32_t t0 = -255, t1 = 255;
  uint8_t e[4] = {0, 0, 0, 0};
  for (uint32_t p = 0; p < 2; ++p) {
    const uint32_t v = uint32_t(p == 0 ? t0 : t1) & 0x3FF;
    e[p] = uint8_t(v);
    e[3] |= uint8_t((v >> 8) << (2 * p));
  }
  EXPECT_EQ(e[0], 0x01);
  EXPECT_EQ((e[3] >> 0) & 3, 3);
  EXPECT_EQ(e[1], 0xFF);
  EXPECT_EQ((e[3] >> 2) & 3, 0);
  // Through a kernel: a 3x3 filter whose only nonzero taps are -255 and 255 on
  // a 3x3 input of ones gives 0 with the identity requantization.
  Crouton in(1, 1, 3, 3, 1, 2), out(1, 1, 1, 1, 1, 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x) in.set<uint8_t>(0, y, x, 0, x == 1 ? 2 : 1);
  std::vector<uint8_t> packed(3 * 128, 0);
  packed[0] = e[0];  // row 0: taps -255, 255, 0
  packed[1] = e[1];
  packed[3] = e[3];
  std::vector<int32_t> params(64, 0);
  params[0] = int32_t(0x4000u << 16 | 1);  // x 2 x 0.5
  params[32] = -200;
  out.expect<uint8_t>(0, 0, 0, 0, uint8_t(-200 - 255 * 1 + 255 * 2));
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  dwconvbbb3x3t_stride1(&od, &id, packed.data(), params.data(), 0, 0);
  EXPECT_CROUTON_OK(out, "taps -255 and 255");
}

TEST(Depthwise, CodesOutsideTheListWriteNothing) {
  for (const Entry& e : entries())
    for (uint32_t code : e.refused) {
      SCOPED_TRACE(std::string(e.name) + " code " + std::to_string(code));
      Crouton in(2, 1, 16, 16, 32, 1), out(2, 1, 5, 5, 32, 2);
      const Weights wt = make_weights(e.k, 32, 1);
      const Params pr = make_params(32, 2, false);
      const CroutonBatchDesc od = out.desc(), id = in.desc();
      e.run(&od, &id, wt.packed.data(), pr.words.data(), 3, code);
      EXPECT_CROUTON_OK(out, "untouched");
    }
}

}  // namespace
}  // namespace depthwise_test
}  // namespace kernels_test
