// The pooling kernels against references written here with floor divisions and
// clamps: windowed averages with the divisor ratios as tabulated constants,
// maxima over in-tensor positions, block and whole-plane averages. Inputs are
// scattered croutons whose padding bytes are random, so a padding position
// that enters a sum or maximum shows; every output byte outside the region and
// every input byte must keep its canary value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pooling_kernels.h"
#include "tests/kernels/crouton_fixture.h"

namespace kernels_test {
namespace pooling_test {
namespace {

// C++ division truncates toward zero, so one is subtracted when the division is inexact and the
// signs differ: -7 / 2 truncates to -3 and becomes -4. The divisor must be nonzero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// Rounding right shift with halves going up: 3 by 1 gives 2, -3 by 1 gives -1. Zero is handled
// apart because s - 1 would wrap and make the inner shift undefined.
int64_t shift_ref(int64_t v, unsigned s) { return s == 0 ? v : floor_div(v + (int64_t{1} << (s - 1)), int64_t{1} << s); }

// The requantization parameters of one run: zero point z, output offset o, multiplier m, right
// shift s and left shift k. The references use the separate fields while the kernels receive the
// same values packed by zw() and mw().
struct Words {
  uint32_t z, o, m, s, k;
  // z fills the low half and o the high half. Nothing is masked, so z must stay below 65536 or it
  // would spill into o. Example: z 128 and o 100 pack to 0x00640080.
  uint32_t zw() const { return z | o << 16; }
  // m takes bits 0 to 15, s bits 16 to 23 and k the top byte: m 0x5555, s 3, k 1 pack to
  // 0x01035555.
  uint32_t mw() const { return m | s << 16 | k << 24; }
};

// The ratio constants of the divisor correction, by smallest count and count.
const std::map<std::pair<uint32_t, uint32_t>, uint32_t> kRatio = {
    {{4, 4}, 65536},  {{4, 6}, 43691},  {{4, 9}, 29127},  {{6, 6}, 65536},  {{6, 9}, 43691},
    {{9, 9}, 65536},  {{9, 12}, 49152}, {{9, 15}, 39322}, {{9, 16}, 36864}, {{9, 20}, 29491},
    {{9, 25}, 23593},
};

// round-half-to-even(m r / 65536)
int64_t rhe16(int64_t m, int64_t r) {
  // Expects nonnegative operands, since the remainder of a negative product would be negative and
  // miss both tests. A tie moves up only from an odd quotient: 0x4008 by 36864 is 9220.5 and gives
  // 9220, while 0x4018 by 36864 is 9229.5 and gives 9230.
  const int64_t p = m * r, q = p / 65536, rem = p % 65536;
  return rem > 32768 || (rem == 32768 && (q & 1)) ? q + 1 : q;
}

// Window height and width, strides, and top and left padding. Output (y, x) covers input rows from
// y * sh - pt and columns from x * sw - pl.
struct Geometry {
  int32_t wh = 0, ww = 0, sh = 1, sw = 1, pt = 0, pl = 0;
};

// An input plane as the reference reads it: rows from row_min (negative for
// slices with data above) to h, columns 0 to w.
struct RefIn {
  const Crouton* t;
  int32_t h, w, row_min;
  // Row and column are signed so that window positions in the top or left padding can be tested
  // before any access. A negative row passes when row_min admits it; a negative column does not.
  bool inside(int32_t r, int32_t c) const { return r >= row_min && r < h && c >= 0 && c < w; }
  template <typename T>
  int64_t at(int32_t r, int32_t c, uint32_t ch) const {
    // A negative row of a slice is handed over as its wrapped 32-bit value, -1 as 4294967295.
    // Callers are expected to ask inside() first.
    return t->get<T>(0, uint32_t(r), uint32_t(c), ch);
  }
};

// Expected output of one average. With smallest 0 the multiplier is used as given, so positions
// outside act as if they held z. Otherwise it is rescaled by the ratio tabulated for the number of
// positions inside, and that number is recorded in counts when the pointer is set.
template <typename T>
int64_t ref_avg(const RefIn& in, Geometry g, const Words& w, uint32_t smallest, int32_t y, int32_t x, uint32_t ch,
                std::set<uint32_t>* counts) {
  int64_t sum = 0;
  uint32_t n = 0;
  for (int32_t i = 0; i < g.wh; ++i)
    for (int32_t j = 0; j < g.ww; ++j) {
      const int32_t r = y * g.sh - g.pt + i, c = x * g.sw - g.pl + j;
      // A skipped position adds neither to the sum nor to n, which is what makes n the true
      // divisor at the borders.
      if (!in.inside(r, c)) continue;
      // The left shift is written as a multiplication because the difference can be negative.
      sum += (in.at<T>(r, c, ch) - w.z) * (int64_t{1} << w.k);
      ++n;
    }
  int64_t m = w.m;
  // Here w.m carries the scale for the smallest count, and the ratio shrinks it for larger ones.
  // With m 0x4000, smallest 4 and all 9 positions inside, 16384 * 29127 / 65536 is 7281.75, so m
  // becomes 7282.
  if (smallest != 0) {
    const auto it = kRatio.find({smallest, n});
    EXPECT_NE(it, kRatio.end()) << "count " << n << " outside the table of " << smallest;
    // EXPECT_NE records the failure but lets execution continue, so this return keeps the end
    // iterator from being dereferenced.
    if (it == kRatio.end()) return -1;
    m = rhe16(w.m, it->second);
    if (counts) counts->insert(n);
  }
  // The 8-bit path models 16-bit saturating arithmetic and the path below models 32-bit, so the
  // order of the clamps matters as well as the final range.
  if (sizeof(T) == 1) {
    EXPECT_LE(std::abs(sum), 32767) << "test words exceed the 16-bit headroom";
    // A rounded multiplication by m / 32768: sum 100 with m 0x4000 gives 50.
    const int64_t yv = clamp64(floor_div(2 * sum * m + 32768, 65536), -32768, 32767);
    // The offset is scaled by 2^s before the rounding shift, so it ends up in output units. This
    // can saturate: o 255 with s 7 adds 32640, leaving room for just 127 more.
    const int64_t xv = clamp64(yv + int64_t{w.o} * (int64_t{1} << w.s), -32768, 32767);
    return clamp64(shift_ref(xv, w.s), 0, 255);
  }
  // Same rounding as the 8-bit form with both terms halved, and with saturation at the 32-bit
  // limits.
  const int64_t yv = clamp64(floor_div(sum * m + 16384, 32768), INT32_MIN, INT32_MAX);
  const int64_t xv = clamp64(yv + int64_t{w.o} * (int64_t{1} << w.s), INT32_MIN, INT32_MAX);
  return clamp64(shift_ref(xv, w.s), 0, 65535);
}

// Expected output of one maximum. A null w selects the plain kernels, whose result is the raw
// maximum; otherwise the maximum goes through the same multiply, offset and shift steps as the
// averages.
template <typename T>
int64_t ref_max(const RefIn& in, Geometry g, const Words* w, int32_t y, int32_t x, uint32_t ch) {
  // Starting from 0, the lowest unsigned value, also defines the result of a window that lies
  // wholly in the padding.
  int64_t mx = 0;
  for (int32_t i = 0; i < g.wh; ++i)
    for (int32_t j = 0; j < g.ww; ++j) {
      const int32_t r = y * g.sh - g.pt + i, c = x * g.sw - g.pl + j;
      if (in.inside(r, c)) mx = std::max(mx, in.at<T>(r, c, ch));
    }
  if (!w) return mx;
  const int64_t lo = sizeof(T) == 1 ? -32768 : INT32_MIN, hi = sizeof(T) == 1 ? 32767 : INT32_MAX;
  // For 8-bit data just the low byte of z takes part.
  const int64_t z = sizeof(T) == 1 ? (w->z & 0xFF) : w->z;
  const int64_t t = (mx - z) * (int64_t{1} << w->k);
  const int64_t yv = clamp64(floor_div(2 * t * w->m + 32768, 65536), lo, hi);
  const int64_t xv = clamp64(yv + int64_t{w->o} * (int64_t{1} << w->s), lo, hi);
  return clamp64(shift_ref(xv, w->s), 0, sizeof(T) == 1 ? 255 : 65535);
}

// Output rows: every window start that leaves at least min_in rows inside.
// min_in 0: every window starting above the end, including windows wholly in
// the padding.
int32_t out_extent(int32_t n, int32_t win, int32_t stride, int32_t pad, int32_t min_in) {
  int32_t o = 0;
  // Kept apart because a window wholly in the top padding has a negative overlap and would stop
  // the loop below at once. Example: n 8, stride 2 and pad 1 give starts -1, 1, 3, 5, 7, so 5
  // outputs.
  if (min_in == 0) {
    while (o * stride - pad < n) ++o;
    return o;
  }
  // Stops at the first window with too few positions inside. With n 8, win 3, stride 2, pad 1 and
  // min_in 2, the starts -1, 1, 3 and 5 qualify, but 7 keeps a single row, so the result is 4.
  while (true) {
    const int32_t a = o * stride - pad, b = a + win;
    if (std::min(b, n) - std::max(a, 0) < min_in || a >= n) break;
    ++o;
  }
  return o;
}

// Stores f as the expected content of the leading oh by ow by d part of out. Whatever is not set
// here keeps its canary expectation, so passing a smaller d also checks that the remaining
// channels are left alone.
template <typename T>
void expect_region(Crouton& out, int32_t oh, int32_t ow, uint32_t d, const std::function<int64_t(int32_t, int32_t, uint32_t)>& f) {
  for (int32_t y = 0; y < oh; ++y)
    for (int32_t x = 0; x < ow; ++x)
      for (uint32_t c = 0; c < d; ++c) out.expect<T>(0, y, x, c, T(f(y, x, c)));
}

// Parameter sets for 8-bit kernels. kmax must come from the headroom of the window under test, and
// the sets with a nonzero k stay within it. Zero points 0 and 255 make the sums one-sided in each
// direction.
std::vector<Words> words8(uint32_t kmax) {
  return {{0, 0, 0x4000, 0, 0},     {128, 100, 0x5555, 3, kmax}, {255, 7, 0x7FFF, 0, 1 < kmax ? 1 : kmax},
          {17, 255, 0x6123, 7, 0}, {200, 30, 0x4ABC, 1, kmax},
          // ties of the count multiplier (M 9/16, M 3/4 end in .5): one rounds down, one up
          {90, 40, 0x4008, 2, 0},  {90, 40, 0x4018, 2, 0}, {60, 10, 0x4002, 1, 0}, {60, 10, 0x4006, 1, 0}};
}
// Parameter sets for 16-bit kernels. The pair o 65535 with s 15 adds 2147450880, just 32767 below
// INT32_MAX, which exercises the saturation of the offset addition. Two sets keep a fixed k of 5
// or 2 whatever kmax is.
std::vector<Words> words16(uint32_t kmax) {
  return {{0, 0, 0x4000, 0, 0}, {32768, 30000, 0x5555, 3, kmax}, {65535, 70, 0x7FFF, 0, 5}, {1234, 65535, 0x6123, 15, 2},
          {40000, 3, 0x4ABC, 9, kmax}, {30000, 100, 0x4008, 2, 0}, {30000, 100, 0x4018, 2, 0}};
}

// One windowed average kernel with the geometry and count rule the reference needs to predict it,
// plus the input sizes to try.
struct AvgCase {
  const char* name;
  bool wide;  // 16-bit
  Geometry g;
  // First key into kRatio, or 0 for kernels whose divisor does not depend on the count.
  uint32_t smallest;
  int32_t min_in;  // rows (columns) of a window that must lie inside
  // row_arg marks kernels that take the extra row flag; with top padding they are also run as
  // slices. one_chunk marks kernels expected to write no more than the first 32 channels.
  bool row_arg, one_chunk;
  std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t, uint32_t, int32_t)> run;
  std::vector<std::pair<int32_t, int32_t>> sizes;  // (h, w)
};

// Adapters that give both kernel signatures the five-argument form of AvgCase::run; this one drops
// the row flag.
#define AVG2(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, uint32_t z, uint32_t m, int32_t) { f(o, i, z, m); }
#define AVG3(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, uint32_t z, uint32_t m, int32_t r) { f(o, i, z, m, r); }

// The sizes must produce just the counts listed in kRatio. For the kernel with smallest 6 the
// heights are odd for this reason: height 8 would add a window at row 6 with 2 rows, and with 2
// columns inside at the left edge its count would be 4, which has no entry under 6.
std::vector<AvgCase> avg_cases() {
  const std::vector<std::pair<int32_t, int32_t>> std_sizes = {{8, 8}, {10, 13}, {3, 5}, {14, 22}, {1, 9}};
  const std::vector<std::pair<int32_t, int32_t>> five = {{9, 13}, {5, 6}, {12, 21}, {16, 16}};
  return {
      {"avgpoolb2x2t_stride2_00", false, {2, 2, 2, 2, 0, 0}, 0, 1, false, false, AVG2(avgpoolb2x2t_stride2_00), std_sizes},
      {"avgpoolb3x3t_stride2_11", false, {3, 3, 2, 2, 1, 1}, 4, 2, true, false, AVG3(avgpoolb3x3t_stride2_11), {{8, 8}, {10, 13}, {4, 6}, {17, 19}}},
      {"avgpoolb3x3t_stride2_01", false, {3, 3, 2, 2, 0, 1}, 6, 2, true, false, AVG3(avgpoolb3x3t_stride2_01), {{7, 8}, {9, 13}, {3, 4}}},
      {"avgpoolb3x3t_stride2x2_00", false, {3, 3, 2, 2, 0, 0}, 4, 2, false, false, AVG2(avgpoolb3x3t_stride2x2_00), {{8, 8}, {10, 14}, {3, 5}, {16, 20}}},
      {"avgpoolb3x3t_slice_stride1x1_11", false, {3, 3, 1, 1, 1, 1}, 4, 2, true, true, AVG3(avgpoolb3x3t_slice_stride1x1_11), {{8, 8}, {10, 13}, {2, 3}, {9, 30}}},
      {"avgpoolb3x3wt_slice_stride1_11", false, {3, 3, 1, 1, 1, 1}, 4, 2, true, true, AVG3(avgpoolb3x3wt_slice_stride1_11), {{6, 11}}},
      {"avgpoolb3x3wt_stride2_00", false, {3, 3, 2, 2, 0, 0}, 4, 2, false, false, AVG2(avgpoolb3x3wt_stride2_00), {{9, 12}}},
      {"avgpoolb5x5t_stride1_22", false, {5, 5, 1, 1, 2, 2}, 9, 3, true, false, AVG3(avgpoolb5x5t_stride1_22), five},
      {"avgpoolb5x5t_stride2_11", false, {5, 5, 2, 2, 1, 1}, 9, 3, true, false, AVG3(avgpoolb5x5t_stride2_11), five},
      {"avgpoolb5x5t_stride2_22", false, {5, 5, 2, 2, 2, 2}, 9, 3, true, false, AVG3(avgpoolb5x5t_stride2_22), five},
      {"avgpoolb8x8t_stride1_00", false, {8, 8, 1, 1, 0, 0}, 0, 8, false, false, AVG2(avgpoolb8x8t_stride1_00), {{8, 8}, {12, 13}, {9, 17}}},
      {"avgpoolh2x2t_stride2_00", true, {2, 2, 2, 2, 0, 0}, 0, 1, false, false, AVG2(avgpoolh2x2t_stride2_00), std_sizes},
      {"avgpoolh3x3t_stride2x2_00", true, {3, 3, 2, 2, 0, 0}, 4, 2, false, false, AVG2(avgpoolh3x3t_stride2x2_00), {{8, 8}, {10, 14}, {3, 5}, {6, 7}}},
      {"avgpoolh3x3t_slice_stride1x1_11", true, {3, 3, 1, 1, 1, 1}, 4, 2, true, true, AVG3(avgpoolh3x3t_slice_stride1x1_11), {{8, 8}, {10, 13}, {2, 3}, {9, 7}}},
  };
#undef AVG2
#undef AVG3
}

// Headroom of the 8-bit kernels' 16-bit sums for an n-position window.
uint32_t kmax8(uint32_t n) {
  // Finds the largest k for which n values of 255 shifted left by k still fit 16 signed bits. For
  // n 9 the sum is 2295: k 3 gives 18360, k 4 would give 36720, so the result is 3. It holds for n
  // up to 128; beyond that even k 0 exceeds the limit.
  uint32_t k = 0;
  while (int64_t{n} * 255 << (k + 1) <= 32767) ++k;
  return k;
}

// Runs each case over its sizes, both row modes where they apply, three depths and the parameter
// sets, comparing the full output buffer with the reference.
TEST(AvgPool, EveryWindowedKernelAgainstTheCountAwareMean) {
  for (const AvgCase& ac : avg_cases()) {
    std::set<uint32_t> counts;
    const uint32_t elem = ac.wide ? 2 : 1;
    const uint32_t n = uint32_t(ac.g.wh * ac.g.ww);
    // In the 16-bit cases k 11 keeps the 32-bit sum in range: 9 positions of 65535 shifted by 11
    // come to 1207941120.
    const auto ws = ac.wide ? words16(11 - (n > 16 ? 2 : 0)) : words8(kmax8(n));
    for (auto [h, w] : ac.sizes)
      for (int slice = 0; slice < (ac.row_arg && ac.g.pt > 0 ? 2 : 1); ++slice)
        for (uint32_t d : {32u, 45u, 7u}) {
          if (h < ac.g.pt && slice) continue;
          for (const Words& wd : ws) {
            SCOPED_TRACE(std::string(ac.name) + " h=" + std::to_string(h) + " w=" + std::to_string(w) +
                         " d=" + std::to_string(d) + " slice=" + std::to_string(slice) + " s=" + std::to_string(wd.s) +
                         " k=" + std::to_string(wd.k));
            // A slice keeps the rows above row 0 in the block row before the
            // descriptor's first.
            Crouton in(elem, 1, h, w, d, 11 + h * 7 + w + d, slice ? 8 : 0, 0);
            CroutonBatchDesc id = in.desc();
            // Table entries are 4 bytes wide, so this advances the descriptor by one block row.
            // The 8 rows placed above row 0 then sit directly before the table position the kernel
            // is given.
            if (slice) id.blocks += 4 * id.row_blocks;
            // For a slice the pt rows above row 0 count as data, so windows at the top are full
            // there and partial otherwise.
            const RefIn ri{&in, h, w, slice ? -ac.g.pt : 0};
            // A slice is measured as a taller input without padding: h 8 and pt 1 become 9 rows
            // with starts 0, 2, 4, 6 for a 3-row window at stride 2, where start 0 stands for row
            // -1.
            const int32_t oh = out_extent(h + (slice ? ac.g.pt : 0), ac.g.wh, ac.g.sh, slice ? 0 : ac.g.pt, ac.min_in);
            const int32_t ow = out_extent(w, ac.g.ww, ac.g.sw, ac.g.pl, ac.min_in);
            // An empty output would let the comparison pass without testing anything.
            ASSERT_GT(oh * ow, 0);
            Crouton out(elem, 1, oh, ow, d, 5 + d);
            const CroutonBatchDesc od = out.desc();
            const uint32_t dd = ac.one_chunk ? std::min(d, 32u) : d;
            if (elem == 1)
              expect_region<uint8_t>(out, oh, ow, dd, [&](int32_t y, int32_t x, uint32_t c) {
                return ref_avg<uint8_t>(ri, ac.g, wd, ac.smallest, y, x, c, &counts);
              });
            else
              expect_region<uint16_t>(out, oh, ow, dd, [&](int32_t y, int32_t x, uint32_t c) {
                return ref_avg<uint16_t>(ri, ac.g, wd, ac.smallest, y, x, c, &counts);
              });
            // The expectations are computed before this call, so a kernel that damaged its input
            // could not change the reference along with it.
            ac.run(&od, &id, wd.zw(), wd.mw(), slice ? 1 : 0);
            EXPECT_CROUTON_OK(out, "output");
            EXPECT_CROUTON_OK(in, "input untouched");
          }
        }
    // Guards the choice of sizes: the counts collected over the runs of this kernel must equal the
    // tabulated ones, so no ratio goes unused. The cases left out by the name and smallest test
    // still fail in ref_avg if they meet an untabulated count.
    if (ac.smallest != 0) {
      std::set<uint32_t> table;
      for (const auto& [key, r] : kRatio)
        if (key.first == ac.smallest) table.insert(key.second);
      if (ac.smallest != 6 && std::string(ac.name).find("wt") == std::string::npos) {
        EXPECT_EQ(counts, table) << ac.name << ": every count of the table is reached";
      }
    }
  }
}

TEST(AvgPool, RatioTableIsTheRoundedQuotient) {
  // The tabulated ratios are 65536 smallest / count, rounded.
  for (const auto& [key, r] : kRatio) EXPECT_EQ(r, uint32_t(floor_div(65536 * 2 * key.first + key.second, 2 * key.second)));
  EXPECT_EQ(rhe16(0x4001, 32768), 0x2000);  // .5 to even
  EXPECT_EQ(rhe16(0x4003, 32768), 0x2002);
}

// Stride equals window here, so blocks do not overlap and the divisor is constant.
TEST(BlockAvg, WindowsOfBlocksAgainstTheSum) {
  for (bool wide : {false, true})
    for (auto [bh, bw, h, w] : std::vector<std::array<int32_t, 4>>{{2, 2, 8, 8}, {3, 5, 9, 15}, {4, 4, 13, 11}, {1, 7, 3, 21}, {8, 8, 16, 16}}) {
      const uint32_t elem = wide ? 2 : 1, d = 40;
      // Truncation drops rows and columns that do not fill a block: 13 by 11 with 4 by 4 blocks
      // gives 3 by 2, ignoring row 12 and columns 8 to 10.
      const int32_t oh = h / bh, ow = w / bw;
      const uint32_t n = uint32_t(bh * bw);
      for (Words wd : wide ? words16(8) : words8(kmax8(n))) {
        if (!wide) wd.k = std::min(wd.k, kmax8(n));
        SCOPED_TRACE("bh=" + std::to_string(bh) + " bw=" + std::to_string(bw) + " wide=" + std::to_string(wide));
        Crouton in(elem, 1, h, w, d, 3 + h + w);
        Crouton out(elem, 1, oh, ow, d, 4);
        const RefIn ri{&in, h, w, 0};
        const Geometry g{bh, bw, bh, bw, 0, 0};
        if (!wide)
          expect_region<uint8_t>(out, oh, ow, d, [&](int32_t y, int32_t x, uint32_t c) { return ref_avg<uint8_t>(ri, g, wd, 0, y, x, c, nullptr); });
        else
          expect_region<uint16_t>(out, oh, ow, d, [&](int32_t y, int32_t x, uint32_t c) { return ref_avg<uint16_t>(ri, g, wd, 0, y, x, c, nullptr); });
        const CroutonBatchDesc od = out.desc(), id = in.desc();
        (wide ? blockAvgh : blockAvgb)(&od, &id, wd.zw(), wd.mw(), bh, bw, bh, bw);
        EXPECT_CROUTON_OK(out, "output");
      }
    }
}

// Unlike the windowed averages, the offset is added after the rounding shift and is not scaled by
// 2^s. No count ratio is applied, so the multiplier alone sets the scale of the sum.
TEST(PlaneAvg, WholePlaneWithOffsetAfterTheShift) {
  for (bool wide : {false, true})
    for (auto [h, w, rows, cols] : std::vector<std::array<int32_t, 4>>{{8, 8, 8, 8}, {13, 11, 13, 11}, {7, 5, 100, 100}, {20, 30, 9, 17}, {1, 1, 1, 1}})
      for (const Words& wd : wide ? words16(3) : words8(3)) {
        SCOPED_TRACE("h=" + std::to_string(h) + " w=" + std::to_string(w) + " wide=" + std::to_string(wide) + " s=" + std::to_string(wd.s));
        const uint32_t elem = wide ? 2 : 1, d = 37;
        Crouton in(elem, 1, h, w, d, 9 + h * w);
        Crouton out(elem, 1, 1, 1, d, 10);
        // A requested window larger than the plane is cut to it: 100 by 100 on a 7 by 5 plane sums
        // 35 positions.
        const int32_t nr = std::min(rows, h), nc = std::min(cols, w);
        const int64_t z = wide ? wd.z : (wd.z & 0xFF);
        for (uint32_t c = 0; c < d; ++c) {
          int64_t t = 0;
          for (int32_t r = 0; r < nr; ++r)
            for (int32_t col = 0; col < nc; ++col) t += wide ? in.get<uint16_t>(0, r, col, c) : in.get<uint8_t>(0, r, col, c);
          // The zero point is removed once for the whole sum, and the shifted result is kept
          // modulo 2^32 rather than saturated.
          const int64_t v = int32_t(uint32_t((t - int64_t{nr} * nc * z) * (int64_t{1} << wd.k)));
          const int64_t y = clamp64(floor_div(v * wd.m + 16384, 32768), INT32_MIN, INT32_MAX);
          // The rounding half is added with its own saturation before the floor division. With s 0
          // there is no half, and the test also avoids a shift by -1.
          const int64_t x = clamp64(y + (wd.s ? int64_t{1} << (wd.s - 1) : 0), INT32_MIN, INT32_MAX);
          // Example: y 10, s 2 and o 100 give (10 + 2) / 4 = 3, then 103.
          const int64_t r = clamp64(floor_div(x, int64_t{1} << wd.s) + wd.o, 0, wide ? 65535 : 255);
          // The whole first vector of the chunk: 4 positions (8-bit), 2 (16-bit).
          for (uint32_t pos = 0; pos < (wide ? 2u : 4u); ++pos) {
            // The output tensor is one column wide, so positions after the first would otherwise
            // be checked as untouched canary bytes.
            if (wide) out.expect<uint16_t>(0, 0, pos, c, uint16_t(r));
            else out.expect<uint8_t>(0, 0, pos, c, uint8_t(r));
          }
        }
        const CroutonBatchDesc od = out.desc(), id = in.desc();
        if (wide) avgpoolh_NxMto1x1(&od, &id, wd.zw(), wd.mw(), rows, cols);
        else avgpoolb_NxMto1x1(&od, &id, wd.zw(), wd.mw(), rows, cols, 8);
        EXPECT_CROUTON_OK(out, "output");
      }
}

// The 16-bit whole-plane average on input blocks of 1, 2 or 4 rows: row r of
// a block at 2048 / rows bytes times r, the column pair interleaved per
// channel as usual, the row blocks one table row apart. The padding bytes are
// random; omitting the argument (the engine's callers) means 8 rows.
TEST(PlaneAvg, SixteenBitBlockHeightSetsTheRowStride) {
  // 40 channels need two chunks of 32, and 6 columns need two blocks of 4. Both are partly filled,
  // so random padding remains in columns and channels.
  const int32_t H = 7, W = 6, d = 40, chunks = 2, cb = 2;
  // s must be at least 1 here, because the rounding half below is computed as a shift by s - 1
  // without a zero test.
  const Words wd{1234, 300, 0x5A5A, 6, 0};  // results well inside 0..65535
  std::mt19937 rng(77);
  for (int32_t br : {1, 2, 4, 8}) {
    const int32_t rb = (H + br - 1) / br;
    std::vector<uint8_t> pool(size_t(rb) * cb * chunks * 2048 + 128);
    // Moves up to the next 128-byte boundary, for which the pool has 128 spare bytes. The outer
    // remainder keeps an aligned start in place.
    uint8_t* base = pool.data() + (128 - reinterpret_cast<uintptr_t>(pool.data()) % 128) % 128;
    for (size_t i = 0; i < size_t(rb) * cb * chunks * 2048; ++i) base[i] = uint8_t(rng());
    std::vector<uint32_t> table(size_t(rb) * cb * chunks);
    // Scatters the blocks. The table has 28, 16, 8 or 4 entries, none divisible by 5, so stepping
    // by 5 reaches each block exactly once. Entries are 32-bit addresses that at() turns back into
    // pointers, so the pool must lie within that range.
    for (size_t i = 0; i < table.size(); ++i) table[i] = uint32_t(reinterpret_cast<uintptr_t>(base + 2048 * ((i * 5) % table.size())));
    // Address of one element. With br 2, row 5, column 3 and channel 33 select table entry (2 * 2
    // + 0) * 2 + 1 = 9 and byte 1024 + 128 + 4 + 2 = 1158 inside that block.
    auto at = [&](int32_t r, int32_t c, int32_t ch) {
      const size_t e = (size_t(r / br) * cb + size_t(c / 4)) * chunks + size_t(ch / 32);
      return reinterpret_cast<uint8_t*>(uintptr_t(table[e])) + (2048 / br) * (r % br) + 128 * ((c % 4) / 2) +
             4 * (ch % 32) + 2 * (c % 2);
    };
    // A dense copy of the data, so the expected sums below do not depend on the address
    // computation in at().
    std::vector<uint16_t> x(size_t(H) * W * d);
    for (int32_t r = 0; r < H; ++r)
      for (int32_t c = 0; c < W; ++c)
        for (int32_t ch = 0; ch < d; ++ch) {
          const uint16_t v = uint16_t(rng());
          x[(size_t(r) * W + c) * d + ch] = v;
          std::memcpy(at(r, c, ch), &v, 2);
        }
    // The full plane, a part ending inside a block and inside a column pair, and a request that
    // must be clamped.
    for (auto [rows, cols] : std::vector<std::pair<int32_t, int32_t>>{{7, 6}, {5, 3}, {100, 100}}) {
      Crouton out(2, 1, 1, 1, d, 10);
      const int32_t nr = std::min(rows, H), nc = std::min(cols, W);
      for (int32_t ch = 0; ch < d; ++ch) {
        int64_t t = 0;
        for (int32_t r = 0; r < nr; ++r)
          for (int32_t c = 0; c < nc; ++c) t += x[(size_t(r) * W + c) * d + ch];
        const int64_t v = int32_t(uint32_t((t - int64_t{nr} * nc * wd.z) * (int64_t{1} << wd.k)));
        const int64_t y = clamp64(floor_div(v * wd.m + 16384, 32768), INT32_MIN, INT32_MAX);
        const int64_t xv = clamp64(y + (int64_t{1} << (wd.s - 1)), INT32_MIN, INT32_MAX);
        const int64_t res = clamp64(floor_div(xv, int64_t{1} << wd.s) + wd.o, 0, 65535);
        // A clamped result could match even if the kernel summed the wrong bytes, so the expected
        // values must lie strictly inside the range.
        ASSERT_GT(res, 0);
        ASSERT_LT(res, 65535);
        for (uint32_t pos = 0; pos < 2; ++pos) out.expect<uint16_t>(0, 0, pos, uint32_t(ch), uint16_t(res));
      }
      const CroutonBatchDesc od = out.desc();
      // The descriptor is built by hand because the input is not a Crouton: table address, depth
      // chunks, entries per table row (2 * 2 = 4), then width, height and depth.
      const CroutonBatchDesc id{uint32_t(reinterpret_cast<uintptr_t>(table.data())), uint32_t(chunks), uint32_t(cb * chunks),
                                uint32_t(W), uint32_t(H), uint32_t(d)};
      if (br == 8) avgpoolh_NxMto1x1(&od, &id, wd.zw(), wd.mw(), rows, cols);
      else avgpoolh_NxMto1x1(&od, &id, wd.zw(), wd.mw(), rows, cols, br);
      EXPECT_CROUTON_OK(out, "block rows " << br << " rows " << rows << " cols " << cols);
    }
  }
}

// ---- maxima ----

struct MaxCase {
  const char* name;
  bool wide, plain;
  Geometry g;  // pt, pl from the code
  uint32_t code;
  std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, const Words&)> run;
};

// Decodes the window origin inside a block into padding. The row field has 3 bits; the column
// field has 3 for 8-bit data and 2 for 16-bit, whose blocks are 4 columns wide. Code 63 gives row
// 7 and column 7, hence padding 1 and 1; 16-bit code 26 gives 6 and 2, hence 2 and 2. Origin 0
// means no padding.
Geometry with_code(Geometry g, bool wide, uint32_t code) {
  const int32_t r0 = wide ? (code >> 2) & 7 : (code >> 3) & 7, c0 = wide ? code & 3 : code & 7;
  g.pt = r0 ? 8 - r0 : 0;
  g.pl = c0 ? (wide ? 4 : 8) - c0 : 0;
  return g;
}

// Builds the input for one case, stores the reference result and runs the kernel. The padding in
// mc.g is replaced by what mc.code implies, so the code must describe the origin the kernel really
// uses.
void run_max_case(const MaxCase& mc, int32_t h, int32_t w, uint32_t d, const Words& wd) {
  SCOPED_TRACE(std::string(mc.name) + " code=" + std::to_string(mc.code) + " h=" + std::to_string(h) + " w=" +
               std::to_string(w) + " d=" + std::to_string(d) + " s=" + std::to_string(wd.s));
  const uint32_t elem = mc.wide ? 2 : 1;
  const Geometry g = with_code(mc.g, mc.wide, mc.code);
  // Data start at the next block boundary after a nonzero window origin.
  Crouton in(elem, 1, h, w, d, 21 + h + w * 3, g.pt ? 8 : 0, g.pl ? (mc.wide ? 4 : 8) : 0);
  const RefIn ri{&in, h, w, 0};
  // With min_in 0, windows wholly in the padding are expected too: a 1 by 1 window with padding 7
  // on 8 rows yields 15 output rows, the first 7 computed from a maximum of 0.
  const int32_t oh = out_extent(h, g.wh, g.sh, g.pt, 0), ow = out_extent(w, g.ww, g.sw, g.pl, 0);
  Crouton out(elem, 1, oh, ow, d, 6 + d);
  if (mc.wide)
    expect_region<uint16_t>(out, oh, ow, d, [&](int32_t y, int32_t x, uint32_t c) { return ref_max<uint16_t>(ri, g, mc.plain ? nullptr : &wd, y, x, c); });
  else
    expect_region<uint8_t>(out, oh, ow, d, [&](int32_t y, int32_t x, uint32_t c) { return ref_max<uint8_t>(ri, g, mc.plain ? nullptr : &wd, y, x, c); });
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  mc.run(&od, &id, wd);
  EXPECT_CROUTON_OK(out, "output");
  EXPECT_CROUTON_OK(in, "input untouched");
}

// MX passes the packed parameters and MXP leaves them out, so both kinds of kernel fit
// MaxCase::run.
#define MX(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words& w) { f(o, i, w.zw(), w.mw()); }
#define MXP(f) [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words&) { f(o, i); }

std::vector<MaxCase> max_cases() {
  std::vector<MaxCase> v = {
      {"maxpoolb2x2t_slice_stride2x2_00", false, false, {2, 2, 2, 2}, 0, MX(maxpoolb2x2t_slice_stride2x2_00)},
      {"maxpoolb3x3t_slice_stride2x2_00", false, false, {3, 3, 2, 2}, 0, MX(maxpoolb3x3t_slice_stride2x2_00)},
      {"maxpoolb3x3t_stride1x2_11", false, false, {3, 3, 1, 2}, 63, MX(maxpoolb3x3t_stride1x2_11)},
      {"maxpoolh7x7t_slice_stride3x3_00", true, false, {7, 7, 3, 3}, 0, MX(maxpoolh7x7t_slice_stride3x3_00)},
      {"maxpoolb2x1t_slice_stride2x1_00", false, true, {2, 1, 2, 1}, 0, MXP(maxpoolb2x1t_slice_stride2x1_00)},
      {"maxpoolb1x2t_slice_stride1x2_00", false, true, {1, 2, 1, 2}, 0, MXP(maxpoolb1x2t_slice_stride1x2_00)},
      {"maxpoolh2x1t_slice_stride2x1_00", true, true, {2, 1, 2, 1}, 0, MXP(maxpoolh2x1t_slice_stride2x1_00)},
      {"maxpoolb2x2t_slice_stride4n_00 4x8", false, true, {2, 2, 4, 8}, 0,
       [](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words&) { maxpoolb2x2t_slice_stride4n_00(o, i, 4, 8); }},
  };
#undef MX
#undef MXP
  // The general kernels over windows, strides and codes.
  for (uint32_t code : {0u, 63u, 54u, 9u})
    for (auto [n, m, sh, sw] : std::vector<std::array<int32_t, 4>>{{3, 3, 1, 1}, {2, 5, 1, 1}, {4, 3, 2, 3}, {7, 7, 4, 4}, {1, 1, 1, 1}}) {
      // Unit strides go to the dedicated stride-1 kernels and the rest to the general ones. The
      // lambdas capture by copy because they run after this loop has ended.
      const bool s1 = sh == 1 && sw == 1;
      v.push_back({s1 ? "maxpoolNxM_b_stride1" : "maxpool_b_general", false, false, {n, m, sh, sw}, code,
                   [=](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words& w) {
                     if (s1) maxpoolNxM_b_stride1(o, i, 8, n, m, w.zw(), w.mw(), code, nullptr);
                     else maxpool_b_general(o, i, 8, n, m, sh, sw, w.zw(), w.mw(), code, nullptr);
                   }});
      // Translates the code to the 16-bit layout. 31 and 26 keep the paddings 1 and 2 of codes 63
      // and 54; 5 gives 7 rows but 3 columns, where 8-bit code 9 gives 7 and 7.
      const uint32_t hcode = code == 63 ? 31 : code == 54 ? 26 : code == 9 ? 5 : 0;
      v.push_back({s1 ? "maxpoolNxM_h_stride1" : "maxpool_h_general", true, false, {n, m, sh, sw}, hcode,
                   [=](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words& w) {
                     if (s1) maxpoolNxM_h_stride1(o, i, 8, n, m, w.zw(), w.mw(), hcode, nullptr);
                     else maxpool_h_general(o, i, 8, n, m, sh, sw, w.zw(), w.mw(), hcode, nullptr);
                   }});
    }
  return v;
}

TEST(MaxPool, EveryKernelAgainstTheMaximumOfInTensorPositions) {
  for (const MaxCase& mc : max_cases())
    for (auto [h, w] : std::vector<std::pair<int32_t, int32_t>>{{8, 8}, {11, 13}, {3, 5}, {17, 9}})
      for (uint32_t d : {32u, 50u})
        for (const Words& wd : mc.wide ? words16(3) : words8(3)) {
          run_max_case(mc, h, w, d, wd);
          // Plain kernels ignore the parameters, so further sets would repeat the same run.
          if (mc.plain) break;
        }
}

// (window, stride, code) -> the geometry the table assigns, or none.
struct SpecialRow {
  int32_t window, stride;
  uint32_t code;
  bool picked;
  Geometry g;
  // The code whose origin is really applied, which can differ from the one passed: window 3,
  // stride 1, code 0 runs with origin 63, and window 2, stride 2, code 63 with origin 0.
  uint32_t origin;
};

TEST(MaxPool, SpecialDispatchersPickPerTableAndIgnoreTheRest) {
  const std::vector<SpecialRow> b_rows = {
      {3, 2, 0, true, {3, 3, 2, 2}, 0},   {3, 2, 63, true, {3, 3, 2, 2}, 63}, {3, 2, 54, false, {}, 0},
      {2, 2, 0, true, {2, 2, 2, 2}, 0},   {2, 2, 63, true, {2, 2, 2, 2}, 0},  {3, 1, 63, true, {3, 3, 1, 1}, 63},
      {3, 1, 0, true, {3, 3, 1, 1}, 63},  {5, 1, 54, true, {5, 5, 1, 1}, 54}, {5, 2, 54, true, {5, 5, 2, 2}, 54},
      {5, 2, 63, true, {5, 5, 2, 2}, 63}, {7, 4, 0, true, {7, 7, 4, 4}, 0},   {7, 4, 54, true, {7, 7, 4, 4}, 54},
      {7, 4, 63, false, {}, 0},           {4, 4, 0, false, {}, 0},            {7, 3, 0, false, {}, 0},
      {2, 1, 0, false, {}, 0},
  };
  const std::vector<SpecialRow> h_rows = {
      {3, 2, 0, true, {3, 3, 2, 2}, 0},  {3, 2, 31, true, {3, 3, 2, 2}, 31}, {3, 2, 26, false, {}, 0},
      {2, 2, 5, true, {2, 2, 2, 2}, 0},  {7, 3, 0, true, {7, 7, 3, 3}, 0},   {3, 1, 31, false, {}, 0},
      {5, 2, 26, false, {}, 0},          {7, 4, 0, false, {}, 0},
  };
  for (bool wide : {false, true})
    for (const SpecialRow& row : wide ? h_rows : b_rows) {
      const Words wd{100, 20, 0x5A5A, 2, 1};
      const uint32_t d = 70;  // three chunks, the last partial
      if (row.picked) {
        // The reference uses row.origin while the lambda passes row.code, so a dispatcher that
        // applied the passed code literally would fail where the two differ.
        MaxCase mc{wide ? "maxpool_h_special" : "maxpool_b_special", wide, false, row.g, row.origin,
                   [&](const CroutonBatchDesc* o, const CroutonBatchDesc* i, const Words& w) {
                     (wide ? maxpool_h_special : maxpool_b_special)(o, i, row.window, row.stride, w.zw(), w.mw(), row.code);
                   }};
        run_max_case(mc, 13, 11, d, wd);
      } else {
        SCOPED_TRACE("not in the table: window " + std::to_string(row.window) + " stride " + std::to_string(row.stride) +
                     " code " + std::to_string(row.code));
        // No expectation is set on out, so the comparison demands that the whole buffer keeps its
        // canary values.
        Crouton in(wide ? 2 : 1, 1, 24, 24, d, 1);
        Crouton out(wide ? 2 : 1, 1, 8, 8, d, 2);
        const CroutonBatchDesc od = out.desc(), id = in.desc();
        (wide ? maxpool_h_special : maxpool_b_special)(&od, &id, row.window, row.stride, wd.zw(), wd.mw(), row.code);
        EXPECT_CROUTON_OK(out, "nothing written");
      }
    }
}

// The maximum over the depth is taken per position and repeated across its 32 channels. vec
// selects one of the sixteen 128-byte vectors in a block.
TEST(MaxPool, ChannelMaximumOverAllDepthChunks) {
  for (int32_t depth : {1, 31, 32, 33, 64, 70, 96})
    for (int32_t vec : {0, 1, 7, 15}) {
      const uint32_t chunks = uint32_t(depth + 31) / 32;
      std::vector<CanaryBuffer> ins;
      for (uint32_t c = 0; c < chunks; ++c) ins.emplace_back(2048, 40 + c + uint32_t(depth));
      std::vector<const uint8_t*> tab;
      // Pointers are collected after ins has stopped growing, since growth may move its elements.
      for (auto& b : ins) tab.push_back(b.data());
      CanaryBuffer out(2048, 77);
      for (uint32_t pos = 0; pos < 4; ++pos) {
        uint8_t mx = 0;
        for (uint32_t c = 0; c < chunks; ++c)
          for (uint32_t k = 0; k < 32; ++k)
            if (c * 32 + k < uint32_t(depth)) mx = std::max(mx, ins[c].data()[128 * vec + 32 * pos + k]);
        for (uint32_t k = 0; k < 32; ++k) out.expected()[128 * vec + 32 * pos + k] = mx;
      }
      maxpool_ub_channels_sarn(out.data(), tab.data(), depth, vec);
      EXPECT_MATCHES_REFERENCE(out, "depth " << depth << " vec " << vec);
    }
}

TEST(MaxPool, PaddingValuesNeverWinEvenWhenLargest) {
  // All padding bytes 255, data 0..9: with code 63 the maximum must come from data.
  Crouton in(1, 1, 5, 5, 32, 1, 8, 8);
  // Fills rows and columns -8 to 7 first, then the data overwrite the 5 by 5 part, so this order
  // matters. Negative coordinates are passed as wrapped unsigned values.
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t c = 0; c < 16; ++c)
      for (uint32_t k = 0; k < 32; ++k) in.set<uint8_t>(0, r - 8, c - 8, k, 255);
  for (uint32_t r = 0; r < 5; ++r)
    for (uint32_t c = 0; c < 5; ++c)
      for (uint32_t k = 0; k < 32; ++k) in.set<uint8_t>(0, r, c, k, uint8_t(r + c));
  Crouton out(1, 1, 3, 3, 32, 2);
  const Words unit{0, 0, 0x4000, 0, 1};  // x 2^1 x 0.5: identity
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x)
      for (uint32_t k = 0; k < 32; ++k)
        out.expect<uint8_t>(0, y, x, k, uint8_t(std::min(4, 2 * y + 1) + std::min(4, 2 * x + 1)));
  // Values grow with row and column, so the expected maximum sits at the lower right corner of
  // each window, cut at index 4. Output (0, 0) sees rows and columns up to 1 and gives 2; output
  // (2, 2) gives 8.
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  maxpool_b_special(&od, &id, 3, 2, unit.zw(), unit.mw(), 63);
  EXPECT_CROUTON_OK(out, "code 63");
}

}  // namespace
}  // namespace pooling_test
}  // namespace kernels_test
