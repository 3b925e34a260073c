// Run-time indices of the sparse ops with boundary values: offset-table
// slots, gather indices and dense keys of 0, 1, 2^31, 2^32 - 1 among valid
// ones. Each call either refuses (255, output untouched) or equals a scalar
// model; nothing is read or written outside the operands.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ops/conv/sparse_conv.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sparse_fuzz_test {
namespace {

// A quarter of the draws come from the boundary values. Read as int32_t, 2^32 - 1 becomes -1, the
// legal "nothing here" marker, while 2^31 becomes the most negative value and is out of range for
// every table. 1 is out of range only when valid_below is 1.
int32_t pick(std::mt19937& rng, uint32_t valid_below) {
  if (rng() % 4 != 0) return int32_t(rng() % (valid_below + 1)) - 1;  // -1 .. valid_below - 1
  return int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 4]));
}

// One generator feeds all iterations, so iteration n depends on every draw before it: replaying a
// failure takes the same seed and at least n + 1 iterations.
TEST(SparseFuzz, OffsetSlotsGatherIndicesAndDenseKeys) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x16112, 300);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it);
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t R = 1 + rng() % 5, taps = 1 + rng() % 3, Cin = 1 + rng() % 3, Cout = 1 + rng() % 3, F = 1 + rng() % 4;
    auto& feat = ts.make<QuantUint8Tensor>({1, 1, F, Cin}, 3, 1.0f);
    for (uint32_t i = 0; i < F * Cin; ++i) static_cast<uint8_t*>(feat.raw_data())[i] = uint8_t(rng());
    auto& off = ts.make<Int32Tensor>({1, 1, R, 1 + taps});
    auto* o = static_cast<int32_t*>(off.raw_data());
    bool valid = true;
    for (uint32_t r = 0; r < R; ++r) {
      // About one row in five has no output site. This does not enter into valid: a bad slot in
      // such a row still has to refuse the whole call.
      o[r * (1 + taps)] = rng() % 5 == 0 ? -1 : int32_t(r);
      for (uint32_t k = 0; k < taps; ++k) {
        const int32_t s = pick(rng, F);
        o[r * (1 + taps) + 1 + k] = s;
        valid = valid && (s == -1 || (s >= 0 && uint32_t(s) < F));
      }
    }
    auto& w = ts.make<QuantUint8Tensor_5D>({1, 1, taps, Cin, Cout}, 5, 1.0f);
    // Weights 0 .. 15 less the offset 5 give -5 .. 10, so a sum over at most three channels stays
    // within 3 * 252 * 10 = 7560, which a float holds exactly.
    for (uint32_t i = 0; i < taps * Cin * Cout; ++i) static_cast<uint8_t*>(w.raw_data())[i] = uint8_t(rng() % 16);
    auto& st = ts.make<QuantUint8Tensor>({1, 1, 1, Cout});
    for (uint32_t c = 0; c < Cout; ++c) static_cast<uint8_t*>(st.raw_data())[c] = uint8_t(rng());
    // The output scale 4 against input scales of 1 gives the model's factor of 0.25.
    auto& out = ts.make<QuantUint8Tensor>({1, 1, R, Cout}, 0, 4.0f);
    const int rc = do_conv<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_5D, QuantUint8Tensor>(
        out, feat, off, w, st);
    ASSERT_EQ(rc, valid ? 0 : 255);
    // Checked before the branch, so it holds for refused and accepted calls alike.
    ASSERT_EQ(after_storage(out)[0], kCanary);
    if (!valid) {
      ASSERT_TRUE(untouched(out));
    } else {
      auto const* f = static_cast<uint8_t const*>(feat.raw_data());
      auto const* wb = static_cast<uint8_t const*>(w.raw_data());
      for (uint32_t r = 0; r < R; ++r)
        for (uint32_t co = 0; co < Cout; ++co) {
          int64_t v = static_cast<uint8_t const*>(st.raw_data())[co];
          for (uint32_t k = 0; k < taps; ++k) {
            const int32_t s = o[r * (1 + taps) + 1 + k];
            int32_t acc = 0;
            // A missing site or tap leaves acc at 0, so a row without a site ends as its starting
            // bytes from st.
            if (o[r * (1 + taps)] != -1 && s != -1)
              for (uint32_t ci = 0; ci < Cin; ++ci)
                acc += (int32_t(f[s * Cin + ci]) - 3) * (int32_t(wb[(k * Cin + ci) * Cout + co]) - 5);
            const float p = float(acc) * 0.25f;
            // Halves round away from zero: acc 2 gives 0.5 and adds 1, acc -2 subtracts 1. The
            // clamp runs after every tap, so tap order matters: 250 with +10 then -10 goes to 255,
            // then 245, not back to 250.
            v = std::clamp<int64_t>(v + int64_t(std::trunc(p + (p < 0 ? -0.5f : 0.5f))), 0, 255);
          }
          ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[r * Cout + co], v);
        }
    }
    // Gathers: indices beyond the source refused.
    const uint32_t N = 1 + rng() % 4, SR = 1 + rng() % 3;
    // The source needs no set contents, as only the status and the canary are checked for the
    // gather.
    auto& src = ts.make<QuantUint8Tensor_TCM>({1, 1, SR, 128});
    auto& idx = ts.make<Int32Tensor>({1, 1, N, 1});
    bool ok = true;
    for (uint32_t i = 0; i < N; ++i) {
      const int32_t v = pick(rng, SR);
      static_cast<int32_t*>(idx.raw_data())[i] = v;
      ok = ok && (v == -1 || (v >= 0 && uint32_t(v) < SR));
    }
    auto& rows = ts.make<QuantUint8Tensor_TCM>({1, 1, N, 128}, 9, 1.0f);
    ASSERT_EQ((sparse_conv_data_align<true, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, Int32Tensor>(rows, src, idx)),
              ok ? 0 : 255);
    ASSERT_EQ(after_storage(rows)[0], kCanary);
    // Dense: any key; those outside the output skipped.
    auto& keys = ts.make<Int32Tensor>({1, 1, 1, 3});
    // Extents 2, 3, 3 take two bits each, so keys below 64 cover every packed coordinate,
    // including ones outside the output: 17 is (1, 0, 1), but 63 is (3, 3, 3).
    for (uint32_t i = 0; i < 3; ++i) static_cast<int32_t*>(keys.raw_data())[i] = pick(rng, 64);
    auto& frows = ts.make<QuantUint8Tensor>({1, 1, 3, 2});
    auto& dense = ts.make<QuantUint8Tensor>({2, 3, 3, 2}, 7, 1.0f);
    // Unlike the two ops above, a bad key is no ground for refusal here, so the status must be 0
    // whatever was drawn.
    ASSERT_EQ((sparse_to_dense<QuantUint8Tensor, Int32Tensor>(dense, keys, frows)), 0);
    ASSERT_EQ(after_storage(dense)[0], kCanary);
  }
}

}  // namespace
}  // namespace sparse_fuzz_test
}  // namespace ops_int_test
