/*
 * Supplies the fallback behaviour of Op, the table of op information keyed by type, and the
 * wrappers that present a stored tensor as an op. Most Op defaults do nothing or return an empty
 * result, so a subclass overrides just the queries it can answer. Registration fills the table
 * through an accessor that creates it on first use, and lookups go through the same accessor. The
 * constant wrappers read their tensor when constructed and have no work left at run time.
 */
#include "engine/graph/ops/op.h"

#include <cstring>
#include <new>

#include "engine/graph/ops/op_log.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "op.cc";

}  // namespace
}  // namespace trisk

void Op::clear(Graph*) {}
uint32_t Op::aux_query() const { return 0; }
bool Op::set_input(unsigned, Tensor const*) { return false; }
char const* Op::true_name() const { return "Error"; }
uint32_t Op::op_flags(void const*) const { return 0; }
char const* Op::description() const { return ""; }
char const* Op::true_func() const { return typeid(*this).name(); }
std::pair<int, std::type_info const*> Op::type_entry() const { return {1, &typeid(*this)}; }
void Op::enumerate_blocks(trisk::MemBlockEnumerator&, bool) const {}
bool Op::swap_output(unsigned, trisk::uptr_DWD<Tensor>&) { return false; }

// Compares the exact dynamic type, so a class derived from either wrapper would not count as
// constant.
bool Op::is_const() const {
  std::type_info const& t = typeid(*this);
  return t == typeid(trisk::ConstWrapperOp) || t == typeid(trisk::ShapeWrapperOp);
}

Tensor const* Op::get_input_param(Graph const&, unsigned index) const { return get_input_output(index, true); }

std::type_info const& Op::get_type_extended() const { return typeid(*this); }

int Op::get_chkpt_store_type(Graph const&) const { return 1; }
void Op::set_chkpts(Graph&, std::pair<int, int>) {}
void Op::serialize_internal(trisk::Serializer&, trisk::ChkptStoreType) const {}
void Op::enumerate_op_input_blocks(trisk::MemBlockEnumerator&, Tensor const* const*, unsigned) {}
void Op::enumerate_op_output_blocks(trisk::MemBlockEnumerator&, trisk::uptr_DWD<Tensor> const*, unsigned) {}
void Op::enumerate_blocks_generic(trisk::MemBlockEnumerator&, bool) const {}
int Op::get_op_store_type() const { return 0; }
int Op::get_serialize_flags() const { return 0; }
trisk::uptr_DWD<Tensor> Op::steal_output(unsigned) { return {}; }
bool Op::install_output(unsigned, trisk::uptr_DWD<Tensor>&&) { return false; }
trisk::op_io_blocks Op::input_output_blocks(bool, int) const { return {}; }
trisk::uptr_DWD<Op> Op::clone(Graph&, uint64_t, trisk::op_clonemode, std::type_info const*, OpDef const*) const {
  return {};
}
float Op::cost(Graph const&) const { return 100000.0f; }
// Unlike the silent defaults above, this one logs an error and returns failure.
GraphStatus Op::allocate_generic(trisk::Allocator*) { return trisk::op_function_not_supported("allocate_generic"); }

namespace trisk {

GraphStatus OpHookBase::pre_output_prep(OpIoPtrs const&, Op&) const { return graph_status::hook_declined; }
GraphStatus OpHookBase::pre_allocate(OpIoPtrs const&, Op&) const { return graph_status::hook_declined; }

GraphStatus OpIoPtrs::ophook_func(GraphStatus (OpHookBase::*m)(OpIoPtrs const&, Op&) const, Op& op) const {
  // Having no hook counts as success, so callers need not test for one.
  if (hook == nullptr) return graph_status::success;
  GraphStatus r = (hook->*m)(*this, op);
  // Only the low byte is compared, so a declined status with higher bits set also becomes success.
  // Any other status is returned whole.
  return (r & 0xFF) == graph_status::hook_declined ? graph_status::success : r;
}

// Lets a fixed cost use the same function slot as a computed one: an op registered with
// {&constant_cost, 256.0f} costs 256 whatever the graph.
float constant_cost(cost_function_t const& self, Graph const&, Op const*) { return self.param; }

// Orders by name text, not by the identity of the type_info object, so two type_info objects with
// the same name count as one key.
bool type_name_less::operator()(std::type_index a, std::type_index b) const noexcept {
  return std::strcmp(a.name(), b.name()) < 0;
}

op_info_map_t* op_info_map_inst_p = nullptr;

op_info_map_t& get_op_info_map_function() {
  // A function-local static is built at the first call, so static initializers in other source
  // files can register ops in any order. The global pointer stays null until then.
  static op_info_map_t m;
  op_info_map_inst_p = &m;
  return m;
}

void register_op_info(std::type_info const& ti, cost_function_t cost, unsigned long flags, op_factory_fn factory,
                      bool package_op, std::string_view name) {
  get_op_info_map_function().emplace(std::type_index(ti), op_info_t{cost, flags, factory, package_op, name});
}

// Null means the type was never registered. Otherwise the result points into the table itself and
// is not a copy.
op_info_t const* op_info_map_lookup(std::type_index ti) {
  op_info_map_t& m = get_op_info_map_function();
  auto it = m.find(ti);
  return it == m.end() ? nullptr : &it->second;
}

ConstantWrapperBase::ConstantWrapperBase(Deserz& d) : output_(deserialize_tensor(d)) {}
ConstantWrapperBase::~ConstantWrapperBase() = default;

GraphStatus ConstantWrapperBase::execute(Graph*, OsS) const { return graph_status::success; }
// The no-op function goes with a null object because there is nothing for it to read.
exec_pair ConstantWrapperBase::compile(Graph&) const { return {&Executable::no_op_function, nullptr}; }
void ConstantWrapperBase::clear(Graph*) {}
uint32_t ConstantWrapperBase::aux_query() const { return 0; }
GraphStatus ConstantWrapperBase::allocate(Graph&) { return graph_status::success; }
bool ConstantWrapperBase::is_valid() const { return true; }
std::pair<unsigned, unsigned> ConstantWrapperBase::num_inputs_outputs() const { return {0, 1}; }
uint32_t ConstantWrapperBase::op_flags(void const*) const { return 0; }
void ConstantWrapperBase::serialize(SerOpsInterface&) const {}
// The index is ignored: any output index yields the one tensor, and any input index yields null.
Tensor const* ConstantWrapperBase::get_input_output(unsigned, bool is_input) const {
  return is_input ? nullptr : output_.get();
}

namespace {

// An op that is not the crate's was made with new.
const bool g_op_delete_installed = [] {
  // Must be installed before an owning Op pointer has to delete its object through this hook.
  dwd_delete_fn<Op> = [](Op* op) noexcept { delete op; };
  return true;
}();

const OpClassRegistrar g_reg_const(&typeid(ConstWrapperOp), "Const",
                                   {&destroy_op_in_place, &construct_op<ConstWrapperOp>, 0, 0,
                                    make_size_align_code(sizeof(ConstWrapperOp), alignof(ConstWrapperOp))},
                                   "op.cc");
const OpClassRegistrar g_reg_shape(&typeid(ShapeWrapperOp), "Shape",
                                   {&destroy_op_in_place, &construct_op<ShapeWrapperOp>, 0, 0,
                                    make_size_align_code(sizeof(ShapeWrapperOp), alignof(ShapeWrapperOp))},
                                   "op.cc");

}  // namespace

// Ends the object's life without freeing its memory. `object` has to be the Executable address,
// since the void* is cast straight to that type.
void destroy_op_in_place(Graph*, void* object) { static_cast<Executable*>(object)->~Executable(); }

int op_function_not_supported(char const* name) noexcept {
  OPLOG_ERROR("%s function is not supported", name);
  return graph_status::failure;
}

}  // namespace trisk
