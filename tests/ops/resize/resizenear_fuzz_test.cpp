// The nearest-neighbour, argmax, anti-aliased and cubic resize bodies over
// random shapes and records whose words are boundary values (0, 1, 2^31,
// 2^32 - 1, 2^62 over a word pair) or near the fixed factors: every call
// returns 0, 1, 7 or -1 and writes nothing past a flat output's storage. Seed and iteration count: ZP_FUZZ_SEED,
// ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/resize/resizenear_opt.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/resize/resize_record_fuzz.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// Draws random shapes and parameter records, runs one of the resize bodies on them and judges only
// the status and the guard bytes, not the values computed. One generator, seeded once from the
// plan, makes each choice, so a failing iteration can be reached again from its seed. one_call
// builds the operands through the fixture, which also gathers the guarded ranges in tails and the
// chosen body in last; the test loop reads both after the call. Adding, removing or reordering a
// draw therefore changes each later case of a given seed.
template <class T>
int resizenear_shape(T& out, T const& in, T const& align_corners, T const& half_pixel_centers);
template <class TOut, class TScratch, class TIn>
int argmax_resize(TOut& out, TScratch& scratch, TIn const& scores, TIn const& class_map, Int32Tensor const& h_params,
                  Int32Tensor const& w_params);
int resize_bilinear_aa_general(Tensor& out, Tensor const& in, Int32Tensor const& h_params,
                               Int32Tensor const& w_params, Int32Tensor const& h_filter, Int32Tensor const& w_filter);
template <class T>
int resize_bilinear_aa_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                     Int32Tensor const& h_filter, Int32Tensor const& w_filter);
template <class T>
int resize_bicubic_special(T& out, T const& in, Tensor const& a_tensor, Tensor const& align, Tensor const& half,
                           Tensor const& scale_1, Tensor const& int_param, Tensor const& scale_2, Tensor const&);

namespace ops_int_test {
namespace resizenear_fuzz_test {
namespace {

struct Fuzz : ResizeRecordFuzz {
  // The words are 32.32 fixed point: 0x80000000 is 0.5, 0x200000000 is 2 and 0x4CCCCCCD is about
  // 0.3. The negative ones, -0.25 and -0.375, are the pixel-centre offsets s / 2 - 0.5 for scales
  // 0.5 and 0.25.
  Fuzz() : ResizeRecordFuzz({0x80000000LL, 0x40000000LL, 0x20000000LL, 0x200000000LL, 0x4CCCCCCDLL, -0x40000000LL, -0x60000000LL, 0x100000000LL, 0x180000000LL}, 140) {}
};

// Sizes are drawn first and shared by the cases, so that input, output and records often agree and
// a body gets past its checks; the lambdas then break that agreement now and then.
int one_call(Fuzz& f) {
  const uint32_t B = 1 + f.rng() % 2, H = f.size(), W = f.size(), D = f.rng() % 2 ? 32 : 1 + f.rng() % 40;
  // Two draws in three keep the height between 1 and 8, the most rows the tile paths take in one
  // slice; the rest may be any size.
  const uint32_t oh = f.rng() % 3 ? 1 + f.rng() % 8 : f.size(), ow = f.size();
  // One output in five gets a fresh height and width, which need not match the extents given to
  // the records.
  auto od = [&]() -> std::vector<uint32_t> {
    if (f.rng() % 5 == 0) return {B, f.size(), f.size(), D};
    return {B, oh, ow, D};
  };
  // The bodies take the batch record as a bare pointer without a length. The drawn record may be
  // shorter than eight words, so it is copied into a zeroed vector of eight, which keeps the
  // pointer readable. The vector belongs to the caller and outlives the call.
  auto batch = [&](std::vector<int32_t>& b) {
    auto& t = f.record(f.rng() % 2 ? B : 1 + f.rng() % 3, 8);
    b.assign(8, 0);
    std::memcpy(b.data(), t.raw_data(), 4 * std::min(8u, t.dim(3)));
    return b.data();
  };
  // Cases that pass b.data() directly use this record: one output batch, scale and offset 0, one
  // input batch.
  std::vector<int32_t> b = {1, 1, 0, 0, 0, 0, 1, 0};
  // Kept on the fixture for the failure messages. The draw gives 0 to 13, and 9 has no label of
  // its own, so it reaches the default branch.
  f.last = f.rng() % 14;
  switch (f.last) {
    case 0:
      return resize_near_general(f.output<QuantUint8Tensor>(od()), f.input<QUint8CroutonTensor>({B, H, W, D}),
                                 batch(b), f.record(oh), f.record(ow));
    case 1:
      return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(
          f.output<QuantUint8Tensor>(od()), f.input<QuantUint8Tensor>({B, H, W, D}), batch(b), f.record(oh),
          f.record(ow));
    // The template arguments stay flat although the tensors are croutons: the function takes
    // base-class tensors, so one instantiation serves both layouts.
    case 2:
      return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(
          f.output<QUint8CroutonTensor>(od()), f.input<QUint8CroutonTensor>({B, H, W, D}), b.data(), f.record(oh),
          f.record(ow));
    case 3:
      return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(
          f.output<QuantUint16Tensor>(od()), f.input<QuantUint16Tensor>({B, H, W, D}), batch(b), f.record(oh),
          f.record(ow));
    case 4:
      return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(
          f.output<QUint16CroutonTensor_TCM>(od()), f.input<QUint16CroutonTensor_TCM>({B, H, W, D}), b.data(),
          f.record(oh), f.record(ow));
    case 5: {
      // Counts of 32-bit words: 10240 is the 40960 bytes of the 8-bit work area and 13312 the
      // 53248 bytes of the 16-bit one. Each appears exactly and with 64 words to spare, next to
      // the far too small 0 and 1.
      static const uint32_t words[] = {0, 1, 10240, 10240 + 64, 13312, 13312 + 64};
      auto& scratch = f.output<Int32Tensor>({1, 1, 1, f.pick(words)});
      if (f.rng() % 2)
        return resize_near_slice_qu8_scratch(f.output<QUint8CroutonTensor>(od()), scratch,
                                             f.input<QUint8CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow));
      return resize_near_slice_qu16_scratch(f.output<QUint16CroutonTensor>(od()), scratch,
                                            f.input<QUint16CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow));
    }
    case 6:
      return resize_near_slice_special(f.output<QUint8CroutonTensor_TCM>(od()),
                                       f.input<QUint8CroutonTensor_TCM>({B, H, W, D}), f.record(oh), f.record(ow));
    case 7:
      return resize_near_slice_special(f.output<QUint16CroutonTensor_TCM>(od()),
                                       f.input<QUint16CroutonTensor_TCM>({B, H, W, D}), f.record(oh), f.record(ow));
    case 8:
      // Input and output differ in element width here, 8 bits in and 16 bits out.
      return resize_near_slice_ref(f.output<QuantUint16Tensor>(od()), f.input<QuantUint8Tensor>({B, H, W, D}),
                                   f.record(oh), f.record(ow));
    case 10: {
      auto& scratch = f.output<Int32Tensor>({1, 1, 1, f.rng() % 2 ? 32u : 2056u});
      // The output takes oh and ow directly instead of od(), so its extents match those given to
      // the records.
      return argmax_resize(f.output<Int32Tensor>({B, oh, ow, 1}), scratch, f.input<QUint8CroutonTensor>({B, H, W, D}),
                           f.input<QUint8CroutonTensor>({B, H, W, 1 + f.rng() % 2}), f.record(oh), f.record(ow));
    }
    case 11:
      return resize_bilinear_aa_general(f.output<QuantUint8Tensor>(od()), f.input<QuantUint8Tensor>({B, H, W, D}),
                                        f.record(oh), f.record(ow), f.input<Int32Tensor>({1, 1, f.size(), f.size()}),
                                        f.input<Int32Tensor>({1, 1, f.size(), f.size()}));
    case 12:
      return resize_bilinear_aa_slice_special(f.output<QUint8CroutonTensor>(od()),
                                              f.input<QUint8CroutonTensor>({B, H, W, D}), f.record(oh), f.record(ow),
                                              f.input<Int32Tensor>({1, 1, 1, f.size()}),
                                              f.input<Int32Tensor>({1, 1, 1, f.size()}));
    case 13: {
      // The two scales are drawn separately, so unequal pairs occur as well as the accepted 0.5
      // and 0.25; 0.3 matches neither factor.
      static const float scales[] = {0.5f, 0.25f, 0.3f};
      auto& s1 = f.input<PlainFloatTensor>({1, 1, 1, 1});
      auto& s2 = f.input<PlainFloatTensor>({1, 1, 1, 1});
      *static_cast<float*>(s1.raw_data()) = f.pick(scales);
      *static_cast<float*>(s2.raw_data()) = f.pick(scales);
      auto& a = f.input<PlainFloatTensor>({1, 1, 1, 1});
      auto& z = f.input<PlainFloatTensor>({1, 1, 1, 1});
      std::memset(z.raw_data(), 0, 4);
      // z is a true zero and a holds whatever the input was filled with. Align is 0 in three draws
      // of four and half in one of two, so calls with neither flag, one flag or both turn up.
      return resize_bicubic_special(f.output<QUint16CroutonTensor>(od()), f.input<QUint16CroutonTensor>({B, H, W, D}),
                                    a, f.rng() % 4 ? z : a, f.rng() % 2 ? z : a, s1, a, s2, a);
    }
    default: {
      // Flags of any value, the output's extent as it is.
      auto& a = f.input<PlainFloatTensor>({1, 1, 1, f.rng() % 4 ? 1u : 0u});
      auto& h = f.input<PlainFloatTensor>({1, 1, 1, 1});
      if (f.rng() % 2) std::memset(h.raw_data(), 0, 4);
      if (f.rng() % 2) std::memset(a.raw_data(), 0, 4);
      // The batch is drawn freely and the depth may be one more than the input's, so mismatches on
      // those axes occur here too.
      return resizenear_shape<Tensor>(f.output<QuantUint8Tensor>({f.size(), f.size(), f.size(), D + f.rng() % 2}),
                                      f.input<QuantUint8Tensor>({B, H, W, D}), a, h);
    }
  }
}

TEST(ResizeNearFuzz, BoundaryRecordsAndShapesAreRefusedOrComputed) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x4E3A21, 600);
  Fuzz f;
  f.rng.seed(plan.seed);
  unsigned refused = 0, computed = 0;
  zp_test::LogCapture quiet(0);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the op", i);
    // Must come before the call. The ranges point into tensors of an earlier iteration, which may
    // have been released by the reset at the end of the loop.
    f.tails.clear();
    const int r = one_call(f);
    ASSERT_TRUE(r == 0 || r == 1 || r == 7 || r == -1) << "iteration " << i << " seed " << plan.seed << " body " << f.last
                                             << ": " << r;
    (r == 0 ? computed : refused) += 1;
    for (auto const& [p, n] : f.tails)
      for (unsigned k = 0; k < n; ++k)
        ASSERT_EQ(p[k], kCanary) << "iteration " << i << " seed " << plan.seed << " body " << f.last << " byte " << k;
    // Every 32nd iteration drops the tensors, and only after the guard bytes were read, since
    // tails points into their storage.
    if (i % 32 == 31) f.ts = std::make_unique<Tensors>();  // bounded memory
  }
  // A short run may well see one outcome only, so the check that both occur applies from 100
  // iterations on. Statuses 1, 7 and -1 count as refused.
  if (plan.iterations >= 100) {
    EXPECT_GT(refused, 0u);
    EXPECT_GT(computed, 0u);
  }
}

}  // namespace
}  // namespace resizenear_fuzz_test
}  // namespace ops_int_test
