#pragma once
// The walks of the float16 layer-normalization ops, written once over the
// word form of their statistics (welford::ieee_words or qf32_words); the
// registering files instantiate them (fp16_layernorm.cpp, its compat twin,
// the reduce and short-depth files).
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/welford.h"

namespace trisk::fp16_ln {

constexpr char kLogFile[] = "fp16_layernorm";
constexpr GraphStatus kRefused = 2;

using namespace trisk::ops_int;

inline uint64_t round32(uint64_t n) { return (n + 31) / 32 * 32; }

// A flat tensor of 32-bit words: its last dimension, its words, and whether
// n words from the start are there.
template <class T>
struct words {
  explicit words(T const& t) : t_(t) {}
  unsigned last() const { return dims_of(t_)[3]; }
  uint64_t storage() const { return raw() == nullptr ? 0 : t_.total_storage_elements(); }
  // n words of the logical extent and of the storage.
  bool holds(uint64_t n) const { return n == 0 || (count_of(dims_of(t_)) >= n && storage() >= n); }
  // A statistics tensor of two rows of n words each (row 1 at the last dimension).
  bool holds_rows(uint64_t n) const { return last() >= n && storage() >= uint64_t{last()} + n; }
  uint32_t const* raw() const { return static_cast<uint32_t const*>(const_cast<T&>(t_).raw_data()); }
  uint32_t* raw_out() const { return static_cast<uint32_t*>(const_cast<T&>(t_).raw_data()); }
  T const& t_;
};

// A float16 crouton's blocks as the walks address them: batch b, row h,
// column group g of four, 32-channel chunk j, from the block that holds the
// first element; the half of (row r in block, column c of the group, lane l)
// sits at r 128 + (c / 2) 64 + 2 l + c % 2.
template <class TC>
struct grid {
  explicit grid(TC const& t) {
    Shape<4> const* s = t.shape_ptr();
    tab = reinterpret_cast<uint16_t* const*>(t.blocktab_ptr());
    for (int i = 0; i < 4; ++i) {
      dims[i] = s->dims[i];
      pad[i] = s->pad[i];
    }
    HB = s->max_dims[1] / 8;
    WB = s->max_dims[2] / 4;
    DB = s->max_dims[3] / 32;
    BB = s->max_dims[0];
    groups = (dims[2] + 3) / 4;
    chunks = (dims[3] + 31) / 32;
    ok = tab != nullptr || t.blocktab_len() == 0;
    ok = ok && !has_null_block(t);
  }
  // Whether the blocks of b < nb, h < nh, g < ng, j < nj are in the table.
  bool covers(unsigned nb, unsigned nh, unsigned ng, unsigned nj) const {
    if (nb == 0 || nh == 0 || ng == 0 || nj == 0) return ok;
    return ok && uint64_t{pad[0]} + nb <= BB && (uint64_t{pad[1]} + nh + 7) / 8 <= HB &&
           uint64_t{pad[2] / 4} + ng <= WB && uint64_t{pad[3] / 32} + nj <= DB;
  }
  uint16_t* block(unsigned b, unsigned h, unsigned g, unsigned j) const {
    const unsigned hb = (h + pad[1]) / 8;
    return tab[((uint64_t{b + pad[0]} * HB + hb) * WB + pad[2] / 4 + g) * DB + pad[3] / 32 + j];
  }
  unsigned row_in_block(unsigned h) const { return (h + pad[1]) % 8; }
  static unsigned at(unsigned r, unsigned c, unsigned l) { return r * 128 + (c / 2) * 64 + 2 * l + c % 2; }

  uint16_t* const* tab;
  unsigned dims[4], pad[4];
  unsigned BB, HB, WB, DB, groups, chunks;
  bool ok;
};

// A half widened, without branches (the loops below vectorize).
inline float widen(uint16_t h) {
  uint32_t m = h & 0x7FFFu;
  m += 0x38000u & (0u - static_cast<uint32_t>(m >= 0x7C00u));
  return bits_float(((m | ((h & 0x8000u) << 3)) << 13)) * 0x1p112f;
}

// The 16-bit element forms of the crouton walks: how an element widens and
// narrows, the status of a refused operand, and whether the guarded inverse
// deviation clamps a variance below zero.
struct fp16_elems {
  static float widen(uint16_t h) { return fp16_ln::widen(h); }
  static uint16_t narrow(float f) { return fp16::narrow(f); }
  static constexpr GraphStatus refused = 2;
  static constexpr bool clamp_variance = false;
};
struct bf16_elems {
  static float widen(uint16_t h) { return bits_float(static_cast<uint32_t>(h) << 16); }
  static uint16_t narrow(float f) { return float_to_bf16_rne(float_bits(f)); }
  static constexpr GraphStatus refused = 7;
  static constexpr bool clamp_variance = true;
};
template <class TC>
struct elems_of {
  using type = fp16_elems;
};
template <>
struct elems_of<BFloat16CroutonTensor> {
  using type = bf16_elems;
};
template <>
struct elems_of<BFloat16CroutonTensor_TCM> {
  using type = bf16_elems;
};

// The first element of a tensor as a float through its value interface.
inline bool first_value(Tensor const& t, float& v) {
  if (!holds_depth(t, 1)) return false;
  InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  v = r.read_float(p);
  return true;
}

// The two columns of a crouton vector (64 halves, columns alternating)
// widened into two rows of 32 lanes.
template <class E = fp16_elems>
inline void split_columns(uint16_t const* v, float* c0, float* c1) {
  float t[64];
  for (unsigned k = 0; k < 64; ++k) t[k] = E::widen(v[k]);
  for (unsigned l = 0; l < 32; ++l) {
    c0[l] = t[2 * l];
    c1[l] = t[2 * l + 1];
  }
}

// The 32 positions of a statistics vector finished into mean and inverse
// deviation: x = M2 (1/n) + eps.
// Clamp: a variance below zero (rounding) counts as zero, so the deviation
// is that of eps, and +inf only when eps is 0.
template <class W, bool ThreeStep, bool Clamp = false>
inline void finish(float const* mean, float const* m2, float inv_n, float eps, uint32_t* row0, uint32_t* row1) {
  for (unsigned l = 0; l < 32; ++l) {
    float v = m2[l] * inv_n;
    if (Clamp && v < 0.0f) v = 0.0f;
    const float x = v + eps;
    if (Clamp && ThreeStep && x == 0.0f) {
      row0[l] = W::store(mean[l]);
      row1[l] = W::store(bits_float(0x7F800000u));
      continue;
    }
    row0[l] = W::store(mean[l]);
    row1[l] = W::store(ThreeStep ? welford::rsqrt_three_step(x) : welford::rsqrt_two_step(x));
  }
}

// Channel statistics per position. Compat: every lane starts at 0 and the
// Welford step runs from chunk 0; else chunk 0 sets the mean. OneShot: mean
// weight 0.5, each stored vector finished with 1/D and eps.
template <class W, bool Compat, bool OneShot, class TS, class TC, class TT>
GraphStatus depth_moments(char const* who, TS& stats, TC const& in, TT const& recip, TT const& m2w,
                          TT const* meanw, float eps) {
  using E = typename elems_of<TC>::type;
  constexpr GraphStatus kRefused = E::refused;
  grid<TC> g(in);
  const unsigned B = g.dims[0], H = g.dims[1], Wd = g.dims[2], D = g.dims[3];
  if (B == 0 || H == 0 || Wd == 0) return 0;
  if (D == 0 || (OneShot && D % 32 != 0)) {
    OPLOG_ERROR("%s: input depth %u is not a %s", who, D, OneShot ? "positive multiple of 32" : "positive depth");
    return kRefused;
  }
  const unsigned G = g.groups, C = g.chunks, W4 = G * 4;
  if (!g.covers(B, H, G, C)) {
    OPLOG_ERROR("%s: the input's blocks do not cover its dims", who);
    return kRefused;
  }
  const uint64_t P = uint64_t{B} * H * W4, need = round32(P);
  words<TS> st(stats);
  if (!st.holds_rows(need)) {
    OPLOG_ERROR("%s: statistics of last dimension %u cannot hold %llu positions", who, st.last(),
                static_cast<unsigned long long>(need));
    return kRefused;
  }
  words<TT> rt(recip), m2t(m2w);
  if (!rt.holds(32ull * C) || !m2t.holds(160) || (meanw != nullptr && !words<TT>(*meanw).holds(160))) {
    OPLOG_ERROR("%s: a table holds fewer vectors than the walk reads (%u reciprocal, 5 merge)", who, C);
    return kRefused;
  }
  uint32_t const* r = rt.raw();
  uint32_t const* w2t = m2t.raw();
  uint32_t const* wmt = meanw != nullptr ? words<TT>(*meanw).raw() : nullptr;
  uint32_t* row0 = st.raw_out();
  uint32_t* row1 = row0 + st.last();
  const float inv_d = W::as_table(1.0f / static_cast<float>(D));
  const unsigned tail = D % 32;

  float acc_mean[32] = {}, acc_m2[32] = {};
  unsigned filled = 0;
  uint64_t vec = 0;
  auto flush = [&]() {
    for (unsigned l = filled; l < 32; ++l) acc_mean[l] = acc_m2[l] = 0.0f;
    if constexpr (OneShot) {
      finish<W, !Compat, E::clamp_variance>(acc_mean, acc_m2, inv_d, eps, row0 + 32 * vec, row1 + 32 * vec);
    } else {
      for (unsigned l = 0; l < 32; ++l) {
        row0[32 * vec + l] = W::store(acc_mean[l]);
        row1[32 * vec + l] = W::store(acc_m2[l]);
      }
    }
    ++vec;
    filled = 0;
  };

  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h) {
      const unsigned rb = g.row_in_block(h);
      for (unsigned gi = 0; gi < G; ++gi) {
        float mean4[4][32] = {}, m24[4][32] = {};
        for (unsigned j = 0; j < C; ++j) {
          uint16_t const* blk = g.block(b, h, gi, j) + rb * 128;
          float x[4][32];
          split_columns<E>(blk, x[0], x[1]);
          split_columns<E>(blk + 64, x[2], x[3]);
          const unsigned valid = (!OneShot && j + 1 == C && tail != 0) ? tail : 32;
          for (unsigned c = 0; c < 4; ++c) {
            if (!Compat && j == 0) {
              for (unsigned l = 0; l < valid; ++l) mean4[c][l] = x[c][l];
            } else {
              float rr[32];
              for (unsigned l = 0; l < valid; ++l) rr[l] = W::load(r[32 * j + l]);
              for (unsigned l = 0; l < valid; ++l) welford::step(mean4[c][l], m24[c][l], x[c][l], rr[l]);
            }
          }
        }
        for (unsigned c = 0; c < 4; ++c) {
          float* mean = mean4[c];
          float* m2 = m24[c];
          // Five levels of pair merges: at level L column c's merge i reads
          // lane (16 >> L) c + i of the tables (columns 0 and 1, 2 and 3
          // sharing a vector at level 0).
          for (unsigned L = 0; L < 5; ++L) {
            const unsigned n = 16u >> L;
            for (unsigned i = 0; i < n; ++i) {
              const unsigned lane = (c * n + i) % 32;
              const float wm = OneShot ? 0.5f : W::load(wmt[32 * L + lane]);
              const float w2 = W::load(w2t[32 * L + lane]);
              float ma = mean[2 * i], qa = m2[2 * i];
              welford::merge(ma, qa, mean[2 * i + 1], m2[2 * i + 1], wm, w2);
              mean[i] = ma;
              m2[i] = qa;
            }
          }
          acc_mean[filled] = mean[0];
          acc_m2[filled] = m2[0];
          if (++filled == 32) flush();
        }
      }
    }
  if (filled != 0) flush();
  return 0;
}

// Whole-tensor statistics per batch of a depth-64 input: each 32-channel
// chunk's samples in row order, the two chunks merged lane by lane, then five
// levels across the lanes; batch b's pair at word 32 b of each row.
template <class TS, class TC, class TT>
GraphStatus hwd_moments(char const* who, TS& stats, TC const& in, TT const& recip, TT const& m2w) {
  using W = welford::ieee_words;
  using E = typename elems_of<TC>::type;
  constexpr GraphStatus kRefused = E::refused;
  grid<TC> g(in);
  const unsigned B = g.dims[0], H = g.dims[1], Wd = g.dims[2], D = g.dims[3];
  if (D != 64) {
    OPLOG_ERROR("%s: input depth %u, the walk takes 64", who, D);
    return kRefused;
  }
  if (B == 0 || H == 0 || Wd == 0) return 0;
  if (!g.covers(B, H, g.groups, 2)) {
    OPLOG_ERROR("%s: the input's blocks do not cover its dims", who);
    return kRefused;
  }
  words<TS> st(stats);
  if (!st.holds_rows(32ull * B)) {
    OPLOG_ERROR("%s: statistics of last dimension %u cannot hold %u batches", who, st.last(), B);
    return kRefused;
  }
  words<TT> rt(recip), m2t(m2w);
  const uint64_t samples = uint64_t{H} * Wd;
  if (!rt.holds(32 * samples) || !m2t.holds(192ull * B)) {
    OPLOG_ERROR("%s: a table holds fewer vectors than the walk reads (%llu reciprocal, %u merge)", who,
                static_cast<unsigned long long>(samples), 6 * B);
    return kRefused;
  }
  uint32_t const* r = rt.raw();
  uint32_t const* w2t = m2t.raw();
  uint32_t* row0 = st.raw_out();
  uint32_t* row1 = row0 + st.last();
  for (unsigned b = 0; b < B; ++b) {
    float mean[2][32] = {}, m2[2][32] = {};
    for (unsigned j = 0; j < 2; ++j) {
      uint64_t k = 0;
      for (unsigned h = 0; h < H; ++h) {
        const unsigned rb = g.row_in_block(h);
        for (unsigned w = 0; w < Wd; ++w, ++k) {
          uint16_t const* blk = g.block(b, h, w / 4, j);
          for (unsigned l = 0; l < 32; ++l)
            welford::step(mean[j][l], m2[j][l], E::widen(blk[grid<TC>::at(rb, w % 4, l)]),
                          W::load(r[32 * k + l]));
        }
      }
    }
    uint32_t const* tb = w2t + 192ull * b;
    float mu[32], q[32];
    for (unsigned l = 0; l < 32; ++l) {
      mu[l] = mean[0][l];
      q[l] = m2[0][l];
      welford::merge(mu[l], q[l], mean[1][l], m2[1][l], 0.5f, W::load(tb[l]));
    }
    // Level L: lane j merges lanes 2i and 2i + 1 of the level before,
    // i = j mod (32 >> L), the upper lanes repeating the lower ones.
    for (unsigned L = 1; L < 6; ++L) {
      const unsigned n = 32u >> L;
      float nm[32], nq[32];
      for (unsigned lj = 0; lj < 32; ++lj) {
        const unsigned i = lj % n;
        nm[lj] = mu[2 * i];
        nq[lj] = q[2 * i];
        welford::merge(nm[lj], nq[lj], mu[2 * i + 1], q[2 * i + 1], 0.5f, W::load(tb[32 * L + lj]));
      }
      for (unsigned lj = 0; lj < 32; ++lj) {
        mu[lj] = nm[lj];
        q[lj] = nq[lj];
      }
    }
    for (unsigned l = 0; l < 32; ++l) {
      row0[32 * b + l] = W::store(mu[l]);
      row1[32 * b + l] = W::store(q[l]);
    }
  }
  return 0;
}

// (x - mean) (gamma inv) + beta per position and chunk, all four columns of
// every group and all 32 lanes of every chunk.
template <class W, class TC, class TS, class TB>
GraphStatus depth_normalize(char const* who, TC& out, TC const& in, TS const& gamma, TB const& beta,
                            TS const& stats) {
  using E = typename elems_of<TC>::type;
  constexpr GraphStatus kRefused = E::refused;
  grid<TC> g(in), go(out);
  const unsigned B = g.dims[0], H = g.dims[1], Wd = g.dims[2], D = g.dims[3];
  if (B == 0 || H == 0 || Wd == 0 || D == 0) return 0;
  const unsigned G = g.groups, C = g.chunks;
  if (!g.covers(B, H, G, C) || !go.covers(B, H, G, C)) {
    OPLOG_ERROR("%s: the input's or output's blocks do not cover the input's dims", who);
    return kRefused;
  }
  const uint64_t P = uint64_t{B} * H * G * 4;
  words<TS> st(stats), gt(gamma);
  words<TB> bt(beta);
  if (!st.holds_rows(round32(P))) {
    OPLOG_ERROR("%s: statistics of last dimension %u cannot hold %llu positions", who, st.last(),
                static_cast<unsigned long long>(round32(P)));
    return kRefused;
  }
  if (!gt.holds(32ull * C) || !bt.holds(32ull * C)) {
    OPLOG_ERROR("%s: gamma or beta holds fewer than %u vectors", who, C);
    return kRefused;
  }
  uint32_t const* row0 = st.raw();
  uint32_t const* row1 = row0 + st.last();
  uint32_t const* gw = gt.raw();
  float const* bw = reinterpret_cast<float const*>(bt.raw());
  uint64_t p = 0;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h) {
      const unsigned rb = g.row_in_block(h), ro = go.row_in_block(h);
      for (unsigned gi = 0; gi < G; ++gi, p += 4) {
        float mean[4], inv[4];
        for (unsigned c = 0; c < 4; ++c) {
          mean[c] = W::load(row0[p + c]);
          inv[c] = W::load(row1[p + c]);
        }
        for (unsigned j = 0; j < C; ++j) {
          uint16_t const* x = g.block(b, h, gi, j) + rb * 128;
          uint16_t* y = go.block(b, h, gi, j) + ro * 128;
          float gl[32];
          for (unsigned l = 0; l < 32; ++l) gl[l] = W::load(gw[32 * j + l]);
          // Each vector's two columns interleaved as the halves lie.
          float const* bj = bw + 32 * j;
          for (unsigned k = 0; k < 128; ++k) {
            const unsigned c = k / 64 * 2 + k % 2, l = k % 64 / 2;
            y[k] = E::narrow((E::widen(x[k]) - mean[c]) * (gl[l] * inv[c]) + bj[l]);
          }
        }
      }
    }
  return 0;
}

// The whole-tensor normalize: batch b's statistics vectors (word 32 b of
// each row), gamma and beta indexed by (row, column, channel) of their own
// extents; the padding columns of a row's last group, which have no gamma,
// are left as they are.
template <class TC, class TB>
GraphStatus hwd_normalize(char const* who, TC& out, TC const& in, TB const& gamma, TB const& beta, TB const& stats) {
  using E = typename elems_of<TC>::type;
  constexpr GraphStatus kRefused = E::refused;
  grid<TC> g(in), go(out);
  const unsigned B = g.dims[0], H = g.dims[1], Wd = g.dims[2], D = g.dims[3];
  if (B == 0 || H == 0 || Wd == 0 || D == 0) return 0;
  const unsigned G = g.groups, C = g.chunks;
  if (!g.covers(B, H, G, C) || !go.covers(B, H, G, C)) {
    OPLOG_ERROR("%s: the input's or output's blocks do not cover the input's dims", who);
    return kRefused;
  }
  words<TB> st(stats), gt(gamma), bt(beta);
  if (!st.holds_rows(32ull * B)) {
    OPLOG_ERROR("%s: statistics of last dimension %u cannot hold %u batches", who, st.last(), B);
    return kRefused;
  }
  const dims4 dg = dims_of(gamma), db = dims_of(beta);
  auto reach = [&](dims4 const& d) {
    return ((uint64_t{H} - 1) * d[2] + (Wd - 1)) * d[3] + 32ull * C;
  };
  if (!gt.holds(reach(dg)) || !bt.holds(reach(db))) {
    OPLOG_ERROR("%s: gamma or beta does not reach row %u, column %u, %u channels", who, H - 1, Wd - 1, 32 * C);
    return kRefused;
  }
  float const* row0 = reinterpret_cast<float const*>(st.raw());
  float const* row1 = row0 + st.last();
  float const* gw = reinterpret_cast<float const*>(gt.raw());
  float const* bw = reinterpret_cast<float const*>(bt.raw());
  for (unsigned b = 0; b < B; ++b) {
    float const* mean = row0 + 32 * b;
    float const* inv = row1 + 32 * b;
    for (unsigned h = 0; h < H; ++h) {
      const unsigned rb = g.row_in_block(h), ro = go.row_in_block(h);
      for (unsigned w = 0; w < Wd; ++w)
        for (unsigned j = 0; j < C; ++j) {
          uint16_t const* x = g.block(b, h, w / 4, j);
          uint16_t* y = go.block(b, h, w / 4, j);
          float const* gv = gw + (uint64_t{h} * dg[2] + w) * dg[3] + 32 * j;
          float const* bv = bw + (uint64_t{h} * db[2] + w) * db[3] + 32 * j;
          for (unsigned l = 0; l < 32; ++l) {
            const float s = gv[l] * inv[l];
            y[grid<TC>::at(ro, w % 4, l)] = E::narrow((E::widen(x[grid<TC>::at(rb, w % 4, l)]) - mean[l]) * s + bv[l]);
          }
        }
    }
  }
  return 0;
}

// The gamma words copied (or made qf32 words): the product of the input's
// allocated dims, no word of the output past them touched.
template <class W, class TO, class TI>
GraphStatus preprocess_gamma(char const* who, TO& out, TI const& gamma) {
  Shape<4> const* s = gamma.shape_ptr();
  const uint64_t n = uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
  if (n == 0) return 0;
  words<TI> in(gamma);
  words<TO> o(out);
  if (in.storage() < n || o.storage() < n) {
    OPLOG_ERROR("%s: %llu gamma words do not fit the input's or the output's storage", who,
                static_cast<unsigned long long>(n));
    return kRefused;
  }
  uint32_t const* src = in.raw();
  uint32_t* dst = o.raw_out();
  for (uint64_t i = 0; i < n; ++i) dst[i] = W::store(bits_float(src[i]));
  return 0;
}

// The reduce: the first partial, the list merged in with merge step s
// reading vector s of the tables, then finished with 1/N and eps.
template <class W, bool ThreeStep, class TS, class E = fp16_elems>
GraphStatus reduce(char const* who, TS& out, Tensor const& inv_n_t, PlainFloatTensor const& eps_t, TS const& m2w,
                   TS const& meanw, TS const& first, Vector<TS const*> const& more) {
  constexpr GraphStatus kRefused = E::refused;
  float inv_n = 0.0f, eps = 0.0f;
  if (!first_value(inv_n_t, inv_n) || !first_value(eps_t, eps)) {
    OPLOG_ERROR("%s: 1/N or epsilon holds no element", who);
    return kRefused;
  }
  const unsigned P = words<TS>(first).last();
  const uint64_t need = round32(P);
  const unsigned k = static_cast<unsigned>(more.size());
  for (unsigned i = 0; i < k; ++i) {
    if (more[i] == nullptr) {
      OPLOG_ERROR("%s: partial %u is missing", who, i + 1);
      return kRefused;
    }
  }
  if (!words<TS>(first).holds_rows(need) || !words<TS>(out).holds_rows(need)) {
    OPLOG_ERROR("%s: the first partial or the output cannot hold %llu positions in two rows", who,
                static_cast<unsigned long long>(need));
    return kRefused;
  }
  for (unsigned i = 0; i < k; ++i) {
    if (!words<TS>(*more[i]).holds_rows(need)) {
      OPLOG_ERROR("%s: partial %u of last dimension %u cannot hold %llu positions", who, i + 1,
                  words<TS>(*more[i]).last(), static_cast<unsigned long long>(need));
      return kRefused;
    }
  }
  if (!words<TS>(m2w).holds(32ull * k) || !words<TS>(meanw).holds(32ull * k)) {
    OPLOG_ERROR("%s: the merge tables hold fewer than %u vectors", who, k);
    return kRefused;
  }
  const float inv_nq = W::as_table(inv_n);
  uint32_t const* w2t = words<TS>(m2w).raw();
  uint32_t const* wmt = words<TS>(meanw).raw();
  words<TS> o(out), f(first);
  uint32_t* o0 = o.raw_out();
  uint32_t* o1 = o0 + o.last();
  for (uint64_t v = 0; v < need / 32; ++v) {
    float mean[32], m2[32];
    for (unsigned l = 0; l < 32; ++l) {
      mean[l] = W::load(f.raw()[32 * v + l]);
      m2[l] = W::load(f.raw()[f.last() + 32 * v + l]);
    }
    for (unsigned s = 0; s < k; ++s) {
      words<TS> pk(*more[s]);
      uint32_t const* p0 = pk.raw() + 32 * v;
      uint32_t const* p1 = pk.raw() + pk.last() + 32 * v;
      for (unsigned l = 0; l < 32; ++l)
        welford::merge(mean[l], m2[l], W::load(p0[l]), W::load(p1[l]), W::load(wmt[32 * s + l]),
                       W::load(w2t[32 * s + l]));
    }
    finish<W, ThreeStep, E::clamp_variance>(mean, m2, inv_nq, eps, o0 + 32 * v, o1 + 32 * v);
  }
  return 0;
}

}  // namespace trisk::fp16_ln
