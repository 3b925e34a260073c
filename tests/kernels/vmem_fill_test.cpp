/*
 * Checks one- and two-dimensional memory fills byte for byte, together with the bytes around the
 * filled range. A test that fills something writes the wanted bytes into the expected copy of a
 * canary buffer with memset or a plain loop, runs the fill on the data copy at the same offset,
 * and compares the two. Both must use the same offsets and lengths, since an untouched expected
 * byte stands for one the fill must leave alone. Random cases use fixed seeds, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>

#include "memory_movers.h"
#include "tests/kernels/canary.h"

namespace vmem_fill_test {
namespace {

using kernels_test::CanaryBuffer;

// Bytes kept free on each side of a filled range, so a store that strays up to 256 bytes before or
// after it changes a compared byte.
constexpr size_t kGuard = 256;

TEST(Vmemset, ZeroBytesWriteNothing) {
  CanaryBuffer dst(1024, 1);
  for (size_t off : {size_t{256}, size_t{300}}) {
    vmemset_h(dst.data() + off, 0x5A, 0);
    // A negative count has to act as zero; taken as an unsigned size, -7 would become a huge
    // length.
    vmemset_h(dst.data() + off, 0x5A, -7);
  }
  EXPECT_MATCHES_REFERENCE(dst, "empty fill");
}

TEST(Vmemset, RangesInsideOneVectorAndAlignedEnds) {
  struct Case {
    uint32_t offset;
    int32_t n;
  };
  // Inside one vector; start aligned; end aligned; both aligned; one lane.
  for (const Case c : {Case{5, 40}, Case{0, 100}, Case{28, 100}, Case{0, 256}, Case{127, 1}, Case{90, 300}}) {
    CanaryBuffer dst(1024, c.offset);
    std::memset(dst.expected() + kGuard + c.offset, 0xC3, c.n);
    vmemset_h(dst.data() + kGuard + c.offset, 0x7FC3, c.n);  // only the low byte counts
    EXPECT_MATCHES_REFERENCE(dst, "offset " << c.offset << " n " << c.n);
  }
}

TEST(Vmemset, RandomRangesAreExact) {
  std::mt19937 rng(2);
  for (int iter = 0; iter < 2000; ++iter) {
    const int32_t n = rng() % 3 ? rng() % 400 : rng() % 5000;
    const uint32_t off = rng() % 128;
    const int value = static_cast<int>(rng());
    CanaryBuffer dst(kGuard + off + n + kGuard, iter);
    std::memset(dst.expected() + kGuard + off, value & 0xFF, n);
    vmemset_h(dst.data() + kGuard + off, value, n);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " offset " << off);
    if (HasFailure()) return;
  }
}

// Long fills (a few KB up to past the cache) take another store form on some
// processors: lengths beside 4 KB and large odd ones, at every offset in a
// 16-byte piece, leave every byte outside the range alone.
TEST(Vmemset, LongRangesAtEveryOffsetAreExact) {
  for (const int32_t n : {4095, 4096, 4097, 16384 + 5, 65536 + 127, (1 << 20) + 3, (9 << 20) + 1}) {
    // Lengths above 70000 visit offsets 0, 5, 10 and 15 only, which keeps the megabyte fills few;
    // the shorter ones take all sixteen.
    for (uint32_t off = 0; off < 16; off += n > 70000 ? 5 : 1) {
      const int value = 0x100 + 17 * static_cast<int>(off) + n;
      CanaryBuffer dst(kGuard + off + n + kGuard, off + n);
      std::memset(dst.expected() + kGuard + off, value & 0xFF, n);
      vmemset_h(dst.data() + kGuard + off, value, n);
      EXPECT_MATCHES_REFERENCE(dst, "n " << n << " offset " << off);
      if (HasFailure()) return;
    }
  }
}

// Reference of a patterned 2-D fill: row r at first + r x stride bytes, byte j of
// a row = pattern byte j mod 4.
void fill_reference(uint8_t* first, uint32_t pattern, int32_t width_bytes, int32_t height, int32_t stride_bytes) {
  // The row offset is computed in ptrdiff_t so that a negative stride steps back from first. With
  // 0x44332211, byte 5 of a row is 0x22.
  for (int32_t r = 0; r < height; ++r)
    for (int32_t j = 0; j < width_bytes; ++j)
      first[ptrdiff_t{r} * stride_bytes + j] = static_cast<uint8_t>(pattern >> (8 * (j % 4)));
}

TEST(Vmemset2d, ElementSizesSetPatternAndUnits) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 1200; ++iter) {
    const int32_t esize_arg = std::array<int32_t, 5>{1, 2, 4, 3, 8}[iter % 5];
    // Sizes other than 2 and 4, here 3 and 8, count as single bytes.
    const int32_t esize = esize_arg == 2 || esize_arg == 4 ? esize_arg : 1;
    const int32_t width = 1 + rng() % (600 / esize);
    const int32_t height = 1 + rng() % 8;
    int32_t stride = width + rng() % 100;  // elements
    if (rng() % 4 == 0) stride = -stride;
    const uint32_t value = rng();
    // The value is cut to the element and repeated over four bytes: 0xABCD1234 gives 0x12341234
    // for size 2 and 0x34343434 for size 1.
    const uint32_t pattern = esize == 4 ? value : esize == 2 ? (value & 0xFFFF) * 0x10001u : (value & 0xFF) * 0x1010101u;
    const size_t step = size_t(std::abs(stride)) * esize;
    const size_t span = (height - 1) * step + size_t(width) * esize;
    // Row 0 is the highest row when the stride is negative: with height 3 and a step of 20 bytes
    // it starts at 40, and the rows after it at 20 and 0.
    const size_t first = stride < 0 ? (height - 1) * step : 0;
    const uint32_t off = (rng() % 128) / esize * esize;  // aligned to the element size
    CanaryBuffer dst(kGuard + off + span + kGuard, iter);
    fill_reference(dst.expected() + kGuard + off + first, pattern, width * esize, height, stride * esize);
    vmemset_2d_h(dst.data() + kGuard + off + first, value, stride, width, height, esize_arg);
    EXPECT_MATCHES_REFERENCE(dst, "element size " << esize_arg << " width " << width << " height " << height
                                                  << " stride " << stride);
    if (HasFailure()) return;
  }
}

TEST(Vmemset2d, NothingUnlessWidthAndHeightArePositive) {
  CanaryBuffer dst(2048, 4);
  vmemset_2d_h(dst.data() + 256, 1, 64, 0, 4, 4);
  vmemset_2d_h(dst.data() + 256, 1, 64, 16, 0, 2);
  vmemset_2d_h(dst.data() + 256, 1, 64, -2, 3, 1);
  // These two take width, height and stride in that order, in bytes, while vmemset_2d_h takes the
  // stride first, in elements.
  vmemset_32_2d_asm(dst.data() + 256, 1, 0, 3, 128);
  vmemset_32_2d_general_asm(dst.data() + 256, 1, 12, -1, 100);
  EXPECT_MATCHES_REFERENCE(dst, "empty 2-D fill");
}

TEST(Vmemset32, EachRowStartsWithTheLowestByte) {
  CanaryBuffer dst(1024, 5);
  // Destination at offset 3 modulo 128: the value's bytes follow from there.
  fill_reference(dst.expected() + 256 + 3, 0x44332211, 10, 2, 256);
  // Ten bytes are not a whole number of patterns, so a pattern carried on from row 0 would start
  // row 1 with 0x33 instead of 0x11.
  vmemset_32_2d_asm(dst.data() + 256 + 3, 0x44332211, 10, 2, 256);
  EXPECT_MATCHES_REFERENCE(dst, "offset 3");
  EXPECT_EQ(dst.data()[259], 0x11);
  EXPECT_EQ(dst.data()[260], 0x22);
  EXPECT_EQ(dst.data()[261], 0x33);
  EXPECT_EQ(dst.data()[262], 0x44);
  EXPECT_EQ(dst.data()[263], 0x11);
}

TEST(Vmemset32, RandomRowsAreExact) {
  std::mt19937 rng(6);
  for (int iter = 0; iter < 1200; ++iter) {
    const bool general = iter % 2;
    const int32_t width = 1 + rng() % 700, height = 1 + rng() % 8;
    // The aligned form gets strides that are multiples of 128, so the rows share one offset within
    // a vector: width 130 gives 256 or 384. The general form gets any stride from the width up.
    int32_t stride = general ? width + static_cast<int32_t>(rng() % 150) : (width + 127) / 128 * 128 + 128 * (rng() % 2);
    if (rng() % 4 == 0) stride = -stride;
    const size_t step = size_t(std::abs(stride));
    const size_t span = (height - 1) * step + width;
    const size_t first = stride < 0 ? (height - 1) * step : 0;
    const uint32_t off = rng() % 128, value = rng();
    CanaryBuffer dst(kGuard + off + span + kGuard, iter);
    fill_reference(dst.expected() + kGuard + off + first, value, width, height, stride);
    (general ? vmemset_32_2d_general_asm : vmemset_32_2d_asm)(dst.data() + kGuard + off + first, value, width,
                                                              height, stride);
    EXPECT_MATCHES_REFERENCE(dst, (general ? "general" : "aligned") << " width " << width << " height " << height
                                                                    << " stride " << stride << " offset " << off);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vmem_fill_test
