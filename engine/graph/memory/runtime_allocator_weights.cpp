// Placing the weights: inline data, const-extent tables and the caller's
// named weight buffers; combined weight pairs and the final check.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/memory/runtime_allocator_load.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace fa {
namespace {

constexpr const char* kLogFile = "runtime_alloc.cc";
constexpr const char* kDefault = "<default>";
constexpr const char* kDefaultWeights = "<default_weights>";
constexpr uint16_t kLoadedBit = kPoolDataLoaded >> 8;

void* near_pointer(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

}  // namespace

int RuntimeAllocator::handle_extent_descriptor(Load& ld, uint64_t region, uint64_t length,
                                               trisk::ConstExtentDesc& out) {
  if (!(ld.d.const_extent_flag & 1)) return 0;
  std::vector<uint32_t> table = region != 0 ? ld.d.extract_const_extent_table(region, length)
                                            : ld.d.extract_const_extent_table(ld.d.const_extent_table_posn);
  if (table.empty()) {
    SLOG_WARN("could not load const extent descriptor");
    return 100;
  }
  trisk::ConstExtentDesc desc(std::move(table));
  if (!desc.validate()) {
    SLOG_ERROR("bad const extent descriptor");
    return -1;
  }
  out = std::move(desc);
  return 0;
}

void RuntimeAllocator::set_tag(PoolDesc& p, unsigned pool_id) {
  uint32_t w = p.word();
  bool next_second = pool_id < mempools_.size() && (mempools_[pool_id].word() & kPoolPairSecond) != 0;
  uint32_t near_tag = owner().weights_compressed != 0 && owner().weights_compressed != 4 && next_second ? 3 : 1;
  if ((w & (kPoolSwitchable | kPoolFarMapped)) == (kPoolSwitchable | kPoolFarMapped)) {
    p.tag = static_cast<uint8_t>(register_switchable_pool_token(&p, pool_id, near_tag));
  } else if ((w & kPoolPairFirst) || (w & (kPoolAnyNamedBuffer | kPoolFarMapped)) ==
                                         (kPoolAnyNamedBuffer | kPoolFarMapped)) {
    if (p.address >> 32) {
      uint32_t token = owner().far_address_table.add_mapping(p.address);
      if (token == 0) throw std::runtime_error("far mapping table add failure");
      p.tag = static_cast<uint8_t>(token);
    } else {
      p.tag = static_cast<uint8_t>(near_tag);
    }
  }
}

bool RuntimeAllocator::load_named_buffer(Load& ld, std::string const& name, uint64_t region, uint64_t length,
                                         trisk::ConstExtentDesc const& desc) {
  trisk::Deserializer& d = ld.d;
  auto def = d.named_weight_bufs.find(kDefault);
  bool relative = (name == kDefaultWeights || name == trisk::kDemandPagedWeightsKey) &&
                  def != d.named_weight_bufs.end() && def->second.address != region;
  int mode = relative ? 2 : 1;
  bool have_demand_buffer = d.named_weight_bufs.count(trisk::kDemandPagedWeightsKey) != 0;
  bool combine = owner().options.combine_weight_spill_fill_trevo_apertures;
  for (uint32_t j = 1; j <= desc.num_mempools(); ++j) {
    trisk::ConstExtentMempool rec = desc.mempool(j, mode);
    if (rec.pool_id < 1 || rec.pool_id > ld.n || mempools_[rec.pool_id - 1].memclass != kMemWeights) {
      SLOG_ERROR("bad const pool id #%d", static_cast<int>(rec.pool_id));
      return false;
    }
    unsigned id = rec.pool_id;
    PoolDesc& p = mempools_[id - 1];
    if (p.flags & kLoadedBit) continue;
    uint32_t w = p.word();
    if (!(w & kPoolAnyNamedBuffer)) {
      uint32_t ext_flags = desc.extent(rec.extent_id).flags;
      if (ext_flags & trisk::kExtentDemandPaged) {
        if (name != (have_demand_buffer ? trisk::kDemandPagedWeightsKey : kDefaultWeights)) continue;
      } else if (ext_flags & trisk::kExtentDefaultWeightsOnly) {
        if (name != kDefaultWeights) continue;
      }
    }
    uint64_t len = std::min<uint64_t>(p.size, rec.size);
    if (p.size > rec.size) {
      bool next_second = id < ld.n && (mempools_[id].word() & kPoolPairSecond) != 0;
      bool grown = combine && (((w & (kPoolPairSecond | kPoolAnyNamedBuffer)) == kPoolPairSecond) ||
                               ((w & (kPoolPairFirst | kPoolMcShared)) == kPoolPairFirst && next_second));
      if (!grown) {
        SLOG_ERROR("length mismatch!");
        return false;
      }
    }
    if (demand_address(ld, id) != 0 || len == 0) {
      // In place already, or nothing to place.
    } else if (p.address == 0 || ld.copyless) {
      if (region != 0) {
        // The pool's data must lie inside the caller's buffer.
        if (rec.offset > length || len > length - rec.offset || region + rec.offset < region) {
          SLOG_ERROR("const extent of pool %u at offset %llu (%llu bytes) lies outside weight buffer %s of %llu bytes",
                     id, static_cast<unsigned long long>(rec.offset), static_cast<unsigned long long>(len),
                     name.c_str(), static_cast<unsigned long long>(length));
          return false;
        }
        p.address = region + rec.offset;
      }
    } else {
      bool ok;
      if (region == 0) {
        uint64_t base = uint64_t{d.const_extent_table_posn} * 4;
        ok = rec.offset + base >= base &&
             d.extract_const_extent_data(rec.offset + base, static_cast<unsigned>(len), near_pointer(p.address),
                                         &owner().dma_manager);
      } else {
        ok = d.extract_const_extent_data(rec.offset, static_cast<unsigned>(len), near_pointer(p.address), region,
                                         length);
      }
      if (!ok) {
        SLOG_ERROR("copy of %lld bytes failed", static_cast<long long>(len));
        return false;
      }
    }
    set_tag(p, id);
    p.flags |= kLoadedBit;
  }
  return true;
}

bool RuntimeAllocator::load_inline_weights(Load& ld) {
  trisk::Deserializer& d = ld.d;
  for (uint32_t id = 2; id <= ld.n; ++id) {
    PoolDesc const& p = mempools_[id - 1];
    uint64_t size = pool_specs_[id - 1].size;
    if (p.memclass != kMemWeights || size == 0) continue;
    if (d.deserialize_uint32() != check_word(id)) {
      SLOG_ERROR("bad data deserialize");
      return false;
    }
    // The bytes go into the pool's own memory (or its caller region).
    if (p.address == 0 || (p.address >> 32) != 0 || size > p.size) {
      SLOG_ERROR("bad data deserialize");
      return false;
    }
    d.deserialize_buf(static_cast<unsigned>(size), near_pointer(p.address));
  }
  return true;
}

bool RuntimeAllocator::set_pool_data(Load& ld) {
  trisk::Deserializer& d = ld.d;
  if (ld.n > 0 && ld.placeholder_buffer.address != 0) {
    for (size_t i = 0; i < mempools_.size(); ++i) {
      PoolDesc& p = mempools_[i];
      if (p.memclass != kMemDDR || !(p.word() & kPoolPersistent)) continue;
      p.address = ld.placeholder_buffer.address;
      persistent_ = {p.address, p.size, 1};
      SLOG_VERBOSE("persistent pool[%u]: using caller-supplied buffer {0x%llx, %llu}", static_cast<unsigned>(i + 1),
                   static_cast<unsigned long long>(p.address), static_cast<unsigned long long>(p.size));
      break;
    }
  }

  if (d.const_extent_flag & 1) {
    std::optional<trisk::ConstExtentDesc> loaded;
    for (auto const& [name, buf] : d.named_weight_bufs) {
      trisk::ConstExtentDesc const* desc = nullptr;
      auto own = d.const_extent_descs.find(name);
      if (own != d.const_extent_descs.end()) {
        desc = &own->second;
      } else {
        if (!loaded) {
          trisk::ConstExtentDesc fresh;
          if (handle_extent_descriptor(ld, buf.address, buf.length, fresh) != 0) {
            SLOG_WARN("failed to deserialize const extent descriptor for const extent %s; skipping", name.c_str());
            continue;
          }
          loaded = std::move(fresh);
        }
        desc = &*loaded;
      }
      if (!load_named_buffer(ld, name, buf.address, buf.length, *desc)) return false;
    }
  } else if (!load_inline_weights(ld)) {
    return false;
  }

  for (uint32_t i = 1; i < ld.n; ++i) {
    PoolDesc const& p = mempools_[i];
    uint32_t w = p.word();
    if (p.memclass == kMemDDR && (w & kPoolPersistent)) {
      persistent_.address = p.address;
      persistent_.size = p.size;
    }
    if (p.memclass == kMemWeights && p.flags != 0 && i + 1 < ld.n && (w & kPoolPairFirst) &&
        (mempools_[i + 1].word() & kPoolPairSecond)) {
      PoolDesc const& q = mempools_[i + 1];
      weight_pairs_.push_back({p.address, p.size, q.address, q.size, static_cast<uint8_t>((w & kPoolAnyNamedBuffer) != 0)});
    }
  }
  if (owner().options.combine_weight_spill_fill_trevo_apertures && ld.n > 0) combine_apertures();
  return final_check();
}

void RuntimeAllocator::combine_apertures() {
  WeightPair pair{};
  for (WeightPair const& wp : weight_pairs_) {
    if (!wp.any_buffer) {
      pair = wp;
      break;
    }
  }
  uint64_t e1 = pair.first_address + pair.first_size;
  bool outside = pair.second_address > e1 || pair.second_address < pair.first_address;
  for (PoolDesc& p : mempools_) {
    if (p.memclass != kMemSpillFill) continue;
    p.address = outside ? e1 - p.size : pair.second_address + pair.second_size;
    shared_spillfill_ = p.address;
  }
}

bool RuntimeAllocator::final_check() const {
  bool share = owner().options.deser_share_spill_fill;
  for (size_t i = 1; i < mempools_.size(); ++i) {
    PoolDesc const& p = mempools_[i];
    if (p.address != 0 || p.size == 0) continue;
    uint32_t w = p.word();
    bool deferred = (w & (kPoolFarMapped | kPoolPersistent)) == (kPoolFarMapped | kPoolPersistent);
    bool later = p.memclass == kMemSpillFill && ((w & kPoolMcShared) || share);
    if (deferred || later) continue;
    SLOG_ERROR("g[%lu] mempool # %u data never set; check which shared weight buffers were passed", owner().graph_id,
               static_cast<unsigned>(i));
    return false;
  }
  return true;
}

}  // namespace fa
