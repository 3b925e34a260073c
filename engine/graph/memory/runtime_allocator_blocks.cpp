// Block references: (pool id, offset) pairs and the run-length coded block
// lists of tensors.
//
// Block-list words, by their low bits (W is the word, V the word after it):
//   ...0     offset W in the current pool
//   ..01     W < 0x400000: a null entry (count 0) or a run of marker entries 2;
//            otherwise a short pool select: pool W >> 22, offset bits 2-21 x 256
//   .011     W > 7: long pool select, pool W >> 3, offset V; W = 3: a stride
//            run, count V bits 16-30, stride the low half of V (x 64 with bit 31)
//   0111     VTCM list: 12-bit multiples of 2048 in pool 1, two in W and the
//            rest packed in (W >> 4) & 15 further words
//   1111     halfword group: 16-bit offsets << (code + 5) from a reference
// Every block an entry addresses must end inside the entry's pool.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/serial_log.h"
#include "exec_continuation.h"

namespace fa {
namespace {

constexpr const char* kLogFile = "runtime_alloc.cc";
constexpr unsigned kMaxRun = 255;
constexpr unsigned kInlineRun = 8;
constexpr uint32_t kVtcmBlock = 2048;

// Writes start + i x stride to out[i - 1] for i = 1..count; returns the last.
uint32_t fill_run(void const** out, uint32_t count, uint32_t start, int32_t stride) {
  if (count > kInlineRun) return blocktable_run_fill_asm(out, count, start, stride);
  uint32_t v = start;
  for (uint32_t i = 0; i < count; ++i) {
    v += static_cast<uint32_t>(stride);
    out[i] = reinterpret_cast<void const*>(static_cast<uintptr_t>(v));
  }
  return v;
}

void* as_pointer(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// The decoder's failure: the line it logs and the text it leaves on the cursor.
struct BlockError {
  char const* log;
  char const* text;
};
constexpr BlockError kBadEncoding{"bad encoding", "bad encoding"};
constexpr BlockError kBadEncodingRun{"bad encoding", "bad_encoding"};
constexpr BlockError kBadFormat4{"bad format-4", "bad format-4"};
constexpr BlockError kBadOffset{"bad offset", "bad offset"};

}  // namespace

void RuntimeAllocator::note_extent(size_t pool_index, uint64_t end) const {
  if (pool_index >= extent_count_) return;
  const uint32_t e = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
  std::atomic<uint32_t>& x = extents_[pool_index];
  uint32_t cur = x.load(std::memory_order_relaxed);
  while (cur < e && !x.compare_exchange_weak(cur, e, std::memory_order_relaxed)) {
  }
}

bool RuntimeAllocator::pools_fit_tensors(char* why, size_t n) const {
  // DDR pools whose memory this allocator took and only tensors use (flags
  // that mean nothing to a DDR pool do not exempt one): weights pools hold
  // what the stream carries, spill-fill, persistent and shared pools are used
  // by more than tensors, and VTCM is bounded by the device's.
  constexpr uint64_t kGrain = 65536;  // a preparer may round a pool up this far
  for (size_t i = 1; i < mempools_.size() && i < extent_count_; ++i) {
    PoolDesc const& p = mempools_[i];
    if (p.memclass != kMemDDR || !only_tensors_use(pool_specs_[i]) || p.alloc_size == 0) continue;
    const uint64_t grain = std::max<uint64_t>(p.alignment, kGrain);
    const uint64_t reach = extents_[i].load(std::memory_order_relaxed);
    const uint64_t limit = (reach + grain - 1) / grain * grain;
    if (p.size > limit) {
      std::snprintf(why, n, "pool %u of %u bytes is larger than the %llu bytes its tensors reach",
                    static_cast<unsigned>(i + 1), static_cast<unsigned>(p.size), static_cast<unsigned long long>(reach));
      return false;
    }
  }
  return true;
}

uint32_t RuntimeAllocator::map_block_reference_u32(unsigned pool_id, unsigned offset) const {
  if (pool_id == 0) return 0;
  PoolDesc const& p = mempools_.at(pool_id - 1);
  if (offset >= p.size) {
    SLOG_ERROR("bad offset");
    return 0;
  }
  note_extent(pool_id - 1, uint64_t{offset} + 1);
  uint32_t t = p.tag;
  return (t | offset) + (t <= 16 ? static_cast<uint32_t>(p.address) : 0);
}

void* RuntimeAllocator::map_block_reference(unsigned pool_id, unsigned offset) {
  return as_pointer(map_block_reference_u32(pool_id, offset));
}

bool RuntimeAllocator::block_span_fits(unsigned pool_id, unsigned offset, uint64_t bytes) const {
  if (pool_id == 0) return true;
  if (pool_id > mempools_.size()) return false;
  if (uint64_t{offset} + bytes > mempools_[pool_id - 1].size) return false;
  note_extent(pool_id - 1, uint64_t{offset} + bytes);
  return true;
}

void* RuntimeAllocator::map_block_span(unsigned pool_id, unsigned offset, uint64_t bytes, bool& fits) {
  void* p = as_pointer(map_block_reference_u32(pool_id, offset));
  fits = RuntimeAllocator::block_span_fits(pool_id, offset, bytes);
  return p;
}

void* RuntimeAllocator::map_block_span32(unsigned pool_id, unsigned offset, uint32_t bytes, bool& fits) {
  // A block of at least a byte inside a known pool (nearly every tensor
  // record): one lookup and one extent note, which covers the first byte's.
  // Anything else as map_block_span answers it (its log and its throw).
  if (pool_id - 1u < mempools_.size() && bytes != 0) [[likely]] {
    PoolDesc const& p = mempools_[pool_id - 1];
    // offset + bytes <= size without a 64-bit sum.
    if (bytes <= p.size && offset <= p.size - bytes) {
      note_extent(pool_id - 1, offset + bytes);
      fits = true;
      const uint32_t t = p.tag;
      return as_pointer((t | offset) + (t <= 16 ? static_cast<uint32_t>(p.address) : 0));
    }
  }
  return map_block_span(pool_id, offset, bytes, fits);
}

char const* RuntimeAllocator::deserialize_blocks(trisk::Deserz& d, void const** out, unsigned n,
                                                 unsigned block_bytes) {
  PoolDesc const* pool = nullptr;
  uint32_t base = 0, last = 0;
  unsigned k = 0;
  auto put = [&](uint32_t v) {
    out[k++] = as_pointer(v);
    last = v;
  };
  auto fail = [&](BlockError e) {
    SLOG_ERROR("%s", e.log);
    d.set_error_text(e.text);
    return d.cursor();
  };
  auto select = [&](unsigned pool_id) -> PoolDesc const& {
    if (pool_id == 0 || pool_id > mempools_.size()) throw std::out_of_range("block list pool id");
    return mempools_[pool_id - 1];
  };
  // Whether the block at offset (from the pool's base) ends inside pool p; a
  // block of unknown size only needs its first byte there.
  uint64_t const span = std::max(block_bytes, 1u);
  auto fits = [this, span](PoolDesc const& p, uint64_t offset) {
    if (offset + span > p.size) return false;
    note_extent(static_cast<size_t>(&p - mempools_.data()), offset + span);
    return true;
  };
  auto in_pool = [&](uint64_t offset) { return fits(*pool, offset); };

  while (k < n) {
    uint32_t w = d.deserialize_uint32();
    if ((w & 1) == 0) {
      if (pool == nullptr || w >= pool->size) return fail(kBadEncoding);
      if (!in_pool(w)) return fail(kBadOffset);
      put(base + w);
    } else if ((w & 3) == 1 && w < 0x400000) {
      pool = nullptr;
      uint32_t c = (w >> 2) & 0xFFFFF;
      if (c == 0) {
        put(0);
      } else {
        if (c > n - k || c > kMaxRun) return fail(kBadEncodingRun);
        last = fill_run(out + k, c, 2, 0);
        k += c;
      }
    } else if ((w & 3) == 1 || ((w & 7) == 3 && w > 7)) {
      unsigned pool_id;
      uint32_t offset;
      if ((w & 3) == 1) {
        pool_id = w >> 22;
        offset = ((w >> 2) & 0xFFFFF) * 256;
      } else {
        pool_id = w >> 3;
        offset = d.deserialize_uint32();
      }
      PoolDesc const& p = select(pool_id);
      if (!fits(p, offset)) return fail(kBadOffset);
      pool = &p;
      base = p.tag > 16 ? p.tag : static_cast<uint32_t>(p.address) + p.tag;
      put(base + offset);
    } else if (w == 3) {
      uint32_t v = d.deserialize_uint32();
      uint32_t c = (v >> 16) & 0x7FFF;
      int32_t s = static_cast<int16_t>(v & 0xFFFF);
      if (v & 0x80000000u) s *= 64;
      if (c < 3 || c > n - k || c > kMaxRun || s % 64 != 0 || pool == nullptr) return fail(kBadEncodingRun);
      int64_t end = int64_t{static_cast<int32_t>(last - base)} + int64_t{s} * c;
      if (end < 0 || !in_pool(static_cast<uint64_t>(end))) return fail(kBadFormat4);
      last = fill_run(out + k, c, last, s);
      k += c;
    } else if ((w & 0xF) == 7) {
      unsigned e = (w >> 4) & 0xF;
      uint32_t words[15];
      for (unsigned i = 0; i < e; ++i) words[i] = d.deserialize_uint32();
      unsigned count = 2 + (32 * e) / 12;
      if (count > n - k) return fail(kBadEncodingRun);
      pool = &mempools_[0];
      base = static_cast<uint32_t>(pool->address);
      // The fields: two in W, then a bit stream over the extra words.
      uint32_t f[2 + (32 * 15) / 12];
      f[0] = (w >> 8) & 0xFFF;
      f[1] = w >> 20;
      uint64_t acc = 0;
      unsigned bits = 0, wi = 0;
      uint32_t largest = std::max(f[0], f[1]);
      for (unsigned j = 2; j < count; ++j) {
        if (bits < 12) {
          acc |= uint64_t{words[wi++]} << bits;
          bits += 32;
        }
        f[j] = static_cast<uint32_t>(acc) & 0xFFF;
        acc >>= 12;
        bits -= 12;
        largest = std::max(largest, f[j]);
      }
      if (!in_pool(uint64_t{largest} * kVtcmBlock)) return fail(kBadOffset);
      for (unsigned j = 0; j < count; ++j) out[k + j] = as_pointer(base + f[j] * kVtcmBlock);
      k += count;
      last = base + f[count - 1] * kVtcmBlock;
    } else {
      unsigned m = ((w >> 9) & 0x7F) + 1;
      uint32_t words[128];
      for (unsigned i = 0; i < m; ++i) words[i] = d.deserialize_uint32();
      if ((w & 0x30) != 0 || (w & 0xFFC0) == 0) return fail(kBadEncodingRun);
      if (pool == nullptr) {
        pool = &mempools_[0];
        base = static_cast<uint32_t>(pool->address) + pool->tag;
      }
      uint32_t code = (w >> 6) & 7, ref = 0;
      unsigned first = 0;
      if (code == 0) {
        ref = words[0] & ~0xFFu;
        code = words[0] & 7;
        first = 1;
      }
      unsigned shift = code + 5;
      unsigned count = 2 * (m - first) + 1;
      if (count > n - k) return fail(kBadEncodingRun);
      for (unsigned i = first; i < m; ++i)
        if (!in_pool(uint64_t{ref} + (uint64_t{words[i] & 0xFFFF} << shift)) ||
            !in_pool(uint64_t{ref} + (uint64_t{words[i] >> 16} << shift)))
          return fail(kBadOffset);
      if (!in_pool(uint64_t{ref} + (uint64_t{w >> 16} << shift))) return fail(kBadOffset);
      for (unsigned i = first; i < m; ++i) {
        put(base + ref + ((words[i] & 0xFFFF) << shift));
        put(base + ref + ((words[i] >> 16) << shift));
      }
      put(base + ref + ((w >> 16) << shift));
    }
  }
  return d.cursor();
}

}  // namespace fa
