// The weight update of a prepared program: a second program whose nodes get
// subgraphs replayed from the source nodes' apirec files, with selected
// patches and the source's replacement plans.
#include "engine/gpe/gpe_update.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/gpe/gpe_config.h"
#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

namespace {

constexpr uint32_t kGraphMagic = 0x7309f72bu;
constexpr uint32_t kBarrelMagic = 0x3790fa5cu;
constexpr uint32_t kContentTag = 0x6354;

// k counts 32-bit words, so k = 2 reads bytes 8 to 11. memcpy is used because the blob need not be
// aligned. There is no bounds check here: the caller must keep 4 * k + 4 within the blob.
uint32_t word(uint8_t const* b, uint64_t k) {
  uint32_t w;
  std::memcpy(&w, b + 4 * k, 4);
  return w;
}

bool file_exists(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// These adapters fit the interface functions to the UpdateCalls signatures. The unnamed length is
// dropped because the interface call has no parameter for it.
int real_init_apirec(uint64_t env, OrmandNNGraph** out, uint32_t id, const uint8_t* apirec, uint64_t,
                     const optionpair* options, uint32_t n) {
  return ormand_nn_init_apirec(env, out, id, reinterpret_cast<const char*>(apirec), options, n);
}
int real_patched_apirec(uint8_t* apirec, uint64_t length, ApirecPatches const& patches) {
  return ormand_nn_get_patched_apirec(apirec, length, &patches);
}
int real_bin_container_get(uint32_t container, void* buffer, uint64_t, uint64_t* size_out, uint32_t) {
  void* where = buffer;
  uint32_t size = 0;
  const int r = ormand_nn_bin_container_get(0, container, &where, &size);
  // Reports 0 after a failure, so the update sees an empty blob, which get_pickle_offset_and_size
  // rejects.
  if (size_out) *size_out = r == 0 ? size : 0;
  return r;
}

// The file's bytes; false (logged) when it cannot be read whole.
bool read_apirec(std::string const& path, std::vector<uint8_t>& bytes) {
  if (!file_exists(path)) {
    GPE_LOGE("Apirec file not found: %s", path.c_str());
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    GPE_LOGE("Failed to open apirec file: %s", path.c_str());
    return false;
  }
  if (std::fseek(f, 0, SEEK_END) != 0) {
    GPE_LOGE("Failed to seek to end of apirec file: %s", path.c_str());
    std::fclose(f);
    return false;
  }
  const long length = std::ftell(f);
  if (length < 0) {
    GPE_LOGE("Failed to get size of apirec file: %s", path.c_str());
    std::fclose(f);
    return false;
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    GPE_LOGE("Failed to seek to start of apirec file: %s", path.c_str());
    std::fclose(f);
    return false;
  }
  bytes.assign(static_cast<size_t>(length), 0);
  // An empty file skips fread, as data() may then be null, and counts as read whole.
  const size_t got = length ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
  std::fclose(f);
  if (got < bytes.size()) {
    GPE_LOGE("Failed to read apirec file: %s (expected %llu bytes, got %zu)", path.c_str(),
             static_cast<unsigned long long>(length), got);
    return false;
  }
  return true;
}

// Owns the option texts and the pointer records made from them. Call seal once, after the last
// add: growing texts may move the strings and leave the records dangling. The list must also
// outlive the call that receives the records.
struct OptionList {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<optionpair> records;
  void add(std::string name, std::string value) { texts.emplace_back(std::move(name), std::move(value)); }
  void seal() {
    for (auto const& [n, v] : texts)
      records.push_back({n.c_str(), static_cast<uint32_t>(n.size()), v.c_str(), static_cast<uint32_t>(v.size())});
  }
};

}  // namespace

UpdateCalls const& interface_update_calls() {
  // Filled by position, so the order must match the fields of UpdateCalls.
  static const UpdateCalls calls{&real_init_apirec,
                                 &real_patched_apirec,
                                 &ormand_nn_set_option,
                                 &real_bin_container_get,
                                 &ormand_nn_load_replacement_plan,
                                 &ormand_nn_delete};
  return calls;
}

// Checks the first word, walks the records for the content record and takes the plan's place from
// it. For one of the two accepted magics the whole blob is the plan; for the other, the record
// gives offset and length.
int get_pickle_offset_and_size(uint8_t const* blob, uint64_t size, int i, uint64_t& offset, uint64_t& length) {
  // Twelve bytes cover the two leading words and the first record header. Anything shorter, or
  // null, gets magic 0, which matches neither constant.
  const uint32_t magic = blob && size >= 12 ? word(blob, 0) : 0;
  if (magic != kGraphMagic && magic != kBarrelMagic) {
    GPE_LOGE("Error getting blob location for subgraph %d", i);
    return 1;
  }
  // Taking the smaller of the declared end and the blob's whole words keeps the reads in the walk
  // below inside the blob.
  const uint64_t area_end = std::min<uint64_t>(size / 4, word(blob, 1) & 0xFFFFu);
  uint64_t content = 0, content_words = 0;
  for (uint64_t k = 2; k < area_end;) {
    const uint32_t header = word(blob, k);
    const uint64_t len = header & 0xFFFFu;
    // The low 16 bits of a header give the record's length in words, header included: a record at
    // word 2 with length 3 puts the next at word 5. A length of 0 would loop forever, and one past
    // the area's end would reach beyond the checked range.
    if (len == 0 || k + len > area_end) break;
    if ((header >> 16) == kContentTag) {
      content = k;
      content_words = len;
      break;
    }
    k += len;
  }
  // Records start at word 2, so content 0 can mean "not found". More than four words are required
  // because word content + 4 is read next.
  if (content == 0 || content_words <= 4 || (word(blob, content + 4) & 0x0FFFFFFFu) == 0) {
    GPE_LOGE("Error getting blob location for subgraph %d", i);
    return 1;
  }
  if (magic == kGraphMagic) {
    offset = 0;
    length = size;
    return 0;
  }
  bool bad = false;
  const uint32_t c = word(blob, content + 3);
  if (c == 0) {
    if (size < 32) {
      GPE_LOGE("Unable to get content record from barrel.");
      return 2;
    }
  } else {
    bad = c > 0xFFFFFFu || content_words < 5;
  }
  // Both fields count 16-byte units: 10 and 4 give offset 160 and length 64. The 64-bit factor
  // prevents overflow. In a blob of 200 bytes that plan is refused, as 64 exceeds the remaining
  // 40; offset is compared with size first so that the subtraction cannot wrap.
  offset = 16ull * word(blob, content + 2);
  length = 16ull * word(blob, content + 4);
  // The plan must lie inside the blob.
  if (bad || offset == 0 || offset > size || length > size - offset) {
    GPE_LOGE("get_pickle_offset_and_size failed for subgraph %d, error: %d", i, 2);
    return 2;
  }
  return 0;
}

// Builds a second program node by node and leaves the source as it was. Returns 1 when the handle
// is no program and -1 for the other failures; out_program is written on success alone.
int load_apirec_and_update(OrmandNNGraph** out_program, OrmandNNGraph* program, ApirecPatches const* patches,
                           uint64_t env, bool const_tracking, bool quant_locked, UpdateCalls const& calls) {
  GPEProgram* src = program_of(program);
  if (!src) return 1;
  if (!src->cfg_root()) {
    GPE_LOGE("No CFG root found");
    return -1;
  }
  const std::string tmpl = src->apirec_template;
  if (tmpl.empty()) {
    GPE_LOGE("No apirec filename template stored in program");
    return -1;
  }
  const std::vector<uint32_t> ser_handles = src->ser_handles;
  GpeRegistry& registry = GpeRegistry::instance();
  // Id 0 asks the registry for the smallest free id, so the new program does not collide with the
  // source.
  GPEProgram* dst = registry.create_program(0);
  if (!dst) return -1;
  std::vector<OrmandNNGraph*> created;
  std::vector<std::unique_ptr<CFG::Node>> nodes;
  int i = 0;
  // Undoes the work so far. delete_program leaves subgraphs alone, so the finished graphs are
  // deleted here first. A graph not yet in created must be deleted by the failing step itself, as
  // the plan steps below do.
  auto fail = [&] {
    for (OrmandNNGraph* g : created) calls.delete_graph(env, g);
    registry.delete_program(dst->id);
    return -1;
  };
  for (CFG::Node* n : chain_of(*src)) {
    // Must match the name remove_apirec_file builds: template "x" and node 3 give "x_subgraph_3".
    // gpe_delete on the source removes these files, so the update has to come before it.
    const std::string path = tmpl + "_subgraph_" + std::to_string(n->id);
    std::vector<uint8_t> apirec;
    if (!read_apirec(path, apirec)) return fail();
    auto cfg = src->const_tracking_configs.find(n->id);
    const std::string config = cfg == src->const_tracking_configs.end() ? std::string() : cfg->second;
    if (const_tracking && patches && !patches->empty() && !config.empty()) {
      std::set<uint32_t> keys;
      // Keys are cut to their low 32 bits to match the patch map: 0x100000005 selects patch 5.
      // Each node thus gets just the patches its own config names.
      for (uint64_t v : parse_const_tracking_config(config)) keys.insert(static_cast<uint32_t>(v));
      ApirecPatches selected;
      for (auto const& [key, record] : *patches)
        if (keys.count(key)) selected.emplace(key, record);
      // Patches the copy in memory; the file keeps its original bytes for later updates.
      if (!selected.empty()) calls.get_patched_apirec(apirec.data(), apirec.size(), selected);
    }
    OptionList options;
    if (!config.empty()) {
      options.add("const_tracking_config", config);
      options.add("const_tracking_enable", "1");
      // The flag is inverted: a locked quant gives "0".
      options.add("quant_is_updateable", quant_locked ? "0" : "1");
      options.add("disable_const_reduce", "1");
    }
    options.seal();
    OrmandNNGraph* graph = nullptr;
    // A node without a config passes a null list with count 0.
    if (calls.init_apirec(env, &graph, 0, apirec.data(), apirec.size(),
                          options.records.empty() ? nullptr : options.records.data(),
                          static_cast<uint32_t>(options.records.size())) != 0) {
      GPE_LOGE("Failed to init apirec for subgraph %d", i);
      return fail();
    }
    // Options are text, so the source subgraph's address travels as a decimal number.
    if (const_tracking && n->subgraph)
      calls.set_option(env, graph, "base_graph_handle_for_default_patch_prepare",
                       std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(n->subgraph))).c_str());
    // Handle i belongs to the i-th node of the chain, which is why i advances for every node, with
    // or without a plan. If the source was not serialized to memory, ser_handles is empty and no
    // plan is loaded.
    if (static_cast<size_t>(i) < ser_handles.size() && !config.empty()) {
      uint64_t size = 0;
      calls.bin_container_get(ser_handles[static_cast<size_t>(i)], nullptr, 0, &size, 0);
      std::vector<uint8_t> serialized(static_cast<size_t>(size), 0);
      calls.bin_container_get(ser_handles[static_cast<size_t>(i)], serialized.data(), size, &size, 0);
      // The second call overwrites size, so it is capped to what was allocated after the first.
      size = std::min<uint64_t>(size, serialized.size());
      uint64_t offset = 0, length = 0;
      if (get_pickle_offset_and_size(serialized.data(), size, i, offset, length) != 0) {
        calls.delete_graph(env, graph);
        return fail();
      }
      if (calls.load_replacement_plan(graph, serialized.data() + offset, length) != 0) {
        GPE_LOGE("Unable to load replacement plan for subgraph %d", i);
        calls.delete_graph(env, graph);
        return fail();
      }
      dst->const_tracking_configs[n->id] = config;
    }
    // The new node keeps the source's id, under which configs and apirec files are looked up. Its
    // successor does not exist yet, so it starts unlinked and is linked when the next one is made;
    // the last gets null after the loop.
    auto node = std::make_unique<CFG::BasicNode>(n->id, kUnlinkedNextId);
    node->subgraph = graph;
    if (!nodes.empty()) nodes.back()->set_next(node.get());
    nodes.push_back(std::move(node));
    created.push_back(graph);
    ++i;
  }
  if (!nodes.empty()) nodes.back()->set_next(nullptr);
  // Handed over once everything has succeeded. The move transfers the owning pointers, not the
  // nodes, so the links set above still hold.
  dst->nodes = std::move(nodes);
  dst->ser_table_a = src->ser_table_a;
  dst->ser_table_b = src->ser_table_b;
  if (out_program) *out_program = handle_of(dst);
  return 0;
}

}  // namespace trisk::gpe

// Binds the update to the real graph interface; results and return codes pass through unchanged.
int gpe_load_apirec_and_update(OrmandNNGraph** out_program, OrmandNNGraph* program,
                               trisk::gpe::ApirecPatches const* patches, uint64_t env, bool const_tracking,
                               bool quant_locked) {
  return trisk::gpe::load_apirec_and_update(out_program, program, patches, env, const_tracking, quant_locked,
                                            trisk::gpe::interface_update_calls());
}
