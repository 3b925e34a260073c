// The older split layer normalization that prepared graphs may still use:
// float statistics (qf32 words for 8-bit tensors, floats for 16-bit ones),
// gamma and beta prepared as qf32 words, and a float normalize rounded once
// at the end. The moments come from the fixed-point pipelines' moments ops.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/normalization_kernels.h"
#include "ops/norm/layernorm.h"
#include "ops/common/norm_rsqrt.h"

namespace {

// Turns per-token integer moments into a mean and a reciprocal deviation, then applies them with
// prepared gamma and beta to quantized croutons. The adjust ops divide gamma and beta by the
// output step first, so the normalizes produce output codes directly. Values ops write row 0
// (mean) and row 1 (reciprocal deviation), either in 32-word slots per token for the plain
// normalizes or one word per token for the reshaped ones. The encoding has to match as well: qf32
// words for 8-bit tensors, raw float bits for 16-bit ones. Operands that are too small give status
// 255 before any output is written.
constexpr char kLogFile[] = "layernorm_compat";
using namespace trisk::ops_int;
using ScF = TensorSclrDT<DType::Float32>;
using ScI = TensorSclrDT<DType::Int32>;

// Rounds up: ceil_div(33, 32) is 64 / 32 = 2, and 0 stays 0. b must not be 0, and a must not
// exceed 2^32 - b or the sum wraps.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Logs the shortfall itself, so callers just turn false into their own failure result.
template <class E, class T>
bool rows_hold(FlatRows<E, T> const& r, unsigned rows, uint64_t span, char const* what) {
  if (r.holds(rows, span)) return true;
  OPLOG_ERROR("%s of last extent %u and %u elements cannot hold %u rows of %llu", what, r.R,
              static_cast<unsigned>(r.storage), rows, static_cast<unsigned long long>(span));
  return false;
}

// Collects the moments from the first input and the further ones into ms, which then knows the
// token count. nrows is 2 when the sum of squares is one word and 3 when it takes two. On failure
// ms.bad names the input at fault.
template <class TM>
bool gather(MomentSet<TM>& ms, TM const& first, Vector<TM const*> const& more, unsigned nrows) {
  const auto r = ms.gather(first, more, nrows);
  if (r == MomentSet<TM>::kOk) return true;
  OPLOG_ERROR("normalization values: moments input %u is missing or holds too few elements for %u rows of %u tokens",
              ms.bad, nrows, ms.tokens);
  return false;
}

// element_at fills r together with the pointer, so the value has to be read through that same r.
// Callers first check that the tensor holds an element.
float first_real(Tensor const& t) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

// x as a float of its 24 most significant bits, the rest truncated.
float keep24(uint32_t x) {
  // Values below 2^24 convert exactly, so they skip the masking.
  if (x < (1u << 24)) return static_cast<float>(x);
  // Counts the bits beyond the top 24. For x = 16777219 there are 7 leading zeros, so drop is 1
  // and the result is 16777218; a plain conversion would round to 16777220.
  const int drop = 8 - std::countl_zero(x);
  return static_cast<float>(x & ~((1u << drop) - 1u));
}

// The double-precision statistics of a 16-bit token.
void ref_stats(uint32_t S, uint64_t Q, int32_t N, float eps_q, float& mean, float& r) {
  const double m = static_cast<double>(S) / static_cast<double>(N);
  const double e2 = static_cast<double>(Q) / static_cast<double>(N);
  // Mean of squares minus squared mean, in squared code units. Codes 1 and 3 give S = 4, Q = 10, N
  // = 2, so m = 2, e2 = 5 and var = 1.
  const double var = e2 - m * m;
  mean = static_cast<float>(m);
  // A token without spread gets 0 rather than 1 / sqrt(eps_q), so the normalize yields plain beta
  // for it. The test looks at var before epsilon is added.
  r = var > 0 ? static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps_q))) : 0.0f;
}

// Two rows are needed, the mean and the reciprocal deviation, each of span words.
template <class TO>
bool out_holds(FlatRows<int32_t, TO> const& o, uint64_t span) {
  return rows_hold(o, 2, span, "normalization values");
}

// Moves the bit pattern, not the value: the int32 output tensor carries floats, and word_float
// reads them back the same way.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float word_float(int32_t w) { return std::bit_cast<float>(w); }

}  // namespace

GraphStatus layernorm_2d_adjust_gamma(Int32Tensor& out, PlainFloatTensor const& gamma, ScF const& s_out) {
  // Gamma is scaled to output steps here, so the normalize needs no division: gamma 0.5 with step
  // 0.25 becomes 2. The step must not be 0.
  const float k = 1.0f / s_out.value();
  // A tensor without data counts as empty, and the op then succeeds without writing. The
  // const_cast serves only to call raw_data; gamma is read, not changed.
  const unsigned n = const_cast<PlainFloatTensor&>(gamma).raw_data() == nullptr ? 0 : gamma.total_storage_elements();
  const FlatRows<int32_t, Int32Tensor> o(out);
  if (!rows_hold(o, 1, n, "prepared gamma")) return 255;
  auto const* g = static_cast<float const*>(const_cast<PlainFloatTensor&>(gamma).raw_data());
  // Words follow gamma's storage order, one per element. Output words past n keep their old
  // content.
  for (unsigned i = 0; i < n; ++i) o.base[i] = static_cast<int32_t>(qf32_encode(g[i] * k));
  return 0;
}

GraphStatus layernorm_2d_adjust_beta(Int32Tensor& out, PlainFloatTensor const& beta, ScI const& offset_out,
                                     ScF const& s_out) {
  // Beta is divided by the output step like gamma, but it also takes the output offset below,
  // because it is the term added last in the normalize.
  const float k = 1.0f / s_out.value();
  const float off = static_cast<float>(offset_out.value());
  const unsigned n = const_cast<PlainFloatTensor&>(beta).raw_data() == nullptr ? 0 : beta.total_storage_elements();
  const FlatRows<int32_t, Int32Tensor> o(out);
  if (!rows_hold(o, 1, n, "prepared beta")) return 255;
  auto const* b = static_cast<float const*>(const_cast<PlainFloatTensor&>(beta).raw_data());
  // The offset is added after scaling, since it is already in output codes: beta 1.5, step 0.5 and
  // offset 128 give 131. Fractions are kept, so rounding to a code happens once, when the
  // normalize stores.
  for (unsigned i = 0; i < n; ++i) o.base[i] = static_cast<int32_t>(qf32_encode(b[i] * k + off));
  return 0;
}

namespace {

// The 8-bit float values: mean and rsqrt(var + eps_q) as qf32 words, in slots
// of 32 or one word per token.
template <class TO>
GraphStatus normvals_qf32(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in, TO const& moments,
                          Vector<TO const*> const& more, bool slots) {
  // Checked before first_real reads the element.
  if (!holds_depth(epsilon, 1)) {
    OPLOG_ERROR("normalization values: epsilon has no element");
    return 255;
  }
  MomentSet<TO> ms;
  if (!gather(ms, moments, more, 2)) return 255;
  // Without tokens there is nothing to write, so the output's size is not examined either.
  if (ms.tokens == 0) return 0;
  const uint32_t per = slots ? 32 : 1;
  const FlatRows<int32_t, TO> o(out);
  if (!out_holds(o, uint64_t{per} * ms.tokens)) return 255;
  const float inv_n = 1.0f / static_cast<float>(N.value());
  // The moments are of raw codes, so epsilon has to be divided by the squared input step to match
  // them: epsilon 0.25 with step 0.5 becomes 1.
  const float eps_q = first_real(epsilon) / (s_in.value() * s_in.value());
  for (uint32_t t = 0; t < ms.tokens; ++t) {
    // Both sums are cut to 24 bits by truncation before any arithmetic, so large sums lean down
    // instead of rounding to nearest.
    const float S = keep24(ms.sum32(0, t)), Q = keep24(ms.sum32(1, t));
    const float mean = S * inv_n;
    // Equals Q / N - mean^2 with the division done last. S = 4, Q = 10, N = 2 give (10 - 2 * 4) *
    // 0.5 = 1. The max is needed because truncated sums and rounding can push the difference below
    // 0.
    const float var = std::max(Q - mean * S, 0.0f) * inv_n;
    const float v = var + eps_q;
    // An estimate refined by two cubic steps against the same v. Unlike the 16-bit path, zero
    // variance has no special case here, so epsilon alone then sets the result.
    float y = rsqrt_estimate(v);
    y = rsqrt_step_cubic(v, y);
    y = rsqrt_step_cubic(v, y);
    const uint32_t wm = qf32_encode(mean), wr = qf32_encode(y);
    // With slots, all 32 words of a token repeat one value, so a reader may pick any word in the
    // slot. Token 2 fills words 64 to 95; without slots it fills word 2.
    for (uint32_t k = 0; k < per; ++k) {
      o.row(0)[per * t + k] = static_cast<int32_t>(wm);
      o.row(1)[per * t + k] = static_cast<int32_t>(wr);
    }
  }
  return 0;
}

// The 16-bit float values: double precision, or the vector method below 65536
// channels.
template <class TO>
GraphStatus normvals_f32(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in, TO const& moments,
                         Vector<TO const*> const& more, bool slots, bool vector_method) {
  if (!holds_depth(epsilon, 1)) {
    OPLOG_ERROR("normalization values: epsilon has no element");
    return 255;
  }
  MomentSet<TO> ms;
  // Three rows here, because the sum of squares of 16-bit codes needs 64 bits and is read from
  // rows 1 and 2.
  if (!gather(ms, moments, more, 3)) return 255;
  if (ms.tokens == 0) return 0;
  const uint32_t per = slots ? 32 : 1;
  const FlatRows<int32_t, TO> o(out);
  if (!out_holds(o, uint64_t{per} * ms.tokens)) return 255;
  const int32_t n = N.value();
  const float inv_n = 1.0f / static_cast<float>(n);
  const float eps_q = first_real(epsilon) / (s_in.value() * s_in.value());
  float f[4];
  // Four weights for the 16-bit pieces of D below. D is N^2 times the variance, so the weights
  // have to contain the division by N^2.
  piece_factors(inv_n, f);
  for (uint32_t t = 0; t < ms.tokens; ++t) {
    const uint32_t S = ms.sum32(0, t);
    const uint64_t Q = ms.sum64(1, 2, t);
    float mean, r;
    if (!vector_method || n > 65535) {
      // The vector method's N Q needs N below 65536: the double method above.
      ref_stats(S, Q, n, eps_q, mean, r);
    } else {
      const uint32_t un = static_cast<uint32_t>(n);
      // N Q built from two products. Below 65536 channels Q stays under 2^48, since each square is
      // under 2^32, so its upper half fits the 16-bit mask and that half times N fits 32 bits.
      const uint64_t nq = uint64_t{static_cast<uint32_t>(Q)} * un +
                          (uint64_t{static_cast<uint32_t>((static_cast<uint32_t>(Q >> 32) & 0xFFFFu) * un)} << 32);
      // N Q - S^2 is exact in integers and not negative for sums over N codes. Codes 1 and 3 give
      // 2 * 10 - 16 = 4, which over N^2 = 4 is a variance of 1.
      const uint64_t D = nq - uint64_t{S} * S;
      // Each 16-bit piece converts to float exactly. The pieces are added from low to high;
      // another order can round differently in the last bits.
      float var = static_cast<float>(D & 0xFFFF) * f[0];
      var = var + static_cast<float>((D >> 16) & 0xFFFF) * f[1];
      var = var + static_cast<float>((D >> 32) & 0xFFFF) * f[2];
      var = var + static_cast<float>(D >> 48) * f[3];
      // D is exact, so 0 means that all codes of the token are equal. The result is then 0, as in
      // ref_stats.
      r = D == 0 ? 0.0f : rsqrt_refined(var + eps_q, 2);
      // S is split into halves because a 32-bit sum need not fit a float's 24-bit significand,
      // whereas each half does.
      mean = static_cast<float>(S & 0xFFFFu) * inv_n + static_cast<float>(S >> 16) * (0x1p16f * inv_n);
    }
    for (uint32_t k = 0; k < per; ++k) {
      o.row(0)[per * t + k] = static_cast<int32_t>(fbits(mean));
      o.row(1)[per * t + k] = static_cast<int32_t>(fbits(r));
    }
  }
  return 0;
}

}  // namespace

// Slot layout, as read by the plain 8-bit normalize. The second scale is not used: the values are
// in input code units, so s_in is enough.
template <class TO>
GraphStatus layernorm_2d_quant_va_normvals(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in, ScF const&,
                                           TO const& moments, Vector<TO const*> const& more) {
  return normvals_qf32(out, epsilon, N, s_in, moments, more, true);
}
// One word per token, the layout that the reshaped 8-bit normalize indexes.
template <class TO>
GraphStatus layernorm_2d_quant_va_normvals_reshaped(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in,
                                                    ScF const&, TO const& moments, Vector<TO const*> const& more) {
  return normvals_qf32(out, epsilon, N, s_in, moments, more, false);
}
// Slot layout with double-precision statistics for every channel count.
template <class TO>
GraphStatus layernorm_q16_2d_va_normvals_ref(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in, ScF const&,
                                             TO const& moments, Vector<TO const*> const& more) {
  return normvals_f32(out, epsilon, N, s_in, moments, more, true, false);
}
// One word per token, also in double precision.
template <class TO>
GraphStatus layernorm_q16_2d_va_normvals_reshaped_ref(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in,
                                                      ScF const&, TO const& moments, Vector<TO const*> const& more) {
  return normvals_f32(out, epsilon, N, s_in, moments, more, false, false);
}
// One word per token with the integer and float method, which switches to double precision from
// 65536 channels on.
template <class TO>
GraphStatus layernorm_q16_2d_va_normvals_reshaped_sarn(TO& out, Tensor const& epsilon, ScI const& N, ScF const& s_in,
                                                       ScF const&, TO const& moments, Vector<TO const*> const& more) {
  return normvals_f32(out, epsilon, N, s_in, moments, more, false, true);
}

namespace {

// Prepared gamma and beta decoded, one float per channel of whole chunks; the
// lanes past the tensors' words count as 0.
template <class TI>
std::vector<float> decoded(TI const& t, uint32_t n) {
  const FlatRows<int32_t, TI> r(t);
  std::vector<float> v(n, 0.0f);
  // Bounded by the tensor's storage as well as by n, so a short tensor is not overread. With D =
  // 40 the caller asks for 64 floats, and a 40-word tensor leaves the last 24 at 0.
  for (uint32_t i = 0; i < n && i < r.storage; ++i) v[i] = qf32_decode(static_cast<uint32_t>(r.base[i]));
  return v;
}

// Operand views and the per-column arithmetic shared by the float normalizes. An object lives for
// one call and refers to the caller's tensors.
template <class TC, class TI>
struct FloatNormalize {
  FlatRows<int32_t, TI> nv;
  CroutonAt<TC> in, out;
  // Order matters: members initialize as declared, so D must stand before chunks, and chunks
  // before gamma and beta, whose lengths use it.
  unsigned H, W, D, chunks;
  // Filled in the constructor, hence before check() has run, which works because decoded() limits
  // itself to the words present.
  std::vector<float> gamma, beta;
  FloatNormalize(TC& o, TC const& i, TI const& n, TI const& g, TI const& b)
      : nv(n), in(i), out(o), H(dims_of(i)[1]), W(dims_of(i)[2]), D(dims_of(i)[3]), chunks(ceil_div(D, 32)),
        gamma(decoded(g, 32 * chunks)), beta(decoded(b, 32 * chunks)) {}
  // Must pass before the callers index nv. nv_span is the words per row that the caller's layout
  // reaches, and rows is the number of token rows it writes. Gamma and beta need just D words, as
  // padding lanes are zero-filled.
  bool check(TC const& o, TI const& g, TI const& b, uint64_t nv_span, unsigned rows) const {
    if (!rows_hold(nv, 2, nv_span, "normalization values") ||
        !rows_hold(FlatRows<int32_t, TI>(g), 1, D, "prepared gamma") ||
        !rows_hold(FlatRows<int32_t, TI>(b), 1, D, "prepared beta"))
      return false;
    const dims4 od = dims_of(o);
    if (od[0] == 0 || od[1] < rows || od[2] < W || od[3] < D) {
      OPLOG_ERROR("output %ux%ux%ux%u cannot hold the input's %ux%ux%u tokens and channels", od[0], od[1], od[2],
                  od[3], rows, W, D);
      return false;
    }
    return true;
  }
  // t = (q - mean) (gamma' r) + beta' over the chunks of one column.
  template <class Store>
  void column(unsigned h, unsigned w, float mean, float r, Store&& store) const {
    for (unsigned j = 0; j < chunks; ++j)
      for (unsigned k = 0; k < 32; ++k) {
        const unsigned d = 32 * j + k;
        uint8_t const* src = in.at(h, w, d);
        uint8_t* dst = out.at(h, w, d);
        // Positions without storage on either side are skipped, for instance padding that a tensor
        // does not back.
        if (src == nullptr || dst == nullptr) continue;
        float q;
        if constexpr (CroutonAt<TC>::es == 1) {
          q = static_cast<float>(*src);
        } else {
          uint16_t v;
          // Copied bytewise because src is a byte pointer; the two bytes are then used as one
          // 16-bit code.
          std::memcpy(&v, src, 2);
          q = static_cast<float>(v);
        }
        // gamma' times r is formed first, and regrouping would change the rounding. With q = 130,
        // mean = 128, gamma' = 20, r = 0.5 and beta' = 128 the result is 2 * 10 + 128 = 148.
        store(dst, (q - mean) * (gamma[d] * r) + beta[d]);
      }
  }
};

void store8(uint8_t* dst, float t) {
  // Rounds through qf32, ties upward, so 2.5 gives 3 and -2.5 gives -2. Results outside the code
  // range end at 0 or 255.
  const int64_t v = qf32_round_half_up(qf32_encode(t));
  *dst = static_cast<uint8_t>(std::clamp<int64_t>(std::clamp<int64_t>(v, -32768, 32767), 0, 255));
}
// Rounds the float directly, without the qf32 step of store8, and limits the result to 0..65535.
void store16(uint8_t* dst, float t) {
  const auto v = static_cast<uint16_t>(std::clamp<int64_t>(float_round_half_up(t), 0, 65535));
  std::memcpy(dst, &v, 2);
}

float nv_qf32(int32_t w) { return qf32_decode(static_cast<uint32_t>(w)); }

}  // namespace

template <class TC, class TI>
GraphStatus layernorm_2d_qu8_normalize(TC& out, TC const& in, TI const& normvals, TI const& gamma, TI const& beta) {
  const FloatNormalize<TC, TI> a(out, in, normvals, gamma, beta);
  // Columns are handled in whole groups of four: W = 5 makes 2 groups, and columns 0 to 7 are
  // computed.
  const unsigned groups = ceil_div(a.W, 4);
  if (groups == 0 || a.chunks == 0) return 0;
  if (!a.check(out, gamma, beta, 128ull * groups, 1)) return 255;
  for (unsigned w = 0; w < 4 * groups; ++w) {
    // Each column has its own 32-word slot and reads at 8 times its place in the group. Column 5
    // reads word 160 + 8 = 168.
    const uint32_t at = 32 * w + 8 * (w % 4);
    a.column(0, w, nv_qf32(a.nv.row(0)[at]), nv_qf32(a.nv.row(1)[at]), store8);
  }
  return 0;
}

template <class TC, class TI>
GraphStatus layernorm_2d_qu8_normalize_reshaped(TC& out, TC const& in, TI const& normvals, TI const& gamma,
                                                TI const& beta) {
  const FloatNormalize<TC, TI> a(out, in, normvals, gamma, beta);
  if (a.W == 0 || a.chunks == 0) return 0;
  // v counts half rows of four columns in the first block row, at most 8 rows. When W is at most
  // 4, the right halves hold no tokens, and step 2 passes over them.
  const unsigned blocks = ceil_div(a.W, 8), V = std::min(2 * a.H, 16u), step = a.W > 4 ? 1 : 2;
  if (V == 0) return 0;
  if (!a.check(out, gamma, beta, 64ull * blocks, V / 2)) return 255;
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned v = 0; v < V; v += step)
      for (unsigned c = 0; c < 4; ++c) {
        // Tokens run row by row, 64 per 8-column block. b = 1, v = 3, c = 2 is row 1, column 14,
        // and reads word 64 + 12 + 2 = 78.
        const uint32_t at = 64 * b + 4 * v + c;
        a.column(v / 2, 8 * b + 4 * (v % 2) + c, nv_qf32(a.nv.row(0)[at]), nv_qf32(a.nv.row(1)[at]), store8);
      }
  return 0;
}

template <class TC, class TI>
GraphStatus layernorm_q16_2d_normalize(TC& out, TC const& in, TI const& normvals, TI const& gamma, TI const& beta) {
  const FloatNormalize<TC, TI> a(out, in, normvals, gamma, beta);
  // Columns come in pairs here: W = 3 makes 2 pairs, columns 0 to 3, and each pair covers two
  // 32-word slots. The first word of a slot is the one read.
  const unsigned pairs = ceil_div(a.W, 2);
  if (pairs == 0 || a.chunks == 0) return 0;
  if (!a.check(out, gamma, beta, 64ull * pairs, 1)) return 255;
  for (unsigned w = 0; w < 2 * pairs; ++w)
    a.column(0, w, word_float(a.nv.row(0)[32 * w]), word_float(a.nv.row(1)[32 * w]), store16);
  return 0;
}

namespace {

// The control vector of the kernel's broadcasts: byte i is 0 below 4, else the
// largest power of two not above i.
SarnVector broadcast_control() {
  SarnVector v{};
  // Byte 5 becomes 4 and byte 100 becomes 64. The loop starts at 4 because the initializer has
  // already zeroed the first four.
  for (unsigned i = 4; i < 128; ++i) v.bytes[i] = static_cast<uint8_t>(std::bit_floor(i));
  return v;
}

}  // namespace

template <class TC, class TI>
GraphStatus layernorm_q16_2d_normalize_reshaped(TC& out, TC const& in, TI const& normvals, TI const& gamma,
                                                TI const& beta) {
  const FloatNormalize<TC, TI> a(out, in, normvals, gamma, beta);
  if (a.W == 0 || a.chunks == 0) return 0;
  // Blocks are 4 columns wide, and each of their rows is two vectors of two columns. With W at
  // most 2 the second vector is left out by step 2.
  const unsigned blocks = ceil_div(a.W, 4), V = std::min(2 * a.H, 16u), step = a.W > 2 ? 1 : 2;
  const unsigned rows = V / 2;
  if (V == 0) return 0;
  // Each block has 32 tokens, 8 rows of 4 columns, one word each.
  if (!a.check(out, gamma, beta, 32ull * blocks, rows)) return 255;
  const CroutonGrid<TC> gi(in), go(out);
  // The kernel works on whole blocks through the block tables, so both tensors have to begin at a
  // block origin. Otherwise the scalar column() loop does the work.
  const bool kernel = gi.starts_at_block_origin() && go.starts_at_block_origin();
  // Built on the first call and shared by later ones; it is not modified.
  static const SarnVector control = broadcast_control();
  // 2048 bytes is one block of 8 rows, 4 columns, 32 channels and 2 bytes per code. Nothing is
  // allocated for the scalar path.
  std::vector<uint8_t> scratch(kernel ? size_t{2048} * a.chunks : 0);
  std::vector<uint8_t*> scratch_blocks(a.chunks);
  for (unsigned j = 0; j < a.chunks && kernel; ++j) scratch_blocks[j] = scratch.data() + 2048 * j;
  for (unsigned k = 0; k < blocks; ++k) {
    auto tok = [&](unsigned row, unsigned i) { return word_float(a.nv.row(row)[32 * k + i]); };
    if (!kernel) {
      // Odd v covers columns 2 and 3 of the block. For v = 3 that is row 1, and the tokens are
      // words 6 and 7 of the block.
      for (unsigned v = 0; v < V; v += step)
        for (unsigned c = 2 * (v % 2); c < 2 * (v % 2) + 2; ++c)
          a.column(v / 2, 4 * k + c, tok(0, 4 * (v / 2) + c), tok(1, 4 * (v / 2) + c), store16);
      continue;
    }
    // The kernel applies one mean and deviation per vector (two columns): one
    // call with the even columns' tokens into the output, one with the odd
    // columns' into scratch, whose odd columns are then copied over.
    auto* const* out_blocks = reinterpret_cast<uint8_t* const*>(go.entry(0, 0, 4 * k, 0));
    // Points into the block table at column block k, from where the kernel and the copy below step
    // through the depth chunks.
    auto const* const* in_blocks = reinterpret_cast<uint8_t const* const*>(gi.entry(0, 0, 4 * k, 0));
    for (unsigned parity = 0; parity < 2; ++parity) {
      // Cleared for each pass, so entries that the loop does not set stay 0.
      float mean[32] = {}, rstd[32] = {};
      for (unsigned r = 0; r < rows; ++r) {
        // Where the kernel expects the pair of values of row r. Row 3 uses entries 6 and 7 with
        // step 1, and 12 and 13 with step 2.
        const unsigned at = step == 1 ? 2 * r : 4 * r;
        // The pair belongs to columns parity and 2 + parity, so pass 0 serves columns 0 and 2, and
        // pass 1 serves 1 and 3.
        mean[at] = tok(0, 4 * r + parity);
        rstd[at] = tok(1, 4 * r + parity);
        mean[at + 1] = tok(0, 4 * r + 2 + parity);
        rstd[at + 1] = tok(1, 4 * r + 2 + parity);
      }
      layernorm2d_normalize_h_crouton(parity == 0 ? out_blocks : scratch_blocks.data(), in_blocks, mean, rstd,
                                      a.gamma.data(), a.beta.data(), &control, static_cast<int32_t>(a.D),
                                      static_cast<int32_t>(V), static_cast<int32_t>(step));
    }
    // Has to follow both passes: the even pass also writes the odd columns, with their neighbour's
    // statistics, and this replaces them.
    for (unsigned j = 0; j < a.chunks; ++j)
      for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 1; c < (step == 1 ? 4u : 2u); c += 2)
          for (unsigned ch = 0; ch < 32; ++ch) {
            // With step 2 just column 1 is copied, since the kernel was not run on columns 2 and
            // 3. Element size 2 makes the offset count bytes of 16-bit codes.
            const unsigned off = sarn::crouton_byte_offset(2, r, c, ch);
            std::memcpy(out_blocks[j] + off, scratch_blocks[j] + off, 2);
          }
  }
  return 0;
}

// Explicit instantiations for the plain tensor types, so that code which sees just a declaration
// can link to them.
template GraphStatus layernorm_2d_quant_va_normvals(Int32Tensor&, Tensor const&, ScI const&, ScF const&, ScF const&,
                                                    Int32Tensor const&, Vector<Int32Tensor const*> const&);
template GraphStatus layernorm_q16_2d_va_normvals_reshaped_sarn(Int32Tensor&, Tensor const&, ScI const&, ScF const&,
                                                                ScF const&, Int32Tensor const&,
                                                                Vector<Int32Tensor const*> const&);
template GraphStatus layernorm_q16_2d_normalize(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus layernorm_q16_2d_normalize_reshaped(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                         Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);

// The reshaped 16-bit values op is registered twice for each memory kind: the double-precision
// version through op_as with a separate ref name, and the vector method through op. The slot form
// has the double-precision version alone.
ZP_REGISTER_OPS(
    trisk::op<"q::layernorm_2d_adjust_gamma", &layernorm_2d_adjust_gamma>,
    trisk::op<"q::layernorm_2d_adjust_beta", &layernorm_2d_adjust_beta>,
    trisk::op<"q::layernorm_2d_quant_va_normvals", &layernorm_2d_quant_va_normvals<Int32Tensor>>,
    trisk::op<"q::layernorm_2d_quant_va_normvals.tcm", &layernorm_2d_quant_va_normvals<Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_2d_quant_va_normvals_reshaped", &layernorm_2d_quant_va_normvals_reshaped<Int32Tensor>>,
    trisk::op<"q::layernorm_2d_quant_va_normvals_reshaped.tcm",
              &layernorm_2d_quant_va_normvals_reshaped<Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_q16_2d_va_normvals", &layernorm_q16_2d_va_normvals_ref<Int32Tensor>>,
    trisk::op<"q::layernorm_q16_2d_va_normvals.tcm", &layernorm_q16_2d_va_normvals_ref<Int32Tensor_TCM>>,
    trisk::op_as<"q::layernorm_q16_2d_va_normvals_reshaped", "layernorm_q16_2d_va_normvals_reshaped_ref",
                 &layernorm_q16_2d_va_normvals_reshaped_ref<Int32Tensor>>,
    trisk::op<"q::layernorm_q16_2d_va_normvals_reshaped", &layernorm_q16_2d_va_normvals_reshaped_sarn<Int32Tensor>>,
    trisk::op_as<"q::layernorm_q16_2d_va_normvals_reshaped.tcm", "layernorm_q16_2d_va_normvals_reshaped.tcm_ref",
                 &layernorm_q16_2d_va_normvals_reshaped_ref<Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_q16_2d_va_normvals_reshaped.tcm",
              &layernorm_q16_2d_va_normvals_reshaped_sarn<Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_2d_normalize", &layernorm_2d_qu8_normalize<QUint8CroutonTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_2d_normalize.tcm", &layernorm_2d_qu8_normalize<QUint8CroutonTensor_TCM, Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_2d_normalize_reshaped",
              &layernorm_2d_qu8_normalize_reshaped<QUint8CroutonTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_2d_normalize_reshaped.tcm",
              &layernorm_2d_qu8_normalize_reshaped<QUint8CroutonTensor_TCM, Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_q16_2d_normalize", &layernorm_q16_2d_normalize<QUint16CroutonTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_q16_2d_normalize.tcm",
              &layernorm_q16_2d_normalize<QUint16CroutonTensor_TCM, Int32Tensor_TCM>>,
    trisk::op<"q::layernorm_q16_2d_normalize_reshaped",
              &layernorm_q16_2d_normalize_reshaped<QUint16CroutonTensor, Int32Tensor>>,
    trisk::op<"q::layernorm_q16_2d_normalize_reshaped.tcm",
              &layernorm_q16_2d_normalize_reshaped<QUint16CroutonTensor_TCM, Int32Tensor_TCM>>);
