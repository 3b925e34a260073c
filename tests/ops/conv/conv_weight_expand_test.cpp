// Vector- and block-quantized weight expansion and group-convolution packing
// against independent models: the full vector-quantization round trip through
// the encoders (both layouts, 1-4 slices), the block products with their
// saturation and the reference's wrap, the optimized and reference block
// expansions agreeing where the products fit, the group packing by lanes,
// the refusals, and the signatures through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_special_encodings.h"
#include "ops/conv_prep/conv_weights.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace weight_expand_test {
namespace conv_weight_expand_test {
namespace {

using ops_int_test::kCanary;

// Views the storage as bytes whatever the element type is, so 16-bit tensors can be compared byte
// for byte as well.
template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

// Builds an operator's parameter operand, a 1x1x1xN tensor of 32-bit words. The values are copied
// into a tensor made by ts, so a temporary vector may be passed.
Int32Tensor& words(ops_int_test::Tensors& ts, std::vector<int32_t> const& v) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())});
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

// Run f(slice word) on n concurrent slices.
template <class F>
void on_slices(uint32_t n, F f) {
  std::vector<std::thread> th;
  // The status starts at 1, so only a slice that really returned 0 passes. Each thread writes its
  // own entry, and the entries are read after the joins, so no lock is needed.
  std::vector<GraphStatus> st(n, 1);
  // The slice word has the index in the upper half and the count in the lower: slice 1 of 3 is
  // 0x10003. The plain value 1 used elsewhere is therefore slice 0 of 1.
  for (uint32_t k = 0; k < n; ++k) th.emplace_back([&, k] { st[k] = f(trisk::OsS((k << 16) | n)); });
  for (auto& t : th) t.join();
  for (auto s : st) EXPECT_EQ(s, 0);
}

// Byte offset of the 32x32 chunk that starts at (i0, o0), both multiples of 32. For 64x64, chunk
// (32, 0) is at 2048 shuffled but at 1024 packed, since packed storage finishes one output group
// before the next.
size_t chunk_offset(bool shuffled, uint32_t D, uint32_t O, uint32_t i0, uint32_t o0) {
  return shuffled ? (size_t{i0 / 32} * (O / 32) + o0 / 32) * 1024 : size_t{o0} * D + 32 * i0;
}

// Weights whose groups use at most `distinct` pairs each.
std::vector<uint8_t> vq_weights(bool shuffled, uint32_t D, uint32_t O, uint32_t gd, uint32_t go, unsigned distinct,
                                uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> w(size_t{D} * O);
  for (uint32_t i0 = 0; i0 < D; i0 += 32)
    for (uint32_t o0 = 0; o0 < O; o0 += 32) {
      const size_t at = chunk_offset(shuffled, D, O, i0, o0);
      // Numbers the group of this chunk. The number enters each pair below, so groups use
      // different values and an expansion that reads another group's codebook gives wrong bytes.
      const uint32_t g = (i0 / gd) * 131 + o0 / go;
      for (unsigned k = 0; k < 512; ++k) {
        // The multiplier is odd, so different draws stay different in the low 16 bits, and a group
        // gets at most distinct values. Adding the group's number shifts them without merging any.
        const uint16_t v = static_cast<uint16_t>((rng() % distinct) * 2654435761u + g * 40503u);
        w[at + 2 * k] = static_cast<uint8_t>(v);
        w[at + 2 * k + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  return w;
}

// Encode with the reference encoders, then expand on n slices.
template <class W, class Wt>
void expect_vq_round_trip(uint32_t D, uint32_t O, uint32_t gd, uint32_t go, unsigned distinct, uint32_t slices) {
  // The layout is read from the tensor type, so the raw bytes made by vq_weights follow the same
  // chunk order as the tensors they are copied into.
  constexpr bool shuffled = std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>;
  SCOPED_TRACE(::testing::Message() << (shuffled ? "shuffled " : "packed ") << D << "x" << O << " groups " << gd
                                    << "," << go << " distinct " << distinct << " slices " << slices);
  ops_int_test::Tensors ts;
  const auto w = vq_weights(shuffled, D, O, gd, go, distinct, D * 7 + O + distinct);
  // Group counts round up, and there is one codebook per pair of input and output group: 64x128
  // with groups of 64 by 64 gives 1 * 2 = 2.
  const uint32_t n_dg = (D + gd - 1) / gd, n_og = (O + go - 1) / go, G = n_dg * n_og;
  auto& weights = ts.make<W>({1, 1, D, O});
  std::memcpy(weights.raw_data(), w.data(), w.size());
  auto& groups = words(ts, {static_cast<int32_t>(go), static_cast<int32_t>(gd)});
  // The raw codebook has 65 words a group, the shuffled one made from it has 64. The steps must
  // run in this order, since quantizing needs the raw book and the expansion takes the shuffled
  // one.
  auto& cb = ts.make<QuantUint16Tensor>({1, 1, 1, 65 * G});
  ASSERT_EQ(gen_codebook_ref(cb, weights, groups), 0);
  auto& idx = ts.make<W>({1, 1, D, O});
  ASSERT_EQ(vector_quantize_ref(idx, weights, cb, groups), 0);
  auto& shuf = ts.make<QuantUint16Tensor>({1, 1, G, 64});
  ASSERT_EQ(shuffle_codebook_ref(shuf, cb), 0);
  auto& packed = ts.make<W>({1, 1, D, O});
  ASSERT_EQ(compress_vector_quant_vals_ref(packed, idx), 0);
  // On chip for the expansion.
  auto& pk_tcm = ts.make<Wt>({1, 1, D, O});
  std::memcpy(pk_tcm.raw_data(), packed.raw_data(), w.size());
  auto& cb_tcm = ts.make<QuantUint16Tensor_TCM>({1, 1, G, 64});
  std::memcpy(cb_tcm.raw_data(), shuf.raw_data(), 128 * G);
  // The output side comes first in both pairs: group sizes go and gd, then group counts n_og and
  // n_dg. Swapped values would go unnoticed only where both sides are equal.
  auto& params = words(ts, {static_cast<int32_t>(go), static_cast<int32_t>(gd), static_cast<int32_t>(n_og),
                            static_cast<int32_t>(n_dg)});
  auto& out = ts.make<Wt>({1, 1, D, O});
  // The slices share one output and run at the same time, so together they have to cover it and
  // none may rely on another having finished.
  on_slices(slices, [&](trisk::OsS s) {
    return expand_vector_quant_to_pc_int8_weights_sarn(out, pk_tcm, cb_tcm, params, s);
  });
  // No case has more than 64 distinct pairs in a group, so the codebook can hold them all and the
  // round trip must be exact. The byte right behind the weights shows a write past the end.
  EXPECT_EQ(std::memcmp(out.raw_data(), w.data(), w.size()), 0);
  EXPECT_EQ(bytes(out)[w.size()], kCanary);
}

TEST(VectorQuantExpansion, RoundTripsThroughTheEncodersOnSlices) {
  struct G {
    uint32_t D, O, gd, go;
    unsigned distinct;
  };
  // The cases vary the group shape: 64 input channels a group, all 96 outputs in one group, and 64
  // by 64. The last has just 2 groups, so it also runs with more slices than groups.
  for (G g : {G{64, 64, 32, 32, 64}, G{128, 64, 64, 32, 50}, G{96, 96, 32, 96, 64}, G{64, 128, 64, 64, 9}}) {
    for (uint32_t slices : {1u, 2u, 3u, 4u}) {
      expect_vq_round_trip<PkSWeightsTensor, PkSWeightsTensor_TCM>(g.D, g.O, g.gd, g.go, g.distinct, slices);
      expect_vq_round_trip<ShflSWeightsTensor, ShflSWeightsTensor_TCM>(g.D, g.O, g.gd, g.go, g.distinct, slices);
    }
  }
}

TEST(VectorQuantExpansion, IndexZeroAndThirtyTwoAndTheRefusals) {
  ops_int_test::Tensors ts;
  auto& in = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  // 384 bytes for the 512 pairs of a 32x32 chunk are 6 bits an index, enough for 64 entries.
  // Zeroed, they make pairs read entry 0 unless changed below.
  std::memset(in.raw_data(), 0, 384);
  in.raw_data();
  // Index 32 at pair 1: x0[1] = 32.
  bytes(in)[1] = 32;
  auto& cb = ts.make<QuantUint16Tensor_TCM>({1, 1, 1, 64});
  auto* e = static_cast<uint16_t*>(cb.raw_data());
  // The entry's position is part of its value, so an output word tells which stored entry was
  // read.
  for (unsigned k = 0; k < 64; ++k) e[k] = static_cast<uint16_t>(0x1100 + k);
  auto& params = words(ts, {32, 32, 1, 1});
  auto& out = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  ASSERT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(out, in, cb, params, trisk::OsS(1)), 0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  EXPECT_EQ(o[0], 0x1100);   // position 0
  EXPECT_EQ(o[64], 0x1101);  // I[64] = x0[1]: logical entry 32 at position 1
  EXPECT_EQ(o[511], 0x1100);
  // An empty share writes nothing; zero group sizes and short tensors are refused.
  auto& o2 = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  // Slice 1 of 2 finds no work because there is a single group. It still reports success.
  ASSERT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(o2, in, cb, params, trisk::OsS((1u << 16) | 2u)), 0);
  EXPECT_EQ(bytes(o2)[0], kCanary);
  zp_test::LogCapture log(0);
  // Zero divides evenly by 32, so a plain multiple test would let it through. The expected message
  // shows that it is refused along with real non-multiples.
  auto& zero = words(ts, {0, 32, 1, 1});
  EXPECT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(o2, in, cb, zero, trisk::OsS(1)), 255);
  auto& two = words(ts, {32, 32, 2, 1});  // two output groups need 64 output channels
  EXPECT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(o2, in, cb, two, trisk::OsS(1)), 255);
  // This one look covers the three calls before it: the empty slice and both refusals must have
  // left the output as it was.
  EXPECT_EQ(bytes(o2)[0], kCanary);
  EXPECT_TRUE(log.contains(":ERROR:group sizes 0, 32 are not multiples of 32\n"));
}

// Clamps to the range of a signed byte: 255 * -8 = -2040 becomes -128 and 255 * 7 = 1785 becomes
// 127.
int sat8(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
// Moves the low 4 bits to the top and shifts back with the sign, so 0xD reads -3 and 0x8 reads -8.
// Higher bits fall off, which lets callers pass a whole byte for its low half and x >> 4 for the
// other.
int nib(unsigned x) { return static_cast<int>(x << 28) >> 28; }

// Block products of the row walk: row r's multiplier for lane L is m[32 r + L/4].
std::vector<uint8_t> bq_rows_model(std::vector<uint8_t> const& in, std::vector<uint8_t> const& m, uint32_t rows,
                                   uint32_t B) {
  // A row takes 16 * B bytes in and gives 32 * B out. Input vector k of 128 bytes feeds output
  // vectors 2k, from the low halves, and 2k + 1, from the high halves; B = 16 turns 2 vectors into
  // 4.
  std::vector<uint8_t> out(size_t{rows} * 32 * B);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t k = 0; k < B / 8; ++k)
      for (unsigned L = 0; L < 128; ++L) {
        const uint8_t x = in[(size_t{r} * (B / 8) + k) * 128 + L];
        // The multiplier is unsigned, 0 to 255, while the weight is signed. Four neighbouring
        // bytes share one multiplier, so lanes 4 to 7 use the second of the row's 32.
        const int mm = m[32 * r + L / 4];
        out[(size_t{r} * (B / 4) + 2 * k) * 128 + L] = static_cast<uint8_t>(sat8(mm * nib(x)));
        out[(size_t{r} * (B / 4) + 2 * k + 1) * 128 + L] = static_cast<uint8_t>(sat8(mm * nib(x >> 4)));
      }
  return out;
}

// The same size and seed give the same bytes, so the model and the operator see equal data and a
// failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(BlockQuantExpansion, RowWalksSaturateAndDivideByRows) {
  struct C {
    bool shuffled;
    uint32_t O, E, B;
  };
  for (C c : {C{false, 64, 2, 32}, C{false, 40, 3, 16}, C{true, 64, 4, 16}, C{true, 96, 2, 32}}) {
    SCOPED_TRACE(::testing::Message() << c.shuffled << " O " << c.O << " E " << c.E << " B " << c.B);
    // Channels are counted in whole groups of 32: O = 40 with E = 3 gives 3 * 2 = 6 rows, and D =
    // 3 * 16 = 48.
    const uint32_t rows = c.E * ((c.O + 31) / 32), D = c.E * c.B;
    const auto in = random_bytes(size_t{rows} * 16 * c.B, c.O + c.B);
    const auto m = random_bytes(32 * rows, c.E);
    const auto want = bq_rows_model(in, m, rows, c.B);
    for (uint32_t slices : {1u, 2u, 3u}) {
      ops_int_test::Tensors ts;
      // These calls use only the first and last word, the number of blocks and the block size; the
      // two words between are left 0.
      auto& params = words(ts, {static_cast<int32_t>(c.E), 0, 0, static_cast<int32_t>(c.B)});
      auto& mt = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 32 * rows});
      std::memcpy(mt.raw_data(), m.data(), m.size());
      // One expected result serves both layouts, because the walk follows the storage from start
      // to end and the logical order of the channels does not matter to it.
      auto run = [&](auto& out, auto& w) {
        // The 4-bit input is half as large as the tensor it sits in, which has one byte for each
        // weight, so only the first half of its storage is set.
        std::memcpy(w.raw_data(), in.data(), in.size());
        on_slices(slices, [&](trisk::OsS s) { return expand_block_quant_to_pc_int8_weights_sarn(out, w, mt, params, s); });
        EXPECT_EQ(std::memcmp(out.raw_data(), want.data(), want.size()), 0);
        EXPECT_EQ(bytes(out)[want.size()], kCanary);
      };
      // The tensor is made with the rounded channel count: for O = 40 it has 64 channels, which
      // gives the rows of the second group room.
      const uint32_t O32 = (c.O + 31) / 32 * 32;
      if (c.shuffled) {
        auto& out = ts.make<ShflSWeightsTensor_TCM>({1, 1, D, O32});
        auto& w = ts.make<ShflSWeightsTensor_TCM>({1, 1, D, O32});
        run(out, w);
      } else {
        auto& out = ts.make<PkSWeightsTensor_TCM>({1, 1, D, O32});  // whole groups of 32 are written
        auto& w = ts.make<PkSWeightsTensor_TCM>({1, 1, D, O32});
        run(out, w);
      }
    }
  }
  // Saturated and exact products.
  EXPECT_EQ(sat8(255 * -8), -128);
  ops_int_test::Tensors ts;
  auto& w = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  std::memset(w.raw_data(), 0, 2048);
  bytes(w)[0] = 0x78;   // low -8, high 7
  bytes(w)[4] = 0x0D;   // low -3 for channel 1
  auto& m = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 32});
  std::memset(m.raw_data(), 255, 32);
  // Byte 4 lies in lane 4 / 4 = 1 and so uses this multiplier: -3 * 16 = -48, a product that needs
  // no clamping. Byte 0 keeps 255 and overflows both ways.
  bytes(m)[1] = 16;
  auto& params = words(ts, {1, 0, 0, 32});
  auto& out = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  // The packed walk is not divided: slice 1 of 2 writes nothing, slice 0 all.
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights_sarn(out, w, m, params, trisk::OsS((1u << 16) | 2u)), 0);
  EXPECT_EQ(bytes(out)[0], kCanary);
  // The word 2 is slice 0 of 2. It runs after slice 1 so that the canary could first prove that
  // slice 1 wrote nothing.
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights_sarn(out, w, m, params, trisk::OsS(2)), 0);
  EXPECT_EQ(static_cast<int8_t>(bytes(out)[0]), -128);
  // The high half of input byte 0 lands one vector further on, at byte 128, where 7 * 255 is
  // clamped to 127.
  EXPECT_EQ(static_cast<int8_t>(bytes(out)[128]), 127);
  EXPECT_EQ(static_cast<int8_t>(bytes(out)[4]), -48);
}

// 32,768 rows and more: a 16-bit row count would read as negative and write nothing.
TEST(BlockQuantExpansion, PackedRowCountsBeyondSixteenBits) {
  // One more than 32768 rows, so a signed 16-bit counter could not hold the number. The small
  // block size keeps a row at 32 * 8 = 256 bytes and the tensors to about 8 MB.
  const uint32_t E = 32769, B = 8, rows = E;  // one 32-channel output group
  ops_int_test::Tensors ts;
  auto& w = ts.make<PkSWeightsTensor_TCM>({1, 1, E * B, 32});
  auto& m = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 32 * rows});
  std::memset(w.raw_data(), 0x21, size_t{rows} * 16 * B);  // nibbles 1 and 2
  std::memset(m.raw_data(), 3, 32 * rows);
  auto& params = words(ts, {static_cast<int32_t>(E), 0, 0, static_cast<int32_t>(B)});
  auto& out = ts.make<PkSWeightsTensor_TCM>({1, 1, E * B, 32});
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights_sarn(out, w, m, params, trisk::OsS(1)), 0);
  // Start of the last row, 32768 * 256 = 8388608. Its two vectors must hold 3 * 1 = 3 and 3 * 2 =
  // 6, which proves that the walk reached the end, and the canary that it stopped there.
  const size_t last = (size_t{rows} - 1) * 32 * B;
  EXPECT_EQ(bytes(out)[0], 3);
  EXPECT_EQ(bytes(out)[last], 3);
  EXPECT_EQ(bytes(out)[last + 128], 6);
  EXPECT_EQ(bytes(out)[size_t{rows} * 32 * B], kCanary);
}

// With B = 64 a block spans two chunks of 32 input channels, so the plain row walk of
// bq_rows_model no longer describes the result and the model here goes tile by tile.
TEST(BlockQuantExpansion, ShuffledBlocksOfManyChunksByTile) {
  const uint32_t O = 64, E = 2, B = 64, D = E * B;
  const auto in = random_bytes(size_t{E} * O * B / 2, 5);
  const auto m = random_bytes(size_t{E} * O, 6);
  std::vector<uint8_t> want(size_t{E} * O * B);
  for (uint32_t r = 0; r < E; ++r)
    for (uint32_t g = 0; g < O / 32; ++g)
      for (uint32_t c = 0; c < B / 32; ++c) {
        // Tiles run over the input chunks first and the output groups inside them: r = 1, c = 0, g
        // = 1 is tile (2 + 0) * 2 + 1 = 5. A tile is 512 bytes of 4-bit input and 1024 bytes of
        // output.
        const size_t tile = (size_t{r} * (B / 32) + c) * (O / 32) + g;
        for (uint32_t k = 0; k < 4; ++k)
          for (unsigned L = 0; L < 128; ++L) {
            const uint8_t x = in[tile * 512 + 128 * k + L];
            // The chunk c is not part of the index, because both chunks of a block share their
            // multipliers: r = 1 with g = 1 uses entries 96 to 127 for each of them.
            const int mm = m[size_t{r} * O + 32 * g + L / 4];
            want[tile * 1024 + 128 * (2 * k) + L] = static_cast<uint8_t>(sat8(mm * nib(x)));
            want[tile * 1024 + 128 * (2 * k + 1) + L] = static_cast<uint8_t>(sat8(mm * nib(x >> 4)));
          }
      }
  for (uint32_t slices : {1u, 2u}) {
    ops_int_test::Tensors ts;
    auto& w = ts.make<ShflSWeightsTensor_TCM>({1, 1, D, O});
    std::memcpy(w.raw_data(), in.data(), in.size());
    auto& mt = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, E * O});
    std::memcpy(mt.raw_data(), m.data(), m.size());
    auto& params = words(ts, {static_cast<int32_t>(E), 0, 0, static_cast<int32_t>(B)});
    auto& out = ts.make<ShflSWeightsTensor_TCM>({1, 1, D, O});
    on_slices(slices, [&](trisk::OsS s) { return expand_block_quant_to_pc_int8_weights_sarn(out, w, mt, params, s); });
    EXPECT_EQ(std::memcmp(out.raw_data(), want.data(), want.size()), 0);
  }
  // Output channels not a multiple of 32, and short multipliers, are refused.
  zp_test::LogCapture log(0);
  ops_int_test::Tensors ts;
  auto& w = ts.make<ShflSWeightsTensor_TCM>({1, 1, 64, 40});
  auto& mt = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 128});
  auto& params = words(ts, {1, 0, 0, 64});
  auto& out = ts.make<ShflSWeightsTensor_TCM>({1, 1, 64, 40});
  EXPECT_EQ(expand_block_quant_to_pc_int8_weights_sarn(out, w, mt, params, trisk::OsS(1)), 255);
  EXPECT_TRUE(log.contains(":ERROR:block size 64 with 40 output channels is not one the expansion handles\n"));
  // Nine blocks of 32 output channels call for 9 * 32 = 288 multipliers, and mt has 128.
  auto& p2 = words(ts, {9, 0, 0, 32});
  auto& o2 = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  auto& w2 = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
  EXPECT_EQ(expand_block_quant_to_pc_int8_weights_sarn(o2, w2, mt, p2, trisk::OsS(1)), 255);
  EXPECT_EQ(bytes(o2)[0], kCanary);
  // A block size of 0 has to be turned down with the same status as the other bad parameters.
  auto& zero = words(ts, {1, 0, 0, 0});
  EXPECT_EQ(expand_block_quant_to_pc_int8_weights_sarn(o2, w2, mt, zero, trisk::OsS(1)), 255);
}

TEST(BlockQuantReference, LowByteOfTheProductAndAgreementWithTheOptimizedOp) {
  // 0x0C reads -4; times 100 is -400, stored as 0x70.
  ops_int_test::Tensors ts;
  // The two input channels form one block of 2, so a single row of 3 multipliers covers them. The
  // product's low byte is kept: -400 + 512 = 112, which is 0x70, where the optimized operator
  // would clamp to -128.
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 2, 3});
  std::memset(in.raw_data(), 0x0C, 6);
  auto& m = ts.make<QuantUint8Tensor>({1, 1, 1, 3});
  std::memset(m.raw_data(), 100, 3);
  auto& params = words(ts, {0, 0, 0, 2});
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 2, 3});
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights(out, in, m, params), 0);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(bytes(out)[i], 0x70);
  EXPECT_EQ(bytes(out)[6], kCanary);

  // Packed 1x1, D = E B: the reference over one 4-bit value per element and
  // the optimized op over 4-bit rows give the same bytes where m w fits.
  const uint32_t E = 2, B = 32, D = E * B, O = 64;
  std::mt19937 rng(3);
  std::vector<int> w(size_t{D} * O), s(size_t{E} * O);
  for (auto& x : w) x = static_cast<int>(rng() % 16) - 8;
  // Multipliers stay within 0 to 15 and weights within -8 to 7, so the products lie between -120
  // and 105 and fit a signed byte.
  for (auto& x : s) x = static_cast<int>(rng() % 16);
  // The reference input is made with offset 3 and each weight is stored as its value plus 3, so
  // the comparison also checks that the reference takes the offset away again.
  auto& ref_in = ts.make<PkSWeightsTensor>({1, 1, D, O}, 3);
  auto& ref_m = ts.make<QuantUint8Tensor>({1, 1, E, O});
  auto& ref_out = ts.make<PkSWeightsTensor>({1, 1, D, O}, 0);
  auto& opt_in = ts.make<PkSWeightsTensor_TCM>({1, 1, D, O});
  auto& opt_m = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, E * O});
  auto& opt_out = ts.make<PkSWeightsTensor_TCM>({1, 1, D, O});
  // Two weights share a byte and are merged with OR below, so the bytes must start at zero.
  std::memset(opt_in.raw_data(), 0, D * O / 2);
  for (uint32_t d = 0; d < D; ++d)
    for (uint32_t o = 0; o < O; ++o) {
      long idx[4] = {0, 0, static_cast<long>(d), static_cast<long>(o)};
      // Takes the weight's storage position from the reference tensor, so the test needs no layout
      // formula of its own to place the same weight in the 4-bit input.
      const size_t at = static_cast<uint8_t*>(ref_in.element_addr(4, idx, nullptr)) - bytes(ref_in);
      *static_cast<uint8_t*>(ref_in.element_addr(4, idx, nullptr)) = static_cast<uint8_t>((w[d * O + o] + 3) & 0xFF);
      // The optimized input: output vector V = at / 128 comes from nibble V % 2 of vector V / 2.
      const size_t V = at / 128, L = at % 128;
      // At storage byte 300 V is 2 and L is 44, so the weight goes to the low half of byte 128 +
      // 44 = 172. An odd V would use the high half.
      bytes(opt_in)[(V / 2) * 128 + L] |= static_cast<uint8_t>((w[d * O + o] & 15) << (V % 2 ? 4 : 0));
    }
  for (uint32_t e = 0; e < E; ++e)
    for (uint32_t o = 0; o < O; ++o) {
      bytes(ref_m)[e * O + o] = static_cast<uint8_t>(s[e * O + o]);
      // The optimized operator wants its multipliers in the order of the packed rows, with the
      // output group outermost: e = 0, o = 40 goes to (1 * 2 + 0) * 32 + 8 = 72, while the
      // reference keeps it at 40.
      bytes(opt_m)[((o / 32) * E + e) * 32 + o % 32] = static_cast<uint8_t>(s[e * O + o]);
    }
  auto& p = words(ts, {static_cast<int32_t>(E), 0, 0, static_cast<int32_t>(B)});
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights(ref_out, ref_in, ref_m, p), 0);
  ASSERT_EQ(expand_block_quant_to_pc_int8_weights_sarn(opt_out, opt_in, opt_m, p, trisk::OsS(1)), 0);
  size_t fit = 0;
  for (uint32_t d = 0; d < D; ++d)
    for (uint32_t o = 0; o < O; ++o) {
      long idx[4] = {0, 0, static_cast<long>(d), static_cast<long>(o)};
      const int prod = s[(d / B) * O + o] * w[d * O + o];
      const uint8_t r = *static_cast<uint8_t*>(ref_out.element_addr(4, idx, nullptr));
      const uint8_t q = *static_cast<uint8_t*>(opt_out.element_addr(4, idx, nullptr));
      // The reference must give the low byte of the product. The optimized result is then compared
      // with it wherever the product is within -128 to 127.
      EXPECT_EQ(r, static_cast<uint8_t>(prod));
      if (prod >= -128 && prod <= 127) {
        ++fit;
        ASSERT_EQ(q, r) << d << " " << o;
      } else {
        ASSERT_EQ(static_cast<int8_t>(q), prod < 0 ? -128 : 127);
      }
    }
  EXPECT_GT(fit, D * O / 2);
  // Multipliers that do not cover the blocks are refused.
  zp_test::LogCapture log(0);
  // D / B is 2 blocks here, and this tensor has multipliers for one.
  auto& small_m = ts.make<QuantUint8Tensor>({1, 1, 1, O});
  EXPECT_EQ(expand_block_quant_to_pc_int8_weights(ref_out, ref_in, small_m, p), 255);
}

// Group packing: output row (p, j) holds, in the lanes of group k of input
// block j, the source row p/4 + k s of its tap (s the row step); a tap's rows
// end after the last row its groups used.
template <class Out, class In>
void expect_group_packing(uint32_t g, uint32_t m, uint32_t W, uint32_t I, uint32_t O) {
  SCOPED_TRACE(::testing::Message() << "g " << g << " m " << m << " W " << W << " I " << I << " O " << O);
  ops_int_test::Tensors ts;
  auto& src = ts.make<In>({1, W, I, O});
  const uint32_t n = src.total_storage_bytes();
  const auto sb = random_bytes(n, g + W + I);
  std::memcpy(src.raw_data(), sb.data(), n);
  // A packed row is 128 bytes, and there are g / 4 rows for each input block, tap and output
  // block: g = 8, W = 3, I = 64, O = 32 gives 2 * 2 * 3 * 1 = 12.
  const uint32_t blocks_in = (I + 31) / 32, rows = g / 4 * blocks_in * W * (O / 32);
  auto& out = ts.make<Out>({1, 1, 1, 128 * rows / Out::element_size});
  // The group size is passed from bit 8 upwards of its word; the low byte is left 0.
  auto& gw = words(ts, {static_cast<int32_t>(g << 8)});
  auto& mw = words(ts, {static_cast<int32_t>(m)});
  ASSERT_EQ(pack_to_grpconvweights(out, src, gw, mw), 0);
  // The step between two groups' source rows is g / 4 when groups follow each other directly, and
  // twice that otherwise. For g = 8 it is 2 or 4; m = 1 takes the short step up to W = 4.
  const uint32_t s = (m == 0 || (m == 1 && W <= 4)) ? g / 4 : g / 2;
  // With g = 8 and I = 32 a tap spans 1 + 3 * 2 + 1 = 8 rows at the short step and 1 + 3 * 4 + 1 =
  // 14 at the long one. The next tap starts right there, so an error here shifts the taps after
  // it.
  const uint32_t tap_rows = (g / 4 - 1) + (I / g - 1) * s + 1;
  uint32_t row = 0;
  for (uint32_t ob = 0; ob < O / 32; ++ob)
    for (uint32_t t = 0; t < W; ++t)
      for (uint32_t p = 0; p < g; p += 4)
        for (uint32_t j = 0; j < blocks_in; ++j, ++row)
          for (unsigned L = 0; L < 128; ++L) {
            // A group fills 4 * g bytes of a row, so for g = 8 a row holds 4 groups. Lane 40 of
            // input block 1 belongs to group 1 * 4 + 40 / 32 = 5.
            const uint32_t k = j * (32 / g) + L / (4 * g);
            // Continuing with group 5, p = 4 and step 2 in the first tap, the source row is 1 + 5
            // * 2 = 11. The lane L itself does not change, only the row does.
            const uint32_t src_row = (ob * W + t) * tap_rows + p / 4 + k * s;
            ASSERT_EQ(bytes(out)[128 * row + L], sb[128 * src_row + L]) << ob << " " << t << " " << p << " " << j;
          }
  EXPECT_EQ(bytes(out)[128 * row], kCanary);
}

TEST(GroupPacking, LanesOfEachGroupFromTheirRows) {
  // g = 8, one tap: row 0 from source rows 0, 2, 4, 6, row 1 from 1, 3, 5, 7.
  expect_group_packing<PkSWeightsTensor, PkSWeightsTensor>(8, 0, 1, 32, 32);
  // Groups of 16 split a row into two halves of 64 bytes, and O = 64 adds a second output block,
  // so the source rows must go on counting from one block to the next.
  expect_group_packing<PkSWeightsTensor, SWeightsTensor>(16, 0, 1, 32, 64);
  expect_group_packing<PkSWeightsTensor, PkSWeightsTensor>(8, 0, 3, 64, 32);
  // Here m = 1 with a filter 3 wide still takes the short step, and g = 4 leaves a single row for
  // each input block.
  expect_group_packing<PkSWeightsTensor, PkSWeightsTensor>(4, 1, 3, 32, 32);
  // m = 1 with a filter 5 wide takes the half-group step.
  expect_group_packing<PkWeightsF16Tensor, PkWeightsF16Tensor>(8, 1, 5, 32, 32);
  expect_group_packing<PkWeightsB16Tensor, WeightsB16Tensor>(8, 2, 1, 32, 32);
  expect_group_packing<PkWeightsF16Tensor_TCM, WeightsF16Tensor_TCM>(8, 3, 2, 32, 64);
  // g equal to or above I writes nothing; g = 0 too.
  ops_int_test::Tensors ts;
  auto& src = ts.make<PkSWeightsTensor>({1, 1, 16, 32});
  auto& out = ts.make<PkSWeightsTensor>({1, 1, 16, 32});
  auto& mw = words(ts, {0});
  // Both sizes count as success with nothing to do, so the status is 0 and the canary must
  // survive. The source has 16 input channels, which makes 16 the limit itself.
  for (int32_t g : {16, 0}) {
    auto& gw = words(ts, {g << 8});
    ASSERT_EQ(pack_to_grpconvweights(out, src, gw, mw), 0);
    EXPECT_EQ(bytes(out)[0], kCanary);
  }
  // An output too small for the rows is refused.
  zp_test::LogCapture log(0);
  auto& big = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
  auto& small = ts.make<PkSWeightsTensor>({1, 1, 4, 32});  // one row of two
  auto& g8 = words(ts, {8 << 8});
  EXPECT_EQ(pack_to_grpconvweights(small, big, g8, mw), 255);
  EXPECT_EQ(bytes(small)[0], kCanary);
}

// Runs operators by signature and compares them with direct calls on the same bytes. The
// arithmetic is covered by the tests above; this one shows that tags, operand order and parameters
// reach the right function.
TEST(WeightExpandGraphs, SignaturesThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  ops_int_test::Tensors ts;
  const auto src = random_bytes(4096, 1);
  auto wbytes = [](std::vector<int32_t> const& v) { return ops_int_test::bytes_of(v); };
  // Element order (d, o) of a 1x1 layout tensor's bytes.
  auto order = [](Tensor& t, uint32_t D, uint32_t O) {
    std::vector<uint8_t> v;
    for (uint32_t d = 0; d < D; ++d)
      for (uint32_t o = 0; o < O; ++o) {
        long idx[4] = {0, 0, static_cast<long>(d), static_cast<long>(o)};
        v.push_back(*static_cast<uint8_t*>(t.element_addr(4, idx, nullptr)));
      }
    return v;
  };
  // Vector quantization, both layouts: 64 x 64, groups 32, 4 records.
  for (bool shuffled : {false, true}) {
    const std::string tag = shuffled ? "Xsb" : "Xpb";
    std::vector<uint16_t> cb(4 * 64);
    for (unsigned k = 0; k < cb.size(); ++k) cb[k] = static_cast<uint16_t>(k * 771);
    auto& in = ts.make<PkSWeightsTensor_TCM>({1, 1, 64, 64});
    std::memcpy(in.raw_data(), src.data(), 4096);
    auto& cbt = ts.make<QuantUint16Tensor_TCM>({1, 1, 4, 64});
    std::memcpy(cbt.raw_data(), cb.data(), 512);
    auto& params = words(ts, {32, 32, 2, 2});
    std::vector<uint8_t> want;
    if (shuffled) {
      // The same source bytes go into a tensor of the shuffled type. The storage is equal, but the
      // layout gives it another element order, so the expected result has to come from this type.
      auto& i2 = ts.make<ShflSWeightsTensor_TCM>({1, 1, 64, 64});
      std::memcpy(i2.raw_data(), src.data(), 4096);
      auto& o2 = ts.make<ShflSWeightsTensor_TCM>({1, 1, 64, 64});
      ASSERT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(o2, i2, cbt, params, trisk::OsS(1)), 0);
      want = order(o2, 64, 64);
    } else {
      auto& o1 = ts.make<PkSWeightsTensor_TCM>({1, 1, 64, 64});
      ASSERT_EQ(expand_vector_quant_to_pc_int8_weights_sarn(o1, in, cbt, params, trisk::OsS(1)), 0);
      want = order(o1, 64, 64);
    }
    const std::string sig = "ConvLayer.opt.expand_vector_quant_to_pc_int8_weights@" + tag + "*2.FH.t";
    SCOPED_TRACE(sig);
    auto r = runner.run(sig,
                        {OpTensor{tag, {1, 1, 64, 64}, 0, 1.0f, src, true},
                         OpTensor{"FH", {1, 1, 4, 64}, 0, 1.0f, ops_int_test::bytes_of(cb), true},
                         OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, wbytes({32, 32, 2, 2}), true}},
                        OpTensor{tag, {1, 1, 64, 64}, 0, 1.0f, {}, false});
    // Loading and running are checked apart, so an unknown signature or tag can be told from an
    // operator that refused its operands.
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want);
  }
  // Block quantization: packed and shuffled optimized, packed and flat reference.
  {
    // One block with 64 output channels makes 1 * 2 rows of 32 multipliers.
    auto& m = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 64});
    std::memcpy(m.raw_data(), src.data(), 64);
    auto& params = words(ts, {1, 0, 0, 32});
    auto& in = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 64});
    std::memcpy(in.raw_data(), src.data(), 2048);
    auto& o = ts.make<PkSWeightsTensor_TCM>({1, 1, 32, 64});
    ASSERT_EQ(expand_block_quant_to_pc_int8_weights_sarn(o, in, m, params, trisk::OsS(1)), 0);
    const auto want = order(o, 32, 64);
    for (const char* tag : {"Xpb", "Xsb"}) {
      const std::string sig = std::string("ConvLayer.opt.expand_block_quant_to_pc_int8_weights@") + tag + "*2.FB.t";
      SCOPED_TRACE(sig);
      auto r = runner.run(sig,
                          {OpTensor{tag, {1, 1, 32, 64}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 2048), true},
                           OpTensor{"FB", {1, 1, 1, 64}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 64), true},
                           OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, wbytes({1, 0, 0, 32}), true}},
                          OpTensor{tag, {1, 1, 32, 64}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      // Both layouts walk the storage in order: compare storage bytes.
      if (std::string(tag) == "Xpb") {
        EXPECT_EQ(r.elements, want);
      } else {
        auto& so = ts.make<ShflSWeightsTensor_TCM>({1, 1, 32, 64});
        // The expanded bytes are placed in a shuffled tensor only to read them back in that
        // layout's element order; the expansion is not run again.
        std::memcpy(so.raw_data(), o.raw_data(), 2048);
        EXPECT_EQ(r.elements, order(so, 32, 64));
      }
    }
  }
  {
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 4, 8}, 1);
    std::memcpy(in.raw_data(), src.data(), 32);
    auto& m = ts.make<QuantUint8Tensor>({1, 1, 2, 8});
    std::memcpy(m.raw_data(), src.data() + 100, 16);
    auto& params = words(ts, {0, 0, 0, 2});
    // Input and output carry offsets 1 and 5, and the runner's operands repeat them, so an offset
    // lost on the way through the interface would change the result.
    auto& o = ts.make<QuantUint8Tensor>({1, 1, 4, 8}, 5);
    ASSERT_EQ(expand_block_quant_to_pc_int8_weights(o, in, m, params), 0);
    auto r = runner.run("ConvLayer.expand_block_quant_to_pc_int8_weights@fB*3.t",
                        {OpTensor{"fB", {1, 1, 4, 8}, 1, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 32), true},
                         OpTensor{"fB", {1, 1, 2, 8}, 0, 1.0f, std::vector<uint8_t>(src.begin() + 100, src.begin() + 116), true},
                         OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, wbytes({0, 0, 0, 2}), true}},
                        OpTensor{"fB", {1, 1, 4, 8}, 5, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // For this flat tensor the storage order is the element order, so its 32 bytes can be compared
    // without going through order().
    EXPECT_EQ(r.elements, std::vector<uint8_t>(bytes(o), bytes(o) + 32));
  }
  for (const char* tag : {"xpb", "xsb"}) {
    const std::string sig = std::string("ConvLayer.expand_block_quant_to_pc_int8_weights@") + tag + "*2.fB.t";
    SCOPED_TRACE(sig);
    // One 32 x 32 tile: storage order is the same for both layouts here.
    auto& in = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
    std::memcpy(in.raw_data(), src.data(), 1024);
    auto& m = ts.make<QuantUint8Tensor>({1, 1, 1, 32});
    std::memcpy(m.raw_data(), src.data() + 2000, 32);
    auto& params = words(ts, {0, 0, 0, 32});
    auto& o = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
    ASSERT_EQ(expand_block_quant_to_pc_int8_weights(o, in, m, params), 0);
    auto r = runner.run(sig,
                        {OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 1024), true},
                         OpTensor{"fB", {1, 1, 1, 32}, 0, 1.0f, std::vector<uint8_t>(src.begin() + 2000, src.begin() + 2032), true},
                         OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, wbytes({0, 0, 0, 32}), true}},
                        OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, order(o, 32, 32));
  }
  // Group packing of the layouts whose tags are registered here or by the weight layouts' files.
  struct G {
    const char *sig, *out, *in;
  };
  // The source type differs between the signatures, yet one packed tensor gives the expected
  // result for each, since packing copies storage rows and a 32x32 tensor is a single tile.
  for (G g : {G{"ConvLayer.opt.grpconv_weights@xpb.xwb.t*2", "xpb", "xwb"},
              G{"ConvLayer.opt.grpconv_weights@xpb*2.t*2", "xpb", "xpb"},
              G{"ConvLayer.opt.grpconv_weights.tcm@Xpb.Xwb.t*2", "Xpb", "Xwb"},
              G{"ConvLayer.opt.grpconv_weights.tcm@Xpb*2.t*2", "Xpb", "Xpb"}}) {
    SCOPED_TRACE(g.sig);
    auto& in = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
    std::memcpy(in.raw_data(), src.data(), 1024);
    auto& o = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
    // The packing fills only 2 of the 8 rows, so the rest is set to a known value before the
    // elements are read out.
    std::memset(o.raw_data(), 0, 1024);
    auto& gw = words(ts, {8 << 8});
    auto& mw = words(ts, {0});
    ASSERT_EQ(pack_to_grpconvweights(o, in, gw, mw), 0);
    auto r = runner.run(g.sig,
                        {OpTensor{g.in, {1, 1, 32, 32}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 1024), true},
                         OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, wbytes({8 << 8}), true},
                         OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, wbytes({0}), true}},
                        OpTensor{g.out, {1, 1, 32, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // Two rows are written: compare the elements that lie in them.
    const auto want = order(o, 32, 32);
    // Two rows of 128 bytes are 256 weights, which are the first 8 input channels over 32 outputs.
    // Elements behind them were not written and are not compared.
    for (uint32_t d = 0; d < 8; ++d)
      for (uint32_t oc = 0; oc < 32; ++oc) ASSERT_EQ(r.elements[d * 32 + oc], want[d * 32 + oc]);
  }
  // The operators were already registered at the top of this test, so the call also shows that
  // registering twice in one process is tolerated and the tags can still be found.
  trisk::register_builtin_ops();
  auto const& tags = trisk::tensor_deserializer_map();
  for (const char* tag : {"xpe", "xpf", "Xpf"}) EXPECT_EQ(tags.count(tag), 1u) << tag;
}

}  // namespace
}  // namespace conv_weight_expand_test
}  // namespace weight_expand_test
