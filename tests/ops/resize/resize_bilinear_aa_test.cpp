// Anti-aliased bilinear slices: the window rule (clamped at both ends), the
// fused sums along columns then rows, one full weight, refused filters, the
// fixed-factor kernels, their refusal and their larger outputs, and every
// signature from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// The height record comes before the width record, and the two tap tables follow in the same
// order. The tests expect 0 when the slice is written and 7 when it is refused with the output
// left as it was. Records and tables are int32 tensors, so 64-bit positions and unsigned weights
// travel in them as bit patterns.
int resize_bilinear_aa_general(Tensor& out, Tensor const& in, Int32Tensor const& h_params,
                               Int32Tensor const& w_params, Int32Tensor const& h_filter, Int32Tensor const& w_filter);
// T is deduced from both out and in, so a call only compiles when the two have the same tensor
// type. That is why the tests make input and output as a matching pair, both QUint8CroutonTensor
// or both the _TCM one.
template <class T>
int resize_bilinear_aa_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                     Int32Tensor const& h_filter, Int32Tensor const& w_filter);

namespace resize_bilinear_aa_test {
namespace {

using ops_int_test::at;

// One axis of the resize: out is the number of outputs, and output k sits at input position offset
// + k * scale. Both 64-bit fields are signed fixed point with 32 fraction bits.
struct Axis {
  uint32_t out;
  int64_t scale, offset;
};
// Multiplies by 2^32 and rounds: 0.5 becomes 0x80000000 and 2.0 becomes 0x200000000.
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
std::vector<int32_t> words(Axis const& a) {
  // Going through uint64_t keeps the bit pattern of a negative offset, so the high word can be
  // shifted down without dragging the sign along.
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  // Low word first for each 64-bit value. For down(8, 2) the record is 0, 4, 0, 2, 0x80000000, 0,
  // 0, 0: four outputs, step 2.0, first position 0.5.
  return {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), 0, 0};
}
// Downscale by n with half-pixel centres: the first position (n - 1) / 2.
Axis down(unsigned in, unsigned n) { return {in / n, fix(double(n)), fix((double(n) - 1) / 2)}; }

// The multipliers are odd and differ by axis, so one step along an axis changes the code and a
// mixed-up index tends to show. Example: code(0, 1, 2, 1) = 17 + 14 + 3 = 34.
uint32_t code(unsigned b, unsigned h, unsigned w, unsigned d) { return (b * 31 + h * 17 + w * 7 + d * 3) % 256; }

// Window starts by the rule, for checking the windows themselves.
unsigned start(Axis const& a, unsigned k, unsigned n, unsigned K) {
  // Adding 128, half of the 256 that the later shift by 8 drops, rounds the position to 24
  // fraction bits. A position that is a hair off a whole number, below or above, then counts as
  // whole.
  const int64_t p = int64_t(uint64_t(a.offset) + 128 + uint64_t(k) * uint64_t(a.scale));
  // A position with a fraction moves the window one further on. With scale 2.0, offset 0.5 and K =
  // 4, output 1 is at 2.5, giving 2 - 2 + 1 = 1, and output 0 is at 0.5, giving -1, which the next
  // line lifts to 0.
  int64_t s = int64_t(int32_t(uint64_t(p) >> 32)) - K / 2 + ((uint32_t(p) >> 8) != 0 ? 1 : 0);
  s = std::max<int64_t>(s, 0);
  // Pulls a window that runs past the end back inside. Output 3 of the same example is at 6.5 and
  // starts at 5; 5 + 3 reaches 8, so the start becomes 8 - 4 = 4. This needs K <= n, since n - K
  // is unsigned.
  if (s + K - 1 >= n) s = n - K;
  return unsigned(s);
}

// The code of output (b, y, x, d) from the four-row and four-column windows
// starting at input rows rows[y] and columns cols[x]: column sums first,
// each a chain of fused multiply-adds, then the rows, rounded to a code.
uint8_t four_tap_code(std::vector<uint32_t> const& taps, std::vector<uint32_t> const& ctaps, unsigned const* rows,
                      unsigned const* cols, unsigned b, unsigned y, unsigned x, unsigned d) {
  // The order of the sums and the fused steps matter, because the tests compare for equality: a
  // separate multiply and add, or rows before columns, could round differently. Taps are shifted
  // right by 8 because 24 bits fit a float exactly, so 0x20000000 becomes exactly 0.125.
  float r = 0;
  for (unsigned i = 0; i < 4; ++i) {
    float c = 0;
    for (unsigned j = 0; j < 4; ++j)
      c = std::fma(float(code(b, rows[y] + i, cols[x] + j, d)), float(ctaps[j] >> 8) * 0x1p-24f, c);
    r = std::fma(c, float(taps[i] >> 8) * 0x1p-24f, r);
  }
  // nearbyint follows the current rounding mode, which by default sends ties to the even code: 2.5
  // gives 2 and 3.5 gives 4. The clamp has to come before the cast, as converting an out-of-range
  // float to uint8_t is undefined.
  return uint8_t(std::clamp(std::nearbyint(r), 0.0f, 255.0f));
}

// Googletest builds a new fixture object for each TEST_F, so tensors made through ts are not
// shared between tests. The helpers return references to those tensors, to be used within the test
// that made them.
struct AntiAliased : ::testing::Test {
  ops_int_test::Tensors ts;
  Int32Tensor& record(Axis const& a) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(a);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  // Lays out K taps for each output in turn and repeats taps when it is shorter than out * K. Four
  // taps with K = 4 give every output the same filter, and a single value fills the whole table.
  // taps must not be empty, as its size is the divisor.
  Int32Tensor& table(unsigned out, unsigned K, std::vector<uint32_t> const& taps) {
    auto& t = ts.make<Int32Tensor>({1, 1, out, K});
    for (unsigned k = 0; k < out; ++k)
      for (unsigned i = 0; i < K; ++i) at(t, 0, 0, k, i) = int32_t(taps[(k * K + i) % taps.size()]);
    return t;
  }
  // A table holding the bytes b, as the fixed-factor kernels read them.
  Int32Tensor& byte_table(std::vector<uint8_t> const& b) {
    // The byte count must be a multiple of 4: the division rounds down, while the copy below takes
    // all of b.
    auto& t = ts.make<Int32Tensor>({1, 1, 1, unsigned(b.size() / 4)});
    std::memcpy(t.raw_data(), b.data(), b.size());
    return t;
  }
  static std::vector<uint8_t> tap_bytes(size_t count, unsigned mul, unsigned mod) {
    std::vector<uint8_t> v(count);
    // Produces a repeating, uneven pattern below mod. With 7 and 23 it starts 0, 7, 14, 21, 5, so
    // neighbouring taps differ and reading the wrong one changes the sum.
    for (size_t i = 0; i < count; ++i) v[i] = uint8_t(i * mul % mod);
    return v;
  }
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D) {
    auto& t = ts.make<T>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = uint8_t(code(b, h, w, d));
    return t;
  }
};

TEST_F(AntiAliased, FourTapHalvingWindowsClampAtBothEnds) {
  const Axis h = down(8, 2);
  const unsigned want[4] = {0, 1, 3, 4};  // rows 2k - 1 .. 2k + 2, shifted inside 0 .. 7
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(start(h, k, 8, 4), want[k]) << k;
  const std::vector<uint32_t> taps = {0x20000000u, 0x60000000u, 0x60000000u, 0x20000000u};
  // Weights 1/16, 7/16, 5/16 and 3/16: they add up to 1 but are not symmetric and differ from the
  // row taps, so a reversed window or swapped tables would change the result.
  const std::vector<uint32_t> ctaps = {0x10000000u, 0x70000000u, 0x50000000u, 0x30000000u};
  auto& in = filled<QuantUint8Tensor>(2, 8, 8, 3);
  auto& out = ts.make<QuantUint8Tensor>({2, 4, 4, 3});
  const Axis w = down(8, 2);
  ASSERT_EQ(resize_bilinear_aa_general(out, in, record(h), record(w), table(4, 4, taps), table(4, 4, ctaps)), 0);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned y = 0; y < 4; ++y)
      for (unsigned x = 0; x < 4; ++x)
        for (unsigned d = 0; d < 3; ++d)
          ASSERT_EQ(at(out, b, y, x, d), four_tap_code(taps, ctaps, want, want, b, y, x, d)) << y << " " << x;
}

TEST_F(AntiAliased, OneFullWeightGivesTheInputValue) {
  // Row and column windows of 3 with weight 0xFFFFFFFF on the middle tap.
  const std::vector<uint32_t> taps = {0, 0xFFFFFFFFu, 0};
  auto& in = ts.make<PlainFloatTensor>({1, 6, 6, 2});
  for (unsigned h = 0; h < 6; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 2; ++d) at(in, 0, h, w, d) = float(code(0, h, w, d));
  auto& out = ts.make<PlainFloatTensor>({1, 3, 3, 2});
  const Axis a = down(6, 2);
  ASSERT_EQ(resize_bilinear_aa_general(out, in, record(a), record(a), table(3, 3, taps), table(3, 3, taps)), 0);
  // The lowest 8 bits of a weight are dropped, so even 0xFFFFFFFF falls just short of 1.
  const float one = float(0xFFFFFF) * 0x1p-24f;  // 1 - 2^-24
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 3; ++x) {
      // The window starts are 0, 2 and 3, the last pulled back from 4, so the middle taps land on
      // inputs 1, 3 and 4.
      const unsigned r = start(a, y, 6, 3) + 1, c = start(a, x, 6, 3) + 1;
      // The weight applies once along the columns and once along the rows, with a float rounding
      // after each product. The brackets keep that order, which the exact comparison depends on.
      EXPECT_EQ(at(out, 0, y, x, 1), (float(code(0, r, c, 1)) * one) * one);
      // Two factors of 1 - 2^-24 take at most about 255 * 2^-23, or 3e-5, off a code, which is
      // well within the tolerance.
      EXPECT_NEAR(at(out, 0, y, x, 1), float(code(0, r, c, 1)), 1e-4);
    }
}

// A prepared output larger than the slice takes it at its own addressing
// and keeps its other elements; a smaller one is refused unwritten.
TEST_F(AntiAliased, AnOutputLargerThanTheSliceTakesItAtItsOwnAddressing) {
  const std::vector<uint32_t> taps = {0x20000000u, 0x60000000u, 0x60000000u, 0x20000000u};
  auto& in = filled<QuantUint8Tensor>(2, 8, 8, 3);
  const Axis a = down(8, 2);
  const unsigned want[4] = {0, 1, 3, 4};
  // Larger than the 2x4x4x3 slice along every axis, so a write that used the slice's own strides
  // would land on the wrong elements. The 0x3C fill marks what must stay untouched.
  auto& big = ts.make<QuantUint8Tensor>({3, 6, 5, 4});
  std::memset(big.raw_data(), 0x3C, big.total_storage_bytes());
  zp_test::LogCapture log(0);
  ASSERT_EQ(resize_bilinear_aa_general(big, in, record(a), record(a), table(4, 4, taps), table(4, 4, taps)), 0);
  EXPECT_FALSE(log.contains("cannot take"));
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned y = 0; y < 6; ++y)
      for (unsigned x = 0; x < 5; ++x)
        for (unsigned d = 0; d < 4; ++d) {
          if (b >= 2 || y >= 4 || x >= 4 || d >= 3) {
            ASSERT_EQ(at(big, b, y, x, d), 0x3C) << b << "," << y << "," << x << "," << d;
            continue;
          }
          ASSERT_EQ(at(big, b, y, x, d), four_tap_code(taps, taps, want, want, b, y, x, d)) << y << " " << x;
        }
  // One row short of the slice's four, with the other axes an exact fit, so the rows alone cause
  // the refusal.
  auto& small = ts.make<QuantUint8Tensor>({2, 3, 4, 3});
  std::memset(small.raw_data(), 0x3C, small.total_storage_bytes());
  EXPECT_EQ(resize_bilinear_aa_general(small, in, record(a), record(a), table(4, 4, taps), table(4, 4, taps)), 7);
  EXPECT_TRUE(log.contains("resize_bilinear_aa: output cannot take 2x4x4x3"));
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned d = 0; d < 3; ++d) ASSERT_EQ(at(small, 0, y, x, d), 0x3C);
}

// A filter longer than its axis, or a table short of entries: 7, unwritten.
TEST_F(AntiAliased, FiltersThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    unsigned K, rows_in_table;
    const char* line;
  };
  // In the first case the table is complete but 5 taps exceed 4 input rows. In the second the
  // filter fits, but 2 outputs of 2 taps need 4 entries and the table has 2.
  const Case cases[] = {{"5 taps over 4 rows", 5, 2, "height filter of 5 taps over 4 inputs"},
                        {"short table", 2, 1, "height filter of 2 taps over 4 inputs for 2 outputs, 2 entries"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled<QuantUint8Tensor>(1, 4, 4, 2);
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 2, 2});
    std::memset(out.raw_data(), 0x5A, out.total_storage_bytes());
    const Axis a = down(4, 2);
    zp_test::LogCapture log(1);
    // The width table is valid, two taps of one half for each of two outputs, so the refusal has
    // to come from the height filter.
    EXPECT_EQ(resize_bilinear_aa_general(out, in, record(a), record(a), table(c.rows_in_table, c.K, {1u << 31}),
                                         table(2, 2, {1u << 31})),
              7);
    EXPECT_TRUE(log.contains(c.line));
    auto const* p = static_cast<uint8_t const*>(out.raw_data());
    // Compares the raw storage rather than indexed elements, so a stray write into padding would
    // be caught too.
    for (size_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(p[i], 0x5A);
  }
}

// The kernels' own rule: 2N taps as bytes of the tables, positions outside
// the input reading 0.
std::vector<uint32_t> kernel_model(unsigned B, unsigned H, unsigned W, unsigned D, unsigned n, unsigned oh,
                                   unsigned ow, int fr, int fc, std::vector<uint8_t> const& vt,
                                   std::vector<uint8_t> const& ht) {
  std::vector<uint32_t> r;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned y = 0; y < oh; ++y)
      for (unsigned x = 0; x < ow; ++x)
        for (unsigned d = 0; d < D; ++d) {
          uint32_t s = 0;
          for (unsigned i = 0; i < 2 * n; ++i)
            for (unsigned j = 0; j < 2 * n; ++j) {
              // The sums are made in unsigned and cast to int before fr or fc is added, so a
              // negative first position gives a negative index that the range test turns into 0.
              // Unlike start(), the window is not shifted inside the input and the remaining taps
              // are not rescaled.
              const int hh = fr + int(n * y + i), ww = fc + int(n * x + j);
              const uint32_t v = (hh >= 0 && hh < int(H) && ww >= 0 && ww < int(W)) ? code(b, hh, ww, d) : 0;
              // Each output has its own run of 2n bytes. With n = 2, output row 1 uses bytes 4 to
              // 7 of vt.
              s += v * ht[2 * n * x + j] * vt[2 * n * y + i];
            }
          // Two byte weights carry 16 fraction bits, removed in two steps with a cap at 32767
          // between them. With sixteen products of 64 * 64, an even input of 100 sums to 6553600,
          // then 25600, then 100. An input of 200 reaches 51200, is capped at 32767 and comes out
          // as 127, the largest value possible here.
          r.push_back(std::min<uint32_t>(255, std::min<uint32_t>(32767, s >> 8) >> 8));
        }
  return r;
}

TEST_F(AntiAliased, FixedFactorsRunTheirKernelsAndRefuseOthers) {
  for (unsigned n : {2u, 4u, 8u}) {
    SCOPED_TRACE(n);
    // Two output rows and four output columns for each factor. With n = 2 the row windows are 0 to
    // 3 and 2 to 5 over 4 rows, so the last one also checks that positions past the end read 0.
    const unsigned H = 2 * n, W = 4 * n, oh = H / n, ow = W / n;
    // Half-pixel first positions 0.5, 1.5, 3.5: first row and column n / 2 - 1.
    const Axis h = {oh, fix(double(n)), fix(double(n) / 2 - 0.5)}, w = {ow, fix(double(n)), fix(double(n) / 2 - 0.5)};
    // The whole part of the offset: 0.5, 1.5 and 3.5 give 0, 1 and 3.
    const int first = int(n / 2) - 1;
    // The size allows one int32 word per tap, while kernel_model reads only the first quarter as
    // bytes. For n = 2 and two rows that is 32 bytes, of which 8 are read.
    const std::vector<uint8_t> vt = tap_bytes(4 * 2 * n * oh, 7, 23), htb = tap_bytes(4 * 2 * n * ow, 5, 19);
    auto& vtab = byte_table(vt);
    auto& htab = byte_table(htb);
    auto& in = filled<QUint8CroutonTensor_TCM>(2, H, W, 32);
    auto& out = ts.make<QUint8CroutonTensor_TCM>({2, oh, ow, 32});
    zp_test::LogCapture log(11);
    ASSERT_EQ(resize_bilinear_aa_slice_special(out, in, record(h), record(w), vtab, htab), 0);
    // Indexed by the factor itself, so only entries 2, 4 and 8 are used.
    const char* lines[] = {"", "", ":1971:Running optimized half scale kernel (h/w) with antialiasing...", "",
                           ":1974:Running optimized quarter scale kernel (h/w) with antialiasing...", "", "", "",
                           ":1977:Running optimized 1/8 th scale kernel (h/w) with antialiasing..."};
    EXPECT_TRUE(log.contains(lines[n]));
    std::vector<uint32_t> got;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x)
          for (unsigned d = 0; d < 32; ++d) got.push_back(at(out, b, y, x, d));
    EXPECT_EQ(got, kernel_model(2, H, W, 32, n, oh, ow, first, first, vt, htb));
  }
  // Width scale 2.0 with a whole height offset: the line, 7, nothing written.
  auto& in = filled<QUint8CroutonTensor>(1, 4, 8, 32);
  auto& out = ts.make<QUint8CroutonTensor>({1, 2, 4, 32});
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned d = 0; d < 32; ++d) at(out, 0, y, x, d) = 0x3C;
  zp_test::LogCapture log(1);
  auto& t = table(4, 4, {1});
  // The offset of 0 is what sets this apart from the accepted factor 2 above, which has 0.5. The
  // scale appears in the log line as the raw fixed-point value 0x200000000.
  EXPECT_EQ(resize_bilinear_aa_slice_special(out, in, record({2, fix(2.0), 0}), record({4, fix(2.0), 0}), t, t), 7);
  EXPECT_TRUE(log.contains("resize_bilinear_aa:1980::ERROR:No special impl for qu8 with wscale: 0x200000000, hoffst: 0x0"));
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned d = 0; d < 32; ++d) ASSERT_EQ(at(out, 0, y, x, d), 0x3C);
}

// A prepared output larger than the slice (more batches, rows, columns and
// channels, its further elements inside the blocks the slice touches): the
// kernels write the slice at the output's own addressing and the other
// elements keep their values, requantized or not; a smaller output is refused
// unwritten.
TEST_F(AntiAliased, FixedFactorsTakeALargerOutputAndKeepItsOtherElements) {
  struct Shape {
    unsigned H, W, D, OH, OW, OD;
  };
  // Windows inside one block each; then whole blocks (8 x 8 x 32) beside
  // shared ones.
  for (Shape const& sh : {Shape{4, 8, 20, 5, 11, 40}, Shape{16, 18, 40, 9, 16, 64}}) {
    SCOPED_TRACE(sh.H);
    const unsigned n = 2, B = 2, H = sh.H, W = sh.W, D = sh.D, oh = H / 2, ow = W / 2;
    const Axis h = {oh, fix(2.0), fix(0.5)}, w = {ow, fix(2.0), fix(0.5)};
    const std::vector<uint8_t> vt = tap_bytes(4 * 2 * n * oh, 7, 23), htb = tap_bytes(4 * 2 * n * ow, 5, 19);
    auto& vtab = byte_table(vt);
    auto& htab = byte_table(htb);
    auto& in = filled<QUint8CroutonTensor>(B, H, W, D);
    const std::vector<uint32_t> model = kernel_model(B, H, W, D, n, oh, ow, 0, 0, vt, htb);
    const unsigned OB = 3, OH = sh.OH, OW = sh.OW, OD = sh.OD;
    auto fill = [&](QUint8CroutonTensor& t) {
      for (unsigned b = 0; b < OB; ++b)
        for (unsigned y = 0; y < OH; ++y)
          for (unsigned x = 0; x < OW; ++x)
            for (unsigned d = 0; d < OD; ++d) at(t, b, y, x, d) = uint8_t(0x3C + d);
    };
    auto inside = [&](unsigned b, unsigned y, unsigned x, unsigned d) { return b < B && y < oh && x < ow && d < D; };
    // Must follow the order in which kernel_model pushes its results: batch, row, column, then
    // channel.
    auto idx = [&](unsigned b, unsigned y, unsigned x, unsigned d) { return ((size_t(b) * oh + y) * ow + x) * D + d; };
    // Every element of a larger output: `want_at` inside the window, its
    // fill outside.
    using At = std::function<uint32_t(unsigned, unsigned, unsigned, unsigned)>;
    auto check = [&](QUint8CroutonTensor& out, At const& want_at) {
      for (unsigned b = 0; b < OB; ++b)
        for (unsigned y = 0; y < OH; ++y)
          for (unsigned x = 0; x < OW; ++x)
            for (unsigned d = 0; d < OD; ++d) {
              const uint32_t want = inside(b, y, x, d) ? want_at(b, y, x, d) : uint8_t(0x3C + d);
              ASSERT_EQ(at(out, b, y, x, d), want) << b << "," << y << "," << x << "," << d;
            }
    };
    // The same quantization: the kernels' values themselves.
    auto& same = ts.make<QUint8CroutonTensor>({OB, OH, OW, OD});
    fill(same);
    ASSERT_EQ(resize_bilinear_aa_slice_special(same, in, record(h), record(w), vtab, htab), 0);
    check(same, [&](unsigned b, unsigned y, unsigned x, unsigned d) { return model[idx(b, y, x, d)]; });
    // Another output quantization: the slice's elements as the exact output
    // of that quantization has them (requantized), every other element kept.
    auto& exact = ts.make<QUint8CroutonTensor>({B, oh, ow, D}, 7, 2.5f);
    auto& out = ts.make<QUint8CroutonTensor>({OB, OH, OW, OD}, 7, 2.5f);
    fill(out);
    ASSERT_EQ(resize_bilinear_aa_slice_special(exact, in, record(h), record(w), vtab, htab), 0);
    ASSERT_EQ(resize_bilinear_aa_slice_special(out, in, record(h), record(w), vtab, htab), 0);
    check(out, [&](unsigned b, unsigned y, unsigned x, unsigned d) { return uint32_t(at(exact, b, y, x, d)); });
    // Guards the comparison above: if neither output were requantized, they would still agree with
    // each other. At least one element must differ from the plain kernel values.
    unsigned changed = 0;
    for (unsigned b = 0; b < B; ++b)
      for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x)
          for (unsigned d = 0; d < D; ++d) changed += at(exact, b, y, x, d) != model[idx(b, y, x, d)];
    EXPECT_GT(changed, 0u) << "the quantizations must differ for the requantization to show";
  }
  // Fewer rows than the slice: 7, nothing written.
  const unsigned n = 2, B = 2, H = 4, W = 8, D = 20, ow = 4;
  const Axis h = {2, fix(2.0), fix(0.5)}, w = {ow, fix(2.0), fix(0.5)};
  auto& vtab = byte_table(tap_bytes(4 * 2 * n * 2, 7, 23));
  auto& htab = byte_table(tap_bytes(4 * 2 * n * ow, 5, 19));
  auto& in = filled<QUint8CroutonTensor>(B, H, W, D);
  // One row where the slice has two, with batches, columns and channels matching.
  auto& small = ts.make<QUint8CroutonTensor>({B, 1, ow, D});
  for (unsigned b = 0; b < B; ++b)
    for (unsigned x = 0; x < ow; ++x)
      for (unsigned d = 0; d < D; ++d) at(small, b, 0, x, d) = 0x3C;
  zp_test::LogCapture log(0);
  EXPECT_EQ(resize_bilinear_aa_slice_special(small, in, record(h), record(w), vtab, htab), 7);
  EXPECT_TRUE(log.contains("resize_bilinear_aa: output 2x1x4x20 for the slice's 2x2x4x20"));
  for (unsigned b = 0; b < B; ++b)
    for (unsigned x = 0; x < ow; ++x)
      for (unsigned d = 0; d < D; ++d) ASSERT_EQ(at(small, b, 0, x, d), 0x3C);
}

TEST(AntiAliasedInterface, EverySignatureFromASerializedGraph) {
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  // Wraps int32 values as a constant graph tensor. The product of dims has to equal the number of
  // values, 8 for every use here.
  auto konst = [](std::vector<uint32_t> dims, std::vector<int32_t> const& v) {
    ops_int_test::OpTensor t = ops_int_test::tensor("fi", dims, ops_int_test::bytes_of(v));
    t.constant = true;
    return t;
  };
  struct Row {
    std::string sig, tag;
  };
  const Row rows[] = {{"ResizeBilinearAA_slice@t*2.fi*4", "fB"},
                      {"ResizeBilinearAA_slice_special@cB*2.fi*4", "cB"},
                      {"ResizeBilinearAA_slice_special@CB*2.fi*4", "CB"}};
  for (auto const& row : rows) {
    SCOPED_TRACE(row.sig);
    // The @t signature is the general float path and expects the fused sums. The other two run the
    // factor 2 kernel and expect kernel_model.
    const bool ref = row.sig.find("@t") != std::string::npos;
    // A high word of -1 with a low word of one half is -0.5, whose whole part is -1. The kernel
    // windows are then rows -1 to 2 and 1 to 4, so both ends read outside the 4 inputs.
    Axis a = {2, fix(2.0), int64_t((uint64_t(uint32_t(-1)) << 32) | 0x80000000u)};
    if (ref) a.offset = fix(0.5);
    std::vector<uint8_t> in_bytes, want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 4; ++x)
          for (unsigned d = 0; d < 32; ++d) in_bytes.push_back(uint8_t(code(b, y, x, d)));
    // Four taps of 1/4 each (bytes 64 for the kernels).
    const std::vector<int32_t> quarter(8, ref ? 0x40000000 : 0x40404040);
    std::vector<uint8_t> taps(32, 64);
    if (ref) {
      for (unsigned b = 0; b < 2; ++b)
        for (unsigned y = 0; y < 2; ++y)
          for (unsigned x = 0; x < 2; ++x)
            for (unsigned d = 0; d < 32; ++d) {
              // Both windows of 4 over 4 inputs start at 0.
              float r = 0;
              for (unsigned i = 0; i < 4; ++i) {
                float c = 0;
                for (unsigned j = 0; j < 4; ++j) c = std::fma(float(code(b, i, j, d)), 0.25f, c);
                r = std::fma(c, 0.25f, r);
              }
              want.push_back(uint8_t(std::clamp(std::nearbyint(r), 0.0f, 255.0f)));
            }
    } else {
      // The first positions of -1 come from the -0.5 offset set above and have to change along
      // with it.
      for (uint32_t v : kernel_model(2, 4, 4, 32, 2, 2, 2, -1, -1, taps, taps)) want.push_back(uint8_t(v));
    }
    auto in = ops_int_test::tensor(row.tag, {2, 4, 4, 32}, in_bytes);
    // The general path takes its table as 2 outputs by 4 taps, while the kernels get the same 8
    // words as one flat run.
    const std::vector<uint32_t> tdims = ref ? std::vector<uint32_t>{1, 1, 2, 4} : std::vector<uint32_t>{1, 1, 1, 8};
    auto r = runner.run(row.sig,
                        {in, konst({1, 1, 1, 8}, words(a)), konst({1, 1, 1, 8}, words(a)), konst(tdims, quarter),
                         konst(tdims, quarter)},
                        ops_int_test::out_of(row.tag, {2, 2, 2, 32}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // The results are compared in batch, row, column, channel order, the order in which want was
    // filled.
    EXPECT_EQ(r.elements, want);
  }
}

}  // namespace
}  // namespace resize_bilinear_aa_test
