// The 8-bit same-shape crouton add against the lane form it had before the
// multipliers below 128 got their own one-product form (kept here, with the
// per-byte model beside it): random records and shapes with remainders (block
// counts, one-row blocks, shuffled tables, in place), and records at the ends
// of the one-product form's range (the sum P + 256 (bias + 2^(s-1)) on both
// sides of 0, -32768, 32767 and 65535, rounding ties, bytes that clamp at 0
// and 255, shifts up to 16). ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS set the
// random records.
#include <emmintrin.h>
#include <tmmintrin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

#include "elementwise_kernels.h"
#include "tests/kernels/add_u8_model.h"
#include "tests/support/graph_fuzz.h"

namespace kernels_test {
namespace add_u8_same_shape_test {
namespace {

// The record's whole multipliers split as the kernel splits them.
AddU8Model model_of(int32_t A, int32_t B, int32_t s, int32_t bias) {
  const uint32_t lo = uint32_t(A & 127) | uint32_t(B & 127) << 8;
  const uint32_t hi = uint32_t((A >> 7) & 0xFF) | uint32_t((B >> 7) & 0xFF) << 8;
  return AddU8Model(lo, hi, s, bias);
}

// The lane form the kernel had for every record: (a, ~b) byte pairs through
// pmaddubsw for lo and hi, their halfwords averaged, then one rounding shift
// where bias + 2^(s-1) keeps it exact, else a saturated difference and a
// rounding high multiply.
struct PreviousLanes {
  __m128i ones, c_lo, k_lo, c_hi, k_hi, flip, tb, sh, t_base, bias, negm;
  int form;
  bool exact;
  PreviousLanes(int32_t A, int32_t B, int32_t s_, int32_t bias_) {
    const AddU8Model g = model_of(A, B, s_, bias_);
    const int32_t ah = g.a_hi, bh = g.b_hi;
    int32_t ca, cb, c, pattern = 0;
    if (ah == -128 && bh == -128) {
      form = 2, ca = 64, cb = -64, c = -32640;
    } else if ((ah < 0 && bh > 0) || (ah > 0 && bh < 0)) {
      form = 1, pattern = 0x00FF, ca = ah, cb = bh, c = 255 * (ah + bh);
    } else if (ah == -128) {
      form = 1, pattern = 0xFFFF, ca = ah, cb = -bh, c = 255 * ah;
    } else {
      form = 0, ca = -ah, cb = bh, c = 255 * bh;
    }
    ones = _mm_set1_epi8(-1);
    c_lo = _mm_set1_epi16(static_cast<int16_t>((-g.a_lo & 0xFF) | (g.b_lo << 8)));
    k_lo = _mm_set1_epi16(static_cast<int16_t>(-255 * g.b_lo - 1));
    c_hi = _mm_set1_epi16(static_cast<int16_t>((ca & 0xFF) | ((cb & 0xFF) << 8)));
    k_hi = _mm_set1_epi16(static_cast<int16_t>(0x7FFF - c));
    flip = _mm_set1_epi16(static_cast<int16_t>(pattern));
    const int32_t round = g.s >= 16 ? 0 : g.round;
    exact = g.bias + round >= -16384 && g.bias + round <= 16128;
    tb = _mm_set1_epi16(static_cast<int16_t>(exact ? 16639 + g.bias + round : 0));
    sh = _mm_cvtsi32_si128(g.s >= 16 ? 16 : static_cast<int>(g.s));
    t_base = _mm_set1_epi16(16639);
    bias = _mm_set1_epi16(static_cast<int16_t>(g.bias));
    negm = _mm_set1_epi16(g.s == 0 ? -0x7FFF : g.s >= 16 ? 0 : static_cast<int16_t>(-(1 << (15 - g.s))));
  }
  __m128i half(__m128i d) const {
    const __m128i nl = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(d, c_lo), k_lo), 7);
    if (form == 1) d = _mm_xor_si128(d, flip);
    __m128i q = _mm_maddubs_epi16(d, c_hi);
    if (form == 2) q = _mm_add_epi16(q, q);
    const __m128i v = _mm_avg_epu16(_mm_add_epi16(q, k_hi), nl);
    if (exact) return _mm_sra_epi16(_mm_sub_epi16(tb, v), sh);
    return _mm_mulhrs_epi16(_mm_subs_epi16(_mm_sub_epi16(v, t_base), bias), negm);
  }
  void operator()(uint8_t* o, const uint8_t* a, const uint8_t* b, unsigned bytes) const {
    for (unsigned i = 0; i < bytes; i += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i nb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), ones);
      const __m128i r = _mm_packus_epi16(half(_mm_unpacklo_epi8(va, nb)), half(_mm_unpackhi_epi8(va, nb)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), r);
    }
  }
};

struct Record {
  int32_t A, B, s, bias;
};

// The kernel against the previous lane form and the model over a and b (one
// byte per block byte), the output poisoned first; in_place writes over a.
void expect_same(Record r, unsigned nblocks, int32_t height, bool in_place, std::vector<uint8_t> const& abytes,
                 std::vector<uint8_t> const& bbytes, std::mt19937& rng) {
  BlockSet a(nblocks, rng), b(nblocks, rng), o(nblocks, rng);
  a.bytes.assign(abytes.begin(), abytes.begin() + a.bytes.size());
  b.bytes.assign(bbytes.begin(), bbytes.begin() + b.bytes.size());
  const uint8_t poison = static_cast<uint8_t>(rng());
  std::fill(o.bytes.begin(), o.bytes.end(), poison);
  const unsigned bytes = height == 1 ? 256 : 2048;
  // The previous form and the model, block by block as the tables pair them.
  std::vector<uint8_t> want_prev(a.bytes.size(), poison), want_model(a.bytes.size(), poison);
  if (in_place) want_prev = a.bytes, want_model = a.bytes;
  const PreviousLanes prev(r.A, r.B, r.s, r.bias);
  const AddU8Model f = model_of(r.A, r.B, r.s, r.bias);
  BlockSet& dst = in_place ? a : o;
  for (unsigned k = 0; k < nblocks; ++k) {
    const size_t at = size_t(dst.ptrs[k] - dst.bytes.data());
    prev(want_prev.data() + at, a.ptrs[k], b.ptrs[k], bytes);
    for (unsigned i = 0; i < bytes; ++i) want_model[at + i] = f(a.ptrs[k][i], b.ptrs[k][i]);
  }
  elementwise_add_crouton_u8(dst.table(), a.in(), b.in(), static_cast<int32_t>(nblocks), r.A, r.B, r.s, r.bias,
                             height);
  for (size_t i = 0; i < dst.bytes.size(); ++i) {
    ASSERT_EQ(want_prev[i], want_model[i]) << "the previous form and the model part at byte " << i;
    ASSERT_EQ(dst.bytes[i], want_prev[i]) << "byte " << i << " A " << r.A << " B " << r.B << " s " << r.s << " bias "
                                          << r.bias << " blocks " << nblocks << " height " << height
                                          << " in place " << in_place;
  }
}

// 32 blocks that hold every (a, b) byte pair once.
void every_pair(std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  a.resize(32 * 2048), b.resize(32 * 2048);
  for (uint32_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i >> 8), b[i] = static_cast<uint8_t>(i);
}

// Multipliers below 128 (and a few just past, which take the general form),
// shifts 0 to 16 and past, biases that put the sum's least or largest value
// near the one-product form's ends.
Record random_record(std::mt19937& rng) {
  const int32_t kEdgeMul[] = {0, 1, 2, 63, 64, 126, 127, 128, -1, 255};
  auto mul = [&] { return rng() % 3 == 0 ? kEdgeMul[rng() % std::size(kEdgeMul)] : static_cast<int32_t>(rng() % 128); };
  Record r{mul(), mul(), 0, 0};
  r.s = rng() % 8 == 0 ? static_cast<int32_t>(rng() % 40) - 4 : static_cast<int32_t>(rng() % 17);
  const int32_t s = r.s & 31, round = s == 0 ? 0 : s < 31 ? 1 << (s - 1) : 0;
  const int32_t pmax = 255 * ((r.A & 127) + (r.B & 127));
  switch (rng() % 5) {
    case 0: {  // 256 c at or near 0, -32768 or 32767 - pmax, 65535 - pmax
      const int32_t ends[] = {0, -32768, 32767 - pmax, 65535 - pmax};
      const int32_t e = ends[rng() % 4];
      r.bias = (e >> 8) + static_cast<int32_t>(rng() % 5) - 2 - round;
      break;
    }
    case 1:
      r.bias = static_cast<int32_t>(rng() % 512) - 256 - round;
      break;
    case 2:
      r.bias = static_cast<int32_t>(rng());
      break;
    default:
      r.bias = static_cast<int32_t>(rng() % 65536) - 32768;
  }
  return r;
}

TEST(AddU8SameShape, RandomRecordsAndShapesAgainstThePreviousForm) {
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0xD1EC7u);
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261231u, 400).iterations);
  for (int it = 0; it < iterations; ++it) {
    const Record r = random_record(rng);
    const unsigned nblocks = rng() % 7;  // 0 writes nothing
    const int32_t height = rng() % 3 == 0 ? 1 : 8;
    const std::vector<uint8_t> a = random_bytes(size_t(nblocks) * 2048, rng);
    const std::vector<uint8_t> b = random_bytes(size_t(nblocks) * 2048, rng);
    expect_same(r, nblocks, height, rng() % 4 == 0, a, b, rng);
    if (HasFailure()) return;
  }
}

TEST(AddU8SameShape, EveryBytePairAtTheOneProductEnds) {
  // For multipliers below 128: biases that put the least sum 256 c on both
  // sides of 0 and of -32768, and the largest, 256 c + 255 (a_lo + b_lo), on
  // both sides of 32767 and of 65535, for shifts 0 to 16; each over every
  // (a, b) pair, whose sums meet every rounding tie the record has.
  std::vector<uint8_t> a, b;
  every_pair(a, b);
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0xE4D5u);
  const int32_t kMul[][2] = {{64, 80}, {127, 127}, {0, 0}, {1, 0}, {0, 127}, {127, 1}, {100, 28}, {128, 0}, {-1, 5}};
  unsigned n = 0;
  for (auto const& m : kMul)
    for (int32_t s : {0, 1, 2, 5, 7, 8, 14, 15, 16}) {
      const int32_t round = s == 0 ? 0 : 1 << (s - 1);
      const int32_t pmax = 255 * ((m[0] & 127) + (m[1] & 127));
      // c = bias + 2^(s-1) at the ends, in units of 256 (the sum moves by 256 a unit of c).
      for (int32_t c : {0, -1, 1, -128, -129, -127, (32767 - pmax) >> 8, ((32767 - pmax) >> 8) + 1,
                        (65535 - pmax) >> 8, ((65535 - pmax) >> 8) + 1}) {
        expect_same({m[0], m[1], s, c - round}, 32, n++ % 3 == 0 ? 1 : 8, false, a, b, rng);
        if (HasFailure()) return;
      }
    }
  // Biases where x saturates at 32767 with a record's small multipliers.
  for (int32_t bias : {32767 - 253, 32767 - 252, 32767, -32768, 32767 - 126})
    for (int32_t s : {0, 3, 15}) {
      expect_same({127, 127, s, bias}, 32, 8, false, a, b, rng);
      expect_same({127, 0, s, bias}, 32, 8, false, a, b, rng);
      if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace add_u8_same_shape_test
}  // namespace kernels_test
