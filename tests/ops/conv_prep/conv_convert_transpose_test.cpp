// The transposed trivial conversion against the shuffled layout's offsets:
// direct calls with canaries behind the output, the refusals, and both
// signatures through the exported interface.
#include "ops/conv_prep/conv_convert_transpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <random>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace conv_convert_transpose_test {
namespace {

using ops_int_test::kCanary;

// Maps an element to its byte in a layout of 1,024-byte tiles, each 32 input depths by 32 output
// channels. Tiles run along the outputs first. Inside a tile sit eight 128-byte vectors, one per
// four depths, with four bytes per output lane. For O = 64, d = 37, o = 33 the tile is 1 * 2 + 1 =
// 3, so the offset is 3072 + 128 + 4 + 1 = 3205. O has to be a multiple of 32, since O / 32 drops
// a remainder.
uint32_t shuffled_offset(uint32_t O, uint32_t d, uint32_t o) {
  return ((d / 32) * (O / 32) + o / 32) * 1024 + ((d % 32) / 4) * 128 + (o % 32) * 4 + d % 4;
}

// Output (0, 0, d, o) = input (0, 0, o, d) - 128, in storage order.
std::vector<uint8_t> transposed(std::vector<uint8_t> const& src, uint32_t R, uint32_t C) {
  // The result has exactly R * C bytes, so both sizes must be multiples of 32; with a partial tile
  // the offsets would run past the end. Subtracting 128 wraps modulo 256 and gives the signed
  // byte's bit pattern: 0 becomes 0x80 and 200 becomes 72.
  std::vector<uint8_t> r(size_t{R} * C);
  for (uint32_t o = 0; o < R; ++o)
    for (uint32_t d = 0; d < C; ++d) r[shuffled_offset(R, d, o)] = static_cast<uint8_t>(src[o * C + d] - 128);
  return r;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  // A fixed seed makes a failing case repeatable.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ConvertTranspose, BlocksOfTheShuffledLayout) {
  struct Dims {
    uint32_t R, C;
  };
  // Each size is a whole number of 32x128 blocks; 64x256 is the one that has two of them in both
  // directions.
  for (Dims s : {Dims{32, 128}, Dims{64, 256}, Dims{96, 128}, Dims{32, 384}}) {
    SCOPED_TRACE(::testing::Message() << s.R << "x" << s.C);
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, s.R, s.C}, 77);  // the offset is taken as 128 regardless
    // The output swaps the two sizes: the input's columns become the depth and its rows the output
    // channels.
    auto& out = ts.make<ShflSWeightsTensor>({1, 1, s.C, s.R});
    const auto src = random_bytes(size_t{s.R} * s.C, s.R + s.C);
    std::memcpy(in.raw_data(), src.data(), src.size());
    ASSERT_EQ(weights_rearrange_convert2signed_trivially_1x1_transpose(out, in, in, in), 0);
    const auto want = transposed(src, s.R, s.C);
    auto const* got = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0);
    // This relies on make leaving at least 256 bytes of kCanary behind the data. A store that runs
    // on past the last tile changes one of them.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(got[want.size() + i], kCanary) << i;
    // Element addressing of the type agrees: (0, 0, d, o).
    long idx[4] = {0, 0, static_cast<long>(130 % s.C), static_cast<long>(33 % s.R)};
    // Checks against element_addr as well, so a mistake shared by the operator and shuffled_offset
    // would still show. At 32x128 the indices wrap to d = 2 and o = 1, which is input byte 1 * 128
    // + 2 = 130.
    EXPECT_EQ(*static_cast<uint8_t const*>(out.element_addr(4, idx, nullptr)),
              static_cast<uint8_t>(src[(33 % s.R) * s.C + 130 % s.C] - 128));
  }
}

TEST(ConvertTranspose, RaggedOrTooSmallIsRefused) {
  zp_test::LogCapture log(0);
  struct Bad {
    uint32_t R, C, outD, outO;
  };
  // Each case breaks one rule: 40 rows is no multiple of 32, 96 columns is no multiple of 128, and
  // the last input is whole but needs 64 * 128 = 8,192 bytes where the output has 4,096. The first
  // two outputs are large enough, so their refusal can only come from the shape.
  for (Bad b : {Bad{40, 128, 128, 64}, Bad{32, 96, 128, 32}, Bad{64, 128, 128, 32}}) {
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, b.R, b.C});
    auto& out = ts.make<ShflSWeightsTensor>({1, 1, b.outD, b.outO});
    EXPECT_EQ(weights_rearrange_convert2signed_trivially_1x1_transpose(out, in, in, in), 255);
    auto const* got = static_cast<uint8_t const*>(out.raw_data());
    // The output and the guard behind it must be untouched, so a refusal has to come before the
    // first store.
    for (unsigned i = 0; i < out.total_storage_bytes() + 256; ++i) ASSERT_EQ(got[i], kCanary);
  }
  EXPECT_TRUE(log.contains(":ERROR:transposed weights 40x128 are not whole 32x128 blocks\n"));
  EXPECT_TRUE(log.contains(":ERROR:weights output holds 4096 bytes, the conversion writes 8192\n"));
}

TEST(ConvertTransposeGraphs, BothSignaturesThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  const char* base = "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose@";
  struct Sig {
    const char* out;
    const char* in;
  };
  for (Sig s : {Sig{"xsb", "fB"}, Sig{"Xsb", "FB"}}) {
    // The signature names the output tag first and then the inputs, whereas run takes the inputs
    // first and the output last.
    const std::string sig = std::string(base) + s.out + "." + s.in + ".t*2";
    SCOPED_TRACE(sig);
    const uint32_t R = 64, C = 128;
    const auto src = random_bytes(size_t{R} * C, 5);
    OpTensor in{s.in, {1, 1, R, C}, 128, 1.0f, src, true};
    OpTensor t{"s4", {1, 1, 1, 1}, 0, 1.0f, {}, true};
    OpTensor out{s.out, {1, 1, C, R}, 0, 1.0f, {}, false};
    auto r = runner.run(sig, {in, t, t}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The store reads elements in (h, w, d, o) order.
    const auto want = transposed(src, R, C);
    // Undoes the tiling, because the runner returns elements by index and not by storage position:
    // depth is the outer loop and output channel the inner one.
    std::vector<uint8_t> order;
    for (uint32_t d = 0; d < C; ++d)
      for (uint32_t o = 0; o < R; ++o) order.push_back(want[shuffled_offset(R, d, o)]);
    EXPECT_EQ(r.elements, order);
  }
}

}  // namespace
}  // namespace conv_convert_transpose_test

namespace token_k_test {
namespace conv_convert_transpose_test {
namespace {

using ops_int_test::kCanary;

// Token-k activations (1, H, 8, 32): blocks of 2,048 bytes filled at random.
struct TokenK {
  // Owns the input and also the tensors that tests make through t.ts, so this object has to
  // outlive every reference to them.
  ops_int_test::Tensors ts;
  QUint8CroutonTensor* in;
  // A copy of the filled bytes, from which byte() and expected() read. set_rows changes the tensor
  // alone, so after it this copy no longer matches the input.
  std::vector<std::vector<uint8_t>> blocks;
  TokenK(uint32_t H, int32_t z, uint32_t seed) {
    in = &ts.make<QUint8CroutonTensor>({1, H, 8, 32}, z);
    std::mt19937 rng(seed);
    // There is one block per eight rows of H: 24 gives three blocks, six halves and 192 output
    // channels, and 0 gives none. Blocks are reached through the table, so they need not be
    // adjacent in memory.
    for (unsigned i = 0; i < in->blocktab_len(); ++i) {
      blocks.emplace_back(2048);
      for (auto& b : blocks.back()) b = static_cast<uint8_t>(rng());
      std::memcpy(*in->blocktab_at(i), blocks.back().data(), 2048);
    }
  }
  // Byte b of 32-byte row r of half h of block i.
  uint8_t byte(uint32_t i, uint32_t h, uint32_t r, uint32_t b) const { return blocks[i][1024 * h + 32 * r + b]; }
};

// Row r of half h of block i is output channel 32 (2i + h) + r, its bytes the input depth.
int8_t expected(TokenK const& t, int32_t z, std::vector<int32_t> const& m, uint32_t i, uint32_t h, uint32_t r,
                uint32_t b) {
  // At z = 128 the top bit is flipped and the multipliers play no part. Otherwise the multiplier
  // is fixed point with 16 fraction bits, and adding 32768 before the shift rounds halves upwards:
  // z = 100, u = 98 and m = 49152 (0.75) give -1.5, which becomes -1. The product needs 64 bits,
  // as 252 * 2^24 does not fit in 32.
  const uint8_t u = t.byte(i, h, r, b);
  if (z == 128) return static_cast<int8_t>(u ^ 0x80);
  const int64_t v = ((int64_t{u} - z) * m[32 * (2 * i + h) + r] + 32768) >> 16;
  return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

TEST(TokenK, RearrangedAndFlippedOrRequantizedPerRow) {
  for (int32_t z : {128, 100, 3}) {
    for (uint32_t H : {8u, 24u}) {
      SCOPED_TRACE(::testing::Message() << "z " << z << " H " << H);
      TokenK t(H, z, H + static_cast<uint32_t>(z));
      std::mt19937 rng(z);
      std::vector<int32_t> m(8 * H);
      // About a quarter of the multipliers are 2^24, or 256.0, so that a byte differing from z
      // saturates at once. The others stay below 2.0 and exercise the rounding.
      for (auto& x : m) x = rng() % 4 == 0 ? (1 << 24) : static_cast<int32_t>(rng() % 131072);
      auto& out = t.ts.make<ShflSWeightsTensor>({1, 1, 32, 8 * H});
      auto& mult = t.ts.make<QuantInt32Tensor>({1, 1, 1, 8 * H});
      std::memcpy(mult.raw_data(), m.data(), 32 * H);
      // The multipliers are the middle one of the three trailing operands, as the .t.fs.t
      // signature further down shows; here the same tensor also fills the other two places.
      ASSERT_EQ(weights_rearrange_mobilebert_token_k(out, *t.in, mult, mult, mult), 0);
      for (uint32_t i = 0; i < H / 8; ++i)
        for (uint32_t h = 0; h < 2; ++h)
          for (uint32_t r = 0; r < 32; ++r)
            for (uint32_t b = 0; b < 32; ++b) {
              long idx[4] = {0, 0, static_cast<long>(b), static_cast<long>(32 * (2 * i + h) + r)};
              ASSERT_EQ(*static_cast<int8_t const*>(out.element_addr(4, idx, nullptr)),
                        expected(t, z, m, i, h, r, b))
                  << i << " " << h << " " << r << " " << b;
            }
      EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[256 * H], kCanary);
    }
  }
}

TEST(TokenK, NoRowsWriteNothingAndShortOperandsAreRefused) {
  zp_test::LogCapture log(0);
  {
    // An empty input counts as success, unlike the two cases after it, and still leaves the first
    // output byte alone.
    TokenK t(0, 128, 1);
    auto& out = t.ts.make<ShflSWeightsTensor>({1, 1, 32, 32});
    auto& mult = t.ts.make<QuantInt32Tensor>({1, 1, 1, 32});
    ASSERT_EQ(weights_rearrange_mobilebert_token_k(out, *t.in, mult, mult, mult), 0);
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
  }
  {
    TokenK t(16, 128, 1);
    auto& out = t.ts.make<ShflSWeightsTensor>({1, 1, 32, 32});  // 1,024 bytes for 4,096
    auto& mult = t.ts.make<QuantInt32Tensor>({1, 1, 1, 128});
    EXPECT_EQ(weights_rearrange_mobilebert_token_k(out, *t.in, mult, mult, mult), 255);
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
  }
  {
    // The output is large enough here, 32 * 128 = 4,096 bytes, and the offset is not 128, so the
    // multipliers are needed and their count, one short, is what gets refused.
    TokenK t(16, 100, 1);
    auto& out = t.ts.make<ShflSWeightsTensor>({1, 1, 32, 128});
    auto& mult = t.ts.make<QuantInt32Tensor>({1, 1, 1, 127});
    EXPECT_EQ(weights_rearrange_mobilebert_token_k(out, *t.in, mult, mult, mult), 255);
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
    EXPECT_TRUE(log.contains(":ERROR:127 multipliers for 128 rows\n"));
  }
}

// A group of rows (half a block) whose row r has minimum mn[r] and maximum mx[r].
void set_rows(TokenK& t, uint32_t g, std::vector<std::pair<int, int>> const& rows) {
  // Group g is half g % 2 of block g / 2, so group 1 is bytes 1024 to 2047 of block 0. The
  // extremes sit once each at bytes 7 and 20, with the midpoint elsewhere, so a scan that skips
  // part of the row misses them. The row list repeats over the 32 rows and must not be empty,
  // because its size is a divisor.
  auto* half = static_cast<uint8_t*>(*t.in->blocktab_at(g / 2)) + 1024 * (g % 2);
  for (uint32_t r = 0; r < 32; ++r) {
    const auto [mn, mx] = rows[r % rows.size()];
    for (uint32_t b = 0; b < 32; ++b) half[32 * r + b] = static_cast<uint8_t>(b == 7 ? mn : b == 20 ? mx : (mn + mx) / 2);
  }
}

// Scales are compared by bit pattern, so a difference in the last mantissa bit fails.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(TokenKScale, TheRowScalesByOffset) {
  struct Row {
    int32_t z;
    int mn, mx;
    uint32_t want;
  };
  // The expected words show which side counts at each offset. At z = 111 the minimum decides: 26
  // gives (155 - 26) / 128 = 129/128 and 27 gives 1.0, even with a maximum of 255. At z = 155 the
  // maximum decides: 238 gives 127/127, and 247 gives 136/127, expected as 2193/2048. The other
  // offsets take the larger of (z - mn) / 128 and (mx - z) / 127, such as 200/128 = 0x3FC80000. No
  // scale falls below 1.0.
  const Row rows[] = {
      {111, 26, 255, 0x3F810000},  {111, 0, 100, 0x3F9B0000},   {111, 27, 255, 0x3F800000},
      {155, 0, 238, 0x3F800000},   {155, 200, 239, 0x3F810000}, {155, 0, 247, 0x3F891000},
      {155, 0, 255, 0x3F912000},   {100, 0, 200, 0x3F800000},   {200, 0, 210, 0x3FC80000},
      {0, 0, 255, 0x40008000},     {10, 10, 210, 0x3FC99000},   {128, 1, 255, 0x3F800000},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(::testing::Message() << "z " << r.z << " mn " << r.mn << " mx " << r.mx);
    TokenK t(8, r.z, 1);
    // Group 0 keeps its random bytes and group 1 gets the tested row 32 times, so output 32 + 5
    // shows both that groups are kept apart and that a row in mid-group is right.
    set_rows(t, 1, {{r.mn, r.mx}});
    auto& out = t.ts.make<PlainFloatTensor>({1, 1, 1, 64});
    ASSERT_EQ(conv_scale_from_mobilebert_token_k(out, *t.in, trisk::OsS(1)), 0);
    EXPECT_EQ(bits(static_cast<float const*>(out.raw_data())[32 + 5]), r.want);
  }
}

TEST(TokenKScale, SlicesTogetherEqualOneSlice) {
  // Ten groups do not divide evenly by 3 or 4, so the slices get unequal shares. The slice
  // argument carries the index in its upper half and the count in the low 16 bits; OsS(1) is slice
  // 0 of 1.
  TokenK t(40, 90, 3);  // 10 groups
  auto& one = t.ts.make<PlainFloatTensor>({1, 1, 1, 320});
  ASSERT_EQ(conv_scale_from_mobilebert_token_k(one, *t.in, trisk::OsS(1)), 0);
  auto const* want = static_cast<uint8_t const*>(one.raw_data());
  for (uint32_t n = 2; n <= 4; ++n) {
    auto& out = t.ts.make<PlainFloatTensor>({1, 1, 1, 320});
    std::vector<std::thread> th;
    // Statuses start at 1, so a slice that never stores its result fails the check after the
    // joins.
    std::vector<GraphStatus> st(n, 1);
    for (uint32_t k = 0; k < n; ++k)
      th.emplace_back([&, k] { st[k] = conv_scale_from_mobilebert_token_k(out, *t.in, trisk::OsS((k << 16) | n)); });
    for (auto& x : th) x.join();
    for (auto s : st) EXPECT_EQ(s, 0);
    EXPECT_EQ(std::memcmp(out.raw_data(), want, 1280), 0) << n;
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[1280], kCanary);
  }
}

TEST(TokenKScale, FinalizeMarksAllOnes) {
  ops_int_test::Tensors ts;
  struct Case {
    uint32_t D;
    bool ones;
  };
  // Covers two whole groups, one group with a rest of 8, less than one group, and a single value
  // that is not 1.0.
  for (Case c : {Case{64, true}, Case{40, true}, Case{20, true}, Case{64, false}}) {
    auto& in = ts.make<PlainFloatTensor>({1, 1, 1, c.D});
    auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 64});
    auto* s = static_cast<float*>(in.raw_data());
    for (uint32_t i = 0; i < c.D; ++i) s[i] = 1.0f;
    if (!c.ones) s[33] = 0.5f;
    ASSERT_EQ(conv_scale_from_mobilebert_token_k_finalize(out, in), 0);
    auto const* o = static_cast<float const*>(out.raw_data());
    // Just whole groups of 32 are copied: 40 inputs give 32 outputs and 20 give none. The first
    // word is written even then, which is why the canary check below starts at byte 4 for 20
    // inputs and at byte 128 for 40.
    const uint32_t n = c.D / 32 * 32;
    EXPECT_EQ(bits(o[0]), c.ones ? 0x3F7FFFFFu : 0x3F800000u);
    for (uint32_t i = 1; i < n; ++i) EXPECT_EQ(o[i], s[i]);
    if (n < 64) {
      EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[4 * (n > 0 ? n : 1)], kCanary);
    }
  }
}

TEST(TokenKGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  const uint32_t H = 16;
  std::mt19937 rng(11);
  std::vector<uint8_t> elements(H * 8 * 32);
  for (auto& b : elements) b = static_cast<uint8_t>(rng());
  // The operator works on rows of blocks, so the expectation needs the elements in block order
  // too.
  const auto blocks = ops_int_test::crouton_blocks("cB", {1, H, 8, 32}, elements);
  std::vector<int32_t> m(128);
  for (auto& x : m) x = static_cast<int32_t>(rng() % 100000);
  const char* base = "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@";
  struct Sig {
    const char *out, *in;
  };
  for (Sig s : {Sig{"xsb", "cB"}, Sig{"xsb", "CB"}, Sig{"Xsb", "CB"}}) {
    const std::string sig = std::string(base) + s.out + "." + s.in + ".t.fs.t";
    SCOPED_TRACE(sig);
    OpTensor in{s.in, {1, H, 8, 32}, 77, 1.0f, elements, true};
    OpTensor t{"s4", {1, 1, 1, 1}, 0, 1.0f, {}, true};
    OpTensor mult{"fs", {1, 1, 1, 128}, 0, 1.0f, ops_int_test::bytes_of(m), true};
    OpTensor out{s.out, {1, 1, 32, 8 * H}, 0, 1.0f, {}, false};
    auto r = runner.run(sig, {in, t, mult, t}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint8_t> want;
    for (uint32_t d = 0; d < 32; ++d)
      for (uint32_t o = 0; o < 8 * H; ++o) {
        // Output channel o is row o % 32 of half o / 32: channel 101 is row 5 of half 3, which
        // starts at byte 2048 + 1024 + 160.
        const uint32_t g = o / 32, row = o % 32;
        const uint8_t u = blocks[2048 * (g / 2) + 1024 * (g % 2) + 32 * row + d];
        int64_t v = ((int64_t{u} - 77) * m[o] + 32768) >> 16;
        want.push_back(static_cast<uint8_t>(v < -128 ? -128 : v > 127 ? 127 : v));
      }
    EXPECT_EQ(r.elements, want);
  }
  for (const char* tag : {"cB", "CB"}) {
    const std::string sig = std::string("ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k@ff.") + tag;
    SCOPED_TRACE(sig);
    OpTensor in{tag, {1, H, 8, 32}, 111, 1.0f, elements, true};
    OpTensor out{"ff", {1, 1, 1, 8 * H}, 0, 1.0f, {}, false};
    auto r = runner.run(sig, {in}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<float> want(8 * H);
    for (uint32_t row = 0; row < 8 * H; ++row) {
      int mn = 255;
      for (uint32_t b = 0; b < 32; ++b) mn = std::min<int>(mn, blocks[1024 * (row / 32) + 32 * (row % 32) + b]);
      // At offset 111 the row maximum is ignored. A minimum of 26 gives 129/128; from 27 upwards
      // the quotient would be 1.0 or less, so 1.0 is used.
      want[row] = mn <= 26 ? (155.0f - static_cast<float>(mn)) / 128.0f : 1.0f;
    }
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(want));
  }
  {
    std::vector<float> ones(64, 1.0f);
    OpTensor in{"ff", {1, 1, 1, 64}, 0, 1.0f, ops_int_test::bytes_of(ones), true};
    OpTensor out{"ff", {1, 1, 1, 64}, 0, 1.0f, {}, false};
    auto r = runner.run("ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k.finalize@ff*2", {in}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The float just below 1.0 in the first place marks a vector of ones; the other values stay as
    // they were.
    ones[0] = std::bit_cast<float>(0x3F7FFFFFu);
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(ones));
  }
}

}  // namespace
}  // namespace conv_convert_transpose_test
}  // namespace token_k_test
