#pragma once
// Float16 power (a^b: ln a from the single-precision bits, then the shared
// exponential; crouton blocks, broadcasting tiles, and powf references) and
// random normal values (Box-Muller over the 32 xoshiro128** lanes, seeded
// afresh at every execution: deterministic, never for anything secret).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TI>
GraphStatus power_impl(TO& out, TI const& a, TI const& b);
template <class TO, class TI>
GraphStatus power_sarn_impl(TO& out, TI const& a, TI const& b);
template <class TO, class TI>
GraphStatus power_tile_impl(TO& out, TI const& a, TI const& b);
// (out, like, seed, mean, scale, control); like is not read.
template <class TL, class TO>
GraphStatus fp16_rnl_sarn_impl(TO& out, TL const& like, Tensor const& seed, Tensor const& mean, Tensor const& scale,
                               Int32Tensor const& control);

namespace trisk::fp16_power {

// a^b of two float16 lanes by the vector method.
uint16_t pow_lane(uint16_t a, uint16_t b);
// ln a as the method's single value L (a's single-precision bits A).
float ln_of_bits(uint32_t A);
// The exponential of the method on y with 32-bit wrapping bit arithmetic.
uint16_t exp_wrapped(float y);

}  // namespace trisk::fp16_power
