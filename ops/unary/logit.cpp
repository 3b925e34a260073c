// Log_16, Logit and Logit_qu16_opt: the references element by element
// through the value interfaces, the fixed-point bodies on 16-bit codes.
#include "ops/unary/logit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/multiplier_word.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/tile16_walk.h"

namespace {

// Two routes compute each function. The reference bodies check storage, then read and write real
// values one element at a time. The fixed-point bodies first turn scales and offsets into a
// parameter struct, then apply one pure element function to each 16-bit code, tile by tile for the
// logarithm and over the raw buffer for logit. The element functions split the argument, evaluate
// a polynomial segment by Horner steps in saturated 16-bit integers, and requantize with a packed
// multiplier word. The struct has to be built before the walk, since the element functions see no
// tensor.
constexpr char kLogFile[] = "logit";


// The Horner steps: p · u / 2^16 plus or minus c / 2, floored, saturated.
int64_t add(int64_t p, int64_t u, int64_t c) { return sarn::saturate<int16_t>((p * u + c * 32768) >> 16); }
int64_t sub(int64_t p, int64_t u, int64_t c) { return sarn::saturate<int16_t>((p * u - c * 32768) >> 16); }

// A multiplier word unpacked: the factor it stands for is m · 2^L / 2^(15 + R). Word 0x01024000
// gives m = 16384, L = 1, R = 2 and so the factor 0.25.
struct Word {
  int64_t m;
  int L, R;
};
Word word(uint32_t w) { return {w & 0xFFFF, static_cast<int>(w >> 24), static_cast<int>((w >> 16) & 0xFF)}; }

// v · 2^s exactly, saturated at ±2^62; floor(v / 2^-s) for s < 0.
int64_t shl(int64_t v, int s) {
  // Shifting by 64 or more is undefined, so the count is cut to 63, which already leaves just 0 or
  // -1.
  if (s <= 0) return s == 0 ? v : v >> std::min(-s, 63);
  constexpr int64_t kBig = int64_t{1} << 62;
  if (v == 0) return 0;
  // The bound is tested before multiplying, so the product cannot overflow: at s = 61 the limit is
  // 2, and v = 3 returns 2^62.
  if (s >= 62 || v >= (kBig >> s) || v <= -(kBig >> s)) return v > 0 ? kBig : -kBig;
  return v * (int64_t{1} << s);
}

// (v + z · 2^R + 2^(R − 1)) >> R, the offset added after the shift (the
// same value without a word for z · 2^R).
int64_t requantized(int64_t v, int32_t z_out, int R) {
  // R = 0 needs its own return because the rounding term would shift by -1. Otherwise halves go
  // up: v = 5, R = 1, z_out = 10 gives 10 + (6 >> 1) = 13.
  if (R == 0) return v + z_out;
  return int64_t{z_out} + (R > 62 ? (v < 0 ? -1 : 0) : (v + (int64_t{1} << (R - 1))) >> R);
}

// Rounded half up and truncated to an unsigned integer (0 below, 2^32 − 1 above).
int64_t round_u(double v) {
  // Written as a negated comparison so that a NaN also yields 0.
  if (!(v > -0.5)) return 0;
  return v + 0.5 >= 4294967295.0 ? 4294967295LL : static_cast<int64_t>(v + 0.5);
}

// One row per quarter of the 16-bit mantissa fraction, highest power first. The first column
// carries its own sign; the others are magnitudes whose signs come from the alternating add and
// sub calls in log_element, so neither can be reordered alone.
constexpr int64_t kLn[4][5] = {{-5209, 20701, 32674, 65535, 45425},
                               {-2353, 15522, 30820, 65224, 45405},
                               {-1199, 11112, 27621, 64179, 45275},
                               {-671, 8025, 24218, 62502, 44964}};
// Rows for arguments below Q, picked by the top two bits of u. The chain in logit_element also
// adds fixed constants between its steps, so these values belong to that exact sequence.
constexpr int64_t kA[4][7] = {{70, 8906, 13361, 10785, 4919, 32769, 121},
                              {421, 7369, 11995, 10144, 4751, 32746, 120},
                              {1320, 1, 0, 0, 1, 31571, 0},
                              {-871, 20918, 42507, 46882, 29478, 41552, 1417}};
constexpr int64_t kB[4][7] = {{144, 5950, 22169, 17561, 7888, 13106, 17997},
                              {664, 8151, 20253, 16675, 7659, 13075, 17999},
                              {2344, 21088, 1, 1, 1, 11209, 18188},
                              {376, 0, 47702, 57847, 39462, 25524, 16034}};

// An exact type match, used just to pick the signature text of a log line.
template <class T>
constexpr bool is_quant_u16 = std::is_same_v<T, QuantUint16Tensor> || std::is_same_v<T, QuantUint16Tensor_TCM>;

// Both logit bodies call this first, so a missing epsilon ends them before the output is touched.
bool read_eps(Tensor const& t, float* e) {
  if (trisk::ops_int::scalar_value(t, e)) return true;
  OPLOG_ERROR("Logit: the epsilon operand holds no element");
  return false;
}

}  // namespace

namespace trisk::log16 {

// A takes a code difference to Q15 and B takes a Q15 logarithm to output codes, hence the opposite
// factors 2^15 and 2^-15. With s_in = 1/32768 the factor of A is 1, so a difference of 32768 stays
// 32768, the value 1.0.
LogParams log_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv) {
  const uint32_t B = encode_multiplier_word(s_out_inv * 0x1p-15f * 0.99999f, 0, 111);
  return {z_in, encode_multiplier_word(s_in * 32768.0f, 1, 111), B, z_out};
}

// Computes the logarithm as E · ln 2 plus the logarithm of a mantissa in [0.5, 1). For the Q15
// value 32768 (1.0), n = 16, E = 1 and f = 0; the quartic ends at -22713, which cancels E · 22713,
// so l = 0 and the code is z_out. Codes at or below z_in give t = 0 and are treated as 2^-16.
uint16_t log_element(LogParams const& p, uint16_t x) {
  const int64_t d = std::max<int64_t>(int64_t{x} - p.z_in, 0);
  const Word a = word(p.A), b = word(p.B);
  // The input value in Q15 as a 32-bit word (saturated past 2^17).
  const int64_t t64 = shl(shl(d * a.m, a.L) >> 15, -a.R);
  const uint32_t t = static_cast<uint32_t>(std::min<int64_t>(t64, 0xFFFFFFFFLL));
  // __builtin_clz(0) is undefined, so zero gets n = 32 by hand.
  const int n = t == 0 ? 32 : __builtin_clz(t);
  const int64_t E = 17 - n;
  // The shift by n puts the leading one at bit 31; after >> 15 it sits at bit 16 and the mask
  // drops it, leaving 16 fraction bits. t = 49152 has n = 16 and f = 32768, which selects row 2.
  const int64_t f = n == 32 ? 0 : ((uint64_t{t} << n) >> 15) & 0xFFFF;
  auto const& c = kLn[f >> 14];
  int64_t q = c[0];
  q = add(q, f, c[1]);
  q = sub(q, f, c[2]);
  q = add(q, f, c[3]);
  q = sub(q, f, c[4]);
  // 22713 is ln 2 in Q15. E runs from -15 to 17, so the sum outgrows 16 bits and is left
  // unsaturated in 64.
  const int64_t l = E * 22713 + q;
  const int64_t r = shl((l * b.m) >> 15, b.L);
  return static_cast<uint16_t>(std::clamp<int64_t>(requantized(r, p.z_out, b.R), 0, 65535));
}

// count is in vectors, so 16 covers a tile of 1024 codes. Each code depends on its own position
// alone, so out and in may be the same buffer.
void quant16_log_vectors(uint16_t* out, uint16_t const* in, unsigned count, LogParams const& p) {
  for (unsigned i = 0; i < 64 * count; ++i) out[i] = log_element(p, in[i]);
}

// lo and hi are absolute codes with z_in already added, while the other thresholds are distances
// from z_in. For s_in = 1/65536 the struct holds H = 32768, Q = 49152, T2 = 131072 and T5 =
// 327680.
LogitParams logit_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv, float eps) {
  LogitParams p;
  const double s = s_in;
  p.lo = round_u(static_cast<double>(eps / s_in + static_cast<float>(z_in)));
  p.hi = round_u(static_cast<double>(static_cast<float>(1.0f - eps) / s_in + static_cast<float>(z_in)));
  p.H = round_u(0.5 / s);
  p.Q = round_u(0.75 / s);
  p.T2 = round_u(2.0 / s);
  p.T5 = round_u(5.0 / s);
  p.K = round_u(0.667 / s) & 0xFFFF;
  p.z_in = z_in;
  // The factor of B is twice that of A because the two polynomials end in different formats: q is
  // Q14 below Q and Q13 from Q up.
  p.A = encode_multiplier_word(s_out_inv * 0x1p-15f * 0.99999f, 0, 111);
  p.B = encode_multiplier_word(s_out_inv * 0x1p-14f * 0.99999f, 0, 111);
  p.z_out = z_out;
  return p;
}

// Clamps the code, folds arguments under one half onto the upper half, evaluates one of two
// segmented polynomials and scales the result to output codes. With s_in = 1/65536 and an argument
// of 0.5, d2 = H and u = 0; the first chain then ends at q = 0 and the result is z_out.
uint16_t logit_element(LogitParams const& p, uint16_t x) {
  const int64_t xc = std::min(std::max<int64_t>(x, p.lo), p.hi);
  const int64_t d = std::max<int64_t>(xc - p.z_in, 0);
  const bool below = d < p.H;
  // Uses logit(x) = -logit(1 - x), so the tables need to cover just the upper half: H = 32768 and
  // d = 16384 (0.25) give d2 = 49152 (0.75).
  const int64_t d2 = below ? 2 * p.H - d : d;
  int64_t q;
  Word w;
  if (d2 < p.Q) {
    // With s_in = 1/65536, d2 from 32768 to 49151 maps to u from 0 to 65532, so the four rows
    // split [0.5, 0.75) evenly.
    const int64_t u = (4 * d2 - p.T2) & 0xFFFF;
    auto const& a = kA[u >> 14];
    q = a[0];
    q = add(q, u, a[1]);
    q = sarn::saturate<int16_t>(q - 4285);
    q = sub(q, u, a[2]);
    q = sarn::saturate<int16_t>(q + 6690);
    q = add(q, u, a[3]);
    q = sarn::saturate<int16_t>(q - 4028);
    q = sub(q, u, a[4]);
    q = sarn::saturate<int16_t>(q + 2460);
    q = add(q, u, a[5]);
    q = sub(q, u, a[6]);
    q = sarn::saturate<int16_t>(q + 61);
    w = word(p.A);
  } else {
    // The 16-bit mask keeps u non-negative and below 65536, which the row index u >> 14 relies on
    // to stay in 0..3.
    const int64_t u = (6 * d2 + ((d2 * p.K) >> 16) - p.T5) & 0xFFFF;
    auto const& b = kB[u >> 14];
    q = b[0];
    q = sub(q, u, b[1]);
    q = sarn::saturate<int16_t>(q + 3060);
    q = sub(q, u, b[2]);
    q = sarn::saturate<int16_t>(q + 11357);
    q = add(q, u, b[3]);
    q = sarn::saturate<int16_t>(q - 8170);
    q = sub(q, u, b[4]);
    q = sarn::saturate<int16_t>(q + 5255);
    q = add(q, u, b[5]);
    q = add(q, u, b[6]);
    w = word(p.B);
  }
  const int64_t s = sarn::saturate<int32_t>(shl((2 * q * w.m) >> 15, w.L));
  int64_t y = std::clamp<int64_t>(requantized(s, p.z_out, w.R), 0, 65535);
  if (below) y = std::max<int64_t>(0, p.H - std::max<int64_t>(0, y - p.H));
  return static_cast<uint16_t>(std::min<int64_t>(y, 65535));
}

}  // namespace trisk::log16

// Refuses with -1 before writing anything when either tensor lacks storage or the output does not
// cover the input's dims.
GraphStatus log_ref_impl(Tensor& out, Tensor const& in) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  if (!trisk::ops_int::holds_elements(in)) {
    OPLOG_ERROR("Log_16: the input has no storage for its elements");
    return -1;
  }
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e) || !trisk::ops_int::holds_elements(out)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return -1;
  }
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri{}, ro{};
    void const* s = trisk::ops_int::element_at(in, b, h, w, d, &ri);
    void* o = trisk::ops_int::element_at(out, b, h, w, d, &ro);
    const float v = ri.read_float(s);
    // v > 0 is false for a NaN as well, so the second test separates the two: a NaN goes through,
    // while zero and negative inputs write 0.0.
    ro.write_float(o, v > 0.0f ? std::log(v) : std::isnan(v) ? v : 0.0f);
  });
  return 0;
}

// The parameters are computed once and shared by all tiles; the 16 vectors passed on are the 1024
// codes of one tile.
template <class T>
GraphStatus quant16_log(T& out, T const& in) {
  const auto p = trisk::log16::log_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                          out.interface_scale_recip());
  return trisk::ops_int::tile16_walk(out, in, kLogFile, [&](uint16_t* dst, uint16_t const* src) {
    trisk::log16::quant16_log_vectors(dst, src, 16, p);
  });
}

template <class T>
int logit_ref_impl(T& out, T const& in, Tensor const& eps_t) {
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:35:reference logit (%s)\n", kLogFile,
                 is_quant_u16<T> ? "int logit_ref_impl(Ttype &, const Ttype &, const Tensor &) [Ttype = "
                                   "ConcreteTensor<Tdefs::QuantUint16>]"
                                 : "int logit_ref_impl(Ttype &, const Ttype &, const Tensor &) [Ttype = "
                                   "ConcreteTensor<Tdefs::PlainFloat16>]");
  float eps;
  if (!read_eps(eps_t, &eps)) return -1;
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("Logit: the input has no storage for its elements");
    return -1;
  }
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e) || !trisk::ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return -1;
  }
  const float one_minus = static_cast<float>(1.0 - static_cast<double>(eps));
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri{}, ro{};
    void const* s = trisk::ops_int::element_at(in, b, h, w, d, &ri);
    void* o = trisk::ops_int::element_at(out, b, h, w, d, &ro);
    const float c = std::min(std::max(ri.read_float(s), eps), one_minus);
    // Widened so that 1 - c2 and the quotient round in double; just the logarithm's argument is
    // narrowed to float.
    const double c2 = c;
    ro.write_float(o, std::log(static_cast<float>(c2 / (1.0 - c2))));
  });
  return 0;
}

// Walks raw storage in a straight line instead of by coordinates, which works because both tensors
// share one type and each code maps on its own.
template <class T>
int logit_opt_qu16_impl(T& out, T const& in, Tensor const& eps_t) {
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:112:optimized qu16 logit impl (%s)\n", kLogFile,
                 "int logit_opt_qu16_impl(Ttype &, const Ttype &, const Tensor &) [Ttype = "
                 "ConcreteTensor<Tdefs::QuantUint16>]");
  float eps;
  if (!read_eps(eps_t, &eps)) return -1;
  // The input's allocated elements as far as the output holds them, never
  // fewer than its current ones; exactly those are written.
  const uint64_t cur = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  const uint64_t n = std::min<uint64_t>(in.total_storage_elements(), out.total_storage_elements());
  // An empty input succeeds ahead of the storage tests, so it needs no buffers.
  if (cur == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in) || n < cur || out.raw_data() == nullptr) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), cur);
    return -1;
  }
  const auto p = trisk::log16::logit_params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                            out.interface_scale_recip(), eps);
  auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) dst[i] = trisk::log16::logit_element(p, src[i]);
  return 0;
}

// Instantiated here for callers in other translation units; the TCM types are instantiated through
// the registrations below.
template GraphStatus quant16_log(QuantUint16Tensor&, QuantUint16Tensor const&);
template GraphStatus quant16_log(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template int logit_ref_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&);
template int logit_ref_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, Tensor const&);
template int logit_opt_qu16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&);

// Log_16 lists five bodies under one name that differ in their tensor types, with the reference on
// plain Tensor. Another layout needs its own entry.
ZP_REGISTER_OPS(trisk::op<"q::Log_16", &log_ref_impl, 4>,
                trisk::op<"q::Log_16", &quant16_log<QuantUint16Tensor>, 4>,
                trisk::op<"q::Log_16", &quant16_log<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::Log_16", &quant16_log<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Log_16", &quant16_log<QUint16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Logit", &logit_ref_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::Logit", &logit_ref_impl<PlainFloat16Tensor>, 4>,
                trisk::op<"q::Logit_qu16_opt", &logit_opt_qu16_impl<QuantUint16Tensor>, 4>);
