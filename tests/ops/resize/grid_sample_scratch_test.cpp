// Short-depth grid sampling with a working tensor: the scratch form equals
// the short-depth op (over DDR types it is that op), the double-buffered form
// equals the scratch form at every depth (one channel and past 64 too), the
// early exits match the short-depth ones, and the shape and working-tensor
// refusals give 2 and write nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ops/resize/grid_sample.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/resize/grid_sample_tables.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace grid_sample_scratch_test {
namespace {

// Checks the short-depth grid sampling forms that take a working tensor against the plain
// short-depth op and against each other, with no model of the arithmetic. inputs() builds all
// operands of a case from a seed, and run_work() adds the working tensor as a second output. The
// same Inputs go to each form under comparison, so a difference in the result comes from the op.
// The refusal tests then vary one shape or working size at a time, and direct calls check that a
// refused output keeps its contents.
OpTensor fi(std::vector<int32_t> v) { return tensor("fi", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }
OpTensor ff1(float f) { return tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{f})); }

// di is {batch, height, width, depth}. The grid and output take their batch from di[0] and their
// height and width from Ho and Wo.
struct Case {
  unsigned bits;
  std::vector<uint32_t> di;
  uint32_t Ho, Wo;
};

// izp and istep describe the input and are reused for the output, so results need no change of
// scale.
struct Inputs {
  std::vector<OpTensor> ops;
  std::vector<uint32_t> dout;
  int32_t izp;
  float istep;
};

// A grid over [-1.2, 1.2] with a few far points and dead runs of 64.
Inputs inputs(Case const& c, std::string const& t, int32_t pad, bool ac, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t top = c.bits == 16 ? 65535 : 255;
  const int32_t gzp = c.bits == 16 ? 32700 : 126, izp = c.bits == 16 ? 30000 : 100;
  const float gst = c.bits == 16 ? 1.0f / 24000 : 1.0f / 96;
  const uint32_t n = c.di[0] * c.di[1] * c.di[2] * c.di[3], points = c.di[0] * c.Ho * c.Wo;
  std::vector<uint8_t> in, grid;
  // Appends a code low byte first: 0x1234 becomes 0x34, 0x12. An 8-bit case writes one byte.
  auto put = [&](std::vector<uint8_t>& v, uint32_t q) {
    v.push_back(uint8_t(q));
    if (c.bits == 16) v.push_back(uint8_t(q >> 8));
  };
  for (uint32_t i = 0; i < n; ++i) put(in, rng() % (top + 1));
  for (uint32_t p = 0; p < points; ++p)
    for (unsigned k = 0; k < 2; ++k) {
      double g = -1.2 + 2.4 * double(rng() % 10001) / 10000.0;
      // p / 64 numbers the runs, so points 128 to 191 form the first dead one; cases with fewer
      // points have none. The clamp below turns 3.5 into the top code, near 1.37 for 16 bits and
      // 1.34 for 8.
      if (rng() % 23 == 0 || (p / 64) % 3 == 2) g = 3.5;  // every third run of 64 wholly outside
      put(grid, uint32_t(std::min<long>(std::max<long>(std::lround(g / gst) + gzp, 0), top)));
    }
  // The depth argument is 0 because these grids hold only x and y.
  const auto coef = grid_tables::coef_words(c.bits, gzp, gst, 0, c.di[1], c.di[2], ac, pad);
  Inputs r;
  r.izp = izp;
  r.istep = 0.01f;
  r.dout = {c.di[0], c.Ho, c.Wo, c.di[3]};
  // The order must match the op signatures: input, grid, align, mode, padding, gather control,
  // coefficients. The gather control depends on depth and bytes per element, so it is rebuilt for
  // each case.
  r.ops = {tensor(t, c.di, in, izp, r.istep),
           tensor(t, {c.di[0], c.Ho, c.Wo, 2}, grid, gzp, gst),
           ff1(ac ? 1.0f : 0.0f),
           fi({0}),
           fi({pad}),
           fi(grid_tables::gather_ctl(c.di[3], c.bits / 8)),
           fi(coef)};
  return r;
}

// The working tensor is one row of work_elements in the same type as the output. Its size counts
// elements, not bytes, so callers scale it by the elements per vector.
OpRunner::Result run_work(OpRunner& runner, std::string const& sig, std::string const& t, Inputs const& in,
                          uint32_t work_elements) {
  return runner.run(sig, in.ops,
                    {out_of(t, in.dout, in.izp, in.istep), out_of(t, {1, 1, 1, work_elements}, in.izp, in.istep)}, 0);
}

TEST(GridSampleScratch, EqualsTheShortDepthOpAndDoubleBufferedEqualsScratch) {
  OpRunner runner;
  const std::vector<Case> cases = {
      {16, {1, 5, 7, 1}, 9, 23},   // one channel: a pass of 64 points is one group
      {16, {2, 4, 6, 3}, 7, 11},   // groups of 21 points
      {8, {2, 4, 6, 5}, 5, 30},    // groups of 12
      {16, {1, 3, 4, 64}, 5, 5},   // one point per group
      {16, {1, 3, 4, 70}, 4, 5},   // past 64: the DDR steps
      {8, {1, 6, 6, 1}, 10, 13},
  };
  unsigned seed = 11;
  for (auto const& c : cases)
    for (int32_t pad : {0, 1, 2})
      for (bool early : {false, true}) {
        // early also sets align in the inputs() call below: the early-exit forms run with align
        // on, the others with it off.
        const std::string e = c.bits == 16 ? "H" : "B";
        const std::string suffix = early ? ".early_exit" : "";
        const uint32_t vec = c.bits == 16 ? 64 : 128;  // elements per vector
        for (std::string t : {"f" + e, "F" + e}) {
          const Inputs in = inputs(c, t, pad, early, seed++);
          auto want = runner.run("GridSample.shortD" + suffix + "@" + t + "*3.t.fi*4", in.ops,
                                 out_of(t, in.dout, in.izp, in.istep));
          ASSERT_EQ(want.status, 0);
          // Four vectors are 256 elements for 16 bits and 512 for 8 bits, the least the scratch
          // form accepts in VTCM. The double-buffered form below needs twice that.
          auto scratch = run_work(runner, "GridSample_Scratch.shortD" + suffix + "@" + t + "*4.t.fi*4", t, in, 4 * vec);
          ASSERT_EQ(scratch.load, 0) << t;
          ASSERT_EQ(scratch.status, 0) << t;
          EXPECT_EQ(scratch.elements, want.elements) << t << " D " << c.di[3] << " pad " << pad << " early " << early;
          auto dbl = run_work(runner, "GridSample_double_buffer.shortD" + suffix + "@" + t + "*4.t.fi*4", t, in,
                              8 * vec);
          ASSERT_EQ(dbl.status, 0) << t;
          // The VTCM rule of the early exit: the double-buffered DDR forms
          // gather too, so they equal the VTCM scratch form.
          if (t[0] == 'F' || !early || c.bits == 8) {
            EXPECT_EQ(dbl.elements, want.elements) << t << " D " << c.di[3] << " pad " << pad << " early " << early;
          }
          if (t[0] == 'f' && early && c.bits == 16) {
            auto vt = run_work(runner, "GridSample_Scratch.shortD.early_exit@F" + e + "*4.t.fi*4", "F" + e,
                               inputs(c, "F" + e, pad, early, seed - 1), 4 * vec);
            EXPECT_EQ(dbl.elements, vt.elements) << "D " << c.di[3] << " pad " << pad;
          }
        }
      }
}

TEST(GridSampleScratch, WrongDimensionsLogTheShapesAndGive2) {
  OpRunner runner;
  const Case c{16, {1, 4, 5, 3}, 2, 6};
  const Inputs in = inputs(c, "FH", 0, false, 3);
  // The capture must exist before the run, or the message would be missed.
  zp_test::LogCapture log;
  auto r = runner.run("GridSample_Scratch.shortD@FH*4.t.fi*4", in.ops,
                      {out_of("FH", {1, 2, 6, 4}, in.izp), out_of("FH", {1, 1, 1, 256})}, 0);
  EXPECT_EQ(low_byte(r.status), 2u);
  EXPECT_TRUE(log.contains("grid_sample:1064::ERROR:Wrong dimensions. Input size is [1, 4, 5, 3], Grid size is "
                           "[1, 2, 6, 2] and Output size is [1, 2, 6, 4]\n"));
  // The DDR rows check nothing of their own: the short-depth op's checks.
  const Inputs d = inputs(c, "fH", 0, false, 3);
  r = runner.run("GridSample_Scratch.shortD@fH*4.t.fi*4", d.ops,
                 {out_of("fH", {1, 2, 6, 3}, d.izp), out_of("fH", {1, 1, 1, 1})}, 0);
  // A working tensor of one element is accepted here, so the size rule holds only for the VTCM
  // scratch form.
  EXPECT_EQ(r.status, 0);
}

TEST(GridSampleScratch, WorkingTensorsTooSmallGive2AndWriteNothing) {
  OpRunner runner;
  const Case c{8, {1, 4, 5, 3}, 2, 6};
  for (std::string t : {"fB", "FB"}) {
    const Inputs in = inputs(c, t, 0, false, 5);
    // 1023 elements are refused and 1024 accepted, for DDR and VTCM alike, which fixes the limit
    // at exactly eight 128-byte vectors.
    EXPECT_EQ(low_byte(run_work(runner, "GridSample_double_buffer.shortD@" + t + "*4.t.fi*4", t, in, 8 * 128 - 1).status),
              2u)
        << t;
    EXPECT_EQ(run_work(runner, "GridSample_double_buffer.shortD@" + t + "*4.t.fi*4", t, in, 8 * 128).status, 0) << t;
  }
  const Inputs in = inputs(c, "FB", 0, false, 5);
  EXPECT_EQ(low_byte(run_work(runner, "GridSample_Scratch.shortD@FB*4.t.fi*4", "FB", in, 4 * 128 - 1).status), 2u);
  // Direct: the refusals leave the output as it was.
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 2, 2, 1});
  // 100 elements are below both limits, 512 for the scratch form and 1024 for the double-buffered
  // one, so this one tensor serves both refusals.
  auto& work = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 100});
  auto& inp = ts.make<QuantUint8Tensor_TCM>({1, 2, 2, 1});
  auto& grid = ts.make<QuantUint8Tensor_TCM>({1, 2, 2, 2});
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& word = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& table = ts.make<Int32Tensor>({1, 1, 1, 160});
  at(word, 0, 0, 0, 0) = 0;
  EXPECT_EQ((gridsample_scratch_shortd_impl<QuantUint8Tensor_TCM, false>(out, work, inp, grid, align, word, word,
                                                                          table, table)),
            2);
  EXPECT_EQ((gridsample_double_buffer_shortd<QuantUint8Tensor_TCM, true>(out, work, inp, grid, align, word, word,
                                                                           table, table)),
            2);
  // Must stay ahead of the accepted run at the end, which uses the same output.
  EXPECT_TRUE(untouched(out));
  auto& wrong = ts.make<QuantUint8Tensor_TCM>({1, 2, 3, 1});
  // 512 elements are just enough, so the next refusal comes from the 2 x 3 output against a 2 x 2
  // grid.
  auto& big = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 512});
  EXPECT_EQ((gridsample_scratch_shortd_impl<QuantUint8Tensor_TCM, false>(wrong, big, inp, grid, align, word, word,
                                                                          table, table)),
            2);
  EXPECT_TRUE(untouched(wrong));
  // A run gathers into the working tensor's first vectors.
  EXPECT_EQ((gridsample_scratch_shortd_impl<QuantUint8Tensor_TCM, false>(out, big, inp, grid, align, word, word,
                                                                          table, table)),
            0);
  // Only the use of the working tensor is checked here; the sampled values are covered by the
  // comparisons in the first test.
  EXPECT_FALSE(untouched(big));
}

}  // namespace
}  // namespace grid_sample_scratch_test
}  // namespace ops_int_test
