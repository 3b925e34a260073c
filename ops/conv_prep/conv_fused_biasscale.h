#pragma once
// The fused bias update and shuffle: at run time the input zero point folded
// into the biases (bias - z x weight sum) and interleaved with the output
// stage's scale words, 32 channels at a time, in the buffer the matrix-unit
// convolution reads. Compile fills the record; the recompile check refreshes
// the zero point in it.
#include <cstdint>

#include "engine/graph/graph.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"

// The plain execute: 7, the op runs only compiled.
template <class Out, class W>
GraphStatus sumweight_bias_update_and_shuffle(Out& fused, W const& weights, Int32Tensor const& scale_words,
                                              QuantInt32Tensor const& bias, Tensor const& input_offset,
                                              Tensor const& flags, Tensor const& mode);

// Bias and scale compensation in one pass: the scale-word pairs with the
// fractional output offset, the biases in units of 256 with the weight-sum
// correction, in the fused layout. Refuses (a line and 255, nothing written)
// operands that do not hold what is read or written.
template <class Out, class W, bool A16W16>
GraphStatus bias_scale_prepare(Out& fused, W const& weights, Tensor const& bias, PlainFloatTensor const& requant_scales,
                               Tensor const& input_scale, PlainFloatTensor const& weight_scales,
                               Tensor const& input_offset, Tensor const& output_offset, Tensor const& flags,
                               Tensor const& extra);

namespace fused_biasscale {

struct Compensation {
  uint32_t lo, hi;  // the scale-word pair
  uint32_t bias;    // the bias word
};
// One channel: q the bias in accumulator units (as a 64-bit integer), S the
// weight sum, z the input offset, e the output offset, v the requantization
// scale, f the weight factor.
Compensation compensate(int64_t q, int32_t S, int32_t z, int32_t e, float v, int f, bool a16w16);

}  // namespace fused_biasscale

namespace trisk {

// Nineteen words; words 0-1 the recompile link, kept by every later compile.
struct alignas(8) bias_weight_params {
  RecompileNode node;
  uint32_t bias_addr, scale_addr, weight_addr, out_addr;
  int32_t m;
  uint32_t g;
  uint32_t in_tiles;     // input tiles per output group
  uint32_t tile_stride;  // vectors between input tiles
  int32_t z;
  uint32_t rows, groups;
  uint32_t no_bias;
  uint32_t per_channel;  // 2 when mode > 0, else 1
  int32_t mode;
  uint32_t zero;
  uint32_t elem;   // shuffle element size
  uint32_t shift;  // product shift

  static constexpr bool recompile = true;
  static constexpr bool recompile_declined = true;
  // Fills the record; a record whose output address stays 0 was refused (a
  // line at compile, 255 at run).
  template <class OpClass>
  bool compute(Graph& g, OpClass const& op);
  static GraphStatus run(bias_weight_params const& p, Graph* g, OsS oss);
  // Re-reads z into word 10; answers 0. Nothing while the deferred pass runs.
  template <class OpClass>
  bool refresh(Graph& g, OpClass const& op);
};
static_assert(offsetof(bias_weight_params, bias_addr) == 8 && offsetof(bias_weight_params, z) == 40 &&
              offsetof(bias_weight_params, shift) == 72 && sizeof(bias_weight_params) == 80);

// The two run functions the compile chooses from.
GraphStatus bias_update_shuffle_mode0(bias_weight_params const& p);
GraphStatus bias_update_shuffle_wide(bias_weight_params const& p);

using FusedBiasScaleOp =
    TypicalOpWithCompiler<&sumweight_bias_update_and_shuffle<Int32Tensor, ShflSWeightsTensor>, bias_weight_params>;
using FusedBiasScaleTcmOp =
    TypicalOpWithCompiler<&sumweight_bias_update_and_shuffle<Int32Tensor_TCM, ShflSWeightsTensor_TCM>,
                          bias_weight_params>;

}  // namespace trisk
