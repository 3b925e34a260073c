// Bfloat16 gathers: slices by a copy plan against a model written here; the
// DMA row gathers against the DMA engine stand-in running late (descriptor
// word images, a split row, a bad index, the scratch list copy, rows complete
// on return); every op built from its signature and run through the
// exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "ops/common/gather_16.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

// The bfloat16 row gathers, defined with their registrations.
template <class I>
GraphStatus InputGather2DDMABf16(PlainBFloat16Tensor_TCM& out, PlainBFloat16Tensor const& table,
                                 TensorShape<4> const& index_sel, TensorShape<4> const& count, Zunt::gX graph);
// Adds a scratch tensor that receives the index list when the graph's io_dma_only option is set;
// otherwise the list is read in place and the scratch stays as it was. Both declarations must
// match their definitions exactly, or the calls below fail at link time.
template <class I, class TScratch>
GraphStatus InputGather2DDMABf16Scratch(PlainBFloat16Tensor_TCM& out, TScratch& scratch,
                                        PlainBFloat16Tensor const& table, TensorShape<4> const& index_sel,
                                        TensorShape<4> const& count, Zunt::gX graph);

namespace bf16_gather_test {
namespace {

namespace float_bits = ops_int_test::float_bits;
using io_test::Desc;
using io_test::started;
using io_test::word;

// Fill for output cells. The largest table here has 30 rows of 4, so cell() reaches at most 0x4643
// and can't be mistaken for this value.
constexpr uint16_t kUntouched = 0xEEEE;

// Table cell (r, c): a distinct bfloat16 pattern.
uint16_t cell(uint32_t r, uint32_t c) { return static_cast<uint16_t>(0x3F00 + r * 64 + c); }

// Owns the memory behind the tensors. Tensors are built on raw pointers into buffers, so the
// storage has to live as long as the test, even after list() has put a new index list in place of
// an old one.
struct Bf16Gather : io_test::IoTest {
  // The delay is set through a free function and would outlast the fixture, slowing the tests that
  // follow, so it is put back to 0.
  ~Bf16Gather() override { zp_test_dma_set_delay_us(0); }
  uint8_t* bytes(size_t n, uint8_t fill) {
    auto& b = buffers.emplace_back(n + 16, fill);
    // Steps up to the next 16-byte boundary: an address ending in 8 skips 8 bytes, an aligned one
    // skips none. The skip is at most 15, which the 16 extra bytes cover.
    return b.data() + (16 - reinterpret_cast<uintptr_t>(b.data()) % 16) % 16;
  }
  uint16_t* halves(size_t n, uint16_t fill) {
    auto* p = reinterpret_cast<uint16_t*>(bytes(n * 2, 0));
    std::fill(p, p + n, fill);
    return p;
  }
  PlainBFloat16Tensor& table(uint32_t R, uint32_t L) {
    uint16_t* p = halves(size_t(R) * L, 0);
    // Rows are packed without gaps. Cells stay distinct only up to 64 columns, since cell(0, 64)
    // equals cell(1, 0).
    for (uint32_t r = 0; r < R; ++r)
      for (uint32_t c = 0; c < L; ++c) p[r * L + c] = cell(r, c);
    return make<PlainBFloat16Tensor>({1, 1, R, L}, p);
  }
  // Takes raw words, so float indices are passed as their bit patterns. The shape is one word per
  // row, whatever type the op later reads them as.
  void list(std::vector<uint32_t> const& words) {
    auto* p = bytes(words.size() * 4 + 4, 0);
    std::memcpy(p, words.data(), words.size() * 4);
    // Clearing first makes the new list the graph's only input, so a test can call this again to
    // change the indices.
    g->inputs.clear();
    add_input(&make<Int32Tensor>({1, 1, static_cast<uint32_t>(words.size()), 1}, p));
  }
  // The model of a whole output buffer: the chosen rows packed from the start, then the fill.
  // Indices {9, 0, 3, 3} with L = 3 and n = 16 give 12 cells and 4 untouched ones, so comparing
  // all n also catches writes past the rows. The rows must fit in n.
  static std::vector<uint16_t> rows(std::vector<uint32_t> const& idx, uint32_t L, size_t n) {
    std::vector<uint16_t> v(n, kUntouched);
    for (size_t q = 0; q < idx.size(); ++q)
      for (uint32_t c = 0; c < L; ++c) v[q * L + c] = cell(idx[q], c);
    return v;
  }
  // N is passed apart from the list's length, so a test can ask for more rows than are listed.
  template <class I = Int32Tensor>
  GraphStatus g2d(PlainBFloat16Tensor_TCM& out, PlainBFloat16Tensor const& t, uint32_t N) {
    return InputGather2DDMABf16<I>(out, t, sel(0, 0), shape(1, 1, 1, N), Zunt::gX(g.get()));
  }
  std::list<std::vector<uint8_t>> buffers;
};

// ---- gather by a copy plan ----

TEST_F(Bf16Gather, PlanGatherWrapsOnceAndRefusesUntouched) {
  // data (1, 2, 3, 2) gathered along dim 2: slice 4 bytes, stride 12, 2 steps.
  uint16_t* data = halves(12, 0);
  for (int i = 0; i < 12; ++i) data[i] = static_cast<uint16_t>(0x4100 + i);
  auto& in = make<PlainBFloat16Tensor>({1, 2, 3, 2}, data);
  // Twice the size of the output tensor's 8 elements, so a write beyond them changes the upper
  // half.
  uint16_t* o = halves(16, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 1, 8}, o);
  int32_t* ax = reinterpret_cast<int32_t*>(bytes(4, 0));
  *ax = 2;
  auto& axis = make<Int32Tensor>({1, 1, 1, 1}, ax);
  int32_t* iw = reinterpret_cast<int32_t*>(bytes(8, 0));
  auto& idx = make<Int32Tensor>({1, 1, 1, 2}, iw);
  int32_t* pw = reinterpret_cast<int32_t*>(bytes(24, 0));
  auto& plan = make<Int32Tensor>({1, 1, 1, 6}, pw);
  // Rewrites indices, plan and the output fill for each run, so no result carries over to the
  // next. The plan has to hold six words, as 24 bytes are copied from it.
  auto run = [&](int32_t i0, int32_t i1, std::vector<int32_t> p) {
    iw[0] = i0;
    iw[1] = i1;
    std::memcpy(pw, p.data(), 24);
    std::fill(o, o + 16, kUntouched);
    return trisk::ops_int::gather_16_impl<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor>(out, in, axis, idx, plan);
  };
  const std::vector<int32_t> good = {2, 4, 2, 12, 0, 0};
  // -size wraps to 0; the model: step o, index k, element j at o*6 + k*2 + j.
  ASSERT_EQ(run(-3, 2, good), 0u);
  std::vector<uint16_t> want(16, kUntouched);
  size_t q = 0;
  for (int s = 0; s < 2; ++s)
    for (int k : {0, 2})
      for (int j = 0; j < 2; ++j) want[q++] = static_cast<uint16_t>(0x4100 + s * 6 + k * 2 + j);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 16), want);

  // Each case spoils one thing. -4 wraps once to -1, logged unsigned as 4294967295. A slice of 40
  // bytes writes 2 * 2 * 40 = 160. A stride of 16 with index 2 ends its last read at 16 + 2 * 4 +
  // 4 = 28, past the 24 bytes of data.
  struct Bad {
    int32_t i0;
    std::vector<int32_t> plan;
    const char* line;
  } const bad[] = {
      {-4, good, "Gather index: 4294967295 is larger than input dim: 2 size: 3"},
      {3, good, "Gather index: 3 is larger than input dim: 2 size: 3"},
      {0, {2, 4, 2, 12, 0, 1}, "Gather could not generate valid parameters!"},
      {0, {2, 4, 2, 12, 0, 0x7FFFFFFF}, "Gather could not generate valid parameters!"},
      {0, {2, 40, 2, 12, 0, 0}, "Gather plan writes 160 bytes, the output holds 16"},
      {2, {2, 4, 2, 16, 0, 0}, "Gather plan reads 28 bytes, the data holds 24"},
  };
  for (auto const& b : bad) {
    zp_test::LogCapture cap(0);
    // Besides the status, the output has to keep its fill, so the plan and indices must be checked
    // in full before the first slice is copied.
    EXPECT_EQ(run(b.i0, 0, b.plan), 10u) << b.line;
    EXPECT_TRUE(cap.contains(b.line)) << b.line;
    EXPECT_EQ(std::vector<uint16_t>(o, o + 16), std::vector<uint16_t>(16, kUntouched)) << b.line;
  }
  // An axis naming no dimension.
  *ax = 4;
  zp_test::LogCapture cap(0);
  // The plan and indices are the valid ones, so the axis alone is refused; the data's dimensions
  // are 0 to 3.
  EXPECT_EQ(run(0, 0, good), 10u);
  EXPECT_TRUE(cap.contains("Gather axis 4 names no dimension of the data"));
}

// ---- row gathers by DMA ----

// Words 1-7 of a single-line row copy, written from the descriptor layout.
std::vector<uint32_t> row_image(uint64_t src, uint64_t dst, uint32_t B, uint32_t bypass) {
  // One address above 32 bits is enough for the far form, which then carries both high bytes and
  // leaves the bypass argument unused. A near row of 6 bytes without bypass gives 0x01000006, src,
  // dst, 9, 0x01000006, 0x600, 0.
  const uint32_t hs = static_cast<uint32_t>(src >> 32) & 0xFF, hd = static_cast<uint32_t>(dst >> 32) & 0xFF;
  const bool far = hs != 0 || hd != 0;
  return {B | 0x01000000u | (far ? 0x30000000u : bypass),
          static_cast<uint32_t>(src),
          static_cast<uint32_t>(dst),
          far ? 10u | hs << 8 | hd << 16 : 9u,
          B | 0x01000000u,
          B << 8,
          0u};
}
std::vector<uint32_t> image(Desc const& d) { return std::vector<uint32_t>(d.w, d.w + 7); }

TEST_F(Bf16Gather, RowsAreCompleteOnReturnAndTheWordImages) {
  auto& t = table(10, 3);
  uint16_t* o = halves(16, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 4, 3}, o);
  // With a slow engine, an op that returned without waiting would leave fill in the output and
  // descriptors in the queue, and both are checked.
  zp_test_dma_set_delay_us(3000);
  list({9, 0, 3, 3});
  ASSERT_EQ(g2d(out, t, 4), 0u);
  // No wait here: the op returned after its last row landed.
  EXPECT_EQ(zp_test_dma_queued(), 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 16), rows({9, 0, 3, 3}, 3, 16));
  auto d = started();
  ASSERT_EQ(d.size(), 4u);
  const uint64_t src = reinterpret_cast<uintptr_t>(t.raw_data()), dst = reinterpret_cast<uintptr_t>(o);
  const uint32_t idx[4] = {9, 0, 3, 3};
  // Index 3 occurs twice and still gets two descriptors: each output row is its own copy, in list
  // order, 6 bytes after the one before.
  for (int q = 0; q < 4; ++q) EXPECT_EQ(image(d[q]), row_image(src + idx[q] * 6, dst + q * 6, 6, 0)) << q;
  // Bit 0 of the table's shape flags asks for source bypass.
  const_cast<Shape<4>*>(t.shape_ptr())->flags |= 1;
  // Drops the descriptors of the first run, so the count of four below belongs to the second run
  // alone.
  zp_test_dma_reset();
  zp_test_dma_set_delay_us(1000);
  ASSERT_EQ(g2d(out, t, 4), 0u);
  d = started();
  ASSERT_EQ(d.size(), 4u);
  for (int q = 0; q < 4; ++q)
    EXPECT_EQ(image(d[q]), row_image(src + idx[q] * 6, dst + q * 6, 6, 0x20000000)) << q;
  const_cast<Shape<4>*>(t.shape_ptr())->flags &= ~1;
  // Float indices truncate toward zero; NaN and huge values are bad indices.
  std::fill(o, o + 16, kUntouched);
  // Truncation comes before the range check, so -0.5 becomes row 0 and is accepted, while 9.99
  // becomes row 9, the last one.
  list({float_bits::B(2.9f), float_bits::B(-0.5f), float_bits::B(9.99f), float_bits::B(0.0f)});
  // The list tensor is still an Int32Tensor; the template argument is what makes the op read its
  // words as floats.
  ASSERT_EQ(g2d<PlainFloatTensor>(out, t, 4), 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 16), rows({2, 0, 9, 0}, 3, 16));
  // 10.0 is the first value past the table's rows; the others have no usable integer value.
  for (float f : {std::nanf(""), 1e20f, -1e20f, 10.0f}) {
    list({float_bits::B(f), 0, 0, 0});
    zp_test::LogCapture cap(0);
    EXPECT_EQ(g2d<PlainFloatTensor>(out, t, 4), 10u) << f;
    EXPECT_TRUE(cap.contains("range is 0...9")) << f;
  }
}

TEST_F(Bf16Gather, AFarTableTakesTheFortyBitImage) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  // The rows start 128 halves, or 0x100 bytes, into the array, to match the offset in the tensor's
  // data word below.
  alignas(256) static uint16_t far_rows[128 + 10 * 4];
  for (uint32_t r = 0; r < 10; ++r)
    for (uint32_t c = 0; c < 4; ++c) far_rows[128 + r * 4 + c] = cell(r, c);
  // The mapping's number has to be 17 because the table's data word below is built with it.
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  ASSERT_EQ(dma_far_map(kBase, far_rows, sizeof far_rows), 0);
  // The data pointer is no host address here: it combines the offset 0x100 with mapping number 17,
  // and the op has to turn it into kBase + 0x100.
  auto& t = make<PlainBFloat16Tensor>({1, 1, 10, 4}, word(0x100 | 17));
  uint16_t* o = halves(12, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 3, 4}, o);
  zp_test_dma_set_delay_us(1000);
  list({7, 2, 9});
  ASSERT_EQ(g2d(out, t, 3), 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 12), rows({7, 2, 9}, 4, 12));
  auto d = started();
  ASSERT_EQ(d.size(), 3u);
  const uint64_t dst = reinterpret_cast<uintptr_t>(o);
  const uint32_t idx[3] = {7, 2, 9};
  // Row 7 is 56 bytes into the table, so its source is 0x41'0000'0138 and the high byte 0x41 goes
  // into the fourth image word.
  for (int q = 0; q < 3; ++q)
    EXPECT_EQ(image(d[q]), row_image(kBase + 0x100 + idx[q] * 8, dst + q * 8, 8, 0)) << q;
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

TEST_F(Bf16Gather, ARowOfSixteenMebibytesIsSplit) {
  // The row is 0x1000000 bytes, one more than the 0xFFFFFF that a descriptor's width may reach
  // here.
  constexpr uint32_t L = 8'388'608;  // 16,777,216 bytes a row
  auto& t = table(1, 1);
  std::vector<uint16_t> big(L);
  // Keeps bits 16 to 31 of the 32-bit product, so neighbouring cells differ and a piece copied to
  // the wrong place shows up.
  for (uint32_t c = 0; c < L; ++c) big[c] = static_cast<uint16_t>(c * 2654435761u >> 16);
  auto& tb = make<PlainBFloat16Tensor>({1, 1, 1, L}, big.data());
  (void)t;
  std::vector<uint16_t> o(L, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 1, L}, o.data());
  list({0});
  ASSERT_EQ(g2d(out, tb, 1), 0u);
  EXPECT_TRUE(o == big);
  auto d = started();
  // How the row is divided is left open: any number of pieces above one, with one or more lines
  // each, as long as the widths fit.
  ASSERT_GE(d.size(), 2u);
  uint64_t total = 0;
  for (auto const& x : d) {
    EXPECT_LE(x.width(), 0xFFFFFFu);
    // The product is formed in 64 bits, so width times rows can't wrap before it is added.
    total += uint64_t{x.width()} * (x.two_d() ? x.rows() : 1);
  }
  // An exact sum means that no byte is copied twice, given that the output already matched the
  // whole row.
  EXPECT_EQ(total, 16'777'216u);
}

TEST_F(Bf16Gather, ABadIndexAtRowKKeepsTheRowsBeforeComplete) {
  auto& t = table(30, 4);
  std::vector<uint32_t> w(12);
  // Entry 7 is 30, one past the last row; the other entries are valid, so the failure comes midway
  // with good rows on both sides.
  for (uint32_t i = 0; i < 12; ++i) w[i] = i == 7 ? 30 : (i * 7) % 30;
  list(w);
  uint16_t* o = halves(48, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 12, 4}, o);
  zp_test_dma_set_delay_us(1000);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(g2d(out, t, 12), 10u);
  EXPECT_TRUE(cap.contains("bad input in InputGather2DDMA; weight sel = 30; range is 0...29"));
  EXPECT_EQ(zp_test_dma_queued(), 0u);
  // The seven rows before the bad index were started and the four after it were not. The failing
  // call still waits for the rows in flight, which is why the queue is empty and their data is
  // complete.
  EXPECT_EQ(started().size(), 7u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 48), rows(std::vector<uint32_t>(w.begin(), w.begin() + 7), 4, 48));
}

TEST_F(Bf16Gather, CountsBeyondTheListOrTheOutputQueueNothing) {
  auto& t = table(10, 4);
  uint16_t* o = halves(12, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 3, 4}, o);
  struct Case {
    uint32_t listed, N;
    // Four rows of 8 bytes are 32, and the output holds 24. In the second case three rows fit the
    // output, but only two indices are listed.
    const char* line;
  } const cases[] = {
      {5, 4, "InputGather2DDMA: rows beyond the output (32 > 24)"},
      {2, 3, "InputGather2DDMA: index count beyond the index list (3 > 2)"},
  };
  for (auto const& c : cases) {
    // Every listed index is 1, a valid row, so the counts are the only reason to refuse.
    list(std::vector<uint32_t>(c.listed, 1));
    zp_test_dma_reset();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(g2d(out, t, c.N), 10u) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    // Both counts are checked before the first descriptor is queued, unlike a bad index, which is
    // found only when its row is reached.
    EXPECT_EQ(started().size(), 0u) << c.line;
    EXPECT_EQ(std::vector<uint16_t>(o, o + 12), std::vector<uint16_t>(12, kUntouched)) << c.line;
  }
}

TEST_F(Bf16Gather, TheScratchFormWaitsForItsIndexCopy) {
  auto& t = table(10, 2);
  uint16_t* o = halves(8, kUntouched);
  auto& out = make<PlainBFloat16Tensor_TCM>({1, 1, 4, 2}, o);
  // The fill doubles as a marker: unchanged bytes show that the list wasn't copied, and read as an
  // index they lie far outside the ten rows.
  uint8_t* sb = bytes(16, 0xCC);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, 4, 1}, sb);
  auto run = [&] {
    return InputGather2DDMABf16Scratch<Int32Tensor, Int32Tensor_TCM>(out, scratch, t, sel(0, 0), shape(1, 1, 1, 4),
                                                                     Zunt::gX(g.get()));
  };
  list({3, 1, 4, 1});
  zp_test_dma_set_delay_us(3000);
  ASSERT_EQ(run(), 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 8), rows({3, 1, 4, 1}, 2, 8));
  EXPECT_EQ(std::vector<uint8_t>(sb, sb + 16), std::vector<uint8_t>(16, 0xCC)) << "read in place";
  // With all input through DMA the list lands in scratch before any row is
  // chosen: a late copy would leave 0xCCCCCCCC, a bad index.
  g->options.io_dma_only = true;
  // Clears the record of the first run, so that d[0] below is the list copy and not an earlier
  // row.
  zp_test_dma_reset();
  zp_test_dma_set_delay_us(3000);
  // The first run left the right rows here; without a new fill the second could copy nothing and
  // still pass.
  std::fill(o, o + 8, kUntouched);
  ASSERT_EQ(run(), 0u);
  auto d = started();
  // One copy for the list, 4 words or 16 bytes, and then one for each of the four rows.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].width(), 16u);
  EXPECT_EQ(d[0].dst(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sb)));
  uint32_t staged[4];
  std::memcpy(staged, sb, 16);
  EXPECT_EQ(std::vector<uint32_t>(staged, staged + 4), (std::vector<uint32_t>{3, 1, 4, 1}));
  EXPECT_EQ(std::vector<uint16_t>(o, o + 8), rows({3, 1, 4, 1}, 2, 8));
  g->options.io_dma_only = false;
}

// ---- through the exported interface ----

using ops_int_test::bytes_of;
using ops_int_test::OpRunner;
using ops_int_test::OpTensor;
using ops_int_test::shape4;

// DERIVED: the row gathers' signatures from the operand types; the scratch
// function takes the name's signature with the scratch operand.
const std::set<std::string> kRows = {
    "q::Gather.bf16 Gather.bf16@fg*2.fi*3",
    "q::Gather.bf16.tcm Gather.bf16.tcm@Fg*2.fi*3",
    "q::InputGather2DDMA.bf16 InputGather2DDMA.bf16@Fg.fg.s4*2.",
    "q::*InputGather2DDMA.bf16 *InputGather2DDMA.bf16@Fg.fg.s4*2.",
    "q::InputGather2DDMA.bf16.fp32sel InputGather2DDMA.bf16.fp32sel@Fg.fg.s4*2.",
    "q::*InputGather2DDMA.bf16.fp32sel *InputGather2DDMA.bf16.fp32sel@Fg.fg.s4*2.",
    "q::*InputGather2DDMA.bf16 *InputGather2DDMA.bf16@Fg.Fi.fg.s4*2.",
    "q::*InputGather2DDMA.bf16.fp32sel *InputGather2DDMA.bf16.fp32sel@Fg.Ff.fg.s4*2.",
};

// The sets have to be equal, so a registration added to that source or dropped from it fails until
// kRows is changed with it.
TEST(Bf16GatherRows, TheRegisteredSignatures) {
  EXPECT_EQ(ops_int_test::registered_in("gather/bf16_gather.cpp"), kRows);
}

// Builds a constant operand from a plain list of values, used for the axis, the indices and the
// plan; the count goes into the last dim.
OpTensor i32(std::vector<int32_t> v) {
  return OpTensor{"fi", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f, bytes_of(v), true};
}
// Copies the bytes into 16-bit storage instead of casting the pointer, which keeps alignment and
// aliasing rules out of the way.
std::vector<uint16_t> as_halves(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> r(b.size() / 2);
  std::memcpy(r.data(), b.data(), r.size() * 2);
  return r;
}

TEST(Bf16GatherGraphs, EachSignatureRunsThroughTheInterface) {
  OpRunner runner;
  std::vector<uint16_t> data(12);
  for (int i = 0; i < 12; ++i) data[i] = static_cast<uint16_t>(0x4100 + i);
  std::vector<uint16_t> want;
  // Follows the index list {2, -3} used below: slice 2 first, then -3 wrapped to 0, within each of
  // the two steps.
  for (int s = 0; s < 2; ++s)
    for (int k : {2, 0})
      for (int j = 0; j < 2; ++j) want.push_back(static_cast<uint16_t>(0x4100 + s * 6 + k * 2 + j));
  // The two signatures differ only in the tag of data and output, so one set of operands and one
  // expected result do for both.
  for (auto [sig, tag] : {std::pair{"Gather.bf16@fg*2.fi*3", "fg"}, std::pair{"Gather.bf16.tcm@Fg*2.fi*3", "Fg"}}) {
    auto r = runner.run(sig,
                        {OpTensor{tag, {1, 2, 3, 2}, 0, 1.0f, bytes_of(data), true}, i32({2}), i32({2, -3}),
                         i32({2, 4, 2, 12, 0, 0})},
                        OpTensor{tag, {1, 1, 1, 8}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(as_halves(r.elements), want) << sig;
    zp_test::LogCapture cap(0);
    auto bad = runner.run(sig,
                          {OpTensor{tag, {1, 2, 3, 2}, 0, 1.0f, bytes_of(data), true}, i32({2}), i32({-4, 0}),
                           i32({2, 4, 2, 12, 0, 0})},
                          OpTensor{tag, {1, 1, 1, 8}, 0, 1.0f, {}, false});
    // Asks only for a nonzero status; the logged line is what shows that the index caused it.
    EXPECT_NE(bad.status, 0) << sig;
    EXPECT_TRUE(cap.contains("Gather index: 4294967295 is larger than input dim: 2 size: 3")) << sig;
  }

  constexpr uint32_t R = 9, L = 4;
  std::vector<uint16_t> table(R * L);
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t c = 0; c < L; ++c) table[r * L + c] = cell(r, c);
  const OpTensor tab{"fg", {1, 1, R, L}, 0, 1.0f, bytes_of(table), true};
  const std::vector<uint32_t> iw = {8, 0, 5};
  // These truncate to 8, 0 and 5, the same rows as the integer list, so all six signatures share
  // one expected result.
  const std::vector<uint32_t> fw = {float_bits::B(8.7f), float_bits::B(-0.9f), float_bits::B(5.0f)};
  const OpTensor out{"Fg", {1, 1, 3, L}, 0, 1.0f, {}, false};
  // fp picks the float list and the matching scratch type; scratch marks the signatures that have
  // a second output for the index copy.
  struct Case {
    const char* sig;
    bool fp, scratch;
  } const cases[] = {
      {"InputGather2DDMA.bf16@Fg.fg.s4*2.", false, false},
      {"*InputGather2DDMA.bf16@Fg.fg.s4*2.", false, false},
      {"InputGather2DDMA.bf16.fp32sel@Fg.fg.s4*2.", true, false},
      {"*InputGather2DDMA.bf16.fp32sel@Fg.fg.s4*2.", true, false},
      {"*InputGather2DDMA.bf16@Fg.Fi.fg.s4*2.", false, true},
      {"*InputGather2DDMA.bf16.fp32sel@Fg.Ff.fg.s4*2.", true, true},
  };
  std::vector<uint16_t> want_rows;
  for (uint32_t x : {8u, 0u, 5u})
    for (uint32_t c = 0; c < L; ++c) want_rows.push_back(cell(x, c));
  for (auto const& c : cases) {
    OpTensor list{c.fp ? "ff" : "fi", {1, 1, 3, 1}, 0, 1.0f, bytes_of(c.fp ? fw : iw), false};
    // The signatures name no operand for the index list. The op finds it among the graph's inputs
    // through the first shape, {0, 0, 0, 0}, so it is passed as an input but kept out of the
    // operands.
    list.operand = false;
    const std::vector<OpTensor> in = {list, tab, shape4({0, 0, 0, 0}), shape4({1, 1, 1, 3})};
    // The scratch forms get a second output of three words, room for one index per row, and only
    // the gathered rows are compared afterwards.
    auto r = c.scratch
                 ? runner.run(c.sig, in, {out, OpTensor{c.fp ? "Ff" : "Fi", {1, 1, 1, 3}, 0, 1.0f, {}, false}}, 0)
                 : runner.run(c.sig, in, out);
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    EXPECT_EQ(as_halves(r.elements), want_rows) << c.sig;
  }
}

}  // namespace
}  // namespace bf16_gather_test
