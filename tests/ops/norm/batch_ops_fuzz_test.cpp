// The batch normalization, batch filter and batched-conversion bodies over
// random shapes (each operand on its own, so most do not agree), random
// contents, boundary scalar parameters and quantization steps: every call
// returns 0, -1 or 7 and writes nothing past a flat output's storage.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/norm/batched_format_memory_convert.h"
#include "ops/norm/batchfilter.h"
#include "ops/norm/batchnorm.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {
namespace batch_ops_fuzz_test {
namespace {

// Builds random operands for one kernel call at a time, runs it, then checks the returned status
// and the bytes behind the flat outputs. One generator, `rng`, drives shapes, contents, parameters
// and the choice of body, so an added or removed draw shifts everything after it. Tensors belong
// to `ts` and the inputs' flat buffers to `exact`, and both must live until the call and its
// checks are done. `one_call` fills `tails` through `output`, and the test loop reads them after
// the call, then drops tensors and buffers together every 32 iterations.
struct Fuzz {
  std::mt19937 rng;
  std::unique_ptr<Tensors> ts = std::make_unique<Tensors>();
  unsigned last = 0;  // the body of the last call
  std::vector<std::unique_ptr<uint8_t[]>> exact;  // the inputs' flat storage
  std::vector<std::pair<uint8_t const*, unsigned>> tails;  // flat outputs: what lies behind their storage

  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  // Zero is a candidate in every dimension, so empty tensors turn up regularly. The depths 31, 32
  // and 33 sit on both sides of a multiple of 32, which exercises full and partly filled channel
  // groups.
  std::vector<uint32_t> dims() {
    static const uint32_t b[] = {0, 1, 2, 3}, hw[] = {0, 1, 3, 4, 5, 8, 9}, d[] = {0, 1, 2, 31, 32, 33, 64};
    return {pick(b), pick(hw), pick(hw), pick(d)};
  }
  // Zero, NaN and infinity are deliberate: a body that divides by a step or converts a ratio to an
  // integer has to cope with them.
  float step() {
    static const float s[] = {1.0f, 0.5f, 0.01f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 1e-30f, 3e7f};
    return pick(s);
  }
  // Boundary values as floats, and a few of the ops' own edges.
  float boundary() {
    // As a float, 4294967295 rounds up to 2^32, and 2147483648 is one past INT32_MAX, so neither
    // fits the 32-bit type it borders. 1e-40 is subnormal, and 0.5 and -0.5 truncate to zero.
    static const float v[] = {0.0f,  1.0f,  2147483648.0f, 4294967295.0f, 4611686018427387904.0f, -1.0f, 31.0f, 32.0f,
                              0.5f,  -0.5f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1e-40f};
    return pick(v);
  }
  template <class T>
  T& make(std::vector<uint32_t> d) {
    // Several offsets lie outside what an 8-bit or 16-bit element can hold, and the two INT32
    // limits make a plain 32-bit subtraction of the offset prone to overflow.
    const int32_t offsets[] = {0, 1, 128, -7, 32768, 65535, INT32_MAX, INT32_MIN};
    T& t = ts->make<T>(d, pick(offsets), step());
    fill(t);
    return t;
  }
  template <class T>
  void fill(T& t) {
    // Indirect layouts reach their elements through a block table, so the random bytes go into
    // each 2048-byte block and the tensor keeps its own storage.
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t.blocktab_len(); ++i) {
        auto* p = static_cast<uint8_t*>(*t.blocktab_at(i));
        for (unsigned k = 0; k < 2048; ++k) p[k] = uint8_t(rng());
      }
    } else {
      // Exactly the storage: a read past it is outside the allocation.
      exact.push_back(std::make_unique<uint8_t[]>(t.total_storage_bytes()));
      // The tensor now points into `exact`. Growing that vector moves only the owning pointers,
      // not the arrays, so tensors made earlier for the same call stay valid.
      t.set_raw_data_despite_danger(exact.back().get());
      auto* p = static_cast<uint8_t*>(t.raw_data());
      for (unsigned k = 0; k < t.total_storage_bytes(); ++k) p[k] = uint8_t(rng());
    }
  }
  // Outputs skip `fill` because it would swap in a buffer without the guard bytes behind it. The
  // 256 bytes after a flat output's storage are expected to hold `kCanary` after the call;
  // indirect outputs get no such check.
  template <class T>
  T& output(std::vector<uint32_t> d) {
    T& t = ts->make<T>(d, 0, step());
    if constexpr (!T::layout::is_indirect) tails.push_back({after_storage(t), 256});
    return t;
  }
  PlainFloatTensor& scalar() {
    // Two draws in ten give an empty tensor, by zero depth or zero batch. The element is then not
    // written, since there is none.
    const uint32_t r = rng() % 10;
    auto& t = make<PlainFloatTensor>({r == 1 ? 0u : 1u, 1, 1, r == 0 ? 0u : 1u});
    if (t.total_storage_elements() != 0) at(t, 0, 0, 0, 0) = boundary();
    return t;
  }
  PlainFloatTensor& per_channel(uint32_t n) {
    // One draw in eight halves the depth, so n = 33 gives 16 entries, and another makes the height
    // 0. About a quarter of the entries are boundary values; the rest are an ordinary 0.25, so
    // that calls can also get through to the arithmetic.
    const uint32_t r = rng() % 8;
    auto& t = make<PlainFloatTensor>({1, r == 1 ? 0u : 1u, 1, r == 0 ? n / 2 : n});
    for (unsigned i = 0; i < t.total_storage_elements(); ++i) at(t, 0, 0, 0, i) = rng() % 4 == 0 ? boundary() : 0.25f;
    return t;
  }
};

GraphStatus one_call(Fuzz& f) {
  using QI16 = QuantInt16Tensor;
  using QI32 = QuantInt32Tensor;
  // Two times in three the operand keeps the shape that fits the others; otherwise it gets an
  // unrelated one. With fully independent shapes, few calls would get beyond the shape checks.
  auto same_or_random = [&](std::vector<uint32_t> const& d) { return f.rng() % 3 == 0 ? f.dims() : d; };
  const auto d = f.dims();
  // Stored before the dispatch so that a failure message can name the body. The value 16 has no
  // label and lands in `default`; a new case needs a larger modulus as well.
  f.last = f.rng() % 17;
  switch (f.last) {
    case 0:
      return batchnorm_w1x1x1xd_impl(f.output<QUint16CroutonTensor>(d), f.make<QUint16CroutonTensor>(same_or_random(d)),
                                     f.make<QI16>(same_or_random({d[0], 1, 1, 2 * d[3]})),
                                     f.make<QI32>(same_or_random({d[0], 1, 1, d[3]})));
    case 1:
      return batchnorm_w1x1x1xd_impl(f.output<QUint8CroutonTensor_TCM>(d), f.make<QUint8CroutonTensor_TCM>(same_or_random(d)),
                                     f.make<QI16>(same_or_random({d[0], 1, 1, 2 * d[3]})),
                                     f.make<QI32>(same_or_random({d[0], 1, 1, d[3]})));
    case 2: {
      auto& rq = f.make<Int32Tensor>(same_or_random({d[0], 1, 1, d[3]}));
      return batchnorm_pcq_w1x1x1xd_impl(f.output<QUint16CroutonTensor>(d), f.make<QUint16CroutonTensor>(same_or_random(d)),
                                         f.make<QI16>(same_or_random({d[0], 1, 1, 2 * d[3]})),
                                         static_cast<Int32Tensor const&>(f.make<Int32Tensor>(same_or_random({d[0], 1, 1, d[3]}))),
                                         rq, f.scalar());
    }
    case 3:
      return batchnorm_opt_impl(f.output<QUint8CroutonTensor>(d), f.make<QUint8CroutonTensor>(same_or_random(d)),
                                f.make<QuantUint8Tensor>(same_or_random({1, 1, 1, d[3]})), f.make<QI32>(same_or_random({1, 1, 1, d[3]})));
    case 4:
      return batchnorm_opt_impl(f.output<QuantUint8Tensor>(d), f.make<QuantUint8Tensor>(same_or_random(d)),
                                f.make<QuantUint8Tensor>(same_or_random({1, 1, 1, d[3]})), f.make<QI32>(same_or_random({1, 1, 1, d[3]})));
    case 5:
      return batchnorm_impl(static_cast<Tensor&>(f.output<QuantUint16Tensor>(d)),
                            static_cast<Tensor const&>(f.make<QUint16CroutonTensor>(same_or_random(d))),
                            static_cast<Tensor const&>(f.per_channel(d[3])), static_cast<Tensor const&>(f.scalar()));
    case 6:
      return preprocess_batchnorm_weight(f.output<QI16>(same_or_random({d[0], d[1], d[2], 2 * d[3]})), f.make<QuantUint8Tensor>(d));
    case 7:
      return preprocess_batchnorm_bias(f.output<QI32>(d), f.make<QuantInt8Tensor>(same_or_random(d)),
                                       f.make<QuantUint8Tensor>(same_or_random(d)), f.scalar(), f.scalar(), f.scalar());
    case 8:
      // The output is depth by depth three times in four, otherwise its last dimension comes from
      // the width: d = {1, 1, 4, 32} gives 1x1x32x32 or 1x1x32x4.
      return batchnorm_weights_to_convweights(f.output<QuantUint16Tensor>({d[0], d[1], d[3], f.rng() % 4 ? d[3] : d[2]}),
                                              f.make<QuantUint16Tensor>(same_or_random({d[0], d[1], 1, d[3]})));
    case 9: {
      // K is the filter's length along the batch axis. An input of d[0] + K - 1 batches yields
      // d[0] outputs, so d[0] = 2 with K = 3 needs 4. K is at least 1, which keeps the unsigned
      // sum from wrapping at d[0] = 0.
      const uint32_t K = 1 + f.rng() % 3;
      return batch_filter_ref(f.output<QUint16CroutonTensor>(d), f.make<QUint16CroutonTensor>(same_or_random({d[0] + K - 1, d[1], d[2], d[3]})),
                              f.make<QuantUint8Tensor>(same_or_random({K, 1, 1, d[3]})), f.per_channel(d[3]), f.per_channel(d[3]));
    }
    case 10: {
      const uint32_t K = 1 + f.rng() % 3;
      return batch_filter_opt_16b(f.output<QUint16CroutonTensor>(d),
                                  f.make<QUint16CroutonTensor>(same_or_random({d[0] + K - 1, d[1], d[2], d[3]})),
                                  f.make<QI16>(same_or_random({K, 1, 1, 2 * d[3]})), f.make<QI32>(same_or_random({2, 1, 1, d[3]})),
                                  f.scalar());
    }
    case 11: {
      const uint32_t K = 1 + f.rng() % 3;
      return batch_filter_opt_8b(f.output<QUint8CroutonTensor_TCM>(d),
                                 f.make<QUint8CroutonTensor_TCM>(same_or_random({d[0] + K - 1, d[1], d[2], d[3]})),
                                 f.make<QI16>(same_or_random({K, 1, 1, 2 * d[3]})), f.make<QI32>(same_or_random({2, 1, 1, d[3]})),
                                 f.scalar());
    }
    case 12:
      return batch_filter_weight_prepare(f.output<QI16>(same_or_random({d[0], 1, 1, 2 * d[3]})),
                                         f.make<QuantUint8Tensor>(same_or_random({d[0], 1, 1, d[3]})));
    case 13:
      return batch_filter_bias_scale_shift(f.output<QI32>(same_or_random({2, 1, 1, d[3]})),
                                           f.make<QuantUint8Tensor>(same_or_random({d[0], 1, 1, d[3]})), f.per_channel(d[3]),
                                           f.per_channel(d[3]), f.scalar(), f.scalar(), f.scalar(), f.scalar(), f.scalar());
    case 14:
      return ss_53_weights(f.output<PlainFloatTensor>(d), f.per_channel(d[3]), f.make<PlainFloatTensor>(same_or_random(d)));
    case 15:
      // The batched side has twice the batches of the plain one, here on the output and in the
      // last case on the input.
      return convert_to_batched(f.output<BatchedQUint16CroutonTensor>(same_or_random({2 * d[0], d[1], d[2], d[3]})),
                                f.make<QUint16CroutonTensor>(d));
    default:
      return convert_from_batched(f.output<QUint16CroutonTensor>(d),
                                  f.make<BatchedQUint16CroutonTensor_TCM>(same_or_random({2 * d[0], d[1], d[2], d[3]})));
  }
}

TEST(BatchOpsFuzz, RandomShapesAndBoundaryParametersAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0xBA7C4, 400);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // The old entries may point into tensors already released at the end of the previous
    // iteration, so they must go before the next call adds its own.
    f.tails.clear();
    const GraphStatus r = one_call(f);
    ASSERT_TRUE(r == 0 || r == GraphStatus(-1) || r == 7) << "iteration " << i << " seed " << plan.seed << " body " << f.last << ": " << r;
    (r == 0 ? computed : refused) += 1;
    // Checked whatever the status was: a refused call must leave the guard bytes alone too.
    for (auto const& [p, n] : f.tails)
      for (unsigned k = 0; k < n; ++k) ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    if (i % 32 == 31) {  // bounded memory
      // Tensors go first, as their data pointers refer to the buffers in `exact` released next.
      f.ts = std::make_unique<Tensors>();
      f.exact.clear();
    }
  }
  // A very short run could by chance see only one kind of result. In a longer one, a zero count
  // means the generator no longer reaches both the refusals and the computations.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

}  // namespace
}  // namespace batch_ops_fuzz_test
}  // namespace ops_int_test
