// Byte stores of a vector pair, threshold masks and the sorting networks.
#include <algorithm>

#include "kernels/sarn_vec.h"
#include "search_sort.h"

using namespace sarn;

// Stores the first n bytes of v0 followed by v1. A count of zero or less writes nothing, and one
// above two vectors is cut to two. With 128-byte vectors, n = 200 takes 128 bytes from v0 and 72
// from v1.
ZP_API void sarn_store_vector_bytes(void* dst, int32_t n, SarnVector v0, SarnVector v1) {
  if (n <= 0) return;
  uint8_t* d = byte_ptr(dst);
  const uint32_t first = n >= static_cast<int32_t>(kVectorBytes) ? kVectorBytes : static_cast<uint32_t>(n);
  copy_lanes(d, v0.bytes, first);
  if (n > static_cast<int32_t>(kVectorBytes)) {
    const uint32_t second = n >= 2 * static_cast<int32_t>(kVectorBytes) ? kVectorBytes : static_cast<uint32_t>(n) - kVectorBytes;
    copy_lanes(d + kVectorBytes, v1.bytes, second);
  }
}

// Each row copies one input vector and packs the comparisons into 16 bytes, with bit b of byte j
// standing for input byte 8j + b. Input rows are contiguous, while the two outputs step by their
// own strides.
ZP_API void sarn_make_masks_pipelined_b(const uint8_t* in, uint8_t* copy, uint8_t* mask, int32_t copy_stride,
                                        int32_t mask_stride, int32_t rows, int32_t threshold) {
  // Only the low eight bits of the threshold count, so 256 acts as 0. The test is strict and
  // unsigned: a byte equal to t gives a 0 bit.
  const uint8_t t = static_cast<uint8_t>(threshold);
  for (int32_t r = 0; r < rows; ++r, in += kVectorBytes, copy = advance(copy, copy_stride), mask = advance(mask, mask_stride)) {
    copy_vector(copy, in);
    uint8_t m[16];
    for (uint32_t j = 0; j < 16; ++j) {
      uint32_t byte = 0;
      for (uint32_t b = 0; b < 8; ++b) byte |= uint32_t(in[8 * j + b] > t) << b;
      m[j] = static_cast<uint8_t>(byte);
    }
    store16(mask, load16(m));
  }
}

ZP_API void sarn_nonzero_bitonic_step_b(uint8_t* a, uint8_t* b) {
  // The network's result is the sorted sequence; a count of each byte value
  // gives it directly.
  uint32_t count[256] = {};
  // Both vectors must be counted before the first write, because the loop below overwrites them.
  for (uint32_t j = 0; j < kVectorBytes; ++j) ++count[a[j]], ++count[b[j]];
  uint32_t pos = 0;
  for (uint32_t v = 0; v < 256; ++v)
    for (uint32_t k = 0; k < count[v]; ++k, ++pos) (pos < kVectorBytes ? a[pos] : b[pos - kVectorBytes]) = static_cast<uint8_t>(v);
}

namespace {

constexpr uint32_t kKeys = 32;

// Merges 32 new keys into a kept list already in order (ascending when
// keeping the smallest), keeping the 32 best in that order.
template <bool Smallest>
void merge_best(uint32_t* kept, const SarnVector& v) {
  // The merge writes over kept, so it has to read from a copy.
  uint32_t fresh[kKeys], old[kKeys];
  std::memcpy(fresh, v.bytes, sizeof fresh);
  std::memcpy(old, kept, sizeof old);
  const auto better = [](uint32_t x, uint32_t y) { return Smallest ? x < y : x > y; };
  std::sort(fresh, fresh + kKeys, better);
  uint32_t i = 0, j = 0;
  // Before each pick i + j equals k, so neither index can pass 31 and no end test is needed. A tie
  // takes the kept key.
  for (uint32_t k = 0; k < kKeys; ++k) kept[k] = better(fresh[j], old[i]) ? fresh[j++] : old[i++];
}

template <bool Smallest>
void sort_pair(uint32_t* kept0, uint32_t* kept1, int32_t flag, const SarnVector& new0, const SarnVector& new1) {
  if ((flag & 1) == 0) {
    // When bit 0 is clear the old lists are discarded. The fill is the worst possible key, so the
    // new keys win or tie against it.
    std::fill(kept0, kept0 + kKeys, Smallest ? 0xFFFFFFFFu : 0u);
    std::fill(kept1, kept1 + kKeys, Smallest ? 0xFFFFFFFFu : 0u);
  }
  merge_best<Smallest>(kept0, new0);
  merge_best<Smallest>(kept1, new1);
}

}  // namespace

ZP_API void sarn_bitonic_sort_u32_fillmax(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                          SarnVector new1) {
  sort_pair<true>(kept0, kept1, flag, new0, new1);
}

ZP_API void sarn_bitonic_sort_u32_fillzero(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                           SarnVector new1) {
  sort_pair<false>(kept0, kept1, flag, new0, new1);
}

ZP_API void sarn_bitonic_sort_u32_fillmax_aligned(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                                  SarnVector new1) {
  sort_pair<true>(kept0, kept1, flag, new0, new1);
}

ZP_API void sarn_bitonic_sort_u32_fillzero_aligned(uint32_t* kept0, uint32_t* kept1, int32_t flag, SarnVector new0,
                                                   SarnVector new1) {
  sort_pair<false>(kept0, kept1, flag, new0, new1);
}
