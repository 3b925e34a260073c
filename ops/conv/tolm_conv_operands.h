#pragma once
// What the Tolm convolution ops (conv_layer_opt.cpp, dilated_conv_layer.cpp)
// share: what they read off their tensors before building a record (the
// crouton activations, the weights, the flat bias and control tensors), the
// 32-bit addresses the records and kernels take, the records' common head,
// the conversion record's passes and the run function their compiles hand
// out.
#include <cstdint>
#include <type_traits>

#include "engine/graph/graph.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace tolm_conv {

inline uint32_t addr_of(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class T>
T* ptr_of(uint32_t a) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// Touches the 64-byte lines of n bytes from a (the block-table prefetch).
inline void prefetch_lines(uint32_t a, uint32_t n) {
  if (n == 0) return;
  auto const* p = ptr_of<volatile uint8_t const>(a);
  for (uint32_t k = 0; k < n; k += 64) (void)p[k];
}

// The compiled run function of a record type: the record's kernel call
// (its result is not the op's status).
template <class P, auto Call>
GraphStatus run_of(void const* record, Graph*, trisk::OsS) noexcept {
  (void)Call(*static_cast<P const*>(record));
  return 0;
}

// The operands every op of the family starts with: output 0, inputs 0-2.
template <class Out, class In, class W>
struct Operands {
  Out const& out;
  In const& in;
  W const& weights;
  Int32Tensor_TCM const& bias;
};

template <class Out, class In, class W, class OpT>
Operands<Out, In, W> operands_of(OpT const& op) {
  return {static_cast<Out const&>(*op.output(0)), static_cast<In const&>(*op.input(0)),
          static_cast<W const&>(*op.input(1)), static_cast<Int32Tensor_TCM const&>(*op.input(2))};
}

// A crouton activation as the builders read it.
struct Act {
  uint32_t table = 0;  // block-table address
  uint32_t len = 0;    // block-table entries
  uint32_t d[4] = {}, m[4] = {}, pad[4] = {};
  uint32_t cols = 8;  // block columns
  int32_t zero = 0;
  DType dtype = DType::UNKNOWN;
  bool stored = false;
  uint32_t depth_blocks() const { return m[3] / 32; }
  uint32_t row_blocks() const { return m[2] / cols * (m[3] / 32); }
  uint32_t batch_blocks() const { return m[1] / 8 * row_blocks(); }
  // Whether element (0, 0, 0, 0) lies outside the first block (the kernels
  // start there).
  bool pads_leave_first_block() const { return pad[0] != 0 || pad[3] != 0 || pad[1] >= 8 || pad[2] >= cols; }
};

template <class T>
Act act_of(T const& t) {
  Act a;
  auto const* s = t.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) {
    a.d[i] = s->dims[i];
    a.m[i] = s->max_dims[i];
    a.pad[i] = s->pad[i];
  }
  a.table = addr_of(t.blocktab_ptr());
  a.len = t.blocktab_len();
  a.cols = T::element_size == 2 ? 4 : 8;
  a.zero = t.interface_offset();
  a.dtype = t.get_dtype_intfc().dtype;
  a.stored = trisk::ops_int::storage_covers_dims(t);
  return a;
}

// The weights: dims, the address of element (0, 0, 0, 0) and the bytes from
// there to the end of the storage.
struct Wts {
  uint32_t fh = 0, fw = 0, D = 0, O = 0;
  uint32_t addr = 0;
  uint64_t avail = 0;
  DType dtype = DType::UNKNOWN;
  bool packed = false;  // the packed layout: each tap's whole depth together
  bool stored = false;
};

template <class W>
Wts wts_of(W const& w) {
  Wts r;
  r.fh = w.dim(0), r.fw = w.dim(1), r.D = w.dim(2), r.O = w.dim(3);
  auto const base = addr_of(const_cast<W&>(w).raw_data());
  if constexpr (std::is_same_v<W, QuantInt8Tensor_TCM>) {
    r.addr = base;
  } else {
    long const zero[4] = {0, 0, 0, 0};
    r.addr = addr_of(w.element_addr(4, zero, nullptr));
    r.packed = std::is_same_v<typename W::layout, Ldefs::packedWeights_8>;
  }
  const uint64_t end = uint64_t{base} + w.total_storage_bytes();
  r.avail = r.addr >= base && r.addr <= end ? end - r.addr : 0;
  r.dtype = w.get_dtype_intfc().dtype;
  r.stored = trisk::ops_int::storage_covers_dims(w);
  return r;
}

// A flat tensor (the bias table, the control words).
struct Flat {
  uint32_t addr = 0;
  uint32_t dims[4] = {};
  uint64_t bytes = 0;
  bool stored = false;
};

inline Flat flat_of(Tensor const& t) {
  Flat f;
  f.addr = addr_of(const_cast<Tensor&>(t).raw_data());
  const auto d = trisk::ops_int::dims_of(t);
  for (unsigned i = 0; i < 4; ++i) f.dims[i] = d[i];
  f.bytes = t.total_storage_bytes();
  f.stored = trisk::ops_int::storage_covers_dims(t);
  return f;
}

// The tensors of one call and its flags word.
struct Tensors {
  Act in, out;
  Wts wt;
  Flat bias;
  Flat ctrl;
  bool has_ctrl = false;  // the function has the control words
  uint32_t F = 0;
};

template <class Out, class In, class W>
Tensors tensors_of(Out const& out, In const& in, W const& weights, Int32Tensor_TCM const& bias, uint32_t F,
                   Int32Tensor const* ctrl) {
  Tensors o;
  o.in = act_of(in);
  o.out = act_of(out);
  o.wt = wts_of(weights);
  o.bias = flat_of(bias);
  o.F = F;
  if (ctrl != nullptr) {
    o.has_ctrl = true;
    o.ctrl = flat_of(*ctrl);
  }
  return o;
}

// A six-word crouton descriptor: block table, depth and row blocks, then
// the width, height and depth the kernel walks.
inline void set_desc(uint32_t* d, Act const& a, uint32_t w, uint32_t h, uint32_t depth) {
  d[0] = a.table;
  d[1] = a.depth_blocks();
  d[2] = a.row_blocks();
  d[3] = w;
  d[4] = h;
  d[5] = depth;
}

// The conversion record's passes (its first word, 0 meaning one) into
// *passes, and why it cannot be read: it holds one word a pass, two when
// wide. Its first word must be there to read.
inline char const* conversion_passes(Flat const& ctrl, bool wide, uint64_t* passes) {
  const uint32_t n = *ptr_of<uint32_t const>(ctrl.addr);
  *passes = n == 0 ? 1 : n;
  if (ctrl.bytes < 4 * (1 + *passes * (wide ? 2 : 1))) return "the conversion record holds fewer words than its passes";
  return nullptr;
}

// The most passes a kernel can run inside its operands: the bias blocks it
// loads per pass (bias_per_pass bytes) and the conversion words (one a pass,
// two when wide) after the count word. The count word itself is often written
// by an op that runs after compile (the Controls ops), so a compiled record
// carries this bound and its run checks the word against it.
inline uint64_t passes_held(Flat const& bias, uint64_t bias_per_pass, Flat const& ctrl, bool wide) {
  if (bias_per_pass == 0 || ctrl.bytes < 4) return 0;
  const uint64_t by_bias = bias.bytes / bias_per_pass;
  const uint64_t by_ctrl = (ctrl.bytes / 4 - 1) / (wide ? 2 : 1);
  return by_bias < by_ctrl ? by_bias : by_ctrl;
}

// What a compiled run checks before its kernel: the control words' address
// and the passes the operands hold.
struct PassGuard {
  uint32_t ctrl = 0;  // 0: nothing to check
  uint32_t pass_bound = 0;
};

// A copy of a compiled record with its guard and the run function the
// family's compile chose. The record comes first, so the kernels read it at
// the address they are given; the op's own record (whose size the op
// registration fixes) keeps no room for the guard, so the copy is the graph's
// (a tracked allocation, freed with it).
template <class P>
struct Guarded : P {
  PassGuard guard;
  trisk::exec_fn_t inner = nullptr;
};

// The guard the family's compile asks for, handed to the op class's compile
// on the same thread right after.
PassGuard& pending_guard();

// Called by a family's compile once it has chosen a kernel that takes
// control words.
inline void bound_passes(uint32_t ctrl, uint64_t bound) {
  pending_guard() = {ctrl, static_cast<uint32_t>(bound < 0xFFFFFFFFu ? bound : 0xFFFFFFFFu)};
}

// One word read per call, not per element: a count above the bound would
// walk bias blocks and conversion words past their tensors.
GraphStatus refuse_passes(uint32_t count, uint32_t bound);
template <class P>
GraphStatus guarded_run(void const* record, Graph* g, trisk::OsS oss) noexcept {
  auto const& r = *static_cast<Guarded<P> const*>(record);
  const uint32_t n = *ptr_of<uint32_t const>(r.guard.ctrl);
  if ((n == 0 ? 1 : n) > r.guard.pass_bound) return refuse_passes(n, r.guard.pass_bound);
  return r.inner(record, g, oss);
}

// The head every record starts with: the weights' and the bias's
// addresses, then the input's descriptor (walked w x h x depth) and the
// output's.
inline void set_head(uint32_t* r, Tensors const& o, uint32_t w, uint32_t h, uint32_t depth) {
  r[0] = o.wt.addr;
  r[1] = o.bias.addr;
  set_desc(r + 2, o.in, w, h, depth);
  set_desc(r + 8, o.out, o.out.d[2], o.out.d[1], o.out.d[3]);
}

}  // namespace tolm_conv
