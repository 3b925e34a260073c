// Float16 score filters and the sorted single-class NMS against models
// written here: the flat keys (every score, sign-extended, counts untouched,
// marks 1), the scattered keys (passing entries packed by index, dropped past
// the row's room, counts of all, marks 0) and the sorting network (per block
// the odd indices high to low, then the even ones); the threshold shift of a
// negative threshold; the NMS rows with m = 5 and three kept boxes; the
// refusals with nothing written; every signature through a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/detection/fp16_score_filter.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_score_filter_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// The models fill their outputs with this word before writing, so comparing a whole output also
// proves which words the filter left alone.
constexpr int32_t kC = int32_t(0xA5A5A5A5u);  // a word nothing wrote

// The key shape is separate from the score shape, because rows of keys may be longer or shorter
// than rows of scores. The scores are half-precision bit patterns, row after row, and must number
// B * R * L, since the model indexes them without a check.
struct Filter {
  uint32_t B = 1, R = 1, L = 0;  // scores [1, B, R, L]
  uint32_t Bk = 1, Rk = 1, W = 0;  // keys [1, Bk, Rk, W]
  std::vector<uint16_t> scores;
  float t = 0;
};

// The defaulted comparison covers all four outputs in full, including words expected to stay
// unwritten, so a stray write fails a test as surely as a wrong key.
struct FilterOut {
  std::vector<int32_t> keys, counts, marks;
  uint16_t thr = 0;
  bool operator==(FilterOut const&) const = default;
};

// flat copies the scores; scatter and network filter them and differ only in the order of the
// packed keys. With passing indices 0, 1, 2 and 3, scatter gives 0, 1, 2, 3 and network gives 3,
// 1, 2, 0.
enum class Form { flat, scatter, network };

// The pass test on patterns as signed 16-bit integers, NaN patterns as any
// other: those with the sign bit clear pass an ordinary threshold.
bool passes(uint16_t s, uint16_t t) { return int16_t(s) > int16_t(t); }

// Computes the expected outputs in plain scalar code: first the threshold or shift, then the keys
// and counts row by row, and last the marks. Scatter and network share one path and differ only in
// where a passing key is pushed.
FilterOut model(Filter const& f, Form form) {
  FilterOut o;
  o.keys.assign(f.Bk * f.Rk * f.W, kC);
  o.counts.assign(f.B * f.R, kC);
  o.marks.assign(f.Bk * f.Rk, kC);
  uint16_t t = 0, shift = 0;
  if (form == Form::flat) {
    // The flat form never shifts scores, so a negative threshold is reported as zero: -0.5 gives 0
    // and 0.5 gives 0x3800.
    t = round16(f.t > 0 ? f.t : 0.0);
  } else if (f.t < 0) {
    // A negative threshold becomes an amount added to each score while t stays 0. The comparison
    // is on signed integers, where negative halves are in reverse order, so it could not rank
    // scores against a negative pattern. A threshold so small that it rounds to 0 leaves the
    // scores unshifted.
    shift = round16(-f.t);
  } else {
    t = round16(f.t);
  }
  o.thr = t;
  for (uint32_t b = 0; b < f.B; ++b) {
    // The packed forms clear the block's key rows first, so slots after the last passing entry
    // read 0. In the flat form such slots keep the unwritten word.
    if (form != Form::flat)
      for (uint32_t i = 0; i < f.Rk * f.W; ++i) o.keys[b * f.Rk * f.W + i] = 0;
    for (uint32_t r = 0; r < f.R; ++r) {
      uint16_t const* row = &f.scores[(b * f.R + r) * f.L];
      if (form == Form::flat) {
        // Rows lie back to back at a stride of L, not W. With L = 70 and W = 80, row 1 starts at
        // word 70, and three rows fill 210 of the block's 240 words. The cast extends the sign, so
        // 0xBC00 becomes 0xFFFFBC00.
        for (uint32_t j = 0; j < f.L; ++j) o.keys[b * f.Rk * f.W + r * f.L + j] = int16_t(row[j]);
        continue;
      }
      std::vector<uint32_t> packed;
      uint32_t total = 0;
      // Only the network's order depends on these blocks of 64: it orders entries inside a block,
      // and blocks follow each other by rising index. A row of 70 gives one block of 64 and one of
      // 6.
      for (uint32_t j0 = 0; j0 < f.L; j0 += 64) {
        std::vector<uint32_t> even, odd;
        for (uint32_t j = j0; j < std::min(f.L, j0 + 64); ++j) {
          uint16_t v = row[j];
          // The shifted value is both tested and stored in the key. With a shift of 0.5, 0xB400
          // (-0.25) becomes 0x3400 (0.25). A NaN skips the addition and only gets its quiet bit
          // set, so 0x7C01 becomes 0x7E01 and keeps its sign.
          if (shift) v = nan16(v) ? uint16_t(v | 0x200) : round16(value16(v) + value16(shift));
          if (!passes(v, t)) continue;
          // The column goes in the upper half and the score pattern in the lower: index 1 with
          // 0x3400 gives 0x13400. The index has 16 bits, so a row longer than 65536 would lose
          // part of it.
          const uint32_t key = (j << 16) | v;
          ++total;
          // Scatter pushes straight into packed, which leaves odd and even empty, so the sorts and
          // inserts below do nothing for it. Parity is taken within the block, which equals the
          // parity of j because blocks start at multiples of 64.
          if (form == Form::scatter) packed.push_back(key);
          else ((j - j0) % 2 ? odd : even).push_back(key);
        }
        // Sorting through reverse iterators gives descending order. The index is in the upper half
        // of the key and is unique in the row, so it alone decides the order and the score never
        // does.
        std::sort(odd.rbegin(), odd.rend());
        std::sort(even.rbegin(), even.rend());
        packed.insert(packed.end(), odd.begin(), odd.end());
        packed.insert(packed.end(), even.begin(), even.end());
      }
      // Entries past W are dropped in packed order, so for the network the keys that survive are
      // not the lowest indices. The rest of the row keeps the zeros written above.
      for (uint32_t k = 0; k < packed.size() && k < f.W; ++k) o.keys[(b * f.Rk + r) * f.W + k] = int32_t(packed[k]);
      // The count covers all passing entries, also those that found no room, so it can exceed W.
      o.counts[b * f.R + r] = int32_t(total);
    }
  }
  for (uint32_t b = 0; b < f.Bk; ++b)
    for (uint32_t r = 0; r < f.Rk; ++r) o.marks[b * f.Rk + r] = form == Form::flat ? 1 : 0;
  return o;
}

// Copies n 32-bit words out of the tensor. The caller must pass an n that fits it; zero gives an
// empty vector without touching the data.
template <class T>
std::vector<int32_t> words(T& t, uint32_t n) {
  std::vector<int32_t> v(n);
  if (n) std::memcpy(v.data(), t.raw_data(), n * 4);
  return v;
}

// Builds the operands from f, runs the op for the form and copies all four outputs whatever the
// status was. The test must check the status itself.
template <class K, class S>
GraphStatus run_filter(Filter const& f, Form form, FilterOut* got) {
  Tensors ts;
  auto& keys = ts.make<K>({1, f.Bk, f.Rk, f.W});
  auto& counts = ts.make<Int32Tensor>({1, 1, f.B, f.R});
  auto& marks = ts.make<Int32Tensor>({1, f.Bk, f.Rk, 1});
  auto& thr_out = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& scores = ts.make<S>({1, f.B, f.R, f.L});
  if (!f.scores.empty()) std::memcpy(scores.raw_data(), f.scores.data(), f.scores.size() * 2);
  auto& thr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memcpy(thr.raw_data(), &f.t, 4);
  GraphStatus s;
  if (form == Form::network) {
    // The network variant is instantiated only for the pair with both tensors in TCM. Any other
    // pair compiles to a status of -1, which fails the caller's check for 0 instead of breaking
    // the build.
    if constexpr (std::is_same_v<K, Int32Tensor_TCM> && std::is_same_v<S, PlainFloat16Tensor_TCM>)
      s = score_filter_fp16<K, S, true>(keys, counts, marks, thr_out, scores, thr);
    else
      s = -1;
  } else {
    s = score_filter_impl_fp16<K, S>(keys, counts, marks, thr_out, scores, thr);
  }
  got->keys = words(keys, f.Bk * f.Rk * f.W);
  got->counts = words(counts, f.B * f.R);
  got->marks = words(marks, f.Bk * f.Rk);
  std::memcpy(&got->thr, thr_out.raw_data(), 2);
  return s;
}

// Makes key and score tensors agree in B and R, so only L against W decides whether the keys fit.
Filter random_filter(uint32_t seed, uint32_t B, uint32_t R, uint32_t L, uint32_t W, float t) {
  Filter f;
  f.B = f.Bk = B, f.R = f.Rk = R, f.L = L, f.W = W, f.t = t;
  f.scores = noise(B * R * L, seed);
  // Plenty of NaNs of both signs, zeros and scores near the threshold.
  std::mt19937 rng(seed);
  // The last three lie around 0.5: the pass test is strict, so at that threshold 0x3800 fails,
  // 0x3801 passes and 0x37FF fails.
  const uint16_t special[] = {0x7E00, 0x7C01, 0xFE00, 0x0000, 0x8000, 0x7C00, 0x3800, 0x3801, 0x37FF};
  for (auto& s : f.scores)
    if (rng() % 4 == 0) s = special[rng() % std::size(special)];
  return f;
}

TEST(Fp16ScoreFilterSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // The whole set is compared, so an extra registration fails as well as a missing one. A
  // signature added here also needs a run in the graph test at the end.
  const std::set<std::string> want = {
      "q::ScoreFilter ScoreFilter@fi*3.fe*2.ff",
      "q::ScoreFilter ScoreFilter@Fi.fi*2.fe.Fe.ff",
      "q::ScoreFilter.tcm ScoreFilter.tcm@Fi.fi*2.fe*2.ff",
      "q::ScoreFilter.tcm ScoreFilter.tcm@Fi.fi*2.fe.Fe.ff",
      "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@fi*3.fe*2.ff",
      "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff",
      "q::nms_fp16_one_batch_cls nms_fp16_one_batch_cls@fi*2.ff.fe.fi.t*2.fi",
  };
  EXPECT_EQ(registered_in("detection/fp16_score_filter.cpp"), want);
}

TEST(Fp16ScoreFilter, TheFlatFilterWritesEveryScoreAndNoCount) {
  for (float t : {0.5f, -0.5f, 0.0f}) {
    // Each of the two blocks has 240 key words and 210 scores, so the comparison also checks that
    // the last 30 words of each block stay unwritten.
    Filter f = random_filter(1, 2, 3, 70, 80, t);  // key rows longer than the score rows
    FilterOut got;
    ASSERT_EQ((run_filter<Int32Tensor, PlainFloat16Tensor>(f, Form::flat, &got)), 0);
    EXPECT_EQ(got, model(f, Form::flat)) << t;
    EXPECT_EQ(got.counts, std::vector<int32_t>(6, kC));
    EXPECT_EQ(got.marks, std::vector<int32_t>(6, 1));
  }
}

TEST(Fp16ScoreFilter, TheScatterFilterPacksPassingEntriesByIndex) {
  for (float t : {0.5f, 0.0f, -0.5f, 2.0f}) {
    // The pairs cover a partial second block with room to spare, more scores than key slots over
    // three blocks, exactly one full block, and a row shorter than a block.
    for (auto [L, W] : {std::pair{70u, 80u}, std::pair{130u, 40u}, std::pair{64u, 64u}, std::pair{5u, 3u}}) {
      Filter f = random_filter(L + W, 2, 3, L, W, t);
      const FilterOut want = model(f, Form::scatter);
      FilterOut got;
      ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::scatter, &got)), 0);
      EXPECT_EQ(got, want) << t << " " << L << " " << W;
      // The same input with the scores outside TCM must give the same result, so want is reused.
      ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor>(f, Form::scatter, &got)), 0);
      EXPECT_EQ(got, want) << t << " " << L << " " << W;
      EXPECT_EQ(got.marks, std::vector<int32_t>(6, 0));
    }
  }
}

TEST(Fp16ScoreFilter, TheSortingNetworkWritesOddThenEvenIndicesHighToLow) {
  for (float t : {0.5f, 0.0f, -0.5f}) {
    // 200 scores make three full blocks and one of 8 with room for all of them, which shows the
    // order across blocks. The pairs with W below L show which keys are dropped.
    for (auto [L, W] : {std::pair{70u, 80u}, std::pair{130u, 40u}, std::pair{200u, 256u}, std::pair{5u, 3u}}) {
      Filter f = random_filter(L * 3 + W, 2, 2, L, W, t);
      FilterOut got;
      ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::network, &got)), 0);
      EXPECT_EQ(got, model(f, Form::network)) << t << " " << L << " " << W;
    }
  }
}

// The named cases: an empty row, a negative threshold, L > W, a short tail.
TEST(Fp16ScoreFilter, TheEdgeCases) {
  FilterOut got;
  {
    // No passing score: count 0, the cleared row stays zero.
    Filter f;
    // (A NaN with the sign bit set fails; one with it clear would pass.)
    f.L = 4, f.W = 4, f.t = 0.5f, f.scores = {0x3400, 0x0000, 0xBC00, 0xFE00};
    // The scores are 0.25, 0, -1 and a negative NaN, so none exceeds 0.5 in either form.
    for (Form form : {Form::scatter, Form::network}) {
      ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, form, &got)), 0);
      EXPECT_EQ(got.counts, std::vector<int32_t>{0});
      EXPECT_EQ(got.keys, std::vector<int32_t>(4, 0));
    }
  }
  {
    // Threshold -0.5: the threshold out is 0, keys carry s + 0.5.
    Filter f;
    f.L = 3, f.W = 4, f.t = -0.5f, f.scores = {0x3C00, 0xB400, 0xBC00};  // 1, -0.25, -1
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::scatter, &got)), 0);
    EXPECT_EQ(got.thr, 0);
    // The third score becomes -1 + 0.5 = -0.5, whose sign bit is set, so it fails against 0 and
    // leaves no key.
    EXPECT_EQ(got.keys, (std::vector<int32_t>{0x3E00, (1 << 16) | 0x3400, 0, 0}));  // 1.5, 0.25
    EXPECT_EQ(got.counts, std::vector<int32_t>{2});
    // The network: the odd index first.
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::network, &got)), 0);
    EXPECT_EQ(got.thr, 0);
    EXPECT_EQ(got.keys, (std::vector<int32_t>{(1 << 16) | 0x3400, 0x3E00, 0, 0}));
    EXPECT_EQ(got.counts, std::vector<int32_t>{2});
  }
  {
    // L > W: the count reports all, only W keys are written.
    Filter f;
    f.L = 10, f.W = 4, f.t = 0.0f, f.scores = std::vector<uint16_t>(10, 0x3C00);
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::scatter, &got)), 0);
    EXPECT_EQ(got.counts, std::vector<int32_t>{10});
    EXPECT_EQ(got.keys, (std::vector<int32_t>{0x3C00, 0x13C00, 0x23C00, 0x33C00}));
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::network, &got)), 0);
    EXPECT_EQ(got.counts, std::vector<int32_t>{10});
    // The odd indices come first as 9, 7, 5, 3, 1. Four slots take 9 to 3, so index 1 and all the
    // even indices are dropped.
    EXPECT_EQ(got.keys, (std::vector<int32_t>{0x93C00, 0x73C00, 0x53C00, 0x33C00}));
  }
  {
    // NaNs with a clear sign pass, as +inf does; NaNs with the sign set,
    // -0 and negative scores fail; -0 as the threshold is +0.
    Filter f;
    f.L = 6, f.W = 6, f.t = -0.0f, f.scores = {0x7E00, 0x7C01, 0x7C00, 0x8000, 0xBC00, 0xFE00};
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::scatter, &got)), 0);
    EXPECT_EQ(got.counts, std::vector<int32_t>{3});
    EXPECT_EQ(got.keys, (std::vector<int32_t>{0x7E00, (1 << 16) | 0x7C01, (2 << 16) | 0x7C00, 0, 0, 0}));
    // The sorting network: odd indices high to low, then the even one.
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::network, &got)), 0);
    EXPECT_EQ(got.counts, std::vector<int32_t>{3});
    // Index 1 is the only odd one that passes; the even ones follow as 2, then 0. The +inf at
    // index 2 precedes the NaN at index 0 because of its index, not its value.
    EXPECT_EQ(got.keys, (std::vector<int32_t>{(1 << 16) | 0x7C01, (2 << 16) | 0x7C00, 0x7E00, 0, 0, 0}));
    // At the largest finite threshold (65504) +inf and both NaNs with a
    // clear sign still pass.
    f.t = 65504.0f;
    ASSERT_EQ((run_filter<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(f, Form::scatter, &got)), 0);
    // 65504 is 0x7BFF, and 0x7C00, 0x7C01 and 0x7E00 are all larger as signed integers.
    EXPECT_EQ(got.counts, std::vector<int32_t>{3});
  }
}

// Operands that cannot hold what would be written: 2, nothing written.
TEST(Fp16ScoreFilter, KeysTooSmallAreRefusedUntouched) {
  Tensors ts;
  auto& keys = ts.make<Int32Tensor>({1, 1, 2, 8});  // 16 words for 2 x 10 scores
  auto& counts = ts.make<Int32Tensor>({1, 1, 1, 2});
  auto& marks = ts.make<Int32Tensor>({1, 1, 2, 1});
  auto& thr_out = ts.make<PlainFloat16Tensor>({1, 1, 1, 1});
  auto& scores = ts.make<PlainFloat16Tensor>({1, 1, 2, 10});
  // 40 bytes are the 20 halves, each 0x3C3C, a little above 1. All would pass the zero threshold,
  // so untouched outputs cannot come from a lack of passing scores.
  std::memset(scores.raw_data(), 0x3C, 40);
  auto& thr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memset(thr.raw_data(), 0, 4);
  zp_test::LogCapture log(0);
  EXPECT_EQ((score_filter_impl_fp16<Int32Tensor, PlainFloat16Tensor>(keys, counts, marks, thr_out, scores, thr)), 2);
  EXPECT_TRUE(untouched(keys) && untouched(counts) && untouched(marks) && untouched(thr_out));
  EXPECT_TRUE(log.contains("cannot hold"));
  // A VTCM form whose score rows outnumber the key rows.
  auto& vkeys = ts.make<Int32Tensor_TCM>({1, 1, 1, 40});
  // The 40 key words would hold all 20 scores; it is the single key row against two score rows
  // that must be refused. The counts and marks are reused, which works because the first refusal
  // left them untouched.
  auto& vscores = ts.make<PlainFloat16Tensor_TCM>({1, 1, 2, 10});
  std::memset(vscores.raw_data(), 0x3C, 40);
  EXPECT_EQ((score_filter_impl_fp16<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(vkeys, counts, marks, thr_out, vscores,
                                                                             thr)),
            2);
  EXPECT_TRUE(untouched(vkeys) && untouched(counts));
}

// ---- nms_fp16_one_batch_cls ----

struct Sorted {
  // Scores are in rank order while boxes are not: rank k has scores[k] and the box at idx[k]. The
  // number of boxes sets N, and scores and idx must have as many entries.
  std::vector<float> boxes;  // N x 4
  std::vector<uint16_t> scores;
  std::vector<int32_t> idx;
  float iou = 0.5f, thr = 0.1f;
  int32_t m = 5;
};

// Greedy suppression: walks the ranks from the best score, keeps a box unless one already kept
// overlaps it too much, and stops at m boxes. Returns 3 * m words and sets the count of kept
// boxes. The indices must be valid, as they are not checked here.
std::vector<int32_t> nms_model(Sorted const& s, int32_t* count) {
  const uint32_t N = uint32_t(s.boxes.size() / 4);
  const uint32_t m = s.m > 0 ? uint32_t(s.m) : 0;
  std::vector<int32_t> picked;
  for (uint32_t k = 0; k < N && picked.size() < m; ++k) {
    // Stopping here relies on the scores being sorted from high to low. A score equal to the
    // threshold stays in, and a NaN compares false, so it is treated as a candidate.
    if (value16(s.scores[k]) < s.thr) break;
    const int32_t i = s.idx[k];
    bool sup = false;
    for (size_t j = picked.size(); j-- > 0 && !sup;) {
      float const* a = &s.boxes[4 * i];
      float const* b = &s.boxes[4 * picked[j]];
      // Taking the minimum and maximum of each coordinate pair lets a box be given by either pair
      // of opposite corners.
      const float ilo0 = std::max(std::min(a[0], a[2]), std::min(b[0], b[2]));
      const float ihi0 = std::min(std::max(a[0], a[2]), std::max(b[0], b[2]));
      const float ilo1 = std::max(std::min(a[1], a[3]), std::min(b[1], b[3]));
      const float ihi1 = std::min(std::max(a[1], a[3]), std::max(b[1], b[3]));
      const float aa = (std::max(a[0], a[2]) - std::min(a[0], a[2])) * (std::max(a[1], a[3]) - std::min(a[1], a[3]));
      const float ab = (std::max(b[0], b[2]) - std::min(b[0], b[2])) * (std::max(b[1], b[3]) - std::min(b[1], b[3]));
      // Boxes that merely touch, and boxes without area, never suppress anything.
      if (ilo0 >= ihi0 || ilo1 >= ihi1 || aa <= 0 || ab <= 0) continue;
      const float inter = (ihi0 - ilo0) * (ihi1 - ilo1);
      const float uni = (aa + ab) - inter;
      const float lim = s.iou * uni;
      // Comparing with iou * union avoids a division, and an overlap exactly at the limit is kept.
      // For boxes 0 and 1 of three_kept, inter is 81, the union 100 + 81 - 81 = 100 and the limit
      // 50, so box 1 is dropped.
      sup = inter > lim;
    }
    if (!sup) picked.push_back(i);
  }
  std::vector<int32_t> rows(3 * m, 0);
  // Each row is 0, 0, box index. Rows after the last kept box repeat it: kept 0, 2, 4 with m = 5
  // gives 0, 2, 4, 4, 4. With nothing kept, all rows are zero.
  for (uint32_t r = 0; r < m; ++r) rows[3 * r + 2] = picked.empty() ? 0 : picked[std::min<size_t>(r, picked.size() - 1)];
  *count = int32_t(picked.size());
  return rows;
}

// The row count of the selected output is separate from s.m, so a test can offer too few or too
// many rows. Outputs are read back even after a refusal, and clean, when given, reports whether
// both stayed unwritten.
GraphStatus run_sorted(Sorted const& s, uint32_t rows, std::vector<int32_t>* sel, int32_t* count,
                       bool* clean = nullptr) {
  Tensors ts;
  const uint32_t N = uint32_t(s.boxes.size() / 4);
  auto& selected = ts.make<Int32Tensor>({1, 1, rows, 3});
  auto& cnt = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& boxes = ts.make<PlainFloatTensor>({1, 1, N, 4});
  std::memcpy(boxes.raw_data(), s.boxes.data(), s.boxes.size() * 4);
  auto& scores = ts.make<PlainFloat16Tensor>({1, 1, 1, N});
  std::memcpy(scores.raw_data(), s.scores.data(), N * 2);
  auto& idx = ts.make<Int32Tensor>({1, 1, 1, N});
  std::memcpy(idx.raw_data(), s.idx.data(), N * 4);
  auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memcpy(iou.raw_data(), &s.iou, 4);
  auto& thr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::memcpy(thr.raw_data(), &s.thr, 4);
  auto& m = ts.make<Int32Tensor>({1, 1, 1, 1});
  std::memcpy(m.raw_data(), &s.m, 4);
  const GraphStatus st = nms_fp16_one_batch_cls<Int32Tensor>(selected, cnt, boxes, scores, idx, iou, thr, m);
  *sel = words(selected, rows * 3);
  std::memcpy(count, cnt.raw_data(), 4);
  if (clean) *clean = untouched(selected) && untouched(cnt);
  return st;
}

// Boxes 0..5: 1 overlaps 0 heavily, 3 overlaps 2; scores sorted.
Sorted three_kept() {
  Sorted s;
  // Box 4 stands apart from the others and is kept. Box 5 does too, but its score of 0.0078 is
  // below the default threshold of 0.1, so the scan ends before it.
  s.boxes = {0, 0, 10, 10, 1, 1, 10, 10, 20, 20, 30, 30, 21, 21, 30, 30, 40, 0, 50, 10, 60, 60, 61, 61};
  s.scores = {0x3B00, 0x3A00, 0x3900, 0x3800, 0x3400, 0x2000};  // 0.875 .. 0.0078
  s.idx = {0, 1, 2, 3, 4, 5};
  return s;
}

TEST(Fp16SortedNms, ThreeKeptBoxesWithFiveRows) {
  Sorted s = three_kept();
  std::vector<int32_t> sel;
  int32_t count = 0;
  ASSERT_EQ(run_sorted(s, 5, &sel, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(sel, (std::vector<int32_t>{0, 0, 0, 0, 0, 2, 0, 0, 4, 0, 0, 4, 0, 0, 4}));
  int32_t mc = 0;
  EXPECT_EQ(sel, nms_model(s, &mc));
  EXPECT_EQ(mc, 3);
  // A NaN score does not stop the scan; the indices may come in any order.
  s.scores[1] = 0x7E00;
  // Rank 1, now a NaN, is box 3 and falls to box 2 by overlap. The scan goes on, keeps box 0,
  // drops box 1 and keeps box 5 at 0.25; box 4 now has the lowest score and ends it. Kept: 2, 0,
  // 5.
  s.idx = {2, 3, 0, 1, 5, 4};
  ASSERT_EQ(run_sorted(s, 5, &sel, &count), 0);
  EXPECT_EQ(sel, nms_model(s, &mc));
  EXPECT_EQ(count, mc);
  // Random problems against the model.
  std::mt19937 rng(3);
  for (int it = 0; it < 20; ++it) {
    Sorted r;
    const uint32_t N = 30;
    for (uint32_t i = 0; i < N; ++i) {
      const float x = float(rng() % 20), y = float(rng() % 20), w = float(1 + rng() % 8), h = float(1 + rng() % 8);
      r.boxes.insert(r.boxes.end(), {x, y, x + w, y + h});
      r.idx.push_back(int32_t(i));
    }
    std::shuffle(r.idx.begin(), r.idx.end(), rng);
    // Scores fall strictly from 1.0 to about 0.547, all above the 0.3 threshold, so here only m or
    // the end of the list stops the scan.
    for (uint32_t i = 0; i < N; ++i) r.scores.push_back(uint16_t(0x3C00 - i * 0x20));
    r.m = int32_t(rng() % 12), r.thr = 0.3f, r.iou = 0.3f;
    ASSERT_EQ(run_sorted(r, 12, &sel, &count), 0);
    // m runs from 0 to 11 against 12 output rows, so only the first m rows are compared; the rows
    // after them are not checked here.
    EXPECT_EQ(std::vector<int32_t>(sel.begin(), sel.begin() + 3 * r.m), nms_model(r, &mc)) << it;
    EXPECT_EQ(count, mc) << it;
  }
}

TEST(Fp16SortedNms, TheEdgeCasesAndRefusals) {
  std::vector<int32_t> sel;
  int32_t count = 0;
  bool clean = false;
  // A count limit of zero or less is accepted: the count is written as 0 while the selected rows
  // stay as they were.
  for (int32_t m : {0, -3}) {
    Sorted s = three_kept();
    s.m = m;
    ASSERT_EQ(run_sorted(s, 4, &sel, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sel, std::vector<int32_t>(12, kC));  // nothing written
  }
  {
    Sorted s = three_kept();
    // The best score is 0.875, so the first comparison ends the scan. Unlike the case m = 0, the
    // five rows are written, with zeros.
    s.thr = 0.9f;  // below the threshold from the start
    ASSERT_EQ(run_sorted(s, 5, &sel, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sel, std::vector<int32_t>(15, 0));
  }
  {
    // m beyond the selected output's rows.
    Sorted s = three_kept();
    // The default m of 5 does not fit the four rows offered, although only three boxes would be
    // kept: the refusal depends on m, not on the count.
    zp_test::LogCapture log(0);
    EXPECT_EQ(run_sorted(s, 4, &sel, &count, &clean), 2);
    EXPECT_TRUE(clean);
    EXPECT_TRUE(log.contains("do not fit the selected output"));
  }
  {
    // A box index past the boxes.
    Sorted s = three_kept();
    // The bad index sits at rank 2, after box 0 would already have been kept. Both outputs must
    // still be untouched, so no partial result may be left behind.
    s.idx[2] = 6;
    zp_test::LogCapture log(0);
    EXPECT_EQ(run_sorted(s, 5, &sel, &count, &clean), 2);
    EXPECT_TRUE(clean);
    EXPECT_TRUE(log.contains("box index 6"));
    s.idx[2] = -1;
    EXPECT_EQ(run_sorted(s, 5, &sel, &count, &clean), 2);
    EXPECT_TRUE(clean);
  }
}

// ---- Through the exported interface ----

TEST(Fp16ScoreFilterGraphs, EverySignatureRuns) {
  OpRunner runner;
  // With L equal to W even the flat form covers each key word, so the expected bytes hold no
  // unwritten words. The positive threshold means no shift is involved.
  Filter f = random_filter(9, 1, 2, 70, 70, 0.25f);  // keys fully written
  // The last entry differs from the others of its key type: the .non.tcm name with Fi keys runs
  // the sorting network.
  for (auto [sig, form] : {std::pair{"ScoreFilter@fi*3.fe*2.ff", Form::flat},
                           std::pair{"ScoreFilter.non.tcm@fi*3.fe*2.ff", Form::flat},
                           std::pair{"ScoreFilter@Fi.fi*2.fe.Fe.ff", Form::scatter},
                           std::pair{"ScoreFilter.tcm@Fi.fi*2.fe*2.ff", Form::scatter},
                           std::pair{"ScoreFilter.tcm@Fi.fi*2.fe.Fe.ff", Form::scatter},
                           std::pair{"ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff", Form::network}}) {
    // The four outputs come before the inputs in a signature, so tag 0 is that of the keys and tag
    // 4 that of the scores.
    const auto tags = tags_of(sig);
    const FilterOut want = model(f, form);
    const std::vector<OpTensor> in = {halves_t(tags[4], {1, f.B, f.R, f.L}, f.scores),
                                      konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{f.t}))};
    const std::vector<OpTensor> outs = {result(tags[0], {1, f.Bk, f.Rk, f.W}), result("fi", {1, 1, f.B, f.R}),
                                        result("fi", {1, f.Bk, f.Rk, 1}), result("fe", {1, 1, 1, 1})};
    // The last argument picks the output whose bytes are returned: 0 keys, 1 counts, 2 marks, 3
    // threshold. Each output therefore takes its own run.
    const auto k = runner.run(sig, in, outs, 0);
    ASSERT_EQ(k.load, 0) << sig;
    ASSERT_EQ(k.status, 0) << sig;
    EXPECT_EQ(k.elements, bytes_of(want.keys)) << sig;
    EXPECT_EQ(runner.run(sig, in, outs, 2).elements, bytes_of(want.marks)) << sig;
    EXPECT_EQ(runner.run(sig, in, outs, 3).elements, bytes_of(std::vector<uint16_t>{want.thr})) << sig;
    // The flat form leaves the counts unwritten, so there is no defined value to compare.
    if (form != Form::flat) {
      EXPECT_EQ(runner.run(sig, in, outs, 1).elements, bytes_of(want.counts)) << sig;
    }
  }
  Sorted s = three_kept();
  const std::string sig = "nms_fp16_one_batch_cls@fi*2.ff.fe.fi.t*2.fi";
  const std::vector<OpTensor> in = {konst("ff", {1, 1, 6, 4}, bytes_of(s.boxes)), halves_t("fe", {1, 1, 1, 6}, s.scores),
                                    konst("fi", {1, 1, 1, 6}, bytes_of(s.idx)),
                                    konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{s.iou})),
                                    konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{s.thr})),
                                    konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{5}))};
  // Five rows match the m of 5 passed as the last input, and the expected rows are those of the
  // direct call on the same boxes.
  const std::vector<OpTensor> outs = {result("fi", {1, 1, 5, 3}), result("fi", {1, 1, 1, 1})};
  const auto r = runner.run(sig, in, outs, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{0, 0, 0, 0, 0, 2, 0, 0, 4, 0, 0, 4, 0, 0, 4}));
  EXPECT_EQ(runner.run(sig, in, outs, 1).elements, bytes_of(std::vector<int32_t>{3}));
}

}  // namespace
}  // namespace fp16_score_filter_test
}  // namespace ops_int_test
