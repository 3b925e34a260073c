#pragma once
// The root of every op: what compilation asks of an op (an exec function and
// the object to pass it) and the exec function's convention.
//
// Compilation stores {function, object} in an exec-list entry and the
// execution loops call function(object, graph, oss) directly; no lookup and no
// virtual call happens per run for the op families, whose compile returns a
// function that calls the kernel itself.
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "zp/export.h"

class Graph;
class Tensor;

// The result of op functions and graph operations; 0 is success.
typedef int GraphStatus;

namespace trisk {

namespace graph_status {
constexpr GraphStatus success = 0;
constexpr GraphStatus escaped_exception = 99;  // an exception left an op or the run
constexpr GraphStatus hook_declined = 100;     // an op hook did nothing; counts as success
constexpr GraphStatus yield_requested = 101;
constexpr GraphStatus aborted = 102;
constexpr GraphStatus failure = 255;           // also: an operation this system does not support
}  // namespace graph_status

// The per-thread context word passed by value to every exec function: bits
// 0-13 the slice count, 14-15 the thread class (0 main, 1 vector workers,
// 2 matrix workers, 3 elementwise workers), 16-31 the slice number.
class OsS {
 public:
  constexpr OsS() = default;
  constexpr explicit OsS(uint32_t w) : word(w) {}
  constexpr unsigned slice_count() const { return word & 0x3FFFu; }
  constexpr unsigned thread_class() const { return (word >> 14) & 3u; }
  constexpr unsigned slice_number() const { return word >> 16; }

  uint32_t word = 0;
};
static_assert(sizeof(OsS) == 4);

// The four run lists of a graph.
enum class ListType : unsigned { main = 0, vector = 1, matrix = 2, elementwise = 3 };

typedef GraphStatus (*exec_fn_t)(void const* object, Graph* graph, OsS oss);
// What compile returns: the function and the object to call it with.
typedef std::pair<exec_fn_t, void const*> exec_pair;

class Executable;
// A link of the graph's recompile lists: the op to compile again, the next link.
struct RecompileNode {
  Executable* op;
  RecompileNode* next;
};

class ZP_PKG_API Executable {
 public:
  // One entry of an exec list: the execution loops wait for gate to read 0,
  // call function(op, graph, oss) and report to done.
  struct alignas(16) ExecType {
    exec_fn_t function;
    void const* op;
    int32_t volatile* gate;
    int32_t volatile* done;
  };

  virtual GraphStatus execute(Graph* g, OsS oss) const = 0;
  // {a function that runs this object's execute, this}.
  virtual exec_pair compile(Graph& g) const;
  virtual exec_pair compile_on_thread(Graph& g, OsS oss) const;
  virtual exec_pair compile_for_list(Graph& g, ListType list) const;
  // The function compile_for_list gives every object of this class on every
  // list, paired with the object itself and with no other effect; null when
  // the pair depends on the object or the list. A list compile asks it once
  // per run of entries of one class, not once per entry.
  virtual exec_fn_t list_function() const;
  // A class of fixed-arity ops whose compile_for_list is {function, object}
  // on every list when each fixed operand is a tensor of its parameter's
  // class, and throws otherwise, describes that here: a list compile then
  // checks the operands itself and calls no compile per entry.
  struct FixedListForm {
    exec_fn_t function;
    std::type_info const* const* classes;  // the outputs', then the inputs' (null: any tensor)
    // In the same order, for an operand found exactly of its class: whether it
    // has a null block, asked of that class's own block enumeration without
    // a virtual call (null: ask the tensor).
    bool (*const* null_block_probes)(Tensor const*);
    uint16_t n_out;
    uint16_t n_in;
    uint16_t outputs_at;  // bytes from the object to its output owning pointers
    uint16_t inputs_at;   // to its input pointers
  };
  // False (the default): the class has no such form.
  virtual bool fixed_list_form(FixedListForm& form) const;
  virtual bool check_constraint_for_recompile(Graph& g) const;
  virtual ~Executable();

  // The exec function that does nothing; compilation drops entries that have it.
  ZP_PKG_LOCAL static GraphStatus no_op_function(void const* object, Graph* g, OsS oss) noexcept;
  // Runs static_cast<Executable const*>(object)->execute(g, oss); an exception
  // that leaves it becomes escaped_exception, its text logged.
  ZP_PKG_LOCAL static GraphStatus execute_virtual(void const* object, Graph* g, OsS oss) noexcept;

  // The object's class pointer word (one value per class).
  ZP_PKG_LOCAL static uintptr_t vtable(Executable const* e);
  // The address of the class's execute (for op listings; never called through).
  ZP_PKG_LOCAL static void const* execute_address(Executable const* e);

 protected:
  Executable() = default;
  Executable(Executable const&) = default;
  Executable& operator=(Executable const&) = default;
};
static_assert(sizeof(Executable::ExecType) == 16);

// Logs an exception that left an op function and gives its status. For the
// exec wrappers: call it from a catch block only.
ZP_PKG_API GraphStatus exec_exception_status() noexcept;

}  // namespace trisk
