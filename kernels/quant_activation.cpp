// Quantized hard swish, PReLU, linear clip and swish.
#include <algorithm>
#include <cstdint>

#include "kernels/sarn_vec.h"
#include "quant_activation.h"

using namespace sarn;

namespace {

SARN_INLINE int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Keeps the low 32 bits and reads them as signed, so 2^31 becomes -2^31. The unsigned casts make
// the drop of the high bits explicit.
SARN_INLINE int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// v << k in 32 bits, wrapping; counts from 32 up clear it.
SARN_INLINE int32_t shl32(int64_t v, uint32_t k) { return k >= 32 ? 0 : wrap32(static_cast<int64_t>(static_cast<uint64_t>(v) << k)); }
// A 64-bit shift by 64 or more is undefined. Capped at 63, a larger count leaves just the sign, 0
// or -1.
SARN_INLINE int64_t sar(int64_t v, uint32_t k) { return v >> std::min<uint32_t>(k, 63); }
// The rounding shift (v + 2^(s-1)) >> s, v itself for s = 0.
SARN_INLINE int64_t rshift(int64_t v, uint32_t s) {
  // Halves go towards plus infinity: 5 by 1 gives 3, -5 by 1 gives -2. From 63 up the addend would
  // no longer fit, so the sign alone is returned.
  return s == 0 ? v : s >= 63 ? (v < 0 ? -1 : 0) : (v + (int64_t{1} << (s - 1))) >> s;
}
// Rounding fractional multiplies: (2ab + 2^15) >> 16 and (2ab + 2^31) >> 32.
// The second is formed as (ab + 2^30) >> 31, the same value: 2ab overflowed
// 64 bits for two 32-bit operands of -2^31, whose product is 2^31 exactly.
SARN_INLINE int64_t rmul15(int64_t a, int64_t b) { return (2 * a * b + 0x8000) >> 16; }
// Two operands of -2^31 give 2^31, one past the 32-bit range, so callers saturate the result
// before using it.
SARN_INLINE int64_t rmul31(int64_t a, int64_t b) { return (a * b + (int64_t{1} << 30)) >> 31; }

// A multiplier with its two shift counts in one word: signed m in the low half, s in bits 16 to
// 23, k in the top byte. 0x02034000 unpacks to m = 16384, s = 3 and k = 2.
struct ScaleWord {
  int32_t m;
  uint32_t s, k;
  explicit ScaleWord(uint32_t w) : m(static_cast<int16_t>(w & 0xFFFF)), s((w >> 16) & 0xFF), k(w >> 24) {}
};

// The per-call constants hoisted: pre-shifts as 32-bit wrapping multipliers,
// the rounding addend and count of the output shift, the shifted offset.
struct HardSwish {
  int32_t z;
  // Multiplying by these in unsigned arithmetic is the wrapping left shift. Zero stands for counts
  // of 32 and more, which clear the value as shl32 does.
  uint32_t kg_mul, ko_mul;
  int32_t mg, mo, sg;
  int64_t bias, round_add;
  uint32_t so;
  HardSwish(int32_t z_, int32_t o, uint32_t mw_out, uint32_t mw_gate) : z(z_) {
    const ScaleWord out(mw_out), gate(mw_gate);
    kg_mul = gate.k >= 32 ? 0u : 1u << gate.k;
    ko_mul = out.k >= 32 ? 0u : 1u << out.k;
    mg = gate.m;
    mo = out.m;
    // The gate value is already saturated to 32 bits, so a shift by 31 leaves its sign and larger
    // counts would change nothing.
    sg = static_cast<int32_t>(std::min<uint32_t>(gate.s, 31));
    // The offset is scaled up by the output shift so that it can be added before that shift, and
    // value and offset are rounded once together.
    bias = shl32(o, out.s);
    // The cap keeps the rounding addend within 64 bits. A 32-bit sum already rounds to 0 at this
    // count.
    so = std::min<uint32_t>(out.s, 62);
    round_add = so == 0 ? 0 : int64_t{1} << (so - 1);
  }
  // Two products are formed from the same distance x - z: dg becomes the gate g, a fraction of
  // 32768, and dv the scaled value that g multiplies. Each stage saturates to 32 bits except the
  // pre-shifts, which wrap.
  SARN_INLINE uint16_t operator()(int32_t x) const {
    const uint32_t d = static_cast<uint32_t>(x - z);
    const int32_t dg = static_cast<int32_t>(d * kg_mul), dv = static_cast<int32_t>(d * ko_mul);
    const int64_t g1 = saturate<int32_t, int64_t>(rmul15(dg, mg));
    const int64_t g3 = saturate<int32_t, int64_t>((g1 >> sg) + 32768);
    // At x = z the gate sum is 32768, so g is 16384, one half. Sums of 0 or less close the gate,
    // and the top is 32767 rather than a full 32768.
    const int64_t g = clampi((g3 + 1) >> 1, 0, 32767);
    const int64_t v = saturate<int32_t, int64_t>(rmul15(dv, mo));
    const int64_t q = saturate<int32_t, int64_t>(saturate<int32_t, int64_t>(rmul15(v, g)) + bias);
    return static_cast<uint16_t>(saturate<uint16_t, int64_t>((q + round_add) >> so));
  }
};

}  // namespace

ZP_API void sarn_hardswish_flat_u16(const uint16_t* in, uint16_t* out, int32_t n, int32_t z, int32_t o,
                                    uint32_t mw_out, uint32_t mw_gate) {
  const HardSwish f(z, o, mw_out, mw_gate);
  for (int32_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

ZP_API void sarn_hardswish_crouton_u16(const uint16_t* const* in, uint16_t* const* out, int32_t nblocks, int32_t z,
                                       int32_t o, uint32_t mw_out, uint32_t mw_gate, int32_t nvec) {
  const HardSwish f(z, o, mw_out, mw_gate);
  // nvec counts groups of 64 elements. The clamp holds the writes to at most 1024 elements of a
  // block, and a negative count writes none.
  const int32_t elems = std::clamp(nvec, 0, 16) * 64;
  for (int32_t b = 0; b < nblocks; ++b)
    for (int32_t e = 0; e < elems; ++e) out[b][e] = f(in[b][e]);
}

ZP_API void sarn_prelu_u8(uint8_t* const* out, const uint8_t* const* in, const uint8_t* slopes, int32_t nspatial,
                          int32_t nd32, uint32_t zeros, int32_t m_neg, int32_t m_pos, uint32_t shifts) {
  // zeros packs three values: the unsigned input zero point in the low byte, the signed slope zero
  // point in the next, and the signed output offset in the high half.
  const int32_t z = zeros & 0xFF, za = static_cast<int8_t>(zeros >> 8), o = static_cast<int16_t>(zeros >> 16);
  const uint32_t s_neg = shifts & 0xFFFF, s_pos = shifts >> 16;
  for (int32_t c = 0; c < nd32; ++c) {
    int32_t a[32];
    // One slope per channel of this chunk, less its zero point. They are formed once because every
    // spatial block of the chunk uses the same 32.
    for (int k = 0; k < 32; ++k) a[k] = slopes[32 * c + k] - za;
    for (int32_t i = 0; i < nspatial; ++i) {
      // The pointer table runs over depth chunks first: the nd32 blocks of one spatial position
      // are adjacent.
      const uint8_t* src = in[i * nd32 + c];
      uint8_t* dst = out[i * nd32 + c];
      for (uint32_t j = 0; j < kBlockBytes; ++j) {
        const int32_t d = src[j] - z;
        // Below the zero point the distance takes the channel's slope, otherwise none. The left
        // shift and the fractional multiply form the scale: d = 10 with s_pos = 1 and m_pos = 2^30
        // gives 10 again.
        const int64_t y = saturate<int32_t, int64_t>(d < 0 ? rmul31(shl32(d * a[j % 32], s_neg), m_neg)
                                                           : rmul31(shl32(d, s_pos), m_pos));
        // The saturation before the offset affects results: y = 40000 with o = -32768 becomes
        // 32767 - 32768 = -1 and ends as 0, where an unsaturated sum would end as 255.
        const int64_t u = saturate<int16_t, int64_t>(saturate<int16_t, int64_t>(y) + o);
        dst[j] = static_cast<uint8_t>(saturate<uint8_t, int64_t>(u));
      }
    }
  }
}

// Here each negative-side multiplier is used directly, with no slope zero point, and one shift
// serves both sides. Bits 8 to 15 of packed are not read.
ZP_API void sarn_prelu_u8_scaled(uint8_t* const* out, const uint8_t* const* in, const int16_t* neg_multipliers,
                                 int32_t nspatial, int32_t nd32, uint32_t packed, int32_t m_pos, int32_t s) {
  const int32_t z = packed & 0xFF, o = static_cast<int16_t>(packed >> 16);
  const int32_t mp = static_cast<int16_t>(m_pos);
  const uint32_t sh = static_cast<uint32_t>(s);
  for (int32_t c = 0; c < nd32; ++c) {
    const int16_t* mn = neg_multipliers + 32 * c;
    for (int32_t i = 0; i < nspatial; ++i) {
      const uint8_t* src = in[i * nd32 + c];
      uint8_t* dst = out[i * nd32 + c];
      for (uint32_t j = 0; j < kBlockBytes; ++j) {
        // Seven fraction bits are added, and the distance still fits 16 bits (at most 32640). A
        // distance of 10 becomes 1280; with a multiplier of 16384 it is 640, and a shift of 6
        // returns 10.
        const int32_t d = src[j] * 128 - z * 128;
        const int64_t p = saturate<int16_t, int64_t>(rmul15(d, d < 0 ? mn[j % 32] : mp));
        const int64_t u = saturate<int16_t, int64_t>(p + shl32(o, sh));
        dst[j] = static_cast<uint8_t>(saturate<uint8_t, int64_t>(rshift(u, sh)));
      }
    }
  }
}

// params holds 64 words per chunk of 32 channels, in pairs: an unsigned multiplier for inputs
// above z, then a signed one for those below. The strides count table entries between spatial
// positions.
ZP_API void prelu_h_111d(uint16_t* const* out, const uint16_t* const* in, const uint16_t* params, int32_t s,
                         int32_t depth, int32_t nspatial, int32_t z, int32_t o, int32_t in_stride,
                         int32_t out_stride) {
  const uint32_t sh = static_cast<uint32_t>(s);
  const int32_t chunks = depth <= 0 ? 0 : (depth + 31) / 32;
  const int64_t bias = shl32(o, sh);
  for (int32_t c = 0; c < chunks; ++c) {
    const uint16_t* pv = params + 64 * c;
    for (int32_t i = 0; i < nspatial; ++i) {
      const uint16_t* src = in[c + i * in_stride];
      uint16_t* dst = out[c + i * out_stride];
      for (uint32_t e = 0; e < 1024; ++e) {
        // Two neighbouring elements share a channel, as each block interleaves two columns:
        // elements 66 and 67 are both channel 1.
        const uint32_t ch = (e % 64) >> 1;
        const int64_t x = src[e];
        // At most one of the two is nonzero, so their weighted sum picks the side without a
        // branch. neg is a positive distance, so a slope that falls with x below z needs a
        // negative multiplier.
        const int64_t pos = std::max<int64_t>(x - z, 0), neg = std::max<int64_t>(z - x, 0);
        // Formed in 32 bits without saturation.
        const int32_t sum = wrap32(pos * pv[2 * ch] + neg * static_cast<int16_t>(pv[2 * ch + 1]) + bias);
        dst[e] = static_cast<uint16_t>(saturate<uint16_t, int64_t>(rshift(sum, sh)));
      }
    }
  }
}

namespace {

// The clip word carries the lower bound in bits 16 to 23 and the upper bound in the low byte. Only
// the low 16 bits of the multiplier count.
struct LinearClip {
  int32_t m, off;
  uint32_t s;
  int32_t lower, upper;
  LinearClip(int32_t m_, int32_t s_, int32_t off_, uint32_t clip)
      : m(static_cast<int16_t>(m_)), off(off_), s(static_cast<uint32_t>(s_)), lower((clip >> 16) & 0xFF), upper(clip & 0xFF) {}
  SARN_INLINE uint8_t operator()(uint16_t x) const {
    // This maps the whole unsigned range into signed 16 bits, 0 to 32767 and 65535 to -32768. The
    // order is reversed, so an output that rises with x needs a negative m.
    const int32_t v = static_cast<int16_t>(x ^ 0x7FFF);  // 32767 - x
    // With m = -32768 and x = 65535 the product is 32768, which the inner saturation brings to
    // 32767 before the offset is added.
    const int64_t y = saturate<int16_t, int64_t>(saturate<int16_t, int64_t>(rmul15(v, m)) + off);
    // The minimum last: lower > upper gives upper.
    const int64_t c = saturate<uint8_t, int64_t>(rshift(y, s));
    return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(c, lower), upper));
  }
};

}  // namespace

ZP_API void linearclip_u16tou8_flat(uint8_t* out, const uint16_t* in, int32_t m, int32_t s, int32_t off,
                                    uint32_t clip, int32_t n) {
  const LinearClip f(m, s, off, clip);
  for (int32_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

ZP_API void linearclip_u16tou8_crouton(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t m, int32_t s,
                                       int32_t off, uint32_t clip, int32_t) {
  const LinearClip f(m, s, off, clip);
  const auto* otab = reinterpret_cast<uint8_t* const*>(static_cast<uintptr_t>(out->blocks));
  const auto* itab = reinterpret_cast<const uint8_t* const*>(static_cast<uintptr_t>(in->blocks));
  // All extents come from the input descriptor; the output one supplies its table and strides.
  // They round up to whole blocks, so padding elements are converted too.
  const uint32_t rblocks = (in->height + 7) / 8, chunks = (in->depth + 31) / 32;
  // A width of 9 gives three input and two output blocks. The last output block then gets its
  // first four columns only, and the loop's bound on half prevents a read past the input's
  // columns.
  const uint32_t in_cblocks = (in->width + 3) / 4, out_cblocks = (in->width + 7) / 8;
  for (uint32_t rb = 0; rb < rblocks; ++rb)
    for (uint32_t cb = 0; cb < out_cblocks; ++cb)
      for (uint32_t ch = 0; ch < chunks; ++ch) {
        uint8_t* dst = otab[rb * out->row_blocks + cb * out->depth_blocks + ch];
        // One 8-bit block holds the columns of two 16-bit blocks.
        for (uint32_t half = 0; half < 2 && 2 * cb + half < in_cblocks; ++half) {
          const uint8_t* src = itab[rb * in->row_blocks + (2 * cb + half) * in->depth_blocks + ch];
          for (uint32_t r = 0; r < 8; ++r)
            for (uint32_t c = 0; c < 4; ++c)
              for (uint32_t k = 0; k < 32; ++k) {
                uint16_t x;
                // A 16-bit row interleaves columns 0 and 1 in its first 128 bytes and columns 2
                // and 3 in the rest, while an 8-bit row keeps 32 channels per column together. Row
                // 1, column 3, channel 5 is read at byte 406 and, for half = 1, written at 485.
                std::memcpy(&x, src + 256 * r + 128 * (c / 2) + 4 * k + 2 * (c % 2), 2);
                dst[256 * r + 32 * (4 * half + c) + k] = f(x);
              }
        }
      }
}

// ---- Swish ----------------------------------------------------------------------

namespace {
// These four arrays are the coefficients of one cubic per segment, from the third power down to
// the constant, with the same index selecting the segment in each.
constexpr int16_t kA3[16] = {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006,
                             -5405, -4952, -3158, 262, 4941, 9594, 12789, 13087};
constexpr int16_t kA2[16] = {-36, -390, -672, -1115, -1760, -2667, -3894, -5465,
                             -7354, -9406, -11296, -12509, -12443, -10586, -6953, -2101};
constexpr int16_t kA1[16] = {-58, -117, -250, -475, -837, -1392, -2214, -3385,
                             -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927};
constexpr int16_t kA0[16] = {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044,
                             30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494};

// Cubic and linear coefficients alternate in the first 32 entries, quadratic and constant ones in
// the last 32. swish_u16_crouton indexes its table by this layout, so both must change together.
struct SigmoidTable {
  int16_t h[64];
  constexpr SigmoidTable() : h() {
    for (int i = 0; i < 16; ++i) {
      h[2 * i] = kA3[i];
      h[2 * i + 1] = kA1[i];
      h[32 + 2 * i] = kA2[i];
      h[33 + 2 * i] = kA0[i];
    }
  }
};
constexpr SigmoidTable kSigmoid;

SARN_INLINE int64_t rm(int64_t a, int64_t b) { return saturate<int16_t, int64_t>(rmul15(a, b)); }

}  // namespace

ZP_API const int16_t sarn_swish_sigmoid_table[64] = {
#define ROW(i) kSigmoid.h[i]
    ROW(0),  ROW(1),  ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),  ROW(8),  ROW(9),  ROW(10),
    ROW(11), ROW(12), ROW(13), ROW(14), ROW(15), ROW(16), ROW(17), ROW(18), ROW(19), ROW(20), ROW(21),
    ROW(22), ROW(23), ROW(24), ROW(25), ROW(26), ROW(27), ROW(28), ROW(29), ROW(30), ROW(31), ROW(32),
    ROW(33), ROW(34), ROW(35), ROW(36), ROW(37), ROW(38), ROW(39), ROW(40), ROW(41), ROW(42), ROW(43),
    ROW(44), ROW(45), ROW(46), ROW(47), ROW(48), ROW(49), ROW(50), ROW(51), ROW(52), ROW(53), ROW(54),
    ROW(55), ROW(56), ROW(57), ROW(58), ROW(59), ROW(60), ROW(61), ROW(62), ROW(63),
#undef ROW
};

ZP_API void swish_u16_crouton(uint16_t* const* out, const uint16_t* const* in, const int16_t* table, int32_t nblocks,
                              int32_t height, int32_t z, int32_t m_in, int32_t s_in, int32_t bias, int32_t m_out,
                              int32_t o) {
  int16_t tb[64];
  // The local copy keeps the coefficients fixed for the call, even if an output block overlaps the
  // caller's table.
  std::memcpy(tb, table, sizeof tb);
  // Two groups of 64 elements per row, but never fewer than three groups or more than a block:
  // heights 0 and 1 give 192 elements, 2 gives 256, and 8 or more 1024.
  const int32_t elems = std::max(3, std::min(16, 2 * std::max(height, 0))) * 64;
  for (int32_t b = 0; b < nblocks; ++b) {
    const uint16_t* src = in[b];
    uint16_t* dst = out[b];
    for (int32_t e = 0; e < elems; ++e) {
      const int64_t x = src[e];
      const int64_t u = saturate<uint16_t, int64_t>(sar((x < z ? z - x : x - z) * m_in, static_cast<uint32_t>(s_in)));
      // Squaring the complement makes w largest near z and 0 once u saturates. Its top four bits
      // choose the segment and the low twelve are the position within it.
      const int64_t v = 65535 - u, w = (v * v) >> 16;
      const int32_t i = static_cast<int32_t>(w >> 12);
      const int64_t f = w & 0xFFF;
      int64_t acc = tb[2 * i];
      acc = saturate<int16_t, int64_t>(rm(acc, f) + tb[32 + 2 * i]);
      acc = saturate<int16_t, int64_t>(rm(acc, f) + tb[2 * i + 1]);
      // The last Horner step takes 2f, so the linear coefficients carry half the scale that f
      // alone would need. At x = z, with the table above, q comes to 0 and sig16 to 32768, one
      // half.
      const int64_t q = saturate<int16_t, int64_t>(rm(acc, 2 * f) + tb[33 + 2 * i]);
      // The complement, -1 - q, mirrors the curve for inputs below z and cannot leave 16 bits.
      const int64_t sigma = x < z ? ~q : q;
      const int64_t sig16 = (2 * ((sigma + 32768) >> 1)) & 0xFFFF;  // the sigmoid in Q16
      // (x - z) times sig16 can approach 2^32, and the sum wraps rather than saturates, so bias
      // has to place it within the signed 32-bit range.
      const int32_t t = wrap32(x * sig16 - int64_t{z} * sig16 + bias);
      const int64_t r = saturate<int32_t, int64_t>(saturate<int32_t, int64_t>(rmul31(t, m_out)) + o);
      // The sum carries three fraction bits, so o is in eighths of an output code: 12 alone gives
      // (12 + 4) >> 3 = 2.
      dst[e] = static_cast<uint16_t>(saturate<uint16_t, int64_t>(rshift(r, 3)));
    }
  }
}

namespace {

// (M >> 16) d + (((M & 0xFFFF) d) >> 16) in 32 bits, shifted left by -s or right by s.
SARN_INLINE uint32_t scaled(uint32_t m, uint32_t d, int32_t s) {
  // Splitting m keeps both partial products within 32 bits for d up to 65535, and the sum is m d /
  // 65536 rounded down: m = 0x18000 and d = 3 give 3 + 1 = 4.
  const uint32_t t = (m >> 16) * d + (((m & 0xFFFF) * d) >> 16);
  const uint32_t count = static_cast<uint32_t>(s < 0 ? -s : s);
  if (count >= 32) return 0;
  return s < 0 ? t << count : t >> count;
}

}  // namespace

ZP_API void swish16b_h(uint16_t* out, const uint16_t* in, int32_t n, uint32_t m_exp, int32_t z, uint32_t m_out,
                       int32_t o, int32_t s) {
  // Sign-extends the low seven bits: 0x7F becomes -1, a left shift by 1 in scaled, and 5 stays a
  // right shift by 5.
  const int32_t sh = ((s & 0x7F) ^ 0x40) - 0x40;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = in[i];
    const bool neg = x < z;
    const uint32_t d = static_cast<uint32_t>(neg ? z - x : x - z);
    const uint32_t t = scaled(m_exp, d, sh);
    const int64_t f = t & 0xFFFF;
    // t is an exponent with 16 fraction bits; this is its whole part. Beyond 16 the power has
    // already shrunk to almost nothing, and the cap keeps the shift count valid.
    const uint32_t nn = std::min<uint32_t>(t >> 16, 16);
    // About 65536 x 2^(-f / 65536).
    const int64_t p =
        (f * ((f * ((f * ((f * 3591 - 1828805663) >> 20) + 514242896) >> 16) - 1488285871) >> 16) + 2147479190) >> 15;
    // The test on nn avoids a negative shift count in the rounding addend when there is nothing to
    // shift.
    const int64_t e = ((p + (nn > 0 ? int64_t{1} << (nn - 1) : 0)) >> nn) & 0xFFFF;
    // 65536 / (1 + e / 65536), one Newton step after the polynomial.
    const int64_t r = (e * ((e * ((1473799775 - 7716 * e) >> 16) - 2041813469) >> 16) + 2144772109) >> 15;
    // r ^ 131071 is 131071 - r, about 2 - r in 16 fraction bits, so the bracket is 2 - r(1 + e)
    // and the step multiplies it by r.
    const int64_t r1 = (((r ^ 131071) - ((r * e) >> 16)) * r) >> 16;
    const int64_t sigma = neg ? (65535 ^ r1) : r1;
    const uint32_t vu = scaled(m_out, d, sh);
    const int32_t v = neg ? wrap32(-int64_t{vu}) : static_cast<int32_t>(vu);
    // v is split into a signed high half and an unsigned low half, which together give the product
    // with sigma shifted right by 16. The rounding addend applies only from z upwards; below z the
    // result rounds down.
    const int64_t res = o + int64_t{v >> 16} * sigma + (((neg ? 0 : 32767) + int64_t{v & 0xFFFF} * sigma) >> 16);
    out[i] = static_cast<uint16_t>(saturate<uint16_t, int64_t>(res));
  }
}
