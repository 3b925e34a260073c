// Weight decompression against the field table (as data, with a test-side
// encoder for every width) and the 4-bit packing forms against row models:
// worked lane values, the refusals, and every signature through the interface.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv_prep/conv_weights.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace weight_pack_test {
namespace conv_weight_pack_test {
namespace {

using ops_int_test::kCanary;

template <class T>
uint8_t* bytes(T& t) {
  return static_cast<uint8_t*>(t.raw_data());
}

// The seed fixes the sequence, so a failing case reproduces with the same data. Only the low 8
// bits of each draw are kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The field table: per width, 8 fields of segments "byte:hi:lo", most significant first.
const char* const kFields[8] = {
    nullptr,
    nullptr,
    "0:7:6|0:5:4|0:3:2|0:1:0|1:7:6|1:5:4|1:3:2|1:1:0",
    "0:7:5|0:4:2|1:7:7,0:1:0|1:6:4|1:3:1|2:7:6,1:0:0|2:5:3|2:2:0",
    "0:7:4|0:3:0|1:7:4|1:3:0|2:7:4|2:3:0|3:7:4|3:3:0",
    "0:7:3|1:7:6,0:2:0|1:5:1|2:7:4,1:0:0|3:7:7,2:3:0|3:6:2|4:7:5,3:1:0|4:4:0",
    "0:7:2|1:7:4,0:1:0|2:7:6,1:3:0|2:5:0|3:7:2|4:7:4,3:1:0|5:7:6,4:3:0|5:5:0",
    "0:7:1|1:7:2,0:0:0|2:7:3,1:1:0|3:7:4,2:2:0|4:7:5,3:3:0|5:7:6,4:4:0|6:7:7,5:5:0|6:6:0",
};

// An inclusive bit range hi..lo inside one byte of the lane, so its width is hi - lo + 1.
struct Seg {
  unsigned byte, hi, lo;
};

// Parses the table row for width k, which must be 2 to 7: the entries for 0 and 1 are null. The
// result holds eight fields, each with its segments in most-significant-first order. For k = 3,
// field 2 ("1:7:7,0:1:0") becomes {1,7,7} and {0,1,0}.
std::vector<std::vector<Seg>> fields_of(unsigned k) {
  std::vector<std::vector<Seg>> f;
  std::stringstream all(kFields[k]);
  std::string field;
  while (std::getline(all, field, '|')) {
    f.emplace_back();
    std::stringstream fs(field);
    std::string seg;
    while (std::getline(fs, seg, ',')) {
      Seg s{};
      std::sscanf(seg.c_str(), "%u:%u:%u", &s.byte, &s.hi, &s.lo);
      f.back().push_back(s);
    }
  }
  return f;
}

// Encoder: the k bytes of a lane holding fields v[0..7].
std::vector<uint8_t> encode_lane(unsigned k, unsigned const* v) {
  std::vector<uint8_t> b(k, 0);
  const auto f = fields_of(k);
  for (unsigned j = 0; j < 8; ++j) {
    // `left` counts the low bits of the value not yet placed, so the first segment takes the top
    // bits. For k = 3, field 2 holding 6 (binary 110): segment 1:7:7 leaves left = 2 and puts a 1
    // in bit 7 of byte 1; segment 0:1:0 leaves left = 0 and puts binary 10 in the low bits of byte
    // 0.
    unsigned left = k;
    for (Seg const& s : f[j]) {
      const unsigned w = s.hi - s.lo + 1;
      left -= w;
      b[s.byte] = static_cast<uint8_t>(b[s.byte] | ((v[j] >> left) & ((1u << w) - 1)) << s.lo);
    }
  }
  return b;
}

// One decompression set-up: a flat output of out_bytes, a stream copied from s, and a one-element
// descriptor carrying the width. The raw pointers refer to tensors made through ts, so ts stays in
// the same object.
struct Decompressed {
  ops_int_test::Tensors ts;
  SWeightsTensor_TCM* out;
  QuantInt8Tensor_TCM* stream;
  Int32Tensor* desc;
  Decompressed(uint32_t out_bytes, std::vector<uint8_t> const& s, uint32_t k) {
    out = &ts.make<SWeightsTensor_TCM>({1, 1, 1, out_bytes});
    stream = &ts.make<QuantInt8Tensor_TCM>({1, 1, 1, static_cast<uint32_t>(s.size())});
    std::memcpy(stream->raw_data(), s.data(), s.size());
    desc = &ts.make<Int32Tensor>({1, 1, 1, 1});
    // The width code sits from bit 14 upwards. The lower 14 bits are deliberately non-zero, so
    // reading the code without discarding them would fail the tests; k = 3 gives 0xEA03.
    static_cast<int32_t*>(desc->raw_data())[0] = static_cast<int32_t>(k << 14 | 0x2A03);  // other bits ignored
  }
  // Returns the op's status: 0 on success, 255 on refusal in these tests. It can be called again
  // on the same object with another shift, and the output is then overwritten.
  GraphStatus run(int32_t shift) {
    Int32Scalar ps(nullptr, shift);
    return decompress_weights(*out, *stream, *desc, ps);
  }
};

// The output sizes cover exactly one group of eight vectors (8), one vector into a second group
// (9), and two groups plus a partial third (21).
TEST(Decompression, EveryWidthRoundTripsTheTableEncoder) {
  for (unsigned k = 2; k <= 7; ++k)
    for (uint32_t V : {8u, 9u, 21u}) {
      SCOPED_TRACE(::testing::Message() << "k " << k << " V " << V);
      std::mt19937 rng(k * 100 + V);
      // Eight output vectors consume k input vectors. Both counts round up: k = 3 and V = 9 give 2
      // groups but only (27 + 7) / 8 = 4 input vectors, not the 6 of two full groups.
      const uint32_t groups = (V + 7) / 8, in_vectors = (V * k + 7) / 8;
      // Values are indexed as vector * 128 + lane. Whole groups are filled even where V stops part
      // way, because the encoder needs all eight fields of a lane.
      std::vector<unsigned> vals(size_t{groups} * 8 * 128);
      for (auto& x : vals) x = rng() & ((1u << k) - 1);
      std::vector<uint8_t> s(size_t{groups} * k * 128, 0);
      for (uint32_t g = 0; g < groups; ++g)
        for (unsigned L = 0; L < 128; ++L) {
          unsigned v[8];
          // A lane's eight fields come from the same byte position of eight consecutive output
          // vectors, and its k encoded bytes go to that position in k consecutive stream vectors.
          for (unsigned j = 0; j < 8; ++j) v[j] = vals[(size_t{g} * 8 + j) * 128 + L];
          const auto lane = encode_lane(k, v);
          for (unsigned i = 0; i < k; ++i) s[(size_t{g} * k + i) * 128 + L] = lane[i];
        }
      s.resize(size_t{in_vectors} * 128);  // only the vectors the output needs
      Decompressed d(128 * V, s, k);
      ASSERT_EQ(d.run(0), 0);
      // Each field is expected at the top of its byte with zeros below: at k = 3 the value 5 reads
      // back as 5 << 5 = 0xA0.
      for (uint32_t v = 0; v < V; ++v)
        for (unsigned L = 0; L < 128; ++L)
          ASSERT_EQ(bytes(*d.out)[128 * v + L], static_cast<uint8_t>(vals[size_t{v} * 128 + L] << (8 - k))) << v;
      EXPECT_EQ(bytes(*d.out)[128 * V], kCanary);
      // One vector short of what the output needs: refused, nothing written.
      zp_test::LogCapture log(0);
      std::vector<uint8_t> short_s(s.begin(), s.end() - 128);
      Decompressed e(128 * V, short_s, k);
      EXPECT_EQ(e.run(0), 255);
      EXPECT_EQ(bytes(*e.out)[0], kCanary);
    }
}

TEST(Decompression, WorkedLanesAndThePostShift) {
  std::vector<uint8_t> s(384, 0);
  s[5] = 0x1B;
  {
    // Eight output vectors at 2 bits need two input vectors, hence 256 bytes.
    Decompressed d(1024, std::vector<uint8_t>(s.begin(), s.begin() + 256), 2);
    ASSERT_EQ(d.run(0), 0);
    // 0x1B is binary 00 01 10 11, so the first four vectors receive 0, 1, 2 and 3, each shifted up
    // by 6.
    const uint8_t want[4] = {0x00, 0x40, 0x80, 0xC0};
    for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(bytes(*d.out)[128 * j + 5], want[j]);
  }
  {
    std::vector<uint8_t> t(384, 0);
    t[7] = 0xFF;
    Decompressed d(1024, t, 3);
    ASSERT_EQ(d.run(0), 0);
    // With only byte 0 of the lane set, fields 0 and 1 lie wholly inside it and give 111. Field 2
    // takes its top bit from the zero byte 1 and its low two bits from byte 0, giving 011, which
    // is 0x60 once aligned.
    const uint8_t want[8] = {0xE0, 0xE0, 0x60, 0, 0, 0, 0, 0};
    for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(bytes(*d.out)[128 * j + 7], want[j]) << j;
  }
  {
    std::vector<uint8_t> t(512, 0);
    t[10] = 0xA5;
    Decompressed d(1024, t, 4);
    ASSERT_EQ(d.run(0), 0);
    // The high nibble goes to the earlier vector: 0xA5 splits into A for vector 0 and 5 for vector
    // 1.
    EXPECT_EQ(bytes(*d.out)[10], 0xA0);
    EXPECT_EQ(bytes(*d.out)[128 + 10], 0x50);
    // With the shift argument at 1, the same fields end in the low four bits instead of the high
    // four.
    ASSERT_EQ(d.run(1), 0);
    EXPECT_EQ(bytes(*d.out)[10], 0x0A);
    EXPECT_EQ(bytes(*d.out)[128 + 10], 0x05);
  }
  {
    // Width code 1: the output keeps its bytes.
    Decompressed d(1024, s, 1);
    ASSERT_EQ(d.run(0), 0);
    for (unsigned i = 0; i < 1024; ++i) ASSERT_EQ(bytes(*d.out)[i], kCanary);
  }
  {
    // 1,152 bytes at k = 3: one group and one more vector from one more input vector.
    std::vector<uint8_t> t = random_bytes(512, 4);
    Decompressed d(1152, t, 3);
    ASSERT_EQ(d.run(0), 0);
    // The first group uses stream bytes 0 to 383. The ninth vector is field 0 of the next group,
    // bits 7 to 5 of its first byte, so masking with 0xE0 gives the aligned value directly.
    for (unsigned L = 0; L < 128; ++L) EXPECT_EQ(bytes(*d.out)[1024 + L], t[384 + L] & 0xE0);
    EXPECT_EQ(bytes(*d.out)[1152], kCanary);
  }
}

// Rows of a 4-bit tensor: byte L of row r of `in`.
struct Rows {
  std::vector<uint8_t> b;
  // Rows are 128 bytes and the index is unchecked, so r must stay below b.size() / 128.
  uint8_t at(uint64_t r, unsigned L) const { return b[128 * r + L]; }
};
// The first argument fills the low nibble and the second the high one; the upper four bits of both
// inputs are dropped. packed(0x3A, 0x7C) is 0xCA.
uint8_t packed(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & 15) | (b & 15) << 4); }

// Runs one packing call and checks its status against `want`. An empty stride selects the v79
// entry point, otherwise the stride dimensions go to the other entry point as a shape. `in` must
// fit the storage of a tensor of type T with these dims.
template <class T>
std::vector<uint8_t> run_pack(std::vector<uint32_t> dims, Rows const& in, uint32_t out_rows, int32_t flags,
                              std::vector<uint32_t> stride = {}, GraphStatus want = 0) {
  ops_int_test::Tensors ts;
  auto& a = ts.make<T>(dims);
  std::memcpy(a.raw_data(), in.b.data(), in.b.size());
  // The output is flat, so its capacity is set in rows whatever layout T has; that lets a test
  // offer too few rows.
  auto& o = ts.make<T>({1, 1, 1, 128 * out_rows});
  Int32Scalar f(nullptr, flags);
  GraphStatus st;
  if (stride.empty()) {
    st = pack_4bit_weights_v79(o, a, f);
  } else {
    OutputDef def{};
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = stride[i];
    Graph g(7);
    TensorShape<4> sh(nullptr, def, g);
    st = pack_4bit_weights(o, a, sh, f);
  }
  EXPECT_EQ(st, want);
  // Copies one byte beyond the output, so that callers can check the canary at index 128 *
  // out_rows.
  std::vector<uint8_t> r(bytes(o), bytes(o) + 128 * out_rows + 1);
  return r;
}

TEST(Pack4Bit, RowPairForm) {
  // Tile 2 of I = 44 has 12 valid channels: (row 0, row 1), (row 2, 0), two zero rows; 3 rows read.
  Rows in{random_bytes(11 * 128, 1)};
  // Flags value 2 selects this form. A row covers 4 channels by 32 outputs, so 44 channels make 8
  // + 3 = 11 input rows, and each tile of 8 rows packs into 4.
  const auto out = run_pack<PkSWeightsTensor>({1, 1, 44, 32}, in, 8, 2);
  for (unsigned L = 0; L < 128; ++L) {
    for (unsigned k = 0; k < 4; ++k) ASSERT_EQ(out[128 * k + L], packed(in.at(2 * k, L), in.at(2 * k + 1, L)));
    ASSERT_EQ(out[128 * 4 + L], packed(in.at(8, L), in.at(9, L)));
    ASSERT_EQ(out[128 * 5 + L], packed(in.at(10, L), 0));
    // The short tile still fills its four rows: the last two must be written as zeros, not left at
    // the canary.
    ASSERT_EQ(out[128 * 6 + L], 0);
    ASSERT_EQ(out[128 * 7 + L], 0);
  }
  EXPECT_EQ(out[1024], kCanary);
}

TEST(Pack4Bit, BlockPairForm) {
  struct C {
    uint32_t O;
    int32_t flags;
    uint32_t blocks_out;  // packed blocks, zero block included
  };
  // Pairs round up, and flags value 1 also rounds the packed block count up to even. O = 160 has 5
  // blocks, so 3 pairs, padded to 4; O = 32 has 1 block, padded to 2; O = 128 already gives 2.
  for (C c : {C{96, 0, 2}, C{32, 1, 2}, C{128, 1, 2}, C{64, 0, 1}, C{160, 1, 4}}) {
    SCOPED_TRACE(::testing::Message() << "O " << c.O << " flags " << c.flags);
    const uint32_t I = 32, R = 8 * 2;  // 1 x 2 filter
    const uint32_t nb = (c.O + 31) / 32;
    Rows in{random_bytes(size_t{nb} * R * 128, c.O)};
    const auto out = run_pack<SWeightsTensor>({1, 2, I, c.O}, in, c.blocks_out * R, c.flags);
    for (uint32_t b = 0; b < c.blocks_out; ++b)
      for (uint32_t t = 0; t < R; ++t)
        for (unsigned L = 0; L < 128; ++L) {
          // Packed block b joins source blocks 2b and 2b + 1. Without a partner the high nibble is
          // zero, and past the last source block the whole row is zero. For O = 160, b = 2 holds
          // block 4 alone and b = 3 is padding.
          uint8_t want = 0;
          if (2 * b + 1 < nb) want = packed(in.at((2 * b) * R + t, L), in.at((2 * b + 1) * R + t, L));
          else if (2 * b < nb) want = in.at((2 * b) * R + t, L) & 15;
          ASSERT_EQ(out[128 * (b * R + t) + L], want) << b << " " << t;
        }
    EXPECT_EQ(out[128 * c.blocks_out * R], kCanary);
  }
  // Shuffled: each 32-channel input block on its own.
  const uint32_t I = 64, O = 64, R = 8;
  Rows in{random_bytes(size_t{I / 32} * (O / 32) * R * 128, 9)};
  // The four source blocks are ordered with both output blocks of an input block together, so rows
  // 0-7 pair with 8-15 and rows 16-23 with 24-31.
  const auto out = run_pack<ShflSWeightsTensor>({1, 1, I, O}, in, 2 * R, 0);
  for (uint32_t ib = 0; ib < 2; ++ib)
    for (uint32_t t = 0; t < R; ++t)
      for (unsigned L = 0; L < 128; ++L)
        ASSERT_EQ(out[128 * (ib * R + t) + L], packed(in.at((2 * ib) * R + t, L), in.at((2 * ib + 1) * R + t, L)));
}

TEST(Pack4Bit, StrideFormRegionsAndTheOneByOneStride) {
  struct C {
    uint32_t H, W, O;
    // Source tap t is expected at position pos[t]. In the 3 x 3 cases only taps 1 and 2 trade
    // places; in the 4 x 4 case the middle two of every four do.
    std::vector<uint32_t> pos;  // output tap position of each source tap
  };
  const C cases[] = {{3, 3, 64, {0, 2, 1, 3, 4, 5, 6, 7, 8}},
                     {3, 3, 32, {0, 2, 1, 3, 4, 5, 6, 7, 8}},
                     {4, 4, 64, {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15}}};
  for (C const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.H << "x" << c.W << " O " << c.O);
    // Each tap is 8 rows, so a block is 72 rows for 3 x 3 and 128 for 4 x 4. With at most two
    // source blocks, the packed result is one block.
    const uint32_t q = 8, taps = c.H * c.W, block = taps * q, nb = (c.O + 31) / 32;
    Rows in{random_bytes(size_t{nb} * block * 128, taps + c.O)};
    const auto out = run_pack<SWeightsTensor>({c.H, c.W, 32, c.O}, in, block, 0, {1, 2, 2, 1});
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t r = 0; r < q; ++r)
        for (unsigned L = 0; L < 128; ++L) {
          const uint8_t a = in.at(t * q + r, L);
          const uint8_t want = nb > 1 ? packed(a, in.at(block + t * q + r, L)) : a & 15;
          ASSERT_EQ(out[128 * (c.pos[t] * q + r) + L], want) << t << " " << r;
        }
    EXPECT_EQ(out[128 * block], kCanary);
    // A 1 x 1 stride shape runs the block-pair form.
    const auto bp = run_pack<SWeightsTensor>({c.H, c.W, 32, c.O}, in, block, 0, {1, 1, 1, 1});
    for (unsigned L = 0; L < 128; ++L)
      ASSERT_EQ(bp[128 * 1 + L], nb > 1 ? packed(in.at(1, L), in.at(block + 1, L)) : in.at(1, L) & 15);
  }
  // Signed weights over two input blocks and 96 outputs: each block's taps
  // distributed on their own, the pair's second output block one output
  // block (both input blocks) on, the last chunk single.
  {
    // An output block here spans both input blocks, 2 * 72 = 144 rows, and that is the distance
    // between the two nibble partners.
    const uint32_t q = 8, taps = 9, block = taps * q, ob = 2 * block;
    const std::vector<uint32_t> pos = {0, 2, 1, 3, 4, 5, 6, 7, 8};
    Rows in{random_bytes(size_t{3} * ob * 128, 5)};
    const auto out = run_pack<SWeightsTensor>({3, 3, 64, 96}, in, 2 * ob, 0, {1, 2, 2, 1});
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t t = 0; t < taps; ++t)
          for (uint32_t r = 0; r < q; ++r)
            for (unsigned L = 0; L < 128; ++L) {
              // For c = 0, b = 1, t = 1, r = 0 the source row is 72 + 8 = 80, its partner is row
              // 224, and the result lands in row 72 + 2 * 8 = 88. For c = 1 the source is the
              // third output block, which has no partner.
              const uint64_t src = 2 * c * ob + b * block + t * q + r;
              const uint8_t a = in.at(src, L);
              const uint8_t want = c == 0 ? packed(a, in.at(src + ob, L)) : a & 15;
              ASSERT_EQ(out[128 * (c * ob + b * block + pos[t] * q + r) + L], want) << c << " " << b << " " << t;
            }
    EXPECT_EQ(out[128 * 2 * ob], kCanary);
  }
  // Shuffled weights over more than one input block, and outputs too small: refused.
  zp_test::LogCapture log(0);
  Rows in{random_bytes(2 * 9 * 8 * 128, 1)};
  const auto r = run_pack<ShflSWeightsTensor>({3, 3, 64, 32}, in, 72, 0, {1, 2, 2, 1}, 255);
  // A refusal must come before any write, so the first byte still holds the canary.
  EXPECT_EQ(r[0], kCanary);
  EXPECT_TRUE(log.contains(":ERROR:stride form over 64 input channels: one input block only\n"));
  Rows one{random_bytes(8 * 128, 2)};
  // The 8 input rows need 4 output rows in the row-pair form; only 3 are offered.
  const auto small = run_pack<SWeightsTensor>({1, 1, 32, 32}, one, 3, 2, {}, 255);
  EXPECT_EQ(small[0], kCanary);
}

TEST(WeightPackGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  const auto src = random_bytes(4096, 3);
  // Reads elements by depth and output index through element_addr, so tensors with different
  // storage layouts become comparable lists in which element (d, o) is at d * O + o.
  auto order = [](Tensor& t, uint32_t D, uint32_t O) {
    std::vector<uint8_t> v;
    for (uint32_t d = 0; d < D; ++d)
      for (uint32_t o = 0; o < O; ++o) {
        long idx[4] = {0, 0, static_cast<long>(d), static_cast<long>(o)};
        v.push_back(*static_cast<uint8_t*>(t.element_addr(4, idx, nullptr)));
      }
    return v;
  };
  std::vector<uint8_t> shift(4, 0), flags(4, 0);
  const int32_t two = 2;
  std::memcpy(flags.data(), &two, 4);
  const OpTensor ni_shift{"ni", {1, 1, 1, 1}, 0, 1.0f, shift, true};
  const OpTensor ni_flags{"ni", {1, 1, 1, 1}, 0, 1.0f, flags, true};
  std::vector<uint8_t> desc(4);
  // Here the descriptor is supplied as a float; 3 << 14 = 49152 is exactly representable, so the
  // width code survives the conversion.
  const float d3 = static_cast<float>(3u << 14);
  std::memcpy(desc.data(), &d3, 4);
  struct D {
    const char *sig, *tag;
  };
  for (D d : {D{"ConvLayer.opt.decompress_weights@Xwb.Fb.t.ni", "Xwb"},
              D{"ConvLayer.opt.decompress_weights.packed@Xpb.Fb.t.ni", "Xpb"},
              D{"ConvLayer.opt.decompress_weights.shuffled@Xsb.Fb.t.ni", "Xsb"}}) {
    SCOPED_TRACE(d.sig);
    ops_int_test::Tensors ts;
    // The expected bytes come from a direct call on the same 384 bytes: eight vectors at 3 bits
    // need exactly three stream vectors.
    Decompressed ref(1024, std::vector<uint8_t>(src.begin(), src.begin() + 384), 3);
    ASSERT_EQ(ref.run(0), 0);
    auto& o = ts.make<SWeightsTensor_TCM>({1, 1, 32, 32});
    std::memcpy(o.raw_data(), ref.out->raw_data(), 1024);
    auto r = runner.run(d.sig,
                        {OpTensor{"Fb", {1, 1, 1, 384}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 384), true},
                         OpTensor{"ff", {1, 1, 1, 1}, 0, 1.0f, desc, true}, ni_shift},
                        OpTensor{d.tag, {1, 1, 32, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The decoding runs over the storage in order whatever the layout: compare storage bytes.
    ops_int_test::Tensors t2;
    if (std::string(d.tag) == "Xwb") {
      EXPECT_EQ(r.elements, order(o, 32, 32));
    } else if (std::string(d.tag) == "Xpb") {
      auto& p = t2.make<PkSWeightsTensor_TCM>({1, 1, 32, 32});
      std::memcpy(p.raw_data(), o.raw_data(), 1024);
      EXPECT_EQ(r.elements, order(p, 32, 32));
    } else {
      auto& p = t2.make<ShflSWeightsTensor_TCM>({1, 1, 32, 32});
      std::memcpy(p.raw_data(), o.raw_data(), 1024);
      EXPECT_EQ(r.elements, order(p, 32, 32));
    }
  }
  // Row-pair packing of one 32 x 32 tile: 4 rows written; compare those elements (channels 0..15).
  for (const char* tag : {"xwb", "xpb", "xsb", "Xwb", "Xpb", "Xsb"}) {
    for (bool v73 : {true, false}) {
      // "*2" repeats the tag for the output and the weights input. The v73 form takes an extra s4
      // input before the flags, as in ConvLayer.v73.opt.pack_4bit_weights@xwb*2.s4.ni.
      const std::string sig = std::string(v73 ? "ConvLayer.v73.opt.pack_4bit_weights@" : "ConvLayer.opt.pack_4bit_weights@") +
                              tag + "*2" + (v73 ? ".s4.ni" : ".ni");
      SCOPED_TRACE(sig);
      ops_int_test::Tensors ts;
      // One plain-layout reference serves all six tags, because row pairing is compared on storage
      // bytes and the layout matters only when elements are read back.
      auto& a = ts.make<SWeightsTensor>({1, 1, 32, 32});
      std::memcpy(a.raw_data(), src.data(), 1024);
      auto& o = ts.make<SWeightsTensor>({1, 1, 32, 32});
      Int32Scalar f(nullptr, 2);
      ASSERT_EQ(pack_4bit_weights_v79(o, a, f), 0);
      std::vector<OpTensor> ins = {OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, std::vector<uint8_t>(src.begin(), src.begin() + 1024), true}};
      if (v73) ins.push_back(OpTensor{"s4", {1, 1, 1, 1}, 0, 1.0f, {}, true});
      ins.push_back(ni_flags);
      auto r = runner.run(sig, ins, OpTensor{tag, {1, 1, 32, 32}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      // The tile's 8 input rows pack into 4, so only the first 512 bytes of the reference are
      // meaningful.
      std::vector<uint8_t> rows(bytes(o), bytes(o) + 512);
      // Storage bytes 0..511 of the output, read back through the tag's layout.
      ops_int_test::Tensors t2;
      Tensor* view;
      // The second letter of the tag picks the layout; upper and lower case first letters share
      // the same view.
      if (tag[1] == 'w') {
        view = &t2.make<SWeightsTensor>({1, 1, 32, 32});
      } else if (tag[1] == 'p') {
        view = &t2.make<PkSWeightsTensor>({1, 1, 32, 32});
      } else {
        view = &t2.make<ShflSWeightsTensor>({1, 1, 32, 32});
      }
      // The second half of the view is zeroed only to give it defined contents; the comparison
      // below stops at depth 16, which is 16 * 32 = 512 elements.
      std::memset(view->raw_data(), 0, 1024);
      std::memcpy(view->raw_data(), rows.data(), 512);
      const auto want = order(*view, 32, 32);
      for (uint32_t d = 0; d < 16; ++d)
        for (uint32_t oc = 0; oc < 32; ++oc) ASSERT_EQ(r.elements[d * 32 + oc], want[d * 32 + oc]) << d << " " << oc;
    }
  }
}

}  // namespace
}  // namespace conv_weight_pack_test
}  // namespace weight_pack_test
