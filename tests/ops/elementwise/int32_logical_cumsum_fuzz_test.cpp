// Bodies of the integer, raw-code, logical, masking and cumulative-sum ops
// called with random shapes (empty ones included), boundary parameter values
// (0, 1, 2^31, 2^32 - 1, 2^62 as axes, flags, selectors, shifts and mask
// channels), odd offsets and steps: every call returns one of its statuses,
// and nothing lands behind a flat output's storage.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/cumsum.h"
#include "ops/reduce/cumsum_shapes.h"
#include "ops/elementwise/elementwise_int32.h"
#include "ops/elementwise/elementwise_masking_mul.h"
#include "ops/elementwise/elementwise_raw_codes.h"
#include "ops/elementwise/logical.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace int32_logical_cumsum_fuzz_test {
namespace {

// All randomness comes from the one generator here, so a draw added, removed or reordered in any
// helper shifts every later case that a given seed produces.
struct Fuzz {
  std::mt19937 rng;
  // N is deduced from the array, so a table can grow without touching the callers; listing a value
  // twice would double its chance.
  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  // Any of the four sizes may be 0, which gives an empty tensor. The braces evaluate left to
  // right, so the four draws happen in a fixed order.
  std::vector<uint32_t> dims() {
    static const uint32_t b[] = {0, 1, 2}, hw[] = {0, 1, 3, 8, 9}, d[] = {0, 1, 4, 31, 33, 64};
    return {pick(b), pick(hw), pick(hw), pick(d)};
  }
  // Zero, NaN, infinity and a negative value are deliberate: an op has to return an accepted
  // status for such steps too, not just for usable ones.
  float step() {
    static const float s[] = {1.0f, 0.5f, 0.01f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), 1e-30f, 3e7f, -2.0f};
    return pick(s);
  }
  int32_t offset() {
    static const int32_t o[] = {0, 1, 128, 255, 65535, -1, INT32_MIN, INT32_MAX};
    return pick(o);
  }
  // A boundary value, as the 32-bit word a parameter tensor holds.
  uint32_t word() {
    // The second form folds the high half into the low one, so 2^62 gives 0x40000000, where plain
    // truncation gives 0. The other values have an empty high half and come out the same either
    // way.
    const uint64_t v = zp_test::kBoundaryValues[rng() % 5];
    return rng() % 2 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v >> 32) | static_cast<uint32_t>(v);
  }
  // Float rounding applies: 2^32 - 1 becomes 4294967296, and a negated 0 is -0.
  float boundary_float() {
    const uint64_t v = zp_test::kBoundaryValues[rng() % 5];
    return rng() % 2 ? static_cast<float>(v) : -static_cast<float>(v);
  }
  template <class T>
  void noise(T& t) {
    // Indirect layouts keep their data in separate blocks reached through the block table, so each
    // one is filled for its full 2048 bytes, padding included. Flat layouts are one run of
    // total_storage_bytes, and nothing is written when that is 0.
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t.blocktab_len(); ++i) {
        auto* p = static_cast<uint8_t*>(t.blocktab_ptr()[i]);
        for (unsigned k = 0; k < 2048; ++k) p[k] = uint8_t(rng());
      }
    } else {
      auto* p = static_cast<uint8_t*>(t.raw_data());
      for (unsigned k = 0; k < t.total_storage_bytes(); ++k) p[k] = uint8_t(rng());
    }
  }
};

template <class T>
bool tail_intact(T& t) {
  // Only flat tensors have a single end to look behind; an indirect one returns true without being
  // examined, which is why the crouton cases below don't call this.
  if constexpr (!T::layout::is_indirect) {
    auto const* p = after_storage(t);
    for (unsigned k = 0; k < 256; ++k)
      if (p[k] != kCanary) return false;
  }
  return true;
}

// Mostly operands of one shape, now and then another.
bool rng_same(Fuzz& f) { return f.rng() % 3 != 0; }

// The complete set of accepted results, shared by all ops here. An op that gains a new return code
// needs it added, or the test stops at the first iteration that returns it.
bool status_ok(int s) { return s == 0 || s == -1 || s == 2 || s == 98; }

TEST(Int32LogicalCumSumFuzz, BoundaryParametersAndShapesNeverOverrunOrMisreport) {
  const auto plan = zp_test::fuzz_plan(78, 300);
  Fuzz f{std::mt19937(plan.seed)};
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // The second operand and the output each keep the first one's shape about two times in three,
    // independently, so roughly four in nine iterations have all three equal and the rest exercise
    // mismatches.
    const auto da = f.dims(), db = rng_same(f) ? da : f.dims(), dout = rng_same(f) ? da : f.dims();
    // The word is stored unsigned but belongs to a signed tensor: 2^31 reads back as INT32_MIN and
    // 2^32 - 1 as -1.
    auto& axis = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<uint32_t*>(axis.raw_data()) = f.word();
    // Both flags are one random byte under a random offset and step, so their real value may be
    // fractional, negative or NaN rather than a neat 0 or 1.
    auto& ex = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, f.offset(), f.step());
    auto& rev = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, f.offset(), f.step());
    f.noise(ex);
    f.noise(rev);
    int st = 0;
    // Values 0 to 7 have their own case and 8 falls to default; a new case needs the modulus
    // raised with it.
    switch (f.rng() % 9) {
      case 0: {
        auto& a = ts.make<Int32Tensor>(da);
        auto& b = ts.make<Int32Tensor>(db);
        auto& o = ts.make<Int32Tensor>(dout);
        auto& s = ts.make<Int32Tensor>({1, 1, 1, 1});
        f.noise(a), f.noise(b);
        *static_cast<uint32_t*>(s.raw_data()) = f.word();
        switch (f.rng() % 5) {
          case 0: st = div_int32_flat(o, a, b); break;
          case 1: st = modulo_int32_flat(o, a, b); break;
          case 2: st = mul_int32_flat_with_scaling(o, a, b, s); break;
          case 3: st = div_int32_flat_scalar_shift(o, a, s); break;
          default: st = min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, true>(o, a, b); break;
        }
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
      case 1: {
        auto& a = ts.make<QUint8CroutonTensor>(da, f.offset(), f.step());
        auto& o = ts.make<QUint8CroutonTensor>(dout, f.offset(), f.step());
        f.noise(a);
        st = sarn_cumsum_u8(o, a, axis, ex, rev);
        break;
      }
      case 2: {
        auto& a = ts.make<Int32CroutonTensor>(da);
        auto& o = ts.make<Int32CroutonTensor>(dout);
        // Both possible inputs are filled before the choice between them, so either branch uses up
        // the same number of draws.
        auto& c = ts.make<QUint8CroutonTensor>(da, f.offset(), f.step());
        f.noise(a), f.noise(c);
        st = f.rng() % 2 ? sarn_cumsum_i32(o, a, axis, ex, rev) : sarn_cumsum_u8_i32(o, c, axis, ex, rev);
        break;
      }
      case 3: {
        auto& a = ts.make<QuantUint16Tensor>(da, f.offset(), f.step());
        auto& o = ts.make<QuantUint16Tensor>(dout, f.offset(), f.step());
        f.noise(a);
        st = cumsum_ref_impl(o, a, axis, ex, rev);
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
      case 4: {
        // A size of 1 goes in before the depth, so {2, 9, 3, 64} becomes {2, 9, 3, 1, 64} with the
        // element count unchanged.
        std::vector<uint32_t> d5 = {da[0], da[1], da[2], 1, da[3]}, o5 = {dout[0], dout[1], dout[2], 1, dout[3]};
        auto& a = ts.make<QuantUint8Tensor_5D>(d5, f.offset(), f.step());
        auto& o = ts.make<QuantUint8Tensor_5D>(o5, f.offset(), f.step());
        f.noise(a);
        st = f.rng() % 2 ? sarn_cumsum_5d_batch_u8(o, a, axis, ex, rev) : cumsum_5d_ref_impl(o, a, axis, ex, rev);
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
      case 5: {
        // The depth table stops at 64, so 128 has to be forced to occur at all. Input and output
        // draw separately: both are 128 in about a quarter of the runs, and the others give one or
        // both a different depth.
        auto& a = ts.make<QUint16CroutonTensor>({1, 1, 1, f.rng() % 2 ? 128u : da[3]}, f.offset(), f.step());
        auto& o = ts.make<QUint16CroutonTensor>({1, 1, 1, f.rng() % 2 ? 128u : dout[3]}, f.offset(), f.step());
        f.noise(a);
        st = f.rng() % 2 ? cumsum_crouton_qu16_1x1x1x128<QUint16CroutonTensor, 0>(o, a, axis, ex, rev)
                         : cumsum_crouton_qu16_1x1x1xd_impl<QUint16CroutonTensor, 1>(o, a, axis, ex, rev);
        break;
      }
      case 6: {
        auto& a = ts.make<QuantUint8Tensor>(da, f.offset(), f.step());
        auto& b = ts.make<QuantUint8Tensor>(db, f.offset(), f.step());
        auto& o = ts.make<QuantUint8Tensor>(dout, f.offset(), f.step());
        auto& sel = ts.make<PlainFloatTensor>({1, 1, 1, 1});
        *static_cast<float*>(sel.raw_data()) = f.rng() % 2 ? f.boundary_float() : float(f.rng() % 4);
        f.noise(a), f.noise(b);
        switch (f.rng() % 4) {
          case 0: st = logical_compare_impl(o, a, b, sel); break;
          case 1: st = and_impl(o, a, b); break;
          case 2: st = logical_not(o, a); break;
          default: st = logical_impl<Tensor, Tensor, trisk::logical_or_operation<float>>(o, a, b); break;
        }
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
      case 7: {
        auto& a = ts.make<QuantUint8Tensor>(da, f.offset(), f.step());
        auto& b = ts.make<QuantUint8Tensor>(db, f.offset(), f.step());
        auto& o = ts.make<QuantUint8Tensor>(dout, f.offset(), f.step());
        f.noise(a), f.noise(b);
        switch (f.rng() % 3) {
          case 0: st = null_requant_negative_b_impl(o, a); break;
          case 1: st = simple_u8_minmax_op<QuantUint8Tensor, true>(o, a, b); break;
          default: st = element_wise_sign_tiling(o, a); break;
        }
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
      default: {
        // The definition is filled in before the shape is built from it, and the graph is declared
        // ahead of the shape so that it is destroyed after it.
        OutputDef def{};
        def.rank = 4;
        def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = 1;
        def.max_sizes[3] = f.rng() % 2 ? 3u : f.word();
        Graph g(7);
        TensorShape<4> k(nullptr, def, g);
        std::vector<uint32_t> di = da;
        // Forcing depth 4 on input and output, together with the 3 above, makes that combination
        // frequent. Batch, height and width are always copied from the input, so only the depth
        // can differ between the two.
        if (f.rng() % 2) di[3] = 4;
        auto& a = ts.make<QuantUint8Tensor>(di, f.offset(), f.step());
        auto& o = ts.make<QuantUint8Tensor>({di[0], di[1], di[2], f.rng() % 2 ? 4u : dout[3]}, f.offset(), f.step());
        f.noise(a);
        st = fancymul_impl(o, a, k);
        ASSERT_TRUE(tail_intact(o)) << "iteration " << it;
        break;
      }
    }
    // Reached after the case's own tail check, so an overrun is reported ahead of a bad status. A
    // failed ASSERT leaves the test, and the printed iteration is the first failing one.
    ASSERT_TRUE(status_ok(st)) << "iteration " << it << " status " << st;
  }
}

}  // namespace
}  // namespace int32_logical_cumsum_fuzz_test
}  // namespace ops_int_test
