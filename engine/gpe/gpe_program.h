#pragma once
// A loaded GPE program: control-flow-graph nodes, one per subgraph, chained by
// next pointers from the root, and the table of tensor definitions (IGT) that
// the subgraphs share.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ormand_nn.h"

namespace trisk::gpe {

class GpeBlobTools;
class GpeSerializerBase;

inline constexpr uint32_t kGpeProgramTag = 0x47504550u;  // "PEPG" in memory order
inline constexpr uint32_t kNoUser = 0xFFFFFFFFu;
inline constexpr uint32_t kNoNextId = 0xFFFFFFFFu;  // in a blob
inline constexpr uint32_t kUnlinkedNextId = 99999;  // after linking, for a chain end

namespace CFG {

class Node {
 public:
  Node(uint8_t type, uint32_t id, uint32_t next_id) : type(type), id(id), next_id(next_id) {}
  virtual ~Node() = default;
  // The record: the shared part here, the class's tail in the subclasses.
  virtual void serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in, std::vector<uint32_t> const& out) const;

  // One node record at the reader's cursor; null for an invalid type or a list
  // count that does not fit in the bytes left (logged).
  static std::unique_ptr<Node> deserialize(GpeBlobTools& r);

  // Also rewrites next_id: next's id, or 99999 for none.
  void set_next(Node* n) {
    next = n;
    next_id = n ? n->id : kUnlinkedNextId;
  }
  // The id written for the next node: 0xFFFFFFFF at a chain end.
  uint32_t serialized_next_id() const { return next ? next->id : kNoNextId; }

  uint8_t type;
  uint32_t id;
  uint32_t next_id;
  uint64_t pickle_offset = 0;
  uint64_t pickle_length = 0;
  std::vector<uint32_t> input_igt;
  std::vector<uint32_t> output_igt;
  std::vector<ormand_nn_tensordef> input_tdefs;
  std::vector<ormand_nn_tensordef> output_tdefs;
  std::vector<uint32_t> input_map;   // user input index, or kNoUser
  std::vector<uint32_t> output_map;  // user output index, or kNoUser
  std::vector<std::pair<uint32_t, uint32_t>> output_links;  // (input position, user output index)
  uint8_t* pickle_dest = nullptr;
  OrmandNNGraph* subgraph = nullptr;  // not owned
  Node* next = nullptr;               // not owned
};

class BasicNode final : public Node {
 public:
  BasicNode(uint32_t id, uint32_t next_id) : Node(1, id, next_id) {}
  void serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in, std::vector<uint32_t> const& out) const override;
  static std::unique_ptr<Node> deserialize(GpeBlobTools& r, uint32_t id);
};

class StaticLoopNode final : public Node {
 public:
  StaticLoopNode(uint32_t id, uint32_t next_id, uint32_t loop_word) : Node(2, id, next_id), loop_word(loop_word) {}
  void serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in, std::vector<uint32_t> const& out) const override;
  static std::unique_ptr<Node> deserialize(GpeBlobTools& r, uint32_t id);
  uint32_t loop_word;  // kept and written back, not interpreted
};

}  // namespace CFG

// IGT index to (is program input, user index), for IGT records of kinds 1 and 2.
using UserMap = std::map<uint32_t, std::pair<bool, uint32_t>>;

class GPEProgram {
 public:
  explicit GPEProgram(uint32_t program_id) : id(program_id) {}
  GPEProgram(GPEProgram const&) = delete;
  GPEProgram& operator=(GPEProgram const&) = delete;

  // Ready for a blob: nodes, IGT table and serialization tables go; buffer
  // size, header flags, id, options, tee maps and the apirec template stay.
  void clear_cfg();
  // The first node, or null without a control-flow graph.
  CFG::Node* cfg_root() const { return nodes.empty() ? nullptr : nodes.front().get(); }
  // The attached subgraphs on the chain, in chain order.
  std::vector<OrmandNNGraph*> subgraph_handles() const;
  // Remembers an option given before the program has subgraphs (logged).
  void cache_option(std::string const& name, std::string const& value);

  uint32_t tag = kGpeProgramTag;
  uint32_t buffer_size = 0;
  uint8_t header_flags = 0;
  uint8_t tee_flag = 0;
  std::string apirec_template;
  uint32_t tee_option = 0;
  uint32_t num_prepare_threads = 1;
  std::map<uint32_t, OrmandNNGraph*> pre_tee_handles;
  std::map<uint32_t, OrmandNNGraph*> tee_graphs;
  std::map<uint32_t, int> tee_fds;
  std::map<std::string, std::string> cached_options;
  uint32_t id;
  std::vector<std::unique_ptr<CFG::Node>> nodes;
  std::vector<std::unique_ptr<ormand_nn_tensordef>> igt;
  struct SerRecordB {
    uint32_t value = 0;
    std::vector<uint32_t> a, b;
  };
  std::vector<std::vector<uint8_t>> ser_table_a;  // 72-byte records
  std::vector<SerRecordB> ser_table_b;
  std::vector<uint32_t> ser_handles;
  uintptr_t applied_base = 0;
  std::map<uint32_t, std::string> const_tracking_configs;

  // The graph a caller describes node by node (gpe_append_node and kin).
  struct BuildNode {
    uint32_t id = 0;
    std::string op_name;
    uint8_t is_const = 0;
    uint8_t special = 0;  // no inputs, no outputs, or an op name starting with '*'
    std::vector<std::pair<uint32_t, uint32_t>> inputs;  // (source node id, output index)
    std::vector<ormand_nn_output> outputs;
    std::vector<uint32_t> consumers;
    std::vector<uint8_t> data;
  };
  std::map<uint32_t, BuildNode> build_nodes;
  // The cached value of an option, or an empty text.
  std::string cached_option(std::string const& name) const {
    auto it = cached_options.find(name);
    return it == cached_options.end() ? std::string() : it->second;
  }

  // Auxiliary graphs, by auxiliary index (the nodes with a subgraph, in chain
  // order): a handle (null for none) and the const-tracked tensor ids.
  std::vector<OrmandNNGraph*> aux_handles;
  std::vector<std::vector<uint32_t>> aux_tensor_ids;
};

// Calls f(node) for each node on the chain from the root, in chain order. The
// walk takes at most as many steps as the program has nodes, so a damaged
// chain cannot hold it.
template <class F>
void for_each_on_chain(GPEProgram const& p, F&& f) {
  size_t steps = 0;
  for (CFG::Node* n = p.cfg_root(); n && steps < p.nodes.size(); n = n->next, ++steps) f(*n);
}
// The chain from the root as a list.
std::vector<CFG::Node*> chain_of(GPEProgram const& p);
// Nodes on the chain from n (at least 1).
size_t node_count(GPEProgram const& p, CFG::Node const* n);
// The node's subgraph; null, logged, before one is attached.
OrmandNNGraph* node_graph(CFG::Node const& n);

// Fills the node's tensordefs and maps from its IGT indices. 0, or 255
// (logged, the node unchanged) for an index at or past the table's end.
uint8_t gatherTensordefs(CFG::Node& n, std::vector<std::unique_ptr<ormand_nn_tensordef>> const& igt,
                         UserMap const& user_map);

// Places the intermediate tensordefs of the chain's nodes in `buffer`. 0, or
// 255 (logged) with nothing changed.
uint8_t set_buffer_ptr(GPEProgram& p, void* buffer);

}  // namespace trisk::gpe
