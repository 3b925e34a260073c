/*
 * Checks how a record is found by model, SoC id, product flavour, name, alias or chip family id. A
 * failed record lookup gives the shared model 0 record, so callers get a reference they can use;
 * the tests compare addresses to prove that it is that very record. Tests that change records make
 * their own SocInfoTable, since a lookup by name or an added SoC id alters the table.
 * SocInfoRegistry is one instance for the whole process, so its tests leave the records as they
 * are.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "socinfo/soc_info_registry.h"

namespace soc_info_registry_test {
namespace {

using zelto::SocInfoRegistry;
using zelto::SocInfoTable;

TEST(SocInfoLookup, UnknownModelsGiveTheModelZeroRecord) {
  SocInfoTable table;
  // 2, 14 and 44 lie inside the range of used ids but have no record, unlike 9999 and -1, which
  // lie outside it.
  for (int32_t model : {9999, -1, 2, 14, 44}) {
    EXPECT_EQ(&table.getSocInfo(model), &table.getUnknownSocInfo()) << model;
    EXPECT_EQ(table.getSocInfo(model).getSocModel(), 0) << model;
  }
  EXPECT_EQ(table.getSocInfo(87).getSocModel(), 87);
  EXPECT_EQ(table.getSocName(9999), zelto::kUnknownSocName);
  EXPECT_EQ(table.getSocName(0), zelto::kUnknownSocName);
  EXPECT_EQ(table.getKnownSocModel(44), 0);
  EXPECT_EQ(table.getKnownSocModel(123), 123);
}

TEST(SocInfoLookup, BySocId) {
  SocInfoTable table;
  // When two records list the same id, the one with the lower model is returned.
  auto found = table.findSocInfoBySocId(688);  // listed by models 66 and 89
  EXPECT_TRUE(found.second);
  EXPECT_EQ(found.first->getSocModel(), 66);
  for (int32_t id : table.getSocInfo(89).m_socIDs) {
    // The shared id would lead to model 66 and fail the check for 89.
    if (id == 688) continue;
    found = table.findSocInfoBySocId(id);
    EXPECT_TRUE(found.second);
    EXPECT_EQ(found.first->getSocModel(), 89);
  }
  // The model 0 record does list SoC id 0, yet looking it up counts as not found.
  for (int32_t id : {0, 1000, -5}) {
    found = table.findSocInfoBySocId(id);
    EXPECT_FALSE(found.second) << id;
    EXPECT_EQ(found.first, &table.getUnknownSocInfo()) << id;
  }
  EXPECT_EQ(&table.getPlatformSocInfo(), &table.getUnknownSocInfo());
}

TEST(SocInfoLookup, ByProductFlavor) {
  SocInfoTable table;
  for (int32_t model : {12, 16, 26})
    for (const std::string& flavor : table.getSocInfo(model).m_productFlavors)
      EXPECT_EQ(table.getSocInfoByProductFlavor(flavor).getSocModel(), model) << flavor;
  EXPECT_EQ(&table.getSocInfoByProductFlavor("no such flavour"), &table.getUnknownSocInfo());
  // Most records have no flavours, and an empty text must not match one of them.
  EXPECT_EQ(&table.getSocInfoByProductFlavor(""), &table.getUnknownSocInfo());
}

TEST(SocInfoLookup, ByNameMakesTheNameTheRecordsName) {
  SocInfoTable table;
  soc::SocInfo& r12 = table.getSocInfo(12);
  // The test needs a second name. Without one, other would stay empty and the lookup would give
  // model 23.
  ASSERT_GE(r12.m_allSocNames.size(), 2u);
  const std::string primary = r12.m_socName;
  std::string other;
  for (const auto& n : r12.m_allSocNames)
    if (n != primary) other = n;
  // This lookup also writes: the name asked for becomes the record's main name, which r12 shows
  // because it refers to the same record.
  EXPECT_EQ(table.getSocModelByName(other), 12);
  EXPECT_EQ(r12.m_socName, other);
  EXPECT_EQ(table.getSocName(12), other);

  // Exact and case-sensitive; a miss changes nothing.
  std::string lower = primary;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(table.getSocModelByName(lower), 0);
  EXPECT_EQ(table.getSocModelByName(primary + " "), 0);
  EXPECT_EQ(r12.m_socName, other);

  // The empty name: the smallest of the models that carry it.
  EXPECT_EQ(table.getSocModelByName(""), 23);
}

TEST(SocInfoLookup, AddSocId) {
  SocInfoTable table;
  soc::SocInfo& r = table.getSocInfo(30);
  // A copy, because r refers to the live record and its list grows below.
  const std::vector<int32_t> before = r.m_socIDs;
  // An id already listed counts as success and is not added twice.
  EXPECT_TRUE(table.addSocId(30, before.front()));
  EXPECT_EQ(r.m_socIDs, before);
  EXPECT_TRUE(table.addSocId(30, 4242));
  std::vector<int32_t> after = before;
  after.push_back(4242);
  EXPECT_EQ(r.m_socIDs, after);
  EXPECT_EQ(table.findSocInfoBySocId(4242).first, &r);
  EXPECT_FALSE(table.addSocId(44, 1));
  EXPECT_FALSE(table.addSocId(9999, 1));
}

TEST(SocInfoLookup, Aliases) {
  SocInfoTable table;
  // Aliases are numbers of their own: alias 1 leads to model 12 although a model 1 exists too.
  EXPECT_EQ(table.getAliasedSocModel(1), 12);
  EXPECT_EQ(table.getAliasedSocModel(2), 21);
  EXPECT_EQ(table.getAliasedSocModel(3), 0);
  auto& registry = SocInfoRegistry::instance();
  EXPECT_EQ(registry.getSocInfoByAlias(1).getSocModel(), 12);
  EXPECT_EQ(registry.getSocInfoByAlias(2).getSocModel(), 21);
  EXPECT_EQ(registry.getSocInfoByAlias(3).getSocModel(), 0);
}

TEST(ChipFamily, MapsToSocModels) {
  const std::map<uint32_t, int32_t> mapped = {
      {105, 30},  {113, 39},  {114, 32},  {116, 36},  {118, 35},  {123, 41},  {127, 43},  {128, 46},
      {130, 42},  {131, 52},  {132, 50},  {135, 53},  {136, 60},  {138, 57},  {145, 67},  {146, 64},
      {148, 68},  {150, 69},  {153, 75},  {154, 120}, {155, 73},  {156, 72},  {158, 85},  {159, 86},
      {160, 87},  {161, 88},  {162, 91},  {163, 95},  {164, 96},  {167, 97},  {169, 115}, {170, 103},
      {173, 113}, {174, 111}, {175, 114}, {176, 116}, {177, 123}, {178, 122}, {180, 117}, {182, 118},
  };
  EXPECT_EQ(zelto::socModelOfChipFamilyId(0), 30);  // the platform could not tell
  // Walks the gaps as well, so an id missing from the list above, such as 104, has to give 0.
  for (uint32_t id = 1; id <= 300; ++id) {
    auto it = mapped.find(id);
    EXPECT_EQ(zelto::socModelOfChipFamilyId(id), it == mapped.end() ? 0 : it->second) << id;
  }
  EXPECT_EQ(zelto::socModelOfChipFamilyId(0xffffffffu), 0);
}

TEST(SocInfoRegistry, FixedAnswers) {
  auto& registry = SocInfoRegistry::instance();
  EXPECT_EQ(&registry, &SocInfoRegistry::instance());
  EXPECT_EQ(registry.getPresetSocModel(), 87);
  EXPECT_EQ(registry.getPlatformSocId(), 0);
  EXPECT_EQ(registry.getSku(), "NO_SKU");
  // Refused even though model 0 has a record, which keeps the shared fallback record unchanged.
  EXPECT_FALSE(registry.addSocId(0, 5));
  // This value is accepted without a record in the table.
  EXPECT_TRUE(registry.isSocModelSupported(0x7fffffff));
  EXPECT_FALSE(registry.isSocModelSupported(0));
  // Model 77 has a record and a DSP description but is not in the supported set.
  EXPECT_FALSE(registry.isSocModelSupported(77));
  EXPECT_TRUE(registry.isSocModelSupported(87));
  EXPECT_EQ(registry.getSocInfo(-3).getSocModel(), 0);
  EXPECT_EQ(registry.getKnownSocModel(14), 0);
}

TEST(SocInfoRegistry, SplitSocNames) {
  auto& registry = SocInfoRegistry::instance();
  struct Case {
    std::string text;
    std::vector<std::string> appended;
  };
  // Pieces are put in upper case. An empty piece at the start or in the middle is kept, while one
  // after a trailing comma is dropped: "a," gives one name, ",a" gives two.
  const Case cases[] = {
      {"zx030,zx032", {"ZX030", "ZX032"}},
      {"a,,b", {"A", "", "B"}},
      {"a,", {"A"}},
      {",a", {"", "A"}},
      {"", {}},
      {"unknown soc", {"UNKNOWN SOC"}},
  };
  for (const Case& c : cases) {
    // An entry already present shows that the function appends and does not clear the list.
    std::vector<std::string> names{"kept"};
    EXPECT_TRUE(registry.splitSocNames(c.text, names)) << c.text;
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(names, expected) << c.text;
  }
  EXPECT_EQ(registry.getSocName(30), "ZX030");
}

}  // namespace
}  // namespace soc_info_registry_test
