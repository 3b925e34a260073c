// Layer normalization of 8-bit crouton tensors in fixed point: per-token
// moments of the raw codes, gamma and beta laid out in the lane order of the
// normalize's widening multiplies (channels 0, 2, 1, 3 mod 4), and the
// integer normalize. Tokens are the columns of row 0 (plain) or the positions
// of the first block row, 64 per 8-column block, row-major (reshaped). Whole
// 128-byte vectors are written, as the vector code stores them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/norm/layernorm.h"
#include "ops/norm/layernorm_lanes.h"
#include "ops/common/norm_rsqrt.h"

namespace {

// Computes 8-bit layer normalization with integer arithmetic per element. The moments ops write
// each token's sum and sum of squares in two rows, while the normalizes read three rows per token:
// an addend A, a multiplier M and a shift e. The adjust ops spread gamma over two rows and beta
// over four, with one copy for each of a vector's four columns. NormalizeArgs brings them back to
// channel order, and its methods must run as check(), lay_out_gamma_beta(), then vector().
// Operands that are too small give status 255 before anything is written.
constexpr char kLogFile[] = "layernorm_fixedpoint";
using namespace trisk::ops_int;

// Partial units count as whole ones: 40 channels give (40 + 31) / 32 = 2 chunks. b must not be 0.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Row of the adjusted beta that holds channel d: the order 0, 2, 1, 3.
constexpr unsigned kBetaRow[4] = {0, 2, 1, 3};

// Reports the failed operand by name; callers only have to pass the failure on.
template <class E, class T>
bool rows_hold(FlatRows<E, T> const& r, unsigned rows, uint64_t span, char const* what) {
  if (r.holds(rows, span)) return true;
  OPLOG_ERROR("%s of last extent %u and %u elements cannot hold %u rows of %llu", what, r.R,
              static_cast<unsigned>(r.storage), rows, static_cast<unsigned long long>(span));
  return false;
}

// Σq and Σq² of one column of a block over the channels below D: 8 lanes of
// 4 consecutive channels each, modular within a lane, the lanes then added
// pairwise with unsigned saturation.
template <class TI>
void column_moments(CroutonAt<TI> const& a, unsigned h, unsigned w, unsigned D, uint32_t& S, uint32_t& Q) {
  // Lane k / 4 is shared by all chunks, so channels 0 to 3, 32 to 35 and so on add into lane 0.
  uint32_t ls[8] = {}, lq[8] = {};
  for (unsigned j = 0; j < ceil_div(D, 32); ++j) {
    // Keeps channels at and beyond D out of the sums: with D = 40 the second chunk contributes 8
    // channels.
    const unsigned lanes = std::min(32u, D - 32 * j);
    // In the aligned case the chunk's 32 channels lie next to each other, so one lookup serves
    // them all. Otherwise each channel is located separately. A position without storage counts as
    // 0 either way.
    if (a.aligned) {
      uint8_t const* p = a.at(h, w, 32 * j);
      if (p == nullptr) continue;
      for (unsigned k = 0; k < lanes; ++k) {
        const uint32_t q = p[k];
        ls[k / 4] += q;
        lq[k / 4] += q * q;
      }
      continue;
    }
    for (unsigned k = 0; k < lanes; ++k) {
      uint8_t const* p = a.at(h, w, 32 * j + k);
      const uint32_t q = p == nullptr ? 0 : *p;
      ls[k / 4] += q;
      lq[k / 4] += q * q;
    }
  }
  // Adds lane 1 into 0, 3 into 2 and so on, then 2 into 0 and 6 into 4, then 4 into 0. Each sum is
  // formed in 64 bits and capped at 2^32 - 1, so a too large total sticks at the maximum instead
  // of wrapping.
  for (unsigned r = 1; r < 8; r *= 2)
    for (unsigned l = 0; l < 8; l += 2 * r) {
      ls[l] = sarn::saturate<uint32_t>(int64_t{ls[l]} + ls[l + r]);
      lq[l] = sarn::saturate<uint32_t>(int64_t{lq[l]} + lq[l + r]);
    }
  S = ls[0];
  Q = lq[0];
}

template <class TI>
void prefetch_row(TI const& in) {
  // Touches just the block pointers of the row as a cache hint; results do not depend on it.
  CroutonGrid<TI> g(in);
  prefetch_entries(g.table, g.row_blocks);
}

// The per-element arithmetic of the normalize: x = 64q + A (16 bits),
// p = x g, p << e, (p M) >> 16, +32 saturating, beta + (p >> 6), packed.
inline __attribute__((always_inline)) uint8_t normalize_code(uint8_t q, uint32_t a_word, uint32_t m_word,
                                                             uint32_t e_word, int16_t g, int32_t beta) {
  // Only the low half of A counts, read as signed. Traced with A = -8192, g = 2, e = 4, M = 32768
  // and beta = 100: q = 130 gives x = 128, p = 256, then 4096, then 2048, and (2048 + 32) >> 6 =
  // 32 makes the code 132.
  const int16_t x = static_cast<int16_t>(64 * int32_t{q} + static_cast<int16_t>(a_word & 0xFFFFu));
  int32_t p = int32_t{x} * g;
  const int32_t e = static_cast<int32_t>(e_word);
  // Shifting a 32-bit value by 32 or more is undefined in C++, so that case is set to 0
  // explicitly.
  if (e >= 32) {
    p = 0;
  } else if (e > 0) {
    // Shifted as unsigned so that high bits drop out without signed overflow.
    p = static_cast<int32_t>(static_cast<uint32_t>(p) << e);
  } else if (e < 0) {
    p >>= e <= -31 ? 31 : -e;  // no negation of INT32_MIN
  }
  // M is the low 16 bits taken as unsigned, so this scales by M / 65536 and rounds down. The
  // product needs 64 bits.
  p = static_cast<int32_t>((int64_t{p} * static_cast<int32_t>(m_word & 0xFFFFu)) >> 16);
  // Adds half of the 64 divided out next, so the shift rounds to nearest. The cap keeps values
  // near INT32_MAX from turning negative.
  p = static_cast<int32_t>(std::min<int64_t>(int64_t{p} + 32, INT32_MAX));
  // The sum with beta wraps in 32 bits and is limited to the code range afterwards.
  const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(beta) + static_cast<uint32_t>(p >> 6));
  const int32_t s16 = std::clamp(y, -32768, 32767);
  return static_cast<uint8_t>(std::clamp(s16, 0, 255));
}

// Everything the normalize reads besides the input, checked.
template <class TC, class TG, class TN, class TB>
struct NormalizeArgs {
  // Rows 0, 1 and 2 hold A, M and e.
  FlatRows<int32_t, TN> nv;
  FlatRows<int16_t, TG> gm;
  FlatRows<int32_t, TB> bt;
  CroutonAt<TC> in, out;
  unsigned H, W, D;
  NormalizeArgs(TC& o, TC const& i, TN const& n, TG const& g, TB const& b)
      : nv(n), gm(g), bt(b), in(i), out(o), H(dims_of(i)[1]), W(dims_of(i)[2]), D(dims_of(i)[3]) {}
  // Per chunk, a gamma row needs 4 columns of 16 values and a beta row 4 columns of 8. nv_span is
  // the words per row that the caller's layout reaches, and rows the token rows it writes.
  bool check(TC const& o, uint64_t nv_span, unsigned rows) const {
    const unsigned chunks = ceil_div(D, 32);
    if (!rows_hold(nv, 3, nv_span, "normalization values") || !rows_hold(gm, 2, 64ull * chunks, "adjusted gamma") ||
        !rows_hold(bt, 4, 32ull * chunks, "adjusted beta"))
      return false;
    const dims4 od = dims_of(o);
    if (od[0] == 0 || od[1] < rows || od[2] < W || od[3] < D) {
      OPLOG_ERROR("output %ux%ux%ux%u cannot hold the input's %ux%ux%u tokens and channels", od[0], od[1], od[2],
                  od[3], rows, W, D);
      return false;
    }
    return true;
  }
  // Gamma and beta of column c of chunk j in channel order, at 32 (j 4 + c)
  // (column c of a vector reads its 16c-th gamma and 8c-th beta words on),
  // made once per call after check().
  std::vector<int16_t> gk;
  std::vector<int32_t> bk;
  // Undoes the lane order once, so that vector() can index by channel for every token. It reads
  // the rows without bounds checks and therefore relies on check().
  void lay_out_gamma_beta() {
    const unsigned chunks = ceil_div(D, 32);
    gk.resize(size_t{128} * chunks);
    bk.resize(size_t{128} * chunks);
    for (unsigned j = 0; j < chunks; ++j) {
      int16_t const* g[2] = {gm.row(0) + 64 * j, gm.row(1) + 64 * j};
      int32_t const* b[4];
      for (unsigned r = 0; r < 4; ++r) b[r] = bt.row(r) + 32 * j;
      for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          // Even channels come from row 0 and odd ones from row 1. Channel 5 of column 2 is word
          // 16 * 2 + 2 = 34 of row 1.
          gk[32 * (4 * j + c) + k] = g[k % 2][16 * c + k / 2];
          // Channel 5 has k % 4 = 1, which kBetaRow sends to row 2; for column 2 it is word 8 * 2
          // + 1 = 17.
          bk[32 * (4 * j + c) + k] = b[kBetaRow[k % 4]][8 * c + k / 4];
        }
    }
  }
  // One 128-byte vector: row h, columns w0 to w0 + 3, chunk j. Column c's
  // values sit at words first_word(c) of the three rows, plus k / 4 for
  // channel k when per_lane (the 32-word slots), else the same word.
  template <class F>
  void vector(unsigned h, unsigned w0, unsigned j, bool per_lane, F&& first_word) const {
    // Direct pointers to 32 consecutive channels are possible only when both tensors are aligned;
    // otherwise each channel is looked up.
    const bool fast = in.aligned && out.aligned;
    int32_t const* rows[3] = {nv.row(0), nv.row(1), nv.row(2)};
    for (unsigned c = 0; c < 4; ++c) {
      uint8_t const* src0 = fast ? in.at(h, w0 + c, 32 * j) : nullptr;
      uint8_t* dst0 = fast ? out.at(h, w0 + c, 32 * j) : nullptr;
      if (fast && (src0 == nullptr || dst0 == nullptr)) continue;
      const uint32_t nw = first_word(c);
      int16_t const* gc = gk.data() + 32 * (4 * j + c);
      int32_t const* bc = bk.data() + 32 * (4 * j + c);
      const uint32_t A0 = static_cast<uint32_t>(rows[0][nw]), M0 = static_cast<uint32_t>(rows[1][nw]),
                     e0 = static_cast<uint32_t>(rows[2][nw]);
      // The column routine takes a single A, M and e, so the slot's eight words have to agree
      // before it can be used. Without per_lane there is one word per column, and this stays true.
      bool same = true;
      for (unsigned i = 1; per_lane && i < 8; ++i)
        same = same && static_cast<uint32_t>(rows[0][nw + i]) == A0 && static_cast<uint32_t>(rows[1][nw + i]) == M0 &&
               static_cast<uint32_t>(rows[2][nw + i]) == e0;
      if (fast && same) {
        // Shortest path: reads the input and writes the output in place, with no local copies.
        ln8_normalize_column_lanes(src0, A0, M0, e0, gc, bc, dst0);
        continue;
      }
      // Through local copies: stores of bytes would otherwise make every
      // table pointer be read again.
      uint8_t q[32], y[32];
      for (unsigned k = 0; k < 32; ++k) {
        uint8_t const* src = fast ? src0 + k : in.at(h, w0 + c, 32 * j + k);
        // Missing input positions are computed as code 0, and the store below leaves them out
        // again.
        q[k] = src == nullptr ? 0 : *src;
      }
      uint32_t A[8], M[8], e[8];
      for (unsigned i = 0; i < 8; ++i) {
        // Word i serves channels 4i to 4i + 3; without per_lane all eight entries repeat the same
        // word.
        const uint32_t w = nw + (per_lane ? i : 0);
        A[i] = static_cast<uint32_t>(rows[0][w]);
        M[i] = static_cast<uint32_t>(rows[1][w]);
        e[i] = static_cast<uint32_t>(rows[2][w]);
      }
      if (same) {
        ln8_normalize_column_lanes(q, A[0], M[0], e[0], gc, bc, y);
      } else {
        // Words differ within the slot, so each channel is worked out with those of its own lane.
        for (unsigned k = 0; k < 32; ++k) y[k] = normalize_code(q[k], A[k / 4], M[k / 4], e[k / 4], gc[k], bc[k]);
      }
      if (fast) {
        std::memcpy(dst0, y, 32);
        continue;
      }
      for (unsigned k = 0; k < 32; ++k) {
        uint8_t const* src = in.at(h, w0 + c, 32 * j + k);
        uint8_t* dst = out.at(h, w0 + c, 32 * j + k);
        // Writes only where both tensors have storage, so the remaining padding keeps its content.
        if (src != nullptr && dst != nullptr) *dst = y[k];
      }
    }
  }
};

}  // namespace

template <class TM, class TI>
GraphStatus layernorm_2d_moments_sarn_impl(TM& moments, TI const& in) {
  prefetch_row(in);
  const dims4 d = dims_of(in);
  const unsigned W = d[2], D = d[3];
  if (W == 0) return 0;
  // Whole vectors of 32 words are written, but just whole 8-column blocks are summed. W = 10 gives
  // span 32 and filled 16, so words 16 to 31 become 0.
  const uint32_t span = ceil_div(W, 32) * 32, filled = ceil_div(W, 8) * 8;
  const FlatRows<int32_t, TM> m(moments);
  if (!rows_hold(m, 2, span, "moments")) return 255;
  const CroutonAt<TI> a(in);
  for (uint32_t t = 0; t < span; ++t) {
    uint32_t S = 0, Q = 0;
    // Tokens from filled on keep the zero sums set above.
    if (t < filled) column_moments(a, 0, t, D, S, Q);
    m.row(0)[t] = static_cast<int32_t>(S);
    m.row(1)[t] = static_cast<int32_t>(Q);
  }
  return 0;
}

template <class TM, class TI>
GraphStatus layernorm_2d_reshaped_moments_sarn_impl(TM& moments, TI const& in) {
  prefetch_row(in);
  const dims4 d = dims_of(in);
  const unsigned W = d[2], D = d[3];
  if (W == 0) return 0;
  const uint32_t blocks = ceil_div(W, 8);
  const FlatRows<int32_t, TM> m(moments);
  // Each block takes 64 words per row, for 8 rows of 8 columns, whatever the input's height is.
  if (!rows_hold(m, 2, 64ull * blocks, "moments")) return 255;
  const CroutonAt<TI> a(in);
  for (uint32_t k = 0; k < blocks; ++k)
    for (unsigned h = 0; h < 8; ++h)
      for (unsigned c = 0; c < 8; ++c) {
        uint32_t S, Q;
        // Rows or columns without storage add up to 0. Block 1, row 2, column 3 lands in word 64 +
        // 16 + 3 = 83.
        column_moments(a, h, 8 * k + c, D, S, Q);
        m.row(0)[64 * k + 8 * h + c] = static_cast<int32_t>(S);
        m.row(1)[64 * k + 8 * h + c] = static_cast<int32_t>(Q);
      }
  return 0;
}

GraphStatus layernorm_2d_adjust_gamma_fixedpoint(QuantInt16Tensor& out, QuantUint8Tensor const& gamma) {
  const unsigned n = dims_of(gamma)[3];
  const FlatRows<int16_t, QuantInt16Tensor> o(out);
  if (!rows_hold(o, 2, 64ull * ceil_div(n, 32), "adjusted gamma")) return 255;
  if (!holds_depth(gamma, n)) {
    OPLOG_ERROR("gamma holds fewer than its %u elements", n);
    return 255;
  }
  // Clears the whole storage, so channels past n in the last chunk have gamma 0.
  std::memset(o.base, 0, size_t{2} * o.storage);
  const int32_t off = gamma.interface_offset();
  for (unsigned i = 0; i < n; ++i) {
    trisk::InterfaceRef r;
    const auto q = *static_cast<uint8_t const*>(element_at(gamma, 0, 0, 0, i, &r));
    // Wrapping difference (an offset may be any 32-bit value).
    const auto g = static_cast<int16_t>(static_cast<uint32_t>(q) - static_cast<uint32_t>(off));
    // Index among the channels of equal parity, 16 of which make up one column's share of a chunk.
    const unsigned m = i / 2;
    // One copy per column of a vector. Channel 37 has m = 18, so it goes to row 1, words 66, 82,
    // 98 and 114.
    for (unsigned c = 0; c < 4; ++c) o.row(i % 2)[64 * (m / 16) + m % 16 + 16 * c] = g;
  }
  return 0;
}

GraphStatus layernorm_2d_adjust_beta_fixedpoint(Int32Tensor& out, Tensor const& beta, LnScalarI const& output_offset,
                                                LnScalarF const& output_step) {
  const float inv = 1.0f / output_step.value();
  // The offset passes through float, so magnitudes above 2^24 can lose low bits before the
  // conversion back.
  const int32_t off = trunc_sat_i32(static_cast<float>(output_offset.value()));
  // A beta without dimensions is a scalar and fills channel 0; the other channels keep the 0 set
  // below.
  const unsigned n = beta.get_dims().second == 0 ? 1 : dims_of(beta)[3];
  const FlatRows<int32_t, Int32Tensor> o(out);
  if (!rows_hold(o, 4, 32ull * ceil_div(n, 32), "adjusted beta")) return 255;
  if (!holds_depth(beta, n)) {
    OPLOG_ERROR("beta holds fewer than its %u elements", n);
    return 255;
  }
  std::memset(o.base, 0, size_t{4} * o.storage);
  for (unsigned i = 0; i < n; ++i) {
    trisk::InterfaceRef r;
    void const* p = element_at(beta, 0, 0, 0, i, &r);
    const float t = inv * r.read_float(p);
    // Rounds half away from zero by truncating after a signed half: 2.5 becomes 3 and -2.5 becomes
    // -3. Values outside 32 bits saturate.
    const int32_t v = trunc_sat_i32(t + (std::signbit(t) ? -0.5f : 0.5f));
    // A negative output offset gives the largest word to every channel.
    const int32_t w = off >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(off)) : 0x7FFFFFFF;
    // Channel 37 goes to row 2, since 37 % 4 is 1, at words 33, 41, 49 and 57, one for each
    // column. lay_out_gamma_beta() reads the same places.
    for (unsigned k = 0; k < 4; ++k) o.row(kBetaRow[i % 4])[32 * (i / 32) + (i % 32) / 4 + 8 * k] = w;
  }
  return 0;
}

template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_2d_qu8_normalize_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                                  TB const& beta) {
  NormalizeArgs<TC, TG, TN, TB> a(out, in, normvals, gamma, beta);
  const unsigned groups = ceil_div(a.W, 4), chunks = ceil_div(a.D, 32);
  if (groups == 0 || chunks == 0) return 0;
  // Four columns of 32-word slots make 128 words per group.
  if (!a.check(out, 128ull * groups, 1)) return 255;
  a.lay_out_gamma_beta();
  // Column c reads eight words starting 8c into its slot, so the last one, 8 * 3 + 7 = 31, is
  // still inside. Group 1, column 2 reads words 208 to 215.
  for (unsigned g = 0; g < groups; ++g)
    for (unsigned j = 0; j < chunks; ++j) a.vector(0, 4 * g, j, true, [&](unsigned c) { return 32 * (4 * g + c) + 8 * c; });
  return 0;
}

template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_2d_qu8_normalize_reshaped_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                                           TB const& beta) {
  NormalizeArgs<TC, TG, TN, TB> a(out, in, normvals, gamma, beta);
  if (a.W == 0) return 0;
  const unsigned blocks = ceil_div(a.W, 8), chunks = ceil_div(a.D, 32);
  // V counts vectors of four columns, two per row and at most 8 rows. With W at most 4 the
  // right-hand vectors are skipped.
  const unsigned V = std::min(2 * a.H, 16u), step = a.W > 4 ? 1 : 2;
  if (chunks == 0 || V == 0) return 0;
  // Tokens take one word each here, 64 per block, in the layout that the reshaped moments use.
  if (!a.check(out, 64ull * blocks, V / 2)) return 255;
  a.lay_out_gamma_beta();
  // Vector v of block b carries the tokens 64b + 4v to 64b + 4v + 3 (row v / 2).
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned v = 0; v < V; v += step)
      for (unsigned j = 0; j < chunks; ++j)
        a.vector(v / 2, 8 * b + 4 * (v % 2), j, false, [&](unsigned c) { return 64 * b + 4 * v + c; });
  return 0;
}

// Definitions for the plain tensor types that other translation units can link against.
template GraphStatus layernorm_2d_moments_sarn_impl(Int32Tensor&, QUint8CroutonTensor const&);
template GraphStatus layernorm_2d_reshaped_moments_sarn_impl(Int32Tensor&, QUint8CroutonTensor const&);
template GraphStatus layernorm_2d_qu8_normalize_fixedpoint(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                           Int32Tensor const&, QuantInt16Tensor const&,
                                                           Int32Tensor const&);
template GraphStatus layernorm_2d_qu8_normalize_reshaped_fixedpoint(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                                    Int32Tensor const&, QuantInt16Tensor const&,
                                                                    Int32Tensor const&);

#define ZP_LN8_MOMENTS(name, fn, M, C) trisk::op<name, &fn<M, C>>
#define ZP_LN8_NORM(name, fn, C, G, I) trisk::op<name, &fn<C, G, I, I>>
ZP_REGISTER_OPS(
    ZP_LN8_MOMENTS("q::layernorm_2d_moments", layernorm_2d_moments_sarn_impl, Int32Tensor, QUint8CroutonTensor),
    ZP_LN8_MOMENTS("q::layernorm_2d_moments.tcm", layernorm_2d_moments_sarn_impl, Int32Tensor_TCM,
                   QUint8CroutonTensor_TCM),
    ZP_LN8_MOMENTS("q::layernorm_2d_moments_reshaped", layernorm_2d_reshaped_moments_sarn_impl, Int32Tensor,
                   QUint8CroutonTensor),
    ZP_LN8_MOMENTS("q::layernorm_2d_moments_reshaped.tcm", layernorm_2d_reshaped_moments_sarn_impl, Int32Tensor_TCM,
                   QUint8CroutonTensor_TCM),
    trisk::op<"q::layernorm_2d_adjust_gamma_fixedpoint", &layernorm_2d_adjust_gamma_fixedpoint>,
    trisk::op<"q::layernorm_2d_adjust_beta_fixedpoint", &layernorm_2d_adjust_beta_fixedpoint>,
    ZP_LN8_NORM("q::layernorm_2d_normalize_fixedpoint", layernorm_2d_qu8_normalize_fixedpoint, QUint8CroutonTensor,
                QuantInt16Tensor, Int32Tensor),
    ZP_LN8_NORM("q::layernorm_2d_normalize_fixedpoint.tcm", layernorm_2d_qu8_normalize_fixedpoint,
                QUint8CroutonTensor_TCM, QuantInt16Tensor_TCM, Int32Tensor_TCM),
    ZP_LN8_NORM("q::layernorm_2d_normalize_reshaped_fixedpoint", layernorm_2d_qu8_normalize_reshaped_fixedpoint,
                QUint8CroutonTensor, QuantInt16Tensor, Int32Tensor),
    ZP_LN8_NORM("q::layernorm_2d_normalize_reshaped_fixedpoint.tcm", layernorm_2d_qu8_normalize_reshaped_fixedpoint,
                QUint8CroutonTensor_TCM, QuantInt16Tensor_TCM, Int32Tensor_TCM));
#undef ZP_LN8_MOMENTS
#undef ZP_LN8_NORM
