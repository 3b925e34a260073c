#include "engine/graph/runlists/runlist_wrappers.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/serial/deserz.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "runlist_wrappers.cc";

template <class T>
T* as_op(void* obj) {
  return static_cast<T*>(static_cast<Executable*>(obj));
}

void* construct_predicated(void* place, Deserz&) { return static_cast<Executable*>(new (place) PredicatedOp()); }
void* construct_dispatch(void* place, Deserz&) { return static_cast<Executable*>(new (place) SliceDispatchOp(0)); }

[[noreturn]] void bad_switched_op() { throw deser_error("bad SwitchedOp"); }
[[noreturn]] void bad_alias_coding() { throw deser_error("bad alias coding"); }

// The 6-bit chunks of 0-terminated alias words, four per word from bit 0.
// Past the terminating word every chunk is 0.
class AliasChunks {
 public:
  explicit AliasChunks(unsigned long const* words) : words_(words) {}
  uint32_t next() {
    if (done_) return 0;
    if (bit_ == 24) {
      bit_ = 0;
      ++index_;
    }
    uint32_t w = static_cast<uint32_t>(words_[index_]);
    uint32_t c = (w >> bit_) & 63u;
    bit_ += 6;
    if (w == 0 && bit_ == 24) done_ = true;
    return c;
  }

 private:
  unsigned long const* words_;
  unsigned index_ = 0;
  unsigned bit_ = 0;
  bool done_ = false;
};

// A number of the alias stream: a chunk below 32, or a long number started by
// a chunk above 32.
uint32_t alias_number(AliasChunks& in) {
  uint32_t c = in.next();
  if (c < 32) return c;
  if (c == 32) bad_alias_coding();
  uint32_t v = c & 31u;
  for (;;) {
    uint32_t d = in.next();
    uint32_t before = v;
    v = v * 32 + (d & 31u);
    if ((d & 32u) == 0 || before * 32 >= (1u << 20)) return v;
  }
}

}  // namespace

// ---- slice dispatcher ----

SliceDispatchOp::SliceDispatchOp(uint32_t vector_slices) { slice_counts[1] = vector_slices; }

GraphStatus SliceDispatchOp::execute(Graph*, OsS) const {
  SLOG_ERROR("should never be called");
  return graph_status::failure;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SliceDispatchOp, entries) == SliceDispatchOp::kEntriesOffset);
#pragma GCC diagnostic pop

exec_pair SliceDispatchOp::compile(Graph&) const { return {nullptr, nullptr}; }

exec_pair SliceDispatchOp::compile_for_list(Graph& g, ListType list) const {
  const unsigned t = static_cast<unsigned>(list) & 3u;
  const uint32_t n = slice_counts[t];
  const uint32_t total = slice_counts[0] + slice_counts[1] + slice_counts[2] + slice_counts[3];
  // The reader keeps within the entries; a dispatcher beyond them would hand
  // out codes past its table.
  if (n == 0 || total > kMaxEntries) throw std::runtime_error("slice dispatch beyond its entries");
  if (wrapped == nullptr) throw std::runtime_error("slice dispatch without an op");
  const uint32_t k = compile_counters[t].fetch_add(1, std::memory_order_relaxed);
  SLOG_DEBUG("dispatch init %d of %d for %d", static_cast<int>(k), static_cast<int>(n), static_cast<int>(t));
  const uint32_t r = k % n;
  // The vector list compiles the op; without vector slices the first list
  // that has slices does, so an all-units op without vector workers still
  // has its pair.
  unsigned owner = 1;
  if (slice_counts[1] == 0)
    for (owner = 0; owner < 4 && slice_counts[owner] == 0; ++owner) {
    }
  if (r == 0 && t == owner) {
    compiled = wrapped->compile_on_thread(g, OsS(n));
    if (slice_counts[0] == 0) {
      for (uint32_t i = 0; i < (n > 1 ? n : 1); ++i) entries[i] = {static_cast<uint16_t>(i), (n & 0x3FFFu) | (i << 16)};
    } else {
      SLOG_DEBUG("dispatch init table %p", static_cast<void const*>(this));
      uint32_t e = 0;
      for (uint32_t l = 0; l < 4; ++l)
        for (uint32_t i = 0; i < slice_counts[l]; ++i, ++e)
          entries[e] = {static_cast<uint16_t>(e), (i << 16) | (l << 14) | (slice_counts[l] & 0x3FFFu)};
    }
  }
  uint32_t before = 0;
  for (unsigned l = 0; l < t; ++l) before += slice_counts[l];
  return {&SliceDispatchOp::dispatch, &entries[before + r].code};
}

GraphStatus SliceDispatchOp::dispatch(void const* code, Graph* g, OsS) {
  auto const* e = reinterpret_cast<dispatch_entry const*>(static_cast<char const*>(code) - offsetof(dispatch_entry, code));
  const uint32_t c = e->code;
  SLOG_DEBUG("dispatch %p (%d,%d,%d)", code, static_cast<int>(c & 0x3FFFu), static_cast<int>((c >> 14) & 3u),
             static_cast<int>(c >> 16));
  dispatch_entry const* first = e - e->own_index;
  auto const* op = reinterpret_cast<SliceDispatchOp const*>(reinterpret_cast<char const*>(first) - kEntriesOffset);
  SLOG_DEBUG("dispatch %p from %p", code, static_cast<void const*>(op));
  if (op->compiled.first == nullptr) {
    SLOG_ERROR("dispatch %p: op not compiled", code);
    return graph_status::failure;
  }
  return op->compiled.first(op->compiled.second, g, OsS(c));
}

SliceDispatchOp* SliceDispatchOp::make(Deserz& d, uint32_t vector_slices) {
  auto* op = as_op<SliceDispatchOp>(
      d.emplace_explicit(&construct_dispatch, &destroy_op_in_place, make_size_align_code(136, 4)));
  op->slice_counts[1] = vector_slices;
  return op;
}

// ---- predicated op ----

GraphStatus PredicatedOp::execute(Graph*, OsS) const {
  SLOG_ERROR("should never be called");
  return graph_status::failure;
}

exec_pair PredicatedOp::compile(Graph& g) const {
  if (wrapped == nullptr) throw std::runtime_error("predicated op without an op");
  exec_pair p = wrapped->compile(g);
  predicate.function = p.first;
  predicate.object = p.second;
  return {sense != 0 ? &PredicatedOp::run_if_set : &PredicatedOp::run_if_clear, &predicate};
}

namespace {
GraphStatus run_predicated(void const* record, Graph* g, OsS oss, bool want_set) {
  auto const* r = static_cast<PredicatedOp::predicate_record const*>(record);
  if ((*r->address != 0) == want_set) {
    // A wrapped op that compiled to nothing has nothing to run.
    if (r->function == nullptr || r->function == &Executable::no_op_function) return graph_status::success;
    return r->function(r->object, g, oss);
  }
  if (ZLOG_ENABLED(11)) SLOG_DEBUG("Skipping op execution at %p", record);
  return graph_status::success;
}
}  // namespace

GraphStatus PredicatedOp::run_if_set(void const* record, Graph* g, OsS oss) { return run_predicated(record, g, oss, true); }
GraphStatus PredicatedOp::run_if_clear(void const* record, Graph* g, OsS oss) {
  return run_predicated(record, g, oss, false);
}

PredicatedOp* PredicatedOp::make(Deserz& d) {
  return as_op<PredicatedOp>(
      d.emplace_explicit(&construct_predicated, &destroy_op_in_place, make_size_align_code(24, 4)));
}

// ---- switched op ----

unsigned long SwitchedOpConfig::load(Deserz& d, unsigned long w, void const* selector_base) {
  uint32_t last = static_cast<uint32_t>(w);
  uint32_t form = (last >> 16) & 7u;
  uint32_t index = 0;
  if (form != 0) {
    if (form != 1 || (last & 0x80000000u) == 0) bad_switched_op();
    uint32_t x = d.deserialize_uint32();
    index = x & 0xFFFFFFu;
    last = x;
  }
  uint32_t aliases = 0;
  if (w & 0x800000u) {
    if ((last & 0x80000000u) == 0) bad_switched_op();
    uint32_t y = d.deserialize_uint32();
    aliases = y & 0xFFFFu;
    last = y;
  }
  uint32_t n = static_cast<uint32_t>(w) & 0xFFFFu;
  if (n == 0 || n + aliases - 2 > 0x7FFEu) bad_switched_op();
  op_count = static_cast<uint16_t>(n);
  slot_count = static_cast<uint16_t>(n + aliases);
  selector_index = index;
  base = selector_base;
  alias_words.clear();
  if ((last & 0x80000000u) == 0) {
    if (aliases != 0) bad_switched_op();
    return 0;
  }
  uint32_t z = d.deserialize_uint32();
  if (aliases == 0) return z;
  for (;;) {
    if (alias_words.size() == kMaxAliasWords || (z & 0x7F000000u) != 0) bad_alias_coding();
    alias_words.push_back(z);
    if ((z & 0x80000000u) == 0) break;
    z = d.deserialize_uint32();
  }
  alias_words.push_back(0);
  return 0;
}

void SwitchedOp_data::load_alias_info(unsigned long const* words) {
  AliasChunks in(words);
  slot* s = slots();
  uint32_t n = slot_count;
  uint32_t i = 0;
  while (i < n) {
    uint32_t v = alias_number(in);
    if (v == 0) return;
    if (v & 1u) {
      i += (v + 1) / 2;
      if (i > n) bad_alias_coding();
      continue;
    }
    uint32_t dist = v / 2;
    if (dist == i + 1) {
      s[i].content = 1;
    } else {
      if (dist > i) bad_alias_coding();
      uint32_t t = i - dist;
      s[i].content = (s[t].content & 1u) ? s[t].content : 2 * t + 3;
    }
    ++i;
  }
}

void* SwitchedOp::crate_ctor(void* place, Deserz&) { return static_cast<Executable*>(new (place) SwitchedOp()); }

SwitchedOp* SwitchedOp::make(Deserz& d, SwitchedOpConfig const& cfg) {
  auto* op = as_op<SwitchedOp>(d.emplace_explicit(&crate_ctor, &destroy_op_in_place, code_for(cfg.slot_count)));
  op->slot_count = cfg.slot_count;
  op->op_count = cfg.op_count;
  op->selector_index = cfg.selector_index;
  op->selector = reinterpret_cast<uint16_t const*>(reinterpret_cast<uintptr_t>(cfg.base) + 2u * cfg.selector_index);
  std::memset(static_cast<void*>(op->slots()), 0, sizeof(slot) * (cfg.slot_count == 0 ? 1 : cfg.slot_count));
  if (cfg.slot_count > cfg.op_count) op->load_alias_info(cfg.alias_words.data());
  return op;
}

GraphStatus SwitchedOp::execute(Graph*, OsS) const {
  SLOG_ERROR("SwitchedOp::execute called");
  return graph_status::failure;
}

exec_pair SwitchedOp::compile(Graph& g) const {
  slot* s = const_cast<SwitchedOp*>(this)->slots();
  for (uint32_t i = 0; i < slot_count; ++i) {
    const uint32_t c = s[i].content;
    if (c == 0) throw std::runtime_error("SwitchedOp slot " + std::to_string(i) + " is empty");
    if (c == 1) {
      s[i].function = &exec_noop_op;
      s[i].object = nullptr;
    } else if (c & 1u) {
      const uint32_t t = (c - 3) / 2;
      if (t >= i) throw std::runtime_error("SwitchedOp slot " + std::to_string(i) + " aliases a later slot");
      s[i].function = s[t].function;
      s[i].object = s[t].object;
    } else {
      exec_pair p = reinterpret_cast<Executable const*>(uintptr_t{c})->compile(g);
      s[i].function = p.first;
      s[i].object = p.second;
    }
  }
  return {&exec_switched_op, static_cast<Executable const*>(this)};
}

GraphStatus exec_switched_op(void const* op, Graph* g, OsS oss) {
  auto const* sw = static_cast<SwitchedOp const*>(static_cast<Executable const*>(op));
  const uint32_t which = sw->determine_which();
  if (which >= sw->slot_count) {
    SLOG_ERROR("SwitchedOp selector %u beyond its %u slots", which, static_cast<unsigned>(sw->slot_count));
    return graph_status::failure;
  }
  SwitchedOp_data::slot const& s = sw->slots()[which];
  if (s.function == nullptr || s.function == &Executable::no_op_function) return graph_status::success;
  return s.function(s.object, g, oss);
}

GraphStatus exec_noop_op(void const*, Graph*, OsS) { return graph_status::success; }

bool SwitchedOp::attach_to_op(Op* op) {
  slot* s = slots();
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (s[i].content == 0) {
      s[i].content = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op));
      return true;
    }
  }
  return false;
}

}  // namespace trisk
