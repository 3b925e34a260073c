/*
 * Exercises the converters between flat row-major buffers and croutons, and the kernels that
 * realign, split or transpose croutons, by comparison with scalar references. A typical test
 * converts a flat source of seeded random bytes into a Crouton fixture, checks it against expected
 * values, then converts back into a FlatOut whose canaries reveal a write outside the rows.
 * Several tests of the flat direction therefore depend on the opposite converter having worked.
 * Shapes are swept around block and chunk edges, and the larger sweeps return at the first shape
 * that fails.
 */
#include "layout_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "im2col_matmul.h"
#include "tests/kernels/crouton_fixture.h"

namespace layout_convert_test {
namespace {

using kernels_test::Crouton;
using kernels_test::FlatOut;
using kernels_test::random_bytes;
using kernels_test::round_up;

// Many depths sit at or just past a multiple of 32, where another chunk of channels begins: 32
// fills one chunk, while 33 needs two and leaves 31 channels of padding.
const uint32_t kDepths[] = {1, 2, 3, 4, 8, 16, 17, 31, 32, 33, 64, 65, 96, 100, 128, 130};
// The widths cover each remainder modulo 4, since columns are padded to whole fours: 5 becomes 8
// and 13 becomes 16.
const uint32_t kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13};

// Expected crouton bytes of a flat-to-crouton conversion of src (E-byte
// elements): valid elements, zero columns to the end of the last group of four,
// and the channel padding each path states.
enum class ChannelPad { zero, source, open };

// Columns past w are decided first, so the channel rule does not apply to them. With repeat_first
// they copy the row's first pixel, which needs d to be a multiple of 32; otherwise c would run
// beyond that pixel. src must hold h * w * d elements of T.
template <typename T>
void expect_to_crouton(Crouton& t, const std::vector<uint8_t>& src, uint32_t h, uint32_t w, uint32_t d,
                       ChannelPad pad, bool repeat_first = false) {
  const uint32_t chans = round_up(d, 32);
  const T* s = reinterpret_cast<const T*>(src.data());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < round_up(w, 4); ++x)
      for (uint32_t c = 0; c < chans; ++c) {
        if (x >= w) {
          t.expect<T>(0, y, x, c, repeat_first ? s[y * w * d + c] : T(0));
        } else if (c < d) {
          t.expect<T>(0, y, x, c, s[(y * w + x) * d + c]);
        } else if (pad == ChannelPad::zero) {
          t.expect<T>(0, y, x, c, 0);
        } else if (pad == ChannelPad::source) {
          // Under this rule the padding channels hold the elements that come next in the source.
          // At d = 33, channel 33 of pixel 0 is channel 0 of pixel 1. In a 2 x 3 image the last
          // pixel starts at index 165, so its channel 33 would be index 198, the end of the
          // source, and is left unchecked.
          const size_t i = size_t(y * w + x) * d + c;
          if (i < size_t(h) * w * d) t.expect<T>(0, y, x, c, s[i]);
          else t.dont_care(0, y, x, c);  // bytes past the source
        } else {
          t.dont_care(0, y, x, c);
        }
      }
}

TEST(ConvertToCroutonB, RoundTripOverEveryDispatchPath) {
  uint32_t seed = 1;
  for (uint32_t d : kDepths)
    for (uint32_t w : kWidths)
      for (uint32_t h = 1; h <= 9; ++h, ++seed) {
        const auto src = random_bytes(size_t(h) * w * d, seed);
        Crouton t(1, 1, h, w, d, seed);
        const CroutonBatchDesc desc = t.desc();
        convert_to_crouton_b(&desc, 8, src.data());
        // A single pixel has its own padding rule, which expect_to_crouton does not describe. At
        // depth 33, block 1 is expected to start with src[32] followed by 127 zeros.
        if (h == 1 && w == 1) {
          for (uint32_t k = 0; k < t.chunks(); ++k)
            for (uint32_t c = 0; c < 128; ++c) {
              const uint32_t ch = 32 * k + c;
              // The block's first vector: the chunk's bytes, then zeros.
              const size_t o = t.block_offset(k) + c;
              t.expected()[o] = (c < 32 && ch < d) ? src[ch] : 0;
            }
        } else {
          expect_to_crouton<uint8_t>(t, src, h, w, d, d <= 32 ? ChannelPad::zero : ChannelPad::source);
        }
        EXPECT_CROUTON_OK(t, "to crouton h " << h << " w " << w << " d " << d);
        if (::testing::Test::HasFailure()) return;

        // Back to flat, exactly width x depth bytes per row at an odd pitch.
        const uint32_t pitch = w * d + 3;
        FlatOut out(size_t(pitch) * h, 5, seed);
        // Only the row bytes are set on the expected side, so the three bytes between rows keep
        // their canary values and are checked too.
        for (uint32_t y = 0; y < h; ++y) std::memcpy(out.expected() + y * pitch, src.data() + y * w * d, w * d);
        // desc still refers to the blocks of t, so this reads back what the forward conversion
        // just wrote.
        convert_from_crouton_b_wrapper(out.data(), &desc, 8, int32_t(pitch));
        EXPECT_EQ(out.diff(), -1) << "from crouton h " << h << " w " << w << " d " << d;
        if (::testing::Test::HasFailure()) return;
      }
}

// A flat source whose last byte is the last of a page, the next page not
// readable: a byte read past the source faults.
class GuardedSource {
 public:
  // One page more than the data needs is mapped, and the data is pushed up against it. With
  // 4096-byte pages and n = 5000, three pages are mapped and data_ starts at offset 2 * 4096 -
  // 5000 = 3192, ending at 8192 where the last page begins.
  GuardedSource(const std::vector<uint8_t>& bytes, size_t n) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    pages_ = (n + page_ - 1) / page_ + 1;
    void* p = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    data_ = base_ + (pages_ - 1) * page_ - n;
    std::memcpy(data_, bytes.data(), n);
    // From here on, touching the last page stops the process with a fault instead of failing a
    // comparison.
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
  }
  // The object owns the mapping, so the pointer from data() is valid only while it lives. The
  // length includes the protected page.
  ~GuardedSource() { munmap(base_, pages_ * page_); }
  const uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0, pages_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Depths past 32 that are not whole chunks: the last chunk's padding channels
// take the bytes after the pixel while they lie in the source, and 0 past its
// end (nothing is read there).
TEST(ConvertToCrouton, PaddingChannelsStopAtTheSourceEnd) {
  uint32_t seed = 700;
  for (uint32_t e : {1u, 2u})
    for (uint32_t d : {33u, 65u, 100u, 130u})
      for (uint32_t w : {1u, 3u, 5u, 8u})
        for (uint32_t h : {1u, 2u, 9u}) {
          if (h == 1 && w == 1) continue;  // the 1x1 path reads only the pixel's channels
          ++seed;
          const size_t n = size_t(h) * w * d * e;
          const auto bytes = random_bytes(n, seed);
          const GuardedSource src(bytes, n);
          for (const bool wide : {false, true}) {
            // The wide converter takes 16-bit elements, so there is no 8-bit wide case.
            if (wide && e == 1) continue;
            // The two zeros are the origin row and column, which the align tests below set to
            // other values.
            Crouton t(e, 1, h, w, d, seed, 0, 0, wide);
            const CroutonBatchDesc desc = t.desc();
            if (e == 1) convert_to_crouton_b(&desc, 8, src.data());
            else if (wide) convert_to_h1wide_crouton_h(&desc, reinterpret_cast<const uint16_t*>(src.data()));
            else convert_to_crouton_h(&desc, reinterpret_cast<const uint16_t*>(src.data()));
            const uint32_t chans = round_up(d, 32), cols = round_up(w, 4);
            for (uint32_t y = 0; y < h; ++y)
              for (uint32_t x = 0; x < cols; ++x)
                for (uint32_t c = 0; c < chans; ++c) {
                  // With e = 2, d = 33, h = 2 and w = 1 the source has 132 bytes. Channel 32 of
                  // the second pixel starts at (33 + 32) * 2 = 130 and is real data; channel 33
                  // would start at 132 and must be 0. expect_to_crouton leaves such channels
                  // unchecked, while here the 0 is required.
                  const size_t i = (size_t(y * w + x) * d + c) * e;
                  uint32_t want = 0;
                  // 16-bit values are assembled low byte first. n is even when e is 2, so i + 1
                  // stays inside the vector.
                  if (x < w && i < n) want = e == 1 ? bytes[i] : uint32_t(bytes[i] | bytes[i + 1] << 8);
                  if (e == 1) t.expect<uint8_t>(0, y, x, c, uint8_t(want));
                  else t.expect<uint16_t>(0, y, x, c, uint16_t(want));
                }
            EXPECT_CROUTON_OK(t, "e " << e << " wide " << wide << " h " << h << " w " << w << " d " << d);
            if (::testing::Test::HasFailure()) return;
          }
        }
}

TEST(ConvertToCroutonB, EdgeCanaries) {
  // Width 5: columns 5-7 zero; depth 8: channels 8-31 zero; rows past the height untouched.
  const auto src = random_bytes(3 * 5 * 8, 99);
  Crouton t(1, 1, 3, 5, 8, 99);
  const CroutonBatchDesc desc = t.desc();
  convert_to_crouton_b(&desc, 8, src.data());
  // These zeros are read straight from the crouton, so they do not rely on expect_to_crouton being
  // right.
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 5; x < 8; ++x)
      for (uint32_t c = 0; c < 32; ++c) EXPECT_EQ(t.get(0, y, x, c), 0);
    for (uint32_t x = 0; x < 5; ++x)
      for (uint32_t c = 8; c < 32; ++c) EXPECT_EQ(t.get(0, y, x, c), 0);
  }
  // No expected value was set in this test, so the expected side still shows the block as it was
  // before the call. One channel per pixel is sampled.
  for (uint32_t y = 3; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(t.get(0, y, x, 0), t.get_expected(0, y, x, 0));
}

TEST(ConvertFromCroutonB, AlignedBodyMatchesGeneral) {
  for (uint32_t w : {4u, 8u, 12u})
    for (uint32_t d : {128u, 256u}) {
      const uint32_t h = 9;
      const auto src = random_bytes(size_t(h) * w * d, w + d);
      Crouton t(1, 1, h, w, d, w * d);
      const CroutonBatchDesc desc = t.desc();
      convert_to_crouton_b(&desc, 8, src.data());
      // d is a multiple of 128, so row length and pitch are too: w 4 and d 128 give rows of 512
      // bytes at a pitch of 640. The 128 bytes in between must stay untouched.
      const uint32_t pitch = w * d + 128;
      FlatOut out(size_t(pitch) * h, 0, 3);
      for (uint32_t y = 0; y < h; ++y) std::memcpy(out.expected() + y * pitch, src.data() + y * w * d, w * d);
      convert_from_crouton_b_align(out.data(), &desc, 8, int32_t(pitch));
      EXPECT_EQ(out.diff(), -1) << "w " << w << " d " << d;
    }
}

// The dispatching converters back to flat over every depth path, widths,
// aligned and unaligned destinations and pitches: exactly width x depth
// elements per row, canaries between rows and around.
TEST(ConvertFromCrouton, DispatchersOverDepthsWidthsAndAlignments) {
  uint32_t seed = 3000;
  // Takes each depth from 1 to 70, then steps of 13 that end on 200.
  for (uint32_t d = 1; d <= 200; d += (d < 70 ? 1 : 13))
    for (uint32_t w : {1u, 3u, 4u, 8u, 9u})
      for (uint32_t offset : {0u, 5u}) {
        const uint32_t h = 9;
        ++seed;
        const auto src8 = random_bytes(size_t(h) * w * d, seed);
        Crouton t8(1, 1, h, w, d, seed);
        const CroutonBatchDesc d8 = t8.desc();
        convert_to_crouton_b(&d8, 8, src8.data());
        // Offset 0 goes with a pitch of whole 128-byte vectors, offset 5 with a gap of three
        // bytes: a row of 27 bytes gets a pitch of 128 in the first case and 30 in the second.
        const uint32_t pitch8 = offset == 0 ? round_up(w * d, 128) : w * d + 3;
        FlatOut out8(size_t(pitch8) * h, offset, seed);
        for (uint32_t y = 0; y < h; ++y) std::memcpy(out8.expected() + y * pitch8, src8.data() + y * w * d, w * d);
        convert_from_crouton_b(out8.data(), &d8, 8, int32_t(pitch8));
        EXPECT_EQ(out8.diff(), -1) << "b d " << d << " w " << w << " offset " << offset;

        const auto src16 = random_bytes(size_t(h) * w * d * 2, seed + 1);
        Crouton t16(2, 1, h, w, d, seed + 1);
        const CroutonBatchDesc d16 = t16.desc();
        convert_to_crouton_h(&d16, reinterpret_cast<const uint16_t*>(src16.data()));
        // This pitch counts 16-bit elements, so 64 of them make the same 128 bytes. The offset is
        // doubled below because FlatOut works in bytes, which also keeps the pointer on an element
        // boundary.
        const uint32_t pitch16 = offset == 0 ? round_up(w * d, 64) : w * d + 1;
        FlatOut out16(size_t(pitch16) * h * 2, offset * 2, seed);
        for (uint32_t y = 0; y < h; ++y)
          std::memcpy(out16.expected() + 2 * y * pitch16, src16.data() + 2 * y * w * d, 2 * w * d);
        convert_from_crouton_h(reinterpret_cast<uint16_t*>(out16.data()), &d16, int32_t(pitch16));
        EXPECT_EQ(out16.diff(), -1) << "h d " << d << " w " << w << " offset " << offset;
        if (::testing::Test::HasFailure()) return;
      }
  // Depth 100, width 3, unaligned: exactly 300 bytes a row.
  const auto src = random_bytes(size_t(2) * 300, 17);
  Crouton t(1, 1, 2, 3, 100, 17);
  const CroutonBatchDesc desc = t.desc();
  convert_to_crouton_b(&desc, 8, src.data());
  FlatOut out(600, 1, 17);
  std::memcpy(out.expected(), src.data(), 600);
  // The pitch equals the row length, so there is no gap between the rows, and an overrun of the
  // last one lands in the canary behind the buffer.
  convert_from_crouton_b(out.data(), &desc, 8, 300);
  EXPECT_EQ(out.diff(), -1);
}

// One batch of an H1 wide crouton into rows `pitch` apart: depth 48 (a chunk
// of 32 and one of 16) and the aligned depth 128 with width 32.
TEST(H1WideCrouton, CopyIntoPitchedRows) {
  // pitch and offset count 16-bit elements and are doubled where bytes are needed. The 2 x 64 x 64
  // case has rows that touch; the others leave 64 or 7 elements between or after rows.
  struct Case {
    uint32_t h, w, d, pitch, offset;
  } const cases[] = {{3, 5, 48, 5 * 48 + 64, 2}, {2, 32, 128, 32 * 128 + 64, 0}, {2, 64, 64, 64 * 64, 0},
                     {1, 33, 130, 33 * 130 + 7, 6}};
  for (auto const& c : cases) {
    const auto src = random_bytes(size_t(c.h) * c.w * c.d * 2, c.d + c.w);
    Crouton t(2, 1, c.h, c.w, c.d, c.d, 0, 0, true);
    const CroutonBatchDesc desc = t.desc();
    convert_to_h1wide_crouton_h(&desc, reinterpret_cast<const uint16_t*>(src.data()));
    FlatOut out(size_t(c.pitch) * c.h * 2, c.offset * 2, c.w);
    for (uint32_t y = 0; y < c.h; ++y)
      std::memcpy(out.expected() + 2 * y * c.pitch, src.data() + 2 * y * c.w * c.d, 2 * c.w * c.d);
    copy_from_h1wide_crouton_h(reinterpret_cast<uint16_t*>(out.data()), &desc, int32_t(c.pitch));
    EXPECT_EQ(out.diff(), -1) << "w " << c.w << " d " << c.d;
  }
}

// 16-bit flat to crouton: the wrapper's paths and the general body.
TEST(ConvertToCroutonH, WrapperAndGeneralBodyAgainstReference) {
  uint32_t seed = 500;
  for (uint32_t d : kDepths)
    for (uint32_t w : kWidths)
      for (uint32_t h : {1u, 2u, 7u, 9u}) {
        ++seed;
        const auto src = random_bytes(size_t(h) * w * d * 2, seed);
        // Each path gets its own crouton, because the two pad differently for the same input.
        Crouton t(2, 1, h, w, d, seed), g(2, 1, h, w, d, seed + 1);
        const CroutonBatchDesc desc = t.desc(), gdesc = g.desc();
        convert_to_crouton_h_wrapper(&desc, reinterpret_cast<const uint16_t*>(src.data()));
        convert_to_crouton_h(&gdesc, reinterpret_cast<const uint16_t*>(src.data()));
        // At depths 64 and 128 the wrapper fills the columns past w with the row's first pixel,
        // while the general body writes 0 there. Depth 96 is not a multiple of 64, so both write
        // 0.
        const bool m64 = d > 32 && d % 64 == 0;
        expect_to_crouton<uint16_t>(t, src, h, w, d, d <= 32 ? ChannelPad::zero : ChannelPad::source, m64);
        // The general body lets padding channels follow the source even at depths up to 32, where
        // the wrapper clears them. At depth 3 and width 2, channel 3 of pixel 0 is channel 0 of
        // pixel 1.
        expect_to_crouton<uint16_t>(g, src, h, w, d, ChannelPad::source);
        EXPECT_CROUTON_OK(t, "wrapper h " << h << " w " << w << " d " << d);
        EXPECT_CROUTON_OK(g, "general h " << h << " w " << w << " d " << d);
        if (::testing::Test::HasFailure()) return;
      }
}

TEST(ConvertToCroutonH, ShortDepthTableEntriesDirect) {
  using Fn = void (*)(const CroutonBatchDesc*, const uint16_t*);
  // Entry d - 1 serves depth d. The 1x1 stride 1 im2col kernels fit in this table because a 1x1
  // patch is just the channels of one pixel.
  const Fn table[4] = {convert_to_crouton_h_dEQ1, im2col_h_1x1x2_stride1, im2col_h_1x1x3_stride1,
                       im2col_h_1x1x4_stride1};
  for (uint32_t d = 1; d <= 4; ++d) {
    // Width 7 leaves one column to pad, and five rows end partway through a block of eight.
    const auto src = random_bytes(size_t(5) * 7 * d * 2, d);
    Crouton t(2, 1, 5, 7, d, d);
    const CroutonBatchDesc desc = t.desc();
    table[d - 1](&desc, reinterpret_cast<const uint16_t*>(src.data()));
    expect_to_crouton<uint16_t>(t, src, 5, 7, d, ChannelPad::zero);
    EXPECT_CROUTON_OK(t, "depth " << d);
  }
  const auto src = random_bytes(size_t(3) * 6 * 12 * 2, 77);
  Crouton t(2, 1, 3, 6, 12, 77);
  const CroutonBatchDesc desc = t.desc();
  convert_to_crouton_h_dEQ4to16(&desc, reinterpret_cast<const uint16_t*>(src.data()), nullptr);
  expect_to_crouton<uint16_t>(t, src, 3, 6, 12, ChannelPad::zero);
  EXPECT_CROUTON_OK(t, "dEQ4to16");
}

TEST(H1WideCrouton, RoundTrip) {
  uint32_t seed = 900;
  for (uint32_t d : kDepths)
    for (uint32_t w : {1u, 5u, 13u, 32u, 33u, 70u})
      for (uint32_t h : {1u, 3u}) {
        ++seed;
        const auto src = random_bytes(size_t(h) * w * d * 2, seed);
        Crouton t(2, 1, h, w, d, seed, 0, 0, true);
        const CroutonBatchDesc desc = t.desc();
        convert_to_h1wide_crouton_h(&desc, reinterpret_cast<const uint16_t*>(src.data()));
        // The rule for padding channels is that of the ordinary 16-bit wrapper, but padding
        // columns are 0 at depths 64 and 128 as well.
        expect_to_crouton<uint16_t>(t, src, h, w, d, d <= 32 ? ChannelPad::zero : ChannelPad::source);
        EXPECT_CROUTON_OK(t, "h1wide h " << h << " w " << w << " d " << d);
        const uint32_t pitch = w * d + 1;
        // The offset of 2 is in bytes, one element. The pitch is one element longer than the row,
        // so a single extra element written in a row shows up.
        FlatOut out(size_t(pitch) * h * 2, 2, seed);
        for (uint32_t y = 0; y < h; ++y)
          std::memcpy(out.expected() + 2 * y * pitch, src.data() + 2 * y * w * d, 2 * w * d);
        convert_from_h1wide_crouton_h(reinterpret_cast<uint16_t*>(out.data()), &desc, int32_t(pitch));
        EXPECT_EQ(out.diff(), -1) << "h1wide back h " << h << " w " << w << " d " << d;
        if (::testing::Test::HasFailure()) return;
      }
}

TEST(ConvertFromCroutonW, AgainstReference) {
  for (uint32_t d : {1u, 31u, 32u, 33u, 70u})
    for (uint32_t w : {1u, 2u, 3u, 5u}) {
      const uint32_t h = 9;
      // No converter fills this crouton: its initial contents are the input, and get reads them to
      // build the flat reference.
      Crouton t(4, 1, h, w, d, d * 10 + w);
      const CroutonBatchDesc desc = t.desc();
      const uint32_t pitch = w * d + 2;
      FlatOut out(size_t(pitch) * h * 4, 4, 1);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < d; ++c) {
            const uint32_t v = t.get<uint32_t>(0, y, x, c);
            // Positions count elements and are scaled by 4 to bytes. With w 5 and d 33 the pitch
            // is 167, and channel 3 of pixel (1, 2) goes to 4 * (167 + 2 * 33 + 3) = 944.
            std::memcpy(out.expected() + 4 * (y * pitch + x * d + c), &v, 4);
          }
      convert_from_crouton_w(reinterpret_cast<uint32_t*>(out.data()), &desc, int32_t(pitch));
      EXPECT_EQ(out.diff(), -1) << "w " << w << " d " << d;
    }
}

TEST(FlattenCroutonB1x1, ConcatenatesTheFirstBytesOfEachBlock) {
  for (uint32_t d : {1u, 32u, 33u, 100u, 128u}) {
    const uint32_t batches = 3;
    Crouton t(1, batches, 1, 1, d, d);
    // Batches follow one another without a gap: at depth 33, channel 32 of batch 2 is byte 2 * 33
    // + 32 = 98, the last of 99.
    FlatOut out(size_t(d) * batches, 7, d);
    for (uint32_t b = 0; b < batches; ++b)
      for (uint32_t c = 0; c < d; ++c) out.expected()[b * d + c] = t.get(b, 0, 0, c);
    // This kernel takes the block table itself and no descriptor, so depth and batch count have to
    // be passed alongside.
    flatten_crouton_b_1x1(out.data(), t.table(), int32_t(d), int32_t(batches));
    EXPECT_EQ(out.diff(), -1) << "depth " << d;
  }
}

TEST(ConvertCastFromCroutonH17to32, EveryFiniteHalfAndInfinities) {
  // 65536 halves as a 64 x 32 x 32 crouton; NaNs are left out of the comparison.
  const uint32_t w = 64, h = 32, d = 32;
  Crouton t(2, 1, h, w, d, 5);
  // Each bit pattern is placed where flat index i will come out, so out[i] is the conversion of
  // half i. Half 0x3C00, the value 1.0, is i = 15360: row 7, column 32, channel 0.
  for (uint32_t i = 0; i < 65536; ++i) t.set<uint16_t>(0, i / (w * d), (i / d) % w, i % d, uint16_t(i));
  const CroutonBatchDesc desc = t.desc();
  std::vector<float> out(size_t(w) * h * d + 64, -7.0f);
  convert_cast_from_crouton_h_17to32(out.data(), &desc, int32_t(w * d));
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint16_t bits = uint16_t(i);
    // An exponent of all ones with a nonzero fraction is a NaN; infinities have a zero fraction
    // and stay in the comparison.
    if ((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF)) continue;
    _Float16 hv;
    std::memcpy(&hv, &bits, 2);
    const float want = float(hv);
    uint32_t a, b;
    // Comparing bits and not floats tells -0 from +0.
    std::memcpy(&a, &out[i], 4);
    std::memcpy(&b, &want, 4);
    ASSERT_EQ(a, b) << "half 0x" << std::hex << i;
  }
  EXPECT_EQ(out[65536], -7.0f);
  // Depth 17 writes exactly 17 floats per pixel.
  Crouton s(2, 1, 2, 4, 17, 6);
  const CroutonBatchDesc sd = s.desc();
  std::vector<float> o2(2 * 4 * 17 + 8, -3.0f);
  convert_cast_from_crouton_h_17to32(o2.data(), &sd, 4 * 17);
  EXPECT_EQ(o2[2 * 4 * 17], -3.0f);
}

TEST(AlignCroutonB, EveryOriginCode) {
  for (uint32_t code = 0; code < 64; ++code) {
    // The code packs the source's origin as 8 * r0 + c0: 43 means row 5, column 3.
    const uint32_t r0 = code >> 3, c0 = code & 7, h = 9, w = 11, d = 40;
    Crouton s(1, 1, h, w, d, code + 1, r0, c0), t(1, 1, h, w, d, code + 100);
    const CroutonBatchDesc sd = s.desc(), td = t.desc();
    // The source starts at (r0, c0) and the target at (0, 0), so equal coordinates lie at
    // different places in their blocks. Depth 40 occupies 64 channels, and the 24 padding channels
    // have to move with the rest.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < 64; ++c) t.expect(0, y, x, c, s.get(0, y, x, c));
    align_crouton_b(&td, &sd, code);
    EXPECT_CROUTON_OK(t, "code " << code);
  }
}

TEST(AlignCroutonH, EveryColumnAndRowOffset) {
  for (uint32_t c0 = 0; c0 < 4; ++c0)
    for (uint32_t r0 = 0; r0 < 8; ++r0) {
      const uint32_t h = 10, w = 6, d = 35;
      Crouton s(2, 1, h, w, d, c0 * 8 + r0 + 1, r0, c0), t(2, 1, h, w, d, 300 + c0 * 8 + r0);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < 64; ++c) t.expect<uint16_t>(0, y, x, c, s.get<uint16_t>(0, y, x, c));
      // Here the origin is passed as two arguments, column first, where the 8-bit kernel takes one
      // packed code.
      align_crouton_h(&td, &sd, c0, r0);
      EXPECT_CROUTON_OK(t, "c0 " << c0 << " r0 " << r0);
    }
}

// Byte 256 r + 128 half + 4k + c of the 8-bit batched block holds column 4 half + c.
TEST(ConvertU16Batched, SplitLayoutAndJoinRoundTrip) {
  for (uint32_t w : {3u, 4u, 8u, 13u})
    for (uint32_t h : {3u, 8u, 11u}) {
      const uint32_t d = 40;
      Crouton wide(2, 1, h, w, d, w * h), bytes(1, 2, h, w, d, w * h + 1), back(2, 1, h, w, d, w * h + 2);
      const CroutonBatchDesc wd = wide.desc(), bd = bytes.desc(), kd = back.desc();
      // The split puts low bytes in batch 0 and high bytes in batch 1 of one crouton. dist is the
      // number of table entries per batch, and both directions need the same value.
      const int32_t dist = int32_t(bytes.batch_entries());
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < round_up(w, 4); ++x)
          for (uint32_t c = 0; c < 64; ++c) {
            const uint16_t v = wide.get<uint16_t>(0, y, x, c);
            // The column-interleaved position of (x, c) inside the 8-bit block at column block x / 8.
            const size_t base_lo = bytes.off(0, y, (x / 8) * 8, (c / 32) * 32);
            const size_t base_hi = bytes.off(1, y, (x / 8) * 8, (c / 32) * 32);
            // For x = 6 and c = 33 this is 128 * 1 + 4 * 1 + 2 = 134, in the block that holds
            // channels 32 to 63.
            const size_t in_block = 128 * ((x % 8) / 4) + 4 * (c % 32) + x % 4;
            bytes.expected()[base_lo + in_block] = uint8_t(v);
            bytes.expected()[base_hi + in_block] = uint8_t(v >> 8);
            back.expect<uint16_t>(0, y, x, c, v);
          }
      convert_u16_to_batched(&bd, &wd, dist);
      EXPECT_CROUTON_OK(bytes, "split w " << w << " h " << h);
      // The join reads the split's own output, so an error in the split can also appear as a
      // failure here.
      convert_u16_from_batched(&kd, &bd, dist);
      EXPECT_CROUTON_OK(back, "join w " << w << " h " << h);
    }
}

TEST(CroutonCmToSm2x2, OriginCodesAgainstReference) {
  std::vector<uint32_t> codes;
  for (uint32_t c0 : {0u, 4u, 5u, 6u, 7u})
    for (uint32_t r0 = 0; r0 < 8; ++r0) codes.push_back(c0 + 8 * r0);
  codes.push_back(54);
  for (uint32_t code : codes)
    for (uint32_t h : {5u, 8u, 12u}) {
      const uint32_t r0 = code >> 3, c0 = code & 7, w = 11, d = 40;
      // The output consists of whole 2 x 2 patches, so the target height is even: h 5 gives 6
      // rows, with row 5 expected to be 0. Width 11 is likewise filled up to 16, with zeros in
      // columns 11 to 15.
      Crouton s(1, 1, h, w, d, code * 3 + h, r0, c0), t(1, 1, round_up(h, 2), w, d, code * 5 + h);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      for (uint32_t r = 0; r < round_up(h, 2); ++r)
        for (uint32_t c = 0; c < round_up(w, 8); ++c)
          for (uint32_t k = 0; k < 64; ++k) {
            const uint8_t v = (r < h && c < w) ? s.get(0, r, c, k) : 0;
            // Spatial-major 2 x 2: 512 (r div 2) + 128 (c div 2) + 4k + 2 (r mod 2) + c mod 2.
            const size_t blk = t.off(0, r / 8 * 8, c / 8 * 8, k / 32 * 32);
            // For r = 3, c = 5 and k = 33 the offset is 512 * 1 + 128 * 2 + 4 * 1 + 2 * 1 + 1 =
            // 775, in the block that holds channels 32 to 63.
            t.expected()[blk + 512 * ((r % 8) / 2) + 128 * ((c % 8) / 2) + 4 * (k % 32) + 2 * (r % 2) + c % 2] = v;
          }
      crouton_cm_to_sm2x2(&td, &sd, code);
      EXPECT_CROUTON_OK(t, "code " << code << " h " << h);
    }
}

TEST(CroutonCmToSm2x2, OriginZeroPlacesTheCornerPatches) {
  Crouton s(1, 1, 8, 8, 32, 1), t(1, 1, 8, 8, 32, 2);
  const CroutonBatchDesc sd = s.desc(), td = t.desc();
  crouton_cm_to_sm2x2(&td, &sd, 0);
  // The offsets below are written out by hand, as a check apart from the formula in the test
  // above. Pixel (7, 7), channel 0 lies at 512 * 3 + 128 * 3 + 2 + 1 = 1923, which is 15 * 128 +
  // 3.
  const uint8_t* blk = t.data() + t.off(0, 0, 0, 0);
  EXPECT_EQ(blk[0], s.get(0, 0, 0, 0));
  EXPECT_EQ(blk[1], s.get(0, 0, 1, 0));
  EXPECT_EQ(blk[2], s.get(0, 1, 0, 0));
  EXPECT_EQ(blk[3], s.get(0, 1, 1, 0));
  EXPECT_EQ(blk[15 * 128 + 3], s.get(0, 7, 7, 0));
}

TEST(PlaneTransposes, AgainstReference) {
  using Fn = void (*)(const CroutonBatchDesc*, const CroutonBatchDesc*, uint32_t);
  // The three sizes all differ, so mixing up two dimensions changes the result's shape.
  const uint32_t h = 5, w = 11, d = 9;
  for (uint32_t e : {1u, 2u})
    for (bool hxw : {true, false}) {
      Crouton s(e, 1, h, w, d, e * 11);
      // hxw: destination (w, h, d); wxd: destination (h, d, w).
      Crouton t(e, 1, hxw ? w : h, hxw ? h : d, hxw ? d : w, e * 13 + hxw);
      const CroutonBatchDesc sd = s.desc(), td = t.desc();
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < d; ++c) {
            // hxw exchanges rows and columns, wxd exchanges columns and channels: element (1, 2,
            // 3) goes to (2, 1, 3) or to (1, 3, 2).
            const uint32_t ty = hxw ? x : y, tx = hxw ? y : c, tc = hxw ? c : x;
            if (e == 1) t.expect(0, ty, tx, tc, s.get(0, y, x, c));
            else t.expect<uint16_t>(0, ty, tx, tc, s.get<uint16_t>(0, y, x, c));
          }
      const Fn fn = e == 1 ? (hxw ? transpose_b_hxw : transpose_b_wxd) : (hxw ? transpose_h_hxw : transpose_h_wxd);
      fn(&td, &sd, hxw ? 0 : 1);
      EXPECT_CROUTON_OK(t, (hxw ? "hxw" : "wxd") << " e " << e);
    }
}

}  // namespace
}  // namespace layout_convert_test
