// The op type signatures of the quantized op family. They are derived: the
// registration computes each from its execute function's operand types, and
// this table is what a graph producer must write to name them (two bodies
// of one type pair carry implementation names of their own).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {
namespace signatures_test {
namespace {

// One expected registration. The three fields together form the compared key, so a row matches
// only when op name, signature and code all agree.
struct Derived {
  char const* op;
  char const* signature;
  // Compared with size_align_code of the registered entry. The elementwise rows carry 0x52 and the
  // rows of the other groups 0x42.
  uint32_t flags;  // the registration's size and alignment code
};

// DERIVED from the execute functions (outputs first, then inputs).
const Derived kDerived[] = {
    // quantize
    {"q::Quantize_uint8", "Quantize_uint8@fB.ff", 0x42},
    {"q::Quantize", "Quantize@fB.ff", 0x42},
    {"q::Quantize", "Quantize@FB.Ff", 0x42},
    {"q::Quantize", "Quantize@fB*2", 0x42},
    {"q::Quantize", "Quantize@FB*2", 0x42},
    {"q::Quantize", "Quantize@fH.ff", 0x42},
    {"q::Quantize", "Quantize@FH.Ff", 0x42},
    {"q::Quantize", "Quantize_tile@fH.ff", 0x42},
    {"q::Quantize", "Quantize_tile@FH.Ff", 0x42},
    {"q::Quantize", "Quantize@cH.ff", 0x42},
    {"q::Quantize", "Quantize@CH.Ff", 0x42},
    {"q::Quantize.crt", "Quantize.crt@cH.ff", 0x42},
    {"q::Quantize.crt", "Quantize.crt@CH.Ff", 0x42},
    {"q::Quantize", "Quantize@fh.ff", 0x42},
    {"q::Quantize", "Quantize@Fh.Ff", 0x42},
    // requantize
    {"q::Requantize", "Requantize@cH*2", 0x42},
    {"q::Requantize", "Requantize@CH*2", 0x42},
    {"q::Requantize", "Requantize@fH*2", 0x42},
    {"q::Requantize", "Requantize@FH*2", 0x42},
    {"q::Requantize", "Requantize@t*2", 0x42},
    {"q::Cast", "Cast@t*2", 0x42},
    {"q::Cast", "Cast@fH.fB", 0x42},
    {"q::Cast", "Cast@cH.cB", 0x42},
    {"q::Cast", "Cast@cB.cH", 0x42},
    // elementwise
    {"q::Add", "Add@t*3", 0x52},
    {"q::Add", "Add@ff*3", 0x52},
    {"q::Add", "Add@Ff*3", 0x52},
    {"q::Add", "Add@fH*3", 0x52},
    {"q::Add", "Add@FH*3", 0x52},
    {"q::Sub", "Sub@t*3", 0x52},
    {"q::Sub", "Sub@ff*3", 0x52},
    {"q::Mul", "Mul@t*3", 0x52},
    {"q::Mul", "Mul@ff*3", 0x52},
    {"q::Mul", "Mul@CH*3", 0x52},
    {"q::Mul", "Mul@FH*2.fH", 0x52},
    {"q::Mul", "Mul@FH*3", 0x52},
    {"q::Div", "Div@t*3", 0x52},
    {"q::Div", "Div@ff*3", 0x52},
    {"q::FloorDiv", "FloorDiv@t*3", 0x52},
    {"q::FloorDiv", "FloorDiv@ff*3", 0x52},
    {"q::Minimum", "Minimum@t*3", 0x52},
    {"q::Minimum", "Minimum@ff*3", 0x52},
    {"q::Maximum", "Maximum@t*3", 0x52},
    {"q::Maximum", "Maximum@ff*3", 0x52},
    {"q::Modulo", "Modulo@ff*3", 0x52},
    {"q::SquaredDifference", "SquaredDifference@t*3", 0x52},
    {"q::SquaredDifference", "SquaredDifference@ff*3", 0x52},
    // dequantize
    {"q::Dequantize", "Dequantize@ff.fH", 0x42},
    {"q::Dequantize", "Dequantize@Ff.FH", 0x42},
    {"q::Dequantize", "Dequantize@ff.cH", 0x42},
    {"q::Dequantize", "Dequantize@Ff.CH", 0x42},
    {"q::Dequantize", "Dequantize@ff.fB", 0x42},
    {"q::Dequantize", "Dequantize@Ff.FB", 0x42},
    {"q::Dequantize", "Dequantize@ff.cB", 0x42},
    {"q::Dequantize", "Dequantize@Ff.CB", 0x42},
    {"q::Dequantize", "Dequantize@ff.fb", 0x42},
    {"q::Dequantize", "Dequantize@Ff.Fb", 0x42},
    {"q::Dequantize", "Dequantize@ff.cb", 0x42},
    {"q::Dequantize", "Dequantize@Ff.Cb", 0x42},
    {"q::Dequantize", "Dequantize@ff.t", 0x42},
    {"q::Dequantize", "Dequantize@fe.fH", 0x42},
    {"q::Dequantize", "Dequantize@Fe.FH", 0x42},
    {"q::Dequantize", "Dequantize_good@ce.cH", 0x42},
    {"q::Dequantize", "Dequantize_good@Ce.CH", 0x42},
    {"q::Dequantize", "Dequantize_fallback@ce.cH", 0x42},
    {"q::Dequantize", "Dequantize_fallback@Ce.CH", 0x42},
    {"q::Dequantize", "Dequantize@fe.fB", 0x42},
    {"q::Dequantize", "Dequantize@Fe.FB", 0x42},
    {"q::Dequantize", "Dequantize@ce.cB", 0x42},
    {"q::Dequantize", "Dequantize@Ce.CB", 0x42},
    {"q::Dequantize", "Dequantize_better@Ff.FH", 0x42},
    {"q::Dequantize", "Dequantize_better@ff.fH", 0x42},
    {"q::Dequantize", "Dequantize_better@ff.FH", 0x42},
    // From half precision.
    {"q::Quantize", "Quantize@cH.ce", 0x42},
    {"q::Quantize", "Quantize@CH.Ce", 0x42},
    {"q::Quantize", "Quantize@fH.fe", 0x42},
    {"q::Quantize", "Quantize@FH.Fe", 0x42},
    {"q::Quantize", "Quantize_fallback@cH.ce", 0x42},
    {"q::Quantize", "Quantize_fallback@CH.Ce", 0x42},
    {"q::Quantize", "Quantize@cB.ce", 0x42},
    {"q::Quantize", "Quantize@CB.Ce", 0x42},
    {"q::Quantize", "Quantize@fB.fe", 0x42},
    {"q::Quantize", "Quantize@FB.Fe", 0x42},
    {"q::Quantize", "Quantize_fallback@cB.ce", 0x42},
    {"q::Quantize", "Quantize_fallback@CB.Ce", 0x42},
};

using Entry = std::tuple<std::string, std::string, uint32_t>;

// Collects what the registry holds for the four source files of the family, in the same tuple form
// as the expected table, so that the two sets can be compared directly. Order of registration
// plays no part.
std::set<Entry> registered_of_family() {
  std::set<Entry> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and an explicit length, so the comparison below does not
    // depend on a terminator.
    const std::string path(rec->short_path, rec->short_path_len);
    // Rows of other files are left out, or they would be reported as absent from the table. The
    // match is on the exact short path: if one of these files were renamed, its rows would drop
    // out here and the test would report them as not registered.
    if (path != "quant/quantize.cpp" && path != "quant/requantize.cpp" && path != "elementwise/elementwise.cpp" &&
        path != "quant/dequantize.cpp")
      continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Entries store offsets, not pointers: name and signature are found by adding them to the
      // record's own names and sigs, so an entry can be read only together with its record.
      auto const& e = rec->impls[i];
      r.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code});
    }
  }
  return r;
}

// Checks equality of the two sets as two inclusions, so that a failure names the row concerned and
// the side it is missing from. The EXPECT macros let the loops run on, so one run lists every
// mismatch. Adding, removing or renaming a registration in the four files needs the same change in
// kDerived.
TEST(QuantizedFamilySignatures, TheRegisteredSignaturesAreExactlyTheDerivedTable) {
  std::set<Entry> expected;
  for (auto const& d : kDerived) {
    // The set would silently absorb a repeated row, so the insert result is checked here, before
    // the comparison.
    EXPECT_TRUE(expected.insert({d.op, d.signature, d.flags}).second) << "twice in the table: " << d.signature;
  }
  const auto got = registered_of_family();
  // A row with a wrong code fails in both loops: if Add@t*3 were registered with 0x42, the table's
  // 0x52 row would be reported here and the registered one below, both under the same signature.
  for (auto const& e : expected) EXPECT_TRUE(got.count(e)) << "not registered: " << std::get<1>(e);
  // Catches a body that was registered without a row being added to the table.
  for (auto const& e : got) EXPECT_TRUE(expected.count(e)) << "not in the table: " << std::get<1>(e);
  // Every signature names one implementation.
  std::set<std::string> sigs;
  for (auto const& e : got) EXPECT_TRUE(sigs.insert(std::get<1>(e)).second) << std::get<1>(e);
}

}  // namespace
}  // namespace signatures_test
}  // namespace ops_int_test
