// Joining tiled NMS results: packed valid rows and their fill rows, the
// lowest-scored fill row of the padded form (earliest on ties, empty tiles
// and boxes outside the scores passed over), the refusals, and both ops from
// their signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_rearrange_test {
namespace {

constexpr int32_t kMark = 0x3C3C3C3C;

// Block (n, h) row r = (100·n + 10·h + r, h, 1000 + 10·h + r).
std::vector<int32_t> tile_rows(uint32_t N, uint32_t H, uint32_t R) {
  std::vector<int32_t> v;
  for (uint32_t n = 0; n < N; ++n)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t r = 0; r < R; ++r)
        v.insert(v.end(), {int32_t(100 * n + 10 * h + r), int32_t(h), int32_t(1000 + 10 * h + r)});
  return v;
}

struct Joined {
  GraphStatus status;
  std::vector<int32_t> rows, counts;
};

Joined run_join(uint32_t N, uint32_t H, uint32_t R, std::vector<int32_t> const& counts, uint32_t out_rows,
                std::vector<float> const* scores = nullptr, uint32_t score_boxes = 0) {
  Tensors ts;
  auto& o0 = ts.make<Int32Tensor>({1, 1, out_rows, 3});
  auto& o1 = ts.make<Int32Tensor>({1, 1, 1, N});
  auto& in = ts.make<Int32Tensor>({N, H, R, 3});
  auto& cn = ts.make<Int32Tensor>({N, H, 1, 1});
  auto rows = tile_rows(N, H, R);
  std::memcpy(in.raw_data(), rows.data(), 4 * rows.size());
  std::memcpy(cn.raw_data(), counts.data(), 4 * counts.size());
  for (uint32_t i = 0; i < 3 * out_rows; ++i) static_cast<int32_t*>(o0.raw_data())[i] = kMark;
  for (uint32_t i = 0; i < N; ++i) static_cast<int32_t*>(o1.raw_data())[i] = kMark;
  Joined j;
  if (scores) {
    auto& sc = ts.make<PlainFloatTensor>({1, N, H, score_boxes});
    std::memcpy(sc.raw_data(), scores->data(), 4 * scores->size());
    j.status = rearrange_pad_nms<Tensor>(o0, o1, in, cn, sc);
  } else {
    j.status = rearrange_nms(o0, o1, in, cn);
  }
  auto const* p = static_cast<int32_t const*>(o0.raw_data());
  j.rows.assign(p, p + 3 * out_rows);
  j.counts.assign(static_cast<int32_t*>(o1.raw_data()), static_cast<int32_t*>(o1.raw_data()) + N);
  EXPECT_EQ(after_storage(o0)[0], kCanary);
  return j;
}

TEST(RearrangeNms, CountsTwoZeroOneOfFourRows) {
  auto j = run_join(1, 3, 4, {2, 0, 1}, 6);
  ASSERT_EQ(j.status, 0);
  EXPECT_EQ(j.counts, (std::vector<int32_t>{3}));
  EXPECT_EQ(j.rows, (std::vector<int32_t>{0, 0, 1000, 1, 0, 1001, 20, 2, 1020, 20, 2, 1020, kMark, kMark, kMark,
                                          kMark, kMark, kMark}));
}

TEST(RearrangeNms, AllZeroLeavesTheRowsAndFullBlocksNeedNoFill) {
  auto z = run_join(2, 2, 3, {0, 0, 0, 0}, 4);
  EXPECT_EQ(z.counts, (std::vector<int32_t>{0, 0}));
  for (int32_t w : z.rows) EXPECT_EQ(w, kMark);
  auto f = run_join(1, 2, 2, {2, 0}, 3);
  EXPECT_EQ(f.rows, (std::vector<int32_t>{0, 0, 1000, 1, 0, 1001, kMark, kMark, kMark}));
  // Batches run on with one cursor: batch 1's rows follow batch 0's.
  auto b = run_join(2, 2, 2, {1, 1, 0, 2}, 5);
  EXPECT_EQ(b.counts, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(b.rows, (std::vector<int32_t>{0, 0, 1000, 10, 1, 1010, 110, 1, 1010, 111, 1, 1011, kMark, kMark, kMark}));
}

TEST(RearrangePadNms, LowestScoredLastRowFillsEachBatch) {
  // N 2, H 3, R 2; scores [1, 2, 3, 1020+] indexed by box 1000 + 10·h + r.
  const uint32_t boxes = 1030;
  std::vector<float> sc(2 * 3 * boxes, 1.0f);
  auto s = [&](uint32_t n, uint32_t h, uint32_t b) -> float& { return sc[(n * 3 + h) * boxes + b]; };
  // Batch 0: tiles' last valid rows name boxes 1000 (tile 0, c 1), 1011 (tile 1, c 2), 1020 (tile 2, c 1).
  s(0, 0, 1000) = 0.5f;
  s(0, 1, 1011) = 0.3f;
  s(0, 2, 1020) = 0.3f;  // equal: the earlier tile 1 stays
  // Batch 1: tile 1 empty (its stale row would score 0), tile 2 the lowest.
  s(1, 0, 1001) = 0.9f;
  s(1, 1, 1010) = 0.0f;
  s(1, 1, 1011) = 0.0f;
  s(1, 2, 1020) = 0.2f;
  auto j = run_join(2, 3, 2, {1, 2, 1, 2, 0, 1}, 12, &sc, boxes);
  ASSERT_EQ(j.status, 0);
  EXPECT_EQ(j.counts, (std::vector<int32_t>{4, 3}));
  const std::vector<int32_t> want = {
      0,   0, 1000, 10,  1, 1010, 11, 1, 1011, 20, 2, 1020, 0, 1, 1011, 0, 1, 1011,  // batch 0
      100, 0, 1000, 101, 0, 1001, 120, 2, 1020, 1, 2, 1020, 1, 2, 1020, 1, 2, 1020,  // batch 1
  };
  EXPECT_EQ(j.rows, want);
}

TEST(RearrangePadNms, NaNScoresAndBoxesOutsideTheScores) {
  // One batch, two tiles of one row: tile 0 box 1000 NaN, tile 1 box 1010.
  std::vector<float> sc(2 * 1005, 0.7f);
  sc[1000] = std::numeric_limits<float>::quiet_NaN();
  // Box 1010 lies beyond the 1005 boxes of the scores: it takes no part.
  auto j = run_join(1, 2, 1, {1, 1}, 2, &sc, 1005);
  EXPECT_EQ(j.rows, (std::vector<int32_t>{0, 0, 1000, 10, 1, 1010}));
  // R 2: the search starts at row 1 of block (0, 0), box 1001 (0.7); the NaN
  // of tile 0's last valid row is not below it and leaves the minimum at 0.7.
  auto k = run_join(1, 2, 2, {1, 1}, 4, &sc, 1005);
  EXPECT_EQ(std::vector<int32_t>(k.rows.begin() + 6, k.rows.end()), (std::vector<int32_t>{0, 0, 1001, 0, 0, 1001}));
}

// The search starts from row R - 1 of the batch's first block, whatever its
// count; that start candidate wins over later rows of equal or higher score.
TEST(RearrangePadNms, TheSearchStartsAtTheLastRowOfTheFirstBlock) {
  struct Case {
    const char* what;
    std::vector<int32_t> counts;  // one batch, two tiles of R = 3 rows
    float start, tile0, tile1;    // scores of box 1002 (row 2 of block 0) and of the tiles' last valid rows
    uint32_t score_boxes;
    std::vector<int32_t> fill;
  };
  const std::vector<Case> cases = {
      {"start lowest", {1, 2}, 0.1f, 0.5f, 0.3f, 1030, {0, 0, 1002}},
      {"start ties the lowest: the earliest stays", {1, 2}, 0.3f, 0.5f, 0.3f, 1030, {0, 0, 1002}},
      {"a later row lower", {1, 2}, 0.4f, 0.5f, 0.3f, 1030, {0, 1, 1011}},
      {"tile 0 empty: its row 2 still starts the search", {0, 2}, 0.1f, 0.0f, 0.3f, 1030, {0, 0, 1002}},
      {"a NaN start yields to the first ordered score", {1, 2}, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.3f,
       1030, {0, 1, 1011}},
      {"a start box outside the scores takes no part", {1, 2}, 0.1f, 0.5f, 0.3f, 1002, {0, 0, 1000}},
  };
  for (auto const& c : cases) {
    std::vector<float> sc(2 * c.score_boxes, 0.9f);
    auto at = [&](uint32_t h, uint32_t b) { return b < c.score_boxes ? &sc[h * c.score_boxes + b] : nullptr; };
    if (float* p = at(0, 1002)) *p = c.start;
    if (c.counts[0] > 0)
      if (float* p = at(0, 1000 + static_cast<uint32_t>(c.counts[0]) - 1)) *p = c.tile0;
    if (float* p = at(1, 1011)) *p = c.tile1;
    auto j = run_join(1, 2, 3, c.counts, 6, &sc, c.score_boxes);
    ASSERT_EQ(j.status, 0) << c.what;
    const uint32_t valid = static_cast<uint32_t>(c.counts[0] + c.counts[1]);
    EXPECT_EQ(j.counts[0], static_cast<int32_t>(valid)) << c.what;
    for (uint32_t r = valid; r < 6; ++r)
      EXPECT_EQ(std::vector<int32_t>(j.rows.begin() + 3 * r, j.rows.begin() + 3 * r + 3), c.fill)
          << c.what << ", fill row " << r;
  }
}

TEST(RearrangeNmsRefusals, CountsOutsideTheBlockAndShortOutputs) {
  struct Case {
    const char* what;
    std::vector<int32_t> counts;
    uint32_t out_rows;
    bool pad;
  };
  std::vector<float> sc(2 * 1030, 1.0f);
  for (Case c : std::vector<Case>{{"count past R", {3, 0}, 8, false},
                                  {"negative count", {-1, 0}, 8, false},
                                  {"pad: count past R", {0, 3}, 8, true},
                                  {"joined rows short", {2, 2}, 3, false},
                                  {"pad: rows short", {1, 0}, 3, true}}) {
    zp_test::LogCapture log;
    auto j = run_join(1, 2, 2, c.counts, c.out_rows, c.pad ? &sc : nullptr, 1030);
    EXPECT_EQ(j.status, 255) << c.what;
    for (int32_t w : j.rows) EXPECT_EQ(w, kMark) << c.what;
    EXPECT_EQ(j.counts[0], kMark) << c.what;
    EXPECT_TRUE(log.contains("nms:")) << c.what;
  }
}

TEST(RearrangeNmsGraphs, BothFromTheirSignatures) {
  OpRunner runner;
  const auto rows = tile_rows(1, 3, 4);
  std::vector<OpTensor> in = {tensor("fi", {1, 3, 4, 3}, bytes_of(rows)),
                              tensor("fi", {1, 3, 1, 1}, bytes_of(std::vector<int32_t>{2, 0, 1}))};
  auto r = runner.run("Rearrange_NMS@fi*4", in, {result("fi", {1, 1, 4, 3}), result("fi", {1, 1, 1, 1})}, 0);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{0, 0, 1000, 1, 0, 1001, 20, 2, 1020, 20, 2, 1020}));
  std::vector<float> sc(3 * 1030, 1.0f);
  sc[0 * 1030 + 1001] = 0.25f;
  in.push_back(tensor("ff", {1, 1, 3, 1030}, bytes_of(sc)));
  auto p = runner.run("Rearrange_Pad_NMS@fi*4.t", in, {result("fi", {1, 1, 12, 3}), result("fi", {1, 1, 1, 1})}, 0);
  ASSERT_EQ(p.load, 0);
  ASSERT_EQ(p.status, 0);
  std::vector<int32_t> want = {0, 0, 1000, 1, 0, 1001, 20, 2, 1020};
  for (int k = 0; k < 9; ++k) want.insert(want.end(), {0, 0, 1001});
  EXPECT_EQ(p.elements, bytes_of(want));
}

}  // namespace
}  // namespace nms_rearrange_test
}  // namespace ops_int_test
