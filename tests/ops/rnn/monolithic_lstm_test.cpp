// "q::lstm.monolithic" against a scalar model of the step written here from
// the integer rules (products, rescale, table activation, layer norm, cell,
// hidden stage, projection), over every combination of the control bits,
// 64, 96 and 128 units and 0, 1 and 3 rows; the coupled gate's inputs
// poisoned; the registered signatures; the size refusals writing nothing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/rnn/monolithic_lstm.h"
#include "ops/rnn/monolithic_lstm_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace monolithic_lstm_test {
namespace {

// ---- the model ----
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Saturates where a plain cast would wrap. The model uses it after each wide sum that must stick
// at the int32 bounds, while the raw products wrap in uint32_t instead. Mixing the two up changes
// results only on large inputs.
int32_t s32(int64_t v) { return static_cast<int32_t>(clamp(v, INT32_MIN, INT32_MAX)); }
int32_t s16(int64_t v) { return static_cast<int32_t>(clamp(v, -32768, 32767)); }
uint32_t u16(int64_t v) { return static_cast<uint32_t>(clamp(v, 0, 65535)); }
// Multiplies by m / 2^31, rounding half up: x = 3 with m = 2^30 gives 2, where t31 below drops the
// half and gives 1. The saturation matters just for INT32_MIN times INT32_MIN, whose result of
// 2^31 does not fit.
int32_t r31(int32_t x, int32_t m) { return s32((int64_t{x} * m + (int64_t{1} << 30)) >> 31); }
int32_t t31(int32_t x, int32_t m) { return s32((int64_t{x} * m) >> 31); }
// Multiplies two 16-bit fractions, a·b / 2^15 rounded. -32768 times -32768 comes to 32768 and is
// held at 32767.
int32_t hmul(int32_t a, int32_t b) { return s16((2 * int64_t{a} * b + 32768) >> 16); }

// X of step a to step b: r = a / b as k and m, then ((X << k)·m + 2^30) >> 31,
// the shift wrapping in 32 bits.
int32_t to_step(int32_t x, float a, float b) {
  const float r = a / b;
  int k = 0;
  // For a ratio above 1 the exponent gives the k that brings r / 2^k below 1, so m fits 31 bits.
  // With r = 4 the exponent field is 129, k is 3 and m is 2^30, and (8x·2^30) >> 31 is 4x again.
  if (r > 1.0f) k = static_cast<int>((std::bit_cast<uint32_t>(r) >> 23) & 0xFF) - 126;
  const double mm = std::round(static_cast<double>(r) * std::ldexp(1.0, 31 - k));
  // A ratio of exactly 1 keeps k = 0 and yields 2^31, one more than int32_t holds, so m stops at
  // 2^31 - 1.
  const int64_t m = mm > 2147483647.0 ? 2147483647 : static_cast<int64_t>(mm);
  EXPECT_LE(k, 30);
  const auto xk = static_cast<int32_t>(static_cast<uint32_t>(x) << k);
  return r31(xk, static_cast<int32_t>(m));
}

// The four tables hold cubic coefficients for 16 segments: C0 is the cubic term, C3 the constant
// one. Index 0 serves the largest magnitudes and index 15 the smallest, because act and table_tanh
// look up by 65535 minus the magnitude.
const int32_t C0[16] = {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006, -5405, -4952, -3158, 262, 4941, 9594, 12789, 13087};
const int32_t C1[16] = {-36, -390, -672, -1115, -1760, -2667, -3894, -5465, -7354, -9406, -11296, -12509, -12443, -10586, -6953, -2101};
const int32_t C2[16] = {-58, -117, -250, -475, -837, -1392, -2214, -3385, -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927};
const int32_t C3[16] = {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044, 30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494};

// Maps a 16-bit code to an activation code. Four words starting at `first` drive it: multiplier,
// right shift, zero point, and a flag that selects the sigmoid form when nonzero and the tanh form
// when zero.
uint32_t act(uint32_t q, std::vector<int32_t> const& w, int first) {
  const uint32_t M = w[first] & 0xFFFF, s = w[first + 1], z = w[first + 2] & 0xFFFF;
  // Only the distance from the zero point goes through the table; the sign is put back at the end,
  // so one half of the curve is enough.
  const bool neg = q < z;
  const uint64_t d = neg ? z - q : q - z;
  // The 32-bit product read as signed: 2^31 or more saturates to 0.
  const uint32_t mag = u16(int64_t{static_cast<int32_t>(static_cast<uint32_t>(d * M))} >> s);
  // The square of v fits uint32_t just because v is at most 65535; in int it would overflow. The
  // top 4 bits of ww choose the segment and the low 12 the position in it.
  const uint32_t v = 65535 - mag, ww = (v * v) >> 16, k = ww >> 12, f = ww & 0xFFF;
  // The cubic is evaluated from its highest term down, with rounding and saturation at each step,
  // so regrouping it changes bits. At mag = 65535, v, k and f are 0 and y is C3[0] = 32766.
  int32_t y = s16(C3[k] + hmul(s16(C2[k] + hmul(s16(C1[k] + hmul(C0[k], f)), f)), 2 * f));
  // The negative side is the one's complement, -y - 1 and not -y: 32766 becomes -32767.
  if (neg) y = static_cast<int16_t>(y ^ 0xFFFF);
  // Both forms shift y up by 32768, but the sigmoid form also clears the lowest bit. y = 32765
  // gives 65532 here and 65533 in the tanh form below.
  if (w[first + 3] != 0) return static_cast<uint32_t>(2 * ((y + 32768) >> 1));
  return static_cast<uint16_t>(y) ^ 0x8000u;
}

// Converts a 64-bit integer to float as four 16-bit pieces, each exact in a float, added from the
// top down. The additions round one by one, so the result can differ from a direct cast and the
// order has to stay.
float pieces(uint64_t v) {
  float r = 0;
  for (int i = 3; i >= 0; --i) r += static_cast<float>((v >> (16 * i)) & 0xFFFF) * std::ldexp(1.0f, 16 * i);
  return r;
}

// Layer norm of one row's codes over its first n: single precision up to 65535 units.
void layer_norm(std::vector<uint32_t>& row, uint32_t n, std::vector<int16_t> const& g, float sg,
                std::vector<int32_t> const& beta) {
  // S sums the codes and Q their squares. n·Q - S·S is then n² times the variance in exact
  // integers, which both branches use.
  uint64_t S = 0, Q = 0;
  for (uint32_t j = 0; j < n; ++j) S += row[j], Q += uint64_t{row[j]} * row[j];
  float mean, F = 0;
  if (n > 65535) {
    // Double precision above 65535 rows.
    const double dn = n, spread = static_cast<double>(uint64_t{n} * Q - S * S);
    mean = static_cast<float>(static_cast<double>(S) / dn);
    // F is the factor on (code - mean): the gamma step times 4096 over the standard deviation. The
    // 1e-8 keeps the division finite for a row of equal codes.
    F = static_cast<float>(static_cast<double>(sg) * 4096.0 / std::sqrt(spread / (dn * dn) + double{1e-8f}));
  } else {
    const float inv = 1.0f / static_cast<float>(n), inv2 = inv * inv;
    mean = pieces(S) * inv;
    // Mean of squares minus squared mean, in single precision. Rounding can push a tiny variance
    // below zero, hence the clamp that follows, without which the inverse root would be taken of a
    // negative number.
    float var = pieces(Q) * inv - pieces(S * S) * inv2;
    if (var < 0) var = 0;
    // The exact integer spread decides whether the row is constant, since the rounded variance
    // can't tell. For a constant row F stays 0, Mn becomes 0, and each output is just its beta
    // clamped to 16 bits.
    if (uint64_t{n} * Q - S * S != 0) {
      // 1/sqrt(v) comes from the well-known bit-level first guess and three Newton steps. The
      // comparison with the op is bit for bit, so neither std::sqrt nor another number of steps
      // can stand in for this.
      float v = var + 1e-8f, y = std::bit_cast<float>(0x5F375A86u - (std::bit_cast<uint32_t>(v) >> 1));
      for (int i = 0; i < 3; ++i) y = y * (1.5f - 0.5f * v * y * y);
      F = 4096.0f * sg * y;
    }
  }
  const int e = static_cast<int>((std::bit_cast<uint32_t>(F) >> 23) & 0xFF);
  // Writes F as a fraction in [0.5, 1) times 2^E, with E held in -15..15. The shift 30 - E further
  // down therefore stays within 15..45.
  const int E = std::min(std::max(e - 126, -15), 15);
  const float p = F * std::ldexp(1.0f, 16 - E);
  // Within E's range p lies in [32768, 65536), a 16-bit mantissa. Rounding can reach 65536, which
  // the clamp lowers to 65535, and a negative factor becomes 0.
  const int64_t Mn = clamp(static_cast<int64_t>(std::trunc(p + (p < 0 ? -0.5f : 0.5f))), 0, 65535);
  const int64_t Mt = clamp(static_cast<int64_t>(std::trunc(-32768.0f * mean)), -2147450880, 0);
  // Runs over the whole row, not just the first n: the padding units are scaled with the
  // statistics of the real ones.
  for (size_t j = 0; j < row.size(); ++j) {
    // The powers of two cancel to (code - mean)·gamma·F. With a difference of 100, gamma 1000 and
    // F = 0.25, E is -1 and Mn 32768, so a·b is 10^5·2^30; shifting by 31 gives 50000 and the
    // rounding halving 25000, to which beta is added.
    const int64_t a = s32(int64_t{row[j]} * 32768 + Mt), b = int64_t{g[j]} * Mn;
    row[j] = u16(s32(int64_t{s32(((a * b >> (30 - E)) + 1) >> 1)} + beta[j]));
  }
}

struct Weights {  // one gate's recurrent operands, the weights as [k][n]
  std::vector<uint8_t> w;
  // Start value of each column's accumulator. make_case folds the input offset's correction into
  // it, so it is tied to the weights and to one particular input offset.
  std::vector<int32_t> v;
  int32_t zb;
  float vstep;
  // The input's contribution, already multiplied out: B × N values here, T × B × N for the
  // multi-step op. It has its own step, pstep, and is rescaled before it joins the recurrent
  // product.
  std::vector<int32_t> pre;
  float pstep;
  std::vector<uint16_t> peep;
  std::vector<int16_t> gamma;
  float gstep;
  std::vector<int32_t> beta;
};

struct Case {
  uint32_t ctrl, N, B, Din, Dout, real_n;
  // The 66 parameter words, addressed by bare index in the model and in make_case. Floats are
  // stored as their bit patterns.
  std::vector<int32_t> words;
  Weights f, g, o, i, proj;
  std::vector<uint8_t> h;
  int32_t zh;
  std::vector<uint16_t> c;
  int32_t zc;
  int32_t out_z;
  float out_step;
  // Damage for the refusals: scratch bytes short, one tile short in f's weights.
  uint32_t scratch_short = 0;
  bool short_tiles = false;
};

// Computes v0 + Σ(a - za)(w - zb) modulo 2^32, provided v already contains -za·Σw. For one term
// with a = 130, za = 120, w = 110 and zb = 100: 14300 - 13000 + 12000 - 13200 = 100, which is
// 10·10. Unsigned arithmetic makes the wrap defined.
uint32_t row_product(Weights const& W, std::vector<uint8_t> const& a, int32_t za, uint32_t K, uint32_t cols,
                     uint32_t n) {
  uint32_t acc = static_cast<uint32_t>(W.v[n]) + K * static_cast<uint32_t>(za) * static_cast<uint32_t>(W.zb);
  for (uint32_t k = 0; k < K; ++k)
    acc += uint32_t{a[k]} * W.w[size_t{k} * cols + n] - static_cast<uint32_t>(W.zb) * a[k];
  return acc;
}

// One gate's pre-activation codes of row b.
std::vector<uint32_t> gate_row(Case const& c, Weights const& W, int step_word, std::vector<uint16_t> const* cell,
                               int peep_word, uint32_t b) {
  std::vector<uint8_t> a(c.h.begin() + size_t{b} * c.Din, c.h.begin() + size_t{b + 1} * c.Din);
  std::vector<uint32_t> out(c.N);
  const float sx = std::bit_cast<float>(c.words[step_word]);
  for (uint32_t n = 0; n < c.N; ++n) {
    const int32_t acc = static_cast<int32_t>(row_product(W, a, c.zh, c.Din, c.N, n));
    // The input part and the recurrent part have different steps, so each is brought to the gate's
    // step sx before the saturating sum. With the steps of make_case, a `pre` of 16 turns into
    // 16·0.1875 = 3.
    int32_t v = s32(int64_t{to_step(W.pre[size_t{b} * c.N + n], W.pstep, sx)} + to_step(acc, W.vstep, sx));
    // A null cell means the gate has no peephole. The caller picks which cell is passed: the old
    // one for f and i, the new one for o.
    if (cell) {
      auto const& w = c.words;
      // `pair` packs two offsets: the cell's in the low half and the peephole weight's in the high
      // half. The expression below is the expanded product of the two differences, with the
      // constant part supplied by the word at peep_word + 2.
      const uint32_t cc = (*cell)[size_t{b} * c.N + n], pw = W.peep[n], pair = w[peep_word + 1];
      const int32_t p = static_cast<int32_t>(cc * pw + static_cast<uint32_t>(w[peep_word + 2]) -
                                             (pw * (pair & 0xFFFF) + cc * (pair >> 16)));
      // The peephole term is carried with three extra bits, which the +4 and >> 3 round off.
      // Saturation comes before the shift.
      const int32_t t = s32(int64_t{s32(int64_t{r31(p, w[peep_word])} + w[peep_word + 3])} + 4) >> 3;
      v = s32(int64_t{v} + t);
    }
    // Moves the saturated value to an unsigned code whose zero is 32768, the form layer_norm and
    // act take.
    out[n] = static_cast<uint32_t>(s16(v) + 32768);
  }
  return out;
}

struct ModelOut {
  std::vector<uint8_t> h;    // B × Dout
  std::vector<uint16_t> c;   // B × N
};

// Computes the new cell for the whole batch first and the output gate afterwards, since o's
// peephole looks at the new cell. Projection, if enabled, turns the finished hidden rows into the
// output.
ModelOut model(Case const& c) {
  auto const& w = c.words;
  // Control bits: 2 projection, 4 layer norm, 8 peepholes, 16 input gate derived from the forget
  // gate.
  const bool proj = c.ctrl & 2, norm = c.ctrl & 4, peep = c.ctrl & 8, coupled = c.ctrl & 16;
  ModelOut m;
  m.c.resize(size_t{c.B} * c.N);
  std::vector<uint8_t> hid(size_t{c.B} * c.N);
  // Clipping is on when the magnitude exceeds 1e-6, whatever the sign. The floats act only as
  // switches; the bounds applied are the integer words 4, 5, 7 and 8.
  const bool cclip = std::fabs(std::bit_cast<float>(w[3])) > 1e-6f, oclip = std::fabs(std::bit_cast<float>(w[6])) > 1e-6f;
  for (uint32_t b = 0; b < c.B; ++b) {
    auto f = gate_row(c, c.f, 9, peep ? &c.c : nullptr, 35, b);
    auto g = gate_row(c, c.g, 10, nullptr, 0, b);
    // With a coupled gate the zero-filled row is just a placeholder: it is neither normalized nor
    // activated, and ia comes from fa below.
    std::vector<uint32_t> i = coupled ? std::vector<uint32_t>(c.N) : gate_row(c, c.i, 12, peep ? &c.c : nullptr, 47, b);
    if (norm) {
      layer_norm(f, c.real_n, c.f.gamma, c.f.gstep, c.f.beta);
      layer_norm(g, c.real_n, c.g.gamma, c.g.gstep, c.g.beta);
      if (!coupled) layer_norm(i, c.real_n, c.i.gamma, c.i.gstep, c.i.beta);
    }
    for (uint32_t j = 0; j < c.N; ++j) {
      const uint32_t fa = act(f[j], w, 15), ga = act(g[j], w, 19);
      const uint32_t ia = coupled ? u16(65535 - int64_t{fa}) : act(i[j], w, 27);
      const uint32_t cc = c.c[size_t{b} * c.N + j];
      // fa·(cell - zc) plus a constant, modulo 2^32. The line after does the same for ia·(ga -
      // 32768), 32768 being the zero of the tanh code.
      const int32_t F1 = static_cast<int32_t>(fa * cc + static_cast<uint32_t>(w[61]) - fa * static_cast<uint32_t>(c.zc));
      const int32_t G1 = static_cast<int32_t>(ia * ga - ia * 32768u);
      // The forget part and the offset w[62] saturate together before the input part is added.
      // Another grouping could differ at the int32 limits.
      const int32_t acc = s32(int64_t{r31(G1, w[55])} + s32(int64_t{r31(F1, w[59])} + w[62]));
      // Three fraction bits are rounded off here, so an accumulator of 2^18 becomes code 32768.
      // That is why make_case places w[62] near 2^18.
      int64_t ct = u16((int64_t{acc} + 4) >> 3);
      if (cclip) ct = std::min<int64_t>(std::max<int64_t>(ct, w[5] & 0xFFFF), w[4] & 0xFFFF);
      m.c[size_t{b} * c.N + j] = static_cast<uint16_t>(ct);
    }
  }
  for (uint32_t b = 0; b < c.B; ++b) {
    // Must follow the loop above: the peephole gets m.c, not c.c.
    auto o = gate_row(c, c.o, 11, peep ? &m.c : nullptr, 43, b);
    if (norm) layer_norm(o, c.real_n, c.o.gamma, c.o.gstep, c.o.beta);
    for (uint32_t j = 0; j < c.N; ++j) {
      // oa·tanh(new cell) with both offsets removed in one step: the low half of w[52] belongs to
      // oa, the high half to tc.
      const uint32_t oa = act(o[j], w, 23), tc = act(m.c[size_t{b} * c.N + j], w, 31), pair = w[52];
      const int32_t P = static_cast<int32_t>(oa * tc + static_cast<uint32_t>(w[53]) - (tc * (pair & 0xFFFF) + oa * (pair >> 16)));
      // This rescale truncates, unlike the rounding r31 used for the cell.
      const int32_t y = s32(int64_t{t31(P, w[51])} + w[54]);
      // The XOR read as int16_t equals 32767 - q for a code q: 32767 gives 0 and 65535 gives
      // -32768. Larger codes thus give smaller v, and the sign of w[64] settles the final
      // direction.
      const int32_t v = static_cast<int16_t>(u16((int64_t{y} + 4) >> 3) ^ 0x7FFF);
      const int32_t x = s16(int64_t{hmul(v, static_cast<int16_t>(w[64]))} + static_cast<int16_t>(w[63]));
      const int s = w[65];
      // A shift of 0 is handled apart because the rounding term would need 1 << -1. With x = 8000
      // and s = 6 the result is 8032 >> 6 = 125.
      int64_t h = clamp(s == 0 ? x : (int64_t{x} + (int64_t{1} << (s - 1))) >> s, 0, 255);
      // Without projection the hidden code is the output and is clipped here; with projection the
      // clip waits until after the projection.
      if (!proj && oclip) h = std::min<int64_t>(std::max<int64_t>(h, w[8] & 0xFF), w[7] & 0xFF);
      hid[size_t{b} * c.N + j] = static_cast<uint8_t>(h);
    }
  }
  m.h.resize(size_t{c.B} * c.Dout);
  for (uint32_t b = 0; b < c.B; ++b)
    for (uint32_t n = 0; n < c.Dout; ++n) {
      // Copying with Dout as the row stride works because Dout equals N when projection is off.
      if (!proj) {
        m.h[size_t{b} * c.Dout + n] = hid[size_t{b} * c.Dout + n];
        continue;
      }
      std::vector<uint8_t> a(hid.begin() + size_t{b} * c.N, hid.begin() + size_t{b + 1} * c.N);
      const int32_t acc = static_cast<int32_t>(row_product(c.proj, a, w[13], c.N, c.Dout, n));
      // The accumulator's step is the hidden step times the weight step. In make_case that is
      // 2^-7·2^-9 = 2^-16 against an output step of 2^-6, a division by 1024.
      const int32_t r = to_step(acc, std::bit_cast<float>(w[14]) * c.proj.vstep, c.out_step);
      int64_t v = clamp(s16(int64_t{r} + c.out_z), 0, 255);
      // The upper bound goes first and the lower one wins, the reverse of the unprojected clip.
      // The two differ only if the bounds cross.
      if (oclip) v = std::max<int64_t>(std::min<int64_t>(v, w[7] & 0xFF), w[8] & 0xFF);
      m.h[size_t{b} * c.Dout + n] = static_cast<uint8_t>(v);
    }
  return m;
}

// ---- cases ----
int32_t fbits(float f) { return std::bit_cast<int32_t>(f); }

// Fills one operand set from the shared generator. The sequence of draws fixes the data a seed
// yields, so adding or moving a draw changes every later value of the case.
Weights gate(std::mt19937& rng, uint32_t K, uint32_t cols, uint32_t B, uint32_t N) {
  Weights W;
  W.w.resize(size_t{K} * cols);
  for (auto& x : W.w) x = static_cast<uint8_t>(rng());
  W.zb = 100 + rng() % 50;
  W.v.resize(cols);
  for (auto& x : W.v) x = static_cast<int32_t>(rng() % 200000) - 100000;
  W.vstep = 0x1p-16f;
  W.pre.resize(size_t{B} * N);
  for (auto& x : W.pre) x = static_cast<int32_t>(rng() % 40000) - 20000;
  W.pstep = 0x1.8p-14f;
  W.peep.resize(N);
  for (auto& x : W.peep) x = static_cast<uint16_t>(rng());
  W.gamma.resize(N);
  for (auto& x : W.gamma) x = static_cast<int16_t>(rng() % 16000 + 200);
  W.gstep = 0x1p-14f;
  W.beta.resize(N);
  // Betas of 22000 to 41999 surround 32768, so normalized codes stay near the activation's zero
  // instead of sitting at a bound.
  for (auto& x : W.beta) x = static_cast<int32_t>(rng() % 20000) + 22000;
  return W;
}

// Builds a reproducible case from a seed. `clips` enables both clips, and `tail_n` leaves the last
// five units as padding that the layer norm statistics skip.
Case make_case(uint32_t ctrl, uint32_t N, uint32_t B, bool clips, bool tail_n, uint32_t seed) {
  std::mt19937 rng(seed);
  Case c;
  c.ctrl = ctrl;
  c.N = N;
  c.B = B;
  c.Din = (ctrl & 2) ? 40 : N;
  c.Dout = (ctrl & 2) ? 32 : N;
  // The state fed back has the width of the output: 32 with projection, N without.
  c.Din = c.Dout;
  c.real_n = tail_n ? N - 5 : N;
  auto& w = c.words;
  w.assign(66, 0);
  w[0] = 0;
  w[1] = static_cast<int32_t>(c.Dout);
  w[2] = static_cast<int32_t>(c.real_n);
  // 1e-6f is exactly the threshold and the comparison is strict, so it means off. The -2.0f below
  // turns the output clip on through its magnitude.
  w[3] = fbits(clips ? 1.5f : 1e-6f);
  w[4] = 40000;
  w[5] = 25000;
  w[6] = fbits(clips ? -2.0f : 0.0f);
  w[7] = 200;
  w[8] = 30;
  for (int k = 9; k <= 12; ++k) w[k] = fbits(0x1p-11f);
  w[13] = 128;
  w[14] = fbits(0x1p-7f);
  // Five activation blocks of four words, for f, g, o, i and the cell. The blocks at 19 and 31 get
  // flag 0, the tanh form; the other three are sigmoids.
  for (int a = 15; a <= 31; a += 4) {
    w[a] = static_cast<int32_t>(rng() % 30000 + 4000);
    w[a + 1] = static_cast<int32_t>(rng() % 4 + 12);
    w[a + 2] = 32768 + static_cast<int32_t>(rng() % 200) - 100;
    w[a + 3] = (a == 19 || a == 31) ? 0 : 1;
  }
  for (int p : {35, 43, 47}) {
    w[p] = static_cast<int32_t>(rng() % (1u << 28));
    w[p + 1] = static_cast<int32_t>((rng() % 2000) | ((rng() % 2000) << 16));
    w[p + 2] = static_cast<int32_t>(rng() % 100000);
    w[p + 3] = static_cast<int32_t>(rng() % 2000) - 1000;
  }
  // (o − 0)·(tanh(c) − 32768) about 2^18 around 2^18.
  w[51] = static_cast<int32_t>((1u << 16) + rng() % (1u << 16));
  // Low half 0..63, near the zero of the sigmoid code; high half 32768..32831, near the zero of
  // the tanh code.
  w[52] = static_cast<int32_t>((rng() % 64) | ((32768 + rng() % 64) << 16));
  w[53] = static_cast<int32_t>(rng() % 1000);
  w[54] = static_cast<int32_t>((1u << 18) + rng() % 4000);
  w[55] = static_cast<int32_t>((1u << 18) + rng() % (1u << 16));
  w[59] = static_cast<int32_t>((1u << 18) + rng() % (1u << 16));
  w[61] = static_cast<int32_t>(rng() % 100000);
  w[62] = static_cast<int32_t>((1u << 18) + rng() % 40000);
  w[63] = static_cast<int32_t>(8000 + rng() % 500);
  w[64] = static_cast<int32_t>(rng() % 8000 + 12000);
  w[65] = static_cast<int32_t>(rng() % 2 + 6);
  c.f = gate(rng, c.Din, N, B, N);
  c.g = gate(rng, c.Din, N, B, N);
  c.o = gate(rng, c.Din, N, B, N);
  c.i = gate(rng, c.Din, N, B, N);
  // The projection uses only the weights, their offset, sums and step, so its remaining vectors
  // are given a single element.
  c.proj = gate(rng, N, c.Dout, 1, 1);
  c.proj.vstep = 0x1p-9f;
  c.zh = 120;
  // The weight sums fold in the input offset's correction, as the host does.
  auto fold = [](Weights& W, uint32_t K, uint32_t cols, int32_t za) {
    for (uint32_t n = 0; n < cols; ++n) {
      int32_t sum = 0;
      for (uint32_t k = 0; k < K; ++k) sum += W.w[size_t{k} * cols + n];
      W.v[n] -= za * sum;
    }
  };
  // Needs the weights and zh to be final. Changing either afterwards leaves v with the wrong
  // correction and row_product off by za·Σw.
  for (Weights* W : {&c.f, &c.g, &c.o, &c.i}) fold(*W, c.Din, N, c.zh);
  fold(c.proj, N, c.Dout, w[13]);
  c.h.resize(size_t{B} * c.Din);
  for (auto& x : c.h) x = static_cast<uint8_t>(rng());
  c.c.resize(size_t{B} * N);
  for (auto& x : c.c) x = static_cast<uint16_t>(rng());
  c.zc = 32768;
  c.out_z = 128;
  c.out_step = 0x1p-6f;
  return c;
}

// The [T, G, 32, 4] layout of a [k][n] weight matrix.
std::vector<uint8_t> repack(std::vector<uint8_t> const& w, uint32_t K, uint32_t cols) {
  // Four consecutive k share a group and 32 columns share a tile; a K that is not a multiple of
  // four is padded with zeros. With K = 5 and 64 columns, k = 4 and column 33 land in tile 1,
  // group 1, lane 1, at byte (1·2 + 1)·128 + 4 = 388.
  const uint32_t G = (K + 3) / 4, T = cols / 32;
  std::vector<uint8_t> r(size_t{T} * G * 128, 0);
  for (uint32_t t = 0; t < T; ++t)
    for (uint32_t g = 0; g < G; ++g)
      for (uint32_t l = 0; l < 32; ++l)
        for (uint32_t q = 0; q < 4; ++q)
          if (4 * g + q < K) r[(size_t{t} * G + g) * 128 + 4 * l + q] = w[size_t{4 * g + q} * cols + 32 * t + l];
  return r;
}

template <class T>
void put(T& t, void const* src, size_t bytes) {
  // A batch of 0 rows makes empty vectors whose data() may be null, and memcpy must not be given a
  // null pointer even for 0 bytes.
  if (bytes) std::memcpy(t.raw_data(), src, bytes);
}

struct OpRun {
  int status;
  std::vector<uint8_t> out0, out2, out3;
  std::vector<uint16_t> out1;
};

// The op over tensors holding the case; `poison` fills the coupled gate's
// i-side inputs.
OpRun run_op(Case const& c, uint8_t poison = 0) {
  Tensors ts;
  const uint32_t N = c.N, B = c.B;
  auto& out0 = ts.make<QuantUint8Tensor>({1, 2, B, c.Dout}, c.out_z, c.out_step);
  auto& out1 = ts.make<QuantUint16Tensor>({1, 1, B, N}, c.zc, 1.0f);
  auto& out2 = ts.make<QuantUint8Tensor>({1, 1, B, c.Dout}, c.out_z, c.out_step);
  // Scratch is 16 bytes per unit and row plus 4 per output and row, less the shortage a refusal
  // case asks for.
  auto& out3 = ts.make<QuantUint8Tensor>({1, 1, 1, 16 * N * B + 4 * B * c.Dout - c.scratch_short}, 0, 1.0f);
  auto& in0 = ts.make<Int32Tensor>({1, 1, 1, 66});
  put(in0, c.words.data(), 66 * 4);
  auto& in1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  put(in1, &c.ctrl, 4);
  const bool coupled = c.ctrl & 16;
  // This and the helpers below build one operand each. `i_side` marks those of the input gate,
  // which are filled with the poison byte instead of their data when the gate is coupled.
  auto pre = [&](Weights const& W, bool i_side) -> QuantInt32Tensor& {
    auto& t = ts.make<QuantInt32Tensor>({1, 1, B, N}, 0, W.pstep);
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, W.pre.data(), W.pre.size() * 4);
    return t;
  };
  auto weights = [&](Weights const& W, uint32_t K, uint32_t cols, bool i_side) -> QuantUint8Tensor& {
    auto r = repack(W.w, K, cols);
    // The short tile is chosen by address, so the helper has to receive c.f itself and not a copy.
    const uint32_t tiles = cols / 32 - (c.short_tiles && &W == &c.f ? 1 : 0);
    r.resize(size_t{tiles} * ((K + 3) / 4) * 128);
    auto& t = ts.make<QuantUint8Tensor>({tiles, (K + 3) / 4, 32, 4}, W.zb, W.vstep);
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, r.data(), r.size());
    return t;
  };
  auto vec32 = [&](std::vector<int32_t> const& v, bool i_side) -> Int32Tensor& {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())});
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, v.data(), v.size() * 4);
    return t;
  };
  auto sums = [&](Weights const& W, bool i_side) -> QuantInt32Tensor& {
    auto& t = ts.make<QuantInt32Tensor>({1, 1, 1, static_cast<uint32_t>(W.v.size())}, 0, W.vstep);
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, W.v.data(), W.v.size() * 4);
    return t;
  };
  auto gam = [&](Weights const& W, bool i_side) -> QuantInt16Tensor& {
    auto& t = ts.make<QuantInt16Tensor>({1, 1, 1, N}, 0, W.gstep);
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, W.gamma.data(), 2 * size_t{N});
    return t;
  };
  auto pw = [&](Weights const& W, bool i_side) -> QuantUint16Tensor& {
    auto& t = ts.make<QuantUint16Tensor>({1, 1, 1, N}, 0, 1.0f);
    if (i_side && coupled) std::memset(t.raw_data(), poison, t.total_storage_bytes());
    else put(t, W.peep.data(), 2 * size_t{N});
    return t;
  };
  auto& in12 = ts.make<QuantUint8Tensor>({1, 1, B, c.Din}, c.zh, 1.0f);
  put(in12, c.h.data(), c.h.size());
  auto& in13 = ts.make<QuantUint16Tensor>({1, 1, B, N}, c.zc, 1.0f);
  put(in13, c.c.data(), 2 * c.c.size());
  auto& vproj = ts.make<QuantInt32Tensor>({1, 1, 1, c.Dout}, 0, c.proj.vstep);
  put(vproj, c.proj.v.data(), 4 * size_t{c.Dout});
  // Arguments are positional and the gate order changes along the list: f, g, o, i for the input
  // parts, but i, f, g, o for the gammas, with i's weights, peephole and beta set apart.
  // graph_inputs repeats this order and must change along with it.
  const int st = lstm_monolithic_flat_single(
      out0, out1, out2, out3, in0, in1, pre(c.f, false), pre(c.g, false), pre(c.o, false), pre(c.i, true),
      weights(c.f, c.Din, N, false), weights(c.g, c.Din, N, false), weights(c.o, c.Din, N, false),
      vec32(c.f.beta, false), vec32(c.g.beta, false), vec32(c.o.beta, false), in12, in13, gam(c.i, true),
      gam(c.f, false), gam(c.g, false), gam(c.o, false), weights(c.i, c.Din, N, true), pw(c.i, true),
      pw(c.f, false), pw(c.o, false), vec32(c.i.beta, true), weights(c.proj, N, c.Dout, false), vproj,
      sums(c.f, false), sums(c.g, false), sums(c.o, false), sums(c.i, true));
  OpRun r;
  r.status = st;
  auto bytes = [](auto& t, size_t n) {
    auto const* p = static_cast<uint8_t const*>(t.raw_data());
    return std::vector<uint8_t>(p, p + n);
  };
  // out0 has two slices, of which only the first is read back.
  r.out0 = bytes(out0, size_t{B} * c.Dout);
  r.out2 = bytes(out2, size_t{B} * c.Dout);
  r.out3 = bytes(out3, out3.total_storage_bytes());
  r.out1.resize(size_t{B} * N);
  if (!r.out1.empty()) std::memcpy(r.out1.data(), out1.raw_data(), 2 * r.out1.size());
  return r;
}

TEST(LstmMonolithic, EveryControlCombinationMatchesTheModel) {
  uint32_t seed = 1;
  // Steps by 2, so bit 0 stays clear and the four bits the model reads take their 16 combinations.
  for (uint32_t ctrl = 0; ctrl < 32; ctrl += 2)
    for (uint32_t N : {64u, 96u, 128u})
      for (uint32_t B : {0u, 1u, 3u})
        for (bool clips : {false, true}) {
          // Only N = 128 has padding units, 123 real ones. Each case draws from its own seed.
          const Case c = make_case(ctrl, N, B, clips, N == 128, seed++);
          const ModelOut m = model(c);
          const OpRun r = run_op(c);
          const std::string at = "ctrl " + std::to_string(ctrl) + " N " + std::to_string(N) + " B " +
                                 std::to_string(B) + (clips ? " clips" : "");
          ASSERT_EQ(r.status, 0) << at;
          ASSERT_EQ(r.out1, m.c) << at;
          ASSERT_EQ(r.out2, m.h) << at;
          ASSERT_EQ(r.out0, m.h) << at;
          // The cases reach the interior of every stage, not only its bounds.
          if (B == 3) {
            EXPECT_GE(std::set<uint16_t>(m.c.begin(), m.c.end()).size(), 20u) << at;
            EXPECT_GE(std::set<uint8_t>(m.h.begin(), m.h.end()).size(), 8u) << at;
          }
        }
}

// More than 65535 units: the statistics take the double-precision path.
TEST(LstmMonolithic, LayerNormOverMoreThan65535UnitsMatchesTheModel) {
  for (uint32_t ctrl : {0x6u, 0x1Eu}) {
    // 65568 is 2049 tiles of 32 columns, and the five padding units leave 65563 real ones, still
    // above the switch to double precision.
    const Case c = make_case(ctrl, 65568, 1, true, true, 500 + ctrl);
    ASSERT_GT(c.real_n, 65535u);
    const ModelOut m = model(c);
    const OpRun r = run_op(c);
    ASSERT_EQ(r.status, 0) << ctrl;
    EXPECT_EQ(r.out1, m.c) << ctrl;
    EXPECT_EQ(r.out2, m.h) << ctrl;
    EXPECT_GE(std::set<uint16_t>(m.c.begin(), m.c.end()).size(), 100u) << ctrl;
  }
}

TEST(LstmMonolithic, TheCoupledGateLeavesTheInputGateUnreadAndS4Unwritten) {
  for (uint32_t ctrl : {0x10u, 0x1Eu, 0x18u}) {
    const Case c = make_case(ctrl, 64, 3, true, false, 77 + ctrl);
    // Two runs that differ only in the poison byte must agree; a read of an i-side input would be
    // likely to separate them.
    const OpRun a = run_op(c, 0x00), b = run_op(c, 0xFF);
    const ModelOut m = model(c);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.out1, m.c) << ctrl;
    EXPECT_EQ(a.out2, m.h) << ctrl;
    EXPECT_EQ(b.out1, a.out1) << ctrl;
    EXPECT_EQ(b.out2, a.out2) << ctrl;
    // For 64 units and 3 rows NB is 192, so scratch bytes 1920 to 2303 must still hold the fill
    // value.
    const size_t NB = 64 * 3;
    for (size_t k = 10 * NB; k < 12 * NB; ++k) ASSERT_EQ(a.out3[k], kCanary) << "S4 byte " << k;
  }
}

bool all_canary(std::vector<uint8_t> const& v) {
  for (uint8_t b : v)
    if (b != kCanary) return false;
  return true;
}

TEST(LstmMonolithic, SizeAndShiftRefusalsWriteNothing) {
  struct Damage {
    char const* what;
    uint32_t scratch_short;
    bool short_tiles;
    int word;
    int32_t value;
  } damages[] = {
      {"scratch one byte short", 1, false, 0, 0},
      {"f's weights a tile short", 0, true, 0, 0},
      {"activation shift 32", 0, false, 16, 32},
      {"tanh(c) shift 2^31", 0, false, 32, INT32_MIN},
      {"output shift -1", 0, false, 65, -1},
      {"real N 0 with layer norm", 0, false, 2, 0},
      {"real N past N with layer norm", 0, false, 2, 65},
  };
  for (auto const& d : damages) {
    zp_test::LogCapture cap(11);
    Case c = make_case(0x1E, 64, 3, true, false, 5);
    c.scratch_short = d.scratch_short;
    c.short_tiles = d.short_tiles;
    // Word 0 doubles as "no word damaged", so these entries can't be used to alter w[0].
    if (d.word != 0) c.words[d.word] = d.value;
    const OpRun r = run_op(c);
    EXPECT_EQ(r.status, 255) << d.what;
    EXPECT_TRUE(all_canary(r.out0) && all_canary(r.out2) && all_canary(r.out3)) << d.what;
    // Multiplying by 0x101 repeats the byte in both halves of the 16-bit element.
    for (uint16_t v : r.out1) ASSERT_EQ(v, kCanary * 0x101) << d.what;
    EXPECT_TRUE(cap.contains("monolithic_lstm:")) << d.what;
    EXPECT_FALSE(cap.contains("buffer size Ok.")) << d.what;
  }
}

TEST(LstmMonolithic, TheAlignmentWarningIsLoggedWhateverTheUnitCount) {
  // 64 gives a remainder of 0 and 96 one of 32; the message is expected in both cases.
  for (uint32_t N : {64u, 96u}) {
    zp_test::LogCapture cap(1);
    const OpRun r = run_op(make_case(0, N, 1, false, false, 9));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(cap.contains("num_units should be aligned 64, num_units & 63 = " + std::to_string(N & 63))) << N;
    EXPECT_FALSE(cap.contains("buffer size Ok.")) << N;
  }
  // The same 64-unit case as in the loop: captured with 11 it shows the size and control lines,
  // while captured with 1 the size line was absent.
  zp_test::LogCapture cap(11);
  EXPECT_EQ(run_op(make_case(0, 64, 1, false, false, 9)).status, 0);
  EXPECT_TRUE(cap.contains("lstm_monolithic_flat: buffer size Ok."));
  EXPECT_TRUE(cap.contains("lstm_monolithic_flat: lstm_ctrl 0x0"));
}

// Describes one operand of a serialized graph as a constant with its raw element bytes. The tag
// has to agree with the operand's place in the signature.
template <class T>
OpTensor graph_tensor(std::string tag, std::vector<uint32_t> dims, int32_t offset, float step, std::vector<T> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// The case as the 29 inputs of the signature; m is "f" or "F".
std::vector<OpTensor> graph_inputs(Case const& c, std::string m) {
  const uint32_t N = c.N, B = c.B;
  std::vector<OpTensor> in;
  in.push_back(graph_tensor("fi", {1, 1, 1, 66}, 0, 1.0f, c.words));
  in.push_back(graph_tensor("fi", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint32_t>{c.ctrl}));
  for (Weights const* W : {&c.f, &c.g, &c.o, &c.i}) in.push_back(graph_tensor(m + "s", {1, 1, B, N}, 0, W->pstep, W->pre));
  auto weights = [&](Weights const& W, uint32_t K, uint32_t cols) {
    return graph_tensor(m + "B", {cols / 32, (K + 3) / 4, 32, 4}, W.zb, W.vstep, repack(W.w, K, cols));
  };
  // From here on the order mirrors the direct call in run_op, including the places where i comes
  // first or is split off.
  for (Weights const* W : {&c.f, &c.g, &c.o}) in.push_back(weights(*W, c.Din, N));
  for (Weights const* W : {&c.f, &c.g, &c.o}) in.push_back(graph_tensor(m + "i", {1, 1, 1, N}, 0, 1.0f, W->beta));
  in.push_back(graph_tensor(m + "B", {1, 1, B, c.Din}, c.zh, 1.0f, c.h));
  in.push_back(graph_tensor(m + "H", {1, 1, B, N}, c.zc, 1.0f, c.c));
  for (Weights const* W : {&c.i, &c.f, &c.g, &c.o}) in.push_back(graph_tensor(m + "h", {1, 1, 1, N}, 0, W->gstep, W->gamma));
  in.push_back(weights(c.i, c.Din, N));
  for (Weights const* W : {&c.i, &c.f, &c.o}) in.push_back(graph_tensor(m + "H", {1, 1, 1, N}, 0, 1.0f, W->peep));
  in.push_back(graph_tensor(m + "i", {1, 1, 1, N}, 0, 1.0f, c.i.beta));
  in.push_back(weights(c.proj, N, c.Dout));
  in.push_back(graph_tensor(m + "s", {1, 1, 1, c.Dout}, 0, c.proj.vstep, c.proj.v));
  for (Weights const* W : {&c.f, &c.g, &c.o, &c.i}) in.push_back(graph_tensor(m + "s", {1, 1, 1, N}, 0, W->vstep, W->v));
  return in;
}

TEST(LstmMonolithic, BothSignaturesRunFromASerializedGraph) {
  OpRunner runner;
  for (std::string m : {"f", "F"}) {
    const std::string sig = m == "F" ? "lstm.monolithic@FB.FH.FB*2.fi.t.Fs*4.FB*3.Fi*3.FB.FH.Fh*4.FB.FH*3.Fi.FB.Fs*5"
                                     : "lstm.monolithic@fB.fH.fB*2.fi.t.fs*4.fB*3.fi*3.fB.fH.fh*4.fB.fH*3.fi.fB.fs*5";
    for (uint32_t ctrl : {0x0u, 0x1Eu, 0xCu}) {
      const Case c = make_case(ctrl, 64, 3, true, false, 40 + ctrl);
      const ModelOut want = model(c);
      std::vector<OpTensor> outs(4);
      outs[0].tag = m + "B";
      outs[0].dims = {1, 1, c.B, c.Dout};
      outs[0].offset = c.out_z;
      outs[0].step = c.out_step;
      outs[1].tag = m + "H";
      outs[1].dims = {1, 1, c.B, c.N};
      outs[1].offset = c.zc;
      outs[2] = outs[0];
      outs[3].tag = m + "B";
      outs[3].dims = {1, 1, 1, 16 * c.N * c.B + 4 * c.B * c.Dout};
      const auto in = graph_inputs(c, m);
      // Picks which output is brought back and compared. out3 is scratch and has no expected
      // contents.
      for (unsigned stored : {0u, 1u, 2u}) {
        auto r = runner.run(sig, in, outs, stored);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " ctrl " << ctrl;
        EXPECT_EQ(r.elements, stored == 1 ? bytes_of(want.c) : want.h) << sig << " ctrl " << ctrl << " out" << stored;
      }
    }
  }
}

// ---- the multi-step op ----
float hf(float x) { return static_cast<float>(static_cast<_Float16>(x)); }
// Rounds to half precision and returns the bits; hval goes back without loss. The model of the
// multi-step op uses these to round wherever the op holds a half float.
uint16_t hbits(float x) { return std::bit_cast<uint16_t>(static_cast<_Float16>(x)); }
float hval(uint16_t b) { return static_cast<float>(std::bit_cast<_Float16>(b)); }

// The same cubic as in act, for a magnitude that is already scaled and not negative. m must not
// exceed 65535, or v would wrap.
int32_t table_tanh(uint32_t m) {
  const uint32_t v = 65535 - m, ww = (v * v) >> 16, k = ww >> 12, f = ww & 0xFFF;
  return s16(C3[k] + hmul(s16(C2[k] + hmul(s16(C1[k] + hmul(C0[k], f)), f)), 2 * f));
}

float tanh_h(float a) {
  // Stopping at 5 keeps the table argument at 3·5·4096 = 61440 or less, inside the range
  // table_tanh takes.
  const float A = std::min(std::fabs(a), 5.0f);
  float r;
  if (A >= 0.25f) {
    const double m = 3.0 * A * 4096.0;  // exact for a half A
    r = hf(static_cast<float>(table_tanh(static_cast<uint32_t>(m))) / 32768.0f);
  } else {
    // Small arguments use A plus a coefficient times A³. Each operation rounds to half by itself,
    // so merging the roundings would change the last bit.
    r = hf(A + hf(hval(0xB533) * hf(hf(A * A) * A)));
  }
  return a < 0 ? -r : r;
}
// The sigmoid as (1 + tanh(x/2)) / 2, again rounded to half after each operation; x = 0 gives 0.5.
float sigm_h(float x) { return std::min(hf(hf(1.0f + tanh_h(hf(0.5f * x))) * 0.5f), 1.0f); }
// Quantizes by truncation, with `add` carrying both the offset and the rounding half. A gate of
// 0.5 at scale 65536 gives 32768, while 1.0 gives 65536 and is held at 65535.
uint32_t code(float v, float scale, float add) {
  const float t = std::trunc(v * scale + add);
  return t <= 0 ? 0 : t >= 65535 ? 65535 : static_cast<uint32_t>(t);
}

struct Classical {
  Case c;
  uint32_t T;
  bool reversed;
  // Later steps need separate sums because the state they read is the op's own output, with offset
  // out_z instead of zh, and the sums contain a correction for that offset.
  std::vector<int32_t> v2[4];  // the later steps' weight sums of f, g, o, i
  float c_step = 0x1p-12f, out1_step = 0x1p-11f;
  int32_t out1_z = 30000;
};

Classical make_classical(uint32_t T, bool reversed, bool clip, uint32_t seed) {
  std::mt19937 rng(seed);
  Classical k;
  k.T = T;
  k.reversed = reversed;
  Case& c = k.c;
  c = make_case(0, 64, 2, false, false, seed);
  for (Weights* W : {&c.f, &c.g, &c.o, &c.i}) {
    W->pre.resize(size_t{T} * c.B * c.N);
    for (auto& x : W->pre) x = static_cast<int32_t>(rng() % 40000) - 20000;
    W->pstep = 0x1p-13f;
    W->vstep = 0x1p-13f;
  }
  // The four sets start from f's sums and shift each entry by -2000 to 1999, so they differ from
  // those of the first step.
  for (auto& v : k.v2) {
    v = c.f.v;
    for (auto& x : v) x += static_cast<int32_t>(rng() % 4000) - 2000;
  }
  c.words[0] = reversed ? 1 : 0;
  // The "off" value has magnitude 1e-6, exactly the threshold, and this time a negative sign.
  c.words[3] = fbits(clip ? 0.75f : -1e-6f);
  c.words[6] = fbits(clip ? 1.0f : 0.0f);
  return k;
}

struct ClassicalOut {
  std::vector<uint8_t> seq;    // T × B × Dout
  std::vector<uint8_t> h;
  std::vector<uint16_t> cell;  // quantized after the last step
};

// Runs the first `steps` of k.T steps. Stopping early leaves the cell as half-float bits and the
// output slices not yet reached at the fill value.
ClassicalOut model_classical(Classical const& k, uint32_t steps) {
  Case const& c = k.c;
  auto const& w = c.words;
  const uint32_t N = c.N, B = c.B;
  ClassicalOut r;
  r.seq.assign(size_t{k.T} * B * c.Dout, kCanary);
  std::vector<uint8_t> h = c.h;
  int32_t zh = c.zh;
  std::vector<float> cell(size_t{B} * N);
  // The start cell is dequantized once and then stays in half precision: with zc = 32768 and a
  // step of 2^-12, code 36864 becomes 1.0.
  for (size_t e = 0; e < cell.size(); ++e) cell[e] = hf(static_cast<float>(int32_t{c.c[e]} - c.zc) * k.c_step);
  Weights const* gates[4] = {&c.f, &c.g, &c.o, &c.i};
  for (uint32_t s = 0; s < steps; ++s) {
    // A reversed run reads its inputs and writes its outputs from the last slice down: for T = 4,
    // step 0 uses slice 3. The recurrent state still passes from step to step.
    const uint32_t t = k.reversed ? k.T - 1 - s : s;
    // Judged against T and not `steps`, so a shortened run never quantizes its cell.
    const bool last = s + 1 == k.T;
    std::vector<float> gate[4];
    for (int q = 0; q < 4; ++q) {
      Weights W = *gates[q];
      // Works on a copy of the gate so that the first step's sums survive for other calls with the
      // same case.
      if (s > 0) W.v = k.v2[q];
      gate[q].resize(size_t{B} * N);
      for (uint32_t b = 0; b < B; ++b) {
        std::vector<uint8_t> a(h.begin() + size_t{b} * c.Din, h.begin() + size_t{b + 1} * c.Din);
        for (uint32_t n = 0; n < N; ++n) {
          const int32_t acc = static_cast<int32_t>(row_product(W, a, zh, c.Din, N, n));
          // Both parts are turned into real values in single precision and rounded to half once,
          // after the addition.
          const float x = hf(static_cast<float>(W.pre[(size_t{t} * B + b) * N + n]) * W.pstep +
                             static_cast<float>(acc) * W.vstep);
          // Gate 1 is g, the candidate, and goes through tanh; f, o and i use the sigmoid.
          gate[q][size_t{b} * N + n] = q == 1 ? tanh_h(x) : sigm_h(x);
        }
      }
    }
    const bool cclip = std::fabs(std::bit_cast<float>(w[3])) > 1e-6f;
    const float clip = hf(std::bit_cast<float>(w[3]));
    std::vector<uint8_t> nh(size_t{B} * N);
    r.cell.resize(size_t{B} * N);
    for (size_t e = 0; e < nh.size(); ++e) {
      float cv = hf(gate[0][e] * cell[e] + gate[3][e] * gate[1][e]);
      if (cclip) cv = std::min(std::max(cv, -clip), clip);
      cell[e] = cv;
      // The last step's cell is quantized with out1's step and offset: 0.5 becomes 0.5·2048 +
      // 30000 = 31024.
      if (last) r.cell[e] = static_cast<uint16_t>(code(cv, 1.0f / k.out1_step, static_cast<float>(k.out1_z) + 0.5f));
      const float tc = std::min(tanh_h(cv), 1.0f);
      // The half-precision gate and tanh are turned into the same 16-bit codes act would deliver,
      // so the hidden stage below is the integer one from model().
      const uint32_t oq = code(gate[2][e], 65536.0f, 0.5f), tq = code(tc, 32768.0f, 32768.5f), pair = w[52];
      const int32_t P = static_cast<int32_t>(oq * tq + static_cast<uint32_t>(w[53]) - (tq * (pair & 0xFFFF) + oq * (pair >> 16)));
      const int32_t y = s32(int64_t{t31(P, w[51])} + w[54]);
      const int32_t v = static_cast<int16_t>(u16((int64_t{y} + 4) >> 3) ^ 0x7FFF);
      const int32_t x = s16(int64_t{hmul(v, static_cast<int16_t>(w[64]))} + static_cast<int16_t>(w[63]));
      const int sh = w[65];
      int64_t hb = clamp(sh == 0 ? x : (int64_t{x} + (int64_t{1} << (sh - 1))) >> sh, 0, 255);
      if (std::fabs(std::bit_cast<float>(w[6])) > 1e-6f) hb = std::min<int64_t>(std::max<int64_t>(hb, w[8] & 0xFF), w[7] & 0xFF);
      nh[e] = static_cast<uint8_t>(hb);
    }
    h = nh;
    // From the second step on the state is the op's own output, so its offset changes together
    // with the weight sums.
    zh = c.out_z;
    std::copy(h.begin(), h.end(), r.seq.begin() + size_t{t} * B * c.Dout);
    if (!last) {
      r.cell.resize(cell.size());
      // Between steps the cell is kept as half-float bits and not as quantized codes.
      for (size_t e = 0; e < cell.size(); ++e) r.cell[e] = hbits(cell[e]);
    }
  }
  r.h = h;
  return r;
}

struct ClassicalRun {
  int status;
  std::vector<uint8_t> seq, h;
  std::vector<uint16_t> cell;
};

// With `poison` set, the four later weight sums are filled with the given byte instead of their
// values.
ClassicalRun run_classical(Classical const& k, uint8_t poison_later = 0, bool poison = false) {
  Case const& c = k.c;
  Tensors ts;
  const uint32_t N = c.N, B = c.B, T = k.T;
  auto& out0 = ts.make<QuantUint8Tensor>({1, T, B, c.Dout}, c.out_z, c.out_step);
  auto& out1 = ts.make<QuantUint16Tensor>({1, 1, B, N}, k.out1_z, k.out1_step);
  auto& out2 = ts.make<QuantUint8Tensor>({1, 1, B, c.Dout}, c.out_z, c.out_step);
  auto& out3 = ts.make<QuantUint8Tensor>({1, 1, 1, 16 * N * B + 4 * B * c.Dout}, 0, 1.0f);
  auto& in0 = ts.make<Int32Tensor>({1, 1, 1, 66});
  put(in0, c.words.data(), 66 * 4);
  auto& in1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  put(in1, &c.ctrl, 4);
  auto pre = [&](Weights const& W) -> QuantInt32Tensor& {
    auto& t = ts.make<QuantInt32Tensor>({1, T, B, N}, 0, W.pstep);
    put(t, W.pre.data(), W.pre.size() * 4);
    return t;
  };
  auto weights = [&](Weights const& W) -> QuantUint8Tensor& {
    auto r = repack(W.w, c.Din, N);
    // The weights have step 1.0 here; the step of the products travels on the sums tensors.
    auto& t = ts.make<QuantUint8Tensor>({N / 32, (c.Din + 3) / 4, 32, 4}, W.zb, 1.0f);
    put(t, r.data(), r.size());
    return t;
  };
  auto sums = [&](std::vector<int32_t> const& v, float step, bool later) -> QuantInt32Tensor& {
    auto& t = ts.make<QuantInt32Tensor>({1, 1, 1, N}, 0, step);
    if (later && poison) std::memset(t.raw_data(), poison_later, t.total_storage_bytes());
    else put(t, v.data(), v.size() * 4);
    return t;
  };
  auto& h0 = ts.make<QuantUint8Tensor>({1, 1, B, c.Din}, c.zh, 1.0f);
  put(h0, c.h.data(), c.h.size());
  auto& c0 = ts.make<QuantUint16Tensor>({1, 1, B, N}, c.zc, k.c_step);
  put(c0, c.c.data(), 2 * c.c.size());
  const int st = classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES()>(
      out0, out1, out2, out3, in0, in1, pre(c.f), pre(c.g), pre(c.o), pre(c.i), weights(c.f), weights(c.g),
      weights(c.o), h0, c0, weights(c.i), sums(c.f.v, c.f.vstep, false), sums(c.g.v, c.g.vstep, false),
      sums(c.o.v, c.o.vstep, false), sums(c.i.v, c.i.vstep, false), sums(k.v2[0], c.f.vstep, true),
      sums(k.v2[1], c.g.vstep, true), sums(k.v2[2], c.o.vstep, true), sums(k.v2[3], c.i.vstep, true));
  ClassicalRun r;
  r.status = st;
  auto const* p0 = static_cast<uint8_t const*>(out0.raw_data());
  r.seq.assign(p0, p0 + size_t{T} * B * c.Dout);
  auto const* p2 = static_cast<uint8_t const*>(out2.raw_data());
  r.h.assign(p2, p2 + size_t{B} * c.Dout);
  r.cell.resize(size_t{B} * N);
  std::memcpy(r.cell.data(), out1.raw_data(), 2 * r.cell.size());
  return r;
}

TEST(LstmClassical, ForwardAndReversedRunsMatchTheHalfPrecisionModel) {
  uint32_t seed = 300;
  for (uint32_t T : {1u, 4u})
    for (bool reversed : {false, true})
      for (bool clip : {false, true}) {
        const Classical k = make_classical(T, reversed, clip, seed++);
        const ClassicalOut m = model_classical(k, T);
        const ClassicalRun r = run_classical(k);
        const std::string at = "T " + std::to_string(T) + (reversed ? " reversed" : " forward") + (clip ? " clip" : "");
        ASSERT_EQ(r.status, 0) << at;
        EXPECT_EQ(r.seq, m.seq) << at;
        EXPECT_EQ(r.h, m.h) << at;
        EXPECT_EQ(r.cell, m.cell) << at;
        EXPECT_GE(std::set<uint8_t>(m.seq.begin(), m.seq.end()).size(), 4u) << at;
        // Clipping at ±0.75 merges the cells beyond it into two codes, 31536 and 28464, so fewer
        // distinct values are asked for.
        EXPECT_GE(std::set<uint16_t>(m.cell.begin(), m.cell.end()).size(), clip ? 8u : 20u) << at;
      }
}

TEST(LstmClassical, OneStepLeavesTheLaterWeightSumsUnread) {
  // T = 1, so the first step is also the last and no step uses the later sums.
  const Classical k = make_classical(1, false, true, 9);
  const ClassicalRun a = run_classical(k, 0x00, true), b = run_classical(k, 0xFF, true);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.cell, b.cell);
  EXPECT_EQ(a.cell, model_classical(k, 1).cell);
  // A single step equals the first step of a longer run's model.
  Classical k4 = k;
  EXPECT_EQ(a.h, model_classical(k4, 1).h);
}

// Between steps out1 carries half floats: the model's cell after three of
// four steps, as half bits, is what the fourth step reads back.
TEST(LstmClassical, BetweenStepsTheCellIsHalfFloatsAndOnlyTheLastQuantizes) {
  const Classical k = make_classical(4, false, false, 21);
  const ClassicalOut three = model_classical(k, 3);
  bool some_half = false;
  // Looks for a bit pattern that reads as a finite, nonzero half below 8 in magnitude, which a
  // cell left in half form should contain.
  for (uint16_t b : three.cell) some_half |= std::isfinite(hval(b)) && std::fabs(hval(b)) < 8.0f && b != 0;
  EXPECT_TRUE(some_half);
  EXPECT_EQ(run_classical(k).cell, model_classical(k, 4).cell);
  EXPECT_NE(three.cell, model_classical(k, 4).cell);
}

TEST(LstmClassical, TheTanhCoreFollowsTanhAndSaturatesAboveFive) {
  // Goes past ±5 on both sides, so the table, cubic and saturated parts are all crossed in either
  // sign.
  for (float a = -7.0f; a <= 7.0f; a += 0.01f) {
    const float x = hf(a);
    EXPECT_NEAR(trisk::lstm_half::tanh_core(x), std::tanh(std::min(std::fabs(x), 5.0f)) * (x < 0 ? -1 : 1), 2e-3) << x;
    EXPECT_EQ(trisk::lstm_half::tanh_core(x), tanh_h(x)) << x;
  }
  // The sigmoid halves its argument, so 20 and 10 become 10 and 5, and both end at the limit of 5.
  EXPECT_EQ(trisk::lstm_half::sigmoid_gate(20.0f), trisk::lstm_half::sigmoid_gate(10.0f));
  EXPECT_EQ(trisk::lstm_half::tanh_core(hval(0x33FF)), tanh_h(hval(0x33FF)));  // the last cubic argument
  // 0.25 is the first argument to take the table: 3·0.25·4096 = 3072.
  EXPECT_EQ(trisk::lstm_half::tanh_core(0.25f), hf(static_cast<float>(table_tanh(3072)) / 32768.0f));
}

TEST(LstmClassical, BothSignaturesRunFromASerializedGraph) {
  OpRunner runner;
  for (std::string m : {"f", "F"}) {
    const std::string sig = "lstm.monolithic.classical@" + m + "B." + m + "H." + m + "B*2.fi.t." + m + "s*4." + m +
                            "B*4." + m + "H." + m + "B." + m + "s*8";
    for (bool reversed : {false, true}) {
      const Classical k = make_classical(3, reversed, false, 60 + reversed);
      Case const& c = k.c;
      const ClassicalOut want = model_classical(k, 3);
      std::vector<OpTensor> in;
      in.push_back(graph_tensor("fi", {1, 1, 1, 66}, 0, 1.0f, c.words));
      in.push_back(graph_tensor("fi", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint32_t>{c.ctrl}));
      for (Weights const* W : {&c.f, &c.g, &c.o, &c.i})
        in.push_back(graph_tensor(m + "s", {1, 3, c.B, c.N}, 0, W->pstep, W->pre));
      auto weights = [&](Weights const& W) {
        return graph_tensor(m + "B", {c.N / 32, (c.Din + 3) / 4, 32, 4}, W.zb, 1.0f, repack(W.w, c.Din, c.N));
      };
      for (Weights const* W : {&c.f, &c.g, &c.o}) in.push_back(weights(*W));
      in.push_back(graph_tensor(m + "B", {1, 1, c.B, c.Din}, c.zh, 1.0f, c.h));
      in.push_back(graph_tensor(m + "H", {1, 1, c.B, c.N}, c.zc, k.c_step, c.c));
      in.push_back(weights(c.i));
      for (Weights const* W : {&c.f, &c.g, &c.o, &c.i}) in.push_back(graph_tensor(m + "s", {1, 1, 1, c.N}, 0, W->vstep, W->v));
      // f's step can serve for all four gates because make_classical gives them the same one.
      for (int q = 0; q < 4; ++q) in.push_back(graph_tensor(m + "s", {1, 1, 1, c.N}, 0, c.f.vstep, k.v2[q]));
      std::vector<OpTensor> outs(4);
      outs[0].tag = m + "B";
      outs[0].dims = {1, 3, c.B, c.Dout};
      outs[0].offset = c.out_z;
      outs[0].step = c.out_step;
      outs[1].tag = m + "H";
      outs[1].dims = {1, 1, c.B, c.N};
      outs[1].offset = k.out1_z;
      outs[1].step = k.out1_step;
      outs[2] = outs[0];
      // The copy of out0 still has three steps, while out2 holds only the final state.
      outs[2].dims = {1, 1, c.B, c.Dout};
      outs[3].tag = m + "B";
      outs[3].dims = {1, 1, 1, 16 * c.N * c.B + 4 * c.B * c.Dout};
      for (unsigned stored : {0u, 1u, 2u}) {
        auto r = runner.run(sig, in, outs, stored);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, stored == 0 ? want.seq : stored == 1 ? bytes_of(want.cell) : want.h)
            << sig << (reversed ? " reversed" : " forward") << " out" << stored;
      }
    }
  }
}

TEST(LstmClassical, SizeRefusalsWriteNothing) {
  // An input side of fewer slices than out0's steps.
  const Classical k = make_classical(4, true, false, 70);
  Tensors ts;
  Case const& c = k.c;
  const uint32_t N = c.N, B = c.B;
  zp_test::LogCapture cap(11);
  auto& out0 = ts.make<QuantUint8Tensor>({1, 4, B, c.Dout}, c.out_z, c.out_step);
  auto& out1 = ts.make<QuantUint16Tensor>({1, 1, B, N}, k.out1_z, k.out1_step);
  auto& out2 = ts.make<QuantUint8Tensor>({1, 1, B, c.Dout}, c.out_z, c.out_step);
  auto& out3 = ts.make<QuantUint8Tensor>({1, 1, 1, 16 * N * B + 4 * B * c.Dout}, 0, 1.0f);
  auto& in0 = ts.make<Int32Tensor>({1, 1, 1, 66});
  put(in0, c.words.data(), 66 * 4);
  auto& in1 = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& p4 = ts.make<QuantInt32Tensor>({1, 4, B, N}, 0, 1.0f);
  // Three slices against the four steps of out0; the first call passes this as g's input part.
  auto& p3 = ts.make<QuantInt32Tensor>({1, 3, B, N}, 0, 1.0f);
  auto& wts = ts.make<QuantUint8Tensor>({N / 32, (c.Din + 3) / 4, 32, 4}, 0, 1.0f);
  auto& h0 = ts.make<QuantUint8Tensor>({1, 1, B, c.Din}, 0, 1.0f);
  auto& c0 = ts.make<QuantUint16Tensor>({1, 1, B, N}, 0, 1.0f);
  auto& v = ts.make<QuantInt32Tensor>({1, 1, 1, N}, 0, 1.0f);
  // One element short, passed as the last of the eight sums in the second call.
  auto& v_short = ts.make<QuantInt32Tensor>({1, 1, 1, N - 1}, 0, 1.0f);
  EXPECT_EQ((classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES()>(out0, out1, out2, out3, in0, in1, p4, p3, p4, p4,
                                                                   wts, wts, wts, h0, c0, wts, v, v, v, v, v, v, v, v)),
            255);
  EXPECT_EQ((classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES()>(out0, out1, out2, out3, in0, in1, p4, p4, p4, p4,
                                                                   wts, wts, wts, h0, c0, wts, v, v, v, v, v, v, v,
                                                                   v_short)),
            255);
  // Checked after both calls, so neither refusal may have touched an output, scratch included.
  for (Tensor* t : std::initializer_list<Tensor*>{&out0, &out1, &out2, &out3}) {
    auto const* b = static_cast<uint8_t const*>(t->raw_data());
    for (unsigned i = 0; i < t->total_storage_bytes(); ++i) ASSERT_EQ(b[i], kCanary);
  }
  EXPECT_TRUE(cap.contains("monolithic_lstm_opt:"));
  EXPECT_FALSE(cap.contains("buffer size Ok."));
}

TEST(LstmMonolithic, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Registration comes first, as the loop below walks the registered files.
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "rnn/monolithic_lstm.cpp" && path != "rnn/monolithic_lstm_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off,
                   path == "rnn/monolithic_lstm.cpp" ? "q::lstm.monolithic" : "q::lstm.monolithic.classical");
      // Names and signatures are offsets into shared string pools. The set is compared as a whole
      // further down, so an extra signature fails as surely as a lost one.
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  // DERIVED from the operand table (the table's rows are unreadable).
  EXPECT_EQ(got, (std::set<std::string>{
                     "lstm.monolithic.classical@FB.FH.FB*2.fi.t.Fs*4.FB*4.FH.FB.Fs*8",
                     "lstm.monolithic.classical@fB.fH.fB*2.fi.t.fs*4.fB*4.fH.fB.fs*8",
                     "lstm.monolithic@FB.FH.FB*2.fi.t.Fs*4.FB*3.Fi*3.FB.FH.Fh*4.FB.FH*3.Fi.FB.Fs*5",
                     "lstm.monolithic@fB.fH.fB*2.fi.t.fs*4.fB*3.fi*3.fB.fH.fh*4.fB.fH*3.fi.fB.fs*5"}));
}

}  // namespace
}  // namespace monolithic_lstm_test
}  // namespace ops_int_test
