// Argmax resize: the uniform-class shortcut (7; one differing pixel; 255 is
// mixed), the resize and argmax against a model of the 8-bit bilinear steps,
// the x4 kernel, the work-area limit, and every signature from a serialized
// graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Checks the argmax resize operator by building fixed-point axis records, filling score and
// class-map tensors from small formulas, and comparing the class indices it writes with a scalar
// model. One Axis value feeds both sides: words() packs it into the operator's parameter tensor,
// while pos() steps through the same scale and offset for the model. The score formula is likewise
// shared by the tensors and the model, so both see the same input. The direct tests call the
// templates below on tensors owned by the fixture, and the last test runs each signature through
// the graph runner.
template <class TOut, class TIn>
int argmax_resize(TOut& out, TIn const& scores, TIn const& class_map, Int32Tensor const& h_params,
                  Int32Tensor const& w_params);
template <class TOut, class TScratch, class TIn>
int argmax_resize(TOut& out, TScratch& scratch, TIn const& scores, TIn const& class_map, Int32Tensor const& h_params,
                  Int32Tensor const& w_params);

namespace argmax_resize_test {
namespace {

using ops_int_test::at;

// One axis of the resize. scale and offset are signed fixed point with 32 fraction bits, in input
// pixels. in_needed reaches the operator only; the model never reads it.
struct Axis {
  uint32_t out;
  int64_t scale, offset;
  int32_t in_needed;
};
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
// With half set, the offset aligns pixel centres: 3 to 6 gives scale 0.5 and offset -0.25, so the
// first output position lies before input pixel 0 and has to be clamped.
Axis axis(uint32_t in, uint32_t out, bool half = false) {
  const double s = double(in) / double(out);
  return {out, fix(s), half ? fix(s / 2 - 0.5) : 0, int32_t(in)};
}
// Packs the axis into the eight-word record, each 64-bit value as low word then high word. An
// offset of -0.25 is 0xFFFFFFFFC0000000, giving low word 0xC0000000 and high word -1.
std::vector<int32_t> words(Axis const& a) {
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  return {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), a.in_needed, 0};
}
// The whole part of a position, rounded down: -0.25 gives -1, with lo() holding the remaining
// 0.75.
int32_t hi(int64_t p) { return int32_t(uint64_t(p) >> 32); }
uint32_t lo(int64_t p) { return uint32_t(p); }
// The sum is done unsigned so that a negative offset wraps instead of overflowing a signed type.
int64_t pos(Axis const& a, int64_t bias, uint32_t k) {
  return int64_t(uint64_t(a.offset) + uint64_t(bias) + uint64_t(k) * uint64_t(a.scale));
}

using Source = std::function<uint32_t(unsigned, unsigned, unsigned, unsigned)>;
// The h * w * d term keeps the scores from being a plain sum of per-axis terms, so the winning
// class depends on position. Results stay below 256 and survive the cast to uint8_t in filled().
uint32_t score(unsigned b, unsigned h, unsigned w, unsigned d) {
  return (b * 29 + h * 37 + w * 53 + d * 97 + (h * w * d % 13) * 17) % 256;
}

// Resized scores by the 8-bit steps, then the first largest class.
std::vector<int32_t> model(Source const& v, unsigned B, unsigned H, unsigned W, unsigned D, Axis const& h,
                           Axis const& w) {
  // Turns a position into two input indices and the weight of the second, out of unit. Position
  // 1.5 with unit 240 gives i0 = 1, i1 = 2 and weight 120.
  auto tap = [](int64_t p, unsigned size, uint32_t unit, unsigned& i0, unsigned& i1, uint32_t& wt) {
    const int32_t u = hi(p);
    i0 = unsigned(std::clamp<int32_t>(u, 0, int32_t(size) - 1));
    // Before the first pixel or from the last one on, the fraction is dropped, so the edge pixel
    // is used alone.
    const uint32_t f = (u >= int32_t(size) - 1 || u < 0) ? 0 : lo(p);
    wt = uint32_t((uint64_t{f} * unit) >> 32);
    // A zero weight reuses i0, which also keeps i1 inside the input at the last pixel.
    i1 = wt == 0 ? i0 : i0 + 1;
  };
  std::vector<int32_t> r;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned y = 0; y < h.out; ++y)
      for (unsigned x = 0; x < w.out; ++x) {
        unsigned h0, h1, w0, w1;
        uint32_t wh, ww;
        // Each bias is half of one weight step (2^32 / 240 / 2 is about 0x888888, 2^32 / 34952 / 2
        // about 0xF000), so truncation in tap rounds the weight to nearest.
        tap(pos(h, 0x888888, y), H, 240, h0, h1, wh);
        tap(pos(w, 0xF000, x), W, 34952, w0, w1, ww);
        int best = 0, top = -1;
        for (unsigned d = 0; d < D; ++d) {
          const uint32_t u0 = v(b, h0, w0, d) * (240 - wh) + v(b, h1, w0, d) * wh;
          const uint32_t u1 = v(b, h0, w1, d) * (240 - wh) + v(b, h1, w1, d) * wh;
          // Rows are blended first, then columns. The largest sum, 255 * 240 * 34952 = 2139062400,
          // fits in 32 bits.
          const uint32_t s = u0 * (34952 - ww) + u1 * ww;
          // The two shifts undo the weight scale, 240 * 34952 being just under 2^23. A flat score
          // of 100 gives 838848000, then 12800, then 100.
          const int32_t t = std::min<int32_t>(int32_t((uint64_t{s} + 32768) >> 16), 32767);
          const int c = std::clamp((t + 64) >> 7, 0, 255);
          // The strict comparison keeps the lowest class on a tie, and top starting at -1 lets
          // class 0 win with a score of 0.
          if (c > top) top = c, best = int(d);
        }
        r.push_back(best);
      }
  return r;
}

struct ArgmaxResize : ::testing::Test {
  ops_int_test::Tensors ts;
  Int32Tensor& record(Axis const& a) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(a);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  // Writes v at each logical (b, h, w, d). Values must be below 256, since the model uses v
  // without the cast.
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D, Source const& v) {
    auto& t = ts.make<T>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = uint8_t(v(b, h, w, d));
    return t;
  }
  static std::vector<int32_t> words_of(Int32Tensor& t, size_t n) {
    auto const* p = static_cast<int32_t const*>(t.raw_data());
    return std::vector<int32_t>(p, p + n);
  }
};

// Classes over a 4x6 input; the slice 2x upscales rows 1..2 and columns 0..3.
TEST_F(ArgmaxResize, TheUniformShortcutAndItsMixedCases) {
  struct Case {
    const char* name;
    uint32_t cls;
    bool poke;  // one pixel of the region differs
    bool shortcut;
  };
  const Case cases[] = {{"uniform 7", 7, false, true}, {"one differing pixel", 7, true, false},
                        {"uniform 255", 255, false, false}};
  Axis h = axis(2, 4), w = axis(4, 8);
  // Replaces the zero offset so that sampling starts at row 1: output rows sit at 1.0, 1.5, 2.0
  // and 2.5. The last one blends in row 3, so the model is given the full 4x6 input.
  h.offset = fix(1.0);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& scores = filled<QUint8CroutonTensor>(2, 4, 6, 40, score);
    // The poked pixel is the region's last corner, so a check that stops a row or column early
    // would still see a uniform 7.
    auto& map = filled<QUint8CroutonTensor>(2, 4, 6, 1, [&](unsigned, unsigned y, unsigned x, unsigned) {
      // Outside the region (row 0, column 5) another class.
      return (y == 0 || x == 5) ? 3u : (c.poke && y == 2 && x == 3) ? 4u : c.cls;
    });
    auto& out = ts.make<Int32Tensor>({2, 4, 8, 1});
    for (auto const& ex : {false, true}) {
      int s;
      if (ex) {
        auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 64});
        s = argmax_resize(out, scratch, scores, map, record(h), record(w));
      } else {
        s = argmax_resize(out, scores, map, record(h), record(w));
      }
      ASSERT_EQ(s, 0);
      const auto got = words_of(out, 2 * 32);
      // The scores don't favour class 7 everywhere, so 64 sevens can only come from the class map.
      if (c.shortcut) EXPECT_EQ(got, std::vector<int32_t>(64, 7));
      else EXPECT_EQ(got, model(score, 2, 4, 6, 40, h, w));
    }
  }
}

TEST_F(ArgmaxResize, TheTimesFourKernelAndTheBilinearSteps) {
  struct Case {
    const char* name;
    unsigned H, W, D;
    Axis h, w;
  };
  Axis q = axis(2, 8);
  Axis qw = axis(5, 20);
  // The cases cover a scale of exactly 0.25 with no offset, positions starting at -0.25, and a
  // shrink whose scale 7/3 has no exact fixed-point value.
  const Case cases[] = {{"x4", 2, 5, 64, q, qw}, {"half x2", 3, 5, 33, axis(3, 6, true), axis(5, 10, true)},
                        {"7 to 3", 7, 7, 32, axis(7, 3), axis(7, 3, true)}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& scores = filled<QUint8CroutonTensor_TCM>(1, c.H, c.W, c.D, score);
    // A checkerboard map is never uniform, so each case has to go through the resize.
    auto& map = filled<QUint8CroutonTensor_TCM>(1, c.H, c.W, 1, [](unsigned, unsigned y, unsigned x, unsigned) {
      return (x + y) % 2;
    });
    auto& out = ts.make<QuantInt32Tensor_TCM>({1, c.h.out, c.w.out, 1});
    ASSERT_EQ(argmax_resize(out, scores, map, record(c.h), record(c.w)), 0);
    auto const* p = static_cast<int32_t const*>(out.raw_data());
    const auto want = model(score, 1, c.H, c.W, c.D, c.h, c.w);
    EXPECT_EQ(std::vector<int32_t>(p, p + want.size()), want);
  }
}

// Column groups past the work area: the error line, then resize and argmax
// (no shortcut from a check that could not run).
TEST_F(ArgmaxResize, ARegionPastTheWorkAreaRunsTheResize) {
  auto& scores = filled<QUint8CroutonTensor>(1, 2, 40, 32, score);
  auto& map = filled<QUint8CroutonTensor>(1, 2, 40, 1, [](unsigned, unsigned, unsigned, unsigned) { return 7u; });
  auto& out = ts.make<Int32Tensor>({1, 2, 40, 1});
  auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 64});  // 256 bytes: 2 groups
  // Scale 1 with no offset makes both weights zero, so the expected result is each input pixel's
  // own argmax. The 40 columns form 10 groups, while the scratch holds 2.
  const Axis h = axis(2, 2), w = axis(40, 40);
  zp_test::LogCapture log(1);
  ASSERT_EQ(argmax_resize(out, scratch, scores, map, record(h), record(w)), 0);
  EXPECT_TRUE(log.contains("argmax_resize:0::ERROR:argmax_resize: region of 10 column groups past the work area"));
  EXPECT_EQ(words_of(out, 80), model(score, 1, 2, 40, 32, h, w));
}

// The output needs 8 * 16 = 128 indices but holds 60. The map is uniform, so the refusal must come
// before the shortcut writes as well.
TEST_F(ArgmaxResize, AnOutputTooSmallIsRefusedUnwritten) {
  auto& scores = filled<QUint8CroutonTensor>(1, 2, 4, 32, score);
  auto& map = filled<QUint8CroutonTensor>(1, 2, 4, 1, [](unsigned, unsigned, unsigned, unsigned) { return 7u; });
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 60});
  std::memset(out.raw_data(), 0x5A, 240);
  zp_test::LogCapture log(1);
  EXPECT_EQ(argmax_resize(out, scores, map, record(axis(2, 8)), record(axis(4, 16))), 1);
  EXPECT_TRUE(log.contains("::ERROR:argmax_resize: "));
  auto const* p = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned i = 0; i < 240; ++i) ASSERT_EQ(p[i], 0x5A);
}

TEST(ArgmaxResizeInterface, EverySignatureFromASerializedGraph) {
  trisk::register_builtin_ops();
  std::vector<std::string> sigs;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from its stored length, and files other than this operator's are skipped.
    if (std::string(rec->short_path, rec->short_path_len) != "resize/argmax_resize.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      sigs.push_back(rec->sigs + rec->impls[i].sig_off);
      const bool scratch = sigs.back().find("_Scratch") != std::string::npos;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, scratch ? 0x92u : 0x72u) << sigs.back();
    }
  }
  // Sorting makes the comparison independent of registration order.
  std::sort(sigs.begin(), sigs.end());
  const std::vector<std::string> want = {
      "ArgmaxResize.depth.tcm@Fi.CB*2.fi*2",         "ArgmaxResize.depth.tcm@Fs.CB*2.fi*2",
      "ArgmaxResize.depth.tcm@fi.cB*2.fi*2",         "ArgmaxResize.depth.tcm@fs.cB*2.fi*2",
      "ArgmaxResize_Scratch.depth.tcm@Fi*2.CB*2.fi*2", "ArgmaxResize_Scratch.depth.tcm@Fs.Fi.CB*2.fi*2",
      "ArgmaxResize_Scratch.depth.tcm@fi*2.cB*2.fi*2", "ArgmaxResize_Scratch.depth.tcm@fs.fi.cB*2.fi*2"};
  EXPECT_EQ(sigs, want);
  ops_int_test::OpRunner runner;
  const Axis h = axis(3, 6, true), w = axis(5, 9);
  auto rec = [](Axis const& a) {
    ops_int_test::OpTensor t = ops_int_test::tensor("fi", {1, 1, 1, 8}, ops_int_test::bytes_of(words(a)));
    t.constant = true;
    return t;
  };
  for (auto const& sig : want)
    for (bool uniform : {false, true}) {
      SCOPED_TRACE(sig + (uniform ? " uniform" : " mixed"));
      const bool tcm = sig.find("@F") != std::string::npos, scratch = sig.find("_Scratch") != std::string::npos;
      // The tags come from the signature itself: "@F" selects the tcm forms, and the two
      // characters after '@' name the first output's type.
      const std::string stag = tcm ? "CB" : "cB", otag = sig.substr(sig.find('@') + 1, 2);
      std::vector<uint8_t> sb, mb;
      for (unsigned b = 0; b < 2; ++b)
        for (unsigned y = 0; y < 3; ++y)
          for (unsigned x = 0; x < 5; ++x) {
            for (unsigned d = 0; d < 40; ++d) sb.push_back(uint8_t(score(b, y, x, d)));
            mb.push_back(uniform ? 9 : uint8_t(x % 2));
          }
      // Two batches of 6x9 outputs make 108 indices. The uniform map's class 9 is below the depth
      // of 40, so it is a real class.
      std::vector<int32_t> want_idx = uniform ? std::vector<int32_t>(2 * 54, 9) : model(score, 2, 3, 5, 40, h, w);
      std::vector<ops_int_test::OpTensor> outs = {ops_int_test::out_of(otag, {2, 6, 9, 1})};
      // The scratch signatures declare the work area as a second output, while the comparison
      // below expects the indices alone.
      if (scratch) outs.push_back(ops_int_test::out_of(tcm ? "Fi" : "fi", {1, 1, 1, 2056}));
      auto r = runner.run(sig,
                          {ops_int_test::tensor(stag, {2, 3, 5, 40}, sb), ops_int_test::tensor(stag, {2, 3, 5, 1}, mb),
                           rec(h), rec(w)},
                          outs, 0);
      EXPECT_EQ(r.load, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, ops_int_test::bytes_of(want_idx));
    }
}

}  // namespace
}  // namespace argmax_resize_test
