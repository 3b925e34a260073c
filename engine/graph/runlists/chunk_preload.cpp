#include "engine/graph/runlists/chunk_preload.h"

#include "engine/graph/graph.h"

#include <new>
#include <stdexcept>

#include "engine/serial/deserz.h"
#include "engine/serial/serial_log.h"
#include "kernels/proc_counters.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "chunk_preload.cc";
constexpr uint32_t kLineBytes = 512;

void* construct_preload(void* place, Deserz&) { return static_cast<Executable*>(new (place) ChunkPreloadOp()); }

}  // namespace

GraphStatus ChunkPreloadOp::execute(Graph*, OsS) const {
  if (range.lines == 0) return graph_status::success;
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    ZLOG_DEBUG(kLogFile, "%s:51:L2 preload:  %u x %u x %u @ %p\n", range.lines, kLineBytes, kLineBytes,
               reinterpret_cast<void const*>(static_cast<uintptr_t>(range.start)));
  }
  sarn::l2fetch(reinterpret_cast<void const*>(static_cast<uintptr_t>(range.start)), kLineBytes, kLineBytes,
                range.lines);
  return graph_status::success;
}

uint32_t ChunkPreloadOp::op_flags(void const*) const { return kFlags; }

ChunkPreloadOp* ChunkPreloadOp::make(Deserz& d) {
  void* obj = d.emplace_explicit(&construct_preload, &destroy_op_in_place, make_size_align_code(12, 4));
  return static_cast<ChunkPreloadOp*>(static_cast<Executable*>(obj));
}

void throw_wide_crouton_not_supported() { throw std::runtime_error("wide crouton not supported"); }

}  // namespace trisk

trisk::Allocator& Graph::get_full_allocator() const { throw std::runtime_error("get_full_allocator"); }

Tensor const* Graph::get_input_param(Op const* op, unsigned k) const { return op->get_input_output(k, true); }

void Graph::enable_moe_demand_paging(unsigned alignment) {
  options.moe_demand_paging = true;
  options.moe_va_alignment = static_cast<int32_t>(alignment);
}
