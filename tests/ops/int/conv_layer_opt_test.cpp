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
#include "kernels/include/tolm_params.h"
#include "kernels/include/weight_layout.h"
#include "ops/int/conv_layer_opt.h"
#include "platform/test_tolm.h"
#include "tests/ops/int/loaded_op.h"
#include "tests/ops/int/op_tensors.h"
#include "tests/ops/int/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace {

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
using tolm_conv::Choice;

[[maybe_unused]] uint32_t ad(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
// Rounds up to whole groups of 32: 36 gives 64, 32 stays 32 and 0 stays 0.
constexpr uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

// ---- registration ----

TEST(TolmConvSignatures, TheThirtyThreeDerivedSignaturesAndTheirObjectSizes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "int/conv_layer_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[rec->sigs + rec->impls[i].sig_off] = rec->impls[i].size_align_code & 0xFFFF;
  }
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
  // The size is checked apart from the comparison because the loops build keys from pieces: two
  // lines that made the same key would merge without a sign.
  EXPECT_EQ(want.size(), 33u);
  EXPECT_EQ(got, want);
}

// ---- the choice tables ----

struct Cell {
  bool h16, v73, sparse;
  // For 16-bit activations a nonzero r is what selects the 5x5 kernels: the same 5x5 filter with r
  // 0 is expected to get the NxN name, and a 7x7 filter gets NxN with either.
  uint32_t F, fh, fw, r;
  // A null name means that the combination has no kernel and that the chooser must return null.
  char const* want;
  // These matter to the rows whose F has bit 0x400000. With F 0x400010 and D 256, B 4, 8 and 16
  // lead to the bs128, bs64 and bs32 kernels, which is 2 * D / B; B 3 gives no such size and falls
  // to bs32. With F 0x408000 and D 64, B 2, 4 and 8 lead to the same three. The fields have
  // defaults and stand last so that other rows can leave them out.
  uint32_t D = 0, B = 0;
  bool depthwise = false;
  bool batched = false;
};

TEST(TolmConvChoice, EveryCellOfTheStrideOneTables) {
  // Rows with several bits of F set fix which bit wins: 0x8040 gives the convhch name that 0x8000
  // gives, not the convhhh of 0x40. For the sparse 16-bit rows 0x30 gives the same name as 0x10.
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
    const std::string what = std::string(x.h16 ? "16" : "8") + (x.v73 ? " v73" : "") + (x.sparse ? " sparse" : "") +
                             " F " + std::to_string(x.F) + " " + std::to_string(x.fh) + "x" + std::to_string(x.fw) +
                             " r " + std::to_string(x.r);
    if (x.want == nullptr) {
      EXPECT_EQ(got, nullptr) << what;
    } else {
      ASSERT_NE(got, nullptr) << what;
      EXPECT_STREQ(got, x.want) << what;
      // The name must also be found in the kernel table, so that a name the chooser spells
      // differently from the table is caught here and not at the first compile.
      EXPECT_NE(tolm_conv::kernel_named(got), nullptr) << got;
    }
  }
}

struct Cell2 {
  bool h16, v73, v68, sparse;
  uint32_t F;
  char const* want[3];  // 1xN, Nx1, general
};

TEST(TolmConvChoice, EveryCellOfTheStrideTwoTables) {
  // In the 8-bit rows F changes the general kernel and leaves the 1xN and Nx1 names at convbbb.
  // Dense 8-bit rows without v73 ignore F altogether. A sparse 16-bit row with 0x8000 falls back
  // to the convhbh names, where the dense one has convhch.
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
  // One shape for each column of want, in the same order: a single row, a single column and
  // neither.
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
  // Both sides are 1, so this pins which test comes first: the single row wins over the single
  // column.
  c.fh = c.fw = 1;
  EXPECT_STREQ(tolm_conv::stride2_kernel(c), "tolm_convbbb1xN_stride2");
}

TEST(TolmConvChoice, EmptyAndMissingKernelsAreNotUsable) {
  // These names are known to the table, so the lookup succeeds, but their entries are marked
  // empty. A caller therefore has to ask usable() and not just test the pointer.
  for (char const* n : {"tolm_v85_convhnh1x1_stride1", "tolm_v85_convhnh_stride2", "tolm_v85_convhnh_5x5_stride1"}) {
    ASSERT_NE(tolm_conv::kernel_named(n), nullptr) << n;
    EXPECT_TRUE(tolm_conv::kernel_named(n)->empty) << n;
    EXPECT_FALSE(tolm_conv::kernel_named(n)->usable()) << n;
  }
  for (char const* n : {"tolm_v73_convbnb_stride1", "tolm_v79_convbnb_stride2"}) {
    ASSERT_NE(tolm_conv::kernel_named(n), nullptr) << n;
    EXPECT_FALSE(tolm_conv::kernel_named(n)->usable()) << n;
  }
  EXPECT_TRUE(tolm_conv::kernel_named("tolm_convbbb_stride1")->usable());
  // Of two usable kernels one takes the additional convolution argument and the other does not, so
  // the flag has to be read before a kernel is called.
  EXPECT_FALSE(tolm_conv::kernel_named("tolm_convbbb_stride1")->takes_conv);
  EXPECT_TRUE(tolm_conv::kernel_named("tolm_v73_convbbb_stride1")->takes_conv);
  EXPECT_EQ(tolm_conv::kernel_named("tolm_nothing"), nullptr);
}

TEST(TolmConvBuilder, SparseLengthWords) {
  // The first argument is the length less one, so 1023 stands for 1024. The last step takes 128
  // off: 271 becomes 143, and 129 becomes 1 two lines below.
  EXPECT_EQ(tolm_conv::sparse_length(1023, 15), 143u);  // 1024 -> 15 | (128 x 2 & ~127) = 271 -> 143
  EXPECT_EQ(tolm_conv::sparse_length(0, 15), 0u);
  EXPECT_EQ(tolm_conv::sparse_length(1023, 1), 1u);  // 1024 -> 1 | 128 = 129 -> 1
}

TEST(TolmConvBuilder, TheStartsTheKernelsTake) {
  // Rows: on a tile row, or where the first window crosses into the next tile.
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 0, 0, 8, false));
  // A start off the tile edge is accepted when start + filter - 1 reaches the tile size. Row 6
  // with three taps gives 8 and passes, row 2 gives 4 and fails, column 5 gives 7 and fails, and
  // seven taps from row 2 give 8 and pass.
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 6, 7, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 2, 0, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 0, 5, 8, false));
  EXPECT_TRUE(tolm_conv::start_supported(7, 7, 2, 2, 8, false));
  EXPECT_FALSE(tolm_conv::start_supported(1, 3, 6, 0, 8, false));
  // 16-bit filters wider than four take every column.
  EXPECT_TRUE(tolm_conv::start_supported(5, 5, 4, 1, 4, true));
  EXPECT_FALSE(tolm_conv::start_supported(3, 3, 0, 1, 4, true));
  // Tiles are four columns wide here: column 2 with three taps reaches 4 and passes, where column
  // 1 reaches 3 and fails.
  EXPECT_TRUE(tolm_conv::start_supported(3, 3, 0, 2, 4, true));
}


// ---- convolutions on the host unit ----

// One stride-1 case: shapes, the input's leading pads, the variant.
struct Case {
  bool h16 = false;
  bool v73 = true;
  char wt = 'w';  // the weight layout: w tiled, p packed
  // oh and ow are the output's size; the input's follows from them and the filter. pt and pl say
  // how far into its first tile the input starts, and must be starts that the kernels take.
  uint32_t fh = 3, fw = 3, in_d = 32, out_d = 32, oh = 8, ow = 8, pt = 0, pl = 0, batch = 1;
  uint32_t F = 0;
  uint32_t seed = 1;
  // The reference sums raw activations and does not subtract this value, so it must not change the
  // expected output.
  int32_t zero = 3;  // the input's zero offset (8-bit: also what its padding holds)
};

std::string name_of(Case const& c) {
  return std::string(c.h16 ? "16-bit " : "8-bit ") + (c.v73 ? "v73 " : "") + c.wt + " " + std::to_string(c.fh) + "x" +
         std::to_string(c.fw) + " in " + std::to_string(c.in_d) + " out " + std::to_string(c.out_d) + " pads " +
         std::to_string(c.pt) + "," + std::to_string(c.pl) + " batch " + std::to_string(c.batch) + " F " +
         std::to_string(c.F);
}

// The operands of one case, the expected output elements and the runs.
class Problem {
 public:
  explicit Problem(Case const& c) : c_(c) {
    // No padding is added by the convolution, so the input has to be larger than the output by the
    // filter less one: 8 rows out with 3 taps need 10 in.
    const uint32_t ih = c.oh + c.fh - 1, iw = c.ow + c.fw - 1;
    const std::array<uint8_t, 4> pad = {0, uint8_t(c.pt), uint8_t(c.pl), 0};
    if (c.h16) {
      in16_ = &crt_.make<U16>({c.batch, ih, iw, c.in_d}, pad, c.zero);
      out16_ = &crt_.make<U16>({c.batch, c.oh, c.ow, c.out_d});
    } else {
      in8_ = &crt_.make<U8>({c.batch, ih, iw, c.in_d}, pad, c.zero);
      // Each block is filled with the zero offset first, which gives the padding its value; the
      // loop below then overwrites the real elements. In the other order the input would be lost.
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
    // The order matters: the biases are computed from the weights, and the expected output from
    // the input, the weights and the biases. All draws come from one generator, so a new draw in
    // between changes the data of all that follows.
    make_weights(rng);
    make_bias(rng);
    flags_ = &ts_.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<uint32_t*>(flags_->raw_data()) = c.F;
    ctrl_ = &ts_.make<Int32Tensor>({1, 1, 1, 3});
    auto* cw = static_cast<uint32_t*>(ctrl_->raw_data());
    cw[0] = 1;
    cw[1] = c.h16 ? 0x401u : 0u;
    cw[2] = 0x120Cu;
    expect();
  }

  Tensor& out() { return c_.h16 ? static_cast<Tensor&>(*out16_) : static_cast<Tensor&>(*out8_); }
  Tensor const& in() const { return c_.h16 ? static_cast<Tensor const&>(*in16_) : static_cast<Tensor const&>(*in8_); }
  std::vector<Tensor const*> inputs() const {
    std::vector<Tensor const*> v = {&in(), w_, bias_, flags_};
    // The control tensor is an operand of the v73 ops alone, and signature() adds its .fi under
    // the same condition. The two have to change together.
    if (c_.v73) v.push_back(ctrl_);
    return v;
  }
  std::string signature() const {
    return std::string("ConvLayer_s1.opt@") + (c_.h16 ? "CH*2." : "CB*2.") + (c_.wt == 'p' ? "Xpb" : "Xwb") +
           ".Fi.t" + (c_.v73 ? ".fi" : "");
  }
  // The plain path: the op function itself.
  int execute() {
    // The branches mirror signature(), so the plain and the compiled path run the same op on the
    // same operand types.
    if (c_.h16) {
      if (c_.v73) return conv_layer_quant_v73<U16, SWeightsTensor_TCM, U16>(*out16_, *in16_, *w_, *bias_, *flags_, *ctrl_);
      return conv_layer_quant<U16, SWeightsTensor_TCM>(*out16_, *in16_, *w_, *bias_, *flags_);
    }
    if (c_.v73) return conv_layer_quant_v73<U8, SWeightsTensor_TCM, U8>(*out8_, *in8_, *w_, *bias_, *flags_, *ctrl_);
    return conv_layer_quant<U8, SWeightsTensor_TCM>(*out8_, *in8_, *w_, *bias_, *flags_);
  }
  // Valid output elements that differ from the reference, at most a few.
  std::string mismatches() const {
    std::string r;
    unsigned bad = 0;
    for (uint32_t b = 0; b < c_.batch; ++b)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t o = 0; o < c_.out_d; ++o) {
            const uint32_t got = c_.h16 ? at(*out16_, b, y, x, o) : at(*out8_, b, y, x, o);
            // The index runs over batch, row, column and channel, the order in which expect()
            // pushes the values.
            const uint32_t want = want_[((size_t(b) * c_.oh + y) * c_.ow + x) * c_.out_d + o];
            // bad is raised for each mismatch, but only the first four are spelled out, which
            // keeps a wholly wrong output readable.
            if (got != want && bad++ < 4)
              r += " (" + std::to_string(b) + "," + std::to_string(y) + "," + std::to_string(x) + "," +
                   std::to_string(o) + ") " + std::to_string(got) + " != " + std::to_string(want);
          }
    if (bad > 0) r += " ... " + std::to_string(bad) + " in all";
    return r;
  }
  // Every block of the output as it is now.
  std::vector<uint8_t> out_blocks() const {
    return c_.h16 ? PaddedCroutons::blocks_of(*out16_) : PaddedCroutons::blocks_of(*out8_);
  }
  // Counts the different expected values. A reference that was mostly clamped to one end would let
  // a wrong kernel pass, and run_both checks for that.
  unsigned distinct() const { return unsigned(std::set<uint32_t>(want_.begin(), want_.end()).size()); }
  Int32Tensor& flags() { return *flags_; }
  Int32Tensor& controls() { return *ctrl_; }
  Int32Tensor_TCM& bias() { return *bias_; }
  SWeightsTensor_TCM& weights() { return *w_; }

 private:
  bool gen1() const { return !c_.v73; }
  uint32_t D() const { return up32(c_.in_d); }
  // The table has the padded depth and the padded output count as its strides, not the real ones.
  // With 36 input channels a step in s moves by 64 * up32(out_d) entries.
  int32_t W(uint32_t r, uint32_t s, uint32_t i, uint32_t o) const {
    return wt_[((size_t(r) * c_.fw + s) * D() + i) * up32(c_.out_d) + o];
  }
  uint32_t act(uint32_t b, uint32_t y, uint32_t x, uint32_t k) const {
    return c_.h16 ? uint32_t(at(*in16_, b, y, x, k)) : uint32_t(at(*in8_, b, y, x, k));
  }

  // Signed weights, zero for the input channels past the input's depth; the
  // first generation's about one weight of +-1 per output keeps the
  // saturated sums apart.
  void make_weights(std::mt19937& rng) {
    const uint32_t O = up32(c_.out_d), taps = c_.fh * c_.fw;
    // The zeros stay in place for the padded channels, as the loop below stops at the real depths.
    // Whatever the kernel reads from the input's padded channels then adds nothing to the sum.
    wt_.assign(size_t(taps) * D() * O, 0);
    const uint32_t sparse = taps * c_.in_d;
    for (uint32_t t = 0; t < taps; ++t)
      for (uint32_t i = 0; i < c_.in_d; ++i)
        for (uint32_t o = 0; o < c_.out_d; ++o) {
          int32_t& w = wt_[(size_t(t) * D() + i) * O + o];
          // A weight is nonzero with a chance of one in taps * in_d, which makes about one per
          // output: one in 288 for 3x3 and 32 channels. The first generation's output is clamped
          // and not scaled, so dense random weights would drive nearly each output to an end of
          // the range.
          if (gen1()) w = rng() % sparse == 0 ? (rng() & 1 ? 1 : -1) : 0;
          else w = int32_t(rng() % 256) - 128;
        }
    w_ = &ts_.make<SWeightsTensor_TCM>({c_.fh, c_.fw, D(), O});
    std::vector<uint8_t> src(wt_.size() + 128);
    // The rearranging call takes unsigned weights and is told that 128 is zero, so the signed
    // value is moved up: -128 becomes 0 and 127 becomes 255.
    for (size_t k = 0; k < wt_.size(); ++k) src[k] = uint8_t(128 + wt_[k]);
    const std::vector<int32_t> mult(O, 65536);
    // 16-bit filters wider than four are laid out in chunks of four, the others in one piece. The
    // kernel reads the layout that goes with the width, so the choice has to agree with the op's.
    const int32_t chunk = c_.h16 && c_.fw > 4 ? 4 : 0;
    w2h_rearrange_sweights(src.data(), static_cast<uint8_t*>(w_->raw_data()), int32_t(c_.fh), int32_t(c_.fw),
                           int32_t(D()), int32_t(O), 128, 0, mult.data(), chunk);
  }

  // Per 32 output channels and pass two blocks (8-bit outputs read the
  // first); 16-bit outputs read one (2x1) or a pair (2x2) per chunk, so every
  // chunk's blocks are alike there.
  void make_bias(std::mt19937& rng) {
    const uint32_t chunks = up32(c_.out_d) / 32;
    bias_ = &ts_.make<Int32Tensor_TCM>({1, 1, 1, 64 * 2 * chunks});
    blocks_.assign(2 * chunks, tolm_bias_block{});
    const bool u16 = c_.h16;
    if (gen1()) {
      // Only the first pass's blocks are filled and their scales stay zero, as the reference for
      // this generation uses the bias alone. The bias, from 40 to 239 or from 20000 to 20199,
      // keeps small sums of either sign away from the clamp at 0.
      for (uint32_t o = 0; o < 32 * chunks; ++o)
        blocks_[o / 32].bias[o % 32] = int32_t(rng() % 200) + (u16 ? 20000 : 40);
    } else {
      // These are root mean squares of evenly spread values: 255 / sqrt(3) is about 147 and 65535
      // / sqrt(3) about 37800 for activations, and 128 / sqrt(3) about 74 for weights.
      const double a = u16 ? 37800.0 : 147.0, wt = 128 / std::sqrt(3.0);
      // The sum has in_d * fh * fw independent products, so its spread grows with the square root
      // of their number. For 1x1, 32 channels and 8 bits that is 5.66 * 147 * 73.9, about 61450,
      // and a scale of 60 over it spreads outputs by about 60 steps. The random factor of 0.6 to
      // 1.4 gives each channel its own scale.
      const double sigma = std::sqrt(double(c_.in_d) * c_.fh * c_.fw) * a * wt;
      for (uint32_t o = 0; o < 32 * chunks; ++o) {
        const float scale = float((u16 ? 20000.0 : 60.0) / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        // Dividing the wanted centre by the scale expresses it in units of the sum, so that
        // outputs lie around 120 of 255, or 30000 of 65535.
        int32_t bias = int32_t(std::nearbyint((u16 ? 30000.0 : 120.0) / scale) + double(rng() % 1000) - 500.0);
        // compute_scale gets the bias by address and may change it, so it has to run before the
        // mean is taken off and the result stored. For 16 bits the scale is divided by 256 because
        // the converted sum is multiplied by 256, as expect() does too.
        const uint32_t word = tolm::scale_word(compute_scale(u16 ? scale / 256 : scale, &bias), rng() & 1);
        // The mean activation's sum off the bias.
        double m = 0;
        // Channels past out_d have zero weights, so their mean is 0 and the loops can be skipped.
        if (o < c_.out_d)
          for (uint32_t r = 0; r < c_.fh; ++r)
            for (uint32_t s = 0; s < c_.fw; ++s)
              for (uint32_t i = 0; i < c_.in_d; ++i) m += (u16 ? 32767.5 : 127.5) * W(r, s, i, o);
        // Activations are unsigned with a mean of half their range, so a channel whose weights do
        // not sum to zero has a large constant part. Taking it off the bias brings the output back
        // to the middle. The difference is formed in 64 bits and clamped, since it may not fit the
        // 32-bit field.
        bias = int32_t(std::clamp<int64_t>(int64_t(bias) - std::llround(m), INT32_MIN, INT32_MAX));
        blocks_[o / 32].scale[o % 32] = word;
        blocks_[o / 32].bias[o % 32] = bias;
      }
      // Copying the first block over all others means that channels 32 and up lose the bias made
      // for their own weights. The reference reads the copies too, so it still agrees with the
      // kernel.
      if (u16)
        for (auto& b : blocks_) b = blocks_[0];
      else
        for (uint32_t k = 0; k < chunks; ++k) blocks_[chunks + k] = blocks_[k];
    }
    std::memcpy(bias_->raw_data(), blocks_.data(), blocks_.size() * sizeof(tolm_bias_block));
  }

  void expect() {
    want_.clear();
    for (uint32_t b = 0; b < c_.batch; ++b)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t o = 0; o < c_.out_d; ++o) {
            // 64 bits are needed for 16-bit input: 7 * 7 * 32 products of up to 65535 * 128 reach
            // about 1.3e10. The 8-bit sums stay below 2^31 for the shapes used, so the cast
            // further down loses nothing.
            int64_t S = 0;
            for (uint32_t r = 0; r < c_.fh; ++r)
              for (uint32_t s = 0; s < c_.fw; ++s)
                for (uint32_t i = 0; i < c_.in_d; ++i) S += int64_t(act(b, y + r, x + s, i)) * W(r, s, i, o);
            tolm_bias_block const& B = blocks_[o / 32];
            const uint32_t k = o % 32;
            uint32_t v;
            // The first generation adds the bias and clamps. The later one converts through bias
            // and scale, with the same host functions for both paths, and the 16-bit sum enters
            // multiplied by 256 to match the scale divided in make_bias.
            if (gen1()) v = uint32_t(std::clamp<int64_t>(S + B.bias[k], 0, c_.h16 ? 65535 : 255));
            else if (c_.h16) v = mxconvert_to_u16(S * 256, B.bias[k], B.scale[k]);
            else v = mxconvert_to_u8(int32_t(S), B.bias[k], B.scale[k]);
            want_.push_back(v);
          }
  }

  Case c_;
  // These two own the tensors that the raw pointers below refer to, so a Problem has to outlive an
  // op that was loaded over its operands.
  PaddedCroutons crt_;
  Tensors ts_;
  U8 *in8_ = nullptr, *out8_ = nullptr;
  U16 *in16_ = nullptr, *out16_ = nullptr;
  SWeightsTensor_TCM* w_ = nullptr;
  Int32Tensor_TCM* bias_ = nullptr;
  Int32Tensor *flags_ = nullptr, *ctrl_ = nullptr;
  std::vector<int32_t> wt_;
  std::vector<tolm_bias_block> blocks_;
  std::vector<uint32_t> want_;
};

class TolmConvRun : public ::testing::Test {
 protected:
  // The host unit's state is shared by the whole process. Resetting it on both sides keeps a
  // failed run from reaching the next test, here or in another fixture.
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// Compiled (batch 1) and plain (any batch) runs of the case against the
// reference; the kernel named is the same on both paths.
void run_both(Case const& c) {
  const std::string what = name_of(c);
  if (c.batch == 1) {
    // The problem is declared before the op, so it is destroyed after it and the op's operand
    // pointers stay valid throughout.
    Problem p(c);
    LoadedOp l(p.signature().c_str(), p.out(), p.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    char const* compiled = tolm_conv::last_kernel();
    // A compile that declines hands back the op itself as the argument, which would then run the
    // plain path. Without this check the compiled path could go untested while the results still
    // matched.
    ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>())) << what << ": compile declined";
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << what;
    EXPECT_EQ(p.mismatches(), "") << what << " (compiled, " << compiled << ")";
    EXPECT_GT(p.distinct(), 16u) << what;
    // A second problem from the same case has the same data, since the seed is the same, but a
    // fresh output. Results left by the compiled run cannot hide a plain run that wrote nothing.
    Problem q(c);
    ASSERT_EQ(q.execute(), 0) << what;
    EXPECT_STREQ(tolm_conv::last_kernel(), compiled) << what;
    EXPECT_EQ(q.mismatches(), "") << what << " (plain)";
  } else {
    // Batches above 1 are run through the plain path alone, with no compiled kernel name to
    // compare against.
    Problem q(c);
    ASSERT_EQ(q.execute(), 0) << what;
    EXPECT_EQ(q.mismatches(), "") << what << " (plain, " << tolm_conv::last_kernel() << ")";
  }
}

TEST_F(TolmConvRun, EightBitLaterGenerationFiltersAndPads) {
  struct S {
    uint32_t fh, fw, in_d, out_d, pt, pl;
  };
  uint32_t seed = 1;
  // Depth 36 is padded to 64 and 96 makes three groups of 32, which tests the zero weights and the
  // steps between groups. Nonzero pads are chosen so that the first window reaches the next tile:
  // 6 with three taps and 2 with seven both come to 8.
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
    // From row and column 6 the 3-tap and 5-tap windows both cross into the next tile, as the
    // kernels need.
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
  // The left pad is at most 2 here because 16-bit tiles are four columns wide: three taps from
  // column 2 reach 4. The 5x5 and 7x7 filters take the chunked weight layout, and the last two
  // shapes repeat the test on the first generation.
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
    // The filter is the default 3x3, so the starts are the crossing ones for each width: 6 of 8
    // rows, and 6 of 8 or 2 of 4 columns. The reference treats each image on its own, so a match
    // shows that the images do not mix.
    c.pt = 6, c.pl = h16 ? 2 : 6;
    c.seed = 60 + h16;
    run_both(c);
  }
}

}  // namespace
}  // namespace ops_int_test
