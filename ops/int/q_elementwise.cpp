// Flat 8-bit add and subtract with the quantization folded in at run time.
#include "ops/int/q_elementwise.h"

#include <cmath>
#include <cstring>

#include "elementwise_kernels.h"
#include "engine/graph/ops/op_log.h"
#include "ops/int/op_util.h"

namespace trisk {

namespace {

constexpr char kLogFile[] = "q_elementwise";

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Round to nearest (ties to even), saturated to the signed 16-bit range.
int32_t sat16_rne(float v) {
  if (!(v == v)) return 0;
  const float r = std::nearbyintf(v);
  return r >= 32767.0f ? 32767 : r <= -32768.0f ? -32768 : static_cast<int32_t>(r);
}

QuantParms const& qparms(Tensor const& t) { return *t.interface().get_qparms(); }

}  // namespace

int q_addsub_flat_u8(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb) {
  QuantParms const& qa = qparms(a);
  QuantParms const& qb = qparms(b);
  QuantParms const& qo = qparms(out);
  const float ka = (qa.scale * wa) * qo.scale_recip;
  const float kb = (qb.scale * wb) * qo.scale_recip;
  const float r = (subtract ? (ka > kb ? ka : kb) : ka + kb) * bits_float(0x3F800801u);
  const uint32_t e = (float_bits(r) >> 23) & 0xFF;
  if (e > 132) {
    ZLOG_WARN(kLogFile, "%s:84:WARNING:Oops: scale for add/sub is too large, trying to bail...\n");
    return 1;
  }
  const int32_t s = 132 - static_cast<int32_t>(e) < 7 ? 132 - static_cast<int32_t>(e) : 7;
  const float scale = std::ldexp(1.0f, 8 + s);
  const int32_t ma = sat16_rne(ka * scale);
  const int32_t mb = sat16_rne((subtract ? -kb : kb) * scale);
  const int32_t bias = static_cast<int32_t>(
      (static_cast<uint32_t>(qo.offset) << s) -
      static_cast<uint32_t>((int64_t{ma} * qa.offset + int64_t{mb} * qb.offset + 128) >> 8));
  const uint64_t n = ops_int::count_of(ops_int::dims_of(out));
  // The kernel reads n elements of each input and writes n of the output.
  if (n > out.total_storage_elements() || n > a.total_storage_elements() || n > b.total_storage_elements()) {
    OPLOG_ERROR("flat add/sub of %llu elements over inputs of %u and %u", static_cast<unsigned long long>(n),
                a.total_storage_elements(), b.total_storage_elements());
    return 1;
  }
  if (n == 0) return 0;
  elementwise_add_flat_u8(static_cast<uint8_t*>(out.raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(a).raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(b).raw_data()), static_cast<int32_t>(n), ma,
                          mb, s, bias);
  return 0;
}

}  // namespace trisk
