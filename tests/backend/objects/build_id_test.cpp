#include "backend/objects/build_id.h"

#include <gtest/gtest.h>

#include <string>

namespace build_id_test {
namespace {

TEST(BuildId, TheConstantText) {
  EXPECT_STREQ(getBuildId(), "v2.51.0.260929181845");
  EXPECT_EQ(getBuildId(), getBuildId()) << "one string for the life of the library";
}

TEST(BuildId, Mismatch) {
  struct Case {
    std::string id;
    bool mismatch;
  };
  const Case cases[] = {
      {"v2.51.0.260929181845", false},
      {"v2.51.0.260929181846", true},
      {"V2.51.0.260929181845", true},
      {"v2.51.0.26092918184", true},
      {"v2.51.0.260929181845 ", true},
      {"", true},
      {std::string("v2.51.0.260929181845\0", 21), true},
  };
  for (const Case& c : cases) EXPECT_EQ(zelto::pexil::isBuildIdMismatch(c.id), c.mismatch) << '"' << c.id << '"';
}

TEST(LoadStatus, ExchangesTheFlag) {
  verifySharedObjectLoadStatus(0);
  struct Step {
    uint32_t status;
    bool previous;
  };
  const Step steps[] = {{1, false}, {1, true}, {0, true}, {0, false}, {1, false},
                        {2, true},  {2, false}, {1, false}, {0xFFFFFFFFu, true}, {1, false}};
  for (const Step& s : steps) EXPECT_EQ(verifySharedObjectLoadStatus(s.status), s.previous) << s.status;
  verifySharedObjectLoadStatus(0);
}

}  // namespace
}  // namespace build_id_test
