// The several-rows matmul against the one-row kernel (the reference, each row
// through a zero-tailed copy as the op did before) and against exact sums:
// row counts around the rows per pass, K with chunk and group tails, short
// and long rows, extreme bytes (wrapping sums), strides wider than a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "im2col_matmul.h"

namespace matmul_rows_test {
namespace {

TEST(MatmulRows, EqualsTheOneRowKernelOverRowsGroupsTailsAndExtremes) {
  const char* s = std::getenv("ZP_MATMUL_ROWS_SEED");
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) : 118u);
  struct Shape {
    uint32_t rows, kblocks, kgroups, tiles;
  };
  std::vector<Shape> shapes = {{1, 0, 1, 1},  {5, 0, 3, 2},   {6, 1, 0, 1},  {7, 2, 0, 3}, {12, 0, 31, 1},
                               {13, 4, 17, 2}, {2, 6, 0, 24}, {11, 3, 1, 1}, {1, 0, 0, 1}};
  for (int i = 0; i < 30; ++i) shapes.push_back({1 + rng() % 20, rng() % 5, rng() % 32, 1 + rng() % 4});
  for (const Shape& sh : shapes)
    for (int fill = 0; fill < 3; ++fill) {
      const uint32_t kg = 32 * sh.kblocks + sh.kgroups, K4 = 4 * kg;
      // Row length: short of the groups, exactly them, or longer (read to K).
      const uint32_t lens[] = {K4 > 3 ? K4 - 1 - rng() % 3 : 0, K4, K4 + 5};
      const uint32_t len = lens[rng() % 3];
      const size_t astride = len + rng() % 9, ostride = 32 * sh.tiles + rng() % 5;
      auto byte = [&](bool weight) -> uint8_t {
        if (fill == 1) return weight ? (rng() & 1 ? 0x80 : 0x7F) : 255;  // largest products: the sums wrap
        if (fill == 2) return rng() % 4 ? 0 : uint8_t(rng());
        return uint8_t(rng());
      };
      std::vector<uint8_t> act(sh.rows * astride + 1);
      for (auto& v : act) v = byte(false);
      std::vector<int8_t> w(size_t(sh.tiles) * kg * 128 + 1);
      for (auto& v : w) v = int8_t(byte(true));
      std::vector<int32_t> init(32 * sh.tiles);
      for (auto& v : init) v = fill == 1 ? int32_t(0x7FFFFF00 + rng() % 256) : int32_t(rng());
      std::vector<int32_t> got(sh.rows * ostride + 3, 0x5A5A5A5A), want = got;
      matmul_qu8xqi8_32_rows(got.data(), ostride, act.data(), astride, len, sh.rows, w.data(), init.data(),
                             int32_t(sh.tiles), int32_t(sh.kblocks), int32_t(sh.kgroups));
      std::vector<uint8_t> row(K4 + 4, 0);
      for (uint32_t r = 0; r < sh.rows; ++r) {
        std::fill(row.begin(), row.end(), 0);
        std::memcpy(row.data(), act.data() + r * astride, len < K4 ? len : K4);
        matmul_qu8xqi8_32(want.data() + r * ostride, row.data(), w.data(), init.data(), int32_t(sh.tiles),
                          int32_t(sh.kblocks), int32_t(sh.kgroups));
      }
      ASSERT_EQ(got, want) << "rows " << sh.rows << " K " << K4 << " len " << len << " tiles " << sh.tiles;
      // One column of one row by exact 64-bit arithmetic, wrapped.
      if (sh.rows && sh.tiles) {
        const uint32_t r = rng() % sh.rows, n = rng() % (32 * sh.tiles), t = n / 32, c = n % 32;
        int64_t e = init[n];
        for (uint32_t k = 0; k < K4 && k < len; ++k)
          e += int64_t(act[r * astride + k]) * w[size_t(t) * kg * 128 + 128 * (k / 4) + 4 * c + k % 4];
        EXPECT_EQ(got[r * ostride + n], int32_t(uint32_t(uint64_t(e))));
      }
    }
  // No rows or no groups: nothing written.
  std::vector<int32_t> out(32, 7);
  matmul_qu8xqi8_32_rows(out.data(), 32, nullptr, 0, 0, 0, nullptr, nullptr, 1, 1, 0);
  matmul_qu8xqi8_32_rows(out.data(), 32, nullptr, 0, 0, 3, nullptr, nullptr, 0, 1, 0);
  EXPECT_EQ(out[0], 7);
}

// The unsigned form: each row through the one-row kernel one tile at a time
// (tiles G groups apart, G at least the row's groups), offsets and wrapping.
TEST(MatmulRows, UnsignedWeightsEqualTheOneRowKernelOverTilesOffsetsAndTails) {
  const char* s = std::getenv("ZP_MATMUL_ROWS_SEED");
  std::mt19937 rng(s ? uint32_t(std::strtoul(s, nullptr, 10)) + 1 : 119u);
  for (int c = 0; c < 60; ++c) {
    const uint32_t rows = 1 + rng() % 15, tiles = 1 + rng() % 3;
    const uint32_t K = c < 4 ? uint32_t(c) : rng() % 400, kg = (K + 3) / 4, G = kg + rng() % 3;
    const int fill = c % 3;
    auto byte = [&]() -> uint8_t { return fill == 1 ? 255 : fill == 2 && rng() % 4 ? 0 : uint8_t(rng()); };
    const int32_t zb = fill == 1 ? 255 : int32_t(rng() % 256), za = fill == 1 ? -255 : int32_t(rng() % 512) - 256;
    const size_t astride = K + rng() % 5, ostride = 32 * tiles + rng() % 3;
    std::vector<uint8_t> act(rows * astride + 1), w(size_t(tiles) * G * 128 + 1);
    for (auto& v : act) v = byte();
    for (auto& v : w) v = byte();
    std::vector<int32_t> bias(32 * tiles);
    for (auto& v : bias) v = int32_t(rng());
    std::vector<int32_t> got(rows * ostride + 2, 0x5A5A5A5A), want = got;
    matmul_qu8xqu8_32_rows(got.data(), ostride, act.data(), astride, rows, w.data(), G, bias.data(), zb, za,
                           int32_t(K), int32_t(tiles));
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t t = 0; t < tiles; ++t)
        matmul_qu8xqu8_32(want.data() + r * ostride + 32 * t, act.data() + r * astride, w.data() + size_t(t) * G * 128,
                          bias.data() + 32 * t, zb, za, int32_t(K), 1);
    ASSERT_EQ(got, want) << "rows " << rows << " K " << K << " G " << G << " tiles " << tiles;
  }
}

}  // namespace
}  // namespace matmul_rows_test
