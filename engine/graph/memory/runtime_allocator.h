#pragma once
// The runtime allocator: a prepared graph's memory plan made real.
//
// The serialized graph lists a few memory pools (pool 1 is the graph's VTCM,
// the others DDR data, spill/fill and weights) and names every tensor block by
// (pool id, offset). Loading gives each pool its memory (VTCM, a share of a few
// big heap buffers, or a buffer the caller supplies), places the constant
// weights (inline in the stream, copied from or mapped in caller buffers
// described by const-extent tables), and from then on the allocator answers
// one question: which 32-bit address does (pool id, offset) denote. Blocks of
// far-mapped and switchable pools become coded addresses (a token in the low
// byte) that the kernel-facing interface resolves at run time.
//
// Every pool id, offset and length read from the stream is checked against the
// pool table, the pool or the buffer it names before it is used.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/memory/allocator.h"
#include "engine/graph/memory/far_tokens.h"
#include "engine/graph/memory/heap_array.h"
#include "engine/serial/const_extent.h"
#include "engine/serial/deserz.h"

namespace trisk {

// A caller's byte range.
template <class T>
struct vector_view {
  T* data;
  size_t size;
};

}  // namespace trisk

namespace fa {

// Bits of a pool's flags word.
enum : uint32_t {
  kPoolClassMask = 0xFF,
  kPoolMcShared = 0x100,          // multicore shared spill/fill or tensor buffer
  kPoolPairFirst = 0x200,         // first pool of a combined weight pair
  kPoolPairSecond = 0x400,        // second pool of a combined weight pair
  kPoolReplaceable = 0x800,       // weights a patch may overwrite
  kPoolFarMapped = 0x1000,        // needs a 64-bit address
  kPoolNotOwned = 0x2000,         // never freed by the allocator
  kPoolAnyNamedBuffer = 0x10000,  // weights from any named buffer
  kPoolPersistent = 0x20000,      // persistent state
  kPoolSwitchable = 0x40000,
  kPoolDataLoaded = 0x800000,  // the allocator's own mark; never taken from the stream
};

// Memory classes of pools.
enum : uint16_t {
  kMemDDR = 0,
  kMemTCM = 1,
  kMemSpillFill = 2,
  kMemWeights = 15,
};

// One pool record of the stream.
struct PoolSpec {
  u64_a8 size = 0;
  uint32_t alignment = 0;
  uint32_t flags = 0;  // the flags word shifted right by 8
  uint8_t memclass = 0;
  uint32_t bundle_index = 0xFFFFFFFFu;  // switchable indices, from the aux data
  uint32_t position = 0xFFFFFFFFu;      // row << 16 | column

  uint32_t word() const { return (flags << 8) | memclass; }
};

// A group of pools carved from one big buffer: its size in eight-byte units and
// the index of the first pool that is no longer in it.
struct bufinfo {
  uint32_t size;
  uint32_t end;
};

struct BigBuff {
  uint32_t remaining;  // eight-byte units
  uint32_t cursor;     // address of the next free byte
};

// The run-time pool table entry; pool id k is entry k - 1.
struct PoolDesc {
  u64_a8 address = 0;       // 0 while the pool has no memory
  uint32_t alloc_size = 0;  // the size, when the pool had memory at creation
  uint32_t size = 0;
  uint32_t alignment = 0;
  uint16_t memclass = 0;
  uint16_t flags = 0;  // bits 8-23 of the flags word
  uint8_t tag = 0;     // 1 or 3 for tagged near pools, 17 and above a token
  uint32_t bundle_index = 0xFFFFFFFFu;
  uint32_t position = 0xFFFFFFFFu;

  uint32_t word() const { return (uint32_t{flags} << 8) | memclass; }
  bool has(uint32_t word_bits) const { return (word() & word_bits) == word_bits; }
};

static_assert(offsetof(PoolDesc, alloc_size) == 8 && offsetof(PoolDesc, size) == 12 &&
              offsetof(PoolDesc, alignment) == 16 && offsetof(PoolDesc, memclass) == 20 &&
              offsetof(PoolDesc, flags) == 22 && offsetof(PoolDesc, tag) == 24 &&
              offsetof(PoolDesc, bundle_index) == 28 && offsetof(PoolDesc, position) == 32);

struct WeightPair {
  u64_a8 first_address;
  uint32_t first_size;
  u64_a8 second_address;
  uint32_t second_size;
  uint8_t any_buffer;  // the first pool's 0x10000 flag
};

struct PersistentBuffer {
  u64_a8 address = 0;
  uint32_t size = 0;
  uint8_t supplied = 0;
};

// The check word that closes a pool's inline data (x = pool id) and the
// section (x = n + 1).
constexpr uint32_t check_word(uint32_t x) { return ((0u - (x + 1)) << 16) ^ x; }

// Eight-byte units of a big buffer: kept up to 0x3BFFFF, 0x400000 up to
// 0x3FFFFF, else a multiple of 0x20000.
uint32_t roundup_buffer_size(uint32_t units);

class RuntimeAllocator final : public trisk::Allocator, public trisk::BlockReferenceMap {
 public:
  static constexpr uint32_t kMaxPools = 0x4000000;
  static constexpr uint32_t kMaxSwitchablePoolId = 16383;

  static std::unique_ptr<RuntimeAllocator> make_allocator(Graph& g, bool);
  explicit RuntimeAllocator(Graph& g);
  ~RuntimeAllocator() override;

  void set_tcm_pool(void* base, unsigned size) override;
  void set_largest_memory_alloc_size(unsigned limit) override;
  using Allocator::deserialize;
  int deserialize(OrmandNNEnv& env, trisk::Deserializer& d, uint64_t weights, unsigned weights_len,
                  ormand_nn_wide_iovec_t const& weights_buffer, ormand_nn_wide_iovec_t const& placeholder_buffer,
                  ormand_nn_wide_iovec_t const& mc_tensor_buffer) override;
  unsigned find_replaceable_mempool(unsigned k, PoolDesc& out) const override;
  bool pools_fit_tensors(char* why, size_t n) const override;

  // DDR and spill/fill pools above this size get an address range at setup
  // but no memory until the graph that bounds them has been read (and, for
  // one that only its tensors use, their reach checked): a corrupt size word
  // must not take the heap first. Nothing reads or writes spill/fill memory
  // while the graph is read; the writes that initialise persistent state
  // wait for the memory (when_committed).
  static constexpr uint64_t kReserveAbove = uint64_t{64} << 20;
  // Flags that give a DDR pool users besides this graph's tensors: other
  // cores, a weights pair's apertures, far or switchable slots, the host's
  // persistent state. The other flags mean nothing to a DDR pool.
  static constexpr uint32_t kDdrOtherUsers =
      kPoolMcShared | kPoolPairFirst | kPoolPairSecond | kPoolFarMapped | kPoolPersistent | kPoolSwitchable;
  static bool only_tensors_use(PoolSpec const& s) {
    return s.memclass == kMemDDR && (s.word() & kDdrOtherUsers) == 0;
  }
  bool has_reserved_pools() const override { return !reserved_.empty(); }
  // The memory comes at the reserved addresses, so no reference changes;
  // then the writes when_committed held run, in their order.
  bool commit_reserved_pools() override;
  // A write to pool memory while the graph is read: run now, or, while
  // reserved pools wait for their memory, when they get it (a refused load
  // drops it).
  void when_committed(std::function<void()> write);
  // Whether [address, address + bytes) lies in a reserved range that has not
  // been written yet: fresh anonymous memory, which reads zero.
  bool untouched_reserved(uint64_t address, uint64_t bytes) const;

  // Block references.
  void* map_block_reference(unsigned pool_id, unsigned offset) override;
  bool block_span_fits(unsigned pool_id, unsigned offset, uint64_t bytes) const override;
  void* map_block_span(unsigned pool_id, unsigned offset, uint64_t bytes, bool& fits) override;
  void* map_block_span32(unsigned pool_id, unsigned offset, uint32_t bytes, bool& fits) override;
  uint32_t map_block_reference_u32(unsigned pool_id, unsigned offset) const;
  char const* deserialize_blocks(trisk::Deserz& d, void const** out, unsigned n, unsigned block_bytes) override;

  // Patches: copies data to the start of the k-th replaceable weights pool. 0 or -1.
  int update_replaceable_mempool(trisk::vector_view<char> data, unsigned k);
  // Whether `bytes` of data fit the k-th replaceable weights pool (its
  // record in p): 0, or -1 logged as the update logs it.
  int check_replaceable_mempool(size_t bytes, unsigned k, PoolDesc& p) const;

  // Caller buffers attached after loading: 0, -1 (logged) or 7.
  int set_shared_spillfill(trisk::far_vm_ptr_tmpl_t const& address, unsigned len);
  int set_mc_shared_buffer(trisk::far_vm_ptr_tmpl_t const& address, unsigned len);
  int set_shared_tensors(trisk::far_vm_ptr_tmpl_t const& address, unsigned long len);
  // The first pool id whose caller buffer has not been attached (a shared or
  // multicore spill/fill pool still at address 1 or 0); 0 when none. A graph
  // must not run while one is missing.
  unsigned pool_awaiting_buffer() const;

  // Switchable pools (from the aux data, before the allocator section).
  void deserialize_switchable_pool_info(std::vector<unsigned long> const& values);
  void initialize_switchable_bundle_table(unsigned n);
  uint32_t register_switchable_pool_token(PoolDesc* pool, unsigned pool_id, unsigned tag);

  // Aperture sizes in 256-byte units, from the aux data.
  void set_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2);

  // Predicates of graph construction.
  bool is_mc_shared(unsigned cls, bool flag) const { return cls == kMemSpillFill && flag; }
  static bool is_mc_cacheable_shared(unsigned cls, bool flag) { return cls == kMemDDR && flag; }
  bool is_shared_spillfill(unsigned cls, bool flag) const;
  bool is_copyless_weights(bool copyless, unsigned cls) const { return cls == kMemWeights && copyless; }
  bool should_allocate_memory(bool copyless, unsigned cls, bool flag) const;
  uint64_t alloc_size_from_params(uint64_t size, uint32_t align, bool flag, unsigned cls) const;
  uint64_t adjust_pool_size(uint64_t size, unsigned cls, uint32_t flags_word, uint64_t extra, bool pair) const;

  void release_pools();

  Graph& owner() const { return *graph_; }
  std::vector<PoolDesc> const& mempools() const { return mempools_; }
  std::vector<PoolSpec> const& pool_specs() const { return pool_specs_; }
  std::vector<bufinfo> const& buffer_infos() const { return bufinfos_; }
  std::vector<WeightPair> const& weight_pairs() const { return weight_pairs_; }
  size_t big_buffer_count() const { return big_buffers_.size(); }
  void const* big_buffer(size_t i) const { return big_buffers_[i].get(); }
  uint64_t shared_spillfill_address() const { return shared_spillfill_; }
  uint32_t aperture_size(unsigned i) const { return apertures_[i]; }
  PersistentBuffer const& persistent_buffer() const { return persistent_; }
  uint32_t buffer_limit() const { return buffer_limit_; }

 private:
  struct Load;  // the state of one deserialize call

  bool deserialize_pools(Load& ld);
  bool get_pool_and_buf_info(Load& ld);
  BigBuff allocate_buffer(bufinfo const& info);
  bool setup_mempools(Load& ld);
  PoolDesc& allocate_new_pool(uint32_t align, uint64_t size, uint16_t cls, uint64_t address, BigBuff* bb,
                              bool no_memory);
  bool set_pool_data(Load& ld);
  bool load_named_buffer(Load& ld, std::string const& name, uint64_t region, uint64_t length,
                         trisk::ConstExtentDesc const& desc);
  int handle_extent_descriptor(Load& ld, uint64_t region, uint64_t length, trisk::ConstExtentDesc& out);
  bool load_inline_weights(Load& ld);
  void combine_apertures();
  bool final_check() const;
  uint64_t demand_address(Load& ld, unsigned pool_id) const;
  // The first pool for which pred(memory class, multicore flag) holds, and its id.
  template <class Pred>
  PoolDesc* first_pool(Pred pred, unsigned& id);
  void set_tag(PoolDesc& pool, unsigned pool_id);

  PersistentBuffer persistent_;
  std::vector<WeightPair> weight_pairs_;
  void* tcm_base_ = nullptr;
  uint32_t tcm_size_ = 0;
  uint32_t buffer_limit_ = 0xFFFFFF00u;
  std::vector<PoolSpec> pool_specs_;
  std::vector<bufinfo> bufinfos_;
  std::vector<trisk::heap_array<uint64_t>> big_buffers_;
  std::vector<PoolDesc> mempools_;
  // Per pool, the furthest end of a block the graph's tensors reference
  // (segments are read on several threads).
  std::unique_ptr<std::atomic<uint32_t>[]> extents_;
  size_t extent_count_ = 0;
  void note_extent(size_t pool_index, uint64_t end) const;
  uint64_t shared_spillfill_ = 0;
  // Address ranges of reserved pools (mapping start and length), unmapped
  // with the pools.
  struct Reserved {
    uintptr_t start;
    size_t length;
  };
  std::vector<Reserved> reserved_;
  bool committed_ = false;
  std::vector<std::function<void()>> after_commit_;
  std::vector<bool> reserve_;  // per pool index, from the pool records
  bool reserves(PoolSpec const& s) const;
  // The classes a pool after the VTCM pool may have.
  static bool pool_class_after_the_first(unsigned cls) {
    return cls == kMemDDR || cls == kMemSpillFill || cls == kMemWeights;
  }
  uint64_t reserve_range(uint64_t size, uint32_t align);
  uint32_t apertures_[3] = {0, 0, 0};
};

}  // namespace fa
