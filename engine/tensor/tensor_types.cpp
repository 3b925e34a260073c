/*
 * Supplies the explicit instantiation behind each extern template declaration of the header, and
 * sizes tensor storage from output definitions.
 */
#include "engine/tensor/tensor_types.h"

#include <cstdint>
#include <stdexcept>

#define ZP_INSTANTIATE_TENSOR_TYPE(name, alias, layout, interface, mem, tag, reg) \
  template class ConcreteTensor<Tdefs::name>;

ZP_TENSOR_TYPES(ZP_INSTANTIATE_TENSOR_TYPE)

namespace trisk {

size_t get_tensor_size(OutputDef const& def) {
  uint64_t n = dtype_info_size(DType_info(def.dtype));
  for (unsigned i = 0; i < 4; ++i) {
    n *= def.max_sizes[i];
    // The limit is the largest multiple of 256 below 2^32, so the rounding below still fits.
    // Testing after each factor keeps n small enough that a 32-bit factor cannot wrap 64 bits.
    if (n > 0xFFFFFF00u) throw std::overflow_error("tensor size beyond 32 bits");
  }
  // 300 bytes become 512; 512 stays 512 and 0 stays 0.
  return static_cast<size_t>((n + 255u) & ~uint64_t{255});
}

std::unique_ptr<Tensor> tensor_generator_scalar(Op const*, OutputDef const&, void const*, unsigned) { return {}; }

}  // namespace trisk
