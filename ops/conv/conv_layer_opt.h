#pragma once
// Quantized convolutions on the Tolm matrix unit: the op turns the tensors'
// geometry and the flags word into a parameter record, chooses one Tolm kernel
// and calls it once per batch element. Compile builds the record in the op and
// hands out a run function bound to the kernel; the plain execute rebuilds it
// at every call. Operands that do not hold what the chosen kernel reads or
// writes, inputs whose first element lies where the kernel cannot start, and
// cases whose kernel is missing or an empty entry are declined by compile and
// refused by execute (an error line, 255, output untouched).
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/graph/graph.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/conv/tolm_conv_operands.h"

namespace trisk {

// 34 words; the kernels read it by address. Words 0-1 stay zero.
struct alignas(8) conv_params {
  uint32_t w[34];

  // The op's own compile fills the record (it also picks the run function).
  template <class OpClass>
  bool compute(Graph&, OpClass const&) {
    return false;
  }
  // Never handed out: compile gives the chosen kernel's run function.
  static GraphStatus run(conv_params const&, Graph*, OsS) { return 255; }
  // The recompile check: 0 while the graph's deferred pass runs, else 1.
  template <class OpClass>
  bool refresh(Graph& g, OpClass const&) {
    return g.state != GRAPH_STATE_COMPILE_DEFERRED;
  }
};
static_assert(sizeof(conv_params) == 136 && offsetof(conv_params, w[2]) == 8 && offsetof(conv_params, w[4]) == 16 &&
              offsetof(conv_params, w[10]) == 40 && offsetof(conv_params, w[16]) == 64 &&
              offsetof(conv_params, w[18]) == 72 && offsetof(conv_params, w[30]) == 120 &&
              offsetof(conv_params, w[32]) == 128 && offsetof(conv_params, w[33]) == 132);

// 40 words: a conv_params, then the data addresses of the six predicates.
struct alignas(8) mobilebert_conv_params {
  uint32_t w[40];
  template <class OpClass>
  bool compute(Graph&, OpClass const&) {
    return false;
  }
  static GraphStatus run(mobilebert_conv_params const&, Graph*, OsS) { return 255; }
  template <class OpClass>
  bool refresh(Graph& g, OpClass const&) {
    return g.state != GRAPH_STATE_COMPILE_DEFERRED;
  }
};
static_assert(sizeof(mobilebert_conv_params) == 160 && offsetof(mobilebert_conv_params, w[34]) == 136);

// 32 words: weights, bias, two descriptors, blocks per batch element, the
// register block, the control words and the second input's first element.
struct alignas(8) lpconv_params {
  uint32_t w[32];
  template <class OpClass>
  bool compute(Graph&, OpClass const&) {
    return false;
  }
  static GraphStatus run(lpconv_params const&, Graph*, OsS) { return 255; }
  template <class OpClass>
  bool refresh(Graph& g, OpClass const&) {
    return g.state != GRAPH_STATE_COMPILE_DEFERRED;
  }
};
static_assert(sizeof(lpconv_params) == 128 && offsetof(lpconv_params, w[16]) == 64 &&
              offsetof(lpconv_params, w[30]) == 120);

}  // namespace trisk

namespace tolm_conv {

// One Tolm kernel: its name, a call on a conv_params record (the kernel's
// result: -1 for an empty entry, else 0), the compiled run function, and
// whether it takes the conversion record (a generation prefix). A null call
// is a kernel this build lacks.
struct Kernel {
  char const* name;
  int (*call)(trisk::conv_params const&);
  trisk::exec_fn_t run;
  bool takes_conv;
  bool empty;
  bool usable() const { return call != nullptr && !empty; }
};
// The kernel of that name (null when the name is unknown).
Kernel const* kernel_named(char const* name);

// What the choice tables read.
struct Choice {
  bool h16 = false;      // 16-bit activations
  bool v73 = false;      // the function with the control words
  bool v68 = false;      // stride 2: the function with flags and no control words
  bool batched = false;  // the batched 16-bit output variant
  bool sparse = false;   // bit 4 of record word 2
  uint32_t F = 0, fh = 1, fw = 1, r = 0, D = 0, B = 0;
  bool depthwise = false;  // record word 30 bit 31
};
// Stride-1 and stride-2 kernel names; null where the tables name none.
char const* stride1_kernel(Choice const& c);
char const* stride2_kernel(Choice const& c);

// The name of the kernel the last compile or execute of this thread chose
// (null when it chose none), for tests.
char const* last_kernel();

// The sparsity post-processing of one weight-stream length word.
uint32_t sparse_length(uint32_t n, uint32_t k);
// Whether a kernel for an fh x fw stride-1 filter can start at in-tile row
// y0 and column x0 (tiles of `cols` columns; 16-bit filters wider than four
// take every column).
bool start_supported(uint32_t fh, uint32_t fw, uint32_t y0, uint32_t x0, uint32_t cols, bool h16);

}  // namespace tolm_conv

// Op functions: the plain execute path.
template <class T, class W>
GraphStatus conv_layer_quant(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias, Tensor const& flags);
template <class Out, class W, class In>
GraphStatus conv_layer_quant_v73(Out& out, In const& in, W const& weights, Int32Tensor_TCM const& bias,
                                 Tensor const& flags, Int32Tensor const& controls);
template <class T, class W>
GraphStatus conv_layer_quant_stride2(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias);
template <class T, class W>
GraphStatus conv_layer_quant_stride2_v68(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& flags);
template <class T, class W>
GraphStatus conv_layer_quant_stride2_v73(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                         Tensor const& flags, Int32Tensor const& controls);
template <class T, class W>
GraphStatus mobilebert_conv_layer_quant_v73(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                            Tensor const& flags, Int32Tensor const& controls,
                                            PredicateTensor const& p1, PredicateTensor const& p2,
                                            PredicateTensor const& p3, PredicateTensor const& p4,
                                            PredicateTensor const& p5, PredicateTensor const& p6);
template <class T, class W>
GraphStatus conv_layer_quant_lp(T& out, T const& in, W const& weights, Int32Tensor_TCM const& bias,
                                Tensor const& flags, Int32Tensor const& controls, T const& s);

namespace tolm_conv {

// The op class: a TypicalOpWithCompiler whose compile is the family's own
// (Kind::compile fills the record and names the kernel's run function).
// A compile that takes control words bounds their pass count
// (bound_passes); the run it hands out then checks the count word first.
template <auto F, class Params, class Kind, uint32_t Flags = 8>
class TolmConvOp : public trisk::TypicalOpWithCompiler<F, Params, Flags> {
  using Base = trisk::TypicalOpWithCompiler<F, Params, Flags>;

 public:
  explicit TolmConvOp(trisk::Deserz& d) : Base(d) {}
  trisk::exec_pair compile(Graph& g) const override {
    const trisk::exec_pair plain = Base::compile(g);  // refuses operands of other classes
    auto& rec = const_cast<Params&>(this->params());
    pending_guard() = {};
    const trisk::exec_fn_t run = Kind::compile(g, *this, rec);
    const PassGuard guard = pending_guard();
    if (run == nullptr) return plain;
    if (guard.ctrl == 0) return {run, &rec};
    // Without a graph allocator to hold the checked copy, the plain path
    // (which checks the count it finds at every call) runs instead.
    if (g.allocator == nullptr) return plain;
    void* at = g.allocator->tracked_aligned_alloc(alignof(Guarded<Params>), sizeof(Guarded<Params>), nullptr);
    auto* copy = new (at) Guarded<Params>{rec, guard, run};
    return {&guarded_run<Params>, copy};
  }
};

}  // namespace tolm_conv
