// The NMS ops take counts, class rows and box indices from tensor data:
// words set to boundary values (0, 1, 2^31, 2^32 - 1, 2^62) or random ones
// either run within their tensors or are refused with nothing written.
// ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS choose the run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/detection/nms.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nms_fuzz_test {
namespace {

// Every output word is set to this before each op, so one that still holds it after a refusal was
// not written.
constexpr uint32_t kMark = 0x3C3C3C3Cu;

// Gives the new value for a fuzzed word: half of a 64-bit boundary value, one above or below the
// old word, or any random word. Passing old = 0 makes the step cases yield 1 and 0xFFFFFFFF.
uint32_t fuzz_word(std::mt19937& rng, uint32_t old) {
  switch (rng() % 4) {
    case 0: {
      // Taking either half matters for values past 32 bits: 2^62 has low word 0 and high word
      // 2^30.
      const uint64_t v = zp_test::kBoundaryValues[rng() % 5];
      return static_cast<uint32_t>(rng() % 2 ? v : v >> 32);
    }
    case 1:
      // Unsigned, so 0xFFFFFFFF steps to 0 without undefined behaviour; a count of D becomes D +
      // 1, the first one past its row.
      return old + 1;
    case 2:
      return old - 1;
    default:
      return static_cast<uint32_t>(rng());
  }
}

void fill(Tensor& t, uint32_t v) {
  for (uint32_t i = 0; i < t.total_storage_elements(); ++i) static_cast<uint32_t*>(t.raw_data())[i] = v;
}
// True for a tensor without elements, which o0 is when M = 0.
bool all_are(Tensor& t, uint32_t v) {
  for (uint32_t i = 0; i < t.total_storage_elements(); ++i)
    if (static_cast<uint32_t*>(t.raw_data())[i] != v) return false;
  return true;
}

// Each iteration builds one well-formed problem, damages up to three of its words, and hands the
// same inputs to three ops in turn. A success is checked for its status and for the byte after
// each output; the rows' values are not compared.
TEST(NmsFuzz, TensorWordsAtBoundaryValuesStayInsideOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261229, 600);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    // A failure names seed and iteration, which is what a rerun needs to reach the same input.
    SCOPED_TRACE("seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it));
    zp_test::FuzzInputScope bound("the op", it);
    // Declarators are evaluated left to right, so a seed always gives the same shapes. M may be 0,
    // an output without rows.
    const uint32_t B = 1 + rng() % 2, C1 = 1 + rng() % 3, D = 1 + rng() % 6, N = 1 + rng() % 6, M = rng() % 5;
    Tensors ts;
    auto& o0 = ts.make<Int32Tensor>({1, 1, M, 3});
    auto& o1 = ts.make<Int32Tensor>({1, 1, 1, B});
    auto& o2 = ts.make<Int32Tensor>({1, 1, 1, D});
    auto& bx = ts.make<PlainFloatTensor>({1, B, N, 4});
    auto& tb = ts.make<QuantInt32Tensor>({1, B, C1, D});
    auto& cn = ts.make<Int32Tensor>({1, 1, B, C1});
    auto& fm = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& io = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& s8 = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
    auto& s16 = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
    auto& lm = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& pr = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& of = ts.make<PlainFloatTensor>({1, 1, 1, 2});
    // Whole coordinates from 0 to 9 often give reversed corners, zero areas and exact overlaps.
    for (uint32_t i = 0; i < B * N * 4; ++i) static_cast<float*>(bx.raw_data())[i] = static_cast<float>(rng() % 10);
    // A table word packs the box index above the score level, and the shift must match the score
    // type: box 3 at level 200 is 968 with shift 8 and 196808 with shift 16.
    const unsigned shift = rng() % 2 ? 8 : 16;
    for (uint32_t i = 0; i < B * C1 * D; ++i)
      static_cast<uint32_t*>(tb.raw_data())[i] = (rng() % N) << shift | (1 + rng() % 200);
    // From 0 up to the full row of D entries, so the counts are valid until the edits below.
    for (uint32_t i = 0; i < B * C1; ++i) static_cast<int32_t*>(cn.raw_data())[i] = static_cast<int32_t>(rng() % (D + 1));
    at(fm, 0, 0, 0, 0) = static_cast<int32_t>(rng() % 2);
    at(io, 0, 0, 0, 0) = 0.5f;
    at(lm, 0, 0, 0, 0) = -1;
    at(pr, 0, 0, 0, 0) = static_cast<float>(rng() % C1);
    at(of, 0, 0, 0, 0) = 1.0f;
    at(of, 0, 0, 0, 1) = 2.0f;
    // One to three words of the data set to fuzzed values.
    for (unsigned e = 0, n = 1 + rng() % 3; e < n; ++e) {
      switch (rng() % 5) {
        case 0: {
          auto* w = static_cast<uint32_t*>(cn.raw_data()) + rng() % (B * C1);
          *w = fuzz_word(rng, *w);
          break;
        }
        case 1: {
          auto* w = static_cast<uint32_t*>(tb.raw_data()) + rng() % (B * C1 * D);
          *w = fuzz_word(rng, *w);
          break;
        }
        case 2:
          // The word goes through int32 first: 0xFFFFFFFF arrives as -1.0f, while 0x7FFFFFFF
          // rounds up to 2^31 as a float.
          at(pr, 0, 0, 0, 0) = static_cast<float>(static_cast<int32_t>(fuzz_word(rng, 0)));
          break;
        case 3:
          at(lm, 0, 0, 0, 0) = static_cast<int32_t>(fuzz_word(rng, 0));
          break;
        default:
          // The right side of = is evaluated first since C++17, so fuzz_word draws before the
          // offset to overwrite is picked.
          at(of, 0, 0, 0, rng() % 2) = static_cast<float>(static_cast<int32_t>(fuzz_word(rng, 0)));
          break;
      }
    }
    // The outputs are marked again for each op; otherwise rows from the previous op would look
    // like writes of a refused one.
    for (int op = 0; op < 3; ++op) {
      fill(o0, kMark);
      fill(o1, kMark);
      fill(o2, kMark);
      GraphStatus st;
      if (op == 0 && shift == 8) {
        st = nms_impl_reg_compat<QuantInt32Tensor, QuantUint8Tensor>(o0, o1, bx, tb, cn, fm, io, s8, lm, pr);
      } else if (op == 0) {
        st = nms_impl_reg_compat<QuantInt32Tensor, QuantUint16Tensor>(o0, o1, bx, tb, cn, fm, io, s16, lm, pr);
      } else if (op == 1 && shift == 8) {
        st = nms_impl_reg_tiled<QuantInt32Tensor, QuantUint8Tensor>(o0, o1, bx, tb, cn, fm, io, s8, lm, pr, of);
      } else if (op == 1) {
        st = nms_impl_reg_tiled<QuantInt32Tensor, QuantUint16Tensor>(o0, o1, bx, tb, cn, fm, io, s16, lm, pr, of);
      } else {
        // Has a 16-bit form only, so it also receives table words that were packed with shift 8.
        st = nms_impl_reg_compat_single_u16<QuantInt32Tensor, QuantUint16Tensor>(o0, o1, o2, bx, tb, cn, fm, io,
                                                                                   s16, lm, pr);
      }
      ASSERT_TRUE(st == 0 || st == 255) << op;
      // Elements are four bytes wide, so this reads the first byte behind the storage.
      for (Tensor* t : {static_cast<Tensor*>(&o0), static_cast<Tensor*>(&o1), static_cast<Tensor*>(&o2)})
        ASSERT_EQ(static_cast<uint8_t const*>(t->raw_data())[4 * t->total_storage_elements()], kCanary) << op;
      if (st == 255) {
        ASSERT_TRUE(all_are(o0, kMark) && all_are(o1, kMark) && all_are(o2, kMark)) << op;
      }
    }
    // The joining ops over the triples just written, with fuzzed tile counts.
    auto& tc = ts.make<Int32Tensor>({1, B, 1, 1});
    // Counts of 0 to M are within the rows; the next step then fuzzes the count of one batch.
    for (uint32_t b = 0; b < B; ++b) at(tc, 0, b, 0, 0) = static_cast<int32_t>(rng() % (M + 1));
    auto* w = static_cast<uint32_t*>(tc.raw_data()) + rng() % B;
    *w = fuzz_word(rng, *w);
    auto& rows = ts.make<Int32Tensor>({1, B, M, 3});
    for (uint32_t i = 0; i < B * M * 3; ++i) static_cast<uint32_t*>(rows.raw_data())[i] = fuzz_word(rng, 0);
    // One row more than all batches can fill together, so the output has a row even when M = 0.
    auto& j0 = ts.make<Int32Tensor>({1, 1, B * M + 1, 3});
    auto& j1 = ts.make<Int32Tensor>({1, 1, 1, 1});
    for (int pad = 0; pad < 2; ++pad) {
      fill(j0, kMark);
      fill(j1, kMark);
      // Both ops get the same rows and counts; the padding one also takes the boxes.
      const GraphStatus st = pad ? rearrange_pad_nms<Tensor>(j0, j1, rows, tc, bx) : rearrange_nms(j0, j1, rows, tc);
      ASSERT_TRUE(st == 0 || st == 255);
      ASSERT_EQ(after_storage(j0)[0], kCanary);
      ASSERT_EQ(after_storage(j1)[0], kCanary);
      if (st == 255) {
        ASSERT_TRUE(all_are(j0, kMark) && all_are(j1, kMark));
      }
    }
  }
}

}  // namespace
}  // namespace nms_fuzz_test
}  // namespace ops_int_test
