// Glimpse windows through the exported interface: the three rows from their
// computed signatures; exact crops inside, noise strips outside against an
// element model with its own 48-bit generator (restarted at 0x330E for every
// batch that needs noise); the offset transforms; zero bytes against the zero
// value on a quantized output; malformed sizes, noise types and outputs refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "os_api.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace extract_glimpse_test {
namespace {

// The 48-bit linear congruential generator, from the state 0x330E.
struct Lcg48 {
  uint64_t x = 0x330E;
  int32_t next() {
    x = (x * 0x5DEECE66Dull + 0xB) & ((uint64_t{1} << 48) - 1);
    return static_cast<int32_t>(x >> 17);
  }
};

TEST(ExtractGlimpse, TheGeneratorIsTheFortyEightBitOneFromItsSeed) {
  uint16_t s[3] = {0x330E, 0, 0};
  // The first draws from this seed, worked out by hand arithmetic.
  const int32_t known[] = {366850414, 1610402240, 206956554, 1869309841, 1239749840, 1687491058};
  Lcg48 ref;
  for (int i = 0; i < 2000; ++i) {
    const int32_t want = ref.next();
    if (i < 6) {
      EXPECT_EQ(want, known[i]);
    }
    EXPECT_EQ(nn_nrand48(s), want) << i;
  }
  EXPECT_EQ(s[0] | uint64_t{s[1]} << 16 | uint64_t{s[2]} << 32, ref.x);
}

struct Window {
  uint32_t B, H, W, D;
  int32_t gh, gw;
  std::vector<float> offsets;  // y, x per batch
  bool centered, normalized;
  int noise;
};

std::string sig_of(std::string const& tag) { return "ExtractGlimpse@" + tag + "*2.fi.ff.t*3"; }

OpTensor words(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor floats(std::vector<float> v, std::vector<uint32_t> dims) { return tensor("ff", dims, bytes_of(v)); }

// Truncation toward zero of a window corner; a NaN or a corner beyond 2^40
// lies far outside any image either way.
int64_t far_trunc(float v) {
  if (v != v) return -(int64_t{1} << 40);
  return int64_t(std::clamp(v, -1099511627776.0f, 1099511627776.0f));
}

// The element model: the value of each input element, the window's draws in
// strip order (later draws overwrite), then the raw overlap.
std::vector<uint8_t> model(Window const& w, OpTensor const& in, OpTensor const& out) {
  const unsigned es = element_bytes(in.tag);
  const int64_t H = w.H, W = w.W, gh = w.gh, gw = w.gw;
  const uint64_t area = uint64_t(gh) * gw * w.D;
  std::vector<uint8_t> r(w.B * area * es, 0xEE);
  auto value = [&](uint64_t k) -> float {
    if (in.tag == "ff") {
      float f;
      std::memcpy(&f, &in.elements[4 * k], 4);
      return f;
    }
    int32_t q = es == 1 ? in.elements[k] : int32_t(in.elements[2 * k] | in.elements[2 * k + 1] << 8);
    return in.step * float(q - in.offset);
  };
  auto store = [&](uint64_t k, float v) {
    if (out.tag == "ff") {
      std::memcpy(&r[4 * k], &v, 4);
      return;
    }
    const float hi = es == 1 ? 255.0f : 65535.0f;
    float q = std::nearbyint(std::fmaf(v, 1.0f / out.step, float(out.offset)));
    q = q < 0 ? 0 : q > hi ? hi : q;
    const uint32_t u = uint32_t(q);
    std::memcpy(&r[es * k], &u, es);
  };
  for (uint32_t i = 0; i < w.B; ++i) {
    float y = w.offsets[2 * i], x = w.offsets[2 * i + 1];
    const float fH = float(w.H), fW = float(w.W);
    if (w.normalized && w.centered) {
      y = fH / 2 + (y * fH) * 0.5f - float(gh) / 2;
      x = fW / 2 + (x * fW) * 0.5f - float(gw) / 2;
    } else if (w.normalized) {
      y *= fH;
      x *= fW;
    } else if (w.centered) {
      y += fH / 2;
      x += fW / 2;
    }
    const int64_t y0 = far_trunc(y), x0 = far_trunc(x);
    const uint64_t base = i * area;
    auto inside = [&](int64_t r0, int64_t c0) { return r0 >= 0 && r0 < H && c0 >= 0 && c0 < W; };
    const bool all_in = y0 >= 0 && y0 + gh <= H && x0 >= 0 && x0 + gw <= W;
    if (!all_in) {
      const uint64_t n = uint64_t(H) * W * w.D, first = i * n;
      Lcg48 g;
      std::function<float()> draw;
      if (w.noise == 0) {
        int32_t lo = 255, hi = 0;
        for (uint64_t k = 0; k < n; ++k) {
          const int32_t t = int32_t(value(first + k));
          lo = std::min(lo, t);
          hi = std::max(hi, t);
        }
        draw = [&g, lo, hi] { return std::fmaf(float(g.next()) * (1.0f / 2147483648.0f), float(hi - lo), float(lo)); };
      } else if (w.noise == 1) {
        float sum = 0, sq = 0;
        for (uint64_t k = 0; k < n; ++k) sum += value(first + k);
        const float mean = sum / float(n);
        for (uint64_t k = 0; k < n; ++k) sq += (value(first + k) - mean) * (value(first + k) - mean);
        const float sd = std::sqrt(sq / float(n));
        draw = [&g, mean, sd] {
          int64_t s = 0;
          for (int j = 0; j < 12; ++j) s += g.next();
          return std::fmaf(std::fmaf(float(s), 1.0f / 2147483648.0f, -6.0f), sd, mean);
        };
      } else if (w.noise == 3) {
        draw = [] { return 0.0f; };
      } else {
        std::fill(r.begin() + base * es, r.begin() + (base + area) * es, 0);
      }
      if (draw) {
        auto fill = [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
          for (int64_t a = r0; a < r1; ++a)
            for (int64_t b = c0; b < c1; ++b)
              for (uint32_t ch = 0; ch < w.D; ++ch) store(base + (uint64_t(a) * gw + b) * w.D + ch, draw());
        };
        if (y0 >= H || y0 + gh <= 0 || x0 >= W || x0 + gw <= 0) {
          fill(0, gh, 0, gw);
        } else {
          if (x0 + gw > W) fill(0, gh, W - x0, gw);
          if (x0 < 0) fill(0, gh, 0, -x0);
          if (y0 + gh > H) fill(H - y0, gh, 0, gw);
          if (y0 < 0) fill(0, -y0, 0, gw);
        }
      }
    }
    for (int64_t a = 0; a < gh; ++a)
      for (int64_t b = 0; b < gw; ++b)
        if (inside(y0 + a, x0 + b))
          for (uint32_t ch = 0; ch < w.D; ++ch) {
            const uint64_t s = ((uint64_t(i) * H + (y0 + a)) * W + (x0 + b)) * w.D + ch;
            std::memcpy(&r[es * (base + (uint64_t(a) * gw + b) * w.D + ch)], &in.elements[es * s], es);
          }
  }
  return r;
}

OpRunner::Result run(OpRunner& runner, Window const& w, OpTensor const& in, OpTensor const& out,
                     uint32_t offsets_last = 2) {
  std::vector<float> off;
  for (uint32_t i = 0; i < w.B; ++i) {
    off.push_back(w.offsets[2 * i]);
    off.push_back(w.offsets[2 * i + 1]);
    for (uint32_t k = 2; k < offsets_last; ++k) off.push_back(-99.0f);
  }
  // The flags in three types: a float, a quantized byte and a word.
  const float c = w.centered ? 1.5f : 0.25f;
  OpTensor centered = floats({c}, {1, 1, 1, 1});
  OpTensor normalized = tensor("fB", {1, 1, 1, 1}, {uint8_t(w.normalized ? 9 : 4)}, 4, 0.5f);
  OpTensor noise = words({w.noise});
  return runner.run(sig_of(in.tag),
                    {in, words({w.gh, w.gw}), floats(off, {1, 1, w.B, offsets_last}), centered, normalized, noise}, out);
}

TEST(ExtractGlimpse, TheThreeRowsAsComputed) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "resize/extract_glimpse.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{sig_of("ff"), sig_of("fB"), sig_of("fH")}));
}

// Inputs whose noise statistics are not trivial: floats spread over
// [-125, 125], bytes and halfwords under a non-zero offset.
OpTensor input_of(std::string const& tag, Window const& w, uint32_t seed) {
  return tensor_of(tag, {w.B, w.H, w.W, w.D}, seed, tag == "ff" ? 0 : 17, tag == "fH" ? 0.01f : 0.75f);
}

TEST(ExtractGlimpse, WindowsInsideOutsideAndAcrossEveryEdgeForEveryTypeAndNoise) {
  OpRunner runner;
  struct Place {
    int32_t gh, gw;
    std::vector<float> offsets;
    bool centered, normalized;
  } places[] = {
      {3, 4, {1, 2, 0, 0}, false, false},             // inside, then at the corner
      {3, 4, {-2, 1, 2, 5}, false, false},            // over the top; over the right edge
      {4, 5, {4, -3, -1.75f, -2.5f}, false, false},   // bottom-left corner; top-left corner
      {7, 9, {-1, -2, 9, 9}, false, false},           // larger than the image; wholly outside
      {2, 3, {-0.5f, 0.5f, 0.9f, -0.9f}, true, true}, // normalized about the centre
      {2, 3, {0.25f, 0.5f, 0.99f, -0.2f}, false, true},
      {2, 3, {-3.5f, 1, -0.5f, -7}, true, false},
      {1, 1, {-100, 3, 2, 2}, false, false},
  };
  for (std::string tag : {"ff", "fB", "fH"}) {
    for (auto const& p : places) {
      for (int noise : {0, 1, 2, 3}) {
        Window w{2, 5, 6, 3, p.gh, p.gw, p.offsets, p.centered, p.normalized, noise};
        OpTensor in = input_of(tag, w, 11 + noise);
        OpTensor out = out_of(tag, {2, uint32_t(p.gh), uint32_t(p.gw), 3}, tag == "ff" ? 0 : 9, tag == "fB" ? 0.5f : 0.02f);
        auto r = run(runner, w, in, out);
        ASSERT_EQ(r.load, 0) << tag;
        ASSERT_EQ(r.status, 0) << tag;
        EXPECT_EQ(r.elements, model(w, in, out)) << tag << " " << p.gh << "x" << p.gw << " y=" << p.offsets[0]
                                                 << " x=" << p.offsets[1] << " noise " << noise;
      }
    }
  }
}

TEST(ExtractGlimpse, AWindowInsideIsAnExactCropAndMinusAHalfTruncatesToZero) {
  OpRunner runner;
  // y' = -0.5 (centred: y + H/2) and x' = -0.9 both start at row/column 0:
  // no noise at all, even with a noise type that would show.
  Window w{1, 4, 4, 2, 2, 3, {-2.5f, -2.9f}, true, false, 0};
  OpTensor in = tensor_of("fB", {1, 4, 4, 2}, 5, 3, 1.0f);
  OpTensor out = out_of("fB", {1, 2, 3, 2}, 200, 0.125f);
  auto r = run(runner, w, in, out);
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (uint32_t a = 0; a < 2; ++a)
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t c = 0; c < 2; ++c) want.push_back(in.elements[index_of(in.dims, 0, a, b, c)]);
  EXPECT_EQ(r.elements, want) << "raw bytes, not requantized to the output";
}

TEST(ExtractGlimpse, ZeroBytesAgainstTheZeroValueOnAQuantizedOutput) {
  OpRunner runner;
  for (std::string tag : {"fB", "fH"}) {
    OpTensor in = tensor_of(tag, {1, 3, 3, 1}, 8, 0, 1.0f);
    OpTensor out = out_of(tag, {1, 2, 2, 1}, 77, 0.5f);
    for (int noise : {2, 3}) {
      // The window's top-left element is outside, the rest is the image's corner.
      Window w{1, 3, 3, 1, 2, 2, {-1, -1}, false, false, noise};
      auto r = run(runner, w, in, out);
      ASSERT_EQ(r.status, 0);
      const unsigned es = element_bytes(tag);
      ASSERT_EQ(r.elements.size(), 4 * es);
      for (unsigned k = 0; k < 3; ++k) {
        const uint32_t fill = noise == 2 ? 0 : 77;
        uint32_t got = 0;
        std::memcpy(&got, &r.elements[es * k], es);
        EXPECT_EQ(got, fill) << tag << " noise " << noise << " element " << k;
      }
      EXPECT_TRUE(std::equal(r.elements.end() - es, r.elements.end(), in.elements.begin())) << tag;
    }
  }
}

TEST(ExtractGlimpse, UniformNoiseOverValuesInTheUnitIntervalIsZero) {
  OpRunner runner;
  std::vector<float> v(2 * 2 * 2);
  for (size_t k = 0; k < v.size(); ++k) v[k] = 0.1f * float(k) + 0.05f;
  OpTensor in = tensor("ff", {2, 2, 2, 1}, bytes_of(v));
  Window w{2, 2, 2, 1, 3, 3, {-1, -1, 5, 5}, false, false, 0};
  auto r = run(runner, w, in, out_of("ff", {2, 3, 3, 1}));
  ASSERT_EQ(r.status, 0);
  std::vector<float> got(18);
  std::memcpy(got.data(), r.elements.data(), 72);
  for (size_t k = 0; k < 18; ++k) {
    const bool image = k < 9 && k % 3 != 0 && k >= 3;
    EXPECT_EQ(got[k], image ? v[(k / 3 - 1) * 2 + (k % 3 - 1)] : 0.0f) << k;
  }
}

TEST(ExtractGlimpse, EveryBatchThatNeedsNoiseRestartsTheSequence) {
  OpRunner runner;
  // Three batches of equal statistics (the same image), the middle one
  // inside: the first and the last get the same noise.
  std::vector<float> img(4 * 4);
  for (size_t k = 0; k < img.size(); ++k) img[k] = float(k * 13 % 40);
  std::vector<float> all;
  for (int b = 0; b < 3; ++b) all.insert(all.end(), img.begin(), img.end());
  OpTensor in = tensor("ff", {3, 4, 4, 1}, bytes_of(all));
  for (int noise : {0, 1}) {
    Window w{3, 4, 4, 1, 3, 3, {7, 7, 0, 0, 9, -9}, false, false, noise};
    auto r = run(runner, w, in, out_of("ff", {3, 3, 3, 1}));
    ASSERT_EQ(r.status, 0);
    std::vector<float> got(27);
    std::memcpy(got.data(), r.elements.data(), 108);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 9, got.begin() + 18)) << noise;
    // The draws differ among themselves: it is a sequence, not one value.
    EXPECT_NE(got[0], got[1]) << noise;
    EXPECT_EQ(r.elements, model(w, in, out_of("ff", {3, 3, 3, 1}))) << noise;
  }
}

TEST(ExtractGlimpse, TheDebugLinesAtAHighLogLevel) {
  OpRunner runner;
  zp_test::LogCapture cap(12);
  Window w{1, 3, 4, 2, 2, 2, {0, 0}, true, false, 1};
  auto r = run(runner, w, input_of("ff", w, 3), out_of("ff", {1, 2, 2, 2}));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("extract_glimpse:226:ExtractGlimpseFull_impl ... indims=1x3x4x2"));
  EXPECT_TRUE(cap.contains("extract_glimpse:227: ... glimpse=2x2"));
  EXPECT_TRUE(cap.contains("extract_glimpse:228: ... offsets: centered=1 normalized=0"));
  EXPECT_TRUE(cap.contains("extract_glimpse:229: ... noise_type=1"));
}

TEST(ExtractGlimpse, MalformedSizesNoiseTypesAndOutputsAreRefused) {
  OpRunner runner;
  struct Bad {
    int32_t gh, gw;
    int noise;
    std::vector<uint32_t> out;
    char const* why;
  } bad[] = {
      {2, 2, 4, {1, 2, 2, 2}, "noise type"},
      {2, 2, 255, {1, 2, 2, 2}, "noise type"},
      {0, 2, 0, {1, 0, 2, 2}, "does not match"},
      {2, -1, 0, {1, 2, 1, 2}, "does not match"},
      {2, 2, 0, {1, 2, 3, 2}, "does not match"},
      {2, 2, 0, {1, 2, 2, 1}, "does not match"},
      {2, 2, 0, {2, 2, 2, 2}, "does not match"},
  };
  for (auto const& b : bad) {
    zp_test::LogCapture cap;
    Window w{1, 3, 3, 2, b.gh, b.gw, {-1, -1}, false, false, b.noise};
    auto r = run(runner, w, input_of("fB", w, 1), out_of("fB", b.out));
    EXPECT_EQ(low_byte(r.status), 255u) << b.why << " " << b.gh << "x" << b.gw;
    EXPECT_TRUE(cap.contains("extract_glimpse:")) << b.why;
    EXPECT_TRUE(cap.contains(b.why)) << b.why;
  }
  // Offsets of one element per batch cannot hold an x.
  zp_test::LogCapture cap;
  Window w{2, 3, 3, 1, 1, 1, {0, 0, 0, 0}, false, false, 0};
  std::vector<float> one = {0, 0};
  OpTensor centered = floats({0}, {1, 1, 1, 1});
  auto r = runner.run(sig_of("ff"), {input_of("ff", w, 2), words({1, 1}), floats(one, {1, 1, 2, 1}), centered, centered, centered},
                      out_of("ff", {2, 1, 1, 1}));
  EXPECT_EQ(low_byte(r.status), 255u);
  EXPECT_TRUE(cap.contains("extract_glimpse:"));
}

TEST(ExtractGlimpse, OffsetsWithAWiderLastDimReadTheirFirstTwo) {
  OpRunner runner;
  Window w{2, 5, 5, 2, 3, 2, {-1, 4, 2, 1}, false, false, 1};
  OpTensor in = input_of("fH", w, 21);
  OpTensor out = out_of("fH", {2, 3, 2, 2}, 3, 0.03f);
  auto r = run(runner, w, in, out, 5);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, model(w, in, out));
}

// Random images, windows and flags, with boundary values (0, 1, 2^31,
// 2^32 - 1, 2^62, NaN) among the offsets, sizes and noise words: the model's
// bytes, or a refusal for sizes and noise types out of range.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
TEST(ExtractGlimpse, FuzzWindowsAndFlagsAgainstTheModel) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x6A1, 120);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  OpRunner runner;
  auto boundary_word = [&] { return int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 5])); };
  auto offset = [&]() -> float {
    static const float b[] = {0.0f, 1.0f, 2147483648.0f, 4294967295.0f, 4611686018427387904.0f, -2147483648.0f,
                              -0.5f, std::nanf("")};
    if (rng() % 3 == 0) return b[rng() % 8];
    return float(int(rng() % 65) - 32) / 4.0f;
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it);
    // The runner keeps each graph it ran until it goes: a long run drops the
    // last input's (some 140 KiB each; 12,800 of them filled the heap).
    trisk::graph_registry_delete_all();
    zp_test::FuzzInputScope bound("the op", it);
    const std::string tag = it % 3 == 0 ? "ff" : it % 3 == 1 ? "fB" : "fH";
    Window w{1 + rng() % 2, 1 + rng() % 5, 1 + rng() % 5, 1 + rng() % 3, 0, 0, {}, rng() % 2 == 0, rng() % 2 == 0, 0};
    w.gh = rng() % 8 == 0 ? boundary_word() : int32_t(1 + rng() % 6);
    w.gw = rng() % 8 == 0 ? boundary_word() : int32_t(1 + rng() % 6);
    const int32_t noise_word = rng() % 6 == 0 ? boundary_word() : int32_t(rng() % 5);
    w.noise = noise_word;
    for (uint32_t i = 0; i < 2 * w.B; ++i) w.offsets.push_back(offset());
    const unsigned type = uint8_t(int64_t(float(noise_word)));
    const bool valid = type <= 3 && w.gh > 0 && w.gw > 0;
    OpTensor in = input_of(tag, w, uint32_t(it));
    const uint32_t oh = valid ? uint32_t(w.gh) : 1, ow = valid ? uint32_t(w.gw) : 1;
    OpTensor out = out_of(tag, {w.B, oh, ow, w.D}, tag == "ff" ? 0 : int32_t(rng() % 200), 0.125f);
    auto r = run(runner, w, in, out);
    ASSERT_EQ(r.load, 0);
    if (!valid) {
      EXPECT_EQ(low_byte(r.status), 255u) << w.gh << "x" << w.gw << " noise " << noise_word;
      continue;
    }
    ASSERT_EQ(r.status, 0);
    w.noise = int(type);  // the word's low byte, after the float truncation
    EXPECT_EQ(r.elements, model(w, in, out)) << tag << " " << w.gh << "x" << w.gw << " at " << w.offsets[0] << ","
                                             << w.offsets[1] << " c" << w.centered << " n" << w.normalized
                                             << " noise " << type;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace extract_glimpse_test
}  // namespace ops_int_test
