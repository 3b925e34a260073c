// Every reduction body over random shapes (each operand on its own, so most
// do not agree), random contents, parameter vectors and axis lists with
// boundary words: every call returns 0 or -1 and writes nothing past a flat
// output's storage; inputs get exactly their storage.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/reduce/reduce.h"
#include "ops/reduce/reduce_opt.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {
namespace reduce_fuzz_test {
namespace {

// State of one fuzz run: the generator that the draws come from, the arena that owns the tensors,
// and what the test needs afterwards to check and report a call. The helpers consume rng in
// sequence, so adding or reordering a draw changes the later cases of the same seed.
struct Fuzz {
  std::mt19937 rng;
  std::unique_ptr<Tensors> ts = std::make_unique<Tensors>();
  // Number of the body chosen last, kept so that a failed assertion can name it.
  unsigned last = 0;
  // Heap blocks behind the flat inputs. The tensors only point into them, so a block has to stay
  // until the tensors using it are gone.
  std::vector<std::unique_ptr<uint8_t[]>> exact;
  // Start and length of the canary bytes behind each flat output of the current call.
  std::vector<std::pair<uint8_t const*, unsigned>> tails;

  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  // Extents sit around the block edges of 8 and 32 and include 0. The product stays small: at most
  // 3 x 9 x 9 x 33 = 8019 elements, or 72171 with the fifth extent.
  std::vector<uint32_t> dims(bool five = false) {
    static const uint32_t b[] = {0, 1, 2, 3}, hw[] = {0, 1, 3, 4, 5, 8, 9}, d[] = {0, 1, 2, 4, 5, 31, 32, 33};
    std::vector<uint32_t> r = {pick(b), pick(hw), pick(hw), pick(d)};
    if (five) r.push_back(pick(hw));
    return r;
  }
  template <class T>
  T& make(std::vector<uint32_t> d) {
    // Drawn without regard to the element type: -7 and 65535 lie outside the range of an 8-bit
    // code, and the steps run from 1e-30 to 3e7 to make the scale ratios extreme.
    static const int32_t offsets[] = {0, 1, 128, -7, 32768, 65535};
    static const float steps[] = {1.0f, 0.5f, 0.01f, 3e7f, 1e-30f};
    T& t = ts->make<T>(d, pick(offsets), pick(steps));
    if constexpr (T::layout::is_indirect) {
      // Indirect layouts reach their data through the block table, so each block is filled in
      // full, lanes past the logical shape included.
      for (unsigned i = 0; i < t.blocktab_len(); ++i) {
        auto* p = static_cast<uint8_t*>(*t.blocktab_at(i));
        for (unsigned k = 0; k < 2048; ++k) p[k] = uint8_t(rng());
      }
    } else {
      exact.push_back(std::make_unique<uint8_t[]>(t.total_storage_bytes() + 1));
      // Has to precede the fill, which writes through raw_data(). For float tensors the random
      // bytes can form NaN and infinity.
      t.set_raw_data_despite_danger(exact.back().get());
      auto* p = static_cast<uint8_t*>(t.raw_data());
      for (unsigned k = 0; k < t.total_storage_bytes(); ++k) p[k] = uint8_t(rng());
    }
    return t;
  }
  template <class T>
  T& output(std::vector<uint32_t> d) {
    T& t = ts->make<T>(d, 3, 0.5f);
    // A flat output keeps the arena's storage, since the canary bytes lie right behind it.
    if constexpr (!T::layout::is_indirect) tails.push_back({after_storage(t), 256});
    return t;
  }
  // A word: mostly small, sometimes a boundary value's low 32 bits or the
  // high word of 2^62.
  int32_t word(uint32_t likely) {
    switch (rng() % 6) {
      case 0: return int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 5]));
      case 1: return int32_t(1u << 30);
      case 2: return int32_t(rng() % 10);
      default: return int32_t(likely);
    }
  }
  // A vector that often fits a tensor of n elements.
  Int32Tensor& vector(uint32_t n) {
    const uint32_t words = 4 + rng() % 5;
    auto& t = ts->make<Int32Tensor>({1, 1, 1, words});
    uint32_t left = n == 0 ? 1 : n;
    uint32_t w[8];
    for (unsigned i = 0; i < 8; ++i) {
      // Each slot but 5 takes either 1 or all that is left, after which left is 1. With n = 24 and
      // the draws 1, 1, left the words are 1, 1, 24, 1, 1, x, 1, 1, whose product without x is n.
      // Slot 5 is no factor of n and gets 1 to 15.
      const uint32_t f = i == 5 ? 1u + rng() % 15 : (rng() % 2 ? 1u : left);
      w[i] = f;
      if (i != 5 && f != 0) left = std::max(1u, left / f);
    }
    for (unsigned i = 0; i < words; ++i) at(t, 0, 0, 0, i) = word(w[i]);
    return t;
  }
  PlainFloatTensor& axes() {
    // Includes values a plain cast to int32_t cannot hold: 2^31, 2^32 (4294967295 rounds up to it
    // as a float), 2^62, NaN and infinity. 0.5 would be truncated to 0.
    static const float v[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 2147483648.0f, 4294967295.0f,
                              4611686018427387904.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()};
    // One list in eight gets a length of 0 to 4 instead of 5.
    const uint32_t depth = rng() % 8 == 0 ? uint32_t(rng() % 5) : 5u;
    auto& t = ts->make<PlainFloatTensor>({1, 1, 1, depth});
    for (unsigned i = 0; i < depth; ++i) at(t, 0, 0, 0, i) = rng() % 3 ? float(rng() % 4) : pick(v);
    if (depth == 5 && rng() % 3) at(t, 0, 0, 0, 4) = float(rng() % 5);
    return t;
  }
};

int one_call(Fuzz& f) {
  auto same_or_random = [&](std::vector<uint32_t> const& d) { return f.rng() % 3 == 0 ? f.dims(d.size() == 5) : d; };
  const auto d = f.dims();
  // Sets about half the extents to 1, as a reduction that keeps its rank would: 2x3x4x5 may become
  // 2x1x4x1.
  auto keep = [&](std::vector<uint32_t> x) {
    for (auto& e : x)
      if (f.rng() % 2) e = 1;
    return x;
  };
  auto count = [](std::vector<uint32_t> const& x) {
    uint32_t n = 1;
    for (auto e : x) n *= e;
    return n;
  };
  using U8 = QuantUint8Tensor;
  using U16 = QuantUint16Tensor;
  // Set before the call so that a failure names the right body. 19 has no case of its own and goes
  // to default.
  f.last = f.rng() % 20;
  switch (f.last) {
    case 0:
      return reduce_impl<PlainFloatTensor, PlainFloatTensor, Max_operation<float>>(
          f.output<PlainFloatTensor>(keep(d)), f.make<PlainFloatTensor>(d), f.axes());
    case 1:
      return reduce_impl<Tensor, Tensor, SumSquared_operation<float const>>(f.output<U8>(keep(d)), f.make<U16>(d), f.axes());
    case 2:
      return reduce_impl<Int32CroutonTensor, Int32CroutonTensor, Sum_operation<float const>>(
          f.output<Int32CroutonTensor>(keep(d)), f.make<Int32CroutonTensor>(d), f.axes());
    case 3:
      return reduce_impl<Int32Tensor, Int32Tensor, Sum_operation<float const>>(f.output<Int32Tensor>(keep(d)),
                                                                               f.make<Int32Tensor>(d), f.axes());
    case 4: {
      auto& in = f.make<PlainFloatTensor>(d);
      return reduce_sum_test(f.output<PlainFloatTensor>(same_or_random(keep(d))), in, f.vector(count(d)));
    }
    case 5: {
      auto& in = f.make<U8>(d);
      return reduce_sum_opt<U8, U8, false>(f.output<U8>(same_or_random(keep(d))), in, f.vector(count(d)), f.axes());
    }
    case 6: {
      auto& in = f.make<U16>(d);
      return reduce_sum_opt<U16, U16, true>(f.output<U16>(same_or_random(keep(d))), in, f.vector(count(d)), f.axes());
    }
    case 7:
      return reduce_sum_opt<QUint8CroutonTensor, QUint8CroutonTensor, true>(
          f.output<QUint8CroutonTensor>(keep(d)), f.make<QUint8CroutonTensor>(d), f.vector(count(d)), f.axes());
    case 8:
      return reduce_sum_opt<QUint16CroutonTensor, QUint16CroutonTensor, false>(
          f.output<QUint16CroutonTensor>(keep(d)), f.make<QUint16CroutonTensor>(d), f.vector(count(d)), f.axes());
    case 9: {
      // The 5-D bodies draw a shape of their own, and the vector is fitted to its element count,
      // not to that of d.
      const auto d5 = f.dims(true);
      auto& in = f.make<QuantUint8Tensor_5D>(d5);
      return reduce_sum_5D_opt<QuantUint8Tensor_5D, QuantUint8Tensor_5D, true>(
          f.output<QuantUint8Tensor_5D>(same_or_random(keep(d5))), in, f.vector(count(d5)), f.axes());
    }
    case 10: {
      const auto d5 = f.dims(true);
      auto& in = f.make<QuantUint16Tensor_5D>(d5);
      return reduce_sum_5D_opt<QuantUint16Tensor_5D, QuantUint16Tensor_5D, false>(
          f.output<QuantUint16Tensor_5D>(same_or_random(keep(d5))), in, f.vector(count(d5)), f.axes());
    }
    case 11:
      // Reducing the depth leaves an extent of 1 there. vector(1) makes the likely words 1 except
      // for slot 5.
      return reducesum_depth_impl<U8, QUint8CroutonTensor, true>(f.output<U8>(same_or_random({d[0], d[1], d[2], 1})),
                                                                 f.make<QUint8CroutonTensor>(d), f.vector(1), f.axes());
    case 12: {
      auto& in = f.make<U8>(d);
      return reduce_sum_qu8_to_i32_opt<Int32Tensor, U8>(f.output<Int32Tensor>(same_or_random(keep(d))), in,
                                                       f.vector(count(d)));
    }
    case 13: {
      auto& in = f.make<U8>(d);
      return reduce_minmax_opt<functor_max_Vub_t<unsigned char>, U8, unsigned char>(f.output<U8>(same_or_random(keep(d))),
                                                                                    in, f.vector(count(d)));
    }
    case 14: {
      auto& in = f.make<U16>(d);
      return reduce_minmax_opt<functor_min_Vuh_t<unsigned short>, U16, unsigned short>(
          f.output<U16>(same_or_random(keep(d))), in, f.vector(count(d)));
    }
    case 15: {
      auto& in = f.make<Int32Tensor>(d);
      return reduce_minmax_opt<functor_min_Vw_t<long>, Int32Tensor, long>(
          f.output<Int32Tensor>(same_or_random(keep(d))), in, f.vector(count(d)));
    }
    case 16: {
      const auto d5 = f.dims(true);
      auto& in = f.make<QuantUint16Tensor_5D>(d5);
      return reduce_minmax_5D_opt<functor_max_Vuh_t<unsigned short>, QuantUint16Tensor_5D, unsigned short>(
          f.output<QuantUint16Tensor_5D>(same_or_random(keep(d5))), in, f.vector(count(d5)), f.axes());
    }
    case 17:
      return reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(
          f.output<QUint8CroutonTensor>(keep(d)), f.make<QUint8CroutonTensor>(d), f.vector(count(d)));
    case 18:
      return reduce_minmax_crouton_impl<functor_min_Vuh_t<unsigned short>, QUint16CroutonTensor, unsigned short>(
          f.output<QUint16CroutonTensor>(keep(d)), f.make<QUint16CroutonTensor>(d), f.vector(count(d)));
    default:
      return reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, U8, 1>(
          f.output<U8>(same_or_random({d[0], 1, d[1], d[2]})), f.make<QUint8CroutonTensor>(d));
  }
}

TEST(ReduceFuzz, RandomShapesVectorsAndAxisListsAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x4ED0C, 1500);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // The recorded pointers belong to outputs of the previous iteration, which may already be
    // freed, so they are dropped before the next call.
    f.tails.clear();
    const int r = one_call(f);
    ASSERT_TRUE(r == 0 || r == -1) << "iteration " << i << " seed " << plan.seed << " body " << f.last << ": " << r;
    (r == 0 ? computed : refused) += 1;
    // Checked after refused calls too, and before the arena is replaced below.
    for (auto const& [p, n] : f.tails)
      for (unsigned k = 0; k < n; ++k)
        ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    // Tensors pile up for 32 iterations and are then freed together. The arena goes first because
    // its flat inputs point into exact.
    if (i % 32 == 31) {
      f.ts = std::make_unique<Tensors>();
      f.exact.clear();
    }
  }
  // Catches a run in which one outcome never occurs, such as every call being refused early. In a
  // shorter run chance alone could cause that.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

}  // namespace
}  // namespace reduce_fuzz_test
}  // namespace ops_int_test
