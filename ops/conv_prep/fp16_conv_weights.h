#pragma once
// Weight and bias preparation of the float16 Tolm convolutions: float16 and
// bfloat16 weights into the Tolm block and packed layouts (plain, parity
// split for stride 2, the large-filter stride-2 loop), the dynamic packers of
// computed 1x1 weights, the block-quantized weight decoder, the 32-bit bias
// words and the first-layer im2col weights.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"

template <class WT, class PT>
GraphStatus weights_prepare_chunks(WT& out, PT const& in, Tensor const& stride);

template <class WT, class IT>
GraphStatus dynamic_weights_to_pkweights_crouton(WT& out, IT const& in, Tensor const& stride);
template <class WT, class IT>
GraphStatus dynamic_weights_to_pkweights_flat(WT& out, IT const& in, Tensor const& stride);

template <class WT, class ST, int Flag>
GraphStatus weights_convert_packed_quant_to_fp16(WT& out, WT const& in, ST const& scale, Tensor const& params,
                                                 TensorSclrDT<DType::Int32> const& mode, trisk::OsS slice);
template <class WT, class ST, int Flag>
GraphStatus weights_convert_packed_quant_offset_to_fp16(WT& out, WT const& in, ST const& scale, ST const& offset,
                                                        Tensor const& offset_switch, Tensor const& params,
                                                        TensorSclrDT<DType::Int32> const& mode, trisk::OsS slice);

template <class T>
GraphStatus fp16_biasscale_to_int32(Int32Tensor& out, T const& bias, Tensor const& scale);

template <class T>
GraphStatus im2col_weightsfp16(T& out, T const& in);
