// Float16 glimpses through the exported interface, every signature: exact
// copies inside the image; outside it, noise against a model with its own
// 48-bit generator (restarted for every image whose window leaves it) and
// its own statistics, in the fill order with corners drawn twice; zeros for
// the other noise types; the four placements; windows and offsets that do
// not fit the output refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_extract_glimpse_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// Finite halves in (-8, 8): statistics without overflow.
std::vector<uint16_t> noise_free(uint32_t n, uint32_t seed) {
  // The fixed seed makes the image repeatable, so a mismatch at a given index comes back on the
  // next run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-8.0, 8.0);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16(u(rng));
  return v;
}

// The state is cut to 48 bits after each step and shifted right by 17, which leaves 31 bits: a
// draw lies in [0, 2^31) and the cast never yields a negative. From the starting state the first
// draw is 366850414, about 0.1708 once scaled by 2^-31.
struct Lcg48 {
  uint64_t x = 0x330E;
  int32_t next() {
    x = (x * 0x5DEECE66Dull + 0xB) & ((uint64_t{1} << 48) - 1);
    return static_cast<int32_t>(x >> 17);
  }
};

// Truncates toward zero, so -0.5 gives 0 and -1.75 gives -1. Clamping to 2^40 either way keeps the
// cast defined for huge or infinite values and leaves room to add a window size without overflow;
// NaN becomes -2^40, a position far outside the image.
int64_t trunc_far(float v) {
  if (v != v) return -(int64_t{1} << 40);
  return int64_t(std::fmin(std::fmax(v, -1099511627776.0f), 1099511627776.0f));
}

struct Window {
  Dims in;  // B, H, W, D
  int32_t gh, gw;
  std::vector<float> offsets;  // y, x per image
  bool centered, normalized;
  float noise;
};

// Returns the expected halves in dense B, gh, gw, D order. Each image first gets its noise or
// zeros if the window leaves it, then the part that overlaps the image is copied. The 0xDEAD
// prefill makes an element that neither step reaches stand out in a comparison.
std::vector<uint16_t> model(Window const& w, std::vector<uint16_t> const& v, bool half_offsets) {
  const uint32_t B = w.in[0], D = w.in[3];
  const int64_t H = w.in[1], W = w.in[2], gh = w.gh, gw = w.gw;
  const uint64_t area = uint64_t(gh) * gw * D;
  std::vector<uint16_t> r(B * area, 0xDEAD);
  const float fH = float(H), fW = float(W);
  // The type is truncated before it is compared, so -0.5 selects uniform noise like 0 rather than
  // falling through to zeros.
  const int noise = int(trunc_far(w.noise));
  auto in_at = [&](uint32_t b, int64_t h, int64_t x, uint32_t c) { return v[((b * H + h) * W + x) * D + c]; };
  for (uint32_t b = 0; b < B; ++b) {
    float y = w.offsets[2 * b], x = w.offsets[2 * b + 1];
    // One signature carries its offsets as halves, so the model must lose the same precision
    // before it places the window.
    if (half_offsets) {
      y = float(value16(round16(y)));
      x = float(value16(round16(x)));
    }
    float top = y, left = x;
    // Offsets run from -1 to 1 across the image and name the window's centre. With H = 5, gh = 2
    // and y = -0.5: -1.25 + 2.5 - 1 = 0.25, so row 0. The comparison is bit for bit, so keep the
    // order of these float operations.
    if (w.normalized && w.centered) {
      top = ((y * fH) * 0.5f + fH * 0.5f) - float(gh) * 0.5f;
      left = ((x * fW) * 0.5f + fW * 0.5f) - float(gw) * 0.5f;
    } else if (w.normalized) {
      // A fraction of the image size names the window's top left: y = 1.0 with H = 5 gives row 5,
      // wholly below the image.
      top = y * fH;
      left = x * fW;
    } else if (w.centered) {
      // Pixels counted from the image's centre, without taking off half the window: y = -3.5 with
      // H = 5 gives row -1.
      top = fH * 0.5f + y;
      left = fW * 0.5f + x;
    }
    const int64_t y0 = trunc_far(top), x0 = trunc_far(left);
    uint16_t* o = &r[b * area];
    // A window that ends exactly on the last row or column still counts as inside and draws
    // nothing.
    if (!(y0 >= 0 && y0 + gh <= H && x0 >= 0 && x0 + gw <= W)) {
      Lcg48 g;
      std::function<float()> draw;
      if (noise == 0) {
        // The range is taken over the whole image, not just the part under the window, starting
        // from the largest finite halves of either sign.
        float lo = 65504.0f, hi = -65504.0f;
        for (int64_t h = 0; h < H; ++h)
          for (int64_t c = 0; c < W; ++c)
            for (uint32_t d = 0; d < D; ++d) {
              const float f = float(value16(in_at(b, h, c, d)));
              lo = std::fmin(lo, f);
              hi = std::fmax(hi, f);
            }
        const float scale = hi - lo;
        // Maps a draw to lo + scale * draw / 2^31, with a single rounding for the last multiply
        // and add. For lo = -8 and hi = 8, a draw of 2^30 gives 0.
        draw = [&g, scale, lo] { return std::fmaf(float(g.next()) * scale, 1.0f / 2147483648.0f, lo); };
      } else if (noise == 1) {
        // Summed in binary32 one element at a time; another loop order could round differently and
        // change the noise.
        float sum = 0;
        for (int64_t h = 0; h < H; ++h)
          for (int64_t c = 0; c < W; ++c)
            for (uint32_t d = 0; d < D; ++d) sum += float(value16(in_at(b, h, c, d)));
        const float n = float(H * W * D), mean = sum / n;
        float sq = 0;
        for (int64_t h = 0; h < H; ++h)
          for (int64_t c = 0; c < W; ++c)
            for (uint32_t d = 0; d < D; ++d) {
              const float e = float(value16(in_at(b, h, c, d))) - mean;
              sq = std::fmaf(e, e, sq);
            }
        // The squares are divided by n, not n - 1.
        const float sd = std::sqrt(sq / n);
        // Twelve uniform draws on [0, 1) sum to a mean of 6 and a variance of 1, so taking off 6
        // gives roughly a standard normal value. The sum needs 64 bits, since twelve draws can
        // pass 2^31, and each element advances the generator twelve times.
        draw = [&g, sd, mean] {
          int64_t s = 0;
          for (int k = 0; k < 12; ++k) s += g.next();
          return std::fmaf(std::fmaf(float(s), 1.0f / 2147483648.0f, -6.0f), sd, mean);
        };
      } else {
        // Leaves draw empty, so the fills below are skipped; the copy at the end then overwrites
        // the zeros that lie over the image.
        std::fill(o, o + area, 0);
      }
      if (draw) {
        // Takes half-open row and column ranges in window coordinates and makes a separate draw
        // for each channel, channels innermost.
        auto fill = [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
          for (int64_t a = r0; a < r1; ++a)
            for (int64_t c = c0; c < c1; ++c)
              for (uint32_t d = 0; d < D; ++d) o[(a * gw + c) * D + d] = round16(double(draw()));
        };
        // A window that misses the image is filled once. Without this branch the edge ranges would
        // run outside the window: y0 = 9 with H = 5 would start at row -4.
        if (y0 >= H || y0 + gh <= 0 || x0 >= W || x0 + gw <= 0) {
          fill(0, gh, 0, gw);
        } else {
          // Bottom, top, right, left: the order fixes which draw each element gets. With H = 5, a
          // 4x5 window at (4, -3) fills rows 1 to 3, then columns 0 to 2 of every row, so the
          // shared corner is drawn again and the later value stays.
          if (y0 + gh > H) fill(H - y0, gh, 0, gw);
          if (y0 < 0) fill(0, -y0, 0, gw);
          if (x0 + gw > W) fill(0, gh, W - x0, gw);
          if (x0 < 0) fill(0, gh, 0, -x0);
        }
      }
    }
    // Runs for every image, whether or not it was filled, and touches only positions that fall on
    // the image.
    for (int64_t a = 0; a < gh; ++a)
      for (int64_t c = 0; c < gw; ++c)
        if (y0 + a >= 0 && y0 + a < H && x0 + c >= 0 && x0 + c < W)
          for (uint32_t d = 0; d < D; ++d) o[(a * gw + c) * D + d] = in_at(b, y0 + a, x0 + c, d);
  }
  return r;
}

OpTensor flat(std::string tag, Dims dims, std::vector<uint8_t> bytes) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.elements = std::move(bytes);
  return t;
}

// Tests pick entries by index and recognise the half offsets by ".fe." in the name, so keep both
// in mind when editing the list.
const char* const kSigs[] = {"ExtractGlimpse.fp@ce*2.ff.fi.t*3", "ExtractGlimpse.fp.tcm@Ce*2.ff.fi.t*3",
                             "ExtractGlimpse.fp.tcm@Ce*2.fe.fi.t*3"};

// Builds the operands for one signature. Empty out_dims means an output of exactly the window's
// shape, offsets_kept = 0 passes both offsets of every image, and pad goes to the image operand
// alone.
OpRunner::Result run(OpRunner& runner, std::string const& sig, Window const& w, std::vector<uint16_t> const& v,
                     Dims out_dims = {}, uint32_t offsets_kept = 0, std::vector<uint32_t> pad = {}) {
  const auto tags = tags_of(sig);
  const uint32_t B = w.in[0];
  if (out_dims.empty()) out_dims = {B, uint32_t(w.gh), uint32_t(w.gw), w.in[3]};
  const uint32_t n = offsets_kept ? offsets_kept : 2 * B;
  std::vector<float> off(w.offsets.begin(), w.offsets.begin() + n);
  OpTensor offsets;
  if (tags[2] == "ff") {
    offsets = flat("ff", {1, 1, n / 2, 2}, bytes_of(off));
    // An odd count cannot be shaped as pairs: 3 values would otherwise be declared as 1 x 2.
    if (n % 2) offsets.dims = {1, 1, 1, n};
  } else {
    std::vector<uint16_t> h;
    for (float f : off) h.push_back(round16(f));
    offsets = flat("fe", {1, 1, n / 2, 2}, bytes_of(h));
    if (n % 2) offsets.dims = {1, 1, 1, n};
  }
  // The flags in three types: a float, a quantized byte and a word.
  OpTensor centered = flat("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{w.centered ? 1.5f : 0.25f}));
  // With offset 4 and step 0.5 the byte 9 stands for 2.5 and the byte 4 for 0, so an operator
  // testing the raw byte would take both as set. Likewise the float flag's 0.25 has to count as
  // unset.
  OpTensor normalized = flat("fB", {1, 1, 1, 1}, {uint8_t(w.normalized ? 9 : 4)});
  normalized.offset = 4;
  normalized.step = 0.5f;
  OpTensor noise = flat("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{w.noise}));
  OpTensor out;
  out.tag = tags[0];
  out.dims = out_dims;
  return runner.run(sig,
                    {halves_t(tags[1], w.in, v, pad), offsets, flat("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{w.gh, w.gw})),
                     centered, normalized, noise},
                    out);
}

TEST(Fp16ExtractGlimpseSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Sets are compared whole, so an extra registration fails as well as a missing one. The list is
  // separate from kSigs; a new signature has to be added to both.
  EXPECT_EQ(registered_in("resize/fp16_extract_glimpse.cpp"),
            (std::set<std::string>{"q::ExtractGlimpse.fp ExtractGlimpse.fp@ce*2.ff.fi.t*3",
                                   "q::ExtractGlimpse.fp.tcm ExtractGlimpse.fp.tcm@Ce*2.ff.fi.t*3",
                                   "q::ExtractGlimpse.fp.tcm ExtractGlimpse.fp.tcm@Ce*2.fe.fi.t*3"}));
}

TEST(Fp16ExtractGlimpse, WindowsInsideOutsideAndAcrossEveryEdgeForEveryNoise) {
  OpRunner runner;
  struct Place {
    Dims in;
    int32_t gh, gw;
    std::vector<float> offsets;
    bool centered, normalized;
  } places[] = {
      {{2, 5, 6, 40}, 3, 4, {1, 2, 0, 0}, false, false},              // inside, then at the corner
      {{2, 5, 6, 40}, 3, 4, {-2, 1, 2, 5}, false, false},             // over the top; over the right edge
      {{2, 5, 6, 40}, 4, 5, {4, -3, -1.75f, -2.5f}, false, false},    // bottom-left corner; top-left corner
      {{2, 5, 6, 40}, 7, 9, {-1, -2, 9, 9}, false, false},            // larger than the image; wholly outside
      {{2, 5, 6, 40}, 2, 3, {-0.5f, 0.5f, 0.75f, -0.75f}, true, true},  // normalized about the centre
      {{2, 5, 6, 40}, 2, 3, {0.25f, 0.5f, 1.0f, -0.25f}, false, true},
      {{2, 5, 6, 40}, 2, 3, {-3.5f, 1, -0.5f, -7}, true, false},
      {{1, 12, 13, 33}, 10, 11, {1, 1}, false, false},                // several row tiles, leftover columns
      {{1, 12, 13, 33}, 10, 11, {3, -2}, false, false},
      {{2, 4, 4, 8}, 1, 1, {-100, 3, 2, 2}, false, false},
  };
  for (auto const& p : places) {
    // -0.5 truncates to the uniform type, while 2 and 7 both belong to the types that fill with
    // zeros.
    for (float noise : {0.0f, 1.0f, 2.0f, -0.5f, 7.0f}) {
      Window w{p.in, p.gh, p.gw, p.offsets, p.centered, p.normalized, noise};
      const auto v = noise == 1.0f ? noise_free(count(p.in), 3) : noise_free(count(p.in), 4);
      for (std::string sig : kSigs) {
        auto r = run(runner, sig, w, v);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        const auto want = model(w, v, sig.find(".fe.") != std::string::npos);
        const auto got = decode(r.elements);
        // Checked first because the loop below indexes both vectors by the expected size.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << sig << " " << p.gh << "x" << p.gw << " y=" << p.offsets[0]
                                     << " x=" << p.offsets[1] << " noise " << noise << " at " << i;
      }
    }
  }
}

// An input whose depth starts inside a 32-channel chunk (and pads in height
// and width): the copied tiles are read at the stored depth, so each channel
// is its own.
TEST(Fp16ExtractGlimpse, InputDepthPadsInsideAChunkCopyEachChannel) {
  OpRunner runner;
  struct Case {
    Dims in;
    int32_t gh, gw;
    std::vector<float> offsets;
    std::vector<uint32_t> pad;
  } const cases[] = {
      {{1, 9, 10, 40}, 8, 8, {1, 1}, {0, 0, 0, 5}},
      {{2, 5, 6, 20}, 3, 4, {1, 2, 0, 0}, {0, 2, 0, 17}},
      {{1, 12, 13, 33}, 10, 11, {1, 1}, {0, 3, 1, 30}},
      {{1, 6, 9, 27}, 4, 8, {2, -1}, {0, 1, 3, 9}},
      {{1, 6, 9, 7}, 4, 4, {1, 1}, {0, 0, 0, 32}},
  };
  for (auto const& c : cases) {
    // Type 2 keeps statistics out of this test: the one window that leaves its image, at x = -1,
    // expects zeros in column 0 and copies elsewhere.
    Window w{c.in, c.gh, c.gw, c.offsets, false, false, 2.0f};
    const auto v = noise_free(count(c.in), 5);
    for (std::string sig : kSigs) {
      auto r = run(runner, sig, w, v, {}, 0, c.pad);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      const auto want = model(w, v, sig.find(".fe.") != std::string::npos);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << sig << " depth pad " << c.pad[3] << " at " << i;
    }
  }
}

TEST(Fp16ExtractGlimpse, InsideIsAnExactCopyAndMinusAHalfIsRowZero) {
  OpRunner runner;
  const Dims in = {1, 4, 6, 40};
  std::vector<uint16_t> v = noise(count(in), 21);  // NaNs and infinities too: copied as they are
  // Both offsets truncate to 0, so the window fits and the uniform type is never used; rounding
  // down would give -1 and bring in noise.
  Window w{in, 3, 5, {-0.5f, -0.9f}, false, false, 0.0f};
  for (std::string sig : kSigs) {
    auto r = run(runner, sig, w, v);
    ASSERT_EQ(r.status, 0);
    // Built straight from the input rather than through model(), so the copy is also checked
    // independently of it.
    std::vector<uint16_t> want;
    for (uint32_t a = 0; a < 3; ++a)
      for (uint32_t c = 0; c < 5; ++c)
        for (uint32_t d = 0; d < 40; ++d) want.push_back(v[(a * 6 + c) * 40 + d]);
    EXPECT_EQ(decode(r.elements), want) << sig;
  }
}

TEST(Fp16ExtractGlimpse, ImagesLeavingAlikeGetTheSameNoiseAndOtherTypesZeros) {
  OpRunner runner;
  const Dims one = {1, 5, 5, 32};
  auto img = noise_free(count(one), 9);
  // Both batches hold the same image and get the same offsets, so their statistics and fills
  // match, and only a generator restarted per image gives equal halves.
  std::vector<uint16_t> v = img;
  v.insert(v.end(), img.begin(), img.end());
  for (float noise : {0.0f, 1.0f, 2.0f}) {
    Window w{{2, 5, 5, 32}, 4, 4, {-2, 3, -2, 3}, false, false, noise};
    auto r = run(runner, kSigs[0], w, v);
    ASSERT_EQ(r.status, 0);
    const auto got = decode(r.elements);
    const size_t half = got.size() / 2;
    EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + half), std::vector<uint16_t>(got.begin() + half, got.end()))
        << noise;
    if (noise == 2.0f) {
      // Rows 0 and 1 of the window are above the image; columns 2 and 3 right of it.
      for (uint32_t a = 0; a < 4; ++a)
        for (uint32_t c = 0; c < 4; ++c)
          for (uint32_t d = 0; d < 32; ++d) {
            const uint16_t h = got[(a * 4 + c) * 32 + d];
            // The window starts at row -2, column 3 of a 5 x 5 image, so window element (2, 0) is
            // image element (0, 3). Only the first image is looked at here; the comparison of
            // halves covers the second.
            if (a < 2 || c >= 2) EXPECT_EQ(h, 0x0000) << a << " " << c;
            else EXPECT_EQ(h, img[((a - 2) * 5 + c + 3) * 32 + d]);
          }
    } else {
      EXPECT_EQ(got, model(w, v, false));
    }
  }
}

// Uniform noise stays inside the image's range (to float16 rounding).
TEST(Fp16ExtractGlimpse, UniformNoiseStaysInsideTheImagesRange) {
  OpRunner runner;
  const Dims in = {1, 3, 3, 32};
  const auto v = noise_free(count(in), 13);
  double lo = 1e9, hi = -1e9;
  for (uint16_t h : v) lo = std::min(lo, value16(h)), hi = std::max(hi, value16(h));
  // At (20, 20) the window misses the 3 x 3 image entirely, so every output element is noise.
  Window w{in, 6, 6, {20, 20}, false, false, 0.0f};
  auto r = run(runner, kSigs[1], w, v);
  ASSERT_EQ(r.status, 0);
  for (uint16_t h : decode(r.elements)) {
    EXPECT_GE(value16(h), lo);
    // The upper bound is inclusive because the largest draws round up to 2^31 as floats, which
    // maps to the maximum itself.
    EXPECT_LE(value16(h), hi);
  }
}

// An output larger than the window (more images, rows, columns or
// channels) takes the window at its own addressing: its elements are the
// window's for every placement and noise.
TEST(Fp16ExtractGlimpse, AnOutputLargerThanTheWindowTakesItAtItsOwnAddressing) {
  OpRunner runner;
  struct Place {
    Dims in;
    int32_t gh, gw;
    std::vector<float> offsets;
    Dims out;
  } places[] = {
      {{2, 5, 6, 40}, 3, 4, {1, 2, 0, 0}, {2, 5, 4, 40}},             // inside; more rows
      {{2, 5, 6, 40}, 3, 4, {-2, 1, 2, 5}, {3, 3, 7, 40}},            // across edges; more images and columns
      {{1, 12, 13, 33}, 10, 11, {1, 1}, {1, 10, 11, 64}},             // inside; more channels
      {{2, 5, 6, 20}, 7, 9, {-1, -2, 9, 9}, {2, 9, 10, 27}},          // larger than the image; wholly outside
  };
  for (auto const& p : places)
    for (float noise : {0.0f, 1.0f, 2.0f}) {
      Window w{p.in, p.gh, p.gw, p.offsets, false, false, noise};
      const auto v = noise_free(count(p.in), 6);
      for (std::string sig : kSigs) {
        zp_test::LogCapture log(0);
        auto r = run(runner, sig, w, v, p.out);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_FALSE(log.contains("ERROR")) << sig;
        const auto want = model(w, v, sig.find(".fe.") != std::string::npos);
        const auto got = decode(r.elements);
        ASSERT_EQ(got.size(), count(p.out));
        const uint32_t D = p.in[3];
        // The model is dense in the window's shape while the output is indexed by its own larger
        // shape, so k must advance once per element in this nesting. For the output {3, 3, 7, 40},
        // image 1 begins at element 840 but at 480 in the model.
        size_t k = 0;
        for (uint32_t b = 0; b < p.in[0]; ++b)
          for (uint32_t a = 0; a < uint32_t(p.gh); ++a)
            for (uint32_t c = 0; c < uint32_t(p.gw); ++c)
              for (uint32_t d = 0; d < D; ++d)
                ASSERT_EQ(got[((size_t{b} * p.out[1] + a) * p.out[2] + c) * p.out[3] + d], want[k++])
                    << sig << " noise " << noise << " at " << b << "," << a << "," << c << "," << d;
      }
    }
}

// Outputs smaller than the window (fewer rows, columns, images or channels)
// would be written past: refused, as are too few offsets.
TEST(Fp16ExtractGlimpse, AWindowNotTheOutputsOrTooFewOffsetsAreRefused) {
  OpRunner runner;
  const Dims in = {2, 5, 5, 32};
  const auto v = noise_free(count(in), 1);
  Window w{in, 3, 3, {0, 0, 1, 1}, false, false, 0.0f};
  // Each shape falls short in one dimension only: rows, columns, images, then channels, the last
  // with rows and columns to spare.
  for (Dims out : {Dims{2, 2, 3, 32}, Dims{2, 3, 2, 32}, Dims{1, 3, 3, 32}, Dims{2, 4, 4, 31}}) {
    zp_test::LogCapture log(0);
    auto r = run(runner, kSigs[0], w, v, out);
    EXPECT_EQ(uint8_t(r.status), 7u);
    // The message is matched as a substring, so rewording it in the operator breaks this test.
    EXPECT_TRUE(log.contains("does not match output"));
  }
  zp_test::LogCapture log(0);
  // Two images need four offsets; here the last x is dropped while the output keeps the window's
  // own shape, so the offset count is the only mismatch.
  auto r = run(runner, kSigs[0], w, v, {}, 3);
  EXPECT_EQ(uint8_t(r.status), 7u);
  EXPECT_TRUE(log.contains("offsets of 3 values for 2 images"));
}

}  // namespace
}  // namespace fp16_extract_glimpse_test
}  // namespace ops_int_test
