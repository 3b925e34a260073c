/*
 * Builds small graph blobs in memory and checks the exact status and value that the pickle queries
 * give for them. The blobs come in three forms: a bare pickle, a barrel holding several, and a gpe
 * program whose subgraphs are pickles or barrels. pickleOf makes the pickles, and the tests wrap
 * them in the other two forms to see how answers from several pickles become one. Output variables
 * often start at an odd value, so that a written 0 can be told from a variable left alone.
 */
#include "backend/context/pickle_queries.h"

#include <gtest/gtest.h>

#include "engine/os/blob_framing.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace pickle_queries_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The defaults let a test fill only the part it queries. Memory sizes are given in units of 256
// bytes, so a 4 here is read back as 1024.
Bytes pickleOf(std::vector<uint32_t> memSizes, std::string options = {},
               std::vector<std::pair<uint16_t, std::vector<uint32_t>>> aux = {}) {
  zp_test::PickleSpec s;
  s.header.mem_sizes_256 = std::move(memSizes);
  s.header.options = std::move(options);
  s.aux = std::move(aux);
  return zp_test::pickle(s);
}


TEST(PickleMemSize, FieldsInBytes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> units;
    uint32_t field;
    uint32_t bytes;
  };
  // Three sizes make a 4-word item, so fields 0 to 2 exist and field 3 is the first past its end.
  // A field or a whole item that is absent still gives status 0, with the value 0.
  const std::vector<Case> cases = {
      {"field 0", {4, 5, 6}, 0, 1024}, {"field 2 of a 4-word item", {4, 5, 6}, 2, 1536},
      {"field 3 of a 4-word item", {4, 5, 6}, 3, 0}, {"field 10", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 10, 2304},
      {"no item", {}, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes p = pickleOf(c.units);
    uint32_t v = 77;
    EXPECT_EQ(getPickleMemSize(p.data(), static_cast<uint32_t>(p.size()), v, c.field, 0, 0), 0);
    EXPECT_EQ(v, c.bytes);
  }
}

TEST(PickleMemSize, OneLessSpillFill) {
  // Field 1 is 10 units and field 10 is the spill. With 4 the answer is (10 - 4) * 256 = 1536;
  // with 12 the difference would be negative, and the answer is 0 instead of a wrapped unsigned
  // number.
  for (auto [spill, want] : {std::pair{4u, 1536u}, std::pair{12u, 0u}}) {
    const Bytes p = pickleOf({0, 10, 0, 0, 0, 0, 0, 0, 0, 0, spill});
    uint64_t v = 9;
    EXPECT_EQ(getPickleMemSize1LessSpillFill(p.data(), static_cast<uint32_t>(p.size()), v), 0u);
    EXPECT_EQ(v, want);
  }
  uint64_t v = 9;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(getPickleMemSize3(nullptr, 10, v), 5000u);
  EXPECT_TRUE(log.contains("Invalid graph blob buffer parameters"));
}

TEST(PickleMemSize, BarrelsAndGpePrograms) {
  const Bytes a = pickleOf({1, 2}), b = pickleOf({3, 4});
  const Bytes barrel = zp_test::barrel({{1, a}, {2, b}});
  uint32_t v = 0;
  // Field 1 of content entry 1 is asked for, which is the 4 in b. Entry 0 would have given 2 * 256
  // = 512.
  ASSERT_EQ(getPickleMemSize(barrel.data(), static_cast<uint32_t>(barrel.size()), v, 1, 1, 0), 0);
  EXPECT_EQ(v, 4u * 256);
  EXPECT_EQ(getBarrelCoreMemSize(barrel.data(), static_cast<uint32_t>(barrel.size()), v, 0, 0), 0);
  EXPECT_EQ(v, 256u);
  // Bare-pickle subgraphs report 0; a barrel subgraph its content entry 0.
  const Bytes g = zp_test::gpe_program({{0, {{0}, {1}, {2}}}}, {a, barrel, b});
  // Only the barrel contributes, with the 1 unit of a, so both values of combine give 256. If b
  // were counted, its 3 units would bring in 768.
  for (auto [combine, want] : {std::pair{0u, 256u}, std::pair{1u, 256u}}) {
    v = 5;
    EXPECT_EQ(getPickleMemSize(g.data(), static_cast<uint32_t>(g.size()), v, 0, 0, combine), 0);
    EXPECT_EQ(v, want);
  }
  // A subgraph outside its program fails the query and leaves the value.
  const Bytes out = zp_test::gpe_program({{0, {{-1, 0x10000, 64}}}}, {});
  v = 5;
  EXPECT_EQ(getPickleMemSize(out.data(), static_cast<uint32_t>(out.size()), v, 0, 0, 0), -1);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(getBarrelCoreMemSize(nullptr, 100, v, 0, 0), -1);
}

TEST(PickleOption, Cases) {
  struct Case {
    const char* text;
    const char* key;
    int32_t result;
    const char* value;
  };
  // A key matches only as a whole name, at the start of the text or after a semicolon, with or
  // without its own equals sign. The value has to be closed by a semicolon, so the same text
  // without the last one fails. An empty value is still a find: "a=;" gives status 0 and an empty
  // string.
  const std::vector<Case> cases = {
      {"a=1;native_k_channel_tile_size=32;", "native_k_channel_tile_size", 0, "32"},
      {"a=1;native_k_channel_tile_size=32;", "native_k_channel_tile_size=", 0, "32"},
      {"xnative_k_channel_tile_size=32;", "native_k_channel_tile_size", -1, ""},
      {"native_k_channel_tile_size=32", "native_k_channel_tile_size", -1, ""},
      {"a=1;", "", -1, ""},
      {"a=1;", "a_key_longer_than_the_text", -1, ""},
      {"a=;b=2;", "a", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.key);
    const Bytes p = pickleOf({}, c.text);
    std::string v;
    EXPECT_EQ(getPickleOption(p.data(), static_cast<uint32_t>(p.size()), v, c.key), c.result);
    EXPECT_EQ(v, c.value);
  }
  const Bytes none = pickleOf({});
  std::string v;
  EXPECT_EQ(getPickleOption(none.data(), static_cast<uint32_t>(none.size()), v, "a"), -1);
  // The first subgraph that has it answers for a program.
  const Bytes g = zp_test::gpe_program({{0, {{0}, {1}}}}, {none, pickleOf({}, "04v_channel_tile_size=8;")});
  // Neither subgraph has the option behind slot 0, so its 5 must be overwritten with 0. Slot 1
  // gets its 8 from the second subgraph, as the first has no options.
  uint64_t tiles[2] = {5, 5};
  EXPECT_EQ(getNativeChannelTileSizes(g.data(), static_cast<uint32_t>(g.size()), tiles), 0u);
  EXPECT_EQ(tiles[0], 0u);
  EXPECT_EQ(tiles[1], 8u);
}

TEST(AdapterSize, PicklesAndPrograms) {
  const Bytes a = pickleOf({}, {}, {{kAuxAdapterSizeTag, {4}}});
  // The adapter record comes second here, so the reader has to step over a record of two words to
  // reach it.
  const Bytes b = pickleOf({}, {}, {{0x1111, {1, 2}}, {kAuxAdapterSizeTag, {10}}});
  Bytes two = a;
  const uint64_t bAt = two.size();
  two.insert(two.end(), b.begin(), b.end());
  uint64_t size = 0;
  uint32_t count = 0;
  // Over a list of offsets the sizes are not added: a stands for 16 bytes and b for 40, and the
  // answer is 40 with a count of 1. The program below, made of the same two pickles, gives the sum
  // 56 and a count of 2.
  ASSERT_EQ(readAdapterSize(two.data(), static_cast<uint32_t>(two.size()), {0, bAt}, size, &count), 0u);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(count, 1u);
  const Bytes g = zp_test::gpe_program({{0, {{0}, {1}}}}, {a, b});
  ASSERT_EQ(readAdapterSize(g.data(), static_cast<uint32_t>(g.size()), {}, size, &count), 0u);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(count, 2u);
  const Bytes none = pickleOf({});
  // Status 2 means that no adapter size was found, be it for lack of the record or of offsets to
  // look at. An offset past the end of the buffer is status 3.
  EXPECT_EQ(readAdapterSize(none.data(), static_cast<uint32_t>(none.size()), {0}, size, nullptr), 2u);
  EXPECT_EQ(readAdapterSize(none.data(), static_cast<uint32_t>(none.size()), {}, size, nullptr), 2u);
  EXPECT_EQ(readAdapterSize(two.data(), static_cast<uint32_t>(two.size()), {1u << 20}, size, nullptr), 3u);
  zp_test::OrmandLogCapture log(5);
  const Bytes barrel = zp_test::barrel({{1, a}});
  EXPECT_EQ(getPickleAdapterSize(barrel.data(), static_cast<uint32_t>(barrel.size()), size), 5000u);
  EXPECT_TRUE(log.contains("Failed to get adapter size from pickle. PickleStatus: 3"));
  EXPECT_EQ(getPickleAdapterSize(a.data(), static_cast<uint32_t>(a.size()), size), 0u);
  EXPECT_EQ(size, 16u);
}

// A program has the tag only if each of its subgraphs has it: one without it makes the answer
// false, and a program with no subgraphs answers true. A barrel counts through the pickle inside
// it.
TEST(AuxTagC953, Presence) {
  const Bytes with = pickleOf({}, {}, {{0x2222, {}}, {kAuxMarkerTag, {}}});
  const Bytes without = pickleOf({}, {}, {{0x2222, {}}});
  EXPECT_TRUE(containsAuxTagC953(with.data(), static_cast<uint32_t>(with.size())));
  EXPECT_FALSE(containsAuxTagC953(without.data(), static_cast<uint32_t>(without.size())));
  EXPECT_FALSE(containsAuxTagC953(nullptr, 100));
  const Bytes barrel = zp_test::barrel({{1, with}});
  EXPECT_TRUE(containsAuxTagC953(barrel.data(), static_cast<uint32_t>(barrel.size())));
  const Bytes empty = zp_test::gpe_program({}, {});
  EXPECT_TRUE(containsAuxTagC953(empty.data(), static_cast<uint32_t>(empty.size())));
  const Bytes mixed = zp_test::gpe_program({{0, {{0}, {1}}}}, {with, without});
  EXPECT_FALSE(containsAuxTagC953(mixed.data(), static_cast<uint32_t>(mixed.size())));
  const Bytes both = zp_test::gpe_program({{0, {{0}, {1}}}}, {with, barrel});
  bool present = false;
  EXPECT_EQ(queryAuxTagC953(both.data(), static_cast<uint32_t>(both.size()), present), 0u);
  EXPECT_TRUE(present);
  const Bytes out = zp_test::gpe_program({{0, {{-1, 0x10000, 64}}}}, {});
  // The subgraph's range lies outside the program, and this form of the query turns that failure
  // into false.
  EXPECT_FALSE(containsAuxTagC953(out.data(), static_cast<uint32_t>(out.size())));
  // Two bytes cannot hold even one word, so the search has to refuse before it reads a header.
  const ContentAuxRecords r = findContentAuxRecords(with.data(), 2);
  EXPECT_EQ(r.status, 3u);
}

}  // namespace
}  // namespace pickle_queries_test
