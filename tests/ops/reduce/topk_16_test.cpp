// The 16-bit top-k forms from their signatures through the exported
// interface, against the sort model of the heap top-k (topk_models.h); their
// refusals called directly on tensors with canaries.
#include "ops/reduce/topk_16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/reduce/topk_models.h"

namespace ops_int_test {
namespace topk_16_test {
namespace {

using namespace topk_test;
using topk_test::out_of;  // hides the same helper of op_operands.h in a unity batch

uint16_t half(double v) { return Float16(static_cast<float>(v)).bits(); }

// A row set of 16-bit elements: codes, or float16 values.
OpTensor row16(std::string tag, std::vector<uint32_t> dims, std::vector<double> const& v) {
  std::vector<uint16_t> e;
  for (double x : v) e.push_back(tag.back() == 'e' ? half(x) : static_cast<uint16_t>(x));
  OpTensor t = list_of(tag, std::move(dims), e);
  t.constant = false;
  t.offset = 5;
  t.step = 0.25f;
  return t;
}

using Result16 = TopKResult<uint16_t>;

Result16 run16(OpRunner& runner, std::string const& sig, std::vector<OpTensor> const& ins, std::vector<OpTensor> const& outs) {
  return run_values_and_index<uint16_t>(runner, sig, ins, outs);
}

// The model's rows: the best min(R, D) by value (negated for smallest),
// equal values ordered by the key's lower half: quantized, the larger
// position first; float16, the lower half (p, or D - p for smallest) read as
// a signed 16-bit number, the greater first for largest and the least first
// for smallest. Then fill results (the fill key sorts after every element),
// their lower halves turned back as any key's: position 0 for largest,
// D - 65,535 for the quantized smallest and D for the float16 smallest.
void expected16(std::vector<uint32_t> const& dims, std::vector<double> const& v, unsigned R, bool largest, bool f16,
                std::vector<uint16_t>* values, std::vector<int32_t>* index) {
  const unsigned rows = dims[0] * dims[1] * dims[2], D = dims[3];
  const uint16_t fill = f16 ? (largest ? 0xFC00 : 0x7C00) : (largest ? 0 : 0xFFFF);
  const int32_t fill_at = largest ? 0 : f16 ? static_cast<int32_t>(D) : static_cast<int32_t>(D) - 65535;
  auto tie = [&](int32_t p) -> int32_t {
    if (!f16) return p;
    if (largest) return static_cast<int16_t>(static_cast<uint16_t>(p));
    return -static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(D - p)));
  };
  for (unsigned r = 0; r < rows; ++r) {
    auto val = [&](int32_t d) { return largest ? v[r * D + d] : -v[r * D + d]; };
    std::vector<int32_t> order(D);
    for (unsigned d = 0; d < D; ++d) order[d] = static_cast<int32_t>(d);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      if (val(a) != val(b)) return val(a) > val(b);
      return tie(a) > tie(b);
    });
    for (unsigned i = 0; i < std::min(R, D); ++i) {
      const double x = v[r * D + static_cast<unsigned>(order[i])];
      values->push_back(f16 ? half(x) : static_cast<uint16_t>(x));
      index->push_back(order[i]);
    }
    for (unsigned j = std::min(R, D); j < R; ++j) {
      values->push_back(fill);
      index->push_back(fill_at);
    }
  }
}

std::vector<double> levels16(bool f16, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const double f[4] = {-1.5, 0.5, 1.0, 2.0};
  std::vector<double> v(n);
  for (auto& x : v) x = f16 ? f[rng() % 4] : (rng() % 4) * 21845.0;
  return v;
}

struct Form16 {
  std::string sig, tag;
  bool largest;
  bool with_k;
};

TEST(TopK16, TheWorkedExamplesWithTheirFillResults) {
  OpRunner runner;
  const std::vector<OpTensor> outs = {out_of("fH", {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})};
  // Quantized largest [7, 3, 7, 9]: 9@3, 7@2, 7@0, 3@1, then 60 fills (0, 0).
  Result16 r = run16(runner, "topk_16_k64@fH.fi.fH", {row16("fH", {1, 1, 1, 4}, {7, 3, 7, 9})}, outs);
  EXPECT_EQ(r.status, 0);
  std::vector<uint16_t> v(64, 0);
  std::vector<int32_t> p(64, 0);
  v[0] = 9, v[1] = 7, v[2] = 7, v[3] = 3, p[0] = 3, p[1] = 2, p[2] = 0, p[3] = 1;
  EXPECT_EQ(r.values, v);
  EXPECT_EQ(r.index, p);
  // Smallest: 3@1, 7@2, 7@0, 9@3, then fills of 65535 at position
  // D - 65,535 = -65,531.
  r = run16(runner, "topk_16_k64_smallest@fH.fi.fH", {row16("fH", {1, 1, 1, 4}, {7, 3, 7, 9})}, outs);
  std::fill(v.begin(), v.end(), 0xFFFF);
  std::fill(p.begin(), p.end(), -65531);
  v[0] = 3, v[1] = 7, v[2] = 7, v[3] = 9, p[0] = 1, p[1] = 2, p[2] = 0, p[3] = 3;
  EXPECT_EQ(r.values, v);
  EXPECT_EQ(r.index, p);
  // Float16 largest [1, 2, 1]: 2@1, 1@2, 1@0, then -infinity at position 0;
  // smallest: 1@2, 1@0, 2@1, then +infinity at position D = 3.
  const std::vector<OpTensor> eouts = {out_of("fe", {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})};
  r = run16(runner, "topk_16_k64@fe.fi.fe", {row16("fe", {1, 1, 1, 3}, {1, 2, 1})}, eouts);
  std::vector<uint16_t> ev(64, 0xFC00);
  std::vector<int32_t> ep(64, 0);
  ev[0] = half(2), ev[1] = half(1), ev[2] = half(1), ep[0] = 1, ep[1] = 2, ep[2] = 0;
  EXPECT_EQ(r.values, ev);
  EXPECT_EQ(r.index, ep);
  r = run16(runner, "topk_16_k64_smallest@fe.fi.fe", {row16("fe", {1, 1, 1, 3}, {1, 2, 1})}, eouts);
  std::fill(ev.begin(), ev.end(), 0x7C00);
  std::fill(ep.begin(), ep.end(), 3);
  ev[0] = half(1), ev[1] = half(1), ev[2] = half(2), ep[0] = 2, ep[1] = 0, ep[2] = 1;
  EXPECT_EQ(r.values, ev);
  EXPECT_EQ(r.index, ep);
}

TEST(TopK16, EveryFormEqualsTheHeapOrderOnRowsFullOfTies) {
  OpRunner runner;
  const std::vector<Form16> forms = {
      {"topk_16_k64@fH.fi.fH", "fH", true, false},
      {"topk_16_k64@FH.fi.FH", "FH", true, false},
      {"topk_16_k64^010@fH.fi.fH", "fH", true, false},
      {"topk_16_k64^010@FH.fi.FH", "FH", true, false},
      {"topk_16_k64@fe.fi.fe", "fe", true, false},
      {"topk_16_k64@Fe.fi.Fe", "Fe", true, false},
      {"topk_16_k64_smallest@fH.fi.fH", "fH", false, false},
      {"topk_16_k64_smallest@fe.fi.fe", "fe", false, false},
      {"topk_16_k64to128@fH.fi.fH.fi", "fH", true, true},
      {"topk_16_k64to128@FH.fi.FH.fi", "FH", true, true},
      {"topk_16_k64to128@fe.fi.fe.fi", "fe", true, true},
      {"topk_16_k64to128@Fe.fi.Fe.fi", "Fe", true, true},
      {"topk_16_k64to128_smallest@fH.fi.fH.fi", "fH", false, true},
      {"topk_16_k64to128_smallest@fe.fi.fe.fi", "fe", false, true},
  };
  uint32_t seed = 50;
  for (auto const& f : forms) {
    const bool f16 = f.tag.back() == 'e';
    for (unsigned D : {1u, 31u, 32u, 33u, 64u, 127u, 128u, 129u, 255u, 256u, 257u}) {
      const std::vector<uint32_t> dims = {1, 2, 2, D};
      const auto v = levels16(f16, 4 * D, seed++);
      const std::vector<unsigned> ks = f.with_k ? std::vector<unsigned>{1, 65, 128} : std::vector<unsigned>{64};
      for (unsigned k : ks) {
        std::vector<OpTensor> ins = {row16(f.tag, dims, v)};
        if (f.with_k) ins.push_back(int_scalar(static_cast<int32_t>(k)));
        const Result16 r = run16(runner, f.sig, ins, {out_of(f.tag, {1, 2, 2, k}), out_of("fi", {1, 2, 2, k})});
        std::vector<uint16_t> wv;
        std::vector<int32_t> wi;
        expected16(dims, v, k, f.largest, f16, &wv, &wi);
        EXPECT_EQ(r.status, 0) << f.sig << " D " << D << " k " << k;
        EXPECT_EQ(r.values, wv) << f.sig << " D " << D << " k " << k;
        EXPECT_EQ(r.index, wi) << f.sig << " D " << D << " k " << k;
      }
    }
  }
}

TEST(TopK16, ARowOfTheWholePositionFieldFollowsTheKeyOrder) {
  OpRunner runner;
  for (std::string tag : {"fH", "fe"}) {
    const bool f16 = tag == "fe";
    const auto v = levels16(f16, 65536, 21);
    const Result16 r = run16(runner, "topk_16_k64@" + tag + ".fi." + tag, {row16(tag, {1, 1, 1, 65536}, v)},
                             {out_of(tag, {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})});
    std::vector<uint16_t> wv;
    std::vector<int32_t> wi;
    expected16({1, 1, 1, 65536}, v, 64, true, f16, &wv, &wi);
    EXPECT_EQ(r.values, wv) << tag;
    EXPECT_EQ(r.index, wi) << tag;
  }
}

// 33,000 equal values: the quantized forms give 32,999, 32,998, ... in both
// directions; float16 largest 32,767, 32,766, ... 32,704 (positions from
// 32,768 on read as negative), float16 smallest 232, 231, ... 169 (D - p
// from 32,768 on reads as negative and so counts as least).
TEST(TopK16, LongRowsOfEqualValuesCompareFloat16LowerHalvesAsSigned) {
  OpRunner runner;
  const std::vector<double> v(33000, 1.0);
  struct Case {
    const char* sig;
    int32_t first;
  } cases[] = {{"topk_16_k64@fe.fi.fe", 32767},
               {"topk_16_k64_smallest@fe.fi.fe", 232},
               {"topk_16_k64@fH.fi.fH", 32999},
               {"topk_16_k64_smallest@fH.fi.fH", 32999}};
  for (auto const& c : cases) {
    const std::string sig = c.sig;
    const std::string tag = sig.substr(sig.size() - 2);
    std::vector<int32_t> want(64);
    for (unsigned j = 0; j < 64; ++j) want[j] = c.first - static_cast<int32_t>(j);
    const Result16 r = run16(runner, sig, {row16(tag, {1, 1, 1, 33000}, v)},
                             {out_of(tag, {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})});
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.index, want) << sig;
  }
}

// Through a signature "name@V.fi.S*2.fi": values of tag V, the scratch and
// the input of tag S.
Result16 large_k(OpRunner& runner, std::vector<double> const& v, int32_t k, unsigned out,
                 std::string const& sig = "topk_16_large_k@fH.fi.fH*2.fi") {
  const unsigned D = static_cast<unsigned>(v.size());
  const size_t at = sig.find('@');
  const std::string vt = sig.substr(at + 1, 2), st = sig.substr(at + 7, 2);
  return run16(
      runner, sig, {row16(st, {1, 1, 1, D}, v), int_scalar(k)},
      {out_of(vt, {1, 1, 1, out}), out_of("fi", {1, 1, 1, out}), out_of(st, {1, 1, 1, (D + 63) / 64 * 64 + 512})});
}

// Every derived large-k signature, candidates included, loads and gives the
// model's results.
TEST(TopK16, EveryLargeKSignatureRunsThroughTheInterface) {
  OpRunner runner;
  const auto v = levels16(false, 700, 9);
  std::vector<uint16_t> wv;
  std::vector<int32_t> wi;
  expected16({1, 1, 1, 700}, v, 192, true, false, &wv, &wi);
  for (std::string sig : {"topk_16_large_k@fH.fi.fH*2.fi", "topk_16_large_k@FH.fi.FH*2.fi",
                          "topk_16_large_k@fH.fi.FH*2.fi", "topk_16_large_k@FH.fi.fH*2.fi",
                          "topk_16_large_k.tcm@FH.fi.FH*2.fi", "topk_16_large_k.tcm@fH.fi.FH*2.fi",
                          "topk_16_large_k.tcm@FH.fi.fH*2.fi"}) {
    const Result16 r = large_k(runner, v, 130, 192, sig);
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.values, wv) << sig;
    EXPECT_EQ(r.index, wi) << sig;
  }
}

TEST(TopK16, LargeKWritesWholePassesOfTheHeapOrder) {
  OpRunner runner;
  // k = 100: two passes, 128 results, the model's first 128.
  const auto v = levels16(false, 1000, 3);
  Result16 r = large_k(runner, v, 100, 128);
  std::vector<uint16_t> wv;
  std::vector<int32_t> wi;
  expected16({1, 1, 1, 1000}, v, 128, true, false, &wv, &wi);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, wv);
  EXPECT_EQ(r.index, wi);
  // 100 non-zero values, k = 128: the 100 in order, then 28 fills (0, 0);
  // no position twice.
  std::vector<double> nz(100);
  std::mt19937 rng(8);
  for (auto& x : nz) x = 1 + rng() % 5;
  r = large_k(runner, nz, 128, 128);
  wv.clear(), wi.clear();
  expected16({1, 1, 1, 100}, nz, 128, true, false, &wv, &wi);
  EXPECT_EQ(r.values, wv);
  EXPECT_EQ(r.index, wi);
  // Two chunks: 65,636 elements, the best of them in the second chunk's 100
  // and the first's; 8 passes.
  std::vector<double> two(65636);
  for (auto& x : two) x = (rng() % 4) * 1000.0;
  for (unsigned d = 65536; d < 65636; d += 7) two[d] = 65535;
  for (unsigned d = 10; d < 65536; d += 4001) two[d] = 65535;
  r = large_k(runner, two, 512, 512);
  wv.clear(), wi.clear();
  expected16({1, 1, 1, 65636}, two, 512, true, false, &wv, &wi);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, wv);
  EXPECT_EQ(r.index, wi);
  EXPECT_EQ(r.index[0], 65634);
}

// A chunk with fewer than 64 elements left still fills its top-64 with fill
// keys; those must not compete as candidates. Here the second chunk's 64
// fives are all taken by the first pass; the second pass must give the first
// chunk's zeros (65,535 down), not 64 copies of "0 at 65,536" (the fill key
// plus the chunk offset, a position already listed with value 5).
TEST(TopK16, LargeKNeverListsAChunksFillKeysAsElements) {
  OpRunner runner;
  std::vector<double> row(65600, 0.0);
  for (unsigned d = 65536; d < 65600; ++d) row[d] = 5;
  const Result16 r = large_k(runner, row, 128, 128);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.values.size(), 128u);
  ASSERT_EQ(r.index.size(), 128u);
  for (unsigned j = 0; j < 64; ++j) {
    EXPECT_EQ(r.values[j], 5) << j;
    EXPECT_EQ(r.index[j], static_cast<int32_t>(65599 - j)) << j;
    EXPECT_EQ(r.values[64 + j], 0) << j;
    EXPECT_EQ(r.index[64 + j], static_cast<int32_t>(65535 - j)) << j;
  }
}

// A NaN is never chosen before a value in either direction: the values,
// then the NaNs (bits kept), then the fill results.
TEST(TopK16, NaNsComeAfterTheValuesInBothDirections) {
  OpRunner runner;
  std::vector<uint16_t> row = {0x7E00, half(1.0), half(-2.0), 0xFE01, half(3.0)};
  OpTensor in = list_of("fe", {1, 1, 1, 5}, row);
  in.constant = false;
  const std::vector<OpTensor> outs = {out_of("fe", {1, 1, 1, 64}), out_of("fi", {1, 1, 1, 64})};
  for (bool largest : {true, false}) {
    const Result16 r = run16(runner, largest ? "topk_16_k64@fe.fi.fe" : "topk_16_k64_smallest@fe.fi.fe", {in}, outs);
    ASSERT_EQ(r.status, 0);
    const std::vector<uint16_t> first = largest ? std::vector<uint16_t>{half(3.0), half(1.0), half(-2.0)}
                                                : std::vector<uint16_t>{half(-2.0), half(1.0), half(3.0)};
    const std::vector<int32_t> at = largest ? std::vector<int32_t>{4, 1, 2} : std::vector<int32_t>{2, 1, 4};
    EXPECT_EQ(std::vector<uint16_t>(r.values.begin(), r.values.begin() + 3), first) << largest;
    EXPECT_EQ(std::vector<int32_t>(r.index.begin(), r.index.begin() + 3), at) << largest;
    std::vector<std::pair<int32_t, uint16_t>> nans = {{r.index[3], r.values[3]}, {r.index[4], r.values[4]}};
    std::sort(nans.begin(), nans.end());
    EXPECT_EQ(nans, (std::vector<std::pair<int32_t, uint16_t>>{{0, 0x7E00}, {3, 0xFE01}})) << largest;
    for (unsigned j = 5; j < 64; ++j) {
      EXPECT_EQ(r.values[j], largest ? 0xFC00 : 0x7C00) << j;
      EXPECT_EQ(r.index[j], largest ? 0 : 5) << j;
    }
  }
}

// ---- refusals ----

using U16 = QuantUint16Tensor;
using I32 = Int32Tensor;

TEST(TopK16, LimitsOutsideTheFamiliesAreRefusedUntouched) {
  Tensors ts;
  I32& k = ts.make<I32>({1, 1, 1, 1});
  auto set_k = [&](int32_t x) { *static_cast<int32_t*>(k.raw_data()) = x; };
  U16& in = ts.make<U16>({1, 1, 2, 70});
  std::memset(in.raw_data(), 1, in.total_storage_bytes());
  // k64: outputs of fewer than 64 entries.
  {
    U16& v = ts.make<U16>({1, 1, 2, 63});
    I32& x = ts.make<I32>({1, 1, 2, 64});
    EXPECT_EQ((topk_16_k64<true, U16, I32, 0>(v, x, in)), -1);
    EXPECT_TRUE(untouched(v) && untouched(x));
  }
  // k64to128: k outside 1 to 128.
  for (int32_t bad : {0, -1, 129}) {
    set_k(bad);
    U16& v = ts.make<U16>({1, 1, 2, 130});
    I32& x = ts.make<I32>({1, 1, 2, 130});
    EXPECT_EQ((topk_16_k64to128<true, U16, I32>(v, x, in, k)), -1) << bad;
    EXPECT_TRUE(untouched(v) && untouched(x)) << bad;
  }
  // Rows beyond the position field: 65,537 (65,536 for smallest).
  {
    U16& big = ts.make<U16>({1, 1, 1, 65536});
    U16& v = ts.make<U16>({1, 1, 1, 64});
    I32& x = ts.make<I32>({1, 1, 1, 64});
    EXPECT_EQ((topk_16_k64<false, U16, I32, 0>(v, x, big)), -1);
    EXPECT_TRUE(untouched(v) && untouched(x));
  }
  // Large k: k outside 1 to 512, rows beyond 131,072, outputs short of
  // whole passes, a short scratch.
  struct Case {
    int32_t k;
    unsigned D, out, scratch;
  } cases[] = {{0, 100, 64, 640},
               {513, 100, 576, 640},
               {64, 131073, 64, 131136 + 512},
               {100, 100, 100, 640},
               {64, 100, 64, 639}};
  for (auto const& c : cases) {
    Tensors o;
    U16& row = o.make<U16>({1, 1, 1, c.D});
    std::memset(row.raw_data(), 2, row.total_storage_bytes());
    U16& v = o.make<U16>({1, 1, 1, c.out});
    I32& x = o.make<I32>({1, 1, 1, c.out});
    U16& s = o.make<U16>({1, 1, 1, c.scratch});
    I32& kk = o.make<I32>({1, 1, 1, 1});
    *static_cast<int32_t*>(kk.raw_data()) = c.k;
    EXPECT_EQ((topk_16_large_k<true, U16, I32>(v, x, s, row, kk)), -1) << c.k << " " << c.D << " " << c.out;
    EXPECT_TRUE(untouched(v) && untouched(x) && untouched(s)) << c.k << " " << c.D;
  }
}

}  // namespace
}  // namespace topk_16_test
}  // namespace ops_int_test
