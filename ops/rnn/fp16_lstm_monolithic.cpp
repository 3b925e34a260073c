// "q::lstm.monolithic.fp16": every time step of an LSTM layer in one
// execution, forward or reversed, with optional peepholes, coupled input and
// forget gates, layer-normalized gates, cell and output clips and an output
// projection. Gates and state are float16; every chain of products and sums
// runs in single precision (the qf32 stand-in) and is rounded once.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/activation_approx.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/welford.h"
#include "ops/rnn/fp16_lstm.h"

namespace {

constexpr char kLogFile[] = "fp16_lstm_monolithic";
namespace h16 = trisk::ops_int::fp16;
namespace wf = trisk::ops_int::welford;
using trisk::ops_int::dims_of;

constexpr uint32_t kProjection = 2, kLayerNorm = 4, kPeephole = 8, kCoupled = 16;
// Merge levels of the layer-norm statistics: the even/odd level and five
// pairwise levels (32 lanes to 1), four 32-lane vectors each.
constexpr unsigned kMergeLevels = 6, kMergeFloats = kMergeLevels * 4 * 32;

template <class T>
T const* data_of(Tensor const& t) {
  return static_cast<T const*>(const_cast<Tensor&>(t).raw_data());
}
template <class T>
T* data_of(Tensor& t) {
  return static_cast<T*>(t.raw_data());
}

bool holds(Tensor const& t, uint64_t n) {
  return n == 0 || (trisk::ops_int::storage_covers_dims(t) && trisk::ops_int::count_of(dims_of(t)) >= n);
}

uint32_t control_word(float x) {
  if (!(x == x) || x <= 0.0f) return 0;
  if (x >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(x);
}

inline uint16_t sigmoid(uint16_t v) { return trisk::approx::sigmoid_fp16_via_tanh(v); }
inline uint16_t tanh16(uint16_t v) { return trisk::approx::tanh_fp16_table(v); }
inline float val(uint16_t h) { return h16::value(h); }

// v clamped to [-c, +c] (c a non-negative float16); NaN passes.
inline uint16_t clamp16(uint16_t v, uint16_t c) {
  const uint16_t nc = static_cast<uint16_t>(c | 0x8000);
  if (val(v) > val(c)) return c;
  if (val(v) < val(nc)) return nc;
  return v;
}

struct Dims {
  uint32_t T, N, U, H;
};

// acc[n][m] = sum over k of x[n][k] w(k, m), in k order, for the blocked
// weights of K inputs and M outputs (block o (K / 64) + k, element (k mod
// 64) 64 + m mod 64).
void blocked_product(float* acc, uint16_t const* x, uint16_t const* w, uint32_t N, uint32_t K, uint32_t M) {
  const uint32_t kb = K / 64;
  for (uint32_t n = 0; n < N; ++n) {
    float* a = acc + uint64_t{n} * M;
    for (uint32_t m = 0; m < M; ++m) a[m] = 0.0f;
    uint16_t const* xr = x + uint64_t{n} * K;
    for (uint32_t k = 0; k < K; ++k) {
      const float xv = val(xr[k]);
      for (uint32_t o = 0; o < M / 64; ++o) {
        uint16_t const* row = w + (uint64_t{o} * kb + k / 64) * 4096 + (k % 64) * 64;
        float* ao = a + 64 * o;
        for (uint32_t j = 0; j < 64; ++j) ao[j] += xv * val(row[j]);
      }
    }
  }
}

// The layer normalization of one gate's row of U pre-activations (the
// statistics over the first real_u units), weights and biases per unit.
void layer_norm_row(uint16_t* g, uint32_t U, uint32_t real_u, float const* w, float const* b, float const* table) {
  // Lane j of the even vector holds units 64 k + 2 j, of the odd vector
  // 64 k + 2 j + 1; k counts the blocks.
  float mean[2][32] = {}, m2[2][32] = {};
  const uint32_t blocks = (real_u + 63) / 64;
  for (uint32_t k = 0; k < blocks; ++k) {
    const float r = 1.0f / static_cast<float>(k + 1);
    for (unsigned p = 0; p < 2; ++p)
      for (unsigned j = 0; j < 32; ++j) {
        const uint32_t u = 64 * k + 2 * j + p;
        if (u < real_u) wf::step(mean[p][j], m2[p][j], val(g[u]), r);
      }
  }
  // Level 0 merges the odd lane into the even one; level l >= 1 lane 2j + 1
  // into lane 2j, the result in lane j. Weights: vector 4l the M2 weights,
  // 4l + 1 the mean weights; with real U below 64 a lane takes the merged
  // state when its mask 4l + 2 is above zero, the second state alone when
  // its mask 4l + 3 is, else it keeps the first state.
  const bool masks = real_u < 64;
  float am[32], a2[32];
  for (unsigned lvl = 0, lanes = 32; lvl < kMergeLevels; ++lvl, lanes = lvl == 1 ? 16 : lanes / 2) {
    float const* v2 = table + 128 * lvl;
    float const* vm = v2 + 32;
    float const* k1 = v2 + 64;
    float const* k2 = v2 + 96;
    for (unsigned j = 0; j < lanes; ++j) {
      float ma, sa, mb, sb;
      if (lvl == 0) {
        ma = mean[0][j], sa = m2[0][j], mb = mean[1][j], sb = m2[1][j];
      } else {
        ma = am[2 * j], sa = a2[2 * j], mb = am[2 * j + 1], sb = a2[2 * j + 1];
      }
      float rm = ma, r2 = sa;
      wf::merge(rm, r2, mb, sb, vm[j], v2[j]);
      if (masks && !(k1[j] > 0.0f)) {
        rm = k2[j] > 0.0f ? mb : ma;
        r2 = k2[j] > 0.0f ? sb : sa;
      }
      am[j] = rm, a2[j] = r2;
    }
  }
  const float variance = a2[0] * (1.0f / static_cast<float>(real_u));
  const float rstd = wf::rsqrt_three_step(variance + 1e-8f);
  const float mu = am[0];
  for (uint32_t u = 0; u < U; ++u) g[u] = h16::narrow((val(g[u]) - mu) * (rstd * w[u]) + b[u]);
}

}  // namespace

template <class TH, class TF>
GraphStatus fp16_lstm_monolithic_flat(TH& out0, TH& out1, TH& out2, TH& out3, Int32Tensor const& params,
                                      Tensor const& control, TH const& xf, TH const& xc, TH const& xo, TH const& xi,
                                      TH const& rf, TH const& rc, TH const& ro, TF const& lnbf, TF const& lnbc,
                                      TF const& lnbo, TH const& h0, TH const& c0, TF const& lnwi, TF const& lnwf,
                                      TF const& lnwc, TF const& lnwo, TH const& ri, TH const& pi, TH const& pf,
                                      TH const& po, TF const& lnbi, TH const& wproj, TH const& bproj,
                                      TF const& merge) {
  using trisk::ops_int::count_of;
  if (!trisk::ops_int::holds_elements(control) || count_of(dims_of(control)) == 0 || !holds(params, 5)) {
    OPLOG_ERROR("fp16_lstm_monolithic_flat: no control word, or fewer than 5 parameter words");
    return 2;
  }
  trisk::InterfaceRef ref{nullptr, nullptr};
  void const* cp = trisk::ops_int::element_at(control, 0, 0, 0, 0, &ref);
  if (cp == nullptr || ref.methods == nullptr) {
    OPLOG_ERROR("fp16_lstm_monolithic_flat: the control word cannot be read");
    return 2;
  }
  const uint32_t ctrl = control_word(ref.read_float(cp));
  auto const* pw = data_of<int32_t>(params);
  const bool reversed = pw[0] != 0;
  const uint32_t real_n = static_cast<uint32_t>(pw[1]), real_u = static_cast<uint32_t>(pw[2]);
  float cell_clip, out_clip;
  std::memcpy(&cell_clip, &pw[3], 4);
  std::memcpy(&out_clip, &pw[4], 4);
  const auto d0 = dims_of(out0), d1 = dims_of(out1);
  const Dims d{d0[1], d1[2], d1[3], d0[3]};
  const bool proj = (ctrl & kProjection) != 0, ln = (ctrl & kLayerNorm) != 0, peep = (ctrl & kPeephole) != 0,
             coupled = (ctrl & kCoupled) != 0;
  // The blocked weights have no layout for a remainder of 64: such sizes
  // are refused rather than left partly unwritten.
  if (d.H % 64 != 0) {
    OPLOG_ERROR("d_out should be aligned 64, d_out & 63 = %u", d.H & 63);
    return 2;
  }
  if (d.U % 64 != 0) {
    OPLOG_ERROR("num_units should be aligned 64, num_units & 63 = %u", d.U & 63);
    return 2;
  }
  // A real U of 0 (the statistics' divisor) or above U is refused.
  if (real_u == 0 || real_u > d.U) {
    OPLOG_ERROR("fp16_lstm_monolithic_flat: real units %u outside 1..%u", real_u, d.U);
    return 2;
  }
  const uint64_t NU = uint64_t{d.N} * d.U, NH = uint64_t{d.N} * d.H, TNU = NU * d.T;
  const uint64_t rec = uint64_t{d.H} * d.U;  // halfwords of each recurrent weight tensor
  bool ok = holds(out0, NH * d.T) && holds(out1, NU) && holds(out2, NH) && holds(out3, 7 * NU) &&
            holds(xf, TNU) && holds(xc, TNU) && holds(xo, TNU) && holds(rf, rec) && holds(rc, rec) &&
            holds(ro, rec) && holds(h0, NH) && holds(c0, NU) && (proj || d.H == d.U);
  if (!coupled) ok = ok && holds(xi, TNU) && holds(ri, rec);
  if (peep) ok = ok && holds(pf, d.U) && holds(po, d.U) && (coupled || holds(pi, d.U));
  if (ln)
    ok = ok && holds(lnwf, d.U) && holds(lnwc, d.U) && holds(lnwo, d.U) && holds(lnbf, d.U) && holds(lnbc, d.U) &&
         holds(lnbo, d.U) && holds(merge, kMergeFloats) && (coupled || (holds(lnwi, d.U) && holds(lnbi, d.U)));
  if (proj) ok = ok && holds(wproj, rec) && holds(bproj, d.H);
  if (!ok) {
    OPLOG_ERROR("fp16_lstm_monolithic_flat: an operand is short for T = %u, N = %u, U = %u, H = %u (control 0x%x)",
                d.T, d.N, d.U, d.H, ctrl);
    return 2;
  }
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "fp16_lstm_monolithic_flat: buffer size Ok.\n");
  ZLOG_DEBUG(kLogFile,
             ZP_OPLOG_AT "fp16_lstm_monolithic_flat execute with real N = %u, real Dout = %u, N = %u, Dout = %u, time = "
                         "%u, direction = %s...\n",
             real_n, real_u, d.N, d.U, d.T, reversed ? "reversed" : "forward");

  uint16_t* S = data_of<uint16_t>(out3);
  uint16_t *S0 = S, *S1 = S + NU, *S2 = S + 2 * NU, *S3 = S + 3 * NU, *S4 = S + 4 * NU, *S5 = S + 5 * NU,
           *S6 = S + 6 * NU;
  uint16_t* o0 = data_of<uint16_t>(out0);
  uint16_t* c_state = data_of<uint16_t>(out1);
  uint16_t* h_state = data_of<uint16_t>(out2);
  // The previous state: in 12 and 13 at the first step, out 2 and out 1 after.
  // Copied first, so an output that shares storage with them reads the same.
  std::vector<uint16_t> h_prev(data_of<uint16_t>(h0), data_of<uint16_t>(h0) + NH);
  std::vector<uint16_t> c_prev(data_of<uint16_t>(c0), data_of<uint16_t>(c0) + NU);
  std::vector<float> acc(NU > NH ? NU : NH);
  float const* table = ln ? data_of<float>(merge) : nullptr;
  const uint16_t cclip = h16::narrow(std::fabs(cell_clip)), oclip = h16::narrow(std::fabs(out_clip));
  const bool clip_c = std::fabs(cell_clip) > 1e-6f, clip_o = std::fabs(out_clip) > 1e-6f;

  // One gate: S0 = R h_prev rounded; s = float16(x[t] + S0 (+ w_p c)) in one
  // rounding; layer-normalized when asked.
  const auto gate = [&](uint16_t* s, TH const& x, TH const& r, uint32_t t, uint16_t const* pw_, uint16_t const* c,
                        TF const* lw, TF const* lb) {
    blocked_product(acc.data(), h_prev.data(), data_of<uint16_t>(r), d.N, d.H, d.U);
    uint16_t const* xt = data_of<uint16_t>(x) + uint64_t{t} * NU;
    for (uint64_t i = 0; i < NU; ++i) {
      S0[i] = h16::narrow(acc[i]);
      float v = val(xt[i]) + val(S0[i]);
      if (pw_ != nullptr) v = v + val(pw_[i % d.U]) * val(c[i]);
      s[i] = h16::narrow(v);
    }
    if (lw != nullptr)
      for (uint32_t n = 0; n < d.N; ++n)
        layer_norm_row(s + uint64_t{n} * d.U, d.U, real_u, data_of<float>(*lw), data_of<float>(*lb), table);
  };

  for (uint32_t step = 0; step < d.T; ++step) {
    const uint32_t t = reversed ? d.T - 1 - step : step;
    gate(S1, xf, rf, t, peep ? data_of<uint16_t>(pf) : nullptr, c_prev.data(), ln ? &lnwf : nullptr,
         ln ? &lnbf : nullptr);
    gate(S2, xc, rc, t, nullptr, nullptr, ln ? &lnwc : nullptr, ln ? &lnbc : nullptr);
    if (!coupled)
      gate(S4, xi, ri, t, peep ? data_of<uint16_t>(pi) : nullptr, c_prev.data(), ln ? &lnwi : nullptr,
           ln ? &lnbi : nullptr);
    for (uint64_t i = 0; i < NU; ++i) {
      const uint16_t sf = sigmoid(S1[i]);
      const uint16_t ig = coupled ? h16::sub(h16::kOne, sf) : sigmoid(S4[i]);
      uint16_t c = h16::narrow(val(sf) * val(c_prev[i]) + val(ig) * val(tanh16(S2[i])));
      if (clip_c) c = clamp16(c, cclip);
      S5[i] = c;
    }
    gate(S3, xo, ro, t, peep ? data_of<uint16_t>(po) : nullptr, S5, ln ? &lnwo : nullptr, ln ? &lnbo : nullptr);
    for (uint64_t i = 0; i < NU; ++i) {
      uint16_t h = h16::narrow(val(sigmoid(S3[i])) * val(tanh16(S5[i])));
      if (!proj && clip_o) h = clamp16(h, oclip);
      S6[i] = h;
    }
    if (proj) {
      blocked_product(acc.data(), S6, data_of<uint16_t>(wproj), d.N, d.U, d.H);
      uint16_t const* bp = data_of<uint16_t>(bproj);
      for (uint64_t i = 0; i < NH; ++i) {
        uint16_t h = h16::narrow(val(bp[i % d.H]) + acc[i]);
        if (clip_o) h = clamp16(h, oclip);
        h_state[i] = h;
      }
    } else {
      std::memcpy(h_state, S6, NH * 2);
    }
    std::memcpy(o0 + uint64_t{t} * NH, h_state, NH * 2);
    std::memcpy(c_state, S5, NU * 2);
    std::memcpy(h_prev.data(), h_state, NH * 2);
    std::memcpy(c_prev.data(), S5, NU * 2);
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::lstm.monolithic.fp16", &fp16_lstm_monolithic_flat<PlainFloat16Tensor, PlainFloatTensor>>,
                trisk::op<"q::lstm.monolithic.fp16",
                          &fp16_lstm_monolithic_flat<PlainFloat16Tensor_TCM, PlainFloatTensor_TCM>>);
