#pragma once
// Mxfp4 weight decompression into per-channel int8 shuffled weights, in
// slices. Form 0 takes pairs of blocks, form 1 four blocks a step; the 8-bit
// form reads 8-bit ratios and shifts.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TW, class TR, int Form>
GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_impl(TW& out, TW const& compressed, TR const& ratios,
                                                                Int32Tensor const& params, trisk::OsS oss);
template <class TW, class TR>
GraphStatus decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl(TW& out, TW const& compressed,
                                                                        TR const& ratios, Int32Tensor const& params,
                                                                        trisk::OsS oss);
