/*
 * Runs the tile extract and scatter kernels on random geometry and compares the results with a
 * model computed in the test. Kernels read from a SourceBuffer and write into a CanaryBuffer,
 * which has known bytes around the tile or region. check_extract and check_scatter place bytes one
 * at a time through tile_byte, while the two column-walk tests copy whole pieces with memcpy and
 * use random_steps to reach overlapping and backward steps. Where the model goes into expected(),
 * the kernel fills data() and the two images are compared. The random loops leave at the first
 * failing iteration, so one bad geometry gives one report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "memory_movers.h"
#include "tests/kernels/canary.h"
#include "tests/support/graph_fuzz.h"

namespace tile_moves_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::SourceBuffer;

// Bytes kept on both sides of a destination to show stray writes. It is a multiple of 128, so
// adding it does not change the position within a 128-byte vector that a tile offset picks.
constexpr size_t kGuard = 256;

// Offset of element byte i of tile column (r, c) for elements of E bytes, in the
// plain order or the 16-bit crouton order.
size_t tile_byte(uint32_t e, bool crouton, int r, int c, int i) {
  // For e = 2, row 1, column 3, byte 5 the plain order gives 256 + 192 + 5 = 453. The crouton
  // order gives 256 + 128 + 8 + 2 + 1 = 395: columns 2 and 3 share one 128-byte vector and
  // alternate by 16-bit element.
  if (!crouton) return 256 * r + 32 * e * c + i;
  return 256 * r + 128 * (c / 2) + 4 * (i / 2) + 2 * (c % 2) + i % 2;
}

using Extract = void (*)(void*, const void*, int32_t, int32_t, int32_t, int32_t);

void check_extract(Extract fn, uint32_t e, bool crouton, int rows, int cols, int32_t rs, int32_t cs, uint32_t toff,
                   uint32_t soff, uint32_t seed) {
  const int cb = 32 * e;
  // Distance from the first requested byte to the end of the last one. Two rows of three 32-byte
  // columns with steps 100 and 32 need 100 + 64 + 32 = 196 bytes.
  const size_t span = size_t(rows - 1) * rs + size_t(cols - 1) * cs + cb;
  SourceBuffer src(span, soff, seed);
  CanaryBuffer buf(kGuard + toff + 2048 + kGuard, seed + 1);
  uint8_t* tile = buf.data() + kGuard + toff;
  // The elements are int, not uint8_t, so that -1 stays distinct from the byte values 0 to 255.
  std::vector<int> want(buf.size(), -1);  // -1: not a requested byte
  std::vector<bool> may_change(buf.size() / 128 + 1, false);  // per aligned vector
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int i = 0; i < cb; ++i) {
        const size_t at = kGuard + toff + tile_byte(e, crouton, r, c, i);
        want[at] = src.data()[size_t(r) * rs + size_t(c) * cs + i];
        may_change[at / 128] = true;  // the rest of a vector holding requested bytes is undefined
      }
  // The column count sits in the low bits and bit 16 selects the crouton order, so three crouton
  // columns are passed as 0x10003.
  fn(tile, src.data(), rs, cs, rows, cols | (crouton ? 1 << 16 : 0));
  // Bytes fall into three groups: requested ones must equal the source, the others in a touched
  // vector are not checked, and the remaining ones must still hold their canary value.
  for (size_t i = 0; i < buf.size(); ++i) {
    if (want[i] >= 0) {
      ASSERT_EQ(buf.data()[i], want[i]) << "requested byte " << i - kGuard - toff << " rows " << rows << " cols "
                                        << cols << " strides " << rs << "/" << cs << " tile offset " << toff;
    } else if (!may_change[i / 128]) {
      // The casts make the offset signed, so a byte changed in front of the tile is reported with
      // a negative position.
      ASSERT_EQ(buf.data()[i], buf.expected()[i]) << "byte " << long(i) - long(kGuard + toff)
                                                   << " outside the requested vectors changed";
    }
  }
}

TEST(ExtractTile, U8ColumnsFromAnyStrides) {
  std::mt19937 rng(1);
  for (int iter = 0; iter < 600; ++iter) {
    const int rows = 1 + rng() % 8, cols = 1 + rng() % 8;
    const int32_t cs = rng() % 3 == 0 ? 32 : rng() % 2 ? 1 + rng() % 31 : 33 + rng() % 100;  // dense, pixel shorter, wider
    const int32_t rs = cols * cs + rng() % 64;
    const uint32_t toff = 32 * (rng() % 4);  // any 32-byte slot of a vector
    check_extract(extract_tile_vmemu_u8, 1, false, rows, cols, rs, cs, toff, rng() % 128, iter);
    // An ASSERT inside check_extract returns only from that helper, so the loop has to look for
    // the failure itself.
    if (HasFatalFailure()) return;
  }
}

TEST(ExtractTile, U16ColumnsPlainAndCroutonOrder) {
  std::mt19937 rng(2);
  for (int iter = 0; iter < 600; ++iter) {
    // A 16-bit column takes 64 bytes, so four of them fill a 256-byte tile row. The steps and
    // offsets below stay even to keep the source elements aligned.
    const int rows = 1 + rng() % 8, cols = 1 + rng() % 4;
    const int32_t cs = rng() % 3 == 0 ? 64 : 2 * (1 + rng() % 80);
    const int32_t rs = cols * cs + 2 * (rng() % 32);
    check_extract(extract_tile_vmemu_u16, 2, iter % 2, rows, cols, rs, cs, 0, 2 * (rng() % 64), iter);
    if (HasFatalFailure()) return;
  }
}

TEST(ExtractTile, U32Columns) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 300; ++iter) {
    const int rows = 1 + rng() % 8, cols = 1 + rng() % 2;
    const int32_t cs = rng() % 3 == 0 ? 128 : 4 * (1 + rng() % 64);
    const int32_t rs = cols * cs + 4 * (rng() % 32);
    check_extract(extract_tile_vmemu_u32, 4, false, rows, cols, rs, cs, 0, 4 * (rng() % 32), iter);
    if (HasFatalFailure()) return;
  }
}

using Scatter = void (*)(void*, const void*, int32_t, int32_t, uint32_t, int32_t);

void check_scatter(Scatter fn, uint32_t e, bool crouton, int rows, int cols, uint32_t bytes, int32_t rs, int32_t cs,
                   uint32_t toff, uint32_t doff, uint32_t seed) {
  const size_t step = size_t(std::abs(rs));
  const size_t span = (rows - 1) * step + size_t(cols - 1) * cs + bytes;
  // With a negative row step the kernel gets the address of row 0, which is then the highest row.
  // Three rows with step -100 start at 200, and row 2 lands at offset 0.
  const size_t first = rs < 0 ? (rows - 1) * step : 0;
  SourceBuffer tile(2048, toff, seed);
  CanaryBuffer dst(kGuard + doff + span + kGuard, seed + 1);
  uint8_t* d = dst.data() + kGuard + doff + first;
  uint8_t* x = dst.expected() + kGuard + doff + first;
  // Only the pieces themselves are written into the expected image, so the gaps between columns
  // and rows keep their canary values and must survive the kernel.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (uint32_t i = 0; i < bytes; ++i)
        x[ptrdiff_t{r} * rs + ptrdiff_t{c} * cs + i] = tile.data()[tile_byte(e, crouton, r, c, i)];
  // The shift turns a byte count into an element count above bit 16: 40 bytes of 16-bit elements
  // give 40 << 15, which equals 20 << 16. The count must be a multiple of the element size, or low
  // bits would spill below bit 16.
  const int shift = e == 1 ? 16 : e == 2 ? 15 : 14;
  fn(d, tile.data(), rs, cs, uint32_t(rows) | bytes << shift, cols | (crouton ? 1 << 16 : 0));
  EXPECT_MATCHES_REFERENCE(dst, "rows " << rows << " cols " << cols << " bytes " << bytes << " strides " << rs << "/"
                                        << cs << " offsets " << toff << "/" << doff);
}

TEST(ScatterTile, U8PiecesAndDenseRows) {
  std::mt19937 rng(4);
  for (int iter = 0; iter < 600; ++iter) {
    const int rows = 1 + rng() % 8, cols = iter % 3 == 0 ? 8 : 1 + rng() % 8;
    const uint32_t bytes = 1 + rng() % 32;
    const int32_t cs = iter % 3 == 0 ? int32_t(bytes) : int32_t(bytes + rng() % 40);  // dense row or gaps
    // The row step is at least the extent of one row, so rows stay apart in memory, also after the
    // sign is flipped to walk upwards.
    int32_t rs = cols * cs + rng() % 64;
    if (rng() % 4 == 0) rs = -rs;
    check_scatter(scatter_tile_u8, 1, false, rows, cols, bytes, rs, cs, 32 * (rng() % 4), rng() % 128, iter);
    if (HasFailure()) return;
  }
}

TEST(ScatterTile, U16PlainAndCroutonOrder) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 600; ++iter) {
    const int rows = 1 + rng() % 8, cols = 1 + rng() % 4;
    const uint32_t bytes = 2 * (1 + rng() % 32);
    const int32_t cs = int32_t(bytes + 2 * (rng() % 20));
    const int32_t rs = cols * cs + rng() % 64;
    check_scatter(scatter_tile_u16, 2, iter % 2, rows, cols, bytes, rs, cs, 0, rng() % 128, iter);
    if (HasFailure()) return;
  }
}

TEST(ScatterTile, U32IncludingWholeColumns) {
  std::mt19937 rng(6);
  for (int iter = 0; iter < 300; ++iter) {
    const int rows = 1 + rng() % 8, cols = 1 + rng() % 2;
    const uint32_t bytes = iter % 3 == 0 ? 128 : 4 * (1 + rng() % 32);
    const int32_t cs = int32_t(bytes + 4 * (rng() % 10));
    const int32_t rs = cols * cs + rng() % 64;
    check_scatter(scatter_tile_u32, 4, false, rows, cols, bytes, rs, cs, 0, rng() % 128, iter);
    if (HasFailure()) return;
  }
}

TEST(ScatterTile, PackedWordOfDepthAndRows) {
  // Callers also pack the element count above bit 16 for every size: the same word.
  SourceBuffer tile(2048, 0, 7);
  // Both buffers start from the same seed, so comparing all 2048 bytes also covers the bytes
  // outside the pieces.
  CanaryBuffer a(2048, 8), b(2048, 8);
  scatter_tile_u16(a.data() + 256, tile.data(), 200, 40, (20u << 16) | 3, 4);
  scatter_tile_u16(b.data() + 256, tile.data(), 200, 40, (40u << 15) | 3, 4);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 2048), 0);
  CanaryBuffer c(2048, 9);
  scatter_tile_u32(c.data() + 256, tile.data(), 300, 140, (32u << 16) | 5, 2);
  for (int r = 0; r < 5; ++r)
    for (int col = 0; col < 2; ++col)
      EXPECT_EQ(std::memcmp(c.data() + 256 + 300 * r + 140 * col, tile.data() + 256 * r + 128 * col, 128), 0);
}

// The scatters' former form, column by column in row order, each column's bytes
// copied as one piece (so where columns overlap the later one wins).
void scatter_column_by_column(uint8_t* dst, const uint8_t* tile, int32_t rs, int32_t cs, uint32_t rows,
                              uint32_t bytes, int cols, uint32_t cb) {
  for (uint32_t r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      std::memcpy(dst + ptrdiff_t(r) * rs + ptrdiff_t(c) * cs, tile + 256 * r + cb * c, bytes);
}

// Random row and column steps for `cols` columns of `bytes` each: dense, gaps,
// overlapping, the same place, or backwards; rows up or down. `first` is the
// offset of the tile's first byte from the lowest byte the walk touches.
struct Steps {
  int32_t rs, cs, reach;
  ptrdiff_t first;
};
Steps random_steps(std::mt19937& rng, uint32_t bytes, int rows, int cols) {
  const uint32_t how = rng() % 5;
  Steps s{};
  s.cs = how == 0 ? int32_t(bytes) : how == 1 ? int32_t(bytes + rng() % 48) : how == 2 ? int32_t(rng() % bytes)
       : how == 3 ? 0 : -int32_t(bytes + rng() % 48);
  s.reach = std::abs(s.cs) * (cols - 1) + int32_t(bytes);
  // The row step is never shorter than one row's reach, so only columns of the same row can
  // overlap. Three 32-byte columns with step -40 reach 2 * 40 + 32 = 112 bytes.
  s.rs = s.reach + int32_t(rng() % 64);
  if (rng() % 3 == 0) s.rs = -s.rs;
  // Offset that keeps the lowest byte of the walk at 0. Two rows with step -120 and three columns
  // with step -40 start at 120 + 80 = 200, and the last column of the last row is at 200 - 120 -
  // 80 = 0.
  s.first = (s.rs < 0 ? ptrdiff_t(rows - 1) * -s.rs : 0) + (s.cs < 0 ? ptrdiff_t(cols - 1) * -s.cs : 0);
  return s;
}

TEST(ScatterTile, ColumnWalkEqualsTheColumnByColumnFormAtEveryPieceSize) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1190, 3000);
  std::mt19937 rng(plan.seed);
  const Scatter fns[] = {scatter_tile_u8, scatter_tile_u16, scatter_tile_u32};
  for (uint64_t iter = 0; iter < plan.iterations; ++iter) {
    const uint32_t kind = rng() % 3, cb = 32u << kind;
    const uint32_t rows = rng() % 4 == 0 ? (rng() % 2 ? 1 : 8) : 1 + rng() % 8;
    const int cols = rng() % 4 == 0 ? (rng() % 2 ? 1 : int(8 >> kind)) : 1 + int(rng() % (8 >> kind));
    // Piece sizes at and beside each size-class edge, the whole column, or any.
    const uint32_t edges[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128};
    uint32_t bytes = rng() % 2 ? edges[rng() % (sizeof edges / sizeof edges[0])] : 1 + rng() % cb;
    if (rng() % 4 == 0) bytes = cb;
    // Clamping comes before rounding. The column size is a multiple of 4, so rounding up to whole
    // elements cannot exceed it: a 32-bit piece of 65 bytes becomes 68, and 128 stays 128.
    bytes = std::min(bytes, cb);
    if (kind == 1) bytes = (bytes + 1) & ~1u;
    if (kind == 2) bytes = (bytes + 3) & ~3u;
    const Steps st = random_steps(rng, bytes, int(rows), cols);
    const int32_t rs = st.rs, cs = st.cs;
    const size_t span = size_t(rows) * size_t(std::abs(rs)) + size_t(st.reach) + 2 * kGuard;
    const ptrdiff_t start = ptrdiff_t(kGuard) + st.first + ptrdiff_t(rng() % 128);
    SourceBuffer tile(2048, 32 * (rng() % 4), uint32_t(iter));
    CanaryBuffer dst(span + 128, uint32_t(iter) + 1);
    // The order of the copies is part of the expected result here, because a column step shorter
    // than the piece makes later columns overwrite earlier ones.
    scatter_column_by_column(dst.expected() + start, tile.data(), rs, cs, rows, bytes, cols, cb);
    const int shift = kind == 0 ? 16 : kind == 1 ? 15 : 14;
    fns[kind](dst.data() + start, tile.data(), rs, cs, rows | bytes << shift, cols);
    EXPECT_MATCHES_REFERENCE(dst, "seed " << plan.seed << " iteration " << iter << " element bytes " << (1 << kind)
                                          << " rows " << rows << " cols " << cols << " bytes " << bytes
                                          << " strides " << rs << "/" << cs);
    if (HasFailure()) return;
  }
}

// The gathers' former form: column by column in row order, each copied whole.
TEST(ExtractTile, ColumnWalkEqualsTheColumnByColumnForm) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1191, 3000);
  std::mt19937 rng(plan.seed);
  const Extract fns[] = {extract_tile_vmemu_u8, extract_tile_vmemu_u16, extract_tile_vmemu_u32};
  for (uint64_t iter = 0; iter < plan.iterations; ++iter) {
    const uint32_t kind = rng() % 3, cb = 32u << kind;
    const int rows = rng() % 4 == 0 ? (rng() % 2 ? 1 : 8) : 1 + int(rng() % 8);
    const int cols = rng() % 4 == 0 ? (rng() % 2 ? 1 : int(8 >> kind)) : 1 + int(rng() % (8 >> kind));
    const Steps st = random_steps(rng, cb, rows, cols);
    const int32_t rs = st.rs, cs = st.cs;
    const size_t span = size_t(rows - 1) * size_t(std::abs(rs)) + size_t(st.reach);
    const ptrdiff_t first = st.first;
    SourceBuffer src(span, rng() % 128, uint32_t(iter));
    // The tile offset takes any 32-byte slot for all three element sizes, whereas the 16-bit and
    // 32-bit tests above keep it at 0.
    const uint32_t toff = 32 * (rng() % 4);
    CanaryBuffer tile(kGuard + toff + 2048 + kGuard, uint32_t(iter) + 1);
    // The expected image receives the requested columns alone. No set of changeable vectors is
    // kept as in check_extract, so the rest of a partly filled vector is compared too.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        std::memcpy(tile.expected() + kGuard + toff + 256 * r + cb * c,
                    src.data() + first + ptrdiff_t(r) * rs + ptrdiff_t(c) * cs, cb);
    fns[kind](tile.data() + kGuard + toff, src.data() + first, rs, cs, rows, cols);
    EXPECT_MATCHES_REFERENCE(tile, "seed " << plan.seed << " iteration " << iter << " element bytes " << (1 << kind)
                                           << " rows " << rows << " cols " << cols << " strides " << rs << "/" << cs);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tile_moves_test
