// Elementwise arithmetic kernels: one integer formula per family (see
// elementwise_kernels.h), applied over flat arrays or crouton blocks. Each
// vector is worked as a plain loop over its lanes, which the compiler maps to
// SSE; nothing outside the stated vectors or the n elements is written.
#include <cstring>

#include "elementwise_kernels.h"
#include "kernels/sarn_vec.h"

namespace {

using sarn::saturate;

constexpr unsigned kVec = sarn::kVectorBytes;  // 128
constexpr unsigned kBlockVectors = 16;

SARN_INLINE int64_t rshift(int64_t x, uint32_t s) {
  s &= 63;
  return s == 0 ? x : (x + (int64_t{1} << (s - 1))) >> s;
}

// ---- 8-bit weighted add ----

struct AddU8 {
  uint8_t a_lo, b_lo;
  int8_t a_hi, b_hi;
  int16_t bias;
  uint32_t s;

  static AddU8 whole(int32_t A, int32_t B, int32_t s, int32_t bias) {
    return {static_cast<uint8_t>(A & 127), static_cast<uint8_t>(B & 127), static_cast<int8_t>((A >> 7) & 0xFF),
            static_cast<int8_t>((B >> 7) & 0xFF), static_cast<int16_t>(bias), static_cast<uint32_t>(s) & 31u};
  }
  static AddU8 packed(uint32_t lo, uint32_t hi, int32_t s, int32_t bias) {
    return {static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8), static_cast<int8_t>(hi),
            static_cast<int8_t>(hi >> 8), static_cast<int16_t>(bias), static_cast<uint32_t>(s) & 31u};
  }
  SARN_INLINE uint8_t operator()(uint8_t a, uint8_t b) const {
    const uint16_t lo = static_cast<uint16_t>(static_cast<uint16_t>(a * a_lo + b * b_lo) >> 7);
    const int16_t hi = static_cast<int16_t>(a * a_hi + b * b_hi);
    const int32_t t = (int32_t{hi} + int32_t{lo}) >> 1;
    const int16_t x = saturate<int16_t>(int64_t{t} + bias);
    return saturate<uint8_t>(rshift(x, s));
  }
};

// ---- 16-bit weighted add ----

struct AddU16 {
  uint32_t A, B;
  int32_t bias;
  uint32_t s;
  AddU16(int32_t a, int32_t b, int32_t s_, int32_t bias_)
      : A(static_cast<uint32_t>(a) & 0xFFFF), B(static_cast<uint32_t>(b) & 0xFFFF), bias(bias_),
        s(static_cast<uint32_t>(s_) & 31u) {}
  SARN_INLINE uint16_t finish(int64_t t) const {
    const int32_t x = saturate<int32_t>(t + bias);
    return saturate<uint16_t>(rshift(x, s));
  }
  SARN_INLINE uint16_t add(uint16_t a, uint16_t b) const {
    return finish(static_cast<int64_t>((uint64_t{a * A} + uint64_t{b * B}) >> 1));
  }
  SARN_INLINE uint16_t sub(uint16_t a, uint16_t b) const {
    const int64_t d = int64_t{static_cast<int32_t>(a * A)} - int64_t{static_cast<int32_t>(b * B)};
    return finish(d >> 1);
  }
  // Operands already XOR-ed with their masks.
  SARN_INLINE uint16_t masked(uint32_t a, uint32_t b) const { return finish((a * A + b * B) >> 1); }
};

// ---- 8-bit multiply ----

template <bool Rsh0>
struct MulU8 {
  int16_t M;
  uint8_t wa, wb;
  int16_t kc, off;
  uint32_t s;
  MulU8(int32_t m, uint32_t offsets, int32_t kc_, int32_t off_, int32_t s_)
      : M(static_cast<int16_t>(m)), wa(static_cast<uint8_t>(offsets)), wb(static_cast<uint8_t>(offsets >> 8)),
        kc(static_cast<int16_t>(kc_)), off(static_cast<int16_t>(off_)), s(s_ > 0 ? static_cast<uint32_t>(s_) & 31u : 0u) {}
  SARN_INLINE uint8_t operator()(uint8_t a, uint8_t b) const {
    const int16_t t = static_cast<int16_t>(kc + a * b - (a * wa + b * wb));
    const int64_t p = 2 * int64_t{t} * M;
    const int16_t y = saturate<int16_t>(Rsh0 ? (p + 0x8000) >> 16 : p >> 16);
    const int16_t x = saturate<int16_t>(int64_t{y} + off);
    return saturate<uint8_t>(Rsh0 ? (int64_t{x} >> s) : rshift(x, s));
  }
};

// ---- 16-bit multiply ----

struct MulU16 {
  int32_t M;
  uint32_t wb, wa;
  int32_t kc, off;
  MulU16(int32_t m, uint32_t wb_, uint32_t wa_, int32_t kc_, int32_t off_)
      : M(m), wb(wb_ & 0xFFFF), wa(wa_ & 0xFFFF), kc(kc_), off(off_) {}
  // t = a b + (kc - b wb) - a wa: kb is the part that depends on b only.
  SARN_INLINE uint32_t kb(uint32_t b) const { return static_cast<uint32_t>(kc) - b * wb; }
  SARN_INLINE uint16_t with_kb(uint32_t a, uint32_t b, uint32_t kbv) const {
    const int32_t t = static_cast<int32_t>(a * b + kbv - a * wa);
    const int32_t y = saturate<int32_t>((int64_t{t} * M) >> 31);
    const int32_t x = saturate<int32_t>(int64_t{y} + off);
    return saturate<uint16_t>(rshift(x, 3));
  }
  SARN_INLINE uint16_t operator()(uint16_t a, uint16_t b) const { return with_kb(a, b, kb(b)); }
};

// ---- vector and block walks ----

SARN_INLINE uint8_t* blk(void* const* t, int32_t i) { return static_cast<uint8_t*>(t[i]); }
SARN_INLINE const uint8_t* blk(const void* const* t, int32_t i) { return static_cast<const uint8_t*>(t[i]); }

SARN_INLINE uint16_t get16(const uint8_t* p, unsigned i) { return sarn::load_scalar<uint16_t>(p + 2 * i); }
SARN_INLINE void put16(uint8_t* p, unsigned i, uint16_t v) { sarn::store_scalar<uint16_t>(p + 2 * i, v); }

// Vectors [v0, v1) of one block pair, f over byte pairs.
template <class F>
SARN_INLINE void vectors_u8(uint8_t* o, const uint8_t* a, const uint8_t* b, unsigned v0, unsigned v1, F const& f) {
  for (unsigned i = v0 * kVec; i < v1 * kVec; ++i) o[i] = f(a[i], b[i]);
}
template <class F>
SARN_INLINE void vectors_u16(uint8_t* o, const uint8_t* a, const uint8_t* b, unsigned v0, unsigned v1, F const& f) {
  for (unsigned i = v0 * kVec / 2; i < v1 * kVec / 2; ++i) put16(o, i, f(get16(a, i), get16(b, i)));
}

SARN_INLINE unsigned clamp_vectors(int32_t nvec) {
  return nvec <= 0 ? 0u : nvec >= static_cast<int32_t>(kBlockVectors) ? kBlockVectors : static_cast<unsigned>(nvec);
}
SARN_INLINE unsigned even_vectors(int32_t nvec) {
  const unsigned v = clamp_vectors(nvec);
  return (v + 1) & ~1u;
}

// The per-channel 8-bit operand of chunk block bb: byte k for channel k, at
// every one of a vector's four width positions.
SARN_INLINE void channel_vector_u8(uint8_t (&v)[kVec], const uint8_t* bb) {
  for (unsigned i = 0; i < kVec; ++i) v[i] = bb[i & 31];
}
// The per-channel 16-bit operand: halfword 2k (channel k at the first width
// position) for both width positions of channel k.
SARN_INLINE void channel_vector_u16(uint16_t (&v)[kVec / 2], const uint8_t* bb) {
  for (unsigned i = 0; i < kVec / 2; ++i) v[i] = get16(bb, i & ~1u);
}

}  // namespace

// ---- 8-bit weighted add ----

void elementwise_add_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t A, int32_t B,
                             int32_t s, int32_t bias) {
  const AddU8 f = AddU8::whole(A, B, s, bias);
  for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

void elementwise_add_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                int32_t A, int32_t B, int32_t s, int32_t bias, int32_t height) {
  const AddU8 f = AddU8::whole(A, B, s, bias);
  const unsigned nv = height == 1 ? 2 : kBlockVectors;
  for (int32_t k = 0; k < nblocks; ++k) vectors_u8(blk(outT, k), blk(aT, k), blk(bT, k), 0, nv, f);
}

void elementwise_add111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, uint32_t mulLo,
                                    uint32_t mulHi, int32_t nvec) {
  if (nd32 <= 0) return;
  const AddU8 f = AddU8::packed(mulLo, mulHi, s, bias);
  const unsigned nv = clamp_vectors(nvec);
  const int32_t nspatial = nblocks / nd32;
  uint8_t bv[kVec];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u8(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < nv; ++v)
        for (unsigned i = 0; i < kVec; ++i) o[v * kVec + i] = f(a[v * kVec + i], bv[i]);
    }
  }
}

void elementwise_addflat111d_crouton_u8(void* const* outT, const void* const* aT, const uint8_t* b, int32_t nblocks,
                                        int32_t nd32, int32_t bias, int32_t s, uint32_t mulLo, uint32_t mulHi,
                                        int32_t height, int32_t width) {
  if (nd32 <= 0 || height <= 0) return;
  const AddU8 f = AddU8::packed(mulLo, mulHi, s, bias);
  const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
  const bool both = width > 4;
  const unsigned nrows = both ? rows : ((rows + 1) & ~1u);
  const int32_t nspatial = nblocks / nd32;
  uint8_t bv[kVec];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u8(bv, b + 32 * c);
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned r = 0; r < nrows; ++r)
        for (unsigned v = 2 * r; v < 2 * r + (both ? 2u : 1u); ++v)
          for (unsigned i = 0; i < kVec; ++i) o[v * kVec + i] = f(a[v * kVec + i], bv[i]);
    }
  }
}

// ---- 16-bit weighted add and subtract ----

void elementwise_add_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A, int32_t B,
                              int32_t s, int32_t bias) {
  const AddU16 f(A, B, s, bias);
  for (int32_t i = 0; i < n; ++i) out[i] = f.add(a[i], b[i]);
}

void elementwise_sub_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A, int32_t B,
                              int32_t s, int32_t bias) {
  const AddU16 f(A, B, s, bias);
  for (int32_t i = 0; i < n; ++i) out[i] = f.sub(a[i], b[i]);
}

void elementwise_add_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                 int32_t A, int32_t B, int32_t s, int32_t bias) {
  const AddU16 f(A, B, s, bias);
  auto add = [&f](uint16_t x, uint16_t y) { return f.add(x, y); };
  for (int32_t k = 0; k < nblocks; ++k) vectors_u16(blk(outT, k), blk(aT, k), blk(bT, k), 0, kBlockVectors, add);
}

void elementwise_addsub_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nblocks, int32_t A, int32_t B, int32_t s, int32_t bias, uint32_t mask,
                                    int32_t nvec) {
  const AddU16 f(A, B, s, bias);
  const uint32_t mb = mask & 0xFFFF;
  auto add = [&f, mb](uint16_t x, uint16_t y) { return f.masked(x, y ^ mb); };
  const unsigned nv = even_vectors(nvec);
  for (int32_t k = 0; k < nblocks; ++k) vectors_u16(blk(outT, k), blk(aT, k), blk(bT, k), 0, nv, add);
}

void elementwise_add111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A, int32_t B,
                                     uint32_t maskA, uint32_t maskB) {
  if (nd32 <= 0) return;
  const AddU16 f(A, B, s, bias);
  const uint32_t ma = maskA & 0xFFFF, mb = maskB & 0xFFFF;
  const int32_t nspatial = nblocks / nd32;
  uint16_t bv[kVec / 2];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < kBlockVectors; ++v)
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, f.masked(get16(a, e) ^ ma, bv[i] ^ mb));
        }
    }
  }
}

void elementwise_add_bhw1_111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                           int32_t nblocks, int32_t nd32, int32_t bias, int32_t s, int32_t A,
                                           int32_t B, uint32_t maskA, uint32_t maskB, int32_t nvec) {
  if (nd32 <= 0) return;
  const AddU16 f(A, B, s, bias);
  const uint32_t ma = maskA & 0xFFFF, mb = maskB & 0xFFFF;
  const unsigned nv = clamp_vectors(nvec);
  const int32_t nspatial = nblocks / nd32;
  uint16_t bv[kVec / 2];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a1 = blk(aT, p);  // the depth-1 operand's block of this position
      for (unsigned v = 0; v < nv; ++v) {
        // Its first word: the values at the vector's two width positions.
        const uint32_t a0 = get16(a1, v * kVec / 2) ^ ma, a_1 = get16(a1, v * kVec / 2 + 1) ^ ma;
        for (unsigned i = 0; i < kVec / 2; ++i)
          put16(o, v * kVec / 2 + i, f.masked((i & 1) ? a_1 : a0, bv[i] ^ mb));
      }
    }
  }
}

void elementwise_add1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                     int32_t A, int32_t B, int32_t s, int32_t bias, uint32_t mask) {
  const AddU16 f(A, B, s, bias);
  const uint32_t bv = (b ^ mask) & 0xFFFF;
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t* a = blk(aT, k);
    for (unsigned i = 0; i < kBlockVectors * kVec / 2; ++i) put16(o, i, f.masked(get16(a, i), bv));
  }
}

// ---- 32-bit integers ----

void elementwise_add_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} + b[i]);
}

void elementwise_sub_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} - b[i]);
}

void elementwise_max_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

void elementwise_min_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = a[i] < b[i] ? a[i] : b[i];
}

void elementwise_mul_flat_i32(int32_t* out, const int32_t* a, const int32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = saturate<int32_t>(int64_t{a[i]} * b[i]);
}

void elementwise_mul_flat_i32_with_scaling(int32_t* out, const int32_t* a, const int32_t* b, int32_t n,
                                           int32_t shift) {
  const uint32_t s = shift <= 0 ? 0u : shift >= 63 ? 63u : static_cast<uint32_t>(shift);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = int64_t{a[i]} * b[i];
    int64_t q = p >> s;
    // Toward zero: a negative product with discarded bits rounds up by one.
    if (p < 0 && (p & ((int64_t{1} << s) - 1)) != 0) q += 1;
    out[i] = saturate<int32_t>(q);
  }
}

// ---- 8-bit multiply ----

void elementwise_mul_flat_u8(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t M,
                             uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  if (s > 0) {
    const MulU8<false> f(M, offsets, kc, off, s);
    for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  } else {
    const MulU8<true> f(M, offsets, kc, off, s);
    for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  }
}

namespace {

template <bool Rsh0>
void mul_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks, int32_t M,
                    uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  const MulU8<Rsh0> f(M, offsets, kc, off, s);
  for (int32_t k = 0; k < nblocks; ++k) vectors_u8(blk(outT, k), blk(aT, k), blk(bT, k), 0, kBlockVectors, f);
}

template <bool Rsh0>
void mul111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nspatial, int32_t M,
                        uint32_t offsets, int32_t kc, int32_t off, int32_t s, int32_t nd32, int32_t nvec) {
  const MulU8<Rsh0> f(M, offsets, kc, off, s);
  const unsigned nv = clamp_vectors(nvec);
  uint8_t bv[kVec];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u8(bv, blk(bT, c));
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < nv; ++v)
        for (unsigned i = 0; i < kVec; ++i) o[v * kVec + i] = f(a[v * kVec + i], bv[i]);
    }
  }
}

}  // namespace

void elementwise_mul_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                int32_t M, uint32_t offsets, int32_t kc, int32_t off, int32_t s) {
  mul_crouton_u8<false>(outT, aT, bT, nblocks, M, offsets, kc, off, s);
}

void elementwise_mul_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                     int32_t s) {
  mul_crouton_u8<true>(outT, aT, bT, nblocks, M, offsets, kc, off, s);
}

void elementwise_mul111d_crouton_u8(void* const* outT, const void* const* aT, const void* const* bT,
                                    int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                    int32_t s, int32_t nd32, int32_t nvec) {
  mul111d_crouton_u8<false>(outT, aT, bT, nspatial, M, offsets, kc, off, s, nd32, nvec);
}

void elementwise_mul111d_crouton_u8_rsh0(void* const* outT, const void* const* aT, const void* const* bT,
                                         int32_t nspatial, int32_t M, uint32_t offsets, int32_t kc, int32_t off,
                                         int32_t s, int32_t nd32, int32_t nvec) {
  mul111d_crouton_u8<true>(outT, aT, bT, nspatial, M, offsets, kc, off, s, nd32, nvec);
}

// ---- 16-bit multiply ----

void elementwise_mul_flat_u16(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t M,
                              uint32_t wb, uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  for (int32_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

void elementwise_mul1111_flat_u16(uint16_t* out, const uint16_t* a, uint32_t b, int32_t n, int32_t M, uint32_t wb,
                                  uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  const uint32_t bv = b & 0xFFFF, kb = f.kb(bv);
  for (int32_t i = 0; i < n; ++i) out[i] = f.with_kb(a[i], bv, kb);
}

void elementwise_mul_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks,
                                 int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off, int32_t nvec,
                                 int32_t start) {
  const MulU16 f(M, wb, wa, kc, off);
  // start moves each block by start x 512 bytes (four vectors); the vectors
  // stay inside the block.
  const unsigned v0 = start <= 0 ? 0u : start >= 4 ? kBlockVectors : 4u * static_cast<unsigned>(start);
  const unsigned nv = even_vectors(nvec);
  const unsigned v1 = v0 + nv > kBlockVectors ? kBlockVectors : v0 + nv;
  for (int32_t k = 0; k < nblocks; ++k) vectors_u16(blk(outT, k), blk(aT, k), blk(bT, k), v0, v1, f);
}

void elementwise_mul111d_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nspatial, int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off,
                                     int32_t nd32, int32_t nvec) {
  const MulU16 f(M, wb, wa, kc, off);
  const unsigned nv = clamp_vectors(nvec);
  uint16_t bv[kVec / 2];
  uint32_t kb[kVec / 2];
  for (int32_t c = 0; c < nd32; ++c) {
    channel_vector_u16(bv, blk(bT, c));
    for (unsigned i = 0; i < kVec / 2; ++i) kb[i] = f.kb(bv[i]);
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < nv; ++v)
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, f.with_kb(get16(a, e), bv[i], kb[i]));
        }
    }
  }
}

void elementwise_mul1111_crouton_u16(void* const* outT, const void* const* aT, uint32_t b, int32_t nblocks,
                                     int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off) {
  const MulU16 f(M, wb, wa, kc, off);
  const uint32_t bv = b & 0xFFFF, kb = f.kb(bv);
  for (int32_t k = 0; k < nblocks; ++k) {
    uint8_t* o = blk(outT, k);
    const uint8_t* a = blk(aT, k);
    for (unsigned i = 0; i < kBlockVectors * kVec / 2; ++i) put16(o, i, f.with_kb(get16(a, i), bv, kb));
  }
}

void elementwise_mulbcd1_crouton_u16(void* const* outT, const void* const* aT, const void* const* bT,
                                     int32_t nblocks, int32_t M, uint32_t wb, uint32_t wa, int32_t kc, int32_t off,
                                     int32_t nd32, int32_t height) {
  if (nd32 <= 0 || height <= 0) return;
  const MulU16 f(M, wb, wa, kc, off);
  const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
  const int32_t nspatial = nblocks / nd32;
  for (int32_t p = 0; p < nspatial; ++p) {
    const uint8_t* b1 = blk(bT, p);
    for (int32_t c = 0; c < nd32; ++c) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = blk(outT, k);
      const uint8_t* a = blk(aT, k);
      for (unsigned v = 0; v < 2 * rows; ++v) {
        const uint32_t b0 = get16(b1, v * kVec / 2), b_1 = get16(b1, v * kVec / 2 + 1);
        const uint32_t k0 = f.kb(b0), k1 = f.kb(b_1);
        for (unsigned i = 0; i < kVec / 2; ++i) {
          const unsigned e = v * kVec / 2 + i;
          put16(o, e, (i & 1) ? f.with_kb(get16(a, e), b_1, k1) : f.with_kb(get16(a, e), b0, k0));
        }
      }
    }
  }
}

int32_t mul_op_bcast_d_impl_asm(void* const* outT, const void* const* aT, const uint16_t* b,
                                const MulBcastDRecord* record, int32_t nd32, int32_t wblocks, int32_t nspatial,
                                int32_t bw, int32_t, int32_t wstep, int32_t rowskip, int32_t start_block,
                                int32_t start_wblock, int32_t b_start) {
  const MulU16 f(record->M, record->wb, record->wa, record->kc, record->off);
  int32_t block = start_block, wblock = start_wblock, pos = b_start;
  for (int32_t i = 0; i < nspatial; ++i) {
    for (unsigned r = 0; r < 8; ++r) {
      const uint16_t* row = b + pos + static_cast<int32_t>(r) * bw;
      const uint32_t bv[4] = {row[0], row[1], row[2], row[3]};
      const uint32_t kb[4] = {f.kb(bv[0]), f.kb(bv[1]), f.kb(bv[2]), f.kb(bv[3])};
      for (int32_t c = 0; c < nd32; ++c) {
        uint8_t* o = blk(outT, block + c);
        const uint8_t* a = blk(aT, block + c);
        for (unsigned v = 2 * r; v < 2 * r + 2; ++v) {
          const unsigned j = 2 * (v & 1);  // the pair of this vector's width positions
          for (unsigned e = v * kVec / 2; e < (v + 1) * kVec / 2; ++e) {
            const unsigned w = j + (e & 1);
            put16(o, e, f.with_kb(get16(a, e), bv[w], kb[w]));
          }
        }
      }
    }
    block += nd32;
    pos += wstep;
    if (++wblock >= wblocks) {
      wblock = 0;
      pos += rowskip;
    }
  }
  return 0;
}
