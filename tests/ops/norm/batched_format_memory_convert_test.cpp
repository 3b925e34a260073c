// The batched 16-bit crouton format: its two tensor types (codes, seed, clone
// record) and both conversions through the exported interface, against the
// byte-plane mapping, with the refusals (batch mismatch, pads, extents: 7).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/norm/batched_format_memory_convert.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace batched_format_memory_convert_test {
namespace {

// Inputs and outputs get the same offset 3 and step 0.25, so a conversion sees no difference in
// quantization between its two sides. Outputs leave the elements empty and pass the dims alone.
OpTensor tensor(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements = {}) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.offset = 3;
  t.step = 0.25f;
  t.elements = std::move(elements);
  t.constant = true;
  return t;
}

// The same seed gives the same values on every run; the cast keeps the low 16 bits of each 32-bit
// draw.
std::vector<uint16_t> random_u16(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = static_cast<uint16_t>(rng());
  return v;
}

// Image 2n: the low bytes of image n, image 2n + 1 its high bytes.
std::vector<uint8_t> byte_planes(std::vector<uint16_t> const& v, uint32_t images) {
  // Elements per image. The count must be a nonzero divisor of v.size(), otherwise the tail of v
  // would be left out of the planes.
  const size_t per = v.size() / images;
  std::vector<uint8_t> r(2 * v.size());
  for (uint32_t n = 0; n < images; ++n)
    for (size_t i = 0; i < per; ++i) {
      // With two images of 2160 elements, element 5 of image 1 puts its low byte at 2 * 2160 + 5
      // and its high byte at 3 * 2160 + 5.
      r[(2 * n) * per + i] = static_cast<uint8_t>(v[n * per + i]);
      r[(2 * n + 1) * per + i] = static_cast<uint8_t>(v[n * per + i] >> 8);
    }
  return r;
}

TEST(BatchedFormatTypes, CodesSeedAndCloneRecord) {
  EXPECT_EQ(BatchedQUint16CroutonTensor::tensor_info, 0x10000411u);
  // The TCM type differs from the plain one in bit 16 alone, here and in the format codes below.
  EXPECT_EQ(BatchedQUint16CroutonTensor_TCM::tensor_info, 0x10010411u);
  EXPECT_EQ(BatchedQUint16CroutonTensor::format_code, 0x101E0401u);
  EXPECT_EQ(BatchedQUint16CroutonTensor_TCM::format_code, 0x101F0401u);
  EXPECT_EQ(trisk::content_hash_seed(DType::QUInt8, 0), 0x107301u ^ 1u);
  Tensors ts;
  // Height 9, width 10 and depth 33 each run past a block border, so the block count below depends
  // on rounding up in all three directions: 16, 16 and 64.
  auto& t = ts.make<BatchedQUint16CroutonTensor>({2, 9, 10, 33}, 7, 0.5f);
  EXPECT_EQ(t.get_tensor_info(), 0x10000411u);
  EXPECT_EQ(t.get_tensor_format_code(), 0x101E0401u);
  const DTypeScaleOff q = t.get_dtype_intfc();
  // The element type is the 8-bit one although the type's name says 16: a 16-bit value is spread
  // over two images of bytes.
  EXPECT_EQ(q.dtype, DType::QUInt8);
  EXPECT_EQ(q.scale, 0.5f);
  EXPECT_EQ(q.offset, 7);
  Tensor::tensor_blockinfo info{};
  // Passing null for everything but the info record asks for the description alone, and the null
  // result confirms that nothing was cloned.
  EXPECT_EQ(t.clone_util(nullptr, nullptr, &info, nullptr), nullptr) << "no clone made";
  EXPECT_EQ(info.blocktab, t.blocktab_ptr());
  // 2 * 2 * 2 * 2 = 16 blocks. Each holds 8 * 8 * 32 = 2048 bytes, the figure checked next.
  EXPECT_EQ(info.nblocks, 2u * (16 / 8) * (16 / 8) * (64 / 32));
  EXPECT_EQ(info.block_bytes, 2048u);
  EXPECT_EQ(info.dtype, DType::QUInt8);
  EXPECT_EQ(info.memclass, MemoryClass::DDR);
  EXPECT_EQ(info.is_indirect, 1);
  EXPECT_EQ(info.is_chunked, 1);
  EXPECT_EQ(info.is_variable_block, 0);
  EXPECT_THROW(t.compare_sametype(nullptr), std::runtime_error);
  // Zero offsets first, then scales.
  auto& lower_offset = ts.make<BatchedQUint16CroutonTensor>({2, 9, 10, 33}, 6, 4.0f);
  auto& smaller_scale = ts.make<BatchedQUint16CroutonTensor>({2, 9, 10, 33}, 7, 0.25f);
  EXPECT_EQ(lower_offset.compare_sametype(&t), -1);
  EXPECT_EQ(t.compare_sametype(&lower_offset), 1);
  EXPECT_EQ(smaller_scale.compare_sametype(&t), -1);
  EXPECT_EQ(t.compare_sametype(&smaller_scale), 1);
  // (h mod 8) 256 + ((w mod 8) div 4) 128 + (d mod 32) 4 + (w mod 4) inside a block.
  auto* base = static_cast<uint8_t*>(*t.blocktab_at(0));
  // For height 3, width 6, depth 5 the sum is 768 + 128 + 20 + 2 = 918. All three lie inside the
  // first block, so block 0 is the right base.
  EXPECT_EQ(static_cast<uint8_t*>(static_cast<void*>(&at(t, 0, 3, 6, 5))), base + 3 * 256 + 128 + 20 + 2);
}

TEST(BatchedConversion, ToAndFromTheByteplanesInBothMemories) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 9, 6, 40};
  const uint32_t n = 2 * 9 * 6 * 40;
  std::vector<uint16_t> v = random_u16(n, 11);
  // A known value at index 0 pins the byte order by literal numbers, independent of the
  // byte_planes helper.
  v[0] = 0x1234;
  const std::vector<uint8_t> planes = byte_planes(v, 2);
  for (std::string out_tag : {"cHB", "CHB"}) {
    const std::string sig = "ConvLayer.opt.convert_to_batched@" + out_tag + ".cH";
    auto r = runner.run(sig, {tensor("cH", dims, bytes_of(v))}, tensor(out_tag, {4, 9, 6, 40}));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements[0], 0x34);
    // n / 2 = 2160 = 9 * 6 * 40 is the size of one image, so this is the first element of image 1.
    EXPECT_EQ(r.elements[n / 2], 0x12) << "batched (1, 0, 0, 0)";
    EXPECT_EQ(r.elements, planes) << sig;
  }
  for (std::string in_tag : {"cHB", "CHB"}) {
    const std::string sig = "ConvLayer.opt.convert_from_batched@cH." + in_tag;
    // The way back starts from the model's planes and not from the first loop's result, so an
    // error in one direction cannot cancel an error in the other.
    auto r = runner.run(sig, {tensor(in_tag, {4, 9, 6, 40}, planes)}, tensor("cH", dims));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, bytes_of(v)) << sig;
  }
}

TEST(BatchedConversion, ABatchMismatchNamesTheCountsAndGivesSeven) {
  OpRunner runner;
  {
    zp_test::LogCapture cap(0);
    // Three input images need 2 * 3 = 6 output images; 5 is one short and the op runs but returns
    // 7. Loading still succeeds, since the counts are judged at execution.
    auto r = runner.run("ConvLayer.opt.convert_to_batched@cHB.cH",
                        {tensor("cH", {3, 1, 4, 32}, bytes_of(random_u16(3 * 4 * 32, 2)))}, tensor("cHB", {5, 1, 4, 32}));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(cap.contains("batched_format_memory_convert:46::ERROR:ConvLayer.opt.convert_to_batched expects 6 "
                             "output batches for 3 input batches, got 5 batches"));
  }
  {
    zp_test::LogCapture cap(0);
    // Five byte images cannot be paired up. The expected count in the message is the integer
    // quotient 5 / 2 = 2, while the output offers 3.
    auto r = runner.run("ConvLayer.opt.convert_from_batched@cH.cHB",
                        {tensor("cHB", {5, 1, 4, 32}, std::vector<uint8_t>(5 * 4 * 32, 9))}, tensor("cH", {3, 1, 4, 32}));
    ASSERT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(cap.contains("batched_format_memory_convert:98::ERROR:ConvLayer.opt.convert_from_batched expects 2 "
                             "output batches for 5 input batches, got 3 batches"));
  }
}

// Writes nothing: every block of the output still holds the canary.
template <class T>
bool untouched(T& t) {
  // Walks the block table instead of the dims, so the bytes that pad out partly used blocks are
  // checked as well.
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* p = static_cast<uint8_t const*>(*t.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k)
      if (p[k] != kCanary) return false;
  }
  return true;
}

TEST(BatchedConversion, PadsOrOtherExtentsGiveSevenAndALineWithNothingWritten) {
  // The batch counts 1 and 2 fit in all three cases and one extent differs in each, so the refusal
  // cannot come from the batch check. Widths 4 and 8 even need the same number of blocks, yet
  // still have to be refused.
  struct Case {
    std::vector<uint32_t> wide, batched;
    char const* why;
  } cases[] = {
      {{1, 8, 4, 32}, {2, 9, 4, 32}, "height"},
      {{1, 8, 4, 32}, {2, 8, 8, 32}, "width"},
      {{1, 8, 4, 32}, {2, 8, 4, 33}, "depth"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    auto& wide = ts.make<QUint16CroutonTensor>(c.wide);
    auto& bytes = ts.make<BatchedQUint16CroutonTensor>(c.batched);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(convert_to_batched(bytes, wide), 7) << c.why;
    EXPECT_TRUE(untouched(bytes)) << c.why;
    // The same pair is used in the other direction. The first call had wide as its input, so its
    // canary is still in place for this check.
    EXPECT_EQ(convert_from_batched(wide, bytes), 7) << c.why;
    EXPECT_TRUE(untouched(wide)) << c.why;
    EXPECT_TRUE(cap.contains("needs unpadded tensors of one height, width and depth")) << c.why;
  }
  // A leading pad, read from a serialized graph.
  OpRunner runner;
  OpTensor in = tensor("cH", {1, 1, 4, 32}, bytes_of(random_u16(4 * 32, 5)));
  // Eight leading rows are exactly one block height. Even a pad that keeps the blocks aligned is
  // refused.
  in.pad = {0, 8, 0, 0};
  zp_test::LogCapture cap(0);
  auto r = runner.run("ConvLayer.opt.convert_to_batched@cHB.cH", {in}, tensor("cHB", {2, 1, 4, 32}));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(cap.contains("needs unpadded tensors"));
}

// Zero images satisfy the 2n rule (0 = 2 * 0), so the call passes the shape checks and must report
// success with no block to work on.
TEST(BatchedConversion, NoImagesNoKernelCall) {
  Tensors ts;
  auto& wide = ts.make<QUint16CroutonTensor>({0, 8, 4, 32});
  auto& bytes = ts.make<BatchedQUint16CroutonTensor_TCM>({0, 8, 4, 32});
  EXPECT_EQ(convert_from_batched(wide, bytes), 0);
}

}  // namespace
}  // namespace batched_format_memory_convert_test
}  // namespace ops_int_test
