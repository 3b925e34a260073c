// Max pooling over the first three dimensions of a 4-D flat tensor, channels
// in the fourth, valid placement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/int/op_util.h"

namespace {

constexpr char kLogFile[] = "maxpool3d";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// The generic Tensor goes through element_at, which also fills the interface used to decode the
// element; the typed flat tensors are indexed directly. Either way the caller gets a real value,
// so the pooling loop compares floats whatever the storage type.
template <class T>
float read_value(T const& t, dims4 const& e, unsigned a, unsigned b, unsigned c, unsigned d) {
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    void const* p = trisk::ops_int::element_at(t, a, b, c, d, &r);
    return r.read_float(p);
  } else {
    auto const* src = static_cast<typename T::element_type const*>(t.storage_word());
    // Row-major position with the channel running fastest. With e = {2, 3, 4, 5}, element (1, 2,
    // 3, 4) sits at ((1*3+2)*4+3)*5+4 = 119, the last of 120. Widening a to size_t first keeps the
    // products out of 32-bit arithmetic.
    const auto v = src[((size_t{a} * e[1] + b) * e[2] + c) * e[3] + d];
    if constexpr (std::is_same_v<T, PlainFloat16Tensor>) {
      return static_cast<float>(v);  // exact widening
    } else {
      // With offset 10 and scale 0.5, a stored 14 reads as (14 - 10) * 0.5 = 2.0.
      return (static_cast<float>(v) - static_cast<float>(t.interface_offset())) * t.interface_scale();
    }
  }
}

// Mirror of read_value: the same three paths and the same index formula, with the output's
// dimensions in o.
template <class T>
void write_value(T& t, dims4 const& o, unsigned a, unsigned b, unsigned c, unsigned d, float v) {
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef r;
    void* p = trisk::ops_int::element_at(t, a, b, c, d, &r);
    r.write_float(p, v);
  } else {
    using E = typename T::element_type;
    auto* dst = static_cast<E*>(t.raw_data());
    const size_t i = ((size_t{a} * o[1] + b) * o[2] + c) * o[3] + d;
    if constexpr (std::is_same_v<T, PlainFloat16Tensor>) {
      dst[i] = Float16(v);  // nearest even
    } else {
      constexpr float hi = static_cast<float>(sizeof(E) == 1 ? 255 : 65535);
      // The inverse of the read: 2.0 with reciprocal scale 2 and offset 10 gives 14. The fused
      // multiply-add rounds once before nearbyint picks the integer.
      float q = std::nearbyint(std::fma(v, t.interface_scale_recip(), static_cast<float>(t.interface_offset())));
      if (!(q >= 0.0f)) q = 0.0f;  // NaN too
      // Both clamps must precede the cast below, since converting a float outside the integer
      // type's range is undefined.
      if (q > hi) q = hi;
      dst[i] = static_cast<E>(q);
    }
  }
}

}  // namespace

// The assertion admits only same_shape = false. The fourth dimension of window and stride plays no
// part in the pooling, which covers dimensions 0 to 2.
template <bool same_shape, class T>
int maxpool3d_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride) {
  static_assert(!same_shape);
  const dims4 e = dims_of(in), o = dims_of(out);
  if (GetLogPriorityLevel() > 10) {
    zeltodsp_log(11, "%s:66:maxpool3d execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:67:maxpool3d execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(window.dim(0)),
                 zd(window.dim(1)), zd(window.dim(2)), zd(window.dim(3)));
  }
  if (o[0] == 0) return 0;
  uint64_t win[3], str[3];
  for (unsigned k = 0; k < 3; ++k) win[k] = window.dim(k), str[k] = stride.dim(k);
  auto range = [&](unsigned k, unsigned i, uint64_t& lo, uint64_t& hi) {
    // Cutting hi at the input's extent keeps the reads inside the input. With window 3, stride 2
    // and extent 6, output index 2 covers 4 to 5 and not 4 to 6. A start at or past the extent
    // leaves hi <= lo, so the loops below read nothing.
    lo = i * str[k];
    hi = std::min<uint64_t>(lo + win[k], e[k]);
  };
  for (unsigned i0 = 0; i0 < o[0]; ++i0)
    for (unsigned i1 = 0; i1 < o[1]; ++i1)
      for (unsigned i2 = 0; i2 < o[2]; ++i2)
        for (unsigned c = 0; c < o[3]; ++c) {
          uint64_t a0, a1, b0, b1, c0, c1;
          range(0, i0, a0, a1);
          range(1, i1, b0, b1);
          range(2, i2, c0, c1);
          // This start value is what gets written when nothing was read, be it an empty window or
          // a channel the input lacks; the quantized outputs clamp it to level 0.
          float m = std::numeric_limits<float>::lowest();
          float first_nan = 0.0f;
          // Whether a number was seen is tracked apart from m, because an input equal to lowest()
          // would otherwise look like an empty window.
          bool number = false, nan = false;
          // Channels past the input's have nothing to read.
          if (c < e[3])
            for (uint64_t a = a0; a < a1; ++a)
              for (uint64_t b = b0; b < b1; ++b)
                for (uint64_t cc = c0; cc < c1; ++cc) {
                  const float v = read_value(in, e, unsigned(a), unsigned(b), unsigned(cc), c);
                  if (std::isnan(v)) {
                    // First means scan order: dimension 0 outermost, dimension 2 innermost.
                    if (!nan) first_nan = v;
                    nan = true;
                  } else {
                    m = std::fmax(m, v);
                    number = true;
                  }
                }
          // NaNs are left out of the maximum; a window of NaNs alone gives its first.
          write_value(out, o, i0, i1, i2, c, !number && nan ? first_nan : m);
        }
  return 0;
}

// One name serves four storage types, so the tensor types of the graph node select the instance.
ZP_REGISTER_OPS(trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, QuantUint8Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, QuantUint16Tensor>>,
                trisk::op<"q::MaxPool3d_valid", &maxpool3d_impl<false, PlainFloat16Tensor>>);

template int maxpool3d_impl<false, Tensor>(Tensor&, Tensor const&, TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&,
                                                     TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, QuantUint16Tensor>(QuantUint16Tensor&, QuantUint16Tensor const&,
                                                      TensorShape<4> const&, TensorShape<4> const&);
template int maxpool3d_impl<false, PlainFloat16Tensor>(PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                                       TensorShape<4> const&, TensorShape<4> const&);
