// Float16 grid sampling of flat images: every signature through the
// exported interface against a scalar model of the stated single-precision
// order; worked values (pixel centres, half a pixel outside, reflection,
// border, nearest ties); the gather and plain forms equal, with the stores
// ending at B x Ho x Wo x C; operands that do not agree refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/resize/fp16_grid_sample.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_grid_sample_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// ---- the sampling constants of the usual semantics ----

std::vector<int32_t> consts_of(uint32_t H, uint32_t W, bool align) {
  // Nine constants, each repeated over 32 lanes, so constant k starts at word 32 * k. W = 4
  // without aligned corners gives span 4, inverse 0.25, origin -0.5 and scale 2; W = 5 with them
  // gives span 4, inverse 0.25, origin 0 and scale 2. Constants 2 and 5 stay zero and the model
  // does not read them.
  const float span_x = align ? float(W) - 1 : float(W), span_y = align ? float(H) - 1 : float(H);
  const float v[9] = {span_x, span_y, 0, 1.0f / span_x, 1.0f / span_y, 0, align ? 0.0f : -0.5f,
                      align ? (float(W) - 1) / 2 : float(W) / 2, align ? (float(H) - 1) / 2 : float(H) / 2};
  std::vector<int32_t> w(9 * 32);
  for (unsigned k = 0; k < 9; ++k)
    for (unsigned l = 0; l < 32; ++l) std::memcpy(&w[k * 32 + l], &v[k], 4);
  return w;
}

// ---- the model ----

struct Scene {
  // Extents that the two vectors must match: img holds their product in halves, depth varying
  // fastest, and grid holds an x, y pair for each of the B x Ho x Wo points.
  Dims in;  // B, H, W, C
  uint32_t Ho, Wo;
  bool align;
  int32_t pad;
  std::vector<uint16_t> img, grid;
};

// A sampling position on one axis: the lower pixel i, which may lie outside the image, and the
// weight f of pixel i + 1.
struct AxisM {
  long i;
  float f;
};

// Maps a grid value to a pixel position: g * scale + scale takes [-1, 1] to [0, 2 * scale], and
// the half pixel taken off without aligned corners puts pixel centres on whole numbers. With W =
// 4, g = -0.5 gives -1 + 2 - 0.5 = 0.5, so i = 0 and f = 0.5.
AxisM axis_model(uint16_t g, float scale, float span, float inv, float origin, bool align, int32_t pad, uint32_t S) {
  float v = float(value16(g)) * scale;
  v += scale;
  if (!align) v -= 0.5f;
  // Reflection measures the distance from the origin in spans; an odd number of whole spans means
  // the position runs backwards. For W = 4 and v = 4.5: u = 5 * 0.25 = 1.25, n = 1, e = 1, and 4 -
  // 1 - 0.5 = 2.5. A result between -0.5 and 0 is raised to 0.
  if (pad == 2) {
    const float u = std::fabs((v - origin) * inv);
    const float n = std::floor(u);
    const float e = (u - n) * span;
    v = (std::fmod(n, 2.0f) == 1.0f ? span - e : e) + origin;
    if (v < 0) v = 0;
  }
  AxisM a{long(std::floor(v)), v - std::floor(v)};
  // The weight has to be cleared before the index is clamped, because clamping hides that the
  // position was outside. For S = 4, v = 4.5 starts as i = 4, f = 0.5 and ends as i = 3, f = 0:
  // the last pixel alone. Zero padding skips this and keeps outside indices for the lookup to
  // reject.
  if (pad == 1 || pad == 2) {
    if (a.i < 0 || a.i >= long(S) - 1) a.f = 0;
    a.i = std::max(0L, std::min(a.i, long(S) - 1));
  }
  return a;
}

// Compares the two weights after rounding to float16, so a fraction of 0.5001 counts as a tie. On
// a tie an odd index goes up and an even one stays, except that a grid half of +0.0 also goes up;
// g == 0 compares bits, so -0.0 (0x8000) does not qualify. The result can equal the image size,
// which the caller must check.
long nearest_model(AxisM a, uint16_t g) {
  const uint16_t p = round16(a.f), q = round16(1.0 - value16(p));
  const bool up = value16(p) > value16(q) || (p == q && ((a.i & 1) != 0 || g == 0));
  return up ? a.i + 1 : a.i;
}

std::vector<uint16_t> model(Scene const& s, bool nearest) {
  const uint32_t B = s.in[0], H = s.in[1], W = s.in[2], C = s.in[3], N = s.Ho * s.Wo;
  // The model takes its numbers from lane 0 of the same constants the op receives, so both start
  // from identical rounded inverses and spans.
  const auto k = consts_of(H, W, s.align);
  float c[9];
  for (unsigned j = 0; j < 9; ++j) std::memcpy(&c[j], &k[j * 32], 4);
  // Any padding word other than 1 or 2 behaves as zero padding.
  const int32_t pad = s.pad == 1 || s.pad == 2 ? s.pad : 0;
  std::vector<uint16_t> r;
  // Outside pixels read as zero. The coordinates are signed so that index -1, which zero padding
  // lets through, is caught rather than wrapped.
  auto px = [&](uint32_t b, long x, long y, uint32_t ch) -> float {
    if (x < 0 || y < 0 || x >= long(W) || y >= long(H)) return 0.0f;
    return float(value16(s.img[((b * H + y) * W + x) * C + ch]));
  };
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t p = 0; p < N; ++p) {
      const uint16_t gx = s.grid[(b * N + p) * 2], gy = s.grid[(b * N + p) * 2 + 1];
      // Each axis has its own scale, span and inverse, but both share the origin in c[6].
      const AxisM ax = axis_model(gx, c[7], c[0], c[3], c[6], s.align, pad, W);
      const AxisM ay = axis_model(gy, c[8], c[1], c[4], c[6], s.align, pad, H);
      for (uint32_t ch = 0; ch < C; ++ch) {
        // Nearest copies the stored half without going through float, so NaN payloads survive; a
        // pixel outside gives zero bits.
        if (nearest) {
          const long xn = nearest_model(ax, gx), yn = nearest_model(ay, gy);
          const bool ok = xn >= 0 && yn >= 0 && xn < long(W) && yn < long(H);
          r.push_back(ok ? s.img[((b * H + yn) * W + xn) * C + ch] : 0);
          continue;
        }
        // The order is part of what is tested: blend along x in both rows, then along y, all in
        // single precision, with one rounding to float16 at the end. The widening to double
        // happens after the float sum and does not change it.
        const float g = 1.0f - ax.f, h = 1.0f - ay.f;
        const float s0 = px(b, ax.i, ay.i, ch) * g + px(b, ax.i + 1, ay.i, ch) * ax.f;
        const float s1 = px(b, ax.i, ay.i + 1, ch) * g + px(b, ax.i + 1, ay.i + 1, ch) * ax.f;
        r.push_back(round16(double(s0 * h + s1 * ay.f)));
      }
    }
  return r;
}

// Finite halves in (-4, 4).
std::vector<uint16_t> finite(uint32_t n, uint32_t seed) {
  // A blend is a weighted mean, so results stay near this range too, far below the float16 limit
  // of 65504.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16(u(rng));
  return v;
}

// Grid values around [-1.3, 1.3] with exact ties, zeros of both signs and pixel centres mixed in.
std::vector<uint16_t> grid_values(uint32_t n, uint32_t seed, uint32_t W) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.3, 1.3);
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    // One value in ten is a signed zero and one in ten a multiple of 2 / W counted from -1. Step j
    // lands at position j - 0.5 without aligned corners: for W = 4, j = 1 is g = -0.5 and position
    // 0.5, a tie. The step runs to W + 1, past the right edge.
    const uint32_t k = rng() % 10;
    if (k == 0)
      h = rng() % 2 ? 0x0000 : 0x8000;
    else if (k == 1)
      h = round16(2.0 * double(rng() % (W + 2)) / W - 1.0);  // ties and edges without aligned corners
    else
      h = round16(u(rng));
  }
  return v;
}

// The grid uses the next seed so that it does not follow the same random stream as the image. The
// tie steps are derived from the width for both coordinates.
Scene scene(Dims in, uint32_t Ho, uint32_t Wo, bool align, int32_t pad, uint32_t seed) {
  Scene s{in, Ho, Wo, align, pad, finite(count(in), seed), grid_values(in[0] * Ho * Wo * 2, seed + 1, in[2])};
  return s;
}

// ---- the graph runs ----

bool is_nearest(std::string const& sig) { return sig.find("nearest") != std::string::npos; }

// Builds the operands in the order the ops take them: image, grid, align, mode unless nearest,
// padding, lanes, constants. Empty out_dims or consts mean the matching ones are derived from the
// scene, so a caller cannot pass an empty constants tensor this way.
OpRunner::Result run(OpRunner& runner, std::string const& sig, Scene const& s, Dims out_dims = {},
                     std::vector<int32_t> consts = {}) {
  // The tags of the signature come in the order output, image, grid and decide where each of the
  // three is placed.
  const auto tags = tags_of(sig);
  if (out_dims.empty()) out_dims = {s.in[0], s.Ho, s.Wo, s.in[3]};
  if (consts.empty()) consts = consts_of(s.in[1], s.in[2], s.align);
  OpTensor grid = halves_t(tags[2], {s.in[0], s.Ho, s.Wo, 2}, s.grid);
  // Starts from a one-word Int32 tensor and replaces both extents and bytes; the two must be
  // changed together to stay consistent.
  OpTensor ct = mask_t(0);
  ct.dims = {1, 1, 1, uint32_t(consts.size())};
  ct.elements = bytes_of(consts);
  OpTensor lanes = mask_t(0);
  lanes.dims = {1, 1, 1, 160};
  lanes.elements = bytes_of(std::vector<int32_t>(160, 0));
  std::vector<OpTensor> ins = {halves_t(tags[1], s.in, s.img), grid, float_t(s.align ? 1.0f : 0.0f)};
  // The nearest signatures have three Int32 inputs, the others four; pushing the mode for a
  // nearest op would shift every operand after it.
  if (!is_nearest(sig)) ins.push_back(mask_t(0));  // interpolation mode, not read
  ins.push_back(mask_t(s.pad));
  ins.push_back(lanes);
  ins.push_back(ct);
  return runner.run(sig, ins, out_t(tags[0], out_dims));
}

// The (out, in, grid) mixes the op table lists for each op. A row whose
// tags were lost names three alternating placements (a repeated tag would
// have kept its text as "*2"): "fe.Fe.fe" or "Fe.fe.Fe". GridSample and
// nearest lose two rows, so both are theirs; shortD, nearest.shortD and
// d16to32 lose one, so both are registered as its candidates.
const char* const kAlternating[] = {"fe.Fe.fe", "Fe.fe.Fe"};
// Signatures are put together as name, "@", placement, ".t." and ints. lost says how many
// alternating rows are really the op's own: 2 means both, 1 means one of the two.
struct Op {
  const char* name;
  const char* ints;
  std::set<std::string> fixed;
  unsigned lost;
};
const Op kOps[] = {
    {"GridSample.shortD", "fi*4", {"fe*3", "fe*2.Fe", "Fe*2.fe", "Fe*3"}, 1},
    {"GridSample", "fi*4", {"fe*3", "Fe*3"}, 2},
    {"GridSample.d16to32", "fi*4", {"fe*3", "fe*2.Fe", "Fe*2.fe", "Fe*3"}, 1},
    {"GridSample.nearest.shortD", "fi*3", {"fe*3", "fe*2.Fe", "Fe*2.fe", "Fe*3"}, 1},
    {"GridSample.nearest", "fi*3", {"fe*3", "Fe*3"}, 2},
};

// candidate marks a row that stands for one of two possibilities and so is not certain by itself.
struct Row {
  std::string sig;
  bool candidate;
};
// Expands the table into full signatures. An op with four fixed rows yields six and one with two
// yields four: 3 * 6 + 2 * 4 = 26 in all, six of them candidates.
std::vector<Row> derived_rows() {
  std::vector<Row> r;
  for (auto const& op : kOps) {
    for (auto const& m : op.fixed) r.push_back({std::string(op.name) + "@" + m + ".t." + op.ints, false});
    for (const char* m : kAlternating)
      r.push_back({std::string(op.name) + "@" + m + ".t." + op.ints, op.lost < 2});
  }
  return r;
}
std::vector<std::string> signatures() {
  std::vector<std::string> r;
  for (auto const& row : derived_rows()) r.push_back(row.sig);
  return r;
}

TEST(Fp16GridSampleSignatures, TheRegisteredRowsAreTheDerivedTable) {
  std::set<std::string> want;
  unsigned candidates = 0;
  for (auto const& row : derived_rows()) {
    // The registry names a row by its op and its signature, as in "q::GridSample
    // GridSample@fe*3.t.fi*4". Comparing whole sets makes a missing row fail as well as an extra
    // one.
    want.insert("q::" + row.sig.substr(0, row.sig.find('@')) + " " + row.sig);
    candidates += row.candidate;
  }
  EXPECT_EQ(registered_in("resize/fp16_grid_sample.cpp"), want);
  EXPECT_EQ(candidates, 2u * 3);
  EXPECT_EQ(want.size(), 3u * 6 + 2u * 4);
}

// The op objects' size codes: 0xa2 for the ops with four Int32 inputs, 0x92
// for the others.
TEST(Fp16GridSampleSignatures, OpObjectSizeCodes) {
  trisk::register_builtin_ops();
  unsigned seen = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, while the signature below is a string found
    // by its offset into the shared signature text.
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "resize/fp16_grid_sample.cpp" && path != "resize/fp16_grid_sample_crt.cpp" &&
        path != "resize/fp16_deform_attn.cpp")
      continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      const bool four = sig.find("fi*4") != std::string::npos;
      EXPECT_EQ(rec->impls[i].size_align_code, four ? 0xa2u : 0x92u) << sig;
      ++seen;
    }
  }
  // The total makes the test fail if a file is renamed or not registered, in which case the loop
  // would check too little and still pass.
  EXPECT_EQ(seen, 26u + 32u + 4u);
}

// Runs each signature through the op runner with both corner settings. Padding 5 stands for the
// unlisted words, which the model treats as zeros.
TEST(Fp16GridSample, EverySignatureMatchesTheModelInEveryPaddingMode) {
  OpRunner runner;
  uint32_t seed = 10;
  for (auto const& sig : signatures()) {
    for (int32_t pad : {0, 1, 2, 5}) {
      for (bool align : {false, true}) {
        // 3 x 23 gives 69 points per batch and the depths are 20 or 40, so neither points nor
        // depth end on a multiple of 16 or 32. Two batches also show a wrong batch offset. The
        // seed moves on, giving every combination its own data.
        const Scene s = scene({2, 3, 5, sig.find("d16to32") != std::string::npos ? 20u : 40u}, 3, 23, align, pad, seed++);
        auto r = run(runner, sig, s);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        const auto want = model(s, is_nearest(sig));
        ASSERT_EQ(decode(r.elements), want) << sig << " pad " << pad << " align " << align;
      }
    }
  }
}

// ---- worked values ----

// Grid of one row of points.
Scene row_scene(Dims in, std::vector<double> gx, std::vector<double> gy, bool align, int32_t pad,
                std::vector<uint16_t> img) {
  // One batch and one output row, with a point per entry of gx; gy must be at least as long.
  Scene s{in, 1, uint32_t(gx.size()), align, pad, std::move(img), {}};
  for (size_t i = 0; i < gx.size(); ++i) {
    s.grid.push_back(round16(gx[i]));
    s.grid.push_back(round16(gy[i]));
  }
  return s;
}

// Steps of 0.25 from 0.25 up, distinct, nonzero and exact in float16 for up to 2048 pixels. A zero
// in a result therefore comes from the padding, and halves of these small values compare exactly.
std::vector<uint16_t> ramp(Dims in) {
  std::vector<uint16_t> v;
  for (uint32_t i = 0; i < count(in); ++i) v.push_back(round16(0.25 * double(i + 1)));
  return v;
}

TEST(Fp16GridSample, PixelCentresGiveThePixelExactly) {
  OpRunner runner;
  // Without aligned corners the centre of column x of W = 4 is (2x + 1) / 4 - 1,
  // of row y of H = 2 is y - 0.5; with them 2x / (W - 1) - 1 of W = 5.
  for (bool align : {false, true}) {
    // Both shapes have spans that are powers of two (4 and 2), so the grid values below are exact
    // in float16 and the fractions come out as exactly zero.
    const Dims in = align ? Dims{1, 3, 5, 3} : Dims{1, 2, 4, 3};
    std::vector<double> gx, gy;
    std::vector<uint32_t> px;
    for (uint32_t y = 0; y < in[1]; ++y)
      for (uint32_t x = 0; x < in[2]; ++x) {
        // Inverts the mapping of the sampler: for x = 1 of W = 4, 3 / 4 - 1 = -0.25, and -0.25 * 2
        // + 2 - 0.5 = 1 again.
        gx.push_back(align ? 2.0 * x / (in[2] - 1) - 1 : (2.0 * x + 1) / in[2] - 1);
        gy.push_back(align ? 2.0 * y / (in[1] - 1) - 1 : (2.0 * y + 1) / in[1] - 1);
        px.push_back(y * in[2] + x);
      }
    const auto img = ramp(in);
    // All points lie inside the image, so the padding mode must make no difference, nor must the
    // choice between blending and nearest.
    for (int32_t pad : {0, 1, 2}) {
      const Scene s = row_scene(in, gx, gy, align, pad, img);
      for (const char* sig : {"GridSample@fe*3.t.fi*4", "GridSample.nearest@fe*3.t.fi*3"}) {
        auto r = run(runner, sig, s);
        ASSERT_EQ(r.status, 0);
        std::vector<uint16_t> want;
        for (uint32_t p : px)
          for (uint32_t c = 0; c < 3; ++c) want.push_back(img[p * 3 + c]);
        EXPECT_EQ(decode(r.elements), want) << sig << " align " << align << " pad " << pad;
      }
    }
  }
}

TEST(Fp16GridSample, HalfAPixelOutsideBlendsWithZerosBorderClampsReflectionMirrors) {
  OpRunner runner;
  const Dims in = {1, 2, 4, 1};
  const auto img = ramp(in);  // row 0: 0.25 0.5 0.75 1.0; row 1: 1.25 ... 2.0
  auto v = [&](uint32_t y, uint32_t x) { return value16(img[y * 4 + x]); };
  // x: -1 (ix = -0.5), -1.5 (ix = -1.5), +1 (ix = 3.5), 1.5 (ix = 4.5); y on row 0's centre.
  const std::vector<double> gx = {-1.0, -1.5, 1.0, 1.5}, gy = {-0.5, -0.5, -0.5, -0.5};
  // Zero padding at ix = -0.5 weighs pixel -1 (zero) and pixel 0 equally: 0.25 / 2 = 0.125. At
  // -1.5 both pixels, -2 and -1, are outside, which gives 0. Padding 9 has to repeat the results
  // of 0.
  struct Case {
    int32_t pad;
    std::vector<double> want;
  } cases[] = {
      {0, {v(0, 0) / 2, 0.0, v(0, 3) / 2, 0.0}},
      {1, {v(0, 0), v(0, 0), v(0, 3), v(0, 3)}},
      // Reflection about -0.5 and 3.5: -0.5 -> -0.5 (0 after the negative
      // clamp), -1.5 -> +0.5, 3.5 -> 3.5, 4.5 -> 2.5.
      {2, {v(0, 0), (v(0, 0) + v(0, 1)) / 2, v(0, 3), (v(0, 2) + v(0, 3)) / 2}},
      {9, {v(0, 0) / 2, 0.0, v(0, 3) / 2, 0.0}},
  };
  for (auto const& c : cases) {
    const Scene s = row_scene(in, gx, gy, false, c.pad, img);
    for (const char* sig : {"GridSample@fe*3.t.fi*4", "GridSample.shortD@Fe*3.t.fi*4", "GridSample.d16to32@fe*3.t.fi*4"}) {
      auto r = run(runner, sig, s);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      // Fatal, because the loop below indexes four results.
      ASSERT_EQ(got.size(), 4u);
      for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(value16(got[i]), c.want[i]) << sig << " pad " << c.pad << " point " << i;
    }
  }
}

TEST(Fp16GridSample, NearestTiesKeepEvenRoundOddUpAndPositiveZeroUp) {
  OpRunner runner;
  // Fraction exactly one half: ix = x0 + 0.5 at g = 2 (x0 + 1) / W - 1.
  struct Case {
    uint32_t W;
    double g;
    // Expected column after the tie is resolved. For W = 8 and g = -0.5: -0.5 * 4 + 4 - 0.5 = 1.5,
    // so column 1 is odd and goes up to 2.
    uint32_t col;
  } cases[] = {
      {8, -0.75, 0},  // x0 = 0, even: stays
      {8, -0.5, 2},   // x0 = 1, odd: up
      {8, -0.25, 2},  // x0 = 2, even: stays
      {6, 0.0, 3},    // x0 = 2 with +0.0: up
      {6, -0.0, 2},   // x0 = 2 with -0.0: stays
  };
  for (auto const& c : cases) {
    // Two channels, so that both halves of the chosen pixel are checked. The -0.0 case also relies
    // on the sign surviving the conversion to a half in row_scene.
    const Dims in = {1, 1, c.W, 2};
    const auto img = ramp(in);
    const Scene s = row_scene(in, {c.g}, {0.0}, false, 0, img);
    for (const char* sig : {"GridSample.nearest@fe*3.t.fi*3", "GridSample.nearest.shortD@Fe*3.t.fi*3"}) {
      auto r = run(runner, sig, s);
      ASSERT_EQ(r.status, 0);
      // y: H = 1, gy = +0.0 gives iy = 0: row 0.
      EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{img[c.col * 2], img[c.col * 2 + 1]})) << c.W << " " << c.g;
    }
  }
}

TEST(Fp16GridSample, NearestCopiesInputBitsOrZeros) {
  OpRunner runner;
  Scene s = scene({1, 4, 6, 9}, 5, 13, false, 0, 3);
  // Replaces the finite image after the scene is built; the grid stays as it was.
  s.img = noise(count(s.in), 4);  // NaNs and infinities copied as they are
  auto r = run(runner, "GridSample.nearest@fe*3.t.fi*3", s);
  ASSERT_EQ(r.status, 0);
  // Membership alone would accept a wrong pixel, so the comparison with the model follows; the set
  // shows separately that no half was altered on the way.
  const std::set<uint16_t> in(s.img.begin(), s.img.end());
  for (uint16_t h : decode(r.elements)) EXPECT_TRUE(h == 0 || in.count(h)) << h;
  EXPECT_EQ(decode(r.elements), model(s, true));
}

TEST(Fp16GridSample, DepthsGridsAndSizesThatDoNotAgreeAreRefused) {
  OpRunner runner;
  const Scene s = scene({1, 3, 4, 8}, 2, 3, false, 0, 7);
  struct Case {
    // out replaces the output extents, and an empty consts keeps the regular constants, so each
    // row breaks a single thing.
    Dims out;
    std::vector<int32_t> consts;
    const char* text;
  } cases[] = {
      {{1, 2, 3, 9}, {}, "do not agree"},      // output depth 9, input 8
      {{1, 2, 4, 8}, {}, "do not agree"},      // 8 points, the grid holds 6
      {{2, 2, 3, 8}, {}, "do not agree"},      // two batches of one image
      {{1, 2, 3, 8}, std::vector<int32_t>(100, 0), "sampling constants of 100 words"},
  };
  for (auto const& c : cases)
    for (const char* sig : {"GridSample@fe*3.t.fi*4", "GridSample.nearest.shortD@Fe*3.t.fi*3"}) {
      // The capture has to exist before the run to receive the refusal message. The status is
      // compared in its low byte.
      zp_test::LogCapture log(0);
      auto r = run(runner, sig, s, c.out, c.consts);
      EXPECT_EQ(uint8_t(r.status), 2u) << sig;
      EXPECT_TRUE(log.contains(c.text)) << sig << " " << c.text;
    }
}

TEST(Fp16GridSample, ReflectionWritesItsDebugLineTwicePerGroup) {
  OpRunner runner;
  // 70 points make two groups, and two lines per group give the four expected below.
  const Scene s = scene({1, 3, 4, 2}, 1, 70, false, 2, 8);  // two groups
  zp_test::LogCapture log(11);
  auto r = run(runner, "GridSample@fe*3.t.fi*4", s);
  ASSERT_EQ(r.status, 0);
  unsigned n = 0;
  for (auto const& m : log.messages()) n += m.text.find("setting negative reflect coordinates to zero") != std::string::npos;
  EXPECT_EQ(n, 4u);
}

// ---- direct calls: gather and plain forms, stores inside the output ----

using fe = PlainFloat16Tensor;
using Fe = PlainFloat16Tensor_TCM;

// Holds the same scene twice, once in each of the two tensor placements, for calling the templates
// directly. The pointers refer to tensors owned by ts, so they are valid for as long as this
// object lives.
struct Direct {
  Tensors ts;
  Fe *out, *in, *grid;
  fe *out_d, *in_d, *grid_d;
  PlainFloatTensor* align;
  Int32Tensor *mode, *pad, *lanes, *consts;
  explicit Direct(Scene const& s) {
    const Dims od = {s.in[0], s.Ho, s.Wo, s.in[3]}, gd = {s.in[0], s.Ho, s.Wo, 2};
    out = &ts.make<Fe>(od);
    in = &ts.make<Fe>(s.in);
    grid = &ts.make<Fe>(gd);
    out_d = &ts.make<fe>(od);
    in_d = &ts.make<fe>(s.in);
    grid_d = &ts.make<fe>(gd);
    // Two bytes per half; the vectors must fit the extents used above, which scene guarantees.
    std::memcpy(in->raw_data(), s.img.data(), 2 * s.img.size());
    std::memcpy(in_d->raw_data(), s.img.data(), 2 * s.img.size());
    std::memcpy(grid->raw_data(), s.grid.data(), 2 * s.grid.size());
    std::memcpy(grid_d->raw_data(), s.grid.data(), 2 * s.grid.size());
    align = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(align->raw_data()) = s.align ? 1.0f : 0.0f;
    mode = &ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(mode->raw_data()) = 0;
    pad = &ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(pad->raw_data()) = s.pad;
    lanes = &ts.make<Int32Tensor>({1, 1, 1, 160});
    const auto k = consts_of(s.in[1], s.in[2], s.align);
    consts = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(k.size())});
    std::memcpy(consts->raw_data(), k.data(), 4 * k.size());
  }
  // Copies the logical elements, counted from the extents, not the whole storage.
  template <class T>
  static std::vector<uint16_t> halves(T& t) {
    auto const* p = static_cast<uint16_t const*>(t.raw_data());
    return std::vector<uint16_t>(p, p + trisk::ops_int::count_of(trisk::ops_int::dims_of(t)));
  }
  // Checks 256 bytes starting right behind the last logical element, which is stricter than
  // starting behind the storage: a vector store that rounds up to a full width shows here.
  template <class T>
  static bool guard_intact(T& t) {
    auto const* p = static_cast<uint8_t const*>(t.raw_data()) + 2 * trisk::ops_int::count_of(trisk::ops_int::dims_of(t));
    for (unsigned i = 0; i < 256; ++i)
      if (p[i] != kCanary) return false;
    return true;
  }
};

// Depths and point counts sit on and around vector sizes, for instance 63, 64 and 65 points, where
// the handling of a partial last store matters.
TEST(Fp16GridSampleGather, GatherAndPlainFormsAgreeAndStoresEndAtTheOutput) {
  for (uint32_t C : {1u, 3u, 20u, 33u, 40u, 64u, 70u})
    for (uint32_t N : {1u, 5u, 63u, 64u, 65u, 130u})
      for (int32_t pad : {0, 1, 2}) {
        // Border padding runs with aligned corners, the other two without. The seed depends on
        // depth and point count alone, so the three modes see the same image and grid.
        const Scene s = scene({2, 3, 5, C}, 1, N, pad == 1, pad, C * 1000 + N);
        Direct d(s);
        ASSERT_EQ((gridsample_shortd_hf_impl<Fe, Fe, Fe>(*d.out, *d.in, *d.grid, *d.align, *d.mode, *d.pad, *d.lanes,
                                                         *d.consts)),
                  0);
        ASSERT_EQ((gridsample_shortd_hf_impl<fe, fe, fe>(*d.out_d, *d.in_d, *d.grid_d, *d.align, *d.mode, *d.pad,
                                                         *d.lanes, *d.consts)),
                  0);
        // Computed once and used again for the last call, since the forms are required to agree
        // bit for bit.
        const auto want = model(s, false);
        EXPECT_EQ(Direct::halves(*d.out), want) << C << " " << N << " " << pad;
        EXPECT_EQ(Direct::halves(*d.out_d), want) << C << " " << N << " " << pad;
        EXPECT_TRUE(Direct::guard_intact(*d.out) && Direct::guard_intact(*d.out_d)) << C << " " << N;
        // Nearest, both forms.
        ASSERT_EQ((gridsample_shortd_nearest_hf<Fe, Fe, Fe>(*d.out, *d.in, *d.grid, *d.align, *d.pad, *d.lanes,
                                                            *d.consts)),
                  0);
        ASSERT_EQ((gridsample_nearest_idx_hf<fe, fe, fe>(*d.out_d, *d.in_d, *d.grid_d, *d.align, *d.pad, *d.lanes,
                                                         *d.consts)),
                  0);
        // The outputs still hold the blended results at this point, so a nearest call that stored
        // nothing would show wherever the two models differ.
        const auto near = model(s, true);
        EXPECT_EQ(Direct::halves(*d.out), near) << C << " " << N << " " << pad;
        EXPECT_EQ(Direct::halves(*d.out_d), near) << C << " " << N << " " << pad;
        EXPECT_TRUE(Direct::guard_intact(*d.out) && Direct::guard_intact(*d.out_d)) << C << " " << N;
        // Two points per store.
        ASSERT_EQ((gridsample_opt_impl_hf_d16to32<fe, fe, fe>(*d.out_d, *d.in_d, *d.grid_d, *d.align, *d.mode,
                                                              *d.pad, *d.lanes, *d.consts)),
                  0);
        // out_d held the nearest results before this call, which makes the comparison with want
        // show a missing store in the same way.
        EXPECT_EQ(Direct::halves(*d.out_d), want) << C << " " << N << " " << pad;
        EXPECT_TRUE(Direct::guard_intact(*d.out_d)) << C << " " << N;
      }
}

TEST(Fp16GridSampleGather, NoBatchWritesNothing) {
  Scene s = scene({1, 3, 5, 4}, 1, 3, false, 0, 2);
  Direct d(s);
  Tensors ts;
  // Batch 0 against an image and grid with one batch is accepted with status 0. The output counts
  // no elements, so the guard starts at its first byte, and the 1 x 3 x 4 halves of a single batch
  // (24 bytes) would fall inside it.
  auto& out = ts.make<Fe>({0, 1, 3, 4});
  EXPECT_EQ((gridsample_shortd_hf_impl<Fe, Fe, Fe>(out, *d.in, *d.grid, *d.align, *d.mode, *d.pad, *d.lanes,
                                                   *d.consts)),
            0);
  EXPECT_TRUE(Direct::guard_intact(out));
}

}  // namespace
}  // namespace fp16_grid_sample_test
}  // namespace ops_int_test
