#pragma once
// Crouton tensors for the Tolm kernels: 2,048-byte blocks on 2,048-byte
// boundaries, each behind 2,048 canary bytes, in shuffled order, with a block
// table and descriptors. A tensor may hold two byte planes (16-bit results of
// 8-bit activations), the second plane's table entries P after the first's.
// Element addresses come from the block formulas written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "sarn_conventions.h"

namespace tolm_test {

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// Float16 weights in the stored layout, written from the flat (h, w, i, o)
// array wt (i of din, o of dout innermost): per filter of `filters` (a
// stride-2 filter's four parity sub-filters one after another), per output
// chunk and input chunk one 2,048-byte block per tap in the filter's order;
// value (i, o) at byte 128 ((i mod 32) / 2) + 4 (o mod 32) + 2 (i mod 2).
// Channels past din or dout stay as `out` holds them (zeroed by the caller).
inline void write_f16_weight_blocks(uint8_t* out, const std::vector<uint16_t>& wt, uint32_t fw, uint32_t din,
                                    uint32_t dout,
                                    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& filters) {
  const uint32_t nic = up(din, 32) / 32, noc = up(dout, 32) / 32;
  size_t blk = 0;
  for (const auto& order : filters)
    for (uint32_t og = 0; og < noc; ++og)
      for (uint32_t ic = 0; ic < nic; ++ic)
        for (auto [i, j] : order) {
          uint8_t* b = out + blk++ * 2048;
          for (uint32_t ii = 0; ii < 32; ++ii)
            for (uint32_t oo = 0; oo < 32; ++oo) {
              const uint32_t ci = 32 * ic + ii, co = 32 * og + oo;
              if (ci >= din || co >= dout) continue;
              const uint16_t v = wt[((size_t(i) * fw + j) * din + ci) * dout + co];
              const size_t at = 128 * (ii / 2) + 4 * oo + 2 * (ii % 2);
              b[at] = uint8_t(v);
              b[at + 1] = uint8_t(v >> 8);
            }
        }
}

// One 256-byte bias block (scale words, then biases) on its own alignment.
struct alignas(256) Block {
  uint32_t scale[32];
  int32_t bias[32];
};

// Float16 from a float, rounded to nearest even through double precision, and
// back.
inline uint16_t to_half(float f) {
  if (f == 0) return std::signbit(f) ? 0x8000 : 0;
  const uint16_t sign = f < 0 ? 0x8000 : 0;
  const double a = std::fabs(double(f));
  int e = 0;
  const double m = std::frexp(a, &e);
  if (e - 1 < -14) {  // subnormal: multiples of 2^-24
    const double q = std::nearbyint(std::ldexp(a, 24));
    return uint16_t(sign | uint32_t(q));
  }
  double r = std::nearbyint(std::ldexp(m, 11));
  if (r == 2048) {
    r = 1024;
    ++e;
  }
  if (e - 1 > 15) return sign | 0x7C00;
  return uint16_t(sign | ((e - 1 + 15) << 10) | (uint32_t(r) & 1023));
}
inline float from_half(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  if (e == 31) return m ? NAN : (h & 0x8000 ? -INFINITY : INFINITY);
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  return float(h & 0x8000 ? -v : v);
}

class TolmTensor {
 public:
  // elem 1 or 2 bytes; the valid h x w x d region starts at row r0, column c0
  // of the first block. x4: 1-byte elements in the 4x1 block form (byte
  // 256 row + 128 (column / 4) + 4 channel + column % 4).
  TolmTensor(uint32_t elem, uint32_t h, uint32_t w, uint32_t d, uint32_t seed, uint32_t r0 = 0, uint32_t c0 = 0,
             uint32_t planes = 1, bool x4 = false)
      : x4_(x4),
        elem_(elem),
        cols_(elem == 1 ? 8 : 4),
        h_(h),
        w_(w),
        d_(d),
        r0_(r0),
        c0_(c0),
        rb_(up(r0 + h, 8) / 8),
        cb_(up(c0 + w, cols_) / cols_),
        ch_(up(d == 0 ? 1 : d, 32) / 32),
        per_plane_(rb_ * cb_ * ch_),
        nblocks_(per_plane_ * planes),
        size_((size_t(nblocks_) + 1) * 4096),
        mem_(static_cast<uint8_t*>(std::aligned_alloc(2048, size_))),
        expect_(size_),
        dc_(size_, false),
        table_(nblocks_) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_; ++i) mem_[i] = uint8_t(rng());
    std::memcpy(expect_.data(), mem_, size_);
    std::vector<uint32_t> slot(nblocks_);
    std::iota(slot.begin(), slot.end(), 0u);
    std::shuffle(slot.begin(), slot.end(), std::mt19937(seed * 3 + 1));
    for (uint32_t i = 0; i < nblocks_; ++i) {
      off_.push_back(size_t(slot[i]) * 4096 + 2048);
      table_[i] = uint32_t(reinterpret_cast<uintptr_t>(mem_ + off_[i]));
    }
  }
  ~TolmTensor() { std::free(mem_); }
  TolmTensor(const TolmTensor&) = delete;
  TolmTensor& operator=(const TolmTensor&) = delete;

  // Input form: width and height count from the first block's origin.
  CroutonBatchDesc in_desc() const { return {tab(), ch_, cb_ * ch_, w_ + c0_, h_ + r0_, d_}; }
  CroutonBatchDesc out_desc() const { return {tab(), ch_, cb_ * ch_, w_, h_, d_}; }
  uint32_t entry(uint32_t i) const { return table_[i]; }

  size_t off(uint32_t r, uint32_t c, uint32_t k, uint32_t plane = 0) const {
    const uint32_t rr = r + r0_, cc = c + c0_;
    const uint32_t idx = plane * per_plane_ + ((rr / 8) * cb_ + cc / cols_) * ch_ + k / 32;
    const uint32_t a = rr % 8, b = cc % cols_, q = k % 32;
    if (elem_ == 1 && x4_) return off_[idx] + 256 * a + 128 * (b / 4) + 4 * q + b % 4;
    return off_[idx] + (elem_ == 1 ? 256 * a + 32 * b + q : 256 * a + 128 * (b / 2) + 4 * q + 2 * (b % 2));
  }
  uint32_t get(uint32_t r, uint32_t c, uint32_t k) const {
    const size_t o = off(r, c, k);
    return elem_ == 1 ? mem_[o] : uint32_t(mem_[o]) | uint32_t(mem_[o + 1]) << 8;
  }
  void set(uint32_t r, uint32_t c, uint32_t k, uint32_t v) {
    const size_t o = off(r, c, k);
    mem_[o] = expect_[o] = uint8_t(v);
    if (elem_ == 2) mem_[o + 1] = expect_[o + 1] = uint8_t(v >> 8);
  }
  void expect(uint32_t r, uint32_t c, uint32_t k, uint32_t v, uint32_t plane = 0) {
    const size_t o = off(r, c, k, plane);
    expect_[o] = uint8_t(v);
    if (elem_ == 2) expect_[o + 1] = uint8_t(v >> 8);
  }
  // Every byte of every block outside the valid region may change (the
  // kernels write whole tiles).
  void padding_open() {
    for (uint32_t i = 0; i < nblocks_; ++i)
      for (uint32_t b = 0; b < 2048; ++b) dc_[off_[i] + b] = true;
    for (uint32_t p = 0; p < nblocks_ / per_plane_; ++p)
      for (uint32_t r = 0; r < h_; ++r)
        for (uint32_t c = 0; c < w_; ++c)
          for (uint32_t k = 0; k < d_; ++k)
            for (uint32_t e = 0; e < elem_; ++e) dc_[off(r, c, k, p) + e] = false;
  }
  long diff() const {
    for (size_t i = 0; i < size_; ++i)
      if (!dc_[i] && mem_[i] != expect_[i]) return long(i);
    return -1;
  }
  uint32_t value_at(size_t o) const { return mem_[o]; }
  uint32_t expected_at(size_t o) const { return expect_[o]; }
  // Valid elements are random; returns nothing.
  void fill_random(uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t r = 0; r < h_; ++r)
      for (uint32_t c = 0; c < w_; ++c)
        for (uint32_t k = 0; k < d_; ++k) set(r, c, k, rng() & (elem_ == 1 ? 0xFF : 0xFFFF));
  }
  const uint8_t* bytes() const { return mem_; }
  size_t size() const { return size_; }

 private:
  uint32_t tab() const { return uint32_t(reinterpret_cast<uintptr_t>(table_.data())); }

  bool x4_;
  uint32_t elem_, cols_, h_, w_, d_, r0_, c0_, rb_, cb_, ch_, per_plane_, nblocks_;
  size_t size_;
  uint8_t* mem_;
  std::vector<uint8_t> expect_;
  std::vector<bool> dc_;
  std::vector<uint32_t> table_;
  std::vector<size_t> off_;
};

#define EXPECT_TOLM_OK(t, what)                                                                          \
  do {                                                                                                   \
    const long d_ = (t).diff();                                                                          \
    EXPECT_EQ(d_, -1) << what << ": byte " << d_ << " is " << (d_ >= 0 ? (t).value_at(d_) : 0)           \
                      << ", expected " << (d_ >= 0 ? (t).expected_at(d_) : 0);                           \
  } while (0)

}  // namespace tolm_test
