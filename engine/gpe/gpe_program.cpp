/*
 * Walks a loaded program's node chain and ties each node's tensors to the shared IGT table and to
 * the caller's buffer. Gathering copies table records into the nodes and notes which of them
 * belong to user inputs or outputs. Placement then moves the remaining, intermediate ones into the
 * buffer, so it has to run after gathering. The buffer address last applied is kept in the
 * program, which lets placement be repeated with another buffer.
 */
#include "engine/gpe/gpe_program.h"

#include <algorithm>

#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

using ul = unsigned long;

// Subgraphs are not owned by the nodes and are not deleted here; whoever clears a program that has
// them must release them first.
void GPEProgram::clear_cfg() {
  build_nodes.clear();
  nodes.clear();
  igt.clear();
  ser_table_a.clear();
  ser_table_b.clear();
  ser_handles.clear();
}

// Nodes without a subgraph are left out, so a position in this list can differ from the position
// on the chain.
std::vector<OrmandNNGraph*> GPEProgram::subgraph_handles() const {
  std::vector<OrmandNNGraph*> out;
  for_each_on_chain(*this, [&](CFG::Node& n) {
    if (n.subgraph) out.push_back(n.subgraph);
  });
  return out;
}

std::vector<CFG::Node*> chain_of(GPEProgram const& p) {
  std::vector<CFG::Node*> out;
  for_each_on_chain(p, [&](CFG::Node& n) { out.push_back(&n); });
  return out;
}

// The count is capped at the program's number of nodes, so a chain of three nodes that loops back
// gives 3 and does not run forever. A null node still counts as 1.
size_t node_count(GPEProgram const& p, CFG::Node const* n) {
  size_t count = 1;
  for (CFG::Node const* m = n ? n->next : nullptr; m && count < p.nodes.size(); m = m->next) ++count;
  return count;
}

OrmandNNGraph* node_graph(CFG::Node const& n) {
  if (!n.subgraph) GPE_LOGE("Attempting to get graph from node %lu before attachment", ul{n.id});
  return n.subgraph;
}

// Appends to the node's lists without clearing them, so it is meant to run once on a freshly read
// node.
uint8_t gatherTensordefs(CFG::Node& n, std::vector<std::unique_ptr<ormand_nn_tensordef>> const& igt,
                         UserMap const& user_map) {
  GPE_LOGV("Gathering Tensordefs for %lu", ul{n.id});
  // Every index is checked before anything is taken, so a refused node keeps its tables.
  for (size_t i = 0; i < n.input_igt.size(); ++i) {
    if (n.input_igt[i] >= igt.size()) {
      GPE_LOGE("GPE deserialize: node %u input %zu names IGT record %u of %zu", n.id, i, n.input_igt[i], igt.size());
      return 255;
    }
  }
  for (size_t j = 0; j < n.output_igt.size(); ++j) {
    if (n.output_igt[j] >= igt.size()) {
      GPE_LOGE("GPE deserialize: node %u output %zu names IGT record %u of %zu", n.id, j, n.output_igt[j],
               igt.size());
      return 255;
    }
  }
  for (size_t i = 0; i < n.input_igt.size(); ++i) {
    const uint32_t k = n.input_igt[i];
    // The record is copied, so nodes that name the same IGT index hold separate tensordefs, and
    // placement has to move each copy.
    n.input_tdefs.push_back(*igt[k]);
    auto it = user_map.find(k);
    // For record 5 at input position 0, an entry (true, 2) stores user input 2 in the map. An
    // entry (false, 1) means the node reads a program output, so the map gets kNoUser and the link
    // (0, 1) is kept instead.
    if (it != user_map.end() && it->second.first) {
      n.input_map.push_back(it->second.second);
    } else if (it != user_map.end()) {
      n.input_map.push_back(kNoUser);
      n.output_links.emplace_back(static_cast<uint32_t>(i), it->second.second);
    } else {
      n.input_map.push_back(kNoUser);
      GPE_LOGV("input_tdefs[%zu] = tensordefs[%lu]", i, ul{k});
    }
  }
  for (uint32_t k : n.output_igt) {
    n.output_tdefs.push_back(*igt[k]);
    auto it = user_map.find(k);
    n.output_map.push_back(it != user_map.end() && !it->second.first ? it->second.second : kNoUser);
  }
  return 0;
}

namespace {

// An input is intermediate when it has neither a user input nor a link to a user output; testing
// the map alone would also move linked inputs into the buffer.
bool input_is_intermediate(CFG::Node const& n, size_t i) {
  if (i < n.input_map.size() && n.input_map[i] != kNoUser) return false;
  return std::none_of(n.output_links.begin(), n.output_links.end(), [i](auto const& l) { return l.first == i; });
}

bool output_is_intermediate(CFG::Node const& n, size_t j) { return j >= n.output_map.size() || n.output_map[j] == kNoUser; }

// Calls f(tensordef, is_input, position) for each intermediate tensordef of
// the chain's nodes, inputs before outputs; stops at the first false.
template <class F>
bool for_each_intermediate(GPEProgram& p, F&& f) {
  // The chain walk itself cannot be cut short, so this flag turns the remaining visits into
  // no-ops.
  bool ok = true;
  for_each_on_chain(p, [&](CFG::Node& n) {
    for (size_t i = 0; ok && i < n.input_tdefs.size(); ++i)
      if (input_is_intermediate(n, i)) ok = f(n, n.input_tdefs[i], true, i);
    for (size_t j = 0; ok && j < n.output_tdefs.size(); ++j)
      if (output_is_intermediate(n, j)) ok = f(n, n.output_tdefs[j], false, j);
  });
  return ok;
}

}  // namespace

uint8_t set_buffer_ptr(GPEProgram& p, void* buffer) {
  if (!p.cfg_root()) return 255;
  // A program without intermediate tensors needs no buffer and succeeds even with a null one. If
  // there are any, each is logged before the failure is returned.
  if (p.buffer_size == 0) {
    bool any = false;
    for_each_intermediate(p, [&](CFG::Node& n, ormand_nn_tensordef&, bool is_input, size_t pos) {
      any = true;
      if (is_input)
        GPE_LOGE("set_buffer_ptr: buffer_size=0 but node %u has IGT input tdef[%zu] \u2014 pointer fixup skipped, "
                 "execution will crash",
                 n.id, pos);
      else
        GPE_LOGE("set_buffer_ptr: buffer_size=0 but node %u has IGT output tdef[%zu] \u2014 pointer fixup skipped, "
                 "execution will crash",
                 n.id, pos);
      return true;
    });
    return any ? 255 : 0;
  }
  if (!buffer) {
    GPE_LOGE("set_buffer_ptr: null ptr with buffer_size=%u", p.buffer_size);
    return 255;
  }
  // Checked in 64 bits, every tensordef before any is moved: an offset and
  // length that wrap in 32 bits, or data below the base, are out of range.
  const uint64_t base = p.applied_base;
  const bool fits = for_each_intermediate(p, [&](CFG::Node& n, ormand_nn_tensordef& t, bool is_input, size_t pos) {
    const uint64_t d = reinterpret_cast<uintptr_t>(t.data);
    char const* dir = is_input ? "input" : "output";
    if (d < base) {
      GPE_LOGE("set_buffer_ptr: node %u %s tdef[%zu] data 0x%zx lies below the buffer base 0x%zx", n.id, dir, pos,
               static_cast<size_t>(d), static_cast<size_t>(base));
      return false;
    }
    const uint64_t offset = d - base;
    if (offset + t.dataLen > p.buffer_size) {
      GPE_LOGE("set_buffer_ptr: node %u %s tdef[%zu] offset 0x%zx + len %llu exceeds buffer_size %u", n.id, dir, pos,
               static_cast<size_t>(offset), static_cast<unsigned long long>(t.dataLen), p.buffer_size);
      return false;
    }
    return true;
  });
  if (!fits) return 255;
  for_each_intermediate(p, [&](CFG::Node&, ormand_nn_tensordef& t, bool, size_t) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(t.data) - static_cast<uintptr_t>(base);
    t.data = static_cast<uint8_t*>(buffer) + offset;
    return true;
  });
  // Updated only after every tensordef has moved, since the loop above still subtracts the old
  // base.
  p.applied_base = reinterpret_cast<uintptr_t>(buffer);
  return 0;
}

}  // namespace trisk::gpe
