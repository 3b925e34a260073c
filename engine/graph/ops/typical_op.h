#pragma once
// Fixed-arity ops: an op whose function takes NOut output tensors and NIn
// input tensors, in that order, optionally followed by the graph handle and
// the per-thread context.
//
//   TypicalOpUtil               shared helpers (reading the payload, compiling)
//   TypicalOpIoBase<NOut, NIn>  the operands: NIn input pointers, NOut owned outputs
//   TypicalOpBase<NOut, NIn, flags>
//                               the base of the ops of an arity and flag word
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
#include "engine/serial/deserializer.h"
#include "engine/serial/deserz.h"

namespace trisk {

struct dt_rank_pair {
  uint32_t dtype;
  uint32_t rank;
};
typedef std::unique_ptr<Tensor> (*output_creator_fn)(Op const* op, OutputDef const& def, Graph& g);

// Builds an op without operands from nothing: its record's legacy word, if
// the stream has one, was taken by the reader.
struct no_payload_t {
  explicit no_payload_t() = default;
};

class TypicalOpUtil : public Op {
 public:
  // Reads a fixed-arity op's payload; outputs[i] receives output i's tensor.
  ZP_PKG_API static void do_deserialize(Deserz& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                             uptr_DWD<Tensor>* outputs);
  // The same, inline: the body of do_deserialize and of the operand bases'
  // constructors (one call less per op record of a large load).
  // First: the class output 0 is expected of (void: none), read inline
  // where the record is of it.
  template <class First = void>
  [[gnu::always_inline]] static void read_payload(Deserz& d, unsigned n_in, Tensor const** inputs, unsigned n_out,
                                                  uptr_DWD<Tensor>* outputs) {
    // The word is skipped by reading it: inline, the same over-read refusal.
    if (d.class_index_flag == 0) (void)d.deserialize_uint32();
    if (n_in > 0) {
      if (d.owner == nullptr) throw_no_owner();
      read_tensor_refs(d, inputs, n_in);
    }
    unsigned i = 0;
    if constexpr (!std::is_void_v<First>) {
      if (n_out > 0) outputs[i++] = read_tensor_record<First>(d);
    }
    for (; i < n_out; ++i) outputs[i] = read_tensor_record(d);
  }

  // Whether t is a tensor of class c (of a class derived from it).
  static bool operand_of_class(Tensor const* t, operand_class c) noexcept;
  // Whether each fixed output and input is a tensor of its class (classes:
  // the outputs', then the inputs').
  static bool fixed_operands_typed(uptr_DWD<Tensor> const* outputs, unsigned n_out, Tensor const* const* inputs,
                                   unsigned n_in, operand_class const* classes) noexcept;
  // The compile of the typical ops: {run, op}, or, when an operand is not of
  // its class, throws.
  ZP_PKG_API static exec_pair compile_fixed(Op const* op, exec_fn_t run, uptr_DWD<Tensor> const* outputs,
                                            unsigned n_out, Tensor const* const* inputs, unsigned n_in,
                                            operand_class const* classes);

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
  ~TypicalOpUtil() override = default;

 private:
  // Only the fixed-arity operand bases derive from here: an object of this
  // class reports the operand counts of its class (num_inputs_outputs is
  // final there), which a walk over many ops may then take once per class.
  template <unsigned NOut, unsigned NIn>
  friend class TypicalOpIoBase;
  TypicalOpUtil() = default;
  [[noreturn]] static void throw_no_owner();
};

// The class an op's first output parameter has, when its records are read
// inline by the operand base's constructor (a tag; T = void: no such
// class).
template <class T>
struct first_output_class {
  explicit first_output_class() = default;
};

// That tag of an op function's traits: the first output's class when the
// function has one output and one or two inputs (most ops of a graph; a copy
// of the reader for every arity would add more code than it saves), and the
// output's class reads its records inline.
template <class Traits>
constexpr auto first_output_tag() {
  if constexpr (Traits::n_out == 1 && (Traits::n_in == 1 || Traits::n_in == 2)) {
    using P = std::remove_cvref_t<std::tuple_element_t<0, typename Traits::params>>;
    if constexpr (requires { requires P::reads_inline; }) {
      return first_output_class<P>{};
    } else {
      return first_output_class<void>{};
    }
  } else {
    return first_output_class<void>{};
  }
}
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
  // the outputs read so far are released. Not inlined, nor is the
  // destructor: one copy per arity, not one in each op class.
  [[gnu::noinline]] explicit TypicalOpIoBase(Deserz& d)
    requires(NIn + NOut > 0)
  {
#ifdef ZP_INSIDE_LIBRARY
    read_payload(d, NIn, inputs_.data(), NOut, outputs_.data());
#else
    // An op package's instance reads through the exported call: the inline
    // reader's helpers are not exported.
    do_deserialize(d, NIn, inputs_.data(), NOut, outputs_.data());
#endif
  }
  // The same, output 0 expected of class First: its record read inline
  // (one copy per arity and class, for the ops of one output). Any record
  // reads as with the constructor above.
  template <class First>
  [[gnu::noinline]] TypicalOpIoBase(Deserz& d, first_output_class<First>)
    requires(NOut == 1 && !std::is_void_v<First>)
  {
#ifdef ZP_INSIDE_LIBRARY
    read_payload<First>(d, NIn, inputs_.data(), NOut, outputs_.data());
#else
    do_deserialize(d, NIn, inputs_.data(), NOut, outputs_.data());
#endif
  }
  explicit TypicalOpIoBase(Deserz& d, first_output_class<void>) : TypicalOpIoBase(d) {}
  // No operands: only the legacy word, read in the op's own constructor (the
  // same over-read refusal as do_deserialize's), no call of a base's.
  explicit TypicalOpIoBase(Deserz& d)
    requires(NIn + NOut == 0)
  {
    if (d.class_index_flag == 0) (void)d.deserialize_uint32();
  }
  explicit TypicalOpIoBase(no_payload_t)
    requires(NIn + NOut == 0)
  {}
  [[gnu::noinline]] ~TypicalOpIoBase() override = default;  // the outputs go with their owning pointers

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
  std::pair<unsigned, unsigned> num_inputs_outputs() const final { return {NIn, NOut}; }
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
  // Final: a list compile reads the operand arrays in place of this call
  // (TypicalOp::fixed_list_form).
  Tensor const* get_input_output(unsigned i, bool is_input) const final {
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
  // Where the operand arrays lie in the object (0 for an empty one).
  uint16_t inputs_offset() const { return NIn == 0 ? 0 : offset_of(inputs_.data()); }
  uint16_t outputs_offset() const { return NOut == 0 ? 0 : offset_of(outputs_.data()); }
  // 4-byte words: the class pointer, NIn input pointers, NOut owning pointers of two words.
  static constexpr size_align_code_t size_align_code = ((1u + NIn + 2u * NOut) << 4) | 2u;

  Tensor const* input(unsigned i) const { return inputs_.data()[i]; }
  Tensor* output(unsigned i) const { return outputs_.data()[i].get(); }

 protected:
  // The bytes from the object to p, a member of it.
  uint16_t offset_of(void const* p) const {
    return static_cast<uint16_t>(static_cast<char const*>(p) -
                                 reinterpret_cast<char const*>(static_cast<Executable const*>(this)));
  }
  [[no_unique_address]] operand_array<Tensor const*, NIn> inputs_;
  [[no_unique_address]] operand_array<uptr_DWD<Tensor>, NOut> outputs_;
};

static_assert(sizeof(TypicalOpIoBase<1, 1>) == 16 && TypicalOpIoBase<1, 1>::size_align_code == 0x42);
static_assert(sizeof(TypicalOpIoBase<2, 1>) == 24 && TypicalOpIoBase<2, 1>::size_align_code == 0x62);
static_assert(sizeof(TypicalOpIoBase<1, 0>) == 12 && sizeof(TypicalOpIoBase<0, 1>) == 8);

// The fixed-arity base of the ops of flag word Flags: one class per arity and
// flag word, shared by every op function of them. compile_typed is the body
// of their compile.
template <unsigned NOut, unsigned NIn, uint32_t Flags>
class TypicalOpBase : public TypicalOpIoBase<NOut, NIn> {
 public:
  static constexpr uint32_t flags = Flags;

  explicit TypicalOpBase(Deserz& d) : TypicalOpIoBase<NOut, NIn>(d) {}
  template <class First>
  TypicalOpBase(Deserz& d, first_output_class<First> t) : TypicalOpIoBase<NOut, NIn>(d, t) {}
  explicit TypicalOpBase(no_payload_t t)
    requires(NIn + NOut == 0)
      : TypicalOpIoBase<NOut, NIn>(t) {}

  uint32_t op_flags(void const*) const override { return Flags; }

 protected:
  // {run, this}; throws when an operand is not of its class (classes: the
  // outputs', then the inputs').
  exec_pair compile_typed(exec_fn_t run, operand_class const* classes) const {
    // Nothing to check without operands: no out-of-line call on a load's
    // hottest loop.
    if constexpr (NOut == 0 && NIn == 0) {
      (void)classes;
      return {run, this};
    } else {
      return this->compile_fixed(this, run, this->outputs_.data(), NOut, this->inputs_.data(), NIn, classes);
    }
  }
};

// F called with the operands of an op: its fixed outputs and inputs, the
// views of the further ones (a variadic op) and, when F takes them, the graph
// and the context. One instance per parameter of a function type, shared by
// the ops of that type.
template <class Traits, size_t J>
decltype(auto) op_arg([[maybe_unused]] uptr_DWD<Tensor> const* outputs, [[maybe_unused]] unsigned n_out,
                      [[maybe_unused]] Tensor const* const* inputs, [[maybe_unused]] unsigned n_in,
                      [[maybe_unused]] Graph* g, [[maybe_unused]] OsS oss) {
  using P = std::tuple_element_t<J, typename Traits::params>;
  using U = std::remove_cvref_t<P>;
  constexpr operand_kind k = Traits::kinds[J];
  if constexpr (k == operand_kind::output) {
    return static_cast<std::remove_reference_t<P>&>(*outputs[Traits::slot[J]]);
  } else if constexpr (k == operand_kind::output_vector) {
    return U(outputs + Traits::n_out, n_out - Traits::n_out);
  } else if constexpr (k == operand_kind::input) {
    return static_cast<P>(*inputs[Traits::slot[J]]);
  } else if constexpr (k == operand_kind::input_vector) {
    return U(inputs + Traits::n_in, n_in - Traits::n_in);
  } else if constexpr (k == operand_kind::graph_x) {
    return Zunt::gX(g);
  } else if constexpr (k == operand_kind::graph_h) {
    return Zunt::gH(g);
  } else {
    static_assert(k == operand_kind::context);
    return oss;
  }
}

template <auto F, class Traits, size_t... J>
GraphStatus op_call([[maybe_unused]] uptr_DWD<Tensor> const* outputs, [[maybe_unused]] unsigned n_out,
                    [[maybe_unused]] Tensor const* const* inputs, [[maybe_unused]] unsigned n_in,
                    [[maybe_unused]] Graph* g, [[maybe_unused]] OsS oss, std::index_sequence<J...>) {
  return static_cast<GraphStatus>(F(op_arg<Traits, J>(outputs, n_out, inputs, n_in, g, oss)...));
}

// The op that calls F with its outputs, its inputs and, when F takes them, the
// graph and the context; Flags is its op flag word. The exec function that
// compile gives calls F directly; an exception that leaves F becomes status 99.
template <auto F, uint32_t Flags = 0>
class TypicalOp : public TypicalOpBase<op_function_traits_of<F>::n_out, op_function_traits_of<F>::n_in, Flags> {
 public:
  using traits = op_function_traits_of<F>;
  static_assert(!traits::is_variadic, "an op function with a Vector parameter is a VariadicOp");
  static constexpr auto type_codes = traits::type_codes;

  explicit TypicalOp(Deserz& d) : TypicalOpBase<traits::n_out, traits::n_in, Flags>(d, first_output_tag<traits>()) {}
  explicit TypicalOp(no_payload_t t)
    requires(traits::n_out == 0 && traits::n_in == 0)
      : TypicalOpBase<traits::n_out, traits::n_in, Flags>(t) {}

  GraphStatus execute(Graph* g, OsS oss) const override { return run(this, g, oss); }
  // Every list entry is compiled before it runs: an op whose tensors are not
  // of its function's parameter classes is refused here, once. Final, so that
  // the list compile below may call it directly: one virtual call per exec
  // entry of a plain typical op, not two.
  [[gnu::noinline]] exec_pair compile(Graph&) const final {
    return this->compile_typed(&run, traits::fixed_classes.data());
  }
  // Final, as list_function: a derived class cannot give another pair than
  // the one list_function announces.
  exec_pair compile_for_list(Graph& g, ListType) const final {
    // Without operands there is nothing to check: the pair at once, not
    // through a second call.
    if constexpr (traits::n_out == 0 && traits::n_in == 0) {
      (void)g;
      return {&run, this};
    } else {
      return TypicalOp::compile(g);
    }
  }
  // compile_for_list above is compile_fixed's check and {run, this}: a list
  // compile may check the operands itself.
  bool fixed_list_form(Executable::FixedListForm& form) const final {
    form = {&run,
            traits::fixed_classes.data(),
            traits::fixed_null_block_probes.data(),
            static_cast<uint16_t>(traits::n_out),
            static_cast<uint16_t>(traits::n_in),
            this->outputs_offset(),
            this->inputs_offset()};
    return true;
  }
  // Without operands every object compiles to {run, itself}; with operands
  // each op's tensors are checked by its own compile.
  exec_fn_t list_function() const final {
    if constexpr (traits::n_out == 0 && traits::n_in == 0) {
      return &run;
    } else {
      return nullptr;
    }
  }

  // Not inlined, so that execute is a jump to it: one copy of the call of F.
  [[gnu::noinline]] static GraphStatus run(void const* object, Graph* g, OsS oss) noexcept {
    try {
      TypicalOp const* self = static_cast<TypicalOp const*>(object);
      return op_call<F, traits>(self->outputs_.data(), traits::n_out, self->inputs_.data(), traits::n_in, g, oss,
                                std::make_index_sequence<traits::n_params>());
    } catch (...) {
      return exec_exception_status();
    }
  }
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
    : public TypicalOpBase<op_function_traits_of<F>::n_out, op_function_traits_of<F>::n_in, Flags> {
  using frame = TypicalOpBase<op_function_traits_of<F>::n_out, op_function_traits_of<F>::n_in, Flags>;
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
  using traits = op_function_traits_of<F>;
  static_assert(!traits::is_variadic, "an op function with a Vector parameter is a VariadicOp");
  static constexpr auto type_codes = traits::type_codes;

  explicit TypicalOpWithCompiler(Deserz& d) : frame(d, first_output_tag<traits>()) {}

  GraphStatus execute(Graph* g, OsS oss) const override { return run(this, g, oss); }

  // The plain path: F with the operands. Not inlined, so that execute is a
  // jump to it.
  [[gnu::noinline]] static GraphStatus run(void const* object, Graph* g, OsS oss) noexcept {
    try {
      TypicalOpWithCompiler const* self = static_cast<TypicalOpWithCompiler const*>(object);
      return op_call<F, traits>(self->outputs_.data(), traits::n_out, self->inputs_.data(), traits::n_in, g, oss,
                                std::make_index_sequence<traits::n_params>());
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
    // Every list entry is compiled before it runs: operands of other classes are refused here.
    const exec_pair plain = this->compile_typed(&run, traits::fixed_classes.data());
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
