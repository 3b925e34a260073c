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
