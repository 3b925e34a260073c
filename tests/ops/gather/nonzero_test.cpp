// NonZero: every variant against a model of the matches (and against the
// reference) on sparse 8-bit, 16-bit and float16 inputs of many shapes and
// coordinate counts, the zero tests, both decoders, the column tails refilled
// over a wrapping DMA ring, outputs with less room than matches, and every
// registration run from its computed signature.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/gather/nonzero.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace nonzero_test {
namespace {

using Dims = std::vector<uint32_t>;
// U8 and U16 elements are zero when they equal the tensor's offset. F16 elements are zero by their
// bits without the sign, and their offset plays no part.
enum class Kind { U8, U16, F16 };
// Rows stores the n coordinates of one match side by side; Columns stores one coordinate of all
// the matches in a run of its own.
enum class Layout { Rows, Columns };

// Elements as raw stored values (bytes or halfwords), about one in five non-zero.
std::vector<uint16_t> sparse(Kind kind, uint64_t n, uint16_t zero, std::mt19937& rng) {
  std::vector<uint16_t> v(n, zero);
  for (auto& x : v) {
    // Four in five elements stay zero. For float16 about half of those become -0.0, whose bits are
    // not all clear but which must not be listed.
    if (rng() % 5 != 0) {
      if (kind == Kind::F16 && rng() % 2) x = 0x8000;  // -0.0
      continue;
    }
    do {
      x = kind == Kind::U8 ? uint16_t(rng() & 0xFF) : uint16_t(rng());
      // Clearing bit 0x4000 makes the value finite, for example 0x7E00 becomes 0x3E00, which is
      // 1.5. NaN has to stay out because the reference does not list it while the vector variants
      // do, and one model serves both.
      if (kind == Kind::F16 && (x & 0x7C00) == 0x7C00) x &= 0xBFFF;  // no NaN or infinity
    } while (kind == Kind::F16 ? (x & 0x7FFF) == 0 : x == zero);
  }
  return v;
}

// The linear indices of the matches.
std::vector<uint32_t> matches(Kind kind, std::vector<uint16_t> const& v, uint16_t zero) {
  // Scanning upwards gives the matches in storage order, the order the variants must produce. For
  // float16 the sign bit is masked off and the zero argument is ignored.
  std::vector<uint32_t> m;
  for (uint32_t i = 0; i < v.size(); ++i)
    if (kind == Kind::F16 ? (v[i] & 0x7FFF) != 0 : v[i] != zero) m.push_back(i);
  return m;
}

// Splits a linear index over the extents, with the last axis running fastest. For {2, 3, 5, 7},
// index 150 is 105 + 35 + 7 + 3 and gives (1, 1, 1, 3). The first coordinate is not reduced by its
// extent.
std::array<int32_t, 4> coords(Dims const& d, uint32_t i) {
  return {int32_t(i / (d[1] * d[2] * d[3])), int32_t(i / (d[2] * d[3]) % d[1]), int32_t(i / d[3] % d[2]),
          int32_t(i % d[3])};
}

// The whole output allocation the model expects: rows of n coordinates
// (room R) or n columns of S entries, -1 elsewhere.
std::vector<int32_t> model(Dims const& d, std::vector<uint32_t> const& m, unsigned n, uint32_t room, Layout lay) {
  std::vector<int32_t> out(uint64_t{room} * n, -1);
  // Matches beyond the room are dropped, so the same model describes an output that is too small.
  for (uint32_t r = 0; r < m.size() && r < room; ++r) {
    const auto c = coords(d, m[r]);
    for (unsigned k = 0; k < n; ++k) {
      // Fewer than four coordinates means the last ones: n = 3 leaves out the first axis and n = 1
      // keeps only the position on the last. n must be 1 to 4, since a larger one would index
      // outside the four coordinates.
      const int32_t v = c[k + 4 - n];
      if (lay == Layout::Rows)
        out[uint64_t{r} * n + k] = v;
      else
        out[uint64_t{k} * room + r] = v;
    }
  }
  return out;
}

// Writes the raw stored values straight into the tensor's storage, one or two bytes each by the
// element type, so the offset and the scale of 0.5 do not alter them.
template <class T>
T& input_of(Tensors& ts, Dims const& d, std::vector<uint16_t> const& v, int32_t offset) {
  auto& t = ts.make<T>(d, offset, 0.5f);
  auto* p = static_cast<uint8_t*>(t.raw_data());
  for (uint64_t i = 0; i < v.size(); ++i) {
    if constexpr (sizeof(typename T::element_type) == 1)
      p[i] = uint8_t(v[i]);
    else
      std::memcpy(p + 2 * i, &v[i], 2);
  }
  return t;
}

// The run member takes the base Tensor so that routines for different input types fit into one
// table; the entries cast back to the type they need.
struct Variant {
  std::string name;
  Kind kind;
  Layout layout;
  // Set for the variants built on the fast decoder, whose masks and shifts give true coordinates
  // only when the last three extents are powers of two.
  bool pow2_only;
  std::function<GraphStatus(Int32Tensor&, Tensor const&)> run;
};

std::vector<Variant> variants() {
  using G = nonzero_general_decoder;
  using F = nonzero_fast_decoder;
  // These casts are unchecked. They hold because make_input builds the tensor type that belongs to
  // the variant's kind, so the kind of an entry must agree with the cast it uses.
  auto u8 = [](Tensor const& t) -> QuantUint8Tensor const& { return static_cast<QuantUint8Tensor const&>(t); };
  auto u16 = [](Tensor const& t) -> QuantUint16Tensor const& { return static_cast<QuantUint16Tensor const&>(t); };
  auto f16 = [](Tensor const& t) -> PlainFloat16Tensor const& { return static_cast<PlainFloat16Tensor const&>(t); };
  // Tests that loop over this table pick up a new entry by themselves. The layout must be the one
  // the routine writes: here the 8-bit bitonic form gives rows, while the 16-bit and float16 forms
  // give columns. The last template argument is true for float16 input.
  return {
      {"ref u8", Kind::U8, Layout::Rows, false, [](Int32Tensor& o, Tensor const& i) { return nonZero_reference_impl<Tensor, Tensor>(o, i); }},
      {"ref u16", Kind::U16, Layout::Rows, false, [](Int32Tensor& o, Tensor const& i) { return nonZero_reference_impl<Tensor, Tensor>(o, i); }},
      {"ref f16", Kind::F16, Layout::Rows, false, [](Int32Tensor& o, Tensor const& i) { return nonZero_reference_impl<Tensor, Tensor>(o, i); }},
      {"scatter u8", Kind::U8, Layout::Rows, false, [u8](Int32Tensor& o, Tensor const& i) { return nonzero_sarn_impl<Int32Tensor, QuantUint8Tensor, G>(o, u8(i)); }},
      {"scatter u16", Kind::U16, Layout::Rows, false, [u16](Int32Tensor& o, Tensor const& i) { return nonzero_fp16_and_quint16_sarn_impl<Int32Tensor, QuantUint16Tensor, G, false>(o, u16(i)); }},
      {"scatter f16", Kind::F16, Layout::Rows, false, [f16](Int32Tensor& o, Tensor const& i) { return nonzero_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, G, true>(o, f16(i)); }},
      {"fast u8", Kind::U8, Layout::Rows, true, [u8](Int32Tensor& o, Tensor const& i) { return nonzero_sarn_impl<Int32Tensor, QuantUint8Tensor, F>(o, u8(i)); }},
      {"fast u16", Kind::U16, Layout::Rows, true, [u16](Int32Tensor& o, Tensor const& i) { return nonzero_fp16_and_quint16_sarn_impl<Int32Tensor, QuantUint16Tensor, F, false>(o, u16(i)); }},
      {"fast f16", Kind::F16, Layout::Rows, true, [f16](Int32Tensor& o, Tensor const& i) { return nonzero_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, F, true>(o, f16(i)); }},
      {"bitonic u8", Kind::U8, Layout::Rows, false, [u8](Int32Tensor& o, Tensor const& i) { return nonzero_bitonic_impl<Int32Tensor, QuantUint8Tensor>(o, u8(i)); }},
      {"columns u16", Kind::U16, Layout::Columns, false, [u16](Int32Tensor& o, Tensor const& i) { return nonzero_bitonic_fp16_and_quint16_sarn_impl<Int32Tensor, QuantUint16Tensor, G, false>(o, u16(i)); }},
      {"columns f16", Kind::F16, Layout::Columns, false, [f16](Int32Tensor& o, Tensor const& i) { return nonzero_bitonic_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, G, true>(o, f16(i)); }},
      {"columns fast u16", Kind::U16, Layout::Columns, true, [u16](Int32Tensor& o, Tensor const& i) { return nonzero_bitonic_fp16_and_quint16_sarn_impl<Int32Tensor, QuantUint16Tensor, F, false>(o, u16(i)); }},
      {"columns fast f16", Kind::F16, Layout::Columns, true, [f16](Int32Tensor& o, Tensor const& i) { return nonzero_bitonic_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, F, true>(o, f16(i)); }},
  };
}

// Zero also passes this test, but no shape it is used on has a zero extent.
bool pow2(uint32_t x) { return (x & (x - 1)) == 0; }

Tensor& make_input(Tensors& ts, Kind kind, Dims const& d, std::vector<uint16_t> const& v, int32_t off) {
  if (kind == Kind::U8) return input_of<QuantUint8Tensor>(ts, d, v, off);
  if (kind == Kind::U16) return input_of<QuantUint16Tensor>(ts, d, v, off);
  // Float16 input always gets offset 0, whatever the caller passes.
  return input_of<PlainFloat16Tensor>(ts, d, v, 0);
}

TEST(NonZeroVariants, EveryVariantListsTheMatchesInStorageOrder) {
  const Dims shapes[] = {{2, 3, 5, 7}, {1, 2, 3, 300}, {1, 1, 1, 129}, {2, 4, 8, 16}, {1, 1, 4, 512},
                         {3, 1, 1, 65}, {1, 1, 1, 1},  {1, 2, 2, 2},   {2, 2, 16, 32}};
  std::mt19937 rng(121);
  for (auto const& v : variants())
    for (auto const& d : shapes) {
      // The first extent is left out of the test because the decoder only shifts for that
      // coordinate and does not mask it.
      if (v.pow2_only && !(pow2(d[1]) && pow2(d[2]) && pow2(d[3]))) continue;
      const uint64_t N = uint64_t{d[0]} * d[1] * d[2] * d[3];
      // With an offset of 3 or 1000 a stored 0 is a match, so a variant that compared with plain 0
      // would fail.
      const uint16_t zero = v.kind == Kind::F16 ? 0 : uint16_t(v.kind == Kind::U8 ? 3 : 1000);
      const auto elems = sparse(v.kind, N, zero, rng);
      const auto m = matches(v.kind, elems, zero);
      for (unsigned n = 1; n <= 4; ++n) {
        Tensors ts;
        Tensor& in = make_input(ts, v.kind, d, elems, zero);
        // One row per element is enough even if everything matches, so the status must be 0 and
        // the unused rows must hold -1.
        const uint32_t room = uint32_t(N);
        auto& out = ts.make<Int32Tensor>(v.layout == Layout::Rows ? Dims{1, 1, room, n} : Dims{1, 1, n, room});
        ASSERT_EQ(v.run(out, in), 0) << v.name;
        auto const* o = static_cast<int32_t const*>(out.raw_data());
        ASSERT_EQ(std::vector<int32_t>(o, o + uint64_t{room} * n), model(d, m, n, room, v.layout))
            << v.name << " " << d[0] << "x" << d[1] << "x" << d[2] << "x" << d[3] << " n " << n;
        // The byte right behind the last entry must still hold the guard value, which catches a
        // fill or a vector store that runs past the end.
        EXPECT_EQ(reinterpret_cast<uint8_t const*>(o)[4 * uint64_t{room} * n], kCanary) << v.name;
      }
    }
}

TEST(NonZeroVariants, AllZeroAndAllNonZeroInputs) {
  for (auto const& v : variants()) {
    // The general variants get a last extent of 40, which is no power of two; the fast ones get
    // 32. The product of the extents is 8 * D either way.
    const uint32_t D = v.pow2_only ? 32 : 40, N = 8 * D;
    const Dims d = {1, 2, 4, D};
    for (bool all : {false, true}) {
      const uint16_t zero = v.kind == Kind::F16 ? 0 : 7;
      // For float16, zero + 1 is the bit pattern 0x0001, the smallest subnormal, which must count
      // as non-zero. The quantized kinds store 8 against an offset of 7.
      std::vector<uint16_t> elems(N, all ? uint16_t(zero + 1) : zero);
      Tensors ts;
      Tensor& in = make_input(ts, v.kind, d, elems, zero);
      auto& out = ts.make<Int32Tensor>(v.layout == Layout::Rows ? Dims{1, 1, N, 3} : Dims{1, 1, 3, N});
      ASSERT_EQ(v.run(out, in), 0) << v.name;
      auto const* o = static_cast<int32_t const*>(out.raw_data());
      ASSERT_EQ(std::vector<int32_t>(o, o + 3 * N), model(d, matches(v.kind, elems, zero), 3, N, v.layout)) << v.name;
    }
  }
}

TEST(NonZeroVariants, MoreMatchesThanRoomKeepTheFirstAndFail) {
  std::mt19937 rng(7);
  const Dims d = {1, 3, 5, 70};
  for (auto const& v : variants()) {
    if (v.pow2_only) continue;
    const uint16_t zero = v.kind == Kind::F16 ? 0 : 2;
    const auto elems = sparse(v.kind, 1050, zero, rng);
    const auto m = matches(v.kind, elems, zero);
    // Guards the premise of the test: about a fifth of the 1050 elements match, and there must be
    // more matches than the 100 places.
    ASSERT_GT(m.size(), 100u);
    zp_test::LogCapture log(0);
    Tensors ts;
    Tensor& in = make_input(ts, v.kind, d, elems, zero);
    auto& out = ts.make<Int32Tensor>(v.layout == Layout::Rows ? Dims{1, 1, 100, 3} : Dims{1, 1, 3, 100});
    // The failure is reported only through the status and the log. The first 100 matches must
    // still be written in full, as the comparison below checks.
    EXPECT_EQ(v.run(out, in), -1) << v.name;
    EXPECT_TRUE(log.contains(":ERROR:nonzero: ")) << v.name;
    auto const* o = static_cast<int32_t const*>(out.raw_data());
    ASSERT_EQ(std::vector<int32_t>(o, o + 300), model(d, m, 3, 100, v.layout)) << v.name;
    // 100 matches of three 4-byte coordinates fill 1200 bytes, so this is the first byte behind
    // the output.
    EXPECT_EQ(reinterpret_cast<uint8_t const*>(o)[1200], kCanary) << v.name;
  }
}

TEST(NonZeroZeroTests, OffsetsFloatZerosAndNaN) {
  Tensors ts;
  // Offset 9: the stored 0 is a match, the stored 9 is not.
  auto& q = input_of<QuantUint8Tensor>(ts, {1, 1, 1, 4}, {9, 0, 9, 255}, 9);
  auto& o1 = ts.make<Int32Tensor>({1, 1, 4, 1});
  ASSERT_EQ((nonzero_sarn_impl<Int32Tensor, QuantUint8Tensor, nonzero_general_decoder>(o1, q)), 0);
  auto const* a = static_cast<int32_t const*>(o1.raw_data());
  EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{1, 3, -1, -1}));
  // +0, -0, NaN, the smallest subnormal, -inf.
  auto& f = input_of<PlainFloat16Tensor>(ts, {1, 1, 1, 5}, {0x0000, 0x8000, 0x7E00, 0x0001, 0xFC00}, 0);
  auto& o2 = ts.make<Int32Tensor>({1, 1, 5, 1});
  ASSERT_EQ((nonzero_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, nonzero_general_decoder, true>(o2, f)),
            0);
  auto const* b = static_cast<int32_t const*>(o2.raw_data());
  // The vector form looks at the bits without the sign, so the NaN at index 2 is listed and both
  // zeros are not.
  EXPECT_EQ(std::vector<int32_t>(b, b + 5), (std::vector<int32_t>{2, 3, 4, -1, -1}));
  // The reference reads reals: NaN is no match for it.
  zp_test::LogCapture log(1);
  ASSERT_EQ((nonZero_reference_impl<Tensor, Tensor>(o2, f)), 0);
  // The output tensor is reused and b still points into it, so the reference must also replace the
  // entries of the previous run, including the tail.
  EXPECT_EQ(std::vector<int32_t>(b, b + 5), (std::vector<int32_t>{3, 4, -1, -1, -1}));
  ASSERT_EQ(log.messages().size(), 1u);
  // The whole text is compared, so a change to the "nonzero:48:" prefix fails here as well as a
  // change to the wording.
  EXPECT_EQ(log.messages()[0].text, "nonzero:48:WARNING:Running reference implementation for nonZero op...\n");
}

TEST(NonZeroDecoders, GeneralOnAnyExtentsFastOnPowersOfTwo) {
  // The decoder takes W before H, while the shapes list H before W: {5, 3, 7} belongs to the shape
  // {2, 3, 5, 7}. The first extent is not passed, as no coordinate needs it.
  const nonzero_general_decoder g{5, 3, 7};  // W, H, D
  for (uint32_t i = 0; i < 2 * 3 * 5 * 7; ++i) {
    const auto c = coords({2, 3, 5, 7}, i);
    for (unsigned k = 0; k < 4; ++k) ASSERT_EQ(g.coord(i, k), uint32_t(c[k])) << i;
  }
  // The shape decoded here has a first extent of 3, which is allowed: only H, W and D have to be
  // powers of two.
  const nonzero_fast_decoder f{8, 4, 16};
  for (uint32_t i = 0; i < 3 * 4 * 8 * 16; ++i) {
    const auto c = coords({3, 4, 8, 16}, i);
    for (unsigned k = 0; k < 4; ++k) ASSERT_EQ(f.coord(i, k), uint32_t(c[k])) << i;
  }
  struct S {
    uint64_t x;
    unsigned s;
  } shifts[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}, {1ull << 31, 31}, {1ull << 32, 32}};
  // The shift is the base-2 logarithm rounded up, so 256 gives 8 and 257 gives 9; 0 and 1 both
  // give 0. The argument is 64 bits wide because a product of extents can pass 2^32.
  for (auto const& c : shifts) EXPECT_EQ(nonzero_fast_decoder::shift_of(c.x), c.s) << c.x;
  // Extents of 1 give 0, whatever the index.
  const nonzero_fast_decoder one{1, 1, 1};
  EXPECT_EQ(one.coord(0xFFFFFFFFu, 3), 0u);
  // With all extents 1 the shift is 0 and the first coordinate has no mask, so it returns the
  // index itself.
  EXPECT_EQ(one.coord(0xFFFFFFFFu, 0), 0xFFFFFFFFu);
}

// The fast decoder on extents that are not powers of two gives what its
// masks and shifts give (the op does not check the extents): d = i & (D - 1),
// w = (i >> s(D)) & (W - 1), h = (i >> s(W D)) & (H - 1), b = i >> s(H W D),
// s(x) the smallest s with 2^s >= x.
TEST(NonZeroDecoders, FastOnOtherExtentsIsItsMasksAndShifts) {
  // A separate computation of the shift, so that the expected values do not come from shift_of
  // itself.
  auto s = [](uint64_t x) {
    unsigned r = 0;
    while ((uint64_t{1} << r) < x) ++r;
    return r;
  };
  for (auto [W, H, D] : {std::array<uint32_t, 3>{3, 5, 6}, {7, 1, 12}, {1, 9, 1}, {6, 3, 5}}) {
    const nonzero_fast_decoder f{W, H, D};
    for (uint32_t i = 0; i < 3000; i += 7) {
      // For W = 3, H = 5, D = 6 and i = 21 this gives d = 21 & 5 = 5 and w = (21 >> 3) & 2 = 2,
      // whereas a division would give d = 3. The products are widened before they are multiplied.
      const uint32_t want[4] = {i >> s(uint64_t{H} * W * D), (i >> s(uint64_t{W} * D)) & (H - 1),
                                (i >> s(D)) & (W - 1), i & (D - 1)};
      for (unsigned k = 0; k < 4; ++k) ASSERT_EQ(f.coord(i, k), want[k]) << W << "x" << H << "x" << D << " i " << i;
    }
  }
}

TEST(NonZeroColumns, TailsRefilledOverAWrappingRingAlsoForNoInput) {
  // 2000 entries a column: 63 descriptors per column, the ring of 16 wraps.
  for (uint32_t N : {0u, 70u}) {
    Tensors ts;
    std::vector<uint16_t> elems(N, 0);
    // 0x3C00 is 1.0 at every third position, so 70 elements give 24 matches and each column has
    // 1976 entries of tail. With no input the whole output is tail.
    for (uint32_t i = 0; i < N; i += 3) elems[i] = 0x3C00;
    auto& in = input_of<PlainFloat16Tensor>(ts, {1, 1, 1, N}, elems, 0);
    auto& out = ts.make<Int32Tensor>({1, 1, 4, 2000});
    ASSERT_EQ((nonzero_bitonic_fp16_and_quint16_sarn_impl<Int32Tensor, PlainFloat16Tensor, nonzero_general_decoder,
                                                          true>(out, in)),
              0);
    auto const* o = static_cast<int32_t const*>(out.raw_data());
    // Without input there are no matches, so the model never uses the extents and returns -1
    // throughout.
    ASSERT_EQ(std::vector<int32_t>(o, o + 8000), model({1, 1, 1, N == 0 ? 1 : N}, matches(Kind::F16, elems, 0), 4, 2000, Layout::Columns));
  }
}

TEST(NonZeroColumnCounts, NoColumnsWriteNothingMoreRepeatB) {
  Tensors ts;
  auto& in = input_of<QuantUint8Tensor>(ts, {2, 1, 1, 3}, {0, 1, 0, 1, 0, 1}, 0);
  auto& out = ts.make<Int32Tensor>({1, 1, 6, 6});
  ASSERT_EQ((nonzero_sarn_impl<Int32Tensor, QuantUint8Tensor, nonzero_general_decoder>(out, in)), 0);
  auto const* o = static_cast<int32_t const*>(out.raw_data());
  // With six columns the first coordinate fills the extra leading places. The matches are the
  // linear indices 1, 3 and 5; index 5 lies in the second batch at position 2 and gives 1, 1, 1,
  // 0, 0, 2.
  const std::vector<int32_t> rows = {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2};
  EXPECT_EQ(std::vector<int32_t>(o, o + 18), rows);
  EXPECT_EQ(std::vector<int32_t>(o + 18, o + 36), std::vector<int32_t>(18, -1));
  // The bitonic form writes nothing for six columns, the reference refuses them.
  zp_test::LogCapture log(0);
  ASSERT_EQ((nonzero_bitonic_impl<Int32Tensor, QuantUint8Tensor>(out, in)), 0);
  // The rows left by the previous run must be gone too: the call succeeds and the whole output
  // holds -1, with no coordinates in it.
  EXPECT_EQ(std::vector<int32_t>(o, o + 36), std::vector<int32_t>(36, -1));
  EXPECT_EQ((nonZero_reference_impl<Tensor, Tensor>(out, in)), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
}

TEST(NonZeroSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/nonzero.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      // Name and signature are joined so that a registration under the wrong name fails too. Being
      // a set, it does not reveal an exact duplicate.
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
    }
  }
  // The comparison is exact in both directions, so adding, removing or renaming a registration
  // means changing this list, and the case table of the next test with it.
  EXPECT_EQ(got, (std::set<std::string>{
                     "q::NonZero.ref NonZero.ref@t*2", "q::NonZero NonZero@fi.fB", "q::NonZero NonZero@fi.fH",
                     "q::NonZero NonZero@fi.fe", "q::NonZero.fast NonZero.fast@fi.fB",
                     "q::NonZero.fast NonZero.fast@fi.fH", "q::NonZero.fast NonZero.fast@fi.fe",
                     "q::NonZero.non.tcm NonZero.non.tcm@fi.fB", "q::NonZero.non.tcm.fast NonZero.non.tcm.fast@fi.fB",
                     "q::NonZero.bitonic.tcm NonZero.bitonic.tcm@fi.fB",
                     "q::NonZero.bitonic.tcm NonZero.bitonic.tcm@Fi.fB", "q::NonZero.bitonic NonZero.bitonic@fi.fB",
                     "q::NonZero.bitonic NonZero.bitonic@Fi.fB", "q::NonZero.non.tcm NonZero.non.tcm@fi.fH",
                     "q::NonZero.non.tcm.fast NonZero.non.tcm.fast@fi.fH", "q::NonZero.non.tcm NonZero.non.tcm@fi.fe",
                     "q::NonZero.non.tcm.fast NonZero.non.tcm.fast@fi.fe", "q::NonZero NonZero@fs.fB"}));
}

TEST(NonZeroGraphs, EveryRegistrationRunsFromItsSignature) {
  struct Case {
    std::string sig;
    Layout layout;
  } cases[] = {{"NonZero.ref@t*2", Layout::Rows},           {"NonZero@fi.fB", Layout::Rows},
               {"NonZero@fi.fH", Layout::Rows},             {"NonZero@fi.fe", Layout::Rows},
               {"NonZero.fast@fi.fB", Layout::Rows},        {"NonZero.fast@fi.fH", Layout::Rows},
               {"NonZero.fast@fi.fe", Layout::Rows},        {"NonZero.non.tcm@fi.fB", Layout::Rows},
               {"NonZero.non.tcm.fast@fi.fB", Layout::Rows}, {"NonZero.bitonic.tcm@fi.fB", Layout::Rows},
               {"NonZero.bitonic.tcm@Fi.fB", Layout::Rows},  {"NonZero.bitonic@fi.fB", Layout::Rows},
               {"NonZero.bitonic@Fi.fB", Layout::Rows},      {"NonZero.non.tcm@fi.fH", Layout::Columns},
               {"NonZero.non.tcm.fast@fi.fH", Layout::Columns}, {"NonZero.non.tcm@fi.fe", Layout::Columns},
               {"NonZero.non.tcm.fast@fi.fe", Layout::Columns}, {"NonZero@fs.fB", Layout::Rows}};
  OpRunner runner;
  // H, W and D are powers of two, so the fast registrations can run on the same shape as the
  // others. The 128 elements also set the room of the output, so no match is dropped.
  const Dims d = {2, 2, 4, 8};
  std::mt19937 rng(3);
  for (auto const& c : cases) {
    const std::string in_tag = c.sig.substr(c.sig.size() - 2);
    // The input tag is the last two characters of the signature. For the reference that yields
    // "*2", which is no tag, so this case is recognised by "@t*2" first and run on 8-bit input.
    const Kind kind = c.sig.find("@t*2") != std::string::npos ? Kind::U8
                      : in_tag == "fB"                        ? Kind::U8
                      : in_tag == "fH"                        ? Kind::U16
                                                              : Kind::F16;
    const uint16_t zero = kind == Kind::F16 ? 0 : 5;
    const auto elems = sparse(kind, 128, zero, rng);
    OpTensor in;
    in.tag = c.sig.find("@t*2") != std::string::npos ? "fB" : in_tag;
    in.dims = d;
    in.offset = zero;
    // 8-bit values are narrowed one by one; the 16-bit kinds keep both bytes of each stored value.
    in.elements = kind == Kind::U8 ? std::vector<uint8_t>(elems.begin(), elems.end()) : bytes_of(elems);
    OpTensor out;
    const size_t at = c.sig.find('@') + 1;
    // The output tag is the two characters after the '@', such as "Fi" or "fs". The generic "t" of
    // the reference is run with an "fi" output.
    out.tag = c.sig.substr(at, 1) == "t" ? "fi" : c.sig.substr(at, 2);
    out.dims = c.layout == Layout::Rows ? Dims{1, 1, 128, 3} : Dims{1, 1, 3, 128};
    auto r = runner.run(c.sig, {in}, out);
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    // The elements are compared as the bytes of 32-bit integers for every output tag, including
    // the "fs" one.
    EXPECT_EQ(r.elements, bytes_of(model(d, matches(kind, elems, zero), 3, 128, c.layout))) << c.sig;
  }
}

}  // namespace
}  // namespace nonzero_test
}  // namespace ops_int_test
