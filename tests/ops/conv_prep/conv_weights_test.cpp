// Sub-byte casts and 2-bit weight codes against models written from the code
// tables: casts over every byte, widening by nibble, the clearing of the
// custom forms by channel, the packing decoded field by field, the round
// trips, the refusals, and every signature through the exported interface.
#include "ops/conv_prep/conv_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace conv_weights_test {
namespace {

using ops_int_test::kCanary;

// Moves the field's top bit to bit 31 and shifts back arithmetically, dropping whatever lay above
// the field: 8 in four bits gives -8, 2 in two bits gives -2. `bits` must be 1 to 32, as 0 would
// shift by the full width.
int signed_bits(unsigned v, unsigned bits) { return static_cast<int>(v << (32 - bits)) >> (32 - bits); }

// The same seed gives the same bytes, so the seeds at the call sites keep failures repeatable.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

// Element 0 is the mode and element 1 the depth, the order the parameter operand is read in
// throughout these tests.
Int32Tensor& params(ops_int_test::Tensors& ts, int32_t mode, int32_t depth) {
  auto& p = ts.make<Int32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(p.raw_data())[0] = mode;
  static_cast<int32_t*>(p.raw_data())[1] = depth;
  return p;
}

TEST(SubByteCasts, EveryByteByTheCodeTables) {
  ops_int_test::Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 2);
  for (unsigned b = 0; b < 256; ++b) bytes(in)[b] = static_cast<uint8_t>(b);
  struct Cast {
    GraphStatus (*fn)(QuantUint8Tensor&, QuantUint8Tensor const&);
    int (*model)(unsigned);
  };
  // The signed field is centred on 128, so the 4-bit cast yields 120 to 135 and the 2-bit casts
  // 126 to 129. Bits above the field must have no effect, which is why all 256 bytes are tried.
  const Cast casts[] = {
      {&castInt4toInt8, [](unsigned b) { return 128 + signed_bits(b & 15, 4); }},
      {&castInt2toInt8, [](unsigned b) { return 128 + signed_bits(b & 3, 2); }},
      {&castInt2toInt8_v1, [](unsigned b) { return 128 + signed_bits(b & 3, 2); }},
  };
  for (Cast const& c : casts) {
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
    ASSERT_EQ(c.fn(out, in), 0);
    for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(bytes(out)[b], c.model(b)) << b;
    EXPECT_EQ(bytes(out)[256], kCanary);
  }
  auto& p = params(ts, 0, 0);
  for (auto fn : {&castCustomInt2toInt8, &castCustomInt2toInt8_v1}) {
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
    ASSERT_EQ(fn(out, in, p), 0);
    // The custom codes map to odd steps around 128: bytes 0, 1, 2, 3 give 125, 127, 129, 131, and
    // the pattern repeats every four bytes.
    for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(bytes(out)[b], 128 + 2 * signed_bits((b - 2) & 3, 2) + 1) << b;
  }
  // Worked values.
  auto& o4 = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
  ASSERT_EQ(castInt4toInt8(o4, in), 0);
  EXPECT_EQ(bytes(o4)[0x07], 135);
  EXPECT_EQ(bytes(o4)[0x08], 120);
  EXPECT_EQ(bytes(o4)[0x0F], 127);
  // Low nibble 3 gives 131; the upper nibble F is ignored.
  EXPECT_EQ(bytes(o4)[0xF3], 131);
  auto& oc = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
  ASSERT_EQ(castCustomInt2toInt8(oc, in, p), 0);
  EXPECT_EQ(bytes(oc)[2], 129);
  // (5 - 2) & 3 is 3, read as -1, so 128 - 2 + 1 = 127.
  EXPECT_EQ(bytes(oc)[5], 127);
}

TEST(SubByteCasts, ElementCastsPlaceByTheOutputsOwnExtentsAndRefuseSmallOnes) {
  ops_int_test::Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 5}, 1);
  const auto src = random_bytes(30, 3);
  std::memcpy(in.raw_data(), src.data(), 30);
  auto& out = ts.make<QuantUint8Tensor>({1, 3, 4, 8});
  // Zeroed instead of left as canary, so that positions outside the input's extents have a known
  // value.
  std::memset(out.raw_data(), 0, 96);
  ASSERT_EQ(castInt2toInt8(out, in), 0);
  // Input and output have different strides. Element (1, 2, 4) is read at (1 * 3 + 2) * 5 + 4 = 29
  // and written at (1 * 4 + 2) * 8 + 4 = 52.
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 3; ++w)
      for (unsigned d = 0; d < 5; ++d)
        ASSERT_EQ(bytes(out)[(h * 4 + w) * 8 + d], 128 + signed_bits(src[(h * 3 + w) * 5 + d] & 3, 2));
  // Depth 5 exists in the output but not in the input, so the cast must skip it.
  EXPECT_EQ(bytes(out)[5], 0);
  zp_test::LogCapture log(0);
  // One depth short of the input; `tiny` below is one element short in total. Both must be refused
  // before the first store.
  auto& small = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  auto& p = params(ts, 0, 0);
  EXPECT_EQ(castCustomInt2toInt8(small, in, p), 255);
  EXPECT_EQ(bytes(small)[0], kCanary);
  auto& tiny = ts.make<QuantUint8Tensor>({1, 1, 1, 29});
  EXPECT_EQ(castInt4toInt8(tiny, in), 255);
  EXPECT_EQ(bytes(tiny)[0], kCanary);
}

// A 2-bit code widened: 4 x code as a nibble, custom + 2.
uint8_t nibble(unsigned code, bool custom) { return static_cast<uint8_t>(((code & 3) << 2) + (custom ? 2 : 0)); }

TEST(Widening, VectorByVectorAndTheCustomClearing) {
  ops_int_test::Tensors ts;
  const auto src = random_bytes(1024, 7);
  auto& in = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 1024});
  std::memcpy(in.raw_data(), src.data(), 1024);
  // Mode 8 selects the custom form. Depths 64 and 0 are multiples of 32 and clear nothing, 40 ends
  // on a whole row, and 42 ends inside a group of four channels.
  for (int32_t mode : {0, 8}) {
    for (int32_t depth : {64, 40, 42, 0}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " depth " << depth);
      auto& out = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 2048});
      auto& p = params(ts, mode, depth);
      ASSERT_EQ(unpack_weights_custom(out, in, p), 0);
      const bool custom = mode == 8;
      for (unsigned v = 0; v < 8; ++v)
        for (unsigned lane = 0; lane < 128; ++lane) {
          const uint8_t x = src[128 * v + lane];
          for (unsigned half = 0; half < 2; ++half) {
            // Output vector 2v + half: codes of bits (2 half, 2 half + 4) of x.
            const uint8_t lo = nibble(x >> (2 * half), custom), hi = nibble(x >> (2 * half + 4), custom);
            // Each input byte holds four codes. Half 0 widens bits 0-1 and 4-5, half 1 bits 2-3
            // and 6-7, so one input vector fills two neighbouring output vectors.
            uint8_t want = static_cast<uint8_t>(lo | hi << 4);
            // Custom clearing: 512-byte tiles, the last input block (every
            // second tile for 33..64 channels); channels from depth on are 0.
            const unsigned outv = 2 * v + half, tile = outv / 4, row4 = outv % 4;
            // With 33 to 64 channels the odd tiles hold channels 32 and up, and those are the ones
            // with channels past the depth.
            if (custom && depth % 32 != 0 && tile % 2 == 1) {
              const unsigned j = lane % 4;
              const unsigned ch_lo = 32 + 8 * row4 + j, ch_hi = ch_lo + 4;
              // Low and high nibble belong to channels four apart, so they are cleared separately.
              // At depth 42, row 1 keeps the low nibbles of channels 40 and 41 and loses 42, 43
              // and all its high nibbles. A cleared nibble is 0, without the custom + 2.
              want = static_cast<uint8_t>((ch_lo < unsigned(depth) ? want & 0x0F : 0) |
                                          (ch_hi < unsigned(depth) ? want & 0xF0 : 0));
            }
            ASSERT_EQ(bytes(out)[128 * outv + lane], want) << v << " " << lane << " " << half;
          }
        }
      EXPECT_EQ(bytes(out)[2048], kCanary);
    }
  }
  // unpack_weights equals the plain mode; 0x1B gives 0x4C then 0x08.
  auto& a = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 128});
  // 0x1B holds the codes 3, 2, 1, 0 from the lowest bits up. The first vector takes 3 and 1 as C
  // and 4, the second takes 2 and 0 as 8 and 0.
  std::memset(a.raw_data(), 0x1B, 128);
  auto& b = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 256});
  Int32Scalar unused(nullptr, 0);
  ASSERT_EQ(unpack_weights(b, a, unused), 0);
  EXPECT_EQ(bytes(b)[5], 0x4C);
  EXPECT_EQ(bytes(b)[128 + 5], 0x08);
}

TEST(Widening, HalfChunkFormRoundTripsThePacking) {
  // 4-bit weights with nibbles in -2..1, of 4,096 + 384 + 100 bytes (a ragged tail).
  for (size_t n : {size_t{4096}, size_t{4096 + 384 + 100}, size_t{256}}) {
    SCOPED_TRACE(n);
    ops_int_test::Tensors ts;
    std::mt19937 rng(static_cast<uint32_t>(n));
    auto& w = ts.make<SWeightsTensor>({1, 1, 1, static_cast<uint32_t>(n)});
    for (size_t i = 0; i < n; ++i) {
      const unsigned lo = rng() & 3, hi = rng() & 3;  // as 2-bit two's complement
      // Sign-extends each 2-bit code into its nibble (2 becomes E, 3 becomes F). Values outside
      // -2..1 would not survive packing to two bits.
      bytes(w)[i] = static_cast<uint8_t>((lo | (lo & 2 ? 0xC : 0)) | (hi | (hi & 2 ? 0xC : 0)) << 4);
    }
    // Whole 4096-byte chunks halve to 2048, and each begun 256 bytes of the rest takes a 128-byte
    // vector: 4580 leaves 484, so 2048 + 2 * 128 = 2304.
    const size_t rest = n % 4096, packed_n = 2048 * (n / 4096) + 128 * ((rest + 255) / 256);
    auto& packed = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, static_cast<uint32_t>(packed_n)});
    auto& ddr = ts.make<QuantInt8Tensor>({1, 1, 1, static_cast<uint32_t>(packed_n)});
    auto& p = params(ts, 0, 64);
    ASSERT_EQ(pack_4bit_to_2bit_weights(ddr, w, p), 0);
    EXPECT_EQ(bytes(ddr)[packed_n], kCanary);
    // The packer writes a QuantInt8Tensor while the widening reads a QuantInt8Tensor_TCM, so the
    // bytes are copied across.
    std::memcpy(packed.raw_data(), ddr.raw_data(), packed_n);
    // The tail is rounded up to whole vectors: 2304 packed bytes widen to 4096 + 512 = 4608,
    // slightly more than the 4580 put in. The surplus is not compared.
    const size_t out_n = 4096 * (packed_n / 2048) + 2 * ((packed_n % 2048 + 127) / 128 * 128);
    auto& out = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, static_cast<uint32_t>(out_n)});
    ASSERT_EQ(unpack_weights_impl(out, packed, p), 0);
    for (size_t i = 0; i < n; ++i) {
      const int lo = signed_bits(bytes(w)[i] & 15, 4), hi = signed_bits(bytes(w)[i] >> 4, 4);
      // Widening puts the two bits at the top of the nibble, so each weight returns multiplied by
      // 4: -2 as -8, 1 as 4.
      ASSERT_EQ(signed_bits(bytes(out)[i] & 15, 4), 4 * lo) << i;
      ASSERT_EQ(signed_bits(bytes(out)[i] >> 4, 4), 4 * hi) << i;
    }
    EXPECT_EQ(bytes(out)[out_n], kCanary);
  }
  // Mode 0x10 (4-bit weights) writes nothing; otherwise the debug line above level 10.
  ops_int_test::Tensors ts;
  auto& w = ts.make<SWeightsTensor>({1, 1, 32, 32});
  auto& out = ts.make<QuantInt8Tensor>({1, 1, 1, 512});
  auto& p = params(ts, 0x10, 32);
  zp_test::LogCapture log(11);
  ASSERT_EQ(pack_4bit_to_2bit_weights(out, w, p), 0);
  EXPECT_EQ(bytes(out)[0], kCanary);
  EXPECT_FALSE(log.contains("input size"));
  auto& p0 = params(ts, 0, 32);
  ASSERT_EQ(pack_4bit_to_2bit_weights(out, w, p0), 0);
  // The expected text includes the prefix with 552, so a changed prefix fails here even when the
  // sizes are right.
  EXPECT_TRUE(log.contains("conv_weights:552:input size 1024, output size 512\n"));
}

TEST(Widening, HalfChunkCustomClearsTheChannelsFromTheDepth) {
  struct Case {
    uint32_t depth, tiles;
  };
  // Depth 36 fills exactly one 2048-byte half chunk, while the other cases go through the tail
  // path. Depths 36 and 6 clear channels; 64 and 8 end on a boundary and clear none.
  for (Case c : {Case{36, 4}, Case{6, 3}, Case{64, 2}, Case{8, 2}}) {
    SCOPED_TRACE(c.depth);
    ops_int_test::Tensors ts;
    // Up to depth 32 a tile has just the rows it needs, so depth 6 gives 2 rows and 256 bytes;
    // above 32 every tile has the full 8 rows.
    const uint32_t rows = c.depth > 32 ? 8 : (c.depth + 3) / 4, tile = 128 * rows;
    const uint32_t out_n = c.tiles * tile, in_n = out_n / 2;
    auto& in = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, in_n});
    const auto src = random_bytes(in_n, c.depth);
    std::memcpy(in.raw_data(), src.data(), in_n);
    auto& out = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, out_n});
    auto& p = params(ts, 8, static_cast<int32_t>(c.depth));
    ASSERT_EQ(unpack_weights_impl(out, in, p), 0);
    // Above 32 the test is whether the last block of 32 is partial, below 32 whether the last row
    // of four is.
    const bool clears = (c.depth > 32 && c.depth % 32) || (c.depth < 32 && c.depth % 4);
    const uint32_t nib = c.depth > 32 ? (c.depth + 31) / 32 : 1;
    for (uint32_t i = 0; i < out_n; ++i) {
      // Where byte i comes from in the half-chunk walk.
      const uint32_t chunk = i / 4096, k = i % 4096;
      uint8_t x;
      bool q;
      if (i < 4096 * (in_n / 2048)) {
        // In a whole half chunk, 2048 input bytes are walked twice: the first 2048 output bytes
        // use code pair (0, 4), the next 2048 pair (2, 6).
        x = src[2048 * chunk + k % 2048];
        q = k >= 2048;
      } else {
        const uint32_t base = 4096 * (in_n / 2048), r = i - base;
        // In the tail the two passes alternate per vector instead. At r = 200 the source is byte
        // 72 with the upper pair, at r = 300 byte 128 + 44 with the lower pair.
        x = src[2048 * (in_n / 2048) + 128 * (r / 256) + r % 128];
        q = (r / 128) % 2 == 1;
      }
      uint8_t want = static_cast<uint8_t>(nibble(x >> (q ? 2 : 0), true) | nibble(x >> (q ? 6 : 4), true) << 4);
      const uint32_t t = i / tile, row = (i % tile) / 128, lane = i % 128;
      // Here a byte belongs to one channel, so it is cleared whole. At depth 36, byte 1152 is tile
      // 1, row 1, channel 36 and becomes 0, while row 0 with channels 32 to 35 stays.
      const uint32_t ch = 32 * (t % nib) + 4 * row + lane % 4;
      if (clears && (t % nib) == nib - 1 && ch >= c.depth) want = 0;
      ASSERT_EQ(bytes(out)[i], want) << i;
    }
  }
}

// The fields of a packed row-group tile, decoded row by row.
TEST(PackWeights, RowGroupsDecodeToTheirRowsAndRoundTrip) {
  // Flags 1 and 2 differ both in the order of the tiles and in where a row's bits go within a
  // byte.
  for (uint32_t flags : {1u, 2u}) {
    for (uint32_t D : {32u, 36u, 52u, 64u}) {
      SCOPED_TRACE(::testing::Message() << "flags " << flags << " D " << D);
      ops_int_test::Tensors ts;
      auto& in = ts.make<PkSWeightsTensor>({1, 1, D, 64});
      const uint32_t n = in.total_storage_bytes();
      const auto src = random_bytes(n, D + flags);
      std::memcpy(in.raw_data(), src.data(), n);
      // One tile per block of 32 in D and per 32 of the 64 outputs. Eight rows of 128 two-bit
      // codes make its 256 bytes.
      const uint32_t nib = (D + 31) / 32, tiles = nib * 2;
      auto& out = ts.make<QuantInt8Tensor>({1, 1, 1, 256 * tiles});
      Int32Scalar f(nullptr, static_cast<int32_t>(flags));
      ASSERT_EQ(pack_weights(out, in, f), 0);
      EXPECT_EQ(bytes(out)[256 * tiles], kCanary);
      // Flags 1 stack four rows in ascending bit order; flags 2 swap the middle two, which is the
      // order the widening needs.
      const unsigned shift[2][4] = {{0, 2, 4, 6}, {0, 4, 2, 6}};
      uint32_t read = 0;
      for (uint32_t t = 0; t < tiles; ++t) {
        // Flags 1 finish both output blocks of a depth block first, flags 2 all depth blocks of an
        // output block. At D = 52 the second block has 20 left, so 5 rows.
        const uint32_t ib = flags & 1 ? t / 2 : t % nib, v = std::min(32u, D - 32 * ib), rows = (v + 3) / 4;
        for (uint32_t r = 0; r < 8; ++r)
          for (unsigned lane = 0; lane < 128; ++lane) {
            const uint8_t field = (bytes(out)[256 * t + 128 * (r / 4) + lane] >> shift[flags - 1][r % 4]) & 3;
            // Source rows are consumed in storage order without gaps, while a short tile pads its
            // missing rows with 0.
            ASSERT_EQ(field, r < rows ? src[128 * (read + r) + lane] & 3 : 0) << t << " " << r;
          }
        read += rows;
      }
      // Every source row was taken exactly once; D = 36 gives 8 + 8 + 1 + 1 = 18 rows, or 2304
      // bytes.
      EXPECT_EQ(read * 128, n);
      if (flags == 2) {
        // Widening the flags-2 form gives the 4-bit rows (0, 1) and (2, 3).
        auto& tcm = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 256 * tiles});
        std::memcpy(tcm.raw_data(), out.raw_data(), 256 * tiles);
        auto& wide = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 512 * tiles});
        Int32Scalar unused(nullptr, 0);
        ASSERT_EQ(unpack_weights(wide, tcm, unused), 0);
        // The second decoding starts again from the first source row.
        read = 0;
        for (uint32_t t = 0; t < tiles; ++t) {
          const uint32_t ib = t % nib, rows = (std::min(32u, D - 32 * ib) + 3) / 4;
          for (uint32_t r = 0; r < 8; ++r)
            for (unsigned lane = 0; lane < 128; ++lane) {
              // Two rows now share a vector, the even one in the low nibbles. Row 5 is in the high
              // nibbles of vector 2.
              const uint8_t b = bytes(wide)[512 * t + 128 * (r / 2) + lane];
              const uint8_t nib4 = r % 2 ? b >> 4 : b & 15;
              ASSERT_EQ(nib4, r < rows ? nibble(src[128 * (read + r) + lane], false) : 0);
            }
          read += rows;
        }
      }
    }
  }
}

TEST(PackWeights, FlagsThatMergeRowsAndSmallOperandsAreRefused) {
  zp_test::LogCapture log(0);
  ops_int_test::Tensors ts;
  auto& in = ts.make<SWeightsTensor>({1, 1, 32, 32});
  auto& out = ts.make<QuantInt8Tensor>({1, 1, 1, 256});
  // Neither value gives each row a 2-bit field of its own, so both must be refused.
  for (int32_t f : {0, 3}) {
    Int32Scalar flags(nullptr, f);
    EXPECT_EQ(pack_weights(out, in, flags), 255);
  }
  EXPECT_TRUE(log.contains(":ERROR:pack flags 3 would put two rows in one field\n"));
  // One byte short of the single 256-byte tile; `half` below is likewise one byte short of 2048.
  auto& small = ts.make<QuantInt8Tensor>({1, 1, 1, 255});
  Int32Scalar two(nullptr, 2);
  EXPECT_EQ(pack_weights(small, in, two), 255);
  auto& p1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& wide = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 2048});
  auto& tcm = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 1024});
  EXPECT_EQ(unpack_weights_impl(wide, tcm, p1), 255);  // no depth element
  auto& half = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 2047});
  auto& p = params(ts, 0, 32);
  EXPECT_EQ(unpack_weights_custom(half, tcm, p), 255);
  for (auto* t : {&out, &small}) EXPECT_EQ(bytes(*t)[0], kCanary);
  EXPECT_EQ(bytes(wide)[0], kCanary);
  EXPECT_EQ(bytes(half)[0], kCanary);
}

TEST(ConvWeightsGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  const auto src = random_bytes(1024, 21);
  std::vector<uint8_t> pw(8);
  const int32_t pv[2] = {8, 40};
  std::memcpy(pw.data(), pv, 8);
  std::vector<uint8_t> two(4);
  const int32_t tv = 2;
  std::memcpy(two.data(), &tv, 4);
  const OpTensor fi{"fi", {1, 1, 1, 2}, 0, 1.0f, pw, true};
  const OpTensor ni{"ni", {1, 1, 1, 1}, 0, 1.0f, two, true};
  // Expected bytes come from calling the functions directly. The tests above check those against
  // models, so what is at stake here is the signature, the operand order and the storage
  // conversion.
  auto expect_same = [&](std::string const& sig, std::vector<OpTensor> const& ins, OpTensor const& out,
                         std::vector<uint8_t> const& want) {
    SCOPED_TRACE(sig);
    auto r = runner.run(sig, ins, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want);
  };
  ops_int_test::Tensors ts;
  // The casts.
  {
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 1024}, 3);
    std::memcpy(in.raw_data(), src.data(), 1024);
    auto& p = params(ts, 8, 40);
    struct C {
      const char* sig;
      int kind;
    };
    for (C c : {C{"ZELTO_CastInt4ToInt8@fB*2", 0}, C{"ZELTO_CastInt2ToInt8@fB*2", 1},
                C{"ZELTO_CastInt2ToInt8^010@fB*2", 2}, C{"ZELTO_CastCustomInt2ToInt8@fB*2.fi", 3},
                C{"ZELTO_CastCustomInt2ToInt8^010@fB*2.fi", 4}}) {
      auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 1024});
      const GraphStatus st = c.kind == 0   ? castInt4toInt8(out, in)
                             : c.kind == 1 ? castInt2toInt8(out, in)
                             : c.kind == 2 ? castInt2toInt8_v1(out, in)
                             : c.kind == 3 ? castCustomInt2toInt8(out, in, p)
                                           : castCustomInt2toInt8_v1(out, in, p);
      ASSERT_EQ(st, 0);
      // The 3 matches the argument given to the direct input tensor above; the two have to agree
      // for the results to be comparable.
      std::vector<OpTensor> ins = {OpTensor{"fB", {1, 1, 1, 1024}, 3, 1.0f, src, true}};
      // Only the custom casts, kinds 3 and 4, have the parameter operand in their signature.
      if (c.kind >= 3) ins.push_back(fi);
      expect_same(c.sig, ins, OpTensor{"fB", {1, 1, 1, 1024}, 0, 1.0f, {}, false},
                  std::vector<uint8_t>(bytes(out), bytes(out) + 1024));
    }
  }
  // Widening.
  {
    auto& in = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 1024});
    std::memcpy(in.raw_data(), src.data(), 1024);
    auto& p = params(ts, 8, 40);
    // The direct call passes 0 while the graph operand `ni` holds 2, so equal results also show
    // that this scalar does not influence the widening.
    Int32Scalar unused(nullptr, 0);
    for (int kind = 0; kind < 3; ++kind) {
      auto& out = ts.make<QuantInt8Tensor_TCM>({1, 1, 1, 2048});
      const GraphStatus st = kind == 0   ? unpack_weights(out, in, unused)
                             : kind == 1 ? unpack_weights_custom(out, in, p)
                                         : unpack_weights_impl(out, in, p);
      ASSERT_EQ(st, 0);
      const char* sig = kind == 0   ? "ConvLayer.v73.opt.unpack_weights@Fb*2.ni"
                        : kind == 1 ? "ConvLayer.v73.opt.unpack_weights@Fb*2.fi"
                                    : "ConvLayer.unpack_weights@Fb*2.fi";
      expect_same(sig, {OpTensor{"Fb", {1, 1, 1, 1024}, 0, 1.0f, src, true}, kind == 0 ? ni : fi},
                  OpTensor{"Fb", {1, 1, 1, 2048}, 0, 1.0f, {}, false},
                  std::vector<uint8_t>(bytes(out), bytes(out) + 2048));
    }
  }
  // Packing from each weight layout (its storage bytes in order).
  for (const char* tag : {"xwb", "xpb", "xsb"}) {
    // The direct reference uses one tensor type for all three tags, which works because packing
    // goes by storage bytes and not by layout.
    auto& in = ts.make<SWeightsTensor>({1, 1, 32, 32});
    std::memcpy(in.raw_data(), src.data(), 1024);
    auto& p = params(ts, 0, 32);
    auto& o1 = ts.make<QuantInt8Tensor>({1, 1, 1, 512});
    ASSERT_EQ(pack_4bit_to_2bit_weights(o1, in, p), 0);
    // Mode and depth are both 0 here although the direct call has depth 32, so the packed bytes
    // must not depend on the depth.
    std::vector<uint8_t> pz(8, 0);
    expect_same(std::string("ConvLayer.pack_weights_4bit_to_2bit@fb.") + tag + ".fi",
                {OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, src, true}, OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, pz, true}},
                OpTensor{"fb", {1, 1, 1, 512}, 0, 1.0f, {}, false}, std::vector<uint8_t>(bytes(o1), bytes(o1) + 512));
    auto& o2 = ts.make<QuantInt8Tensor>({1, 1, 1, 256});
    // Must equal the 2 stored in `ni`, since the flags decide the bit positions.
    Int32Scalar f(nullptr, 2);
    ASSERT_EQ(pack_weights(o2, in, f), 0);
    expect_same(std::string("ConvLayer.v73.opt.pack_weights@fb.") + tag + ".ni",
                {OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, src, true}, ni},
                OpTensor{"fb", {1, 1, 1, 256}, 0, 1.0f, {}, false}, std::vector<uint8_t>(bytes(o2), bytes(o2) + 256));
  }
}

}  // namespace
}  // namespace conv_weights_test
