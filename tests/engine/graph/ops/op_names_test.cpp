// Interned op names.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/graph/ops/op_names.h"

namespace op_names_test {
namespace {

using trisk::opname_registry;
using trisk::string_tag_t;

// The hash starts at 0, and each step multiplies it by 897, adds the next byte and keeps the low
// 16 bits: for "ab" that is 87107 - 65536 = 21571.
TEST(OpNameHash, TimesEightNinetySevenPlusEachByteModulo65536) {
  EXPECT_EQ(opname_registry::get_hash(""), 0u);
  EXPECT_EQ(opname_registry::get_hash("a"), 97u);
  EXPECT_EQ(opname_registry::get_hash("ab"), 21571u);  // 97 * 897 + 98 = 87107
  // A signed char would add -1 here and give 65535 instead of 255.
  EXPECT_EQ(opname_registry::get_hash("\xff"), 255u);  // bytes are unsigned
}

TEST(OpNameRegistry, ATextIsInternedOnce) {
  opname_registry r;
  auto const* a = r.map_str("q::Relu");
  auto const* b = r.map_str(std::string("q::Relu"));
  auto const* c = r.map_str("q::Relu6");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Three calls leave two entries, because the literal and the std::string carry the same text. An
  // entry is a pair: first views the stored text, second is its hash.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(a->second, opname_registry::get_hash("q::Relu"));
  EXPECT_STREQ(opname_registry::c_str(a), "q::Relu");
  EXPECT_EQ(opname_registry::unmap(c), "q::Relu6");
  EXPECT_EQ(opname_registry::unmap_sv(c), "q::Relu6");
  // The stored copy is the registry's own.
  std::string s = "q::Temp";
  auto const* t = r.map_str(s);
  s[0] = 'x';
  EXPECT_EQ(opname_registry::unmap_sv(t), "q::Temp");
}

TEST(OpNameRegistry, TheEmptyTextIsOneStaticEntry) {
  opname_registry r;
  EXPECT_EQ(r.map_str(""), opname_registry::map_empty_str());
  EXPECT_EQ(r.map_empty_str()->second, 0u);
  // The empty text maps to the shared static entry, so it takes no place in the registry and is
  // not counted.
  EXPECT_EQ(r.size(), 0u);
}

TEST(OpNameRegistry, ACheckedLookupAddsNothing) {
  opname_registry r;
  // An unknown text yields the empty entry and not a null pointer, so a caller cannot tell
  // "absent" from "empty" by the result.
  EXPECT_EQ(r.map_str_checked("q::Never"), opname_registry::map_empty_str());
  EXPECT_EQ(r.size(), 0u);
  auto const* a = r.map_str("q::Once");
  EXPECT_EQ(r.map_str_checked("q::Once"), a);
}

TEST(OpNameRegistry, TextSpaceComesInChunksOf4088Bytes) {
  opname_registry r;
  EXPECT_NE(r.need_bulk(4088), nullptr);
  EXPECT_THROW(r.need_bulk(4089), std::length_error);
  try {
    r.need_bulk(5000);
  } catch (std::length_error const& e) {
    EXPECT_STREQ(e.what(), "string too long");
  }
  // A text of 4087 bytes fits a chunk with its terminator; 4088 does not.
  std::string fits(4087, 'x');
  EXPECT_EQ(opname_registry::unmap_sv(r.map_str(fits)), fits);
  // With its terminator this text needs 4089 bytes, one more than a chunk. The throw leaves no
  // entry behind, so the size stays 1.
  EXPECT_THROW(r.map_str(std::string(4088, 'y')), std::length_error);
  EXPECT_EQ(r.size(), 1u);
  // Texts stay where they were when later ones need new chunks.
  char const* first = opname_registry::c_str(r.map_str("first"));
  // With terminators these names take 60 + 630 + 7200 + 9000 = 16890 bytes, more than four chunks
  // of 4088.
  for (int i = 0; i < 2000; ++i) r.map_str("name" + std::to_string(i));
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(r.map_str("first")->first.data(), first);
}

TEST(OpNameRegistry, ClearDropsEveryText) {
  opname_registry r;
  // These texts take 5890 bytes with terminators, so clear has more than one chunk to deal with.
  for (int i = 0; i < 1000; ++i) r.map_str("op" + std::to_string(i));
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.map_str_checked("op1"), opname_registry::map_empty_str());
  EXPECT_STREQ(opname_registry::c_str(r.map_str("again")), "again");
  EXPECT_EQ(r.size(), 1u);
}

TEST(StringTag, TagsOfOneTextAreEqualAndCompareWithTexts) {
  string_tag_t a = string_tag_t::map_str("q::TagTest");
  string_tag_t b = string_tag_t::map_str(std::string("q::TagTest"));
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(a == "q::TagTest");
  EXPECT_TRUE(a == std::string("q::TagTest"));
  EXPECT_TRUE(a == std::string_view("q::TagTest"));
  // One character short: a text that is merely a prefix must not compare equal.
  EXPECT_FALSE(a == "q::TagTes");
  EXPECT_EQ(a.hash(), opname_registry::get_hash("q::TagTest"));
  EXPECT_TRUE(string_tag_t() == "");
  // This holds as long as nothing else in the test program interns this text.
  EXPECT_TRUE(string_tag_t::map_str_checked("q::NeverInterned") == string_tag_t());
  EXPECT_TRUE(string_tag_t::map_str_checked("q::TagTest") == a);
}

// The package and "::" are put in front unless the name already contains "::" or begins with "$".
// An empty package still adds the separator, which gives "::Relu".
TEST(StringTag, OpNamesTakeTheirPackageUnlessTheyHaveOne) {
  EXPECT_EQ(trisk::make_opname("Relu", "q").view(), "q::Relu");
  EXPECT_TRUE(trisk::make_opname("Relu", "q") == string_tag_t::map_str("q::Relu"));
  EXPECT_EQ(trisk::make_opname("pkg::Relu", "q").view(), "pkg::Relu");
  EXPECT_EQ(trisk::make_opname("$Relu", "q").view(), "$Relu");
  EXPECT_EQ(trisk::make_opname("Relu", "").view(), "::Relu");
}

}  // namespace
}  // namespace op_names_test
