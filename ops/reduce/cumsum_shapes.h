/*
 * Declares templates whose bodies are in cumsum_shapes.cpp, so other sources can link only to the
 * type combinations instantiated there. The batch sums requantize every element before adding it,
 * while the crouton sums add raw codes and pass each prefix through requantize_u16.
 */
#pragma once
// The batch-axis 5-D cumulative sums and the fixed-shape 16-bit crouton sums.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/cumsum.h"

namespace trisk::cumsum_detail {
// y = R(s) + z_out clamped to 16 bits; version 0 shifts after the product.
int32_t requantize_u16(int32_t s, Requant const& q, int32_t z_out, int version);
}  // namespace trisk::cumsum_detail

template <class TOut, class TIn>
GraphStatus sarn_cumsum_5d_batch_u8(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const&,
                                    QuantUint8Tensor const&);
template <class TOut, class TIn>
GraphStatus sarn_cumsum_5d_batch_u8_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const&,
                                        QuantUint8Tensor const&);
// Version is handed to requantize_u16 and changes only the rounding, not the layout.
template <class T, int Version>
GraphStatus cumsum_crouton_qu16_1x1x1x128(T& out, T const& in, Int32Tensor const&, QuantUint8Tensor const&,
                                          QuantUint8Tensor const&);
template <class T, int Version>
GraphStatus cumsum_crouton_qu16_1x1x1xd_impl(T& out, T const& in, Int32Tensor const&, QuantUint8Tensor const&,
                                             QuantUint8Tensor const&);
// The axis is a plain Tensor here and is not read.
template <class T>
GraphStatus cumsum_wide_crouton_qu16_1x1x128x1(T& out, T const& in, Tensor const&, QuantUint8Tensor const&,
                                               QuantUint8Tensor const&);
