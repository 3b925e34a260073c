// The unit's blocked multiply-accumulate against the scalar loop it replaced,
// kept here as the reference model: every weight form, run lengths with tails,
// channel counts 1-32, extreme bytes (the largest sums), and whole loads
// through the unit over every row mask, start position and channel field.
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

namespace tolm_mac_test {
namespace {

// Sixteen-bit and narrower forms all fit this table: the widest form, the deep 4X2 one, fills 128
// outputs.
constexpr uint32_t kCh = 32, kOutCh = 128;

// ---- The previous model loop, verbatim in substance ----------------------

struct Weights {
  // Indexed by input row, then output. A decode writes only the first `outs` columns, so the later
  // ones keep values from an earlier form and must not be read.
  int32_t w[kCh][kOutCh];
  uint32_t outs;
};

// Expands a packed run into one signed integer per row and output. Deep forms split the run at
// bytes / 2 and decode each part from its own start; with 5 bytes the parts hold 2 and 3, so the
// odd byte goes to the second.
void old_decode(Weights& W, const uint8_t* src, uint32_t bytes, uint32_t kind) {
  // A byte past its part counts as weight zero, which is what lets a run of any length be decoded
  // without reading beyond it.
  auto byte = [&](uint32_t base, uint32_t limit, uint32_t off) -> int32_t {
    return off < limit ? static_cast<int8_t>(src[base + off]) : 0;
  };
  // Moves the chosen nibble to the top of a byte so that the arithmetic shift back extends its
  // sign: 0x8F gives -1 for the low nibble and -8 for the high one.
  auto nib = [](int32_t b, bool high) { return static_cast<int32_t>(static_cast<int8_t>((high ? b >> 4 : b) << 4)) >> 4; };
  const uint32_t half = bytes / 2;
  switch (kind) {
    case TOLM_WT_8:
    case TOLM_WT_8_DEEP: {
      const bool deep = kind == TOLM_WT_8_DEEP;
      W.outs = deep ? 64 : 32;
      for (uint32_t j = 0; j < kCh; ++j)
        for (uint32_t o = 0; o < 32; ++o) {
          // Four rows share a 128-byte block, with four bytes side by side for each output. Row 5,
          // output 3 is byte 128 + 12 + 1 = 141.
          const uint32_t off = 128 * (j / 4) + 4 * o + j % 4;
          if (deep) {
            W.w[j][o] = byte(0, half, off);
            W.w[j][o + 32] = byte(half, bytes - half, off);
          } else {
            W.w[j][o] = byte(0, bytes, off);
          }
        }
      break;
    }
    case TOLM_WT_4:
    case TOLM_WT_4_DEEP: {
      const bool deep = kind == TOLM_WT_4_DEEP;
      W.outs = deep ? 64 : 32;
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          // Two groups of four rows share a block here, the even group in the low nibbles and the
          // odd one in the high. Row 5, output 3 is the high nibble of byte 13.
          const uint32_t off = 128 * (g / 2) + 4 * o + j % 4;
          if (deep) {
            W.w[j][o] = nib(byte(0, half, off), g & 1);
            W.w[j][o + 32] = nib(byte(half, bytes - half, off), g & 1);
          } else {
            W.w[j][o] = nib(byte(0, bytes, off), g & 1);
          }
        }
      }
      break;
    }
    case TOLM_WT_4X2:
    case TOLM_WT_4X2_DEEP: {
      const bool deep = kind == TOLM_WT_4X2_DEEP;
      W.outs = deep ? 128 : 64;
      for (uint32_t j = 0; j < kCh; ++j)
        for (uint32_t o = 0; o < 32; ++o) {
          // The block layout is that of the 8-bit form, but the two nibbles belong to two outputs
          // 32 apart instead of to two row groups.
          const uint32_t off = 128 * (j / 4) + 4 * o + j % 4;
          const int32_t b0 = deep ? byte(0, half, off) : byte(0, bytes, off);
          W.w[j][o] = nib(b0, false);
          W.w[j][o + 32] = nib(b0, true);
          if (deep) {
            const int32_t b1 = byte(half, bytes - half, off);
            W.w[j][o + 64] = nib(b1, false);
            W.w[j][o + 96] = nib(b1, true);
          }
        }
      break;
    }
    case TOLM_WT_2:
    case TOLM_WT_2_DEEP: {
      const bool deep = kind == TOLM_WT_2_DEEP;
      W.outs = deep ? 64 : 32;
      // Sign-extends the two-bit field q, so the values run from -2 to 1; a field of binary 10
      // becomes -128 in the byte and -2 after the shift.
      auto crumb = [](int32_t b, uint32_t q) { return static_cast<int32_t>(static_cast<int8_t>(((b >> (2 * q)) & 3) << 6)) >> 6; };
      for (uint32_t j = 0; j < kCh; ++j) {
        const uint32_t g = j / 4;
        for (uint32_t o = 0; o < 32; ++o) {
          const uint32_t off = 128 * (g / 4) + 4 * o + j % 4;
          if (deep) {
            W.w[j][o] = crumb(byte(0, half, off), g % 4);
            W.w[j][o + 32] = crumb(byte(half, bytes - half, off), g % 4);
          } else {
            W.w[j][o] = crumb(byte(0, bytes, off), g % 4);
          }
        }
      }
      break;
    }
    case TOLM_WT_16: {
      W.outs = 16;
      for (uint32_t j = 0; j < kCh; ++j)
        for (uint32_t o = 0; o < 16; ++o) {
          // Each output takes eight bytes, four low ones and then the four high ones. Both halves
          // are signed, so high 0x01 with low 0xFF is 256 - 1 = 255, not 511.
          const uint32_t off = 128 * (j / 4) + 8 * o + j % 4;
          W.w[j][o] = 256 * byte(0, bytes, off + 4) + byte(0, bytes, off);
        }
      break;
    }
    default:
      // With no outputs, old_mac leaves the accumulators as they are, so the stale table does not
      // matter.
      W.outs = 0;
      break;
  }
}

// Sums the run in 32 bits and widens only at the end. That cannot overflow for n up to 32: the
// largest weight magnitude is 256 x 128 + 128 = 32,896, and 32 x 255 x 32,896 is about 268
// million.
void old_mac(const Weights& W, const uint8_t* x, uint32_t n, int64_t* ap) {
  int32_t part[kOutCh] = {};
  for (uint32_t j = 0; j < n; ++j) {
    if (x[j] == 0) continue;
    for (uint32_t o = 0; o < W.outs; ++o) part[o] += x[j] * W.w[j][o];
  }
  for (uint32_t o = 0; o < W.outs; ++o) ap[o] += part[o];
}

// ---------------------------------------------------------------------------

enum class Fill { Random, Extreme, Sparse };

// The weight flag matters only for the extreme fill, where activations are unsigned and weights
// signed and so have different worst cases.
uint8_t draw(std::mt19937& rng, Fill f, bool weight) {
  switch (f) {
    case Fill::Extreme: {
      // The largest products: 255 x -128 and 255 x 127 (and nibble/crumb extremes).
      static const uint8_t wv[] = {0x80, 0x7F, 0x88, 0x77, 0xAA, 0x55, 0xFF, 0x00};
      // Activations are 255 seven times in eight, with a zero now and then. Among the weights,
      // 0x88 and 0x77 are -8 and 7 in both nibbles, and 0xAA and 0x55 are -2 and 1 in all four
      // crumbs.
      return weight ? wv[rng() % 8] : (rng() % 8 ? 255 : 0);
    }
    case Fill::Sparse: return rng() % 3 ? 0 : uint8_t(rng());
    default: return uint8_t(rng());
  }
}

// The order matters: the load tests below draw from the first nine entries only, so a new
// decodable form belongs before the last two, and their modulus has to grow with it.
const uint32_t kKinds[] = {TOLM_WT_8, TOLM_WT_8_DEEP, TOLM_WT_4,  TOLM_WT_4_DEEP, TOLM_WT_4X2, TOLM_WT_4X2_DEEP,
                           TOLM_WT_2, TOLM_WT_2_DEEP, TOLM_WT_16, TOLM_WT_F16 + 1, TOLM_WT_KIND};

TEST(TolmMac, BlockLoopEqualsTheScalarLoopOverFormsTailsAndExtremes) {
  const char* s = std::getenv("ZP_TOLM_MAC_SEED");
  // The fixed default makes a run repeatable, and the environment variable replaces it. The other
  // tests add a different offset to the same variable, so one value gives each its own sequence.
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) : 20261230u);
  const uint32_t lengths[] = {1, 2, 3, 64, 127, 128, 129, 511, 512, 1000, 1023, 1024, 1025, 2047, 2048, 4096};
  std::vector<uint8_t> src(4096 + 64);
  // Both tables live through all the forms, so a decode has to hold up over whatever the previous
  // form left behind.
  static zp_platform::tolm_mac::Block blk;
  static Weights ref;
  for (uint32_t kind : kKinds)
    for (Fill f : {Fill::Random, Fill::Extreme, Fill::Sparse})
      for (int trial = 0; trial < 24; ++trial) {
        // The first 16 trials walk the listed lengths, which sit on and beside block and half
        // boundaries; the last eight take any length from 1 to 4,096.
        const uint32_t bytes = trial < 16 ? lengths[trial] : 1 + rng() % 4096;
        for (auto& b : src) b = draw(rng, f, true);
        zp_platform::tolm_mac::decode(blk, src.data(), bytes, kind);
        old_decode(ref, src.data(), bytes, kind);
        ASSERT_EQ(blk.outs, ref.outs) << "kind " << kind;
        // The step is 1, 2 or 3 by trial, so a third of the trials try every channel count and the
        // others a spread of them.
        for (uint32_t n = 1; n <= 32; n += (trial % 3) + 1) {
          uint8_t x[kCh];
          for (auto& v : x) v = draw(rng, f, false);
          int64_t got[kOutCh], want[kOutCh];
          // Outputs past the form's count get a start value too, so a write beyond `outs` shows up
          // as a difference.
          for (uint32_t o = 0; o < kOutCh; ++o) {
            // Running sums near the 64-bit range, and small ones.
            const int64_t start = (o % 3 == 0) ? (int64_t(rng()) << 30) * ((o & 8) ? -1 : 1) : int64_t(rng() % 1000);
            got[o] = want[o] = start;
          }
          zp_platform::tolm_mac::mac_add(blk, x, n, got);
          old_mac(ref, x, n, want);
          for (uint32_t o = 0; o < kOutCh; ++o)
            ASSERT_EQ(got[o], want[o]) << "kind " << kind << " bytes " << bytes << " n " << n << " output " << o;
        }
      }
}

// ---- The 8-bit conversion against the 64-bit steps it replaced ------------

int64_t old_sat(int64_t v, int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }
// The scale word holds a 10-bit fraction m, a 5-bit shift x and a rounding flag in bit 22. The
// factor is 2^(x - 24) x (1 + m / 1024), so x = 24 with m = 0 keeps the value. The flag adds 8192,
// half of the final 14-bit shift.
int64_t old_convert_u8(int64_t acc, int32_t bias, uint32_t w) {
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  const int64_t r = (w & (1u << 22)) ? 8192 : 0;
  // The accumulator wraps to 32 bits first, but the bias is added in 64, so INT32_MAX plus
  // INT32_MAX does not wrap.
  int64_t v = static_cast<int64_t>(static_cast<int32_t>(acc)) + bias;
  v = static_cast<int64_t>(static_cast<uint64_t>(v) << x);
  v = static_cast<int64_t>(static_cast<uint64_t>(v >> 20) * (1024 + m));
  return old_sat(static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(r)) >> 14, 255);
}

TEST(TolmMac, EightBitConversionEqualsTheSixtyFourBitStepsOverEveryShiftAndEdge) {
  const char* s = std::getenv("ZP_TOLM_MAC_SEED");
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) + 2 : 118118u);
  // The entries beyond 32 bits pin the wrap: 2^31 must act as INT32_MIN, 2^32 and 2^62 as 0, and
  // 2^32 - 1 as -1.
  const int64_t accs[] = {0, 1, -1, 2, 4095, 4096, 1 << 20, (1 << 20) - 1, INT32_MAX, INT32_MIN, int64_t{1} << 31,
                          int64_t{1} << 32, (int64_t{1} << 32) - 1, int64_t{1} << 62, -(int64_t{1} << 62), 255,
                          1 << 12, 1 << 19, 1 << 21};
  const int32_t biases[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1000, -1000, 1 << 30};
  // Only the shift field is fixed; the remaining bits are random, so bits outside the three fields
  // must have no effect on the result.
  auto word = [&](uint32_t x) { return (rng() & ~(31u << 10)) | x << 10; };
  for (uint32_t x = 0; x < 32; ++x) {
    for (int64_t a : accs)
      for (int32_t b : biases)
        for (uint32_t m : {0u, 1u, 1023u, 512u}) {
          const uint32_t w = (word(x) & ~1023u) | m;
          ASSERT_EQ(int64_t(zp_platform::tolm_mac::convert_u8(a, b, w)), old_convert_u8(a, b, w))
              << a << " " << b << " " << std::hex << w;
          // Repeats the case with the rounding flag flipped, so both settings are covered whatever
          // the random word held.
          ASSERT_EQ(int64_t(zp_platform::tolm_mac::convert_u8(a, b, w ^ (1u << 22))), old_convert_u8(a, b, w ^ (1u << 22)));
        }
    for (int i = 0; i < 20000; ++i) {
      // Sums around the saturation threshold of this shift, and anywhere.
      const int64_t a = i % 2 ? int64_t(int32_t(rng())) : int64_t(rng() % (int64_t{1} << (i % 33)));
      const int32_t b = i % 3 ? int32_t(rng() % 2001) - 1000 : int32_t(rng());
      const uint32_t w = word(x);
      ASSERT_EQ(int64_t(zp_platform::tolm_mac::convert_u8(a, b, w)), old_convert_u8(a, b, w))
          << a << " " << b << " " << std::hex << w;
    }
  }
}

// ---- Whole loads through the unit ------------------------------------------

uint32_t pext6(uint32_t v, uint32_t m) {
  // Packs the bits of v that m selects into the low end, in order. With mask 56 (binary 111000),
  // position 44 has row 5, and the inverted mask gives column 4.
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (m >> b & 1) out |= (v >> b & 1) << k++;
  return out;
}
// The inverse of pext6: low bits of v go out to the places m selects, and bits beyond the mask's
// count are dropped. Row 5 under mask 56 becomes 40.
uint32_t pdep6(uint32_t v, uint32_t m) {
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (m >> b & 1) out |= (v >> k++ & 1) << b;
  return out;
}
uint32_t A(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Plain channel-major loads (tolm_unit.h): window position (r, c) reads tile
// position (r + r0, (c + c0) mod tw), rows past th from the tile `dist` on;
// rebased loads read the whole window from there.
TEST(TolmMac, UnitLoadsEqualTheScalarModelOverRowMasksStartsAndChannelFields) {
  const char* s = std::getenv("ZP_TOLM_MAC_SEED");
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) + 1 : 20261231u);
  // The 2,048-byte alignment leaves the low 11 address bits free for the start position and
  // channel. The farthest tile read starts at 4,096, so loads stay within the first three.
  uint8_t* mem = static_cast<uint8_t*>(std::aligned_alloc(2048, 4 * 2048));
  std::vector<uint8_t> w(4096);
  static Weights ref;
  zp_platform::tolm_reset();
  for (int trial = 0; trial < 400; ++trial) {
    const Fill f = trial % 3 == 0 ? Fill::Extreme : Fill::Random;
    for (size_t i = 0; i < 4 * 2048; ++i) mem[i] = draw(rng, f, false);
    for (auto& b : w) b = draw(rng, f, true);
    // Each mask bit doubles the rows and halves the columns: mask 56 is an 8 x 8 tile, mask 0 a
    // single row of 64.
    const uint32_t mask = rng() % 64, th = 1u << __builtin_popcount(mask), tw = 64 / th;
    const uint32_t ch0 = rng() % 32, want_n = rng() % 32;
    const uint32_t p0 = rng() % 64, r0 = pext6(p0, mask), c0 = pext6(p0, ~mask & 63);
    const uint32_t dist = 2048 * (rng() % 3), rebase = rng() % 4 == 0 ? TOLM_ACT_REBASE : 0;
    const uint32_t kind = kKinds[rng() % 9], bytes = 1 + rng() % 4096;
    // A run stops at the last channel: start 30 with eight channels asked for reads just two, and
    // these pair with weight rows 0 and 1.
    const uint32_t n = std::min(want_n + 1, kCh - ch0);
    tolm_clear();
    // The fields do not overlap: the count less one takes bits 0-4, the row mask bits 5-10, and
    // the distance, a multiple of 2,048, the bits above.
    tolm_act_load(A(mem) + 32 * p0 + ch0, dist | 32 * mask | want_n, TOLM_ACT_CM | rebase);
    tolm_wt_load(A(w.data()), bytes - 1, kind);
    old_decode(ref, w.data(), bytes, kind);
    for (uint32_t p = 0; p < 64; ++p) {
      uint32_t r = pext6(p, mask) + r0;
      const uint32_t c = (pext6(p, ~mask & 63) + c0) % tw;
      const uint8_t* t = mem;
      if (rebase) {
        t += dist;
        r %= th;
      } else if (r >= th) {
        // One subtraction is enough, as position and start row are each at most th - 1.
        t += dist;
        r -= th;
      }
      const uint8_t* x = t + 32 * (pdep6(r, mask) | pdep6(c, ~mask & 63)) + ch0;
      int64_t want[kOutCh] = {};
      old_mac(ref, x, n, want);
      for (uint32_t o = 0; o < kOutCh; ++o)
        ASSERT_EQ(zp_platform::tolm_acc(p, o), want[o])
            << "trial " << trial << " mask " << mask << " p0 " << p0 << " ch0 " << ch0 << " n " << n << " kind "
            << kind << " position " << p << " output " << o;
    }
  }
  std::free(mem);
  zp_platform::tolm_reset();
}

// Sequences of plain and window loads, conversions, retained stores, clears
// and swaps against a model of both sets and their carried sums written here
// from tolm_unit.h (8-bit channel-major forms): every accumulator of the
// active set after every step.
TEST(TolmMac, SequencesOfLoadsDrainsAndCarriesEqualTheModel) {
  const char* s = std::getenv("ZP_TOLM_MAC_SEED");
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) + 3 : 20261232u);
  uint8_t* mem = static_cast<uint8_t*>(std::aligned_alloc(2048, 4 * 2048));
  std::vector<uint8_t> w(4 * 4096);
  static Weights ref;
  static int64_t acc[2][64][kOutCh], carry[2][64][kOutCh];
  for (int run = 0; run < 6; ++run) {
    zp_platform::tolm_reset();
    std::memset(acc, 0, sizeof acc);
    std::memset(carry, 0, sizeof carry);
    bool drained[2] = {false, false};
    uint32_t active = 0;
    // The latched activations: plain (per window position) or a window grid.
    uint8_t act[64][kCh] = {}, grid[2][64][kCh] = {};
    bool win = false;
    uint32_t n = 32, mask = 56, r0 = 0, c0 = 0;
    for (size_t i = 0; i < 4 * 2048; ++i) mem[i] = uint8_t(rng());
    for (int step = 0; step < 300; ++step) {
      const uint32_t op = rng() % 10;
      if (op < 3) {  // activation load: plain or window
        win = rng() % 2;
        mask = rng() % 64;
        const uint32_t th = 1u << __builtin_popcount(mask), tw = 64 / th;
        n = 1 + rng() % 32;
        const uint32_t p0 = rng() % 64;
        r0 = pext6(p0, mask);
        c0 = pext6(p0, ~mask & 63);
        const uint32_t dist = 2048 * (rng() % 3);
        tolm_act_load(A(mem) + 32 * p0, dist | 32 * mask | (n - 1), win ? TOLM_ACT_WINDOW : TOLM_ACT_CM);
        // Channels past the count are latched as zero. Index 0 is the tile at the address and
        // index 1 the one `dist` on, which is the same tile when dist is 0.
        for (uint32_t h = 0; h < 2; ++h)
          for (uint32_t q = 0; q < 64; ++q)
            for (uint32_t j = 0; j < kCh; ++j) grid[h][q][j] = j < n ? mem[h * dist + 32 * q + j] : 0;
        for (uint32_t p = 0; p < 64; ++p) {
          uint32_t r = pext6(p, mask) + r0, h = 0;
          const uint32_t c = (pext6(p, ~mask & 63) + c0) % tw;
          if (r >= th) r -= th, h = 1;
          std::memcpy(act[p], grid[h][pdep6(r, mask) | pdep6(c, ~mask & 63)], kCh);
        }
      } else if (op < 7) {  // weight load
        const uint32_t kind = kKinds[rng() % 9];
        const uint32_t bytes = 1 + rng() % (win ? 4 * 4096 : 4096);
        for (auto& b : w) b = uint8_t(rng());
        tolm_wt_load(A(w.data()), bytes - 1, kind);
        // A drained set keeps its sums readable until its next weight load, which starts from the
        // carried sums instead. This must come before the products are added, and it happens even
        // when the run is too short to add any.
        if (drained[active]) {
          std::memcpy(acc[active], carry[active], sizeof acc[0]);
          std::memset(carry[active], 0, sizeof carry[0]);
          drained[active] = false;
        }
        if (!win) {
          old_decode(ref, w.data(), bytes, kind);
          for (uint32_t p = 0; p < 64; ++p) old_mac(ref, act[p], n, acc[active][p]);
        } else {
          const uint32_t th = 1u << __builtin_popcount(mask), tw = 64 / th;
          // For a window load the start position gives the kernel size, and the run is shared
          // equally among the taps. Start row 1 and column 2 make six taps; 100 bytes give each
          // 16, and the last four are ignored.
          const uint32_t nr = r0 + 1, nc = c0 + 1, B = bytes / (nr * nc);
          for (uint32_t k = 0; B && k < nr; ++k)
            for (uint32_t jj = 0; jj < nc; ++jj) {
              old_decode(ref, w.data() + size_t(k * nc + jj) * B, B, kind);
              for (uint32_t r = 0; r < th; ++r) {
                const uint32_t rr = r + k;
                if (rr >= 2 * th) continue;
                for (uint32_t cc = 0; cc < tw; ++cc) {
                  // Tap column jj moves a tile column to the right by jj. With eight columns,
                  // column 6 under tap 3 reaches 9, which is column 1 of the carried sums.
                  const uint32_t c = cc + jj;
                  int64_t* d = c < tw ? acc[active][pdep6(r, mask) | pdep6(c, ~mask & 63)]
                                      : carry[active][pdep6(r, mask) | pdep6(c - tw, ~mask & 63)];
                  old_mac(ref, grid[rr / th][pdep6(rr % th, mask) | pdep6(cc, ~mask & 63)], n, d);
                }
              }
            }
        }
      } else if (op == 7) {  // a conversion drains both sets
        // No bias block is loaded and the converted values are not checked; only the effect on the
        // accumulators counts here.
        tolm_convert(0, TOLM_CV_U8 | TOLM_CV_CHUNK(rng() % 4));
        drained[0] = drained[1] = true;
      } else if (op == 8) {
        if (rng() % 2) {
          // Carried sums and the drained state stay with their set, so only the active index
          // changes.
          tolm_swap();
          active ^= 1;
        } else {  // a retained store drains nothing
          // Writes to the fourth tile, which no load in this test reads, so the model needs no
          // copy of what is stored.
          tolm_acc_store(A(mem + 3 * 2048), 32 * 56 | 31, TOLM_ST_U8 | TOLM_ST_RETAIN);
          for (size_t i = 3 * 2048; i < 4 * 2048; ++i) mem[i] = uint8_t(rng());
        }
      } else if (rng() % 4 == 0) {
        // Clears both sets with their carries, but leaves the latched activations, so a following
        // weight load still has inputs.
        tolm_clear();
        std::memset(acc, 0, sizeof acc);
        std::memset(carry, 0, sizeof carry);
        drained[0] = drained[1] = false;
      }
      // Reads only the active set; errors in the other one surface after a later swap.
      for (uint32_t p = 0; p < 64; ++p)
        for (uint32_t o = 0; o < kOutCh; ++o)
          ASSERT_EQ(zp_platform::tolm_acc(p, o), acc[active][p][o])
              << "run " << run << " step " << step << " op " << op << " position " << p << " output " << o;
    }
  }
  std::free(mem);
  zp_platform::tolm_reset();
}

}  // namespace
}  // namespace tolm_mac_test
