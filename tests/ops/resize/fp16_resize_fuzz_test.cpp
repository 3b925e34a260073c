// The float16 resize bodies over random shapes, parameters from boundary
// values (0, 1, 2^31, 2^32 - 1, 2^62, their negatives, NaN, infinities) and
// near the fixed factors, and nearest records from the resize fuzz fixture:
// every call returns 0, 1 or 7 and writes nothing past a flat output's
// storage (the sanitizer build checks every block read and write). Seed and
// iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/resize/fp16_resize_bilinear.h"
#include "ops/resize/fp16_resize_near.h"
#include "ops/resize/resize_bilinear_bf16.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/resize/resize_record_fuzz.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_resize_fuzz_test {
namespace {

// Random calls to the resize bodies are checked for their status and for stray writes. One seeded
// generator drives everything: shapes, parameter tensors, records and the choice of body, so a
// seed and iteration number identify a failing call. The first test picks one of seven bodies per
// iteration and then reads the canary bytes listed in tails. The second builds padded croutons,
// snapshots their blocks before the call and compares them afterwards. The tensor store ts is
// replaced every 32 iterations, after the checks of that iteration.
struct Fuzz : ResizeRecordFuzz {
  Fuzz() : ResizeRecordFuzz({0x80000000LL, 0x40000000LL, 0x20000000LL, 0x200000000LL, -0x40000000LL, 0x100000000LL}, 200) {}

  // A parameter: a boundary value (either sign), a fixed factor or start, or random.
  Tensor& scalar() {
    static const float fixed[] = {0.0f, 1.0f, 0.5f, 0.25f, 0.125f, 2.0f, -0.25f, 3.75f, 4.0f, -1.0f, 1e-30f};
    float v;
    switch (rng() % 4) {
      // A float holds 24 significant bits, so 2^32 - 1 arrives as 2^32. Negation in the next case
      // comes after the conversion, which turns a drawn 0 into -0.
      case 0: v = float(pick(zp_test::kBoundaryValues)); break;
      case 1: v = -float(pick(zp_test::kBoundaryValues)); break;
      case 2: v = pick(fixed); break;
      default: {
        static const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
        // The second half gives eighths from -2.5 to 2.5. The cast to a signed type must come
        // before the subtraction, or small draws would wrap: a draw of 3 gives -17 / 8 = -2.125.
        v = rng() % 2 ? pick(odd) : float(int32_t(rng() % 41) - 20) / 8.0f;
      }
    }
    // Now and then a parameter tensor without elements.
    auto& t = ts->make<PlainFloatTensor>({1, 1, 1, rng() % 16 == 0 ? 0u : 1u});
    // A shape of {1, 1, 1, 0} has no element to hold the four bytes, so the value is dropped.
    if (t.dim(3) != 0) std::memcpy(t.raw_data(), &v, 4);
    return t;
  }
  // Half of the depths fill one crouton block of 32 exactly; the rest run from 1 to 40, so some
  // end partway through a first or second block.
  uint32_t depth() { return rng() % 2 ? 32 : 1 + rng() % 40; }
};

int one_call(Fuzz& f) {
  const uint32_t B = 1 + f.rng() % 2, H = f.size(), W = f.size(), D = f.depth();
  const uint32_t oh = f.size(), ow = f.size();
  // One output shape in five is drawn apart from the input. Its batch count is B - 1 or B, so with
  // B = 1 it can be 0.
  auto od = [&](uint32_t d) -> std::vector<uint32_t> {
    if (f.rng() % 5 == 0) return {B + f.rng() % 2 - 1 + 0u, f.size(), f.size(), f.depth()};
    return {B, oh, ow, d};
  };
  // Stored before the call so that a failed check can name the body that ran.
  f.last = f.rng() % 7;
  switch (f.last) {
    case 0: {
      auto& out = f.output<F16CroutonTensor>(od(D));
      auto& in = f.input<F16CroutonTensor>({B, H, W, D});
      Tensor &a = f.scalar(), &b = f.scalar(), &c = f.scalar(), &d = f.scalar(), &e = f.scalar(), &g = f.scalar();
      return f.rng() % 2 ? fp16_resize_bilinear_opt<F16CroutonTensor, 0>(out, in, a, b, c, d, e, g)
                         : fp16_resize_bilinear_opt<F16CroutonTensor, 1>(out, in, a, b, c, d, e, g);
    }
    case 1: {
      const uint32_t k = f.rng() % 3;
      // Widths of exactly 2W and 4W are forced here because independent random sizes would seldom
      // meet those ratios. The next line still replaces one shape in five through od.
      std::vector<uint32_t> o = {B, oh, k == 0 ? 2 * W : k == 1 ? 4 * W : ow, D};
      if (f.rng() % 5 == 0) o = od(D);
      auto& out = f.output<PlainFloat16Tensor>(o);
      auto& in = f.input<PlainFloat16Tensor>({B, H, W, D});
      return fp16_resize_bilinear_flat_hpc(out, in, f.scalar(), f.scalar(), f.scalar());
    }
    case 2: {
      // Height and width each take the factor of four independently, so a call can have it on both
      // axes, one or neither. One label output in eight has depth 2 instead of 1.
      auto& out = f.output<Int32Tensor>({1, f.rng() % 2 ? 4 * H : oh, f.rng() % 2 ? 4 * W : ow, f.rng() % 8 ? 1u : 2u});
      auto& in = f.input<F16CroutonTensor>({B, H, W, f.rng() % 8 ? 1 + f.rng() % 32 : D});
      // The coarse label map usually matches the input's height and width; each differs at random
      // in about one call out of eight.
      auto& coarse = f.input<Int32Tensor>({1, f.rng() % 8 ? H : f.size(), f.rng() % 8 ? W : f.size(), 1});
      auto* lab = static_cast<int32_t*>(coarse.raw_data());
      // Labels are -1, 0 or 1, so negative ones occur as well.
      for (unsigned i = 0; i < coarse.total_storage_bytes() / 4; ++i) lab[i] = int32_t(f.rng() % 3) - 1;
      Tensor &a = f.scalar(), &b = f.scalar(), &c = f.scalar(), &d = f.scalar();
      return fp16_resize_bilinear_argmax_opt(out, in, coarse, a, b, c, d, f.scalar(), f.scalar());
    }
    case 3: {
      // Output depth is drawn separately from D because the trilinear body also resamples depth.
      auto& out = f.output<F16CroutonTensor>(od(f.depth()));
      auto& in = f.input<F16CroutonTensor>({B, H, W, D});
      Tensor &a = f.scalar(), &c = f.scalar();
      return fp16_resize_trilinear_opt(out, in, f.scalar(), f.scalar(), a, f.scalar(), c, f.scalar(), f.scalar(),
                                       f.scalar());
    }
    case 4:
      // The records are built from oh and ow even when od picks another shape, so record and
      // output can disagree.
      return resize_near_slice_fp16<F16CroutonTensor, F16CroutonTensor, 0>(
          f.output<F16CroutonTensor>(od(D)), f.input<F16CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow));
    case 5:
      return resize_near_slice_5d_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 1>(
          f.output<PlainFloat16Tensor>(od(D)), f.input<PlainFloat16Tensor>({B, H, W, D}), f.record(B), f.record(oh),
          f.record(ow));
    default:
      return resize_near_slice_special_fp16(f.output<F16CroutonTensor_TCM>(od(D)),
                                            f.input<F16CroutonTensor_TCM>({B, H, W, D}), f.record(oh), f.record(ow));
  }
}

TEST(Fp16ResizeFuzz, BoundaryParametersAndShapesAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0xF16A140, 700);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  zp_test::LogCapture quiet(0);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // Cleared before each call so that the check below reads only pointers recorded by this
    // iteration, not ones from a store already replaced.
    f.tails.clear();
    const int r = one_call(f);
    ASSERT_TRUE(r == 0 || r == 1 || r == 7) << "iteration " << i << " seed " << plan.seed << " body " << f.last
                                            << ": " << r;
    (r == 0 ? computed : refused) += 1;
    for (auto const& [p, n] : f.tails)
      for (unsigned k = 0; k < n; ++k)
        ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    if (i % 32 == 31) f.ts = std::make_unique<Tensors>();  // bounded memory
  }
  // A long run must show both outcomes, otherwise the random inputs would exercise only one side
  // of the bodies. Shorter runs may miss one by chance.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

// Leading pads in every axis. A block or more now and then; none a third of the time.
std::array<uint8_t, 4> pads(Fuzz& f) {
  if (f.rng() % 3 == 0) return {0, 0, 0, 0};
  // The ranges pass the block size of 8 rows, 4 columns and 32 channels: a height pad of 9 skips
  // one whole block and one row.
  return {uint8_t(f.rng() % 2), uint8_t(f.rng() % 10), uint8_t(f.rng() % 6), uint8_t(f.rng() % 41)};
}

// Pads of whole blocks leave a tensor on a block boundary and do not count: {1, 8, 4, 32} does not
// qualify, {0, 9, 0, 0} does. The batch pad is ignored.
bool inside_any(std::array<uint8_t, 4> const& a, std::array<uint8_t, 4> const& b) {
  return a[1] % 8 != 0 || a[2] % 4 != 0 || a[3] % 32 != 0 || b[1] % 8 != 0 || b[2] % 4 != 0 || b[3] % 32 != 0;
}

// The float16 and bfloat16 crouton bilinear resizes over padded croutons of
// random shapes, pads and parameters: 0 or 7, the input never written, an
// output refused or starting inside a block keeping every byte that is not
// one of its elements (the sanitizer build checks the staging's reads and
// writes).
template <class T>
void padded_call(Fuzz& f, uint64_t i, uint32_t seed, unsigned* computed) {
  PaddedCroutons pc;
  const uint32_t B = 1 + f.rng() % 2, D = f.depth();
  const std::array<uint32_t, 4> id = {B, f.size(), f.size(), D};
  std::array<uint32_t, 4> od = {B, f.size(), f.size(), D};
  if (f.rng() % 5 == 0) od = {B + f.rng() % 2 - 1 + 0u, f.size(), f.size(), f.depth()};
  const std::array<uint8_t, 4> pin = pads(f), pout = pads(f);
  T& in = pc.make<T>(id, pin);
  T& out = pc.make<T>(od, pout);
  // One flag per storage byte, indexed like the block snapshots, set where the byte belongs to an
  // element of the output.
  const auto own = PaddedCroutons::element_bytes(out, od);
  // Both snapshots have to be taken before the call, since they are the only record of the earlier
  // bytes.
  const auto before = PaddedCroutons::blocks_of(out), in_before = PaddedCroutons::blocks_of(in);
  Tensor &a = f.scalar(), &b = f.scalar(), &c = f.scalar(), &d = f.scalar(), &e = f.scalar(), &g = f.scalar();
  int r;
  if constexpr (std::is_same_v<T, F16CroutonTensor>)
    r = f.rng() % 2 ? fp16_resize_bilinear_opt<T, 0>(out, in, a, b, c, d, e, g)
                    : fp16_resize_bilinear_opt<T, 1>(out, in, a, b, c, d, e, g);
  else
    r = bf16_resize_bilinear_opt<T>(out, in, a, b, c, d, e, g);
  const std::string where = "iteration " + std::to_string(i) + " seed " + std::to_string(seed);
  // Status 1 is not accepted here, unlike in the test above.
  ASSERT_TRUE(r == 0 || r == 7) << where << ": " << r;
  *computed += r == 0 && inside_any(pin, pout) ? 1 : 0;
  ASSERT_TRUE(PaddedCroutons::blocks_of(in) == in_before) << where << ": the input was written";
  // Only the output's pads matter here. A computed output that starts on a block boundary is not
  // compared byte by byte.
  const bool inside = pout[1] % 8 != 0 || pout[2] % 4 != 0 || pout[3] % 32 != 0;
  if (r != 0 || inside) {
    const auto after = PaddedCroutons::blocks_of(out);
    // After a refusal every byte must be unchanged; after a computed call only the bytes outside
    // the output's elements must be.
    for (size_t k = 0; k < after.size(); ++k)
      if (r != 0 || !own[k]) {
        ASSERT_EQ(after[k], before[k]) << where << ": byte " << k << (r != 0 ? " after a refusal" : "");
      }
  }
}

TEST(Fp16ResizeFuzz, PaddedCroutonsOfTheBilinearResizesAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0xB11A9AD, 300);
  Fuzz f;
  f.rng.seed(plan.seed);
  zp_test::LogCapture quiet(0);
  unsigned staged = 0;  // computed with a tensor starting inside a block
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    if (f.rng() % 2) padded_call<F16CroutonTensor>(f, i, plan.seed, &staged);
    else padded_call<BFloat16CroutonTensor>(f, i, plan.seed, &staged);
    // A failed ASSERT inside padded_call returns from that helper alone, so the loop has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 32 == 31) f.ts = std::make_unique<Tensors>();  // bounded memory
  }
  if (plan.iterations >= 100) {
    // Proves that some successful calls had an input or output starting inside a block, so the
    // test did not pass on refusals and aligned tensors alone.
    EXPECT_GT(staged, 0u);
  }
}

}  // namespace
}  // namespace fp16_resize_fuzz_test
}  // namespace ops_int_test
