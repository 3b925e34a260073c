// Arcsine and arctangent of 16-bit quantized elements by piecewise
// polynomials on unsigned fixed-point values: table lookups, multiplies and
// shifts per lane, no division and no floating point per element.
#include "inverse_trig.h"

#include "kernels/include/multiplier_word.h"
#include "sarn_conventions.h"

namespace {

constexpr uint32_t kLanes = sarn::kVectorBytes / 2;

// Per range, 16 segments: entry 2k c0 and 2k + 1 c2 of segment k, entry
// 32 + 2k c1 and 33 + 2k c3. c0 is the segment start's angle rounded; the
// rest a fit that keeps every angle within 2 units.
alignas(128) constexpr uint16_t kAsinLow[64] = {  // u below 0xE000, segments of 4096
    0x0000, 0x0000, 0x0801, 0x0100, 0x100B, 0x0206, 0x1825, 0x0324,
    0x2058, 0x0467, 0x28AE, 0x05BF, 0x3134, 0x0789, 0x39F6, 0x09A7,
    0x4305, 0x0C57, 0x4C78, 0x0FF1, 0x566B, 0x150B, 0x6107, 0x1CCC,
    0x6C8D, 0x26AE, 0x7966, 0x3CBD, 0x0000, 0x0000, 0x0000, 0x0000,
    0x4000, 0x02AE, 0x4020, 0x02C7, 0x407F, 0x02DB, 0x4125, 0x0313,
    0x4218, 0x038B, 0x4369, 0x0400, 0x450A, 0x0511, 0x472C, 0x0650,
    0x49E9, 0x083D, 0x4D69, 0x0B4C, 0x51FE, 0x1077, 0x582E, 0x19CD,
    0x60EE, 0x3FDC, 0x6DFA, 0x8EC1, 0x0000, 0x0000, 0x0000, 0x0000};
alignas(128) constexpr uint16_t kAsinMid[64] = {  // 0xE000 to 0xFDFF, segments of 512
    0x8860, 0x01E2, 0x8A79, 0x0221, 0x8CA3, 0x025E, 0x8EE0, 0x02A7,
    0x9132, 0x02FA, 0x939C, 0x0369, 0x9621, 0x03ED, 0x98C7, 0x04A7,
    0x9B91, 0x058E, 0x9E89, 0x06D0, 0xA1B7, 0x0892, 0xA52B, 0x0B55,
    0xA8FA, 0x0FEF, 0xAD4B, 0x14C3, 0xB268, 0x26F1, 0x0000, 0x0000,
    0x108A, 0x0074, 0x1108, 0x0095, 0x1198, 0x00B1, 0x1232, 0x00D5,
    0x12EA, 0x00F9, 0x13B7, 0x0149, 0x14A9, 0x0198, 0x15B8, 0x0219,
    0x16FF, 0x02DD, 0x1887, 0x03EF, 0x1A75, 0x05D8, 0x1CE8, 0x0921,
    0x204B, 0x1019, 0x2563, 0x392F, 0x2D95, 0xAABD, 0x0000, 0x0000};
alignas(128) constexpr uint16_t kAsinHigh[64] = {  // 0xFE00 to 0xFFDF, segments of 32
    0xB90D, 0x0203, 0xB98F, 0x0230, 0xBA16, 0x026A, 0xBAA2, 0x02B4,
    0xBB33, 0x0313, 0xBBCA, 0x037B, 0xBC68, 0x040B, 0xBD0F, 0x04BC,
    0xBDBF, 0x05A7, 0xBE7A, 0x06E2, 0xBF43, 0x08B4, 0xC01E, 0x0B65,
    0xC110, 0x0FFE, 0xC222, 0x18A0, 0xC368, 0x3EA6, 0x0000, 0x0000,
    0x0806, 0x0109, 0x084B, 0x0121, 0x0892, 0x0159, 0x08E1, 0x01A2,
    0x0940, 0x020D, 0x09AB, 0x0281, 0x0A26, 0x0334, 0x0AAE, 0x0436,
    0x0B53, 0x05A8, 0x0C18, 0x07D9, 0x0D13, 0x0B9C, 0x0E4C, 0x1238,
    0x1002, 0x1FFF, 0x127B, 0x41AE, 0x1658, 0x23C4, 0x0000, 0x0000};
// The last 32 magnitudes, 0xFFE0 + k: asin((0xFFE1 + k) / 2^16) truncated,
// the last one pi/2.
alignas(64) constexpr uint16_t kAsinTop[32] = {
    50463, 50480, 50496, 50513, 50531, 50548, 50566, 50585, 50603, 50622, 50642, 50662, 50682, 50703, 50725, 50747,
    50770, 50794, 50819, 50844, 50871, 50899, 50928, 50959, 50992, 51028, 51067, 51109, 51158, 51215, 51290, 51471};

// The reciprocal's quartics by quarter of f (A to E), the arctangent's
// quadratics by quarter of 2z (F signed, G, H).
constexpr uint16_t kRecA[4] = {0x48F7, 0x1B25, 0x0BAE, 0x05A2};
constexpr uint16_t kRecB[4] = {0xEB5B, 0x99E7, 0x5F6C, 0x3C46};
constexpr uint16_t kRecC[4] = {0xFE5A, 0xE1CC, 0xB7D5, 0x9151};
constexpr uint16_t kRecD[4] = {0xFFF4, 0xFB44, 0xEDB6, 0xDAD9};
constexpr uint16_t kRecE[4] = {0x8001, 0x7FB4, 0x7E0A, 0x7A8E};
constexpr int16_t kAtanF[4] = {int16_t(0xF8A1), int16_t(0xEE45), int16_t(0xEBCB), int16_t(0xEE2D)};
constexpr uint16_t kAtanG[4] = {0x812B, 0x8A8F, 0x8E94, 0x8706};
constexpr uint16_t kAtanH[4] = {0x012B, 0x0238, 0x02FE, 0x0001};

constexpr uint32_t kQuarterPi = 25736, kHalfPi = 51472;

// The two scale words: the input's magnitude and the output's Q15 angle.
struct Scales {
  uint32_t in_m, in_l, in_r;
  uint32_t out_m, out_l, out_r;
};

Scales scales(float s_in, float inv_s_out) {
  // The output multiplier carries a factor just below 1 (0x3F7FFF58).
  uint32_t bits = 0x3F7FFF58;
  float shrink;
  __builtin_memcpy(&shrink, &bits, 4);
  const uint32_t wi = trisk::encode_multiplier_word(s_in * 32768.0f, 1, 111);
  const uint32_t wo = trisk::encode_multiplier_word(inv_s_out * (1.0f / 32768.0f) * shrink, 0, 111);
  return {wi & 0x7FFF, wi >> 24, wi >> 16 & 0xFF, wo & 0x7FFF, wo >> 24, wo >> 16 & 0xFF};
}

inline uint64_t shr(uint64_t v, uint32_t s) { return s >= 64 ? 0 : v >> s; }

constexpr uint64_t kMagnitudeMax = uint64_t{1} << 62;

// (m << pre) · M / 2^15 >> R, truncating (the shifts taken together, which
// is the same floor); saturated far above any angle's range.
inline uint64_t magnitude(uint32_t m, uint32_t pre, uint32_t M, uint32_t R) {
  const uint64_t p = uint64_t{m} * M;
  const int sh = static_cast<int>(15 + R) - static_cast<int>(pre);
  if (sh >= 0) return shr(p, static_cast<uint32_t>(sh));
  if (p == 0) return 0;
  if (-sh >= 62 || p > (kMagnitudeMax >> -sh)) return kMagnitudeMax;
  return p << -sh;
}

uint32_t asin_angle(uint32_t u) {
  if (u >= 0xFFE0) return kAsinTop[u - 0xFFE0];
  uint16_t const* t;
  uint32_t k, p;
  if (u < 0xE000) {
    t = kAsinLow, k = u >> 12, p = (u & 0xFFF) << 1;
  } else if (u < 0xFE00) {
    t = kAsinMid, k = (u >> 9) - 0x70, p = (u & 0x1FF) << 4;
  } else {
    t = kAsinHigh, k = (u >> 5) - 0x7F0, p = (u & 0x1F) << 7;
  }
  const uint32_t c0 = t[2 * k], c2 = t[2 * k + 1], c1 = t[32 + 2 * k], c3 = t[33 + 2 * k];
  uint32_t s = (((c3 * p) >> 16) + c2) * p >> 16;
  s = (s + c1) * p >> 16;
  return 2 * ((s + c0 + 1) >> 1);
}

// (x · f / 2^16 + c / 2) held in 16 bits, as a halving add: one rounding
// (floor) for the product and the halved coefficient together.
inline int32_t step(int32_t x, uint32_t f, int32_t c) {
  const int32_t p = static_cast<int32_t>((int64_t{x} * f) >> 15);
  return static_cast<int16_t>(static_cast<uint16_t>((p + c) >> 1));
}

// atan(t / 2^15) · 2^15 for a Q15 magnitude t.
uint32_t atan_angle(uint64_t t) {
  uint32_t z;
  const bool big = t >= 0x8000;
  if (!big) {
    z = static_cast<uint32_t>(t);
  } else {
    const int len = 64 - __builtin_clzll(t);
    const int k = len - 16;
    const int lead = len - 1;  // the 16 bits after the leading one
    const uint32_t f = static_cast<uint32_t>((lead >= 16 ? t >> (lead - 16) : t << (16 - lead)) & 0xFFFF);
    const uint32_t s = f >> 14;
    int32_t x = kRecA[s];
    x = step(x, f, -int32_t{kRecB[s]});
    x = step(x, f, kRecC[s]);
    x = step(x, f, -int32_t{kRecD[s]});
    const int32_t P = step(x, f, kRecE[s]);
    z = k >= 32 ? 0 : static_cast<uint32_t>((P < 0 ? 0 : P) >> k) + (0x4000u >> k);
  }
  uint32_t a;
  if (z == 0x8000) {
    a = kQuarterPi;
  } else {
    const uint32_t g = (2 * z) & 0xFFFF, s = g >> 14;
    int32_t x = kAtanF[s];
    x = step(x, g, kAtanG[s]);
    const int32_t q = step(x, g, -int32_t{kAtanH[s]});
    const int32_t h = q + 150;
    a = h <= 0 ? 0 : h >= 32767 ? 65535 : static_cast<uint32_t>(2 * h);
  }
  if (big) return a >= kHalfPi ? 0 : kHalfPi - a;
  return a;
}

// The angle in output codes around zp_out, mirrored for a negative input.
inline uint16_t requantize(uint32_t angle, bool negative, Scales const& c, int32_t zp_out) {
  const uint64_t p = uint64_t{angle} * c.out_m;  // below 2^31
  int64_t v;
  if (p == 0) {
    v = 0;
  } else if (c.out_l >= 33) {
    v = 65535;
  } else {
    // Rounded at 2^15, then the right shift rounded as the scale word's
    // other kernels do.
    const uint64_t y = ((p << c.out_l) + (1u << 14)) >> 15;
    const uint64_t r = c.out_r == 0 ? y : c.out_r >= 64 ? 0 : (y + (uint64_t{1} << (c.out_r - 1))) >> c.out_r;
    v = r > 65535 ? 65535 : static_cast<int64_t>(r);
  }
  const int64_t o = negative ? int64_t{zp_out} - v : int64_t{zp_out} + v;
  return static_cast<uint16_t>(o < 0 ? 0 : o > 65535 ? 65535 : o);
}

inline uint32_t distance(uint16_t q, int32_t zp_in, bool& negative) {
  const int64_t d = int64_t{q} - zp_in;
  negative = d < 0;
  const int64_t m = negative ? -d : d;
  return m > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}

}  // namespace

void asin_u16_core(uint16_t* out, uint16_t const* in, uint32_t nvec, float s_in, int32_t zp_in, float inv_s_out,
                   int32_t zp_out) {
  const Scales c = scales(s_in, inv_s_out);
  for (uint32_t v = 0; v < nvec; ++v, in += kLanes, out += kLanes) {
    uint16_t r[kLanes];
    for (uint32_t j = 0; j < kLanes; ++j) {
      bool neg;
      const uint32_t m = distance(in[j], zp_in, neg);
      // |x| of 1 or more is pi/2, not a wrapped magnitude.
      const uint64_t u = magnitude(m, c.in_l + 1, c.in_m, c.in_r);  // |x| · 2^16
      r[j] = requantize(asin_angle(u > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(u)), neg, c, zp_out);
    }
    __builtin_memcpy(out, r, sizeof r);
  }
}

void atan_u16_core(uint16_t* out, uint16_t const* in, uint32_t nvec, float s_in, uint32_t, int32_t zp_in,
                   float inv_s_out, int32_t zp_out) {
  const Scales c = scales(s_in, inv_s_out);
  for (uint32_t v = 0; v < nvec; ++v, in += kLanes, out += kLanes) {
    uint16_t r[kLanes];
    for (uint32_t j = 0; j < kLanes; ++j) {
      bool neg;
      const uint32_t m = distance(in[j], zp_in, neg);
      r[j] = requantize(atan_angle(magnitude(m, c.in_l, c.in_m, c.in_r)), neg, c, zp_out);  // |x| · 2^15
    }
    __builtin_memcpy(out, r, sizeof r);
  }
}
