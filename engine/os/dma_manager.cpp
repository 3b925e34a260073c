#include "engine/os/dma_manager.h"

#include <algorithm>

#include "platform/timer.h"

namespace trisk {

namespace dma {

void log_error_state(uint32_t dm0, const void* desc) {
  ZLOG_ERROR("portable_dma", "%s:291::ERROR:dma is in error state, dm0 0x%lx desc %p\n",
             static_cast<unsigned long>(dm0), desc);
}

namespace {

// Polls without sleeping until `d` is done (0) or the engine reports its error
// state (-1, logged). A descriptor that completed just before another one
// failed still counts as done.
int poll_until_done(const PortableDMA* d) {
  while (!is_done(d)) {
    uint32_t dm0 = dmpoll();
    if (is_error_state(dm0)) {
      if (is_done(d)) return 0;
      log_error_state(dm0, d);
      return -1;
    }
  }
  return 0;
}

// Words 1 and 4 of a descriptor between 40-bit addresses: far when either has
// a non-zero byte in bits 32-39. `extra` goes into word 4 as well.
struct CtrlMode {
  uint32_t ctrl, mode;
};
CtrlMode addressing(uint64_t dst, uint64_t src, uint32_t ctrl, uint32_t extra) {
  if ((high_byte(dst) | high_byte(src)) == 0) return {ctrl, kMode | extra};
  return {ctrl | kFarCtrl, kModeFar | high_byte(src) << 8 | high_byte(dst) << 16 | extra};
}

}  // namespace

}  // namespace dma

// ---- DMA_Manager ----

DMA_Manager::DMA_Manager(Graph* g)
    : graph(g), next(0), last(0xFFFFFFFFu), pending(0), tail(nullptr), ring_dirty(1), failed(0), wait_cycles(0) {
  reset();
}

void DMA_Manager::reset() {
  next = 0;
  last = 0xFFFFFFFFu;
  pending = 0;
  if (ring_dirty & 1) {
    // No slot take of this execution may wait on a descriptor of an earlier one.
    for (PortableDMA2D& d : ring) d.ctrl = dma::kDone;
  }
  ring_dirty = 1;
  failed = 0;
  refused_.store(false, std::memory_order_relaxed);
  tail = &ring[slot_of(0xFFFFFFFFu)];
}

int DMA_Manager::wait_desc(PortableDMA* d) {
  uint64_t t0 = fenro_pcycles_read();
  int rc = dma::poll_until_done(d);
  if (rc != 0) failed = 1;
  wait_cycles += fenro_pcycles_read() - t0;
  return rc;
}

int DMA_Manager::wait_for(dma_id_t id) {
  uint32_t staleness = next - 1 - id;
  ZLOG_DEBUG("portable_dma", "%s:57:wait_for %X; next=%X; staleness = %X; pending =%X\n", id, next, staleness,
             pending);
  if (staleness > 255) {
    // The slot has been reused. Normally that happens only after the engine
    // completed it; after an engine error in this execution it cannot be told.
    return failed || refused_.load(std::memory_order_relaxed) ? -1 : 0;
  }
  int rc = 0;
  PortableDMA2D* d = slot_desc(id);
  if (!dma::is_done(d)) rc = wait_desc(d);
  ZLOG_DEBUG("portable_dma", "%s:79:wait_for %X done; next=%X; pending =%X\n", id, next, pending);
  // A refused descriptor reads as done but moved nothing.
  if (refused_.load(std::memory_order_relaxed)) rc = -1;
  return rc;
}

int DMA_Manager::wait_all() {
  int rc = wait_for(last);
  // After a failure not every descriptor is done: keep the ring dirty so that
  // the next reset marks the slots free again.
  if (rc == 0) ring_dirty = 0;
  return rc;
}

namespace {

// The bytes a descriptor reads (source) or writes (destination), as 40-bit
// addresses; empty ranges have lo == hi.
struct Extents {
  DmaBounds src, dst;
};

Extents extents_of(const PortableDMA* d) {
  const uint32_t ctrl = d->ctrl;
  if (((ctrl >> 24) & 3) == 0) {
    const uint64_t len = ctrl & dma::kMaxField;
    return {{d->src, d->src + len}, {d->dst, d->dst + len}};
  }
  const auto* e = static_cast<const PortableDMA2D*>(d);
  uint64_t src = d->src, dst = d->dst;
  if ((e->mode & 0xF) == dma::kModeFar) {
    src |= uint64_t{(e->mode >> 8) & 0xFF} << 32;
    dst |= uint64_t{(e->mode >> 16) & 0xFF} << 32;
  }
  const uint64_t width = e->roi & dma::kMaxField;
  const uint64_t rows = (e->roi >> 24) | ((e->stride & 0xFF) << 8);
  if (width == 0 || rows == 0) return {{src, src}, {dst, dst}};
  const uint64_t src_reach = (rows - 1) * (e->stride >> 8) + width;
  const uint64_t dst_reach = (rows - 1) * (ctrl & dma::kMaxField) + width;
  return {{src, src + src_reach}, {dst, dst + dst_reach}};
}

}  // namespace

void DMA_Manager::add_bounds(const void* key, const DmaBounds* ranges, size_t n) {
  std::lock_guard<std::mutex> lock(bounds_mutex_);
  for (size_t i = 0; i < n; ++i)
    if (ranges[i].lo < ranges[i].hi) bounds_.push_back({key, ranges[i]});
  bounded_.store(static_cast<uint32_t>(bounds_.size()), std::memory_order_release);
}

void DMA_Manager::remove_bounds(const void* key) {
  std::lock_guard<std::mutex> lock(bounds_mutex_);
  std::erase_if(bounds_, [key](KeyedBounds const& b) { return b.key == key; });
  bounded_.store(static_cast<uint32_t>(bounds_.size()), std::memory_order_release);
}

bool DMA_Manager::admit(PortableDMA* d) {
  const Extents x = extents_of(d);
  const DmaBounds* side = nullptr;
  {
    std::lock_guard<std::mutex> lock(bounds_mutex_);
    for (const DmaBounds* r : {&x.src, &x.dst}) {
      if (r->lo == r->hi) continue;
      bool touches = false, inside = false;
      for (KeyedBounds const& b : bounds_) {
        if (r->lo < b.range.hi && b.range.lo < r->hi) {
          touches = true;
          if (b.range.lo <= r->lo && r->hi <= b.range.hi) inside = true;
        }
      }
      if (touches && !inside) {
        side = r;
        break;
      }
    }
  }
  if (!side) return true;
  ZLOG_ERROR("portable_dma",
             "%s:%d::ERROR:dma desc %p %s [0x%llx, 0x%llx), out of the buffers it was given: refused\n", __LINE__,
             static_cast<void*>(d), side == &x.src ? "reads" : "writes",
             static_cast<unsigned long long>(side->lo), static_cast<unsigned long long>(side->hi));
  // Never linked: the slot reads as done so that no later take or wait hangs on it.
  d->ctrl |= dma::kDone;
  refused_.store(true, std::memory_order_relaxed);
  return false;
}

dma_id_t DMA_Manager::do_memcpy_slowpath(void* dst, const void* src, uint32_t len, uint32_t flags) {
  if (len == 0) return 0;
  uint32_t d = dma::addr32(dst), s = dma::addr32(src);
  while (len != 0) {
    uint32_t chunk = std::min(len, dma::kMax1D);
    fill_1d_and_link(d, s, chunk, flags);
    d += chunk;
    s += chunk;
    len -= chunk;
  }
  return last;
}

dma_id_t DMA_Manager::enqueue_far_memcpy(uint64_t dst, uint64_t src, uint32_t len, uint32_t flags) {
  if (len == 0) return 0;
  while (len != 0) {
    auto* d = static_cast<PortableDMA2D*>(new_dma_desc());
    uint32_t chunk = len <= dma::kMaxField ? len : dma::kMax1D;
    auto w = dma::addressing(dst, src, chunk | (flags & dma::kFlags2D) | dma::kKind2D, (flags & 0xF) << 24);
    dma::fill_2d(d, static_cast<uint32_t>(dst), static_cast<uint32_t>(src), w.ctrl, w.mode, chunk, 1, chunk);
    link(d);
    dst += chunk;
    src += chunk;
    len -= chunk;
  }
  return last;
}

dma_id_t DMA_Manager::do_memcpy2d_slowpath(void* dst, const void* src, uint32_t width, uint32_t height,
                                           uint32_t dst_stride, uint32_t src_stride, uint32_t flags) {
  if (height == 0) return 0;
  uint32_t d = dma::addr32(dst), s = dma::addr32(src);
  if (width > dma::kMaxField || dst_stride > dma::kMaxField || src_stride > dma::kMaxField) {
    // Row by row as one-dimensional copies.
    for (uint32_t r = 0; r < height; ++r) {
      enqueue_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(d)),
                     reinterpret_cast<const void*>(static_cast<uintptr_t>(s)), width, flags);
      d += dst_stride;
      s += src_stride;
    }
    return last;
  }
  while (height > dma::kMaxRows) {
    auto* desc = static_cast<PortableDMA2D*>(new_dma_desc());
    fill_2d_and_link(desc, d, s, width, dma::kMaxRows, dst_stride, src_stride, flags);
    d += dst_stride * dma::kMaxRows;
    s += src_stride * dma::kMaxRows;
    height -= dma::kMaxRows;
  }
  auto* desc = static_cast<PortableDMA2D*>(new_dma_desc());
  fill_2d_and_link(desc, d, s, width, height, dst_stride, src_stride, flags);
  return last;
}

// ---- OverlappedDMABase ----

PortableDMA2D* OverlappedDMABase::next_slot() {
  PortableDMA2D* d = &ring[slot_of(count)];
  // Slots are reused without checks until the ring wraps after a drain.
  if (count > 15 && dma::poll_until_done(d) != 0) failed = 1;
  d->next = 0;
  return d;
}

void OverlappedDMABase::enqueue_memcpy2d(void* dst, const void* src, uint32_t width, uint32_t height,
                                         uint32_t dst_stride, uint32_t src_stride) {
  const uint32_t fl = flags & dma::kOverlapCtrl;
  uint32_t d = dma::addr32(dst), s = dma::addr32(src);
  if (width > dma::kMaxField || dst_stride > dma::kMaxField || src_stride > dma::kMaxField) {
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t off = 0; off < width;) {
        uint32_t chunk = std::min(width - off, dma::kOverlapMax1D);
        PortableDMA2D* desc = next_slot();
        dma::fill_1d(desc, d + off, s + off, chunk | fl);
        link(desc);
        off += chunk;
      }
      d += dst_stride;
      s += src_stride;
    }
    return;
  }
  const uint32_t ctrl = (dst_stride & dma::kMaxField) | fl | dma::kKind2D;
  while (height > dma::kMaxRows) {
    PortableDMA2D* desc = next_slot();
    dma::fill_2d(desc, d, s, ctrl, dma::kMode, width, dma::kMaxRows, src_stride);
    link(desc);
    d += dst_stride * dma::kMaxRows;
    s += src_stride * dma::kMaxRows;
    height -= dma::kMaxRows;
  }
  PortableDMA2D* desc = next_slot();
  dma::fill_2d(desc, d, s, ctrl, dma::kMode, width, height, src_stride);
  link(desc);
}

void OverlappedDMABase::enqueue_memcpy_split(void* dst, const void* src, uint32_t len) {
  const uint32_t fl = flags & dma::kOverlapCtrl;
  uint32_t d = dma::addr32(dst), s = dma::addr32(src);
  while (len != 0) {
    uint32_t piece = len > dma::kMaxField ? dma::kOverlapMax1D : len;
    PortableDMA2D* desc = next_slot();
    dma::fill_1d(desc, d, s, piece | fl);
    link(desc);
    d += piece;
    s += piece;
    len -= piece;
  }
}

// One single-row two-dimensional descriptor of `len` bytes between 40-bit addresses.
void OverlappedDMABase::far_piece(uint64_t dst, uint64_t src, uint32_t ctrl_flags, uint32_t len) {
  PortableDMA2D* desc = next_slot();
  auto w = dma::addressing(dst, src, len | ctrl_flags | dma::kKind2D, 0);
  dma::fill_2d(desc, static_cast<uint32_t>(dst), static_cast<uint32_t>(src), w.ctrl, w.mode, len, 1, len);
  link(desc);
}

void OverlappedDMABase::enqueue_far_memcpy(uint64_t dst, uint64_t src, uint32_t len, uint32_t call_flags) {
  const uint32_t fl = call_flags & dma::kOverlapCtrl;
  while (len != 0) {
    uint32_t piece = std::min(len, dma::kMax1D);
    far_piece(dst, src, fl, piece);
    dst += piece;
    src += piece;
    len -= piece;
  }
}

void OverlappedDMABase::enqueue_far_memcpy2d(uint64_t dst, uint64_t src, uint32_t width, uint32_t rows,
                                             uint32_t dst_stride, uint32_t src_stride) {
  const uint32_t fl = flags & dma::kOverlapCtrl;
  auto block = [&](uint64_t d, uint64_t s, uint32_t w, uint32_t n) {
    PortableDMA2D* desc = next_slot();
    auto cm = dma::addressing(d, s, (dst_stride & dma::kMaxField) | dma::kKind2D | fl, 0);
    dma::fill_2d(desc, static_cast<uint32_t>(d), static_cast<uint32_t>(s), cm.ctrl, cm.mode, w, n, src_stride);
    link(desc);
  };
  if (dst_stride > dma::kMaxField || src_stride > dma::kMaxField) {
    // Row by row, each row as single-row pieces.
    if (width == 0) return;
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t off = 0; off < width;) {
        uint32_t piece = std::min(width - off, dma::kMax1D);
        far_piece(dst + off, src + off, fl, piece);
        off += piece;
      }
      dst += dst_stride;
      src += src_stride;
    }
    return;
  }
  if (rows > dma::kMaxRows || width > dma::kMaxField) {
    // The width in pieces, each piece in groups of rows.
    for (uint32_t off = 0; off < width;) {
      uint32_t piece = std::min(width - off, dma::kMaxField);
      uint64_t d = dst + off, s = src + off;
      for (uint32_t left = rows; left != 0;) {
        uint32_t n = std::min(left, dma::kMaxRows);
        block(d, s, piece, n);
        d += uint64_t{dst_stride} * n;
        s += uint64_t{src_stride} * n;
        left -= n;
      }
      off += piece;
    }
    return;
  }
  block(dst, src, width, rows);
}

int OverlappedDMABase::wait_inner(PortableDMA2D* ring_base, uint32_t n, PortableDMA2D* desc) {
  if (count == 0) return 0;
  int rc = dma::poll_until_done(desc);
  if (failed) rc = -1;
  count = 0;
  failed = 0;
  tail = &ring_base[n - 1];
  return rc;
}


}  // namespace trisk
