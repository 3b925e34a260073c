// What a loaded graph needs to run besides its ops: its VTCM window, the
// worker counts of the background units, the links and shared memory of a
// multi-VXU group, option finalisation and the Trevo apertures.
#include <cstring>
#include <new>
#include <string>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/ormand_env.h"
#include "os_api.h"

namespace {

constexpr const char* kLogFile = "graph_exec_resources.cc";

constexpr uint64_t kMiB = 1024 * 1024;
// An option of -1 becomes this value through u32. setup_vtcm reads it as "not given in bytes" and
// turns to the KiB option, then the MiB one. It is also the largest 32-bit value, so the same
// constant serves as the upper bound of the range check there.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr uint64_t kApertureGap = 64 * 1024;
constexpr int kTrevoFailed = 30;
// Masks out the bit of value 4: weights_compressed of 4 alone gives zero in trevo_setup, while 5
// still leaves bit 0 set and asks for the weight regions.
constexpr uint32_t kWeightBitsOtherThanBit2 = ~4u;

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// The Trevo format table: row k (1..11) is {k + 1, k, k + 1}, row 0 is {0, 0, 0}.
struct TrevoFormat {
  uint32_t kind, aperture, format;
};
constexpr TrevoFormat kTrevoFormats[12] = {{0, 0, 0},  {2, 1, 2},  {3, 2, 3},  {4, 3, 4},   {5, 4, 5},   {6, 5, 6},
                                           {7, 6, 7},  {8, 7, 8},  {9, 8, 9},  {10, 9, 10}, {11, 10, 11}, {12, 11, 12}};

// The kind of the first row whose column (aperture or format) holds v; `absent` when none.
uint8_t trevo_kind(uint32_t TrevoFormat::*column, uint32_t v, uint8_t absent) {
  // The scan starts at row 0, so a value of 0 gives kind 0 and not `absent`. The format column has
  // no 1, so format 1 does give `absent`.
  for (TrevoFormat const& f : kTrevoFormats) {
    if (f.*column == v) return static_cast<uint8_t>(f.kind);
  }
  return absent;
}

// Selectors 1 to 4 give 256, 512, 768 and 1024; any other selector gives 0.
uint16_t trevo_size_param(uint32_t selector) { return selector >= 1 && selector <= 4 ? 256 * selector : 0; }

// The ring sizes an option may ask for stay a few megabytes.
constexpr size_t kMaxRingBytes = 4 * kMiB;
static_assert(size_t{kMaxRecordRingSize} * Graph::kRunTraceRecordBytes <= kMaxRingBytes);
static_assert(size_t{kMaxRecordRingSize} * Graph::kYieldStatsRecordBytes <= kMaxRingBytes);

// Grows a ring to the capacity an option asks for and never shrinks it. Zero or a negative option
// leaves the ring alone, as does a request no larger than what a ring with records already uses.
template <size_t N>
void grow_ring(RecordRing<N>& ring, int32_t option, char const* what) {
  if (option <= 0) return;
  const size_t r = static_cast<size_t>(option);
  if (ring.last >= 0 && r <= ring.in_use()) return;
  if (r > ring.records.size()) ring.records.resize(r);
  ZLOG_INFO(kLogFile, "%s:%d:New %s capacity: %zu\n", __LINE__, what, ring.records.size());
}

}  // namespace

// ---- VTCM ----

bool Graph::setup_vtcm(OrmandNNEnv& env, unsigned need, MultiVxuInfo const& mvi, trisk::McEntryList const& entries,
                       ormand_nn_wide_iovec_t const& vtcm_backup, Graph* parent) {
  // Sizes are worked out in 64 bits, so that a large MiB option cannot wrap before the range check
  // below. Without a total option the total is just what the graph needs.
  uint64_t total = need;
  const uint32_t total_opt = u32(options.vtcm_total_size);
  if (total_opt != 0) {
    uint64_t candidate = total_opt;
    if (total_opt == kUnset) {
      candidate = u32(options.vtcm_total_kb) != kUnset ? uint64_t{u32(options.vtcm_total_kb)} * 1024
                                                        : uint64_t{u32(options.vtcm_total_mb)} * kMiB;
    }
    // A candidate of zero, such as an unset byte and KiB option with a MiB option of 0, counts as
    // no request and keeps the total at `need`.
    if (candidate != 0) {
      if (candidate < need) {
        GLOG_ERROR("Total VTCM size (%zu) must be greater than or equal to the amount used by the graph (%zu).",
                   static_cast<size_t>(candidate), static_cast<size_t>(need));
        return false;
      }
      total = candidate;
    }
  }
  // Zero means no page size was asked for and skips the check. Otherwise one page must cover the
  // whole need.
  const uint64_t page = uint64_t{u32(options.vtcm_page_mb)} * kMiB;
  if (page != 0 && page < need) {
    GLOG_ERROR("Requesting VTCM page size %dMB smaller than used space %dMB is not supported", options.vtcm_page_mb,
               static_cast<int>(need));
    return false;
  }
  uint64_t offset = u32(options.vtcm_offset);
  if (offset == kUnset) {
    offset = u32(options.vtcm_off_kb) != kUnset ? uint64_t{u32(options.vtcm_off_kb)} * 1024
                                                : uint64_t{u32(options.vtcm_off_mb)} * kMiB;
  }
  // Counted from the end, the offset is the distance between the end of the window and the end of
  // the total. With a total of 8 MiB, a need of 2 MiB and an offset of 1 MiB the window starts at
  // 8 - (1 + 2) = 5 MiB. An unknown word only warns and the offset counts from the beginning.
  if (!options.vtcm_off_whence.empty()) {
    if (options.vtcm_off_whence == "end") {
      // A window that does not fit gives an offset the wrapper refuses.
      offset = offset + need <= total ? total - (offset + need) : uint64_t{kUnset};
    } else if (options.vtcm_off_whence != "begin") {
      GLOG_WARN("Unknown VTCM whence option %s.  Expected 'begin' or 'end'.", options.vtcm_off_whence.c_str());
    }
  }
  // The wrapper takes 32-bit sizes and the casts below would cut larger ones: a total of 4096 MiB
  // is 2^32 and would arrive as 0. The value kUnset itself passes here and is left for the wrapper
  // to judge.
  if (total > kUnset || page > kUnset || offset > kUnset) {
    GLOG_ERROR("VTCM sizes out of range: total %llu, page %llu, offset %llu", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(page), static_cast<unsigned long long>(offset));
    return false;
  }
  const uint32_t timeout = u32(options.vtcm_request_timeout);
  // An option outside the valid range leaves the time-out as it was. run_once sets it again before
  // each acquire, from the same option or the default.
  if (vtcm_timeout_valid(timeout)) vtcm_wrapper.vtcm.timeout_us = timeout;

  if (parent != nullptr) {
    // The window, the yield buffer and the unit information are the root's.
    vtcm_root = trisk::graph_registry_hold(parent);
    if (!vtcm_root) {
      GLOG_ERROR("Inherited VTCM: root graph %p is not a registered graph", static_cast<void*>(parent));
      return false;
    }
  }
  const VtcmSharedBuffer backup{vtcm_backup.address, vtcm_backup.length};
  static const trisk::McEntryList kNoEntries;
  // The entries go to the wrapper only for a graph on a single VXU. In a multi-VXU group it gets
  // an empty list, and setup_multi_vxu handles the entries once the doorbells exist.
  return vtcm_wrapper.init(env, vxu_index < 0 ? 0u : static_cast<unsigned>(vxu_index), options.vtcm_ctx_grp,
                           static_cast<unsigned>(total), need, static_cast<unsigned>(offset),
                           static_cast<unsigned>(page), options.vtcm_clear_on_release != 0,
                           mvi.vxu_count <= 1 ? entries : kNoEntries, &backup,
                           parent ? &parent->vtcm_wrapper : nullptr) == 0;
}

// ---- multi-VXU ----

bool Graph::setup_vxu(OrmandNNEnv const& env, MultiVxuInfo const& mvi) {
  // A negative index in the group information keeps the graph's own.
  if (mvi.vxu_index >= 0) vxu_index = mvi.vxu_index;
  // Only a child in a group of more than one needs a link; a root or a lone graph is done here.
  if (!(mvi.vxu_count > 1 && mvi.parent != nullptr)) return true;
  // Parent and child share ownership of one handler, which is built around the child.
  auto link = std::make_shared<trisk::ChildGraphHandler>(this);
  mvi.parent->multi_vxu = link;
  multi_vxu = std::move(link);
  const int64_t n = const_cast<OrmandNNEnv&>(env).num_vxus();
  if (int64_t{vxu_index} < n) {
    if (mvi.parent->vxu_index != vxu_index) return true;
    GLOG_ERROR("VXU of child graph must be different from parent's.");
    return false;
  }
  GLOG_ERROR("VXU assignment exceeds number of VXUs available.");
  return false;
}

// Gives this VXU its doorbell words. The last VXU of the group then also fills in the multicast
// addresses of both graphs, which are read from the peer's window and doorbell vector, so the
// parent must have both in place by then.
bool Graph::setup_multi_vxu(MultiVxuInfo const& mvi, trisk::McEntryList const& entries) {
  if (vxu_index < 0) {
    GLOG_ERROR("Attempting to setup a multi-VXU graph but the Graph's VXU was not set.");
    return false;
  }
  // Starting at 1 keeps the vector non-empty, so data() is usable even when no entry names this
  // VXU. Entries for doorbells 0, 5 and 2 give 6 words, passed on as 24 bytes.
  uint32_t count = 1;
  for (trisk::McEntry const& e : entries) {
    auto const* d = std::get_if<trisk::DoorbellEntry>(&e);
    if (d == nullptr || d->core_id != static_cast<uint32_t>(vxu_index)) continue;
    // The number comes from the caller's entries: past a VXU's 128 doorbells it
    // would size the vector without bound and name words no lookup reaches.
    if (d->count >= trisk::kMcDoorbellsPerCore) {
      GLOG_ERROR("doorbell %u of VXU %d beyond the %u doorbells of a VXU", d->count, vxu_index,
                 trisk::kMcDoorbellsPerCore);
      return false;
    }
    if (d->count + 1 > count) count = d->count + 1;
  }
  // The multicast data of this graph and of its peer keep the raw address of this vector. A later
  // resize that moves the storage would leave them pointing at freed memory.
  doorbells.resize(count, 0);
  trisk::McData& mc = vtcm_wrapper.mc;
  // The usable length is kept in bytes, as for a shared doorbell block, since
  // the doorbell lookups bound their reads in bytes; the line gives the words.
  mc.set_l2tcm(doorbells.data(), 4 * count);
  GLOG_VERBOSE("core%u: l2tcm_ptr=%p l2tcm_size=%u", mc.core_id, static_cast<void*>(doorbells.data()), count);

  // In a group of two, VXU 0 returns here and VXU 1 goes on to link both directions.
  if (mvi.vxu_count < 2 || static_cast<uint32_t>(vxu_index) != mvi.vxu_count - 1) return true;
  Graph* parent = trisk::graph_registry_find_parent(this);
  if (parent == nullptr) {
    GLOG_ERROR("Could not find parent of multi-VXU graph.");
    return false;
  }
  return parse_multi_vxu_data(this, parent, entries) && parse_multi_vxu_data(parent, this, entries);
}

// Fills in one direction: where `self` reaches `peer`. Each slave entry on the peer's VXU maps its
// MCID to the peer's VTCM when the flag is set, else to its doorbell words. The master entries of
// `self` are then checked.
bool Graph::parse_multi_vxu_data(Graph* self, Graph* peer, trisk::McEntryList const& entries) {
  for (trisk::McEntry const& e : entries) {
    auto const* s = std::get_if<trisk::SlaveEntry>(&e);
    if (s == nullptr || s->core_id != static_cast<uint32_t>(peer->vxu_index)) continue;
    if (s->flag != 0) {
      void* vtcm = peer->vtcm_wrapper.vtcm.vtcm_ptr;
      self->vtcm_wrapper.mc.set_mcid_ptr(s->mcid, reinterpret_cast<uintptr_t>(vtcm), peer->vtcm_wrapper.vtcm.size);
      GLOG_INFO("MCID %d: vxu=%d vtcm=%p", static_cast<int>(s->mcid), peer->vxu_index, vtcm);
    } else {
      uint32_t* db = peer->doorbells.data();
      self->vtcm_wrapper.mc.set_mcid_ptr(s->mcid, reinterpret_cast<uintptr_t>(db),
                                         static_cast<uint32_t>(4 * peer->doorbells.size()));
      GLOG_INFO("MCID %d: vxu=%d db=%p", static_cast<int>(s->mcid), peer->vxu_index, static_cast<void*>(db));
    }
  }
  bool ok = true;
  for (trisk::McEntry const& e : entries) {
    auto const* m = std::get_if<trisk::MasterEntry>(&e);
    if (m == nullptr || m->core_id != static_cast<uint32_t>(self->vxu_index)) continue;
    // The port mask must hold exactly the peer's bit: peer VXU 1 needs mask 2. An index outside 0
    // to 31 gives 0, since shifting by it would be undefined.
    const uint32_t want = peer->vxu_index >= 0 && peer->vxu_index < 32 ? 1u << peer->vxu_index : 0;
    if (m->pm != want) {
      GLOG_ERROR("Unknown port mask %x", m->pm);
      // The loop goes on after a mismatch so that each bad mask is logged.
      ok = false;
    }
  }
  return ok;
}

// Lays out a block shared by all cores: 8 bytes of barrier state, then one doorbell area per core.
// A null address is accepted and leaves only a barrier private to this graph. run_once waits on
// this barrier before a multi-core run. An address above 32 bits returns 7, other refusals -1.
int Graph::set_shared_doorbells(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) {
  if ((address.address >> 32) != 0) return 7;
  if (!options.spill_fill_instead_of_multicast && !shared_doorbells) {
    GLOG_ERROR("shared doorbells not expected!");
    return -1;
  }
  trisk::McData& mc = vtcm_wrapper.mc;
  const uint64_t required = 8 + uint64_t{trisk::kMcDoorbellAreaBytes} * mc.num_cores;
  if (length < required) {
    GLOG_ERROR("insufficient shared doorbell memory! expected=%lu actual=%lu", static_cast<unsigned long>(required),
               length);
    return -1;
  }
  auto* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address.address));
  // The barrier's state: the block's first 8 bytes, or the barrier object itself.
  auto* st = block ? reinterpret_cast<nn_barrier_state*>(block) : &doorbell_barrier.own;
  doorbell_barrier.state = st;
  // Core 0 alone initialises a shared state, as a reset by another core could wipe out arrivals
  // already counted. Without a block the state is this graph's own, so any core fills it.
  if (mc.core_id == 0 || block == nullptr) {
    std::memset(st, 0, sizeof *st);
    st->word = static_cast<uint16_t>(mc.num_cores);
    st->total = static_cast<uint16_t>(mc.num_cores);
  }
  st->spin = 1;
  if (block == nullptr) return 0;  // no doorbell block to point into
  uint8_t* doorbell_base = block + 8;
  // Both the MCID and the L2TCM range start at the first core's area and span the areas of all
  // cores, not just this core's.
  mc.set_mcid_ptr(0, reinterpret_cast<uintptr_t>(doorbell_base), static_cast<uint32_t>(length - 8));
  mc.set_l2tcm(doorbell_base, static_cast<uint32_t>(length - 8));
  GLOG_VERBOSE("core%u: doorbells_ptr = %p core_doorbell_ptr = %p", mc.core_id, static_cast<void*>(doorbell_base),
               static_cast<void*>(doorbell_base + trisk::kMcDoorbellAreaBytes * mc.core_id));
  GLOG_VERBOSE("core%u: MAX_DOORBELLS_MEMORY_SIZE_PER_CORE=%u", mc.core_id, trisk::kMcDoorbellAreaBytes);
  GLOG_VERBOSE("core%u: MAX_DOORBELLS_PER_CORE=%u", mc.core_id, trisk::kMcDoorbellsPerCore);
  GLOG_VERBOSE("core%u: num_cores=%u barrier=%p", mc.core_id, mc.num_cores, static_cast<void*>(&doorbell_barrier));
  return 0;
}

// ---- shared buffers ----

int Graph::set_shared_spillfill(trisk::far_vm_ptr_tmpl_t address, unsigned length) {
  // The allocator does the work, here and in the two setters below; a graph without one returns
  // -1. do_graph_env_setup refuses a run while the allocator still reports a pool awaiting its
  // buffer.
  fa::RuntimeAllocator* a = runtime_allocator();
  return a ? a->set_shared_spillfill(address, length) : -1;
}

int Graph::set_mc_shared_buffer(trisk::far_vm_ptr_tmpl_t const& address, unsigned length) {
  fa::RuntimeAllocator* a = runtime_allocator();
  return a ? a->set_mc_shared_buffer(address, length) : -1;
}

int Graph::set_shared_tensors(trisk::far_vm_ptr_tmpl_t const& address, unsigned long length) {
  fa::RuntimeAllocator* a = runtime_allocator();
  return a ? a->set_shared_tensors(address, length) : -1;
}

// ---- options ----

int Graph::set_option_item(OrmandNNEnv& env, char const* name, std::string const& value) {
  if (name == nullptr) return -1;
  const int r = options.set_option(name, value);
  if (r != 0) return r;
  // Each accepted option finalises the whole set again. A -1 from here also puts the graph in the
  // exception state, unlike the -1 for a null name.
  return set_option_finalize(env);
}

int Graph::get_option_item(char const* name, std::string& value) const {
  if (name == nullptr) return -1;
  return options.get_option(name, value);
}

// Runs after every option change, so each step must bear repeating. The const memgroups option is
// forced off whatever the caller set. Refused worker counts leave the graph in the exception
// state, and do_graph_env_setup then turns runs away.
int Graph::set_option_finalize(OrmandNNEnv& env) {
  options.enable_const_memgroups = false;
  if (!update_bkgrnd_worker_counts(env)) {
    state = GRAPH_STATE_EXCEPTION;
    return -1;
  }
  grow_ring(run_trace, options.run_trace_size, "run trace");
  grow_ring(yield_stats, options.yield_stats_size, "yield stats");
  // The generator is built once and a later seed does not replace it here; each run with a
  // non-zero seed calls reseed_op_delay.
  if (options.op_delay_seed != 0 && !op_delay) op_delay = std::make_unique<OpDelayRandom>(u32(options.op_delay_seed));
  return 0;
}

// Has the environment check the requested counts and writes the counts it returns back into the
// options. Sarn comes first because the Tolm check depends on it: with no Sarn option the
// environment's own count is passed on.
bool Graph::update_bkgrnd_worker_counts(OrmandNNEnv& env) {
  uint32_t sarn = env.sarn_threads();
  if (options.sarn_threads > 0) {
    auto [ok, n] = env.check_sarn_threads(u32(options.sarn_threads));
    if (!ok) return false;
    options.sarn_threads = static_cast<int32_t>(n);
    sarn = n;
  }
  if (options.dreb_threads > 0) {
    auto [ok, n] = env.check_dreb_threads(u32(options.dreb_threads));
    if (!ok) return false;
    options.dreb_threads = static_cast<int32_t>(n);
  }
  // Unlike the two counts above, zero is a real request here and is checked; only a negative value
  // means unset.
  if (options.tolm_bg_threads >= 0) {
    auto [ok, n] = env.check_tolm_threads(u32(options.tolm_bg_threads), sarn);
    if (!ok) return false;
    options.tolm_bg_threads = static_cast<int32_t>(n);
  }
  return true;
}

// ---- Trevo ----

int Graph::trevo_setup() {
  // do_graph_env_setup calls this on every run, so the flag makes later runs return at once until
  // trevo_finalize clears it.
  if (trevo.setup) return 0;
  fa::RuntimeAllocator* a = runtime_allocator();
  uint64_t address = a ? a->shared_spillfill_address() : 0;
  for (unsigned k = 0; k < 3; ++k) {
    // The allocator gives sizes in units of 256 bytes. Apertures follow one another from the
    // spill/fill address with a 64 KiB gap, and an empty one takes no room. From 0x10000000 with
    // units 0x1000, 0 and 0x800, aperture 0 starts at 0x10000000, aperture 1 gets address 0 and
    // aperture 2 starts at 0x10110000.
    const uint64_t size = a ? uint64_t{a->aperture_size(k)} * 256 : 0;
    trevo.aperture_size[k] = static_cast<uint32_t>(size);
    trevo.aperture_address[k] = size != 0 ? address : 0;
    if (size != 0) address += size + kApertureGap;
  }
  trevo.context.query(vtcm_wrapper.vtcm.ctx);

  const bool combine = options.combine_weight_spill_fill_trevo_apertures;
  const bool weight_bits = (weights_compressed & kWeightBitsOtherThanBit2) != 0;
  // When apertures are combined and weights need regions, trevo_weight_setup takes over the
  // coalesced aperture and no separate spill/fill regions are added. A failure here is only
  // logged, while a failed weight setup ends the run's setup.
  if ((options.enable_trevo || combine) && !(combine && weight_bits)) {
    if (trevo_spill_fill_setup() != 0) GLOG_ERROR("trevo_spill_fill_setup failed");
  }
  if (weight_bits) {
    const int r = trevo_weight_setup();
    if (r != 0) {
      GLOG_ERROR("trevo_weight_setup failed");
      return r;
    }
  }
  const int r = trevo.context.configure();
  if (r >= 0) {
    trevo.setup = 1;
    return 0;
  }
  GLOG_ERROR("acquire_aperture failed ret = %d", r);
  trevo.context.release_regions();
  trevo.region_mask = 0;
  // Without compressed weights the run goes on with no regions, and setting the flag stops later
  // runs from trying again. With them the error is returned and the flag stays clear, so the next
  // run makes a new attempt.
  if (!weight_bits) {
    trevo.setup = 1;
    return 0;
  }
  return kTrevoFailed;
}

// Adds a region for each spill/fill aperture that has both address and size, backed by a buffer of
// one byte per 256 bytes of aperture: 1 MiB needs 4096 bytes.
int Graph::trevo_spill_fill_setup() {
  for (unsigned k = 0; k < 3; ++k) {
    const uint64_t address = trevo.aperture_address[k];
    const uint32_t size = trevo.aperture_size[k];
    if (address == 0 || size == 0) continue;
    void* buf = nullptr;
    try {
      buf = allocator->tracked_aligned_alloc(4096, size / 256, nullptr);
    } catch (std::bad_alloc const&) {
      // An aperture whose buffer cannot be allocated is left out, without its bit in region_mask,
      // and the others are still set up.
      continue;
    }
    os_dcache_inv(buf, size / 256);
    // Aperture 0 gives kind 0 and aperture 1 kind 2. Aperture 2 gives kind 3, which the next line
    // turns into 0.
    uint8_t kind = trevo_kind(&TrevoFormat::aperture, k, 2);
    if (kind == 3 || kind == 4) kind = 0;
    // Recorded before the region is added, so that trevo_finalize can free the buffer even when
    // adding it fails.
    trevo.spill_fill_buffer[k] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));
    TrevoRegionDesc d{};
    d.kind = kind;
    d.attr1 = 1;
    if (trevo.context.add_region(address, size, reinterpret_cast<uintptr_t>(buf), d) < 0) return kTrevoFailed;
    trevo.region_mask |= 1u << k;
  }
  return 0;
}

// Adds one region per complete weight pair, the second address being the buffer that goes with the
// first range. It fails when there are no pairs at all, while an incomplete pair is just skipped.
int Graph::trevo_weight_setup() {
  fa::RuntimeAllocator* a = runtime_allocator();
  if (a == nullptr || a->weight_pairs().empty()) return kTrevoFailed;
  trevo.weight_pairs = a->weight_pairs();
  int coalesced = -1;
  if (options.combine_weight_spill_fill_trevo_apertures) {
    for (int k = 0; k < 3; ++k) {
      if (trevo.aperture_size[k] == 0 || trevo.aperture_address[k] == 0) continue;
      // The first usable aperture becomes the coalesced one; further ones are only logged.
      if (coalesced == -1) {
        coalesced = k;
      } else {
        GLOG_DEBUG(
            "Multiple compression formats detected, but coalesced apertures enabled. Defaulting to coalesced "
            "apertures");
      }
    }
  }
  for (fa::WeightPair const& p : trevo.weight_pairs) {
    if (p.first_address == 0 || p.first_size == 0 || p.second_address == 0) continue;
    if (p.second_address <= UINTPTR_MAX)
      os_dcache_cleaninv(reinterpret_cast<void*>(static_cast<uintptr_t>(p.second_address)), p.first_size / 256);
    TrevoRegionDesc d{};
    d.kind = trevo_kind(&TrevoFormat::format, weights_compression_format, 0);
    d.param = trevo_size_param(weights_compression_swizzle);
    d.param_given = 1;
    // Regions in a coalesced aperture carry the same value as those of trevo_spill_fill_setup;
    // separate weight regions carry 2.
    d.attr1 = coalesced >= 0 ? 1 : 2;
    d.attr2 = p.any_buffer;
    if (trevo.context.add_region(p.first_address, p.first_size, p.second_address, d) < 0) return kTrevoFailed;
  }
  if (coalesced >= 0) trevo.region_mask |= 1u << coalesced;
  return 0;
}

// Regions go first because they refer to the buffers freed next. Zeroing each buffer word makes a
// second call harmless, and clearing the flag lets the next trevo_setup build everything anew.
int Graph::trevo_finalize() {
  trevo.context.release_regions();
  for (uint32_t& b : trevo.spill_fill_buffer) {
    if (b != 0 && allocator) allocator->tracked_free(reinterpret_cast<void*>(static_cast<uintptr_t>(b)));
    b = 0;
  }
  trevo.setup = 0;
  return 0;
}
