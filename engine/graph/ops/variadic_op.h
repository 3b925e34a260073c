#pragma once
// Variable-arity ops: the op function takes its fixed outputs, optionally a
// Vector<T*> of all further outputs, its fixed inputs, optionally a
// Vector<T const*> of all further inputs, then optionally the graph handle
// and the context.
//
//   VariadicOpBase                  the operands: arrays of inputs and owned outputs
//   VariadicOpIO<signature, flags>  checks the counts against the function type
//   VariadicOp<&fn, flags>          the op that calls fn
//
// An op's record carries a count word (inputs in bits 0-15, outputs in bits
// 16-31), the input references, then the output tensor records. The arrays
// come from the reader's placement region or the graph's crate and go with it.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/graph/ops/op.h"
#include "engine/graph/ops/op_signature.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/serial/deserz.h"

// A view {first entry, count} over some of a variadic op's inputs
// (Vector<T const*>) or outputs (Vector<T*>); entries are read as T pointers.
template <class T>
class Vector<T*> {
 public:
  static constexpr bool is_input = std::is_const_v<T>;
  using entry = std::conditional_t<is_input, Tensor const*, trisk::uptr_DWD<Tensor>>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    iterator() = default;
    explicit iterator(entry const* p) : p_(p) {}
    T* operator*() const { return Vector::get(*p_); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++p_;
      return t;
    }
    bool operator==(iterator const& o) const = default;

   private:
    entry const* p_ = nullptr;
  };

  constexpr Vector(entry const* first, size_t n) noexcept : first_(first), n_(n) {}

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* operator[](size_t i) const { return get(first_[i]); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_); }
  entry const* data() const { return first_; }

 private:
  static T* get(entry const& e) {
    if constexpr (is_input) {
      return static_cast<T*>(e);
    } else {
      return static_cast<T*>(e.get());
    }
  }

  entry const* first_;
  size_t n_;
};

namespace trisk {

class VariadicOpBase : public Op {
 public:
  ~VariadicOpBase() override;  // releases the outputs from last to first

  GraphStatus allocate(Graph& g) override;  // not supported: 255
  bool set_input(unsigned index, Tensor const* t) override;  // false
  bool is_valid() const override;                            // false
  // The base reports nothing about its tensors.
  std::pair<unsigned, unsigned> num_inputs_outputs() const override;  // {0, 0}
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override;
  void serialize(SerOpsInterface& s) const override;
  Tensor const* get_input_output(unsigned index, bool is_input) const override;  // null
  bool swap_output(unsigned index, uptr_DWD<Tensor>& other) override;            // false

  // Reads the op payload; the second argument is not used.
  void deserialize_helper(Deserz& d, unsigned long unused);

  // Preparer-side helpers.
  GraphStatus assign_input_pointers(OpIoPtrs const& io);  // not supported: 255
  void output_allocate_fixed(OpIoPtrs const& io, unsigned n, output_creator_fn const* creators, Graph& g);

  unsigned n_inputs() const { return n_in_; }
  unsigned n_outputs() const { return n_out_; }
  Tensor const* input(unsigned i) const { return inputs_[i]; }
  Tensor* output(unsigned i) const { return outputs_[i].get(); }

  static constexpr size_align_code_t size_align_code = 0x52;  // 20 bytes, 4-aligned

  // What compile checks of the operands of a function type.
  struct operand_shape {
    unsigned n_out;               // fixed outputs
    unsigned n_in;                // fixed inputs
    bool output_vector;
    bool input_vector;
    operand_class const* fixed;   // the fixed outputs' classes, then the fixed inputs'
    operand_class output_entries; // the vectors' entries
    operand_class input_entries;
  };

  // Whether n_in inputs and n_out outputs fit the shape's counts.
  static constexpr bool counts_fit(operand_shape const& s, unsigned n_in, unsigned n_out) {
    bool in_ok = s.input_vector ? n_in >= s.n_in : n_in == s.n_in;
    bool out_ok = s.output_vector ? n_out >= s.n_out : n_out == s.n_out;
    return in_ok && out_ok;
  }

 protected:
  VariadicOpBase() = default;

  // The compile of the variadic ops: {run, this}, or, when an operand is not
  // of its class, throws. Counts that do not fit are run's to refuse; the
  // fixed slots are not read then. Entries of a vector may be null (the
  // function gets pointers) but are otherwise of its entry class.
  exec_pair compile_checked(exec_fn_t run, operand_shape const& s) const;

  Tensor const** inputs_ = nullptr;
  uint32_t n_in_ = 0;
  uptr_DWD<Tensor>* outputs_ = nullptr;
  uint32_t n_out_ = 0;
};
static_assert(sizeof(VariadicOpBase) == 20);
static_assert(sizeof(uptr_DWD<Tensor>) == 8);

// Logs the failure of a variadic op's function (a status whose low byte is 255).
void variadic_op_failed() noexcept;

// The variable-arity base of an op function type and flag word: after
// reading, a record with fewer inputs or outputs than the function's fixed
// ones (or, without a vector on that side, another number) sets the reader's
// error text "VariadicOp inputs/outputs mismatch".
template <class Sig, uint32_t Flags>
class VariadicOpIO : public VariadicOpBase {
 public:
  using traits = op_function_traits<Sig>;
  static constexpr uint32_t flags = Flags;
  static constexpr auto type_codes = traits::type_codes;
  static constexpr operand_shape shape = {traits::n_out,
                                          traits::n_in,
                                          traits::has_output_vector,
                                          traits::has_input_vector,
                                          traits::fixed_classes.data(),
                                          traits::vector_class(operand_kind::output_vector),
                                          traits::vector_class(operand_kind::input_vector)};

  explicit VariadicOpIO(Deserz& d) {
    deserialize_helper(d, 2);
    if (!counts_fit(n_in_, n_out_)) d.set_error_text("VariadicOp inputs/outputs mismatch");
  }

  uint32_t op_flags(void const*) const override { return Flags; }

  static constexpr bool counts_fit(unsigned n_in, unsigned n_out) {
    return VariadicOpBase::counts_fit(shape, n_in, n_out);
  }
};

// The op that calls F with its fixed outputs, the view of the further
// outputs, its fixed inputs, the view of the further inputs and, when F takes
// them, the graph and the context. An exception that leaves F becomes status
// 99; an op whose counts do not fit F gives 255 without calling it.
template <auto F, uint32_t Flags = 0>
class VariadicOp : public VariadicOpIO<std::remove_pointer_t<decltype(F)>, Flags> {
  using io = VariadicOpIO<std::remove_pointer_t<decltype(F)>, Flags>;

 public:
  using traits = typename io::traits;

  explicit VariadicOp(Deserz& d) : io(d) {}

  GraphStatus execute(Graph* g, OsS oss) const override { return run(this, g, oss); }
  // Every list entry is compiled before it runs: an op whose tensors are not
  // of its function's parameter classes is refused here, once.
  exec_pair compile(Graph&) const override { return this->compile_checked(&run, io::shape); }

  // Not inlined, so that execute is a jump to it: one copy of the call of F.
  [[gnu::noinline]] static GraphStatus run(void const* object, Graph* g, OsS oss) noexcept {
    VariadicOp const* self = static_cast<VariadicOp const*>(object);
    // A record that did not fit the function failed its load; never reach past the arrays.
    if (!io::counts_fit(self->n_in_, self->n_out_)) return graph_status::failure;
    GraphStatus r;
    try {
      r = op_call<F, traits>(self->outputs_, self->n_out_, self->inputs_, self->n_in_, g, oss,
                             std::make_index_sequence<traits::n_params>());
    } catch (...) {
      return exec_exception_status();
    }
    if ((r & 0xFF) == 0xFF) variadic_op_failed();
    return r;
  }
};

}  // namespace trisk
