// Reading the run-list section into the graph's four run lists.
//
// The lists are sized once from the section's header (plus slack for preload
// ops, slices and all-units replicas) and never grow while entries are
// appended: the init worker may already compile entries written earlier.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "engine/graph/runlists/spare_lists.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/ormand_env.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"
#include "kernels/sse_forms.h"

namespace {

constexpr const char* kLogFile = "runlist.cc";

constexpr uint32_t kPreloadPoint = 0x80000000u;
constexpr uint32_t kExtendedWords = 0x40000000u;
constexpr uint32_t kMoreWords = 0x80000000u;
constexpr uint32_t kAllUnitsOp = 0x08000000u;  // op flag: the op runs on every unit at once
constexpr uint32_t kNoCheckpoint = 0xFFFFFFFFu;
// No header word: its class index would be 0x0FFFFFFF, which no table reaches.
constexpr uint32_t kNoRun = 0xFFFFFFFFu;
// The checkpoint form bits of a header word.
constexpr uint32_t kFormBits = 0x30000000u;
constexpr char kBadAttributes[] = "bad extended attribute encoding";
constexpr char kPersistentOpPrefix[] = "modified_placeholder";

uint32_t addr32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t used_end(trisk::Crate::chunkhdr const* c) { return addr32(c->data()) + c->used; }
uint32_t round_up_256(uint32_t a) { return (a + 255u) & ~255u; }

// Sets a preload range [s, end): only a range that covers something.
void set_range(trisk::preload_range* r, uint32_t s, uint32_t end) {
  if (r == nullptr || end <= s) return;
  uint32_t lines = (end - s + 511u) >> 9;
  if (lines == 0) return;
  r->start = s;
  r->lines = lines;
}

// The preload range of a whole chunk: its used bytes and 16 more, in 512-byte lines.
trisk::preload_range chunk_range(trisk::Crate::chunkhdr const* c) {
  return {addr32(c->data()), (c->used + 527u) >> 9};
}

struct ListCursor {
  size_t pos = 0;
  size_t end = 0;
};

// What an entry's extended attribute words asked for.
struct EntryAttrs {
  uint32_t slices = 0;
  trisk::SliceDispatchOp* dispatcher = nullptr;
  trisk::PredicatedOp* predicated = nullptr;
  trisk::SwitchedOp* switched = nullptr;
};

// What RunlistReader::read_entry did with its record.
enum class EntryRead { stop, skipped, placed };

// The progress check point after a record: its index a multiple of 8, no
// abort found, and either the run's first or its list more than 100 entries
// beyond the last report (from; the distance before the record).
struct CheckPoint {
  bool live;
  bool checked;
  uint32_t from;
};

// Attributed mode, a class built in runs: up to n records in a row from p,
// each whole before wend (legacy: the bytes of its legacy word, last), of
// header word h (form Form; n of them lie before wend), or for Form 4 of h's
// class and list in any checkpoint form:
// each op info written as read_run_of_form writes it; their objects are built
// after. Stops before a record that is not such, or after one at a progress
// check point (at, 1 then). Returns the records taken, their bytes in
// `bytes`; v: the last one's {id, gate, done}. Kept apart so that its state
// stays in registers.
template <unsigned Form>
[[gnu::noinline]] unsigned take_plain_records(char const* p, char const* wend, unsigned legacy, uint32_t h, unsigned n,
                                              unsigned i, CheckPoint cp, GraphData::OpInfo* infos, __m128i name_flags,
                                              __m128i& v, unsigned& bytes, bool& at) {
  char const* const first = p;
  unsigned j = 0;
  __m128i last = v;
  at = false;
  for (; j < n; ++j) {
    // Of one word, the n records lie in the window (the caller's bound).
    if (Form == 4 && wend - p < 8) break;
    uint32_t w[2];
    std::memcpy(w, p, 8);
    if ((w[0] & (kPreloadPoint | kExtendedWords)) != 0) break;
    if (Form == 4 ? ((w[1] ^ h) & ~kFormBits) != 0 : w[1] != h) break;
    // {id, gate, done}: form 0 has gate and done, 1 neither (gate 0, done
    // none), 2 done only, 3 gate only.
    const unsigned form = Form == 4 ? (w[1] >> 28) & 3u : Form;
    const unsigned len = (form == 0 ? 24u : form == 1 ? 16u : 20u) + legacy;
    if (Form == 4 && static_cast<size_t>(wend - p) < len) break;
    uint32_t gate = 0, done = 0xFFFFFFFFu;
    if (form == 0) {
      std::memcpy(&gate, p + 16, 4);
      std::memcpy(&done, p + 20, 4);
    } else if (form == 2) {
      std::memcpy(&done, p + 16, 4);
    } else if (form == 3) {
      std::memcpy(&gate, p + 16, 4);
    }
    __m128i x = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 8));
    x = sarn::sse::insert_epi32<2>(x, static_cast<int>(gate));
    x = sarn::sse::insert_epi32<3>(x, static_cast<int>(done));
    char* const ob = reinterpret_cast<char*>(infos + j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ob), x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ob + 8), _mm_unpackhi_epi64(x, name_flags));
    last = x;
    p += len;
    if ((i + j) % 8 == 0 && cp.live && (!cp.checked || cp.from + j + 1 > 100)) {
      at = true;
      ++j;
      break;
    }
  }
  v = last;
  bytes = static_cast<unsigned>(p - first);
  return j;
}

class RunlistReader {
 public:
  RunlistReader(Graph& g, trisk::Deserializer& d, deser_runlist_mode mode, RunlistProgress& progress)
      : g_(g), d_(d), whole_(&d), mode_(mode), progress_(progress), rl_(*g.run_lists) {}
  // One segment, read by a worker's cursor.
  RunlistReader(Graph& g, trisk::Deserz& d, RunlistProgress& progress, trisk::runlist_auxdata_seg_desc const* seg)
      : g_(g), d_(d), whole_(nullptr), mode_(deser_runlist_mode::segment), progress_(progress), rl_(*g.run_lists),
        seg_(seg) {}

  void read(unsigned count, unsigned skip);
  // Segment mode: the segment's last preload op and the range it starts.
  trisk::ChunkPreloadOp* last_preload() const { return last_op_; }
  uint32_t last_preload_start() const { return frontier_; }

 private:
  void start();
  void read_entries(unsigned count, unsigned skip);
  EntryRead read_entry(uint32_t a, unsigned i, unsigned skip);
  unsigned read_run(unsigned i, unsigned count, uint32_t h, trisk::op_class_entry* entry, trisk::Executable** ops,
                    GraphData::OpInfo* infos, bool& stop);
  template <unsigned Form>
  [[gnu::noinline]] unsigned read_run_of_form(unsigned i, unsigned count, uint32_t h, trisk::op_class_entry* entry,
                                              trisk::Executable** ops, GraphData::OpInfo* infos, bool& stop);
  void note_class(Op* op, uint64_t id, char const* type_name);
  // The run constructor of the class of construct function c (kept for the last one asked).
  trisk::run_construct_fn run_constructor_for(trisk::crate_construct_fn c) {
    if (c != run_key_) {
      run_key_ = c;
      run_fn_ = trisk::run_constructor_of(c);
    }
    return run_fn_;
  }
  void find_attribute_pool();
  bool read_extended(EntryAttrs& attrs);
  inline void append(unsigned list, trisk::Executable* e, GraphData::OpInfo const& info);
  void add_to_checkpoint(uint32_t index, uint32_t n);
  void place(unsigned list, trisk::Executable* entry, GraphData::OpInfo const& info, EntryAttrs const& attrs,
             uint32_t op_flags);
  trisk::ChunkPreloadOp* new_preload_op();
  void preload_point();
  void auto_preload();
  void close_preloads();
  void attach_alternatives(trisk::SwitchedOp* sw, Op* first);
  bool init_abort_requested() const;
  void abort_read();
  bool report_progress(uint32_t batch);
  void finish_reports();
  void measured_decode();

  Graph& g_;
  trisk::Deserz& d_;
  trisk::Deserializer* whole_;
  deser_runlist_mode mode_;
  RunlistProgress& progress_;
  GraphData::RunLists& rl_;
  trisk::Crate* crate_ = nullptr;
  ListCursor cur_[4];

  // The first DDR pool: predicate bytes and selector words lie in it.
  uint32_t pool_base_ = 0;
  uint32_t pool_size_ = 0;

  // Attributed mode: the frontier up to which preloading is arranged, the
  // previous preload op (first the graph's initial range) and the one before it.
  uint32_t frontier_ = 0;
  trisk::Crate::chunkhdr* frontier_chunk_ = nullptr;
  trisk::preload_range* prev_ = nullptr;
  trisk::preload_range* before_ = nullptr;
  // Plain mode: the preload op waiting for its chunk to be complete.
  unsigned chunks_seen_ = 0;
  trisk::preload_range* pending_ = nullptr;
  trisk::Crate::chunkhdr* pending_chunk_ = nullptr;
  // Segment mode: the descriptors of the segment and the next one, the end of
  // the segment's crate area and its newest preload op.
  trisk::runlist_auxdata_seg_desc const* seg_ = nullptr;
  uint32_t area_end_ = 0;
  trisk::ChunkPreloadOp* last_op_ = nullptr;
  // The class of the previous record and whether its type name marks a persistent op.
  trisk::op_class_entry const* last_entry_ = nullptr;
  bool last_persistent_ = false;
  // The class of the last record found in the owner's table.
  trisk::op_class_memo class_memo_;
  // The construct function a run last looked up the run constructor of, and that.
  trisk::crate_construct_fn run_key_ = nullptr;
  trisk::run_construct_fn run_fn_ = nullptr;
};

void RunlistReader::start() {
  if (mode_ == deser_runlist_mode::segment) {
    for (unsigned l = 0; l < 4; ++l) {
      GraphData::RunListSet& set = rl_[l];
      const uint32_t from = seg_[0].descriptor[trisk::kSegListStart + l];
      const uint32_t to = seg_[1].descriptor[trisk::kSegListStart + l];
      if (set.ops.size() != set.op_infos.size() || from > to || to > set.ops.size())
        throw std::runtime_error("runlist accounting");
      cur_[l] = {from, to};
    }
    find_attribute_pool();
    frontier_ = addr32(d_.dcrate.next);
    area_end_ = addr32(d_.dcrate.end);
    prev_ = nullptr;
    return;
  }
  for (unsigned l = 0; l < 4; ++l) {
    GraphData::RunListSet& set = rl_[l];
    if (set.ops.size() != set.op_infos.size()) throw std::runtime_error("runlist accounting");
    cur_[l] = {0, set.ops.size()};
    SLOG_DEBUG("runlist %d size %zu", static_cast<int>(l), set.ops.size());
  }
  crate_ = d_.dcrate.crate;
  find_attribute_pool();
  g_.initial_preload = {};
  prev_ = &g_.initial_preload;
  before_ = nullptr;
  if (crate_ != nullptr) {
    frontier_chunk_ = crate_->current_chunk();
    if (frontier_chunk_ != nullptr) frontier_ = used_end(frontier_chunk_) & ~255u;
    chunks_seen_ = crate_->chunk_count();
  }
}

void RunlistReader::find_attribute_pool() {
  fa::RuntimeAllocator* a = g_.runtime_allocator();
  if (a == nullptr) return;
  auto const& pools = a->mempools();
  for (size_t i = 0; i < pools.size(); ++i) {
    if (pools[i].memclass != fa::kMemDDR) continue;
    pool_base_ = a->map_block_reference_u32(static_cast<unsigned>(i + 1), 0);
    pool_size_ = pools[i].size;
    return;
  }
}

bool RunlistReader::read_extended(EntryAttrs& attrs) {
  uint32_t e = d_.deserialize_uint32();
  for (;;) {
    uint32_t type = (e >> 24) & 0x7Fu;
    if (type == 1) {
      uint32_t n = e & 0xFFu;
      // A dispatcher has room for 11 slices.
      bool allowed = mode_ == deser_runlist_mode::segment || g_.options.op_self_slice_enable;
      if (!allowed || n < 2 || n > trisk::SliceDispatchOp::kMaxEntries) {
        d_.set_error_text(kBadAttributes);
        return false;
      }
      attrs.slices = n;
      if (attrs.dispatcher == nullptr) attrs.dispatcher = trisk::SliceDispatchOp::make(d_, n);
    } else if (type == 2) {
      uint32_t v = e & 0xFFFFFFu;
      if (pool_size_ == 0 || (v >> 1) >= pool_size_) {
        SLOG_ERROR("predicate at offset %u outside the graph's memory", v >> 1);
        d_.set_error_text(kBadAttributes);
        return false;
      }
      if (attrs.predicated == nullptr) attrs.predicated = trisk::PredicatedOp::make(d_);
      attrs.predicated->predicate.address = reinterpret_cast<uint8_t const*>(uintptr_t{pool_base_ + (v >> 1)});
      attrs.predicated->sense = static_cast<uint8_t>(v & 1u);
    } else if (type == 3) {
      trisk::SwitchedOpConfig cfg;
      unsigned long next = cfg.load(d_, e, reinterpret_cast<void const*>(uintptr_t{pool_base_}));
      if (uint64_t{cfg.selector_index} * 2 + 2 > pool_size_) {
        SLOG_ERROR("switched-op selector %u outside the graph's memory", cfg.selector_index);
        d_.set_error_text(kBadAttributes);
        return false;
      }
      if (attrs.switched != nullptr) throw trisk::deser_error("bad SwitchedOp");
      attrs.switched = trisk::SwitchedOp::make(d_, cfg);
      if (next == 0) return true;
      e = static_cast<uint32_t>(next);
      continue;
    } else {
      d_.set_error_text(kBadAttributes);
      return false;
    }
    if ((e & kMoreWords) == 0) return true;
    e = d_.deserialize_uint32();
  }
}

// The cursor's current-op fields as a record of a run leaves them: v holds
// {id, gate, done}, one store where the id and the checkpoint words lie side by side.
template <class D, class E>
[[gnu::always_inline]] inline void set_current_op(D& d, E const* entry, char const* type_name, __m128i v,
                                                  bool adjacent) {
  d.current_op_entry = entry;
  d.current_op_type_name = type_name;
  if (adjacent) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&d.current_op_id), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&d.current_op_id), v);
    _mm_storeh_pd(reinterpret_cast<double*>(d.current_op_extra), _mm_castsi128_pd(v));
  }
}

[[noreturn, gnu::noinline]] void throw_list_overflow() { throw std::runtime_error("runlist_overflow"); }

// One entry into a list at its cursor. The record is stored field by field: a
// copy of the whole record went through the stack in pieces of other sizes
// than it was read back in (a store-forwarding stall per entry).
[[gnu::always_inline]] inline void store_entry(ListCursor& c, trisk::Executable** ops, GraphData::OpInfo* infos,
                                               trisk::Executable* e, uint64_t op_id, uint32_t gate, uint32_t done,
                                               char const* type_name, uint16_t flags, uint16_t flags2) {
  if (c.pos >= c.end) [[unlikely]]
    throw_list_overflow();
  ops[c.pos] = e;
  GraphData::OpInfo& o = infos[c.pos];
  o.op_id = op_id;
  o.gate = gate;
  o.done = done;
  o.type_name = type_name;
  o.flags = flags;
  o.flags2 = flags2;
  ++c.pos;
}

void RunlistReader::append(unsigned list, trisk::Executable* e, GraphData::OpInfo const& info) {
  GraphData::RunListSet& set = rl_[list];
  store_entry(cur_[list], set.ops.data(), set.op_infos.data(), e, info.op_id, info.gate, info.done, info.type_name,
              info.flags, info.flags2);
}

void RunlistReader::add_to_checkpoint(uint32_t index, uint32_t n) {
  uint32_t& v = g_.checkpoint_table.starting_values.at(index);
  std::atomic_ref<uint32_t>(v).fetch_add(n, std::memory_order_relaxed);
}

void RunlistReader::place(unsigned list, trisk::Executable* entry, GraphData::OpInfo const& info,
                          EntryAttrs const& attrs, uint32_t op_flags) {
  trisk::SliceDispatchOp* sd = attrs.dispatcher;
  if (sd == nullptr) {
    append(list, entry, info);
    return;
  }
  sd->wrapped = static_cast<Op*>(entry);
  if ((op_flags & kAllUnitsOp) == 0) {
    uint32_t n = attrs.slices;
    std::fill(std::begin(sd->slice_counts), std::end(sd->slice_counts), 0u);
    sd->slice_counts[list] = n;
    for (uint32_t k = 0; k < n; ++k) append(list, sd, info);
    if (static_cast<int32_t>(info.done) > 0) add_to_checkpoint(info.done, n - 1);
    return;
  }

  uint32_t tv = g_.thread_counts[1], tm = g_.thread_counts[2], te = g_.thread_counts[3];
  SLOG_INFO("threads vec %d elt %d mtx %d", static_cast<int>(tv), static_cast<int>(te), static_cast<int>(tm));
  if (1 + tv + tm + te > trisk::SliceDispatchOp::kMaxEntries)
    throw trisk::deser_error("all-units op has more slices than a dispatcher holds");
  append(0, sd, info);
  uint32_t j = g_.all_units_seen.fetch_add(1, std::memory_order_relaxed);
  // Each all-units op has its own four extra counters at the table's end;
  // an op beyond the declared count would report to counters of other ops.
  uint32_t k = g_.all_units_ops;
  if (j >= k) throw trisk::deser_error("more all-units ops than the graph declares");
  uint32_t base = g_.checkpoint_table.size() - 4 * k - 1 + 4 * j;
  sd->slice_counts[0] = 1;
  sd->slice_counts[1] = tv;
  sd->slice_counts[2] = tm;
  sd->slice_counts[3] = te;
  struct Replicas {
    unsigned list;
    uint32_t count;
    uint32_t offset;
  };
  for (Replicas r : {Replicas{1, tv, 1}, Replicas{3, te, 3}, Replicas{2, tm, 2}}) {
    if (r.count == 0) continue;
    GraphData::OpInfo ri = info;
    ri.done = base + r.offset;
    for (uint32_t t = 0; t < r.count; ++t) append(r.list, sd, ri);
    add_to_checkpoint(ri.done, r.count);
  }
}

trisk::ChunkPreloadOp* RunlistReader::new_preload_op() {
  trisk::ChunkPreloadOp* op = trisk::ChunkPreloadOp::make(d_);
  // Segment workers number their preload ops from the same count.
  const uint32_t k = std::atomic_ref<uint32_t>(g_.preload_count).fetch_add(1, std::memory_order_relaxed);
  append(0, op, {uint64_t{k} << 32, 0, 0, nullptr, 0, 0});
  return op;
}

void RunlistReader::preload_point() {
  trisk::ChunkPreloadOp* op = new_preload_op();
  if (mode_ == deser_runlist_mode::segment) {
    // As in one chunk, but never beyond the segment's area.
    uint32_t q = addr32(op) + 12;
    uint32_t target = (q & ~255u) + 8192 + (((q ^ frontier_) & 0x100u) ? 256 : 0);
    target = std::min(target, area_end_);
    if (target > frontier_) {
      set_range(prev_, frontier_, target);
      frontier_ = target;
    }
    prev_ = &op->range;
    last_op_ = op;
    return;
  }
  trisk::Crate::chunkhdr* now = crate_ != nullptr ? crate_->current_chunk() : nullptr;
  if (now == frontier_chunk_) {
    uint32_t q = addr32(op) + 12;
    uint32_t target = (q & ~255u) + 8192 + (((q ^ frontier_) & 0x100u) ? 256 : 0);
    if (target > frontier_) {
      set_range(prev_, frontier_, target);
      frontier_ = target;
    }
    before_ = prev_;
  } else {
    if (frontier_chunk_ != nullptr) {
      uint32_t e = round_up_256(used_end(frontier_chunk_) + 16);
      if (e > frontier_) {
        set_range(prev_, frontier_, e);
      } else if (e < frontier_ && before_ != nullptr) {
        if (before_->start >= e) {
          *before_ = {};
        } else {
          before_->lines = (e - before_->start + 511u) >> 9;
        }
      }
    }
    frontier_ = now != nullptr ? (used_end(now) + 16) & ~255u : 0;
    frontier_chunk_ = now;
    before_ = nullptr;
  }
  prev_ = &op->range;
}

void RunlistReader::auto_preload() {
  if (crate_ == nullptr) return;
  if (crate_->chunk_count() > chunks_seen_) {
    if (pending_ != nullptr) *pending_ = chunk_range(pending_chunk_);
    pending_ = nullptr;
  }
  trisk::Crate::chunkhdr* now = crate_->current_chunk();
  if (pending_ == nullptr && now != nullptr && (crate_->chunk_count() > chunks_seen_ || now->used < 4096)) {
    pending_ = &new_preload_op()->range;
    pending_chunk_ = crate_->current_chunk();
  }
  chunks_seen_ = crate_->chunk_count();
}

void RunlistReader::close_preloads() {
  if (crate_ == nullptr) return;
  if (mode_ == deser_runlist_mode::plain) {
    if (pending_ != nullptr && pending_chunk_ != nullptr) *pending_ = chunk_range(pending_chunk_);
    if (crate_->chunk_count() > 0) {
      trisk::preload_range first = chunk_range(crate_->chunk(0));
      if (first.lines != 0) g_.initial_preload = first;
    }
    return;
  }
  trisk::Crate::chunkhdr* now = crate_->current_chunk();
  if (now == nullptr) return;
  if (now == frontier_chunk_) {
    set_range(prev_, frontier_, used_end(now));
  } else if (frontier_chunk_ != nullptr) {
    // A range never reaches from one chunk into another.
    set_range(prev_, frontier_, round_up_256(used_end(frontier_chunk_) + 16));
  }
}

void RunlistReader::attach_alternatives(trisk::SwitchedOp* sw, Op* first) {
  if (!sw->attach_to_op(first)) throw trisk::deser_error("SwitchedOp::attach_to_op");
  trisk::op_deserializer_fn const& fn = d_.current_op_entry->second.fn;
  for (unsigned k = 1; k < sw->op_count; ++k) {
    void* obj = d_.emplace_explicit(fn.construct, fn.destroy, fn.code);
    Op* alt = static_cast<Op*>(static_cast<trisk::Executable*>(obj));
    if (!sw->attach_to_op(alt)) throw trisk::deser_error("SwitchedOp::attach_to_op");
  }
}

bool RunlistReader::init_abort_requested() const {
  return progress_.init_abort_requested != nullptr && progress_.init_abort_requested(g_.graph_id);
}

void RunlistReader::abort_read() {
  g_.set_init_aborted_state();
  d_.set_error_text("graph_init_aborted");
}

// Hands the init worker each list's entries written since its last report,
// for lists with more than `batch` new ones. False when the load was aborted
// meanwhile (nothing more is reported then).
bool RunlistReader::report_progress(uint32_t batch) {
  for (unsigned l = 0; l < 4; ++l) {
    uint32_t written = static_cast<uint32_t>(cur_[l].pos);
    if (written - progress_.last[l] <= batch) continue;
    if (init_abort_requested()) {
      abort_read();
      return false;
    }
    if (progress_.reporter != nullptr)
      progress_.reporter->enqueue_compile(&g_, static_cast<int>(l), static_cast<int>(progress_.last[l]),
                                          static_cast<int>(written));
    progress_.last[l] = written;
  }
  return true;
}

void RunlistReader::finish_reports() {
  if (progress_.reporter != nullptr) progress_.reporter->sync();
}

void RunlistReader::read(unsigned count, unsigned skip) {
  if (skip > count) throw std::runtime_error("runlist accounting");
  if (mode_ == deser_runlist_mode::segment) {
    start();
    read_entries(count, skip);
    return;
  }
  try {
    start();
    read_entries(count, skip);
  } catch (...) {
    // The records past the cursors were never written (setup_runlists sizes
    // them unzeroed): they leave as zeroes, as a list sized by assign holds.
    for (unsigned l = 0; l < 4; ++l) {
      auto& infos = rl_[l].op_infos;
      if (cur_[l].pos < infos.size())
        std::fill(infos.begin() + static_cast<std::ptrdiff_t>(cur_[l].pos), infos.end(), GraphData::OpInfo{});
    }
    throw;
  }
}

// An entry with a preload point or extended attribute words: the general form.
[[gnu::noinline]] EntryRead RunlistReader::read_entry(uint32_t a, unsigned i, unsigned skip) {
  const bool segment = mode_ == deser_runlist_mode::segment;
  EntryAttrs attrs;
  if ((a & kPreloadPoint) && mode_ != deser_runlist_mode::plain) preload_point();
  // Extended words are read in every mode: left unread, they would be taken
  // for the op record.
  if ((a & kExtendedWords) && !read_extended(attrs)) return EntryRead::stop;

  trisk::op_record_fields rec;
  Op* op = trisk::read_op_record(d_, class_memo_, rec);
  const unsigned list = rec.list;
  GraphData::OpInfo info{rec.id, rec.gate, rec.done, rec.type_name, 0, 0};
  note_class(op, info.op_id, info.type_name);
  if (mode_ == deser_runlist_mode::plain) auto_preload();
  if (d_.error_text != nullptr) return EntryRead::stop;

  trisk::Executable* entry = op;
  if (attrs.switched != nullptr) {
    // The alternatives' payloads follow in the stream, also for an entry
    // that is not placed.
    attach_alternatives(attrs.switched, op);
    entry = attrs.switched;
  }
  if (!segment && i < skip) return EntryRead::skipped;
  if (attrs.predicated != nullptr) {
    attrs.predicated->wrapped = static_cast<Op*>(entry);
    entry = attrs.predicated;
  }
  // The flag word matters only to an op placed through a dispatcher.
  place(list, entry, info, attrs, attrs.dispatcher != nullptr ? op->op_flags(nullptr) : 0);
  return EntryRead::placed;
}

void RunlistReader::note_class(Op* op, uint64_t id, char const* type_name) {
  // The type name is the class entry's own: compared once per class, not per record.
  if (d_.current_op_entry != last_entry_) {
    last_entry_ = d_.current_op_entry;
    last_persistent_ = type_name != nullptr &&
                       std::strncmp(type_name, kPersistentOpPrefix, sizeof(kPersistentOpPrefix) - 1) == 0;
  }
  if (last_persistent_) g_.init_persistent_op_data(op, id);
}

void RunlistReader::read_entries(unsigned count, unsigned skip) {
  const bool segment = mode_ == deser_runlist_mode::segment;
  const bool plain = mode_ == deser_runlist_mode::plain;
  const bool runs = mode_ == deser_runlist_mode::attributed;
  trisk::Deserz& d = d_;
  // The lists keep their storage while entries are read (sized once, never
  // grown): their bases are taken here once, not reloaded through the graph
  // after each constructor call.
  trisk::Executable** ops[4];
  GraphData::OpInfo* infos[4];
  for (unsigned l = 0; l < 4; ++l) {
    ops[l] = rl_[l].ops.data();
    infos[l] = rl_[l].op_infos.data();
  }
  // The header word of the last record decoded from the window (kNoRun
  // after any other record).
  uint32_t prev_h = kNoRun;
  for (unsigned i = 0; i < count; ++i) {
    // A plain entry of a known class whose attribute word and record header
    // lie in the window: both taken from one pointer at once.
    trisk::op_record_fields rec;
    Op* op = nullptr;
    uint32_t h = 0;
    trisk::op_class_entry* entry = nullptr;
    uint64_t id;
    uint32_t gate;
    uint32_t done;
    unsigned n = 0;
    if (char const* p = d.peek_window(24); p != nullptr) {
      uint32_t a;
      std::memcpy(&a, p, 4);
      if ((a & (kPreloadPoint | kExtendedWords)) == 0)
        n = trisk::decode_op_header(d, p + 4, class_memo_, h, entry, id, gate, done);
    }
    bool general = false;
    bool repeat = false;
    if (n != 0) [[likely]] {
      // Two records in a row of one class and list: of one header word, or
      // of a class built in runs in any checkpoint forms.
      repeat = h == prev_h || (runs && ((h ^ prev_h) & ~kFormBits) == 0 &&
                               run_constructor_for(entry->second.fn.construct) != nullptr);
      prev_h = h;
      d.take_peeked(4 + n);
      op = trisk::build_op_record(d, h, entry, id, gate, done, rec);
    } else {
      const uint32_t a = d.deserialize_uint32();
      general = (a & (kPreloadPoint | kExtendedWords)) != 0;
      if (general) [[unlikely]] {
        const EntryRead r = read_entry(a, i, skip);
        if (r == EntryRead::stop) break;
        if (r == EntryRead::skipped) continue;
      } else {
        op = trisk::read_op_record(d, class_memo_, rec);
      }
      prev_h = kNoRun;
    }
    if (!general) {
      // A plain entry: an op placed as it is.
      if (d.current_op_entry != last_entry_ || last_persistent_) note_class(op, rec.id, rec.type_name);
      if (plain) auto_preload();
      if (d.error_text != nullptr) break;
      if (!segment && i < skip) continue;
      store_entry(cur_[rec.list], ops[rec.list], infos[rec.list], op, rec.id, rec.gate, rec.done, rec.type_name, 0, 0);
    }
    if (!segment && i % 8 == 0 && !progress_.stopped) progress_.stopped = !report_progress(100);
    if (repeat && runs && i + 1 < count) {
      // Two records of one header word in a row (or of one class built in
      // runs and one list): the ones after them with that word (that class
      // and list) are read by a loop of their own, which keeps its state in
      // registers (a graph of changing classes does not enter it). Their
      // class is the memo's: this record's header was decoded into it.
      bool stop = false;
      i = read_run(i + 1, count, prev_h, class_memo_.entry, ops[prev_h >> 30], infos[prev_h >> 30], stop) - 1;
      if (stop) break;
    }
  }

  if (segment) {
    bool filled = true;
    for (unsigned l = 0; l < 4; ++l) {
      if (cur_[l].pos == cur_[l].end) continue;
      SLOG_ERROR("Segment of runlist %d did not fill: %p, expected %p", static_cast<int>(l),
                 static_cast<void*>(rl_[l].ops.data() + cur_[l].pos), static_cast<void*>(rl_[l].ops.data() + cur_[l].end));
      filled = false;
    }
    if (!filled && d_.error_text == nullptr) throw std::runtime_error("runlist fill");
    return;
  }
  if (d_.error_text == nullptr) close_preloads();
  for (unsigned l = 0; l < 4; ++l) {
    GraphData::RunListSet& set = rl_[l];
    if (cur_[l].end != set.ops.size() || cur_[l].pos > set.ops.size() || set.op_infos.size() != set.ops.size())
      throw std::runtime_error("runlist accounting");
  }
  // The lists shrink only once the init worker has finished: it checks each
  // range against their sizes, and a shrink under it (two size words written
  // apart) failed valid loads with "compile range beyond the run list".
  const bool aborted = init_abort_requested();
  if (aborted) abort_read();
  if (!aborted && !report_progress(0)) {
    // An abort found in the final reports leaves the worker running for the
    // caller to destroy: the lists keep their size, the unwritten records
    // zeroed as after a read that throws.
    for (unsigned l = 0; l < 4; ++l) {
      auto& infos = rl_[l].op_infos;
      std::fill(infos.begin() + static_cast<std::ptrdiff_t>(cur_[l].pos), infos.end(), GraphData::OpInfo{});
    }
    measured_decode();
    return;
  }
  finish_reports();
  for (unsigned l = 0; l < 4; ++l) {
    rl_[l].ops.resize(cur_[l].pos);
    rl_[l].op_infos.resize(cur_[l].pos);
  }
  if (!aborted) measured_decode();
}

// Attributed mode: records i.. that are plain and whose header word is h,
// the word of the plain record before them (so its class is the memo's,
// entry), or, for a class built in runs, of h's class and list in any form.
// Each is read, built and placed as read_entries would; the loop stops at the
// first record that is not such, or whose header or attribute word is not in
// the window, and returns its index, unread. stop: an error text was set
// (read_entries stops).
unsigned RunlistReader::read_run(unsigned i, unsigned count, uint32_t h, trisk::op_class_entry* entry,
                                 trisk::Executable** ops, GraphData::OpInfo* infos, bool& stop) {
  // One loop per checkpoint form: its words decoded without a branch per record.
  switch ((h >> 28) & 3u) {
    case 0:
      return read_run_of_form<0>(i, count, h, entry, ops, infos, stop);
    case 1:
      return read_run_of_form<1>(i, count, h, entry, ops, infos, stop);
    case 2:
      return read_run_of_form<2>(i, count, h, entry, ops, infos, stop);
    default:
      return read_run_of_form<3>(i, count, h, entry, ops, infos, stop);
  }
}

template <unsigned Form>
unsigned RunlistReader::read_run_of_form(unsigned i, unsigned count, uint32_t h, trisk::op_class_entry* entry,
                                         trisk::Executable** ops, GraphData::OpInfo* infos, bool& stop) {
  static_assert(offsetof(GraphData::OpInfo, gate) == 8 && offsetof(GraphData::OpInfo, done) == 12 &&
                offsetof(GraphData::OpInfo, type_name) == 16 && offsetof(GraphData::OpInfo, flags) == 20 &&
                offsetof(GraphData::OpInfo, flags2) == 22);
  trisk::Deserz& d = d_;
  const unsigned list = h >> 30;
  constexpr unsigned len = Form == 0 ? 24 : Form == 1 ? 16 : 20;
  // A class's name and functions stay as they are while a graph loads: taken once.
  char const* const type_name = entry->first.data();
  const trisk::op_deserializer_fn fn = entry->second.fn;
  // The type name and the two zero flag words of each record, in the upper half.
  const __m128i name_flags = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(addr32(type_name))), 8);
  // The cursor's op id and checkpoint words lie side by side: one store.
  const bool adjacent = reinterpret_cast<char const*>(d.current_op_extra) ==
                        reinterpret_cast<char const*>(&d.current_op_id) + sizeof d.current_op_id;
  // Crate::emplace_explicit's raw-mode bump, its checks of the object's code
  // made once.
  const uint32_t code = fn.code;
  const bool bump = (code & 15u) <= 2u && (code >> 4) <= (trisk::Crate::kMaxObjectBytes >> 2);
  const uint32_t sz = (trisk::size_align_code_size(code) + 3u) & ~3u;
  ListCursor& c = cur_[list];
  size_t pos = c.pos;
  const size_t end = c.end;
  // The first progress check point of the run checks every list, as
  // read_entries does; the later ones only this list, the only one written
  // since (report_progress leaves every list within its batch).
  bool checked = false;
  // A class built in runs (its record has no payload but the legacy word):
  // its records on this list, in any checkpoint form, that lie whole in the
  // window and fit the chunk and the list are taken in batches, their objects
  // built by one call of its run constructor; the others one by one below.
  // The run constructor is looked up once a record is there to take (a run
  // of two records reads none here), then kept for the class.
  bool resolved = fn.construct == run_key_;
  trisk::run_construct_fn run_fn = resolved ? run_fn_ : nullptr;
  const unsigned legacy = d.class_index_flag == 0 ? 4u : 0u;
  bool any_form = false;
  try {
    for (; i < count;) {
      // Not after an error text (an abort found at a report): the next record
      // is then built and not placed, below.
      if ((run_fn != nullptr || !resolved) && bump && sz != 0 && d.dcrate.next == nullptr &&
          d.dcrate.crate != nullptr && d.dcrate.crate->raw_mode() && entry == last_entry_ && !last_persistent_ &&
          d.error_text == nullptr) {
        trisk::Crate::chunkhdr* chunk = d.dcrate.crate->current_chunk();
        size_t n = chunk != nullptr && d.window_end() - d.cursor() >= 8 ? std::min<size_t>(count - i, end - pos) : 0;
        if (n != 0) n = std::min<size_t>(n, chunk->free_bytes() / sz);
        if (n != 0 && !resolved) {
          uint32_t w[2];
          std::memcpy(w, d.cursor(), 8);
          if ((w[0] & (kPreloadPoint | kExtendedWords)) == 0 && ((w[1] ^ h) & ~kFormBits) == 0) {
            resolved = true;
            run_fn = run_constructor_for(fn.construct);
          }
          if (run_fn == nullptr) n = 0;
        }
        if (n != 0) {
          const CheckPoint cp{!progress_.stopped, checked, static_cast<uint32_t>(pos) - progress_.last[list]};
          __m128i v = _mm_setzero_si128();
          unsigned bytes = 0;
          bool at = false;
          const size_t in_window = static_cast<size_t>(d.window_end() - d.cursor());
          // Records of h's word alone until one of another form comes.
          const unsigned k =
              any_form ? take_plain_records<4>(d.cursor(), d.window_end(), legacy, h, static_cast<unsigned>(n), i, cp,
                                               infos + pos, name_flags, v, bytes, at)
                       : take_plain_records<Form>(d.cursor(), d.window_end(), legacy, h,
                                                  static_cast<unsigned>(std::min<size_t>(n, in_window / (len + legacy))),
                                                  i, cp, infos + pos, name_flags, v, bytes, at);
          char* start = chunk->data() + chunk->used;
          chunk->used += k * sz;
          run_fn(start, k, ops + pos);
          d.take_peeked(bytes);
          // The cursor's fields as the last record left them.
          set_current_op(d, entry, type_name, v, adjacent);
          pos += k;
          i += k;
          if (at) {
            c.pos = pos;
            checked = true;
            progress_.stopped = !report_progress(100);
          }
          if (at || k == n) continue;
          if (!any_form && d.window_end() - d.cursor() >= 8) {
            uint32_t w[2];
            std::memcpy(w, d.cursor(), 8);
            any_form = (w[0] & (kPreloadPoint | kExtendedWords)) == 0 && w[1] != h && ((w[1] ^ h) & ~kFormBits) == 0;
            if (any_form) continue;
          }
          // Else the next record is another's, or not whole in the window: as below.
        }
      }
      char const* p = d.peek_window(len);
      if (p == nullptr) break;
      uint32_t w[2];
      std::memcpy(w, p, 8);
      if ((w[0] & (kPreloadPoint | kExtendedWords)) != 0 || w[1] != h) break;
      // The op id and the checkpoint words as one vector {id, gate, done}:
      // form 0 has them in this order, 1 neither (gate 0, done none), 2 done
      // only, 3 gate only.
      __m128i v;
      if constexpr (Form == 0) {
        v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 8));
      } else {
        uint32_t x = 0;
        if constexpr (Form != 1) std::memcpy(&x, p + 16, 4);
        v = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 8));
        v = sarn::sse::insert_epi32<2>(v, static_cast<int>(Form == 3 ? x : 0u));
        v = sarn::sse::insert_epi32<3>(v, static_cast<int>(Form == 2 ? x : 0xFFFFFFFFu));
      }
      d.take_peeked(len);
      set_current_op(d, entry, type_name, v, adjacent);
      // Without a segment's region the object goes straight to the crate, as in build_op_record.
      void* obj;
      trisk::Crate* crate = d.dcrate.next == nullptr ? d.dcrate.crate : nullptr;
      trisk::Crate::chunkhdr* chunk = bump && crate != nullptr && crate->raw_mode() ? crate->current_chunk() : nullptr;
      if (chunk != nullptr && sz <= chunk->free_bytes()) [[likely]] {
        char* start = chunk->data() + chunk->used;
        chunk->used += sz;
        obj = fn.construct(start, d);
      } else if (crate != nullptr) {
        obj = crate->emplace_explicit(d, fn.construct, fn.destroy, fn.code);
      } else {
        obj = d.emplace_explicit(fn.construct, fn.destroy, fn.code);
      }
      Op* op = static_cast<Op*>(static_cast<trisk::Executable*>(obj));
      if (d.current_op_entry != last_entry_ || last_persistent_) {
        const uint64_t id = static_cast<uint32_t>(_mm_cvtsi128_si32(v)) |
                            uint64_t{static_cast<uint32_t>(sarn::sse::extract_epi32<1>(v))} << 32;
        note_class(op, id, type_name);
      }
      if (d.error_text != nullptr) {
        stop = true;
        break;
      }
      if (pos >= end) [[unlikely]]
        throw_list_overflow();
      ops[pos] = op;
      GraphData::OpInfo* o = infos + pos;
      // Two stores: {id, gate, done}, then {gate, done, type name, flags}
      // over its last half.
      char* const ob = reinterpret_cast<char*>(o);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ob), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ob + 8), _mm_unpackhi_epi64(v, name_flags));
      ++pos;
      if (i % 8 == 0 && !progress_.stopped &&
          (!checked || static_cast<uint32_t>(pos) - progress_.last[list] > 100)) {
        c.pos = pos;
        checked = true;
        progress_.stopped = !report_progress(100);
      }
      ++i;
    }
  } catch (...) {
    // As read_entries leaves it: the records placed so far are kept.
    c.pos = pos;
    throw;
  }
  c.pos = pos;
  return i;
}

void RunlistReader::measured_decode() {
  std::string& patch = g_.options.concurrent_deserialize_patch;
  if (patch.empty() || patch.find(':') != std::string::npos || crate_ == nullptr) return;
  std::string text;
  if (crate_->chunk_count() <= 1) {
    if (whole_ == nullptr || whole_->seg_count == 0) SLOG_INFO("Graph has no runlist segments, skipping measure");
    text = "no_segments";
  } else {
    uint64_t used = 0;
    for (unsigned c = 0; c < crate_->chunk_count(); ++c) used += crate_->chunk(c)->used;
    int64_t units = (static_cast<int64_t>(used) - static_cast<int64_t>(whole_ != nullptr ? trisk::predicted_crate_bytes(*whole_) : 0) +
                     4 * static_cast<int64_t>(crate_->chunk_count()) + 4095) >> 12;
    // A load given "measure+0" would be refused.
    text = "measure+" + std::to_string(std::max<int64_t>(units, 1));
  }
  patch = text;
  SLOG_INFO("Warm up solution -- Crate delta string: %s", patch.c_str());
}

}  // namespace

// ---- Graph ----

unsigned Graph::setup_runlists(OrmandNNEnv& env, trisk::Deserializer& d, RunlistCounts& counts) {
  return setup_runlists(RunlistEnvCounts::of(env), d, counts);
}

unsigned Graph::setup_runlists(RunlistEnvCounts const& env, trisk::Deserializer& d, RunlistCounts& c) {
  GraphData::RunLists& rl = *run_lists;
  c.total = d.deserialize_uint32();
  c.main_count = d.deserialize_uint32();
  c.vec_count = d.deserialize_uint32();
  c.mtx_count = static_cast<uint32_t>(rl[2].ops.size());
  c.elt_count = static_cast<uint32_t>(rl[3].ops.size());
  // Every entry is at least four words of the stream, and no list has more
  // entries than the section.
  if (c.total > d.bytes_left() / 16 || c.main_count > c.total || c.vec_count > c.total) {
    SLOG_ERROR("bad runlist header: %u entries, main %u, vector %u", c.total, c.main_count, c.vec_count);
    state = 10;
    return 0;
  }
  // Nearly every op writes a tensor record: room for one per entry.
  d.reserve_tensor_list(c.total);
  uint64_t main_capacity = uint64_t{c.main_count} + (c.total >> 4) + 17;
  rl[0].ops.clear();

  rl[2].ops.clear();
  if (!set_tolm_type_during_deser(env, c.mtx_count)) return 0;
  init_arch_thread_counts(env, c.vec_count, c.mtx_count, c.elt_count);

  rl[3].ops.clear();
  if (c.elt_count != 0 && env.dreb_threads == 0) {
    SLOG_ERROR("deserialize failed: No DREB threads were specified and this graph has an DREB runlist.");
    state = 10;
    return 0;
  }
  if (c.vec_count != 0 && env.sarn_threads == 0) {
    SLOG_ERROR("deserialize failed: No SARN threads were specified and this graph has an SARN runlist.");
    state = 10;
    return 0;
  }

  // Slack beyond what the section's entries can fill is a bad record.
  uint64_t slice_limit = uint64_t{c.total} * trisk::SliceDispatchOp::kMaxEntries;
  if (all_units_ops > c.total || extra_vec_capacity > slice_limit || extra_elt_capacity > slice_limit) {
    SLOG_ERROR("bad runlist slack: vector %u, elementwise %u, all-units ops %u for %u entries", extra_vec_capacity,
               extra_elt_capacity, all_units_ops, c.total);
    state = 10;
    return 0;
  }
  uint64_t cap[4] = {main_capacity, uint64_t{c.vec_count} + 1, c.mtx_count, c.elt_count};
  if (options.op_self_slice_enable) {
    cap[1] += extra_vec_capacity;
    cap[3] += extra_elt_capacity;
  }
  if (all_units_ops != 0) {
    cap[0] += all_units_ops;
    for (unsigned l = 1; l < 4; ++l) cap[l] += 8 * uint64_t{all_units_ops};
  }
  for (unsigned l = 0; l < 4; ++l) {
    GraphData::reserve_from_spares(rl[l].ops, static_cast<size_t>(cap[l]));
    rl[l].ops.assign(static_cast<size_t>(cap[l]), nullptr);
    // Sized, not zero-filled: the reader writes each record it places before
    // anything reads it and cuts the rest away; a read that throws zeroes the
    // rest (RunlistReader::read).
    rl[l].op_infos.clear();
    GraphData::reserve_from_spares(rl[l].op_infos, static_cast<size_t>(cap[l]));
    rl[l].op_infos.resize(static_cast<size_t>(cap[l]));
  }
  SLOG_DEBUG("runlist size %d", static_cast<int>(cap[0]));
  SLOG_DEBUG("vecnlist size %d", static_cast<int>(cap[1]));
  SLOG_DEBUG("matrix list size %d", static_cast<int>(cap[2]));
  SLOG_DEBUG("eltlist size %d", static_cast<int>(cap[3]));
  c.main_capacity = static_cast<uint32_t>(cap[0]);
  return c.main_capacity;
}

int Graph::segmentjob_deserialize_ops(trisk::Deserializer& d, unsigned segment, unsigned worker) {
  if (worker >= d.worker_count || worker >= d.worker_cursors.size() || segment >= d.seg_count ||
      d.seg_records == nullptr || d.graph == nullptr) {
    SLOG_ERROR("bad params");
    return 255;
  }
  trisk::runlist_auxdata_seg_desc& rec = d.seg_records[segment];
  trisk::Deserz& c = d.worker_cursors[worker];
  c.fixup = rec.fixup;
  rec.fixup.seg_index = 0;
  rec.fixup.seg_record = nullptr;
  rec.fixup.last_placeholder = nullptr;
  c.next_tensor_number = c.fixup.first_tensor;
  c.error_text = nullptr;
  int result = 0;
  char* area = c.fixup.placement_start;
  c.setup_dcrate_out(area, rec.descriptor[trisk::kSegCrateBytes]);
  rec.pending_preload = nullptr;
  rec.preload_start = rec.preload_end = 0;
  try {
    c.setup_source_span(rec.span);
    RunlistProgress none;
    RunlistReader r(*d.graph, c, none, &rec);
    const uint32_t first = rec.descriptor[trisk::kSegFirstEntry];
    r.read(d.seg_records[segment + 1].descriptor[trisk::kSegFirstEntry] - first, 0);
    if (r.last_preload() != nullptr) {
      rec.pending_preload = r.last_preload();
      rec.preload_start = r.last_preload_start();
      rec.preload_end = addr32(c.dcrate.end);
    }
  } catch (trisk::dcrate_seg_overflow_error const& e) {
    SLOG_ERROR("Exception during Deserialize Graph with %s", e.what());
    result = 106;
  } catch (std::runtime_error const& e) {
    SLOG_ERROR("runtime error detected during deserialize Graph with %s", e.what());
    c.set_error_text("Exception in concurrent deserialize.");
  }
  rec.crate_bytes_used = static_cast<uint32_t>(c.dcrate.next - area);
  SLOG_DEBUG("Segment %u crate length: predicted=%lu, actual=%zu", segment,
             static_cast<unsigned long>(rec.descriptor[trisk::kSegCrateBytes]), static_cast<size_t>(rec.crate_bytes_used));
  rec.fixup = c.fixup;
  c.fixup.seg_index = 0;
  c.fixup.seg_record = nullptr;
  c.fixup.last_placeholder = nullptr;
  c.setup_dcrate_out(nullptr, 0);
  if (c.error_text != nullptr) {
    SLOG_ERROR("Segment %d error : %s", static_cast<int>(segment), c.error_text);
    c.error_text = nullptr;
    result = 255;
  }
  return result;
}

void Graph::deserialize_runlist(deser_runlist_mode mode, trisk::Deserializer& d, RunlistProgress& progress,
                                unsigned count, unsigned skip) {
  if (mode == deser_runlist_mode::segment) throw std::invalid_argument("segments are read by their own job");
  RunlistReader(*this, d, mode, progress).read(count, skip);
}

bool Graph::set_tolm_type_during_deser(RunlistEnvCounts const& env, unsigned matrix_ops) {
  // The graph's matrix workers: "tolm_bg_threads" when set, else the environment's.
  uint32_t tolm = options.tolm_bg_threads >= 0 ? static_cast<uint32_t>(options.tolm_bg_threads) : env.tolm_threads;
  if (matrix_ops != 0 && (tolm == 0 || env.tolm_threads == 0)) {
    SLOG_ERROR("Can't run TOLM in background due to lack of TOLM thread(s)");
    state = 10;
    return false;
  }
  options.tolm_type = matrix_ops != 0 ? FixedOptionText::of("bg") : FixedOptionText::of("fg");
  return true;
}

bool Graph::is_tolm_threaded() const { return options.tolm_type.view() == "bg"; }

void Graph::set_init_aborted_state() {
  SLOG_INFO("[InitAbort] Init abort triggered");
  state = 12;
}

void Graph::init_arch_thread_counts(RunlistEnvCounts const& env, unsigned vec_ops, unsigned mtx_ops,
                                    unsigned elt_ops) {
  thread_counts[0] = 1;
  thread_counts[1] = vec_ops != 0 ? env.sarn_units : 0;
  thread_counts[2] = mtx_ops != 0 ? env.tolm_units : 0;
  thread_counts[3] = elt_ops != 0 ? env.dreb_units : 0;
  SLOG_INFO("%lu: Arch counts sarn %d mtx %d dreb %d (ops vec=%u mtx=%u elt=%u).", graph_id,
            static_cast<int>(thread_counts[1]), static_cast<int>(thread_counts[2]),
            static_cast<int>(thread_counts[3]), vec_ops, mtx_ops, elt_ops);
}
