// The fast flat softmax: the short-depth kernel over all rows of a batch for
// depths 3 to 32, the row kernel otherwise, the depth-2 kernel for 16-bit
// pairs.
#include "ops/common/softmax_fast_kernels.h"

#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "kernels/include/softmax.h"
#include "ops/common/op_util.h"

namespace trisk {
namespace {

constexpr char kLogFile[] = "softmax_fast_kernels";

template <class O, class I>
constexpr char const* kFastSig = "";
template <>
constexpr char const* kFastSig<PlainFloatTensor, QuantUint8Tensor> =
    "int trisk::softmax_fast_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat>, InTtype = ConcreteTensor<Tdefs::QuantUint8>]";
template <>
constexpr char const* kFastSig<PlainFloatTensor_TCM, QuantUint8Tensor_TCM> =
    "int trisk::softmax_fast_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat_TCM>, InTtype = ConcreteTensor<Tdefs::QuantUint8_TCM>]";
template <>
constexpr char const* kFastSig<PlainFloatTensor, QuantUint16Tensor> =
    "int trisk::softmax_fast_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat>, InTtype = ConcreteTensor<Tdefs::QuantUint16>]";
template <>
constexpr char const* kFastSig<PlainFloatTensor_TCM, QuantUint16Tensor_TCM> =
    "int trisk::softmax_fast_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat_TCM>, InTtype = ConcreteTensor<Tdefs::QuantUint16_TCM>]";

template <class O, class I>
constexpr char const* kD2Sig = "";
template <>
constexpr char const* kD2Sig<PlainFloatTensor, QuantUint16Tensor> =
    "int trisk::softmax_d2_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat>, InTtype = ConcreteTensor<Tdefs::QuantUint16>]";
template <>
constexpr char const* kD2Sig<PlainFloatTensor_TCM, QuantUint16Tensor_TCM> =
    "int trisk::softmax_d2_impl(OutTtype &, const InTtype &, const float) [OutTtype = "
    "ConcreteTensor<Tdefs::PlainFloat_TCM>, InTtype = ConcreteTensor<Tdefs::QuantUint16_TCM>]";

// Both tensors of the same extents with storage for them.
template <class O, class I>
bool same_flat(O const& out, I const& in) {
  if (ops_int::dims_of(out) != ops_int::dims_of(in)) {
    OPLOG_ERROR("softmax: output and input extents differ");
    return false;
  }
  if (!ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("softmax: a tensor has no storage for its elements");
    return false;
  }
  return true;
}

template <class T>
auto data_of(T const& t) {
  using E = typename T::element_type;
  return static_cast<E const*>(const_cast<T&>(t).raw_data());
}

}  // namespace

bool softmax_first_value(Tensor const& t, float& v) {
  if (ops_int::count_of(ops_int::dims_of(t)) == 0 || !ops_int::holds_elements(t)) return false;
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, 0, &r);
  if (p == nullptr) return false;
  v = r.read_float(p);
  return true;
}

template <class OutTtype, class InTtype>
GraphStatus softmax_fast_impl(OutTtype& out, InTtype const& in, float beta) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:28:fast softmax (%s)\n", kLogFile, kFastSig<OutTtype, InTtype>);
  if (!same_flat(out, in)) return 255;
  const auto e = ops_int::dims_of(in);
  if (ops_int::count_of(e) == 0) return 0;
  const float scale = beta * in.interface_scale();
  auto const* x = data_of(in);
  float* y = static_cast<float*>(out.raw_data());
  constexpr bool bytes = sizeof(typename InTtype::element_type) == 1;
  const uint32_t rows = e[1] * e[2], d = e[3];
  if (d >= 3 && d <= 32 && (e[1] >= 2 || e[2] >= 2)) {
    for (uint32_t n = 0; n < e[0]; ++n) {
      if constexpr (bytes) {
        softmax_approx_shortd(y + n * rows * d, x + n * rows * d, scale, static_cast<int32_t>(d),
                              static_cast<int32_t>(rows));
      } else {
        softmax_h_approx_shortd(y + n * rows * d, x + n * rows * d, scale, static_cast<int32_t>(d),
                                static_cast<int32_t>(rows));
      }
    }
    return 0;
  }
  for (uint32_t r = 0; r < e[0] * rows; ++r) {
    if constexpr (bytes) {
      softmax_approx(y + r * d, x + r * d, scale, static_cast<int32_t>(d));
    } else {
      softmax_h_approx(y + r * d, x + r * d, scale, static_cast<int32_t>(d));
    }
  }
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus softmax_d2_impl(OutTtype& out, InTtype const& in, float beta) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:72:fast softmax (%s)\n", kLogFile, kD2Sig<OutTtype, InTtype>);
  if (!same_flat(out, in)) return 255;
  const auto e = ops_int::dims_of(in);
  // The kernel counts pairs: b h w of them.
  softmax_h_d2_approx(static_cast<float*>(out.raw_data()), data_of(in), beta * in.interface_scale(),
                      static_cast<int32_t>(e[0] * e[1] * e[2]));
  return 0;
}

template <class OutTtype, class InTtype>
GraphStatus softmax_withbeta_fast_wrapper(OutTtype& out, InTtype const& in, Tensor const& beta_t) {
  float beta = 0.0f;
  if (!softmax_first_value(beta_t, beta)) {
    OPLOG_ERROR("softmax: beta has no element");
    return 255;
  }
  if constexpr (sizeof(typename InTtype::element_type) == 2) {
    if (ops_int::dims_of(in)[3] == 2) return softmax_d2_impl(out, in, beta);
  }
  return softmax_fast_impl(out, in, beta);
}

#define ZP_FAST_SOFTMAX(O, I)                                                                 \
  template GraphStatus softmax_fast_impl<O, I>(O&, I const&, float);                          \
  template GraphStatus softmax_withbeta_fast_wrapper<O, I>(O&, I const&, Tensor const&);
ZP_FAST_SOFTMAX(PlainFloatTensor, QuantUint8Tensor)
ZP_FAST_SOFTMAX(PlainFloatTensor_TCM, QuantUint8Tensor_TCM)
ZP_FAST_SOFTMAX(PlainFloatTensor, QuantUint16Tensor)
ZP_FAST_SOFTMAX(PlainFloatTensor_TCM, QuantUint16Tensor_TCM)
#undef ZP_FAST_SOFTMAX
template GraphStatus softmax_d2_impl<PlainFloatTensor, QuantUint16Tensor>(PlainFloatTensor&, QuantUint16Tensor const&,
                                                                          float);
template GraphStatus softmax_d2_impl<PlainFloatTensor_TCM, QuantUint16Tensor_TCM>(PlainFloatTensor_TCM&,
                                                                                  QuantUint16Tensor_TCM const&, float);

}  // namespace trisk
