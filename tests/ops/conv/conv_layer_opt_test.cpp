// The Tolm convolution ops: the registered signatures and object sizes, the
// records word for word against a builder written here (over the real
// setters), the kernel named for every cell of the choice tables, the
// compiled and the plain paths on the host Tolm unit against an integer
// reference (per valid output position and channel: the sum of raw
// activation x signed weight over taps and input channels, then the bias and
// the output conversion), and every refusal (a line, 255, output untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "kernels/include/tolm_kernels.h"
#include "kernels/include/tolm_params.h"
#include "kernels/include/weight_layout.h"
#include "ops/conv/conv_layer_opt.h"
#include "ops/conv/conv_opt.h"
#include "ops/conv_prep/conv_opt_bias.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "ops/conv/conv_tpl.h"
#include "ops/conv_prep/conv_weights.h"
#include "ops/conv/dilated_conv_layer.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_layer_opt_test {
namespace {

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
using tolm_conv::Choice;

// The records hold 32-bit words, so an address is cut to its low 32 bits before it is compared
// with one. Some tests turn such a word back into a pointer, which needs tensors that lie below 4
// GiB.
[[maybe_unused]] uint32_t ad(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// Depths are padded to whole chunks of 32 channels: 32 stays 32, 36 becomes 64 and 0 stays 0. The
// addition would wrap for values within 31 of the 32-bit limit.
constexpr uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

// ---- registration ----

TEST(TolmConvSignatures, TheThirtyThreeDerivedSignaturesAndTheirObjectSizes) {
  // Collects signature and size code of each implementation registered from the one source file.
  // The mask keeps 16 bits of the code, since sizes such as 0x153 do not fit the low byte.
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/conv_layer_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[rec->sigs + rec->impls[i].sig_off] = rec->impls[i].size_align_code & 0xFFFF;
  }
  // The expected set is built by op and activation type. The weight layouts a form accepts differ
  // from form to form, so the inner lists are not interchangeable: Fb, for instance, appears only
  // in forms that also take the control words.
  std::map<std::string, uint32_t> want;
  for (char const* w : {"Xwb", "Xpb", "Xsb"}) want[std::string("ConvLayer_s1.opt@CB*2.") + w + ".Fi.t"] = 0x153;
  for (char const* w : {"Xwb", "Xpb"}) {
    want[std::string("ConvLayer_s2.opt@CB*2.") + w + ".Fi"] = 0x143;
    want[std::string("ConvLayer_s2.opt@CB*2.") + w + ".Fi.t"] = 0x153;
    want[std::string("ConvLayer_s2.opt@CB*2.") + w + ".Fi.t.fi"] = 0x153;
    want[std::string("ConvLayer_s2.opt@CH*2.") + w + ".Fi"] = 0x143;
    want[std::string("ConvLayer_s2.opt@CH*2.") + w + ".Fi.t"] = 0x153;
  }
  for (char const* w : {"Xwb", "Xpb", "Xsb", "Fb"}) want[std::string("ConvLayer_s1.opt@CB*2.") + w + ".Fi.t.fi"] = 0x153;
  for (char const* w : {"Xwb", "Xpb", "Xsb"})
    want[std::string("MobileBertConvLayer_s1.opt@CB*2.") + w + ".Fi.t.fi.qB*6"] = 0x1b3;
  want["ConvLayer_s1.opt@CHB.CB.Xsb.Fi.t.fi"] = 0x153;
  for (char const* w : {"Xwb", "Xpb", "Xsb"}) want[std::string("ConvLayer_s1.opt@CH*2.") + w + ".Fi.t"] = 0x153;
  for (char const* w : {"Xwb", "Xpb", "Xsb", "Fb"}) want[std::string("ConvLayer_s1.opt@CH*2.") + w + ".Fi.t.fi"] = 0x153;
  for (char const* w : {"Xpb", "Xsb"}) want[std::string("ConvLayer_s1.opt@CH*2.") + w + ".Fi.t.fi.CH"] = 0x153;
  for (char const* w : {"Xwb", "Xpb", "Fb"}) want[std::string("ConvLayer_s2.opt@CH*2.") + w + ".Fi.t.fi"] = 0x153;
  // The lines above add 3 + 10 + 4 + 3 + 1 + 3 + 4 + 2 + 3 = 33 entries. Checking the count of
  // this list first shows a key written twice, which the map would swallow.
  EXPECT_EQ(want.size(), 33u);
  EXPECT_EQ(got, want);
}

// Three operand groups times three tails give nine signatures: the dilations alone, with a flags
// word, and with flags and control words. Only the set of signatures is compared here, not the
// sizes.
TEST(TolmConvSignatures, TheDilatedSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/dilated_conv_layer.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  std::set<std::string> want;
  for (char const* a : {"CB*2.Xwb", "CB*2.Xpb", "CH*2.Xwb"})
    for (char const* t : {".Fi.t", ".Fi.t*2", ".Fi.t*2.fi"}) want.insert(std::string("DilatedConvLayer_s1.opt@") + a + t);
  EXPECT_EQ(got, want);
}

// ---- the choice tables ----

struct Cell {
  // The inputs of the choice, copied field by field into a Choice below. The table rows are
  // positional, so a new field must go at the end with a default or each row has to change.
  bool h16, v73, sparse;
  // In the 5x5 rows a nonzero r goes with a kernel named 5x5 and an r of 0 with the NxN one. The
  // 1x1 rows ignore this distinction and leave it 0.
  uint32_t F, fh, fw, r;
  // Null means that the choice must find no kernel for the cell, which is different from naming a
  // kernel that is marked empty.
  char const* want;
  // These two matter to the rows whose names end in bs32, bs64 or bs128. With D 256 and flags
  // 0x400010, B 4 names bs128, B 8 names bs64, and both 16 and 3 name bs32. At 3x3 the same flags
  // name the ordinary kernel.
  uint32_t D = 0, B = 0;
  bool depthwise = false;
  bool batched = false;
};

TEST(TolmConvChoice, EveryCellOfTheStrideOneTables) {
  // Rows are grouped by activation width and generation, sparse cells included. Several rows
  // differ in one input only, for example flags 0x10 against 0x30, to pin which input moves the
  // choice. A sparse row can name the same kernel with and without v73.
  const std::vector<Cell> cells = {
      // table 1
      {false, false, false, 0, 1, 1, 0, "tolm_convbbb1x1_stride1"},
      {false, false, false, 0x10, 3, 3, 0, "tolm_convbbb_stride1"},
      {false, false, true, 0, 1, 1, 0, "tolm_v73_convbbb1x1_stride1_sparsity"},
      {false, false, true, 0, 3, 3, 0, "tolm_v73_convbbb_stride1_sparsity"},
      {false, false, true, 0x10, 1, 1, 0, "tolm_v73_convbnb1x1_stride1_sparsity"},
      {false, false, true, 0x10, 3, 3, 0, "tolm_v73_convbnb_stride1_sparsity"},
      {false, false, true, 0x30, 1, 1, 0, "tolm_v73_convbnb1x1_stride1_sparsity"},
      {false, false, true, 0x30, 3, 3, 0, "tolm_v79_convbnb_stride1_sparsity"},
      // table 2
      {false, true, false, 0x10, 1, 1, 0, "tolm_v73_convbnb1x1_stride1"},
      {false, true, false, 0x10, 3, 3, 0, "tolm_v73_convbnb_stride1"},
      {false, true, false, 0x30, 1, 1, 0, "tolm_v73_convbnb1x1_stride1"},
      {false, true, false, 0x30, 1, 3, 0, "tolm_v79_convbnb_stride1"},
      {false, true, false, 0x8000, 1, 1, 0, "tolm_v73_convbcb1x1_stride1"},
      {false, true, false, 0x8000, 3, 3, 0, nullptr},
      {false, true, false, 0, 1, 1, 0, "tolm_v73_convbbb1x1_stride1"},
      {false, true, false, 0, 3, 3, 0, "tolm_v73_convbbb_stride1"},
      {false, true, false, 2, 1, 1, 0, "tolm_v73_dwconvbbb1x1_stride1", 0, 0, true},
      {false, true, false, 2, 3, 3, 0, "tolm_v73_convbbb_stride1", 0, 0, true},
      {false, true, true, 0x30, 3, 1, 0, "tolm_v79_convbnb_stride1_sparsity"},
      // table 3
      {true, false, false, 0x10, 1, 1, 0, "tolm_convhnh1x1_stride1"},
      {true, false, false, 0x10, 5, 5, 6, "tolm_convhnh_5x5_stride1"},
      {true, false, false, 0x10, 5, 5, 0, "tolm_convhnh_NxN_stride1"},
      {true, false, false, 0x10, 3, 3, 6, "tolm_convhnh_stride1"},
      {true, false, false, 0, 1, 1, 0, "tolm_convhbh1x1_stride1"},
      {true, false, false, 0, 5, 5, 6, "tolm_convhbh_5x5_stride1"},
      {true, false, false, 0, 7, 7, 6, "tolm_convhbh_NxN_stride1"},
      {true, false, false, 0, 4, 4, 0, "tolm_convhbh_stride1"},
      {true, false, true, 0x10, 1, 1, 0, "tolm_v73_convhnh1x1_stride1_sparsity"},
      {true, false, true, 0x10, 5, 5, 2, "tolm_v73_convhnh_5x5_stride1_sparsity"},
      {true, false, true, 0x10, 3, 7, 0, "tolm_v73_convhnh_NxN_stride1_sparsity"},
      {true, false, true, 0x10, 3, 3, 0, "tolm_v73_convhnh_stride1_sparsity"},
      {true, false, true, 0x40, 1, 1, 0, "tolm_v73_convhhh1x1_stride1_sparsity"},
      {true, false, true, 0x40, 5, 5, 1, "tolm_v73_convhhh_5x5_stride1_sparsity"},
      {true, false, true, 0x40, 1, 6, 1, "tolm_v73_convhhh_NxN_stride1_sparsity"},
      {true, false, true, 0x40, 3, 3, 0, "tolm_v73_convhhh_stride1_sparsity"},
      {true, false, true, 0, 1, 1, 0, "tolm_v73_convhbh1x1_stride1_sparsity"},
      {true, false, true, 0, 5, 5, 3, "tolm_v73_convhbh_5x5_stride1_sparsity"},
      {true, false, true, 0, 9, 9, 0, "tolm_v73_convhbh_NxN_stride1_sparsity"},
      {true, false, true, 0, 3, 1, 0, "tolm_v73_convhbh_stride1_sparsity"},
      // table 4
      {true, true, false, 0x10, 1, 1, 0, "tolm_v73_convhnh1x1_stride1"},
      {true, true, false, 0x400010, 1, 1, 0, "tolm_v81_convhnh1x1_stride1_lpbq_bs64", 256, 8},
      {true, true, false, 0x400010, 1, 1, 0, "tolm_v81_convhnh1x1_stride1_lpbq_bs32", 256, 16},
      {true, true, false, 0x400010, 1, 1, 0, "tolm_v81_convhnh1x1_stride1_lpbq_bs32", 256, 3},
      {true, true, false, 0x400010, 1, 1, 0, "tolm_v81_convhnh1x1_stride1_lpbq_bs128", 256, 4},
      {true, true, false, 0x400010, 3, 3, 0, "tolm_v73_convhnh_stride1", 256, 4},
      {true, true, false, 0x10, 5, 5, 4, "tolm_v73_convhnh_5x5_stride1"},
      {true, true, false, 0x10, 5, 5, 0, "tolm_v73_convhnh_NxN_stride1"},
      {true, true, false, 0x30, 1, 1, 0, "tolm_v85_convhnh1x1_stride1"},
      {true, true, false, 0x400030, 1, 1, 0, "tolm_v85_convhnh1x1_stride1_lpbq_bs64", 64, 1},
      {true, true, false, 0xC00030, 1, 1, 0, "tolm_v85_convhnh1x1_stride1_lpbq_bs128", 64, 1},
      {true, true, false, 0x400030, 1, 1, 0, "tolm_v85_convhnh1x1_stride1_lpbq_bs32", 64, 5},
      {true, true, false, 0x30, 5, 5, 7, "tolm_v85_convhnh_5x5_stride1"},
      {true, true, false, 0x30, 7, 7, 7, "tolm_v85_convhnh_NxN_stride1"},
      {true, true, false, 0x30, 2, 2, 7, "tolm_v85_convhnh_stride1"},
      {true, true, false, 0x8000, 1, 1, 0, "tolm_v73_convhch1x1_stride1"},
      {true, true, false, 0x408000, 1, 1, 0, "tolm_v81_convhch1x1_stride1_lpbq_bs128", 64, 2},
      {true, true, false, 0x408000, 1, 1, 0, "tolm_v81_convhch1x1_stride1_lpbq_bs64", 64, 4},
      {true, true, false, 0x408000, 1, 1, 0, "tolm_v81_convhch1x1_stride1_lpbq_bs32", 64, 8},
      {true, true, false, 0x8000, 5, 5, 1, "tolm_v73_convhch_5x5_stride1"},
      {true, true, false, 0x8000, 5, 5, 0, "tolm_v73_convhch_NxN_stride1"},
      {true, true, false, 0x8000, 3, 3, 0, "tolm_v73_convhch_stride1"},
      {true, true, false, 0x8040, 3, 3, 0, "tolm_v73_convhch_stride1"},
      {true, true, false, 0x40, 1, 1, 0, "tolm_v73_convhhh1x1_stride1"},
      {true, true, false, 0x40, 5, 5, 1, "tolm_v73_convhhh_5x5_stride1"},
      {true, true, false, 0x40, 5, 8, 1, "tolm_v73_convhhh_NxN_stride1"},
      {true, true, false, 0x40, 3, 3, 1, "tolm_v73_convhhh_stride1"},
      {true, true, false, 0, 1, 1, 0, "tolm_v75_convhbh1x1_stride1"},
      {true, true, false, 0, 5, 5, 2, "tolm_v73_convhbh_5x5_stride1"},
      {true, true, false, 0, 7, 7, 2, "tolm_v73_convhbh_NxN_stride1"},
      {true, true, false, 0, 3, 3, 2, "tolm_v73_convhbh_stride1"},
      {true, true, true, 0x30, 1, 1, 0, "tolm_v73_convhnh1x1_stride1_sparsity"},
      {true, true, true, 0x40, 5, 5, 3, "tolm_v73_convhhh_5x5_stride1_sparsity"},
      // table 5
      {false, true, false, 0x10, 1, 1, 0, "tolm_v73_convbnh1x1_stride1", 0, 0, false, true},
      {false, true, false, 0, 1, 1, 0, "tolm_v75_convbbh1x1_stride1", 0, 0, false, true},
      {false, true, false, 0, 3, 3, 0, nullptr, 0, 0, false, true},
      {false, true, true, 0, 1, 1, 0, nullptr, 0, 0, false, true},
  };
  for (Cell const& x : cells) {
    Choice c;
    c.h16 = x.h16, c.v73 = x.v73, c.sparse = x.sparse, c.F = x.F, c.fh = x.fh, c.fw = x.fw, c.r = x.r;
    c.D = x.D, c.B = x.B, c.depthwise = x.depthwise, c.batched = x.batched;
    char const* got = tolm_conv::stride1_kernel(c);
    // The label repeats the inputs that tell most rows apart, so a failure can be found in the
    // table without counting rows. The fields D, B, depthwise and batched are not in it.
    const std::string what = std::string(x.h16 ? "16" : "8") + (x.v73 ? " v73" : "") + (x.sparse ? " sparse" : "") +
                             " F " + std::to_string(x.F) + " " + std::to_string(x.fh) + "x" + std::to_string(x.fw) +
                             " r " + std::to_string(x.r);
    if (x.want == nullptr) {
      EXPECT_EQ(got, nullptr) << what;
    } else {
      ASSERT_NE(got, nullptr) << what;
      EXPECT_STREQ(got, x.want) << what;
      // A name alone is not enough: it must also be found in the kernel table, otherwise a
      // spelling shared by the choice and this test would pass unnoticed.
      EXPECT_NE(tolm_conv::kernel_named(got), nullptr) << got;
    }
  }
}

// A stride-two cell holds one name per filter class, so a row checks three shapes. Besides v73
// there is v68, the form with flags and no control words.
struct Cell2 {
  bool h16, v73, v68, sparse;
  uint32_t F;
  char const* want[3];  // 1xN, Nx1, general
};

TEST(TolmConvChoice, EveryCellOfTheStrideTwoTables) {
  // For dense 8-bit cells with v73, flags 0x10 and 0x30 change the general kernel only; the 1xN
  // and Nx1 names stay those of flags 0. The second row shows that with v68 alone the flags leave
  // even the general name as it is.
  const std::vector<Cell2> cells = {
      {false, false, false, false, 0, {"tolm_convbbb1xN_stride2", "tolm_convbbbNx1_stride2", "tolm_convbbb_stride2"}},
      {false, false, true, false, 0x30, {"tolm_convbbb1xN_stride2", "tolm_convbbbNx1_stride2", "tolm_convbbb_stride2"}},
      {false, true, false, false, 0,
       {"tolm_v73_convbbb1xN_stride2", "tolm_v73_convbbbNx1_stride2", "tolm_v73_convbbb_stride2"}},
      {false, true, false, false, 0x10,
       {"tolm_v73_convbbb1xN_stride2", "tolm_v73_convbbbNx1_stride2", "tolm_v73_convbnb_stride2"}},
      {false, true, false, false, 0x30,
       {"tolm_v73_convbbb1xN_stride2", "tolm_v73_convbbbNx1_stride2", "tolm_v79_convbnb_stride2"}},
      {false, false, true, true, 0,
       {"tolm_v73_convbbb1xN_stride2_sparsity", "tolm_v73_convbbbNx1_stride2_sparsity",
        "tolm_v73_convbbb_stride2_sparsity"}},
      {false, true, false, true, 0x10,
       {"tolm_v73_convbbb1xN_stride2_sparsity", "tolm_v73_convbbbNx1_stride2_sparsity",
        "tolm_v73_convbnb_stride2_sparsity"}},
      {false, true, false, true, 0x30,
       {"tolm_v73_convbbb1xN_stride2_sparsity", "tolm_v73_convbbbNx1_stride2_sparsity",
        "tolm_v79_convbnb_stride2_sparsity"}},
      {true, false, false, false, 0, {"tolm_convhbh1xN_stride2", "tolm_convhbhNx1_stride2", "tolm_convhbh_stride2"}},
      {true, false, true, false, 0x10, {"tolm_convhnh1xN_stride2", "tolm_convhnhNx1_stride2", "tolm_convhnh_stride2"}},
      {true, false, true, false, 0x40, {"tolm_convhbh1xN_stride2", "tolm_convhbhNx1_stride2", "tolm_convhbh_stride2"}},
      {true, true, false, false, 0x10,
       {"tolm_v73_convhnh1xN_stride2", "tolm_v73_convhnhNx1_stride2", "tolm_v73_convhnh_stride2"}},
      {true, true, false, false, 0x30,
       {"tolm_v85_convhnh1xN_stride2", "tolm_v85_convhnhNx1_stride2", "tolm_v85_convhnh_stride2"}},
      {true, true, false, false, 0x8040,
       {"tolm_v73_convhch1xN_stride2", "tolm_v73_convhchNx1_stride2", "tolm_v73_convhch_stride2"}},
      {true, true, false, false, 0x40,
       {"tolm_v73_convhhh1xN_stride2", "tolm_v73_convhhhNx1_stride2", "tolm_v73_convhhh_stride2"}},
      {true, true, false, false, 0x20,
       {"tolm_v73_convhbh1xN_stride2", "tolm_v73_convhbhNx1_stride2", "tolm_v75_convhbh_stride2"}},
      {true, true, false, true, 0x30,
       {"tolm_v73_convhnh1xN_stride2_sparsity", "tolm_v73_convhnhNx1_stride2_sparsity",
        "tolm_v73_convhnh_stride2_sparsity"}},
      {true, false, true, true, 0x40,
       {"tolm_v73_convhhh1xN_stride2_sparsity", "tolm_v73_convhhhNx1_stride2_sparsity",
        "tolm_v73_convhhh_stride2_sparsity"}},
      {true, true, false, true, 0x8000,
       {"tolm_v73_convhbh1xN_stride2_sparsity", "tolm_v73_convhbhNx1_stride2_sparsity",
        "tolm_v73_convhbh_stride2_sparsity"}},
  };
  // One shape per class, in the order of the names in a row: one row high, one column wide, and
  // neither. The index s therefore selects shape and expected name together.
  const uint32_t shapes[3][2] = {{1, 3}, {3, 1}, {3, 3}};
  for (Cell2 const& x : cells)
    for (int s = 0; s < 3; ++s) {
      Choice c;
      c.h16 = x.h16, c.v73 = x.v73, c.v68 = x.v68, c.sparse = x.sparse, c.F = x.F;
      c.fh = shapes[s][0], c.fw = shapes[s][1];
      char const* got = tolm_conv::stride2_kernel(c);
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, x.want[s]) << x.h16 << x.v73 << x.v68 << x.sparse << " F " << x.F << " class " << s;
      EXPECT_NE(tolm_conv::kernel_named(got), nullptr) << got;
    }
  // A 1x1 stride-2 filter is of the 1xN class.
  Choice c;
  c.fh = c.fw = 1;
  EXPECT_STREQ(tolm_conv::stride2_kernel(c), "tolm_convbbb1xN_stride2");
}

// A name can be in the kernel table and still not be runnable: an empty entry is found, so the
// lookup gives no null, but usable() is false. Callers need both checks. The later lines separate
// usable() from takes_conv, which is false for tolm_convbbb_stride1 although that kernel is
// usable.
TEST(TolmConvChoice, EmptyKernelsAreNotUsable) {
  for (char const* n : {"tolm_v85_convhnh1x1_stride1", "tolm_v85_convhnh_stride2", "tolm_v85_convhnh_5x5_stride1"}) {
    ASSERT_NE(tolm_conv::kernel_named(n), nullptr) << n;
    EXPECT_TRUE(tolm_conv::kernel_named(n)->empty) << n;
    EXPECT_FALSE(tolm_conv::kernel_named(n)->usable()) << n;
  }
  for (char const* n : {"tolm_v73_convbnb_stride1", "tolm_v73_convbnb_stride1_sparsity", "tolm_v79_convbnb_stride1",
                        "tolm_v79_convbnb_stride1_sparsity", "tolm_v79_convbnb_stride2",
                        "tolm_v79_convbnb_stride2_sparsity", "tolm_v73_convbnb_stride2",
                        "tolm_v73_convbnb_stride2_sparsity"}) {
    ASSERT_NE(tolm_conv::kernel_named(n), nullptr) << n;
    EXPECT_TRUE(tolm_conv::kernel_named(n)->usable()) << n;
    EXPECT_TRUE(tolm_conv::kernel_named(n)->takes_conv) << n;
  }
  EXPECT_TRUE(tolm_conv::kernel_named("tolm_convbbb_stride1")->usable());
  EXPECT_FALSE(tolm_conv::kernel_named("tolm_convbbb_stride1")->takes_conv);
  EXPECT_TRUE(tolm_conv::kernel_named("tolm_v73_convbbb_stride1")->takes_conv);
  EXPECT_EQ(tolm_conv::kernel_named("tolm_nothing"), nullptr);
}

// The first argument is a length less one and the second the sparsity parameter. A length of 0
// means no entry and must stay 0; treating it as 0 + 1 would put the parameter into an unused
// word. The record tests write the same rule out again in sparse_lengths, so both must agree.
TEST(TolmConvBuilder, SparseLengthWords) {
  EXPECT_EQ(tolm_conv::sparse_length(1023, 15), 143u);  // 1024 -> 15 | (128 x 2 & ~127) = 271 -> 143
  EXPECT_EQ(tolm_conv::sparse_length(0, 15), 0u);
  EXPECT_EQ(tolm_conv::sparse_length(1023, 1), 1u);  // 1024 -> 1 | 128 = 129 -> 1
}

// The arguments are filter height and width, first row, first column, the tile's columns and
// whether activations are 16-bit. A start off the tile edge is accepted when start + taps - 1
// reaches the next tile.
TEST(TolmConvBuilder, TheStartsTheKernelsTake) {
  // Rows: on a tile row, or where the first window crosses into the next tile.
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 0, 0, 8, false));
  // Row 6 + 2 = 8 and column 7 + 2 = 9 both pass the edge at 8. In the lines below, row 2 + 2 = 4
  // and column 5 + 2 = 7 do not, while a filter of 7 starting at 2 just reaches 8.
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 6, 7, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 2, 0, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 0, 5, 8, false));
  EXPECT_TRUE(tolm_conv::start_supported(7, 7, 2, 2, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(1, 3, 6, 0, 8, false));
  // 16-bit filters wider than four take every column.
  EXPECT_TRUE(tolm_conv::start_supported(5, 5, 4, 1, 4, true));
  // Tiles of 16-bit elements are 4 columns wide: column 1 + 2 = 3 stays inside and is refused,
  // column 2 + 2 = 4 reaches the next tile and is taken.
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 0, 1, 4, true));
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 0, 2, 4, true));
}


// ---- convolutions on the host unit ----

// One stride-1 case: shapes, the input's leading pads, the variant.
struct Case {
  bool h16 = false;
  // Selects the op form with flags and control words, and with it the sums that are converted by
  // scale words. Without it a case uses the saturating first generation, apart from the dilated
  // reference loop.
  bool v73 = true;
  char wt = 'w';  // the weight layout: w tiled, p packed
  // The input extents are not given here: the constructor derives them from output, filter, stride
  // and dilation, so any combination reads inside the image. The two pads are leading rows and
  // columns in the tensor's storage, not extra rows for the filter.
  uint32_t fh = 3, fw = 3, in_d = 32, out_d = 32, oh = 8, ow = 8, pt = 0, pl = 0, batch = 1;
  // The flags word as the op receives it. It does not change the weights by itself: a case with
  // 4-bit weights must set w4 too, and a case that only checks a record or a refusal may leave the
  // two apart.
  uint32_t F = 0;
  // Two Problems made from one Case hold the same input, weights, bias and expected output. The
  // comparison of a compiled run with a plain run on a second Problem rests on that.
  uint32_t seed = 1;
  int32_t zero = 3;  // the input's zero offset (8-bit: also what its padding holds)
  uint32_t extra_w = 0;  // input columns beyond the ones the output reads
  uint32_t bias_dims[4] = {0, 0, 0, 0};  // other bias table dims (0: the case's own)
  bool s2 = false;   // stride 2 over the phases of a source image
  bool v68 = false;  // stride 2 and dilated: the function with flags and no control words
  bool dil = false;  // the dilated op, dilations dh and dw
  uint32_t dh = 1, dw = 1;
  uint32_t wd = 0;  // the weights' input depth (0: the input's, rounded up to 32)
  bool s2d_op = false;  // stride 2: the phases by the space-to-depth op
  bool prep_op = false;  // weights by the signed conversion op from u8 weights and Q16 multipliers
  bool w4 = false;  // 4-bit weights (-8..7): output chunk pairs, dilated row pairs
  bool prep_scales = false;  // 8-bit: the table by the scale conversion and shuffle ops from float scales
};

// The text labels failures. Seed, zero offset and the switches for the preparation ops are not
// part of it, so two cases that differ only there carry the same label.
std::string name_of(Case const& c) {
  return std::string(c.h16 ? "16-bit " : "8-bit ") + (c.w4 ? "w4 " : "") + (c.s2 ? "stride 2 " : "") +
         (c.dil ? "dilated " + std::to_string(c.dh) + "x" + std::to_string(c.dw) + " " : "") + (c.v73 ? "v73 " : "") +
         (c.v68 ? "v68 " : "") + c.wt + " " + std::to_string(c.fh) + "x" +
         std::to_string(c.fw) + " in " + std::to_string(c.in_d) + " out " + std::to_string(c.out_d) + " pads " +
         std::to_string(c.pt) + "," + std::to_string(c.pl) + " batch " + std::to_string(c.batch) + " F " +
         std::to_string(c.F);
}

// The operands of one case, the expected output elements and the runs.
class Problem {
 public:
  // The order matters. The image is filled before it is split into phases; the weights exist
  // before the bias, which takes the mean activation's sum off; and expect() comes last, because
  // it reads image, weights and bias blocks. One generator feeds the steps, so an added draw
  // changes what follows it.
  explicit Problem(Case const& c) : c_(c) {
    const uint32_t st = c.s2 ? 2 : 1;
    // The extents are just large enough for the last window: 8 output rows with a filter of 3 need
    // 10 at stride 1, 6 output rows need 2 x 5 + 2 + 1 = 13 at stride 2, and 4 rows at dilation 2
    // need 3 + 4 + 1 = 8.
    const uint32_t ih = st * (c.oh - 1) + c.dh * (c.fh - 1) + 1, iw = st * (c.ow - 1) + c.dw * (c.fw - 1) + 1 + c.extra_w;
    const std::array<uint8_t, 4> pad = {0, uint8_t(c.pt), uint8_t(c.pl), 0};
    if (c.h16) {
      // Source and input start as the same tensor. At stride 2 the input pointer is later moved to
      // the phases, while the source pointer keeps the plain image for the reference sums.
      src16_ = in16_ = &crt_.make<U16>({c.batch, ih, iw, c.in_d}, pad, c.zero);
      out16_ = &crt_.make<U16>({c.batch, c.oh, c.ow, c.out_d});
    } else {
      src8_ = in8_ = &crt_.make<U8>({c.batch, ih, iw, c.in_d}, pad, c.zero);
      // Whole blocks are filled before the elements are written, so padding rows and columns hold
      // the zero offset and not leftover bytes. Doing this after the element loop would wipe the
      // image. A block is 2,048 bytes: 8 rows x 8 columns x 32 channels.
      for (unsigned i = 0; i < in8_->blocktab_len(); ++i) std::memset(*in8_->blocktab_at(i), c.zero, 2048);
      out8_ = &crt_.make<U8>({c.batch, c.oh, c.ow, c.out_d});
    }
    std::mt19937 rng(c.seed * 7 + 1);
    for (uint32_t b = 0; b < c.batch; ++b)
      for (uint32_t y = 0; y < ih; ++y)
        for (uint32_t x = 0; x < iw; ++x)
          for (uint32_t k = 0; k < c.in_d; ++k) {
            if (c.h16) at(*in16_, b, y, x, k) = uint16_t(rng());
            else at(*in8_, b, y, x, k) = uint8_t(rng());
          }
    // Must follow the fill, since the phases are copies of the image taken at this point. Later
    // changes to the source would not reach them.
    if (c.s2) split_phases();
    make_weights(rng);
    make_bias(rng);
    // The dilations are stored as floats, height first. The operand is built for each case, but
    // inputs() hands it over for dilated cases only.
    dil_ = &ts_.make<PlainFloatTensor>({1, 1, 1, 2});
    static_cast<float*>(dil_->raw_data())[0] = float(c.dh);
    static_cast<float*>(dil_->raw_data())[1] = float(c.dw);
    flags_ = &ts_.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<uint32_t*>(flags_->raw_data()) = c.F;
    // The first of the three control words is the pass count, 1 here. A test can overwrite it
    // between compile and run through controls(), because the compiled record holds the address of
    // these words.
    ctrl_ = &ts_.make<Int32Tensor>({1, 1, 1, 3});
    auto* cw = static_cast<uint32_t*>(ctrl_->raw_data());
    cw[0] = 1;
    cw[1] = c.h16 ? 0x401u : 0u;
    cw[2] = 0x120Cu;
    expect();
  }

  Tensor& out() { return c_.h16 ? static_cast<Tensor&>(*out16_) : static_cast<Tensor&>(*out8_); }
  Tensor const& in() const { return c_.h16 ? static_cast<Tensor const&>(*in16_) : static_cast<Tensor const&>(*in8_); }
  // The operand list must follow signature() exactly, as the op is loaded with both. A stride-1
  // case has a flags word in each form, a stride-2 case only with v68 or v73, and a dilated case
  // puts the dilations in front of the flags. The control words come with v73 alone.
  std::vector<Tensor const*> inputs() const {
    std::vector<Tensor const*> v = {&in(), w_, bias_};
    if (c_.dil) {
      v.push_back(dil_);
      if (c_.v68 || c_.v73) v.push_back(flags_);
      if (c_.v73) v.push_back(ctrl_);
      return v;
    }
    if (!c_.s2 || c_.v68 || c_.v73) v.push_back(flags_);
    if (c_.v73) v.push_back(ctrl_);
    return v;
  }
  // Two examples: an 8-bit stride-2 case with v73 and tiled weights gives
  // ConvLayer_s2.opt@CB*2.Xwb.Fi.t.fi, and a 16-bit dilated case with v68 gives
  // DilatedConvLayer_s1.opt@CH*2.Xwb.Fi.t*2. In the dilated form the first t stands for the
  // dilations, so flags make it t*2.
  std::string signature() const {
    if (c_.dil)
      return std::string("DilatedConvLayer_s1.opt@") + (c_.h16 ? "CH*2." : "CB*2.") + (c_.wt == 'p' ? "Xpb" : "Xwb") +
             ".Fi.t" + (c_.v68 || c_.v73 ? "*2" : "") + (c_.v73 ? ".fi" : "");
    return std::string(c_.s2 ? "ConvLayer_s2.opt@" : "ConvLayer_s1.opt@") + (c_.h16 ? "CH*2." : "CB*2.") +
           (c_.wt == 'p' ? "Xpb" : "Xwb") + ".Fi" + (!c_.s2 || c_.v68 || c_.v73 ? ".t" : "") + (c_.v73 ? ".fi" : "");
  }
  // The plain path: the op function itself.
  int execute() {
    using Xw = SWeightsTensor_TCM;
    // Packed weights leave sw_ null. The direct calls below are written for tiled weights, so a
    // packed case answers -1, which no test can take for success or for the op's refusal of 255.
    if (sw_ == nullptr) return -1;
    if (c_.dil && c_.h16) {
      if (c_.v73) return conv_dilated_layer_quant_v73<U16, Xw>(*out16_, *in16_, *sw_, *bias_, *dil_, *flags_, *ctrl_);
      if (c_.v68) return conv_dilated_layer_quant_v68<U16, Xw>(*out16_, *in16_, *sw_, *bias_, *dil_, *flags_);
      return conv_dilated_layer_quant<U16, Xw>(*out16_, *in16_, *sw_, *bias_, *dil_);
    }
    if (c_.dil) {
      if (c_.v73) return conv_dilated_layer_quant_v73<U8, Xw>(*out8_, *in8_, *sw_, *bias_, *dil_, *flags_, *ctrl_);
      if (c_.v68) return conv_dilated_layer_quant_v68<U8, Xw>(*out8_, *in8_, *sw_, *bias_, *dil_, *flags_);
      return conv_dilated_layer_quant<U8, Xw>(*out8_, *in8_, *sw_, *bias_, *dil_);
    }
    // The dilated cases have been handled before this, so a case with both switches set would run
    // as dilated. Within a form v73 is asked before v68 and wins if both are set.
    if (c_.s2 && c_.h16) {
      if (c_.v73) return conv_layer_quant_stride2_v73<U16, Xw>(*out16_, *in16_, *sw_, *bias_, *flags_, *ctrl_);
      if (c_.v68) return conv_layer_quant_stride2_v68<U16, Xw>(*out16_, *in16_, *sw_, *bias_, *flags_);
      return conv_layer_quant_stride2<U16, Xw>(*out16_, *in16_, *sw_, *bias_);
    }
    if (c_.s2) {
      if (c_.v73) return conv_layer_quant_stride2_v73<U8, Xw>(*out8_, *in8_, *sw_, *bias_, *flags_, *ctrl_);
      if (c_.v68) return conv_layer_quant_stride2_v68<U8, Xw>(*out8_, *in8_, *sw_, *bias_, *flags_);
      return conv_layer_quant_stride2<U8, Xw>(*out8_, *in8_, *sw_, *bias_);
    }
    // Stride 1 has two forms only. A case with v68 but not v73 ends up in the form with flags and
    // no control words, just as signature() writes it.
    if (c_.h16) {
      if (c_.v73) return conv_layer_quant_v73<U16, SWeightsTensor_TCM, U16>(*out16_, *in16_, *sw_, *bias_, *flags_, *ctrl_);
      return conv_layer_quant<U16, SWeightsTensor_TCM>(*out16_, *in16_, *sw_, *bias_, *flags_);
    }
    if (c_.v73) return conv_layer_quant_v73<U8, SWeightsTensor_TCM, U8>(*out8_, *in8_, *sw_, *bias_, *flags_, *ctrl_);
    return conv_layer_quant<U8, SWeightsTensor_TCM>(*out8_, *in8_, *sw_, *bias_, *flags_);
  }
  // The plain stride-1 path of conv_layer_quant with another flags operand.
  int execute_flags(Tensor const& flags) {
    // For stride-1, undilated cases with tiled weights: sw_ is dereferenced here without the test
    // that execute() makes. The flags operand may be of any tensor type, which is what the flags
    // test varies.
    if (c_.h16) return conv_layer_quant<U16, SWeightsTensor_TCM>(*out16_, *in16_, *sw_, *bias_, flags);
    return conv_layer_quant<U8, SWeightsTensor_TCM>(*out8_, *in8_, *sw_, *bias_, flags);
  }
  // Valid output elements that differ from the reference, at most a few.
  std::string mismatches() const {
    // An empty string means that the valid output agrees completely. Tests compare with "" and so
    // print the first differing positions when they fail.
    std::string r;
    unsigned bad = 0;
    for (uint32_t b = 0; b < c_.batch; ++b)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t o = 0; o < c_.out_d; ++o) {
            const uint32_t got = c_.h16 ? at(*out16_, b, y, x, o) : at(*out8_, b, y, x, o);
            const uint32_t want = want_[((size_t(b) * c_.oh + y) * c_.ow + x) * c_.out_d + o];
            // The counter moves only on a mismatch, because the second operand is skipped when the
            // values agree. The first four are written out and the rest are only counted for the
            // total.
            if (got != want && bad++ < 4)
              r += " (" + std::to_string(b) + "," + std::to_string(y) + "," + std::to_string(x) + "," +
                   std::to_string(o) + ") " + std::to_string(got) + " != " + std::to_string(want);
          }
    if (bad > 0) r += " ... " + std::to_string(bad) + " in all";
    return r;
  }
  // Every block of the output as it is now.
  std::vector<uint8_t> out_blocks() const {
    // Whole blocks, padding included, where mismatches() looks at valid elements only. Refusal
    // tests compare a copy from before with one from after, so a stray write into padding shows
    // too.
    return c_.h16 ? PaddedCroutons::blocks_of(*out16_) : PaddedCroutons::blocks_of(*out8_);
  }
  // Counts the different expected values. Runs demand more than 16, since a reference that
  // saturated to 0 or the maximum nearly everywhere would match a broken kernel as well.
  unsigned distinct() const { return unsigned(std::set<uint32_t>(want_.begin(), want_.end()).size()); }
  // A crouton's block table, dims, max dims and pads, as the record holds them.
  struct Geo {
    uint32_t table;
    uint32_t d[4], m[4], pad[4];
  };
  // Copies the geometry out of the tensor itself, so the expected records follow the real block
  // table, padded extents and pads and not the numbers of the case.
  Geo geo(bool input) const {
    Geo g{};
    auto fill = [&](auto const& t) {
      auto const* sh = t.shape_ptr();
      g.table = ad(t.blocktab_ptr());
      for (unsigned i = 0; i < 4; ++i) g.d[i] = sh->dims[i], g.m[i] = sh->max_dims[i], g.pad[i] = sh->pad[i];
    };
    // For stride 2 this is the phase tensor, not the source image, since the record describes what
    // the kernel reads.
    if (c_.h16) fill(input ? *in16_ : *out16_);
    else fill(input ? *in8_ : *out8_);
    return g;
  }
  // The operands' contents, for a graph of the same convolution.
  uint32_t act_at(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const { return act(b, y, x, k); }
  // Weights by logical tap, before any layout or packing. After a run of the conversion op these
  // are the converted values.
  int32_t weight_at(uint32_t r, uint32_t s, uint32_t i, uint32_t o) const { return W(r, s, i, o); }
  uint32_t weight_depth() const { return D(); }
  std::vector<uint8_t> bias_bytes() const {
    // raw_data() is not available on a const tensor here, so constness is cast away for reading.
    // The bytes are copied out and the tensor is not changed.
    auto const* b = static_cast<uint8_t const*>(const_cast<Int32Tensor_TCM*>(bias_)->raw_data());
    return std::vector<uint8_t>(b, b + bias_->total_storage_bytes());
  }
  std::vector<uint32_t> const& expected() const { return want_; }
  // The operands as constants of a one-op graph, in the op's order.
  std::vector<OpTensor> graph_inputs() const {
    // Rebuilds the operands as graph constants in the order of inputs(). The elements are taken
    // from the live tensors, so the graph computes the same convolution and expected() holds for
    // it too.
    std::vector<OpTensor> v;
    const Geo g = geo(true);
    // Phases are described with offset 0, because the phase tensors are made without one, while
    // other inputs carry the case's zero offset.
    OpTensor in{c_.h16 ? "CH" : "CB", {g.d[0], g.d[1], g.d[2], g.d[3]}, c_.s2 ? 0 : c_.zero, 1.0f, {}};
    for (uint32_t b = 0; b < g.d[0]; ++b)
      for (uint32_t y = 0; y < g.d[1]; ++y)
        for (uint32_t x = 0; x < g.d[2]; ++x)
          for (uint32_t k = 0; k < g.d[3]; ++k) {
            if (c_.h16) {
              // 16-bit elements are split into two bytes, low byte first; the graph tests join the
              // output bytes in the same order.
              const uint16_t e = at(*in16_, b, y, x, k);
              in.elements.push_back(uint8_t(e));
              in.elements.push_back(uint8_t(e >> 8));
            } else {
              in.elements.push_back(at(*in8_, b, y, x, k));
            }
          }
    in.constant = true;
    in.pad = {g.pad[0], g.pad[1], g.pad[2], g.pad[3]};
    in.pad_fill = uint8_t(c_.zero);
    v.push_back(in);
    const uint32_t O = up32(c_.out_d);
    OpTensor w{c_.wt == 'p' ? "Xpb" : "Xwb", {c_.fh, c_.fw, D(), O}, 0, 1.0f, {}};
    std::vector<uint8_t> el;
    // Elements are read through the tensor's own addressing at logical indexes and then put into
    // storage order by weight_storage. Copying the raw bytes would tie the graph operand to the
    // layout of this one tensor.
    for (uint32_t r = 0; r < c_.fh; ++r)
      for (uint32_t q = 0; q < c_.fw; ++q)
        for (uint32_t i = 0; i < D(); ++i)
          for (uint32_t o = 0; o < O; ++o) {
            long const idx[4] = {long(r), long(q), long(i), long(o)};
            el.push_back(*static_cast<uint8_t const*>(w_->element_addr(4, idx, nullptr)));
          }
    w.elements = weight_storage(w.tag, w.dims, el);
    w.constant = true;
    v.push_back(w);
    const std::vector<uint8_t> bb = bias_bytes();
    // The table is handed over flat: the last dimension is the byte count divided by 4, whatever
    // dimensions the case's own table has.
    v.push_back(OpTensor{"Fi", {1, 1, 1, uint32_t(bb.size() / 4)}, 0, 1.0f, bb, true});
    auto words = [](Tensor const& t) {
      auto const* p = static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
      return std::vector<uint8_t>(p, p + t.total_storage_bytes());
    };
    if (c_.dil) {
      // The dilations as 32-bit integers (the op reads their real values).
      const std::vector<uint32_t> d = {c_.dh, c_.dw};
      v.push_back(OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, bytes_of(d), true});
    }
    // The condition leaves the flags out for the plain stride-2 and plain dilated forms, as
    // inputs() does. If the two lists drifted apart, the graph would hold more operands than the
    // signature.
    if ((!c_.s2 && !c_.dil) || c_.v68 || c_.v73)
      v.push_back(OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, words(*flags_), true});
    if (c_.v73) v.push_back(OpTensor{"fi", {1, 1, 1, 3}, 0, 1.0f, words(*ctrl_), true});
    return v;
  }
  Int32Tensor& flags() { return *flags_; }
  Int32Tensor& controls() { return *ctrl_; }
  Int32Tensor_TCM& bias() { return *bias_; }
  Tensor& weights() { return *w_; }
  // The six predicates of the MobileBert op (their first bytes).
  std::vector<Tensor const*> predicates(std::array<uint8_t, 6> v) {
    // The predicate tensors belong to this Problem's tensor store, so the returned pointers hold
    // only as long as the Problem lives. A second call adds new tensors and leaves the earlier
    // ones as they were.
    std::vector<Tensor const*> r;
    for (uint8_t b : v) {
      preds_.push_back(&ts_.make<PredicateTensor>({1, 1, 1, 1}));
      *static_cast<uint8_t*>(preds_.back()->raw_data()) = b;
      r.push_back(preds_.back());
    }
    return r;
  }
  // The expected element, and the element now.
  uint32_t want_at(uint32_t b, uint32_t y, uint32_t x, uint32_t o) const {
    return want_[((size_t(b) * c_.oh + y) * c_.ow + x) * c_.out_d + o];
  }
  uint32_t got_at(uint32_t b, uint32_t y, uint32_t x, uint32_t o) const {
    return c_.h16 ? uint32_t(at(*out16_, b, y, x, o)) : uint32_t(at(*out8_, b, y, x, o));
  }

 private:
  // First-generation kernels: saturated sums (the dilated reference loop converts).
  bool gen1() const { return !c_.v73 && !(c_.dil && uint64_t{c_.fh} + c_.fw > 64); }
  uint32_t stride() const { return c_.s2 ? 2 : 1; }
  // The weights' input depth is the input's depth in whole chunks, 36 giving 64, unless the case
  // sets its own. A smaller wd is allowed: an input 40 deep with weights 32 deep simply has
  // channels without weights.
  uint32_t D() const { return c_.wd != 0 ? c_.wd : up32(c_.in_d); }
  // Index order is tap row, tap column, input channel, output channel. The last extent is the
  // output depth rounded up to 32, so a sum over valid channels must still step by the rounded
  // one.
  int32_t W(uint32_t r, uint32_t s, uint32_t i, uint32_t o) const {
    return wt_[((size_t(r) * c_.fw + s) * D() + i) * up32(c_.out_d) + o];
  }
  // Reads the source image, at stride 2 as well. The reference is therefore a direct stride-2 sum
  // and does not depend on the phase split being right.
  uint32_t act(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const {
    return c_.h16 ? uint32_t(at(*src16_, b, y, x, k)) : uint32_t(at(*src8_, b, y, x, k));
  }

  // The phases of a stride-2 source by the space-to-depth kernels (odd
  // filter widths shift the odd-column phases by one column).
  void split_phases() {
    // A filter of one row counts as a row filter whatever its width, so 1x1 falls there and not
    // under the column filters.
    const bool row = c_.fh == 1, col = c_.fh != 1 && c_.fw == 1;
    // One-row and one-column filters skip one direction and need 2 phases; the general case needs
    // 4.
    const uint32_t n = row || col ? 2 : 4;
    const uint32_t ra = row ? 1 : (c_.fh + 1) / 2, a = col ? 1 : (c_.fw + 1) / 2;
    // With a 3x3 filter, 6x6 output and 32 channels, ra and a are 2, so the phases are 7 rows by 8
    // columns and 4 x 32 = 128 deep. The width is ow + a, one column more than the taps need,
    // which leaves room for the shifted odd-column phases.
    const std::array<uint32_t, 4> d = {c_.batch, c_.oh + ra - 1, c_.ow + a, n * up32(c_.in_d)};
    // The shift is 1 for widths 3, 5 and 7 and 0 for even widths. Width 1 is odd as well but gets
    // 0.
    const int32_t shift = c_.fw > 1 ? int32_t(c_.fw % 2) : 0;
    auto split = [&](auto& src, auto& dst, bool h) {
      // The split kernels work on one image, so a batch is taken image by image through
      // descriptors that start further along in the block table.
      for (uint32_t b = 0; b < c_.batch; ++b) {
        const CroutonBatchDesc sd = desc_of(src, b), dd = desc_of(dst, b);
        if (!row && !col) {
          h ? space2x2todepth_h_stride2(&dd, &sd, 0, shift) : space2x2todepth_b_stride2(&dd, &sd, 0, shift);
        } else if (row) {
          h ? space1x2todepth_h_stride2(&dd, &sd, 0, shift) : space1x2wtTodepth_b_stride2(&dd, &sd, 0, shift, 8);
        } else {
          h ? space2x1todepth_h_stride2(&dd, &sd, 0, 0) : space2x1wtTodepth_b_stride2(&dd, &sd, 0, 0, 8);
        }
      }
    };
    // The op path takes the filter shape and leaves the choice of split to conv_stride2_s2d. The
    // phase tensor has the same dimensions as on the kernel path, so the runs that follow can be
    // compared with the same reference.
    if (c_.s2d_op) {
      OutputDef def{};
      def.rank = 4;
      def.max_sizes[0] = c_.fh, def.max_sizes[1] = c_.fw, def.max_sizes[2] = def.max_sizes[3] = 1;
      Graph g(7);
      TensorShape<4> f(nullptr, def, g);
      if (c_.h16) {
        in16_ = &crt_.make<U16>(d);
        // A failed assertion leaves this helper only. The constructor carries on, and the test is
        // already marked as failed.
        ASSERT_EQ(conv_stride2_s2d(*in16_, *src16_, f), 0);
      } else {
        in8_ = &crt_.make<U8>(d);
        ASSERT_EQ(conv_stride2_s2d(*in8_, *src8_, f), 0);
      }
      return;
    }
    if (c_.h16) {
      in16_ = &crt_.make<U16>(d);
      split(*src16_, *in16_, true);
    } else {
      in8_ = &crt_.make<U8>(d);
      split(*src8_, *in8_, false);
    }
  }
  template <class T>
  static CroutonBatchDesc desc_of(T const& t, uint32_t b) {
    auto const* sh = t.shape_ptr();
    // Tiles are 8 rows high for both element types, but 8 columns wide for 8-bit and 4 for 16-bit
    // elements. A tile row therefore holds max width / columns x max depth / 32 blocks.
    const uint32_t cols = T::element_size == 2 ? 4 : 8;
    const uint32_t rowb = sh->max_dims[2] / cols * (sh->max_dims[3] / 32);
    // The table has one 4-byte address per block, so image b starts 4 x b x (max height / 8) x
    // blocks per tile row bytes in. With a padded image of 8x8x32 in 8 bits that is one block, and
    // image 2 begins at byte 8.
    return {ad(t.blocktab_ptr()) + 4 * b * (sh->max_dims[1] / 8) * rowb, sh->max_dims[3] / 32, rowb, sh->dims[2],
            sh->dims[1], sh->dims[3]};
  }

  // Signed weights, zero for the input channels past the input's depth; the
  // first generation's about one weight of +-1 per output keeps the
  // saturated sums apart.
  void make_weights(std::mt19937& rng) {
    const uint32_t O = up32(c_.out_d), taps = c_.fh * c_.fw;
    // Starting from zero gives value 0 to the padded input and output channels, which the loops
    // below do not visit.
    wt_.assign(size_t(taps) * D() * O, 0);
    // A weight is nonzero with a chance of one in taps x input channels, so an output channel has
    // about one. With a 3x3 filter over 32 channels that is one in 288.
    const uint32_t sparse = taps * c_.in_d;
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t i = 0; i < std::min(c_.in_d, D()); ++i)
        for (uint32_t o = 0; o < c_.out_d; ++o) {
          int32_t& w = wt_[(size_t(t) * D() + i) * O + o];
          // First-generation sums are only saturated, not scaled. Full-range weights would push
          // nearly each output to 0 or the maximum, and the comparison would say little.
          if (gen1()) w = rng() % sparse == 0 ? (rng() & 1 ? 1 : -1) : 0;
          else if (c_.w4) w = int32_t(rng() % 16) - 8;
          else w = int32_t(rng() % 256) - 128;
        }
    if (c_.wt == 'p') {
      // Packed weights leave sw_ null, which execute() and stride_pack() test for. w_ is set in
      // both branches and is the one to use when the layout does not matter.
      w_ = &ts_.make<PkSWeightsTensor_TCM>({c_.fh, c_.fw, D(), O});
    } else {
      sw_ = &ts_.make<SWeightsTensor_TCM>({c_.fh, c_.fw, D(), O});
      w_ = sw_;
    }
    if (c_.prep_op) {
      // The model's u8 weights (offset 128) and per-channel Q16 multipliers;
      // the signed values are the conversion rule's, computed here.
      auto& u8 = ts_.make<QuantUint8Tensor>({c_.fh, c_.fw, D(), O}, 128);
      // One multiplier per padded output channel, in units of 1/65536.
      auto& mult = ts_.make<QuantInt32Tensor>({1, 1, 1, O});
      const uint32_t st = stride();
      // The strides are carried by the shape {1, st, st, 1}. The tensor's contents are not filled
      // in.
      auto& stride = ts_.make<Int32Tensor>({1, st, st, 1});
      auto& chunk = ts_.make<PlainFloatTensor>({1, 1, 1, 1});
      // 16-bit activations take filters wider than 4 in column passes.
      *static_cast<float*>(chunk.raw_data()) = c_.h16 && c_.fw > 4 && !c_.dil ? 1.0f : 0.0f;
      auto* m = static_cast<int32_t*>(mult.raw_data());
      // The draw gives 32,768 to 65,536, that is factors from 0.5 to 1.0, so converted weights do
      // not grow beyond the 8-bit range.
      for (uint32_t o = 0; o < O; ++o) m[o] = int32_t(32768 + rng() % 32769);
      for (size_t k = 0; k < wt_.size(); ++k) {
        const uint8_t x = uint8_t(128 + wt_[k]);
        static_cast<uint8_t*>(u8.raw_data())[k] = x;
        // The model weights are replaced by what the conversion rule makes of them. Bias and
        // expected output are computed later and must use these values. k % O is the output
        // channel, as that is the last index.
        wt_[k] = conv_opt_weights::convert_8(int64_t(x) - 128, m[k % O]);
      }
      if (c_.wt == 'p') {
        ASSERT_EQ((weights_rearrange_convert2signed<PkSWeightsTensor_TCM, QuantUint8Tensor>(
                      static_cast<PkSWeightsTensor_TCM&>(*w_), u8, stride, mult, chunk, trisk::OsS(1))),
                  0);
      } else {
        // The tiled form is converted into a plain SWeightsTensor and then copied byte for byte
        // into the TCM tensor the op reads. The packed form above is written in place.
        auto& ddr = ts_.make<SWeightsTensor>({c_.fh, c_.fw, D(), O});
        ASSERT_EQ((weights_rearrange_convert2signed<SWeightsTensor, QuantUint8Tensor>(ddr, u8, stride, mult, chunk,
                                                                                      trisk::OsS(1))),
                  0);
        std::memcpy(sw_->raw_data(), ddr.raw_data(), ddr.total_storage_bytes());
      }
      return;
    }
    std::vector<uint8_t> src(wt_.size() + 128);
    // The arrangement functions take unsigned weights with offset 128, so -128 becomes 0 and 127
    // becomes 255. The offset is passed along and taken off again there.
    for (size_t k = 0; k < wt_.size(); ++k) src[k] = uint8_t(128 + wt_[k]);
    // 65,536 is a factor of 1.0, so this path keeps the drawn weights exactly and wt_ needs no
    // update.
    const std::vector<int32_t> mult(O, 65536);
    // Dilated weights keep each row right to left (no column passes).
    const int32_t chunk = c_.h16 && c_.fw > 4 && !c_.dil ? 4 : 0;
    // Stride 2 reads its taps phase by phase, hence the separate arrangement. Weights arranged for
    // stride 1 would pair taps with the wrong phases.
    if (c_.s2)
      w2h_rearrange_sweights_pair(src.data(), static_cast<uint8_t*>(w_->raw_data()), int32_t(c_.fh), int32_t(c_.fw),
                                  int32_t(D()), int32_t(O), 128, 0, mult.data());
    else
      w2h_rearrange_sweights(src.data(), static_cast<uint8_t*>(w_->raw_data()), int32_t(c_.fh), int32_t(c_.fw),
                             int32_t(D()), int32_t(O), 128, 0, mult.data(), chunk);
    // 4-bit cases are first arranged as 8-bit weights and then packed, so both widths share the
    // tap order. Flags 0x10 at stride 2 go through the packing op; the other cases, flags 0x30 at
    // stride 2 among them, are packed by pack4.
    if (c_.w4 && c_.s2 && (c_.F & 0x30) == 0x10) stride_pack(O);
    else if (c_.w4) pack4(static_cast<uint8_t*>(w_->raw_data()), size_t(taps) * (D() / 32), O / 32);
  }

  // The v73 stride-2 4-bit kernels' runs: the weight-packing op's stride
  // form over the phased 8-bit weights.
  void stride_pack(uint32_t O) {
    // The packing op is called with the tiled tensor as its output, so a packed-layout case cannot
    // come this way.
    ASSERT_NE(sw_, nullptr);
    auto& src = ts_.make<SWeightsTensor_TCM>({c_.fh, c_.fw, D(), O});
    // Source and destination of the packing are the same tensor otherwise, so the 8-bit weights
    // move to a copy first. The destination is then cleared, as leftovers of the 8-bit form could
    // sit behind the shorter packed data.
    std::memcpy(src.raw_data(), sw_->raw_data(), sw_->total_storage_bytes());
    std::memset(sw_->raw_data(), 0, sw_->total_storage_bytes());
    OutputDef def{};
    def.rank = 4;
    // Strides {1, 2, 2, 1} ask for the stride form of the packing.
    def.max_sizes[0] = def.max_sizes[3] = 1, def.max_sizes[1] = def.max_sizes[2] = 2;
    Graph g(7);
    TensorShape<4> stride(nullptr, def, g);
    Int32Scalar flags(nullptr, 0);
    ASSERT_EQ(pack_4bit_weights(*sw_, src, stride, flags), 0);
  }

  // The 8-bit tap blocks (1,024 bytes: rows of 4 inputs x 32 outputs, spans
  // of `blocks` per output chunk) packed in place as the kernels read 4-bit
  // weights: the dilated kernel row pairs (rows 2k low nibble, 2k + 1 high;
  // 512 bytes a block), the others output chunk pairs (chunk 2g low, 2g + 1
  // high; nothing past the last chunk).
  void pack4(uint8_t* d, size_t blocks, uint32_t chunks) const {
    const size_t span = blocks * 1024;
    // Packing shortens the data and writes over the bytes it reads, so it works from a copy.
    // Clearing the whole old span leaves zeros behind the packed part.
    const std::vector<uint8_t> src(d, d + span * chunks);
    std::memset(d, 0, span * chunks);
    // A block shrinks from 8 rows of 128 bytes to 4, so block k moves from byte 1024k to 512k. Row
    // 1 of the result takes its low nibbles from source row 2 and its high ones from source row 3.
    if (c_.dil) {
      for (size_t k = 0; k < blocks * chunks; ++k)
        for (uint32_t r = 0; r < 4; ++r)
          for (uint32_t l = 0; l < 128; ++l)
            d[512 * k + 128 * r + l] =
                uint8_t((src[1024 * k + 256 * r + l] & 15) | (src[1024 * k + 256 * r + 128 + l] & 15) << 4);
      return;
    }
    // With 3 output chunks, pair 0 joins chunks 0 and 1, and pair 1 holds chunk 2 with zero high
    // nibbles. The test for 2g + 1 keeps the read inside the copy.
    for (uint32_t g = 0; 2 * g < chunks; ++g)
      for (size_t k = 0; k < span; ++k) {
        // Masking keeps the two's complement nibble: -8 is the byte 0xF8 and becomes 8, -1 becomes
        // 15.
        const uint8_t lo = src[2 * g * span + k] & 15;
        const uint8_t hi = 2 * g + 1 < chunks ? src[(2 * g + 1) * span + k] & 15 : 0;
        d[g * span + k] = uint8_t(lo | hi << 4);
      }
  }

  // Per 32 output channels and pass two blocks (8-bit outputs read the
  // first); 16-bit outputs read one (2x1) or a pair (2x2) per chunk, so every
  // chunk's blocks are alike there.
  void make_bias(std::mt19937& rng) {
    const uint32_t chunks = up32(c_.out_d) / 32;
    if (c_.prep_scales) return prepared_bias(rng);
    // A case may force a table of other dimensions, which the refusal tests use to make it too
    // short. The first dimension decides: 0 there means the regular table of 128 words per output
    // chunk.
    if (c_.bias_dims[0] != 0)
      bias_ = &ts_.make<Int32Tensor_TCM>({c_.bias_dims[0], c_.bias_dims[1], c_.bias_dims[2], c_.bias_dims[3]});
    else
      bias_ = &ts_.make<Int32Tensor_TCM>({1, 1, 1, 64 * 2 * chunks});
    // One block of 32 scales and 32 biases for each output chunk and pass. The reference reads the
    // first half only, as the passes are alike.
    blocks_.assign(2 * chunks, tolm_bias_block{});
    const bool u16 = c_.h16;
    if (gen1()) {
      // These biases go straight into output units. 40 to 239 for 8 bits and 20,000 to 20,199 for
      // 16 bits lift the small signed sums off the lower clamp. The scale words stay 0, and the
      // first-generation reference does not look at them.
      for (uint32_t o = 0; o < 32 * chunks; ++o)
        blocks_[o / 32].bias[o % 32] = int32_t(rng() % 200) + (u16 ? 20000 : 40);
    } else {
      // Root mean squares of the uniform draws: 255 / sqrt(3) is about 147 for 8-bit activations,
      // 65,535 / sqrt(3) about 37,800 for 16-bit ones, and the weights reach 128 or, with 4 bits,
      // 8.
      const double a = u16 ? 37800.0 : 147.0, wt = (c_.w4 ? 8 : 128) / std::sqrt(3.0);
      // The estimated spread of a sum: the square root of the number of products times the size of
      // one. It ignores that the mean is taken off later, so it is rather high, which keeps
      // outputs away from the clamps.
      const double sigma = std::sqrt(double(c_.in_d) * c_.fh * c_.fw) * a * wt;
      for (uint32_t o = 0; o < 32 * chunks; ++o) {
        // One spread of the sums becomes 36 to 84 output steps for 8 bits and 12,000 to 28,000 for
        // 16 bits, with a different factor per channel, so swapped scales are noticed.
        const float scale = float((u16 ? 20000.0 : 60.0) / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        // Divided by the scale, 120 or 30,000 is the bias in units of the sum that puts the middle
        // of the outputs near that value. Up to 500 units of noise make the biases differ by
        // channel.
        int32_t bias = int32_t(std::nearbyint((u16 ? 30000.0 : 120.0) / scale) + double(rng() % 1000) - 500.0);
        // compute_scale receives the bias by address, so it must run before the bias is stored and
        // before the mean is taken off. The 16-bit scale is 256 times smaller because the
        // conversion is fed with the sum times 256.
        const uint32_t word = tolm::scale_word(compute_scale(u16 ? scale / 256 : scale, &bias), rng() & 1);
        // The mean activation's sum off the bias.
        double m = 0;
        // Padded output channels have zero weights and no mean to remove. For the others, half the
        // activation range times the weight sum is what an average image would add.
        if (o < c_.out_d)
          for (uint32_t r = 0; r < c_.fh; ++r)
            for (uint32_t s = 0; s < c_.fw; ++s)
              for (uint32_t i = 0; i < std::min(c_.in_d, D()); ++i) m += (u16 ? 32767.5 : 127.5) * W(r, s, i, o);
        // The difference is formed in 64 bits and clamped, since a large weight sum times 32,767.5
        // can leave the 32-bit range of the table.
        bias = int32_t(std::clamp<int64_t>(int64_t(bias) - std::llround(m), INT32_MIN, INT32_MAX));
        blocks_[o / 32].scale[o % 32] = word;
        blocks_[o / 32].bias[o % 32] = bias;
      }
      // The 16-bit branch gives the first chunk's block to each chunk, so the reference, which
      // looks up block o / 32, reads that one too. The 8-bit branch keeps the chunks apart and
      // repeats them for the second pass.
      if (u16)
        for (auto& b : blocks_) b = blocks_[0];
      else
        for (uint32_t k = 0; k < chunks; ++k) blocks_[chunks + k] = blocks_[k];
    }
    // A forced table may be smaller than the blocks: 64 words are 256 bytes, while 96 output
    // channels make 6 blocks of 256. The smaller size limits the copy.
    std::memcpy(bias_->raw_data(), blocks_.data(),
                std::min<size_t>(bias_->total_storage_bytes(), blocks_.size() * sizeof(tolm_bias_block)));
  }

  // Float scales through the scale conversion op, the biases (the mean
  // activation's sum off) beside them through the shuffle op; the table's
  // words are the reference's too.
  void prepared_bias(std::mt19937& rng) {
    if (c_.h16) return prepared_bias_16(rng);
    const uint32_t O = up32(c_.out_d), chunks = O / 32;
    bias_ = &ts_.make<Int32Tensor_TCM>({1, 1, 1, 64 * 2 * chunks});
    auto& fs = ts_.make<PlainFloatTensor>({1, 1, 1, O});
    auto& words = ts_.make<Int32Tensor>({1, 1, 1, O});
    auto& ib = ts_.make<Int32Tensor>({1, 1, 1, O});
    auto& table = ts_.make<Int32Tensor>({1, chunks, 1, 64});
    // The same estimate as in make_bias for 8-bit cases, with full 8-bit weights.
    const double sigma = std::sqrt(double(c_.in_d) * c_.fh * c_.fw) * 147.0 * 128 / std::sqrt(3.0);
    // The float scales and integer biases are kept beside the table, because off_real() recomputes
    // the outputs from them and not from the prepared words.
    scales_.assign(O, 0.0f);
    ibias_.assign(O, 0);
    for (uint32_t o = 0; o < O; ++o) {
      scales_[o] = float(60.0 / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
      double m = 0;
      if (o < c_.out_d)
        for (uint32_t r = 0; r < c_.fh; ++r)
          for (uint32_t q = 0; q < c_.fw; ++q)
            for (uint32_t i = 0; i < c_.in_d; ++i) m += 127.5 * W(r, q, i, o);
      // The bias is a whole number in units of the sum: the offset that centres the output, less
      // the mean activation's part, plus a little noise.
      ibias_[o] = int32_t(std::llround(120.0 / scales_[o] - m)) + int32_t(rng() % 1000) - 500;
      static_cast<float*>(fs.raw_data())[o] = scales_[o];
      static_cast<int32_t*>(ib.raw_data())[o] = ibias_[o];
    }
    // The scale op turns float scales into words and must run before the shuffle op, which puts 32
    // words and 32 biases side by side per output chunk.
    ASSERT_EQ(conv_scale_precompute(words, fs, ib), 0);
    ASSERT_EQ(conv_scale_bias_shuff<Int32Tensor>(table, words, ib), 0);
    blocks_.assign(2 * chunks, tolm_bias_block{});
    // The prepared table has one block per chunk and the op's table two, one for each pass. The
    // copy in blocks_ also makes the reference use the words just prepared.
    std::memcpy(blocks_.data(), table.raw_data(), chunks * sizeof(tolm_bias_block));
    for (uint32_t k = 0; k < chunks; ++k) blocks_[chunks + k] = blocks_[k];
    std::memcpy(bias_->raw_data(), blocks_.data(), blocks_.size() * sizeof(tolm_bias_block));
  }

  // 16-bit outputs: the 128-word table of the same ops (scales, biases, the
  // scales 2^8 lower, biases), whose second half converts the 16-bit
  // result. The float scales carry ten fraction bits, which the words hold
  // exactly, so the double-precision result is within one step.
  void prepared_bias_16(std::mt19937& rng) {
    const uint32_t O = up32(c_.out_d), chunks = O / 32;
    // A last dimension of 128 words is also what makes the builder set bit 7 of the control word
    // for 16-bit activations, so the shape is part of the case.
    bias_ = &ts_.make<Int32Tensor_TCM>({1, chunks, 1, 128});
    auto& fs = ts_.make<PlainFloatTensor>({1, 1, 1, O});
    auto& words = ts_.make<Int32Tensor>({1, 1, 1, O});
    auto& ib = ts_.make<Int32Tensor>({1, 1, 1, O});
    auto& table = ts_.make<Int32Tensor>({1, chunks, 1, 128});
    const double sigma = std::sqrt(double(c_.in_d) * c_.fh * c_.fw) * 37800.0 * 128 / std::sqrt(3.0);
    // The exponent is the largest power of two not above 20,000 / sigma. The scales drawn below
    // lie between that power and twice it.
    const int E = int(std::floor(std::log2(20000.0 / sigma)));
    scales_.assign(O, 0.0f);
    ibias_.assign(O, 0);
    for (uint32_t o = 0; o < O; ++o) {
      scales_[o] = float(std::ldexp(1.0 + double(rng() % 1024) / 1024.0, E));
      double m = 0;
      if (o < c_.out_d)
        for (uint32_t r = 0; r < c_.fh; ++r)
          for (uint32_t q = 0; q < c_.fw; ++q)
            for (uint32_t i = 0; i < c_.in_d; ++i) m += 32767.5 * W(r, q, i, o);
      // Dividing by a very small scale can give values beyond 32 bits, so the double is clamped to
      // a billion either way before it is converted. The noise added afterwards still fits.
      ibias_[o] = int32_t(std::clamp<double>(std::nearbyint(30000.0 / scales_[o] - m), -1e9, 1e9)) +
                  int32_t(rng() % 1000) - 500;
      static_cast<float*>(fs.raw_data())[o] = scales_[o];
      static_cast<int32_t*>(ib.raw_data())[o] = ibias_[o];
    }
    ASSERT_EQ(conv_scale_precompute(words, fs, ib), 0);
    ASSERT_EQ(conv_scale_bias_shuff<Int32Tensor>(table, words, ib), 0);
    std::memcpy(bias_->raw_data(), table.raw_data(), size_t{chunks} * 512);
    blocks_.assign(2 * chunks, tolm_bias_block{});
    // A chunk has 512 bytes in the prepared table, and its second 256 are what the reference
    // converts with. Blocks from index chunks on stay zero; expect() does not reach them, since o
    // / 32 is below chunks.
    for (uint32_t k = 0; k < chunks; ++k)
      std::memcpy(&blocks_[k], static_cast<uint8_t const*>(table.raw_data()) + 512 * k + 256, 256);
  }

 public:
  // Outputs farther than one step from the double-precision convolution
  // (scale x (sum + bias), rounded, clamped), at most a few.
  std::string off_real() const {
    // Works on the first image only and without dilation, and needs the float scales that only the
    // prepared tables fill in. It is an independent check: mismatches() uses the prepared words
    // and would follow them if they were off.
    std::string r;
    unsigned bad = 0;
    for (uint32_t y = 0; y < c_.oh; ++y)
      for (uint32_t x = 0; x < c_.ow; ++x)
        for (uint32_t o = 0; o < c_.out_d; ++o) {
          double S = 0;
          for (uint32_t q = 0; q < c_.fh; ++q)
            for (uint32_t t = 0; t < c_.fw; ++t)
              for (uint32_t i = 0; i < c_.in_d; ++i)
                S += double(act(0, stride() * y + q, stride() * x + t, i)) * W(q, t, i, o);
          // Rounding comes before clamping, in double precision, so a result just past the end of
          // the range ends on the limit.
          const double v =
              std::clamp(std::nearbyint(double(scales_[o]) * (S + ibias_[o])), 0.0, c_.h16 ? 65535.0 : 255.0);
          // A difference of exactly one step is accepted, because the fixed-point words and the
          // double product may round a near tie differently.
          if (std::fabs(v - double(got_at(0, y, x, o))) > 1.0 && bad++ < 4)
            r += " (" + std::to_string(y) + "," + std::to_string(x) + "," + std::to_string(o) + ") " +
                 std::to_string(got_at(0, y, x, o)) + " vs " + std::to_string(v);
        }
    if (bad > 0) r += " ... " + std::to_string(bad) + " in all";
    return r;
  }

 private:
  // Fills the expected output in the order image, row, column, channel, which want_at() and
  // mismatches() index. It runs once, in the constructor, so changing the flags or control words
  // later does not change what is expected.
  void expect() {
    want_.clear();
    for (uint32_t b = 0; b < c_.batch; ++b)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t o = 0; o < c_.out_d; ++o) {
            // 64 bits are needed: one 16-bit tap over 32 channels can reach 65,535 x 128 x 32,
            // about 268 million, and the nine taps of a 3x3 filter pass the 32-bit limit.
            int64_t S = 0;
            for (uint32_t r = 0; r < c_.fh; ++r)
              for (uint32_t s = 0; s < c_.fw; ++s)
                for (uint32_t i = 0; i < std::min(c_.in_d, D()); ++i) S += int64_t(act(b, stride() * y + c_.dh * r, stride() * x + c_.dw * s, i)) * W(r, s, i, o);
            tolm_bias_block const& B = blocks_[o / 32];
            const uint32_t k = o % 32;
            uint32_t v;
            // The first generation adds the bias and clamps, with no scale. The other two
            // conversions use the scale words; the 16-bit one takes the sum times 256, matching
            // the scale that was made 256 times smaller.
            if (gen1()) v = uint32_t(std::clamp<int64_t>(S + B.bias[k], 0, c_.h16 ? 65535 : 255));
            else if (c_.h16) v = mxconvert_to_u16(S * 256, B.bias[k], B.scale[k]);
            else v = mxconvert_to_u8(int32_t(S), B.bias[k], B.scale[k]);
            want_.push_back(v);
          }
  }

  Case c_;
  // This store owns the input, output and phase tensors and the next one the remaining operands.
  // The pointers below refer into the two stores and own nothing.
  PaddedCroutons crt_;
  Tensors ts_;
  // For stride 1 and dilated cases the source and input pointers are equal. Only the pointers of
  // the case's own element width are set.
  U8 *in8_ = nullptr, *out8_ = nullptr, *src8_ = nullptr;
  U16 *in16_ = nullptr, *out16_ = nullptr, *src16_ = nullptr;
  Tensor* w_ = nullptr;
  // The same tensor as w_ when the weights are tiled, otherwise null.
  SWeightsTensor_TCM* sw_ = nullptr;
  std::vector<PredicateTensor*> preds_;
  Int32Tensor_TCM* bias_ = nullptr;
  Int32Tensor *flags_ = nullptr, *ctrl_ = nullptr;
  PlainFloatTensor* dil_ = nullptr;
  std::vector<int32_t> wt_;
  // The bias blocks as the reference reads them, not always a byte copy of the op's table: for
  // prepared 16-bit cases they hold only the second half of each chunk.
  std::vector<tolm_bias_block> blocks_;
  std::vector<uint32_t> want_;
  // Filled for cases with prepared scales only, like the integer biases below.
  std::vector<float> scales_;
  std::vector<int32_t> ibias_;
};

class TolmConvRun : public ::testing::Test {
 protected:
  // The simulated unit keeps its state outside the test objects, so it is reset before and after a
  // test. Otherwise one test could see what another has left behind.
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// Compiled (batch 1) and plain (any batch) runs of the case against the
// reference; the kernel named is the same on both paths.
void run_both(Case const& c, bool compiles = true) {
  const std::string what = name_of(c);
  // Here compile must hand back the op itself as the argument of the run, which is how a declined
  // compile looks. Calling the returned function then runs the plain body, and its result must
  // still be right.
  if (!compiles) {
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << what << ": compile must decline";
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << what;
    EXPECT_EQ(p.mismatches(), "") << what << " (plain)";
    // Without some variety in the expected values, agreement would prove little.
    EXPECT_GT(p.distinct(), 16u) << what;
  } else if (c.batch == 1) {
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    // The name is taken right after compile, before the plain run of the second Problem sets it
    // again; the later comparison checks that both paths choose alike.
    char const* compiled = tolm_conv::last_kernel();
    // An assertion and not an expectation: if compile declined, the call below would run the plain
    // body and pass for a compiled run.
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what << ": compile declined";
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << what;
    EXPECT_EQ(p.mismatches(), "") << what << " (compiled, " << compiled << ")";
    EXPECT_GT(p.distinct(), 16u) << what;
    // A second Problem with the same contents gives the plain run an output that the compiled run
    // has not written, so leftovers cannot make it pass.
    Problem q(c);
    ASSERT_EQ(q.execute(), 0) << what;
    EXPECT_STREQ(tolm_conv::last_kernel(), compiled) << what;
    EXPECT_EQ(q.mismatches(), "") << what << " (plain)";
  } else {
    // Larger batches go straight to the op function, without loading or compiling the op.
    Problem q(c);
    ASSERT_EQ(q.execute(), 0) << what;
    EXPECT_EQ(q.mismatches(), "") << what << " (plain, " << tolm_conv::last_kernel() << ")";
  }
}

// The pads follow the start rule: 6 + 2 = 8 for three taps and 2 + 6 = 8 for seven reach the next
// tile. Depth 36 makes the weights 64 deep with 28 unused channels, and 96 output channels need
// three chunks.
TEST_F(TolmConvRun, EightBitLaterGenerationFiltersAndPads) {
  struct S {
    uint32_t fh, fw, in_d, out_d, pt, pl;
  };
  uint32_t seed = 1;
  for (S s : {S{1, 1, 32, 32, 0, 0}, S{1, 1, 96, 96, 2, 2}, S{1, 1, 36, 32, 6, 6}, S{3, 3, 32, 32, 0, 0},
              S{3, 3, 36, 96, 6, 6}, S{1, 3, 32, 32, 0, 6}, S{3, 1, 96, 32, 6, 0}, S{5, 5, 32, 32, 6, 6},
              S{7, 7, 32, 32, 2, 2}, S{7, 7, 36, 32, 6, 6}}) {
    Case c;
    c.fh = s.fh, c.fw = s.fw, c.in_d = s.in_d, c.out_d = s.out_d, c.pt = s.pt, c.pl = s.pl, c.seed = seed++;
    run_both(c);
  }
}

TEST_F(TolmConvRun, EightBitFirstGeneration) {
  uint32_t seed = 20;
  for (uint32_t f : {1u, 3u, 5u}) {
    Case c;
    c.v73 = false;
    c.fh = c.fw = f;
    // A pad of 6 lets three and five taps reach into the next tile; 1x1 filters are started at 2
    // instead.
    c.pt = c.pl = f == 1 ? 2 : 6;
    c.seed = seed++;
    run_both(c);
  }
}

TEST_F(TolmConvRun, SixteenBitFiltersAndPads) {
  struct S {
    uint32_t fh, fw, in_d, out_d, pt, pl;
    bool v73;
  };
  uint32_t seed = 40;
  // Column pads are 2 where the 8-bit cases use 6, since a 16-bit tile is 4 columns wide and 2 + 2
  // = 4. The 5x5 filter appears with and without pads because a nonzero row offset selects another
  // kernel than offset 0.
  for (S s : {S{1, 1, 32, 32, 0, 0, true}, S{1, 1, 96, 96, 2, 2, true}, S{3, 3, 32, 32, 6, 2, true},
              S{3, 3, 36, 32, 0, 0, true}, S{1, 3, 32, 32, 0, 2, true}, S{3, 1, 32, 32, 6, 0, true},
              S{5, 5, 32, 32, 6, 2, true}, S{5, 5, 32, 32, 0, 0, true}, S{7, 7, 32, 32, 2, 2, true},
              S{1, 1, 32, 32, 0, 0, false}, S{3, 3, 32, 32, 6, 2, false}}) {
    Case c;
    c.h16 = true;
    c.v73 = s.v73;
    c.fh = s.fh, c.fw = s.fw, c.in_d = s.in_d, c.out_d = s.out_d, c.pt = s.pt, c.pl = s.pl, c.seed = seed++;
    run_both(c);
  }
}

TEST_F(TolmConvRun, ABatchOfThreeRunsPlainAndEqualsThreeSingleImages) {
  for (bool h16 : {false, true}) {
    Case c;
    c.h16 = h16;
    c.batch = 3;
    // For three taps a column pad of 6 reaches the next 8-bit tile, and 2 the next 16-bit one. A
    // batch of 3 takes the branch of run_both that skips compile.
    c.pt = 6, c.pl = h16 ? 2 : 6;
    c.seed = 60 + h16;
    run_both(c);
  }
}


// 8-bit activations with 4-bit weights: the v73 row-split kernels (flags
// 0x10) and the v79 ones (0x30), stride 1 over the filters and pads above,
// stride 2 (v79) and dilated (v73), compiled and plain, and a batch of three.
TEST_F(TolmConvRun, EightBitActivationsFourBitWeights) {
  struct S {
    uint32_t F, fh, fw, in_d, out_d, pt, pl;
    char const* kernel;
  };
  uint32_t seed = 200;
  // The kernel is part of the case, because flags 0x10 and 0x30 give the same numbers and only the
  // name shows which kernel ran. The 1x1 case with 0x30 names the v73 kernel, as the choice table
  // does.
  for (S s : {S{0x10, 3, 3, 32, 32, 0, 0, "tolm_v73_convbnb_stride1"},
              S{0x10, 3, 3, 36, 96, 6, 6, "tolm_v73_convbnb_stride1"},
              S{0x10, 1, 3, 32, 32, 0, 6, "tolm_v73_convbnb_stride1"},
              S{0x10, 3, 1, 96, 32, 6, 0, "tolm_v73_convbnb_stride1"},
              S{0x10, 5, 5, 32, 96, 6, 6, "tolm_v73_convbnb_stride1"},
              S{0x10, 7, 7, 36, 32, 2, 2, "tolm_v73_convbnb_stride1"},
              S{0x10, 1, 1, 96, 96, 0, 0, "tolm_v73_convbnb1x1_stride1"},
              S{0x10, 1, 1, 96, 96, 2, 0, "tolm_v73_convbnb1x1_stride1"},
              S{0x10, 1, 1, 32, 32, 0, 2, "tolm_v73_convbnb1x1_stride1"},
              S{0x10, 1, 1, 36, 96, 6, 6, "tolm_v73_convbnb1x1_stride1"},
              S{0x30, 3, 3, 32, 32, 0, 0, "tolm_v79_convbnb_stride1"},
              S{0x30, 3, 3, 36, 96, 6, 6, "tolm_v79_convbnb_stride1"},
              S{0x30, 1, 3, 32, 96, 0, 6, "tolm_v79_convbnb_stride1"},
              S{0x30, 3, 1, 96, 32, 6, 0, "tolm_v79_convbnb_stride1"},
              S{0x30, 5, 5, 32, 32, 6, 6, "tolm_v79_convbnb_stride1"},
              S{0x30, 7, 7, 32, 96, 2, 2, "tolm_v79_convbnb_stride1"},
              S{0x30, 1, 1, 32, 32, 0, 0, "tolm_v73_convbnb1x1_stride1"}}) {
    Case c;
    c.w4 = true, c.F = s.F;
    c.fh = s.fh, c.fw = s.fw, c.in_d = s.in_d, c.out_d = s.out_d, c.pt = s.pt, c.pl = s.pl, c.seed = seed++;
    run_both(c);
    // run_both ends with the plain run, so this is the name that run chose; for a batch of 1 it
    // has already been compared with the compiled one.
    EXPECT_STREQ(tolm_conv::last_kernel(), s.kernel) << name_of(c);
  }
  for (auto sh : std::vector<std::array<uint32_t, 4>>{{3, 3, 32, 32}, {5, 5, 36, 96}, {2, 4, 32, 32}}) {
    Case c;
    // Flags 0x30 at stride 2 read weights packed by output chunk pairs. The cases below with 0x10
    // have theirs arranged by the packing op, so the two loops cover both ways of storing them.
    c.w4 = true, c.F = 0x30, c.s2 = true;
    c.fh = sh[0], c.fw = sh[1], c.in_d = sh[2], c.out_d = sh[3], c.oh = c.ow = 6, c.seed = seed++;
    run_both(c);
    EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v79_convbnb_stride2") << name_of(c);
  }
  // The v73 stride-2 kernel over the stride form's phase regions: odd and
  // even filter widths, one and several input chunks, a single last chunk.
  for (auto sh : std::vector<std::array<uint32_t, 4>>{
           {3, 3, 32, 32}, {5, 5, 36, 96}, {2, 4, 32, 64}, {3, 2, 96, 32}, {7, 7, 32, 96}, {4, 3, 64, 64}}) {
    // The shapes include 32 output channels, where a pair has no second chunk, and 96, where the
    // last chunk is alone.
    Case c;
    c.w4 = true, c.F = 0x10, c.s2 = true;
    c.fh = sh[0], c.fw = sh[1], c.in_d = sh[2], c.out_d = sh[3], c.oh = c.ow = 6, c.seed = seed++;
    run_both(c);
    EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v73_convbnb_stride2") << name_of(c);
  }
  {
    // The batched runs skip compile and are checked for kernel and values only. The Case is
    // reused, so just flags and seed change between the two.
    Case c;
    c.w4 = true, c.F = 0x30, c.batch = 3, c.pt = c.pl = 6, c.seed = seed++;
    run_both(c);
    EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v79_convbnb_stride1");
    c.F = 0x10, c.seed = seed++;
    run_both(c);
    EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v73_convbnb_stride1");
  }
}

TEST_F(TolmConvRun, DilatedEightBitActivationsFourBitWeights) {
  struct S {
    uint32_t fh, fw, dh, dw, in_d, out_d, pt, pl, batch;
  };
  uint32_t seed = 240;
  // Pads such as 1, 5 and 7 are fine here although the undilated start rule would refuse some of
  // them: the dilated record adds the pads to the offset of each tap. The last case is a batch of
  // 3 and runs plain only.
  for (S s : {S{3, 3, 2, 2, 32, 32, 0, 0, 1}, S{3, 3, 1, 3, 64, 32, 5, 5, 1}, S{2, 3, 3, 2, 32, 96, 7, 1, 1},
              S{3, 3, 2, 1, 32, 32, 1, 7, 3}}) {
    Case c;
    c.dil = true, c.v73 = true, c.w4 = true, c.F = 0x10;
    c.fh = s.fh, c.fw = s.fw, c.dh = s.dh, c.dw = s.dw, c.in_d = s.in_d, c.out_d = s.out_d, c.pt = s.pt, c.pl = s.pl;
    c.batch = s.batch, c.oh = 4, c.ow = 5, c.seed = seed++;
    run_both(c);
  }
  // Without the control words bit 4 names the 8-bit weight kernel: 8-bit
  // weights and their register block.
  Case c;
  c.dil = true, c.v73 = false, c.v68 = true, c.F = 0x10, c.dh = 2, c.dw = 2, c.oh = 4, c.ow = 5, c.seed = seed++;
  run_both(c);
}

// ---- records ----

uint32_t mod(int64_t a, int64_t m) { return uint32_t(((a % m) + m) % m); }

// Words 4-17 of both records: the input and output descriptors (table,
// block strides, extents) and the batch strides; the input's extents are
// given, as the stride-1 record widens them by its pads.
void put_descs(std::vector<uint32_t>& w, Problem::Geo const& in, Problem::Geo const& out, uint32_t W, uint32_t in_w,
               uint32_t in_h, uint32_t in_d) {
  // The six words are table address, blocks per depth, blocks per tile row, width, height and
  // depth. A padded 8-bit tensor 16 wide and 64 deep has 2 blocks per depth and 16 / 8 x 2 = 4 per
  // tile row.
  const uint32_t in_desc[6] = {in.table, in.m[3] / 32, in.m[2] / W * (in.m[3] / 32), in_w, in_h, in_d};
  const uint32_t out_desc[6] = {out.table, out.m[3] / 32, out.m[2] / W * (out.m[3] / 32), out.d[2], out.d[1], out.d[3]};
  std::copy(in_desc, in_desc + 6, w.begin() + 4);
  std::copy(out_desc, out_desc + 6, w.begin() + 10);
  // Blocks per image, the step from one batch to the next in the block table.
  w[16] = in.m[1] / 8 * in_desc[2];
  w[17] = out.m[1] / 8 * out_desc[2];
}

// Sparse weights (k = F >> 24, 0 for dense): the kernel's length words 24-27
// in the packed form and the weights address marked.
void sparse_lengths(std::vector<uint32_t>& w, uint32_t k) {
  // Dense weights have parameter 0 and keep the setter's words. For sparse ones this must run
  // after the register block has been copied in, since it rewrites four words of it.
  if (k == 0) return;
  for (unsigned i = 24; i < 28; ++i) {
    uint32_t n = w[i];
    if (n == 0) continue;
    // The word holds a length less one. With k 15 a word of 1023 becomes 1024, then 128 x 2 = 256,
    // with k 271, and less 128 it is 143.
    n += 1;
    n = k | (((n >> 3) * (1 + ((k + 1) >> 4))) & ~127u);
    w[i] = n - 128;
  }
  // The mark is bit 4 of the address word, so it can only be told apart if the weights address
  // itself has that bit clear.
  w[2] |= 0x10;
}

// The stride-1 record as the builder must make it, from the case and the
// tensors' geometry, over the real setters.
std::vector<uint32_t> want_record(Case const& c, Problem& p, bool updateable) {
  // Words 0 and 1 stay zero, 2 and 3 are the weights and bias addresses, 4 to 17 the descriptors,
  // 18 to 31 the register block, 32 the control words' address and 33 the row offset.
  std::vector<uint32_t> w(34, 0);
  const bool h = c.h16;
  const uint32_t W = h ? 4 : 8, M = h ? 0x70b : 0x700, F = c.F;
  const Problem::Geo in = p.geo(true), out = p.geo(false);
  const uint32_t pt = in.pad[1], pl = in.pad[2];
  // The position of the first element within its tile, as row x tile columns + column. Pads of 2
  // and 2 in an 8-bit tile give 18; whole tiles of padding drop out.
  const uint32_t px = h ? 4 * (pt % 8) + pl % 4 : 8 * (pt % 8) + pl % 8;
  // Distances back to the tile edge, as nonnegative remainders: for 18, r = -2 mod 8 = 6 and c1 =
  // -18 mod 8 = 6. The plain C++ remainder would be negative.
  const uint32_t r = mod(-int64_t(pt % 8), 8), c1 = mod(-int64_t(px), W);
  // The column offset also counts the taps left of the last one. With 7 taps, 1 - 7 - 18 = -24
  // gives 0. The 16-bit setters take it doubled, as the element is two bytes.
  const uint32_t c2 = mod(1 - int64_t(c.fw) - px, W), cc = h ? 2 * c2 : c2;
  // Sparse weights change the depth the setter is given: depth 32 with k 15 becomes 32 x 128 / 32
  // = 128. Dense weights keep the real depth.
  const uint32_t D = up32(c.in_d), k = F >> 24, Dp = k ? D * 128 / (k + 17) : D;
  w[2] = ad(p.weights().raw_data());
  w[3] = ad(p.bias().raw_data());
  // Width and height grow by the part of the pads that lies inside the first tile, because the
  // kernel starts at the tile edge and not at the first element.
  put_descs(w, in, out, W, in.d[2] + px % W, in.d[1] + pt % 8, up32(in.d[3]));
  // Adds 8 for a row offset and 4 for a column offset; the flag bits and the padding mode are put
  // in afterwards. Pads of 2 and 2 give 12.
  uint32_t X = (pt % 8 ? 8 : 0) + (c1 ? 4 : 0);
  if (F & 2) X |= 0x80000000u;
  X |= F & 0x1F00;
  // Either of two flag bits asks for 0x40, and both bits of 0x60000 together add 0x20000. The
  // plain 1x1 case in the table, which sets them, has 0x40 in its low byte for that reason.
  if (F & 0x40020) X |= (F & 0x60000) == 0x60000 ? 0x20040 : 0x40;
  if (F & 0x800000) X |= (F & 0x300000) == 0x100000 ? 0x180000 : 0x80000;
  if (p.bias().dim(3) == 128 && h) X |= 0x80;  // 16-bit input, QInt8 weights
  tolm_params blk{};
  // The 1x1 setters take the column offset differently: the 4-bit and 2-bit ones get c1, the plain
  // one cc. For a 16-bit input with a column pad of 1 that is 3 against 6.
  if (c.fh == 1 && c.fw == 1) {
    const uint32_t X1 = X | (F & 8 ? 0x20 : 0);
    if (F & 0x10) set_tolm_params_convw4b1x1(&blk, M, Dp, 0, c1, r, X1);
    else if ((F & 0x1C000) == 0x8000) set_tolm_params_convw2b1x1(&blk, M, Dp, c1, r, X1);
    else set_tolm_params_conv1x1(&blk, M, Dp, cc, r, X1);
  } else {
    // The padding mode applies only when the zero offset is 0, the input starts off a tile column,
    // and neither flag bit 2 nor bit 13 is set.
    if ((F & 0x2004) == 0 && c.zero == 0 && c1 != 0) {
      // Input columns beyond the output, rounded up to a tile, plus the offset. A 3x3 case with
      // pads of 6 and one spare column has 11 - (8 + 2) = 1, which is between 0 and 3 and gives
      // mode 3; without the spare column it is 0 and mode 2.
      const int64_t e = int64_t(in.d[2]) - (int64_t((out.d[2] + W - 1) / W * W) + c1);
      X |= e > 0 && e < int64_t(c.fw) ? 3 : 2;
    }
    // Larger filters need flags 0x10 without 0x20 for the 4-bit setter, while the 1x1 branch above
    // looks at bit 4 alone. Flags 0x30 therefore end in the plain setter here.
    if ((F & 0x30) == 0x10) set_tolm_params_convw4b_stride1(&blk, M, c.fh, c.fw, Dp, h ? cc : c1, r, X);
    else if ((F & 0x1C010) == 0x8000) set_tolm_params_convw2b_stride1(&blk, M, c.fh, c.fw, Dp, cc, r, X);
    else set_tolm_params_stride1(&blk, M, c.fh, c.fw, Dp, cc, r, X);
  }
  std::memcpy(&w[18], &blk, sizeof blk);
  // Rewrites words 24 to 27 of the block copied just above, so the order of these two lines
  // matters.
  sparse_lengths(w, k);
  w[32] = c.v73 ? ad(p.controls().raw_data()) : 0;
  w[33] = r;
  // A graph whose quantization may be updated gets no padding mode, as the zero offset that the
  // mode depends on could change. Only the two mode bits are cleared.
  if (updateable) w[30] &= ~3u;
  return w;
}

TEST(TolmConvRecord, StrideOneRecordsWordForWord) {
  struct R {
    Case c;
    char const* kernel;
    uint32_t X;  // the control word's low byte the case must give
  };
  // Square filters with one row and one column pad are enough here. The last argument adds input
  // columns that the output does not read, which is how the cases reach padding mode 3.
  auto mk = [](bool h16, bool v73, uint32_t f, uint32_t pt, uint32_t pl, int32_t z, uint32_t F, uint32_t xw = 0) {
    Case c;
    c.h16 = h16, c.v73 = v73, c.fh = c.fw = f, c.pt = pt, c.pl = pl, c.zero = z, c.F = F, c.extra_w = xw;
    return c;
  };
  const std::vector<R> rs = {
      // p = 18, r = 6, c1 = 6, X = 8 + 4, padding mode 2 (z = 0)
      {mk(false, true, 7, 2, 2, 0, 0), "tolm_v73_convbbb_stride1", 14},
      {mk(false, true, 7, 2, 2, 5, 0), "tolm_v73_convbbb_stride1", 12},
      // one column more: 0 < e < fw, mode 3; flags bit 2 or 13: no mode
      {mk(false, true, 3, 6, 6, 0, 0, 1), "tolm_v73_convbbb_stride1", 15},
      {mk(false, true, 3, 6, 6, 0, 4, 1), "tolm_v73_convbbb_stride1", 12},
      {mk(false, true, 3, 6, 6, 0, 0x2000), "tolm_v73_convbbb_stride1", 12},
      // no pads: nothing whatever z is
      {mk(false, true, 3, 0, 0, 0, 0), "tolm_v73_convbbb_stride1", 0},
      // control bits from the flags word
      {mk(false, false, 1, 0, 0, 3, 0x8 | 0x2 | 0x300 | 0x60000 | 0x20 | 0x900000), "tolm_convbbb1x1_stride1", 0x60},
      {mk(false, true, 1, 0, 0, 3, 0x2), "tolm_v73_dwconvbbb1x1_stride1", 0},
      {mk(false, false, 3, 6, 6, 3, 0x30), "tolm_convbbb_stride1", 0x4C},  // bit 5: 0x40
      // sparse: k = 15
      {mk(false, true, 3, 0, 0, 3, 0x0F000000), "tolm_v73_convbbb_stride1_sparsity", 0},
      {mk(false, true, 1, 0, 0, 3, 0x01000000), "tolm_v73_convbbb1x1_stride1_sparsity", 0},
      // 16-bit, pl = 1: c1 = 3; the plain 1x1 setter gets cc = 6, the 4-bit one 3; bit 7 from the bias dims
      {mk(true, true, 1, 0, 1, 3, 0), "tolm_v75_convhbh1x1_stride1", 0x84},
      {mk(true, true, 1, 0, 1, 3, 0x10), "tolm_v73_convhnh1x1_stride1", 0x84},
      {mk(true, true, 5, 6, 2, 3, 0), "tolm_v73_convhbh_5x5_stride1", 0x8C},
      {mk(true, false, 3, 6, 2, 0, 0x10), "tolm_convhnh_stride1", 0x8E},
  };
  for (R const& x : rs) {
    // A case is compiled in both kinds of graph with fresh tensors. The expected record is
    // computed from the addresses of the same Problem, so it cannot be shared between the two.
    for (bool updateable : {false, true}) {
      Problem p(x.c);
      LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
      Graph g(7);
      g.options.quant_is_updateable = updateable;
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      const std::string what = name_of(x.c) + (updateable ? " updateable" : "");
      ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
      EXPECT_STREQ(tolm_conv::last_kernel(), x.kernel) << what;
      // After a successful compile the second half of the pair points at the record, which can be
      // read as words. All 34 are compared, including those that must be zero.
      auto const* w = static_cast<uint32_t const*>(e.second);
      EXPECT_EQ(std::vector<uint32_t>(w, w + 34), want_record(x.c, p, updateable)) << what;
      // The low byte written in the table guards the builder in this test: if it made the same
      // slip as the op, the two records would agree but this byte would not. An updateable graph
      // clears the mode bits, so it is left out.
      if (!updateable) {
        EXPECT_EQ(w[30] & 0xFF, x.X) << what;
      }
    }
  }
}

TEST(TolmConvRecord, TheRecompileCheckAnswersNoneDuringTheDeferredPass) {
  Case c;
  Problem p(c);
  LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
  Graph g(7);
  (void)l.as<::Op>().compile(g);
  EXPECT_TRUE(l.as<::Op>().check_constraint_for_recompile(g));
  g.state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_FALSE(l.as<::Op>().check_constraint_for_recompile(g));
  EXPECT_EQ(listed_for_recompile(g), 0u);
  EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 8u);
}

// ---- refusals ----

// The plain path reads the flags word as the real value of element
// (0,0,0,0), truncated: a float 8.0 is the word 8 (bit 3, nothing for a 3x3
// filter), not its bit pattern 0x41000000 (sparsity parameter 0x41). A
// quantized word reads its real value; a plain Int32 word is taken whole.
TEST_F(TolmConvRun, ThePlainPathReadsTheFlagsWordAsItsValue) {
  for (bool h16 : {false, true}) {
    Case c;
    // The plain function is called directly with a batch of 2 and the first-generation form, which
    // takes a flags operand and no control words.
    c.h16 = h16, c.v73 = false, c.batch = 2, c.seed = 90 + h16;
    const std::string what = name_of(c);
    // Holds only the flags operands. It lives across the three blocks below, while a new Problem
    // in each gives an output not yet written.
    Tensors ts;
    {
      Problem p(c);
      auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      *static_cast<float*>(f.raw_data()) = 8.0f;
      ASSERT_EQ(p.execute_flags(f), 0) << what;
      EXPECT_STREQ(tolm_conv::last_kernel(), h16 ? "tolm_convhbh_stride1" : "tolm_convbbb_stride1") << what;
      EXPECT_EQ(p.mismatches(), "") << what;
    }
    {
      // Step 0.5, offset 4: q = 20 reads (20 - 4) x 0.5 = 8.
      Problem p(c);
      auto& f = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 4, 0.5f);
      *static_cast<uint8_t*>(f.raw_data()) = 20;
      ASSERT_EQ(p.execute_flags(f), 0) << what;
      EXPECT_STREQ(tolm_conv::last_kernel(), h16 ? "tolm_convhbh_stride1" : "tolm_convbbb_stride1") << what;
      EXPECT_EQ(p.mismatches(), "") << what;
    }
    {
      // 0x10000010 (k = 16, 4-bit weights) whole: the 4-bit sparse kernel
      // (refused here for its missing conversion record). Through single
      // precision the word would round to 0x10000000 and lose bit 4.
      Problem p(c);
      auto& f = ts.make<Int32Tensor>({1, 1, 1, 1});
      *static_cast<uint32_t*>(f.raw_data()) = 0x10000010u;
      zp_test::LogCapture cap(0);
      // The kernel name is recorded although the call is refused, so the name can prove that both
      // the sparsity parameter and bit 4 were read from the integer word.
      EXPECT_EQ(p.execute_flags(f), 255) << what;
      EXPECT_STREQ(tolm_conv::last_kernel(),
                   h16 ? "tolm_v73_convhnh_stride1_sparsity" : "tolm_v73_convbnb_stride1_sparsity")
          << what;
    }
  }
}

TEST_F(TolmConvRun, CasesWithoutAUsableKernelOrWithShortOperandsAreRefused) {
  struct X {
    Case c;
    char const* line;
  };
  // The plain cases are described by width, generation, filter and flags alone. Those that need an
  // odd start or a short bias table are built step by step below.
  auto mk = [](bool h16, bool v73, uint32_t f, uint32_t F) {
    Case c;
    c.h16 = h16, c.v73 = v73, c.fh = c.fw = f, c.F = F;
    return c;
  };
  std::vector<X> xs = {
      {mk(true, true, 3, 0x30), "the case's kernel is an empty entry (kernel tolm_v85_convhnh_stride1)"},
      {mk(true, true, 1, 0x30), "the case's kernel is an empty entry (kernel tolm_v85_convhnh1x1_stride1)"},
      {mk(false, true, 3, 0x8000), "no kernel for this case (kernel none)"},
      {mk(false, false, 1, 0x01000000), "the kernel's conversion record is missing"},
  };
  {
    Case c = mk(false, true, 3, 0);
    // Three taps starting at 2 end at 4 and stay within the tile of 8, which the start rule does
    // not allow. Pads of 6 would be accepted.
    c.pt = c.pl = 2;
    xs.push_back({c, "the input starts where the kernel cannot start"});
    c = mk(false, true, 1, 0);
    // 96 output channels need a block for each of three chunks, but the forced table has 64 words,
    // which is a single block.
    c.out_d = 96;
    c.bias_dims[0] = c.bias_dims[1] = c.bias_dims[2] = 1, c.bias_dims[3] = 64;
    xs.push_back({c, "the bias table holds fewer blocks than the kernel reads"});
    c = mk(true, true, 1, 0x400010);
    // The first dimension is nonzero, so the forced shape is used; the third is 0, so the table
    // holds nothing.
    c.bias_dims[0] = c.bias_dims[1] = 1, c.bias_dims[2] = 0, c.bias_dims[3] = 64;
    xs.push_back({c, "block-quantized weights with a bias table of depth 0"});
  }
  for (X const& x : xs) {
    const std::string what = name_of(x.c);
    {
      // First half: compile must decline and leave the op itself in the pair. The second half uses
      // another Problem and calls the op function directly, where the reason is logged.
      Problem p(x.c);
      LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << what << ": compile must decline";
    }
    Problem p(x.c);
    // The copy covers whole blocks, so a refusal that came after the first write would be seen
    // even if it touched only padding.
    const auto before = p.out_blocks();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(p.execute(), 255) << what;
    // If the expected line is missing, the first captured message is printed in its place, which
    // usually names the check that answered instead.
    EXPECT_TRUE(cap.contains(x.line)) << what << ": " << (cap.messages().empty() ? "" : cap.messages()[0].text);
    EXPECT_TRUE(cap.contains("conv_opt:")) << what;
    EXPECT_EQ(p.out_blocks(), before) << what << ": the output changed";
  }
}


TEST_F(TolmConvRun, StrideTwoOverSpaceToDepthPhases) {
  struct S {
    bool h16;
    int fn;  // 0 plain, 68, 73
    uint32_t fh, fw, in_d, out_d;
  };
  uint32_t seed = 80;
  // The three filter classes appear with the later generation, and 1x1 goes the way of the one-row
  // filters with two phases. Depth 36 checks that a phase is as deep as whole chunks, 64 here, so
  // that the next phase starts on a chunk.
  for (S s : {S{false, 73, 3, 3, 32, 32}, S{false, 73, 1, 3, 32, 96}, S{false, 73, 3, 1, 96, 32},
              S{false, 73, 1, 1, 32, 32}, S{false, 73, 5, 5, 36, 32}, S{false, 0, 3, 3, 32, 32},
              S{false, 68, 1, 3, 32, 32}, S{true, 73, 3, 3, 32, 32}, S{true, 73, 1, 3, 32, 32},
              S{true, 73, 3, 1, 32, 32}, S{true, 0, 3, 3, 32, 32}, S{true, 68, 3, 1, 32, 32}}) {
    Case c;
    c.s2 = true;
    c.h16 = s.h16, c.v73 = s.fn == 73, c.v68 = s.fn == 68;
    c.fh = s.fh, c.fw = s.fw, c.in_d = s.in_d, c.out_d = s.out_d, c.seed = seed++;
    c.oh = c.ow = 6;
    run_both(c);
  }
  // A batch of three through the plain path.
  for (bool h16 : {false, true}) {
    Case c;
    // Each image of the batch is split on its own, so this also exercises the batch step in
    // desc_of().
    c.s2 = true, c.h16 = h16, c.batch = 3, c.oh = c.ow = 5, c.seed = seed++;
    run_both(c);
  }
}


// The stride-2 record: the input's own extents, the column offset cs, the
// depthwise control word Y, the 4-bit, 2-bit or plain setter, bit 7 after it.
std::vector<uint32_t> want_record_s2(Case const& c, Problem& p) {
  std::vector<uint32_t> w(34, 0);
  const bool h = c.h16;
  const uint32_t W = h ? 4 : 8, M = h ? 0x70b : 0x700, F = c.F;
  const Problem::Geo in = p.geo(true), out = p.geo(false);
  // The same sparse depth rule as at stride 1: 32 with parameter 239 becomes 32 x 128 / 256 = 16.
  const uint32_t D = up32(c.in_d), k = F >> 24, Dp = k ? D * 128 / (k + 17) : D;
  w[2] = ad(p.weights().raw_data());
  w[3] = ad(p.bias().raw_data());
  // The extents go in unchanged. The phase tensors are made without pads, so there is nothing to
  // widen.
  put_descs(w, in, out, W, in.d[2], in.d[1], in.d[3]);
  // Half of the filter width, counted back from the tile edge: a width of 3 gives -1 mod 8 = 7 for
  // 8 bits and -1 mod 4 = 3, doubled to 6, for 16 bits. Widths 1 and 2 give 0.
  const uint32_t cs = mod(-int64_t((c.fw - 1) / 2), W) * (h ? 2 : 1);
  uint32_t Y = 0;
  // With bit 1 set the depth goes into the control word only if flag bits 8 to 12 name it. For
  // flags 0xEF001002 they hold 16, equal to the sparse depth, and the word is 0x80001000.
  if (F & 2) Y = ((F >> 8) & 31) == Dp ? 0x80000000u | (Dp << 8) : 0x80000000u;
  tolm_params blk{};
  if ((F & 0x30) == 0x10) set_tolm_params_convw4b_stride2(&blk, M, c.fh, c.fw, Dp, cs);
  else if ((F & 0x1C000) == 0x8000) set_tolm_params_convw2b_stride2(&blk, M, c.fh, c.fw, Dp, cs);
  else set_tolm_params_stride2(&blk, M, c.fh, c.fw, h && (F & 0x20) ? 32 : Dp, cs, Y);
  std::memcpy(&w[18], &blk, sizeof blk);
  // Bit 7 is added after the setter's block has been copied, since the stride-2 setters are not
  // given it. The sparse lengths follow and touch other words.
  if (h && p.bias().dim(3) == 128) w[30] |= 0x80;
  sparse_lengths(w, k);
  w[32] = c.v73 ? ad(p.controls().raw_data()) : 0;
  return w;
}

TEST(TolmConvRecord, StrideTwoRecordsWordForWord) {
  struct R {
    bool h16;
    int fn;
    uint32_t fh, fw, in_d, F;
    char const* kernel;
    uint32_t cs, Y;
  };
  // The expected offset and control word stand in the table as numbers, so the builder above is
  // itself checked against values worked out by hand.
  const std::vector<R> rs = {
      {false, 73, 3, 3, 32, 0, "tolm_v73_convbbb_stride2", 7, 0},
      {true, 73, 3, 3, 32, 0, "tolm_v75_convhbh_stride2", 6, 0},
      {false, 0, 1, 2, 32, 0, "tolm_convbbb1xN_stride2", 0, 0},
      {false, 68, 1, 1, 32, 0x302, "tolm_convbbb1xN_stride2", 0, 0x80000000u},
      {false, 68, 3, 3, 32, 0, "tolm_convbbb_stride2", 7, 0},
      // D' = 32 x 128 / 256 = 16 = bits 8-12
      {false, 73, 3, 3, 32, 0xEF001002, "tolm_v73_convbbb_stride2_sparsity", 7, 0x80001000u},
      // 16-bit with bit 5: depth 32 whatever the weights' depth
      {true, 73, 3, 1, 64, 0x20, "tolm_v73_convhbhNx1_stride2", 0, 0},
      {true, 68, 5, 5, 32, 0x10, "tolm_convhnh_stride2", 4, 0},
      {true, 73, 3, 3, 32, 0x8000, "tolm_v73_convhch_stride2", 6, 0},
  };
  for (R const& x : rs) {
    Case c;
    c.s2 = true, c.h16 = x.h16, c.v73 = x.fn == 73, c.v68 = x.fn == 68;
    c.fh = x.fh, c.fw = x.fw, c.in_d = x.in_d, c.F = x.F, c.oh = c.ow = 4;
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    g.options.quant_is_updateable = true;  // stride 2 keeps the padding bits
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    const std::string what = name_of(c);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
    EXPECT_STREQ(tolm_conv::last_kernel(), x.kernel) << what;
    auto const* w = static_cast<uint32_t const*>(e.second);
    EXPECT_EQ(std::vector<uint32_t>(w, w + 34), want_record_s2(c, p)) << what;
    // The builder's column offset and control word for the case's table values.
    EXPECT_EQ(mod(-int64_t((x.fw - 1) / 2), x.h16 ? 4 : 8) * (x.h16 ? 2 : 1), x.cs) << what;
    // Bits 7 to 12 are masked off on both sides: bit 7 may come from the bias table. What those
    // bits hold is covered by the full comparison just before.
    EXPECT_EQ(w[30] & ~0x1F80u, x.Y & ~0x1F80u) << what;
  }
}


// ---- MobileBert ----

TEST_F(TolmConvRun, MobileBertRunsTheRowGroupsWhosePredicatesAreZero) {
  for (std::array<uint8_t, 6> pr : {std::array<uint8_t, 6>{0, 0, 1, 0, 0, 0}, std::array<uint8_t, 6>{0, 0, 0, 0, 0, 0},
                                    std::array<uint8_t, 6>{1, 1, 1, 1, 1, 1}, std::array<uint8_t, 6>{7, 0, 0, 9, 9, 0}}) {
    // Flags 2 select the depthwise kernel, whose results the dense reference does not describe.
    // For it only the kernel name, the predicate addresses and the untouched groups are checked.
    for (uint32_t F : {0u, 2u}) {
      Case c;
      // 48 rows are six groups of 8, one for each predicate. With 8 columns and 32 channels a
      // group is exactly one block of 2,048 bytes, which the byte comparison below uses.
      c.fh = c.fw = 1, c.oh = 48, c.ow = 8, c.F = F, c.seed = 90 + F + pr[0];
      Problem p(c);
      const auto before = p.out_blocks();
      std::vector<Tensor const*> in = p.inputs();
      // The predicates follow the five ordinary operands, so predicate i is operand 5 + i.
      for (Tensor const* t : p.predicates(pr)) in.push_back(t);
      std::string sig = "MobileBertConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi.qB*6";
      LoadedOp l(sig.c_str(), p.out(), in);
      Graph g(7);
      zp_platform::tolm_trace_enable(true);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
      EXPECT_STREQ(tolm_conv::last_kernel(), F ? "tolm_v73_dwconvbbb1x1_stride1" : "tolm_v73_convbbb1x1_stride1");
      auto const* w = static_cast<uint32_t const*>(e.second);
      // The record ends with the six predicate addresses in words 34 to 39. The predicates are
      // thus read when the op runs and not when it is compiled.
      for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(w[34 + i], ad(const_cast<Tensor*>(in[5 + i])->raw_data()));
      ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
      zp_platform::tolm_trace_enable(false);
      const auto after = p.out_blocks();
      unsigned bad = 0;
      for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 8; ++x)
          for (uint32_t o = 0; o < 32; ++o) {
            // Row y belongs to group y / 8. Any nonzero first byte, 7 and 9 as well as 1, means
            // that the group is skipped.
            if (pr[y / 8] != 0) continue;
            if (F == 0 && p.got_at(0, y, x, o) != p.want_at(0, y, x, o)) ++bad;
          }
      EXPECT_EQ(bad, 0u) << "F " << F;
      // Row groups whose predicate is set keep every byte of their blocks.
      for (unsigned grp = 0; grp < 6; ++grp)
        if (pr[grp] != 0) {
          EXPECT_TRUE(std::equal(before.begin() + grp * 2048, before.begin() + (grp + 1) * 2048, after.begin() + grp * 2048))
              << "group " << grp;
        }
      // With all six predicates set nothing may be written at all, so the complete output is
      // compared once more.
      if (pr == std::array<uint8_t, 6>{1, 1, 1, 1, 1, 1}) {
        EXPECT_EQ(after, before);
      }
    }
  }
}

// Through the exported interface: the rows of every group whose predicate
// is zero equal the reference, dense and depthwise control.
TEST(TolmConvGraph, MobileBertThroughTheExportedInterface) {
  for (uint32_t F : {0u, 2u}) {
    Case c;
    c.fh = c.fw = 1, c.oh = 48, c.ow = 8, c.F = F, c.seed = 170 + F;
    if (F != 0) c.in_d = c.out_d = 32;
    Problem p(c);
    std::vector<OpTensor> in = p.graph_inputs();
    // Only the third group is switched off, so rows 16 to 23 are left out of the comparison below.
    // What the interface returns for them is not checked.
    const std::array<uint8_t, 6> pr = {0, 0, 1, 0, 0, 0};
    for (uint8_t b : pr) in.push_back(OpTensor{"qB", {1, 1, 1, 1}, 0, 1.0f, {b}, true});
    OpTensor out{"CB", {1, c.oh, c.ow, c.out_d}, 0, 1.0f, {}};
    OpRunner runner;
    const std::string sig = "MobileBertConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi.qB*6";
    auto r = runner.run(sig, in, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    ASSERT_EQ(r.elements.size(), size_t(c.oh) * c.ow * c.out_d);
    unsigned bad = 0, checked = 0;
    for (uint32_t y = 0; y < c.oh; ++y)
      for (uint32_t x = 0; x < c.ow; ++x)
        for (uint32_t o = 0; o < c.out_d; ++o) {
          if (pr[y / 8] != 0) continue;
          ++checked;
          // The depthwise control reads channel o of the input alone: only the
          // dense sums are the reference's.
          if (F == 0 && r.elements[(size_t(y) * c.ow + x) * c.out_d + o] != p.want_at(0, y, x, o)) ++bad;
        }
    EXPECT_EQ(bad, 0u) << "F " << F;
    // Five of the six groups run, which makes 40 rows. The count guards the loop itself, since a
    // wrong skip would otherwise leave nothing to compare.
    EXPECT_EQ(checked, 40u * c.ow * c.out_d);
  }
}

TEST(TolmConvMobileBert, UncompiledExecutionIsAnError) {
  Case c;
  c.fh = c.fw = 1, c.oh = 48;
  Problem p(c);
  // The predicates are zero, so each group would be due to run. The answer of 255 therefore comes
  // from the missing compile step and not from an empty job.
  auto pr = p.predicates({0, 0, 0, 0, 0, 0});
  zp_test::LogCapture cap(0);
  EXPECT_EQ((mobilebert_conv_layer_quant_v73<U8, SWeightsTensor_TCM>(
                static_cast<U8&>(p.out()), static_cast<U8 const&>(p.in()), static_cast<SWeightsTensor_TCM&>(p.weights()),
                p.bias(), p.flags(), p.controls(), static_cast<PredicateTensor const&>(*pr[0]),
                static_cast<PredicateTensor const&>(*pr[1]), static_cast<PredicateTensor const&>(*pr[2]),
                static_cast<PredicateTensor const&>(*pr[3]), static_cast<PredicateTensor const&>(*pr[4]),
                static_cast<PredicateTensor const&>(*pr[5]))),
            255);
  EXPECT_TRUE(cap.contains("conv_opt:1840::ERROR:MobileBertConvLayer_s1.opt requires compiled execution\n"));
}

// ---- lp ----

TEST_F(TolmConvRun, LowPrecisionSingleTileConvolution) {
  // h and w are the output's rows and columns inside one tile, and M and t are the values expected
  // for that width: 0x70b with 3 for widths 3 and 4, 0x78b with 2 for width 2, and 0x7cb with 1
  // for width 1.
  struct S {
    uint32_t h, w, M, t;
    uint32_t F;
  };
  uint32_t seed = 100;
  for (S s : {S{8, 4, 0x70b, 3, 0}, S{2, 3, 0x70b, 3, 0}, S{1, 1, 0x7cb, 1, 0}, S{1, 2, 0x78b, 2, 0},
              S{8, 4, 0x70b, 3, 0x10}}) {
    Case c;
    // The signature takes packed weights, so the direct call of execute() is not available and the
    // test works through the compiled op only.
    c.h16 = true, c.wt = 'p', c.fh = c.fw = 1, c.oh = s.h, c.ow = s.w, c.F = s.F, c.seed = seed++;
    Problem p(c);
    std::vector<Tensor const*> in = p.inputs();
    in.push_back(&p.in());  // the second activation: the input's own first tile
    LoadedOp l("ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi.CH", p.out(), in);
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << s.h << "x" << s.w;
    auto const* w = static_cast<uint32_t const*>(e.second);
    EXPECT_STREQ(tolm_conv::last_kernel(), s.F ? "tolm_v73_convhnh1x1_lp_stride1" : "tolm_v73_convhbh1x1_lp_stride1");
    // The register block as the setter fills it for M, h << t and 8 - h.
    tolm_params blk{};
    // For 8 rows and t 3 the column argument is 64 and the row argument 0; for 2 rows they are 16
    // and 6. The 4-bit setter has one more argument, 0, between depth and column.
    if (s.F & 0x10) set_tolm_params_convw4b1x1(&blk, s.M, 32, s.h << s.t, 0, 8 - s.h, 0);
    else set_tolm_params_conv1x1(&blk, s.M, 32, s.h << s.t, 8 - s.h, 0);
    std::vector<uint32_t> want(14, 0);
    std::memcpy(want.data(), &blk, sizeof blk);
    // This record is shorter than the stride-1 one: the register block starts at word 16, after
    // the two addresses and the descriptors.
    EXPECT_EQ(std::vector<uint32_t>(w + 16, w + 30), want) << s.h << "x" << s.w;
    Problem::Geo gi = p.geo(true), go = p.geo(false);
    EXPECT_EQ(w[0], ad(p.weights().raw_data()));
    EXPECT_EQ(w[1], ad(p.bias().raw_data()));
    // Input and output are a single tile each, so the block strides and the batch strides are all
    // 1.
    const std::vector<uint32_t> desc = {gi.table, 1, 1, s.w, s.h, 32, go.table, 1, 1, s.w, s.h, 32, 1, 1};
    EXPECT_EQ(std::vector<uint32_t>(w + 2, w + 16), desc);
    EXPECT_EQ(w[30], ad(p.controls().raw_data()));
    // The table address from the record's own geometry is turned back into a pointer to read the
    // first entry. Here the second activation is the input itself, so its first element is at the
    // start of that block.
    EXPECT_EQ(w[31], *reinterpret_cast<uint32_t const*>(uintptr_t(gi.table)));  // the first block
    // A whole tile on the host unit (smaller regions: the setter's column and
    // row arguments h << t and 8 - h move the stored window on this model).
    if (s.F == 0 && s.h == 8) {
      // The case with flags 0x10 is compared by its record only, because its weights are drawn as
      // 8-bit ones.
      ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
      EXPECT_EQ(p.mismatches(), "") << s.h << "x" << s.w;
    }
  }
  // A second activation with leading pads: word 31 is its element (0,0,0,0),
  // inside the first tile; the kernel counts from that tile all the same.
  Case c;
  c.h16 = true, c.wt = 'p', c.fh = c.fw = 1, c.oh = 8, c.ow = 4, c.seed = seed++;
  Problem p(c);
  PaddedCroutons crt;
  // This tensor differs from the input, so word 31 can be told apart from the input's table. Its
  // pads put element (0,0,0,0) in row 3, column 1 of the first block.
  auto& sp = crt.make<U16>({1, 4, 2, 32}, {0, 3, 1, 0});
  std::vector<Tensor const*> in = p.inputs();
  in.push_back(&sp);
  LoadedOp l("ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi.CH", p.out(), in);
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
  auto const* w = static_cast<uint32_t const*>(e.second);
  const uint32_t first = *reinterpret_cast<uint32_t const*>(uintptr_t(ad(sp.blocktab_ptr())));
  // A row of a 16-bit tile has 4 x 32 = 128 elements and neighbouring columns are one element
  // apart: 3 x 128 + 1 = 385 elements, or 770 bytes.
  EXPECT_EQ(w[31], first + 2 * (128 * 3 + 1));
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  EXPECT_EQ(p.mismatches(), "");
}

TEST(TolmConvLp, ABatchOfTwoRunsNothingAndAnswersSeven) {
  Case c;
  c.h16 = true, c.wt = 'p', c.fh = c.fw = 1, c.oh = 8, c.ow = 4, c.batch = 2;
  Problem p(c);
  std::vector<Tensor const*> in = p.inputs();
  in.push_back(&p.in());
  LoadedOp l("ConvLayer_s1.opt@CH*2.Xpb.Fi.t.fi.CH", p.out(), in);
  Graph g(7);
  const auto before = p.out_blocks();
  // Compile declines, so the pair leads back to the op. Its plain body then answers 7, a different
  // code from the 255 of the other refusals, and the output blocks stay as they were.
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>()));
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 7);
  EXPECT_EQ(p.out_blocks(), before);
}


// ---- dilated ----

TEST_F(TolmConvRun, DilatedKernelsAndTheReferenceLoop) {
  struct S {
    bool h16;
    int fn;
    uint32_t fh, fw, dh, dw, in_d, pt, pl;
  };
  uint32_t seed = 120;
  // The list circles the limit from both sides. The first-generation 64x1 case has 65 in all;
  // gen1() leaves it out, because the reference loop converts with scale words where the kernels
  // of that generation only add and clamp.
  for (S s : {S{false, 73, 3, 3, 2, 2, 32, 0, 0}, S{false, 73, 3, 3, 1, 3, 64, 5, 5}, S{false, 0, 3, 3, 2, 1, 32, 7, 7},
              S{false, 68, 2, 3, 3, 2, 32, 1, 1}, S{true, 73, 3, 3, 2, 2, 32, 5, 1}, S{true, 0, 3, 3, 2, 3, 32, 0, 0},
              // kh + kw = 64: compiled onto the kernel; its plain run is the reference loop
              S{false, 73, 1, 63, 1, 1, 32, 0, 0}, S{true, 73, 63, 1, 1, 1, 32, 0, 0},
              // kh + kw = 65: the reference loop, 8 and 16 bits
              S{false, 73, 1, 64, 1, 1, 32, 0, 0}, S{true, 73, 2, 63, 1, 1, 32, 6, 2}, S{false, 0, 64, 1, 1, 1, 32, 0, 0}}) {
    Case c;
    c.dil = true, c.h16 = s.h16, c.v73 = s.fn == 73, c.v68 = s.fn == 68;
    c.fh = s.fh, c.fw = s.fw, c.dh = s.dh, c.dw = s.dw, c.in_d = s.in_d, c.pt = s.pt, c.pl = s.pl;
    c.oh = 4, c.ow = 5, c.seed = seed++;
    // At a sum of exactly 64 both are true: compile takes the kernel, and the plain run that
    // follows in run_both takes the loop and logs the warning. At 65 compile declines and only the
    // loop runs.
    const bool compiles = s.fh + s.fw <= 64, reference = s.fh + s.fw >= 64;
    zp_test::LogCapture cap(1);
    run_both(c, compiles);
    // Compares in both directions, so the warning must also be absent when the kernel ran
    // throughout.
    EXPECT_EQ(cap.contains("dilated_conv_opt:321:WARNING:DilatedConvLayer_valid using reference code (int "
                           "conv_dilated_layer_quant_impl(T &, const T &, const WT &, const Int32Tensor_TCM &, const "
                           "Tensor &, const uint32_t, const uint32_t *) [T = ConcreteTensor<Tdefs::"),
              reference)
        << name_of(c);
  }
}


TEST(TolmConvDilated, TheRecordWithItsTapTableAndTheLines) {
  struct R {
    bool h16;
    uint32_t fh, fw, dh, dw, in_d, wd, pt, pl;
    uint32_t flag;  // the register-block call's flag
    uint32_t F = 0;  // 0x10: 4-bit weights, the 4-bit register block (8-bit activations too)
  };
  // The cases with input depth 40 and weight depth 32 show the top flag bit set, and the 16-bit
  // ones show 128. The pads include values off the tile edge, so the tap table has nonzero starts.
  for (R r : {R{false, 3, 3, 2, 2, 32, 0, 0, 0, 0}, R{false, 3, 3, 2, 3, 40, 32, 5, 3, 0x80000000u},
              R{true, 3, 3, 2, 1, 32, 0, 3, 1, 128}, R{true, 2, 5, 1, 2, 40, 32, 7, 3, 0x80000080u},
              R{false, 3, 3, 2, 2, 32, 0, 0, 0, 0, 0x10}, R{false, 2, 3, 1, 2, 40, 32, 5, 3, 0x80000000u, 0x10}}) {
    Case c;
    c.F = r.F, c.w4 = r.F != 0;
    c.dil = true, c.v73 = true, c.h16 = r.h16, c.fh = r.fh, c.fw = r.fw, c.dh = r.dh, c.dw = r.dw, c.in_d = r.in_d;
    c.wd = r.wd, c.pt = r.pt, c.pl = r.pl, c.oh = 3, c.ow = 4;
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    zp_test::LogCapture cap(11);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    const std::string what = name_of(c);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
    EXPECT_TRUE(cap.contains("dilated_conv_opt:479:>>>>>>>>>>>>>>>>>>> HEY HEY compiler for trisk::Executable::ItemType "
                             "conv_compile(Graph &, const OpT *) [OpT = trisk::TypicalOpWithCompiler<&conv_dilated_"
                             "layer_quant_v73, dil_conv_params>]\n"))
        << what;
    auto const* w = static_cast<uint32_t const*>(e.second);
    const Problem::Geo in = p.geo(true), out = p.geo(false);
    // Only the part of the pads inside a tile matters: 5 rows stay 5, and 7 columns in a 16-bit
    // tile become 3.
    const uint32_t W = r.h16 ? 4 : 8, c0 = in.pad[2] % W, r0 = in.pad[1] % 8;
    // 32 fixed words, then a pair of words per filter column and a pair per filter row.
    std::vector<uint32_t> want(32 + 2 * (r.fh + r.fw), 0);
    want[0] = ad(p.weights().raw_data());
    want[1] = ad(p.bias().raw_data());
    const uint32_t db = in.m[3] / 32, rb = in.m[2] / W * db;
    // As at stride 1, width and height are widened by the start within the tile, but the depth is
    // the input's own and is not rounded up to 32.
    const std::vector<uint32_t> d = {in.table, db, rb, in.d[2] + c0, in.d[1] + r0, in.d[3], out.table, out.m[3] / 32,
                                     out.m[2] / W * (out.m[3] / 32), out.d[2], out.d[1], out.d[3]};
    std::copy(d.begin(), d.end(), want.begin() + 2);
    tolm_params blk{};
    if (r.F & 0x10)
      set_tolm_params_convw4b_dilatedConv(&blk, r.h16 ? 1801 : 1792, r.fh, r.fw, r.wd ? r.wd : up32(r.in_d), 0,
                                          r.flag);
    else
      set_tolm_params_dilatedConv(&blk, r.h16 ? 1801 : 1792, r.fh, r.fw, r.wd ? r.wd : up32(r.in_d), 0, r.flag);
    // The register block sits at word 14, since the descriptors are not followed by batch strides
    // in this record. Word 29 is expected to be zero.
    std::memcpy(&want[14], &blk, sizeof blk);
    want[28] = ad(p.controls().raw_data());
    want[30] = r.fw, want[31] = r.fh;
    uint32_t prev = 0;
    for (uint32_t e2 = 0; e2 < r.fw; ++e2) {
      const uint32_t cc = r.dw * (r.fw - 1 - e2) + c0;  // rightmost tap first
      // For 8 bits the offset is -32 x column in one byte: columns 4, 2 and 0 give 128, 192 and 0.
      const uint32_t q = r.h16 ? (((2 * cc) & 2) | ((0u - 64 * cc) & 128)) : (0u - 32 * cc) & 255;
      // Blocks to step from the row's first block, rounded up to the next tile: column 4 gives (4
      // + 7) / 8 = 1, column 0 gives 0. The step is multiplied by the blocks per depth.
      want[32 + 2 * e2] = (r.h16 ? (cc + 3) / 4 : (cc + 7) / 8) * db;
      // Each entry stores the change from the one before, as an exclusive or. The values 128, 192,
      // 0 are stored as 128, 64, 192, so the entries depend on their order.
      want[33 + 2 * e2] = q ^ prev;
      prev = q;
    }
    // Rows are stored as they are, top to bottom. With start 5 and dilation 2 the third row is 9:
    // one tile row down, row 1 in it, stored as 8 for 8-bit tiles and as 1 for 16-bit ones.
    for (uint32_t i = 0; i < r.fh; ++i) {
      const uint32_t rr = r0 + r.dh * i;
      want[32 + 2 * (r.fw + i)] = rr / 8 * rb;
      want[33 + 2 * (r.fw + i)] = r.h16 ? rr % 8 : rr % 8 * 8;
    }
    EXPECT_EQ(std::vector<uint32_t>(w, w + want.size()), want) << what;
    if (r.fh == 3 && r.fw == 3 && r.dw == 2 && r.pl == 0) {
      // Offsets 4, 2, 0 in that order.
      EXPECT_EQ(w[32], (4u + 7) / 8 * db);
      EXPECT_EQ(w[34], (2u + 7) / 8 * db);
      EXPECT_EQ(w[36], 0u);
    }
  }
}

TEST(TolmConvDilated, KernelTableAndRefusals) {
  EXPECT_STREQ(dilated_conv::kernel_name(false, false, 0x10), "tolm_convbbb_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(true, false, 0x10), "tolm_convhnh_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(true, false, 0), "tolm_convhbh_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(false, true, 0x10), "tolm_v73_convbnb_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(false, true, 0), "tolm_v73_convbbb_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(true, true, 0x50), "tolm_v73_convhhh_dilate_stride1");  // bit 6 first
  EXPECT_STREQ(dilated_conv::kernel_name(true, true, 0x10), "tolm_v73_convhnh_dilate_stride1");
  EXPECT_STREQ(dilated_conv::kernel_name(true, true, 0), "tolm_v75_convhbh_dilate_stride1");
  struct X {
    Case c;
    char const* line;
  };
  std::vector<X> xs;
  // One Case is altered from entry to entry and copied into the list, so an entry keeps what the
  // earlier ones set unless it is undone. Reordering these lines changes the cases.
  Case c;
  c.dil = true, c.v73 = true, c.oh = c.ow = 3;
  c.F = 0x10, c.w4 = true;
  c.bias_dims[0] = c.bias_dims[1] = c.bias_dims[2] = 1, c.bias_dims[3] = 16;
  xs.push_back({c, "the bias table holds fewer blocks than the output's channels"});
  // Setting the first dimension back to 0 restores the regular bias table, so that the next
  // refusal is due to the dilation.
  c.w4 = false, c.bias_dims[0] = 0;
  c.F = 0, c.dw = 0;
  xs.push_back({c, "a dilation is below 1"});
  // 1 + 64 = 65 taps force the reference path, where flags 0x10 announce weights that are not
  // 8-bit. The 16-bit entry after it does the same with 0x40.
  c.dw = 1, c.fh = 1, c.fw = 64, c.F = 0x10;
  xs.push_back({c, "the reference path reads 8-bit weights only"});
  c.h16 = true, c.F = 0x40;
  xs.push_back({c, "the reference path reads 8-bit weights only"});
  for (X const& x : xs) {
    Problem p(x.c);
    const auto before = p.out_blocks();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(p.execute(), 255) << name_of(x.c);
    EXPECT_TRUE(cap.contains(x.line)) << name_of(x.c);
    EXPECT_TRUE(cap.contains("dilated_conv_opt:")) << name_of(x.c);
    EXPECT_EQ(p.out_blocks(), before) << name_of(x.c);
  }
  // Packed taps 64 deep keep each tap's depth together, which the dilated
  // kernels do not walk: compile declines and execution refuses.
  Case k;
  k.dil = true, k.v73 = true, k.oh = k.ow = 3, k.wt = 'p', k.in_d = 64, k.dh = 2;
  Problem p(k);
  // execute() answers -1 for packed weights, so the op's own refusal is reached through the
  // declined compile pair.
  LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>()));
  const auto before = p.out_blocks();
  zp_test::LogCapture cap(0);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 255);
  EXPECT_TRUE(cap.contains("packed weights deeper than 32 are not in the kernels' tap order"));
  EXPECT_EQ(p.out_blocks(), before);
}

// 64 is not below 64: the execute body of a batch of two takes the reference
// loop, with its warning.
TEST_F(TolmConvRun, DilatedSixtyFourTapsAtBatchTwoRunTheReferenceLoop) {
  Case c;
  // 1 + 63 = 64 taps. With one image compile would use the kernel, but a batch of 2 goes to the
  // plain function, where the limit is a strict one.
  c.dil = true, c.v73 = true, c.fh = 1, c.fw = 63, c.batch = 2, c.oh = 2, c.ow = 3, c.seed = 140;
  zp_test::LogCapture cap(11);
  run_both(c);
  EXPECT_TRUE(cap.contains("dilated_conv_opt:321:WARNING:DilatedConvLayer_valid using reference code (int "
                           "conv_dilated_layer_quant_impl("));
  // The logged shapes can be checked by hand: 3 output columns and 63 taps need 2 + 62 + 1 = 65
  // input columns.
  EXPECT_TRUE(cap.contains("dilated_conv_opt:308:DilatedConvLayer execute... outdims=2x2x3x32 dims=2x2x65x32 "
                           "weights=1x63x32x32 dilation=1x1, (int conv_dilated_layer_quant_impl(T &, const T &, "
                           "const WT &, const Int32Tensor_TCM &, const Tensor &, const uint32_t, const uint32_t *) "
                           "[T = ConcreteTensor<Tdefs::QUint8Crouton_TCM>, WT = ConcreteTensor<Tdefs::SWeights_TCM>, "
                           "MIN_TOLM_ARCH = 73])\n"));
}


// The reference loop reads 8-bit weights only: 4-bit weights at 64 taps stay
// on the kernel at a batch of two.
TEST_F(TolmConvRun, DilatedSixtyFourTapsOfFourBitWeightsAtBatchTwoRunTheKernel) {
  Case c;
  c.dil = true, c.v73 = true, c.w4 = true, c.F = 0x10;
  c.fh = 1, c.fw = 63, c.batch = 2, c.oh = 2, c.ow = 3, c.seed = 141;
  zp_test::LogCapture cap(1);
  run_both(c);  // the reference loop would refuse these weights
  EXPECT_FALSE(cap.contains("using reference code"));
}


// ---- through the exported interface ----

// The case as a one-op graph: the input, weights (each row right to left, as
// the layout holds them), bias table, flags and control words constants.
TEST(TolmConvGraph, StrideOneThroughTheExportedInterface) {
  struct S {
    bool h16;
    uint32_t f, pt, pl;
  };
  uint32_t seed = 150;
  for (S s : {S{false, 1, 2, 2}, S{false, 3, 6, 6}, S{true, 1, 0, 0}, S{true, 3, 6, 2}}) {
    Case c;
    c.h16 = s.h16, c.fh = c.fw = s.f, c.pt = s.pt, c.pl = s.pl, c.seed = seed++;
    Problem p(c);
    // The test derives the extents itself and reads the input by logical position, unlike
    // graph_inputs(), which copies whole tensors.
    const uint32_t ih = c.oh + c.fh - 1, iw = c.ow + c.fw - 1, e = c.h16 ? 2 : 1;
    OpTensor in{c.h16 ? "CH" : "CB", {1, ih, iw, c.in_d}, c.zero, 1.0f, {}};
    for (uint32_t y = 0; y < ih; ++y)
      for (uint32_t x = 0; x < iw; ++x)
        for (uint32_t k = 0; k < c.in_d; ++k) {
          const uint32_t v = p.act_at(0, y, x, k);
          for (uint32_t b = 0; b < e; ++b) in.elements.push_back(uint8_t(v >> (8 * b)));
        }
    in.constant = true;
    in.pad = {0, c.pt, c.pl, 0};
    in.pad_fill = uint8_t(c.zero);
    const uint32_t D = p.weight_depth(), O = up32(c.out_d);
    OpTensor w{"Xwb", {c.fh, c.fw, D, O}, 0, 1.0f, {}};
    // Weights are read by logical tap and turned round within a row: stored column q takes tap fw
    // - 1 - q, so with three columns the first one stored is tap 2. Rows, inputs and outputs keep
    // their order.
    std::vector<uint8_t> wel;
    for (uint32_t r = 0; r < c.fh; ++r)
      for (uint32_t q = 0; q < c.fw; ++q)
        for (uint32_t i = 0; i < D; ++i)
          for (uint32_t o = 0; o < O; ++o) wel.push_back(uint8_t(p.weight_at(r, c.fw - 1 - q, i, o)));
    w.elements = weight_storage("Xwb", w.dims, wel);
    w.constant = true;
    const std::vector<uint8_t> bb = p.bias_bytes();
    OpTensor bias{"Fi", {1, 1, 1, uint32_t(bb.size() / 4)}, 0, 1.0f, bb, true};
    OpTensor flags{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<uint32_t>{0}), true};
    // The flags and control words are written out here with the same values that Problem gives its
    // own tensors, as the expected output was computed for one pass with flags 0.
    OpTensor ctrl{"fi", {1, 1, 1, 3}, 0, 1.0f, bytes_of(std::vector<uint32_t>{1, c.h16 ? 0x401u : 0u, 0x120Cu}), true};
    OpTensor out{c.h16 ? "CH" : "CB", {1, c.oh, c.ow, c.out_d}, 0, 1.0f, {}};
    OpRunner runner;
    const std::string sig = std::string("ConvLayer_s1.opt@") + (c.h16 ? "CH*2" : "CB*2") + ".Xwb.Fi.t.fi";
    auto r = runner.run(sig, {in, w, bias, flags, ctrl}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<uint32_t> got;
    // Joins low and high byte for 16-bit outputs. The bound k + e keeps an odd trailing byte from
    // being read as half an element; a wrong count then shows in the comparison.
    for (size_t k = 0; k + e <= r.elements.size(); k += e)
      got.push_back(e == 1 ? r.elements[k] : uint32_t(r.elements[k]) | uint32_t(r.elements[k + 1]) << 8);
    EXPECT_EQ(got, p.expected()) << name_of(c);
  }
}


// ---- chains ----

TEST_F(TolmConvRun, SpaceToDepthOpThenStrideTwo) {
  struct S {
    bool h16;
    uint32_t fh, fw;
  };
  uint32_t seed = 160;
  // Same reference as the runs with the split kernels, but the phases come from the op. The 5x5
  // and 1x1 cases check that the op picks the shift and the number of phases from the filter shape
  // alone.
  for (S s : {S{false, 3, 3}, S{false, 1, 3}, S{false, 3, 1}, S{true, 3, 3}, S{true, 5, 5}, S{true, 1, 1}}) {
    Case c;
    c.s2 = true, c.s2d_op = true, c.h16 = s.h16, c.fh = s.fh, c.fw = s.fw, c.oh = c.ow = 5, c.seed = seed++;
    run_both(c);
  }
}

// Both im2col chains start alike: a flat 8-bit 17x17x3 image through im2col
// (3x3x3 at stride 2: one 27-deep patch per pixel of the 8x8 output), then u8
// weights 128 + v through the im2col arrangement, both drawn from one rng.
struct Im2colChain {
  // The numbers depend on each other: 8 outputs at stride 2 with 3 taps need 2 x 7 + 3 = 17
  // pixels, and a 3x3x3 patch has 27 values, which are kept in a depth of 32.
  static constexpr uint32_t H = 17, Wd = 17, C = 3, O = 32, oh = 8, ow = 8;
  Tensors ts;
  PaddedCroutons crt;
  // Shared by the shape operands here and by the test that later compiles an op in it.
  Graph g{7};
  QuantUint8Tensor* img = nullptr;
  U8* cols = nullptr;
  QuantUint8Tensor* wcol = nullptr;
  // Signed weights by patch value and output channel, 27 x O. A patch value counts rows first,
  // then columns, then image channels.
  std::vector<int32_t> v;

  // Uses fatal assertions, which end only this function. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, so that they do not go on with null pointers.
  void start(std::mt19937& rng) {
    img = &ts.make<QuantUint8Tensor>({1, H, Wd, C});
    for (uint32_t k = 0; k < H * Wd * C; ++k) static_cast<uint8_t*>(img->raw_data())[k] = uint8_t(rng());
    cols = &crt.make<U8>({1, oh, ow, 32});
    OutputDef def{};
    def.rank = 4;
    def.max_sizes[0] = 3, def.max_sizes[1] = 3, def.max_sizes[2] = 3, def.max_sizes[3] = 1;
    TensorShape<4> filt(nullptr, def, g);
    // The definition is reused for the strides. Its last entry is still 1 from the filter shape,
    // which makes {1, 2, 2, 1}.
    def.max_sizes[0] = 1, def.max_sizes[1] = 2, def.max_sizes[2] = 2;
    TensorShape<4> strides(nullptr, def, g);
    ASSERT_EQ(inconv_im2col(*cols, *img, filt, strides), 0);
    auto& wu = ts.make<QuantUint8Tensor>({3, 3, 3, O}, 128);
    v.assign(27 * O, 0);
    for (uint32_t k = 0; k < 27 * O; ++k) {
      v[k] = int32_t(rng() % 256) - 128;
      static_cast<uint8_t*>(wu.raw_data())[k] = uint8_t(128 + v[k]);
    }
    // The 27 patch values move into the input depth of a 1x1 filter, padded to 32, with offset 128
    // standing for a weight of zero.
    wcol = &ts.make<QuantUint8Tensor>({1, 1, 32, O}, 128);
    ASSERT_EQ(im2col_weights(*wcol, wu), 0);
  }
  // The spread of the sums over the image, for the drawn output scales.
  static double sigma() { return std::sqrt(27.0) * 147.0 * 128 / std::sqrt(3.0); }
  // The mean activation's sum for output channel o.
  double mean_sum(uint32_t o) const {
    // 127.5 is the middle of the 8-bit range, so this is the sum an average image gives. Taking it
    // off the bias centres the outputs.
    double m = 0;
    for (uint32_t t = 0; t < 27; ++t) m += 127.5 * v[t * O + o];
    return m;
  }
  // Flags 0 and the control words {1, 0} of the 1x1 op.
  std::pair<Int32Tensor*, Int32Tensor*> flags_and_ctrl() {
    auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<uint32_t*>(flags.raw_data()) = 0;
    // Two control words are enough for one 8-bit pass; Problem uses three because it also serves
    // 16-bit cases.
    auto& ctrl = ts.make<Int32Tensor>({1, 1, 1, 2});
    static_cast<uint32_t*>(ctrl.raw_data())[0] = 1;
    static_cast<uint32_t*>(ctrl.raw_data())[1] = 0;
    return {&flags, &ctrl};
  }
  // The stride-2 3x3x3 sum over the image at output (y, x, o).
  int64_t sum(uint32_t y, uint32_t x, uint32_t o) const {
    // Computed from the flat image and the drawn weights alone, so an error in im2col or in the
    // weight arrangement cannot cancel out in the reference.
    auto const* im = static_cast<uint8_t const*>(img->raw_data());
    int64_t S = 0;
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t ch = 0; ch < 3; ++ch)
          S += int64_t(im[((2 * y + i) * Wd + 2 * x + j) * C + ch]) * v[((i * 3 + j) * 3 + ch) * O + o];
    return S;
  }
};

// A flat 8-bit image through im2col (3x3x3 at stride 2: one 27-deep patch
// per pixel), its weights through the im2col arrangement and the signed
// 1x1 conversion, then the 1x1 convolution, against the stride-2 sum over
// the image.
TEST_F(TolmConvRun, Im2colThenOneByOne) {
  Im2colChain ch;
  auto& ts = ch.ts;
  std::mt19937 rng(170);
  constexpr uint32_t O = Im2colChain::O, oh = Im2colChain::oh, ow = Im2colChain::ow;
  // Weights u8 = 128 + v, multiplier 1.0: v back exactly.
  ASSERT_NO_FATAL_FAILURE(ch.start(rng));
  auto& ws = ts.make<SWeightsTensor_TCM>({1, 1, 32, O});
  const std::vector<int32_t> mult(O, 65536);
  std::vector<uint8_t> src(32 * O + 128);
  std::memcpy(src.data(), ch.wcol->raw_data(), 32 * O);
  // The weights already have the im2col order, so they are arranged as an ordinary 1x1 filter with
  // 32 inputs. A multiplier of 65,536 keeps their values.
  w2h_rearrange_sweights(src.data(), static_cast<uint8_t*>(ws.raw_data()), 1, 1, 32, int32_t(O), 128, 0, mult.data(), 0);
  // Bias table and conversion record.
  auto& bias = ts.make<Int32Tensor_TCM>({1, 1, 1, 128});
  std::vector<tolm_bias_block> blk(2);
  const double sigma = Im2colChain::sigma();
  for (uint32_t o = 0; o < O; ++o) {
    const float scale = float(60.0 / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
    int32_t b = int32_t(std::nearbyint(120.0 / scale));
    const double m = ch.mean_sum(o);
    // The scale word is computed first, because compute_scale gets the bias by address. The mean
    // is subtracted from the bias afterwards, on the next line.
    blk[0].scale[o] = tolm::scale_word(compute_scale(scale, &b), rng() & 1);
    blk[0].bias[o] = int32_t(b - std::llround(m));
  }
  // Both passes get the same block, so the reference can use the first.
  blk[1] = blk[0];
  std::memcpy(bias.raw_data(), blk.data(), sizeof(tolm_bias_block) * 2);
  auto [flags, ctrl] = ch.flags_and_ctrl();
  auto& out = ch.crt.make<U8>({1, oh, ow, O});
  ASSERT_EQ((conv_layer_quant_v73<U8, SWeightsTensor_TCM, U8>(out, *ch.cols, ws, bias, *flags, *ctrl)), 0);
  EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v73_convbbb1x1_stride1");
  unsigned bad = 0;
  std::set<uint32_t> seen;
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t o = 0; o < O; ++o) {
        // The expected value goes through the same conversion as the kernel's, so equality is
        // exact. The set of values seen shows at the end that the outputs were not all clamped.
        const int64_t S = ch.sum(y, x, o);
        const uint32_t want = mxconvert_to_u8(int32_t(S), blk[0].bias[o], blk[0].scale[o]);
        seen.insert(want);
        bad += at(out, 0, y, x, o) != want;
      }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(seen.size(), 16u);
}


TEST(TolmConvGraph, StrideTwoAndDilatedThroughTheExportedInterface) {
  uint32_t seed = 180;
  std::vector<Case> cs;
  // Covers the three generations of the stride-2 forms in both widths. The dilated forms follow in
  // the same way, and between them stands the one stride-1 form that has flags but no control
  // words.
  for (int fn : {0, 68, 73})
    for (bool h16 : {false, true}) {
      Case c;
      c.s2 = true, c.h16 = h16, c.v68 = fn == 68, c.v73 = fn == 73, c.oh = c.ow = 5;
      cs.push_back(c);
    }
  {
    Case c;
    c.v73 = false;
    cs.push_back(c);
  }
  for (int fn : {0, 68, 73})
    for (bool h16 : {false, true}) {
      Case c;
      c.v68 = fn == 68;
      // The dilated cases start at row 5 and at column 5 or, for 16 bits, column 1, so the tap
      // table built in the graph has to take the pads into account.
      c.dil = true, c.h16 = h16, c.v73 = fn == 73, c.dh = 2, c.dw = 3, c.oh = c.ow = 4, c.pt = 5, c.pl = h16 ? 1 : 5;
      cs.push_back(c);
    }
  for (Case c : cs) {
    c.seed = seed++;
    Problem p(c);
    const uint32_t e = c.h16 ? 2 : 1;
    OpTensor out{c.h16 ? "CH" : "CB", {1, c.oh, c.ow, c.out_d}, 0, 1.0f, {}};
    OpRunner runner;
    auto r = runner.run(p.signature(), p.graph_inputs(), out);
    EXPECT_EQ(r.load, 0) << p.signature() << " " << name_of(c);
    // A signature that does not load has already been reported, so the loop goes on to the other
    // forms instead of stopping the test.
    if (r.load != 0) continue;
    ASSERT_EQ(r.status, 0) << p.signature();
    std::vector<uint32_t> got;
    for (size_t k = 0; k + e <= r.elements.size(); k += e)
      got.push_back(e == 1 ? r.elements[k] : uint32_t(r.elements[k]) | uint32_t(r.elements[k + 1]) << 8);
    EXPECT_EQ(got, p.expected()) << name_of(c);
  }
}


// Weights by the signed conversion op from u8 weights and Q16 multipliers:
// its tap order is the kernels'.
TEST_F(TolmConvRun, WeightsFromTheSignedConversionOp) {
  uint32_t seed = 190;
  // Pads of 6 suit three and five taps and 2 is used for 1x1. Packed cases keep 32 output
  // channels, tiled ones have 96.
  for (char wt : {'w', 'p'})
    for (uint32_t f : {1u, 3u, 5u}) {
      Case c;
      c.prep_op = true, c.wt = wt, c.fh = c.fw = f, c.pt = c.pl = f == 1 ? 2 : 6, c.seed = seed++;
      c.out_d = wt == 'p' ? 32 : 96;
      if (wt == 'w') {
        run_both(c);
        continue;
      }
      // Packed weights: compiled only (the test's plain call takes tiled ones).
      Problem p(c);
      // Loaded and compiled by hand, since run_both would also call execute(), which answers -1
      // for packed weights.
      LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << name_of(c);
      ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
      EXPECT_EQ(p.mismatches(), "") << name_of(c);
    }
}


// The batched 16-bit output variant: 1x1 dense only, configuration 0x702,
// block width 8 on both sides.
TEST(TolmConvRecord, TheBatchedOutputVariant) {
  using UB = BatchedQUint16CroutonTensor_TCM;
  struct R {
    uint32_t f, F;
    char const* kernel;  // null: compile declines
  };
  // The 1x1 dense rows must name a kernel. A 3x3 filter and a sparse flags word must be declined
  // by compile and refused by the plain call with the same reason.
  for (R r : {R{1, 0, "tolm_v75_convbbh1x1_stride1"}, R{1, 0x10, "tolm_v73_convbnh1x1_stride1"}, R{3, 0, nullptr},
              R{1, 0x01000000, nullptr}}) {
    Tensors ts;
    PaddedCroutons crt;
    auto& in = crt.make<U8>({1, 8 + r.f - 1, 8 + r.f - 1, 32}, {0, 0, 0, 0}, 3);
    auto& out = crt.make<UB>({2, 8, 8, 32});  // the two byte planes of one image
    auto& w = ts.make<ShflSWeightsTensor_TCM>({r.f, r.f, 32, 32});
    // 256 words are four blocks: two chunks, each with a block for either part of the result.
    auto& bias = ts.make<Int32Tensor_TCM>({1, 1, 1, 256});
    auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<uint32_t*>(flags.raw_data()) = r.F;
    auto& ctrl = ts.make<Int32Tensor>({1, 1, 1, 3});
    static_cast<uint32_t*>(ctrl.raw_data())[0] = 1;
    LoadedOp l("ConvLayer_s1.opt@CHB.CB.Xsb.Fi.t.fi", out, {&in, &w, &bias, &flags, &ctrl});
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    if (r.kernel == nullptr) {
      EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << r.f << " " << r.F;
      zp_test::LogCapture cap(0);
      const auto before = PaddedCroutons::blocks_of(out);
      // The plain call repeats the refusal with a log line to compare, and the output blocks must
      // stay as they were.
      EXPECT_EQ((conv_layer_quant_v73<UB, ShflSWeightsTensor_TCM, U8>(out, in, w, bias, flags, ctrl)), 255);
      EXPECT_TRUE(cap.contains("no kernel for this case")) << r.f << " " << r.F;
      EXPECT_EQ(PaddedCroutons::blocks_of(out), before);
      continue;
    }
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << r.kernel;
    EXPECT_STREQ(tolm_conv::last_kernel(), r.kernel);
    auto const* wd = static_cast<uint32_t const*>(e.second);
    auto const* so = out.shape_ptr();
    EXPECT_EQ(wd[10], ad(out.blocktab_ptr()));
    // The output's block step is computed with a width of 8 although the results are 16-bit,
    // because each block holds one byte plane.
    EXPECT_EQ(wd[12], so->max_dims[2] / 8 * (so->max_dims[3] / 32));
    tolm_params blk{};
    if (r.F & 0x10) set_tolm_params_convw4b1x1(&blk, 0x702, 32, 0, 0, 0, 0);
    else set_tolm_params_conv1x1(&blk, 0x702, 32, 0, 0, 0x20);  // the kernel's deep record whatever bit 3
    std::vector<uint32_t> want(14, 0);
    std::memcpy(want.data(), &blk, sizeof blk);
    EXPECT_EQ(std::vector<uint32_t>(wd + 18, wd + 32), want);
  }
}

// One prepared case compiled and run through the interface: equal to the
// reference on the prepared words, within one step of double precision.
void prepared_chain(Case const& c) {
  Problem p(c);
  LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << name_of(c);
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << name_of(c);
  EXPECT_EQ(p.mismatches(), "") << name_of(c);
  // The two checks complement each other: the first ties the kernel to the prepared words exactly,
  // the second ties those words to the float scales they came from.
  EXPECT_EQ(p.off_real(), "") << name_of(c);
  EXPECT_GT(p.distinct(), 16u) << name_of(c);
}

// The chain from the model's flat u8 weights (offset 128, range factor 1.0)
// and float scales: the signed conversion op, the scale conversion and
// shuffle ops, then the stride-1 op: equal to the reference fed with the
// prepared words and within one output step of the double-precision
// convolution.
TEST_F(TolmConvRun, PreparedWeightsAndScalesIntoTheStrideOneOp) {
  uint32_t seed = 330;
  // The 5x5 case has an input depth of 36, so its weights are 64 deep. That is fine for tiled
  // weights and is the one packed case that has to be refused.
  for (auto sh : std::vector<std::array<uint32_t, 4>>{{3, 3, 32, 32}, {1, 1, 96, 96}, {5, 5, 36, 32}}) {
    for (char wt : {'w', 'p'}) {
      Case c;
      c.prep_op = true, c.prep_scales = true, c.wt = wt;
      c.fh = sh[0], c.fw = sh[1], c.in_d = sh[2], c.out_d = sh[3], c.seed = seed++;
      Problem p(c);
      LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      if (wt == 'p' && sh[2] == 36) {
        // Packed taps 64 deep keep each tap's depth together, which the
        // kernels do not walk: compile declines and execution refuses.
        EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << name_of(c);
        // The output is copied after compile and before the run, since here it is the run that
        // must leave the blocks alone.
        const auto before = p.out_blocks();
        zp_test::LogCapture cap(0);
        EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 255) << name_of(c);
        EXPECT_TRUE(cap.contains("packed weights deeper than 32 are not in the kernels' tap order")) << name_of(c);
        EXPECT_EQ(p.out_blocks(), before) << name_of(c);
        continue;
      }
      ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << name_of(c);
      ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << name_of(c);
      EXPECT_EQ(p.mismatches(), "") << name_of(c);
      EXPECT_EQ(p.off_real(), "") << name_of(c);
      EXPECT_GT(p.distinct(), 16u) << name_of(c);
    }
  }
  // Stride 2 (the conversion op's phased arrangement), over phases by the
  // space-to-depth kernels and by the space-to-depth op.
  for (bool s2d : {false, true})
    for (auto sh : std::vector<std::array<uint32_t, 4>>{{3, 3, 32, 32}, {1, 3, 32, 96}}) {
      // Both ways of making the phases are run with the same shapes, though with different seeds,
      // and each is held to its own reference.
      Case c;
      c.prep_op = true, c.prep_scales = true, c.s2 = true, c.s2d_op = s2d, c.oh = c.ow = 6;
      c.fh = sh[0], c.fw = sh[1], c.in_d = sh[2], c.out_d = sh[3], c.seed = seed++;
      prepared_chain(c);
    }
}

// The 16-bit chain: u8 weights through the signed conversion op, float
// scales through the scale conversion and the 128-word shuffle, 16-bit
// activations, stride 1 and 2 (phases by the kernels and by the op).
TEST_F(TolmConvRun, PreparedWeightsAndScalesIntoSixteenBitOps) {
  uint32_t seed = 380;
  struct S {
    bool s2, s2d;
    uint32_t fh, fw, in_d, out_d;
    char const* kernel;
  };
  // Without pads the row offset is 0, so the 5x5 filter names the NxN kernel. The names also show
  // that a plain 8-bit weight case moves between v73 and v75 kernels by filter shape and stride.
  for (S s : {S{false, false, 3, 3, 32, 32, "tolm_v73_convhbh_stride1"},
              S{false, false, 1, 1, 96, 96, "tolm_v75_convhbh1x1_stride1"},
              S{false, false, 5, 5, 36, 32, "tolm_v73_convhbh_NxN_stride1"},
              S{false, false, 1, 3, 32, 64, "tolm_v73_convhbh_stride1"},
              S{true, false, 3, 3, 32, 32, "tolm_v75_convhbh_stride2"},
              S{true, true, 3, 3, 32, 64, "tolm_v75_convhbh_stride2"},
              S{true, false, 1, 3, 32, 32, "tolm_v73_convhbh1xN_stride2"}}) {
    Case c;
    c.h16 = true, c.prep_op = true, c.prep_scales = true, c.s2 = s.s2, c.s2d_op = s.s2d;
    // Stride 1 keeps the default 8x8 output, while stride 2 uses 6x6 and so needs a source of 13
    // rows for three taps.
    if (s.s2) c.oh = c.ow = 6;
    c.fh = s.fh, c.fw = s.fw, c.in_d = s.in_d, c.out_d = s.out_d, c.seed = seed++;
    prepared_chain(c);
    EXPECT_STREQ(tolm_conv::last_kernel(), s.kernel) << name_of(c);
  }
}

// The chain through im2col: a flat 8-bit image and its u8 weights (range
// factor 1.0) through im2col and the im2col weight arrangement, the signed
// conversion op, float scales through the scale conversion and shuffle ops,
// then the 1x1 op: equal to the reference on the prepared words and within
// one output step of the double-precision stride-2 convolution.
TEST_F(TolmConvRun, PreparedChainThroughIm2colIntoOneByOne) {
  Im2colChain ch;
  auto& ts = ch.ts;
  std::mt19937 rng(350);
  constexpr uint32_t O = Im2colChain::O, oh = Im2colChain::oh, ow = Im2colChain::ow;
  ASSERT_NO_FATAL_FAILURE(ch.start(rng));
  // The conversion op reads the strides from this shape, which is {1, 1, 1, 1}: patches were
  // already taken at stride 2 by im2col.
  auto& one = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& mult = ts.make<QuantInt32Tensor>({1, 1, 1, O});
  // 65,536 is a factor of 1.0, so the converted weights equal the drawn ones and ch.v can serve
  // the reference.
  for (uint32_t o = 0; o < O; ++o) static_cast<int32_t*>(mult.raw_data())[o] = 65536;
  auto& chunk = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(chunk.raw_data()) = 0.0f;
  auto& ddr = ts.make<SWeightsTensor>({1, 1, 32, O});
  ASSERT_EQ((weights_rearrange_convert2signed<SWeightsTensor, QuantUint8Tensor>(ddr, *ch.wcol, one, mult, chunk,
                                                                                trisk::OsS(1))),
            0);
  auto& ws = ts.make<SWeightsTensor_TCM>({1, 1, 32, O});
  // The conversion writes the plain weight tensor, and the op wants the TCM one; the bytes are the
  // same in both.
  std::memcpy(ws.raw_data(), ddr.raw_data(), ddr.total_storage_bytes());
  // Scales and biases (the mean activation's sum off).
  auto& fs = ts.make<PlainFloatTensor>({1, 1, 1, O});
  auto& words = ts.make<Int32Tensor>({1, 1, 1, O});
  auto& ib = ts.make<Int32Tensor>({1, 1, 1, O});
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 64});
  const double sigma = Im2colChain::sigma();
  std::vector<float> scale(O);
  std::vector<int32_t> b(O);
  for (uint32_t o = 0; o < O; ++o) {
    scale[o] = float(60.0 / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
    const double m = ch.mean_sum(o);
    // The rounded bias is kept as an integer, and the same integer goes to the op and into the
    // double-precision result, so its rounding does not count as an error.
    b[o] = int32_t(std::llround(120.0 / scale[o] - m));
    static_cast<float*>(fs.raw_data())[o] = scale[o];
    static_cast<int32_t*>(ib.raw_data())[o] = b[o];
  }
  ASSERT_EQ(conv_scale_precompute(words, fs, ib), 0);
  ASSERT_EQ(conv_scale_bias_shuff<Int32Tensor>(table, words, ib), 0);
  auto& bias = ts.make<Int32Tensor_TCM>({1, 1, 1, 128});
  tolm_bias_block blk[2];
  // The prepared table has one block and the op's table two. Copying it into blk lets the
  // reference read the very words that the op gets.
  std::memcpy(&blk[0], table.raw_data(), sizeof blk[0]);
  blk[1] = blk[0];
  std::memcpy(bias.raw_data(), blk, sizeof blk);
  auto [flags, ctrl] = ch.flags_and_ctrl();
  auto& out = ch.crt.make<U8>({1, oh, ow, O});
  // The op is loaded with the im2col output as its activation, so the chain runs on real
  // intermediate tensors and not on copies rebuilt by the test.
  LoadedOp l("ConvLayer_s1.opt@CB*2.Xwb.Fi.t.fi", out, {ch.cols, &ws, &bias, flags, ctrl});
  const trisk::exec_pair e = l.as<::Op>().compile(ch.g);
  ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
  ASSERT_EQ(e.first(e.second, &ch.g, trisk::OsS(1)), 0);
  EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v73_convbbb1x1_stride1");
  unsigned bad = 0, far = 0;
  std::set<uint32_t> seen;
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (uint32_t o = 0; o < O; ++o) {
        const int64_t S = ch.sum(y, x, o);
        const uint32_t want = mxconvert_to_u8(int32_t(S), blk[0].bias[o], blk[0].scale[o]);
        const double real = std::clamp(std::nearbyint(double(scale[o]) * (double(S) + b[o])), 0.0, 255.0);
        seen.insert(want);
        bad += at(out, 0, y, x, o) != want;
        // Two independent counts: bad compares with the prepared words exactly, far allows one
        // output step against the double-precision result. A wrong scale word would leave bad at 0
        // and raise far.
        far += std::fabs(double(at(out, 0, y, x, o)) - real) > 1.0;
      }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(far, 0u);
  EXPECT_GT(seen.size(), 16u);
}

// The batched 16-bit output on the host unit, deep walk (with flags bit 3 and
// without): per position and channel the u16 conversion of the sum, its low
// byte in plane 0 and its high byte in plane 1 (one image of blocks later),
// each plane in the 4x1 block form, compiled and plain alike.
TEST_F(TolmConvRun, TheBatchedOutputVariantComputesTheTwoBytePlanes) {
  using UB = BatchedQUint16CroutonTensor_TCM;
  using Xs = ShflSWeightsTensor_TCM;
  for (uint32_t fl : {8u, 0u})
  for (uint32_t wo : {64u}) {
    for (bool compiled : {true, false}) {
      Tensors ts;
      PaddedCroutons crt;
      auto& in = crt.make<U8>({1, 8, 8, 32}, {0, 0, 0, 0}, 3);
      auto& out = crt.make<UB>({2, 8, 8, 32});
      // The weights have 64 output channels while the output has 32. Only the first 32 columns of
      // a weight row enter the sums below.
      auto& w = ts.make<Xs>({1, 1, 32, wo});
      auto& bias = ts.make<Int32Tensor_TCM>({1, 1, 1, 256});
      auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
      *static_cast<uint32_t*>(flags.raw_data()) = fl;
      auto& ctrl = ts.make<Int32Tensor>({1, 1, 1, 3});
      auto* cw = static_cast<uint32_t*>(ctrl.raw_data());
      cw[0] = 1, cw[1] = 0x401, cw[2] = 0x120C;
      // The seed depends on the path and the flags as well, so the compiled and plain runs see
      // different data and are each checked against a reference of their own.
      std::mt19937 rng(300 + wo + compiled + fl);
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
          for (uint32_t k = 0; k < 32; ++k) at(in, 0, y, x, k) = uint8_t(rng());
      std::vector<int32_t> wt(32 * wo);
      std::vector<uint8_t> src(32 * wo + 256);
      for (size_t k = 0; k < wt.size(); ++k) wt[k] = int32_t(rng() % 256) - 128, src[k] = uint8_t(128 + wt[k]);
      const std::vector<int32_t> mult(wo, 65536);
      // This layout has its own conversion function. It gets weights with offset 128 and factors
      // of 1.0, so the drawn values come out unchanged.
      convert_u8_weights_for_conv_fast(src.data(), static_cast<int8_t*>(w.raw_data()), 32, int32_t(wo), 128,
                                       mult.data(), 1);
      // Blocks 2g and 2g + 1 (the two parts) alike.
      tolm_bias_block blk[4] = {};
      const double sigma = std::sqrt(32.0) * 147.0 * 128 / std::sqrt(3.0);
      for (uint32_t o = 0; o < 32; ++o) {
        const float scale = float(20000.0 / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        int32_t b = int32_t(std::nearbyint(30000.0 / scale) + double(rng() % 1000) - 500.0);
        // The scale is divided by 256 because the conversion below is fed with the sum times 256,
        // as for other 16-bit outputs.
        blk[0].scale[o] = tolm::scale_word(compute_scale(scale / 256, &b), rng() & 1);
        double m = 0;
        for (uint32_t i = 0; i < 32; ++i) m += 127.5 * wt[i * wo + o];
        blk[0].bias[o] = int32_t(int64_t(b) - std::llround(m));
      }
      // Both parts of the first chunk share a block. Blocks 2 and 3 stay zero; they belong to the
      // second chunk of weights, whose channels the output does not have.
      blk[1] = blk[0];
      std::memcpy(bias.raw_data(), blk, sizeof blk);
      const std::string what = std::string(compiled ? "compiled" : "plain") + " weights for " + std::to_string(wo) +
                               " flags " + std::to_string(fl);
      if (compiled) {
        LoadedOp l("ConvLayer_s1.opt@CHB.CB.Xsb.Fi.t.fi", out, {&in, &w, &bias, &flags, &ctrl});
        Graph g(7);
        const trisk::exec_pair e = l.as<::Op>().compile(g);
        ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
        ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << what;
      } else {
        ASSERT_EQ((conv_layer_quant_v73<UB, Xs, U8>(out, in, w, bias, flags, ctrl)), 0) << what;
      }
      EXPECT_STREQ(tolm_conv::last_kernel(), "tolm_v75_convbbh1x1_stride1");
      // The output is declared with a batch of 2 and one block per image, so table entries 0 and 1
      // are the low and high byte planes.
      auto const* p0 = static_cast<uint8_t const*>(*out.blocktab_at(0));
      auto const* p1 = static_cast<uint8_t const*>(*out.blocktab_at(1));
      unsigned bad = 0;
      std::set<uint32_t> seen;
      std::string first;
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
          for (uint32_t o = 0; o < 32; ++o) {
            int64_t S = 0;
            // Weight rows are wo long, so the step is 64 although only 32 channels are summed for
            // the output.
            for (uint32_t i = 0; i < 32; ++i) S += int64_t(at(in, 0, y, x, i)) * wt[i * wo + o];
            const uint32_t v = mxconvert_to_u16(S * 256, blk[0].bias[o], blk[0].scale[o]);
            seen.insert(v);
            // The planes in the output type's 4x1 block form.
            const uint32_t b = 256 * y + 128 * (x / 4) + 4 * o + x % 4;
            // Position y 1, x 5, channel 2 lies at 256 + 128 + 8 + 1 = 393 in both planes, and the
            // two bytes found there are joined, low plane first.
            const uint32_t got = uint32_t(p0[b]) | uint32_t(p1[b]) << 8;
            if (got != v && bad++ == 0)
              first = "(" + std::to_string(y) + "," + std::to_string(x) + "," + std::to_string(o) + ") " +
                      std::to_string(got) + " != " + std::to_string(v);
          }
      EXPECT_EQ(bad, 0u) << what << ": " << first;
      EXPECT_GT(seen.size(), 16u);
    }
  }
}

// The control words' count is often written after compile (by the Controls
// ops): a compiled run reads it first and refuses (255, nothing written) a
// count of more passes than the bias table and the control words hold; with
// the count back in range it runs as before.
TEST_F(TolmConvRun, ACompiledRunRefusesMorePassesThanItsOperandsHold) {
  // The five cases stand for the record kinds: a general 8-bit filter, 1x1, 16-bit activations,
  // stride 2 and dilated. The count must be checked in each compiled run function.
  Case one;
  one.fh = one.fw = 1;
  Case wide;
  wide.h16 = true;
  Case s2;
  s2.s2 = true;
  Case dil;
  dil.dil = true, dil.dh = 2, dil.dw = 2;
  for (Case const& c : {Case{}, one, wide, s2, dil}) {
    const std::string what = name_of(c);
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what << ": compile declined";
    // The record holds the address of these words and not a copy, so writing them after compile
    // reaches the compiled run.
    auto* cw = static_cast<uint32_t*>(p.controls().raw_data());
    // Three words hold at most two 8-bit passes or one 16-bit pass.
    for (uint32_t n : {3u, 0x3F800000u, 0xFFFFFFFFu}) {
      cw[0] = n;
      EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 255) << what << " count " << n;
    }
    // The refused runs must not have damaged the compiled record: with a count of 1 the same
    // record gives the right output.
    cw[0] = 1;
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << what;
    EXPECT_EQ(p.mismatches(), "") << what;
  }
}

}  // namespace
}  // namespace conv_layer_opt_test
}  // namespace ops_int_test
