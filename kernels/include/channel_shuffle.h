#pragma once
// The four-group channel shuffle of one 16-bit crouton spatial block (8 rows x
// 4 columns): output channel d0 + c takes input channel ((d0 + c) mod 4) gs +
// (d0 + c) div 4, for c < 128. `in_blocks` and `out_blocks` point at the table
// entries of depth block 0 of the block (entry i: channels 32i to 32i + 31).
// Output vector v (channels d0 + 32v on) is written only while d0 + 32v < D,
// vector 0 always. No input block whose first channel is at or past D is read:
// zeros stand in for it.
#include <cstdint>

#include "zp/export.h"

ZP_API void channelShuffleBlock4(uint8_t const* const* in_blocks, uint8_t* const* out_blocks, uint32_t d0, uint32_t gs,
                                 uint32_t D);
