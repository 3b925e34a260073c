// Hard sigmoid on 16-bit tensors: per call a Q31 multiplier with a left
// shift and the Q16 offset, per element one rounding product.
#include "ops/unary/hardsigmoid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Evaluates a hard sigmoid on 16-bit codes and writes it as a fraction of 65536, without
// consulting the output's scale or offset. Hardsigmoid_16_impl reads alpha and beta once, params
// turns them and the input quantization into integers, and element applies those to each code.
// Block tensors are walked through their block tables and flat ones through contiguous storage,
// with the same arithmetic in both.
constexpr char kLogFile[] = "hardsigmoid";


// Rounded half away from zero, saturated to [lo, hi]; NaN gives 0.
int64_t round_away(double v, int64_t lo, int64_t hi) {
  // The NaN test comes first because a NaN fails both range comparisons and would reach the
  // integer cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return r <= double(lo) ? lo : r >= double(hi) ? hi : static_cast<int64_t>(r);
}

// Tells block layouts from flat ones by whether the layout has block_rows; this picks the storage
// walk at compile time.
template <class T>
constexpr bool is_crouton_v = requires { T::layout::block_rows; };

template <class T>
constexpr char const* signature_text() {
  if constexpr (is_crouton_v<T>)
    return "GraphStatus Hardsigmoid_16_impl(TType &, const TType &, const Tensor &, const Tensor &) [TType = "
           "ConcreteTensor<Tdefs::QUint16Crouton>]";
  else
    return "GraphStatus Hardsigmoid_16_impl(TType &, const TType &, const Tensor &, const Tensor &) [TType = "
           "ConcreteTensor<Tdefs::QuantUint16>]";
}

}  // namespace

namespace trisk::hardsigmoid16 {

Params params(int32_t z_in, float s_in, float alpha, float beta) {
  // An offset outside 16 bits wraps: −1 becomes 65535.
  Params p{static_cast<int32_t>(static_cast<uint32_t>(z_in) & 0xFFFF), 0, 0, 0};
  const float v = s_in * alpha * 65536.0f;
  const float mag = std::fabs(v);
  if (mag > 1.0f) {
    uint32_t bits;
    std::memcpy(&bits, &mag, 4);
    // The exponent field less 126 is the shift that brings the magnitude into [0.5, 1). For v = 3
    // the field is 128, so sh = 2 and M = 3 · 2^29. Magnitudes up to 1 keep sh = 0.
    p.sh = static_cast<int32_t>((bits >> 23) & 0xFF) - 126;
  }
  // |v| · 2^(31 − sh) lies below 2^31 (at 2^31 for |v| = 1); the sign is kept.
  const int64_t m = round_away(std::ldexp(static_cast<double>(mag), 31 - std::min(p.sh, 300)), 0, 0x7fffffff);
  p.M = v < 0 ? -m : m;
  p.bq = round_away(static_cast<double>(beta) * 65536.0, INT32_MIN, INT32_MAX);
  return p;
}

uint16_t element(Params const& p, uint16_t x) {
  const int64_t d = int64_t{x} - p.z_in;
  const int64_t prod = d * p.M;  // below 2^48
  int64_t t;
  if (p.sh < 31) {
    // Adding half before the arithmetic shift sends ties upward: with M = 2^30 and sh = 0, d = 3
    // gives 2 and d = −3 gives −1. With v = 3 and d = 10 the result is 30.
    t = (prod + (int64_t{1} << (30 - p.sh))) >> (31 - p.sh);
  } else {
    const int k = p.sh - 31;
    // From sh = 31 on the product moves left instead. The limits are shifted down and compared
    // first, so the multiplication below runs only when its result fits 32 bits, and k >= 31 is
    // settled before any shift by k.
    const bool over = k >= 31 || prod > (int64_t{INT32_MAX} >> k) || prod < (int64_t{INT32_MIN} >> k);
    // Zero is tested before overflow, so a code equal to the offset still yields beta however
    // steep the slope is.
    t = prod == 0 ? 0 : over ? (prod > 0 ? INT32_MAX : INT32_MIN) : prod * (int64_t{1} << k);
  }
  // The final saturation is the clamp to [0, 1]: 1.0 would be 65536 and is stored as 65535. A code
  // at the offset with beta = 0.5 gives 32768.
  return sarn::saturate<uint16_t>(sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(t)} + p.bq));
}

}  // namespace trisk::hardsigmoid16

template <class T>
GraphStatus Hardsigmoid_16_impl(T& out, T const& in, Tensor const& alpha, Tensor const& beta) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:94:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile, signature_text<T>(), trisk::ops_int::zd(e[0]),
                 trisk::ops_int::zd(e[1]), trisk::ops_int::zd(e[2]), trisk::ops_int::zd(e[3]));
  float a, b;
  if (!trisk::ops_int::scalar_value(alpha, &a) || !trisk::ops_int::scalar_value(beta, &b)) {
    OPLOG_ERROR("Hardsigmoid_16: the alpha or beta operand holds no element");
    return -1;
  }
  const auto p = trisk::hardsigmoid16::params(in.interface_offset(), in.interface_scale(), a, b);
  if constexpr (is_crouton_v<T>) {
    const unsigned n = in.blocktab_len();
    if (out.blocktab_len() < n) {
      OPLOG_ERROR("Hardsigmoid_16: the output holds %u blocks, the input %u", out.blocktab_len(), n);
      return -1;
    }
    for (unsigned i = 0; i < n; ++i) {
      if (in.blocktab_ptr()[i] == nullptr || out.blocktab_ptr()[i] == nullptr) {
        OPLOG_ERROR("Hardsigmoid_16: block %u has no storage", i);
        return -1;
      }
    }
    // A row takes 128 elements and a block has 8 rows. Height 3 processes 384 elements and leaves
    // the rest of each block unwritten; height 8 or more processes all 1024.
    const unsigned elements = 128 * std::min(e[1], 8u);
    for (unsigned i = 0; i < n; ++i) {
      auto const* src = static_cast<uint16_t const*>(in.blocktab_ptr()[i]);
      auto* dst = static_cast<uint16_t*>(out.blocktab_ptr()[i]);
      for (unsigned k = 0; k < elements; ++k) dst[k] = trisk::hardsigmoid16::element(p, src[k]);
    }
  } else {
    // The input's allocated elements as far as the output holds them, never
    // fewer than its current ones.
    const uint64_t cur = trisk::ops_int::count_of(e);
    // Padding within both allocations is converted too; the check below refuses the call if this
    // count falls short of the current elements.
    const uint64_t n = std::min<uint64_t>(in.total_storage_elements(), out.total_storage_elements());
    if (cur == 0) return 0;
    if (!trisk::ops_int::storage_covers_dims(in) || n < cur || out.raw_data() == nullptr) {
      ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), cur);
      return -1;
    }
    auto const* src = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
    auto* dst = static_cast<uint16_t*>(out.raw_data());
    for (uint64_t i = 0; i < n; ++i) dst[i] = trisk::hardsigmoid16::element(p, src[i]);
  }
  return 0;
}

template GraphStatus Hardsigmoid_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Tensor const&, Tensor const&);
template GraphStatus Hardsigmoid_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&,
                                         Tensor const&);

// Both memory placements of each layout share one operator name; naming the TCM forms here also
// instantiates them.
ZP_REGISTER_OPS(trisk::op<"q::Hardsigmoid_16", &Hardsigmoid_16_impl<QUint16CroutonTensor_TCM>, 4>,
                trisk::op<"q::Hardsigmoid_16", &Hardsigmoid_16_impl<QUint16CroutonTensor>, 4>,
                trisk::op<"q::Hardsigmoid_16", &Hardsigmoid_16_impl<QuantUint16Tensor>, 4>,
                trisk::op<"q::Hardsigmoid_16", &Hardsigmoid_16_impl<QuantUint16Tensor_TCM>, 4>);
