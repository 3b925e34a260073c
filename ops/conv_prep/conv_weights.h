#pragma once
// Compact weight encodings turned into or out of the signed matrix-unit
// weights when a graph is prepared: sub-byte casts, 2-bit codes widened to
// 4-bit nibbles and narrowed back. Bad shapes (outputs smaller than what an
// op writes, parameter tensors without their elements) are refused with a
// line and 255, nothing written.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

using Int32Scalar = TensorSclrDT<DType::Int32>;

// Sub-byte codes to unsigned bytes of offset 128.
GraphStatus castInt4toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in);
GraphStatus castInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in);
GraphStatus castInt2toInt8_v1(QuantUint8Tensor& out, QuantUint8Tensor const& in);
GraphStatus castCustomInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in, Int32Tensor const& unused);
GraphStatus castCustomInt2toInt8_v1(QuantUint8Tensor& out, QuantUint8Tensor const& in, Int32Tensor const& unused);

// 2-bit rows (row-group form) to 4-bit rows, vector by vector.
template <class T>
GraphStatus unpack_weights(T& out, T const& in, Int32Scalar const& unused);
// The same with the custom levels when mode (element 0) has bit 3, clearing
// the channels from the true depth (element 1) on in the last input block.
template <class T>
GraphStatus unpack_weights_custom(T& out, T const& in, Int32Tensor const& params);
// The half-chunk form (2,048-byte halves) to 4-bit weights.
template <class T>
GraphStatus unpack_weights_impl(T& out, T const& in, Int32Tensor const& params);

// 4-bit weights (nibbles in -2..1) to the half-chunk 2-bit form; nothing
// when mode (element 0) marks 4-bit weights (bits 4-5).
template <class Out, class W>
GraphStatus pack_4bit_to_2bit_weights(Out& out, W const& in, Int32Tensor const& params);
// 8-bit tiles to the 2-bit row-group form. Flags 1 and 2 give the two field
// orders; 0 and 3, which would OR two rows into one field, are refused.
template <class Out, class W>
GraphStatus pack_weights(Out& out, W const& in, Int32Scalar const& flags);

// Vector-quantized weights (384 packed index bytes per 1,024-byte chunk)
// expanded through the groups' interleaved codebooks. Parameters: output and
// depth group sizes (non-zero multiples of 32), output and depth group counts;
// the depth groups are divided among the slices.
template <class Out, class In, class CB>
GraphStatus expand_vector_quant_to_pc_int8_weights_sarn(Out& out, In const& in, CB const& codebook,
                                                        Tensor const& params, trisk::OsS oss);
// 4-bit block-quantized weights times unsigned per-block multipliers,
// saturated. Parameters: element 3 the block size, element 0 the rows per
// 32-channel output group. The packed layout's walk is not divided (slice 0
// runs it); the shuffled one is divided by rows.
template <class Out, class In, class M>
GraphStatus expand_block_quant_to_pc_int8_weights_sarn(Out& out, In const& in, M const& multipliers,
                                                       Tensor const& params, trisk::OsS oss);
// The element-wise reference: the low byte of output offset + s v, v the
// input byte less its offset with bit 3 as the sign of a 4-bit value.
template <class Out, class In, class M>
GraphStatus expand_block_quant_to_pc_int8_weights(Out& out, In const& in, M const& multipliers,
                                                  Tensor const& params);

// Grouped-convolution weights: the g input channels of each group of a
// 32-channel output block packed side by side into the same rows.
template <class Out, class In>
GraphStatus pack_to_grpconvweights(Out& out, In const& src, Tensor const& group_word, Tensor const& mode_word);

// A stream of k-bit values (k = bits 14-16 of the descriptor, 2 to 7) decoded
// into the top bits of the output bytes, k input vectors to 8 output vectors;
// a non-zero post-shift then shifts every little-endian byte pair right by 4.
// A stream shorter than the output needs is refused (255).
template <class Out, class In>
GraphStatus decompress_weights(Out& out, In const& stream, Tensor const& descriptor, Int32Scalar const& post_shift);

// 4-bit weights (-8..7 in bytes) packed two per byte: neighbouring rows of a
// tile (flags bit 1), or neighbouring 32-channel output blocks; the v73 form
// also reorders phased stride-2 taps. The stride form takes one input block.
template <class T>
GraphStatus pack_4bit_weights(T& out, T const& in, TensorShape<4> const& stride, Int32Scalar const& flags);
template <class T>
GraphStatus pack_4bit_weights_v79(T& out, T const& in, Int32Scalar const& flags);
