// 16-bit swish: flat by elements, crouton blocks through the swish kernel
// (the first 2 h rows' vectors of each block), wide croutons whole blocks.
#include <algorithm>
#include <array>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/quant_activation.h"
#include "ops/common/signature_text.h"
#include "ops/unary/block_pairs.h"
#include "ops/unary/swish_16.h"

namespace {

constexpr char kLogFile[] = "swish_16.cpp";

// Whether every V the kernel forms fits 32 bits, where its wrapping equals
// the saturation: above z, s <= 65534 and V >= A1; below z, s <= 32766 and
// V <= A1. A multiplier of 32768 or more takes the element path too, whose
// magnitude product reads as signed (the kernel's does not).
bool kernel_exact(trisk::swish16::Params const& p) {
  const int64_t z = p.s.z;
  if (z < 0 || z > 65535 || (p.s.M & 0xFFFFu) >= 32768) return false;
  return int64_t{p.A1} + 65534 * (65535 - z) <= INT32_MAX && int64_t{p.A1} - 32766 * z >= INT32_MIN;
}

template <class T>
constexpr char const* signature_text() {
  return trisk::ops_int::joined_text<"GraphStatus Swish_16_impl(TType &, const TType &, const Int32Tensor &) [TType = ",
                                     trisk::ops_int::twin_type_text<T>, "]">();
}

}  // namespace

template <class T>
GraphStatus Swish_16_impl(T& out, T const& in, Int32Tensor const& P) {
  using namespace trisk::swish16;
  if (zeltodsp_log_level() > 10) {
    const std::array<unsigned, 4> e = in.get_dims_4d();
    zeltodsp_log(11, "%s:82:%s, dims=%zdx%zdx%zdx%zd\n", kLogFile,
                 signature_text<T>(),
                 size_t{e[0]}, size_t{e[1]}, size_t{e[2]}, size_t{e[3]});
  }
  int32_t const* w = trisk::tanh16::param_words(P, 6, kLogFile, "Swish_16");
  if (w == nullptr) return -1;
  const Params p = params_of(w);
  if constexpr (T::layout::is_indirect) {
    if (!trisk::unary::blocks_pair_up(out, in, kLogFile, "Swish_16")) return -1;
    const unsigned nb = in.blocktab_len();
    const int32_t rows = T::layout::block_rows == 8 ? static_cast<int32_t>(in.dim(1)) : 8;
    if (nb == 0) return 0;
    if (kernel_exact(p)) {
      swish_u16_crouton(reinterpret_cast<uint16_t* const*>(out.blocktab_ptr()),
                        reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr()), trisk::tanh16::tanh_q15_table,
                        static_cast<int32_t>(nb), rows, p.s.z, static_cast<int32_t>(p.s.M),
                        static_cast<int32_t>(p.s.S), p.A1, p.K1, p.B1);
    } else {
      // The same vectors as the kernel, element by element.
      const unsigned n = static_cast<unsigned>(std::clamp(2 * rows, 3, 16)) * 64;
      void* const* ti = in.blocktab_ptr();
      void* const* to = out.blocktab_ptr();
      for (unsigned i = 0; i < nb; ++i) {
        auto const* s = static_cast<uint16_t const*>(ti[i]);
        auto* d = static_cast<uint16_t*>(to[i]);
        for (unsigned k = 0; k < n; ++k) d[k] = swish_element(p, s[k]);
      }
    }
  } else {
    // The input's allocated elements, never past the output's.
    const unsigned n = std::min(in.total_storage_elements(), out.total_storage_elements());
    auto const* s = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
    auto* d = static_cast<uint16_t*>(out.raw_data());
    if (n == 0 || s == nullptr || d == nullptr) return 0;
    for (unsigned i = 0; i < n; ++i) d[i] = swish_element(p, s[i]);
  }
  return 0;
}

template GraphStatus Swish_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template GraphStatus Swish_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template GraphStatus Swish_16_impl(QUint16H1WideCroutonTensor&, QUint16H1WideCroutonTensor const&,
                                   Int32Tensor const&);

namespace {

template <class T>
using row = trisk::op<"q::Swish_16", &Swish_16_impl<T>, 0x400004>;
template <class T>
using wide_row = trisk::op_impl<"q::Swish_16", "", trisk::op_class_for_t<&Swish_16_impl<T>, 0x400004>, nullptr,
                                false, "Qu16_h1w32d32">;

}  // namespace

ZP_REGISTER_OPS(row<QuantUint16Tensor>, row<QuantUint16Tensor_TCM>, row<QUint16CroutonTensor>,
                row<QUint16CroutonTensor_TCM>, wide_row<QUint16H1WideCroutonTensor>,
                wide_row<QUint16H1WideCroutonTensor_TCM>);
