#pragma once
// Joining up to four single-channel planes along depth: output element
// p * n + k is element p of input k.
#include <cstdint>

#include "zp/export.h"

// n inputs (1 to 4; any other n writes nothing) of `count` elements of
// elem_size bytes (1, 2 or 4; any other size writes nothing). Exactly
// n * count * elem_size bytes are written. The inputs are read only within
// their count elements, so pointers of any alignment are served.
ZP_API void concat_depth_interleave(unsigned n, unsigned elem_size, unsigned count, void* out,
                                               void const* const* in);
