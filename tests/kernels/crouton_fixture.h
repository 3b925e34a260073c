#pragma once
// Crouton tensors for kernel tests: blocks of 2,048 bytes scattered in shuffled
// order over a canary arena, 128 bytes of canary between neighbours, with a block
// table and descriptors. Element addresses come from the block formulas written
// out here, not from the kernels' own helpers. Tests set the expected bytes in
// the twin copy, mark bytes whose value the kernel leaves open, run the kernel
// and compare every other byte of the arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "sarn_conventions.h"
#include "tests/kernels/canary.h"

namespace kernels_test {

constexpr uint32_t round_up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

class Crouton {
 public:
  // elem 1, 2, 4; wide: the 16-bit H1 wide block (1 row x 32 columns). The valid
  // region of h x w x d starts at row r0, column c0 of the first block.
  Crouton(uint32_t elem, uint32_t batches, uint32_t h, uint32_t w, uint32_t d, uint32_t seed, uint32_t r0 = 0,
           uint32_t c0 = 0, bool wide = false)
      : elem_(elem),
        wide_(wide),
        brows_(wide ? 1 : 8),
        bcols_(wide ? 32 : elem == 1 ? 8 : elem == 2 ? 4 : 2),
        batches_(batches),
        h_(h),
        w_(w),
        d_(d),
        r0_(r0),
        c0_(c0),
        rb_(round_up(r0 + h, brows_) / brows_),
        cb_(round_up(c0 + w, bcols_) / bcols_),
        ch_(round_up(d == 0 ? 1 : d, 32) / 32),
        nblocks_(batches * rb_ * cb_ * ch_),
        arena_(size_t(nblocks_) * kStride + 128, seed),
        dc_(arena_.size(), false),
        table_(nblocks_) {
    std::vector<uint32_t> slot(nblocks_);
    std::iota(slot.begin(), slot.end(), 0u);
    std::shuffle(slot.begin(), slot.end(), std::mt19937(seed * 7 + 1));
    for (uint32_t i = 0; i < nblocks_; ++i) {
      block_off_.push_back(size_t(slot[i]) * kStride + 128);
      table_[i] = uint32_t(reinterpret_cast<uintptr_t>(arena_.data() + block_off_[i]));
    }
  }

  uint32_t batch_entries() const { return rb_ * cb_ * ch_; }
  CroutonBatchDesc desc(uint32_t b = 0) const {
    // Pointer arithmetic, not &table_[i]: a zero-size tensor has an empty table.
    const uint32_t* t = table_.data() + size_t(b) * batch_entries();
    return {uint32_t(reinterpret_cast<uintptr_t>(t)), ch_, cb_ * ch_, w_, h_, d_};
  }
  const uint32_t* table() const { return table_.data(); }

  // Arena offset of element (b, h, w, c), the position counted from the origin.
  size_t off(uint32_t b, uint32_t h, uint32_t w, uint32_t c) const {
    const uint32_t r = h + r0_, col = w + c0_;
    const uint32_t idx = ((b * rb_ + r / brows_) * cb_ + col / bcols_) * ch_ + c / 32;
    const uint32_t rr = r % brows_, cc = col % bcols_, k = c % 32;
    uint32_t o;
    if (wide_ || elem_ == 2) {
      o = 256 * rr + 128 * (cc / 2) + 4 * k + 2 * (cc % 2);
    } else if (elem_ == 1) {
      o = 256 * rr + 32 * cc + k;
    } else {
      o = 256 * rr + 128 * cc + 4 * k;
    }
    return block_off_[idx] + o;
  }
  size_t block_offset(uint32_t index) const { return block_off_[index]; }

  template <typename T = uint8_t>
  T get(uint32_t b, uint32_t h, uint32_t w, uint32_t c) const {
    T v;
    std::memcpy(&v, arena_data() + off(b, h, w, c), sizeof v);
    return v;
  }
  template <typename T = uint8_t>
  T get_expected(uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
    T v;
    std::memcpy(&v, arena_.expected() + off(b, h, w, c), sizeof v);
    return v;
  }
  template <typename T = uint8_t>
  void expect(uint32_t b, uint32_t h, uint32_t w, uint32_t c, std::type_identity_t<T> v) {
    std::memcpy(arena_.expected() + off(b, h, w, c), &v, sizeof v);
  }
  template <typename T = uint8_t>
  void set(uint32_t b, uint32_t h, uint32_t w, uint32_t c, std::type_identity_t<T> v) {
    std::memcpy(arena_.data() + off(b, h, w, c), &v, sizeof v);
    std::memcpy(arena_.expected() + off(b, h, w, c), &v, sizeof v);
  }
  void dont_care(uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
    for (uint32_t i = 0; i < elem_; ++i) dc_[off(b, h, w, c) + i] = true;
  }
  void dont_care_byte(size_t o) { dc_[o] = true; }

  uint8_t* data() { return arena_.data(); }
  const uint8_t* arena_data() const { return const_cast<CanaryBuffer&>(arena_).data(); }
  uint8_t* expected() { return arena_.expected(); }

  // First byte that differs from the expected copy and is not open, or -1.
  long diff() const {
    const uint8_t* a = arena_data();
    const uint8_t* e = const_cast<CanaryBuffer&>(arena_).expected();
    for (size_t i = 0; i < arena_.size(); ++i)
      if (!dc_[i] && a[i] != e[i]) return long(i);
    return -1;
  }
  // Accept whatever the kernel wrote as the new expected state.
  void resync() {
    arena_.resync();
    std::fill(dc_.begin(), dc_.end(), false);
  }

  uint32_t rows_padded() const { return rb_ * brows_; }
  uint32_t cols_padded() const { return cb_ * bcols_; }
  uint32_t chunks() const { return ch_; }

 private:
  static constexpr size_t kStride = 2048 + 128;
  uint32_t elem_;
  bool wide_;
  uint32_t brows_, bcols_, batches_, h_, w_, d_, r0_, c0_, rb_, cb_, ch_, nblocks_;
  CanaryBuffer arena_;
  std::vector<bool> dc_;
  std::vector<uint32_t> table_;
  std::vector<size_t> block_off_;
};

#define EXPECT_CROUTON_OK(t, what)                                                                \
  do {                                                                                            \
    const long d_ = (t).diff();                                                                   \
    EXPECT_EQ(d_, -1) << what << ": arena byte " << d_ << " is " << (d_ >= 0 ? int((t).data()[d_]) : 0) \
                      << ", expected " << (d_ >= 0 ? int((t).expected()[d_]) : 0);                \
  } while (0)

// A flat buffer with a canary margin before and after, for kernels that write
// flat tensors, placed at `offset` from a 128-byte boundary.
class FlatOut {
 public:
  FlatOut(size_t bytes, uint32_t offset, uint32_t seed) : buf_(256 + offset + bytes + 256, seed), at_(256 + offset) {}
  uint8_t* data() { return buf_.data() + at_; }
  uint8_t* expected() { return buf_.expected() + at_; }
  long diff() const { return buf_.first_difference(); }
  CanaryBuffer& buffer() { return buf_; }

 private:
  CanaryBuffer buf_;
  size_t at_;
};

// Random flat bytes with 256 readable bytes after them (kernels may over-read).
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n + 256);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

}  // namespace kernels_test
