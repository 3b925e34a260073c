// The unit's 8-bit window loads (each result position's taps formed in one
// 32-bit sum), its 8-bit conversion four channels at a time and its clears of
// the written columns only, against the per-tap scalar loop and the 64-bit
// conversion steps they replaced, written here: row masks, starts, plain and
// above windows, channel- and spatial-major grids, both sets, short runs and
// channel counts, extreme bytes, every shift and the overflow edges of the
// 32-bit sum. Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/test_tolm.h"
#include "platform/tolm_mac.h"
#include "platform/tolm_unit.h"

namespace tolm_window_test {
namespace {

namespace mac = zp_platform::tolm_mac;

// Compares the mac kernels, and then the whole unit, with plain scalar code built on old_decode8,
// old_mac and old_convert_u8. The first two tests feed the same random data to a kernel and to its
// scalar form and require equal results. The last keeps a Model of both accumulator sets and their
// carried sums, which model_window updates alongside the unit's weight loads. Order matters there:
// activations are loaded before weights, `active` follows tolm_swap while the model is compared,
// and a set shows its carried sums only on the load after a conversion.
constexpr uint32_t kCh = 32, kOutCh = 128;

// Base 0 lets the variable hold decimal, 0x hexadecimal or leading-0 octal.
uint32_t seed_from_env(uint32_t fallback) {
  const char* s = std::getenv("ZP_FUZZ_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : fallback;
}
// Text that is no number parses as 0 and is raised to 1, so the loops run at least once.
int iterations_from_env(int fallback) {
  const char* s = std::getenv("ZP_FUZZ_ITERATIONS");
  return s ? std::max(1, std::atoi(s)) : fallback;
}

// ---- The previous forms ------------------------------------------------------

// An 8-bit block: row j, output o < 32 at byte 128 (j / 4) + 4 o + j % 4
// (signed); bytes past the run read as 0.
void old_decode8(int32_t (*w)[32], const uint8_t* src, uint32_t bytes) {
  for (uint32_t j = 0; j < kCh; ++j)
    for (uint32_t o = 0; o < 32; ++o) {
      // Four rows share a 128-byte group, interleaved byte by byte: row 5, output 3 is at 128 + 12
      // + 1 = 141. The largest offset is 1023, so bytes of a longer run are ignored.
      const uint32_t off = 128 * (j / 4) + 4 * o + j % 4;
      w[j][o] = off < bytes ? static_cast<int8_t>(src[off]) : 0;
    }
}
// Adds to ap instead of overwriting it, so calls for successive taps accumulate. Activations are
// unsigned and weights signed.
void old_mac(const int32_t (*w)[32], const uint8_t* x, uint32_t n, int64_t* ap) {
  for (uint32_t o = 0; o < 32; ++o) {
    int64_t s = 0;
    for (uint32_t j = 0; j < n; ++j) s += int64_t{x[j]} * w[j][o];
    ap[o] += s;
  }
}
// Only the low 32 bits of acc count, but the bias is added in 64 bits and does not wrap. With acc
// 100, bias 0, shift 24 and m 0: 100 << 24 >> 20 = 1600, times 1024 = 1638400, >> 14 = 100. The
// steps floor separately, so merging them could change results. The left shift and the product go
// through uint64_t because shifting a negative signed value may be undefined.
int64_t old_convert_u8(int64_t acc, int32_t bias, uint32_t w) {
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  const int64_t r = (w & (1u << 22)) ? 8192 : 0;
  int64_t v = static_cast<int64_t>(static_cast<int32_t>(acc)) + bias;
  v = static_cast<int64_t>(static_cast<uint64_t>(v) << x);
  v = static_cast<int64_t>(static_cast<uint64_t>(v >> 20) * (1024 + m));
  v = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(r)) >> 14;
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// ---- Draws -------------------------------------------------------------------

uint8_t act_byte(std::mt19937& rng, uint32_t fill) {
  if (fill == 1) return rng() % 8 ? 255 : 0;  // the largest products
  if (fill == 2) return rng() % 3 ? 0 : uint8_t(rng());
  return uint8_t(rng());
}
uint8_t wt_byte(std::mt19937& rng, uint32_t fill) {
  // As signed weights these are -128, 127, -1, 1 and 0.
  static const uint8_t kEdges[] = {0x80, 0x7F, 0xFF, 0x01, 0x00};
  return fill == 1 ? kEdges[rng() % 5] : uint8_t(rng());
}
// Magnitudes stop at 2^62, which leaves room to add a window's products without signed overflow.
// Two such values can still reach 2^63, so callers that add a pair must do it unsigned.
int64_t edge64(std::mt19937& rng) {
  static const int64_t kEdges[] = {0,         1,          -1,         INT32_MAX, INT32_MIN,     int64_t{1} << 31,
                                   UINT32_MAX, int64_t{1} << 32, int64_t{1} << 62, -(int64_t{1} << 62), 4095, 4096};
  switch (rng() % 4) {
    case 0: return kEdges[rng() % 12];
    case 1: return int64_t(int32_t(rng()));
    case 2: return int64_t((uint64_t{rng()} << 30) ^ rng()) * (rng() % 2 ? 1 : -1);  // up to 2^62
    default: return int64_t(rng() % 20001) - 10000;
  }
}
int32_t edge32(std::mt19937& rng) {
  static const int32_t kEdges[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30), 1000, -1000};
  return rng() % 3 ? int32_t(rng()) : kEdges[rng() % 9];
}

TEST(TolmWindow, TapBlocksAndPositionSumsEqualThePerTapLoop) {
  std::mt19937 rng(seed_from_env(117117u));
  const int iterations = iterations_from_env(300);
  static mac::Tap8 taps[64];
  static int32_t ref[64][kCh][32];
  std::vector<uint8_t> src(1100);
  // Lengths on both sides of a four-row group (128) and of a whole block (1024); 1025 checks that
  // the extra byte is ignored.
  static const uint32_t kLengths[] = {1, 2, 3, 4, 127, 128, 129, 512, 1000, 1023, 1024, 1025};
  for (int it = 0; it < iterations; ++it) {
    // The full 64 taps and 32 channels are forced at regular intervals, since they give the
    // largest sums: 64 * 32 * 255 * 128 = 66,846,720 in magnitude.
    const uint32_t fill = it % 3, count = it % 7 == 0 ? 64 : 1 + rng() % 64, n = it % 5 == 0 ? 32 : 1 + rng() % 32;
    for (uint32_t t = 0; t < count; ++t) {
      const uint32_t bytes = rng() % 2 ? kLengths[rng() % 12] : 1 + rng() % 1100;
      // Refills the whole buffer, not just the run, so a decoder that reads past `bytes` meets
      // random data instead of zeros and fails the comparison.
      for (auto& b : src) b = wt_byte(rng, fill);
      mac::decode_tap8(taps[t], src.data(), bytes);
      old_decode8(ref[t], src.data(), bytes);
      for (uint32_t i = 0; i < kCh / 2; ++i)
        for (uint32_t o = 0; o < 32; ++o)
          for (uint32_t h = 0; h < 2; ++h)
            ASSERT_EQ(taps[t].pw[i][o][h], ref[t][2 * i + h][o]) << "bytes " << bytes << " row " << 2 * i + h;
    }
    // Grid positions hold zero past the loaded channels.
    static uint8_t x8[64][kCh];
    static uint32_t xp[64][kCh / 2];
    for (uint32_t t = 0; t < count; ++t)
      for (uint32_t j = 0; j < kCh; ++j) x8[t][j] = j < n ? act_byte(rng, fill) : 0;
    // Puts two neighbouring channels in one word, the even one in the low half, to match the row
    // pairs of Tap8::pw.
    mac::expand_pairs(&x8[0][0], &xp[0][0], count);
    for (uint32_t t = 0; t < count; ++t)
      for (uint32_t i = 0; i < kCh / 2; ++i) ASSERT_EQ(xp[t][i], x8[t][2 * i] | uint32_t{x8[t][2 * i + 1]} << 16);
    const mac::Tap8* w[64];
    const uint32_t* x[64];
    for (uint32_t t = 0; t < count; ++t) w[t] = &taps[t], x[t] = xp[t];
    int64_t got[32], want[32];
    // Both sides start from the same nonzero sums, which shows that window_add adds to its target.
    for (uint32_t o = 0; o < 32; ++o) got[o] = want[o] = edge64(rng);
    // Channels are passed as pairs, rounded up. For n = 5 that is 3 pairs, and the sixth channel
    // adds nothing because x8 is zero from n on.
    mac::window_add(w, x, count, (n + 1) / 2, got);
    for (uint32_t t = 0; t < count; ++t) old_mac(ref[t], x8[t], n, want);
    for (uint32_t o = 0; o < 32; ++o)
      ASSERT_EQ(got[o], want[o]) << "iteration " << it << " taps " << count << " n " << n << " output " << o;
  }
}

TEST(TolmWindow, ConversionRowsEqualTheSixtyFourBitStepsOverEveryShift) {
  std::mt19937 rng(seed_from_env(117117u) + 1);
  const int iterations = iterations_from_env(300);
  // The 32 lanes of a row take 32 different shifts, so a single row covers them all; successive
  // rows move each shift to another lane.
  for (int it = 0; it < 20 * iterations; ++it) {
    int32_t bias[32];
    uint32_t words[32];
    alignas(16) int64_t a0[32], a1[32];
    for (uint32_t k = 0; k < 32; ++k) {
      // Every shift in turn, random codes and rounding.
      const uint32_t x = (it + k) % 32;
      words[k] = (rng() & ~(31u << 10)) | x << 10;
      if (rng() % 4 == 0) words[k] &= ~1023u;
      bias[k] = edge32(rng);
      a0[k] = edge64(rng);
      a1[k] = rng() % 4 ? edge64(rng) : 0;
    }
    mac::U8Scales sc;
    mac::prepare_u8(sc, bias, words);
    uint8_t got[32];
    mac::convert_u8_row(sc, a0, a1, got);
    for (uint32_t k = 0; k < 32; ++k) {
      // Added unsigned because two edge values of 2^62 would overflow int64_t.
      const int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(a0[k]) + static_cast<uint64_t>(a1[k]));
      ASSERT_EQ(int64_t{got[k]}, old_convert_u8(sum, bias[k], words[k]))
          << "acc " << a0[k] << " + " << a1[k] << " bias " << bias[k] << " word " << std::hex << words[k];
    }
  }
}

// ---- Whole window loads through the unit ----------------------------------------

uint32_t pext6(uint32_t v, uint32_t m) {
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (m >> b & 1) out |= (v >> b & 1) << k++;
  return out;
}
// Inverse of pext6: spreads the low bits of v over the set bits of m, so 5 with m = 56 gives 40. A
// row spread over the mask and a column spread over its complement can be ORed into one position.
uint32_t pdep6(uint32_t v, uint32_t m) {
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (m >> b & 1) out |= (v >> k++ & 1) << b;
  return out;
}
// Turns a channel-major offset into a spatial-major one by rotating the low seven bits: position
// bits 5-6 move to the bottom and the channel moves up by two. Offset 37 (position 1, channel 5)
// becomes 5 * 4 + 1 = 21. Higher bits stay.
uint32_t smc(uint32_t v) { return ((v >> 5) & 3) | ((v << 2) & 0x7C) | (v & ~0x7Fu); }
uint32_t A(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

struct Model {
  // carry holds sums whose output column falls past the tile's right edge, stored at the column
  // they take in the next tile.
  int64_t acc[2][64][kOutCh], carry[2][64][kOutCh];
};

// A filter window (tolm_unit.h) latched from `mem` and its 8-bit taps, into
// set s of the model.
struct Window {
  // mask picks the position bits that form the row; the rest form the column. p0 and ch0 are the
  // start position and channel, n the channels loaded, dist the bytes from the first tile to the
  // second.
  uint32_t mask, p0, ch0, n, dist;
  bool sm, above;
  // Indexed by tile, position and channel, with channel ch0 moved to index 0 and zeros from n on.
  uint8_t grid[2][64][kCh];
};

void model_window(Model& m, uint32_t s, const Window& W, const uint8_t* wts, uint32_t bytes) {
  // Mask 56 gives 8 rows by 8 columns with column mask 7.
  const uint32_t th = 1u << __builtin_popcount(W.mask), tw = 64 / th, cm = ~W.mask & 63;
  const uint32_t r0 = pext6(W.p0, W.mask), c0 = pext6(W.p0, cm), step = W.sm ? 2 : 1;
  // For mask 56 and p0 = 18, r0 and c0 are both 2: a plain channel-major window has 3 * 3 = 9
  // taps, one with `above` has 6 * 3 = 18. The run is split evenly and any remainder dropped;
  // fewer bytes than taps make B zero, and nothing is added.
  const uint32_t nr = W.above ? th - r0 : r0 + 1, nc = c0 / step + 1, B = bytes / (nr * nc);
  const uint32_t row0 = W.above ? r0 : 0;
  static int32_t w[kCh][32];
  for (uint32_t k = 0; B && k < nr; ++k)
    for (uint32_t jj = 0; jj < nc; ++jj) {
      old_decode8(w, wts + size_t(k * nc + jj) * B, B);
      for (uint32_t r = 0; r < th; ++r) {
        const uint32_t rr = r + row0 + k;
        if (rr >= 2 * th) continue;
        for (uint32_t cc = 0; cc < tw; ++cc) {
          // An input column feeds the output column step * jj to its right. With 8 columns, cc = 7
          // and jj = 2 at step 1 give c = 9, which lands in carry column 1.
          const uint32_t c = cc + step * jj;
          const uint32_t rp = pdep6(r, W.mask);
          int64_t* d = c < tw ? m.acc[s][rp | pdep6(c, cm)] : m.carry[s][rp | pdep6(c - tw, cm)];
          old_mac(w, W.grid[rr / th][pdep6(rr % th, W.mask) | pdep6(cc, cm)], W.n, d);
        }
      }
    }
}

TEST(TolmWindow, WindowLoadsConversionsAndClearsEqualTheModel) {
  std::mt19937 rng(seed_from_env(117117u) + 2);
  const int iterations = iterations_from_env(300) / 3 + 1;
  // Tiles: the window's three (distance 0, 1 or 2 tiles), a zero tile, an output tile.
  uint8_t* mem = static_cast<uint8_t*>(std::aligned_alloc(2048, 5 * 2048));
  uint8_t* zero = mem + 3 * 2048;
  uint8_t* out = mem + 4 * 2048;
  std::memset(zero, 0, 2048);
  // Room for the largest draw, 64 taps of 1100 bytes.
  std::vector<uint8_t> wts(64 * 1100), zw(1024, 0);
  alignas(16) static uint32_t bank[2][64];
  static Model m;
  zp_platform::tolm_reset();
  for (int it = 0; it < iterations; ++it) {
    tolm_clear();
    std::memset(&m, 0, sizeof m);
    uint32_t active = 0;
    const uint32_t fill = it % 3;
    // Without a swap the second load adds to the first one's sums; with one it fills the other
    // set.
    for (uint32_t load = 0; load < 2; ++load) {
      if (load == 1 && rng() % 2) {
        tolm_swap();
        active ^= 1;
      }
      Window W;
      W.mask = it % 4 == 0 ? 56 : rng() % 64;
      W.p0 = rng() % 64;
      W.sm = rng() % 3 == 0;
      W.above = rng() % 3 == 0;
      W.ch0 = rng() % 4 ? 0 : rng() % 32;
      const uint32_t want_n = rng() % 2 ? 31 : rng() % 32;
      // A run that would pass channel 31 is cut there, while the range word still carries the
      // uncut want_n.
      W.n = std::min(want_n + 1, kCh - W.ch0);
      W.dist = 2048 * (rng() % 3);
      for (size_t i = 0; i < 3 * 2048; ++i) mem[i] = act_byte(rng, fill);
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t q = 0; q < 64; ++q)
          for (uint32_t j = 0; j < kCh; ++j) {
            const uint32_t cmo = 32 * q + W.ch0 + j;
            W.grid[h][q][j] = j < W.n ? mem[h * W.dist + (W.sm ? smc(cmo) : cmo)] : 0;
          }
      // Both words keep the channel field in bits 0-4 and the position field in bits 5-10. The
      // tile distance is a multiple of 2048, so it can be ORed in above them, and smc rearranges
      // both words alike.
      const uint32_t start = 32 * W.p0 + W.ch0, range = 32 * W.mask | want_n;
      const uint32_t form = (W.sm ? TOLM_ACT_SM : TOLM_ACT_CM) | TOLM_ACT_WINDOW | (W.above ? TOLM_ACT_ABOVE : 0);
      tolm_act_load(A(mem) + (W.sm ? smc(start) : start), W.dist | (W.sm ? smc(range) : range), form);
      const uint32_t th = 1u << __builtin_popcount(W.mask), r0 = pext6(W.p0, W.mask), c0 = pext6(W.p0, ~W.mask & 63);
      // Must match nr * nc in model_window, or `per` would not be the bytes each tap gets.
      const uint32_t taps = (W.above ? th - r0 : r0 + 1) * (c0 / (W.sm ? 2 : 1) + 1);
      // Whole blocks, short ones, and runs shorter than a byte a tap.
      const uint32_t per = rng() % 3 == 0 ? 1 + rng() % 1100 : rng() % 2 ? 1024 : 1 + rng() % 1024;
      const uint32_t bytes = rng() % 16 == 0 ? 1 + rng() % taps : taps * per;
      for (size_t i = 0; i < std::min<size_t>(bytes, wts.size()); ++i) wts[i] = wt_byte(rng, fill);
      ASSERT_LE(bytes, wts.size());
      tolm_wt_load(A(wts.data()), bytes - 1, TOLM_WT_8);
      model_window(m, active, W, wts.data(), bytes);
      // Checks all 128 outputs although the model adds to the first 32 only, so a stray write to
      // the others shows.
      for (uint32_t p = 0; p < 64; ++p)
        for (uint32_t o = 0; o < kOutCh; ++o)
          ASSERT_EQ(zp_platform::tolm_acc(p, o), m.acc[active][p][o])
              << "iteration " << it << " load " << load << " mask " << W.mask << " p0 " << W.p0 << " sm " << W.sm
              << " above " << W.above << " n " << W.n << " bytes " << bytes << " position " << p << " output " << o;
    }
    // Every fourth run clears with the carried sums still in place.
    if (it % 4 != 3) {
      // Two passes of chunk 0 over both sets' sums: a plain one, then one that
      // keeps the larger value or adds with saturation, each from its own bank.
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t k = 0; k < 32; ++k) {
          const uint32_t x = rng() % 32;
          bank[b][k] = (rng() & ~(31u << 10)) | x << 10;
          bank[b][32 + k] = uint32_t(rng() % 2 ? int32_t(rng() % 200001) - 100000 : edge32(rng));
        }
      tolm_bias_load(A(bank[0]));
      // The bank is 16-byte aligned, which leaves the low address bit free to mark the second
      // load; pass 1 is then checked against bank[1].
      tolm_bias_load(A(bank[1]) | 1);
      const uint32_t second = rng() % 2 ? TOLM_CV_ACCUM : TOLM_CV_ADD;
      uint8_t first[64][kCh];
      for (uint32_t pass = 0; pass < 2; ++pass) {
        tolm_convert(pass << 12, TOLM_CV_U8 | (pass ? second : 0));
        tolm_cvt_store(A(out), 32 * 56, TOLM_CS_CM);
        for (uint32_t p = 0; p < 64; ++p)
          for (uint32_t k = 0; k < kCh; ++k) {
            // One conversion covers both sets, so the expected input is their sum whichever set is
            // active.
            const int64_t sum = m.acc[0][p][k] + m.acc[1][p][k];
            int64_t v = old_convert_u8(sum, int32_t(bank[pass][32 + k]), bank[pass][k]);
            if (pass == 1)
              v = second == TOLM_CV_ADD ? std::min<int64_t>(first[p][k] + v, 255) : std::max<int64_t>(first[p][k], v);
            // Kept because the second pass combines with the stored bytes of the first.
            if (pass == 0) first[p][k] = uint8_t(v);
            ASSERT_EQ(int64_t{out[32 * p + k]}, v)
                << "iteration " << it << " pass " << pass << " position " << p << " channel " << k;
          }
      }
      // Each drained set starts from its carried sums.
      for (uint32_t s = 0; s < 2; ++s) {
        // Zero activations and zero weights add nothing, so the sums seen after this load are the
        // carried ones alone.
        tolm_act_load(A(zero), 32 * 56 | 31, TOLM_ACT_CM);
        tolm_wt_load(A(zw.data()), 1023, TOLM_WT_8);
        for (uint32_t p = 0; p < 64; ++p)
          for (uint32_t o = 0; o < kOutCh; ++o)
            ASSERT_EQ(zp_platform::tolm_acc(p, o), m.carry[active][p][o])
                << "iteration " << it << " carried, set " << active << " position " << p << " output " << o;
        tolm_swap();
        active ^= 1;
      }
    }
    // A clear leaves both sets and their carried sums at zero.
    tolm_clear();
    for (uint32_t s = 0; s < 2; ++s) {
      // Two swaps visit both sets and end on the starting one.
      tolm_swap();
      for (uint32_t p = 0; p < 64; ++p)
        for (uint32_t o = 0; o < kOutCh; ++o) ASSERT_EQ(zp_platform::tolm_acc(p, o), 0) << "cleared, set " << s;
      tolm_act_load(A(zero), 32 * 56 | 31, TOLM_ACT_CM);
      tolm_convert(0, TOLM_CV_U8);  // drained: the next load starts from the carried sums
      tolm_wt_load(A(zw.data()), 1023, TOLM_WT_8);
      for (uint32_t p = 0; p < 64; ++p)
        for (uint32_t o = 0; o < kOutCh; ++o) ASSERT_EQ(zp_platform::tolm_acc(p, o), 0) << "cleared carry, set " << s;
    }
  }
  std::free(mem);
  zp_platform::tolm_reset();
}

}  // namespace
}  // namespace tolm_window_test
