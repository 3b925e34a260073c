// Parameter fuzz of the float16 fast NMS, score filters and sorted NMS
// (ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS): boundary words in the class counts,
// flags, limits, box indices and thresholds, small random extents of every
// operand. Each call returns success or its refusal, writes nothing past any
// output's storage, and a refusal writes nothing at all.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/detection/fp16_nms_fast.h"
#include "ops/detection/fp16_score_filter.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_detection_fuzz_test {
namespace {

// Random bytes rather than random numbers, so float and half operands also receive NaNs,
// infinities and subnormals. A tensor with a zero extent has no bytes and is left alone.
template <class T>
void fill(T& t, std::mt19937& rng) {
  auto* p = static_cast<uint8_t*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_bytes(); ++i) p[i] = uint8_t(rng());
}
template <class T>
void put_float(T& t, float v) {
  std::memcpy(t.raw_data(), &v, 4);
}
// Of five equally likely draws, one is a fuzzed integer word converted to float, one the negated
// value, one any 32-bit pattern (NaN and infinity included) and two the sensible value. Keeping
// two sensible draws lets some calls get past the parameter checks. In the integer case 0.5 is
// truncated to 0 first.
float fuzz_float(std::mt19937& rng, float sensible) {
  switch (rng() % 5) {
    case 0: return float(fuzz_word(rng, int32_t(sensible)));
    case 1: return -sensible;
    case 2: {
      const uint32_t w = rng();
      float f;
      std::memcpy(&f, &w, 4);
      return f;
    }
    default: return sensible;
  }
}
// Looks only behind the storage. Writes inside it are allowed on success, and untouched() covers
// them after a refusal.
template <class T>
bool intact(T& t) {
  return canaries_after(t.raw_data(), t.total_storage_bytes());
}

TEST(Fp16DetectionFuzz, FastNmsParameters) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x142A, 400);
  // One generator runs through all iterations, so a failing iteration is replayed by running its
  // seed from the start; the messages therefore print both numbers.
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // Each extent can be 0, so calls with no batch, no boxes or no classes occur regularly.
    const uint32_t B = rng() % 3, N = rng() % 20, Q = rng() % 7;
    auto& boxes = ts.make<PlainFloatTensor>({1, B, N, 4});
    fill(boxes, rng);
    auto& scores = ts.make<PlainFloat16Tensor>({1, B, N, Q});
    fill(scores, rng);
    auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    put_float(iou, fuzz_float(rng, 0.5f));
    auto& thr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    put_float(thr, fuzz_float(rng, 0.2f));
    // In the order of the op's eight scalars after the two thresholds. The sixth, 0.9, is the
    // factor that lowers the IoU threshold.
    const float sensible[8] = {1, 1, 0, 0, 1, 0.9f, 0, 0};
    std::vector<PlainFloatTensor*> p;
    for (float s : sensible) {
      // The addresses are kept while ts makes further tensors, so ts has to own each tensor at a
      // fixed place.
      p.push_back(&ts.make<PlainFloatTensor>({1, 1, 1, 1}));
      put_float(*p.back(), fuzz_float(rng, s));
    }
    // The three capacities are drawn apart from each other, so outputs too small for the class
    // list come up as well as fitting ones.
    const uint32_t R = rng() % 12, S = rng() % 12, L = rng() % 12;
    auto& bo = ts.make<PlainFloatTensor>({1, B, R, 4});
    auto& so = ts.make<PlainFloat16Tensor>({1, 1, B, S});
    auto& co = ts.make<Int32Tensor>({1, 1, B, L});
    auto& no = ts.make<Int32Tensor>({1, 1, 1, B});
    const GraphStatus st = non_max_suppression_impl_fast_fp<PlainFloat16Tensor, Int32Tensor, PlainFloat16Tensor>(
        bo, so, co, no, Vector<Tensor*>(nullptr, 0), boxes, scores, iou, thr, *p[0], *p[1], *p[2], *p[3], *p[4],
        *p[5], *p[6], *p[7], Vector<Tensor const*>(nullptr, 0));
    // This op refuses with 255; the score filter and the sorted NMS below refuse with 2.
    ASSERT_TRUE(st == 0 || st == 255) << "seed " << plan.seed << " it " << it;
    ASSERT_TRUE(intact(bo) && intact(so) && intact(co) && intact(no)) << "seed " << plan.seed << " it " << it;
    if (st != 0) {
      ASSERT_TRUE(untouched(bo) && untouched(so) && untouched(co) && untouched(no)) << it;
    }
  }
}

TEST(Fp16DetectionFuzz, ScoreFilterExtentsAndThresholds) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x142B, 400);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t B = rng() % 3, R = rng() % 4, L = rng() % 140;
    // The extents are drawn inside braces, which C++ evaluates from left to right, so a seed gives
    // the same shapes with every compiler.
    auto& keys = ts.make<Int32Tensor_TCM>({1, rng() % 3, rng() % 5, rng() % 150});
    // Both key tensors are made in each iteration though one call uses only one of them. The other
    // must come out unchanged on a refusal, and its canaries are checked too.
    auto& dkeys = ts.make<Int32Tensor>({1, rng() % 3, rng() % 5, rng() % 150});
    auto& counts = ts.make<Int32Tensor>({1, 1, rng() % 3, rng() % 5});
    auto& marks = ts.make<Int32Tensor>({1, rng() % 3, rng() % 5, rng() % 3});
    auto& thr_out = ts.make<PlainFloat16Tensor>({1, 1, 1, rng() % 2});
    auto& scores = ts.make<PlainFloat16Tensor_TCM>({1, B, R, L});
    fill(scores, rng);
    auto& dscores = ts.make<PlainFloat16Tensor>({1, B, R, L});
    fill(dscores, rng);
    auto& thr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    put_float(thr, fuzz_float(rng, 0.3f));
    GraphStatus st;
    // Three routes: the implementation on TCM tensors, the entry point with its flag set, also on
    // TCM tensors, and the implementation on plain tensors with the plain keys and scores.
    switch (rng() % 3) {
      case 0: st = score_filter_impl_fp16<Int32Tensor_TCM, PlainFloat16Tensor_TCM>(keys, counts, marks, thr_out, scores, thr); break;
      case 1: st = score_filter_fp16<Int32Tensor_TCM, PlainFloat16Tensor_TCM, true>(keys, counts, marks, thr_out, scores, thr); break;
      default: st = score_filter_impl_fp16<Int32Tensor, PlainFloat16Tensor>(dkeys, counts, marks, thr_out, dscores, thr); break;
    }
    ASSERT_TRUE(st == 0 || st == 2) << "seed " << plan.seed << " it " << it;
    ASSERT_TRUE(intact(keys) && intact(dkeys) && intact(counts) && intact(marks) && intact(thr_out))
        << "seed " << plan.seed << " it " << it << " keys " << intact(keys) << intact(dkeys) << " counts "
        << intact(counts) << " marks " << intact(marks) << " threshold " << intact(thr_out);
    if (st != 0) {
      ASSERT_TRUE(untouched(keys) && untouched(dkeys) && untouched(counts) && untouched(marks)) << it;
    }
  }
}

TEST(Fp16DetectionFuzz, SortedNmsCountsAndIndices) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x142C, 400);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    const uint32_t N = rng() % 16;
    auto& selected = ts.make<Int32Tensor>({1, 1, rng() % 10, 3});
    auto& count = ts.make<Int32Tensor>({1, 1, 1, rng() % 2});
    auto& boxes = ts.make<PlainFloatTensor>({1, 1, N, 4});
    fill(boxes, rng);
    // About half the time the length matches the boxes; otherwise it is random, so disagreeing
    // extents are tried as well.
    auto& scores = ts.make<PlainFloat16Tensor>({1, 1, 1, rng() % 2 ? N : rng() % 16});
    fill(scores, rng);
    auto& idx = ts.make<Int32Tensor>({1, 1, 1, rng() % 2 ? N : rng() % 16});
    auto* iw = static_cast<int32_t*>(idx.raw_data());
    // The base value runs from 0 to N, which includes one index just past the last box: with N = 3
    // it goes 0, 1, 2, 3, 0. Taking the remainder by N + 1 also avoids a division by zero when
    // there are no boxes.
    for (unsigned i = 0; i < idx.total_storage_elements(); ++i) iw[i] = fuzz_word(rng, int32_t(i % (N + 1)));
    auto& iou = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    put_float(iou, fuzz_float(rng, 0.5f));
    auto& sthr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    put_float(sthr, fuzz_float(rng, 0.1f));
    auto& m = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(m.raw_data()) = fuzz_word(rng, 5);
    const GraphStatus st = nms_fp16_one_batch_cls<Int32Tensor>(selected, count, boxes, scores, idx, iou, sthr, m);
    // Box indices out of range and odd limits may be accepted or refused; the test fixes no
    // outcome for them beyond these two statuses and the bounds of the writes.
    ASSERT_TRUE(st == 0 || st == 2) << "seed " << plan.seed << " it " << it;
    ASSERT_TRUE(intact(selected) && intact(count)) << "seed " << plan.seed << " it " << it;
    if (st != 0) {
      ASSERT_TRUE(untouched(selected) && untouched(count)) << it;
    }
  }
}

}  // namespace
}  // namespace fp16_detection_fuzz_test
}  // namespace ops_int_test
