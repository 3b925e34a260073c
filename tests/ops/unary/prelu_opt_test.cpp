// PReLU from a parameter record: the 8-bit plain and scaled formulas element
// by element, the block kernels equal to the tile walk on the same operands
// (shifts 0 to 31, both modes), slopes broadcast by the tile reads, the
// prescaled slopes with their complement rule, the 16-bit form with one slope
// or broadcast slopes, and every signature through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace prelu_opt_test {
namespace {

using trisk::prelu_opt::Record;

int64_t sat(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }
// Multiplies by m / 2^31, rounding halves upwards: with m = 2^30, 3 gives 2 and -3 gives -1. The
// saturation matters when both factors are -2^31, where the result 2^31 does not fit in 32 bits.
int64_t rmul31(int64_t v, int64_t m) { return sat((v * m + (1LL << 30)) >> 31, INT32_MIN, INT32_MAX); }
// A left shift that wraps in 32 bits. It goes through uint32_t because shifting a negative value
// or shifting into the sign bit is not portable, and counts of 32 or more are caught first because
// such a shift is undefined.
int64_t shl(int64_t v, int k) { return k >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v) << k); }

// The plain and scaled formulas as the record describes them.
uint8_t plain_model(Record const& r, int q, int a) {
  // An input at or above w4 is scaled by shift w2 and multiplier w0; below it, the product with a
  // - w6 is scaled by w3 and w1. With w0 = 2^29, w2 = 1, w4 = 100 and w5 = 60, q = 110 gives 20 /
  // 4 + 60 = 65.
  auto const& w = r.w;
  const int d = q - w[4];
  const int64_t pos = sat(rmul31(shl(d, w[2]), w[0]) + w[5], INT32_MIN, INT32_MAX);
  // The shift applies to the product of both differences, so it can wrap where the positive side
  // does not. With w1 = 0x18000000, w3 = 1, w6 = 40, q = 90 and a = 50, the product -100 becomes
  // -200, then -37.5, which rounds to -37, and the result is 23.
  const int64_t neg = sat(rmul31(shl(d * (a - w[6]), w[3]), w[1]) + w[5], INT32_MIN, INT32_MAX);
  return static_cast<uint8_t>(sat(sat(q >= w[4] ? pos : neg, -32768, 32767), 0, 255));
}
uint8_t scaled_model(Record const& r, int q, int A) {
  auto const& w = r.w;
  // The difference is raised by 7 bits. Its extremes are 255 * 128 = 32640 in either direction, so
  // it fits a signed 16-bit value.
  const int v = q * 128 - w[4] * 128;
  // Inputs at or above the offset use the record's w8 as multiplier, taken as signed 16-bit; the
  // others use the slope, which already contains its scaling.
  const int64_t m = q >= w[4] ? int16_t(w[8]) : A;
  // A rounded Q15 product, v * m / 32768. With v = 384 and m = 16384 it is (12582912 + 32768) >>
  // 16 = 192.
  const int64_t side = sat((2LL * v * m + 32768) >> 16, -32768, 32767);
  // The output offset is raised by w10 bits to the scale of the product, and the sum saturates at
  // 16 bits before it is shifted back down.
  const int64_t u = sat(side + (int64_t{w[5]} << w[10]), -32768, 32767);
  // Half of the divisor is added before the shift. With w10 = 0 that term would be a shift by -1,
  // so the value is passed through.
  const int64_t o = w[10] == 0 ? u : (u + (1LL << (w[10] - 1))) >> w[10];
  return static_cast<uint8_t>(sat(o, 0, 255));
}

// Copies the 12 words of the record into a tensor, the form in which the implementations take it.
// As it is a copy, changes made to r afterwards do not reach the tensor; r must be complete before
// the call.
Int32Tensor& record(Tensors& ts, Record const& r) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 12});
  std::memcpy(t.raw_data(), r.w, 48);
  return t;
}

TEST(PReluOptSignatures, TheRegisteredSignaturesAreTheListedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    // The rows of the 8-bit and 16-bit forms come from two source files, and both are gathered
    // into one set.
    if (path != "unary/prelu_opt.cpp" && path != "unary/prelu_opt_16b.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // The low byte of the code must be 0x52 for the prescale rows and 0x62 for all the others.
      // The name prefix decides which value applies.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, sig.starts_with("prescale") ? 0x52u : 0x62u) << sig;
      got.insert(sig);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{
                     "prelu.opt@fB*3.fi", "prelu.opt@FB*2.fB.fi", "prelu.opt@FB*3.fi", "prelu.opt@fB*2.FB.fi",
                     "prelu.opt@cB*3.fi", "prelu.opt@CB*2.cB.fi", "prelu.opt@cB*2.CB.fi", "prelu.opt@CB*3.fi",
                     "prelu.opt@CB*2.fB.fi", "prelu.opt@cB*2.fB.fi", "prelu.opt.scaled@fB*2.fh.fi",
                     "prelu.opt.scaled@FB*2.fh.fi", "prelu.opt.scaled@FB*2.Fh.fi", "prelu.opt.scaled@fB*2.Fh.fi",
                     "prelu.opt.scaled@cB*2.ch.fi", "prelu.opt.scaled@CB*2.ch.fi", "prelu.opt.scaled@cB*2.Ch.fi",
                     "prelu.opt.scaled@CB*2.Ch.fi", "prelu.opt.scaled@CB*2.fh.fi", "prelu.opt.scaled@cB*2.fh.fi",
                     "prescale_alpha_ref@fh.fB.fi", "prescale_alpha_ref@ch.cB.fi", "prescale_alpha_ref@Fh.FB.fi",
                     "prescale_alpha_ref@Ch.CB.fi", "prelu.opt@fH*3.fi", "prelu.opt@cH*3.fi", "prelu.opt@cH*2.CH.fi",
                     "prelu.opt@CH*2.cH.fi", "prelu.opt@CH*3.fi", "prelu.opt@cH*2.fH.fi", "prelu.opt@CH*2.fH.fi"}));
}

TEST(PReluOptElements, EveryCodeAndSlopeAgainstTheFormulas) {
  std::vector<Record> recs;
  // The multipliers shrink as the shifts grow, so the overall scale stays the same for the
  // moderate shifts. The large ones force the 32-bit wrap: at s = 23 a product such as -100 * 215
  // shifted left no longer fits.
  for (int s : {0, 1, 5, 12, 23, 31}) {
    Record r{};
    r.w[0] = (1 << 30) >> std::min(s, 30);
    // 0x30000000 is 3 * 2^28, so stopping at 28 leaves a multiplier of 3 and never 0.
    r.w[1] = 0x30000000 >> std::min(s, 28);
    r.w[2] = s;
    r.w[3] = s;
    r.w[4] = 100;
    r.w[5] = 60;
    r.w[6] = 40;
    r.w[8] = 20000;
    r.w[10] = s % 8;
    // Keeps the narrowing shift of the scaled mode between 0 and 7; the list includes 0, which
    // takes the path without a rounding term.
    recs.push_back(r);
  }
  for (auto const& r : recs)
    for (int q = 0; q < 256; ++q)
      for (int a = 0; a < 256; a += 3) {
        ASSERT_EQ(trisk::prelu_opt::plain_element(r, uint8_t(q), uint8_t(a)), plain_model(r, q, a)) << q << " " << a;
        // Spreads the slope codes over -32000 to 31750, both signs and inside the signed 16-bit
        // range.
        const int A = (a - 128) * 250;
        ASSERT_EQ(trisk::prelu_opt::scaled_element(r, uint8_t(q), int16_t(A)), scaled_model(r, q, A)) << q << " " << A;
      }
  // The input offset itself gives the output offset in both modes.
  for (auto const& r : recs) {
    // At the input offset the difference is 0, so neither the slope nor the multiplier has an
    // effect and w5 = 60 must come out exactly.
    EXPECT_EQ(trisk::prelu_opt::plain_element(r, 100, 7), 60);
    EXPECT_EQ(trisk::prelu_opt::scaled_element(r, 100, -999), 60);
  }
  // Scaled, S = 0: no rounding term before the narrowing.
  Record r{};
  r.w[4] = 0;
  r.w[8] = 16384;  // v / 4
  r.w[10] = 0;
  EXPECT_EQ(trisk::prelu_opt::scaled_element(r, 3, 0), 192);  // 384 x 0.5
}

TEST(PReluOptPrescale, RoundingShiftsAndTheComplement) {
  struct Case {
    // w9 is the multiplier and s the net right shift, negative for a left shift. The offset 128
    // and the step 1/32768 make q - 128 the slope in Q15 units.
    int32_t q, w9, s;  // slope (q - 128) / 32768 with step 1/32768: a = q - 128
    int16_t want;
  };
  // Solves the relation in the comment below for w7, so that a case can name its net shift
  // directly. With w2 = 3 and w11 = 0, s = 1 needs w7 = -11, and -11 + 15 - 3 = 1.
  auto make = [](int32_t w9, int32_t s) {
    Record r{};
    r.w[9] = w9;
    r.w[2] = 3;
    r.w[11] = 0;
    r.w[7] = s - 15 + 3;  // s = w7 + 15 - (w2 + w11)
    return r;
  };
  // A slope at or below zero is stored as the complement of its magnitude, so 0 turns into -1. The
  // last two rows reach the 16-bit limits: 127 * 1000 and -128 * 1000 are both out of range.
  for (Case c : std::vector<Case>{{128, 5, 0, -1},     // slope 0: t = 0, stored as -1
                                  {129, 1, 0, 1},      // t = 1
                                  {124, 1, 1, -3},     // t = -4, s = 1: -(2) - 1
                                  {129, 3, -3, 24},    // left by 3
                                  {129, 1000, 40, 0},  // s = 40: 0
                                  {127, 1000, 40, -1}, // t <= 0: the complement of 0
                                  {255, 1000, 0, 32767},
                                  {0, 1000, 0, -32768}}) {
    const Record r = make(c.w9, c.s);
    EXPECT_EQ(trisk::prelu_opt::prescale_element(r, uint8_t(c.q), 128, 1.0f / 32768.0f), c.want)
        << c.q << " " << c.w9 << " " << c.s;
  }
  // 2^-w11 through the exponent field: w11 = 2 quarters the slope.
  Record r = make(1, 0);
  r.w[11] = 2;
  // The shift subtracts w11, so raising w11 alone would also change s. With both raised by 2, only
  // the scale of the slope changes: 8 / 4 = 2.
  r.w[7] += 2;  // keep s = 0
  EXPECT_EQ(trisk::prelu_opt::prescale_element(r, 136, 128, 1.0f / 32768.0f), 2);
  // Half away from zero: 2.5 -> 3, -2.5 -> -3 (stored ~3 = -4).
  r = make(1, 0);
  EXPECT_EQ(trisk::prelu_opt::prescale_element(r, 133, 128, 0.5f / 32768.0f), 3);
  EXPECT_EQ(trisk::prelu_opt::prescale_element(r, 123, 128, 0.5f / 32768.0f), -4);
  // The op over tensors: every element of the alpha input.
  Tensors ts;
  auto& alpha = ts.make<QuantUint8Tensor>({1, 2, 3, 40}, 128, 1.0f / 4096.0f);
  auto& out = ts.make<QuantInt16Tensor>({1, 2, 3, 40}, 0, 1.0f);
  // The 240 elements are the full 1 * 2 * 3 * 40 shape, and the codes 0 to 239 lie on both sides
  // of the offset 128, so plain and complemented results both occur.
  for (unsigned k = 0; k < 240; ++k) static_cast<uint8_t*>(alpha.raw_data())[k] = static_cast<uint8_t>(k);
  const Record rr = make(3, 2);
  ASSERT_EQ(prescale_alpha_ref(out, alpha, record(ts, rr)), 0);
  // The output is compared with the element function, whose values the cases above fix as
  // literals. This part therefore checks that the op visits every element with the tensor's own
  // offset and step.
  for (unsigned k = 0; k < 240; ++k)
    ASSERT_EQ(static_cast<int16_t const*>(out.raw_data())[k],
              trisk::prelu_opt::prescale_element(rr, uint8_t(k), 128, 1.0f / 4096.0f));
}

// Writes by coordinates through at(), so the same seed and shape give the same logical contents in
// any layout. Both bounds are included, hence the + 1 in the modulus.
template <class T>
void fill(T& t, std::vector<uint32_t> const& d, unsigned seed, int lo, int hi) {
  std::mt19937 rng(seed);
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c)
          at(t, b, h, w, c) = static_cast<typename T::element_type>(lo + int(rng() % unsigned(hi - lo + 1)));
}

TEST(PReluOptPaths, TheKernelsEqualTheTileWalkForShiftsZeroTo31) {
  // The 40 channels fill one chunk of 32 and only 8 of the next, so the kernels also have to deal
  // with a partly used chunk.
  const std::vector<uint32_t> d = {2, 9, 11, 40};
  for (int s = 0; s < 32; ++s) {
    Tensors ts;
    Record r{};
    // The multiplier falls as the shift rises, which keeps the positive scale at one half up to s
    // = 30. At s = 31 the multiplier stays 1 and the shifted difference wraps.
    r.w[0] = (1 << 30) >> std::min(s, 30);
    r.w[1] = (1 << 30) >> std::min(s, 30);
    r.w[2] = s;
    r.w[3] = s;
    r.w[4] = 90;
    r.w[5] = 100;
    r.w[6] = 50;
    auto& rec = record(ts, r);
    auto& in = ts.make<QUint8CroutonTensor>(d, 0, 1.0f);
    fill(in, d, s, 0, 255);
    // The slope layout selects the path: a flat vector goes to the kernel, a crouton one to the
    // tile walk. Both hold the same slopes, 0 to 234, so the two outputs can be held to one
    // expected value.
    auto& flat_alpha = ts.make<QuantUint8Tensor>({1, 1, 1, 40}, 0, 1.0f);
    auto& crt_alpha = ts.make<QUint8CroutonTensor>({1, 1, 1, 40}, 0, 1.0f);
    for (unsigned c = 0; c < 40; ++c) at(flat_alpha, 0, 0, 0, c) = at(crt_alpha, 0, 0, 0, c) = uint8_t(c * 6);
    auto& k_out = ts.make<QUint8CroutonTensor>(d, 0, 1.0f);
    auto& t_out = ts.make<QUint8CroutonTensor>(d, 0, 1.0f);
    ASSERT_EQ(prelu_opt_impl(k_out, in, flat_alpha, rec, false), 0);  // the kernel
    ASSERT_EQ(prelu_opt_impl(t_out, in, crt_alpha, rec, false), 0);   // the tile walk, slopes broadcast
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c) {
            // Each path is compared with the formula, not only with the other, so an error common
            // to both would still show.
            const uint8_t want = plain_model(r, at(in, b, h, w, c), int(c * 6));
            ASSERT_EQ(at(t_out, b, h, w, c), want) << s << " " << b << h << w << c;
            ASSERT_EQ(at(k_out, b, h, w, c), want) << s << " " << b << h << w << c;
          }
    // Scaled mode: prescaled slopes, flat (kernel) and crouton (tile walk).
    Record q{};
    q.w[4] = 90;
    q.w[5] = 100;
    q.w[8] = 30000;
    q.w[10] = s % 8;
    auto& qrec = record(ts, q);
    auto& fs = ts.make<QuantInt16Tensor>({1, 1, 1, 40}, 0, 1.0f);
    auto& cs = ts.make<QInt16CroutonTensor>({1, 1, 1, 40}, 0, 1.0f);
    // Slopes from -14000 to 13300, so negative inputs are scaled with both signs.
    for (unsigned c = 0; c < 40; ++c) at(fs, 0, 0, 0, c) = at(cs, 0, 0, 0, c) = int16_t(int(c) * 700 - 14000);
    ASSERT_EQ(prelu_opt_impl(k_out, in, fs, qrec, true), 0);
    ASSERT_EQ(prelu_opt_impl(t_out, in, cs, qrec, true), 0);
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < d[3]; ++c) {
            const uint8_t want = scaled_model(q, at(in, b, h, w, c), int(c) * 700 - 14000);
            ASSERT_EQ(at(t_out, b, h, w, c), want) << s << " " << b << h << w << c;
            ASSERT_EQ(at(k_out, b, h, w, c), want) << s << " " << b << h << w << c;
          }
  }
}

TEST(PReluOptPaths, ACroutonStartingInsideABlockTakesTheTilesWithBroadcastSlopes) {
  PaddedCroutons pc;
  Tensors ts;
  const std::array<uint32_t, 4> d = {1, 6, 9, 40};
  Record r{};
  // Multiplier 2^30 with shift 1 is a scale of 1, so q = 200 gives 72 + 100 = 172. The negative
  // side scales by 1/8: q = 120 with slope 28 gives -8 * 8 / 8 + 100 = 92.
  r.w[0] = 1 << 30;
  r.w[1] = 1 << 28;
  r.w[2] = 1;
  r.w[3] = 0;
  r.w[4] = 128;
  r.w[5] = 100;
  r.w[6] = 20;
  Record q{};
  q.w[4] = 128;
  q.w[5] = 100;
  q.w[8] = 20000;
  q.w[10] = 1;
  // The padding moves the start by rows, by columns, or by both, and leaves the depth aligned.
  // Input and output share the same padding.
  for (std::array<uint8_t, 4> pad : {std::array<uint8_t, 4>{0, 3, 0, 0}, {0, 0, 5, 0}, {0, 5, 3, 0}}) {
    auto& in = pc.make<QUint8CroutonTensor>(d, pad, 0, 1.0f);
    auto& out = pc.make<QUint8CroutonTensor>(d, pad, 0, 1.0f);
    auto& alpha = ts.make<QuantUint8Tensor>({1, 1, 1, 40}, 0, 1.0f);
    auto& s16 = ts.make<QuantInt16Tensor>({1, 1, 1, 40}, 0, 1.0f);
    for (unsigned c = 0; c < 40; ++c) {
      at(alpha, 0, 0, 0, c) = uint8_t(5 * c);
      // Runs from -20000 to 19000 in steps of 1000, so a slope taken from the wrong channel
      // changes the multiplier visibly.
      at(s16, 0, 0, 0, c) = int16_t(1000 * int(c) - 20000);
    }
    ASSERT_EQ(prelu_opt_impl(out, in, alpha, record(ts, r), false), 0);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c)
          ASSERT_EQ(at(out, 0, h, w, c), plain_model(r, at(in, 0, h, w, c), int(5 * c))) << h << " " << w << " " << c;
    ASSERT_EQ(prelu_opt_impl(out, in, s16, record(ts, q), true), 0);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c)
          ASSERT_EQ(at(out, 0, h, w, c), scaled_model(q, at(in, 0, h, w, c), 1000 * int(c) - 20000)) << h << w << c;
  }
}

// Data and slope croutons whose depth starts inside a 32-channel chunk (or a
// whole chunk in), slopes per element and one vector over the channels: each
// output element pairs its own input element with its own slope, and an
// output starting inside a chunk keeps every byte that is not one of its
// elements.
template <class TA>
void prelu_depth_pad_case(std::array<uint32_t, 4> d, std::array<uint8_t, 4> pin, std::array<uint8_t, 4> pout,
                          std::array<uint8_t, 4> pal, bool vector_slope) {
  using A = typename TA::element_type;
  // The size of the slope element picks the mode: 16-bit slopes are prescaled and run the scaled
  // formula, 8-bit ones run the plain formula. The record is filled to match.
  constexpr bool scaled = sizeof(A) == 2;
  PaddedCroutons pc;
  Tensors ts;
  Record r{};
  if (scaled) {
    r.w[4] = 128;
    r.w[5] = 100;
    r.w[8] = 20000;
    r.w[10] = 1;
  } else {
    r.w[0] = 1 << 30;
    r.w[1] = 1 << 28;
    r.w[2] = 1;
    r.w[4] = 128;
    r.w[5] = 100;
    r.w[6] = 20;
  }
  auto& in = pc.make<QUint8CroutonTensor>(d, pin);
  auto& out = pc.make<QUint8CroutonTensor>(d, pout);
  auto slope_of = [](unsigned h, unsigned w, unsigned c) {
    // The weights differ for channel, column and row, so a slope read from a neighbouring position
    // differs from the right one. For the shapes used, the scaled values stay between -20000 and
    // 20261, inside the 16-bit range.
    return scaled ? int(997 * c + 131 * w + 17 * h) - 20000 : int((5 * c + 3 * w + h) % 256);
  };
  auto run = [&](auto& alpha, bool per_element) {
    // The snapshot must be taken before the op runs, since it is the only record of what the
    // padding bytes held.
    const auto before = PaddedCroutons::blocks_of(out);
    std::vector<bool> own(before.size(), false);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) {
          auto const* p = &at(out, 0, h, w, c);
          // Finds the block that contains the element's address and marks its byte. The index
          // counts 2048 bytes for each block in block table order, so it only works if blocks_of
          // returns the blocks in that same order.
          for (unsigned k = 0; k < out.blocktab_len(); ++k) {
            auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
            if (p >= blk && p < blk + 2048) own[size_t{k} * 2048 + size_t(p - blk)] = true;
          }
        }
    ASSERT_EQ(prelu_opt_impl(out, in, alpha, record(ts, r), scaled), 0);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) {
          // With a vector slope there is one value per channel, and the expected slope is the one
          // at row 0 and column 0 whatever the position.
          const int a = per_element ? slope_of(h, w, c) : slope_of(0, 0, c);
          const uint8_t want = scaled ? scaled_model(r, at(in, 0, h, w, c), a) : plain_model(r, at(in, 0, h, w, c), a);
          ASSERT_EQ(at(out, 0, h, w, c), want) << h << "," << w << "," << c;
        }
    // The bytes outside the elements are compared only when the output starts inside a chunk. With
    // depth padding 0, 32 or 64 the check ends here, and the return leaves only this lambda.
    if (pout[3] % 32 == 0) return;
    const auto after = PaddedCroutons::blocks_of(out);
    for (size_t i = 0; i < after.size(); ++i)
      if (!own[i]) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
      }
  };
  if (vector_slope) {
    using TV = std::conditional_t<scaled, QuantInt16Tensor, QuantUint8Tensor>;
    // The vector is a flat tensor without padding, so pal plays no part in this branch.
    auto& alpha = ts.make<TV>({1, 1, 1, d[3]}, 0, 1.0f);
    for (unsigned c = 0; c < d[3]; ++c) at(alpha, 0, 0, 0, c) = static_cast<A>(slope_of(0, 0, c));
    run(alpha, false);
  } else {
    auto& alpha = pc.make<TA>(d, pal);
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) at(alpha, 0, h, w, c) = static_cast<A>(slope_of(h, w, c));
    run(alpha, true);
  }
}

TEST(PReluOptPaths, DepthPadsInsideAChunkPairTheirOwnElementsAndSlopes) {
  // The padding makes the chunks of the operands split the channels at different points. In the
  // first case the 40 channels split as 27 + 13 in the input, 23 + 17 in the output and 29 + 11 in
  // the slopes.
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pin, pout, palpha;
  } cases[] = {
      {{1, 5, 11, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}, {0, 2, 0, 3}},  // all three inside a chunk
      {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}, {0, 0, 0, 0}},  // the output only
      {{1, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}, {0, 0, 0, 0}},  // the input only
      {{1, 6, 9, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 7}},   // the slopes only
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}, {0, 0, 0, 32}}, // whole-chunk pads
  };
  for (auto const& c : cases)
    for (bool vec : {false, true}) {
      // The helper's assertions do not name the case, so the trace adds depth, padding and slope
      // form to a failure message.
      SCOPED_TRACE(::testing::Message() << "depth " << c.dims[3] << " pads " << int(c.pin[3]) << "/"
                                        << int(c.pout[3]) << "/" << int(c.palpha[3]) << (vec ? " vector" : " tensor"));
      prelu_depth_pad_case<QUint8CroutonTensor>(c.dims, c.pin, c.pout, c.palpha, vec);
      prelu_depth_pad_case<QInt16CroutonTensor>(c.dims, c.pin, c.pout, c.palpha, vec);
    }
}

TEST(PReluOptPaths, FlatTensorsAndSlopesOfEveryPosition) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 5, 13, 35};
  Record r{};
  // Multiplier 2^29 with shift 2 keeps positive differences unchanged, and 2^27 with shift 1
  // divides negative products by 8. As w4 and w5 are both 128, inputs from 128 up pass through as
  // they are.
  r.w[0] = 1 << 29;
  r.w[1] = 1 << 27;
  r.w[2] = 2;
  r.w[3] = 1;
  r.w[4] = 128;
  r.w[5] = 128;
  r.w[6] = 10;
  auto& rec = record(ts, r);
  auto& in = ts.make<QuantUint8Tensor>(d, 0, 1.0f);
  auto& alpha = ts.make<QuantUint8Tensor>(d, 0, 1.0f);
  auto& out = ts.make<QuantUint8Tensor>(d, 0, 1.0f);
  fill(in, d, 1, 0, 255);
  // Filled with another seed than the input and with the full shape, so each position has a slope
  // of its own and no broadcast takes place.
  fill(alpha, d, 2, 0, 255);
  ASSERT_EQ(prelu_opt_impl(out, in, alpha, rec, false), 0);
  for (unsigned h = 0; h < d[1]; ++h)
    for (unsigned w = 0; w < d[2]; ++w)
      for (unsigned c = 0; c < d[3]; ++c)
        ASSERT_EQ(at(out, 0, h, w, c), plain_model(r, at(in, 0, h, w, c), at(alpha, 0, h, w, c)));
  // The first byte after the output's storage must keep its fill. The 35 channels leave a
  // remainder of 3 after a chunk of 32, where a write of full width would run past the end.
  EXPECT_EQ(after_storage(out)[0], kCanary);
  // Scaled with a flat signed 16-bit slope per position: tiles pair by coordinates.
  auto& s16 = ts.make<QuantInt16Tensor>(d, 0, 1.0f);
  fill(s16, d, 3, -30000, 30000);
  Record q{};
  q.w[4] = 100;
  q.w[5] = 10;
  q.w[8] = 12345;
  q.w[10] = 3;
  ASSERT_EQ(prelu_opt_impl(out, in, s16, record(ts, q), true), 0);
  for (unsigned h = 0; h < d[1]; ++h)
    for (unsigned w = 0; w < d[2]; ++w)
      for (unsigned c = 0; c < d[3]; ++c)
        ASSERT_EQ(at(out, 0, h, w, c), scaled_model(q, at(in, 0, h, w, c), at(s16, 0, h, w, c))) << h << w << c;
}

// The 16-bit form's formula.
uint16_t model16(Record const& r, int64_t x, int64_t a) {
  auto const& w = r.w;
  // Like the positive side of the plain 8-bit form, but clamped to 65535. With the record of the
  // test below, x = 30010 gives 10 + 20000 = 20010.
  if (x >= w[4]) return static_cast<uint16_t>(sat(sat(rmul31(shl(x - w[4], w[2]), w[0]) + w[5], INT32_MIN, INT32_MAX), 0, 65535));
  // With w7 = w4 * w6 this sum equals (x - w4) * (a - w6) without forming either difference. It
  // wraps to 32 bits, as x * a alone can come close to 2^32.
  const int32_t acc = static_cast<int32_t>(static_cast<uint32_t>(x * a + w[7] - (x * w[6] + a * w[4])));
  const int64_t neg = sat(rmul31(acc, w[1]) + w[8], INT32_MIN, INT32_MAX);
  // The negative side carries three extra bits, so w8 holds eight times the output offset. For x =
  // 29000 and a = 1500 in the test's record, -500000 / 4 + 160000 = 35000, and (35000 + 4) >> 3 =
  // 4375.
  return static_cast<uint16_t>(sat((neg + 4) >> 3, 0, 65535));
}

TEST(PReluOpt16, OneSlopeBroadcastSlopesAndTheFormula) {
  Tensors ts;
  Record r{};
  r.w[0] = 1 << 30;
  r.w[1] = 1 << 29;
  r.w[2] = 1;
  r.w[4] = 30000;
  r.w[5] = 20000;
  r.w[6] = 1000;
  r.w[7] = 30000 * 1000;  // (x - z)(a - z_a)
  r.w[8] = 8 * 20000;
  auto& rec = record(ts, r);
  const std::vector<uint32_t> d = {1, 9, 7, 40};
  auto& in = ts.make<QUint16CroutonTensor>(d, 0, 1.0f);
  fill(in, d, 4, 0, 65535);
  // Puts one element exactly at the input offset after the random fill, so the exact result 20000
  // can be checked below.
  at(in, 0, 0, 0, 0) = 30000;
  // A single slope.
  auto& one = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
  at(one, 0, 0, 0, 0) = 1500;
  auto& out = ts.make<QUint16CroutonTensor>(d, 0, 1.0f);
  ASSERT_EQ(prelu_16b_opt_impl(out, in, one, rec), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 20000);
  for (unsigned h = 0; h < d[1]; ++h)
    for (unsigned w = 0; w < d[2]; ++w)
      for (unsigned c = 0; c < d[3]; ++c) {
        const int64_t x = at(in, 0, h, w, c);
        ASSERT_EQ(at(out, 0, h, w, c), model16(r, x, 1500));
        if (x < r.w[4]) {
          // With w7 = z z_a the negative side is (rmul31((x - z)(a - z_a)) + w8 + 4) >> 3.
          const int64_t v = sat((rmul31((x - 30000) * 500, r.w[1]) + r.w[8] + 4) >> 3, 0, 65535);
          ASSERT_EQ(at(out, 0, h, w, c), v);
        }
      }
  // Slopes per channel, broadcast over rows and columns by the tile reads.
  auto& per_c = ts.make<QUint16CroutonTensor>({1, 1, 1, 40}, 0, 1.0f);
  // Slopes from 0 to 1950 lie on both sides of the slope offset 1000, so negative inputs move the
  // output up for some channels and down for others.
  for (unsigned c = 0; c < 40; ++c) at(per_c, 0, 0, 0, c) = uint16_t(c * 50);
  ASSERT_EQ(prelu_16b_opt_impl(out, in, per_c, rec), 0);
  for (unsigned h = 0; h < d[1]; ++h)
    for (unsigned w = 0; w < d[2]; ++w)
      for (unsigned c = 0; c < d[3]; ++c) ASSERT_EQ(at(out, 0, h, w, c), model16(r, at(in, 0, h, w, c), c * 50));
  // Negative results below zero store 0.
  EXPECT_EQ(model16(r, 0, 65535), 0);
  // The input 0 with slope 65535 gives 30000000 - 1966050000 = -1936050000, which still fits in 32
  // bits. After the multiplier and the offset it is far below zero, so the clamp must store 0.
  at(in, 0, 1, 1, 1) = 0;
  auto& zero = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
  at(zero, 0, 0, 0, 0) = 65535;
  ASSERT_EQ(prelu_16b_opt_impl(out, in, zero, rec), 0);
  EXPECT_EQ(at(out, 0, 1, 1, 1), 0) << model16(r, 0, 65535) << " " << trisk::prelu_opt::element16(r, 0, 65535);
}

TEST(PReluOptGraphs, EachSignatureThroughTheInterface) {
  OpRunner runner;
  // One record serves all the forms. The words w7 = w4 * w6 and w8 = 8 * w5 are what the 16-bit
  // negative side needs, and w10 is read by the scaled formula.
  Record r{};
  r.w[0] = 1 << 30;
  r.w[1] = 1 << 26;
  r.w[2] = 0;
  r.w[3] = 2;
  r.w[4] = 120;
  r.w[5] = 110;
  r.w[6] = 30;
  r.w[7] = 120 * 30;
  r.w[8] = 8 * 110;
  r.w[9] = 3;
  r.w[10] = 2;
  r.w[11] = 0;
  OpTensor rec = tensor_of("fi", {1, 1, 1, 12}, 0);
  std::memcpy(rec.elements.data(), r.w, 48);
  rec.constant = true;
  const std::vector<uint32_t> d = {1, 6, 10, 37};
  for (std::string sig : {"prelu.opt@fB*3.fi", "prelu.opt@FB*2.fB.fi", "prelu.opt@FB*3.fi", "prelu.opt@fB*2.FB.fi",
                          "prelu.opt@cB*3.fi", "prelu.opt@CB*2.cB.fi", "prelu.opt@cB*2.CB.fi", "prelu.opt@CB*3.fi",
                          "prelu.opt@CB*2.fB.fi", "prelu.opt@cB*2.fB.fi", "prelu.opt.scaled@fB*2.fh.fi",
                          "prelu.opt.scaled@FB*2.Fh.fi", "prelu.opt.scaled@cB*2.ch.fi", "prelu.opt.scaled@CB*2.Ch.fi",
                          "prelu.opt.scaled@cB*2.fh.fi", "prelu.opt.scaled@CB*2.fh.fi", "prelu.opt.scaled@FB*2.fh.fi",
                          "prelu.opt.scaled@fB*2.Fh.fi", "prelu.opt.scaled@CB*2.ch.fi", "prelu.opt.scaled@cB*2.Ch.fi",
                          "prelu.opt@fH*3.fi", "prelu.opt@cH*3.fi", "prelu.opt@cH*2.CH.fi", "prelu.opt@CH*2.fH.fi",
                          "prelu.opt@CH*2.cH.fi", "prelu.opt@CH*3.fi", "prelu.opt@cH*2.fH.fi"}) {
    const size_t at_ = sig.find('@');
    const std::string tag = sig.substr(at_ + 1, 2);
    // The search starts at the @ because the op name has dots of its own, as in prelu.opt.scaled.
    const size_t dot = sig.find('.', at_);
    // With *3 the output, input and slope share one tag; with *2 the slope's tag follows the dot.
    // In prelu.opt@CB*2.fB.fi the data tag is CB and the slope tag fB.
    const std::string atag = sig[at_ + 3] == '*' && sig[at_ + 4] == '3' ? tag : sig.substr(dot + 1, 2);
    const bool scaled = sig.find("scaled") != std::string::npos, wide = tag.back() == 'H';
    OpTensor in = tensor_of(tag, d, 7);
    OpTensor alpha = tensor_of(atag, {1, 1, 1, 37}, 8);
    alpha.constant = true;
    auto res = runner.run(sig, {in, alpha, rec}, out_of(tag, d));
    ASSERT_EQ(res.load, 0) << sig;
    ASSERT_EQ(res.status, 0) << sig;
    for (uint32_t k = 0; k < in.count(); ++k) {
      // Elements are listed with the channel running fastest, so the index modulo the depth of 37
      // is the channel and selects the slope.
      const uint32_t c = k % 37;
      // The 16-bit data rows are recognised by the final H of their tag and read two bytes per
      // element. The 8-bit rows index the data directly, and only their scaled form reads two-byte
      // slopes.
      if (wide) {
        uint16_t x, a, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&a, &alpha.elements[2 * c], 2);
        std::memcpy(&y, &res.elements[2 * k], 2);
        ASSERT_EQ(y, model16(r, x, a)) << sig << " " << k;
      } else if (scaled) {
        int16_t A;
        std::memcpy(&A, &alpha.elements[2 * c], 2);
        ASSERT_EQ(res.elements[k], scaled_model(r, in.elements[k], A)) << sig << " " << k;
      } else {
        ASSERT_EQ(res.elements[k], plain_model(r, in.elements[k], alpha.elements[c])) << sig << " " << k;
      }
    }
  }
  for (std::string t : {"f", "c", "F", "C"}) {
    OpTensor alpha = tensor_of(t + "B", {1, 3, 5, 33}, 9, 128, 1.0f / 4096.0f);
    // The signature is built from one layout letter, giving a signed 16-bit output and an 8-bit
    // input in the same layout. Both element lists have the same order, so index k names the same
    // element in each.
    auto res = runner.run("prescale_alpha_ref@" + t + "h." + t + "B.fi", {alpha, rec}, out_of(t + "h", alpha.dims));
    ASSERT_EQ(res.load, 0) << t;
    ASSERT_EQ(res.status, 0);
    for (uint32_t k = 0; k < alpha.count(); ++k) {
      int16_t y;
      std::memcpy(&y, &res.elements[2 * k], 2);
      ASSERT_EQ(y, trisk::prelu_opt::prescale_element(r, alpha.elements[k], 128, 1.0f / 4096.0f));
    }
  }
}

}  // namespace
}  // namespace prelu_opt_test
}  // namespace ops_int_test
