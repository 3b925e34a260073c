// Weight and bias preparation of the float16 convolutions: the packed bytes
// against layouts computed here (2,048-byte blocks of 32 x 32 with input
// pairs per output lane, or 128-byte rows of 32 outputs x 2 inputs; at stride
// 1 the stored layouts' own order), the parity split, the large-filter
// stride-2 loop through the weight tensor's addressing, the dynamic packers
// and the bias words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/conv_prep/fp16_conv_weights.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/fp16_weight_layout.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_conv_weights_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

// Rounds n up to the next multiple of m by integer division: up(33, 32) is 64 / 32 * 32 = 64, and
// up(32, 32) is 63 / 32 * 32 = 32. m must not be zero, and n + m - 1 has to stay below 2^32.
constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// The draws run from 0x0400 to 0x73FF: positive normal float16 values below the infinity 0x7C00.
// Because no element is zero, a padding lane can't be mistaken for filter data in the comparisons.
// The same seed gives the same filter, so a failing case can be repeated.
std::vector<uint16_t> filter(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = uint16_t(0x0400 + rng() % 0x7000);  // finite, never zero
  return v;
}

// Stride 1: the stored layouts by their element formulas, over the dims the
// tests give the weight tensors (depth padded to 4 packed, to 32 plain).
std::vector<uint16_t> stated(std::vector<uint16_t> const& w, uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout,
                             bool packed) {
  return fp16_weight_layout::storage(packed, fh, fw, packed ? up(din, 4) : up(din, 32), up(dout, 32), din, dout, w);
}

// Packs w into a fresh tensor of type WT and returns its whole storage, padding included, so
// callers can compare bytes and not just elements. w must hold fh * fw * din * dout values in
// row-major order. The status is handed back through st; with st null it is dropped and a refusal
// shows only as wrong contents.
template <class WT>
std::vector<uint16_t> run_pack(std::vector<uint16_t> const& w, uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout,
                               uint32_t stride, GraphStatus* st = nullptr) {
  constexpr bool packed = std::is_same_v<WT, PkWeightsF16Tensor> || std::is_same_v<WT, PkWeightsF16Tensor_TCM>;
  Tensors t;
  auto& src = t.make<PlainFloat16Tensor>({fh, fw, din, dout});
  std::memcpy(src.raw_data(), w.data(), w.size() * 2);
  // The stride travels in the dims of this operand. Its elements are never written here, so the
  // packer's choice can rest on the shape alone.
  auto& s = t.make<Int32Tensor>({1, stride, stride, 1});
  // Depth is padded differently per layout. For din 33 the packed tensor gets up(33, 4) = 36
  // inputs and the plain one up(33, 32) = 64.
  auto& out = t.make<WT>({fh, fw, packed ? up(din, 4) : up(din, 32), up(dout, 32)});
  const GraphStatus r = weights_prepare_chunks(out, src, s);
  if (st) *st = r;
  std::vector<uint16_t> v(out.total_storage_bytes() / 2);
  std::memcpy(v.data(), out.raw_data(), v.size() * 2);
  return v;
}

// Shapes mix exact and partial tiles: din 33 spills one input into a second tile, dout 20 leaves
// 12 empty output lanes, and dout 40 needs a second output chunk. Comparing whole storages also
// checks that every padded lane was filled with zero.
TEST(Fp16ConvWeights, PlainAndPackedLayoutsByteForByte) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  uint32_t seed = 1;
  for (S s : {S{1, 1, 3, 32}, S{1, 1, 33, 20}, S{1, 1, 64, 40}, S{3, 3, 3, 32}, S{3, 3, 33, 40}, S{3, 3, 64, 64},
              S{1, 5, 33, 32}, S{5, 5, 3, 20}, S{3, 7, 64, 32}, S{2, 9, 33, 33}})
    for (bool packed : {false, true}) {
      const std::vector<uint16_t> w = filter(s.fh * s.fw * s.din * s.dout, seed++);
      const std::vector<uint16_t> got = packed ? run_pack<PkWeightsF16Tensor>(w, s.fh, s.fw, s.din, s.dout, 1)
                                               : run_pack<WeightsF16Tensor>(w, s.fh, s.fw, s.din, s.dout, 1);
      const std::vector<uint16_t> want = stated(w, s.fh, s.fw, s.din, s.dout, packed);
      // The sizes are asserted first so that a disagreement over padding is reported as such, not
      // as a long list of differing elements.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(got, want) << s.fh << "x" << s.fw << " in " << s.din << " out " << s.dout << (packed ? " packed" : "");
    }
}

// Whatever the filter's shape, every element of a stride-1 pack sits at the
// weight tensor's own address for it (depths of part tiles, 40 and 33, and
// odd packed ones, in tensors of whole tiles or pairs).
TEST(Fp16ConvWeights, EveryElementSitsAtTheTensorsElementAddress) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  uint32_t seed = 99;
  for (S sh : {S{3, 1, 64, 64}, S{3, 3, 40, 32}, S{5, 5, 33, 40}, S{7, 7, 64, 32}, S{2, 6, 3, 20}})
    for (bool packed : {false, true}) {
      const uint32_t fh = sh.fh, fw = sh.fw, din = sh.din, dout = sh.dout;
      const std::vector<uint16_t> w = filter(fh * fw * din * dout, seed++);
      Tensors t;
      auto& src = t.make<PlainFloat16Tensor>({fh, fw, din, dout});
      std::memcpy(src.raw_data(), w.data(), w.size() * 2);
      auto& s = t.make<Int32Tensor>({1, 1, 1, 1});
      // A generic lambda, because the two weight tensor types share no conversion. An ASSERT
      // inside it returns from the lambda only, so the loops over shapes go on after a failure.
      auto check = [&](auto& out) {
        ASSERT_EQ(weights_prepare_chunks(out, src, s), 0);
        // The source index is row-major over (h, x, i, o). In the 3x3x40x32 case, h 1, x 2, i 5, o
        // 7 reads w[((1 * 3 + 2) * 40 + 5) * 32 + 7] = w[6567], and at() must find the same bits
        // in the packed tensor.
        for (uint32_t h = 0; h < fh; ++h)
          for (uint32_t x = 0; x < fw; ++x)
            for (uint32_t i = 0; i < din; ++i)
              for (uint32_t o = 0; o < dout; ++o)
                ASSERT_EQ(at(out, h, x, i, o).bits(), w[((size_t(h) * fw + x) * din + i) * dout + o])
                    << fh << "x" << fw << "x" << din << (packed ? " packed " : " plain ") << h << " " << x << " " << i
                    << " " << o;
      };
      // Storage for whole tiles (plain) or pairs (packed) of the dims.
      if (packed) check(t.make<PkWeightsF16Tensor>({fh, fw, up(din, 2), up(dout, 32)}));
      else check(t.make<WeightsF16Tensor>({fh, fw, up(din, 32), up(dout, 32)}));
    }
}

// Odd heights and widths make the four parity classes unequal in size: a 3x3 filter has 2x2 taps
// at even row and even column but one at odd row and odd column. The 16x8 shape is the largest
// that still takes this path and not the element loop.
TEST(Fp16ConvWeights, StrideTwoSplitsIntoParitySubFiltersInOrder) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  uint32_t seed = 40;
  for (S s : {S{3, 3, 64, 32}, S{3, 3, 3, 40}, S{4, 5, 33, 32}, S{1, 3, 32, 32}, S{3, 1, 32, 32}, S{16, 8, 3, 32},
              S{2, 2, 40, 20}})
    for (bool packed : {false, true}) {
      const std::vector<uint16_t> w = filter(s.fh * s.fw * s.din * s.dout, seed++);
      const std::vector<uint16_t> got = packed ? run_pack<PkWeightsF16Tensor>(w, s.fh, s.fw, s.din, s.dout, 2)
                                               : run_pack<WeightsF16Tensor>(w, s.fh, s.fw, s.din, s.dout, 2);
      // Depth and output padding are the same as at stride 1, so the split reorders taps within
      // storage of the same size.
      const std::vector<uint16_t> want = fp16_weight_layout::split_storage(
          packed, s.fh, s.fw, packed ? up(s.din, 4) : up(s.din, 32), up(s.dout, 32), s.din, s.dout, w);
      EXPECT_EQ(got, want) << s.fh << "x" << s.fw << " in " << s.din << (packed ? " packed" : "");
    }
}

// Filters wider than 8 (or of 17 rows and more) at stride 2: each tap (r, c)
// of the filter rounded up to even sizes goes to destination tap t (row t div 5,
// column t mod 5) and channel 128 (i div 32) + 32 p + i mod 32, p the parity.
TEST(Fp16ConvWeights, LargeStrideTwoFiltersGoThroughTheElementLoop) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  for (S s : {S{9, 9, 32, 32}, S{10, 10, 3, 20}, S{3, 9, 40, 32}})
    for (bool packed : {false, true}) {
      const std::vector<uint16_t> w = filter(s.fh * s.fw * s.din * s.dout, s.fh + s.fw);
      // Each tile of 32 inputs becomes 128 channels, 32 for each of the four parities. For din 40,
      // up gives 64, which is two tiles, so D is 256.
      const uint32_t D = 128 * (up(s.din, 32) / 32);
      Tensors t;
      auto& src = t.make<PlainFloat16Tensor>({s.fh, s.fw, s.din, s.dout});
      std::memcpy(src.raw_data(), w.data(), w.size() * 2);
      auto& st = t.make<Int32Tensor>({1, 2, 2, 1});
      std::vector<uint16_t> want;
      auto run = [&](auto& out) {
        // Cleared first because the comparison covers the complete storage. Any position the
        // packer leaves alone must read as zero to match the zero-filled expectation; the fill of
        // a new tensor would not.
        std::memset(out.raw_data(), 0, out.total_storage_bytes());
        ASSERT_EQ(weights_prepare_chunks(out, src, st), 0);
        // The expected tensor: every element of the padded filter written here.
        want.assign(out.total_storage_bytes() / 2, 0);
        for (uint32_t o = 0; o < s.dout; ++o)
          for (uint32_t r = 0; r < up(s.fh, 2); ++r)
            for (uint32_t c = 0; c < up(s.fw, 2); ++c) {
              // Column pairs after the first fill taps 0 to 19 in reverse, four per row pair; the
              // first column pair takes taps 20 to 24. Row 3, column 5 gives 4 + 4 * 1 - 2 = 6,
              // while row 9, column 0 gives 20 + 4 = 24. With at most ten rows and columns these
              // 25 taps are distinct. Column 10 of row 0 would give -1, which is why ten columns
              // is the limit.
              const int tap = c < 2 ? 20 + int(r) / 2 : 4 + 4 * (int(r) / 2) - int(c) / 2;
              // Must hold before tap is cast to unsigned below, where a negative value would
              // become a huge index into want.
              ASSERT_GE(tap, 0);
              const uint32_t p = 2 * (r % 2) + c % 2;
              for (uint32_t i = 0; i < up(s.din, 32); ++i) {
                // Example with i 35 and p 3: 128 * 1 + 32 * 3 + 3 = 227, inside the 256 channels
                // that a depth of 40 needs.
                const uint32_t ch = 128 * (i / 32) + 32 * p + i % 32;
                // Zero stands for the row or column added by rounding the filter to even sizes,
                // and for inputs between din and the end of its tile.
                const uint16_t v = r < s.fh && c < s.fw && i < s.din ? w[((size_t(r) * s.fw + c) * s.din + i) * s.dout + o] : 0;
                size_t at;
                if (packed) {
                  // Packed order keeps all channel pairs of one tap together. With D 128, output
                  // 0, tap 6 and channel 33, the tap offset is 6 * 64 * 64 = 24576, pair 16 adds
                  // 1024 and the odd channel adds 1, giving 25601.
                  at = ((size_t(o / 32) * 5 + uint32_t(tap) / 5) * 5 + uint32_t(tap) % 5) * (D / 2) * 64 + (ch / 2) * 64 +
                       (o % 32) * 2 + ch % 2;
                } else {
                  // Plain order puts the tile of 32 channels outside the tap, so a tap holds just
                  // one 1,024-element block per tile. The same example, D 128, output 0, tap 6,
                  // channel 33, is block (1 * 5 + 1) * 5 + 1 = 31, position 31 * 1024 + 0 + 1 =
                  // 31745.
                  at = (((size_t(o / 32) * (D / 32) + ch / 32) * 5 + uint32_t(tap) / 5) * 5 + uint32_t(tap) % 5) * 1024 +
                       ((ch % 32) / 2) * 64 + (o % 32) * 2 + ch % 2;
                }
                want[at] = v;
              }
            }
        std::vector<uint16_t> got(out.total_storage_bytes() / 2);
        std::memcpy(got.data(), out.raw_data(), got.size() * 2);
        EXPECT_EQ(got, want) << s.fh << "x" << s.fw << (packed ? " packed" : "");
      };
      // Five by five destination taps hold the 25 values that tap can take, whatever the size of
      // the source filter.
      if (packed) run(t.make<PkWeightsF16Tensor>({5, 5, D, up(s.dout, 32)}));
      else run(t.make<WeightsF16Tensor>({5, 5, D, up(s.dout, 32)}));
    }
}

// Both halves check that a refusal comes before the first write: a status of 2 with a partly
// filled output would fail on untouched().
TEST(Fp16ConvWeights, StrideTwoFiltersWiderThanTenAreRefusedUntouched) {
  for (uint32_t fw : {11u, 12u, 16u}) {
    Tensors t;
    auto& src = t.make<PlainFloat16Tensor>({3, fw, 32, 32});
    std::memset(src.raw_data(), 0x11, src.total_storage_bytes());
    auto& st = t.make<Int32Tensor>({1, 2, 2, 1});
    // There is room for 8 * 5 = 40 taps, so lack of space is not what triggers the refusal; the
    // logged message ties it to the width.
    auto& out = t.make<WeightsF16Tensor>({8, 5, 128, 32});
    zp_test::LogCapture log;
    EXPECT_EQ(weights_prepare_chunks(out, src, st), 2) << fw;
    EXPECT_TRUE(log.contains("is wider than 10 columns")) << fw;
    EXPECT_TRUE(untouched(out)) << fw;
  }
  // A filter whose taps land outside the output's dims writes nothing either.
  Tensors t;
  auto& src = t.make<PlainFloat16Tensor>({9, 9, 32, 32});
  auto& st = t.make<Int32Tensor>({1, 2, 2, 1});
  // A 9x9 filter, rounded to 10x10, needs taps 20 to 24 for its first column pair. Those lie in
  // destination row 4, and this tensor has rows 0 to 3 only.
  auto& small = t.make<WeightsF16Tensor>({4, 5, 128, 32});
  zp_test::LogCapture log;
  EXPECT_EQ(weights_prepare_chunks(small, src, st), 2);
  EXPECT_TRUE(untouched(small));
}

// The split is expected only when dims 1 and 2 of the stride operand are both 2. A stride of 2 in
// one direction alone falls back to the ordinary stride-1 order and still succeeds with status 0.
TEST(Fp16ConvWeights, TheStrideOperandPicksThePacker) {
  const std::vector<uint16_t> w = filter(3 * 3 * 32 * 32, 5);
  struct S {
    std::vector<uint32_t> dims;
    bool split;
  };
  for (S s : {S{{1, 2, 2, 1}, true}, S{{1, 1, 1, 1}, false}, S{{2, 2}, false}, S{{1, 2, 1, 1}, false},
              S{{1, 1, 2, 1}, false}}) {
    Tensors t;
    auto& src = t.make<PlainFloat16Tensor>({3, 3, 32, 32});
    std::memcpy(src.raw_data(), w.data(), w.size() * 2);
    Tensor* st = nullptr;
    // A two-entry list is padded at the end, so {2, 2} becomes {2, 2, 1, 1}. Dim 1 is then 2 but
    // dim 2 is 1, and the filter is not split.
    if (s.dims.size() == 2) st = &t.make<Int32Tensor>({s.dims[0], s.dims[1], 1, 1});
    else st = &t.make<Int32Tensor>(s.dims);
    auto& out = t.make<WeightsF16Tensor>({3, 3, 32, 32});
    ASSERT_EQ(weights_prepare_chunks(out, src, *st), 0);
    std::vector<uint16_t> got(out.total_storage_bytes() / 2);
    std::memcpy(got.data(), out.raw_data(), got.size() * 2);
    EXPECT_EQ(got, s.split ? fp16_weight_layout::split_storage(false, 3, 3, 32, 32, 32, 32, w)
                           : stated(w, 3, 3, 32, 32, false));
  }
}

TEST(Fp16ConvWeights, AnOutputTooSmallForThePackerIsRefusedUntouched) {
  Tensors t;
  auto& src = t.make<PlainFloat16Tensor>({3, 3, 64, 32});
  auto& st = t.make<Int32Tensor>({1, 1, 1, 1});
  // The source depth of 64 needs two input tiles per tap and this output holds one. Everything
  // else fits, so the depth alone causes the refusal.
  auto& out = t.make<WeightsF16Tensor>({3, 3, 32, 32});
  zp_test::LogCapture log;
  EXPECT_EQ(weights_prepare_chunks(out, src, st), 2);
  EXPECT_TRUE(untouched(out));
}

// ---- dynamic packers ----

TEST(Fp16ConvWeights, DynamicPackersRefuseStrideTwo) {
  // One output serves both packers, and its check comes last, so it covers the two refusals
  // together.
  Tensors t;
  auto& st = t.make<Int32Tensor>({1, 2, 2, 1});
  auto& flat = t.make<PlainFloat16Tensor_TCM>({1, 1, 8, 32});
  auto& crt = t.make<F16CroutonTensor_TCM>({1, 1, 8, 32});
  auto& out = t.make<PkWeightsF16Tensor_TCM>({1, 1, 8, 32});
  {
    // Each call gets its own capture in its own scope, so a message logged by the flat packer
    // can't satisfy the check on the crouton packer.
    zp_test::LogCapture log;
    EXPECT_EQ(dynamic_weights_to_pkweights_flat(out, flat, st), 2);
    EXPECT_TRUE(log.contains("dynamic_weights_to_pkweights_flat, used with h_stride: 2, w_stride:2!"));
  }
  {
    zp_test::LogCapture log;
    EXPECT_EQ(dynamic_weights_to_pkweights_crouton(out, crt, st), 2);
    EXPECT_TRUE(log.contains("dynamic_weights_to_pkweights_crouton, used with h_stride: 2, w_stride:2!"));
  }
  EXPECT_TRUE(untouched(out));
}

// Rows of 32 outputs x 2 inputs: row g (D / 2) + i / 2 of output chunk g.
std::vector<uint16_t> model_rows(std::vector<uint16_t> const& w, uint32_t din, uint32_t dout, uint32_t D) {
  // Starts as zeros so that inputs from din to D and the unused output lanes need no code of their
  // own. D must be even and at least din. With din 5, dout 40 and D 8, input 3 of output 33 goes
  // to (1 * 4 + 1) * 64 + 1 * 2 + 1 = 323 and comes from w[3 * 40 + 33] = w[153].
  std::vector<uint16_t> v(size_t(up(dout, 32) / 32) * (D / 2) * 64, 0);
  for (uint32_t i = 0; i < din; ++i)
    for (uint32_t o = 0; o < dout; ++o) v[(size_t(o / 32) * (D / 2) + i / 2) * 64 + (o % 32) * 2 + i % 2] = w[size_t(i) * dout + o];
  return v;
}

// Feeds the same filter to both packers in their two source layouts and expects identical rows. D
// exceeds din in most shapes, such as 7 inputs in a depth of 12, which obliges the packers to
// write zero rows past the last input as well as the empty half of an odd pair.
TEST(Fp16ConvWeights, DynamicFlatAndCroutonPackersGiveThePackedRows) {
  struct S {
    uint32_t din, dout, D;
  };
  for (S s : {S{5, 40, 8}, S{8, 32, 8}, S{7, 64, 12}, S{1, 20, 4}, S{6, 33, 6}}) {
    const std::vector<uint16_t> w = filter(s.din * s.dout, s.din * 100 + s.dout);
    Tensors t;
    auto& st = t.make<Int32Tensor>({1, 1, 1, 1});
    auto& flat = t.make<PlainFloat16Tensor_TCM>({1, 1, s.din, s.dout});
    std::memcpy(flat.raw_data(), w.data(), w.size() * 2);
    auto& crt = t.make<F16CroutonTensor_TCM>({1, 1, s.din, s.dout});
    // Written element by element through at(), since the crouton's storage order differs from w.
    // Channels from dout up to the next multiple of 32 are set to zero explicitly, because the
    // expected rows hold zero in those lanes.
    for (uint32_t i = 0; i < s.din; ++i)
      for (uint32_t o = 0; o < up(s.dout, 32); ++o)
        at(crt, 0, 0, i, o) = Float16::from_bits(o < s.dout ? w[size_t(i) * s.dout + o] : 0);
    const std::vector<uint16_t> want = model_rows(w, s.din, s.dout, s.D);
    auto& a = t.make<PkWeightsF16Tensor_TCM>({1, 1, s.D, up(s.dout, 32)});
    ASSERT_EQ(dynamic_weights_to_pkweights_flat(a, flat, st), 0);
    std::vector<uint16_t> got(want.size());
    std::memcpy(got.data(), a.raw_data(), got.size() * 2);
    EXPECT_EQ(got, want) << "flat " << s.din << "x" << s.dout;
    auto& b = t.make<PkWeightsF16Tensor_TCM>({1, 1, s.D, up(s.dout, 32)});
    ASSERT_EQ(dynamic_weights_to_pkweights_crouton(b, crt, st), 0);
    std::memcpy(got.data(), b.raw_data(), got.size() * 2);
    EXPECT_EQ(got, want) << "crouton " << s.din << "x" << s.dout;
  }
}

// ---- block-quantized weights ----

struct Quant {
  // True selects 4-bit codes, false 8-bit ones. It also sets the size of the code storage and the
  // value of the mode operand.
  bool four = true;
  // A unit is B inputs by 32 outputs with its own scales. K units follow one another in each chunk
  // of 32 outputs, so the unpacked depth is K * B.
  uint32_t B = 8, K = 2, dout = 32;
  bool offsets = false;
  // Offsets take effect only while this compares equal to zero; any other value makes the offset
  // form behave like the plain one.
  float switch_value = 0.0f;
  uint32_t seed = 1;
};

// Codes are raw bytes, unit after unit. Scale and offset hold 32 float16 values per unit, one for
// each output lane.
struct QuantData {
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scale, offset;
};

// Builds repeatable input for q. The number of units covers padded outputs too: dout 40 with K 1
// gives 2 units. A unit takes 16 * B bytes at 4 bits and 32 * B at 8 bits, that is 32 * B codes.
QuantData quant_data(Quant const& q) {
  const uint32_t total = up(q.dout, 32) / 32 * q.K;
  std::mt19937 rng(q.seed);
  QuantData d;
  d.codes.resize(size_t(total) * (q.four ? 16 : 32) * q.B);
  for (auto& b : d.codes) b = uint8_t(rng());
  // The extremes: nibble 8 (-8) and byte 0xFF (-1) in the first word.
  d.codes[1] = 0x88;
  d.codes[0] = 0xFF;
  d.scale.resize(size_t(total) * 32);
  // Multiples of 1/16 from -1.875 to 1.875, each exact in float16. Zero and negative scales are
  // among them.
  for (auto& v : d.scale) v = round16(double(int(rng() % 61) - 30) / 16.0);
  d.scale[0] = round16(0.75);
  d.offset.resize(d.scale.size());
  // Multiples of 0.5 from -2 to 2. A code minus such an offset stays within 130 in size and is
  // exact in float16.
  for (auto& v : d.offset) v = round16(double(int(rng() % 9) - 4) / 2.0);
  return d;
}

// Output row k of vector v of unit u: lane 2 j from input 8v + 2k (4-bit: bits
// 8 + 4k of word j; 8-bit: byte k of word j), lane 2 j + 1 from the partner
// (4-bit: bits (24 + 4k) mod 32; 8-bit: byte k + 2).
std::vector<uint16_t> quant_model(Quant const& q, QuantData const& d) {
  // One 128-byte vector holds 8 inputs of 32 outputs at 4 bits, or 4 inputs at 8 bits. It
  // therefore expands to 4 or 2 output rows of one input pair each.
  const uint32_t total = up(q.dout, 32) / 32 * q.K, vecs = q.four ? (q.B + 7) / 8 : (q.B + 3) / 4, rows = q.four ? 4 : 2;
  // -0.0f compares equal to 0.0f, so a negative zero switch leaves the offsets on.
  const bool off = q.offsets && q.switch_value == 0.0f;
  std::vector<uint16_t> out(size_t(total) * 32 * q.B, 0);
  for (uint32_t u = 0; u < total; ++u)
    for (uint32_t v = 0; v < vecs; ++v)
      for (uint32_t k = 0; k < rows; ++k)
        for (uint32_t j = 0; j < 32; ++j)
          for (uint32_t half = 0; half < 2; ++half) {
            // Example at 4 bits with B 16: unit 1, vector 1, lane 3 starts at byte 256 + 128 + 12
            // = 396.
            const size_t wa = size_t(u) * (q.four ? 16 : 32) * q.B + 128 * v + 4 * j;
            const uint32_t word = uint32_t(d.codes[wa]) | uint32_t(d.codes[wa + 1]) << 8 | uint32_t(d.codes[wa + 2]) << 16 |
                                  uint32_t(d.codes[wa + 3]) << 24;
            int code;
            if (q.four) {
              // For k 0 to 3 the first lane reads bits 8, 12, 16, 20 and its partner 24, 28, 0, 4.
              // Without the modulo the last two partners would shift by 32 or more, which is
              // undefined for a 32-bit word. Together they use each of the eight nibbles once.
              const uint32_t bit = half ? (24 + 4 * k) % 32 : 8 + 4 * k;
              code = int((word >> bit) & 15);
              // Two's complement in four bits: 8 becomes -8 and 15 becomes -1.
              if (code >= 8) code -= 16;
            } else {
              code = int((word >> (8 * (k + 2 * half))) & 0xFF);
              if (code >= 128) code -= 256;
            }
            const double sc = value16(d.scale[32 * u + j]);
            // The difference is rounded to float16 before the multiplication, and the product is
            // rounded again below. Folding both into a single rounding would describe a different
            // computation.
            const double x = off ? value16(round16(code - value16(d.offset[32 * u + j]))) : double(code);
            // With B 8, unit 1, vector 0, row 2, lane 3 and the partner half, the index is 256 +
            // 128 + 6 + 1 = 391.
            out[size_t(u) * 32 * q.B + (size_t(v) * rows + k) * 64 + 2 * j + half] = round16(x * sc);
          }
  return out;
}

// Holds one complete set of operands for a conversion. The raw pointers refer to tensors made by
// the member t, so they are usable only while this object lives.
struct QuantTensors {
  QuantTensors(Quant const& q, QuantData const& d) : mode(nullptr, q.four ? 1 : 0) {
    const uint32_t total = up(q.dout, 32) / 32 * q.K;
    out = &t.make<PkWeightsF16Tensor_TCM>({1, 1, q.K * q.B, up(q.dout, 32)});
    in = &t.make<PkWeightsF16Tensor_TCM>({1, 1, q.K * q.B / (q.four ? 4 : 2), up(q.dout, 32)});
    // The code tensor is typed as float16 but carries packed bytes. Its depth of K * B / 4 or K *
    // B / 2 makes its storage exactly as long as the codes.
    std::memcpy(in->raw_data(), d.codes.data(), d.codes.size());
    scale = &t.make<PlainFloat16Tensor_TCM>({1, 1, 1, 32 * total});
    std::memcpy(scale->raw_data(), d.scale.data(), d.scale.size() * 2);
    offset = &t.make<PlainFloat16Tensor_TCM>({1, 1, 1, 32 * total});
    std::memcpy(offset->raw_data(), d.offset.data(), d.offset.size() * 2);
    params = &t.make<PlainFloatTensor>({1, 1, 1, 5});
    float* pw = static_cast<float*>(params->raw_data());
    // Only slots 2 and 4 carry B and K; the others hold misleading values that would show up if
    // the wrong slot were read. The extra 0.75 demands truncation: 8.75 has to be read as 8, since
    // rounding it to 9 would no longer fit the tensors.
    pw[0] = 99.0f, pw[1] = 98.0f, pw[2] = float(q.B) + 0.75f, pw[3] = 97.0f, pw[4] = float(q.K);
    sw = &t.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(sw->raw_data()) = q.switch_value;
  }
  GraphStatus run(Quant const& q, uint32_t slices, uint32_t index, bool flag1 = false) {
    // The slice count goes into the low 16 bits and the slice index above them, so slice 3 of 4 is
    // 0x00030004.
    const trisk::OsS oss(slices | index << 16);
    using PT = PkWeightsF16Tensor_TCM;
    using ST = PlainFloat16Tensor_TCM;
    if (q.offsets) {
      return flag1 ? weights_convert_packed_quant_offset_to_fp16<PT, ST, 1>(*out, *in, *scale, *offset, *sw, *params, mode, oss)
                   : weights_convert_packed_quant_offset_to_fp16<PT, ST, 0>(*out, *in, *scale, *offset, *sw, *params, mode, oss);
    }
    return flag1 ? weights_convert_packed_quant_to_fp16<PT, ST, 1>(*out, *in, *scale, *params, mode, oss)
                 : weights_convert_packed_quant_to_fp16<PT, ST, 0>(*out, *in, *scale, *params, mode, oss);
  }
  std::vector<uint16_t> output() const {
    std::vector<uint16_t> v(out->total_storage_bytes() / 2);
    std::memcpy(v.data(), out->raw_data(), v.size() * 2);
    return v;
  }
  Tensors t;
  TensorSclrDT<DType::Int32> mode;
  PkWeightsF16Tensor_TCM *out = nullptr, *in = nullptr;
  PlainFloat16Tensor_TCM *scale = nullptr, *offset = nullptr;
  PlainFloatTensor *params = nullptr, *sw = nullptr;
};

// Crosses both code widths with three block shapes, four offset settings and both values of the
// template flag. The flag is not an input of quant_model, so its two instantiations must give
// identical output.
TEST(Fp16ConvQuant, FourAndEightBitCodesTimesScalesWithAndWithoutOffsets) {
  uint32_t seed = 1;
  for (bool four : {true, false})
    for (auto [B, K, dout] : {std::tuple{8u, 2u, 32u}, {16u, 3u, 64u}, {32u, 1u, 40u}})
      for (auto [offsets, sw] : {std::pair{false, 0.0f}, {true, 0.0f}, {true, 1.0f}, {true, -0.0f}})
        for (bool flag1 : {false, true}) {
          Quant q;
          q.four = four, q.B = four ? B : B / 2 * 2, q.K = K, q.dout = dout, q.offsets = offsets, q.switch_value = sw;
          q.seed = seed++;
          const QuantData d = quant_data(q);
          QuantTensors t(q, d);
          ASSERT_EQ(t.run(q, 1, 0, flag1), 0);
          const std::vector<uint16_t> want = quant_model(q, d);
          EXPECT_EQ(t.output(), want) << (four ? "4-bit" : "8-bit") << " B " << q.B << " K " << K << " offsets "
                                      << offsets << " switch " << sw << " flag " << flag1;
          // Restricted to runs without offsets, where the first product is known by hand: -8 *
          // 0.75 = -6 at 4 bits and -1 * 0.75 = -0.75 at 8 bits. This checks the model itself,
          // independently of the conversion.
          if (!offsets) {
            // The first word: nibble 8 at bits 8-11 and 12-15, byte 0xFF at byte 0.
            EXPECT_EQ(value16(want[0]), (four ? -8.0 : -1.0) * 0.75);
          }
        }
}

TEST(Fp16ConvQuant, FourSlicesOnFourThreadsWriteDisjointRangesEqualToOneSlice) {
  for (bool four : {true, false}) {
    Quant q;
    q.four = four, q.B = 16, q.K = 3, q.dout = 128, q.seed = 7;  // 12 units, 3 per slice
    const QuantData d = quant_data(q);
    QuantTensors whole(q, d);
    ASSERT_EQ(whole.run(q, 1, 0), 0);
    // Each slice alone: what it writes, against the canary.
    std::vector<std::vector<bool>> wrote(4);
    for (uint32_t s = 0; s < 4; ++s) {
      // A new set of tensors for each slice keeps the writes of one slice from hiding those of
      // another.
      QuantTensors one(q, d);
      ASSERT_EQ(one.run(q, 4, s), 0);
      auto const* b = static_cast<uint8_t const*>(one.out->raw_data());
      // An output unit is 32 * B float16 values, here 1,024 bytes. Slice 1 owns units 3 to 5, so
      // bytes 3072 to 6143 are its own and every other byte must still hold the canary.
      const size_t unit = 64 * q.B;
      for (size_t i = 0; i < one.out->total_storage_bytes(); ++i) {
        const bool in_range = i / unit >= 3 * s && i / unit < 3 * (s + 1);
        if (!in_range) {
          ASSERT_EQ(b[i], kCanary) << "slice " << s << " byte " << i;
        }
      }
    }
    // All four threads write into this one output, which works because their ranges don't overlap.
    // Equality with the single-slice result then shows that the ranges also leave no gap.
    QuantTensors par(q, d);
    std::vector<std::thread> th;
    // The index is captured by value because the loop variable changes while the threads run.
    for (uint32_t s = 0; s < 4; ++s) th.emplace_back([&, s] { EXPECT_EQ(par.run(q, 4, s), 0); });
    // Joining comes before the output is read and before par is destroyed, since the threads hold
    // references to it.
    for (auto& x : th) x.join();
    EXPECT_EQ(par.output(), whole.output());
  }
}

// The tensors hold 8 * 2 = 16 inputs. K 3 asks for 24, B 9 for 18 and B 16 for 32. The value
// 4294967040 is 2^32 - 256, so its product with the other factor exceeds 32 bits and a wrapped
// size must not pass for a small one. The last case fits, but its mode 3 is neither of the two
// that the other tests use.
TEST(Fp16ConvQuant, UnitsReachingPastTheTensorsAreRefusedBeforeAnyWrite) {
  struct S {
    float B, K;
    uint32_t mode;
  };
  for (S s : {S{8, 3, 1}, S{9, 2, 1}, S{16, 2, 1}, S{4294967040.0f, 2, 1}, S{8, 4294967040.0f, 1}, S{8, 2, 3}}) {
    Quant q;  // tensors for B 8, K 2
    const QuantData d = quant_data(q);
    QuantTensors t(q, d);
    // B, K and the mode are changed after construction, so the tensors keep their default sizes
    // and only the parameters disagree with them.
    float* pw = static_cast<float*>(t.params->raw_data());
    pw[2] = s.B, pw[4] = s.K;
    *static_cast<int32_t*>(t.mode.raw_data()) = int32_t(s.mode);
    zp_test::LogCapture log;
    // Both slices have to refuse. If one of them went ahead with its own share, the output would
    // be partly written.
    for (uint32_t sl = 0; sl < 2; ++sl) EXPECT_EQ(t.run(q, 2, sl), 2) << s.B << " " << s.K;
    EXPECT_TRUE(untouched(*t.out)) << s.B << " " << s.K;
  }
}

// ---- im2col weights ----

// Tap (a, b) of the output holds filter rows 2a (rows c din + i) and 2a + 1
// (rows g din + c din + i) of columns c + 2b; past the first tap only the last
// two of the g columns, while they lie inside the filter.
TEST(Fp16ConvIm2col, SmallFiltersInOneTapAndLargerOnesInRowPairWindows) {
  // N0 and N1 count the taps of the output, K its rows per tap and D its channels. K and D may
  // exceed what the filter needs.
  struct S {
    uint32_t fh, fw, din, dout, N0, N1, K, D;
  };
  for (S s : {S{3, 3, 3, 16, 1, 1, 32, 32}, S{2, 4, 4, 20, 1, 1, 40, 32}, S{7, 7, 3, 16, 4, 2, 32, 32},
              S{8, 8, 1, 8, 4, 4, 20, 16}, S{5, 5, 4, 32, 3, 2, 48, 32}}) {
    const std::vector<uint16_t> w = filter(s.fh * s.fw * s.din * s.dout, s.fh * 10 + s.fw);
    Tensors t;
    auto& in = t.make<PlainFloat16Tensor>({s.fh, s.fw, s.din, s.dout});
    std::memcpy(in.raw_data(), w.data(), w.size() * 2);
    auto& out = t.make<PlainFloat16Tensor>({s.N0, s.N1, s.K, s.D});
    ASSERT_EQ(im2col_weightsfp16(out, in), 0);
    auto const* got = static_cast<uint16_t const*>(out.raw_data());
    // Reads the filter with zero outside it. A last tap whose second row lies past the end, such
    // as row 7 of a 7-row filter, therefore expects zeros.
    auto W = [&](uint32_t h, uint32_t c, uint32_t i, uint32_t o) -> uint16_t {
      return h < s.fh && c < s.fw ? w[((size_t(h) * s.fw + c) * s.din + i) * s.dout + o] : 0;
    };
    // Up to 32 flattened rows go into a single tap: 3 * 3 * 3 = 27 and 2 * 4 * 4 = 32 qualify, 7 *
    // 7 * 3 = 147 does not.
    const bool small = s.fh * s.fw * s.din <= 32;
    // Columns per window, limited so that one filter row takes at most 16 output rows. Seven
    // columns of 3 inputs make 21, so g is 16 / 3 = 5; eight columns of 1 input fit whole and g is
    // 8.
    const uint32_t g = s.din * s.fw <= 16 ? s.fw : 16 / s.din;
    for (uint32_t a = 0; a < s.N0; ++a)
      for (uint32_t b = 0; b < s.N1; ++b)
        for (uint32_t k = 0; k < s.K; ++k)
          for (uint32_t o = 0; o < s.D; ++o) {
            const uint16_t v = got[((size_t(a) * s.N1 + b) * s.K + k) * s.D + o];
            // Channels past dout, and for a small filter all taps but the first, must keep the
            // fill pattern 0xA5A5. Rows beyond the filter data inside a written tap are a
            // different matter: they must be zero.
            if (o >= s.dout || (small && (a || b))) {
              ASSERT_EQ(v, 0xA5A5) << "not written";
              continue;
            }
            uint16_t want = 0;
            if (small) {
              // Row k unravels as input fastest, then column, then filter row. For the 3x3x3
              // filter, k 14 is column position 14 / 3 = 4, so row 1, column 1, input 14 % 3 = 2.
              if (k < s.fh * s.fw * s.din) want = W(k / s.din / s.fw, k / s.din % s.fw, k % s.din, o);
            } else if (k < 2 * g * s.din) {
              // For g 5 and din 3 a filter row takes 15 output rows. Row 22 is in the second half,
              // at column (22 % 15) / 3 = 2 and input 22 % 3 = 1.
              const uint32_t second = k >= g * s.din, c = (k % (g * s.din)) / s.din, i = k % s.din;
              // Each step of b moves the window by two columns, so only its last two columns are
              // new. With g 5 and b 1 these are c 3 and 4, filter columns 5 and 6; columns 2 to 4
              // were already given by the first tap and are expected as zero here.
              if (b == 0 || (c >= g - 2 && c + 2 * b < s.fw)) want = W(2 * a + second, c + 2 * b, i, o);
            }
            ASSERT_EQ(v, want) << s.fh << "x" << s.fw << "x" << s.din << " tap " << a << "," << b << " row " << k
                               << " ch " << o;
          }
  }
}

// ---- bias words ----

uint16_t scaled16(uint16_t b, float s) { return round16(double(float(value16(b)) * s)); }

// A depth of 32 expects one word per channel with the scaled bias in its upper half. Deeper
// outputs expect groups of 64 words: 32 holding float16 1.0, then 32 holding the biases. Twenty
// channels leave lanes to be zeroed in both forms.
TEST(Fp16ConvBias, CompactAndExpandedWordsForTwentyChannels) {
  const std::vector<uint16_t> bias = filter(20, 3);
  for (float scale : {1.3333f, 0.5f, 1.0f})
    for (uint32_t depth : {32u, 64u, 96u}) {
      Tensors t;
      auto& out = t.make<Int32Tensor>({1, 1, 1, depth});
      auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, 20});
      std::memcpy(b.raw_data(), bias.data(), 40);
      auto& s = t.make<PlainFloatTensor>({1, 1, 1, 20});
      for (uint32_t j = 0; j < 20; ++j) static_cast<float*>(s.raw_data())[j] = scale;
      ASSERT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
      auto const* w = static_cast<uint32_t const*>(out.raw_data());
      // Expected in every word of the compact form, including those past the last channel, and in
      // none of the expanded form.
      const uint32_t low = scale == 1.3333f ? 0x380u : 0u;  // within 0.001 of 4/3
      for (uint32_t k = 0; k < depth; ++k) {
        uint32_t want;
        if (depth == 32) {
          want = (k < 20 ? uint32_t(scaled16(bias[k], scale)) << 16 : 0u) | low;
        } else {
          // Word 40 maps to channel 8 and carries its bias. Word 70 maps to channel 32 + 6 = 38,
          // beyond the 20 present, so it is zero; at depth 96 the whole second group is.
          const uint32_t j = 32 * (k / 64) + k % 32;
          want = j >= 20 ? 0u : k % 64 < 32 ? 0x3C00u : uint32_t(scaled16(bias[j], scale)) << 16;
        }
        EXPECT_EQ(w[k], want) << "scale " << scale << " depth " << depth << " word " << k;
      }
    }
}

TEST(Fp16ConvBias, RoundingEdgesAndBfloat16) {
  // float16: a product at or below 2^-25 is a signed zero, 65520 is infinity,
  // NaN stays quiet.
  const std::vector<std::pair<uint16_t, float>> cases = {
      {0x3C00, 0x1p-26f}, {0xBC00, 0x1p-25f}, {0x3C00, 65520.0f}, {0x3C00, 65519.0f}, {0x7C00, 2.0f},
      {0x7E01, 1.0f},     {0x3C00, 0x1p-20f}, {0x3555, 1.3333f}};
  // One call handles all the cases, a channel for each, so a scale must affect its own channel
  // alone.
  Tensors t;
  const uint32_t n = uint32_t(cases.size());
  auto& out = t.make<Int32Tensor>({1, 1, 1, 32});
  auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, n});
  auto& s = t.make<PlainFloatTensor>({1, 1, 1, n});
  for (uint32_t j = 0; j < n; ++j) {
    static_cast<uint16_t*>(b.raw_data())[j] = cases[j].first;
    static_cast<float*>(s.raw_data())[j] = cases[j].second;
  }
  ASSERT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
  auto const* w = static_cast<uint32_t const*>(out.raw_data());
  // -1 * 2^-25 lies halfway between zero and the smallest subnormal and goes to the even side,
  // zero, keeping its sign. 65520 is halfway between 65504 and 65536 and becomes infinity, while
  // 65519 stays at the largest finite value 0x7BFF. 2^-20 is 16 * 2^-24, the subnormal 0x0010.
  const uint16_t want[] = {0x0000, 0x8000, 0x7C00, 0x7BFF, 0x7C00, 0x7E01, 0x0010, scaled16(0x3555, 1.3333f)};
  // Only the upper half is compared, as this test is about the rounding of the product.
  for (uint32_t j = 0; j < n; ++j) EXPECT_EQ(w[j] >> 16, want[j]) << j;
  // bfloat16: round to nearest even; the 1.0 word 0x3F80 in the expanded form.
  auto& ob = t.make<Int32Tensor>({1, 1, 1, 64});
  auto& bb = t.make<PlainBFloat16Tensor>({1, 1, 1, 2});
  static_cast<uint16_t*>(bb.raw_data())[0] = 0x3F81;  // 1.0078125
  static_cast<uint16_t*>(bb.raw_data())[1] = 0x7FC0;  // NaN, low bits of the product 0
  auto& sb = t.make<PlainFloatTensor>({1, 1, 1, 2});
  static_cast<float*>(sb.raw_data())[0] = 3.0f;  // 3.0234375: 0x4041 + half an ulp, ties to even 0x4042
  static_cast<float*>(sb.raw_data())[1] = 1.0f;
  ASSERT_EQ(fp16_biasscale_to_int32(ob, bb, sb), 0);
  auto const* wb = static_cast<uint32_t const*>(ob.raw_data());
  // At depth 64 the first 32 words hold the 1.0 pattern and word 32 starts the biases. Word 2 is
  // already past the two channels and must be zero instead of 1.0.
  EXPECT_EQ(wb[0], 0x3F80u);
  EXPECT_EQ(wb[32], 0x40420000u);
  EXPECT_EQ(wb[33] >> 16, 0x7FC0u);
  EXPECT_EQ(wb[2], 0u);
}

// Four scales can't serve 20 biases. The call must notice this from the dims and return before
// writing even the four channels that do have a scale.
TEST(Fp16ConvBias, AScaleShorterThanTheBiasIsRefusedUntouched) {
  Tensors t;
  auto& out = t.make<Int32Tensor>({1, 1, 1, 32});
  auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, 20});
  auto& s = t.make<PlainFloatTensor>({1, 1, 1, 4});
  zp_test::LogCapture log;
  EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 2);
  EXPECT_TRUE(untouched(out));
}

TEST(Fp16ConvWeights, TheRegisteredSignatures) {
  // The "^010" quantized-weight forms are implementations of the plain ops.
  const std::map<std::string, uint32_t> got =
      registered("conv_prep/fp16_conv_weights.cpp",
                 {{"packed_quant_to_fp16^010", "q::packed_quant_to_fp16"},
                  {"packed_quant_offset_to_fp16^010", "q::packed_quant_offset_to_fp16"}});
  // One entry per registered form, with no duplicates; the size comparison at the end relies on
  // that.
  const std::vector<std::string> want = {
      "pack_fp16_weights@xwe.fe.t",         "pack_fp16_weights@xwf.fg.t",
      "pack_fp16_weights.tcm@Xwe.fe.t",     "pack_fp16_weights.tcm@Xwf.fg.t",
      "pack_fp16_pkweights@xpe.fe.t",       "pack_fp16_pkweights@xpf.fg.t",
      "pack_fp16_pkweights.tcm@Xpe.fe.t",   "pack_fp16_pkweights.tcm@Xpf.fg.t",
      "pack_fp16_pkweights_dynamic@Xpe.Ce.t", "pack_fp16_pkweights_dynamic@xpe.ce.t",
      "pack_fp16_pkweights_dynamic@Xpe.Fe.t", "pack_fp16_pkweights_dynamic@xpe.fe.t",
      "pack_fp16_pkweights_dynamic@Xpf.Fg.t", "pack_fp16_pkweights_dynamic@xpf.fg.t",
      "fp16_biasscale_to_int32@fi.fe.t",    "fp16_biasscale_to_int32@fi.fg.t",
      "ConvLayer.opt.weights_for_im2col@fe*2", "ConvLayer.opt.weights_for_im2col@fg*2",
      "packed_quant_to_fp16@Xpe*2.Fe.t.ni", "packed_quant_to_fp16^010@Xpe*2.Fe.t.ni",
      "packed_quant_offset_to_fp16@Xpe*2.Fe*2.t*2.ni", "packed_quant_offset_to_fp16^010@Xpe*2.Fe*2.t*2.ni"};
  for (auto const& s : want) EXPECT_EQ(got.count(s), 1u) << s;
  // The loop finds missing signatures and this line finds additional ones. Together they make the
  // two sets equal, so registering a new form requires an entry in want.
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace
}  // namespace fp16_conv_weights_test
}  // namespace ops_int_test
