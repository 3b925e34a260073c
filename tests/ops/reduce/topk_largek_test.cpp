// The large-k top-k steps: each op from its signature in a serialized graph,
// the chain bucket -> merge -> post-process of one graph against the heap
// top-k, and the refusals called directly on tensors with canaries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/reduce/topk.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/reduce/topk_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace topk_largek_test {
namespace {

using namespace topk_test;
using topk_test::out_of;  // hides the same helper of op_operands.h in a unity batch

// Parallel lists: entry i of both describes the i-th result, its 8-bit code and its position as an
// int32_t already decoded from the op's output bytes.
struct Pair2 {
  std::vector<uint8_t> values;
  std::vector<int32_t> positions;
};

// One bucket op over a row: its values and positions.
Pair2 bucket(OpRunner& runner, bool largest, std::vector<uint8_t> const& row, int32_t k, unsigned kout,
             int* status = nullptr) {
  // The tags run over outputs first, then inputs. Here fB is the values out, fi*2 the positions
  // and the scratch, and the closing fB.fi the row and k.
  const std::string sig = largest ? "TopK.bucket@fB.fi*2.fB.fi" : "TopK_smallest.bucket@fB.fi*2.fB.fi";
  const OpTensor in = byte_list("fB", {1, 1, 1, static_cast<uint32_t>(row.size())}, row);
  // The third output is the scratch, 256 words for each of the kout results. Its contents are not
  // compared, but its size matters: for k = 3 the op needs 768 words, and 767 are refused further
  // down.
  const std::vector<OpTensor> outs = {out_of("fB", {1, 1, 1, kout}), out_of("fi", {1, 1, 1, kout}),
                                      out_of("fi", {1, 1, 1, 256 * kout})};
  Pair2 r;
  // One run hands back one output, chosen by the last argument, so the same graph runs twice: 0
  // for the values, 1 for the positions.
  auto a = runner.run(sig, {in, int_scalar(k)}, outs, 0);
  EXPECT_EQ(a.load, 0);
  auto b = runner.run(sig, {in, int_scalar(k)}, outs, 1);
  if (status) *status = a.status;
  // The runs must agree with each other, but a non-zero status does not fail here. It reaches the
  // caller only through the optional status pointer.
  EXPECT_EQ(a.status, b.status);
  r.values = a.elements;
  r.positions = words(b.elements);
  return r;
}

TEST(TopKLargeK, TheBucketExamples) {
  OpRunner runner;
  const std::vector<uint8_t> row = {3, 9, 3, 9, 1};
  Pair2 r = bucket(runner, true, row, 3, 3);
  // Equal values come out with the higher position first in both directions. Largest takes the 9s
  // at 3 and 1, then the 3 at position 2; smallest takes the 1 at 4, then the 3s at 2 and 0.
  EXPECT_EQ(r.values, (std::vector<uint8_t>{9, 9, 3}));
  EXPECT_EQ(r.positions, (std::vector<int32_t>{3, 1, 2}));
  r = bucket(runner, false, row, 3, 3);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{1, 3, 3}));
  EXPECT_EQ(r.positions, (std::vector<int32_t>{4, 2, 0}));
  // More than k equal maxima: the k highest positions, highest first.
  r = bucket(runner, true, {9, 9, 9, 2, 9, 9, 1}, 3, 3);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{9, 9, 9}));
  // The 9s sit at 0, 1, 2, 4 and 5, so the three highest positions skip 3, which holds the 2.
  EXPECT_EQ(r.positions, (std::vector<int32_t>{5, 4, 2}));
}

TEST(TopKLargeK, TheBucketEqualsTheHeapOnRowsFullOfTies) {
  OpRunner runner;
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 rng(31);
  for (unsigned D : {1u, 40u, 300u}) {
    std::vector<uint8_t> row(D);
    // Only four codes can occur: 0, 85, 170 and 255, which include both ends of the 8-bit range.
    // Rows of 40 and 300 elements must therefore hold ties, and the position order gets tested
    // along with the values.
    for (auto& q : row) q = static_cast<uint8_t>((rng() % 4) * 85);
    for (bool largest : {true, false}) {
      // For D = 40 these are 1, 21 and 40. k stays at or below D because the model puts its empty
      // entries before the results, while the bucket op puts its fill entries after them; a short
      // row needs literal expectations instead.
      for (unsigned k : {1u, D / 2 + 1, D}) {
        const Pair2 r = bucket(runner, largest, row, static_cast<int32_t>(k), k);
        // Smallest negates the value but not the position, so ties still go to the higher
        // position. The cast to double comes first, which keeps the key exact.
        const auto chosen = model_row(D, k, [&](int32_t d) { return largest ? double(row[d]) : -double(row[d]); });
        std::vector<uint8_t> want_v;
        std::vector<int32_t> want_p;
        for (auto const& c : chosen) {
          // The position can index the row directly because k <= D leaves no empty entries in the
          // model's list.
          want_v.push_back(row[static_cast<size_t>(c.pos)]);
          want_p.push_back(c.pos);
        }
        EXPECT_EQ(r.values, want_v) << "D " << D << " k " << k << (largest ? " largest" : " smallest");
        EXPECT_EQ(r.positions, want_p) << "D " << D << " k " << k << (largest ? " largest" : " smallest");
      }
    }
  }
}

TEST(TopKLargeK, ABucketOverAShortRowReturnsWithFillEntries) {
  OpRunner runner;
  // Two elements, k = 5: after them the scan finds 256 empty buckets and
  // fills the rest with value 0 (255 for smallest) at position 0.
  Pair2 r = bucket(runner, true, {4, 7}, 5, 5);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{7, 4, 0, 0, 0}));
  EXPECT_EQ(r.positions, (std::vector<int32_t>{1, 0, 0, 0, 0}));
  r = bucket(runner, false, {4, 7}, 5, 5);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{4, 7, 255, 255, 255}));
  // Position 0 is both the real position of the 4 and the fill position, so the positions alone do
  // not tell a fill entry from a result.
  EXPECT_EQ(r.positions, (std::vector<int32_t>{0, 1, 0, 0, 0}));
  // An empty row: only fill entries.
  r = bucket(runner, true, {}, 3, 3);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(r.positions, (std::vector<int32_t>{0, 0, 0}));
}

// Merges four lists, v[l] with p[l], into one. Positions in p[l] count from the start of segment
// l, and the op adds l x S to make them positions of the whole row.
Pair2 merge(OpRunner& runner, bool largest, int32_t S, std::vector<std::vector<uint8_t>> const& v,
            std::vector<std::vector<int32_t>> const& p) {
  // fi*2 spans the border between outputs and inputs here: the positions out, then S. The four
  // fB.fi pairs after it are the lists.
  const std::string sig = largest ? "TopK_merge@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi"
                                  : "TopK_merge_smallest@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi";
  std::vector<OpTensor> ins = {int_scalar(S)};
  for (unsigned l = 0; l < 4; ++l) {
    ins.push_back(byte_list("fB", {1, 1, 1, static_cast<uint32_t>(v[l].size())}, v[l]));
    ins.push_back(int_list("fi", {1, 1, 1, static_cast<uint32_t>(p[l].size())}, p[l]));
  }
  // The result length is taken from list 0. The other lists need at least as many entries, since
  // the op refuses a list shorter than the result.
  const uint32_t N = static_cast<uint32_t>(v[0].size());
  const std::vector<OpTensor> outs = {out_of("fB", {1, 1, 1, N}), out_of("fi", {1, 1, 1, N})};
  auto a = runner.run(sig, ins, outs, 0);
  auto b = runner.run(sig, ins, outs, 1);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  return {a.elements, words(b.elements)};
}

TEST(TopKLargeK, MergeTakesTheHigherListOnEqualHeads) {
  OpRunner runner;
  // Heads 5, 5, 5, 5: list 3's entry, then 2's, 1's and 0's; positions + 10 x list.
  Pair2 r = merge(runner, true, 10, {{5, 1, 0, 0}, {5, 4, 0, 0}, {5, 2, 0, 0}, {5, 0, 0, 0}},
                  {{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 3, 4, 5}, {9, 1, 2, 3}});
  EXPECT_EQ(r.values, (std::vector<uint8_t>{5, 5, 5, 5}));
  // With S = 10: 9 + 30, 0 + 20, 5 + 10 and 1 + 0. Once a list has given its 5, its next head is
  // smaller, so each list gives one entry.
  EXPECT_EQ(r.positions, (std::vector<int32_t>{39, 20, 15, 1}));
  r = merge(runner, true, 10, {{5, 1, 0, 0}, {6, 4, 0, 0}, {5, 2, 0, 0}, {3, 0, 0, 0}},
            {{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 3, 4, 5}, {9, 1, 2, 3}});
  EXPECT_EQ(r.values, (std::vector<uint8_t>{6, 5, 5, 4}));
  // The 6 of list 1 goes first (5 + 10), then the 5s of list 2 (0 + 20) and list 0 (1). The heads
  // are then 1, 4, 2 and 3, so list 1 gives its second entry, 6 + 10.
  EXPECT_EQ(r.positions, (std::vector<int32_t>{15, 20, 1, 16}));
  // Smallest: the least head, the higher list on ties.
  r = merge(runner, false, 100, {{1, 8}, {2, 9}, {1, 3}, {4, 4}}, {{7, 6}, {5, 4}, {3, 2}, {1, 0}});
  EXPECT_EQ(r.values, (std::vector<uint8_t>{1, 1}));
  // Lists 2 and 0 both start with 1. List 2 goes first with 3 + 200, its head becomes 3, and the 1
  // of list 0 at position 7 follows.
  EXPECT_EQ(r.positions, (std::vector<int32_t>{203, 7}));
}

TEST(TopKLargeK, PreProcessReplacesTrailingPadding) {
  OpRunner runner;
  for (std::string tag : {"fi", "Fi"}) {
    const std::string sig = "TopK_preprocess_duplicate@" + tag + "*2";
    auto r = runner.run(sig, {int_list(tag, {1, 1, 1, 4}, {2, 5, -1, -1})}, out_of(tag, {1, 1, 1, 4}));
    EXPECT_EQ(r.status, 0) << sig;
    // Two entries are valid, so the first two stay and the padding after them becomes 0.
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{2, 5, 0, 0})) << sig;
    // Every row by itself; the count of valid entries keeps the row's first n.
    r = runner.run(sig, {int_list(tag, {1, 3, 1, 3}, {-1, -1, -1, 4, 5, 6, -1, 8, 9})}, out_of(tag, {1, 3, 1, 3}));
    // Row 0 has no valid entry and becomes all 0; row 1 has three and is unchanged. Row 2 has two,
    // so its first two entries stay, the leading -1 among them, and the valid 9 is replaced: the
    // op counts valid entries and does not look where they are.
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{0, 0, 0, 4, 5, 6, -1, 8, 0})) << sig;
  }
}

TEST(TopKLargeK, PostProcessTakesZeroResultsFromTheEndOfA) {
  OpRunner runner;
  // One row per tag mix: i is the tag shared by the output, A and R, v the tag of V. fi*2 in the
  // signature stands for the output and A.
  struct Sig {
    std::string sig, i, v;
  } sigs[] = {{"TopK_postprocess@fi*2.fB.fi", "fi", "fB"},
              {"TopK_postprocess@Fi*2.fB.Fi", "Fi", "fB"},
              {"TopK_postprocess@fi*2.FB.fi", "fi", "FB"},
              {"TopK_postprocess@Fi*2.FB.Fi", "Fi", "FB"}};
  for (auto const& s : sigs) {
    const OpTensor R = int_list(s.i, {1, 1, 1, 3}, {11, 12, 13});
    // V = [7, 0, 0], A = [4, 6, -1]: R[0], then 6 and 4.
    auto r = runner.run(s.sig, {int_list(s.i, {1, 1, 1, 3}, {4, 6, -1}), byte_list(s.v, {1, 1, 1, 3}, {7, 0, 0}), R},
                        out_of(s.i, {1, 1, 1, 3}));
    EXPECT_EQ(r.status, 0) << s.sig;
    // A lists the zeros' positions in ascending order, so reading its valid part backwards gives
    // the higher position first, the same tie order as the other steps.
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{11, 6, 4})) << s.sig;
    // V ending in a non-zero value: R unchanged.
    r = runner.run(s.sig, {int_list(s.i, {1, 1, 1, 3}, {4, 6, -1}), byte_list(s.v, {1, 1, 1, 3}, {7, 0, 2}), R},
                   out_of(s.i, {1, 1, 1, 3}));
    // The last value decides. Results are sorted greatest first, so a non-zero last value means
    // there are no zeros to replace; the 0 in the middle of this V is therefore left alone.
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{11, 12, 13})) << s.sig;
  }
}

TEST(TopKLargeK, IndexIndirectionMapsThroughTheTable) {
  OpRunner runner;
  for (std::string tag : {"fi", "Fi"}) {
    // The plain op: one row, flat arrays.
    auto r = runner.run("TopK_indices_indirection@" + tag + "*3",
                        {int_list(tag, {1, 1, 1, 3}, {2, 0, 1}), int_list(tag, {1, 1, 1, 4}, {10, 20, 30, 40})},
                        out_of(tag, {1, 1, 1, 3}));
    EXPECT_EQ(r.status, 0) << tag;
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{30, 10, 20})) << tag;
    // The per-row twin: row r of P through row r of T.
    r = runner.run("TopK_indices_indirection^010@" + tag + "*3",
                   {int_list(tag, {1, 2, 1, 2}, {1, 0, 2, 2}), int_list(tag, {1, 2, 1, 3}, {10, 20, 30, 40, 50, 60})},
                   out_of(tag, {1, 2, 1, 2}));
    EXPECT_EQ(r.status, 0) << tag;
    // Row 0 looks up 1 and 0 in {10, 20, 30}; row 1 looks up 2 twice in {40, 50, 60}. Positions
    // restart at 0 in each row and may repeat.
    EXPECT_EQ(words(r.elements), (std::vector<int32_t>{20, 10, 60, 60})) << tag;
  }
}

// One row of 4S codes through four buckets, the merge and the post-process,
// in one graph; the heap top-k of the whole row is the reference.
void chain_equals_heap(OpRunner& runner, std::vector<uint8_t> const& row, unsigned S, unsigned k, bool largest) {
  const std::string what = std::string(largest ? "largest" : "smallest") + " k " + std::to_string(k);
  // The ops name these inputs by index, so the push order is fixed: 0 to 3 the segments, 4 k, 5 S,
  // 6 A, 7 the identity table. Both directions push all eight, though each reads only one of 6 and
  // 7.
  std::vector<OpTensor> inputs;
  for (unsigned l = 0; l < 4; ++l)
    inputs.push_back(byte_list("fB", {1, 1, 1, S}, std::vector<uint8_t>(row.begin() + l * S, row.begin() + (l + 1) * S)));
  inputs.push_back(int_scalar(static_cast<int32_t>(k)));  // 4
  inputs.push_back(int_scalar(static_cast<int32_t>(S)));  // 5
  // A: the positions of the row's zeros, ascending, padded with -1.
  std::vector<int32_t> zeros;
  for (unsigned d = 0; d < row.size(); ++d)
    if (row[d] == 0) zeros.push_back(static_cast<int32_t>(d));
  // The list is at most row.size() long before this, so at least three -1 entries follow the valid
  // ones, even for a row of zeros.
  zeros.resize(row.size() + 3, -1);
  inputs.push_back(int_list("fi", {1, 1, 1, static_cast<uint32_t>(zeros.size())}, zeros));  // 6
  // Entry d holds d, so the lookup returns the merge's positions unchanged. The table spans the
  // whole row because merged positions do.
  std::vector<int32_t> identity(row.size());
  for (unsigned d = 0; d < row.size(); ++d) identity[d] = static_cast<int32_t>(d);
  inputs.push_back(int_list("fi", {1, 1, 1, static_cast<uint32_t>(row.size())}, identity));  // 7
  std::vector<ChainOp> ops;
  const std::string b = largest ? "TopK.bucket@fB.fi*2.fB.fi" : "TopK_smallest.bucket@fB.fi*2.fB.fi";
  // Op l reads segment l and k. Its positions are local to the segment, which is why the merge
  // needs S.
  for (int l = 0; l < 4; ++l)
    ops.push_back({b, {l, 4}, out_of("fB", {1, 1, 1, k}), {out_of("fi", {1, 1, 1, k}), out_of("fi", {1, 1, 1, 256 * k})}});
  // This is op 4. Plain numbers are graph inputs and output_of counts ops, so 4 is k while
  // output_of(4) is this merge. The buckets' scratch outputs are left unread.
  ops.push_back({largest ? "TopK_merge@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi" : "TopK_merge_smallest@fB.fi*2.fB.fi.fB.fi.fB.fi.fB.fi",
                 {5, output_of(0), output_of(0, 1), output_of(1), output_of(1, 1), output_of(2), output_of(2, 1),
                  output_of(3), output_of(3, 1)},
                 out_of("fB", {1, 1, 1, k}),
                 {out_of("fi", {1, 1, 1, k})}});
  // Largest: the post-process; smallest (whose results end with the largest
  // values): the merge's positions through an identity table.
  if (largest) {
    // The operands are A, the merged values V and the merged positions R, in that order.
    ops.push_back({"TopK_postprocess@fi*2.fB.fi", {6, output_of(4), output_of(4, 1)}, out_of("fi", {1, 1, 1, k})});
  } else {
    ops.push_back({"TopK_indices_indirection@fi*3", {output_of(4, 1), 7}, out_of("fi", {1, 1, 1, k})});
  }

  // The heap reference over the whole row.
  const OpTensor whole = byte_list("fB", {1, 1, 1, static_cast<uint32_t>(row.size())}, row);
  const std::string h = largest ? "TopK@fB.fi.fB.fi" : "TopK_smallest@fB.fi.fB.fi";
  const std::vector<OpTensor> houts = {out_of("fB", {1, 1, 1, k}), out_of("fi", {1, 1, 1, k})};
  // The heap op also takes one run per output: hv holds the values, hp the positions.
  const auto hv = runner.run(h, {whole, int_scalar(static_cast<int32_t>(k))}, houts, 0);
  const auto hp = runner.run(h, {whole, int_scalar(static_cast<int32_t>(k))}, houts, 1);
  ASSERT_EQ(hv.status, 0);

  // The last argument picks op 4, so the merge is checked before the step that follows it. Without
  // it the result is that of the final op, the positions.
  auto merged = runner.run_chain(inputs, ops, 4);
  ASSERT_EQ(merged.load, 0) << what;
  EXPECT_EQ(merged.status, 0) << what;
  EXPECT_EQ(merged.elements, hv.elements) << what << ": merged values";
  auto post = runner.run_chain(inputs, ops);
  EXPECT_EQ(post.status, 0) << what;
  EXPECT_EQ(words(post.elements), words(hp.elements)) << what << ": positions";
}

TEST(TopKLargeK, BucketMergeAndPostProcessEqualTheHeapOnARowOfFourSegments) {
  OpRunner runner;
  std::mt19937 rng(77);
  const unsigned S = 24;
  std::vector<uint8_t> dense(4 * S), sparse(4 * S, 0);
  // With 96 elements and four codes, some code occurs at least 24 times. Higher segments hold
  // higher row positions, so the merge's preference for the higher list on ties is what makes its
  // order match the heap's.
  for (auto& q : dense) q = static_cast<uint8_t>(rng() % 4);
  // Fewer non-zero elements than k: the zero-valued results come from A.
  for (unsigned d : {3u, 30u, 31u, 60u, 95u}) sparse[d] = static_cast<uint8_t>(1 + d % 3);
  // 24 equals S, the largest k that each bucket can still fill from its own segment.
  for (unsigned k : {1u, 7u, 20u, 24u}) {
    chain_equals_heap(runner, dense, S, k, true);
    chain_equals_heap(runner, dense, S, k, false);
    // Sparse values are 3 at 95, 2 at 31, and 1 at 60, 30 and 3. For k = 7 those five come first,
    // then the zeros at 94 and 93 from the end of A. Only the largest chain has the post-process,
    // so the sparse row runs in that direction alone.
    chain_equals_heap(runner, sparse, S, k, true);
  }
}

// ---- refusals, called directly ----

using U8 = QuantUint8Tensor;
using I32 = Int32Tensor;

// The tensor belongs to ts, which must outlive the reference. The copy length comes from v, so v
// must hold exactly as many elements as dims describes.
I32& ints(Tensors& ts, std::vector<uint32_t> dims, std::vector<int32_t> v) {
  I32& t = ts.make<I32>(dims);
  std::memcpy(t.raw_data(), v.data(), v.size() * 4);
  return t;
}
U8& bytes(Tensors& ts, std::vector<uint32_t> dims, std::vector<uint8_t> v) {
  U8& t = ts.make<U8>(dims);
  std::memcpy(t.raw_data(), v.data(), v.size());
  return t;
}

TEST(TopKLargeK, BadBucketOperandsAreRefusedUntouched) {
  Tensors ts;
  U8& in = bytes(ts, {1, 1, 1, 6}, {1, 2, 3, 4, 5, 6});
  // Each case breaks one condition: k zero, k negative, values too short for k = 3, positions too
  // short, and a scratch one word below 256 x 3.
  struct Case {
    int32_t k;
    unsigned vk, pk, scratch;
  } cases[] = {{0, 3, 3, 768}, {-4, 3, 3, 768}, {3, 2, 3, 768}, {3, 3, 2, 768}, {3, 3, 3, 767}};
  for (auto const& c : cases) {
    // A new set for each case, so the canaries checked below belong to this call alone.
    Tensors o;
    U8& v = o.make<U8>({1, 1, 1, c.vk});
    I32& p = o.make<I32>({1, 1, 1, c.pk});
    I32& s = o.make<I32>({1, 1, 1, c.scratch});
    I32& k = ints(o, {1, 1, 1, 1}, {c.k});
    // The inner parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((topk_bucket_impl<true, U8, I32, I32>(v, p, s, in, k)), -1) << c.k << " " << c.vk << " " << c.pk;
    EXPECT_TRUE(untouched(v));
    EXPECT_TRUE(untouched(p));
    // The scratch must be intact too, so the op has to check its operands before it starts sorting
    // into buckets.
    EXPECT_TRUE(untouched(s));
  }
}

TEST(TopKLargeK, ShortListsAShortAAndPositionsOutsideTheTableAreRefusedUntouched) {
  Tensors ts;
  // It has to exist before the calls below, since the test later searches the messages they log.
  zp_test::LogCapture cap(0);
  // Merge: list 2 holds 2 of the 3 results.
  {
    U8& v = ts.make<U8>({1, 1, 1, 3});
    I32& p = ts.make<I32>({1, 1, 1, 3});
    I32& S = ints(ts, {1, 1, 1, 1}, {3});
    U8& full = bytes(ts, {1, 1, 1, 3}, {1, 2, 3});
    U8& shorter = bytes(ts, {1, 1, 1, 2}, {1, 2});
    I32& pos = ints(ts, {1, 1, 1, 3}, {0, 1, 2});
    // The arguments are the outputs, S, then values and positions of lists 0 to 3. Only the values
    // of list 2 are short; the other lists could supply three results, but the op refuses all the
    // same.
    EXPECT_EQ((topk_merge_impl<true, U8, I32, I32, I32>(v, p, S, full, pos, full, pos, shorter, pos, full, pos)), -1);
    EXPECT_TRUE(untouched(v));
    EXPECT_TRUE(untouched(p));
  }
  // Post-process: two zero-valued results, one valid entry in A.
  {
    I32& out = ts.make<I32>({1, 1, 1, 3});
    I32& A = ints(ts, {1, 1, 1, 3}, {4, -1, -1});
    U8& V = bytes(ts, {1, 1, 1, 3}, {7, 0, 0});
    I32& R = ints(ts, {1, 1, 1, 3}, {1, 2, 3});
    EXPECT_EQ((topk_largek_postprocess<I32, U8>(out, A, V, R)), -1);
    EXPECT_TRUE(cap.contains("2 zero-valued results but A holds 1 valid positions"));
    EXPECT_TRUE(untouched(out));
    // All of A invalid, V all zero.
    I32& none = ints(ts, {1, 1, 1, 2}, {-1, -1});
    U8& zeros = bytes(ts, {1, 1, 1, 3}, {0, 0, 0});
    // Here three zero results meet no valid entry. The output from the refusal above is reused,
    // which works because that call left its canaries in place.
    EXPECT_EQ((topk_largek_postprocess<I32, U8>(out, none, zeros, R)), -1);
    EXPECT_TRUE(untouched(out));
  }
  // Indirection: a position past the table's row, or negative.
  for (int32_t bad : {4, -1, INT32_MIN}) {
    I32& out = ts.make<I32>({1, 1, 1, 3});
    // The bad position sits between valid ones. An op that wrote as it checked would already have
    // stored 10 for the first, so an untouched output shows that the positions are checked before
    // writing.
    I32& P = ints(ts, {1, 1, 1, 3}, {0, bad, 1});
    I32& T = ints(ts, {1, 1, 1, 4}, {10, 20, 30, 40});
    EXPECT_EQ((indices_indirection<I32, 0>(out, P, T)), -1) << bad;
    EXPECT_TRUE(untouched(out)) << bad;
    // Per row: the row of T has 2 entries.
    I32& out2 = ts.make<I32>({1, 2, 1, 2});
    // A row of T has 2 entries, so the first position past it is 2 and replaces the 4. The bad
    // entry is the last of row 1, which makes row 0 valid throughout.
    I32& P2 = ints(ts, {1, 2, 1, 2}, {0, 1, 1, bad == 4 ? 2 : bad});
    I32& T2 = ints(ts, {1, 2, 1, 2}, {1, 2, 3, 4});
    EXPECT_EQ((indices_indirection<I32, 1>(out2, P2, T2)), -1) << bad;
    EXPECT_TRUE(untouched(out2)) << bad;
  }
  // Checked once after the loop, so it shows that at least one of the refusals logged this reason,
  // not that each did.
  EXPECT_TRUE(cap.contains("outside the table's row"));
}

}  // namespace
}  // namespace topk_largek_test
}  // namespace ops_int_test
