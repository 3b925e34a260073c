// Score filter: the scatter and the sorting compaction against a scalar
// model and each other (8 and 16 bits, rows across the chunk and group
// sizes), the dense form, the threshold level and its rounding, the form
// word's positions, the refusals, and every registration from its derived
// signature in a serialized graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms_score_filter.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_score_filter_test {
namespace {

using trisk::score_filter_detail::threshold_level;

// The implementation records are read only after register_builtin_ops has run. Entries whose name
// contains "Mask" are skipped here; they belong to the mask ops, which have a signature test of
// their own. A multiset is used so that a name and signature pair registered twice fails the
// comparison, while registration order does not matter.
TEST(ScoreFilterSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with an explicit length, so the string is built from pointer and length and
    // not from a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "detection/nms_score_filter.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      if (std::string(rec->names + rec->impls[i].name_off).find("Mask") != std::string::npos) continue;
      // Only the low byte of the code is compared, and it must be 0xB2 for each implementation
      // kept by the filter. The signature is printed so that a failure names the registration.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0xB2u) << rec->sigs + rec->impls[i].sig_off;
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
    }
  }
  // Each string is the registered name, one space, then the signature. An upper-case F tag stands
  // with the TCM tensor types and a lower-case f tag with the plain ones, as the graph test below
  // relies on when it builds its operands.
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "q::ScoreFilter ScoreFilter@fs.fi*2.fB*2.ff",
                     "q::ScoreFilter ScoreFilter@Fs.fi*2.fB.FB.ff",
                     "q::ScoreFilter.tcm ScoreFilter.tcm@Fs.fi*2.fB.FB.ff",
                     "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@fs.fi*2.fB*2.ff",
                     "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@Fs.fi*2.fB.FB.ff",
                     "q::ScoreFilter ScoreFilter@fs.fi*2.fH*2.ff",
                     "q::ScoreFilter ScoreFilter@Fs.fi*2.fH.FH.ff",
                     "q::ScoreFilter.tcm ScoreFilter.tcm@Fs.fi*2.fH.FH.ff",
                     "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@fs.fi*2.fH*2.ff",
                     "q::ScoreFilter.non.tcm ScoreFilter.non.tcm@Fs.fi*2.fH.FH.ff",
                 }));
}

TEST(ScoreFilterLevel, RoundingHalfAwayAndTheOpenConversions) {
  struct Case {
    float thr, step;
    int32_t off, want;
  };
  const std::vector<Case> cases = {
      {2.5f, 1.0f, 0, 3},     {-2.5f, 1.0f, 0, -3},     {2.49f, 1.0f, 0, 2},     {1.25f, 0.5f, 0, 3},
      {0.0f, 1.0f, 0, 0},     {-1.0f, 1.0f, 0, -1},     {0.1f, 0.1f, 7, 8},      {1.0f, 1.0f / 255, 0, 255},
      {300.0f, 1.0f, 0, 300}, {1e20f, 1.0f, 0, INT32_MAX}, {-1e20f, 1.0f, 0, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0, -1},
  };
  for (auto const& c : cases) EXPECT_EQ(threshold_level(c.thr, c.step, c.off), c.want) << c.thr << " " << c.step;
}

// The entries of one compacted row, by the rule written out plainly.
template <unsigned Bits>
std::vector<uint32_t> model_row(std::vector<uint32_t> const& levels, uint32_t pass_min) {
  // An entry holds the index above the level, so index 3 with level 7 is 3 << 8 | 7 = 775 at 8
  // bits. Entries keep ascending index order, which is also the order both compacting bodies must
  // produce.
  std::vector<uint32_t> r;
  for (uint32_t i = 0; i < levels.size(); ++i)
    if (levels[i] >= pass_min) r.push_back(i << Bits | levels[i]);
  return r;
}

template <unsigned Bits>
struct Types;
// Ties a bit width to its tensor types. Level has no TCM variant because output 3 is a plain
// tensor even when scores and table are in TCM.
template <>
struct Types<8> {
  using Score = QuantUint8Tensor;
  using ScoreT = QuantUint8Tensor_TCM;
  using Level = QuantUint8Tensor;
  using E = uint8_t;
  // Highest level of the element type; clamping of the threshold and the generated extremes both
  // use it.
  static constexpr uint32_t top = 255;
};
template <>
struct Types<16> {
  using Score = QuantUint16Tensor;
  using ScoreT = QuantUint16Tensor_TCM;
  using Level = QuantUint16Tensor;
  using E = uint16_t;
  static constexpr uint32_t top = 65535;
};

// Selects the body under test and the memory of table and scores together. With a plain table both
// Impl and Sort give the dense form; with a TCM table both compact, and the dense form needs its
// own entry, DenseTcm.
enum class Body { ImplDdr, ImplTcm, SortDdr, SortTcm, DenseTcm };

// Maps a Body to the function template for this width and table type. The choices on Bits and TTab
// are made with if constexpr so that a body is instantiated only for the types it is paired with;
// the choice between Impl, Sort and Dense is an ordinary run-time one. A Body that does not match
// the table type falls through to the sorting body, so run_body must pick the tensors to suit b.
template <unsigned Bits, class TTab, class TScore>
GraphStatus call(Body b, TTab& t, Int32Tensor& c, Int32Tensor& f, typename Types<Bits>::Level& l, TScore const& s,
                 PlainFloatTensor const& thr) {
  if constexpr (Bits == 8) {
    if constexpr (std::is_same_v<TTab, QuantInt32Tensor>) {
      return b == Body::ImplDdr ? score_filter_impl<TTab, TScore>(t, c, f, l, s, thr)
                                : score_filter<TTab, TScore, true>(t, c, f, l, s, thr);
    } else {
      return b == Body::ImplTcm    ? score_filter_impl<TTab, TScore>(t, c, f, l, s, thr)
             : b == Body::DenseTcm ? score_filter_dense<TTab, TScore>(t, c, f, l, s, thr)
                                   : score_filter<TTab, TScore, true>(t, c, f, l, s, thr);
    }
  } else {
    if constexpr (std::is_same_v<TTab, QuantInt32Tensor>) {
      return b == Body::ImplDdr ? score_filter_impl_u16<TTab, TScore>(t, c, f, l, s, thr)
                                : score_filter_u16<TTab, TScore, true>(t, c, f, l, s, thr);
    } else {
      return b == Body::ImplTcm    ? score_filter_impl_u16<TTab, TScore>(t, c, f, l, s, thr)
             : b == Body::DenseTcm ? score_filter_dense_u16<TTab, TScore>(t, c, f, l, s, thr)
                                   : score_filter_u16<TTab, TScore, true>(t, c, f, l, s, thr);
    }
  }
}

// Copies of everything a call may have written, because the tensors themselves die with run_body's
// Tensors object.
struct Outcome {
  GraphStatus status;
  std::vector<uint32_t> table;
  std::vector<int32_t> counts, form;
  uint32_t level;
  // True when the first element past the storage of each of the four outputs still holds kCanary,
  // meaning no output was overrun there.
  bool canaries_intact;
};

// One direct call on scores [1, H, W, D] (levels given) with the table,
// counts and form word prefilled with marker words.
template <unsigned Bits>
Outcome run_body(Body b, uint32_t H, uint32_t W, uint32_t D, std::vector<uint32_t> const& levels, float thr,
                 float step, int32_t off, std::vector<uint32_t> tab_dims = {}, std::vector<uint32_t> cnt_dims = {},
                 std::vector<uint32_t> form_dims = {1, 1, 1, 1}) {
  using T = Types<Bits>;
  // Empty dims mean the shapes that fit exactly: a table shaped like the scores and one count per
  // row, H·W in all. Tests of layout and refusals pass their own.
  if (tab_dims.empty()) tab_dims = {1, H, W, D};
  if (cnt_dims.empty()) cnt_dims = {1, 1, H, W};
  Tensors ts;
  auto& cnt = ts.make<Int32Tensor>(cnt_dims);
  auto& form = ts.make<Int32Tensor>(form_dims);
  auto& lev = ts.make<typename T::Level>({1, 1, 1, 1});
  auto& th = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(th.raw_data()) = thr;
  // Writes whole 32-bit words, which suits the table, counts and form tensors but not the narrower
  // level output; that one gets its marker separately.
  auto fill = [](Tensor& t, uint32_t words, uint32_t v) {
    for (uint32_t i = 0; i < words; ++i) static_cast<uint32_t*>(t.raw_data())[i] = v;
  };
  Outcome o{};
  // Generic over table and score types, so the plain and TCM branches below share one sequence:
  // fill inputs and markers, call, then copy the outputs out. The markers have to be in place
  // before the call, or untouched words could not be told from written ones.
  auto finish = [&](auto& tab, auto& sc) {
    // Needs at least H·W·D levels, each within the element type, since the cast drops higher bits.
    for (uint32_t i = 0; i < H * W * D; ++i) static_cast<typename T::E*>(sc.raw_data())[i] = static_cast<typename T::E>(levels[i]);
    // Each output gets a different marker, so a failing comparison also shows which output a stray
    // word came from.
    fill(tab, tab.total_storage_elements(), 0xDEADBEEF);
    fill(cnt, cnt.total_storage_elements(), 0xC0C0C0C0);
    fill(form, form.total_storage_elements(), 0x77777777);
    // 0x5A is the level marker the refusal test expects to find again.
    static_cast<typename T::E*>(lev.raw_data())[0] = 0x5A;
    o.status = call<Bits>(b, tab, cnt, form, lev, sc, th);
    // The whole storage is copied, not just the part the scores cover, so tests can also look at
    // the gaps and tails that must stay as they were.
    o.table.assign(static_cast<uint32_t*>(tab.raw_data()), static_cast<uint32_t*>(tab.raw_data()) + tab.total_storage_elements());
    o.counts.assign(static_cast<int32_t*>(cnt.raw_data()), static_cast<int32_t*>(cnt.raw_data()) + cnt.total_storage_elements());
    o.form.assign(static_cast<int32_t*>(form.raw_data()), static_cast<int32_t*>(form.raw_data()) + form.total_storage_elements());
    o.level = static_cast<typename T::E*>(lev.raw_data())[0];
    o.canaries_intact = after_storage(tab)[0] == kCanary && after_storage(cnt)[0] == kCanary &&
                        after_storage(form)[0] == kCanary && after_storage(lev)[0] == kCanary;
  };
  // Table and scores have to come from the same memory kind, because call distinguishes the bodies
  // by the table type.
  if (b == Body::ImplDdr || b == Body::SortDdr) {
    auto& tab = ts.make<QuantInt32Tensor>(tab_dims);
    auto& sc = ts.make<typename T::Score>({1, H, W, D}, off, step);
    finish(tab, sc);
  } else {
    auto& tab = ts.make<QuantInt32Tensor_TCM>(tab_dims);
    // The quantization goes on the scores, since offset and step turn the float threshold into a
    // level.
    auto& sc = ts.make<typename T::ScoreT>({1, H, W, D}, off, step);
    finish(tab, sc);
  }
  return o;
}

// Reproducible levels for a seed. About one in eight is forced to 0 and one in eight to the top
// level, the two ends where the pass rule is special; the rest are spread over the full range.
template <unsigned Bits>
std::vector<uint32_t> levels_of(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (auto& x : v) {
    const uint32_t r = rng() % 8;
    x = r == 0 ? 0 : r == 1 ? Types<Bits>::top : rng() % (Types<Bits>::top + 1);
  }
  return v;
}

// Runs both compacting bodies on one input and holds each to model_row, then to the other. The
// function returns void because the ASSERT macros need that; a failed one leaves this helper only,
// and the caller's loop goes on to the next threshold.
template <unsigned Bits>
void check_compacting_forms(uint32_t D, float thr) {
  const uint32_t H = 2, W = 3;
  const auto lv = levels_of<Bits>(H * W * D, D * 7 + Bits);
  // With step 1 and offset 0 the level is just the rounded threshold, for example 2.5 gives 3.
  const int32_t L = threshold_level(thr, 1.0f, 0);
  // Clamped to the score range before use: at 8 bits -3 becomes 0 and 1e9 becomes 255. This
  // clamped value is also what output 3 must store.
  const uint32_t lc = L < 0 ? 0 : L > int32_t(Types<Bits>::top) ? Types<Bits>::top : uint32_t(L);
  // Level 0 does not pass even when the threshold level is 0, so the smallest passing level is 1.
  const uint32_t pass_min = lc < 1 ? 1 : lc;
  auto sc = run_body<Bits>(Body::ImplTcm, H, W, D, lv, thr, 1.0f, 0);
  auto so = run_body<Bits>(Body::SortTcm, H, W, D, lv, thr, 1.0f, 0);
  ASSERT_EQ(sc.status, 0);
  ASSERT_EQ(so.status, 0);
  for (auto const* o : {&sc, &so}) {
    EXPECT_TRUE(o->canaries_intact);
    EXPECT_EQ(o->level, lc);
    // Form word 0 announces compacted rows; the dense form writes 1.
    EXPECT_EQ(o->form[0], 0);
    for (uint32_t r = 0; r < H * W; ++r) {
      // The table has the scores' shape here, so row r starts at r·D in both.
      const auto want = model_row<Bits>(std::vector<uint32_t>(lv.begin() + r * D, lv.begin() + (r + 1) * D), pass_min);
      ASSERT_EQ(o->counts[r], int32_t(want.size())) << "row " << r << " D " << D;
      for (uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(o->table[r * D + i], want[i]) << "row " << r << " " << i;
      // The two widths treat the rest of a row differently: at 16 bits it is cleared to zero, at 8
      // bits it keeps what was there before the call, so a reader of the 8-bit table has to stop
      // at the count.
      for (uint32_t i = want.size(); i < D; ++i)
        ASSERT_EQ(o->table[r * D + i], Bits == 16 ? 0u : 0xDEADBEEFu) << "row " << r << " past " << i;
    }
  }
  // Whole tables are compared, tails included, so the two bodies are interchangeable word for
  // word.
  EXPECT_EQ(sc.table, so.table);
  EXPECT_EQ(sc.counts, so.counts);
}

TEST(ScoreFilterCompaction, ScatterAndSortingEqualTheModelAcrossChunkSizes) {
  // One below, at and one above 32, 64 and 128, where a full block turns into a block with a
  // remainder. 1 is the shortest row, and 300 = 2·128 + 44 has several blocks and a partial one.
  for (uint32_t D : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    // The values cover both clamps and the rounding: -3 and 0 let through each nonzero level,
    // 254.5 rounds to 255 so only the top level is left, and 1e9 is clamped to the same level.
    for (float thr : {0.0f, -3.0f, 1.0f, 2.5f, 100.0f, 254.5f, 1e9f}) {
      SCOPED_TRACE(std::to_string(D) + " thr " + std::to_string(thr));
      check_compacting_forms<8>(D, thr);
    }
    // 30000.4 rounds down to 30000; 65535 is the top level itself and 1e9 is clamped to it.
    for (float thr : {0.0f, 1.0f, 30000.4f, 65535.0f, 1e9f}) {
      SCOPED_TRACE(std::to_string(D) + " thr16 " + std::to_string(thr));
      check_compacting_forms<16>(D, thr);
    }
  }
}

TEST(ScoreFilterCompaction, LevelZeroNeverPassesAndHalfStepsRoundUp) {
  // Indices 0 and 5 hold level 0 and are in none of the expected lists. Levels 2 and 3 lie on
  // either side of the rounding: 2.5 becomes 3 and drops index 2, while 2.4 becomes 2 and keeps
  // it.
  const std::vector<uint32_t> lv = {0, 1, 2, 3, 4, 0, 255, 3};
  struct Case {
    float thr;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {-5.0f, {1 << 8 | 1, 2 << 8 | 2, 3 << 8 | 3, 4 << 8 | 4, 6 << 8 | 255, 7 << 8 | 3}},
      {0.0f, {1 << 8 | 1, 2 << 8 | 2, 3 << 8 | 3, 4 << 8 | 4, 6 << 8 | 255, 7 << 8 | 3}},
      {2.5f, {3 << 8 | 3, 4 << 8 | 4, 6 << 8 | 255, 7 << 8 | 3}},
      {2.4f, {2 << 8 | 2, 3 << 8 | 3, 4 << 8 | 4, 6 << 8 | 255, 7 << 8 | 3}},
      {1000.0f, {6 << 8 | 255}},
  };
  for (Body b : {Body::ImplTcm, Body::SortTcm})
    for (auto const& c : cases) {
      auto o = run_body<8>(b, 1, 1, 8, lv, c.thr, 1.0f, 0);
      ASSERT_EQ(o.status, 0);
      ASSERT_EQ(o.counts[0], int32_t(c.want.size())) << c.thr;
      // Only the first counts[0] words are compared, because the 8-bit rows keep their earlier
      // contents beyond them.
      EXPECT_EQ(std::vector<uint32_t>(o.table.begin(), o.table.begin() + c.want.size()), c.want) << c.thr;
    }
  // The level in output 3 is clamped: 1000 stores 255.
  EXPECT_EQ(run_body<8>(Body::ImplTcm, 1, 1, 8, lv, 1000.0f, 1.0f, 0).level, 255u);
  // A negative threshold stores 0, although the smallest level that passes is 1.
  EXPECT_EQ(run_body<8>(Body::ImplTcm, 1, 1, 8, lv, -5.0f, 1.0f, 0).level, 0u);
  // A NaN threshold: level -1, every nonzero level passes.
  auto n = run_body<8>(Body::SortTcm, 1, 1, 8, lv, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0);
  // Six of the eight levels are nonzero. The stored level is -1 clamped to 0.
  EXPECT_EQ(n.counts[0], 6);
  EXPECT_EQ(n.level, 0u);
}

TEST(ScoreFilterDense, LevelsZeroExtendedFormWordOneCountsUntouched) {
  // The three ways to reach the dense form: either body with a plain table, or the dense function
  // with a TCM one.
  for (Body b : {Body::ImplDdr, Body::SortDdr, Body::DenseTcm}) {
    for (uint32_t D : {1u, 127u, 128u, 129u, 300u}) {
      const auto lv = levels_of<8>(2 * 3 * D, D);
      // The threshold filters nothing in this form; it only reaches output 3, as level 7.
      auto o = run_body<8>(b, 2, 3, D, lv, 7.0f, 1.0f, 0);
      ASSERT_EQ(o.status, 0);
      EXPECT_TRUE(o.canaries_intact);
      // Words are compared at full width, so bits left above the 8-bit level would fail.
      for (uint32_t i = 0; i < lv.size(); ++i) ASSERT_EQ(o.table[i], lv[i]) << i;
      // The counts keep their marker, so a consumer has to read the form word before trusting
      // them.
      for (int32_t c : o.counts) EXPECT_EQ(uint32_t(c), 0xC0C0C0C0u);
      EXPECT_EQ(o.form[0], 1);
      EXPECT_EQ(o.level, 7u);
      // A different seed gives the 16-bit run its own data on the same shapes.
      const auto l16 = levels_of<16>(2 * 3 * D, D + 1);
      auto p = run_body<16>(b, 2, 3, D, l16, 7.0f, 1.0f, 0);
      ASSERT_EQ(p.status, 0);
      for (uint32_t i = 0; i < l16.size(); ++i) ASSERT_EQ(p.table[i], l16[i]) << i;
      for (int32_t c : p.counts) EXPECT_EQ(uint32_t(c), 0xC0C0C0C0u);
      EXPECT_EQ(p.form[0], 1);
    }
  }
}

// Row (h, w) of a table wider than the scores: the dense form packs each h's
// rows one after another from h·e2·e3, the compacted forms start each at
// (h·e2 + w)·e3; the form word lands at (h·f2 + w)·f3 only inside output 2.
TEST(ScoreFilterLayout, RowStartsAndFormWordPositions) {
  // With output 0 at {1, 2, 3, 4} the compacted rows start at (h·3 + w)·4, that is 0, 4, 12 and
  // 16, while the dense form puts six levels from 0 and six from 1·3·4 = 12.
  const uint32_t H = 2, W = 2, D = 3;
  const std::vector<uint32_t> lv = {5, 0, 6, 7, 8, 0, 0, 0, 9, 1, 2, 3};
  auto d = run_body<8>(Body::ImplDdr, H, W, D, lv, 1.0f, 1.0f, 0, {1, 2, 3, 4}, {}, {1, 2, 2, 2});
  ASSERT_EQ(d.status, 0);
  // Position of each score in the dense table; words 6 to 11 lie between the two packed groups.
  const std::vector<uint32_t> dense_at = {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 16, 17};
  for (uint32_t i = 0; i < lv.size(); ++i) EXPECT_EQ(d.table[dense_at[i]], lv[i]) << i;
  // Output 0 rows: h < 2, w < 3 of output 0 -> positions (h·2 + w)·2 in [0, 8).
  const std::vector<int32_t> form_want = {1, 0x77777777, 1, 0x77777777, 1, 0x77777777, 1, 0x77777777};
  EXPECT_EQ(d.form, form_want);
  // Counts of {1, 1, 2, 5} are wider than W = 2, which puts the count of row (h, w) at h·5 + w: 0,
  // 1, 5 and 6.
  auto c = run_body<8>(Body::SortTcm, H, W, D, lv, 1.0f, 1.0f, 0, {1, 2, 3, 4}, {1, 1, 2, 5});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.table[0], 0u << 8 | 5);
  EXPECT_EQ(c.table[1], 2u << 8 | 6);
  EXPECT_EQ(c.table[4], 0u << 8 | 7);
  EXPECT_EQ(c.table[5], 1u << 8 | 8);
  EXPECT_EQ(c.table[12], 2u << 8 | 9);
  EXPECT_EQ(c.table[16], 0u << 8 | 1);
  EXPECT_EQ(c.counts[0], 2);
  EXPECT_EQ(c.counts[1], 2);
  EXPECT_EQ(c.counts[5], 1);
  EXPECT_EQ(c.counts[6], 3);
  // Column 2 has no score row, so its count keeps the marker.
  EXPECT_EQ(uint32_t(c.counts[2]), 0xC0C0C0C0u);
}

TEST(ScoreFilterLevel, OutputThreeThroughItsOwnQuantization) {
  Tensors ts;
  auto& tab = ts.make<QuantInt32Tensor>({1, 1, 1, 4});
  auto& cnt = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& form = ts.make<Int32Tensor>({1, 1, 1, 1});
  // Scores use step 1 and offset 0, so the clamped level Lc equals the threshold and the cases
  // vary only output 3's own quantization.
  auto& sc = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& th = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  struct Case {
    float thr;
    int32_t off3;
    float step3;
    uint32_t want;
  };
  // offset3 + Lc / step3, ties to even, saturated.
  for (Case c : std::vector<Case>{{5.0f, 3, 2.0f, 6}, {7.0f, 3, 2.0f, 6}, {9.0f, 0, 2.0f, 4}, {200.0f, 0, 0.5f, 255},
                                  {3.0f, -10, 1.0f, 0}}) {
    // Quantization is given when a tensor is made, so each case gets a new level output while the
    // other tensors are reused.
    auto& lev = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, c.off3, c.step3);
    *static_cast<float*>(th.raw_data()) = c.thr;
    ASSERT_EQ(score_filter_impl(tab, cnt, form, lev, sc, th), 0);
    EXPECT_EQ(at(lev, 0, 0, 0, 0), c.want) << c.thr << " " << c.off3 << " " << c.step3;
  }
}

// Each case makes one output too small for scores of {1, 2, 3, 5}, which need 30 table words and
// six counts. All other outputs must be left alone as well, so the shape checks have to come
// before the first store.
TEST(ScoreFilterRefusals, ShortOutputsAreRefusedAndNothingIsWritten) {
  const std::vector<uint32_t> lv = levels_of<8>(2 * 3 * 5, 1);
  struct Case {
    const char* what;
    Body body;
    std::vector<uint32_t> tab, cnt, form;
  };
  // Total size is not enough on its own: {1, 4, 4, 4} has 64 words, more than the 30 needed, but
  // its rows hold 4 entries and a score row can yield 5. The last case has a form output without
  // any element.
  const std::vector<Case> cases = {
      {"dense table short", Body::ImplDdr, {1, 2, 3, 4}, {1, 1, 2, 3}, {1, 1, 1, 1}},
      {"compacted table short", Body::ImplTcm, {1, 2, 3, 4}, {1, 1, 2, 3}, {1, 1, 1, 1}},
      {"compacted table rows narrower than the scores", Body::SortTcm, {1, 4, 4, 4}, {1, 1, 2, 3}, {1, 1, 1, 1}},
      {"counts short", Body::ImplTcm, {1, 2, 3, 5}, {1, 1, 2, 2}, {1, 1, 1, 1}},
      {"counts short (sort)", Body::SortTcm, {1, 2, 3, 5}, {1, 1, 1, 5}, {1, 1, 1, 1}},
      {"no form word", Body::ImplDdr, {1, 2, 3, 5}, {1, 1, 2, 3}, {0, 1, 1, 1}},
  };
  for (auto const& c : cases) {
    // A new capture for each case, so exactly one message can be demanded below.
    zp_test::LogCapture log;
    auto o = run_body<8>(c.body, 2, 3, 5, lv, 3.0f, 1.0f, 0, c.tab, c.cnt, c.form);
    EXPECT_EQ(o.status, 255) << c.what;
    EXPECT_TRUE(o.canaries_intact) << c.what;
    // Markers in all three word outputs, and 0x5A in the level, prove that the refusal wrote
    // nothing.
    for (uint32_t w : o.table) ASSERT_EQ(w, 0xDEADBEEFu) << c.what;
    for (int32_t w : o.counts) ASSERT_EQ(uint32_t(w), 0xC0C0C0C0u) << c.what;
    for (int32_t w : o.form) ASSERT_EQ(uint32_t(w), 0x77777777u) << c.what;
    EXPECT_EQ(o.level, 0x5Au) << c.what;
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u) << c.what;
    EXPECT_EQ(m[0].text.rfind("nms_score_filter:", 0), 0u) << m[0].text;
    EXPECT_NE(m[0].text.find("::ERROR:"), std::string::npos) << m[0].text;
  }
  // The same shapes that fit are accepted.
  EXPECT_EQ(run_body<8>(Body::ImplTcm, 2, 3, 5, lv, 3.0f, 1.0f, 0).status, 0);
}

// Low byte first, so the 16-bit level 0x1234 becomes 34 12, the order in which the level output is
// read back below.
std::vector<uint8_t> level_bytes(std::vector<uint32_t> const& lv, unsigned bits) {
  std::vector<uint8_t> b;
  for (uint32_t v : lv) {
    b.push_back(static_cast<uint8_t>(v));
    if (bits == 16) b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}

// Builds operands from the tags of a signature and runs it through a serialized graph. Which form
// results cannot be read from the tags alone: for the same Fs tags, ScoreFilter.tcm is dense while
// ScoreFilter and ScoreFilter.non.tcm compact, hence the explicit flag.
TEST(ScoreFilterGraphs, EveryRegistrationFromItsSignature) {
  struct Reg {
    std::string sig;
    unsigned bits;
    bool compact;
  };
  const std::vector<Reg> regs = {
      {"ScoreFilter@fs.fi*2.fB*2.ff", 8, false},           {"ScoreFilter@Fs.fi*2.fB.FB.ff", 8, true},
      {"ScoreFilter.tcm@Fs.fi*2.fB.FB.ff", 8, false},      {"ScoreFilter.non.tcm@fs.fi*2.fB*2.ff", 8, false},
      {"ScoreFilter.non.tcm@Fs.fi*2.fB.FB.ff", 8, true},   {"ScoreFilter@fs.fi*2.fH*2.ff", 16, false},
      {"ScoreFilter@Fs.fi*2.fH.FH.ff", 16, true},          {"ScoreFilter.tcm@Fs.fi*2.fH.FH.ff", 16, false},
      {"ScoreFilter.non.tcm@fs.fi*2.fH*2.ff", 16, false},  {"ScoreFilter.non.tcm@Fs.fi*2.fH.FH.ff", 16, true},
  };
  OpRunner runner;
  // 129 is one full block of 128 and a remainder of one.
  const uint32_t H = 3, W = 2, D = 129;
  for (auto const& r : regs) {
    SCOPED_TRACE(r.sig);
    const auto lv = r.bits == 8 ? levels_of<8>(H * W * D, 9) : levels_of<16>(H * W * D, 9);
    const float thr = r.bits == 8 ? 100.0f : 20000.0f;
    // The text after '@' starts with the table's tag; an upper-case F there means table and scores
    // are both in TCM.
    const std::string st = r.sig.substr(r.sig.find('@') + 1);
    const bool tcm = st[0] == 'F';
    const std::string lt = r.bits == 8 ? "fB" : "fH";
    OpTensor scores = tensor(tcm ? upper(lt) : lt, {1, H, W, D}, level_bytes(lv, r.bits));
    OpTensor th = tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{thr}));
    // The counts, form word and level stay plain in each registration.
    std::vector<OpTensor> outs = {result(tcm ? "Fs" : "fs", {1, H, W, D}), result("fi", {1, 1, H, W}),
                                  result("fi", {1, 1, 1, 1}), result(lt, {1, 1, 1, 1})};
    // The last argument picks the output whose bytes come back, so the same graph is run once for
    // each of the four.
    auto t0 = runner.run(r.sig, {scores, th}, outs, 0);
    auto t1 = runner.run(r.sig, {scores, th}, outs, 1);
    auto t2 = runner.run(r.sig, {scores, th}, outs, 2);
    auto t3 = runner.run(r.sig, {scores, th}, outs, 3);
    for (auto const* t : {&t0, &t1, &t2, &t3}) {
      ASSERT_EQ(t->load, 0);
      ASSERT_EQ(t->status, 0);
    }
    // Reads a word from the byte vector by memcpy, which avoids an aliased pointer access.
    auto word = [](std::vector<uint8_t> const& b, uint32_t i) {
      uint32_t v;
      std::memcpy(&v, &b[4 * i], 4);
      return v;
    };
    EXPECT_EQ(word(t2.elements, 0), r.compact ? 0u : 1u);
    // The thresholds are whole numbers inside the range, so the cast gives the level without
    // rounding or clamping.
    const uint32_t lc = uint32_t(thr);
    EXPECT_EQ(r.bits == 8 ? uint32_t(t3.elements[0]) : uint32_t(t3.elements[0] | t3.elements[1] << 8), lc);
    for (uint32_t row = 0; row < H * W; ++row) {
      std::vector<uint32_t> rl(lv.begin() + row * D, lv.begin() + (row + 1) * D);
      // In a dense result the table is the levels themselves, and there are no counts to compare.
      if (!r.compact) {
        for (uint32_t i = 0; i < D; ++i) ASSERT_EQ(word(t0.elements, row * D + i), rl[i]);
        continue;
      }
      // lc is at least 1 here, so it can serve directly as the smallest passing level.
      const auto want = r.bits == 8 ? model_row<8>(rl, lc) : model_row<16>(rl, lc);
      ASSERT_EQ(word(t1.elements, row), want.size());
      for (uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(word(t0.elements, row * D + i), want[i]);
      // Only the 16-bit form clears the rest of a row; the contents of an 8-bit tail are not
      // defined by the op and are left unchecked.
      if (r.bits == 16) {
        for (uint32_t i = want.size(); i < D; ++i) ASSERT_EQ(word(t0.elements, row * D + i), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace nms_score_filter_test
}  // namespace ops_int_test
