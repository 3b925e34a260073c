#pragma once
// Weight preparation the signed conversion does not cover: 1x1 unsigned
// weights stored output depth before input depth, turned into shuffled
// signed weights, and the attention key ("token-k") activations of a running
// graph taken as shuffled weights with a scale per 32-byte row.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// Input (1, 1, R, C) unsigned bytes; output element (0, 0, d, o) = input
// (0, 0, o, d) - 128. R must be a multiple of 32 and C of 128, and the output
// must hold R x C bytes; otherwise a line and 255, nothing written. The two
// trailing operands are not read.
template <class Out, class In>
GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose(Out& out, In const& in, Tensor const& unused0,
                                                                     Tensor const& unused1);

// The token-k activations (8-bit crouton, H rows, one 2,048-byte block per 8
// rows, each block two halves of 32 rows of 32 bytes) as shuffled weights:
// each half's 32 x 8 word matrix transposed, then bit 7 flipped (offset 128)
// or each 32-byte row requantized by its Q16 multiplier. The stride and chunk
// operands are not read. An output, block table or multiplier tensor too
// small for what is written is refused with a line and 255.
template <class Out, class In>
GraphStatus weights_rearrange_mobilebert_token_k(Out& out, In const& in, Tensor const& unused0,
                                                 QuantInt32Tensor const& multipliers, Tensor const& unused1);

// One scale per 32-byte row of the token-k activations, groups of 32 rows
// divided among the slices.
template <class In>
GraphStatus conv_scale_from_mobilebert_token_k(PlainFloatTensor& out, In const& in, trisk::OsS oss);

// The first whole groups of 32 scales; the first becomes the all-ones marker
// (0x3F7FFFFF) when every copied scale is 1.0.
GraphStatus conv_scale_from_mobilebert_token_k_finalize(PlainFloatTensor& out, PlainFloatTensor const& in);
