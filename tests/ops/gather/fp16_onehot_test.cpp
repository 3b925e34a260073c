// Float16 and quantized one-hot outputs against a one-hot model written here:
// the fill of the whole storage (crouton padding included), the set pass with
// its range rules, axis positions, the depth split, the on and off values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

// Declared here without a body, so each set of template arguments a test names must be
// instantiated somewhere in the linked program, or the link fails. The tests read status 0 as
// success and 2 as a refused output shape.
template <class Out>
GraphStatus onehot_crouton_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth, Tensor const& axis,
                                Tensor const& on_value, Tensor const& off_value);
// OnOff is the static type of both value tensors. Tests with float scalars name it as Tensor
// explicitly, since deduction from scalar() would pick PlainFloatTensor and ask for another
// instantiation.
template <class Out, class OnOff, class Idx>
GraphStatus onehot_plain_impl(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis,
                              OnOff const& on_value, OnOff const& off_value);
// The split forms take a depth_offset as well: the output covers the indices from that offset to
// offset + depth - 1, and position 0 stands for the offset itself.
template <class Out>
GraphStatus onehot_dsplit_crouton_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth,
                                       Tensor const& axis, Tensor const& on_value, Tensor const& off_value,
                                       Tensor const& depth_offset);
template <class Out>
GraphStatus onehot_dsplit_plain_impl(Out& out, Int32Tensor_TCM const& indices, Tensor const& depth, Tensor const& axis,
                                     Tensor const& on_value, Tensor const& off_value, Tensor const& depth_offset);

namespace fp16_onehot_test {
namespace {

// Expected bits go through Float16's own rounding, so a test of that rounding has to spell out its
// bit pattern instead, as the 65520 case does.
uint16_t h(float f) { return Float16(f).bits(); }

struct Onehot : io_test::IoTest {
  // Owns the bytes behind the tensors built below. Growing the outer vector moves the inner ones,
  // which keep their heap buffers, so pointers handed out earlier stay valid until the fixture
  // goes.
  std::vector<std::vector<uint8_t>> store;
  template <class T = PlainFloatTensor>
  T& scalar(float v) {
    auto& b = store.emplace_back(16, 0);
    // An Int32Tensor scalar gets the value truncated toward zero and stored as integer bits; the
    // other branch stores the bits of the float.
    if constexpr (std::is_same_v<T, Int32Tensor>) {
      const int32_t i = static_cast<int32_t>(v);
      std::memcpy(b.data(), &i, 4);
    } else {
      std::memcpy(b.data(), &v, 4);
    }
    return make<T>({1, 1, 1, 1}, b.data());
  }
  template <class T = Int32Tensor_TCM>
  T& indices(std::vector<int32_t> const& v, std::vector<uint32_t> dims) {
    // One spare element keeps the buffer non-empty even when v is empty.
    auto& b = store.emplace_back(v.size() * 4 + 4, 0);
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return make<T>(dims, b.data());
  }
  template <class T>
  T& flat(std::vector<uint32_t> dims, size_t bytes, int32_t offset = 0, float step = 1.0f) {
    // The 0xA5 fill makes untouched storage visible: a 16-bit element the operation skips reads
    // back as 0xA5A5 and fails the comparison. The refusal test relies on the same pattern to
    // prove that nothing was written.
    auto& b = store.emplace_back(bytes, 0xA5);
    return make<T>(dims, b.data(), offset, step);
  }
  // Stores c as the raw code, with no quantizing. The value it represents is (c - offset) * step,
  // so code 7 with offset 3 and step 0.25 means 1.0.
  template <class T>
  T& code(typename T::element_type c, int32_t offset, float step) {
    auto& b = store.emplace_back(16, 0);
    std::memcpy(b.data(), &c, sizeof c);
    return make<T>({1, 1, 1, 1}, b.data(), offset, step);
  }
};

// The one-hot model: the index-derived position v in dimension p, the index
// coordinates in the other three, over out extents e; all other elements off.
template <class E>
std::vector<E> model(std::vector<uint32_t> e, std::vector<int32_t> const& idx, std::vector<uint32_t> id, int p,
                     int64_t lo, int64_t D, E on, E off) {
  std::vector<E> r(size_t(e[0]) * e[1] * e[2] * e[3], off);
  // An axis outside the four dimensions leaves the off fill as the whole result.
  if (p < 0 || p > 3) return r;
  // id[0] is not looped over, so indices of a second batch have no effect on the expected output.
  for (uint32_t a = 0; a < id[1]; ++a)
    for (uint32_t b = 0; b < id[2]; ++b)
      for (uint32_t c = 0; c < id[3]; ++c) {
        const int64_t x = idx[(size_t(a) * id[2] + b) * id[3] + c];
        // The range is lo to lo + D - 1, both ends included. With D zero or negative it is empty
        // and everything stays off. The -1 test stands apart because a negative lo can put -1
        // inside the range.
        if (x == -1 || x < lo || x > lo + D - 1) continue;
        uint32_t co[4];
        uint32_t rest[3] = {a, b, c};
        // Dimension p takes the position and the other three take a, b, c in order. For p = 2,
        // extents {1, 2, 4, 3} and index 3 at (0, 0, 1), co is {0, 0, 3, 1}, which is element 10.
        for (int k = 0, j = 0; k < 4; ++k) co[k] = k == p ? static_cast<uint32_t>(x - lo) : rest[j++];
        r[((size_t(co[0]) * e[1] + co[1]) * e[2] + co[2]) * e[3] + co[3]] = on;
      }
  return r;
}

template <class T>
std::vector<typename T::element_type> elements(T& t, size_t n) {
  auto const* p = static_cast<typename T::element_type const*>(t.raw_data());
  return std::vector<typename T::element_type>(p, p + n);
}
// Compares float16 as raw bits, so a NaN can equal itself and its payload counts too.
template <class T>
std::vector<uint16_t> half_bits(T& t, size_t n) {
  std::vector<uint16_t> r(n);
  std::memcpy(r.data(), t.raw_data(), n * 2);
  return r;
}

TEST_F(Onehot, AxisPositionsOnAFloat16FlatOutput) {
  // With depth 4, the -1 and the 7 set nothing, so four of the 24 elements are on in each axis
  // case.
  const std::vector<int32_t> idx = {0, 3, -1, 2, 7, 1};  // e1 = 1, e2 = 2, e3 = 3
  const std::vector<uint32_t> id = {1, 1, 2, 3};
  struct Case {
    float axis;
    int p;
    std::vector<uint32_t> out;
  } const cases[] = {
      {4, 3, {1, 2, 3, 4}},
      {3, 2, {1, 2, 4, 3}},
      {2, 1, {1, 4, 2, 3}},
      {1, 0, {4, 1, 2, 3}},
  };
  // Axis counts from 1 here: axis 4 is dimension 3, and axis 1 is dimension 0. The output extents
  // are the index extents with the depth of 4 inserted at p.
  for (auto const& c : cases) {
    auto& out = flat<PlainFloat16Tensor_TCM>(c.out, 24 * 2);
    ASSERT_EQ((onehot_plain_impl<PlainFloat16Tensor_TCM, Tensor, Int32Tensor_TCM>(
                  out, indices(idx, id), scalar(4), scalar(c.axis), scalar(2.5f), scalar(-1.0f))),
              0u)
        << c.axis;
    EXPECT_EQ(half_bits(out, 24), model<uint16_t>(c.out, idx, id, c.p, 0, 4, h(2.5f), h(-1.0f))) << c.axis;
  }
}

TEST_F(Onehot, TheEdgeCases) {
  const std::vector<uint32_t> id = {1, 1, 1, 4};
  // Returns the bits of a 4 by 6 output filled afresh for each call. An empty id_dims means the
  // default shape of four indices in one row.
  auto run = [&](std::vector<int32_t> idx, float depth, float axis, float on = 1.0f, float off = 0.0f,
                 std::vector<uint32_t> id_dims = {}) {
    if (id_dims.empty()) id_dims = id;
    auto& out = flat<PlainFloat16Tensor_TCM>({1, 1, 4, 6}, 48);
    const GraphStatus r = onehot_plain_impl<PlainFloat16Tensor_TCM, Tensor, Int32Tensor_TCM>(
        out, indices(idx, id_dims), scalar(depth), scalar(axis), scalar(on), scalar(off));
    EXPECT_EQ(r, 0u);
    return half_bits(out, 24);
  };
  const std::vector<uint16_t> all_off(24, h(0.0f));
  {
    zp_test::LogCapture cap(1);
    EXPECT_EQ(run({0, 1, 2, 3}, 6, 0), all_off) << "axis 0: p = -1";
    EXPECT_TRUE(cap.contains("fp16_onehot:") && cap.contains("WARNING:Invalid axis, setting all values to off_value"));
  }
  {
    zp_test::LogCapture cap(1);
    // Axis 0 is invalid here as well, but with depth 0 no index is in range, so the warning is not
    // expected.
    EXPECT_EQ(run({0, 1, 2, 3}, 0, 0), all_off) << "depth 0";
    EXPECT_EQ(run({0, 1, 2, 3}, -3, 4), all_off) << "negative depth";
    EXPECT_FALSE(cap.contains("Invalid axis")) << "no index in range, no warning";
  }
  {
    zp_test::LogCapture cap(0);
    EXPECT_EQ(run({0, 1, 2, 3}, 6, 0), all_off);
    EXPECT_FALSE(cap.contains("Invalid axis")) << "a warning only above level 0";
  }
  // Depth 6 allows 0 to 5, so both sixes are dropped. Index 5 in row 1 sets element 11 and index 0
  // in row 3 sets element 18.
  EXPECT_EQ(run({6, 5, 6, 0}, 6, 4), model<uint16_t>({1, 1, 4, 6}, {6, 5, 6, 0}, id, 3, 0, 6, h(1), h(0)))
      << "index equal to depth writes nothing";
  // 65520 lies halfway between 65504, the largest finite float16, and 65536, so ties to even takes
  // it to infinity, 0x7C00. The next check holds 65504 at 0x7BFF.
  std::vector<uint16_t> inf = model<uint16_t>({1, 1, 4, 6}, {1, 1, 1, 1}, id, 3, 0, 6, 0x7C00, h(0));
  EXPECT_EQ(run({1, 1, 1, 1}, 6, 4, 65520.0f), inf) << "65520 rounds to infinity";
  EXPECT_EQ(run({1, 1, 1, 1}, 6, 4, 65504.0f), model<uint16_t>({1, 1, 4, 6}, {1, 1, 1, 1}, id, 3, 0, 6, 0x7BFF, h(0)));
  // A second batch of indices is ignored.
  EXPECT_EQ(run({2, 3, 4, 5, 0, 0, 0, 0}, 6, 4, 1.0f, 0.0f, {2, 1, 1, 4}),
            model<uint16_t>({1, 1, 4, 6}, {2, 3, 4, 5}, id, 3, 0, 6, h(1), h(0)));
}

TEST_F(Onehot, TheDepthSplitCoversOneSlice) {
  const std::vector<uint32_t> id = {1, 1, 1, 4};
  auto run = [&](std::vector<int32_t> idx, float depth, float offset) {
    auto& out = flat<PlainFloat16Tensor_TCM>({1, 1, 4, 8}, 64);
    EXPECT_EQ(onehot_dsplit_plain_impl<PlainFloat16Tensor_TCM>(out, indices(idx, id), scalar(depth), scalar(4),
                                                                 scalar(3.0f), scalar(0.5f), scalar(offset)),
              0u);
    return half_bits(out, 32);
  };
  EXPECT_EQ(run({10, 7, 16, 8}, 8, 8), model<uint16_t>({1, 1, 4, 8}, {10, 7, 16, 8}, id, 3, 8, 8, h(3), h(0.5f)));
  // Index 10 sets position 2, 8 position 0; 7 and 16 are outside 8..15.
  std::vector<uint16_t> want(32, h(0.5f));
  // Written out by hand as row * 8 + (index - 8), so this check does not depend on the model.
  want[0 * 8 + 2] = h(3);
  want[3 * 8 + 0] = h(3);
  EXPECT_EQ(run({10, 7, 16, 8}, 8, 8), want);
  // Index -1 is skipped even when the slice starts below it.
  std::vector<uint16_t> neg(32, h(0.5f));
  neg[0 * 8 + 0] = h(3);  // -2 at position 0
  neg[2 * 8 + 2] = h(3);  // 0 at position 2
  // Depth 4 from offset -2 covers -2 to 1, so 3 falls outside. Position 1 would belong to index -1
  // and stays off, as do positions 4 to 7 beyond the depth.
  EXPECT_EQ(run({-2, -1, 0, 3}, 4, -2), neg);
}

TEST_F(Onehot, QuantizedOutputsRequantizeOnValuesAndCopyOffCodes) {
  // out: zero offset 10, step 0.5. on: code 7 of (3, 0.25) = 1.0 -> 12; off:
  // its stored code 5, copied as it is (not requantized to 11).
  const std::vector<uint32_t> id = {1, 1, 1, 3};
  auto& out = flat<QuantUint8Tensor>({1, 1, 3, 4}, 12, 10, 0.5f);
  // Index 9 lies beyond depth 4, so row 2 holds just the off code.
  ASSERT_EQ((onehot_plain_impl<QuantUint8Tensor, QuantUint8Tensor, Int32Tensor>(
                out, indices<Int32Tensor>({3, 0, 9}, id), scalar(4), scalar(4),
                code<QuantUint8Tensor>(7, 3, 0.25f), code<QuantUint8Tensor>(5, 3, 0.25f))),
            0u);
  EXPECT_EQ(elements(out, 12), model<uint8_t>({1, 1, 3, 4}, {3, 0, 9}, id, 3, 0, 4, 12, 5));
  // Saturation and ties to even on 16-bit outputs: 2.5 / 1.0 + 0 -> 2;
  // 3.5 -> 4; -40000 on a signed output -> -32768.
  struct Case {
    float on;
    int32_t want;
  } const signed_cases[] = {{2.5f, 2}, {3.5f, 4}, {-40000.0f, -32768}, {40000.0f, 32767}};
  for (auto const& c : signed_cases) {
    auto& o = flat<QuantInt16Tensor_TCM>({1, 1, 3, 4}, 24, 0, 1.0f);
    // The step keeps the on code exact and within int16: 2.5 / 0.5 is 5, and -40000 / 2 is -20000,
    // whereas 40000 / 0.5 would not fit.
    const float st = std::fabs(c.on) > 100.0f ? 2.0f : 0.5f;
    auto& on = code<QuantInt16Tensor>(static_cast<int16_t>(c.on / st), 0, st);
    ASSERT_EQ((onehot_plain_impl<QuantInt16Tensor_TCM, QuantInt16Tensor, Int32Tensor_TCM>(
                  o, indices({1, 1, 1}, id), scalar(4), scalar(4), on, code<QuantInt16Tensor>(0, 0, 2.0f))),
              0u);
    // The on value passes through float16 first: 40000 stays 40000, -40000 too.
    EXPECT_EQ(elements(o, 12), model<int16_t>({1, 1, 3, 4}, {1, 1, 1}, id, 3, 0, 4, static_cast<int16_t>(c.want), 0))
        << c.on;
  }
  // An unsigned 16-bit output below zero saturates at 0; the off code 300 is
  // copied (requantized it would be 200).
  auto& u = flat<QuantUint16Tensor>({1, 1, 3, 4}, 24, 100, 1.0f);
  // On code 0 with offset 200 means -200. In the output's terms that is -200 / 1 + 100 = -100,
  // which clamps to 0.
  ASSERT_EQ((onehot_plain_impl<QuantUint16Tensor, QuantUint16Tensor, Int32Tensor>(
                u, indices<Int32Tensor>({2, 2, 2}, id), scalar(4), scalar(4), code<QuantUint16Tensor>(0, 200, 1.0f),
                code<QuantUint16Tensor>(300, 200, 1.0f))),
            0u);
  EXPECT_EQ(elements(u, 12), model<uint16_t>({1, 1, 3, 4}, {2, 2, 2}, id, 3, 0, 4, 0, 300));
  // A signed 16-bit off code of another interface: copied (requantized it would be -20).
  auto& sg = flat<QuantInt16Tensor>({1, 1, 3, 4}, 24, 0, 1.0f);
  // On code 5 means (5 - 3) * 2 = 4, which stays code 4 in an output with offset 0 and step 1.
  ASSERT_EQ((onehot_plain_impl<QuantInt16Tensor, QuantInt16Tensor, Int32Tensor>(
                sg, indices<Int32Tensor>({1, 2, 3}, id), scalar(4), scalar(4), code<QuantInt16Tensor>(5, 3, 2.0f),
                code<QuantInt16Tensor>(-7, 3, 2.0f))),
            0u);
  EXPECT_EQ(elements(sg, 12), model<int16_t>({1, 1, 3, 4}, {1, 2, 3}, id, 3, 0, 4, 4, -7));
  // Float16 on and off elements: the off bits copied as they are.
  auto& f = flat<PlainFloat16Tensor>({1, 1, 3, 4}, 24);
  // 0x7E01 is a NaN with a payload bit set, so a conversion that replaced it with a standard NaN
  // would show up.
  ASSERT_EQ((onehot_plain_impl<PlainFloat16Tensor, PlainFloat16Tensor, Int32Tensor_TCM>(
                f, indices({0, 3, 1}, id), scalar(4), scalar(4), code<PlainFloat16Tensor>(Float16(7.0f), 0, 1),
                code<PlainFloat16Tensor>(Float16::from_bits(0x7E01), 0, 1))),
            0u);
  EXPECT_EQ(half_bits(f, 12), model<uint16_t>({1, 1, 3, 4}, {0, 3, 1}, id, 3, 0, 4, h(7), 0x7E01));
}

TEST_F(Onehot, OutputsTooSmallForTheOneHotExtentsAreRefused) {
  const std::vector<uint32_t> id = {1, 1, 2, 3};
  struct Case {
    const char* what;
    std::vector<uint32_t> out;
    float depth, axis;
  } const cases[] = {
      {"one-hot dimension shorter than depth", {1, 2, 3, 3}, 4, 4},
      {"index extent above the output's", {1, 1, 3, 4}, 4, 4},
      {"one-hot dimension first", {3, 1, 2, 3}, 4, 1},
  };
  for (auto const& c : cases) {
    auto& out = flat<PlainFloat16Tensor_TCM>(c.out, 64);
    // Captured at level 0, where the invalid-axis warning stays silent: the refusal has to be
    // logged even there.
    zp_test::LogCapture cap(0);
    EXPECT_EQ((onehot_plain_impl<PlainFloat16Tensor_TCM, Tensor, Int32Tensor_TCM>(
                  out, indices({0, 1, 2, 3, 0, 1}, id), scalar(c.depth), scalar(c.axis), scalar(1), scalar(0))),
              2u)
        << c.what;
    EXPECT_TRUE(cap.contains("fp16_onehot:") && cap.contains("onehot output")) << c.what;
    EXPECT_EQ(half_bits(out, 18), std::vector<uint16_t>(18, 0xA5A5)) << c.what;
  }
}

// Croutons: every block (the pads too) filled, on values at the padded positions.
struct OnehotCrouton : Onehot {
  ops_int_test::PaddedCroutons pc;
};

// The float16 crouton element (b, h, w, d) of padded coordinates: its block
// and its place in the block.
size_t crouton_at(uint32_t H, uint32_t W, uint32_t D, uint32_t b, uint32_t hh, uint32_t w, uint32_t d) {
  // Blocks span 8 by 4 by 32 elements, so H, W and D must be multiples of these. With H = 8, W =
  // 8, D = 32, the element (0, 3, 5, 4) is in block 1.
  const size_t block = ((size_t(b) * (H / 8) + hh / 8) * (W / 4) + w / 4) * (D / 32) + d / 32;
  // Width is split in two: w % 4 / 2 picks a 64-element group and w % 2 interleaves neighbours.
  // For (0, 3, 5, 4) that gives 1024 + 3 * 128 + 0 + 4 * 2 + 1 = 1417.
  return block * 1024 + (hh % 8) * 128 + (w % 4 / 2) * 64 + (d % 32) * 2 + (w % 2);
}

TEST_F(OnehotCrouton, FillAndSetWithLeadingPads) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "depth split" : "whole depth");
    auto& out = pc.make<F16CroutonTensor>({1, 3, 5, 6}, {0, 2, 1, 3});
    // Chosen so the two rounds differ: the whole depth accepts 0 to 5, the split from offset 1
    // accepts 1 to 6, so index 0 counts in the first and 6 in the second. -1 and 9 count in
    // neither.
    const std::vector<int32_t> idx = {0, 5, -1, 2, 9, 1, 4, 4, 3, 0, 6, 5, 1, 2, 3};
    const std::vector<uint32_t> id = {1, 1, 3, 5};
    auto& ix = indices(idx, id);
    const int64_t lo = split ? 1 : 0;
    const GraphStatus r =
        split ? onehot_dsplit_crouton_impl<F16CroutonTensor>(out, ix, scalar(6), scalar(4), scalar(1.5f),
                                                              scalar(-2.0f), scalar(1))
              : onehot_crouton_impl<F16CroutonTensor>(out, ix, scalar(6), scalar(4), scalar(1.5f), scalar(-2.0f));
    ASSERT_EQ(r, 0u);
    auto const* s = out.shape_ptr();
    // The expected buffer is sized from max_dims, not the logical extents, so padding elements are
    // compared too and must hold the off value.
    const uint32_t H = s->max_dims[1], W = s->max_dims[2], D = s->max_dims[3];
    std::vector<uint16_t> want(size_t(H / 8) * (W / 4) * (D / 32) * 1024, h(-2.0f));
    for (uint32_t i2 = 0; i2 < 3; ++i2)
      for (uint32_t i3 = 0; i3 < 5; ++i3) {
        const int64_t x = idx[i2 * 5 + i3];
        if (x == -1 || x < lo || x > lo + 5) continue;
        // p = 3: (i1, i2, i3, v) with the pads added.
        want[crouton_at(H, W, D, 0, i2 + 2, i3 + 1, static_cast<uint32_t>(x - lo) + 3)] = h(1.5f);
      }
    const std::vector<uint8_t> got = ops_int_test::PaddedCroutons::blocks_of(out);
    std::vector<uint16_t> gw(got.size() / 2);
    std::memcpy(gw.data(), got.data(), got.size());
    EXPECT_EQ(gw, want);
  }
}

TEST_F(OnehotCrouton, AnInvalidAxisLeavesEveryBlockOff) {
  auto& out = pc.make<F16CroutonTensor>({1, 2, 4, 32}, {0, 0, 0, 0});
  zp_test::LogCapture cap(1);
  // Indices 1 and 2 are within depth 8, which matters because the warning is not expected when no
  // index is in range. Axis -3 is not counted back from the last dimension.
  ASSERT_EQ(onehot_crouton_impl<F16CroutonTensor>(out, indices({1, 2}, {1, 1, 1, 2}), scalar(8), scalar(-3),
                                                  scalar(1.0f), scalar(0.25f)),
            0u);
  EXPECT_TRUE(cap.contains("Invalid axis, setting all values to off_value"));
  const std::vector<uint8_t> got = ops_int_test::PaddedCroutons::blocks_of(out);
  std::vector<uint16_t> gw(got.size() / 2);
  std::memcpy(gw.data(), got.data(), got.size());
  EXPECT_EQ(gw, std::vector<uint16_t>(gw.size(), h(0.25f)));
}

}  // namespace
}  // namespace fp16_onehot_test
