#include "engine/graph/ops/executable.h"

#include <cstring>
#include <exception>

#include "engine/graph/ops/op_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "executable.cc";

}  // namespace

exec_pair Executable::compile(Graph&) const { return {&Executable::execute_virtual, this}; }

exec_pair Executable::compile_on_thread(Graph& g, OsS) const { return compile(g); }

exec_pair Executable::compile_for_list(Graph& g, ListType) const { return compile(g); }

exec_fn_t Executable::list_function() const { return nullptr; }

bool Executable::fixed_list_form(FixedListForm&) const { return false; }

bool Executable::check_constraint_for_recompile(Graph&) const { return true; }

Executable::~Executable() = default;

GraphStatus Executable::no_op_function(void const*, Graph*, OsS) noexcept { return graph_status::success; }

GraphStatus Executable::execute_virtual(void const* object, Graph* g, OsS oss) noexcept {
  try {
    return static_cast<Executable const*>(object)->execute(g, oss);
  } catch (...) {
    return exec_exception_status();
  }
}

uintptr_t Executable::vtable(Executable const* e) {
  uintptr_t w;
  std::memcpy(&w, static_cast<void const*>(e), sizeof w);
  return w;
}

void const* Executable::execute_address(Executable const* e) {
  // Slot 0 of the class's table of virtual operations is its execute.
  void const* const* table = reinterpret_cast<void const* const*>(vtable(e));
  return table[0];
}

GraphStatus exec_exception_status() noexcept {
  try {
    throw;
  } catch (std::exception const& e) {
    OPLOG_ERROR("Exception during execution with %s", e.what());
  } catch (...) {
    OPLOG_ERROR("Exception during execution with %s", "an exception of unknown type");
  }
  return graph_status::escaped_exception;
}

}  // namespace trisk
