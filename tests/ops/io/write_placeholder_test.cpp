// Placeholder writers: the destination word decoded through the graph's far
// regions and I/O ranges, the copy on the graph's DMA ring against the DMA
// engine stand-in's trace, and one-op graphs through the exported interface.
#include "ops/io/write_placeholder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace write_placeholder_test {
namespace {

using io_test::Desc;
using io_test::started;
using ops_int_test::AlignedBytes;

constexpr uint64_t kFarBase = 0x1200000000ull;
constexpr uint64_t kFarSrcBase = 0x3400000000ull;

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void fill(uint8_t* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + seed * 13 + (i >> 9));
}

class WritePlaceholder : public io_test::IoTest {
 protected:
  ~WritePlaceholder() override {
    for (uint64_t b : far_) dma_far_unmap(b);
  }
  // A far region at `base` over host memory of `size` bytes, and its token.
  uint32_t far_region(uint64_t base, uint8_t* host, uint32_t size) {
    EXPECT_EQ(dma_far_map(base, host, size), 0);
    far_.push_back(base);
    return g->far_address_table.add_mapping(base);
  }
  GraphStatus write_u8(uint32_t dst_word, QuantUint8Tensor const& in, uint32_t n) {
    auto& out = make<QuantUint8Tensor>({1, 1, 1, n}, io_test::word(dst_word));
    auto& unused = make<QuantUint8Tensor>({1, 1, 1, n}, nullptr);
    return write_placeholder_qu8_qu8(out, in, unused, g.get());
  }
  std::vector<uint64_t> far_;
};

// Words 1-7 of a single-row copy descriptor of n bytes (near, or far with
// the two high address bytes), written out from the descriptor table.
void expect_words(Desc const& d, uint32_t n, uint32_t dst, uint32_t src, uint32_t dst_hi, uint32_t src_hi) {
  const bool far = (dst_hi | src_hi) != 0;
  EXPECT_EQ(d.w[0], n | 0x01000000u | (far ? 0x30000000u : 0u));
  EXPECT_EQ(d.w[1], src);
  EXPECT_EQ(d.w[2], dst);
  EXPECT_EQ(d.w[3], far ? (0xAu | src_hi << 8 | dst_hi << 16) : 9u);
  EXPECT_EQ(d.w[4], n | 0x01000000u);
  EXPECT_EQ(d.w[5], n << 8);
  EXPECT_EQ(d.w[6], 0u);
}

TEST_F(WritePlaceholder, PlainAddressesOneDescriptorPerType) {
  AlignedBytes src(4096), dst(4096), other(4096);
  fill(src.data(), 4096, 1);
  struct Case {
    const char* name;
    uint32_t bytes;  // 1 x 3 x 5 x 7 elements
  };
  const Case cases[] = {{"i32", 420}, {"f32", 420}, {"fp16", 210}, {"bf16", 210}, {"qu16", 210}, {"qu8", 105},
                        {"i32tcm", 420}, {"fp16tcm", 210}, {"qu8tcm", 105}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test_dma_reset();
    std::memset(dst.data(), 0xA5, 4096);
    const std::string n = c.name;
    const std::vector<uint32_t> dims = {1, 3, 5, 7};
    GraphStatus s = -1;
    auto gx = g.get();
    if (n == "i32") s = write_placeholder_i32_i32(make<Int32Tensor>(dims, dst.data()), make<Int32Tensor>(dims, src.data()), make<Int32Tensor>(dims, other.data()), gx);
    if (n == "f32") s = write_placeholder_f32_f32(make<PlainFloatTensor>(dims, dst.data()), make<PlainFloatTensor>(dims, src.data()), make<PlainFloatTensor>(dims, nullptr), gx);
    if (n == "fp16") s = write_placeholder_fp16_fp16(make<PlainFloat16Tensor>(dims, dst.data()), make<PlainFloat16Tensor>(dims, src.data()), make<PlainFloat16Tensor>(dims, nullptr), gx);
    if (n == "bf16") s = write_placeholder_bf16_bf16(make<PlainBFloat16Tensor>(dims, dst.data()), make<PlainBFloat16Tensor>(dims, src.data()), make<PlainBFloat16Tensor>(dims, nullptr), gx);
    if (n == "qu16") s = write_placeholder_qu16_qu16(make<QuantUint16Tensor>(dims, dst.data()), make<QuantUint16Tensor>(dims, src.data()), make<QuantUint16Tensor>(dims, nullptr), gx);
    if (n == "qu8") s = write_placeholder_qu8_qu8(make<QuantUint8Tensor>(dims, dst.data()), make<QuantUint8Tensor>(dims, src.data()), make<QuantUint8Tensor>(dims, nullptr), gx);
    if (n == "i32tcm") s = write_placeholder_i32_i32tcm(make<Int32Tensor>(dims, dst.data()), make<Int32Tensor_TCM>(dims, src.data()), make<Int32Tensor>(dims, nullptr), gx);
    if (n == "fp16tcm") s = write_placeholder_fp16_fp16tcm(make<PlainFloat16Tensor>(dims, dst.data()), make<PlainFloat16Tensor_TCM>(dims, src.data()), make<PlainFloat16Tensor>(dims, nullptr), gx);
    if (n == "qu8tcm") s = write_placeholder_qu8_qu8tcm(make<QuantUint8Tensor>(dims, dst.data()), make<QuantUint8Tensor_TCM>(dims, src.data()), make<QuantUint8Tensor>(dims, nullptr), gx);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), c.bytes), 0) << "complete when the op returns";
    EXPECT_EQ(dst.data()[c.bytes], 0xA5);
    const auto d = started();
    ASSERT_EQ(d.size(), 1u);
    expect_words(d[0], c.bytes, addr(dst.data()), addr(src.data()), 0, 0);
  }
}

// Destination words: plain, low byte cleared, far region tokens, the I/O
// ranges, and the words that name no buffer.
TEST_F(WritePlaceholder, DestinationWordsDecodeThroughTheGraph) {
  AlignedBytes src(4096), near(8192), far(8192), io0(4096), io1(4096);
  fill(src.data(), 4096, 2);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, 256}, src.data());
  const uint32_t t_far = far_region(kFarBase, far.data(), 8192);  // entry 0
  ASSERT_EQ(t_far, 17u);
  ASSERT_TRUE(g->far_address_table.create_io_tensor_table(2));  // entry 1
  const uint32_t t_io = g->far_address_table.io_table_token();
  ASSERT_EQ(t_io, 18u);
  ASSERT_EQ(g->far_address_table.find_io_tensor_entry(addr(io0.data()), 4096), 0u);
  struct Case {
    const char* what;
    uint32_t word;
    uint8_t* lands;  // null: refused
    uint32_t hi;     // the destination's bits 32-39
  };
  const uint32_t nb = addr(near.data());
  const Case cases[] = {
      {"low byte 0x10: plain", nb + 0x110, near.data() + 0x110, 0},
      {"low 4 bits 0", nb + 0x200, near.data() + 0x200, 0},
      {"low byte 0x05: cleared", nb + 0x305, near.data() + 0x300, 0},
      {"low byte 12: cleared", nb + 0x40C, near.data() + 0x400, 0},
      {"token 17: region 0 + offset", 0x1400 | 17u, far.data() + 0x1400, 0x12},
      {"I/O token, index 0, no offset", 0x0000AB00 | t_io, io0.data(), 0},
      {"I/O index 1 unused", 0x00010000 | t_io, nullptr, 0},
      {"I/O index over the limit", 0x00020000 | t_io, nullptr, 0},
      {"token 22: an empty entry", 0x100 | 22u, nullptr, 0},
      {"low byte 145: past the table", 0x100 | 145u, nullptr, 0},
      {"low byte 146", 0x100 | 146u, nullptr, 0},
      {"zero word", 0, nullptr, 0},
  };
  // The stand-in's reset would drop the far region: the trace is read from
  // where each case starts.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = started().size();
    std::memset(near.data(), 0, 8192);
    std::memset(far.data(), 0, 8192);
    std::memset(io0.data(), 0, 4096);
    zp_test::LogCapture log(0);
    const GraphStatus s = write_u8(c.word, in, 256);
    if (c.lands == nullptr) {
      EXPECT_NE(s, 0);
      EXPECT_TRUE(log.contains("names no buffer"));
      EXPECT_EQ(started().size(), before) << "no descriptor queued";
      continue;
    }
    ASSERT_EQ(s, 0);
    EXPECT_EQ(std::memcmp(c.lands, src.data(), 256), 0);
    const auto d = started();
    ASSERT_EQ(d.size(), before + 1);
    expect_words(d.back(), 256, c.hi ? 0x1400u : addr(c.lands), addr(src.data()), c.hi, 0);
  }
  // A second I/O range fills index 1; index 2 stays over the limit (1).
  ASSERT_EQ(g->far_address_table.find_io_tensor_entry(addr(io1.data()), 4096), 1u);
  EXPECT_EQ(write_u8(0x00010000 | t_io, in, 256), 0);
  EXPECT_EQ(std::memcmp(io1.data(), src.data(), 256), 0);
  EXPECT_NE(write_u8(0x00020000 | t_io, in, 256), 0);
}

// A far source and a far destination: both high bytes go into word 4.
TEST_F(WritePlaceholder, FarBothEnds) {
  AlignedBytes fsrc(4096), fdst(4096);
  fill(fsrc.data(), 4096, 3);
  const uint32_t td = far_region(kFarBase, fdst.data(), 4096);
  const uint32_t ts = far_region(kFarSrcBase, fsrc.data(), 4096);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, 512}, io_test::word(0x200 | ts));
  ASSERT_EQ(write_u8(0x400 | td, in, 512), 0);
  EXPECT_EQ(std::memcmp(fdst.data() + 0x400, fsrc.data() + 0x200, 512), 0);
  const auto d = started();
  ASSERT_EQ(d.size(), 1u);
  expect_words(d[0], 512, 0x400, 0x200, 0x12, 0x34);
}

// Lengths past a range the graph keeps, or past the 40-bit space, and a
// source smaller than the placeholder: refused before anything is queued.
TEST_F(WritePlaceholder, OversizedCopiesQueueNothing) {
  AlignedBytes src(8192), io0(4096), far(4096);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, 8192}, src.data());
  ASSERT_TRUE(g->far_address_table.create_io_tensor_table(1));
  const uint32_t t_io = g->far_address_table.io_table_token();
  ASSERT_EQ(g->far_address_table.find_io_tensor_entry(addr(io0.data()), 4096), 0u);
  {
    zp_test::LogCapture log(0);
    EXPECT_NE(write_u8(t_io, in, 4097), 0);
    EXPECT_TRUE(log.contains("4097 bytes do not fit the destination range of 4096 bytes"));
  }
  EXPECT_EQ(write_u8(t_io, in, 4096), 0) << "exactly the range";
  // A region whose base plus offset reaches bit 40.
  const uint32_t t_top = far_region(0xFFFFFFF000ull, far.data(), 4096);
  const uint32_t t_wide = g->far_address_table.add_mapping(0x10000000000ull);
  {
    zp_test::LogCapture log(0);
    EXPECT_NE(write_u8(0x1000 | t_top, in, 16), 0);
    EXPECT_TRUE(log.contains("pass the 40-bit address space"));
    EXPECT_NE(write_u8(0x0 | t_wide, in, 16), 0);
    EXPECT_EQ(write_u8(0x0 | t_top, in, 4096), 0) << "the region's last byte is bit 39's";
  }
  // The source holds less than the placeholder.
  AlignedBytes dst(8192);
  auto& small = make<QuantUint8Tensor>({1, 1, 1, 100}, src.data());
  {
    const size_t before = started().size();
    zp_test::LogCapture log(0);
    EXPECT_NE(write_u8(addr(dst.data()), small, 101), 0);
    EXPECT_TRUE(log.contains("the source holds 100 bytes, the placeholder 101"));
    EXPECT_EQ(started().size(), before);
  }
}

// 0xFFFFFF bytes: one hand-filled descriptor; 0x1000000: 0xFFFF00 + 0x100.
TEST_F(WritePlaceholder, LongCopiesSplitOnTheGraphRing) {
  AlignedBytes src(0x1000000), dst(0x1000000);
  fill(src.data(), 0x1000000, 4);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, 0x1000000}, src.data());
  ASSERT_EQ(write_u8(addr(dst.data()), in, 0xFFFFFF), 0);
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 0xFFFFFF), 0);
  auto d = started();
  ASSERT_EQ(d.size(), 1u);
  expect_words(d[0], 0xFFFFFF, addr(dst.data()), addr(src.data()), 0, 0);
  zp_test_dma_reset();
  std::memset(dst.data(), 0, 0x1000000);
  ASSERT_EQ(write_u8(addr(dst.data()), in, 0x1000000), 0);
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 0x1000000), 0);
  d = started();
  ASSERT_EQ(d.size(), 2u);
  expect_words(d[0], 0xFFFF00, addr(dst.data()), addr(src.data()), 0, 0);
  expect_words(d[1], 0x100, addr(dst.data()) + 0xFFFF00, addr(src.data()) + 0xFFFF00, 0, 0);
}

// Past 256 descriptors the graph's ring reuses its slots; every copy is
// complete when its op returns.
TEST_F(WritePlaceholder, RingReusePast256) {
  AlignedBytes a(256), b(256), dst(256);
  fill(a.data(), 256, 5);
  fill(b.data(), 256, 6);
  auto& ina = make<QuantUint8Tensor>({1, 1, 1, 256}, a.data());
  auto& inb = make<QuantUint8Tensor>({1, 1, 1, 256}, b.data());
  for (unsigned k = 0; k < 300; ++k) {
    ASSERT_EQ(write_u8(addr(dst.data()), k % 2 ? inb : ina, 256), 0) << k;
    ASSERT_EQ(std::memcmp(dst.data(), (k % 2 ? b : a).data(), 256), 0) << k;
  }
  EXPECT_EQ(g->dma_manager.next, 300u);
  EXPECT_EQ(started().size(), 300u);
}

TEST_F(WritePlaceholder, InjectedDmaErrorFailsTheOp) {
  AlignedBytes src(256), dst(256);
  auto& in = make<QuantUint8Tensor>({1, 1, 1, 256}, src.data());
  zp_test_dma_fail_after(0);
  zp_test::LogCapture log(0);
  EXPECT_NE(write_u8(addr(dst.data()), in, 256), 0);
  EXPECT_TRUE(log.contains("dma is in error state"));
  EXPECT_TRUE(log.contains("the DMA engine did not complete the copy of 256 bytes"));
}

TEST(WritePlaceholderRegistry, TwelveSignaturesFlagsZero) {
  const std::set<std::string> want = {
      "q::write_placeholder.impl write_placeholder.impl@fi*3",
      "q::write_placeholder.impl write_placeholder.impl@fi.Fi.fi",
      "q::write_placeholder.impl write_placeholder.impl@ff*3",
      "q::write_placeholder.impl write_placeholder.impl@ff.Ff.ff",
      "q::write_placeholder.impl write_placeholder.impl@fe*3",
      "q::write_placeholder.impl write_placeholder.impl@fe.Fe.fe",
      "q::write_placeholder.impl write_placeholder.impl@fg*3",
      "q::write_placeholder.impl write_placeholder.impl@fg.Fg.fg",
      "q::write_placeholder.impl write_placeholder.impl@fH*3",
      "q::write_placeholder.impl write_placeholder.impl@fH.FH.fH",
      "q::write_placeholder.impl write_placeholder.impl@fB*3",
      "q::write_placeholder.impl write_placeholder.impl@fB.FB.fB",
  };
  EXPECT_EQ(ops_int_test::registered_in("io/write_placeholder.cpp"), want);
  EXPECT_EQ(ops_int_test::op_flags_of("write_placeholder.impl@fi*3", 2), 0u);
  EXPECT_EQ(ops_int_test::op_flags_of("write_placeholder.impl@fB.FB.fB", 2), 0u);
}

ops_int_test::OpTensor op_tensor(std::string const& tag, std::vector<uint32_t> const& dims) {
  ops_int_test::OpTensor t;
  t.tag = tag;
  t.dims = dims;
  return t;
}

TEST(WritePlaceholderGraphs, RunsThroughTheInterface) {
  using ops_int_test::OpTensor;
  ops_int_test::OpRunner runner;
  for (std::string sig : {"write_placeholder.impl@fi*3", "write_placeholder.impl@fi.Fi.fi",
                          "write_placeholder.impl@ff*3", "write_placeholder.impl@ff.Ff.ff",
                          "write_placeholder.impl@fe*3", "write_placeholder.impl@fe.Fe.fe",
                          "write_placeholder.impl@fg*3", "write_placeholder.impl@fg.Fg.fg",
                          "write_placeholder.impl@fH*3", "write_placeholder.impl@fH.FH.fH",
                          "write_placeholder.impl@fB*3", "write_placeholder.impl@fB.FB.fB"}) {
    SCOPED_TRACE(sig);
    const std::string out_tag = sig.substr(sig.find('@') + 1, 2);
    const std::string in_tag = sig.find('.', sig.find('@')) != std::string::npos ? sig.substr(sig.find('@') + 4, 2) : out_tag;
    const std::vector<uint32_t> dims = {1, 2, 7, 9};
    OpTensor in0 = op_tensor(in_tag, dims);
    in0.elements.resize(126 * ops_int_test::element_bytes(in_tag));
    fill(in0.elements.data(), in0.elements.size(), 7);
    OpTensor in1 = op_tensor(out_tag, dims);
    in1.elements.assign(in0.elements.size(), 0xEE);
    in1.constant = true;
    in0.constant = true;
    auto r = runner.run(sig, {in0, in1}, op_tensor(out_tag, dims));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, in0.elements);
  }
}

}  // namespace
}  // namespace write_placeholder_test
