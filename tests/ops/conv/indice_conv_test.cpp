// Index convolution: the plain and submanifold schedules against a model of
// their own, accumulation at shared output points, a quantized output
// requantized per pair, bad pairs and counts refused before any write, and
// the row through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/conv/indice_conv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace indice_conv_test {
namespace {

// Inputs of one convolution in host vectors, read by both Operands and model. feat holds nin rows
// of cin values; filt holds K blocks of cin rows with cout varying fastest, so the weight for (k,
// ci, co) is at (k * cin + ci) * cout + co. The length of counts may differ from K.
struct Problem {
  uint32_t nin, cin, cout, K, np, m;
  std::vector<float> feat, filt;
  // Input points fill the first K rows of np entries and output points the next K. With K 3 and np
  // 4, pair 2 of offset 0 reads its input at index 2 and its output at 2 + 4 * 3 = 14.
  std::vector<int32_t> pairs;  // (2, K, np)
  std::vector<int32_t> counts;
};

// Features are quarters in [-4, 4] and weights eighths in [-1, 1], so products are multiples of
// 1/32 and these short sums are exact in float. That is why results can be compared for equality,
// whatever the order of addition. The fixed seed makes each problem repeatable.
Problem make_problem(uint32_t nin, uint32_t cin, uint32_t cout, uint32_t K, uint32_t np, uint32_t m, uint32_t seed) {
  Problem p{nin, cin, cout, K, np, m, {}, {}, {}, {}};
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < nin * cin; ++i) p.feat.push_back(static_cast<float>(int(rng() % 33) - 16) / 4.0f);
  for (uint32_t i = 0; i < K * cin * cout; ++i) p.filt.push_back(static_cast<float>(int(rng() % 17) - 8) / 8.0f);
  p.pairs.resize(2 * K * np);
  for (uint32_t k = 0; k < K; ++k)
    for (uint32_t j = 0; j < np; ++j) {
      p.pairs[j + np * k] = int32_t(rng() % nin);
      p.pairs[j + np * (K + k)] = int32_t(rng() % m);  // repeats: shared output points
    }
  // Counts run from 0 to np inclusive, so an offset may be skipped or may use its whole row.
  for (uint32_t k = 0; k < K; ++k) p.counts.push_back(int32_t(rng() % (np + 1)));
  return p;
}

// The schedule written out: (offset, count) in application order.
std::vector<float> model(Problem const& p, bool sub) {
  std::vector<float> y(p.m * p.cout, 0.0f);
  // Applies the first c pairs of offset k. The dot product over cin is completed first and then
  // added once per output value, the step at which a quantized output would be rounded again. c
  // must not exceed np, or the index would run into the next offset's row.
  auto apply = [&](uint32_t k, uint32_t c) {
    for (uint32_t j = 0; j < c; ++j) {
      const uint32_t in = p.pairs[j + p.np * k], o = p.pairs[j + p.np * (p.K + k)];
      for (uint32_t co = 0; co < p.cout; ++co) {
        float acc = 0;
        for (uint32_t ci = 0; ci < p.cin; ++ci)
          acc = std::fma(p.feat[in * p.cin + ci], p.filt[(k * p.cin + ci) * p.cout + co], acc);
        y[o * p.cout + co] += acc;
      }
    }
  };
  const uint32_t centre = p.K / 2;
  bool any = false;
  for (int32_t c : p.counts) any |= c > 0;
  // The centre goes first and takes nin pairs whatever its own count says.
  if (sub) apply(centre, p.nin);
  // With no positive count, or with a single offset, the centre is the entire submanifold result.
  if (sub && (!any || p.K == 1)) return y;
  for (uint32_t i = 0; i < p.counts.size(); ++i) {
    if (sub && i == centre) continue;
    // Offsets past the centre borrow the count of their mirror. For K 4 the centre is 2, so offset
    // 3 uses counts[0] while offset 1 keeps counts[1]; for K 27, offset 14 uses counts[12].
    const int32_t c = sub && i > centre ? p.counts[p.K - 1 - i] : p.counts[i];
    if (c > 0) apply(i, uint32_t(c));
  }
  return y;
}

struct Operands {
  Tensors ts;
  PlainFloatTensor *out, *feat, *filt;
  Int32Tensor *pairs, *counts, *m, *sub;
  Operands(Problem const& p, bool submanifold) {
    out = &ts.make<PlainFloatTensor>({1, 1, p.m, p.cout});
    feat = &ts.make<PlainFloatTensor>({1, 1, p.nin, p.cin});
    filt = &ts.make<PlainFloatTensor>({1, p.K, p.cin, p.cout});
    pairs = &ts.make<Int32Tensor>({1, 2, p.K, p.np});
    // Sized from the vector and not from K, so a test can pass more counts than there are filter
    // offsets.
    counts = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(p.counts.size())});
    m = &ts.make<Int32Tensor>({1, 1, 1, 1});
    sub = &ts.make<Int32Tensor>({1, 1, 1, 1});
    std::memcpy(feat->raw_data(), p.feat.data(), 4 * p.feat.size());
    std::memcpy(filt->raw_data(), p.filt.data(), 4 * p.filt.size());
    std::memcpy(pairs->raw_data(), p.pairs.data(), 4 * p.pairs.size());
    std::memcpy(counts->raw_data(), p.counts.data(), 4 * p.counts.size());
    *static_cast<int32_t*>(m->raw_data()) = int32_t(p.m);
    *static_cast<int32_t*>(sub->raw_data()) = submanifold ? 1 : 0;
  }
  GraphStatus run() {
    return indice_conv_ref<Tensor, Tensor>(*out, *feat, *filt, *pairs, *counts, *m, *sub);
  }
  std::vector<float> result(uint32_t n) const {
    std::vector<float> r(n);
    std::memcpy(r.data(), out->raw_data(), 4 * n);
    return r;
  }
};

// Signatures are gathered in a set and compared whole, so a missing row, an additional one, or a
// file that is not found fails the test. Registration has to come before the walk over the files.
TEST(IndiceConvSignatures, TheRow) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/indice_conv.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::IndiceConv");
      EXPECT_EQ(rec->impls[i].flag, 0);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"IndiceConv@t*3.fi*4"}));
}

TEST(IndiceConv, PlainAndSubmanifoldSchedulesAgreeWithTheModel) {
  struct Case {
    uint32_t nin, cin, cout, K, np, m;
  };
  // The cases cover an odd K, a 3x3x3-sized K of 27, a lone centre and an even K. Each has nin no
  // larger than np, because the submanifold centre needs nin pairs in its row.
  for (auto c : {Case{5, 3, 2, 3, 5, 4}, Case{8, 4, 5, 27, 8, 7}, Case{8, 2, 3, 1, 8, 3}, Case{3, 1, 1, 4, 3, 2}})
    for (bool sub : {false, true}) {
      // The seed does not depend on sub, so both schedules run on the same data.
      Problem p = make_problem(c.nin, c.cin, c.cout, c.K, c.np, c.m, c.K * 10 + c.nin);
      Operands o(p, sub);
      ASSERT_EQ(o.run(), 0);
      EXPECT_EQ(o.result(p.m * p.cout), model(p, sub)) << c.K << " sub " << sub;
      // The bytes right after the m * cout floats must still hold the canary, which catches a
      // write past the output.
      auto const* after = static_cast<uint8_t const*>(o.out->raw_data()) + 4 * p.m * p.cout;
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], kCanary);
    }
}

TEST(IndiceConv, TheSubmanifoldRules) {
  // K = 3: centre 1 takes Nin pairs; offset 2 takes offset 0's count but its own pairs.
  Problem p = make_problem(2, 1, 1, 3, 2, 4, 1);
  p.feat = {1, 10};
  p.filt = {1, 100, 1000};
  p.pairs = {0, 1, /*k1*/ 0, 1, /*k2*/ 1, 0, /*outputs*/ 0, 0, 1, 2, 3, 3};
  // The centre's count of 0 does not stop its two pairs in the submanifold form, and offset 2's
  // count of 2 matters only to the plain form.
  p.counts = {1, 0, 2};
  {
    Operands o(p, true);
    ASSERT_EQ(o.run(), 0);
    // Offset 0 (count 1): 1*1 -> point 0. Centre (2 pairs): 1*100 -> 1, 10*100 -> 2.
    // Offset 2 with offset 0's count 1: its first pair, 10*1000 -> point 3.
    EXPECT_EQ(o.result(4), (std::vector<float>{1, 100, 1000, 10000}));
  }
  {
    Operands o(p, false);
    ASSERT_EQ(o.run(), 0);
    // Offset 0 once, offset 1 none, offset 2 both pairs (10000 + 1000 at point 3).
    EXPECT_EQ(o.result(4), (std::vector<float>{1, 0, 0, 11000}));
  }
  // All counts 0: the plain form gives zeros, the submanifold form the centre only.
  p.counts = {0, 0, 0};
  {
    Operands o(p, false);
    ASSERT_EQ(o.run(), 0);
    EXPECT_EQ(o.result(4), (std::vector<float>{0, 0, 0, 0}));
  }
  {
    Operands o(p, true);
    ASSERT_EQ(o.run(), 0);
    EXPECT_EQ(o.result(4), (std::vector<float>{0, 100, 1000, 0}));
  }
}

TEST(IndiceConv, BadPairsCountsAndMirrorsAreRefusedBeforeAnyWrite) {
  zp_test::LogCapture cap;
  struct Bad {
    int which;  // 0: input point, 1: output point, 2: count, 3: mirror, 4: negative M
    std::string line;
  };
  // The submanifold centre takes Nin pairs: more than the rows hold is refused too.
  {
    // Five input points against rows of four pairs: the centre, offset 1, would need a fifth pair.
    Problem p = make_problem(5, 2, 2, 3, 4, 4, 3);
    Operands o(p, true);
    EXPECT_EQ(o.run(), -1);
    EXPECT_TRUE(cap.contains("offset 1 with 5 pairs; 3 filter offsets, 3 rows of 4 pairs"));
  }
  for (auto const& b : {Bad{0, "joins point 5 of 5"}, Bad{1, "to point 4 of 4"}, Bad{2, "offset 0 with 5 pairs"},
                        Bad{3, "offset 3 mirrors offset -1 of 3"}, Bad{4, "output count -3"}}) {
    Problem p = make_problem(5, 2, 2, 3, 4, 4, 3);
    // Full counts bring the altered pairs into use; a random count could stop before pair 1 or 2
    // and hide them.
    for (auto& c : p.counts) c = 4;
    bool sub = false;
    if (b.which == 0) p.pairs[1] = 5;
    // Pair 2 in the first output row, that of offset 0. Point 4 is one past the last of 4 outputs.
    if (b.which == 1) p.pairs[2 + 4 * 3] = 4;
    if (b.which == 2) p.counts[0] = 5;
    if (b.which == 3) {
      // Index 3 lies past centre 1, so its mirror is 3 - 1 - 3 = -1. The centre's 5 pairs exceed
      // the rows here as well, and the mirror line is still expected in the log.
      p.counts.push_back(1);  // four counts, three offsets
      sub = true;
    }
    Operands o(p, sub);
    // Set after construction because Problem keeps m unsigned and uses it to size the output
    // tensor.
    if (b.which == 4) *static_cast<int32_t*>(o.m->raw_data()) = -3;
    EXPECT_EQ(o.run(), -1) << b.line;
    EXPECT_TRUE(cap.contains(b.line)) << b.line;
    auto const* y = static_cast<uint8_t const*>(o.out->raw_data());
    // 4 points of 2 floats are 32 bytes; even clearing the output ahead of the refusal would fail
    // here.
    for (unsigned i = 0; i < 4 * 4 * 2; ++i) ASSERT_EQ(y[i], kCanary) << b.line;
  }
}

TEST(IndiceConvGraphs, TheRowRunsWithAQuantizedOutput) {
  OpRunner runner;
  // One input point, one offset, two pairs to the same output point: each
  // accumulation is quantized again (step 1: 0.6 + 0.6 -> 1 + 1 = 2, not 1).
  const std::vector<OpTensor> ins = {
      tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{0.6f})),
      tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{1.0f})),
      konst("fi", {1, 2, 1, 2}, bytes_of(std::vector<int32_t>{0, 0, 1, 1})),
      konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{2})),
      konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{2})),
      konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{0})),
  };
  // The operands follow the order of Operands: features, filter, pairs, counts, output count,
  // submanifold flag. Output point 0 receives no pair and stays 0.
  auto r = runner.run("IndiceConv@t*3.fi*4", ins, result("fB", {1, 1, 2, 1}, 0, 1.0f));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 2}));
  // The same signature also serves a float output, where nothing is rounded between the two
  // additions.
  r = runner.run("IndiceConv@t*3.fi*4", ins, result("ff", {1, 1, 2, 1}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // Comparing bytes works because adding 0.6f to itself only doubles it, which gives exactly 1.2f.
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0.0f, 1.2f}));
}

}  // namespace
}  // namespace indice_conv_test
}  // namespace ops_int_test
