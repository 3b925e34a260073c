#pragma once
// The per-lane statistics steps of the float normalizations: the Welford
// step, the pair merge of two groups, the two inverse square roots, and the
// two word forms the statistics travel in (IEEE single and the vector unit's
// qf32 word, fp16_arith.h). Every product, sum and difference rounds to
// single precision in the order written.
#include <bit>
#include <cstdint>

#include "ops/common/fp16_arith.h"
#include "ops/common/norm_rsqrt.h"

namespace trisk::ops_int::welford {

// One more sample x into (mean, m2), r = 1 / (samples so far + 1).
inline void step(float& mean, float& m2, float x, float r) {
  const float delta = x - mean;
  mean = mean + delta * r;
  m2 = m2 + delta * (x - mean);
}

// Group b merged into group a with mean weight wm = nB / (nA + nB) and M2
// weight w2 = nA nB / (nA + nB).
inline void merge(float& mean_a, float& m2_a, float mean_b, float m2_b, float wm, float w2) {
  const float delta = mean_b - mean_a;
  mean_a = mean_a + delta * wm;
  m2_a = (m2_a + m2_b) + (delta * delta) * w2;
}

// The count of redundant leading sign bits of a 32-bit word (31 for 0 and
// for all ones).
inline int norm_amount(uint32_t w) {
  const uint32_t v = (w & 0x80000000u) != 0 ? ~w : w;
  return v == 0 ? 31 : std::countl_zero(v) - 1;
}

// 1/sqrt(x) by three Newton steps. Below the smallest normal (zero and
// negatives too) the word is renormalized first, which is x 2^24 for a
// positive subnormal, and the result scaled back by 2^12: the estimate only
// reads normal patterns, and nothing comes out infinite.
inline float rsqrt_three_step(float x) {
  const bool small = x < 0x1p-126f;
  if (small) {
    const uint32_t b = float_bits(x);
    int e = 32 - norm_amount(b);
    if (e < 0) e = 0;
    int s = 25 - e;
    if (s < 0) s = 0;
    x = bits_float((static_cast<uint32_t>(e) << 23) | ((b << s) & 0x7FFFFFu));
  }
  const float y = rsqrt_refined(x, 3);
  return small ? y * 4096.0f : y;
}

// The shorter form of the compat ops: the estimate and two steps, no rescue.
inline float rsqrt_two_step(float x) { return rsqrt_refined(x, 2); }

// The words statistics, tables and gamma are stored in: IEEE singles, or qf32
// words (qf32_encode's normalized form).
struct ieee_words {
  static float load(uint32_t w) { return bits_float(w); }
  static uint32_t store(float f) { return float_bits(f); }
  // A value the op computes itself (1/D, 1/N) as the tables carry it.
  static float as_table(float f) { return f; }
};
struct qf32_words {
  static float load(uint32_t w) { return qf32_decode(w); }
  static uint32_t store(float f) { return qf32_encode(f); }
  static float as_table(float f) { return qf32_decode(qf32_encode(f)); }
};

}  // namespace trisk::ops_int::welford
