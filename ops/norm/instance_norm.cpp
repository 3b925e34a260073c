// Instance and group normalization. The tile ops sum the raw codes (the input
// offset cancels in x - mean) and their squares exactly in 64 bits (the 16-bit
// crouton tile accumulates nothing past 32,767 positions); the tile reduce and
// the group collect add moments with 64-bit carries; ReduceParams turns them
// into a and b by one of three methods (A and B single precision, C double);
// the apply ops write a · q + b with each form's rounding.
//
// Refusals (error line, 255, nothing written): moments, parameter, gamma and
// beta tensors shorter than the batch entries and channels a body reads or
// writes, outputs that do not cover the input, group totals past the
// moments' channels, and N below 1.
#include "ops/norm/instance_norm.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/common/op_util.h"
#include "ops/norm/rms_norm.h"
#include "ops/common/value_tensor.h"

namespace trisk::ops_int {

// Conversion to single precision with ties rounded upward, where a plain cast would take ties to
// even. 16,777,217 (2^24 + 1) gives drop = 1, m = 8,388,608 with the dropped bit set, so m becomes
// 8,388,609 and the result is 16,777,218; a cast would give 16,777,216. Method A takes both of its
// 64-bit totals through here.
float u64_to_float_half_up(uint64_t v) {
  if (v < (uint64_t{1} << 24)) return static_cast<float>(v);
  // v has at least 25 significant bits here, so countl_zero is at most 39 and drop at least 1; the
  // shift by drop - 1 below stays defined.
  const int drop = 40 - std::countl_zero(v);  // bits below the leading 24
  uint64_t m = v >> drop;
  if (((v >> (drop - 1)) & 1u) != 0) ++m;  // may reach 2^24: still exact
  return std::ldexp(static_cast<float>(m), drop);
}

}  // namespace trisk::ops_int

namespace {

constexpr char kLogFile[] = "instance_norm";
using namespace trisk::ops_int;

// Reads element [0, 0, 0, 0] through the interface that element_at fills in, so one body serves
// scalar tensors and flat ones. Callers check with holds_depth beforehand that there is an
// element.
float first_real(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

// A moments tensor [B, T, 4, C] seen word by word.
struct Moments {
  // Borrowed, not owned: the view must not outlive the tensor.
  Tensor const* t;
  // Rows 0 and 1 are the low and high halves of the sum, rows 2 and 3 those of the square sum. The
  // stored int32 goes through uint32_t so that a low half with its top bit set does not
  // sign-extend into the high half when the two are joined.
  uint32_t word(unsigned b, unsigned tile, unsigned row, unsigned c) const {
    return static_cast<uint32_t>(*static_cast<int32_t const*>(element_at(*t, b, tile, row, c, nullptr)));
  }
  uint64_t sum(unsigned b, unsigned tile, unsigned c) const {
    return uint64_t{word(b, tile, 0, c)} | uint64_t{word(b, tile, 1, c)} << 32;
  }
  uint64_t squares(unsigned b, unsigned tile, unsigned c) const {
    return uint64_t{word(b, tile, 2, c)} | uint64_t{word(b, tile, 3, c)} << 32;
  }
};

// Writes go to tile 0, so a moments tensor filled here carries its result in the first tile
// whatever its tile extent.
void put_word(Tensor& t, unsigned b, unsigned row, unsigned c, uint32_t v) {
  *static_cast<int32_t*>(element_at(t, b, 0, row, c, nullptr)) = static_cast<int32_t>(v);
}

// The inverse of Moments::sum and Moments::squares: S = 2^32 + 5 is stored as 5 in row 0 and 1 in
// row 1. The row order must match on both sides.
void put_moments(Tensor& m, unsigned b, unsigned c, uint64_t S, uint64_t Q) {
  put_word(m, b, 0, c, static_cast<uint32_t>(S));
  put_word(m, b, 1, c, static_cast<uint32_t>(S >> 32));
  put_word(m, b, 2, c, static_cast<uint32_t>(Q));
  put_word(m, b, 3, c, static_cast<uint32_t>(Q >> 32));
}

// Whether a flat tensor holds [b, t, rows, c] for the given extents (t tiles).
bool holds_rows(Tensor const& t, unsigned B, unsigned T, unsigned rows, unsigned C, char const* what) {
  const dims4 d = dims_of(t);
  // With no batch entries or no channels the callers' loops touch nothing, so any shape passes.
  // Otherwise both the extents and the storage behind them must be large enough, as the later
  // accesses check neither.
  if (B == 0 || C == 0 || (covers(d, dims4{B, T, rows, C}) && storage_covers_dims(t))) return true;
  OPLOG_ERROR("%s of %ux%ux%ux%u cannot hold %ux%ux%ux%u", what, d[0], d[1], d[2], d[3], B, T, rows, C);
  return false;
}

bool input_there(Tensor const& in) {
  if (storage_covers_dims(in)) return true;
  OPLOG_ERROR("the input's storage does not cover its extents");
  return false;
}

// The output may be larger than the input; elements outside the input's extents are then left as
// they were.
bool output_covers(Tensor const& out, dims4 const& in) {
  const dims4 o = dims_of(out);
  if (covers(o, in) && storage_covers_dims(out)) return true;
  ZP_OPINT_SMALL_OUTPUT(o, in);
  return false;
}

// The exact moments of every (batch, channel) of a tile.
template <class E>
GraphStatus tile_moments(Tensor& moments, Tensor const& in) {
  // Both checks come before the first write, so a refusal leaves the moments untouched.
  const dims4 d = dims_of(in);
  if (!input_there(in) || !holds_rows(moments, d[0], 1, 4, d[3], "moments")) return 255;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned c = 0; c < d[3]; ++c) {
      // The totals are kept in 64 bits and restart for each channel; sums of integers are exact,
      // so the order of the positions does not affect the result.
      uint64_t S = 0, Q = 0;
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w) {
          const uint32_t q = *static_cast<E const*>(element_at(in, b, h, w, c, nullptr));
          S += q;
          // The product is formed in 32 bits and widened afterwards. That is enough for codes of
          // up to 16 bits: 65,535² = 4,294,836,225 is still below 2^32. A wider E would wrap here.
          Q += uint64_t{q * q};
        }
      put_moments(moments, b, c, S, Q);
    }
  return 0;
}

// The argument selects the message: 248 stands for the tile sums, any other value for the apply
// step. Nothing is printed at log level 0 or below.
void warn_reference(int line_248_or_660) {
  if (zeltodsp_log_level() <= 0) return;
  if (line_248_or_660 == 248)
    zeltodsp_log(1, "%s:248:WARNING:InstanceNorm.SumAndSquares_Tile uses reference codes\n", kLogFile);
  else
    zeltodsp_log(1, "%s:660:WARNING:InstanceNorm.Apply using reference codes\n", kLogFile);
}

}  // namespace

// The real-valued form works per batch entry and channel in three passes over H x W: the mean,
// then the squared deviations from it, then the output. Elements pass through read_float and
// write_float, so the arithmetic is the same for any element type the interfaces convert. The
// variance divides by the number of positions, not by one less.
template <class TO, class TI, class TG>
GraphStatus instancenorm_impl_v(TO& out, TI const& in, TG const& gamma, TG const& beta, PlainFloatTensor const& epsilon) {
  const dims4 d = dims_of(in), dg = dims_of(gamma), db = dims_of(beta);
  if (!input_there(in)) return 255;
  // The broadcast below reads index 0 of an extent that differs from the input's, so gamma and
  // beta need at least one element each, even if the input is empty.
  if (!holds_elements(gamma) || !holds_elements(beta) || count_of(dg) == 0 || count_of(db) == 0 ||
      !holds_depth(epsilon, 1)) {
    OPLOG_ERROR("gamma, beta or epsilon has no elements to read");
    return 255;
  }
  if (!output_covers(out, d)) return 255;
  // Gamma and beta broadcast along every extent that differs from the input's.
  auto at = [&](Tensor const& t, dims4 const& e, unsigned b, unsigned h, unsigned w, unsigned c) {
    trisk::InterfaceRef r;
    void const* p = element_at(t, e[0] == d[0] ? b : 0, e[1] == d[1] ? h : 0, e[2] == d[2] ? w : 0,
                               e[3] == d[3] ? c : 0, &r);
    return r.read_float(p);
  };
  trisk::InterfaceRef ri, ro;
  const float eps = first_real(epsilon);
  // The extents are multiplied as floats, so a large H x W cannot wrap an integer. If either is 0
  // the mean becomes 0 / 0, but the output loop then has no positions and nothing is written.
  const float P = static_cast<float>(d[1]) * static_cast<float>(d[2]);
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned c = 0; c < d[3]; ++c) {
      // A running single-precision sum: its rounding depends on the order of the positions, so
      // swapping the loops can change the last bits of the result.
      float sum = 0.0f;
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w) {
          void const* p = element_at(in, b, h, w, c, &ri);
          sum += ri.read_float(p);
        }
      const float mean = sum / P;
      float sq = 0.0f;
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w) {
          void const* p = element_at(in, b, h, w, c, &ri);
          const float x = ri.read_float(p) - mean;
          sq += x * x;
        }
      // Epsilon is added under the root, so a positive epsilon keeps the divisor above 0 for a
      // channel whose values are all equal.
      const float inv = 1.0f / std::sqrt(sq / P + eps);
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w) {
          void const* p = element_at(in, b, h, w, c, &ri);
          const float x = ri.read_float(p);
          void* o = element_at(out, b, h, w, c, &ro);
          // Gamma and beta are looked up again at each position because they may vary along H and
          // W as well as along the channels.
          ro.write_float(o, at(beta, db, b, h, w, c) + (x - mean) * at(gamma, dg, b, h, w, c) * inv);
        }
    }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TO, class TI, class TG>
[[gnu::used]] GraphStatus instancenorm_impl(TO& out, TI const& in, TG const& gamma, TG const& beta,
                                            PlainFloatTensor const& epsilon) {
  return instancenorm_impl_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TI>, trisk::value_tensor_t<TG>>(
      out, in, gamma, beta, epsilon);
}

template <class TI, class TM>
GraphStatus instnorm_ref_tile_reduce_v(TM& moments, TI const& in) {
  // The warning is issued on every call, before any check of the tensors.
  warn_reference(248);
  using E = typename TI::element_type;
  return tile_moments<E>(moments, in);
}
template <class TI, class TM>
[[gnu::used]] GraphStatus instnorm_ref_tile_reduce(TM& moments, TI const& in) {
  return instnorm_ref_tile_reduce_v<trisk::value_tensor_t<TI>, trisk::value_tensor_t<TM>>(moments, in);
}

// The crouton tiles read only the positions inside H and W, so the codes in
// block columns past W never count. The 8-bit sums are exact at any tile
// size: 32-bit lanes would wrap past 66,051 positions of code 255.
template <class TI, class TM>
GraphStatus instnorm_q8_tile_reduce_v(TM& moments, TI const& in) {
  return tile_moments<uint8_t>(moments, in);
}
template <class TI, class TM>
[[gnu::used]] GraphStatus instnorm_q8_tile_reduce(TM& moments, TI const& in) {
  return instnorm_q8_tile_reduce_v<trisk::value_tensor_t<TI>, trisk::value_tensor_t<TM>>(moments, in);
}

template <class TI, class TM>
GraphStatus instnorm_q16_tile_reduce_v(TM& moments, TI const& in) {
  const dims4 d = dims_of(in);
  // The position count is formed in 64 bits so that it cannot wrap before the comparison. A 181 x
  // 181 tile (32,761 positions) takes the exact path, a 182 x 181 tile (32,942) does not.
  if (uint64_t{d[1]} * d[2] <= 32767) return tile_moments<uint16_t>(moments, in);
  // Past 32,767 positions the tile accumulates nothing: the square-sum rows
  // read zero and the sum rows keep what they held.
  if (!holds_rows(moments, d[0], 1, 4, d[3], "moments")) return 255;
  // The input's storage is not checked on this path, since none of its elements are read.
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned c = 0; c < d[3]; ++c) {
      put_word(moments, b, 2, c, 0);
      put_word(moments, b, 3, c, 0);
    }
  return 0;
}
template <class TI, class TM>
[[gnu::used]] GraphStatus instnorm_q16_tile_reduce(TM& moments, TI const& in) {
  return instnorm_q16_tile_reduce_v<trisk::value_tensor_t<TI>, trisk::value_tensor_t<TM>>(moments, in);
}

// Adds the moments of several tiles into one tensor. The batch and channel extents come from the
// first operand, and tile 0 of each operand is read. All operands and the output are checked
// before anything is written, and a null entry in the list is refused.
template <class TM>
GraphStatus instnorm_partial_sum(TM& out, TM const& first, Vector<TM const*> const& rest) {
  const dims4 d = dims_of(first);
  if (!holds_rows(first, d[0], 1, 4, d[3], "the first moments")) return 255;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == nullptr || !holds_rows(*rest[i], d[0], 1, 4, d[3], "further moments")) return 255;
  }
  if (!holds_rows(out, d[0], 1, 4, d[3], "the output moments")) return 255;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned c = 0; c < d[3]; ++c) {
      const Moments f{&first};
      // The halves are joined before adding, so a carry crosses from the low row to the high one:
      // low words 0xFFFFFFFF and 1 give 0 in row 0 and 1 in row 1. Adding the rows separately
      // would lose it.
      uint64_t S = f.sum(b, 0, c), Q = f.squares(b, 0, c);
      for (size_t i = 0; i < rest.size(); ++i) {
        const Moments m{rest[i]};
        S += m.sum(b, 0, c);
        Q += m.squares(b, 0, c);
      }
      // All operands of this channel have been read by now, so the output may be the same tensor
      // as one of them.
      put_moments(out, b, c, S, Q);
    }
  return 0;
}

namespace {

struct ParamInputs {
  float gamma, beta;
  // Method B takes Q from here but its sum from S32; methods A and C use S and Q.
  uint64_t S, Q;  // over all tiles, exact
  uint32_t S32;   // method B: row 0 of every tile, saturating
};

// Row 0 holds the factor a and row 1 the addend b, the order in which apply_params reads them
// back.
void put_params(Tensor& p, unsigned b, unsigned c, float a, float bb) {
  *static_cast<float*>(element_at(p, b, 0, 0, c, nullptr)) = a;
  *static_cast<float*>(element_at(p, b, 0, 1, c, nullptr)) = bb;
}

}  // namespace

// Finds a and b such that a · q + b is the output code of input code q. Mean and variance stay in
// input codes, so the input offset drops out and the input step matters just for epsilon. With r
// the inverse root of variance plus epsilon, a = r · gamma / out_step and b = beta / out_step - a
// · mean + out_offset. The totals run over all T tiles, and N must count the positions of all of
// them.
template <class TP, class TM, class TF, class TI>
GraphStatus instnorm_param_reduce_v(TP& params, TM const& moments, TP const& gamma, TP const& beta,
                                  PlainFloatTensor const& epsilon, TF const& out_step, TI const& out_offset,
                                  TF const& in_step, TensorSclrDT<DType::Int32> const& N,
                                  TensorSclrDT<DType::Int32> const& flag) {
  const dims4 dm = dims_of(moments);
  const unsigned B = dm[0], T = dm[1], C = dm[3];
  if (!holds_rows(moments, B, T, 4, C, "moments")) return 255;
  if (!holds_depth(epsilon, 1) || !holds_depth(out_step, 1) || !holds_depth(out_offset, 1) ||
      !holds_depth(in_step, 1)) {
    OPLOG_ERROR("epsilon, a step or the output offset has no element to read");
    return 255;
  }
  // Gamma and beta are indexed directly by channel, g[c] and be[c], so each must hold at least C
  // floats in a row from its raw data pointer.
  auto const* g = static_cast<float const*>(const_cast<TP&>(gamma).raw_data());
  auto const* be = static_cast<float const*>(const_cast<TP&>(beta).raw_data());
  if (C != 0 && (g == nullptr || be == nullptr || gamma.total_storage_elements() < C ||
                 beta.total_storage_elements() < C)) {
    OPLOG_ERROR("gamma or beta holds fewer than the moments' %u channels", C);
    return 255;
  }
  if (!holds_rows(params, B, 1, 2, C, "the parameters")) return 255;
  // N through float to an unsigned integer, as the vector code takes it.
  const float nf = static_cast<float>(N.value());
  // Written as a negated comparison so that a NaN would be refused too. Past this point n is at
  // least 1 and the divisions by it are defined.
  if (!(nf >= 1.0f)) {
    OPLOG_ERROR("N = %d: the moments cover no positions", static_cast<int>(N.value()));
    return 255;
  }
  // The bound keeps the cast defined, since a float of 2^32 or more does not fit in 32 bits. The
  // float step also rounds: N = 16,777,217 becomes 16,777,216.
  const uint32_t n = nf >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(nf);
  const float si = first_real(in_step), so = first_real(out_step), off = first_real(out_offset);
  // The variance is in squared input codes, so epsilon is brought to that unit: with a step of
  // 0.5, an epsilon of 0.00001 becomes 0.00004.
  const float eps_q = first_real(epsilon) / (si * si);
  // Method B is limited to 65,535 positions because its integers then fit for codes of up to 16
  // bits: the sum is at most 65,535², below 2^32, and N · Q at most 65,535^4, below 2^64. Larger
  // counts go to the double-precision method, and flag 0 selects method A for any N.
  const int method = flag.value() == 0 ? 0 : n <= 65535 ? 1 : 2;
  const Moments m{&moments};
  auto inputs = [&](unsigned b, unsigned c) {
    ParamInputs p{g[c], be[c], 0, 0, 0};
    for (unsigned t = 0; t < T; ++t) {
      p.S += m.sum(b, t, c);
      p.Q += m.squares(b, t, c);
      const uint32_t lo = m.word(b, t, 0, c);
      // Unsigned addition wraps, and a wrapped result is smaller than the operand, which is the
      // test used: 0xFFFFFFF0 + 0x20 gives 0x10, so the total becomes 0xFFFFFFFF and stays at the
      // top for later non-zero words.
      p.S32 = p.S32 + lo < p.S32 ? 0xFFFFFFFFu : p.S32 + lo;
    }
    return p;
  };
  const bool debug = ZLOG_ENABLED(ZLOG_LEVEL_DEBUG);
  if (method == 2) {
    // The reciprocals are taken once in double precision and multiplied in, so dividing directly
    // instead could change the last bit of a result.
    const double inv_n = 1.0 / static_cast<double>(n), inv_s = 1.0 / static_cast<double>(so);
    if (debug) {
      zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:449:n_val: %f eps: %a\n", kLogFile, static_cast<double>(nf),
                   static_cast<double>(eps_q));
      zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:450:gamma_tensor_ptr = %p val0=%a\n", kLogFile, static_cast<void const*>(g),
                   C != 0 ? static_cast<double>(g[0]) : 0.0);
    }
    for (unsigned b = 0; b < B; ++b)
      for (unsigned c = 0; c < C; ++c) {
        const ParamInputs p = inputs(b, c);
        const double mean = static_cast<double>(p.S) * inv_n;
        const double var = static_cast<double>(p.Q) * inv_n - mean * mean;
        // Rounding may take Q/N - mean² just below 0; where that would put the
        // root's argument below 0 the variance counts as 0, so the root stays real.
        const double x = var + eps_q < 0.0 ? std::max(var, 0.0) + eps_q : var + eps_q;
        // This method has no separate case for a constant channel: a zero variance leaves epsilon
        // alone under the root, and a is then generally not 0.
        const double gg = p.gamma / std::sqrt(x);
        const float a = static_cast<float>(gg * inv_s);
        // Both results are kept in double until this last step; b is derived from the unrounded
        // gg, unlike in the single-precision methods, where it uses the rounded a.
        const float bb = static_cast<float>((p.beta - gg * mean) * inv_s + off);
        put_params(params, b, c, a, bb);
        if (debug)
          zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:484:output [%d,%d]: a = %f b = %f\n", kLogFile, static_cast<int>(b),
                       static_cast<int>(c), static_cast<double>(a), static_cast<double>(bb));
      }
    return 0;
  }
  // The two single-precision methods share this loop. They differ in how they find the mean, the
  // variance and the constant-channel test, and in the inverse root they call.
  const float inv_n = 1.0f / nf, inv_s = 1.0f / so;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned c = 0; c < C; ++c) {
      const ParamInputs p = inputs(b, c);
      // The mean is in input codes and x is the variance plus epsilon in squared codes; flat marks
      // a variance of exactly 0.
      float mean, x;
      bool flat;
      if (method == 0) {
        const float S = u64_to_float_half_up(p.S), Q = u64_to_float_half_up(p.Q);
        mean = S * inv_n;
        // V is N times the variance. For codes 1, 1, 3, 3: S = 8, Q = 20, mean = 2, V = 20 - 16 =
        // 4, and the variance is 4 / 4 = 1. Rounding can leave the difference slightly negative,
        // hence the lower bound of 0.
        const float V = std::max(Q - S * mean, 0.0f);
        x = V * inv_n + eps_q;
        flat = V == 0.0f;
      } else {
        // N · Q - S² exactly; moments that are not those of N codes give 0.
        uint64_t nq;
        // For the same four codes N · Q - S² = 80 - 64 = 16, and 16 / N² = 1. If the product
        // overflows, D takes the largest 64-bit value; if S² is the larger term, D is 0 instead of
        // wrapping.
        const bool over = __builtin_mul_overflow(uint64_t{n}, p.Q, &nq);
        const uint64_t s2 = uint64_t{p.S32} * p.S32;
        const uint64_t D = over ? ~uint64_t{0} : nq > s2 ? nq - s2 : 0;
        const float n2 = inv_n * inv_n;
        // D / N² is summed from four 16-bit pieces, lowest first. Each piece converts to float
        // exactly, so rounding arises just in the scaling and the additions, and their order fixes
        // the last bits. D = 65,541 contributes 5 · n2 here and 1 · 65,536 · n2 on the next line.
        float var = static_cast<float>(D & 0xFFFFu) * n2;
        var = var + static_cast<float>((D >> 16) & 0xFFFFu) * (0x1p16f * n2);
        var = var + static_cast<float>((D >> 32) & 0xFFFFu) * (0x1p32f * n2);
        var = var + static_cast<float>(D >> 48) * (0x1p48f * n2);
        // The mean is built the same way from the two 16-bit halves of the 32-bit sum.
        mean = static_cast<float>(p.S32 & 0xFFFFu) * inv_n + static_cast<float>(p.S32 >> 16) * (0x1p16f * inv_n);
        x = var + eps_q;
        flat = D == 0;
      }
      float a, bb;
      // A constant channel maps to beta alone: a = 0 makes the output independent of the code. It
      // also keeps the root from being taken of epsilon by itself, which may be 0.
      if (flat) {
        a = 0.0f;
        bb = p.beta * inv_s + off;
      } else {
        const float r = method == 0 ? rsqrt_refined(x, 2) : rsqrt_rescued(x, 3);
        a = r * p.gamma * inv_s;
        // Subtracting a · mean makes a code equal to the mean land on beta / out_step + offset.
        // With r = 1, gamma = 2, out_step = 0.5, beta = 1, mean = 2 and offset = 10: a = 4 and b =
        // 2 - 8 + 10 = 4, so code 2 gives 12 and code 3 gives 16.
        bb = p.beta * inv_s - a * mean + off;
      }
      put_params(params, b, c, a, bb);
      // Method A logs every 32nd channel; method B logs no results.
      if (method == 0 && debug && c % 32 == 0)
        zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:640:output [%d,%d]: a = %a b = %a\n", kLogFile, static_cast<int>(b),
                     static_cast<int>(c), static_cast<double>(a), static_cast<double>(bb));
    }
  return 0;
}
template <class TP, class TM, class TF, class TI>
[[gnu::used]] GraphStatus instnorm_param_reduce(TP& params, TM const& moments, TP const& gamma, TP const& beta,
                                                PlainFloatTensor const& epsilon, TF const& out_step,
                                                TI const& out_offset, TF const& in_step,
                                                TensorSclrDT<DType::Int32> const& N,
                                                TensorSclrDT<DType::Int32> const& flag) {
  return instnorm_param_reduce_v<trisk::value_tensor_t<TP>, trisk::value_tensor_t<TM>, trisk::value_tensor_t<TF>,
                                 trisk::value_tensor_t<TI>>(params, moments, gamma, beta, epsilon, out_step, out_offset,
                                                            in_step, N, flag);
}

namespace {

// out = code(a, b, q) over the input's elements, a and b of (batch, channel).
template <class E, class Code>
GraphStatus apply_params(Tensor& out, Tensor const& in, Tensor const& params, Code code) {
  // All three tensors are checked before the first write. E must be the stored code type of both
  // input and output, because the element addresses are cast to it unchecked.
  const dims4 d = dims_of(in);
  if (!input_there(in) || !holds_rows(params, d[0], 1, 2, d[3], "the parameters")) return 255;
  if (!output_covers(out, d)) return 255;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned c = 0; c < d[3]; ++c) {
      // The parameters are fetched once per batch entry and channel, which is why the position
      // loops are the inner ones.
      const float a = *static_cast<float const*>(element_at(params, b, 0, 0, c, nullptr));
      const float bb = *static_cast<float const*>(element_at(params, b, 0, 1, c, nullptr));
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w) {
          const E q = *static_cast<E const*>(element_at(in, b, h, w, c, nullptr));
          *static_cast<E*>(element_at(out, b, h, w, c, nullptr)) = code(a, bb, q);
        }
    }
  return 0;
}

// t saturated to 0..top; NaN gives 0.
template <class E>
E saturate(double t, double top) {
  // The limits are tested before the cast because converting a NaN or an out-of-range double to an
  // integer type is undefined. The cast itself truncates, so callers round t first.
  return !(t > 0.0) ? E{0} : t >= top ? static_cast<E>(top) : static_cast<E>(t);
}

}  // namespace

template <class TC, class TP>
GraphStatus instnorm_apply_v(TC& out, TC const& in, TP const& params) {
  warn_reference(660);
  using E = typename TC::element_type;
  constexpr double top = sizeof(E) == 1 ? 255.0 : 65535.0;
  return apply_params<E>(out, in, params, [](float a, float b, E q) {
    // A 24-bit factor times a code of up to 16 bits is exact in double, and the sum is then
    // rounded to float. nearbyint follows the current rounding mode, by default ties to even, so
    // 2.5 gives 2.
    const float t = static_cast<float>(static_cast<double>(a) * q + static_cast<double>(b));
    return saturate<E>(std::nearbyint(t), top);
  });
}
template <class TC, class TP>
[[gnu::used]] GraphStatus instnorm_apply(TC& out, TC const& in, TP const& params) {
  return instnorm_apply_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TP>>(out, in, params);
}

template <class TC, class TP>
GraphStatus instnorm_q8_apply_v(TC& out, TC const& in, TP const& params) {
  return apply_params<uint8_t>(out, in, params, [](float a, float b, uint8_t q) {
    // The half is added to b before the product, not to the finished sum; the order decides how
    // the result rounds near a tie.
    const float bh = b + 0.5f;
    const float t = a * static_cast<float>(q) + bh;
    // The value passes through round_to_half before truncation, a step the 16-bit form does not
    // have, so the two bodies are not interchangeable.
    return saturate<uint8_t>(std::trunc(round_to_half(t)), 255.0);
  });
}
template <class TC, class TP>
[[gnu::used]] GraphStatus instnorm_q8_apply(TC& out, TC const& in, TP const& params) {
  return instnorm_q8_apply_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TP>>(out, in, params);
}

template <class TC, class TP>
GraphStatus instnorm_q16_apply_v(TC& out, TC const& in, TP const& params) {
  return apply_params<uint16_t>(out, in, params, [](float a, float b, uint16_t q) {
    // Adding a half and truncating rounds ties upward: a = 0.5, b = 0, q = 5 gives 2.5 + 0.5 = 3,
    // where the reference form gives 2. Results below 0 are brought to 0 by saturate.
    const float bh = b + 0.5f;
    const float t = a * static_cast<float>(q) + bh;
    return saturate<uint16_t>(std::trunc(t), 65535.0);
  });
}
template <class TC, class TP>
[[gnu::used]] GraphStatus instnorm_q16_apply(TC& out, TC const& in, TP const& params) {
  return instnorm_q16_apply_v<trisk::value_tensor_t<TC>, trisk::value_tensor_t<TP>>(out, in, params);
}

template <class TM>
GraphStatus GroupNorm_group_collect_v(TM& out, TM const& in, TensorSclrDT<DType::Int32> const& num_groups,
                                    TensorSclrDT<DType::Int32> const& group_size) {
  // Through float to unsigned by truncation, as the vector code converts them.
  auto to_u = [](int32_t v) {
    // Zero and negative values become 0, which leads to the early return below with nothing
    // written.
    const float f = static_cast<float>(v);
    return !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  };
  const uint32_t G = to_u(num_groups.value()), K = to_u(group_size.value());
  const dims4 d = dims_of(out);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:103:GroupNorm_group_collect_internal, out dims: %zu,%zu,%zu,%zu\n", kLogFile,
                 size_t{d[0]}, size_t{d[1]}, size_t{d[2]}, size_t{d[3]});
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:104:GroupNorm_group_collect_internal, num_groups: %u\n", kLogFile, G);
  }
  // The product is taken in 64 bits, so large inputs cannot wrap to a small count and slip past
  // the channel check.
  const uint64_t channels = uint64_t{G} * K;
  if (channels == 0) return 0;
  const dims4 di = dims_of(in);
  if (channels > di[3] || channels > d[3]) {
    OPLOG_ERROR("%u groups of %u channels pass the moments' %u channels", G, K, std::min(di[3], d[3]));
    return 255;
  }
  // The count is now bounded by a 32-bit extent, so neither this cast nor the index gi * K + k can
  // overflow.
  const unsigned B = di[0], C = static_cast<unsigned>(channels);
  if (!holds_rows(in, B, 1, 4, C, "the input moments") || !holds_rows(out, B, 1, 4, C, "the output moments"))
    return 255;
  const Moments m{&in};
  for (unsigned b = 0; b < B; ++b)
    for (uint32_t gi = 0; gi < G; ++gi) {
      // Group gi owns the K consecutive channels from gi * K: with two groups of three, channels 0
      // to 2 and 3 to 5. Their totals restart with each group.
      uint64_t S = 0, Q = 0;
      for (uint32_t k = 0; k < K; ++k) {
        S += m.sum(b, 0, gi * K + k);
        Q += m.squares(b, 0, gi * K + k);
      }
      // Every channel of the group receives the same totals, so ReduceParams gives them one mean
      // and variance while gamma and beta stay per channel; N must then count the positions of all
      // K channels. Writing starts after the whole group is read, so input and output may be one
      // tensor. Channels past G · K are not written.
      for (uint32_t k = 0; k < K; ++k) put_moments(out, b, gi * K + k, S, Q);
    }
  return 0;
}
template <class TM>
[[gnu::used]] GraphStatus GroupNorm_group_collect(TM& out, TM const& in, TensorSclrDT<DType::Int32> const& num_groups,
                                                  TensorSclrDT<DType::Int32> const& group_size) {
  return GroupNorm_group_collect_v<trisk::value_tensor_t<TM>>(out, in, num_groups, group_size);
}

using ScF = TensorSclrDT<DType::Float32>;
using ScI = TensorSclrDT<DType::Int32>;
using PF = PlainFloatTensor;
using PFT = PlainFloatTensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

template GraphStatus instancenorm_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&, PF const&);
template GraphStatus instnorm_ref_tile_reduce(I32&, QuantUint8Tensor const&);
template GraphStatus instnorm_ref_tile_reduce(I32&, QuantUint16Tensor const&);
template GraphStatus instnorm_q8_tile_reduce(I32&, QUint8CroutonTensor const&);
template GraphStatus instnorm_q16_tile_reduce(I32&, QUint16CroutonTensor const&);
template GraphStatus instnorm_partial_sum(I32&, I32 const&, Vector<I32 const*> const&);
// The steps and the output offset come either as scalar tensors, here, or as flat tensors, in the
// next form; first_real reads both.
template GraphStatus instnorm_param_reduce(PF&, I32 const&, PF const&, PF const&, PF const&, ScF const&, ScI const&,
                                           ScF const&, ScI const&, ScI const&);
template GraphStatus instnorm_param_reduce(PF&, I32 const&, PF const&, PF const&, PF const&, PF const&, I32 const&,
                                           PF const&, ScI const&, ScI const&);
template GraphStatus instnorm_apply(QuantUint8Tensor&, QuantUint8Tensor const&, PF const&);
template GraphStatus instnorm_apply(QuantUint16Tensor&, QuantUint16Tensor const&, PF const&);
template GraphStatus instnorm_q8_apply(QUint8CroutonTensor&, QUint8CroutonTensor const&, PF const&);
template GraphStatus instnorm_q16_apply(QUint16CroutonTensor&, QUint16CroutonTensor const&, PF const&);
template GraphStatus GroupNorm_group_collect(I32&, I32 const&, ScI const&, ScI const&);

// Several bodies share one operation name and differ in their tensor types. The .tcm names are
// those whose moments or parameters are in TCM tensors; the crouton inputs in TCM also appear
// under the plain names with moments or parameters outside it. A new combination of types needs
// its own entry here.
ZP_REGISTER_OPS(
    trisk::op<"q::InstanceNorm", &instancenorm_impl<Tensor, Tensor, Tensor>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_ref_tile_reduce<QuantUint8Tensor, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_ref_tile_reduce<QuantUint8Tensor_TCM, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_ref_tile_reduce<QuantUint16Tensor, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_ref_tile_reduce<QuantUint16Tensor_TCM, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_q16_tile_reduce<QUint16CroutonTensor, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_q16_tile_reduce<QUint16CroutonTensor_TCM, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_q8_tile_reduce<QUint8CroutonTensor, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile", &instnorm_q8_tile_reduce<QUint8CroutonTensor_TCM, I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile.tcm", &instnorm_q16_tile_reduce<QUint16CroutonTensor_TCM, I32T>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_Tile.tcm", &instnorm_q8_tile_reduce<QUint8CroutonTensor_TCM, I32T>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_TileReduce", &instnorm_partial_sum<I32>>,
    trisk::op<"q::InstanceNorm.SumAndSquares_TileReduce.tcm", &instnorm_partial_sum<I32T>>,
    trisk::op<"q::InstanceNorm.ReduceParams", &instnorm_param_reduce<PF, I32, ScF, ScI>>,
    trisk::op<"q::InstanceNorm.ReduceParams", &instnorm_param_reduce<PF, I32, PF, I32>>,
    trisk::op<"q::InstanceNorm.ReduceParams.tcm", &instnorm_param_reduce<PFT, I32T, ScF, ScI>>,
    trisk::op<"q::InstanceNorm.ReduceParams.tcm", &instnorm_param_reduce<PFT, I32T, PF, I32>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_apply<QuantUint8Tensor, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_apply<QuantUint8Tensor_TCM, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_apply<QuantUint16Tensor, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_apply<QuantUint16Tensor_TCM, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_q16_apply<QUint16CroutonTensor_TCM, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_q16_apply<QUint16CroutonTensor, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_q8_apply<QUint8CroutonTensor_TCM, PF>>,
    trisk::op<"q::InstanceNorm.Apply", &instnorm_q8_apply<QUint8CroutonTensor, PF>>,
    trisk::op<"q::InstanceNorm.Apply.tcm", &instnorm_q16_apply<QUint16CroutonTensor_TCM, PFT>>,
    trisk::op<"q::InstanceNorm.Apply.tcm", &instnorm_q8_apply<QUint8CroutonTensor_TCM, PFT>>,
    trisk::op<"q::GroupNorm_group_collect", &GroupNorm_group_collect<I32>>,
    trisk::op<"q::GroupNorm_group_collect.tcm", &GroupNorm_group_collect<I32T>>);
