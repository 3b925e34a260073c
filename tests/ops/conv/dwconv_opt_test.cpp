// Sarn depthwise convolution: the signatures, the weight type's layout, the
// requantization against exact integers (s = 32, -40, r = 0), every cell of
// the kernel table on its kernel and through the fallback against the
// test's integer model, the warning, an op through the exported interface,
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ops/conv/dwconv_opt.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/conv_test_support.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace dwconv_opt_test {
namespace {

// Reading got through operator[] turns an absent signature into code 0, so a lost registration
// fails as 0 against 0x82 rather than throwing. Signatures beyond these four don't fail here; the
// exact count of registrations is checked in the preparation tests.
TEST(DwConvOptSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  std::map<std::string, uint32_t> got = registered("conv/dwconv_opt.cpp");
  const std::map<std::string, uint32_t> want = {
      {"DepthwiseConv3x3Layer_valid.opt@CB*2.xdB.t.fi*2", 0x82},
      {"DepthwiseConvLayer_valid.opt@CB.C#B.xdB.t.fi*2", 0x82},
      {"DepthwiseConv3x3Layer_valid.opt@CH*2.xdB.t.fi*2", 0x82},
      {"DepthwiseConvLayer_valid.opt@CH*2.xdB.t.fi*2", 0x82},
  };
  // The preparation ops of the same file are listed by their own test.
  for (auto const& [sig, code] : want) EXPECT_EQ(got[sig], code) << sig;
}

// Pins the packed weight layout that pack_tap_bytes below recomputes by hand. If element_index
// changed without the hand formula, the kernel tests would feed misplaced taps, so this test is
// the first place to look when they all fail together.
TEST(DwUWeights, TheTypeWordsAndTheLayout) {
  EXPECT_EQ(DwUWeightsTensor::tensor_info, 0x10000411u);
  EXPECT_EQ(DwUWeightsTensor::format_code, 0x101A0401u);
  EXPECT_EQ(std::string(trisk::tensor_type_tag_v<DwUWeightsTensor>), "xdB");
  // A 5x5 filter over 64 channels: (5, 8, 64, 1), twenty blocks, block
  // ((c / 32) 5 + ky) 2 + g for row ky and group g.
  Shape<4> s{};
  const uint32_t d[4] = {5, 8, 64, 1};
  // Setting dims and max_dims alike describes a tensor without padding, so the expected offsets
  // need no term for it.
  for (unsigned i = 0; i < 4; ++i) s.dims[i] = s.max_dims[i] = d[i];
  for (uint32_t ky = 0; ky < 5; ++ky)
    for (uint32_t b = 0; b < 8; ++b)
      for (uint32_t c = 0; c < 64; ++c) {
        const long idx[4] = {long(ky), long(b), long(c), 0};
        // A block is 128 bytes: 32 channels of four bytes. For ky = 1, b = 5, c = 33 the block is
        // ((1 * 5 + 1) * 2 + 1) = 13 and the offset 13 * 128 + 1 * 4 + 1 = 1669.
        ASSERT_EQ(Ldefs::dwconvWeights_8::element_index(s, idx), (((c / 32) * 5 + ky) * 2 + b / 4) * 128 + (c % 32) * 4 + b % 4);
      }
}

// ---- the requantization ----

uint32_t scale_word(int32_t s, int32_t M) { return (uint32_t(M) << 16) | (uint32_t(s) & 0x7F); }

// Checks the library's requantize and the test's model_requant against the same literals before
// the two are compared on random input. The later kernel tests take their expected values from the
// model family, so the literal cases guard against both sides sharing one mistake.
TEST(DwConvOptRequant, TheCasesOfTheRequantizationAgainstExactIntegers) {
  struct C {
    int32_t acc, s, M;
    unsigned r;
    int32_t top, want;
  };
  // The order of steps is shift by s, multiply by M and drop 15 bits, add half of 2^r when r is
  // not 0, shift right by r, clamp to [0, top]. With acc = -5, s = 3, M = 0x4000, r = 2 that is
  // -40, then -20, then (-20 + 2) >> 2 = -5, stored as 0. The right shifts round down, which is
  // why 301 gives 150 and not 151 before the rounding add.
  for (C const& c : {C{1000, 32, 0x4000, 0, 255, 0},       // s = 32: t = 0
                     C{-1000, -40, 0x7FFF, 0, 65535, 0},   // t = -1: p = -1, stored 0
                     C{1000, -40, 0x7FFF, 0, 255, 0},      // t = 0
                     C{-1000, -40, -0x8000, 0, 65535, 1},  // M negative: -1 * -32768 >> 15 = 1
                     C{300, 1, 0x4000, 0, 255, 255},        // r = 0: no rounding add, 300 clamps
                     C{300, 0, 0x4000, 1, 255, 75},         // 150 + 1 >> 1 = 75
                     C{301, 0, 0x4000, 1, 255, 75},         // 150 -> 75
                     C{303, 0, 0x4000, 1, 255, 76},         // 151 + 1 >> 1 = 76
                     C{-5, 3, 0x4000, 2, 255, 0},           // negative stores 0
                     C{200000, 0, 0x7FFF, 0, 65535, 65535}, // above the 16-bit range
                     C{0x7FFFFFFF, 31, 0x7FFF, 31, 65535, 0}}) {
    SCOPED_TRACE(std::to_string(c.acc) + " s " + std::to_string(c.s));
    EXPECT_EQ(trisk::dwconv_opt::requantize(c.acc, scale_word(c.s, c.M), c.r, c.top), c.want);
    EXPECT_EQ(model_requant(c.acc, c.s, c.M, c.r, c.top), c.want);
  }
  std::mt19937 rng(0x16107);
  for (int i = 0; i < 20000; ++i) {
    // The ranges span the whole fields: s runs over [-64, 63], the signed seven bits that
    // scale_word keeps, M over the signed 16 bits, and r over [0, 31]. Shifts of 32 and more in
    // either direction are therefore drawn regularly, not just in the literal cases.
    const int32_t acc = int32_t(rng()), s = int32_t(rng() % 128) - 64, M = int32_t(rng() % 65536) - 32768;
    const unsigned r = rng() % 32;
    ASSERT_EQ(trisk::dwconv_opt::requantize(acc, scale_word(s, M), r, 255), model_requant(acc, s, M, r, 255));
  }
}

// ---- the kernel table ----

// Taps (ky, kx, c) in [-255, 255], packed by the natural order into the
// zeroed bytes of a (D0, D1, 64, 1) weight layout (the test's own offset
// formula).
void pack_tap_bytes(uint8_t* bytes, std::vector<int32_t> const& taps, uint32_t K, uint32_t D, uint32_t D0,
                    uint32_t D1) {
  // Same offset as the layout test, with a the filter row, b the byte within the row's groups and
  // c the channel. D1 / 4 is the number of tap groups per row, so D1 has to be a multiple of 4.
  auto off = [&](uint32_t a, uint32_t b, uint32_t c) { return (((c / 32) * D0 + a) * (D1 / 4) + b / 4) * 128 + (c % 32) * 4 + b % 4; };
  for (uint32_t ky = 0; ky < K; ++ky)
    for (uint32_t c = 0; c < D; ++c)
      for (uint32_t kx = 0; kx < K; ++kx) {
        // Group 0 takes columns 0, 1, 2 at positions 0, 1, 2; each later group takes two more
        // columns at positions 1 and 2. Column 3 gives g = 1, p = 1, and column 6 gives g = 2, p =
        // 2. Position 0 of the later groups stays zero, because column 2 is already counted in
        // group 0.
        const uint32_t g = kx == 0 ? 0 : (kx - 1) / 2, p = kx - 2 * g;
        const int32_t v = taps[(size_t(ky) * K + kx) * D + c];
        bytes[off(ky, 4 * g + p, c)] = uint8_t(v);
        // Taps need more than eight bits, so the fourth byte of a group collects bits 8 and 9 of
        // its three taps, two bits per position. A tap of -255 is 0x301 in ten bits: 0x01 goes to
        // its own byte and 3 to bits 2p and 2p + 1. The OR relies on the bytes being zero on
        // entry.
        bytes[off(ky, 4 * g + 3, c)] |= uint8_t(((uint32_t(v) >> 8) & 3) << (2 * p));
      }
}

// Clears the whole storage first, both for the OR in pack_tap_bytes and so that channels from D up
// to the padded channel count hold zero taps. The group count comes from the tensor's second
// dimension, not from K.
void pack_taps(DwUWeightsTensor& w, std::vector<int32_t> const& taps, uint32_t K, uint32_t D) {
  auto* bytes = static_cast<uint8_t*>(w.raw_data());
  std::memset(bytes, 0, w.total_storage_bytes());
  pack_tap_bytes(bytes, taps, K, D, w.dim(0), w.dim(1));
}

// Per channel a scale word (shift s_lo + [0, 6), multiplier in [0x4000,
// 0x8000)) and a bias, interleaved by 32 channels in the op's 128-word table.
struct ScaleBias {
  // tbl is the operand as the op reads it; bias and sws hold the same values by plain channel
  // number, so the model never depends on the interleaving it is meant to check.
  std::vector<int32_t> tbl, bias;
  std::vector<uint32_t> sws;
};
// D may be at most 64, since the table has room for two groups of 32 channels; channel 64 would
// index word 128, one past the end. Table words of channels at or above D stay zero.
ScaleBias draw_scale_bias(std::mt19937& rng, uint32_t D, int32_t s_lo) {
  ScaleBias t{std::vector<int32_t>(128, 0), std::vector<int32_t>(D), std::vector<uint32_t>(D)};
  for (uint32_t d = 0; d < D; ++d) {
    t.sws[d] = scale_word(int32_t(rng() % 6) + s_lo, 0x4000 + int32_t(rng() % 0x4000));
    t.bias[d] = int32_t(rng() % 20001) - 10000;
    // Each group of 32 channels takes 64 words, scale words first and biases after them. Channel
    // 33 has its scale word at 64 + 1 = 65 and its bias at 97.
    t.tbl[(d / 32) * 64 + d % 32] = int32_t(t.sws[d]);
    t.tbl[(d / 32) * 64 + 32 + d % 32] = t.bias[d];
  }
  return t;
}

// One row of the kernel table: the filter size K, the strides sh and sw, the leading pads ph and
// pw, and what the op is expected to do with them. The expectations are written by hand instead of
// being derived from the strides, so a change in the op's kernel choice shows up as a failing row.
struct Cell {
  char const* what;
  bool sixteen, general;
  uint32_t K, sh, sw, ph, pw;
  bool kernel;  // whether a kernel serves it
  // The stride the kernel computes at in both directions (0: the op's own),
  // and whether both output extents follow the horizontal stride (the
  // general ops' kernel paths).
  uint32_t ks = 0;
  bool sizes_from_sw = false;
};

// Runs one cell: builds random operands, calls the op, checks through the log whether a kernel or
// the fallback ran, then compares each output element with the integer model. Where the op's own
// strides and extents describe the same result, the reference function is run on the same operands
// and must agree as well.
template <class TOut, class TIn>
void run_cell(Cell const& c, uint32_t seed) {
  SCOPED_TRACE(c.what);
  using EI = typename TIn::element_type;
  constexpr int32_t top = sizeof(typename TOut::element_type) == 1 ? 255 : 65535;
  std::mt19937 rng(seed);
  // Forty channels fill one group of 32 and part of a second, so both the group step and a partly
  // used last group are covered. H and W differ so that swapped axes would show.
  const uint32_t B = 2, H = 13, W = 14, D = 40, K = c.K;
  // The count of filter positions that fit: 13 rows under a 3x3 filter give 11 at stride 1, 6 at
  // stride 2 and 4 at stride 3. Stride 0 takes the stride-1 branch and so never reaches the
  // division.
  auto extent = [](uint32_t n, uint32_t k, uint32_t s) { return s <= 1 ? n - k + 1 : (n - k) / s + 1; };
  // With sizes_from_sw the row count follows sw too. A 5x5 filter at sh 2, sw 1 then gets 13 - 5 +
  // 1 = 9 output rows instead of (13 - 5) / 2 + 1 = 5, which is what its stride-1 kernel fills.
  const uint32_t OH = extent(H, K, c.sizes_from_sw ? c.sw : c.sh), OW = extent(W, K, c.sw);
  // vh and vw are the strides at which the model walks the input. They differ from the op's
  // strides in the cells where the kernel computes at its own stride over an output sized for
  // another.
  const uint32_t vh = c.ks != 0 ? c.ks : c.sh, vw = c.ks != 0 ? c.ks : c.sw;
  // Whether the fallback (the op's own strides over the same extent) gives the same values.
  const bool same_as_fallback = vh == c.sh && vw == c.sw && OH == extent(H, K, c.sh);
  Tensors ts;
  Shape<4> keep{};
  // The tensor is made larger by the pads, which are then declared as leading. Row 0 and column 0
  // as seen by at() thus lie at offset (ph, pw) inside the first crouton, and that offset is part
  // of what selects a kernel.
  auto& in = ts.make<TIn>({B, H + c.ph, W + c.pw, D});
  set_leading_pads(in, keep, {0, uint8_t(c.ph), uint8_t(c.pw), 0});
  std::vector<uint32_t> x(size_t(B) * H * W * D);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d) {
          const uint32_t v = rng() % (top + 1);
          x[((size_t(b) * H + h) * W + w) * D + d] = v;
          at(in, b, h, w, d) = EI(v);
        }
  // Tap groups per row: one for K = 2 and 3, two for 5, three for 7. Without the lower bound of 1
  // a 1x1 filter would get a weight tensor of no bytes.
  const uint32_t G = K / 2 < 1 ? 1 : K / 2;
  auto& wt = ts.make<DwUWeightsTensor>({K, 4 * G, 64, 1});
  std::vector<int32_t> taps(size_t(K) * K * D);
  // The range [-255, 255] is that of an 8-bit weight minus an 8-bit zero point. Both ends are then
  // pinned on channels 0 and 1, as a random draw need not hit them.
  for (auto& t : taps) t = int32_t(rng() % 511) - 255;
  taps[0] = -255;
  taps[1] = 255;
  pack_taps(wt, taps, K, D);
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 128});
  std::vector<uint32_t> sw(D);
  std::vector<int32_t> bias(D);
  for (uint32_t d = 0; d < D; ++d) {
    // Channels 3 and 4 carry the out-of-range shifts 32 and -40 through the vector code as well;
    // the other channels draw from [-8, 3].
    const int32_t s = d == 3 ? 32 : d == 4 ? -40 : int32_t(rng() % 12) - 8;
    sw[d] = scale_word(s, 0x4000 + int32_t(rng() % 0x4000));
    bias[d] = int32_t(rng() % 200001) - 100000;
    at(table, 0, 0, 0, (d / 32) * 64 + d % 32) = int32_t(sw[d]);
    at(table, 0, 0, 0, (d / 32) * 64 + 32 + d % 32) = bias[d];
  }
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  // Seeds run upward from cell to cell, so neighbouring cells alternate between no final shift,
  // where no rounding add is made, and a shift of 3.
  const unsigned r = seed % 2 == 0 ? 0 : 3;
  at(shift, 0, 0, 0, 0) = int32_t(0xA0u | r);  // bits above 4 are not the shift
  // The strides travel as the dimensions of this tensor, (1, sh, sw, 1). Its values are not set,
  // because the extents alone carry the information.
  auto& stride = ts.make<PlainFloatTensor>({1, c.sh, c.sw, 1});
  auto& out = ts.make<TOut>({B, OH, OW, D});
  auto& ref = ts.make<TOut>({B, OH, OW, D});
  // Starts at a value that is not success, so a cell whose general flag selects no call for these
  // types fails at the assertion below instead of comparing an unwritten output.
  int st = -1;
  {
    zp_test::LogCapture log(1);
    // The 16-bit pair satisfies both conditions and c.general chooses between the two ops. The
    // 8-bit pairs satisfy one each, and if constexpr keeps the other op from being instantiated
    // for them.
    constexpr bool general_pair = !std::is_same_v<TIn, QUint8CroutonTensor_TCM>;
    constexpr bool square_pair = std::is_same_v<TOut, TIn>;
    if constexpr (general_pair) {
      if (c.general) st = dwconv_layer_quant(out, in, wt, stride, table, shift);
    }
    if constexpr (square_pair) {
      if (!c.general) st = dwconv3x3_layer_quant(out, in, wt, stride, table, shift);
    }
    // The warning must be present exactly when no kernel is expected. A silent drop to the
    // reference code would still give right values, so this check is what tells the paths apart.
    // It has to come before the direct reference call further down, which logs the same warning.
    EXPECT_EQ(log.contains("dwconv_opt:170:WARNING:DepthwiseConvLayer execute using reference code"), !c.kernel);
  }
  ASSERT_EQ(st, 0);
  if (same_as_fallback) {
    ASSERT_EQ((dwconv_layer_quant_refSarn(ref, in, wt, stride, table, shift, K, K)), 0);
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t oy = 0; oy < OH; ++oy)
      for (uint32_t ox = 0; ox < OW; ++ox)
        for (uint32_t d = 0; d < D; ++d) {
          int64_t acc = bias[d];
          for (uint32_t ky = 0; ky < K; ++ky)
            for (uint32_t kx = 0; kx < K; ++kx) {
              const uint32_t iy = oy * vh + ky, ix = ox * vw + kx;
              if (iy >= H || ix >= W) continue;
              acc += int64_t(taps[(size_t(ky) * K + kx) * D + d]) * x[((size_t(b) * H + iy) * W + ix) * D + d];
            }
          // The sum is taken in 64 bits and cut to its low 32, so the model wraps as a 32-bit
          // accumulator would.
          const int32_t want = model_requant_word(int32_t(uint32_t(acc)), sw[d], r, top);
          ASSERT_EQ(int32_t(at(out, b, oy, ox, d)), want) << b << " " << oy << " " << ox << " " << d;
          if (same_as_fallback) {
            ASSERT_EQ(int32_t(at(ref, b, oy, ox, d)), want);
          }
        }
}

TEST(DwConvOptKernels, EveryCellOfTheKernelTableOnItsPathAndThroughTheFallback) {
  using C8 = QUint8CroutonTensor_TCM;
  using C8x2 = QUint8Crouton2x2Tensor_TCM;
  using C16 = QUint16CroutonTensor_TCM;
  // In the names, the code is ph * 8 + pw for 8-bit input: pads (6, 6) give 54 and (7, 0) give 56.
  // For a cell without its own ks the model uses the op's strides.
  const std::vector<Cell> cells8 = {
      {"8-bit 3x3 code 0 s1", false, false, 3, 1, 1, 0, 0, true},
      {"8-bit 3x3 code 63 s1", false, false, 3, 1, 1, 7, 7, true},
      {"8-bit 3x3 code 0 s2", false, false, 3, 2, 2, 0, 0, true},
      {"8-bit 3x3 code 63 s2", false, false, 3, 2, 2, 7, 7, true},
      {"8-bit 3x3 code 54 s1", false, false, 3, 1, 1, 6, 6, true},
      {"8-bit 3x3 code 7 s2", false, false, 3, 2, 2, 0, 7, true},
      {"8-bit 3x3 code 56 s2", false, false, 3, 2, 2, 7, 0, true},
      {"8-bit 3x3 code 54 s2: fallback", false, false, 3, 2, 2, 6, 6, false},
      // Stride 3: the stride-2 kernel over the extent of stride 3.
      {"8-bit 3x3 code 0 s3: stride-2 kernel", false, false, 3, 3, 3, 0, 0, true, 2},
      {"8-bit 3x3 code 63 s3: stride-2 kernel", false, false, 3, 3, 3, 7, 7, true, 2},
      {"8-bit 3x3 code 7 s3: fallback", false, false, 3, 3, 3, 0, 7, false},
      {"8-bit 3x3 code 54 s3: fallback", false, false, 3, 3, 3, 6, 6, false},
      // The horizontal stride picks the kernel: sh 2 sw 1 runs the stride-1
      // kernel over the extent of (2, 1); sh 1 sw 2 would take the stride-2
      // kernel past the input's rows, so the fallback serves it.
      {"8-bit 3x3 sh 2 sw 1: stride-1 kernel", false, false, 3, 2, 1, 0, 0, true, 1},
      {"8-bit 3x3 sh 1 sw 2: fallback", false, false, 3, 1, 2, 0, 0, false},
      {"8-bit 3x3 code 9: fallback", false, false, 3, 1, 1, 1, 1, false},
  };
  // One counter runs through the four tables. Inserting a cell shifts the random data of the later
  // cells and flips their final shift between 0 and 3.
  uint32_t seed = 1;
  for (Cell const& c : cells8) run_cell<C8, C8>(c, seed++);
  // The same filter and strides appear twice for sh 2, sw 1: with nine output rows the stride-1
  // kernel serves it, with five the fallback does. The output's extent thus takes part in the
  // choice, not just the strides.
  const std::vector<Cell> general8 = {
      {"8-bit 5x5 s1", false, true, 5, 1, 1, 0, 0, true},
      {"8-bit 5x5 s2", false, true, 5, 2, 2, 0, 0, true},
      {"8-bit 7x7 s2", false, true, 7, 2, 2, 0, 0, true},
      {"8-bit 7x7 s1: fallback", false, true, 7, 1, 1, 0, 0, false},
      {"8-bit 3x3 general: fallback", false, true, 3, 1, 1, 0, 0, false},
      // The kernel paths take sw for both extents.
      {"8-bit 5x5 sh 2 sw 1: stride-1 kernel", false, true, 5, 2, 1, 0, 0, true, 1, true},
      {"8-bit 5x5 sh 1 sw 2: stride-2 kernel", false, true, 5, 1, 2, 0, 0, true, 2, true},
      {"8-bit 7x7 sh 1 sw 2: stride-2 kernel", false, true, 7, 1, 2, 0, 0, true, 2, true},
      // An output of the (sh, sw) extent cannot hold the kernel's: the fallback.
      {"8-bit 5x5 sh 2 sw 1, output of the (2, 1) extent: fallback", false, true, 5, 2, 1, 0, 0, false},
      {"8-bit 5x5 s3: fallback", false, true, 5, 3, 3, 0, 0, false},
  };
  for (Cell const& c : general8) run_cell<C8, C8x2>(c, seed++);
  // For 16-bit input the code is ph * 4 + pw: pads (7, 3) give 31 and (6, 2) give 26.
  const std::vector<Cell> cells16 = {
      {"16-bit 3x3 code 0 s1", true, false, 3, 1, 1, 0, 0, true},
      {"16-bit 3x3 code 31 s1", true, false, 3, 1, 1, 7, 3, true},
      {"16-bit 3x3 code 0 s2", true, false, 3, 2, 2, 0, 0, true},
      {"16-bit 3x3 code 31 s2", true, false, 3, 2, 2, 7, 3, true},
      {"16-bit 3x3 code 26 s1", true, false, 3, 1, 1, 6, 2, true},
      {"16-bit 3x3 code 26 s2: fallback", true, false, 3, 2, 2, 6, 2, false},
      {"16-bit 3x3 code 0 s3: stride-2 kernel", true, false, 3, 3, 3, 0, 0, true, 2},
      {"16-bit 3x3 code 31 s3: stride-2 kernel", true, false, 3, 3, 3, 7, 3, true, 2},
      {"16-bit 3x3 code 26 s3: fallback", true, false, 3, 3, 3, 6, 2, false},
      {"16-bit 3x3 sh 2 sw 1: stride-1 kernel", true, false, 3, 2, 1, 0, 0, true, 1},
  };
  for (Cell const& c : cells16) run_cell<C16, C16>(c, seed++);
  const std::vector<Cell> general16 = {
      {"16-bit 7x7 s2 code 21", true, true, 7, 2, 2, 5, 1, true},
      {"16-bit 5x5 s1 code 26", true, true, 5, 1, 1, 6, 2, true},
      {"16-bit 5x5 s2 code 26", true, true, 5, 2, 2, 6, 2, true},
      {"16-bit 5x5 s2 code 31", true, true, 5, 2, 2, 7, 3, true},
      {"16-bit 5x5 s1 code 31: fallback", true, true, 5, 1, 1, 7, 3, false},
      {"16-bit 5x5 s3: fallback", true, true, 5, 3, 3, 6, 2, false},
      {"16-bit 7x7 s2 code 0: fallback", true, true, 7, 2, 2, 0, 0, false},
      {"16-bit 2x2 s2 code 0", true, true, 2, 2, 2, 0, 0, true},
      {"16-bit 2x2 s2 code 1: fallback", true, true, 2, 2, 2, 0, 1, false},
      {"16-bit 5x5 sh 1 sw 2 code 26: stride-2 kernel", true, true, 5, 1, 2, 6, 2, true, 2, true},
      {"16-bit 5x5 sh 2 sw 1 code 26: stride-1 kernel", true, true, 5, 2, 1, 6, 2, true, 1, true},
      {"16-bit 5x5 sh 2 sw 1 code 26, output of the (2, 1) extent: fallback", true, true, 5, 2, 1, 6, 2, false},
      {"16-bit 2x2 sh 1 sw 2 code 0", true, true, 2, 1, 2, 0, 0, true, 2, true},
      {"16-bit 2x2 sh 2 sw 1 code 0: fallback", true, true, 2, 2, 1, 0, 0, false},
  };
  for (Cell const& c : general16) run_cell<C16, C16>(c, seed++);
}

// The 3x3 ops from their signatures, the weights a constant of the "xdB" type.
TEST(DwConvOptGraph, TheThreeByThreeOpsThroughTheInterface) {
  OpRunner runner;
  std::mt19937 rng(0x3107);
  for (std::string tag : {"CB", "CH"}) {
    SCOPED_TRACE(tag);
    const bool eight = tag == "CB";
    const int64_t top = eight ? 255 : 65535;
    // With 35 channels the second group of 32 holds three, so channels past D lie in the same
    // blocks as real ones.
    const uint32_t H = 7, W = 9, D = 35, OH = 5, OW = 7;
    std::vector<uint32_t> x(size_t(H) * W * D);
    for (auto& v : x) v = uint32_t(rng() % (top + 1));
    std::vector<uint8_t> xb;
    for (uint32_t v : x) {
      xb.push_back(uint8_t(v));
      // The 16-bit elements are passed as bytes, low byte first; the comparison below reassembles
      // them the same way.
      if (!eight) xb.push_back(uint8_t(v >> 8));
    }
    // Weights (3, 4, 64, 1) in the layout's bytes.
    std::vector<int32_t> taps(9 * D);
    for (auto& t : taps) t = int32_t(rng() % 511) - 255;
    // Zeroed because pack_tap_bytes ORs into it: 3 rows, 4 bytes and 64 channels make 768 bytes.
    std::vector<uint8_t> wb(3 * 4 * 64, 0);
    pack_tap_bytes(wb.data(), taps, 3, D, 3, 4);
    const auto [tbl, bias, sws] = draw_scale_bias(rng, D, -3);
    // The operands after the output follow the signature: input, weights, stride, scale-bias
    // table, final shift. The shift of 2 given here must match the r passed to the model below.
    // The stride constant carries no bytes, just its dimensions.
    auto r = runner.run("DepthwiseConv3x3Layer_valid.opt@" + tag + "*2.xdB.t.fi*2",
                        {konst(tag, {1, H, W, D}, xb), konst("xdB", {3, 4, 64, 1}, wb), konst("s4", {1, 1, 1, 1}),
                         konst("fi", {1, 1, 1, 128}, bytes_of(tbl)), konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{2}))},
                        result(tag, {1, OH, OW, D}));
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    for (uint32_t oy = 0; oy < OH; ++oy)
      for (uint32_t ox = 0; ox < OW; ++ox)
        for (uint32_t d = 0; d < D; ++d) {
          int64_t acc = bias[d];
          for (uint32_t ky = 0; ky < 3; ++ky)
            for (uint32_t kx = 0; kx < 3; ++kx)
              acc += int64_t(taps[(ky * 3 + kx) * D + d]) * x[((oy + ky) * W + ox + kx) * D + d];
          // The sum fits 32 bits: at most 9 * 255 * 65535 = 150402825 plus a bias of up to 10000,
          // so no wrap is needed here.
          const int32_t want = model_requant_word(acc, sws[d], 2, top);
          const size_t i = (size_t(oy) * OW + ox) * D + d;
          const int32_t got = eight ? r.elements[i] : int32_t(r.elements[2 * i] | r.elements[2 * i + 1] << 8);
          ASSERT_EQ(got, want) << oy << " " << ox << " " << d;
        }
  }
}

// The 8-bit general op reads the 2x2 crouton that to_crouton2x2 makes: both
// from their signatures in one graph, a 5x5 filter on its kernel.
TEST(DwConvOptGraph, TheGeneralEightBitOpAfterTheTwoByTwoConversion) {
  OpRunner runner;
  std::mt19937 rng(0x5107);
  // No padding is involved: OH = 9 - 5 + 1 and OW = 10 - 5 + 1. The 33rd channel sits alone in the
  // second group.
  const uint32_t H = 9, W = 10, D = 33, K = 5, OH = 5, OW = 6;
  std::vector<uint8_t> x(size_t(H) * W * D);
  for (auto& v : x) v = uint8_t(rng());
  std::vector<int32_t> taps(size_t(K) * K * D);
  for (auto& t : taps) t = int32_t(rng() % 511) - 255;
  // Weights (5, 8, 64, 1): groups g = 0, 1 of three taps, column 2 in group 0.
  std::vector<uint8_t> wb(size_t(K) * 8 * 64, 0);
  pack_tap_bytes(wb.data(), taps, K, D, K, 8);
  const auto [tbl, bias, sws] = draw_scale_bias(rng, D, -4);
  const std::vector<OpTensor> inputs =
      as_constants({konst("CB", {1, H, W, D}, x), nf(0), konst("xdB", {K, 8, 64, 1}, wb), konst("s4", {1, 1, 1, 1}),
                    konst("fi", {1, 1, 1, 128}, bytes_of(tbl)), konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{1}))});
  // Plain numbers index the inputs list and output_of(0) is the converted tensor. Adding or moving
  // an input means renumbering both lists; index 1 is the extra operand that the conversion takes
  // and the convolution does not.
  std::vector<ChainOp> ops = {
      {"DepthwiseConvLayer.opt.to_crouton2x2@C#B.CB.t", {0, 1}, result("C#B", {1, H, W, D})},
      {"DepthwiseConvLayer_valid.opt@CB.C#B.xdB.t.fi*2", {output_of(0), 2, 3, 4, 5}, result("CB", {1, OH, OW, D})},
  };
  auto r = runner.run_chain(inputs, ops);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  for (uint32_t oy = 0; oy < OH; ++oy)
    for (uint32_t ox = 0; ox < OW; ++ox)
      for (uint32_t d = 0; d < D; ++d) {
        int64_t acc = bias[d];
        for (uint32_t ky = 0; ky < K; ++ky)
          for (uint32_t kx = 0; kx < K; ++kx)
            acc += int64_t(taps[(ky * K + kx) * D + d]) * x[((oy + ky) * W + ox + kx) * D + d];
        // The 1 is the final shift given as the last input above; the two must change together.
        const int32_t want = model_requant_word(acc, sws[d], 1, 255);
        ASSERT_EQ(int32_t(r.elements[(size_t(oy) * OW + ox) * D + d]), want) << oy << " " << ox << " " << d;
      }
}

// Calls the reference function directly with zeroed weights and table, since just the message
// matters. The message holds the function's full signature and template arguments, so renaming a
// parameter or tensor type changes the expected text. Its weights=3x3x32x1 shows the filter size
// passed as the last two arguments, while the tensor's second dimension is 4.
TEST(DwConvOptFallback, TheWarningNamesTheInstance) {
  using C8 = QUint8CroutonTensor_TCM;
  Tensors ts;
  auto& in = ts.make<C8>({1, 4, 4, 32});
  auto& out = ts.make<C8>({1, 2, 2, 32});
  auto& wt = ts.make<DwUWeightsTensor>({3, 4, 32, 1});
  std::memset(wt.raw_data(), 0, wt.total_storage_bytes());
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 64});
  std::memset(table.raw_data(), 0, table.total_storage_bytes());
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  at(shift, 0, 0, 0, 0) = 0;
  auto& stride = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  zp_test::LogCapture log(1);
  ASSERT_EQ((dwconv_layer_quant_refSarn(out, in, wt, stride, table, shift, 3, 3)), 0);
  EXPECT_TRUE(log.contains(
      "dwconv_opt:170:WARNING:DepthwiseConvLayer execute using reference code ... dims=1x4x4x32 weights=3x3x32x1 "
      "(int dwconv_layer_quant_refSarn(TTypeOut &, const TTypeIn &, const dwUWeightsTensor &, const Tensor &, const "
      "Int32Tensor &, const Int32Tensor &, size_t, size_t) [TTypeOut = ConcreteTensor<Tdefs::QUint8Crouton_TCM>, "
      "TTypeIn = ConcreteTensor<Tdefs::QUint8Crouton_TCM>])\n"));
}

TEST(DwConvOptRefusals, ShortOperandsAndInputsSmallerThanTheFilter) {
  using C8 = QUint8CroutonTensor_TCM;
  Tensors ts;
  auto& in = ts.make<C8>({1, 8, 8, 40});
  auto& small_in = ts.make<C8>({1, 2, 8, 32});  // two rows under a 3x3 filter: no output rows
  auto& out = ts.make<C8>({1, 6, 6, 40});
  auto& out_short = ts.make<C8>({1, 5, 6, 40});
  auto& wt = ts.make<DwUWeightsTensor>({3, 4, 64, 1});
  auto& wt_narrow = ts.make<DwUWeightsTensor>({3, 4, 32, 1});  // 32 channels of 40
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 128});
  auto& table_short = ts.make<Int32Tensor>({1, 1, 1, 64});
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& stride = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The outputs are left out of this list on purpose: blocks_untouched needs them as they were
  // made.
  for (Tensor* t : std::vector<Tensor*>{&wt, &wt_narrow, &table, &table_short, &shift})
    std::memset(t->raw_data(), 0, t->total_storage_bytes());
  zp_test::LogCapture log(0);
  // Each refused call spoils a single operand: an output of 5 rows for 6, weights for 32 channels
  // of 40, a table with 64 words where 40 channels need 128. Status 255 stands for the refusal.
  EXPECT_EQ(dwconv3x3_layer_quant(out_short, in, wt, stride, table, shift), 255);
  EXPECT_EQ(dwconv3x3_layer_quant(out, in, wt_narrow, stride, table, shift), 255);
  EXPECT_EQ(dwconv3x3_layer_quant(out, in, wt, stride, table_short, shift), 255);
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_TRUE(blocks_untouched(out_short));
  auto& out0 = ts.make<C8>({1, 1, 6, 32});
  // An empty result is success, not a refusal, even though out0 has a row to spare. Two input rows
  // under a filter of three must not wrap into a huge unsigned row count.
  EXPECT_EQ(dwconv3x3_layer_quant(out0, small_in, wt, stride, table, shift), 0);  // no rows: nothing written
  EXPECT_TRUE(blocks_untouched(out0));
  // The same operands unspoiled are accepted, which shows that the refusals above came from the
  // one changed operand. It has to stay after the untouched checks because it writes to out.
  EXPECT_EQ(dwconv3x3_layer_quant(out, in, wt, stride, table, shift), 0);
}

}  // namespace
}  // namespace dwconv_opt_test
}  // namespace ops_int_test
