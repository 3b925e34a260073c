#pragma once
// PReLU driven by a record of precomputed 32-bit parameters: 8-bit data with
// 8-bit slopes (plain) or prescaled signed 16-bit slopes (scaled), the
// prescaling itself, and 16-bit data with 16-bit slopes.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::prelu_opt {

// The record's first twelve words, copied before use.
struct Record {
  int32_t w[12];
};
// One 8-bit element: input code q, slope code a (plain) or prescaled slope A (scaled).
uint8_t plain_element(Record const& r, uint8_t q, uint8_t a);
uint8_t scaled_element(Record const& r, uint8_t q, int16_t A);
// One prescaled slope from an 8-bit slope code.
int16_t prescale_element(Record const& r, uint8_t q, int32_t offset, float step);
// One 16-bit element of the 16-bit form.
uint16_t element16(Record const& r, uint16_t x, uint16_t a);

}  // namespace trisk::prelu_opt

template <class TD, class TA>
int prelu_opt_impl(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params, bool scaled);
template <class TO, class TI>
int prescale_alpha_ref(TO& out, TI const& alpha, Int32Tensor const& params);
template <class TD, class TA>
int prelu_16b_opt_impl(TD& out, TD const& in, TA const& alpha, Int32Tensor const& params);
