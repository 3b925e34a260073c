// A program back to bytes: the header part (which the program steps would
// write, and which they refuse in this execute-only build, so it measures 0
// bytes) and then the subgraphs' pickles from the graph interface.
#include <chrono>

#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

// Leaves the serializer untouched and returns 255, a result the callers in this file ignore. They
// call it both to measure and to write, so one call with a buffer logs this error twice.
uint8_t serialize_program(GPEProgram const&, GpeSerializerBase&) {
  GPE_LOGE("serialize_program called in execute-only build");
  return 255;
}

namespace {

// Measures by running the same routine that writes, against a counting serializer, so size and
// content cannot drift apart.
uint64_t header_part_size(GPEProgram const& p) {
  GpeSerializerT<true> measure;
  serialize_program(p, measure);
  return measure.bytes_written();
}

using ull = unsigned long long;

}  // namespace

}  // namespace trisk::gpe

using namespace trisk::gpe;

extern "C" {

// With a null buffer it adds up the sizes; otherwise it writes the subgraphs one after another
// behind the header space. The first failing subgraph ends either mode, and size_out is then left
// unwritten. For a plain graph size_out is set even on failure.
int gpe_serialize(uint64_t env, OrmandNNGraph* handle, void* buffer, uint32_t buffer_size, uint64_t* size_out) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGW("gpe_serialize: not a GPE program, falling back to ormand_nn_serialize");
    uint32_t size = 0;
    const int r = ormand_nn_serialize(env, handle, buffer, buffer_size, &size);
    if (size_out) *size_out = size;
    return r;
  }
  GPE_LOGW("gpe_serialize: GPE program found, program_id=%u", p->id);
  const uint64_t h = header_part_size(*p);
  if (!buffer) {
    uint64_t total = h;
    for (CFG::Node* n : chain_of(*p)) {
      uint32_t size = 0;
      if (int r = ormand_nn_serialize(env, n->subgraph, nullptr, 0, &size)) {
        GPE_LOGE("gpe_serialize: ormand_nn_serialize measure failed for subgraph, err=%d", r);
        return r;
      }
      total += size;
    }
    if (size_out) *size_out = total;
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t offset = h;
  for (CFG::Node* n : chain_of(*p)) {
    // Offsets count from the start of the buffer, header included. With a header of 0 bytes and
    // pickles of 100 and 60, the nodes get offsets 0 and 100, and the total is 160.
    n->pickle_offset = offset;
    uint32_t size = 0;
    // Clamped to 0 once the offset reaches the buffer's end: for offset 120 and buffer_size 100
    // the subtraction would wrap round to a huge room.
    const uint32_t room = offset < buffer_size ? static_cast<uint32_t>(buffer_size - offset) : 0;
    if (int r = ormand_nn_serialize(env, n->subgraph, static_cast<uint8_t*>(buffer) + offset, room, &size)) {
      GPE_LOGE("gpe_serialize: ormand_nn_serialize write failed for subgraph, err=%d", r);
      return r;
    }
    n->pickle_length = size;
    offset += size;
  }
  // The header step comes last because each node's pickle_offset and pickle_length are known only
  // after the loop.
  GpeSerializerT<false> writer(buffer, h);
  serialize_program(*p, writer);
  if (size_out) *size_out = offset;
  const auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() / 1000;
  GPE_LOGV("gpe_serialize: took %llu us (%llu bytes)", static_cast<ull>(us), static_cast<ull>(offset));
  return 0;
}

// Puts each subgraph into a bin container of its own and lets one container number stand for the
// whole program. gpe_bin_container_get and gpe_bin_container_erase later find the program by that
// number.
int gpe_serialize_to_mem(OrmandNNGraph* handle, uint32_t* handle_out, uint32_t ser_options) {
  GPE_LOGV("gpe_serialize_to_mem called: ser_options=%u", ser_options);
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_serialize_to_mem: not a GPE program, falling back to ormand_nn_serialize_to_mem");
    void* unused = nullptr;
    return ormand_nn_serialize_to_mem(0, handle, &unused, handle_out);
  }
  GPE_LOGV("gpe_serialize_to_mem: GPE program found, program_id=%u", p->id);
  const uint64_t h = header_part_size(*p);
  // Zero marks "no container chosen yet" for the loop below, so it must be set first. A program
  // without a CFG root returns success with this 0.
  if (handle_out) *handle_out = 0;
  if (!p->cfg_root()) return 0;
  int result = 0;
  uint64_t offset = 0;
  for (CFG::Node* n : chain_of(*p)) {
    n->pickle_offset = h + offset;
    uint32_t container = 0;
    void* unused = nullptr;
    const int r = ormand_nn_serialize_to_mem(0, n->subgraph, &unused, &container);
    // The first nonzero container becomes the program's handle and is the one entered in the
    // index. With a null handle_out nothing is indexed, and the program cannot be found by
    // container.
    if (handle_out && *handle_out == 0) {
      *handle_out = container;
      GpeRegistry::instance().bin_container_index[container] = p;
    }
    // Pushed even when the call failed, so that positions follow the chain order;
    // gpe_bin_container_get pairs handle i with node i.
    p->ser_handles.push_back(container);
    uint32_t size = 0;
    void* none = nullptr;
    // The null destination makes this a size query; the length is needed for the next node's
    // offset.
    ormand_nn_bin_container_get(0, container, &none, &size);
    n->pickle_length = size;
    offset += size;
    // OR-ing keeps any failure visible but mixes codes: 1 and 2 come back as 3, so test the result
    // for nonzero only.
    result |= r;
  }
  return result;
}

// Assembles the program's image from its containers, laid out as in gpe_serialize. A container
// that is not in the index, such as that of a program's second subgraph, is fetched by itself
// through the graph interface.
int gpe_bin_container_get(uint32_t container, void* dst, uint64_t dst_size, uint64_t* size_out, uint32_t flags) {
  GPE_LOGV("gpe_bin_container_get called: handle=%u dstp=%s", container,
           dst ? "non-null (data copy)" : "null (size query)");
  auto& index = GpeRegistry::instance().bin_container_index;
  auto it = index.find(container);
  if (it == index.end()) {
    GPE_LOGV("gpe_bin_container_get: not a GPE program, falling back to ormand_nn_bin_container_get");
    (void)flags;
    uint32_t size = 0;
    void* out = dst;
    const int r = ormand_nn_bin_container_get(0, container, &out, &size);
    if (size_out) *size_out = size;
    return r;
  }
  GPEProgram* p = it->second;
  GPE_LOGV("gpe_bin_container_get: GPE program found, program_id=%u", p->id);
  const std::vector<uint32_t> handles = p->ser_handles;
  const std::vector<CFG::Node*> nodes = chain_of(*p);
  const uint64_t h = header_part_size(*p);
  int result = 0;
  if (!dst) {
    uint64_t total = h;
    for (uint32_t k : handles) {
      uint32_t s = 0;
      void* none = nullptr;
      result |= ormand_nn_bin_container_get(0, k, &none, &s);
      total += s;
    }
    if (size_out) *size_out = total;
    return result;
  }
  if (dst_size < h) {
    GPE_LOGE("gpe_bin_container_get: buffer too small for GPE header (%llu < %llu)", static_cast<ull>(dst_size),
             static_cast<ull>(h));
    return -1;
  }
  uint64_t offset = h;
  for (size_t i = 0; i < handles.size(); ++i) {
    // More handles than nodes means the pairing is lost, so the copy stops with -1; the subgraphs
    // before this index have already been written to dst.
    if (i >= nodes.size()) {
      GPE_LOGE("gpe_bin_container_get: serialization handle/node count mismatch idx=%zu handles=%zu nodes=%zu", i,
               handles.size(), nodes.size());
      return -1;
    }
    CFG::Node& n = *nodes[i];
    n.pickle_dest = static_cast<uint8_t*>(dst) + offset;
    n.pickle_offset = offset;
    uint32_t s = 0;
    // The interface takes the destination by address, so it gets a copy and pickle_dest keeps the
    // intended place. pickle_dest points into the caller's buffer and is valid no longer than that
    // buffer.
    void* out = n.pickle_dest;
    result |= ormand_nn_bin_container_get(0, handles[i], &out, &s);
    n.pickle_length = s;
    offset += s;
  }
  GpeSerializerT<false> writer(dst, h);
  serialize_program(*p, writer);
  if (size_out) *size_out = offset;
  return result;
}

// Erasing the program's container erases those of all its subgraphs. The program itself stays
// registered, and with ser_handles emptied it can be serialized to memory again.
int gpe_bin_container_erase(uint32_t container) {
  auto& index = GpeRegistry::instance().bin_container_index;
  auto it = index.find(container);
  if (it == index.end()) {
    GPE_LOGV("gpe_bin_container_erase: not a GPE program, falling back to ormand_nn_bin_container_erase");
    return ormand_nn_bin_container_erase(0, container);
  }
  GPEProgram* p = it->second;
  GPE_LOGV("gpe_bin_container_erase: GPE program found, program_id=%u, erasing %zu subgraph handles", p->id,
           p->ser_handles.size());
  int result = 0;
  for (uint32_t k : p->ser_handles) result |= ormand_nn_bin_container_erase(0, k);
  p->ser_handles.clear();
  index.erase(container);
  return result;
}

}  // extern "C"
