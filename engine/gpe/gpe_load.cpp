// Loading a GPE program: the blob is read into a registered program, its
// intermediate tensors are placed in the caller's buffer and every subgraph
// on the chain is deserialized through the graph interface, the later ones
// with a reference to the root's graph.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"
#include "engine/os/blob_framing.h"

namespace trisk::gpe {

namespace {

using ull = unsigned long long;

// Passes the root's handle itself as the argument's address, so the loader gets a reference to an
// existing graph and not bytes to read. The root must therefore be loaded before this is called;
// earlier, its handle would still be null.
ormand_nn_tagged_arg root_graph_arg(OrmandNNGraph* root) {
  ormand_nn_tagged_arg a{};
  a.tag = ORMAND_NN_ARG_TAG_ROOT_GRAPH;
  a.iov.address = reinterpret_cast<uintptr_t>(root);
  a.iov.length = 4;
  return a;
}

// [offset, offset + length) inside a blob of `size` bytes, without wrapping.
bool in_blob(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// The offset is a parameter because the weights-apart path checks its running position, not the
// offset stored in the node. The node supplies just the id for the log.
bool pickle_in_blob(CFG::Node const& n, uint64_t offset, uint64_t length, uint64_t size) {
  if (in_blob(offset, length, size)) return true;
  GPE_LOGE("GPE deserialize_graphs: pickle of node %u (offset %llu, length %llu) lies outside the %llu-byte blob",
           n.id, static_cast<ull>(offset), static_cast<ull>(length), static_cast<ull>(size));
  return false;
}

// The weights offset and const-extent size of the pickle at `at`, read within
// the `left` bytes up to the blob's end. A barrel without a content record is
// an error like any other.
uint32_t weight_info(uint8_t const* at, uint64_t left, uint32_t& offset, uint32_t& size) {
  // The library call needs somewhere to put its chunk lists, which are dropped here. Status 1
  // means no const extent and is not an error to the callers. An exception becomes 2, so that it
  // is not taken for that case and stops the load.
  std::vector<uint64_t> chunk_offsets, chunk_sizes;
  try {
    return ZELTO_getWeightOffset(offset, size, at, left, chunk_offsets, chunk_sizes);
  } catch (std::exception const& e) {
    GPE_LOGE("%s", e.what());
    return 2;
  }
}

// The index found here is also used on later copies of the same argument list, so those copies
// must keep the caller's order. When several arguments carry the tag, the first one is adjusted
// and the rest pass through unchanged.
int first_param_weights(std::vector<ormand_nn_tagged_arg> const& args) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].tag == ORMAND_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS) return static_cast<int>(i);
  return -1;
}

// Loads each pickle at the offset and length its node records. The root goes first, with an
// argument count of 0; every later node gets one argument, the reference to the root's graph. A
// failure returns at once and leaves the subgraphs loaded so far attached, so cleaning up is the
// caller's job.
int deserialize_whole(GPEProgram& p, uint64_t env, uint8_t const* buffer, uint64_t size, optionpair const* options,
                      uint32_t n_options, ormand_nn_tagged_arg const* args, GraphLoader load) {
  CFG::Node& root = *p.cfg_root();
  // The whole 64-bit length is checked: its low word alone could fit.
  if (!pickle_in_blob(root, root.pickle_offset, root.pickle_length, size)) return 255;
  int r = load(env, &root.subgraph, 0, buffer + root.pickle_offset, static_cast<uint32_t>(root.pickle_length), options,
               n_options, args, 0);
  // The low byte of the loader's status decides between success and failure, while the full value
  // is passed up. For example, -1 has low byte 255 and stops the load.
  if (static_cast<uint8_t>(r) != 0) return r;
  const std::vector<CFG::Node*> plan = chain_of(p);
  // The chain list begins with the root, which is already loaded, so the loop starts at 1.
  for (size_t i = 1; i < plan.size(); ++i) {
    CFG::Node& n = *plan[i];
    if (!pickle_in_blob(n, n.pickle_offset, n.pickle_length, size)) return 255;
    const ormand_nn_tagged_arg root_arg = root_graph_arg(root.subgraph);
    r = load(env, &n.subgraph, 0, buffer + n.pickle_offset, static_cast<uint32_t>(n.pickle_length), options, n_options,
             &root_arg, 1);
    if (static_cast<uint8_t>(r) != 0) return r;
  }
  return 0;
}

// Walks two positions in step: pos through the blob and w through the caller's weights. If the
// root at offset 100 has a leading part of 60 bytes and an extent of 4096, it loads from 100 with
// weights at w, and the next node loads from 160 with weights at w + 4096. The offsets stored in
// the nodes are not used here; a stored length is used when a pickle has no const extent.
int deserialize_weights_apart(GPEProgram& p, uint64_t env, uint8_t const* buffer, uint64_t size,
                              optionpair const* options, uint32_t n_options, ormand_nn_tagged_arg const* args,
                              int32_t n_args, uint64_t root_offset, GraphLoader load) {
  CFG::Node& root = *p.cfg_root();
  // The leading parts lie back to back from the root's offset; pos is the
  // next one's offset in the blob.
  uint64_t pos = root_offset;
  // A zero-length check proves pos <= size, so that size - pos below cannot wrap to a huge count
  // of readable bytes.
  if (!pickle_in_blob(root, pos, 0, size)) return 255;
  uint32_t wt_offset = 0, extent = 0;
  uint32_t st = weight_info(buffer + pos, size - pos, wt_offset, extent);
  if (st == 1) {
    // Without a const extent the whole pickle is the leading part, and the zero extent means this
    // node takes nothing from the weights.
    wt_offset = static_cast<uint32_t>(root.pickle_length);
    extent = 0;
    GPE_LOGV("GPE entry node has no const-extent (RWS), wtOffset=%zu", static_cast<size_t>(wt_offset));
  } else if (st != 0) {
    GPE_LOGE("fail to get weight offset on entry node");
    return static_cast<int>(st);
  }
  GPE_LOGV("GPE deserialize_graphs on entry node: wtOffset=%zu constExtentSize=%zu", static_cast<size_t>(wt_offset),
           static_cast<size_t>(extent));
  // The leading part's length comes from the pickle's own data or the node record, so it is
  // checked against the blob before the loader reads that many bytes.
  if (!pickle_in_blob(root, pos, wt_offset, size)) return 255;

  // The caller's arguments are const and are needed again for each later node, so the weights
  // entry is narrowed in a copy. The root keeps the caller's weights address and just has the
  // length cut to its own extent.
  std::vector<ormand_nn_tagged_arg> copy(args, args + n_args);
  const int w_at = first_param_weights(copy);
  uint64_t w = 0;
  if (w_at >= 0) {
    w = copy[w_at].iov.address;
    copy[w_at].iov.length = extent;
    GPE_LOGV("Entry node: iovec.val = 0x%llx, iovec.len = %llu (constExtentSize=%zu)", static_cast<ull>(w),
             static_cast<ull>(extent), static_cast<size_t>(extent));
  }
  int r = load(env, &root.subgraph, 0, buffer + pos, wt_offset, options, n_options, copy.data(), n_args);
  if (static_cast<uint8_t>(r) != 0) return r;
  // Both positions move on only after a successful load. The check above showed pos + wt_offset <=
  // size, so size - pos stays valid for the next node.
  pos += wt_offset;
  w += extent;

  const std::vector<CFG::Node*> plan = chain_of(p);
  for (size_t i = 1; i < plan.size(); ++i) {
    CFG::Node& n = *plan[i];
    GPE_LOGV("GPE deserialize_graphs: calling Zelto_getWeightOffset for node %u", n.id);
    st = weight_info(buffer + pos, size - pos, wt_offset, extent);
    if (st == 1) {
      wt_offset = static_cast<uint32_t>(n.pickle_length);
      extent = 0;
      GPE_LOGV("GPE node %u has no const-extent (RWS), wtOffset=%zu", n.id, static_cast<size_t>(wt_offset));
    } else if (st != 0) {
      GPE_LOGE("fail to get weight offset on subsequent node %zu %zu", static_cast<size_t>(wt_offset),
               static_cast<size_t>(extent));
      return static_cast<int>(st);
    }
    if (!pickle_in_blob(n, pos, wt_offset, size)) return 255;
    // Each node starts from the caller's original list, so nothing set for the previous node
    // carries over. The weights entry is then pointed at this node's share.
    std::vector<ormand_nn_tagged_arg> node_args(args, args + n_args);
    if (w_at >= 0) {
      node_args[w_at].iov.address = w;
      node_args[w_at].iov.length = extent;
      GPE_LOGV("Subsequent node %u: iovec.val = 0x%llx, iovec.len = %llu", n.id, static_cast<ull>(w),
               static_cast<ull>(extent));
    }
    // Appended last, so that the index w_at stays right and the caller's arguments keep their
    // positions; the count passed on is one higher to include it.
    node_args.push_back(root_graph_arg(root.subgraph));
    r = load(env, &n.subgraph, 0, buffer + pos, wt_offset, options, n_options, node_args.data(), n_args + 1);
    if (static_cast<uint8_t>(r) != 0) return r;
    pos += wt_offset;
    w += extent;
  }
  return 0;
}

}  // namespace

// Agreement on the matrix-unit option: when one subgraph runs it in the
// background ("bg"), all of them do.
void agree_on_tolm_type(GPEProgram& p, uint64_t env) {
  // Works in two passes: the first looks for one graph in the background, the second switches the
  // others. Graphs whose option cannot be read are skipped in both passes, and the result of
  // setting the option is not passed on.
  const std::vector<OrmandNNGraph*> subs = p.subgraph_handles();
  auto read = [env](OrmandNNGraph* g, char (&v)[4]) {
    std::memset(v, 0, sizeof v);
    return ormand_nn_get_option(env, g, "tolm_type", v, sizeof v);
  };
  bool any_bg = false;
  for (OrmandNNGraph* g : subs) {
    char v[4];
    if (read(g, v) == 0 && v[0] == 'b') {
      any_bg = true;
      break;
    }
  }
  if (!any_bg) return;
  for (OrmandNNGraph* g : subs) {
    char v[4];
    if (read(g, v) == 0 && v[0] != 'b') {
      GPE_LOGV("Propagating tolm_type=bg to graph %llu (was fg)", static_cast<ull>(reinterpret_cast<uintptr_t>(g)));
      ormand_nn_set_option(env, g, "tolm_type", "bg");
    }
  }
}

// A reader whose end is null is unbounded, so the four-byte minimum is checked only when there is
// an end. Id 0 never matches an existing program and leads to a new one.
GPEProgram* try_deserialize_program(GpeRegistry& registry, GpeDeserializer& reader, uint32_t id, uint64_t env) {
  if (!reader.start() || (reader.end() && (reader.end() < reader.start() || reader.end() - reader.start() < 4)))
    return nullptr;
  uint32_t magic;
  // Copied bytewise because the blob's address need not be aligned for a 32-bit load.
  std::memcpy(&magic, reader.start(), 4);
  if (magic != kGpeBlobMagic) return nullptr;
  if (GPEProgram* existing = id != 0 ? registry.find(id) : nullptr) {
    // Nodes do not own their subgraphs: the ones of the old reading go first.
    for (auto& n : existing->nodes) {
      // This must happen before the re-read, which clears the node list and with it these handles.
      // All nodes are visited, including those not on the chain, and each pointer is nulled so
      // that no deleted handle remains.
      if (n && n->subgraph) ormand_nn_delete(env, n->subgraph);
      if (n) n->subgraph = nullptr;
    }
    return reader.deserialize(*existing) == 0 ? existing : nullptr;
  }
  GPEProgram* p = registry.create_program(id);
  if (reader.deserialize(*p) != 0) {
    registry.delete_program(p->id);
    return nullptr;
  }
  return p;
}

// The root offset matters only when arguments are given; without them each node's recorded offset
// is used. Both paths rely on the root check made here.
int deserialize_graphs(GPEProgram& p, uint64_t env, const uint8_t* buffer, uint64_t blob_length,
                       const optionpair* options, uint32_t n_options, const ormand_nn_tagged_arg* args, int32_t n_args,
                       uint64_t root_offset, GraphLoader load) {
  if (!p.cfg_root()) {
    GPE_LOGE("No CFG root found for deserialization");
    return 255;
  }
  if (n_args <= 0 || !args)
    return deserialize_whole(p, env, buffer, blob_length, options, n_options, args, load);
  return deserialize_weights_apart(p, env, buffer, blob_length, options, n_options, args, n_args, root_offset, load);
}

int gpe_set_buffer_ptr(OrmandNNGraph* handle, void* intermediate_buffer) {
  GPE_LOGV("gpe_set_buffer_ptr called");
  if (GPEProgram* p = program_of(handle)) {
    GPE_LOGV("gpe_set_buffer_ptr: GPE program found, setting buffer ptr");
    // The signed cast turns the status 255 into -1 for callers of the C-style interface.
    return static_cast<int8_t>(set_buffer_ptr(*p, intermediate_buffer));
  }
  GPE_LOGV("gpe_set_buffer_ptr: not a GPE program, no-op");
  return 0;
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

// Tries the buffer as a GPE program first and hands anything else to the plain graph loader,
// including a blob with the GPE magic that could not be read. Once a program exists, every failing
// step deletes it before returning, and the caller's handle is written only after all subgraphs
// are loaded.
extern "C" int gpe_deserialize_graph(uint64_t env, OrmandNNGraph** graph_out, uint32_t id, const void* buffer,
                                     int32_t length, const optionpair* options, uint32_t n_options,
                                     const ormand_nn_tagged_arg* args, int32_t n_args, void* intermediate_buffer) {
  GPE_LOGV("gpe_deserialize_graph called: id_in=%u length=%u", id, static_cast<unsigned>(length));
  GpeRegistry& registry = GpeRegistry::instance();
  // A length of -1 becomes 0, which puts the reader's end at its start; the program reader then
  // refuses it as too short and the fallback runs with length 0.
  const uint64_t size = length > 0 ? static_cast<uint64_t>(length) : 0;
  auto const* bytes = static_cast<uint8_t const*>(buffer);
  GpeDeserializer reader(bytes, bytes ? bytes + size : nullptr);
  GPEProgram* p = try_deserialize_program(registry, reader, id, env);
  if (!p) {
    GPE_LOGV("gpe_deserialize_graph: not a GPE blob, falling back to orm-nn");
    // A negative length is no length: as an unsigned one it would span the address space.
    return ormand_nn_deserialize_graph(env, graph_out, id, buffer, static_cast<uint32_t>(size), options, n_options,
                                       args, n_args);
  }
  GPE_LOGV("gpe_deserialize_graph: GPE program found for id_in=%u buffVA=%p buffer_size=%u", id, intermediate_buffer,
           p->buffer_size);
  // Placing the tensors comes before loading, so an unsuitable buffer is refused before any
  // subgraph is created.
  if (set_buffer_ptr(*p, intermediate_buffer) != 0) {
    GPE_LOGE("gpe_deserialize_graph: set_buffer_ptr failed for id_in=%u", id);
    gpe_delete(env, handle_of(p));
    return -1;
  }
  CFG::Node* root = p->cfg_root();
  if (!root) {
    GPE_LOGE("gpe_deserialize_graph: no CFG root after deserialization for id_in=%u", id);
    gpe_delete(env, handle_of(p));
    return -1;
  }
  const int st = deserialize_graphs(*p, env, bytes, size, options, n_options, args, n_args, root->pickle_offset);
  if (static_cast<uint8_t>(st) != 0) {
    GPE_LOGE("GPE failed to deserialize_graphs");
    gpe_delete(env, handle_of(p));
    // A status of 255 comes back as -1, and a small one such as 2 stays 2.
    return static_cast<int8_t>(st);
  }
  if (graph_out) *graph_out = handle_of(p);
  // Needs all the subgraphs attached, so it comes last. It cannot make the load fail.
  agree_on_tolm_type(*p, env);
  return 0;
}
