// The control-flow ops: If and Loop read a few scalars and push subgraph
// entries onto the executing graph's stack; the graph runs them after its own
// op list, last pushed first.
#include <cmath>
#include <cstdint>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "conditional";

// Element (0, 0, 0, 0) as its real value.
float scalar_of(Tensor const& t) {
  trisk::InterfaceRef ref;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  return ref.read_float(p);
}

// Truncated toward zero; NaN is -1 (no subgraph), beyond the range the limit.
int32_t integer_of(Tensor const& t) {
  const float v = scalar_of(t);
  if (std::isnan(v)) return -1;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A graph's stack is one 8-byte entry a run; no address space holds 2^29 of them.
constexpr int32_t kUnpushableCount = 1 << 29;

Graph::SubGraphInfo entry(int32_t offset, uint32_t iteration) {
  return Graph::SubGraphInfo{static_cast<uint32_t>(offset), iteration};
}

// The stack could not grow: what this op pushed is taken back.
GraphStatus push_failed(Graph const& g, size_t depth, int64_t entries) {
  g.drop_subgraphs_above(depth);
  zeltodsp_log(0, "%s:%d::ERROR:the subgraph stack cannot hold %lld more entries\n", kLogFile, __LINE__,
               static_cast<long long>(entries));
  return 255;
}

GraphStatus if_impl(Tensor const& condition, Tensor const& then_offset, Tensor const& else_offset,
                    Tensor const& follow_offset, Zunt::gX gx) {
  Graph const& g = *gx.graph();
  const float c = scalar_of(condition);
  const int32_t t = integer_of(then_offset), e = integer_of(else_offset), f = integer_of(follow_offset);
  const size_t depth = g.subgraph_stack_depth();
  // The branch goes on top of the follow-on, so it runs first.
  if (f != -1 && !g.enqueue_subgraph(entry(f, 1))) return push_failed(g, depth, 2);
  const int32_t chosen = c == 0.0f ? e : t;
  if (chosen != -1 && !g.enqueue_subgraph(entry(chosen, 1))) return push_failed(g, depth, 1);
  return 0;
}

GraphStatus loop_impl(Tensor const& count, Tensor const& body_offset, Tensor const& follow_offset, Zunt::gX gx) {
  Graph const& g = *gx.graph();
  const int32_t n = integer_of(count), b = integer_of(body_offset), f = integer_of(follow_offset);
  const size_t depth = g.subgraph_stack_depth();
  if (n >= kUnpushableCount) return push_failed(g, depth, int64_t{n} + (f != -1 ? 1 : 0));
  if (f != -1 && !g.enqueue_subgraph(entry(f, 1))) return push_failed(g, depth, int64_t{n} + 1);
  // Pushed n first, so the runs come off in the order 1, 2, ..., n.
  for (int32_t k = n; k >= 1; --k) {
    if (!g.enqueue_subgraph(entry(b, static_cast<uint32_t>(k)))) return push_failed(g, depth, k);
  }
  return 0;
}

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::If", &if_impl>, trisk::op<"q::Loop", &loop_impl>);
