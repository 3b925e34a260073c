// Layer normalization of 16-bit crouton tensors in fixed point: moments with
// a 64-bit sum of squares (two words, explicit carries), gamma paired for the
// two interleaved columns of a vector, beta one word per channel, and the
// normalize with one 64-bit product and one rounding so that 16-bit outputs
// keep their precision. The normalize reads the tokens in block order, 32
// words per 4-column block (4 per row), as the reshaped moments list them.
#include <algorithm>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/normalization_kernels.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/norm/layernorm.h"
#include "ops/norm/layernorm_lanes.h"
#include "ops/common/norm_rsqrt.h"

namespace {

// Reduces each token's 16-bit codes to integer sums, turns gamma and beta into integer tables, and
// applies these per column through the SSE lane functions. The moments ops write three word rows:
// Σq, then the low and high words of Σq². The normalize reads a table of the same three-row shape
// that holds A, M and e instead, so the sums have to be converted before it runs, and the gamma
// and beta tables must be ready too. Each op checks that its tables are large enough before it
// writes, logs and returns 255 if they are not, and returns 0 otherwise.
constexpr char kLogFile[] = "layernorm_q16";
using namespace trisk::ops_int;

// a = 0 gives 0, which leaves the callers' block and chunk loops empty; 33 columns in blocks of 32
// give 2. a + b - 1 must stay below 2^32.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

template <class E, class T>
bool rows_hold(FlatRows<E, T> const& r, unsigned rows, uint64_t span, char const* what) {
  // Callers take false as a reason to return 255, so the error is logged once here with the
  // table's name in `what`.
  if (r.holds(rows, span)) return true;
  OPLOG_ERROR("%s of last extent %u and %u elements cannot hold %u rows of %llu", what, r.R,
              static_cast<unsigned>(r.storage), rows, static_cast<unsigned long long>(span));
  return false;
}

uint16_t code_at(uint8_t const* p) {
  uint16_t v;
  // The copy reads two bytes without asking for alignment or breaking the aliasing rules on a byte
  // pointer.
  __builtin_memcpy(&v, p, 2);
  return v;
}

// Σq and the 64-bit Σq² of one column over the channels below D: one lane per
// channel of the chunk, modular; the lanes added pairwise, the last round with
// signed saturation (modular where the kernel's sums are stood in for).
template <class TI>
void column_moments(CroutonAt<TI> const& a, unsigned h, unsigned w, unsigned D, uint32_t& S, uint64_t& Q,
                    bool saturate = true) {
  uint32_t ls[32] = {};
  // One square is below 2^32, so the 64-bit sum cannot wrap for any 32-bit channel count.
  uint64_t q2 = 0;
  for (unsigned j = 0; j < ceil_div(D, 32); ++j) {
    const unsigned lanes = std::min(32u, D - 32 * j);
    // An aligned grid needs one table lookup per chunk, and its channels then lie 4 bytes apart
    // because the neighbouring column's halfwords sit between them. Otherwise each channel is
    // looked up separately.
    uint8_t const* p0 = a.aligned ? a.at(h, w, 32 * j) : nullptr;
    // A chunk without storage counts as zeros, so skipping it leaves both sums as they are; the
    // unaligned path does the same per channel.
    if (a.aligned && p0 == nullptr) continue;
    for (unsigned k = 0; k < lanes; ++k) {
      uint8_t const* p = a.aligned ? p0 + 4 * k : a.at(h, w, 32 * j + k);
      const uint32_t q = p == nullptr ? 0 : code_at(p);
      ls[k] += q;
      q2 += uint64_t{q} * q;
    }
  }
  // Four rounds (r = 1, 2, 4, 8) gather lanes 0 to 15 in ls[0] and lanes 16 to 31 in ls[16]; the
  // fifth addition is kept apart because only that one may saturate.
  for (unsigned r = 1; r < 16; r *= 2)
    for (unsigned l = 0; l < 32; l += 2 * r) ls[l] += ls[l + r];
  // Two halves of 2^30 each give 2147483647 here, but the bit pattern of 2^31 in the modular form.
  // Up to 32768 channels the total is at most 32768 * 65535 = 2147450880, so both forms agree.
  S = saturate ? static_cast<uint32_t>(sarn::saturate<int32_t>(int64_t{static_cast<int32_t>(ls[0])} + static_cast<int32_t>(ls[16])))
               : ls[0] + ls[16];
  Q = q2;
}

template <class TM>
void put(FlatRows<int32_t, TM> const& m, uint32_t t, uint32_t S, uint64_t Q) {
  // Words are stored by bit pattern: Q = 2^32 + 2 puts 2 in row 1 and 1 in row 2. A reader must
  // treat rows 1 and 2 as unsigned to rebuild Q.
  m.row(0)[t] = static_cast<int32_t>(S);
  m.row(1)[t] = static_cast<int32_t>(static_cast<uint32_t>(Q));
  m.row(2)[t] = static_cast<int32_t>(static_cast<uint32_t>(Q >> 32));
}

}  // namespace

// Takes the tokens from row 0 of the input only and lists them by column, unlike the reshaped
// form, which groups them by 4-column block.
template <class TM, class TI>
GraphStatus layernorm_q16_2d_moments_sarn_impl(TM& moments, TI const& in) {
  CroutonGrid<TI> grid(in);
  prefetch_entries(grid.table, grid.row_blocks);
  const dims4 d = dims_of(in);
  const unsigned W = d[2], D = d[3];
  if (W == 0) return 0;
  // The output is filled in whole groups of 32 tokens: W = 40 needs 64 words in each row, the last
  // 24 of them zero.
  const uint32_t span = ceil_div(W, 32) * 32;
  const FlatRows<int32_t, TM> m(moments);
  if (!rows_hold(m, 3, span, "moments")) return 255;
  const CroutonAt<TI> a(in);
  // Columns past W in the last 4-column block are masked off.
  for (uint32_t t = 0; t < span; ++t) {
    uint32_t S = 0;
    uint64_t Q = 0;
    if (t < W) column_moments(a, 0, t, D, S, Q);
    put(m, t, S, Q);
  }
  return 0;
}

// Token (h, w) goes to word 32 (w / 4) + 4 h + w % 4 of each row: h = 2, w = 9 gives 64 + 8 + 1 =
// 73. The normalize computes the same index, so the two must change together.
template <class TM, class TI>
GraphStatus layernorm_q16_2d_reshaped_moments_sarn_impl(TM& moments, TI const& in) {
  CroutonGrid<TI> grid(in);
  prefetch_entries(grid.table, grid.row_blocks);
  const dims4 d = dims_of(in);
  const unsigned H = d[1], W = d[2], D = d[3];
  if (W == 0) return 0;
  // A group of 32 words has room for 8 rows of 4 columns, so rows beyond the eighth are not read.
  const uint32_t blocks = ceil_div(W, 4), rows = std::min(H, 8u);
  const FlatRows<int32_t, TM> m(moments);
  if (!rows_hold(m, 3, 32ull * blocks, "moments")) return 255;
  const CroutonAt<TI> a(in);
  for (uint32_t k = 0; k < blocks; ++k) {
    const uint32_t n = 4 * rows;
    // The kernel is given a table entry, so the block has to start at the grid's origin. Zero rows
    // or zero depth also go to the loop below, which then leaves only zeros.
    if (grid.starts_at_block_origin() && rows != 0 && D != 0) {
      // The kernel walks the block's rows below min(H, 8), all 4 columns.
      CroutonBatchDesc desc = {table_addr(grid.entry(0, 0, 4 * k, 0)), grid.depth_blocks, grid.row_blocks, 4, rows, D};
      layernorm2d_reshaped_moments_h_crouton(m.row(0) + 32 * k, reinterpret_cast<uint32_t*>(m.row(1)) + 32 * k,
                                             reinterpret_cast<uint32_t*>(m.row(2)) + 32 * k, &desc,
                                             static_cast<int32_t>(rows), static_cast<int32_t>(n));
    } else {
      for (uint32_t t = 0; t < n; ++t) {
        uint32_t S = 0;
        uint64_t Q = 0;
        if (D != 0) column_moments(a, t / 4, 4 * k + t % 4, D, S, Q, false);
        put(m, 32 * k + t, S, Q);
      }
    }
    // With H = 3 the block has 12 tokens, and words 12 to 31 are cleared so that no old contents
    // remain in the group.
    for (uint32_t t = n; t < 32; ++t) put(m, 32 * k + t, 0, 0);
  }
  return 0;
}

// Writes each channel's gamma twice, at 2i and 2i + 1. A vector of a column pair holds both
// columns' codes of a channel side by side, so one load of this table lines up with it.
template <class TG>
GraphStatus layernorm_2d_adjust_gamma_q16(QuantInt16Tensor& out, TG const& gamma) {
  const unsigned n = dims_of(gamma)[3];
  const FlatRows<int16_t, QuantInt16Tensor> o(out);
  if (!rows_hold(o, 1, 2ull * n, "paired gamma")) return 255;
  if (!holds_depth(gamma, n)) {
    OPLOG_ERROR("gamma holds fewer than its %u elements", n);
    return 255;
  }
  const int32_t off = gamma.interface_offset();
  for (unsigned i = 0; i < n; ++i) {
    const auto q = *static_cast<typename TG::element_type const*>(element_at(gamma, 0, 0, 0, i, nullptr));
    // The difference is taken in 64 bits and then clamped, as it may leave 16 bits: q = -32768
    // with offset 100 gives -32868, stored as -32768.
    const auto g = static_cast<int16_t>(std::clamp<int64_t>(int64_t{q} - off, -32768, 32767));
    o.base[2 * i] = g;
    o.base[2 * i + 1] = g;
  }
  return 0;
}

// Same values as the paired form but one halfword per channel. layernorm_q16_normalize_fixedpoint
// steps two halfwords per channel, so it cannot take this table.
template <class TG>
GraphStatus layernorm_2d_adjust_gamma_q16_flat(QuantInt16Tensor& out, TG const& gamma) {
  const unsigned n = dims_of(gamma)[3];
  const FlatRows<int16_t, QuantInt16Tensor> o(out);
  if (!rows_hold(o, 1, n, "gamma")) return 255;
  if (!holds_depth(gamma, n)) {
    OPLOG_ERROR("gamma holds fewer than its %u elements", n);
    return 255;
  }
  const int32_t off = gamma.interface_offset();
  for (unsigned i = 0; i < n; ++i) {
    const auto q = *static_cast<typename TG::element_type const*>(element_at(gamma, 0, 0, 0, i, nullptr));
    o.base[i] = static_cast<int16_t>(std::clamp<int64_t>(int64_t{q} - off, -32768, 32767));
  }
  return 0;
}

namespace {

// element_at fills r while it finds the address, so it has to run before read_float. The caller
// first checks that the tensor holds an element.
float first_real(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

}  // namespace

// Rescales beta from its own step to the output's and adds the output offset, so that the
// normalize can add it straight to y. The template list names the step type before the offset
// type, while the parameters come in the opposite order.
template <class TB, class TStep, class TOff>
GraphStatus layernorm_2d_adjust_beta_q16(Int32Tensor& out, TB const& beta, TOff const& output_offset,
                                         TStep const& output_step) {
  const unsigned n = dims_of(beta)[3];
  const FlatRows<int32_t, Int32Tensor> o(out);
  if (!rows_hold(o, 1, n, "adjusted beta")) return 255;
  if (!holds_depth(beta, n) || !holds_depth(output_offset, 1) || !holds_depth(output_step, 1)) {
    OPLOG_ERROR("beta holds fewer than its %u elements, or a parameter has none", n);
    return 255;
  }
  // With a beta scale of 0.5 and an output step of 0.25, f is 2; a code of 10 with offset 3 then
  // becomes 14 output steps.
  const double f = static_cast<double>(beta.interface_scale()) / static_cast<double>(first_real(output_step));
  const int32_t off = trunc_sat_i32(first_real(output_offset));
  const int32_t boff = beta.interface_offset();
  for (unsigned i = 0; i < n; ++i) {
    const auto q = *static_cast<typename TB::element_type const*>(element_at(beta, 0, 0, 0, i, nullptr));
    const double t = f * static_cast<double>(int64_t{q} - boff);
    // Adding a half with t's sign before the truncating cast rounds halves away from zero: 2.5
    // becomes 3 and -2.5 becomes -3.
    const double r = t + (std::signbit(t) ? -0.5 : 0.5);
    // Casting a NaN or an out-of-range double to int64_t is undefined, so NaN becomes 0 and values
    // near ±2^63 (about 9.22e18) take the end values first.
    const int64_t v = !(r == r) ? 0 : r >= 9.2e18 ? INT64_MAX : r <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(r);
    // The unsigned addition keeps the low 32 bits without signed overflow. The INT32_MAX written
    // for a negative offset fails the normalize's beta_small test, so such a table goes through
    // the saturating lanes.
    o.base[i] = off >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(off)) : 0x7FFFFFFF;
  }
  return 0;
}

template <class TC, class TG, class TN, class TB>
GraphStatus layernorm_q16_normalize_fixedpoint(TC& out, TC const& in, TN const& normvals, TG const& gamma,
                                               TB const& beta) {
  const dims4 d = dims_of(in);
  const unsigned H = d[1], W = d[2], D = d[3];
  const unsigned blocks = ceil_div(W, 4), chunks = ceil_div(D, 32), rows = std::min(H, 8u);
  // An empty input is a success and is answered before any table is checked.
  if (blocks == 0 || chunks == 0 || rows == 0) return 0;
  const FlatRows<int32_t, TN> nv(normvals);
  const FlatRows<int16_t, TG> gm(gamma);
  const FlatRows<int32_t, TB> bt(beta);
  // The lane functions work on 32 channels at a time, so the tables must cover whole chunks: D =
  // 40 makes 2 chunks and needs 128 gamma halfwords and 64 beta words.
  if (!rows_hold(nv, 3, 32ull * blocks, "normalization values") ||
      !rows_hold(gm, 1, 64ull * chunks, "paired gamma") || !rows_hold(bt, 1, 32ull * chunks, "adjusted beta"))
    return 255;
  const dims4 od = dims_of(out);
  if (od[0] == 0 || od[1] < rows || od[2] < W || od[3] < D) {
    OPLOG_ERROR("output %ux%ux%ux%u cannot hold the input's %ux%ux%u tokens and channels", od[0], od[1], od[2], od[3],
                rows, W, D);
    return 255;
  }
  const CroutonAt<TC> ai(in), ao(out);
  const bool fast = ai.aligned && ao.aligned;
  int16_t const* const gbase = gm.base;
  int32_t const* const bbase = bt.base;
  int32_t const* const rows_nv[3] = {nv.row(0), nv.row(1), nv.row(2)};
  // Every beta inside (-2^30, 2^30): the column pairs may take the lanes
  // shortcut (y + b cannot wrap there).
  bool beta_small = true;
  // Padding entries past D are scanned too, since the lanes add them as well. The bound is strict
  // because y can reach 2^30, and 2^30 + 2^30 would wrap. One large beta turns the shortcut off
  // for the whole tensor.
  for (unsigned i = 0; i < 32 * chunks; ++i) beta_small &= bbase[i] > -(1 << 30) && bbase[i] < (1 << 30);
  for (unsigned k = 0; k < blocks; ++k)
    for (unsigned h = 0; h < rows; ++h)
      for (unsigned c = 0; c < 4; c += 2) {
        // Index of the pair's even column: k = 1, h = 2, c = 2 gives 32 + 8 + 2 = 42, and the odd
        // column is word 43.
        const uint32_t t = 32 * k + 4 * h + c;
        const int32_t A[2] = {rows_nv[0][t], rows_nv[0][t + 1]}, e[2] = {rows_nv[2][t], rows_nv[2][t + 1]};
        const uint32_t M[2] = {static_cast<uint32_t>(rows_nv[1][t]), static_cast<uint32_t>(rows_nv[1][t + 1])};
        // Depends only on the two exponents and beta, so it is settled once for all chunks of the
        // pair.
        const bool pair = fast && ln16_pair_takes_lanes(e[0], e[1], beta_small);
        for (unsigned j = 0; j < chunks; ++j) {
          int32_t const* b = bbase + 32 * j;
          if (pair) {
            // Both columns' slots of the chunk, as one 128-byte run each.
            uint8_t const* s0 = ai.at(h, 4 * k + c, 32 * j);
            uint8_t* d0 = ao.at(h, 4 * k + c, 32 * j);
            // The pair function reads and writes 128 bytes holding both columns, so the odd column
            // must sit exactly 2 bytes after the even one in input and output alike. Otherwise the
            // columns are done one by one below.
            if (s0 != nullptr && d0 != nullptr && ai.at(h, 4 * k + c + 1, 32 * j) == s0 + 2 &&
                ao.at(h, 4 * k + c + 1, 32 * j) == d0 + 2) {
              ln16_normalize_pair_lanes(s0, d0, A[0], M[0], e[0], A[1], M[1], e[1], gbase + 64 * j, b);
              continue;
            }
          }
          for (unsigned p = 0; p < 2; ++p) {
            const unsigned w = 4 * k + c + p;
            uint8_t const* s0 = fast ? ai.at(h, w, 32 * j) : nullptr;
            uint8_t* d0 = fast ? ao.at(h, w, 32 * j) : nullptr;
            // With no storage on either side there is nothing to read or nowhere to write, so the
            // chunk is left out.
            if (fast && (s0 == nullptr || d0 == nullptr)) continue;
            // The odd column starts one halfword later. The lanes' last load ends at g[62], which
            // is then halfword 63 of the chunk's 64, still inside the row.
            int16_t const* g = gbase + 64 * j + p;
            uint16_t z[32];
            if (fast) {
              ln16_normalize_slot_lanes(s0, A[p], M[p], e[p], g, b, z);
              // Stored two bytes at a time, because a whole-vector store would overwrite the other
              // column's halfwords in between.
              for (unsigned ch = 0; ch < 32; ++ch) __builtin_memcpy(d0 + 4 * ch, &z[ch], 2);
              continue;
            }
            // Through local copies, so that the stores do not make the table
            // pointers be read again.
            uint16_t q[32];
            for (unsigned ch = 0; ch < 32; ++ch) {
              uint8_t const* src = ai.at(h, w, 32 * j + ch);
              q[ch] = src == nullptr ? 0 : code_at(src);
            }
            ln16_normalize_codes_lanes(q, A[p], M[p], e[p], g, b, z);
            for (unsigned ch = 0; ch < 32; ++ch) {
              uint8_t* dst = ao.at(h, w, 32 * j + ch);
              // A channel without input storage is computed from 0 but not written, which matches
              // the fast path's skipping of such chunks.
              if (dst != nullptr && ai.at(h, w, 32 * j + ch) != nullptr) __builtin_memcpy(dst, &z[ch], 2);
            }
          }
        }
      }
  return 0;
}

// Explicit instantiations, so that other source files can link to these templates with the plain
// tensor types.
template GraphStatus layernorm_q16_2d_moments_sarn_impl(Int32Tensor&, QUint16CroutonTensor const&);
template GraphStatus layernorm_q16_2d_reshaped_moments_sarn_impl(Int32Tensor&, QUint16CroutonTensor const&);
template GraphStatus layernorm_q16_normalize_fixedpoint(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                        Int32Tensor const&, QuantInt16Tensor const&,
                                                        Int32Tensor const&);

using ScF = TensorSclrDT<DType::Float32>;
using ScI = TensorSclrDT<DType::Int32>;
#define ZP_LN16_NORM(name, C, G, I) trisk::op<name, &layernorm_q16_normalize_fixedpoint<C, G, I, I>>
// Several names are registered more than once with different tensor types, so a name alone does
// not identify an implementation. For adjust_beta the last two arguments are the step type, then
// the offset type.
ZP_REGISTER_OPS(
    trisk::op<"q::layernorm_q16_2d_moments", &layernorm_q16_2d_moments_sarn_impl<Int32Tensor, QUint16CroutonTensor>>,
    trisk::op<"q::layernorm_q16_2d_moments.tcm",
              &layernorm_q16_2d_moments_sarn_impl<Int32Tensor_TCM, QUint16CroutonTensor_TCM>>,
    trisk::op<"q::layernorm_q16_2d_moments_reshaped",
              &layernorm_q16_2d_reshaped_moments_sarn_impl<Int32Tensor, QUint16CroutonTensor>>,
    trisk::op<"q::layernorm_q16_2d_moments_reshaped.tcm",
              &layernorm_q16_2d_reshaped_moments_sarn_impl<Int32Tensor_TCM, QUint16CroutonTensor_TCM>>,
    ZP_LN16_NORM("q::layernorm_q16_2d_normalize_fixedpoint", QUint16CroutonTensor, QuantInt16Tensor, Int32Tensor),
    ZP_LN16_NORM("q::layernorm_q16_2d_normalize_fixedpoint.tcm", QUint16CroutonTensor_TCM, QuantInt16Tensor_TCM,
                 Int32Tensor_TCM),
    trisk::op<"q::layernorm_2d_adjust_gamma_q16", &layernorm_2d_adjust_gamma_q16<QuantUint8Tensor>>,
    trisk::op<"q::layernorm_2d_adjust_gamma_q16", &layernorm_2d_adjust_gamma_q16<QuantInt16Tensor>>,
    trisk::op<"q::layernorm_2d_adjust_gamma_q16.flat", &layernorm_2d_adjust_gamma_q16_flat<QuantInt16Tensor>>,
    trisk::op<"q::layernorm_2d_adjust_beta_q16",
              &layernorm_2d_adjust_beta_q16<QuantUint8Tensor, PlainFloatTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_2d_adjust_beta_q16",
              &layernorm_2d_adjust_beta_q16<QuantInt32Tensor, PlainFloatTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_2d_adjust_beta_q16", &layernorm_2d_adjust_beta_q16<QuantUint8Tensor, ScF, ScI>>,
    trisk::op<"q::layernorm_2d_adjust_beta_q16", &layernorm_2d_adjust_beta_q16<QuantUint16Tensor, ScF, ScI>>,
    trisk::op<"q::layernorm_2d_adjust_beta_q16", &layernorm_2d_adjust_beta_q16<QuantInt32Tensor, ScF, ScI>>);
#undef ZP_LN16_NORM
