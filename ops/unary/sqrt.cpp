// Sqrt of 16-bit quantized values (see sqrt.h). The Newton step keeps its
// correction in 16 bits by letting dn r0^2 / 256 wrap: with this table it
// stays within 11,441 of 2^18, so the wrapped value is the signed deviation.
#include "ops/unary/sqrt.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"
#include "ops/common/q31_multiplier.h"
#include "ops/unary/block_pairs.h"

namespace {

constexpr char kLogFile[] = "sqrt";

}  // namespace

namespace trisk::sqrt16 {

// clang-format off
alignas(128) const uint8_t sqrt_seed_table[128] = {
    // segment 0 (i = 0..31) on the even bytes of the first half
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    63, 0, 61, 0, 60, 0, 58, 0, 57, 0, 55, 0, 54, 0, 53, 0,
    52, 0, 51, 0, 50, 0, 49, 0, 48, 0, 47, 0, 46, 0, 46, 0,
    // segment 1 (i = 32..63) on the even bytes of the second half
    45, 0, 44, 0, 44, 0, 43, 0, 42, 0, 42, 0, 41, 0, 41, 0,
    40, 0, 40, 0, 39, 0, 39, 0, 38, 0, 38, 0, 38, 0, 37, 0,
    37, 0, 36, 0, 36, 0, 36, 0, 35, 0, 35, 0, 35, 0, 34, 0,
    34, 0, 34, 0, 33, 0, 33, 0, 33, 0, 33, 0, 32, 0, 32, 0};
// clang-format on

uint8_t seed(unsigned i) {
  const unsigned g = (i >> 5) & 3, j = i & 31;
  return sqrt_seed_table[64 * (g & 1) + 2 * j + (g >> 1)];
}

ScaleRecord scale_record(float step_in, float inv_step_out) {
  const float k = std::sqrt(step_in) * inv_step_out;
  // The multiplier word rounds the mantissa the same way (bits + 0x100); with
  // no pre-shift allowed its shifts give the exponent as L - R.
  const uint32_t w = encode_multiplier_word(k, 0, 126);
  ScaleRecord s;
  s.m = static_cast<int32_t>(w & 0x7FFF);
  const int32_t e = static_cast<int32_t>(w >> 24) - static_cast<int32_t>((w >> 16) & 0xFF);
  s.e = e < -8 ? -8 : e > 16 ? 16 : e;
  s.sh = 32 - 2 * s.e;
  return s;
}

namespace {

inline uint16_t element(ScaleRecord const& s, int32_t zi, int32_t zo, uint16_t x) {
  // Below zi the distance wraps to a large value: kept, as the integer form defines it.
  const uint32_t d = static_cast<uint16_t>(x - zi);
  const int l = (d == 0 ? 16 : std::countl_zero(static_cast<uint16_t>(d))) & ~1;
  const uint32_t dn = (d << l) & 0xFFFF;
  const int32_t r0 = seed(dn >> 10);
  const int16_t t = static_cast<int16_t>(static_cast<uint16_t>((dn * static_cast<uint32_t>(r0 * r0)) >> 8));
  const int64_t corr = std::clamp<int64_t>((int64_t{r0} * t * 2 + 0x8000) >> 16, -32768, 32767);
  const uint16_t r1 = static_cast<uint16_t>(r0 * 16 - corr);
  const int32_t P = static_cast<int32_t>(dn * r1);
  const uint32_t Q = static_cast<uint32_t>(ops_int::sat32((int64_t{P} * s.m * 2 + 0x8000) >> 16));
  // A count of 32 comes only with d = 0, where Q is 0.
  const int sr = (s.sh + l) >> 1;
  const uint32_t R = sr >= 32 ? 0u : Q >> sr;
  const int32_t v = ops_int::sat32(int64_t{static_cast<int32_t>(R)} + 2 * int64_t{zo});
  return static_cast<uint16_t>(std::clamp<int64_t>((int64_t{v} + 1) >> 1, 0, 65535));
}

// n elements, 64 to a vector; the last partial vector stores only its own.
void run(ScaleRecord const& s, int32_t zi, int32_t zo, uint16_t* dst, uint16_t const* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = element(s, zi, zo, src[i]);
}

}  // namespace

uint16_t sqrt_element(ScaleRecord const& s, int32_t zi, int32_t zo, uint16_t x) { return element(s, zi, zo, x); }

}  // namespace trisk::sqrt16

template <class T>
int sqrt_flat_impl_16b(T& out, T const& in) {
  using namespace trisk::ops_int;
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:118:Running sqrt 16b flat sarn impl\n", kLogFile);
  const auto s = trisk::sqrt16::scale_record(in.interface_scale(), out.interface_scale_recip());
  const uint64_t n = count_of(dims_of(in));
  if (n == 0) return 0;
  // A graph may hand over tensors without storage for their extents: refused
  // rather than read or written past their ends.
  if (!storage_covers_dims(in)) {
    OPLOG_ERROR("Sqrt: the input has no storage for its %llu elements", static_cast<unsigned long long>(n));
    return -1;
  }
  if (n > out.total_storage_elements() || out.raw_data() == nullptr) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  trisk::sqrt16::run(s, in.interface_offset(), out.interface_offset(), static_cast<uint16_t*>(out.raw_data()),
                     static_cast<uint16_t const*>(const_cast<T&>(in).raw_data()), static_cast<uint32_t>(n));
  return 0;
}

template <class T>
int sqrt_tile_impl_16b(T& out, T const& in) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:155:Running sqrt 16b sarn impl\n", kLogFile);
  const auto s = trisk::sqrt16::scale_record(in.interface_scale(), out.interface_scale_recip());
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:170:Sqrt running sarn impl with blocktab\n", kLogFile);
  // Every block of the padded input, padding included.
  if (!trisk::unary::blocks_pair_up(out, in, kLogFile, "Sqrt")) return -1;
  const unsigned nb = in.blocktab_len();
  void* const* ti = in.blocktab_ptr();
  void* const* to = out.blocktab_ptr();
  const int32_t zi = in.interface_offset(), zo = out.interface_offset();
  for (unsigned i = 0; i < nb; ++i)
    trisk::sqrt16::run(s, zi, zo, static_cast<uint16_t*>(to[i]), static_cast<uint16_t const*>(ti[i]), 1024);
  return 0;
}

template int sqrt_flat_impl_16b(QuantUint16Tensor&, QuantUint16Tensor const&);
template int sqrt_flat_impl_16b(QuantUint16Tensor_TCM&, QuantUint16Tensor_TCM const&);
template int sqrt_tile_impl_16b(QUint16CroutonTensor&, QUint16CroutonTensor const&);
template int sqrt_tile_impl_16b(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&);

ZP_REGISTER_OPS(trisk::op<"q::Sqrt", &sqrt_flat_impl_16b<QuantUint16Tensor>, 4>,
                trisk::op<"q::Sqrt", &sqrt_flat_impl_16b<QuantUint16Tensor_TCM>, 4>,
                trisk::op<"q::Sqrt", &sqrt_tile_impl_16b<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Sqrt", &sqrt_tile_impl_16b<QUint16CroutonTensor_TCM>, 4>);
