// The weight layouts of the matrix unit and their sixteen concrete types:
// placement against a mixed-radix model of the memory order, checksums and
// comparison against independent models, clones, allocation and reading from
// the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace weight_layout_test {
namespace {

using tensor_test::bits;
using tensor_test::EnumeratedBlocks;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using trisk::layouts::weight_order;
using zp_test::GraphWriter;

// Checks where the weight layouts place each element and how the tensor types built on them
// behave, against models written here from their own rules. The layout tests turn element_addr on
// a null base into byte offsets and compare them with model_index, which the checksum model then
// reuses to load elements. The type tests build tensors either directly, from def_of and a raw
// data pointer, or through Stream, which writes a small graph and deserializes it. Stream's pool
// is static and keeps its bytes from one test to the next, so the tests that compare contents zero
// it first.
Shape<4> shape_of(std::vector<uint32_t> const& d, std::vector<uint8_t> const& pad = {0, 0, 0, 0}) {
  Shape<4> s{};
  for (unsigned i = 0; i < 4; ++i) {
    s.dims[i] = s.max_dims[i] = d[i];
    s.pad[i] = pad[i];
  }
  return s;
}

// The byte offset of an element (null storage: the address is the offset).
template <class L>
uint32_t offset_of(Shape<4> const& s, long h, long w, long c, long k) {
  long idx[4] = {h, w, c, k};
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(L::element_addr(s, nullptr, idx)));
}

// The memory order written out as mixed-radix digits, slowest first: the
// element index of (h, w, c, k) for pads 0.
uint32_t model_index(weight_order o, unsigned S, std::vector<uint32_t> const& d, uint32_t h, uint32_t w, uint32_t c,
                     uint32_t k) {
  // A group is g channels of one k and fills four bytes: 4 channels at one byte each, 2 at two
  // bytes.
  const uint32_t g = 4 / S;  // channels per group
  struct Digit {
    uint32_t value, radix;
  };
  std::vector<Digit> digits;
  if (o == weight_order::packed) {
    // For d = 1x1x8x32 and one byte, (0, 0, 5, 3) has c / g = 1, k % 32 = 3 and c % g = 1, so the
    // index is (1 * 32 + 3) * 4 + 1 = 141.
    digits = {{k / 32, d[3] / 32}, {h, d[0]}, {w, d[1]}, {c / g, d[2] / g}, {k % 32, 32}, {c % g, g}};
  } else if (o == weight_order::deep) {
    // Two k tiles sit side by side inside each c tile, so the k coordinate is split over three
    // digits: k / 64, (k / 32) % 2 and k % 32. For k = 70 these are 1, 0 and 6. d[3] has to be a
    // multiple of 64 here, or the first radix would be cut short.
    digits = {{k / 64, d[3] / 64}, {h, d[0]},      {w, d[1]},    {c / 32, d[2] / 32},
              {(k / 32) % 2, 2},   {(c % 32) / g, 32 / g}, {k % 32, 32}, {c % g, g}};
  } else {
    // For d = 1x1x64x64 and one byte, a tile pair is 32 * 32 = 1024 elements. (0, 0, 33, 2) gives
    // kt = 0 and ct = 1, then 2 * 4 + 1 inside the tile: 1033.
    Digit kt{k / 32, d[3] / 32}, ct{c / 32, d[2] / 32};
    // The swap moves value and radix together, so a digit keeps its own range when d[2] and d[3]
    // differ. For (0, 0, 3, 40) in 64x64 the slowest digit becomes ct = 0, which moves the element
    // from 2048 + 35 to 1024 + 35.
    if (o == weight_order::shuffled) std::swap(kt, ct);
    digits = {kt, ct, {h, d[0]}, {w, d[1]}, {(c % 32) / g, 32 / g}, {k % 32, 32}, {c % g, g}};
  }
  uint32_t x = 0;
  // Horner's scheme: each step scales everything slower by the radix of the new digit. The first
  // radix has no effect on the result, since x is still 0 when it is multiplied in.
  for (auto const& dg : digits) x = x * dg.radix + dg.value;
  return x;
}

// Walks all coordinates of an unpadded shape and demands the model's index for each. The dims must
// be whole multiples of the layout's tiles, otherwise the storage would hold more than the plain
// product of the dims. A failing ASSERT leaves only this helper; the calling test goes on with its
// next shape.
template <class L>
void expect_bijection(weight_order o, std::vector<uint32_t> const& d) {
  constexpr unsigned S = L::element_bytes;
  SCOPED_TRACE(::testing::Message() << "S=" << S << " order=" << int(o) << " d=" << d[0] << "x" << d[1] << "x"
                                    << d[2] << "x" << d[3]);
  Shape<4> s = shape_of(d);
  const uint32_t n = L::storage_elements(s);
  ASSERT_EQ(n, d[0] * d[1] * d[2] * d[3]);
  ASSERT_EQ(L::storage_bytes(s), n * S);
  // The loops make n visits. If each lands below n on a place not hit before, all n places are
  // used, so no final scan for gaps is needed.
  std::vector<bool> hit(n, false);
  for (uint32_t h = 0; h < d[0]; ++h)
    for (uint32_t w = 0; w < d[1]; ++w)
      for (uint32_t c = 0; c < d[2]; ++c)
        for (uint32_t k = 0; k < d[3]; ++k) {
          uint32_t off = offset_of<L>(s, h, w, c, k);
          // The offset has to be a whole number of elements before it is divided, or the division
          // would hide a misplaced byte.
          ASSERT_EQ(off % S, 0u);
          uint32_t e = off / S;
          ASSERT_EQ(e, model_index(o, S, d, h, w, c, k)) << h << "," << w << "," << c << "," << k;
          // The range check must come before hit[e], because operator[] of the vector does not
          // check its index.
          ASSERT_LT(e, n);
          ASSERT_FALSE(hit[e]) << "two elements at " << e;
          hit[e] = true;
        }
  // With pads 0 the origin is the start of the block.
  long first[4] = {0, 0, 0, 0};
  EXPECT_EQ(L::element_addr(s, nullptr, first), nullptr);
}

// The expected offsets are plain numbers rather than model_index results, so an error shared by
// the model and the layouts would still show here.
TEST(WeightLayouts, WorkedPlacements) {
  Shape<4> s = shape_of({1, 1, 64, 64});
  EXPECT_EQ((offset_of<Ldefs::Weights_8>(s, 0, 0, 33, 2)), 1033u);
  EXPECT_EQ((offset_of<Ldefs::Weights_8>(s, 0, 0, 3, 40)), 2083u);
  EXPECT_EQ((offset_of<Ldefs::shuffledWeights_8>(s, 0, 0, 3, 40)), 1059u);
  EXPECT_EQ((offset_of<Ldefs::shuffledWeights_8>(s, 0, 0, 33, 2)), 2057u);
  EXPECT_EQ((offset_of<Ldefs::packedWeights_8>(shape_of({1, 1, 8, 32}), 0, 0, 5, 3)), 141u);
  // The deep layout: channel 40 is in the second tile of the pair, input 33
  // in the second input tile of the tap; tap (0, 1) follows both input tiles.
  EXPECT_EQ((offset_of<Ldefs::deepWeights_8>(s, 0, 0, 33, 40)), 2048u + 1024 + 32 + 1);
  // One tap holds two input tiles of 2048 bytes, so 4096. Output 70 is in the second group of 64,
  // which starts after two taps at 8192; tap 1 adds 4096, together 6 * 2048. Inside the tile, 70 %
  // 32 = 6 gives 6 * 4 = 24 and channel 3 adds 3.
  EXPECT_EQ((offset_of<Ldefs::deepWeights_8>(shape_of({1, 2, 64, 128}), 0, 1, 3, 70)), 6u * 2048 + 24 + 3);
  // Channel 3 is in pair 1 and a line of pairs is 64 elements; k = 1 adds 2 and the odd channel 1.
  // That is 67 elements of two bytes, 134.
  EXPECT_EQ((offset_of<Ldefs::Weights_F16>(shape_of({1, 1, 32, 32}), 0, 0, 3, 1)), 134u);
  // The packed 16-bit layout: line (c div 2), element (k mod 32)*2 + c mod 2.
  EXPECT_EQ((offset_of<Ldefs::packedWeights_F16>(shape_of({1, 1, 4, 32}), 0, 0, 3, 5)), 2u * (64 + 10 + 1));
}

// The shapes differ in what must be whole. Tiled and shuffled need c and k in multiples of 32,
// deep needs k in multiples of 64, and packed needs c only in multiples of its group, 4 or 2,
// hence the 12 and the 6. Shapes with unequal c and k, in both directions, expose radices that
// were exchanged.
TEST(WeightLayouts, EveryElementHasOnePlaceAndTheBlockHasNoGaps) {
  for (auto const& d : std::vector<std::vector<uint32_t>>{{1, 1, 32, 32}, {2, 3, 64, 96}, {3, 2, 96, 64}}) {
    expect_bijection<Ldefs::Weights_8>(weight_order::tiled, d);
    expect_bijection<Ldefs::shuffledWeights_8>(weight_order::shuffled, d);
    expect_bijection<Ldefs::Weights_F16>(weight_order::tiled, d);
  }
  for (auto const& d : std::vector<std::vector<uint32_t>>{{1, 1, 4, 32}, {2, 3, 12, 64}, {3, 1, 40, 96}}) {
    expect_bijection<Ldefs::packedWeights_8>(weight_order::packed, d);
  }
  for (auto const& d : std::vector<std::vector<uint32_t>>{{1, 1, 32, 64}, {2, 3, 64, 128}, {3, 1, 96, 64}}) {
    expect_bijection<Ldefs::deepWeights_8>(weight_order::deep, d);
  }
  for (auto const& d : std::vector<std::vector<uint32_t>>{{1, 1, 2, 32}, {2, 3, 6, 64}, {1, 2, 34, 96}}) {
    expect_bijection<Ldefs::packedWeights_F16>(weight_order::packed, d);
  }
}

// A pad has to be added before the coordinate is split into digits, because the sum can cross a
// tile. In the shuffled case channel 30 + 2 = 32 opens the second channel tile and k = 0 + 33
// falls in the second k tile. Only addresses are computed, nothing is read through them.
TEST(WeightLayouts, PadsAreAddedToTheCoordinates) {
  Shape<4> plain = shape_of({2, 3, 64, 64});
  Shape<4> padded = shape_of({2, 3, 64, 64}, {1, 1, 2, 33});
  EXPECT_EQ((offset_of<Ldefs::Weights_8>(padded, 0, 1, 3, 4)), (offset_of<Ldefs::Weights_8>(plain, 1, 2, 5, 37)));
  EXPECT_EQ((offset_of<Ldefs::shuffledWeights_8>(padded, 1, 0, 30, 0)),
            (offset_of<Ldefs::shuffledWeights_8>(plain, 2, 1, 32, 33)));
  EXPECT_EQ((offset_of<Ldefs::packedWeights_F16>(padded, 0, 0, 0, 0)),
            (offset_of<Ldefs::packedWeights_F16>(plain, 1, 1, 2, 33)));
}

// An independent byte checksum: two LFSR steps per byte (taps 0, 1, 3, 4
// into bit 63), then the byte into the low bits.
uint64_t model_checksum_bytes(uint64_t s, std::vector<uint8_t> const& bytes) {
  for (uint8_t b : bytes) {
    for (int i = 0; i < 2; ++i) {
      // The loop below reduces the tapped bits to their parity. From s = 1 the parity is 1 and s
      // becomes 1 << 63; from s = 3 two taps cancel and s becomes 1.
      uint64_t t = s & 0x1B;
      uint64_t p = 0;
      while (t != 0) {
        p ^= t & 1;
        t >>= 1;
      }
      s = (s >> 1) | (p << 63);
    }
    s ^= b;
  }
  return s;
}

// Visits the elements in coordinate order with k fastest, not in memory order, so the layout
// enters only through load. Each element is XORed with the first one before it is fed in, and the
// first one is XORed into the final state. No dim may be 0, since the first element is read
// unconditionally.
template <class T>
uint64_t model_checksum(T const& t, uint8_t const* data, weight_order o) {
  constexpr unsigned S = T::element_size;
  std::vector<uint32_t> d = {t.dim(0), t.dim(1), t.dim(2), t.dim(3)};
  auto load = [&](uint32_t h, uint32_t w, uint32_t c, uint32_t k) {
    uint32_t e = model_index(o, S, d, h, w, c, k);
    // Two-byte elements are put together low byte first, whatever the byte order of the host.
    return S == 1 ? uint32_t{data[e]} : uint32_t(data[2 * e] | data[2 * e + 1] << 8);
  };
  const uint32_t e0 = load(0, 0, 0, 0);
  uint64_t s = 0;
  for (uint32_t h = 0; h < d[0]; ++h)
    for (uint32_t w = 0; w < d[1]; ++w)
      for (uint32_t c = 0; c < d[2]; ++c)
        for (uint32_t k = 0; k < d[3]; ++k) {
          uint32_t x = load(h, w, c, k) ^ e0;
          // The low byte goes in first, then the high byte for two-byte types. The state depends
          // on the order, so the two pushes cannot be exchanged.
          std::vector<uint8_t> b = {static_cast<uint8_t>(x)};
          if (S == 2) b.push_back(static_cast<uint8_t>(x >> 8));
          s = model_checksum_bytes(s, b);
        }
  return s ^ e0;
}

// Needs at least four sizes. The offset and step defaults describe an identity scaling, and fields
// not set here stay zero from the value initialisation.
OutputDef def_of(std::vector<uint32_t> const& sizes, DType dt, int32_t offset = 0, float step = 1.0f) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (size_t i = 0; i < 4; ++i) d.max_sizes[i] = sizes[i];
  d.zero_offset = offset;
  d.stepsize = step;
  return d;
}

// Checks three cases on one type: random contents against the model, constant contents, and an
// empty shape. The dims must fit the layout o, as in expect_bijection.
template <class T>
void expect_checksums(Graph& g, weight_order o, std::vector<uint32_t> const& d, uint32_t seed) {
  SCOPED_TRACE(T::code_to_type_name());
  T t(nullptr, def_of(d, T::dtype), g);
  std::vector<uint8_t> data(t.total_storage_bytes());
  // A fixed seed keeps the contents, and thus a failure, repeatable.
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The tensor only points at the vector's bytes. The fill further down therefore changes what it
  // sees, and the vector must not be resized while t or e is in use.
  t.set_raw_data_despite_danger(data.data());
  EXPECT_EQ(t.get_checksum(), model_checksum(t, data.data(), o));
  // Rules out that the two sides agree merely because both return 0.
  EXPECT_NE(t.get_checksum(), 0u);
  // All elements equal: the state stays 0 and the result is that element.
  std::fill(data.begin(), data.end(), uint8_t{0x5A});
  // Every element XOR the first is 0, and zero bytes leave a zero state at zero. Only the closing
  // XOR with the first element remains, 0x5A or 0x5A5A.
  EXPECT_EQ(t.get_checksum(), T::element_size == 1 ? 0x5Au : 0x5A5Au);
  // A zero dimension: 0 whatever the data.
  std::vector<uint32_t> z = d;
  z[1] = 0;
  T e(nullptr, def_of(z, T::dtype), g);
  e.set_raw_data_despite_danger(data.data());
  // The buffer still holds 0x5A, so a checksum that read the first element of an empty tensor
  // would not come out as 0.
  EXPECT_EQ(e.get_checksum(), 0u);
}

// Each shape is a whole number of tiles for its layout, and the differing seeds give each type its
// own contents.
TEST(WeightTypes, ChecksumsAgreeWithAnIndependentModel) {
  Graph g;
  expect_checksums<SWeightsTensor>(g, weight_order::tiled, {2, 1, 64, 32}, 1);
  expect_checksums<ShflSWeightsTensor_TCM>(g, weight_order::shuffled, {1, 2, 64, 64}, 2);
  expect_checksums<PkSWeightsTensor>(g, weight_order::packed, {2, 2, 12, 64}, 3);
  expect_checksums<WeightsF16Tensor_TCM>(g, weight_order::tiled, {1, 2, 64, 32}, 4);
  expect_checksums<WeightsB16Tensor>(g, weight_order::tiled, {1, 1, 32, 64}, 5);
  expect_checksums<PkWeightsF16Tensor>(g, weight_order::packed, {3, 1, 6, 32}, 6);
  expect_checksums<PkWeightsB16Tensor_TCM>(g, weight_order::packed, {1, 1, 10, 64}, 7);
  expect_checksums<DpSWeightsTensor>(g, weight_order::deep, {2, 1, 64, 128}, 8);
  expect_checksums<DpSWeightsTensor_TCM>(g, weight_order::deep, {1, 3, 32, 64}, 9);
  g.crate.clear(&g);
}

// Tensors read from a stream: any dims, max dims and interface, one pool.
struct Stream {
  // One 64 KiB block for all Stream objects. Offsets passed to read are positions in it, so tests
  // can change a tensor's contents by writing to the pool after reading the tensor.
  alignas(256) static inline uint8_t pool[1 << 16];
  // g has to be declared before alloc, which is built with its address.
  Graph g;
  TestAllocator alloc{&g};
  Stream() { alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0}); }

  template <class T>
  trisk::uptr_DWD<Tensor> read(std::vector<zp_test::ShapeDim> const& dims, uint32_t offset, int32_t zero = 0,
                               float scale = 1.0f) {
    GraphWriter w;
    // Only quantized types have an interface in the stream. For the others zero and scale are
    // ignored, and writing them would shift all that follows.
    if constexpr (T::is_quantized) zp_test::write_interface(w, zero, scale);
    zp_test::write_shape(w, dims);
    zp_test::block_ref_linked(w, {1, offset});
    Reader r(w.bytes(), &g, &alloc, true);
    trisk::uptr_DWD<Tensor> t = T::deserialize(r.d);
    // The type has to consume exactly what was written, interface, shape and block reference, or
    // the next item in a real stream would be read from the wrong place.
    EXPECT_EQ(r.d.bytes_left(), 0u);
    return t;
  }
  // The body runs before the members are destroyed, so the crate is cleared while the graph still
  // exists. Handles from read should be declared after the Stream, so that they go first.
  ~Stream() { g.crate.clear(&g); }
};

// The comparison, written from its rules.
int model_compare(Tensor const& l, Tensor const& r, bool quantized) {
  if (quantized) {
    DTypeScaleOff a = l.get_dtype_intfc(), b = r.get_dtype_intfc();
    if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
    // Written as a negated equality so that a NaN counts as different. With a NaN on either side b
    // > a is false and the answer is 1, so swapping the operands does not flip the sign.
    if (!(a.scale == b.scale)) return (b.scale > a.scale) ? -1 : 1;
  }
  for (unsigned i = 0; i < 4; ++i) {
    if (l.dim(i) != r.dim(i)) return l.dim(i) < r.dim(i) ? -1 : 1;
  }
  return 2;  // the rest needs the max dims and the bytes
}

TEST(WeightTypes, ComparisonInterfaceThenDimsThenMaxDimsThenBytes) {
  Stream st;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The pool may hold bytes from an earlier test, and the equal case needs both blocks alike.
  std::fill(std::begin(Stream::pool), std::end(Stream::pool), uint8_t{0});
  using D = std::vector<zp_test::ShapeDim>;
  // 1024 bytes for the 8-bit types and 2048 for the 16-bit ones, so blocks at 0 and 8192 do not
  // overlap.
  const D base = {{1}, {1}, {32}, {32}};
  // The prefixes l and r mark the left and right operand: z is the zero offset, s the scale, d the
  // dims. Several rows let a later criterion point the other way. In "larger offset" the left
  // scale is smaller, yet 5 > 2 gives 1; in "max dims, later" the last max dim is larger on the
  // left, yet 1 < 2 in the first gives -1.
  struct Case {
    const char* what;
    int32_t lz, rz;
    float ls, rs;
    D ld, rd;
    int expect;
  } const cases[] = {
      {"smaller offset", -3, 2, 1.0f, 1.0f, base, base, -1},
      {"larger offset", 5, 2, 0.5f, 1.0f, base, base, 1},
      {"right scale greater", 0, 0, 0.5f, 1.0f, base, base, -1},
      {"left scale greater", 0, 0, 2.0f, 1.0f, base, base, 1},
      {"NaN on the left", 0, 0, nan, 1.0f, base, base, 1},
      {"NaN on the right", 0, 0, 1.0f, nan, base, base, 1},
      {"NaN both", 0, 0, nan, nan, base, base, 1},
      {"first dim decides", 0, 0, 1.0f, 1.0f, {{1}, {2}, {32}, {32}}, {{2}, {1}, {32}, {32}}, -1},
      {"later dim", 0, 0, 1.0f, 1.0f, {{1}, {1}, {32}, {64}}, {{1}, {1}, {32}, {32}}, 1},
      {"max dims", 0, 0, 1.0f, 1.0f, {{1, 2}, {1}, {32}, {32}}, {{1}, {1, 3}, {32}, {32}}, 1},
      {"max dims, later", 0, 0, 1.0f, 1.0f, {{1}, {1}, {32}, {32, 64}}, {{1, 2}, {1}, {32}, {32}}, -1},
      {"equal", 0, 0, 1.0f, 1.0f, base, base, 0},
  };
  for (auto const& c : cases) {
    auto l = st.read<SWeightsTensor_TCM>(c.ld, 0, c.lz, c.ls);
    auto r = st.read<SWeightsTensor_TCM>(c.rd, 8192, c.rz, c.rs);
    EXPECT_EQ(l->compare_sametype(r.get()), c.expect) << c.what;
    int m = model_compare(*l, *r, true);
    // 2 means the model has no verdict, as for the max dims and the equal rows; those rest on the
    // table alone.
    if (m != 2) {
      EXPECT_EQ(m, c.expect) << c.what;
    }
  }
  // Equal interfaces and shapes: the storage bytes decide, by sign.
  auto a = st.read<PkSWeightsTensor>(base, 0, 1, 0.25f);
  auto b = st.read<PkSWeightsTensor>(base, 8192, 1, 0.25f);
  Stream::pool[8192 + 700] = 9;
  EXPECT_LT(a->compare_sametype(b.get()), 0);
  EXPECT_GT(b->compare_sametype(a.get()), 0);
  // The same byte on both sides removes the only difference, which shows that byte 700 alone had
  // decided.
  Stream::pool[700] = 9;
  EXPECT_EQ(a->compare_sametype(b.get()), 0);
  // 16-bit types have no interface to compare: dims, then bytes.
  auto e = st.read<WeightsF16Tensor>(base, 0);
  auto f = st.read<WeightsF16Tensor>(base, 8192);
  EXPECT_EQ(e->compare_sametype(f.get()), 0);
  // 2047 is the last byte of the 32 * 32 * 2 byte block, so the comparison must cover the storage
  // to its end.
  Stream::pool[8192 + 2047] = 1;
  EXPECT_LT(e->compare_sametype(f.get()), 0);
  auto h = st.read<WeightsF16Tensor>({{1}, {2}, {32}, {32}}, 0);
  // The dims are settled before the bytes: f has the larger last byte, but the 2 against 1 in the
  // second dim makes h the greater one.
  EXPECT_GT(h->compare_sametype(f.get()), 0);
  EXPECT_EQ(zp_test::runtime_error_text([&] { (void)e->compare_sametype(nullptr); }),
            "compare_sametype called with null rhs");
}

TEST(WeightTypes, ClonesShareTheStorageAndDescribeOneChunkedBlock) {
  Graph g;
  TestAllocator alloc(&g);
  alignas(128) static uint8_t data[4096];
  SWeightsTensor_TCM src(nullptr, def_of({1, 1, 64, 64}, DType::QInt8, 4, 0.5f), g);
  src.set_raw_data_despite_danger(data);

  // An owner, no record: the clone's storage word.
  std::unique_ptr<Tensor> out;
  void* word = src.clone_util(&alloc, &out, nullptr, nullptr);
  auto* c = dynamic_cast<SWeightsTensor_TCM*>(out.get());
  ASSERT_NE(c, nullptr);
  // The return value is the address of the clone's own storage word, not of the data. The word
  // already holds the source's data pointer.
  EXPECT_EQ(word, static_cast<void*>(c->data_ptr()));
  EXPECT_EQ(c->raw_data(), static_cast<void*>(data));
  EXPECT_EQ(c->shape_ptr(), src.shape_ptr());
  EXPECT_EQ(c->interface_ptr(), src.interface_ptr());

  // Cloning into an owner that holds a clone releases the old one (on the heap).
  OutputDef def = def_of({1, 1, 64, 64}, DType::QInt8, -7, 0.125f);
  Tensor::tensor_blockinfo bi{};
  // With a def passed, the clone takes its offset and step from it instead of sharing the source's
  // interface.
  word = src.clone_util(&alloc, &out, &bi, &def);
  c = dynamic_cast<SWeightsTensor_TCM*>(out.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(word, static_cast<void*>(c->data_ptr()));
  EXPECT_EQ(c->interface_offset(), -7);
  EXPECT_EQ(c->interface_scale(), 0.125f);
  // The record mixes two owners: the block table is the source's storage word, while the shape and
  // interface references lead to the clone's.
  EXPECT_EQ(bi.blocktab, reinterpret_cast<void**>(src.data_ptr()));
  EXPECT_EQ(*bi.shape_ref, static_cast<void const*>(c->shape_ptr()));
  EXPECT_EQ(*bi.interface_ref, c->interface_ptr());
  EXPECT_EQ(bi.nblocks, 1u);
  EXPECT_EQ(bi.block_bytes, 4096u);
  EXPECT_EQ(bi.dtype, DType::QInt8);
  EXPECT_EQ(bi.memclass, MemoryClass::TCM);
  EXPECT_EQ(bi.is_indirect, 0);
  EXPECT_EQ(bi.is_chunked, 1);
  EXPECT_EQ(bi.is_variable_block, 0);

  // No owner: nothing made, 0, the record names the source's own words.
  Tensor::tensor_blockinfo own{};
  // The null return does not mean that nothing happened: the record is still filled in.
  EXPECT_EQ(src.clone_util(&alloc, nullptr, &own, nullptr), nullptr);
  EXPECT_EQ(*own.interface_ref, src.interface_ptr());
  EXPECT_EQ(*own.shape_ref, static_cast<void const*>(src.shape_ptr()));
  EXPECT_EQ(src.clone_util(&alloc, nullptr, nullptr, nullptr), nullptr);

  // 16-bit: always the plain record, the type's own element row.
  PkWeightsB16Tensor f(nullptr, def_of({1, 1, 2, 32}, DType::BFloat16), g);
  std::unique_ptr<Tensor> fo;
  Tensor::tensor_blockinfo fb{};
  // def asks for QInt8 with offset -7, but a 16-bit clone keeps its own type and ignores the
  // quantization.
  ASSERT_NE(f.clone_util(&alloc, &fo, &fb, &def), nullptr);
  EXPECT_EQ(fo->interface().methods, &trisk::ifc_method_table[static_cast<unsigned>(DType::BFloat16)]);
  // 1 * 1 * 2 * 32 elements of two bytes.
  EXPECT_EQ(fb.block_bytes, 128u);
  EXPECT_EQ(fb.dtype, DType::BFloat16);
  EXPECT_EQ(fb.memclass, MemoryClass::DDR);
  EXPECT_EQ(fb.is_chunked, 1);
  // The clones are released before the crate is cleared.
  out.reset();
  fo.reset();
  g.crate.clear(&g);
}

// Runs a quantized DDR type and a 16-bit TCM type side by side, so that element size, memory class
// and dtype must each come from the type and not from a shared default.
TEST(WeightTypes, AllocationEnumerationHashesAndFixedShapes) {
  Graph g;
  TestAllocator alloc(&g);
  ShflSWeightsTensor q(nullptr, def_of({3, 3, 32, 64}, DType::QInt8, 2, 0.5f), g);
  WeightsF16Tensor_TCM h(nullptr, def_of({1, 1, 32, 32}, DType::Float16), g);
  // The second argument reaches the allocator unchanged as the request's flags.
  q.allocate_func(alloc, 5);
  h.allocate_func(alloc, 0);
  ASSERT_EQ(alloc.requests.size(), 2u);
  EXPECT_EQ(alloc.requests[0].table, reinterpret_cast<void**>(q.data_ptr()));
  EXPECT_EQ(alloc.requests[0].n, 1u);
  EXPECT_EQ(alloc.requests[0].size, 3u * 3 * 32 * 64);
  // The alignment asked for is the element size, 1 here and 2 for the 16-bit type, not that of a
  // tile.
  EXPECT_EQ(alloc.requests[0].align, 1u);
  EXPECT_EQ(alloc.requests[0].mc, MemoryClass::DDR);
  EXPECT_EQ(alloc.requests[0].flags, 5u);
  EXPECT_EQ(alloc.requests[0].dt, DType::QInt8);
  EXPECT_EQ(alloc.requests[1].size, 2048u);
  EXPECT_EQ(alloc.requests[1].align, 2u);
  EXPECT_EQ(alloc.requests[1].mc, MemoryClass::TCM);
  EXPECT_EQ(alloc.requests[1].dt, DType::Float16);

  EnumeratedBlocks e;
  // The enumeration has to report the same table, count, size and memory class as the allocation
  // request.
  h.enum_memory_blocks(e);
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].t, &h);
  EXPECT_EQ(e.calls[0].table, reinterpret_cast<void**>(h.data_ptr()));
  EXPECT_EQ(e.calls[0].n, 1u);
  EXPECT_EQ(e.calls[0].size, 2048u);
  EXPECT_EQ(e.calls[0].mc, MemoryClass::TCM);

  // Content hashes: the seed (per element type, XOR the interface's hash and
  // the DType code) times 0x223131; shape and data do not count.
  uint32_t ifc = (2u * 0x10661u) ^ (bits(0.5f) << 1);
  // The bits of 0.5f are 0x3F000000, shifted 0x7E000000; XOR 2 * 0x10661 = 0x20CC2 gives ifc =
  // 0x7E020CC2. The product wraps at 32 bits before it is widened, so a 64-bit multiplication
  // would give another hash.
  EXPECT_EQ(q.find_content_hash(), static_cast<unsigned long>((0x732507u ^ ifc ^ 7u) * 0x223131u));
  // Types without quantization have no interface term, only their seed and the DType code.
  EXPECT_EQ(h.find_content_hash(), static_cast<unsigned long>((0x839808u ^ 8u) * 0x223131u));
  WeightsB16Tensor b(nullptr, def_of({1, 1, 32, 32}, DType::BFloat16), g);
  EXPECT_EQ(b.find_content_hash(), static_cast<unsigned long>((0xA47E0Au ^ 10u) * 0x223131u));

  // The shape never changes; tiles are not supported.
  unsigned dims[4] = {9, 9, 9, 9};
  EXPECT_FALSE(q.set_dims(dims));
  EXPECT_FALSE(q.set_dims(h));
  // The refusal must also leave the shape as it was, not only return false.
  EXPECT_EQ(q.dim(0), 3u);
  EXPECT_EQ(q.total_storage_elements(), 3u * 3 * 32 * 64);
  EXPECT_EQ(h.total_storage_bytes(), 2048u);
  EXPECT_EQ(q.tile_support_bits(), 0u);
  uint8_t buf[128];
  EXPECT_THROW(q.read_tile(0, buf, 0, 0, 0, 0), std::runtime_error);
  EXPECT_THROW(h.write_tile(0, buf, 0, 0, 0, 0), std::runtime_error);
  g.crate.clear(&g);
}

TEST(WeightTypes, DeepWeightsCloneHashAndCompareLikeTheOtherLayouts) {
  Stream st;
  std::fill(std::begin(Stream::pool), std::end(Stream::pool), uint8_t{0});
  using D = std::vector<zp_test::ShapeDim>;
  // 2 * 32 * 64 = 4096 bytes, the smallest k extent the deep layout can fill.
  const D base = {{1}, {2}, {32}, {64}};
  auto a = st.read<DpSWeightsTensor>(base, 0, 3, 0.5f);
  auto b = st.read<DpSWeightsTensor>(base, 8192, 3, 0.5f);
  EXPECT_EQ(a->total_storage_bytes(), 4096u);
  EXPECT_EQ(a->compare_sametype(b.get()), 0);
  EXPECT_EQ(a->find_content_hash(), b->find_content_hash());
  // The last byte of the storage decides the comparison; the hash is the
  // element type's seed and the interface's, as for the other layouts.
  Stream::pool[8192 + 4095] = 1;
  EXPECT_LT(a->compare_sametype(b.get()), 0);
  EXPECT_EQ(a->find_content_hash(), b->find_content_hash());
  // The layout does not enter the hash, so equal hashes do not prove equal types. The quantization
  // does, as the next check with offset 4 shows.
  EXPECT_EQ(a->find_content_hash(), st.read<SWeightsTensor>(base, 0, 3, 0.5f)->find_content_hash());
  EXPECT_NE(a->find_content_hash(), st.read<DpSWeightsTensor>(base, 0, 4, 0.5f)->find_content_hash());
  auto c = st.read<DpSWeightsTensor>(base, 0, 4, 0.5f);
  // c and a lie on the same bytes with the same shape, so only the offsets, 4 against 3, can
  // decide.
  EXPECT_GT(c->compare_sametype(a.get()), 0);
  auto m = st.read<DpSWeightsTensor>({{1}, {2}, {32}, {64, 128}}, 0, 3, 0.5f);
  // The dims are equal at 64; the max dim of 128 against 64 makes m greater.
  EXPECT_GT(m->compare_sametype(a.get()), 0);
  EXPECT_EQ(zp_test::runtime_error_text([&] { (void)a->compare_sametype(nullptr); }),
            "compare_sametype called with null rhs");

  // A clone shares the block and answers the same elements.
  std::unique_ptr<Tensor> out;
  ASSERT_NE(a->clone_util(&st.alloc, &out, nullptr, nullptr), nullptr);
  auto* k = dynamic_cast<DpSWeightsTensor*>(out.get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->raw_data(), a->raw_data());
  long idx[4] = {0, 1, 5, 33};
  // Tap 1 starts after one input tile of 2048 bytes, and output 33 is in the second tile of the
  // pair, 1024. Channel 5 is in group 1, a line of 128; 33 % 32 = 1 adds 4 and 5 % 4 = 1 adds 1.
  EXPECT_EQ(k->element_addr(4, idx, nullptr), static_cast<void*>(Stream::pool + 2048 + 1024 + 128 + 4 + 1));
  EXPECT_EQ(k->compare_sametype(a.get()), 0);
  EXPECT_EQ(k->get_checksum(), a->get_checksum());
  EXPECT_EQ(k->tile_support_bits(), 0u);
  out.reset();
}

// The quantized argument must agree with T::is_quantized: Stream::read goes by the type, while the
// second stream below is written by the argument.
template <class T>
void expect_read(Stream& st, bool quantized) {
  SCOPED_TRACE(T::code_to_type_name());
  // The deep layout needs 64 outputs where 32 are enough for the others, which doubles the
  // expected size.
  constexpr bool deep = std::is_same_v<typename T::layout, Ldefs::deepWeights_8>;
  auto t = st.read<T>({{1}, {1}, {32}, {deep ? 64u : 32u}}, 1024, -2, 0.75f);
  // The handle must not delete the tensor when it goes out of scope.
  EXPECT_TRUE(t.get_deleter().delete_disabled());
  auto& x = dynamic_cast<T&>(*t);
  EXPECT_EQ(x.raw_data(), static_cast<void*>(Stream::pool + 1024));
  EXPECT_EQ(x.total_storage_bytes(), (deep ? 2048u : 1024u) * T::element_size);
  const auto* own = &trisk::ifc_method_table[static_cast<unsigned>(T::dtype)];
  EXPECT_EQ(x.interface().methods, own);
  trisk::InterfaceRef ref{};
  long idx[4] = {0, 0, 0, 0};
  EXPECT_EQ(x.element_addr(4, idx, &ref), static_cast<void*>(Stream::pool + 1024));
  EXPECT_EQ(ref.methods, own);
  DTypeScaleOff q = x.get_dtype_intfc();
  EXPECT_EQ(q.dtype, T::dtype);
  if (quantized) {
    EXPECT_EQ(q.offset, -2);
    EXPECT_EQ(q.scale, 0.75f);
  } else {
    // Nothing was read for the interface: the word is the plain Float16 record.
    EXPECT_EQ(x.interface_ptr(), static_cast<Interface const*>(&trisk::ifc_method_table[8]));
    // The reference handed out leads to the type's own record, not to the stored word. For the
    // BFloat16 types the two differ, so code that needs the element type should use the reference.
    EXPECT_EQ(ref.refobj, static_cast<Interface const*>(own));
    EXPECT_EQ(q.offset, 0);
    EXPECT_EQ(q.scale, 1.0f);
  }

  // An open segment takes the four words; a full one raises the arena's error.
  GraphWriter w;
  if (quantized) zp_test::write_interface(w, 0, 1.0f);
  zp_test::write_shape(w, {{1}, {1}, {32}, {32}});
  zp_test::block_ref_linked(w, {1, 0});
  Reader r(w.bytes(), &st.g, &st.alloc, true);
  // 12 bytes are too few for four words even at four bytes a word, so the segment overflows.
  alignas(4) char small[12];
  r.d.setup_dcrate_out(small, sizeof small);
  EXPECT_THROW(T::deserialize(r.d), trisk::dcrate_seg_overflow_error);
}

// All sixteen types share one Stream and read at the same offset, which works because none of the
// checks writes to the pool.
TEST(WeightTypes, EachTypeReadFromTheStream) {
  Stream st;
  expect_read<SWeightsTensor>(st, true);
  expect_read<SWeightsTensor_TCM>(st, true);
  expect_read<ShflSWeightsTensor>(st, true);
  expect_read<ShflSWeightsTensor_TCM>(st, true);
  expect_read<PkSWeightsTensor>(st, true);
  expect_read<PkSWeightsTensor_TCM>(st, true);
  expect_read<DpSWeightsTensor>(st, true);
  expect_read<DpSWeightsTensor_TCM>(st, true);
  expect_read<WeightsF16Tensor>(st, false);
  expect_read<WeightsF16Tensor_TCM>(st, false);
  expect_read<WeightsB16Tensor>(st, false);
  expect_read<WeightsB16Tensor_TCM>(st, false);
  expect_read<PkWeightsF16Tensor>(st, false);
  expect_read<PkWeightsF16Tensor_TCM>(st, false);
  expect_read<PkWeightsB16Tensor>(st, false);
  expect_read<PkWeightsB16Tensor_TCM>(st, false);
}

TEST(WeightTypes, AStreamTensorOf4GiBOrMoreIsRefused) {
  Stream st;
  // The last three rows have products of 2^32, 2^32 and 2^64. The last one is 0 even in 64-bit
  // arithmetic, so a check made only on the finished product would let it through. The first row
  // is 64 * 1024 = 65536 bytes, the whole pool.
  struct Case {
    std::vector<zp_test::ShapeDim> dims;
    bool refused;
  } const cases[] = {
      {{{1}, {1}, {64}, {1024}}, false},
      {{{4}, {32768}, {32768}, {1}}, true},           // 4 GiB exactly
      {{{0x10000}, {0x10000}, {1}, {1}}, true},       // 0 when wrapped
      {{{0x10000}, {0x10000}, {0x10000}, {0x10000}}, true},
  };
  for (Case const& c : cases) {
    GraphWriter w;
    zp_test::write_interface(w, 0, 1.0f);
    zp_test::write_shape(w, c.dims);
    zp_test::block_ref_linked(w, {1, 0});
    Reader r(w.bytes(), &st.g, &st.alloc, true);
    if (c.refused) {
      EXPECT_THROW(SWeightsTensor::deserialize(r.d), trisk::deser_error);
    } else {
      EXPECT_NO_THROW(SWeightsTensor::deserialize(r.d));
    }
  }
}

TEST(WeightTypes, AnOpFileHookEntersTheTag) {
  auto& m = trisk::tensor_deserializer_map();
  // The map is shared by the whole program. Whether the tag was there is noted before registering,
  // so that the end of the test removes only an entry it added itself.
  const bool had = m.count("Xpe") != 0;
  trisk::register_tensor_type<PkWeightsF16Tensor_TCM>();
  ASSERT_EQ(m.count("Xpe"), 1u);
  EXPECT_EQ(m.at("Xpe"), &PkWeightsF16Tensor_TCM::deserialize);
  if (!had) m.erase("Xpe");
}

}  // namespace
}  // namespace weight_layout_test
