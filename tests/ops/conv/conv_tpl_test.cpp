// Space-to-depth and im2col transforms: the registered signatures, the
// arrangements against a model of them (odd shift and its zero column, the
// exchanged phases, the 3x3 windows every 4 pixels), the weight arrangements
// with their padding rows, the im2col kernel table, refusals, and the chains
// into the Tolm convolutions on the host unit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/conv/conv_layer_opt.h"
#include "ops/conv/conv_tpl.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_tpl_test {
namespace {

using U8 = QUint8CroutonTensor_TCM;
using U16 = QUint16CroutonTensor_TCM;
// Rounds a channel count up to whole depth blocks of 32: 40 gives (40 + 31) / 32 * 32 = 64, while
// 32 stays 32 and 0 stays 0.
constexpr uint32_t up32(uint32_t n) { return (n + 31) / 32 * 32; }

// Collects the signatures recorded for conv/conv_tpl.cpp and compares them as a whole set, so an
// operator added, dropped or renamed there fails here until the list follows. Both sides are sets,
// so registration order plays no part.
TEST(ConvTplSignatures, TheDerivedSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/conv_tpl.cpp") continue;
    // A signature is stored as an offset into one character pool of the file's record, and the
    // insert reads from that offset up to the terminating NUL.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  const std::set<std::string> want = {
      "ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4",
      "ConvLayer_SpaceToDepth_stride2.tcm@CB*2.s4.t",
      "ConvLayer_SpaceToDepth_stride2.tcm@CH*2.s4",
      "ConvLayer_SpaceToDepth_stride2.tcm@CH*2.s4.t",
      "ConvLayer.opt.conv3x3s4_s2d@cB*2",
      "ConvLayer.opt.conv3x3s4_s2d@cH*2",
      "ConvLayer.opt.conv3x3s4_s2d@ce*2",
      "ConvLayer.opt.conv3x3s4_s2d@cg*2",
      "ConvLayer.opt.conv3x3s4_s2d.tcm@CB*2",
      "ConvLayer.opt.conv3x3s4_s2d.tcm@CH*2",
      "ConvLayer.opt.conv3x3s4_s2d.tcm@Ce*2",
      "ConvLayer.opt.conv3x3s4_s2d.tcm@Cg*2",
      "ConvLayer.opt.conv3x3s4_weights@fB*2",
      "ConvLayer.opt.conv3x3s4_weights@fe*2",
      "ConvLayer.opt.conv3x3s4_weights@fg*2",
      "ConvLayer.opt.weights_for_im2col@fB*2",
      "ConvLayer.opt.weights_for_im2col@fH*2",
      "ConvLayer.opt.inconv_im2col@cB.fB.s4.t",
      "ConvLayer.opt.inconv_im2col@CB.fB.s4.t",
      "ConvLayer.opt.inconv_im2col@cH.fH.s4.t",
      "ConvLayer.opt.inconv_im2col.tcm@CB.FB.s4.t",
      "ConvLayer.opt.inconv_im2col.tcm@CH.FH.s4.t",
      "ConvLayer.opt.inconv_im2col.tcmout@CB.fB.s4.t",
      "ConvLayer.opt.inconv_im2col.tcmout@CH.fH.s4.t",
  };
  EXPECT_EQ(got, want);
}

// A filter or stride shape operand (kept for the program's life).
TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c = 1, uint32_t d = 1) {
  OutputDef def{};
  def.rank = 4;
  def.max_sizes[0] = a, def.max_sizes[1] = b, def.max_sizes[2] = c, def.max_sizes[3] = d;
  // The vector holds pointers, so references handed out earlier stay valid when it grows. The
  // shapes and the graph they are built on are never deleted, which lets a test use a shape
  // without owning it.
  static auto* keep = new std::vector<std::unique_ptr<TensorShape<4>>>;
  static auto* g = new Graph(7);
  keep->push_back(std::make_unique<TensorShape<4>>(nullptr, def, *g));
  return *keep->back();
}

// ---- stride-2 space to depth ----

template <class T>
void fill(T& t, std::mt19937& rng) {
  // Writes through at() by logical index, so only real elements get random values and the padding
  // around them keeps what the tensor was made with. The cast keeps the low 8 or 16 bits of the
  // random word.
  auto const* s = t.shape_ptr();
  for (uint32_t b = 0; b < s->dims[0]; ++b)
    for (uint32_t y = 0; y < s->dims[1]; ++y)
      for (uint32_t x = 0; x < s->dims[2]; ++x)
        for (uint32_t k = 0; k < s->dims[3]; ++k) at(t, b, y, x, k) = static_cast<typename T::element_type>(rng());
}

// Output (y, x) depth block n g + slot against the model: slot p of the
// 2x2 (p = 2 dy + dx, or with the exchanged phases p ^ 1), 1x2 (dx) or 2x1
// (dy) form; odd: dx = 1 from column 2x - 1, zero at x = 0.
template <class T>
unsigned s2d_mismatches(T& out, T& in, uint32_t fh, uint32_t fw, bool wtile) {
  // Returns a count of wrong samples instead of asserting inside the loops, so a broken
  // arrangement gives one failure with its extent and not thousands of messages.
  auto const* si = in.shape_ptr();
  const uint32_t B = si->dims[0], H = si->dims[1], W = si->dims[2], D = si->dims[3];
  // The filter picks the form: both sides above 1, or the tile variant, give 2x2 blocks; a height
  // of 1 gives 1x2, which also covers 1x1; what remains, such as 3x1, gives 2x1.
  const bool both = wtile || (fh > 1 && fw > 1), row = !both && fh == 1;
  const uint32_t n = both ? 4 : 2;
  // The shift applies to odd widths above 1, so 3x3, 5x5 and 1x3 have it, while 2x2, 1x1, 3x1 and
  // the tile variant do not.
  const bool odd = !wtile && fw > 1 && fw % 2 == 1 && (both || row);
  auto const* so = out.shape_ptr();
  unsigned bad = 0;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t y = 0; y < so->dims[1]; ++y)
      for (uint32_t x = 0; x < so->dims[2]; ++x)
        for (uint32_t g = 0; g < up32(D) / 32; ++g)
          for (uint32_t p = 0; p < n; ++p) {
            // In the 2x2 form p = 3 means dy = 1 and dx = 1. In the two-phase forms p moves along
            // one axis and the other offset stays 0.
            const uint32_t dy = both ? p / 2 : row ? 0 : p, dx = both ? p % 2 : row ? p : 0;
            // Flipping the low bit swaps slots 0 with 1 and 2 with 3: the horizontal phases trade
            // places and the vertical ones stay.
            const uint32_t slot = wtile ? (p ^ 1) : p;
            // Signed arithmetic is needed because the shift goes below zero. With odd set, x = 0
            // pairs columns 0 and -1, x = 1 pairs 2 and 1, and x = 4 pairs 8 and 7.
            const int64_t sy = 2 * int64_t(y) + dy, sx = 2 * int64_t(x) + dx - (odd && dx == 1 ? 2 : 0);
            // The last block may be partly filled: with D = 40, block g = 1 stops after 8
            // channels, and the 24 lanes behind them are not compared.
            for (uint32_t c = 0; c < 32 && 32 * g + c < D; ++c) {
              // The phases of one input block lie next to each other in depth before the next
              // input block starts. In the 2x2 form, g = 1 and slot 2 give block 4 * 1 + 2 = 6, so
              // channels 192 to 223.
              const uint32_t got = at(out, b, y, x, 32 * (n * g + slot) + c);
              if (sx < 0) {
                // The column left of the image must read as raw 0. Samples beyond the right or
                // bottom edge meet neither branch, so their content is left open.
                bad += got != 0;
              } else if (sy < H && sx < W) {
                bad += got != at(in, b, uint32_t(sy), uint32_t(sx), 32 * g + c);
              }
            }
          }
  return bad;
}

// Runs each filter and image size at both element widths, with fresh random data for each run, and
// checks the result against s2d_mismatches.
TEST(ConvTplSpaceToDepth, StrideTwoFormsAgainstTheModel) {
  struct S {
    uint32_t fh, fw, h, w, d, pt, pl;
  };
  uint32_t seed = 1;
  for (S s : {S{3, 3, 8, 8, 32, 0, 0}, S{3, 3, 9, 7, 40, 3, 5}, S{2, 2, 8, 8, 32, 0, 0}, S{1, 1, 6, 6, 32, 0, 0},
              S{1, 3, 6, 9, 32, 2, 1}, S{3, 1, 7, 6, 64, 0, 0}, S{5, 5, 10, 10, 32, 0, 0}}) {
    for (bool h16 : {false, true}) {
      PaddedCroutons crt;
      std::mt19937 rng(seed++);
      const uint32_t odd = s.fw == 1 ? 0 : s.fw % 2;
      const uint32_t depth = up32(s.d) * (s.fh > 1 && s.fw > 1 ? 4 : 2);
      // The width has to hold the shifted phase of the last input column. For w = 8 with an odd
      // filter it is (8 + 1 + 1) / 2 = 5, for w = 7 it is 4, and for w = 6 with a filter 1 wide it
      // is 3.
      const std::array<uint32_t, 4> od = {2, (s.h + 1) / 2, (s.w + 1 + odd) / 2, depth};
      // The 16-bit run takes the left padding modulo 4, so the 5 of the second case becomes 1; the
      // 8-bit run uses 5 as it is. Only the input is padded this way.
      const std::array<uint8_t, 4> pad = {0, uint8_t(s.pt), uint8_t(h16 ? s.pl % 4 : s.pl), 0};
      TensorShape<4>& f = shape(s.fh, s.fw);
      const std::string what = std::to_string(s.fh) + "x" + std::to_string(s.fw) + (h16 ? " 16" : " 8");
      if (s.fh == 3 && s.fw == 3 && s.w == 8) {
        EXPECT_EQ(od[2], 5u);  // one column more for the odd shift
      }
      if (h16) {
        auto& in = crt.make<U16>({2, s.h, s.w, s.d}, pad);
        auto& out = crt.make<U16>(od);
        fill(in, rng);
        ASSERT_EQ(conv_stride2_s2d(out, in, f), 0) << what;
        EXPECT_EQ(s2d_mismatches(out, in, s.fh, s.fw, false), 0u) << what;
      } else {
        auto& in = crt.make<U8>({2, s.h, s.w, s.d}, pad);
        auto& out = crt.make<U8>(od);
        fill(in, rng);
        ASSERT_EQ(conv_stride2_s2d(out, in, f), 0) << what;
        EXPECT_EQ(s2d_mismatches(out, in, s.fh, s.fw, false), 0u) << what;
      }
    }
  }
}

// The scalar operand selects the arrangement: 0 must reproduce conv_stride2_s2d sample for sample,
// and 1 must give the exchanged phases without the odd shift.
TEST(ConvTplSpaceToDepth, TheTileVariantExchangesPhasesAndZeroIsThePlainOp) {
  Tensors ts;
  PaddedCroutons crt;
  std::mt19937 rng(5);
  auto& in = crt.make<U8>({1, 8, 8, 32});
  fill(in, rng);
  auto& a = crt.make<U8>({1, 4, 5, 128});
  auto& b = crt.make<U8>({1, 4, 5, 128});
  auto& zero = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(zero.raw_data()) = 0.0f;
  TensorShape<4>& f = shape(3, 3);
  ASSERT_EQ(conv_stride2_s2d_wtile(a, in, f, zero), 0);
  ASSERT_EQ(conv_stride2_s2d(b, in, f), 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 5; ++x)
      for (uint32_t k = 0; k < 128; ++k) ASSERT_EQ(at(a, 0, y, x, k), at(b, 0, y, x, k));
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(one.raw_data()) = 1.0f;
  // Four columns are enough here although the filter is 3x3: without the shift, the 8 input
  // columns pair up as 0 and 1 up to 6 and 7.
  auto& c = crt.make<U8>({1, 4, 4, 128});
  zp_test::LogCapture cap(11);
  ASSERT_EQ(conv_stride2_s2d_wtile(c, in, f, one), 0);
  EXPECT_EQ(s2d_mismatches(c, in, 3, 3, true), 0u);
  EXPECT_TRUE(cap.contains("conv_tpl:106:>>> conv_stride2_s2d_wtile <<< in_dims=1x8x8x32 out_dims=1x4x4x128 "
                           "(1x4x4x128) out_max=1x8x8x128\n"));
}

TEST(ConvTplSpaceToDepth, TheDebugLineAndRefusals) {
  Tensors ts;
  PaddedCroutons crt;
  auto& in = crt.make<U8>({1, 8, 8, 32});
  auto& out = crt.make<U8>({1, 4, 5, 128});
  TensorShape<4>& f = shape(3, 3);
  {
    zp_test::LogCapture cap(11);
    ASSERT_EQ(conv_stride2_s2d(out, in, f), 0);
    EXPECT_TRUE(cap.contains("conv_tpl:41:>>> conv_stride2_s2d <<< in_dims=1x8x8x32 out_dims=1x4x5x128 "
                             "(1x4x5x128) out_max=1x8x8x128\n"));
  }
  {
    // With the capture at level 0 a successful run has to stay silent, so the dimension line
    // matched above belongs to the higher level only.
    zp_test::LogCapture cap(0);
    ASSERT_EQ(conv_stride2_s2d(out, in, f), 0);
    EXPECT_TRUE(cap.messages().empty());
  }
  // An output of 64 channels cannot take four phases of 32.
  auto& small = crt.make<U8>({1, 4, 5, 64});
  // The snapshot is taken before the call and compared after it, which proves that the size check
  // comes ahead of the first write. The call needs 4 * 32 = 128 channels and has 64.
  const auto before = PaddedCroutons::blocks_of(small);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(conv_stride2_s2d(small, in, f), 255);
  EXPECT_TRUE(cap.contains("conv_tpl:"));
  EXPECT_TRUE(cap.contains("the output holds fewer depth blocks than the transform writes"));
  EXPECT_EQ(PaddedCroutons::blocks_of(small), before);
}

// Each output pixel gathers a 3x3 window whose corner moves by 4, so input rows and columns 3, 7
// and 11 are never part of a window. The depth is 9 taps * 64 channels = 576.
TEST(ConvTplSpaceToDepth, ThreeByThreeWindowsEveryFourPixels) {
  for (bool h16 : {false, true}) {
    PaddedCroutons crt;
    std::mt19937 rng(9 + h16);
    auto check = [&](auto& in, auto& out) {
      // A fatal assertion in a lambda returns from the lambda alone, so after a failed 8-bit run
      // the 16-bit run still takes place.
      ASSERT_EQ(conv3x3s4_s2d(out, in), 0);
      // The input block is the outer index in depth and the tap the inner one: g = 1, ky = 2, kx =
      // 1 is block 9 + 6 + 1 = 16, taken from pixel (4y + 2, 4x + 1) and channels 32 to 63.
      unsigned bad = 0;
      for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 3; ++x)
          for (uint32_t g = 0; g < 2; ++g)
            for (uint32_t ky = 0; ky < 3; ++ky)
              for (uint32_t kx = 0; kx < 3; ++kx)
                for (uint32_t c = 0; c < 32; ++c)
                  bad += at(out, 0, y, x, 32 * (9 * g + 3 * ky + kx) + c) !=
                         at(in, 0, 4 * y + ky, 4 * x + kx, 32 * g + c);
      EXPECT_EQ(bad, 0u) << h16;
    };
    if (h16) {
      auto& in = crt.make<U16>({1, 12, 12, 64});
      fill(in, rng);
      check(in, crt.make<U16>({1, 3, 3, 576}));
    } else {
      auto& in = crt.make<U8>({1, 12, 12, 64});
      fill(in, rng);
      check(in, crt.make<U8>({1, 3, 3, 576}));
    }
  }
}

// Each of the 9 taps is widened from 3 input channels to a full block of 32 rows. The 8-bit filler
// must be the 77 given to the input tensor, as the output is made without such a value.
TEST(ConvTplWeights, ThreeByThreeStrideFourRowsAndTheirPadding) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({3, 3, 3, 8}, 77);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 9 * 32, 8});
  std::mt19937 rng(3);
  for (uint32_t k = 0; k < 3 * 3 * 3 * 8; ++k) static_cast<uint8_t*>(in.raw_data())[k] = uint8_t(rng());
  ASSERT_EQ(conv3x3s4_rearrange_weights(out, in), 0);
  auto const* s = static_cast<uint8_t const*>(in.raw_data());
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 3; ++w)
      for (uint32_t i = 0; i < 32; ++i)
        for (uint32_t c = 0; c < 8; ++c) {
          // Tap (1, 2) with i = 1 lands in row (3 + 2) * 32 + 1 = 161 and comes from source row 5
          // * 3 + 1 = 16. Rows 163 to 191 of that tap are filler.
          const uint32_t r = (h * 3 + w) * 32 + i;
          EXPECT_EQ(o[r * 8 + c], i < 3 ? s[((h * 3 + w) * 3 + i) * 8 + c] : 77) << h << w << i << c;
        }
  // Float16 pads with 0.
  auto& fin = ts.make<PlainFloat16Tensor>({3, 3, 3, 2});
  auto& fout = ts.make<PlainFloat16Tensor>({1, 1, 9 * 32, 2});
  // The output is filled with a nonzero pattern first, so a zero found in row 31, a padding row of
  // the first tap, can only have been written by the operator.
  std::memset(fout.raw_data(), 0x55, fout.total_storage_bytes());
  ASSERT_EQ(conv3x3s4_rearrange_weights(fout, fin), 0);
  EXPECT_EQ(static_cast<uint16_t const*>(fout.raw_data())[31 * 2], 0);
  // Too small an output is refused untouched.
  auto& small = ts.make<QuantUint8Tensor>({1, 1, 32, 8});
  zp_test::LogCapture cap(0);
  EXPECT_EQ(conv3x3s4_rearrange_weights(small, in), 255);
  EXPECT_TRUE(untouched(small));
}

// ---- im2col ----

TEST(ConvTplIm2col, StripsAndTheKernelTable) {
  EXPECT_EQ(conv_tpl::strip_of(3, 3, 3).rows, 3u);
  EXPECT_EQ(conv_tpl::strip_of(5, 5, 1).cols, 5u);  // K = 25: one tap even at stride 2
  EXPECT_EQ(conv_tpl::strip_of(7, 7, 3).rows, 2u);
  EXPECT_EQ(conv_tpl::strip_of(7, 7, 3).cols, 5u);
  EXPECT_EQ(conv_tpl::strip_of(7, 7, 1).cols, 7u);
  struct K {
    bool h16;
    uint32_t fh, fw, fd, sh, sw;
    char const* want;
  };
  // The name depends on element width, filter, channels and stride together: 3x3x1 at stride 1 has
  // a shaped kernel for 16 bits but the general one for 8 bits, and at stride 2 it is the other
  // way round.
  for (K k : {K{false, 3, 3, 3, 2, 2, "im2col_b_3x3x3_stride2"}, K{false, 3, 3, 3, 1, 1, "im2col_b_3x3x3_stride1"},
              K{false, 3, 3, 1, 2, 2, "im2col_b_3x3x1_stride2"}, K{false, 3, 3, 1, 1, 1, "im2col_u8"},
              K{false, 2, 2, 3, 2, 2, "im2col_b_2x2x3_stride2"}, K{false, 4, 4, 2, 4, 4, "im2col_b_4x4xn_stride4"},
              K{false, 8, 8, 1, 8, 8, "im2col_b_8x8x1_stride8"}, K{false, 7, 7, 1, 1, 1, "im2col_u8_och_gt_32"},
              K{false, 7, 7, 3, 2, 2, "im2col_u8"}, K{true, 3, 3, 3, 2, 2, "im2col_h_3x3x3_stride2"},
              K{true, 3, 3, 3, 1, 1, "im2col_h_3x3x3_stride1"}, K{true, 3, 3, 1, 1, 1, "im2col_h_3x3x1_stride1"},
              K{true, 3, 3, 1, 2, 2, "im2col_u16"}, K{true, 4, 4, 1, 4, 4, "im2col_h_4x4x1_stride4"},
              K{true, 2, 2, 1, 2, 2, "im2col_h_2x2x1_stride2"}, K{true, 8, 8, 1, 8, 8, "im2col_h_8x8x1_stride8"},
              K{true, 7, 7, 3, 2, 2, "im2col_u16"}})
    EXPECT_STREQ(conv_tpl::im2col_kernel(k.h16, k.fh, k.fw, k.fd, k.sh, k.sw), k.want)
        << k.h16 << " " << k.fh << "x" << k.fw << "x" << k.fd << " s" << k.sh;
}

// The filler comes from the output tensor here, 9 in the first case and 1000 in the second; the
// inputs carry 0, so a mix-up of the two would show.
TEST(ConvTplIm2col, WeightArrangementsAndPaddingRows) {
  Tensors ts;
  std::mt19937 rng(4);
  {
    auto& in = ts.make<QuantUint8Tensor>({3, 3, 3, 4}, 0);
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 32, 4}, 9);
    for (uint32_t k = 0; k < 108; ++k) static_cast<uint8_t*>(in.raw_data())[k] = uint8_t(rng());
    ASSERT_EQ(im2col_weights(out, in), 0);
    auto const* s = static_cast<uint8_t const*>(in.raw_data());
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    // A 3x3x3 filter has 27 taps and channels, which keep their order in rows 0 to 26; rows 27 to
    // 31 are filler.
    for (uint32_t r = 0; r < 32; ++r)
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(o[r * 4 + c], r < 27 ? s[r * 4 + c] : 9) << r;
  }
  {
    // 7x7x3 at stride 2: g = 5, taps b = 0 (columns 0-4) and b = 1 (5 and 6
    // at slots 3 and 4), a = 0-3 with the second row of a = 3 padded.
    auto& in = ts.make<QuantUint16Tensor>({7, 7, 3, 2}, 0);
    auto& out = ts.make<QuantUint16Tensor>({4, 2, 32, 2}, 1000);
    auto* s = static_cast<uint16_t*>(in.raw_data());
    for (uint32_t k = 0; k < 7 * 7 * 3 * 2; ++k) s[k] = uint16_t(rng());
    ASSERT_EQ(im2col_weights(out, in), 0);
    auto const* o = static_cast<uint16_t const*>(out.raw_data());
    auto W = [&](uint32_t h, uint32_t w, uint32_t i, uint32_t c) { return s[((h * 7 + w) * 3 + i) * 2 + c]; };
    auto O = [&](uint32_t a, uint32_t b, uint32_t r, uint32_t c) { return o[((a * 2 + b) * 32 + r) * 2 + c]; };
    for (uint32_t a = 0; a < 4; ++a)
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t r = 0; r < 32; ++r)
          for (uint32_t c = 0; c < 2; ++c) {
            uint32_t want = 1000;
            // A block holds two filter rows of 5 columns * 3 channels, 15 rows each. Row 25 has
            // half = 1, j = 10 / 3 = 3 and i = 1.
            const uint32_t half = r / 15, j = (r % 15) / 3, i = r % 3;
            const uint32_t col = b == 0 ? j : 2 * b + j;
            const uint32_t frow = 2 * a + half;
            // With b = 1, slots 0 to 2 would repeat columns 2 to 4, which b = 0 already holds, so
            // they stay filler and no weight counts twice. For a = 1, b = 1, row 25 takes column 5
            // of filter row 3.
            if (r < 30 && (b == 0 || j >= 3) && col < 7 && frow < 7) want = W(frow, col, i, c);
            EXPECT_EQ(O(a, b, r, c), want) << a << b << r << c;
          }
  }
}

// A flat image into the crouton by the general and shaped kernels: depth
// (row x columns + column) x fd + channel of pixel (y, x) holds the sample
// at (sh y + row, sw x + column).
TEST(ConvTplIm2col, PatchesIntoDepthAgainstTheModel) {
  struct S {
    uint32_t fh, fw, fd, sh, sw, h, w;
  };
  uint32_t seed = 30;
  for (bool h16 : {false, true})
    for (S s : {S{3, 3, 3, 2, 2, 17, 17}, S{3, 3, 3, 1, 1, 10, 10}, S{3, 3, 1, 2, 2, 9, 9}, S{2, 2, 3, 2, 2, 8, 8},
                S{5, 5, 1, 2, 2, 13, 13}, S{7, 7, 3, 2, 2, 15, 15}}) {
      Tensors ts;
      PaddedCroutons crt;
      std::mt19937 rng(seed++);
      const conv_tpl::Strip st = conv_tpl::strip_of(s.fh, s.fw, s.fd);
      // The width allows for the wider of filter and strip, which keeps the patch columns inside
      // the image. For 7x7x3 on 15 columns the strip is 5 wide, the filter decides, and ow = (15 -
      // 7) / 2 + 1 = 5.
      const uint32_t oh = (s.h - s.fh) / s.sh + 1, ow = (s.w - std::max(s.fw, st.cols)) / s.sw + 1;
      // The 7x7x3 strip covers 2 * 5 * 3 = 30 channels, rounded up to 32. The two spare channels
      // are not compared.
      const uint32_t depth = up32(st.rows * st.cols * s.fd);
      TensorShape<4>& f = shape(s.fh, s.fw, s.fd);
      TensorShape<4>& strides = shape(1, s.sh, s.sw);
      const std::string what = std::to_string(s.fh) + "x" + std::to_string(s.fw) + "x" + std::to_string(s.fd) + " s" +
                               std::to_string(s.sh) + (h16 ? " 16" : " 8");
      // The flat input is filled through its storage, then the patches are read back by logical
      // index, so the check does not rely on how the crouton is laid out.
      auto run = [&](auto& in, auto& out) {
        for (uint32_t k = 0; k < in.total_storage_elements(); ++k)
          static_cast<typename std::remove_reference_t<decltype(in)>::element_type*>(in.raw_data())[k] =
              static_cast<typename std::remove_reference_t<decltype(in)>::element_type>(rng());
        ASSERT_EQ(inconv_im2col(out, in, f, strides), 0) << what;
        unsigned bad = 0;
        for (uint32_t n = 0; n < 2; ++n)
          for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x)
              for (uint32_t r = 0; r < st.rows; ++r)
                for (uint32_t c = 0; c < st.cols; ++c)
                  for (uint32_t ch = 0; ch < s.fd; ++ch) {
                    const uint32_t sy = s.sh * y + r, sx = s.sw * x + c;
                    if (sy >= s.h) continue;
                    bad += at(out, n, y, x, (r * st.cols + c) * s.fd + ch) != at(in, n, sy, sx, ch);
                  }
        // The kernel's name is part of the failure text, since the filter, stride and width of a
        // case decide which kernel ran.
        EXPECT_EQ(bad, 0u) << what << " (" << conv_tpl::im2col_kernel(h16, s.fh, s.fw, s.fd, s.sh, s.sw) << ")";
      };
      if (h16) {
        auto& in = ts.make<QuantUint16Tensor>({2, s.h, s.w, s.fd});
        run(in, crt.make<U16>({2, oh, ow, depth}));
      } else {
        auto& in = ts.make<QuantUint8Tensor>({2, s.h, s.w, s.fd});
        run(in, crt.make<U8>({2, oh, ow, depth}));
      }
    }
}

}  // namespace
}  // namespace conv_tpl_test
}  // namespace ops_int_test
