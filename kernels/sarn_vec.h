#pragma once
// The Sarn vector as the portable kernels model it: 128 byte lanes, handled in
// 16-byte pieces the compiler maps to SSE registers. Lane ranges stand for the
// unit's byte predicates; a masked store writes exactly the lanes of its range
// and never reads back or rewrites a byte outside it, so kernels on disjoint
// outputs may run side by side.
//
// Sources are read only inside their ranges: the unit may over-read to the
// aligned vectors around a range, this model never needs to.
#include <cstdint>
#include <cstring>

#include "sarn_conventions.h"

namespace sarn {

constexpr uint32_t kVecMask = kVectorBytes - 1;

typedef uint8_t u8x16 __attribute__((vector_size(16), aligned(1), may_alias));
typedef uint16_t u16x8 __attribute__((vector_size(16), aligned(1), may_alias));

#define SARN_INLINE inline __attribute__((always_inline))

SARN_INLINE u8x16 load16(const uint8_t* p) { return *reinterpret_cast<const u8x16*>(p); }
SARN_INLINE void store16(uint8_t* p, u8x16 v) { *reinterpret_cast<u8x16*>(p) = v; }

template <typename T>
SARN_INLINE T load_scalar(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
SARN_INLINE void store_scalar(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

SARN_INLINE uint8_t* byte_ptr(void* p) { return static_cast<uint8_t*>(p); }
SARN_INLINE const uint8_t* byte_ptr(const void* p) { return static_cast<const uint8_t*>(p); }
SARN_INLINE uint32_t lane_of(const void* p) { return reinterpret_cast<uintptr_t>(p) & kVecMask; }
// Address arithmetic of the unit: 32-bit, wrapping, any stride sign.
SARN_INLINE uint8_t* advance(uint8_t* p, int32_t bytes) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes));
}
SARN_INLINE const uint8_t* advance(const uint8_t* p, int32_t bytes) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes));
}

// The two recurring predicates, as the end lane of a range starting at lane 0:
// lanes below n (n mod 128, so 0 gives no lanes) ...
constexpr uint32_t lanes_below(uint32_t n) { return n & kVecMask; }
// ... and lanes below n where 0 means all 128 lanes.
constexpr uint32_t lanes_below_or_all(uint32_t n) { return ((n - 1) & kVecMask) + 1; }

// Copies n bytes, 1 <= n <= 128, as one masked store of the lanes they occupy.
// Pieces may overlap; each byte written is a byte of the range.
SARN_INLINE void copy_lanes(uint8_t* d, const uint8_t* s, uint32_t n) {
  if (n >= 16) {
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) store16(d + k, load16(s + k));
    if (k != n) store16(d + n - 16, load16(s + n - 16));
  } else if (n >= 8) {
    uint64_t a = load_scalar<uint64_t>(s), b = load_scalar<uint64_t>(s + n - 8);
    store_scalar(d, a);
    store_scalar(d + n - 8, b);
  } else if (n >= 4) {
    uint32_t a = load_scalar<uint32_t>(s), b = load_scalar<uint32_t>(s + n - 4);
    store_scalar(d, a);
    store_scalar(d + n - 4, b);
  } else if (n >= 2) {
    uint16_t a = load_scalar<uint16_t>(s), b = load_scalar<uint16_t>(s + n - 2);
    store_scalar(d, a);
    store_scalar(d + n - 2, b);
  } else if (n == 1) {
    *d = *s;
  }
}

// One whole vector: an unaligned load stored at d.
SARN_INLINE void copy_vector(uint8_t* d, const uint8_t* s) {
  const u8x16 v0 = load16(s), v1 = load16(s + 16), v2 = load16(s + 32), v3 = load16(s + 48);
  const u8x16 v4 = load16(s + 64), v5 = load16(s + 80), v6 = load16(s + 96), v7 = load16(s + 112);
  store16(d, v0);
  store16(d + 16, v1);
  store16(d + 32, v2);
  store16(d + 48, v3);
  store16(d + 64, v4);
  store16(d + 80, v5);
  store16(d + 96, v6);
  store16(d + 112, v7);
}

// Copies a byte range of any length and alignments: the first destination
// vector with the lanes below its start masked off, whole vectors, the last with
// the lanes below its end kept (whole when the end is aligned); one masked store
// when the range lies in one vector.
SARN_INLINE void copy_range(uint8_t* d, const uint8_t* s, uint32_t n) {
  if (n == 0) return;
  const uint32_t head = lane_of(d);
  if (head + n <= kVectorBytes) {
    copy_lanes(d, s, n);
    return;
  }
  if (head != 0) {
    const uint32_t k = kVectorBytes - head;
    copy_lanes(d, s, k);
    d += k;
    s += k;
    n -= k;
  }
  for (; n >= 4 * kVectorBytes; n -= 4 * kVectorBytes, d += 4 * kVectorBytes, s += 4 * kVectorBytes) {
    copy_vector(d, s);
    copy_vector(d + 128, s + 128);
    copy_vector(d + 256, s + 256);
    copy_vector(d + 384, s + 384);
  }
  for (; n >= kVectorBytes; n -= kVectorBytes, d += kVectorBytes, s += kVectorBytes) copy_vector(d, s);
  if (n != 0) copy_lanes(d, s, n);
}

// A vector filled with a 4-byte pattern whose byte 0 sits at lanes = phase mod 4:
// lane j holds byte (j - phase) mod 4 of the pattern.
struct alignas(16) PatternVector {
  uint8_t b[kVectorBytes];

  PatternVector(uint32_t pattern, uint32_t phase) {
    const uint32_t r = 8 * (phase & 3);
    const uint32_t word = r == 0 ? pattern : (pattern << r) | (pattern >> (32 - r));  // lanes 0-3
    typedef uint32_t u32x4 __attribute__((vector_size(16)));
    const u8x16 v = reinterpret_cast<u8x16>(u32x4{word, word, word, word});
    for (uint32_t j = 0; j < kVectorBytes; j += 16) store16(b + j, v);
  }
};

// Fills a byte range of any length and alignment with the pattern of p, so that
// the byte at address a receives lane (a mod 128) of p; head and tail masked as in
// copy_range. The pattern has period 4, so every aligned 16-byte piece of a
// whole vector is the vector's first piece.
SARN_INLINE void fill_range(uint8_t* d, const PatternVector& p, uint32_t n) {
  if (n == 0) return;
  const uint32_t head = lane_of(d);
  if (head + n <= kVectorBytes) {
    copy_lanes(d, p.b + head, n);
    return;
  }
  if (head != 0) {
    const uint32_t k = kVectorBytes - head;
    copy_lanes(d, p.b + head, k);
    d += k;
    n -= k;
  }
  const u8x16 v = load16(p.b);
  for (; n >= kVectorBytes; n -= kVectorBytes, d += kVectorBytes) {
    store16(d, v);
    store16(d + 16, v);
    store16(d + 32, v);
    store16(d + 48, v);
    store16(d + 64, v);
    store16(d + 80, v);
    store16(d + 96, v);
    store16(d + 112, v);
  }
  if (n != 0) copy_lanes(d, p.b, n);
}

// A byte-lane predicate with arbitrary lanes, kept per 16-lane piece.
struct LanePredicate {
  uint16_t piece[kVectorBytes / 16];  // bit i of piece k: lane 16 k + i

  bool lane(uint32_t j) const { return (piece[j / 16] >> (j % 16)) & 1; }
};

// Stores the lanes of v that the predicate selects into the aligned vector at d.
SARN_INLINE void store_predicated(uint8_t* d, const uint8_t* v, const LanePredicate& q) {
  for (uint32_t k = 0; k < kVectorBytes / 16; ++k) {
    const uint16_t m = q.piece[k];
    uint8_t* dk = d + 16 * k;
    const uint8_t* vk = v + 16 * k;
    if (m == 0xFFFF) {
      store16(dk, load16(vk));
    } else if (m != 0) {
      for (uint32_t i = 0; i < 16; ++i)
        if ((m >> i) & 1) dk[i] = vk[i];
    }
  }
}

}  // namespace sarn
