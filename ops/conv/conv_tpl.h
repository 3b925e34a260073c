#pragma once
// Input transforms ahead of the Tolm convolutions: stride-2 neighbourhoods
// and stride-4 3x3 windows moved into depth (space to depth), and the filter
// patches of a shallow flat image gathered into a crouton's depth (im2col),
// with the weight arrangements that match them. The data movement is done
// by the Sarn kernels; the ops pick the kernel and loop over the batch.
// Outputs too small for what the kernel writes are refused (a line, 255,
// nothing written).
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"

// Stride 2: 2x2, 1x2 or 2x1 neighbourhoods (by the filter shape's dims 0
// and 1) into depth; odd filter widths take the left neighbour column.
template <class T>
GraphStatus conv_stride2_s2d(T& out, T const& in, TensorShape<4> const& filter);
// The same, or (extra operand nonzero) the 2x2 form with the column phases
// of each row parity exchanged.
template <class T>
GraphStatus conv_stride2_s2d_wtile(T& out, T const& in, TensorShape<4> const& filter, Tensor const& wtile);
// 3x3 windows every 4 pixels into depth (block 9g + 3 ky + kx).
template <class T>
GraphStatus conv3x3s4_s2d(T& out, T const& in);
// Weights H x W x D x O to the 1x1 form over the gathered depth.
template <class T>
GraphStatus conv3x3s4_rearrange_weights(T& out, T const& in);

// Im2col: the weights rearranged to the strip order, and the patches of a
// flat image (filter shape dims 0-2: fh, fw, fd; strides from dims 1 and 2
// of the last operand) into a crouton's depth.
template <class T>
GraphStatus im2col_weights(T& out, T const& in);
template <class Out, class In>
GraphStatus inconv_im2col(Out& out, In const& in, TensorShape<4> const& filter, Tensor const& strides);

namespace conv_tpl {

// Rows and columns of one strip: the whole patch when fh fw fd <= 32, else
// two rows of 16 / fd columns (fd fw > 16) or fw columns.
struct Strip {
  uint32_t rows, cols;
};
Strip strip_of(uint32_t fh, uint32_t fw, uint32_t fd);

// The im2col kernel an op of that element width and geometry calls.
char const* im2col_kernel(bool h16, uint32_t fh, uint32_t fw, uint32_t fd, uint32_t sh, uint32_t sw);

}  // namespace conv_tpl
