/*
 * Decodes spill and fill programs, blocks of copy, progress and wait records, and turns them into
 * DMA transfers between VTCM and far memory and into mailbox traffic between cores. The block is
 * checked twice: on loading for what it says by itself, and before each run against that run's
 * memory and mailboxes, so a rejected program queues nothing. Each run stores its last transfer id
 * in the graph's tag table under the op's slot. The checkpoint ops use the same table: one stores
 * the ring's latest id, the other waits for a stored one. Constructors raise the slot count that
 * the table checks depend on.
 */
#include "engine/graph/runlists/dma_meta_ops.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_log.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "spill_fill_ops.cc";

constexpr uint32_t kKindSpill = 0x10000000u;
constexpr uint32_t kKindFill = 0x20000000u;
constexpr uint32_t kKindSpillTrevo = 0x14000000u;
constexpr uint32_t kKindFillTrevo = 0x28000000u;
// Both values stand in the top byte of a record word and have its highest bit set; a copy record
// has that bit clear, so it is tested first.
constexpr uint32_t kProgress = 0x81;
constexpr uint32_t kWait = 0x80;

uint64_t round_up_64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

// Pool k's far region: {address, size}; {0, 0} for pool 0 without a spill/fill
// pool, a pool beyond the table or one of another memory class.
struct FarRegion {
  uint64_t address;
  uint64_t size;
};

bool far_class(uint16_t c) { return c == fa::kMemDDR || c == fa::kMemSpillFill || c == fa::kMemWeights; }

// Pool numbers count from 1 in the table, so pool 3 is pools[2], while 0 selects the region the
// context picked for the run. The zero result is what check_geometry recognises as having no far
// memory.
FarRegion far_region(SpillFillContext const& c, uint32_t pool) {
  if (pool == 0) return {c.spill_address, c.spill_size};
  if (c.pools == nullptr || pool > c.pool_count) return {0, 0};
  fa::PoolDesc const& p = c.pools[pool - 1];
  if (!far_class(p.memclass)) return {0, 0};
  return {p.address, p.size};
}

// The word holds a 38-bit offset in multiples of 256: its upper 24 bits stay in place and bits 0
// to 5 become bits 32 to 37. For example 0x00001203 gives 0x300001200.
uint64_t far_offset(uint32_t g) { return (g & 0xFFFFFF00u) + (uint64_t{g & 0x3Fu} << 32); }

// The low four bits of both entry words carry other information, so lengths and VTCM offsets are
// multiples of 16. A length word of 0x1003 means 0x1000 bytes with code 3.
uint32_t entry_length(uint32_t b) { return b & ~0xFu; }
uint32_t entry_vtcm_offset(uint32_t a) { return a & ~0xFu; }

// The two-word wait form: bit 16 of the record word.
bool two_word_waits(uint32_t w) { return (w & 0x10000u) != 0; }

// Walks the records of a block: f(kind, record words) for each; false ends
// the walk. Structure errors come back as text.
template <class F>
char const* walk(uint32_t const* words, uint32_t bytes, F&& f) {
  const uint32_t n = bytes / 4;
  if (n < 2) return "spill/fill block shorter than its header";
  const uint32_t count = words[1] & 0xFFFFFFu;
  uint32_t i = 2;
  for (uint32_t r = 0; r < count; ++r) {
    if (i >= n) return "spill/fill records run past the block";
    const uint32_t w = words[i];
    uint32_t len;
    if ((w & 0x80000000u) == 0) {
      // A header, the far offset and two words for each entry: three entries make a record of
      // eight words.
      len = 2 + 2 * (w & 0xFFFFu);
    } else if ((w >> 24) == kProgress) {
      len = 2;
    } else if ((w >> 24) == kWait) {
      const uint32_t m = w & 0xFFFFu;
      if (two_word_waits(w) && (m & 1u) != 0) return "spill/fill wait entries are not whole";
      len = 1 + m;
    } else {
      return "bad SCFD record";
    }
    // Compared with the space left instead of adding to i; i < n was tested above, so the
    // subtraction cannot wrap.
    if (len > n - i) return "spill/fill records run past the block";
    if (!f(words + i)) return nullptr;
    i += len;
  }
  return nullptr;
}

// Mailbox index and minimum of wait entry k of a wait record.
std::pair<uint32_t, uint32_t> wait_entry(uint32_t const* rec, uint32_t k) {
  if (two_word_waits(rec[0])) return {rec[1 + 2 * k], rec[2 + 2 * k]};
  // In the one-word form the index is the top byte and the minimum the other 24 bits: 0x05000010
  // waits for mailbox 5 to reach 16.
  return {rec[1 + k] >> 24, rec[1 + k] & 0xFFFFFFu};
}
uint32_t wait_entries(uint32_t const* rec) {
  // The record counts words, not entries, so six words in the two-word form are three waits; walk
  // has already refused an odd count.
  const uint32_t m = rec[0] & 0xFFFFu;
  return two_word_waits(rec[0]) ? m / 2 : m;
}

// Checks the run's geometry for the whole program before anything is queued.
char const* check_geometry(SpillFillContext const& c, uint32_t const* words, uint32_t bytes, std::string& why) {
  char const* err = nullptr;
  char const* structure = walk(words, bytes, [&](uint32_t const* rec) {
    const uint32_t w = rec[0];
    if ((w & 0x80000000u) == 0) {
      const uint32_t n = w & 0xFFFFu;
      const uint32_t pool = (w >> 16) & 0x7FFFu;
      // An empty copy record passes whatever pool it names, and the run skips it as well.
      if (n == 0) return true;
      const FarRegion far = far_region(c, pool);
      if (far.address == 0 || far.address == 1) {
        why = "pool " + std::to_string(pool) + " has no far memory";
        err = why.c_str();
        return false;
      }
      if (c.vtcm_base == nullptr) {
        err = "no VTCM in this run";
        return false;
      }
      uint64_t off = far_offset(rec[1]);
      for (uint32_t e = 0; e < n; ++e) {
        const uint32_t a = rec[2 + 2 * e], b = rec[3 + 2 * e];
        const uint64_t len = entry_length(b);
        // Added in 64 bits, as two 32-bit values near the top could wrap and pass.
        if (uint64_t{entry_vtcm_offset(a)} + len > c.vtcm_size) {
          why = "VTCM range at " + std::to_string(entry_vtcm_offset(a)) + " of " + std::to_string(len) +
                " bytes beyond the run's " + std::to_string(c.vtcm_size);
          err = why.c_str();
          return false;
        }
        if (off + len > far.size) {
          why = "far range at " + std::to_string(off) + " of " + std::to_string(len) + " bytes beyond pool " +
                std::to_string(pool) + " (" + std::to_string(far.size) + " bytes)";
          err = why.c_str();
          return false;
        }
        // Each entry's far data starts on a 64-byte boundary: after 80 bytes the offset moves by
        // 128. The check above uses the exact length, so the last entry may end at the pool's end
        // without its padding. The run has to advance by the same rule.
        off += round_up_64(len);
      }
      return true;
    }
    if (c.mc == nullptr) {
      err = "no multi-core mailbox";
      return false;
    }
    if ((w >> 24) == kProgress) {
      const uint32_t index = w & 0xFFFFFFu;
      bool ok = true;
      // With shared doorbells every core but this one must have the word, since progress is
      // announced to them; otherwise this core's own mailbox word is enough.
      if (c.shared_doorbells) {
        for (uint32_t k = 0; k < c.mc->num_cores && ok; ++k)
          if (k != c.mc->core_id && c.mc->get_doorbell(k, index) == nullptr) ok = false;
      } else {
        ok = c.mc->make_mbox_addr(c.mc->core_id, index) != nullptr;
      }
      if (!ok) {
        why = "no mailbox word " + std::to_string(index);
        err = why.c_str();
      }
      return ok;
    }
    for (uint32_t k = 0; k < wait_entries(rec); ++k) {
      const uint32_t index = wait_entry(rec, k).first;
      if (c.mc->get_mbox_addr(index) == nullptr) {
        why = "no doorbell " + std::to_string(index);
        err = why.c_str();
        return false;
      }
    }
    return true;
  });
  return structure != nullptr ? structure : err;
}

// One copy entry on the graph's ring.
dma_id_t queue_copy(SpillFillContext const& c, uint64_t far, uint8_t* vtcm, uint32_t len, uint32_t code, bool trevo,
                    bool fill) {
  DMA_Manager& dma = *c.dma;
  // Nothing to copy, so the ring's latest id is returned and the caller's idea of the last
  // transfer stays valid.
  if (len == 0) return dma.last;
  const uint32_t near = dma::addr32(vtcm);
  const uint64_t dst = fill ? near : far;
  const uint64_t src = fill ? far : near;
  const bool extended = dma::high_byte(far) != 0;
  const uint32_t kind = trevo ? (fill ? kKindFillTrevo : kKindSpillTrevo) : (fill ? kKindFill : kKindSpill);
  // A cache code applies only to copies outside the trevo regions and while caching is not
  // disabled; in the other cases it is dropped and the copy is made without it.
  const bool cached = code != 0 && !c.disable_caching && !trevo;
  if (cached) {
    // The code rides in word 4 of a one-row descriptor: in a one-dimensional
    // one, bits 0-3 of word 1 are length bits and would lengthen the copy.
    return dma.enqueue_far_memcpy(dst, src, len, code | (fill ? kKindFill : kKindSpill));
  }
  // The plain descriptor below holds 32-bit addresses and a length limited to one field, so far
  // addresses with high bits and longer copies take the general path.
  if (extended || len > dma::kMaxField) return dma.enqueue_far_memcpy(dst, src, len, kind);
  PortableDMA* d = dma.new_dma_desc();
  // Length and kind share one word, which is why the length had to be limited first.
  dma::fill_1d(d, static_cast<uint32_t>(dst), static_cast<uint32_t>(src), len | kind);
  dma.link(d);
  return dma.last;
}

}  // namespace

// The check made on loading, before any run memory is known: the tag slot, pool classes and
// mailbox indices, but no address ranges. Without a pool table the pool test is left out. A block
// too short for its header gets past the first test only to be refused by walk.
char const* check_spill_fill_block(uint32_t const* words, uint32_t bytes, fa::PoolDesc const* pools,
                                   uint32_t pool_count) {
  if (bytes >= 4 && words[0] >= kMaxDmaTagSlots) return "spill/fill tag slot beyond the tag table";
  // Kept for each thread because a pointer into it is returned and segments can be read on several
  // workers at once. The text lasts until the next call on the same thread.
  static thread_local std::string why;
  char const* err = nullptr;
  char const* structure = walk(words, bytes, [&](uint32_t const* rec) {
    const uint32_t w = rec[0];
    if ((w & 0x80000000u) == 0) {
      const uint32_t pool = (w >> 16) & 0x7FFFu;
      if (pool != 0 && pools != nullptr && (pool > pool_count || !far_class(pools[pool - 1].memclass))) {
        why = "spill/fill pool " + std::to_string(pool) + " is not a DDR pool";
        err = why.c_str();
        return false;
      }
      return true;
    }
    if ((w >> 24) == kProgress) {
      if ((w & 0xFFFFFFu) >= kMcDoorbellsPerCore) {
        why = "spill/fill progress mailbox index " + std::to_string(w & 0xFFFFFFu) + " beyond the mailbox";
        err = why.c_str();
        return false;
      }
      return true;
    }
    for (uint32_t k = 0; k < wait_entries(rec); ++k) {
      const uint32_t index = wait_entry(rec, k).first;
      if (index >= kMcDoorbellsPerCore) {
        why = "spill/fill wait mailbox index " + std::to_string(index) + " beyond the mailbox";
        err = why.c_str();
        return false;
      }
    }
    return true;
  });
  return structure != nullptr ? structure : err;
}

SpillFillContext spill_fill_context(Graph& g) {
  SpillFillContext c;
  c.dma = &g.dma_manager;
  c.vtcm_base = g.run_vtcm_base();
  c.vtcm_size = g.run_vtcm_size();
  c.pools = g.spill_pools;
  c.pool_count = g.spill_pool_count;
  // Pool 0 of a program means the first spill/fill pool that is not shared between cores. If there
  // is none, the context keeps its initial spill region.
  for (uint32_t i = 0; i < c.pool_count; ++i) {
    fa::PoolDesc const& p = c.pools[i];
    if (p.memclass == fa::kMemSpillFill && (p.word() & fa::kPoolMcShared) == 0) {
      c.spill_address = p.address;
      c.spill_size = p.size;
      break;
    }
  }
  c.trevo_mask = g.trevo.region_mask;
  c.alloc_all_spills = g.options.slc_alloc_all_spills;
  c.disable_caching = g.options.slc_disable_spillfill_caching;
  c.shared_doorbells = g.options.spill_fill_instead_of_multicast || g.shared_doorbells;
  c.mc = &g.vtcm_wrapper.mc;
  c.stop_word = g.stop_word_address();
  return c;
}

GraphStatus run_spill_fill_program(SpillFillContext const& c, uint32_t const* words, uint32_t bytes, bool fill,
                                   dma_id_t& last) {
  // Starts at the ring's latest transfer, so a program that queues nothing, or is refused, still
  // yields an id to store.
  last = c.dma->last;
  std::string why;
  if (char const* err = check_geometry(c, words, bytes, why)) {
    // Compares with the literal returned by walk, so the two texts have to be changed together.
    if (std::strcmp(err, "bad SCFD record") == 0)
      OPLOG_ERROR("bad SCFD record");
    else
      OPLOG_ERROR("bad %s program: %s", fill ? "fill" : "spill", err);
    return graph_status::failure;
  }
  McData* mc = c.mc;
  // The second pass leaves out the checks of the first and dereferences what they established, so
  // a new record kind needs handling in both.
  walk(words, bytes, [&](uint32_t const* rec) {
    const uint32_t w = rec[0];
    if ((w & 0x80000000u) == 0) {
      const uint32_t n = w & 0xFFFFu;
      if (n == 0) return true;
      uint64_t far = far_region(c, (w >> 16) & 0x7FFFu).address + far_offset(rec[1]);
      for (uint32_t e = 0; e < n; ++e) {
        const uint32_t a = rec[2 + 2 * e], b = rec[3 + 2 * e];
        const uint32_t len = entry_length(b);
        const uint32_t code = c.alloc_all_spills ? 1u : (b & 0xFu);
        // The low bits of the VTCM word are matched against the context's region mask: 0x2004 with
        // a mask of 4 is a trevo copy at offset 0x2000.
        const bool trevo = (a & c.trevo_mask & 0xFu) != 0;
        last = queue_copy(c, far, c.vtcm_base + entry_vtcm_offset(a), len, code, trevo, fill);
        far += round_up_64(len);
      }
      return true;
    }
    if ((w >> 24) == kProgress) {
      const uint32_t index = w & 0xFFFFFFu;
      ZLOG_VERBOSE(kLogFile, "%s:300:set progress mb[%d] to value %d\n", static_cast<int>(index),
                   static_cast<int>(rec[1]));
      if (c.shared_doorbells) {
        // An id of 0 means there is no transfer to track, so the previous one stays the last.
        if (const dma_id_t id = mc->ring_doorbell_dma(*c.dma, index, &rec[1]); id != 0) last = id;
      } else {
        // Behind the copies on the same ring: the word changes only after them.
        uint32_t* target = mc->make_mbox_addr(mc->core_id, index);
        PortableDMA* d = c.dma->new_dma_desc();
        // The engine reads the value straight from the program when it gets to this descriptor, so
        // the block must stay in place until then; SpillOp keeps it in the crate.
        dma::fill_1d(d, dma::addr32(target), dma::addr32(&rec[1]), 4);
        c.dma->link(d);
        last = c.dma->last;
      }
      return true;
    }
    for (uint32_t k = 0; k < wait_entries(rec); ++k) {
      auto [index, minimum] = wait_entry(rec, k);
      ZLOG_VERBOSE(kLogFile, "%s:320:wait for mb[%d] to be >= %d\n", static_cast<int>(index),
                   static_cast<int>(minimum));
      // Blocks this thread, so the copies after the record are not even queued until the minimum
      // is reached. A negative result means the run is being aborted: the remaining records are
      // skipped, and the function still returns success.
      if (mc->wait_doorbell(index, minimum, c.stop_word) < 0) {
        ZLOG_VERBOSE(kLogFile, "%s:324:wait in spill/fill cancelled due to abort\n");
        return false;
      }
    }
    return true;
  });
  return graph_status::success;
}

// ---- SpillOp and FillOp ----

SpillOp::SpillOp(Deserz& d) {
  const uint32_t b = d.deserialize_uint32();
  // The block must be in the stream before room is taken for it.
  if (b > d.bytes_left()) throw deser_error("spill/fill block beyond the stream");
  // One word for the byte count, then the block rounded up to whole words: 10 bytes take 16.
  auto* block = static_cast<uint32_t*>(d.dcrate.take(4 + (b + 3) / 4 * 4, 4));
  block[0] = b;
  // Clears the last word before reading, so that padding bytes are zero: for 10 bytes this is
  // block[3], of which the stream fills only half.
  block[(b + 3) / 4] = 0;
  d.deserialize_fread(block + 1, b, true);
  params = block;
  fa::PoolDesc const* pools = nullptr;
  uint32_t pool_count = 0;
  if (d.graph != nullptr) {
    if (fa::RuntimeAllocator* a = d.graph->runtime_allocator()) {
      pools = a->mempools().data();
      pool_count = static_cast<uint32_t>(a->mempools().size());
    }
  }
  if (char const* err = check_spill_fill_block(block + 1, b, pools, pool_count)) {
    if (std::strcmp(err, "bad SCFD record") == 0) OPLOG_ERROR("bad SCFD record");
    throw deser_error(err);
  }
  // The check above refuses blocks under two words, so this word came from the stream.
  tag_slot = block[1];
  // Announces the slot, so that a later checkpoint wait on it compiles.
  if (d.graph != nullptr) raise_tag_slot_count(d.graph->dma_tag_slots, tag_slot);
}

// Runs the same function an exec list would call. Exceptions are turned into a failure status
// here.
GraphStatus SpillOp::execute(Graph* g, OsS oss) const {
  try {
    exec_pair p = compile(*g);
    return p.first(p.second, g, oss);
  } catch (...) {
    return graph_status::failure;
  }
}

exec_pair SpillOp::compile(Graph&) const {
  tag_slot = params[1];
  // The object travels as an Executable pointer because spill_program and fill_program cast the
  // void pointer back through that type; handing over a SpillOp pointer would not match.
  return {&SpillOp::spill_program, static_cast<Executable const*>(this)};
}

exec_pair FillOp::compile(Graph&) const {
  tag_slot = params[1];
  return {&SpillOp::fill_program, static_cast<Executable const*>(this)};
}

uint32_t SpillOp::op_flags(void const*) const { return 0x20u; }

GraphStatus SpillOp::run(Graph* g, bool fill) const {
  if (tag_slot >= g->dma_tags.size()) {
    OPLOG_ERROR("tag slot %u beyond the DMA tag table (%u)", tag_slot, static_cast<unsigned>(g->dma_tags.size()));
    return graph_status::failure;
  }
  dma_id_t last = 0;
  const GraphStatus s = run_spill_fill_program(spill_fill_context(*g), params + 1, params[0], fill, last);
  // Stored on failure as well, so that a checkpoint waiting on this slot does not use the id of an
  // earlier run.
  g->dma_tags[tag_slot] = last;
  return s;
}

GraphStatus SpillOp::spill_program(void const* op, Graph* g, OsS) {
  return static_cast<SpillOp const*>(static_cast<Executable const*>(op))->run(g, false);
}
GraphStatus SpillOp::fill_program(void const* op, Graph* g, OsS) {
  return static_cast<SpillOp const*>(static_cast<Executable const*>(op))->run(g, true);
}

// ---- DMA checkpoints ----

DmaCheckpointWait::DmaCheckpointWait(Deserz& d) : DmaCheckpointWait(d, false) {}

DmaCheckpointWait::DmaCheckpointWait(Deserz& d, bool setter) : tag_slot(d.deserialize_uint32()) {
  if (tag_slot >= kMaxDmaTagSlots) throw deser_error("DMA checkpoint tag slot beyond the tag table");
  // Setters alone raise the count. If waits raised it too, the test in compile could not notice a
  // slot that nothing sets.
  if (setter && d.graph != nullptr) raise_tag_slot_count(d.graph->dma_tag_slots, tag_slot);
}

DmaCheckpointSet::DmaCheckpointSet(Deserz& d) : DmaCheckpointWait(d, true) {}

GraphStatus DmaCheckpointWait::execute(Graph* g, OsS oss) const {
  try {
    exec_pair p = compile(*g);
    return p.first(p.second, g, oss);
  } catch (...) {
    return graph_status::failure;
  }
}

exec_pair DmaCheckpointWait::compile(Graph& g) const {
  // A slot no setter sized would be read past the table.
  if (tag_slot >= g.dma_tag_slots.load())
    throw std::runtime_error("DmaCheckpointWait on tag slot " + std::to_string(tag_slot) + " that nothing sets");
  return {&DmaCheckpointWait::wait, static_cast<Executable const*>(this)};
}

exec_pair DmaCheckpointSet::compile(Graph&) const {
  return {&DmaCheckpointSet::set, static_cast<Executable const*>(this)};
}

char const* DmaCheckpointWait::description() const {
  return "Waits for a previously started DMA to complete before proceeding";
}

char const* DmaCheckpointSet::description() const {
  return "Records a previous DMA operation's completion tag in a table, so that DmaCheckpointWait can wait for it. "
         "Some Ops, such as SpillOp and FillOp, can record their own tag, and don't need this.";
}

GraphStatus DmaCheckpointWait::wait(void const* object, Graph* g, OsS) {
  auto const* op = static_cast<DmaCheckpointWait const*>(static_cast<Executable const*>(object));
  // The table's size at run time is compared again, apart from the slot count tested when
  // compiling.
  if (op->tag_slot >= g->dma_tags.size()) {
    OPLOG_ERROR("tag slot %u beyond the DMA tag table (%u)", op->tag_slot, static_cast<unsigned>(g->dma_tags.size()));
    return graph_status::failure;
  }
  const dma_id_t id = g->dma_tags[op->tag_slot];
  if (g->dma_manager.wait_for(id) != 0) {
    OPLOG_ERROR("DMA checkpoint %u: the DMA engine failed transfer %X", op->tag_slot, id);
    return graph_status::failure;
  }
  return graph_status::success;
}

GraphStatus DmaCheckpointSet::set(void const* object, Graph* g, OsS) {
  auto const* op = static_cast<DmaCheckpointSet const*>(static_cast<Executable const*>(object));
  if (op->tag_slot >= g->dma_tags.size()) {
    OPLOG_ERROR("tag slot %u beyond the DMA tag table (%u)", op->tag_slot, static_cast<unsigned>(g->dma_tags.size()));
    return graph_status::failure;
  }
  // Takes whatever was queued last on the ring, so this op must run after the transfer it marks
  // and before another one is queued.
  g->dma_tags[op->tag_slot] = g->dma_manager.last;
  return graph_status::success;
}

void raise_tag_slot_count(std::atomic<uint32_t>& count, uint32_t slot) {
  uint32_t seen = count.load();
  // An atomic maximum, since ops can be constructed on several workers. A failed exchange reloads
  // seen, and the loop ends once the count is above the slot: slot 4 raises it from 0 to 5, and
  // slot 2 then leaves it at 5.
  while (seen <= slot && !count.compare_exchange_weak(seen, slot + 1)) {
  }
}

// ---- registration ----

namespace {

// Each static instance registers its class during program start-up: first the name with the
// in-place constructor and destructor used for loading, then the cost information.
template <class C>
struct MetaReg {
  MetaReg(char const* name, size_align_code_t code)
      : reg(&typeid(C), name, {&destroy_op_in_place, &construct_op<C>, 0, 0, code}, kLogFile) {
    register_op_info(typeid(C), {&constant_cost, 256.0f}, 0, nullptr, false, name);
  }
  OpClassRegistrar reg;
};

// Fixed sizes that the build enforces: adding a field to one of these ops stops compilation here,
// next to the size codes passed below.
static_assert(sizeof(SpillOp) == 12 && sizeof(FillOp) == 12);
static_assert(sizeof(DmaCheckpointWait) == 12 && sizeof(DmaCheckpointSet) == 12);

const MetaReg<SpillOp> g_spill("@Spill", 50);
const MetaReg<FillOp> g_fill("@Fill", 50);
const MetaReg<DmaCheckpointSet> g_set("@DmaCheckpointSet", 50);
const MetaReg<DmaCheckpointWait> g_wait("@DmaCheckpointWait", 50);

}  // namespace

}  // namespace trisk
