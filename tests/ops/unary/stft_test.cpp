// The reference short-time Fourier transform: frame counts and bin counts,
// real and complex signals against a double-precision DFT written here,
// a constant signal, the parameter errors and the mended window and output
// checks (status 10, output unchanged), the reference warning, and the
// signature through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ops/unary/stft.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace stft_test {
namespace {

using namespace fp16_values;

constexpr char kSig[] = "STFT.fp16.ref@t*6";

struct StftSetup {
  uint32_t I, L, Q, N;
  float step, length, onesided;
  std::vector<uint32_t> out_dims;  // the output tensor's (fixed) dims
  uint32_t window_len = 0;         // 0: N
};

struct StftRun {
  Tensors ts;
  PlainFloat16Tensor *out, *signal, *window;
  PlainFloatTensor *step, *length, *side;
  std::vector<uint16_t> x, w;
  StftSetup s;
  explicit StftRun(StftSetup const& su, uint32_t seed = 1) : s(su) {
    signal = &ts.make<PlainFloat16Tensor>({1, s.I, s.L, s.Q});
    const uint32_t wl = s.window_len ? s.window_len : s.N;
    window = &ts.make<PlainFloat16Tensor>({1, 1, 1, wl});
    out = &ts.make<PlainFloat16Tensor>(s.out_dims);
    x.resize(s.I * s.L * s.Q);
    w.resize(wl);
    for (uint32_t i = 0; i < x.size(); ++i) x[i] = round16(std::sin(0.37 * i + seed) * 2.0);
    for (uint32_t n = 0; n < wl; ++n) w[n] = round16(0.5 - 0.5 * std::cos(6.283185307179586 * (n + 0.5) / wl));
    std::memcpy(signal->raw_data(), x.data(), 2 * x.size());
    if (wl) std::memcpy(window->raw_data(), w.data(), 2 * w.size());
    step = &scalar(s.step);
    length = &scalar(s.length);
    side = &scalar(s.onesided);
  }
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    std::memcpy(t.raw_data(), &v, 4);
    return t;
  }
  GraphStatus run() { return stft_fp16_ref_impl<Tensor>(*out, *signal, *window, *step, *length, *side); }
  uint16_t got(uint32_t i, uint32_t f, uint32_t k, uint32_t c) const {
    uint16_t h;
    auto const& d = s.out_dims;
    std::memcpy(&h, static_cast<uint8_t const*>(out->raw_data()) + 2 * (((i * d[1] + f) * d[2] + k) * d[3] + c), 2);
    return h;
  }
};

// X[k] = sum_n w[n] x[s + n] e^(-2 pi i n k / N), all in double.
struct Bin {
  double re, im, mag;  // mag: the sum of the terms' magnitudes
};
Bin dft(StftRun const& r, uint32_t i, uint32_t s, uint32_t k) {
  Bin b{0, 0, 0};
  const uint32_t N = r.s.N, L = r.s.L, Q = r.s.Q;
  for (uint32_t n = 0; n < N; ++n) {
    const double w = value16(r.w[n]);
    const double xr = value16(r.x[(i * L + s + n) * Q]);
    const double xi = Q == 2 ? value16(r.x[(i * L + s + n) * Q + 1]) : 0.0;
    const double a = -2.0 * M_PI * double(n) * double(k) / double(N);
    b.re += w * (xr * std::cos(a) - xi * std::sin(a));
    b.im += w * (xr * std::sin(a) + xi * std::cos(a));
    b.mag += std::fabs(w) * (std::fabs(xr) + std::fabs(xi));
  }
  return b;
}

// Within one float16 unit in the last place of the model, plus the error the
// single-precision angle may bring to a sum (1e-5 of its terms' size).
void expect_close(uint16_t got, double want, double mag, char const* what) {
  const double a = std::max(std::fabs(want), std::ldexp(1.0, -14));
  int e;
  std::frexp(a, &e);
  const double ulp = std::ldexp(1.0, e - 11);
  EXPECT_LE(std::fabs(value16(got) - want), ulp + 1e-5 * mag) << what << " " << want;
}

void expect_model(StftRun const& r, uint32_t F, uint32_t K) {
  for (uint32_t i = 0; i < r.s.I; ++i)
    for (uint32_t f = 0; f < F; ++f)
      for (uint32_t k = 0; k < K; ++k) {
        const Bin b = dft(r, i, f * uint32_t(r.s.step), k);
        expect_close(r.got(i, f, k, 0), b.re, b.mag, "re");
        expect_close(r.got(i, f, k, 1), b.im, b.mag, "im");
      }
}

TEST(Stft, RegisteredRowAndFlags) {
  EXPECT_EQ(registered_rows({"unary/stft.cpp"}),
            (std::set<RegisteredRow>{{"q::STFT.fp16.ref", kSig, "core", 0x82}}));
  EXPECT_EQ(op_flags_of(kSig, 5), 0x4u);
}

// Frame and bin counts and the transform against the model: L = 10, N = 4,
// step 3 gives frames at 0, 3, 6; L = N one frame; a step of 2.9 is 2;
// onesided -0.0 gives N bins, 1 with N = 5 gives 3, NaN gives N / 2 + 1;
// channel counts 1 and 3 are real signals, 2 complex.
TEST(Stft, FramesBinsAndTheTransform) {
  struct Case {
    StftSetup s;
    uint32_t F, K;
  };
  const Case cases[] = {
      {{1, 10, 1, 4, 3.0f, 4.0f, 1.0f, {1, 3, 3, 2}}, 3, 3},
      {{2, 8, 1, 8, 1.0f, 8.0f, 1.0f, {2, 1, 5, 2}}, 1, 5},
      {{1, 11, 1, 5, 2.9f, 5.0f, 1.0f, {1, 4, 3, 2}}, 4, 3},
      {{1, 9, 1, 4, 2.0f, 4.0f, -0.0f, {1, 3, 4, 2}}, 3, 4},
      {{1, 9, 1, 4, 2.0f, 4.9f, NAN, {1, 3, 3, 2}}, 3, 3},
      {{3, 20, 3, 7, 4.0f, 7.0f, 0.0f, {3, 4, 7, 2}}, 4, 7},
      {{2, 20, 2, 6, 5.0f, 6.0f, 0.0f, {2, 3, 6, 2}}, 3, 6},
      {{1, 40, 2, 16, 8.0f, 16.0f, 1.0f, {1, 4, 9, 2}}, 4, 9},
  };
  for (auto const& c : cases) {
    StftRun r(c.s, c.s.L + c.s.N);
    r.s.step = std::trunc(c.s.step);
    ASSERT_EQ(r.run(), 0) << c.s.L << " " << c.s.N;
    expect_model(r, c.F, c.K);
  }
}

// A window of ones and a constant signal c: bin 0 is N c with imaginary part
// 0, the other bins near 0.
TEST(Stft, ConstantSignal) {
  StftRun r({1, 12, 1, 6, 6.0f, 6.0f, 0.0f, {1, 2, 6, 2}});
  for (auto& h : r.x) h = round16(1.25);
  for (auto& h : r.w) h = 0x3C00;
  std::memcpy(r.signal->raw_data(), r.x.data(), 2 * r.x.size());
  std::memcpy(r.window->raw_data(), r.w.data(), 2 * r.w.size());
  ASSERT_EQ(r.run(), 0);
  for (uint32_t f = 0; f < 2; ++f) {
    EXPECT_EQ(r.got(0, f, 0, 0), round16(7.5));
    EXPECT_EQ(r.got(0, f, 0, 1) & 0x7FFF, 0);
    for (uint32_t k = 1; k < 6; ++k)
      for (uint32_t c = 0; c < 2; ++c) EXPECT_LT(std::fabs(value16(r.got(0, f, k, c))), 1e-5) << f << " " << k;
  }
}

// The parameter errors in their order, and the mended checks of the window
// and of the output: status 10, the error line, the output as it was.
TEST(Stft, ErrorsLeaveTheOutputUnchanged) {
  struct Case {
    StftSetup s;
    char const* line;
  };
  const Case cases[] = {
      {{1, 10, 1, 4, 0.5f, 4.0f, 1.0f, {1, 3, 3, 2}}, "Bad Parameter, frame_step must be > 0"},
      {{1, 10, 1, 4, -3.0f, 4.0f, 1.0f, {1, 3, 3, 2}}, "Bad Parameter, frame_step must be > 0"},
      {{1, 10, 1, 4, NAN, 4.0f, 1.0f, {1, 3, 3, 2}}, "Bad Parameter, frame_step must be > 0"},
      {{1, 10, 1, 4, 3.0f, 0.9f, 1.0f, {1, 3, 3, 2}, 4}, "Bad Parameter, frame_length must be > 0"},
      {{1, 3, 1, 4, 3.0f, 4.0f, 1.0f, {1, 3, 3, 2}}, "Bad input parameters, num_frames_length must be >= 0"},
      {{1, 10, 1, 4, 3.0f, 4.0f, 1.0f, {1, 3, 3, 2}, 3}, "Bad Parameter, window holds fewer than frame_length weights"},
      {{1, 10, 1, 4, 3.0f, 4.0f, 1.0f, {1, 2, 3, 2}}, "Bad Parameter, output cannot hold 1 x 3 x 3 x 2 values"},
      {{1, 10, 1, 4, 3.0f, 4.0f, 0.0f, {1, 3, 3, 2}}, "Bad Parameter, output cannot hold 1 x 3 x 4 x 2 values"},
  };
  for (auto const& c : cases) {
    StftRun r(c.s);
    zp_test::LogCapture log(0);
    EXPECT_EQ(r.run(), 10) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_TRUE(untouched(*r.out)) << c.line;
    EXPECT_EQ(trisk::ops_int::dims_of(*r.out), (trisk::ops_int::dims4{c.s.out_dims[0], c.s.out_dims[1],
                                                                     c.s.out_dims[2], c.s.out_dims[3]}));
    EXPECT_FALSE(log.contains("Executing STFT Op on reference code!"));
  }
}

TEST(Stft, WarnsOfReferenceCode) {
  for (int level : {0, 1}) {
    StftRun r({1, 10, 1, 4, 3.0f, 4.0f, 1.0f, {1, 3, 3, 2}});
    zp_test::LogCapture log(level);
    ASSERT_EQ(r.run(), 0);
    EXPECT_EQ(log.contains("Executing STFT Op on reference code!"), level > 0);
  }
}

TEST(Stft, RunsAsAGraph) {
  StftRun model({2, 10, 2, 4, 3.0f, 4.0f, 1.0f, {2, 3, 3, 2}});
  OpRunner runner;
  const auto r = runner.run(kSig,
                            {halves_t("fe", {1, 2, 10, 2}, model.x), halves_t("fe", {1, 1, 1, 4}, model.w),
                             float_t(3.0f), float_t(4.0f), float_t(1.0f)},
                            out_t("fe", {2, 3, 3, 2}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  ASSERT_EQ(got.size(), 36u);
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t f = 0; f < 3; ++f)
      for (uint32_t k = 0; k < 3; ++k) {
        const Bin b = dft(model, i, 3 * f, k);
        expect_close(got[((i * 3 + f) * 3 + k) * 2], b.re, b.mag, "re");
        expect_close(got[((i * 3 + f) * 3 + k) * 2 + 1], b.im, b.mag, "im");
      }
}

}  // namespace
}  // namespace stft_test
}  // namespace ops_int_test
