// The fully connected layer's ops, the reference matmuls, grouped weight
// expansion and mxfp4 decompression over random shapes (each operand on its
// own, so most do not agree), random contents, boundary scalars and steps:
// every call returns 0, 2 or 255 and writes nothing past an output's storage.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/matmul/matmul.h"
#include "ops/matmul/matmul_opt.h"
#include "ops/matmul/mxfp4_weights.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

// Declared at global scope, before the test namespaces open, so that the calls below link to the
// op itself and not to a name inside those namespaces.
GraphStatus zero_group_weights_impl(Tensor& out, Tensor const& in, Tensor const& groups);

namespace ops_int_test {
namespace matmul_ops_fuzz_test {
namespace {

using namespace trisk::matmul_opt;

// The state of one fuzz run. Everything random comes from rng, so the seed decides the draws. ts
// owns the tensors, exact the storage that input tensors are pointed at, last the number of the
// body just called, for failure messages, and tails the guard bytes behind the current call's
// outputs.
struct Fuzz {
  std::mt19937 rng;
  std::unique_ptr<Tensors> ts = std::make_unique<Tensors>();
  unsigned last = 0;
  std::vector<std::unique_ptr<uint8_t[]>> exact;
  std::vector<uint8_t const*> tails;

  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  // Sizes sit at zero, at one, and on and just past the multiples of 4 and 32 that the kernels
  // group by; 130 also passes a 128-byte vector by two.
  std::vector<uint32_t> dims() {
    static const uint32_t b[] = {0, 1, 2, 3}, h[] = {0, 1, 3, 32, 33}, d[] = {0, 1, 4, 5, 32, 33, 64, 130};
    return {pick(b), pick(b), pick(h), pick(d)};
  }
  // Repacked weights mostly, any shape now and then.
  std::vector<uint32_t> tiles() {
    // Four draws in five give the repacked form [tiles, groups, 32, 4], where either count may be
    // zero.
    static const uint32_t t[] = {0, 1, 2, 3}, g[] = {0, 1, 2, 33};
    if (rng() % 5 == 0) return dims();
    return {pick(t), pick(g), 32, 4};
  }
  // Keeps the agreeing shape in two draws of three. An op with several operands thus still gets a
  // matching set often enough to compute, while the rest exercise the refusals.
  std::vector<uint32_t> like(std::vector<uint32_t> const& d) { return rng() % 3 == 0 ? dims() : d; }
  float step() {
    // Zero, NaN and infinity make step ratios that are not finite, while 1e-30 and 3e7 make finite
    // ones far outside what a 32-bit multiplier can hold.
    static const float s[] = {1.0f, 0.5f, 0.01f, 3.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 1e-30f, 3e7f};
    return pick(s);
  }
  float boundary() {
    // 2147483648 is 2^31, the first float past INT32_MAX. 4294967295 has no exact float and
    // becomes 2^32, and the next entry is 2^62.
    static const float v[] = {0.0f, 1.0f, 2.0f, 2147483648.0f, 4294967295.0f, 4611686018427387904.0f, -1.0f, 0.7f,
                              -0.5f, 300.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    return pick(v);
  }
  int32_t offset() {
    static const int32_t o[] = {0, 0, 1, 3, 128, -7, 32768, 65535, INT32_MAX, INT32_MIN};
    return pick(o);
  }
  template <class T>
  T& make(std::vector<uint32_t> d) {
    // For inputs. The contents are random bytes whatever the element type, so float operands also
    // carry NaNs, infinities and denormals.
    T& t = ts->make<T>(d, offset(), step());
    // Exactly the storage: a read past it leaves the allocation.
    exact.push_back(std::make_unique<uint8_t[]>(t.total_storage_bytes() + 1));
    t.set_raw_data_despite_danger(exact.back().get());
    auto* p = static_cast<uint8_t*>(t.raw_data());
    for (unsigned k = 0; k < t.total_storage_bytes(); ++k) p[k] = uint8_t(rng());
    return t;
  }
  template <class T>
  T& output(std::vector<uint32_t> d) {
    // Outputs keep the storage that Tensors gave them, because the guard bytes behind it are what
    // the test inspects. The offset is zero in four draws of five: three quarters directly, and a
    // fifth of the rest through offset(), where zero is listed twice.
    T& t = ts->make<T>(d, rng() % 4 == 0 ? offset() : 0, step());
    tails.push_back(after_storage(t));
    return t;
  }
  PlainFloatTensor& scalar() {
    // One draw in ten has no element at all, and then nothing may be stored through the pointer.
    const uint32_t r = rng() % 10;
    auto& t = make<PlainFloatTensor>({1, 1, 1, r == 0 ? 0u : 1u});
    if (r != 0) static_cast<float*>(t.raw_data())[0] = boundary();
    return t;
  }
  // k is the value that suits the other operands. It goes into word 1 half the time, otherwise an
  // edge value does; word 0 keeps its random bytes. With one word, a draw in six, there is no word
  // 1 to set.
  Int32Tensor& params(uint32_t k) {
    static const int32_t edge[] = {0, 1, -1, INT32_MAX, INT32_MIN, 64, 128};
    auto& t = make<Int32Tensor>({1, 1, 1, rng() % 6 == 0 ? 1u : 2u});
    if (t.total_storage_elements() == 2) static_cast<int32_t*>(t.raw_data())[1] = rng() % 2 ? int32_t(k) : pick(edge);
    return t;
  }
};

GraphStatus one_call(Fuzz& f) {
  using Q32 = QuantInt32Tensor;
  using U8 = QuantUint8Tensor;
  using I8 = QuantInt8Tensor;
  // Bodies 0 to 20 have their own case and 21 falls to the default. A new body needs the modulus
  // raised too, or it is never drawn.
  f.last = f.rng() % 22;
  auto d = f.dims();
  // Drawn for every body, used or not.
  const auto w = f.tiles();
  // The reference loops go element by element: smaller matrices.
  if (f.last >= 17 && f.last <= 19) d = {d[0], d[1], d[2] % 5, d[3] % 34};
  // The shapes given to like() are the ones that would agree with the other operands: 32 output
  // columns per weight tile, or 64 words per tile where an accumulator takes two. d[3] and the
  // tile's group count are still drawn apart, so the reduction length seldom matches.
  switch (f.last) {
    case 0:
      return matmul_qu8xqx8_32_sarn_wrapper(f.output<Q32>(f.like({1, 1, d[2], 32 * w[0]})), f.make<U8>(d), f.make<I8>(w),
                                            f.make<Q32>(f.like({1, 1, 1, 32 * w[0]})));
    case 1:
      return matmul_qu8xqx8_32_sarn_wrapper(f.output<Q32>(f.like({d[0], d[1], d[2], 32 * w[0]})), f.make<U8>(d),
                                            f.make<U8>(w), f.make<Q32>(f.like({d[0], 1, 1, 32 * w[0]})));
    case 2:
      return matmul_qu16xqx8_64_sarn_wrapper(f.output<Q32>(f.like({d[0], d[1], d[2], 64 * w[0]})),
                                             f.make<QuantUint16Tensor>(d), f.make<U8>(w),
                                             f.make<Q32>(f.like({1, 1, 1, 64 * w[0]})));
    case 3:
      return gen_weight_paddings(f.output<Int32Tensor>(f.like({1, 1, 4, 2})), f.make<I8>(d));
    case 4:
      return gen_gemmsumA_paddings(f.output<Int32Tensor>(f.like({1, 1, 4, 2})), f.make<U8>(d));
    case 5:
      return gen_bias_paddings(f.output<Int32Tensor>(f.like({1, 1, 4, 2})), f.make<Q32>(d));
    case 6:
      return repack_matmul_weights(f.output<U8>(w), f.make<U8>(f.like({1, 1, 32 * w[0], 4 * w[1]})));
    case 7:
      return repack_matmul_weights(f.output<I8>(w), f.make<I8>(f.like({1, 1, 32 * w[0], 4 * w[1]})));
    case 8:
      return matmul_SARN_compute_in_offset_vec(f.output<Q32>(f.like({d[0], 1, 1, d[2]})), f.make<I8>(d), f.scalar());
    case 9:
      return matmul_SARN_compute_in_offset_vec_alt(f.output<Q32>(f.like({d[0], 1, 1, 32 * d[1]})), f.make<U8>(d),
                                                   f.scalar());
    case 10:
      return matmul_SARN_compute_in_offset_vec_i64(f.output<Q32>(f.like({d[0], 1, 1, 2 * d[2]})), f.make<U8>(d),
                                                   f.scalar());
    case 11:
      return matmul_add_bias_to_weight_sum_impl(f.output<Q32>(f.like({d[0], 1, 1, d[3]})), f.make<Q32>(f.like({d[0], 1, 1, d[3]})),
                                                f.make<Q32>(f.like({1, 1, 1, d[3]})));
    case 12:
      return matmul_add_bias_to_weight_sum_i64_impl(f.output<Q32>(f.like({d[0], 1, 1, 2 * d[3]})),
                                                    f.make<Q32>(f.like({d[0], 1, 1, 2 * d[3]})),
                                                    f.make<Q32>(f.like({d[0], 1, 1, d[3]})));
    case 13:
      return rescale_matmul_wrapper(f.output<U8>(f.like(d)), f.make<Q32>(d));
    case 14:
      return rescale_matmul_wrapper(f.output<QuantUint16Tensor>(f.like(d)), f.make<Q32>(d));
    case 15:
      // The multipliers come in whole vectors of 128, so their count is rounded up: 130 channels
      // ask for 256, and none for none.
      return rescale_per_channel_matmul_wrapper(f.output<U8>(f.like(d)), f.make<Q32>(d),
                                                f.make<Int32Tensor>(f.like({1, 1, 1, (d[3] + 127) / 128 * 128})),
                                                f.make<PlainFloatTensor>(f.like({1, 1, 1, 1})));
    case 16:
      return rescale_matmul_i64_wrapper(f.output<QuantUint16Tensor>(d), f.make<Q32>(f.like({d[0], d[1], d[2], 2 * d[3]})));
    case 17:
      return matmul_bias_impl<Tensor, Tensor, Tensor>(f.output<PlainFloatTensor>(f.like(d)), f.make<PlainFloatTensor>(d),
                                                      f.make<QuantUint8Tensor>(f.like({d[0], 1, 5, d[3]})),
                                                      f.make<PlainFloatTensor>(f.like({1, 1, 1, d[3]})));
    case 18:
      return matmul_impl(f.output<PlainFloatTensor>(f.like(d)), f.make<PlainFloatTensor>(d),
                         f.make<PlainFloatTensor>(f.like({1, 1, d[3], d[3]})));
    case 19:
      return batch_matmul<Tensor>(f.output<PlainFloatTensor>(f.like(d)), f.make<PlainFloatTensor>(d),
                                  f.make<PlainFloatTensor>(f.like({d[0], d[1], d[3], d[3]})));
    case 20:
      return zero_group_weights_impl(f.output<QuantUint8Tensor>(f.like(d)), f.make<PlainFloatTensor>(f.dims()), f.scalar());
    default: {
      // B counts 32-column blocks, from 0 to 5. k is 64 for each started pair of them: B = 3 gives
      // 128 and B = 5 gives 192.
      const uint32_t B = f.rng() % 6;
      auto& out = f.output<ShflSWeightsTensor>(f.like({1, 1, 32, 32 * B}));
      auto& codes = f.make<ShflSWeightsTensor>(f.like({1, 1, 32, 32 * B}));
      const uint32_t k = 64 * ((B + 1) / 2);
      // The slice index is drawn apart from the count, so it can lie past it, such as slice 3 of
      // 2.
      const trisk::OsS oss((1 + f.rng() % 4) | (f.rng() % 4) << 16);
      switch (f.rng() % 3) {
        case 0:
          return decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 0>(
              out, codes, f.make<QuantInt16Tensor>(f.like({1, 1, 1, k + B + 1})), f.params(k), oss);
        case 1:
          return decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 1>(
              out, codes, f.make<QuantInt16Tensor>(f.like({1, 1, 1, k + B})), f.params(k), oss);
        default:
          return decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl<ShflSWeightsTensor, QuantInt8Tensor>(
              out, codes, f.make<QuantInt8Tensor>(f.like({1, 1, 1, 2 * k + B})), f.params(2 * k), oss);
      }
    }
  }
}

TEST(MatmulOpsFuzz, RandomShapesAndBoundaryParametersAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x3A7A1, 300);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // The pointers belong to the previous call's outputs and may already be freed by the reset
    // below, so they go before the next call.
    f.tails.clear();
    const GraphStatus r = one_call(f);
    ASSERT_TRUE(r == 0 || r == 2 || r == 255) << "iteration " << i << " seed " << plan.seed << " body " << f.last << ": " << r;
    (r == 0 ? computed : refused) += 1;
    for (uint8_t const* p : f.tails)
      for (unsigned k = 0; k < 256; ++k)
        ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    // Frees the memory of 32 calls at a time. The tensors go first, since they point into the
    // arrays that exact owns.
    if (i % 32 == 31) {
      f.ts = std::make_unique<Tensors>();
      f.exact.clear();
    }
  }
  // A random run must meet both outcomes, or the shapes have drifted to one side. A run below 100
  // iterations could miss one by chance, so it is not asked.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

// A fuzzer's finding, minimized: 2^31 - 1 groups over 4 output channels
// (none in any group) counted through every group, some 2 * 10^10 empty
// steps over a 3 x 3 kernel, seconds past the fuzzers' limit. Nothing moves:
// the output is the zeros, at once.
TEST(MatmulOpsFuzz, MoreGroupsThanOutputChannelsGiveTheZerosAtOnce) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({3, 3, 1, 4});
  for (unsigned k = 0; k < 36; ++k) static_cast<float*>(in.raw_data())[k] = 1.0f + float(k);
  auto& out = ts.make<PlainFloatTensor>({3, 3, 1, 4});
  // Starting from -5 makes the zeros proof of a write, not of storage that happened to be clear.
  for (unsigned k = 0; k < 36; ++k) static_cast<float*>(out.raw_data())[k] = -5.0f;
  auto& groups = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // The literal has no exact float and is stored as 2147483648, one past INT32_MAX.
  static_cast<float*>(groups.raw_data())[0] = 2147483647.0f;
  zp_test::FuzzInput input;
  EXPECT_EQ(zero_group_weights_impl(out, in, groups), 0);
  EXPECT_TRUE(input.within("the expansion"));
  for (unsigned k = 0; k < 36; ++k) EXPECT_EQ(static_cast<float*>(out.raw_data())[k], 0.0f) << k;
}

}  // namespace
}  // namespace matmul_ops_fuzz_test
}  // namespace ops_int_test
