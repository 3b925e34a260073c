// The bilinear slice bodies over random shapes and records whose words are
// boundary values (0, 1, 2^31, 2^32 - 1, 2^62 over a word pair) or near the
// fixed factors: every call returns 0, 1 or 255 and writes nothing past a
// flat output's storage. Seed and iteration count: ZP_FUZZ_SEED,
// ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/resize/resize_record_fuzz.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// These three templates are declared here without bodies, so the instantiations for the tensor
// types used in one_call must come from another object at link time. A changed signature, or a new
// tensor type in a case below, needs a matching instantiation there.
template <class T>
int resize_bilinear_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);
template <class T>
int resize_bilinear_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);
template <class T>
int resize_bilinear_general_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                       Int32Tensor const& h_table, Int32Tensor const& w_table);

namespace ops_int_test {
namespace resize_bilinear_fuzz_test {
namespace {

// The listed values are handed to the base as extra material for its records. The base also
// supplies the generator, the tensors and the tail list that one_call and the test share.
struct Fuzz : ResizeRecordFuzz {
  Fuzz() : ResizeRecordFuzz({0x80000000LL, 0x40000000LL, 0x20000000LL, 0x200000000LL, 544196636LL, 1071648760LL, -0x40000000LL, -0x60000000LL, -0x70000000LL, 0x100000000LL}, 200) {}
};

// Draws one set of shapes, picks one of ten bodies and passes that body's return code back
// unchanged; judging the code and the tails is left to the test loop.
int one_call(Fuzz& f) {
  // Batch is 1 or 2. Depth is 32 at least half the time, otherwise 1 to 40: a draw of 7 gives 8.
  const uint32_t B = 1 + f.rng() % 2, H = f.size(), W = f.size(), D = f.rng() % 2 ? 32 : 1 + f.rng() % 40;
  const uint32_t oh = f.size(), ow = f.size();
  // Mostly the records' extent, now and then another.
  auto od = [&]() -> std::vector<uint32_t> {
    // Roughly one call in five gets a fresh height and width, so the output can disagree with the
    // records, which are still built for oh and ow. Batch and depth always match the input.
    if (f.rng() % 5 == 0) return {B, f.size(), f.size(), D};
    return {B, oh, ow, D};
  };
  // Stored before the call so that a failure message can name the body. The range is 0 to 9, so
  // default stands for 9 alone; a new case needs a larger modulus.
  f.last = f.rng() % 10;
  switch (f.last) {
    case 0:
      return resize_bilinear_slice_qu8_impl(f.output<QuantUint8Tensor>(od()), f.input<QuantUint8Tensor>({B, H, W, D}),
                                            f.record(oh), f.record(ow), f.rng() % 2, 0x01004000, 0);
    case 1:
      return resize_bilinear_slice_qu8_impl(f.output<QUint8CroutonTensor>(od()),
                                            f.input<QUint8CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow),
                                            f.rng() % 2, 0x00004000, 0x00010002);
    case 2:
      return resize_bilinear_slice_qu16_impl(f.output<QuantUint16Tensor>(od()),
                                             f.input<QuantUint16Tensor>({B, H, W, D}), f.record(oh), f.record(ow),
                                             f.rng() % 2, 0x01004000, 0);
    case 3:
      return resize_bilinear_slice_qu16_impl(f.output<QUint16CroutonTensor_TCM>(od()),
                                             f.input<QUint16CroutonTensor_TCM>({B, H, W, D}), f.record(oh),
                                             f.record(ow), f.rng() % 2, 0x02004000, 5);
    case 4:
      return resize_bilinear_slice_special(f.output<QUint8CroutonTensor_TCM>(od()),
                                           f.input<QUint8CroutonTensor_TCM>({B, H, W, D}), f.record(oh), f.record(ow));
    case 5:
      return resize_bilinear_slice_special(f.output<QUint16CroutonTensor>(od()),
                                           f.input<QUint16CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow));
    case 6:
      return resize_bilinear_slice_flat(f.output<QuantUint8Tensor>(od()), f.input<QuantUint8Tensor>({B, H, W, D}),
                                        f.record(oh), f.record(ow));
    case 7: {
      // The height table always has two rows, while the width table drops to one row in about a
      // quarter of the calls. The row lengths are drawn separately, 1 to 12 each, so they often
      // differ.
      auto& ht = f.input<Int32Tensor>({1, 1, 2, 1 + f.rng() % 12});
      auto& wt = f.input<Int32Tensor>({1, 1, f.rng() % 4 ? 2u : 1u, 1 + f.rng() % 12});
      return resize_bilinear_general_slice_flat(f.output<QuantUint8Tensor>(od()),
                                                f.input<QuantUint8Tensor>({B, H, W, D}), f.record(oh), f.record(ow),
                                                ht, wt);
    }
    case 8:
      // The first record is built for B or for 3. As B is at most 2, the 3 never equals the batch
      // of the tensors.
      return resize_trilinear_slice_qu8_impl(f.output<QUint8CroutonTensor>(od()),
                                             f.input<QUint8CroutonTensor>({B, H, W, D}), f.record(f.rng() % 2 ? B : 3),
                                             f.record(oh), f.record(ow), f.rng() % 2, 0x00004000, 0x00010002);
    default: {
      // This body takes raw word pointers instead of tensors, so each record is copied into a
      // plain array of eight words. The output batch is fixed at 1 even when the input has 2, and
      // od() is not used.
      std::vector<int32_t> b = {1, 1, 0, 0, 0, 0, 1, 0};
      auto& hr = f.record(oh, 8);
      auto& wr = f.record(ow, 8);
      std::vector<int32_t> hw(8, 0), ww(8, 0);
      // The clamp keeps the copy inside both buffers: a record of 5 words copies 20 bytes and
      // leaves the last three words zero, and one longer than 8 is cut to 32 bytes.
      std::memcpy(hw.data(), hr.raw_data(), 4 * std::min(8u, hr.dim(3)));
      std::memcpy(ww.data(), wr.raw_data(), 4 * std::min(8u, wr.dim(3)));
      return resize_bilinear_general(f.output<QuantUint8Tensor>({1, oh, ow, D}), f.input<QUint8CroutonTensor>({B, H, W, D}),
                                     b.data(), hw.data(), ww.data());
    }
  }
}

TEST(ResizeBilinearFuzz, BoundaryRecordsAndShapesAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x8E5123, 600);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  zp_test::LogCapture quiet(0);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // Dropping the previous call's entries limits the check below to this call's outputs, and
    // leaves no pointers to tensors that the periodic reset has replaced.
    f.tails.clear();
    const int r = one_call(f);
    // ASSERT ends the test at the first bad code, and the message carries the seed, iteration and
    // body needed to replay it. Both 1 and 255 count as refused below.
    ASSERT_TRUE(r == 0 || r == 1 || r == 255) << "iteration " << i << " seed " << plan.seed << " body " << f.last
                                              << ": " << r;
    (r == 0 ? computed : refused) += 1;
    // Refused calls are checked too, since a body may write before it gives up. The reported byte
    // is an offset into the tail, not into the output.
    for (auto const& [p, n] : f.tails)
      for (unsigned k = 0; k < n; ++k)
        ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    // Runs after iterations 31, 63 and so on, and only once the tails have been read, because they
    // point into output storage.
    if (i % 32 == 31) f.ts = std::make_unique<Tensors>();  // bounded memory
  }
  // Guards against a run that proves little because every call went the same way. Shorter runs
  // skip it, as they could miss one outcome by chance.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

}  // namespace
}  // namespace resize_bilinear_fuzz_test
}  // namespace ops_int_test
