#pragma once
// Freed load buffers kept for the next load: a graph loaded again (or one of
// about its size) writes into pages already present, where a fresh buffer of
// the process heap faults one page in per 4 KiB it first touches (the heap
// maps such buffers anew each time and unmaps them when they are freed).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace trisk {

// The bytes every pool holds together, and the most they may.
inline constexpr size_t kRetainedBudget = size_t{64} << 20;
inline std::atomic<size_t> g_retained_bytes{0};

class RetainedBase {
 public:
  // Frees what the pool holds (what is given later is kept again).
  virtual void release() noexcept = 0;

 protected:
  RetainedBase();
  ~RetainedBase() = default;
  // Out of release_retained_buffers' reach: first thing a pool's destructor does.
  void unlist() noexcept;
};

// Frees what every pool holds: the last environment closed.
void release_retained_buffers() noexcept;

// At most kSlots items of kMinBytes or more, within the shared budget; the
// oldest go first. Item owns its buffer (its destructor frees it). The
// loader's pools are made once and never destroyed: a graph may go after the
// library's statics.
template <class Item>
class Retained final : public RetainedBase {
 public:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kMinBytes = 4096;

  Retained() = default;
  Retained(Retained const&) = delete;
  Retained& operator=(Retained const&) = delete;
  ~Retained() {
    unlist();
    release();
  }

  // Moves into `out` the smallest item of `need` bytes or more, but not
  // beyond twice that and 64 KiB (a small load does not hold a large buffer).
  bool take(size_t need, Item& out) {
    if (need < kMinBytes || need > kRetainedBudget) return false;
    std::lock_guard<std::mutex> l(m_);
    size_t best = n_;
    for (size_t i = 0; i < n_; ++i) {
      if (bytes_[i] < need || bytes_[i] - need > need + 65536) continue;
      if (best == n_ || bytes_[i] < bytes_[best]) best = i;
    }
    if (best == n_) return false;
    out = std::move(items_[best]);
    remove(best);
    return true;
  }

  // Keeps `item` of `bytes` when there is room for it (this pool's oldest
  // make room); else it stays with the caller.
  void give(Item& item, size_t bytes) {
    if (bytes < kMinBytes || bytes > kRetainedBudget) return;
    std::lock_guard<std::mutex> l(m_);
    while (n_ == kSlots || !reserve(bytes)) {
      if (n_ == 0) return;
      remove(0);
    }
    items_[n_] = std::move(item);
    bytes_[n_] = bytes;
    ++n_;
  }

  void release() noexcept override {
    std::lock_guard<std::mutex> l(m_);
    while (n_ != 0) remove(n_ - 1);
  }

 private:
  static bool reserve(size_t bytes) {
    size_t now = g_retained_bytes.load(std::memory_order_relaxed);
    do {
      if (now + bytes > kRetainedBudget) return false;
    } while (!g_retained_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }

  // Frees item i (the caller moved it out, or it goes).
  void remove(size_t i) {
    g_retained_bytes.fetch_sub(bytes_[i], std::memory_order_relaxed);
    items_[i] = Item{};
    for (size_t k = i + 1; k < n_; ++k) {
      items_[k - 1] = std::move(items_[k]);
      bytes_[k - 1] = bytes_[k];
    }
    --n_;
    items_[n_] = Item{};
  }

  std::mutex m_;
  Item items_[kSlots]{};
  size_t bytes_[kSlots]{};
  size_t n_ = 0;
};

}  // namespace trisk
