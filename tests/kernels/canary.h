#pragma once
// A 128-byte-aligned buffer of random canary bytes with a twin "expected" copy:
// a test applies the scalar reference to the twin, runs the kernel on the
// buffer, and every byte of both must agree, so a byte written outside a
// destination range shows as a changed canary.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace kernels_test {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

class CanaryBuffer {
 public:
  CanaryBuffer(size_t size, uint32_t seed) : size_(size), data_(alloc(size)), expected_(size) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i) data_.get()[i] = static_cast<uint8_t>(rng());
    std::memcpy(expected_.data(), data_.get(), size);
  }

  uint8_t* data() { return data_.get(); }
  uint8_t* expected() { return expected_.data(); }
  size_t size() const { return size_; }

  // Index of the first byte that differs from the expected copy, or -1.
  long first_difference() const {
    for (size_t i = 0; i < size_; ++i)
      if (data_.get()[i] != expected_[i]) return static_cast<long>(i);
    return -1;
  }

  // Makes the kernel's bytes the expected ones again, for the next case.
  void resync() { std::memcpy(expected_.data(), data_.get(), size_); }

 private:
  static std::unique_ptr<uint8_t, FreeDeleter> alloc(size_t size) {
    const size_t rounded = (size + 127) / 128 * 128;
    return std::unique_ptr<uint8_t, FreeDeleter>(static_cast<uint8_t*>(std::aligned_alloc(128, rounded)));
  }

  size_t size_;
  std::unique_ptr<uint8_t, FreeDeleter> data_;
  std::vector<uint8_t> expected_;
};

// Source bytes in a buffer of exactly the size asked for, placed at a chosen
// offset from a 128-byte boundary.
class SourceBuffer {
 public:
  SourceBuffer(size_t size, uint32_t offset, uint32_t seed)
      : raw_(static_cast<uint8_t*>(std::aligned_alloc(128, (offset + size + 127) / 128 * 128 + 128))), ptr_(raw_.get() + offset) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i) ptr_[i] = static_cast<uint8_t>(rng());
  }
  const uint8_t* data() const { return ptr_; }

 private:
  std::unique_ptr<uint8_t, FreeDeleter> raw_;
  uint8_t* ptr_;
};

#define EXPECT_MATCHES_REFERENCE(buf, what)                                                               \
  do {                                                                                                  \
    const long diff_ = (buf).first_difference();                                                        \
    EXPECT_EQ(diff_, -1) << what << ": byte " << diff_ << " is "                                        \
                         << (diff_ >= 0 ? int((buf).data()[diff_]) : 0) << ", expected "                \
                         << (diff_ >= 0 ? int((buf).expected()[diff_]) : 0);                            \
  } while (0)

}  // namespace kernels_test
