// Neighbour offsets of the sparse convolution: the submanifold single site,
// padding at the border, missing output sites, the Bloom filter's flag, a
// point cloud against a brute-force model, the split columns (3-D and 2-D,
// in a graph from either placement of their two outputs),
// and the refusal of rows shorter than the taps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ops/conv/sparse_conv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sparse_offsets_test {
namespace {

// A cloud in tables: keys, the input table (HashFromCoords), its filter.
struct Cloud {
  // The pointers below refer to tensors made in ts, so they are valid for as long as the Cloud
  // lives, and tests add their own outputs to the same ts.
  Tensors ts;
  Int32Tensor* keys;
  Int32Tensor_TCM* table;
  Int32Tensor* probe;
  Int32Tensor* bloom;
  PlainFloatTensor *in_shape, *out_shape, *kernel, *stride, *pad, *dil;
  Int32Tensor* subm;
  // ext holds six extents, the input's three followed by the output's three. One stride s, padding
  // p and dilation d serve all three axes. In the 2-D tests the first two extents and kernel sizes
  // are y and x, and the third is 1.
  Cloud(std::vector<int32_t> const& k, uint32_t S, std::vector<uint32_t> ext, uint32_t kz, uint32_t ky, uint32_t kx,
        int s, int p, int d, int sub) {
    keys = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(k.size())});
    std::memcpy(keys->raw_data(), k.data(), 4 * k.size());
    table = &ts.make<Int32Tensor_TCM>({1, 1, 1, S});
    probe = &ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& scratch = ts.make<Int32Tensor_TCM>({1, 1, 1, 32});
    TensorSclrDT<DType::Int32> n(nullptr, int32_t(k.size()));
    // A fatal ASSERT cannot be used in a constructor, so a failed build is recorded here and the
    // constructor goes on.
    EXPECT_EQ(gen_cloud_hash_table_sarn(*table, *probe, scratch, *keys, n), 0);
    // The filter is built in VTCM and read from DDR.
    auto& bv = ts.make<Int32Tensor_TCM>({1, 1, 1, 256});
    // The filter tensor starts cleared, so the flags found in it later come from gen_bloom_filter
    // and not from old memory.
    std::memset(bv.raw_data(), 0, bv.total_storage_bytes());
    EXPECT_EQ(gen_bloom_filter(bv, *table), 0);
    bloom = &ts.make<Int32Tensor>({1, 1, 1, 256});
    // The byte count comes from bv, so the copy relies on both placements storing 256 words in the
    // same layout.
    std::memcpy(bloom->raw_data(), bv.raw_data(), bv.total_storage_bytes());
    // The shape tensors and the kernel carry their information in their extents; no elements are
    // written to them here.
    in_shape = &ts.make<PlainFloatTensor>({1, ext[0], ext[1], ext[2]});
    out_shape = &ts.make<PlainFloatTensor>({1, ext[3], ext[4], ext[5]});
    kernel = &ts.make<PlainFloatTensor>({kz, ky, kx, 1});
    // Stride and dilation lie along the last dimension, padding along the third. The indexing in
    // the loop below has to follow that difference.
    stride = &ts.make<PlainFloatTensor>({1, 1, 1, 3});
    pad = &ts.make<PlainFloatTensor>({1, 1, 3, 1});
    dil = &ts.make<PlainFloatTensor>({1, 1, 1, 3});
    for (int a = 0; a < 3; ++a) {
      at(*stride, 0, 0, 0, a) = float(s);
      at(*pad, 0, 0, a, 0) = float(p);
      at(*dil, 0, 0, 0, a) = float(d);
    }
    subm = &ts.make<Int32Tensor>({1, 1, 1, 1});
    at(*subm, 0, 0, 0, 0) = sub;
  }
  // Finds the slot by scanning the table from the start, so the expected values don't depend on
  // the hash function or on how collisions are resolved. The tests call it with keys of the cloud;
  // a key that is absent gives -1.
  int32_t slot_of(int32_t key) const {
    auto const* t = static_cast<int32_t const*>(table->raw_data());
    for (uint32_t i = 0; i < table->dim(3); ++i)
      if (t[i] == key) return int32_t(i);
    return -1;
  }
};

// Packs z above y above x. Nothing is masked, so a coordinate must be non-negative and fit its
// width, or it spills into the field above: with wx = 3, an x of 8 would read as y + 1.
int32_t key3(uint32_t wy, uint32_t wx, int64_t z, int64_t y, int64_t x) {
  return int32_t((uint32_t(z) << (wy + wx)) | (uint32_t(y) << wx) | uint32_t(x));
}

TEST(SparseOffsets, SubmanifoldSingleSiteHasItsOwnSlotAtTheCentre) {
  // Extents 4 x 4 x 4: widths 3 each.
  const int32_t site = key3(3, 3, 1, 2, 3);
  Cloud c({site}, 16, {4, 4, 4, 4, 4, 4}, 3, 3, 3, 1, 0, 1, 1);
  // The row has 30 words: the output key, 27 taps and two spare words, which are expected to be -1
  // as well.
  auto& out = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 30});
  auto& unused = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
  ASSERT_EQ(gen_conv_offsets(out, unused, *c.in_shape, *c.keys, *c.bloom, *c.table, *c.probe, *c.kernel, *c.stride,
                             *c.pad, *c.dil, *c.out_shape, *c.subm),
            0);
  auto const* w = static_cast<int32_t const*>(out.raw_data());
  EXPECT_EQ(w[0], site);
  // Taps are numbered with z slowest, so the centre (1, 1, 1) is (1 * 3 + 1) * 3 + 1 = 13. With
  // one site in the cloud, the other 26 taps have nothing to find.
  for (int t = 0; t < 27; ++t) EXPECT_EQ(w[1 + t], t == 13 ? c.slot_of(site) : -1) << t;
  EXPECT_EQ(w[28], -1);
  EXPECT_EQ(w[29], -1);
}

// The model is fixed to 3-bit fields, a 3 x 3 x 3 filter and extents of 6, so it fits the test
// below and not clouds of other sizes. Rows start as -1, and only the words that are known get
// overwritten.
std::vector<int32_t> brute(Cloud const& c, std::vector<int32_t> const& outs, int64_t s, int64_t p, int64_t d, int sub,
                           uint32_t L, std::set<int32_t> const& present) {
  std::vector<int32_t> rows(outs.size() * L, -1);
  // Without the submanifold flag the window starts at -p; with it, at -1 whatever p is. For p = 1
  // both give -1, so the two passes of the test below expect the same rows.
  const int64_t shift = (p - 1) * sub - p;
  for (size_t r = 0; r < outs.size(); ++r) {
    if (outs[r] == -1) continue;
    rows[r * L] = outs[r];
    const int64_t o[3] = {(outs[r] >> 6) & 7, (outs[r] >> 3) & 7, outs[r] & 7};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        for (int cc = 0; cc < 3; ++cc) {
          // Input coordinate of a tap: output 0 with stride 1, shift -1 and dilation 1 reads -1, 0
          // and 1 for taps 0, 1 and 2.
          const int64_t i[3] = {o[0] * s + shift + a * d, o[1] * s + shift + b * d, o[2] * s + shift + cc * d};
          bool inside = true;
          // The range test must come before key3: a coordinate of -1 would set all the higher bits
          // of the packed key.
          for (int64_t v : i) inside = inside && v >= 0 && v < 6;
          if (!inside) continue;
          const int32_t k = key3(3, 3, i[0], i[1], i[2]);
          rows[r * L + 1 + (a * 3 + b) * 3 + cc] = present.count(k) ? c.slot_of(k) : -1;
        }
  }
  return rows;
}

TEST(SparseOffsets, APointCloudEqualsTheBruteForceMapAndTheSplitColumns) {
  std::mt19937 rng(0x16111);
  std::set<int32_t> present;
  std::vector<int32_t> keys;
  while (keys.size() < 60) {
    // The order in which the three arguments draw from rng is left to the compiler, so the cloud
    // may differ between compilers. The expected rows are built from the same keys, so the
    // comparison holds either way.
    const int32_t k = key3(3, 3, rng() % 6, rng() % 6, rng() % 6);
    // A repeated draw is dropped, which keeps the keys unique; the loop ends at 60 of the 216
    // possible sites.
    if (present.insert(k).second) keys.push_back(k);
  }
  for (int sub : {0, 1}) {
    SCOPED_TRACE(sub);
    Cloud c(keys, 128, {6, 6, 6, 6, 6, 6}, 3, 3, 3, 1, 1, 1, sub);
    std::vector<int32_t> outs = keys;
    outs.resize(20);
    outs.push_back(-1);  // a missing output site: a row of -1
    // The origin goes last so that its row can be found at outs.size() - 1. It may or may not be a
    // site of the cloud, and it may repeat an earlier output; rows are worked out one by one, so
    // neither matters.
    outs.push_back(key3(3, 3, 0, 0, 0));
    auto& ok = c.ts.make<Int32Tensor>({1, 1, 1, uint32_t(outs.size())});
    std::memcpy(ok.raw_data(), outs.data(), 4 * outs.size());
    // One key word, 27 taps and one spare word. The model leaves the spare at -1, so the
    // comparison covers it too.
    const uint32_t L = 29;
    auto& off = c.ts.make<Int32Tensor_TCM>({1, 1, uint32_t(outs.size()), L});
    auto& unused = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
    ASSERT_EQ(gen_conv_offsets(off, unused, *c.in_shape, ok, *c.bloom, *c.table, *c.probe, *c.kernel, *c.stride,
                               *c.pad, *c.dil, *c.out_shape, *c.subm),
              0);
    auto const* w = static_cast<int32_t const*>(off.raw_data());
    EXPECT_EQ(std::vector<int32_t>(w, w + outs.size() * L), brute(c, outs, 1, 1, 1, sub, L, present));
    // Tap 0 of output (0, 0, 0) with padding 1 reads input -1: -1.
    if (sub == 0) {
      EXPECT_EQ(w[(outs.size() - 1) * L + 1], -1);
    }
    // Each split column equals its column of the whole map, with the column
    // in VTCM and the unused output in DDR or the other way round.
    for (auto [a, b, cc] : {std::array<int, 3>{0, 0, 0}, {1, 1, 1}, {2, 0, 1}, {1, 2, 2}}) {
      // Two words per row where one slot is produced, so the check reads word r * 2. A column row
      // has no key word in front, unlike a row of the whole map.
      auto& col = c.ts.make<Int32Tensor_TCM>({1, 1, uint32_t(outs.size()), 2});
      auto& ddr_col = c.ts.make<Int32Tensor>({1, 1, uint32_t(outs.size()), 2});
      auto& ddr_unused = c.ts.make<Int32Tensor>({1, 1, 1, 1});
      TensorSclrDT<DType::Int32> tz(nullptr, a), ty(nullptr, b), tx(nullptr, cc);
      ASSERT_EQ(gen_conv_offsets_split_channels(col, ddr_unused, *c.in_shape, ok, *c.bloom, *c.table, *c.probe,
                                                *c.kernel, *c.stride, *c.pad, *c.dil, *c.out_shape, *c.subm, tz, ty,
                                                tx),
                0);
      ASSERT_EQ(gen_conv_offsets_split_channels(ddr_col, unused, *c.in_shape, ok, *c.bloom, *c.table, *c.probe,
                                                *c.kernel, *c.stride, *c.pad, *c.dil, *c.out_shape, *c.subm, tz, ty,
                                                tx),
                0);
      // Tap (2, 0, 1) is compared with word 1 + (2 * 3 + 0) * 3 + 1 = 20 of the whole map's row.
      // Both placements are held to the same words, and the missing site must give -1 in each.
      for (void* data : {col.raw_data(), ddr_col.raw_data()}) {
        auto const* cw = static_cast<int32_t const*>(data);
        for (size_t r = 0; r < outs.size(); ++r)
          ASSERT_EQ(cw[r * 2], outs[r] == -1 ? -1 : w[r * L + 1 + (a * 3 + b) * 3 + cc]) << r;
      }
    }
  }
}

TEST(SparseOffsets, AClearedBloomFlagBlocksEveryLookupWithItsLine) {
  const int32_t site = key3(3, 3, 1, 1, 1);
  Cloud c({site}, 16, {4, 4, 4, 4, 4, 4}, 3, 3, 3, 1, 0, 1, 1);
  // The hash table still holds the site, and tap (1, 1, 1) of the submanifold window reads the
  // site itself. The -1 below therefore has to come from the filter, which the log line confirms.
  static_cast<uint32_t*>(c.bloom->raw_data())[0] = 0;
  auto& col = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
  auto& unused = c.ts.make<Int32Tensor>({1, 1, 1, 1});
  TensorSclrDT<DType::Int32> t1(nullptr, 1);
  zp_test::LogCapture log(11);
  ASSERT_EQ(gen_conv_offsets_split_channels(col, unused, *c.in_shape, *c.keys, *c.bloom, *c.table, *c.probe, *c.kernel,
                                            *c.stride, *c.pad, *c.dil, *c.out_shape, *c.subm, t1, t1, t1),
            0);
  EXPECT_EQ(at(col, 0, 0, 0, 0), -1);
  EXPECT_TRUE(log.contains("sparse_conv:1557:SparseConv:GenConvOffsets: Bloom filter blocking missing inquiry\n"));
  // The four numbers are the table's extents, with its 16 slots last. The text is matched exactly,
  // so a change to the op's log line has to be repeated here.
  EXPECT_TRUE(log.contains("sparse_conv:1468:SparseConv:GenConvOffsets: Input hash dimensions are 1,1,1,16\n"));
}

TEST(SparseOffsets, TheTwoDimensionalSplitFindsItsNeighbours) {
  // 2-D keys (y, x) over 8 x 8: widths 4 each; stride 1, submanifold.
  std::vector<int32_t> keys = {(2 << 4) | 3, (2 << 4) | 4, (3 << 4) | 3};
  Cloud c(keys, 16, {8, 8, 1, 8, 8, 1}, 3, 3, 1, 1, 0, 1, 1);
  auto& col = c.ts.make<Int32Tensor_TCM>({1, 1, 3, 1});
  auto& unused = c.ts.make<Int32Tensor>({1, 1, 1, 1});
  // Tap (1, 2): the right neighbour.
  TensorSclrDT<DType::Int32> ty(nullptr, 1), tx(nullptr, 2);
  zp_test::LogCapture log(11);
  ASSERT_EQ(gen_conv_offsets_split_channels_2d(col, unused, *c.in_shape, *c.keys, *c.bloom, *c.table, *c.probe,
                                               *c.kernel, *c.stride, *c.pad, *c.dil, *c.out_shape, *c.subm, ty, tx),
            0);
  auto const* w = static_cast<int32_t const*>(col.raw_data());
  // The keys are 35, 36 and 51. Output (2, 3) looks for (2, 4) = 36 and finds it; (2, 4) looks for
  // 37 and (3, 3) for 52, which are not in the cloud.
  EXPECT_EQ(w[0], c.slot_of(keys[1]));
  EXPECT_EQ(w[1], -1);
  EXPECT_EQ(w[2], -1);
  EXPECT_TRUE(log.contains("sparse_conv:1626:SparseConv:GenConvOffsets2D: processing output location at keyval=35"));
}

// Copies the first n 4-byte words as raw bytes for a graph constant; the tensor must hold at least
// n words.
std::vector<uint8_t> words_of(Tensor& t, uint32_t n) {
  std::vector<uint8_t> b(size_t{n} * 4);
  std::memcpy(b.data(), t.raw_data(), b.size());
  return b;
}

// The split forms in a graph: the column in VTCM and the unused output in DDR,
// and the other way round, give the same column.
TEST(SparseOffsets, TheSplitFormsRunFromEitherPlacementInAGraph) {
  OpRunner runner;
  // taps has three entries for the 3-D form and two for the 2-D one, and kernel is a full
  // four-extent shape.
  struct Form {
    bool three;
    std::vector<int32_t> keys;
    std::vector<uint32_t> ext, kernel;
    std::vector<int32_t> taps;
    std::vector<int> want;  // index into keys of the neighbour found, or -1
  };
  // 3-D over 4 x 4 x 4 (widths 3), tap (1, 1, 2) of a submanifold 3x3x3
  // filter: the x + 1 neighbour. 2-D over 8 x 8 (widths 4), tap (1, 2): the same.
  const std::vector<Form> forms = {
      {true,
       {key3(3, 3, 1, 1, 1), key3(3, 3, 1, 1, 2), key3(3, 3, 2, 1, 1)},
       {4, 4, 4},
       {3, 3, 3, 1},
       {1, 1, 2},
       {1, -1, -1}},
      {false, {(2 << 4) | 3, (2 << 4) | 4, (3 << 4) | 3}, {8, 8, 1}, {3, 3, 1, 1}, {1, 2}, {1, -1, -1}}};
  for (Form const& f : forms) {
    SCOPED_TRACE(f.three);
    // This Cloud serves to build the table, the filter and the probe word; the graph receives
    // copies of them as constants.
    Cloud c(f.keys, 16, {f.ext[0], f.ext[1], f.ext[2], f.ext[0], f.ext[1], f.ext[2]}, f.kernel[0], f.kernel[1],
            f.kernel[2], 1, 0, 1, 1);
    std::vector<int32_t> want;
    // The wanted values are written as key indices and turned into slots here, because the slot
    // depends on where the table put the key.
    for (int k : f.want) want.push_back(k < 0 ? -1 : c.slot_of(f.keys[size_t(k)]));
    const uint32_t N = uint32_t(f.keys.size());
    // The operands follow the order of the direct call's arguments after its two outputs: eleven
    // shared ones, with the taps appended below.
    std::vector<OpTensor> ins = {shape4({1, f.ext[0], f.ext[1], f.ext[2]}),
                                 konst("fi", {1, 1, 1, N}, bytes_of(f.keys)),
                                 konst("fi", {1, 1, 1, 256}, words_of(*c.bloom, 256)),
                                 konst("Fi", {1, 1, 1, 16}, words_of(*c.table, 16)),
                                 konst("fi", {1, 1, 1, 1}, words_of(*c.probe, 1)),
                                 konst("ff", f.kernel),
                                 konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{1, 1, 1})),
                                 konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{0, 0, 0})),
                                 konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{1, 1, 1})),
                                 shape4({1, f.ext[0], f.ext[1], f.ext[2]}),
                                 konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{1}))};
    for (int32_t t : f.taps) ins.push_back(ni(t));
    const std::string op = f.three ? "GenConvOffsetsSplit@" : "GenConvOffsetsSplit2D@";
    // The tags after the two outputs count 14 operands in 3-D and 13 in 2-D, the eleven shared
    // ones plus the taps, so this string and ins must change together.
    const std::string rest = f.three ? ".t.fi*2.Fi.fi.t*5.fi.ni*3" : ".t.fi*2.Fi.fi.t*5.fi.ni*2";
    for (auto [col, spare] : {std::pair<std::string, std::string>{"Fi", "fi"}, {"fi", "Fi"}}) {
      SCOPED_TRACE(col);
      auto r =
          runner.run(op + col + "." + spare + rest, ins, {result(col, {1, 1, N, 1}), result(spare, {1, 1, 1, 1})}, 0);
      ASSERT_EQ(r.status, 0);
      std::vector<int32_t> got(N);
      // The size is checked before the copy, so a short result fails here and is not read past its
      // end. It also shows that elements holds the first output alone.
      ASSERT_EQ(r.elements.size(), size_t{N} * 4);
      std::memcpy(got.data(), r.elements.data(), r.elements.size());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(SparseOffsets, RowsShorterThanTheTapsAreRefusedUntouched) {
  Cloud c({1}, 16, {4, 4, 4, 4, 4, 4}, 3, 3, 3, 1, 0, 1, 1);
  auto& off = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 27});  // 1 + 27 words needed
  auto& unused = c.ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
  zp_test::LogCapture log(0);
  EXPECT_EQ(gen_conv_offsets(off, unused, *c.in_shape, *c.keys, *c.bloom, *c.table, *c.probe, *c.kernel, *c.stride,
                             *c.pad, *c.dil, *c.out_shape, *c.subm),
            255);
  // A refusal has to come before the first write, key word included.
  EXPECT_TRUE(untouched(off));
}

}  // namespace
}  // namespace sparse_offsets_test
}  // namespace ops_int_test
