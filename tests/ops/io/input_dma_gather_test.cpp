// Row gathers from graph inputs: the rows each form delivers against a
// reference, index conversion and range lines, pitches, staging, flags, the
// private ring, 4-bit unpacking, trigram rows and the refusals.
#include "ops/io/input_dma_gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using io_test::word;

using io_test::Desc;
using io_test::started;

// Index tensors are filled as 32-bit words for both index types. This gives the word that the
// float forms read back as f.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Background for output buffers. The rows made by table() stay below it in these tests (50 rows of
// 3 bytes end at 149), so a byte that still holds 0xEE was not written by a gather.
constexpr uint8_t kUntouched = 0xEE;

struct Gather : io_test::IoTest {
  // Transfers a refused gather left queued still write into the buffers.
  ~Gather() override { g->dma_manager.wait_all(); }
  // The buffers live in a list because tensors and callers keep references into them: adding
  // another buffer must not move the earlier ones. They last until the fixture ends, after its
  // destructor has drained the queue.
  std::vector<uint8_t>& bytes(size_t n, uint8_t fill) { return buffers.emplace_back(n, fill); }
  // A table of n rows of d bytes: row r holds r * 3 + column.
  QuantUint8Tensor& table(uint32_t n, uint32_t d) {
    // The extra byte gives a table of zero rows a real address, so the empty-table test meets the
    // range check with a non-null pointer.
    auto& b = bytes(size_t(n) * d + 1, 0);
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t c = 0; c < d; ++c) b[size_t(r) * d + c] = static_cast<uint8_t>(r * 3 + c);
    // Rows are counted in the third dimension and their bytes in the last. N in the range lines is
    // this third dimension.
    return make<QuantUint8Tensor>({1, 1, n, d}, b.data());
  }
  // Graph input 0: the index words.
  void indices(std::vector<uint32_t> const& words, uint32_t rows, uint32_t cols) {
    auto& b = bytes(words.size() * 4, 0);
    std::memcpy(b.data(), words.data(), b.size());
    // Clearing makes the index tensor input 0 every time. A test that also needs a table as input
    // 1 must add it after this call.
    g->inputs.clear();
    // The tensor is declared as Int32Tensor even when the words are float bits. The op's index
    // type parameter decides how they are read.
    add_input(&make<Int32Tensor>({1, rows, cols, 1}, b.data()));
  }
  template <class I = Int32Tensor>
  GraphStatus plain(QuantUint8Tensor_TCM& out, QuantUint8Tensor const& t, uint32_t eff_h, uint32_t eff_w,
                    uint32_t start_h = 0, uint32_t start_w = 0, uint32_t kind = 0) {
    // A successful return means that the transfers are queued, not that the rows have landed.
    // Tests call wait() before they look at the output. The effective shape gives the index pitch,
    // and the start shape gives the first index.
    return io_ops::InputGather2DDMAQuant<I, QuantUint8Tensor, QuantUint8Tensor_TCM>(
        out, t, sel(kind, 0), shape(1, 1, 1, 1), shape(1, eff_h, eff_w, 1), shape(0, start_h, start_w, 0),
        shape(1, 1, 1, 1), Zunt::gX(g.get()));
  }
  void wait() { ASSERT_EQ(g->dma_manager.wait_all(), 0); }
  // The expected output: rows of the table by index, packed, untouched after.
  static std::vector<uint8_t> rows(std::vector<int> const& idx, uint32_t d, size_t size) {
    // Rows are placed one after another at a pitch of d bytes, with no gap between index rows.
    // Whatever lies beyond the last one must still hold the fill, which also catches writes past
    // the end.
    std::vector<uint8_t> v(size, kUntouched);
    for (size_t q = 0; q < idx.size(); ++q)
      for (uint32_t c = 0; c < d; ++c) v[q * d + c] = static_cast<uint8_t>(idx[q] * 3 + c);
    return v;
  }
  std::list<std::vector<uint8_t>> buffers;
};

TEST_F(Gather, RowsByIntegerAndFloatIndicesAndTheRangeLines) {
  auto& t = table(10, 5);
  // The 16 bytes past the four rows are a guard: the comparison covers them too, so an overrun
  // would fail the test.
  auto& dst = bytes(4 * 5 + 16, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 4, 5}, dst.data());
  indices({9, 0, 3, 3}, 1, 4);
  ASSERT_EQ(plain(out, t, 1, 4), 0);
  wait();
  EXPECT_EQ(dst, rows({9, 0, 3, 3}, 5, dst.size())) << "N - 1 accepted";
  EXPECT_EQ(started().size(), 4u) << "one transfer a row";

  // Floats truncate toward zero.
  std::fill(dst.begin(), dst.end(), kUntouched);
  // Truncation comes before the range check: -0.5 becomes 0 and is accepted, and 9.99 becomes 9,
  // the last row. Rounding to nearest would turn the latter into 10 and refuse it.
  indices({bits(2.9f), bits(-0.5f), bits(9.99f), bits(0.0f)}, 1, 4);
  ASSERT_EQ(plain<PlainFloatTensor>(out, t, 1, 4), 0);
  wait();
  EXPECT_EQ(dst, rows({2, 0, 9, 0}, 5, dst.size()));

  struct Bad {
    std::vector<uint32_t> words;
    bool fp;
    const char* line;
  } const bad[] = {
      {{0, 10, 0, 0}, false, "weight sel = 10; range is 0..9"},
      {{0xFFFFFFFF, 0, 0, 0}, false, "weight sel = -1; range is 0..9"},
      {{bits(-1.0f), 0, 0, 0}, true, "weight sel = -1; range is 0..9"},
      {{bits(3.0e9f), 0, 0, 0}, true, "weight sel = -2147483648; range is 0..9"},
      {{bits(-3.0e9f), 0, 0, 0}, true, "weight sel = -2147483648; range is 0..9"},
  };
  // The line shows the index after conversion: 0xFFFFFFFF prints as -1, and the floats 3.0e9 and
  // -3.0e9 both come out as -2147483648. An overlarge positive float must therefore not end up as
  // a valid row.
  for (auto const& b : bad) {
    indices(b.words, 1, 4);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(b.fp ? plain<PlainFloatTensor>(out, t, 1, 4) : plain(out, t, 1, 4), 10u) << b.line;
    EXPECT_TRUE(cap.contains(std::string("input_dma_gather:179::ERROR:bad input in InputGather2DDMAQuant; ") + b.line))
        << b.line;
  }
  // An empty table refuses every index.
  auto& empty = table(0, 5);
  indices({0, 0, 0, 0}, 1, 4);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(plain(out, empty, 1, 4), 10u);
  EXPECT_TRUE(cap.contains("weight sel = 0; range is 0..-1"));
}

TEST_F(Gather, IndexPitchesAndStartOffsets) {
  auto& t = table(50, 3);
  std::vector<uint32_t> w(40);
  for (uint32_t i = 0; i < 40; ++i) w[i] = i;
  // E.d2 = 10, O.w = 4: the first 4 of each 10-wide index row.
  indices(w, 4, 10);
  auto& dst = bytes(2 * 4 * 3 + 8, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 2, 4, 3}, dst.data());
  ASSERT_EQ(plain(out, t, 4, 10), 0);
  wait();
  EXPECT_EQ(dst, rows({0, 1, 2, 3, 10, 11, 12, 13}, 3, dst.size()));
  // With a start of row 1, column 5.
  std::fill(dst.begin(), dst.end(), kUntouched);
  // The first index is word 1 * 10 + 5 = 15, and the next row starts ten words further on, at 25.
  ASSERT_EQ(plain(out, t, 4, 10, 1, 5), 0);
  wait();
  EXPECT_EQ(dst, rows({15, 16, 17, 18, 25, 26, 27, 28}, 3, dst.size()));
  // E.d2 = 3, O.w = 4: three rows per index row, packed.
  indices({7, 8, 9, 4, 5, 6}, 2, 3);
  std::fill(dst.begin(), dst.end(), kUntouched);
  // With three indices to a row the output's own width of 4 is not kept: row 1 of the indices
  // follows directly after 9 bytes, and the last 3 * 4 * 2 - 18 = 6 bytes of the output stay
  // unwritten.
  ASSERT_EQ(plain(out, t, 2, 3), 0);
  wait();
  EXPECT_EQ(dst, rows({7, 8, 9, 4, 5, 6}, 3, dst.size()));
  // H = 0 queues nothing.
  zp_test_dma_reset();
  // Zero output rows make H = min(0, 2) = 0. The call succeeds, and no descriptor is started.
  auto& none = make<QuantUint8Tensor_TCM>({1, 0, 4, 3}, dst.data());
  EXPECT_EQ(plain(none, t, 2, 3), 0);
  wait();
  EXPECT_EQ(started().size(), 0u);
}

// The index block is H = min(O.h, E.d1) rows of W = min(O.w, E.d2) indices at
// a pitch of E.d2 from element P.d1 E.d2 + P.d2, whatever the start: a block
// that runs past the effective rows or columns but stays inside its tensor is
// gathered as it lies.
TEST_F(Gather, AStartPastTheEffectiveShapeReadsOnInsideTheIndexTensor) {
  auto& t = table(50, 3);
  std::vector<uint32_t> w(12);
  // Each word is 20 plus its own position, so the rows found in the output tell directly which
  // index words were read.
  for (uint32_t i = 0; i < 12; ++i) w[i] = 20 + i;
  indices(w, 4, 3);
  auto& dst = bytes(2 * 4 * 3 + 8, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 2, 4, 3}, dst.data());
  // E = 2 x 3, start column 1: W = 3, k = 0, o = 1; rows wrap into the next index row.
  ASSERT_EQ(plain(out, t, 2, 3, 0, 1), 0);
  wait();
  EXPECT_EQ(dst, rows({21, 22, 23, 24, 25, 26}, 3, dst.size()));
  // Start row 1 of two effective rows: index rows 1 and 2.
  std::fill(dst.begin(), dst.end(), kUntouched);
  ASSERT_EQ(plain(out, t, 2, 3, 1, 0), 0);
  wait();
  EXPECT_EQ(dst, rows({23, 24, 25, 26, 27, 28}, 3, dst.size()));
  // Past the tensor's twelve words it is still refused, before any transfer.
  zp_test_dma_reset();
  zp_test::LogCapture cap(0);
  // The first word would be 3 * 3 + 1 = 10 and the last 10 + 3 + 2 = 15, beyond word 11. The whole
  // block is measured at once, although its first two words lie inside the tensor.
  EXPECT_EQ(plain(out, t, 2, 3, 3, 1), 10u);
  EXPECT_TRUE(cap.contains("index block beyond its tensor"));
  EXPECT_EQ(started().size(), 0u);
}

TEST_F(Gather, ABadIndexAfterTwentyGoodOnesLeavesTheirRowsAndTheRestUntouched) {
  auto& t = table(30, 4);
  std::vector<uint32_t> w(24);
  // The table has 30 rows, so 99 is the first index out of range, at position 20. Indices are
  // checked as the gather goes along and not in a pass beforehand, so the earlier rows are already
  // queued by then.
  for (uint32_t i = 0; i < 24; ++i) w[i] = i < 20 ? i : 99;
  indices(w, 1, 24);
  auto& dst = bytes(24 * 4, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 24, 4}, dst.data());
  EXPECT_EQ(plain(out, t, 1, 24), 10u);
  // Needed even though the call failed: the twenty rows queued before the bad index still arrive,
  // and the output may not be compared before that.
  wait();
  std::vector<int> good;
  for (int i = 0; i < 20; ++i) good.push_back(i);
  EXPECT_EQ(dst, rows(good, 4, dst.size()));
}

// Unlike a bad index value, a block or output that does not fit is found before anything is
// queued. That is why these cases expect zero started transfers, not merely an error.
TEST_F(Gather, MeasuredAgainstTheirTensorsBeforeTheFirstTransfer) {
  auto& t = table(10, 4);
  indices({1, 2, 3, 4}, 1, 4);
  auto& dst = bytes(64, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 4, 4}, dst.data());
  struct Case {
    const char* what;
    uint32_t eff_h, eff_w, start_h, start_w;
    const char* line;
  } const cases[] = {
      {"effective rows beyond the index tensor", 2, 4, 0, 0, "index block beyond its tensor"},
      // A start past the effective shape reads on, here past the tensor's four words.
      {"a start row past the effective rows", 1, 4, 1, 0, "index block beyond its tensor"},
      {"a start column past the effective width", 1, 4, 0, 1, "index block beyond its tensor"},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    zp_test::LogCapture cap(0);
    // The output is made as high as the effective shape. Otherwise H = min(O.h, E.d1) would stay
    // at 1 in the first case, and the index block would fit its four words.
    auto& o = make<QuantUint8Tensor_TCM>({1, c.eff_h, 4, 4}, dst.data());
    EXPECT_EQ(plain(o, t, c.eff_h, c.eff_w, c.start_h, c.start_w), 10u) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    EXPECT_EQ(started().size(), 0u) << c.what;
  }
  // An output too small for H x W rows of the table's depth.
  auto& shallow = make<QuantUint8Tensor_TCM>({1, 1, 4, 2}, dst.data());
  zp_test::LogCapture cap(0);
  zp_test_dma_reset();
  EXPECT_EQ(plain(shallow, t, 1, 4), 10u);
  EXPECT_TRUE(cap.contains("gathered rows beyond the output"));
  EXPECT_EQ(started().size(), 0u);
  // Table and index words that decode to nothing.
  g->farvm_io_tensor_addrs = true;
  g->inputs.clear();
  // 0x100 | 150 is 0x196, the number the error line prints. No mapping was added in this test, so
  // it names no memory.
  add_input(&make<Int32Tensor>({1, 1, 4, 1}, word(0x100 | 150)));
  zp_test_dma_reset();
  EXPECT_EQ(plain(out, t, 1, 4), 10u);
  EXPECT_TRUE(cap.contains("index address 0x196 resolves to no memory"));
  auto& coded_table = make<QuantUint8Tensor>({1, 1, 10, 4}, word(0x100 | 40));
  // Puts a readable index tensor back as input 0, so that the call below fails on the table's
  // address and not again on the index address.
  indices({1, 2, 3, 4}, 1, 4);
  EXPECT_EQ(plain(out, coded_table, 1, 4), 10u);
  EXPECT_TRUE(cap.contains("table address 0x128 resolves to no memory"));
  EXPECT_EQ(started().size(), 0u);
  // No index tensor: 98.
  EXPECT_EQ((io_ops::InputGather2DDMAQuant<Int32Tensor, QuantUint8Tensor, QuantUint8Tensor_TCM>(
                out, t, sel(0, 3), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0), shape(1, 1, 1, 1),
                Zunt::gX(g.get()))),
            98u);
  EXPECT_TRUE(cap.contains("graph.h:1461::ERROR:Graph does not have 4 inputs"));
  EXPECT_TRUE(cap.contains("input_dma_gather:277::ERROR:input select failed in InputGather2DDMAQuant"));
}

// ---- scratch, double-input and worker forms ----

TEST_F(Gather, TheScratchFormStagesOnlyFarIndicesOrWithIoDmaOnly) {
  auto& t = table(10, 4);
  auto& dst = bytes(4 * 4, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 4, 4}, dst.data());
  // The scratch has room for exactly the four indices. Its 0xCC fill shows later whether a call
  // staged anything into it.
  auto& sb = bytes(16, 0xCC);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, 4, 1}, sb.data());
  auto run = [&](uint32_t kind) {
    return io_ops::InputGather2DDMAQuantScratch<Int32Tensor, Int32Tensor_TCM, QuantUint8Tensor, QuantUint8Tensor_TCM>(
        out, t, sel(kind, 0), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0), shape(1, 1, 1, 1), scratch,
        Zunt::gX(g.get()));
  };
  indices({3, 1, 4, 1}, 1, 4);
  ASSERT_EQ(run(0), 0);
  wait();
  EXPECT_EQ(dst, rows({3, 1, 4, 1}, 4, dst.size()));
  // A near index tensor needs no staging, so the indices come straight from the input and the four
  // transfers are the four rows.
  EXPECT_EQ(sb, std::vector<uint8_t>(16, 0xCC)) << "read in place: the scratch untouched";
  EXPECT_EQ(started().size(), 4u);

  // The staging flags: source bypass for a graph input while the graph asks
  // for it, never for a state tensor; both bits above 4 GiB.
  g->io_dma_bypass[0] = 1;
  EXPECT_EQ(io_ops::staging_flags(Zunt::gX(g.get()), 0x1000, sel(0, 0)), 0x20000000u);
  EXPECT_EQ(io_ops::staging_flags(Zunt::gX(g.get()), 0x1000, sel(1, 0)), 0u);
  EXPECT_EQ(io_ops::staging_flags(Zunt::gX(g.get()), 0x41'0000'0000ull, sel(1, 0)), 0x30000000u);
  EXPECT_EQ(io_ops::staging_flags(Zunt::gX(g.get()), 0x41'0000'0000ull, sel(0, 0)), 0x30000000u);
  g->io_dma_bypass[0] = 0;
  EXPECT_EQ(io_ops::staging_flags(Zunt::gX(g.get()), 0x1000, sel(0, 0)), 0u);
  // With io-DMA-only the block is staged first (a near 2-D copy carries no
  // flags in its descriptor).
  g->options.io_dma_only = true;
  g->io_dma_bypass[0] = 1;
  zp_test_dma_reset();
  ASSERT_EQ(run(0), 0);
  wait();
  auto d = started();
  // An assertion that stops the test, because the next line reads element 0 of the list. One
  // staging copy of 4 * 4 = 16 bytes precedes the four row transfers.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].width(), 16u) << "the index block first";
  uint32_t staged[4];
  std::memcpy(staged, sb.data(), 16);
  EXPECT_EQ(std::vector<uint32_t>(staged, staged + 4), (std::vector<uint32_t>{3, 1, 4, 1}));
  auto& st = bytes(16, 0);
  const uint32_t sv[4] = {9, 8, 7, 6};
  std::memcpy(st.data(), sv, 16);
  // The new indices sit in a state tensor while input 0 still holds 3, 1, 4, 1. Getting rows 9, 8,
  // 7, 6 proves that selector kind 1 was followed.
  add_output(&make<Int32Tensor>({1, 1, 4, 1}, st.data()));
  g->persistent_state_count = 1;
  zp_test_dma_reset();
  ASSERT_EQ(run(1), 0);
  wait();
  EXPECT_EQ(dst, rows({9, 8, 7, 6}, 4, dst.size())) << "the state tensor's indices";
  // Switched off again, so that in the next part the far address is the sole reason for staging.
  // The bypass setting stays on, which makes no difference above 4 GiB, where both bits are set
  // anyway.
  g->options.io_dma_only = false;

  // Indices above 4 GiB: staged with both bypass bits.
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint32_t far_words[128];
  // The coded word adds 0x100 bytes, which is 64 words, so the first index read is 64 % 10 = 4 and
  // the four rows are 4 to 7. The tensor's 64 words end exactly at the end of the array.
  for (uint32_t i = 0; i < 128; ++i) far_words[i] = i % 10;
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  g->inputs.clear();
  add_input(&make<Int32Tensor>({1, 1, 64, 1}, word(0x100 | 17)));
  zp_test_dma_reset();
  // Mapped after the reset, as before every far transfer in this test. The graph's table resolves
  // the coded word to an address, and this gives the engine the memory at that address.
  ASSERT_EQ(dma_far_map(kBase, far_words, sizeof far_words), 0);
  ASSERT_EQ(run(0), 0);
  wait();
  d = started();
  EXPECT_EQ(d[0].flags(), 0x30000000u);
  EXPECT_EQ(dst, rows({4, 5, 6, 7}, 4, dst.size())) << "element 64 of the region: word 0x100 / 4";
  // The plain form stages a far index block too, instead of reading the coded word.
  zp_test_dma_reset();
  ASSERT_EQ(dma_far_map(kBase, far_words, sizeof far_words), 0);
  std::fill(dst.begin(), dst.end(), kUntouched);
  // This form has no scratch operand, yet it must deliver the same rows from a far index tensor as
  // the scratch form did.
  ASSERT_EQ(plain(out, t, 1, 4), 0);
  wait();
  EXPECT_EQ(dst, rows({4, 5, 6, 7}, 4, dst.size()));
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

TEST_F(Gather, DoubleInputFormsTakeTheTableFromAGraphInput) {
  auto& tb = bytes(6 * 4, 0);
  for (uint32_t i = 0; i < 24; ++i) tb[i] = static_cast<uint8_t>(0x80 + i);
  indices({5, 0, 2, 2}, 1, 4);
  // Added after indices(), which clears the input list, so the table is input 1. The table
  // selector passed to run(1) refers to this position.
  add_input(&make<QuantInt8Tensor>({1, 1, 6, 4}, tb.data()));
  auto& dst = bytes(16, kUntouched);
  auto& out = make<QuantInt8Tensor_TCM>({1, 1, 4, 4}, dst.data());
  auto run = [&](uint32_t table_k) {
    return io_ops::DoubleInputGather2DDMAQuant<Int32Tensor, QuantInt8Tensor, QuantInt8Tensor_TCM>(
        out, sel(0, table_k), sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0), shape(1, 1, 1, 1),
        Zunt::gX(g.get()));
  };
  ASSERT_EQ(run(1), 0);
  wait();
  for (int q = 0; q < 4; ++q) {
    const int r = std::vector<int>{5, 0, 2, 2}[q];
    // The bytes are 0x80 and up, negative as signed values. Comparing raw memory shows that the
    // gather moves them without any conversion.
    EXPECT_EQ(std::memcmp(dst.data() + 4 * q, tb.data() + 4 * r, 4), 0) << "signed rows byte for byte";
  }
  zp_test::LogCapture cap(0);
  std::fill(dst.begin(), dst.end(), kUntouched);
  // Two inputs exist, so table selector 2 fails. Two lines are logged, one by the selection and
  // one by the gather, and nothing is written to the output.
  EXPECT_EQ(run(2), 98u);
  EXPECT_TRUE(cap.contains("graph.h:1461::ERROR:Graph does not have 3 inputs"));
  EXPECT_TRUE(cap.contains("input_dma_gather:382::ERROR:input select failed in DoubleInputGather2DDMAQuant"));
  EXPECT_EQ(dst, std::vector<uint8_t>(16, kUntouched));
}

// Any flat table of one-byte elements is a table of the signed form, whatever
// its signedness or memory class: its rows are copied byte for byte, by the
// plain and the scratch form; a table of another element size is refused.
TEST_F(Gather, DoubleInputFormsTakeAnyFlatTableOfTheirElementSize) {
  auto& tb = bytes(6 * 4, 0);
  for (uint32_t i = 0; i < 24; ++i) tb[i] = static_cast<uint8_t>(0x80 + 5 * i);
  const std::vector<int> idx = {3, 1, 5, 0};
  auto& dst = bytes(16, kUntouched);
  auto& out = make<QuantInt8Tensor_TCM>({1, 1, 4, 4}, dst.data());
  auto& scratch_bytes = bytes(16, 0);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, 4, 1}, scratch_bytes.data());
  // The rows are compared byte for byte, so the element type matters for acceptance alone. All
  // three tensors view the same 24 bytes, and each differs from the declared QuantInt8Tensor in
  // signedness, memory class or both.
  const struct {
    const char* what;
    Tensor* table;
  } tables[] = {
      {"unsigned", &make<QuantUint8Tensor>({1, 1, 6, 4}, tb.data())},
      {"signed in VTCM", &make<QuantInt8Tensor_TCM>({1, 1, 6, 4}, tb.data())},
      {"unsigned in VTCM", &make<QuantUint8Tensor_TCM>({1, 1, 6, 4}, tb.data())},
  };
  for (auto const& t : tables) {
    for (bool with_scratch : {false, true}) {
      SCOPED_TRACE(std::string(t.what) + (with_scratch ? ", scratch form" : ", plain form"));
      // Rebuilt in every round because it empties the input list. The table is then put back as
      // input 1, where the selector expects it.
      indices({3, 1, 5, 0}, 1, 4);
      add_input(t.table);
      std::fill(dst.begin(), dst.end(), kUntouched);
      const GraphStatus r =
          with_scratch
              ? io_ops::DoubleInputGather2DDMAQuantScratch<Int32Tensor, Int32Tensor_TCM, QuantInt8Tensor,
                                                           QuantInt8Tensor_TCM>(
                    out, sel(0, 1), sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0),
                    shape(1, 1, 1, 1), scratch, Zunt::gX(g.get()))
              : io_ops::DoubleInputGather2DDMAQuant<Int32Tensor, QuantInt8Tensor, QuantInt8Tensor_TCM>(
                    out, sel(0, 1), sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0),
                    shape(1, 1, 1, 1), Zunt::gX(g.get()));
      ASSERT_EQ(r, 0);
      wait();
      for (size_t q = 0; q < idx.size(); ++q)
        EXPECT_EQ(std::memcmp(dst.data() + 4 * q, tb.data() + 4 * idx[q], 4), 0) << q;
    }
  }
  // Four-byte elements are no table of one-byte rows.
  zp_test::LogCapture cap(0);
  indices({3, 1, 5, 0}, 1, 4);
  // These are the same 24 bytes in six rows of 4 bytes, now as one 4-byte element to a row. The
  // row size agrees, so the refusal can come from the element size alone.
  add_input(&make<Int32Tensor>({1, 1, 6, 1}, tb.data()));
  std::fill(dst.begin(), dst.end(), kUntouched);
  EXPECT_EQ((io_ops::DoubleInputGather2DDMAQuant<Int32Tensor, QuantInt8Tensor, QuantInt8Tensor_TCM>(
                out, sel(0, 1), sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, 4, 1), shape(0, 0, 0, 0), shape(1, 1, 1, 1),
                Zunt::gX(g.get()))),
            98u);
  EXPECT_TRUE(cap.contains("input_dma_gather:382::ERROR:input select failed in DoubleInputGather2DDMAQuant"));
  EXPECT_EQ(dst, std::vector<uint8_t>(16, kUntouched));
}

TEST_F(Gather, TheWorkerFormCompletesOnItsOwnRing) {
  // More than the sixteen slots of the ring, so the op has to wait for slots while it is still
  // queueing rows.
  constexpr uint32_t kRows = 24;
  auto& t = table(30, 8);
  std::vector<uint32_t> w(kRows);
  // 7 and 30 share no factor, so the 24 indices all differ, and a row delivered to the wrong place
  // shows in the comparison.
  for (uint32_t i = 0; i < kRows; ++i) w[i] = (i * 7) % 30;
  indices(w, 1, kRows);
  auto& dst = bytes(kRows * 8, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, kRows, 8}, dst.data());
  auto& sb = bytes(kRows * 4, 0);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, kRows, 1}, sb.data());
  auto run = [&] {
    return io_ops::InputGather2DDMAQuantWorker<Int32Tensor, QuantUint8Tensor, QuantUint8Tensor_TCM>(
        out, t, sel(0, 0), shape(1, 1, 1, 1), shape(1, 1, kRows, 1), shape(0, 0, 0, 0), shape(1, 1, 1, 1), scratch,
        Zunt::gX(g.get()));
  };
  // The engine held: staging (1) and then sixteen rows linked; the 17th row
  // waits for the slot of the 1st.
  zp_test_dma_pause();
  std::atomic<bool> returned{false};
  GraphStatus r = 1;
  // The call blocks while the engine is held, so it runs on a second thread. The result r starts
  // at 1, which is neither success nor an expected error, and is read after the join alone.
  std::thread op([&] {
    r = run();
    returned = true;
  });
  // The indices can be read only when the staging copy has finished. Letting exactly this one
  // transfer through allows the op to go on and fill its ring with rows.
  zp_test_dma_step(1);  // the staging copy
  EXPECT_EQ(settled_dma_queue(), 16u);
  EXPECT_FALSE(returned.load());
  zp_test_dma_resume();
  op.join();
  EXPECT_EQ(r, 0u);
  std::vector<int> idx(w.begin(), w.end());
  // No wait() here, unlike after the plain form: this form returns when its own transfers are
  // finished, also when it reports an error. The scratch may therefore be reused as soon as the
  // call is back.
  EXPECT_EQ(dst, rows(idx, 8, dst.size())) << "every row landed on return";
  EXPECT_EQ(g->dma_manager.next, 0u) << "the graph's ring was not used";

  // A bad index after 20 good ones: the 20 rows complete on return.
  w[20] = 31;
  indices(w, 1, kRows);
  std::fill(dst.begin(), dst.end(), kUntouched);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run(), 10u);
  EXPECT_TRUE(cap.contains("input_dma_gather:329::ERROR:bad input in InputGather2DDMAQuant; weight sel = 31; "
                           "range is 0..29"));
  std::vector<int> first(idx.begin(), idx.begin() + 20);
  EXPECT_EQ(dst, rows(first, 8, dst.size()));
  // An engine error fails the call.
  w[20] = 1;
  indices(w, 1, kRows);
  zp_test_dma_reset();
  zp_test_dma_fail_after(3);
  EXPECT_EQ(run(), static_cast<GraphStatus>(-1));
  // Removes the injected failure, so that the wait in the fixture's destructor does not meet it.
  zp_test_dma_reset();
}

// ---- 4-bit unpacking ----

TEST_F(Gather, UnpackFourBitDepth) {
  auto run = [&](std::vector<uint8_t> in, uint32_t n, int32_t z, std::vector<uint32_t> out_dims = {}) {
    // One spare input byte keeps the pointer non-null for n = 0. The output gets two bytes more
    // than the 2 * n results, and these must keep their fill.
    auto& ib = bytes(n + 1, 0);
    std::copy(in.begin(), in.end(), ib.begin());
    auto& ob = bytes(2 * n + 2, kUntouched);
    // The input's zero point 77 and scale 0.25 are there to be ignored: the expected values use
    // the nibble and the output's zero point alone.
    auto& i = make<QuantUint8Tensor_TCM>({1, 1, 1, n}, ib.data(), 77, 0.25f);
    if (out_dims.empty()) out_dims = {1, 1, 1, 2 * n};
    auto& o = make<QuantUint8Tensor_TCM>(out_dims, ob.data(), z, 1.0f);
    const GraphStatus r = io_ops::unpack_4bit_depth_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>(o, i);
    return std::make_pair(r, ob);
  };
  auto [r1, o1] = run({0x70, 0xF8}, 2, 128);
  EXPECT_EQ(r1, 0u);
  // The low nibble comes first, and both are signed. 0x70 gives 0 and 7, so 128 and 135; 0xF8
  // gives -8 and -1, so 120 and 127.
  EXPECT_EQ(std::vector<uint8_t>(o1.begin(), o1.begin() + 4), (std::vector<uint8_t>{128, 135, 120, 127}));
  EXPECT_EQ(o1[4], kUntouched);
  auto [r2, o2] = run({0x8F}, 1, 0);
  // The sum wraps to a byte and is not clamped: with zero point 0, the nibbles -1 and -8 of 0x8F
  // become 255 and 248.
  EXPECT_EQ(std::vector<uint8_t>(o2.begin(), o2.begin() + 2), (std::vector<uint8_t>{255, 248}));
  auto [r3, o3] = run({0x9A}, 1, 128);
  EXPECT_EQ(std::vector<uint8_t>(o3.begin(), o3.begin() + 2), (std::vector<uint8_t>{122, 121}));
  // 384 is a multiple of 128, while 200 and 300 are not, so lengths with and without a remainder
  // are covered, as is an empty input. From 256 bytes on, the pattern k * 37 takes every byte
  // value.
  for (uint32_t n : {200u, 300u, 384u, 0u}) {
    std::vector<uint8_t> in(n);
    for (uint32_t k = 0; k < n; ++k) in[k] = static_cast<uint8_t>(k * 37);
    auto [r, o] = run(in, n, 100);
    ASSERT_EQ(r, 0u) << n;
    for (uint32_t k = 0; k < n; ++k) {
      // Nibbles from 8 up stand for negative numbers: 8 becomes -8 and 15 becomes -1. Both nibbles
      // get the same treatment in plain integers, which serves as the reference.
      const int lo = (in[k] & 0xF) >= 8 ? (in[k] & 0xF) - 16 : (in[k] & 0xF);
      const int hi = (in[k] >> 4) >= 8 ? (in[k] >> 4) - 16 : (in[k] >> 4);
      ASSERT_EQ(o[2 * k], static_cast<uint8_t>(100 + lo)) << n << " " << k;
      ASSERT_EQ(o[2 * k + 1], static_cast<uint8_t>(100 + hi)) << n << " " << k;
    }
    EXPECT_EQ(o[2 * n], kUntouched) << n;
  }
  zp_test::LogCapture cap(0);
  // Three input bytes need an output depth of 6. Asking for 7 is refused before the first write,
  // which the untouched buffer confirms.
  auto [r4, o4] = run({1, 2, 3}, 3, 0, {1, 1, 1, 7});
  EXPECT_EQ(r4, 10u);
  EXPECT_TRUE(cap.contains("input_dma_gather:355::ERROR:unpack_4bit_depth: shape mismatch (in [1,1,1,3] vs out "
                           "[1,1,1,7]); require d_out == 2 * d_in\n"));
  EXPECT_EQ(o4, std::vector<uint8_t>(o4.size(), kUntouched));
}

// ---- trigrams ----

struct Trigram : Gather {
  // A table of n 128-byte rows: row r all r + 1.
  QuantUint8Tensor_TCM& rows128(uint32_t n) {
    auto& b = bytes(size_t(n) * 128, 0);
    // Row numbers are stored plus one, so row 0 holds 1. It can then be told apart from a fill
    // byte of 0.
    for (uint32_t r = 0; r < n; ++r) std::memset(b.data() + r * 128, static_cast<int>(r + 1), 128);
    return make<QuantUint8Tensor_TCM>({1, 1, n, 128}, b.data());
  }
  Int32Tensor& fill(int32_t v) {
    auto& b = bytes(4, 0);
    std::memcpy(b.data(), &v, 4);
    return make<Int32Tensor>({1, 1, 1, 1}, b.data());
  }
  // Position p's three rows as the row number they hold (0 for fill).
  static std::vector<int> layout(std::vector<uint8_t> const& out, uint32_t L, uint8_t fill_byte) {
    // Gives -1 for a fill row and the table row number otherwise, judged by the first byte of each
    // 128-byte row. The fill byte must differ from the values stored in the table, which run from
    // 1 to the number of rows.
    std::vector<int> v;
    for (uint32_t p = 0; p < L; ++p)
      for (int k = 0; k < 3; ++k) {
        const uint8_t b = out[p * 384 + k * 128];
        v.push_back(b == fill_byte ? -1 : b - 1);
      }
    return v;
  }
};

TEST_F(Trigram, PositionsIndicesAndTheFillRow) {
  auto& tab = rows128(12);
  auto run = [&](std::vector<float> idx, std::vector<uint8_t>& dst, int32_t f = 0x180) {
    std::vector<uint32_t> w;
    for (float x : idx) w.push_back(bits(x));
    indices(w, 1, static_cast<uint32_t>(w.size()));
    auto& out = make<QuantUint8Tensor_TCM>({1, 1, static_cast<uint32_t>(idx.size()), 384}, dst.data());
    // The trigram tests read the output straight after the call, without wait(): here the rows are
    // in place on return.
    return io_ops::tripleMobileBertPattern<QuantUint8Tensor_TCM, PlainFloatTensor>(
        out, sel(0, 0), fill(f), tab, shape(1, 1, static_cast<uint32_t>(idx.size()), 1), Zunt::gX(g.get()));
  };
  std::vector<uint8_t> d2(2 * 384, kUntouched);
  ASSERT_EQ(run({5, 9}, d2), 0u);
  // Each position holds three rows in the order next, own, previous. The first position has no
  // previous and the last no next, and the fill row stands in for them: indices 5, 9 give 9, 5,
  // fill and then fill, 9, 5.
  EXPECT_EQ(layout(d2, 2, 0x80), (std::vector<int>{9, 5, -1, -1, 9, 5}));
  EXPECT_EQ(d2[2 * 128], 0x80) << "the fill byte is the low byte of 0x180";
  std::vector<uint8_t> d4(4 * 384, kUntouched);
  ASSERT_EQ(run({1, 2, 3.7f, -0.5f}, d4), 0u);
  // 3.7 is cut to 3 and -0.5 to 0, as in the gathers. Index 0 is thus a real table row and is
  // reported as 0, not as fill.
  EXPECT_EQ(layout(d4, 4, 0x80), (std::vector<int>{2, 1, -1, 3, 2, 1, 0, 3, 2, -1, 0, 3}));
  // A bad third index leaves only position 0.
  std::vector<uint8_t> d5(4 * 384, kUntouched);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run({1, 2, 12, 3}, d5), 10u);
  EXPECT_TRUE(cap.contains("input_dma_gather:636::ERROR:bad inputs in BadMobileBertPattern; index = 12; range is 0..11"));
  // Position 0 needs the first two indices alone, and its first row is the next one: table row 2,
  // which holds 3. Position 1 needs the bad third index and is therefore not begun.
  EXPECT_EQ(d5[0], 3);
  EXPECT_EQ(d5[384], kUntouched);
  // A bad first pair writes nothing; L below 2 is refused.
  std::vector<uint8_t> d6(2 * 384, kUntouched);
  // The first two indices are checked together before the first write, so the line names them as a
  // pair.
  EXPECT_EQ(run({-1, 2}, d6), 10u);
  EXPECT_TRUE(cap.contains(":624::ERROR:bad inputs in BadMobileBertPattern; index pair = -1,2; range is 0..11"));
  EXPECT_EQ(d6, std::vector<uint8_t>(d6.size(), kUntouched));
  std::vector<uint8_t> d7(384, kUntouched);
  // A single position has no neighbour at all. It is refused, not filled on both sides.
  EXPECT_EQ(run({1}, d7), 10u);
  EXPECT_EQ(d7, std::vector<uint8_t>(d7.size(), kUntouched));
  // An output of fewer than L x 384 bytes is refused.
  indices({bits(1.0f), bits(2.0f), bits(3.0f)}, 1, 3);
  std::vector<uint8_t> d8(2 * 384, kUntouched);
  auto& short_out = make<QuantUint8Tensor_TCM>({1, 1, 2, 384}, d8.data());
  EXPECT_EQ((io_ops::tripleMobileBertPattern<QuantUint8Tensor_TCM, PlainFloatTensor>(
                short_out, sel(0, 0), fill(0), tab, shape(1, 1, 3, 1), Zunt::gX(g.get()))),
            10u);
  EXPECT_TRUE(cap.contains("trigram rows beyond the output"));
  // No index tensor: 98.
  EXPECT_EQ((io_ops::tripleMobileBertPattern<QuantUint8Tensor_TCM, PlainFloatTensor>(
                short_out, sel(0, 5), fill(0), tab, shape(1, 1, 2, 1), Zunt::gX(g.get()))),
            98u);
}

TEST_F(Trigram, TheScratchFormStagesWithIoDmaOnly) {
  auto& tab = rows128(6);
  indices({bits(4.0f), bits(5.0f), bits(0.0f)}, 1, 3);
  auto& sb = bytes(12, 0xCC);
  auto& scratch = make<PlainFloatTensor_TCM>({1, 1, 3, 1}, sb.data());
  std::vector<uint8_t> dst(3 * 384, kUntouched);
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 3, 384}, dst.data());
  auto run = [&] {
    return io_ops::tripleMobileBertPatternScratch<QuantUint8Tensor_TCM, PlainFloatTensor, PlainFloatTensor_TCM>(
        out, sel(0, 0), fill(0), tab, shape(1, 1, 3, 1), scratch, Zunt::gX(g.get()));
  };
  ASSERT_EQ(run(), 0u);
  EXPECT_EQ(sb, std::vector<uint8_t>(12, 0xCC)) << "read in place";
  g->options.io_dma_only = true;
  ASSERT_EQ(run(), 0u);
  // The scratch now holds the raw index words. The first run left it at 0xCC, so the option alone
  // decides whether the indices are staged here.
  EXPECT_EQ(std::memcmp(sb.data(), g->inputs[0].get()->raw_data(), 12), 0) << "staged";
  EXPECT_EQ(layout(dst, 3, 0), (std::vector<int>{5, 4, -1, 0, 5, 4, -1, 0, 5}));
  g->options.io_dma_only = false;
}

}  // namespace

// ---- through the exported interface ----

#include "engine/graph/graph_registry.h"
#include "ormand_nn.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace {

// What a prepared graph's DMA wait does before the rows are read: the
// gathers return with their transfers queued.
GraphStatus gather_test_wait(Tensor const&, Zunt::gX g) {
  // Waits for the newest operation on the graph's queue, which also covers the ones queued before
  // it. The tensor operand is not read; it is there so that the op can follow the gather in the
  // graph. A failed wait returns 1 and fails the run.
  return runtime_graph2::dma_wait_for(g, runtime_graph2::dma_last_operation_id(g)) == 0 ? 0 : 1;
}

}  // namespace

// Makes the wait known to the graph loader under the name that gather_graph writes into its op
// records.
ZP_REGISTER_OPS(trisk::op<"q::GatherTestWait", &gather_test_wait>);

namespace {

// Graph input 0: the index words ("fi" or "ff", 1 x rows x cols x 1); with
// `table_input`, graph input 1 is the table, else it is a constant. The
// gathered rows (in VTCM) go to graph output 0 through the store op.
std::vector<uint8_t> gather_graph(std::string const& index_tag, uint32_t rows, uint32_t cols, uint32_t n, uint32_t d,
                                  std::vector<uint8_t> const& table, bool table_input, uint32_t out_w) {
  using namespace zp_test;
  // Builds a serialized graph by hand. The sections must be written in the order the loader reads
  // them: header, memory blocks, inputs, outputs, checkpoints, then the run list with its
  // operators, closed by the trailer word.
  constexpr uint32_t kAuxEnd = 0xFA0000FAu, kTrailer = 0xBEEFF00Du;
  std::vector<uint8_t> weights = table;
  // Rounds up to a multiple of 2048 and adds one more block of that size: the 192 table bytes used
  // below become 4096. The block thus never ends right behind the table.
  weights.resize((weights.size() + 2047) / 2048 * 2048 + 2048);
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 256});
  w.word(kAuxEnd);
  // References to these blocks count from one: {1, 0} below is the first block, where the gathered
  // rows go, and {3, 0} is the third, which carries the table. Graph inputs and outputs pass an
  // empty reference.
  w.allocator_section(0, {{65536, 2048, 1, {}}, {2048, 2048, 0, {}},
                          {static_cast<uint32_t>(weights.size()), 2048, 15, weights}});
  auto flat = [&](std::string const& tag, std::vector<uint32_t> dims, BlockRef at) {
    const uint32_t t = w.tensor_record(tag);
    // Tags ending in B are followed by a zero point and a scale, and the index tags are not. The
    // returned number is what later operators use to name this tensor as an input.
    if (tag.back() == 'B') write_interface(w, 0, 1.0f);
    write_shape(w, {{dims[0]}, {dims[1]}, {dims[2]}, {dims[3]}});
    block_ref_plain(w, at);
    return t;
  };
  w.word(table_input ? 2 : 1);
  flat(index_tag, {1, rows, cols, 1}, {});
  if (table_input) flat("fB", {1, 1, n, d}, {});
  w.word(1);
  flat("fB", {1, 1, 1, rows * out_w * d}, {});
  w.checkpoint_section({0, 0, 0});
  // This count has to equal the number of op() calls that follow in either branch: five constants,
  // two records for the table and the gather, then the wait and the store.
  const uint32_t n_ops = 5 + 2 + 2;  // five shapes and scalars, the table or its selector and the gather, wait and store
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x4000;
  auto op = [&](std::string const& sig) {
    // Attributes come before the record of every operator. The ids only need to differ, so they
    // simply count up from 0x4001.
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  op("Const");
  const uint32_t idx0 = w.scalar_tensor("ni", 0);
  op("Const");
  const uint32_t sel_idx = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  const uint32_t eff = w.shape_tensor({1, rows, cols, 1});
  op("Const");
  const uint32_t start = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  const uint32_t unread = w.shape_tensor({1, 1, 1, 1});
  uint32_t y = 0;
  if (table_input) {
    op("Const");
    // The last dimension is the input number, so this selects graph input 1, the table. It takes
    // the place that the constant table has in the other branch.
    const uint32_t sel_tab = w.shape_tensor({0, 0, 0, 1});
    // The starred name is the form whose table comes from a graph input, and .fp is the one with
    // float indices. Both branches write two records, so the operator count above holds for
    // either.
    op(index_tag == "ff" ? "*InputGather2DDMAQuant.fp@FB.s4*6." : "*InputGather2DDMAQuant@FB.s4*6.");
    w.typical_op_inputs({sel_tab, sel_idx, unread, eff, start, unread});
    y = flat("FB", {1, rows, out_w, d}, {1, 0});
  } else {
    op("Const");
    const uint32_t tab = flat("fB", {1, 1, n, d}, {3, 0});
    op(index_tag == "ff" ? "InputGather2DDMAQuant.fp@FB.fB.s4*5." : "InputGather2DDMAQuant@FB.fB.s4*5.");
    w.typical_op_inputs({tab, sel_idx, unread, eff, start, unread});
    y = flat("FB", {1, rows, out_w, d}, {1, 0});
  }
  // Must stand between the gather and the store: the gather returns with its transfers queued, and
  // the store would otherwise read rows that may not have arrived.
  op("GatherTestWait@t.");
  w.typical_op_inputs({y});
  op("OpTestStore@t.ni.");
  w.typical_op_inputs({y, idx0});
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

class GatherInterface : public ::testing::Test {
 protected:
  GatherInterface() {
    // Platform state and registered graphs are shared by the whole process, so both are cleared
    // before a test opens its environment and again after it is closed.
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
  }
  ~GatherInterface() override {
    trisk::graph_registry_delete_all();
    ormand_nn_close(env);
    zp_test::reset_platform();
  }
  uint64_t env = 0;
};

TEST_F(GatherInterface, RowsOfAConstantOrAnInputTableByIndicesFromAGraphInput) {
  constexpr uint32_t N = 12, D = 16, rows = 2, cols = 5;
  std::vector<uint8_t> table(N * D);
  // 11 is odd and the table has 192 bytes, fewer than 256, so no value repeats. Any row taken by
  // mistake differs from the expected one in every byte position.
  for (uint32_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 11 + 5);
  for (bool table_input : {false, true})
    for (std::string tag : {"fi", "ff"}) {
      // The graph is built anew for each of the four combinations, because the index type and the
      // source of the table are fixed in its operator names.
      const std::vector<uint8_t> blob = gather_graph(tag, rows, cols, N, D, table, table_input, cols);
      OrmandNNGraph* g = nullptr;
      ASSERT_EQ(ormand_nn_deserialize_graph(env, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                            nullptr, 0),
                0)
          << tag << table_input;
      // Includes the truncation cases and both ends of the table: -0.5 and 0.0 select row 0, 11.0
      // selects the last row, and 10.9 selects row 10.
      const std::vector<float> fidx = {2.9f, -0.5f, 11.0f, 4.0f, 7.5f, 1.0f, 0.0f, 3.2f, 10.9f, 6.0f};
      std::vector<uint32_t> words(rows * cols);
      std::vector<int> expect;
      for (size_t i = 0; i < words.size(); ++i) {
        if (tag == "ff") {
          std::memcpy(&words[i], &fidx[i], 4);
          expect.push_back(static_cast<int>(fidx[i]));
        } else {
          // Steps of 5 through 12 rows give 0, 5, 10, 3, 8, 1, 6, 11, 4, 9: ten different rows,
          // not in rising order.
          words[i] = static_cast<uint32_t>((i * 5) % N);
          expect.push_back(static_cast<int>(words[i]));
        }
      }
      std::vector<ormand_nn_tensordef> in(table_input ? 2 : 1);
      in[0].rank = 4;
      in[0].data = words.data();
      in[0].dataLen = static_cast<uint32_t>(words.size() * 4);
      // The run gets its own copy of the table, so the comparison below uses bytes that the graph
      // was never handed.
      std::vector<uint8_t> tcopy = table;
      if (table_input) {
        in[1].rank = 4;
        in[1].data = tcopy.data();
        in[1].dataLen = static_cast<uint32_t>(tcopy.size());
      }
      std::vector<uint8_t> out_bytes(rows * cols * D, 0xEE);
      ormand_nn_tensordef out{};
      out.data = out_bytes.data();
      out.dataLen = static_cast<uint32_t>(out_bytes.size());
      ASSERT_EQ(ormand_nn_execute(env, g, in.data(), static_cast<uint32_t>(in.size()), &out, 1), 0) << tag;
      for (size_t q = 0; q < expect.size(); ++q) {
        EXPECT_EQ(std::memcmp(out_bytes.data() + q * D, table.data() + size_t(expect[q]) * D, D), 0)
            << tag << " table input " << table_input << " position " << q;
      }
      // An index past the table fails the run with its line.
      words[3] = tag == "ff" ? 0x41400000u /* 12.0 */ : N;
      zp_test::LogCapture cap(0);
      EXPECT_NE(ormand_nn_execute(env, g, in.data(), static_cast<uint32_t>(in.size()), &out, 1), 0);
      EXPECT_TRUE(cap.contains("weight sel = 12; range is 0..11"));
      // Each combination deserializes its own graph, so it is deleted before the next one is
      // loaded.
      EXPECT_EQ(ormand_nn_delete(env, g), 0);
    }
}

}  // namespace
