#pragma once
// Placeholder writers: input 0's bytes (the output's storage length) copied to
// the output's storage word, decoded through the graph, on the graph's DMA
// ring; input 1 is not read.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/graph_handle.h"
#include "engine/tensor/tensor_types.h"

// Decodes both ends, queues the copy and waits for it: 0, or 255 with an
// error line when an end names no buffer, the bytes pass a range the graph
// keeps or the 40-bit space, or the DMA engine failed the copy.
GraphStatus write_placeholder_dma(uint32_t dst_word, void const* src, uint32_t length, Zunt::gH graph);

GraphStatus write_placeholder_i32_i32(Int32Tensor& out, Int32Tensor const& in, Int32Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_i32_i32tcm(Int32Tensor& out, Int32Tensor_TCM const& in, Int32Tensor const& unused,
                                         Zunt::gH g);
GraphStatus write_placeholder_f32_f32(PlainFloatTensor& out, PlainFloatTensor const& in,
                                      PlainFloatTensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_f32_f32tcm(PlainFloatTensor& out, PlainFloatTensor_TCM const& in,
                                         PlainFloatTensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_fp16_fp16(PlainFloat16Tensor& out, PlainFloat16Tensor const& in,
                                        PlainFloat16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_fp16_fp16tcm(PlainFloat16Tensor& out, PlainFloat16Tensor_TCM const& in,
                                           PlainFloat16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_bf16_bf16(PlainBFloat16Tensor& out, PlainBFloat16Tensor const& in,
                                        PlainBFloat16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_bf16_bf16tcm(PlainBFloat16Tensor& out, PlainBFloat16Tensor_TCM const& in,
                                           PlainBFloat16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_qu16_qu16(QuantUint16Tensor& out, QuantUint16Tensor const& in,
                                        QuantUint16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_qu16_qu16tcm(QuantUint16Tensor& out, QuantUint16Tensor_TCM const& in,
                                           QuantUint16Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_qu8_qu8(QuantUint8Tensor& out, QuantUint8Tensor const& in,
                                      QuantUint8Tensor const& unused, Zunt::gH g);
GraphStatus write_placeholder_qu8_qu8tcm(QuantUint8Tensor& out, QuantUint8Tensor_TCM const& in,
                                         QuantUint8Tensor const& unused, Zunt::gH g);
