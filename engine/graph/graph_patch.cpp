// Graph patches: new quantization parameters for interface objects and new
// contents for replaceable weight pools, applied to a loaded graph without a
// reload, then the recompile of the ops marked for it.
//
// A patch is a barrel: a content record lists sub-blobs 0x10001 to 0x10000 + N
// (the metadata record first) and the barrel's multi-core metadata. Every
// record is checked before any is applied, so a refused patch leaves the graph
// as it was.
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/graph_patch.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/ops/op.h"
#include "engine/os/barrel.h"
#include "engine/os/blob_framing.h"
#include "engine/os/log_stage.h"
#include "engine/os/mc_metadata.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"

namespace {

constexpr const char* kLogFile = "graph_patch.cc";

constexpr uint32_t kPatchMetaMagic = 0x2AFF5A2Bu;
constexpr uint32_t kQuantUpdateTag = 0x7551u;
constexpr uint32_t kReplaceablePoolTag = 0x7043u;
constexpr uint32_t kFirstSubBlob = 0x10001u;
constexpr uint32_t kMinPatchBytes = 32;

// The quantization parameter words follow the code word in every scale-offset record.
static_assert(sizeof(ScaleOffsetInterface<unsigned char>) == sizeof(Interface) + sizeof(QuantParms));
static_assert(sizeof(ScaleOffsetInterface<int>) == sizeof(Interface) + sizeof(QuantParms));

uint32_t load_word(unsigned char const* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

[[noreturn]] void bad_barrel() { throw std::runtime_error("Unable to get content record from barrel."); }

// A sub-blob of the patch found through its content entry.
struct SubBlob {
  enum Kind { missing, outside, found } kind = missing;
  unsigned char const* data = nullptr;
  uint32_t size = 0;  // bytes
  uint32_t word(uint32_t i) const { return load_word(data + 4 * i); }
};

// The content record of a barrel: header at word `pos`, `words` long.
struct ContentRecord {
  unsigned char const* barrel;
  uint32_t len;
  uint32_t pos;
  uint32_t words;

  uint32_t count() const { return load_word(barrel + 4 * (pos + 1)); }

  // The entries the record holds: pairs of words after its three header
  // words, up to a terminating pair of zeros.
  uint32_t entries() const {
    uint32_t k = 0;
    for (uint64_t i = pos + 3; i + 2 <= uint64_t{pos} + words; i += 2, ++k)
      if (load_word(barrel + 4 * i) == 0 && load_word(barrel + 4 * (i + 1)) == 0) break;
    return k;
  }

  // Where sub-blobs first .. first + n - 1 lie, from one pass over the
  // entries: an id's first entry counts, placed after every entry before it.
  // A lookup per id walking the entries made a patch of many entries cost
  // its square under the run lock.
  std::vector<trisk::PatchEntry> index(uint32_t first, uint32_t n) const {
    return trisk::index_patch_content(barrel, len, pos, words, first, n);
  }
};

SubBlob sub_blob(unsigned char const* barrel, std::vector<trisk::PatchEntry> const& index, uint32_t first,
                 uint32_t id) {
  if (id < first || id - first >= index.size()) return {};
  trisk::PatchEntry const& e = index[id - first];
  if (e.kind == trisk::PatchEntry::found) return {SubBlob::found, barrel + e.offset, e.size};
  return {e.kind == trisk::PatchEntry::outside ? SubBlob::outside : SubBlob::missing};
}

ContentRecord content_record(unsigned char const* patch, unsigned len) {
  if (patch == nullptr || len < kMinPatchBytes || load_word(patch) != kBarrelMagic) bad_barrel();
  uint32_t pos = 0, words = 0;
  if (!find_header_record(patch, len, kBarrelContentTableTag, &pos, &words) || words <= 4) bad_barrel();
  return {patch, len, pos, words};
}

// Whether `blob` can hold `words` words.
bool holds_words(SubBlob const& b, uint64_t words) { return uint64_t{b.size} >= 4 * words; }

}  // namespace

namespace trisk {

std::vector<PatchEntry> index_patch_content(unsigned char const* barrel, uint32_t len, uint32_t pos, uint32_t words,
                                            uint32_t first, uint32_t n) {
  std::vector<PatchEntry> index(n);
  const uint64_t base = load_word(barrel + 4 * (pos + 2));
  uint64_t before = 0;
  for (uint64_t i = pos + 3; i + 2 <= uint64_t{pos} + words; i += 2) {
    const uint32_t type = load_word(barrel + 4 * i);
    const uint32_t size16 = load_word(barrel + 4 * (i + 1));
    if (type == 0 && size16 == 0) break;
    const uint64_t k = uint64_t{type} - first;
    if (type >= first && k < n && index[k].kind == PatchEntry::missing) {
      const uint64_t offset = 16 * (base + before);
      const uint64_t size = 16 * uint64_t{size16};
      if (offset + size > len || size > 0xFFFFFFF0u) {
        index[k].kind = PatchEntry::outside;
      } else {
        index[k] = {PatchEntry::found, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
      }
    }
    before += size16;
  }
  return index;
}

std::vector<PatchRange> patch_table_split(unsigned triples) {
  const unsigned threads = 3 * uint64_t{triples} > 191 ? 4 : 1;
  const unsigned base = triples / threads, extra = triples % threads;
  std::vector<PatchRange> ranges;
  unsigned first = 0;
  for (unsigned t = 0; t < threads; ++t) {
    const unsigned n = base + (t < extra ? 1 : 0);
    ranges.push_back({first, n});
    first += n;
  }
  return ranges;
}

}  // namespace trisk

// The quantization interface objects of the graph's tensors, by address, with
// their element type codes. Only these objects take patch triples: other
// entries of the object table (shapes, plain interfaces) are never written.
std::unordered_map<void const*, uint32_t> Graph::quant_interface_objects() const {
  std::unordered_map<void const*, uint32_t> found;
  auto note = [&](Tensor const* t) {
    if (t == nullptr) return;
    const trisk::InterfaceRef r = t->interface();
    if (r.methods == nullptr || r.refobj == nullptr || r.refobj == r.methods) return;
    if ((r.methods->code & DTYPE_FLAG_QUANTIZED) == 0) return;
    found.emplace(r.refobj, (r.refobj->code >> 8) & 0xFFu);
  };
  for (auto const& t : inputs) note(t.get());
  for (auto const& t : outputs) note(t.get());
  if (run_lists) {
    for (GraphData::RunListSet const& list : run_lists->lists) {
      for (trisk::Executable* e : list.ops) {
        auto const* op = dynamic_cast<Op const*>(e);
        if (op == nullptr) continue;
        const auto [n_in, n_out] = op->num_inputs_outputs();
        for (unsigned i = 0; i < n_in; ++i) note(op->get_input_output(i, true));
        for (unsigned i = 0; i < n_out; ++i) note(op->get_input_output(i, false));
      }
    }
  }
  return found;
}

int Graph::validate_graph_checksum(unsigned long checksum) {
  if (!options.validate_graph_patch) {
    GLOG_WARN("Skipping checksum validation. graph checksum: %lx patch checksum: %lx",
              static_cast<unsigned long>(graph_checksum), checksum);
    return 0;
  }
  if (checksum != graph_checksum) {
    GLOG_ERROR("Bad checksum on graph patch. Expected %lx got %lx. Cannot apply to current graph",
               static_cast<unsigned long>(graph_checksum), checksum);
    return 255;
  }
  GLOG_DEBUG("Graph patch checksum check successful");
  return 0;
}

GraphStatus Graph::check_interface_patch_table(trisk::vector_view<unsigned long const> table,
                                               std::unordered_map<void const*, uint32_t> const& objects) const {
  const size_t n = table.size;
  if (n % 3 != 0) {
    GLOG_ERROR("Bad patch_table length! len = %zu", n);
    return 255;
  }
  if (object_table.empty()) {
    GLOG_ERROR("Can't apply interface patches with no objtable!");
    return 255;
  }
  for (size_t k = 0; k < n; k += 3) {
    const uint32_t index = table.data[k] & 0x3FFFFFFu;
    const uint32_t type = table.data[k] >> 26;
    // The index is checked before the element type.
    if (index == 0 || index > object_table.size()) {
      GLOG_ERROR("bad interface index %d in patch table!", static_cast<int>(index));
      return 255;
    }
    if (type != 1 && type != 2 && type != 3 && type != 6 && type != 7) {
      GLOG_ERROR("Bad dtype #%d in interface patch!", static_cast<int>(type));
      return 255;
    }
    void const* obj = object_table[index - 1];
    auto it = obj != nullptr ? objects.find(obj) : objects.end();
    if (it == objects.end() || it->second != type) {
      GLOG_ERROR("bad interface index %d in patch table!", static_cast<int>(index));
      return 255;
    }
  }
  return 0;
}

GraphStatus Graph::apply_interface_patch_table(trisk::vector_view<unsigned long> table) {
  const trisk::vector_view<unsigned long const> words{table.data, table.size};
  if (check_interface_patch_table(words, quant_interface_objects()) != 0) return 255;
  write_interface_patch_table(words);
  return 0;
}

// Writes checked triples; four threads share a table of 64 triples or more.
void Graph::write_interface_patch_table(trisk::vector_view<unsigned long const> table) {
  auto work = [this, table](trisk::PatchRange r) {
    for (unsigned t = r.first; t < r.first + r.count; ++t) {
      unsigned long const* w = table.data + 3 * size_t{t};
      void const* obj = object_table[(w[0] & 0x3FFFFFFu) - 1];
      auto* q = reinterpret_cast<QuantParms*>(static_cast<char*>(const_cast<void*>(obj)) + sizeof(Interface));
      float step;
      std::memcpy(&step, &w[2], 4);
      q->offset = static_cast<int32_t>(w[1]);
      q->scale = step;
      q->scale_recip = 1.0f / step;
    }
  };
  const std::vector<trisk::PatchRange> ranges = trisk::patch_table_split(static_cast<unsigned>(table.size / 3));
  if (ranges.size() == 1) {
    work(ranges[0]);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(ranges.size());
  try {
    for (trisk::PatchRange const& r : ranges) threads.emplace_back(work, r);
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
}

int Graph::apply_graph_patch(OrmandNNEnv&, unsigned char const* patch, unsigned len) {
  const ContentRecord content = content_record(patch, len);
  const uint32_t n = content.count();
  if (n == 0) {
    GLOG_ERROR("Patch file does not have correct header. Exiting.");
    return 255;
  }
  // Each sub-blob the count names is looked for among the record's entries:
  // a count beyond them names sub-blobs the patch cannot hold, and walking
  // them all would keep runs waiting for nothing.
  if (const uint32_t held = content.entries(); n > held) {
    GLOG_ERROR("Patch content record counts %u sub-blobs but holds %u entries", n, held);
    return 255;
  }
  const std::vector<trisk::PatchEntry> index = content.index(kFirstSubBlob, n);
  // The patch writes what execution reads: no run may overlap it.
  auto hold = hold_run();
  {
    void const* meta = nullptr;
    const uint32_t meta_len = mc_metadata_find(patch, len, kMcMetadataBlobId, &meta);
    trisk::McEntryList entries;
    if (meta_len == 0 || trisk::mc_metadata_load(entries, meta, meta_len) != 0) {
      GLOG_ERROR("Failed loading multicore metadata from barrel during deserialization");
      return 255;
    }
    if (trisk::mc_metadata_count_kind3(entries) != 1) {
      GLOG_ERROR("Currently only support single tesk graph patches");
      return 255;
    }
  }

  const SubBlob meta = sub_blob(patch, index, kFirstSubBlob, kFirstSubBlob);
  if (meta.kind != SubBlob::found || !holds_words(meta, 1)) {
    GLOG_ERROR("cannot locate subpickle blob_id = 0x%X", kFirstSubBlob);
    return 255;
  }
  if (meta.word(0) != kPatchMetaMagic) {
    GLOG_ERROR("First record of graph patch should be patch metadata. Exiting");
    return 255;
  }
  {
    int r = 255;
    if (!holds_words(meta, 3)) {
      GLOG_ERROR("Patch metadata record of %u bytes is cut short", static_cast<unsigned>(meta.size));
    } else if (const uint32_t w1 = meta.word(1); (w1 >> 16) != 1 || (w1 & 0xFFFF) != 3) {
      GLOG_ERROR("Unsupported patch version: %lu length: %lu", static_cast<unsigned long>(w1 >> 16),
                 static_cast<unsigned long>(w1 & 0xFFFF));
    } else {
      r = validate_graph_checksum(meta.word(2));
    }
    if (r != 0) {
      GLOG_ERROR("Failed to process patch metadata record. Exiting");
      return 255;
    }
  }

  // Every update record is checked before any is applied.
  struct Update {
    uint32_t tag;
    SubBlob blob;
    std::vector<unsigned long> table;  // quantization updates: the triples' words
  };
  std::vector<Update> updates;
  std::unordered_map<void const*, uint32_t> objects;
  bool objects_known = false;
  fa::RuntimeAllocator* ra = runtime_allocator();
  for (uint64_t id = kFirstSubBlob + 1; id <= uint64_t{0x10000} + n; ++id) {
    const SubBlob b = sub_blob(patch, index, kFirstSubBlob, static_cast<uint32_t>(id));
    if (b.kind == SubBlob::missing) {
      GLOG_WARN("cannot locate subpickle blob_id = 0x%X", static_cast<unsigned>(id));
      continue;
    }
    if (b.kind == SubBlob::outside || !holds_words(b, 1)) {
      GLOG_ERROR("subpickle blob_id = 0x%X lies outside the patch of %u bytes", static_cast<unsigned>(id), len);
      return 255;
    }
    const uint32_t tag = b.word(0);
    if (tag == kQuantUpdateTag) {
      const uint32_t bytes = holds_words(b, 2) ? b.word(1) : 0;
      if (!holds_words(b, 2) || uint64_t{bytes} + 8 > b.size) {
        GLOG_ERROR("Quantization update record of blob_id = 0x%X runs past its %u bytes", static_cast<unsigned>(id),
                   static_cast<unsigned>(b.size));
        GLOG_ERROR("Failed to process quantization update record. Exiting");
        return 255;
      }
      Update u{tag, b, {}};
      if (bytes > 3) {
        u.table.resize(bytes / 4);
        std::memcpy(u.table.data(), b.data + 8, 4 * u.table.size());
        if (!objects_known) {
          objects = quant_interface_objects();
          objects_known = true;
        }
        if (check_interface_patch_table({u.table.data(), u.table.size()}, objects) != 0) {
          GLOG_ERROR("Failed to update quantization parameters for graph %lx", get_id());
          GLOG_ERROR("Failed to process quantization update record. Exiting");
          return 255;
        }
      }
      updates.push_back(std::move(u));
    } else if (tag == kReplaceablePoolTag) {
      fa::PoolDesc pool;
      const bool whole = holds_words(b, 4) && uint64_t{b.word(3)} + 16 <= b.size;
      if (!whole) {
        GLOG_ERROR("Replaceable mempool record of blob_id = 0x%X runs past its %u bytes", static_cast<unsigned>(id),
                   static_cast<unsigned>(b.size));
      }
      if (!whole || ra == nullptr || ra->check_replaceable_mempool(b.word(3), b.word(1), pool) != 0) {
        GLOG_ERROR("Failed to update replaceable mempool for graph %lx", get_id());
        GLOG_ERROR("Failed to process updateable const pool record. Exiting");
        return 255;
      }
      updates.push_back({tag, b, {}});
    } else {
      GLOG_ERROR("Unsupported patch tag id %u", static_cast<unsigned>(tag));
      return 255;
    }
  }

  bool recompile = false;
  for (Update const& u : updates) {
    if (u.tag == kQuantUpdateTag) {
      LogStage stage;
      log_stage_start(stage, "Perform Quant Updates");
      if (!u.table.empty()) write_interface_patch_table({u.table.data(), u.table.size()});
      patch_quant_usecs = static_cast<uint64_t>(log_stage_end(stage).elapsed_us);
      recompile = true;
    } else {
      const trisk::vector_view<char> data{const_cast<char*>(reinterpret_cast<char const*>(u.blob.data + 16)),
                                          u.blob.word(3)};
      if (ra->update_replaceable_mempool(data, u.blob.word(1)) != 0) {
        GLOG_ERROR("Failed to update replaceable mempool for graph %lx", get_id());
        GLOG_ERROR("Failed to process updateable const pool record. Exiting");
        return 255;
      }
    }
  }
  if (!recompile) return 0;

  LogStage stage;
  log_stage_start(stage, "Recompile Graph");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The marked ops' compile would mark them again: no marking while it runs.
    recompile_flags[0] = recompile_flags[1] = 1;
  }
  compile_failed = false;
  try {
    compile_only_marked_for_recompile();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    recompile_flags[0] = recompile_flags[1] = 0;
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    recompile_flags[0] = recompile_flags[1] = 0;
  }
  patch_recompile_usecs = static_cast<uint64_t>(log_stage_end(stage).elapsed_us);
  if (compile_failed) {
    GLOG_ERROR("Failed to recompile graph %lx after its patch", get_id());
    return 255;
  }
  return 0;
}
