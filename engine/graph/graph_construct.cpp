// Reading a serialized graph into a Graph. The top level, in stream order:
//   header; first aux-data block (up to 0xFA0000FA); allocator section;
//   optional second aux-data block (0xFA0000FE, records, 0xFA0000FA);
//   input tensors (a count, then records); output tensors (likewise);
//   checkpoint section; run lists; one word for the pointer fix-up;
//   trailer (0xBEEFF00D, or aux-data records up to it).
// Every failure sets the graph's state and returns at once; what was read
// stays until the graph is destroyed.
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/op_storage.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/graph/runlists/deser_concurrent.h"
#include "engine/os/ormand_env.h"
#include "engine/os/pickle_header.h"
#include "engine/os/vtcm_acquire.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/retained.h"
#include "os_api.h"
#include "platform/timer.h"

namespace {

constexpr const char* kLogFile = "graph_construct.cc";

constexpr uint32_t kAuxEnd = 0xFA0000FA;
constexpr uint32_t kSecondAux = 0xFA0000FE;
constexpr uint32_t kTrailer = 0xBEEFF00D;
constexpr uint32_t kMaxCrateEstimate = 0x0FFFFFFF;
// What a crate can need is bounded by the stream whose records it holds: the
// densest record, a block-list run word, places 255 block-table entries
// (1,020 bytes) for its 4 bytes, and op and tensor records place less per
// byte; the fixed part (alignment, chunk ends, the I/O tensors' slack) is
// far below 1 MiB.
constexpr uint64_t kCrateBytesPerStreamByte = 256;
constexpr uint64_t kCrateFixedBytes = uint64_t{1} << 20;
constexpr uint32_t kInlineCompileOps = 4096;
constexpr size_t kCheckAhead = 8;  // ops the storage check fetches ahead

uint64_t cycles() { return fenro_pcycles_read(); }

bool abort_requested(unsigned long id) { return trisk::graph_registry_init_abort_requested(static_cast<unsigned>(id)); }

// The crate flag is set only while the I/O tensor records are read; the
// reader places them in the graph crate meanwhile.
struct CrateFlag {
  CrateFlag(Graph& graph, trisk::Deserz& reader) : g(graph), d(reader) { set(1); }
  ~CrateFlag() { set(0); }
  void set(uint8_t f) {
    g.crate_flag = f;
    d.dcrate.crate = &g.current_crate();
  }
  Graph& g;
  trisk::Deserz& d;
};

// The first position from `at` on whose object is of another class than cls
// (null entries go by). Its own small loop: its position stays in a register.
[[gnu::noinline]] size_t end_of_class_run(trisk::Executable* const* ops, size_t at, size_t n, uintptr_t cls) {
  for (; at < n; ++at) {
    trisk::Executable const* const e = ops[at];
    if (e == nullptr) continue;
    uintptr_t w;
    std::memcpy(&w, static_cast<void const*>(e), sizeof w);
    if (w != cls) break;
  }
  return at;
}

// Whether every tensor an op of the run lists reads or writes has storage
// (op_storage.h). The list compile checked the ops it compiled in order from
// each list's start and kept the first gap; it is reported here, after the
// compile's own refusals, and the ops it did not reach are checked now.
// One check here protects every op.
bool op_tensors_have_storage(Graph const& g) {
  if (!g.run_lists) return true;
  trisk::OperandStorage storage(g);
  // A cast's outcome depends on the class alone: cast once per class (a
  // graph has few), not twice per op — the casts dominated large loads.
  std::unordered_map<uintptr_t, trisk::OperandStorage::ClassCheck> checked_class;  // class word -> its check
  // Runs of one class are the rule: the previous class's answer is kept at hand.
  uintptr_t last_cls = 0;
  trisk::OperandStorage::ClassCheck last{};
  auto class_check = [&](trisk::Executable const* e) -> trisk::OperandStorage::ClassCheck const& {
    // The class word read here, as Executable::vtable reads it (a call per op fewer).
    uintptr_t cls;
    std::memcpy(&cls, static_cast<void const*>(e), sizeof cls);
    if (cls == last_cls) return last;
    auto it = checked_class.find(cls);
    if (it == checked_class.end()) it = checked_class.emplace(cls, trisk::OperandStorage::class_check(e)).first;
    last_cls = cls;
    last = it->second;
    return last;
  };
  auto report = [&](size_t at, size_t l, Op const* op, unsigned k) {
    // The counts as the op gives them: the slot's side and index.
    const unsigned n_in = op->num_inputs_outputs().first;
    const bool is_input = k < n_in;
    GLOG_ERROR("op %zu of run list %zu: its %s %u has no storage", at, l, is_input ? "input" : "output",
               is_input ? k : k - n_in);
  };
  for (size_t l = 0; l < std::size(g.run_lists->lists); ++l) {
    // The lists do not change here: their base and size are read once, not
    // after each call an op's operands take.
    std::vector<trisk::Executable*> const& list_ops = g.run_lists->lists[l].ops;
    trisk::Executable* const* const ops = list_ops.data();
    const size_t n_ops = list_ops.size();
    GraphData::RunLists::StorageScan const& scan = g.run_lists->storage_scans[l];
    size_t at = 0;
    if (scan.covered <= n_ops) {
      if (scan.gap_at < scan.covered) {
        report(scan.gap_at, l, static_cast<Op const*>(ops[scan.gap_at]), scan.gap_slot);
        return false;
      }
      at = scan.covered;
    }
    for (; at < n_ops; ++at) {
      trisk::Executable const* const e = ops[at];
      if (e == nullptr) continue;
      trisk::OperandStorage::ClassCheck const& c = class_check(e);
      if (c.nothing()) {
        // The objects after it of the same class have nothing to check either.
        at = end_of_class_run(ops, at + 1, n_ops, last_cls) - 1;
        continue;
      }
      // The objects a few entries on are fetched meanwhile: the walk comes
      // after the whole load, when they have left the cache.
      if (at + kCheckAhead < n_ops) __builtin_prefetch(ops[at + kCheckAhead]);
      const int k = storage.first_gap(e, c);
      if (k < 0) continue;
      report(at, l, static_cast<Op const*>(e), static_cast<unsigned>(k));
      return false;
    }
  }
  return true;
}

// The load's init worker: kept idle for the next load where it may be.
struct ReporterDelete {
  void operator()(trisk::OSInitWorkerThread* w) const { trisk::finish_init_worker(w); }
};

// The idle init worker's thread ends with the last environment, as the kept
// load buffers go.
class KeptWorkerRelease final : public trisk::RetainedBase {
 public:
  void release() noexcept override { trisk::release_kept_init_worker(); }
};

trisk::OSInitWorkerThread* take_init_worker() {
  // Leaked on purpose, as the buffer pools are.
  static auto* const release = new KeptWorkerRelease;
  (void)release;
  return trisk::take_init_worker_thread();
}

}  // namespace

Graph::Graph(OrmandNNEnv& env, unsigned long id, MultiVxuInfo const& mvi, trisk::Deserializer& reader,
             trisk::McEntryList const& entries, optionpair const* opts, unsigned n_options,
             trisk::far_vm_ptr_tmpl_t const& weights, unsigned weights_len,
             ormand_nn_wide_iovec_t const& weights_buffer, bool weights_in_blob,
             ormand_nn_wide_iovec_t const& vtcm_backup, std::vector<ormand_nn_wide_iovec_t const*>* named_weight_buffers,
             ormand_nn_wide_iovec_t const& placeholder_buffer, ormand_nn_wide_iovec_t const& mc_tensor_buffer,
             ormand_nn_placeholder_init_entry_t const* placeholders, unsigned n_placeholders, Graph* parent)
    : Graph(env, id, kDeserializing, opts, n_options) {
  reader.set_graph(*this);
  // Creation options the environment refused (state 5): nothing is read.
  if (state != GRAPH_STATE_CONSTRUCTED) return;
  if (named_weight_buffers != nullptr) reader.store_named_weight_bufs(*named_weight_buffers);
  for (unsigned i = 0; i < n_placeholders && placeholders != nullptr; ++i) {
    ormand_nn_placeholder_init_entry_t const& p = placeholders[i];
    GLOG_VERBOSE("setting persistent_ops_init_data[0x%llx] = { 0x%llx, %llu", static_cast<unsigned long long>(p.key),
                 static_cast<unsigned long long>(p.address), static_cast<unsigned long long>(p.size));
    persistent_op_init.set(p.key, {p.address, p.size});
  }
  try {
    create_optimized_graph(env, reader, mvi, entries, weights, weights_len, weights_buffer, weights_in_blob, vtcm_backup,
                           placeholder_buffer, mc_tensor_buffer, parent);
  } catch (std::bad_alloc const&) {
    reader.set_error_text("Allocation failed");
    state = GRAPH_STATE_NO_MEMORY;
  } catch (std::exception const& e) {
    GLOG_ERROR("Exception during Deserialize Graph with %s", e.what());
    reader.set_error_text("exception");
    state = GRAPH_STATE_EXCEPTION;
  }
  object_table.assign(reader.object_table.begin(), reader.object_table.end());
  reader.object_table.clear();
  reader.forget_shared_objects();
  trevo_setup();
  if (options.enable_komprad != 0) {
    komprad_loaded_ = true;  // a failed load is counted too
    if (komprad::KompraDWrapper::load() != 0 || komprad_setup_hardware() != 0) {
      GLOG_ERROR("Failed to Acquire Kompra-D Compression Hardware");
      state = GRAPH_STATE_NO_KOMPRAD;
    }
  }
}

// A pool larger than its tensors reach is memory no op uses (a corrupt size
// word can ask for most of the heap): the load is refused.
static bool pools_fit_their_tensors(Graph& g, trisk::Deserializer& reader) {
  char why[128];
  if (g.allocator == nullptr || g.allocator->pools_fit_tensors(why, sizeof why)) return true;
  GLOG_ERROR("deserialize failed: %s", why);
  reader.set_error_text("pool larger than its tensors");
  g.state = GRAPH_STATE_BAD_PICKLE;
  return false;
}

void Graph::create_optimized_graph(OrmandNNEnv& env, trisk::Deserializer& reader, MultiVxuInfo const& mvi,
                                   trisk::McEntryList const& entries, trisk::far_vm_ptr_tmpl_t weights,
                                   unsigned weights_len, ormand_nn_wide_iovec_t const& weights_buffer,
                                   bool weights_in_blob, ormand_nn_wide_iovec_t const& vtcm_backup,
                                   ormand_nn_wide_iovec_t const& placeholder_buffer,
                                   ormand_nn_wide_iovec_t const& mc_tensor_buffer, Graph* parent) {
  const uint64_t t0 = cycles();
  if (abort_requested(graph_id)) {
    set_init_aborted_state();
    return;
  }

  // Header.
  const uint32_t hw_vtcm = nn_os_vtcm_get_hardware_size();
  PickleHeader hdr;
  const int hr = read_pickle_header(reader, hdr);
  if (hr != 0) {
    GLOG_ERROR("bad header, code = %d", hr);
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }
  if (hdr.content_type != 1) {
    GLOG_ERROR("Expected content type %d, got %d", 1, static_cast<int>(hdr.content_type));
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }
  reader.const_extent_table_posn = hdr.const_extent_pos;
  if (weights_in_blob) {
    // The weights are the serialized graph's own tail.
    const uint64_t start = 4 * uint64_t{hdr.const_extent_pos};
    const uint64_t size = static_cast<uint64_t>(reader.buffer_end() - reader.buffer_start());
    if (start > size) {
      GLOG_ERROR("weights at word %u lie beyond the serialized graph (%llu bytes)", hdr.const_extent_pos,
                 static_cast<unsigned long long>(size));
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    weights.address = reinterpret_cast<uintptr_t>(reader.buffer_start()) + start;
    weights_len = static_cast<unsigned>(size - start);
  }
  const uint64_t needed = uint64_t{hdr.vtcm_size_256} * 256;
  if (hw_vtcm < needed) {
    GLOG_ERROR("Deserialize VTCM check failed. Hardware size %zd, pickle needs %zd",
               static_cast<std::make_signed_t<size_t>>(hw_vtcm), static_cast<std::make_signed_t<size_t>>(needed));
    state = GRAPH_STATE_VTCM_TOO_SMALL;
    return;
  }
  vtcm_size_needed = static_cast<uint32_t>(needed);
  if (!setup_vtcm(env, vtcm_size_needed, mvi, entries, vtcm_backup, parent)) {
    state = GRAPH_STATE_EXCEPTION;
    return;
  }
  const size_t vlen = std::strlen(hdr.version);
  if (vlen != std::strlen(kSoftwareVersion) || std::memcmp(hdr.version, kSoftwareVersion, vlen) != 0)
    GLOG_WARN("Pickle and software version mismatch %s vs %s", hdr.version, kSoftwareVersion);

  // First aux-data block, allocator section.
  uint32_t w = reader.deserialize_uint32();
  if (w != kAuxEnd && handle_auxdata_deser(reader, w, kAuxEnd) != 0) {
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }
  allocator->set_tcm_pool(vtcm_wrapper.vtcm.vtcm_ptr, vtcm_wrapper.vtcm.size);
  allocator->set_largest_memory_alloc_size(options.largest_memory_alloc_size);
  allocator->deserialize(env, reader, weights.address, weights_len, weights_buffer, placeholder_buffer,
                         mc_tensor_buffer);
  if (abort_requested(graph_id)) {
    set_init_aborted_state();
    return;
  }
  far_address_table.dump();
  reader.allocator = runtime_allocator();

  // Second aux-data block.
  w = reader.deserialize_uint32();
  if (w == kSecondAux) {
    const uint32_t first = reader.deserialize_uint32();
    if (handle_auxdata_deser(reader, first, kAuxEnd) != 0) {
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    w = reader.deserialize_uint32();
  }

  // The crate: raw mode with a size known in advance, the segments' share
  // with its extra space.
  const uint32_t predicted = reader.crate_size_according_to_segments();
  uint64_t crate_bytes = predicted;
  if (!options.concurrent_deserialize_patch.empty()) {
    uint64_t extra = 0;
    if (trisk::decode_concurrent_deserialize_patch(options.concurrent_deserialize_patch, reader, extra,
                                                   crate_bytes) != 0) {
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    crate_bytes += extra;
  } else if (options.concurrent_deserialize_extra_size_kb != 0 && reader.seg_count != 0) {
    unsigned extra = 0;
    if (trisk::distribute_extra_crate_size(options.concurrent_deserialize_extra_size_kb, reader, extra) != 0) {
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    crate_bytes += extra;
  }
  // A size from the stream (the segment table's, or the header's estimate)
  // beyond what the stream's records can place is treated as the header's
  // overflowing estimate: the crate is not asked for it and has no raw mode
  // (segment readers then have no areas: "could not allocate ... within
  // crate"). Extra space from the options keeps its own limits.
  const uint64_t placeable =
      static_cast<uint64_t>(reader.buffer_end() - reader.buffer_start()) * kCrateBytesPerStreamByte + kCrateFixedBytes;
  bool crate_known = true;
  if (crate_bytes == 0) {
    if (hdr.crate_size_16 > kMaxCrateEstimate || uint64_t{hdr.crate_size_16} * 16 > placeable) {
      GLOG_WARN("overflow in crate_size %u", hdr.crate_size_16);
      crate_known = false;
    } else {
      crate_bytes = uint64_t{hdr.crate_size_16} * 16;
    }
  } else if (predicted > placeable) {
    GLOG_WARN("overflow in crate_size %u", predicted);
    crate_known = false;
  }
  if (crate_known && crate_bytes != 0) {
    if (crate_bytes > 0xFFFFFFFFu) throw std::bad_alloc();
    current_crate().enable_raw_mode(static_cast<unsigned>(crate_bytes));
  }
  const bool raw = current_crate().raw_mode();

  // Input and output tensors, into the graph crate.
  {
    CrateFlag in_graph_crate(*this, reader);
    for (uint32_t i = 0; i < w; ++i) inputs.push_back(trisk::deserialize_tensor(reader));
    const uint32_t m = reader.deserialize_uint32();
    for (uint32_t i = 0; i < m; ++i) outputs.push_back(trisk::deserialize_tensor(reader));
  }
  if (options.extended_udma_io &&
      !far_address_table.create_io_tensor_table(inputs.size() + outputs.size() + persistent_state_word3)) {
    GLOG_ERROR("failed to create translation table for I/O tensors!");
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }
  if (!init_persistent_state_pool()) {
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }

  // What the I/O tensors took beyond where segment 0's area was to begin
  // comes out of the segments' extra space.
  if (reader.seg_count != 0 && !reader.seg_extra_bytes.empty() && trisk::reclaim_crate_overflow(reader) != 0) {
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }

  // Checkpoints and run lists: segment by segment when the graph has a
  // segment table and no debugging wraps the ops, else in stream order.
  checkpoint_table.deserialize(reader, 4 * all_units_ops + 1);
  const unsigned runlist_base = reader.offset();
  // A pool that has only its address range yet must be checked against its
  // tensors before any compile may touch its memory: such a graph is read
  // whole first and compiled after.
  const bool reserved = allocator != nullptr && allocator->has_reserved_pools();
  const bool segmented = reader.seg_count != 0 && options.concurrent_deserialize_enable != 0 && !debugging() &&
                         !reserved && trisk::segments_fit_stream(reader, runlist_base);
  uint64_t t1 = 0, t2 = 0;
  if (segmented) {
    t1 = cycles();
    if (trisk::read_runlist_segments(env, reader, runlist_base) != 0) return;
    release_load_records();
    // The compile jobs filled the exec lists: only their ends are added.
    const int finished = compile_finish(env, *run_lists);
    t2 = cycles();
    trisk::fixup_tensor_pointers(reader.tensor_list, reader);
    w = reader.deserialize_uint32();
    if (w != kTrailer && handle_auxdata_deser(reader, w, kTrailer) != 0) {
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    if (finished != 0 || check_checkpoint_accounting(false) != 0) {
      reader.set_error_text("checkpoint accounting");
      GLOG_ERROR("deserialize failed: %s", reader.error_text);
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
  } else {
    RunlistCounts counts;
    if (setup_runlists(env, reader, counts) == 0) return;
    t1 = cycles();
    std::unique_ptr<trisk::OSInitWorkerThread, ReporterDelete> reporter;
    // A small graph's compiles run on this thread: faster than an init worker starts.
    if (!debugging() && !reserved)
      reporter.reset(counts.total > kInlineCompileOps ? take_init_worker() : trisk::create_inline_init_worker());
    if (reporter)
      compile_init(env, counts.main_count, counts.main_capacity, counts.vec_count, counts.mtx_count, counts.elt_count);
    compile_failed = false;
    RunlistProgress progress;
    progress.reporter = reporter.get();
    progress.init_abort_requested = &abort_requested;
    deserialize_runlist(raw ? deser_runlist_mode::attributed : deser_runlist_mode::plain, reader, progress,
                        counts.total, counts.skip());
    if (reporter) reporter->sync();
    release_load_records();

    t2 = cycles();
    if (reader.error_text != nullptr) {
      GLOG_ERROR("deserialize failed: %s", reader.error_text);
      if (state != GRAPH_STATE_INIT_ABORTED) state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    if (compile_failed) {
      reader.set_error_text("compile failed");
      GLOG_ERROR("deserialize failed: %s", reader.error_text);
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }

    // Fix-up word, trailer, compilation.
    GLOG_DEBUG("Deserialization successful, fixing up pointers...");
    trisk::fixup_tensor_pointers(reader.tensor_list, reader);
    w = reader.deserialize_uint32();
    if (w != kTrailer && handle_auxdata_deser(reader, w, kTrailer) != 0) {
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
    if (reserved) {
      if (!pools_fit_their_tensors(*this, reader)) return;
      if (!allocator->commit_reserved_pools()) throw std::bad_alloc();
    }
    const int compiled = reporter ? compile_finish(env, *run_lists) : compile(env, *run_lists);
    reporter.reset();
    // A run of a graph whose checkpoint counters its entries cannot bring to
    // zero would wait for ever: such a graph is not loaded.
    if (compiled != 0 || check_checkpoint_accounting(false) != 0) {
      reader.set_error_text("checkpoint accounting");
      GLOG_ERROR("deserialize failed: %s", reader.error_text);
      state = GRAPH_STATE_BAD_PICKLE;
      return;
    }
  }

  if (!op_tensors_have_storage(*this)) {
    reader.set_error_text("tensor without storage");
    state = GRAPH_STATE_BAD_PICKLE;
    return;
  }
  // A pool larger than its tensors reach is memory no op uses (a corrupt size
  // word can ask for most of the heap).
  if (!pools_fit_their_tensors(*this, reader)) return;

  // Finish.
  io_dma_bypass[0] = (options.io_dma_bypass & 1) != 0;
  io_dma_bypass[1] = (options.io_dma_bypass & 2) != 0 && (modes_word & 4) != 0;
  os_cleang();
  loaded = 1;
  state = options.deferred_compiles ? GRAPH_STATE_COMPILE_DEFERRED : GRAPH_STATE_PREPARED;
  GLOG_DEBUG("resetting vtcm_request_timeout to default %u us", kDefaultVtcmTimeoutUs);
  vtcm_wrapper.vtcm.timeout_us = kDefaultVtcmTimeoutUs;
  const uint64_t t3 = cycles();
  load_cycles = t3 - t0;
  unsigned ops = 0;
  for (auto const& l : run_lists->lists) ops += static_cast<unsigned>(l.ops.size());
  GLOG_INFO("Deserialization: upper=%llu, inner=%llu, lower=%llu, outer=%lu, (%d ops)",
            static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
            static_cast<unsigned long long>(t3 - t2), static_cast<unsigned long>(t3 - t0), static_cast<int>(ops));
}
