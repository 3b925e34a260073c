// Aligned slice: block realignment, depth rotation, the flat window copy and
// the element reference, each against an element model; refusals; every
// signature from a serialized graph through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/shape_tensor.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Checks an op that copies a window of a 4-D tensor, starting at given offsets, into a smaller
// tensor. The fixture makes the tensors, fills the input from a seeded generator, calls the op and
// compares every output element with the input element shifted by the offsets. The elements alone
// can't show which path ran, so the tests read the log: the reference path leaves a warning and
// the fast paths leave none. Refusals are proved on outputs filled beforehand. The last two tests
// look each signature up in the registry and run it from a serialized graph.
template <class T>
GraphStatus aligned_slice(T& out, T const& in, TensorShape<4> const& offsets);

namespace aligned_slice_test {
namespace {

using ops_int_test::at;

// Searched for as literal text, so a reworded warning would fail the tests that expect it and let
// those that expect its absence pass without proof.
constexpr char kRefLine[] = "aligned_slicepad:100:WARNING:AlignedSlice using reference code";

// Shape tensors are built on the graph g and held in owned, so the destructor clears owned before
// it resets g.
struct AlignedSliceOp : ::testing::Test {
  ops_int_test::Tensors ts;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(3);
  std::vector<std::unique_ptr<Tensor>> owned;
  zp_test::LogCapture log{1};

  // The four offsets travel as the sizes of a rank 4 shape tensor. It has no data buffer: the op
  // reads the values from the shape itself.
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = DType::Int32;
    def.max_sizes[0] = a, def.max_sizes[1] = b, def.max_sizes[2] = c, def.max_sizes[3] = d;
    owned.push_back(std::make_unique<TensorShape<4>>(nullptr, def, *g));
    // The reference outlives later calls: when owned grows it moves the pointers, not the tensors
    // they own.
    return static_cast<TensorShape<4>&>(*owned.back());
  }
  // Writes through at(), so only elements inside the dimensions get values and a block's padding
  // keeps what it had. The same seed and dimensions give the same data.
  template <class T>
  void fill(T& t, uint32_t seed) {
    std::mt19937 rng(seed);
    auto [d, n] = t.get_dims();
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c) at(t, b, h, w, c) = static_cast<typename T::element_type>(rng());
  }
  // The output equals the input's window at the offsets.
  template <class T>
  void expect_window(T& out, T& in, std::vector<uint32_t> s) {
    // Loops over the output's dimensions, so the window's extent comes from out and s gives its
    // start alone. The caller must keep start plus extent within the input.
    auto [d, n] = out.get_dims();
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c)
            ASSERT_EQ(at(out, b, h, w, c), at(in, b + s[0], h + s[1], w + s[2], c + s[3]))
                << b << "," << h << "," << w << "," << c;
  }
  ~AlignedSliceOp() override {
    owned.clear();
    g.reset();
  }
};

// Blocks of a crouton tensor set to one byte.
template <class T>
void poison_blocks(T& t, uint8_t v) {
  // 2048 bytes is one whole block, for example 8 x 8 x 32 elements of 8 bits, so padding past the
  // tensor's dimensions is set too.
  for (unsigned k = 0; k < t.blocktab_len(); ++k) std::memset(t.blocktab_ptr()[k], v, 2048);
}

// Row 3 and column 5 of an 8 x 8 block give the in-block start 3 * 8 + 5 = 29. Both tensors span
// two blocks in height, width and depth, so output blocks gather elements from neighbouring input
// blocks, and batch 1 of the input becomes batch 0 of the output.
TEST_F(AlignedSliceOp, RealignmentWithInBlockStart29PerBatch) {
  auto& in = ts.make<QUint8CroutonTensor>({3, 14, 15, 40});
  auto& out = ts.make<QUint8CroutonTensor>({2, 9, 9, 40});
  fill(in, 1);
  ASSERT_EQ(aligned_slice(out, in, shape(1, 3, 5, 0)), 0);
  expect_window(out, in, {1, 3, 5, 0});
  EXPECT_FALSE(log.contains(kRefLine));
}

// The window ends exactly at the input's edge, 3 + 9 = 12 rows and 5 + 6 = 11 columns, so the last
// row and column are read as well.
TEST_F(AlignedSliceOp, SixteenBitRealignmentTakesColumnAndRowApart) {
  auto& in = ts.make<QUint16CroutonTensor>({2, 12, 11, 33});
  auto& out = ts.make<QUint16CroutonTensor>({2, 9, 6, 33});
  fill(in, 2);
  ASSERT_EQ(aligned_slice(out, in, shape(0, 3, 5, 0)), 0);
  expect_window(out, in, {0, 3, 5, 0});
  EXPECT_FALSE(log.contains(kRefLine));
}

TEST_F(AlignedSliceOp, DepthRotationByFourZeroesTheChannelsPastTheOutput) {
  auto& in = ts.make<QUint8CroutonTensor>({2, 8, 8, 32});
  auto& out = ts.make<QUint8CroutonTensor>({2, 8, 8, 16});
  fill(in, 3);
  // Without the poison, channels the op failed to clear could hold zero by chance and pass the
  // check below.
  poison_blocks(out, 0xCC);
  ASSERT_EQ(aligned_slice(out, in, shape(0, 0, 0, 4)), 0);
  expect_window(out, in, {0, 0, 0, 4});
  EXPECT_FALSE(log.contains(kRefLine));
  for (unsigned k = 0; k < out.blocktab_len(); ++k) {
    auto const* o = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
    auto const* i = static_cast<uint8_t const*>(in.blocktab_ptr()[k]);
    // Each run of 32 bytes is the depth at one position. Byte 0 comes from input byte 4, byte 15
    // from byte 19, and bytes 16 to 31 lie past the output's 16 channels and must be zero.
    for (unsigned j = 0; j < 2048; ++j) ASSERT_EQ(o[j], j % 32 < 16 ? i[j + 4] : 0) << k << " " << j;
  }
}

TEST_F(AlignedSliceOp, SixteenBitRotationByThreeChannelsMovesTwelveBytes) {
  auto& in = ts.make<QUint16CroutonTensor>({1, 8, 8, 32});
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 8, 20});
  fill(in, 4);
  poison_blocks(out, 0xCC);
  ASSERT_EQ(aligned_slice(out, in, shape(0, 0, 0, 3)), 0);
  expect_window(out, in, {0, 0, 0, 3});
  EXPECT_FALSE(log.contains(kRefLine));
  auto const* o = static_cast<uint8_t const*>(out.blocktab_ptr()[0]);
  auto const* i = static_cast<uint8_t const*>(in.blocktab_ptr()[0]);
  // A 16-bit block interleaves two positions, so one channel takes 4 bytes: 3 channels are a shift
  // of 12, and 20 channels fill 80 of every 128 bytes. Byte 79 comes from input byte 91 and byte
  // 80 is zero.
  for (unsigned j = 0; j < 2048; ++j) ASSERT_EQ(o[j], j % 128 < 80 ? i[j + 12] : 0) << j;
}

TEST_F(AlignedSliceOp, FastPathsDeclinedTakeTheReferenceWithTheWarning) {
  {
    // Input depth 40: two depth blocks, no rotation.
    auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 40});
    auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 16});
    fill(in, 5);
    ASSERT_EQ(aligned_slice(out, in, shape(0, 0, 0, 4)), 0);
    expect_window(out, in, {0, 0, 0, 4});
    EXPECT_TRUE(log.contains(kRefLine));
  }
  // The first case has already logged the warning. Without this clear the second check would pass
  // whichever path ran.
  log.clear();
  {
    // A depth slice that also shortens the rows: the block grids differ.
    auto& in = ts.make<QUint8CroutonTensor>({1, 16, 8, 32});
    auto& out = ts.make<QUint8CroutonTensor>({1, 5, 8, 16});
    fill(in, 6);
    ASSERT_EQ(aligned_slice(out, in, shape(0, 0, 0, 4)), 0);
    expect_window(out, in, {0, 0, 0, 4});
    EXPECT_TRUE(log.contains(kRefLine));
  }
}

// The scale ratio 0.5 / 0.25 is exactly 2, so the expected value needs no rounding. Channels 30 to
// 37 also cross from the first depth block into the second.
TEST_F(AlignedSliceOp, ReferenceRequantizesToTheOutput) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 4, 4, 40}, 10, 0.5f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 2, 2, 8}, 3, 0.25f);
  fill(in, 7);
  ASSERT_EQ(aligned_slice(out, in, shape(0, 1, 1, 30)), 0);
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 2; ++w)
      for (unsigned c = 0; c < 8; ++c) {
        const int q = at(in, 0, h + 1, w + 1, c + 30);
        // Input 100 gives 90 * 2 + 3 = 183, input 5 gives -7 and clamps to 0, and input 200 gives
        // 383 and clamps to 255.
        const int want = std::min(255, std::max(0, (q - 10) * 2 + 3));
        ASSERT_EQ(at(out, 0, h, w, c), want);
      }
}

TEST_F(AlignedSliceOp, FlatEightAndSixteenBitUseTheWindowCopyWithoutALine) {
  auto& in8 = ts.make<QuantUint8Tensor>({2, 5, 6, 7});
  auto& out8 = ts.make<QuantUint8Tensor>({1, 3, 2, 4});
  fill(in8, 8);
  ASSERT_EQ(aligned_slice(out8, in8, shape(1, 2, 3, 3)), 0);
  expect_window(out8, in8, {1, 2, 3, 3});
  auto& in16 = ts.make<PlainBFloat16Tensor>({1, 4, 4, 9});
  auto& out16 = ts.make<PlainBFloat16Tensor>({1, 2, 4, 5});
  // Raw bit patterns are written and compared as integers, so no float conversion can hide a
  // changed bit. 977 is odd, so the 144 products stay distinct after they wrap to 16 bits.
  for (unsigned i = 0; i < 4 * 4 * 9; ++i) static_cast<uint16_t*>(in16.raw_data())[i] = uint16_t(i * 977);
  ASSERT_EQ(aligned_slice(out16, in16, shape(0, 1, 0, 2)), 0);
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned c = 0; c < 5; ++c)
        ASSERT_EQ(static_cast<uint16_t*>(out16.raw_data())[(h * 4 + w) * 5 + c],
                  static_cast<uint16_t*>(in16.raw_data())[((h + 1) * 4 + w) * 9 + c + 2]);
  EXPECT_FALSE(log.contains(kRefLine));
  // The byte just past the output's storage must still hold the canary, which shows the copy did
  // not run over the end.
  EXPECT_EQ(ops_int_test::after_storage(out8)[0], ops_int_test::kCanary);
}

// Even a slice at offset zero with equal shapes, where a plain copy would do, goes through the
// reference path for these types.
TEST_F(AlignedSliceOp, ThirtyTwoBitTypesAlwaysWarn) {
  auto& in = ts.make<Int32Tensor>({1, 3, 3, 5});
  auto& out = ts.make<Int32Tensor>({1, 3, 3, 5});
  fill(in, 9);
  ASSERT_EQ(aligned_slice(out, in, shape(0, 0, 0, 0)), 0);
  expect_window(out, in, {0, 0, 0, 0});
  EXPECT_TRUE(log.contains(kRefLine));
  auto& ci = ts.make<Int32CroutonTensor>({1, 9, 5, 40});
  auto& co = ts.make<Int32CroutonTensor>({1, 4, 3, 7});
  fill(ci, 10);
  // The window starts in the second depth block and ends on the input's last row, column and
  // channel: 5 + 4 = 9, 2 + 3 = 5 and 33 + 7 = 40.
  ASSERT_EQ(aligned_slice(co, ci, shape(0, 5, 2, 33)), 0);
  expect_window(co, ci, {0, 5, 2, 33});
}

TEST_F(AlignedSliceOp, OffsetsOrAnExtentPastTheInputAreRefusedAndWriteNothing) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& out = ts.make<QUint8CroutonTensor>({1, 4, 4, 16});
  fill(in, 11);
  poison_blocks(out, 0xCC);
  zp_test::LogCapture errors(0);
  // The first four rows pass the input by one, such as 5 + 4 = 9 rows of 8 or 17 + 16 = 33
  // channels of 32. The last two probe the arithmetic: 0xFFFFFFFF + 4 wraps to 3 in 32 bits, and
  // 0x80000000 is negative when read as signed.
  const std::vector<std::vector<uint32_t>> bad = {
      {1, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 17}, {0, 0xFFFFFFFFu, 0, 0}, {0, 0, 0, 0x80000000u}};
  for (auto const& s : bad) {
    EXPECT_EQ(aligned_slice(out, in, shape(s[0], s[1], s[2], s[3])), -1);
    for (unsigned k = 0; k < out.blocktab_len(); ++k)
      for (unsigned j = 0; j < 2048; ++j) ASSERT_EQ(static_cast<uint8_t*>(out.blocktab_ptr()[k])[j], 0xCC);
  }
  EXPECT_TRUE(errors.contains("AlignedSlice: offsets"));
  auto& f_in = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  auto& f_out = ts.make<QuantUint8Tensor>({1, 2, 2, 4});
  std::memset(f_out.raw_data(), 0x77, 16);
  // Channel offset 1 plus 4 channels passes the input's 4, so the flat copy has to refuse as the
  // block path does.
  EXPECT_EQ(aligned_slice(f_out, f_in, shape(0, 0, 0, 1)), -1);
  for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(static_cast<uint8_t*>(f_out.raw_data())[i], 0x77);
}

// One tag serves output and input alike, hence the *2, and s4 is the shape tensor with the
// offsets. Both tests below walk this list, so a new signature belongs here and in the count of
// 22.
const std::vector<std::string> kSignatures = {
    "AlignedSlice@CB*2.s4", "AlignedSlice@cB*2.s4", "AlignedSlice@CH*2.s4", "AlignedSlice@cH*2.s4",
    "AlignedSlice@fB*2.s4", "AlignedSlice@FB*2.s4", "AlignedSlice@fH*2.s4", "AlignedSlice@FH*2.s4",
    "AlignedSlice@Ce*2.s4", "AlignedSlice@ce*2.s4", "AlignedSlice@fe*2.s4", "AlignedSlice@Fe*2.s4",
    "AlignedSlice@Cg*2.s4", "AlignedSlice@cg*2.s4", "AlignedSlice@fg*2.s4", "AlignedSlice@Fg*2.s4",
    "AlignedSlice@Ff*2.s4", "AlignedSlice@fi*2.s4", "AlignedSlice@Fi*2.s4", "AlignedSlice@ci*2.s4",
    "AlignedSlice@Ci*2.s4", "AlignedSlice@t*2.s4"};

TEST(AlignedSliceRegistration, TheTwentyTwoSignatures) {
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  EXPECT_EQ(kSignatures.size(), 22u);
  for (auto const& s : kSignatures) {
    auto it = ops.find(s);
    ASSERT_NE(it, ops.end()) << s;
    EXPECT_EQ(it->second.fn.code, 0x52u) << s;
  }
}

// Every signature in a serialized graph: a window of a 2 x 9 x 10 x 35 input
// at (1, 1, 2, s3), crouton inputs also with leading pads, against the
// element model.
TEST(AlignedSliceInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  const std::vector<uint32_t> dims = {2, 9, 10, 35};
  for (auto const& sig : kSignatures) {
    const std::string tag = sig.substr(sig.find('@') + 1, sig.find('*') - sig.find('@') - 1);
    // The tag t names no element type, so that signature runs on flat float data.
    const std::string data_tag = tag == "t" ? "ff" : tag;
    for (uint32_t s3 : {0u, 3u}) {
      for (bool padded : {false, true}) {
        if (padded && !ops_int_test::is_crouton(data_tag)) continue;
        SCOPED_TRACE(sig + " s3=" + std::to_string(s3) + (padded ? " padded" : ""));
        const unsigned es = ops_int_test::element_bytes(data_tag);
        ops_int_test::OpTensor in;
        in.tag = data_tag;
        in.dims = dims;
        in.constant = ops_int_test::is_crouton(data_tag);
        if (padded) in.pad = {0, 3, 1, 0};
        in.elements.resize(in.count() * es);
        // The seed depends on s3 alone, so the padded and unpadded runs of a signature slice the
        // same data.
        std::mt19937 rng(77 + s3);
        for (auto& b : in.elements) b = static_cast<uint8_t>(rng());
        if (data_tag == "ff")
          for (uint32_t i = 0; i < in.count(); ++i) {
            // Random bytes could form NaNs, so float inputs get whole numbers from -500 to 499
            // instead.
            const float f = static_cast<float>(i % 1000) - 500.0f;
            std::memcpy(&in.elements[4 * i], &f, 4);
          }
        ops_int_test::OpTensor offs;
        offs.tag = "s4";
        offs.dims = {1, 1, 2, s3};
        offs.constant = true;
        ops_int_test::OpTensor out;
        out.tag = data_tag;
        // Leaves two channels unread at the end: s3 = 0 reads channels 0 to 32 and s3 = 3 reads 3
        // to 32, so both windows pass the 32-channel block edge.
        out.dims = {1, 5, 6, 35 - s3 - 2};
        auto r = runner.run(sig, {in, offs}, out);
        ASSERT_EQ(r.load, 0);
        ASSERT_EQ(r.status, 0);
        std::vector<uint8_t> want;
        for (uint32_t h = 0; h < 5; ++h)
          for (uint32_t w = 0; w < 6; ++w)
            for (uint32_t c = 0; c < out.dims[3]; ++c) {
              // The input's row-major index with batch 1, row h + 1 and column w + 2. The first
              // element for s3 = 3 is (10 * 10 + 2) * 35 + 3 = 3573.
              const uint32_t i = ((1 * 9 + h + 1) * 10 + w + 2) * 35 + c + s3;
              want.insert(want.end(), &in.elements[i * es], &in.elements[i * es] + es);
            }
        EXPECT_EQ(r.elements, want);
      }
    }
  }
}

}  // namespace
}  // namespace aligned_slice_test
