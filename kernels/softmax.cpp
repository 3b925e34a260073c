// Softmax kernels: the fixed-point exponentials E1 (8-bit rows), E2 (16-bit
// rows), E3 (crouton quantized), the table reciprocal of the short-depth and
// depth-2 kernels, the five-step reciprocal of the crouton kernels, and the
// float16 bit-pattern exponential.
#include <algorithm>
#include <cstring>

#include "kernels/include/rsqrt_estimate.h"
#include "kernels/sarn_vec.h"
#include "kernels/sse_forms.h"
#include "search_sort.h"
#include "softmax.h"

using namespace sarn;

namespace {

SARN_INLINE uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
SARN_INLINE float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
// Shift right by s, left for a negative s; arithmetic.
SARN_INLINE int64_t shift_by(int64_t v, int32_t s) {
  // Counts past 63 are handled apart because C++ leaves them undefined: a right shift then gives
  // pure sign, -1 or 0, and a left shift stops at 63. The left shift goes through uint64_t so that
  // a negative v does not hit signed overflow.
  return s >= 0 ? (s > 63 ? (v < 0 ? -1 : 0) : v >> s) : static_cast<int64_t>(static_cast<uint64_t>(v) << (-s > 63 ? 63 : -s));
}
// Rounding fractional multiply of the unit: round(2 a b / 2^bits).
SARN_INLINE int32_t rmul15(int32_t a, int32_t b) { return static_cast<int32_t>((2 * int64_t{a} * b + 0x8000) >> 16); }
SARN_INLINE int32_t rmul31(int32_t a, int32_t b) {
  return static_cast<int32_t>((2 * int64_t{a} * b + (int64_t{1} << 31)) >> 32);
}

// ---- E1 and E2: exponentials of -D k as floats --------------------------------

struct ExpE1 {
  // |k| = |m| 2^(E - 149), where E is the exponent field of k, so z = D m needs only one shift by
  // t to become the exponent -D |k| in Q15.
  int32_t m;  // negative significand
  int32_t t;  // Q15 shift
  explicit ExpE1(float k) {
    const uint32_t b = float_bits(k);
    // The sign bit of k is dropped here, so the negative scale of k_single and the positive one of
    // k_double both give a falling exponential. The 24-bit significand is rounded to half its
    // size, at most 2^23, so that 255 m still fits 32 bits.
    m = -static_cast<int32_t>((((b & 0x7FFFFF) | 0x800000) + 1) >> 1);
    t = std::min<int32_t>(31, std::max<int32_t>(static_cast<int32_t>((b >> 23) & 0xFF) - 134, -17));
  }
  float operator()(uint32_t D) const {
    // Worked for k = 1 and D = 1: m = -2^22 and t = 127 - 134 = -7, so q = -32768, which is -1.0
    // in Q15, n = -1 and f = 0. The polynomial gives 0, the exponent field is 126 and the result
    // is 0.5.
    const int32_t z = static_cast<int32_t>(static_cast<uint32_t>(D) * static_cast<uint32_t>(m));
    const int32_t q = t >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(z) << t) : z >> -t;
    // The integer part comes from z and not from q, because q may have lost its high bits in a
    // left shift. The fraction needs just the low bits of q, so wrapping does no harm there.
    const int64_t n = std::clamp<int64_t>(shift_by(z, 15 - t), -32768, 32767);
    const int32_t f = q & 0x7FFE;
    // Horner steps for 2^f - 1 in Q15. The three coefficients sum to 32768, so the curve meets 2^f
    // at both ends of [0, 1) and neighbouring octaves join up.
    int32_t p = rmul15(f, 2344);
    p = rmul15(f, 7797 + p);
    p = rmul15(f, 22627 + p);
    // Doubling modulo 2^16 drops the implicit leading one and leaves a 16-bit fraction, which the
    // shift by 7 below aligns to the 23-bit float field.
    const uint32_t mant = ((static_cast<uint32_t>(p) + 32768) & 0xFFFF) * 2 & 0xFFFF;
    // A very negative n stops at exponent field 0, so the result fades into the subnormals instead
    // of wrapping to a huge value.
    const uint32_t e = static_cast<uint32_t>(std::clamp<int64_t>(n + 127, 0, 255));
    return bits_float(e << 23 | mant << 7);
  }
};

// The 16-bit counterpart of ExpE1, with a wider significand and a Q31 fraction. Here D |k| = -z
// 2^(e - 141), up to the bits lost in the shift by 16. The sign of k is ignored here too.
struct ExpE2 {
  int64_t sig;  // negative significand, 31 bits
  int32_t e;    // exponent field of k
  int32_t cut;  // z at or below it gives 0.0 (when e > 116)
  explicit ExpE2(float k) {
    const uint32_t b = float_bits(k);
    e = static_cast<int32_t>((b >> 23) & 0xFF);
    sig = -(int64_t{1} << 30) - int64_t{b & 0x7FFFFF} * 128;
    // cut is the z that stands for an exponent just below -127: 0x80FFFFFF is -2130706433, and
    // that times 2^-24 is about -127.00000006. Each step of e above 117 halves it. Once the shift
    // would pass 31, any negative z counts as below the cut.
    cut = e - 117 > 31 ? -1 : static_cast<int32_t>(0x80FFFFFFu) >> (e - 117 < 0 ? 0 : e - 117);
  }
  float operator()(uint32_t D) const {
    // Worked for k = 1 and D = 3: sig = -2^30, so z = -49152. With e = 127 the integer part is z
    // >> 14 = -3 and the fraction is 0, which gives 2^-3 = 0.125.
    const int32_t z = static_cast<int32_t>((int64_t{D} * sig) >> 16);
    // This exit keeps n + 127 from going negative below, where it is shifted into the exponent
    // field unclamped. For e up to 116 the product D |k| stays at or below 64, so no test is
    // needed. D = 0 gives z = 0, which is above every cut, and so 1.0.
    if (e > 116 && z <= cut) return 0.0f;
    const int32_t fs = e - 110;
    const uint32_t fz = fs >= 0 ? static_cast<uint32_t>(z) << (fs > 31 ? 31 : fs) : static_cast<uint32_t>(z >> (-fs > 31 ? 31 : -fs));
    const int32_t f = static_cast<int32_t>(fz & 0x7FFFFFFF);
    const int32_t n = static_cast<int32_t>(shift_by(z, 141 - e));
    int32_t p = rmul31(f, 0x0928786F);
    p = rmul31(f, 0x1E74B4C8 + p);
    p = rmul31(f, 0x5862D2C9 + p);
    // p is 2^f - 1 in Q31, so dropping 8 bits leaves exactly the 23 fraction bits of the float.
    return bits_float((static_cast<uint32_t>(n + 127) << 23) + (static_cast<uint32_t>(p) >> 8));
  }
};

// Dividing by ln 2 turns e^(-beta D) into 2^(-D |k|). This one divides in float and k_double in
// double with a single rounding at the end, so the last bit of k can differ and the two are not
// interchangeable where results must match bit for bit.
float k_single(float beta) { return beta / -0.6931472f; }
float k_double(float beta) { return static_cast<float>(static_cast<double>(beta) / 0.69314718055994530942); }

// Lane sums as the unit forms them: 32 float lanes, element i in lane i mod 32,
// then halves folded by 16, 8, 4, 2 and 1 lanes.
SARN_INLINE float lane_sum(const float* x, int32_t n) {
  // Float addition is not associative, so the lane assignment and the fold order decide the last
  // bits of the sum. A plain running sum, as in short_rows, can give another result.
  float s[32] = {};
  int32_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int j = 0; j < 32; ++j) s[j] += x[i + j];
  // The last n mod 32 elements go to lanes 0 upwards; the other lanes just keep their sums.
  for (int j = 0; i + j < n; ++j) s[j] += x[i + j];
  for (int w = 16; w >= 1; w /= 2)
    for (int j = 0; j < w; ++j) s[j] += s[j + w];
  return s[0];
}

template <typename T, typename Exp>
void row_softmax(float* out, const T* in, int32_t d, const Exp& ex) {
  // Distances are taken from the row maximum, so each is at least 0 and the maximum itself gives
  // exactly 1.0. For d >= 1 the sum is therefore at least 1 and the division below cannot meet
  // zero.
  uint32_t mx = 0;
  for (int32_t i = 0; i < d; ++i) mx = std::max<uint32_t>(mx, in[i]);
  for (int32_t i = 0; i < d; ++i) out[i] = ex(mx - in[i]);
  const float r = 1.0f / lane_sum(out, d);
  for (int32_t i = 0; i < d; ++i) out[i] *= r;
}

// ---- The table reciprocal ----------------------------------------------------

constexpr float kRecip[16][4] = {
    {3.882602f, -5.652135f, 3.656412f, -0.8868796f},   {3.662542f, -5.02965f, 3.069386f, -0.7023246f},
    {3.464452f, -4.500359f, 2.597911f, -0.5623148f},   {3.28697f, -4.051125f, 2.21884f, -0.4556806f},
    {3.126105f, -3.664328f, 1.908792f, -0.3728293f},   {2.979765f, -3.329325f, 1.653136f, -0.3077892f},
    {2.846288f, -3.03775f, 1.440807f, -0.2562443f},    {2.724727f, -2.783845f, 1.264016f, -0.2152084f},
    {2.614283f, -2.562751f, 1.116473f, -0.1823858f},   {2.511945f, -2.366048f, 0.9904366f, -0.1554652f},
    {2.416824f, -2.190258f, 0.8821388f, -0.1332244f},  {2.328772f, -2.03358f, 0.789204f, -0.1148484f},
    {2.247005f, -1.893288f, 0.7089645f, -0.09954996f}, {2.17051f, -1.766582f, 0.6390021f, -0.08667245f},
    {2.099323f, -1.652611f, 0.5781761f, -0.07585107f}, {2.032425f, -1.548965f, 0.5246475f, -0.06663557f},
};

// 1/x for the positive normal sums these kernels form.
SARN_INLINE float table_reciprocal(float x) {
  // Splits x into 2^(e - 127) and m in [1, 2), approximates 1/m with the cubic of m's sixteenth of
  // that interval, and puts the negated exponent back. For x = 6, m = 1.5 and e = 129, so about
  // 0.6667 is multiplied by 2^-2.
  const uint32_t b = float_bits(x);
  const uint32_t e = (b >> 23) & 0xFF;
  const float m = bits_float((b & 0x7FFFFF) | 0x3F800000);
  // Adding 16 puts the value in [16, 32), where the top four fraction bits are its integer part
  // less 16. For m = 1.3 the value is about 20.8, so i = 4. The factor just under 16 keeps the
  // value below 32, where those bits would read 0 again.
  const uint32_t i = (float_bits(16.0f + 15.999998f * (m - 1.0f)) >> 19) & 0xF;
  const float* c = kRecip[i];
  const float r = ((c[3] * m + c[2]) * m + c[1]) * m + c[0];
  return r * bits_float((254 - e) << 23);
}

template <typename T, typename Exp>
void short_rows(float* out, const T* in, int32_t d, int32_t rows, const Exp& ex) {
  // Each row is normalised on its own. The sum runs in index order and the reciprocal comes from
  // the table, so a row may differ in its last bits from the same row put through row_softmax.
  for (int32_t r = 0; r < rows; ++r, in += d, out += d) {
    uint32_t mx = 0;
    for (int32_t i = 0; i < d; ++i) mx = std::max<uint32_t>(mx, in[i]);
    float s = 0.0f;
    for (int32_t i = 0; i < d; ++i) s += out[i] = ex(mx - in[i]);
    const float rcp = table_reciprocal(s);
    for (int32_t i = 0; i < d; ++i) out[i] *= rcp;
  }
}

}  // namespace

ZP_API void softmax_approx(float* out, const uint8_t* in, float beta, int32_t d) {
  row_softmax(out, in, d, ExpE1(k_single(beta)));
}

ZP_API void softmax_h_approx(float* out, const uint16_t* in, float beta, int32_t d) {
  row_softmax(out, in, d, ExpE2(k_single(beta)));
}

ZP_API void softmax_approx_shortd(float* out, const uint8_t* in, float beta, int32_t d, int32_t rows) {
  short_rows(out, in, d, rows, ExpE1(k_double(beta)));
}

ZP_API void softmax_h_approx_shortd(float* out, const uint16_t* in, float beta, int32_t d, int32_t rows) {
  short_rows(out, in, d, rows, ExpE2(k_double(beta)));
}

ZP_API void softmax_h_d2_approx(float* out, const uint16_t* in, float beta, int32_t count) {
  short_rows(out, in, 2, count, ExpE2(k_double(beta)));
}

ZP_API void softmax_b_d2_approx(uint8_t* out, const uint8_t* in, const uint8_t* table, int32_t n) {
  alignas(16) uint8_t v[2 * kVectorBytes];
  const auto pairs = [&](uint8_t* o, const uint8_t* x, int32_t bytes) {
    // With two channels the result depends only on their difference: the larger input takes
    // table[|x0 - x1|] and the other the rest of 255. If the entry is 200, the larger gets 200 and
    // the smaller 55. On a tie the second channel takes the table value. Both inputs are read
    // before either output is written.
    for (int32_t i = 0; i + 1 < bytes; i += 2) {
      const uint8_t x0 = x[i], x1 = x[i + 1];
      const uint8_t t = table[x0 > x1 ? x0 - x1 : x1 - x0];
      o[i] = x0 > x1 ? t : static_cast<uint8_t>(255 - t);
      o[i + 1] = x0 > x1 ? static_cast<uint8_t>(255 - t) : t;
    }
  };
  int32_t i = 0;
  for (; i + 256 <= n; i += 256) pairs(out + i, in + i, 256);
  if (i < n) {
    // The tail from one more vector pair, stored byte-exact.
    pairs(v, in + i, n - i);
    SarnVector v0, v1;
    std::memcpy(v0.bytes, v, kVectorBytes);
    std::memcpy(v1.bytes, v + kVectorBytes, kVectorBytes);
    sarn_store_vector_bytes(out + i, n - i, v0, v1);
  }
}

namespace {

// ---- E3 and the five-step reciprocal of the crouton kernels --------------------

constexpr uint16_t kC2[4] = {4300, 5119, 6087, 7230};
// The coefficients go by quarter of g, the top two bits of its 16. With G = g / 65536 the value is
// c2 G^2 + (c1 / 2) G + c0 / 2 in Q15, rising from about one half at G = 0 to about one near G =
// 1.
constexpr uint16_t kC1[4] = {22652, 21816, 19857, 16404};
constexpr uint16_t kC0[4] = {32769, 32876, 33371, 34675};

// 2^(-t / 2^s_k) in Q15 for t = D m.
SARN_INLINE uint32_t exp_e3(uint32_t t, int32_t s_k) {
  // t holds a fixed-point exponent with s_k fraction bits. Its integer part becomes a right shift,
  // capped at 15 because e has only 15 bits and is already 0 after that many.
  const int64_t n = std::min<int64_t>(15, shift_by(t, s_k));
  // Brings the fraction to 16 bits whatever s_k is. With s_k <= 0 the exponent is a whole number
  // and there is no fraction.
  const uint32_t frac = s_k <= 0 ? 0
                        : s_k >= 16 ? (t >> (s_k - 16)) & 0xFFFF
                                    : (t << (16 - s_k)) & 0xFFFF;
  // Worked for s_k = 8 and t = 384, an exponent of 1.5: n = 1, frac = 32768, g = 32767 and s = 1.
  // Then acc = 13467 and e = 23171, and the shift by n gives 11585, which is 2^-1.5 in Q15.
  const uint32_t g = 65535 - frac;
  const uint32_t s = g >> 14;
  const int32_t acc = saturate<int16_t, int32_t>((int64_t{kC2[s]} * g + int64_t{kC1[s]} * 32768) >> 16);
  // Saturation matters at t = 0: the expression comes to 32768 there, one more than int16_t holds,
  // so the largest exponential is 32767.
  const int32_t e = saturate<int16_t, int32_t>((int64_t{acc} * g + int64_t{kC0[s]} * 32768) >> 16);
  return static_cast<uint32_t>(e) >> n;
}

}  // namespace

// The exponentials of the 256 byte distances D, t = (D m8) mod 2^16, four
// a step where 1 <= s_k <= 15; other shifts take exp_e3 per entry. Every
// step fits 32-bit lanes: acc is at most 18,547, acc g + c0 2^15 < 2^32
// (unsigned), and e >> n is e 2^-n as a float product (exact), truncated.
void sarn::softmax_b_e3_table(uint16_t* e_of, int32_t m8, int32_t s_k) {
  // The vector path shifts by both s_k and 16 - s_k, which matches the middle case of exp_e3 only.
  // Both paths have to give the same entries, so a change to one belongs in the other too.
  if (s_k < 1 || s_k > 15) {
    for (uint32_t t = 0; t < 256; ++t) e_of[t] = static_cast<uint16_t>(exp_e3((t * static_cast<uint32_t>(m8)) & 0xFFFF, s_k));
    return;
  }
  const __m128i vm = _mm_set1_epi32(m8), low16 = _mm_set1_epi32(0xFFFF), n15 = _mm_set1_epi32(15);
  const __m128i all = _mm_set1_epi32(65535), top = _mm_set1_epi32(32767), bias = _mm_set1_epi32(127);
  const __m128i c2 = _mm_setr_epi32(kC2[0], kC2[1], kC2[2], kC2[3]), c1 = _mm_setr_epi32(kC1[0], kC1[1], kC1[2], kC1[3]);
  const __m128i c0 = _mm_setr_epi32(kC0[0], kC0[1], kC0[2], kC0[3]);
  // Lane s of a coefficient as the dword bytes 4 s to 4 s + 3.
  const __m128i bytes = _mm_set1_epi32(0x03020100), by4 = _mm_set1_epi32(0x04040404), four = _mm_set1_epi32(4);
  const __m128i down = _mm_cvtsi32_si128(s_k), up = _mm_cvtsi32_si128(16 - s_k);
  __m128i d = _mm_setr_epi32(0, 1, 2, 3);
  const auto step = [&] {
    const __m128i t = _mm_and_si128(sse::mullo_epi32(d, vm), low16);
    d = _mm_add_epi32(d, four);
    const __m128i n = sse::min_epi32(_mm_srl_epi32(t, down), n15);
    const __m128i g = _mm_sub_epi32(all, _mm_and_si128(_mm_sll_epi32(t, up), low16));
    // Multiplying s by 0x04040404 and adding 0x03020100 gives the four byte indices of dword s.
    // For s = 2 that is 0x0B0A0908, so the byte shuffle works as a four-entry table lookup.
    const __m128i idx = _mm_add_epi32(sse::mullo_epi32(_mm_srli_epi32(g, 14), by4), bytes);
    const __m128i k2 = _mm_shuffle_epi8(c2, idx), k1 = _mm_shuffle_epi8(c1, idx), k0 = _mm_shuffle_epi8(c0, idx);
    const __m128i acc = _mm_srli_epi32(_mm_add_epi32(sse::mullo_epi32(k2, g), _mm_slli_epi32(k1, 15)), 16);
    // The shift has to be logical: at t = 0 the sum is 2,147,500,985, above 2^31, and would count
    // as negative in an arithmetic one. The minimum then does the int16_t saturation of exp_e3.
    const __m128i e =
        sse::min_epi32(_mm_srli_epi32(_mm_add_epi32(sse::mullo_epi32(acc, g), _mm_slli_epi32(k0, 15)), 16), top);
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_sub_epi32(bias, n), 23));
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(e), scale));
  };
  for (uint32_t t = 0; t < 256; t += 8) {
    // step advances d as a side effect, so the two calls must stay in this order: the first yields
    // entries t to t + 3, the second t + 4 to t + 7.
    const __m128i lo = step(), hi = step();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e_of + t), sse::packus_epi32(lo, hi));
  }
}

namespace {

// The factor that turns an exponential into an output code, e 2^s_o / (S M), held as a multiplier
// y and a shift. empty marks a position with nothing to normalise, whose outputs are all 0.
struct Reciprocal {
  bool empty;
  int32_t y;
  int32_t shift;  // e_S + c
};

// 8-bit (bits 8) or 16-bit output step M, s_o; S the exponential sum of d channels.
SARN_INLINE Reciprocal crouton_reciprocal(uint32_t S, int32_t M, int32_t s_o, int32_t d, bool bytes) {
  if (S == 0) return {true, 0, 0};
  int64_t sum = S, m = M;
  int32_t c;
  if (bytes) {
    // With d <= 4096 the sum is below 2^27, so four more bits still fit in 31. The product then
    // carries the factor 2^(24 - s_o), which makes the remaining shift constant 7 whatever s_o is.
    if (s_o > 19 && d <= 4096) {
      sum <<= 4;
      m = (int64_t{M} >> (s_o - 16)) << 4;
      c = 7;
    } else {
      c = 31 - s_o;
    }
  } else {
    c = 48 - s_o;
  }
  const uint32_t sp = static_cast<uint32_t>((sum * m) >> 16);
  // A zero product has no reciprocal, and __builtin_clz is undefined for 0, so this test must come
  // before the next line.
  if (sp == 0) return {true, 0, 0};
  // e_s is the position of the top bit of sp less 16. It is negative for a small sp, down to -16
  // for sp = 1, which is why the shifts that use it must work both ways.
  const int32_t e_s = 15 - __builtin_clz(sp);
  int64_t y = 32768;
  const int64_t two = int64_t{1} << (16 + e_s);
  // Newton steps towards y = 2^(32 + e_s) / sp, which lies between 32768 and 65536. Starting at
  // 32768 the relative error is at most one half, and each step squares it. For sp = 196608, e_s =
  // 1 and y goes 32768, 40960, 43520, 43690 and stays there.
  for (int i = 0; i < 5; ++i) y += shift_by((((two - ((int64_t{sp} * y) >> 16)) * y) >> 16), e_s);
  return {false, static_cast<int32_t>(y), e_s + c};
}

SARN_INLINE uint8_t out_b(uint32_t e, const Reciprocal& r) {
  if (r.empty) return 0;
  const int64_t x = (int64_t{e} * r.y) >> 16;
  // The shift leaves one extra low bit, and adding 1 before the last halving rounds to nearest.
  const int64_t v = (shift_by(x, std::min(r.shift, 15)) + 1) >> 1;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// out_b of 32 exponentials for y >= 0 and 0 <= sh <= 15: e y < 2^47 as the
// unsigned 64-bit products, so (e y) >> (16 + sh) is below 2^31 and sits in
// the low word; the clamp to 0..255 is the saturating packs.
SARN_INLINE void out_b_lanes(uint8_t* o, const uint16_t* e, int32_t y, int32_t sh) {
  const __m128i yv = _mm_set1_epi32(y), cnt = _mm_cvtsi32_si128(16 + sh), one = _mm_set1_epi32(1);
  for (uint32_t h = 0; h < 2; ++h) {
    __m128i w[4];
    for (uint32_t i = 0; i < 4; ++i) {
      const __m128i ev = sse::cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(e + 16 * h + 4 * i)));
      // _mm_mul_epu32 multiplies just the even dwords, so the odd ones are moved down for a second
      // product. The blend below puts both sets of low words back in lane order.
      const __m128i p0 = _mm_srl_epi64(_mm_mul_epu32(ev, yv), cnt);
      const __m128i p1 = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(ev, 32), yv), cnt);
      w[i] = _mm_srli_epi32(_mm_add_epi32(sse::blend_epi16<0xCC>(p0, _mm_slli_epi64(p1, 32)), one), 1);
    }
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * h), b);
  }
}

SARN_INLINE uint16_t out_h(uint32_t e, const Reciprocal& r) {
  if (r.empty) return 0;
  // Unlike out_b, this truncates. It uses the full product without dropping 16 bits first, which
  // is why the 16-bit constant c starts from 48 and not from 31.
  return static_cast<uint16_t>(std::clamp<int64_t>(shift_by(int64_t{e} * r.y, r.shift), 0, 65535));
}

// Chunk runs of a masked row: for list `which` (0 exponentials, 1 maximum),
// whether chunk k is listed.
// Runs (first, last) of depth chunks as the op lists them: pairs of halfwords,
// 32 per vector, the list ended by a pair with first > last and continued at the
// same byte of the next of `blocks` table entries. f(first, last) returns true
// to stop early.
template <typename F>
SARN_INLINE void scan_runs(const uint8_t* const* table, uint32_t blocks, uint32_t byte, F f) {
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* p = table[b] + byte;
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t first = load_scalar<uint16_t>(p + 4 * j), last = load_scalar<uint16_t>(p + 4 * j + 2);
      if (first > last || f(first, last)) return;
    }
  }
}

// Table entries a list may span: ceil(P / 32), P = ceil(C / 2), at least one.
constexpr uint32_t run_list_blocks(uint32_t chunks) { return std::max<uint32_t>(1, ((chunks + 1) / 2 + 31) / 32); }

// The 8-bit masked row's lists: which 0 names the chunks of the exponentials,
// 1 those of the maximum.
struct ChunkRuns {
  const uint8_t* const* index;
  uint32_t vec;  // the row's first vector
  uint32_t chunks;

  template <typename F>
  void for_each(uint32_t which, F f) const {
    scan_runs(index, run_list_blocks(chunks), kVectorBytes * (vec + which), [&](uint32_t first, uint32_t last) {
      // A run may reach past the last chunk and is cut there. Overlapping runs visit a chunk
      // twice, which does no harm to a maximum or to exponentials that are simply written again.
      for (uint32_t k = first; k <= last && k < chunks; ++k) f(k);
      return false;
    });
  }
};

// One row (vectors v, v + 1) of an 8-bit column block: 8 positions.
void crouton_row_b(uint8_t* const* out, const uint8_t* const* in, const uint8_t* const* mask, const ChunkRuns* runs,
                   int32_t m8, int32_t s_k, int32_t M, int32_t s_o, int32_t d, uint32_t v, void* scratch) {
  const uint32_t chunks = (static_cast<uint32_t>(d) + 31) / 32;
  // scratch must hold 256 halfwords, or 512 bytes, for each chunk of 32 channels.
  uint16_t* ex = static_cast<uint16_t*>(scratch);  // chunk k: 8 columns x 32 lanes
  const uint32_t row_at = kVectorBytes * v;
  // A byte's distance below the maximum has 256 values: their exponentials,
  // made once (a masked row's exponential runs may pass a byte above it).
  uint16_t e_of[256];
  softmax_b_e3_table(e_of, m8, s_k);
  // The distance is unsigned, so a byte above the maximum wraps: a maximum of 10 and a byte of 12
  // give 2^32 - 2. That is past the table, and the direct path reduces its product modulo 2^16
  // like the table entries.
  const auto exp_at = [&](uint32_t t) {
    return t < 256 ? e_of[t] : static_cast<uint16_t>(exp_e3((t * static_cast<uint32_t>(m8)) & 0xFFFF, s_k));
  };
  for (uint32_t c = 0; c < 8; ++c) {
    const uint32_t at = row_at + 32 * c;
    uint32_t mx = 0;
    const auto max_of = [&](uint32_t k) {
      const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * k);
      for (uint32_t l = 0; l < valid; ++l) mx = std::max<uint32_t>(mx, in[k][at + l]);
    };
    // Chunks outside the exponential runs keep e = 0.
    const auto exps_of = [&](uint32_t k) {
      const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * k);
      uint16_t* e = ex + 256 * k + 32 * c;
      // Only a mask byte of 255 lets a channel in. The mask is not consulted for the maximum,
      // which covers each valid lane of the chunks in its own run list.
      for (uint32_t l = 0; l < valid; ++l) e[l] = mask && mask[k][at + l] != 255 ? 0 : exp_at(mx - in[k][at + l]);
    };
    // The sum and the output loops below run over all 32 lanes of every chunk, so lanes at or past
    // d and chunks outside the runs must read as 0. They then add nothing and come out as 0.
    for (uint32_t k = 0; k < chunks; ++k) std::memset(ex + 256 * k + 32 * c, 0, 64);
    if (runs) {
      // The maximum has to be complete before any exponential is formed, since exps_of reads mx.
      runs->for_each(1, max_of);
      runs->for_each(0, exps_of);
    } else {
      for (uint32_t k = 0; k < chunks; ++k) max_of(k);
      if (mask) {
        for (uint32_t k = 0; k < chunks; ++k) exps_of(k);
      } else {
        // The maximum is over these very bytes: every distance is in the table.
        for (uint32_t k = 0; k < chunks; ++k) {
          const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * k);
          uint16_t* e = ex + 256 * k + 32 * c;
          const uint8_t* q = in[k] + at;
          for (uint32_t l = 0; l < valid; ++l) e[l] = e_of[mx - q[l]];
        }
      }
    }
    uint32_t S = 0;
    for (uint32_t k = 0; k < chunks; ++k)
      for (uint32_t l = 0; l < 32; ++l) S += ex[256 * k + 32 * c + l];
    const Reciprocal r = crouton_reciprocal(S, M, s_o, d, true);
    // out_b with its branches on r taken once per position.
    const int32_t sh = std::min(r.shift, 15);
    for (uint32_t k = 0; k < chunks; ++k) {
      const uint16_t* e = ex + 256 * k + 32 * c;
      uint8_t* o = out[k] + at;
      if (r.empty) {
        std::memset(o, 0, 32);
      } else if (sh >= 0 && r.y >= 0) {
        out_b_lanes(o, e, r.y, sh);
      } else if (sh >= 0) {
        for (uint32_t l = 0; l < 32; ++l)
          o[l] = static_cast<uint8_t>(std::clamp<int64_t>((((int64_t{e[l]} * r.y) >> 16 >> sh) + 1) >> 1, 0, 255));
      } else {
        for (uint32_t l = 0; l < 32; ++l) o[l] = out_b(e[l], r);
      }
    }
  }
}

// 16-bit blocks: rows [start, end) of each column block; 4 positions per row.
// The masked form's chunk classes of one row: 0 no part, 1 partly valid (the
// mask decides), 2 fully valid. Null processed: every chunk fully valid.
struct RowChunks {
  const uint8_t* const* processed;
  uint32_t chunks, lists;  // lists: processed entries per column block

  bool listed(uint32_t row, uint32_t which, uint32_t k) const {
    bool hit = false;
    scan_runs(processed, lists, kBlockRowBytes * row + kVectorBytes * which,
              [&](uint32_t first, uint32_t last) { return hit = first <= k && k <= last; });
    return hit;
  }
  uint8_t at(uint32_t row, uint32_t k) const {
    if (!processed) return 2;
    // The list of fully valid chunks is asked first, so a chunk named in both lists counts as
    // fully valid and its mask is not read.
    return listed(row, 1, k) ? 2 : listed(row, 0, k) ? 1 : 0;
  }
};

void crouton_rows_h(uint16_t* const* out_t, const uint16_t* const* in_t, int32_t m16, int32_t s_k, int32_t M,
                    int32_t s_o, int32_t d, int32_t width, int32_t start, int32_t end, uint32_t step,
                    const uint16_t* const* mask_t = nullptr, const uint16_t* const* processed_t = nullptr) {
  const uint32_t chunks = (static_cast<uint32_t>(d) + 31) / 32;
  uint8_t* const* out = reinterpret_cast<uint8_t* const*>(out_t);
  const uint8_t* const* in = reinterpret_cast<const uint8_t* const*>(in_t);
  const uint8_t* const* mask = reinterpret_cast<const uint8_t* const*>(mask_t);
  RowChunks rc{reinterpret_cast<const uint8_t* const*>(processed_t), chunks, run_list_blocks(chunks)};
  // Each pass handles one block of four columns, and a last block that is only partly inside width
  // is still done whole. The mask table moves in step with the data tables, while processed has
  // its own entry count per block. Null pointers are left alone.
  for (int32_t w = width; w > 0; w -= 4, out += step, in += step, mask += mask ? step : 0,
               rc.processed += rc.processed ? rc.lists : 0) {
    // start, end and row are byte offsets into a block, not row numbers, hence the division for
    // row_index.
    for (int32_t row = start; row < end; row += static_cast<int32_t>(kBlockRowBytes)) {
      const uint32_t row_index = static_cast<uint32_t>(row) / kBlockRowBytes;
      for (uint32_t c = 0; c < 4; ++c) {
        // Two columns share a vector with their halfwords interleaved, so channel l of a column
        // lies 4 l bytes on from here. For c = 3 the start is row + 130, and channel 5 is at row +
        // 150.
        const uint32_t at = static_cast<uint32_t>(row) + 128 * (c / 2) + 2 * (c % 2);
        const auto takes_part = [&](uint32_t k, uint8_t cls, uint32_t l) {
          return cls == 2 || (cls == 1 && load_scalar<uint16_t>(mask[k] + at + 4 * l) == 0xFFFF);
        };
        // If no channel takes part, mx and S both stay 0, the reciprocal is empty and the
        // position's outputs are all 0.
        uint32_t mx = 0;
        for (uint32_t k = 0; k < chunks; ++k) {
          const uint8_t cls = rc.at(row_index, k);
          const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * k);
          for (uint32_t l = 0; l < valid; ++l)
            if (takes_part(k, cls, l)) mx = std::max<uint32_t>(mx, load_scalar<uint16_t>(in[k] + at + 4 * l));
        }
        uint32_t S = 0;
        for (uint32_t k = 0; k < chunks; ++k) {
          const uint8_t cls = rc.at(row_index, k);
          const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * k);
          for (uint32_t l = 0; l < 32; ++l) {
            uint32_t x = 0;
            // The maximum was taken over these same lanes, so the difference cannot go below 0.
            // The product keeps 32 bits here, where the byte kernels cut it to 16.
            if (l < valid && takes_part(k, cls, l))
              x = exp_e3((mx - load_scalar<uint16_t>(in[k] + at + 4 * l)) * static_cast<uint32_t>(m16), s_k);
            store_scalar<uint16_t>(out[k] + at + 4 * l, static_cast<uint16_t>(x));  // kept in the output
            S += x;
          }
        }
        const Reciprocal r = crouton_reciprocal(S, M, s_o, d, false);
        // A second pass is needed because S is known only after all chunks are summed. It reads
        // back the exponentials stored in out and replaces them with the output codes.
        for (uint32_t k = 0; k < chunks; ++k)
          for (uint32_t l = 0; l < 32; ++l)
            store_scalar<uint16_t>(out[k] + at + 4 * l, out_h(load_scalar<uint16_t>(out[k] + at + 4 * l), r));
      }
    }
  }
}

}  // namespace

ZP_API void softmax_b_approx_crouton(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k, int32_t M,
                                     int32_t s_o, int32_t d, int32_t v, void* scratch) {
  crouton_row_b(out, in, nullptr, nullptr, m8, s_k, M, s_o, d, static_cast<uint32_t>(v), scratch);
}

ZP_API void softmax_b_approx_crouton_v79(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k,
                                         int32_t M, int32_t s_o, int32_t d, int32_t v, void* scratch) {
  crouton_row_b(out, in, nullptr, nullptr, m8, s_k, M, s_o, d, static_cast<uint32_t>(v), scratch);
}

ZP_API void softmax_b_approx_crouton_dLE32(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k,
                                           int32_t M, int32_t s_o, int32_t d, int32_t n, void* scratch) {
  // A row of eight positions spans two vectors, hence the step of 2; n counts vectors, and scratch
  // is reused from row to row.
  for (int32_t v = 0; v < n; v += 2) crouton_row_b(out, in, nullptr, nullptr, m8, s_k, M, s_o, d, static_cast<uint32_t>(v), scratch);
}

ZP_API void softmax_b_crouton_dLE256(uint8_t* const* out, const uint8_t* const* in, int32_t m8, int32_t s_k, int32_t M,
                                     int32_t s_o, int32_t d, int32_t n, void* scratch) {
  for (int32_t v = 0; v < n; v += 2) crouton_row_b(out, in, nullptr, nullptr, m8, s_k, M, s_o, d, static_cast<uint32_t>(v), scratch);
}

ZP_API void masked_softmax_b_approx_crouton(uint8_t* const* out, const uint8_t* const* in, const uint8_t* const* mask,
                                            const uint8_t* const* index, int32_t m8, int32_t s_k, int32_t M,
                                            int32_t s_o, int32_t d, int32_t v, void* scratch) {
  // v selects the data row and also the pair of vectors in the index blocks that hold this row's
  // two run lists.
  const ChunkRuns runs{index, static_cast<uint32_t>(v), (static_cast<uint32_t>(d) + 31) / 32};
  crouton_row_b(out, in, mask, &runs, m8, s_k, M, s_o, d, static_cast<uint32_t>(v), scratch);
}

ZP_API void softmax_h_approx_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                     int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start, int32_t end) {
  crouton_rows_h(out, in, m16, s_k, M, s_o, d, width, start, end, (static_cast<uint32_t>(d) + 31) / 32);
}

ZP_API int32_t softmax_h_approx_crouton_wrapper(uint16_t* const* out, const uint16_t* const* in, int32_t m16,
                                                int32_t s_k, int32_t M, int32_t s_o, int32_t d, int32_t width,
                                                int32_t start, int32_t end) {
  softmax_h_approx_crouton(out, in, m16, s_k, M, s_o, d, width, start, end);
  return 0;
}

ZP_API void softmax_h_approx_crouton_sarn(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                          int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start, int32_t end,
                                          int32_t block_stride) {
  // The caller sets the distance between the table entries of neighbouring column blocks, so it
  // may differ from the chunk count that the plain form uses.
  crouton_rows_h(out, in, m16, s_k, M, s_o, d, width, start, end, static_cast<uint32_t>(block_stride));
}

ZP_API void masked_softmax_h_approx_crouton(uint16_t* const* out, const uint16_t* const* in, int32_t m16, int32_t s_k,
                                            int32_t M, int32_t s_o, int32_t d, int32_t width, int32_t start,
                                            int32_t end, const uint16_t* const* mask, const uint16_t* const* processed,
                                            int32_t, const uint16_t* const*, int32_t) {
  crouton_rows_h(out, in, m16, s_k, M, s_o, d, width, start, end, (static_cast<uint32_t>(d) + 31) / 32, mask,
                 processed);
}

ZP_API int32_t masked_softmax_h_approx_crouton_wrapper(uint16_t* const* a0, const uint16_t* const* a1,
                                                       const uint16_t* const* a2, const uint16_t* const* a3,
                                                       int32_t a4, const uint16_t* const* a5, int32_t a6, int32_t a7,
                                                       int32_t a8, int32_t a9, int32_t a10, int32_t a11, int32_t a12,
                                                       int32_t a13, int32_t a14) {
  // The wrapper takes the mask and processed tables right after the inputs and the scalars last,
  // so the arguments are reordered here. a4, a5 and a6 land in parameters the kernel does not use.
  masked_softmax_h_approx_crouton(a0, a1, a7, a8, a9, a10, a11, a12, a13, a14, a2, a3, a4, a5, a6);
  return 0;
}

ZP_API void softmax_hf_crouton(uint16_t* const* out_t, const uint16_t* const* in_t, float k, int32_t d, int32_t v) {
  uint8_t* const* out = reinterpret_cast<uint8_t* const*>(out_t);
  const uint8_t* const* in = reinterpret_cast<const uint8_t* const*>(in_t);
  const uint32_t chunks = (static_cast<uint32_t>(d) + 31) / 32;
  const auto half = [](const uint8_t* p) {
    _Float16 h;
    std::memcpy(&h, p, 2);
    return static_cast<float>(h);
  };
  const auto store_half = [](uint8_t* p, float f) {
    const _Float16 h = static_cast<_Float16>(f);
    std::memcpy(p, &h, 2);
  };
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t at = kVectorBytes * static_cast<uint32_t>(v) + 128 * (c / 2) + 2 * (c % 2);
    // The first value replaces this start whatever it is, so a row made up of minus infinities
    // keeps that as its maximum.
    float mx = -65504.0f;
    bool first = true;
    for (uint32_t kk = 0; kk < chunks; ++kk) {
      const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * kk);
      for (uint32_t l = 0; l < valid; ++l) {
        const float x = half(in[kk] + at + 4 * l);
        mx = first || x > mx ? x : mx;
        first = false;
      }
    }
    float S = 0.0f;
    for (uint32_t kk = 0; kk < chunks; ++kk) {
      const uint32_t valid = std::min<uint32_t>(32, static_cast<uint32_t>(d) - 32 * kk);
      for (uint32_t l = 0; l < 32; ++l) {
        float e = 0.0f;
        if (l < valid) {
          // Only the magnitude of this product is used below, so the sign of k has no effect. The
          // result is 2 to the power of minus that magnitude.
          const uint32_t yb = float_bits((half(in[kk] + at + 4 * l) - mx) * k);
          // The lower limit caps the left shift at 5, which keeps q below 2^29 and the bit pattern
          // r positive. Larger magnitudes therefore end between 2^-64 and 2^-32, which rounds to 0
          // in float16. The upper limit turns tiny magnitudes into q = 0.
          const int32_t sh = std::clamp<int32_t>(127 - static_cast<int32_t>((yb >> 23) & 0xFF), -5, 31);
          const uint32_t mant = (yb & 0x7FFFFF) | 0x800000;
          const uint32_t q = sh >= 0 ? mant >> sh : mant << -sh;
          // q is the magnitude times 2^23, so subtracting it from the bits of 1.0 lowers the
          // exponent field by the integer part and the fraction field linearly by the rest.
          int64_t r = int64_t{0x3F800000} - q - 626;
          const int64_t u = (r >> 7) & 0xFFFF;
          // Bends the straight line within an octave onto the power of two. Halfway, at u = 32768,
          // it takes off about 0.0858 of the significand, from 1.5 to 1.4142. The maximum itself
          // ends slightly below 1, at about 0.99992.
          r += ((((((u * 1277) >> 7) + 1897600) * u >> 16) - 2551968) * u) >> 16;
          e = bits_float(static_cast<uint32_t>(r));
          // S adds the float values before they are rounded to float16 for storage, so it can
          // differ slightly from the sum of what out holds.
          S += e;
        }
        store_half(out[kk] + at + 4 * l, e);
      }
    }
    // 1/S is obtained as the reciprocal square root of S squared, which holds because S is a sum
    // of positive terms.
    const float s2 = S * S;
    const float inv = rsqrt_step(s2, rsqrt_estimate(s2, kRsqrtMagicSoftmax));
    for (uint32_t kk = 0; kk < chunks; ++kk)
      for (uint32_t l = 0; l < 32; ++l) store_half(out[kk] + at + 4 * l, half(out[kk] + at + 4 * l) * inv);
  }
}
