// Rotary position embedding on 16-bit crouton tensors without a prepared
// record: one fixed-point scale from the steps of the input, the cos table
// and the output, the first half of the depth rotated against the second
// with cos and sin tables of the input's height and width.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/rope/rope.h"

using namespace trisk;
using ops_int::dims4;

namespace {

constexpr char kLogFile[] = "rotary_pos_embd";

// The scale as a Q30 mantissa with bit 30 set and the right shift that
// follows the high-word product: v = ((n/4) * word) >> 32 >> shift is about
// 2 * scale * n.
struct Scale {
  float f;
  uint32_t word;
  int32_t shift;
};

Scale scale_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const int32_t e = static_cast<int32_t>((bits >> 23) & 0xFF);
  return {f, 0x40000000u | ((bits & 0x7FFFFFu) << 7), 122 - e};
}

// Arithmetic right shift of a negative count shifts left, saturating.
int64_t shifted(int64_t v, int32_t shift) {
  if (shift >= 0) return v >> (shift > 63 ? 63 : shift);
  if (v == 0) return 0;
  const int64_t ls = -int64_t{shift};
  if (ls >= 32) return v > 0 ? INT32_MAX : INT32_MIN;
  return sarn::saturate<int32_t>(v * (int64_t{1} << ls));
}

// One output code from the products of one rotated channel: each product
// pair (t * v and its zero cross term t * zx) halves into t * (v - zx) / 2,
// the two terms halve again into n / 4, each step truncating.
uint16_t rotated(int64_t t0, int64_t v0, int64_t t1, int64_t v1, int64_t zx, bool subtract, Scale const& s,
                 int64_t zo) {
  const int64_t a = (t0 * v0 - t0 * zx) >> 1, b = (t1 * v1 - t1 * zx) >> 1;
  const int64_t n4 = sarn::saturate<int32_t>((subtract ? a - b : a + b) >> 1);
  const int64_t v = shifted((n4 * int64_t{s.word}) >> 32, s.shift);
  return sarn::saturate<uint16_t>((int64_t{sarn::saturate<int32_t>(v + 2 * zo)} + 1) >> 1);
}

template <class T>
GraphStatus apply_rope(T& out, T const& in, T const& cos, T const& sin) {
  const dims4 od = ops_int::dims_of(out);
  ZLOG_DEBUG(kLogFile, "%s:342:apply_rope_impl call => out_b = %zu, out_h = %zu, out_w = %zu, out_d = %zu\n",
             size_t{od[0]}, size_t{od[1]}, size_t{od[2]}, size_t{od[3]});
  const dims4 d = ops_int::dims_of(in);
  const float sf = in.interface_scale() * cos.interface_scale() * out.interface_scale_recip();
  const Scale s = scale_of(sf);
  ZLOG_DEBUG(kLogFile,
             "%s:402:apply_rope_impl SARN SOC (scale corrected) -> scale_f = %f, scale_w = 0x%08lX, shift = %d, "
             "(d_half = %zu)\n",
             double{s.f}, static_cast<unsigned long>(s.word), static_cast<int>(s.shift), size_t{d[3] / 2});
  if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] < 64) return 0;
  if (od != d || !rope::has_blocks(out) || !rope::has_blocks(in)) {
    ZP_OPINT_SMALL_OUTPUT(od, d);
    return 255;
  }
  if (d[3] % 64 != 0) {
    OPLOG_ERROR("Apply_RoPE: depth %u is not a multiple of 64", d[3]);
    return 255;
  }
  const unsigned half = d[3] / 2;
  rope::Blocks<T> o(out), x(in), tc(cos), ts(sin);
  if (!rope::has_blocks(cos) || !rope::has_blocks(sin) || !tc.reaches(d[0] - 1, d[1] - 1, d[2] - 1, half - 1) ||
      !ts.reaches(d[0] - 1, d[1] - 1, d[2] - 1, half - 1)) {
    OPLOG_ERROR("Apply_RoPE: cos and sin tables do not hold %ux%ux%ux%u", d[0], d[1], d[2], half);
    return 255;
  }
  const int64_t zx = in.interface_offset(), zo = out.interface_offset();
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < half; ++c) {
          const int64_t xv = *x.at(b, h, w, c), yv = *x.at(b, h, w, c + half);
          const int64_t kc = int64_t{*tc.at(b, h, w, c)} - 32768, ks = int64_t{*ts.at(b, h, w, c)} - 32768;
          const uint16_t xo = rotated(kc, xv, ks, yv, zx, true, s, zo);
          const uint16_t yo = rotated(ks, xv, kc, yv, zx, false, s, zo);
          *o.at(b, h, w, c) = xo;
          *o.at(b, h, w, c + half) = yo;
        }
  return 0;
}

}  // namespace

template <class T>
GraphStatus apply_rope_impl(T& out, T const& in, T const& cos, T const& sin) {
  return apply_rope(out, in, cos, sin);
}

template GraphStatus apply_rope_impl<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                           QUint16CroutonTensor const&, QUint16CroutonTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Apply_RoPE.Sarn", &apply_rope_impl<QUint16CroutonTensor_TCM>>,
                trisk::op<"q::Apply_RoPE.Sarn", &apply_rope_impl<QUint16CroutonTensor>>);
