#pragma once
// Float16 (and on the later generation bfloat16) stride-1 and stride-2
// convolutions on the Tolm unit. The op builds one parameter record from the
// tensors' geometry and its option word and calls one Tolm kernel per batch
// element; ops with a compiler build the record once at compile time (batch 1)
// and hand out a run function that calls the kernel once.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/graph/graph.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"

namespace fp16_conv {

// The record the kernels read by address: two unused words, the weights and
// bias addresses, the input and output descriptors (6 words each), blocks of
// one input and one output batch element, the 13-word tolm_params (words
// 18-30), the conversion-control pointer and the filter rows above the first
// input row. cvt_words is what the conversion-control tensor holds.
struct alignas(8) conv_params {
  uint32_t w[34];
  uint32_t cvt_words;

  template <class OpClass>
  bool compute(Graph&, OpClass const&) {
    return false;  // the op's own compile fills the record
  }
  static GraphStatus run(conv_params const&, Graph*, trisk::OsS) { return 0; }
  // No recompile while a patch recompile is due.
  template <class OpClass>
  bool refresh(Graph& g, OpClass const&) {
    return (g.recompile_flags[1] & 1) == 0;
  }
};
static_assert(offsetof(conv_params, w[18]) == 72 && offsetof(conv_params, w[31]) == 124 &&
              offsetof(conv_params, w[32]) == 128);

// Word indices.
enum : unsigned {
  kWeights = 2,
  kBias = 3,
  kIn = 4,
  kOut = 10,
  kInBatch = 16,
  kOutBatch = 17,
  kTolm = 18,
  kCvt = 31,
  kRowsBefore = 32
};

// The option word of an option tensor: element (0, 0, 0, 0) truncated toward
// zero; NaN and negative values read as 0, values past 2^32 - 1 as all ones.
uint32_t option_word(Tensor const& option);

// While alive, with the clamp option set: the conversion-control words with
// bit 6 set in each control word, the user status register's bit 20 set and
// bit 21 cleared; restores the register when it goes (also on a throw).
// A null list, one whose count runs past the `capacity` words its tensor
// holds, or one of more than 32 control words (after a line, once per
// process) passes unchanged, the register untouched.
class FpCvtCtrlOverride {
 public:
  FpCvtCtrlOverride(uint32_t const* ctrl, uint32_t capacity);
  ~FpCvtCtrlOverride();
  FpCvtCtrlOverride(FpCvtCtrlOverride const&) = delete;
  FpCvtCtrlOverride& operator=(FpCvtCtrlOverride const&) = delete;
  uint32_t const* words() const { return use_; }

 private:
  uint32_t local_[33];
  uint32_t const* use_;
  uint32_t saved_ = 0;
  bool active_ = false;
};

// The kernel the last compile or execution of this thread chose (null for
// none), and the run function it named, for tests.
char const* last_kernel();
char const* last_run();
// How many kernel calls this thread made since the last reset, for tests.
unsigned kernel_calls();
void reset_kernel_calls();

}  // namespace fp16_conv

template <class T, class WT>
GraphStatus conv_layer_fp16_s1(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                               Tensor const& option);
template <class T, class WT>
GraphStatus conv_layer_fp16_s2(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                               Tensor const& option);
template <class T, class WT>
GraphStatus conv_layer_fp16_s1_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                   Tensor const& option, Int32Tensor const& cvt);
template <class T, class WT>
GraphStatus conv_layer_fp16_s2_v73(T& out, T const& in, WT const& weights, Int32Tensor_TCM const& bias,
                                   Tensor const& option, Int32Tensor const& cvt);
