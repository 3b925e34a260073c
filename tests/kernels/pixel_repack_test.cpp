/*
 * Runs the two pixel repackers and compares the destination with the result of a plain byte loop.
 * copy3to4 spreads 3-byte pixels to 4 bytes and adds a fill, and slice4to3 drops each fourth byte.
 * Expected bytes are written for the payload alone, so a store into the margins around it counts
 * as an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "memory_movers.h"
#include "tests/kernels/canary.h"

namespace pixel_repack_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::SourceBuffer;

constexpr size_t kGuard = 256;

TEST(Copy3to4, SpreadsPixelsAndAddsTheFill) {
  const uint8_t src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  CanaryBuffer dst(768, 1);
  const uint8_t want[8] = {'a', 'b', 'c', 255, 'd', 'e', 'f', 255};
  std::memcpy(dst.expected() + kGuard, want, 8);
  copy3to4(dst.data() + kGuard, src, 8, 255);
  EXPECT_MATCHES_REFERENCE(dst, "two pixels");
}

TEST(Copy3to4, RandomLengthsAndAlignmentsAreExact) {
  std::mt19937 rng(2);
  for (int iter = 0; iter < 1000; ++iter) {
    // n counts bytes on the 4-byte side and stays a multiple of 4, zero included. Two of three
    // rounds keep it at 316 or less, the third allows up to 4796.
    const int32_t n = 4 * static_cast<int32_t>(rng() % (iter % 3 ? 80 : 1200));
    const uint32_t doff = rng() % 128, soff = rng() % 128;
    const int fill = static_cast<int>(rng());
    CanaryBuffer dst(kGuard + doff + n + kGuard, iter);
    SourceBuffer src(size_t(n) / 4 * 3, soff, iter + 1);
    uint8_t* e = dst.expected() + kGuard + doff;
    for (int32_t i = 0; i < n / 4; ++i) {
      for (int j = 0; j < 3; ++j) e[4 * i + j] = src.data()[3 * i + j];
      // The fill is a random int, of which the low byte alone is stored.
      e[4 * i + 3] = static_cast<uint8_t>(fill);
    }
    copy3to4(dst.data() + kGuard + doff, src.data(), n, fill);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " offsets " << doff << "/" << soff);
    if (HasFailure()) return;
  }
}

TEST(Slice4to3, RandomLengthsToAnyDestinationAreExact) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 1000; ++iter) {
    const int32_t n = 4 * static_cast<int32_t>(rng() % (iter % 3 ? 80 : 1200));
    const uint32_t doff = rng() % 128;
    const size_t out = size_t(n) / 4 * 3;
    CanaryBuffer dst(kGuard + doff + out + kGuard, iter);
    SourceBuffer src(n, 0, iter + 1);  // the source is 128-byte aligned
    uint8_t* e = dst.expected() + kGuard + doff;
    // Every four source bytes give three: n = 8 reads bytes 0 to 2 and 4 to 6 and writes 6.
    for (int32_t i = 0; i < n / 4; ++i)
      for (int j = 0; j < 3; ++j) e[3 * i + j] = src.data()[4 * i + j];
    slice4to3(dst.data() + kGuard + doff, src.data(), n);
    EXPECT_MATCHES_REFERENCE(dst, "n " << n << " offset " << doff);
    if (HasFailure()) return;
  }
}

// A negative count has to act like zero instead of turning into a huge unsigned length.
TEST(PixelRepack, NonPositiveCountsWriteNothing) {
  CanaryBuffer dst(512, 4);
  SourceBuffer src(64, 0, 5);
  copy3to4(dst.data() + 256, src.data(), 0, 1);
  copy3to4(dst.data() + 256, src.data(), -8, 1);
  slice4to3(dst.data() + 256, src.data(), 0);
  slice4to3(dst.data() + 256, src.data(), -4);
  EXPECT_MATCHES_REFERENCE(dst, "empty repack");
}

}  // namespace
}  // namespace pixel_repack_test
