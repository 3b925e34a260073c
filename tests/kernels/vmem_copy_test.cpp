/*
 * Checks the vector copy routines (one-dimensional, 2-D, 3-D and gather) byte for byte against a
 * reference that plain memcpy builds. Most tests lay out a destination with canary bytes around
 * it, write the same bytes into its expected() image, run the routine on data() and compare the
 * two, so a wrong byte and a stray store both show. The expected image has to be complete before
 * the comparison, and where no expected byte is written the test demands an untouched destination.
 * The random tests draw shapes, strides and alignments from a seeded generator and stop at the
 * first failing iteration, with the shape in the message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <random>

#include "memory_movers.h"
#include "tests/kernels/canary.h"

namespace vmem_copy_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::SourceBuffer;

constexpr size_t kGuard = 256;  // canary bytes on each side of every destination range

// Where rows of one side of a 2-D copy lie: the first row's offset inside a
// region of `span` bytes (a negative stride puts the first row at the top).
struct RowSpan {
  size_t first;
  size_t span;
};
// Height must be at least 1, since height - 1 is multiplied as an unsigned size. For width 10,
// height 3 and stride -16 the step is 16, the span 2 * 16 + 10 = 42 and the first row lies at 32,
// with the later rows at 16 and 0. With stride +16 the span is the same and the first row lies at
// 0.
RowSpan row_span(int32_t width, int32_t height, int32_t stride) {
  const size_t step = static_cast<size_t>(stride < 0 ? -stride : stride);
  const size_t span = (height - 1) * step + width;
  return {stride < 0 ? (height - 1) * step : 0, span};
}

TEST(Vmemcpy, OneByteAtTheLastLaneWritesOnlyThatByte) {
  CanaryBuffer dst(512, 1);
  SourceBuffer src(1, 0, 2);
  // Byte 255 of the buffer is the last of its 128-byte block, so a store that is one lane too wide
  // lands in the next block and shows as a changed canary.
  uint8_t* d = dst.data() + 128 + 127;
  dst.expected()[128 + 127] = src.data()[0];
  EXPECT_EQ(vmemcpy_h(d, src.data(), 1), d + 1);
  EXPECT_MATCHES_REFERENCE(dst, "1 byte at offset 127");
}

// 129 bytes are one 128-byte vector plus a tail of one. They fill destination bytes 128 to 256,
// hence the returned end pointer at 257.
TEST(Vmemcpy, OneWholeVectorAndOneByte) {
  CanaryBuffer dst(512, 3);
  SourceBuffer src(129, 5, 4);
  std::memcpy(dst.expected() + 128, src.data(), 129);
  EXPECT_EQ(vmemcpy_h(dst.data() + 128, src.data(), 129), dst.data() + 257);
  EXPECT_MATCHES_REFERENCE(dst, "129 bytes from offset 5 to offset 0");
}

TEST(Vmemcpy, NonPositiveCountsWriteNothing) {
  CanaryBuffer dst(512, 5);
  SourceBuffer src(16, 0, 6);
  for (int32_t n : {0, -1, -200}) {
    for (size_t off : {size_t{128}, size_t{131}}) {
      uint8_t* d = dst.data() + off;
      // The routine returns d + n even for a negative count. The sum goes through uintptr_t
      // because with n = -200 and an offset of 128 the result lies 72 bytes before the buffer,
      // where plain pointer arithmetic is undefined.
      EXPECT_EQ(vmemcpy_h(d, src.data(), n), reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(d) + n));
      EXPECT_MATCHES_REFERENCE(dst, "n = " << n);
    }
  }
}

TEST(Vmemcpy, RandomSizesAndAlignmentsAreByteExact) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 3000; ++iter) {
    const uint32_t pick = rng() % 10;
    // Six draws in ten give 0 to 299 bytes, three give 300 to 1499 and one gives 1500 to 7499, so
    // short copies, where head and tail handling dominate, get most of the iterations. Zero is a
    // possible length and must return d itself.
    const int32_t n = pick < 6 ? rng() % 300 : pick < 9 ? 300 + rng() % 1200 : 1500 + rng() % 6000;
    const uint32_t doff = rng() % 128, soff = rng() % 128;
    CanaryBuffer dst(kGuard + doff + n + kGuard, iter);
    SourceBuffer src(n, soff, iter + 7);
    uint8_t* d = dst.data() + kGuard + doff;
    std::memcpy(dst.expected() + kGuard + doff, src.data(), n);
    ASSERT_EQ(vmemcpy_h(d, src.data(), n), d + n);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " dst offset " << doff << " src offset " << soff);
    if (HasFailure()) return;
  }
}

// Longer copies whose source and destination disagree modulo 16 (the joined
// pieces) against memcpy: every pair of offsets, lengths around the first
// joined one and every tail; each source ends where its allocation ends, so a
// read past it shows under the sanitizers. Seed and iteration count:
// ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
TEST(Vmemcpy, LongCopiesAtEveryRelativeAlignmentAreByteExact) {
  const char* seed = std::getenv("ZP_FUZZ_SEED");
  const char* count = std::getenv("ZP_FUZZ_ITERATIONS");
  // Base 0 lets the seed be given in decimal, hex or octal. A count that does not parse, or is
  // below 1, still runs one iteration.
  std::mt19937 rng(seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 0)) : 117u);
  const int iterations = count ? std::max(1, std::atoi(count)) : 400;
  for (int iter = 0; iter < iterations; ++iter) {
    const uint32_t pick = rng() % 4;
    // The four ranges are 32700 to 32899, which straddles 32768; 32768 plus up to seven 128-byte
    // steps and a tail of 0 to 31; 33000 to 72999; and 1000 to 32999.
    const int32_t n = pick == 0   ? 32700 + rng() % 200
                      : pick == 1 ? 32768 + 128 * (rng() % 8) + rng() % 32
                      : pick == 2 ? 33000 + rng() % 40000
                                  : 1000 + rng() % 32000;
    // Each sixteenth iteration gives both sides the same offset, so that the case without relative
    // misalignment is sure to be run as well.
    const uint32_t doff = rng() % 128, soff = iter % 16 == 0 ? doff : rng() % 128;
    CanaryBuffer dst(kGuard + doff + n + kGuard, iter);
    std::unique_ptr<uint8_t[]> src(new uint8_t[soff + n]);
    for (int32_t i = 0; i < n; ++i) src[soff + i] = static_cast<uint8_t>(rng());
    uint8_t* d = dst.data() + kGuard + doff;
    std::memcpy(dst.expected() + kGuard + doff, src.get() + soff, n);
    ASSERT_EQ(vmemcpy_h(d, src.get() + soff, n), d + n);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " dst offset " << doff << " src offset " << soff);
    if (HasFailure()) return;
  }
}

// Copies past the last-level cache (8 MB and more) against memcpy: every
// destination offset in a 16-byte piece, sources at and off it, lengths on
// and beside the 8 MB mark and every tail length of a 64-byte step; the
// canaries show a store past either end.
TEST(Vmemcpy, CopiesPastTheCacheAreByteExactAtEveryOffsetAndTail) {
  std::mt19937 rng(8u << 20);
  constexpr int32_t kMark = 8 << 20;
  // The 128 + 256 spare bytes cover the largest offset and excess length together: at most 15 +
  // 191 on the destination and 127 + 191 on the source, both below 384. Raising either range below
  // means growing both buffers.
  CanaryBuffer dst(kGuard + 128 + kMark + 256 + kGuard, 3);
  std::unique_ptr<uint8_t[]> src(new uint8_t[128 + kMark + 256]);
  for (int32_t i = 0; i < 128 + kMark + 256; ++i) src[i] = static_cast<uint8_t>(rng());
  for (int iter = 0; iter < 24; ++iter) {
    // The first two iterations take one byte less than the mark and exactly the mark. Later ones
    // add 0 to 63 bytes, and the odd ones another 128.
    const int32_t n = iter < 2 ? kMark - 1 + iter : kMark + static_cast<int32_t>(rng() % 64) + (iter & 1) * 128;
    const uint32_t doff = iter % 16, soff = iter % 3 == 0 ? doff : rng() % 128;
    // A fresh fill each time, so that no byte is right by an earlier copy.
    std::memset(dst.data() + kGuard, iter + 1, 128 + kMark + 256);
    // Both images get the same fill, so bytes the copy should leave alone still compare equal. The
    // guards lie outside the fill and keep their canaries.
    std::memset(dst.expected() + kGuard, iter + 1, 128 + kMark + 256);
    uint8_t* d = dst.data() + kGuard + doff;
    std::memcpy(dst.expected() + kGuard + doff, src.get() + soff, n);
    ASSERT_EQ(vmemcpy_h(d, src.get() + soff, n), d + n);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " dst offset " << doff << " src offset " << soff);
    if (HasFailure()) return;
  }
}

using Copy2d = void (*)(int32_t, int32_t, void*, int32_t, const void*, int32_t);

// Strides are in bytes and may be negative. The offsets shift the whole region of each side, not
// single rows.
struct Copy2dCase {
  int32_t width, height, dst_stride, src_stride;
  uint32_t dst_off, src_off;
};

// Both pointers passed to fn address row 0, which for a negative stride is the highest row in
// memory. Destination rows must not overlap, or the expected bytes would depend on the order in
// which rows are copied.
void check_copy_2d(Copy2d fn, const Copy2dCase& c, uint32_t seed) {
  const RowSpan ds = row_span(c.width, c.height, c.dst_stride);
  const RowSpan ss = row_span(c.width, c.height, c.src_stride);
  CanaryBuffer dst(kGuard + c.dst_off + ds.span + kGuard, seed);
  SourceBuffer src(ss.span, c.src_off, seed + 1);
  uint8_t* d = dst.data() + kGuard + c.dst_off + ds.first;
  const uint8_t* s = src.data() + ss.first;
  // The row index is widened to ptrdiff_t before the multiplication, which keeps the sign of a
  // negative stride.
  for (int32_t r = 0; r < c.height; ++r)
    std::memcpy(dst.expected() + kGuard + c.dst_off + ds.first + ptrdiff_t{r} * c.dst_stride,
                s + ptrdiff_t{r} * c.src_stride, c.width);
  fn(c.width, c.height, d, c.dst_stride, s, c.src_stride);
  EXPECT_MATCHES_REFERENCE(dst, "width " << c.width << " height " << c.height << " strides " << c.dst_stride << "/"
                                         << c.src_stride << " offsets " << c.dst_off << "/" << c.src_off);
}

// The magnitude is at least the width, so rows never overlap, and about one stride in four is
// negative. With the 128 rule a width of 130 rounds up to 256 and then gains 0, 128 or 256.
int32_t random_stride(std::mt19937& rng, int32_t width, bool multiple_of_128) {
  int32_t s;
  if (multiple_of_128) {
    s = (width + 127) / 128 * 128 + 128 * static_cast<int32_t>(rng() % 3);
  } else {
    s = width + static_cast<int32_t>(rng() % 200);
  }
  return rng() % 4 == 0 ? -s : s;
}

TEST(Vmemcpy2d, AlignedRowsAreByteExact) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 600; ++iter) {
    Copy2dCase c;
    c.width = 1 + rng() % 700;
    c.height = 1 + rng() % 10;
    // Strides that are multiples of 128 give each row the alignment of the first one, while the
    // offsets below still make that alignment arbitrary.
    c.dst_stride = random_stride(rng, c.width, true);
    c.src_stride = random_stride(rng, c.width, true);
    c.dst_off = rng() % 128;
    c.src_off = rng() % 128;
    check_copy_2d(vmemcpy_2d_asm, c, iter);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(Vmemcpy2d, GeneralAndShortCopiesTakeAnyStrides) {
  std::mt19937 rng(22);
  for (int iter = 0; iter < 800; ++iter) {
    const bool short_rows = iter % 2 == 0;
    Copy2dCase c;
    // The short routine is given widths of at most 256, the general one up to 900. They take turns
    // by iteration.
    c.width = 1 + rng() % (short_rows ? 256 : 900);
    c.height = 1 + rng() % 12;
    c.dst_stride = random_stride(rng, c.width, false);
    c.src_stride = random_stride(rng, c.width, false);
    c.dst_off = rng() % 128;
    c.src_off = rng() % 128;
    check_copy_2d(short_rows ? vmemcpy_2d_short_general : vmemcpy_2d_general_asm, c, iter);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(Vmemcpy2d, NothingUnlessWidthAndHeightArePositive) {
  for (Copy2d fn : {vmemcpy_2d_asm, vmemcpy_2d_general_asm, vmemcpy_2d_short_general}) {
    CanaryBuffer dst(1024, 9);
    SourceBuffer src(1024, 0, 10);
    // The calls share one destination, which is compared after the last of them, so a store by any
    // one of them shows.
    for (auto [w, h] : {std::pair{0, 4}, {16, 0}, {-3, 4}, {16, -1}}) fn(w, h, dst.data() + 256, 128, src.data(), 128);
    EXPECT_MATCHES_REFERENCE(dst, "empty copy");
  }
}

// Both buffers use seed 12 because the memcmp covers all 4096 bytes, including the 50-byte gaps
// between destination rows, and so needs equal starting contents. The last row ends at 2014 in the
// destination and at 2850 in the source.
TEST(Vmemcpy2d, StridesOf200And300MatchTenOneDimensionalCopies) {
  CanaryBuffer dst(4096, 12), ref(4096, 12);
  SourceBuffer src(4096, 17, 13);
  for (int r = 0; r < 10; ++r) vmemcpy_h(ref.data() + 64 + 200 * r, src.data() + 300 * r, 150);
  vmemcpy_2d_general_asm(150, 10, dst.data() + 64, 200, src.data(), 300);
  EXPECT_EQ(std::memcmp(dst.data(), ref.data(), 4096), 0);
}

TEST(Vmemcpy3d, RandomPlanesAndRowsAreByteExact) {
  std::mt19937 rng(31);
  for (int iter = 0; iter < 500; ++iter) {
    const int32_t planes = 1 + rng() % 5, rows = 1 + rng() % 6, width = 1 + rng() % 256;
    const int32_t drs = width + rng() % 64, srs = width + rng() % 64;
    // A plane stride is at least rows times the row stride, so planes cannot overlap. Only plane
    // strides are negated here; row strides stay positive.
    int32_t dps = rows * drs + rng() % 100, sps = rows * srs + rng() % 100;
    if (rng() % 4 == 0) dps = -dps;
    if (rng() % 4 == 0) sps = -sps;
    const size_t dspan = (planes - 1) * size_t(std::abs(dps)) + rows * size_t(drs);
    const size_t sspan = (planes - 1) * size_t(std::abs(sps)) + rows * size_t(srs);
    // With a negative plane stride plane 0 goes to the top of the region. Three planes at stride
    // -100 start at 200, 100 and 0.
    const size_t dfirst = dps < 0 ? (planes - 1) * size_t(-dps) : 0;
    const size_t sfirst = sps < 0 ? (planes - 1) * size_t(-sps) : 0;
    const uint32_t doff = rng() % 128, soff = rng() % 128;
    CanaryBuffer dst(kGuard + doff + dspan + kGuard, iter);
    SourceBuffer src(sspan, soff, iter + 3);
    uint8_t* d = dst.data() + kGuard + doff + dfirst;
    const uint8_t* s = src.data() + sfirst;
    for (int32_t p = 0; p < planes; ++p)
      for (int32_t r = 0; r < rows; ++r)
        std::memcpy(dst.expected() + kGuard + doff + dfirst + ptrdiff_t{p} * dps + ptrdiff_t{r} * drs,
                    s + ptrdiff_t{p} * sps + ptrdiff_t{r} * srs, width);
    vmemcpy_3d_short_general(d, s, dps, sps, drs, srs, planes, rows, width);
    EXPECT_MATCHES_REFERENCE(dst, "planes " << planes << " rows " << rows << " width " << width);
    if (HasFailure()) return;
  }
}

TEST(Vmemcpy3d, NothingUnlessPlanesAndRowsArePositive) {
  CanaryBuffer dst(2048, 14);
  SourceBuffer src(2048, 0, 15);
  vmemcpy_3d_short_general(dst.data() + 256, src.data(), 512, 512, 64, 64, 0, 4, 32);
  vmemcpy_3d_short_general(dst.data() + 256, src.data(), 512, 512, 64, 64, 2, 0, 32);
  vmemcpy_3d_short_general(dst.data() + 256, src.data(), 512, 512, 64, 64, -1, 2, 32);
  EXPECT_MATCHES_REFERENCE(dst, "empty 3-D copy");
}

// Row r is read at r * stride and lands at r * width, so the destination has no gaps. The stride
// must be positive. For width 16, height 20 and stride 32 the source spans 19 * 32 + 16 = 624
// bytes and the result 320.
void check_gather(int32_t width, int32_t height, int32_t stride, uint32_t doff, uint32_t soff, uint32_t seed) {
  const size_t span = (height - 1) * size_t(stride) + width;
  CanaryBuffer dst(kGuard + doff + size_t(width) * height + kGuard, seed);
  SourceBuffer src(span, soff, seed + 1);
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(dst.expected() + kGuard + doff + size_t(r) * width, src.data() + size_t(r) * stride, width);
  trisk::vmemcpy_2d_gather_asm(width, height, dst.data() + kGuard + doff, src.data(), stride);
  EXPECT_MATCHES_REFERENCE(dst, "gather width " << width << " height " << height << " stride " << stride);
}

TEST(VmemcpyGather, TheEdgeCasesOfEachPath) {
  check_gather(16, 20, 32, 0, 0, 1);   // bytes 0-15, 32-47, ... into 320 dense bytes
  check_gather(24, 20, 48, 3, 5, 2);   // not a power of two: the 2-D path
  check_gather(8, 40, 32, 77, 1, 3);   // four times the width
  // The stride drops out of the span when there is one row, so the source holds just 33 bytes and
  // 999 must not lead to a read.
  check_gather(33, 1, 999, 0, 9, 4);   // one row
  check_gather(40, 9, 40, 1, 2, 5);    // contiguous rows
  check_gather(256, 3, 384, 0, 0, 6);  // multiples of 128
  check_gather(300, 3, 301, 6, 7, 7);  // wider than 256
}

TEST(VmemcpyGather, RandomShapesAreByteExact) {
  std::mt19937 rng(41);
  for (int iter = 0; iter < 800; ++iter) {
    int32_t width, stride;
    switch (rng() % 4) {
      case 0:
        // Powers of two from 1 to 32 at twice or four times the width.
        width = 1 << (rng() % 6);
        stride = width * (rng() % 2 ? 2 : 4);
        break;
      case 1:
        width = 1 + rng() % 64;
        stride = width;
        break;
      case 2:
        // Widths of 128, 256 or 384, contiguous when the added stride is 0.
        width = 128 * (1 + rng() % 3);
        stride = width + 128 * (rng() % 3);
        break;
      default:
        width = 1 + rng() % 400;
        stride = width + rng() % 300;
        break;
    }
    check_gather(width, 1 + rng() % 40, stride, rng() % 128, rng() % 128, iter);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vmem_copy_test
