// The weight-layout kernels against references that place every weight by
// the block byte-offset formulas: block index from (output chunk, input chunk,
// tap position in the stored order), then the in-block offset of the form.
// Destinations are canary buffers, so a byte written past the blocks shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/kernels/canary.h"
#include "weight_layout.h"

namespace kernels_test {
namespace weight_layout_test {
namespace {

int64_t sat(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// C++ division truncates toward zero; one is taken off when there is a remainder and the signs
// differ: -7 over 2 gives -4.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Step 1 of the signed requantization, written with divisions.
int8_t req8_ref(int w, int z, int64_t m) {
  // The multiplier is a factor in units of 1/65536. The product is doubled, floored and clamped to
  // 16 bits, and halving p + 1 then rounds to nearest: w 255, z 128 and m 32768 give t 127, p 127
  // and the result 64.
  const int64_t t = int16_t(uint16_t(w - z));
  const int64_t p = sat(floor_div(2 * m * t, 65536), -32768, 32767);
  return int8_t(sat(floor_div(p + 1, 2), -128, 127));
}

std::vector<int32_t> multipliers(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // Factors at and beside 1 (65536) and 2 (131072), plus a half, zero and the smallest step. Every
  // third output takes the next one, so 22 outputs or more meet all eight.
  const int32_t edges[] = {65535, 65536, 65537, 131071, 131072, 32768, 0, 1};
  std::vector<int32_t> m(n);
  for (uint32_t i = 0; i < n; ++i) m[i] = i % 3 == 0 ? edges[(i / 3) % 8] : int32_t(rng() % 140000);
  return m;
}
template <typename T>
std::vector<T> random_vec(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(rng());
  return v;
}
// Rounds the quotient up; b must not be 0 and a + b - 1 must not overflow.
uint32_t cdiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// ---- 1x1 conversions ----

TEST(WeightLayout1x1, U8BlocksInBothOrders) {
  for (uint32_t in : {4u, 8u, 32u, 36u, 100u})
    for (uint32_t out : {32u, 64u, 96u})
      for (int order : {0, 1})
        for (int z : {0, 128, 255}) {
          const auto src = random_vec<uint8_t>(in * out, in * out + z);
          const auto m = multipliers(out, out);
          // Sized for order 1, which gives each started group of 32 inputs full blocks; order 0
          // packs into in x out bytes. The places of inputs past the last one stay untouched.
          CanaryBuffer buf(cdiv(in, 32) * 32 * out + 256, 3);
          for (uint32_t i = 0; i < in; ++i)
            for (uint32_t o = 0; o < out; ++o) {
              // Offset inside a 1024-byte block: four inputs sit side by side in an output's lane,
              // and eight such rows fill the block. Input 38 with output 33 gives 128 + 4 + 2 =
              // 134.
              const uint32_t inner = ((i / 4) % 8) * 128 + (o % 32) * 4 + i % 4;
              // In order 0 the output groups are outermost, in x 32 bytes each; in order 1 the
              // input groups are. With in 100 and out 64, that weight lands at 3200 + 1024 + 134 =
              // 4358 or at 2048 + 1024 + 134 = 3206.
              const uint32_t off = order == 0 ? (o / 32) * in * 32 + (i / 32) * 1024 + inner
                                              : (i / 32) * out * 32 + (o / 32) * 1024 + inner;
              buf.expected()[off] = uint8_t(req8_ref(src[i * out + o], z, m[o]));
            }
          convert_u8_weights_for_conv_fast(src.data(), reinterpret_cast<int8_t*>(buf.data()), int32_t(in),
                                           int32_t(out), z, m.data(), order);
          EXPECT_MATCHES_REFERENCE(buf, "in " << in << " out " << out << " order " << order << " z " << z);
        }
}

TEST(WeightLayout1x1, U8EdgeValues) {
  std::vector<uint8_t> src(4 * 32, 0);
  src[0] = 0, src[1] = 128, src[2] = 255;
  std::vector<int32_t> m(32, 32768);
  std::vector<int8_t> out(1024);
  convert_u8_weights_for_conv_fast(src.data(), out.data(), 4, 32, 128, m.data(), 0);
  // Source 0, 128 and 255 less the zero point are -128, 0 and 127; halved, 63.5 rounds up to 64.
  // Outputs 0, 1 and 2 lie four bytes apart.
  EXPECT_EQ(out[0], -64);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[8], 64);
}

TEST(WeightLayout1x1, ActDpConvertsTheFirstHalfOfEverySixtyFour) {
  for (uint32_t in : {4u, 32u, 40u})
    for (uint32_t out : {64u, 128u}) {
      const auto src = random_vec<uint8_t>(in * out, in + out);
      const auto m = multipliers(out, 9);
      CanaryBuffer buf(in * out + 128, 4);
      for (uint32_t i = 0; i < in; ++i)
        for (uint32_t o = 0; o < out; ++o) {
          if (o % 64 >= 32) continue;  // left alone
          // A group of 64 outputs has 2048 bytes per 32 inputs, but the part inside stays below
          // 1024, so the second kilobyte belongs to outputs 32 to 63 and keeps its canary bytes.
          const uint32_t off = (o / 64) * in * 64 + (i / 32) * 2048 + ((i / 4) % 8) * 128 + (o % 32) * 4 + i % 4;
          buf.expected()[off] = uint8_t(req8_ref(src[i * out + o], 7, m[o]));
        }
      convert_u8_weights_for_conv_actdp_fast(src.data(), reinterpret_cast<int8_t*>(buf.data()), int32_t(in),
                                             int32_t(out), 7, m.data(), 0);
      EXPECT_MATCHES_REFERENCE(buf, "in " << in << " out " << out);
    }
}

// v = w - z (16-bit wrap) or the Q16 product; then the parts (hi = (v + 128) >> 8).
void parts_ref(int64_t v, uint8_t& lo, uint8_t& hi) {
  // The low byte counts as signed, so a set bit 7 is made up for by one more in the high byte: 200
  // becomes 456, parts -56 and 1, and 256 - 56 is 200 again.
  if (v & 0x80) v += 256;
  // The clamp comes after the addition, since values near 32767 can leave 16 bits there.
  v = sat(v, -32768, 32767);
  lo = uint8_t(v & 0xFF);
  hi = uint8_t((v >> 8) & 0xFF);
}

TEST(WeightLayout1x1, U16HalfBlocks) {
  for (uint32_t in : {4u, 36u, 64u})
    for (uint32_t out : {32u, 64u})
      for (int order : {0, 1})
        for (bool table : {false, true}) {
          const auto src = random_vec<uint16_t>(in * out, in * 7 + out);
          std::vector<uint32_t> m(out);
          for (uint32_t o = 0; o < out; ++o) m[o] = o % 4 == 0 ? 65536 : o % 4 == 1 ? 131071 : (o * 2477u) % 131072;
          // With z 30000 the difference runs from -30000 to 35535, so without a table the larger
          // ones wrap: 35535 becomes -30001.
          const int z = 30000;
          CanaryBuffer buf(cdiv(in, 32) * 64 * out + 256, 5);
          for (uint32_t i = 0; i < in; ++i)
            for (uint32_t o = 0; o < out; ++o) {
              const int64_t t = int64_t(src[i * out + o]) - z;
              // With a table the multiplier is split: the fraction is multiplied and rounded, and
              // t is added once more when m is 65536 or above. For t 100 and m 131071 that is 100
              // + 100 = 200.
              const int64_t v = table ? floor_div(t * (m[o] % 65536) + 32768, 65536) + (m[o] >= 65536 ? t : 0)
                                      : int16_t(uint16_t(t));
              uint8_t lo, hi;
              parts_ref(v, lo, hi);
              const uint32_t half = (o % 32) / 16;
              // The 32 outputs fall into two halves of 16. Order 0 stores one half for all inputs
              // before the other half starts; order 1 alternates the halves every 1024 bytes.
              const uint32_t base = order == 0 ? (o / 32) * in * 64 + half * in * 32 + (i / 32) * 1024
                                               : (i / 32) * out * 64 + (o / 32) * 2048 + half * 1024;
              // Each output takes eight bytes, four low parts and then their four high parts,
              // hence 16 outputs to a vector.
              const uint32_t inner = ((i / 4) % 8) * 128 + (o % 16) * 8 + i % 4;
              buf.expected()[base + inner] = lo;
              buf.expected()[base + inner + 4] = hi;
            }
          convert_u16_weights_for_conv1x1_sarn(src.data(), reinterpret_cast<int8_t*>(buf.data()),
                                               table ? m.data() : nullptr, int32_t(in), int32_t(out), z, order);
          EXPECT_MATCHES_REFERENCE(buf, "in " << in << " out " << out << " order " << order << " table " << table);
        }
}

TEST(WeightLayout1x1, U16SplitOfTwoHundred) {
  std::vector<uint16_t> src(4 * 32, 0);
  src[0] = 200;
  std::vector<int8_t> out(2048);
  convert_u16_weights_for_conv1x1_sarn(src.data(), out.data(), nullptr, 4, 32, 0, 0);
  EXPECT_EQ(out[0], -56);
  EXPECT_EQ(out[4], 1);
}

// ---- rearrangements of any filter ----

enum class Walk { Plain, Chunked, FourPhase };

// Position of tap (r, c) within an (output chunk, input chunk) region.
uint32_t tap_position(Walk walk, uint32_t rows, uint32_t cols, uint32_t chunk, uint32_t r, uint32_t c) {
  // Taps go row by row with columns from last to first; a chunk of 0 or one as wide as the filter
  // leaves nothing to split.
  if (walk == Walk::Plain || (walk == Walk::Chunked && (chunk == 0 || chunk >= cols))) return r * cols + (cols - 1 - c);
  if (walk == Walk::Chunked) {
    // Reversed columns are cut into strips of chunk, and each strip is stored for all rows before
    // the next; the last may be narrower. In 5x5 with chunk 4, tap (2, 0) has j 4, p 1, width 1
    // and position 20 + 2 = 22.
    const uint32_t j = cols - 1 - c, p = j / chunk, width = std::min(chunk, cols - chunk * p);
    return rows * chunk * p + r * width + j % chunk;
  }
  // Taps are grouped by row and column parity, and base counts the taps of earlier groups. In 3x3
  // the groups hold 4, 2, 2 and 1 taps, so tap (0, 1) has position 4.
  uint32_t base = 0;
  const uint32_t phase = 2 * (r % 2) + c % 2;
  for (uint32_t ph = 0; ph < phase; ++ph) base += (ph / 2 ? rows / 2 : (rows + 1) / 2) * (ph % 2 ? cols / 2 : (cols + 1) / 2);
  const uint32_t nc = c % 2 ? cols / 2 : (cols + 1) / 2;
  uint32_t last = cols - 1;
  // Finds the highest column of c's parity, where the descending order starts. The parities can
  // differ only with two or more columns, so last cannot fall below 0.
  if (last % 2 != c % 2) --last;
  return base + (r / 2) * nc + (last - c) / 2;
}

struct Shape {
  uint32_t rows, cols, in, out;
};

// Filters, depths and output counts the sweeps run over.
std::vector<Shape> shapes() {
  std::vector<Shape> s;
  const Shape filters[] = {{1, 1, 0, 0}, {3, 3, 0, 0}, {2, 3, 0, 0}, {5, 5, 0, 0}, {7, 7, 0, 0}, {4, 6, 0, 0}, {1, 7, 0, 0}};
  const uint32_t ins[] = {4, 5, 31, 33, 64, 100}, outs[] = {1, 31, 32, 33, 65};
  uint32_t n = 0;
  for (const Shape& f : filters)
    for (uint32_t in : ins)
      for (uint32_t out : outs)
        if (f.rows * f.cols <= 9 || (n++ % 5) == 0) s.push_back({f.rows, f.cols, in, out});
  return s;
}

void expect_u8_rearrangement(Walk walk, const Shape& sh, int layout, uint32_t chunk, bool table) {
  const uint32_t n_ic = cdiv(sh.in, 32), n_oc = cdiv(sh.out, 32), taps = sh.rows * sh.cols;
  const bool packed = layout & 1;
  // A packed tap stores only the rows of four inputs that are needed: 33 inputs take 9 x 128 =
  // 1152 bytes instead of two full 1024-byte blocks.
  const uint32_t P = 128 * cdiv(sh.in, 4);
  const uint32_t total = packed ? n_oc * taps * P : n_oc * n_ic * taps * 1024;
  const auto src = random_vec<uint8_t>(taps * sh.in * sh.out, sh.in * 31 + sh.out + taps);
  const auto m = multipliers(sh.out, sh.out + 1);
  const int z = 77;
  CanaryBuffer buf(total + 256, 6);
  for (uint32_t r = 0; r < sh.rows; ++r)
    for (uint32_t c = 0; c < sh.cols; ++c) {
      const uint32_t pos = tap_position(walk, sh.rows, sh.cols, chunk, r, c);
      // Padding is part of what the kernel writes: up to the next four inputs when packed, else up
      // to 32.
      const uint32_t i_end = packed ? 4 * cdiv(sh.in, 4) : 32 * n_ic;
      for (uint32_t i = 0; i < i_end; ++i)
        for (uint32_t o = 0; o < 32 * n_oc; ++o) {
          const bool present = i < sh.in && o < sh.out;
          // Missing inputs and outputs act as the zero point, so they become 0 with a table and
          // stay z without one. The multiplier 0 beyond out keeps the index inside m.
          const int u = present ? src[((r * sh.cols + c) * sh.in + i) * sh.out + o] : z;
          const uint8_t v = table ? uint8_t(req8_ref(u, z, o < sh.out ? m[o] : 0)) : uint8_t(u);
          const uint32_t inner = ((i % 32) / 4) * 128 + (o % 32) * 4 + i % 4;
          // The packed form keeps a tap's input groups together; the other keeps all taps of one
          // input group together.
          const uint32_t off = packed ? (o / 32) * taps * P + pos * P + (i / 32) * 1024 + inner
                                      : (((o / 32) * n_ic + i / 32) * taps + pos) * 1024 + inner;
          buf.expected()[off] = v;
        }
    }
  const int32_t* mt = table ? m.data() : nullptr;
  if (walk == Walk::FourPhase)
    w2h_rearrange_sweights_pair(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                                int32_t(sh.out), z, layout, mt);
  else
    w2h_rearrange_sweights(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                           int32_t(sh.out), z, layout, mt, int32_t(chunk));
  EXPECT_MATCHES_REFERENCE(buf, "walk " << int(walk) << " " << sh.rows << "x" << sh.cols << " in " << sh.in << " out "
                                        << sh.out << " layout " << layout << " chunk " << chunk << " table " << table);
}

TEST(WeightLayoutW2h, EightBitPlainChunkedAndFourPhase) {
  uint32_t n = 0;
  for (const Shape& sh : shapes()) {
    // Layout and table take their four combinations in turn, and the chunked walk gets the
    // opposite of both.
    const int layout = n % 2;
    const bool table = (n / 2) % 2;
    ++n;
    expect_u8_rearrangement(Walk::Plain, sh, layout, 0, table);
    expect_u8_rearrangement(Walk::Chunked, sh, 1 - layout, 4, !table);
    expect_u8_rearrangement(Walk::FourPhase, sh, layout, 0, table);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WeightLayoutW2h, ThreeByThreeColumnsDescend) {
  // Weight value = source column; one input, one output.
  std::vector<uint8_t> src(9);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) src[r * 3 + c] = uint8_t(10 * r + c);
  std::vector<uint8_t> dst(9 * 1024, 0xEE);
  // With one input and one output, byte 0 of each 1024-byte block is the tap's weight, so block 0
  // holds column 2 of row 0 and block 2 holds column 0.
  w2h_rearrange_sweights(src.data(), dst.data(), 3, 3, 1, 1, 0, 0, nullptr, 0);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(dst[(3 * r + 0) * 1024], 10 * r + 2);
    EXPECT_EQ(dst[(3 * r + 2) * 1024], 10 * r + 0);
  }
}

TEST(WeightLayoutW2h, ShuffledSlices) {
  for (const Shape sh : {Shape{3, 3, 64, 33}, Shape{1, 1, 100, 64}, Shape{2, 2, 96, 32}})
    for (const auto& slice : std::vector<std::pair<uint32_t, uint32_t>>{{0, sh.in}, {32, 64}, {64, sh.in}}) {
      if (slice.first >= sh.in) continue;
      const uint32_t n_oc = cdiv(sh.out, 32), taps = sh.rows * sh.cols, n_ic = cdiv(sh.in, 32);
      const auto src = random_vec<uint8_t>(taps * sh.in * sh.out, sh.in + slice.first);
      const auto m = multipliers(sh.out, 3);
      // The buffer covers all inputs although a slice fills part of it: offsets count from input
      // 0, so blocks outside the slice must keep their bytes.
      CanaryBuffer buf(n_ic * n_oc * taps * 1024 + 128, 8);
      const int z = 5;
      for (uint32_t r = 0; r < sh.rows; ++r)
        for (uint32_t c = 0; c < sh.cols; ++c)
          for (uint32_t i = 32 * (slice.first / 32); i < 32 * cdiv(slice.second, 32); ++i)
            for (uint32_t o = 0; o < 32 * n_oc; ++o) {
              const bool present = i < sh.in && o < sh.out;
              const int u = present ? src[((r * sh.cols + c) * sh.in + i) * sh.out + o] : z;
              // Input groups are outermost here, which makes a slice of inputs one contiguous run
              // of blocks.
              const uint32_t off = (((i / 32) * n_oc + o / 32) * taps + r * sh.cols + sh.cols - 1 - c) * 1024 +
                                   ((i % 32) / 4) * 128 + (o % 32) * 4 + i % 4;
              buf.expected()[off] = uint8_t(req8_ref(u, z, o < sh.out ? m[o] : 0));
            }
      w2h_rearrange_shflsweights(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                                 int32_t(sh.out), z, m.data(), int32_t(slice.first), int32_t(slice.second));
      EXPECT_MATCHES_REFERENCE(buf, "in " << sh.in << " slice " << slice.first << "-" << slice.second);
    }
}

// 16-bit: v = (t m + 2^15) >> 16, at most 32,639, then the parts.
void expect_u16_rearrangement(const Shape& sh, int layout, uint32_t chunk, bool table, bool shuffled) {
  const uint32_t n_ic = cdiv(sh.in, 32), n_oc = cdiv(sh.out, 16), taps = sh.rows * sh.cols;
  const bool packed = !shuffled && (layout & 1);
  const uint32_t P = 128 * cdiv(sh.in, 4);
  const uint32_t total = packed ? n_oc * taps * P : n_oc * n_ic * taps * 1024;
  const auto src = random_vec<uint16_t>(taps * sh.in * sh.out, sh.in * 3 + sh.out + taps);
  const auto m = multipliers(sh.out, sh.out + 2);
  const int z = 1000;
  CanaryBuffer buf(total + 256, 7);
  for (uint32_t r = 0; r < sh.rows; ++r)
    for (uint32_t c = 0; c < sh.cols; ++c) {
      const uint32_t pos = shuffled ? r * sh.cols + sh.cols - 1 - c : tap_position(Walk::Chunked, sh.rows, sh.cols, chunk, r, c);
      const uint32_t i_end = packed ? 4 * cdiv(sh.in, 4) : 32 * n_ic;
      for (uint32_t i = 0; i < i_end; ++i)
        for (uint32_t o = 0; o < 16 * n_oc; ++o) {
          const bool present = i < sh.in && o < sh.out;
          const int64_t t = present ? int64_t(src[((r * sh.cols + c) * sh.in + i) * sh.out + o]) - z : 0;
          int64_t v = table ? floor_div(t * int64_t(uint32_t(o < sh.out ? m[o] : 0)) + 32768, 65536) : t;
          // 32639 is 0x7F7F, the largest value two signed parts can form: 127 x 256 + 127. One
          // more would need a high part of 128.
          v = std::min<int64_t>(v, 32639);
          uint8_t lo, hi;
          parts_ref(v, lo, hi);
          const uint32_t inner = ((i % 32) / 4) * 128 + (o % 16) * 8 + i % 4;
          uint32_t off;
          if (shuffled) off = (((i / 32) * n_oc + o / 16) * taps + pos) * 1024 + inner;
          else if (packed) off = (o / 16) * taps * P + pos * P + (i / 32) * 1024 + inner;
          else off = (((o / 16) * n_ic + i / 32) * taps + pos) * 1024 + inner;
          buf.expected()[off] = lo;
          buf.expected()[off + 4] = hi;
        }
    }
  const int32_t* mt = table ? m.data() : nullptr;
  if (shuffled)
    w2h_rearrange_shflsweights_16(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                                  int32_t(sh.out), z, mt, 0, int32_t(sh.in));
  else
    w2h_rearrange_pksweights(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                             int32_t(sh.out), z, layout, mt, int32_t(chunk));
  EXPECT_MATCHES_REFERENCE(buf, "16-bit " << sh.rows << "x" << sh.cols << " in " << sh.in << " out " << sh.out
                                          << " layout " << layout << " chunk " << chunk << " shuffled " << shuffled);
}

TEST(WeightLayoutW2h, SixteenBitHalfBlocks) {
  uint32_t n = 0;
  for (const Shape& sh : shapes()) {
    ++n;
    if (n % 2) continue;  // half the sweep: the 16-bit walk shares the 8-bit one
    expect_u16_rearrangement(sh, n % 4 == 0, (n / 4) % 2 ? 4 : 0, n % 3 != 0, false);
    expect_u16_rearrangement(sh, 0, 0, true, true);
    if (::testing::Test::HasFailure()) return;
  }
}

void expect_f16_chunks(Walk walk, const Shape& sh, int layout, uint32_t chunk) {
  const uint32_t n_ic = cdiv(sh.in, 32), n_oc = cdiv(sh.out, 32), taps = sh.rows * sh.cols;
  const bool packed = layout & 1;
  // Stride 1 (any column split): the stored layouts, taps in row-major order,
  // a packed tap ceil(in / 2) rows of 128 bytes. The split form: the four
  // parity sub-filters (even rows by even columns, even by odd, odd by even,
  // odd by odd), each a filter of its own in the same layout, one after
  // another.
  const bool split = walk == Walk::FourPhase;
  // Two half-precision inputs fill a four-byte lane, so 33 inputs need 17 vectors.
  const uint32_t P = 128 * cdiv(sh.in, 2);
  const uint32_t total = packed ? n_oc * taps * P : n_oc * n_ic * taps * 2048;
  const auto src = random_vec<uint16_t>(taps * sh.in * sh.out, sh.in + sh.out * 5);
  CanaryBuffer buf(total + 256, 9);
  // Filter rows r0, r0 + step, ... by columns c0, c0 + step, ... as one
  // filter of R x C taps at byte base.
  auto place = [&](uint32_t base, uint32_t R, uint32_t C, uint32_t r0, uint32_t c0, uint32_t step) {
    for (uint32_t h = 0; h < R; ++h)
      for (uint32_t w = 0; w < C; ++w) {
        // Columns ascend here, while tap_position lets them descend.
        const uint32_t r = r0 + step * h, c = c0 + step * w, pos = h * C + w;
        const uint32_t i_end = packed ? P / 64 : 32 * n_ic;
        for (uint32_t i = 0; i < i_end; ++i)
          for (uint32_t o = 0; o < 32 * n_oc; ++o) {
            // Absent weights are zero; this form takes no zero point.
            const uint16_t v = i < sh.in && o < sh.out ? src[((r * sh.cols + c) * sh.in + i) * sh.out + o] : 0;
            const uint32_t inner = ((i % 32) / 2) * 128 + (o % 32) * 4 + (i % 2) * 2;
            const uint32_t off = packed ? (o / 32) * R * C * P + pos * P + (i / 32) * 2048 + inner
                                        : (((o / 32) * n_ic + i / 32) * R * C + pos) * 2048 + inner;
            std::memcpy(buf.expected() + base + off, &v, 2);
          }
      }
    // The number of bytes the part takes, which tells the caller where the next part starts.
    return packed ? n_oc * R * C * P : n_oc * n_ic * R * C * 2048;
  };
  if (split) {
    uint32_t base = 0;
    // For a filter with one row or one column some parts have no taps; place then writes nothing
    // and returns 0, so base stays.
    for (uint32_t pr = 0; pr < 2; ++pr)
      for (uint32_t pc = 0; pc < 2; ++pc) base += place(base, (sh.rows + 1 - pr) / 2, (sh.cols + 1 - pc) / 2, pr, pc, 2);
  } else {
    place(0, sh.rows, sh.cols, 0, 0, 1);
  }
  if (walk == Walk::FourPhase)
    w2h_prepare_weight_chunks_16_split(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                                       int32_t(sh.out), layout);
  else
    w2h_prepare_weight_chunks_16(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                                 int32_t(sh.out), layout, int32_t(chunk));
  EXPECT_MATCHES_REFERENCE(buf, "f16 walk " << int(walk) << " " << sh.rows << "x" << sh.cols << " in " << sh.in
                                            << " out " << sh.out << " layout " << layout);
}

TEST(WeightLayoutW2h, Float16Blocks) {
  uint32_t n = 0;
  for (const Shape& sh : shapes()) {
    if (n++ % 2) continue;
    // Chunk 4 and chunk 0 share one reference, so a column split must not move any half-precision
    // block.
    expect_f16_chunks(Walk::Chunked, sh, n % 4 == 1, 4);
    expect_f16_chunks(Walk::Plain, sh, n % 4 != 1, 0);
    expect_f16_chunks(Walk::FourPhase, sh, n % 3 == 0, 0);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WeightLayoutW2h, DeepUnitsNeverCollide) {
  for (const Shape sh : {Shape{1, 1, 64, 64}, Shape{3, 3, 33, 128}, Shape{2, 3, 100, 65}, Shape{1, 2, 5, 130}})
    for (bool table : {false, true}) {
      const uint32_t n_ic = cdiv(sh.in, 32), pairs = cdiv(sh.out, 64), taps = sh.rows * sh.cols;
      const auto src = random_vec<uint8_t>(taps * sh.in * sh.out, sh.out + sh.in);
      const auto m = multipliers(sh.out, 12);
      const int z = 9;
      CanaryBuffer buf(pairs * taps * n_ic * 2048 + 128, 10);
      // Counts how often the reference writes each byte. A count above one would mean that the
      // offset formula maps two weights to one place, where the later would hide the earlier.
      std::vector<int> writes(buf.size(), 0);
      for (uint32_t r = 0; r < sh.rows; ++r)
        for (uint32_t c = 0; c < sh.cols; ++c)
          for (uint32_t i = 0; i < 32 * n_ic; ++i)
            for (uint32_t o = 0; o < 64 * pairs; ++o) {
              const bool present = i < sh.in && o < sh.out;
              const int u = present ? src[((r * sh.cols + c) * sh.in + i) * sh.out + o] : z;
              const uint32_t w = sh.cols - 1 - c;
              // Outputs go in units of 64, two 1024-byte halves side by side for the same inputs,
              // with the input groups innermost: 130 outputs take 3 units, and the rest is
              // padding.
              const uint32_t off = ((((o / 64) * sh.rows + r) * sh.cols + w) * n_ic + i / 32) * 2048 +
                                   ((o / 32) % 2) * 1024 + ((i % 32) / 4) * 128 + (o % 32) * 4 + i % 4;
              buf.expected()[off] = table ? uint8_t(req8_ref(u, z, o < sh.out ? m[o] : 0)) : uint8_t(u);
              ++writes[off];
            }
      for (int wcount : writes) ASSERT_LE(wcount, 1);
      w2h_rearrange_dpsweights(src.data(), buf.data(), int32_t(sh.rows), int32_t(sh.cols), int32_t(sh.in),
                               int32_t(sh.out), z, table ? m.data() : nullptr);
      EXPECT_MATCHES_REFERENCE(buf, "deep " << sh.rows << "x" << sh.cols << " in " << sh.in << " out " << sh.out);
    }
}

// ---- small kernels ----

TEST(WeightLayoutMisc, ScaleFromWeightsMinimumThenMaximum) {
  for (int32_t rows : {1, 2, 7}) {
    // The source starts 3 bytes in and its rows are 150 bytes apart, so rows meet the vectors at
    // changing offsets, and the 22 bytes past column 127 must not count.
    const auto src8 = random_vec<uint8_t>(size_t(rows) * 150 + 3, uint32_t(rows));
    CanaryBuffer b8(384, 11);
    for (int j = 0; j < 128; ++j) {
      uint8_t lo = 255, hi = 0;
      for (int r = 0; r < rows; ++r) lo = std::min(lo, src8[3 + r * 150 + j]), hi = std::max(hi, src8[3 + r * 150 + j]);
      b8.expected()[j] = lo;
      b8.expected()[128 + j] = hi;
    }
    w2h_scale_from_weights_u8(b8.data(), src8.data() + 3, 0, rows, 150);
    EXPECT_MATCHES_REFERENCE(b8, "u8 rows " << rows);
    // The same with halfwords: 64 columns, rows 70 elements apart, start one element in.
    const auto src16 = random_vec<uint16_t>(size_t(rows) * 70 + 1, uint32_t(rows) + 50);
    CanaryBuffer b16(384, 12);
    for (int j = 0; j < 64; ++j) {
      uint16_t lo = 65535, hi = 0;
      for (int r = 0; r < rows; ++r) lo = std::min(lo, src16[1 + r * 70 + j]), hi = std::max(hi, src16[1 + r * 70 + j]);
      std::memcpy(b16.expected() + 2 * j, &lo, 2);
      std::memcpy(b16.expected() + 128 + 2 * j, &hi, 2);
    }
    w2h_scale_from_weights_u16(reinterpret_cast<uint16_t*>(b16.data()), src16.data() + 1, 0, rows, 70);
    EXPECT_MATCHES_REFERENCE(b16, "u16 rows " << rows);
  }
}

TEST(WeightLayoutMisc, DepthwiseAndBatchNormAsFullFilters) {
  const std::vector<uint16_t> three = {11, 22, 33};
  // The four elements behind the 3x3 result show a write that runs past it.
  std::vector<uint16_t> dst(9 + 4, 0xBEEF);
  weights_dw2full_16(dst.data(), three.data(), 1, 1, 3, 3, 7);
  const std::vector<uint16_t> want = {11, 7, 7, 7, 22, 7, 7, 7, 33};
  EXPECT_EQ(std::vector<uint16_t>(dst.begin(), dst.begin() + 9), want);
  EXPECT_EQ(dst[9], 0xBEEF);
  // Batch norm: 2x2 taps, 70 channels (more than one 64-lane vector per row),
  // the plain diagonal.
  const uint32_t C = 70;
  const auto src = random_vec<uint16_t>(4 * C, 13);
  CanaryBuffer buf(4 * C * C * 2 + 128, 14);
  auto* exp = reinterpret_cast<uint16_t*>(buf.expected());
  // Each tap becomes a C x C matrix with its channel values on the diagonal and the fill
  // elsewhere.
  for (uint32_t t = 0; t < 4; ++t)
    for (uint32_t i = 0; i < C; ++i)
      for (uint32_t o = 0; o < C; ++o) exp[(t * C + i) * C + o] = i == o ? src[t * C + o] : 0x1234;
  weights_bn2conv_16(reinterpret_cast<uint16_t*>(buf.data()), src.data(), 2, 2, C, C, 0x1234);
  EXPECT_MATCHES_REFERENCE(buf, "bn");
}

// Depthwise: 3x2 taps of Ch channels as (3, 2, min(Ch, 32), Ch) full weights,
// channel d on row d mod 32 of its tap.
TEST(WeightLayoutMisc, DepthwiseAsFullFiltersIsBlockDiagonal) {
  for (uint32_t ch : {32u, 64u, 96u, 40u}) {
    // At most 32 rows are used; with 40 channels, channels 32 to 39 reuse rows 0 to 7.
    const uint32_t rows = std::min(ch, 32u), taps = 6;
    const auto src = random_vec<uint16_t>(taps * ch, 20 + ch);
    CanaryBuffer buf(taps * rows * ch * 2 + 128, 21);
    auto* exp = reinterpret_cast<uint16_t*>(buf.expected());
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t c = 0; c < rows; ++c)
        for (uint32_t d = 0; d < ch; ++d) exp[(t * rows + c) * ch + d] = d % 32 == c ? src[t * ch + d] : 0x5A5A;
    weights_dw2full_16(reinterpret_cast<uint16_t*>(buf.data()), src.data(), 3, 2, int32_t(rows), int32_t(ch), 0x5A5A);
    EXPECT_MATCHES_REFERENCE(buf, "channels " << ch);
  }
  // As many rows as channels (64, 70): the diagonal of the full filter,
  // w[r][c][i][o] = source[r][c][o] where i = o, the fill elsewhere.
  for (uint32_t ch : {64u, 70u}) {
    // When rows equal channels the modulo no longer applies: channel 33 sits on row 33 rather than
    // row 1.
    const uint32_t taps = 6;
    const auto src = random_vec<uint16_t>(taps * ch, 40 + ch);
    CanaryBuffer buf(taps * ch * ch * 2 + 128, 22);
    auto* exp = reinterpret_cast<uint16_t*>(buf.expected());
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t i = 0; i < ch; ++i)
        for (uint32_t o = 0; o < ch; ++o) exp[(t * ch + i) * ch + o] = i == o ? src[t * ch + o] : 0x5A5A;
    weights_dw2full_16(reinterpret_cast<uint16_t*>(buf.data()), src.data(), 3, 2, int32_t(ch), int32_t(ch), 0x5A5A);
    EXPECT_MATCHES_REFERENCE(buf, "diagonal " << ch);
  }
  // Rows past 31 of a taller output hold the fill only.
  const std::vector<uint16_t> src = random_vec<uint16_t>(40, 30);
  std::vector<uint16_t> dst(34 * 40, 0xBEEF);
  weights_dw2full_16(dst.data(), src.data(), 1, 1, 34, 40, 9);
  // 34 rows against 40 channels is not the square case, so rows go by channel mod 32 and channel
  // 33 lands on row 1, as checked below.
  for (uint32_t c = 32; c < 34; ++c)
    for (uint32_t d = 0; d < 40; ++d) ASSERT_EQ(dst[c * 40 + d], 9) << c << " " << d;
  EXPECT_EQ(dst[1 * 40 + 33], src[33]);
  EXPECT_EQ(dst[1 * 40 + 1], src[1]);
}

TEST(WeightLayoutMisc, SignedShuffledTranspose) {
  // Both strides exceed what is used, 128 source bytes a row and 1024 bytes a tile, so the 128
  // bytes between tiles must stay as they were.
  const int32_t stride = 160, tile_stride = 1152;
  const auto src = random_vec<uint8_t>(32 * stride, 15);
  CanaryBuffer buf(4 * tile_stride + 128, 16);
  // Columns split into four tiles of 32, and within a tile the source rows become lanes. o 2 and d
  // 70 give tile 2, vector 1, offset 2304 + 138 = 2442. Taking off 128 flips the top bit, so 0
  // becomes -128.
  for (int g = 0; g < 4; ++g)
    for (int o = 0; o < 32; ++o)
      for (int d = 32 * g; d < 32 * g + 32; ++d)
        buf.expected()[g * tile_stride + ((d % 32) / 4) * 128 + o * 4 + d % 4] = uint8_t(src[o * stride + d] - 128);
  weights_signed_trivial_and_shuffled_transpose_128x32b_flat(reinterpret_cast<int8_t*>(buf.data()), src.data(),
                                                             tile_stride, stride);
  EXPECT_MATCHES_REFERENCE(buf, "transpose");
}

}  // namespace
}  // namespace weight_layout_test
}  // namespace kernels_test
