#include "backend/transport/crc32.h"

#include <cstring>

#if !defined(ZP_NO_CLMUL)
#include <immintrin.h>
#endif

namespace zelto {

namespace {

uint32_t reverse32(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(v);
}

// 32 x 32 -> 64-bit carry-less multiply, the portable way.
struct SoftClmul {
  static uint64_t mul(uint32_t a, uint32_t b) {
    uint64_t r = 0;
    uint64_t wide = a;
    for (int i = 0; i < 32; ++i) r ^= (wide << i) & (0 - static_cast<uint64_t>((b >> i) & 1u));
    return r;
  }
};

#if !defined(ZP_NO_CLMUL)
struct HardClmul {
  __attribute__((target("pclmul,sse2"))) static uint64_t mul(uint32_t a, uint32_t b) {
    __m128i r = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0);
    uint64_t out;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&out), r);
    return out;
  }
};

bool haveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul");
  return have;
}
#endif

template <typename M>
uint32_t mulMod(uint32_t a, uint32_t b, uint32_t p, uint32_t mu) {
  uint64_t prod = M::mul(a, b);
  uint32_t hi = static_cast<uint32_t>(prod >> 32);
  uint32_t lo = static_cast<uint32_t>(prod);
  uint64_t t = prod ^ M::mul(mu, hi);
  uint32_t q = static_cast<uint32_t>(t >> 32);
  return lo ^ static_cast<uint32_t>(M::mul(p, q));
}

template <typename M>
uint32_t update(const uint8_t* d, uint32_t n, uint32_t p, uint32_t mu, uint32_t rem, uint32_t xorIn, uint32_t* factor,
                bool last, bool first) {
  bool skipProduct = first;
  // One chunk of k bits whose little-endian value is v.
  auto fold = [&](uint32_t v, uint32_t xk) {
    uint32_t chunk = reverse32(v) ^ xorIn;
    xorIn = 0;
    rem = skipProduct ? chunk : mulMod<M>(rem, *factor, p, mu) ^ chunk;
    skipProduct = false;
    *factor = xk;
  };
  const uint32_t x8 = 0x100u, x16 = 0x10000u, x32 = p;  // x^32 mod P is P's low part
  if (n > 0 && (reinterpret_cast<uintptr_t>(d) & 1)) {
    fold(d[0], x8);
    ++d;
    --n;
  }
  if (n >= 2 && (reinterpret_cast<uintptr_t>(d) & 2)) {
    fold(uint32_t{d[0]} | uint32_t{d[1]} << 8, x16);
    d += 2;
    n -= 2;
  }
  for (; n >= 4; d += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, d, 4);  // aligned here; little-endian as the wire
    fold(w, x32);
  }
  if (n >= 2) {
    fold(uint32_t{d[0]} | uint32_t{d[1]} << 8, x16);
    d += 2;
    n -= 2;
  }
  if (n == 1) fold(d[0], x8);
  if (!last) return rem;
  return reverse32(mulMod<M>(rem, *factor, p, mu));
}

struct Table {
  uint32_t entry[256];
  constexpr Table() : entry() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[i] = c;
    }
  }
};
constexpr Table kTable;
static_assert(kTable.entry[1] == 0x77073096u);

// Slicing by sixteen: table k holds the CRC of byte i followed by k zero
// bytes, so sixteen bytes are sixteen independent look-ups. Only the first
// four depend on the running register; a message's few dozen bytes take half
// the dependent steps of eight at a time.
struct Tables16 {
  uint32_t t[16][256];
  constexpr Tables16() : t() {
    for (uint32_t i = 0; i < 256; ++i) t[0][i] = kTable.entry[i];
    for (int k = 1; k < 16; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr Tables16 kTables16;

// Four little-endian bytes (the wire's order), each through table `k`..`k - 3`.
inline uint32_t lookUp4(const uint32_t (&t)[16][256], uint32_t w, int k) {
  return t[k][w & 0xFF] ^ t[k - 1][(w >> 8) & 0xFF] ^ t[k - 2][(w >> 16) & 0xFF] ^ t[k - 3][w >> 24];
}

// The running (inverted) CRC register over n more bytes.
uint32_t sliced(uint32_t c, const uint8_t* d, uint32_t n) {
  const auto& t = kTables16.t;
  for (; n >= 16; d += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, d, 16);
    // The three words the register does not reach first, then the one it does.
    const uint32_t rest = lookUp4(t, w[1], 11) ^ lookUp4(t, w[2], 7) ^ lookUp4(t, w[3], 3);
    c = rest ^ lookUp4(t, w[0] ^ c, 15);
  }
  if (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + 4, 4);
    c = lookUp4(t, hi, 3) ^ lookUp4(t, lo ^ c, 7);
    d += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, d, 4);
    c = lookUp4(t, w ^ c, 3);
    d += 4;
    n -= 4;
  }
  for (; n > 0; ++d, --n) c = kTable.entry[(c ^ *d) & 0xFF] ^ (c >> 8);
  return c;
}

uint32_t tableCrc(const uint8_t* d, uint32_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) c = kTable.entry[(c ^ d[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace

uint64_t crc32MulMod(uint32_t a, uint32_t b, uint32_t generator, uint32_t barrett) {
#if !defined(ZP_NO_CLMUL)
  if (haveClmul()) return mulMod<HardClmul>(a, b, generator, barrett);
#endif
  return mulMod<SoftClmul>(a, b, generator, barrett);
}

uint32_t crc32Update(const void* data, uint32_t length, uint32_t generator, uint32_t barrett, uint32_t remainder,
                     uint32_t firstWordXor, uint32_t* factor, bool last, bool first) {
  auto* d = static_cast<const uint8_t*>(data);
#if !defined(ZP_NO_CLMUL)
  if (haveClmul()) return update<HardClmul>(d, length, generator, barrett, remainder, firstWordXor, factor, last, first);
#endif
  return update<SoftClmul>(d, length, generator, barrett, remainder, firstWordXor, factor, last, first);
}

uint32_t crc32Buffers(const Crc32Piece* pieces, uint32_t count, uint32_t* result) {
  if (!pieces || !result || count == 0) return kCrc32BadArgument;
  // An empty piece contributes nothing: it neither takes the initial value's
  // term nor the final step, so both belong to the non-empty pieces.
  uint32_t lastNonEmpty = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    if (!pieces[i].address) return kCrc32BadArgument;
    lastNonEmpty = i;
  }
  if (lastNonEmpty == count) {
    *result = 0;  // the CRC of no bytes
    return kCrc32Ok;
  }
  // The folding update with this generator is the plain reflected CRC-32 of
  // the pieces one after another: the table form gives the same value in a
  // fraction of the time (every message on the transport pays it twice).
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i <= lastNonEmpty; ++i)
    c = sliced(c, static_cast<const uint8_t*>(pieces[i].address), pieces[i].length);
  *result = ~c;
  return kCrc32Ok;
}

uint32_t checkCrc32Buffers(const Crc32Piece* pieces, uint32_t count, uint32_t expected) {
  uint32_t crc = 0;
  if (uint32_t r = crc32Buffers(pieces, count, &crc)) return r;
  return crc == expected ? kCrc32Ok : kCrc32Mismatch;
}

uint32_t crc32Generate(const void* data, uint32_t length, uint32_t* result) {
  if (!data || !result || length == 0) return kCrc32BadArgument;
  *result = tableCrc(static_cast<const uint8_t*>(data), length);
  return kCrc32Ok;
}

uint32_t crc32Check(const void* data, uint32_t length, uint32_t expected) {
  if (!data || length == 0) return kCrc32BadArgument;
  return tableCrc(static_cast<const uint8_t*>(data), length) == expected ? kCrc32Ok : kCrc32Mismatch;
}

}  // namespace zelto
