// Normal random codes. 8-bit: the sum of eight uniform bytes (close to normal)
// scaled and offset in half precision. 16-bit: Box-Muller pairs from 10-bit
// uniforms, with fixed polynomials for the logarithm, sine and cosine so that
// the codes repeat exactly for a seed on any host.
#include <cmath>
#include <cstring>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/control/random_lanes.h"
#include "ops/control/random_uniform_like.h"

namespace {

constexpr char kLogFile[] = "random_normal_like";
using namespace trisk::ops_int;

// ln(u) for u > 0: u = m 2^e, m in [1, 2), and the atanh series of (m-1)/(m+1).
float ln_poly(float u) {
  uint32_t b = float_bits(u);
  const int e = int((b >> 23) & 0xFF) - 127;
  b = (b & 0x007FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &b, 4);
  const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
  const float series = t * (2.0f + t2 * (0.6666667f + t2 * (0.4f + t2 * (0.2857143f + t2 * 0.2222222f))));
  return static_cast<float>(e) * 0.6931472f + series;
}

// sin and cos of 2 pi u for u in [0, 1): the quadrant, then polynomials on [0, pi/2).
void sincos_turn(float u, float* s, float* c) {
  const float q4 = u * 4.0f;
  const int q = static_cast<int>(q4) & 3;
  const float x = (q4 - static_cast<float>(static_cast<int>(q4))) * 1.5707964f, x2 = x * x;
  const float sn = x * (1.0f - x2 * (0.16666667f - x2 * (0.008333334f - x2 * (0.0001984127f - x2 * 2.7557319e-6f))));
  const float cs = 1.0f - x2 * (0.5f - x2 * (0.041666668f - x2 * (0.0013888889f - x2 * 2.4801587e-5f)));
  switch (q) {
    case 0: *s = sn, *c = cs; break;
    case 1: *s = cs, *c = -sn; break;
    case 2: *s = -sn, *c = -cs; break;
    default: *s = -cs, *c = sn; break;
  }
}

template <class T>
T trunc_sat(float v, float top) {
  if (!(v > 0.0f)) return 0;  // NaN too
  return v >= top ? static_cast<T>(top) : static_cast<T>(v);
}

struct Moments {
  float mq, sq;
};
template <class Out>
Moments moments_of(Out const& out, Tensor const& mean, Tensor const& sd) {
  const float s = out.interface_scale();
  return {real_at0(mean) / s + static_cast<float>(out.interface_offset()), real_at0(sd) / s};
}

}  // namespace

template <class Out, class Like>
GraphStatus rnl_sarn_impl(Out& out, Like const&, Tensor const& seed, Tensor const& mean, Tensor const& sd,
                          Int32Tensor const& params) {
  int32_t const* p = random_params(params, kLogFile);
  if (p == nullptr || !random_output_ok(out, kLogFile) ||
      !random_values_ok({p[1] != 0 ? &seed : nullptr, &mean, &sd}, kLogFile))
    return -1;
  const float v = p[1] != 0 ? real_at0(seed) : 0.0f;
  const Moments m = moments_of(out, mean, sd);
  const float a = m.sq / 209.0215f;
  const Float16 ah(a), bh(m.mq - 1020.0f * a + 0.5f);
  RandomLanes g(random_seed(SeedRule::RealSum, p, v));
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint64_t n = random_extent(out);
  uint8_t vec[128];
  for (uint64_t i = 0; i < n; i += 128) {
    uint16_t S[128] = {};
    for (int k = 0; k < 8; ++k) {
      g.step(vec);
      for (int j = 0; j < 128; ++j) S[j] = uint16_t(S[j] + vec[j]);
    }
    const uint64_t k = n - i < 128 ? n - i : 128;
    for (uint64_t j = 0; j < k; ++j) {
      const Float16 q = Float16(static_cast<float>(S[j])) * ah + bh;
      dst[i + j] = trunc_sat<uint8_t>(static_cast<float>(q), 255.0f);
    }
  }
  return 0;
}

template <class Out, class Like>
GraphStatus rnl_sarn_impl_u16(Out& out, Like const&, Tensor const& seed, Tensor const& mean, Tensor const& sd,
                              Int32Tensor const& params) {
  int32_t const* p = random_params(params, kLogFile);
  if (p == nullptr || !random_output_ok(out, kLogFile) ||
      !random_values_ok({p[1] != 0 ? &seed : nullptr, &mean, &sd}, kLogFile))
    return -1;
  const float v = p[1] != 0 ? real_at0(seed) : 0.0f;
  const Moments m = moments_of(out, mean, sd);
  RandomLanes g(random_seed(SeedRule::RealSum131, p, v));
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  const uint64_t n = random_extent(out);
  uint32_t w1[32], w2[32];
  uint16_t pass[128];
  for (uint64_t i = 0; i < n; i += 128) {
    g.step_words(w1);
    g.step_words(w2);
    for (unsigned k = 0; k < 64; ++k) {
      const unsigned sh = 16 * (k & 1);
      float u1 = static_cast<float>(((w1[k / 2] >> sh) & 0xFFFF) >> 6) / 1024.0f;
      const float u2 = static_cast<float>(((w2[k / 2] >> sh) & 0xFFFF) >> 6) / 1024.0f;
      if (u1 < 0x1p-14f) u1 = 0x1p-14f;
      const float rho = std::sqrt(-2.0f * ln_poly(u1));
      float sn, cs;
      sincos_turn(u2, &sn, &cs);
      pass[k] = trunc_sat<uint16_t>(m.mq + m.sq * (rho * cs) + 0.5f, 65535.0f);
      pass[64 + k] = trunc_sat<uint16_t>(m.mq + m.sq * (rho * sn) + 0.5f, 65535.0f);
    }
    const uint64_t k = n - i < 128 ? n - i : 128;
    std::memcpy(dst + i, pass, 2 * k);
  }
  return 0;
}

#define ZP_RNL(F, O, L)                                                                                   \
  template GraphStatus F<O, L>(O&, L const&, Tensor const&, Tensor const&, Tensor const&, \
                               Int32Tensor const&);
ZP_RNL(rnl_sarn_impl, QuantUint8Tensor, Int32Tensor)
ZP_RNL(rnl_sarn_impl, QuantUint8Tensor_TCM, Int32Tensor_TCM)
ZP_RNL(rnl_sarn_impl_u16, QuantUint16Tensor, Int32Tensor)
ZP_RNL(rnl_sarn_impl_u16, QuantUint16Tensor_TCM, Int32Tensor_TCM)
#undef ZP_RNL

namespace {
using trisk::op;
using rn_b = op<"q::RandomNormalLike", &rnl_sarn_impl<QuantUint8Tensor, Int32Tensor>>;
using rn_bt = op<"q::RandomNormalLike", &rnl_sarn_impl<QuantUint8Tensor_TCM, Int32Tensor_TCM>>;
using rn_h = op<"q::RandomNormalLike", &rnl_sarn_impl_u16<QuantUint16Tensor, Int32Tensor>>;
using rn_ht = op<"q::RandomNormalLike", &rnl_sarn_impl_u16<QuantUint16Tensor_TCM, Int32Tensor_TCM>>;
static_assert(rn_b::signature.view() == "RandomNormalLike@fB.fi.t*3.fi");
static_assert(rn_ht::signature.view() == "RandomNormalLike@FH.Fi.t*3.fi");
}  // namespace

ZP_REGISTER_OPS(rn_b, rn_bt, rn_h, rn_ht);
