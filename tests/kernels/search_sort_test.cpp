/*
 * Checks the arg-search, mask, byte-store and bitonic-sort kernels against plain scalar answers.
 * The arg-search tests fill flat arrays or crouton tensors with few distinct values, so that ties
 * are common, and compare each index with first_best, where the lowest index wins a tie. Many
 * outputs carry a sentinel element past their end or sit in a CanaryBuffer, so a store outside the
 * result shows up as well. The sort tests use std::sort as the model. The running-list sorts
 * depend on call order: a first call starts the lists and later calls merge new keys into them.
 * Data come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "search_sort.h"
#include "tests/kernels/canary.h"
#include "tests/kernels/crouton_tensor_fixture.h"

namespace search_sort_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::CroutonTensor;
using kernels_test::FlatTensor;

// First index of the best value: the smallest for direction 0, else the largest.
template <typename Get>
int32_t first_best(int32_t n, int32_t direction, Get get) {
  // The strict comparison keeps the earlier index on a tie, and that is the rule the kernels are
  // held to. n must be at least 1: an empty range would still report index 0. Any nonzero
  // direction searches for the largest value.
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    const uint32_t v = get(i), b = get(best);
    if (direction == 0 ? v < b : v > b) best = i;
  }
  return best;
}

// Values full of ties: a handful of levels including both extremes.
template <typename T>
std::vector<T> tie_data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t top = sizeof(T) == 1 ? 255 : 65535;
  // Six levels for what may be hundreds of elements make repeated best values very likely. The
  // extremes matter because 0 and the top value are also the natural starting values of a running
  // minimum or maximum.
  const uint32_t levels[] = {0, 1, 2, top / 2, top - 1, top};
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(levels[rng() % 6]);
  return v;
}

// Copies 128 bytes, so p needs no alignment but must have that many readable. The copy also lets a
// test sort its source array after the call.
SarnVector vector_of(const uint8_t* p) {
  SarnVector v;
  std::memcpy(v.bytes, p, 128);
  return v;
}

TEST(ArgSearch, EdgeCases) {
  // One table of the documented edge cases; each row a check on its own.
  struct Row {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer; a
    // row must build all its data itself.
    bool (*check)();
  };
  const Row rows[] = {
      {"equal row gives the first searched index",
       [] {
         // The window covers elements 5 to 144 of each 150-byte row. The expected 5 shows that
         // indices count from the start of the row, not from the start of the window.
         std::vector<uint8_t> in(300, 77);
         int32_t out[2];
         sarn_find_max_and_index_in_depth_b(out, in.data(), 2, 150, 5, 140, 1, 0);
         return out[0] == 5 && out[1] == 5;
       }},
      {"5 elements from 3 stay inside 3..7",
       [] {
         // The 255s around the window would win the search for the largest value if a whole vector
         // were read without masking. Inside, the values rise from 10 to 14, so the largest is at
         // 7 and the smallest at 3.
         std::vector<uint8_t> in(256, 255);
         for (int i = 3; i < 8; ++i) in[i] = uint8_t(10 + i);
         int32_t out[1];
         sarn_find_max_and_index_in_depth_b(out, in.data(), 1, 256, 3, 5, 1, 0);
         int32_t lo[1];
         sarn_find_max_and_index_in_depth_b(lo, in.data(), 1, 256, 3, 5, 0, 0);
         return out[0] == 7 && lo[0] == 3;
       }},
      {"depth 33, 255 at 0 and 32 gives 0",
       [] {
         // Depth 33 puts the second 255 alone past the first 32 channels. An equal value found
         // there must not replace the earlier index.
         CroutonTensor t(1, 1, 1, 1, 33, 3);
         for (uint32_t d = 0; d < 33; ++d) t.set(0, 0, 0, d, 9);
         t.set(0, 0, 0, 0, 255);
         t.set(0, 0, 0, 32, 255);
         const CroutonBatchDesc desc = t.desc(0);
         int32_t out[1] = {-1};
         sarn_argminmax_depth_crouton_b(out, &desc, 8, 1);
         return out[0] == 0;
       }},
      {"packed 200 at 9",
       [] {
         std::vector<uint8_t> in(64, 3);
         in[9] = 200;
         int32_t out[1];
         sarn_find_max_and_index_in_depth_b(out, in.data(), 1, 64, 0, 64, 1, 1);
         // In packed form the value takes the top byte and the index the low 24 bits. The cast to
         // unsigned matters, since 200 in the top byte makes the 32-bit result negative.
         return uint32_t(out[0]) >> 24 == 200 && (out[0] & 0xFFFFFF) == 9;
       }},
      {"mask of bytes equal to the threshold is zero",
       [] {
         // The mask is filled with 0xEE beforehand, so the zeros can only come from the kernel.
         // The comparison is strictly greater, and equal bytes leave their bits clear.
         alignas(128) uint8_t in[128];
         std::memset(in, 90, sizeof in);
         alignas(16) uint8_t copy[128], mask[16];
         std::memset(mask, 0xEE, sizeof mask);
         sarn_make_masks_pipelined_b(in, copy, mask, 128, 16, 1, 90);
         return std::all_of(mask, mask + 16, [](uint8_t b) { return b == 0; }) && std::memcmp(copy, in, 128) == 0;
       }},
      {"256 equal bytes sorted stay",
       [] {
         uint8_t a[128], b[128];
         std::memset(a, 42, 128);
         std::memset(b, 42, 128);
         sarn_nonzero_bitonic_step_b(a, b);
         return std::all_of(a, a + 128, [](uint8_t x) { return x == 42; }) &&
                std::all_of(b, b + 128, [](uint8_t x) { return x == 42; });
       }},
      {"fillmax first call keeps each list's own keys sorted",
       [] {
         uint32_t k0[32], k1[32], n0[32], n1[32];
         // Multiplying by 11 modulo 32 visits each residue once, so n1 is a shuffled run of
         // distinct keys, while n0 is in falling order. Neither list arrives sorted the way the
         // result must be.
         for (uint32_t i = 0; i < 32; ++i) n0[i] = 1000 - 7 * i, n1[i] = 5 + 3 * ((i * 11) % 32);
         // k0 and k1 are uninitialised here. The 0 marks a first call, so their contents must not
         // enter the result.
         sarn_bitonic_sort_u32_fillmax(k0, k1, 0, vector_of(reinterpret_cast<uint8_t*>(n0)),
                                       vector_of(reinterpret_cast<uint8_t*>(n1)));
         std::sort(n0, n0 + 32);
         std::sort(n1, n1 + 32);
         return std::equal(k0, k0 + 32, n0) && std::equal(k1, k1 + 32, n1);
       }},
      {"larger keys leave fillmax unchanged and replace fillzero",
       [] {
         uint32_t k0[32], k1[32], z0[32], z1[32], a[32], big[32];
         // The keys in a run from 100 to 131 and those in big from 5000 to 5403, so the second
         // call either changes nothing or replaces all 32 entries, depending on which end the form
         // keeps.
         for (uint32_t i = 0; i < 32; ++i) a[i] = 100 + i, big[i] = 5000 + 13 * ((i * 7) % 32);
         const SarnVector va = vector_of(reinterpret_cast<uint8_t*>(a)), vb = vector_of(reinterpret_cast<uint8_t*>(big));
         sarn_bitonic_sort_u32_fillmax(k0, k1, 0, va, va);
         sarn_bitonic_sort_u32_fillzero(z0, z1, 0, va, va);
         sarn_bitonic_sort_u32_fillmax(k0, k1, 1, vb, vb);
         sarn_bitonic_sort_u32_fillzero(z0, z1, 1, vb, vb);
         // The form that keeps the largest keys holds them in falling order, the other one in
         // rising order.
         std::sort(big, big + 32, std::greater<uint32_t>());
         return std::equal(k0, k0 + 32, a) && std::equal(z0, z0 + 32, big);
       }},
  };
  // EXPECT lets the remaining rows run after one fails, and the row's text names the failing case.
  for (const Row& r : rows) EXPECT_TRUE(r.check()) << r.what;
}

TEST(ArgSearch, FindInDepthAgainstFirstIndex) {
  for (int32_t count = 1; count <= 300; ++count) {
    // The window starts at 0 to 6 and is followed by three elements outside it, so starts are
    // often unaligned and values beyond either end are there to be picked up by mistake.
    const int32_t first = count % 7, stride = first + count + 3, rows = 1 + count % 6;
    const auto b = tie_data<uint8_t>(size_t(stride) * rows, count);
    const auto h = tie_data<uint16_t>(size_t(stride) * rows, count + 1000);
    // The -3 checks that any nonzero direction, not just 1, searches for the largest value.
    for (int32_t dir : {0, 1, -3}) {
      for (int32_t packed : {0, 1}) {
        std::vector<int32_t> ob(rows), oh(rows);
        sarn_find_max_and_index_in_depth_b(ob.data(), b.data(), rows, stride, first, count, dir, packed);
        sarn_find_max_and_index_in_depth_h(oh.data(), h.data(), rows, stride, first, count, dir, packed);
        for (int32_t r = 0; r < rows; ++r) {
          const uint8_t* rb = b.data() + r * stride + first;
          const uint16_t* rh = h.data() + r * stride + first;
          const int32_t ib = first_best(count, dir, [&](int i) { return rb[i]; });
          const int32_t ih = first_best(count, dir, [&](int i) { return rh[i]; });
          // first_best sees only the window, so first is added to get the index in the row. The
          // packed index has 24 bits next to a byte and 16 next to a halfword; it stays below 306
          // here, so the fields never overlap.
          const uint32_t eb = packed ? uint32_t(rb[ib]) << 24 | uint32_t(first + ib) : uint32_t(first + ib);
          const uint32_t eh = packed ? uint32_t(rh[ih]) << 16 | uint32_t(first + ih) : uint32_t(first + ih);
          ASSERT_EQ(uint32_t(ob[r]), eb) << "b count " << count << " dir " << dir << " packed " << packed;
          ASSERT_EQ(uint32_t(oh[r]), eh) << "h count " << count << " dir " << dir << " packed " << packed;
        }
      }
    }
  }
}

TEST(ArgSearch, CroutonDepthAgainstFirstIndex) {
  std::vector<uint32_t> depths;
  // Every depth up to 33 covers all partial chunks of 32 channels and the first step into a second
  // one; 64 and 65 do the same one chunk later.
  for (uint32_t d = 1; d <= 33; ++d) depths.push_back(d);
  depths.push_back(64);
  depths.push_back(65);
  for (uint32_t depth : depths) {
    for (uint32_t elem : {1u, 2u}) {
      // Neither 11 nor 10 is a multiple of 8, so the last blocks in height and width are only
      // partly filled.
      const uint32_t h = 11, w = 10;
      CroutonTensor t(elem, 2, h, w, depth, depth * 3 + elem);
      std::mt19937 rng(depth);
      const uint32_t top = elem == 1 ? 255 : 65535;
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t c = 0; c < w; ++c)
            for (uint32_t d = 0; d < depth; ++d) t.set(b, r, c, d, rng() % 3 == 0 ? top : rng() % 2 ? 0 : 7);
      for (int32_t dir : {0, 1}) {
        for (uint32_t b = 0; b < 2; ++b) {
          std::vector<int32_t> out(h * w + 1, -5);
          const CroutonBatchDesc desc = t.desc(b);
          if (elem == 1)
            sarn_argminmax_depth_crouton_b(out.data(), &desc, 8, dir);
          else
            sarn_argminmax_depth_crouton_h(out.data(), &desc, dir);
          std::vector<int32_t> le32(h * w + 1, -5);
          // The short form takes bytes and depths up to 32 only. It runs on the same data, so both
          // entries must give the same first index.
          if (elem == 1 && depth <= 32) sarn_argminmax_depth_dLE32_crouton_b(le32.data(), &desc, 8, dir);
          for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) {
              const int32_t e = first_best(int32_t(depth), dir, [&](int d) { return t.get(b, r, c, d); });
              ASSERT_EQ(out[r * w + c], e) << "elem " << elem << " depth " << depth << " at " << r << "," << c;
              if (elem == 1 && depth <= 32) {
                ASSERT_EQ(le32[r * w + c], e);
              }
            }
          EXPECT_EQ(out[h * w], -5) << "wrote past the last row";
        }
      }
    }
  }
}

TEST(ArgSearch, FlatDepthHalfwordsFlushPartialGroups) {
  // The counts lie on both sides of 32 and 64, so results that are gathered in groups must also be
  // written when the last group is incomplete. The sentinel after the last pixel catches a flush
  // that writes the whole group.
  for (int32_t pixels : {1, 31, 32, 33, 64, 70}) {
    for (int32_t depth : {1, 2, 33, 65}) {
      const auto in = tie_data<uint16_t>(size_t(pixels) * depth, pixels * 100 + depth);
      for (int32_t dir : {0, 1}) {
        std::vector<int32_t> out(pixels + 1, -9);
        sarn_argminmax_depth_flat_h(out.data(), in.data(), dir, 1, 1, pixels, depth);
        for (int32_t p = 0; p < pixels; ++p)
          ASSERT_EQ(out[p], first_best(depth, dir, [&](int i) { return in[size_t(p) * depth + i]; }))
              << "pixels " << pixels << " depth " << depth;
        EXPECT_EQ(out[pixels], -9);
      }
    }
  }
}

TEST(ArgSearch, ShortDepthBytesGoToLaneZero) {
  for (int32_t depth = 1; depth <= 32; ++depth) {
    CroutonTensor in(1, 1, 16, 8, 32, depth), out(1, 1, 16, 8, 32, depth + 50);
    for (uint32_t r = 0; r < 16; ++r)
      for (uint32_t c = 0; c < 8; ++c)
        for (uint32_t d = 0; d < 32; ++d) in.set(0, r, c, d, (r * 7 + c * 3 + d * 5) % 4 == 0 ? 250 : d % 3);
    // The output tensor starts with its own data, and this copy records it block by block. Rows
    // the kernel must leave alone are compared against it later.
    std::vector<uint8_t> before(out.nblocks() * 2048);
    for (uint32_t i = 0; i < out.nblocks(); ++i) std::memcpy(before.data() + 2048 * i, out.block(i), 2048);
    // Only the first five of the eight rows in each block are requested; the other three must keep
    // their old bytes.
    const int32_t rows = 5;
    for (int32_t dir : {0, 1}) {
      sarn_argminmax_depth_short_b(out.table_ptrs(), in.table_ptrs(), depth, 2, dir, rows);
      for (uint32_t blk = 0; blk < 2; ++blk)
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t c = 0; c < 8; ++c) {
            const uint32_t row = blk * 8 + r;
            const int32_t e = first_best(depth, dir, [&](int d) { return in.get(0, row, c, d); });
            for (uint32_t d = 0; d < 32; ++d) {
              // In a written row the index goes to lane 0 and the other 31 lanes become 0. In an
              // untouched row the saved byte is found by block, row, column and lane: block 1, row
              // 2, column 3, lane 4 is at 2048 + 512 + 96 + 4 = 2660.
              const uint32_t want = int32_t(r) < rows ? (d == 0 ? uint32_t(e) : 0u)
                                                       : before[2048 * blk + 256 * r + 32 * c + d];
              ASSERT_EQ(out.get(0, row, c, d), want) << "depth " << depth << " row " << row << " lane " << d;
            }
          }
    }
  }
}

TEST(ArgSearch, StridedAgainstFirstIndexAcrossSegments) {
  // The lengths step around 128, 256 and 512. From 257 on an index no longer fits in a byte, so a
  // search that counts in byte lanes has to work in segments and carry the best value across them.
  const int32_t lengths[] = {1, 2, 127, 128, 129, 255, 256, 257, 300, 513};
  for (int32_t length : lengths) {
    for (int32_t columns : {1, 63, 64, 65, 128, 130}) {
      // The kernels take strides in bytes. The halfword stride of 2 * columns + 6 bytes is columns
      // + 3 elements, which is why it is halved wherever elements are indexed.
      const int32_t stride_b = columns + 5, stride_h = 2 * columns + 6;
      const auto b = tie_data<uint8_t>(size_t(stride_b) * length, length * 7 + columns);
      const auto h = tie_data<uint16_t>(size_t(stride_h / 2) * length, length * 9 + columns);
      for (int32_t dir : {0, 1}) {
        std::vector<int32_t> ob(columns + 1, -2), oh(columns + 1, -2);
        sarn_argminmax_strided_1(b.data(), length, columns, stride_b, ob.data(), dir);
        sarn_argminmax_strided_2(h.data(), length, columns, stride_h, oh.data(), dir);
        for (int32_t c = 0; c < columns; ++c) {
          ASSERT_EQ(ob[c], first_best(length, dir, [&](int a) { return b[size_t(a) * stride_b + c]; }))
              << "u8 length " << length << " columns " << columns;
          ASSERT_EQ(oh[c], first_best(length, dir, [&](int a) { return h[size_t(a) * (stride_h / 2) + c]; }))
              << "u16 length " << length << " columns " << columns;
        }
        EXPECT_EQ(ob[columns], -2);
        EXPECT_EQ(oh[columns], -2);
      }
    }
  }
}

TEST(ArgSearch, BlockKernelsWithFrontPads) {
  struct Case {
    uint32_t b, h, w, d;
    std::array<uint8_t, 4> pad;
  };
  const Case cases[] = {
      {3, 9, 10, 40, {1, 0, 0, 0}}, {2, 11, 6, 33, {0, 3, 0, 0}}, {2, 5, 13, 64, {0, 0, 5, 0}},
      {2, 6, 5, 35, {0, 0, 0, 7}},  {2, 10, 9, 70, {1, 2, 3, 4}},
  };
  int seed = 0;
  for (const Case& k : cases) {
    for (uint32_t elem : {1u, 2u}) {
      CroutonTensor t(elem, k.b, k.h, k.w, k.d, ++seed, k.pad);
      std::mt19937 rng(seed);
      const uint32_t top = elem == 1 ? 255 : 65535;
      for (uint32_t b = 0; b < k.b; ++b)
        for (uint32_t r = 0; r < k.h; ++r)
          for (uint32_t c = 0; c < k.w; ++c)
            for (uint32_t d = 0; d < k.d; ++d) t.set(b, r, c, d, rng() % 4 == 0 ? top : rng() % 3);
      for (int32_t axis = 0; axis < 3; ++axis) {
        uint32_t od[4] = {k.b, k.h, k.w, k.d};
        // The searched axis shrinks to one in the output, while the others, including depth, keep
        // their size.
        od[axis] = 1;
        std::vector<int32_t> out(od[0] * od[1] * od[2] * od[3] + 1, -7);
        FlatTensor ot(out.data(), od[0], od[1], od[2], od[3]);
        for (int32_t dir : {0, 1}) {
          // Refilling before each direction keeps a result of the first pass from standing in for
          // one the second pass failed to write.
          std::fill(out.begin(), out.end(), -7);
          for (uint32_t b = 0; b < od[0]; ++b)
            for (uint32_t r = 0; r < od[1]; ++r)
              for (uint32_t c = 0; c < od[2]; ++c)
                for (uint32_t ch = 0; ch < k.d; ch += 32) {
                  // The last call of a row gets only the channels that are left: a depth of 40 is
                  // done as 32 and then 8 lanes.
                  const int32_t lanes = int32_t(std::min(32u, k.d - ch));
                  (elem == 1 ? sarn_argminmax_block_1 : sarn_argminmax_block_2)(
                      &ot.object, t.object(), axis, int32_t(b), int32_t(r), int32_t(c), int32_t(ch), lanes, dir);
                }
          for (uint32_t b = 0; b < od[0]; ++b)
            for (uint32_t r = 0; r < od[1]; ++r)
              for (uint32_t c = 0; c < od[2]; ++c)
                for (uint32_t d = 0; d < k.d; ++d) {
                  // The model walks the searched axis through t.get and keeps the other
                  // coordinates fixed. On that axis the output loop variable is always 0, so
                  // replacing it with a loses nothing.
                  const uint32_t len = axis == 0 ? k.b : axis == 1 ? k.h : k.w;
                  const int32_t e = first_best(int32_t(len), dir, [&](int a) {
                    return t.get(axis == 0 ? a : b, axis == 1 ? a : r, axis == 2 ? a : c, d);
                  });
                  ASSERT_EQ(out[((b * od[1] + r) * od[2] + c) * od[3] + d], e)
                      << "elem " << elem << " axis " << axis << " pads " << int(k.pad[0]) << int(k.pad[1])
                      << int(k.pad[2]) << int(k.pad[3]);
                }
          EXPECT_EQ(out.back(), -7);
        }
      }
    }
  }
}

TEST(ArgSearch, BlockKernelsLongAxisSegments) {
  // Batch axes of 257 (bytes) and 129 (halfwords), with the best value last
  // and ties before it.
  for (uint32_t elem : {1u, 2u}) {
    const uint32_t n = elem == 1 ? 257 : 129;
    CroutonTensor t(elem, n, 1, 1, 32, 77);
    // Each lane has its best value at a different batch: lane 0 at the last index, lane 31 at 31
    // before it. For bytes, lane 0 expects 256, which no byte can hold. The best value is 44 for
    // bytes and 1300 for halfwords, and all else is 5.
    for (uint32_t b = 0; b < n; ++b)
      for (uint32_t d = 0; d < 32; ++d) t.set(b, 0, 0, d, b == n - 1 - d ? 300 % (elem == 1 ? 256 : 65536) + 1000 * (elem - 1) : 5);
    std::vector<int32_t> out(33, -1);
    FlatTensor ot(out.data(), 1, 1, 1, 32);
    (elem == 1 ? sarn_argminmax_block_1 : sarn_argminmax_block_2)(&ot.object, t.object(), 0, 0, 0, 0, 0, 32, 1);
    for (uint32_t d = 0; d < 32; ++d) {
      const int32_t e = first_best(int32_t(n), 1, [&](int a) { return t.get(a, 0, 0, d); });
      ASSERT_EQ(out[d], e) << "elem " << elem << " lane " << d;
    }
  }
}

TEST(StoreVectorBytes, WritesExactlyNBytes) {
  SarnVector v0, v1;
  for (int i = 0; i < 128; ++i) v0.bytes[i] = uint8_t(i + 1), v1.bytes[i] = uint8_t(200 - i);
  // n runs past the 256 bytes that the two vectors hold. From there on just those 256 are
  // expected, and nothing may follow them.
  for (int32_t n = 0; n <= 300; ++n) {
    for (uint32_t off : {0u, 1u, 77u, 127u}) {
      CanaryBuffer buf(1024, n * 4 + off);
      // The data start 128 bytes into the buffer, so a store that begins too early lands in
      // compared bytes too. The offsets 1, 77 and 127 make the target unaligned.
      uint8_t* e = buf.expected() + 128 + off;
      for (int32_t i = 0; i < std::min(n, 256); ++i) e[i] = i < 128 ? v0.bytes[i] : v1.bytes[i - 128];
      sarn_store_vector_bytes(buf.data() + 128 + off, n, v0, v1);
      EXPECT_MATCHES_REFERENCE(buf, "n " << n << " offset " << off);
    }
  }
}

TEST(Masks, CopyAndStrictBitsPerRow) {
  for (int32_t rows : {1, 2, 3, 8}) {
    // Each row yields 128 copied bytes and 16 mask bytes, so the strides leave gaps of 32 and 4
    // bytes between rows. The kernel must not touch them, and the canary compare checks that.
    const int32_t copy_stride = 160, mask_stride = 20;
    kernels_test::SourceBuffer src(128 * size_t(rows), 0, rows);
    CanaryBuffer copy(size_t(copy_stride) * rows + 256, rows), mask(size_t(mask_stride) * rows + 64, rows + 9);
    const uint8_t t = 128;
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* row = src.data() + 128 * r;
      // The outputs start at offsets 3 and 5, so neither is aligned to a vector.
      std::memcpy(copy.expected() + 3 + r * copy_stride, row, 128);
      uint8_t* m = mask.expected() + 5 + r * mask_stride;
      std::memset(m, 0, 16);
      // Bit order within the mask: source byte k sets bit k % 8 of mask byte k / 8, so byte 10 is
      // bit 2 of mask byte 1.
      for (int k = 0; k < 128; ++k)
        if (row[k] > t) m[k / 8] |= uint8_t(1u << (k % 8));
    }
    sarn_make_masks_pipelined_b(src.data(), copy.data() + 3, mask.data() + 5, copy_stride, mask_stride, rows, t);
    EXPECT_MATCHES_REFERENCE(copy, "copies of " << rows);
    EXPECT_MATCHES_REFERENCE(mask, "masks of " << rows);
  }
}

TEST(BitonicSort, BytesAgainstStdSort) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    uint8_t a[128], b[128], all[256];
    // Every other trial draws from just four values, so the 256 bytes are mostly duplicates; the
    // rest use the full byte range.
    const uint32_t range = trial % 2 ? 256 : 4;
    for (int i = 0; i < 128; ++i) a[i] = uint8_t(rng() % range), b[i] = uint8_t(rng() % range);
    std::memcpy(all, a, 128);
    std::memcpy(all + 128, b, 128);
    std::sort(all, all + 256);
    // The two blocks are sorted as one run of 256 bytes: a must end up with the lower half and b
    // with the upper, both rising.
    sarn_nonzero_bitonic_step_b(a, b);
    ASSERT_EQ(std::memcmp(a, all, 128), 0);
    ASSERT_EQ(std::memcmp(b, all + 128, 128), 0);
  }
}

TEST(BitonicSort, FillmaxAndFillzeroKeepRunningBestLists) {
  using Entry = void (*)(uint32_t*, uint32_t*, int32_t, SarnVector, SarnVector);
  // smallest tells which end of the keys an entry keeps, and so the order in which the expected
  // list is sorted.
  struct Form {
    Entry entry;
    bool smallest;
  };
  const Form forms[] = {{sarn_bitonic_sort_u32_fillmax, true},
                        {sarn_bitonic_sort_u32_fillzero, false},
                        {sarn_bitonic_sort_u32_fillmax_aligned, true},
                        {sarn_bitonic_sort_u32_fillzero_aligned, false}};
  std::mt19937 rng(11);
  for (const Form& f : forms) {
    for (int seq = 0; seq < 10; ++seq) {
      std::vector<uint32_t> seen[2];
      // The alignment is needed by the two aligned entries; the other two are simply run on the
      // same storage. The array lives across the eight calls because each call builds on what the
      // last one kept.
      alignas(128) uint32_t kept[2][32];
      for (int call = 0; call < 8; ++call) {
        uint32_t fresh[2][32];
        for (int l = 0; l < 2; ++l)
          for (int i = 0; i < 32; ++i) {
            // Lists apart: list 1 draws from a range list 0 never does.
            const uint32_t v = seq % 2 ? rng() % 50 : rng();
            fresh[l][i] = l == 0 ? v : v | 0x80000000u;
            seen[l].push_back(fresh[l][i]);
          }
        // The first call passes 2 and the later ones 3, where the table of edge cases uses 0 and
        // 1. With the low bit clear the uninitialised lists must be ignored; with it set they are
        // merged with the new keys.
        f.entry(kept[0], kept[1], call == 0 ? 2 : 3, vector_of(reinterpret_cast<uint8_t*>(fresh[0])),
                vector_of(reinterpret_cast<uint8_t*>(fresh[1])));
        for (int l = 0; l < 2; ++l) {
          // The model keeps every key seen so far and sorts them all again; the kernel's list must
          // equal the first 32. Duplicates count separately, as in the sequences that draw from
          // only 50 values.
          std::vector<uint32_t> want = seen[l];
          if (f.smallest)
            std::sort(want.begin(), want.end());
          else
            std::sort(want.begin(), want.end(), std::greater<uint32_t>());
          ASSERT_TRUE(std::equal(kept[l], kept[l] + 32, want.begin())) << "call " << call << " list " << l;
        }
      }
    }
  }
}

}  // namespace
}  // namespace search_sort_test
