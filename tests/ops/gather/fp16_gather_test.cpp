// Float16 gathers: slices by a copy plan against a gather model written here,
// and the DMA row gathers from graph inputs against the DMA engine stand-in
// (rows, descriptor flags, refusals before the first descriptor, the worker's
// own ring, engine failures).
#include "ops/common/gather_16.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "common/include/float16.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

// The one-hot matrix products, defined with the one-hot ops.
template <class I>
GraphStatus InputOneHotMatMul(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor const& table,
                              TensorShape<4> const& index_sel, TensorShape<4> const& count, Zunt::gX graph);
// Like the template above, this one has no body here, so the list types used below have to be
// instantiated where it is defined, or the test does not link.
template <class I, class TScratch>
GraphStatus InputOneHotMatMulScratch(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor const& table,
                                     TensorShape<4> const& index_sel, TensorShape<4> const& count, TScratch& scratch,
                                     Zunt::gX graph);

namespace fp16_gather_test {
namespace {

namespace float_bits = ops_int_test::float_bits;
using io_test::Desc;
using io_test::started;
using io_test::word;

// Two of these bytes read as 0xEEEE, the filler that rows() expects in places no row was copied
// to.
constexpr uint8_t kUntouched = 0xEE;

struct Fp16Gather : io_test::IoTest {
  // The copies write into buffers, and a test may end with some still queued. The destructor body
  // runs before the members are destroyed, so the memory outlives the copies.
  ~Fp16Gather() override { g->dma_manager.wait_all(); }
  // n bytes, 16-aligned: an address with any of its low four bits set is a
  // coded far word.
  uint8_t*& bytes(size_t n, uint8_t fill) {
    // The 16 extra bytes cover the shift to the next multiple of 16: a block at an address ending
    // in 8 is used from 8 bytes in. The result is a reference to the stored pointer, which stays
    // valid since a std::list never moves its elements.
    auto& b = buffers.emplace_back(n + 16, fill);
    return ptrs.emplace_back(b.data() + (16 - reinterpret_cast<uintptr_t>(b.data()) % 16) % 16);
  }
  static uint8_t* at(uint8_t* p) { return p; }
  std::list<std::vector<uint8_t>> buffers;
  std::list<uint8_t*> ptrs;
};

// ---- gather by a copy plan ----

struct PlanGather : io_test::IoTest {
  // Shape (1, 2, 5, 3), 60 bytes, with element e holding e + 0.5. Sixteen-byte alignment keeps the
  // address from being read as a coded word.
  alignas(16) uint16_t data[2 * 5 * 3] = {};
  alignas(16) uint16_t out_words[64] = {};
  alignas(16) int32_t plan_words[6] = {};
  alignas(16) int32_t index_words[8] = {};
  alignas(16) int32_t axis_word = 2;
  PlanGather() {
    for (int i = 0; i < 30; ++i) data[i] = Float16(static_cast<float>(i) + 0.5f).bits();
    for (auto& w : out_words) w = 0xEEEE;
  }
  // S and T are in bytes. K is passed apart from idx, so a test can ask for more indices than the
  // list holds, and out_elems or data_elems declare a smaller tensor over the same storage. idx
  // may hold at most 8 entries, the size of index_words.
  GraphStatus run(std::vector<int32_t> idx, uint32_t K, uint32_t S, uint32_t O, uint32_t T, uint32_t valid = 0,
                  uint32_t out_elems = 64, uint32_t data_elems = 30) {
    const uint32_t p[6] = {K, S, O, T, 0xDEAD, valid};
    std::memcpy(plan_words, p, sizeof p);
    std::copy(idx.begin(), idx.end(), index_words);
    auto& out = make<PlainFloat16Tensor>({1, 1, 1, out_elems}, out_words);
    auto& d = make<PlainFloat16Tensor>({1, 2, 5, data_elems / 10}, data);
    auto& ax = make<Int32Tensor>({1, 1, 1, 1}, &axis_word);
    auto& ix = make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(idx.size())}, index_words);
    auto& pl = make<Int32Tensor>({1, 1, 1, 6}, plan_words);
    return trisk::ops_int::gather_16_impl<PlainFloat16Tensor, PlainFloat16Tensor>(out, d, ax, ix, pl);
  }
  // The model: for each outer step and index, S bytes of data from o*T + x*S.
  std::vector<uint16_t> model(std::vector<int> const& slices, uint32_t S, uint32_t O, uint32_t T, size_t n = 64) {
    std::vector<uint16_t> r(n, 0xEEEE);
    size_t k = 0;
    // Takes indices already wrapped and divides the byte offsets by 2 for float16. For o = 1, x =
    // 4, S = 6, T = 30 the first element is (30 + 24) / 2 = 27. Elements after the last slice keep
    // 0xEEEE.
    for (uint32_t o = 0; o < O; ++o)
      for (int x : slices)
        for (uint32_t b = 0; b < S / 2; ++b) r[k++] = data[(o * T + x * S) / 2 + b];
    return r;
  }
  std::vector<uint16_t> got() const { return std::vector<uint16_t>(out_words, out_words + 64); }
};

TEST_F(PlanGather, NegativeIndicesWrapOnceAndTheRangeLine) {
  // data (1, 2, 5, 3) gathered along dim 2 (D = 5): S = 6 bytes, T = 30, O = 2.
  ASSERT_EQ(run({-1, -5, 0, 4}, 4, 6, 2, 30), 0u);
  // With D = 5, -1 becomes 4 and -5 becomes 0, which makes -5 the lowest index still accepted.
  EXPECT_EQ(got(), model({4, 0, 0, 4}, 6, 2, 30));
  // -6 becomes -1 after its one wrap and is reported as the unsigned value 4294967295; 5 equals
  // the size and is reported as it is.
  struct Bad {
    int32_t x;
    const char* line;
  } const bad[] = {{-6, "Gather index: 4294967295 is larger than input dim: 2 size: 5"},
                   {5, "Gather index: 5 is larger than input dim: 2 size: 5"}};
  for (auto const& b : bad) {
    std::fill(std::begin(out_words), std::end(out_words), 0xEEEE);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(run({b.x}, 1, 6, 1, 30), 10u) << b.x;
    EXPECT_TRUE(cap.contains(std::string("gather_16:") )) << b.x;
    EXPECT_TRUE(cap.contains(b.line)) << b.x;
    EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE)) << b.x;
  }
}

TEST_F(PlanGather, TheIndexListRestartsInEveryOuterStep) {
  ASSERT_EQ(run({3, 1, 4}, 3, 6, 2, 30), 0u);
  // Outer step 1 uses list elements 0, 1, 2 again: rows 3, 1, 4 of the second half.
  std::vector<uint16_t> want(64, 0xEEEE);
  // Each half of the data has 5 rows, so the second step reads rows 5 + 3, 5 + 1 and 5 + 4. Row 8
  // starts with 8 * 3 + 0.5 = 24.5.
  const int rows[2][3] = {{3, 1, 4}, {8, 6, 9}};
  size_t k = 0;
  for (auto const& step : rows)
    for (int r : step)
      for (int c = 0; c < 3; ++c) want[k++] = Float16(static_cast<float>(r * 3 + c) + 0.5f).bits();
  EXPECT_EQ(got(), want);
}

TEST_F(PlanGather, ABadIndexKeepsTheSlicesBeforeIt) {
  // The list restarts every outer step, so a bad index stops the walk in
  // outer step 0: the slices before it stay, nothing after it is written.
  zp_test::LogCapture cap(0);
  // A third outer step would start at byte 60, where the data ends, yet the refusal expected is
  // the one for index 7: it is met in step 0, before later steps count. The kept slices are 2 and
  // 0 of that one step.
  EXPECT_EQ(run({2, 0, 7, 1}, 4, 6, 3, 30), 10u);
  EXPECT_EQ(got(), model({2, 0}, 6, 1, 30));
  EXPECT_TRUE(cap.contains("Gather index: 7 is larger than input dim: 2 size: 5"));
}

TEST_F(PlanGather, EmptyPlansTheValidityWordAndTheAxis) {
  EXPECT_EQ(run({99}, 0, 6, 2, 30), 0u) << "K = 0";
  EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE));
  EXPECT_EQ(run({99, -99}, 2, 6, 0, 30), 0u) << "O = 0: the list is not read";
  EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE));
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run({1}, 1, 6, 1, 30, 1), 10u);
  EXPECT_TRUE(cap.contains("gather_16:") && cap.contains("Gather could not generate valid parameters!"));
  EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE));
  // Axis -1 converts to 0 through the unsigned truncation: D = dim 0 = 1.
  axis_word = -1;
  // With D = 1 index 0 is the one slice, here the whole 60 bytes of data.
  EXPECT_EQ(run({0}, 1, 60, 1, 60), 0u);
  EXPECT_EQ(got(), model({0}, 60, 1, 60));
  cap.clear();
  // The same index 1 would be accepted along dim 2; the line names dim 0 and size 1, which shows
  // the axis that was used.
  EXPECT_EQ(run({1}, 1, 6, 1, 30), 10u);
  EXPECT_TRUE(cap.contains("Gather index: 1 is larger than input dim: 0 size: 1"));
  // Axis 4 names no dimension.
  axis_word = 4;
  // The accepted run along axis 0 left its 30 elements in the output, so the filler has to be
  // restored before checking that nothing is written.
  std::fill(std::begin(out_words), std::end(out_words), 0xEEEE);
  EXPECT_EQ(run({0}, 1, 6, 1, 30), 10u);
  EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE));
}

TEST_F(PlanGather, APlanReachingPastDataOrOutIsRefusedUntouched) {
  // The expected byte counts follow from the plan: writes are K * S * O = 4 * 6 * 2 = 48 against
  // 23 * 2 = 46, and reads are (O - 1) * T + x * S + S, so 2 * 30 + 6 = 66 and 30 + 56 + 14 = 100.
  // Unlike a bad index part way, these refusals leave no slices behind.
  struct Case {
    const char* what;
    uint32_t K, S, O, T, out_elems;
    std::vector<int32_t> idx;
    const char* line;
  } const cases[] = {
      {"past out", 4, 6, 2, 30, 23, {0, 1, 2, 3}, "Gather plan writes 48 bytes, the output holds 46"},
      {"outer steps past data", 1, 6, 3, 30, 64, {0}, "Gather plan reads 66 bytes, the data holds 60"},
      {"a slice past data", 1, 14, 2, 30, 64, {4}, "Gather plan reads 100 bytes, the data holds 60"},
      {"more indices than the list", 3, 6, 1, 30, 64, {0, 1}, "Gather plan uses 3 indices, the index list holds 2"},
  };
  for (auto const& c : cases) {
    std::fill(std::begin(out_words), std::end(out_words), 0xEEEE);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(run(c.idx, c.K, c.S, c.O, c.T, 0, c.out_elems), 10u) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    EXPECT_EQ(got(), std::vector<uint16_t>(64, 0xEEEE)) << c.what;
  }
}

// ---- row gathers from graph inputs ----

struct RowGather : Fp16Gather {
  // A float16 table of n rows of L elements: row r column c holds r + c / 8.
  PlainFloat16Tensor& table(uint32_t n, uint32_t L, void* data = nullptr) {
    auto& b = bytes(size_t(n) * L * 2 + 2, 0);
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t c = 0; c < L; ++c) {
        // Eighths up to 29.875, the largest value used here, are exact in float16, so cells
        // compare bit for bit.
        const uint16_t h = Float16(static_cast<float>(r) + static_cast<float>(c) / 8.0f).bits();
        std::memcpy(at(b) + (size_t(r) * L + c) * 2, &h, 2);
      }
    return make<PlainFloat16Tensor>({1, 1, n, L}, data != nullptr ? data : at(b));
  }
  static uint16_t cell(uint32_t r, uint32_t c) {
    return Float16(static_cast<float>(r) + static_cast<float>(c) / 8.0f).bits();
  }
  // Graph input k: the index words.
  void list(std::vector<uint32_t> const& words, unsigned k = 0) {
    auto& b = bytes(words.size() * 4 + 4, 0);
    std::memcpy(at(b), words.data(), words.size() * 4);
    // A new list for input 0 drops the other inputs too, so a front part has to be added again
    // after it. Other values of k append and do not clear.
    if (k == 0) g->inputs.clear();
    add_input(&make<Int32Tensor>({1, 1, static_cast<uint32_t>(words.size()), 1}, at(b)));
  }
  std::vector<uint32_t> ints(std::vector<int> const& v) { return std::vector<uint32_t>(v.begin(), v.end()); }
  uint16_t* out_area(size_t n) {
    auto& b = bytes(n * 2, kUntouched);
    return reinterpret_cast<uint16_t*>(at(b));
  }
  void wait() { ASSERT_EQ(g->dma_manager.wait_all(), 0); }
  // The packed rows by index, untouched after them.
  static std::vector<uint16_t> rows(std::vector<int> const& idx, uint32_t L, size_t n) {
    std::vector<uint16_t> v(n, 0xEEEE);
    for (size_t q = 0; q < idx.size(); ++q)
      for (uint32_t c = 0; c < L; ++c) v[q * L + c] = cell(static_cast<uint32_t>(idx[q]), c);
    return v;
  }
  template <class I = Int32Tensor>
  GraphStatus g2d(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor const& t, uint32_t N, uint32_t kind = 0,
                  uint32_t k = 0) {
    // kind 0 looks k up among the graph inputs and kind 1 among the persistent state tensors. N
    // travels in the last dimension of the count shape.
    return InputGather2DDMA<PlainFloat16Tensor_TCM, PlainFloat16Tensor, I>(out, t, sel(kind, k), shape(1, 1, 1, N),
                                                                          Zunt::gX(g.get()));
  }
};

TEST_F(RowGather, RowsByIntegerAndFloatIndicesTheRangeLinesAndTheFlags) {
  auto& t = table(10, 3);
  uint16_t* o = out_area(16);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 4, 3}, o);
  auto got = [&] { return std::vector<uint16_t>(o, o + 16); };
  list(ints({9, 0, 3, 3}));
  ASSERT_EQ(g2d(out, t, 4), 0u);
  // The gather returns with its copies queued, so the output must not be read before this wait.
  wait();
  EXPECT_EQ(got(), rows({9, 0, 3, 3}, 3, 16)) << "R - 1 accepted";
  auto d = started();
  ASSERT_EQ(d.size(), 4u) << "one descriptor a row";
  for (size_t q = 0; q < d.size(); ++q) {
    EXPECT_EQ(d[q].width(), 6u);
    EXPECT_EQ(d[q].flags(), 0u) << "near table, shape flag bit 0 clear";
    EXPECT_EQ(d[q].dst(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o + 3 * q)));
  }
  EXPECT_EQ(d[0].src(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t.raw_data())) + 9 * 6);
  // Bit 0 of the table's shape flags: source bypass.
  const_cast<Shape<4>*>(t.shape_ptr())->flags |= 1;
  zp_test_dma_reset();
  ASSERT_EQ(g2d(out, t, 4), 0u);
  wait();
  for (auto const& x : started()) EXPECT_EQ(x.flags(), 0x20000000u);
  const_cast<Shape<4>*>(t.shape_ptr())->flags &= ~1;

  // Floats truncate toward zero.
  std::fill(o, o + 16, 0xEEEE);
  // These become 2, 0, 9 and 0: -0.5 truncates to 0 and is accepted, while -1.5 below becomes -1
  // and is refused.
  list({float_bits::B(2.9f), float_bits::B(-0.5f), float_bits::B(9.99f), float_bits::B(0.0f)});
  ASSERT_EQ(g2d<PlainFloatTensor>(out, t, 4), 0u);
  wait();
  EXPECT_EQ(got(), rows({2, 0, 9, 0}, 3, 16));

  struct Bad {
    std::vector<uint32_t> words;
    bool fp;
    const char* line;
  } const bad[] = {
      {{0, 10, 0, 0}, false, "bad input in InputGather2DDMA; weight sel = 10; range is 0...9"},
      {{0xFFFFFFFF, 0, 0, 0}, false, "bad input in InputGather2DDMA; weight sel = -1; range is 0...9"},
      {{float_bits::B(-1.5f), 0, 0, 0}, true, "bad input in InputGather2DDMA; weight sel = -1; range is 0...9"},
  };
  for (auto const& b : bad) {
    list(b.words);
    zp_test::LogCapture cap(0);
    // The first list has a good index before the bad one, so a row may still be queued when the
    // test ends; the fixture's destructor waits for it.
    EXPECT_EQ(b.fp ? g2d<PlainFloatTensor>(out, t, 4) : g2d(out, t, 4), 10u) << b.line;
    EXPECT_TRUE(cap.contains(std::string("gather_16:")) && cap.contains(b.line)) << b.line;
  }
}

TEST_F(RowGather, AFarTableGetsBothBypassBits) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint16_t far_rows[128 + 10 * 4];
  // The rows begin 128 elements, or 256 bytes, into the mapping, which is the 0x100 in the table's
  // coded address word below; the low part of that word is the 17 that add_mapping returned.
  for (uint32_t r = 0; r < 10; ++r)
    for (uint32_t c = 0; c < 4; ++c) far_rows[128 + r * 4 + c] = cell(r, c);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  ASSERT_EQ(dma_far_map(kBase, far_rows, sizeof far_rows), 0);
  auto& t = make<PlainFloat16Tensor>({1, 1, 10, 4}, word(0x100 | 17));
  uint16_t* o = out_area(12);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 3, 4}, o);
  list(ints({7, 2, 9}));
  ASSERT_EQ(g2d(out, t, 3), 0u);
  wait();
  EXPECT_EQ(std::vector<uint16_t>(o, o + 12), rows({7, 2, 9}, 4, 12));
  // A near table with shape flag bit 0 set gave 0x20000000; the far table adds 0x10000000 and
  // needs no such flag.
  for (auto const& x : started()) EXPECT_EQ(x.flags(), 0x30000000u);
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

TEST_F(RowGather, ABadIndexLeavesTheRowsBeforeItAndNothingAfter) {
  auto& t = table(30, 4);
  std::vector<int> w(24);
  // Twenty valid rows are followed by 30, one past the last row. Steps of 7 modulo 30 do not
  // repeat a row within these twenty, so a swapped or stale row would show.
  for (int i = 0; i < 24; ++i) w[i] = i < 20 ? (i * 7) % 30 : 30;
  list(ints(w));
  uint16_t* o = out_area(24 * 4);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 24, 4}, o);
  EXPECT_EQ(g2d(out, t, 24), 10u);
  wait();
  EXPECT_EQ(started().size(), 20u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 96), rows(std::vector<int>(w.begin(), w.begin() + 20), 4, 96));
}

// Every count and extent is measured before the first descriptor.
TEST_F(RowGather, CountsAndExtentsAreCheckedBeforeAnyDescriptor) {
  auto& t = table(10, 4);
  uint16_t* o = out_area(16);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 4, 4}, o);
  list(ints({1, 2, 3, 4}));
  // Five rows take 5 * 4 * 2 = 40 bytes where the output has 32. That case also exceeds the 4 word
  // list, but the output line is the one expected. Input k = 3 needs 4 graph inputs, where the
  // test has added one.
  struct Case {
    const char* what;
    uint32_t N;
    uint32_t kind, k;
    const char* line;
  } const cases[] = {
      {"rows past out", 5, 0, 0, "InputGather2DDMA: rows beyond the output (40 > 32)"},
      {"a missing graph input", 1, 0, 3, "Graph does not have 4 inputs"},
      {"a missing state tensor", 1, 1, 2, "Bad index 2 for graph persistent state tensor"},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(g2d(out, t, c.N, c.kind, c.k), 10u) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    EXPECT_EQ(started().size(), 0u) << c.what;
    EXPECT_EQ(std::vector<uint16_t>(o, o + 16), std::vector<uint16_t>(16, 0xEEEE)) << c.what;
  }
  // A list shorter than N with room in out.
  uint16_t* big = out_area(64);
  auto& wide = make<PlainFloat16Tensor_TCM>({1, 1, 16, 4}, big);
  zp_test::LogCapture cap(0);
  zp_test_dma_reset();
  EXPECT_EQ(g2d(wide, t, 5), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMA: index count beyond the index list (5 > 4)"));
  EXPECT_EQ(started().size(), 0u);
  // A table address that decodes to nothing.
  auto& coded = make<PlainFloat16Tensor>({1, 1, 10, 4}, word(0x100 | 40));
  // The word 0x100 | 40 is 0x128; nothing in this test maps 40, so the address cannot be resolved.
  EXPECT_EQ(g2d(out, coded, 4), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMA: table address 0x128 resolves to no memory"));
  EXPECT_EQ(started().size(), 0u);
  // N = 0 queues nothing.
  EXPECT_EQ(g2d(out, t, 0), 0u);
  EXPECT_EQ(started().size(), 0u);
}

TEST_F(RowGather, TheConcatFamilyQueuesTheFrontFirst) {
  // A float32 table of 6 rows of 2: row r holds (r, -r).
  auto& tb = bytes(6 * 2 * 4, 0);
  for (int r = 0; r < 6; ++r) {
    const float v[2] = {static_cast<float>(r), static_cast<float>(-r)};
    std::memcpy(at(tb) + r * 8, v, 8);
  }
  auto& t = make<PlainFloatTensor>({1, 1, 6, 2}, at(tb));
  // The list has to come first, since list() clears the inputs; the front part added below then
  // becomes input 1.
  list(ints({5, 1}));
  auto& fb = bytes(3 * 4, 0);
  const float front[3] = {0.25f, 0.5f, 0.75f};
  std::memcpy(at(fb), front, 12);
  add_input(&make<PlainFloatTensor>({1, 1, 1, 3}, at(fb)));
  auto& ob = bytes(4 * 8, kUntouched);
  float* o = reinterpret_cast<float*>(at(ob));
  auto& out = make<PlainFloatTensor_TCM>({1, 1, 1, 7}, o);
  // Applies to the front part, which is a graph input, and not to the table rows, whose flags come
  // from the table's shape.
  g->io_dma_bypass[0] = 1;
  auto run = [&](uint32_t N, uint32_t front_k = 1) {
    return InputGatherConcatWithInput<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor>(
        out, t, sel(0, 0), shape(1, 1, 1, N), sel(0, front_k), shape(1, 1, 1, 3), Zunt::gX(g.get()));
  };
  ASSERT_EQ(run(2), 0u);
  wait();
  EXPECT_EQ(std::vector<float>(o, o + 7), (std::vector<float>{0.25f, 0.5f, 0.75f, 5, -5, 1, -1}));
  auto d = started();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].width(), 12u) << "the front part first";
  EXPECT_EQ(d[0].flags(), 0x20000000u) << "a graph input while the graph asks for input bypass";
  EXPECT_EQ(d[1].flags(), 0u);
  // N = 0 still copies the front part.
  std::fill(o, o + 8, 0.0f);
  zp_test_dma_reset();
  ASSERT_EQ(run(0), 0u);
  wait();
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(o[2], 0.75f);
  EXPECT_EQ(o[3], 0.0f);
  // Front part and rows past out; a missing front tensor: nothing queued.
  zp_test::LogCapture cap(0);
  zp_test_dma_reset();
  auto& small = make<PlainFloatTensor_TCM>({1, 1, 1, 6}, o);
  EXPECT_EQ((InputGatherConcatWithInput<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor>(
                small, t, sel(0, 0), shape(1, 1, 1, 2), sel(0, 1), shape(1, 1, 1, 3), Zunt::gX(g.get()))),
            10u);
  EXPECT_TRUE(cap.contains("InputGatherConcatWithInput: front part and rows beyond the output (28 > 24)"));
  EXPECT_EQ(run(2, 5), 10u);
  EXPECT_TRUE(cap.contains("Graph does not have 6 inputs"));
  // The front size is the product of its count shape: (1, 1, 2, 3) is 6 floats or 24 bytes, and
  // one row of 8 makes 32.
  EXPECT_EQ((InputGatherConcatWithInput<PlainFloatTensor_TCM, PlainFloatTensor, Int32Tensor>(
                out, t, sel(0, 0), shape(1, 1, 1, 1), sel(0, 1), shape(1, 1, 2, 3), Zunt::gX(g.get()))),
            10u);
  EXPECT_TRUE(cap.contains("front part and rows beyond the output (32 > 28)"));
  EXPECT_EQ(started().size(), 0u);
  // A bad index: the front and the rows before it stay queued.
  list(ints({2, 6}));
  add_input(&make<PlainFloatTensor>({1, 1, 1, 3}, at(fb)));
  std::fill(o, o + 8, 0.0f);
  EXPECT_EQ(run(2), 10u);
  wait();
  EXPECT_TRUE(cap.contains("bad input in InputGatherConcatWithInput; weight sel = 6; range is 0...5"));
  EXPECT_EQ(std::vector<float>(o, o + 7), (std::vector<float>{0.25f, 0.5f, 0.75f, 2, -2, 0, 0}));
  g->io_dma_bypass[0] = 0;
}

TEST_F(RowGather, ScratchFormsStageOnlyFarListsOrWithIoDmaOnly) {
  auto& t = table(10, 2);
  uint16_t* o = out_area(8);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 4, 2}, o);
  // Any staging of the list would overwrite these 0xCC bytes, so finding them unchanged shows that
  // the list was read where it is.
  auto& sb = bytes(16, 0xCC);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, 4, 1}, at(sb));
  auto run = [&](uint32_t kind, uint32_t N = 4) {
    return InputGather2DDMAScratch<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor, Int32Tensor_TCM>(
        out, t, sel(kind, 0), shape(1, 1, 1, N), scratch, Zunt::gX(g.get()));
  };
  auto scratch_bytes = [&] { return std::vector<uint8_t>(at(sb), at(sb) + 16); };
  list(ints({3, 1, 4, 1}));
  ASSERT_EQ(run(0), 0u);
  wait();
  EXPECT_EQ(std::vector<uint16_t>(o, o + 8), rows({3, 1, 4, 1}, 2, 8));
  EXPECT_EQ(scratch_bytes(), std::vector<uint8_t>(16, 0xCC)) << "read in place";
  EXPECT_EQ(started().size(), 4u);
  // With io_dma_only the list is copied into scratch (4 N bytes) first.
  g->options.io_dma_only = true;
  g->io_dma_bypass[0] = 1;
  zp_test_dma_reset();
  std::fill(o, o + 8, 0xEEEE);
  ASSERT_EQ(run(0), 0u);
  wait();
  auto d = started();
  // One copy for the list and four for the rows. The list copy has to finish before the first
  // index is read from scratch, so the op waits for it before it queues rows.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].width(), 16u);
  EXPECT_EQ(d[0].flags(), 0x20000000u);
  EXPECT_EQ(d[0].dst(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at(sb))));
  uint32_t staged[4];
  std::memcpy(staged, at(sb), 16);
  EXPECT_EQ(std::vector<uint32_t>(staged, staged + 4), (std::vector<uint32_t>{3, 1, 4, 1}));
  EXPECT_EQ(std::vector<uint16_t>(o, o + 8), rows({3, 1, 4, 1}, 2, 8));
  // A state tensor's list: no source bypass.
  auto& st = bytes(16, 0);
  const uint32_t sv[4] = {9, 8, 7, 6};
  std::memcpy(at(st), sv, 16);
  // With persistent_state_count at 1 this output serves as state tensor 0, which run(1) selects.
  add_output(&make<Int32Tensor>({1, 1, 4, 1}, at(st)));
  g->persistent_state_count = 1;
  zp_test_dma_reset();
  ASSERT_EQ(run(1), 0u);
  wait();
  // The input bypass is still switched on, so the clear flag comes from the list being a state
  // tensor.
  EXPECT_EQ(started()[0].flags(), 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 8), rows({9, 8, 7, 6}, 2, 8));
  // A scratch shorter than the list; a failed list copy is reported.
  zp_test::LogCapture cap(0);
  auto& small = make<Int32Tensor_TCM>({1, 1, 2, 1}, at(sb));
  zp_test_dma_reset();
  EXPECT_EQ((InputGather2DDMAScratch<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor, Int32Tensor_TCM>(
                out, t, sel(0, 0), shape(1, 1, 1, 4), small, Zunt::gX(g.get()))),
            10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMA: index list beyond the scratch (16 > 8)"));
  EXPECT_EQ(started().size(), 0u);
  zp_test_dma_fail_after(0);
  EXPECT_EQ(run(0), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMA: the DMA engine failed the index list copy"));
  // The failed list copy went through the graph's manager, so its wait reports the failure as well
  // as the op's status.
  EXPECT_NE(g->dma_manager.wait_all(), 0);
  zp_test_dma_reset();
  g->dma_manager.reset();  // what the next execution does after a failed one
  g->options.io_dma_only = false;
  g->io_dma_bypass[0] = 0;
}

TEST_F(RowGather, TheConcatScratchFormWithFloatIndices) {
  auto& tb = bytes(4 * 4, 0);
  const float rowsv[4] = {10, 11, 12, 13};
  std::memcpy(at(tb), rowsv, 16);
  auto& t = make<PlainFloatTensor>({1, 1, 4, 1}, at(tb));
  list({float_bits::B(3.5f), float_bits::B(0.2f)});
  auto& fb = bytes(4, 0);
  const float f = -1.0f;
  std::memcpy(at(fb), &f, 4);
  add_input(&make<PlainFloatTensor>({1, 1, 1, 1}, at(fb)));
  auto& ob = bytes(12, 0);
  float* o = reinterpret_cast<float*>(at(ob));
  auto& out = make<PlainFloatTensor_TCM>({1, 1, 1, 3}, o);
  auto& sb = bytes(8, 0);
  auto& scratch = make<PlainFloatTensor_TCM>({1, 1, 1, 2}, at(sb));
  g->options.io_dma_only = true;
  ASSERT_EQ((InputGatherConcatWithInputScratch<PlainFloatTensor_TCM, PlainFloatTensor, PlainFloatTensor,
                                               PlainFloatTensor_TCM>(out, t, sel(0, 0), shape(1, 1, 1, 2), sel(0, 1),
                                                                     shape(1, 1, 1, 1), scratch, Zunt::gX(g.get()))),
            0u);
  wait();
  EXPECT_EQ(std::vector<float>(o, o + 3), (std::vector<float>{-1, 13, 10}));
  auto d = started();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].width(), 8u) << "the list into scratch";
  EXPECT_EQ(d[1].width(), 4u) << "then the front part";
  g->options.io_dma_only = false;
}

TEST_F(RowGather, TheWorkerCopiesListPositionsOnItsOwnRing) {
  auto& t = table(30, 8);
  std::vector<int> w(30);
  for (int i = 0; i < 30; ++i) w[i] = (i * 7) % 30;
  list(ints(w));
  auto run = [&](PlainFloat16Tensor& out, uint32_t P, uint32_t N) {
    // The first shape after the selector is filled with nines, and the expected rows still follow
    // from P, the first list position, and N, the row count.
    return InputGather2DDMAWorker<PlainFloat16Tensor, PlainFloat16Tensor, Int32Tensor>(
        out, t, sel(0, 0), shape(9, 9, 9, 9), shape(0, 0, 0, P), shape(1, 1, 1, N), Zunt::gX(g.get()));
  };
  uint16_t* o2 = out_area(16);
  auto& two = make<PlainFloat16Tensor>({1, 1, 2, 8}, o2);
  ASSERT_EQ(run(two, 3, 2), 0u);
  // Positions 3 and 4 hold 21 and 28. There is no wait() here, because the worker waits for its
  // own copies before it returns.
  EXPECT_EQ(std::vector<uint16_t>(o2, o2 + 16), rows({w[3], w[4]}, 8, 16)) << "complete on return, rows 0 and 1";
  EXPECT_EQ(g->dma_manager.next, 0u) << "the graph's ring was not used";

  // The engine held: sixteen descriptors queued, the 17th waits for a slot.
  constexpr uint32_t kRows = 24;
  uint16_t* o = out_area(kRows * 8);
  auto& out = make<PlainFloat16Tensor>({1, 1, kRows, 8}, o);
  zp_test_dma_reset();
  zp_test_dma_pause();
  std::atomic<bool> returned{false};
  // r is written in the thread and read after the join, which makes a plain variable enough;
  // returned is read while the thread runs and has to be atomic.
  GraphStatus r = 1;
  // The call blocks while the engine is paused, so it needs a thread of its own. The resume has to
  // come before the join, or both would wait for ever.
  std::thread op([&] {
    r = run(out, 0, kRows);
    returned = true;
  });
  EXPECT_EQ(settled_dma_queue(), 16u);
  EXPECT_FALSE(returned.load());
  zp_test_dma_resume();
  op.join();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(std::vector<uint16_t>(o, o + kRows * 8),
            rows(std::vector<int>(w.begin(), w.begin() + kRows), 8, kRows * 8));

  // A bad index after 20 good ones: the 20 rows are complete on return.
  w[20] = 31;
  // Position 20 now holds 31 in a table of 30 rows. Positions 0 to 19 are copied, and output rows
  // 20 to 23 keep the filler.
  list(ints(w));
  std::fill(o, o + kRows * 8, 0xEEEE);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run(out, 0, kRows), 10u);
  EXPECT_TRUE(cap.contains("gather_16:") &&
              cap.contains("bad input in InputGather2DDMAWorker; weight sel = 31; range is 0...29"));
  EXPECT_EQ(std::vector<uint16_t>(o, o + kRows * 8),
            rows(std::vector<int>(w.begin(), w.begin() + 20), 8, kRows * 8));
  // Positions past the list, rows past out: refused before any descriptor.
  zp_test_dma_reset();
  // 29 + 2 = 31 positions are one more than the list has. The next call asks for 3 rows of 16
  // bytes where the output has 32.
  EXPECT_EQ(run(two, 29, 2), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMAWorker: list positions beyond the index list (31 > 30)"));
  EXPECT_EQ(run(two, 0, 3), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMAWorker: rows beyond the output (48 > 32)"));
  EXPECT_EQ(started().size(), 0u);
  // An engine failure is reported, not success.
  w[20] = 1;
  // Index 1 is valid again, so the refusal below can come from the engine alone.
  list(ints(w));
  zp_test_dma_reset();
  zp_test_dma_fail_after(3);
  EXPECT_EQ(run(out, 0, kRows), 10u);
  EXPECT_TRUE(cap.contains("InputGather2DDMAWorker: the DMA engine failed a row copy"));
  zp_test_dma_reset();
}

TEST_F(RowGather, RowCopiesTheEngineFailsFailTheGraphsWait) {
  auto& t = table(10, 2);
  uint16_t* o = out_area(8);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 4, 2}, o);
  list(ints({1, 2, 3, 4}));
  zp_test_dma_fail_after(2);
  // The row gathers differ from the worker here: they do not wait, so the op's status cannot carry
  // a row copy's failure and the graph's wait has to be checked.
  ASSERT_EQ(g2d(out, t, 4), 0u) << "returns with the copies queued";
  EXPECT_NE(g->dma_manager.wait_all(), 0) << "the failed copy surfaces at the wait";
  zp_test_dma_reset();
  g->dma_manager.reset();
}

TEST_F(RowGather, TheOneHotMatMulIsTheRowGatherWithItsOwnLineAndStatus) {
  auto& t = table(10, 3);
  uint16_t* o = out_area(12);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 1, 4, 3}, o);
  list(ints({4, 9, 0, 2}));
  ASSERT_EQ(InputOneHotMatMul<Int32Tensor>(out, t, sel(0, 0), shape(1, 1, 1, 4), Zunt::gX(g.get())), 0u);
  wait();
  EXPECT_EQ(std::vector<uint16_t>(o, o + 12), rows({4, 9, 0, 2}, 3, 12));
  zp_test::LogCapture cap(0);
  list(ints({4, -1, 0, 2}));
  std::fill(o, o + 12, 0xEEEE);
  // A refusal is 255 here, where the gathers give 10. Row 4, before the bad index, is still
  // copied.
  EXPECT_EQ(InputOneHotMatMul<Int32Tensor>(out, t, sel(0, 0), shape(1, 1, 1, 4), Zunt::gX(g.get())), 255u);
  wait();
  EXPECT_TRUE(cap.contains("fp16_onehot:") &&
              cap.contains("bad input in InputOneHotMatMul; weight sel = -1; range is 0...9"));
  EXPECT_EQ(std::vector<uint16_t>(o, o + 12), rows({4}, 3, 12));
  list({float_bits::B(9.5f), float_bits::B(10.0f)});
  EXPECT_EQ(InputOneHotMatMul<PlainFloatTensor>(out, t, sel(0, 0), shape(1, 1, 1, 2), Zunt::gX(g.get())), 255u);
  EXPECT_TRUE(cap.contains("weight sel = 10; range is 0...9"));
  zp_test_dma_reset();
  // Five rows need 5 * 6 = 30 bytes of an output of 24, and there is no graph input 7. Both are
  // refused before a descriptor is queued.
  EXPECT_EQ(InputOneHotMatMul<Int32Tensor>(out, t, sel(0, 0), shape(1, 1, 1, 5), Zunt::gX(g.get())), 255u);
  EXPECT_EQ(InputOneHotMatMul<Int32Tensor>(out, t, sel(0, 7), shape(1, 1, 1, 1), Zunt::gX(g.get())), 255u);
  EXPECT_EQ(started().size(), 0u);
  // The scratch form with io_dma_only.
  auto& sb = bytes(8, 0);
  auto& scratch = make<Int32Tensor_TCM>({1, 1, 2, 1}, at(sb));
  list(ints({8, 1}));
  g->options.io_dma_only = true;
  std::fill(o, o + 12, 0xEEEE);
  // The 8 scratch bytes hold exactly the two list words. Output rows 0 and 1 are written, and the
  // last six elements keep the filler.
  ASSERT_EQ((InputOneHotMatMulScratch<Int32Tensor, Int32Tensor_TCM>(out, t, sel(0, 0), shape(1, 1, 1, 2), scratch,
                                                                     Zunt::gX(g.get()))),
            0u);
  wait();
  EXPECT_EQ(std::vector<uint16_t>(o, o + 12), rows({8, 1}, 3, 12));
  g->options.io_dma_only = false;
}

}  // namespace
}  // namespace fp16_gather_test
