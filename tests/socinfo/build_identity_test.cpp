#include <gtest/gtest.h>

#include <string>

#include "socinfo/build_identity.h"

namespace build_identity_test {
namespace {

using zelto::BuildInfoParser;

TEST(BuildIdentity, ParseLines) {
  struct Case {
    const char* line;
    bool flavor;  // parse as product flavour, else as build id
    bool found;
    const char* value;  // expected value; "<kept>" when left unchanged
  };
  const Case cases[] = {
      {"\"Product_Flavor\": \"asic\",\n", true, true, "asic"},
      {"\"Meta_Build_ID\": \"ZPX.ORM.1.0-00412\",", false, true, "ZPX.ORM.1.0-00412"},
      {"Product_Flavor:asic", true, true, "asic"},
      {"", true, false, "<kept>"},
      {"Product_Flavor asic", true, false, "<kept>"},          // no colon
      {"\"flavor\": \"asic\",", true, false, "<kept>"},       // no key
      {"product_flavor: asic", true, false, "<kept>"},        // keys are case-sensitive
      {"MyProduct_Flavors: x", true, true, "x"},              // found inside a longer word
      {"\"Product_Flavor\": \"\" ,\n", true, false, ""},      // only trim characters
      {"id: 7, Meta_Build_ID: 9", false, true, "7, Meta_Build_ID: 9"},  // the line's first colon counts
      {"Meta_Build_ID: a b ", false, true, "a b"},
  };
  for (const Case& c : cases) {
    BuildInfoParser parser;
    std::string value = "<kept>";
    bool found = c.flavor ? parser.parseProductFlavor(c.line, value) : parser.parseMetaBuildId(c.line, value);
    EXPECT_EQ(found, c.found) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

TEST(BuildIdentity, BuildIdAndSku) {
  EXPECT_EQ(zelto::getMetaBuildId(), "");
  EXPECT_FALSE(zelto::isCurrentBuildKnown());
  EXPECT_FALSE(zelto::isKnownBuild(""));
  EXPECT_TRUE(zelto::isKnownBuild("ZPX.ORM.1.0-00412-STD.PROD-1"));
  EXPECT_TRUE(zelto::isKnownBuild("ZPX.ORM.1.0-00520-STD.PROD-2"));
  EXPECT_FALSE(zelto::isKnownBuild("ZPX.ORM.1.0-00412-STD.PROD-1 "));
  EXPECT_FALSE(zelto::isKnownBuild("ZPX.ORM.1.0-00412-STD.PROD"));
  EXPECT_EQ(zelto::getSkuName(), "NO_SKU");
  EXPECT_EQ(zelto::getSkuName(), "NO_SKU");
}

}  // namespace
}  // namespace build_identity_test
