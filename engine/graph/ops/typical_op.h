#pragma once
// Fixed-arity ops: an op whose function takes NOut output tensors and NIn
// input tensors, in that order, optionally followed by the graph handle and
// the per-thread context.
//
//   TypicalOpUtil               shared helpers (reading the payload)
//   TypicalOpIoBase<NOut, NIn>  the operands: NIn input pointers, NOut owned outputs
//   TypicalOpIO<signature>      the base of a function type
//   TypicalOp<&fn, flags>       the op that calls fn
//   TypicalOpWithCompiler<&fn, Params, flags>
//                               an op whose compile precomputes a Params record
//   PlacementOp<Op, &hook>      an op whose allocate is hook(graph, op)
//
// An op's record in a serialized graph carries [one legacy word when the
// stream has no class-index records], NIn tensor references, then NOut
// complete tensor records.
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/graph/ops/op.h"
#include "engine/graph/ops/op_signature.h"
#include "engine/serial/crate.h"
#include "engine/serial/deserz.h"

namespace trisk {

struct dt_rank_pair {
  uint32_t dtype;
  uint32_t rank;
};
typedef std::unique_ptr<Tensor> (*output_creator_fn)(Op const* op, OutputDef const& def, Graph& g);

class TypicalOpUtil : public Op {
 public:
  // Reads a fixed-arity op's payload; outputs[i] receives output i's tensor.
  ZP_PKG_API static void do_deserialize(Deserz& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                             uptr_DWD<Tensor>* outputs);

  // Preparer-side helpers: not supported, each logs and gives 255.
  ZP_PKG_API static GraphStatus do_allocate(Graph& g, unsigned n, uptr_DWD<Tensor>* outputs);
  static GraphStatus assign_input_pointers(OpIoPtrs const& io, unsigned n, Tensor const** inputs);
  static GraphStatus output_create(OpIoPtrs const& io, unsigned n, uptr_DWD<Tensor>* outputs,
                                   output_creator_fn const* creators);
  static GraphStatus output_scratch_create(Graph& g, unsigned n, uptr_DWD<Tensor>* outputs,
                                           output_creator_fn const* creators, dt_rank_pair const* scratch);
  static GraphStatus output_allocate(OpIoPtrs const& io, unsigned n, uptr_DWD<Tensor>* outputs,
                                     output_creator_fn const* creators);
  static GraphStatus output_allocate_with_scratch(OpIoPtrs const& io, unsigned n, unsigned n_scratch,
                                                  uptr_DWD<Tensor>* outputs, output_creator_fn const* creators,
                                                  dt_rank_pair const* scratch);

 protected:
  TypicalOpUtil() = default;
  ~TypicalOpUtil() override = default;
};

// N operands in place; nothing at all for none.
template <class T, unsigned N>
struct operand_array {
  T v[N] = {};
  T* data() { return v; }
  T const* data() const { return v; }
  T& operator[](size_t i) { return v[i]; }
  T const& operator[](size_t i) const { return v[i]; }
};
template <class T>
struct operand_array<T, 0> {
  T* data() { return nullptr; }
  T const* data() const { return nullptr; }
};

template <unsigned NOut, unsigned NIn>
class TypicalOpIoBase : public TypicalOpUtil {
 public:
  // The deserializing constructor: reads the op payload. If reading throws,
  // the outputs read so far are released.
  explicit TypicalOpIoBase(Deserz& d) {
    if constexpr (NIn == 0 && NOut == 0) {
      // No operands: only the legacy word, read inline (the same over-read
      // refusal as do_deserialize's).
      if (d.class_index_flag == 0) (void)d.deserialize_uint32();
    } else {
      do_deserialize(d, NIn, inputs_.data(), NOut, outputs_.data());
    }
  }
  ~TypicalOpIoBase() override = default;  // the outputs go with their owning pointers

  GraphStatus allocate(Graph& g) override {
    if constexpr (NOut == 0) {
      (void)g;
      return graph_status::success;
    } else {
      return do_allocate(g, NOut, outputs_.data());
    }
  }
  bool set_input(unsigned i, Tensor const* t) override {
    if constexpr (NIn > 0) {
      if (i < NIn) {
        inputs_[i] = t;
        return true;
      }
    }
    (void)t;
    throw std::out_of_range("array::at");
  }
  bool is_valid() const override { return true; }
  std::pair<unsigned, unsigned> num_inputs_outputs() const override { return {NIn, NOut}; }
  char const* description() const override { return ""; }
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override {
    if (inputs) {
      enumerate_op_input_blocks(e, inputs_.data(), NIn);
    } else {
      enumerate_op_output_blocks(e, outputs_.data(), NOut);
    }
  }
  void serialize(SerOpsInterface& s) const override {
    s.serialize_operands(*this, NIn, inputs_.data(), NOut, outputs_.data(), 0, 0);
  }
  // When one of the counts is 0 the other array is used whatever is_input says.
  Tensor const* get_input_output(unsigned i, bool is_input) const override {
    if constexpr (NIn == 0 && NOut == 0) {
      (void)i;
      (void)is_input;
      return nullptr;
    } else if constexpr (NIn == 0) {
      (void)is_input;
      return outputs_[i].get();
    } else if constexpr (NOut == 0) {
      (void)is_input;
      return inputs_[i];
    } else {
      return is_input ? inputs_[i] : outputs_[i].get();
    }
  }
  // Exchanges output i with other unless both hold a tensor (then false and
  // nothing changes); false for i beyond the outputs.
  bool swap_output(unsigned i, uptr_DWD<Tensor>& other) override {
    if constexpr (NOut == 0) {
      (void)i;
      (void)other;
      return false;
    } else {
      if (i >= NOut) return false;
      if (outputs_[i] != nullptr && other != nullptr) return false;
      outputs_[i].swap(other);
      return true;
    }
  }

  static constexpr bool check_szal_base() { return true; }
  // 4-byte words: the class pointer, NIn input pointers, NOut owning pointers of two words.
  static constexpr size_align_code_t size_align_code = ((1u + NIn + 2u * NOut) << 4) | 2u;

  Tensor const* input(unsigned i) const { return inputs_.data()[i]; }
  Tensor* output(unsigned i) const { return outputs_.data()[i].get(); }

 protected:
  [[no_unique_address]] operand_array<Tensor const*, NIn> inputs_;
  [[no_unique_address]] operand_array<uptr_DWD<Tensor>, NOut> outputs_;
};

static_assert(sizeof(TypicalOpIoBase<1, 1>) == 16 && TypicalOpIoBase<1, 1>::size_align_code == 0x42);
static_assert(sizeof(TypicalOpIoBase<2, 1>) == 24 && TypicalOpIoBase<2, 1>::size_align_code == 0x62);
static_assert(sizeof(TypicalOpIoBase<1, 0>) == 12 && sizeof(TypicalOpIoBase<0, 1>) == 8);

// The fixed-arity base of an op function type.
template <class Sig>
class TypicalOpIO : public TypicalOpIoBase<op_function_traits<Sig>::n_out, op_function_traits<Sig>::n_in> {
 public:
  using traits = op_function_traits<Sig>;
  using io_base = TypicalOpIoBase<traits::n_out, traits::n_in>;
  static_assert(!traits::is_variadic, "an op function with a Vector parameter is a VariadicOp");

  static constexpr auto type_codes = traits::type_codes;

  explicit TypicalOpIO(Deserz& d) : io_base(d) {}
};

// The exec side shared by the op templates over a function F: D::run is the
// exec function that compile gives; Flags is the op flag word. Base holds the
// operands (outputs_, inputs_ and, for a variadic base, their counts).
template <class D, class Base, auto F, uint32_t Flags>
class FunctionOp : public Base {
 public:
  static constexpr uint32_t flags = Flags;
  using traits = typename Base::traits;

  using Base::Base;

  GraphStatus execute(Graph* g, OsS oss) const override { return D::run(static_cast<D const*>(this), g, oss); }
  // Every list entry is compiled before it runs: an op whose tensors are not
  // of its function's parameter classes is refused here, once.
  exec_pair compile(Graph&) const override {
    if (!static_cast<D const*>(this)->operands_typed())
      throw std::runtime_error("op operand is not a tensor of its parameter's class");
    return {&D::run, static_cast<D const*>(this)};
  }
  uint32_t aux_query() const override { return 0; }
  uint32_t op_flags(void const*) const override { return Flags; }
  char const* description() const override { return ""; }

 protected:
  // F with the op's operands and, when F takes them, the graph and the context.
  GraphStatus call(Graph* g, OsS oss) const { return call(g, oss, std::make_index_sequence<traits::n_params>()); }

  // Whether the fixed outputs and inputs are of their parameters' classes.
  bool fixed_typed() const {
    return fixed_operands_typed<traits>([this](unsigned k) { return this->output(k); },
                                        [this](unsigned k) { return this->input(k); },
                                        std::make_index_sequence<traits::n_params>());
  }

 private:
  template <size_t J>
  decltype(auto) arg(Graph* g, OsS oss) const {
    using P = std::tuple_element_t<J, typename traits::params>;
    using U = std::remove_cvref_t<P>;
    constexpr operand_kind k = traits::kinds[J];
    if constexpr (k == operand_kind::output) {
      return static_cast<std::remove_reference_t<P>&>(*this->outputs_[traits::slot[J]]);
    } else if constexpr (k == operand_kind::output_vector) {
      return U(this->outputs_ + traits::n_out, this->n_out_ - traits::n_out);
    } else if constexpr (k == operand_kind::input) {
      return static_cast<P>(*this->inputs_[traits::slot[J]]);
    } else if constexpr (k == operand_kind::input_vector) {
      return U(this->inputs_ + traits::n_in, this->n_in_ - traits::n_in);
    } else if constexpr (k == operand_kind::graph_x) {
      return Zunt::gX(g);
    } else if constexpr (k == operand_kind::graph_h) {
      return Zunt::gH(g);
    } else {
      static_assert(k == operand_kind::context);
      return oss;
    }
  }
  template <size_t... J>
  GraphStatus call(Graph* g, OsS oss, std::index_sequence<J...>) const {
    (void)g;
    (void)oss;
    return static_cast<GraphStatus>(F(arg<J>(g, oss)...));
  }
};

// The op that calls F with its outputs, its inputs and, when F takes them, the
// graph and the context; Flags is its op flag word. The exec function that
// compile gives calls F directly; an exception that leaves F becomes status 99.
template <auto F, uint32_t Flags = 0>
class TypicalOp : public FunctionOp<TypicalOp<F, Flags>, TypicalOpIO<std::remove_pointer_t<decltype(F)>>, F, Flags> {
  using frame = FunctionOp<TypicalOp<F, Flags>, TypicalOpIO<std::remove_pointer_t<decltype(F)>>, F, Flags>;

 public:
  explicit TypicalOp(Deserz& d) : frame(d) {}

  // Final, so that the list compile below may call it directly: one virtual
  // call per exec entry of a plain typical op, not two.
  exec_pair compile(Graph& g) const final { return frame::compile(g); }
  exec_pair compile_for_list(Graph& g, ListType) const override { return TypicalOp::compile(g); }

  static GraphStatus run(void const* object, Graph* g, OsS oss) noexcept {
    try {
      return static_cast<TypicalOp const*>(object)->call(g, oss);
    } catch (...) {
      return exec_exception_status();
    }
  }

  bool operands_typed() const { return this->fixed_typed(); }
};

// Makes node {op, null} and appends it to the graph's next recompile list,
// under the graph's mutex; nothing while a recompile runs (the node may then
// be on the list being walked, and the pass may hold the mutex).
void append_for_recompile(Graph& g, RecompileNode* node, Executable* op);

// Clears a compiled record for a new compute, all but its leading recompile
// link: once listed, the link is the graph's (another compile may be appending
// after it under the graph mutex), so a compute never writes it.
template <class Params>
void clear_after_recompile_link(Params& p) {
  static_assert(std::is_trivially_copyable_v<Params> && std::is_standard_layout_v<Params>);
  static_assert(std::is_same_v<decltype(p.node), RecompileNode> && offsetof(Params, node) == 0);
  std::memset(reinterpret_cast<char*>(&p) + sizeof(RecompileNode), 0, sizeof(Params) - sizeof(RecompileNode));
}

// An op whose compile computes a parameter record, held in the op object
// after its operands, and gives the record's own exec function. F is the
// plain implementation (its parameters name the op): the op's execute, and
// configurations Params declines, call it with the operands as TypicalOp does.
// Params, the op family's record, provides
//   bool compute(Graph& g, Op const& op)          fills the record from the op's
//                                                 tensors; false: F serves instead
//                                                 (op is the op class itself, so a
//                                                 template compute sees its type)
//   static GraphStatus run(Params const& p, Graph* g, OsS oss)
//                                                 the exec function, given the record,
//                                                 or template <class OpClass> run_of,
//                                                 the same for the op class
// and may provide
//   static constexpr bool recompile = true        its first member is a RecompileNode
//                                                 `node`: compile enters the op in the
//                                                 graph's recompile lists
//   static constexpr bool recompile_declined = true
//                                                 enters it also when compute declines
//   bool refresh(Graph& g, Op const& op)          the recompile check: refreshes in
//                                                 place; true when compile must run again
// Compile writes the record; execution only reads it.
template <auto F, class Params, uint32_t Flags = 0>
class TypicalOpWithCompiler
    : public FunctionOp<TypicalOpWithCompiler<F, Params, Flags>, TypicalOpIO<std::remove_pointer_t<decltype(F)>>, F,
                        Flags> {
  using frame = FunctionOp<TypicalOpWithCompiler, TypicalOpIO<std::remove_pointer_t<decltype(F)>>, F, Flags>;
  static constexpr bool recompiles = [] {
    if constexpr (requires { Params::recompile; }) {
      return bool{Params::recompile};
    } else {
      return false;
    }
  }();
  static constexpr bool recompiles_declined = [] {
    if constexpr (requires { Params::recompile_declined; }) {
      return recompiles && bool{Params::recompile_declined};
    } else {
      return false;
    }
  }();

 public:
  explicit TypicalOpWithCompiler(Deserz& d) : frame(d) {}

  // The plain path: F with the operands.
  static GraphStatus run(void const* object, Graph* g, OsS oss) noexcept {
    try {
      return static_cast<TypicalOpWithCompiler const*>(object)->call(g, oss);
    } catch (...) {
      return exec_exception_status();
    }
  }
  // The compiled path: the record's function with the record.
  static GraphStatus run_params(void const* record, Graph* g, OsS oss) noexcept {
    try {
      Params const& p = *static_cast<Params const*>(record);
      if constexpr (requires { Params::template run_of<TypicalOpWithCompiler>(p, g, oss); }) {
        return Params::template run_of<TypicalOpWithCompiler>(p, g, oss);
      } else {
        return Params::run(p, g, oss);
      }
    } catch (...) {
      return exec_exception_status();
    }
  }

  // {run_params, the record} (for a recompiling record the link's address),
  // or {run, this} when the record declines.
  exec_pair compile(Graph& g) const override {
    const exec_pair plain = frame::compile(g);  // refuses operands of other classes
    const bool computed = params_.compute(g, *this);
    if constexpr (recompiles) {
      static_assert(offsetof(Params, node) == 0, "the recompile link is the record's first member");
      if (computed || recompiles_declined)
        append_for_recompile(g, &params_.node, const_cast<TypicalOpWithCompiler*>(this));
    }
    if (!computed) return plain;
    return {&run_params, &params_};
  }
  bool check_constraint_for_recompile(Graph& g) const override {
    if constexpr (requires { params_.refresh(g, *this); }) {
      return params_.refresh(g, *this);
    } else {
      return frame::check_constraint_for_recompile(g);
    }
  }

  bool operands_typed() const { return this->fixed_typed(); }
  Params const& params() const { return params_; }

 private:
  mutable Params params_{};
};

// A fixed-arity op whose allocate is Hook(graph, op) instead of the base's.
template <class OpClass, auto Hook>
class PlacementOp : public OpClass {
 public:
  using OpClass::OpClass;
  GraphStatus allocate(Graph& g) override { return static_cast<GraphStatus>(Hook(g, static_cast<OpClass&>(*this))); }
};

}  // namespace trisk
