// The Tolm setters against words worked out here from the notation (P, SMC,
// Gc/Gs, A, e, D) over the callers' modes, filters, depths, upper-row counts,
// shallow depths and flag bits; words a setter does not name must keep their
// canary. Then compute_scale with its log lines, the conversion models against
// exact 128-bit arithmetic, weight_index and count_bits_in_range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_log.h"
#include "tolm_params.h"

namespace kernels_test {
namespace tolm_params_test {
namespace {

using Words = std::array<uint32_t, 13>;
// Positions of the words as they lie in tolm_params. The golden setters reach the struct only by
// these indices, so the order has to follow the struct's field order: moving a field there without
// moving its name here makes every comparison look at the wrong word.
enum { OS, OR, ISA, IRA, ISB, IRB, WA, WB, WC, WD, ISC, ISD, FL };

// Copies the whole struct byte for byte, so the struct may not be larger than the 13 words (52
// bytes) of the array; padding or a further field would write past its end.
Words words_of(const tolm_params& p) {
  Words w;
  std::memcpy(w.data(), &p, sizeof p);
  return w;
}
// The inverse of words_of. It lets a case start from arbitrary words, which is how the canaries
// get into the struct.
tolm_params params_of(const Words& w) {
  tolm_params p;
  std::memcpy(&p, w.data(), sizeof p);
  return p;
}

// SMC by moving bits one at a time.
uint32_t smc_ref(uint32_t v) {
  // Bits 7 and up stay where they are. Within the low seven, the five channel bits move up by two
  // and the two lowest column bits drop to the bottom: 31 becomes 124, and 0x60 becomes 3.
  uint32_t out = v & ~0x7Fu;
  for (int b = 0; b < 5; ++b)
    if (v >> b & 1) out |= 1u << (b + 2);
  if (v >> 5 & 1) out |= 1;
  if (v >> 6 & 1) out |= 2;
  return out;
}

// The notation derived from one mode word. M is the six-bit field at bits 5 to 10, and k is the
// number of zero bits at its low end, so row bits start at k and X masks the column bits below
// them. Mode 0x700 gives M = 56, k = 3, X = 7; 0x78B gives M = 60, k = 2, X = 3. e is 2 when mode
// bit 2 is set and doubles the weight byte counts.
struct Ctx {
  uint32_t mode, M, k, X, e;
  explicit Ctx(uint32_t m) : mode(m), M((m >> 5) & 63), e(m & 4 ? 2 : 1) {
    switch (M) {
      case 32: k = 5; break;
      case 48: k = 4; break;
      case 60: k = 2; break;
      case 62: k = 1; break;
      default: k = 3;
    }
    X = (1u << k) - 1;
  }
  // Byte position of row r, column c within a block. Negative arguments are meant to work: the
  // casts wrap modulo 2^32 and the masks keep only the low bits, so row -1 lands on the last row.
  // For mode 0x700, P(5, 2) = 32 (40 | 2) = 1344, which is 256 x 5 + 32 x 2.
  uint32_t P(int64_t r, int64_t c) const {
    const uint32_t ru = static_cast<uint32_t>(r), cu = static_cast<uint32_t>(c);
    return 32 * ((M & (ru << k)) | (cu & X));
  }
  // Range word whose channel field ends at the last channel of four-channel group g; g = 7 fills
  // the field to 31.
  uint32_t A(uint32_t g) const { return 32 * M | 4 * g | 3; }
};
// Index of the last four-channel group in the last 32-channel chunk, so it starts again after each
// chunk: depth 5 gives 1, 32 gives 7, 33 gives 0.
uint32_t Gc(uint32_t d) { return ((d + 31) >> 2) & 7; }
// Unlike Gc this stays at 7 for every depth from 32 up, so the two differ at depth 33 (0 against
// 7). Depth must be at least 1, since d - 1 is unsigned.
uint32_t Gs(uint32_t d) { return d > 31 ? 7 : (d - 1) >> 2; }
// The shallow depth sits in flag bits 8 to 12; the setters that use it up clear the field with the
// same mask.
uint32_t Dof(uint32_t flags) { return (flags >> 8) & 31; }
// Replaces the five channel bits and leaves row and column alone. It has to run before smc_ref,
// which moves the channel bits elsewhere.
uint32_t chan(uint32_t v, uint32_t c) { return (v & ~31u) | (c & 31); }

TEST(TolmP, PlacesRowAndColumnLikeAnEightBitCroutonAndWraps) {
  const Ctx c(0x700);
  for (int r = -9; r < 16; ++r)
    for (int col = -9; col < 16; ++col) {
      // C++ remainders of negative numbers are negative, hence the second + 8 and % 8: row -9
      // gives -1, then 7.
      EXPECT_EQ(c.P(r, col), 256u * ((r % 8 + 8) % 8) + 32u * ((col % 8 + 8) % 8));
      EXPECT_EQ(c.P(r - 64, col - 128), c.P(r, col));
    }
}

TEST(TolmParams, SpatialMajorConvertOfEveryElevenBitValue) {
  for (uint32_t v = 0; v < 2048; ++v) ASSERT_EQ(spatial_major_convert(v), smc_ref(v)) << v;
  // Bits above the low eleven must pass through unchanged while 0x60 still turns into 3.
  EXPECT_EQ(spatial_major_convert(0xFFFFF800u | 0x60), 0xFFFFF803u);
}

// ---- golden setters, from the formulas ----

Words g_conv1x1(Words w, const Ctx& c, uint32_t d, uint32_t ox, uint32_t s, uint32_t fl) {
  // g comes from Gc here, so bytes covers only the groups of the last chunk: depth 64 gives g = 7
  // and 1,024 bytes, depth 33 gives g = 0 and 128 bytes, each times e.
  uint32_t g = Gc(d), D = Dof(fl), ch = 31, bytes = (128 + 128 * g) * c.e;
  const bool deep = fl & 32;
  if (D > 2) {
    ch = D - 1;
    bytes = 32 * D * c.e;
  } else {
    // With flag bit 5 two chunks are counted. Past depth 32 that is a flat 2,048 bytes, with no
    // factor e; up to 32 the single chunk's size is doubled.
    if (deep) bytes = d > 32 ? 2048 : 2 * (128 + 128 * g) * c.e;
    // Comes after the flag bit 5 case on purpose, because a shallow depth of 2 in a mode with bit
    // 2 overrides that size too.
    if (D == 2 && (c.mode & 4)) ch = 1, bytes = 64 * c.e;
  }
  // Done only after bytes is settled, as bytes for the other cases depends on the last chunk's own
  // g.
  if (deep && d > 32) g = 7;
  w[WA] = bytes - 1;
  // The start row is minus s modulo 8, so s = 3 starts at row 5 and s = 0 at row 0.
  w[ISA] = c.P(-int64_t(s) & 7, 0);
  w[IRA] = 32 * c.M + 4 * g + 3;
  if (D > 2 || (D == 2 && (c.mode & 4))) {
    w[IRA] = ch | 32 * c.M;
    // P leaves the low five bits zero, so OR with ch and XOR with 31 yields channel 31 - ch. For D
    // = 3, ch is 2 and the start channel 29, which leaves exactly three channels up to 31.
    w[ISA] = (w[ISA] | ch) ^ 31;
    fl &= ~(31u << 8);
  }
  w[FL] = fl;
  // The mask wraps the output position after 64 columns of 32 bytes: ox = 70 gives 2240 & 2047 =
  // 192.
  w[OS] = (32 * ox) & 2047;
  w[OR] = 32 * c.M;
  // Mode bit 0 rearranges the input words and bit 1 the output words, independently of each other.
  // The stride-1 setters react to either bit by rearranging both sides.
  if (c.mode & 1) w[ISA] = smc_ref(w[ISA]), w[IRA] = smc_ref(w[IRA]);
  if (c.mode & 2) w[OS] = ((32 * ox) & 1920) | (ox & 3), w[OR] = (c.M & 3) | ((32 * c.M) & 1920);
  return w;
}

// Neither depth nor e enters: the weight range is 256 bytes, or 512 with flag bit 5, and the input
// range always takes all 32 channels.
Words g_w2b1x1(Words w, const Ctx& c, uint32_t cx, uint32_t s, uint32_t fl) {
  // The outer % 8 matters for s = 0, where 8 - 0 must become row 0. cx is masked by X, so column 8
  // comes back to 0 when k = 3.
  const uint32_t u = (c.M & (((8 - s % 8) % 8) << c.k)) | (cx & c.X);
  w[OR] = 32 * c.M;
  w[OS] = 0;
  w[ISA] = 32 * u;
  w[FL] = fl;
  w[WA] = fl & 32 ? 511 : 255;
  w[IRA] = 32 * c.M | 31;
  if (c.mode & 3) {
    w[OR] = (c.M & 3) | ((32 * c.M) & 1920);
    w[ISA] = ((32 * u) & 0x7F80) | (u & 3);
    // 124 is channel 31 after the move up by two. It covers bits 2 to 6, so the bits 5 and 6 that
    // 32 M brings along do no harm and the result equals smc_ref(32 M | 31).
    w[IRA] = (c.M & 3) | 32 * c.M | 124;
  }
  return w;
}

// Flag bits 18 and 19 select a variant q when they read 2, that is bit 19 set and bit 18 clear. It
// sizes the input by twice the depth and then halves the byte count in the weight word.
Words g_w4b1x1(Words w, const Ctx& c, uint32_t d, uint32_t ox, uint32_t cx, uint32_t s, uint32_t fl) {
  const bool q = (fl >> 18 & 3) == 2;
  const uint32_t dd = q ? 2 * d : d;
  uint32_t g, bytes;
  // Mode bit 3 fixes the sizes whatever the depth, unless flag bit 6 is set, which brings back the
  // depth-based sizes below.
  if ((c.mode & 8) && !(fl & 64)) {
    g = 7;
    bytes = fl & 32 ? 1024 : 512;
  } else {
    g = ((dd + 31) >> 2) & 7;
    bytes = (128 + 128 * g) * c.e;
    if (fl & 32) {
      // g is raised together with bytes, since two chunks are read and the channel range must then
      // span the whole first one.
      if (dd > 32) bytes = 2048, g = 7;
      else bytes *= 2;
    }
  }
  const bool v20 = fl >> 20 & 1;
  if (q) {
    w[WB] = v20 ? 410 : 408;
    // The low seven bits are replaced by a constant that depends on flag bit 20. For bytes = 1024,
    // 511 & ~127 is 384, giving 408 or 410, the same values the second weight word holds at any
    // size.
    w[WA] = ((bytes / 2 - 1) & ~127u) | (v20 ? 26 : 24);
  } else {
    w[WB] = 1023;
    w[WA] = bytes - 1;
  }
  w[FL] = fl;
  w[OS] = (32 * ox) & 2047;
  w[OR] = 32 * c.M;
  const uint32_t u = (c.M & (((8 - s % 8) % 8) << c.k)) | (cx & c.X);
  w[ISA] = 32 * u;
  w[IRA] = 32 * c.M | 4 * g | 3;
  if (c.mode & 1) w[ISA] = ((32 * u) & 0x7F80) + (u & 3), w[IRA] = smc_ref(w[IRA]);
  if (c.mode & 2) w[OS] = ((32 * ox) & 1920) | (ox & 3), w[OR] = (c.M & 3) + ((32 * c.M) & 1920);
  return w;
}

// Kernel rows are divided between two blocks: s upper rows read from row 8 - s onward and h = fh -
// s rows read down to row h - 1. Each part has its own start and weight range, and in modes with
// bit 2 or 3 a filter wider than four taps is divided by columns as well.
Words g_stride1(Words w, const Ctx& c, int64_t fh, int64_t fw, uint32_t d, uint32_t ox, int64_t s, uint32_t fl) {
  const uint32_t D = Dof(fl), A = c.A(Gs(d));
  // Signed on purpose. The sweep runs s up to 7 with fh from 1, so h may be negative (fh = 1, s =
  // 7 gives -6), and the sizes must then wrap as 32-bit words do.
  const int64_t h = fh - s;
  int64_t b = 128 + 128 * Gs(d);
  uint32_t ch = 31;
  const bool narrow = D >= 3 || (D == 2 && c.e == 2);
  if (D >= 3) b = 32 * D, ch = D - 1;
  else if (D == 2 && c.e == 2) b = 64, ch = 1;
  const int64_t B = b * c.e;
  // In these modes a tap takes two columns, so four taps fill the eight columns of a block and a
  // wider filter needs a second pair of starts.
  const bool split = (c.mode & 12) && fw > 4;
  auto u = [](int64_t v) { return static_cast<uint32_t>(v); };
  // The lists name just the input words written so far. The channel and bit-moving steps below go
  // through them, so words left at their canary are not altered.
  std::vector<int> ranges = {IRA}, starts = {ISA};
  if (split) {
    w[WA] = u(4 * h * B - 1), w[ISA] = c.P(h - 1, 7), w[IRA] = A;
    if (s) w[WB] = u(4 * s * B - 1), w[ISB] = c.P(8 - s, 7), w[IRB] = A;
    // The remaining fw - 4 taps take 2 (fw - 4) columns, the last being 2 fw - 9: for fw = 6 that
    // is column 3. Their byte count covers only those taps.
    w[ISC] = c.P(h - 1, 2 * fw - 9), w[WC] = u(h * (fw - 4) * B - 1);
    if (s) w[ISD] = c.P(8 - s, 2 * fw - 9), w[WD] = u((fw - 4) * s * B - 1);
    starts.push_back(ISC);
    if (s) starts.push_back(ISD);
  } else {
    const int64_t t = (c.mode & 12) ? 2 * fw : fw;
    w[WA] = u(h * fw * B - 1), w[ISA] = c.P(h - 1, t - 1), w[IRA] = A;
    // With s = 0 there is no upper part, and its start, range and weight words are left as they
    // were.
    if (s) w[ISB] = c.P(8 - s, t - 1), w[IRB] = A, w[WB] = u(s * fw * B - 1);
  }
  if (s) ranges.push_back(IRB), starts.push_back(ISB);
  if (narrow) {
    for (int i : ranges) w[i] = chan(w[i], ch);
    // Start channel 31 - ch and range ch together give ch + 1 channels; D = 5 has range 4 and
    // start 27.
    for (int i : starts) w[i] = chan(w[i], 31 - ch);
    fl &= ~(31u << 8);
  }
  w[FL] = fl;
  w[OS] = (32 * ox) & 2047;
  w[OR] = 32 * c.M;
  // Runs after the channel fields are final, because from here on they sit in bits 2 to 6.
  if (c.mode & 3) {
    for (int i : ranges) w[i] = smc_ref(w[i]);
    for (int i : starts) w[i] = smc_ref(w[i]);
    w[OS] = ((32 * ox) & 1920) | (ox & 3);
    w[OR] = (c.M & 3) + ((32 * c.M) & 1920);
  }
  return w;
}

// Two different layouts. With mode bit 2 or 3 the kernel goes by upper and lower rows at 512 bytes
// per tap, whatever the depth; otherwise one row is read in two parts around column cx, with
// depth-based sizes.
Words g_w4b_stride1(Words w, const Ctx& c, int64_t fh, int64_t fw, uint32_t d, uint32_t cx, int64_t s, uint32_t fl) {
  const int64_t h = fh - s;
  auto u = [](int64_t v) { return static_cast<uint32_t>(v); };
  const bool split = (c.mode & 12) && fw > 4;
  if (c.mode & 12) {
    const int64_t cs = fw > 4 ? 7 : 2 * fw - 1;
    // 2,048 is four taps of 512 bytes, the part before the column split; narrower filters keep
    // their whole width here.
    const int64_t per = fw > 4 ? 2048 : 512 * fw;
    w[ISA] = c.P(h - 1, cs), w[IRA] = 32 * c.M + 31, w[WA] = u(per * h - 1);
    if (s) w[WB] = u(per * s - 1), w[ISB] = c.P(8 - s, cs), w[IRB] = 32 * c.M + 31;
    if (fw > 4) {
      w[WC] = u((512 * fw - 2048) * h - 1), w[ISC] = c.P(h - 1, 2 * fw - 9);
      if (s) w[WD] = u((512 * fw - 2048) * s - 1), w[ISD] = c.P(8 - s, 2 * fw - 9);
    }
    w[FL] = fl;
    w[OS] = (32 * cx) & 2016;
  } else {
    const uint32_t A = c.A(Gs(d)), T = 128 + 128 * Gs(d);
    // The first part starts at column cx and its weights cover cx + 1 taps.
    w[ISA] = c.P(-s & 7, cx), w[IRA] = A;
    w[WA] = T * (cx + 1) - 1;
    // The fw - 1 - cx taps left over. At the last column none remain, the product is 0 and the
    // word wraps to 0xFFFFFFFF; flag bit 6, set on the next line, goes with that case.
    w[WB] = u(int64_t(T) * (fw - 1 - int64_t(cx)) - 1);
    w[FL] = int64_t(cx) + 1 < fw ? fl : fl | 64;
    // This is 8 minus the number of taps left over: fw = 5 and cx = 1 leave three taps, which
    // start at column 5.
    w[ISB] = c.P(h - 1, int64_t(cx) + 9 - fw), w[IRB] = A;
    w[OS] = 0;
  }
  w[OR] = 32 * c.M;
  if (c.mode & 3) {
    // Not conditional on s. With s = 0 in the two-column modes the word still holds the incoming
    // value, and the expected result is that value with its bits moved. The second range word, in
    // contrast, is moved only when s is nonzero, even though the plain branch always writes it.
    w[ISB] = smc_ref(w[ISB]);
    w[ISA] = smc_ref(w[ISA]), w[IRA] = smc_ref(w[IRA]);
    if (s) w[IRB] = smc_ref(w[IRB]);
    if (split) {
      w[ISC] = smc_ref(w[ISC]);
      if (s) w[ISD] = smc_ref(w[ISD]);
    }
    w[OS] = ((w[OS] >> 5) & 3) | (w[OS] & 1920);
    w[OR] = (c.M & 3) | ((32 * c.M) & 1920);
  }
  return w;
}

// Same row and column division as the 4-bit form, at 256 bytes per tap and with all 32 channels in
// range. The column split depends on fw alone, in all modes.
Words g_w2b_stride1(Words w, const Ctx& c, int64_t fh, int64_t fw, uint32_t ox, int64_t s, uint32_t fl) {
  const int64_t h = fh - s;
  const uint32_t R = 32 * c.M | 31;
  auto u = [](int64_t v) { return static_cast<uint32_t>(v); };
  const int64_t cs = fw > 4 ? 7 : 2 * fw - 1;
  const int64_t per = fw > 4 ? 1024 : 256 * fw;
  w[ISA] = c.P(h - 1, cs), w[IRA] = R, w[WA] = u(per * h - 1);
  if (s) w[WB] = u(per * s - 1), w[ISB] = c.P(8 - s, cs), w[IRB] = R;
  if (fw > 4) {
    w[WC] = u((256 * fw - 1024) * h - 1), w[ISC] = c.P(h - 1, 2 * fw - 9);
    if (s) w[ISD] = c.P(8 - s, 2 * fw - 9), w[WD] = u((256 * fw - 1024) * s - 1);
  }
  w[FL] = fl;
  w[OS] = (32 * ox) & 2047;
  w[OR] = 32 * c.M;
  if (c.mode & 3) {
    w[ISB] = smc_ref(w[ISB]);
    w[ISA] = smc_ref(w[ISA]);
    w[IRA] = ((32 * c.M) & ~127u) | (c.M & 3) | 124;
    if (s) w[IRB] = smc_ref(w[IRB]);
    // Here the mode does matter: without bit 2 or 3 the starts of the column split are written but
    // stay in the plain bit order.
    if ((c.mode & 12) && fw > 4) {
      w[ISC] = smc_ref(w[ISC]);
      if (s) w[ISD] = smc_ref(w[ISD]);
    }
    w[OS] = ((32 * ox) & 1920) | (ox & 3);
    w[OR] = ((32 * c.M) & ~127u) | (c.M & 3);
  }
  return w;
}

// Column ends for the even taps (a) and the odd taps (b) of a stride-2 row; callers subtract one
// more to get the start column. For w = 5 the three cases give 5 and 3, 6 and 4, and 3 and 2. With
// w = 1 there are no odd taps and b may reach -1, which P wraps.
void phases(uint32_t r, int64_t w, int64_t& a, int64_t& b) {
  if (r == 12) a = ((w + 1) & ~1) - 1, b = (w & ~1) - 1;
  else if (r == 8) a = (w + 1) & ~1, b = w & ~1;
  else a = (w + 1) / 2, b = w / 2;
}

// The taps fall into four groups by row and column parity, each with its own start and weight
// range. Rows of one parity share ra or rb, columns of one parity share a or b, and the two range
// words serve all four groups.
Words g_stride2(Words W, const Ctx& c, int64_t n, int64_t w, uint32_t d, uint32_t ox, uint32_t fl) {
  const uint32_t r = c.mode & 12, D = Dof(fl);
  int64_t a, b;
  phases(r, w, a, b);
  const int64_t ra = (n + 1) / 2, rb = n / 2;
  const uint32_t A = c.A(Gs(d));
  W[ISA] = c.P(ra - 1, a - 1), W[IRA] = A, W[ISB] = c.P(ra - 1, b - 1), W[IRB] = A;
  W[ISC] = c.P(rb - 1, a - 1), W[ISD] = c.P(rb - 1, b - 1);
  const bool sh = D >= 3 && r == 0;
  // Bytes per tap, the same size as B in the stride-1 setter: depth 32 gives 1,024, or 2,048 when
  // mode bit 2 is set.
  const int64_t T = sh ? 32 * D : int64_t(Gs(d) + 1) << (c.mode & 4 ? 8 : 7);
  W[WA] = uint32_t((w + 1) / 2 * ra * T - 1), W[WB] = uint32_t(w / 2 * ra * T - 1);
  // A filter with a single row has rb = 0, so both words become 0xFFFFFFFF.
  W[WC] = uint32_t((w + 1) / 2 * rb * T - 1), W[WD] = uint32_t(w / 2 * rb * T - 1);
  if (sh) {
    fl &= ~(31u << 8);
    W[IRA] = W[IRB] = (D - 1) | 32 * c.M;
    // 32 - D is the same start channel as 31 - ch with ch = D - 1.
    for (int i : {ISA, ISB, ISC, ISD}) W[i] = chan(W[i], 32 - D);
  }
  W[FL] = fl, W[OS] = (32 * ox) & 2047, W[OR] = 32 * c.M;
  if (c.mode & 3) {
    W[OS] = ((32 * ox) & 1920) | (ox & 3);
    W[OR] = (c.M & 3) | ((32 * c.M) & 1920);
    for (int i : {ISA, IRA, ISB, IRB, ISC, ISD}) W[i] = smc_ref(W[i]);
  }
  return W;
}

Words g_w4b_stride2(Words W, const Ctx& c, int64_t n, int64_t w, uint32_t d, uint32_t ox) {
  const int64_t ra = (n + 1) / 2, rb = n / 2;
  const uint32_t r = c.mode & 12;
  if (r) {
    int64_t a, b;
    phases(r, w, a, b);
    W[ISA] = c.P(ra - 1, a - 1), W[ISB] = c.P(ra - 1, b - 1);
    W[IRA] = W[IRB] = 32 * c.M | 31;
    W[ISC] = c.P(rb - 1, a - 1), W[ISD] = c.P(rb - 1, b - 1);
    W[WA] = uint32_t(512 * ra * ((w + 1) / 2) - 1), W[WB] = uint32_t(512 * ra * (w / 2) - 1);
    W[WC] = uint32_t(512 * rb * ((w + 1) / 2) - 1), W[WD] = uint32_t(512 * rb * (w / 2) - 1);
    W[OS] = (32 * ox) & 2016;
  } else {
    // (w & 1) + w / 2 is w / 2 rounded up. One of those taps is kept apart: m counts the others,
    // and c9 is 8 - m. For w = 5, m = 2 and the start column is 6.
    const int64_t c9 = 9 - ((w & 1) + w / 2), m = (w & 1) + w / 2 - 1;
    const int64_t T = int64_t(Gs(d) + 1) << (c.mode & 4 ? 8 : 7);
    W[ISA] = c.P(ra - 1, c9), W[ISB] = c.P(rb - 1, c9);
    W[IRA] = W[IRB] = c.A(Gs(d));
    W[ISC] = c.P(ra - 1, 0), W[ISD] = c.P(rb - 1, w & 1);
    // The first two words size the m taps, the next two the single tap kept apart. With n = 3, w =
    // 5, depth 32 and mode 0x700, T is 1,024 and the four words are 4095, 2047, 2047 and 1023.
    W[WA] = uint32_t(m * ra * T - 1), W[WB] = uint32_t(m * rb * T - 1);
    W[WC] = uint32_t(T * ra - 1), W[WD] = uint32_t(T * rb - 1);
    W[OS] = 0;
  }
  W[FL] = 0, W[OR] = 32 * c.M;
  // Only mode bit 0 counts here, and it rearranges the output words too; mode bit 1 alone changes
  // nothing.
  if (c.mode & 1) {
    W[OS] = smc_ref(W[OS]) & 2047;
    for (int i : {ISA, IRA, ISB, IRB, ISC, ISD}) W[i] = smc_ref(W[i]);
    W[OR] = (c.M & 3) | ((32 * c.M) & ~127u);
  }
  return W;
}

// Uses the column ends that phases gives for r = 12, but in every mode. Depth has no influence, so
// it is not a parameter.
Words g_w2b_stride2(Words W, const Ctx& c, int64_t n, int64_t w, uint32_t ox) {
  const int64_t ra = (n + 1) / 2, rb = n / 2, ae = ((w + 1) & ~1) - 1, be = (w & ~1) - 1;
  W[ISA] = c.P(ra - 1, ae), W[ISB] = c.P(ra - 1, be), W[IRA] = W[IRB] = 32 * c.M | 31;
  W[ISC] = c.P(rb - 1, ae), W[ISD] = c.P(rb - 1, be);
  W[WA] = uint32_t(256 * ra * ((w + 1) / 2) - 1), W[WB] = uint32_t(256 * ra * (w / 2) - 1);
  W[WC] = uint32_t(256 * rb * ((w + 1) / 2) - 1), W[WD] = uint32_t(256 * rb * (w / 2) - 1);
  W[FL] = 0, W[OS] = (32 * ox) & 2047, W[OR] = 32 * c.M;
  if (c.mode & 3) {
    for (int i : {ISA, ISB, ISC, ISD}) W[i] = smc_ref(W[i]);
    W[IRA] = W[IRB] = (c.M & 3) | 32 * c.M | 124;
    W[OS] = ((32 * ox) & 1920) | (ox & 3);
    W[OR] = (c.M & 3) | ((32 * c.M) & 1920);
  }
  return W;
}

// The whole a x b kernel is one weight range and a single tap is the second. The input start is 0,
// which moving bits would not change, so only the range and output words are rearranged.
Words g_dilated(Words W, const Ctx& c, uint32_t a, uint32_t b, uint32_t d, uint32_t ox, uint32_t fl) {
  const uint32_t T = (Gs(d) + 1) << (c.mode & 4 ? 8 : 7);
  W[FL] = fl, W[ISA] = 0, W[OS] = (32 * ox) & 2016, W[OR] = c.mode & 2016;
  W[IRA] = (c.mode & 2016) | 4 * Gs(d) | 3;
  W[WA] = b * a * T - 1, W[WB] = T - 1;
  if (c.mode & 3) {
    W[IRA] = smc_ref(W[IRA]);
    W[OS] = ((32 * ox) & 1920) | (ox & 3);
    W[OR] = (c.mode & 1920) | (c.M & 3);
  }
  return W;
}

Words g_w4b_dilated(Words W, const Ctx& c, uint32_t a, uint32_t b, uint32_t ox, uint32_t fl) {
  // The fixed 512 bytes per tap and the full channel range make this form independent of depth.
  W[IRA] = (c.mode & 2016) | 31, W[WA] = 512 * a * b - 1, W[ISA] = 0, W[WB] = 511, W[FL] = fl;
  W[OS] = (32 * ox) & 2016, W[OR] = c.mode & 2016;
  if (c.mode & 3) {
    const uint32_t u = (c.mode & 1920) | (c.M & 3);
    W[IRA] = u | 124, W[OS] = ((32 * ox) & 1920) | (ox & 3), W[OR] = u;
  }
  return W;
}

// ---- sweep ----

std::vector<uint32_t> caller_modes() {
  // The sixteen values 0x700 to 0x70F run through every combination of the low four mode bits with
  // M = 56; the two added below bring in M = 60 and M = 62.
  std::vector<uint32_t> m;
  for (uint32_t v = 0x700; v <= 0x70F; ++v) m.push_back(v);
  m.push_back(0x78B);
  m.push_back(0x7CB);
  return m;
}
// Chosen around the steps of the group formulas: 31, 32 and 33 straddle the chunk edge where Gc
// and Gs part, and the small depths fall in the first two groups.
const uint32_t kDepths[] = {1, 2, 3, 5, 6, 7, 31, 32, 33, 64};
// Besides single bits, these include 3 << 18, where the two-bit field reads 3 and must not count
// as the value 2, and 0x8000000F, whose bits lie outside the tested fields and have to arrive
// unchanged.
const uint32_t kFlagBits[] = {0, 1u << 5, 1u << 6, 1u << 18, 1u << 19, 1u << 20, 3u << 18, 5u << 18, (1u << 19) | 32,
                              (1u << 19) | (1u << 20) | 32, 96, 0x8000000Fu};

// Flags for case number i: a flag-bit combination and a shallow depth, cycled
// so that every D value meets every combination over the sweep.
uint32_t flags_for(uint32_t i) {
  // With twelve combinations, case 25 takes entry 1 and D = (2 x 7 + 25) % 32 = 7.
  const uint32_t nb = sizeof kFlagBits / sizeof kFlagBits[0];
  return kFlagBits[i % nb] | ((i / nb * 7 + i) % 32) << 8;
}

// Random rather than fixed words, so that a stray write is very unlikely to match what was there
// before.
Words canary(std::mt19937& rng) {
  Words w;
  for (auto& x : w) x = rng();
  return w;
}

// Setter and golden function start from the same canary words, so all 13 can be compared,
// untouched ones included. The ASSERT leaves only this helper, and the sweep goes on with the next
// case.
template <typename Run, typename Gold>
void expect_case(std::mt19937& rng, Run run, Gold gold, const std::string& what) {
  const Words before = canary(rng);
  tolm_params p = params_of(before);
  run(&p);
  const Words got = words_of(p), want = gold(before);
  for (int i = 0; i < 13; ++i) ASSERT_EQ(got[i], want[i]) << what << " word " << i;
}

// Picks up mode, d and fl from the scope it is used in, so the loops must keep those names.
#define CASE_NAME ("mode " + std::to_string(mode) + " d " + std::to_string(d) + " flags " + std::to_string(fl))

TEST(TolmParams, OneByOneSetters) {
  std::mt19937 rng(11);
  uint32_t i = 0;
  for (uint32_t mode : caller_modes()) {
    const Ctx c(mode);
    for (uint32_t d : kDepths)
      for (uint32_t s = 0; s < 8; ++s)
        for (uint32_t ox : {0u, 1u, 5u, 63u, 64u, 70u}) {
          // The output positions above cross the wrap at 64, and the remainder by 9 lets cx reach
          // 8, one past the last column.
          const uint32_t fl = flags_for(i++), cx = (ox + s) % 9;
          const std::string what = CASE_NAME + " s " + std::to_string(s) + " ox " + std::to_string(ox);
          expect_case(rng, [&](tolm_params* p) { set_tolm_params_conv1x1(p, mode, d, ox, s, fl); },
                      [&](Words w) { return g_conv1x1(w, c, d, ox, s, fl); }, "conv1x1 " + what);
          expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw2b1x1(p, mode, d, cx, s, fl); },
                      [&](Words w) { return g_w2b1x1(w, c, cx, s, fl); }, "w2b1x1 " + what);
          expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw4b1x1(p, mode, d, ox, cx, s, fl); },
                      [&](Words w) { return g_w4b1x1(w, c, d, ox, cx, s, fl); }, "w4b1x1 " + what);
        }
  }
}

TEST(TolmParams, StrideOneSetters) {
  std::mt19937 rng(12);
  uint32_t i = 0;
  for (uint32_t mode : caller_modes()) {
    const Ctx c(mode);
    for (uint32_t fh = 1; fh <= 7; ++fh)
      for (uint32_t fw = 1; fw <= 7; ++fw)
        for (uint32_t d : kDepths)
          for (uint32_t s = 0; s < 8; ++s) {
            // cx = i % fw stays below fw, which the two-part row formulas rely on.
            const uint32_t fl = flags_for(i++), ox = i % 67, cx = i % fw;
            const std::string what = CASE_NAME + " fh " + std::to_string(fh) + " fw " + std::to_string(fw) + " s " +
                                     std::to_string(s);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_stride1(p, mode, fh, fw, d, ox, s, fl); },
                        [&](Words w) { return g_stride1(w, c, fh, fw, d, ox, s, fl); }, "stride1 " + what);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw4b_stride1(p, mode, fh, fw, d, cx, s, fl); },
                        [&](Words w) { return g_w4b_stride1(w, c, fh, fw, d, cx, s, fl); }, "w4b stride1 " + what);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw2b_stride1(p, mode, fh, fw, d, ox, s, fl); },
                        [&](Words w) { return g_w2b_stride1(w, c, fh, fw, ox, s, fl); }, "w2b stride1 " + what);
          }
  }
}

TEST(TolmParams, StrideTwoAndDilatedSetters) {
  std::mt19937 rng(13);
  uint32_t i = 0;
  for (uint32_t mode : caller_modes()) {
    const Ctx c(mode);
    for (uint32_t n = 1; n <= 7; ++n)
      for (uint32_t w = 1; w <= 7; ++w)
        for (uint32_t d : kDepths)
          for (uint32_t rep = 0; rep < 4; ++rep) {
            // The four repetitions differ only through i, which moves on the flags and the output
            // position.
            const uint32_t fl = flags_for(i++), ox = (i * 5) % 67;
            const std::string what = CASE_NAME + " n " + std::to_string(n) + " w " + std::to_string(w);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_stride2(p, mode, n, w, d, ox, fl); },
                        [&](Words x) { return g_stride2(x, c, n, w, d, ox, fl); }, "stride2 " + what);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw4b_stride2(p, mode, n, w, d, ox); },
                        [&](Words x) { return g_w4b_stride2(x, c, n, w, d, ox); }, "w4b stride2 " + what);
            // The odd depth value shows that the setter ignores that argument; the dilated 4-bit
            // setter below gets depth 0 for the same reason.
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw2b_stride2(p, mode, n, w, 0xDEAD, ox); },
                        [&](Words x) { return g_w2b_stride2(x, c, n, w, ox); }, "w2b stride2 " + what);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_dilatedConv(p, mode, n, w, d, ox, fl); },
                        [&](Words x) { return g_dilated(x, c, n, w, d, ox, fl); }, "dilated " + what);
            expect_case(rng, [&](tolm_params* p) { set_tolm_params_convw4b_dilatedConv(p, mode, n, w, 0, ox, fl); },
                        [&](Words x) { return g_w4b_dilated(x, c, n, w, ox, fl); }, "w4b dilated " + what);
          }
  }
}

#undef CASE_NAME

// Hand-worked words that do not go through the golden code.
TEST(TolmParams, HandWorkedWords) {
  tolm_params p{};
  // A recognizable fill in place of zeros, so the checks below can tell an unwritten word from one
  // set to zero.
  std::memset(&p, 0xA5, sizeof p);
  // 1x1, 8-bit, depth 64, tile-aligned input, plain mode.
  set_tolm_params_conv1x1(&p, 0x700, 64, 2, 0, 0);
  EXPECT_EQ(p.out_start, 64u);
  EXPECT_EQ(p.out_range, 0x700u);
  EXPECT_EQ(p.in_start_a, 0u);
  EXPECT_EQ(p.in_range_a, 0x700u | 28 | 3);
  EXPECT_EQ(p.wt_range_a, 1023u);
  EXPECT_EQ(p.in_start_b, 0xA5A5A5A5u);
  EXPECT_EQ(p.wt_range_d, 0xA5A5A5A5u);
  // Shallow depth 3: start channel 29, range channel field 2, D cleared.
  set_tolm_params_conv1x1(&p, 0x700, 3, 0, 3, 3u << 8 | 1);
  EXPECT_EQ(p.in_start_a, 256u * 5 + 29);
  EXPECT_EQ(p.in_range_a, 0x700u | 2);
  EXPECT_EQ(p.wt_range_a, 95u);
  EXPECT_EQ(p.flags, 1u);
  // 4-bit stride-1, one row in two parts at the last column: bit 6 set.
  set_tolm_params_convw4b_stride1(&p, 0x700, 3, 3, 32, 2, 0, 0);
  EXPECT_EQ(p.flags, 64u);
  EXPECT_EQ(p.wt_range_b, 0xFFFFFFFFu);  // no second part
}

// ---- compute_scale ----

struct Captured {
  std::vector<std::string> lines;
  std::vector<int> levels;
};
// The log hook takes plain functions with no context argument, so the running test's record is
// reached through this pointer. It is null outside a test.
Captured* g_capture = nullptr;
int g_level = 0;

int capture(int level, const char* fmt, ...) {
  // Longer messages are cut to 511 characters by vsnprintf.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_capture->lines.push_back(buf);
  g_capture->levels.push_back(level);
  return 0;
}
int level_fn() { return g_level; }

// Installs the capturing hook at level 11 for each test and puts the previous one back afterwards,
// so tests neither share lines nor leave the hook behind.
class ComputeScale : public ::testing::Test {
 protected:
  void SetUp() override {
    g_capture = &cap_;
    g_level = 11;
    old_ = kernels_set_log_hook({&capture, &level_fn});
  }
  void TearDown() override {
    // The hook goes back first, as capture dereferences the pointer cleared on the next line.
    kernels_set_log_hook(old_);
    g_capture = nullptr;
  }
  Captured cap_;
  KernelLogHook old_{};
};

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The code's value, (1 + m/1024) 2^(x - 24).
double code_value(int32_t code) {
  // Ten mantissa bits with the exponent above them: 0x6000 has x = 24 and m = 0, so 1.0; 0x5E00
  // has x = 23 and m = 512, so 0.75.
  const uint32_t u = static_cast<uint32_t>(code) & 0xFFFF;
  return (1 + (u & 1023) / 1024.0) * std::ldexp(1.0, static_cast<int>(u >> 10) - 24);
}

TEST_F(ComputeScale, CodesOfOrdinaryScales) {
  int32_t bias = 1000;
  EXPECT_EQ(compute_scale(1.0f, &bias), 0x6000);
  EXPECT_EQ(bias, 1000);
  EXPECT_EQ(compute_scale(0x1p-24f, &bias), 0);
  EXPECT_EQ(compute_scale(0.75f, &bias), 0x5E00);
  // Rounding at the 0x1000 carry: below it stays, at it rounds up, across the
  // mantissa into the exponent.
  EXPECT_EQ(compute_scale(from_bits(0x3F800FFF), &bias), 0x6000);
  // Thirteen mantissa bits are dropped, so 0x1000 is exactly half a step and ties go up.
  EXPECT_EQ(compute_scale(from_bits(0x3F801000), &bias), 0x6001);
  EXPECT_EQ(compute_scale(from_bits(0x3FFFF000), &bias), 0x6400);
  EXPECT_TRUE(cap_.lines.empty());
  // Every code of an in-range scale is within half a mantissa step.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // From 2^-24 up to, but not including, 0x437FF000, the first pattern that would round to 2^8
    // and past the largest code.
    const uint32_t bits = 0x33800000u + rng() % (0x43800000u - 0x1000u - 0x33800000u);
    const float s = from_bits(bits);
    int32_t b = 7;
    const int32_t code = compute_scale(s, &b);
    ASSERT_GE(code, 0);
    ASSERT_LE(code, 0x7FFF);
    ASSERT_LE(std::fabs(code_value(code) - s) / s, 1.0 / 2048 + 1e-9) << std::hex << bits;
    ASSERT_EQ(b, 7);
  }
}

TEST_F(ComputeScale, LargeInfiniteAndNanScalesGetTheLargestCode) {
  for (uint32_t bits : {0x43800000u, 0x437FF000u, 0x4F000000u, 0x53800000u, 0x7F7FFFFFu, 0x7F800000u, 0x7FC00000u,
                        0xFFC00001u, 0x7F800001u}) {
    int32_t bias = -12345;
    EXPECT_EQ(compute_scale(from_bits(bits), &bias), 0x7FFF) << std::hex << bits;
    EXPECT_EQ(bias, -12345);
  }
  int32_t bias = 3;
  // Just below the rounding step to 2^8 keeps the Part's code, which is the same.
  EXPECT_EQ(compute_scale(from_bits(0x437FEFFF), &bias), 0x7FFF);
  // Mantissa 0x7FC000 shifted right by 13 is 1022, one code below the largest.
  EXPECT_EQ(compute_scale(from_bits(0x437FC000), &bias), 0x7FFE);
  EXPECT_TRUE(cap_.lines.empty());
}

TEST_F(ComputeScale, SmallScalesDoubleAndHalveTheBias) {
  int32_t bias = -7;
  // 2^-26: two doublings, bias -7 -> -3 -> -1 (toward zero).
  EXPECT_EQ(compute_scale(0x1p-26f, &bias), 0);
  EXPECT_EQ(bias, -1);
  ASSERT_EQ(cap_.lines.size(), 2u);
  // The printed scale already holds the rounding addend: 0x1000 on 2^-26 gives 0x1.002p-26, shown
  // after its doubling. The bias is printed in hexadecimal after halving, so -3 reads fffffffd.
  EXPECT_EQ(cap_.lines[0], "tolm:96:Scaled up scaling factor, scaled down bias: 0x1.002p-25/fffffffd\n");
  EXPECT_EQ(cap_.lines[1], "tolm:96:Scaled up scaling factor, scaled down bias: 0x1.002p-24/ffffffff\n");
  EXPECT_EQ(cap_.levels[0], 11);
  bias = 9;
  cap_.lines.clear();
  EXPECT_EQ(compute_scale(0x1.8p-25f, &bias), 0x200);
  EXPECT_EQ(bias, 4);
  EXPECT_EQ(cap_.lines.size(), 1u);
}

// The doubling runs while the rounded pattern is at most 0x337FFFFF: a scale
// whose pattern rounds to exactly that doubles once (0x33FFFFFF), the code
// being bits 13-28 of 0x33FFFFFF + 0x0C800000 = 0x407FFFFF, 0x03FF; one step
// higher (0x337FF000 rounds to 0x33800000) is not doubled: code 0.
TEST_F(ComputeScale, RoundedPatternAtTheDoublingBound) {
  int32_t bias = 7;
  EXPECT_EQ(compute_scale(from_bits(0x337FEFFF), &bias), 0x03FF);
  EXPECT_EQ(bias, 3);
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_EQ(cap_.lines[0], "tolm:96:Scaled up scaling factor, scaled down bias: 0x1.fffffep-24/3\n");
  cap_.lines.clear();
  bias = 7;
  EXPECT_EQ(compute_scale(from_bits(0x337FF000), &bias), 0);
  EXPECT_EQ(bias, 7);
  EXPECT_TRUE(cap_.lines.empty());
}

TEST_F(ComputeScale, TinyNegativeAndZeroScales) {
  // Scales below 2^-64, zeros of both signs and negative values, infinity included, all give code
  // 0. The bias collapses to its sign, -1 if negative and otherwise 0, while the log line shows
  // the bias as passed in.
  struct Case {
    float s;
    int32_t bias, want_bias;
  } cases[] = {{0x1p-65f, 100, 0}, {0.0f, -100, -1}, {-1.0f, 5, 0}, {-0.0f, -1, -1}, {-INFINITY, 0, 0},
               {from_bits(1), -3, -1}};
  for (const Case& c : cases) {
    cap_.lines.clear();
    int32_t bias = c.bias;
    EXPECT_EQ(compute_scale(c.s, &bias), 0) << c.s;
    EXPECT_EQ(bias, c.want_bias) << c.s;
    ASSERT_EQ(cap_.lines.size(), 1u) << c.s;
    char want[128];
    std::snprintf(want, sizeof want, "tolm:80:WARNING: tiny scale factor: %a/%x\n", double(c.s), unsigned(c.bias));
    EXPECT_EQ(cap_.lines[0], want);
  }
  // 2^-64 itself is not tiny: forty doublings.
  cap_.lines.clear();
  // Thirty halvings bring 2^30 down to 1 and the next one to 0, where it stays for the rest of the
  // forty.
  int32_t bias = 1 << 30;
  EXPECT_EQ(compute_scale(0x1p-64f, &bias), 0);
  EXPECT_EQ(cap_.lines.size(), 40u);
  EXPECT_EQ(bias, 0);
}

TEST_F(ComputeScale, LinesOnlyAtLevelEleven) {
  for (int level : {0, 5, 10}) {
    g_level = level;
    int32_t bias = 4;
    compute_scale(0.0f, &bias);
    compute_scale(0x1p-30f, &bias);
  }
  EXPECT_TRUE(cap_.lines.empty());
  g_level = 11;
  int32_t bias = 4;
  compute_scale(0.0f, &bias);
  EXPECT_EQ(cap_.lines.size(), 1u);
}

// ---- conversion models against 64-bit arithmetic written with divisions ----

int64_t clamp_ref(int64_t v, int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }
// Division truncates toward zero, so a negative value with a remainder needs one less: -5 by 2
// gives -2, then -3. That is what an arithmetic right shift does; d must be positive.
int64_t floor_div(int64_t v, int64_t d) { return v / d - ((v % d != 0) && v < 0); }
// Two's-complement wrap of a product, as the 64-bit registers keep it.
int64_t wrap_mul(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * b); }

// Scale word fields: mantissa in bits 0 to 9, shift in bits 10 to 14, rounding in bit 22. For acc
// 3 and code 0x5C00, 3 x 2^23 / 2^20 = 24, times 1024 is 24576; divided by 2^14 that truncates to
// 1, and with 8192 added it gives 2.
uint8_t u8_ref(int32_t acc, int32_t bias, uint32_t w) {
  const int m = w & 1023, x = (w >> 10) & 31;
  int64_t v = wrap_mul(int64_t{acc} + bias, uint64_t{1} << x);
  v = floor_div(v, 1 << 20) * (1024 + m);
  return static_cast<uint8_t>(clamp_ref(floor_div(v + (w >> 22 & 1 ? 8192 : 0), 1 << 14), 255));
}
// The accumulator loses its eight fraction bits before the bias is added, so the bias counts in
// whole units. Products may exceed 64 bits here, and the wrapped value is what gets clamped. Code
// 0x4000 has x = 16, and 2^16 x 1024 / 2^26 = 1.
uint16_t u16_ref(int64_t acc, int32_t bias, uint32_t w) {
  const int m = w & 1023, x = (w >> 10) & 31;
  int64_t v = floor_div(acc, 256) + bias;
  v = wrap_mul(wrap_mul(v, uint64_t{1} << x), uint64_t(1024 + m));
  v = static_cast<int64_t>(static_cast<uint64_t>(v) + (w >> 22 & 1 ? uint64_t{1} << 25 : 0));
  return static_cast<uint16_t>(clamp_ref(floor_div(v, int64_t{1} << 26), 65535));
}

TEST(TolmConvert, ModelsMatchExactArithmetic) {
  std::mt19937 rng(21);
  const int32_t edge[] = {0, 1, -1, 2, 1 << 19, (1 << 20) - 1, 1 << 20, -(1 << 20), INT32_MAX, INT32_MIN, 12345, -777};
  for (int i = 0; i < 200000; ++i) {
    // The first 144 cases pair each of the twelve edge values with every other one; later ones
    // shift random words by random amounts to cover all magnitudes.
    const int32_t acc = i < 144 ? edge[i % 12] : static_cast<int32_t>(rng()) >> (rng() % 32);
    const int32_t bias = i < 144 ? edge[i / 12] : static_cast<int32_t>(rng()) >> (rng() % 32);
    // Random bits 23 to 31 are let through to show that the models ignore them.
    const uint32_t w = rng() & (0x7FFF | 1u << 22 | (rng() & 0xFF800000u));
    ASSERT_EQ(mxconvert_to_u8(acc, bias, w), u8_ref(acc, bias, w)) << acc << " " << bias << " " << w;
    const int64_t acc64 = (int64_t(rng()) << 32 | rng()) >> (rng() % 64);
    ASSERT_EQ(mxconvert_to_u16(acc64, bias, w), u16_ref(acc64, bias, w)) << acc64 << " " << bias << " " << w;
  }
  // Rounding bit and both clamps by hand: 1.0 (code 0x6000 = shift 24) applied
  // to the 8-bit path: ((v << 24) >> 20) x 1024 >> 14 = v / 1.
  const uint32_t one = tolm::scale_word(0x6000, false);
  EXPECT_EQ(mxconvert_to_u8(100, 20, one), 120);
  EXPECT_EQ(mxconvert_to_u8(-5, 0, one), 0);
  EXPECT_EQ(mxconvert_to_u8(300, 0, one), 255);
  // 0x5C00 = 0.5: 3 x 0.5 = 1.5 truncates to 1, rounds to 2.
  EXPECT_EQ(mxconvert_to_u8(3, 0, tolm::scale_word(0x5C00, false)), 1);
  EXPECT_EQ(mxconvert_to_u8(3, 0, tolm::scale_word(0x5C00, true)), 2);
  // 16-bit path: 8 fraction bits dropped, results 256 times the code's value
  // (0x4000 = 2^-8 passes the integer part through).
  EXPECT_EQ(mxconvert_to_u16(int64_t{1000} << 8 | 0xFF, 0, tolm::scale_word(0x4000, false)), 1000);
  EXPECT_EQ(mxconvert_to_u16(int64_t{70000} << 8, 0, tolm::scale_word(0x4000, false)), 65535);
  EXPECT_EQ(mxconvert_to_u16(int64_t{-70000} << 8, 0, tolm::scale_word(0x4000, false)), 0);
  EXPECT_EQ(mxconvert_to_u16(int64_t{3} << 8, 0, tolm::scale_word(0x3C00, false)), 1);
  EXPECT_EQ(mxconvert_to_u16(int64_t{3} << 8, 0, tolm::scale_word(0x3C00, true)), 2);
}

TEST(TolmConvert, BiasBlockWordsFeedTheModels) {
  tolm_bias_block blk;
  for (int o = 0; o < 32; ++o) {
    int32_t b = 10 * o - 100;
    // The scales run from 0.25 to 8, far above the doubling bound, so the biases come back
    // unchanged; odd channels set the rounding bit.
    blk.scale[o] = tolm::scale_word(compute_scale(0.25f * float(o + 1), &b), o % 2);
    blk.bias[o] = b;
  }
  for (int o = 0; o < 32; ++o) {
    const double want = (200.0 + blk.bias[o]) * 0.25 * (o + 1);
    const int got = mxconvert_to_u8(200, blk.bias[o], blk.scale[o]);
    // Truncation can lose almost a whole unit, hence the tolerance of 1.
    EXPECT_NEAR(got, std::clamp(want, 0.0, 255.0), 1.0) << o;
  }
}

// ---- weight_index, count_bits_in_range ----

TEST(TolmWeightIndex, BijectionInPhaseOrder) {
  for (uint32_t ni = 1; ni <= 7; ++ni)
    for (uint32_t nj = 1; nj <= 7; ++nj) {
      // The phase order written out: parity of i, parity of j, i/2 up, j/2 down.
      std::vector<std::pair<uint32_t, uint32_t>> order;
      // For a 3 x 3 filter this gives (0,2) (0,0) (2,2) (2,0) (0,1) (2,1) (1,2) (1,0) (1,1), so
      // tap (0,1) has position 4, that is q = 1 and r = 1.
      for (uint32_t pi = 0; pi < 2; ++pi)
        for (uint32_t pj = 0; pj < 2; ++pj)
          for (uint32_t i = pi; i < ni; i += 2)
            for (int j = int(nj) - 1; j >= 0; --j)
              if (uint32_t(j) % 2 == pj) order.emplace_back(i, uint32_t(j));
      ASSERT_EQ(order.size(), ni * nj);
      for (uint32_t pos = 0; pos < order.size(); ++pos) {
        // 99 is outside any valid result, so an output left unwritten fails the checks.
        uint32_t q = 99, r = 99;
        const uint32_t ret = weight_index(&q, &r, order[pos].first, order[pos].second, ni, nj);
        ASSERT_EQ(q * nj + r, pos) << ni << "x" << nj << " tap " << order[pos].first << "," << order[pos].second;
        ASSERT_LT(r, nj);
        ASSERT_EQ(ret, q);
      }
    }
}

TEST(TolmBits, CountBitsInRangeMatchesABitLoop) {
  std::mt19937 rng(3);
  for (int rep = 0; rep < 8; ++rep) {
    // The first two rounds force a full first word and an empty second one; the start stays within
    // the first word and the range ends by bit 96, so lengths of zero and spans over all three
    // words both occur.
    const uint32_t words[3] = {rep == 0 ? 0xFFFFFFFFu : rng(), rep == 1 ? 0u : rng(), rng()};
    for (uint32_t start = 0; start < 32; ++start)
      for (uint32_t n = 0; start + n <= 96; ++n) {
        uint32_t want = 0;
        for (uint32_t b = start; b < start + n; ++b) want += words[b / 32] >> (b % 32) & 1;
        ASSERT_EQ(count_bits_in_range(words, start, n), want) << start << " " << n;
      }
  }
}

}  // namespace
}  // namespace tolm_params_test
}  // namespace kernels_test
