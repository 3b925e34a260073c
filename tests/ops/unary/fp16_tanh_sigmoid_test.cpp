// The threaded float16 tanh and sigmoids and their lane routines: the Q15
// tanh and the sigmoid through it on every float16 code against a model of
// their steps written here, the exponential and the Newton quotient at named
// points and against IEEE division, the thread split table, each thread's
// share of flat and crouton tensors, real threads against one thread, the
// offset-mismatch tile path, and each signature as a graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/common/activation_approx.h"
#include "ops/common/activation_walk.h"
#include "ops/unary/fp16_tanh_sigmoid.h"
#include "tests/ops/common/fp16_tanh_model.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_tanh_sigmoid_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch
using namespace fp16_tanh;
using trisk::OsS;

const char* const kSignatures[] = {
    "q::Tanh.fp16 Tanh.fp16@fe*2",          "q::Tanh.fp16.tcm Tanh.fp16.tcm@Fe*2",
    "q::Tanh.fp16 Tanh.fp16@ce*2",          "q::Tanh.fp16.tcm Tanh.fp16.tcm@Ce*2",
    "q::Sigmoid.fp16 Sigmoid.fp16@fe*2",    "q::Sigmoid.fp16.tcm Sigmoid.fp16.tcm@Fe*2",
    "q::Sigmoid.fp16 Sigmoid.fp16@ce*2",    "q::Sigmoid.fp16.tcm Sigmoid.fp16.tcm@Ce*2",
    "q::Sigmoid.fp32 Sigmoid.fp32@fe*2",    "q::Sigmoid.fp32.tcm Sigmoid.fp32.tcm@Fe*2",
    "q::Sigmoid.fp32 Sigmoid.fp32@ce*2",    "q::Sigmoid.fp32.tcm Sigmoid.fp32.tcm@Ce*2"};

// ---- models of the steps ----

float f_of(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t b_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(Fp16TanhSigmoid, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("unary/fp16_tanh_sigmoid.cpp"), row_set(kSignatures));
}

TEST(ActivationApprox, TanhAndSigmoidFollowTheirStepsOnEveryCode) {
  for (uint32_t c = 0; c < 65536; ++c) {
    const uint16_t x = uint16_t(c);
    ASSERT_EQ(trisk::approx::tanh_fp16_table(x), tanh_model(x)) << std::hex << c;
    ASSERT_EQ(trisk::approx::sigmoid_fp16_via_tanh(x), sigmoid_model(x)) << std::hex << c;
    // Within one unit in the last place of tanh over [0.25, 5].
    const double v = value16(x);
    if (!nan16(x) && std::fabs(v) >= 0.25 && std::fabs(v) <= 5.0) {
      const uint16_t t = tanh_model(x);
      const double ulp = std::ldexp(1.0, ((t >> 10) & 0x1F) - 25);
      ASSERT_LE(std::fabs(value16(t) - std::tanh(v)), ulp * 1.0001) << std::hex << c;
    }
  }
  struct Case {
    uint16_t x, tanh;
  };
  for (auto k : {Case{0x0000, 0x0000}, Case{0x8000, 0x8000}, Case{0x3400, 0x33D6}, Case{0x3C00, 0x3A18},
                 Case{0x4000, 0x3BB6}, Case{0x4400, 0x3BFF}, Case{0x4500, 0x3C00}, Case{0x5640, 0x3C00},
                 Case{0x7C00, 0x3C00}, Case{0x7E00, 0x3C00}, Case{0xFC00, 0xBC00}, Case{0xFE00, 0xBC00}})
    EXPECT_EQ(trisk::approx::tanh_fp16_table(k.x), k.tanh) << std::hex << k.x;
  for (auto k : {Case{0x0000, 0x3800}, Case{0xC800, 0x0C00}, Case{0xCA00, 0x0000}, Case{0x4A00, 0x3C00}})
    EXPECT_EQ(trisk::approx::sigmoid_fp16_via_tanh(k.x), k.tanh) << std::hex << k.x;
}

TEST(ActivationApprox, ExponentialAndQuotient) {
  EXPECT_NEAR(trisk::approx::exp_f32_fast(1.0f), 2.71808f, 2e-5f);
  EXPECT_NEAR(trisk::approx::exp_f32_fast(0.0f), 0.99996f, 2e-5f);
  EXPECT_NEAR(trisk::approx::exp_f32_fast(-10.0f), 4.5398e-5f, 1e-8f);
  for (float z = -87.0f; z < 88.0f; z += 0.37f)
    ASSERT_NEAR(trisk::approx::exp_f32_fast(z) / std::exp(double(z)), 1.0, 1.0e-4) << z;
  // Finite nonzero operands against IEEE division (relative, the Newton
  // reciprocal's last bits), and the named cases.
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t nb = seed;
    seed = seed * 1664525u + 1013904223u;
    const uint32_t db = seed;
    const float n = f_of(nb), d = f_of(db);
    if (!std::isfinite(n) || !std::isfinite(d) || n == 0 || d == 0) continue;
    const double want = double(n) / double(d);
    if (std::fabs(want) > 3.0e38 || std::fabs(want) < 1.2e-38) continue;
    ASSERT_NEAR(trisk::approx::div_f32_newton(n, d) / want, 1.0, 4e-7) << std::hex << nb << " " << db;
  }
  EXPECT_EQ(b_of(trisk::approx::div_f32_newton(1.0f, 3.0f)) >> 16, 0x3EAAu);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::div_f32_newton(1.0f, 3.0f))), 0x3EAB);
  EXPECT_EQ(trisk::approx::div_f32_newton(0.0f, 5.0f), 0.0f);
  EXPECT_EQ(trisk::approx::div_f32_newton(6.0f, 2.0f), 3.0f);
  // The special operands go through the same steps: x / 0 is the NaN
  // pattern with the XOR of the signs, 0 / 0 one (bfloat16 0x3F80), inf / 2
  // 2^127 and 2 / inf the subnormal 2^-127 (bfloat16 0x0040).
  const float inf = INFINITY;
  EXPECT_EQ(b_of(trisk::approx::div_f32_newton(1.0f, 0.0f)), 0x7FFFFFFFu);
  EXPECT_EQ(b_of(trisk::approx::div_f32_newton(-1.0f, 0.0f)), 0xFFFFFFFFu);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::div_f32_newton(0.0f, 0.0f))), 0x3F80);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::div_f32_newton(-0.0f, 0.0f))), 0xBF80);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::div_f32_newton(inf, 2.0f))), 0x7F00);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::div_f32_newton(2.0f, inf))), 0x0040);
}

// The float16 reciprocal square root on every positive code against its
// steps modelled here and within 1e-3 of the exact value; the single one and
// the narrowings at named points; the mended zero and negative inputs.
TEST(ActivationApprox, RsqrtAndNarrowing) {
  for (uint32_t c = 1; c < 0x7C00; ++c) {
    const uint16_t x = uint16_t(c);
    const bool sub = (x & 0x7C00) == 0;
    const double xs = sub ? value16(round16(value16(x) * 1024.0)) : value16(x);
    const uint16_t y0b = uint16_t(0x5994 - (int16_t(sub ? round16(value16(x) * 1024.0) : x) >> 1));
    const float y0 = float(value16(y0b)), h = float(xs) * 0.5f;
    const float y1 = y0 * (1.5f - h * (y0 * y0));
    const float y2 = y1 * (1.5f - h * (y1 * y1));
    const auto r = trisk::approx::rsqrt_fp16_newton(x);
    ASSERT_EQ(b_of(r.y), b_of(y2)) << std::hex << c;
    ASSERT_EQ(r.g, sub ? 0x5000 : 0x3C00);
    const uint16_t v = trisk::approx::rsqrt_fp16_value(x);
    ASSERT_EQ(v, round16(double(y2) * (sub ? 32.0 : 1.0))) << std::hex << c;
    ASSERT_NEAR(value16(v) * std::sqrt(value16(x)), 1.0, 1.5e-3) << std::hex << c;
  }
  // +0 is scaled as a subnormal: 178.5 x 1.5 x 1.5 x 32 = 12852, 0x7246 by
  // ties to even; -0 and values below zero, which the seed does not treat,
  // give +inf and NaN.
  EXPECT_EQ(trisk::approx::rsqrt_fp16_value(0x0000), 0x7246);
  EXPECT_EQ(trisk::approx::rsqrt_fp16_value(0x8000), 0x7C00);
  EXPECT_EQ(trisk::approx::rsqrt_fp16_value(0xC000), 0x7E00);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::rsqrt_f32_newton(4.0f, 2))), 0x3F00);
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::rsqrt_f32_newton(4.0f, 3) * 4.0f)), 0x4000);
  // +0 is rebuilt as 2^-126: about 2^63 x 4096, bfloat16 0x6500 (2^75).
  EXPECT_EQ(float_to_bf16_rne(b_of(trisk::approx::rsqrt_f32_newton(0.0f, 2))), 0x6500);
  EXPECT_EQ(b_of(trisk::approx::rsqrt_f32_newton(-0.0f, 2)), 0x7F800000u);
  EXPECT_TRUE(std::isnan(trisk::approx::rsqrt_f32_newton(-4.0f, 2)));
  for (float x : {1.0f, 2.0f, 3.0e-39f, 1.0e-45f, 7.5e20f, 0x1p-126f})
    EXPECT_NEAR(trisk::approx::rsqrt_f32_newton(x, 3) * std::sqrt(double(x)), 1.0, 1e-6) << x;
  EXPECT_EQ(trisk::approx::float_to_fp16_rne(b_of(1.0f)), 0x3C00);
  EXPECT_EQ(trisk::approx::float_to_fp16_rne(b_of(65519.0f)), 0x7BFF);
  EXPECT_EQ(trisk::approx::float_to_fp16_rne(b_of(65520.0f)), 0x7C00);
  EXPECT_EQ(trisk::approx::float_to_fp16_rne(b_of(1.0e-8f)), 0x0000);
  for (uint32_t f = 0; f < 0x47800000u; f += 0x1F3) {
    const float x = f_of(f);
    ASSERT_EQ(trisk::approx::float_to_fp16_rne(f), round16(double(x))) << std::hex << f;
    ASSERT_EQ(trisk::approx::float_to_fp16_rne(f | 0x80000000u), round16(-double(x))) << std::hex << f;
  }
}

// The split of U units over n threads: disjoint, covering, the first U mod n
// threads one more.
TEST(ActivationWalk, ThreadSplitTable) {
  for (uint32_t U = 0; U <= 70; ++U)
    for (uint32_t n = 1; n <= 6; ++n) {
      uint32_t next = 0;
      for (uint32_t k = 0; k < n; ++k) {
        const auto s = trisk::act_walk::split_units(U, n, k);
        ASSERT_EQ(s.start, next) << U << " " << n << " " << k;
        const uint32_t want = U / n + (k < U % n ? 1 : 0);
        ASSERT_EQ(s.count, want) << U << " " << n << " " << k;
        next += s.count;
      }
      ASSERT_EQ(next, U);
    }
  const uint32_t starts[] = {0, 3, 6, 8}, counts[] = {3, 3, 2, 2};
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(trisk::act_walk::split_units(10, 4, k).start, starts[k]);
    EXPECT_EQ(trisk::act_walk::split_units(10, 4, k).count, counts[k]);
  }
}

OsS thread_word(uint32_t n, uint32_t k) { return OsS(n | (k << 16)); }

// Which elements each thread alone writes of a flat tensor of N halves.
TEST(Fp16TanhSigmoid, EachThreadWritesItsShareOfAFlatTensor) {
  struct Case {
    uint32_t n_elems, threads;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // per thread [first, end)
  };
  for (auto const& c : {Case{65, 4, {{0, 64}, {0, 0}, {0, 0}, {64, 65}}}, Case{100, 3, {{0, 64}, {0, 0}, {64, 100}}},
                        Case{0, 2, {{0, 0}, {0, 0}}}}) {
    for (uint32_t k = 0; k < c.threads; ++k) {
      Tensors ts;
      auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, c.n_elems});
      auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, c.n_elems});
      auto* px = static_cast<uint16_t*>(x.raw_data());
      for (uint32_t i = 0; i < c.n_elems; ++i) px[i] = uint16_t(0x3000 + i);
      ASSERT_EQ((trisk::tanh_by_fp16_fast<PlainFloat16Tensor, true>(out, x, thread_word(c.threads, k))), 0);
      auto const* po = static_cast<uint8_t const*>(out.raw_data());
      for (uint32_t i = 0; i < c.n_elems; ++i) {
        uint16_t h;
        std::memcpy(&h, po + 2 * i, 2);
        const bool mine = i >= c.ranges[k].first && i < c.ranges[k].second;
        if (mine)
          ASSERT_EQ(h, tanh_model(uint16_t(0x3000 + i))) << c.n_elems << " " << k << " " << i;
        else
          ASSERT_EQ(h, 0xA5A5) << c.n_elems << " " << k << " " << i;
      }
      ASSERT_EQ(after_storage(out)[0], kCanary);
    }
  }
}

using Lane = uint16_t (*)(uint16_t);
uint16_t sigmoid32_model(uint16_t x) {
  const double v = value16(x);
  if (std::isnan(v)) return 0;
  if (v >= 10.0) return 0x3C00;
  if (v <= -17.34375) return 0;
  return round16(1.0 / (1.0 + std::exp(-v)));
}

template <class T>
using OpFn = GraphStatus (*)(T&, T const&, OsS);

template <class T>
void run_threads(OpFn<T> fn, T& out, T const& x, uint32_t n) {
  std::vector<std::thread> th;
  for (uint32_t k = 0; k < n; ++k) th.emplace_back([&, k] { EXPECT_EQ(fn(out, x, thread_word(n, k)), 0); });
  for (auto& t : th) t.join();
}

// 1 to 4 real threads give one thread's bytes, flat and crouton; the values
// are the lane models' (fp32 sigmoid within one unit of the exact logistic).
TEST(Fp16TanhSigmoid, RealThreadsMatchOneThread) {
  const auto v = noise(3 * 9 * 7 * 70, 5);
  const OpFn<PlainFloat16Tensor> flat_fns[] = {&trisk::tanh_by_fp16_fast<PlainFloat16Tensor, true>,
                                               &trisk::tanh_by_fp16_fast<PlainFloat16Tensor, false>,
                                               &trisk::sigmoid_fp32_impl<PlainFloat16Tensor>};
  const OpFn<F16CroutonTensor> crouton_fns[] = {&trisk::tanh_by_fp16_fast<F16CroutonTensor, true>,
                                                &trisk::tanh_by_fp16_fast<F16CroutonTensor, false>,
                                                &trisk::sigmoid_fp32_impl<F16CroutonTensor>};
  for (int f = 0; f < 3; ++f) {
    std::vector<uint16_t> one_flat, one_crouton;
    for (uint32_t n = 1; n <= 4; ++n) {
      Tensors ts;
      auto& x = ts.make<PlainFloat16Tensor>({3, 9, 7, 70});
      auto& out = ts.make<PlainFloat16Tensor>({3, 9, 7, 70});
      std::memcpy(x.raw_data(), v.data(), v.size() * 2);
      run_threads(flat_fns[f], out, x, n);
      std::vector<uint16_t> got(v.size());
      std::memcpy(got.data(), out.raw_data(), v.size() * 2);
      auto& cx = ts.make<F16CroutonTensor>({3, 9, 7, 70});
      auto& co = ts.make<F16CroutonTensor>({3, 9, 7, 70});
      fill_blocks(cx, v);
      run_threads(crouton_fns[f], co, cx, n);
      const auto cgot = read_blocks(co);
      if (n == 1) {
        one_flat = got;
        one_crouton = cgot;
        for (size_t i = 0; i < v.size(); ++i) {
          if (f == 0) {
            ASSERT_EQ(got[i], tanh_model(v[i])) << i;
          } else if (f == 1) {
            ASSERT_EQ(got[i], sigmoid_model(v[i])) << i;
          } else if (!nan16(v[i])) {
            ASSERT_LE(std::abs(int(got[i]) - int(sigmoid32_model(v[i]))), 1) << std::hex << v[i];
          }
        }
        EXPECT_EQ(cgot, got);
      } else {
        EXPECT_EQ(got, one_flat) << f << " " << n;
        EXPECT_EQ(cgot, one_crouton) << f << " " << n;
      }
    }
  }
}

TEST(Fp16TanhSigmoid, Fp32SigmoidEdges) {
  struct Case {
    uint16_t x, r;
  };
  Tensors ts;
  const Case cases[] = {{0x0000, 0x3800}, {0x4900, 0x3C00}, {0x5000, 0x3C00}, {0x7C00, 0x3C00},
                        {0xCC56, 0x0000}, {0xD000, 0x0000}, {0xFC00, 0x0000}};
  auto& x = ts.make<PlainFloat16Tensor>({1, 1, 1, 7});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 7});
  for (int i = 0; i < 7; ++i) static_cast<uint16_t*>(x.raw_data())[i] = cases[i].x;
  ASSERT_EQ(trisk::sigmoid_fp32_impl(out, x, OsS(1)), 0);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<uint16_t*>(out.raw_data())[i], cases[i].r) << std::hex << cases[i].x;
}

// Croutons whose height and width offsets differ: both warnings, then the tile path
// gives every element its lane value; split over threads the same.
TEST(Fp16TanhSigmoid, OffsetMismatchTakesTheTilePath) {
  const auto v = noise(2 * 10 * 5 * 40, 8);
  for (uint32_t n : {1u, 3u}) {
    PaddedCroutons pc;
    auto& x = pc.make<F16CroutonTensor>({2, 10, 5, 40});
    auto& out = pc.make<F16CroutonTensor>({2, 10, 5, 40}, {0, 3, 1, 0});
    fill_blocks(x, v);
    zp_test::LogCapture log(1);
    run_threads<F16CroutonTensor>(&trisk::tanh_by_fp16_fast<F16CroutonTensor, false>, out, x, n);
    EXPECT_TRUE(log.contains("Oops: offset mismatch, fallback..."));
    EXPECT_TRUE(log.contains("fp16 tanh using tile code..."));
    const auto got = read_blocks(out);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], sigmoid_model(v[i])) << n << " " << i;
  }
}

TEST(Fp16TanhSigmoid, EverySignatureRunsAsAGraph) {
  OpRunner runner;
  for (const char* full : kSignatures) {
    const std::string name(full, std::string(full).find(' '));
    const std::string sig = std::string(full).substr(name.size() + 1);
    const auto tags = tags_of(sig);
    const Dims d = {1, 5, 7, 40};
    const auto v = noise(count(d), 3);
    OpTensor out;
    out.tag = tags[0];
    out.dims = d;
    const auto r = runner.run(sig, {halves_t(tags[1], d, v)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = decode(r.elements);
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (sig.rfind("Tanh", 0) == 0) {
        ASSERT_EQ(got[i], tanh_model(v[i])) << sig << i;
      } else if (sig.rfind("Sigmoid.fp16", 0) == 0) {
        ASSERT_EQ(got[i], sigmoid_model(v[i])) << sig << i;
      } else if (!nan16(v[i])) {
        ASSERT_LE(std::abs(int(got[i]) - int(sigmoid32_model(v[i]))), 1) << sig << i;
      }
    }
  }
}

}  // namespace
}  // namespace fp16_tanh_sigmoid_test
}  // namespace ops_int_test
