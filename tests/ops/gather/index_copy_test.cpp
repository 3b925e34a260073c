// In-place index copies on the DMA engine stand-in: the descriptors each
// index list makes (runs, skipped indices, repeats), the output bytes
// against an element model with every other byte untouched, the ring past
// 16 descriptors, the splits at 0x10000 rows and 0x1000000 bytes, addresses
// above 4 GiB, an engine failure, refused sources; every flat row from its
// computed signature through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/gather/index_copy.h"
#include "platform/dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

namespace index_copy_test {
namespace {

using io_test::Desc;
using io_test::started;
using io_test::word;
using trisk::ops_int::index_copy::index_copy_flat_impl;
using trisk::ops_int::index_copy::index_copy_op;

// Runs index_copy_ on small and very large tensors and checks both the bytes left in the output
// and the DMA transfers that put them there. IndexCopy::run wraps the test's vectors as tensors
// and calls the op, model() works out the expected bytes one element at a time, and started()
// lists the transfers to compare with offsets worked out by hand. Outputs start filled with kOld,
// so a write outside the selected slices shows. Tests that make several copies reset the engine
// between them. The last part runs the signatures in kRows through OpRunner and compares bytes
// alone.
constexpr uint8_t kOld = 0x5C;

using U8 = QuantUint8Tensor;
// The output is passed twice, as the result and as the tensor copied into, which makes the call in
// place. Keeping the instantiation in a function also keeps the comma between its template
// arguments out of the gtest macros, which would split their arguments there.
int copy_u8(U8& o, U8 const& in, Tensor const& dim, Int32Tensor const& ix, Graph* g) {
  return index_copy_op<&index_copy_flat_impl<U8, U8>>(o, o, in, dim, ix, Zunt::gH(g));
}

// Keeps the low 32 bits of a host pointer, the part the tests compare with a descriptor's dst()
// and src().
uint32_t a32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// out[x with x_axis = idx[k]] = src[x with x_axis = k], later positions last.
std::vector<uint8_t> model(std::vector<uint8_t> out, std::vector<uint32_t> const& d, std::vector<uint8_t> const& src,
                           std::vector<uint32_t> const& s, unsigned axis, std::vector<int32_t> const& idx, unsigned e) {
  // k rises through the list, so when an index repeats, the last source slice wins. {1, 1, 2, 2}
  // leaves source 1 in slice 1 and source 3 in slice 2.
  for (size_t k = 0; k < idx.size(); ++k) {
    if (idx[k] < 0 || uint32_t(idx[k]) >= d[axis]) continue;
    for (uint32_t a = 0; a < d[0]; ++a)
      for (uint32_t b = 0; b < d[1]; ++b)
        for (uint32_t c = 0; c < d[2]; ++c)
          for (uint32_t f = 0; f < d[3]; ++f) {
            uint32_t x[4] = {a, b, c, f};
            if (x[axis] != uint32_t(idx[k])) continue;
            uint32_t y[4] = {a, b, c, f};
            // The source position is k itself, so a skipped index still uses up its source slice:
            // in {-1, 5, 2, 3} on an extent of 5, outputs 2 and 3 take sources 2 and 3, not 0 and
            // 1.
            y[axis] = uint32_t(k);
            // The two offsets use different extents because the source may differ from the output
            // along the axis. With d = {2, 3, 4, 5}, s = {2, 2, 4, 5}, axis 1 and idx[0] = 2,
            // output {1, 2, 0, 0} is element 100 and its source {1, 0, 0, 0} is element 40.
            const uint64_t o = ((uint64_t(x[0]) * d[1] + x[1]) * d[2] + x[2]) * d[3] + x[3];
            const uint64_t i = ((uint64_t(y[0]) * s[1] + y[1]) * s[2] + y[2]) * s[3] + y[3];
            std::memcpy(&out[o * e], &src[i * e], e);
          }
  }
  return out;
}

struct IndexCopy : io_test::IoTest {
  // Runs the flat routine over bytes of the test: the axis from an Int32 or
  // float dim tensor, the indices from an Int32 tensor.
  template <class T = QuantUint8Tensor>
  int run(std::vector<uint32_t> const& d, std::vector<uint8_t>& out, std::vector<uint32_t> const& s,
          std::vector<uint8_t>& src, float axis, std::vector<int32_t> idx) {
    // The list and the axis are kept in the fixture because the tensors made below point at this
    // storage and do not hold their own copy. The far-address test relies on that when it changes
    // axis_store under an existing dim tensor.
    idx_store = idx;
    axis_store = axis;
    auto& o = make<T>(d, out.data());
    auto& in = make<T>(s, src.data());
    auto& dim = make<PlainFloatTensor>({1, 1, 1, 1}, &axis_store);
    // An empty list becomes a tensor of extent 0 with a null data pointer, which the op must
    // accept and return 0 for.
    auto& ix = make<Int32Tensor>({1, 1, 1, uint32_t(idx_store.size())}, idx_store.empty() ? nullptr : idx_store.data());
    return index_copy_op<&index_copy_flat_impl<T, T>>(o, o, in, dim, ix, Zunt::gH(g.get()));
  }
  std::vector<int32_t> idx_store;
  float axis_store = 0;
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return ops_int_test::noise(n, seed); }
// Needs all four extents. Widening the first one makes the whole product 64-bit.
uint64_t count(std::vector<uint32_t> const& d) { return uint64_t{d[0]} * d[1] * d[2] * d[3]; }

TEST_F(IndexCopy, TwoIndicesAlongTheSecondAxis) {
  const std::vector<uint32_t> d = {2, 3, 4, 5}, s = {2, 2, 4, 5};
  std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), 1);
  const auto want = model(out, d, src, s, 1, {2, 0}, 1);
  ASSERT_EQ(run(d, out, s, src, 1, {2, 0}), 0);
  EXPECT_EQ(out, want);
  auto v = started();
  ASSERT_EQ(v.size(), 2u);
  // A slice is 4 * 5 = 20 bytes, so output slices 2 and 0 start at 40 and 0 and source slices 0
  // and 1 at 0 and 20. The two rows are the extent of axis 0, and the strides are whole axis-1
  // blocks: 3 * 20 = 60 in the output, 2 * 20 = 40 in the source.
  const uint32_t od[2] = {40, 0}, sd[2] = {0, 20};
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(v[k].two_d());
    // 9 is the mode expected for ordinary memory; the far-address test expects 10.
    EXPECT_EQ(v[k].mode(), 9u);
    EXPECT_EQ(v[k].flags(), 0u) << "no cache bits";
    EXPECT_EQ(v[k].rows(), 2u);
    EXPECT_EQ(v[k].width(), 20u);
    EXPECT_EQ(v[k].dst_stride(), 60u);
    EXPECT_EQ(v[k].src_stride(), 40u);
    EXPECT_EQ(v[k].dst(), a32(out.data()) + od[k]);
    EXPECT_EQ(v[k].src(), a32(src.data()) + sd[k]);
  }
}

TEST_F(IndexCopy, RunsSkipsAndRepeatsOverATableOfIndexLists) {
  // Neighbouring list entries share a transfer while the index goes up by one. {1, 1, 2, 2} with
  // slices of 2 becomes 1, then 1 2, then 2: widths 2, 4 and 2 from sources 0, 2 and 6. The order
  // of transfers matters here, because later ones overwrite earlier ones. A row count of 0 in the
  // table stands for a linear copy.
  struct Case {
    std::vector<uint32_t> d, s;
    float axis;
    std::vector<int32_t> idx;
    // Each transfer: destination and source offsets (elements), width, rows.
    std::vector<std::vector<uint32_t>> transfers;
  } cases[] = {
      {{2, 1, 3, 5}, {2, 1, 3, 4}, 3, {-1, 5, 2, 3}, {{2, 2, 2, 6}}},
      {{1, 5, 1, 2}, {1, 4, 1, 2}, 1, {1, 1, 2, 2}, {{2, 0, 2, 1}, {2, 2, 4, 1}, {4, 6, 2, 1}}},
      // -1 and 7 act as the last axis; 2.9 is axis 2.
      {{1, 2, 2, 4}, {1, 2, 2, 2}, -1, {3, 0}, {{3, 0, 1, 4}, {0, 1, 1, 4}}},
      {{1, 2, 2, 4}, {1, 2, 2, 2}, 7, {0, 1}, {{0, 0, 2, 4}}},
      {{1, 2, 4, 3}, {1, 2, 3, 3}, 2.9f, {3, 4, 1}, {{9, 0, 3, 2}, {3, 6, 3, 2}}},
      // Axis 0: one linear copy per run.
      {{4, 2, 1, 3}, {3, 2, 1, 3}, 0, {3, 0, 1}, {{18, 0, 6, 0}, {0, 6, 12, 0}}},
      {{4, 2, 1, 3}, {5, 2, 1, 3}, 0, {-4, 4, 2147483647, -2147483647 - 1, 1}, {{6, 24, 6, 0}}},
      // Nothing queued for an empty list or one entirely out of range.
      {{1, 1, 2, 3}, {1, 1, 2, 3}, 3, {}, {}},
      {{1, 1, 2, 3}, {1, 1, 3, 3}, 2, {2, -1, 3}, {}},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    std::vector<uint8_t> out(count(c.d), kOld), src = pattern(count(c.s), 7);
    // Values outside 0 to 3 pick the last axis and the rest truncate. The range test comes first
    // because converting -1.0f to unsigned is undefined.
    const unsigned axis = c.axis >= 0 && c.axis < 3 ? unsigned(c.axis) : 3;
    const auto want = model(out, c.d, src, c.s, axis, c.idx, 1);
    ASSERT_EQ(run(c.d, out, c.s, src, c.axis, c.idx), 0) << c.axis;
    EXPECT_EQ(out, want) << "axis " << c.axis << " first index " << (c.idx.empty() ? 0 : c.idx[0]);
    auto v = started();
    // Must stop the test on a mismatch, since the loop below indexes c.transfers by the number of
    // transfers started.
    ASSERT_EQ(v.size(), c.transfers.size()) << c.axis;
    for (size_t k = 0; k < v.size(); ++k) {
      auto const& t = c.transfers[k];
      EXPECT_EQ(v[k].dst(), a32(out.data()) + t[0]) << k;
      EXPECT_EQ(v[k].src(), a32(src.data()) + t[1]) << k;
      EXPECT_EQ(v[k].width(), t[2]) << k;
      if (t[3] == 0) {
        EXPECT_FALSE(v[k].two_d()) << "a linear copy";
      } else {
        EXPECT_TRUE(v[k].two_d());
        EXPECT_EQ(v[k].rows(), t[3]) << k;
        // The slice is the product of the extents after the axis. For {1, 2, 4, 3} on axis 2 it is
        // 3, so the output stride is 4 * 3 = 12 and, with a source extent of 3, the source stride
        // is 9.
        uint32_t slice = 1;
        for (unsigned i = axis + 1; i < 4; ++i) slice *= c.d[i];
        EXPECT_EQ(v[k].dst_stride(), c.d[axis] * slice) << k;
        EXPECT_EQ(v[k].src_stride(), c.s[axis] * slice) << k;
      }
    }
  }
}

TEST_F(IndexCopy, ElementTypesMoveRawBytes) {
  const std::vector<uint32_t> d = {2, 3, 2, 3}, s = {2, 3, 2, 2};
  for (unsigned e : {2u, 4u}) {
    zp_test_dma_reset();
    std::vector<uint8_t> out(count(d) * e, kOld), src = pattern(count(s) * e, e);
    const auto want = model(out, d, src, s, 3, {2, 0}, e);
    const int rc = e == 2 ? run<QuantUint16Tensor>(d, out, s, src, 3, {2, 0})
                          : run<PlainFloatTensor>(d, out, s, src, 3, {2, 0});
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, want) << e;
    auto v = started();
    ASSERT_EQ(v.size(), 2u);
    // On the last axis a slice is one element, so index 2 lands 2 * e bytes in and the strides are
    // the row lengths in bytes. The 12 rows are 2 * 3 * 2, the extents before the axis.
    EXPECT_EQ(v[0].dst(), a32(out.data()) + 2 * e);
    EXPECT_EQ(v[0].width(), e);
    EXPECT_EQ(v[0].dst_stride(), 3 * e);
    EXPECT_EQ(v[0].src_stride(), 2 * e);
    EXPECT_EQ(v[0].rows(), 12u);
  }
}

TEST_F(IndexCopy, TheRingIsReusedPastSixteenDescriptors) {
  // Every other index: 20 runs, 20 descriptors, on a slow engine so that
  // the ring must wait for its slots.
  const std::vector<uint32_t> d = {3, 1, 1, 40}, s = {3, 1, 1, 20};
  std::vector<int32_t> idx(20);
  // The list runs 38, 36, down to 0. No entry is one more than the entry before it, so nothing
  // merges and each index needs its own descriptor.
  for (int k = 0; k < 20; ++k) idx[k] = 2 * (19 - k);
  std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), 3);
  const auto want = model(out, d, src, s, 3, idx, 1);
  zp_test_dma_set_delay_us(200);
  ASSERT_EQ(run(d, out, s, src, 3, idx), 0);
  EXPECT_EQ(out, want);
  auto v = started();
  ASSERT_EQ(v.size(), 20u);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(v[k].dst(), a32(out.data()) + 2 * (19 - k)) << k;
    EXPECT_EQ(v[k].src(), a32(src.data()) + k) << k;
  }
  EXPECT_EQ(zp_test_dma_completed(), 20u) << "all done before the op returned";
}

TEST_F(IndexCopy, RowCountsSplitAboveSixtyFiveThousandFiveHundredThirtyFive) {
  // A descriptor holds at most 0xFFFF rows: the first count just fits, the second leaves one row
  // over, and the third fills two descriptors exactly.
  for (uint32_t rows : {0xFFFFu, 0x10000u, 0x1FFFEu}) {
    zp_test_dma_reset();
    const std::vector<uint32_t> d = {1, 1, rows, 2}, s = {1, 1, rows, 1};
    std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), rows);
    const auto want = model(out, d, src, s, 3, {1}, 1);
    ASSERT_EQ(run(d, out, s, src, 3, {1}), 0);
    EXPECT_TRUE(out == want) << rows;
    auto v = started();
    ASSERT_EQ(v.size(), rows == 0xFFFF ? 1u : 2u) << rows;
    EXPECT_EQ(v[0].rows(), 0xFFFFu);
    if (rows != 0xFFFF) {
      EXPECT_EQ(v[1].rows(), rows - 0xFFFF);
      // The second piece starts 0xFFFF rows further on, at 2 bytes a row in the output and 1 in
      // the source. The extra 1 is the selected index.
      EXPECT_EQ(v[1].dst(), a32(out.data()) + 1 + 2 * 0xFFFF);
      EXPECT_EQ(v[1].src(), a32(src.data()) + 0xFFFF);
    }
  }
}

TEST_F(IndexCopy, WidthsStridesAndLengthsOfSixteenMebibytesAreSplitNotTruncated) {
  // Two slices of this size make 0x1000000 bytes, one more than the largest 24-bit value,
  // 0xFFFFFF.
  constexpr uint32_t M = 0x800000;
  {
    // Axis 0, two slices of 8 MiB in one run: pieces of 0xFFFF00 and the rest.
    const std::vector<uint32_t> d = {2, 1, 1, M}, s = {2, 1, 1, M};
    std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), 5);
    ASSERT_EQ(run(d, out, s, src, 0, {0, 1}), 0);
    // Indices 0 and 1 cover the whole output in order, so the result is the source itself and the
    // model is not needed.
    EXPECT_TRUE(out == src);
    auto v = started();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FALSE(v[0].two_d());
    EXPECT_EQ(v[0].width(), 0xFFFF00u);
    EXPECT_EQ(v[1].width(), 0x100u);
    EXPECT_EQ(v[1].dst(), a32(out.data()) + 0xFFFF00);
  }
  {
    // A row width of 0x1000000 (axis 2, two slices of 8 MiB).
    zp_test_dma_reset();
    const std::vector<uint32_t> d = {1, 1, 3, M}, s = {1, 1, 2, M};
    std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), 6);
    const auto want = model(out, d, src, s, 2, {1, 2}, 1);
    ASSERT_EQ(run(d, out, s, src, 2, {1, 2}), 0);
    EXPECT_TRUE(out == want);
    // Where the split falls is left open: each piece must be nonzero and within 24 bits, and the
    // widths must add up to the one row of 2 * M bytes.
    uint64_t total = 0;
    for (auto const& x : started()) {
      EXPECT_LE(x.width(), 0xFFFFFFu);
      EXPECT_NE(x.width(), 0u);
      total += x.width();
    }
    EXPECT_EQ(total, 0x1000000u);
  }
  {
    // A destination stride of 0x1000000: row by row.
    zp_test_dma_reset();
    const std::vector<uint32_t> d = {1, 1, 2, 2 * M}, s = {1, 1, 2, 1};
    std::vector<uint8_t> out(count(d), kOld), src = {0x11, 0x22};
    ASSERT_EQ(run(d, out, s, src, 3, {5}), 0);
    EXPECT_EQ(out[5], 0x11);
    EXPECT_EQ(out[2 * M + 5], 0x22);
    // Both written bytes differ from kOld, so this count proves that exactly two bytes changed.
    EXPECT_EQ(std::count(out.begin(), out.end(), kOld), std::ptrdiff_t(out.size() - 2));
    auto v = started();
    ASSERT_EQ(v.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(v[k].width(), 1u);
      EXPECT_EQ(v[k].dst(), a32(out.data()) + 5 + k * 2 * M);
      // Either form is accepted, because a transfer of a single row never steps by its stride.
      EXPECT_TRUE(!v[k].two_d() || v[k].rows() == 1) << "never a truncated stride";
    }
  }
}

TEST_F(IndexCopy, AddressesAboveFourGibibytesGoInTheFortyBitForm) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint8_t far_mem[4096];
  std::fill(std::begin(far_mem), std::end(far_mem), kOld);
  // The returned token, 17, goes in the low byte of a far tensor's address word, and the remaining
  // bits are the offset into the region. 0x100 | 17 therefore means far_mem + 0x100.
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  // The table above lets the op turn a token into a 40-bit address; this mapping gives the engine
  // real memory behind that address. The copy needs both.
  ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
  // The output 0x100 into the region, the source in ordinary memory.
  const std::vector<uint32_t> d = {2, 3, 4, 5}, s = {2, 2, 4, 5};
  std::vector<uint8_t> src = pattern(count(s), 9);
  std::vector<uint8_t> before(far_mem + 0x100, far_mem + 0x100 + count(d));
  const auto want = model(before, d, src, s, 1, {2, 0}, 1);
  idx_store = {2, 0};
  axis_store = 1;
  auto& o = make<QuantUint8Tensor>(d, word(0x100 | 17));
  auto& in = make<QuantUint8Tensor>(s, src.data());
  auto& dim = make<PlainFloatTensor>({1, 1, 1, 1}, &axis_store);
  auto& ix = make<Int32Tensor>({1, 1, 1, 2}, idx_store.data());
  ASSERT_EQ(copy_u8(o, in, dim, ix, g.get()),
            0);
  EXPECT_EQ(std::vector<uint8_t>(far_mem + 0x100, far_mem + 0x100 + count(d)), want);
  // The bytes just before and just after the 120-byte output must keep their fill.
  EXPECT_EQ(far_mem[0xFF], kOld);
  EXPECT_EQ(far_mem[0x100 + count(d)], kOld);
  auto v = started();
  ASSERT_EQ(v.size(), 2u);
  for (auto const& x : v) {
    EXPECT_EQ(x.mode(), 10u) << "far";
    EXPECT_EQ((x.w[3] >> 16) & 0xFF, 0x41u) << "destination bits 32-39";
    EXPECT_EQ((x.w[3] >> 8) & 0xFF, 0u) << "source bits 32-39";
    EXPECT_EQ(x.rows(), 2u);
    EXPECT_EQ(x.width(), 20u);
  }
  // The low 32 bits of kBase are zero, so the low address word is just the offset: 0x100 plus
  // slice 2 at 40.
  EXPECT_EQ(v[0].dst(), 0x100u + 40);
  // Axis 0 between two far tensors: single-row far pieces.
  zp_test_dma_reset();
  // The region is mapped again after the reset, before any far copy is queued.
  ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
  auto& o2 = make<QuantUint8Tensor>({3, 1, 1, 16}, word(0x800 | 17));
  auto& i2 = make<QuantUint8Tensor>({2, 1, 1, 16}, word(0x100 | 17));
  // dim and ix from the first copy are reused, so these assignments change what the next call
  // reads: the axis becomes 0 and the list stays {2, 0}.
  idx_store = {2, 0};
  axis_store = 0;
  ASSERT_EQ(copy_u8(o2, i2, dim, ix, g.get()),
            0);
  // Rows are 16 bytes. Source row 0 at 0x100 goes to output row 2 at 0x820, source row 1 at 0x110
  // goes to row 0 at 0x800, and row 1 at 0x810 is named by no index, so it keeps its fill.
  EXPECT_TRUE(std::equal(far_mem + 0x820, far_mem + 0x830, far_mem + 0x100));
  EXPECT_TRUE(std::equal(far_mem + 0x800, far_mem + 0x810, far_mem + 0x110));
  EXPECT_EQ(far_mem[0x810], kOld);
  v = started();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].mode(), 10u);
  EXPECT_EQ((v[0].w[3] >> 8) & 0xFF, 0x41u);
  EXPECT_EQ(v[0].dst(), 0x820u);
  EXPECT_EQ(dma_far_unmap(kBase), 0);
  // An unknown token: refused, nothing queued.
  zp_test_dma_reset();
  zp_test::LogCapture cap;
  // 17 is the one token added to the table, so 18 resolves to no address.
  auto& o3 = make<QuantUint8Tensor>({3, 1, 1, 16}, word(0x800 | 18));
  EXPECT_EQ(copy_u8(o3, i2, dim, ix, g.get()),
            -1);
  EXPECT_TRUE(cap.contains("index_copy:"));
  EXPECT_TRUE(started().empty());
}

TEST_F(IndexCopy, AnEngineFailureIsLoggedAndReported) {
  zp_test::LogCapture cap;
  const std::vector<uint32_t> d = {1, 1, 4, 4}, s = {1, 1, 4, 3};
  std::vector<uint8_t> out(count(d), kOld), src = pattern(count(s), 2);
  // The list below makes two transfers, index 0 alone and the run 2 3, so there is one beyond the
  // first for the failure to hit.
  zp_test_dma_fail_after(1);
  EXPECT_EQ(run(d, out, s, src, 3, {0, 2, 3}), -1);
  EXPECT_TRUE(cap.contains("portable_dma:291::ERROR:dma is in error state"));
}

TEST_F(IndexCopy, SourcesThatDoNotFitAreRefusedBeforeAnyCopy) {
  // A source fits when it has at least as many slices along the axis as the list has entries and
  // equals the output on the other three axes. The fourth entry has axis -1, which is the last
  // axis, where 2 is less than 3. The last one matches along axis 0 but has 4 instead of 5 at the
  // end.
  struct Bad {
    std::vector<uint32_t> s;
    float axis;
    std::vector<int32_t> idx;
  } bad[] = {
      {{2, 2, 4, 5}, 1, {0, 1, 2}},   // shorter than the list along the axis
      {{2, 3, 3, 5}, 1, {0, 1}},      // another dim unlike the output's
      {{1, 3, 4, 5}, 1, {0}},
      {{2, 3, 4, 2}, -1, {0, 1, 2}},
      {{2, 3, 4, 4}, 0, {0}},
  };
  const std::vector<uint32_t> d = {2, 3, 4, 5};
  for (auto const& b : bad) {
    zp_test_dma_reset();
    zp_test::LogCapture cap;
    std::vector<uint8_t> out(count(d), kOld), src = pattern(count(b.s), 4);
    EXPECT_EQ(run(d, out, b.s, src, b.axis, b.idx), -1) << b.axis;
    EXPECT_TRUE(cap.contains("index_copy:")) << b.axis;
    EXPECT_TRUE(started().empty());
    // All bytes must still be the fill, so a copy that stops halfway also fails.
    EXPECT_EQ(std::count(out.begin(), out.end(), kOld), std::ptrdiff_t(out.size()));
  }
}

}  // namespace
}  // namespace index_copy_test

namespace ops_int_test {
namespace index_copy_test {
namespace {

// sig_of writes the index type from whether src equals out, not from idx, so a new row must keep
// the pairing: equal types with "fi", different ones with "Fi".
struct Row {
  std::string out, src, idx;
};
const Row kRows[] = {{"fi", "fi", "fi"}, {"fi", "Fi", "Fi"}, {"fH", "fH", "fi"}, {"fH", "FH", "Fi"},
                     {"fB", "fB", "fi"}, {"fB", "FB", "Fi"}, {"ff", "ff", "fi"}, {"ff", "Ff", "Fi"},
                     {"fe", "fe", "fi"}, {"fe", "Fe", "Fi"}, {"fg", "fg", "fi"}, {"fg", "Fg", "Fi"}};

// {"fH", "fH", "fi"} gives index_copy_@fH*3.t.fi, where output, self and source share one type.
// {"fH", "FH", "Fi"} gives index_copy_@fH*2.FH.t.Fi.
std::string sig_of(Row const& r) {
  return r.src == r.out ? "index_copy_@" + r.out + "*3.t.fi" : "index_copy_@" + r.out + "*2." + r.src + ".t.Fi";
}

TEST(IndexCopyRows, TheFlatRowsAsComputed) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/index_copy.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  for (auto const& r : kRows) want.insert(sig_of(r));
  // Each expected signature must be registered exactly once. Others from the same source file are
  // allowed, unlike in a comparison of whole sets.
  for (auto const& s : want) EXPECT_EQ(got.count(s), 1u) << s;
}

TEST(IndexCopyRows, EveryFlatRowPermutesTheSourceIntoItsOutput) {
  OpRunner runner;
  for (auto const& r : kRows) {
    for (unsigned axis = 0; axis < 4; ++axis) {
      std::vector<uint32_t> dims = {2, 2, 2, 2};
      // Three slices along the axis and three distinct indices overwrite the whole output, so the
      // expected bytes below come from the source alone and need nothing from self.
      dims[axis] = 3;
      OpTensor self = tensor_of(r.out, dims, 1);
      OpTensor src = tensor_of(r.src, dims, 2 + axis);
      // The axis is passed as an integer tensor here, while the fixture above passes a float.
      OpTensor dim = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(axis)}));
      OpTensor idx = tensor(r.idx, {1, 1, 1, 3}, bytes_of(std::vector<int32_t>{2, 0, 1}));
      auto res = runner.run(sig_of(r), {self, src, dim, idx}, like(self));
      ASSERT_EQ(res.load, 0) << sig_of(r);
      ASSERT_EQ(res.status, 0) << sig_of(r);
      const unsigned e = element_bytes(r.out);
      std::vector<uint8_t> want(src.elements.size());
      const int32_t to[3] = {2, 0, 1};
      for (uint32_t a = 0; a < dims[0]; ++a)
        for (uint32_t b = 0; b < dims[1]; ++b)
          for (uint32_t c = 0; c < dims[2]; ++c)
            for (uint32_t f = 0; f < dims[3]; ++f) {
              uint32_t x[4] = {a, b, c, f};
              const uint32_t i = index_of(dims, a, b, c, f);
              // Source slice 0 goes to 2, 1 to 0 and 2 to 1. The source offset i is taken before
              // this line because x becomes the output position.
              x[axis] = uint32_t(to[x[axis]]);
              std::memcpy(&want[index_of(dims, x[0], x[1], x[2], x[3]) * e], &src.elements[i * e], e);
            }
      EXPECT_EQ(res.elements, want) << sig_of(r) << " axis " << axis;
    }
  }
}

}  // namespace
}  // namespace index_copy_test
}  // namespace ops_int_test
