#include "backend/transport/process_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/device.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"

namespace process_settings_test {
namespace {

namespace ps = zelto::process_settings;

class ProcessSettings : public testing::Test {
 protected:
  void TearDown() override { setGlobalSocModel(0); }
};

TEST_F(ProcessSettings, PathsUpTo127CharactersAreStored) {
  zp_test::OrmandLogCapture log(3);
  const std::string p127(127, 'p'), p128(128, 'q');
  EXPECT_EQ(setSkelPath(p127.c_str()), 0);
  EXPECT_EQ(getSkelPath(), p127);
  EXPECT_TRUE(log.contains(" <I> exit with 0\n"));
  EXPECT_EQ(setSkelPath(p128.c_str()), -2);
  EXPECT_EQ(getSkelPath(), p127) << "the old value stays";
  EXPECT_TRUE(log.contains(" <E> fail to set skel file path " + p128 + "\n"));
  EXPECT_EQ(setSkelPath(nullptr), -1);
  EXPECT_TRUE(log.contains(" <E> cannot set null pointer as skel file path\n"));

  EXPECT_EQ(setStubName("libzelto_stub.so"), 0);
  EXPECT_STREQ(getStubName(), "libzelto_stub.so");
  EXPECT_EQ(setStubName(p128.c_str()), -2);
  EXPECT_TRUE(log.contains(" <E> fail to set stub name " + p128 + "\n"));
  EXPECT_EQ(setStubName(nullptr), -1);
  EXPECT_TRUE(log.contains(" <E> cannot set null pointer as stub name\n"));
  EXPECT_STREQ(getStubName(), "libzelto_stub.so");
}

TEST_F(ProcessSettings, TheSocModelIsStored) {
  EXPECT_EQ(setGlobalSocModel(72), 0u);
  EXPECT_EQ(getGlobalSocModel(), 72u);
  EXPECT_FALSE(isSocModelSpecial());
  setGlobalSocModel(ps::kSpecialSocModel);
  EXPECT_TRUE(isSocModelSpecial());
}

// The fixed lists answer as the SoC tables would.
TEST_F(ProcessSettings, TheFixedFp16ListsAgreeWithTheSocTables) {
  auto& reg = zelto::SocInfoRegistry::instance();
  for (uint32_t i = 0; i < ps::kNoFp16ModelCount; ++i) {
    uint32_t m = ps::kNoFp16Models[i];
    EXPECT_EQ(reg.getSocInfo(static_cast<int32_t>(m)).getSocModel(), static_cast<int32_t>(m));
    EXPECT_FALSE(reg.getSocInfo(static_cast<int32_t>(m)).getDspInfo(0).SupportsFP16) << m;
    setGlobalSocModel(m);
    EXPECT_FALSE(isFp16Supported()) << m;
  }
  for (uint32_t i = 0; i < ps::kFp16ModelCount; ++i) {
    uint32_t m = ps::kFp16Models[i];
    EXPECT_TRUE(reg.getSocInfo(static_cast<int32_t>(m)).getDspInfo(0).SupportsFP16) << m;
    setGlobalSocModel(m);
    EXPECT_TRUE(isFp16Supported()) << m;
  }
}

TEST_F(ProcessSettings, OtherModelsAskTheSocTables) {
  zp_test::OrmandLogCapture log(1);
  setGlobalSocModel(39);  // v68 with fp16
  EXPECT_TRUE(isFp16Supported());
  setGlobalSocModel(30);  // v68 without
  EXPECT_FALSE(isFp16Supported());
  EXPECT_TRUE(log.texts().empty());
  setGlobalSocModel(9999);
  EXPECT_FALSE(isFp16Supported());
  EXPECT_TRUE(log.contains(" <E> Unsupported CorvaleModel = 9999 by Pexil backend, assuming fp16 is not supported\n"));
}

struct SarnCase {
  uint32_t model, coreType, threads;
  const char* warning;  // null: none
};

TEST_F(ProcessSettings, SarnThreadsFromTheSocTablesWithTheirFallbacks) {
  const SarnCase cases[] = {
      {72, 0, 8, nullptr},
      {72, 1, 4, nullptr},
      {72, 2, 4, " <W> Unsupported dspCoreType(2), dpsInfo size(2). Proceeding with default numSarnThreads(4)\n"},
      {69, 0, 6, nullptr},
      {69, 1, 4, " <W> Unsupported dspCoreType(1), dpsInfo size(1). Proceeding with default numSarnThreads(4)\n"},
      {108, 0, 4, " <W> Invalid SoC detail (0). Number of Sarn threads should be > 0. Proceeding with 4\n"},
  };
  for (const SarnCase& c : cases) {
    zp_test::OrmandLogCapture log(2);
    setGlobalSocModel(c.model);
    EXPECT_EQ(getNumSarnThreads(c.coreType), c.threads) << c.model << " " << c.coreType;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << c.model;
    } else {
      EXPECT_TRUE(log.texts().empty()) << c.model;
    }
  }
}

TEST_F(ProcessSettings, OtherModelsAskTheRtos) {
  setGlobalSocModel(30);
  EXPECT_EQ(getNumSarnThreads(0), (fenro_sarn_get_units() >> 8) & 0xFF);
  EXPECT_EQ(getNumSarnThreads(7), (fenro_sarn_get_units() >> 8) & 0xFF) << "the core type is not looked at";
}

TEST_F(ProcessSettings, TheUnusedSettingsAndTheVersionLabel) {
  EXPECT_EQ(getGlobalU32Setting(), 0x7fffffffu);
  setGlobalU16Setting(9);
  setGlobalFlagSetting(true);
  setGlobalU32Setting(5);
  EXPECT_EQ(getGlobalU16Setting(), 9);
  EXPECT_TRUE(getGlobalFlagSetting());
  EXPECT_EQ(getGlobalU32Setting(), 5u);
  setGlobalU32Setting(0x7fffffff);
  ASSERT_EQ(getVersionLabels().size(), 1u);
  EXPECT_NE(getVersionLabels()[0].find("2.51.0"), std::string::npos);
}

}  // namespace
}  // namespace process_settings_test
