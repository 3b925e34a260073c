// Flatten: the elements in their natural order into flat storage. The
// generic forms shape the output 1 x 1 x 1 x N and convert through real
// values; the crouton forms copy codes by the converter kernels (a
// quantization mismatch is only reported); the typed flat forms requantize
// element by element into the output's storage.
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_flatten.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "flatten";

using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// The input's extents, all of its rank.
std::vector<unsigned> extents(Tensor const& t) {
  auto [dims, n] = t.get_dims();
  return std::vector<unsigned>(dims, dims + n);
}

uint64_t product(std::vector<unsigned> const& e) {
  uint64_t n = 1;
  for (unsigned x : e) n *= x;
  return n;
}

// Element k of the input in row-major order over its extents.
void coords_of(std::vector<unsigned> const& e, uint64_t k, long* idx) {
  for (size_t i = e.size(); i-- > 0;) {
    idx[i] = static_cast<long>(k % e[i]);
    k /= e[i];
  }
}

// Generic: every element through the interfaces to (0, 0, 0, k) of an output
// shaped 1 x 1 x 1 x N, which must have the storage for them.
int flatten_generic(Tensor& out, Tensor const& in, std::vector<unsigned> const& e) {
  const uint64_t n = product(e);
  if (n > out.total_storage_elements() || n > UINT32_MAX) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  const unsigned d[4] = {1, 1, 1, static_cast<unsigned>(n)};
  out.set_dims(d);
  // Element k goes to (0, 0, 0, k): the output must be shaped for it.
  const trisk::ops_int::dims4 want = {1, 1, 1, static_cast<unsigned>(n)};
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("flatten output cannot take 1x1x1x%llu", static_cast<unsigned long long>(n));
    return -1;
  }
  for (uint64_t k = 0; k < n; ++k) {
    long ii[8] = {};
    coords_of(e, k, ii);
    long io[4] = {0, 0, 0, static_cast<long>(k)};
    trisk::InterfaceRef ri, ro;
    void const* pi = in.element_addr(in.rank(), ii, &ri);
    void* po = out.element_addr(4, io, &ro);
    ro.write_float(po, ri.read_float(pi));
  }
  return 0;
}

void log_pointers(int debug_line, int warn_line, Tensor const& in, Tensor const& out) {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, debug_line == 43 ? "%s:43:in=%p out=%p\n" : "%s:81:in=%p out=%p\n", kLogFile,
                 static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
  if (warn_line == 44 && zeltodsp_log_level() >= 1) {
    auto const e = dims_of(in);
    zeltodsp_log(1, "%s:44:WARNING:flatten reference execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
  }
  if (zeltodsp_log_level() >= 1) {
    zeltodsp_log(1, warn_line == 44 ? "%s:45:WARNING:in=%p out=%p\n" : "%s:82:WARNING:in=%p out=%p\n", kLogFile,
                 static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
}

void log_4d(Tensor const& in, Tensor const& out) {
  if (zeltodsp_log_level() > 10) {
    auto const e = dims_of(in);
    zeltodsp_log(11, "%s:42:flatten execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  }
  log_pointers(43, 44, in, out);
}

void log_5d(std::vector<unsigned> const& e, Tensor const& in, Tensor const& out) {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:80:flatten execute... dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]), zd(e[4]));
  }
  log_pointers(81, 82, in, out);
}

// The typed flat bodies: element k of the input's storage to offset k of
// the output's, requantized (float16: through float32).
template <class TOut, class TIn>
int flatten_flat(TOut& out, TIn const& in, uint64_t n) {
  if (n > out.total_storage_elements() || n > in.total_storage_elements() ||
      (n != 0 && (out.raw_data() == nullptr || const_cast<TIn&>(in).raw_data() == nullptr))) {
    ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
    return -1;
  }
  using EI = typename TIn::element_type;
  using EO = typename TOut::element_type;
  auto const* src = static_cast<EI const*>(const_cast<TIn&>(in).raw_data());
  auto* dst = static_cast<EO*>(out.raw_data());
  if constexpr (TOut::is_quantized) {
    const float s_in = in.interface_scale(), r_out = out.interface_scale_recip();
    const int32_t z_in = in.interface_offset();
    const float z_out = static_cast<float>(out.interface_offset());
    for (uint64_t k = 0; k < n; ++k) dst[k] = trisk::ops_int::requantize_code<EO>(src[k], s_in, z_in, r_out, z_out);
  } else {
    for (uint64_t k = 0; k < n; ++k) dst[k] = EO(static_cast<float>(src[k]));
  }
  return 0;
}

template <class TOut, class TIn>
void report_quantization(int scale_line, TOut const& out, TIn const& in) {
  if constexpr (TIn::is_quantized && TOut::is_quantized) {
    const float so = out.interface_scale(), si = in.interface_scale();
    if (!(so == si)) {
      zeltodsp_log(0, scale_line == 113 ? "%s:113::ERROR:Scale mismatch in data_prepare!\n"
                                        : "%s:158::ERROR:Scale mismatch in data_prepare!\n",
                   kLogFile);
    }
    if (out.interface_offset() != in.interface_offset()) {
      zeltodsp_log(0, scale_line == 113 ? "%s:114::ERROR:offset mismatch in data_prepare!\n"
                                        : "%s:159::ERROR:offset mismatch in data_prepare!\n",
                   kLogFile);
    }
  }
}

}  // namespace

template <class TOut, class TIn>
int flatten_impl_v(TOut& out, TIn const& in) {
  if constexpr (std::is_same_v<TIn, Tensor>) {
    if (in.rank() != 4) {
      zeltodsp_log(0, "%s:32::ERROR:Regular flatten wants 4d tensor on input\n", kLogFile);
      return -1;
    }
    if (out.rank() != 4) {
      OPLOG_ERROR("Regular flatten wants 4d tensor on output, got rank %u", out.rank());
      return -1;
    }
    log_4d(in, out);
    return flatten_generic(out, in, extents(in));
  } else {
    log_4d(in, out);
    return flatten_flat(out, in, trisk::ops_int::count_of(dims_of(in)));
  }
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TIn>
[[gnu::used]] int flatten_impl(TOut& out, TIn const& in) {
  return flatten_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

template <class TOut, class TIn>
int flatten_5d_impl_v(TOut& out, TIn const& in) {
  const std::vector<unsigned> e = extents(in);
  if constexpr (std::is_same_v<TIn, Tensor>) {
    if (in.rank() != 5) {
      zeltodsp_log(0, "%s:70::ERROR:5d flatten wants 5d tensor on input\n", kLogFile);
      return -1;
    }
    if (out.rank() != 4) {
      zeltodsp_log(0, "%s:77::ERROR:5d flatten wants 4d tensor on output\n", kLogFile);
      return -1;
    }
    log_5d(e, in, out);
    return flatten_generic(out, in, e);
  } else {
    log_5d(e, in, out);
    return flatten_flat(out, in, product(e));
  }
}
template <class TOut, class TIn>
[[gnu::used]] int flatten_5d_impl(TOut& out, TIn const& in) {
  return flatten_5d_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

template <class TOut, class TIn>
int flatten_crouton_impl_v(TOut& out, TIn const& in) {
  if (zeltodsp_log_level() > 10) {
    auto const e = dims_of(in);
    zeltodsp_log(11, "%s:112:flatten execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  }
  report_quantization(113, out, in);
  return trisk::ops_int::crouton_flatten_kernels(kLogFile, out, in);
}
template <class TOut, class TIn>
[[gnu::used]] int flatten_crouton_impl(TOut& out, TIn const& in) {
  return flatten_crouton_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

template <class TOut, class TIn>
int flatten_crouton_5d_impl_v(TOut& out, TIn const& in) {
  if (zeltodsp_log_level() > 10) {
    auto const e = dims_of(in);
    zeltodsp_log(11, "%s:157:flatten execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
  }
  report_quantization(158, out, in);
  return trisk::ops_int::crouton_flatten_kernels(kLogFile, out, in);
}
template <class TOut, class TIn>
[[gnu::used]] int flatten_crouton_5d_impl(TOut& out, TIn const& in) {
  return flatten_crouton_5d_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in);
}

int unflatten(PlainFloat5DTensor&, Tensor const&) {
  zeltodsp_log(0, "%s:202::ERROR:This function is deprecated and should not be used (doesn't do anything).\n",
               kLogFile);
  return 255;
}

template int flatten_impl(Tensor&, Tensor const&);
template int flatten_5d_impl(Tensor&, Tensor const&);
template int flatten_5d_impl(QuantUint8Tensor&, QuantUint8Tensor_5D const&);

namespace {

template <class TOut, class TIn>
using fc = trisk::op<"q::Flatten", &flatten_crouton_impl<TOut, TIn>>;
template <class TOut, class TIn>
using fc5 = trisk::op<"q::Flatten", &flatten_crouton_5d_impl<TOut, TIn>>;
template <class T>
using ff = trisk::op<"q::Flatten", &flatten_impl<T, T>>;
template <class TOut, class TIn>
using ff5 = trisk::op<"q::Flatten", &flatten_5d_impl<TOut, TIn>>;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::Flatten", &flatten_impl<Tensor, Tensor>>,
                trisk::op<"q::Flatten5D", &flatten_5d_impl<Tensor, Tensor>>, trisk::op<"q::UnFlatten5D", &unflatten>,
                fc<QuantUint8Tensor, QUint8CroutonTensor>, fc<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>,
                fc<QuantInt8Tensor, QInt8CroutonTensor>, fc<QuantInt8Tensor_TCM, QInt8CroutonTensor_TCM>,
                fc<QuantUint16Tensor, QUint16CroutonTensor>, fc<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>,
                fc<QuantUint16Tensor, QUint16H1WideCroutonTensor>,
                fc<QuantUint16Tensor_TCM, QUint16H1WideCroutonTensor_TCM>, fc<QuantInt16Tensor, QInt16CroutonTensor>,
                fc<QuantInt16Tensor_TCM, QInt16CroutonTensor_TCM>, fc<PlainFloat16Tensor, F16CroutonTensor>,
                fc<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>, fc<PlainBFloat16Tensor, BFloat16CroutonTensor>,
                fc<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>, fc<Int32Tensor, Int32CroutonTensor>,
                fc<Int32Tensor_TCM, Int32CroutonTensor_TCM>, fc5<QuantUint8Tensor_5D, QUint8CroutonTensor>,
                fc5<QuantUint8Tensor_5D_TCM, QUint8CroutonTensor_TCM>, fc5<QuantInt8Tensor_5D, QInt8CroutonTensor>,
                fc5<QuantInt8Tensor_5D_TCM, QInt8CroutonTensor_TCM>, fc5<QuantUint16Tensor_5D, QUint16CroutonTensor>,
                fc5<QuantUint16Tensor_5D_TCM, QUint16CroutonTensor_TCM>, fc5<PlainFloat16Tensor_5D, F16CroutonTensor>,
                fc5<PlainFloat16Tensor_5D_TCM, F16CroutonTensor_TCM>,
                fc5<PlainBFloat16Tensor_5D, BFloat16CroutonTensor>,
                fc5<PlainBFloat16Tensor_5D_TCM, BFloat16CroutonTensor_TCM>, ff<QuantUint8Tensor>,
                ff<QuantUint8Tensor_TCM>, ff<QuantInt8Tensor>, ff<QuantInt8Tensor_TCM>, ff<QuantUint16Tensor>,
                ff<QuantUint16Tensor_TCM>, ff<QuantInt16Tensor>, ff<QuantInt16Tensor_TCM>, ff<PlainFloat16Tensor>,
                ff<PlainFloat16Tensor_TCM>, ff5<QuantUint8Tensor, QuantUint8Tensor_5D>,
                ff5<QuantUint8Tensor_TCM, QuantUint8Tensor_5D_TCM>, ff5<QuantUint16Tensor, QuantUint16Tensor_5D>,
                ff5<QuantUint16Tensor_TCM, QuantUint16Tensor_5D_TCM>, ff5<PlainFloat16Tensor, PlainFloat16Tensor_5D>,
                ff5<PlainFloat16Tensor_TCM, PlainFloat16Tensor_5D_TCM>);
