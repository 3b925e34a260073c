#include "backend/transport/process_settings.h"

#include <cstring>

#include "engine/os/ormand_log.h"
#include "platform/device.h"
#include "platform/sedu_timer.h"
#include "socinfo/os_utils.h"
#include "socinfo/soc_info_registry.h"

namespace zelto::process_settings {

// v65/v66 devices, whose DSPs have no 16-bit floating point.
const uint32_t kNoFp16Models[] = {1, 6, 12, 13, 16, 17, 18, 19, 23, 24};
const uint32_t kNoFp16ModelCount = sizeof kNoFp16Models / sizeof kNoFp16Models[0];
// v81 and v85 devices with it.
const uint32_t kFp16Models[] = {72, 87, 88, 94, 99, 103, 112, 113, 114};
const uint32_t kFp16ModelCount = sizeof kFp16Models / sizeof kFp16Models[0];
// Devices of v73 and later whose records carry the Sarn thread count per DSP.
const uint32_t kSarnFromSocInfoModels[] = {43,  52,  57,  60,  66,  67,  69,  72,  75,  87,  88,
                                           94,  99,  103, 108, 112, 113, 114, 119, 120, 122};
const uint32_t kSarnFromSocInfoModelCount = sizeof kSarnFromSocInfoModels / sizeof kSarnFromSocInfoModels[0];
const uint32_t kSpecialSocModel = 108;

}  // namespace zelto::process_settings

namespace {

namespace ps = zelto::process_settings;

uint32_t g_socModel = 0;
char g_skelPath[128] = {};
char g_stubName[128] = {};
uint16_t g_u16Setting = 0;
bool g_flagSetting = false;
uint32_t g_u32Setting = 0x7fffffff;

const std::vector<std::string> g_versionLabels = {"ZELTO_PEXIL_BACKEND_v2.51.0"};

bool listed(const uint32_t* list, uint32_t count, uint32_t model) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == model) return true;
  return false;
}

int32_t storeText(char (&dst)[128], const char* text, const char* nullText, const char* longText) {
  if (!text) {
    OrmandLog::log(1, "%s", nullText);
    return -1;
  }
  size_t n = std::strlen(text);
  if (n > sizeof dst - 1) {
    OrmandLog::log(1, longText, text);
    return -2;
  }
  zelto::boundedStrcpy(dst, text, n + 1);
  OrmandLog::log(3, " <%c> exit with 0\n", 'I');
  return 0;
}

}  // namespace

uint32_t setGlobalSocModel(uint32_t model) {
  g_socModel = model;
  OrmandLog::log(3, " <%c> exit with 0\n", 'I');
  return 0;
}

uint32_t getGlobalSocModel() { return g_socModel; }

int32_t setSkelPath(const char* path) {
  return storeText(g_skelPath, path, " <E> cannot set null pointer as skel file path\n",
                   " <E> fail to set skel file path %s\n");
}

const char* getSkelPath() { return g_skelPath; }

int32_t setStubName(const char* name) {
  return storeText(g_stubName, name, " <E> cannot set null pointer as stub name\n", " <E> fail to set stub name %s\n");
}

const char* getStubName() { return g_stubName; }

bool isFp16Supported() {
  uint32_t model = g_socModel;
  if (listed(ps::kNoFp16Models, ps::kNoFp16ModelCount, model)) return false;
  if (listed(ps::kFp16Models, ps::kFp16ModelCount, model)) return true;
  soc::SocInfo& info = zelto::SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(model));
  if (info.getSocModel() == 0) {
    OrmandLog::log(1, " <E> Unsupported CorvaleModel = %d by Pexil backend, assuming fp16 is not supported\n",
                   static_cast<int>(model));
    return false;
  }
  return info.getDspInfo(0).SupportsFP16;
}

bool isSocModelSpecial() { return g_socModel == ps::kSpecialSocModel; }

uint32_t getNumSarnThreads(uint32_t dspCoreType) {
  uint32_t model = g_socModel;
  if (!listed(ps::kSarnFromSocInfoModels, ps::kSarnFromSocInfoModelCount, model))
    return (fenro_sarn_get_units() >> 8) & 0xFF;
  soc::SocInfo& info = zelto::SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(model));
  const int fallback = static_cast<int>(ps::kDefaultSarnThreads);
  if (info.getSocModel() == 0) {
    OrmandLog::log(2, " <%c> Unsupported CorvaleModel = %d by Pexil backend\n", 'W', static_cast<int>(model));
    return ps::kDefaultSarnThreads;
  }
  uint32_t entries = info.getNumDspInfos();
  if (dspCoreType >= entries) {
    OrmandLog::log(2, " <%c> Unsupported dspCoreType(%u), dpsInfo size(%u). Proceeding with default numSarnThreads(%d)\n",
                   'W', dspCoreType, entries, fallback);
    return ps::kDefaultSarnThreads;
  }
  uint32_t n = info.getDspInfo(dspCoreType).NumOfSarnThreads;
  if (n == 0) {
    OrmandLog::log(2, " <%c> Invalid SoC detail (%d). Number of Sarn threads should be > 0. Proceeding with %d\n", 'W',
                   0, fallback);
    return ps::kDefaultSarnThreads;
  }
  return n;
}

void sleepMicroseconds(uint64_t us) { Sedu_timer_sleep(us); }

void setGlobalU16Setting(uint16_t value) {
  g_u16Setting = value;
  OrmandLog::log(3, " <%c> exit with 0\n", 'I');
}
uint16_t getGlobalU16Setting() { return g_u16Setting; }
void setGlobalFlagSetting(bool value) { g_flagSetting = value; }
bool getGlobalFlagSetting() { return g_flagSetting; }
void setGlobalU32Setting(uint32_t value) {
  g_u32Setting = value;
  OrmandLog::log(3, " <%c> exit with 0\n", 'I');
}
uint32_t getGlobalU32Setting() { return g_u32Setting; }

const std::vector<std::string>& getVersionLabels() { return g_versionLabels; }
