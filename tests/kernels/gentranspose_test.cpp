/*
 * Checks gentranspose_run and sarn_transpose_tiled byte for byte against a plain reference
 * permutation. A test fills random input, describes the transpose as a flat array of int32 words
 * (21 for the first kernel, 8 for the second), and compares the output buffer, spare bytes
 * included, with the expected bytes. Refused calls must return their error code and leave the
 * destination as it was. The log tests swap in a hook that stores lines in shared globals, so they
 * depend on the fixture to install and restore it.
 */
#include "gentranspose.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "kernel_log.h"
#include "tests/kernels/canary.h"

namespace gentranspose_test {
namespace {

using kernels_test::CanaryBuffer;

// Reference permutation: output dim k is input dim perm[k]; elements of e bytes.
std::vector<uint8_t> permute(const std::vector<uint8_t>& in, const std::vector<uint32_t>& shape,
                             const std::vector<uint32_t>& perm, uint32_t e) {
  const size_t n = shape.size();
  std::vector<size_t> istride(n, e);
  // Strides build up from the last dimension, so the rank must be at least 1. For shape {2,3},
  // perm {1,0} and e = 1 they are {3,1}, and output index (0,1) reads input byte 0*1 + 1*3 = 3.
  for (size_t d = n - 1; d > 0; --d) istride[d - 1] = istride[d] * shape[d];
  size_t total = 1;
  for (uint32_t s : shape) total *= s;
  std::vector<uint8_t> out(total * e);
  std::vector<uint32_t> idx(n, 0);  // output multi-index
  for (size_t o = 0; o < total; ++o) {
    size_t src = 0;
    for (size_t k = 0; k < n; ++k) src += idx[k] * istride[perm[k]];
    std::memcpy(&out[o * e], &in[src], e);
    // Steps the output index like an odometer, last dimension fastest; a digit that reaches its
    // size returns to 0 and carries to the one before.
    for (size_t k = n; k-- > 0;) {
      if (++idx[k] < shape[perm[k]]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// Words not set stay 0. From word 9 on come four rows of three words (count, source stride,
// destination stride), which end exactly at word 20.
struct Plan {
  int32_t w[21] = {};
};

// A loop plan (strategies 2, 3) for a permutation: every input dimension is a
// loop with its input stride and its output stride, except an innermost
// dimension that stays innermost, which becomes the run.
Plan loop_plan(int strategy, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& perm, uint32_t e) {
  // Example: shape {2,3,4}, perm {1,0,2}, e = 2 gives input strides {24,8,2} and, by input
  // dimension, output strides {8,16,2}. The last dimension stays last, so the run is 8 bytes, row
  // 0 is {3,8,16} and row 1 is {2,24,8}.
  const size_t n = shape.size();
  std::vector<int32_t> istride(n, int32_t(e)), ostride(n);
  for (size_t d = n - 1; d > 0; --d) istride[d - 1] = istride[d] * int32_t(shape[d]);
  std::vector<int32_t> opos_stride(n, int32_t(e));
  for (size_t k = n - 1; k > 0; --k) opos_stride[k - 1] = opos_stride[k] * int32_t(shape[perm[k]]);
  // opos_stride is indexed by output position; this files it under the input dimension found
  // there, so that each loop can pair both strides of one dimension.
  for (size_t k = 0; k < n; ++k) ostride[perm[k]] = opos_stride[k];
  int32_t run = int32_t(e);
  size_t loops = n;
  if (perm[n - 1] == n - 1) {
    run = int32_t(shape[n - 1] * e);
    loops = n - 1;
  }
  // Loops from the innermost: row 0, row 1, row 2, row 3, outer.
  struct L {
    int32_t count, s, d;
  };
  // Unused loops are padded with count 1 and stride 0, which run once and move nothing. Rank 5
  // without a run fills all five; rank 1 becomes one run with five padding loops.
  std::vector<L> l;
  for (size_t d = loops; d-- > 0;) l.push_back({int32_t(shape[d]), istride[d], ostride[d]});
  while (l.size() < 5) l.push_back({1, 0, 0});
  Plan p;
  p.w[0] = strategy;
  p.w[1] = 5;
  p.w[2] = l[4].count;
  p.w[4] = l[4].s;
  p.w[5] = l[4].d;
  p.w[6] = run;
  for (int r = 0; r < 4; ++r) {
    p.w[9 + 3 * r] = l[r].count;
    p.w[10 + 3 * r] = l[r].s;
    p.w[11 + 3 * r] = l[r].d;
  }
  return p;
}

void run_and_compare(const Plan& p, const std::vector<uint8_t>& in, const std::vector<uint8_t>& want,
                     const std::string& what) {
  // The result goes 128 bytes into the buffer, which leaves 128 spare bytes on either side, so a
  // write before or after the result shows up as a mismatch.
  CanaryBuffer out(want.size() + 256, 77);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!want.empty()) std::memcpy(out.expected() + 128, want.data(), want.size());
  ASSERT_EQ(gentranspose_run(p.w, out.data() + 128, in.data()), 0) << what;
  EXPECT_MATCHES_REFERENCE(out, what);
}

// Returns n + 128 bytes, so callers must not take the vector's size as the data length. The same
// seed gives the same bytes.
std::vector<uint8_t> random_data(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n + 128);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST(Gentranspose, ContiguousCopy) {
  const auto in = random_data(1000, 1);
  Plan p;
  p.w[0] = 1;
  p.w[3] = 1000;
  run_and_compare(p, in, std::vector<uint8_t>(in.begin(), in.begin() + 1000), "strategy 1");
  // A zero length must still return 0 and write nothing.
  p.w[3] = 0;
  run_and_compare(p, in, {}, "strategy 1, zero bytes");
}

TEST(Gentranspose, LoopStrategiesAgainstReferencePermutation) {
  std::mt19937 rng(2);
  for (int strategy : {2, 3})
    for (uint32_t rank = 1; rank <= 5; ++rank)
      for (uint32_t e = 1; e <= 16; ++e) {
        std::vector<uint32_t> shape(rank), perm(rank);
        // Smaller sides at rank 4 and 5 bound the data: at most 4^5 elements of 16 bytes, 16384
        // bytes.
        for (auto& s : shape) s = 1 + rng() % (rank >= 4 ? 4 : 6);
        std::iota(perm.begin(), perm.end(), 0u);
        std::shuffle(perm.begin(), perm.end(), rng);
        size_t total = e;
        for (uint32_t s : shape) total *= s;
        const auto in = random_data(total, rank * 100 + e);
        const Plan p = loop_plan(strategy, shape, perm, e);
        if (strategy == 2 && p.w[6] > 256) continue;  // short runs only
        run_and_compare(p, in, permute(in, shape, perm, e),
                        "strategy " + std::to_string(strategy) + " rank " + std::to_string(rank) + " e " +
                            std::to_string(e));
      }
}

TEST(Gentranspose, BulkBatchedTransposes) {
  for (uint32_t e : {1u, 2u, 4u, 8u, 16u})
    for (int ndims : {4, 5}) {
      // Input (O, A, M, R, C) -> output (O, A, M, C, R).
      const uint32_t o = ndims == 4 ? 1 : 2, a = ndims == 5 ? 3 : 1, m = 2, r = 5 + e, c = 150 / e + 3;
      const std::vector<uint32_t> shape{o, a, m, r, c}, perm{0, 1, 2, 4, 3};
      // For e = 4 the matrix is 9 by 40: input rows are 160 bytes apart, output rows 36, and mat
      // is 1440 either way.
      const int32_t E = int32_t(e), mat = int32_t(r * c * e);
      const auto in = random_data(size_t(o) * a * m * r * c * e, e + ndims);
      Plan p;
      p.w[0] = 4;
      p.w[1] = ndims;
      p.w[2] = int32_t(o);
      p.w[4] = p.w[5] = int32_t(a) * int32_t(m) * mat;
      p.w[6] = E;
      // Row 0 carries only the source stride between input rows and row 1 only the destination
      // stride between output rows. Their other strides stay 0, since those steps are one element,
      // already given in word 6.
      const int32_t rows[4][3] = {{int32_t(r), int32_t(c) * E, 0},
                                  {int32_t(c), 0, int32_t(r) * E},
                                  {int32_t(m), mat, mat},
                                  {int32_t(a), int32_t(m) * mat, int32_t(m) * mat}};
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j) p.w[9 + 3 * k + j] = rows[k][j];
      run_and_compare(p, in, permute(in, shape, perm, e),
                      "bulk e " + std::to_string(e) + " ndims " + std::to_string(ndims));
    }
}

TEST(Gentranspose, DeinterleaveAndInterleave) {
  for (uint32_t k : {2u, 3u, 4u})
    for (uint32_t e : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
      for (uint32_t n : {1u, 3u, 37u}) {
        const uint32_t rows = 3, plane = n * e;
        const auto in = random_data(size_t(rows) * k * plane, k * 1000 + e + n);
        // Split: rows of (n, k) elements to (k, n); join: the inverse.
        for (int strategy : {5, 6}) {
          Plan pl;
          pl.w[0] = strategy;
          pl.w[2] = int32_t(rows);
          pl.w[6] = int32_t(e);
          // A split has k as the count of row 1 and the plane size as its destination stride; a
          // join has k as the count of row 0 and the plane size as its source stride. n is not
          // passed: it is plane / e.
          pl.w[strategy == 5 ? 12 : 9] = int32_t(k);
          pl.w[strategy == 5 ? 14 : 10] = int32_t(plane);
          const std::vector<uint32_t> shape = strategy == 5 ? std::vector<uint32_t>{rows, n, k}
                                                            : std::vector<uint32_t>{rows, k, n};
          // Swapping the last two dimensions is its own inverse, so one permutation serves both
          // directions.
          run_and_compare(pl, in, permute(in, shape, {0, 2, 1}, e),
                          "strategy " + std::to_string(strategy) + " k " + std::to_string(k) + " e " +
                              std::to_string(e));
        }
      }
  // a0 b0 a1 b1 a2 b2 -> a0 a1 a2 b0 b1 b2.
  const std::vector<uint8_t> in{1, 10, 2, 20, 3, 30};
  Plan p;
  p.w[0] = 5;
  p.w[2] = 1;
  p.w[6] = 1;
  p.w[12] = 2;
  p.w[14] = 3;
  run_and_compare(p, in, {1, 2, 3, 10, 20, 30}, "two planes of three bytes");
}

// Captures the kernels' log lines through their hook.
std::vector<std::string> g_lines;
int g_level = 0;
// Stores each line as "level|text", so a test can check the level and the wording in one
// comparison. Text beyond 511 characters is cut.
int capture(int level, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_lines.push_back(std::to_string(level) + "|" + buf);
  return 0;
}
int level() { return g_level; }

// Keeps the previous hook and puts it back after each test, so later tests don't log into g_lines.
// g_level is not reset here; a test that changes it must restore it.
class GentransposeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = kernels_set_log_hook({&capture, &level});
    g_lines.clear();
  }
  void TearDown() override { kernels_set_log_hook(old_); }
  KernelLogHook old_{};
};

TEST_F(GentransposeLog, BadCodesAndFactorsLeaveTheDestinationUntouched) {
  const auto in = random_data(4096, 5);
  struct Case {
    int code, k, line;
  };
  // Codes 0 and 7 lie just outside the range 1 to 6; the others are valid codes with a factor k
  // that is refused. The last number is the one expected in the message.
  for (const Case c : {Case{0, 0, 324}, Case{7, 0, 324}, Case{5, 5, 356}, Case{6, 5, 376}, Case{5, 1, 356}}) {
    CanaryBuffer out(4096, 6);
    Plan p;
    p.w[0] = c.code;
    p.w[1] = 3;
    p.w[2] = 2;
    p.w[3] = 100;
    p.w[6] = 4;
    // The factor sits in word 9 for a join and word 12 for a split. Code 5 with k = 5 therefore
    // reports shape [2 .. 5 9 4], and code 6 with k = 5 reports [2 .. 8 5 4].
    p.w[9] = c.code == 6 ? c.k : 9;
    p.w[10] = 16;
    p.w[12] = c.code == 5 ? c.k : 8;
    p.w[14] = 16;
    // SetUp clears the lines once per test, not per case, and the count below must be exactly one.
    g_lines.clear();
    EXPECT_EQ(gentranspose_run(p.w, out.data(), in.data()), 255) << "code " << c.code;
    EXPECT_MATCHES_REFERENCE(out, "code " << c.code);
    ASSERT_EQ(g_lines.size(), 1u);
    if (c.line == 324) {
      EXPECT_EQ(g_lines[0], "0|gentranspose:324::ERROR:Bad strategy code " + std::to_string(c.code) +
                                " for execute_transpose");
    } else {
      EXPECT_EQ(g_lines[0], "0|gentranspose:" + std::to_string(c.line) +
                                "::ERROR:Attempted transpose operation with strategy code " + std::to_string(c.code) +
                                " and output shape [2 .. " + std::to_string(p.w[12]) + " " + std::to_string(p.w[9]) +
                                " 4] is unsupported.");
    }
  }
}

TEST_F(GentransposeLog, TraceLineOnlyAboveLevelTen) {
  const auto in = random_data(64, 7);
  CanaryBuffer out(64, 8);
  Plan p;
  p.w[0] = 1;
  p.w[1] = 2;
  p.w[2] = 1;
  p.w[3] = 8;
  p.w[6] = 8;
  p.w[9] = 3;
  p.w[12] = 4;
  // Level 10 is the last silent one; 11 must give the line, with the level itself as its prefix.
  g_level = 10;
  EXPECT_EQ(gentranspose_run(p.w, out.data(), in.data()), 0);
  EXPECT_TRUE(g_lines.empty());
  g_level = 11;
  EXPECT_EQ(gentranspose_run(p.w, out.data(), in.data()), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "11|gentranspose:320:execute transpose: strat = 1; rows = 2; out_shape = [1 .. 4 3 8]");
  g_level = 0;
}

TEST(SarnTransposeTiled, ScratchSizesAndBadElements) {
  // The words are matrix count, rows, columns, element size, then row and matrix strides in bytes
  // for the input and for the output. With one matrix the matrix strides can be 0. Null pointers
  // make the call a query that returns the scratch size: 1024 even for these 50 bytes.
  const int32_t small[8] = {1, 5, 5, 2, 10, 0, 10, 0};
  EXPECT_EQ(sarn_transpose_tiled(nullptr, nullptr, nullptr, small), 1024);
  const int32_t big[8] = {1, 300, 300, 1, 300, 0, 300, 0};
  EXPECT_EQ(sarn_transpose_tiled(nullptr, nullptr, nullptr, big), 16384);
  const int32_t mid[8] = {1, 20, 9, 1, 9, 0, 20, 0};
  EXPECT_EQ(sarn_transpose_tiled(nullptr, nullptr, nullptr, mid), 128 * 32);
  // 3 is not a power of two and 32 is above the largest size, 16. Both the query and the real call
  // must return -1, the latter before it writes anything.
  for (int32_t e : {3, 32}) {
    const int32_t bad[8] = {1, 4, 4, e, 4 * e, 0, 4 * e, 0};
    EXPECT_EQ(sarn_transpose_tiled(nullptr, nullptr, nullptr, bad), -1);
    alignas(128) uint8_t scratch[1024];
    CanaryBuffer out(256, 1);
    const auto in = random_data(512, 2);
    EXPECT_EQ(sarn_transpose_tiled(out.data(), in.data(), scratch, bad), -1);
    EXPECT_MATCHES_REFERENCE(out, "bad element size");
  }
}

TEST(SarnTransposeTiled, MatricesOfEveryElementSize) {
  for (uint32_t e : {1u, 2u, 4u, 8u, 16u})
    for (uint32_t r : {1u, 5u, 9u, 130u})
      for (uint32_t c : {1u, 7u, 33u, 129u}) {
        // Two matrices make the matrix strides matter; with one they would go untested.
        const uint32_t m = 2;
        const auto in = random_data(size_t(m) * r * c * e, e * r + c);
        const int32_t d[8] = {int32_t(m), int32_t(r), int32_t(c), int32_t(e), int32_t(c * e), int32_t(r * c * e),
                              int32_t(r * e), int32_t(r * c * e)};
        // The same descriptor is queried first, and the kernel then gets exactly the scratch size
        // it asked for.
        std::vector<uint8_t> scratch(size_t(sarn_transpose_tiled(nullptr, nullptr, nullptr, d)));
        // The result starts at offset 0 here, so the 128 spare bytes catch only writes past the
        // end.
        CanaryBuffer out(size_t(m) * r * c * e + 128, 3);
        const auto want = permute(in, {m, r, c}, {0, 2, 1}, e);
        std::memcpy(out.expected(), want.data(), want.size());
        EXPECT_EQ(sarn_transpose_tiled(out.data(), in.data(), scratch.data(), d), 0);
        EXPECT_MATCHES_REFERENCE(out, "e " << e << " r " << r << " c " << c);
      }
}

}  // namespace
}  // namespace gentranspose_test
