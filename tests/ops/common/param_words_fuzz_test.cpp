// Parameter, index and count words of the Hadamard passes, the weight-scale
// conversion, Dense and the index convolution set to boundary values, their
// neighbours and random words: every run either succeeds or fails cleanly,
// and no byte past an output's storage changes. ZP_FUZZ_SEED and
// ZP_FUZZ_ITERATIONS replace the defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/matmul/dense.h"
#include "ops/matmul/hadamard_inter_crt.h"
#include "ops/conv/indice_conv.h"
#include "ops/quant/sfxp_convert.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace param_words_fuzz_test {
namespace {

template <class T>
void fill_words(T& t, unsigned n, std::mt19937& rng, std::vector<int32_t> const& sensible) {
  auto* w = static_cast<int32_t*>(t.raw_data());
  for (unsigned i = 0; i < n; ++i) w[i] = fuzz_word(rng, sensible[i % sensible.size()]);
}

TEST(ParamWordsFuzz, EveryRunSucceedsOrFailsCleanly) {
  zp_test::LogCapture quiet;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x79, 300);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    zp_test::FuzzInputScope bound("the parameter words", it);
    Tensors ts;
    // Hadamard: P[0], P[1] and the slice word.
    {
      auto& out = ts.make<QInt16CroutonTensor>({1, 16, 16, 64});
      auto& in = ts.make<QUint16CroutonTensor>({1, 16, 16, 64}, 100);
      auto& p = ts.make<Int32Tensor>({1, 1, 1, 2});
      fill_words(p, 2, rng, {4, 6});
      const GraphStatus st = fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(
          out, in, p, p, trisk::OsS(static_cast<uint32_t>(fuzz_word(rng, 2 | 1 << 16))));
      ASSERT_TRUE(st == 0 || st == -1) << st;
    }
    // Weight scale: the three record words and the multipliers.
    {
      auto& out = ts.make<QUint16CroutonTensor>({1, 8, 5, 32});
      auto& in = ts.make<QUint8CroutonTensor>({1, 8, 5, 32}, 128);
      auto& m = ts.make<Int32Tensor>({1, 1, 1, 8});
      auto& r = ts.make<Int32Tensor>({1, 1, 1, 3});
      fill_words(m, 8, rng, {3});
      fill_words(r, 3, rng, {0, 1, 2});
      const GraphStatus st =
          per_channel_quant_convert_impl<QUint16CroutonTensor, QUint8CroutonTensor, Int32Tensor, 1>(out, in, m, r);
      ASSERT_EQ(st, 0);
    }
    // Dense: index rows, the spatial shape and the batch count.
    {
      auto& out = ts.make<PlainFloat5DTensor>({2, 2, 3, 4, 3});
      auto& feat = ts.make<PlainFloatTensor>({1, 1, 5, 3});
      auto& idx = ts.make<Int32Tensor>({1, 1, 5, 4});
      auto& sp = ts.make<Int32Tensor>({1, 1, 1, 3});
      auto& bt = ts.make<Int32Tensor>({1, 1, 1, 1});
      fill_words(idx, 20, rng, {1, 1, 2, 3});
      fill_words(sp, 3, rng, {2, 3, 4});
      fill_words(bt, 1, rng, {2});
      const GraphStatus st = rng() % 2 ? dense_impl(out, feat, idx, sp, bt) : dense_single_batch_impl(out, feat, idx, sp);
      ASSERT_TRUE(st == 0 || st == 255) << st;
      ASSERT_TRUE(canaries_after(out.raw_data(), 4 * 2 * 2 * 3 * 4 * 3));
    }
    // Index convolution: pairs, counts, the output count and the flag.
    {
      auto& out = ts.make<PlainFloatTensor>({1, 1, 4, 2});
      auto& feat = ts.make<PlainFloatTensor>({1, 1, 5, 3});
      auto& filt = ts.make<PlainFloatTensor>({1, 3, 3, 2});
      auto& pairs = ts.make<Int32Tensor>({1, 2, 3, 5});
      auto& counts = ts.make<Int32Tensor>({1, 1, 1, 3});
      auto& m = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& sub = ts.make<Int32Tensor>({1, 1, 1, 1});
      std::memset(feat.raw_data(), 0, 60);
      std::memset(filt.raw_data(), 0, 72);
      fill_words(pairs, 30, rng, {1, 2, 3});
      fill_words(counts, 3, rng, {2, 5, 1});
      fill_words(m, 1, rng, {4});
      fill_words(sub, 1, rng, {1});
      const GraphStatus st = indice_conv_ref<Tensor, Tensor>(out, feat, filt, pairs, counts, m, sub);
      ASSERT_TRUE(st == 0 || st == -1) << st;
      ASSERT_TRUE(canaries_after(out.raw_data(), 4 * 4 * 2));
    }
  }
}

}  // namespace
}  // namespace param_words_fuzz_test
}  // namespace ops_int_test

// The fuzzers' allocation limit as this program keeps it (fuzz_limits.h,
// ZP_FUZZ_LIMIT_WHILE_FUZZING): other tests here make tensors past 256 MiB,
// so the limit holds only while a fuzzer's input lives. Then a request over
// it is refused and counted in the normal build, and counted (the sanitizer's
// allocator serves it) in the sanitizer build; either way the input fails.
namespace ops_int_test {
namespace fuzz_limit_span_test {
namespace {

constexpr size_t kOver = (size_t{256} << 20) + 1;

// The request, touched so that it is not left out.
bool served(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) static_cast<volatile char*>(p)[n - 1] = 1;
  std::free(p);
  return p != nullptr;
}

TEST(FuzzLimitSpan, ARequestOverTheLimitFailsAnInputAndPassesOutsideOne) {
  if (!zp_test::fuzz_allocations_hooked()) GTEST_SKIP() << "no allocation hook in this build";
  zp_test::take_fuzz_allocations();
  EXPECT_TRUE(served(kOver)) << "no input lives";
  EXPECT_EQ(zp_test::take_fuzz_allocations().over_limit, 0u);
  {
    zp_test::FuzzInput input;
    served(kOver);
    EXPECT_FALSE(input.within("the request"));
  }
  {
    zp_test::FuzzInput input;
    EXPECT_TRUE(served(size_t{256} << 20)) << "the limit itself";
    EXPECT_TRUE(input.within("256 MiB"));
  }
  EXPECT_TRUE(served(kOver)) << "the input is gone";
  EXPECT_EQ(zp_test::take_fuzz_allocations().over_limit, 0u);
}

}  // namespace
}  // namespace fuzz_limit_span_test
}  // namespace ops_int_test
