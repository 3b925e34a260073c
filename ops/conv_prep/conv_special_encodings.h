#pragma once
// Vector-quantized 1x1 weights (packed or shuffled signed layout): every two
// adjacent input channels of an output channel are one 16-bit vector; each
// weight group keeps a codebook of at most 64 vectors (records of 64 entries
// and the count of distinct vectors found), the vectors become 6-bit indices
// and four indices are packed into three bytes. Chunks are 32 x 32 channels
// (1,024 bytes) in the layout's storage order.
//
// Group sizes: element (0,0,0,0) of `groups` is the output group size, element
// (0,0,0,1) the depth group size; both non-zero multiples of 32. Weights with
// depths that are not whole chunks, group sizes that are not, or outputs too
// small for what an op writes are refused with a line and 255, nothing written.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class CB, class W>
GraphStatus gen_codebook_ref(CB& out, W const& weights, Tensor const& groups);

template <class Out, class W, class CB>
GraphStatus vector_quantize_ref(Out& out, W const& weights, CB const& codebook, Tensor const& groups);

template <class CB>
GraphStatus shuffle_codebook_ref(CB& out, CB const& in);

// Refuses (255) a stream holding an index that 6 bits cannot carry (64: a
// vector missing from its codebook).
template <class W>
GraphStatus compress_vector_quant_vals_ref(W& out, W const& in);
