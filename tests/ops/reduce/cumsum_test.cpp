// Cumulative sums: the four modes of the reference against an independent
// float model that re-quantizes every step, the operand decoding, the vector
// crouton paths against scalar models of their tile and block walks, the
// fallbacks and their warnings, refused outputs, and every registration from
// its signature in a graph.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/reduce/cumsum.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace cumsum_test {
namespace {

using trisk::cumsum_detail::requant_of;
using trisk::cumsum_detail::rounding_product;
using D4 = std::array<uint32_t, 4>;

// Joins the captured messages in order, so that comparing two find() positions shows which warning
// came first.
std::string all_text(zp_test::LogCapture const& cap) {
  std::string r;
  for (auto const& m : cap.messages()) r += m.text;
  return r;
}

// Offset and step of a quantized tensor: a code c stands for the real value s * (c - z).
struct Q {
  int32_t z;
  float s;
};

// Parameter operands: the axis and two flags of real value v (offset 0, step 0.5).
struct Params {
  // Has to stay the first member, since the references below are initialised from tensors it
  // makes.
  Tensors ts;
  Int32Tensor& axis = ts.make<Int32Tensor>({1, 1, 1, 1});
  QuantUint8Tensor& ex = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 10, 0.5f);
  QuantUint8Tensor& rev = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 10, 0.5f);
  // e and r are real values, stored as 10 + 2 * value: 1.0 becomes code 12, 0 becomes 10 and -1.0
  // becomes 8. Code 10 is nonzero yet means false, so an op that looked at raw codes would be
  // caught.
  void set(int32_t a, float e, float r) {
    at(axis, 0, 0, 0, 0) = a;
    at(ex, 0, 0, 0, 0) = static_cast<uint8_t>(10 + e * 2);
    at(rev, 0, 0, 0, 0) = static_cast<uint8_t>(10 + r * 2);
  }
};

// The float model: along each line of the axis, in the line's direction,
// the stored predecessor re-read and re-quantized at every step.
template <class E>
std::vector<E> model_ref(std::vector<E> const& in, D4 e, Q qi, Q qo, int axis, bool ex, bool rev, bool int_out = false,
                         bool int_in = false) {
  std::vector<E> out(in.size());
  // Row-major position with depth varying fastest, the same order that fill and read use.
  auto idx = [&](D4 c) { return ((c[0] * e[1] + c[1]) * e[2] + c[2]) * e[3] + c[3]; };
  auto deq_in = [&](E q) { return int_in ? float(int32_t(q)) : qi.s * float(int32_t(q) - qi.z); };
  auto deq_out = [&](E q) { return int_out ? float(int32_t(q)) : qo.s * float(int32_t(q) - qo.z); };
  auto store = [&](float v) -> E {
    if (int_out) return E(std::nearbyint(v));
    // The scaling multiplies by the float reciprocal and adds the offset with a single rounding.
    // nearbyint then takes ties to even in the default rounding mode, unlike the integer paths,
    // where halves go up. Clamping comes last.
    const float r = std::nearbyint(std::fma(v, 1.0f / qo.s, float(qo.z)));
    const float mx = sizeof(E) == 1 ? 255.0f : 65535.0f;
    return E(r < 0 ? 0 : r > mx ? mx : r);
  };
  for (uint32_t i = 0; i < in.size(); ++i) {
    D4 c = {i / (e[1] * e[2] * e[3]), i / (e[2] * e[3]) % e[1], i / e[3] % e[2], i % e[3]};
    if (axis < 4) {
      if (c[axis] != 0) continue;  // each line once, from its first element
      // The whole line is computed here, because a reverse sum starts at the far end, L - 1. That
      // is why the outer loop skips elements that are not the first on their line.
      const uint32_t L = e[axis];
      for (uint32_t s = 0; s < L; ++s) {
        D4 p = c, q = c;
        p[axis] = rev ? L - 1 - s : s;
        q[axis] = rev ? p[axis] + 1 : p[axis] - 1;
        if (s == 0) {
          // An exclusive sum starts with real 0, which is stored as the output offset, not as code
          // 0.
          out[idx(p)] = ex ? store(0.0f) : store(deq_in(in[idx(p)]));
        } else {
          // q is the element visited just before p. The exclusive form adds the input found there
          // in place of its own. Adding to the stored output, not to an exact sum, carries the
          // rounding and clamping of earlier steps along, which is what this model is meant to
          // reproduce.
          out[idx(p)] = store(deq_in(in[idx(ex ? q : p)]) + deq_out(out[idx(q)]));
        }
      }
    } else {
      // An axis past the last dimension makes each element a line of its own, so the result is a
      // requantized copy, or zeros when exclusive.
      out[i] = ex ? store(0.0f) : store(deq_in(in[i]));
    }
  }
  return out;
}

// Writes codes through at(), so the same row-major vector can be put into flat and crouton tensors
// alike. v must have as many elements as e describes.
template <class T, class E>
void fill(T& t, D4 e, std::vector<E> const& v) {
  for (uint32_t i = 0; i < v.size(); ++i)
    at(t, i / (e[1] * e[2] * e[3]), i / (e[2] * e[3]) % e[1], i / e[3] % e[2], i % e[3]) = v[i];
}
// The inverse of fill: collects the codes in row-major order, whatever the layout of the tensor.
template <class E, class T>
std::vector<E> read(T& t, D4 e) {
  std::vector<E> v(e[0] * e[1] * e[2] * e[3]);
  for (uint32_t i = 0; i < v.size(); ++i)
    v[i] = at(t, i / (e[1] * e[2] * e[3]), i / (e[2] * e[3]) % e[1], i / e[3] % e[2], i % e[3]);
  return v;
}

TEST(CumSumDecode, FlagsAndAxisThroughUnsignedTruncation) {
  using trisk::cumsum_detail::to_unsigned;
  // Fractions are cut off, so a flag counts as set from 1.0 upwards and 0.999 is still off.
  // Negative values and NaN become 0, which is also why a negative axis acts as axis 0, and values
  // too large for 32 bits stop at the maximum.
  for (auto [v, want] : {std::pair{0.5f, 0u}, {-1.0f, 0u}, {2.0f, 2u}, {1.0f, 1u}, {0.999f, 0u}, {NAN, 0u},
                         {5e9f, 0xFFFFFFFFu}, {-3.0f, 0u}})
    EXPECT_EQ(to_unsigned(v), want) << v;
  // rho = 1: no shift, the largest multiplier; 1.5: shift 1, 0.75 in Q31.
  EXPECT_EQ(requant_of(1.0f).sigma, 0u);
  EXPECT_EQ(requant_of(1.0f).m, 0x7FFFFFFFu);
  EXPECT_EQ(requant_of(1.5f).sigma, 1u);
  EXPECT_EQ(requant_of(1.5f).m, 0x60000000u);
  // A ratio below 1 is not normalised: 0.25 keeps shift 0 and gets 2^29 as its multiplier. 5.0 is
  // scaled by 2^3 to 0.625, which is 0x50000000 in Q31.
  EXPECT_EQ(requant_of(0.25f).sigma, 0u);
  EXPECT_EQ(requant_of(0.25f).m, 0x20000000u);
  EXPECT_EQ(requant_of(5.0f).sigma, 3u);
  EXPECT_EQ(requant_of(5.0f).m, 0x50000000u);
  EXPECT_EQ(rounding_product(100, requant_of(1.5f)), 150);
  EXPECT_EQ(rounding_product(3, requant_of(0.5f)), 2);    // 1.5 rounds up
  EXPECT_EQ(rounding_product(-3, requant_of(0.5f)), -1);  // -1.5 rounds up
  // Here the product comes first, 100 * 0.75 = 75, and the shift is a right shift by 1 that drops
  // the half. Shifting first gives the 150 expected above.
  EXPECT_EQ(trisk::cumsum_detail::rounding_product_shift_after(100, requant_of(1.5f)), 37);
}

// The four modes on flat 8-bit and 16-bit tensors, 16-bit croutons and
// arbitrary tensors, every axis and a few past the last, against the model.
TEST(CumSumReference, FourModesEveryAxisAgainstTheFloatModel) {
  std::mt19937 rng(108);
  const D4 e = {2, 3, 4, 5};
  const uint32_t n = 2 * 3 * 4 * 5;
  const Q qi{100, 0.05f}, qo{60, 0.2f};
  for (int axis : {0, 1, 2, 3, 4, 7, -2})
    for (int mode = 0; mode < 4; ++mode) {
      // Bit 0 of the mode is exclusive, bit 1 is reverse.
      const bool ex = mode & 1, rev = mode & 2;
      Params p;
      // The flag values are chosen to exercise the decoding: 0.5 truncates to off, 2.0 is on, and
      // -1.0 is off.
      p.set(axis, ex ? 1.0f : 0.5f, rev ? 2.0f : -1.0f);
      std::vector<uint8_t> v8(n);
      std::vector<uint16_t> v16(n);
      for (auto& x : v8) x = uint8_t(rng());
      // Codes below 300 with offset 40 keep the 16-bit sums away from both clamps: five terms of
      // at most 259 give 1295, or 2590 + 1000 as a code, and five of -40 give -400 + 1000.
      for (auto& x : v16) x = uint16_t(rng() % 300);
      // The op reads axis -2 as 0, so the model is asked for axis 0; 4 and 7 pass through
      // unchanged and sum nothing.
      const int ax = axis < 0 ? 0 : axis;
      {
        Tensors ts;
        auto& in = ts.make<QuantUint8Tensor>({2, 3, 4, 5}, qi.z, qi.s);
        auto& out = ts.make<QuantUint8Tensor>({2, 3, 4, 5}, qo.z, qo.s);
        fill(in, e, v8);
        ASSERT_EQ(cumsum_ref_impl(out, in, p.axis, p.ex, p.rev), 0);
        EXPECT_EQ(read<uint8_t>(out, e), model_ref(v8, e, qi, qo, ax, ex, rev)) << axis << " " << mode;
        // The same through the value interfaces of arbitrary tensors.
        auto& out2 = ts.make<QuantUint8Tensor>({2, 3, 4, 5}, qo.z, qo.s);
        // The explicit template arguments select the form that takes plain Tensor operands, and it
        // must agree code for code with the typed one.
        ASSERT_EQ((cumsum_ref_impl<Tensor, Tensor>(out2, in, p.axis, p.ex, p.rev)), 0);
        EXPECT_EQ(read<uint8_t>(out2, e), read<uint8_t>(out, e));
      }
      for (bool crouton : {false, true}) {
        Tensors ts;
        const Q hi{40, 1.0f}, ho{1000, 0.5f};
        std::vector<uint16_t> got;
        if (crouton) {
          auto& in = ts.make<QUint16CroutonTensor>({2, 3, 4, 5}, hi.z, hi.s);
          auto& out = ts.make<QUint16CroutonTensor>({2, 3, 4, 5}, ho.z, ho.s);
          fill(in, e, v16);
          ASSERT_EQ(cumsum_ref_impl(out, in, p.axis, p.ex, p.rev), 0);
          got = read<uint16_t>(out, e);
        } else {
          auto& in = ts.make<QuantUint16Tensor>({2, 3, 4, 5}, hi.z, hi.s);
          auto& out = ts.make<QuantUint16Tensor>({2, 3, 4, 5}, ho.z, ho.s);
          fill(in, e, v16);
          ASSERT_EQ(cumsum_ref_impl(out, in, p.axis, p.ex, p.rev), 0);
          got = read<uint16_t>(out, e);
        }
        EXPECT_EQ(got, model_ref(v16, e, hi, ho, ax, ex, rev)) << axis << " " << mode << " " << crouton;
      }
    }
}

TEST(CumSumReference, TheEdgeCases) {
  Params p;
  Tensors ts;
  // Exclusive and reverse on a depth axis: b + c + d, c + d, d, 0.
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  fill(in, {1, 1, 1, 4}, std::vector<uint8_t>{1, 2, 3, 4});
  p.set(3, 1.0f, 1.0f);
  // The walk runs from the end: position 3 is 0, position 2 adds input 4 to get 4, position 1 adds
  // 3 to get 7, and position 0 adds 2 to get 9. The input 1 at the front is never used.
  ASSERT_EQ(cumsum_ref_impl(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<uint8_t>(out, {1, 1, 1, 4}), (std::vector<uint8_t>{9, 7, 4, 0}));
  // Saturation at 255 keeps accumulating from the saturated value.
  fill(in, {1, 1, 1, 4}, std::vector<uint8_t>{200, 100, 0, 0});
  auto& o2 = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 10, 1.0f);
  p.set(3, 0.0f, 0.0f);
  // The output offset is 10: 200 is stored as 210, and adding 100 gives 310, which clamps to 255.
  // The zeros that follow keep 255.
  ASSERT_EQ(cumsum_ref_impl(o2, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<uint8_t>(o2, {1, 1, 1, 4}), (std::vector<uint8_t>{210, 255, 255, 255}));
  // A zero dimension writes nothing.
  auto& ez = ts.make<QuantUint8Tensor>({1, 0, 1, 4}, 0, 1.0f);
  auto& oz = ts.make<QuantUint8Tensor>({1, 0, 1, 4}, 0, 1.0f);
  EXPECT_EQ(cumsum_ref_impl(oz, ez, p.axis, p.ex, p.rev), 0);
  // Int32 crouton outputs through float, 8-bit input dequantized.
  auto& ci = ts.make<Int32CroutonTensor>({1, 1, 3, 1});
  auto& co = ts.make<Int32CroutonTensor>({1, 1, 3, 1});
  fill(ci, {1, 1, 3, 1}, std::vector<int32_t>{16777216, 1, 1});
  p.set(2, 0.0f, 0.0f);
  // 16777216 is 2^24. Adding 1 in single precision gives a tie that rounds back to 2^24, so the
  // ones are lost and the total stays put.
  ASSERT_EQ(cumsum_ref_impl(co, ci, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<int32_t>(co, {1, 1, 3, 1}), (std::vector<int32_t>{16777216, 16777216, 16777216}));  // float
  auto& cb = ts.make<QUint8CroutonTensor>({1, 1, 3, 1}, 10, 0.5f);
  fill(cb, {1, 1, 3, 1}, std::vector<uint8_t>{12, 14, 9});
  // The reals are 1, 2 and -0.5. The sums 1 and 3 are exact, then 3 - 0.5 = 2.5 is a tie and goes
  // to the even 2.
  ASSERT_EQ(cumsum_ref_impl(co, cb, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<int32_t>(co, {1, 1, 3, 1}), (std::vector<int32_t>{1, 3, 2}));
}

TEST(CumSumReference, ARankTwoTensorSumsAlongItsSecondDimension) {
  // Rank 2 (n, c) seen as (n, c, 1, 1): axis 1 sums along c.
  Params p;
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({2, 3, 1, 1}, 0, 1.0f);
  auto& out = ts.make<QuantUint8Tensor>({2, 3, 1, 1}, 0, 1.0f);
  fill(in, {2, 3, 1, 1}, std::vector<uint8_t>{1, 2, 3, 10, 20, 30});
  // Each of the two rows is summed by itself: 1, 3, 6 and then a fresh start with 10, 30, 60.
  p.set(1, 0.0f, 0.0f);
  ASSERT_EQ((cumsum_ref_impl<Tensor, Tensor>(out, in, p.axis, p.ex, p.rev)), 0);
  EXPECT_EQ(read<uint8_t>(out, {2, 3, 1, 1}), (std::vector<uint8_t>{1, 3, 6, 10, 30, 60}));
}

// The 8-bit tile walk: tiles of 8 columns (or rows), each summed in integers
// from the stored output before it.
std::vector<uint8_t> model_u8_tiles(std::vector<uint8_t> const& in, D4 e, Q qi, Q qo, uint32_t axis) {
  // One ratio serves the whole tensor, formed with the reciprocal of the output step as the
  // integer multiplier needs it.
  const auto q = requant_of(qi.s * (1.0f / qo.s));
  std::vector<int32_t> out(in.size());
  auto idx = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return ((b * e[1] + h) * e[2] + w) * e[3] + d; };
  auto clamp = [](int64_t v) { return int32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) {
          // The first tile continues from real 0, which is the output offset.
          int32_t s = 0, base = qo.z;
          if (axis == 2) {
            // w / 8 * 8 is the first column of the tile. For w = 9 the sum covers inputs 8 and 9,
            // and the base is the stored output of column 7. Inside a tile the integer sum is
            // exact and rounded once per output; across tiles the rounding and clamping of that
            // last column are carried on.
            for (uint32_t c = w / 8 * 8; c <= w; ++c) s += int32_t(in[idx(b, h, c, d)]) - qi.z;
            if (w >= 8) base = out[idx(b, h, w / 8 * 8 - 1, d)];
          } else if (axis == 1) {
            for (uint32_t r = h / 8 * 8; r <= h; ++r) s += int32_t(in[idx(b, r, w, d)]) - qi.z;
            if (h >= 8) base = out[idx(b, h / 8 * 8 - 1, w, d)];
          } else {
            // Axes such as 4 and 12 do not accumulate here, so each code is just requantized. Axes
            // 0 and 3 are not covered by this model, since the op hands those to the reference.
            s = int32_t(in[idx(b, h, w, d)]) - qi.z;
          }
          out[idx(b, h, w, d)] = clamp(int64_t{base} + rounding_product(s, q));
        }
  return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(CumSumVectorU8, TileCarriesSaturationHeightsAndChannelsAgainstTheModel) {
  std::mt19937 rng(109);
  for (uint32_t H : {3u, 10u, 16u})
    for (uint32_t axis : {1u, 2u, 4u, 12u})
      for (auto [qi, qo] : {std::pair{Q{10, 1.0f}, Q{10, 1.0f}}, {Q{128, 0.02f}, Q{3, 0.1f}}, {Q{0, 0.3f}, Q{50, 0.2f}}}) {
        // 13 columns make a full tile of 8 and a partial one of 5, and 64 channels make two
        // chunks. The heights give a partial tile, a full tile plus two rows, and two full tiles.
        const D4 e = {2, H, 13, 64};
        std::vector<uint8_t> v(e[0] * e[1] * e[2] * e[3]);
        for (auto& x : v) x = uint8_t(rng());
        Params p;
        // The exclusive flag of 0.5 truncates to off, so the vector path must still be taken.
        p.set(int32_t(axis), 0.5f, 0.0f);
        Tensors ts;
        auto& in = ts.make<QUint8CroutonTensor>({2, H, 13, 64}, qi.z, qi.s);
        auto& out = ts.make<QUint8CroutonTensor>({2, H, 13, 64}, qo.z, qo.s);
        fill(in, e, v);
        ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
        ASSERT_EQ(read<uint8_t>(out, e), model_u8_tiles(v, e, qi, qo, axis))
            << "H " << H << " axis " << axis << " rho " << qi.s / qo.s;
      }
}

TEST(CumSumVectorU8, ARowAboveTheOffsetAndTheCarryFromASaturatedTile) {
  Params p;
  p.set(2, 0.0f, 0.0f);
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 3, 1}, 10, 1.0f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 1, 3, 1}, 10, 1.0f);
  // Above the offset 10 the inputs are 0, 10 and 20, so the sums 0, 10 and 30 are stored as 10, 20
  // and 40.
  fill(in, {1, 1, 3, 1}, std::vector<uint8_t>{10, 20, 30});
  ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<uint8_t>(out, {1, 1, 3, 1}), (std::vector<uint8_t>{10, 20, 40}));
  // 8 columns of 60 above the offset saturate; the next tile continues from 255.
  auto& i2 = ts.make<QUint8CroutonTensor>({1, 1, 10, 1}, 0, 1.0f);
  auto& o2 = ts.make<QUint8CroutonTensor>({1, 1, 10, 1}, 0, 1.0f);
  fill(i2, {1, 1, 10, 1}, std::vector<uint8_t>{60, 60, 60, 60, 60, 60, 60, 60, 0, 0});
  ASSERT_EQ(sarn_cumsum_u8(o2, i2, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<uint8_t>(o2, {1, 1, 10, 1}), (std::vector<uint8_t>{60, 120, 180, 240, 255, 255, 255, 255, 255, 255}));
}

TEST(CumSumVectorU8, PaddedCroutonsTakeTheSameTiles) {
  std::mt19937 rng(7);
  PaddedCroutons pc;
  const D4 e = {1, 11, 10, 40};
  // The model counts its tiles from the tensor's own first row and column. With 3 rows and 5
  // columns of padding in front, those tiles no longer line up with the blocks, and the carry must
  // still come from the element just before the tile.
  auto& in = pc.make<QUint8CroutonTensor>({1, 11, 10, 40}, {0, 3, 5, 7}, 20, 0.5f);
  auto& out = pc.make<QUint8CroutonTensor>({1, 11, 10, 40}, {0, 3, 5, 7}, 30, 0.25f);
  std::vector<uint8_t> v(11 * 10 * 40);
  for (auto& x : v) x = uint8_t(rng() % 40);
  fill(in, e, v);
  for (int axis : {1, 2}) {
    Params p;
    p.set(axis, 0.0f, 0.0f);
    ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
    EXPECT_EQ(read<uint8_t>(out, e), model_u8_tiles(v, e, {20, 0.5f}, {30, 0.25f}, axis)) << axis;
  }
}

TEST(CumSumVectorI32, BlocksWrapAxisTwelveAndChannelsKeptApart) {
  std::mt19937 rng(12);
  for (uint32_t H : {3u, 10u})
    for (uint32_t axis : {1u, 2u, 12u, 5u}) {
      const D4 e = {2, H, 6, 64};
      std::vector<int32_t> v(e[0] * e[1] * e[2] * e[3]);
      for (auto& x : v) x = int32_t(rng());
      Params p;
      p.set(int32_t(axis), 0.0f, 0.0f);
      Tensors ts;
      auto& in = ts.make<Int32CroutonTensor>({2, H, 6, 64});
      auto& out = ts.make<Int32CroutonTensor>({2, H, 6, 64});
      fill(in, e, v);
      ASSERT_EQ(sarn_cumsum_i32(out, in, p.axis, p.ex, p.rev), 0);
      const auto got = read<int32_t>(out, e);
      for (uint32_t b = 0; b < e[0]; ++b)
        for (uint32_t h = 0; h < H; ++h)
          for (uint32_t w = 0; w < 6; ++w)
            for (uint32_t d = 0; d < 64; ++d) {
              // The inputs are full-range random words, so the sums overflow. Unsigned arithmetic
              // gives the model a defined wrap modulo 2^32, and the result is compared as unsigned
              // too.
              uint32_t s = 0;
              // Axis 12 sums along height and width together: an element gets the total of the
              // rectangle from the origin to itself. Axis 5 matches neither direction, so both
              // loops visit only the element and the output is a copy.
              const bool sh = axis == 1 || axis == 12, sw = axis == 2 || axis == 12;
              for (uint32_t r = sh ? 0 : h; r <= h; ++r)
                for (uint32_t c = sw ? 0 : w; c <= w; ++c) s += uint32_t(v[((b * H + r) * 6 + c) * 64 + d]);
              ASSERT_EQ(uint32_t(got[((b * H + h) * 6 + w) * 64 + d]), s) << axis << " " << h << " " << w << " " << d;
            }
    }
  // A 2 x 2 plane of ones under axis 12.
  Params p;
  p.set(12, 0.0f, 0.0f);
  Tensors ts;
  auto& in = ts.make<Int32CroutonTensor>({1, 2, 2, 1});
  auto& out = ts.make<Int32CroutonTensor>({1, 2, 2, 1});
  fill(in, {1, 2, 2, 1}, std::vector<int32_t>{1, 1, 1, 1});
  ASSERT_EQ(sarn_cumsum_i32(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<int32_t>(out, {1, 2, 2, 1}), (std::vector<int32_t>{1, 2, 2, 4}));
}

// Input and output depths that start at different places inside their
// 32-channel chunks (or whole chunks in): each sum takes its own channel,
// and an output starting inside a chunk keeps every byte that is not one of
// its elements.
TEST(CumSumVectorU8, DepthPadsInsideAChunkSumTheirOwnChannels) {
  // Extra extents give both the same block count (else the reference runs).
  struct Case {
    // Pads come before the data and extra extents after it, in the order batch, height, width,
    // depth. In the third case the input depth takes 30 + 40 = 70 channels, three chunks, while
    // the output takes 40 + 32 = 72, also three; without the extra 32 it would have only two.
    std::array<uint8_t, 4> pin, pout;
    std::array<uint32_t, 4> xin, xout;
  } cases[] = {
      {{0, 1, 2, 5}, {0, 0, 1, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0}, {0, 2, 0, 17}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 3, 1, 30}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 32}},
      {{0, 0, 0, 32}, {0, 0, 0, 64}, {0, 0, 0, 32}, {0, 0, 0, 0}},
  };
  std::mt19937 rng(23);
  const D4 e = {1, 11, 13, 40};
  for (auto const& c : cases)
    for (int axis : {1, 2, 4}) {
      SCOPED_TRACE(::testing::Message() << "pads " << int(c.pin[3]) << "/" << int(c.pout[3]) << " axis " << axis);
      PaddedCroutons pc;
      auto& in = pc.make<QUint8CroutonTensor>({1, 11, 13, 40}, c.pin, 20, 0.5f, c.xin);
      auto& out = pc.make<QUint8CroutonTensor>({1, 11, 13, 40}, c.pout, 30, 0.25f, c.xout);
      // If the counts differed, the op would run the reference, and the vector walk would not be
      // tested at all.
      ASSERT_EQ(in.blocktab_len(), out.blocktab_len());
      std::vector<uint8_t> v(11 * 13 * 40);
      for (auto& x : v) x = uint8_t(rng() % 40);
      fill(in, e, v);
      ASSERT_EQ(read<uint8_t>(in, e), v);
      const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
      // Marks the bytes of the output's blocks that belong to its elements. Each element's address
      // is looked up among the 2048-byte blocks; the bytes left unmarked are padding and the
      // unused ends of chunks.
      std::vector<bool> own(before.size(), false);
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) {
            auto const* q = &at(out, 0, h, w, d);
            for (unsigned k = 0; k < out.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
              if (q >= blk && q < blk + 2048) own[size_t{k} * 2048 + size_t(q - blk)] = true;
            }
          }
      Params p;
      p.set(axis, 0.0f, 0.0f);
      ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
      const std::vector<uint8_t> got = read<uint8_t>(out, e), want = model_u8_tiles(v, e, {20, 0.5f}, {30, 0.25f}, uint32_t(axis));
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(int(got[i]), int(want[i])) << "h " << i / 40 / 13 << " w " << i / 40 % 13 << " d " << i % 40;
      // The check on foreign bytes applies to outputs that start inside a chunk. For depth pads 0
      // and 64 just the values are compared.
      if (c.pout[3] % 32 == 0) continue;
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i) {
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
      }
    }
}

// The 32-bit sums of an 8-bit input whose depth starts inside a chunk: each
// sum reads its own channel.
TEST(CumSumVectorU8I32, AnInputDepthInsideAChunkSumsItsOwnChannels) {
  std::mt19937 rng(29);
  // Pads 5 and 30 start the input inside a chunk, the latter with just two channels left in it; 32
  // starts it on the next chunk boundary. The output always starts at channel 3, so the two sides
  // are offset differently.
  for (uint8_t pad : {uint8_t{5}, uint8_t{30}, uint8_t{32}})
    for (uint32_t axis : {1u, 2u}) {
      const D4 e = {1, 10, 13, 40};
      std::vector<uint8_t> v(10 * 13 * 40);
      for (auto& x : v) x = uint8_t(rng());
      Params p;
      p.set(int32_t(axis), 0.0f, 0.0f);
      PaddedCroutons pc;
      auto& in = pc.make<QUint8CroutonTensor>({1, 10, 13, 40}, {0, 1, 2, pad}, 100, 0.75f);
      auto& out = pc.make<Int32CroutonTensor>({1, 10, 13, 40}, {0, 0, 1, 3});
      fill(in, e, v);
      ASSERT_EQ(sarn_cumsum_u8_i32(out, in, p.axis, p.ex, p.rev), 0);
      const auto got = read<int32_t>(out, e);
      for (uint32_t h = 0; h < 10; ++h)
        for (uint32_t w = 0; w < 13; ++w)
          for (uint32_t d = 0; d < 40; ++d) {
            // Each input is turned into an integer before it is added, not the total afterwards.
            // Two codes of 102 are 1.5 each and round to 2, so they sum to 4, while rounding the
            // total would give 3.
            int32_t s = 0;
            for (uint32_t r = axis == 1 ? 0 : h; r <= h; ++r)
              for (uint32_t c = axis == 2 ? 0 : w; c <= w; ++c)
                s += int32_t(std::nearbyint(float(int32_t(v[(r * 13 + c) * 40 + d]) - 100) * 0.75f));
            ASSERT_EQ(got[(h * 13 + w) * 40 + d], s) << int(pad) << " " << axis << " " << h << " " << w << " " << d;
          }
    }
}

TEST(CumSumVectorU8I32, DequantizedSumsAndOnlyColumnsBelowW) {
  std::mt19937 rng(15);
  for (uint32_t axis : {1u, 2u})
    for (uint32_t H : {3u, 10u}) {
      // 13 columns and 40 channels leave the last block partly filled in both directions, and a
      // height of 10 continues into a second row of blocks.
      const D4 e = {1, H, 13, 40};
      std::vector<uint8_t> v(H * 13 * 40);
      for (auto& x : v) x = uint8_t(rng());
      Params p;
      p.set(int32_t(axis), 0.0f, 0.0f);
      Tensors ts;
      auto& in = ts.make<QUint8CroutonTensor>({1, H, 13, 40}, 100, 0.75f);
      auto& out = ts.make<Int32CroutonTensor>({1, H, 13, 40});
      fill(in, e, v);
      ASSERT_EQ(sarn_cumsum_u8_i32(out, in, p.axis, p.ex, p.rev), 0);
      const auto got = read<int32_t>(out, e);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < 13; ++w)
          for (uint32_t d = 0; d < 40; ++d) {
            int32_t s = 0;
            for (uint32_t r = axis == 1 ? 0 : h; r <= h; ++r)
              for (uint32_t c = axis == 2 ? 0 : w; c <= w; ++c)
                s += int32_t(std::nearbyint(float(int32_t(v[(r * 13 + c) * 40 + d]) - 100) * 0.75f));
            ASSERT_EQ(got[(h * 13 + w) * 40 + d], s) << axis << " " << h << " " << w << " " << d;
          }
    }
  // W = 5: the output blocks of columns 6 and 7 are not touched.
  Params p;
  p.set(2, 0.0f, 0.0f);
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 5, 1}, 0, 1.0f);
  auto& out = ts.make<Int32CroutonTensor>({1, 1, 5, 1});
  fill(in, {1, 1, 5, 1}, std::vector<uint8_t>{1, 2, 3, 4, 5});
  ASSERT_EQ(sarn_cumsum_u8_i32(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_EQ(read<int32_t>(out, {1, 1, 5, 1}), (std::vector<int32_t>{1, 3, 6, 10, 15}));
  // A block of 32-bit elements holds two columns of 32 channels, so block 2 holds columns 4 and 5.
  // Column 5 starts 4 * 32 bytes in and shares the block with the last real column, which is where
  // a store of a whole column pair would show.
  auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[2]);
  EXPECT_EQ(blk[4 * 32], kCanary);  // column 5, channel 0
}

// 8-bit codes of an infinite step into 32-bit sums: the code at the offset
// is a NaN real, stored as -1 as the plain value interface stores it; the
// others saturate. The vector walk (width) and the reference it falls back
// to (batch, depth) agree.
TEST(CumSumVectorU8I32, ANanRealStoresMinusOne) {
  // The extent along axes 2 and 0 is 1, so each code is stored on its own: 0 * infinity is NaN,
  // and codes 101 and 99 are plus and minus infinity. Along axis 3 the three elements form one
  // running sum.
  for (int32_t axis : {2, 0, 3}) {
    Params p;
    p.set(axis, 0.0f, 0.0f);
    Tensors ts;
    auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, 3}, 100, INFINITY);
    auto& out = ts.make<Int32CroutonTensor>({1, 1, 1, 3});
    fill(in, {1, 1, 1, 3}, std::vector<uint8_t>{100, 101, 99});
    zp_test::LogCapture cap(0);
    ASSERT_EQ(sarn_cumsum_u8_i32(out, in, p.axis, p.ex, p.rev), 0);
    // Along the depth the reference adds: NaN, then inf + -1, then -inf + INT32_MAX.
    EXPECT_EQ(read<int32_t>(out, {1, 1, 1, 3}), (std::vector<int32_t>{-1, INT32_MAX, INT32_MIN})) << axis;
  }
}

TEST(CumSumFallbacks, WarningsInOrderThenTheReference) {
  struct Case {
    int axis;
    float ex, rev;
    char const* line;
  };
  zp_test::LogCapture cap(1);
  // Axes 0 and 3 give the warning about the axis; axis 1 or 2 with either flag set gives the other
  // one. The result must be correct in all four cases, since falling back is not a failure.
  for (Case c : {Case{0, 0, 0, "cumsum:1366:WARNING:"}, Case{3, 0, 0, "cumsum:1366:WARNING:"},
                 Case{1, 1, 0, "cumsum:1374:WARNING:"}, Case{2, 0, 3, "cumsum:1374:WARNING:"}}) {
    Params p;
    p.set(c.axis, c.ex, c.rev);
    Tensors ts;
    const D4 e = {1, 3, 4, 33};
    std::vector<uint8_t> v(3 * 4 * 33);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7);
    auto& in = ts.make<QUint8CroutonTensor>({1, 3, 4, 33}, 5, 0.1f);
    auto& out = ts.make<QUint8CroutonTensor>({1, 3, 4, 33}, 9, 0.3f);
    fill(in, e, v);
    cap.clear();
    ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
    const std::string text = all_text(cap);
    const auto w = text.find(c.line), r = text.find("cumsum:186:WARNING:cumsum using reference implementation!\n");
    // Checked before the order, because npos is the largest position: a missing reference warning
    // would otherwise pass the comparison.
    ASSERT_NE(w, std::string::npos) << text;
    ASSERT_NE(r, std::string::npos) << text;
    EXPECT_LT(w, r);
    // After the fallback the output follows the model that requantizes at every step, not the tile
    // model that sarn_cumsum_u8 follows on its vector path.
    EXPECT_EQ(read<uint8_t>(out, e), model_ref(v, e, {5, 0.1f}, {9, 0.3f}, c.axis, c.ex >= 1, c.rev >= 1));
    // The 32-bit paths.
    auto& ci = ts.make<Int32CroutonTensor>({1, 3, 4, 33});
    auto& co = ts.make<Int32CroutonTensor>({1, 3, 4, 33});
    cap.clear();
    ASSERT_EQ(sarn_cumsum_i32(co, ci, p.axis, p.ex, p.rev), 0);
    // "cumsum:" is seven characters long, so this swaps the four digits behind it for the number
    // that the 32-bit path logs. The contents of ci and co do not matter here; the warnings are
    // what is checked.
    EXPECT_TRUE(cap.contains(std::string(c.line).replace(7, 4, c.axis == 0 || c.axis == 3 ? "1823" : "1831")))
        << all_text(cap);
    EXPECT_TRUE(cap.contains("cumsum:186:"));
    cap.clear();
    ASSERT_EQ(sarn_cumsum_u8_i32(co, in, p.axis, p.ex, p.rev), 0);
    if (c.axis == 0 || c.axis == 3) {
      EXPECT_TRUE(cap.contains("cumsum:1598:WARNING:sarn_cumsum_cast only supported"));
    }
    EXPECT_TRUE(cap.contains("cumsum:186:"));
  }
  // Unequal block counts: "bad blocks" first.
  PaddedCroutons pc;
  auto& in = pc.make<QUint8CroutonTensor>({1, 3, 4, 8}, {0, 0, 0, 0}, 0, 1.0f);
  // The extra 8 rows make the output 11 rows tall in storage, two blocks against the input's one,
  // while the logical shapes stay equal. The call therefore succeeds through the reference.
  auto& out = pc.make<QUint8CroutonTensor>({1, 3, 4, 8}, {0, 0, 0, 0}, 0, 1.0f, {0, 8, 0, 0});
  Params p;
  p.set(1, 0, 0);
  cap.clear();
  ASSERT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), 0);
  EXPECT_TRUE(cap.contains("cumsum:1359:WARNING:Ooops: bad blocks, falling back to reference...\n"));
  EXPECT_LT(all_text(cap).find("1359"), all_text(cap).find("cumsum:186:"));
}

TEST(CumSumBodies, AnOutputOfAnotherShapeIsRefusedAndNothingIsWritten) {
  zp_test::LogCapture cap;
  Params p;
  p.set(1, 0, 0);
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 3, 4, 8}, 0, 1.0f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 2, 4, 8}, 0, 1.0f);
  // Taken before the call, so the comparison below detects any element that was written before the
  // refusal.
  const auto before = read<uint8_t>(out, {1, 2, 4, 8});
  EXPECT_EQ(sarn_cumsum_u8(out, in, p.axis, p.ex, p.rev), -1);
  EXPECT_EQ(read<uint8_t>(out, {1, 2, 4, 8}), before);
  auto& fi = ts.make<QuantUint8Tensor>({1, 3, 4, 8}, 0, 1.0f);
  auto& fo = ts.make<QuantUint8Tensor>({1, 3, 4, 9}, 0, 1.0f);
  EXPECT_EQ(cumsum_ref_impl(fo, fi, p.axis, p.ex, p.rev), -1);
  // fo was never filled, so its elements must still hold the fill value, including the 96 that an
  // output of the input's shape would have covered.
  for (unsigned k = 0; k < 3 * 4 * 9; ++k) ASSERT_EQ(static_cast<uint8_t const*>(fo.raw_data())[k], kCanary);
  auto& ii = ts.make<Int32CroutonTensor>({1, 3, 4, 8});
  auto& io = ts.make<Int32CroutonTensor>({1, 3, 5, 8});
  EXPECT_EQ(sarn_cumsum_i32(io, ii, p.axis, p.ex, p.rev), -1);
  EXPECT_EQ(sarn_cumsum_u8_i32(io, in, p.axis, p.ex, p.rev), -1);
  EXPECT_TRUE(cap.contains("cumsum:"));
}

}  // namespace
}  // namespace cumsum_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace cumsum_test {
namespace {

// Collects the signatures of the rows that one source file registers. Registration has to come
// first, and an unknown file name gives an empty list, which is why the callers also check how
// many rows they got.
std::vector<std::string> registered(char const* file) {
  trisk::register_builtin_ops();
  std::vector<std::string> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) r.push_back(rec->sigs + rec->impls[i].sig_off);
  }
  return r;
}

TEST(CumSumSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const auto got = registered("reduce/cumsum.cpp");
  const std::set<std::string> want = {
      "CumSum@t*2.fi.fB*2",          "CumSum.tcm@FB*2.fi.fB*2",    "CumSum@fH*2.fi.fB*2",
      "CumSum.tcm@FH*2.fi.fB*2",     "CumSum@cH*2.fi.fB*2",        "CumSum.tcm@CH*2.fi.fB*2",
      "CumSum@cB*2.fi.fB*2",         "CumSum.tcm@CB*2.fi.fB*2",    "CumSum@ci*2.fi.fB*2",
      "CumSum.tcm@Ci*2.fi.fB*2",     "CumSum@ci.cB.fi.fB*2",       "CumSum.tcm@Ci.CB.fi.fB*2",
      "CumSum_5d@f5B*2.fi.fB*2",     "CumSum_5d@f5H.f5B.fi.fB*2",  "CumSum_5d@f5H*2.fi.fB*2"};
  // Turning the list into a set would hide a signature registered twice, so the count is compared
  // as well.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

TEST(CumSumGraphs, EveryRowFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  std::mt19937 rng(3);
  const D4 e = {1, 10, 9, 33};
  const uint32_t n = 10 * 9 * 33;
  const Q qi{20, 0.5f}, qo{7, 0.75f};
  unsigned ran = 0;
  for (std::string sig : registered("reduce/cumsum.cpp")) {
    // What follows the @ lists the operands, output first. "t*2" accepts arbitrary tensors and is
    // run with fB; a tag of two or three characters followed by "*2" serves output and input
    // alike; otherwise, as in "ci.cB.fi.fB*2", the output tag ci and the input tag cB are
    // separate.
    const std::string rest = sig.substr(sig.find('@') + 1);
    std::string to, ti;
    if (rest.rfind("t*2", 0) == 0) {
      to = ti = "fB";
    } else if (rest.find("*2.fi") == 2 || rest.find("*2.fi") == 3) {
      to = ti = rest.substr(0, rest.find('*'));
    } else {
      to = rest.substr(0, rest.find('.'));
      ti = rest.substr(to.size() + 1, rest.find('.', to.size() + 1) - to.size() - 1);
    }
    const bool five = to[1] == '5', i32_out = to.back() == 'i', i32_in = ti.back() == 'i';
    const unsigned eb_in = i32_in ? 4 : ti.back() == 'H' ? 2 : 1, eb_out = i32_out ? 4 : to.back() == 'H' ? 2 : 1;
    OpTensor in;
    in.tag = ti;
    // Graph outputs count four dims: the fifth is 1.
    in.dims = five ? std::vector<uint32_t>{1, 10, 9, 33, 1} : std::vector<uint32_t>{1, 10, 9, 33};
    in.offset = i32_in ? 0 : qi.z;
    in.step = qi.s;
    std::vector<uint32_t> codes(n);
    // The ranges keep the expected sums simple. Ten 32-bit values below 1000 total at most 9990,
    // which float holds exactly, and ten 16-bit codes below 3000 requantize to less than 20000,
    // well clear of the clamp.
    for (auto& c : codes) c = i32_in ? rng() % 1000 : rng() % (eb_in == 1 ? 256 : 3000);
    in.elements.resize(eb_in * n);
    // Copies the low bytes of the 32-bit code, which works for all three element sizes on a
    // little-endian host.
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&in.elements[eb_in * i], &codes[i], eb_in);
    // Graph inputs are rank 4: 5-D tensors come as constants.
    in.constant = is_crouton(ti) || five;
    OpTensor axis;
    axis.tag = "fi";
    axis.dims = {1, 1, 1, 1};
    // Axis 1 is the height, ten rows, so the sums cross from the first tile of 8 into a second
    // one.
    axis.elements = bytes_of(std::vector<int32_t>{1});
    OpTensor flag;
    flag.tag = "fB";
    flag.dims = {1, 1, 1, 1};
    flag.elements = {0};
    OpTensor out;
    out.tag = to;
    out.dims = in.dims;
    out.offset = i32_out ? 0 : qo.z;
    out.step = qo.s;
    auto r = runner.run(sig, {in, axis, flag, flag}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    ASSERT_EQ(r.elements.size(), eb_out * n) << sig;
    std::vector<int64_t> got(n), want(n);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t g = 0;
      std::memcpy(&g, &r.elements[eb_out * i], eb_out);
      got[i] = eb_out == 4 ? int64_t(int32_t(g)) : int64_t(g);
    }
    // Along the height, inclusive.
    if (ti == "cB" || ti == "CB") {
      std::vector<uint8_t> v(codes.begin(), codes.end());
      if (!i32_out) {
        // The 8-bit croutons take the vector path, so they are held to the tile model; flat 8-bit
        // tensors below are held to the float model that requantizes at every step. The two can
        // differ in rounding.
        auto m = model_u8_tiles(v, e, qi, qo, 1);
        want.assign(m.begin(), m.end());
      } else {
        for (uint32_t i = 0; i < n; ++i)
          want[i] = int64_t(std::nearbyint(float(int32_t(v[i]) - qi.z) * qi.s)) + (i >= 9 * 33 ? want[i - 9 * 33] : 0);
      }
    } else if (i32_in) {
      // A row is 9 * 33 = 297 elements, so want[i - 297] is the same column and channel one row
      // up. The first row has nothing above it and starts from 0.
      for (uint32_t i = 0; i < n; ++i) want[i] = int64_t(codes[i]) + (i >= 9 * 33 ? want[i - 9 * 33] : 0);
    } else if (eb_in == 1 && eb_out == 1) {
      auto m = model_ref(std::vector<uint8_t>(codes.begin(), codes.end()), e, qi, qo, 1, false, false);
      want.assign(m.begin(), m.end());
    } else if (eb_in == 2) {
      auto m = model_ref(std::vector<uint16_t>(codes.begin(), codes.end()), e, qi, qo, 1, false, false);
      want.assign(m.begin(), m.end());
    } else {
      // 8-bit input, 16-bit output: the model in 16 bits over the 8-bit codes.
      auto m = model_ref(std::vector<uint16_t>(codes.begin(), codes.end()), e, qi, qo, 1, false, false);
      // The 8-bit codes fit unchanged into 16-bit elements, and the element size is what makes the
      // model clamp at 65535 instead of 255.
      want.assign(m.begin(), m.end());
    }
    EXPECT_EQ(got, want) << sig;
    ++ran;
  }
  // Without this count an empty or shortened list of signatures would let the loop pass without
  // testing anything.
  EXPECT_EQ(ran, 15u);
}

}  // namespace
}  // namespace cumsum_test
}  // namespace ops_int_test
