#pragma once
// Logarithm and logit on 16-bit tensors: float references through the value
// interfaces, the fixed-point logarithm (a power of two and a quartic of the
// mantissa) and the optimized logit (reflection and degree-7 segments).
#include <cstdint>

#include "engine/graph/ops/executable.h"

class Tensor;

namespace trisk::log16 {

struct LogParams {
  int32_t z_in;
  uint32_t A, B;  // multiplier words (Lmax 1 and 0)
  int32_t z_out;
};
LogParams log_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv);
uint16_t log_element(LogParams const& p, uint16_t x);
// The transform of `count` vectors of 64 codes.
void quant16_log_vectors(uint16_t* out, uint16_t const* in, unsigned count, LogParams const& p);

struct LogitParams {
  int64_t lo, hi, H, Q, T2, T5, K;
  int32_t z_in;
  uint32_t A, B;
  int32_t z_out;
};
LogitParams logit_params(int32_t z_in, float s_in, int32_t z_out, float s_out_inv, float eps);
uint16_t logit_element(LogitParams const& p, uint16_t x);

}  // namespace trisk::log16

GraphStatus log_ref_impl(Tensor& out, Tensor const& in);
template <class T>
GraphStatus quant16_log(T& out, T const& in);
template <class T>
int logit_ref_impl(T& out, T const& in, Tensor const& eps);
template <class T>
int logit_opt_qu16_impl(T& out, T const& in, Tensor const& eps);
