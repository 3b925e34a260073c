// The resize files' registrations against one table derived from the op
// functions' operand types: every signature, and the op-object size code
// (one word, one per input, two per output).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"

namespace resize_signatures_test {
namespace {

// Operands of a signature: "*N" repeats a code.
unsigned operands(std::string const& sig) {
  // Counting starts after the '@', because the name part may hold dots of its own, as in
  // ArgmaxResize.depth.tcm. For t*2.fi*3 the loop adds 2 and 3 and returns 5; a code without a
  // star adds 1.
  unsigned n = 0;
  size_t i = sig.find('@') + 1;
  while (i <= sig.size()) {
    const size_t dot = sig.find('.', i);
    const std::string code = sig.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    const size_t star = code.find('*');
    n += star == std::string::npos ? 1u : unsigned(std::stoul(code.substr(star + 1)));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return n;
}

TEST(ResizeSignatures, TheDerivedTable) {
  trisk::register_builtin_ops();
  // File, the signatures it registers (those of a prefix only), outputs.
  struct File {
    // The prefix splits a source file whose signatures differ in output count: argmax_resize.cpp
    // is listed once for one output and once for two. An empty prefix matches all signatures of
    // the file.
    std::string path, prefix;
    std::vector<std::string> sigs;
    unsigned outputs;
  };
  const std::vector<File> files = {
      {"resize/resizenear.cpp", "", {"ResizeNearestNeighbor@t*4"}, 1},
      {"resize/resize_bilinear.cpp", "", {"ResizeBilinear@t*4", "ResizeTrilinear@t*4"}, 1},
      {"resize/resize_bilinear_general.cpp",
       "ResizeTrilinear",
       {"ResizeTrilinear_slice@t*2.fi*3", "ResizeTrilinear_slice@fB*2.fi*3", "ResizeTrilinear_slice@FB*2.fi*3",
        "ResizeTrilinear_slice@cB*2.fi*3", "ResizeTrilinear_slice@CB*2.fi*3", "ResizeTrilinear_slice@cH*2.fi*3",
        "ResizeTrilinear_slice@CH*2.fi*3"},
       1},
      {"resize/argmax_resize.cpp",
       "ArgmaxResize.",
       {"ArgmaxResize.depth.tcm@fi.cB*2.fi*2", "ArgmaxResize.depth.tcm@Fi.CB*2.fi*2",
        "ArgmaxResize.depth.tcm@fs.cB*2.fi*2", "ArgmaxResize.depth.tcm@Fs.CB*2.fi*2"},
       1},
      {"resize/argmax_resize.cpp",
       "ArgmaxResize_Scratch",
       {"ArgmaxResize_Scratch.depth.tcm@fi*2.cB*2.fi*2", "ArgmaxResize_Scratch.depth.tcm@Fi*2.CB*2.fi*2",
        "ArgmaxResize_Scratch.depth.tcm@fs.fi.cB*2.fi*2", "ArgmaxResize_Scratch.depth.tcm@Fs.Fi.CB*2.fi*2"},
       2},
      {"resize/resizecubic.cpp",
       "",
       {"ResizeCubic@t*5", "ResizeCubic_special@cH*2.t*7", "ResizeCubic_special.tcm@CH*2.t*7",
        "ResizeCubic_special@cH*2.t*5", "ResizeCubic_special.tcm@CH*2.t*5"},
       1},
      {"resize/resize_bilinear_aa.cpp",
       "",
       {"ResizeBilinearAA_slice@t*2.fi*4", "ResizeBilinearAA_slice_special@cB*2.fi*4",
        "ResizeBilinearAA_slice_special@CB*2.fi*4"},
       1},
  };
  for (auto const& f : files) {
    SCOPED_TRACE(f.path + " " + f.prefix);
    std::map<std::string, uint32_t> got, want;
    for (auto const& g : trisk::builtin_op_files()) {
      trisk::OpFileRecord const* rec = g.record();
      if (std::string(rec->short_path, rec->short_path_len) != f.path) continue;
      for (uint32_t i = 0; i < rec->n_impls; ++i) {
        const std::string sig = rec->sigs + rec->impls[i].sig_off;
        // rfind with position 0 is a starts-with test. Only the low byte of the code is kept, so
        // the higher bits of size_align_code take no part in the comparison.
        if (sig.rfind(f.prefix, 0) == 0) got[sig] = rec->impls[i].size_align_code & 0xFF;
      }
    }
    for (auto const& sig : f.sigs) {
      const unsigned inputs = operands(sig) - f.outputs;
      // The word count sits above a constant low nibble of 2. ResizeTrilinear_slice@t*2.fi*3 has 5
      // operands and 1 output, so 4 inputs give 1 + 4 + 2 = 7 and the code 0x72.
      want[sig] = 0x2u | (1 + inputs + 2 * f.outputs) << 4;
      EXPECT_NE(trisk::op_deserializer_map().find(sig), trisk::op_deserializer_map().end()) << sig;
    }
    // Comparing whole maps fails on an extra signature under the prefix as well as on a missing
    // one, and a path that matches no record leaves got empty and fails too.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace resize_signatures_test
