// The type signatures of the comparison, arg-extremum, predicate, check,
// clamp and control-flow ops. They are derived: registration computes each
// from its execute function's operand types, and this table is what a graph
// producer must write to name them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {
namespace control_compare_signatures_test {
namespace {

// Each row pairs a registered name with its signature. The signature repeats the name without its
// "q::" prefix, then lists the operands after "@", joined by dots, with "*N" repeating the code
// before it N times. "Equal@cB*2.fB" therefore reads as output cB, first input cB, second input
// fB, and "If@t*4." as four t operands followed by the graph handle.
struct Derived {
  // Kept with the "q::" prefix because it is compared as a whole string with the name stored in
  // the registration record.
  char const* op;
  // Must match the registered text character for character, case included: "Equal@cB*3" and
  // "Equal@CB*3" are separate rows, and a row for one does not cover the other.
  char const* signature;
};

// DERIVED from the execute functions (outputs first, then inputs; a trailing
// "." is the graph handle).
const Derived kDerived[] = {
    // control flow
    {"q::If", "If@t*4."},
    {"q::Loop", "Loop@t*3."},
    // check and clamp
    {"q::Check", "Check@t*2"},
    {"q::Check_512b", "Check_512b@t*2"},
    {"q::Clamp", "Clamp@t*4"},
    {"q::Clamp", "Clamp@ff*4"},
    // comparisons, reference
    {"q::Equal", "Equal@t*3"},
    {"q::Equal", "Equal@t.ff*2"},
    {"q::NotEqual", "NotEqual@t*3"},
    {"q::NotEqual", "NotEqual@t.ff*2"},
    {"q::Less", "Less@t*3"},
    {"q::Less", "Less@t.ff*2"},
    {"q::LessEqual", "LessEqual@t*3"},
    {"q::LessEqual", "LessEqual@t.ff*2"},
    {"q::Greater", "Greater@t*3"},
    {"q::Greater", "Greater@t.ff*2"},
    {"q::GreaterEqual", "GreaterEqual@t*3"},
    {"q::GreaterEqual", "GreaterEqual@t.ff*2"},
    {"q::Equal", "Equal@cB.ce*2"},
    {"q::Equal", "Equal@CB.Ce*2"},
    // comparisons, vector
    {"q::Equal", "Equal@cB*3"},
    {"q::Equal", "Equal@CB*3"},
    {"q::Equal", "Equal@fB*3"},
    {"q::Equal", "Equal@FB*3"},
    {"q::Equal", "Equal@cB.cH*2"},
    {"q::Equal", "Equal@CB.CH*2"},
    {"q::Equal", "Equal@fB.fH*2"},
    {"q::Equal", "Equal@FB.FH*2"},
    {"q::Equal", "Equal@cB.ci*2"},
    {"q::Equal", "Equal@CB.Ci*2"},
    {"q::Equal", "Equal@fB.fi*2"},
    {"q::Equal", "Equal@FB.Fi*2"},
    {"q::NotEqual", "NotEqual@cB*3"},
    {"q::NotEqual", "NotEqual@CB*3"},
    {"q::NotEqual", "NotEqual@fB*3"},
    {"q::NotEqual", "NotEqual@FB*3"},
    {"q::NotEqual", "NotEqual@cB.cH*2"},
    {"q::NotEqual", "NotEqual@CB.CH*2"},
    {"q::NotEqual", "NotEqual@fB.fH*2"},
    {"q::NotEqual", "NotEqual@FB.FH*2"},
    {"q::NotEqual", "NotEqual@cB.ci*2"},
    {"q::NotEqual", "NotEqual@CB.Ci*2"},
    {"q::NotEqual", "NotEqual@fB.fi*2"},
    {"q::NotEqual", "NotEqual@FB.Fi*2"},
    {"q::Less", "Less@cB*3"},
    {"q::Less", "Less@CB*3"},
    {"q::Less", "Less@fB*3"},
    {"q::Less", "Less@FB*3"},
    {"q::Less", "Less@cB.cH*2"},
    {"q::Less", "Less@CB.CH*2"},
    {"q::Less", "Less@fB.fH*2"},
    {"q::Less", "Less@FB.FH*2"},
    {"q::Less", "Less@cB.ci*2"},
    {"q::Less", "Less@CB.Ci*2"},
    {"q::Less", "Less@fB.fi*2"},
    {"q::Less", "Less@FB.Fi*2"},
    {"q::LessEqual", "LessEqual@cB*3"},
    {"q::LessEqual", "LessEqual@CB*3"},
    {"q::LessEqual", "LessEqual@fB*3"},
    {"q::LessEqual", "LessEqual@FB*3"},
    {"q::LessEqual", "LessEqual@cB.cH*2"},
    {"q::LessEqual", "LessEqual@CB.CH*2"},
    {"q::LessEqual", "LessEqual@fB.fH*2"},
    {"q::LessEqual", "LessEqual@FB.FH*2"},
    {"q::LessEqual", "LessEqual@cB.ci*2"},
    {"q::LessEqual", "LessEqual@CB.Ci*2"},
    {"q::LessEqual", "LessEqual@fB.fi*2"},
    {"q::LessEqual", "LessEqual@FB.Fi*2"},
    {"q::Greater", "Greater@cB*3"},
    {"q::Greater", "Greater@CB*3"},
    {"q::Greater", "Greater@fB*3"},
    {"q::Greater", "Greater@FB*3"},
    {"q::Greater", "Greater@cB.cH*2"},
    {"q::Greater", "Greater@CB.CH*2"},
    {"q::Greater", "Greater@fB.fH*2"},
    {"q::Greater", "Greater@FB.FH*2"},
    {"q::Greater", "Greater@cB.ci*2"},
    {"q::Greater", "Greater@CB.Ci*2"},
    {"q::Greater", "Greater@fB.fi*2"},
    {"q::Greater", "Greater@FB.Fi*2"},
    {"q::GreaterEqual", "GreaterEqual@cB*3"},
    {"q::GreaterEqual", "GreaterEqual@CB*3"},
    {"q::GreaterEqual", "GreaterEqual@fB*3"},
    {"q::GreaterEqual", "GreaterEqual@FB*3"},
    {"q::GreaterEqual", "GreaterEqual@cB.cH*2"},
    {"q::GreaterEqual", "GreaterEqual@CB.CH*2"},
    {"q::GreaterEqual", "GreaterEqual@fB.fH*2"},
    {"q::GreaterEqual", "GreaterEqual@FB.FH*2"},
    {"q::GreaterEqual", "GreaterEqual@cB.ci*2"},
    {"q::GreaterEqual", "GreaterEqual@CB.Ci*2"},
    {"q::GreaterEqual", "GreaterEqual@fB.fi*2"},
    {"q::GreaterEqual", "GreaterEqual@FB.Fi*2"},
    {"q::Equal", "Equal@cB*2.fB"},
    // arg-extremum
    {"q::Argmax", "Argmax@t*3"},
    {"q::Argmax", "Argmax@t.ff.t"},
    {"q::Argmax", "Argmax@fi.fB.fi"},
    {"q::Argmax", "Argmax@fi.cB.fi"},
    {"q::Argmax", "Argmax@fi.fH.fi"},
    {"q::Argmax", "Argmax@fi.cH.fi"},
    {"q::Argmax.depth", "Argmax.depth@fi.fB.t"},
    {"q::Argmax.depth", "Argmax.depth@fi.cB.t"},
    {"q::Argmax.depth", "Argmax.depth@fi.fH.t"},
    {"q::Argmax.depth", "Argmax.depth@fi.cH.t"},
    {"q::Argmax.depth", "Argmax.depth@fs.fB.t"},
    {"q::Argmax.depth", "Argmax.depth@fs.cB.t"},
    {"q::Argmax.depth", "Argmax.depth@fs.fH.t"},
    {"q::Argmax.depth", "Argmax.depth@fs.cH.t"},
    {"q::Argmax.depth", "Argmax.depth@Fi.FB.t"},  // assumed: the VTCM pair of the plain depth names
    {"q::Argmax.depth", "Argmax.depth@Fi.CB.t"},  // assumed: the VTCM pair of the plain depth names
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fi.FB.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fi.CB.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fi.FH.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fi.CH.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fs.FB.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fs.CB.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fs.FH.t"},
    {"q::Argmax.depth.tcm", "Argmax.depth.tcm@Fs.CH.t"},
    {"q::Argmin", "Argmin@t*3"},
    {"q::Argmin", "Argmin@t.ff.t"},
    {"q::Argmin", "Argmin@fi.fB.fi"},
    {"q::Argmin", "Argmin@fi.cB.fi"},
    {"q::Argmin", "Argmin@fi.fH.fi"},
    {"q::Argmin", "Argmin@fi.cH.fi"},
    {"q::Argmin.depth", "Argmin.depth@fi.fB.t"},
    {"q::Argmin.depth", "Argmin.depth@fi.cB.t"},
    {"q::Argmin.depth", "Argmin.depth@fi.fH.t"},
    {"q::Argmin.depth", "Argmin.depth@fi.cH.t"},
    {"q::Argmin.depth", "Argmin.depth@fs.fB.t"},
    {"q::Argmin.depth", "Argmin.depth@fs.cB.t"},
    {"q::Argmin.depth", "Argmin.depth@fs.fH.t"},
    {"q::Argmin.depth", "Argmin.depth@fs.cH.t"},
    {"q::Argmin.depth", "Argmin.depth@Fi.FB.t"},  // assumed: the VTCM pair of the plain depth names
    {"q::Argmin.depth", "Argmin.depth@Fi.CB.t"},  // assumed: the VTCM pair of the plain depth names
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fi.FB.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fi.CB.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fi.FH.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fi.CH.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fs.FB.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fs.CB.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fs.FH.t"},
    {"q::Argmin.depth.tcm", "Argmin.depth.tcm@Fs.CH.t"},
    {"q::Argmax.depth.short", "Argmax.depth.short@cB*2"},
    {"q::Argmax.depth.short.tcm", "Argmax.depth.short.tcm@CB*2"},
    // predicates
    {"q::AllTrue", "AllTrue@qB.t"},
    {"q::AllFalse.mobilebert_token_mask", "AllFalse.mobilebert_token_mask@qB.CB"},
    {"q::ToPredicate", "ToPredicate@qH.t"},
};

// Selects which records the test reads, by exact match on the record's short path. An operation
// file left out of this set goes unexamined, while a misspelt path makes its rows fail as "not
// registered". Extending the table to another source file therefore means adding its path here and
// its row count to the total at the end.
const std::set<std::string> kFiles = {"control/conditional.cpp", "control/check.cpp",   "elementwise/clamp.cpp",
                                      "elementwise/compare.cpp",     "elementwise/compare_opt.cpp", "reduce/argminmax.cpp",
                                      "reduce/argminmax_opt.cpp", "reduce/all_true.cpp"};

// The comparison runs in both directions, so a registration without a row fails just as a row
// without a registration does. The checks are EXPECTs, which lets one run report each difference
// instead of stopping at the first.
TEST(ControlCompareSignatures, TheRegisteredSignaturesAreExactlyTheDerivedTable) {
  // Name and signature are stored as a pair, so a right signature registered under a wrong name
  // shows up twice: once as not registered and once as not in the table.
  std::set<std::pair<std::string, std::string>> expected, got;
  // insert() returns false in .second when the pair is already there, which turns a row pasted
  // twice into a failure instead of letting the set absorb it.
  for (auto const& d : kDerived) EXPECT_TRUE(expected.insert({d.op, d.signature}).second) << d.signature;
  // Collects signatures across the selected files. The set "got" would silently merge a repeated
  // registration, so repeats have to be caught separately here, even when they come from two
  // different files.
  std::set<std::string> sigs;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with an explicit length, so the string is built from pointer and length and
    // does not rely on a terminator.
    if (!kFiles.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      // Names and signatures lie in per-record string pools and each entry holds offsets into
      // them. No length is passed here, so the text is read up to its terminating zero, unlike the
      // path and the tag.
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off});
      EXPECT_TRUE(sigs.insert(rec->sigs + e.sig_off).second) << "twice: " << rec->sigs + e.sig_off;
      const std::string tag(e.tag, e.tag_len);
      // The == binds tighter than the ?:, so this expects "512b" for the single name q::Check_512b
      // and "core" for the rest. A new operation with another tag needs this condition widened.
      EXPECT_EQ(tag, std::string(rec->names + e.name_off) == "q::Check_512b" ? "512b" : "core") << rec->sigs + e.sig_off;
    }
  }
  for (auto const& e : expected) EXPECT_TRUE(got.count(e)) << "not registered: " << e.second;
  for (auto const& e : got) EXPECT_TRUE(expected.count(e)) << "not in the table: " << e.second;
  // The terms follow the table's groups: control flow, check and clamp, reference comparisons,
  // vector comparisons, arg-extremum, predicates. The vector term is 6 operations times 12 forms
  // plus the mixed cB/fB Equal, which gives 73; the sum is 146. The two loops above still pass if
  // a registration and its row vanish together, and this fixed number catches that. Change the
  // matching term whenever a group grows or shrinks.
  EXPECT_EQ(got.size(), 2u + 4u + 14u + 73u + 50u + 3u);
}

}  // namespace
}  // namespace control_compare_signatures_test
}  // namespace ops_int_test
