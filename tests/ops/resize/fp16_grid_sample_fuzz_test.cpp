// Parameter fuzz of the float16 grid samplers and deformable attention
// (ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS): small random extents that agree or
// not, random image and grid halves (NaNs, infinities), boundary words in the
// padding mode and the sampling constants. Each call returns success or its
// refusal (2), writes nothing past its output, and a refusal writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/resize/fp16_grid_sample.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_grid_sample_fuzz_test {
namespace {

using fe = PlainFloat16Tensor;
using Fe = PlainFloat16Tensor_TCM;
using ce = F16CroutonTensor;

// Overwrites the whole storage with random bytes, so the image halves take NaN and infinity
// patterns as well as ordinary values.
template <class T>
void fill(T& t, std::mt19937& rng) {
  auto* p = static_cast<uint8_t*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_bytes(); ++i) p[i] = uint8_t(rng());
}
// Looks at the canary bytes that follow the storage, so a store past the end shows even when the
// call reports success.
template <class T>
bool intact(T& t) {
  return canaries_after(t.raw_data(), t.total_storage_bytes());
}
float word_float(int32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
// A sensible constant, its boundary neighbours as integers, or any bit pattern.
float fuzz_float(std::mt19937& rng, float sensible) {
  // Half of the draws keep the sensible value, a quarter take any 32-bit pattern, and a quarter
  // hand the truncated integer to fuzz_word: 2.5 goes in as 2, -0.5 as 0.
  switch (rng() % 4) {
    case 0: return float(fuzz_word(rng, int32_t(sensible)));
    case 1: return word_float(int32_t(rng()));
    default: return sensible;
  }
}
// Grid halves mostly inside [-1.5, 1.5], some any pattern.
void fill_grid(uint16_t* g, uint32_t n, std::mt19937& rng) {
  // Five draws in six give a multiple of 0.001 from -1.5 (draw 0) to 1.5 (draw 3000), which
  // reaches past the image on both sides. The sixth keeps the low 16 bits of a raw draw.
  for (uint32_t i = 0; i < n; ++i)
    g[i] = rng() % 6 ? fp16_values::round16(double(int(rng() % 3001) - 1500) / 1000.0) : uint16_t(rng());
}

// Keeps the extent three times in four, otherwise draws 0 to 4, which may hit v again: v = 2 ends
// up changed in one case out of five.
uint32_t near_of(std::mt19937& rng, uint32_t v) { return rng() % 4 ? v : rng() % 5; }

TEST(Fp16GridSampleFuzz, FlatAndCroutonSamplers) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x145, 300);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(0);
  // Counts successful calls. With 300 iterations there are 2400 calls, and the check at the end
  // needs more than 300 * 8 / 4 = 600 successes.
  uint64_t ran = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // Every extent but the depth may be zero, so empty batches, images and grids occur. The order
    // of the draws is part of the input: adding or moving one changes all later values for the
    // same seed.
    const uint32_t B = rng() % 3, H = rng() % 5, W = rng() % 6, C = 1 + rng() % 70, Ho = rng() % 3, Wo = rng() % 70;
    auto& in = ts.make<Fe>({near_of(rng, B), H, W, near_of(rng, C)});
    fill(in, rng);
    // The batch alone may disagree here; the depth mismatch for this group of calls comes from
    // out_d.
    auto& in_d = ts.make<fe>(std::vector<uint32_t>{near_of(rng, B), H, W, C});
    fill(in_d, rng);
    auto& crt = ts.make<ce>({B, H, W, C});
    // The crouton image is reached through its block table, 2048 bytes a block, so it cannot be
    // filled as one run like the flat tensors.
    for (unsigned i = 0; i < crt.blocktab_len(); ++i) {
      auto* blk = static_cast<uint8_t*>(*crt.blocktab_at(i));
      for (unsigned k = 0; k < 2048; ++k) blk[k] = uint8_t(rng());
    }
    auto& grid = ts.make<Fe>({B, Ho, Wo, near_of(rng, 2)});
    fill_grid(static_cast<uint16_t*>(grid.raw_data()), grid.total_storage_bytes() / 2, rng);
    auto& grid_d = ts.make<fe>({B, Ho, Wo, 2});
    fill_grid(static_cast<uint16_t*>(grid_d.raw_data()), grid_d.total_storage_bytes() / 2, rng);
    // One extent of each of the first two outputs may be off: the width of out, the depth of
    // out_d. out_c agrees with crt and grid_d in every extent.
    auto& out = ts.make<Fe>({B, Ho, near_of(rng, Wo), C});
    auto& out_d = ts.make<fe>({B, Ho, Wo, near_of(rng, C)});
    auto& out_c = ts.make<fe>({B, Ho, Wo, C});
    auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(align.raw_data()) = rng() % 2 ? 1.0f : 0.0f;
    auto& mode = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(pad.raw_data()) = fuzz_word(rng, int32_t(rng() % 3));
    auto& lanes = ts.make<Int32Tensor>({1, 1, 1, 1});
    // 288 words are nine constants of 32 equal lanes; one draw in eight gives 0 to 287 words
    // instead.
    auto& consts = ts.make<Int32Tensor>({1, 1, 1, rng() % 8 ? 288u : rng() % 288});
    // These are the values for unaligned corners, whatever align holds, so the two may contradict
    // each other.
    const float sensible[9] = {float(W), float(H), 0, 1.0f / float(W), 1.0f / float(H), 0, -0.5f, float(W) / 2,
                               float(H) / 2};
    auto* cw = static_cast<int32_t*>(consts.raw_data());
    // The inner bound handles a size that cuts a group: 100 words fill three groups and four lanes
    // of the fourth. The modulo keeps the index inside sensible for any storage size.
    for (unsigned k = 0; k * 32 < consts.total_storage_bytes() / 4; ++k) {
      const float v = fuzz_float(rng, sensible[k % 9]);
      for (unsigned l = 0; l < 32 && k * 32 + l < consts.total_storage_bytes() / 4; ++l) std::memcpy(&cw[k * 32 + l], &v, 4);
    }
    const std::string at = "seed " + std::to_string(plan.seed) + " it " + std::to_string(it);
    // The sampler runs as the argument, before this body. Refilling with canaries at the end
    // matters because several calls share one output: without it, untouched would see the previous
    // results. A failed assertion leaves just the lambda, so later calls still run.
    auto check = [&](GraphStatus st, auto& o) {
      ASSERT_TRUE(st == 0 || st == 2) << at << " status " << st;
      ran += st == 0;
      ASSERT_TRUE(intact(o)) << at;
      if (st != 0) {
        ASSERT_TRUE(untouched(o)) << at;
      }
      std::memset(o.raw_data(), kCanary, o.total_storage_bytes());
    };
    check(gridsample_shortd_hf_impl<Fe, Fe, Fe>(out, in, grid, align, mode, pad, lanes, consts), out);
    check(gridsample_shortd_nearest_hf<Fe, Fe, Fe>(out, in, grid, align, pad, lanes, consts), out);
    check(gridsample_opt_impl_hf<fe, fe, fe>(out_d, in_d, grid_d, align, mode, pad, lanes, consts), out_d);
    check(gridsample_opt_impl_hf_d16to32<fe, fe, fe>(out_d, in_d, grid_d, align, mode, pad, lanes, consts), out_d);
    check(gridsample_nearest_idx_hf<fe, fe, fe>(out_d, in_d, grid_d, align, pad, lanes, consts), out_d);
    check(gridsample_d32align_hf_crt2flat_impl<fe, ce, fe>(out_c, crt, grid_d, align, pad, lanes, consts), out_c);
    check(gridsample_nearest_hf_crt2flat<fe, ce, fe, 0>(out_c, crt, grid_d, align, pad, lanes, consts), out_c);
    check(gridsample_nearest_hf_crt2flat<fe, ce, fe, 1>(out_c, crt, grid_d, align, pad, lanes, consts), out_c);
  }
  // The bodies run, not only the refusals.
  EXPECT_GT(ran, plan.iterations * 8 / 4);
}

TEST(Fp16GridSampleFuzz, DeformableAttention) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x1145, 300);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(0);
  uint64_t ran = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t B = rng() % 3, H = rng() % 5, W = rng() % 6, D = 1 + rng() % 34, P = rng() % 9, Q = rng() % 70;
    auto& value = ts.make<Fe>({near_of(rng, B), H, W, D});
    fill(value, rng);
    auto& loc = ts.make<Fe>({near_of(rng, B), near_of(rng, P), Q, near_of(rng, 2)});
    fill_grid(static_cast<uint16_t*>(loc.raw_data()), loc.total_storage_bytes() / 2, rng);
    auto& wt = ts.make<Fe>({B, P, near_of(rng, Q), 1});
    fill(wt, rng);
    auto& out = ts.make<Fe>({B, 1, near_of(rng, Q), D});
    // Three words in the last extent per point and query, or a random smaller size. The + 1
    // includes the full size and keeps the modulus nonzero when P or Q is 0.
    auto& scratch = ts.make<Fe>({1, 1, 1, rng() % 4 ? 3 * P * Q : rng() % (3 * P * Q + 1)});
    auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(align.raw_data()) = fuzz_float(rng, 0.0f);
    const std::string at = "seed " + std::to_string(plan.seed) + " it " + std::to_string(it);
    for (int m = 0; m < 4; ++m) {
      // The mode is a template argument, so the loop variable has to be mapped to four separate
      // instantiations.
      const GraphStatus st = m == 0   ? fused_deform_attn_ci_impl_fp16<0>(out, scratch, value, loc, wt, align)
                             : m == 1 ? fused_deform_attn_ci_impl_fp16<1>(out, scratch, value, loc, wt, align)
                             : m == 2 ? fused_deform_attn_ci_impl_fp16<2>(out, scratch, value, loc, wt, align)
                                      : fused_deform_attn_ci_impl_fp16<3>(out, scratch, value, loc, wt, align);
      ASSERT_TRUE(st == 0 || st == 2) << at << " status " << st;
      ran += st == 0;
      // The scratch tensor is checked for overruns but not for being untouched, since a refusal is
      // held to leaving the output alone.
      ASSERT_TRUE(intact(out) && intact(scratch)) << at;
      if (st != 0) {
        ASSERT_TRUE(untouched(out)) << at;
      }
      std::memset(out.raw_data(), kCanary, out.total_storage_bytes());
    }
  }
  EXPECT_GT(ran, plan.iterations / 2);
}

}  // namespace
}  // namespace fp16_grid_sample_fuzz_test
}  // namespace ops_int_test
