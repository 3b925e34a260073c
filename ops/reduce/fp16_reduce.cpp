// Float16 sum, mean, minimum and maximum: the reference forms over an axis
// list (flat, crouton, 5-D) and the flat vector forms over a five-count view.
// The reference sums accumulate in float16, rounding after every element;
// the vector sums run in single precision (the qf32 accumulators) and are
// rounded to float16 once. Minima and maxima are float16 minimum-number /
// maximum-number (a NaN is skipped, -0 below +0) from the largest finite
// value of their direction (+-65504).
#include "ops/reduce/fp16_reduce.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/five_count_view.h"
#include "ops/common/op_util.h"

namespace {

// Reduces float16 tensors by sum, mean, minimum or maximum along three routes. The reference forms
// visit every input coordinate and gather into a buffer of the reduced shape, which is written out
// last. The flat vector forms follow a five-count view in lanes of 64, and the crouton forms walk
// blocks in lanes of 32 under an axis mask. Each entry point validates its operands first and
// returns 2 on a mismatch, so the loops behind it rely on matching shapes. All the minimum and
// maximum routes share one comparison and one starting value, which keeps their treatment of NaN
// and signed zeros alike.
constexpr char kLogFile[] = "fp16_reduce";

namespace f16 = trisk::ops_int::fp16;
using trisk::ops_int::dims_of;

// The bit patterns of +65504 and -65504, the largest finite halves.
constexpr uint16_t kPlusMax = 0x7BFF, kMinusMax = 0xFBFF;

// Lane-wise minimum (maximum) with a NaN operand ignored.
template <bool MAX>
inline uint16_t pick(uint16_t a, uint16_t b) {
  // With two NaNs the first test returns a. The accumulators start finite and are passed as a, so
  // they never become NaN; a lane that sees nothing but NaNs keeps its starting value.
  if (f16::is_nan(b)) return a;
  if (f16::is_nan(a)) return b;
  const float x = f16::value(a), y = f16::value(b);
  if (x == y) {
    // Between the zeros: -0 for the minimum, +0 for the maximum.
    const bool a_neg = (a & 0x8000) != 0;
    // Equal nonzero values have equal bits, so the choice matters only for zeros: pick<false>(+0,
    // -0) gives b, pick<true>(+0, -0) gives a.
    return (MAX ? !a_neg : a_neg) ? a : b;
  }
  return (MAX ? y > x : y < x) ? b : a;
}
template <bool MAX>
constexpr uint16_t start_value() {
  // Every form starts from +-65504, so a minimum over +inf (a maximum over
  // -inf) gives that starting value, as prepared graphs expect of them.
  return MAX ? kMinusMax : kPlusMax;
}

// Up to five extents, innermost last; missing extents count as 1.
using dims5 = std::array<uint64_t, 5>;
// Extents fill from the front, so a rank-4 tensor read with R = 5 becomes {b, h, w, d, 1}. The
// trailing 1 leaves flat indices unchanged, which lets the element accessors use five axes for
// either rank.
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
  // The list length is the depth extent of the axes tensor. An empty list is valid and gives mask
  // 0, without the data pointer being looked at.
  const unsigned n = dims_of(axes)[3];
  if (!trisk::ops_int::holds_depth(axes, n)) return false;
  *mask = 0;
  if (n == 0) return true;
  int32_t const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(axes).raw_data());
  if (p == nullptr) return false;
  // Bit i stands for axis i. Entries outside 0 .. R - 1, negative ones included, are ignored, and
  // a repeated axis sets the same bit again: {1, 2, 2, 7} with R = 4 gives 2 | 4 = 6.
  for (unsigned i = 0; i < n; ++i)
    if (p[i] >= 0 && static_cast<unsigned>(p[i]) < R) *mask |= 1u << p[i];
  return true;
}

// The keep-dims shape of e under the mask and whether out holds it.
template <unsigned R>
bool reduced_shape(dims5 const& e, unsigned mask, dims5 const& o, dims5* k) {
  *k = e;
  // The shape is stored in k before out is compared with it, so k is filled even when the result
  // is false.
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
  // Builds the row-major index from the outermost axis inwards: extents {2, 3, 4} and coordinate
  // {1, 2, 3} give 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3 = 23.
  for (unsigned i = 0; i < R; ++i) x = x * e[i] + c[i];
  return x;
}

// Visit every coordinate of e in storage order.
template <unsigned R, class F>
void for_each5(dims5 const& e, F&& f) {
  // The loop calls f before it tests any bound, so an empty extent has to be caught here.
  if (count5<R>(e) == 0) return;
  dims5 c = {0, 0, 0, 0, 0};
  for (;;) {
    f(c);
    // Counts like an odometer: the innermost axis advances, and an axis that reaches its extent
    // returns to 0 and carries outwards. With extents {2, 3}, (0, 2) is followed by (1, 0). A
    // carry out of axis 0 ends the walk. Coordinates from R on stay 0, as the five-axis element
    // accessors need.
    int i = static_cast<int>(R) - 1;
    while (i >= 0 && ++c[i] == e[i]) c[i--] = 0;
    if (i < 0) return;
  }
}

// Reads and writes of one element through the tensor's own addressing.
template <class T>
uint16_t read_elem(T const& t, dims5 const& c) {
  // A crouton element is found through its block by four coordinates, so c[4] plays no part; a
  // flat one is indexed over all five extents.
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
  // A non-empty flat tensor must also have a data pointer. Crouton tensors are exempt from that
  // test because their elements are reached through element_at.
  return trisk::ops_int::storage_covers_dims(t) &&
         (count5<5>(extents_of<5>(t)) == 0 || const_cast<T&>(t).raw_data() != nullptr ||
          trisk::ops_int::is_crouton_tensor<T>());
}

// Common gate of the reference and crouton forms. On success it has filled the mask, the input
// extents e and the keep-dims shape k that the loops index with; callers must not use them after a
// false return.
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

// Sum (mean): float16 accumulators from +0 at the kept coordinates, each
// element added in single precision and the sum rounded to float16 at once
// (so a run of 4096 ones stops at 2048); the mean divides the float16 sum by
// N in single precision and rounds again.
template <unsigned R, class O, class I, bool MEAN>
void ref_sum(O& out, I const& in, unsigned mask, dims5 const& e, dims5 const& k) {
  // One accumulator per kept coordinate, in the row-major order of k. The output is written only
  // after the whole input has been read.
  std::vector<uint16_t> acc(count5<R>(k), 0x0000);
  for_each5<R>(e, [&](dims5 const& c) {
    dims5 d = c;
    // Zeroing the reduced coordinates sends every element of a reduced range to the same
    // accumulator, as k has extent 1 on those axes.
    for (unsigned i = 0; i < R; ++i)
      if (mask & (1u << i)) d[i] = 0;
    uint16_t& a = acc[index_of<R>(d, k)];
    // Rounding at each step makes the result depend on visiting order and run length. At 2048 the
    // next half is 2050, so 2048 + 1 rounds back to 2048, and the mean of 4096 ones comes out as
    // 2048 / 4096 = 0.5.
    a = f16::narrow(f16::value(a) + f16::value(read_elem(in, c)));
  });
  // The element count is the product of the reduced extents, formed in single precision; with no
  // reduced axis it stays 1 and the mean equals the sum.
  float n = 1.0f;
  for (unsigned i = 0; i < R; ++i)
    if (mask & (1u << i)) n *= static_cast<float>(e[i]);
  for_each5<R>(k, [&](dims5 const& c) {
    uint16_t s = acc[index_of<R>(c, k)];
    if constexpr (MEAN) s = f16::narrow(f16::value(s) / n);
    write_elem(out, c, s);
  });
}

}  // namespace

// Four-axis reference sum or mean for flat and crouton tensors alike: ref_sum reaches elements
// through read_elem and write_elem, which pick the addressing by tensor type.
template <class O, class I, bool MEAN>
GraphStatus reduce_ref_impl(O& out, I const& in, Int32Tensor const& axes) {
  unsigned mask;
  dims5 e, k;
  if (!ref_operands<4>(out, in, axes, "reduce_ref_impl", &mask, &e, &k)) return 2;
  if (zeltodsp_log_level() > 0) {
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
  if (zeltodsp_log_level() > 0) {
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
  if (zeltodsp_log_level() > 0) {
    if constexpr (MAX)
      OPLOG_WARN("Reduce max using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
    else
      OPLOG_WARN("Reduce min using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu", size_t(e[0]),
                 size_t(e[1]), size_t(e[2]), size_t(e[3]), size_t(e[4]));
  }
  // Only a list that names the batch reduces: without axis 0 the output is
  // left as it is.
  if ((mask & 1u) == 0) return 0;
  // With the batch, every listed axis is reduced (not only the batch): the
  // output has the reduced shape, and a batch-only walk over it would write
  // past it.
  std::vector<uint16_t> acc(count5<5>(k), start_value<MAX>());
  // Same gathering as in ref_sum, with pick in place of the rounded addition. Visiting order does
  // not affect the value here.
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

// Checks that the view accounts for exactly the input's element count and that the output has as
// many elements as the view keeps. Only the output's count is compared, not how its extents are
// split.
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

template <bool MEAN>
void flat_sum(uint16_t* out, uint16_t const* in, FiveCountView const& v) {
  // The mean multiplies by a rounded reciprocal where the reference form divides, so the two can
  // differ in the last bit even apart from their different accumulation.
  const float r = 1.0f / static_cast<float>(v.reduced());
  const uint64_t K0 = v.k[0], K2 = v.k[2], K4 = v.k[4];
  trisk::ops_int::FiveCountLanes acc;
  auto term = [](uint16_t h) { return f16::value(h); };
  // k[0], k[2] and k[4] are kept counts, k[1] and k[3] reduced ones. When the innermost kept count
  // exceeds 1, neighbouring elements belong to different outputs and each gets its own lane;
  // otherwise all lanes feed a single output and are folded.
  if (K4 > 1) {
    // Every K0 slice is walked, not only the first.
    for (uint64_t k0 = 0; k0 < K0; ++k0)
      for (uint64_t k2 = 0; k2 < K2; ++k2)
        for (uint64_t c = 0; c < K4; c += 64) {
          const unsigned lanes = static_cast<unsigned>(std::min<uint64_t>(64, K4 - c));
          trisk::ops_int::five_count_group_sums(in, v, k0, k2, c, lanes, term, acc);
          uint16_t* o = out + v.out_at(k0, k2, c);
          for (unsigned j = 0; j < lanes; ++j) {
            // Even and odd elements sit in separate halves of the accumulator, so output j = 5 is
            // taken from acc[1][2].
            float s = acc[j % 2][j / 2];
            if constexpr (MEAN) s = s * r;
            o[j] = f16::narrow(s);
          }
        }
    return;
  }
  for (uint64_t k0 = 0; k0 < K0; ++k0)
    for (uint64_t k2 = 0; k2 < K2; ++k2) {
      trisk::ops_int::five_count_slice_sums(in, v, k0, k2, term, acc);
      float s[32];
      for (unsigned j = 0; j < 32; ++j) {
        if constexpr (MEAN)
          s[j] = acc[0][j] * r + acc[1][j] * r;
        else
          s[j] = acc[0][j] + acc[1][j];
      }
      // The 32 remaining lanes are summed in single precision, and this is the one rounding to
      // float16.
      out[v.out_at(k0, k2, 0)] = f16::narrow(trisk::ops_int::lanes_sum(s));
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
          // Each (k1, k3) pair contributes one run of up to 64 neighbouring outputs, so lane j
          // gathers all the candidates for output c + j.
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
        // With k[4] equal to 1 the k[3] elements are contiguous, so one base pointer per k1 is
        // enough. Element c + j goes to lane j, and a short last run leaves the higher lanes as
        // they were.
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
  // An output with no elements is done here, before any data pointer is fetched.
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
// The Int32 operand differs by name. The plain and 5d.ref sums and means and the 5d.ref minimum
// and maximum take an axis list, while reduce_min.fp16, reduce_max.fp16 and the tcm.flat names
// take a five-count view.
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

namespace {

// 16-bit crouton addressing: blocks of 8 rows, 4 columns (the two columns of
// a pair interleaved per channel) and 32 channels.
template <class T>
struct Halves16 {
  trisk::ops_int::CroutonGrid<T> g;
  explicit Halves16(T const& t) : g(t) {}
  uint16_t* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    // The block is looked up with the unpadded coordinates, while the offset inside it comes from
    // the padded ones. Without pads, (h, w, d) = (9, 3, 37) lies at 1 * 128 + 1 * 64 + 5 * 2 + 1 =
    // 203 within its block.
    const unsigned hp = h + g.pad[1], wp = w + g.pad[2], dp = d + g.pad[3];
    return static_cast<uint16_t*>(*g.entry(b, h, w, d)) + (hp % 8) * 128 + ((wp / 2) % 2) * 64 + (dp % 32) * 2 +
           wp % 2;
  }
  // Channels d0 .. d0 + n - 1 (n <= 32, one chunk) of (b, h, w).
  void read(uint16_t* v, unsigned b, unsigned h, unsigned w, unsigned d0, unsigned n) const {
    // If the depth pad is a multiple of 32, a chunk starting at a multiple of 32 stays inside one
    // block and its channels are 2 halves apart. With a pad of 8, channels 24 and up of the chunk
    // fall in the next block, so each channel is located separately.
    if (g.pad[3] % 32 == 0) {
      uint16_t const* p = at(b, h, w, d0);
      for (unsigned j = 0; j < n; ++j) v[j] = p[2 * j];
    } else {
      for (unsigned j = 0; j < n; ++j) v[j] = *at(b, h, w, d0 + j);
    }
  }
  // Mirror of read. Only the n named channels are stored; the other column of the pair and the
  // lanes past n keep their contents.
  void write(uint16_t const* v, unsigned b, unsigned h, unsigned w, unsigned d0, unsigned n) const {
    if (g.pad[3] % 32 == 0) {
      uint16_t* p = at(b, h, w, d0);
      for (unsigned j = 0; j < n; ++j) p[2 * j] = v[j];
    } else {
      for (unsigned j = 0; j < n; ++j) *at(b, h, w, d0 + j) = v[j];
    }
  }
};

// Mask bits: 3 batch, 2 height, 1 width, 0 depth.
inline bool reduced(unsigned mask, unsigned axis) { return (mask >> (3 - axis)) & 1u; }

// One walk for a mask: every kept position and 32-channel chunk (one chunk
// when the depth is reduced), the reduced ranges accumulated into 32 lanes;
// only valid elements enter (rows and columns stop at the input's extents,
// the lanes of a partial chunk are left out).
enum class Kind { Sum, Mean, Min, Max };
template <Kind K, class T>
void crouton_walk(unsigned mask, Halves16<T> const& out, Halves16<T> const& in, trisk::ops_int::dims4 const& e) {
  constexpr bool kSum = K == Kind::Sum || K == Kind::Mean;
  constexpr bool kMax = K == Kind::Max;
  // Number of elements behind each output, used for the mean's reciprocal.
  unsigned n_red = 1;
  for (unsigned a = 0; a < 4; ++a)
    if (reduced(mask, a)) n_red *= e[a];
  const float r = 1.0f / static_cast<float>(n_red);
  unsigned lo[4], hi[4], ko[4];
  for (unsigned a = 0; a < 4; ++a) ko[a] = reduced(mask, a) ? 1 : e[a];
  const bool depth = reduced(mask, 3);
  // For 70 kept channels this gives (70 + 31) / 32 = 3 chunks, the last covering channels 64 ..
  // 69. A reduced depth has a single output chunk, and the inner d0 loop goes through the input's
  // chunks instead.
  const unsigned chunks_out = depth ? 1 : (e[3] + 31) / 32;
  uint16_t v[32];
  for (unsigned b = 0; b < ko[0]; ++b)
    for (unsigned h = 0; h < ko[1]; ++h)
      for (unsigned w = 0; w < ko[2]; ++w)
        for (unsigned c = 0; c < chunks_out; ++c) {
          const unsigned kept[4] = {b, h, w, c * 32};
          for (unsigned a = 0; a < 3; ++a) {
            // A reduced axis runs over its whole extent, a kept one over the single position of
            // this output, so the same loop nest serves every mask.
            lo[a] = reduced(mask, a) ? 0 : kept[a];
            hi[a] = reduced(mask, a) ? e[a] : kept[a] + 1;
          }
          const unsigned d_lo = depth ? 0 : c * 32, d_hi = depth ? e[3] : std::min(e[3], c * 32 + 32);
          float acc[32];
          uint16_t mm[32];
          std::fill(acc, acc + 32, 0.0f);
          std::fill(mm, mm + 32, start_value<kMax>());
          // Lane j receives channel d0 + j. With the depth kept there is one chunk per position;
          // with it reduced, channels 5, 37 and 69 all gather in lane 5 until the fold below.
          for (unsigned ib = lo[0]; ib < hi[0]; ++ib)
            for (unsigned ih = lo[1]; ih < hi[1]; ++ih)
              for (unsigned iw = lo[2]; iw < hi[2]; ++iw)
                for (unsigned d0 = d_lo; d0 < d_hi; d0 += 32) {
                  const unsigned n = std::min(32u, d_hi - d0);
                  in.read(v, ib, ih, iw, d0, n);
                  for (unsigned j = 0; j < n; ++j) {
                    if constexpr (kSum)
                      acc[j] += f16::value(v[j]);
                    else
                      mm[j] = pick<kMax>(mm[j], v[j]);
                  }
                }
          // Lanes that received no element still hold 0 or the starting value, so folding all 32
          // is right even when the depth is below 32. One channel is then written at depth 0.
          if (depth) {
            if constexpr (kSum) {
              float s = trisk::ops_int::lanes_sum(acc);
              if constexpr (K == Kind::Mean) s = s * r;
              v[0] = f16::narrow(s);
            } else {
              uint16_t m = start_value<kMax>();
              for (unsigned j = 0; j < 32; ++j) m = pick<kMax>(m, mm[j]);
              v[0] = m;
            }
            out.write(v, b, h, w, 0, 1);
          } else {
            // n is below 32 for a partial last chunk, which keeps the write within the output's
            // valid channels.
            const unsigned n = d_hi - d_lo;
            for (unsigned j = 0; j < n; ++j) {
              if constexpr (kSum)
                v[j] = f16::narrow(K == Kind::Mean ? acc[j] * r : acc[j]);
              else
                v[j] = mm[j];
            }
            out.write(v, b, h, w, d_lo, n);
          }
        }
}

// The walks specialized per mask.
template <Kind K, class T, unsigned MASK>
void crouton_walk_for(Halves16<T> const& out, Halves16<T> const& in, trisk::ops_int::dims4 const& e) {
  crouton_walk<K, T>(MASK, out, in, e);
}
// The sequence counts up from 0, so the entry at index m is the walk compiled for mask m;
// crouton_reduce indexes the table directly with its mask.
template <Kind K, class T, unsigned... M>
constexpr auto walk_table(std::integer_sequence<unsigned, M...>) {
  using Fn = void (*)(Halves16<T> const&, Halves16<T> const&, trisk::ops_int::dims4 const&);
  return std::array<Fn, sizeof...(M)>{&crouton_walk_for<K, T, M>...};
}

template <Kind K, bool FAST, class O, class I>
GraphStatus crouton_reduce(O& out, I const& in, Int32Tensor const& axes, char const* what) {
  unsigned amask;
  dims5 e5, k5;
  if (!ref_operands<4>(out, in, axes, what, &amask, &e5, &k5)) return 2;
  unsigned mask = 0;
  // ref_operands numbers its bits from the batch upwards, the walk from the depth upwards, so the
  // order is reversed: axis 3 alone, amask 8, becomes mask 1, and axes 0 and 1, amask 3, become
  // mask 12.
  for (unsigned a = 0; a < 4; ++a)
    if (amask & (1u << a)) mask |= 1u << (3 - a);
  const trisk::ops_int::dims4 e = dims_of(in);
  // Past this point no extent is zero and at least one axis is reduced.
  if (mask == 0 || trisk::ops_int::count_of(e) == 0) return 0;
  const Halves16<O> ho(out);
  const Halves16<I> hi(in);
  if constexpr (FAST) {
    static constexpr auto table = walk_table<K, I>(std::make_integer_sequence<unsigned, 16>{});
    table[mask](ho, hi, e);
  } else {
    crouton_walk<K, I>(mask, ho, hi, e);
  }
  return 0;
}

}  // namespace

template <class O, class I, bool MEAN>
GraphStatus sarn_crouton_reduce_fast_impl(O& out, I const& in, Int32Tensor const& axes) {
  return crouton_reduce<MEAN ? Kind::Mean : Kind::Sum, true>(out, in, axes, "sarn_crouton_reduce_fast_impl");
}
// Runs the same walk as the fast form, with the mask tested at run time.
template <class O, class I, bool MEAN>
GraphStatus sarn_crouton_reduce_impl(O& out, I const& in, Int32Tensor const& axes) {
  return crouton_reduce<MEAN ? Kind::Mean : Kind::Sum, false>(out, in, axes, "sarn_crouton_reduce_impl");
}
template <class O, class I, bool MAX>
GraphStatus sarn_crouton_reduce_minmax_fast_impl(O& out, I const& in, Int32Tensor const& axes) {
  return crouton_reduce<MAX ? Kind::Max : Kind::Min, true>(out, in, axes, "sarn_crouton_reduce_minmax_fast_impl");
}

#define ZP_R(NAME, IMPL, FN, T, F) trisk::op_as<NAME, IMPL, &FN<T, T, F>>
// These names all take an axis list. The crouton.ref sums and means use the run-time mask and the
// others the table; reduce_max.fp16.crouton is the one entry here on the type without TCM.
ZP_REGISTER_OPS(ZP_R("q::reduce_sum.fp16.tcm.crouton", "reduce_sum.fp16.tcm.crouton", sarn_crouton_reduce_fast_impl,
                     F16CroutonTensor_TCM, false),
                ZP_R("q::reduce_mean.fp16.tcm.crouton", "reduce_mean.fp16.tcm.crouton",
                     sarn_crouton_reduce_fast_impl, F16CroutonTensor_TCM, true),
                ZP_R("q::reduce_sum.fp16.crouton.ref", "reduce_sum.fp16.crouton.ref", sarn_crouton_reduce_impl,
                     F16CroutonTensor_TCM, false),
                ZP_R("q::reduce_mean.fp16.crouton.ref", "reduce_mean.fp16.crouton.ref", sarn_crouton_reduce_impl,
                     F16CroutonTensor_TCM, true),
                ZP_R("q::reduce_min.fp16.tcm.crouton", "reduce_min.fp16.tcm.crouton",
                     sarn_crouton_reduce_minmax_fast_impl, F16CroutonTensor_TCM, false),
                ZP_R("q::reduce_max.fp16.crouton", "reduce_max.fp16.crouton", sarn_crouton_reduce_minmax_fast_impl,
                     F16CroutonTensor, true),
                ZP_R("q::reduce_max.fp16.tcm.crouton", "reduce_max.fp16.tcm.crouton",
                     sarn_crouton_reduce_minmax_fast_impl, F16CroutonTensor_TCM, true));
#undef ZP_R
