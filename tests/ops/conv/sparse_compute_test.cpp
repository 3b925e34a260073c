// Sparse convolution data movement and compute: a point cloud end to end
// (squash, hash, Bloom, offsets, scatter, convolution, 16-to-8, dense)
// against a scalar model with per-tap rounding, the rounding and clamping
// cases, the byte form's slots, the row gathers, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "ops/conv/sparse_conv.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sparse_compute_test {
namespace {

// Flat typed view of a tensor's storage. Nothing checks T against the element type, so the caller
// must name the right one.
template <class T>
T* data(Tensor& t) {
  return static_cast<T*>(t.raw_data());
}

// Each stage feeds the next: records become keys, keys a hash table, the table a Bloom filter, and
// these give per-site rows of feature slots for the convolution. The model finds neighbours
// straight from coordinates, without keys, table or filter, so an error in any stage shows up as a
// difference in the dense output.
TEST(SparseCompute, APointCloudEndToEndEqualsTheScalarModel) {
  std::mt19937 rng(0x16112);
  Tensors ts;
  const uint32_t Z = 4, Y = 5, X = 6, Cin = 5, Cout = 3, S = 128, N = 40;
  const int32_t zf = 100, zw = 128, zo = 20;
  const float sf = 0.05f, sw = 0.02f, so = 0.01f;
  // Distinct sites, records (b, z, y, x).
  std::set<std::array<int, 3>> seen;
  std::vector<int32_t> rec;
  // Duplicates are drawn again, so the loop ends only because N (40) is below the 4 * 5 * 6 = 120
  // possible sites. The sites stay in the order drawn, not sorted.
  while (seen.size() < N) {
    std::array<int, 3> c = {int(rng() % Z), int(rng() % Y), int(rng() % X)};
    if (!seen.insert(c).second) continue;
    // Four words per site with batch 0 first, hence the 16 * N bytes copied below.
    rec.insert(rec.end(), {0, c[0], c[1], c[2]});
  }
  auto& records = ts.make<Int32Tensor>({1, 1, 1, 4 * N});
  std::memcpy(records.raw_data(), rec.data(), 16 * N);
  auto& keys = ts.make<Int32Tensor>({1, 1, 1, N});
  auto& shape = ts.make<PlainFloatTensor>({Z, Y, X, Cin});
  TensorSclrDT<DType::Int32> zero(nullptr, 0), n(nullptr, int32_t(N));
  ASSERT_EQ(squash_coords_sarn(keys, records, zero, shape), 0);
  auto& table = ts.make<Int32Tensor_TCM>({1, 1, 1, S});
  auto& probe = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& scratch = ts.make<Int32Tensor_TCM>({1, 1, 1, 32});
  // The table and probe made here go together: the offset generation and the feature scatter below
  // both look keys up through this pair.
  ASSERT_EQ(gen_cloud_hash_table_sarn(table, probe, scratch, keys, n), 0);
  auto& bv = ts.make<Int32Tensor_TCM>({1, 1, 1, 256});
  // Cleared first so that earlier contents of the buffer cannot pass for set filter bits.
  std::memset(bv.raw_data(), 0, bv.total_storage_bytes());
  ASSERT_EQ(gen_bloom_filter(bv, table), 0);
  auto& bloom = ts.make<Int32Tensor>({1, 1, 1, 256});
  std::memcpy(bloom.raw_data(), bv.raw_data(), bv.total_storage_bytes());
  // Submanifold 3x3x3: the output sites are the input sites.
  auto& in_shape = ts.make<PlainFloatTensor>({1, Z, Y, X});
  auto& kernel = ts.make<PlainFloatTensor>({3, 3, 3, 1});
  auto& ones = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& pads = ts.make<PlainFloatTensor>({1, 1, 3, 1});
  // Stride and dilation 1 with padding 1 keep a 3-wide kernel's output the size of its input, for
  // example 4 + 2 - 3 + 1 = 4 along z. That lets in_shape serve as the output shape too.
  for (int a = 0; a < 3; ++a) at(ones, 0, 0, 0, a) = 1, at(pads, 0, 0, a, 0) = 1;
  auto& subm = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(subm, 0, 0, 0, 0) = 1;
  // One word for the output key and one for each of the 27 taps.
  const uint32_t L = 28;
  auto& offsets = ts.make<Int32Tensor_TCM>({1, 1, N, L});
  auto& unused = ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
  ASSERT_EQ(gen_conv_offsets(offsets, unused, in_shape, keys, bloom, table, probe, kernel, ones, pads, ones, in_shape,
                             subm),
            0);
  // Features in row order, scattered into slot order.
  auto& rows = ts.make<QuantUint8Tensor_TCM>({1, 1, N, Cin}, zf, sf);
  std::vector<uint8_t> feat(N * Cin);
  // The bytes span the full range around zero offset 100, so features of both signs reach the
  // convolution.
  for (auto& v : feat) v = uint8_t(rng());
  std::memcpy(rows.raw_data(), feat.data(), feat.size());
  auto& slotted = ts.make<QuantUint8Tensor_TCM>({1, 1, S, Cin}, zf, sf);
  // The offset rows name table slots, not input rows, so each feature row must first move to the
  // slot that holds its key. Without this step the convolution would read the wrong features.
  ASSERT_EQ(import_cloud_data_sarn(slotted, scratch, keys, rows, n, table, probe), 0);
  auto& slotted_ddr = ts.make<QuantUint8Tensor>({1, 1, S, Cin}, zf, sf);
  std::memcpy(slotted_ddr.raw_data(), slotted.raw_data(), S * Cin);
  auto& w = ts.make<QuantUint8Tensor_5D>({3, 3, 3, Cin, Cout}, zw, sw);
  for (uint32_t i = 0; i < 27 * Cin * Cout; ++i) data<uint8_t>(w)[i] = uint8_t(rng());
  auto& start = ts.make<QuantUint8Tensor>({1, 1, 1, Cout});
  // Start values 20, 60 and 100 are already in output units, zero offset included. They differ by
  // channel so that swapped channels would show.
  for (uint32_t c = 0; c < Cout; ++c) data<uint8_t>(start)[c] = uint8_t(zo + 40 * c);
  auto& off_ddr = ts.make<Int32Tensor>({1, 1, N, L});
  std::memcpy(off_ddr.raw_data(), offsets.raw_data(), 4 * N * L);
  auto& out16 = ts.make<QuantUint16Tensor>({1, 1, N, Cout}, zo, so);
  ASSERT_EQ((do_conv<QuantUint16Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(
                out16, slotted_ddr, off_ddr, w, start)),
            0);
  auto& out8 = ts.make<QuantUint8Tensor>({1, 1, N, Cout});
  ASSERT_EQ((spconv_pack_impl<QuantUint8Tensor, QuantUint16Tensor>(out8, out16)), 0);
  // Zero offset 7 differs from the rows' 20, so sites that no row fills can be told from computed
  // ones.
  auto& dense = ts.make<QuantUint8Tensor>({Z, Y, X, Cout}, 7, so);
  // The packed bytes move unchanged into a tensor that carries zo and so, which out8 was made
  // without.
  auto& out8rows = ts.make<QuantUint8Tensor>({1, 1, N, Cout}, zo, so);
  std::memcpy(out8rows.raw_data(), out8.raw_data(), N * Cout);
  // The rows are in the order of the output keys (the input keys here).
  ASSERT_EQ((sparse_to_dense<QuantUint8Tensor, Int32Tensor>(dense, keys, out8rows)), 0);
  // The model: per-site neighbours from the coordinates, per-tap rounding.
  std::map<std::array<int, 3>, int> index;
  // Maps a site to its row. A neighbour that is absent or outside the grid is simply not found.
  for (uint32_t i = 0; i < N; ++i) index[{rec[4 * i + 1], rec[4 * i + 2], rec[4 * i + 3]}] = int(i);
  // One step of the integer product in output steps: 0.05 * 0.02 / 0.01, about 0.1.
  const float scale = (sf * sw) / so;
  std::vector<uint8_t> want(size_t(Z) * Y * X * Cout, 7);
  for (uint32_t i = 0; i < N; ++i) {
    const int z = rec[4 * i + 1], y = rec[4 * i + 2], x = rec[4 * i + 3];
    for (uint32_t co = 0; co < Cout; ++co) {
      // Starts from the channel's byte as it stands; no zero offset is added later.
      int64_t v = data<uint8_t>(start)[co];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          for (int c = 0; c < 3; ++c) {
            // Tap (1, 1, 1) is the site itself. A missing neighbour leaves acc at 0, which rounds
            // to 0 and adds nothing.
            auto it = index.find({z - 1 + a, y - 1 + b, x - 1 + c});
            int32_t acc = 0;
            if (it != index.end())
              for (uint32_t ci = 0; ci < Cin; ++ci)
                acc += (int32_t(feat[it->second * Cin + ci]) - zf) *
                       (int32_t(data<uint8_t>(w)[(((a * 3 + b) * 3 + c) * Cin + ci) * Cout + co]) - zw);
            const float p = float(acc) * scale;
            // Rounding and clamping happen at every tap, so the z, y, x tap order matters. From
            // 250, contributions of +30 and then -20 give 255 and then 235, while adding them
            // together first would give 260, clamped to 255.
            v = std::clamp<int64_t>(v + int64_t(std::trunc(p + (p < 0 ? -0.5f : 0.5f))), 0, 255);
          }
      want[((size_t(z) * Y + y) * X + x) * Cout + co] = uint8_t(v);
    }
  }
  // Compares the whole grid, so a row written to an empty site fails as well as a wrong value.
  EXPECT_EQ(std::vector<uint8_t>(data<uint8_t>(dense), data<uint8_t>(dense) + want.size()), want);
}

// One row, one tap: value = base + round(acc scale), each tap on its own.
struct Tap {
  char const* what;
  std::vector<int32_t> feature;  // one per tap (Cin 1), -1 for no neighbour
  uint8_t weight, start;
  // The convolution's scale is feature step times weight step over output step, so 0.4 here means
  // an output step of 2.5.
  float scale;  // the output step is 1 / scale with feature and weight steps 1
  int32_t want;
};

// Two taps of 0.4 tell the schedules apart: rounded separately they add 0 and 0 and leave 50,
// while their sum 0.8 would round to 1 and give 51. The cases at 2.5 and -2.5 give 53 and 47, so
// ties move away from zero on both sides.
TEST(SparseCompute, TheRoundingAndClampingCases) {
  for (Tap const& t : {Tap{"one tap: 10 x 3 + 100", {10}, 3, 100, 1.0f, 130},
                       Tap{"clamps to 255", {10}, 3, 250, 1.0f, 255},
                       Tap{"two taps of 0.4 each leave it", {1, 1}, 1, 50, 0.4f, 50},
                       Tap{"-2.5 rounds to -3", {-5}, 1, 50, 0.5f, 47},
                       Tap{"2.5 rounds to 3", {5}, 1, 50, 0.5f, 53},
                       Tap{"no neighbour: the start value", {-1000}, 9, 77, 1.0f, 77}}) {
    SCOPED_TRACE(t.what);
    Tensors ts;
    const uint32_t K = uint32_t(t.feature.size());
    // Features: value + 128 at zero offset 128, one slot per tap.
    auto& f = ts.make<QuantUint8Tensor>({1, 1, K, 1}, 128, 1.0f);
    auto& off = ts.make<Int32Tensor>({1, 1, 1, 1 + K});
    data<int32_t>(off)[0] = 5;  // the output key
    for (uint32_t k = 0; k < K; ++k) {
      // A value of -1000 marks a tap with no neighbour. Its offset word becomes -1, and its weight
      // of 9 must then have no effect on the start value.
      const bool none = t.feature[k] == -1000;
      // Adding the zero offset lets an unsigned byte carry a negative feature: -5 is stored as
      // 123, which reads back as 123 - 128.
      data<uint8_t>(f)[k] = none ? 0 : uint8_t(t.feature[k] + 128);
      data<int32_t>(off)[1 + k] = none ? -1 : int32_t(k);
    }
    // With weight zero offset 0 and step 1, the stored byte is the weight itself.
    auto& w = ts.make<QuantUint8Tensor_5D>({1, 1, K, 1, 1}, 0, 1.0f);
    for (uint32_t k = 0; k < K; ++k) data<uint8_t>(w)[k] = t.weight;
    auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
    data<uint8_t>(st)[0] = t.start;
    auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f / t.scale);
    ASSERT_EQ((do_conv<QuantUint16Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(out, f, off,
                                                                                                            w, st)),
              0);
    EXPECT_EQ(data<uint16_t>(out)[0], t.want);
  }
}

// The contribution is the single-precision product rounded half away from
// zero: just below one half (0.5 - 2^-25) rounds to 0 either way; adding 0.5
// in single precision would round the sum up to 1.0 and add one.
TEST(SparseCompute, JustBelowOneHalfRoundsToZero) {
  // The largest float below one half.
  const float below = std::nextafter(0.5f, 0.0f);
  for (int sign : {1, -1}) {
    Tensors ts;
    auto& f = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 128, below);  // feature step 0.5 - 2^-25
    // Bytes 129 and 127 stand for features +1 and -1. With weight 1 and the other steps 1, the
    // scaled contribution is exactly plus or minus the value under test.
    data<uint8_t>(f)[0] = uint8_t(128 + sign);
    auto& off = ts.make<Int32Tensor>({1, 1, 1, 2});
    data<int32_t>(off)[0] = 5;
    data<int32_t>(off)[1] = 0;
    auto& w = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 1}, 0, 1.0f);
    data<uint8_t>(w)[0] = 1;
    auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
    data<uint8_t>(st)[0] = 50;
    auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
    ASSERT_EQ((do_conv<QuantUint16Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(out, f, off,
                                                                                                            w, st)),
              0);
    EXPECT_EQ(data<uint16_t>(out)[0], 50) << sign;
  }
}

// Offset rows are {7, 0}, {-1, 1} and {9, 1}. The middle row names a valid slot, but its key of -1
// means there is no site, so that slot must not be added.
TEST(SparseCompute, TheByteFormStoresOneBytePerValueAndMissingRowsKeepTheStart) {
  Tensors ts;
  const uint32_t R = 3, Cout = 4;
  auto& f = ts.make<QuantUint8Tensor>({1, 1, 2, 1}, 0, 1.0f);
  data<uint8_t>(f)[0] = 2;
  data<uint8_t>(f)[1] = 3;
  auto& off = ts.make<Int32Tensor>({1, 1, R, 2});
  const int32_t o[6] = {7, 0, -1, 1, 9, 1};  // row 1: no output site
  std::memcpy(off.raw_data(), o, sizeof o);
  auto& w = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, Cout}, 0, 1.0f);
  for (uint32_t c = 0; c < Cout; ++c) data<uint8_t>(w)[c] = uint8_t(c + 1);
  auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, Cout});
  // Start values 0, 10, 20, 30 and weights 1 to 4 give each channel its own result: channel 3 ends
  // at 30 + 2 * 4 = 38 in row 0 and 30 + 3 * 4 = 42 in row 2.
  for (uint32_t c = 0; c < Cout; ++c) data<uint8_t>(st)[c] = uint8_t(10 * c);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, R, Cout}, 0, 1.0f);
  ASSERT_EQ((do_conv<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(out, f, off, w,
                                                                                                         st)),
            0);
  for (uint32_t c = 0; c < Cout; ++c) {
    EXPECT_EQ(data<uint8_t>(out)[c], 10 * c + 2 * (c + 1));
    EXPECT_EQ(data<uint8_t>(out)[Cout + c], 10 * c);  // the start values
    EXPECT_EQ(data<uint8_t>(out)[2 * Cout + c], 10 * c + 3 * (c + 1));
  }
  // The byte after the 12 stored values is intact, so the values were not written as 16-bit words.
  EXPECT_EQ(after_storage(out)[0], kCanary);
}

TEST(SparseCompute, PackingGathersAndDenseRows) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 3});
  // Packing keeps the low byte and does not saturate: 0x0100 becomes 0, not 255.
  data<uint16_t>(in)[0] = 0x01FF;
  data<uint16_t>(in)[1] = 0x0100;
  data<uint16_t>(in)[2] = 0x0042;
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 3});
  ASSERT_EQ((spconv_pack_impl<QuantUint8Tensor, QuantUint16Tensor>(b, in)), 0);
  EXPECT_EQ(data<uint8_t>(b)[0], 0xFF);
  EXPECT_EQ(data<uint8_t>(b)[1], 0x00);
  EXPECT_EQ(data<uint8_t>(b)[2], 0x42);
  // Row gathers: index -1 writes the zero offset.
  auto& src = ts.make<QuantUint8Tensor_TCM>({1, 1, 3, 128});
  // Row r is filled with r + 1, so indices 2, -1, 0 must give rows of 3, the zero offset 9, and 1.
  for (uint32_t i = 0; i < 3 * 128; ++i) data<uint8_t>(src)[i] = uint8_t(i / 128 + 1);
  auto& idx = ts.make<Int32Tensor>({1, 1, 3, 1});
  const int32_t ix[3] = {2, -1, 0};
  std::memcpy(idx.raw_data(), ix, sizeof ix);
  auto& rows = ts.make<QuantUint8Tensor_TCM>({1, 1, 3, 128}, 9, 1.0f);
  ASSERT_EQ((sparse_conv_data_align<true, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, Int32Tensor>(rows, src, idx)), 0);
  for (uint32_t i = 0; i < 128; ++i) {
    EXPECT_EQ(data<uint8_t>(rows)[i], 3);
    EXPECT_EQ(data<uint8_t>(rows)[128 + i], 9);
    EXPECT_EQ(data<uint8_t>(rows)[256 + i], 1);
  }
  auto& narrow_src = ts.make<QuantUint8Tensor_TCM>({1, 1, 3, 5});
  // Five-byte rows with a distinct value in each position, so a shifted or overlong copy would
  // show. The same indices select bytes 10 to 14, the zero offset 4, and bytes 0 to 4.
  for (uint32_t i = 0; i < 15; ++i) data<uint8_t>(narrow_src)[i] = uint8_t(i);
  auto& narrow = ts.make<QuantUint8Tensor_TCM>({1, 1, 3, 5}, 4, 1.0f);
  ASSERT_EQ((sparse_conv_data_align<false, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, Int32Tensor>(narrow, narrow_src,
                                                                                                    idx)),
            0);
  const uint8_t want[15] = {10, 11, 12, 13, 14, 4, 4, 4, 4, 4, 0, 1, 2, 3, 4};
  EXPECT_EQ(std::vector<uint8_t>(data<uint8_t>(narrow), data<uint8_t>(narrow) + 15), std::vector<uint8_t>(want, want + 15));
  EXPECT_EQ(after_storage(narrow)[0], kCanary);
  // Dense: an empty key list leaves the zero offset; a key outside the output is skipped.
  auto& keys = ts.make<Int32Tensor>({1, 1, 1, 2});
  // x takes the low 4 bits and y the bits above, so this key is 18, the value quoted in the log
  // line below.
  data<int32_t>(keys)[0] = (1 << 4) | 2;        // (y, x) = (1, 2) with widths 3, 4 (Y 4, X 8)
  data<int32_t>(keys)[1] = (5 << 4) | 2;        // y = 5 is outside Y = 4
  auto& frows = ts.make<QuantUint8Tensor>({1, 1, 2, 2});
  for (uint32_t i = 0; i < 4; ++i) data<uint8_t>(frows)[i] = uint8_t(50 + i);
  auto& dense = ts.make<QuantUint8Tensor>({1, 4, 8, 2}, 7, 1.0f);
  zp_test::LogCapture log(11);
  ASSERT_EQ((sparse_to_dense_2d<QuantUint8Tensor, Int32Tensor>(dense, keys, frows)), 0);
  std::vector<uint8_t> dw(64, 7);
  // Only the first feature row lands, at byte (1 * 8 + 2) * 2 = 20. The second row's 52 and 53
  // must appear nowhere.
  dw[(1 * 8 + 2) * 2] = 50;
  dw[(1 * 8 + 2) * 2 + 1] = 51;
  EXPECT_EQ(std::vector<uint8_t>(data<uint8_t>(dense), data<uint8_t>(dense) + 64), dw);
  EXPECT_TRUE(log.contains("sparse_conv:2133:SparseConv:SparseToDense2D: Writing to out(-1,1,2), decoded from keyval=18, (4,8)\n"));
  // With no keys the feature rows passed alongside are not used, and all 16 bytes hold the zero
  // offset.
  auto& none = ts.make<Int32Tensor>({1, 1, 1, 0});
  auto& dense0 = ts.make<QuantUint8Tensor>({2, 2, 2, 2}, 7, 1.0f);
  ASSERT_EQ((sparse_to_dense<QuantUint8Tensor, Int32Tensor>(dense0, none, frows)), 0);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(data<uint8_t>(dense0)[i], 7);
}

TEST(SparseCompute, ScatterCopiesOnlyIntoTheSlotHoldingTheKey) {
  Tensors ts;
  const uint32_t S = 16, D = 3;
  auto& keys = ts.make<Int32Tensor>({1, 1, 1, 3});
  const int32_t k[3] = {11, 12, 13};
  std::memcpy(keys.raw_data(), k, sizeof k);
  auto& table = ts.make<Int32Tensor_TCM>({1, 1, 1, S});
  auto& probe = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& scratch = ts.make<Int32Tensor_TCM>({1, 1, 1, 32});
  TensorSclrDT<DType::Int32> two(nullptr, 2), zero(nullptr, 0), three(nullptr, 3);
  // Only keys 11 and 12 go in, while the scatter below is given all three rows. The row of key 13
  // must then be dropped and not land in some other slot.
  ASSERT_EQ(gen_cloud_hash_table_sarn(table, probe, scratch, keys, two), 0);  // key 13 is not in the table
  auto& rows = ts.make<QuantUint8Tensor_TCM>({1, 1, 3, D});
  for (uint32_t i = 0; i < 9; ++i) data<uint8_t>(rows)[i] = uint8_t(i + 1);
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, S, D});
  ASSERT_EQ(import_cloud_data_sarn(out, scratch, keys, rows, three, table, probe), 0);
  // The expected output is built by scanning the finished table, so the test does not depend on
  // which slot a key hashes to. The slot holding key 12 must contain bytes 4, 5, 6; slots without
  // a listed key must contain 0.
  auto const* t = data<int32_t>(table);
  std::vector<uint8_t> want(S * D, 0);
  for (uint32_t s = 0; s < S; ++s)
    for (uint32_t i = 0; i < 2; ++i)
      if (t[s] == k[i])
        for (uint32_t d = 0; d < D; ++d) want[s * D + d] = uint8_t(i * D + d + 1);
  EXPECT_EQ(std::vector<uint8_t>(data<uint8_t>(out), data<uint8_t>(out) + S * D), want);
  // The output still holds the earlier rows, so with a count of 0 the call must clear each slot,
  // not just skip the copying.
  ASSERT_EQ(import_cloud_data_sarn(out, scratch, keys, rows, zero, table, probe), 0);
  for (uint32_t i = 0; i < S * D; ++i) EXPECT_EQ(data<uint8_t>(out)[i], 0);
}

TEST(SparseComputeRefusals, SlotsAndIndicesOutsideTheirSourcesAndShortRows) {
  Tensors ts;
  zp_test::LogCapture log(0);
  auto& f = ts.make<QuantUint8Tensor>({1, 1, 2, 1});
  auto& off = ts.make<Int32Tensor>({1, 1, 1, 2});
  // The first word is the output key and the second the slot; with two feature rows only slots 0
  // and 1 exist.
  const int32_t o[2] = {1, 2};  // slot 2 of two feature rows
  std::memcpy(off.raw_data(), o, sizeof o);
  auto& w = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 1});
  auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  EXPECT_EQ((do_conv<QuantUint16Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(out, f, off,
                                                                                                            w, st)),
            255);
  auto& w2 = ts.make<QuantUint8Tensor_5D>({1, 1, 2, 1, 1});  // two taps need rows of three words
  // Slot 0 is valid again, which leaves the short row as the reason for the second refusal.
  data<int32_t>(off)[1] = 0;
  EXPECT_EQ((do_conv<QuantUint16Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(out, f, off,
                                                                                                            w2, st)),
            255);
  // Checked once after both calls, so neither refusal may have written to the output.
  EXPECT_TRUE(untouched(out));
  auto& src = ts.make<QuantUint8Tensor_TCM>({1, 1, 2, 128});
  auto& idx = ts.make<Int32Tensor>({1, 1, 1, 1});
  // One past the last of the two source rows. Unlike -1, which fills with the zero offset, this
  // index is refused.
  data<int32_t>(idx)[0] = 2;
  auto& rows = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 128});
  EXPECT_EQ((sparse_conv_data_align<true, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, Int32Tensor>(rows, src, idx)), 255);
  EXPECT_TRUE(untouched(rows));
}

}  // namespace
}  // namespace sparse_compute_test
}  // namespace ops_int_test
