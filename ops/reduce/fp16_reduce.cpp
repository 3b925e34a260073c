// Float16 sum, mean, minimum and maximum: the reference forms over an axis
// list (flat, crouton, 5-D) and the flat vector forms over a five-count view.
// Sums run in single precision (the qf32 accumulators) and are rounded to
// float16 once; minima and maxima are float16 minimum-number / maximum-number
// (a NaN is skipped, -0 below +0) from the infinity of their direction.
#include "ops/reduce/fp16_reduce.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/five_count_view.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_reduce";

namespace f16 = trisk::ops_int::fp16;
using trisk::ops_int::dims_of;

constexpr uint16_t kPlusInf = 0x7C00, kMinusInf = 0xFC00;

// Lane-wise minimum (maximum) with a NaN operand ignored.
template <bool MAX>
inline uint16_t pick(uint16_t a, uint16_t b) {
  if (f16::is_nan(b)) return a;
  if (f16::is_nan(a)) return b;
  const float x = f16::value(a), y = f16::value(b);
  if (x == y) {
    // Between the zeros: -0 for the minimum, +0 for the maximum.
    const bool a_neg = (a & 0x8000) != 0;
    return (MAX ? !a_neg : a_neg) ? a : b;
  }
  return (MAX ? y > x : y < x) ? b : a;
}
template <bool MAX>
constexpr uint16_t start_value() {
  // Starting from the largest finite value would turn a minimum over +inf
  // into 65504: every form starts from the infinity of its direction.
  return MAX ? kMinusInf : kPlusInf;
}

// Up to five extents, innermost last; missing extents count as 1.
using dims5 = std::array<uint64_t, 5>;
template <unsigned R>
dims5 extents_of(Tensor const& t) {
  dims5 r = {1, 1, 1, 1, 1};
  auto [d, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < R; ++i) r[i] = d[i];
  return r;
}
template <unsigned R>
uint64_t count5(dims5 const& e) {
  uint64_t n = 1;
  for (unsigned i = 0; i < R; ++i) n *= e[i];
  return n;
}

// The axis list as a mask over the first R axes; false when the list
// cannot be read.
template <unsigned R>
bool axis_mask(Int32Tensor const& axes, unsigned* mask) {
  const unsigned n = dims_of(axes)[3];
  if (!trisk::ops_int::holds_depth(axes, n)) return false;
  *mask = 0;
  if (n == 0) return true;
  int32_t const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(axes).raw_data());
  if (p == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (p[i] >= 0 && static_cast<unsigned>(p[i]) < R) *mask |= 1u << p[i];
  return true;
}

// The keep-dims shape of e under the mask and whether out holds it.
template <unsigned R>
bool reduced_shape(dims5 const& e, unsigned mask, dims5 const& o, dims5* k) {
  *k = e;
  for (unsigned i = 0; i < R; ++i)
    if (mask & (1u << i)) (*k)[i] = 1;
  for (unsigned i = 0; i < R; ++i)
    if (o[i] != (*k)[i]) return false;
  return true;
}

// Element index of an R-axis coordinate in extents e.
template <unsigned R>
uint64_t index_of(dims5 const& c, dims5 const& e) {
  uint64_t x = 0;
  for (unsigned i = 0; i < R; ++i) x = x * e[i] + c[i];
  return x;
}

// Visit every coordinate of e in storage order.
template <unsigned R, class F>
void for_each5(dims5 const& e, F&& f) {
  if (count5<R>(e) == 0) return;
  dims5 c = {0, 0, 0, 0, 0};
  for (;;) {
    f(c);
    int i = static_cast<int>(R) - 1;
    while (i >= 0 && ++c[i] == e[i]) c[i--] = 0;
    if (i < 0) return;
  }
}

// Reads and writes of one element through the tensor's own addressing.
template <class T>
uint16_t read_elem(T const& t, dims5 const& c) {
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    return *static_cast<uint16_t const*>(trisk::ops_int::element_at(t, unsigned(c[0]), unsigned(c[1]),
                                                                    unsigned(c[2]), unsigned(c[3]), nullptr));
  } else {
    return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data())[index_of<5>(c, extents_of<5>(t))];
  }
}
template <class T>
void write_elem(T& t, dims5 const& c, uint16_t v) {
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    *static_cast<uint16_t*>(
        trisk::ops_int::element_at(t, unsigned(c[0]), unsigned(c[1]), unsigned(c[2]), unsigned(c[3]), nullptr)) = v;
  } else {
    static_cast<uint16_t*>(t.raw_data())[index_of<5>(c, extents_of<5>(t))] = v;
  }
}

template <class T>
bool has_storage(T const& t) {
  return trisk::ops_int::storage_covers_dims(t) &&
         (count5<5>(extents_of<5>(t)) == 0 || const_cast<T&>(t).raw_data() != nullptr ||
          trisk::ops_int::is_crouton_tensor<T>());
}

template <unsigned R, class O, class I>
bool ref_operands(O const& out, I const& in, Int32Tensor const& axes, char const* what, unsigned* mask,
                  dims5* e, dims5* k) {
  *e = extents_of<R>(in);
  if (!axis_mask<R>(axes, mask)) {
    OPLOG_ERROR("%s: the axes tensor holds no list", what);
    return false;
  }
  if (!reduced_shape<R>(*e, *mask, extents_of<R>(out), k) || !has_storage(out) || !has_storage(in)) {
    OPLOG_ERROR("%s: the output does not hold the reduced shape of the input", what);
    return false;
  }
  return true;
}

// Sum (mean): the single-precision sums at the kept coordinates, rounded once.
template <unsigned R, class O, class I, bool MEAN>
void ref_sum(O& out, I const& in, unsigned mask, dims5 const& e, dims5 const& k) {
  std::vector<float> acc(count5<R>(k), 0.0f);
  for_each5<R>(e, [&](dims5 const& c) {
    dims5 d = c;
    for (unsigned i = 0; i < R; ++i)
      if (mask & (1u << i)) d[i] = 0;
    float& a = acc[index_of<R>(d, k)];
    // A float16 accumulator stops at 2048 for a run of ones: the sum is
    // kept in single precision and rounded once.
    a = a + f16::value(read_elem(in, c));
  });
  float n = 1.0f;
  for (unsigned i = 0; i < R; ++i)
    if (mask & (1u << i)) n *= static_cast<float>(e[i]);
  for_each5<R>(k, [&](dims5 const& c) {
    float s = acc[index_of<R>(c, k)];
    if constexpr (MEAN) s = s / n;
    write_elem(out, c, f16::narrow(s));
  });
}

}  // namespace

template <class O, class I, bool MEAN>
GraphStatus reduce_ref_impl(O& out, I const& in, Int32Tensor const& axes) {
  unsigned mask;
  dims5 e, k;
  if (!ref_operands<4>(out, in, axes, "reduce_ref_impl", &mask, &e, &k)) return 2;
  if (GetLogPriorityLevel() > 0) {
    if constexpr (MEAN)
      OPLOG_WARN("Reduce mean using reference code in(b x h x w x d)=%zux%zux%zux%zu", size_t(e[0]), size_t(e[1]),
                 size_t(e[2]), size_t(e[3]));
    else
      OPLOG_WARN("Reduce sum using reference code in(b x h x w x d)=%zux%zux%zux%zu", size_t(e[0]), size_t(e[1]),
                 size_t(e[2]), size_t(e[3]));
  }
  ref_sum<4, O, I, MEAN>(out, in, mask, e, k);
  return 0;
}

template <class O, class I, bool MEAN>
GraphStatus reduce_ref_impl_5D(O& out, I const& in, Int32Tensor const& axes) {
  unsigned mask;
  dims5 e, k;
  if (!ref_operands<5>(out, in, axes, "reduce_ref_impl_5D", &mask, &e, &k)) return 2;
  if (GetLogPriorityLevel() > 0) {
    if constexpr (MEAN)
      OPLOG_WARN("Reduce mean using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
    else
      OPLOG_WARN("Reduce sum using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
  }
  ref_sum<5, O, I, MEAN>(out, in, mask, e, k);
  return 0;
}

template <class O, class I, bool MAX>
GraphStatus reduce_minmax_ref_impl_5D(O& out, I const& in, Int32Tensor const& axes) {
  unsigned mask;
  dims5 e, k;
  if (!ref_operands<5>(out, in, axes, "reduce_minmax_ref_impl_5D", &mask, &e, &k)) return 2;
  if (GetLogPriorityLevel() > 0) {
    if constexpr (MAX)
      OPLOG_WARN("Reduce max using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
    else
      OPLOG_WARN("Reduce min using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
  }
  // Every listed axis is reduced (not only the batch).
  std::vector<uint16_t> acc(count5<5>(k), start_value<MAX>());
  for_each5<5>(e, [&](dims5 const& c) {
    dims5 d = c;
    for (unsigned i = 0; i < 5; ++i)
      if (mask & (1u << i)) d[i] = 0;
    uint16_t& a = acc[index_of<5>(d, k)];
    a = pick<MAX>(a, read_elem(in, c));
  });
  for_each5<5>(k, [&](dims5 const& c) { write_elem(out, c, acc[index_of<5>(c, k)]); });
  return 0;
}

namespace {

using trisk::ops_int::FiveCountView;

template <class O, class I>
bool view_operands(O const& out, I const& in, Int32Tensor const& view, char const* what, FiveCountView* v) {
  const uint64_t n = trisk::ops_int::count_of(dims_of(in));
  if (!trisk::ops_int::read_five_count_view(view, n, v)) {
    OPLOG_ERROR("%s: the view does not describe the input's %llu elements", what, static_cast<unsigned long long>(n));
    return false;
  }
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      trisk::ops_int::count_of(dims_of(out)) != v->kept() ||
      (n != 0 && const_cast<I&>(in).raw_data() == nullptr) ||
      (v->kept() != 0 && const_cast<O&>(out).raw_data() == nullptr)) {
    OPLOG_ERROR("%s: the output does not hold the view's reduced shape", what);
    return false;
  }
  return true;
}

// Five shift-and-add steps over 32 lanes: lane i takes lane i + d.
inline float lanes_sum(float* s) {
  for (unsigned d = 1; d < 32; d *= 2)
    for (unsigned i = 0; i < 32; ++i) s[i] = s[i] + (i + d < 32 ? s[i + d] : 0.0f);
  return s[0];
}

template <bool MEAN>
void flat_sum(uint16_t* out, uint16_t const* in, FiveCountView const& v) {
  const float r = 1.0f / static_cast<float>(v.reduced());
  const uint64_t K0 = v.k[0], K1 = v.k[1], K2 = v.k[2], K3 = v.k[3], K4 = v.k[4];
  if (K4 > 1) {
    // Every K0 slice is walked, not only the first.
    float even[32], odd[32];
    for (uint64_t k0 = 0; k0 < K0; ++k0)
      for (uint64_t k2 = 0; k2 < K2; ++k2)
        for (uint64_t c = 0; c < K4; c += 64) {
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K4 - c));
          std::fill(even, even + 32, 0.0f);
          std::fill(odd, odd + 32, 0.0f);
          for (uint64_t k1 = 0; k1 < K1; ++k1)
            for (uint64_t k3 = 0; k3 < K3; ++k3) {
              uint16_t const* p = in + v.at(k0, k1, k2, k3, c);
              for (unsigned j = 0; j < lanes; ++j) (j % 2 ? odd : even)[j / 2] += f16::value(p[j]);
            }
          uint16_t* o = out + v.out_at(k0, k2, c);
          for (unsigned j = 0; j < lanes; ++j) {
            float s = (j % 2 ? odd : even)[j / 2];
            if constexpr (MEAN) s = s * r;
            o[j] = f16::narrow(s);
          }
        }
    return;
  }
  float even[32], odd[32];
  for (uint64_t k0 = 0; k0 < K0; ++k0)
    for (uint64_t k2 = 0; k2 < K2; ++k2) {
      std::fill(even, even + 32, 0.0f);
      std::fill(odd, odd + 32, 0.0f);
      for (uint64_t k1 = 0; k1 < K1; ++k1) {
        uint16_t const* p = in + v.at(k0, k1, k2, 0, 0);
        for (uint64_t c = 0; c < K3; c += 64) {
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K3 - c));
          for (unsigned j = 0; j < lanes; ++j) (j % 2 ? odd : even)[j / 2] += f16::value(p[c + j]);
        }
      }
      float s[32];
      for (unsigned j = 0; j < 32; ++j) {
        if constexpr (MEAN)
          s[j] = even[j] * r + odd[j] * r;
        else
          s[j] = even[j] + odd[j];
      }
      out[v.out_at(k0, k2, 0)] = f16::narrow(lanes_sum(s));
    }
}

template <bool MAX>
void flat_minmax(uint16_t* out, uint16_t const* in, FiveCountView const& v) {
  const uint64_t K0 = v.k[0], K1 = v.k[1], K2 = v.k[2], K3 = v.k[3], K4 = v.k[4];
  uint16_t acc[64];
  if (K4 > 1) {
    for (uint64_t k0 = 0; k0 < K0; ++k0)
      for (uint64_t k2 = 0; k2 < K2; ++k2)
        for (uint64_t c = 0; c < K4; c += 64) {
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K4 - c));
          std::fill(acc, acc + 64, start_value<MAX>());
          for (uint64_t k1 = 0; k1 < K1; ++k1)
            for (uint64_t k3 = 0; k3 < K3; ++k3) {
              uint16_t const* p = in + v.at(k0, k1, k2, k3, c);
              for (unsigned j = 0; j < lanes; ++j) acc[j] = pick<MAX>(acc[j], p[j]);
            }
          std::copy(acc, acc + lanes, out + v.out_at(k0, k2, c));
        }
    return;
  }
  for (uint64_t k0 = 0; k0 < K0; ++k0)
    for (uint64_t k2 = 0; k2 < K2; ++k2) {
      std::fill(acc, acc + 64, start_value<MAX>());
      for (uint64_t k1 = 0; k1 < K1; ++k1) {
        uint16_t const* p = in + v.at(k0, k1, k2, 0, 0);
        for (uint64_t c = 0; c < K3; c += 64) {
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K3 - c));
          for (unsigned j = 0; j < lanes; ++j) acc[j] = pick<MAX>(acc[j], p[c + j]);
        }
      }
      // Six shift-and-compare steps, the starting value shifted in.
      for (unsigned d = 1; d < 64; d *= 2)
        for (unsigned i = 0; i < 64; ++i) acc[i] = pick<MAX>(acc[i], i + d < 64 ? acc[i + d] : start_value<MAX>());
      out[v.out_at(k0, k2, 0)] = acc[0];
    }
}

}  // namespace

template <class O, class I, bool MEAN>
GraphStatus sarn_flat_reduce_impl(O& out, I const& in, Int32Tensor const& view) {
  FiveCountView v;
  if (!view_operands(out, in, view, "sarn_flat_reduce_impl", &v)) return 2;
  if (v.kept() == 0) return 0;
  flat_sum<MEAN>(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(const_cast<I&>(in).raw_data()),
                 v);
  return 0;
}

template <class O, class I, bool MAX>
GraphStatus sarn_flat_reduce_minmax_impl(O& out, I const& in, Int32Tensor const& view) {
  FiveCountView v;
  if (!view_operands(out, in, view, "sarn_flat_reduce_minmax_impl", &v)) return 2;
  if (v.kept() == 0) return 0;
  flat_minmax<MAX>(static_cast<uint16_t*>(out.raw_data()),
                   static_cast<uint16_t const*>(const_cast<I&>(in).raw_data()), v);
  return 0;
}

#define ZP_R(NAME, IMPL, FN, T, F) trisk::op_as<NAME, IMPL, &FN<T, T, F>>
ZP_REGISTER_OPS(ZP_R("q::reduce_sum.fp16", "reduce_sum.fp16", reduce_ref_impl, PlainFloat16Tensor, false),
                ZP_R("q::reduce_sum.fp16", "reduce_sum.fp16", reduce_ref_impl, F16CroutonTensor, false),
                ZP_R("q::reduce_mean.fp16", "reduce_mean.fp16", reduce_ref_impl, PlainFloat16Tensor, true),
                ZP_R("q::reduce_mean.fp16", "reduce_mean.fp16", reduce_ref_impl, F16CroutonTensor, true),
                ZP_R("q::reduce_sum.fp16.5d.ref", "reduce_sum.fp16.5d.ref", reduce_ref_impl_5D,
                     PlainFloat16Tensor_5D, false),
                ZP_R("q::reduce_mean.fp16.5d.ref", "reduce_mean.fp16.5d.ref", reduce_ref_impl_5D,
                     PlainFloat16Tensor_5D, true),
                ZP_R("q::reduce_min.fp16.5d.ref", "reduce_min.fp16.5d.ref", reduce_minmax_ref_impl_5D,
                     PlainFloat16Tensor_5D, false),
                ZP_R("q::reduce_max.fp16.5d.ref", "reduce_max.fp16.5d.ref", reduce_minmax_ref_impl_5D,
                     PlainFloat16Tensor_5D, true),
                ZP_R("q::reduce_sum.fp16.tcm.flat", "reduce_sum.fp16.tcm.flat", sarn_flat_reduce_impl,
                     PlainFloat16Tensor_TCM, false),
                ZP_R("q::reduce_mean.fp16.tcm.flat", "reduce_mean.fp16.tcm.flat", sarn_flat_reduce_impl,
                     PlainFloat16Tensor_TCM, true),
                ZP_R("q::reduce_min.fp16.tcm.flat", "reduce_min.fp16.tcm.flat", sarn_flat_reduce_minmax_impl,
                     PlainFloat16Tensor_TCM, false),
                ZP_R("q::reduce_min.fp16", "reduce_min.fp16", sarn_flat_reduce_minmax_impl, PlainFloat16Tensor,
                     false),
                ZP_R("q::reduce_max.fp16.tcm.flat", "reduce_max.fp16.tcm.flat", sarn_flat_reduce_minmax_impl,
                     PlainFloat16Tensor_TCM, true),
                ZP_R("q::reduce_max.fp16", "reduce_max.fp16", sarn_flat_reduce_minmax_impl, PlainFloat16Tensor,
                     true));
#undef ZP_R
