#pragma once
// Pseudo-random codes for quantized tensors, reproducible from the seed in
// an Int32 parameter tensor (p[0] base, p[1] seed source, p[2] increment).
// The "like" operand gives the signature's type only. -1 for a parameter
// tensor of fewer than three elements or an output without its storage.
#include <cstdint>
#include <initializer_list>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::ops_int {
// The seed of an execution: p0 + p2 when p1 is 0, else from the seed value v:
// the bits of float(p0 as unsigned) + v (+ 131 for the 16-bit normal), or
// p0 + the bits of v for the bounded uniform form.
enum class SeedRule { RealSum, IntegerAdd, RealSum131 };
uint32_t random_seed(SeedRule rule, int32_t const* p, float v);
// The bounded uniform form's code range for [lo, hi] on step s and offset z.
struct CodeRange {
  int32_t lo, hi;
};
CodeRange uniform_code_range(float lo, float hi, float s, int32_t z);
// The parameter words, or null (after the error line) for fewer than three.
int32_t const* random_params(Int32Tensor const& params, char const* file);
bool random_output_ok(Tensor const& out, char const* file);
// The number of codes generated: the output's whole storage (the product of
// its padded dimensions), filled in storage order.
inline uint64_t random_extent(Tensor const& out) { return out.total_storage_elements(); }
// Whether each given value operand (null: not read) has its element 0.
bool random_values_ok(std::initializer_list<Tensor const*> values, char const* file);
}  // namespace trisk::ops_int

template <class Out, class Like>
GraphStatus rul_sarn_impl(Out& out, Like const& like, Tensor const& seed, Int32Tensor const& params);
template <class Out, class Like>
GraphStatus rul_sarn_impl_v1(Out& out, Like const& like, Tensor const& seed, Tensor const& low, Tensor const& high,
                             Int32Tensor const& params);
template <class Out, class Like>
GraphStatus rnl_sarn_impl(Out& out, Like const& like, Tensor const& seed, Tensor const& mean, Tensor const& sd,
                          Int32Tensor const& params);
template <class Out, class Like>
GraphStatus rnl_sarn_impl_u16(Out& out, Like const& like, Tensor const& seed, Tensor const& mean, Tensor const& sd,
                              Int32Tensor const& params);
// Quantizes the input through the first output's interface and gives the
// real values read back in the second. -1 for outputs smaller than the input.
GraphStatus quant_for_test_impl(Tensor& out, Tensor& round_trip, Tensor const& in);
