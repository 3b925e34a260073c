#pragma once
// The flat 4-D window copy with padding: output (b, h, w, d) takes input
// (b, h, w, d) + Q - P where that lies inside the input, the fill element
// elsewhere. Works on bytes of any element size with whole-region copies and
// fills; checks nothing (the caller vouches for the dimensions and buffers).
#include <cstddef>
#include <cstdint>

#include "zp/export.h"

struct slice_pad_params {
  uint32_t es;       // element size in bytes: 1, 2 or 4
  uint32_t fill;     // the pad element repeated over 32 bits
  void* out;         // output bytes, dense in its dimensions
  void const* in;    // input bytes, dense in ib x ih x iw x id
  uint32_t ib, ih, iw, id;
};
static_assert(sizeof(slice_pad_params) == 32, "eight 32-bit words on the DSP image");
static_assert(offsetof(slice_pad_params, in) == 12);

// pos_in: where the input's first element lies in the padded frame; pos_out:
// where the output's first element lies; out_dims: the output's dimensions
// (each b, h, w, d). Writes the whole output window; returns 0. C linkage:
// the flat aligned-slice ops call it as well.
ZP_API int slice_pad_copy_4d(slice_pad_params const& p, uint32_t const pos_in[4], uint32_t const pos_out[4],
                      uint32_t const out_dims[4]);
