// Buffers the caller attaches after loading, replaceable weight pools, and the
// switchable pools' tokens.
#include <algorithm>
#include <cstring>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/serial_log.h"
#include "os_api.h"

namespace fa {
namespace {

constexpr const char* kLogFile = "runtime_alloc.cc";
constexpr size_t kCpuCopyLimit = 1024;

}  // namespace

template <class Pred>
PoolDesc* RuntimeAllocator::first_pool(Pred pred, unsigned& id) {
  for (size_t i = 0; i < mempools_.size(); ++i) {
    PoolDesc& p = mempools_[i];
    if (pred(p.memclass, (p.word() & kPoolMcShared) != 0)) {
      id = static_cast<unsigned>(i + 1);
      return &p;
    }
  }
  return nullptr;
}

int RuntimeAllocator::set_shared_spillfill(trisk::far_vm_ptr_tmpl_t const& address, unsigned len) {
  unsigned id = 0;
  PoolDesc* target = first_pool([&](unsigned c, bool f) { return is_shared_spillfill(c, f); }, id);
  if (target == nullptr) {
    SLOG_WARN("No shared spill/fill buffer pool found.");
    return 0;
  }
  if (len < target->size) {
    SLOG_ERROR("Shared spill buffer length %zu is not enough, need at least %llu bytes", static_cast<size_t>(len),
               static_cast<unsigned long long>(target->size));
    return -1;
  }
  if ((target->word() & kPoolFarMapped) && (address.address >> 32) == 0) {
    SLOG_ERROR("far-mapped memory expected for spill/fill. Actual is {0x%llx, %zu}",
               static_cast<unsigned long long>(address.address), static_cast<size_t>(len));
    return -1;
  }
  target->address = address.address;
  shared_spillfill_ = address.address;
  SLOG_VERBOSE("setting spill-fill {0x%llx, %zu} on pool_id %u", static_cast<unsigned long long>(address.address),
               static_cast<size_t>(len), id);
  return 0;
}

int RuntimeAllocator::set_mc_shared_buffer(trisk::far_vm_ptr_tmpl_t const& address, unsigned len) {
  unsigned id = 0;
  PoolDesc* target = first_pool([&](unsigned c, bool f) { return is_mc_shared(c, f); }, id);
  if (target == nullptr) {
    SLOG_WARN("No multicore shared spill/fill buffer pool found.");
    return 0;
  }
  if (len < target->size) {
    SLOG_ERROR("Multicore shared buffer length %zu is not enough, need at least %llu bytes", static_cast<size_t>(len),
               static_cast<unsigned long long>(target->size));
    return -1;
  }
  if ((target->word() & kPoolFarMapped) && (address.address >> 32) == 0) {
    SLOG_ERROR("incompatible multicore shared spill/fill pointer 0x%llx for pool %u",
               static_cast<unsigned long long>(address.address), id);
    return -1;
  }
  target->address = address.address;
  SLOG_VERBOSE("setting mc shared buffer {0x%llx, %zu} on pool_id %u", static_cast<unsigned long long>(address.address),
               static_cast<size_t>(len), id);
  return 0;
}

int RuntimeAllocator::set_shared_tensors(trisk::far_vm_ptr_tmpl_t const& address, unsigned long len) {
  if (address.address >> 32) return 7;
  unsigned id = 0;
  PoolDesc* target = first_pool(is_mc_cacheable_shared, id);
  if (target == nullptr) {
    SLOG_WARN("No multicore shared tensor buffer pool found.");
    return 0;
  }
  if (len < target->size) {
    SLOG_ERROR("Multicore shared tensor buffer length %lu is not enough, need at least %llu bytes", len,
               static_cast<unsigned long long>(target->size));
    return -1;
  }
  target->address = address.address;
  SLOG_VERBOSE("setting multicore shared tensor buffer {0x%llx, %lu} on pool_id %u",
               static_cast<unsigned long long>(address.address), len, id);
  return 0;
}

int RuntimeAllocator::check_replaceable_mempool(size_t bytes, unsigned k, PoolDesc& p) const {
  if (find_replaceable_mempool(k, p) == 0) {
    SLOG_ERROR("Could not find replaceable mempool %d", static_cast<int>(k));
    return -1;
  }
  if (bytes > p.size) {
    SLOG_ERROR("Bad replaceable mempool size, got %zu expected %llu", bytes, static_cast<unsigned long long>(p.size));
    return -1;
  }
  return 0;
}

int RuntimeAllocator::update_replaceable_mempool(trisk::vector_view<char> data, unsigned k) {
  PoolDesc p;
  if (check_replaceable_mempool(data.size, k, p) != 0) return -1;
  if (data.size == 0) return 0;
  bool near = (p.address >> 32) == 0;
  if (near && data.size <= kCpuCopyLimit) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(p.address)), data.data, data.size);
    return 0;
  }
  os_dcache_cleaninv(data.data, data.size);
  if (near) os_dcache_inv(reinterpret_cast<void*>(static_cast<uintptr_t>(p.address)), data.size);
  trisk::OverlappedDMABase dma;
  dma.enqueue_far_memcpy(p.address, reinterpret_cast<uintptr_t>(data.data), static_cast<uint32_t>(data.size), 0);
  return dma.wait_all() == 0 ? 0 : -1;
}

void RuntimeAllocator::deserialize_switchable_pool_info(std::vector<unsigned long> const& values) {
  size_t triples = values.size() / 3;
  if (triples == 0) return;
  uint32_t largest = 0;
  for (size_t t = 0; t < triples; ++t) largest = std::max<uint32_t>(largest, static_cast<uint32_t>(values[3 * t]));
  if (largest > kMaxSwitchablePoolId) {
    SLOG_ERROR("too many switchable pools: max pool id %d  exceeds limit %d", static_cast<int>(largest),
               static_cast<int>(kMaxSwitchablePoolId));
    return;
  }
  // A record must name a pool and a bundle slot the translator has.
  for (size_t t = 0; t < triples; ++t) {
    uint32_t id = static_cast<uint32_t>(values[3 * t]), k = static_cast<uint32_t>(values[3 * t + 2]);
    if (id == 0 || k >= switchable_address_translator_t::XLATE_TAB_SIZE) {
      SLOG_ERROR("bad switchable pool record {pool %u, position 0x%x, bundle index %u}", id,
                 static_cast<uint32_t>(values[3 * t + 1]), k);
      return;
    }
  }
  if (pool_specs_.size() < largest) pool_specs_.resize(largest);
  for (size_t t = 0; t < triples; ++t) {
    PoolSpec& s = pool_specs_[values[3 * t] - 1];
    s.position = static_cast<uint32_t>(values[3 * t + 1]);
    s.bundle_index = static_cast<uint32_t>(values[3 * t + 2]);
  }
  owner().has_switchable_pools = true;
}

void RuntimeAllocator::initialize_switchable_bundle_table(unsigned n) {
  uint32_t max_row = 0, max_col = 0;
  bool any = false;
  for (size_t i = 0; i < n && i < pool_specs_.size(); ++i) {
    PoolSpec const& s = pool_specs_[i];
    if ((s.word() & (kPoolFarMapped | kPoolSwitchable)) != (kPoolFarMapped | kPoolSwitchable)) continue;
    max_row = std::max(max_row, s.position >> 16);
    max_col = std::max(max_col, s.position & 0xFFFFu);
    any = true;
  }
  // Counts of 0x10000 do not fit: such a table stays uninitialized and its
  // pools' registration fails the load.
  uint16_t rows = static_cast<uint16_t>(max_row + 1), cols = static_cast<uint16_t>(max_col + 1);
  if (!any || rows == 0 || cols == 0) return;
  if (!owner().switchable_tensor_table.init_bundle_table(rows, cols))
    SLOG_ERROR("switchable bundle table of %u x %u cells could not be allocated", static_cast<unsigned>(rows),
               static_cast<unsigned>(cols));
}

uint32_t RuntimeAllocator::register_switchable_pool_token(PoolDesc* pool, unsigned pool_id, unsigned tag) {
  switchable_address_translator_t& t = owner().switchable_tensor_table;
  uint32_t token = 0;
  uint32_t k = pool->bundle_index, row = pool->position >> 16, col = pool->position & 0xFFFFu;
  // A pool outside the bundle table has no room in the translator.
  uint64_t* cell = t.cell(row, col, k);
  if (cell != nullptr) {
    uint16_t key = static_cast<uint16_t>(k + 1);
    if (uint32_t const* known = t.tokens.find(key)) {
      token = *known;
    } else if (t.next_free < switchable_address_translator_t::XLATE_TAB_SIZE) {
      uint32_t s = t.next_free;
      token = s + 17;
      t.table[s] = {0, tag, 1, k};
      t.next_free = (s + 2) % 16 == 0 ? s + 2 : s + 1;
      t.tokens.find_or_insert(key) = token;
    }
    if (token != 0) *cell = pool->address;
  }
  ZLOG_DEBUG(kLogFile, ZP_SERIAL_AT "mempool[%u].coded_ptr_token=%u\n", pool_id - 1, token);
  if (token == 0) throw std::runtime_error("far mapping table add failure");
  return token;
}

}  // namespace fa
