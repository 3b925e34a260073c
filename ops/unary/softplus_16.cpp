// Softplus of 16-bit quantized values (see softplus_16.h).
#include "ops/unary/softplus_16.h"

#include <bit>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/unary/block_pairs.h"
#include "ops/unary/softplus.h"

namespace {

constexpr char kLogFile[] = "softplus_16";

constexpr float kC0 = std::bit_cast<float>(0xBA2EB406u);  // -0.00066643988
constexpr float kC1 = std::bit_cast<float>(0xBB9715BCu);  // -0.0046107452
constexpr float kC2 = std::bit_cast<float>(0x3DDEE03Fu);  //  0.10882615
constexpr float kC3 = std::bit_cast<float>(0x3F034098u);  //  0.51270437
constexpr float kC4 = std::bit_cast<float>(0x3F33FEEBu);  //  0.70310849

}  // namespace

namespace trisk::softplus16 {

Params params(float beta, float threshold, float step_in, float inv_step_out, int32_t off_in, int32_t off_out) {
  Params p;
  p.ci = beta * step_in;
  p.co = (1.0f / beta) * inv_step_out;
  p.off = static_cast<float>(static_cast<double>(off_out) + 0.5);
  p.cut = threshold >= 0.0f && threshold < 5.0f ? threshold : 5.0f;
  p.zi = off_in & 0xFFFF;
  return p;
}

float quartic(float z) { return (((kC0 * z + kC1) * z + kC2) * z + kC3) * z + kC4; }

float exp_bits(float z) {
  // Below -87 the bit construction leaves the normal floats; e^z is 0 there.
  if (!(z >= -87.0f)) return 0.0f;
  const uint32_t bits = std::bit_cast<uint32_t>(z);
  const int e8 = static_cast<int>((bits >> 23) & 0xFF);
  const int64_t mant = (bits & 0x7FFFFF) | 0x800000;
  // |z| log2(e) 2^23: the mantissa times log2(e) / 2 in Q31, then shifted by the exponent.
  const int32_t tq = static_cast<int32_t>((mant * 0x5C551D80LL + (int64_t{1} << 30)) >> 31);
  const int sh = 126 - e8 < 31 ? 126 - e8 : 31;
  const int32_t y = sh >= 0 ? tq >> sh : static_cast<int32_t>(static_cast<uint32_t>(tq) << -sh);
  // 2^-|z| log2 e with a mantissa linear in the fraction, then the cubic fit of 2^f - 1 - f.
  const int32_t B = 0x3F800000 - y;
  const int64_t mm = (static_cast<uint32_t>(B) >> 7) & 0xFFFF;
  const int32_t a = 0x1CF480 + static_cast<int32_t>((mm * 1277) >> 7);
  const int32_t c = static_cast<int32_t>(((static_cast<int32_t>((a * mm) >> 16) - 0x26F0A0) * mm) >> 16) - 626;
  return std::bit_cast<float>(static_cast<uint32_t>(B + c));
}

namespace {

inline uint16_t element(Params const& p, uint16_t q) {
  const float z = static_cast<float>(int32_t{q} - p.zi) * p.ci;
  const float s = z < -2.0f ? exp_bits(z) : z > p.cut ? z : quartic(z);
  const float v = s * p.co + p.off;
  // A beta of 0 (or a NaN or infinite beta, step or threshold) leaves v
  // infinite or NaN, which no integer conversion takes: the clamp comes first
  // (NaN and below 0 give 0, from 65535 on 65535), then the truncation.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(static_cast<int32_t>(v));
}

void run(Params const& p, uint16_t* dst, uint16_t const* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = element(p, src[i]);
}

}  // namespace

uint16_t softplus_element(Params const& p, uint16_t q) { return element(p, q); }

}  // namespace trisk::softplus16

template <class T>
GraphStatus softplus_16_impl(T& out, T const& x, Tensor const& beta, Tensor const& threshold) {
  float b, t;
  if (!trisk::softplus::operands(beta, threshold, &b, &t, kLogFile)) return -1;
  const auto p = trisk::softplus16::params(b, t, x.interface_scale(), out.interface_scale_recip(),
                                           x.interface_offset(), out.interface_offset());
  if constexpr (!T::layout::is_indirect) {
    // The maximum extents: the whole storage.
    const uint32_t n = x.total_storage_elements();
    if (n == 0) return 0;
    if (const_cast<T&>(x).raw_data() == nullptr || out.raw_data() == nullptr || out.total_storage_elements() < n) {
      ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
      return -1;
    }
    trisk::softplus16::run(p, static_cast<uint16_t*>(out.raw_data()),
                           static_cast<uint16_t const*>(const_cast<T&>(x).raw_data()), n);
  } else {
    // Croutons: the rows of each block up to the input's height (at most 8,
    // 128 elements a row); wide croutons: whole blocks.
    unsigned elements = 1024;
    if constexpr (T::layout::block_rows == 8) elements = 128 * (x.dim(1) < 8 ? x.dim(1) : 8);
    if (!trisk::unary::blocks_pair_up(out, x, kLogFile, "Softplus_16")) return -1;
    const unsigned nb = x.blocktab_len();
    void* const* ti = x.blocktab_ptr();
    void* const* to = out.blocktab_ptr();
    for (unsigned i = 0; i < nb; ++i)
      trisk::softplus16::run(p, static_cast<uint16_t*>(to[i]), static_cast<uint16_t const*>(ti[i]), elements);
  }
  return 0;
}

template GraphStatus softplus_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&, Tensor const&);
template GraphStatus softplus_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&,
                                      Tensor const&);
template GraphStatus softplus_16_impl(QUint16H1WideCroutonTensor&, QUint16H1WideCroutonTensor const&, Tensor const&,
                                      Tensor const&);

namespace {

template <auto F>
using sp16 = trisk::op<"q::Softplus_16", F, 0x400004>;
template <auto F>
using sp16_wide = trisk::op_impl<"q::Softplus_16", "", trisk::op_class_for_t<F, 0x400004>, nullptr, false,
                                 "Qu16_h1w32d32">;

}  // namespace

ZP_REGISTER_OPS(sp16<&softplus_16_impl<QuantUint16Tensor>>, sp16<&softplus_16_impl<QuantUint16Tensor_TCM>>,
                sp16<&softplus_16_impl<QUint16CroutonTensor>>, sp16<&softplus_16_impl<QUint16CroutonTensor_TCM>>,
                sp16_wide<&softplus_16_impl<QUint16H1WideCroutonTensor>>,
                sp16_wide<&softplus_16_impl<QUint16H1WideCroutonTensor_TCM>>);
