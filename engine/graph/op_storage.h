#pragma once
// Whether every tensor an op reads or writes has storage for all of its
// bytes: a null block (pool 0 is the null reference) would be dereferenced
// by the op's kernel. The graph's inputs and outputs (the persistent state
// tensors among them) are bound later and are passed over; a constant's
// tensor is checked where an op reads it. The list compile asks it of each
// op while the op's tensors are at hand, the load of the ops it did not
// reach (graph_construct.cpp).
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/graph/ops/executable.h"
#include "engine/serial/uptr_dwd.h"

class Graph;
class Tensor;

namespace trisk {

class OperandStorage {
 public:
  using NullBlockProbe = bool (*)(Tensor const*);
  // What the objects of a class ask: the same for every object of it.
  struct ClassCheck {
    bool check = false;  // an op, not a constant
    bool fixed = false;  // a fixed-arity op: its counts are its class's
    bool form = false;   // its operand arrays lie where layout says
    std::pair<unsigned, unsigned> counts{0, 0};  // {inputs, outputs}
    Executable::FixedListForm layout{};
    // Nothing to check in any object of the class.
    bool nothing() const { return !check || (fixed && counts.first + counts.second == 0); }
  };
  static ClassCheck class_check(Executable const* e);

  explicit OperandStorage(Graph const& g) : g_(g) {}
  // The first operand (inputs first, then outputs) of e, an object of a
  // class checked as c, whose tensor has no storage; -1: none.
  int first_gap(Executable const* e, ClassCheck const& c) {
    if (c.nothing()) return -1;
    if (!c.form) return first_gap_asked(e, c);
    // The operand arrays read in place: no call per operand.
    char const* const base = reinterpret_cast<char const*>(e);
    Executable::FixedListForm const& f = c.layout;
    return first_gap(reinterpret_cast<Tensor const* const*>(base + f.inputs_at), f.n_in,
                     reinterpret_cast<uptr_DWD<Tensor> const*>(base + f.outputs_at), f.n_out);
  }
  // The same over the operand arrays of a fixed-arity op. With probes (the
  // form's, the outputs' first), each operand is one of exactly its class.
  int first_gap(Tensor const* const* in, unsigned n_in, uptr_DWD<Tensor> const* out, unsigned n_out,
                NullBlockProbe const* probes = nullptr) {
    for (unsigned k = 0; k < n_in; ++k)
      if (!has_storage(in[k], probes != nullptr ? probes[n_out + k] : nullptr)) return static_cast<int>(k);
    for (unsigned k = 0; k < n_out; ++k)
      if (!has_storage(out[k].get(), probes != nullptr ? probes[k] : nullptr)) return static_cast<int>(n_in + k);
    return -1;
  }

 private:
  bool has_storage(Tensor const* t, NullBlockProbe probe = nullptr) {
    if (t == nullptr) return true;
    if ((passed_[0] == t) | (passed_[1] == t) | (passed_[2] == t) | (passed_[3] == t)) return true;
    // No null block: it has storage (the rest of the answer is for a tensor with one).
    if (probe != nullptr && !probe(t)) {
      remember(t);
      return true;
    }
    return tensor_has_storage(t, probe);
  }
  void remember(Tensor const* t) { passed_[next_++ % std::size(passed_)] = t; }
  bool tensor_has_storage(Tensor const* t, NullBlockProbe probe);
  // The operands through the op's own calls.
  int first_gap_asked(Executable const* e, ClassCheck const& c);
  Graph const& g_;
  // The tensors that passed lately: an op's inputs are mostly the outputs of
  // the ops just before it, checked already (the answer is the tensor's own).
  Tensor const* passed_[4] = {};
  unsigned next_ = 0;
};

}  // namespace trisk
