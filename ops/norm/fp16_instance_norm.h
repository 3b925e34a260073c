#pragma once
// The walks of the float16 group and instance normalization chain, written
// once over the word form the statistics travel in (welford::ieee_words or
// qf32_words); fp16_instance_norm.cpp and its compat twin instantiate them.
//
// 1. partial sums: per batch and 32-channel chunk, Welford over every row and
//    column, mean and M2 stored as whole vectors at words 32 j of the batch's
//    two statistics rows (rows at (b d1 d2) d3 and (b d1 d2 + 1) d3);
// 2. grouped moments: per batch, groups of g channels merged in scalar
//    single precision, the inverse deviation and gamma times the mean stored
//    per channel;
// 3. apply: (x gamma - gamma mean) inv + beta over every vector of the
//    blocks (optionally a ReLU).
// Every walk refuses (status 2, an error line, nothing written) operands
// shorter than what it reads.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/variadic_op.h"  // the layer-norm walks' reduce takes a Vector
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/welford.h"
#include "ops/norm/fp16_layernorm_walks.h"

namespace trisk::fp16_in {

using namespace trisk::ops_int;
using fp16_ln::first_value;
using fp16_ln::grid;
using fp16_ln::widen;

constexpr char kLogFile[] = "fp16_instance_norm";
constexpr GraphStatus kRefused = 2;

// The elements a tensor's storage holds (0 without storage).
template <class T>
uint64_t stored(T const& t) {
  return const_cast<T&>(t).raw_data() == nullptr ? 0 : t.total_storage_elements();
}

// The two statistics rows of batch b in a flat tensor of 32-bit words.
template <class T>
struct stat_rows {
  explicit stat_rows(T const& t) : t_(t), d(dims_of(t)) {}
  uint64_t row0(unsigned b) const { return uint64_t{b} * d[1] * d[2] * d[3]; }
  uint64_t row1(unsigned b) const { return (uint64_t{b} * d[1] * d[2] + 1) * d[3]; }
  // Batches 0 .. nb - 1 each with two separate rows of at least n words.
  bool holds(unsigned nb, uint64_t n) const {
    if (nb == 0 || n == 0) return true;
    return uint64_t{d[1]} * d[2] >= 2 && d[3] >= n && stored(t_) >= row1(nb - 1) + n;
  }
  uint32_t* words() const { return static_cast<uint32_t*>(const_cast<T&>(t_).raw_data()); }
  T const& t_;
  dims4 d;
};

// A float16 crouton's blocks by padded block coordinates: block row hb,
// column group gb, chunk j of batch b; the half of (row r, column c, lane l)
// of a block at r 128 + (c / 2) 64 + 2 l + c % 2.
template <class TC>
struct blocks {
  explicit blocks(TC const& t) : g(t) {}
  // The blocks of every element, and chunk-aligned channels (a lane is a
  // channel of its chunk).
  bool cover() const {
    const unsigned B = g.dims[0], H = g.dims[1], W = g.dims[2], D = g.dims[3];
    if (g.pad[3] % 32 != 0) return false;
    if (B == 0 || H == 0 || W == 0 || D == 0) return g.ok;
    return g.ok && uint64_t{g.pad[0]} + B <= g.BB && (uint64_t{g.pad[1]} + H + 7) / 8 <= g.HB &&
           (uint64_t{g.pad[2]} + W + 3) / 4 <= g.WB && uint64_t{g.pad[3] / 32} + g.chunks <= g.DB;
  }
  uint16_t* block(unsigned b, unsigned hb, unsigned gb, unsigned j) const {
    return g.tab[((uint64_t{b + g.pad[0]} * g.HB + hb) * g.WB + gb) * g.DB + g.pad[3] / 32 + j];
  }
  // Element (h, w) of lane l in chunk j.
  uint16_t const* at(unsigned b, unsigned h, unsigned w, unsigned j, unsigned l) const {
    const unsigned hp = h + g.pad[1], wp = w + g.pad[2];
    return block(b, hp / 8, wp / 4, j) + grid<TC>::at(hp % 8, wp % 4, l);
  }
  grid<TC> g;
};

// Per batch and chunk, every lane from mean 0 and M2 0; sample k (rows in
// order, columns in order within a row) steps with reciprocal vector k.
template <class W, class TS, class TC, class TT>
GraphStatus partial_sums(char const* who, TS& stats, TC const& in, TT const& recip) {
  blocks<TC> x(in);
  const unsigned B = x.g.dims[0], H = x.g.dims[1], Wd = x.g.dims[2], D = x.g.dims[3], C = x.g.chunks;
  if (!x.cover()) {
    OPLOG_ERROR("%s: the input's blocks do not cover its dims at chunk-aligned channels", who);
    return kRefused;
  }
  if (B == 0 || H == 0 || Wd == 0 || D == 0) return 0;
  stat_rows<TS> st(stats);
  if (st.d[0] < B || !st.holds(B, 32ull * C)) {
    OPLOG_ERROR("%s: statistics [%u, %u, %u, %u] do not hold two rows of %u padded channels for %u batches", who,
                st.d[0], st.d[1], st.d[2], st.d[3], 32 * C, B);
    return kRefused;
  }
  const uint64_t samples = uint64_t{H} * Wd;
  if (stored(recip) < 32 * samples || count_of(dims_of(recip)) < 32 * samples) {
    OPLOG_ERROR("%s: the reciprocal table holds fewer than %llu vectors", who,
                static_cast<unsigned long long>(samples));
    return kRefused;
  }
  uint32_t const* r = static_cast<uint32_t const*>(const_cast<TT&>(recip).raw_data());
  uint32_t* out = st.words();
  for (unsigned b = 0; b < B; ++b)
    for (unsigned j = 0; j < C; ++j) {
      float mean[32] = {}, m2[32] = {};
      uint32_t const* rk = r;  // restarts for every chunk
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < Wd; ++w, rk += 32) {
          uint16_t const* v = x.at(b, h, w, j, 0);
          for (unsigned l = 0; l < 32; ++l) welford::step(mean[l], m2[l], widen(v[2 * l]), W::load(rk[l]));
        }
      uint32_t* o0 = out + st.row0(b) + 32 * j;
      uint32_t* o1 = out + st.row1(b) + 32 * j;
      for (unsigned l = 0; l < 32; ++l) {
        o0[l] = W::store(mean[l]);
        o1[l] = W::store(m2[l]);
      }
    }
  return 0;
}

// The bound of the guarded inverse deviation (the bits 0x3089705f).
constexpr float kVarianceFloor = 1e-9f;

// The grouped ops' scalar inverse root: the estimate from the word shifted
// arithmetically (a negative x keeps its sign bit), then three steps of a
// multiply, a multiply-add rounded once and a multiply.
inline float grouped_rsqrt(float x) {
  const float h = -0.5f * x;
  float y = rsqrt_estimate_signed(x);
  for (int i = 0; i < 3; ++i) {
    const float a = h * y;
    y = y * std::fmaf(a, y, 1.5f);
  }
  return y;
}

// Groups of g channels per batch, merged from the IEEE channel statistics
// with the weight lists from entry 1; x = eps + M2 (1/N); row 0 of the output
// gamma mean, row 1 the inverse deviation, both as W words: the bare three
// steps, except that the guarded (`_sf`) op stores an x of at most 1e-9 in
// magnitude as it is.
// The debug lines say where they come from: `file` and `line0` .. + 3.
template <class W, bool Guarded, class TS>
GraphStatus grouped_moments(char const* who, char const* file, unsigned line0, TS& out, TS const& m2w,
                            TS const& meanw, Tensor const& inv_n_t, PlainFloatTensor const& eps_t, TS const& gamma,
                            TensorSclrDT<DType::Int32> const& g_t, TS const& stats) {
  const int32_t gi = g_t.value();
  const unsigned g = gi > 0 ? static_cast<unsigned>(gi) : 0u;
  const dims4 di = dims_of(stats), dout = dims_of(out);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:%u:GroupNorm_group_collect (fp16), depths per group: %u\n", file, line0, g);
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:%u:GroupNorm_group_collect (fp16), in dims: %zu,%zu,%zu,%zu\n", file,
                 line0 + 1, size_t{di[0]}, size_t{di[1]}, size_t{di[2]}, size_t{di[3]});
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:%u:GroupNorm_group_collect (fp16), out dims: %zu,%zu,%zu,%zu\n", file,
                 line0 + 2, size_t{dout[0]}, size_t{dout[1]}, size_t{dout[2]}, size_t{dout[3]});
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:%u:GroupNorm_group_collect (fp16), full_stores: %u, leftovers: %u\n", file,
                 line0 + 3, g / 32, g % 32);
  }
  float inv_n = 0.0f;
  if (!first_value(inv_n_t, inv_n) || !holds_depth(eps_t, 1)) {
    OPLOG_ERROR("%s: 1/N or epsilon holds no element", who);
    return kRefused;
  }
  const float eps = *static_cast<float const*>(const_cast<PlainFloatTensor&>(eps_t).raw_data());
  // A group count of zero (or below) has no groups to form.
  if (g == 0) {
    OPLOG_ERROR("%s: depths per group %d is not positive", who, static_cast<int>(gi));
    return kRefused;
  }
  const unsigned B = di[0], Dp = dout[3];
  const unsigned used = Dp < g ? 0 : Dp - Dp % g;  // channels of whole groups
  if (B == 0 || used == 0) return 0;
  stat_rows<TS> si(stats), so(out);
  if (dout[0] < B || !so.holds(B, Dp) || !si.holds(B, used)) {
    OPLOG_ERROR("%s: statistics [%u, %u, %u, %u] or output [%u, %u, %u, %u] do not hold two rows of %u channels", who,
                di[0], di[1], di[2], di[3], dout[0], dout[1], dout[2], dout[3], used);
    return kRefused;
  }
  if (stored(m2w) < g || count_of(dims_of(m2w)) < g || stored(meanw) < g || count_of(dims_of(meanw)) < g ||
      stored(gamma) < used || count_of(dims_of(gamma)) < used) {
    OPLOG_ERROR("%s: the weight lists hold fewer than %u entries or gamma fewer than %u", who, g, used);
    return kRefused;
  }
  float const* w2 = static_cast<float const*>(const_cast<TS&>(m2w).raw_data());
  float const* wm = static_cast<float const*>(const_cast<TS&>(meanw).raw_data());
  float const* ga = static_cast<float const*>(const_cast<TS&>(gamma).raw_data());
  float const* s = static_cast<float const*>(const_cast<TS&>(stats).raw_data());
  uint32_t* o = so.words();
  for (unsigned b = 0; b < B; ++b) {
    float const* mu = s + si.row0(b);
    float const* q = s + si.row1(b);
    uint32_t* o0 = o + so.row0(b);
    uint32_t* o1 = o + so.row1(b);
    for (unsigned c0 = 0; c0 < used; c0 += g) {
      float mean = mu[c0], m2 = q[c0];
      for (unsigned i = 1; i < g; ++i) {
        const float delta = mu[c0 + i] - mean;
        mean = mean + delta * wm[i];
        m2 = m2 + (q[c0 + i] + (delta * delta) * w2[i]);
      }
      const float x = eps + m2 * inv_n;
      // Guarded: an x of magnitude at most 1e-9 (not NaN) is stored itself as
      // the inverse deviation, so a group of no spread normalizes to beta.
      const bool tiny = Guarded && std::fabs(x) <= kVarianceFloor;
      const float inv = tiny ? x : grouped_rsqrt(x);
      const uint32_t inv_w = W::store(inv);
      for (unsigned c = c0; c < c0 + g; ++c) {
        o0[c] = W::store(mean * ga[c]);
        o1[c] = inv_w;
      }
    }
  }
  return 0;
}

// Gamma in pairs: element (b, h, w, c) to elements 2c and 2c + 1 of output
// row (h + H' b) W' + w.
template <class TO, class TI>
GraphStatus gamma_pairs(char const* who, TO& out, TI const& gamma) {
  const dims4 e = dims_of(gamma), o = dims_of(out);
  if (count_of(e) == 0) return 0;
  if (!storage_covers_dims(gamma) || !storage_covers_dims(out) || o[0] < e[0] || o[1] < e[1] || o[2] < e[2] ||
      uint64_t{o[3]} < 2ull * e[3]) {
    OPLOG_ERROR("%s: output [%u, %u, %u, %u] cannot hold the pairs of gamma [%u, %u, %u, %u]", who, o[0], o[1], o[2],
                o[3], e[0], e[1], e[2], e[3]);
    return kRefused;
  }
  uint16_t const* src = static_cast<uint16_t const*>(const_cast<TI&>(gamma).raw_data());
  uint16_t* dst = static_cast<uint16_t*>(out.raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        uint16_t const* row = src + ((uint64_t{b} * e[1] + h) * e[2] + w) * e[3];
        uint16_t* dr = dst + ((uint64_t{h} + uint64_t{o[1]} * b) * o[2] + w) * o[3];
        for (unsigned c = 0; c < e[3]; ++c) dr[2 * c] = dr[2 * c + 1] = row[c];
      }
  return 0;
}

// Every vector of every block covering the input (padding rows and columns
// included): p = x gamma-pair exactly, (p - row 0) row 1 + beta, narrowed;
// W the word form of the statistics rows, beta IEEE singles.
template <class W, bool Relu, class TC, class TS, class TG, class TB>
GraphStatus apply(char const* who, TC& out, TC const& in, TS const& stats, TG const& gpair, TB const& beta) {
  blocks<TC> x(in), y(out);
  const unsigned B = x.g.dims[0], H = x.g.dims[1], Wd = x.g.dims[2], D = x.g.dims[3], C = x.g.chunks;
  bool same = true;
  for (int i = 0; i < 4; ++i) same = same && y.g.dims[i] == x.g.dims[i];
  same = same && y.g.pad[1] % 8 == x.g.pad[1] % 8 && y.g.pad[2] % 4 == x.g.pad[2] % 4;
  if (!x.cover() || !y.cover() || !same) {
    OPLOG_ERROR("%s: the input's and output's blocks do not cover the same elements", who);
    return kRefused;
  }
  if (B == 0 || H == 0 || Wd == 0 || D == 0) return 0;
  stat_rows<TS> st(stats);
  const dims4 dg = dims_of(gpair), db = dims_of(beta);
  const uint64_t gslice = count_of(dg) / (dg[0] == 0 ? 1 : dg[0]), bslice = count_of(db) / (db[0] == 0 ? 1 : db[0]);
  if (st.d[0] < B || !st.holds(B, 32ull * C)) {
    OPLOG_ERROR("%s: statistics [%u, %u, %u, %u] do not hold two rows of %u padded channels for %u batches", who,
                st.d[0], st.d[1], st.d[2], st.d[3], 32 * C, B);
    return kRefused;
  }
  if (dg[0] < B || db[0] < B || gslice < 64ull * C || bslice < 32ull * C || !storage_covers_dims(gpair) ||
      !storage_covers_dims(beta)) {
    OPLOG_ERROR("%s: gamma pairs or beta hold fewer than %u padded channels for each of %u batches", who, 32 * C, B);
    return kRefused;
  }
  uint16_t const* gp = static_cast<uint16_t const*>(const_cast<TG&>(gpair).raw_data());
  float const* bw = static_cast<float const*>(const_cast<TB&>(beta).raw_data());
  uint32_t const* sw = st.words();
  const unsigned hb0 = x.g.pad[1] / 8, hb1 = (x.g.pad[1] + H - 1) / 8;
  const unsigned gb0 = x.g.pad[2] / 4, gb1 = (x.g.pad[2] + Wd - 1) / 4;
  const unsigned yh = y.g.pad[1] / 8 - hb0, yg = y.g.pad[2] / 4 - gb0;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned j = 0; j < C; ++j) {
      float gl[64], mg[32], inv[32], be[32];
      uint16_t const* gv = gp + b * gslice + 64 * j;
      for (unsigned k = 0; k < 64; ++k) gl[k] = widen(gv[k]);
      for (unsigned l = 0; l < 32; ++l) {
        mg[l] = W::load(sw[st.row0(b) + 32 * j + l]);
        inv[l] = W::load(sw[st.row1(b) + 32 * j + l]);
        be[l] = bw[b * bslice + 32 * j + l];
      }
      for (unsigned hb = hb0; hb <= hb1; ++hb)
        for (unsigned gb = gb0; gb <= gb1; ++gb) {
          uint16_t const* src = x.block(b, hb, gb, j);
          uint16_t* dst = y.block(b, hb + yh, gb + yg, j);
          for (unsigned k = 0; k < 1024; ++k) {
            const unsigned l = (k % 64) / 2;
            const float p = widen(src[k]) * gl[k % 64];
            const uint16_t r = fp16::narrow((p - mg[l]) * inv[l] + be[l]);
            dst[k] = Relu ? fp16::relu(r) : r;
          }
        }
    }
  return 0;
}

}  // namespace trisk::fp16_in

// The IEEE family's partial sums and apply, also called directly (benches).
template <class TS, class TC, class TT>
GraphStatus welford_algorithm_hw_crouton_impl(TS& stats, TC const& input, TT const& recip);
template <class TC, class TS, class TG, class TB>
GraphStatus instance_norm_from_welfords_sf_fp16(TC& out, TC const& input, TS const& stats, TG const& gpair,
                                                TB const& beta);
