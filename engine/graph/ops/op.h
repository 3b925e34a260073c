#pragma once
// The op interface. Every op of a graph derives from Op; the op families
// (typical_op.h, variadic_op.h) and the meta ops build on it. Ops built from a
// serialized graph live in the graph's crate and are destroyed in place by it;
// the graph keeps what it knows about an op beyond its class (id, checkpoints)
// in its own maps, so ops carry no data but their operands.
//
// Operations that belong to the ahead-of-time preparer exist as fixed stubs:
// they log "<name> function is not supported" and give 255, or give empty
// results.
#include <cstdint>
#include <map>
#include <new>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "engine/graph/ops/executable.h"
#include "engine/serial/uptr_dwd.h"
#include "zp/types64.h"

class Tensor;
class Op;
struct OpDef;
struct OutputDef;

namespace trisk {

class Allocator;
class Deserz;
class MemBlockEnumerator;
class Serializer;
class OpHookBase;

// Receives an op's operands when the preparer writes a graph; this system has
// no serializer, only the interface ops hand themselves to.
class SerOpsInterface {
 public:
  virtual ~SerOpsInterface() = default;
  virtual void serialize_operands(Op const& op, unsigned n_in, Tensor const* const* inputs, unsigned n_out,
                                  uptr_DWD<Tensor> const* outputs, uint32_t w0, uint32_t w1) = 0;
};

// Op class properties (the flag word of Op::op_flags); each class keeps its
// own value. Ops with kOpFlagNoInfo are left out of op listings and traces.
constexpr uint32_t kOpFlagNoInfo = 0x1000;

// The bundle the preparer hands op factories; here only its hook is used.
struct OpIoPtrs {
  Graph* graph;
  OpDef const* op_def;
  Tensor const* const* inputs;
  unsigned n_inputs;
  OutputDef const* outputs;
  OpHookBase const* hook;  // the active op hook (sixth word)
  u64_a8 op_id;

  // Calls the hook's member m with (this bundle, op); a hook answering 100
  // (did nothing) gives 0, any other answer is passed on. No hook: 0.
  GraphStatus ophook_func(GraphStatus (OpHookBase::*m)(OpIoPtrs const&, Op&) const, Op& op) const;
};
static_assert(__builtin_offsetof(OpIoPtrs, hook) == 20);

class OpHookBase {
 public:
  virtual GraphStatus pre_output_prep(OpIoPtrs const& p, Op& op) const;  // 100
  virtual GraphStatus pre_allocate(OpIoPtrs const& p, Op& op) const;     // 100

 protected:
  ~OpHookBase() = default;
};

enum class ChkptStoreType : int { none = 0, plain = 1 };
enum class op_clonemode : int { plain = 0 };

// The block record of Op::input_output_blocks: first word 0, second -1, the rest 0.
struct op_io_blocks {
  uint32_t first = 0;
  int32_t second = -1;
  uint8_t rest[20] = {};
};
static_assert(sizeof(op_io_blocks) == 28);

}  // namespace trisk

class ZP_PKG_API Op : public trisk::Executable {
 public:
  virtual void clear(Graph* g);                                                // 7
  virtual uint32_t aux_query() const;                                          // 8: 0
  virtual GraphStatus allocate(Graph& g) = 0;                                  // 9
  virtual bool set_input(unsigned index, Tensor const* t);                     // 10: false
  virtual bool is_valid() const = 0;                                           // 11
  virtual std::pair<unsigned, unsigned> num_inputs_outputs() const = 0;        // 12: {inputs, outputs}
  virtual char const* true_name() const;                                       // 13: "Error"
  virtual uint32_t op_flags(void const* unused) const;                         // 14: 0
  virtual char const* description() const;                                     // 15: ""
  virtual char const* true_func() const;                                       // 16: the dynamic class's name
  virtual std::pair<int, std::type_info const*> type_entry() const;            // 17: {1, the dynamic class}
  virtual void enumerate_blocks(trisk::MemBlockEnumerator& e, bool inputs) const;  // 18
  virtual void serialize(trisk::SerOpsInterface& s) const = 0;                 // 19
  // Input or output index; the index is not checked: keep it below the counts.
  virtual Tensor const* get_input_output(unsigned index, bool is_input) const = 0;  // 20
  virtual bool swap_output(unsigned index, trisk::uptr_DWD<Tensor>& other);    // 21: false

  // Packages reach the virtuals and the two block enumerators alone.
  ZP_PKG_LOCAL bool is_const() const;
  ZP_PKG_LOCAL Tensor const* get_input_param(Graph const& g, unsigned index) const;
  ZP_PKG_LOCAL std::type_info const& get_type_extended() const;

  // Preparer-side operations: fixed stubs.
  ZP_PKG_LOCAL int get_chkpt_store_type(Graph const& g) const;  // 1
  ZP_PKG_LOCAL void set_chkpts(Graph& g, std::pair<int, int> chkpts);
  ZP_PKG_LOCAL void serialize_internal(trisk::Serializer& s, trisk::ChkptStoreType t) const;
  static void enumerate_op_input_blocks(trisk::MemBlockEnumerator& e, Tensor const* const* inputs, unsigned n);
  static void enumerate_op_output_blocks(trisk::MemBlockEnumerator& e, trisk::uptr_DWD<Tensor> const* outputs,
                                         unsigned n);
  ZP_PKG_LOCAL void enumerate_blocks_generic(trisk::MemBlockEnumerator& e, bool inputs) const;
  ZP_PKG_LOCAL int get_op_store_type() const;    // 0
  ZP_PKG_LOCAL int get_serialize_flags() const;  // 0
  ZP_PKG_LOCAL trisk::uptr_DWD<Tensor> steal_output(unsigned index);
  ZP_PKG_LOCAL bool install_output(unsigned index, trisk::uptr_DWD<Tensor>&& t);
  ZP_PKG_LOCAL trisk::op_io_blocks input_output_blocks(bool inputs, int index) const;
  ZP_PKG_LOCAL trisk::uptr_DWD<Op> clone(Graph& g, uint64_t id, trisk::op_clonemode mode, std::type_info const* ti,
                            OpDef const* def) const;
  ZP_PKG_LOCAL float cost(Graph const& g) const;  // 100000
  ZP_PKG_LOCAL GraphStatus allocate_generic(trisk::Allocator* a);  // not supported: 255

  ~Op() override = default;

 protected:
  Op() = default;
};

namespace trisk {

// The op information map: per op class, its cost function, flags, factory and
// name. Filled at start-up by the meta ops and later by op packages.
struct cost_function_t {
  float (*fn)(cost_function_t const& self, Graph const& g, Op const* op);
  float param;
};
// The cost function that gives its parameter.
float constant_cost(cost_function_t const& self, Graph const& g, Op const* op);

typedef uptr_DWD<Op> (*op_factory_fn)(OpIoPtrs const& io, uint64_t id);

struct op_info_t {
  cost_function_t cost;
  unsigned long flags;
  op_factory_fn factory;
  bool package_op;
  std::string_view name;
};

// Keys ordered by the texts of their type names.
struct type_name_less {
  bool operator()(std::type_index a, std::type_index b) const noexcept;
};
typedef std::map<std::type_index, op_info_t, type_name_less> op_info_map_t;

extern op_info_map_t* op_info_map_inst_p;
op_info_map_t& get_op_info_map_function();
// Adds the record unless the type has one (the first registration stays).
void register_op_info(std::type_info const& ti, cost_function_t cost, unsigned long flags, op_factory_fn factory,
                      bool package_op, std::string_view name);
// The record of a type, or null.
op_info_t const* op_info_map_lookup(std::type_index ti);

// Constant data and shape constants in an op list: one owned tensor, never
// executed (compile gives the no-op function).
class ConstantWrapperBase : public Op {
 public:
  GraphStatus execute(Graph* g, OsS oss) const override;  // 0
  exec_pair compile(Graph& g) const override;             // {no_op_function, null}
  void clear(Graph* g) override;
  uint32_t aux_query() const override;
  GraphStatus allocate(Graph& g) override;  // 0: the tensor has its storage
  bool is_valid() const override;           // true
  std::pair<unsigned, unsigned> num_inputs_outputs() const override;  // {0, 1}
  uint32_t op_flags(void const* unused) const override;               // 0
  void serialize(SerOpsInterface& s) const override;
  // Null for inputs; the tensor for any output index.
  Tensor const* get_input_output(unsigned index, bool is_input) const override;

 protected:
  explicit ConstantWrapperBase(Deserz& d);
  ~ConstantWrapperBase() override;

  uptr_DWD<Tensor> output_;
};

class ConstWrapperOp final : public ConstantWrapperBase {
 public:
  explicit ConstWrapperOp(Deserz& d) : ConstantWrapperBase(d) {}
};

class ShapeWrapperOp final : public ConstantWrapperBase {
 public:
  explicit ShapeWrapperOp(Deserz& d) : ConstantWrapperBase(d) {}
};

static_assert(sizeof(ConstWrapperOp) == 12);

// The crate's destroy function of every op: runs its destructor in place.
ZP_PKG_API void destroy_op_in_place(Graph* g, void* object);
// The construct function of an op class: its deserializing constructor at
// the place the reader chose.
template <class C>
void* construct_op(void* place, Deserz& d) {
  return static_cast<Executable*>(new (place) C(d));
}

}  // namespace trisk
