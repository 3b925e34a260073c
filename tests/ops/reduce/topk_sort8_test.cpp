// The 8-bit vector top-k families from their signatures through the
// exported interface, against the sort model of the heap top-k
// (topk_models.h): the best R of every row in the heap's order, then fill
// results (at position 0, Top32_smallest's at D - 16,777,215); the crouton top-1 (its kernel) with padded
// tensors; the refusals called directly.
#include "ops/reduce/topk_sort8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/op_tensors.h"
#include "tests/ops/reduce/topk_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace topk_sort8_test {
namespace {

using namespace topk_test;
using topk_test::out_of;  // hides the same helper of op_operands.h in a unity batch

// Input tensor of raw 8-bit codes. The padding holds 0xFF, the greatest code: a kernel that read
// lanes past the elements would choose it for largest, and it would also win a tie against a real
// 255, since equal values go to the higher position. Crouton inputs are made constants, plain ones
// are not.
OpTensor codes(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> v, std::vector<uint32_t> pad = {}) {
  OpTensor t = byte_list(std::move(tag), std::move(dims), std::move(v));
  t.constant = is_crouton(t.tag);
  t.pad = std::move(pad);
  t.pad_fill = 0xFF;
  return t;
}

using Result8 = TopKResult<uint8_t>;

Result8 run8(OpRunner& runner, std::string const& sig, std::vector<OpTensor> const& ins, std::vector<OpTensor> const& outs) {
  return run_values_and_index<uint8_t>(runner, sig, ins, outs);
}

// Every row: the best min(R, D) in the heap's order, then fill results at
// `fill_at`.
void expected8(unsigned rows, unsigned D, std::vector<uint8_t> const& v, unsigned R, bool largest,
               std::vector<uint8_t>* values, std::vector<int32_t>* index, int32_t fill_at = 0) {
  // Appends row after row to both lists, so the result lines up with outputs whose last dim is R.
  // The caller passes empty vectors; nothing is cleared here.
  for (unsigned r = 0; r < rows; ++r) {
    // The model ranks the greatest key first, so smallest negates the code. The subtraction is
    // done in int, so nothing wraps: codes 0 and 255 become 0 and -255, and 0 ranks first. The
    // count is capped at D because beyond it the model returns empty entries, which the heap forms
    // put ahead of the row, while these families put their fills after it.
    auto chosen = model_row(D, std::min(R, D), [&](int32_t d) { return largest ? v[r * D + d] : -v[r * D + d]; });
    for (auto const& c : chosen) {
      values->push_back(v[r * D + static_cast<unsigned>(c.pos)]);
      index->push_back(c.pos);
    }
    // Runs only when R exceeds D. With D 3 and R 5 the row gives three results and this loop two
    // fills. The fill value is the worst code for the direction, so the values stay in order.
    for (unsigned j = std::min(R, D); j < R; ++j) {
      values->push_back(largest ? 0 : 255);
      index->push_back(fill_at);
    }
  }
}

std::vector<uint8_t> tied8(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  // The four levels are 0, 85, 170 and 255. Few levels make ties frequent, so the position order
  // is tested as much as the values, and both extremes occur, so real elements can equal the fill
  // values 0 and 255. The fixed seed makes a failing row reproducible.
  for (auto& q : v) q = static_cast<uint8_t>((rng() % 4) * 85);
  return v;
}

// One signature with the row lengths and k values to cross. The tag serves both the input and the
// values output, so families that mix the two types are left to the derived-signature test further
// down.
struct Family {
  std::string sig, tag;
  bool largest;
  std::vector<unsigned> Ds, ks;
  // Results per row: 0 for k, 1 for the D of a short row, 2 for min(k, D).
  int results;
};

// Number of entries per row the family writes, which the test also uses as the last dim of the
// outputs. For k 100: rule 0 gives 100 even over 31 elements, with 69 fills; rule 1 gives 31 over
// 31, 200 over 200, and 100 from 256 elements on; rule 2 gives 100 over 200. Rules 1 and 2 never
// exceed the row here, so they produce no fills.
unsigned results_of(Family const& f, unsigned D, unsigned k) {
  if (f.results == 0) return k;
  if (f.results == 1) return D >= 256 ? k : D;
  return std::min(k, D);
}

TEST(TopKSort8, EveryFamilyEqualsTheHeapOrderOnRowsFullOfTies) {
  OpRunner runner;
  const std::vector<unsigned> one = {1};
  // The row lengths around each lane and chunk boundary, within each
  // family's limits.
  const std::vector<unsigned> longD = {1, 31, 32, 33, 127, 128, 129, 255, 256, 257, 600, 65536};
  // 128 is the longest row these forms take; the refusal test below expects -1 for 129.
  const std::vector<unsigned> n128D = {1, 31, 32, 33, 64, 127, 128};
  // Both ends of the accepted range: the refusal test expects -1 for 128 and for 257.
  const std::vector<unsigned> n256D = {129, 200, 255, 256};
  const std::vector<Family> fams = {
      {"Top1@fB.fi.fB.fi", "fB", true, longD, one, 0},
      {"Top1@FB.fi.FB.fi", "FB", true, {1, 33, 300}, one, 0},
      {"Top1_smallest@fB.fi.fB.fi", "fB", false, longD, one, 0},
      {"Top32@fB.fi.fB.fi", "fB", true, longD, {32, 5}, 0},
      {"Top32@FB.fi.FB.fi", "FB", true, {1, 31, 33, 100}, {32}, 0},
      {"Top32_smallest@fB.fi.fB.fi", "fB", false, longD, {32, 5}, 0},
      {"Top256@fB.fi.fB.fi", "fB", true, longD, {1, 3, 100, 256}, 1},
      {"Top256.tcm@FB.fi.FB.fi", "FB", true, {200, 300}, {100}, 1},
      {"Top256_smallest@fB.fi.fB.fi", "fB", false, longD, {1, 3, 100, 256}, 1},
      {"Top256_N128@fB.fi.fB.fi", "fB", true, n128D, {1, 3, 64, 100, 128}, 0},
      {"Top256_N128.tcm@FB.fi.FB.fi", "FB", true, {100}, {64}, 0},
      {"Top256_N128_smallest@fB.fi.fB.fi", "fB", false, n128D, {1, 3, 64, 100, 128}, 0},
      {"Top256_N256@fB.fi.fB.fi", "fB", true, n256D, {1, 3, 100, 256}, 1},
      {"Top256_N256.tcm@FB.fi.FB.fi", "FB", true, {129, 256}, {100}, 1},
      {"Top256_N256_smallest@fB.fi.fB.fi", "fB", false, n256D, {1, 3, 100, 256}, 1},
      {"Top256_N256^010@fB.fi.fB.fi", "fB", true, n256D, {1, 3, 100, 256}, 2},
      {"Top256_N256.tcm^010@FB.fi.FB.fi", "FB", true, {200}, {50}, 2},
      {"Top256_N256_smallest^010@fB.fi.fB.fi", "fB", false, {129, 200, 256}, {1, 3, 100, 256}, 2},
  };
  // The seed advances with each family and row length but not with k, so the runs over one D
  // differ in k alone and their results can be compared when one fails.
  uint32_t seed = 7;
  for (auto const& f : fams) {
    for (unsigned D : f.Ds) {
      // Six rows, or one of the longest.
      const unsigned W = D > 1000 ? 1 : 3, H = D > 1000 ? 1 : 2;
      // With several rows a wrong stride between rows shows up, in the input (D) as well as in the
      // outputs (R). The 65,536-element case keeps one row, which limits the sorting the model has
      // to do.
      const std::vector<uint32_t> dims = {1, H, W, D};
      const auto v = tied8(H * W * D, seed++);
      for (unsigned k : f.ks) {
        const unsigned R = results_of(f, D, k);
        // Top32 writes as many as its outputs' last dim; the rest hold R.
        const std::vector<OpTensor> outs = {out_of(f.tag, {1, H, W, R}), out_of("fi", {1, H, W, R})};
        const Result8 r = run8(runner, f.sig, {codes(f.tag, dims, v), int_scalar(int32_t(k))}, outs);
        std::vector<uint8_t> wv;
        std::vector<int32_t> wi;
        // Top32's smallest fill key 0xFFFFFFFF turns back to D - 16,777,215.
        const bool top32_smallest = f.sig.rfind("Top32_smallest", 0) == 0;
        // The fill key 0xFFFFFFFF splits into code 255 in the top 8 bits and 16,777,215 in the low
        // 24, and a position is D minus the low bits. For D 1 and k 5 the four fills are therefore
        // 255 at -16,777,214. When D is at least R there are no fills and this argument has no
        // effect.
        expected8(H * W, D, v, R, f.largest, &wv, &wi, top32_smallest ? int32_t(D) - 16777215 : 0);
        const std::string what = f.sig + " D " + std::to_string(D) + " k " + std::to_string(k);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.values, wv) << what;
        EXPECT_EQ(r.index, wi) << what;
      }
    }
  }
}

// Rows of no elements keep the neutral key, turned back like any other key:
// value 0 at position 0 for largest; for smallest value 255 (0x7FFFFFFF >> 23)
// at D minus the low 23 bits, 0 - 8,388,607, as the fill of Top32_smallest is.
TEST(TopKSort8, TopOneOverEmptyRowsTurnsTheNeutralKeyBack) {
  OpRunner runner;
  const std::vector<OpTensor> two = {out_of("fB", {1, 2, 1, 1}), out_of("fi", {1, 2, 1, 1})};
  // The last dim is 0 but there are still two rows, so both outputs must receive two entries
  // although no element is ever read.
  Result8 r = run8(runner, "Top1@fB.fi.fB.fi", {codes("fB", {1, 2, 1, 0}, {}), int_scalar(1)}, two);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(r.index, (std::vector<int32_t>{0, 0}));
  r = run8(runner, "Top1_smallest@fB.fi.fB.fi", {codes("fB", {1, 2, 1, 0}, {}), int_scalar(1)}, two);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{255, 255}));
  // The position differs from the Top32_smallest fill because this neutral key keeps 23 low bits
  // rather than 24: 0x7FFFFFFF leaves 8,388,607 there, and D is 0.
  EXPECT_EQ(r.index, (std::vector<int32_t>{-8388607, -8388607}));
}

TEST(TopKSort8, TheWorkedExamples) {
  OpRunner runner;
  const std::vector<OpTensor> one = {out_of("fB", {1, 1, 1, 1}), out_of("fi", {1, 1, 1, 1})};
  // The 9 stands at positions 1 and 2, and the higher position wins the tie. The smallest case
  // below does the same with the 2 at positions 1 and 3, so ties do not turn round with the
  // direction.
  Result8 r = run8(runner, "Top1@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 4}, {4, 9, 9, 2}), int_scalar(1)}, one);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{9}));
  EXPECT_EQ(r.index, (std::vector<int32_t>{2}));
  r = run8(runner, "Top1_smallest@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 4}, {4, 2, 9, 2}), int_scalar(1)}, one);
  EXPECT_EQ(r.values, (std::vector<uint8_t>{2}));
  EXPECT_EQ(r.index, (std::vector<int32_t>{3}));
  // Top32 smallest over 3 elements: the surplus is 255 at position
  // D - 16,777,215 = -16,777,212 (the fill key turned back).
  r = run8(runner, "Top32_smallest@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 3}, {8, 1, 8}), int_scalar(32)},
           {out_of("fB", {1, 1, 1, 32}), out_of("fi", {1, 1, 1, 32})});
  std::vector<uint8_t> v(32, 255);
  std::vector<int32_t> p(32, -16777212);
  // The 1 at position 1 comes first, then the two 8s with position 2 ahead of 0. The other 29
  // entries keep the fill set above.
  v[0] = 1, v[1] = 8, v[2] = 8, p[0] = 1, p[1] = 2, p[2] = 0;
  EXPECT_EQ(r.values, v);
  EXPECT_EQ(r.index, p);
  // Top256_N256 over 200 with outputs of 50: min(k, D) where they cannot hold D.
  const auto row = tied8(200, 3);
  // By the rule for short rows this form would write 200 entries. Outputs of 50 cannot take them,
  // yet the call succeeds with the best 50 instead of being refused.
  r = run8(runner, "Top256_N256@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 200}, row), int_scalar(50)},
           {out_of("fB", {1, 1, 1, 50}), out_of("fi", {1, 1, 1, 50})});
  std::vector<uint8_t> wv;
  std::vector<int32_t> wi;
  expected8(1, 200, row, 50, true, &wv, &wi);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, wv);
  EXPECT_EQ(r.index, wi);
  // Top256 over 200 with outputs of 50 likewise.
  r = run8(runner, "Top256@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 200}, row), int_scalar(50)},
           {out_of("fB", {1, 1, 1, 50}), out_of("fi", {1, 1, 1, 50})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, wv);
  EXPECT_EQ(r.index, wi);
  // Top256 over 65,536: k results, positions up to 65,535.
  std::vector<uint8_t> big(65536, 7);
  // The two 9s come out as 65535 then 40000, and the third place goes to the highest position left
  // among the 7s, 65534. These positions do not fit a signed 16-bit number, so a sign extension on
  // the way to the 32-bit output would make them negative.
  big[65535] = 9;
  big[40000] = 9;
  r = run8(runner, "Top256@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 65536}, big), int_scalar(3)},
           {out_of("fB", {1, 1, 1, 3}), out_of("fi", {1, 1, 1, 3})});
  EXPECT_EQ(r.values, (std::vector<uint8_t>{9, 9, 7}));
  EXPECT_EQ(r.index, (std::vector<int32_t>{65535, 40000, 65534}));
}

TEST(TopKSort8, TheCroutonTopOneEqualsTheModelWithPaddedTensors) {
  OpRunner runner;
  // The shapes in turn: extents that spill past one block of 8 rows, 8 columns and 32 channels;
  // one block filled exactly; a depth of 1, where position 0 is the sole answer; and padded
  // starts. In the last, 6 columns starting at 5 reach column 10 and so cross into a second block,
  // while 20 channels starting at 4 end at lane 23, still inside the 32.
  struct Case {
    std::vector<uint32_t> dims, pad;
  } cases[] = {{{2, 9, 11, 7}, {}}, {{1, 8, 8, 32}, {}}, {{2, 5, 6, 1}, {}}, {{1, 5, 6, 20}, {0, 3, 5, 4}}};
  uint32_t seed = 11;
  for (auto const& c : cases) {
    const unsigned B = c.dims[0], H = c.dims[1], W = c.dims[2], D = c.dims[3];
    const auto v = tied8(B * H * W * D, seed++);
    for (bool largest : {true, false}) {
      for (std::string t : {"c", "C"}) {
        const std::string sig = std::string(largest ? "Top1_dLE32.crt" : "Top1_small_dLE32.crt") +
                                (t == "c" ? "@fB.fi.cB" : ".tcm@FB.fi.CB");
        const std::string ft = t == "c" ? "fB" : "FB";
        // These signatures take no k input: the result is one entry per row, hence the last dim of
        // 1. The padding applies to the input alone; the outputs are plain.
        const Result8 r = run8(runner, sig, {codes(t + "B", c.dims, v, c.pad)},
                               {out_of(ft, {B, H, W, 1}), out_of("fi", {B, H, W, 1})});
        std::vector<uint8_t> wv;
        std::vector<int32_t> wi;
        // The elements are listed without padding, so the model sees B * H * W plain rows and its
        // positions count from the first real channel, not from the start of the block.
        expected8(B * H * W, D, v, 1, largest, &wv, &wi);
        EXPECT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.values, wv) << sig << " D " << D << (c.pad.empty() ? "" : " with pads");
        EXPECT_EQ(r.index, wi) << sig << " D " << D << (c.pad.empty() ? "" : " with pads");
      }
    }
  }
}

TEST(TopKSort8, AllEqualRowsGivePositionsInDescendingOrder) {
  OpRunner runner;
  for (std::string word : {"Top256", "Top256_smallest", "Top32", "Top32_smallest", "Top256_N256", "Top256_N256_smallest",
                           "Top256_N256^010", "Top256_N256_smallest^010", "Top256_N128", "Top256_N128_smallest",
                           "Top1", "Top1_smallest"}) {
    // With equal values the position alone decides. 200 lies inside the limits of the other
    // families, but the N128 forms stop at 128 and get 100. R is at most D throughout, so no fills
    // enter the expected list.
    const unsigned D = word.find("N128") != std::string::npos ? 100 : 200;
    // For the Top256 and N256 names k equals D, which makes the rule for short rows and the min(k,
    // D) rule agree, so one expectation serves both.
    const unsigned R = word.rfind("Top32", 0) == 0           ? 32
                       : word.rfind("Top1", 0) == 0           ? 1
                       : word.find("N128") != std::string::npos ? 64
                                                               : D;
    const Result8 r = run8(runner, word + "@fB.fi.fB.fi",
                           {codes("fB", {1, 1, 1, D}, std::vector<uint8_t>(D, 42)), int_scalar(int32_t(R))},
                           {out_of("fB", {1, 1, 1, R}), out_of("fi", {1, 1, 1, R})});
    std::vector<int32_t> want(R);
    // Counts down from the last element: 199, 198 and so on for 200 elements, and just 199 for the
    // top-1 forms.
    for (unsigned j = 0; j < R; ++j) want[j] = static_cast<int32_t>(D - 1 - j);
    EXPECT_EQ(r.index, want) << word;
  }
}

TEST(TopKSort8, TopThirtyTwoLogsItsShapesAboveLevelTen) {
  OpRunner runner;
  zp_test::LogCapture cap(11);
  run8(runner, "Top32@fB.fi.fB.fi", {codes("fB", {1, 2, 3, 40}, tied8(240, 1)), int_scalar(32)},
       {out_of("fB", {1, 2, 3, 32}), out_of("fi", {1, 2, 3, 32})});
  // The batch dim is left out of the line: {1,2,3,40} is printed as [2,3,40]. The match includes
  // the "topk:286:" prefix and the line end, so a change to any part of that text fails here.
  EXPECT_TRUE(cap.contains("topk:286:HWD : [2,3,40] -> [2,3,32]\n"));
}

// The kernel by itself on one batch of a crouton whose blocks pad the
// extents (7 of 32 channels, 11 of 16 columns, 9 of 16 rows): every (h, w)
// against a scalar search, both directions, lanes past D never chosen.
TEST(TopKSort8, TheCroutonKernelAgainstAScalarSearch) {
  // HB and WB are the extents divided by 8 and rounded up: 9 rows and 11 columns need 2 by 2
  // blocks. A block holds 8 * 8 * 32 = 2048 codes, and those not overwritten below stay 0xFF, the
  // code a largest search would pick if lanes 7 to 31 were not masked out.
  const uint32_t H = 9, W = 11, D = 7, HB = 2, WB = 2;
  std::vector<std::vector<uint8_t>> blocks(HB * WB, std::vector<uint8_t>(2048, 0xFF));
  std::vector<uint8_t*> table;
  // The table points into the vectors' own storage, so the blocks must not be resized or destroyed
  // before the last kernel call. Filling them in place below is fine.
  for (auto& b : blocks) table.push_back(b.data());
  std::mt19937 rng(5);
  std::vector<uint8_t> v(H * W * D);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w)
      for (uint32_t d = 0; d < D; ++d) {
        const uint8_t q = static_cast<uint8_t>((rng() % 4) * 85);
        v[(h * W + w) * D + d] = q;
        // The same code goes to the flat list for the model and to its place in the blocks. For h
        // 8, w 9, d 2 that is flat element (8 * 11 + 9) * 7 + 2 = 681, and block 1 * 2 + 1 = 3 at
        // offset 0 * 256 + 1 * 32 + 2 = 34.
        blocks[(h / 8) * WB + w / 8][(h % 8) * 256 + (w % 8) * 32 + d] = q;
      }
  // The third word is the number of blocks per row of the table, the same WB the loop above
  // strides by. The width comes before the height, the reverse of the order in the tensor dims.
  const uint32_t params[6] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())), 1, WB, W, H, D};
  for (int largest : {1, 0}) {
    // Neither start value can be a right answer: the codes are 0, 85, 170 or 255 and the positions
    // 0 to 6. An entry the kernel fails to write therefore shows as a mismatch.
    std::vector<uint8_t> got_v(H * W, 0xEE);
    std::vector<int32_t> got_d(H * W, -7);
    sarn_top1_qu8_dLE32_cr2flt(got_v.data(), got_d.data(), params, 8, largest);
    std::vector<uint8_t> wv;
    std::vector<int32_t> wd;
    expected8(H * W, D, v, 1, largest != 0, &wv, &wd);
    EXPECT_EQ(got_v, wv) << largest;
    EXPECT_EQ(got_d, wd) << largest;
  }
}

// Every derived 8-bit signature, candidates included ("name@V.fi.I.fi":
// values of tag V, the input of tag I), loads and gives the model's results.
TEST(TopKSort8, EveryDerivedSignatureRunsThroughTheInterface) {
  OpRunner runner;
  struct Form {
    std::string name;
    unsigned D, k, R;
    bool largest;
  };
  // R is what the form writes for that D and k. Top256 uses 600 elements and N256 uses 256,
  // because below 256 they would write the whole row instead of k; the "^010" forms write min(k,
  // D), so 200 elements with k 50 give 50.
  const std::vector<Form> forms = {{"Top1", 300, 1, 1, true},          {"Top32", 100, 32, 32, true},
                                   {"Top256", 600, 100, 100, true},    {"Top256.tcm", 600, 100, 100, true},
                                   {"Top256_N128", 100, 64, 64, true}, {"Top256_N128.tcm", 100, 64, 64, true},
                                   {"Top256_N256", 256, 77, 77, true}, {"Top256_N256.tcm", 256, 77, 77, true},
                                   {"Top256_N256^010", 200, 50, 50, true}, {"Top256_N256.tcm^010", 200, 50, 50, true}};
  const std::vector<std::pair<std::string, std::string>> all = {{"fB", "fB"}, {"FB", "FB"}, {"fB", "FB"}, {"FB", "fB"}};
  uint32_t seed = 40;
  unsigned ran = 0;
  for (auto const& f : forms) {
    const bool tcm = f.name.find(".tcm") != std::string::npos;
    for (auto const& [vt, it] : all) {
      // The name without ".tcm" already covers the pair with both tags fB.
      if (tcm && vt == "fB" && it == "fB") continue;
      // The signature carries "^010" in the name part.
      const std::string sig = f.name + "@" + vt + ".fi." + it + ".fi";
      const auto v = tied8(2 * f.D, seed++);
      const Result8 r = run8(runner, sig, {codes(it, {1, 1, 2, f.D}, v), int_scalar(int32_t(f.k))},
                             {out_of(vt, {1, 1, 2, f.R}), out_of("fi", {1, 1, 2, f.R})});
      std::vector<uint8_t> wv;
      std::vector<int32_t> wi;
      expected8(2, f.D, v, f.R, f.largest, &wv, &wi);
      EXPECT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.values, wv) << sig;
      EXPECT_EQ(r.index, wi) << sig;
      ++ran;
    }
  }
  // Ten forms over four tag pairs make 40, less the fB/fB pair of the four ".tcm" names. The count
  // catches a loop that skips more than intended; adding a form or a pair means changing it.
  EXPECT_EQ(ran, 36u);
  // The crouton top-1 under each of its texts.
  for (std::string sig : {"Top1_dLE32.crt@fB.fi.cB", "Top1_dLE32.crt.tcm@FB.fi.CB", "Top1_dLE32.crt.tcm@fB.fi.CB",
                          "Top1_dLE32.crt.tcm@FB.fi.cB", "Top1_small_dLE32.crt@fB.fi.cB",
                          "Top1_small_dLE32.crt.tcm@FB.fi.CB", "Top1_small_dLE32.crt.tcm@fB.fi.CB",
                          "Top1_small_dLE32.crt.tcm@FB.fi.cB"}) {
    const size_t at = sig.find('@');
    // Relies on two-letter tags: in "@fB.fi.cB" the values tag starts 1 past the '@' and the input
    // tag 7 past it.
    const std::string vt = sig.substr(at + 1, 2), it = sig.substr(at + 7, 2);
    const auto v = tied8(2 * 9 * 10 * 21, seed++);
    const Result8 r = run8(runner, sig, {codes(it, {2, 9, 10, 21}, v)},
                           {out_of(vt, {2, 9, 10, 1}), out_of("fi", {2, 9, 10, 1})});
    std::vector<uint8_t> wv;
    std::vector<int32_t> wi;
    expected8(2 * 9 * 10, 21, v, 1, sig.find("small") == std::string::npos, &wv, &wi);
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.values, wv) << sig;
    EXPECT_EQ(r.index, wi) << sig;
  }
}

// The worked cases of the short-row forms and the chunked one.
TEST(TopKSort8, ShortRowsAndChunksOfTheWorkedCases) {
  OpRunner runner;
  // N128, k = 64 over 37: the 37 in order, then 27 fills at position 0
  // (value 0 largest, 255 smallest).
  const auto row37 = tied8(37, 61);
  for (bool largest : {true, false}) {
    const std::string sig = largest ? "Top256_N128@fB.fi.fB.fi" : "Top256_N128_smallest@fB.fi.fB.fi";
    const Result8 r = run8(runner, sig, {codes("fB", {1, 1, 1, 37}, row37), int_scalar(64)},
                           {out_of("fB", {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})});
    std::vector<uint8_t> wv;
    std::vector<int32_t> wi;
    expected8(1, 37, row37, 64, largest, &wv, &wi);
    EXPECT_EQ(r.values, wv) << sig;
    EXPECT_EQ(r.index, wi) << sig;
    // The fills are checked against literals as well, since the expected lists above take theirs
    // from expected8 and would share a mistake made there.
    for (unsigned j = 37; j < 64; ++j) {
      EXPECT_EQ(r.values[j], largest ? 0 : 255);
      EXPECT_EQ(r.index[j], 0);
    }
  }
  // N256 over 200 with outputs of 200: all 200 whatever k; "^010" with k 50
  // writes 50 (the outputs' canaries past them stay); over 256 both write k.
  const auto row200 = tied8(200, 62);
  // The three k values must give identical results: below 256 elements the count follows the
  // outputs' 200 places, and even k 256 adds no fills.
  for (int32_t k : {1, 50, 256}) {
    const Result8 r = run8(runner, "Top256_N256@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 200}, row200), int_scalar(k)},
                           {out_of("fB", {1, 1, 1, 200}), out_of("fi", {1, 1, 1, 200})});
    std::vector<uint8_t> wv;
    std::vector<int32_t> wi;
    expected8(1, 200, row200, 200, true, &wv, &wi);
    EXPECT_EQ(r.values, wv) << k;
    EXPECT_EQ(r.index, wi) << k;
  }
  {
    const Result8 r = run8(runner, "Top256_N256^010@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 200}, row200), int_scalar(50)},
                           {out_of("fB", {1, 1, 1, 50}), out_of("fi", {1, 1, 1, 50})});
    std::vector<uint8_t> wv;
    std::vector<int32_t> wi;
    expected8(1, 200, row200, 50, true, &wv, &wi);
    EXPECT_EQ(r.values, wv);
    EXPECT_EQ(r.index, wi);
  }
  const auto row256 = tied8(256, 63);
  for (std::string sig : {"Top256_N256@fB.fi.fB.fi", "Top256_N256^010@fB.fi.fB.fi"}) {
    const Result8 r = run8(runner, sig, {codes("fB", {1, 1, 1, 256}, row256), int_scalar(70)},
                           {out_of("fB", {1, 1, 1, 70}), out_of("fi", {1, 1, 1, 70})});
    std::vector<uint8_t> wv;
    std::vector<int32_t> wi;
    expected8(1, 256, row256, 70, true, &wv, &wi);
    EXPECT_EQ(r.values, wv) << sig;
    EXPECT_EQ(r.index, wi) << sig;
  }
  // Top256 over 300: an equal value of chunk 1 before chunk 0's, the best
  // values found in the partial last chunk.
  std::vector<uint8_t> row300(300, 10);
  // Chunk 1 starts at position 256 and holds 44 elements. The best value, 250, is at its end; 240
  // and 200 appear in both chunks, and the higher position, in chunk 1, must come first: 256
  // before 100, 260 before 5. The sixth place goes to the highest remaining 10, at 298.
  row300[5] = 200, row300[260] = 200, row300[299] = 250, row300[256] = 240, row300[100] = 240;
  const Result8 r = run8(runner, "Top256@fB.fi.fB.fi", {codes("fB", {1, 1, 1, 300}, row300), int_scalar(6)},
                         {out_of("fB", {1, 1, 1, 6}), out_of("fi", {1, 1, 1, 6})});
  EXPECT_EQ(r.values, (std::vector<uint8_t>{250, 240, 240, 200, 200, 10}));
  EXPECT_EQ(r.index, (std::vector<int32_t>{299, 256, 100, 260, 5, 298}));
  // Falling rows: the later chunks hold nothing better than the best so far
  // (and one late chunk does), both directions.
  std::vector<uint8_t> fall(3000);
  // Steps of 20 equal codes fall from 200 to 51, so nothing wraps below zero.
  for (unsigned d = 0; d < 3000; ++d) fall[d] = static_cast<uint8_t>(200 - d / 20);
  // Position 2900, in the twelfth chunk of 256, would otherwise hold 55. Raised to 230 it is the
  // best of the row, so a search that stopped after a few chunks without improvement would miss
  // it.
  fall[2900] = 230;
  for (bool largest : {true, false}) {
    std::vector<uint8_t> row = fall;
    if (!largest)
      for (auto& q : row) q = static_cast<uint8_t>(255 - q);
    // With k 256 one place goes to position 2900 and 240 to the twelve top steps. The last 15 come
    // from the step at positions 240 to 259, highest first, 259 down to 245, so the cut falls on a
    // tie that spans the first two chunks.
    for (int32_t k : {1, 100, 256}) {
      const std::string sig = largest ? "Top256@fB.fi.fB.fi" : "Top256_smallest@fB.fi.fB.fi";
      const Result8 f = run8(runner, sig, {codes("fB", {1, 1, 1, 3000}, row), int_scalar(k)},
                             {out_of("fB", {1, 1, 1, unsigned(k)}), out_of("fi", {1, 1, 1, unsigned(k)})});
      std::vector<uint8_t> wv;
      std::vector<int32_t> wi;
      expected8(1, 3000, row, unsigned(k), largest, &wv, &wi);
      EXPECT_EQ(f.values, wv) << sig << " k " << k;
      EXPECT_EQ(f.index, wi) << sig << " k " << k;
    }
  }
}

// ---- refusals ----

using U8 = QuantUint8Tensor;
using I32 = Int32Tensor;

// The wrappers are called directly so that the exact status, -1, can be checked. The lambdas
// capture nothing and so convert to plain function pointers, which lets different templates share
// one table.
TEST(TopKSort8, LimitsOutsideEachFamilyAreRefusedUntouched) {
  struct Case {
    char const* what;
    unsigned D, out;
    int32_t k;
    int (*call)(U8&, I32&, U8 const&, I32 const&);
  } cases[] = {
      {"Top32 outputs of 33", 40, 33, 32,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(top32_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"Top256 k 257", 300, 300, 257,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"Top256 k 0", 300, 300, 0,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_qu8_impl_wrapper<false>(v, i, in, k)); }},
      {"Top256 D 65537", 65537, 10, 10,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"Top256 outputs short of k", 300, 9, 10,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"N128 D 129", 129, 10, 10,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_n128_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"N128 k 129", 100, 200, 129,
       [](U8& v, I32& i, U8 const& in, I32 const& k) { return int(topk_n128_qu8_impl_wrapper<true>(v, i, in, k)); }},
      {"N256 D 128", 128, 10, 10,
       [](U8& v, I32& i, U8 const& in, I32 const& k) {
         return int(topk_n256_qu8_impl_wrapper<true, U8, I32, 1>(v, i, in, k));
       }},
      {"N256 D 257", 257, 10, 10,
       [](U8& v, I32& i, U8 const& in, I32 const& k) {
         return int(topk_n256_qu8_impl_wrapper<true, U8, I32, 0>(v, i, in, k));
       }},
      {"N256 outputs of 50 for k 60 over 200", 200, 50, 60,
       [](U8& v, I32& i, U8 const& in, I32 const& k) {
         return int(topk_n256_qu8_impl_wrapper<true, U8, I32, 0>(v, i, in, k));
       }},
  };
  // Fresh tensors for each case, so outputs written by one call could not hide or cause a failure
  // in the next. The fields are in the order D, out, k: in "N256 outputs of 50 for k 60 over 200"
  // the call needs min(60, 200) = 60 places and finds 50.
  for (auto const& c : cases) {
    Tensors ts;
    U8& in = ts.make<U8>({1, 1, 1, c.D});
    std::memset(in.raw_data(), 3, in.total_storage_bytes());
    U8& v = ts.make<U8>({1, 1, 1, c.out});
    I32& i = ts.make<I32>({1, 1, 1, c.out});
    I32& k = ts.make<I32>({1, 1, 1, 1});
    *static_cast<int32_t*>(k.raw_data()) = c.k;
    EXPECT_EQ(c.call(v, i, in, k), -1) << c.what;
    EXPECT_TRUE(untouched(v) && untouched(i)) << c.what;
  }
  // The crouton top-1: depths up to 32.
  Tensors ts;
  // One channel more than a block's 32 lanes. The outputs have the right shape, which leaves the
  // depth as the reason for the refusal.
  auto& in = ts.make<QUint8CroutonTensor>({1, 2, 2, 33});
  U8& v = ts.make<U8>({1, 2, 2, 1});
  I32& i = ts.make<I32>({1, 2, 2, 1});
  EXPECT_EQ((top1_qu8_dLE32_cr2flt_impl_wrapper<true, QUint8CroutonTensor, U8, I32>(v, i, in)), -1);
  EXPECT_TRUE(untouched(v) && untouched(i));
}

}  // namespace
}  // namespace topk_sort8_test
}  // namespace ops_int_test
