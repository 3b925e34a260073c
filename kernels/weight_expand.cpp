// Weight code expansion. Every output vector is built in a local buffer or a
// register and stored whole, so a kernel writes exactly its blocks.
#include "weight_expand.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include <cstring>

#include "sarn_conventions.h"

namespace {

// The literal strides below (1024 bytes for eight vectors, 64 two-byte lanes, 32 four-byte
// channels) hold only for a 128-byte vector.
constexpr uint32_t kV = sarn::kVectorBytes;

// Bit 3 weighs 8 in the masked value, so taking off 16 makes it the sign: 7 stays 7, 8 becomes -8
// and 15 becomes -1. Bits above the nibble are ignored, so callers may pass a whole byte.
int32_t nibble_s4(uint8_t n) { return static_cast<int32_t>(n & 15) - ((n & 8) << 1); }

// One code vector to two output vectors (low nibbles, then high nibbles).
void expand_pk_vector(int8_t* out, const uint8_t* code, const uint8_t* scale32) {
  int8_t lo[kV], hi[kV];
  for (uint32_t k = 0; k < kV; ++k) {
    // One unsigned scale serves four neighbouring bytes, so a vector uses 32 scales. The product
    // can leave the int8 range, hence the saturation: 20 x 7 = 140 is stored as 127.
    const int32_t s = scale32[k / 4];
    lo[k] = sarn::saturate<int8_t>(s * nibble_s4(code[k]));
    hi[k] = sarn::saturate<int8_t>(s * nibble_s4(code[k] >> 4));
  }
  std::memcpy(out, lo, kV);
  std::memcpy(out + kV, hi, kV);
}

// mxfp4 pair value: (v - 64) x scale / 256 up to truncation, then the rounding
// shift and signed saturation.
int8_t mxfp4_value(uint8_t v, uint32_t scale, uint32_t shift) {
  // The two terms are truncated separately, and that must stay so: v = 65 with scale 255 gives 64
  // - 63 = 1, whereas truncating (65 - 64) x 255 / 256 once would give 0. The vector path
  // truncates in the same two places.
  const int64_t x = ((int64_t{256} * v * scale) >> 16) - ((int64_t{16384} * scale) >> 16);
  // The cap keeps the shift below the 64-bit width. The difference above needs fewer than 18 bits,
  // so a larger shift could not give anything but 0 either.
  return sarn::rounding_shift<int8_t>(x, shift > 62 ? 62 : shift);
}

#if defined(__SSE4_1__)
// floor((P + 2^(s-1)) / 2^s) for s > 0 without the 16-bit sum: P >> s plus
// bit s-1 of P; shifts of 16 and more leave 0 for every 16-bit P here.
inline __m128i round_shift16(__m128i p, uint32_t s) {
  // Zero has to leave early: a count of s - 1 = -1 would fill each lane with its sign and add 1 to
  // negative values.
  if (s == 0) return p;
  if (s >= 16) return _mm_setzero_si128();
  // The bit below the cut is the rounding carry. For P = 5 and s = 1 this gives 2 + 1 = 3, and for
  // P = -5 it gives -3 + 1 = -2, so halves round upwards. Adding 2^(s-1) first could overflow a
  // lane near 32767.
  const __m128i bit = _mm_and_si128(_mm_sra_epi16(p, _mm_cvtsi32_si128(int(s - 1))), _mm_set1_epi16(1));
  return _mm_add_epi16(_mm_sra_epi16(p, _mm_cvtsi32_si128(int(s))), bit);
}

// 16 output bytes of one block: table values t (bytes), the block's scales
// of the four channels they belong to (each covering four bytes).
inline __m128i mxfp4_16(__m128i t, uint16_t const* sc, uint32_t stride, uint32_t shift) {
  const __m128i zero = _mm_setzero_si128();
  // The stride lets the caller pick one block's scales out of an interleaved array; with stride 2
  // the four channels read sc[0], sc[2], sc[4] and sc[6].
  const __m128i m0 = _mm_setr_epi16(short(sc[0]), short(sc[0]), short(sc[0]), short(sc[0]), short(sc[stride]),
                                    short(sc[stride]), short(sc[stride]), short(sc[stride]));
  const __m128i m1 = _mm_setr_epi16(short(sc[2 * stride]), short(sc[2 * stride]), short(sc[2 * stride]),
                                    short(sc[2 * stride]), short(sc[3 * stride]), short(sc[3 * stride]),
                                    short(sc[3 * stride]), short(sc[3 * stride]));
  // T 256 m / 65536 as the high half, minus m / 4.
  const __m128i lo = _mm_sub_epi16(_mm_mulhi_epu16(_mm_slli_epi16(_mm_unpacklo_epi8(t, zero), 8), m0),
                                   _mm_srli_epi16(m0, 2));
  // With t below 128 the product term is at most 32511 and the subtracted one at most 16383, so
  // the difference fits a signed 16-bit lane. A larger t could pass 32767 here.
  const __m128i hi = _mm_sub_epi16(_mm_mulhi_epu16(_mm_slli_epi16(_mm_unpackhi_epi8(t, zero), 8), m1),
                                   _mm_srli_epi16(m1, 2));
  return _mm_packs_epi16(round_shift16(lo, shift), round_shift16(hi, shift));
}
#endif

// Expands 1024 code bytes into two blocks of 1024 bytes: low nibbles to dst, high nibbles to dst +
// 1024. The 64 scales alternate between the blocks, even entries for the first and odd ones for
// the second, and each block has its own shift. Without `both`, nothing is written from dst + 1024
// on.
void mxfp4_pair(int8_t* dst, const uint8_t* codes, const uint16_t* scales, const uint16_t* shifts,
                const uint8_t* table, bool both) {
#if defined(__SSE4_1__)
  // The vector path keeps every value inside 16 bits: table values below 128.
  bool small = true;
  // All 32 entries are tested, whether or not a code uses them. One entry of 128 or more sends the
  // whole pair to the scalar loop, whose 64-bit arithmetic has room for it.
  for (uint32_t i = 0; i < 32; ++i) small = small && table[i] < 128;
  if (small) {
    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(table));
    const __m128i t1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(table + 16));
    const __m128i nib = _mm_set1_epi8(15), bit4 = _mm_set1_epi8(16);
    for (uint32_t k = 0; k < 1024; k += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(codes + k));
      // Low nibbles through the 32-entry table (bit 4 picks its half), high
      // nibbles through the first half.
      const __m128i l = _mm_and_si128(c, nib);
      // The low code is five bits wide, so bit 4 counts here and is also the lowest bit of the
      // high nibble. Code 0x15 reads table[21] for the first block and table[1] for the second.
      // The byte shuffle indexes only 16 entries, hence two lookups and a blend.
      const __m128i tl = _mm_blendv_epi8(_mm_shuffle_epi8(t0, l), _mm_shuffle_epi8(t1, l),
                                         _mm_cmpeq_epi8(_mm_and_si128(c, bit4), bit4));
      // There is no byte-wise shift, so the 16-bit shift drags bits in from the neighbouring byte;
      // the mask removes them.
      const __m128i th = _mm_shuffle_epi8(t0, _mm_and_si128(_mm_srli_epi16(c, 4), nib));
      // The channel index starts again with each 128-byte vector, so all eight vectors share the
      // same scales: k = 144 gives o = 4, as k = 16 does.
      const uint32_t o = (k % kV) / 4;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), mxfp4_16(tl, scales + 2 * o, 2, shifts[0]));
      if (both)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 1024 + k), mxfp4_16(th, scales + 2 * o + 1, 2, shifts[1]));
    }
    return;
  }
#endif
  for (uint32_t vec = 0; vec < 8; ++vec) {
    int8_t lo[kV], hi[kV];
    const uint8_t* c = codes + vec * kV;
    for (uint32_t k = 0; k < kV; ++k) {
      const uint32_t o = k / 4;
      // Must agree with the vector path value for value: five code bits for the first block, four
      // for the second, and the same interleaved scales.
      lo[k] = mxfp4_value(table[c[k] & 31], scales[2 * o], shifts[0]);
      hi[k] = mxfp4_value(table[c[k] >> 4], scales[2 * o + 1], shifts[1]);
    }
    std::memcpy(dst + vec * kV, lo, kV);
    if (both) std::memcpy(dst + 1024 + vec * kV, hi, kV);
  }
}

// An odd count ends in a half pair: count 3 writes 3072 bytes, the last 1024 from the low nibbles
// of the second 1024 code bytes. A count of zero or less writes nothing.
void mxfp4_pairs(int8_t* dst, const uint8_t* codes, const uint16_t* scales, const uint16_t* shifts,
                 const uint8_t* table, int32_t count) {
  for (int32_t b = 0; b < count; b += 2) {
    mxfp4_pair(dst, codes, scales, shifts, table, b + 1 < count);
    dst += 2048;
    codes += 1024;
    scales += 64;
    shifts += 2;
  }
}

void unpack(uint8_t* dst, const uint8_t* src, int32_t bytes, uint8_t add) {
  if (bytes <= 0) return;
  uint32_t n = static_cast<uint32_t>(bytes);
  // Captures by reference, so each call works at the current src and dst, which the loops below
  // advance.
  auto run = [&](uint32_t len, uint32_t stride) {
    for (uint32_t k = 0; k < len; ++k) {
      // Each source nibble holds two 2-bit fields. The lower ones move up and the upper ones stay,
      // so every field lands in the top half of an output nibble: 0xE7 gives 0x8C and 0xC4 before
      // the addition. The largest value, 0xCC plus 0x22, is 0xEE, so nothing carries between
      // nibbles.
      dst[k] = static_cast<uint8_t>(((src[k] & 0x33) << 2) + add);
      dst[stride + k] = static_cast<uint8_t>((src[k] & 0xCC) + add);
    }
  };
  // The layout depends on the size: full 2048-byte pieces put all their lower fields before their
  // upper ones, while the remainder alternates between the two vector by vector.
  for (; n >= 2048; n -= 2048, src += 2048, dst += 4096) run(2048, 2048);
  for (; n != 0; src += kV, dst += 2 * kV) {
    // A short last vector still keeps the full distance between its halves. With 100 bytes left,
    // dst[0..99] and dst[128..227] are written and the bytes between them stay untouched.
    const uint32_t len = n < kV ? n : kV;
    run(len, kV);
    n -= len;
  }
}

// Reinterprets the 16 bits as they are; a cast would convert the integer's value instead.
_Float16 half_of(uint16_t bits) {
  _Float16 h;
  std::memcpy(&h, &bits, 2);
  return h;
}
uint16_t bits_of(_Float16 h) {
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}
// One rounding per operation, as the vector unit's half arithmetic does.
_Float16 hmul(_Float16 a, _Float16 b) { return static_cast<_Float16>(static_cast<float>(a) * static_cast<float>(b)); }
// The float difference may itself round, but 24 significand bits are enough (twice 11 plus 2) for
// the second rounding to give the same half as a single one.
_Float16 hsub(_Float16 a, _Float16 b) { return static_cast<_Float16>(static_cast<float>(a) - static_cast<float>(b)); }

// Each 128-byte code vector becomes 16 / Bits vectors of 64 halves: four for 4-bit codes, eight
// for 2-bit ones. `value` turns block, lane and code into a half, which is then multiplied by the
// lane's scale. The 64 scales are shared by all groups of a block and advance once per block.
template <uint32_t Bits, typename Value>
void expand_fp16(uint16_t* dst, const uint8_t* codes, const uint16_t* scales, int32_t blocks, int32_t groups,
                 Value value) {
  if (blocks <= 0 || groups <= 0) return;
  constexpr uint32_t kOut = 16 / Bits, kLanes = 64;
  for (int32_t b = 0; b < blocks; ++b, scales += kLanes)
    for (int32_t g = 0; g < groups; ++g, codes += kV)
      for (uint32_t k = 0; k < kOut; ++k, dst += kLanes) {
        uint16_t out[kLanes];
        for (uint32_t l = 0; l < kLanes; ++l) {
          // Lanes are assembled from bytes, low byte first, so codes needs no alignment and the
          // result does not depend on the host's byte order.
          const uint32_t lane = codes[2 * l] | uint32_t{codes[2 * l + 1]} << 8;
          // Output vector k takes the k-th field from the bottom: lane 0xB3A1 with 4-bit fields
          // yields 1, 10, 3 and 11 in turn.
          const uint32_t code = (lane >> (Bits * k)) & ((1u << Bits) - 1);
          out[l] = bits_of(hmul(value(static_cast<uint32_t>(b), l, code), half_of(scales[l])));
        }
        std::memcpy(dst, out, sizeof out);
      }
}

}  // namespace

void expand_bq_s4_to_pkweights_fp16(uint16_t* dst, const uint8_t* codes, const uint16_t* scales,
                                    const uint16_t* table, int32_t blocks, int32_t groups) {
  // A 4-bit code can reach any of 16 table entries, so the table must hold that many.
  expand_fp16<4>(dst, codes, scales, blocks, groups,
                 [table](uint32_t, uint32_t, uint32_t code) { return half_of(table[code]); });
}

void expand_bq_s2_offset_to_pkweights_fp16(uint16_t* dst, const uint8_t* codes, const uint16_t* scales,
                                           const uint16_t* offsets, int32_t blocks, int32_t groups) {
  // Indexed by the 2-bit code read as two's complement: 2 stands for -2 and 3 for -1.
  static constexpr float kValue[4] = {0.0f, 1.0f, -2.0f, -1.0f};
  expand_fp16<2>(dst, codes, scales, blocks, groups, [offsets](uint32_t b, uint32_t l, uint32_t code) {
    // The offset comes off before scaling, and both steps round to half. Code 3 with offset 0.5
    // and scale 2 gives (-1 - 0.5) x 2 = -3. Each block has its own 64 offsets.
    return hsub(static_cast<_Float16>(kValue[code]), half_of(offsets[64 * b + l]));
  });
}

void expand_bq_pkweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* scales, int32_t scale_step,
                            int32_t blocks, int32_t in_channels) {
  if (blocks <= 0) return;
  // One code vector holds 256 nibbles, eight for each of its 32 scales, so the channel count is
  // rounded up to eights: 12 channels take 2 vectors.
  const uint32_t vectors = (static_cast<uint32_t>(in_channels) + 7) / 8;
  for (int32_t b = 0; b < blocks; ++b) {
    for (uint32_t v = 0; v < vectors; ++v, codes += kV, dst += 2 * kV) expand_pk_vector(dst, codes, scales);
    // Steps once per block, after all of its vectors; a step of 0 applies the same 32 scales to
    // every block.
    scales += scale_step;
  }
}

void expand_bq_shflweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* scales, int32_t outputs,
                              int32_t rows, int32_t block) {
  if (rows <= 0 || outputs <= 0 || block <= 0) return;
  // Both divisions round down, so outputs or block sizes beyond a multiple of 32 are not expanded.
  const uint32_t groups = static_cast<uint32_t>(outputs) / 32, chunks = static_cast<uint32_t>(block) / 32;
  for (uint32_t r = 0; r < static_cast<uint32_t>(rows); ++r)
    for (uint32_t g = 0; g < groups; ++g) {
      // Scales depend on the row and the output group but not on the chunk, which is why chunks
      // form the inner loop although they are not innermost in memory.
      const uint8_t* s = scales + r * static_cast<uint32_t>(outputs) + 32 * g;
      for (uint32_t c = 0; c < chunks; ++c) {
        // Tiles are stored by row, then chunk, then group. With 2 groups and 3 chunks, r = 1, c =
        // 2, g = 1 is tile 11, read at codes + 5632 and written at dst + 11264.
        const uint32_t t = (r * chunks + c) * groups + g;
        for (uint32_t v = 0; v < 4; ++v) expand_pk_vector(dst + 1024 * t + 2 * kV * v, codes + 512 * t + kV * v, s);
      }
    }
}

void expand_vq_shffldweights_s8(int8_t* dst, const uint8_t* codes, const uint8_t* codebook, uint32_t word1,
                                uint32_t word2, int32_t) {
  // Four 16-bit loop counts packed into two words; if any of them is zero, nothing is written.
  const uint32_t n1 = word1 & 0xFFFF, n2 = word1 >> 16, n3 = word2 & 0xFFFF, n4 = word2 >> 16;
  for (uint32_t b = 0; b < n2; ++b)
    for (uint32_t a = 0; a < n1; ++a) {
      // Each (b, a) pair owns one 128-byte codebook of 64 two-byte entries, shared by all d and c
      // below.
      const uint8_t* cb = codebook + kV * (b * n1 + a);
      // Entries 0-31 and 32-63 are interleaved in the codebook: code 5 is at bytes 20-21 and code
      // 37 right after it at 22-23.
      auto entry = [cb](uint32_t code) { return cb + 2 * (code < 32 ? 2 * code : 2 * (code - 32) + 1); };
      for (uint32_t d = 0; d < n4; ++d)
        for (uint32_t c = 0; c < n3; ++c) {
          // In memory d lies outside a, unlike in the loops, which keep a outside so that the
          // codebook pointer is set once. A group packs 512 six-bit codes into 384 bytes and
          // expands to 1024.
          const uint32_t g = ((b * n4 + d) * n1 + a) * n3 + c;
          const uint8_t* in = codes + 384 * g;
          int8_t* out = dst + 1024 * g;
          for (uint32_t q = 0; q < 4; ++q) {
            int8_t even[kV], odd[kV];
            for (uint32_t j = 0; j < kV; ++j) {
              // The first three quarters use the low six bits of their own input vector. The
              // fourth is put together from the spare top two bits of all three: top bits 1, 2 and
              // 3 give 1 + 8 + 48 = 57.
              const uint32_t code = q < 3 ? in[q * kV + j] & 63u
                                          : (in[j] >> 6) | (in[kV + j] >> 6) << 2 | (in[2 * kV + j] >> 6) << 4;
              int8_t* half = (j & 1) ? odd : even;
              // Entries alternate between the two output vectors: j = 4 fills even[4..5] and j = 5
              // fills odd[4..5].
              std::memcpy(half + 2 * (j / 2), entry(code), 2);
            }
            std::memcpy(out + 256 * q, even, kV);
            std::memcpy(out + 256 * q + kV, odd, kV);
          }
        }
    }
}

void decompress_mxfp4_shffl_weights_to_int8_pcq(int8_t* dst, const uint8_t* codes, const uint16_t* scales,
                                                const uint16_t* shifts, const uint8_t* table, int32_t count) {
  mxfp4_pairs(dst, codes, scales, shifts, table, count);
}

void decompress_mxfp4_shffl_weights_to_int8_pcq_4x(int8_t* dst, const uint8_t* codes, const uint16_t* scales,
                                                   const uint16_t* shifts, const uint8_t* table, int32_t count) {
  if (count <= 0) return;
  // For count 6 the first call expands four blocks and the second the other two, starting 4096
  // output bytes, 2048 codes, 128 scales and 4 shifts further on. The result equals one call over
  // the whole count.
  const int32_t quads = count / 4;
  mxfp4_pairs(dst, codes, scales, shifts, table, 4 * quads);
  mxfp4_pairs(dst + 4096 * quads, codes + 2048 * quads, scales + 128 * quads, shifts + 4 * quads, table,
              count - 4 * quads);
}

void decompress_mxfp4_shffl_weights_to_int8_pcq_sg8bit(int8_t* dst, const uint8_t* codes, const uint8_t* scales,
                                                       const uint8_t* shifts, const uint8_t* table, int32_t count) {
  // Each channel has four scale bytes, one per block, with the middle two swapped: block 1 uses
  // byte 2 and block 2 uses byte 1.
  static constexpr uint32_t kScaleByte[4] = {0, 2, 1, 3};
#if defined(__SSE4_1__)
  const __m128i t0 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(table));
  const __m128i t1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(table + 16));
  const __m128i nib = _mm_set1_epi8(15), bit4 = _mm_set1_epi8(16);
  // Works in whole fours: a count of 6 takes one step and writes four blocks.
  for (int32_t step = 0; step < count / 4; ++step) {
    for (uint32_t j = 0; j < 4; ++j) {
      // Blocks 0 and 1 are the low and high nibbles of the first 1024 codes, blocks 2 and 3 those
      // of the next 1024.
      const uint8_t* half = codes + 1024 * (j / 2);
      // 16 codes a step: the signed table value times the channel's 8-bit
      // ratio is exact in 16 bits, then the rounding shift and saturation.
      for (uint32_t k = 0; k < 1024; k += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(half + k));
        __m128i t;
        if (j & 1) {
          t = _mm_shuffle_epi8(t0, _mm_and_si128(_mm_srli_epi16(c, 4), nib));
        } else {
          const __m128i l = _mm_and_si128(c, nib);
          t = _mm_blendv_epi8(_mm_shuffle_epi8(t0, l), _mm_shuffle_epi8(t1, l),
                              _mm_cmpeq_epi8(_mm_and_si128(c, bit4), bit4));
        }
        uint8_t const* sc = scales + 4 * ((k % kV) / 4) + kScaleByte[j];
        const __m128i m0 = _mm_setr_epi16(sc[0], sc[0], sc[0], sc[0], sc[4], sc[4], sc[4], sc[4]);
        const __m128i m1 = _mm_setr_epi16(sc[8], sc[8], sc[8], sc[8], sc[12], sc[12], sc[12], sc[12]);
        // Table bytes are signed here and no 64 is subtracted, unlike in mxfp4_value. The extreme
        // product, -128 x 255 = -32640, still fits the lane.
        const __m128i lo = _mm_mullo_epi16(_mm_cvtepi8_epi16(t), m0);
        const __m128i hi = _mm_mullo_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(t, 8)), m1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 1024 * j + k),
                         _mm_packs_epi16(round_shift16(lo, shifts[j]), round_shift16(hi, shifts[j])));
      }
    }
    dst += 4096;
    codes += 2048;
    scales += kV;
    shifts += 4;
  }
#else
  for (int32_t step = 0; step < count / 4; ++step) {
    for (uint32_t j = 0; j < 4; ++j) {
      const uint8_t* half = codes + 1024 * (j / 2);
      for (uint32_t vec = 0; vec < 8; ++vec) {
        int8_t out[kV];
        for (uint32_t k = 0; k < kV; ++k) {
          const uint8_t code = half[vec * kV + k];
          // Same code split as the vector branch: five bits for even blocks, the high nibble for
          // odd ones.
          const int32_t v = static_cast<int8_t>(table[(j & 1) ? code >> 4 : code & 31]);
          const int32_t s = scales[4 * (k / 4) + kScaleByte[j]];
          out[k] = sarn::rounding_shift<int8_t>(int64_t{v} * s, shifts[j]);
        }
        std::memcpy(dst + 1024 * j + vec * kV, out, kV);
      }
    }
    dst += 4096;
    codes += 2048;
    scales += kV;
    shifts += 4;
  }
#endif
}

void sarn_unpack_weights(uint8_t* dst, const uint8_t* src, int32_t bytes) { unpack(dst, src, bytes, 0); }
// The added 0x22 puts 2 into every output nibble, so fields 0 to 3 become 2, 6, 10 and 14 instead
// of 0, 4, 8 and 12.
void sarn_unpack_custom_weights(uint8_t* dst, const uint8_t* src, int32_t bytes) { unpack(dst, src, bytes, 0x22); }

void conv_lpbq_create_scale_bias_v85_sarn(uint32_t* dst, const uint32_t* packed, const int32_t* bias,
                                          int32_t multiplier, int32_t outer, int32_t inner) {
  if (outer <= 0 || inner <= 0) return;
  constexpr uint32_t kField = 0x3FFu << 15;
  for (int32_t o = 0; o < outer; ++o)
    for (int32_t i = 0; i < inner; ++i, packed += 32, dst += 64)
      for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t w = packed[k];
        // The left shift brings bit 24 to the sign position and the arithmetic right shift brings
        // bit 15 down to bit 0, giving -512 to 511.
        const int32_t field = static_cast<int32_t>(w << 7) >> 22;  // bits 15-24, signed
        // Each group of 64 output words holds 32 packed words with the field cleared, then the 32
        // corrected biases.
        dst[k] = w & ~kField;
        // The product is formed in 64 bits, and the two shifts together divide by 16384, rounding
        // down: multiplier 16384 with field -3 adds -3, and 10000 with field -1 adds -1. The bias
        // index ignores i, so all inner steps of one outer step start from the same 32 biases.
        dst[32 + k] = static_cast<uint32_t>(bias[32 * o + k] +
                                            static_cast<int32_t>((int64_t{multiplier} * field >> 4) >> 10));
      }
}
