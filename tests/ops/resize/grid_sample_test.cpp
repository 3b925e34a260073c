// Grid sampling: the derived signatures, the coordinate mapping's cases, the
// float reference against an exact float model through the interface, the
// fixed-point bilinear body bit-exact against a model of its steps (and near
// the reference) with generated coefficient tables, its stores and reads
// bounded by guard bytes, the early exit, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/resize/grid_sample.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/resize/grid_sample_tables.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace grid_sample_test {
namespace {

namespace gs = trisk::grid_sample;

// Checks the grid sampling ops by running them through OpRunner with a signature string, or by
// direct calls over test-owned tensors, and comparing the output codes with expectations built
// here. Float expectations come from model_map and model_ref, which repeat the arithmetic in a
// fixed operation order. For the fixed-point forms, scene makes image and grid codes, coef_table
// turns the grid's quantization into words, and Fixed replays the integer steps for a single point
// and channel. The op and Fixed must be given the same words and codes. Early-exit tests take the
// model's output and overwrite dead points with the image's zero offset before comparing.
OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor ff1(float f) { return tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{f})); }

// Copies rather than casts, so the byte buffer's alignment and type don't matter. The division
// drops bytes short of a whole T: 10 bytes read as float give 2 values. An empty buffer skips the
// memcpy, whose pointers could then be null.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Collects what the op file registers into a map from signature to size code and compares it whole
// with a hand-written map, so a missing signature, an extra one or a wrong code all fail. A new
// form therefore needs its entry in want.
TEST(GridSampleSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // Records of other op files are passed over; the path string is built from its stored length.
    if (std::string(rec->short_path, rec->short_path_len) != "resize/grid_sample.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // Just the low byte of the code is compared, so higher bits may differ without failing here.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The registered name has to be the signature's part before '@' with "q::" in front:
      // "GridSample.nearest@fH*3.t.fi*3" needs "q::GridSample.nearest".
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  // 0x2 | n << 4: the reference has 5 inputs and one output, the fixed-point forms 7 and one.
  std::map<std::string, uint32_t> want = {{"GridSample@t*4.fi*2", 0x82}};
  // A signature lists the output first, then the inputs, with *n repeating a tag. The count in the
  // upper digit is 1 + inputs + 2 x outputs: seven inputs and one output give 1 + 7 + 2 = 10,
  // hence 0xA2.
  for (std::string name : {"GridSample", "GridSample.early_exit"}) {
    for (std::string t : {"fH", "FH", "fB", "FB"}) want[name + "@" + t + "*3.t.fi*4"] = 0xA2;
    want[name + "@FH.fH.FH.t.fi*4"] = 0xA2;
  }
  for (std::string name : {"GridSample.shortD", "GridSample.shortD.early_exit", "GridSample.d16to32", "GridSample.d32",
                           "GridSample.d16to32.early_exit", "GridSample.d32.early_exit"})
    for (std::string t : {"fH", "FH", "fB", "FB"}) want[name + "@" + t + "*3.t.fi*4"] = 0xA2;
  want["GridSample.bilinear.i32@fi*2.fH.t.fi*4"] = 0xA2;
  // These four tags cover the mixes of output and input in one tag with the grid in the same or
  // the other: "fB*2.FB" is output and image in fB, grid in FB.
  for (std::string name : {"GridSample.bilinear.u8.d32to64", "GridSample.u8.d64"})
    for (std::string t : {"fB*3", "FB*3", "fB*2.FB", "FB*2.fB"}) want[name + "@" + t + ".t.fi*4"] = 0xA2;
  // The nearest forms read no mode: 6 inputs.
  for (std::string name : {"GridSample.nearest", "GridSample.nearest.shortD"})
    for (std::string t : {"fH", "FH", "fB", "FB"}) want[name + "@" + t + "*3.t.fi*3"] = 0x92;
  for (std::string t : {"fi*2.fH", "Fi*2.FH", "fi*2.fB", "Fi*2.FB"}) want["GridSample.nearest.i32@" + t + ".t.fi*3"] = 0x92;
  want["GridSample.crouton.u8.u16@FB.CB.FH.t.fi*4"] = 0xA2;
  want["GridSample.nearest.crouton@FB.CB.FB.t.fi*4"] = 0xA2;
  want["GridSample.nearest.crouton@FH.CH.FH.t.fi*4"] = 0xA2;
  want["GridSample.nearest.crouton.i32@fi.ci.fB.t.fi*4"] = 0xA2;
  want["GridSample.nearest.crouton.i32@fi.ci.fH.t.fi*4"] = 0xA2;
  // Two inputs, the image and the index table, and one output: 1 + 2 + 2 = 5, hence 0x52.
  want["GridSample.nearest.static.opt@FB*2.fi"] = 0x52;
  want["GridSample.nearest.static.opt@FB*2.Fi"] = 0x52;
  want["GridSample5D.reduced@t*4.fi*2"] = 0x82;
  want["GridSample5D.reduced@fB*3.t.fi*2"] = 0x82;
  want["GridSample5D.reduced.d1@FH*3.t.fi*4"] = 0xA2;
  want["GridSample5D.reduced.u16@fH*3.t.fi*4"] = 0xA2;
  want["GridSample5D.reduced.u16.tcm@FH*3.t.fi*4"] = 0xA2;
  // Two outputs (the working tensor the second): 1 + 7 + 2 x 2.
  for (std::string name : {"GridSample_double_buffer.shortD", "GridSample_double_buffer.shortD.early_exit",
                           "GridSample_Scratch.shortD", "GridSample_Scratch.shortD.early_exit"})
    for (std::string t : {"fB", "FB", "fH", "FH"}) want[name + "@" + t + "*4.t.fi*4"] = 0xC2;
  // The working tensor the second output: 1 + 4 + 2 x 2.
  want["fused_deform_attn@FB*5.fi"] = 0x92;
  want["fused_deform_attn@FB*4.FH.fi"] = 0x92;
  EXPECT_EQ(got, want);
}

// ---- the coordinate mapping ----

// The grid value whose unnormalised position (align-corners off) is p.
float g_of(float p, unsigned s) { return (2.0f * p + 1.0f) / float(s) - 1.0f; }

// Each case holds a grid value, the axis size, the align-corners flag, the padding mode and the
// expected position. Positions awkward to write as grid values go through g_of, which inverts p =
// ((g + 1) * S - 1) / 2: for S = 4, p = 4.6 it gives 10.2 / 4 - 1 = 1.55.
TEST(GridSampleMapping, TheStatedCases) {
  struct Case {
    float g;
    unsigned s;
    bool align;
    int32_t pad;
    float want;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {g_of(-1.2f, 4), 4, false, 2, 0.2f},   // reflection: a = 0.7, flips 0
      {g_of(4.6f, 4), 4, false, 2, 2.4f},    // a = 5.1, extra 1.1, flips 1
      {-1.0f, 4, false, 0, -0.5f},           // zeros: the outer edge
      {-1.0f, 4, false, 1, 0.0f},            // border clamps
      {3.0f, 4, false, 1, 3.0f},             // far right, border
      {-7.5f, 4, false, 7, -13.5f},          // any other mode is zeros
      {0.3f, 1, true, 0, 0.0f},              // align on, W = 1: everything maps to 0
      {0.3f, 1, true, 2, 0.0f},              // and the zero-extent rule
      {-1.0f, 5, true, 0, 0.0f},             // align on: -1 is pixel 0's centre
      {1.0f, 5, true, 0, 4.0f},              // +1 the last one's
      {1.5f, 5, true, 2, 3.0f},              // reflection, align on: 5 -> 3
      {-1.5f, 5, true, 2, 1.0f},             // -1 -> 1
      {9.0f, 5, true, 2, 4.0f},              // p = 20: five spans, odd: 4 - 0
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    // The tolerance absorbs float rounding in g_of and in the modulo; 2.4, for example, has no
    // exact float. The streamed index tells which case failed.
    EXPECT_NEAR(gs::map_coord(c.g, c.s, c.align, c.pad), c.want, 2e-6f) << i;
  }
  // Reflection off: p = -0.25 gives a = 0.25, extra 0.25, result -0.25, then clamped to 0.
  EXPECT_EQ(gs::map_coord(g_of(-0.25f, 8), 8, false, 2), 0.0f);
  // NaN stays NaN in zeros padding; a NaN align-corners operand is "on" (below).
  EXPECT_TRUE(std::isnan(gs::map_coord(nan, 4, false, 0)));
}

// ---- the float reference through the interface ----

// The reference's steps in float32, written from their statement.
float model_map(float g, unsigned S_, bool ac, int32_t pad) {
  const float S = float(S_);
  // Align on takes -1..1 to 0..S-1, align off to -0.5..S-0.5: with S = 4, g = -1 gives 0 or -0.5.
  // The fused multiply-add rounds once; a separate multiply and add could differ in the last bit,
  // and the reference test compares for equality.
  float p = ac ? ((g + 1.0f) * 0.5f) * (S - 1.0f) : std::fmaf(g + 1.0f, S, -1.0f) * 0.5f;
  // fmax returns the operand that is a number, so a NaN position leaves the clamp as 0. Zeros
  // padding skips the clamp and keeps the NaN.
  auto clamp = [&](float v) { return float(std::fmin(double(S) - 1.0, std::fmax(double(v), 0.0))); };
  if (pad == 1) return clamp(p);
  // Every mode but 1 and 2 returns the raw position; the taps outside the image then read 0 in
  // model_ref.
  if (pad != 2) return p;
  if (ac) {
    // With S = 1 the span is 0, and the modulo and division below would give NaN or infinity, so
    // this case has to leave first.
    if (2.0f * (S - 1.0f) == 0.0f) return clamp(0.0f);
    // Mirrors sit on the centres of the first and last pixel. fabs folds the negative side over,
    // and an odd number of whole spans runs backwards: S = 5, p = -6 gives a = 6, extra 2, flips
    // 1, so 4 - 2 = 2.
    const float span = S - 1.0f, a = std::fabs(p), extra = std::fmod(a, span);
    const int flips = int(std::floor(a / span));
    p = flips % 2 ? span - extra : extra;
  } else {
    // Mirrors sit on the outer pixel edges, -0.5 and S - 0.5, hence the half-pixel shift before
    // and after. For S = 4, p = 3.8: a = 4.3, extra 0.3, flips 1, so 3.7 - 0.5 = 3.2. The result
    // can still lie up to half a pixel outside, which the final clamp removes.
    const float a = std::fabs(p + 0.5f), extra = std::fmod(a, S);
    const int flips = int(std::floor(a / S));
    p = (flips % 2 ? S - extra : extra) - 0.5f;
  }
  return clamp(p);
}

// Walks the grid points batch by batch and appends D values per point, so the result is laid out
// like the op's output, channels last. A grid point is a pair with x first: x is mapped against W
// and y against H.
std::vector<float> model_ref(std::vector<float> const& in, std::vector<uint32_t> const& di, std::vector<float> const& grid,
                             std::vector<uint32_t> const& dg, bool ac, int32_t mode, int32_t pad) {
  const uint32_t H = di[1], W = di[2], D = di[3];
  std::vector<float> out;
  // A tap outside the image reads 0 on its own, without affecting the others, so a point at px =
  // -0.5 on a valid row gets half of pixel 0.
  auto v = [&](uint32_t n, int y, int x, uint32_t c) {
    if (y < 0 || x < 0 || y >= int(H) || x >= int(W)) return 0.0f;
    return in[((n * H + y) * W + x) * D + c];
  };
  for (uint32_t n = 0; n < dg[0]; ++n)
    for (uint32_t k = 0; k < dg[1] * dg[2]; ++k) {
      const float px = model_map(grid[(n * dg[1] * dg[2] + k) * 2], W, ac, pad);
      const float py = model_map(grid[(n * dg[1] * dg[2] + k) * 2 + 1], H, ac, pad);
      for (uint32_t c = 0; c < D; ++c) {
        if (mode != 0) {
          // Any non-zero mode is nearest. rint under the default rounding mode sends halves to the
          // even neighbour: 2.5 to 2, 3.5 to 4.
          out.push_back(v(n, int(std::rint(py)), int(std::rint(px)), c));
          continue;
        }
        const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
        const float x1 = float(x0 + 1), y1 = float(y0 + 1);
        // The low side's weight is the next integer minus the position, not one minus a fraction.
        // Keep this form and the order of the sum below: float addition isn't associative, and the
        // test asks for equal values, not near ones.
        const float nw = (y1 - py) * (x1 - px), ne = (px - float(x0)) * (y1 - py);
        const float sw = (py - float(y0)) * (x1 - px), se = (py - float(y0)) * (px - float(x0));
        out.push_back(ne * v(n, y0, x0 + 1, c) + nw * v(n, y0, x0, c) + sw * v(n, y0 + 1, x0, c) +
                      se * v(n, y0 + 1, x0 + 1, c));
      }
    }
  return out;
}

// Sweeps align-corners, mode and padding over random input. Image values are multiples of 1/16
// within 62.5 either way, and grid values reach 1.4 either way, so taps fall inside, across the
// border and outside.
TEST(GridSampleReference, EqualsAnExactFloatModel) {
  OpRunner runner;
  const std::vector<uint32_t> di = {2, 5, 7, 3}, dg = {2, 4, 6, 2};
  std::mt19937 rng(88);
  std::vector<float> in(2 * 5 * 7 * 3), grid(2 * 4 * 6 * 2);
  for (auto& f : in) f = float(int(rng() % 2001) - 1000) / 16.0f;
  for (auto& f : grid) f = float(int(rng() % 2801) - 1400) / 1000.0f;
  // Sets the x of point 0 and the y of point 1 far outside, which takes reflection through many
  // spans. With align off and W = 7, g = 40 maps to 143; a = 143.5 is 20 spans and 3.5, an even
  // count, so the position is 3.
  grid[0] = 40.0f;  // far out
  grid[3] = -25.0f;
  const float nan = std::nanf("");
  // The NaN operand counts as align on in the model too, since NaN != 0 is true. Mode 3 has to act
  // as nearest and padding 5 as zeros.
  for (float align : {0.0f, 1.0f, nan})
    for (int32_t mode : {0, 1, 3})
      for (int32_t pad : {0, 1, 2, 5}) {
        auto r = runner.run("GridSample@t*4.fi*2",
                            {tensor("ff", di, bytes_of(in)), tensor("ff", dg, bytes_of(grid)), ff1(align), fi({mode}),
                             fi({pad})},
                            out_of("ff", {2, 4, 6, 3}));
        ASSERT_EQ(r.load, 0);
        ASSERT_EQ(r.status, 0);
        const auto want = model_ref(in, di, grid, dg, align != 0.0f, mode, pad);
        const auto got = as<float>(r.elements);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << "align " << align << " mode " << mode << " pad " << pad << " at " << i;
      }
}

TEST(GridSampleReference, NearestHalvesEvenAndFarPointsTakeTheZeroOffset) {
  OpRunner runner;
  // One row of 8 pixels, values 10 * (x + 1); positions 2.5, 3.5, 0.5, 1.5, -0.5, -0.6 along x.
  std::vector<float> in(8);
  for (int x = 0; x < 8; ++x) in[x] = float(10 * (x + 1));
  const std::vector<float> px = {2.5f, 3.5f, 0.5f, 1.5f, -0.5f, -0.6f};
  std::vector<float> grid;
  // The y value 0 on a one-row image maps to (1 * 1 - 1) / 2 = 0, the row itself, so x alone
  // decides the result.
  for (float p : px) grid.insert(grid.end(), {g_of(p, 8), 0.0f});
  auto r = runner.run("GridSample@t*4.fi*2",
                      {tensor("ff", {1, 1, 8, 1}, bytes_of(in)), tensor("ff", {1, 1, 6, 2}, bytes_of(grid)), ff1(0.0f),
                       fi({1}), fi({0})},
                      out_of("ff", {1, 1, 6, 1}));
  ASSERT_EQ(r.status, 0);
  // Position -0.5 rounds to the even 0 and still reads pixel 0, value 10; -0.6 rounds to -1,
  // outside, and reads 0.
  EXPECT_EQ(as<float>(r.elements), (std::vector<float>{30, 50, 10, 30, 10, 0}));
  // Quantized output: a point far outside under zeros padding gets the code of 0.0.
  std::vector<float> g2 = {9.0f, 9.0f, -1.0f, -1.0f, 0.0f, 0.0f};
  // With align on and a 2 x 2 image, grid 9 maps to 5, outside; -1 maps to pixel 0, code 110; 0
  // maps to 0.5 on both axes. Bilinear gives the mean of the four codes there, 125, while nearest
  // rounds both halves to 0 and reads 110.
  for (int32_t mode : {0, 1}) {
    auto q = runner.run("GridSample@t*4.fi*2",
                        {tensor("fB", {1, 2, 2, 1}, {110, 120, 130, 140}, 100, 0.5f),
                         tensor("ff", {1, 1, 3, 2}, bytes_of(g2)), ff1(1.0f), fi({mode}), fi({0})},
                        out_of("fB", {1, 1, 3, 1}, 100, 0.5f));
    ASSERT_EQ(q.status, 0);
    EXPECT_EQ(q.elements, (std::vector<uint8_t>{100, 110, mode ? uint8_t(110) : uint8_t(125)})) << mode;
  }
}

// ---- the fixed-point body ----

// Coefficient tables of two axes (the third axis's words 0), the
// gather-control vectors and the code layout, from the shared test tables.
std::vector<int32_t> coef_table(unsigned bits, int32_t zp, float step, unsigned W, unsigned H, bool ac, int32_t pad) {
  // The 0 is Z, as these forms have two axes. H goes before W in this call, the reverse of this
  // function's own parameters.
  return grid_tables::coef_words(bits, zp, step, 0, H, W, ac, pad);
}
using grid_tables::code_bytes;
using grid_tables::codes_of;
using grid_tables::gather_ctl;

// Clamps a 64-bit intermediate to the int32 range; sums in the model are formed in 64 bits and
// saturated here instead of wrapping.
int64_t s32(int64_t v) { return std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX); }

// The fixed-point steps, one point at a time.
struct Fixed {
  unsigned bits;
  std::vector<uint32_t> in;  // codes, [B, H, W, D]
  uint32_t H, W, D;
  std::vector<uint32_t> grid;  // codes, [B, Ho, Wo, 2]
  // The coefficient words. Words 0-3 are enough for most padding modes; pad 2 also reads words 8,
  // 9, 11-13, 15 and 16, so the vector must then hold at least 17.
  std::vector<int32_t> w;
  int32_t pad;
  // The code a tap outside the image returns, which for a quantized image is its zero offset.
  uint32_t zo;
  int kind = 0;        // 0 bilinear, 1 nearest, 2 the 32-bit integer blend
  unsigned gbits = 0;  // the grid's code width, when not `bits`
  // Returns one output code. The grid codes become Q16.16 positions, padding adjusts these, each
  // is split into a pixel index and a 16-bit fraction, and kind picks rounding or one of the
  // blends. The order of shifts, roundings and saturations is part of the expected result, so
  // simplifying the algebra can change codes.
  uint32_t sample(uint32_t b, uint32_t qx, uint32_t qy, uint32_t c) const {
    // Codes are centred on half the range, not on the zero offset; the intercept word already
    // contains the difference between the two. The width is the grid's own when gbits is set, as
    // with a 32-bit image.
    const int32_t centre = (gbits ? gbits : bits) == 16 ? 32768 : 128;
    // The slope is in Q31 pixels per code, so doubling the product and shifting by 16 with
    // rounding leaves Q16.16. Slope 2^23 is 1/256 pixel per code: g = 640 gives 163840, which is
    // 2.5 x 65536. Both the shifted product and the sum with the intercept saturate.
    auto pos = [&](int32_t g, int32_t sl, int32_t ic) { return s32(s32((int64_t(sl) * g * 2 + 32768) >> 16) + ic); };
    // Reflection on a position counted in spans. The distance from base splits into whole spans
    // and a fraction, and span8, eight times the span, turns the fraction into pixels after the
    // shift by 3. For S = 4, align off, p = 4.6 lies at 3.275 spans: one span past base 2,
    // fraction 18022, extra 72088, and high 229376 - 72088 = 157288, about 2.4 pixels.
    auto fold = [&](int64_t x, int32_t base, int32_t span8, int32_t high) {
      const uint32_t d = uint32_t(std::llabs(x - base));
      const int32_t extra = int32_t(uint32_t(d & 0xFFFF) * uint32_t(span8)) >> 3;
      // An odd span count runs down from high, an even one up from low. Word 11 is the low bound
      // for both axes, whereas base, span8 and high have a word per axis.
      return (d >> 16) & 1 ? s32(int64_t(high) - extra) : s32(int64_t(w[11]) + extra);
    };
    int64_t x = pos(int32_t(qx) - centre, w[0], w[1]), y = pos(int32_t(qy) - centre, w[2], w[3]);
    // Under reflection pos returns spans, not pixels, so the fold must come before the split into
    // index and fraction.
    if (pad == 2) x = fold(x, w[8], w[12], w[15]), y = fold(y, w[9], w[13], w[16]);
    // The arithmetic shift rounds down for negative positions as well: -0.5 is -32768, which gives
    // index -1 and fraction 32768.
    int32_t ix = int32_t(x) >> 16, iy = int32_t(y) >> 16;
    uint32_t fx = uint32_t(x) & 0xFFFF, fy = uint32_t(y) & 0xFFFF;
    if (pad == 1 || pad == 2) {
      // Clamps the index and clears the fraction when the index moved or is the last one. The tap
      // at index + 1 then has weight 0, so the zero offset beyond the edge isn't blended in, and
      // nearest can't round past the edge. With S = 4, position 3.25 becomes index 3 with fraction
      // 0.
      auto cl = [](int32_t& i, uint32_t& f, uint32_t S) {
        const int32_t j = std::max<int32_t>(std::min<int32_t>(i, int32_t(S) - 1), 0);
        if (j != i || j == int32_t(S) - 1) f = 0;
        i = j;
      };
      cl(ix, fx, W);
      cl(iy, fy, H);
    }
    // Both coordinates are checked for this tap alone, so a point on the border mixes real pixels
    // with the zero offset. The 64-bit return type leaves room for the weighted products below.
    auto tap = [&](int32_t r, int32_t col) -> uint64_t {
      if (r < 0 || col < 0 || r >= int32_t(H) || col >= int32_t(W)) return zo;
      return in[((uint64_t(b) * H + r) * W + col) * D + c];
    };
    if (kind == 1) {
      // Rounds to the nearest index with halves to even: index 3 and fraction 32768 give 4, index
      // 2 gives 2, and -0.5 (index -1) gives 0. The increment stops at 32767, the top of a Q16.16
      // integer part.
      auto rnd = [](int32_t i, uint32_t f) { return f < 32768 || (f == 32768 && i % 2 == 0) ? i : std::min(i + 1, 32767); };
      return uint32_t(tap(rnd(iy, fy), rnd(ix, fx)));
    }
    if (kind == 2) {
      // Codes are stored unsigned; here they are read back as signed 32-bit values, the zero
      // offset included.
      auto v = [&](int32_t r, int32_t col) { return int64_t(int32_t(uint32_t(tap(r, col)))); };
      // The arithmetic shift rounds down, so a negative product moves away from zero: -1000 x
      // 65535 >> 16 is -1000, where +1000 gives 999.
      auto p = [](int64_t x, uint32_t w) { return (x * int64_t(w)) >> 16; };
      // A full weight would be 65536, which doesn't fit 16 bits, so it is held at 65535.
      const uint32_t w0x = std::min(65536u - fx, 65535u), w0y = std::min(65536u - fy, 65535u);
      // Each product is shifted before the sum, and each shift drops its own fraction, so adding
      // first would give other results. Taps 7 and 8 at half weight give 3 + 4 = 7, not 7.5.
      const int64_t top = s32(p(v(iy, ix), w0x) + p(v(iy, ix + 1), fx));
      const int64_t bot = s32(p(v(iy + 1, ix), w0x) + p(v(iy + 1, ix + 1), fx));
      return uint32_t(int32_t(s32(p(top, w0y) + p(bot, fy))));
    }
    const uint64_t nw = tap(iy, ix), ne = tap(iy, ix + 1), sw = tap(iy + 1, ix), se = tap(iy + 1, ix + 1);
    const uint64_t wy = std::min(65536u - fy, 65535u);
    // Blends along x, then y, with rounding and a cap at 65535 after each. As the full weight is
    // 65535, a code above 32768 loses one per blend even at fraction 0, while codes up to 32768
    // come through unchanged.
    if (bits == 16) {
      const uint64_t w0 = std::min(65536u - fx, 65535u);
      const uint64_t top = std::min<uint64_t>((nw * w0 + ne * fx + 32768) >> 16, 65535);
      const uint64_t bot = std::min<uint64_t>((sw * w0 + se * fx + 32768) >> 16, 65535);
      return uint32_t(std::min<uint64_t>((top * wy + bot * fy + 32768) >> 16, 65535));
    }
    // The 8-bit form keeps the top eight bits of the x fraction and has a true full weight of 256.
    // The rows stay scaled by 256 through the y blend and are rounded to codes at the end: code
    // 200 gives 51200, then 51199, then (51199 + 128) >> 8 = 200.
    const uint64_t f8 = fx >> 8;
    const uint64_t top = f8 ? nw * (256 - f8) + ne * f8 : nw * 256, bot = f8 ? sw * (256 - f8) + se * f8 : sw * 256;
    const uint64_t t = std::min<uint64_t>((top * wy + bot * fy + 32768) >> 16, 65535);
    return uint32_t(std::min<uint64_t>((t + 128) >> 8, 255));
  }
  // Points are the grid's rows and columns flattened, and the output follows batch, point,
  // channel, the order of the op's stored codes.
  std::vector<uint32_t> run(uint32_t B, uint32_t points) const {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t k = 0; k < points; ++k)
        for (uint32_t c = 0; c < D; ++c)
          out.push_back(sample(b, grid[(b * points + k) * 2], grid[(b * points + k) * 2 + 1], c));
    return out;
  }
};

// Quantized test data with the parameters both sides need. The g pair is the grid's zero offset
// and step, the i pair the image's, which the output shares. bits is the code width of both
// vectors, and their lengths have to match di and dg.
struct Scene {
  unsigned bits;
  std::vector<uint32_t> di, dg;
  int32_t gzp;
  float gstep;
  int32_t izp;
  float istep;
  std::vector<uint32_t> in, grid;
};

// A smooth image (so that the float reference is a fair yardstick) and grid
// codes spread over [-1.2, 1.2] plus a few far points.
Scene scene(unsigned bits, std::vector<uint32_t> di, uint32_t Ho, uint32_t Wo, uint32_t seed) {
  Scene s{bits, di, {di[0], Ho, Wo, 2}, 0, 0, 0, 0, {}, {}};
  const uint32_t top = bits == 16 ? 65535 : 255;
  // The grid's zero offset is away from the centre code (32700 against 32768, 126 against 128), so
  // the intercept's k * (c - zp) term isn't zero and an error in it would show.
  s.gzp = bits == 16 ? 32700 : 126;
  s.gstep = bits == 16 ? 1.0f / 24000 : 1.0f / 96;
  s.izp = bits == 16 ? 30000 : 100;
  s.istep = bits == 16 ? 0.001f : 0.1f;
  std::mt19937 rng(seed);
  for (uint32_t b = 0; b < di[0]; ++b)
    for (uint32_t h = 0; h < di[1]; ++h)
      for (uint32_t w = 0; w < di[2]; ++w)
        for (uint32_t c = 0; c < di[3]; ++c) {
          // The sine keeps values within 0.1 to 0.9 of the code range, clear of both ends, and
          // changes with batch, row, column and channel, so mixing up any of these alters the
          // codes.
          const double v = 0.5 + 0.4 * std::sin(0.7 * h + 0.5 * w + 0.3 * c + b);
          s.in.push_back(uint32_t(std::lround(v * top)));
        }
  const double lo = -1.2, hi = 1.2;
  for (uint32_t i = 0; i < di[0] * Ho * Wo * 2; ++i) {
    double g = lo + (hi - lo) * double(rng() % 10001) / 10000.0;
    // Replaces single coordinates, about one in 23, so a point may be far out on one axis alone.
    // Draws come in a fixed order from the seed; an added or removed draw changes the codes after
    // it.
    if (rng() % 23 == 0) g = (rng() & 1) ? 3.5 : -3.5;
    // Codes are clamped to the type's range, so a far value ends on the first or last code. In 16
    // bits, -3.5 becomes code 0, which stands for -32700 / 24000, about -1.36.
    s.grid.push_back(uint32_t(std::min<long>(std::max<long>(std::lround(g / s.gstep) + s.gzp, 0), top)));
  }
  return s;
}

// A fixed-point form through the interface with a generated coefficient table.
OpRunner::Result run_fixed(OpRunner& runner, std::string const& sig, std::string const& tin, std::string const& tout,
                           Scene const& s, bool ac, int32_t pad, std::vector<int32_t> const& coef) {
  const std::string e = s.bits == 16 ? "H" : "B";
  std::vector<uint32_t> dout = {s.dg[0], s.dg[1], s.dg[2], s.di[3]};
  // Operands go in the order image, grid, align, mode (0, bilinear), padding, gather table,
  // coefficient words. tin is the image's tag, and tout serves both the grid and the output. The
  // output takes the image's zero offset and step.
  return runner.run(sig,
                    {tensor(tin, s.di, code_bytes(s.in, s.bits), s.izp, s.istep),
                     tensor(tout, s.dg, code_bytes(s.grid, s.bits), s.gzp, s.gstep), ff1(ac ? 1.0f : 0.0f), fi({0}),
                     fi({pad}), fi(gather_ctl(s.di[3], s.bits / 8)), fi(coef)},
                    out_of(tout, dout, s.izp, s.istep));
}

// Compares each form's codes with Fixed for equality, then with the float reference within a small
// margin. The first catches any change in the integer steps; the second catches words and model
// that agree with each other but sample the wrong place.
TEST(GridSampleFixed, EveryFormThroughTheInterfaceIsTheModelAndNearTheReference) {
  OpRunner runner;
  struct Form {
    std::string name, tin, tout;
  };
  std::vector<Form> forms;
  for (std::string name : {"GridSample", "GridSample.early_exit", "GridSample.shortD", "GridSample.shortD.early_exit"})
    for (std::string t : {"fH", "FH", "fB", "FB"}) forms.push_back({name, t, t});
  forms.push_back({"GridSample", "fH", "FH"});
  forms.push_back({"GridSample.early_exit", "fH", "FH"});
  unsigned seed = 1;
  for (auto const& f : forms) {
    const unsigned bits = f.tin.back() == 'H' ? 16 : 8;
    const std::string sig = f.tin == f.tout ? f.name + "@" + f.tin + "*3.t.fi*4"
                                            : f.name + "@" + f.tout + "." + f.tin + "." + f.tout + ".t.fi*4";
    for (bool ac : {false, true})
      for (int32_t pad : {0, 1, 2}) {
        // The 7 x 11 grid has 77 points per batch, so each batch runs as a full pass of 64 points
        // and a second of 13. Two batches also show that the pass count starts again at a batch.
        const Scene s = scene(bits, {2, 6, 9, 5}, 7, 11, seed++);
        const auto coef = coef_table(bits, s.gzp, s.gstep, 9, 6, ac, pad);
        auto r = run_fixed(runner, sig, f.tin, f.tout, s, ac, pad, coef);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        const Fixed m{bits, s.in, 6, 9, 5, s.grid, coef, pad, uint32_t(s.izp)};
        std::vector<uint32_t> want = m.run(2, 77);
        // The 8-bit early-exit forms are expected to match the plain model, so no points are
        // overwritten for them.
        const bool early = bits == 16 && f.name.find("early_exit") != std::string::npos;
        // The gathered shortD form tests groups of four points and skips whole passes only.
        const bool gathered = f.name.find("shortD") != std::string::npos && f.tin[0] == 'F';
        const auto lx = gs::live_range(s.gzp, s.gstep, 9, ac), ly = gs::live_range(s.gzp, s.gstep, 6, ac);
        // Expected result of the gathered early exit. A group of four is live if some x in it and
        // some y in it are in range, even from different points. One live group has the whole pass
        // computed, dead points included, so just passes with no live group are filled.
        if (early && gathered) {
          auto in_range = [](int32_t q, gs::LiveRange r) { return q >= r.lo && q <= r.hi; };
          for (uint32_t b = 0; b < 2; ++b)
            for (uint32_t p0 = 0; p0 < 77; p0 += 64) {
              // The second pass has 13 points, so its last group is a single point and the inner
              // loop must stop at n.
              const uint32_t n = std::min(64u, 77 - p0);
              bool computed = false;
              for (uint32_t g = 0; g < n; g += 4) {
                bool xin = false, yin = false;
                for (uint32_t k = g; k < std::min(n, g + 4); ++k) {
                  xin = xin || in_range(int32_t(s.grid[2 * (b * 77 + p0 + k)]), lx);
                  yin = yin || in_range(int32_t(s.grid[2 * (b * 77 + p0 + k) + 1]), ly);
                }
                computed = computed || (xin && yin);
              }
              if (!computed)
                for (uint32_t k = 0; k < n * 5; ++k) want[(b * 77 + p0) * 5 + k] = uint32_t(s.izp);
            }
        } else if (early) {
          // The other 16-bit early-exit forms decide point by point: one coordinate out of its
          // live range is enough for the zero offset in all channels, whatever the padding mode.
          for (uint32_t p = 0; p < 2 * 77; ++p) {
            const int32_t qx = int32_t(s.grid[2 * p]), qy = int32_t(s.grid[2 * p + 1]);
            if (qx < lx.lo || qx > lx.hi || qy < ly.lo || qy > ly.hi)
              for (uint32_t c = 0; c < 5; ++c) want[p * 5 + c] = uint32_t(s.izp);
          }
        }
        const auto got = codes_of(r.elements, bits);
        ASSERT_EQ(got, want) << sig << " align " << ac << " pad " << pad;
        // The float reference on the same quantized tensors.
        auto ref = runner.run("GridSample@t*4.fi*2",
                              {tensor("f" + f.tin.substr(1), s.di, code_bytes(s.in, bits), s.izp,
                                      s.istep),
                               tensor("f" + f.tin.substr(1), s.dg, code_bytes(s.grid, bits), s.gzp, s.gstep),
                               ff1(ac ? 1.0f : 0.0f), fi({0}), fi({pad})},
                              out_of("f" + f.tin.substr(1), {2, 7, 11, 5}, s.izp, s.istep));
        ASSERT_EQ(ref.status, 0);
        const auto fr = codes_of(ref.elements, bits);
        for (size_t i = 0; i < got.size(); ++i) {
          // The float reference has no early exit, so under border or reflection it returns an
          // image value where the op returned the zero offset. Such points were already checked
          // against the model above.
          if (early && got[i] == uint32_t(s.izp) && fr[i] != got[i]) continue;  // a point the early exit skips
          // Three codes are allowed for the rounding of the words, the fractions and the two
          // blends.
          ASSERT_LE(std::abs(int(got[i]) - int(fr[i])), 3) << sig << " align " << ac << " pad " << pad << " at " << i;
        }
      }
  }
}

TEST(GridSampleFixed, TheFullWeightIsOneLess) {
  OpRunner runner;
  // Words 0-3 all zero: every code maps to pixel (0, 0) with fraction 0.
  const std::vector<int32_t> coef(4, 0);
  struct Case {
    std::string tag;
    uint32_t v, want;
  };
  // Traced through two blends at full weight: 40000 becomes 39999 and then 39998; 32769 becomes
  // 32768 and stays there; 32768 doesn't move. The 8-bit code 200 is unchanged after its final
  // rounding.
  for (Case c : std::vector<Case>{{"fH", 40000, 39998}, {"fH", 32768, 32768}, {"fH", 32769, 32768}, {"fB", 200, 200}}) {
    const unsigned bits = c.tag == "fH" ? 16 : 8;
    auto r = runner.run("GridSample.shortD@" + c.tag + "*3.t.fi*4",
                        {tensor(c.tag, {1, 2, 2, 1}, code_bytes({c.v, c.v, c.v, c.v}, bits)),
                         tensor(c.tag, {1, 1, 1, 2}, code_bytes({5, 9}, bits)), ff1(0.0f), fi({0}), fi({0}), fi({0}),
                         fi(coef)},
                        out_of(c.tag, {1, 1, 1, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(codes_of(r.elements, bits), std::vector<uint32_t>{c.want}) << c.v;
  }
  // x = -0.5 on an exact row: NW and SW outside, halfway between the zero
  // offset and pixel 0 (less the one of the 65535 weight).
  const std::vector<int32_t> half = {0, -32768, 0, 0};
  auto r = runner.run("GridSample.shortD@fH*3.t.fi*4",
                      {tensor("fH", {1, 1, 2, 1}, code_bytes({50000, 7}, 16), 10000, 1.0f),
                       tensor("fH", {1, 1, 1, 2}, code_bytes({0, 0}, 16)), ff1(0.0f), fi({0}), fi({0}), fi({0}),
                       fi(half)},
                      out_of("fH", {1, 1, 1, 1}, 10000, 1.0f));
  ASSERT_EQ(r.status, 0);
  // The bottom row lies outside (H = 1): all zero-offset taps, weight fy = 0.
  const uint64_t top = (10000ull * 32768 + 50000ull * 32768 + 32768) >> 16;
  // The top row is 30000, halfway between 10000 and 50000, and bot is 10000. The y blend leaves
  // 30000, because 30000 x 65535 + 32768 shifted by 16 is still 30000.
  const uint64_t bot = (10000ull * 32768 + 10000ull * 32768 + 32768) >> 16;
  EXPECT_EQ(codes_of(r.elements, 16), std::vector<uint32_t>{uint32_t((top * 65535 + bot * 0 + 32768) >> 16)});
}

// Direct calls over test-owned storage with guard bytes after the output and the input.
template <class T, bool Early>
struct Direct {
  // Holds the tensors that the pointers below refer to, so those are valid just as long as this
  // object's ts.
  Tensors ts;
  T *out, *in, *grid;
  Tensor* align;
  Int32Tensor *mode, *pad, *ctl, *coef;
  // Builds all operands from the scene and copies the codes in, so later changes to the scene
  // don't reach an existing object. The output's size comes from the grid and the image depth, and
  // its quantization from the image.
  Direct(Scene const& s, bool ac, int32_t padv, std::vector<int32_t> const& words,
         std::vector<int32_t> const& ctlw = {}) {
    using E = typename T::element_type;
    in = &ts.make<T>(s.di, s.izp, s.istep);
    grid = &ts.make<T>(s.dg, s.gzp, s.gstep);
    out = &ts.make<T>({s.dg[0], s.dg[1], s.dg[2], s.di[3]}, s.izp, s.istep);
    auto* in_p = static_cast<E*>(in->raw_data());
    for (size_t i = 0; i < s.in.size(); ++i) in_p[i] = E(s.in[i]);
    auto* g_p = static_cast<E*>(grid->raw_data());
    for (size_t i = 0; i < s.grid.size(); ++i) g_p[i] = E(s.grid[i]);
    auto& a = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(a.raw_data()) = ac ? 1.0f : 0.0f;
    align = &a;
    mode = &ts.make<Int32Tensor>({1, 1, 1, 1});
    pad = &ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(mode->raw_data()) = 0;
    *static_cast<int32_t*>(pad->raw_data()) = padv;
    // A tensor needs at least one element, so an empty table becomes a single word that isn't
    // written here. The same holds for the coefficient words, where a request for 0 words tests a
    // table of 1.
    ctl = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(std::max<size_t>(ctlw.size(), 1))});
    if (!ctlw.empty()) std::memcpy(ctl->raw_data(), ctlw.data(), ctlw.size() * 4);
    coef = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(std::max<size_t>(words.size(), 1))});
    if (!words.empty()) std::memcpy(coef->raw_data(), words.data(), words.size() * 4);
  }
  // Returns the op's status; the tests expect 0 for success and 2 for a refusal.
  int call() { return gridsample_shortd_impl<T, Early>(*out, *in, *grid, *align, *mode, *pad, *ctl, *coef); }
  std::vector<uint32_t> codes() const {
    using E = typename T::element_type;
    auto const* p = static_cast<E const*>(out->raw_data());
    // The count comes from the dimensions, not the storage size, so any padding in the storage is
    // left out.
    return std::vector<uint32_t>(p, p + trisk::ops_int::count_of(trisk::ops_int::dims_of(*out)));
  }
  // Looks at the 256 bytes after the tensor's storage. A changed byte means something wrote past
  // the end, which a comparison of codes alone wouldn't show.
  static bool guard_intact(Tensor& t) {
    auto const* p = static_cast<uint8_t const*>(t.raw_data()) + t.total_storage_bytes();
    for (unsigned i = 0; i < 256; ++i)
      if (p[i] != kCanary) return false;
    return true;
  }
};

// Depths and widths are chosen around vector and pass sizes: 65 and 129 points leave one point
// over after passes of 64, and depth 100 exceeds the 64 elements of a 16-bit vector.
TEST(GridSampleFixed, DepthsAndOddPointCountsStayInsideTheirTensors) {
  for (uint32_t D : {1u, 3u, 8u, 20u, 32u, 64u, 100u})
    for (uint32_t Wo : {1u, 7u, 65u, 129u}) {
      for (unsigned bits : {16u, 8u}) {
        // Points at the input's far corner read its last pixel.
        Scene s = scene(bits, {1, 3, 4, D}, 1, Wo, D * 7 + Wo);
        // The last code on both axes maps beyond the image: in 16 bits about 1.37, which is x =
        // 4.2 for W = 4. Border padding brings it to the last pixel, where a read past the image
        // storage is most likely.
        s.grid[0] = s.grid[1] = bits == 16 ? 65535 : 255;
        const auto coef = coef_table(bits, s.gzp, s.gstep, 4, 3, false, 1);
        const Fixed m{bits, s.in, 3, 4, D, s.grid, coef, 1, uint32_t(s.izp)};
        if (bits == 16) {
          Direct<QuantUint16Tensor, false> d(s, false, 1, coef);
          ASSERT_EQ(d.call(), 0);
          EXPECT_EQ(d.codes(), m.run(1, Wo)) << D << " " << Wo;
          EXPECT_TRUE(d.guard_intact(*d.out) && d.guard_intact(*d.in)) << D << " " << Wo;
        } else {
          Direct<QuantUint8Tensor, false> d(s, false, 1, coef);
          ASSERT_EQ(d.call(), 0);
          EXPECT_EQ(d.codes(), m.run(1, Wo)) << D << " " << Wo;
          EXPECT_TRUE(d.guard_intact(*d.out) && d.guard_intact(*d.in)) << D << " " << Wo;
        }
      }
    }
}

TEST(GridSampleEarlyExit, FillsDeadPassesAndPointsAndKeepsLiveOnes) {
  // A pass of no live point: all 70 points far out; border padding would give
  // the edge pixel, the early exit gives the zero offset.
  Scene s = scene(16, {1, 4, 5, 3}, 1, 70, 5);
  // Clears x and y of the first 64 points, a whole pass. Code 0 is below both live ranges.
  for (size_t i = 0; i < 128; ++i) s.grid[i] = 0;
  const auto coef = coef_table(16, s.gzp, s.gstep, 5, 4, false, 1);
  Direct<QuantUint16Tensor, true> e(s, false, 1, coef);
  ASSERT_EQ(e.call(), 0);
  const auto got = e.codes();
  const Fixed m{16, s.in, 4, 5, 3, s.grid, coef, 1, uint32_t(s.izp)};
  const auto plain = m.run(1, 70);
  for (uint32_t p = 0; p < 70; ++p)
    for (uint32_t c = 0; c < 3; ++c) {
      if (p < 64) {
        EXPECT_EQ(got[p * 3 + c], uint32_t(s.izp)) << p;
        // Confirms that the edge pixel differs from the zero offset; otherwise the check above
        // would also pass without an early exit.
        EXPECT_NE(plain[p * 3 + c], uint32_t(s.izp)) << p;  // border alone gives the edge
      } else {
        // The six points of the second pass keep scene's codes and match the plain model as long
        // as they are live. A far draw of code 0 would be filled instead, so another seed can
        // change this result.
        EXPECT_EQ(got[p * 3 + c], plain[p * 3 + c]) << p;
      }
    }
  EXPECT_TRUE(e.guard_intact(*e.out));
  // Align on with S = 1: both bounds saturate, every code is live.
  for (float step : {1.0f / 24000, 1.0f, 100.0f}) {
    const auto r = gs::live_range(32768, step, 1, true);
    EXPECT_EQ(r.lo, 0);
    EXPECT_EQ(r.hi, 65535);
  }
  // The stated bounds, S = 4, step 1/8192: off (S + 1) / S and (S + 3) / S
  // codes, on (S + 1) / (S - 1) either way, truncated; wide ones saturate.
  struct Bound {
    float step;
    bool ac;
    int32_t lo, hi;
  };
  // Traced from centre 32768. Align off: 5/4 x 8192 = 10240 below and 7/4 x 8192 = 14336 above.
  // Align on: 5/3 x 8192 = 13653.3 either way, so 19114.7 and 46421.3 lose their fractions. With
  // step 1/32768 both ends pass the code range and stop at 0 and 65535.
  for (Bound b : std::vector<Bound>{{1.0f / 8192, false, 22528, 47104},
                                    {1.0f / 8192, true, 19114, 46421},
                                    {1.0f / 32768, false, 0, 65535}}) {
    const auto r = gs::live_range(32768, b.step, 4, b.ac);
    EXPECT_EQ(r.lo, b.lo);
    EXPECT_EQ(r.hi, b.hi);
  }
  // 8-bit: the early-exit twin is the plain form.
  Scene s8 = scene(8, {2, 4, 5, 6}, 3, 30, 9);
  for (int32_t pad : {0, 1, 2}) {
    const auto c8 = coef_table(8, s8.gzp, s8.gstep, 5, 4, true, pad);
    Direct<QuantUint8Tensor, true> a(s8, true, pad, c8);
    Direct<QuantUint8Tensor, false> b(s8, true, pad, c8);
    ASSERT_EQ(a.call(), 0);
    ASSERT_EQ(b.call(), 0);
    EXPECT_EQ(a.codes(), b.codes()) << pad;
  }
}

// A refusal has to return 2, log its message and leave the output as it was, so the check comes
// before the first write. Each part takes a snapshot of the codes before the call.
TEST(GridSampleRefusals, ShortTablesAndBatchesPastTheInputLeaveTheOutputUnchanged) {
  const Scene s = scene(16, {1, 4, 5, 3}, 2, 3, 3);
  const auto coef = coef_table(16, s.gzp, s.gstep, 5, 4, false, 2);
  struct Case {
    int32_t pad;
    size_t words;
  };
  // Reflection reads 17 words, the other modes 4.
  for (Case c : std::vector<Case>{{2, 16}, {0, 3}, {1, 0}}) {
    Direct<QuantUint16Tensor, false> d(s, false, c.pad, std::vector<int32_t>(coef.begin(), coef.begin() + c.words));
    const auto before = d.codes();
    zp_test::LogCapture log;
    EXPECT_EQ(d.call(), 2) << c.words;
    EXPECT_TRUE(log.contains("::ERROR:GridSample: coefficient table")) << c.words;
    EXPECT_EQ(d.codes(), before);
  }
  {
    // The exact minimum of four words is accepted, which fixes the limit from the other side.
    Direct<QuantUint16Tensor, false> d(s, false, 0, std::vector<int32_t>(coef.begin(), coef.begin() + 4));
    EXPECT_EQ(d.call(), 0);
  }
  // An output batch past the input's (fixed point) and a grid batch past the
  // input's (reference).
  Scene s2 = scene(16, {1, 4, 5, 3}, 2, 3, 4);
  // The grid and output get a second batch while the image keeps one. The grid codes must grow
  // with dg, from 12 to 24, so that the tensor is filled.
  s2.dg[0] = 2;
  s2.grid.resize(2 * 2 * 3 * 2, 30000);
  Direct<QuantUint16Tensor, false> d(s2, false, 0, coef);
  const auto before = d.codes();
  {
    zp_test::LogCapture log;
    EXPECT_EQ(d.call(), 2);
    EXPECT_TRUE(log.contains("::ERROR:GridSample: output batch 2 past the input's 1"));
    EXPECT_EQ(d.codes(), before);
  }
  {
    zp_test::LogCapture log;
    // The same tensors go to the float reference, which reads no tables and words its message by
    // the grid's batch.
    EXPECT_EQ(gridsample_ref_impl(*d.out, *d.in, *d.grid, *d.align, *d.mode, *d.pad), 2);
    EXPECT_TRUE(log.contains("::ERROR:GridSample: grid batch 2 past the input's 1"));
    EXPECT_EQ(d.codes(), before);
  }
  // Through the interface: the status comes back, the refused ops write nothing.
  OpRunner runner;
  auto r = runner.run("GridSample@t*4.fi*2",
                      {tensor("ff", {1, 2, 2, 1}, bytes_of(std::vector<float>{1, 2, 3, 4})),
                       tensor("ff", {2, 1, 1, 2}, bytes_of(std::vector<float>{0, 0, 0, 0})), ff1(0.0f), fi({0}),
                       fi({0})},
                      out_of("ff", {2, 1, 1, 1}));
  // The op's status is in the low byte of the runner's result; the rest isn't compared.
  EXPECT_EQ(low_byte(r.status), 2);
}

// The forms of other steps through the interface: pair early exit, the
// 32-bit blend, the nearest forms; each against the model.
TEST(GridSampleForms, PairsIntegersAndNearestThroughTheInterfaceAreTheModel) {
  OpRunner runner;
  struct Form {
    std::string name, tin, tgrid;
    int kind;
    bool pairs_early;
    bool nearest_ops;  // six inputs: no mode operand
  };
  std::vector<Form> forms;
  for (std::string name : {"GridSample.d16to32", "GridSample.d32", "GridSample.d16to32.early_exit", "GridSample.d32.early_exit"})
    for (std::string t : {"fH", "FH", "fB", "FB"})
      forms.push_back({name, t, t, 0, name.find("early") != std::string::npos && t.back() == 'H', false});
  for (std::string name : {"GridSample.bilinear.u8.d32to64", "GridSample.u8.d64"})
    for (auto [a, g] : std::vector<std::pair<std::string, std::string>>{{"fB", "fB"}, {"FB", "FB"}, {"fB", "FB"}, {"FB", "fB"}})
      forms.push_back({name, a, g, 0, false, false});
  forms.push_back({"GridSample.bilinear.i32", "fi", "fH", 2, false, false});
  for (std::string name : {"GridSample.nearest", "GridSample.nearest.shortD"})
    for (std::string t : {"fH", "FH", "fB", "FB"}) forms.push_back({name, t, t, 1, false, true});
  for (auto [a, g] : std::vector<std::pair<std::string, std::string>>{{"fi", "fH"}, {"Fi", "FH"}, {"fi", "fB"}, {"Fi", "FB"}})
    forms.push_back({"GridSample.nearest.i32", a, g, 1, false, true});
  unsigned seed = 100;
  for (auto const& f : forms) {
    const unsigned bits = f.tin.back() == 'H' ? 16 : f.tin.back() == 'B' ? 8 : 32;
    const unsigned gbits = f.tgrid.back() == 'H' ? 16 : 8;
    std::string sig = f.name + "@";
    if (f.tin == f.tgrid) sig += f.tin + "*3";
    else sig += f.tin + "*2." + f.tgrid;
    sig += f.nearest_ops ? ".t.fi*3" : ".t.fi*4";
    for (uint32_t D : {20u, 32u, 5u})
      for (bool ac : {false, true})
        for (int32_t pad : {0, 1, 2}) {
          // The scene is made in the grid's code width, and the image codes are replaced below
          // when the image is of 32 bits.
          Scene s = scene(gbits, {2, 6, 9, D}, 7, 11, seed++);
          int32_t izp = s.izp;
          float istep = s.istep;
          if (bits == 32) {
            std::mt19937 rng(seed);
            // Signed values up to a million either way, about one in five scaled by 1000. The
            // largest, 10^9, still fits int32, so the blend sees large values of both signs.
            for (auto& v : s.in) v = uint32_t(int32_t(rng() % 2000001) - 1000000) * ((rng() % 5 == 0) ? 1000u : 1u);
            izp = 0, istep = 1.0f;
          } else if (bits != gbits) {
            for (auto& v : s.in) v >>= 8;
          }
          // The words depend on the grid's code width and quantization, not on the image's.
          const auto coef = coef_table(gbits, s.gzp, s.gstep, 9, 6, ac, pad);
          std::vector<OpTensor> ops = {tensor(f.tin, s.di, code_bytes(s.in, bits), izp, istep),
                                       tensor(f.tgrid, s.dg, code_bytes(s.grid, gbits), s.gzp, s.gstep),
                                       ff1(ac ? 1.0f : 0.0f)};
          // The nearest forms have no mode operand; passing one would shift the padding and both
          // tables by a place.
          if (!f.nearest_ops) ops.push_back(fi({0}));
          ops.push_back(fi({pad}));
          // A full-size gather table of zeros. The model knows no such table, so the outputs must
          // not depend on its contents.
          ops.push_back(fi(std::vector<int32_t>(160, 0)));
          ops.push_back(fi(coef));
          auto r = runner.run(sig, ops, out_of(f.tin, {2, 7, 11, D}, izp, istep));
          ASSERT_EQ(r.load, 0) << sig;
          ASSERT_EQ(r.status, 0) << sig;
          Fixed m{bits, s.in, 6, 9, D, s.grid, coef, pad, uint32_t(izp), f.kind, gbits};
          std::vector<uint32_t> want = m.run(2, 77);
          if (f.pairs_early) {
            const auto lx = gs::live_range(s.gzp, s.gstep, 9, ac), ly = gs::live_range(s.gzp, s.gstep, 6, ac);
            auto live = [&](uint32_t p) {
              const int32_t qx = int32_t(s.grid[2 * p]), qy = int32_t(s.grid[2 * p + 1]);
              return qx >= lx.lo && qx <= lx.hi && qy >= ly.lo && qy <= ly.hi;
            };
            for (uint32_t b = 0; b < 2; ++b)
              for (uint32_t k = 0; k < 77; k += 2) {
                const uint32_t p = b * 77 + k;
                if (live(p) || (k + 1 < 77 && live(p + 1))) continue;
                for (uint32_t j = 0; j < (k + 1 < 77 ? 2u : 1u); ++j)
                  for (uint32_t c = 0; c < D; ++c) want[(p + j) * D + c] = uint32_t(izp);
              }
          }
          ASSERT_EQ(codes_of(r.elements, bits), want) << sig << " D " << D << " align " << ac << " pad " << pad;
        }
  }
}

TEST(GridSampleForms, TheStatedIntegerAndNearestCases) {
  OpRunner runner;
  // bilinear.i32: 1000 at every tap, fractions 0: 999 per row, 998 out;
  // taps 7 and 8 at fx = 32768: the row is 3 + 4 = 7, and 7 * 65535 >> 16 = 6 below it.
  struct Int {
    std::vector<int32_t> px;  // 2 x 2 image
    int32_t x;                // Q16.16 position (y = 0)
    int32_t want;
  };
  // The y fraction is 0, so the lower row has weight 0 and its values don't matter, as the two
  // cases with 7 and 8 show. For -1000 both shifts round down and the value stays; +1000 loses one
  // at each.
  for (Int c : std::vector<Int>{{{1000, 1000, 1000, 1000}, 0, 998},
                                {{7, 8, 0, 0}, 32768, 6},
                                {{7, 8, 7, 8}, 32768, 6},
                                {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, 0, int32_t((int64_t((int64_t(INT32_MAX) * 65535) >> 16) * 65535) >> 16)},
                                {{-1000, -1000, -1000, -1000}, 0, -1000}}) {
    // Slope words of 0 make the position equal the intercept word, so c.x is the x position
    // whatever the grid code.
    auto r = runner.run("GridSample.bilinear.i32@fi*2.fH.t.fi*4",
                        {tensor("fi", {1, 2, 2, 1}, bytes_of(c.px)), tensor("fH", {1, 1, 1, 2}, code_bytes({0, 0}, 16)),
                         ff1(0.0f), fi({0}), fi({0}), fi({0}), fi({0, c.x, 0, 0})},
                        out_of("fi", {1, 1, 1, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(as<int32_t>(r.elements), std::vector<int32_t>{c.want}) << c.px[0] << " " << c.x;
  }
  // Nearest on Q16.16: word 0 = 2^23 puts centred code g at g / 256 pixels.
  // 2.5 -> 2, 3.5 -> 4, 0.5 -> 0, 1.5 -> 2, -0.5 -> pixel 0, -0.6 -> the zero offset.
  const std::vector<int32_t> g = {640, 896, 128, 384, -128, -154};
  // 99 marks a point outside the image; it becomes the zero offset 77 in both channels below.
  const std::vector<uint32_t> want_px = {2, 4, 0, 2, 0, 99};
  std::vector<uint32_t> grid;
  // The op subtracts the centre code, so 32768 is added here to make v the centred value.
  for (int32_t v : g) grid.insert(grid.end(), {uint32_t(32768 + v), 32768});
  std::vector<uint32_t> img(8 * 2);
  for (uint32_t x = 0; x < 8; ++x) img[2 * x] = 1000 + x, img[2 * x + 1] = 2000 + x;
  std::vector<uint32_t> want;
  for (uint32_t p : want_px) {
    want.push_back(p == 99 ? 77 : 1000 + p);
    want.push_back(p == 99 ? 77 : 2000 + p);
  }
  for (std::string t : {"fH", "FH"})
    for (std::string sig : {"GridSample.nearest@" + t + "*3.t.fi*3", "GridSample.nearest.shortD@" + t + "*3.t.fi*3"}) {
    auto r = runner.run(sig,
                        {tensor(t, {1, 1, 8, 2}, code_bytes(img, 16), 77), tensor(t, {1, 1, 6, 2}, code_bytes(grid, 16)),
                         ff1(0.0f), fi({0}), fi({0}), fi({1 << 23, 0, 0, 0})},
                        out_of(t, {1, 1, 6, 2}, 77));
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(codes_of(r.elements, 16), want) << sig;
  }
  std::vector<uint32_t> want32;
  // This image tensor is given no zero offset, so outside points read 0. Image values start at
  // 1000, so a 77 can't be a pixel.
  for (uint32_t v : want) want32.push_back(v == 77 ? 0 : v);
  auto r = runner.run("GridSample.nearest.i32@fi*2.fH.t.fi*3",
                      {tensor("fi", {1, 1, 8, 2}, code_bytes(img, 32)), tensor("fH", {1, 1, 6, 2}, code_bytes(grid, 16)),
                       ff1(0.0f), fi({0}), fi({0}), fi({1 << 23, 0, 0, 0})},
                      out_of("fi", {1, 1, 6, 2}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(codes_of(r.elements, 32), want32);
  // Border padding: a far position is the edge pixel.
  auto e = runner.run("GridSample.nearest@fH*3.t.fi*3",
                      {tensor("fH", {1, 1, 8, 2}, code_bytes(img, 16), 77), tensor("fH", {1, 1, 1, 2}, code_bytes({65535, 0}, 16)),
                       ff1(0.0f), fi({1}), fi({0}), fi({1 << 23, 0, 0, 0})},
                      out_of("fH", {1, 1, 1, 2}, 77));
  ASSERT_EQ(e.status, 0);
  // Centred code 32767 is just under 128 pixels; border padding takes it to pixel 7, the last one.
  EXPECT_EQ(codes_of(e.elements, 16), (std::vector<uint32_t>{1007, 2007}));
  // nearest.shortD, D = 8: 100 points (8-bit; not a multiple of 128) and 128 points give the model.
  for (uint32_t Wo : {100u, 128u}) {
    Scene s = scene(8, {1, 5, 6, 8}, 1, Wo, Wo);
    const auto coef = coef_table(8, s.gzp, s.gstep, 6, 5, false, 0);
    auto q = runner.run("GridSample.nearest.shortD@fB*3.t.fi*3",
                        {tensor("fB", s.di, code_bytes(s.in, 8), s.izp, s.istep),
                         tensor("fB", s.dg, code_bytes(s.grid, 8), s.gzp, s.gstep), ff1(0.0f), fi({0}),
                         fi(std::vector<int32_t>(160, 0)), fi(coef)},
                        out_of("fB", {1, 1, Wo, 8}, s.izp, s.istep));
    ASSERT_EQ(q.status, 0);
    const Fixed m{8, s.in, 5, 6, 8, s.grid, coef, 0, uint32_t(s.izp), 1};
    EXPECT_EQ(codes_of(q.elements, 8), m.run(1, Wo)) << Wo;
  }
}

// Crouton inputs: 32 bytes of output per point, channels past the input's
// depth at the zero offset; a depth past a point is refused.
TEST(GridSampleCrouton, NearestThroughTheBlockTableIsTheModel) {
  OpRunner runner;
  struct Form {
    std::string sig, tout, tin, tgrid;
    unsigned bits, gbits, D;
  };
  const std::vector<Form> forms = {
      {"GridSample.crouton.u8.u16@FB.CB.FH.t.fi*4", "FB", "CB", "FH", 8, 16, 20},
      {"GridSample.nearest.crouton@FB.CB.FB.t.fi*4", "FB", "CB", "FB", 8, 8, 32},
      {"GridSample.nearest.crouton@FB.CB.FB.t.fi*4", "FB", "CB", "FB", 8, 8, 7},
      {"GridSample.nearest.crouton@FH.CH.FH.t.fi*4", "FH", "CH", "FH", 16, 16, 10},
      {"GridSample.nearest.crouton.i32@fi.ci.fB.t.fi*4", "fi", "ci", "fB", 32, 8, 32},
      {"GridSample.nearest.crouton.i32@fi.ci.fH.t.fi*4", "fi", "ci", "fH", 32, 16, 5},
  };
  unsigned seed = 300;
  for (auto const& f : forms)
    for (int32_t pad : {0, 1, 2}) {
      // Output codes per point: 32 for 8-bit and 16 for 16-bit, which is 32 bytes. The 32-bit form
      // also writes 32 codes, so it is kept out of the division, which would give 8.
      const unsigned per = f.bits == 32 ? 32 : 256 / f.bits;
      Scene s = scene(f.gbits, {2, 11, 13, f.D}, 5, 9, seed++);
      int32_t izp = f.bits == 32 ? 0 : f.bits == 8 ? 90 : 31000;
      if (f.bits == 8 && f.gbits == 16)
        for (auto& v : s.in) v >>= 8;
      if (f.bits == 32)
        for (auto& v : s.in) v = v * 40503u - 7u;
      const auto coef = coef_table(f.gbits, s.gzp, s.gstep, 13, 11, false, pad);
      auto r = runner.run(f.sig,
                          {tensor(f.tin, s.di, code_bytes(s.in, f.bits), izp, 0.5f),
                           tensor(f.tgrid, s.dg, code_bytes(s.grid, f.gbits), s.gzp, s.gstep), ff1(0.0f), fi({0}),
                           fi({pad}), fi({0}), fi(coef)},
                          out_of(f.tout, {2, 5, 9, per}, izp, 0.5f));
      ASSERT_EQ(r.load, 0) << f.sig;
      ASSERT_EQ(r.status, 0) << f.sig;
      // The mode operand is 0, which the float reference takes as bilinear, yet the expected
      // output is nearest (kind 1) for all of these forms.
      const Fixed m{f.bits, s.in, 11, 13, f.D, s.grid, coef, pad, uint32_t(izp), 1, f.gbits};
      const auto flat = m.run(2, 45);
      std::vector<uint32_t> want;
      // Regroups the model's D codes per point into per codes, with the zero offset from channel D
      // on. The 90 points are two batches of 45.
      for (uint32_t p = 0; p < 90; ++p)
        for (uint32_t c = 0; c < per; ++c) want.push_back(c < f.D ? flat[p * f.D + c] : uint32_t(izp));
      EXPECT_EQ(codes_of(r.elements, f.bits), want) << f.sig << " D " << f.D << " pad " << pad;
    }
  // An output of other than 32 bytes per point, and an input deeper than one.
  Scene s = scene(8, {1, 4, 4, 40}, 2, 2, 9);
  const auto coef = coef_table(8, s.gzp, s.gstep, 4, 4, false, 0);
  // Depth 40 doesn't fit the 32 codes of a point, and an output depth of 20 isn't 32. Both must be
  // refused.
  for (auto [D, Dout] : std::vector<std::pair<uint32_t, uint32_t>>{{40, 32}, {20, 20}}) {
    Scene t = s;
    t.di[3] = D;
    t.in.resize(4 * 4 * D);
    auto r = runner.run("GridSample.nearest.crouton@FB.CB.FB.t.fi*4",
                        {tensor("CB", t.di, code_bytes(t.in, 8), 3), tensor("FB", t.dg, code_bytes(t.grid, 8), t.gzp, t.gstep),
                         ff1(0.0f), fi({0}), fi({0}), fi({0}), fi(coef)},
                        out_of("FB", {1, 2, 2, Dout}, 3));
    EXPECT_EQ(low_byte(r.status), 2) << D << " " << Dout;
  }
}

TEST(GridSampleStatic, TheIndexTableGathersAndOutsideIndexesGiveTheZeroOffset) {
  OpRunner runner;
  const uint32_t B = 2, H = 3, W = 4, D = 5, Ho = 2, Wo = 3;
  std::vector<uint32_t> in(B * H * W * D);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint32_t(i % 251);
  // Flat indexes into the H x W = 12 pixels: 11 is the last, 12 the first past the end, and
  // INT32_MIN the extreme negative. One table serves both batches, each counting from its own
  // first pixel.
  const std::vector<int32_t> idx = {0, 11, -1, 12, 5, INT32_MIN};
  std::vector<uint32_t> want;
  for (uint32_t b = 0; b < B; ++b)
    for (int32_t i : idx)
      for (uint32_t c = 0; c < D; ++c) want.push_back(i < 0 || i >= int32_t(H * W) ? 17u : in[(b * H * W + i) * D + c]);
  for (std::string t : {"fi", "Fi"}) {
    auto r = runner.run("GridSample.nearest.static.opt@FB*2." + t,
                        {tensor("FB", {B, H, W, D}, code_bytes(in, 8), 17), tensor(t, {1, Ho, Wo, 1}, bytes_of(idx))},
                        out_of("FB", {B, Ho, Wo, D}, 17));
    ASSERT_EQ(r.status, 0) << t;
    EXPECT_EQ(codes_of(r.elements, 8), want) << t;
  }
  // A table shorter than the output's pixels.
  auto r = runner.run("GridSample.nearest.static.opt@FB*2.fi",
                      {tensor("FB", {B, H, W, D}, code_bytes(in, 8), 17),
                       tensor("fi", {1, 1, 5, 1}, bytes_of(std::vector<int32_t>(5, 0)))},
                      out_of("FB", {B, Ho, Wo, D}, 17));
  // Five indexes for an output of 2 x 3 pixels: the table is one short and the op refuses.
  EXPECT_EQ(low_byte(r.status), 2);
}

// Coefficient words, grid codes and padding modes at their boundary values:
// the body stays inside its tensors and keeps to the model.
TEST(GridSampleFuzz, BoundaryWordsStayInsideAndKeepToTheModel) {
  // The plan gives the seed and the number of rounds; failures print the seed and the round for a
  // replay.
  const auto plan = zp_test::fuzz_plan(0x6788, 300);
  std::mt19937 rng(plan.seed);
  // Mixes four kinds of word: boundary values, positions from -4 up to 5 pixels in Q16.16, values
  // up to a million either way, and raw 32-bit draws. The middle kinds keep some points near the
  // image, where raw draws would seldom land.
  auto word = [&]() -> int32_t {
    switch (rng() % 4) {
      case 0: return int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 5]));
      case 1: return int32_t(rng() % 9) * 65536 - 4 * 65536 + int32_t(rng() % 65536);
      case 2: return int32_t(rng() % 2000001) - 1000000;
      default: return int32_t(rng());
    }
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    const unsigned bits = rng() % 2 ? 16 : 8;
    const uint32_t top = bits == 16 ? 65535 : 255;
    Scene s = scene(bits, {1 + rng() % 2, 1 + rng() % 5, 1 + rng() % 6, 1 + rng() % 70}, 1 + rng() % 3,
                    1 + rng() % 50, uint32_t(rng()));
    for (auto& q : s.grid) {
      const uint32_t r = rng() % 4;
      // About three in four codes become the first, last or centre code. The centre code makes the
      // slope drop out, leaving the intercept alone as the position.
      q = r == 0 ? 0 : r == 1 ? top : r == 2 ? (bits == 16 ? 32768 : 128) : q;
    }
    std::vector<int32_t> coef(18);
    // The words are drawn independently, so base, span8 and the bounds need not agree as they do
    // from axis_coef. The op must still follow the model through saturation and wrap-around.
    for (auto& w : coef) w = word();
    // Values other than 1 and 2, negative ones included, have to act as zeros padding.
    const int32_t pads[] = {0, 1, 2, int32_t(0x80000000u), -1};
    const int32_t pad = pads[rng() % 5];
    const Fixed m{bits, s.in, s.di[1], s.di[2], s.di[3], s.grid, coef, pad, uint32_t(s.izp)};
    const auto want = m.run(s.di[0], s.dg[1] * s.dg[2]);
    // ASSERT_EQ inside a lambda leaves just the lambda, so the loop tests HasFailure afterwards to
    // stop at the first bad round.
    auto check = [&](auto& d) {
      ASSERT_EQ(d.call(), 0) << "seed " << plan.seed << " iteration " << it;
      EXPECT_EQ(d.codes(), want) << "seed " << plan.seed << " iteration " << it;
      EXPECT_TRUE(d.guard_intact(*d.out) && d.guard_intact(*d.in)) << "seed " << plan.seed << " iteration " << it;
    };
    if (bits == 16) {
      // The align flag is random and the model has no such input: the mapping comes from the words
      // alone. That holds here because this instance has no early exit, and the 8-bit one below
      // behaves as the plain form.
      Direct<QuantUint16Tensor, false> d(s, rng() % 2, pad, coef);
      check(d);
    } else {
      Direct<QuantUint8Tensor, true> d(s, rng() % 2, pad, coef);
      check(d);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// The gathered VTCM instances equal the DDR steps at every depth (deeper
// than 64: the DDR steps themselves) and stay inside their tensors; their
// early exit fills a pass only when no group of four has both codes in range.
TEST(GridSampleGathered, EqualTheDdrStepsAndSkipOnlyDeadPasses) {
  for (uint32_t D : {1u, 2u, 3u, 8u, 20u, 32u, 33u, 64u, 100u})
    for (uint32_t Wo : {1u, 7u, 65u, 130u})
      for (unsigned bits : {16u, 8u}) {
        Scene s = scene(bits, {2, 3, 4, D}, 1, Wo, D * 13 + Wo + bits);
        s.grid[0] = s.grid[1] = bits == 16 ? 65535 : 255;
        for (int32_t pad : {0, 2}) {
          const auto coef = coef_table(bits, s.gzp, s.gstep, 4, 3, true, pad);
          // The gather table has to be built for this depth and code size, as it spreads each
          // point's offset over D elements.
          const auto ctl = gather_ctl(D, bits / 8);
          const Fixed m{bits, s.in, 3, 4, D, s.grid, coef, pad, uint32_t(s.izp)};
          auto check = [&](auto& d) {
            ASSERT_EQ(d.call(), 0);
            EXPECT_EQ(d.codes(), m.run(2, Wo)) << D << " " << Wo << " " << bits;
            EXPECT_TRUE(d.guard_intact(*d.out) && d.guard_intact(*d.in)) << D << " " << Wo;
          };
          if (bits == 16) {
            Direct<QuantUint16Tensor_TCM, false> d(s, true, pad, coef, ctl);
            check(d);
          } else {
            Direct<QuantUint8Tensor_TCM, false> d(s, true, pad, coef, ctl);
            check(d);
          }
        }
      }
  // Early exit: 70 points, pass 0 with x in range only in points 0-3 and y in
  // range only in points 4-7 (no group has both: filled), pass 1 computed in full.
  Scene s = scene(16, {1, 4, 5, 3}, 1, 70, 21);
  for (uint32_t k = 0; k < 64; ++k) {
    // 32700 is the grid's zero offset, so the value is 0, the image centre, and in range on both
    // axes; 0 is below the range.
    s.grid[2 * k] = k < 4 ? 32700 : 0;
    s.grid[2 * k + 1] = k >= 4 && k < 8 ? 32700 : 0;
  }
  s.grid[2 * 66] = 0;  // dead, but in a computed pass
  const auto coef = coef_table(16, s.gzp, s.gstep, 5, 4, false, 1);
  const Fixed m{16, s.in, 4, 5, 3, s.grid, coef, 1, uint32_t(s.izp)};
  auto want = m.run(1, 70);
  // Pass 0 is 64 points of 3 channels. The rest of want stays as the model computed it, dead point
  // 66 included.
  for (uint32_t k = 0; k < 64 * 3; ++k) want[k] = uint32_t(s.izp);
  Direct<QuantUint16Tensor_TCM, true> e(s, false, 1, coef, gather_ctl(3, 2));
  ASSERT_EQ(e.call(), 0);
  EXPECT_EQ(e.codes(), want);
  // Shows that point 66 tells the two rules apart: an early exit by point would have filled it
  // with the zero offset.
  EXPECT_NE(want[66 * 3], uint32_t(s.izp));  // border: the edge pixel, computed
  // Moving point 4's x into range makes group 4-7 live: the whole pass is computed.
  s.grid[2 * 4] = 32700;
  Direct<QuantUint16Tensor_TCM, true> f(s, false, 1, coef, gather_ctl(3, 2));
  ASSERT_EQ(f.call(), 0);
  // Fixed keeps its own copy of the grid, so the changed code needs a new model, as it needed a
  // new Direct.
  const Fixed m2{16, s.in, 4, 5, 3, s.grid, coef, 1, uint32_t(s.izp)};
  EXPECT_EQ(f.codes(), m2.run(1, 70));
  // A gather-control table short of its five vectors (D > 1) is refused; D = 1 reads none.
  Scene t = scene(16, {1, 4, 5, 3}, 1, 9, 22);
  // Five vectors of 32 words make 160, so 159 is one short.
  Direct<QuantUint16Tensor_TCM, false> g(t, false, 0, coef, std::vector<int32_t>(159, 0));
  const auto before = g.codes();
  zp_test::LogCapture log;
  EXPECT_EQ(g.call(), 2);
  EXPECT_TRUE(log.contains("::ERROR:GridSample: gather-control table of 159 words"));
  EXPECT_EQ(g.codes(), before);
  Scene u = scene(16, {1, 4, 5, 1}, 1, 9, 23);
  // No gather words are passed, so the table is a single word; with one channel per point that is
  // accepted.
  Direct<QuantUint16Tensor_TCM, false> h(u, false, 0, coef);
  EXPECT_EQ(h.call(), 0);
}

}  // namespace
}  // namespace grid_sample_test
}  // namespace ops_int_test
