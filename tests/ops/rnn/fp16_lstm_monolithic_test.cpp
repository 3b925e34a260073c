// The monolithic float16 LSTM through the exported interface against a model
// written here: gates, cell and hidden state in float16 with every chain of
// products and sums in single precision rounded once (bit for bit), sigmoid
// and tanh from the tests' own Q15 tanh model, the layer-normalized gates
// against statistics in double precision (within float16 rounding); T = 1
// and T = 3 forward and reversed, coupled gates that read none of the
// input-gate operands, peepholes, clips, projection, and the refused sizes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_tanh_model.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_lstm_monolithic_test {
namespace {

using fp16_values::decode;
using fp16_values::halves_t;
using fp16_values::round16;
using fp16_values::value16;
using H16 = std::vector<uint16_t>;
using F32 = std::vector<float>;

const std::string kSig = "lstm.monolithic.fp16@fe*4.fi.t.fe*7.ff*3.fe*2.ff*4.fe*4.ff.fe*2.ff";
const std::string kSigTcm = "lstm.monolithic.fp16@Fe*4.fi.t.Fe*7.Ff*3.Fe*2.Ff*4.Fe*4.Ff.Fe*2.Ff";

inline float v(uint16_t h) { return float(value16(h)); }
inline uint16_t r16(float f) { return round16(double(f)); }
inline uint16_t clamp(uint16_t h, uint16_t c) {
  if (v(h) > v(c)) return c;
  if (v(h) < -v(c)) return uint16_t(c | 0x8000);
  return h;
}

struct Layer {
  uint32_t T = 1, N = 2, U = 64, H = 64, real_u = 64;
  uint32_t ctrl = 0;
  bool reversed = false;
  float cell_clip = 0, out_clip = 0;
  // Gates in the order f, c, o, i.
  H16 x[4];       // (T, N, U)
  H16 r[4];       // logical (H inputs, U outputs), k-major
  H16 peep[3];    // i, f, o per unit
  F32 lnw[4], lnb[4];  // f, c, o, i per unit
  H16 wp, bp;     // logical (U inputs, H outputs); H
  H16 h0, c0;
};

H16 halves(uint32_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  H16 h(n);
  for (auto& e : h) e = r16(d(rng));
  return h;
}
F32 floats(uint32_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  F32 f(n);
  for (auto& e : f) e = d(rng);
  return f;
}

Layer make(uint32_t T, uint32_t U, uint32_t H, uint32_t ctrl, uint32_t seed) {
  std::mt19937 rng(seed);
  Layer L;
  L.T = T, L.U = U, L.H = H, L.real_u = U, L.ctrl = ctrl;
  for (int g = 0; g < 4; ++g) {
    L.x[g] = halves(T * L.N * U, -1.5f, 1.5f, rng);
    L.r[g] = halves(H * U, -0.125f, 0.125f, rng);
    L.lnw[g] = floats(U, 0.5f, 1.5f, rng);
    L.lnb[g] = floats(U, -0.25f, 0.25f, rng);
  }
  for (auto& p : L.peep) p = halves(U, -0.5f, 0.5f, rng);
  L.wp = halves(U * H, -0.125f, 0.125f, rng);
  L.bp = halves(H, -0.25f, 0.25f, rng);
  L.h0 = halves(L.N * H, -1.0f, 1.0f, rng);
  L.c0 = halves(L.N * U, -1.5f, 1.5f, rng);
  return L;
}

// ---- the model ----

struct ModelOut {
  H16 out0, cell, hidden;
};

// Layer normalization of a row over its first real_u units, statistics in double.
void ln_row(uint16_t* g, uint32_t U, uint32_t real_u, F32 const& w, F32 const& b) {
  double s = 0, s2 = 0;
  for (uint32_t u = 0; u < real_u; ++u) s += value16(g[u]);
  const double mean = s / real_u;
  for (uint32_t u = 0; u < real_u; ++u) s2 += (value16(g[u]) - mean) * (value16(g[u]) - mean);
  const double rstd = 1.0 / std::sqrt(s2 / real_u + 1e-8);
  for (uint32_t u = 0; u < U; ++u) g[u] = round16((value16(g[u]) - mean) * rstd * w[u] + b[u]);
}

ModelOut model(Layer const& L) {
  using fp16_tanh::sigmoid_model;
  using fp16_tanh::tanh_model;
  const bool proj = L.ctrl & 2, ln = L.ctrl & 4, peep = L.ctrl & 8, cifg = L.ctrl & 16;
  const uint32_t N = L.N, U = L.U, H = L.H;
  H16 hp = L.h0, cp = L.c0, out0(L.T * N * H);
  const uint16_t cc = r16(std::fabs(L.cell_clip)), oc = r16(std::fabs(L.out_clip));
  const bool clip_c = std::fabs(L.cell_clip) > 1e-6f, clip_o = std::fabs(L.out_clip) > 1e-6f;
  // peep: 0 i, 1 f, 2 o; lnw/lnb and x/r: 0 f, 1 c, 2 o, 3 i.
  auto gate = [&](int g, uint32_t t, H16 const* pw, H16 const& c) {
    H16 s(N * U);
    for (uint32_t n = 0; n < N; ++n)
      for (uint32_t u = 0; u < U; ++u) {
        float acc = 0.0f;
        for (uint32_t k = 0; k < H; ++k) acc += v(hp[n * H + k]) * v(L.r[g][k * U + u]);
        float val = v(L.x[g][(t * N + n) * U + u]) + v(r16(acc));
        if (pw != nullptr) val = val + v((*pw)[u]) * v(c[n * U + u]);
        s[n * U + u] = r16(val);
      }
    if (ln)
      for (uint32_t n = 0; n < N; ++n) ln_row(&s[n * U], U, L.real_u, L.lnw[g], L.lnb[g]);
    return s;
  };
  H16 hidden(N * H);
  for (uint32_t step = 0; step < L.T; ++step) {
    const uint32_t t = L.reversed ? L.T - 1 - step : step;
    const H16 f = gate(0, t, peep ? &L.peep[1] : nullptr, cp);
    const H16 g = gate(1, t, nullptr, cp);
    H16 i;
    if (!cifg) i = gate(3, t, peep ? &L.peep[0] : nullptr, cp);
    H16 c(N * U);
    for (uint32_t e = 0; e < N * U; ++e) {
      const uint16_t sf = sigmoid_model(f[e]);
      const uint16_t ig = cifg ? round16(1.0 - value16(sf)) : sigmoid_model(i[e]);
      c[e] = r16(v(sf) * v(cp[e]) + v(ig) * v(tanh_model(g[e])));
      if (clip_c) c[e] = clamp(c[e], cc);
    }
    const H16 o = gate(2, t, peep ? &L.peep[2] : nullptr, c);
    H16 h(N * U);
    for (uint32_t e = 0; e < N * U; ++e) {
      h[e] = r16(v(sigmoid_model(o[e])) * v(tanh_model(c[e])));
      if (!proj && clip_o) h[e] = clamp(h[e], oc);
    }
    if (proj) {
      for (uint32_t n = 0; n < N; ++n)
        for (uint32_t j = 0; j < H; ++j) {
          float acc = 0.0f;
          for (uint32_t k = 0; k < U; ++k) acc += v(h[n * U + k]) * v(L.wp[k * H + j]);
          uint16_t y = r16(v(L.bp[j]) + acc);
          if (clip_o) y = clamp(y, oc);
          hidden[n * H + j] = y;
        }
    } else {
      hidden = h;
    }
    for (uint32_t e = 0; e < N * H; ++e) out0[t * N * H + e] = hidden[e];
    hp = hidden;
    cp = c;
  }
  return {out0, cp, hidden};
}

// ---- the graph ----

// A logical (K inputs, M outputs) matrix in the 64 x 64 blocked layout
// (whole blocks; sizes off a multiple of 64 only for the refusals).
H16 blocked(H16 const& w, uint32_t K, uint32_t M) {
  const uint32_t kb = (K + 63) / 64, mb = (M + 63) / 64;
  H16 b(kb * mb * 4096);
  for (uint32_t k = 0; k < K; ++k)
    for (uint32_t m = 0; m < M; ++m) b[((m / 64) * kb + k / 64) * 4096 + (k % 64) * 64 + m % 64] = w[k * M + m];
  return b;
}

// The merge table of the statistics of real_u units: per level the M2
// weights nA nB / (nA + nB), the mean weights nB / (nA + nB), the mask of
// lanes that take the merged state (both groups filled) and the mask of
// lanes that take the second group alone (the first empty).
F32 merge_table(uint32_t real_u) {
  std::vector<double> n(64, 0);
  for (uint32_t u = 0; u < real_u; ++u) n[(u % 2) * 32 + (u % 64) / 2] += 1;  // lane counts: even lanes, odd lanes
  F32 t(6 * 128, 0.0f);
  std::vector<double> a(n.begin(), n.begin() + 32), b(n.begin() + 32, n.end());
  for (int lvl = 0, lanes = 32; lvl < 6; ++lvl, lanes = lvl == 1 ? 16 : lanes / 2) {
    std::vector<double> na(lanes), nb(lanes);
    for (int j = 0; j < lanes; ++j) {
      na[j] = lvl == 0 ? a[j] : a[2 * j];
      nb[j] = lvl == 0 ? b[j] : a[2 * j + 1];
      const double s = na[j] + nb[j];
      t[128 * lvl + j] = s == 0 ? 0.0f : float(na[j] * nb[j] / s);
      t[128 * lvl + 32 + j] = s == 0 ? 0.0f : float(nb[j] / s);
      t[128 * lvl + 64 + j] = na[j] > 0 && nb[j] > 0 ? 1.0f : -1.0f;
      t[128 * lvl + 96 + j] = na[j] == 0 && nb[j] > 0 ? 1.0f : -1.0f;
    }
    std::vector<double> next(lanes);
    for (int j = 0; j < lanes; ++j) next[j] = na[j] + nb[j];
    a = next;
  }
  return t;
}

OpTensor h_t(std::string const& tag, std::vector<uint32_t> d, H16 const& h) { return halves_t(tag, d, h); }
OpTensor f_t(std::string const& tag, F32 const& f) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, uint32_t(f.size())};
  t.elements = bytes_of(f);
  t.constant = true;
  return t;
}

struct Ran {
  int status = -1;
  H16 out0, cell, hidden;
};

// Inputs the op must not read (the coupled gates' input gate) go in as a
// single element.
Ran run(OpRunner& runner, std::string const& sig, Layer const& L, bool tiny_input_gate = false, uint32_t scratch = 0,
        uint32_t real_u = ~0u) {
  const bool tcm = sig == kSigTcm;
  const std::string e = tcm ? "Fe" : "fe", f = tcm ? "Ff" : "ff";
  const uint32_t T = L.T, N = L.N, U = L.U, H = L.H;
  std::vector<int32_t> params = {L.reversed ? 1 : 0, int32_t(N), int32_t(real_u == ~0u ? L.real_u : real_u),
                                 std::bit_cast<int32_t>(L.cell_clip), std::bit_cast<int32_t>(L.out_clip)};
  OpTensor p;
  p.tag = "fi";
  p.dims = {1, 1, 1, 5};
  p.elements = bytes_of(params);
  p.constant = true;
  OpTensor ctl;
  ctl.tag = "nf";
  ctl.dims = {1, 1, 1, 1};
  ctl.elements = bytes_of(std::vector<float>{float(L.ctrl)});
  ctl.constant = true;
  const H16 one = {0x3C00};
  const F32 onef = {1.0f};
  const bool tiny = tiny_input_gate;
  std::vector<OpTensor> in = {
      p,
      ctl,
      h_t(e, {1, T, N, U}, L.x[0]),
      h_t(e, {1, T, N, U}, L.x[1]),
      h_t(e, {1, T, N, U}, L.x[2]),
      tiny ? h_t(e, {1, 1, 1, 1}, one) : h_t(e, {1, T, N, U}, L.x[3]),
      h_t(e, {1, 1, 1, H * U}, blocked(L.r[0], H, U)),
      h_t(e, {1, 1, 1, H * U}, blocked(L.r[1], H, U)),
      h_t(e, {1, 1, 1, H * U}, blocked(L.r[2], H, U)),
      f_t(f, L.lnb[0]),
      f_t(f, L.lnb[1]),
      f_t(f, L.lnb[2]),
      h_t(e, {1, 1, N, H}, L.h0),
      h_t(e, {1, 1, N, U}, L.c0),
      tiny ? f_t(f, onef) : f_t(f, L.lnw[3]),
      f_t(f, L.lnw[0]),
      f_t(f, L.lnw[1]),
      f_t(f, L.lnw[2]),
      tiny ? h_t(e, {1, 1, 1, 1}, one) : h_t(e, {1, 1, 1, H * U}, blocked(L.r[3], H, U)),
      tiny ? h_t(e, {1, 1, 1, 1}, one) : h_t(e, {1, 1, 1, U}, L.peep[0]),
      h_t(e, {1, 1, 1, U}, L.peep[1]),
      h_t(e, {1, 1, 1, U}, L.peep[2]),
      tiny ? f_t(f, onef) : f_t(f, L.lnb[3]),
      h_t(e, {1, 1, 1, U * H}, blocked(L.wp, U, H)),
      h_t(e, {1, 1, 1, H}, L.bp),
      f_t(f, merge_table(L.real_u)),
  };
  std::vector<OpTensor> outs = {fp16_values::out_t(e, {1, T, N, H}), fp16_values::out_t(e, {1, 1, N, U}),
                                fp16_values::out_t(e, {1, 1, N, H}),
                                fp16_values::out_t(e, {1, 1, 1, scratch ? scratch : 7 * N * U})};
  Ran r;
  for (unsigned stored : {0u, 1u, 2u}) {
    const auto g = runner.run(sig, in, outs, stored);
    EXPECT_EQ(g.load, 0) << sig;
    r.status = g.status;
    if (g.status != 0) return r;
    (stored == 0 ? r.out0 : stored == 1 ? r.cell : r.hidden) = decode(g.elements);
  }
  return r;
}

void expect_exact(Ran const& r, ModelOut const& m, std::string const& what) {
  ASSERT_EQ(r.status, 0) << what;
  EXPECT_EQ(r.out0, m.out0) << what;
  EXPECT_EQ(r.cell, m.cell) << what;
  EXPECT_EQ(r.hidden, m.hidden) << what;
}

void expect_near(H16 const& got, H16 const& want, double tol, std::string const& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(value16(got[i]), value16(want[i]), tol) << what << " at " << i;
}

TEST(Fp16LstmMonolithicGraphs, PlainStepsForwardAndReversed) {
  OpRunner runner;
  for (uint32_t T : {1u, 3u})
    for (bool rev : {false, true})
      for (auto const& sig : {kSig, kSigTcm}) {
        Layer L = make(T, 64, 64, 0, 10 + T);
        L.reversed = rev;
        expect_exact(run(runner, sig, L), model(L), sig + " T " + std::to_string(T) + (rev ? " reversed" : ""));
      }
}

TEST(Fp16LstmMonolithicGraphs, CoupledGatesPeepholesAndClips) {
  OpRunner runner;
  for (bool rev : {false, true}) {
    // Coupled gates with peepholes, the cell clipped to 0.5 and the hidden
    // value to 0.25; the input-gate operands are single elements.
    Layer L = make(3, 64, 64, 8 | 16, 21);
    L.reversed = rev;
    L.cell_clip = 0.5f;
    L.out_clip = -0.25f;
    const ModelOut m = model(L);
    const Ran r = run(runner, kSig, L, true);
    expect_exact(r, m, rev ? "coupled reversed" : "coupled");
    for (uint16_t c : r.cell) ASSERT_LE(std::fabs(value16(c)), 0.5);
    for (uint16_t h : r.out0) ASSERT_LE(std::fabs(value16(h)), 0.25);
  }
  // A cell clip of 1e-7 clips nothing: the same as no clip.
  Layer L = make(3, 64, 64, 8, 22);
  L.cell_clip = 1e-7f;
  const ModelOut with = model(L);
  L.cell_clip = 0;
  EXPECT_EQ(with.cell, model(L).cell);
  L.cell_clip = 1e-7f;
  expect_exact(run(runner, kSig, L), with, "clip 1e-7");
}

TEST(Fp16LstmMonolithicGraphs, ProjectionWithPeepholes) {
  OpRunner runner;
  for (bool rev : {false, true}) {
    Layer L = make(3, 128, 64, 2 | 8, 31);
    L.reversed = rev;
    L.out_clip = 0.3f;
    L.cell_clip = 3.0f;
    expect_exact(run(runner, kSig, L), model(L), rev ? "projection reversed" : "projection");
  }
}

TEST(Fp16LstmMonolithicGraphs, LayerNormalizedGates) {
  OpRunner runner;
  // Real U 100 of 128 (the last block in part), with projection and
  // peepholes, reversed; real U 40 of 64 (lane masks) with coupled gates.
  Layer a = make(3, 128, 64, 2 | 4 | 8, 41);
  a.reversed = true;
  a.real_u = 100;
  Layer b = make(2, 64, 64, 4 | 16, 42);
  b.real_u = 40;
  Layer c = make(1, 64, 64, 4, 43);
  for (Layer const* L : {&a, &b, &c}) {
    const ModelOut m = model(*L);
    const Ran r = run(runner, kSig, *L, (L->ctrl & 16) != 0);
    ASSERT_EQ(r.status, 0);
    expect_near(r.out0, m.out0, 1.0 / 128, "ln out0");
    expect_near(r.cell, m.cell, 1.0 / 64, "ln cell");
  }
}

TEST(Fp16LstmMonolithicGraphs, TheDebugLinesNameSizesAndDirection) {
  OpRunner runner;
  Layer L = make(3, 64, 64, 0, 61);
  L.reversed = true;
  L.real_u = 50;
  zp_test::LogCapture log(11);
  ASSERT_EQ(run(runner, kSig, L).status, 0);
  EXPECT_TRUE(log.contains("fp16_lstm_monolithic_flat: buffer size Ok."));
  EXPECT_TRUE(log.contains("fp16_lstm_monolithic_flat execute with real N = 2, real Dout = 50, N = 2, Dout = 64, "
                           "time = 3, direction = reversed..."));
}

TEST(Fp16LstmMonolithicGraphs, SizesWithoutALayoutAreRefused) {
  OpRunner runner;
  zp_test::LogCapture log(0);
  // U = 65 and H = 65: no blocked layout.
  EXPECT_EQ(run(runner, kSig, make(1, 65, 128, 2, 51)).status, 2);
  EXPECT_TRUE(log.contains("num_units should be aligned 64, num_units & 63 = 1"));
  EXPECT_EQ(run(runner, kSig, make(1, 64, 65, 2, 52)).status, 2);
  EXPECT_TRUE(log.contains("d_out should be aligned 64, d_out & 63 = 1"));
  const Layer M = make(1, 64, 64, 0, 53);
  // Real U 0 and above U, and a scratch area short of 7 N U.
  EXPECT_EQ(run(runner, kSig, M, false, 0, 0).status, 2);
  EXPECT_EQ(run(runner, kSig, M, false, 0, 65).status, 2);
  EXPECT_EQ(run(runner, kSig, M, false, 7 * 2 * 64 - 1).status, 2);
  EXPECT_TRUE(log.contains("fp16_lstm_monolithic_flat: real units 0 outside 1..64"));
}

}  // namespace
}  // namespace fp16_lstm_monolithic_test
}  // namespace ops_int_test
