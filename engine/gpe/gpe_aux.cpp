// Auxiliary graphs: prepared once per program node from its aux apirec file,
// written to a blob with their tensor-id lists, read back into a virtual
// program (no control-flow graph), run once and consumed, or discarded.
#include "engine/gpe/gpe_aux.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/gpe/gpe_config.h"
#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

namespace {

// One past the largest 32-bit value. Sizes are refused with >=, so 0xFFFFFFFF still passes and
// 0x100000000 does not; the test has to come before the narrowing casts in flat_record.
constexpr uint64_t kU32Limit = 0x100000000ull;

size_t zx(void const* p) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(p)); }

// The byte count that AuxCalls carries stays unnamed here because the interface call takes the
// record by pointer alone.
int real_init_apirec(uint64_t env, OrmandNNGraph** out, uint32_t id, const uint8_t* apirec, uint64_t,
                     const optionpair* options, uint32_t n) {
  return ormand_nn_init_apirec(env, out, id, reinterpret_cast<const char*>(apirec), options, n);
}
// Widens the interface's 32-bit size to the 64-bit one used by the blob code. *size_out is written
// even when the call fails, so callers look at the result first.
int real_serialize(uint64_t env, OrmandNNGraph* g, void* buffer, uint32_t size, uint64_t* size_out) {
  uint32_t n = 0;
  const int r = ormand_nn_serialize(env, g, buffer, size, &n);
  if (size_out) *size_out = n;
  return r;
}
int real_deserialize(uint64_t env, OrmandNNGraph** out, const void* buffer, uint32_t length) {
  return ormand_nn_deserialize_graph(env, out, 0, buffer, length, nullptr, 0, nullptr, 0);
}

// Reads the whole file; -1 (logged with `fn`'s texts, except the three seek
// steps) when it is missing, unreadable or empty.
int read_aux_file(std::string const& path, std::vector<uint8_t>& bytes, const char* short_read) {
  // A separate stat lets a missing file be logged differently from one that exists but cannot be
  // opened.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    GPE_LOGE("gpe_prepare_aux_graphs: file not found %s", path.c_str());
    return -1;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    GPE_LOGE("gpe_prepare_aux_graphs: cannot open %s", path.c_str());
    return -1;
  }
  long length = -1;
  // The chain stops at the first step that fails, and the last seek puts the position back to the
  // start so that fread sees the whole file.
  if (std::fseek(f, 0, SEEK_END) != 0 || (length = std::ftell(f)) < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return -1;
  }
  if (length == 0) {
    GPE_LOGE("gpe_prepare_aux_graphs: empty file %s", path.c_str());
    std::fclose(f);
    return -1;
  }
  bytes.assign(static_cast<size_t>(length), 0);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // A file that became shorter after it was measured would otherwise leave a tail of zeros in
  // bytes and be taken for a complete record.
  if (got < bytes.size()) {
    GPE_LOGE("gpe_prepare_aux_graphs: %s %s", short_read, path.c_str());
    return -1;
  }
  return 0;
}

// Option records for preparing an auxiliary graph. records[1] points into the vtcm member, so the
// object must stay alive, and must not be copied or moved, while the records are in use. The
// lengths leave out the terminator: a size of 8388608 becomes a text of length 7.
struct AuxOptions {
  std::string vtcm;
  optionpair records[3];
  explicit AuxOptions(uint64_t vtcm_size) : vtcm(std::to_string(vtcm_size)) {
    records[0] = {"prepare_aux_graph", 17, "1", 1};
    records[1] = {"vtcm_size", 9, vtcm.c_str(), static_cast<uint32_t>(vtcm.size())};
    records[2] = {"O", 1, "3", 1};
  }
};

// Rollback and reset helper: delete results are dropped because the caller already has an error to
// return or is starting afresh. It leaves aux_tensor_ids alone.
void delete_all(uint64_t env, GPEProgram& p, AuxCalls const& calls) {
  for (OrmandNNGraph*& g : p.aux_handles) {
    if (g) calls.delete_graph(env, g);
    g = nullptr;
  }
  p.aux_handles.clear();
}

// Deletes the non-null graphs from slot `from` on; the first nonzero result.
int delete_from(uint64_t env, GPEProgram& p, size_t from, AuxCalls const& calls, bool log) {
  int first = 0;
  for (size_t i = from; i < p.aux_handles.size(); ++i) {
    OrmandNNGraph* g = p.aux_handles[i];
    if (!g) continue;
    const int r = calls.delete_graph(env, g);
    p.aux_handles[i] = nullptr;
    if (r != 0) {
      if (log)
        GPE_LOGE("gpe_delete_aux_graphs: ormand_nn_delete failed for subgraph %zu aux=0x%zx err=%d", i, zx(g), r);
      if (first == 0) first = r;
    }
  }
  return first;
}

// memcpy is used because the target offset may be unaligned: pickles of odd length shift whatever
// follows them. Bytes go out in the machine's own order, and parse_aux_blob reads them back the
// same way.
void put_u32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put_u64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

// The id lists may be fewer than the slots, since deserialization stores no empty lists. The
// static vector keeps the returned reference valid for a slot without a list.
std::vector<uint32_t> const& ids_at(GPEProgram const& p, size_t index) {
  static const std::vector<uint32_t> none;
  return index < p.aux_tensor_ids.size() ? p.aux_tensor_ids[index] : none;
}
OrmandNNGraph* aux_at(GPEProgram const& p, size_t index) {
  return index < p.aux_handles.size() ? p.aux_handles[index] : nullptr;
}

// Describes a buffer as a 1x1x1xlast_dim tensor. length counts bytes while last_dim counts
// elements: the outputs here pass size / 4, so 4096 bytes give a last_dim of 1024. Both length
// fields are narrowed to 32 bits, so the caller checks the range first.
ormand_nn_tensordef flat_record(void* data, uint64_t length, uint32_t last_dim, uint32_t type) {
  ormand_nn_tensordef t{};
  t.dims[0] = t.dims[1] = t.dims[2] = 1;
  t.dims[3] = last_dim;
  t.rank = 4;
  t.data = data;
  t.dataLen = static_cast<uint32_t>(length);
  t.data_valid_len = static_cast<uint32_t>(length);
  t.data_type = type;
  return t;
}

}  // namespace

// The initializer is positional, so its entries must follow the field order of AuxCalls. The
// wrappers stand where the interface's signature differs from the table's; the other functions are
// entered directly.
AuxCalls const& interface_aux_calls() {
  static const AuxCalls calls{&real_init_apirec,
                              &ormand_nn_prepare,
                              &real_serialize,
                              &real_deserialize,
                              &ormand_nn_set_retention_mode,
                              &ormand_nn_execute_novalidate,
                              &ormand_nn_delete};
  return calls;
}

// Layout: tag (4 bytes), entry count (4), then per entry node id (4), id count (4), the ids (4
// apiece), pickle length (8) and the pickle. One entry with two ids and a 100-byte pickle takes 8
// + 8 + 8 + 8 + 100 = 132 bytes. The pickle pointers lead into buffer, which must outlive the
// entries. Bytes after the last entry are accepted.
bool parse_aux_blob(const void* buffer, uint64_t size, std::vector<AuxEntry>& entries) {
  entries.clear();
  auto const* b = static_cast<uint8_t const*>(buffer);
  if (!b || size < 8) return false;
  uint32_t tag, n;
  std::memcpy(&tag, b, 4);
  if (tag != kAuxBlobTag) return false;
  std::memcpy(&n, b + 4, 4);
  uint64_t at = 8;
  for (uint32_t e = 0; e < n; ++e) {
    AuxEntry entry;
    uint32_t count;
    // at never passes size, since each advance is checked first, so this subtraction cannot wrap.
    if (size - at < 8) return entries.clear(), false;
    std::memcpy(&entry.node_id, b + at, 4);
    std::memcpy(&count, b + at + 4, 4);
    at += 8;
    // Dividing what is left avoids an overflowing product, and testing before the resize keeps a
    // huge count from causing a huge allocation. With 10 bytes left, 10 / 4 = 2, so a count of 3
    // is refused.
    if ((size - at) / 4 < count) return entries.clear(), false;
    entry.ids.resize(count);
    if (count) std::memcpy(entry.ids.data(), b + at, 4ull * count);
    at += 4ull * count;
    if (size - at < 8) return entries.clear(), false;
    std::memcpy(&entry.length, b + at, 8);
    at += 8;
    // The length is compared with the remainder because at + length could wrap for a very large
    // 64-bit length.
    if (size - at < entry.length) return entries.clear(), false;
    entry.pickle = b + at;
    at += entry.length;
    entries.push_back(std::move(entry));
  }
  return true;
}

// For a program handle the graphs end up in the program's own slots and *out_aux_handle stays
// null. For another handle, base_path itself names the one file to read and the finished graph
// goes to the caller through out_aux_handle.
int prepare_aux_graphs(uint64_t env, OrmandNNGraph* handle, const char* base_path, uint64_t vtcm_size,
                       OrmandNNGraph** out_aux_handle, AuxCalls const& calls) {
  // Building a std::string from null is undefined, so null becomes empty text for the log; the
  // real null checks further down look at base_path itself.
  const std::string base = base_path ? base_path : "";
  GPE_LOGV("gpe_prepare_aux_graphs: graph_handle=0x%zx aux_apirec_base_path=%s vtcm_size=%llu", zx(handle),
           base.c_str(), static_cast<unsigned long long>(vtcm_size));
  if (out_aux_handle) *out_aux_handle = nullptr;
  AuxOptions options(vtcm_size);
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_prepare_aux_graphs: not a GPE program, falling back to ormand_nn");
    if (!base_path) return -1;
    std::vector<uint8_t> bytes;
    if (read_aux_file(base, bytes, "failed to read") != 0) return -1;
    OrmandNNGraph* g = nullptr;
    if (int r = calls.init_apirec(env, &g, 0, bytes.data(), bytes.size(), options.records, 3)) return r;
    // The graph has not reached the caller yet, so it must be deleted here or nobody could.
    if (int r = calls.prepare(env, g)) {
      calls.delete_graph(env, g);
      return r;
    }
    if (out_aux_handle) *out_aux_handle = g;
    return 0;
  }
  // The graphs a previous preparation left are deleted, not forgotten.
  delete_all(env, *p, calls);
  p->aux_tensor_ids.clear();
  // Tested before base_path, so a program without a control-flow graph succeeds even with a null
  // path. Its old graphs are already gone by then.
  if (!p->cfg_root()) return 0;
  if (!base_path) return -1;
  // Counts just the nodes that have a subgraph: in a chain A (none), B, C the slots are B = 0 and
  // C = 1. serialize_aux_to_mem applies the same filter to match slots with nodes, so the two must
  // change together.
  size_t index = 0;
  for (CFG::Node* n : chain_of(*p)) {
    if (!n->subgraph) continue;
    // A base of "out/aux" and node 7 give "out/aux_subgraph_7".
    const std::string path = base + "_subgraph_" + std::to_string(n->id);
    std::vector<uint8_t> bytes;
    // One unreadable file fails the whole preparation: graphs stored for earlier nodes are
    // deleted, so no partial set of handles remains.
    if (read_aux_file(path, bytes, "cannot read") != 0) {
      delete_all(env, *p, calls);
      return -1;
    }
    auto cfg = p->const_tracking_configs.find(n->id);
    std::vector<uint32_t> ids;
    // Tracked ids are parsed as 64-bit values but kept as 32-bit ones, the width they have in the
    // blob.
    for (uint64_t v : parse_const_tracking_config(cfg == p->const_tracking_configs.end() ? "" : cfg->second))
      ids.push_back(static_cast<uint32_t>(v));
    GPE_LOGV("gpe_prepare_aux_graphs: node_id=%u buf_size=%zu tensor_ids=%zu", n->id, bytes.size(), ids.size());
    OrmandNNGraph* g = nullptr;
    const int r = calls.init_apirec(env, &g, 0, bytes.data(), bytes.size(), options.records, 3);
    GPE_LOGV("gpe_prepare_aux_graphs: node_id=%u ormand_nn_init_apirec ret=%d aux_handle=0x%zx", n->id, r, zx(g));
    if (r != 0) {
      delete_all(env, *p, calls);
      return r;
    }
    const int pr = calls.prepare(env, g);
    GPE_LOGV("gpe_prepare_aux_graphs: node_id=%u ormand_nn_prepare ret=%d", n->id, pr);
    if (pr != 0) {
      GPE_LOGE("gpe_prepare_aux_graphs: ormand_nn_prepare failed for node_id=%u ret=%d", n->id, pr);
      // g is not in a slot yet, so delete_all would not reach it and it needs its own delete.
      calls.delete_graph(env, g);
      delete_all(env, *p, calls);
      return pr;
    }
    GPE_LOGV("gpe_prepare_aux_graphs: node_id=%u storing aux_handle=0x%zx idx=%zu", n->id, zx(g), index);
    // Handle and id list are stored under the same index, which ids_at and aux_at rely on.
    p->aux_handles.resize(index + 1, nullptr);
    p->aux_handles[index] = g;
    p->aux_tensor_ids.resize(index + 1);
    p->aux_tensor_ids[index] = std::move(ids);
    // The file is used up once its graph is stored. A failed removal is merely logged because the
    // graph is already usable without it.
    if (std::remove(path.c_str()) != 0)
      GPE_LOGV("gpe_prepare_aux_graphs: could not delete temp aux apirec: %s", path.c_str());
    ++index;
  }
  return 0;
}

// Meant to be called twice: with a null buffer it reports the size needed, then with a buffer it
// writes the blob that parse_aux_blob reads. aux_handle matters just for handles that are not
// programs; a program's graphs come from its slots.
int serialize_aux_to_mem(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, void* buffer,
                         uint64_t buffer_size, uint64_t* out_size, AuxCalls const& calls) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_serialize_aux_to_mem: not GPE, using ormand_nn_serialize");
    // The graph interface takes a 32-bit size; without this test a larger one would be cut
    // silently by the cast below.
    if (buffer_size > 0xFFFFFFFFull) {
      GPE_LOGE("gpe_serialize_aux_to_mem: buffer_size %llu exceeds uint32_t max",
               static_cast<unsigned long long>(buffer_size));
      return -1;
    }
    return calls.serialize(env, aux_handle, buffer, static_cast<uint32_t>(buffer_size), out_size);
  }
  std::vector<CFG::Node*> with_graph;
  for (CFG::Node* n : chain_of(*p))
    if (n->subgraph) with_graph.push_back(n);
  if (!buffer) {
    uint64_t total = 8;
    for (size_t i = 0; i < with_graph.size(); ++i) {
      uint64_t size = 0;
      if (int r = calls.serialize(env, aux_at(*p, i), nullptr, 0, &size)) {
        GPE_LOGE("gpe_serialize_aux_to_mem: failed to query pickle size for aux handle %zu, err=%d", i, r);
        return r;
      }
      // The fixed 16 bytes are node id (4), id count (4) and pickle length (8). Two ids and a
      // 100-byte pickle add 16 + 8 + 100 = 124, and with the 8-byte header the total is 132.
      total += 16 + 4ull * ids_at(*p, i).size() + size;
    }
    if (out_size) *out_size = total;
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  auto too_small = [&](uint32_t node, uint64_t need, uint64_t at) {
    GPE_LOGE("gpe_serialize_aux_to_mem: buffer too small at node %u (need %llu bytes, %llu remaining)", node,
             static_cast<unsigned long long>(need), static_cast<unsigned long long>(buffer_size - at));
    return -1;
  };
  if (buffer_size < 8) return too_small(0, 8, 0);
  put_u32(out, kAuxBlobTag);
  put_u32(out + 4, static_cast<uint32_t>(with_graph.size()));
  uint64_t at = 8;
  for (size_t i = 0; i < with_graph.size(); ++i) {
    const uint32_t node = with_graph[i]->id;
    std::vector<uint32_t> const& ids = ids_at(*p, i);
    const uint64_t head = 16 + 4ull * ids.size();
    // head already includes the 8-byte pickle length, so that word is written further down without
    // another check.
    if (buffer_size - at < head) return too_small(node, head, at);
    put_u32(out + at, node);
    put_u32(out + at + 4, static_cast<uint32_t>(ids.size()));
    if (!ids.empty()) std::memcpy(out + at + 8, ids.data(), 4 * ids.size());
    at += 8 + 4ull * ids.size();
    OrmandNNGraph* g = aux_at(*p, i);
    uint64_t size = 0;
    // The size is asked for again before writing because it stands ahead of the pickle in the blob
    // and bounds the write.
    if (int r = calls.serialize(env, g, nullptr, 0, &size)) {
      GPE_LOGE("gpe_serialize_aux_to_mem: failed to query pickle size for node %u, err=%d", node, r);
      return r;
    }
    put_u64(out + at, size);
    at += 8;
    // The second condition catches a pickle that would fit the buffer but not the 32-bit size
    // parameter of the next call.
    if (size > buffer_size - at || size > 0xFFFFFFFFull) return too_small(node, size, at);
    uint64_t written = 0;
    if (int r = calls.serialize(env, g, out + at, static_cast<uint32_t>(size), &written)) return r;
    // The length word is already written; a different real size would make a reader look for the
    // next entry at the wrong place.
    if (written != size) {
      GPE_LOGE("gpe_serialize_aux_to_mem: size mismatch for node %u: queried %llu, actual %llu", node,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(written));
      return -1;
    }
    at += size;
  }
  // Set on success alone. After an error the buffer may hold the first entries of an incomplete
  // blob.
  if (out_size) *out_size = at;
  return 0;
}

// parse_aux_blob decides the route: a well-formed blob becomes a new program with one graph per
// entry, and anything else goes to the graph interface as one serialized graph.
int aux_graph_deserialize(uint64_t env, const void* buffer, uint64_t size, OrmandNNGraph** out_handle,
                          AuxCalls const& calls) {
  if (out_handle) *out_handle = nullptr;
  std::vector<AuxEntry> entries;
  if (parse_aux_blob(buffer, size, entries)) {
    GpeRegistry& registry = GpeRegistry::instance();
    GPEProgram* p = registry.create_program(0);
    if (!p) return -1;
    for (size_t i = 0; i < entries.size(); ++i) {
      OrmandNNGraph* g = nullptr;
      if (int r = calls.deserialize(env, &g, entries[i].pickle, static_cast<uint32_t>(entries[i].length))) {
        // Entries before i already have graphs in the slots, so these are deleted first and the
        // program that holds them afterwards.
        delete_from(env, *p, 0, calls, false);
        registry.delete_program(p->id);
        return r;
      }
      calls.set_retention_mode(env, g, 0);
      if (p->aux_handles.size() <= i) p->aux_handles.resize(i + 1, nullptr);
      p->aux_handles[i] = g;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      // Slots go by entry position; the entry's node id is not kept. Empty lists are skipped, so
      // the vector may end before the last slot.
      if (entries[i].ids.empty()) continue;
      if (p->aux_tensor_ids.size() <= i) p->aux_tensor_ids.resize(i + 1);
      p->aux_tensor_ids[i] = entries[i].ids;
    }
    if (out_handle) *out_handle = handle_of(p);
    return 0;
  }
  if (size > 0xFFFFFFFFull) {
    GPE_LOGE("gpe_aux_graph_deserialize: aux_buffer_size %llu exceeds uint32_t max",
             static_cast<unsigned long long>(size));
    return -1;
  }
  OrmandNNGraph* g = nullptr;
  const int r = calls.deserialize(env, &g, buffer, static_cast<uint32_t>(size));
  if (r == 0) {
    calls.set_retention_mode(env, g, 0);
    if (out_handle) *out_handle = g;
  }
  return r;
}

// The input holds, for each non-null slot, an 8-byte length followed by that many bytes; outputs
// are packed by constpool_sizes, one size per slot. Chunks of 100 and 20 bytes move in_at 0, 108,
// 136, while sizes 4096 and 1024 move out_at 0, 4096, 5120. Past the control-flow graph check, a
// program handle is gone on return, whatever the result.
int aux_graph_execute(uint64_t env, OrmandNNGraph* handle, const void* input, uint64_t input_size, void* output,
                      uint64_t output_size, std::vector<uint64_t> const* constpool_sizes, AuxCalls const& calls) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_aux_graph_execute: not GPE, using ormand_nn_execute_novalidate");
    // Returns before the graph is run or deleted, so the handle still belongs to the caller in
    // this case.
    if (!output || output_size == 0) return 0;
    if (input_size >= kU32Limit || output_size >= kU32Limit) {
      GPE_LOGE("gpe_aux_graph_execute: non-GPE buffer sizes exceed uint32_t max (input=%llu output=%llu)",
               static_cast<unsigned long long>(input_size), static_cast<unsigned long long>(output_size));
      // The graph is consumed on this error too, just as it is after a run.
      calls.delete_graph(env, handle);
      return -1;
    }
    ormand_nn_tensordef in = flat_record(const_cast<void*>(input), input_size, static_cast<uint32_t>(input_size), 1);
    ormand_nn_tensordef out = flat_record(output, output_size, static_cast<uint32_t>(output_size / 4), 5);
    const int r = calls.execute_novalidate(env, handle, &in, 1, &out, 1);
    calls.delete_graph(env, handle);
    return r;
  }
  // Only a virtual program (no control-flow graph) is consumed: a runtime
  // program's auxiliary graphs belong to its nodes.
  if (p->cfg_root()) {
    GPE_LOGE("gpe_aux_graph_execute: program %u has a control-flow graph; only a deserialized aux program runs", p->id);
    return -1;
  }
  GpeRegistry& registry = GpeRegistry::instance();
  // Deletes what is left from slot `from` on and then the program itself, so p is dangling
  // afterwards and each use returns at once.
  auto consume = [&](size_t from, int result) {
    delete_from(env, *p, from, calls, false);
    registry.delete_program(p->id);
    return result;
  };
  if (!output && output_size > 0) {
    GPE_LOGE("gpe_aux_graph_execute: GPE path requires non-null output_buffer when output_buffer_size=%llu > 0",
             static_cast<unsigned long long>(output_size));
    return consume(0, -1);
  }
  if (!constpool_sizes) {
    GPE_LOGE("gpe_aux_graph_execute: constpool_sizes is required for GPE execute (program=0x%zx)", zx(handle));
    return consume(0, -1);
  }
  // A null input counts as empty: the first slot with a graph then fails the underrun test before
  // in is read.
  if (!input) input_size = 0;
  auto const* in = static_cast<uint8_t const*>(input);
  auto* out = static_cast<uint8_t*>(output);
  uint64_t in_at = 0, out_at = 0;
  // Skipped regions move the cursor without a buffer behind them when the
  // output is null, so the cursor may pass the end.
  auto left = [&] { return out_at <= output_size ? output_size - out_at : 0; };
  for (size_t i = 0; i < p->aux_handles.size(); ++i) {
    // Slots beyond the end of the list count as having no output.
    const uint64_t size = i < constpool_sizes->size() ? (*constpool_sizes)[i] : 0;
    OrmandNNGraph* g = p->aux_handles[i];
    // An empty slot takes nothing from the input, but its output region is still stepped over so
    // that later graphs write at their own offsets.
    if (!g) {
      if (out && size != 0 && size > left()) {
        GPE_LOGE("gpe_aux_graph_execute: output buffer overrun skipping subgraph %zu (need %llu, %llu remaining)", i,
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(left()));
        return consume(i, -1);
      }
      out_at += size;
      continue;
    }
    if (input_size - in_at < 8) {
      GPE_LOGE("gpe_aux_graph_execute: input buffer underrun for subgraph %zu", i);
      return consume(i, -1);
    }
    uint64_t chunk;
    std::memcpy(&chunk, in + in_at, 8);
    // The 8 is subtracted on the right, where at least 8 bytes are known to remain; chunk + 8
    // could wrap.
    if (chunk > input_size - in_at - 8) {
      GPE_LOGE("gpe_aux_graph_execute: input_size %llu overruns buffer for subgraph %zu",
               static_cast<unsigned long long>(chunk), i);
      return consume(i, -1);
    }
    if (chunk >= kU32Limit || size >= kU32Limit) {
      GPE_LOGE("gpe_aux_graph_execute: subgraph %zu sizes exceed uint32_t max (input=%llu output=%llu)", i,
               static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(size));
      return consume(i, -1);
    }
    if (size != 0 && size > left()) {
      GPE_LOGE("gpe_aux_graph_execute: output buffer overrun for subgraph %zu (need %llu, %llu remaining)", i,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(left()));
      return consume(i, -1);
    }
    ormand_nn_tensordef rin = flat_record(const_cast<uint8_t*>(in + in_at + 8), chunk, static_cast<uint32_t>(chunk), 1);
    ormand_nn_tensordef rout = flat_record(out ? out + out_at : nullptr, size, static_cast<uint32_t>(size / 4), 5);
    const int r = calls.execute_novalidate(env, g, &rin, 1, &rout, 1);
    // Each graph is deleted right after its run, before the next one starts and before the result
    // is looked at. That is why a failure consumes from i + 1.
    calls.delete_graph(env, g);
    p->aux_handles[i] = nullptr;
    if (r != 0) return consume(i + 1, r);
    in_at += 8 + chunk;
    out_at += size;
  }
  // The slots are null by now, so this just removes the program.
  return consume(0, 0);
}

// Three cases: a program handle loses its auxiliary graphs but stays registered, and aux_handle is
// ignored; an aux_handle made by aux_graph_deserialize loses its graphs and its program; a plain
// graph is simply deleted, with its delete result not passed on.
int delete_aux_graphs(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, AuxCalls const& calls) {
  if (GPEProgram* p = program_of(handle)) {
    GPE_LOGV("gpe_delete_aux_graphs: runtime GPE, clearing %zu aux handles", p->aux_handles.size());
    const int r = delete_from(env, *p, 0, calls, true);
    p->aux_handles.clear();
    p->aux_tensor_ids.clear();
    return r;
  }
  if (!aux_handle) {
    GPE_LOGV("gpe_delete_aux_graphs: non-GPE, deleting single aux handle 0x%zx", size_t{0});
    return 0;
  }
  if (GPEProgram* v = program_of(aux_handle)) {
    GPE_LOGV("gpe_delete_aux_graphs: LABU mode, deleting virtual GPEProgram and %zu aux handles",
             v->aux_handles.size());
    const int r = delete_from(env, *v, 0, calls, true);
    GpeRegistry::instance().delete_program(v->id);
    return r;
  }
  GPE_LOGV("gpe_delete_aux_graphs: non-GPE, deleting single aux handle 0x%zx", zx(aux_handle));
  calls.delete_graph(env, aux_handle);
  return 0;
}

}  // namespace trisk::gpe

using namespace trisk::gpe;

// The entry points outside the namespace add nothing but the real call table, so changes in
// behaviour belong in the functions they forward to.
int gpe_prepare_aux_graphs(uint64_t env, OrmandNNGraph* handle, const char* aux_apirec_base_path, uint64_t vtcm_size,
                           OrmandNNGraph** out_aux_handle) {
  return prepare_aux_graphs(env, handle, aux_apirec_base_path, vtcm_size, out_aux_handle, interface_aux_calls());
}

int gpe_serialize_aux_to_mem(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle, void* buffer,
                             uint64_t buffer_size, uint64_t* out_size) {
  return serialize_aux_to_mem(env, handle, aux_handle, buffer, buffer_size, out_size, interface_aux_calls());
}

int gpe_aux_graph_deserialize(uint64_t env, const void* aux_buffer, uint64_t aux_buffer_size,
                              OrmandNNGraph** out_handle) {
  return aux_graph_deserialize(env, aux_buffer, aux_buffer_size, out_handle, interface_aux_calls());
}

// After a successful run the handle is spent, unless it was a plain graph called without output;
// it must not go to gpe_delete_aux_graphs as well.
int gpe_aux_graph_execute(uint64_t env, OrmandNNGraph* handle, const void* input, uint64_t input_size, void* output,
                          uint64_t output_size, std::vector<uint64_t> const* constpool_sizes) {
  return aux_graph_execute(env, handle, input, input_size, output, output_size, constpool_sizes, interface_aux_calls());
}

int gpe_delete_aux_graphs(uint64_t env, OrmandNNGraph* handle, OrmandNNGraph* aux_handle) {
  return delete_aux_graphs(env, handle, aux_handle, interface_aux_calls());
}
