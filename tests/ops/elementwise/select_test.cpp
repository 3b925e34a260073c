// Select: the broadcasting references (the worked shapes, refusals, NaN
// conditions, requantized values), the vector forms against the reference
// on equal encodings, their input checks and the rows each form writes, and
// every registered signature run as a graph.
#include "ops/elementwise/select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace select_test {
namespace {

using D = std::vector<uint32_t>;

template <class T>
void put(T& t, unsigned b, unsigned h, unsigned w, unsigned d, typename T::element_type v) {
  at(t, b, h, w, d) = v;
}

// Row-major index of (b, h, w, d) in dims e, 0 where e is 1.
uint32_t bidx(D const& e, unsigned b, unsigned h, unsigned w, unsigned d) {
  // Multiplying by a size of 1 leaves the strides right, so only the coordinate has to be dropped.
  // In dims {2, 1, 5, 1} the cell (1, 2, 3, 0) gives ((1 * 1 + 0) * 5 + 3) * 1 + 0 = 8.
  return (((e[0] == 1 ? 0 : b) * e[1] + (e[1] == 1 ? 0 : h)) * e[2] + (e[2] == 1 ? 0 : w)) * e[3] + (e[3] == 1 ? 0 : d);
}

// Writes through the raw pointer, so it needs row-major storage without padding. Each value is
// base plus its own flat index, which lets a result be traced back to the element it came from.
template <class T>
void fill_floats(T& t, D const& e, float base) {
  auto* p = static_cast<float*>(t.raw_data());
  for (uint32_t i = 0; i < e[0] * e[1] * e[2] * e[3]; ++i) p[i] = base + float(i);
}

TEST(SelectReference, TheBroadcastExample) {
  // No operand has the output's shape: h comes from y alone, w from the condition alone and d from
  // x alone, while b is shared by y and the condition. A form that took its loop bounds from a
  // single operand would fail here.
  const D ex = {1, 1, 1, 4}, ey = {2, 3, 1, 1}, ec = {2, 1, 5, 1}, eo = {2, 3, 5, 4};
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "any types" : "float words");
    Tensors ts;
    auto& x = ts.make<PlainFloatTensor>(ex);
    auto& y = ts.make<PlainFloatTensor>(ey);
    auto& c = ts.make<PlainFloatTensor>(ec);
    auto& o = ts.make<PlainFloatTensor>(eo);
    // x holds 100 to 103 and y holds -100 to -95. The ranges don't meet, so a wrong choice of
    // operand can't pass for a right one.
    fill_floats(x, ex, 100.0f);
    fill_floats(y, ey, -100.0f);
    auto* pc = static_cast<float*>(c.raw_data());
    // Laid out as two batches of five columns. -0.0f compares equal to 0 and so selects y, while
    // NaN, infinity and the negative value select x.
    const float conds[10] = {0.0f, 1.0f, NAN, -0.0f, -2.0f, 0.0f, 0.5f, INFINITY, 0.0f, 3.0f};
    std::memcpy(pc, conds, sizeof conds);
    // The lines looked for here are execution traces, not errors, and the capture is made with 11
    // where the refusal tests pass 0.
    zp_test::LogCapture cap(11);
    const GraphStatus s =
        form == 0 ? select_impl<Tensor, Tensor>(o, c, x, y) : select_impl<PlainFloatTensor, Tensor>(o, c, x, y);
    ASSERT_EQ(s, 0);
    EXPECT_TRUE(cap.contains("select:26:select execute... dims=1x1x1x4 dims=2x3x1x1\n"));
    EXPECT_TRUE(cap.contains("select:28:con="));
    auto const* po = static_cast<float const*>(o.raw_data());
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 3; ++h)
        for (unsigned w = 0; w < 5; ++w)
          for (unsigned d = 0; d < 4; ++d) {
            const float cv = conds[bidx(ec, b, h, w, d)];
            // NaN is not 0: it selects x.
            const bool tx = !(cv == 0.0f);
            // Cell (1, 2, 3, 0) reads condition 8, which is 0.0, and so wants y's element 5, -95.
            // Cell (0, 1, 2, 3) reads condition 2, NaN, and so wants x's element 3, 103.
            const float want = tx ? 100.0f + float(bidx(ex, b, h, w, d)) : -100.0f + float(bidx(ey, b, h, w, d));
            ASSERT_EQ(po[index_of(eo, b, h, w, d)], want) << b << h << w << d;
          }
    // The byte right after the 120 output floats must keep its fill, which shows that the
    // broadcast loops stop at the end of the storage.
    EXPECT_EQ(after_storage(o)[0], kCanary);
  }
}

TEST(SelectReference, IncompatibleShapesAndOutputsAreRefused) {
  Tensors ts;
  auto& x = ts.make<PlainFloatTensor>({2, 3, 1, 4});
  // Dim 0 is 3 here against x's 2. Neither is 1, so the two can't broadcast, although the output o
  // has exactly y's dims.
  auto& y = ts.make<PlainFloatTensor>({3, 3, 1, 4});
  auto& c = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& o = ts.make<PlainFloatTensor>({3, 3, 1, 4});
  auto& y2 = ts.make<PlainFloatTensor>({2, 3, 1, 4});
  // The inputs x and y2 agree and the condition is a scalar, so the output's depth of 3 against 4
  // is the one thing left to refuse.
  auto& o_small = ts.make<PlainFloatTensor>({2, 3, 1, 3});
  // The outputs are left out of this loop on purpose, because untouched() checks them later
  // against the state they were made in.
  for (auto* t : {&x, &y, &c, &y2}) std::memset(t->raw_data(), 0, t->total_storage_bytes());
  {
    zp_test::LogCapture cap(0);
    EXPECT_EQ((select_impl<Tensor, Tensor>(o, c, x, y)), 2);
    EXPECT_EQ((select_impl<PlainFloatTensor, Tensor>(o, c, x, y)), 2);
    EXPECT_TRUE(cap.contains("select:52::ERROR:incompatible on dim 0\n"));
    EXPECT_TRUE(untouched(o));
  }
  {
    // An output of other dims than the broadcast ones: refused, not written.
    zp_test::LogCapture cap(0);
    EXPECT_EQ((select_impl<PlainFloatTensor, Tensor>(o_small, c, x, y2)), 2);
    EXPECT_EQ((select_impl<Tensor, Tensor>(o_small, c, x, y2)), 2);
    EXPECT_TRUE(cap.contains("select:52::ERROR:incompatible on dim 3\n"));
    EXPECT_TRUE(untouched(o_small));
  }
  // A size 1 against an empty dim: an empty output, nothing read or written.
  auto& x0 = ts.make<PlainFloatTensor>({2, 0, 1, 4});
  auto& o0 = ts.make<PlainFloatTensor>({2, 0, 1, 4});
  // The output has x0's dims, yet 0 against 3 is a mismatch like any other: an empty dim stretches
  // only a size of 1.
  EXPECT_EQ((select_impl<Tensor, Tensor>(o0, c, x0, y2)), 2);  // h 0 against 3
  auto& y1 = ts.make<PlainFloatTensor>({2, 1, 1, 4});
  std::memset(y1.raw_data(), 0, y1.total_storage_bytes());
  // With h 1 against 0 the broadcast size is 0, not the larger of the two, so the empty output
  // fits and the call succeeds.
  EXPECT_EQ((select_impl<Tensor, Tensor>(o0, c, x0, y1)), 0);
  EXPECT_EQ((select_impl<PlainFloatTensor, Tensor>(o0, c, x0, y1)), 0);
}

TEST(SelectReference, QuantizedValuesAreRequantizedToTheOutput) {
  Tensors ts;
  // The arguments after the dims are offset and scale, real = (code - offset) * scale. All four
  // tensors differ in encoding, so copying a code unchanged gives a wrong result: x's 11 must come
  // out as 20.
  auto& c = ts.make<QuantUint8Tensor>({1, 1, 1, 6}, 5, 0.5f);
  auto& x = ts.make<QuantUint8Tensor>({1, 1, 1, 6}, 10, 0.25f);
  auto& y = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 100, 2.0f);
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 6}, 20, 0.5f);
  // Conditions of 5 fall on x's codes 10, 200 and 255, where y must win. Taking x there would give
  // 20 or a code far above 32, so a wrong choice shows at each of the three places.
  const uint8_t cc[6] = {5, 0, 6, 5, 255, 5}, xc[6] = {10, 11, 13, 200, 0, 255};
  std::memcpy(c.raw_data(), cc, 6);
  std::memcpy(x.raw_data(), xc, 6);
  *static_cast<uint8_t*>(y.raw_data()) = 103;  // 6.0
  ASSERT_EQ((select_impl<Tensor, Tensor>(o, c, x, y)), 0);
  auto const* po = static_cast<uint8_t const*>(o.raw_data());
  // Code 5 is real 0 (y: 6.0 -> 32); code 0 is -2.5 (x). x: 0.25 (q - 10) -> q / 2 + 15.
  // 0.25 -> 20.5 ties to 20; 0.75 -> 21.5 ties to 22; -2.5 -> 15.
  const uint8_t want[6] = {32, 20, 22, 32, 15, 32};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(po[i], want[i]) << i;
}

// ---- The vector forms against the reference on equal encodings.
template <class T>
void fill_codes(T& t, D const& e, uint32_t seed, bool sparse) {
  // Values are drawn in logical order and stored through at(), so equal seeds and dims give equal
  // contents in any layout. The flat and the block-table tensors can then be compared cell by
  // cell.
  uint32_t s = seed;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          s = s * 1103515245u + 12345u;
          // The low bits of this kind of generator repeat after short periods, so they are shifted
          // out. An 8-bit code takes bits 8 to 15: seed 1 steps to 1103527590, whose code is 126.
          // For int32 the values stay below 2^24.
          auto v = static_cast<typename T::element_type>(s >> 8);
          // Zeroes about half the codes. Without this an 8-bit condition would be 0 about once in
          // 256 elements and y would hardly be selected. Seed 1's first step has bit 20 clear, so
          // its 126 becomes 0.
          if (sparse && (s >> 20) % 2 == 0) v = 0;
          at(t, b, h, w, d) = v;
        }
}

// Compares logical elements through at(), so padding inside blocks is left out and the two tensors
// may hold different bytes there.
template <class T>
bool same_elements(T& a, T& b, D const& e) {
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d)
          if (at(a, n, h, w, d) != at(b, n, h, w, d)) return false;
  return true;
}

// Out, cond, x, y types and the form.
template <class TO, class TC, class TV, class Form>
void against_reference(D const& e, Form form) {
  const D one = {1, 1, 1, 1};
  // Each form runs with both values full, then with x and with y as a single element. The
  // condition keeps the full dims in all three modes, since the vector forms measure the others
  // against it.
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode == 0 ? "both full" : mode == 1 ? "x scalar" : "y scalar");
    Tensors ts;
    const int32_t z = 7;
    const float s = 0.25f;
    // The condition's offset has to be 0. The vector forms test the stored code and the reference
    // tests the real value, and the two tests agree only when code 0 is real 0.
    auto& c = ts.make<TC>(e, 0, 1.0f);
    // x, y and both outputs share offset and scale, so the reference's requantizing gives each
    // code back unchanged and its result can be compared with a plain select of codes.
    auto& x = ts.make<TV>(mode == 1 ? one : e, z, s);
    auto& y = ts.make<TV>(mode == 2 ? one : e, z, s);
    auto& o = ts.make<TO>(e, z, s);
    auto& r = ts.make<TO>(e, z, s);
    fill_codes(c, e, 1, true);
    // The seeds differ between condition, x and y. Equal seeds would make x and y alike in the
    // full mode and hide a wrong choice.
    fill_codes(x, mode == 1 ? one : e, 2, false);
    fill_codes(y, mode == 2 ? one : e, 3, false);
    ASSERT_EQ(form(o, c, x, y), 0);
    ASSERT_EQ((select_impl<Tensor, Tensor>(r, c, x, y)), 0);
    EXPECT_TRUE(same_elements(o, r, e));
  }
}

TEST(SelectVector, EveryFormEqualsTheReference) {
  against_reference<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>(
      {2, 9, 10, 40},
      [](auto& o, auto const& c, auto const& x, auto const& y) { return select_opt_non_crt(o, c, x, y); });
  against_reference<QUint8CroutonTensor, QUint8CroutonTensor, QUint8CroutonTensor>(
      {2, 9, 10, 40}, [](auto& o, auto const& c, auto const& x, auto const& y) { return select_opt(o, c, x, y); });
  against_reference<Int32Tensor, QuantUint8Tensor, Int32Tensor>(
      {2, 3, 5, 70}, [](auto& o, auto const& c, auto const& x, auto const& y) {
        // The template order here is output, values, condition, while against_reference takes
        // output, condition, values.
        return select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(o, c, x, y);
      });
  // A 16-bit block holds 8 rows, 4 columns and 32 depths, 2048 bytes. The widths are below, at and
  // just past one block, exactly two blocks, and three blocks plus one column; 11 rows and depth
  // 40 leave partial blocks as well.
  for (unsigned cols : {3u, 4u, 5u, 8u, 13u})
    against_reference<QUint16CroutonTensor, QUint8CroutonTensor, QUint16CroutonTensor>(
        {2, 11, cols, 40},
        [](auto& o, auto const& c, auto const& x, auto const& y) { return elementwise_select_16_sarn(o, c, x, y); });
}

TEST(SelectVector, CodeZeroSelectsYWhateverTheConditionsOffset) {
  Tensors ts;
  const D e = {1, 1, 1, 4};
  // Offset 5: code 0 is real -5 (true for the reference), code 5 is real 0.
  auto& c = ts.make<QuantUint8Tensor>(e, 5, 1.0f);
  // x, y and the outputs take the same default encoding, so the wanted codes below are input codes
  // and the condition's offset is all that separates the two results.
  auto& x = ts.make<QuantUint8Tensor>(e);
  auto& y = ts.make<QuantUint8Tensor>(e);
  auto& o = ts.make<QuantUint8Tensor>(e);
  auto& r = ts.make<QuantUint8Tensor>(e);
  // By code, 0, 5, 1, 0 choose y, x, x, y: 20, 11, 12, 23. By real value, -5, 0, -4, -5 choose x,
  // y, x, x: 10, 21, 12, 13. Only the third element agrees.
  const uint8_t cc[4] = {0, 5, 1, 0}, xc[4] = {10, 11, 12, 13}, yc[4] = {20, 21, 22, 23};
  std::memcpy(c.raw_data(), cc, 4);
  std::memcpy(x.raw_data(), xc, 4);
  std::memcpy(y.raw_data(), yc, 4);
  ASSERT_EQ(select_opt_non_crt(o, c, x, y), 0);
  ASSERT_EQ((select_impl<Tensor, Tensor>(r, c, x, y)), 0);
  const uint8_t want_v[4] = {20, 11, 12, 23}, want_r[4] = {10, 21, 12, 13};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<uint8_t*>(o.raw_data())[i], want_v[i]) << i;
    EXPECT_EQ(static_cast<uint8_t*>(r.raw_data())[i], want_r[i]) << i;
  }
  // The 32-bit form alike.
  auto& xi = ts.make<Int32Tensor>(e);
  auto& yi = ts.make<Int32Tensor>(e);
  auto& oi = ts.make<Int32Tensor>(e);
  // The 32-bit inputs repeat the 8-bit values, so want_v serves for both forms.
  for (int i = 0; i < 4; ++i) {
    static_cast<int32_t*>(xi.raw_data())[i] = xc[i];
    static_cast<int32_t*>(yi.raw_data())[i] = yc[i];
  }
  ASSERT_EQ((select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(oi, c, xi, yi)), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<int32_t*>(oi.raw_data())[i], want_v[i]) << i;
}

TEST(SelectVector, TheFlatFormInPlaceAndThroughBuffersAgree) {
  Tensors ts;
  // Rows, columns and depth are not multiples of 8 or 32, so whole-vector work has a remainder in
  // each direction.
  const D e = {1, 10, 11, 37};
  auto& cf = ts.make<QuantUint8Tensor>(e);
  auto& xf = ts.make<QuantUint8Tensor>(e);
  auto& yf = ts.make<QuantUint8Tensor>(e);
  auto& of = ts.make<QuantUint8Tensor>(e);
  auto& cc = ts.make<QUint8CroutonTensor>(e);
  auto& xc = ts.make<QUint8CroutonTensor>(e);
  auto& yc = ts.make<QUint8CroutonTensor>(e);
  auto& oc = ts.make<QUint8CroutonTensor>(e);
  // Pins down that the two outputs differ in bit 0x20. If both had it set or both had it clear,
  // the two calls below could take the same path and their agreement would show little.
  ASSERT_EQ(of.tile_support_bits() & 0x20, 0u);
  ASSERT_NE(oc.tile_support_bits() & 0x20, 0u);
  fill_codes(cf, e, 4, true);
  fill_codes(xf, e, 5, false);
  fill_codes(yf, e, 6, false);
  // The same seeds as for the flat tensors, so both sets hold equal logical elements.
  fill_codes(cc, e, 4, true);
  fill_codes(xc, e, 5, false);
  fill_codes(yc, e, 6, false);
  ASSERT_EQ(select_opt_non_crt(of, cf, xf, yf), 0);
  ASSERT_EQ(select_opt_non_crt(oc, cc, xc, yc), 0);
  for (unsigned h = 0; h < e[1]; ++h)
    for (unsigned w = 0; w < e[2]; ++w)
      for (unsigned d = 0; d < e[3]; ++d) {
        ASSERT_EQ(at(of, 0, h, w, d), at(oc, 0, h, w, d)) << h << " " << w << " " << d;
        // Checks against the rule itself too, since two paths that were wrong in the same way
        // would still agree with each other.
        ASSERT_EQ(at(of, 0, h, w, d), at(cf, 0, h, w, d) != 0 ? at(xf, 0, h, w, d) : at(yf, 0, h, w, d));
      }
  EXPECT_EQ(after_storage(of)[0], kCanary);
}

TEST(SelectVector, ThirtyTwoBitRowsWriteExactlyTheirDepth) {
  Tensors ts;
  // Depth 33 is one more than 32. A row written in groups of 32 would run 31 words, or 124 bytes,
  // past its end.
  const D e = {1, 2, 1, 33};
  auto& c = ts.make<QuantUint8Tensor>(e);
  auto& x = ts.make<Int32Tensor>(e);
  auto& y = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& o = ts.make<Int32Tensor>(e);
  for (unsigned i = 0; i < 66; ++i) {
    // i stays below 66, so the cast keeps it whole and the codes at places not divisible by 3 are
    // never 0.
    static_cast<uint8_t*>(c.raw_data())[i] = i % 3 == 0 ? 0 : uint8_t(i);
    static_cast<int32_t*>(x.raw_data())[i] = int32_t(1000 + i);
  }
  *static_cast<int32_t*>(y.raw_data()) = -1;
  ASSERT_EQ((select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(o, c, x, y)), 0);
  auto const* po = static_cast<int32_t const*>(o.raw_data());
  for (unsigned i = 0; i < 66; ++i) EXPECT_EQ(po[i], i % 3 == 0 ? -1 : int32_t(1000 + i)) << i;
  // An overrun of the first row lands in the second, which may be written over afterwards; an
  // overrun of the last row lands here. The 256 bytes checked cover the 124 that a rounded-up row
  // would spill.
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(o)[k], kCanary) << k;
}

TEST(SelectVector, SixteenBitColumnBlocks) {
  // Four columns fill one block exactly; the fifth needs a second block, in which three of the
  // four columns are padding.
  for (unsigned cols : {4u, 5u}) {
    SCOPED_TRACE(cols);
    Tensors ts;
    const D e = {1, 8, cols, 32};
    auto& c = ts.make<QUint8CroutonTensor>(e);
    auto& x = ts.make<QUint16CroutonTensor>(e);
    auto& y = ts.make<QUint16CroutonTensor>({1, 1, 1, 1});
    auto& o = ts.make<QUint16CroutonTensor>(e);
    // x's padding columns hold 0x1111, which the padding of the condition
    // (canary bytes, not 0) selects.
    for (unsigned i = 0; i < x.blocktab_len(); ++i) std::memset(*x.blocktab_at(i), 0x11, 2048);
    fill_codes(c, e, 9, true);
    // Must come after the memset: it replaces x's real cells and leaves the pattern in the padding
    // alone.
    fill_codes(x, e, 10, false);
    at(y, 0, 0, 0, 0) = 0xBEEF;
    ASSERT_EQ(o.blocktab_len(), cols > 4 ? 2u : 1u);
    ASSERT_EQ(elementwise_select_16_sarn(o, c, x, y), 0);
    for (unsigned h = 0; h < 8; ++h)
      for (unsigned w = 0; w < cols; ++w)
        for (unsigned d = 0; d < 32; ++d)
          ASSERT_EQ(at(o, 0, h, w, d), at(c, 0, h, w, d) != 0 ? at(x, 0, h, w, d) : 0xBEEF) << h << w << d;
    // Both blocks of the column block are written whole, padding columns too.
    for (unsigned i = 0; i < o.blocktab_len(); ++i) {
      auto const* blk = static_cast<uint8_t const*>(*o.blocktab_at(i));
      unsigned canaries = 0;
      for (unsigned k = 0; k < 2048; ++k) canaries += blk[k] == kCanary;
      // A written byte can equal the canary by chance, so the limit is not 0. One column left
      // unwritten would leave 8 * 32 * 2 = 512 canary bytes, far above 64.
      EXPECT_LT(canaries, 64u) << "block " << i;
    }
  }
}

TEST(SelectVector, MismatchedShapesAreRefusedWithAllThreeListed) {
  Tensors ts;
  const D e = {1, 2, 3, 4}, f = {1, 2, 3, 5};
  // The four blocks below that refuse a y of depth 5 use the same dims, so they share this text
  // and differ in the tag before it.
  const std::string found = "Found cond:[1,2,3,4], x:[1,2,3,4], y:[1,2,3,5]\n";
  {
    auto& c = ts.make<QuantUint8Tensor>(e);
    auto& x = ts.make<QuantUint8Tensor>(e);
    auto& y = ts.make<QuantUint8Tensor>(f);
    auto& o = ts.make<QuantUint8Tensor>(e);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(select_opt_non_crt(o, c, x, y), 2);
    EXPECT_TRUE(cap.contains("select_opt:222::ERROR:All input dims must match condition or be scalar. " + found));
    EXPECT_TRUE(untouched(o));
  }
  {
    auto& c = ts.make<QUint8CroutonTensor>(e);
    auto& x = ts.make<QUint8CroutonTensor>(e);
    auto& y = ts.make<QUint8CroutonTensor>(f);
    auto& o = ts.make<QUint8CroutonTensor>(e);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(select_opt(o, c, x, y), 2);
    EXPECT_TRUE(cap.contains("select_opt:161::ERROR:All input dims must match condition or be scalar. " + found));
    // These outputs are reached through a block table, so the check goes over their blocks instead
    // of one flat storage.
    EXPECT_TRUE(blocks_untouched(o));
  }
  {
    auto& c = ts.make<QUint8CroutonTensor>(e);
    auto& x = ts.make<QUint16CroutonTensor>(e);
    auto& y = ts.make<QUint16CroutonTensor>(f);
    auto& o = ts.make<QUint16CroutonTensor>(e);
    // Two columns against the condition's three. It is paired with y_ok, so the inputs are all
    // valid and the output alone causes the refusal.
    auto& o_small = ts.make<QUint16CroutonTensor>({1, 2, 2, 4});
    auto& y_ok = ts.make<QUint16CroutonTensor>(e);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(elementwise_select_16_sarn(o, c, x, y), 2);
    EXPECT_TRUE(
        cap.contains("elementwise_select_16:121::ERROR:All input dims must match condition or be scalar. " + found));
    // An output of other dims than the condition's.
    EXPECT_EQ(elementwise_select_16_sarn(o_small, c, x, y_ok), 2);
    EXPECT_TRUE(blocks_untouched(o));
    EXPECT_TRUE(blocks_untouched(o_small));
  }
  {
    auto& c = ts.make<QuantUint8Tensor>(e);
    auto& x = ts.make<Int32Tensor>(e);
    auto& y = ts.make<Int32Tensor>(f);
    // A scalar y is allowed, which leaves o_small's depth of 3 as the only reason to refuse the
    // second call.
    auto& y_ok = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& o = ts.make<Int32Tensor>(e);
    auto& o_small = ts.make<Int32Tensor>({1, 2, 3, 3});
    zp_test::LogCapture cap(0);
    EXPECT_EQ((select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(o, c, x, y)), 2);
    // The 32-bit form logs under the same tag and number as select_opt, so the line alone doesn't
    // tell which of the two refused.
    EXPECT_TRUE(cap.contains("select_opt:161::ERROR:All input dims must match condition or be scalar. " + found));
    EXPECT_EQ((select_impl_32<Int32Tensor, Int32Tensor, QuantUint8Tensor>(o_small, c, x, y_ok)), 2);
    EXPECT_TRUE(untouched(o));
    EXPECT_TRUE(untouched(o_small));
  }
}

TEST(SelectVector, ThePredicateFormRefusesStorageThatIsNotOneBlock) {
  Tensors ts;
  auto& c = ts.make<PredicateTensor>({1, 1, 1, 1});
  auto& x = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& y = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  *static_cast<uint8_t*>(c.raw_data()) = 1;
  // The refusal depends on this size. The dims all agree, so the one-byte storage is what gets
  // refused, and the message still lists three equal shapes.
  ASSERT_EQ(c.total_storage_bytes(), 1u);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(select_opt(o, c, x, y), 2);
  EXPECT_TRUE(
      cap.contains("select_opt:161::ERROR:All input dims must match condition or be scalar. Found "
                   "cond:[1,1,1,1], x:[1,1,1,1], y:[1,1,1,1]\n"));
  EXPECT_TRUE(untouched(o));
}

// ---- The registered rows and each one run as a graph.
struct Sig {
  std::string file, sig;
};
// Serves both tests below: the table test demands exactly these rows and the graph test runs each
// of them, so a new registration has to be entered here and must then also run.
const std::vector<Sig>& signatures() {
  static const std::vector<Sig> s = {
      {"elementwise/select.cpp", "Select@t*4"},
      {"elementwise/select.cpp", "Select.ref@t*4"},
      {"elementwise/select.cpp", "Select@ff.t.ff*2"},
      {"elementwise/select_opt.cpp", "Select.exe@fB*4"},
      {"elementwise/select_opt.cpp", "Select.exe@FB*4"},
      {"elementwise/select_opt.cpp", "Select.exe@FB.fB.FB*2"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@FB*4"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@FB.fB.FB*2"},
      {"elementwise/select_opt.cpp", "Select.exe@cB*4"},
      {"elementwise/select_opt.cpp", "Select.exe@CB.cB.CB*2"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@CB*4"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@CB.cB.CB*2"},
      {"elementwise/select_opt.cpp", "Select.exe@fB.qB.fB*2"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@FB.qB.FB*2"},
      {"elementwise/select_opt.cpp", "Select.exe@cH.cB.cH*2"},
      {"elementwise/select_opt.cpp", "Select.exe.tcm@CH.CB.CH*2"},
      {"elementwise/select_opt.cpp", "Select@fi.fB.fi*2"},
      {"elementwise/select_opt.cpp", "Select@Fi.FB.Fi*2"},
      {"elementwise/select_opt.cpp", "Select@Fi.fB.fi*2"},
      {"elementwise/select_opt.cpp", "Select@fi.FB.fi*2"},
      {"elementwise/select_opt.cpp", "Select@Fi.fB.Fi*2"},
  };
  return s;
}

TEST(SelectSignatures, TheDerivedTable) {
  // The records walked below are filled in by registration, so this has to come first.
  trisk::register_builtin_ops();
  std::set<std::string> want, got;
  for (auto const& s : signatures()) want.insert(s.file + " " + s.sig);
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from pointer and length, while a signature is read from its offset in the
    // record's text up to the terminating zero.
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "elementwise/select.cpp" && path != "elementwise/select_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert(path + " " + (rec->sigs + rec->impls[i].sig_off));
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);  // one word, three inputs, one output
    }
  }
  EXPECT_EQ(got, want);
}

// The tags of a signature's four operands.
std::vector<std::string> operand_tags(std::string const& sig) {
  std::vector<std::string> tags;
  std::string rest = sig.substr(sig.find('@') + 1);
  size_t i = 0;
  while (i < rest.size()) {
    size_t dot = rest.find('.', i);
    std::string code = rest.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    unsigned n = 1;
    if (size_t star = code.find('*'); star != std::string::npos) {
      n = unsigned(std::stoul(code.substr(star + 1)));
      code = code.substr(0, star);
    }
    for (unsigned k = 0; k < n; ++k) tags.push_back(code);
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return tags;
}

TEST(SelectGraphs, EverySignatureRuns) {
  OpRunner runner;
  for (auto const& s : signatures()) {
    SCOPED_TRACE(s.sig);
    auto tags = operand_tags(s.sig);
    // The code below reads tags 0 to 3 by position, so a wrong count has to end the test here.
    ASSERT_EQ(tags.size(), 4u);
    for (auto& t : tags)
      if (t == "t") t = "fB";
    if (tags[0] == "ff") tags[1] = "fB";
    const bool pred = tags[1] == "qB";
    const D e = pred ? D{1, 1, 1, 1} : D{1, 3, 6, 33};
    // A scalar y beside a full x takes each signature through the broadcast case; the predicate
    // form gets one element throughout.
    const D ey = pred ? e : D{1, 1, 1, 1};  // y scalar
    const uint32_t n = e[0] * e[1] * e[2] * e[3];
    // Offset 0 makes code 0 the real 0, so one expectation fits both the reference signatures and
    // the vector ones.
    OpTensor c = tensor_of(tags[1], e, 21, 0, 1.0f);
    // Clears whole elements at every third place, so that y is sure to be selected whatever the
    // generated codes are.
    for (uint32_t i = 0; i < n; ++i)
      if (i % 3 == 0) std::memset(&c.elements[i * element_bytes(tags[1])], 0, element_bytes(tags[1]));
    // x, y and the output share offset 3 and scale 0.5, so selected elements must arrive byte for
    // byte and memcmp can judge them.
    OpTensor x = tensor_of(tags[2], e, 22, 3, 0.5f);
    OpTensor y = tensor_of(tags[3], ey, 23, 3, 0.5f);
    for (auto* t : {&c, &x, &y})
      if (t->tag[0] != 'f') t->constant = true;
    const OpTensor o = out_of(tags[0], e, 3, 0.5f);
    auto r = runner.run(s.sig, {c, x, y}, o);
    ASSERT_EQ(r.load, 0);
    if (pred) {
      // One stored byte is not the block this form selects over.
      EXPECT_EQ(low_byte(r.status), 2u);
      continue;
    }
    ASSERT_EQ(r.status, 0);
    const unsigned es = element_bytes(tags[0]);
    ASSERT_EQ(r.elements.size(), n * es);
    for (uint32_t i = 0; i < n; ++i) {
      bool truth = false;
      // An element counts as true when any of its bytes is not 0, which works for any element
      // width.
      for (unsigned k = 0; k < element_bytes(tags[1]); ++k) truth |= c.elements[i * element_bytes(tags[1]) + k] != 0;
      auto const& src = truth ? x.elements : y.elements;
      // y has one element, so its index stays 0 while x is read at the output's place.
      const uint32_t j = truth ? i : 0;
      ASSERT_EQ(0, std::memcmp(&r.elements[i * es], &src[j * es], es)) << i;
    }
  }
}

}  // namespace
}  // namespace select_test
}  // namespace ops_int_test
