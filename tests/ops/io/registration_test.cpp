// The registrations of the input and output op files: every signature the
// files name, computed from the op functions, with the size code of its op
// object, and the tensor type the contiguous file registers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"

namespace registration_test {
namespace {

std::vector<std::string> with_tags(std::string const& name, std::string const& rest,
                                   std::vector<std::string> const& tags) {
  std::vector<std::string> v;
  for (auto const& t : tags) v.push_back(name + "@" + t + rest);
  return v;
}

TEST(IoRegistration, EverySignatureWithTheSizeCodeOfItsOpObject) {
  trisk::register_builtin_ops();
  struct Family {
    std::vector<std::string> sigs;
    uint32_t code;
  } families[] = {
      {with_tags("*Input", ".s4*3.", {"t", "ff", "fB", "fb", "fh", "fg"}), 0x62},
      {with_tags("*Output", ".s4*2.",
                 {"fB", "FB", "fH", "FH", "fb", "Fb", "fh", "Fh", "fs", "Fs", "fi", "Fi", "fl", "Fl", "ff", "Ff", "fe",
                  "Fe", "fg", "Fg"}),
       0x42},
      {with_tags("*InputContiguous_shape", ".s4*2.fi.",
                 {"fB", "FB", "f5B", "F5B", "fH", "FH", "f5H", "F5H", "fs", "Fs", "fi", "Fi", "f5i", "F5i", "ff", "Ff",
                  "f5f", "F5f", "fe", "Fe", "f5e", "F5e"}),
       0x62},
      {with_tags("*InputContiguous_shape_scale", ".s4*2.fi.s4.",
                 {"fB", "FB", "fH", "FH", "fi", "Fi", "fs", "Fs", "ff", "Ff"}),
       0x72},
      {with_tags("*InputContiguous", ".s4.fi.",
                 {"fB", "FB", "f5B", "F5B", "fH", "FH", "f5H", "F5H", "fi", "Fi", "f5i", "F5i", "ff", "Ff", "f5f", "F5f",
                  "fe", "Fe", "f5e", "F5e"}),
       0x52},
      {with_tags("*Output", ".s4*2.",
                 {"cB", "CB", "cb", "Cb", "cH", "CH", "ch", "Ch", "cs", "Cs", "ce", "Ce", "cg", "Cg", "ci", "Ci"}),
       0x42},
      {with_tags("*OutputSlice", ".s4*3.",
                 {"cB", "CB", "cb", "Cb", "cH", "CH", "ch", "Ch", "cs", "Cs", "ce", "Ce", "cg", "Cg", "ci", "Ci", "W1H",
                  "fB", "FB", "fH", "FH", "fb", "Fb", "fh", "Fh", "fs", "Fs", "fi", "Fi", "fl", "Fl", "ff", "Ff", "fe",
                  "Fe", "fg", "Fg", "Xsb"}),
       0x52},
      {with_tags("*OutputSlice", ".s5*2.s4.",
                 {"f5B", "F5B", "f5H", "F5H", "f5i", "F5i", "f5f", "F5f", "f5e", "F5e", "f5g", "F5g"}),
       0x52},
      {with_tags("*InputSlice", ".s4*6.", {"FB", "Fb", "Fh", "FH", "Fe", "Fg", "Ff", "Fi", "Fs", "Fl"}), 0x92},
      {with_tags("*InputSlice", ".s4.s5*2.s4.s5.s4.", {"FB", "Fb", "FH", "Fh", "Fe", "Fg", "Ff", "Fi"}), 0x92},
      {with_tags("*Input5D", ".s5.s4.", {"F5B", "F5H", "F5e", "F5g", "F5f", "F5i"}), 0x52},
      {with_tags("*InputSlicePad", ".s4*3.t.s4*3.", {"FB", "Fb", "Fh", "FH", "Ff", "Fi", "Fl", "Fe", "Fg"}), 0xa2},
      {{"*InputSlicePad@Ff.s4*3.fi.s4*3.", "*InputSlicePad@Fe.s4*3.nf.s4*3.", "*InputSlicePad@Fe.s4*3.ff.s4*3.",
        "*InputSlicePad@Fg.s4*3.nf.s4*3.", "*InputSlicePad@Fg.s4*3.ff.s4*3."},
       0xa2},
      {with_tags("*InputSlicePad", ".s4.s5.s4.t.s4.s5*2.", {"FB", "Fb", "FH", "Fe", "Fg", "Ff", "Fi"}), 0xa2},
      {with_tags("*InputSlicePad", ".s5*3.t.s4.s5*2.", {"F5B", "F5H", "F5e", "F5g"}), 0xa2},
      // The row gathers' record (derived signatures: the text's are damaged).
      {{"InputGather2DDMAQuant@FB.fB.s4*5.", "*InputGather2DDMAQuant@FB.fB.s4*5.",
        "InputGather2DDMAQuant.fp@FB.fB.s4*5.", "*InputGather2DDMAQuant.fp@FB.fB.s4*5.",
        "InputGather2DDMAQuant@FH.fH.s4*5.", "*InputGather2DDMAQuant@FH.fH.s4*5.",
        "InputGather2DDMAQuant.fp@FH.fH.s4*5.", "*InputGather2DDMAQuant.fp@FH.fH.s4*5.",
        "*InputGather2DDMAQuant@FB.s4*6.", "*InputGather2DDMAQuant.fp@FB.s4*6.", "*InputGather2DDMAQuant@Fb.s4*6.",
        "*InputGather2DDMAQuant.fp@Fb.s4*6."},
       0x92},
      {{"*InputGather2DDMAQuant@FB.Fi.fB.s4*5.", "*InputGather2DDMAQuant.fp@FB.Ff.fB.s4*5.",
        "*InputGather2DDMAQuant@FH.Fi.fH.s4*5.", "*InputGather2DDMAQuant.fp@FH.Ff.fH.s4*5.",
        "*InputGather2DDMAQuant@FB.Fi.s4*6.", "*InputGather2DDMAQuant.fp@FB.Ff.s4*6.",
        "*InputGather2DDMAQuant@Fb.Fi.s4*6.", "*InputGather2DDMAQuant.fp@Fb.Ff.s4*6.",
        "*InputGather2DDMAQuantWorker@FB.Fi.fB.s4*5."},
       0xb2},
      {{"unpack_4bit_depth@FB*2"}, 0x42},
      {{"tripleMobileBertPattern.tcm@FB.s4.fi.FB.s4.", "tripleMobileBertPattern.tcm@FB.s4.fi.fB.s4.",
        "*tripleMobileBertPattern.tcm@FB.s4.fi.FB.s4.", "*tripleMobileBertPattern.tcm@FB.s4.fi.fB.s4."},
       0x72},
      {{"*tripleMobileBertPattern.tcm@FB.Ff.s4.fi.FB.s4.", "*tripleMobileBertPattern.tcm@FB.Ff.s4.fi.fB.s4."}, 0x92},
  };
  auto& ops = trisk::op_deserializer_map();
  size_t n = 0;
  for (auto const& f : families) {
    for (auto const& s : f.sigs) {
      auto it = ops.find(s);
      ASSERT_NE(it, ops.end()) << s;
      EXPECT_EQ(it->second.fn.code, f.code) << s;
      ++n;
    }
  }
  EXPECT_EQ(n, 6u + 20 + 22 + 10 + 20 + 16 + 38 + 12 + 18 + 6 + 25 + 28);
  EXPECT_EQ(trisk::tensor_deserializer_map().count("F5e"), 1u) << "registered by the contiguous copies";
  EXPECT_EQ(trisk::tensor_deserializer_map().count("Xsb"), 1u) << "registered by the window output";
}

}  // namespace
}  // namespace registration_test
