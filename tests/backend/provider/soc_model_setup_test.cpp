/*
 * Checks how a chip family id is turned into a SoC model and stored, along with a few small
 * helpers such as path joining. The translation passes through three stages, each with its own
 * outcome: look up the model, check that it is supported, hand it to a store function. Since the
 * id is read once per process, those cases run in fresh processes and hand their failures back as
 * text. The remaining tests run in the shared test process and cannot choose the id.
 */
#include "backend/objects/soc_model_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/transport/process_settings.h"
#include "platform/test_chip.h"
#include "tests/socinfo/fresh_process.h"
#include "tests/support/ormand_log_capture.h"

namespace soc_model_setup_test {
namespace {

using namespace zelto::pexil;
using socinfo_test::Failures;

// The process settings' setter as the router hands it over: it keeps the model.
uint32_t g_storedModel = 0;
// What storeModel answers; 0 means stored, anything else is a failure.
uint32_t g_storeAnswer = 0;
// Keeps the model even when it answers with a failure, so a refused store can be told from one
// that was never called.
uint32_t storeModel(uint32_t model) {
  g_storedModel = model;
  return g_storeAnswer;
}

// A null line means that nothing may be logged; otherwise the log must hold exactly that one line.
struct SocCase {
  const char* what;
  uint32_t chipFamilyId;
  uint32_t storeAnswer;
  uint32_t status;
  uint32_t stored;
  const char* line;
};

// The chip family id is asked once per process: one process per case.
using SetPlatformSocModel = socinfo_test::FreshProcessTest;

TEST_F(SetPlatformSocModel, FromTheChipFamily) {
  // Family 160 maps to model 87 and is stored. Family 104 has no mapping and 169 maps to the
  // unsupported 115; both give status 3 and never reach the store. In the last case the store is
  // called with 87 but refuses, which gives status 4.
  const SocCase cases[] = {
      {"mapped and supported", 160, 0, 0, 87, nullptr},
      {"an unmapped chip family", 104, 0, 3, 0, " <E> Chip family id translated to unknown CorvaleModel 0\n"},
      {"mapped to an unsupported model", 169, 0, 3, 0,
       " <E> Chip family id translated to unsupported CorvaleModel 115\n"},
      {"storing fails", 160, 0x7fffffff, 4, 87, " <E> Fail to set platform socModel\n"},
  };
  for (const SocCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_IN_FRESH_PROCESS([&c] {
      Failures f;
      zp_test::OrmandLogCapture log(5);
      // Has to be set before the call below, which reads the id for the whole process.
      zp_test_set_chip_family_id(c.chipFamilyId);
      g_storeAnswer = c.storeAnswer;
      f.eq(setPlatformSocModel(&storeModel), c.status, "status");
      // The parent never calls storeModel, so the value is still 0 in a child where the store was
      // skipped.
      f.eq(g_storedModel, c.stored, "stored model");
      const std::vector<std::string> want = c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
      f.check(log.texts() == want, c.line ? c.line : "no line");
      return f.text();
    });
  }
}

// The router's form stores the model in the process settings.
TEST_F(SetPlatformSocModel, IntoTheProcessSettings) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    zp_test::OrmandLogCapture log(5);
    zp_test_set_chip_family_id(160);
    f.eq(setPlatformSocModel(), 0u, "status");
    f.eq(getGlobalSocModel(), 87u, "global model");
    return f.text();
  });
  // Needs a second process, because the first one has already read its id.
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    zp_test::OrmandLogCapture log(5);
    zp_test_set_chip_family_id(104);
    f.eq(setPlatformSocModel(), 3u, "status of an unmapped chip family");
    f.eq(getGlobalSocModel(), 0u, "global model untouched");
    return f.text();
  });
}

TEST(SocModelSetup, NoStoreIsAFailedStore) {
  zp_test::OrmandLogCapture log(5);
  // With no store function the result depends on the device: 3 if the translation fails first, 4
  // if it gets as far as storing. Only the second has a fixed log line to compare.
  const uint32_t status = setPlatformSocModel(nullptr);
  // Whatever device this process runs as, nothing is stored.
  EXPECT_NE(status, 0u);
  if (status == 4) {
    EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Fail to set platform socModel\n"});
  }
}

TEST(SocModelSetup, JoinPath) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  };
  // A slash is added only if the directory is not empty and does not already end in a slash or
  // backslash. Doubled separators are kept, and an empty name still gets one: "d" with "" gives
  // "d/".
  const Case cases[] = {
      {"", "a", "a"},       {"d", "a", "d/a"},    {"d/", "a", "d/a"},  {"d\\", "a", "d\\a"},
      {"/", "a", "/a"},     {"d/e", "f.bin", "d/e/f.bin"},             {"d", "", "d/"},
      {"", "", ""},         {"d//", "a", "d//a"},
  };
  for (const Case& c : cases) {
    const std::string directory = c.directory, name = c.name;
    EXPECT_EQ(joinPath(directory, name), c.joined) << '"' << c.directory << "\" + \"" << c.name << '"';
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(name, c.name);
  }
}

TEST(SocModelSetup, SmallRoutines) {
  EXPECT_EQ(makeVtcmSizeOption(4194304), std::make_pair(std::string("vtcm_size"), 4194304u));
  EXPECT_EQ(makeVtcmSizeOption(0).first, "vtcm_size");
  EXPECT_EQ(createRsmRegistry(), nullptr);
  // These four return nothing to compare; the test shows only that they can be called without any
  // set-up.
  FlatDataTypeNoOp::onProviderMember();
  FlatDataTypeNoOp::onContextLoad();
  FlatDataTypeNoOp::onGraphRemoval();
  FlatDataTypeNoOp::onContextFree();
}

}  // namespace
}  // namespace soc_model_setup_test
