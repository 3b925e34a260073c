// The Tolm unit stand-in alone: exact sums, banks, conversions, store
// placement, clear, swap, the trace and per-thread units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/aligned_bytes.h"
#include "platform/test_tolm.h"
#include "platform/tolm_unit.h"

namespace tolm_unit_test {
namespace {

using zp_platform::TolmOp;

// Keeps the low 32 bits, the width of the unit's address arguments. Tests add positions or bank
// numbers to the result, relying on the alignment of the buffers.
uint32_t A(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
// Reorders the low seven bits for spatial-major words: bits 5-6 move to the bottom and bits 0-4
// move up by two. 32 * 56 | 31 is 0x71F and becomes 0x77C; 32 * 56 alone has those bits clear and
// is unchanged.
uint32_t smc(uint32_t v) { return ((v >> 5) & 3) | ((v << 2) & 0x7C) | (v & ~0x7Fu); }

// Four 2,048-byte tiles, 2,048-aligned, with canary tiles before and after.
struct Arena {
  // `expect` gets its size from its member initializer, which runs before this body, so the copy
  // has room. It starts equal to `mem`, and a test then writes into it just the bytes it expects
  // the unit to change.
  explicit Arena(uint32_t seed) : mem(static_cast<uint8_t*>(std::aligned_alloc(2048, 6 * 2048))) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < 6 * 2048; ++i) mem[i] = uint8_t(rng());
    std::memcpy(expect.data(), mem, expect.size());
  }
  ~Arena() { std::free(mem); }
  // Tile 0 is the second 2,048 bytes of the buffer; index -1 is the canary in front and 4 the one
  // behind.
  uint8_t* tile(int i) { return mem + 2048 * (i + 1); }
  uint8_t* exp_tile(int i) { return expect.data() + 2048 * (i + 1); }
  // Gives the first differing offset, counted from the front canary, or -1 when all six tiles
  // agree. An offset of 2,048 is therefore the first byte of tile 0. Comparing everything catches
  // stray writes as well as wrong values.
  long diff() const {
    for (size_t i = 0; i < expect.size(); ++i)
      if (mem[i] != expect[i]) return long(i);
    return -1;
  }
  uint8_t* mem;
  std::vector<uint8_t> expect = std::vector<uint8_t>(6 * 2048);
};

// Reference output conversion, from the scale word's definition.
int64_t ref_u8(int32_t acc, int32_t bias, uint32_t w) {
  // The factor is 2^(x - 24) x (1 + m / 1024). With x = 22 and m = 0, a sum of 102 becomes 408
  // after the two shifts, and 408 x 1024 / 16384 is 25.5: 25 with bit 22 clear, 26 with it set.
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  int64_t v = int64_t(acc) + bias;
  v = int64_t(uint64_t(v) << x);
  v = int64_t(uint64_t(v >> 20) * (1024 + m));
  v = int64_t(uint64_t(v) + ((w >> 22) & 1 ? 8192 : 0)) >> 14;
  return v < 0 ? 0 : v > 255 ? 255 : v;
}
int64_t ref_u16(int64_t acc, int32_t bias, uint32_t w) {
  // Here the sum loses its low eight bits before the bias is added, and the factor is one at x =
  // 16 with m = 0, as 2^16 x 1024 is 2^26. Callers pass a plain sum times 256 to cancel the first
  // shift.
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  const int64_t v0 = (acc >> 8) + bias;
  const uint64_t v = (uint64_t(v0) << x) * (1024 + m);
  const int64_t r = int64_t(v + ((w >> 22) & 1 ? uint64_t{1} << 25 : 0)) >> 26;
  return r < 0 ? 0 : r > 65535 ? 65535 : r;
}

// The 256-byte alignment keeps the low address bits zero, so a bank number can be added to the
// block's address when it is loaded.
struct alignas(256) BiasBlock {
  uint32_t scale[32];
  int32_t bias[32];
};

// The unit keeps its state between tests on a thread, so each test starts from a reset unit with
// the trace off.
class TolmUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(false);
  }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// Weight value of (row j, output o) in each weight form, from the byte layouts.
int32_t nib(uint8_t b, bool hi) { return int32_t(int8_t(uint8_t((hi ? b >> 4 : b) << 4))) >> 4; }
// Looks up a single weight instead of decoding a table. The run must cover every row of the form,
// since offsets are not checked against its size. An output beyond the form's count gives 0,
// except in the deep 4X2 form, where o has to be below 128.
int32_t ref_weight(const std::vector<uint8_t>& w, uint32_t form, uint32_t j, uint32_t o) {
  const uint32_t g = j / 4, lane = 4 * (o % 32) + j % 4;
  const size_t half = w.size() / 2;
  switch (form) {
    case TOLM_WT_8: return o < 32 ? int8_t(w[128 * g + lane]) : 0;
    // Deep forms keep their upper outputs in the second half of the run, at the same offsets as in
    // the first.
    case TOLM_WT_8_DEEP: return o < 64 ? int8_t(w[(o / 32) * half + 128 * g + lane]) : 0;
    case TOLM_WT_4: return o < 32 ? nib(w[128 * (g / 2) + lane], g & 1) : 0;
    case TOLM_WT_4X2: return o < 64 ? nib(w[128 * g + lane], o >= 32) : 0;
    case TOLM_WT_4X2_DEEP: return nib(w[(o / 64) * half + 128 * g + lane], (o / 32) & 1);
    case TOLM_WT_2:
      return o < 32 ? int32_t(int8_t(uint8_t(((w[128 * (g / 4) + lane] >> (2 * (g % 4))) & 3) << 6))) >> 6 : 0;
    case TOLM_WT_16:
      return o < 16 ? 256 * int8_t(w[128 * g + 8 * o + 4 + j % 4]) + int8_t(w[128 * g + 8 * o + j % 4]) : 0;
  }
  return 0;
}

TEST_F(TolmUnit, LoadPairAccumulatesExactSumsInEveryWeightForm) {
  // `bytes` is the run that covers all 32 rows exactly: 1,024 for one byte per weight, half of
  // that for nibbles, a quarter for crumbs, and double for the deep forms.
  struct Case {
    uint32_t form, bytes, outs;
  } cases[] = {{TOLM_WT_8, 1024, 32},  {TOLM_WT_8_DEEP, 2048, 64}, {TOLM_WT_4, 512, 32},  {TOLM_WT_4X2, 1024, 64},
               {TOLM_WT_4X2_DEEP, 2048, 128}, {TOLM_WT_2, 256, 32}, {TOLM_WT_16, 1024, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    zp_platform::tolm_reset();
    Arena act(c.form + 1);
    std::vector<uint8_t> w(c.bytes);
    std::mt19937 rng(c.form + 77);
    for (auto& b : w) b = uint8_t(rng());
    // Two loads accumulate: the second with a different tile.
    tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
    // A weight load multiplies by the activations latched last, so each activation load has to
    // come before its weight load.
    tolm_wt_load(A(w.data()), c.bytes - 1, c.form);
    tolm_act_load(A(act.tile(1)), 32 * 56 | 31, TOLM_ACT_CM);
    tolm_wt_load(A(w.data()), c.bytes - 1, c.form);
    for (uint32_t p = 0; p < 64; p += 7)
      for (uint32_t o = 0; o < c.outs; o += 5) {
        // Both loads use the same weights, so the two activations can be added first and
        // multiplied once.
        int64_t ref = 0;
        for (uint32_t j = 0; j < 32; ++j)
          ref += int64_t(act.tile(0)[32 * p + j] + act.tile(1)[32 * p + j]) * ref_weight(w, c.form, j, o);
        ASSERT_EQ(zp_platform::tolm_acc(p, o), ref) << "position " << p << " output " << o;
      }
  }
}

TEST_F(TolmUnit, ChannelFieldsAndShortRunsReadOnlyWhatIsNamed) {
  Arena act(3);
  std::vector<uint8_t> w(1024);
  std::mt19937 rng(5);
  for (auto& b : w) b = uint8_t(rng());
  // Channels 28-31 (start channel 28, four channels) against weight rows 0-3,
  // and a 128-byte run: only group 0 is read.
  tolm_act_load(A(act.tile(0)) | 28, 32 * 56 | 3, TOLM_ACT_CM);
  // The length argument is the byte count less one, so 127 names 128 bytes.
  tolm_wt_load(A(w.data()), 127, TOLM_WT_8);
  for (uint32_t p : {0u, 9u, 63u})
    for (uint32_t o : {0u, 17u, 31u}) {
      int64_t ref = 0;
      for (uint32_t j = 0; j < 4; ++j) ref += int64_t(act.tile(0)[32 * p + 28 + j]) * int8_t(w[4 * o + j]);
      EXPECT_EQ(zp_platform::tolm_acc(p, o), ref);
    }
  // A 64-byte run leaves rows whose bytes lie past it at zero weight.
  zp_platform::tolm_reset();
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  // Sixty-four bytes reach outputs 0-15 of the first row group. Output 3 uses bytes 12-15 and has
  // its four rows; output 20 would need bytes 80-83 and must stay at zero.
  tolm_wt_load(A(w.data()), 63, TOLM_WT_8);
  int64_t ref = 0;
  for (uint32_t j = 0; j < 4; ++j) ref += int64_t(act.tile(0)[j]) * int8_t(w[4 * 3 + j]);
  EXPECT_EQ(zp_platform::tolm_acc(0, 3), ref);
  EXPECT_EQ(zp_platform::tolm_acc(0, 20), 0);
}

TEST_F(TolmUnit, WindowCrossesIntoTheTileBelowAndRebasedLoadsReadTheListedTile) {
  Arena act(9);
  std::vector<uint8_t> w(1024, 0);
  for (uint32_t o = 0; o < 32; ++o) w[4 * o] = 1;  // output o = channel 0
  const uint32_t r0 = 3;
  // Tiles lie next to each other, so this is 4,096, a multiple of the tile size that does not
  // touch the mask and count fields below it.
  const uint32_t below = A(act.tile(2)) - A(act.tile(0));
  // In an 8 x 8 tile a row is 256 bytes, so adding 256 x 3 starts the window at row 3; rows 5-7 of
  // the window then come from the tile below.
  tolm_act_load(A(act.tile(0)) | (256 * r0), (32 * 56 | 31) | below, TOLM_ACT_CM | TOLM_ACT_SINGLE);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c) {
      const uint8_t* src = r + r0 < 8 ? act.tile(0) + 256 * (r + r0) : act.tile(2) + 256 * (r + r0 - 8);
      EXPECT_EQ(zp_platform::tolm_acc(8 * r + c, 5), src[32 * c]) << r << "," << c;
    }
  zp_platform::tolm_reset();
  // The same distance field, but with the rebase flag even the first row is read from tile 1,
  // though the address names tile 0.
  tolm_act_load(A(act.tile(0)), (32 * 56 | 31) | (A(act.tile(1)) - A(act.tile(0))), TOLM_ACT_CM | TOLM_ACT_REBASE);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  EXPECT_EQ(zp_platform::tolm_acc(10, 0), act.tile(1)[32 * 10]);
}

// A single-row window: rows shifted by the start row (crossing into the tile
// below), taps from the run's length; plain taps shift tile columns by
// c0 - (m - 1) + jj, after-form ones by c0 + jj; columns past the last go to
// the carried set, which a run shorter than a tap brings back after a drain.
TEST_F(TolmUnit, SingleRowWindowsShiftRowsAndCarryColumnsPastTheTile) {
  Arena act(21);
  const uint32_t r0 = 5, below = A(act.tile(2)) - A(act.tile(0));
  for (bool after : {false, true})
    for (uint32_t c0 : {1u, 6u}) {
      SCOPED_TRACE(std::to_string(after) + " c0 " + std::to_string(c0));
      zp_platform::tolm_reset();
      // The after form uses as many taps as keep the shifts inside the tile: seven for c0 = 1 and
      // two for c0 = 6, with the last shift 7 in both cases.
      const uint32_t m = after ? 8 - c0 : 2;
      std::vector<uint8_t> w(1024 * m, 0);
      for (uint32_t jj = 0; jj < m; ++jj)
        for (uint32_t o = 0; o < 32; ++o) w[1024 * jj + 4 * o] = uint8_t(jj + 1);  // output o: channel 0 x (jj + 1)
      tolm_act_load(A(act.tile(0)) | (256 * r0 + 32 * c0), (32 * 56 | 31) | below,
                    TOLM_ACT_CM | TOLM_ACT_WINDOW | TOLM_ACT_SINGLE);
      // Nothing states the number of taps directly; it follows from the run's length, at 1,024
      // bytes a tap.
      tolm_wt_load(A(w.data()), 1024 * m - 1, TOLM_WT_8 | (after ? TOLM_WT_AFTER : 0));
      auto x = [&](uint32_t r, uint32_t c) -> int64_t {
        const uint32_t rr = r + r0;
        return (rr < 8 ? act.tile(0)[256 * rr + 32 * c] : act.tile(2)[256 * (rr - 8) + 32 * c]);
      };
      auto want = [&](uint32_t r, uint32_t c) {  // result column c of this window (c < 16: the carried set too)
        int64_t v = 0;
        for (uint32_t jj = 0; jj < m; ++jj) {
          // With two plain taps, c0 = 6 gives shifts 5 and 6; in the after form it gives 6 and 7.
          const int32_t shift = after ? int32_t(c0 + jj) : int32_t(c0) - int32_t(m - 1) + int32_t(jj);
          // Works backwards from a result column to its source. In the after form with c0 = 6,
          // result column 8 is source column 2 times 1 plus source column 1 times 2, and it
          // belongs to the carried set.
          const int32_t cc = int32_t(c) - shift;
          if (shift >= 0 && cc >= 0 && cc < 8) v += int64_t(jj + 1) * x(r, uint32_t(cc));
        }
        return v;
      };
      for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c) ASSERT_EQ(zp_platform::tolm_acc(8 * r + c, 3), want(r, c)) << r << "," << c;
      // The conversion's values are not looked at; it is needed to drain the set, since only a
      // drained set takes up its carried columns.
      tolm_convert(0, TOLM_CV_U8);
      // A one-byte run is too short for a tap, so it adds no products and the accumulators show
      // the carried columns alone.
      tolm_wt_load(A(w.data()), 0, TOLM_WT_8);
      for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t c = 0; c < 8; ++c)
          ASSERT_EQ(zp_platform::tolm_acc(8 * r + c, 3), want(r, c + 8)) << "carried " << r << "," << c;
    }
}

TEST_F(TolmUnit, SpatialMajorLoadsCombineByteColumnsIntoSixteenBitElements) {
  Arena act(11);
  std::vector<uint8_t> w(1024);
  std::mt19937 rng(12);
  for (auto& b : w) b = uint8_t(rng());
  // Spatial-major words need their low bits reordered, hence smc around the same mask and count as
  // in the other tests.
  tolm_act_load(A(act.tile(0)), smc(32 * 56 | 31), TOLM_ACT_SM);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8 | TOLM_WT_DILATE);
  BiasBlock bb{};
  for (uint32_t k = 0; k < 32; ++k) {
    // k * 31 is at most 961, so it stays inside the 10-bit fraction and leaves the shift at 14.
    bb.scale[k] = 0x3800 | (k * 31);  // code with shift 14
    bb.bias[k] = int32_t(k * 1000) - 7000;
  }
  // Both parts convert with the odd bank's words; the even bank's (the
  // 8-bit words of a 128-word table) are not read.
  BiasBlock even{};
  for (uint32_t k = 0; k < 32; ++k) even.scale[k] = 0x5000 | k, even.bias[k] = 123;
  // The low address bits choose the bank: this block goes to bank 0 and the next, at + 1, to bank
  // 1. The two hold different words, so a conversion that read the wrong one would give other
  // results.
  tolm_bias_load(A(&even));
  tolm_bias_load(A(&bb) + 1);
  // The low and high parts are converted separately, and both have to be done before the single
  // store below writes whole 16-bit elements.
  tolm_convert(0x401, TOLM_CV_U16_LO);
  tolm_convert(0x120C, TOLM_CV_U16_HI);
  Arena out(13);
  tolm_cvt_store(A(out.tile(0)), smc(32 * 56), TOLM_CS_SM);
  // Element (r, c) of a 16-bit crouton block: bytes at 256 r + 128 (c / 2) + 4 k + 2 (c % 2).
  auto elem = [](const uint8_t* t, uint32_t r, uint32_t c, uint32_t k) {
    // Elements are little-endian, and two neighbouring columns are interleaved for each channel.
    // Row 1, column 3, channel 2 is at 256 + 128 + 8 + 2 = 394.
    const uint32_t o = 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
    return uint32_t(t[o]) | uint32_t(t[o + 1]) << 8;
  };
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        // The reference works on whole 16-bit elements, where the unit gets there by combining
        // sums of their separate bytes.
        int64_t V = 0;
        for (uint32_t j = 0; j < 32; ++j) V += int64_t(elem(act.tile(0), r, c, j)) * int8_t(w[128 * (j / 4) + 4 * k + j % 4]);
        const uint32_t v = uint32_t(ref_u16(V * 256, bb.bias[k], bb.scale[k]));
        const uint32_t o = 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
        out.exp_tile(0)[o] = uint8_t(v);
        out.exp_tile(0)[o + 1] = uint8_t(v >> 8);
      }
  EXPECT_EQ(out.diff(), -1);
}

TEST_F(TolmUnit, ConversionsUseTheBankTheirWordNamesAndMatchTheScalarModels) {
  Arena act(21), out(22);
  std::vector<uint8_t> w(1024);
  std::mt19937 rng(23);
  for (auto& b : w) b = uint8_t(rng());
  BiasBlock banks[4];
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t k = 0; k < 32; ++k) {
      // Each bank has its own shift and fractions, so results from the wrong bank would not match,
      // and odd outputs turn on rounding while even ones truncate.
      banks[i].scale[k] = (uint32_t(10 + i) << 10) | ((k * 37 + i * 101) & 1023) | ((k & 1) << 22);
      banks[i].bias[k] = int32_t(rng() % 20000) - 10000;
    }
  // Block i into bank i, from its own address + i.
  for (uint32_t i = 0; i < 4; ++i) tolm_bias_load(A(&banks[i]) + i);
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  // The sums are read once and reused for every expectation below; no weight load follows, so the
  // later conversions all start from the same sums.
  std::vector<int64_t> sums(64 * 32);
  for (uint32_t p = 0; p < 64; ++p)
    for (uint32_t o = 0; o < 32; ++o) sums[p * 32 + o] = zp_platform::tolm_acc(p, o);
  for (uint32_t bank = 0; bank < 4; ++bank) {
    SCOPED_TRACE(bank);
    // Bits 12 and up of the word name the bank. Draining takes effect only at the next weight
    // load, so four conversions in a row may read the same sums.
    tolm_convert(bank << 12, TOLM_CV_U8);
    tolm_cvt_store(A(out.tile(bank)), 32 * 56, TOLM_CS_CM);
  }
  for (uint32_t bank = 0; bank < 4; ++bank)
    for (uint32_t p = 0; p < 64; ++p)
      for (uint32_t o = 0; o < 32; ++o)
        out.exp_tile(bank)[32 * p + o] =
            uint8_t(ref_u8(int32_t(sums[p * 32 + o]), banks[bank].bias[o], banks[bank].scale[o]));
  EXPECT_EQ(out.diff(), -1);

  // Byte planes of the 16-bit result of 8-bit activations: even / odd bank.
  Arena planes(24);
  tolm_convert(0x2000 | 3, TOLM_CV_PLANE_LO);
  tolm_cvt_store(A(planes.tile(0)), 32 * 56, TOLM_CS_CM);
  tolm_convert(0x3000 | 3, TOLM_CV_PLANE_HI);
  tolm_cvt_store(A(planes.tile(1)), 32 * 56, TOLM_CS_CM);
  for (uint32_t p = 0; p < 64; ++p)
    for (uint32_t o = 0; o < 32; ++o) {
      // The low plane uses bank 2 and the high plane bank 3. As their words differ, the two bytes
      // are not halves of one value, and each must be checked against its own conversion.
      planes.exp_tile(0)[32 * p + o] = uint8_t(ref_u16(sums[p * 32 + o] * 256, banks[2].bias[o], banks[2].scale[o]));
      planes.exp_tile(1)[32 * p + o] =
          uint8_t(ref_u16(sums[p * 32 + o] * 256, banks[3].bias[o], banks[3].scale[o]) >> 8);
    }
  EXPECT_EQ(planes.diff(), -1);
}

TEST_F(TolmUnit, PassesKeepTheLargerValueAndAddedBlocksSaturate) {
  Arena act(31), out(32);
  std::vector<uint8_t> w(1024, 1);
  BiasBlock b1{}, b2{};
  for (uint32_t k = 0; k < 32; ++k) {
    b1.scale[k] = 22u << 10;  // value / 4
    b2.scale[k] = 23u << 10;  // value / 2
    b1.bias[k] = int32_t(k) * 64;
    b2.bias[k] = -int32_t(k) * 64;
  }
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  // Both blocks go to bank 0, the second replacing the first, so each conversion has to run before
  // the next block is loaded.
  tolm_bias_load(A(&b1));
  tolm_convert(0, TOLM_CV_U8);
  tolm_bias_load(A(&b2));
  // This flag merges the result with the previous conversion by taking the larger value. The store
  // comes after both, as it writes the merged block.
  tolm_convert(0, TOLM_CV_U8 | TOLM_CV_ACCUM);
  tolm_cvt_store(A(out.tile(0)), 32 * 56, TOLM_CS_CM);
  for (uint32_t p = 0; p < 64; ++p)
    for (uint32_t o = 0; o < 32; ++o) {
      const int32_t s = int32_t(zp_platform::tolm_acc(p, o));
      out.exp_tile(0)[32 * p + o] = uint8_t(std::max(ref_u8(s, b1.bias[o], b1.scale[o]), ref_u8(s, b2.bias[o], b2.scale[o])));
    }
  // A block-quantized sum adds the later conversion, saturating.
  tolm_bias_load(A(&b1));
  // A conversion without a merge flag starts a new block, so nothing of the maximum above is left
  // in the added result.
  tolm_convert(0, TOLM_CV_U8);
  tolm_bias_load(A(&b2));
  tolm_convert(0, TOLM_CV_U8 | TOLM_CV_ADD);
  tolm_cvt_store(A(out.tile(1)), 32 * 56, TOLM_CS_CM);
  for (uint32_t p = 0; p < 64; ++p)
    for (uint32_t o = 0; o < 32; ++o) {
      const int32_t s = int32_t(zp_platform::tolm_acc(p, o));
      // The sum is taken in 64 bits and limited to 255 before the cast; two results of 200 give
      // 255 rather than 144.
      out.exp_tile(1)[32 * p + o] =
          uint8_t(std::min<int64_t>(255, ref_u8(s, b1.bias[o], b1.scale[o]) + ref_u8(s, b2.bias[o], b2.scale[o])));
    }
  EXPECT_EQ(out.diff(), -1);
}

TEST_F(TolmUnit, AccumulatorStoresWriteExactlyTheirPlacement) {
  Arena act(41);
  std::vector<uint8_t> w(1024, 0);
  for (uint32_t o = 0; o < 32; ++o) w[4 * o] = 1;
  BiasBlock bb{};
  // Biases from -16 to 15 can push a byte below 0 or above 255, so both ends of the clamp are
  // reachable. The scales stay zero, and the expected values apply the bias alone.
  for (uint32_t k = 0; k < 32; ++k) bb.bias[k] = int32_t(k) - 16;
  for (uint32_t ox : {0u, 3u, 7u}) {
    SCOPED_TRACE(ox);
    zp_platform::tolm_reset();
    Arena out(42 + ox);
    tolm_bias_load(A(&bb));
    tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
    tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
    // The retain flag keeps the set undrained, and both stores place parts of the same sums.
    tolm_acc_store(A(out.tile(0)) | (32 * ox), 32 * 56, TOLM_ST_U8 | TOLM_ST_AFTER | TOLM_ST_RETAIN);
    tolm_acc_store(A(out.tile(1)) | (32 * ox), 32 * 56, TOLM_ST_U8 | TOLM_ST_BEFORE);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < 8; ++c)
        for (uint32_t k = 0; k < 32; ++k) {
          auto v = [&](uint32_t sc) {
            const int v = act.tile(0)[256 * r + 32 * sc] + bb.bias[k];
            return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
          };
          // With ox = 3, result column 0 lands in column 3 of the first tile and result column 5
          // in column 0 of the second. With ox = 0 the second store is expected to write nothing
          // at all.
          if (c >= ox) out.exp_tile(0)[256 * r + 32 * c + k] = v(c - ox);
          else out.exp_tile(1)[256 * r + 32 * c + k] = v(c + 8 - ox);
        }
    EXPECT_EQ(out.diff(), -1);
  }
}

TEST_F(TolmUnit, ShiftedConvertedStoreJoinsTheCurrentAndPreviousResults) {
  Arena act(51), out(52);
  std::vector<uint8_t> w(1024, 0);
  for (uint32_t o = 0; o < 32; ++o) w[4 * o] = 1;
  BiasBlock bb{};
  for (uint32_t k = 0; k < 32; ++k) bb.scale[k] = 24u << 10;  // value x 1
  tolm_bias_load(A(&bb));
  // Each conversion drains the set, so the second pass holds tile 1 alone rather than both tiles.
  // The first result stays available as the previous one.
  for (int t = 0; t < 2; ++t) {
    tolm_act_load(A(act.tile(t)), 32 * 56 | 31, TOLM_ACT_CM);
    tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
    tolm_convert(0, TOLM_CV_U8);
  }
  const uint32_t ox = 5;
  // Columns 5-7 take columns 0-2 of the current result, and columns 0-4 take columns 3-7 of the
  // previous one.
  tolm_cvt_store(A(out.tile(0)) | 32 * ox, 32 * 56, TOLM_CS_CM);
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t k = 0; k < 32; ++k)
        out.exp_tile(0)[256 * r + 32 * c + k] =
            c >= ox ? act.tile(1)[256 * r + 32 * (c - ox)] : act.tile(0)[256 * r + 32 * (c + 8 - ox)];
  EXPECT_EQ(out.diff(), -1);
}

TEST_F(TolmUnit, DrainedSetsRestartClearZeroesAndSwapExchangesSets) {
  Arena act(61);
  std::vector<uint8_t> w(1024, 1);
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  const int64_t one = zp_platform::tolm_acc(0, 0);
  // A zero sum would make the comparisons below pass without showing anything, so the test stops
  // here in that case.
  ASSERT_NE(one, 0);
  tolm_swap();
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), 0);
  // The activations latched before the swap still serve, so no second activation load is needed
  // for the other set.
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), 2 * one);
  tolm_swap();
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), one);
  // A conversion drains: the next load starts over.
  tolm_convert(0, TOLM_CV_U8);
  // After a conversion the old sum can still be read; only the load that follows replaces it,
  // which is why the next value is `one` and not twice that.
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), one);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), one);
  tolm_clear();
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), 0);
  // Looks at the second set as well, since a clear has to empty both and only the active one can
  // be read.
  tolm_swap();
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), 0);
}

TEST_F(TolmUnit, CompressedCodesOtherThanZeroAreTracedAndAddNothing) {
  Arena act(71);
  std::vector<uint8_t> w(1024, 1);
  // The fixture turned the trace off, so it has to be enabled before the first load to record all
  // three.
  zp_platform::tolm_trace_enable(true);
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  tolm_wt_load(A(w.data()), 0x380, TOLM_WT_8 | TOLM_WT_SPARSE);  // code 0: 1,024 dense bytes
  const int64_t dense = zp_platform::tolm_acc(1, 1);
  tolm_wt_load(A(w.data()), 0x100 | 15, TOLM_WT_8 | TOLM_WT_SPARSE);
  // The skipped load must leave the earlier sums as they were, neither adding to them nor clearing
  // them.
  EXPECT_EQ(zp_platform::tolm_acc(1, 1), dense);
  int64_t ref = 0;
  for (uint32_t j = 0; j < 32; ++j) ref += act.tile(0)[32 + j];
  EXPECT_EQ(dense, ref);
  const auto& t = zp_platform::tolm_trace();
  // One activation load and two weight loads; reading an accumulator leaves no record. The skipped
  // load is still recorded, with its length word unchanged in `b`.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].op, TolmOp::ActLoad);
  EXPECT_EQ(t[1].skipped, 0u);
  EXPECT_EQ(t[2].op, TolmOp::WtLoad);
  EXPECT_EQ(t[2].b, 0x10Fu);
  EXPECT_EQ(t[2].skipped, 1u);
  zp_platform::tolm_reset();
  EXPECT_TRUE(zp_platform::tolm_trace().empty());
}

TEST_F(TolmUnit, EveryThreadHasItsOwnUnit) {
  Arena act(81);
  std::vector<uint8_t> w(1024, 1);
  tolm_act_load(A(act.tile(0)), 32 * 56 | 31, TOLM_ACT_CM);
  tolm_wt_load(A(w.data()), 1023, TOLM_WT_8);
  const int64_t mine = zp_platform::tolm_acc(0, 0);
  // Starts at -1 so that the 0 expected later can only have come from the new thread. The join has
  // to precede reading it.
  int64_t other = -1;
  std::thread th([&] { other = zp_platform::tolm_acc(0, 0); });
  th.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(zp_platform::tolm_acc(0, 0), mine);
}

}  // namespace
}  // namespace tolm_unit_test

namespace tolm_unit_test {
namespace {

// Handles zero and results in the normal float16 range; subnormals and overflow to infinity are
// not covered, so the edge test further down compares bit patterns instead.
uint16_t to_half(float f) {
  // Reference rounding through the exact value: nearest float16, ties to even,
  // for the normal range the test uses.
  if (f == 0) return std::signbit(f) ? 0x8000 : 0;
  const uint16_t sign = f < 0 ? 0x8000 : 0;
  double a = std::fabs(double(f));
  int e = 0;
  const double m = std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
  // Scaling puts the value between 1024 and 2048, so its integer part is exactly the 11 bits
  // float16 can hold and the rest decides the rounding.
  const double scaled = std::ldexp(m, 11);  // 11 significant bits
  double r = std::nearbyint(scaled);        // default rounding: ties to even
  // Rounding up may reach the next power of two, which is 1024 again with an exponent one higher.
  if (r == 2048) {
    r = 1024;
    ++e;
  }
  // frexp's fraction is below 1 while float16 counts from 1, hence e - 1, and then the bias of 15.
  // For 1.0 the fraction is 0.5 and e is 1, giving exponent 15 and the word 0x3C00.
  const int be = e - 1 + 15;
  return uint16_t(sign | (be << 10) | (uint32_t(r) & 1023));
}
float from_half(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  // An exponent field of zero means a subnormal with no leading one. Field 31 gets no special
  // treatment, so infinities and NaNs must not be passed in.
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  return float(h & 0x8000 ? -v : v);
}

TEST_F(TolmUnit, FloatSixteenSumsInFloat32AndRoundsOnceWithOptionalClamp) {
  Arena act(91), out(92);
  std::mt19937 rng(93);
  // The values are multiples of 1/256 up to 1000/256, exact in float16, and a product's numerator
  // is at most 1,000,000, exact in float32.
  auto rnd_half = [&] { return to_half(float(int(rng() % 2001) - 1000) / 256.0f); };
  // Activations: 8 rows x 4 element columns x 32 channels of float16.
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t k = 0; k < 32; ++k) {
        const uint16_t h = rnd_half();
        const uint32_t o = 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
        act.tile(0)[o] = uint8_t(h);
        act.tile(0)[o + 1] = uint8_t(h >> 8);
      }
  zp_test::BlockBytes w(2048);
  for (uint32_t i = 0; i < 32; ++i)
    for (uint32_t o = 0; o < 32; ++o) {
      const uint16_t h = rnd_half();
      // Float weights put two rows in a 128-byte block, with the pair side by side for each
      // output. Row 3, output 2 starts at byte 128 + 8 + 2 = 138.
      const uint32_t off = (i / 2) * 128 + 4 * o + 2 * (i % 2);
      w[off] = uint8_t(h);
      w[off + 1] = uint8_t(h >> 8);
    }
  // Bias words: the float16 bias in the high half, the low half ignored.
  float bias[32];
  uint32_t words[32];
  for (uint32_t k = 0; k < 32; ++k) {
    bias[k] = float(int(k) - 16) / 4.0f;
    // The low half is deliberately not zero, so a unit that let it affect the bias would miss the
    // expected values.
    words[k] = uint32_t(to_half(bias[k])) << 16 | 0x380;
  }
  for (uint32_t clamp = 0; clamp < 2; ++clamp) {
    SCOPED_TRACE(clamp);
    // The same inputs are loaded again on each pass, so the sums have to restart from zero.
    zp_platform::tolm_reset();
    tolm_bias_load_f16(A(words));
    tolm_act_load(A(act.tile(0)), smc(32 * 56 | 31), TOLM_ACT_F16 | TOLM_ACT_SM);
    tolm_wt_load(A(w.data()), 2047, TOLM_WT_F16);
    tolm_acc_store(A(out.tile(clamp)), smc(32 * 56), clamp ? TOLM_ST_F16_CLAMP : TOLM_ST_F16);
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t k = 0; k < 32; ++k) {
          float s = 0;
          for (uint32_t i = 0; i < 32; ++i) {
            const uint32_t ao = 256 * r + 128 * (c / 2) + 4 * i + 2 * (c % 2);
            const uint32_t wo = (i / 2) * 128 + 4 * k + 2 * (i % 2);
            s += from_half(uint16_t(act.tile(0)[ao] | act.tile(0)[ao + 1] << 8)) *
                 from_half(uint16_t(w[wo] | w[wo + 1] << 8));
          }
          // The order is part of what is tested: products in channel order, then the bias, then
          // the clamp, all in float32, and the one rounding to float16 last.
          s += bias[k];
          if (clamp && s < 0) s = 0;
          const uint16_t h = to_half(s);
          const uint32_t o = 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2);
          out.exp_tile(clamp)[o] = uint8_t(h);
          out.exp_tile(clamp)[o + 1] = uint8_t(h >> 8);
        }
  }
  EXPECT_EQ(out.diff(), -1);
}

}  // namespace
}  // namespace tolm_unit_test

namespace tolm_unit_test {
namespace {

TEST_F(TolmUnit, FloatSixteenRoundingEdges) {
  Arena act(95), out(96);
  // With the other channels zero, each output is a single product plus its bias, so the exact
  // value before rounding is known.
  std::memset(act.tile(0), 0, 2048);
  // Every element of channel 0 is 1.0.
  for (uint32_t r = 0; r < 8; ++r)
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t o = 256 * r + 128 * (c / 2) + 2 * (c % 2);
      act.tile(0)[o] = 0x00;
      act.tile(0)[o + 1] = 0x3C;
    }
  // Output k: 1.0 x weight(0, k) + bias k, both float16.
  struct Edge {
    // Raw float16 bit patterns throughout, which lets the table name subnormals and infinity
    // directly. In the third row the exact sum 65,520 lies halfway between 65,504 and 65,536 and
    // so rounds up out of range.
    uint16_t weight, bias, half;
  } edges[] = {
      {0x3C00, 0x1000, 0x3C00},  // 1 + half an ulp: tie to even
      {0x3C00, 0x1600, 0x3C02},  // 1 + 3/2 ulp: tie to even upwards
      {0x7BFF, 0x4C00, 0x7C00},  // 65504 + 16 rounds to infinity
      {0x7BFF, 0x0000, 0x7BFF},  // 65504, the largest finite
      {0x0400, 0x83FF, 0x0001},  // 2^-14 - 1023 2^-24: the smallest subnormal
      {0x0400, 0x8200, 0x0200},  // a subnormal
      {0x3C00, 0xC200, 0xC000},  // -2
      {0x3C00, 0x0000, 0x3C00},
  };
  zp_test::BlockBytes w(2048, 0);
  uint32_t bias[32] = {};
  for (uint32_t k = 0; k < 8; ++k) {
    // Only weight row 0 is filled, the row that multiplies channel 0; the low byte comes first.
    w[4 * k] = uint8_t(edges[k].weight);
    w[4 * k + 1] = uint8_t(edges[k].weight >> 8);
    bias[k] = uint32_t(edges[k].bias) << 16;
  }
  tolm_bias_load_f16(A(bias));
  tolm_act_load(A(act.tile(0)), smc(32 * 56 | 31), TOLM_ACT_F16 | TOLM_ACT_SM);
  tolm_wt_load(A(w.data()), 2047, TOLM_WT_F16);
  // The retain flag leaves the sums for the clamped store after it, so both tiles come from one
  // load.
  tolm_acc_store(A(out.tile(0)), smc(32 * 56), TOLM_ST_F16 | TOLM_ST_RETAIN);
  tolm_acc_store(A(out.tile(1)), smc(32 * 56), TOLM_ST_F16_CLAMP);
  for (uint32_t k = 0; k < 8; ++k) {
    const uint8_t* e = out.tile(0) + 4 * k;
    EXPECT_EQ(uint32_t(e[0] | e[1] << 8), edges[k].half) << k;
    const uint8_t* f = out.tile(1) + 4 * k;
    // The clamp changes just the negative result, -2, to zero; infinity and the subnormals pass
    // through it unchanged.
    EXPECT_EQ(uint32_t(f[0] | f[1] << 8), edges[k].half & 0x8000 ? 0u : edges[k].half) << k;
  }
}

}  // namespace
}  // namespace tolm_unit_test
