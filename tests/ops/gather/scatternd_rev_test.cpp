// ScatterNd by reverse table: the table build against a model (no tuples,
// 32 and 64 tuples, the four edge coordinates, a plane row past 32767
// columns wide), the row gather (fill 0x1234, rows below and above 128
// bytes, table entries that name no update row keep the fill), refusals,
// and each signature as a one-op graph.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Tests the two steps of a reversed scatter: a build that notes, per plane position, the number of
// the coordinate pair naming it, and a gather that reads those numbers and gives each output row
// an update row or the fill. The direct cases compare raw storage with expectations computed here
// and read the 256 bytes behind it for overruns. The last test runs the same operations through a
// graph runner, chosen by signature text. Tensors come from a Tensors object local to each case,
// so references to them must not leave it.
template <class TTable>
int scatternd_rev_table_impl_2D(TTable& table, Int32Tensor_TCM const& indices, Int32Tensor const& row_offset);
template <class TOut, class TData, class TTable, class TUpd>
int scatternd_copy_generic_rev_impl_4D(TOut& out, TData const& data, TTable const& table, TUpd const& updates);

namespace ops_int_test {
namespace scatternd_rev_test {
namespace {

struct Tuple {
  int32_t a, b;
};

// Entries -1, then each entered tuple's number at (a - row_start) D2 + b
// (the tables below repeat no position inside a block of 32).
std::vector<int32_t> table_model(uint32_t d0, uint32_t d1, uint32_t d2, int32_t rs, std::vector<Tuple> const& t) {
  // Numbers can land only in the first of the d0 blocks, since (a - rs) * d2 + b stays below d1 *
  // d2. With rs 5 and a 3x4 plane, pair (7, 3) gives 2 * 4 + 3 = 11, the last cell of block 0;
  // block 1 keeps -1.
  std::vector<int32_t> e(size_t(d0) * d1 * d2, -1);
  // Both coordinates are tested before an offset is formed, because a bad b could still hit a
  // valid cell: (rs + 1, -1) with d2 = 4 would give 3, the end of the row before.
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].a >= rs && t[i].a < rs + int32_t(d1) && t[i].b >= 0 && t[i].b < int32_t(d2))
      e[size_t(t[i].a - rs) * d2 + t[i].b] = int32_t(i);
  return e;
}

void table_case(uint32_t d0, uint32_t d1, uint32_t d2, int32_t rs, std::vector<Tuple> const& t) {
  SCOPED_TRACE(::testing::Message() << "tuples=" << t.size() << " plane " << d1 << "x" << d2);
  Tensors ts;
  auto& table = ts.make<Int32Tensor_TCM>({d0, d1, d2, 1});
  auto& idx = ts.make<Int32Tensor_TCM>({1, 1, std::max<uint32_t>(t.size(), 1), 2});
  auto& ro = ts.make<Int32Tensor>({1, 1, 1, 2});
  // The row start is the second word. If the 999 were taken instead, the pairs used here would
  // fall outside the plane and the table would hold nothing but -1.
  const int32_t words[2] = {999, rs};
  std::memcpy(ro.raw_data(), words, 8);
  if (!t.empty()) std::memcpy(idx.raw_data(), t.data(), t.size() * 8);
  ASSERT_EQ(scatternd_rev_table_impl_2D(table, idx, ro), 0);
  const auto want = table_model(d0, d1, d2, rs, t);
  std::vector<int32_t> got(want.size());
  std::memcpy(got.data(), table.raw_data(), got.size() * 4);
  EXPECT_EQ(got, want);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(table)[i], kCanary);
}

TEST(ScatterNdRevTable, EqualsTheModel) {
  const int32_t rs = 5;
  table_case(2, 3, 4, rs, {});
  // The edges: a = rs + D1 - 1 and b = D2 - 1 entered; rs - 1, rs + D1, -1, D2 not.
  table_case(2, 3, 4, rs, {{rs + 2, 3}, {rs - 1, 0}, {rs + 3, 0}, {rs, -1}, {rs, 4}, {rs, 0}});
  // Pair i goes to row i % 3 and column (i / 3) % 11, which is 33 distinct cells. Pair 33
  // therefore falls on pair 0's cell and replaces its number, one step beyond a block of 32.
  for (uint32_t n : {32u, 64u, 65u}) {
    std::vector<Tuple> t;
    for (uint32_t i = 0; i < n; ++i) t.push_back({rs + int32_t(i % 3), int32_t((i / 3) % 11)});
    table_case(1, 3, 11, rs, t);
  }
  // A plane 40000 columns wide: offsets past 16 bits.
  table_case(1, 2, 40000, 0, {{1, 39999}, {1, 32768}, {0, 40000}, {0, 12345}});
}

template <class T>
void gather_case(std::vector<int32_t> const& entries, uint32_t depth, uint32_t update_rows) {
  // Element codes as unsigned integers of the element's width.
  using E = std::conditional_t<T::element_size == 1, uint8_t, uint16_t>;
  SCOPED_TRACE(::testing::Message() << "depth=" << depth);
  const uint32_t rows = uint32_t(entries.size());
  Tensors ts;
  auto& out = ts.make<T>({1, 1, rows, depth});
  auto& data = ts.make<T>({1, 1, 1, 2});
  auto& table = ts.make<Int32Tensor>({1, 1, rows, 1});
  auto& upd = ts.make<T>({1, 1, update_rows, depth});
  // For one-byte elements the cast keeps the low byte, so the fill is 0x34. The second data
  // element differs, so a gather reading the wrong one fails.
  static_cast<E*>(data.raw_data())[0] = E(0x1234);
  static_cast<E*>(data.raw_data())[1] = E(0x5678);
  std::memcpy(table.raw_data(), entries.data(), rows * 4);
  for (uint32_t i = 0; i < update_rows * depth; ++i) static_cast<E*>(upd.raw_data())[i] = E(i * 7 + 1);
  ASSERT_EQ(scatternd_copy_generic_rev_impl_4D(out, data, table, upd), 0);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t k = 0; k < depth; ++k) {
      const int32_t t = entries[r];
      // Worked case: entry 3 at depth 3, element 1, is update element 3 * 3 + 1 = 10 with code 10
      // * 7 + 1 = 71. The sign is tested before the unsigned comparison.
      const E want = t >= 0 && uint32_t(t) < update_rows ? E((uint32_t(t) * depth + k) * 7 + 1) : E(0x1234);
      ASSERT_EQ(static_cast<E const*>(out.raw_data())[r * depth + k], want) << "row " << r << " element " << k;
    }
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary);
}

// Entry -1 keeps the fill; so do -2 and entries past the update rows.
TEST(ScatterNdRevGather, RowsOfTheirEntriesOrTheFill) {
  const std::vector<int32_t> entries = {2, -1, 0, 3, -2, 1, 4, 2, INT32_MIN, 100};
  for (uint32_t depth : {1u, 3u, 64u, 100u}) {
    gather_case<QuantUint16Tensor>(entries, depth, 4);
    gather_case<PlainFloat16Tensor>(entries, depth, 4);
  }
  gather_case<QuantUint8Tensor>(entries, 200, 4);
  gather_case<QuantUint16Tensor>(std::vector<int32_t>(33, -1), 5, 1);
}

// The first call has 3 table entries for 4 output rows; the second has a row offset tensor of one
// word, although the row start is the second word. One log capture spans both calls.
TEST(ScatterNdRev, TooSmallTablesAndRowOffsetsAreRefused) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 4, 2});
  auto& data = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& table = ts.make<Int32Tensor>({1, 1, 3, 1});
  auto& upd = ts.make<QuantUint8Tensor>({1, 1, 1, 2});
  zp_test::LogCapture cap(0);
  EXPECT_NE(scatternd_copy_generic_rev_impl_4D(out, data, table, upd), 0);
  EXPECT_TRUE(untouched(out));
  auto& tab = ts.make<Int32Tensor_TCM>({1, 1, 2, 2});
  auto& idx = ts.make<Int32Tensor_TCM>({1, 1, 3, 2});
  auto& ro = ts.make<Int32Tensor>({1, 1, 1, 1});
  EXPECT_NE(scatternd_rev_table_impl_2D(tab, idx, ro), 0);
  EXPECT_TRUE(untouched(tab));
  EXPECT_TRUE(cap.contains("::ERROR:ScatterNdRev"));
}

// Each gather signature and the table build as one-op graphs.
TEST(ScatterNdRevSignatures, EachRunsAsAOneOpGraph) {
  OpRunner runner;
  {
    // Pairs (1,1), (0,2) and (1,0) on a 2x3 plane starting at row 0 give cells 4, 2 and 3, which
    // hold the numbers 0, 1 and 2.
    std::vector<OpTensor> in = {tensor("Fi", {1, 1, 3, 2}, bytes_of(std::vector<int32_t>{1, 1, 0, 2, 1, 0})),
                                tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{0, 0}))};
    for (auto& t : in) t.constant = true;
    auto r = runner.run("ScatterNdRevTbl@Fi*2.fi", in, out_of("Fi", {1, 2, 3, 1}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{-1, -1, 1, 2, 0, -1}));
  }
  for (std::string e : {"B", "H", "e"})
    for (std::string t : {"fi", "Fi"})
      for (std::string u : {"f", "F"})
        for (std::string o : {"f", "F"}) {
          // The .tcm name belongs to the one combination where output, table and updates all carry
          // an F tag; the data stays with an f tag.
          const std::string name = o == "F" && t == "Fi" && u == "F" ? "ScatterNdRev.tcm" : "ScatterNdRev";
          const std::string sig = name + "@" + (o == "f" ? "f" + e + "*2" : "F" + e + ".f" + e) + "." + t + "." + u + e;
          SCOPED_TRACE(sig);
          const unsigned es = e == "B" ? 1 : 2;
          std::vector<uint8_t> fill(es, 0x12), upd = noise(4 * es, 3);
          std::vector<OpTensor> in = {tensor("f" + e, {1, 1, 1, 1}, fill),
                                      tensor(t, {1, 1, 3, 1}, bytes_of(std::vector<int32_t>{1, -1, 0})),
                                      tensor(u + e, {1, 1, 2, 2}, upd)};
          for (auto& x : in) x.constant = true;
          auto r = runner.run(sig, in, out_of(o + e, {1, 1, 3, 2}));
          EXPECT_EQ(r.load, 0);
          EXPECT_EQ(r.status, 0);
          // Table {1, -1, 0} over rows of two elements gives update row 1, then two fill elements,
          // then update row 0.
          std::vector<uint8_t> want(upd.begin() + 2 * es, upd.end());
          for (unsigned k = 0; k < 2; ++k) want.insert(want.end(), fill.begin(), fill.end());
          want.insert(want.end(), upd.begin(), upd.begin() + 2 * es);
          EXPECT_EQ(r.elements, want);
        }
}

}  // namespace
}  // namespace scatternd_rev_test
}  // namespace ops_int_test
