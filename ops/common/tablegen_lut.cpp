// Lookup tables of float functions over 8-bit codes.
#include "ops/common/tablegen_lut.h"

#include <cmath>

#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"

namespace trisk {

namespace {

float element0(Tensor const& t) {
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

// Round to nearest with ties to even into 32 bits, saturating; NaN gives -1.
int32_t to_i32(float q) {
  if (q != q) return -1;
  if (q >= 2147483648.0f) return INT32_MAX;
  if (q <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(std::nearbyintf(q));
}

}  // namespace

void tablegen_build_u8_lut(QuantUint8Tensor& table, Tensor const& step, Tensor const& offset,
                           std::function<float(float)> const& f) {
  const float s = element0(step), z = element0(offset);
  const float zt = static_cast<float>(table.interface_offset()), rt = table.interface_scale_recip();
  auto* out = static_cast<uint8_t*>(table.raw_data());
  for (unsigned i = 0; i < 256; ++i) {
    const float x = s * (static_cast<float>(i) - z);
    const int32_t q = to_i32(std::fmaf(f(x), rt, zt));
    out[lut_index(i)] = sarn::saturate<uint8_t>(q);
  }
}

}  // namespace trisk
