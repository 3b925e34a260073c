// The precalculated normalization: gamma and beta split into mantissa and
// shift words, broadcast to the codes' layout, and per token A and B from the
// token's sum and sum of squares, all later arithmetic on 16-bit mantissas.
//
// Refusals (error line, 255, nothing written): parameter words whose tokens
// reach past the codes, gamma, beta or outputs, a token of no codes, a token
// whose sum could reach 2^31, and outputs that do not cover their sources.
#include "ops/norm/norm_precalc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

// Turns 8-bit codes into per-token factors A and B such that A·q − B equals gamma·(q −
// mean)/deviation + beta for a code q. A number is a signed 16-bit mantissa m and a shift s worth
// m·2^(−15−s), so 1.0 is 16384 with shift −1. Float gamma and beta are first split into such
// words, then broadcast to the codes' layout, because the token loops index them with code
// offsets. The main op checks sizes, picks one of two layouts by its fifth parameter, and each
// loop gathers integer sums that one shared routine turns into A and B.
const uint16_t kNormRsqrtTable[16] = {23170, 22479, 21845, 21263, 20724, 20225, 19760, 19325,
                                      18919, 18536, 18176, 17837, 17515, 17211, 16921, 16646};

namespace {

// The operands' mantissas on the smaller shift's scale (at most 15 places).
struct Aligned {
  int32_t ma, mb, s;
};
// The operand with the larger shift has the finer scale, so its mantissa moves right and loses low
// bits. Past 15 places a 16-bit mantissa is already 0 or −1, so the cap changes no result and
// keeps the shift count valid for any gap.
Aligned align(MsNumber a, MsNumber b) {
  const int32_t d = std::min<int32_t>(a.s > b.s ? a.s - b.s : b.s - a.s, 15);
  Aligned r{a.m, b.m, std::min(a.s, b.s)};
  if (a.s > b.s) r.ma >>= d;
  if (b.s > a.s) r.mb >>= d;
  return r;
}

}  // namespace

// Shifts out redundant sign bits and adds their count to the shift, leaving the value unchanged:
// −3 with shift 0 becomes −24576 with shift 13. The mantissa must fit in signed 16 bits, or the
// count below would turn negative.
MsNumber ms_normalize(MsNumber a) {
  if (a.m == 0) return a;
  const uint32_t v = static_cast<uint32_t>(a.m < 0 ? ~a.m : a.m) & 0xFFFFu;
  // A mantissa of −1 complements to 0, which has no leading one to find; 15 places take it to
  // −32768.
  const int32_t k = v == 0 ? 15 : std::countl_zero(v) - 17;
  return {static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a.m) << k))),
          a.s + k};
}

MsNumber ms_product(MsNumber a, MsNumber b) {
  // Doubling and then dropping 16 bits divides by 2^15, with 32768 rounding to nearest. Only
  // −32768 times −32768 reaches 32768, which the saturation holds at 32767.
  const int64_t t = 2 * int64_t{a.m} * b.m + 32768;
  return ms_normalize({sarn::saturate<int16_t>(t >> 16), a.s + b.s});
}

MsNumber ms_difference(MsNumber a, MsNumber b) {
  // A zero takes the other operand's shift, so that it never costs that
  // operand its low bits (B = 0 - beta when A is 0).
  if (a.m == 0) a.s = b.s;
  if (b.m == 0) b.s = a.s;
  // The difference of two 16-bit mantissas needs 17 bits, so it is halved and the shift lowered by
  // one to compensate. For 1 − 0.5, 16384 − 8192 halves to 4096 with shift −2, and normalizing
  // gives 16384 with shift 0, which is 0.5.
  const Aligned x = align(a, b);
  return ms_normalize({(x.ma - x.mb) >> 1, x.s - 1});
}

// Compares after alignment, so values that differ only in the bits shifted out count as equal.
// Unlike the difference, it gives a zero operand no special shift: a zero with a small shift can
// push the other operand down to 0.
bool ms_less(MsNumber a, MsNumber b) {
  const Aligned x = align(a, b);
  return x.ma < x.mb;
}

MsNumber ms_from_u32(uint32_t x) {
  if (x == 0) return {0, 0};
  x &= 0x7FFFFFFFu;  // non-negative by contract
  // Brings the top set bit to bit 30, then keeps the upper 16 bits, truncating. For 1000, k is 21,
  // the mantissa 32000 and the shift −10.
  const int k = std::countl_zero(x) - 1;
  return {static_cast<int32_t>((x << k) >> 16), k - 31};
}

MsNumber ms_from_u64(uint64_t x) {
  if (x == 0) return {0, 0};
  x &= 0x7FFFFFFFFFFFFFFFull;
  const int k = std::countl_zero(x) - 1;
  return {static_cast<int32_t>((x << k) >> 48), k - 63};
}

MsNumber ms_from_float(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const int32_t E = static_cast<int32_t>((b >> 23) & 0xFFu);
  // The implicit leading one is added for every exponent, so 0.0f does not give a zero mantissa
  // but 16384 with shift 126, worth 2^−127.
  const int64_t mag = (int64_t{1} << 30) + (int64_t{b & 0x7FFFFFu} << 7);
  int64_t m = (((b >> 31) != 0 ? -mag : mag) + 32768) >> 16;
  int32_t s = 126 - E;
  if (m == 32768) {  // a fraction that rounds up to the next power of two
    m = 16384;
    s -= 1;
  }
  return {static_cast<int32_t>(m), s};
}

// Expects a positive mantissa to be normalized, since the table index is the four bits below its
// leading one. All mantissas within one of the 16 steps share a result, and the entries hold half
// the reciprocal root, which the final −1 on the shift makes up for.
MsNumber ms_rsqrt(MsNumber d) {
  // Rounding in the products can leave a zero or negative difference; 2^−30 stands in for it,
  // giving a root of 2^15.
  if (d.m <= 0) d = {16384, 29};
  int32_t r = kNormRsqrtTable[(d.m >> 10) & 15];
  // Halving an odd shift rounds down and leaves a surplus factor of √2, which 23171/32768 removes.
  // For 4, stored as 16384 with shift −3, this yields 16384 with shift 0, the expected 0.5.
  if ((d.s & 1) != 0) r = static_cast<int32_t>((2 * int64_t{r} * 23171 + 32768) >> 16);
  return {r, ((-d.s) >> 1) - 1};
}

namespace {

uint16_t word(int32_t v) { return static_cast<uint16_t>(static_cast<uint32_t>(v)); }
// The casts restore the signs that word() stored as two's complement, for shifts as well as
// mantissas.
MsNumber read_ms(uint16_t const* m, uint16_t const* s, uint64_t i) {
  return {static_cast<int16_t>(m[i]), static_cast<int16_t>(s[i])};
}

struct PerCall {
  MsNumber n, inv_n, f2;
};
// These depend only on the token length and f, so they are computed once rather than for every
// token.
PerCall per_call(int64_t n, float f) {
  const float nf = static_cast<float>(n);
  return {ms_from_float(nf), ms_from_float(1.0f / nf), ms_from_float(f * f)};
}

// Steps 3 to 6 of a token: B and A from its sums and its gamma and beta.
void token(PerCall const& c, uint32_t S, uint64_t Q, MsNumber gamma, MsNumber beta, MsNumber& B, MsNumber& A) {
  const MsNumber s = ms_from_u32(S), q = ms_from_u64(Q);
  const MsNumber mean = ms_product(s, c.inv_n);
  // n·Q − S² is n² times the variance, which avoids a division; multiplying its reciprocal root by
  // n gives 1/deviation. Codes 1 and 3 have S = 4 and Q = 10, so D = 20 − 16 = 4, rs = 2/2 = 1 and
  // mean = 2.
  const MsNumber D = ms_difference(ms_product(c.n, q), ms_product(s, s));
  MsNumber rs = ms_product(ms_rsqrt(D), c.n);
  // A zero D gets shift 15 so that aligning it does not shift away an f² whose own shift is 15 or
  // less.
  const MsNumber d_cmp = D.m == 0 ? MsNumber{0, 15} : D;
  // A token with D below f² is treated as flat: A becomes 0 and B becomes −beta, so its codes all
  // map to beta. The test is on the n²-scaled variance, not the variance itself.
  if (ms_less(d_cmp, c.f2)) rs = {0, 0};
  A = ms_product(gamma, rs);
  B = ms_difference(ms_product(mean, A), beta);
}

}  // namespace

void precalc_for_norm_single(uint16_t* b_mant, uint16_t* b_shift, uint16_t* a_mant, uint16_t* a_shift,
                             uint8_t const* codes, uint16_t const* g_mant, uint16_t const* g_shift,
                             uint16_t const* be_mant, uint16_t const* be_shift, float f, int32_t p0, int32_t p1,
                             int32_t p2, int32_t p3) {
  if (p0 <= 0 || p2 <= 0) return;
  const PerCall c = per_call(int64_t{p1} * p3, f);
  // Codes lie as p0 × p1 × p2 × p3, and a token is one (i0, i2) pair summed over i1 and i3. Its
  // codes are therefore runs of p3 spaced one row apart.
  const uint64_t row = uint64_t(p2) * p3, entry = row * p1;
  uint64_t o = 0;
  for (int32_t i0 = 0; i0 < p0; ++i0)
    for (int32_t i2 = 0; i2 < p2; ++i2, ++o) {
      const uint64_t base = i0 * entry + uint64_t(i2) * p3;
      uint32_t S = 0;
      // Squares reach 65025 each, so a long token overflows 32 bits here although its plain sum
      // does not.
      uint64_t Q = 0;
      for (int32_t i1 = 0; i1 < p1; ++i1)
        for (int32_t i3 = 0; i3 < p3; ++i3) {
          const uint32_t q = codes[base + i1 * row + i3];
          S += q;
          Q += q * q;
        }
      MsNumber B, A;
      // Gamma and beta come from the token's first code position alone; the words at its other
      // positions are not read.
      token(c, S, Q, read_ms(g_mant, g_shift, base), read_ms(be_mant, be_shift, base), B, A);
      b_mant[o] = word(B.m);
      b_shift[o] = word(B.s);
      a_mant[o] = word(A.m);
      a_shift[o] = word(A.s);
    }
}

// Here the codes lie as p1 × p2 × p3 × p4 with p4 innermost, and a token is one (i2, i4) pair. Its
// neighbouring codes are p4 apart, and outputs are packed as p2 × p4.
void precalc_for_norm_interleaved(uint16_t* b_mant, uint16_t* b_shift, uint16_t* a_mant, uint16_t* a_shift,
                                  uint8_t const* codes, uint16_t const* g_mant, uint16_t const* g_shift,
                                  uint16_t const* be_mant, uint16_t const* be_shift, float f, int32_t p1, int32_t p2,
                                  int32_t p3, int32_t p4) {
  if (p2 <= 0 || p1 <= 0) return;
  const PerCall c = per_call(int64_t{p1} * p3, f);
  const uint64_t plane = uint64_t(p3) * p4;  // one (i1, i2)
  for (int32_t i2 = 0; i2 < p2; ++i2)
    for (int32_t i4 = 0; i4 < p4; ++i4) {
      uint32_t S = 0;
      uint64_t Q = 0;
      for (int32_t i1 = 0; i1 < p1; ++i1)
        for (int32_t i3 = 0; i3 < p3; ++i3) {
          const uint32_t q = codes[(uint64_t(i1) * p2 + i2) * plane + uint64_t(i3) * p4 + i4];
          S += q;
          Q += q * q;
        }
      // Gamma and beta of the last row i1 = p1 - 1.
      const uint64_t at = (uint64_t(p1 - 1) * p2 + i2) * plane + i4;
      MsNumber B, A;
      token(c, S, Q, read_ms(g_mant, g_shift, at), read_ms(be_mant, be_shift, at), B, A);
      const uint64_t o = uint64_t(i2) * p4 + i4;
      b_mant[o] = word(B.m);
      b_shift[o] = word(B.s);
      a_mant[o] = word(A.m);
      a_shift[o] = word(A.s);
    }
}

}  // namespace trisk::ops_int

namespace {

constexpr char kLogFile[] = "norm_precalc";
using namespace trisk::ops_int;

// A tensor without data counts as empty, so the size checks refuse it before a null pointer is
// read.
uint64_t storage(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : t.total_storage_elements();
}

// a · b · ... without overflow past 2^62; 2^62 stands for "too many".
uint64_t product(std::initializer_list<int64_t> v) {
  uint64_t r = 1;
  for (int64_t x : v) {
    // A negative factor also gives the cap, which makes the later storage comparison fail instead
    // of wrapping to a small size.
    if (x < 0 || __builtin_mul_overflow(r, static_cast<uint64_t>(x), &r) || r > (uint64_t{1} << 62))
      return uint64_t{1} << 62;
  }
  return r;
}

}  // namespace

GraphStatus precalc_for_norm(QuantUint16Tensor& b_mant, QuantUint16Tensor& b_shift, QuantUint16Tensor& a_mant,
                             QuantUint16Tensor& a_shift, QuantUint8Tensor const& codes,
                             QuantUint16Tensor const& gamma_mant, QuantUint16Tensor const& gamma_shift,
                             QuantUint16Tensor const& beta_mant, QuantUint16Tensor const& beta_shift,
                             PlainFloatTensor const& f, Int32Tensor const& params) {
  if (storage(params) < 5 || storage(f) < 1) {
    OPLOG_ERROR("the parameters hold %u words and f %u: 5 and 1 are read", static_cast<unsigned>(storage(params)),
                static_cast<unsigned>(storage(f)));
    return 255;
  }
  auto const* P = static_cast<int32_t const*>(const_cast<Int32Tensor&>(params).raw_data());
  const float fv = *static_cast<float const*>(const_cast<PlainFloatTensor&>(f).raw_data());
  const int32_t p0 = P[0], p1 = P[1], p2 = P[2], p3 = P[3], p4 = P[4];
  const bool single = p4 == 1;
  // This comes before the refusals, so an empty batch succeeds without writing. In the interleaved
  // layout p1 = 0 counts as empty too, whereas in the single layout it is refused below.
  if (single ? (p0 <= 0 || p2 <= 0) : (p2 <= 0 || p1 <= 0)) return 0;  // no tokens
  if (p1 <= 0 || p3 <= 0 || (!single && p4 <= 0)) {
    OPLOG_ERROR("parameters %d,%d,%d,%d,%d give tokens of no codes", p0, p1, p2, p3, p4);
    return 255;
  }
  const uint64_t n = uint64_t(p1) * uint64_t(p3);
  // The limit is 8421504 codes: 255 times that is 2147483520, still below 2^31, as the 31-bit
  // conversion of the sum requires.
  if (n > ((uint64_t{1} << 31) - 1) / 255) {  // 255 · n would reach 2^31
    OPLOG_ERROR("tokens of %llu codes: their sums may reach 2^31", static_cast<unsigned long long>(n));
    return 255;
  }
  const uint64_t n_codes = single ? product({p0, p1, p2, p3}) : product({p1, p2, p3, p4});
  const uint64_t n_tokens = single ? product({p0, p2}) : product({p2, p4});
  // One past the highest gamma or beta index read, which can be less than the code count. For a
  // single layout of 2, 3, 4, 5 it is 60 + 15 + 1 = 76 words against 120 codes. Two capped
  // products still add up without wrapping 64 bits.
  const uint64_t n_params = single ? product({p0 - 1, p1, p2, p3}) + product({p2 - 1, p3}) + 1
                                   : product({p1 - 1, p2, p3, p4}) + product({p2 - 1, p3, p4}) + uint64_t(p4);
  // Codes read, gamma and beta words up to the last token's, token words.
  bool ok = storage(codes) >= n_codes;
  for (Tensor const* t : {static_cast<Tensor const*>(&gamma_mant), static_cast<Tensor const*>(&gamma_shift),
                          static_cast<Tensor const*>(&beta_mant), static_cast<Tensor const*>(&beta_shift)})
    ok = ok && storage(*t) >= n_params;
  for (Tensor const* t : {static_cast<Tensor const*>(&b_mant), static_cast<Tensor const*>(&b_shift),
                          static_cast<Tensor const*>(&a_mant), static_cast<Tensor const*>(&a_shift)})
    ok = ok && storage(*t) >= n_tokens;
  if (!ok) {
    OPLOG_ERROR("parameters %d,%d,%d,%d,%d reach past the codes, gamma, beta or the outputs", p0, p1, p2, p3, p4);
    return 255;
  }
  auto w = [](QuantUint16Tensor const& t) { return static_cast<uint16_t*>(const_cast<QuantUint16Tensor&>(t).raw_data()); };
  auto const* x = static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(codes).raw_data());
  if (single)
    precalc_for_norm_single(w(b_mant), w(b_shift), w(a_mant), w(a_shift), x, w(gamma_mant), w(gamma_shift),
                            w(beta_mant), w(beta_shift), fv, p0, p1, p2, p3);
  else
    precalc_for_norm_interleaved(w(b_mant), w(b_shift), w(a_mant), w(a_shift), x, w(gamma_mant), w(gamma_shift),
                                 w(beta_mant), w(beta_shift), fv, p1, p2, p3, p4);
  return 0;
}

GraphStatus preprocess_bg_for_norm(QuantUint16Tensor& x_mant, QuantUint16Tensor& x_shift, QuantUint16Tensor& y_mant,
                                   QuantUint16Tensor& y_shift, PlainFloatTensor const& x, PlainFloatTensor const& y) {
  const dims4 d = dims_of(x);
  if (!storage_covers_dims(x) || !covers(dims_of(y), d) || !storage_covers_dims(y)) {
    OPLOG_ERROR("gamma or beta does not hold the elements of %ux%ux%ux%u", d[0], d[1], d[2], d[3]);
    return 255;
  }
  // All four outputs are checked before the first element is written, so a refusal leaves none of
  // them partly filled.
  for (Tensor const* t : {static_cast<Tensor const*>(&x_mant), static_cast<Tensor const*>(&x_shift),
                          static_cast<Tensor const*>(&y_mant), static_cast<Tensor const*>(&y_shift)}) {
    if (!covers(dims_of(*t), d) || !storage_covers_dims(*t)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(*t), d);
      return 255;
    }
  }
  for_each_element(d, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    const MsNumber a = ms_from_float(*static_cast<float const*>(element_at(x, b, h, w, c, nullptr)));
    const MsNumber e = ms_from_float(*static_cast<float const*>(element_at(y, b, h, w, c, nullptr)));
    *static_cast<uint16_t*>(element_at(x_mant, b, h, w, c, nullptr)) = static_cast<uint16_t>(a.m);
    *static_cast<uint16_t*>(element_at(x_shift, b, h, w, c, nullptr)) = static_cast<uint16_t>(a.s);
    *static_cast<uint16_t*>(element_at(y_mant, b, h, w, c, nullptr)) = static_cast<uint16_t>(e.m);
    *static_cast<uint16_t*>(element_at(y_shift, b, h, w, c, nullptr)) = static_cast<uint16_t>(e.s);
  });
  return 0;
}

// Copies raw 16-bit words without interpreting them, so it serves mantissas and shifts alike, one
// tensor per call. Each input extent must equal the output's or be 1: 1x1x1x8 spreads over 1x4x6x8
// by reading index 0 on the two stretched axes.
GraphStatus broadcast_bg_for_norm(QuantUint16Tensor& out, QuantUint16Tensor const& in) {
  const dims4 o = dims_of(out), i = dims_of(in);
  for (unsigned k = 0; k < 4; ++k) {
    if (i[k] != o[k] && i[k] != 1) {
      OPLOG_ERROR("%ux%ux%ux%u does not broadcast to %ux%ux%ux%u", i[0], i[1], i[2], i[3], o[0], o[1], o[2], o[3]);
      return 255;
    }
  }
  if (!storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("the input's or the output's storage does not cover its extents");
    return 255;
  }
  for_each_element(o, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    const uint16_t v = *static_cast<uint16_t const*>(
        element_at(in, i[0] == 1 ? 0 : b, i[1] == 1 ? 0 : h, i[2] == 1 ? 0 : w, i[3] == 1 ? 0 : c, nullptr));
    *static_cast<uint16_t*>(element_at(out, b, h, w, c, nullptr)) = v;
  });
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Normalization.precalc", &precalc_for_norm>,
                trisk::op<"q::Preprocess_bg_for_norm", &preprocess_bg_for_norm>,
                trisk::op<"q::Broadcast_bg_for_norm", &broadcast_bg_for_norm>);
