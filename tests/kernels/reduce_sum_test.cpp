/*
 * Checks the sum-reduction kernels, which add elements along chosen axes and requantize each total
 * to 8 or 16 bits, against totals built element by element in plain loops. A typical test draws
 * random input, packs offsets and a scale into two 32-bit words, calls the kernel and compares its
 * output with the exact sum requantized by a reference. Blocked tensors reach the kernels through
 * block tables and a descriptor, flat ones as plain buffers whose extents travel as arguments.
 * Padding lanes or guard elements beside the results show whether a kernel wrote outside its
 * share.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "reduce_sum.h"
#include "tests/kernels/crouton_tensor_fixture.h"
#include "tests/ops/reduce/reduce_models.h"

namespace reduce_sum_test {
namespace {

using kernels_test::CroutonTensor;
using kernels_test::FlatTensor;

// The op's scale word for a ratio r of input to output step over n elements.
uint32_t scale_for(double ratio, uint32_t n) {
  // Splits the ratio into a multiplier m in 0x4000..0x7FFF and two shifts, so that it is about m /
  // 2^15 * 2^(s2 - s1). For 0.25 and n = 4 the exponent field is 125 and the fraction 0: m =
  // 0x4000, s2 = min(29 - 9, 22) = 20 and s1 = 20 + 126 - 125 = 21, which gives 0.5 * 2^-1.
  const float r = float(ratio);
  uint32_t b;
  std::memcpy(&b, &r, 4);
  // Only the top 14 fraction bits are kept, so half of the lowest kept bit is added first. A carry
  // out of the fraction moves into the exponent, which is why e is read after this step.
  b += 256;
  const int e = int(b >> 23 & 255);
  const uint32_t m = (b >> 9 & 0x3FFF) + 0x4000;
  int s1, s2;
  // Ratios of 1 and more need just the left shift: 4.0 has e = 129, so s2 = 3 and 0.5 * 8 = 4.
  if (e > 126) {
    s2 = e - 126, s1 = 0;
  } else if (e == 126) {
    s2 = s1 = 0;
  } else {
    // A small ratio is shifted left first to keep precision, and s1 takes the surplus back. The
    // bound clz(n) - 9 keeps a sum of n bytes below 2^31: for n = 4, 1020 << 20 still fits. n must
    // not be 0, for which the count of leading zeros is undefined.
    s2 = std::min(__builtin_clz(n) - 9, std::max(e - 103, 0));
    s1 = s2 + 126 - e;
  }
  return m | uint32_t(s1) << 16 | uint32_t(s2) << 24;
}

// The five requantization steps, written out (16-bit sums without wrapping).
int64_t requant_ref(uint32_t S, uint32_t n, uint32_t offsets, uint32_t scale, bool bytes) {
  return ops_int_test::model_requant(S, n, offsets, scale, bytes);
}

// Offsets and factors: a plain factor, the factor-1 form, and words that
// saturate at both ends.
std::vector<std::pair<uint32_t, uint32_t>> quant_words(uint32_t n, bool bytes) {
  // The low half of an offset word is the input offset, subtracted once per summed element; the
  // high half is the output offset. The order of the entries matters, because check_case expects
  // index 2 to reach the top and index 3 to reach 0. In the last entry the input offset is the
  // largest code, so the sum less n offsets is never positive.
  const uint32_t top = bytes ? 255 : 65535;
  return {
      {uint32_t(top / 3) | uint32_t(top / 2) << 16, scale_for(1.0 / n, n)},      // a mean
      {7u | 7u << 16, 0x4000u | 0u << 16 | 1u << 24},                             // factor 1
      {0u | 0u << 16, scale_for(4.0, n)},                                         // saturates high
      {uint32_t(top) | 0u << 16, scale_for(2.0 / n, n)},                          // goes negative: 0
  };
}

// E is the element size in bytes. Positions outside the shape are not set here, and the expected
// sums leave them out, so a kernel that adds padding can be noticed.
template <uint32_t E>
void fill(CroutonTensor& t, std::mt19937& rng) {
  const auto& s = t.shape();
  for (uint32_t b = 0; b < s.dims[0]; ++b)
    for (uint32_t r = 0; r < s.dims[1]; ++r)
      for (uint32_t c = 0; c < s.dims[2]; ++c)
        for (uint32_t d = 0; d < s.dims[3]; ++d) t.set(b, r, c, d, E == 1 ? rng() % 256 : rng() % 65536);
}

// cs names the reduced axes: 1 is batch, 2 height, 4 width, 6 height and width together, 8 depth.
// Reduced extents become 1 in the output and the others stay.
template <uint32_t E>
void check_case(uint32_t cs, uint32_t B, uint32_t H, uint32_t W, uint32_t D) {
  std::mt19937 rng(cs * 1000 + B + H + W + D);
  CroutonTensor in(E, B, H, W, D, rng());
  fill<E>(in, rng);
  const uint32_t oB = cs == 1 ? 1 : B, oH = cs & 2 ? 1 : H, oW = cs & 4 ? 1 : W, oD = cs == 8 ? 1 : D;
  // The number of elements behind one output, such as 8 * 8 = 64 for case 6 on an 8x8 plane. It
  // sets the factor of the mean and how often the input offset is subtracted.
  const uint32_t n = cs == 1 ? B : cs == 2 ? H : cs == 4 ? W : cs == 6 ? H * W : D;
  const auto words = quant_words(n, E == 1);
  for (size_t wi = 0; wi < words.size(); ++wi) {
    const auto [offsets, scale] = words[wi];
    bool saw_top = false, saw_zero = false;
    CroutonTensor out(E, oB, oH, oW, oD, rng());
    const CroutonBatchDesc desc = in.desc(0);
    // Steps through the output's block table, counted in entries: ors leads to the next row block,
    // ocs to the next column block. per_batch is the matching step between input batches and goes
    // to case 1 alone, which sums across them.
    const int32_t ors = int32_t(out.col_blocks() * out.chunks()), ocs = int32_t(out.chunks());
    const int32_t per_batch = int32_t(in.nblocks() / B);
    uint8_t* const* ot = out.table_ptrs();
    if (E == 1) {
      switch (cs) {
        case 1: sarn_reduce_sum_u8_case_1(ot, &desc, int32_t(B), ors, ocs, per_batch, offsets, scale); break;
        case 2: sarn_reduce_sum_u8_case_2(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 4: sarn_reduce_sum_u8_case_4(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 6: sarn_reduce_sum_u8_case_6(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 8: sarn_reduce_sum_u8_case_8(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
      }
    } else {
      switch (cs) {
        case 1: sarn_reduce_sum_u16_case_1(ot, &desc, int32_t(B), ors, ocs, per_batch, offsets, scale); break;
        case 2: sarn_reduce_sum_u16_case_2(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 4: sarn_reduce_sum_u16_case_4(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 6: sarn_reduce_sum_u16_case_6(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
        case 8: sarn_reduce_sum_u16_case_8(ot, &desc, int32_t(B), ors, ocs, offsets, scale); break;
      }
    }
    for (uint32_t b = 0; b < oB; ++b)
      for (uint32_t r = 0; r < oH; ++r)
        for (uint32_t c = 0; c < oW; ++c) {
          // The comparison runs to the end of the last 32-lane chunk, so a depth of 33 checks 64
          // lanes.
          const uint32_t lanes = (oD + 31) / 32 * 32;
          for (uint32_t d = 0; d < lanes; ++d) {
            uint64_t S = 0;
            const uint32_t dd = cs == 8 ? 0 : d;
            if (cs == 8 || d < oD) {
              for (uint32_t ib = cs == 1 ? 0 : b; ib < (cs == 1 ? B : b + 1); ++ib)
                for (uint32_t ir = cs & 2 ? 0 : r; ir < (cs & 2 ? H : r + 1); ++ir)
                  for (uint32_t ic = cs & 4 ? 0 : c; ic < (cs & 4 ? W : c + 1); ++ic)
                    for (uint32_t id = cs == 8 ? 0 : dd; id < (cs == 8 ? D : dd + 1); ++id) S += in.get(ib, ir, ic, id);
            }
            // A depth reduction repeats its one result in lanes 0, 4, 8 and so on, with 0 between
            // them. In the other cases lanes past the depth must be a plain 0, not a requantized
            // empty sum, which the output offset could make nonzero.
            const bool written = cs == 8 ? d % 4 == 0 : d < oD;
            const int64_t want = written ? requant_ref(uint32_t(S), n, offsets, scale, E == 1) : 0;
            ASSERT_EQ(out.get(b, r, c, d), uint32_t(want))
                << "case " << cs << " elem " << E << " dims " << B << "x" << H << "x" << W << "x" << D << " at " << b
                << "," << r << "," << c << "," << d << " offsets " << std::hex << offsets << " scale " << scale;
            // Remembers that results reached the ends of the range, so the saturating words cannot
            // pass without having saturated.
            if (written) saw_top |= want == (E == 1 ? 255 : 65535), saw_zero |= want == 0;
          }
        }
    if (wi == 2) {
      EXPECT_TRUE(saw_top) << "case " << cs << ": the high word saturates";
    }
    if (wi == 3) {
      EXPECT_TRUE(saw_zero) << "case " << cs << ": the negative word saturates at 0";
    }
  }
}

TEST(ReduceSumCrouton, EveryCaseAgainstExactSums) {
  struct Dims {
    uint32_t b, h, w, d;
  };
  // The extents fall short of, meet and pass the block edges: depths 33 and 65 leave one lane in
  // the last chunk, and height 9 leaves one row in the last block of 8.
  for (const Dims& k : {Dims{1, 3, 5, 7}, Dims{2, 9, 10, 33}, Dims{3, 8, 8, 64}, Dims{2, 11, 3, 65}})
    for (uint32_t cs : {1u, 2u, 4u, 6u, 8u}) {
      check_case<1>(cs, k.b, k.h, k.w, k.d);
      check_case<2>(cs, k.b, k.h, k.w, k.d);
    }
}

TEST(ReduceSumCrouton, BatchOfOneIsTheRequantizedInputAndFactorOneSubtractsOffsets) {
  CroutonTensor in(1, 1, 4, 4, 33, 1), out(1, 1, 4, 4, 33, 2);
  std::mt19937 rng(2);
  fill<1>(in, rng);
  const CroutonBatchDesc desc = in.desc(0);
  // 0x4000 stands for 0.5 and the left shift of 1 doubles it, so the factor is exactly 1. Over a
  // batch of one, (x - 7) + 7 gives the input back.
  const uint32_t offsets = 7u | 7u << 16, one = 0x4000u | 1u << 24;
  // Width 4 fits in one column block, so the row step col_blocks * chunks equals the column step,
  // and chunks serves for both.
  sarn_reduce_sum_u8_case_1(out.table_ptrs(), &desc, 1, int32_t(out.chunks()), int32_t(out.chunks()),
                            int32_t(in.nblocks()), offsets, one);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t d = 0; d < 33; ++d) ASSERT_EQ(out.get(0, r, c, d), in.get(0, r, c, d));
  // Height 4 with the factor 1: the sum minus 3 offsets, saturated.
  CroutonTensor hout(1, 1, 1, 4, 33, 3);
  sarn_reduce_sum_u8_case_2(hout.table_ptrs(), &desc, 1, int32_t(hout.chunks()), int32_t(hout.chunks()), offsets, one);
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t d = 0; d < 64; ++d) {
      int32_t s = 0;
      for (uint32_t r = 0; r < 4 && d < 33; ++r) s += int32_t(in.get(0, r, c, d));
      const uint32_t want = d < 33 ? uint32_t(std::clamp(s - 3 * 7, 0, 255)) : 0;
      ASSERT_EQ(hout.get(0, 0, c, d), want) << "col " << c << " lane " << d;
    }
}

TEST(ReduceSumFlat, PlainAndFiveDimensional) {
  struct Ext {
    uint32_t O, A, M, B, I;
  };
  std::mt19937 rng(5);
  for (const Ext& e : {Ext{1, 3, 2, 4, 5}, Ext{1, 1, 1, 1, 130}, Ext{2, 2, 3, 5, 33}, Ext{3, 4, 1, 2, 64}}) {
    const uint32_t total = e.O * e.A * e.M * e.B * e.I, outs = e.O * e.M * e.I;
    std::vector<uint8_t> b8(total);
    std::vector<uint16_t> b16(total);
    for (uint32_t i = 0; i < total; ++i) b8[i] = uint8_t(rng()), b16[i] = uint16_t(rng());
    // The words are made for bytes and serve both widths, so the last one does not push the 16-bit
    // results to 0 as it does the 8-bit ones.
    for (auto [offsets, scale] : quant_words(e.A * e.B, true)) {
      std::vector<uint8_t> o8(outs + 1, 0xEE);
      std::vector<uint16_t> o16(outs + 1, 0xEEEE);
      FlatTensor it8(b8.data(), 1, 1, 1, total), it16(b16.data(), 1, 1, 1, total);
      FlatTensor ot8(o8.data(), 1, 1, 1, outs), ot16(o16.data(), 1, 1, 1, outs);
      if (e.O == 1) {
        sarn_reduce_sum_u8_requant(&ot8.object, &it8.object, 1, e.A, e.M, e.B, e.I, offsets, scale);
        sarn_reduce_sum_u16_requant(&ot16.object, &it16.object, 1, e.A, e.M, e.B, e.I, offsets, scale);
      } else {
        sarn_reduce_sum_u8_5d_requant(&ot8.object, &it8.object, e.O, e.A, e.M, e.B, e.I, offsets, scale);
        sarn_reduce_sum_u16_5d_requant(&ot16.object, &it16.object, e.O, e.A, e.M, e.B, e.I, offsets, scale);
      }
      for (uint32_t o = 0; o < e.O; ++o)
        for (uint32_t m = 0; m < e.M; ++m)
          for (uint32_t k = 0; k < e.I; ++k) {
            uint32_t s8 = 0, s16v = 0;
            for (uint32_t a = 0; a < e.A; ++a)
              for (uint32_t b = 0; b < e.B; ++b) {
                // In the 1x3x2x4x5 input, a = 1, m = 1, b = 2, k = 3 gives ((1 * 2 + 1) * 4 + 2) *
                // 5 + 3 = 73, and that element counts toward output 1 * 5 + 3 = 8.
                const uint32_t at = (((o * e.A + a) * e.M + m) * e.B + b) * e.I + k;
                s8 += b8[at];
                s16v += b16[at];
              }
            const uint32_t at = (o * e.M + m) * e.I + k;
            ASSERT_EQ(o8[at], requant_ref(s8, e.A * e.B, offsets, scale, true));
            ASSERT_EQ(o16[at], requant_ref(s16v, e.A * e.B, offsets, scale, false));
          }
      EXPECT_EQ(o8[outs], 0xEE);
      EXPECT_EQ(o16[outs], 0xEEEE);
    }
  }
}

TEST(ReduceSumFlat, BufferedWithOutermostReductionsAndPartialFlushes) {
  std::mt19937 rng(6);
  for (uint32_t R : {1u, 3u}) {
    for (uint32_t outputs : {1u, 5u, 31u, 32u, 33u, 63u, 70u}) {
      // The layout is R x O x A x M x B with R, A and B summed away. Even counts are split over
      // two slices, 70 into 2 x 35, and odd ones stay in one. They lie around 32 and 64 because
      // the buffer takes 32 sums, as the flush test below fills it.
      const uint32_t O = outputs % 2 ? 1 : 2, M = outputs / O, A = 3, B = 7;
      const uint32_t total = R * O * A * M * B;
      std::vector<uint8_t> b8(total);
      std::vector<uint16_t> b16(total);
      for (uint32_t i = 0; i < total; ++i) b8[i] = uint8_t(rng()), b16[i] = uint16_t(rng());
      const uint32_t n = R * A * B;
      // A mean with input offset 100 and output offset 20: results lie near the mean less 80, and
      // byte means well below 80 saturate at 0.
      const uint32_t offsets = 100u | 20u << 16, scale = scale_for(1.0 / n, n);
      std::vector<uint8_t> o8(O * M + 1, 0xEE);
      std::vector<uint16_t> o16(O * M + 1, 0xEEEE);
      FlatTensor it8(b8.data(), 1, 1, 1, total), it16(b16.data(), 1, 1, 1, total);
      FlatTensor ot8(o8.data(), 1, 1, 1, O * M), ot16(o16.data(), 1, 1, 1, O * M);
      if (R == 1) {
        // The 4-D form sums every outer slice too.
        sarn_reduce_sum_u8_requant_buffered(&ot8.object, &it8.object, int32_t(O), A, M, B, offsets, scale);
        sarn_reduce_sum_u16_requant_buffered(&ot16.object, &it16.object, int32_t(O), A, M, B, offsets, scale);
      } else {
        sarn_reduce_sum_u8_5d_requant_buffered(&ot8.object, &it8.object, R, O, A, M, B, offsets, scale);
        sarn_reduce_sum_u16_5d_requant_buffered(&ot16.object, &it16.object, R, O, A, M, B, offsets, scale);
      }
      for (uint32_t o = 0; o < O; ++o)
        for (uint32_t m = 0; m < M; ++m) {
          uint32_t s8 = 0, s16 = 0;
          for (uint32_t r = 0; r < R; ++r)
            for (uint32_t a = 0; a < A; ++a)
              for (uint32_t b = 0; b < B; ++b) {
                const uint32_t at = (((r * O + o) * A + a) * M + m) * B + b;
                s8 += b8[at];
                s16 += b16[at];
              }
          ASSERT_EQ(o8[o * M + m], requant_ref(s8, n, offsets, scale, true)) << "R " << R << " outputs " << outputs;
          ASSERT_EQ(o16[o * M + m], requant_ref(s16, n, offsets, scale, false)) << "R " << R;
        }
      EXPECT_EQ(o8[O * M], 0xEE);
      EXPECT_EQ(o16[O * M], 0xEEEE);
    }
  }
}

TEST(ReduceSumFlat, FlushWritesExactlyThePendingResults) {
  for (int32_t count = 1; count <= 31; ++count) {
    for (bool bytes : {true, false}) {
      SarnReduceBuffer st{};
      std::vector<uint8_t> out(80, 0xEE);
      // Starting 3 bytes in leaves guard bytes in front and puts the 16-bit results at odd
      // addresses.
      st.out = out.data() + 3;
      st.count = count;
      st.stride = bytes ? 1 : 2;
      st.n = 9;
      st.offsets = 40u | 3u << 16;
      st.scale = scale_for(0.25, 9);
      // All 32 slots get a sum although just count are pending, so a flush that runs on would
      // leave results in the guard bytes. With count = 5, slot 4 holds 453: less 9 * 40 it is 93,
      // a quarter of that rounds to 23, and the output offset makes it 26.
      for (int32_t i = 0; i < 32; ++i) {
        const uint32_t s = uint32_t(i * 97 + count * 13);
        std::memcpy(st.sums.bytes + 4 * i, &s, 4);
      }
      (bytes ? sarn_reduce_sum_u8_requant_flush : sarn_reduce_sum_u16_requant_flush)(&st, count);
      const size_t w = bytes ? 1 : 2;
      for (int32_t i = 0; i < count; ++i) {
        uint32_t got = 0;
        std::memcpy(&got, out.data() + 3 + w * i, w);
        ASSERT_EQ(got, requant_ref(uint32_t(i * 97 + count * 13), 9, st.offsets, st.scale, bytes));
      }
      for (size_t i = 0; i < out.size(); ++i)
        if (i < 3 || i >= 3 + w * count) {
          ASSERT_EQ(out[i], 0xEE) << "count " << count << " byte " << i;
        }
      // The flush moves the write pointer past its results, in bytes, so that later output
      // continues there.
      EXPECT_EQ(st.out, out.data() + 3 + w * count);
    }
  }
}

TEST(ReduceSumDepth, OwnRequantizationOrder) {
  std::mt19937 rng(7);
  for (uint32_t D : {1u, 32u, 33u, 70u}) {
    CroutonTensor in(1, 1, 10, 11, D, D);
    fill<1>(in, rng);
    for (auto [offsets, scale] : quant_words(D, true)) {
      // Output rows are 13 bytes apart while the input is 11 wide, so the last two bytes of each
      // row must keep their fill.
      const int32_t rows = 10, row_len = 13;
      std::vector<uint8_t> out(rows * row_len, 0xEE);
      const CroutonBatchDesc desc = in.desc(0);
      sarn_reducesum_depth_u8(out.data(), &desc, offsets, scale, rows, row_len);
      const int64_t m = scale & 0xFFFF, s1 = scale >> 16 & 0xFF, s2 = scale >> 24;
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < row_len; ++c) {
          if (c >= 11) {
            ASSERT_EQ(out[r * row_len + c], 0xEE);
            continue;
          }
          int64_t s = 0;
          for (uint32_t d = 0; d < D; ++d) s += in.get(0, uint32_t(r), uint32_t(c), d);
          // The left shift goes through an unsigned word, so bits pushed past 32 drop out without
          // undefined behaviour.
          const int32_t t = int32_t(uint32_t(int32_t(s - int64_t(D) * (offsets & 0xFFFF))) << s2);
          // Doubling and dropping 16 bits divides by 2^15, rounded by 0x8000. For D = 1, x = 200
          // and the factor-1 word, t = 193 << 1 = 386 and p = 193; the output offset 7, added
          // after the right shift, gives 200 again.
          const int64_t p = std::clamp<int64_t>((2 * int64_t(t) * m + 0x8000) >> 16, INT32_MIN, INT32_MAX);
          // s1 = 0 is kept apart because its rounding term would need a shift by -1.
          const int64_t v = s1 ? (p + (int64_t(1) << (s1 - 1))) >> s1 : p;
          const int64_t w = std::clamp<int64_t>(
              std::clamp<int64_t>(std::clamp<int64_t>(v + (offsets >> 16), INT32_MIN, INT32_MAX), -32768, 32767), 0, 255);
          ASSERT_EQ(out[r * row_len + c], w) << "D " << D << " at " << r << "," << c;
        }
    }
  }
}

}  // namespace

// Shifts past the word width: the pre-shift shifts every bit out, a right
// shift beyond 62 leaves nothing; no result depends on an undefined shift.
TEST(ReduceSumFlat, ShiftsPastTheWordWidth) {
  std::vector<uint8_t> b8 = {200, 100, 50, 25};
  std::vector<uint8_t> o8(2, 0xEE);
  FlatTensor it8(b8.data(), 1, 1, 1, 4), ot8(o8.data(), 1, 1, 1, 2);
  struct Case {
    uint32_t offsets, scale;
    uint8_t want;
  };
  // The sums are 300 and 75. With s2 = 40 nothing of them is left and the output offset 7 remains.
  // With s1 = 100 the wanted value is 0, so the offset does not survive the right shift either. In
  // the third case even a value saturated near 2^31 is a quarter after 33 places and rounds to 0.
  for (auto const& c : {Case{7u << 16, 0x4000u | 40u << 24, 7}, Case{7u << 16, 0x4000u | 100u << 16, 0},
                        Case{3u | 9u << 16, 0x7FFFu | 33u << 16 | 2u << 24, 0}}) {
    sarn_reduce_sum_u8_requant_buffered(&ot8.object, &it8.object, 1, 1, 2, 2, c.offsets, c.scale);
    EXPECT_EQ(o8[0], c.want) << std::hex << c.scale;
    EXPECT_EQ(o8[1], c.want) << std::hex << c.scale;
  }
}

}  // namespace reduce_sum_test
