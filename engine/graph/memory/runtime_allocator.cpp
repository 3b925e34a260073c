// Loading the allocator section: pool records, big buffers and the pool table.
#include "engine/graph/memory/runtime_allocator.h"

#include <algorithm>
#include <new>

#include <sys/mman.h>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator_load.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"
#include "os_api.h"
#include "platform/fenro_mem.h"

namespace fa {
namespace {

constexpr const char* kLogFile = "runtime_alloc.cc";

// Works for any nonzero a, not just powers of two: 1000 with 256 gives 1024.
constexpr uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Sizes are in units of 8 bytes. Up to 0x3BFFFF they stay as they are, from there up to 0x3FFFFF
// they become 0x400000, and above that they go to the next multiple of 0x20000: 0x400001 becomes
// 0x420000.
uint32_t roundup_buffer_size(uint32_t u) {
  if (u <= 0x3BFFFFu) return u;
  if (u <= 0x3FFFFFu) return 0x400000u;
  return static_cast<uint32_t>(round_up(u, 0x20000u));
}

std::unique_ptr<RuntimeAllocator> RuntimeAllocator::make_allocator(Graph& g, bool) {
  return std::make_unique<RuntimeAllocator>(g);
}

// Pool 0 is the TCM and exists from the start; release_pools keeps it, so mempools_[0] can be used
// at any time.
RuntimeAllocator::RuntimeAllocator(Graph& g) : Allocator(&g) {
  PoolDesc tcm;
  tcm.alignment = 1024;
  tcm.memclass = kMemTCM;
  mempools_.push_back(tcm);
}

RuntimeAllocator::~RuntimeAllocator() { release_pools(); }

// Has to come before deserialize, which checks the graph's TCM use against this size and puts the
// base in pool 0.
void RuntimeAllocator::set_tcm_pool(void* base, unsigned size) {
  tcm_base_ = base;
  tcm_size_ = size;
}

void RuntimeAllocator::set_largest_memory_alloc_size(unsigned limit) {
  buffer_limit_ = std::min(limit, 0xFFFFFF00u);
}

// If all three stay 0, setup_mempools derives the first one from the size of the spill/fill pool.
void RuntimeAllocator::set_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2) {
  apertures_[0] = a0;
  apertures_[1] = a1;
  apertures_[2] = a2;
}

bool RuntimeAllocator::is_shared_spillfill(unsigned cls, bool flag) const {
  return cls == kMemSpillFill && !flag && owner().options.deser_share_spill_fill;
}

bool RuntimeAllocator::should_allocate_memory(bool copyless, unsigned cls, bool flag) const {
  if (is_copyless_weights(copyless, cls)) return false;
  if (cls == kMemSpillFill) return !flag && !owner().options.deser_share_spill_fill;
  return true;
}

// Returns the room a pool needs in a big buffer, in units of 8 bytes. One extra alignment is added
// so that the block can be aligned wherever it starts: 1000 bytes at alignment 16 use 256, giving
// 1024 + 256 = 1280 bytes, or 160 units.
uint64_t RuntimeAllocator::alloc_size_from_params(uint64_t size, uint32_t align, bool flag, unsigned cls) const {
  // A shared spill/fill pool gets its memory from elsewhere and takes no room.
  if (cls == kMemSpillFill && flag) return 0;
  uint64_t a = std::max<uint64_t>(align, 256);
  return (round_up(size, a) + a) / 8;
}

// Grows a pool when weights and spill/fill share apertures; extra is the spill/fill size. With
// size 4096 and extra 65536, the first of a pair becomes 69632, and a pool with flag 4 but not
// 0x100 becomes 4352. Spill/fill pools themselves don't grow.
uint64_t RuntimeAllocator::adjust_pool_size(uint64_t size, unsigned cls, uint32_t flags, uint64_t extra,
                                            bool pair) const {
  if (cls == kMemSpillFill || !owner().options.combine_weight_spill_fill_trevo_apertures) return size;
  if (pair) return size + extra;
  if ((flags & 0x104) == 4) return size + extra / 256;
  return size;
}

// pool_id starts at 1, while pool_specs_ starts at 0. The pool's own record must already be read,
// since its size is compared here. A nonzero address proves that the table has an entry, so
// lookup_pool cannot return null below.
uint64_t RuntimeAllocator::demand_address(Load& ld, unsigned pool_id) const {
  uint64_t a = get_demand_paged_pool_address(owner(), ld.d, pool_id);
  // The pool's blocks must all lie in its region of the buffer.
  if (a != 0 && pool_id <= pool_specs_.size() &&
      owner().moe_va_table->lookup_pool(pool_id)->size < pool_specs_[pool_id - 1].size)
    return 0;
  return a;
}

// Reads the allocator section from the stream. Returns 0, or -1 with the error text set.
int RuntimeAllocator::deserialize(OrmandNNEnv& env, trisk::Deserializer& d, uint64_t weights, unsigned weights_len,
                                  ormand_nn_wide_iovec_t const& weights_buffer,
                                  ormand_nn_wide_iovec_t const& placeholder_buffer,
                                  ormand_nn_wide_iovec_t const& mc_tensor_buffer) {
  // The value isn't used, but the word must be consumed for the following reads to line up.
  d.deserialize_uint32();
  set_mode(4);
  Load ld{env, d, weights, weights_len, weights_buffer, placeholder_buffer, mc_tensor_buffer};
  int rc = 0;
  uint32_t used = d.deserialize_uint32();
  if (used > tcm_size_) {
    SLOG_ERROR("TCM size used during allocation (%zu) it greater than the current TCM size (%zu)",
               static_cast<size_t>(used), static_cast<size_t>(tcm_size_));
    d.set_error_text("Allocation time TCM size greater than current TCM size");
    // Doesn't return yet: the pools are still read, and the result stays -1 whatever they give.
    rc = -1;
  }
  if (!deserialize_pools(ld)) {
    d.set_error_text("failed to deserialize pools");
    SLOG_ERROR("failed to deserialize pools");
    rc = -1;
  }
  return rc;
}

// The order matters: the records plan the big buffers, setup_mempools allocates by that plan, the
// named buffers are registered, and then set_pool_data fills the pools. Reading stops at the first
// failure.
bool RuntimeAllocator::deserialize_pools(Load& ld) {
  trisk::Deserializer& d = ld.d;
  uint32_t n = d.deserialize_uint32();
  // Three words per record and the closing word must be there before the
  // tables are sized by n.
  if (n == 0 || n > kMaxPools || uint64_t{n} * 12 + 4 > d.bytes_left()) {
    SLOG_ERROR("pool count not sane");
    return false;
  }
  ld.n = n;
  // Drops the pools of an earlier load. Must come before big_buffer_pools is set, because
  // release_pools uses the old value to choose how to free them.
  release_pools();
  // Weights are used in place when there is a source for them, the stream marks them as const
  // extents, and the options don't force a copy.
  ld.copyless = (ld.weights != 0 || !d.const_extent_descs.empty()) && (d.const_extent_flag & 1) != 0 &&
                !owner().options.deser_force_non_copyless;
  // The table ends up with at most n pools, so adding one never moves the others and references
  // returned by allocate_new_pool stay valid.
  mempools_.reserve(n);
  extents_.reset(new std::atomic<uint32_t>[n]);
  for (uint32_t i = 0; i < n; ++i) extents_[i].store(0, std::memory_order_relaxed);
  extent_count_ = n;
  big_buffer_pools = 1;
  pool_specs_.resize(n);
  reserve_.assign(n, false);
  bufinfos_.clear();
  if (!get_pool_and_buf_info(ld)) {
    SLOG_ERROR("error deserializing pool metadata from pickle.");
    return false;
  }
  if (!setup_mempools(ld)) {
    SLOG_ERROR("error setting up the mempools vector.");
    return false;
  }
  if (d.const_extent_flag & 1) {
    if (ld.weights != 0) d.named_weight_bufs["<default>"] = {ld.weights, ld.weights_len};
    // The separate weights buffer wins if it has both an address and a length; otherwise the plain
    // weights pointer also serves under this name.
    if (ld.weights_buffer.address != 0 && ld.weights_buffer.length != 0) {
      d.named_weight_bufs["<default_weights>"] = {ld.weights_buffer.address, ld.weights_buffer.length};
    } else {
      d.named_weight_bufs["<default_weights>"] = {ld.weights, ld.weights_len};
    }
  }
  if (!set_pool_data(ld)) {
    SLOG_ERROR("error loading the weight data into the mempools");
    return false;
  }
  // The closing word depends on the pool count, so a stream that was read out of step is noticed
  // here.
  if (d.deserialize_uint32() != check_word(n + 1)) {
    SLOG_ERROR("bad deserialize");
    return false;
  }
  return true;
}

// Reads the pool records into pool_specs_ and plans the big buffers without allocating anything.
// Each plan entry holds a size in units of 8 bytes and the index of the first pool that no longer
// belongs to it.
bool RuntimeAllocator::get_pool_and_buf_info(Load& ld) {
  trisk::Deserializer& d = ld.d;
  uint64_t limit_units = buffer_limit_ / 8;
  uint64_t total = 0;
  uint64_t inline_bytes = 0;  // weights the stream itself carries, with their check words
  uint64_t committed = 0;     // bytes the big buffers will take
  bool switchable = false;
  for (uint32_t i = 0; i < ld.n; ++i) {
    auto [size, align, word] = d.deserialize_uint32_x3();
    PoolSpec& s = pool_specs_[i];
    s.size = size;
    s.alignment = align;
    // The data-loaded mark is the allocator's own; a stream never sets it.
    word &= ~kPoolDataLoaded;
    s.flags = word >> 8;
    s.memclass = static_cast<uint8_t>(word & kPoolClassMask);
    // Accepts the powers of two from 1 to 65536. Zero is tested by itself because align & (align -
    // 1) is 0 for it too.
    if (align == 0 || align > 65536 || (align & (align - 1)) != 0) {
      SLOG_ERROR("bad align code %u in pool %d", align, static_cast<int>(i + 1));
      return false;
    }
    if (i == 0) {
      if (s.memclass != kMemTCM) {
        SLOG_ERROR("first is not TCM");
        return false;
      }
      // Checked here because setup_mempools gives pool 0 the TCM base without allocating, so
      // nothing later would notice that it is too large.
      if (size > tcm_size_) {
        SLOG_ERROR("pickled tcm size %llu is larger than available %u", static_cast<unsigned long long>(size),
                   tcm_size_);
        return false;
      }
    }
    // Without const extents a weights pool is filled from the serialized
    // graph itself: one larger than what the stream still holds is refused
    // here, before any pool memory is allocated for it.
    if (i != 0 && s.memclass == kMemWeights && size != 0 && (d.const_extent_flag & 1) == 0) {
      // Summed over the pools, so that several that would each fit in the rest of the stream but
      // not together are refused.
      inline_bytes += uint64_t{size} + 4;
      if (inline_bytes > d.bytes_left()) {
        SLOG_ERROR("weights pool %d of %llu bytes is filled from a serialized graph that holds %llu bytes more",
                   static_cast<int>(i + 1), static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(d.bytes_left()));
        return false;
      }
    }
    bool mc = (word & kPoolMcShared) != 0;
    // Pools that take no room in a big buffer: the TCM, persistent pools placed in the caller's
    // buffer, pools in the demand-paged buffer, weights used in place, and spill/fill memory that
    // is shared.
    bool no_space = i == 0 || (word & (kPoolFarMapped | kPoolPersistent)) == (kPoolFarMapped | kPoolPersistent) ||
                    demand_address(ld, i + 1) != 0 || (s.memclass == kMemWeights && ld.copyless) ||
                    (s.memclass == kMemSpillFill && (mc || owner().options.deser_share_spill_fill));
    if (!no_space) {
      uint64_t u = alloc_size_from_params(size, align, mc, s.memclass);
      // What the pools commit cannot pass the process heap: refused at the
      // records, before any pool memory is asked for.
      committed += 8 * u;
      // The sum is in bytes and includes pools that get a reserved range, since those are sorted
      // out further down.
      if (committed > FENRO_MEM_HEAP_BYTES) {
        SLOG_ERROR("pool %d of %llu bytes brings the pools to %llu bytes, more than the %llu bytes of heap",
                   static_cast<int>(i + 1), static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(committed), static_cast<unsigned long long>(FENRO_MEM_HEAP_BYTES));
        return false;
      }
      // Logged but not refused. Such a pool also meets the limit test below, so unless it is
      // reserved it starts a big buffer of its own.
      if (u > limit_units) {
        SLOG_ERROR("Runtime observes an alloc_size %zu KB > buffer_limit %zu KB", static_cast<size_t>((u + 127) / 128),
                   static_cast<size_t>(buffer_limit_ / 1024));
      }
      if (reserves(s)) {
        // Its own range, outside the big buffers.
        reserve_[i] = true;
      } else if (!pool_class_after_the_first(s.memclass)) {
        // Refused by setup_mempools before it is placed, but only after the
        // first big buffer is allocated: it takes no room there, or a bad
        // size word beside a bad class would be asked of the heap first.
      } else if (total + u >= limit_units) {
        // Closes the current buffer before pool i and starts the next one with it. With a limit of
        // 1000 units, pools of 600, 300 and 200 give a buffer of 900 and then one starting at 200.
        // If the very first pool reaches the limit, the closed buffer has size 0 and
        // allocate_buffer returns an empty one.
        bufinfos_.push_back({roundup_buffer_size(static_cast<uint32_t>(total)), i});
        total = u;
      } else {
        total += u;
      }
    }
    if ((word & (kPoolFarMapped | kPoolSwitchable)) == (kPoolFarMapped | kPoolSwitchable)) switchable = true;
  }
  // The last buffer isn't rounded up. Its end is n, which no pool index reaches, and it means that
  // the plan is never empty.
  bufinfos_.push_back({static_cast<uint32_t>(total), ld.n});
  if (switchable) initialize_switchable_bundle_table(ld.n);
  return true;
}

// Tells which pools get an address range of their own, committed later, instead of room in a big
// buffer. With prepare_only none do, just as allocate_buffer then allocates nothing.
bool RuntimeAllocator::reserves(PoolSpec const& s) const {
  // Spill/fill and persistent pools too: their memory is first used by the
  // spill/fill programs when the graph runs and by the persistent state
  // writes that wait for it.
  return (s.memclass == kMemDDR || s.memclass == kMemSpillFill) && s.size > kReserveAbove &&
         !owner().options.prepare_only;
}

uint64_t RuntimeAllocator::reserve_range(uint64_t size, uint32_t align) {
  // Address space only: no access, no memory, until commit_reserved_pools.
  const size_t length = static_cast<size_t>(size + align);
  void* m = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Keeps the unrounded start and the full length, because mprotect and munmap work on the mapping
  // itself and not on the rounded address.
  reserved_.push_back({reinterpret_cast<uintptr_t>(m), length});
  return round_up(reinterpret_cast<uintptr_t>(m), align);
}

// Makes all reserved ranges usable and then runs the waiting writes in the order they were queued.
// If a range can't be committed, it returns false with the writes still queued and none of them
// run.
bool RuntimeAllocator::commit_reserved_pools() {
  for (Reserved const& r : reserved_)
    if (mprotect(reinterpret_cast<void*>(r.start), r.length, PROT_READ | PROT_WRITE) != 0) return false;
  // Set before the writes run, so that a write which calls when_committed itself runs at once
  // instead of being queued again.
  committed_ = true;
  std::vector<std::function<void()>> writes = std::move(after_commit_);
  after_commit_.clear();
  for (auto& w : writes) w();
  return true;
}

// Queues a write while reserved memory can't be touched yet. Without reserved ranges there is
// nothing to wait for, and it runs immediately.
void RuntimeAllocator::when_committed(std::function<void()> write) {
  if (reserved_.empty() || committed_) {
    write();
  } else {
    after_commit_.push_back(std::move(write));
  }
}

// True while the whole span lies in one reserved range that is not committed. The test subtracts
// instead of adding, so a large address or size cannot wrap: in a range of 0x3000 bytes, 0x1000
// bytes at offset 0x2000 fit and 0x1001 do not.
bool RuntimeAllocator::untouched_reserved(uint64_t address, uint64_t bytes) const {
  if (committed_) return false;
  for (Reserved const& r : reserved_)
    if (address >= r.start && address - r.start <= r.length && bytes <= r.length - (address - r.start)) return true;
  return false;
}

// Allocates one planned buffer; info.size is in units of 8 bytes. A failed allocation gives {0, 0}
// with a warning, the same result as for an empty buffer.
BigBuff RuntimeAllocator::allocate_buffer(bufinfo const& info) {
  if (owner().options.prepare_only || info.size == 0) return {0, 0};
  std::unique_ptr<void, trisk::HeapFree> p = trisk::heap_malloc(uint64_t{info.size} * 8);
  if (!p) {
    SLOG_WARN("Big buffer allocation failed size=%zu", static_cast<size_t>(uint64_t{info.size} * 8));
    return {0, 0};
  }
  // Taken before release(), after which p no longer holds the pointer. From then on big_buffers_
  // owns the memory.
  uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.get()));
  big_buffers_.emplace_back(static_cast<uint64_t*>(p.release()));
  return {info.size, start};
}

// Adds one pool to the table. With an address given, the pool uses it and its size isn't rounded;
// otherwise memory comes from bb, unless no_memory is set, which records the size and leaves the
// address 0. With size 0, any address passed in is dropped.
PoolDesc& RuntimeAllocator::allocate_new_pool(uint32_t align, uint64_t size, uint16_t cls, uint64_t address,
                                              BigBuff* bb, bool no_memory) {
  PoolDesc p;
  uint32_t a = std::max<uint32_t>(align, 256);
  p.alignment = a;
  p.memclass = cls;
  if (size != 0) {
    if (address == 0) {
      size = round_up(size, a);
      if (!no_memory)
        address = reinterpret_cast<uintptr_t>(tracked_aligned_alloc(a, static_cast<uint32_t>(size), bb));
    }
    p.address = address;
    p.size = static_cast<uint32_t>(size);
    // release_pools frees a pool by itself only if alloc_size is nonzero, so a pool that has no
    // address yet is not taken for owned memory.
    p.alloc_size = address != 0 ? p.size : 0;
  }
  mempools_.push_back(p);
  return mempools_.back();
}

// Turns the records into pools, switching big buffers where get_pool_and_buf_info planned it. On
// false, the pools made so far stay in the table until release_pools.
bool RuntimeAllocator::setup_mempools(Load& ld) {
  GraphOptions& opt = owner().options;
  size_t cur = 0;
  BigBuff bb = allocate_buffer(bufinfos_[cur]);

  uint64_t s2 = 0;
  bool pair_second = false;
  for (uint32_t i = 0; i < ld.n; ++i) {
    PoolSpec const& s = pool_specs_[i];
    // Collected in a pass of its own, because a weights pool that grows by this size may come
    // before the spill/fill pool.
    if (s.memclass == kMemSpillFill) s2 = s.size;
    if (s.memclass == kMemWeights && (s.word() & (kPoolPairSecond | kPoolAnyNamedBuffer)) == kPoolPairSecond)
      pair_second = true;
  }
  // Without a second pool of a pair there is nothing to combine. The option itself is changed
  // because adjust_pool_size reads it from there.
  if (!pair_second) opt.combine_weight_spill_fill_trevo_apertures = false;
  bool combine = opt.combine_weight_spill_fill_trevo_apertures;

  PoolDesc& tcm = mempools_[0];
  tcm.address = reinterpret_cast<uintptr_t>(tcm_base_);
  tcm.size = static_cast<uint32_t>(pool_specs_[0].size);
  tcm.flags = static_cast<uint16_t>(pool_specs_[0].flags);

  for (uint32_t i = 1; i < ld.n; ++i) {
    PoolSpec const& s = pool_specs_[i];
    uint32_t w = s.word();
    uint16_t cls = s.memclass;
    if (!pool_class_after_the_first(cls)) {
      SLOG_ERROR("bad mem class %u in pool %d", static_cast<unsigned>(cls), static_cast<int>(i + 1));
      return false;
    }
    uint64_t demand = demand_address(ld, i + 1);
    bool mc = (w & kPoolMcShared) != 0;
    bool no_memory = false, took_mc_tensors = false;
    uint64_t address = 0;
    if (cls == kMemSpillFill && mc) {
      uint64_t pre = nn_os_noop();
      // The word is split into a length in the upper half and an address in the lower half:
      // 0x0002000010000000 is 0x20000 bytes at 0x10000000. A length of 0 skips the size check.
      uint64_t pre_len = pre >> 32;
      if (pre_len != 0 && pre_len < s.size) {
        SLOG_ERROR("Multicore shared buffer length %zu is not enough, need at least %llu bytes",
                   static_cast<size_t>(pre_len), static_cast<unsigned long long>(s.size));
        return false;
      }
      no_memory = true;
      address = static_cast<uint32_t>(pre);
    } else if (cls == kMemSpillFill) {
      if (opt.deser_share_spill_fill) {
        if (combine) {
          SLOG_ERROR("A shared spill/fill buffer is not supported in combination with "
                     "combine_weight_spill_fill_trevo_apertures.");
          return false;
        }
        // The address stays 0 here and is replaced by the marker 1 at the end of the loop.
        no_memory = true;
      } else if (w & kPoolFarMapped) {
        SLOG_ERROR("far mapped spill/fill for poolspec index %u is expected!", i);
        return false;
      }
    } else if (cls == kMemWeights) {
      no_memory = demand != 0 || ld.copyless;
    } else {
      no_memory = demand != 0;
      if (mc && ld.mc_tensor_buffer.address != 0) {
        if (ld.mc_tensor_buffer.length != 0 && ld.mc_tensor_buffer.length < s.size) {
          SLOG_ERROR("Multicore shared tensor buffer length %llu is not enough, need at least %llu bytes",
                     static_cast<unsigned long long>(ld.mc_tensor_buffer.length),
                     static_cast<unsigned long long>(s.size));
          return false;
        }
        // The address is set after the pool is made, so alloc_size stays 0 and release_pools
        // doesn't free the caller's buffer.
        took_mc_tensors = true;
        no_memory = true;
      }
    }

    uint64_t size = s.size;
    bool deferred = (w & (kPoolFarMapped | kPoolPersistent)) == (kPoolFarMapped | kPoolPersistent);
    if (deferred) {
      if (ld.placeholder_buffer.address == 0) {
        SLOG_ERROR("persistent state pool was prepared with persistent_state_defer_alloc but no buffer was supplied "
                   "(set ORMAND_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER before deserializing)");
        return false;
      }
      if (ld.placeholder_buffer.length < s.size) {
        SLOG_ERROR("persistent buffer length %llu is not enough, need at least %llu bytes",
                   static_cast<unsigned long long>(ld.placeholder_buffer.length),
                   static_cast<unsigned long long>(s.size));
        return false;
      }
      // With size 0, allocate_new_pool takes no memory; the real size is put back right after the
      // call.
      size = 0;
      no_memory = true;
    } else {
      // The next record may be read only if there is one, so the index test has to come first.
      bool pair = i + 1 < ld.n && (w & (kPoolPairFirst | kPoolAnyNamedBuffer)) == kPoolPairFirst &&
                  (pool_specs_[i + 1].word() & kPoolPairSecond) != 0;
      size = adjust_pool_size(size, cls, s.flags, s2, pair);
      if ((w & kPoolPersistent) && ld.placeholder_buffer.address != 0) {
        // Compared after adjust_pool_size, so the caller's buffer must also hold what the pool
        // grew by.
        if (ld.placeholder_buffer.length < size) {
          SLOG_ERROR("persistent buffer length %llu is not enough, need at least %llu bytes",
                     static_cast<unsigned long long>(ld.placeholder_buffer.length),
                     static_cast<unsigned long long>(size));
          return false;
        }
        no_memory = true;
      }
    }
    // Block offsets and the table's sizes are 32-bit.
    if (round_up(size, std::max<uint32_t>(s.alignment, 256)) > 0xFFFFFFFFu) {
      SLOG_ERROR("pool %d of %llu bytes does not fit the 32-bit address space", static_cast<int>(i + 1),
                 static_cast<unsigned long long>(size));
      return false;
    }

    // Must switch at the same pool as the plan did, or a pool would be carved from a buffer that
    // was not sized for it.
    if (cur + 1 < bufinfos_.size() && i == bufinfos_[cur].end) {
      ++cur;
      bb = allocate_buffer(bufinfos_[cur]);
    }
    // A pool that was marked for reserving may have got its memory from the caller meanwhile; then
    // no range is needed.
    if (reserve_[i] && size != 0 && !no_memory && address == 0) {
      const uint32_t a = std::max<uint32_t>(s.alignment, 256);
      size = round_up(size, a);
      address = reserve_range(size, a);
    }
    PoolDesc& p = allocate_new_pool(s.alignment, size, cls, address, &bb, no_memory);
    if (deferred) p.size = static_cast<uint32_t>(s.size);
    if (demand != 0) {
      // Set after the pool is made, so the demand-paged buffer isn't counted as allocated memory.
      // The table learns the address too, for the ops that look up entries.
      p.address = demand;
      owner().moe_va_table->set_pool_address(i + 1, demand);
    }
    if (s.flags != 0) p.flags |= static_cast<uint16_t>(s.flags);
    p.bundle_index = s.bundle_index;
    p.position = s.position;
    if (took_mc_tensors) p.address = ld.mc_tensor_buffer.address;
    if (cls == kMemSpillFill && !mc) {
      shared_spillfill_ = p.address;
      // Aperture sizes are in units of 256 bytes, rounded to whole 64 KiB: a pool of 100000 bytes
      // becomes 131072, which gives 512.
      if (apertures_[0] == 0 && apertures_[1] == 0 && apertures_[2] == 0)
        apertures_[0] = static_cast<uint32_t>(round_up(p.size, 65536) / 256);
      if (p.address == 0) {
        // To be supplied by the caller before the graph runs.
        p.address = 1;
        shared_spillfill_ = 1;
      }
    }
  }
  return true;
}

// Returns the number, counted from 1, of the first spill/fill pool still without memory, or 0 if
// none is waiting. A pool shared between cores waits at address 0, any other at the marker 1 from
// setup_mempools.
unsigned RuntimeAllocator::pool_awaiting_buffer() const {
  for (size_t i = 1; i < mempools_.size(); ++i) {
    PoolDesc const& p = mempools_[i];
    if (p.memclass != kMemSpillFill) continue;
    bool mc = (p.word() & kPoolMcShared) != 0;
    if ((mc && p.address == 0) || (!mc && p.address == 1)) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// Frees the memory of all pools and leaves just the TCM entry. Used by the destructor and before
// each load.
void RuntimeAllocator::release_pools() {
  if (big_buffer_pools) {
    // Pools inside big buffers go away with their buffer, so they must not be freed one by one.
    big_buffers_.clear();
  } else {
    for (size_t i = 0; i < mempools_.size(); ++i) {
      PoolDesc const& p = mempools_[i];
      // Reserved ranges came from mmap and are unmapped below, not passed to tracked_free.
      if (i < reserve_.size() && reserve_[i]) continue;
      if (p.address != 0 && p.alloc_size != 0 && !(p.word() & kPoolNotOwned))
        tracked_free(reinterpret_cast<void*>(static_cast<uintptr_t>(p.address)));
    }
  }
  for (Reserved const& r : reserved_) munmap(reinterpret_cast<void*>(r.start), r.length);
  reserved_.clear();
  committed_ = false;
  // Waiting writes point into the memory just released, so they are dropped and not run.
  after_commit_.clear();
  if (mempools_.empty()) {
    PoolDesc tcm;
    tcm.alignment = 1024;
    tcm.memclass = kMemTCM;
    mempools_.push_back(tcm);
  }
  mempools_.resize(1);
  weight_pairs_.clear();
}

// Finds the k-th replaceable weights pool, counting from 1, and copies it to out. Empty pools
// aren't counted. Returns the pool's number, also from 1, or 0 with out unchanged when there are
// fewer than k or k is 0.
unsigned RuntimeAllocator::find_replaceable_mempool(unsigned k, PoolDesc& out) const {
  unsigned seen = 0;
  for (size_t i = 0; i < mempools_.size(); ++i) {
    PoolDesc const& p = mempools_[i];
    if (p.memclass != kMemWeights || p.size == 0 || !(p.word() & kPoolReplaceable)) continue;
    if (++seen == k) {
      out = p;
      return static_cast<unsigned>(i + 1);
    }
  }
  return 0;
}

}  // namespace fa
