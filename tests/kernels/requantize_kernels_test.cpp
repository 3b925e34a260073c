// The requantization kernels against a reference written with floor
// divisions and clamps over the whole formula, over tables of scale words,
// offsets and inputs; tails with canaries, in place, and the two-part split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "conversion_kernels.h"
#include "tests/kernels/canary.h"

namespace kernels_test {
namespace requantize_kernels_test {
namespace {

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: -3 / 2 is -1 and becomes -2. q15_ref and shift_ref depend on this to round negative
// halves up; t = -1 with m = 0x4000 is -0.5 and gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// round(2 t m / 2^16) with the +2^15 term, as a floor division.
int64_t q15_ref(int64_t t, int64_t m) { return floor_div(2 * t * m + 32768, 65536); }
// The whole shift: past 40 every value the models shift (at most 2^33 in
// magnitude) rounds to 0, so the 64-bit division stops there.
int64_t shift_ref(int64_t v, unsigned s) {
  if (s > 40) return 0;
  // A shift of 0 has no rounding term, since half a step would be a shift by -1. Otherwise halves
  // go up: -3 shifted by 1 is floor(-2 / 2) = -1.
  return s == 0 ? v : floor_div(v + (int64_t{1} << (s - 1)), int64_t{1} << s);
}
// Keeps the low 16 bits as a signed value, so 40000 becomes -25536. The byte model needs it for
// its left shift, which wraps, while its later steps saturate.
int64_t wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

// The fields of the two packed words; the factor they stand for is m / 2^15 * 2^(s2 - s1). Nothing
// is masked when packing, so m and the offsets must fit 16 bits and the shifts 8 bits.
struct Words {
  uint32_t m, s1, s2, in_off, out_off;
  uint32_t scale() const { return m | s1 << 16 | s2 << 24; }
  uint32_t offsets() const { return in_off | out_off << 16; }
};

// With m = 0x6000, s1 = 3, s2 = 1 and offsets 20 and 60, x = 100 gives t = 80 * 2 = 160, p = 120,
// q = 120 + 60 * 8 = 600, and 600 shifted by 3 with rounding is 75.
uint8_t ref_u8(uint8_t x, Words const& w) {
  const int64_t t = wrap16((int64_t{x} - w.in_off) * (int64_t{1} << w.s2));
  const int64_t p = clamp64(q15_ref(t, w.m), -32768, 32767);
  // The output offset is scaled up by s1 so that one right shift rounds everything together. It
  // can saturate on the way: offset 255 with s1 = 8 is 65280, held at 32767, and with p = 0 the
  // output is 128 rather than 255.
  const int64_t q = clamp64(p + int64_t{w.out_off} * (int64_t{1} << w.s1), -32768, 32767);
  return static_cast<uint8_t>(clamp64(shift_ref(q, w.s1), 0, 255));
}

// The same steps as ref_u8 with 32-bit limits and an output offset taken k times. t is not
// wrapped, so the model holds for left shifts whose result fits 32 bits, such as 65535 << 6.
uint16_t ref_u16(uint16_t x, Words const& w, int64_t k) {
  const int64_t t = (int64_t{x} - w.in_off) * (int64_t{1} << w.s2);
  const int64_t p = clamp64(q15_ref(t, w.m), INT32_MIN, INT32_MAX);
  // An output offset of 65535 still fits at s1 = 15. At s1 = 16 it saturates, and with p = 0 the
  // output falls to 32768.
  const int64_t q = clamp64(p + int64_t{w.out_off} * k * (int64_t{1} << w.s1), INT32_MIN, INT32_MAX);
  return static_cast<uint16_t>(clamp64(shift_ref(q, w.s1), 0, 65535));
}

// 5 multipliers, 10 right shifts, 7 left shifts and 5 offset pairs make 1750 words. At s1 = 15 the
// largest 16-bit sum still rounds to 1; from 16 on every output is 0.
std::vector<Words> u8_words() {
  std::vector<Words> r;
  for (uint32_t m : {0x4000u, 0x4001u, 0x5555u, 0x6B3Au, 0x7FFFu})
    for (uint32_t s1 : {0u, 1u, 3u, 7u, 8u, 9u, 12u, 15u, 16u, 20u})
      for (uint32_t s2 = 0; s2 <= 6; ++s2)
        for (auto [a, b] : {std::pair{0u, 0u}, {128u, 128u}, {255u, 3u}, {7u, 255u}, {0u, 200u}})
          r.push_back({m, s1, s2, a, b});
  return r;
}

TEST(RequantizeFlatU8, EveryByteOverTheTableOfWords) {
  std::vector<uint8_t> in(256), out(256);
  for (unsigned i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
  for (Words const& w : u8_words()) {
    requantize_flat_u8(out.data(), in.data(), 256, w.scale(), w.offsets());
    for (unsigned x = 0; x < 256; ++x)
      ASSERT_EQ(out[x], ref_u8(static_cast<uint8_t>(x), w))
          << "x " << x << " m " << w.m << " s1 " << w.s1 << " s2 " << w.s2 << " offsets " << w.in_off << "/"
          << w.out_off;
  }
}

TEST(RequantizeFlatU8, HalfTheDistanceAndNoRoundingTermWithoutAShift) {
  // m = 0x4000, s1 = s2 = 0, equal offsets: a factor of 0.5 about the offset.
  Words w{0x4000, 0, 0, 100, 100};
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t in = static_cast<uint8_t>(x), out;
    requantize_flat_u8(&out, &in, 1, w.scale(), w.offsets());
    // Halves go up: x = 101 stands for 100.5 and gives 101, x = 99 stands for 99.5 and gives 100.
    EXPECT_EQ(out, std::clamp<int64_t>(100 + floor_div(int64_t(x) - 100 + 1, 2), 0, 255)) << x;
  }
}

TEST(RequantizeFlatU8, TailsWriteExactlyTheirBytesAlignedUnalignedAndInPlace) {
  const Words w{0x5A5A, 2, 3, 17, 90};
  // Every length up to 130 is tried, past a full 128 bytes, and then each 37th up to 278.
  for (uint32_t n = 1; n <= 300; n += (n < 130 ? 1 : 37)) {
    for (uint32_t offset : {0u, 5u, 127u}) {
      SourceBuffer src(n, offset, n);
      CanaryBuffer dst(n + 512, 1000 + n);
      // The output begins at least 128 bytes into the buffer and has more than 128 bytes behind
      // it, so stray writes on either side land on canaries.
      uint8_t* d = dst.data() + 128 + offset;
      for (uint32_t i = 0; i < n; ++i) dst.expected()[128 + offset + i] = ref_u8(src.data()[i], w);
      requantize_flat_u8(d, src.data(), static_cast<int32_t>(n), w.scale(), w.offsets());
      EXPECT_MATCHES_REFERENCE(dst, "n " << n << " offset " << offset);
      // In place over the same bytes.
      std::memcpy(d, src.data(), n);
      // The copy has just changed the buffer, so the expected image is brought up to date before
      // the new results go in. These are computed from d ahead of the call, which overwrites its
      // own input.
      dst.resync();
      for (uint32_t i = 0; i < n; ++i) dst.expected()[128 + offset + i] = ref_u8(d[i], w);
      requantize_flat_u8(d, d, static_cast<int32_t>(n), w.scale(), w.offsets());
      EXPECT_MATCHES_REFERENCE(dst, "in place n " << n);
    }
  }
}

// 13 chosen codes around the byte, sign and range limits and 51 random ones make 64, or 128 bytes.
// The fixed seed gives the same list on each call.
std::vector<uint16_t> u16_inputs() {
  std::vector<uint16_t> v = {0, 1, 2, 127, 128, 255, 256, 32767, 32768, 32769, 65279, 65534, 65535};
  std::mt19937 rng(7);
  for (int i = 0; i < 51; ++i) v.push_back(static_cast<uint16_t>(rng()));
  return v;
}

TEST(RequantizeFlatU16, TableOfWordsAndSaturationAtBothEnds) {
  const auto in = u16_inputs();
  std::vector<uint16_t> out(in.size());
  // The shifts run past the 32-bit width: at s1 = 31 a sum saturated at the top still rounds to 1,
  // from 32 on to 0.
  for (uint32_t m : {0x4000u, 0x4CCDu, 0x7FFFu})
    for (uint32_t s1 : {0u, 1u, 5u, 15u, 16u, 17u, 20u, 31u, 32u, 40u})
      for (uint32_t s2 = 0; s2 <= 6; ++s2)
        for (auto [a, b] : {std::pair{0u, 0u}, {32768u, 32768u}, {65535u, 1u}, {1u, 65535u}}) {
          const Words w{m, s1, s2, a, b};
          requantize_flat_u16(out.data(), in.data(), static_cast<int32_t>(2 * in.size()), w.scale(), w.offsets());
          for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], ref_u16(in[i], w, 1)) << in[i] << " m " << m << " s1 " << s1 << " s2 " << s2;
        }
}

TEST(RequantizeFlatU16, TheCountIsInBytesAndTailsStopThere) {
  const Words w{0x7000, 4, 2, 300, 1000};
  for (uint32_t elems = 1; elems <= 140; ++elems) {
    SourceBuffer src(2 * elems, 0, elems);
    CanaryBuffer dst(2 * elems + 256, elems);
    auto const* x = reinterpret_cast<uint16_t const*>(src.data());
    for (uint32_t i = 0; i < elems; ++i) {
      // ref_u16 works on the whole element, and the result is copied bytewise because the expected
      // image is a byte buffer.
      const uint16_t y = ref_u16(x[i], w, 1);
      std::memcpy(dst.expected() + 2 * i, &y, 2);
    }
    requantize_flat_u16(reinterpret_cast<uint16_t*>(dst.data()), x, static_cast<int32_t>(2 * elems), w.scale(),
                        w.offsets());
    EXPECT_MATCHES_REFERENCE(dst, "elements " << elems);
  }
}

// Blocks of 2,048 bytes at separate places.
struct Blocks {
  // 2048 free bytes lie before the first block and after the last. The step of 5 mixes the table,
  // 0, 2, 1 for three blocks, so a kernel that assumes neighbouring blocks fails. It reaches each
  // block once as long as n is not a multiple of 5.
  explicit Blocks(unsigned n, uint32_t seed) : buf(n * 2048 + 4096, seed) {
    for (unsigned i = 0; i < n; ++i) table.push_back(buf.data() + 2048 + ((i * 5) % n) * 2048);
  }
  CanaryBuffer buf;
  std::vector<void*> table;
  // Finds the block's place in the expected image by the distance of its table pointer from the
  // start of the buffer.
  uint8_t* expected_of(unsigned i) { return buf.expected() + (static_cast<uint8_t*>(table[i]) - buf.data()); }
};

// Scale words carry 8-bit shifts, all of them taken: a shift past the
// working width rounds every value to 0, however the offset term saturated,
// and no shift count is ever wild.
TEST(RequantizeElements, ShiftsBeyondTheLaneWidth) {
  struct Case {
    uint32_t s1, s2, out_off;
    uint8_t u8;
    uint16_t u16;
  };
  // The pair 40 and 40 shows a count taken modulo 32: both would act as 8, and the 16-bit form
  // would return 197 instead of 0.
  for (Case c : {Case{126, 0, 1, 0, 0}, Case{126, 200, 0, 0, 0}, Case{40, 40, 0, 0, 0}, Case{255, 255, 3, 0, 0},
                 Case{63, 16, 1, 0, 0}, Case{16, 0, 0, 0, 0}, Case{32, 0, 0, 0, 0}}) {
    const Words w{0x7FFF, c.s1, c.s2, 3, c.out_off};
    EXPECT_EQ(sarn::requantize_u8_element(200, w.scale(), w.offsets()), c.u8) << c.s1 << " " << c.s2;
    EXPECT_EQ(sarn::requantize_u16_element(200, w.scale(), w.offsets(), 1), c.u16) << c.s1 << " " << c.s2;
  }
  // The lane widths themselves: 8 (u8) and 16 (u16) shift, not wrap to 0.
  // 197 x 0x7FFF / 2^15 rounds to 197; plus 10 x 2^s1, rounded by s1: 11
  // (197 / 256 = 0.77 rounds up) and 10 (197 / 65536 rounds down).
  const Words w8{0x7FFF, 8, 0, 3, 10}, w16{0x7FFF, 16, 0, 3, 10};
  EXPECT_EQ(sarn::requantize_u8_element(200, w8.scale(), w8.offsets()), 11);
  EXPECT_EQ(sarn::requantize_u16_element(200, w16.scale(), w16.offsets(), 1), 10);
  // Within the 64-bit reference's reach the element forms agree with it.
  for (uint32_t s1 : {16u, 20u, 31u, 40u})
    for (uint32_t s2 : {8u, 15u, 16u, 31u, 32u, 40u}) {
      const Words w{0x4CCD, s1, s2, 7, 2};
      EXPECT_EQ(sarn::requantize_u8_element(9, w.scale(), w.offsets()), ref_u8(9, w)) << s1 << " " << s2;
      // ref_u16 keeps all bits of the shifted input, so the wrap to 32 bits is written out here: 2
      // << 31 becomes 0. From 32 on this shift would be undefined in C++, so those counts are
      // compared for the byte form alone.
      if (s2 < 32) {
        const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(9 - 7) << s2);
        const int64_t p = clamp64(q15_ref(t, w.m), INT32_MIN, INT32_MAX);
        const int64_t q = clamp64(p + 2 * (int64_t{1} << s1), INT32_MIN, INT32_MAX);
        EXPECT_EQ(sarn::requantize_u16_element(9, w.scale(), w.offsets(), 1), clamp64(shift_ref(q, s1), 0, 65535));
      }
    }
}

TEST(RequantizeCrouton, WholeBlocksOfBothWidthsAndTheOffsetFactor) {
  const Words w8{0x6000, 3, 1, 20, 60};
  Blocks in(3, 1), out(3, 2);
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned i = 0; i < 2048; ++i) out.expected_of(b)[i] = ref_u8(static_cast<uint8_t*>(in.table[b])[i], w8);
  requantize_crouton_u8(out.table.data(), in.table.data(), 3, w8.scale(), w8.offsets());
  EXPECT_MATCHES_REFERENCE(out.buf, "u8");
  // In place: one table for both.
  in.buf.resync();
  // The call overwrites its input, so the expected bytes have to be computed first.
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned i = 0; i < 2048; ++i) in.expected_of(b)[i] = ref_u8(static_cast<uint8_t*>(in.table[b])[i], w8);
  requantize_crouton_u8(in.table.data(), in.table.data(), 3, w8.scale(), w8.offsets());
  EXPECT_MATCHES_REFERENCE(in.buf, "u8 in place");

  // The factor is 0.5 / 2 = 0.25. Code 1400 lies 400 above the input offset: p = 200, q = 200 +
  // 500 * k * 2, and the output is 600 for k = 1 and 1100 for k = 2.
  const Words w16{0x4000, 1, 0, 1000, 500};
  for (int k : {1, 2}) {
    Blocks a(2, 3 + k), o(2, 5 + k);
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned i = 0; i < 1024; ++i) {
        uint16_t x, y;
        std::memcpy(&x, static_cast<uint8_t*>(a.table[b]) + 2 * i, 2);
        y = ref_u16(x, w16, k);
        std::memcpy(o.expected_of(b) + 2 * i, &y, 2);
      }
    requantize_crouton_u16(o.table.data(), a.table.data(), 2, w16.scale(), w16.offsets(), k);
    EXPECT_MATCHES_REFERENCE(o.buf, "u16 k " << k);
  }
  // k = 2 adds twice the output offset: a code at the input offset gives 2 x 500.
  uint16_t block[1024], res[1024];
  std::fill(std::begin(block), std::end(block), uint16_t{1000});
  void* ti[1] = {block};
  void* to[1] = {res};
  requantize_crouton_u16(to, ti, 1, w16.scale(), w16.offsets(), 2);
  EXPECT_EQ(res[0], 1000);
}

// A crouton tensor of whole blocks with its block table and a descriptor.
struct Crouton {
  // A block holds 8 rows, bcols columns and 32 depth lanes, and each extent is rounded up to whole
  // blocks. A nonzero cols replaces the usual column count. The step of 7 gives each table entry
  // its own block as long as n is not a multiple of 7.
  Crouton(unsigned elem, unsigned h, unsigned w, unsigned d, uint32_t seed, unsigned cols = 0)
      : esize(elem), height(h), width(w), depth(d) {
    bcols = cols ? cols : sarn::crouton_block_columns(elem);
    rb = (h + 7) / 8, cb = (w + bcols - 1) / bcols, db = (d + 31) / 32;
    const unsigned n = rb * cb * db;
    buf = std::make_unique<CanaryBuffer>(n * 2048 + 4096, seed);
    // Blocks in a shuffled order: the table decides.
    for (unsigned i = 0; i < n; ++i) table.push_back(buf->data() + 2048 + ((i * 7) % n) * 2048);
  }
  unsigned esize, height, width, depth, bcols, rb, cb, db;
  std::unique_ptr<CanaryBuffer> buf;
  std::vector<void*> table;
  // Table steps are counted in entries: db to the next column block, cb * db to the next row
  // block. The table address is cut to 32 bits, so it stays valid just where pointers fit in them.
  // The descriptor is returned by value, and a kernel that moves it leaves the tensor as it was.
  CroutonBatchDesc desc() const {
    return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table.data())), db, cb * db, width, height, depth};
  }
  // Depth blocks vary fastest in the table, then column blocks, then row blocks. With cb = 2, db =
  // 2 and 4 columns per block, (9, 5, 33) is entry (1 * 2 + 1) * 2 + 1 = 7, position (1, 1, 1)
  // inside it. Padding positions are valid arguments; nothing checks the range. With expected set,
  // the same byte of the expected image is returned.
  uint8_t* at(unsigned h, unsigned w, unsigned d, bool expected = false) {
    const unsigned i = ((h / 8) * cb + w / bcols) * db + d / 32;
    uint8_t* base = static_cast<uint8_t*>(table[i]);
    if (expected) base = buf->expected() + (base - buf->data());
    return base + sarn::crouton_byte_offset(esize, h % 8, w % bcols, d % 32);
  }
};

// One call per part against the element rule over every byte it may write:
// rows of each row block min(8, left), at least 3; columns of the 16-bit
// blocks that exist; the depth blocks of the part. The input holds random
// codes and, at its first positions, the extremes.
void s16_to_u8_case(unsigned h, unsigned w, unsigned depth, int32_t m, int32_t s, int32_t offset, uint32_t seed,
                    std::initializer_list<int> parts) {
  Crouton in(2, h, w, depth, seed);
  const int16_t edges[] = {-32768, 32767, 0, -1, 1, -32767};
  for (unsigned i = 0; i < 6; ++i) std::memcpy(in.at(0, i % 4, i), &edges[i], 2);
  const unsigned nd = (depth + 31) / 32;
  // Unlike ref_u8, it has no input offset or left shift, and the output offset is added unscaled.
  // With m = 0x5321, shift 4 and offset 1900, x = 1000 gives 649, then 2549, then 159. A negative
  // shift turns into a huge unsigned count, for which shift_ref returns 0.
  auto convert = [&](int16_t x) {
    const int64_t p = clamp64(q15_ref(x, m), -32768, 32767);
    const int64_t q = clamp64(p + offset, -32768, 32767);
    return static_cast<uint8_t>(clamp64(shift_ref(q, static_cast<uint32_t>(s)), 0, 255));
  };
  for (int part : parts) {
    Crouton out(1, h, w, depth, seed + 99 + part);
    // The ranges overlap when the number of depth blocks is odd: of three, part 0 takes 0 and 1,
    // the other parts 1 and 2. A single block is converted by each part, and an even number is
    // split without overlap.
    const unsigned first = part == 0 ? 0 : nd / 2, last = part == 0 ? (nd + 1) / 2 : nd;
    for (unsigned r0 = 0; r0 < h; r0 += 8) {
      // A height of 2 still has 3 rows written, and 13 has 8 and then 5.
      const unsigned rows = std::max(3u, std::min(8u, h - r0));
      for (unsigned r = r0; r < r0 + rows; ++r)
        for (unsigned c = 0; c < out.cb * 8; ++c) {
          // At width 4 there is one 16-bit block of 4 columns, but the 8-bit block has 8. Columns
          // 4 to 7 have no source and must keep their canaries.
          if (c / 4 >= in.cb) continue;
          for (unsigned k = 32 * first; k < 32 * last; ++k) {
            int16_t x;
            std::memcpy(&x, in.at(r, c, k), 2);
            *out.at(r, c, k, true) = convert(x);
          }
        }
    }
    auto od = out.desc(), id = in.desc();
    requantize_s16_to_u8_crouton(&od, &id, m, s, offset, part);
    EXPECT_MATCHES_REFERENCE(*out.buf, "part " << part << " h " << h << " w " << w << " depth " << depth << " m "
                                                 << m << " shift " << s << " offset " << offset);
  }
}

// The depths make 1, 2, 3 and 5 depth blocks, so the split is tried with and without a shared
// block; part 2 is expected to behave like part 1.
TEST(RequantizeS16ToU8Crouton, BothPartsSplitTheDepthBlocksAndAgreeOnTheMiddleOne) {
  // Shifts of 8 and more are taken whole (9 would wrap to 1 and saturate).
  for (auto [depth, shift] : {std::pair{32u, 4}, {64u, 4}, {96u, 9}, {160u, 4}, {32u, 9}})
    for (auto [h, w] : {std::pair{8u, 8u}, {2u, 4u}, {13u, 12u}, {16u, 21u}})
      s16_to_u8_case(h, w, depth, 0x5321, shift, 1900, h * w + depth, {0, 1, 2});
}

// Random words, with the multipliers, offsets and shifts at and past the
// ends of the lanes (m = -32768 meets the one wrapping product; m or an
// offset beyond 16 bits, and shifts of 16 and more or negative ones).
TEST(RequantizeS16ToU8Crouton, RandomWordsAgainstTheElementRule) {
  std::mt19937 rng(11);
  const int32_t ms[] = {-32768, -32767, 32767, 0, 1, 0x4000, 40000, -40000};
  const int32_t offsets[] = {-32768, 32767, 0, 128, 70000, -70000};
  const int32_t shifts[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 40, -1};
  for (int i = 0; i < 60; ++i) {
    // The first 16 rounds go through the multipliers twice and the first 22 through the shifts
    // twice. With 8 and 11 entries, the second pass pairs them differently.
    const int32_t m = i < 16 ? ms[i % 8] : static_cast<int16_t>(rng());
    const int32_t offset = i % 3 == 0 ? offsets[i % 6] : static_cast<int16_t>(rng());
    const int32_t s = i < 22 ? shifts[i % 11] : static_cast<int32_t>(rng() % 12);
    s16_to_u8_case(3 + rng() % 14, 4 + rng() % 13, 32 * (1 + rng() % 3), m, s, offset, 1000 + i, {0, 1});
  }
}

TEST(ConvertCrouton, SixteenToEightBitWithTheSameQuantization) {
  for (auto [h, w, d] : {std::tuple{8u, 8u, 32u}, {3u, 5u, 40u}, {17u, 12u, 96u}, {9u, 4u, 64u}}) {
    Crouton in(2, h, w, d, h + w + d), out(1, h, w, d, 5 * h + w);
    // Every valid and padding position of every 8-row block the walk covers.
    for (unsigned r = 0; r < in.rb * 8; ++r)
      for (unsigned c = 0; c < in.cb * 4; ++c)
        for (unsigned k = 0; k < in.db * 32; ++k) {
          uint16_t x;
          std::memcpy(&x, in.at(r, c, k), 2);
          *out.at(r, c, k, true) = static_cast<uint8_t>(std::min<unsigned>(x, 255));
        }
    auto od = out.desc(), id = in.desc();
    // The call advances the blocks field of both descriptors, so the start is saved first. A table
    // entry takes 4 bytes: at depth 96 there are 3 depth blocks and the field grows by 12.
    const uint32_t o0 = od.blocks, i0 = id.blocks;
    convert_h_b_same_quant(&od, &id);
    EXPECT_MATCHES_REFERENCE(*out.buf, h << "x" << w << "x" << d);
    EXPECT_EQ(od.blocks, o0 + 4 * in.db) << "the cursor moves one entry per depth block";
    EXPECT_EQ(id.blocks, i0 + 4 * in.db);
  }
}

TEST(ConvertCrouton, EightToSixteenBitWidenedAndTimes256) {
  for (bool x256 : {false, true}) {
    for (auto [h, w, d] : {std::tuple{8u, 8u, 32u}, {5u, 13u, 33u}, {16u, 3u, 64u}}) {
      Crouton in(1, h, w, d, h * d + x256), out(2, h, w, d, w + 3);
      // The output's 16-bit blocks set the columns: width 3 fills one block of 4, although the
      // 8-bit source block has 8.
      for (unsigned r = 0; r < in.rb * 8; ++r)
        for (unsigned c = 0; c < out.cb * 4; ++c)
          for (unsigned k = 0; k < in.db * 32; ++k) {
            // The largest product, 255 * 256 = 65280, fits 16 bits, so no clamp is needed.
            const uint16_t v = static_cast<uint16_t>(*in.at(r, c, k) * (x256 ? 256 : 1));
            std::memcpy(out.at(r, c, k, true), &v, 2);
          }
      auto od = out.desc(), id = in.desc();
      x256 ? convert_b_h_x256(&od, &id) : convert_b_h_same_quant(&od, &id);
      EXPECT_MATCHES_REFERENCE(*out.buf, (x256 ? "x256 " : "same ") << h << "x" << w << "x" << d);
    }
  }
}

// The cap matters from 65408 on, where the rounded quotient is 256 and a byte would wrap to 0.
uint8_t div256_ref(uint16_t v) { return static_cast<uint8_t>(std::min<int64_t>(floor_div(int64_t{v} + 128, 256), 255)); }

TEST(ConvertCrouton, DivideBy256RoundsHalvesUpAndConvertsRowsInPairs) {
  EXPECT_EQ(div256_ref(65535), 255);
  EXPECT_EQ(div256_ref(127), 0);
  EXPECT_EQ(div256_ref(128), 1);
  for (auto [h, w, d] : {std::tuple{8u, 8u, 32u}, {3u, 6u, 64u}, {13u, 4u, 32u}, {1u, 9u, 96u}}) {
    Crouton in(2, h, w, d, 3 * h + d), out(1, h, w, d, 11 * w);
    for (unsigned r0 = 0; r0 < h; r0 += 8) {
      // A partial row block is written in whole pairs of rows: 1 row left gives 2, 3 give 4, and 5
      // give 6. The extra row is expected to hold converted padding, not canaries.
      const unsigned rows = h - r0 >= 8 ? 8 : (h - r0 + 1) / 2 * 2;
      for (unsigned r = r0; r < r0 + rows; ++r)
        for (unsigned c = 0; c < in.cb * 4; ++c)
          for (unsigned k = 0; k < in.db * 32; ++k) {
            uint16_t x;
            std::memcpy(&x, in.at(r, c, k), 2);
            *out.at(r, c, k, true) = div256_ref(x);
          }
    }
    auto od = out.desc(), id = in.desc();
    convert_h_b_div_256(&od, &id);
    EXPECT_MATCHES_REFERENCE(*out.buf, h << "x" << w << "x" << d);
  }
}

TEST(ConvertCrouton, WideSixteenBitRowsToFourEightBitBlocks) {
  for (auto [h, w, d] : {std::tuple{1u, 32u, 32u}, {5u, 32u, 64u}, {9u, 40u, 32u}, {3u, 12u, 32u}}) {
    // Height 0 makes the constructor create no blocks while still working out cb and db for
    // 32-column blocks. The storage and table are then built below for one row per block.
    Crouton in(2, 0, w, d, h + w, 32), out(1, h, w, d, 2 * h + 1);
    // One wide block per row: rebuild the input's table with one row per entry.
    in.rb = h, in.height = h;
    const unsigned n = h * in.cb * in.db;
    in.buf = std::make_unique<CanaryBuffer>(n * 2048 + 4096, 77 + h);
    in.table.clear();
    for (unsigned i = 0; i < n; ++i) in.table.push_back(in.buf->data() + 2048 + ((i * 3) % n) * 2048);
    // Each row counts as a row block of its own. A wide block holds 32 columns by 32 lanes of 16
    // bits, again 2048 bytes, and so feeds four 8-bit blocks of 8 columns.
    auto wide_at = [&](unsigned r, unsigned c, unsigned k) {
      return static_cast<uint8_t*>(in.table[(r * in.cb + c / 32) * in.db + k / 32]) +
             sarn::h1wide_byte_offset(c % 32, k % 32);
    };
    // Exactly h rows are written, not pairs. The narrower side bounds the columns: width 12 has 32
    // in the input but two output blocks, so 16 are converted.
    for (unsigned r = 0; r < h; ++r)
      for (unsigned c = 0; c < std::min(in.cb * 32, out.cb * 8); ++c)
        for (unsigned k = 0; k < in.db * 32; ++k) {
          uint16_t x;
          std::memcpy(&x, wide_at(r, c, k), 2);
          *out.at(r, c, k, true) = div256_ref(x);
        }
    CroutonBatchDesc id{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.table.data())), in.db, in.cb * in.db, w,
                        h, d};
    auto od = out.desc();
    convert_wh_b_div_256(&od, &id);
    EXPECT_MATCHES_REFERENCE(*out.buf, h << "x" << w << "x" << d);
  }
}

TEST(ConvertCrouton, TheEdgeValuesOfTheConversions) {
  Crouton h16(2, 8, 4, 32, 1), b8(1, 8, 4, 32, 2);
  const uint16_t v300 = 300, v65535 = 65535;
  std::memcpy(h16.at(0, 0, 0), &v300, 2);
  std::memcpy(h16.at(0, 1, 0), &v65535, 2);
  auto od = b8.desc(), id = h16.desc();
  convert_h_b_same_quant(&od, &id);
  EXPECT_EQ(*b8.at(0, 0, 0), 255);
  // Both descriptors are taken anew, because the conversion before has moved their blocks fields
  // past the first blocks.
  od = b8.desc(), id = h16.desc();
  convert_h_b_div_256(&od, &id);
  EXPECT_EQ(*b8.at(0, 1, 0), 255);
  *b8.at(0, 0, 0) = 255;
  od = h16.desc(), id = b8.desc();
  convert_b_h_x256(&od, &id);
  uint16_t y;
  std::memcpy(&y, h16.at(0, 0, 0), 2);
  EXPECT_EQ(y, 65280);
}

}  // namespace
}  // namespace requantize_kernels_test
}  // namespace kernels_test
