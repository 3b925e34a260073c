// The axis-list reductions in float, the float sum over a parameter vector and
// the reading of both operand kinds.
#include "ops/reduce/reduce.h"

#include <sys/types.h>

#include <algorithm>

#include "engine/graph/ops/op_registration.h"

namespace trisk::reduce_detail {

// Reads axis numbers through the tensor's interface as floats and truncates them, so any element
// type the interface can read will serve. For example, entries 1, 3, 0, 0 with a count of 2 give
// mask 2 + 8 = 10, and the unused entries are never looked at. The mask is stored only on success,
// so callers must not use it after false.
bool read_axes(Tensor const& axes, unsigned rank, bool generic, unsigned* mask) {
  // The count sits at (0, 0, 0, 4), the axes before it.
  if (!ops_int::holds_depth(axes, 5)) {
    zeltodsp_log(0, "%s:%d::ERROR:Reduce axes operand has no axis count at (0, 0, 0, 4)\n", kLogFile, __LINE__);
    return false;
  }
  auto read = [&](unsigned i) {
    InterfaceRef r;
    void const* p = ops_int::element_at(axes, 0, 0, 0, i, &r);
    return truncated(r.read_float(p));
  };
  const int32_t n = read(4);
  // A NaN count has become INT32_MIN in truncated, so it is refused here along with negative ones.
  // A count of 0 is valid and leaves the mask 0, which reduces nothing.
  if (n < 0 || n > 4) {
    zeltodsp_log(0, "%s:%d::ERROR:Reduce over %d axes: at most 4\n", kLogFile, __LINE__, static_cast<int>(n));
    return false;
  }
  unsigned m = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t a = read(static_cast<unsigned>(i));
    // The unsigned cast turns a negative axis into a huge value, so one comparison checks both
    // ends. The generic form is stricter: a rank-2 input accepts only axes 0 and 1.
    const bool ok = generic ? (a >= 0 && a < static_cast<int32_t>(rank)) : static_cast<uint32_t>(a) <= 3;
    if (!ok) {
      zeltodsp_log(0, "%s:176::ERROR:Reduce axis %zu is out of range\n", kLogFile, static_cast<size_t>(i));
      return false;
    }
    // A repeated axis sets the same bit again, so listing it twice reduces it once.
    m |= 1u << a;
  }
  *mask = m;
  return true;
}

// Each output element gathers its P * Q inputs with p outermost, and that order fixes the float
// rounding. With K1 = 2, Q = 3, K2 = 4, the input for p = 1, k1 = 0, q = 2, k2 = 1 sits at ((1 * 2
// + 0) * 3 + 2) * 4 + 1 = 33. An empty P or Q writes 0.
void sum_ref_float(float* out, float const* in, int32_t P, int32_t K1, int32_t Q, int32_t K2) {
  if (K1 <= 0) return;
  for (int32_t k1 = 0; k1 < K1; ++k1)
    for (int32_t k2 = 0; k2 < K2; ++k2) {
      float s = 0.0f;
      for (int32_t p = 0; p < P; ++p)
        for (int32_t q = 0; q < Q; ++q) s += in[((p * K1 + k1) * Q + q) * K2 + k2];
      out[k1 * K2 + k2] = s;
    }
}

namespace {

// Products of extents, saturated far above any storage.
uint64_t product(std::initializer_list<uint32_t> v) {
  // The result stops at 2^40 as soon as the running product passes it, so a zero after that point
  // is not seen, while an earlier zero makes the whole product 0.
  uint64_t r = 1;
  for (uint32_t x : v) {
    if (__builtin_mul_overflow(r, uint64_t{x}, &r) || r > (uint64_t{1} << 40)) return uint64_t{1} << 40;
  }
  return r;
}

// Whether a flat tensor's storage holds n elements.
bool storage_holds(Tensor const* t, uint64_t n) {
  // A null tensor means the caller wants no check, and zero elements need no storage, not even a
  // data pointer.
  if (t == nullptr || n == 0) return true;
  return n <= t->total_storage_elements() && const_cast<Tensor*>(t)->raw_data() != nullptr;
}

}  // namespace

// Both reduced groups and the outermost reductions count as input but vanish from the output.
// Extents 2, 3, 4, 5, 6 in word order with one outermost reduction give 720 elements in and 2 * 4
// * 6 = 48 out.
uint64_t ReduceVector::in_count() const {
  return product({outermost_reductions, outer_size, outer_reduction, middle_size, inner_reduction, inner_size});
}
uint64_t ReduceVector::out_count() const { return product({outer_size, middle_size, inner_size}); }

// The result points into the tensor's own storage, so it must not outlive params.
int32_t const* vector_words(Int32Tensor const& params, unsigned words, char const* log_file, char const* op) {
  int32_t const* w = static_cast<int32_t const*>(params.storage_word());
  if (ops_int::count_of(ops_int::dims_of(params)) < words || !ops_int::storage_covers_dims(params) || w == nullptr) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: the reduction parameter vector holds fewer than %u words\n", log_file, __LINE__,
                 op, words);
    return nullptr;
  }
  return w;
}

// The record is filled before the extents are checked, so after false it may hold refused values
// and must not be used.
bool read_vector(Int32Tensor const& params, unsigned words, Tensor const* out, Tensor const* in, char const* log_file,
                 char const* op, ReduceVector* v) {
  int32_t const* w = vector_words(params, words, log_file, op);
  if (w == nullptr) return false;
  for (unsigned i = 0; i < words; ++i) {
    // Signs are checked before the words become unsigned, since -1 would otherwise turn into an
    // extent of 4294967295.
    if (w[i] < 0) {
      zeltodsp_log(0, "%s:%d::ERROR:%s: reduction parameter word %u is negative (%d)\n", log_file, __LINE__, op, i,
                   static_cast<int>(w[i]));
      return false;
    }
  }
  *v = {uint32_t(w[0]), uint32_t(w[1]), uint32_t(w[2]), uint32_t(w[3]), uint32_t(w[4]), words > 5 ? uint32_t(w[5]) : 0u,
        words > 6 ? uint32_t(w[6]) : 1u};
  // An extent past both tensors' elements stands for nothing that is there
  // (its product passes the storage or another extent is 0): refused, so that
  // no loop runs over it.
  bool too_long = false;
  if (in != nullptr && out != nullptr) {
    // The floor of 1 lets extents of 1 pass when both tensors are empty.
    const uint64_t limit =
        std::max<uint64_t>({in->total_storage_elements(), out->total_storage_elements(), uint64_t{1}});
    for (uint32_t x : {v->outer_size, v->outer_reduction, v->middle_size, v->inner_reduction, v->inner_size,
                       v->outermost_reductions})
      too_long |= x > limit;
  }
  if (too_long || !storage_holds(in, v->in_count()) || !storage_holds(out, v->out_count())) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: the reduction parameters %ux%ux%ux%ux%ux%u pass the tensors' storage\n",
                 log_file, __LINE__, op, v->outermost_reductions, v->outer_size, v->outer_reduction, v->middle_size,
                 v->inner_reduction, v->inner_size);
    return false;
  }
  return true;
}

}  // namespace trisk::reduce_detail

// Nothing is checked here: the caller must provide P * K1 * Q * K2 input floats and room for K1 *
// K2 results.
int reduce_sum_ref_float(PlainFloatTensor& out, PlainFloatTensor const& in, int32_t const*, int32_t P, int32_t K1,
                         int32_t Q, int32_t K2) {
  trisk::reduce_detail::sum_ref_float(static_cast<float*>(out.raw_data()), static_cast<float const*>(in.storage_word()),
                                      P, K1, Q, K2);
  return 0;
}

// Treats the input as [w0][w1][w2][w3][w4] and sums out w1 and w3, leaving [w0][w2][w4].
int reduce_sum_test(PlainFloatTensor& out, PlainFloatTensor const& in, Int32Tensor const& params) {
  using namespace trisk::reduce_detail;
  ReduceVector v;
  // Words 5 and 6 are not read.
  if (!read_vector(params, 5, &out, &in, kLogFile, "reduce_sum_inner", &v)) return -1;
  float* o = static_cast<float*>(out.raw_data());
  float const* x = static_cast<float const*>(in.storage_word());
  // With only five words read, outermost_reductions is 1, so the counts checked in read_vector are
  // exactly the elements these five extents span.
  const uint32_t w0 = v.outer_size, w1 = v.outer_reduction, w2 = v.middle_size, w3 = v.inner_reduction,
                 w4 = v.inner_size;
  // With no inner kept extent, each w3 run is contiguous and is summed directly, in the same order
  // as sum_ref_float. For w1 = 2, w2 = 3, w3 = 4, the row at i = 1, k = 0, j = 2 starts at ((1 * 2
  // + 0) * 3 + 2) * 4 = 32 and adds into o[5].
  if (w4 == 1) {
    for (uint32_t i = 0; i < w0; ++i)
      for (uint32_t j = 0; j < w2; ++j) {
        float s = 0.0f;
        for (uint32_t k = 0; k < w1; ++k) {
          float const* row = x + ((i * w1 + k) * w2 + j) * w3;
          for (uint32_t l = 0; l < w3; ++l) s += row[l];
        }
        o[i * w2 + j] = s;
      }
    return 0;
  }
  // Every outer slice, one after the other.
  for (uint32_t a = 0; a < w0; ++a)
    sum_ref_float(o + a * w2 * w4, x + a * w1 * w2 * w3 * w4, int32_t(w1), int32_t(w2), int32_t(w3), int32_t(w4));
  return 0;
}

int reduce_sum_impl(PlainFloatTensor&, PlainFloatTensor const&, Int32Tensor const&) { return 0; }

// The tensor types select the path inside reduce_impl: Tensor pairs go through the interfaces, the
// others address elements directly. The Int32 sums also accumulate in float and are rounded back
// by to_int32.
ZP_REGISTER_OPS(
    trisk::op<"q::Max", &reduce_impl<Tensor, Tensor, Max_operation<float>>>,
    trisk::op<"q::Max", &reduce_impl<PlainFloatTensor, PlainFloatTensor, Max_operation<float>>>,
    trisk::op<"q::Min", &reduce_impl<Tensor, Tensor, Min_operation<float>>>,
    trisk::op<"q::Min", &reduce_impl<PlainFloatTensor, PlainFloatTensor, Min_operation<float>>>,
    trisk::op<"q::Sum", &reduce_impl<Tensor, Tensor, Sum_operation<float const>>>,
    trisk::op<"q::Sum", &reduce_impl<PlainFloatTensor, PlainFloatTensor, Sum_operation<float const>>>,
    trisk::op<"q::Sum", &reduce_impl<Int32CroutonTensor_TCM, Int32CroutonTensor_TCM, Sum_operation<float const>>>,
    trisk::op<"q::Sum", &reduce_impl<Int32CroutonTensor, Int32CroutonTensor, Sum_operation<float const>>>,
    trisk::op<"q::Sum", &reduce_impl<Int32Tensor_TCM, Int32Tensor_TCM, Sum_operation<float const>>>,
    trisk::op<"q::Sum", &reduce_impl<Int32Tensor, Int32Tensor, Sum_operation<float const>>>,
    trisk::op<"q::Mean", &reduce_impl<Tensor, Tensor, Mean_operation<float const>>>,
    trisk::op<"q::Mean", &reduce_impl<PlainFloatTensor, PlainFloatTensor, Mean_operation<float const>>>,
    trisk::op<"q::Prod", &reduce_impl<Tensor, Tensor, Prod_operation<float>>>,
    trisk::op<"q::Prod", &reduce_impl<PlainFloatTensor, PlainFloatTensor, Prod_operation<float>>>,
    trisk::op<"q::SumSquared", &reduce_impl<Tensor, Tensor, SumSquared_operation<float const>>>,
    trisk::op<"q::SumSquared", &reduce_impl<PlainFloatTensor, PlainFloatTensor, SumSquared_operation<float const>>>,
    trisk::op<"q::reduce_sum", &reduce_sum_impl>, trisk::op<"q::reduce_sum_inner", &reduce_sum_test>);
