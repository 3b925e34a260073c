#pragma once
// Reductions over an axis list: Max, Min, Sum, Mean, Prod and SumSquared of a
// rank-4 tensor in single-precision float, the reduced axes kept as size 1.
// The generic instance reads and writes through the tensors' interfaces; the
// float and Int32 instances work on the data directly. The optimized 8- and
// 16-bit reductions (reduce_opt.cpp) fall back to the generic instance. Also
// the reduction parameter vector the optimized reductions share.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

// The folds: the first element starts it (first), each next one is combined
// (next), then finish.
template <class T>
struct Max_operation {
  static constexpr char const* label = "ReduceMax";
  static T first(T x) { return x; }
  // A NaN operand is ignored; +0 is above -0.
  static T next(T a, T x) {
    if (std::isnan(x)) return a;
    if (std::isnan(a)) return x;
    if (a == x) return std::signbit(a) ? x : a;
    return x > a ? x : a;
  }
  static T finish(T a, uint32_t) { return a; }
};
template <class T>
struct Min_operation {
  static constexpr char const* label = "ReduceMin";
  static T first(T x) { return x; }
  static T next(T a, T x) {
    if (std::isnan(x)) return a;
    if (std::isnan(a)) return x;
    if (a == x) return std::signbit(a) ? a : x;
    return x < a ? x : a;
  }
  static T finish(T a, uint32_t) { return a; }
};
template <class T>
struct Sum_operation {
  static constexpr char const* label = "ReduceSum";
  using V = std::remove_const_t<T>;
  static V first(V x) { return x; }
  static V next(V a, V x) { return a + x; }
  static V finish(V a, uint32_t) { return a; }
};
template <class T>
struct Mean_operation {
  static constexpr char const* label = "ReduceMean";
  using V = std::remove_const_t<T>;
  static V first(V x) { return x; }
  static V next(V a, V x) { return a + x; }
  static V finish(V a, uint32_t count) { return a / static_cast<V>(count); }
};
template <class T>
struct Prod_operation {
  static constexpr char const* label = "ReduceProd";
  static T first(T x) { return x; }
  static T next(T a, T x) { return a * x; }
  static T finish(T a, uint32_t) { return a; }
};
template <class T>
struct SumSquared_operation {
  static constexpr char const* label = "ReduceSumSquared";
  using V = std::remove_const_t<T>;
  static V first(V x) { return x * x; }
  // One rounding: acc + x * x fused.
  static V next(V a, V x) { return std::fma(x, x, a); }
  static V finish(V a, uint32_t) { return a; }
};

namespace trisk::reduce_detail {

inline constexpr char kLogFile[] = "reduce";

// Float to int32 by truncation toward zero, saturated; NaN gives INT32_MIN
// (no axis and no count).
inline int32_t truncated(float v) {
  if (std::isnan(v)) return INT32_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Nearest int32, ties to even, saturated.
inline int32_t to_int32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(std::nearbyint(v));
}

template <class T>
constexpr bool float_elements() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return true;
  } else {
    return std::is_same_v<typename T::element_type, float>;
  }
}

// Reads the axes operand into a mask of reduced axes (bit k for axis k);
// false after the error line. rank bounds the axes of the generic instance.
bool read_axes(Tensor const& axes, unsigned rank, bool generic, unsigned* mask);

// Whether every extent is the input's, or 1 on a reduced axis.
inline ops_int::dims4 keep_dims(ops_int::dims4 e, unsigned mask) {
  for (unsigned k = 0; k < 4; ++k)
    if (mask & (1u << k)) e[k] = 1;
  return e;
}

}  // namespace trisk::reduce_detail

// The reduction of `in` over the axes that `axes` lists, into `out`. 0, or -1
// (nothing written) for a bad axis list, a reduced axis without elements or an
// output that is not the keep-dims shape.
template <class Out, class In, class Operation>
int reduce_impl(Out& out, In const& in, Tensor const& axes) {
  using namespace trisk::ops_int;
  using namespace trisk::reduce_detail;
  constexpr bool kGeneric = std::is_same_v<In, Tensor>;
  constexpr bool kFloat = trisk::reduce_detail::float_elements<Out>();
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:150:%s execute... dims=%zdx%zdx%zdx%zd \n", kLogFile, Operation::label, zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
    zeltodsp_log(11, "%s:152:ins=%p axis=%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                 static_cast<void const*>(&axes), static_cast<void const*>(&out));
  }
  const unsigned rank = in.rank();
  if (kGeneric && rank > 4) {
    zeltodsp_log(0, "%s:%d::ERROR:%s of a rank-%u tensor: at most 4 dimensions\n", kLogFile, __LINE__,
                 Operation::label, rank);
    return -1;
  }
  unsigned mask = 0;
  if (!read_axes(axes, kGeneric ? rank : 4, kGeneric, &mask)) return -1;
  for (unsigned k = 0; k < 4; ++k) {
    if ((mask & (1u << k)) && e[k] == 0) {
      zeltodsp_log(0, "%s:%d::ERROR:%s over axis %u, which has no elements\n", kLogFile, __LINE__, Operation::label, k);
      return -1;
    }
  }
  const dims4 k = keep_dims(e, mask);
  if constexpr (kGeneric) {
    // The output takes the keep-dims shape; a layout that cannot is refused
    // with its dims as they were.
    auto [od, on] = out.get_dims();
    unsigned old[8] = {};
    for (unsigned i = 0; i < on && i < 8; ++i) old[i] = od[i];
    unsigned want[8] = {};
    for (unsigned i = 0; i < rank; ++i) want[i] = i < 4 ? k[i] : e[i];
    out.set_dims(want);
    if (dims_of(out) != k || !storage_covers_dims(out)) {
      out.set_dims(old);
      zeltodsp_log(0, "%s:%d::ERROR:%s: the output cannot take the %ux%ux%ux%u result\n", kLogFile, __LINE__,
                   Operation::label, k[0], k[1], k[2], k[3]);
      return -1;
    }
  } else {
    if (dims_of(out) != k || !storage_covers_dims(out)) {
      const dims4 o = dims_of(out);
      zeltodsp_log(0, "%s:%d::ERROR:%s: output %ux%ux%ux%u is not the keep-dims shape %ux%ux%ux%u\n", kLogFile,
                   __LINE__, Operation::label, o[0], o[1], o[2], o[3], k[0], k[1], k[2], k[3]);
      return -1;
    }
  }
  if (!storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: the input has no storage for its elements\n", kLogFile, __LINE__,
                 Operation::label);
    return -1;
  }
  auto read = [&](unsigned b, unsigned h, unsigned w, unsigned d) -> float {
    if constexpr (kGeneric) {
      trisk::InterfaceRef r;
      void const* p = element_at(in, b, h, w, d, &r);
      return r.read_float(p);
    } else {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      return static_cast<float>(*in.element_ptr(4, idx));
    }
  };
  dims4 span;
  for (unsigned a = 0; a < 4; ++a) span[a] = (mask & (1u << a)) ? e[a] : 1;
  for_each_element(k, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    float acc = 0.0f;
    uint32_t count = 0;
    for (unsigned rb = 0; rb < span[0]; ++rb)
      for (unsigned rh = 0; rh < span[1]; ++rh)
        for (unsigned rw = 0; rw < span[2]; ++rw)
          for (unsigned rd = 0; rd < span[3]; ++rd) {
            const float x = read(b + rb, h + rh, w + rw, d + rd);
            acc = count == 0 ? Operation::first(x) : Operation::next(acc, x);
            ++count;
          }
    const float v = Operation::finish(acc, count);
    if constexpr (kGeneric) {
      trisk::InterfaceRef ro;
      void* po = element_at(out, b, h, w, d, &ro);
      ro.write_float(po, v);
    } else {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      if constexpr (kFloat) {
        *out.element_ptr(4, idx) = v;
      } else {
        *out.element_ptr(4, idx) = trisk::reduce_detail::to_int32(v);
      }
    }
  });
  return 0;
}

// The float sum of in[p][k1][q][k2] over p < P and q < Q (p outer), into
// out[k1][k2]; dims is the caller's record and is not read. Returns 0.
int reduce_sum_ref_float(PlainFloatTensor& out, PlainFloatTensor const& in, int32_t const* dims, int32_t P,
                         int32_t K1, int32_t Q, int32_t K2);

namespace trisk::reduce_detail {
// The same sum on data pointers.
void sum_ref_float(float* out, float const* in, int32_t P, int32_t K1, int32_t Q, int32_t K2);

// The words of a reduction parameter vector.
struct ReduceVector {
  uint32_t outer_size, outer_reduction, middle_size, inner_reduction, inner_size, reduction_case,
      outermost_reductions;
  // Elements read and elements written.
  uint64_t in_count() const;
  uint64_t out_count() const;
};

// The vector's words when it holds at least `words` of them, else null after
// an error line.
int32_t const* vector_words(Int32Tensor const& params, unsigned words, char const* log_file, char const* op);

// Reads the first `words` words of the vector (5 to 7; word 5 is 0 and word 6
// is 1 when not read); false after an error line when the vector is short, a
// word is negative or the extents pass a flat tensor's storage (out and in may
// be null: not checked). op names the op in the line.
bool read_vector(Int32Tensor const& params, unsigned words, Tensor const* out, Tensor const* in, char const* log_file,
                 char const* op, ReduceVector* v);
}  // namespace trisk::reduce_detail

// "q::reduce_sum_inner": the float sum over the vector's two reduced groups.
int reduce_sum_test(PlainFloatTensor& out, PlainFloatTensor const& in, Int32Tensor const& params);
// "q::reduce_sum": empty.
int reduce_sum_impl(PlainFloatTensor& out, PlainFloatTensor const& in, Int32Tensor const& params);
