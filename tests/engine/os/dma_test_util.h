#pragma once
// Helpers of the DMA tests: guarded buffers, a plain reference copy, descriptor
// word images, and a fixture that leaves the engine stand-in as it found it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/test_dma.h"

namespace dma_test {

constexpr uint32_t kDone = 0x80000000u;  // word 1: the engine completed the descriptor
constexpr uint32_t k2D = 0x01000000u;    // word 1: a two-dimensional descriptor
constexpr size_t kGuard = 64;
constexpr uint8_t kCanary = 0xA5;

// A byte buffer with canary bytes on both sides of its `size` usable bytes.
class Guarded {
 public:
  explicit Guarded(size_t size, uint32_t seed = 0) : bytes_(size + 2 * kGuard, kCanary), size_(size) {
    if (seed != 0) {
      uint32_t x = seed;
      for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(x >> 24);
        data()[i] = b == kCanary ? 0x5A : b;  // source bytes never look like canaries
      }
    }
  }
  uint8_t* data() { return bytes_.data() + kGuard; }
  const uint8_t* data() const { return bytes_.data() + kGuard; }
  size_t size() const { return size_; }
  uint32_t addr() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data())); }
  // The whole buffer, guards included.
  const std::vector<uint8_t>& all() const { return bytes_; }
  std::vector<uint8_t>& all() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_;
};

// The reference of a 2-D copy into `expected` (an image of dst's whole buffer).
inline void model_2d(std::vector<uint8_t>& expected, const uint8_t* src, size_t dst_off, uint64_t width,
                     uint64_t rows, uint64_t dst_stride, uint64_t src_stride) {
  for (uint64_t r = 0; r < rows; ++r)
    std::memcpy(expected.data() + kGuard + dst_off + r * dst_stride, src + r * src_stride, width);
}

// Empty when equal, else where the first difference lies.
inline std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      long off = static_cast<long>(i) - static_cast<long>(kGuard);
      return "byte " + std::to_string(off) + " (relative to the data start): got " + std::to_string(got[i]) +
             ", want " + std::to_string(want[i]);
    }
  }
  return {};
}

// The eight words of a descriptor slot.
struct Words {
  uint32_t w[8];
  bool operator==(const Words& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};

inline Words words_of(const void* desc, int n = 8) {
  Words r{};
  std::memcpy(r.w, desc, 4 * n);
  return r;
}

inline std::string hex(const Words& x, int n = 8) {
  std::string s;
  char buf[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%08x ", x.w[i]);
    s += buf;
  }
  return s;
}

inline uint32_t a32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Expected words 1-7 of a descriptor; word 0, the link, follows from the chain.
struct Img {
  int n;  // 4 for a one-dimensional descriptor, 8 for a two-dimensional one
  uint32_t w[8];
};
inline Img d1(uint32_t ctrl, uint32_t src, uint32_t dst) { return Img{4, {0, ctrl, src, dst, 0, 0, 0, 0}}; }
inline Img d2(uint32_t ctrl, uint32_t src, uint32_t dst, uint32_t mode, uint32_t roi, uint32_t stride) {
  return Img{8, {0, ctrl, src, dst, mode, roi, stride, 0}};
}

// The descriptors of a chain, in link order, against their images: each one's
// link word holds the next one's address, the last one's 0.
inline void expect_chain(const std::vector<const void*>& chain, const std::vector<Img>& imgs) {
  ASSERT_EQ(chain.size(), imgs.size()) << "descriptors queued";
  for (size_t k = 0; k < imgs.size(); ++k) {
    Words want;
    std::memcpy(want.w, imgs[k].w, sizeof want.w);
    want.w[0] = k + 1 < chain.size() ? a32(chain[k + 1]) : 0;
    EXPECT_EQ(hex(words_of(chain[k], imgs[k].n), imgs[k].n), hex(want, imgs[k].n)) << "descriptor " << k;
  }
}

// Every DMA test starts and ends with the engine as at start-up.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { zp_test_dma_reset(); }
  void TearDown() override { zp_test_dma_reset(); }
};

}  // namespace dma_test
