#pragma once
// The stride-1 dilated convolution on the Tolm unit: a record with the tap
// table (column entries rightmost first, then row entries) and one dilated
// kernel call per batch element; filters of more than 64 taps' rows and
// columns take the plain reference loop. Compile builds the record for one
// image; the plain execute rebuilds it at every call. Cases whose kernel is
// missing, operands that do not hold what the kernel or the loop reads, and
// flags the loop cannot read are refused (a line, 255, output untouched).
#include <cstddef>
#include <cstdint>

#include "engine/graph/graph.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

// Words 0-31, then the tap table: kw column entries and kh row entries of
// two words each, at most 64 entries.
struct alignas(8) dil_conv_params {
  uint32_t w[32 + 2 * 64];
  template <class OpClass>
  bool compute(Graph&, OpClass const&) {
    return false;
  }
  static GraphStatus run(dil_conv_params const&, Graph*, OsS) { return 255; }
};
static_assert(sizeof(dil_conv_params) == 640 && offsetof(dil_conv_params, w[14]) == 56 &&
              offsetof(dil_conv_params, w[28]) == 112 && offsetof(dil_conv_params, w[30]) == 120);

}  // namespace trisk

template <class T, class WT>
GraphStatus conv_dilated_layer_quant(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                     Tensor const& dilation);
template <class T, class WT>
GraphStatus conv_dilated_layer_quant_v68(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& dilation, Tensor const& flags);
template <class T, class WT>
GraphStatus conv_dilated_layer_quant_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& dilation, Tensor const& flags, Int32Tensor const& controls);

namespace dilated_conv {

// The tap table's entries as the dilated kernels read them: fw column
// entries, rightmost tap first (the tile entry offset of the tap's first
// column tile, rounded up, and its in-tile column code chained by
// exclusive-or with the previous tap's), then fh row entries (the row
// block's entry offset and the in-tile row code). c0 and r0 are the input's
// leading column and row pads inside its first block.
struct Taps {
  uint32_t fh, fw, dh, dw, r0, c0, depth_blocks, row_blocks;
  bool h16;
};
void fill_taps(uint32_t* t, Taps const& g);

// The kernel of the choice table (null for none), for 16-bit activations or
// not, the v73 function or not, and the flags word.
char const* kernel_name(bool h16, bool v73, uint32_t flags);

}  // namespace dilated_conv
