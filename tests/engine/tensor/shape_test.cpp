/*
 * Reads serialized shapes back through Shape<N>::deserialize and checks the fields, the words
 * consumed, the sharing of records and the refusals. The stream tests share one path: a
 * GraphWriter builds the words, a Reader wraps them together with a Graph, and deserialize fills a
 * slot with a pointer to the finished record. Without an open segment the record lands in the
 * graph's crate, so the crate's record_count tells whether a read made a record, reused one or
 * stopped before taking any. The last test uses no stream and copies shapes straight into the
 * crate.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/tensor/shape.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace shape_test {
namespace {

using zp_test::runtime_error_text;
using tensor_test::Reader;
using zp_test::GraphWriter;
using zp_test::ShapeDim;
using zp_test::ShapeDimWords;

// Expected contents of one rank 4 shape; a trailing {} in an initializer leaves every pad at zero.
struct Expect4 {
  uint16_t flags;
  std::array<uint32_t, 4> dims, max;
  std::array<uint8_t, 4> pad;
};

// The ASSERT returns from this helper only, so after a null shape the calling test still runs its
// next lines.
void expect_shape(Shape<4> const* s, Expect4 const& e) {
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags, e.flags);
  EXPECT_EQ(s->reserved, 0);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(s->dims[i], e.dims[i]) << i;
    EXPECT_EQ(s->max_dims[i], e.max[i]) << i;
    EXPECT_EQ(s->pad[i], e.pad[i]) << i;
  }
}

// Encodes one rank 4 shape and reads it back. The record belongs to g's crate, so the pointer is
// still valid after the local writer and reader are gone, but not after g.
Shape<4> const* read_one(std::vector<ShapeDimWords> const& dims, std::optional<uint16_t> flags, Graph& g,
                         size_t* words_left = nullptr) {
  GraphWriter w;
  zp_test::write_shape_words(w, dims, flags);
  w.word(0xFEEDu);  // what follows the definition stays unread
  Reader r(w.bytes(), &g);
  Shape<4> const* slot = nullptr;
  Shape<4> const* s = Shape<4>::deserialize(r.d, &slot);
  EXPECT_EQ(s, slot);
  // The one extra word makes the count exact: 1 means the definition was consumed to its end, 0
  // that the read ran one word too far.
  if (words_left != nullptr) *words_left = r.d.bytes_left() / 4;
  return s;
}

// Each dimension has a nibble in the control word. Its low two bits choose the form of the size,
// the bit of value 4 adds a word for the max dim and the bit of value 8 a word for the pad. So 6
// is 2 + 4, and 0xC is 4 + 8 with the size left at 1.
TEST(ShapeEncoding, WorkedCases) {
  Graph g;
  size_t left = 0;
  // Control word 0: 1x1x1x1, nothing more read.
  expect_shape(read_one({{0, {}}, {0, {}}, {0, {}}, {0, {}}}, {}, g, &left), {0, {1, 1, 1, 1}, {1, 1, 1, 1}, {}});
  EXPECT_EQ(left, 1u);
  // Marker with flags 5; size 2; size 4 plus 3; size 32; size 16 plus 4, pad 2.
  expect_shape(read_one({{1, {2}}, {1, {4 | (3 << 16)}}, {1, {32}}, {1, {16 | (4 << 16) | (2 << 24)}}}, 5, g, &left),
               {5, {2, 4, 32, 16}, {2, 7, 32, 20}, {0, 0, 0, 2}});
  EXPECT_EQ(left, 1u);
  // Nibble 3: the whole word is the size; its top byte is no pad.
  expect_shape(read_one({{3, {0x01000000}}, {0, {}}, {0, {}}, {0, {}}}, {}, g),
               {0, {16777216, 1, 1, 1}, {16777216, 1, 1, 1}, {}});
  // Nibble 6: size 32 and pad 5 in one word, max dims 64 in the next.
  expect_shape(read_one({{0, {}}, {6, {32 | (5u << 24), 64}}, {0, {}}, {0, {}}}, {}, g),
               {0, {1, 32, 1, 1}, {1, 64, 1, 1}, {0, 5, 0, 0}});
  // Nibble 2: a 24-bit size.
  expect_shape(read_one({{2, {0xABCDEF}}, {0, {}}, {0, {}}, {0, {}}}, {}, g),
               {0, {0xABCDEF, 1, 1, 1}, {0xABCDEF, 1, 1, 1}, {}});
  // Nibble 8 alone: dims and max 1, the pad from the low byte of the next word.
  expect_shape(read_one({{0, {}}, {0, {}}, {8, {0x12345600}}, {0, {}}}, {}, g, &left),
               {0, {1, 1, 1, 1}, {1, 1, 1, 1}, {}});
  // The pad word is consumed although only its low byte counts: 0x12345600 gives pad 0.
  EXPECT_EQ(left, 1u);
  // Nibble 0xC: max dims and pad from words of their own.
  expect_shape(read_one({{0, {}}, {0, {}}, {0, {}}, {0xC, {40, 0xFFFFFF07}}}, {}, g),
               {0, {1, 1, 1, 1}, {1, 1, 1, 40}, {0, 0, 0, 7}});
  // Nibble 0xF: size, max and pad all from words.
  expect_shape(read_one({{0xF, {3, 12, 9}}, {0, {}}, {0, {}}, {0, {}}}, {}, g),
               {0, {3, 1, 1, 1}, {12, 1, 1, 1}, {9, 0, 0, 0}});
  // A word whose upper half is not 0xCCCC is the control word.
  expect_shape(read_one({{0, {}}, {0, {}}, {0, {}}, {0, {}}, {3, {}}}, {}, g),
               {0, {1, 1, 1, 1}, {1, 1, 1, 1}, {}});
}

// The rule is dim + pad <= max dim for each dimension. With dim 16 and max 20, pad 5 makes 21 and
// is refused, while pad 4 makes 20 and passes.
TEST(ShapeEncoding, ElementsBeyondThePaddedExtentAreRejected) {
  struct Case {
    std::vector<ShapeDimWords> dims;
    const char* text;
  };
  // The last case guards the sum itself: 0xFFFFFFFF + 1 is 0 in 32 bits, so a check that added in
  // that width would accept it.
  const Case cases[] = {
      // max dims below dims
      {{{6, {32, 31}}, {0, {}}, {0, {}}, {0, {}}}, "bad shape: dim 0 is 32 with pad 0, beyond max dim 31"},
      {{{0, {}}, {0, {}}, {0, {}}, {7, {5, 4}}}, "bad shape: dim 3 is 5 with pad 0, beyond max dim 4"},
      {{{0, {}}, {4, {0}}, {0, {}}, {0, {}}}, "bad shape: dim 1 is 1 with pad 0, beyond max dim 0"},
      // a pad larger than the padding
      {{{1, {16 | (4 << 16) | (5u << 24)}}, {0, {}}, {0, {}}, {0, {}}}, "bad shape: dim 0 is 16 with pad 5, beyond max dim 20"},
      {{{0, {}}, {2, {32 | (1u << 24)}}, {0, {}}, {0, {}}}, "bad shape: dim 1 is 32 with pad 1, beyond max dim 32"},
      {{{0, {}}, {0, {}}, {8, {3}}, {0, {}}}, "bad shape: dim 2 is 1 with pad 3, beyond max dim 1"},
      {{{0xF, {0xFFFFFFFF, 0xFFFFFFFF, 1}}, {0, {}}, {0, {}}, {0, {}}},
       "bad shape: dim 0 is 4294967295 with pad 1, beyond max dim 4294967295"},
  };
  for (Case const& c : cases) {
    Graph g;
    GraphWriter w;
    zp_test::write_shape_words(w, c.dims);
    Reader r(w.bytes(), &g);
    Shape<4> const* slot = nullptr;
    EXPECT_EQ(runtime_error_text([&] { Shape<4>::deserialize(r.d, &slot); }), c.text);
    // The first read has already moved r's cursor, so a new reader starts from the first word
    // again to check the exception's type.
    EXPECT_THROW(
        {
          Reader again(w.bytes(), &g);
          Shape<4>::deserialize(again.d, &slot);
        },
        trisk::deser_error);
    // A refused shape leaves no trace: the check comes before the slot is set and before a record
    // is taken from the crate.
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(g.crate.record_count(), 0u);
  }
  // Exactly at the extent is fine.
  Graph g;
  expect_shape(read_one({{1, {16 | (4 << 16) | (4u << 24)}}, {0, {}}, {0, {}}, {0, {}}}, {}, g),
               {0, {16, 1, 1, 1}, {20, 1, 1, 1}, {4, 0, 0, 0}});
}

// A definition gets a number and later references carry just that number, so five reads yield two
// records and equal pointers for equal numbers.
TEST(ShapeEncoding, SharedAmongTheTensorsThatReferToIt) {
  Graph g;
  GraphWriter w;
  uint32_t a = zp_test::write_shape(w, {{1}, {5, 8}, {9, 16}, {33, 64}});
  uint32_t b = zp_test::write_shape(w, {{2}, {3}, {4}, {5}});
  w.object_ref(a).object_ref(b).object_ref(a);
  Reader r(w.bytes(), &g);
  Shape<4> const* slots[5] = {};
  for (auto& s : slots) Shape<4>::deserialize(r.d, &s);
  EXPECT_EQ(slots[0], slots[2]);
  EXPECT_EQ(slots[0], slots[4]);
  EXPECT_EQ(slots[1], slots[3]);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_EQ(g.crate.record_count(), 2u);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  expect_shape(slots[0], {0, {1, 5, 9, 33}, {1, 8, 16, 64}, {}});
  // A redefinition (bit 31 with a known number) replaces the entry.
  GraphWriter w2;
  zp_test::write_shape(w2, {{7}});
  // The new writer numbers its objects from 1 again, so this word names the shape written just
  // above.
  w2.word(0x80000001u).words(zp_test::shape_body(std::vector<ShapeDim>{{1}, {1}, {1}, {9}}));
  w2.object_ref(1);
  Reader r2(w2.bytes(), &g);
  Shape<4> const *first = nullptr, *second = nullptr, *ref = nullptr;
  Shape<4>::deserialize(r2.d, &first);
  Shape<4>::deserialize(r2.d, &second);
  Shape<4>::deserialize(r2.d, &ref);
  // The second definition gets a record of its own. A slot filled earlier keeps the old pointer,
  // and only later references see the new one.
  EXPECT_NE(first, second);
  EXPECT_EQ(ref, second);
  EXPECT_EQ(second->dims[3], 9u);
}

TEST(ShapeEncoding, TruncatedOrUnresolvedReferencesFail) {
  Graph g;
  GraphWriter w;
  w.define_object();
  w.word(0x00000011);  // two dims of one word each; only one follows
  w.word(5);
  Reader r(w.bytes(), &g);
  Shape<4> const* s = nullptr;
  // Running out of words gives std::length_error, not the deser_error of a bad shape, and again
  // neither slot nor crate is touched.
  EXPECT_THROW(Shape<4>::deserialize(r.d, &s), std::length_error);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(g.crate.record_count(), 0u);
  // Entry 1 exists but never received its object.
  GraphWriter w2;
  w2.object_ref(1);
  Reader r2(w2.bytes(), &g);
  // This makes number 1 a valid index, so the failure comes from the null entry and not from a
  // range check.
  r2.d.object_table.push_back(nullptr);
  EXPECT_EQ(runtime_error_text([&] { Shape<4>::deserialize(r2.d, &s); }), "object failed to resolve");
}

// Writes and rereads 200 random shapes of rank N. The cases below are shaped so that the different
// size forms occur and dim + pad <= max dim holds by construction.
template <unsigned N>
void round_trip_random(std::mt19937& rng, Graph& g) {
  // Kinds 4 and 5 both reach the default case, which makes it twice as likely as the others. The
  // distribution without arguments spans all 32-bit values.
  std::uniform_int_distribution<uint32_t> kind(0, 5), small(0, 0xFFFF), byte(0, 0xFF), any;
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<ShapeDim> dims(N);
    for (ShapeDim& d : dims) {
      switch (kind(rng)) {
        case 0:
          d = {1, 1, 0};
          break;
        case 1:
          d.dim = small(rng);
          d.max_dim = d.dim + byte(rng);
          // Cutting the pad to the slack keeps the shape valid: dim 100, max 110 and a drawn 200
          // give pad 10.
          d.pad = std::min<uint32_t>(byte(rng), d.max_dim - d.dim);
          break;
        case 2:
          // Shifting by 8 leaves a size of at most 24 bits, the range of the packed form that has
          // a pad in its top byte.
          d.dim = any(rng) >> 8;
          d.max_dim = d.dim;
          break;
        case 3:
          d.dim = any(rng);
          d.max_dim = d.dim;
          break;
        default:
          // The shifts keep the sum from wrapping: below 2^30 plus below 2^29 stays under 2^32.
          d.dim = any(rng) >> 2;
          d.max_dim = d.dim + (any(rng) >> 3);
          d.pad = std::min<uint32_t>(byte(rng), d.max_dim - d.dim);
          break;
      }
    }
    std::optional<uint16_t> flags;
    // Two of three shapes are written without flags and must read back as flags 0.
    if (iter % 3 == 0) flags = static_cast<uint16_t>(small(rng));
    GraphWriter w;
    zp_test::write_shape(w, dims, flags);
    Reader r(w.bytes(), &g);
    Shape<N> const* s = nullptr;
    Shape<N>::deserialize(r.d, &s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(r.d.bytes_left(), 0u);
    EXPECT_EQ(s->flags, flags.value_or(0));
    for (unsigned i = 0; i < N; ++i) {
      EXPECT_EQ(s->dims[i], dims[i].dim);
      EXPECT_EQ(s->max_dims[i], dims[i].max());
      EXPECT_EQ(s->pad[i], dims[i].pad);
    }
  }
}

// The fixed seed makes a failure repeatable. All ranks draw from the same generator, so changing
// one call changes the shapes of the calls after it.
TEST(ShapeEncoding, RandomShapesOfEveryRankRoundTrip) {
  std::mt19937 rng(1234);
  Graph g;
  round_trip_random<1>(rng, g);
  round_trip_random<2>(rng, g);
  round_trip_random<3>(rng, g);
  round_trip_random<4>(rng, g);
  round_trip_random<5>(rng, g);
  round_trip_random<6>(rng, g);
}

TEST(ShapeEncoding, RecordsGoToTheOpenSegmentFirst) {
  Graph g;
  GraphWriter w;
  zp_test::write_shape(w, {{2}, {2}, {2}, {2}, {2}});
  zp_test::write_shape(w, {{3}, {3}, {3}, {3}, {3}});
  Reader r(w.bytes(), &g);
  alignas(4) char region[80];
  // From here on the cursor takes records from region instead of the graph's crate.
  r.d.setup_dcrate_out(region, sizeof region);
  Shape<5> const *a = nullptr, *b = nullptr;
  Shape<5>::deserialize(r.d, &a);
  EXPECT_EQ(static_cast<void const*>(a), region);
  // A rank 5 record takes 52 of the 80 bytes. The 28 left are too few for the second, which throws
  // instead of falling back to the crate.
  EXPECT_EQ(r.d.dcrate.next, region + 52);
  EXPECT_THROW(Shape<5>::deserialize(r.d, &b), trisk::dcrate_seg_overflow_error);
  EXPECT_EQ(g.crate.record_count(), 0u);
}

// Equal contents are not merged: each call makes a new record, so callers cannot compare shapes by
// pointer here.
TEST(Shapes, CopiesIntoTheGraphsCrateAreNeverShared) {
  Graph g;
  Shape<6> s{};
  for (unsigned i = 0; i < 6; ++i) s.dims[i] = s.max_dims[i] = i + 1;
  s.pad[5] = 0;
  Shape<6> const* a = Shape<6>::canonical_shape(g, s);
  Shape<6> const* b = Shape<6>::canonical_shape(g, s);
  Shape<6> const* c = Shape<6>::crated_shape(g, s);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(std::memcmp(a, &s, sizeof s), 0);
  EXPECT_EQ(std::memcmp(b, &s, sizeof s), 0);
  EXPECT_EQ(g.crate.record_count(), 3u);
  // Consecutive records are the record size apart.
  EXPECT_EQ(reinterpret_cast<char const*>(b) - reinterpret_cast<char const*>(a), 60);
  // The overloads taking a ShapeFlag or an OutputDef return null, so their result needs a check
  // before use.
  EXPECT_EQ(Shape<6>::canonical_shape(g, s, trisk::ShapeFlag{}), nullptr);
  EXPECT_EQ(Shape<6>::canonical_shape(g, OutputDef{}), nullptr);
  Shape<1> one{};
  Shape<1> const* o1 = Shape<1>::canonical_shape(g, one);
  Shape<1> const* o2 = Shape<1>::canonical_shape(g, one);
  // Two 4-byte sizes, one pad byte and the flags with the reserved field round up to 16.
  EXPECT_EQ(reinterpret_cast<char const*>(o2) - reinterpret_cast<char const*>(o1), 16);
}

}  // namespace
}  // namespace shape_test
